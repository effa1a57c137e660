// Copyright korvane authors.
#include "log/formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace korvane::log {
namespace {

// Each test starts and ends with TZ set to UTC, so zone changes made by one case do not leak into
// other tests. tzset makes the C library read TZ again.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  void TearDown() override { setZone("UTC"); }
  static void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

Record makeRecord(std::string channel, Severity level, std::string msg, WallTime t) {
  Record r;
  r.Channel = std::move(channel);
  r.Level = level;
  r.LevelName = LevelName(level);
  r.Message = std::move(msg);
  r.Time = t;
  // Extra is always a non-null empty map, so the default marshaller yields "" and the simple
  // template ends in two spaces.
  r.Extra = std::make_shared<ExtraMap>();
  return r;
}

// 2024-03-05 07:08:09.120 UTC
const WallTime kT = WallTime(std::chrono::seconds(1709622489)) + std::chrono::milliseconds(120);

TEST_F(FixedZone, TemplatesGiveExactLines) {
  struct Case {
    std::string line, time, zone;
    std::string channel, message;
    Severity level;
    std::string want;
  } cases[] = {
      {kSimpleFormat, "", "UTC", "korvane", "hello", Severity::kInfo,
       "[2024-03-05T07:08:09.12Z] korvane.INFO: hello  \n"},
      {kSimpleFormat, "", "CET-1", "korvane", "x", Severity::kError,
       "[2024-03-05T08:08:09.12+01:00] korvane.ERROR: x  \n"},
      {kSimpleFormat, "", "<-0330>3:30", "c", "x", Severity::kError,
       "[2024-03-05T03:38:09.12-03:30] c.ERROR: x  \n"},
      {"%datetime% %level_name_padded% %channel_padded% %message%%context%%extra%\n", kTimeDayMonth,
       "UTC", "korvane", "two\n\n", Severity::kInfo, "05/03 07:08:09 INFO      korvane  two\n"},
      {"%datetime% %level_name_padded%|", kTimeDayMonth, "UTC", "k", "m", Severity::kEmergency,
       "05/03 07:08:09 EMERGENCY|"},
      {"%message%\n", "", "UTC", "k", "a\nb \n", Severity::kInfo, "a\nb \n"},
      {"%message%|%unknown%|%%", "", "UTC", "k", "has %context% inside", Severity::kInfo,
       "has %context% inside|%unknown%|%%"},
  };
  for (const auto& c : cases) {
    setZone(c.zone.c_str());
    // A new formatter for each case, because the channel width and the defaults are fixed by a
    // formatter's first record.
    LineFormatter f(c.line, c.time);
    Record r = makeRecord(c.channel, c.level, c.message, kT);
    f.Format(&r);
    EXPECT_EQ(r.Formatted, c.want) << c.line << " " << c.zone;
  }
}

TEST_F(FixedZone, WholeSecondsDropTheFraction) {
  EXPECT_EQ(FormatTime(WallTime(std::chrono::seconds(1709622489)), kTimeRFC3339Nano),
            "2024-03-05T07:08:09Z");
  // One nanosecond needs all nine fraction digits.
  EXPECT_EQ(FormatTime(WallTime(std::chrono::seconds(1709622489)) + std::chrono::nanoseconds(1),
                       kTimeRFC3339Nano),
            "2024-03-05T07:08:09.000000001Z");
}

TEST_F(FixedZone, ChannelPadIsFixedByTheFirstRecord) {
  LineFormatter f("[%channel_padded%][%channel%]");
  Record a = makeRecord("korvane", Severity::kInfo, "", kT);
  // The first channel, 7 bytes, sets the width to max(8, 7) = 8. The later 10-byte channel is
  // therefore cut to 8.
  f.Format(&a);
  EXPECT_EQ(a.Formatted, "[korvane ][korvane]");
  Record b = makeRecord("0123456789", Severity::kInfo, "", kT);
  f.Format(&b);
  EXPECT_EQ(b.Formatted, "[01234567][0123456789]");
  // Width counts bytes of the first channel but pads and cuts in characters.
  LineFormatter g("[%channel_padded%]");
  Record c = makeRecord("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", Severity::kInfo, "",
                        kT);  // 10 bytes, 5 chars
  // Ten bytes set the width to 10, so five 2-byte characters are followed by five spaces.
  g.Format(&c);
  EXPECT_EQ(c.Formatted, "[\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9     ]");
}

TEST_F(FixedZone, MarshallersRunForEveryRecord) {
  int ctx = 0, extra = 0;
  LineFormatter f("%message%");
  f.ContextMarshaller = [&](const Value*) {
    ctx++;
    return std::string();
  };
  f.ExtraMarshaller = [&](const ExtraMap&) {
    extra++;
    return std::string();
  };
  Record r = makeRecord("k", Severity::kInfo, "m", kT);
  // The template names only %message%, yet each marshaller runs once per Format.
  f.Format(&r);
  f.Format(&r);
  EXPECT_EQ(ctx, 2);
  EXPECT_EQ(extra, 2);
}

TEST(PeerText, LineBreaksBecomeEscapes) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"x\nERROR: forged", "x\\nERROR: forged"},
      {"a\r\nb\rc", "a\\r\\nb\\rc"},
      {"tab\tand \\n stay", "tab\tand \\n stay"},
      {"", ""},
  };
  // A literal backslash followed by 'n' in the input is kept as typed.
  for (const auto& cs : cases) EXPECT_EQ(PeerText(cs.in), cs.want) << cs.in;
}

TEST_F(FixedZone, ContextAndExtraUseTheKeyValueEncoder) {
  LineFormatter f("%message%|%context%|%extra%");
  Record r = makeRecord("k", Severity::kInfo, "m", kT);
  r.Context = std::make_shared<const Value>(Value::String("stack\ntext"));
  (*r.Extra)["n"] = Value::Int(3);
  // The context's newline is not escaped, and the extra map is encoded as key=value.
  f.Format(&r);
  EXPECT_EQ(r.Formatted, "m|stack\ntext|n=3");
}

}  // namespace
}  // namespace korvane::log
