// Copyright korvane authors.

#include "agent/server/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "client/app/spec.h"
#include "client/graph/url.h"
#include "client/http/build_settings.h"
#include "client/http/client.h"
#include "client/http/message.h"
#include "client/probe/source.h"
#include "console/startup.h"
#include "log/formatter.h"
#include "log/handler.h"

namespace korvane::agentserver {

namespace {

using agentapp::Exit;
using agentapp::NewExitConfig;
using agentapp::NewExitError;
using agentapp::NewExitIO;

// The system's text of an errno, as the platform's file errors read.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct HostPort {
  std::string host, port;
};

HostPort splitHostPort(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) return {hostport, ""};
    std::string port =
        close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "";
    return {hostport.substr(1, close - 1), port};
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return {hostport, ""};
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

}  // namespace

Config::Config(agentapp::FlagSet& fs)
    : Lines(std::make_shared<log::LineLimiter>(console::DefaultLogger(), AgentTimers.get())),
      fs_(fs) {
  using agentapp::BoolValue;
  using agentapp::DurationValue;
  using agentapp::FloatValue;
  using agentapp::IntValue;
  using agentapp::StringValue;
  File = kDefaultConfigFile;
  Socket = kDefaultSocket;
  Collector = http::kBuiltinAPIEndpoint;
  Logfile = "stderr";
  Timeout = 15'000'000'000;
  APMUploadTimeout = std::chrono::nanoseconds(http::kDefaultAPMExchangeTimeout).count();
  StatsdPrefix = "korvane";
  auto& p = fs.Fs;
  (void)p.Var(std::make_shared<BoolValue>(&CmdVersion), "v", "Prints the version number");
  (void)p.Var(std::make_shared<BoolValue>(&CmdDumpConfig), "d", "Prints the current configuration");
  (void)p.Var(std::make_shared<BoolValue>(&CmdTest), "test", "Tests the configuration");
  (void)p.Var(std::make_shared<BoolValue>(&CmdRegister), "register",
              "Helps you with registering the agent");
  (void)p.Var(std::make_shared<StringValue>(&File), "config",
              "Sets the path to the configuration file");
  (void)p.Var(std::make_shared<StringValue>(&SpecFile), "spec",
              "Sets the path to the JSON specifications file");
  (void)p.Var(std::make_shared<IntValue>(&LogLevel), "log-level",
              "log verbosity level (4: debug, 3: info, 2: warning, 1: error)");
  (void)p.Var(std::make_shared<FloatValue>(&PrunerRatio), "ratio", "Sets the pruner ratio");
  (void)p.Var(std::make_shared<StringValue>(&Logfile), "log-file",
              "Sets the path of the log file. Use stderr to log to stderr");
  (void)p.Var(std::make_shared<StringValue>(&ServerID), "server-id",
              "Sets the server id used to authenticate with Korvane API");
  (void)p.Var(std::make_shared<StringValue>(&ServerToken), "server-token",
              "Sets the server token used to authenticate with Korvane API. It is unsafe to set "
              "this from the "
              "command line");
  (void)p.Var(std::make_shared<StringValue>(&Collector), "collector",
              "Sets the URL of Korvane's data collector");
  (void)p.Var(std::make_shared<StringValue>(&Socket), "socket",
              "Sets the socket the agent should read traces from. Possible value can be a unix "
              "socket or a TCP "
              "address. ie: unix:///var/run/korvane/agent.sock or tcp://127.0.0.1:8307");
  (void)p.Var(std::make_shared<StringValue>(&CACert), "ca-cert",
              "Sets the PEM encoded certificates");
  (void)p.Var(std::make_shared<DurationValue>(&Timeout), "timeout",
              "Sets the Korvane connection timeout");
  (void)p.Var(std::make_shared<DurationValue>(&APMUploadTimeout), "apm-upload-timeout",
              "Sets the longest time one upload of traces may take. Use 0 to keep only the hour of "
              "every exchange");
  (void)p.Var(std::make_shared<IntValue>(&MemoryLimitMB), "memory-limit",
              "Sets the maximum allowed RAM usage (megabytes). Use 0 to disable");
  (void)p.Var(std::make_shared<StringValue>(&ProxyHTTP), "http-proxy",
              "Sets the HTTP proxy to use");
  (void)p.Var(std::make_shared<StringValue>(&ProxyHTTPS), "https-proxy",
              "Sets the HTTPS proxy to use");
  (void)p.Var(std::make_shared<StringValue>(&StatsdHost), "statsd",
              "Sets the statsd server to send agent's statistics to. ie: udp://host:port. Leave "
              "empty to disable.");
  (void)p.Var(std::make_shared<StringValue>(&StatsdPrefix), "statsd-prefix",
              "Sets the statsd prefix to use when sending data");
  (void)p.Var(std::make_shared<IntValue>(&MaxConnections), "max-connections",
              "Sets how many connections from PHP the agent serves at once. At the limit, a "
              "connection that waits for "
              "its peer is closed to make room (the one that waited longest for its request "
              "first), or the new one is refused");
  (void)p.Var(std::make_shared<IntValue>(&ProfileBufferLimitMB), "profile-buffer-limit",
              "Sets how much profile data received and not yet read the agent holds at once, "
              "across connections "
              "(megabytes). Past it, the agent stops reading profiles until it has read what it "
              "holds. As much again bounds the request lines and project files it holds: past "
              "that, a request is refused and a project file left out");
  (void)p.Var(std::make_shared<IntValue>(&ProfileGraphLimitMB), "profile-graph-limit",
              "Sets how much memory one profile's call graph may take as the agent builds it, "
              "all its samples merged (megabytes). Past it, the profile is dropped");
  for (const char* name :
       {"spec", "log-level", "log-file", "server-id", "server-token", "collector", "socket",
        "ca-cert", "memory-limit", "http-proxy", "https-proxy", "statsd", "statsd-prefix"}) {
    fs.AddWriteInclude(name);
  }
}

