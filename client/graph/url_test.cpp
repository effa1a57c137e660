// Copyright korvane authors.
#include "client/graph/url.h"

#include <gtest/gtest.h>

namespace korvane::graph {
namespace {

TEST(ParseRequestURI, AcceptsAndSerialises) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"*", "*"},
      {"/", "/"},
      {"/search?q=shoes&page=2", "/search?q=shoes&page=2"},
      {"/p?", "/p?"},                        // a lone "?" is kept
      {"/a#b?c#d", "/a%23b?c#d"},            // "#" is no fragment separator here
      {"//not-a-host/x", "//not-a-host/x"},  // without scheme "//" starts a path
      {"/a b", "/a%20b"},                    // path re-encoded
      {"/caf%C3%A9", "/caf%C3%A9"},          // valid escapes kept as written
      {"/%7e", "/%7e"},
      {"C:\\tmp\\x.txt", "c:\\tmp\\x.txt"},  // scheme "c", opaque rest
      {"mailto:someone@example.org?x=1", "mailto:someone@example.org?x=1"},
      {"HTTP://Example.org:8080/a?b=c", "http://Example.org:8080/a?b=c"},
      {"https://user:pw@host/p", "https://user:pw@host/p"},
      {"https://user@host", "https://user@host"},
      {"https://user:@host/", "https://user:@host/"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"http:///x", "http:///x"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseRequestURI(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.status().message();
    EXPECT_EQ(u->String(), c.want) << c.in;
  }
}

TEST(ParseRequestURI, Rejects) {
  const char* cases[] = {
      "",                 // empty
      ":x",               // leading colon
      "abc",              // neither "/" nor a scheme
      "1a:b",             // a scheme starts with a letter
      "a b:c",            // blank before the colon: no scheme
      "/a\nb",            // control byte
      "/a\x7f",           // DEL
      "/a%zz",            // bad escape in the path
      "/a%4",             // cut escape
      "http://h:8x/",     // port of non-digits
      "http://[::1/",     // unclosed IPv6 literal
      "http://a b/",      // blank in host
      "http://us er@h/",  // blank in user information
      "http://%41/",      // escaped ASCII in host
  };
  for (const char* c : cases) EXPECT_FALSE(ParseRequestURI(c).ok()) << c;
}

TEST(ParseRequestURI, Parts) {
  Result<URL> u = ParseRequestURI("https://a%40b:p%3Aw@host:1/x%2Fy?q=1#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Scheme, "https");
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "a@b");
  EXPECT_EQ(u->User->Password, "p:w");
  EXPECT_TRUE(u->User->PasswordSet);
  EXPECT_EQ(u->User->String(), "a%40b:p%3Aw");
  EXPECT_EQ(u->Host, "host:1");
  EXPECT_EQ(u->Path, "/x/y");
  EXPECT_EQ(u->EscapedPath(), "/x%2Fy");
  EXPECT_EQ(u->RawQuery, "q=1#f");
}

// What ParseURL reads, String writes so that ParseURL reads it back the
// same: a path whose first slashes were written escaped stays a path beside
// bytes that must be escaped, and never becomes an authority.
TEST(ParseURL, ReferencesWithFragments) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/a?x=1#frag", "/a?x=1#frag"},
      {"relative/path?x", "relative/path?x"},
      {"//host/p", "//host/p"},
      {"https://h/p#a%20b", "https://h/p#a%20b"},
      {"", ""},
      {"%2F%2F\xd8(\xd1", "%2F%2F%D8(%D1"},
      {"%2F%2Fevil.example.com/x<", "%2F%2Fevil.example.com/x%3C"},
      {"/%2Fevil.example.com/a b?q=1#f", "/%2Fevil.example.com/a%20b?q=1#f"},
      {"%2f%2Fx\xff", "%2f%2Fx%FF"},
      {"http:/%2Fhost/x y", "http:/%2Fhost/x%20y"},
      {"/a%2Fb c", "/a%2Fb%20c"},  // an escaped "/" inside the path stays one
      {"///x y", "///x%20y"},
      {"//host/%2F%2Fx y", "//host/%2F%2Fx%20y"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.status().message();
    EXPECT_EQ(u->String(), c.want) << c.in;
    Result<URL> back = ParseURL(c.want);
    ASSERT_TRUE(back.ok()) << c.in << ": " << back.status().message();
    EXPECT_EQ(back->Scheme, u->Scheme) << c.in;
    EXPECT_EQ(back->HasAuthority, u->HasAuthority) << c.in;
    EXPECT_EQ(back->Host, u->Host) << c.in;
    EXPECT_EQ(back->Path, u->Path) << c.in;
    EXPECT_EQ(back->RawQuery, u->RawQuery) << c.in;
    EXPECT_EQ(back->Fragment, u->Fragment) << c.in;
    EXPECT_EQ(back->String(), c.want) << c.in;
  }
  EXPECT_FALSE(ParseURL("%61:b").ok());  // a colon in the first segment of a relative path
  EXPECT_FALSE(ParseURL("/a#%zz").ok());
}

