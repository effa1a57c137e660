// Copyright korvane authors.
//
// Config: the one run state of the korvane command-line client, filled by the
// seventeen global flags and every command's flags (one shared flag set), the
// environment and the .korvane.ini file, then checked by Validate before a
// command talks to the service. It also holds what a profiling command learns
// from the service on the way (environment, slot, signed query, agent
// credentials, links). Made once at start; used by the main task and, read
// only, by the upload tasks of the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/app.h"
#include "agent/app/flagset.h"
#include "base/clock.h"
#include "base/status.h"
#include "base/version.h"
#include "client/app/keys.h"
#include "client/app/spec.h"
#include "client/http/agent_service.h"
#include "client/http/client.h"
#include "client/http/client_service.h"
#include "client/http/signature.h"
#include "client/http/transport.h"
#include "log/logger.h"

namespace korvane::cli {

inline constexpr const char* kVersion = kProgramVersion;
inline constexpr char kBuildDate[] = "2021-04-02T13:50:46+0000";

struct Config;

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string Description() const = 0;
  virtual int Fn(Config& c) = 0;
  virtual std::string Help() const = 0;
  virtual bool Hidden() const = 0;
  virtual std::string Name() const = 0;
  // Defines the command's flags on a fresh parser and copies into fs those
  // whose name fs does not hold yet (the first registrant of a name wins).
  virtual void RegisterFlags(agentapp::FlagSet& fs) = 0;
};

struct ServerCredentials {
  std::string Id;
  std::string Token;
};

// Writes ANSI colours to a writer (standard output unless JSON mode moved it),
// only when that writer is a terminal that takes colours (not with a
// non-empty NO_COLOR or TERM "dumb").
class ColorWriter {
 public:
  void SetOutput(std::shared_ptr<io::Writer> out) { out_ = std::move(out); }
  std::shared_ptr<io::Writer> Output() const;
  // Select-graphic-rendition parameters, as in "0;33" for yellow.
  void Set(const std::string& sgr) const;
  void Unset() const { Set("0"); }
  // Writes text to the output in that colour; the reset comes before the
  // text's final line ends, so that no colour code follows a line.
  void Print(const std::string& sgr, std::string_view text) const;

 private:
  std::shared_ptr<io::Writer> out_;
};

inline constexpr char kYellow[] = "0;33";
inline constexpr char kGreen[] = "0;32";
inline constexpr char kRed[] = "0;31";
inline constexpr char kBlue[] = "0;34";

struct Config {
  std::string ExecName;
  agentapp::FlagSet* Flags = nullptr;
  std::string Command;
  std::string File;
  std::vector<std::string> Args;
  std::string Endpoint;
  std::string CACert;
  int64_t Timeout = 0;  // nanoseconds
  int64_t LogLevel = 3;
  std::string AgentSocket;
  std::string ClientID, ClientToken;
  std::vector<ServerCredentials> ServersCredentials;
  std::string SpecFile;
  bool IgnoreExitStatus = false;
  bool Quiet = false;
  bool Json = false;
  bool InteractiveMode = true;
  bool ConfigDump = false;
  int64_t Samples = 0;
  std::string ProxyHTTP, ProxyHTTPS;
  std::string Title;
  std::string PhpVersion;
  bool EnableExts = false, NoAutoEnable = false, NoPropagation = false, DebugMode = false;
  double PrunerRatio = 1;
  std::string TargetedEnv;
  std::shared_ptr<agentapp::StringMultiVar> Metadata;
  std::string BuildEnvToken, BuildTitle, BuildExternalID, BuildExternalParentID, BuildExternalUrl,
      BuildHttpUsername, BuildHttpPassword, BuildIp;
  bool BuildSslNoVerify = false;
  std::string RequestID;
  http::ProfileSlot ProfileSlot;
  http::Signature Signature;
  http::CollabToken CollabToken;
  http::LinksMap ProfileLinks;
  std::vector<std::unique_ptr<cli::Command>> Commands;
  std::optional<http::CertPool> certPool;
  // The User-Agent of the service clients; set from the version and the OS
  // before a command runs.
  std::string UserAgent = http::kDefaultUserAgent;
  std::shared_ptr<http::ClientService> api;
  std::shared_ptr<http::Client> apiClient;

  // Storage of the deprecated flags nothing reads.
  std::string deprecatedReference = "0";
  bool deprecatedInteractive = false, deprecatedNewReference = false;

  ColorWriter Color;
  std::shared_ptr<log::Logger> Logger;
  // Set by a command whose failure ends the program at once: no notice follows.
  bool EndAtOnce = false;
  // Where the summary's and the build status's polling wait; tests count the
  // waits instead.
  Clock* clock = Clock::Real();
  // The program's key list and spec, refreshed on its own timer service
  // (declared first: it outlives the stores).
  std::unique_ptr<TimerService> Timers = std::make_unique<TimerService>();
  std::unique_ptr<clientapp::KeyStore> Keys = std::make_unique<clientapp::KeyStore>(Timers.get());
  std::unique_ptr<clientapp::SpecStore> Specs =
      std::make_unique<clientapp::SpecStore>(Timers.get());

  void RegisterCommand(std::unique_ptr<cli::Command> command);
  cli::Command* GetCommand(const std::string& name) const;
  std::vector<std::string> GetCommandNames() const;

  int Validate();
  bool FileIsExplicitlySet(const std::vector<std::string>& fallbacks) const;
  void writeWarning(const std::string& text);

  // Service session.
  http::ClientService& Api();
  std::shared_ptr<http::AgentService> AgentService();
  std::vector<std::string> ServerIDs() const;
  int EnsureClientConfiguration();
  int VerifyCredentials();
  int AskCollabToken();
  std::pair<http::CollabToken, int> SelectTargetedCollabToken(
      const std::vector<http::CollabToken>& tokens);
  std::pair<http::CollabToken, int> EnvExists(const std::vector<http::CollabToken>& tokens);
  std::pair<http::CollabToken, int> EnsureEnvExists();
  int AskSignature();
  int FetchAgentCredentials();
  Status AgentPostProfile(http::ProfileRequest* request);
  int UpdateProfileMetadata();

  // Summary.
  bool PrintProfileSummary();
  void PrintProfileURL();
  void printProfileReport(const http::Profile& profile);
  void printProfileEnvelopes(const http::Profile& profile);
  void printProfileDimension(const std::string& label, const std::string& value,
                             const std::string& extra);
  void printProfileComparisonDimension(const std::string& label, const std::string& value,
                                       const std::string& delta, const std::string& change);

  Duration TimeoutDuration() const { return Duration(Timeout); }
};

// The search list of .korvane.ini files: $KORVANE_HOME, $XDG_CONFIG_HOME (each
// only when set), then always the home directory.
std::vector<std::string> findFallbackConfigFiles();

// Program start: the version, the file header, the client's log format, the
// global flags and a Config whose flag set holds them. The flag set is the
// process's GlobalFlagSet copy, bound to this Config: make one per process.
std::unique_ptr<Config> NewConfig(const std::string& execName);

// The dispatcher: reorders and parses the arguments (without the program
// path), runs the command and returns the process exit code.
int realMain(Config& c, const std::vector<std::string>& args);
// Registers the eleven commands in their table order.
void RegisterCommands(Config& c);

// An address as the client shows it: its password (or lone user name) masked
// and, since it may come from the service, its control characters escaped.
std::string ShownAddress(std::string_view url);

// A one-word answer read from standard input up to the line end.
Result<std::string> readWord(io::Reader& in);

}  // namespace korvane::cli