Config::~Config() { CancelExchanges(); }

std::string Config::DumpValue(const std::string& name, const std::string& value) {
  if (name == "server-token") return value.empty() ? value : "********";
  if (name == "collector" || name == "http-proxy" || name == "https-proxy" || name == "statsd") {
    return http::RedactURL(value);
  }
  return value;
}

bool Config::IsSetting(const std::string& name) {
  return name != "v" && name != "d" && name != "test" && name != "register" && name != "config";
}

std::optional<Exit> Config::openLogFile() {
  auto logger = console::DefaultLogger();
  if (!CmdTest) logger->Debugln("Opening log file", Logfile);
  // Lines go to a file or a terminal-like device. Opening a pipe would wait
  // for a reader, and writing to one could stall every task that logs: a pipe,
  // a socket or a block device is refused before it is opened, and the open
  // never waits (O_NONBLOCK) should one be put in the file's place meanwhile.
  struct stat st;
  auto refused = [&](mode_t mode) -> std::optional<Exit> {
    const char* what = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISBLK(mode)  ? "a block device"
                                        : nullptr;
    if (what == nullptr) return std::nullopt;
    return NewExitConfig(Error(fmt::format(
        "Error: The 'log-file' parameter has an invalid value '{}': it is {}, not a regular file "
        "or a character device. Use stderr to log to the standard error",
        Logfile, what)));
  };
  if (::stat(Logfile.c_str(), &st) == 0) {
    if (auto e = refused(st.st_mode)) return e;
  }
  // Never world-readable: log lines may name hosts, paths and identifiers.
  const int fd = ::open(Logfile.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd < 0)
    return NewExitIO(
        Error("Error while opening log file: open " + Logfile + ": " + errnoText(errno)));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return NewExitIO(
        Error("Error while opening log file: stat " + Logfile + ": " + errnoText(err)));
  }
  if (auto e = refused(st.st_mode)) {
    ::close(fd);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return NewExitIO(Error("Error while opening log file: open " + Logfile + ": is a directory"));
  }
  // A terminal takes blocking writes, as the standard error does.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (S_ISREG(st.st_mode) && (st.st_mode & 0007) != 0) (void)::fchmod(fd, st.st_mode & 0770);
  logFD_ = fd;
  if (CmdTest) return std::nullopt;
  const auto& levels = console::VerbosityLevels();
  auto it = levels.find(static_cast<int>(LogLevel));
  const log::Severity sev = it == levels.end() ? log::Severity::kError : it->second;
  auto handler = log::NewWriteCloserHandler(log::NewFdWriteCloser(fd, false), sev);
  handler->SetFormatter(std::make_shared<log::LineFormatter>(kLogFileFormat, log::kTimeDayMonth));
  if (auto current = console::LogHandler()) logger->RemoveHandler(current.get());
  logger->PushHandler(handler);
  console::SetLogHandler(handler);
  fileHandler_ = handler;
  return std::nullopt;
}