TEST(ParseQuery, SplitsDecodesAndFails) {
  Result<QueryValues> q = ParseQuery("b=1&a=2;a=3&flag&&c+d=%41%2b&e==x");
  ASSERT_TRUE(q.ok());
  QueryValues want = {
      {"a", {"2", "3"}}, {"b", {"1"}}, {"flag", {""}}, {"c d", {"A+"}}, {"e", {"=x"}}};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(ParseQuery("a=1&x=%zz").ok());
  EXPECT_FALSE(ParseQuery("%g1=1").ok());
  EXPECT_TRUE(ParseQuery("").ok());
}

TEST(AnonymizeQuery, SeparatorsAsGiven) {
  // The profile anonymiser writes escaped separators, the trace intake plain ones.
  QueryValues v = {{"q", {"shoes"}}, {"page", {"2"}}, {"x", {"1", "2"}}, {"a b", {"z"}}};
  EXPECT_EQ(AnonymizeQuery(v, "%3D", "%26", "?"), "a b%3D?%26page%3D?%26q%3D?%26x%3D?%26x%3D?");
  EXPECT_EQ(AnonymizeQuery(v, "=", "&", "?"), "a b=?&page=?&q=?&x=?&x=?");
  EXPECT_EQ(AnonymizeQuery({}, "=", "&", "?"), "");
}

// The trace intake's form: a reference parsed with its fragment, plain separators.
TEST(AnonymizeQuery, TraceURIForm) {
  auto anonymizeURI = [](const std::string& raw) {
    Result<URL> u = ParseURL(raw);
    if (!u.ok() || u->RawQuery.empty()) return raw;
    Result<QueryValues> q = ParseQuery(u->RawQuery);
    u->RawQuery = AnonymizeQuery(q.ok() ? *q : RawQueryKeys(u->RawQuery), "=", "&", "?");
    return u->String();
  };
  const std::pair<std::string, std::string> cases[] = {
      {"/search?q=shoes&page=2", "/search?page=?&q=?"},
      {"/a?x=1&x=2", "/a?x=?&x=?"},
      {"/a?x=1;y=2", "/a?x=?&y=?"},
      {"/a?x=%zz", "/a?x=?"},  // a query that does not decode keeps its keys as sent
      {"/a?k%zz=1&a+b=2;k%zz", "/a?a+b=?&k%zz=?&k%zz=?"},
      {"/plain", "/plain"},
      {"https://h/p?t=1#frag", "https://h/p?t=?#frag"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(anonymizeURI(in), want) << in;
}

TEST(MaskUserinfo, PasswordOrNameOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://bob:secret@h/p", "https://?:?@h/p"},
      {"https://bob:@h/p", "https://?:?@h/p"},  // an empty password is still one
      {"https://bob@h/p", "https://?@h/p"},
      {"https://h/p", "https://h/p"},
      {"https://b%2Fo:x@h/b%2Fo:x@", "https://?:?@h/b%2Fo:x@"},  // the first occurrence only
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseRequestURI(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(MaskUserinfo(*u, u->String()), c.want) << c.in;
  }
}

}  // namespace
}  // namespace korvane::graph
