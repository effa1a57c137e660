// Copyright korvane authors.
#include "agent/cli/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/text.h"
#include "client/app/spec.h"
#include "client/http/build_settings.h"
#include "client/http/message.h"
#include "console/startup.h"
#include "log/formatter.h"
#include "log/handler.h"
#include "terminal/terminal.h"

namespace korvane::cli {
namespace {

using agentapp::BoolValue;
using agentapp::DurationValue;
using agentapp::FlagSet;
using agentapp::IntValue;
using agentapp::StringValue;

constexpr char kConfigHeader[] = "[korvane]\n;\n; This is a configuration file for Korvane.\n;\n\n";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The proxy settings must be addresses that a URL parser takes.
Status checkProxyURL(const std::string& value) {
  for (unsigned char ch : value) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ') {
      return Error(
          fmt::format("parse {}: net/url: invalid control character in URL", text::Quote(value)));
    }
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') continue;
    if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      return Error(
          fmt::format("parse {}: invalid URL escape {}", text::Quote(value),
                      text::Quote(value.substr(i, std::min<size_t>(3, value.size() - i)))));
    }
  }
  const size_t colon = value.find(':');
  if (colon == 0)
    return Error(fmt::format("parse {}: missing protocol scheme", text::Quote(value)));
  return Status::OK();
}

void defineGlobalFlags(Config& c, FlagSet& fs) {
  auto& p = fs.Fs;
  auto str = [&](std::string* field, std::string def, const char* name, const char* usage) {
    *field = std::move(def);
    (void)p.Var(std::make_shared<StringValue>(field), name, usage);
  };
  auto boolean = [&](bool* field, const char* name, const char* usage) {
    *field = false;
    (void)p.Var(std::make_shared<BoolValue>(field), name, usage);
  };
  str(&c.File, "", "config",
      "Sets the path to the configuration file. Fallbacks to $KORVANE_HOME/.korvane.ini, "
      "$XDG_CONFIG_HOME/.korvane.ini or ~/.korvane.ini");
  str(&c.SpecFile, "", "spec", "Sets the path to the spec file");
  str(&c.Endpoint, http::kBuiltinAPIEndpoint, "endpoint", "Sets the API endpoint");
  str(&c.CACert, "", "ca-cert", "Sets the PEM encoded certificates to use");
  c.Timeout = std::chrono::nanoseconds(std::chrono::seconds(15)).count();
  (void)p.Var(std::make_shared<DurationValue>(&c.Timeout), "timeout",
              "Sets the Korvane API connection timeout");
  str(&c.deprecatedReference, "0", "reference", "Sets the reference profile to use [deprecated]");
  boolean(&c.deprecatedInteractive, "interactive",
          "Use interactive mode for reference profile selection [deprecated]");
  boolean(&c.deprecatedNewReference, "new-reference",
          "Sets the resulting profile as reference, either replacing the one specified with "
          "--reference or adding a "
          "new one [deprecated]");
  str(&c.TargetedEnv, "", "env", "Sets the profiled environment, either by name or UUID");
  c.Metadata = std::make_shared<agentapp::StringMultiVar>();
  (void)p.Var(c.Metadata, "metadata",
              "Adds metadata to the resulting profile using the key=value syntax");
  str(&c.ClientID, "", "client-id", "Sets the Client ID used for API authentication");
  str(&c.ProxyHTTP, "", "http-proxy", "Sets the HTTP proxy to use");
  str(&c.ProxyHTTPS, "", "https-proxy", "Sets the HTTPS proxy to use");
  str(&c.ClientToken, "", "client-token", "Sets the Client Token used for API authentication");
  c.LogLevel = 3;
  (void)p.Var(std::make_shared<IntValue>(&c.LogLevel), "v",
              "log verbosity level (4: debug, 3: info, 2: warning, 1: error)");
  boolean(&c.Json, "json",
          "Returns profiling result as JSON on stdout and regular output on stderr");
  boolean(&c.Quiet, "quiet", "Suppress output");

  fs.AddShortcut("interactive", "i");
  fs.AddShortcut("quiet", "q");
  for (const char* name : {"endpoint", "ca-cert", "timeout", "client-id", "http-proxy",
                           "https-proxy", "client-token"}) {
    fs.AddWriteInclude(name);
  }
}

}  // namespace

std::shared_ptr<io::Writer> ColorWriter::Output() const {
  return out_ ? out_ : agentapp::StdoutWriter();
}

