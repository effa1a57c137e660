// Copyright korvane authors.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/print.h"

namespace korvane::text {
namespace {

// Each case gives the base and the bit size. The bits bound the range: with 8 bits, -128 passes
// and 128 fails. With 64 bits, INT64_MIN passes and 2^63 fails. Base 0 reads the prefix and allows
// underscores, so "0x1f" is 31, "017" is octal 1*8+7 = 15 and "1_000" is 1000, while base 10
// rejects "1_000".
TEST(ParseInt, AcceptsAndRejectsWithFixedTexts) {
  struct Case {
    std::string in;
    int base;
    int bits;
    bool ok;
    int64_t want;
    std::string err;
  } cases[] = {
      {"42", 10, 64, true, 42, ""},
      {"-9223372036854775808", 10, 64, true, INT64_MIN, ""},
      {"9223372036854775808", 10, 64, false, 0,
       "invalid number \"9223372036854775808\": value out of range"},
      {"128", 10, 8, false, 0, "invalid number \"128\": value out of range"},
      {"-128", 10, 8, true, -128, ""},
      {" 1", 10, 64, false, 0, "invalid number \" 1\": invalid syntax"},
      {"", 10, 64, false, 0, "invalid number \"\": invalid syntax"},
      {"1_000", 10, 64, false, 0, "invalid number \"1_000\": invalid syntax"},
      {"1_000", 0, 64, true, 1000, ""},
      {"0x1f", 0, 64, true, 31, ""},
      {"017", 0, 64, true, 15, ""},
      {"1\n", 10, 64, false, 0, "invalid number \"1\\n\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    // ASSERT, not EXPECT: the branch below dereferences the result only when ok is expected, so a
    // mismatch must stop the loop first.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // The message quotes the input escaped, so a trailing newline shows as \n and an empty input
      // as two quote marks.
      EXPECT_EQ(r.status().message(), c.err);
      // Callers tell a too-large value from bad syntax by code.
      const bool range = c.err.ends_with("value out of range");
      EXPECT_EQ(r.status().code(), range ? StatusCode::kOutOfRange : StatusCode::kInvalidArgument)
          << c.in;
    }
  }
  // The sibling parsers share the rules. 1e400 is past the largest double, so it is a range error.
  // ParseUint treats a minus sign as bad syntax, not as a range error, and it accepts the full
  // 64-bit maximum.
  EXPECT_EQ(ParseFloat("1e400").status().code(), StatusCode::kOutOfRange);
  EXPECT_EQ(ParseUint("-1").status().message(), "invalid number \"-1\": invalid syntax");
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
}

// A value is often a peer's, as long as it liked: every parser's error quotes
// it cut at 64 bytes with its length, never inside a character, so a line
// that tells the error stays short.
TEST(ParseNumbers, ErrorsQuoteALongValueCut) {
  // The megabyte input checks that the quoted part stays at 64 bytes however long the value is.
  // The 4000 nines overflow, so the cut also applies to range errors.
  const std::string mb(1000000, 'a'), nines(4000, '9');
  // The 64 sevens sit exactly at the cut and are quoted whole, and one more byte brings the
  // ellipsis and the byte count. The control bytes show that the cut counts raw bytes: 64 are
  // kept, and each of them is then escaped to four characters.
  const std::string within(64, '7'), control(100, '\x01');
  // In the float case, 63 bytes plus two 2-byte characters make 67 bytes. The 64th byte starts a
  // character, so the cut falls back to 63.
  struct Case {
    std::string name;
    Status got;
    std::string want;
  } cases[] = {
      {"int, 1 MB", ParseInt(mb).status(),
       "invalid number \"" + std::string(64, 'a') + "\u2026(1000000 bytes)\": invalid syntax"},
      {"int out of range", ParseInt(nines).status(),
       "invalid number \"" + std::string(64, '9') + "\u2026(4000 bytes)\": value out of range"},
      {"64 bytes quoted whole", ParseInt(within).status(),
       "invalid number \"" + within + "\": value out of range"},
      {"65 bytes cut", ParseInt(within + "1").status(),
       "invalid number \"" + within + "\u2026(65 bytes)\": value out of range"},
      {"uint", ParseUint(mb).status(),
       "invalid number \"" + std::string(64, 'a') + "\u2026(1000000 bytes)\": invalid syntax"},
      {"float: the 64th byte would split a character",
       ParseFloat(std::string(63, 'x') + "\u00e9\u00e9").status(),
       "invalid number \"" + std::string(63, 'x') + "\u2026(67 bytes)\": invalid syntax"},
      {"bool", ParseBool(mb).status(),
       "invalid boolean \"" + std::string(64, 'a') + "\u2026(1000000 bytes)\": invalid syntax"},
      {"control bytes are quoted escaped, after the cut", ParseInt(control).status(),
       "invalid number \"" +
           [] {
             // Builds the 64 expected escapes, 256 characters in all, one for each byte kept.
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\\x01";
             return s;
           }() +
           "\u2026(100 bytes)\": invalid syntax"},
  };
  // Each status was computed when the array was built; the case name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.name;
}

// The parse is strict: no surrounding spaces, no trailing text, no bare exponent and no bare "0x".
// A leading dot, a sign, Inf and NaN are accepted.
TEST(ParseFloat, StrictForms) {
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_DOUBLE_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("+Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  for (const char* bad : {"", " 1", "1 ", "1e", "abc", "0x", "1.2.3e4x", "--1"}) {
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseFloat("x").status().message(), "invalid number \"x\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e400").status().message(), "invalid number \"1e400\": value out of range");
}

TEST(Quote, EscapesLikeTheQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\u007f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},  // printable non-ASCII stays
      {"\xc2\xa0", "\"\\u00a0\""},     // NBSP is not printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // QuoteRune uses single quotes, so there the single quote is the character that gets escaped.
  EXPECT_EQ(QuoteRune(65), "'A'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune(-1), "'\xef\xbf\xbd'");
}

// The output is the shortest digits that read back to the same double. Exponent form is used when
// the decimal exponent is below -4 or is 6 or more: 100000 (exponent 5) stays plain, 1e6 and
// 123456789 (exponent 8) do not. Likewise 0.0001 stays plain and 0.00001 does not. 0.1 + 0.2 shows
// 17 digits because that double is not the one nearest 0.3.
TEST(FormatFloat, ShortestReadBackForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},
      {1.5, "1.5"},       {100000, "100000"},
      {1e6, "1e+06"},     {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"},     {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  // The JS form moves the switch to exponent 21, so 1e20 prints all its digits.
  EXPECT_EQ(FormatFloatJS(1e20), "100000000000000000000");
  // A float reads back as a float: its shortest digits are its own, not those
  // of the double it widens to.
  struct Case32 {
    float v;
    const char* want;
  } cases32[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {100000.f, "100000"},
      {1e6f, "1e+06"},
      {-16777216.f, "-1.6777216e+07"},
  };
  // -16777216 is -2^24 with exponent 7, so it takes exponent form just as a double would.
  for (const auto& c : cases32) EXPECT_EQ(FormatFloat32(c.v), c.want) << c.want;
}

// Below a second, one unit is used (ns, then the micro sign with s, then ms) with a fraction where
// needed, so 1500 ns is 1.5 of the middle unit. From a minute up, hours and minutes show even when
// zero and the seconds carry the fraction. For example, 3600000000001 ns is one hour plus 1 ns.
// There is no day unit, and a negative value takes a leading minus.
TEST(FormatDuration, HoursMinutesSeconds) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xc2\xb5s"},
      {2000000, "2ms"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {86400000000000, "24h0m0s"},
      {3600000000001, "1h0m0.000000001s"},
      {-90000000000, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

// Worked values: 1.5h is 5400 s, or 5.4e12 ns, and 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 s. A bare
// number needs a unit unless it is 0, with or without a sign.
TEST(ParseDuration, FormsAndDialects) {
  constexpr auto kConsole = DurationDialect::kConsole;
  constexpr auto kAgent = DurationDialect::kAgent;
  struct Case {
    DurationDialect dialect;
    std::string in;
    int64_t want;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {kAgent, "15s", 15'000'000'000, nullptr},
      {kAgent, "1m30s", 90'000'000'000, nullptr},
      {kAgent, "1.5h", 5'400'000'000'000, nullptr},
      {kAgent, "250ms", 250'000'000, nullptr},
      {kAgent, "-2us", -2'000, nullptr},
      {kAgent, "0", 0, nullptr},
      {kConsole, "1h2m3.5s", 3'723'500'000'000, nullptr},
      {kConsole, "+.5s", 500'000'000, nullptr},
      {kConsole, "-0", 0, nullptr},
      {kAgent, "1", 0, "missing unit in duration \"1\""},
      {kAgent, "abc", 0, "invalid duration \"abc\""},
      {kAgent, "1x", 0, "unknown unit \"x\" in duration \"1x\""},
      {kConsole, "", 0, "invalid duration \"\""},
      {kAgent, "", 0, "invalid duration \"\""},
      {kConsole, "-", 0, "invalid duration \"-\""},
      {kConsole, "1.s.", 0, "invalid duration \"1.s.\""},
      // Both read the micro sign; only the agent reads the Greek mu.
      {kConsole, "3\xc2\xb5s", 3'000, nullptr},
      {kAgent, "3\xc2\xb5s", 3'000, nullptr},
      {kAgent, "3\xce\xbcs", 3'000, nullptr},
      {kConsole, "3\xce\xbcs", 0, "unknown unit \"\xce\xbcs\" in duration \"3\xce\xbcs\""},
      // Past 2^53 ns the agent's value has gone through a double.
      {kConsole, "9007199254740993ns", 9'007'199'254'740'993, nullptr},
      {kAgent, "9007199254740993ns", 9'007'199'254'740'992, nullptr},
      {kConsole, "9223372036854775807ns", INT64_MAX, nullptr},
      {kConsole, "9223372036854775808ns", 0, "invalid duration \"9223372036854775808ns\""},
      // ... and would round up past the int64 range.
      {kAgent, "9223372036854775807ns", 0, "invalid duration \"9223372036854775807ns\""},
      {kAgent, "-9223372036854775300ns", 0, "invalid duration \"-9223372036854775300ns\""},
      {kAgent, "9223372036854774784ns", 9'223'372'036'854'774'784, nullptr},
  };
  for (const auto& c : cases) {
    // In the agent's limit cases, 2^53 + 1 is not a double and rounds to 2^53. INT64_MAX rounds up
    // to 2^63, which is out of range. -9223372036854775300 lies 508 from -2^63 and 516 from the
    // next double, so it becomes -2^63 and is rejected too. 2^63 - 1024 is the largest double
    // below 2^63, so it passes exactly.
    auto d = ParseDuration(c.in, c.dialect);
    const bool agent = c.dialect == kAgent;
    if (c.err == nullptr) {
      // The parsed value or the error goes into the failure text, so one run shows what was read.
      EXPECT_TRUE(d.ok() && *d == c.want) << c.in << " agent=" << agent << ": "
                                          << (d.ok() ? std::to_string(*d) : d.status().message());
    } else {
      // An input that was accepted compares "" with the expected error, so the check fails and
      // shows it.
      EXPECT_EQ(d.ok() ? "" : d.status().message(), c.err) << c.in << " agent=" << agent;
    }
  }
}

TEST(ParseDuration, ErrorsQuoteALongValueCut) {
  const std::string xs(100000, 'x');
  struct {
    std::string in, want;
  } cases[] = {
      {xs, "invalid duration \"" + CutValue(xs) + "\""},
      {"1" + xs,
       "unknown unit \"" + CutValue(xs) + "\" in duration \"" + CutValue("1" + xs) + "\""},
      {std::string(100000, '1'),
       "missing unit in duration \"" + CutValue(std::string(100000, '1')) + "\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in, DurationDialect::kAgent);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.status().message(), c.want);
    // The value and the unit part are cut separately, which keeps even the unknown-unit message
    // under 200 bytes.
    EXPECT_LT(d.status().message().size(), 200u);
  }
}

// CutValue keeps up to max bytes (kCutValue, 64, by default). If the cut would split a UTF-8
// character, it moves back to that character's start. It then appends an ellipsis and the full
// byte count. For 62 bytes plus a 4-byte character, the cut at 64 would fall inside the character,
// so 62 bytes are kept and the count reads 66.
TEST(CutValue, KeepsShortValuesAndCutsLongOnesBetweenCharacters) {
  const std::string a63(63, 'a'), a64(64, 'a'), a62(62, 'a');
  struct Case {
    std::string name, in, want;
    size_t max = kCutValue;
  } cases[] = {
      {"empty", "", ""},
      {"within", a63, a63},
      {"at the length", a64, a64},
      {"one past", a64 + "b", a64 + "\u2026(65 bytes)"},
      {"a character ending at the cut", a62 + "\u00e9" + "b", a62 + "\u00e9\u2026(65 bytes)"},
      {"a 2-byte character across the cut", a63 + "\u00e9", a63 + "\u2026(65 bytes)"},
      {"a 4-byte character across the cut", a62 + "\U0001F600", a62 + "\u2026(66 bytes)"},
      // Not UTF-8: cut at the length, no byte of it taken for a sequence.
      {"stray continuation bytes", std::string(70, '\x80'),
       std::string(64, '\x80') + "\u2026(70 bytes)"},
      {"a given length", "abc" + std::string(699997, 'x'), "abc\u2026(700000 bytes)", 3},
      {"a given length, within", "abc", "abc", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(CutValue(c.in, c.max), c.want) << c.name;
}

// An empty string still gives one empty field, and adjacent separators give an empty field between
// them. An empty separator splits after each UTF-8 character and keeps a 2-byte one whole. SplitN
// with n = 2 cuts once and leaves the rest in the last field, and n = 0 gives no fields.
TEST(Split, EdgeRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("h\xc3\xa9", ""), (V{"h", "\xc3\xa9"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (V{"a", "b=c"}));
  EXPECT_EQ(SplitN("a", "=", 0), V{});
  // TrimSpace trims multi-byte spaces as well as ASCII ones and keeps inner spaces. An invalid
  // byte is not a space, so it stays.
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\n\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // Fields splits on runs of whitespace, so no empty fields come from leading, trailing or
  // repeated spaces.
  EXPECT_EQ(Fields("  a \t b\n"), (V{"a", "b"}));
}

// Sprint puts a space between two operands only when neither is a string: "a", 1 gives "a1" but 1,
// 2 gives "1 2", and an empty string still counts as a string. Sprintln always adds spaces and
// ends with a newline. An Error prints its message, and a float prints its own shortest digits.
TEST(Print, PrintAndLineRules) {
  EXPECT_EQ(Sprint("a", 1), "a1");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint(1, "a", 2), "1a2");
  EXPECT_EQ(Sprint("", 1, 2.5), "1 2.5");
  EXPECT_EQ(Sprintln("a", 1), "a 1\n");
  EXPECT_EQ(Sprint(Error("boom"), true), "boom true");
  EXPECT_EQ(Sprint(0.1f, 0.1), "0.1 0.1");
}

}  // namespace
}  // namespace korvane::text