std::optional<Exit> Config::readFile() {
  fileRead_ = true;
  // With the default path the environment goes first; a file named on the
  // command line wins over the environment.
  if (File == kDefaultConfigFile) (void)fs_.ParseEnv();
  if (File.empty() || File == "/dev/null") return std::nullopt;
  struct stat st;
  if (::stat(File.c_str(), &st) != 0) {
    if (!CmdRegister) {
      fileFailure_ = NewExitConfig(Error(fmt::format(
          "Error while stat configuration file {}: stat {}: {}", File, File, errnoText(errno))));
    }
    return fileFailure_;
  }
  Status rd = fs_.ReadFromFile(File, File == kDefaultConfigFile ? "default configuration file"
                                                                : "specified configuration file");
  if (!rd.ok() && !CmdRegister) {
    fileFailure_ = NewExitConfig(Error("Error while reading configuration file: " + rd.message()));
  }
  return fileFailure_;
}

std::optional<Exit> Config::ValidateForDump() {
  (void)Validate();
  // A check that failed before the file was read must not leave the file's
  // values out of what is shown as the settings.
  if (!fileRead_) (void)readFile();
  if (fileFailure_) return fileFailure_;
  if (!envRead_) (void)fs_.ParseEnv();
  return std::nullopt;
}

std::optional<Exit> Config::Validate() {
  auto logger = console::DefaultLogger();
  if (CmdTest) {
    if (auto h = console::LogHandler())
      h->SetFormatter(std::make_shared<log::LineFormatter>("%message%\n"));
  }
  if (Status st = console::SetLogLevel(static_cast<int>(LogLevel)); !st.ok())
    return NewExitError(st);
  fs_.Fs.Visit([&](const agentapp::Flag& f) {
    logger->Debugf("Using CLI flags for '{}' configuration entry.\n", f.Name);
  });
  if (Socket.empty() && !CmdRegister) {
    return NewExitConfig(
        Error(fmt::format("Error: The 'socket' parameter is mandatory. Please set it in your "
                          "configuration file ({}) or by passing "
                          "the '-socket' flag to the program.",
                          File)));
  }
  if (auto e = readFile()) return e;
  if (Logfile != "stderr") {
    if (auto e = openLogFile()) return e;
  }
  (void)fs_.ParseEnv();
  envRead_ = true;
  if (!CmdRegister && !CmdVersion) {
    if (ServerID.empty()) {
      return NewExitConfig(
          Error("The server ID parameter is not set. Please run 'korvane-agent -register' to "
                "configure it."));
    }
    if (ServerToken.empty()) {
      return NewExitConfig(
          Error("The server token parameter is not set. Please run 'korvane-agent -register' to "
                "configure it."));
    }
  }
  if (!SpecFile.empty()) {
    logger->Debugf("Reading spec configuration from {}\n", SpecFile);
    auto local = clientapp::ReadSpecFromFile(SpecFile);
    if (!local.ok()) return NewExitConfig(local.status());
    Specs->SetLocal(*local);
    if (Status st = clientapp::UpdateMasterPublicKey(**local, logger.get()); !st.ok())
      return NewExitConfig(st);
  }
  if (auto r = clientapp::ValidatePrunerRatio(PrunerRatio); !r.ok()) {
    return NewExitConfig(Error("Error: " + r.status().message()));
  }
  const auto spec = Specs->Current();
  for (const auto& [language, cfg] : spec->Languages) {
    if (auto t = spec->Tagger(language, nullptr); !t.ok()) return NewExitConfig(t.status());
  }
  if (Status st = console::SetLogLevel(static_cast<int>(LogLevel)); !st.ok())
    return NewExitError(st);
  if (!CACert.empty()) {
    logger->Debugln("Reading certificates from file", CACert);
    auto pem = io::ReadRegularFile(CACert);
    if (!pem.ok()) {
      return NewExitIO(Error(fmt::format("Error while reading certificates from file '{}': {}",
                                         CACert, pem.status().message())));
    }
    auto pool = http::NewCertPoolFromPEM(*pem);
    if (!pool.ok()) {
      return NewExitError(
          Error(fmt::format("Error while trying to append certificates to the certificate pool: "
                            "no PEM certificate found in '{}'",
                            CACert)));
    }
    certPool_ = *pool;
  }
  // A port past 65535 would otherwise be taken modulo 65536 by the resolver.
  if ((!text::HasPrefix(Socket, "unix://") && !text::HasPrefix(Socket, "tcp://")) ||
      probe::Source(Socket).PortOverflows()) {
    return NewExitConfig(Error(fmt::format(
        "Error: The 'socket' parameter has an invalid value '{}'. It should be either the path to "
        "a unix socket or "
        "a tcp/ip address. ie: 'unix:///var/run/korvane/agent.sock' OR 'tcp://127.0.0.1:8307'",
        Socket)));
  }
  // The environment is changed here, before any task exists to read it.
  if (!ProxyHTTP.empty()) {
    if (auto u = graph::ParseURL(ProxyHTTP); !u.ok()) {
      return NewExitConfig(Error("Error: Failed to parse HTTP proxy address: " +
                                 http::RedactText(u.status().message()) + "\n"));
    }
    setenv("http_proxy", ProxyHTTP.c_str(), 1);
    setenv("HTTP_PROXY", ProxyHTTP.c_str(), 1);
  }
  if (!ProxyHTTPS.empty()) {
    if (auto u = graph::ParseURL(ProxyHTTPS); !u.ok()) {
      return NewExitConfig(Error("Error: Failed to parse HTTPS proxy address: " +
                                 http::RedactText(u.status().message()) + "\n"));
    }
    setenv("https_proxy", ProxyHTTPS.c_str(), 1);
    setenv("HTTPS_PROXY", ProxyHTTPS.c_str(), 1);
  }
  if (!StatsdHost.empty()) {
    auto u = graph::ParseURL(StatsdHost);
    if (!u.ok()) {
      return NewExitConfig(Error("Error: The statsd parameter has an invalid value. " +
                                 http::RedactText(u.status().message())));
    }
    if (u->Scheme != "udp") {
      return NewExitConfig(
          Error("Error: The statsd parameter has an invalid value. It should be a UDP address. ie: "
                "'udp://host:port'"));
    }
    const HostPort hp = splitHostPort(u->Host);
    if (hp.host.empty()) {
      return NewExitConfig(
          Error("Error: The statsd parameter has an invalid value. Host should be specified. ie: "
                "'udp://host:port'"));
    }
    if (hp.port.empty()) {
      return NewExitConfig(
          Error("Error: The statsd parameter has an invalid value. Port should be specified. ie: "
                "'udp://host:port'"));
    }
  }
  if (MaxConnections < 1) {
    return NewExitConfig(
        Error(fmt::format("Error: The 'max-connections' parameter has an invalid value '{}'. It "
                          "should be at least 1.",
                          MaxConnections)));
  }
  for (const auto& [name, mb] :
       {std::pair<const char*, int64_t>{"profile-buffer-limit", ProfileBufferLimitMB},
        {"profile-graph-limit", ProfileGraphLimitMB}}) {
    if (mb < 1 || mb > kMaxMemoryBoundMB) {
      return NewExitConfig(
          Error(fmt::format("Error: The '{}' parameter has an invalid value '{}'. It should be "
                            "from 1 to {} (megabytes).",
                            name, mb, kMaxMemoryBoundMB)));
    }
  }
  if (MemoryLimitMB > 0 && MemoryLimitMB < 100) {
    logger->Warningf("Memory limit {} is below minimum of {}; setting to {}", MemoryLimitMB, 100,
                     100);
    MemoryLimitMB = 100;
  }
  if (text::HasSuffix(Collector, "/")) Collector.pop_back();
  return std::nullopt;
}

