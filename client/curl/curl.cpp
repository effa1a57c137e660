// Copyright korvane authors.
#include "client/curl/curl.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>

#include "base/text.h"
#include "base/urlquery.h"

namespace korvane::curl {
namespace {

// The cookie added to every profiled run; its value is appended as is, both as a whole `--cookie`
// argument and after "; " in an existing cookie list.
constexpr char kCookie[] = "__korvane=NO_CACHE";
// Any trace line longer than this stops `ReadCurlOutput` with an error, so request, response and
// peer are left as they were when it stopped.
constexpr size_t kMaxTraceLine = 64 * 1024;

std::string lower(std::string_view s) { return text::ToLower(s); }

// Returns "" when any ';'-separated part, once leading spaces are removed, already sets
// `__korvane`; otherwise returns "; " and the cookie. For example, "a=1; __korvane=x" gives "",
// and "a=1" gives "; __korvane=NO_CACHE", so the caller can always append the result.
std::string addKorvaneCookie(const std::string& value) {
  for (const auto& part : text::Split(value, ";")) {
    std::string_view p = part;
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    if (text::HasPrefix(p, "__korvane=")) return "";
  }
  return std::string("; ") + kCookie;
}

const char* reasonPhrase(int code) {
  static const std::map<int, const char*> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // An unknown code gives "". `patchHttp2ResponseLine` then still builds three parts: "HTTP/2 299"
  // becomes "HTTP/2.0 299 ", whose reason parses as empty.
  auto it = kReasons.find(code);
  return it == kReasons.end() ? "" : it->second;
}

bool validProto(std::string_view p) {
  // Accepts only the exact form "HTTP/<digit>.<digit>". For example, "HTTP/1.1" and "HTTP/2.0"
  // pass, while "HTTP/2" (6 chars) and "HTTP/10.0" fail, which is why the trace reader rewrites
  // HTTP/2 lines first.
  return p.size() == 8 && text::HasPrefix(p, "HTTP/") &&
         std::isdigit(static_cast<unsigned char>(p[5])) && p[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(p[7]));
}

// The header lines after the first line, up to the empty line.
Status parseHeaders(const std::vector<std::string>& lines, Message* m) {
  // Starts at 1 because `lines[0]` is the request or status line, which the callers parse
  // themselves.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The first empty line ends the headers; anything after it is ignored.
    if (line.empty()) return Status::OK();
    // A line starting with space or tab continues the previous header; its trimmed text is joined
    // to that header's value with one space.
    if (line[0] == ' ' || line[0] == '\t') {
      if (m->headers.empty())
        return Error(fmt::format("malformed MIME header initial line: {}", line));
      m->headers.back().second += " " + std::string(text::TrimSpace(line));
      continue;
    }
    const size_t colon = line.find(':');
    // A missing colon or an empty name is rejected, and so is a name containing space or tab (next
    // check).
    if (colon == std::string::npos || colon == 0)
      return Error(fmt::format("malformed MIME header line: {}", line));
    std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) {
      return Error(fmt::format("malformed MIME header line: {}", line));
    }
    m->headers.emplace_back(std::move(name), std::string(text::TrimSpace(line.substr(colon + 1))));
  }
  // Reached only when no empty line follows the headers, so every caller's text must end with a
  // blank line.
  return Error("unexpected EOF");
}

// Splits on '\n' and drops one trailing '\r' per line. A final '\n' adds no empty element, so
// "A\nB\n\n" gives "A", "B", "".
std::vector<std::string> headerLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Linear scan in header order, so a repeated header yields its first value. A header that is
// present but empty also gives "", the same as an absent one.
std::string Message::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

bool Message::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return true;
  }
  return false;
}

Result<Message> ParseRequest(std::string_view text) {
  const auto lines = headerLines(text);
  if (lines.empty()) return Error("EOF");
  // With at most 3 parts, the version part takes the rest of the line, so any extra text after it
  // fails `validProto`.
  const auto parts = text::SplitN(lines[0], " ", 3);
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) {
    return Error("malformed HTTP request " + text::Quote(lines[0]));
  }
  if (!validProto(parts[2])) return Error("malformed HTTP version " + text::Quote(parts[2]));
  Message m;
  m.method = parts[0];
  m.target = parts[1];
  m.proto = parts[2];
  KVN_RETURN_IF_ERROR(parseHeaders(lines, &m));
  return m;
}

