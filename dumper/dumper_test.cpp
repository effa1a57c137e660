// Copyright korvane authors.

#include "dumper/dumper.h"

#include <gtest/gtest.h>

#include <cctype>

#include "dumper/renderers.h"

namespace korvane::dumper {
namespace {

// Literal escape byte, so the colored expectations below can be spelled as adjacent string
// literals.
#define ESC "\x1b"

// Addresses vary from run to run: "0x" and 8 or more hex digits become "0xADDR".
std::string maskAddresses(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "0x") == 0) {
      size_t j = i + 2;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) j++;
      if (j - i - 2 >= 8) {
        out += "0xADDR";
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// caller is passed through to Fdump; private record fields are shown only when it names the module
// of their type.
std::string plain(std::vector<Value> v, std::string_view caller = "") {
  io::StringWriter w;
  Fdump(w, v, caller);
  return w.str();
}

std::string colored(std::vector<Value> v) {
  io::StringWriter w;
  FdumpColor(w, v);
  return w.str();
}

// Built once on first use and shared by every test, so all structs here carry the same named type
// "main.T".
TypePtr T() {
  static const TypePtr t = NamedType(Kind::kStruct, "main", "T");
  return t;
}

// Builds []int{1, ..., n}; ints(3) gives three elements 1, 2 and 3.
Value ints(int n) {
  std::vector<Value> e;
  for (int i = 1; i <= n; i++) e.push_back(Value::Int(i));
  return Value::Slice(BasicType(Kind::kInt), e);
}

TEST(Dumper, PlainTable) {
  auto any = BasicType(Kind::kInterface);
  auto str = BasicType(Kind::kString);
  // Expected text for 31 ints: the first 30 share one line after "{\n " (giving two spaces before
  // "1"), and the 31st starts its own indented line before the closing brace.
  std::string thirtyOne = "[]int{\n ";
  for (int i = 1; i <= 30; i++) thirtyOne += " " + std::to_string(i) + ",";
  thirtyOne += "\n  31,\n} // len=31";
  std::vector<std::pair<Value, Value>> many;
  // Keys run "Aa".."Az", then "Ba".."Be" (i=26 gives 'B','a'; i=30 gives 'B','e'), so insertion
  // order already equals sorted order and the 31st entry wraps like the list above.
  std::string manyOut = "map[string]int{\n ";
  for (int i = 0; i < 31; i++) {
    char k[3] = {static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26), 0};
    many.emplace_back(Value::String(k), Value::Int(i));
    manyOut += (i == 30 ? std::string("\n  ") : std::string(" ")) + "\"" + k +
               "\": " + std::to_string(i) + ",";
  }
  manyOut += "\n}";

  // Each case feeds several values to one Fdump call; the outputs are joined by newlines, and map
  // keys appear sorted whatever the input order ("n" before "i" in, "i" before "n" out).
  struct {
    std::vector<Value> in;
    std::string want;
  } cases[] = {
      {{Value::String("abc")}, "\"abc\""},
      {{Value()}, "<invalid>"},
      {{Value::String("a"), Value::Int(1)}, "\"a\"\n1"},
      {{Value::Signed(Kind::kInt64, 5)}, "int64(5)"},
      {{Value::Int(5)}, "5"},
      {{Value::Map(str, any,
                   {{Value::String("n"), Value::Interface(Value::Signed(Kind::kInt64, 5))},
                    {Value::String("i"), Value::Interface(Value::Int(5))}})},
       "map[string]interface {}{\"i\": 5, \"n\": int64(5),}"},
      {{ints(3)}, "[]int{1, 2, 3,} // len=3"},
      {{ints(31)}, thirtyOne},
      {{Value::NilSlice(BasicType(Kind::kInt))}, "nil // []int"},
      {{Value::Map(str, any,
                   {{Value::String("b"), Value::Interface(Value::String("y"))},
                    {Value::String("a"), Value::Interface(Value::Bool(true))}})},
       "map[string]interface {}{\"a\": true, \"b\": \"y\",}"},
      {{Value::Map(str, BasicType(Kind::kInt), many)}, manyOut},
      {{Value::Map(str, BasicType(Kind::kInt), {})}, "map[string]int{}"},
      {{Value::NilMap(str, BasicType(Kind::kInt))}, "nil // map[string]int"},
      {{Value::Struct(T(), {{"Count", true, Value::Signed(Kind::kInt64, 5)}})},
       "main.T{\n  Count: 5, // int64\n}"},
      {{Value::Struct(T(),
                      {{"P", true, Value::NilPointer(T())}, {"I", true, Value::NilInterface()}})},
       "main.T{\n  P: nil, // &main.T\n  I: nil,\n}"},
      {{Value::NilPointer(T())}, "nil // &main.T"},
      {{Value::Struct(AnonymousStruct("struct { A int }"), {{"A", true, Value::Int(1)}})},
       "struct { A int }{ // anonymous struct\n  A: 1,\n}"},
      {{Value::Float64(1.5), Value::Float32(0.1f), Value::Unsigned(Kind::kUint8, 200)},
       "1.5\nfloat32(0.1)\nuint8(200)"},
      {{Value::Complex(Kind::kComplex128, 1, 2), Value::Complex(Kind::kComplex64, 3, 0)},
       "complex(1, 2)\ncomplex64(3)"},
      {{Value::Unsigned(Kind::kUintptr, 255)}, "uintptr(0xff)"},
      {{Value::Chan(ChanDir::kRecv, BasicType(Kind::kInt), 0, 0)}, "nil // <-chan int"},
      {{Value::Chan(ChanDir::kBoth, BasicType(Kind::kInt), 0x10, 4)}, "make(chan int, 4)"},
      {{Value::Func("func(int) error", 0), Value::Func("func()", 0x20)},
       "nil // func(int) error\nfunc()"},
      {{Value::Array(BasicType(Kind::kUint16), {Value::Unsigned(Kind::kUint16, 7)})},
       "[1]uint16{7,}"},
      {{Value::Slice(BasicType(Kind::kInt64), {Value::Signed(Kind::kInt64, 7)})},
       "[]int64{7,} // len=1"},
      {{IPValue("127.0.0.1")}, "net.IP{\n\"127.0.0.1\"\n}"},
  };
  for (auto& c : cases) EXPECT_EQ(plain(c.in), c.want);
}

// Every styled part is framed by its own SGR start and the reset ESC "[m"; punctuation, field
// names and comment slashes stay unstyled.
TEST(Dumper, ColorString) {
  EXPECT_EQ(colored({Value::String("abc")}), ESC "[1;38;5;208m\"" ESC "[m" ESC "[1;38;5;113mabc" ESC
                                                 "[m" ESC "[1;38;5;208m\"" ESC "[m");
  EXPECT_EQ(colored({Value::Signed(Kind::kInt64, 5)}),
            ESC "[38;5;170mint64" ESC "[m(" ESC "[1;38;5;38m5" ESC "[m)");
  EXPECT_EQ(colored({Value::NilSlice(BasicType(Kind::kInt))}),
            ESC "[38;5;245mnil" ESC "[m // []" ESC "[38;5;170mint" ESC "[m");
  EXPECT_EQ(colored({Value::Struct(T(), {{"Count", true, Value::Signed(Kind::kInt64, 5)}})}),
            ESC "[38;5;38mmain.T" ESC "[m{\n  Count: " ESC "[1;38;5;38m5" ESC "[m, // " ESC
                "[38;5;170mint64" ESC "[m\n}");
}

TEST(Dumper, SharedReferencesAndCycles) {
  // The struct points back to itself through Next, so only the label mechanism keeps the dump
  // finite.
  auto node = std::make_shared<Value>();
  *node =
      Value::Struct(T(), {{"Next", true, Value::Pointer(node, T())}, {"N", true, Value::Int(1)}});
  // The first visit prints the label p0 and the masked address; the second visit, through Next,
  // prints only p0.
  EXPECT_EQ(maskAddresses(plain({Value::Pointer(node, T())})),
            "&main.T{ // p0 (0xADDR)\n  Next: p0,\n  N: 1,\n}");

  // A list reached twice: the second occurrence is its label only.
  Value shared = ints(2);
  // The test expects B to print as p0, so the dumper treats both fields as one reference and
  // labels it even though it is a list, not a pointer.
  auto holder =
      std::make_shared<Value>(Value::Struct(T(), {{"A", true, shared}, {"B", true, shared}}));
  EXPECT_EQ(plain({*holder}), "main.T{\n  A: []int{1, 2,}, // len=2\n  B: p0,\n}");

  // A pointer met once carries its address but no label.
  auto leaf = std::make_shared<Value>(Value::Struct(T(), {{"N", true, Value::Int(2)}}));
  // A single visit gets no label, yet the pointer still shows its address in the brace comment.
  EXPECT_EQ(maskAddresses(plain({Value::Pointer(leaf, T())})), "&main.T{ // (0xADDR)\n  N: 2,\n}");
  // node holds a shared_ptr to itself through Next; without clearing, its count never drops to
  // zero and it leaks.
  node->fields().clear();  // break the cycle so the nodes are freed
}

TEST(Dumper, PrivateFieldsShowOnlyToTheirModule) {
  // The bool after each name marks the field as exported; "priv" is false, so it is hidden from
  // every caller except module "main".
  Value v = Value::Struct(T(), {{"Pub", true, Value::Int(1)}, {"priv", false, Value::Int(2)}});
  EXPECT_EQ(plain({v}), "main.T{\n  Pub: 1,\n}");
  EXPECT_EQ(plain({v}, "other"), "main.T{\n  Pub: 1,\n}");
  EXPECT_EQ(plain({v}, "main"), "main.T{\n  Pub: 1,\n  priv: 2,\n}");
}

TEST(Dumper, TimeRenderer) {
  // With utc=true the zone prints as "UTC (Z)", and the seconds since the epoch go into the field
  // comment.
  WallTime t = WallTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(plain({TimeValue(t, true)}),
            "time.Time{\n  date: \"2023-11-14 22:13:20 UTC (Z)\", // @1700000000\n}");
  // 120000 microseconds format as "120000", and trailing zeros are trimmed, giving ".12".
  EXPECT_EQ(plain({TimeValue(t + std::chrono::microseconds(120000), true)}),
            "time.Time{\n  date: \"2023-11-14 22:13:20.12 UTC (Z)\", // @1700000000\n}");
  // TZ must be set and tzset called before localtime_r uses the new zone; the expected "+05:30"
  // comes from a 19800-second offset.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(plain({TimeValue(t)}),
            "time.Time{\n  date: \"2023-11-15 03:43:20 IST (+05:30)\", // @1700000000\n}");
  // Runs even when the EXPECT above fails, because EXPECT does not abort, so later tests see the
  // default zone.
  unsetenv("TZ");
  tzset();
}

