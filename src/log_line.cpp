// Copyright korvane authors.

#include "src/log_line.h"

namespace korvane::ext {
namespace {

// Writes a value from 0 to 99 as two digits.
void Two(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Counts days from 0000-03-01 so each leap day falls at a year's end; 146097 is the days in 400
  // Gregorian years. For days 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

const char* LogLevelTag(int level) {
  switch (level) {
    case kLogFatal:
      return "[Fatal Error] ";
    case kLogError:
      return "[Error] ";
    case kLogWarning:
      return "[Warning] ";
    case kLogInfo:
      return "[Info] ";
    case kLogDebug:
      return "[Debug] ";
    default:
      return "";
  }
}

// Writes a 24-character ctime-style stamp plus a zero byte. For -1 seconds at offset 0, rest
// becomes 86399 and days -1, giving Wed Dec 31 23:59:59 1969.
void FormatCtime(int64_t seconds, int64_t utc_offset, char out[25]) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const int64_t local = seconds + utc_offset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  for (int i = 0; i < 3; i++) out[i] = kDays[weekday * 3 + i];
  out[3] = ' ';
  for (int i = 0; i < 3; i++) out[4 + i] = kMonths[(month - 1) * 3 + i];
  out[7] = ' ';
  out[8] = day < 10 ? ' ' : static_cast<char>('0' + day / 10);
  out[9] = static_cast<char>('0' + day % 10);
  out[10] = ' ';
  Two(out + 11, static_cast<int>(rest / 3600));
  out[13] = ':';
  Two(out + 14, static_cast<int>(rest / 60 % 60));
  out[16] = ':';
  Two(out + 17, static_cast<int>(rest % 60));
  out[19] = ' ';
  // Negative years print as 0000, and only the last four digits of a year are kept.
  int64_t y = year < 0 ? 0 : year % 10000;
  for (int i = 23; i >= 20; i--) {
    out[i] = static_cast<char>('0' + y % 10);
    y /= 10;
  }
  out[24] = '\0';
}

// Copies while one byte remains for the terminator, so output is cut, never overrun; *n stays the
// written length.
void AppendText(char* out, size_t size, size_t* n, const char* text) {
  while (*text != '\0' && *n + 1 < size) out[(*n)++] = *text++;
  if (size > 0) out[*n] = '\0';
}

void AppendDecimal(char* out, size_t size, size_t* n, long value) {
  char digits[24];
  int len = 0;
  // Negates through unsigned arithmetic so the most negative long also prints; digits are built
  // backwards and copied out in reverse.
  unsigned long v =
      value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) digits[len++] = '-';
  while (len > 0 && *n + 1 < size) out[(*n)++] = digits[--len];
  if (size > 0) out[*n] = '\0';
}

// Returns the prefix length, which is shorter than the full text when size cut it.
size_t FormatLogPrefix(char* out, size_t size, int64_t seconds, int64_t utc_offset, long pid,
                       int level) {
  char stamp[25];
  FormatCtime(seconds, utc_offset, stamp);
  size_t n = 0;
  AppendText(out, size, &n, stamp);
  AppendText(out, size, &n, " (");
  AppendDecimal(out, size, &n, pid);
  AppendText(out, size, &n, "): ");
  AppendText(out, size, &n, LogLevelTag(level));
  return n;
}

}  // namespace korvane::ext