Result<Message> ParseResponse(std::string_view text) {
  const auto lines = headerLines(text);
  if (lines.empty()) return Error("EOF");
  const auto parts = text::SplitN(lines[0], " ", 3);
  // The reason is optional: "HTTP/1.1 204" parses with an empty reason.
  if (parts.size() < 2) return Error("malformed HTTP response " + text::Quote(lines[0]));
  if (!validProto(parts[0])) return Error("malformed HTTP version " + text::Quote(parts[0]));
  auto code = text::ParseInt(parts[1]);
  // The code must be exactly 3 characters that parse to a non-negative integer. For example, "404"
  // gives 404, while "-12" and "4040" are rejected.
  if (parts[1].size() != 3 || !code.ok() || *code < 0)
    return Error("malformed HTTP status code " + text::Quote(parts[1]));
  Message m;
  m.proto = parts[0];
  m.status = static_cast<int>(*code);
  if (parts.size() == 3) m.reason = parts[2];
  KVN_RETURN_IF_ERROR(parseHeaders(lines, &m));
  return m;
}

std::string CurlErrorLine(std::string_view stderrText) {
  for (size_t at = 0; at < stderrText.size();) {
    size_t end = stderrText.find('\n', at);
    if (end == std::string_view::npos) end = stderrText.size();
    std::string_view line = stderrText.substr(at, end - at);
    if (text::HasPrefix(line, "curl: ")) return std::string(text::TrimSpace(line));
    at = end + 1;
  }
  return "";
}

// `args[0]` is the program and is kept first, followed by the query header and the silent,
// show-error and verbose flags. The verbose trace is what `ReadCurlOutput` later reads from
// standard error. `args` must not be empty.
std::vector<std::string> GetCurlArgs(const std::vector<std::string>& args, const std::string& query,
                                     log::Logger* logger) {
  std::vector<std::string> out{args[0], "-H", "X-Korvane-Query: " + query, "-s", "-S", "-v"};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string value;
  int header = -1, cookie = -1;
  // Scans every argument; a later cookie option overwrites `value` and the index, so the last one
  // found is the one changed.
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string l = lower(rest[i]);
    const bool hasNext = i + 1 < rest.size();
    if ((rest[i] == "-H" || rest[i] == "--header") && hasNext &&
        text::HasPrefix(lower(rest[i + 1]), "cookie:")) {
      header = static_cast<int>(i + 1);
      // Drops the 7 characters of "cookie:"; the leading space left over is skipped by
      // `addKorvaneCookie`.
      value = rest[i + 1].substr(7);
    } else if (text::HasPrefix(l, "-hcookie:")) {
      header = static_cast<int>(i);
      value = rest[i].substr(9);
    } else if ((rest[i] == "--cookie" || rest[i] == "-b") && hasNext) {
      cookie = static_cast<int>(i + 1);
      value = rest[i + 1];
    } else if (rest[i].size() > 2 && text::HasPrefix(rest[i], "-b")) {
      cookie = static_cast<int>(i);
      value = rest[i].substr(2);
    }
  }
  // A Cookie header takes precedence over `--cookie`/`-b`. For example, `["curl", "-b", "a=1",
  // "u"]` turns into `"-b", "a=1; __korvane=NO_CACHE", "u"` after the added flags.
  if (header >= 0) {
    rest[header] += addKorvaneCookie(value);
  } else if (cookie < 0) {
    rest.push_back("--cookie");
    rest.push_back(kCookie);
  } else if (value.find('=') == std::string::npos) {
    logger->Warning("Cannot add the '__korvane' cookie because cookies are loaded from a file");
  } else {
    rest[cookie] += addKorvaneCookie(value);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::pair<std::string, int64_t> DetermineBestCurlSamples(const std::vector<std::string>& args,
                                                         int64_t def) {
  std::string method = "GET";
  // Compares lower-cased arguments, and the last method option wins. Its value is upper-cased, so
  // `-X post` and `-XPOST` both give "POST".
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string l = lower(args[i]);
    if ((l == "--request" || l == "-x") && i + 1 < args.size()) {
      method = text::ToUpper(args[i + 1]);
    } else if (l.size() > 2 && text::HasPrefix(l, "-x")) {
      method = text::ToUpper(args[i].substr(2));
    }
  }
  if (method == "GET" || method == "HEAD") return {method, def};
  // Any method other than GET or HEAD is allowed a single sample; for example, ("POST", 1).
  return {method, 1};
}

