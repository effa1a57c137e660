// Copyright korvane authors.
#include "log/formatter.h"

#include <algorithm>
#include <ctime>

#include "base/text.h"

namespace korvane::log {
namespace {

// Writes exactly two digits, the tens and the units of v: 7 gives "07", and 123 gives "23".
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

// Walks the layout once. A '%' at the very end is copied as it is, and an unknown directive such
// as "%q" is written back unchanged.
std::string formatTm(const std::tm& tm, long nanos, std::string_view layout) {
  std::string out;
  out.reserve(40);
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 == layout.size()) {
      out += c;
      continue;
    }
    switch (layout[++i]) {
      case 'Y': {
        int y = tm.tm_year + 1900;
        char buf[16];
        // %04d pads years below 1000 to four digits; later years are written in full.
        std::snprintf(buf, sizeof buf, "%04d", y);
        out += buf;
        break;
      }
      case 'm':
        append2(out, tm.tm_mon + 1);
        break;
      case 'd':
        append2(out, tm.tm_mday);
        break;
      case 'H':
        append2(out, tm.tm_hour);
        break;
      case 'M':
        append2(out, tm.tm_min);
        break;
      case 'S':
        append2(out, tm.tm_sec);
        break;
      case 'f': {
        // A whole second writes nothing, so "%S%f" gives "09" rather than "09.000000000".
        if (nanos == 0) break;
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09ld", nanos);
        std::string frac(buf);
        while (frac.back() == '0') frac.pop_back();
        out += frac;
        break;
      }
      case 'K': {
        // tm_gmtoff is seconds east of UTC, and any zero offset prints "Z". -12600 gives "-03:30";
        // leftover seconds of an offset are dropped.
        long off = tm.tm_gmtoff;
        if (off == 0) {
          out += 'Z';
          break;
        }
        out += off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        append2(out, static_cast<int>(off / 3600));
        out += ':';
        append2(out, static_cast<int>((off / 60) % 60));
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

std::string formatAt(WallTime t, std::string_view layout, bool utc) {
  auto sinceEpoch = t.time_since_epoch();
  // floor keeps nanos in [0, 1e9) for times before the epoch too: -0.5 s gives secs -1 and nanos
  // 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  long nanos = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc) {
    // The reentrant _r forms write into the local tm, so concurrent calls share no static buffer.
    // Local time follows the process's TZ.
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  return formatTm(tm, nanos, layout);
}

// Pads or cuts to n code points.
std::string padRunes(std::string_view s, size_t n, bool cut) {
  // Copies whole code points, using DecodeRune only for their lengths. With cut it stops after n
  // of them, and spaces then fill up to n: "ab" with n 4 gives "ab  ".
  std::string out;
  size_t count = 0;
  size_t i = 0;
  while (i < s.size() && (!cut || count < n)) {
    size_t len;
    text::DecodeRune(s, i, &len);
    out.append(s.substr(i, len));
    i += len;
    ++count;
  }
  if (count < n) out.append(n - count, ' ');
  return out;
}

struct Placeholder {
  std::string_view name;
  int index;
};

// Matching by prefix is unambiguous because every token ends with '%'. So "%channel%" can never
// match the start of "%channel_padded%".
constexpr Placeholder kPlaceholders[] = {
    {"%datetime%", 0},          {"%channel%", 1}, {"%channel_padded%", 2}, {"%level_name%", 3},
    {"%level_name_padded%", 4}, {"%message%", 5}, {"%context%", 6},        {"%extra%", 7},
};

}  // namespace

// Only CR and LF are escaped. Tabs, backslashes and every other byte pass through unchanged.
std::string PeerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatTime(WallTime t, std::string_view layout) { return formatAt(t, layout, false); }
std::string FormatTimeUTC(WallTime t, std::string_view layout) { return formatAt(t, layout, true); }

std::shared_ptr<LineFormatter> NewSimpleLineFormatter() {
  return std::make_shared<LineFormatter>(kSimpleFormat);
}

void LineFormatter::Format(Record* record) {
  // The defaults are filled once even when threads race on the first record. channelPad_ becomes
  // the first record's channel length in bytes, at least 8, and later records never change it.
  std::call_once(once_, [&] {
    if (TimeFormat.empty()) TimeFormat = kTimeRFC3339Nano;
    if (!ContextMarshaller) ContextMarshaller = [](const Value* v) { return MarshalString(v); };
    if (!ExtraMarshaller) {
      ExtraMarshaller = [](const ExtraMap& m) {
        // An empty map yields empty text.
        if (m.empty()) return std::string();
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(m.size());
        for (const auto& [k, v] : m) entries.emplace_back(Value::String(k), v);
        return MarshalString(Value::Map(std::move(entries)));
      };
    }
    channelPad_ = std::max<size_t>(8, record->Channel.size());
  });

  // Both marshallers run for every record, whatever the template uses.
  std::string texts[8];
  std::string context = ContextMarshaller(record->Context.get());
  static const ExtraMap kEmpty;
  std::string extra = ExtraMarshaller(record->Extra ? *record->Extra : kEmpty);

  const std::string_view fmt = LineFormat;
  bool needTime = fmt.find("%datetime%") != std::string_view::npos;
  // Only the time text is skipped when its placeholder is absent; every other text is built for
  // each record.
  if (needTime) texts[0] = FormatTime(record->Time, TimeFormat);
  texts[1] = record->Channel;
  // The width is counted in bytes of the first channel but applied in code points, cutting or
  // padding this record's channel.
  texts[2] = padRunes(record->Channel, channelPad_, true);
  texts[3] = record->LevelName;
  texts[4] = record->LevelName;
  // 9 is the length of "EMERGENCY"; longer names are left as they are.
  if (texts[4].size() < 9) texts[4].append(9 - texts[4].size(), ' ');
  std::string_view msg = record->Message;
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  texts[5] = msg;
  texts[6] = std::move(context);
  texts[7] = std::move(extra);

  std::string out;
  out.reserve(fmt.size() + msg.size() + 64);
  size_t i = 0;
  // Text between tokens is copied. At each '%' the first matching token is replaced; otherwise a
  // '%' is written and the scan resumes one byte later, so "%%" and "%unknown%" stay as they are.
  // Inserted texts go straight to out and are never rescanned.
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    bool matched = false;
    for (const auto& p : kPlaceholders) {
      if (fmt.substr(pct, p.name.size()) == p.name) {
        out += texts[p.index];
        i = pct + p.name.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += '%';
      i = pct + 1;
    }
  }
  record->Formatted = std::move(out);
}

}  // namespace korvane::log
