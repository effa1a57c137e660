// Copyright korvane authors.
//
// The daemon's settings: one Config whose fields are the values of the flags
// it defines on the process's flag set. Validate merges the command line, the
// environment and the flag configuration file, checks every setting and turns
// each failure into an exit request (78 configuration, 74 input/output, 1
// other), installs the log file, reads the local spec and the certificate
// file and exports the proxy settings. Api makes the service client on first
// use. Validate runs once on the main task before any other task exists;
// afterwards the settings are only read (Api and ResetApi are thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/app/app.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/version.h"
#include "client/app/keys.h"
#include "client/app/spec.h"
#include "client/http/agent_service.h"
#include "client/http/client.h"
#include "client/http/transport.h"
#include "client/probe/agent.h"
#include "log/limiter.h"

namespace korvane::agentserver {

inline constexpr const char* kDefaultConfigFile = "/etc/korvane/agent";
inline constexpr const char* kDefaultSocket = "unix:///var/run/korvane/agent.sock";
inline constexpr const char* kVersion = kProgramVersion;
inline constexpr const char* kBuildDate = "2021-04-02T13:50:46+0000";
// The largest profile-buffer-limit and profile-graph-limit (megabytes, 1 TiB).
inline constexpr int64_t kMaxMemoryBoundMB = int64_t{1} << 20;
inline constexpr const char* kLogFileFormat =
    "%datetime% %level_name_padded% %channel_padded% %message%%context%%extra%\n";

class Config {
 public:
  // Defines the daemon's flags on fs, bound to this record.
  explicit Config(agentapp::FlagSet& fs);
  ~Config();  // cancels the service client's exchanges, then stops the refreshes
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool CmdVersion = false;
  bool CmdDumpConfig = false;
  bool CmdTest = false;
  bool CmdRegister = false;
  std::string File;
  std::string SpecFile;
  std::string ServerID;
  std::string ServerToken;
  std::string Socket;
  std::string CACert;
  std::string Collector;
  std::string Logfile;
  int64_t LogLevel = 1;
  double PrunerRatio = 1.0;
  std::string ProxyHTTP;
  std::string ProxyHTTPS;
  int64_t Timeout = 0;           // nanoseconds
  int64_t APMUploadTimeout = 0;  // nanoseconds; one trace upload's whole exchange
  int64_t MemoryLimitMB = 500;
  std::string StatsdHost;
  std::string StatsdPrefix;
  int64_t MaxConnections = probe::AgentOptions::kDefaultMaxConnections;
  // Profile-stream bytes held unparsed at once, across connections (megabytes).
  int64_t ProfileBufferLimitMB =
      static_cast<int64_t>(probe::AgentOptions::kDefaultProfileBufferLimit >> 20);
  // What one profile's graph may take as it is built (megabytes).
  int64_t ProfileGraphLimitMB =
      static_cast<int64_t>(probe::AgentOptions::kDefaultProfileGraphLimit >> 20);
  // The User-Agent of the service client; set by the program at start, from the
  // version and the OS, before Api is first used.
  std::string UserAgent = http::kDefaultUserAgent;

  // The exit request of the first failed check, or none.
  std::optional<agentapp::Exit> Validate();
  // Validate for -d, which shows the merged settings whatever the checks of
  // their values found: every source is merged, and only a settings file that
  // cannot be read, does not parse or has no [korvane] section ends it, with
  // the daemon's exit request for that file.
  std::optional<agentapp::Exit> ValidateForDump();

  std::shared_ptr<http::AgentService> Api();
  void ResetApi();
  // Ends every exchange with the service under way and fails later ones: the
  // program is ending and waits for no answer.
  void CancelExchanges() { ending_.request_stop(); }

  // The agent's timers (its slots' and its trace intake's), whose callbacks
  // are short, unlike the refreshes', which wait for the service: the counts
  // of Lines are told on time on them. Declared first: a refresh still under
  // way when the settings go may log through Lines.
  std::unique_ptr<TimerService> AgentTimers = std::make_unique<TimerService>();
  // The program's key list and spec, refreshed on their own timer service
  // (declared before them: it outlives the stores).
  std::unique_ptr<TimerService> Timers = std::make_unique<TimerService>();
  std::unique_ptr<clientapp::KeyStore> Keys = std::make_unique<clientapp::KeyStore>(Timers.get());
  std::unique_ptr<clientapp::SpecStore> Specs =
      std::make_unique<clientapp::SpecStore>(Timers.get());
  // The lines peers can provoke at will, at most one a second of each kind,
  // for every part of the daemon (the service client, the agent, the trace
  // sender); written to the program's logger.
  std::shared_ptr<log::LineLimiter> Lines;

  // Puts the standard-error log handler back when a log file was installed.
  Status Close();

  agentapp::FlagSet& flags() { return fs_; }
  int logFD() const { return logFD_; }
  // The value text a dump shows: secrets masked, proxy passwords hidden.
  static std::string DumpValue(const std::string& name, const std::string& value);
  // Whether a flag is a setting, which a dump shows: every flag but those
  // that choose what the program does and the path of the file itself.
  static bool IsSetting(const std::string& name);

 private:
  std::optional<agentapp::Exit> openLogFile();
  // Merges the environment and the settings file in their order of
  // precedence; the exit request when the file itself fails.
  std::optional<agentapp::Exit> readFile();

  agentapp::FlagSet& fs_;
  bool fileRead_ = false;
  bool envRead_ = false;  // the environment's pass after the file
  std::optional<agentapp::Exit> fileFailure_;
  int logFD_ = -1;
  std::shared_ptr<log::HandlerInterface> fileHandler_;
  std::optional<http::CertPool> certPool_;
  std::stop_source ending_;
  Mutex apiMu_;
  std::shared_ptr<http::AgentService> api_ KVN_GUARDED_BY(apiMu_);
};

}  // namespace korvane::agentserver
