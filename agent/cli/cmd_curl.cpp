// Copyright korvane authors.
//
// korvane curl: profiles a page by running the system's curl with the signed
// query once per sample until the probe says the profile is complete, then
// prints the summary. A collecting task runs curl; a watcher turns an
// interrupt into a stop and cancels an unfinished profile.
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/cli/commands.h"
#include "base/text.h"
#include "client/collector/collector.h"
#include "client/collector/signals.h"
#include "client/curl/curl.h"
#include "client/panichandler/panichandler.h"
#include "console/startup.h"

extern char** environ;

namespace korvane::cli {
namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : text::Split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
  }
  return false;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// The signed query is a bearer token: it reaches curl through a private file
// ("-H @file"), never through an argument list that every local user can read.
class QueryFile {
 public:
  QueryFile() {
    char tmpl[] = "/tmp/korvane-query-XXXXXX";
    const int fd = ::mkstemp(tmpl);  // created 0600
    if (fd >= 0) {
      ::close(fd);
      path_ = tmpl;
    }
  }
  ~QueryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Moves the query header of args into the file.
  std::vector<std::string> Hide(std::vector<std::string> args) const {
    if (path_.empty()) return args;
    for (auto& a : args) {
      if (text::HasPrefix(a, "X-Korvane-Query: ")) {
        write(a);
        a = "@" + path_;
        break;
      }
    }
    return args;
  }
  void Edit(const std::function<std::string(std::string)>& fn) const {
    if (path_.empty()) return;
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string line = ss.str();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    write(fn(line));
  }

 private:
  void write(const std::string& header) const {
    std::ofstream out(path_, std::ios::trunc);
    out << header << "\n";
  }
  std::string path_;
};

// The watch for interrupts, the end of the collection and the collection
// itself, on tasks that tasks owns; query and col outlive them.
void realCurl(Config& c, std::vector<std::string> env, int samples, collector::Collector& col,
              const QueryFile* query, panichandler::Tasks& tasks, std::stop_source& interrupts) {
  watchInterrupts(c, col, /*onlyFirst=*/false, interrupts, tasks);
  tasks.Go([&c, env, &col, query, &interrupts](std::stop_token stop) {
    if (!agentapp::ShutdownChan().Receive(stop)) return;
    if (!col.Done && (col.CommandInterrupted || col.CommandStatus == 65)) {
      c.Logger->Debug("Canceled, notifying.");
      c.Signature.Options.SetInt("aggreg_samples", 0);
      auto cancel = collector::NewCollector(agentapp::StdinReader(), nullptr, nullptr, c.Logger, nullptr);
      cancel->DiscardStdout = cancel->DiscardStderr = true;
      (void)cancel->Collect(query->Hide(curl::GetCurlArgs(c.Args, c.Signature.String(), c.Logger.get())), env, 1);
    }
    (void)agentapp::ExitChan().Send(agentapp::Exit(col.CommandStatus, Status::OK()), stop);
    interrupts.request_stop();
  });

  tasks.Go([&c, env, samples, &col, query](std::stop_token stop) {
    if (c.Signature.Options.GetInt("flag_timespan") == 1 && samples != 1) {
      c.Logger->Debug("Timespan enabled, launching preflight.");
      size_t width = 0;
      if (col.Stdout)
        collector::DrawProgress(*col.Stdout, &width,
                                collector::ProgressText("Preflight: ", 0, 100));
      Status s = curl::CurlPreflight(
          [&c](double ns) { return c.Signature.ComputeTimespanThresholdFunc(ns); }, c.Args, env, col, c.Logger.get());
      if (!s.ok()) {
        c.Logger->Errorln("Error during curl preflight:", s.message());
      } else {
        if (col.Stdout)
          collector::DrawProgress(*col.Stdout, &width,
                                  collector::ProgressText("Preflight: ", 100, 100));
        c.Logger->Debug("");
      }
    }
    // Timespans are collected on the first sample only.
    col.RedefSpec = [query](collector::Collector& cc, std::vector<std::string> args, std::vector<std::string> e) {
      query->Edit([](std::string header) { return text::ReplaceAll(header, "flag_timespan=1", "flag_timespan=0"); });
      cc.RedefSpec = [](collector::Collector&, std::vector<std::string> a2, std::vector<std::string> e2) {
        return std::make_pair(std::move(a2), std::move(e2));
      };
      return std::make_pair(std::move(args), std::move(e));
    };
    Status s = col.Collect(query->Hide(curl::GetCurlArgs(c.Args, c.Signature.String(), c.Logger.get())), env, samples);
    if (!s.ok()) console::Eprintfln("<error>{}</>", s.message());
    (void)agentapp::ShutdownChan().Send(true, stop);
  });
}

}  // namespace

int cmdCurl(Config& c) {
  if (!onPath("curl")) {
    c.Logger->Error("Error: This command needs curl to be installed on your system");
    return 1;
  }
  if (c.Args.size() <= 1) {
    c.Logger->Error("Error: You need to pass arguments to the curl command");
    return 1;
  }
  for (int (Config::*step)() : {&Config::Validate, &Config::EnsureClientConfiguration, &Config::AskCollabToken,
                                &Config::AskSignature}) {
    if (int code = (c.*step)(); code != 0) return code;
  }

  auto col = collector::NewCollector(agentapp::StdinReader(), agentapp::StdoutWriter(), agentapp::StderrWriter(),
                                     c.Logger, nullptr);
  col->DiscardStdout = col->DiscardStderr = true;
  col->DecodeResponse = curl::ResponseDecoder(c.Endpoint, c.Logger);

  if (c.Samples == 0) {
    const int64_t def = c.Signature.Options.GetInt("aggreg_samples");
    auto [method, n] = curl::DetermineBestCurlSamples(c.Args, def);
    if (method != "GET" && method != "HEAD") {
      c.Logger->Warningln("Unsafe HTTP", method, "method detected, disabling aggregation.");
    }
    c.Samples = n;
  }
  c.Signature.Options.SetInt("aggreg_samples", c.Samples);

  collector::Collector& collector = *col;
  QueryFile query;
  // Declared after what they use: joined before it goes.
  std::stop_source interrupts;
  panichandler::Tasks tasks(c.Logger);
  realCurl(c, processEnvironment(), static_cast<int>(c.Samples), collector, &query, tasks,
           interrupts);

  auto exit = agentapp::ExitChan().Receive();
  const int code = exit ? exit->Code() : 1;
  if (collector.Done) {
    if (!c.Quiet) (void)agentapp::StdoutWriter()->Write("\nKorvane cURL completed\n");
    if (!c.PrintProfileSummary()) return agentapp::kExitIO;
    if (int meta = c.UpdateProfileMetadata(); meta != 0) return meta;
  }
  return code;
}

}  // namespace korvane::cli
