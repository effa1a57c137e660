// Copyright korvane authors.

#include "agent/server/server.h"

#include <fmt/format.h>

#include "client/app/keys.h"
#include "client/app/spec.h"
#include "client/graph/profile.h"
#include "client/http/client.h"
#include "client/osversion/osversion.h"
#include "console/startup.h"

namespace korvane::agentserver {

// The toolchain part comes from compiler macros: clang 16.0 yields "clang16.0", and any other
// compiler is read through the gcc macros.
std::string VersionText() {
#if defined(__clang__)
  const std::string toolchain = fmt::format("clang{}.{}", __clang_major__, __clang_minor__);
#else
  const std::string toolchain = fmt::format("gcc{}.{}", __GNUC__, __GNUC_MINOR__);
#endif
  return fmt::format("korvane-agent {} {} {} {} {}", kVersion, "linux", "amd64", toolchain,
                     kBuildDate);
}

// A failed write to stderr is ignored, so the notice never changes the exit code.
void deprecationNotice() {
  (void)console::StdErrOutput()->Write(
      fmt::format("\n<comment>Deprecation notice:\n  korvane v1 is deprecated and will sunset on "
                  "September 1st, 2021. Consider "
                  "upgrading to v2 soon.\n  Read more: {}</>\n",
                  kAgentUpgradeDocs));
}

// Each mode answers in turn and returns before the next: flags, version, dump, validation,
// registration, then API data.
int mainCommon(Config& cfg, const std::vector<std::string>& args) {
  auto logger = console::DefaultLogger();
  auto& fs = cfg.flags();
  if (Status st = agentapp::ParseArgs(fs, args); !st.ok()) {
    logger->Errorf("Error while reading command-line flags: {}\n", st.message());
    return 1;
  }
  const std::string version = VersionText();
  // The version is answered before any validation, so it works even with an incomplete
  // configuration.
  if (cfg.CmdVersion) {
    (void)agentapp::StdoutWriter()->Write(version + "\n");
    return 0;
  }
  // Shared by both validation paths: logs the exit's error, prints the usage, and returns the
  // exit's own code.
  auto refuse = [&](const agentapp::Exit& exit) {
    logger->Error(exit.Error());
    (void)agentapp::StderrWriter()->Write(fmt::format("usage {} [options]\n", fs.Fs.Name()));
    fs.Fs.PrintUsage();
    return exit.Code();
  };
  if (cfg.CmdDumpConfig) {
    // Dumping checks less than serving, so that a partial configuration can still be printed.
    if (auto exit = cfg.ValidateForDump()) return refuse(*exit);
    if (Status st = fs.WriteTo(*agentapp::StdoutWriter(), Config::DumpValue, Config::IsSetting);
        !st.ok()) {
      (void)agentapp::StderrWriter()->Write("Error while dumping configuration: " + st.message() +
                                            "\n");
      return 1;
    }
    return 0;
  }
  if (auto exit = cfg.Validate()) return refuse(*exit);
  // The assistant is interactive: Ctrl-C ends it as usual (nothing is
  // written before the credentials are accepted).
  if (cfg.CmdRegister) return cmdRegister(cfg);
  Status osErr;
  // An OS lookup failure is only logged at debug level, and whatever string came back still goes
  // into the user agent.
  const std::string os = osversion::GetOSString(&osErr);
  if (!osErr.ok()) logger->Debugf("Could not get full OS info: {}\n", osErr.message());
  // The user agent is set before the first API call made here.
  cfg.UserAgent = fmt::format("Korvane Agent/{} ({}) {}", kVersion, os, kBuildDate);
  logger->Debug(version);
  // Keys are fetched before specs, and either failure gives 74.
  if (Status st = cfg.Keys->Retrieve(cfg.Api(), logger); !st.ok()) {
    logger->Errorln("Error while retrieving public keys from API:", st.message());
    return 74;
  }
  if (Status st = cfg.Specs->Retrieve(cfg.Api(), logger); !st.ok()) {
    logger->Errorln("Error while retrieving specs from API:", st.message());
    return 74;
  }
  // Reached only when every step succeeded.
  return -1;
}

}  // namespace korvane::agentserver
