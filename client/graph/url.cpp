// Copyright korvane authors.
#include "client/graph/url.h"

#include "base/text.h"
#include "base/urlquery.h"

namespace korvane::graph {
namespace {

// Selects the URL part whose escaping rules apply; shouldEscape, escape, unescape and validEncoded
// all take it.
enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a byte already accepted by isHex; any byte that is not a digit or lowercase hex goes
// through the uppercase branch.
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  // Letters and digits are never escaped, in any mode.
  if (isAlnum(c)) return false;
  // A host keeps sub-delimiters, ":" for the port, brackets for address literals, and "<", ">" and
  // '"' unescaped. Any other byte falls through to the general rules.
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  // The unreserved "-_.~" are never escaped, while reserved bytes depend on the part. A path
  // escapes only "?", userinfo escapes "@", "/", "?" and ":", a query component escapes all of
  // them, and a fragment none. A host falls through to be escaped, so "/" in a host becomes "%2F".
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        case Mode::kHost:
          break;
      }
      break;
    default:
      break;
  }
  // A fragment additionally keeps "!", "(", ")" and "*" raw.
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  // Everything not allowed above is escaped, including space, "#", "%" and every byte of 0x80 or
  // more. For example, "%" in a path becomes "%25".
  return true;
}

// Each escaped byte becomes "%" plus two uppercase hex digits: a space gives "%20" and byte 0xE9
// gives "%E9".
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits must follow: "%4" at the end of the text and "%zz" both fail.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      // For example, "%2F" gives 2*16+15 = 47, which is "/".
      int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
      // A host holds escaped bytes only for non-ASCII names and the zone "%25".
      if (mode == Mode::kHost && v < 0x80 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(v);
      // Skips both hex digits; the loop's own increment passes the third byte.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      // A raw ASCII byte that a host would need escaped, such as a space or "/", is rejected. Raw
      // non-ASCII bytes pass through.
      if (mode == Mode::kHost && c < 0x80 && shouldEscape(c, mode)) {
        return Error("invalid character " + text::Quote(s.substr(i, 1)) + " in host name");
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether s is a form that a writer could have produced for the decoded text:
// every byte is allowed unescaped in that part, or is a "%" escape.
bool validEncoded(std::string_view s, Mode mode) {
  // Sub-delimiters, "@", brackets and "%" are accepted in every mode, even where shouldEscape
  // would escape them, for example "&" in a query component. A "%" is not checked for hex digits
  // here, so callers pair this with unescape.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Rejects ASCII control bytes and DEL; parse checks this before anything else.
bool hasCTLByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Gives every parse error the form `parse "raw": why` with an invalid-argument code.
Status parseFailure(std::string_view raw, std::string_view why) {
  return Status(StatusCode::kInvalidArgument,
                "parse " + text::Quote(raw) + ": " + std::string(why));
}

// Splits "scheme:rest". No scheme (first character not a letter, or a
// character outside the scheme alphabet before any ":") gives an empty scheme
// and the whole text; a leading ":" fails.
Status getScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A text starting with ":" has an empty scheme name, and that is an error rather than "no
      // scheme".
      if (i == 0) return Error("missing protocol scheme");
      *scheme = text::ToLower(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return Status::OK();
    }
    break;
  }
  // Without a scheme, the whole text is the rest.
  scheme->clear();
  *rest = raw;
  return Status::OK();
}

// Allows unreserved characters, sub-delimiters, ":", "%" and "@"; any other byte, such as a space,
// "/" or "?", fails. "@" must pass because parseAuthority splits at the last "@", so earlier ones
// belong to the userinfo.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  // An empty port is valid, and so is a lone ":", since the digit loop may run zero times.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only validates: the decoded form is discarded, and the caller stores the host exactly as
// written.
Status parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last "]" closes the literal, and what follows must be empty or a port, for example
    // "[::1]:8080".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    if (!validOptionalPort(host.substr(i + 1))) return Error("invalid port after host");
    // Inside the brackets: an address and an optional zone.
    Result<std::string> inner = unescape(host.substr(1, i - 1), Mode::kHost);
    if (!inner.ok()) return inner.status();
    return Status::OK();
  }
  // The last ":" starts the port: "example.com:80" passes, while "a:b" fails because ":b" is not
  // all digits.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return Error("invalid port after host");
  }
  Result<std::string> decoded = unescape(host, Mode::kHost);
  if (!decoded.ok()) return decoded.status();
  return Status::OK();
}

