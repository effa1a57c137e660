// Copyright korvane authors.
#include "client/http/encoding.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <random>

namespace korvane::http {

// Streams data through deflate in 64 KiB output rounds and hands each filled piece to out. Window
// bits of 15+16 make zlib write a gzip header and trailer instead of a raw zlib stream. Input is
// fed in slices of at most 1<<30 bytes because avail_in is a uInt. next_in is set once and zlib
// advances it, so each slice picks up where the last one ended.
Status Gzip(std::string_view data, int level, io::Writer* out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = 0;
  size_t remaining = data.size();
  char buf[64 * 1024];
  int rc = Z_OK;
  do {
    // A new slice is loaded only after zlib has used up the previous one. Z_FINISH is requested as
    // soon as the last slice is loaded, so an empty input still yields a complete gzip stream made
    // of header and trailer.
    if (zs.avail_in == 0 && remaining > 0) {
      const uInt chunk = static_cast<uInt>(std::min<size_t>(remaining, 1u << 30));
      zs.avail_in = chunk;
      remaining -= chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    const size_t n = sizeof buf - zs.avail_out;
    if (n > 0) {
      Status w = out->Write(std::string_view(buf, n));
      // On a write failure the zlib stream is released before the writer's status is returned.
      if (!w.ok()) {
        deflateEnd(&zs);
        return w;
      }
    }
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? Status::OK() : Error("gzip: compression failed");
}

// Inflates one gzip stream into a string in 64 KiB rounds, and any bytes after the end of that
// stream are ignored. The size check follows each append, so output of exactly max_size is
// accepted and the error comes only once it is exceeded.
Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error("gunzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input shows up as Z_BUF_ERROR once the input runs out before the stream ends.
    // Breaking here leaves rc short of Z_STREAM_END, which is then reported as invalid data.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > max_size) {
      inflateEnd(&zs);
      return Error("gunzip: data too large");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gunzip: invalid data");
  return out;
}

// The boundary is 30 random bytes written as 60 lowercase hex digits, high nibble first. If
// OpenSSL cannot supply the bytes, std::random_device fills them instead.
MultipartWriter::MultipartWriter() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    boundary_ += kHex[b >> 4];
    boundary_ += kHex[b & 15];
  }
}

// Every part begins with a delimiter line. After the first part, the leading CRLF also ends the
// previous part's content, which is why parts need no terminator of their own.
void MultipartWriter::startPart() {
  body_ += first_ ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "\r\n";
  first_ = false;
}

namespace {
// Quotes a form name as multipart writers do: backslash and double quote escaped.
std::string escapeQuotes(std::string_view s) {
  // For example, a"b\c becomes a\"b\\c.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  startPart();
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
  body_ += value;
}

// The returned writer appends straight into body_. Whatever it is given becomes this part's
// content until the next WriteField, CreateFormFile or Close adds a delimiter after it.
io::Writer* MultipartWriter::CreateFormFile(std::string_view name, std::string_view filename) {
  startPart();
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"; filename=\"" +
           escapeQuotes(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return &writer_;
}

// The closing delimiter is the boundary followed by "--", and with no parts it is the whole body.
// body_ is moved out, so the writer holds no usable body afterwards.
std::string MultipartWriter::Close() {
  body_ += first_ ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

namespace {

// Returns the 0-based index that std::tm::tm_mon expects, or -1 for anything but an exact,
// case-sensitive three-letter English month abbreviation.
int month(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Accepts only exactly n ASCII digits and leaves out untouched on failure. n is at most 4 in this
// file, so v cannot overflow.
bool digits(std::string_view s, size_t n, int* out) {
  if (s.size() != n) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Reads "HH:MM:SS" straight into tm. A leap second such as 23:59:60 is rejected by the tm_sec < 60
// bound.
bool clock(std::string_view s, std::tm* tm) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), 2, &tm->tm_hour) &&
         digits(s.substr(3, 2), 2, &tm->tm_min) && digits(s.substr(6, 2), 2, &tm->tm_sec) &&
         tm->tm_hour < 24 && tm->tm_min < 60 && tm->tm_sec < 60;
}

// A date that does not exist (31 February) is no date, not the one timegm would roll it to.
int daysIn(int mon, int year) {
  // mon is 0-based, as month returns it, and callers reach this only after checking that it is 0
  // to 11. Leap years follow the Gregorian rule: 2000 has 29 February days, while 1900 and 2005
  // have 28.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return mon == 1 && leap ? 29 : kDays[mon];
}

// Only the spelling of the weekday is checked, never whether it matches the date.
bool isDay(std::string_view s, bool long_form) {
  static const char* kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    if (s == (long_form ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

}  // namespace

// Each branch fixes its field offsets by the exact length of its form and sets ok only if every
// field parses. tm_year is adjusted even when ok is false, but the result is then discarded
// anyway.
std::optional<WallTime> ParseHTTPDate(std::string_view t) {
  std::tm tm{};
  bool ok = false;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (t.size() == 29 && t[3] == ',' && t[4] == ' ' && t.substr(25) == " GMT" &&
      isDay(t.substr(0, 3), false)) {
    tm.tm_mon = month(t.substr(8, 3));
    ok = t[7] == ' ' && t[11] == ' ' && t[16] == ' ' && digits(t.substr(5, 2), 2, &tm.tm_mday) &&
         tm.tm_mon >= 0 && digits(t.substr(12, 4), 4, &tm.tm_year) && clock(t.substr(17, 8), &tm);
    // tm_year counts years since 1900, so 2006 becomes 106.
    tm.tm_year -= 1900;
  } else if (const size_t comma = t.find(", ");
             comma != std::string_view::npos && isDay(t.substr(0, comma), true)) {
    // "Monday, 02-Jan-06 15:04:05 GMT"
    std::string_view r = t.substr(comma + 2);
    // r is the text after the comma, e.g. "02-Jan-06 15:04:05 GMT", exactly 22 characters.
    if (r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT") {
      tm.tm_mon = month(r.substr(3, 3));
      ok = digits(r.substr(0, 2), 2, &tm.tm_mday) && tm.tm_mon >= 0 &&
           digits(r.substr(7, 2), 2, &tm.tm_year) && clock(r.substr(10, 8), &tm);
      // Two-digit years: 69-99 are 19xx, 00-68 are 20xx.
      tm.tm_year += tm.tm_year >= 69 ? 0 : 100;
    }
  } else if (t.size() == 24 && isDay(t.substr(0, 3), false) && t[3] == ' ' && t[7] == ' ' &&
             t[10] == ' ' && t[19] == ' ') {
    // "Mon Jan  2 15:04:05 2006"
    tm.tm_mon = month(t.substr(4, 3));
    std::string_view day = t.substr(8, 2);
    // asctime pads a single-digit day with a space, so " 2" is cut to "2" and parsed as a
    // one-digit number.
    if (day[0] == ' ') day.remove_prefix(1);
    ok = tm.tm_mon >= 0 && digits(day, day.size(), &tm.tm_mday) && clock(t.substr(11, 8), &tm) &&
         digits(t.substr(20, 4), 4, &tm.tm_year);
    tm.tm_year -= 1900;
  }
  // Adding 1900 back to tm_year gives the calendar year that the leap-year rule needs.
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > daysIn(tm.tm_mon, tm.tm_year + 1900))
    return std::nullopt;
  // timegm reads tm as UTC, which matches the GMT that every form requires.
  const time_t secs = timegm(&tm);
  // Years the clock cannot hold (before 1678, after 2261) saturate.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();
  // For example, year 9999 in the first form parses, but it exceeds kMax seconds and yields
  // WallTime::max().
  if (secs > kMax) return WallTime::max();
  if (secs < -kMax) return WallTime::min();
  return WallTime(std::chrono::seconds(secs));
}

}  // namespace korvane::http
