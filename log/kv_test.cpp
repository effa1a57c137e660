// Copyright korvane authors.
#include "log/kv.h"

#include <gtest/gtest.h>

namespace korvane::log {
namespace {

// Wraps a value in the shared_ptr that Field::value and RecordRef take.
std::shared_ptr<const Value> V(Value v) { return std::make_shared<const Value>(std::move(v)); }

TEST(MarshalString, RecordFieldsTagsAndVisibility) {
  Value rec = Value::Record("T", {
                                     {"A", "", true, V(Value::String("x"))},
                                     {"b", "", false, V(Value::String("hidden"))},
                                     {"C", "c", true, V(Value::Int(3))},
                                     {"D", "-", true, V(Value::Int(4))},
                                 });
  // b is dropped as invisible, D by its "-" tag, and C is written under its tag c.
  EXPECT_EQ(MarshalString(rec), "A=\"x\"\tc=3");
}

TEST(MarshalString, NestedRecordsCarryTheWholePath) {
  Value inner = Value::Record("I", {{"leaf", "", true, V(Value::String("v"))}});
  Value middle = Value::Record("M", {{"inner", "", true, V(inner)}});
  Value outer = Value::Record(
      "O", {{"first", "", true, V(Value::Bool(true))}, {"outer", "", true, V(middle)}});
  EXPECT_EQ(MarshalString(outer), "first=true\touter.inner.leaf=\"v\"");
  Value viaRef = Value::Record("R", {{"p", "", true, V(Value::RecordRef(V(inner)))}});
  // The path through a reference starts at the field name p; the record's type name is never
  // written.
  EXPECT_EQ(MarshalString(viaRef), "p.leaf=\"v\"");
  // A TAB separates a field from a pair written before it, nested ones included;
  // an empty nested record writes no pair.
  Value empty = Value::Record("E", {});
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value::Record("R", {{"e", "", true, V(empty)}, {"b", "", true, V(Value::Int(1))}}), "b=1"},
      {Value::Record("R", {{"i", "", true, V(inner)}, {"b", "", true, V(Value::Int(1))}}),
       "i.leaf=\"v\"\tb=1"},
      {Value::Record("R", {{"e", "", true, V(Value::Map({}))}, {"i", "", true, V(inner)}}),
       "i.leaf=\"v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalString(c.v), c.want);
}

TEST(MarshalString, EmptyReferenceStopsAfterItsTab) {
  Value rec = Value::Record("T", {
                                     {"a", "", true, V(Value::Int(1))},
                                     {"p", "", true, V(Value::RecordRef(nullptr))},
                                     {"z", "", true, V(Value::Int(2))},
                                 });
  // The TAB after a=1 is already written when the empty reference stops the encoding, so z never
  // appears.
  EXPECT_EQ(MarshalString(rec), "a=1\t");
  EXPECT_EQ(MarshalString(Value::Pointer("0xc000")), "");
}

TEST(MarshalString, ValueRules) {
  // The time is 5 ms past a whole second, yet the expected text has no fraction.
  const WallTime t = WallTime(std::chrono::seconds(1709622489)) + std::chrono::milliseconds(5);
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value::Bool(false), "false"},
      {Value::Rune(65), "'A'"},
      {Value::Rune(0x110000), "'\xef\xbf\xbd'"},
      {Value::Time(t), "2024-03-05T07:08:09Z"},
      {Value::Int(-12), "-12"},
      {Value::Stringer("custom"), "custom"},
      {Value::StringList({"a", "b"}), "\"a;b\""},
      {Value::String("q\"\n\x7f"), "\"q\\\"\\n\\u007f\""},
      {Value::Other("2.5"), "n/a"},
  };
  for (const auto& c : cases) {
    Value rec = Value::Record("T", {{"k", "", true, V(c.v)}});
    // Each value is wrapped as field k of a record, so the pair rules apply; Other gives "n/a"
    // here but its own text at the top level.
    EXPECT_EQ(MarshalString(rec), "k=" + c.want);
  }
}

TEST(MarshalString, MapsAndTopLevelValues) {
  Value m = Value::Map(
      {{Value::Int(1), Value::String("one")}, {Value::String("k\n"), Value::Record("R", {})}});
  // The int key prints bare, the text key is written raw with its newline, and the record value
  // becomes "n/a".
  EXPECT_EQ(MarshalString(m), "1=\"one\"\tk\n=n/a");
  // At the top level, text is neither quoted nor escaped.
  EXPECT_EQ(MarshalString(Value::String("line\nbreak")), "line\nbreak");
  EXPECT_EQ(MarshalString(Value()), "");
  EXPECT_EQ(MarshalString(nullptr), "");
  EXPECT_EQ(MarshalString(Value::Other("2.5")), "2.5");
}

}  // namespace
}  // namespace korvane::log
