// Copyright korvane authors.
#include "console/reporting.h"

#include <curl/curl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "console/binary.h"
#include "log/record.h"
#include "osinfo/osinfo.h"

namespace korvane::console {
namespace {

constexpr const char* kClientName = "korvane-console/1.0";

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!text::HasPrefix(host, "127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string randomHex16() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

nlohmann::json valueToJSON(const log::Value* v) {
  using K = log::Value::Kind;
  if (v == nullptr) return nullptr;
  switch (v->kind()) {
    case K::kNil:
      return nullptr;
    case K::kBool:
      return v->boolean();
    case K::kRune:
    case K::kInt:
      return v->integer();
    case K::kTime:
      return isoTime(v->time());
    case K::kStringList:
      return v->list();
    case K::kMap: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, val] : v->entries()) {
        std::string key = k.kind() == K::kString ? k.str() : log::RenderValue(k);
        o[key] = valueToJSON(&val);
      }
      return o;
    }
    case K::kRecord: {
      nlohmann::json o = nlohmann::json::object();
      for (const log::Field& f : v->fields()) {
        if (!f.visible || f.kvTag == "-") continue;
        o[f.kvTag.empty() ? f.name : f.kvTag] = valueToJSON(f.value.get());
      }
      return o;
    }
    case K::kRecordRef:
      return valueToJSON(v->ref());
    default:
      return v->str();
  }
}

// One breadcrumb; JSON keys in the member comments.
struct SentryCrumb {
  int64_t Timestamp = 0;  // "timestamp", seconds since 1970
  std::string Type;       // "type", always empty
  std::string Message;    // "message"
  std::string Category;   // "category": the record's channel
  std::string Level;      // "level"
  nlohmann::json Data;    // "data": the record's context
};
struct SentryBreadcrumb {
  std::vector<SentryCrumb> Breadcrumbs;  // written under "values"
  static constexpr const char* Class() { return "breadcrumbs"; }
  nlohmann::json ToJSON() const;
};

nlohmann::json SentryBreadcrumb::ToJSON() const {
  nlohmann::json values = nlohmann::json::array();
  for (const SentryCrumb& c : Breadcrumbs) {
    values.push_back({{"timestamp", c.Timestamp},
                      {"type", c.Type},
                      {"message", c.Message},
                      {"category", c.Category},
                      {"level", c.Level},
                      {"data", c.Data}});
  }
  return {{"values", values}};
}

SentryBreadcrumb GetBreadcrumb(const SentryLogHandler& h) {
  SentryBreadcrumb b;
  for (const log::Record& r : h.Records()) {
    SentryCrumb c;
    c.Timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(r.Time.time_since_epoch()).count();
    c.Message = r.Message;
    c.Category = r.Channel;
    c.Level = log::SentryString(r.Level);
    c.Data = valueToJSON(r.Context.get());
    b.Breadcrumbs.push_back(std::move(c));
  }
  return b;
}

// The nearest error below e, following Cause, that has a stack.
Err nextLink(const Err& e) {
  for (Err c = e->Cause(); c; c = c->Cause()) {
    if (c->Stack() != nullptr) return c;
  }
  return nullptr;
}

bool skippedForReporting(const Err& e) {
  for (Err c = e; c; c = c->Cause()) {
    if (c->IsSkippedForReporting()) return true;
  }
  return false;
}

// "korvane::console::Foo::bar(int) const" -> "korvane::console::Foo::"
std::string packageOf(std::string_view function) {
  size_t cut = function.find_first_of("(<");
  std::string_view name = function.substr(0, cut);
  size_t last = name.rfind("::");
  if (last == std::string_view::npos) return "";
  return std::string(name.substr(0, last + 2));
}

bool isLibraryFile(std::string_view file) {
  return file.empty() || file == "??" || text::HasPrefix(file, "/usr/") ||
         file.find("/_deps/") != std::string::npos;
}

bool isSecretName(std::string_view name, const std::vector<std::string>& secretFlags) {
  for (const std::string& s : secretFlags) {
    if (s == name) return true;
  }
  static const std::set<std::string> words = {"token", "secret", "password",   "passwd",
                                              "pass",  "key",    "credential", "credentials",
                                              "dsn",   "auth",   "apikey"};
  std::string word;
  for (char c : std::string(name) + "-") {
    if (c == '-' || c == '_' || c == '.') {
      if (words.count(text::ToLower(word))) return true;
      word.clear();
    } else {
      word += c;
    }
  }
  return false;
}

// "scheme://user:pass@host" -> "scheme://user:****@host"
std::string maskURLPassword(std::string s) {
  size_t from = 0;
  while ((from = s.find("://", from)) != std::string::npos) {
    size_t start = from + 3;
    size_t end = s.find_first_of("/ ", start);
    if (end == std::string::npos) end = s.size();
    size_t at = s.rfind('@', end);
    if (at != std::string::npos && at > start) {
      size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "****");
    }
    from = start;
  }
  return s;
}