std::string patchHttp2ResponseLine(const std::string& line) {
  auto parts = text::Split(line, " ");
  // A two-part line such as "HTTP/2 200" gets the reason phrase for its code; the line is left
  // unchanged if the code does not parse.
  if (parts.size() == 2) {
    auto code = text::ParseInt(parts[1]);
    if (!code.ok()) return line;
    parts.push_back(reasonPhrase(static_cast<int>(*code)));
  }
  // Only lines with exactly three parts are rewritten, and only their version part is replaced.
  if (parts.size() != 3) return line;
  parts[0] = "HTTP/2.0";
  return text::Join(parts, " ");
}

CurlOutput ReadCurlOutput(std::string_view trace, log::Logger* logger) {
  static const RE2 kConnected(R"(^\* Connected to .* \((.*)\) port [0-9]*)");
  CurlOutput out;
  std::string request, response;
  bool started = false;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string_view::npos) end = trace.size();
    std::string line(trace.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxTraceLine) {
      out.error = Error("bufio.Scanner: token too long");
      return out;
    }
    // An empty line becomes " " so that `line[0]` below is always valid; such a line matches none
    // of the branches.
    if (line.empty()) line = " ";
    const auto strip = [](std::string_view s, char mark) {
      while (!s.empty() && (s.front() == mark || s.front() == ' ')) s.remove_prefix(1);
      return std::string(s);
    };
    if (line[0] == '>') {
      if (started) break;  // a further request: a redirect that curl follows
      // curl writes the HTTP/2 request line ending in "HTTP/2"; adding ".0" lets `validProto`
      // accept it.
      if (text::HasSuffix(line, "HTTP/2")) line += ".0";
      request += strip(line, '>') + "\n";
    } else if (line[0] == '<') {
      // Once the response has started, a new "< HTTP/" status line replaces everything collected
      // so far.
      if (started && line.size() > 7 &&
          text::HasPrefix(std::string_view(line).substr(2), "HTTP/")) {
        response.clear();  // the final answer after an interim one
      }
      std::string rest = strip(line, '<');
      if (text::HasPrefix(rest, "HTTP/2 ")) rest = patchHttp2ResponseLine(rest);
      response += rest + "\n";
      started = true;
    } else if (line[0] == '*' && !started) {
      std::string address;
      if (RE2::PartialMatch(line, kConnected, &address)) {
        unsigned char buf[16];
        if (::inet_pton(AF_INET, address.c_str(), buf) == 1 ||
            ::inet_pton(AF_INET6, address.c_str(), buf) == 1) {
          out.peer = address;
        }
      }
    }
  }
  // Each response line ends in "\n". When the last one is not empty, one more "\n" adds the blank
  // line `parseHeaders` needs to end without an EOF error.
  if (response.size() >= 2 && response[response.size() - 2] != '\n') response += "\n";

  auto req = ParseRequest(request);
  if (!req.ok()) {
    logger->Warning(fmt::format("> parsing request headers:\n{}\n", text::Quote(request)));
    out.error =
        Error(fmt::format("encountered while parsing request headers: {}", req.status().message()));
    return out;
  }
  out.request = std::move(*req);
  auto resp = ParseResponse(response);
  if (!resp.ok()) {
    logger->Warning(fmt::format("> parsing response headers:\n{}\n", text::Quote(response)));
    out.error = Error(
        fmt::format("encountered while parsing response headers: {}", resp.status().message()));
    return out;
  }
  out.response = std::move(*resp);
  return out;
}

