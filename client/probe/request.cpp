// Copyright korvane authors.

#include "client/probe/request.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/footprint.h"
#include "base/text.h"
#include "client/probe/lines.h"
#include "client/probe/protocol.h"

namespace korvane::probe {

Status ErrUnknownProtocol() { return Error("unknown protocol"); }

namespace {

// The query keys the agent reads (Request's accessors).
bool readKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "signature",   "expires", "agentIds",    "profileSlot",    "profile_title",
      "collabToken", "userId",  "sub_profile", "aggreg_samples", "config_yml",
  };
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

}  // namespace

// Values are parsed before the signature is looked for, so a bad escape fails with its escape
// error even when signature is present. The signed part is the text before "signature=", less the
// one separator just before it and any '&' left over: "a=1&&signature=x" has pos 5, substr gives
// "a=1&", the loop trims it to "a=1"; "signature=xyz" has pos 0 and signs nothing. A later query
// line replaces both fields.
Status parseQuery(Request* r, std::string_view value) {
  urlquery::Values q;
  KVN_RETURN_IF_ERROR(urlquery::ParseFirstValues(value, readKey, &q));
  r->query_ = std::move(q);
  size_t pos = value.find("signature=");
  if (pos == std::string_view::npos) return ErrUnknownProtocol();
  std::string_view signed_part = value.substr(0, pos > 0 ? pos - 1 : 0);
  while (!signed_part.empty() && signed_part.back() == '&') signed_part.remove_suffix(1);
  r->verifiable_ = std::string(signed_part);
  return Status::OK();
}

// Exactly one ':' is accepted: "idtoken" and "id:tok:en" both fail with unknown protocol.
Status parseAuth(Request* r, std::string_view value) {
  auto parts = text::Split(value, ":");
  if (parts.size() != 2) return ErrUnknownProtocol();
  r->probeID_ = parts[0];
  r->probeSecret_ = parts[1];
  return Status::OK();
}

// The line is kept as sent; it is split only when read, through anyFeature, and a later feature
// line replaces it.
Status parseFeatures(Request* r, std::string_view value) {
  r->features_ = std::string(value);
  return Status::OK();
}

namespace {

using headerParser = Status (*)(Request*, std::string_view);
struct ParserEntry {
  std::string_view prefix;
  headerParser parser;
};
// Prefixes are matched case-sensitively, so "korvane-query:" matches none; no line can match two
// entries since the prefixes differ before the colon.
constexpr ParserEntry kParsers[] = {
    {"Korvane-Query: ", parseQuery},
    {"Korvane-Auth: ", parseAuth},
    {"Korvane-Probe: ", parseFeatures},
};

// Lowercase hex of the whole digest, two characters per byte; ID keeps only the first three.
std::string sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Empty input gives an end-of-stream status, input shorter than the 10-byte gzip header gives
// "unexpected EOF", and anything else must open with the gzip magic bytes 1f 8b and compression
// method 8 (deflate).
Status gzipHeaderCheck(std::string_view data) {
  if (data.empty()) return Status(StatusCode::kEndOfStream, "EOF");
  if (data.size() < 10) return Status(StatusCode::kUnexpectedEnd, "unexpected EOF");
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return Error("gzip: invalid header");
  }
  return Status::OK();
}

}  // namespace

std::string Request::value(const std::string& key) const {
  // Without a query line every accessor built on value gives the empty string.
  if (!query_) return "";
  return urlquery::FirstValue(*query_, key);
}

// Split of an empty value gives one empty id, so a request without agentIds yields {""}.
std::vector<std::string> Request::AgentIDs() const { return text::Split(value("agentIds"), ","); }

std::string_view Request::AgentIDsText() const {
  if (!query_) return {};
  auto it = query_->find("agentIds");
  if (it == query_->end() || it->second.empty()) return {};
  return it->second.front();
}

bool Request::Targets(std::string_view id) const {
  // The ids as AgentIDs gives them: split, a value of many "," would take
  // many times its size.
  std::string_view rest = AgentIDsText();
  // Pieces are compared whole: for "a1,request-id-x", id "a" fails against "a1" and then
  // "request-id-x"; an empty text yields one empty piece, so Targets("") is true there.
  for (;;) {
    const size_t sep = rest.find(',');
    if (rest.substr(0, sep) == id) return true;
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + 1);
  }
}

int64_t Request::AggregSamples() const {
  auto n = text::ParseInt(value("aggreg_samples"));
  // A value ParseInt rejects, including empty, overflowing or space-led text, falls back to 1;
  // zero and negatives pass through.
  return n.ok() ? *n : 1;
}

// Presence alone counts: "config_yml=" with no value still makes this true.
bool Request::HasConfigYml() const { return query_ && query_->count("config_yml") > 0; }

// Computed on first call and cached, hence non-const; seeding with the current time in nanoseconds
// gives two requests with the same signature and sub-profile different tags in practice.
const std::string& Request::ID() {
  if (id_.empty()) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string seed =
        Signature() + SubProfile() +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    id_ = sha1Hex(seed).substr(0, 3);
  }
  return id_;
}

template <typename F>
bool Request::anyFeature(F f) const {
  if (!features_) return false;
  // The items as text::Split(line, ", ") gives them.
  std::string_view rest = *features_;
  // Splits on the exact two-character ", ": "a, , b" visits "a", "" and "b", and a feature line
  // set to an empty string visits one empty item.
  for (;;) {
    const size_t sep = rest.find(", ");
    if (f(rest.substr(0, sep))) return true;
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + 2);
  }
}

