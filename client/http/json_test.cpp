// Copyright korvane authors.
#include "client/http/json.h"

#include <gtest/gtest.h>

namespace korvane::http::json {
namespace {

// Nested record used as the value type of Rec's map, so decoding a map member goes through the
// JSONRecord overload of Decode.
struct Inner {
  int64_t n = 0;
  Status DecodeJSON(const Object& o) { return o.Field("n", &n); }
};

// Each field starts at a value that no test document produces ("unset", -1), so an assertion can
// tell a member that was skipped from one that was decoded.
struct Rec {
  std::string name = "unset";
  int64_t count = -1;
  double ratio = -1;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, Inner> inner;
  // Members are read in this order, and the first failing Field ends decoding, leaving the later
  // fields at their start values.
  Status DecodeJSON(const Object& o) {
    KVN_RETURN_IF_ERROR(o.Field("name", &name));
    KVN_RETURN_IF_ERROR(o.Field("count", &count));
    KVN_RETURN_IF_ERROR(o.Field("ratio", &ratio));
    KVN_RETURN_IF_ERROR(o.Field("flag", &flag));
    KVN_RETURN_IF_ERROR(o.Field("list", &list));
    return o.Field("inner", &inner);
  }
};

TEST(JsonLenientTest, MemberMatching) {
  struct {
    const char* doc;
    const char* name;
    int64_t count;
  } cases[] = {
      {R"({"Name":"a","name":"b"})", "b", -1},
      {R"({"name":"b","NAME":"a"})", "a", -1},
      {R"({"name":"b","NAME":null})", "b", -1},  // null is absent
      {R"({"nAmE":"x","COUNT":3,"unknown":[1,2]})", "x", 3},
      {R"({"count":9223372036854775807})", "unset", INT64_MAX},
  };
  // For {"name":"b","NAME":"a"} both members match and are applied in document order, so "a" wins.
  // In the last case 9223372036854775807 is parsed as unsigned but still fits int64_t, while name
  // stays "unset".
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(Unmarshal(c.doc, &r).ok()) << c.doc;
    EXPECT_EQ(r.name, c.name) << c.doc;
    EXPECT_EQ(r.count, c.count) << c.doc;
  }
}

TEST(JsonLenientTest, WrongTypesFailTheRecord) {
  // Each document breaks one rule: a number for a string, 1.0 or 1e2 for an integer (floats fail
  // even when whole), one past INT64_MAX or a string for an integer, 1 for a bool, a string or a
  // number element for the list, a string n inside an inner record, an array for the map, and a
  // top level that is not an object.
  const char* bad[] = {
      R"({"name":1})",
      R"({"count":1.0})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"count":"1"})",
      R"({"flag":1})",
      R"({"list":"a"})",
      R"({"list":[1]})",
      R"({"inner":{"a":{"n":"x"}}})",
      R"({"inner":[]})",
      R"([])",
      R"("x")",
  };
  for (const char* doc : bad) {
    Rec r;
    Status st = Unmarshal(doc, &r);
    EXPECT_FALSE(st.ok()) << doc;
  }
  Rec r;
  // A syntax error fails in Parse, before any decoding starts.
  EXPECT_FALSE(Unmarshal("{not json", &r).ok());
}

TEST(JsonLenientTest, NestedAndNumbers) {
  Rec r;
  // "ratio":2 is an integer yet decodes into a double, and "N" reaches Inner's field "n" through
  // case-insensitive matching.
  ASSERT_TRUE(
      Unmarshal(R"({"ratio":2,"list":["a","b"],"inner":{"x":{"N":4}},"flag":true})", &r).ok());
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.inner["x"].n, 4);
  EXPECT_TRUE(r.flag);
}

TEST(JsonLenientTest, EncodeEscapesMarkupAndBadUtf8) {
  // Json is ordered_json, so "b" stays before "a" in the output. The lone byte 0xff is not valid
  // UTF-8 and comes out as EF BF BD, the encoding of U+FFFD.
  Json j = {{"b", "<a&b>"}, {"a", std::string("\xff")}};
  EXPECT_EQ(Encode(j), "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace korvane::http::json

namespace korvane::http::json {
namespace {

// In the last document the string holds 1000 "[" and an escaped quote. The scan skips the byte
// after each backslash, so the string stays open until its real closing quote and none of those
// brackets count.
TEST(JsonLenientTest, DeepNestingIsRefusedBeforeParsing) {
  // Depth 512 equals kMaxDepth and passes, because only a depth above it is refused.
  EXPECT_TRUE(Parse(std::string(512, '[') + std::string(512, ']')).ok());
  // Nesting this deep is refused by the pre-scan alone, so the parser never recurses over it.
  auto deep = Parse(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().message(), "invalid JSON: nested too deeply");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(1000, '[') + "\\\"\"]").ok());
}

}  // namespace
}  // namespace korvane::http::json

namespace korvane::http::json {
namespace {

// A number past a double's range is refused by the parser with an exception of
// another family than the syntax errors; it must come back as an error value.
TEST(JsonLenientTest, NumbersPastADoubleAreErrorsNotCrashes) {
  // 1e400 and 3e999 overflow a double and raise out_of_range rather than parse_error. Parse must
  // turn each one into an error value, and Unmarshal must pass that error on.
  const char* docs[] = {
      "1e400",
      "-1e400",
      R"({"message":"x","code":1e400})",
      R"({"publicKeys":[{"publicKey":"K","expires":-1e400}]})",
      R"([1, 2, 3e999])",
  };
  for (const char* doc : docs) {
    auto j = Parse(doc);
    ASSERT_FALSE(j.ok()) << doc;
    EXPECT_NE(j.status().message().find("invalid JSON"), std::string::npos) << j.status().message();
    Rec r;
    EXPECT_FALSE(Unmarshal(doc, &r).ok()) << doc;
  }
  // The largest finite numbers still parse.
  EXPECT_TRUE(Parse("[1.7976931348623157e308, -1.7976931348623157e308, 1e-400]").ok());
}

}  // namespace
}  // namespace korvane::http::json
