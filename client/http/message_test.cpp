// Copyright korvane authors.
#include "client/http/message.h"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// Addresses that fail to parse are the ones that end up in error logs, so the
// redaction must not depend on the address being valid.
TEST(RedactURL, MasksCredentialsWhateverTheAddressLooksLike) {
  struct {
    const char *in, *want;
  } cases[] = {
      // Passwords holding the bytes that end an authority.
      {"http://user:pa/ss@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:pa?ss@proxy:3128/x", "http://user:xxxxx@proxy:3128/x"},
      {"http://user:pa#ss@proxy", "http://user:xxxxx@proxy"},
      {"http://user:a/b?c#d@e@proxy.example:8080/p?q=1",
       "http://user:xxxxx@proxy.example:8080/p?q=1"},
      // No scheme.
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"user:se/cret@proxy", "user:xxxxx@proxy"},
      // A token as the user name.
      {"https://TOKEN@host/x", "https://xxxxx@host/x"},
      {"https://a@h/x", "https://xxxxx@h/x"},
      {"https://tok3n@[::1", "https://xxxxx@[::1"},
      // Credential-like query members; others stay.
      {"https://h/x?token=abc&page=2", "https://h/x?token=xxxxx&page=2"},
      {"https://h/x?a=1&API_KEY=k;password=p&signature=s#frag",
       "https://h/x?a=1&API_KEY=xxxxx;password=xxxxx&signature=xxxxx#frag"},
      {"https://u:p@h/x?Auth=z&empty=", "https://u:xxxxx@h/x?Auth=xxxxx&empty="},
      // Already right before, and kept right.
      {"https://a:b@h/x?q=c:d@e", "https://a:xxxxx@h/x?q=c:d@e"},
      {"https://h:443/p@q", "https://h:443/p@q"},
      {"https://a:b:c@d@h", "https://a:xxxxx@h"},
      {"https://h/x", "https://h/x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& cs : cases) EXPECT_EQ(RedactURL(cs.in), cs.want) << cs.in;
}

TEST(RedactURL, AddressesInsideFreeText) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://user:se/cr?et#x@127.0.0.1:9'",
       "Unsupported proxy syntax in 'http://user:xxxxx@127.0.0.1:9'"},
      {"GET https://tok@h/x: Could not resolve proxy: p",
       "GET https://xxxxx@h/x: Could not resolve proxy: p"},
      {"two: \"http://a:b@h\" and http://c:d@i/x",
       "two: \"http://a:xxxxx@h\" and http://c:xxxxx@i/x"},
      {"no address here", "no address here"},
      {"://", "://"},
  };
  for (const auto& cs : cases) EXPECT_EQ(RedactText(cs.in), cs.want) << cs.in;
}

}  // namespace
}  // namespace korvane::http