collector::DecodeResponseFunc ResponseDecoder(const std::string& endpoint,
                                              std::shared_ptr<log::Logger> logger) {
  // `endpoint` and the shared logger are captured by value, so the decoder does not depend on the
  // caller's copies.
  return [endpoint, logger](collector::Collector& c, int) {
    collector::ProbeResponse r;
    logger->TraceFn([&] { return fmt::format("Command Stdout: {}\n", text::Quote(c.CommandOut)); });
    logger->TraceFn([&] { return fmt::format("Command Stderr: {}\n", text::Quote(c.CommandErr)); });
    CurlOutput out = ReadCurlOutput(c.CommandErr, logger.get());
    if (!out.error.ok()) {
      r.IsError = true;
      r.ErrorMsg = "Error reading curl output: " + out.error.message();
      return r;
    }
    const Message& resp = out.response;
    // A header value such as "abc some text" splits at its first space into code "abc" and message
    // "some text". Without a space, the whole value is the code and the message is empty.
    if (const std::string err = resp.Header("X-Korvane-Error"); !err.empty()) {
      logger->Debug(fmt::format("Found 'X-Korvane-Error' header: {}\n", err));
      const size_t blank = err.find(' ');
      r.IsError = true;
      r.ErrorCode = err.substr(0, blank);
      r.ErrorMsg = blank == std::string::npos ? "" : err.substr(blank + 1);
      return r;
    }
    if (const std::string answer = resp.Header("X-Korvane-Response"); !answer.empty()) {
      logger->Debug(fmt::format("Found 'X-Korvane-Response' header: {}\n", answer));
      urlquery::Values values;
      (void)urlquery::ParseQuery(answer, &values);
      const std::string cont = urlquery::FirstValue(values, "continue");
      const auto integer = [&](const char* key) -> int64_t {
        auto v = text::ParseInt(urlquery::FirstValue(values, key));
        return v.ok() ? *v : 0;
      };
      // With continue=true, `wait` and `progress` are read as integers, and a missing or bad value
      // becomes 0. With continue=false, progress is 100. Any other value is a protocol error.
      if (cont == "true") {
        r.Continue = true;
        r.Wait = integer("wait");
        r.Progress = integer("progress");
      } else if (cont == "false") {
        r.Progress = 100;
      } else {
        logger->Debug(fmt::format("Protocol error: Invalid 'continue' value: {}\n", cont));
        r.IsError = true;
        r.ErrorMsg = "Error while profiling: Invalid protocol instruction";
      }
      return r;
    }
    r.IsError = true;
    // The proxy hint is chosen when an X-Varnish header exists or the lower-cased Via header
    // contains " varnish ".
    if (resp.HasHeader("X-Varnish") ||
        lower(resp.Header("Via")).find(" varnish ") != std::string::npos) {
      r.ErrorMsg = fmt::format(
          "Are you authorized to profile this page? No probe response, missing PHP extension, "
          "invalid signature for "
          "relaying agent, or Varnish related issue ({}/doc/configuration#reverse-proxy).",
          endpoint);
    } else {
      r.ErrorMsg =
          "Are you authorized to profile this page? No probe response, missing PHP extension or "
          "invalid signature "
          "for relaying agent.";
    }
    return r;
  };
}

Result<int64_t> readCurlOutputForTiming(std::string_view text, const std::string& marker) {
  std::string_view last = text;
  if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
  // Takes the last line, ignoring one trailing newline. For example, "body\ntotal_time: 0,532s\n"
  // gives "total_time: 0,532s".
  if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
  // A reader with a 4096-byte buffer hands long lines over in pieces; the last piece counts.
  if (last.size() > 4096) last = last.substr((last.size() - 1) / 4096 * 4096);
  const auto parts = text::Split(last, marker);
  // The marker must appear exactly once in the line, so that the split gives two parts.
  if (parts.size() != 2) return Error(fmt::format("malformated line \"{}\"", last));
  const std::string value(text::TrimSpace(parts[1]));
  auto d = text::ParseDuration(value, text::DurationDialect::kAgent);
  if (d.ok()) return *d;
  std::string comma = value;
  // Retries with the first comma turned into a dot ("0,532s" becomes "0.532s"). If that also
  // fails, the first parse's error is returned.
  if (auto pos = comma.find(','); pos != std::string::npos) comma[pos] = '.';
  if (auto again = text::ParseDuration(comma, text::DurationDialect::kAgent); again.ok()) {
    return *again;
  }
  return d.status();
}

Status CurlPreflight(const std::function<double(double)>& threshold,
                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                     collector::Collector& c, log::Logger* logger) {
  // The `-w` format prints the total time on its own line after the body, so it is the last line
  // of standard output that `readCurlOutputForTiming` reads.
  std::vector<std::string> preflight{args[0], "-s", "-S",
                                     "-v",    "-w", "total_time: %{time_total}s\n"};
  preflight.insert(preflight.end(), args.begin() + 1, args.end());
  // Set only when the timing cannot be extracted. A failed command marks the probe response as an
  // error but leaves this status OK.
  Status kept;
  c.RunOnce(preflight, env, [&](collector::Collector& col, int) {
    collector::ProbeResponse r;
    if (col.CommandErrored) {
      r.IsError = true;
      return r;
    }
    auto t = readCurlOutputForTiming(col.CommandOut, "total_time:");
    if (!t.ok()) {
      kept = Error("Could not extract timing: " + t.status().message());
      r.IsError = true;
      return r;
    }
    // The threshold computed here from the measured time is only logged in this function.
    const double ms = threshold(static_cast<double>(*t));
    logger->Debug(fmt::format("\nTimespan threshold set to {:.1f} ms\n", ms));
    return r;
  });
  return kept;
}

}  // namespace korvane::curl
