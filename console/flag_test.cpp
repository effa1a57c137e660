// Copyright korvane authors.

#include "console/flag.h"

#include <gtest/gtest.h>

#include "console/context.h"
#include "console/errors.h"
#include "console/flags_builtin.h"
#include "console/startup.h"

namespace korvane::console {
namespace {

using Strings = std::vector<std::string>;

// Each holder fed a sequence of texts: the error of each Set ("" for none),
// then the holder's text.
TEST(FlagValues, SetSequences) {
  Startup();
  struct Case {
    const char* name;
    std::shared_ptr<FlagValue> holder;
    Strings inputs;
    Strings errors;
    std::string text;
  } cases[] = {
      {"a default list is replaced by the first value",
       NewStringSlice({"x", "y"}),
       {"z"},
       {""},
       "[z]"},
      {"texts append", NewStringSlice(), {"a b", "c"}, {"", ""}, "[a b c]"},
      {"integers with base prefixes",
       NewIntSlice({7}),
       {"0x10", "0o10", "010", "0b11", "-5"},
       {"", "", "", "", ""},
       "IntSlice{16, 8, 8, 3, -5}"},
      {"a bad integer fails and appends nothing, after the first emptying",
       NewInt64Slice({1, 2}),
       {"1.5", "4"},
       {"invalid number \"1.5\": invalid syntax", ""},
       "Int64Slice{4}"},
      {"an integer out of range",
       NewIntSlice(),
       {"9223372036854775808"},
       {"invalid number \"9223372036854775808\": value out of range"},
       "IntSlice{}"},
      {"doubles in shortest form",
       NewFloat64Slice(),
       {"2", "1.5", "x"},
       {"", "", "invalid number \"x\": invalid syntax"},
       "Float64Slice{2, 1.5}"},
      {"map entries are trimmed",
       NewStringMap({{"old", "1"}}),
       {"key = value", "b=\"q\""},
       {"", ""},
       "b=\"\\\"q\\\"\", key=\"value\""},
      {"a map text without =", NewStringMap(), {"novalue"}, {"please use key=value format"}, ""},
  };
  // The holder keeps its state across a case's inputs, so the first Set empties any default even
  // when it fails: in the Int64Slice case "1.5" is rejected but still clears {1, 2}, and "4" then
  // leaves Int64Slice{4}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The errors list runs parallel to the inputs, so a case with lists of unequal length would
    // index past the end of errors.
    ASSERT_EQ(c.inputs.size(), c.errors.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      // Set is called through the FlagValue base; a successful Set gives an empty message, which
      // the "" entries rely on.
      Status st = c.holder->Set(c.inputs[i]);
      EXPECT_EQ(st.message(), c.errors[i]) << c.inputs[i];
    }
    // Each holder prints its own form: brackets for strings, the type name and braces for numbers,
    // and key="value" pairs in key order for the map.
    EXPECT_EQ(c.holder->String(), c.text);
  }
}

// Serialized output fed to another holder's Set must rebuild the same value and replace that
// holder's default ("default" here). This holds even for empty strings, blanks and "=" inside map
// values.
TEST(FlagValues, SerializedRoundTrip) {
  Startup();
  auto strings = NewStringSlice({"a", "", "b c"});
  auto back = NewStringSlice({"default"});
  ASSERT_TRUE(back->Set(strings->Serialized()).ok());
  EXPECT_EQ(back->Value(), strings->Value());

  auto floats = NewFloat64Slice({2, 1.5});
  auto fback = NewFloat64Slice();
  ASSERT_TRUE(fback->Set(floats->Serialized()).ok());
  EXPECT_EQ(fback->Value(), floats->Value());

  auto m = NewStringMap({{"k", "v"}, {"a", "="}});
  auto mback = NewStringMap();
  ASSERT_TRUE(mback->Set(m->Serialized()).ok());
  EXPECT_EQ(mback->Value(), m->Value());

  // A text that starts with the serialized marker but is cut short fails, rather than being taken
  // as a plain integer text.
  EXPECT_FALSE(NewIntSlice()->Set(SerializedListMarker() + "[1,").ok());
}

// Builds a BoolFlag with only the name, aliases and usage set; every other field keeps its
// default.
std::shared_ptr<BoolFlag> boolFlag(std::string name, std::vector<std::string> aliases,
                                   std::string usage) {
  auto f = std::make_shared<BoolFlag>();
  f->Name = std::move(name);
  f->Aliases = std::move(aliases);
  f->Usage = std::move(usage);
  return f;
}

TEST(FlagHelp, Lines) {
  Startup();
  auto defTrue = boolFlag("force", {"f"}, "Overwrite");
  // A true default shows "[default: true]"; the verbose-output case with a false default shows
  // none.
  defTrue->DefaultValue = true;
  // A backquoted word in the usage becomes the value placeholder on every name ("=FILE"), and the
  // backquotes are dropped from the text.
  auto placeholder = boolFlag("out", {"o"}, "Write to `FILE` instead");
  auto required = boolFlag("yes", {}, "Confirm");
  required->Required = true;
  // Required adds "(required)", and the environment variables follow in their given order, each
  // prefixed with "$".
  required->EnvVars = {"APP_YES", "YES"};
  auto withText = boolFlag("color", {}, "Colour");
  // DefaultText replaces the default the line would otherwise show.
  withText->DefaultText = "auto";
  auto floats = std::make_shared<Float64SliceFlag>();
  floats->Name = "ratio";
  floats->Usage = "Ratios";
  // The Destination's contents are what the help line shows as the default: "2, 1.5".
  floats->Destination = NewFloat64Slice({2, 1.5});
  auto strings = std::make_shared<StringSliceFlag>();
  strings->Name = "tag";
  strings->Aliases = {"t"};
  strings->Usage = "A `TAG` to add";
  // In the default the empty element is left out and the inner quote is escaped: "a", "b\"c".
  strings->Destination = NewStringSlice({"a", "", "b\"c"});
  strings->EnvVars = {"TAGS"};
  auto map = std::make_shared<StringMapFlag>();
  map->Name = "define";
  map->Aliases = {"D"};
  map->Usage = "Defines";
  // A map flag with no backquoted word uses the "key=value" placeholder instead of "value".
  map->Destination = NewStringMap({{"k", "v"}});
  auto emptyList = std::make_shared<IntSliceFlag>();
  emptyList->Name = "n";
  emptyList->Usage = "Numbers";
  // No Destination is given and Apply is never called, so the line shows no default; the
  // one-letter name gets a single dash.
  emptyList->Required = true;

  struct Case {
    FlagPtr flag;
    std::string line;
  } cases[] = {
      {boolFlag("verbose-output", {"x"}, "Say more"), "<info>--verbose-output, -x</>\tSay more"},
      {defTrue, "<info>--force, -f</>\tOverwrite <comment>[default: true]</>"},
      {placeholder, "<info>--out=FILE, -o=FILE</>\tWrite to FILE instead"},
      {required, "<info>--yes</>\tConfirm <comment>(required)</> [$APP_YES, $YES]"},
      {withText, "<info>--color</>\tColour <comment>[default: auto]</>"},
      {floats, "<info>--ratio=value</>\tRatios <comment>[default: 2, 1.5]</>"},
      {strings,
       "<info>--tag=TAG, -t=TAG</>\tA TAG to add <comment>[default: \"a\", \"b\\\"c\"]</> [$TAGS]"},
      {map, "<info>--define=key=value, -D=key=value</>\tDefines <comment>[default: k=\"v\"]</>"},
      {emptyList, "<info>-n=value</>\tNumbers"},
      {QuietForApp(*BuiltinQuietFlag, nullptr), "<info>--quiet, -q</>\tDo not output any message"},
      {VerbosityAsFlag(BuiltinVerbosityFlag),
       "<info>-v|vv|vvv, --verbose, --log-level</>\tIncrease the verbosity of messages: 1 for "
       "normal output, 2 and 3 "
       "for more verbose outputs and 4 for debug"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.flag->String(), c.line);
}

// The typed accessors read the parsed texts through the levels.
TEST(FlagAccess, Accessors) {
  Startup();
  // This set holds values with preset texts, so the accessors below read texts that never came
  // from a command line.
  auto set = std::make_shared<FlagSet>("t");
  auto text = [&](const std::string& name, const std::string& v) {
    ASSERT_TRUE(
        set->Var(std::make_shared<StringValue>(std::make_shared<std::string>(v)), name, "").ok());
  };
  // "True" counts as true, while "yes" counts as false.
  text("yes", "True");
  text("odd", "yes");
  text("dur", "1m30s");
  text("hex", "0x1f");
  text("bad", "12abc");
  text("f", "2.5");
  auto b = boolFlag("flag", {"g"}, "");
  ASSERT_TRUE(b->Apply(*set).ok());
  ASSERT_TRUE(set->Parse({"--flag"}).ok());
  auto parentSet = std::make_shared<FlagSet>("p");
  ASSERT_TRUE(
      parentSet
          ->Var(std::make_shared<StringValue>(std::make_shared<std::string>("up")), "outer", "")
          .ok());
  // The child's lookup falls back to the parent's set, which is how "outer" is found.
  Context parent(nullptr, parentSet, nullptr);
  Context ctx(nullptr, set, &parent);
  EXPECT_TRUE(ctx.Bool("yes"));
  EXPECT_FALSE(ctx.Bool("odd"));  // not one of the boolean forms
  EXPECT_TRUE(ctx.Bool("flag"));
  // "1m30s" is read as 90 seconds, given in nanoseconds.
  EXPECT_EQ(ctx.Duration("dur"), int64_t{90} * 1000000000);
  EXPECT_EQ(ctx.Int("hex"), 31);
  // A text that is not a whole number gives 0 rather than an error.
  EXPECT_EQ(ctx.Int("bad"), 0);
  EXPECT_EQ(ctx.Float64("f"), 2.5);
  EXPECT_EQ(ctx.String("outer"), "up");
  EXPECT_EQ(ctx.String("missing"), "");
  // A plain string value read as a list gives an empty list, and read as a map gives no value.
  EXPECT_TRUE(ctx.StringSlice("yes").empty());
  EXPECT_FALSE(ctx.StringMap("yes").has_value());
  // Only "--flag" was given on the command line; the preset texts do not count towards NumFlags.
  EXPECT_EQ(ctx.NumFlags(), 1);
}

}  // namespace
}  // namespace korvane::console
