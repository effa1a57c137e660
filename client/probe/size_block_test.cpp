// Copyright korvane authors.

// The size blocks as the agent reads them, from bytes as they arrive: fed
// whole, cut at any point or a byte at a time, a block gives one outcome, one
// body and one log, and leaves the bytes after it to what follows.

#include "client/probe/size_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "client/probe/protocol.h"
#include "testing/testing.h"

namespace korvane::probe {
namespace {

using ::testing::HasSubstr;

const Status kEOF(StatusCode::kEndOfStream, "EOF");

struct Outcome {
  Status result;
  std::string body = "old";
  std::string rest;  // the bytes left after the block
  std::string log;
};

// Feeds input cut at the points given (ascending), then the stream's end.
Outcome feed(std::string_view tag, std::string_view header, const std::string& input,
             const std::vector<size_t>& cuts) {
  testing::CapturedLog log;
  Outcome o;
  SizeBlockReader block(tag, header, &o.body, log.logger().get());
  std::string in;
  bool done = false;
  size_t from = 0;
  auto give = [&](size_t to) {
    in.append(input, from, to - from);
    from = to;
    if (!done) done = block.Feed(&in, Status::OK());
  };
  for (size_t to : cuts) give(to);
  give(input.size());
  if (!done) done = block.Feed(&in, kEOF);
  EXPECT_TRUE(done);
  o.result = block.result();
  o.rest = std::move(in);
  o.log = log.text();
  return o;
}

Outcome feedYaml(const std::string& input, const std::vector<size_t>& cuts = {}) {
  return feed(".korvane.yml", kYamlSizeHeader, input, cuts);
}

TEST(SizeBlocks, YamlBlockFormsWhateverThePieces) {
  const std::string longLine = "Korvane-Yaml-Size: " + std::string(5000, '1') + "\n";
  struct Case {
    std::string input;
    std::string error;
    std::string body;  // "old" when left as it was
    std::string rest;
    std::string log;
  };
  const Case cases[] = {
      {"Korvane-Yaml-Size: 0\n", "", "old", "",
       "DEBUG: [.korvane.yml] No file provided, continuing"},
      {"Korvane-Yaml-Size: 5\nabcdePROFILE", "", "abcde", "PROFILE",
       "DEBUG: [.korvane.yml] Successfully read 5 bytes"},
      {"Korvane-Yaml-Size: 3\r\nabc", "", "abc", "", "Successfully read 3 bytes"},
      {"Korvane-Yaml-Size: 5\nabc", "unexpected EOF", "", "",
       "ERROR: [.korvane.yml] Error while reading data: unexpected EOF"},
      {"Korvane-Yaml-Size: 5\n", "EOF", "", "", "Error while reading data: EOF"},
      {"Korvane-Yaml-Size: 70000\n" + std::string(70000, 'z'), "", std::string(70000, 'z'), "",
       "DEBUG: [.korvane.yml] Successfully read 70000 bytes"},
      {"Korvane-Yaml-Size: -1\nx", "invalid size -1", "old", "x",
       "ERROR: [.korvane.yml] Error while extracting size: invalid size -1"},
      {"Korvane-Yaml-Size: abc\n", "invalid number \"abc\": invalid syntax", "old", "",
       "ERROR: [.korvane.yml] Error while extracting size: invalid number"},
      {"Korvane-Yaml-Size: 16777217\n" + std::string(10, 'x'),
       "size 16777217 exceeds the limit of 16777216 bytes", "old", std::string(10, 'x'),
       "Error while extracting size"},
      {"Korvane-Yaml-Size: 99999999999999999999999\n",
       "invalid number \"99999999999999999999999\": value out of range", "old", "",
       "Error while extracting size"},
      {longLine, "line too long", "old", longLine.substr(4096),
       "Error while extracting size: line too long"},
      {"Korvane-Yaml-Size: 4", "EOF", "old", "", "Error while extracting size: EOF"},
      {"Korv", "EOF", "old", "Korv", "ERROR: [.korvane.yml] Error while reading from probe: EOF"},
      // A missing header consumes nothing: the next block may be there.
      {"Composer-Lock-Size: 3\nxyz", "Korvane-Yaml-Size header missing", "old",
       "Composer-Lock-Size: 3\nxyz",
       "ERROR: [.korvane.yml] Invalid header Composer-Lock-Size: (\"Korvane-Yaml-Size\" expected)"},
  };
  for (const auto& c : cases) {
    const std::string name = c.input.substr(0, 30);
    const Outcome whole = feedYaml(c.input);
    EXPECT_EQ(whole.result.message(), c.error) << name;
    EXPECT_EQ(whole.body, c.body) << name;
    EXPECT_EQ(whole.rest, c.rest) << name;
    EXPECT_THAT(whole.log, HasSubstr(c.log)) << name;
    EXPECT_THAT(whole.log, HasSubstr("DEBUG: [.korvane.yml] Reading from probe")) << name;

    // Two pieces cut anywhere (a few places in a long input), and single bytes.
    std::vector<std::vector<size_t>> cutsList;
    if (c.input.size() <= 256) {
      for (size_t at = 0; at <= c.input.size(); ++at) cutsList.push_back({at});
    } else {
      for (size_t at : {size_t{1}, size_t{19}, size_t{20}, c.input.size() / 2}) {
        cutsList.push_back({at});
      }
    }
    std::vector<size_t> bytes;
    for (size_t at = 1; at < c.input.size(); ++at) bytes.push_back(at);
    cutsList.push_back(bytes);
    for (const auto& cuts : cutsList) {
      const Outcome o = feedYaml(c.input, cuts);
      ASSERT_EQ(o.result, whole.result) << name << " cut at " << cuts[0];
      ASSERT_EQ(o.body, whole.body) << name << " cut at " << cuts[0];
      ASSERT_EQ(o.rest, whole.rest) << name << " cut at " << cuts[0];
      ASSERT_EQ(o.log, whole.log) << name << " cut at " << cuts[0];
    }
  }
}

// A block refused for its header leaves its bytes to the next reader, and the
// bytes after the last block are the profile stream's.
TEST(SizeBlocks, RefusedYamlHeaderLeavesLockBlockReadable) {
  testing::CapturedLog log;
  std::string in = "Composer-Lock-Size: 3\nxyzPROFILE";
  std::string yaml, lock;
  SizeBlockReader yamlBlock(".korvane.yml", kYamlSizeHeader, &yaml, log.logger().get());
  ASSERT_TRUE(yamlBlock.Feed(&in, Status::OK()));
  EXPECT_EQ(yamlBlock.result().message(), "Korvane-Yaml-Size header missing");
  SizeBlockReader lockBlock("composer.lock", kComposerLockSizeHeader, &lock, log.logger().get());
  ASSERT_TRUE(lockBlock.Feed(&in, Status::OK()));
  EXPECT_TRUE(lockBlock.result().ok());
  EXPECT_EQ(lock, "xyz");
  EXPECT_EQ(in, "PROFILE");
  EXPECT_THAT(log.text(), HasSubstr("DEBUG: [composer.lock] Successfully read 3 bytes"));
}

// A peer that announces the largest block and sends a little of it keeps no
// file. The bound charges what it announced from its header on: a block that
// would pass the bound is read and dropped (the file left out), and a reader
// that goes before its body's end gives its charge back.
TEST(SizeBlocks, AnnouncedSizeIsChargedToTheBound) {
  const std::string announced = "Korvane-Yaml-Size: " + std::to_string(kMaxProjectFileSize) + "\n" +
                                std::string(100 << 10, 'y');
  const Outcome o = feedYaml(announced);
  EXPECT_EQ(o.result.message(), "unexpected EOF");
  EXPECT_EQ(o.body, "") << "a cut file is no file";

  HeldBytes held(kMaxProjectFileSize + 10);
  testing::CapturedLog log;
  std::string yaml, lock;
  auto yamlBlock = std::make_unique<SizeBlockReader>(".korvane.yml", kYamlSizeHeader, &yaml,
                                                     log.logger().get(), &held);
  std::string in = announced;
  EXPECT_FALSE(yamlBlock->Feed(&in, Status::OK()));
  EXPECT_EQ(held.Held(), kMaxProjectFileSize);

  SizeBlockReader lockBlock("composer.lock", kComposerLockSizeHeader, &lock, log.logger().get(),
                            &held);
  in = "Composer-Lock-Size: 20\n" + std::string(20, 'z') + "PROFILE";
  ASSERT_TRUE(lockBlock.Feed(&in, Status::OK()));
  EXPECT_FALSE(lockBlock.result().ok());
  EXPECT_EQ(lock, "");
  EXPECT_EQ(in, "PROFILE") << "the skipped file's bytes are read";
  EXPECT_THAT(log.text(), HasSubstr("[composer.lock] Skipping the file (20 bytes)"));

  yamlBlock.reset();
  EXPECT_EQ(held.Held(), 0u);
  EXPECT_EQ(yaml, "");
}

}  // namespace
}  // namespace korvane::probe
