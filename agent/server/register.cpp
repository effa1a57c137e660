// Copyright korvane authors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/server/server.h"
#include "base/file.h"
#include "base/text.h"
#include "client/http/client.h"
#include "client/http/message.h"
#include "terminal/password.h"
#include "terminal/terminal.h"

namespace korvane::agentserver {

namespace {

using agentapp::StderrWriter;
using agentapp::StdoutWriter;

void out(std::string_view s) { (void)StdoutWriter()->Write(s); }
void err(std::string_view s) { (void)StderrWriter()->Write(s); }

// Green text on a terminal that takes colours; the reset comes before the
// line ends, so that no colour code follows a line.
void green(std::string_view text) {
  const bool colours = terminal::ColorEnabled(StdoutWriter().get());
  const size_t end = text.find_last_not_of('\n') + 1;
  if (colours) out("\x1b[32m");
  out(text.substr(0, end));
  if (colours) out("\x1b[0m");
  out(text.substr(end));
}

// One word followed by a line end. Reads byte by byte so that nothing after
// the line is taken from the input (the next answer follows it).
Result<std::string> readWord(io::Reader& in) {
  std::string line;
  bool sawEnd = false;
  char c;
  while (true) {
    auto n = in.Read(&c, 1);
    if (!n.ok()) {
      if (n.status().IsEndOfStream()) break;
      return n.status();
    }
    if (*n == 0) break;
    if (c == '\n') {
      sawEnd = true;
      break;
    }
    line += c;
  }
  auto words = text::Fields(line);
  if (words.empty()) return Error(sawEnd ? "unexpected newline" : "EOF");
  if (words.size() > 1) return Error("expected newline");
  return words[0];
}

void printServiceRestartInstructions() { green("sudo /etc/init.d/korvane-agent restart\n\n"); }

}  // namespace

int cmdRegister(Config& cfg) {
  auto& fs = cfg.flags();
  // What the file holds is kept through the rewrite, so a file that cannot be
  // read is refused before anything is asked, as the daemon refuses it.
  auto read = agentapp::ReadConfigFileAsWritten(cfg.File);
  if (!read.ok()) {
    err("Woops! There was an error reading the configuration file located at " + cfg.File +
        "\nerror: " + read.status().message() + "\n");
    return agentapp::kExitConfig;
  }
  const agentapp::WrittenFile kept = std::move(*read);
  std::string id = cfg.ServerID, token = cfg.ServerToken;
  if (!fs.ProvidedFlags.count("server-id") || !fs.ProvidedFlags.count("server-token")) {
    const std::string dashes(62, '-');
    out(dashes + "\n Welcome to the registration assistant of the Korvane Agent \n" + dashes +
        "\n\nPlease, get your server id and token on:\n");
    green(text::EscapeControls(http::RedactUserinfo(cfg.Collector)) +
          "/my/settings/credentials#server\n");
    out("\n");
    out("Enter your server ID: ");
    auto in = agentapp::StdinReader();
    auto rid = readWord(*in);
    if (!rid.ok()) {
      err("Woops! There was an error reading your server ID\nerror: " + rid.status().message() +
          "\n");
      return 1;
    }
    id = *rid;
    out("Enter your server token: ");
    Result<std::string> rtok = ::isatty(0) ? terminal::ReadPassword(0) : readWord(*in);
    if (::isatty(0)) out("\n");
    if (!rtok.ok()) {
      err("Woops! There was an error reading your server token\nerror: " + rtok.status().message() +
          "\n");
      return 1;
    }
    token = std::string(text::TrimSpace(*rtok));
  }
  cfg.ServerID = id;
  cfg.ServerToken = token;
  cfg.ResetApi();
  out("Verifying credentials...\n");
  if (auto keys = cfg.Api()->GetPublicKeys(); !keys.ok()) {
    if (keys.status().code() == http::ErrCredentials().code()) {
      err("Your credentials were rejected by the Korvane API. Please restart the registration "
          "procedure.\n");
    } else {
      err("Woops! There was an error verifying your credentials\nerror: " +
          keys.status().message() + "\n");
    }
    return 1;
  }
  (void)fs.Fs.Set("server-id", id);
  (void)fs.Fs.Set("server-token", token);
  // The file keeps every line it held: a written flag keeps its text
  // ("${NAME}" unexpanded) while it means the merged value, and the other
  // settings, comments and sections stay as they were.
  auto replace = [&](const std::string& name) {
    if (name == "server-id" || name == "server-token") return true;
    const agentapp::Flag* f = fs.Fs.Lookup(name);
    for (const auto& w : kept.settings) {
      if (w.key == name) return f == nullptr || w.value != f->Val->String();
    }
    return true;
  };
  // The token is in this file: never readable by others. An existing file is
  // written in place, keeping its owner and links.
  agentapp::ConfigFileStep failed;
  const Status st = fs.WriteConfigFile(cfg.File, kept, replace, 0750, 0640, &failed);
  if (!st.ok()) {
    switch (failed) {
      case agentapp::ConfigFileStep::kFolder:
        err("woops! There was an error creating the configuration directory located at " +
            std::filesystem::path(cfg.File).parent_path().string() + "\nerror: " + st.message() +
            "\n");
        break;
      case agentapp::ConfigFileStep::kOpen:
        err("woops! There was an error opening the configuration file located at " + cfg.File +
            "\nerror: " + st.message() + "\n");
        break;
      case agentapp::ConfigFileStep::kWrite:
        err("woops! There was an error writing the configuration\nerror: " + st.message() + "\n");
        break;
    }
    return 1;
  }
  const std::string dashes(78, '-');
  out(dashes + "\nThe following configuration has been updated successfully\n" + cfg.File +
      "\nPlease now restart the korvane-agent service to use the generated configuration\n\n");
  printServiceRestartInstructions();
  out("Thank you for using Korvane\n" + dashes + "\n");
  return 0;
}

}  // namespace korvane::agentserver
