// Copyright korvane authors.
//
// Bounded, deterministic fuzzing of the profile reader: mutated fixtures and
// random bytes must never crash it, the in-memory, streamed and block readers
// must agree, and writing what was read must reach a fixed point after one round.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/threshold_headers_transformer.h"
#include "client/graph/threshold_transformer.h"
#include "testing/testing.h"

namespace korvane::graph {
namespace {

std::string readFixture(const std::string& name) {
  return korvane::testing::ReadFixture("client/graph/testdata/" + name);
}

// Returns 1 to 64 bytes per Read, whatever buffer is offered, so lines split at random points and
// the splitter's carry is exercised. At the end it returns kEndOfStream, which UnmarshallReader
// turns into Close.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string_view text, std::mt19937_64* rng) : text_(text), rng_(rng) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) return Status(StatusCode::kEndOfStream, "EOF");
    // k is the smallest of the request, the bytes left and 1 + rng % 64; for example rng % 64 ==
    // 10 with plenty left gives 11 bytes.
    size_t k = std::min({n, text_.size() - pos_, static_cast<size_t>(1 + (*rng_)() % 64)});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string_view text_;
  std::mt19937_64* rng_;
  size_t pos_ = 0;
};

// Bytes that mean something to the format.
constexpr char kInteresting[] = {'\n', '\r', ':', '/', '=',  '>',    ' ',    '@',    '?', '&',
                                 '-',  '+',  '0', '9', '\0', '\x7f', '\xff', '\xc3', 'T'};

// Makes 1 to 8 edits, each one of six kinds. The default kind inserts a run of up to 300 equal
// letters, which makes long lines and names.
std::string mutate(std::string s, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    // On an empty string pos is 0; the kinds that index into s skip an empty string, while
    // inserting at 0 is valid.
    size_t pos = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
        break;
      case 1:
        s.insert(pos, 1, kInteresting[rng() % sizeof(kInteresting)]);
        break;
      case 2:
        // std::string::erase stops at the end of the string, so a count past it removes only the
        // tail; substr below clamps its length the same way.
        if (!s.empty()) s.erase(pos, 1 + rng() % 16);
        break;
      case 3: {  // duplicate a slice somewhere else
        if (s.empty()) break;
        size_t len = 1 + rng() % 64;
        std::string slice = s.substr(pos, len);
        s.insert(rng() % (s.size() + 1), slice);
        break;
      }
      case 4:
        if (!s.empty()) s[pos] = kInteresting[rng() % sizeof(kInteresting)];
        break;
      default:
        s.insert(pos, std::string(1 + rng() % 300, static_cast<char>('a' + rng() % 26)));
    }
  }
  return s;
}

// The read's status is ignored: whatever was read before a failure is still written out.
std::string readAndWrite(std::string_view text, log::Logger* logger) {
  auto p = NewProfile(nullptr, "Linux fuzz");
  (void)UnmarshallReader(text, p.get(), logger);
  auto out = Marshall(*p);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

// The in-memory, streamed and block readers must return the same status and write the same text.
// Only the first logs, so the comparison covers results alone.
void check(const std::string& input, std::mt19937_64& rng, log::Logger* logger) {
  auto inMemory = NewProfile(nullptr, "Linux fuzz");
  Status a = UnmarshallReader(input, inMemory.get(), logger);
  auto streamed = NewProfile(nullptr, "Linux fuzz");
  ChunkReader reader(input, &rng);
  Status b = UnmarshallReader(&reader, streamed.get(), nullptr);
  ASSERT_EQ(a, b);
  auto fromBlocks = NewProfile(nullptr, "Linux fuzz");
  io::ChunkedBuffer blocks(1 + rng() % 64);
  blocks.Append(input);
  ASSERT_EQ(a, UnmarshallReader(std::move(blocks), fromBlocks.get(), nullptr));
  std::string first = *Marshall(*inMemory);
  ASSERT_EQ(first, *Marshall(*streamed));
  ASSERT_EQ(first, *Marshall(*fromBlocks));

  // Call names and taggers must cope with whatever names were read.
  auto hierarchy = std::make_shared<const Hierarchy>(inMemory->GetHierarchy());
  auto tagger = NewTagger({*NewTaggerFunc("a", "^App", hierarchy),
                           *NewTaggerFunc("b", "/[a-z]+::", hierarchy),
                           *NewTaggerFunc("c", "|App\\Base::run", hierarchy)});
  inMemory->Tag(*tagger);

  // The transformers must cope with whatever was read.
  (void)NewThresholdHeadersTransformer(2)->TransformProfile(inMemory.get());
  (void)NewThresholdTransformer(5, {"main"}, 0)->TransformGraph(&inMemory->Graph);
  (void)Marshall(*inMemory);

  // first itself is not compared with second; the check is that one further read-and-write of
  // second changes nothing.
  std::string second = readAndWrite(first, logger);
  ASSERT_EQ(readAndWrite(second, logger), second) << "input:\n" << input;
}

TEST(DecoderFuzz, MutatedAndRandomInputs) {
  std::vector<std::string> seeds = {
      readFixture("extension_sample.txt"), readFixture("prune_input.txt"),
      "file-format: KorvaneProbe\n\n==>main()//1 2 3 4 5\n\nType-A: B;C\n"};
  for (const auto& s : seeds) ASSERT_FALSE(s.empty());

  // Logging runs through a real logger with no handler, and with one.
  log::Logger quiet("fuzz");
  // The fixed seed makes every run identical, so any failure reproduces.
  std::mt19937_64 rng(20261214);
  constexpr int kRounds = 5000;
  for (int round = 0; round < kRounds; ++round) {
    std::string input = mutate(seeds[round % seeds.size()], rng);
    // Even rounds log through a real logger, odd rounds with none, covering both branches.
    check(input, rng, round % 2 == 0 ? &quiet : nullptr);
    // An ASSERT inside check returns only from check, so the loop stops here instead.
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < kRounds / 5; ++round) {
    std::string input(rng() % 2048, '\0');
    for (char& ch : input) ch = static_cast<char>(rng());
    // The valid first header block moves the random bytes past the format check and into call-line
    // parsing.
    if (round % 2 == 0) input = "file-format: KorvaneProbe\n\n" + input;
    check(input, rng, nullptr);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace korvane::graph
