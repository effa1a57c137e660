// Copyright korvane authors.
//
// Error reports to a Sentry server: the failure that ends a run is sent as one
// event (the chain of errors with their frames, the log records of the run as
// breadcrumbs, facts about the process and the machine), and the printed error
// then carries the event id.
//
// Reports stay off unless the application names a server (SentryOptions.DSN);
// the programs name none. A report goes over HTTPS with the peer verified
// (plain http is accepted for loopback servers only, as tests use), under a
// connect and a total time limit, and counts as sent only when the server
// answered 2xx: only then does the error carry the id. The argument list sent
// has the values of secret flags masked, no source file is read into a report,
// and the DSN (it holds a key) never appears in an error text. Reporting runs
// on the thread that ends the run and waits for the send.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "console/errors.h"
#include "console/sentry_log_handler.h"

namespace korvane::console {

struct SentryOptions {
  std::string DSN;      // empty: no reports
  std::string Version;  // empty: the application's version
  std::string Env;      // empty: "dev" in a development run, else "stable"
};

// A parsed DSN: scheme://public[:secret]@host[:port]/[path/]project
struct SentryDSN {
  std::string scheme, publicKey, secretKey, host, port, path, project;
  // "<scheme>://<host>[:<port>]<path>/api/<project>/store/"
  std::string StoreURL() const;
};
// Refuses anything but https, and http to a loopback host.
Result<SentryDSN> ParseSentryDSN(std::string_view dsn);

// The sending side of reports.
class SentryClient {
 public:
  struct Limits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds total{10000};
  };
  SentryClient(SentryDSN dsn, std::string release, std::string environment, Limits limits);

  // Fills the client's own parts (id, time, platform, release, environment,
  // sdk) and sends the event; the event id once the server confirmed it.
  Result<std::string> Capture(nlohmann::json event) const;

  const std::string& Release() const { return release_; }
  const std::string& Environment() const { return environment_; }

 private:
  SentryDSN dsn_;
  std::string release_, environment_;
  Limits limits_;
};

// What a report needs of the application.
struct ReportSource {
  SentryOptions Options;
  std::string AppVersion;
  std::string BuildDate;
  // The application's report user (sent as "user" when set) and extra values
  // (added to "extra").
  std::map<std::string, std::string> User;
  std::map<std::string, std::string> Extra;
  // package -> version, from the application's Licenses.
  std::vector<std::pair<std::string, std::string>> Modules;
  // The argument list to report; empty: the process's own.
  std::vector<std::string> Args;
  // Flags whose values are masked in the arguments sent, beside every flag
  // whose name speaks of a token, secret, password, key or credentials.
  std::vector<std::string> SecretFlags;
  SentryClient::Limits Limits;
};

// None (and OK) without a DSN or in a development run; an error when the DSN
// does not parse or names an insecure server.
Result<std::shared_ptr<SentryClient>> GetSentryClient(const ReportSource& src);

// Sends the error unless it (or an error below it) is kept out of reports, and
// gives it back wrapped with the event id when the server took it; unchanged
// otherwise.
Err handleSentryReporting(const ReportSource& src, const Err& e);

// The event's exception list: innermost error first.
nlohmann::json convertErrorChainToRavenExceptions(const Err& e,
                                                  const std::vector<std::string>& prefixes);
std::string getErrorType(const Err& e);
std::vector<std::string> findApplicationPackagePrefixes(const Err& e);
std::string lcp(std::vector<std::string> list);
// The argument list with secret values replaced by "****".
std::vector<std::string> MaskArgs(const std::vector<std::string>& args,
                                  const std::vector<std::string>& secretFlags);

}  // namespace korvane::console