TEST(Dumper, HttpRenderersMaskCredentials) {
  HttpRequest req;
  req.url = "https://example.test/a?b=c";
  req.method = "POST";
  req.contentLength = 5;
  req.headers = {{"Authorization", {"Bearer secret"}},
                 {"Content-Type", {"application/json"}},
                 {"X-Trace", {"1", "2"}}};
  req.body = "{\"a\"}";
  // Authorization is masked, each X-Trace value gets its own line, and headers follow the map's
  // byte order.
  EXPECT_EQ(plain({HttpRequestValue(req)}),
            "http.Request{\n"
            "  URL: \"https://example.test/a?b=c\",\n"
            "  Method: \"POST\",\n"
            "  Proto: \"HTTP/1.1\",\n"
            "  ContentLength: 5, // int64\n"
            "  Headers: {\n"
            "    \"Authorization\": \"***\",\n"
            "    \"Content-Type\": \"application/json\",\n"
            "    \"X-Trace\": \"1\",\n"
            "    \"X-Trace\": \"2\",\n"
            "  },\n"
            "  Body: \"{\"a\"}\",\n"
            "}");
  // The check tests an exact "/json" suffix, so a charset parameter turns the body into
  // "<BINARY>".
  req.headers = {{"Content-Type", {"application/json; charset=utf-8"}}};
  EXPECT_NE(plain({HttpRequestValue(req)}).find("  Body: \"<BINARY>\",\n"), std::string::npos);
  req.headers = {{"Content-Type", {"text/plain"}}};
  // For a text body whose read failed, the request renderer leaves out the Body field entirely.
  req.bodyError = Error("read failed");
  EXPECT_EQ(plain({HttpRequestValue(req)}).find("Body"), std::string::npos);

  HttpResponse resp;
  resp.transferEncoding = {"chunked"};
  resp.contentLength = -1;
  resp.headers = {{"Set-Cookie", {"sid=1"}}};
  // A chunked first encoding with length -1 yields an invalid Body tagged "streamed"; StatusCode
  // goes through Value::Int, so it shows no int64 comment.
  EXPECT_EQ(plain({HttpResponseValue(resp)}),
            "http.Response{\n"
            "  Status: \"200 OK\",\n"
            "  StatusCode: 200,\n"
            "  Proto: \"HTTP/1.1\",\n"
            "  TransferEncoding: []string{\"chunked\",}, // len=1\n"
            "  ContentLength: -1, // int64\n"
            "  Headers: {\n"
            "    \"Set-Cookie\": \"***\",\n"
            "  },\n"
            "  Body: <invalid>, // streamed\n"
            "}");
  EXPECT_TRUE(isContentTypeTextSafe("application/xhtml+xml"));
  EXPECT_FALSE(isContentTypeTextSafe("application/octet-stream"));
}