std::shared_ptr<http::AgentService> Config::Api() {
  MutexLock lock(apiMu_);
  if (!api_) {
    http::Client::Options options;
    options.user_agent = UserAgent;
    options.cancel = ending_.get_token();
    options.lines = Lines;
    auto client = http::NewClient(ServerID, ServerToken, std::chrono::nanoseconds(Timeout),
                                  console::DefaultLogger(), nullptr, certPool_, std::move(options));
    api_ = http::NewAgentService(Collector, ServerID, ServerToken, client);
    api_->SetAPMExchangeTimeout(std::chrono::nanoseconds(APMUploadTimeout));
  }
  return api_;
}

void Config::ResetApi() {
  MutexLock lock(apiMu_);
  api_.reset();
}

Status Config::Close() {
  if (logFD_ < 0) return Status::OK();
  auto logger = console::DefaultLogger();
  if (fileHandler_) logger->RemoveHandler(fileHandler_.get());
  const auto& levels = console::VerbosityLevels();
  auto it = levels.find(static_cast<int>(LogLevel));
  auto h = log::NewStderrHandler(it == levels.end() ? log::Severity::kError : it->second);
  logger->PushHandler(h);
  console::SetLogHandler(h);
  const int fd = logFD_;
  logFD_ = -1;
  if (::close(fd) != 0) return Error("close " + Logfile + ": " + errnoText(errno));
  return Status::OK();
}

}  // namespace korvane::agentserver