// Splits at the last "@", so "a@b@h" gives host "h" and userinfo "a@b".
Status parseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  KVN_RETURN_IF_ERROR(parseHost(host));
  u->Host = std::string(host);
  if (at == std::string_view::npos) return Status::OK();
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Error("invalid userinfo");
  Userinfo ui;
  // The first ":" divides user from password, so "u:p:q" gives user "u" and password "p:q".
  size_t colon = info.find(':');
  Result<std::string> user = unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!user.ok()) return user.status();
  ui.Username = std::move(*user);
  if (colon != std::string_view::npos) {
    Result<std::string> pass = unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return pass.status();
    ui.Password = std::move(*pass);
    // Set even when nothing follows the ":", so String writes the ":" back.
    ui.PasswordSet = true;
  }
  u->User = std::move(ui);
  return Status::OK();
}

// RawPath is kept only when the default re-encoding would differ. "/a%2Fb" decodes to "/a/b",
// which re-encodes without the escape, so it is kept. "/a%20b" re-encodes identically, so RawPath
// stays empty.
Status setPath(std::string_view p, URL* u) {
  Result<std::string> path = unescape(p, Mode::kPath);
  if (!path.ok()) return path.status();
  u->Path = std::move(*path);
  u->RawPath = escape(u->Path, Mode::kPath) == p ? std::string() : std::string(p);
  return Status::OK();
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  if (hasCTLByte(raw)) return parseFailure(raw, "invalid control character in URL");
  // An empty reference is allowed and yields an empty URL; only requests reject it.
  if (raw.empty() && viaRequest) return parseFailure(raw, "empty url");
  URL u;
  // "*" is special only as the whole text.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest;
  Status st = getScheme(raw, &u.Scheme, &rest);
  if (!st.ok()) return parseFailure(raw, st.message());

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is kept as written, not decoded.
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A scheme followed by something other than "/" makes an opaque URL. The query was split off
  // first, so "mailto:x?s=1" gives Opaque "x" and RawQuery "s=1".
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a request target must start with "/".
    if (viaRequest) return parseFailure(raw, "invalid URI for request");
    // A colon in the first segment of a relative path would read as a scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return parseFailure(raw, "first path segment in URL cannot contain colon");
    }
  }

  // "//" starts an authority after a scheme, or in a scheme-less reference unless it begins "///".
  // In a request without a scheme, "//x" is a path.
  bool authority = rest.substr(0, 2) == "//" &&
                   (!u.Scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///"));
  if (authority) {
    std::string_view auth = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = auth.find('/'); slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    st = parseAuthority(auth, &u);
    if (!st.ok()) return parseFailure(raw, st.message());
    u.HasAuthority = true;
  }
  st = setPath(rest, &u);
  if (!st.ok()) return parseFailure(raw, st.message());
  return u;
}

}  // namespace

// Escapes in userinfo mode, so user "a@b" is written "a%40b".
std::string Userinfo::String() const {
  std::string s = escape(Username, Mode::kUserPassword);
  if (PasswordSet) {
    s += ':';
    s += escape(Password, Mode::kUserPassword);
  }
  return s;
}

