// Copyright korvane authors.
#include "client/http/message.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/text.h"

namespace korvane::http {

// Returns the name unchanged when any byte is not an ASCII letter, a digit or "-". Otherwise it
// uppercases the first byte and each byte after a "-" and lowercases the rest, so "content-TYPE"
// becomes "Content-Type" while "x_y" stays as given.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Matches without regard to ASCII case and returns the first entry. The pointer refers into
// entries_ and is invalid after the next Add, Set or Del.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (text::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  // An absent header and a header with an empty value both give "".
  return v ? *v : std::string();
}

// Removes every spelling of the name first, so exactly one entry remains, placed last.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  // Duplicates are kept. The stored key is the canonical form, although lookups ignore case
  // anyway.
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  // Removes every entry whose name matches without regard to case.
  std::erase_if(entries_, [&](const auto& e) { return text::EqualFold(e.first, name); });
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  // User and password are joined with ":" and encoded with the standard alphabet and padding, the
  // form BasicAuth reads back.
  header.Set("Authorization",
             "Basic " + Base64Encode(std::string(user) + ":" + std::string(password)));
}

// Accepts the scheme word in any case, then standard padded base64 split at the first colon. Any
// malformed part gives nullopt rather than partial credentials.
std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  const std::string* auth = header.Find("Authorization");
  if (auth == nullptr || auth->size() < 6 ||
      !text::EqualFold(std::string_view(*auth).substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  auto decoded = Base64Decode(std::string_view(*auth).substr(6));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Encodes each three bytes as four characters with "=" padding. For example, "ab" becomes "YWI=":
// 0x616200 splits into 24, 22 and 8, which are "Y", "W" and "I".
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size so that no unsigned subtraction can wrap for short input.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v =
        (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (i + 1 == data.size()) {
    const uint32_t v = uint8_t(data[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only padded input is accepted; an empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" counts as padding only in the last quartet, at its third or fourth place. "A===" fails
      // because its first "=" sits second and is read as a digit.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A character other than "=" after padding in the same quartet fails, so "AB=C" is refused.
      if (pad > 0) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // One padding byte drops the last output byte, and two drop the last two.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Keeps ASCII letters, digits and "-", "_", ".", "~", and writes every other byte as "%" with two
// uppercase hex digits, so "/" becomes "%2F" and a space becomes "%20".
std::string PathEscape(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Owns one CURLU handle and frees it on scope exit. get returns "" both when a part is missing and
// when it cannot be read.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK) return "";
    std::string s(v);
    curl_free(v);
    return s;
  }
};

}  // namespace

std::string Origin(std::string_view url) {
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "";
  const std::string scheme = text::ToLower(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return "";
  return scheme + "://" + text::ToLower(u.get(CURLUPART_HOST)) + ":" +
         u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Setting a URL on a handle that already holds one resolves it against that URL, as libcurl does
// for relative references. If either parse fails, the result is "".
std::string ResolveReference(std::string_view base, std::string_view ref) {
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return "";
  if (curl_url_set(u.h, CURLUPART_URL, std::string(ref).c_str(), 0) != CURLUE_OK) return "";
  return u.get(CURLUPART_URL);
}

namespace {

// Fixed width, so the mask does not reveal a secret's length.
constexpr std::string_view kMask = "xxxxx";

// Accepts "%" and bytes of 0x80 and above so that encoded and non-ASCII host names pass.
bool isHostByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
         c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// A host, a bracketed IPv6 address or either with ":port".
bool isHostPort(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && s[0] == '[') {
    i = s.find(']');
    if (i == std::string_view::npos) return false;
    ++i;
  } else {
    while (i < s.size() && isHostByte(s[i])) ++i;
    if (i == 0) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Where the authority begins: after "scheme://", or at the start of an address
// written without a scheme (proxy settings often are).
size_t authorityStart(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return 0;
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return 0;
  }
  return sep + 3;
}

// The "@" that ends the user information, or npos. Passwords are often written
// unencoded in settings, so one holding "/", "?" or "#" cuts the authority short;
// what is left before that byte is then no host, and the user information runs
// to the last "@" that a host follows.
size_t userinfoEnd(std::string_view url, size_t start) {
  const size_t natural = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, natural - start);
  // The last "@" wins, so a user name that holds "@" stays in the user information.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) return start + at;
  if (isHostPort(authority)) return std::string_view::npos;
  // Searches from the end of the whole address; the at == 0 test keeps at - 1 from wrapping.
  for (size_t at = url.rfind('@'); at != std::string_view::npos && at >= start;
       at = at == 0 ? std::string_view::npos : url.rfind('@', at - 1)) {
    const size_t end = std::min(url.find_first_of("/?#", at + 1), url.size());
    if (isHostPort(url.substr(at + 1, end - at - 1))) return at;
  }
  return std::string_view::npos;
}

// Substring match without regard to case, so "api_key", "Authorization" and "sessionId" all count.
bool credentialName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"pass",      "pwd",  "secret",     "token",  "key",
                                                "signature", "auth", "credential", "session"};
  const std::string lower = text::ToLower(std::string(name));
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Masks the values of query members whose names look like credentials.
std::string redactQuery(std::string_view query) {
  std::string out;
  size_t i = 0;
  // i <= size lets an empty query or a trailing separator yield one empty member. Separators are
  // copied back as they were.
  while (i <= query.size()) {
    const size_t amp = std::min(query.find_first_of("&;", i), query.size());
    const std::string_view member = query.substr(i, amp - i);
    const size_t eq = member.find('=');
    // Masks only a non-empty value, so "token=" and a bare "token" stay. For example,
    // "a=1&token=xyz;b" becomes "a=1&token=xxxxx;b".
    if (eq != std::string_view::npos && eq + 1 < member.size() &&
        credentialName(member.substr(0, eq))) {
      out.append(member.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(member);
    }
    if (amp == query.size()) break;
    out += query[amp];
    i = amp + 1;
  }
  return out;
}

// libcurl reports user information decoded; invalid escapes stay as they are.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The address up to the end of its user information, masked, and the
// position where the rest begins.
std::pair<std::string, size_t> maskedAuthorityStart(std::string_view url) {
  // "user:pw" becomes "user:xxxxx" and a lone name becomes "xxxxx". The returned position points
  // at the "@", so the caller copies the "@" and the host.
  const size_t start = authorityStart(url);
  std::string out(url.substr(0, start));
  const size_t at = userinfoEnd(url, start);
  // Without user information only the scheme prefix is returned, and the caller copies everything
  // from start.
  if (at == std::string_view::npos) return {out, start};
  const std::string_view userinfo = url.substr(start, at - start);
  const size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos) {
    out.append(userinfo.substr(0, colon + 1));
    out.append(kMask);
  } else if (!userinfo.empty()) {
    out.append(kMask);  // a lone user name is often a token
  }
  return {out, at};
}

}  // namespace

// Only the user information is masked; query and fragment are copied as they are.
std::string RedactUserinfo(std::string_view url) {
  auto [out, rest] = maskedAuthorityStart(url);
  out.append(url.substr(rest));
  return out;
}

std::string RedactURL(std::string_view url) {
  auto [out, rest] = maskedAuthorityStart(url);
  // Searching from rest keeps a "?" inside a password out of the query.
  const size_t q = url.find('?', rest);
  if (q == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  // The fragment after "#" is copied unmasked.
  const size_t hash = std::min(url.find('#', q), url.size());
  out.append(url.substr(rest, q + 1 - rest));
  out.append(redactQuery(url.substr(q + 1, hash - q - 1)));
  out.append(url.substr(hash));
  return out;
}

std::string RedactText(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  // Each "://" marks one address. Its scheme is found by walking back over scheme bytes, but never
  // into text already copied.
  for (size_t sep; (sep = text.find("://", from)) != std::string_view::npos;) {
    size_t begin = sep;
    while (begin > copied &&
           (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '+' ||
            text[begin - 1] == '-' || text[begin - 1] == '.')) {
      --begin;
    }
    // An address ends at white space, or at the quote that opened it.
    const char quote =
        begin > 0 && (text[begin - 1] == '\'' || text[begin - 1] == '"') ? text[begin - 1] : 0;
    size_t end = sep + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (quote != 0) {
      const size_t close = text.substr(0, end).rfind(quote);
      if (close != std::string_view::npos && close > sep) end = close;
    }
    out.append(text.substr(copied, begin - copied));
    out.append(RedactURL(text.substr(begin, end - begin)));
    copied = end;
    // The next search starts at or after the end of this address, so each "://" is handled once.
    from = std::max(end, sep + 3);
  }
  out.append(text.substr(copied));
  return out;
}

// Also replaces literal copies of the address's secret anywhere in the text, in raw and
// percent-decoded form, which catches copies not written inside an address. The secret is the
// password, or the whole user information when it has no colon.
std::string MaskCredentialsOf(std::string_view text, std::string_view address) {
  std::string out = RedactText(text);
  const size_t start = authorityStart(address);
  const size_t at = userinfoEnd(address, start);
  if (at == std::string_view::npos) return out;
  std::string_view userinfo = address.substr(start, at - start);
  const size_t colon = userinfo.find(':');
  const std::string_view secret =
      colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1);
  // An empty secret would match everywhere, so nothing more is masked.
  if (secret.empty()) return out;
  const std::string decoded = percentDecode(secret);
  for (const std::string_view s : {secret, std::string_view(decoded)}) {
    if (s.empty()) continue;
    for (size_t p; (p = out.find(s)) != std::string::npos;) out.replace(p, s.size(), kMask);
  }
  return out;
}

}  // namespace korvane::http