struct LongLines : Dumpable {
  // Trailing blanks and the tab are trimmed and the blank line is kept; the 70000-byte line
  // exceeds the line limit, so the dump gets the "token too long" comment and nothing after it,
  // "lost" included, appears.
  void Dump(State& s) const override {
    s.Pad();
    (void)s.Write("first   \t\n\n");
    (void)s.Write(std::string(70000, 'x') + "\nlost\n");
  }
};

struct Pretty : Dumpable {
  void Dump(State& s) const override {
    s.DumpStructField("A", Value::Int(1));
    // A line holding only blanks comes out empty, which is the second "\n" in the expected text.
    s.Pad();
    (void)s.Write("  \n");
  }
};

// Renders a list one element per line, with an optional comment pending.
struct OnePerLine : Dumpable {
  // Empty by default; the expected output shows that an empty pending comment adds nothing.
  std::string comment;
  void Dump(State& s) const override {
    s.ForceNewLines(true);
    s.AddComment(comment);
    s.Dump(Value::Slice(BasicType(Kind::kInt), {Value::Int(1)}));
  }
};

TEST(Dumper, CustomRendering) {
  auto t = NamedType(Kind::kStruct, "main", "Custom");
  EXPECT_EQ(plain({Value::FromDumpable(t, std::make_shared<Pretty>())}),
            "main.Custom{\n  A: 1,\n\n}");
  EXPECT_EQ(plain({Value::FromDumpable(t, std::make_shared<LongLines>())}),
            "main.Custom{ // Invalid input: token too long\n  first\n\n}");
  auto named = NamedType(Kind::kInt, "main", "Level");
  // Keyed by the type text "main.Level", so any value of that type, not only this sample, uses the
  // lambda.
  RegisterCustomDumper(Value::Int(0).WithType(named), [](State& s, const Value& v) {
    s.DumpString(v.integer() == 3 ? "ERROR" : "?");
  });
  EXPECT_EQ(plain({Value::Int(3).WithType(named)}), "main.Level{\n\"ERROR\"\n}");

  // Forced new lines write pending comments after the brace, and nothing when none are pending.
  struct {
    std::string comment, want;
  } lines[] = {
      {"", "main.Custom{ // len=1\n[]int{\n    1,\n  }\n}"},
      {"note", "main.Custom{ // len=1\n[]int{ // note\n    1,\n  }\n}"},
  };
  for (const auto& c : lines) {
    auto d = std::make_shared<OnePerLine>();
    d->comment = c.comment;
    EXPECT_EQ(plain({Value::FromDumpable(t, d)}), c.want);
  }
}

}  // namespace
}  // namespace korvane::dumper