void ColorWriter::Set(const std::string& sgr) const {
  auto out = Output();
  if (!terminal::ColorEnabled(out.get())) return;
  (void)out->Write("\x1b[" + sgr + "m");
}

std::string ShownAddress(std::string_view url) {
  return text::EscapeControls(http::RedactUserinfo(url));
}

void ColorWriter::Print(const std::string& sgr, std::string_view text) const {
  const size_t end = text.find_last_not_of('\n') + 1;  // 0 when text is all line ends
  auto out = Output();
  Set(sgr);
  (void)out->Write(text.substr(0, end));
  Unset();
  if (end < text.size()) (void)out->Write(text.substr(end));
}

std::vector<std::string> findFallbackConfigFiles() {
  std::vector<std::string> out;
  for (const char* var : {"KORVANE_HOME", "XDG_CONFIG_HOME"}) {
    const std::string dir = envOrEmpty(var);
    if (!dir.empty()) out.push_back(agentapp::ExpandHome(dir + "/.korvane.ini"));
  }
  out.push_back(agentapp::ExpandHome("~/.korvane.ini"));
  return out;
}

std::unique_ptr<Config> NewConfig(const std::string& execName) {
  agentapp::SetConfigHeader(kConfigHeader);
  auto c = std::make_unique<Config>();
  c->Logger = console::DefaultLogger();
  if (auto handler = console::LogHandler()) {
    handler->SetFormatter(std::make_shared<log::LineFormatter>("%message%\n", ""));
    // Its lines are the command's messages to its user, who reads them whole.
    if (auto h = std::dynamic_pointer_cast<log::writeCloserHandler>(handler)) h->SetLineCut(false);
  }
  FlagSet& global = agentapp::GlobalFlagSet();
  defineGlobalFlags(*c, global);

  static std::unique_ptr<FlagSet> flags = agentapp::NewFlagSet(execName);
  flags->Fs.SetUsage([] {});
  global.Fs.VisitAll([&](const agentapp::Flag& f) {
    (void)flags->Fs.Var(f.Val, f.Name, f.Usage);
    for (const auto& alias : global.GetShortcuts(f.Name)) flags->AddShortcut(f.Name, alias);
  });
  c->Flags = flags.get();
  c->ExecName = execName;
  return c;
}

void Config::RegisterCommand(std::unique_ptr<cli::Command> command) {
  command->RegisterFlags(*Flags);
  Commands.push_back(std::move(command));
}

cli::Command* Config::GetCommand(const std::string& name) const {
  for (const auto& cmd : Commands) {
    if (cmd->Name() == name) return cmd.get();
  }
  return nullptr;
}

std::vector<std::string> Config::GetCommandNames() const {
  std::vector<std::string> names;
  for (const auto& cmd : Commands) names.push_back(cmd->Name());
  return names;
}

bool Config::FileIsExplicitlySet(const std::vector<std::string>& fallbacks) const {
  if (File.empty() || File == "/dev/null") return false;
  return std::find(fallbacks.begin(), fallbacks.end(), File) == fallbacks.end();
}

void Config::writeWarning(const std::string& text) {
  auto err = agentapp::StderrWriter();
  if (!InteractiveMode) {
    (void)err->Write(text + "\n");
    return;
  }
  auto saved = Color.Output();
  Color.SetOutput(err);
  Color.Set(kYellow);
  (void)err->Write(text);
  Color.Unset();
  (void)err->Write("\n");
  Color.SetOutput(saved);
}