std::vector<std::string> processArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string a;
  while (std::getline(in, a, '\0')) out.push_back(a);
  return out;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string SentryDSN::StoreURL() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + (port.empty() ? "" : ":" + port) + path + "/api/" + project +
         "/store/";
}

Result<SentryDSN> ParseSentryDSN(std::string_view dsn) {
  // The DSN holds a key: no error below quotes it.
  SentryDSN d;
  size_t sep = dsn.find("://");
  if (sep == std::string_view::npos) return Error("invalid error-report address: no scheme");
  d.scheme = text::ToLower(dsn.substr(0, sep));
  std::string_view rest = dsn.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Error("invalid error-report address: no public key");
  std::string_view user = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  size_t colon = user.find(':');
  d.publicKey = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secretKey = std::string(user.substr(colon + 1));
  if (d.publicKey.empty()) return Error("invalid error-report address: no public key");
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error("invalid error-report address: bad host");
    d.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("invalid error-report address: bad host");
      d.port = std::string(after.substr(1));
    }
  } else {
    size_t pc = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) d.port = std::string(hostport.substr(pc + 1));
  }
  if (d.host.empty()) return Error("invalid error-report address: no host");
  for (char c : d.port) {
    if (c < '0' || c > '9') return Error("invalid error-report address: bad port");
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (path.empty() || last == std::string_view::npos || last + 1 == path.size()) {
    return Error("invalid error-report address: no project");
  }
  d.project = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  for (char c : d.project + d.path + d.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@') {
      return Error("invalid error-report address: bad character");
    }
  }
  if (d.scheme == "https") return d;
  if (d.scheme == "http" && isLoopbackHost(d.host)) return d;
  return Error("error reports are sent over https only");
}

SentryClient::SentryClient(SentryDSN dsn, std::string release, std::string environment,
                           Limits limits)
    : dsn_(std::move(dsn)),
      release_(std::move(release)),
      environment_(std::move(environment)),
      limits_(limits) {}

