// Copyright korvane authors.
//
// korvane curl: profiles a page by running the system's curl with the signed
// query once per sample until the probe says the profile is complete, then
// prints the summary. A collecting task runs curl; a watcher turns an
// interrupt into a stop and cancels an unfinished profile.
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include "agent/cli/commands.h"
#include "base/text.h"
#include "client/collector/collector.h"
#include "client/collector/signals.h"
#include "client/curl/curl.h"
#include "client/panichandler/panichandler.h"
#include "console/formatter/formatter.h"
#include "console/startup.h"

extern char** environ;

namespace korvane::cli {
namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : text::Split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return true;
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
// Used by one task at a time (the collecting task, then the watcher).
class QueryFile {
 public:
  // Makes the file, readable by its owner only, in $TMPDIR (else /tmp).
  static Result<std::unique_ptr<QueryFile>> Make() {
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    std::string path = folder + "/korvane-query-XXXXXX";
    const int fd = ::mkstemp(path.data());  // created 0600
    if (fd < 0) {
      return Error(
          fmt::format("Error: Could not make a private file for the signed query in {}: {}", folder,
                      std::strerror(errno)));
    }
    ::close(fd);
    return std::unique_ptr<QueryFile>(new QueryFile(std::move(path)));
  }
  ~QueryFile() { ::unlink(path_.c_str()); }
  QueryFile(const QueryFile&) = delete;
  QueryFile& operator=(const QueryFile&) = delete;

  // args with the query header moved into the file.
  Result<std::vector<std::string>> Hide(std::vector<std::string> args) {
    for (auto& a : args) {
      if (text::HasPrefix(a, "X-Korvane-Query: ")) {
        header_ = a;
        KVN_RETURN_IF_ERROR(write());
        a = "@" + path_;
        break;
      }
    }
    return args;
  }
  Status Edit(const std::function<std::string(std::string)>& fn) {
    header_ = fn(header_);
    return write();
  }

 private:
  explicit QueryFile(std::string path) : path_(std::move(path)) {}
  Status write() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("open {}: {}", path_, std::strerror(errno)));
    Status st = io::WriteAll(fd, header_ + "\n");
    ::close(fd);
    if (!st.ok()) return Error(fmt::format("{} {}", st.message(), path_));
    return Status::OK();
  }

  const std::string path_;
  std::string header_;
};

// The collection cannot go on without the query: an input/output failure.
void queryFailed(Config& c, collector::Collector& col, const Status& st) {
  c.Logger->Error(fmt::format("Error while writing the signed query: {}\n", st.message()));
  col.CommandStatus = agentapp::kExitIO;
  col.Stop(false);
}

// The watch for interrupts, the end of the collection and the collection
// itself, on tasks that tasks owns; query and col outlive them.
void realCurl(Config& c, std::vector<std::string> env, int samples, collector::Collector& col,
              QueryFile* query, panichandler::Tasks& tasks, std::stop_source& interrupts) {
  watchInterrupts(c, col, interrupts, tasks);
  tasks.Go([&c, env, &col, query, &interrupts](std::stop_token stop) {
    if (!agentapp::ShutdownChan().Receive(stop)) return;
    if (!col.Done && (col.CommandInterrupted || col.CommandStatus == 65)) {
      c.Logger->Debug("Canceled, notifying.");
      c.Signature.Options.SetInt("aggreg_samples", 0);
      auto cancel =
          collector::NewCollector(agentapp::StdinReader(), nullptr, nullptr, c.Logger, nullptr);
      cancel->DiscardStdout = cancel->DiscardStderr = true;
      auto args = query->Hide(curl::GetCurlArgs(c.Args, c.Signature.String(), c.Logger.get()));
      if (args.ok()) (void)cancel->Collect(std::move(*args), env, 1);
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
          [&c](double ns) { return c.Signature.ComputeTimespanThresholdFunc(ns); }, c.Args, env,
          col, c.Logger.get());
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
    col.RedefSpec = [&c, query](collector::Collector& cc, std::vector<std::string> args,
                                std::vector<std::string> e) {
      Status edited = query->Edit([](std::string header) {
        return text::ReplaceAll(header, "flag_timespan=1", "flag_timespan=0");
      });
      if (!edited.ok()) queryFailed(c, cc, edited);
      cc.RedefSpec = [](collector::Collector&, std::vector<std::string> a2,
                        std::vector<std::string> e2) {
        return std::make_pair(std::move(a2), std::move(e2));
      };
      return std::make_pair(std::move(args), std::move(e));
    };
    auto args = query->Hide(curl::GetCurlArgs(c.Args, c.Signature.String(), c.Logger.get()));
    if (!args.ok()) {
      queryFailed(c, col, args.status());
    } else if (Status s = col.Collect(std::move(*args), env, samples); !s.ok()) {
      // curl's page and trace are never shown: its own error line tells why it failed.
      std::string line;
      if (col.CommandErrored) line = curl::CurlErrorLine(col.CommandErr);
      console::Eprintfln(
          "<error>{}</>",
          formatter::EscapeText(line.empty() ? s.message() : s.message() + ": " + line));
    }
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
  for (int (Config::*step)() : {&Config::Validate, &Config::EnsureClientConfiguration,
                                &Config::AskCollabToken, &Config::AskSignature}) {
    if (int code = (c.*step)(); code != 0) return code;
  }

  auto col = collector::NewCollector(agentapp::StdinReader(), agentapp::StdoutWriter(),
                                     agentapp::StderrWriter(), c.Logger, nullptr);
  col->DiscardStdout = col->DiscardStderr = true;
  col->DecodeResponse = curl::ResponseDecoder(ShownAddress(c.Endpoint), c.Logger);

  if (c.Samples == 0) {
    const int64_t def = c.Signature.Options.GetInt("aggreg_samples");
    auto [method, n] = curl::DetermineBestCurlSamples(c.Args, def);
    if (method != "GET" && method != "HEAD") {
      c.Logger->Warningln("Unsafe HTTP", method, "method detected, disabling aggregation.");
    }
    c.Samples = n;
  }
  c.Signature.Options.SetInt("aggreg_samples", c.Samples);

  auto query = QueryFile::Make();
  if (!query.ok()) {
    c.Logger->Error(query.status().message());
    return agentapp::kExitIO;
  }
  collector::Collector& collector = *col;
  // Declared after what they use: joined before it goes.
  std::stop_source interrupts;
  panichandler::Tasks tasks(c.Logger);
  realCurl(c, processEnvironment(), static_cast<int>(c.Samples), collector, query->get(), tasks,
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