int Config::Validate() {
  if (Status s = console::SetLogLevel(static_cast<int>(LogLevel)); !s.ok()) {
    Logger->Error(s.message() + "\n");
    return agentapp::kExitConfig;
  }
  InteractiveMode = !(Json || Quiet);

  Flags->Fs.Visit([&](const agentapp::Flag& f) {
    if (f.Name == "interactive" || f.Name == "reference" || f.Name == "new-reference") {
      writeWarning(fmt::format(
          "Option '{}' is deprecated and will be removed in a future version.\n", f.Name));
    }
    Logger->Debug(fmt::format("Using CLI flags for '{}' configuration entry.\n", f.Name));
  });

  const std::vector<std::string> fallbacks = findFallbackConfigFiles();
  if (FileIsExplicitlySet(fallbacks)) {
    struct stat st;
    if (::stat(File.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        Logger->Info(fmt::format("Configuration file {} does not exist\n", File));
      } else {
        Logger->Error(fmt::format("Error stating configuration file {}: stat {}: {}\n", File, File,
                                  std::strerror(errno)));
      }
      return agentapp::kExitConfig;
    }
    if (Status s = Flags->ReadFromFile(File, "user configuration file"); !s.ok()) {
      Logger->Error(fmt::format("Error reading configuration file: {}\n", s.message()));
      return agentapp::kExitConfig;
    }
  } else {
    (void)Flags->ParseEnv();
    for (const auto& candidate : fallbacks) {
      struct stat st;
      if (candidate.empty() || ::stat(candidate.c_str(), &st) != 0) {
        Logger->Debug(fmt::format("Fallback configuration file {} does not exist\n", candidate));
        continue;
      }
      if (Status s = Flags->ReadFromFile(candidate, "fallback configuration file"); !s.ok()) {
        Logger->Error(fmt::format("Error reading configuration file: {}\n", s.message()));
        return agentapp::kExitConfig;
      }
      Logger->Debug(fmt::format("Loaded successfully fallback configuration file {}\n", candidate));
      break;
    }
  }
  (void)Flags->ParseEnv();
  if (Status s = console::SetLogLevel(static_cast<int>(LogLevel)); !s.ok()) {
    Logger->Error(s.message() + "\n");
    return agentapp::kExitConfig;
  }

  if (!CACert.empty()) {
    Logger->Debug("Reading certificates from file " + CACert);
    auto pem = io::ReadRegularFile(CACert);
    if (!pem.ok()) {
      Logger->Error(fmt::format("Error reading certificates from file '{}': {}\n", CACert,
                                pem.status().message()));
      return agentapp::kExitIO;
    }
    auto pool = http::NewCertPoolFromPEM(*pem);
    if (!pool.ok()) {
      Logger->Error(
          fmt::format("Error appending certificates to the certificate pool: no PEM certificate "
                      "found in '{}'\n",
                      CACert));
      return agentapp::kExitError;
    }
    certPool = *pool;
  }

  if (!SpecFile.empty()) {
    Logger->Debug(fmt::format("Reading spec configuration from {}\n", SpecFile));
    auto spec = clientapp::ReadSpecFromFile(SpecFile);
    if (!spec.ok()) {
      Logger->Error(spec.status().message());
      return agentapp::kExitConfig;
    }
    Specs->SetLocal(*spec);
    if (Status s = clientapp::UpdateMasterPublicKey(**spec, Logger.get()); !s.ok()) {
      Logger->Error(s.message());
      return agentapp::kExitConfig;
    }
  }

  if (auto ratio = clientapp::ValidatePrunerRatio(PrunerRatio); !ratio.ok()) {
    PrunerRatio = -1;
    Logger->Error(fmt::format("Error: {}\n", ratio.status().message()));
    return agentapp::kExitConfig;
  }

  auto spec = Specs->Current();
  for (const auto& [language, config] : spec->Languages) {
    if (auto tagger = spec->Tagger(language, nullptr); !tagger.ok()) {
      Logger->Errorln("[main]", tagger.status().message());
      return agentapp::kExitConfig;
    }
  }

  if (!ProxyHTTP.empty()) {
    if (Status s = checkProxyURL(ProxyHTTP); !s.ok()) {
      Logger->Error(fmt::format("Error: Failed to parse HTTP proxy address: {}\n",
                                http::RedactText(s.message())));
      return agentapp::kExitConfig;
    }
    setenv("http_proxy", ProxyHTTP.c_str(), 1);
    setenv("HTTP_PROXY", ProxyHTTP.c_str(), 1);
  }
  if (!ProxyHTTPS.empty()) {
    if (Status s = checkProxyURL(ProxyHTTPS); !s.ok()) {
      Logger->Error(fmt::format("Error: Failed to parse HTTPS proxy address: {}\n",
                                http::RedactText(s.message())));
      return agentapp::kExitConfig;
    }
    setenv("https_proxy", ProxyHTTPS.c_str(), 1);
    setenv("HTTPS_PROXY", ProxyHTTPS.c_str(), 1);
  }

  if (!Endpoint.empty() && Endpoint.back() == '/') Endpoint.pop_back();

  if (Json) {
    // From here on standard output carries the JSON result alone.
    auto err = io::Stderr();
    agentapp::SetStdoutWriter(err);
    Color.SetOutput(err);
    console::RemapOutput(err, err);
  }
  return 0;
}

}  // namespace korvane::cli
