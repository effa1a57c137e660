// Copyright korvane authors.

#include "src/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/arena.h"

// Stands in for the engine's request memory.
void* kvn_request_calloc(size_t size) { return calloc(1, size); }

namespace {

// Every case uses an arena, so `release` must be false. The last case holds a NUL byte and
// unescaped bytes and must come back unchanged.
TEST(ReplaceBadChars, EscapesTheSevenCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=b&c", "a%3Db%26c"},
      {"\n\r%&+=@", "%0A%0D%25%26%2B%3D%40"},
      {"50% off", "50%25 off"},
      {"end=", "end%3D"},
      {std::string("x\0y\x01\xff?#", 7), std::string("x\0y\x01\xff?#", 7)},
  };
  // One arena serves every case and is destroyed once at the end.
  kvn_alloc_heap* arena = kvn_alloc_heap_create(64);
  for (const Case& c : cases) {
    const char* out = nullptr;
    size_t out_length = 0;
    bool release = kvn_replace_bad_chars(c.in.data(), c.in.size(), &out, &out_length, &arena);
    EXPECT_FALSE(release);
    EXPECT_EQ(std::string(out, out_length), c.out) << c.in;
    // Only a newly made buffer carries a terminator; unchanged input is returned as the caller's
    // own bytes.
    if (out != c.in.data()) {
      EXPECT_EQ(out[out_length], '\0');
    }
  }
  kvn_alloc_heap_destroy(&arena);
}

TEST(ReplaceBadChars, CleanTextComesBackAsTheSameBuffer) {
  const char text[] = "SELECT 1";
  const char* out = nullptr;
  size_t out_length = 0;
  EXPECT_FALSE(kvn_replace_bad_chars(text, 8, &out, &out_length, nullptr));
  EXPECT_EQ(out, text);
  EXPECT_EQ(out_length, 8u);
  // Zero length with a null `out_length` still sets `out` to the input.
  EXPECT_FALSE(kvn_replace_bad_chars(text, 0, &out, nullptr, nullptr));
  EXPECT_EQ(out, text);
}

TEST(ReplaceBadChars, WithoutArenaTheCallerReleases) {
  const char* out = nullptr;
  size_t out_length = 0;
  EXPECT_TRUE(kvn_replace_bad_chars("k=v", 3, &out, &out_length, nullptr));
  EXPECT_STREQ(out, "k%3Dv");
  EXPECT_EQ(out_length, 5u);
  free(const_cast<char*>(out));
}

// "/index.php" has a single slash and stays whole; the empty path gives an empty result.
TEST(ShortPath, KeepsLastDirectoryAndFile) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"index.php", "index.php"},
      {"/index.php", "/index.php"},
      {"/a/b/c.php", "b/c.php"},
      {"/var/www/app/src/Kernel.php", "src/Kernel.php"},
      {"a/b.php", "a/b.php"},
      {"/x/dir\nname/f.php", "dir name/f.php"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char* out = kvn_short_path(c.in);
    EXPECT_STREQ(out, c.out) << c.in;
    free(out);
  }
}

TEST(IdChar, SignExtendsBeforeTheModulo) {
  using korvane::ext::IdChar;
  EXPECT_EQ(IdChar(0), 'A');
  EXPECT_EQ(IdChar(61), '9');
  // 62 wraps back to the first letter.
  EXPECT_EQ(IdChar(62), 'A');
  // 0xff is -1: as unsigned 2^64 - 1, which is 15 modulo 62.
  EXPECT_EQ(IdChar(0xff), 'P');
  EXPECT_EQ(IdChar(0x80), 'M');  // -128: (2^64 - 128) % 62 == 12
}

TEST(MaskSecret, ShowsAtMostAShortPrefix) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "********"},
      {"abcdefgh", "ab********"},
      {"0123456789abcdef0123456789abcdef", "0123********"},
  };
  for (const Case& c : cases) {
    char out[32];
    korvane::ext::MaskSecret(c.in.data(), c.in.size(), out, sizeof(out));
    EXPECT_EQ(std::string(out), c.out);
  }
  char tiny[4];
  // Four bytes hold three characters: 11 / 4 keeps "se", one '*' fits, then the terminator.
  korvane::ext::MaskSecret("secretvalue", 11, tiny, sizeof(tiny));
  EXPECT_EQ(std::string(tiny), "se*");
}

TEST(ContainsIgnoreCase, MatchesAnyCase) {
  using korvane::ext::ContainsIgnoreCase;
  EXPECT_TRUE(ContainsIgnoreCase("Zend OPcache", "opcache"));
  EXPECT_TRUE(ContainsIgnoreCase("SuHoSin test fixture", "suhosin"));
  // A haystack shorter than the needle never matches.
  EXPECT_FALSE(ContainsIgnoreCase("suhosi", "suhosin"));
  EXPECT_FALSE(ContainsIgnoreCase(nullptr, "x"));
}

}  // namespace
