// Copyright korvane authors.
//
// The config command: the assistant that asks for the client's credentials,
// checks them with the service and writes .korvane.ini (keeping the file's
// other settings), or with -dump the configuration the client would use
// (secrets masked).
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "agent/app/app.h"
#include "agent/cli/commands.h"
#include "client/http/message.h"
#include "console/startup.h"
#include "terminal/password.h"
#include "terminal/terminal.h"

namespace korvane::cli {
namespace {

using agentapp::WrittenSetting;

// No part of the token is shown: even its first characters narrow a guess.
std::string showForDump(const std::string& name, const std::string& value) {
  if (name == "client-token") return value.empty() ? value : "********";
  if (name == "endpoint" || name == "http-proxy" || name == "https-proxy")
    return http::RedactURL(value);
  return value;
}

void woops(const std::string& what, const std::string& err) {
  auto out = agentapp::StderrWriter();
  (void)out->Write(what + "\n");
  (void)out->Write("error: " + err + "\n");
}

}  // namespace

Result<std::string> readWord(io::Reader& in) {
  std::string line;
  char ch;
  for (;;) {
    auto n = in.Read(&ch, 1);
    if (!n.ok() || *n == 0) {
      if (line.empty()) return Error("EOF");
      break;
    }
    if (ch == '\n') break;
    line += ch;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto words = text::Fields(line);
  if (words.empty()) return Error("unexpected newline");
  if (words.size() > 1) return Error("expected newline");
  return words[0];
}

void configFlags(agentapp::FlagParser& p, Config& c) {
  c.ConfigDump = false;
  (void)p.Var(std::make_shared<agentapp::BoolValue>(&c.ConfigDump), "dump",
              "Prints the current loaded configuration");
}

int cmdConfig(Config& c) {
  if (c.ConfigDump) {
    if (int code = c.Validate(); code != 0) return code;
    if (Status s = agentapp::GlobalFlagSet().WriteTo(*agentapp::StdoutWriter(), showForDump);
        !s.ok()) {
      c.Logger->Error(fmt::format("Error while dumping configuration: {}\n", s.message()));
      return 1;
    }
    return 0;
  }

  (void)console::SetLogLevel(static_cast<int>(c.LogLevel));
  const std::string target = !c.File.empty() ? c.File : findFallbackConfigFiles().back();
  // What the assistant does not change stays as the file had it, written the
  // same way ("${NAME}" unexpanded). A target that is not a regular file is
  // refused when it is written.
  auto settings = agentapp::ReadConfigFileAsWritten(target);
  if (!settings.ok()) {
    woops("Woops! There was an error reading the configuration file located at " + target,
          settings.status().message());
    return agentapp::kExitConfig;  // as for every reader of a settings file
  }
  const agentapp::WrittenFile kept = std::move(*settings);
  auto find = [&](const std::string& name) -> const WrittenSetting* {
    for (const auto& w : kept.settings) {
      if (w.key == name) return &w;
    }
    return nullptr;
  };
  std::set<std::string> given;  // on the command line
  c.Flags->Fs.Visit([&](const agentapp::Flag& f) { given.insert(f.Name); });
  // The credentials are checked against the service the file keeps naming.
  for (const char* name : {"endpoint", "timeout"}) {
    if (const WrittenSetting* old = find(name); old && !given.count(name))
      (void)c.Flags->Fs.Set(name, old->value);
  }

  if (c.ClientID.empty() || c.ClientToken.empty()) {
    auto out = agentapp::StdoutWriter();
    auto in = agentapp::StdinReader();
    const std::string rule(62, '-');
    (void)out->Write(rule + "\n Welcome to the Korvane CLI utility configuration assistant \n" +
                     rule + "\n\n");
    (void)out->Write("Your Korvane Client ID and Token are available at:\n");
    c.Color.Print(kGreen,
                  fmt::format("{}/my/settings/credentials#client\n", ShownAddress(c.Endpoint)));
    (void)out->Write("\n");

    (void)out->Write("Enter your Client ID: ");
    auto id = readWord(*in);
    if (!id.ok()) {
      woops("Woops! There was an error reading your Client ID", id.status().message());
      return 1;
    }
    (void)out->Write("Enter your Client Token: ");
    Result<std::string> token = Error("EOF");
    if (terminal::IsTerminalFd(STDIN_FILENO)) {
      token = terminal::ReadPassword(STDIN_FILENO);
      (void)out->Write("\n");
      if (token.ok()) {
        auto words = text::Fields(*token);
        if (words.size() != 1)
          token = Error(words.empty() ? "unexpected newline" : "expected newline");
        else
          token = words[0];
      }
    } else {
      token = readWord(*in);
    }
    if (!token.ok()) {
      woops("Woops! There was an error reading your Client Token", token.status().message());
      return 1;
    }
    c.ClientID = *id;
    c.ClientToken = *token;
  }

  // The check uses the current address and no certificate pool: the
  // configuration being written is not validated.
  c.certPool.reset();
  c.api.reset();
  if (int code = c.VerifyCredentials(); code != 0) return code;

  auto& global = agentapp::GlobalFlagSet();
  (void)global.Fs.Set("client-id", c.ClientID);
  (void)global.Fs.Set("client-token", c.ClientToken);

  // Written in place, never readable by others; a link is written through, a
  // device or a folder is refused.
  agentapp::ConfigFileStep failed;
  Status written = global.WriteConfigFile(
      target, kept,
      [&](const std::string& name) {
        return given.count(name) || name == "client-id" || name == "client-token";
      },
      0700, 0600, &failed);
  if (!written.ok()) {
    switch (failed) {
      case agentapp::ConfigFileStep::kFolder:
        woops("woops! There was an error creating the configuration directory located at " +
                  std::filesystem::path(target).parent_path().string(),
              written.message());
        break;
      case agentapp::ConfigFileStep::kOpen:
        woops("Woops! There was an error opening the configuration file located at " + target,
              written.message());
        break;
      case agentapp::ConfigFileStep::kWrite:
        woops("Woops! There was an error writing the configuration", written.message());
        break;
    }
    return 1;
  }

  auto out = agentapp::StdoutWriter();
  const std::string rule(78, '-');
  (void)out->Write(rule + "\nThe following configuration has been updated successfully\n" + target +
                   "\n\nThank you for using Korvane\n" + rule + "\n");
  return 0;
}

}  // namespace korvane::cli