std::string URL::EscapedPath() const {
  // RawPath is trusted only while it still decodes to Path; if Path was changed since parsing, it
  // is ignored.
  if (!RawPath.empty()) {
    Result<std::string> p = unescape(RawPath, Mode::kPath);
    if (p.ok() && *p == Path) {
      if (validEncoded(RawPath, Mode::kPath)) return RawPath;
      // The written escapes stay and only the bytes a path cannot hold are
      // escaped: re-escaping Path instead would turn an escaped "/" into a
      // separator, and "%2F%2Fx" would come back as "//x", an authority.
      std::string out;
      out.reserve(RawPath.size() + 16);
      for (char ch : RawPath) {
        // Bytes are checked one at a time, and "%" counts as valid, so existing escapes survive
        // while other bytes get escaped.
        if (validEncoded(std::string_view(&ch, 1), Mode::kPath)) {
          out += ch;
        } else {
          out += escape(std::string_view(&ch, 1), Mode::kPath);
        }
      }
      return out;
    }
  }
  // The request target "*" is returned as is; the path escaper would turn "*" into "%2A".
  if (Path == "*") return "*";
  return escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  // Unlike the path case, any byte a fragment may not hold raw discards RawFragment entirely in
  // favour of re-encoding Fragment.
  if (!RawFragment.empty() && validEncoded(RawFragment, Mode::kFragment)) {
    Result<std::string> f = unescape(RawFragment, Mode::kFragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  out.reserve(Scheme.size() + Opaque.size() + Host.size() + Path.size() + RawQuery.size() + 8);
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  // An opaque part replaces the authority and path entirely.
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (HasAuthority) {
      out += "//";
      if (User) {
        out += User->String();
        out += '@';
      }
      out += Host;
    }
    std::string path = EscapedPath();
    // A path that does not start with "/" gets one after a non-empty host, so host "h" and path
    // "x" do not merge into "hx".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // A relative path whose first segment holds ":" would read back as a scheme.
    if (out.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  // The query is written raw; ForceQuery alone yields a lone "?".
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (HasFragment) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

// Requests never split at "#".
Result<URL> ParseRequestURI(std::string_view raw) { return parse(raw, true); }

Result<URL> ParseURL(std::string_view raw) {
  // Splits at the first "#"; everything after it is the fragment.
  size_t hash = raw.find('#');
  Result<URL> u = parse(raw.substr(0, hash), false);
  if (!u.ok() || hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  Result<std::string> decoded = unescape(frag, Mode::kFragment);
  if (!decoded.ok()) return parseFailure(raw, decoded.status().message());
  u->Fragment = std::move(*decoded);
  // RawFragment is kept only when the default re-encoding would differ, just as RawPath is.
  u->RawFragment = escape(u->Fragment, Mode::kFragment) == frag ? std::string() : std::string(frag);
  // "x#" leaves HasFragment false, so String drops the "#".
  u->HasFragment = !frag.empty();
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) { return urlquery::QueryUnescape(s); }

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  KVN_RETURN_IF_ERROR(urlquery::ParseQuery(query, &values));
  return values;
}

QueryValues RawQueryKeys(std::string_view query) {
  QueryValues keys;
  // Runs while start <= size so an empty final piece is still visited. "a=1&b;;a" gives the pieces
  // "a=1", "b", "" and "a", which yields two empty values for a and one for b.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (!piece.empty()) keys[std::string(piece.substr(0, piece.find('=')))].emplace_back();
  }
  return keys;
}

// For example, {a:[1,2], b:[3]} with "=", "&" and "?" gives "a=?&a=?&b=?". A key with no values
// writes nothing.
std::string AnonymizeQuery(const QueryValues& values, std::string_view kvSep,
                           std::string_view pairSep, std::string_view replacement) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (size_t i = 0; i < list.size(); i++) {
      if (!out.empty()) out += pairSep;
      out += key;
      out += kvSep;
      out += replacement;
    }
  }
  return out;
}

std::string MaskUserinfo(const URL& u, std::string text) {
  if (!u.User) return text;
  // The needle is rebuilt from the re-encoded userinfo, so it matches text written by u.String().
  // User "bob" with password "pw" turns "//bob:pw@" into "//?:?@".
  std::string needle = "//" + u.User->String() + "@";
  // Only the first occurrence is replaced.
  size_t at = text.find(needle);
  if (at == std::string::npos) return text;
  text.replace(at, needle.size(), u.User->PasswordSet ? "//?:?@" : "//?@");
  return text;
}

}  // namespace korvane::graph