Result<std::string> SentryClient::Capture(nlohmann::json event) const {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string id = randomHex16();
  auto now = std::chrono::system_clock::now();
  event["event_id"] = id;
  event["timestamp"] = isoTime(now);
  event["platform"] = "native";
  event["sdk"] = {{"name", "korvane.console"}, {"version", "1.0"}};
  if (!release_.empty()) event["release"] = release_;
  if (!environment_.empty()) event["environment"] = environment_;
  std::string body = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string auth =
      "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kClientName) +
      ", sentry_timestamp=" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
      ", sentry_key=" + dsn_.publicKey;
  if (!dsn_.secretKey.empty()) auth += ", sentry_secret=" + dsn_.secretKey;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error("could not start the error report");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  std::string url = dsn_.StoreURL();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  if (isLoopbackHost(dsn_.host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Error(std::string("error report not sent: ") + curl_easy_strerror(rc));
  if (status < 200 || status > 299)
    return Error("error report refused with status " + std::to_string(status));
  return id;
}

Result<std::shared_ptr<SentryClient>> GetSentryClient(const ReportSource& src) {
  if (src.Options.DSN.empty() || IsDevelopmentRun()) return std::shared_ptr<SentryClient>();
  KVN_ASSIGN_OR_RETURN(SentryDSN dsn, ParseSentryDSN(src.Options.DSN));
  std::string release = src.Options.Version.empty() ? src.AppVersion : src.Options.Version;
  std::string env =
      !src.Options.Env.empty() ? src.Options.Env : (IsDevelopmentRun() ? "dev" : "stable");
  return std::make_shared<SentryClient>(std::move(dsn), std::move(release), std::move(env),
                                        src.Limits);
}

std::string lcp(std::vector<std::string> list) {
  if (list.empty()) return "";
  if (list.size() == 1) return list[0];
  auto [mn, mx] = std::minmax_element(list.begin(), list.end());
  size_t i = 0;
  while (i < mn->size() && i < mx->size() && (*mn)[i] == (*mx)[i]) ++i;
  return mn->substr(0, i);
}

std::string getErrorType(const Err& e) {
  if (!e) return "";
  Err deepest = e;
  while (Err c = deepest->Cause()) deepest = c;
  return deepest->TypeName();
}

std::vector<std::string> findApplicationPackagePrefixes(const Err& e) {
  const StackTrace* frames = nullptr;
  for (Err c = e; c; c = c->Cause()) {
    if (c->Stack() != nullptr) frames = c->Stack();
  }
  if (frames == nullptr) return {""};
  std::vector<std::string> packages;
  for (uintptr_t pc : *frames) {
    FrameInfo fi = LookupFrame(pc);
    if (fi.function == "main") break;
    std::string pkg = packageOf(fi.function);
    if (pkg.empty() || isLibraryFile(fi.file)) continue;
    packages.push_back(std::move(pkg));
  }
  std::string prefix = lcp(packages);
  size_t last = prefix.rfind("::");
  if (last == std::string::npos) return {};
  return {prefix.substr(0, last + 2)};
}

nlohmann::json convertErrorChainToRavenExceptions(const Err& e,
                                                  const std::vector<std::string>& prefixes) {
  nlohmann::json list = nlohmann::json::array();
  if (!e) return list;
  Err next = nextLink(e);
  const StackTrace* frames = e->Stack();
  if (frames == nullptr) {
    if (!next) return list;
    frames = next->Stack();
    next = next->Cause();
  }
  std::string value = e->Error();
  if (next) {
    std::string tail = ": " + next->Error();
    if (text::HasSuffix(value, tail)) value.resize(value.size() - tail.size());
    list = convertErrorChainToRavenExceptions(next, prefixes);
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
    FrameInfo fi = LookupFrame(*it);
    bool inApp = false;
    for (const std::string& p : prefixes) {
      if (!p.empty() && text::HasPrefix(fi.function, p)) inApp = true;
    }
    // Function, file and line only: no source text leaves the machine.
    out.push_back({{"function", fi.function.empty() ? "unknown" : fi.function},
                   {"filename", fi.function.empty() ? "unknown" : fi.file},
                   {"lineno", fi.line},
                   {"in_app", inApp}});
  }
  nlohmann::json exc = {{"value", value}, {"type", getErrorType(e)}};
  if (!out.empty()) exc["stacktrace"] = {{"frames", out}};
  list.push_back(std::move(exc));
  return list;
}

std::vector<std::string> MaskArgs(const std::vector<std::string>& args,
                                  const std::vector<std::string>& secretFlags) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      std::string_view body(a);
      size_t dashes = body.find_first_not_of('-');
      body.remove_prefix(dashes == std::string_view::npos ? body.size() : dashes);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (isSecretName(name, secretFlags)) {
        if (eq != std::string_view::npos) {
          out.push_back(a.substr(0, a.size() - body.size() + eq + 1) + "****");
        } else {
          out.push_back(a);
          if (i + 1 < args.size()) {
            out.push_back("****");
            ++i;
          }
        }
        continue;
      }
    }
    out.push_back(maskURLPassword(a));
  }
  return out;
}

Err handleSentryReporting(const ReportSource& src, const Err& e) {
  if (!e) return nullptr;
  if (skippedForReporting(e)) return e;
  auto client = GetSentryClient(src);
  if (!client.ok() || !*client) return e;

  nlohmann::json event;
  event["message"] = e->Error();
  event["exception"] = {
      {"values", convertErrorChainToRavenExceptions(e, findApplicationPackagePrefixes(e))}};
  if (auto h = SentryHandler()) event[SentryBreadcrumb::Class()] = GetBreadcrumb(*h).ToJSON();
  if (!src.User.empty()) event["user"] = src.User;
  if (auto sev = e->GetSeverity()) {
    event["level"] = log::SentryString(static_cast<log::Severity>(*sev));
  } else if (dynamic_cast<const WrappedPanic*>(e.get()) != nullptr) {
    event["level"] = "fatal";
  } else {
    event["level"] = "error";
  }

  nlohmann::json extra = nlohmann::json::object();
  char cwd[4096];
  extra["env.CWD"] = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  const char* user = std::getenv("USER");
  extra["env.USER"] = user ? user : "";
  extra["os.ARGS"] = MaskArgs(src.Args.empty() ? processArgs() : src.Args, src.SecretFlags);
  auto bin = CurrentBinaryPath();
  extra["BINARY_PATH"] = bin.ok() ? *bin : std::string();
  extra["BUILD_TIME"] = src.BuildDate;
  for (const auto& [key, value] : src.Extra) extra[key] = value;
  event["extra"] = extra;

  if (!src.Modules.empty()) {
    nlohmann::json modules = nlohmann::json::object();
    for (const auto& [pkg, version] : src.Modules) modules[pkg] = version;
    event["modules"] = modules;
  }
  osinfo::OSInfo os;
  (void)osinfo::GetOSInfo(&os);
  event["tags"] = {{"os.name", os.Name}, {"os", os.Name + " " + os.Version}};

  auto id = (*client)->Capture(std::move(event));
  // Only a delivery the server confirmed gives the error its report id.
  if (!id.ok()) return e;
  return std::make_shared<sentryReportedError>(e, *id);
}

}  // namespace korvane::console