bool Request::hasFeature(std::string_view name) const {
  return anyFeature([name](std::string_view f) { return f == name; });
}

bool Request::isLanguage(std::string_view name) const {
  return anyFeature([name](std::string_view f) {
    // The feature must start with name and have '-' right after it: "php-8.0.3" matches "php", but
    // not "ph", whose next character is 'p'.
    return f.size() > name.size() && f.substr(0, name.size()) == name && f[name.size()] == '-';
  });
}

std::string Request::FeatureList() const {
  std::string out;
  bool first = true;
  (void)anyFeature([&](std::string_view f) {
    if (!std::exchange(first, false)) out += ' ';
    out.append(f);
    return false;
  });
  return out;
}

size_t Request::Footprint() const {
  using footprint::Heap;
  // The object itself plus the heap behind each string and, when present, the query map and the
  // feature line.
  size_t n = sizeof(Request) + Heap(Version) + Heap(verifiable_) + Heap(id_) + Heap(probeID_) +
             Heap(probeSecret_);
  if (query_) n += Heap(*query_);
  if (features_) n += Heap(*features_);
  return n;
}

std::string Request::Language(const configuration::Spec& spec) const {
  // The first name in the iteration order of spec.Languages that some feature names wins.
  for (const auto& [name, lang] : spec.Languages) {
    if (isLanguage(name)) return name;
  }
  return "";
}

Result<Request> NewRequest(const std::vector<std::string>& lines) {
  Request r;
  for (const auto& line : lines) {
    // Any "Korvane-" line marks the request, even one no parser handles, so "Korvane-Unknown: 2"
    // alone still parses.
    if (r.Version.empty() && text::HasPrefix(line, "Korvane-")) r.Version = "korvane";
    for (const auto& entry : kParsers) {
      if (text::HasPrefix(line, entry.prefix)) {
        // Every line is tried against every parser, and the first parser error ends parsing with
        // that error.
        KVN_RETURN_IF_ERROR(entry.parser(&r, std::string_view(line).substr(entry.prefix.size())));
      }
    }
  }
  if (r.Version.empty()) return ErrUnknownProtocol();
  return r;
}

Status DecodeGzipBase64(std::string_view encoded, std::string* out, size_t limit,
                        bool* header_error) {
  *header_error = true;
  KVN_ASSIGN_OR_RETURN(std::string raw, base64::Decode(encoded));
  KVN_RETURN_IF_ERROR(gzipHeaderCheck(raw));

  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect and check the gzip wrapper, not a raw zlib
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  *header_error = false;
  std::string result;
  char chunk[16384];
  Status st;
  // Each inflate call fills at most one 16 KiB chunk; the limit is checked before appending, so
  // result never grows past limit, and going over empties it.
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    if (result.size() + produced > limit) {
      st = Status(StatusCode::kOutOfRange,
                  fmt::format("decompressed file exceeds the limit of {} bytes", limit));
      result.clear();
      break;
    }
    result.append(chunk, produced);
    // Input left after a stream end is taken as another gzip member; a remainder that fails the
    // header check ends the loop with that status and keeps what was read so far.
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      st = gzipHeaderCheck(rest);
      if (!st.ok()) {
        if (st.IsEndOfStream()) st = Status::OK();
        break;
      }
      // inflateReset keeps the gzip window setting, so the next member is read with its own header
      // and checksum.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // zlib asking for input with none left means the compressed data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      st = Status(StatusCode::kUnexpectedEnd, "unexpected EOF");
    } else if (zs.msg != nullptr && std::strcmp(zs.msg, "incorrect data check") == 0) {
      st = Error("gzip: invalid checksum");
    } else {
      st = Error(fmt::format("flate: corrupt input ({})", zs.msg ? zs.msg : "data error"));
    }
    break;
  }
  inflateEnd(&zs);
  *out = std::move(result);
  return st;
}

Status ReadConfigYml(const Request& request, std::string* body, log::Logger* logger,
                     log::LineLimiter* lines) {
  logger->Debugf("[config_yml] Reading from probe headers\n");
  std::string value = request.ConfigYml();
  // An absent key and an empty value both read as empty here, so both succeed without touching
  // body.
  if (value.empty()) {
    logger->Debugf("[config_yml] No content provided, continuing\n");
    return Status::OK();
  }
  std::string decoded;
  bool header_error = false;
  Status st = DecodeGzipBase64(value, &decoded, kMaxProjectFileSize, &header_error);
  // Header errors return before body is assigned, so the caller's body stays as it was.
  if (!st.ok() && header_error) {
    log::Limited(lines, logger, kinds::kConfigYmlUnread, st.message());
    return st;
  }
  *body = std::move(decoded);
  if (!st.ok()) {
    log::Limited(lines, logger, kinds::kConfigYmlUnread, st.message());
    return st;
  }
  // A well-formed gzip stream that decompresses to nothing is still refused.
  if (body->empty()) {
    log::Limited(lines, logger, kinds::kConfigYmlEmpty);
    return Error("[config_yml] No content provided");
  }
  logger->Debugf("[config_yml] Successfully read {} bytes\n", body->size());
  return Status::OK();
}

}  // namespace korvane::probe
