// Copyright korvane authors.

#include "client/graph/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/threshold_headers_transformer.h"
#include "testing/growth.h"
#include "testing/testing.h"

namespace korvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps every record's level and message.
class CaptureHandler final : public log::HandlerInterface {
 public:
  void Close() override {}
  std::shared_ptr<log::Formatter> GetFormatter() const override { return nullptr; }
  // Trace is the lowest level, so every record reaches Handle.
  log::Severity GetSeverity() const override { return log::Severity::kTrace; }
  // Stored as "LEVEL message"; errors() and HeadersAreLoggedAtTheirLevel match against this form.
  void Handle(log::Record r) override { lines.push_back(r.LevelName + " " + r.Message); }
  Status PopProcessor() override { return Status::OK(); }
  void PushProcessor(std::shared_ptr<log::Processor>) override {}
  // Accepting every severity keeps the logger from filtering anything before Handle.
  bool Accepts(log::Severity) const override { return true; }
  void SetFormatter(std::shared_ptr<log::Formatter>) override {}
  void SetSeverity(log::Severity) override {}

  std::vector<std::string> lines;
};

struct Logged {
  // The handler is attached once, so every record the logger emits during a test lands in lines.
  Logged() : handler(std::make_shared<CaptureHandler>()), logger("test") {
    logger.PushHandler(handler);
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : handler->lines) {
      // Only error records are kept, with the six-byte "ERROR " prefix removed.
      if (l.starts_with("ERROR ")) out.push_back(l.substr(6));
    }
    return out;
  }
  std::shared_ptr<CaptureHandler> handler;
  log::Logger logger;
};

std::string readFixture(const std::string& name) {
  return korvane::testing::ReadFixture("client/graph/testdata/" + name);
}

// No transformer, and a non-empty OS header so that Marshall accepts the profile.
std::unique_ptr<Profile> newProfile() { return NewProfile(nullptr, "Linux test"); }

// A failed write is recorded through EXPECT and gives "", so comparisons that follow fail instead
// of dereferencing an error.
std::string marshall(const Profile& p, const MarshallOptions& options = {}) {
  auto out = Marshall(p, options);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

// Hands out its text a few bytes at a time, then an optional failure.
class ChunkReader final : public io::Reader {
 public:
  // The default end status is end-of-stream; tests pass another status to inject a read failure
  // after the text.
  ChunkReader(std::string text, size_t chunk, Status end = Status(StatusCode::kEndOfStream, "EOF"))
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once all the text is out, every further Read returns end_ instead of a count.
    if (pos_ == text_.size()) return end_;
    // Each read is bounded by the caller's buffer, the chunk size and what remains of the text.
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t chunk_, pos_ = 0;
  Status end_;
};

// With no cost-dimensions header, the default five dimensions apply. The root line "main()//..."
// becomes an edge from the node with the empty name.
TEST(Unmarshall, MinimalProfile) {
  auto p = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\n\n==>main()//1 2 3 4 5\n", p.get(), nullptr)
          .ok());
  EXPECT_EQ(p->Graph.rootID(), "main()");
  EXPECT_EQ(*p->Graph.dimensions(), (std::vector<std::string>{"ct", "wt", "cpu", "mu", "pmu"}));
  EXPECT_EQ(p->Graph.GetNode("")->Callees.at("main()").values(),
            (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The format line is checked and not kept, while the default dimension list is stored without
  // "ct".
  EXPECT_FALSE(p->Header.contains("file-format"));
  EXPECT_EQ(p->Header.at("cost-dimensions"), "wt cpu mu pmu");
}

TEST(Unmarshall, HeaderLineForms) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"File-Format: KorvaneProbe\n\n", true},
      {"file-format:KorvaneProbe\n\n", true},
      {"file-format:    KorvaneProbe  \r\n\r\n", true},
      {"file-format: Varquell\\Profiler\\Probe\n\n", true},
      {"file-format: korvaneprobe\n\n", false},
      {"file-format: KorvaneProbe\t\n\n", false},  // only blanks are trimmed
      {"other: x\n\n", false},
  };
  for (const Case& c : cases) {
    auto p = newProfile();
    Status st = UnmarshallReader(c.text, p.get(), nullptr);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << c.text << st.message();
    } else {
      EXPECT_EQ(st.message(), "Invalid file format") << c.text;
    }
  }
}

TEST(Unmarshall, CostDimensionsWithOrWithoutCallCount) {
  // A list with or without its leading "ct" gives the same dimensions. The three-value line for c
  // does not fit two dimensions and makes no edge.
  for (std::string dims : {"ct wt", "wt"}) {
    auto p = newProfile();
    Logged log;
    std::string text =
        "file-format: KorvaneProbe\ncost-dimensions: " + dims + "\n\na==>b//1 5\na==>c//1 5 6\n";
    ASSERT_TRUE(UnmarshallReader(text, p.get(), &log.logger).ok());
    EXPECT_EQ(p->Dimensions(), (std::vector<std::string>{"ct", "wt"})) << dims;
    EXPECT_EQ(*p->Graph.dimensions(), (std::vector<std::string>{"ct", "wt"}));
    EXPECT_TRUE(p->Graph.GetNode("a")->Callees.contains("b"));
    EXPECT_FALSE(p->Graph.GetNode("a")->Callees.contains("c"));
  }
}

TEST(Unmarshall, BadLinesAreLoggedAndSkipped) {
  auto p = newProfile();
  Logged log;
  // One bad header line, then body lines with too many values, no "//" and an unparsable number.
  // Each is logged and skipped, while the good lines for b and f are read.
  std::string text =
      "file-format: KorvaneProbe\n"
      "cost-dimensions: wt\n"
      "no colon here\n"
      "\n"
      "a==>b//1 1\n"
      "a==>c//1 2 3\n"
      "a==>d 1 2\n"
      "a==>e//1 x\n"
      "a==>f//1 4\n";
  ASSERT_TRUE(UnmarshallReader(text, p.get(), &log.logger).ok());
  EXPECT_THAT(
      log.errors(),
      ElementsAre(
          "Error while reading header line: Invalid header line format. No semi-colon detected.",
          "Error while parsing line: Number of values and dimensions mismatch. Got 2 dimensions "
          "and 3 values\n",
          "Error while reading line: Invalid body line format: No double-slash detected.\n",
          "Error while parsing line: Graph.parseInt: parsing \"x\": invalid syntax\n"));
  const Node* a = p->Graph.GetNode("a");
  EXPECT_TRUE(a->Callees.contains("b"));
  EXPECT_TRUE(a->Callees.contains("f"));
  EXPECT_FALSE(a->Callees.contains("c"));
  EXPECT_FALSE(a->Callees.contains("e"));

  // No logger: the same reading, silently.
  auto q = newProfile();
  ASSERT_TRUE(UnmarshallReader(text, q.get(), nullptr).ok());
  EXPECT_EQ(marshall(*p), marshall(*q));
}

TEST(Unmarshall, LinesWithTheWrongValueCountMakeNoNodes) {
  auto p = newProfile();
  Logged log;
  // The one-value line on the existing edge a==>b is refused, and so are the lines for new edges
  // x==>y and b==>x.
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
                               "a==>b//1 1\na==>b//1\nx==>y//1 2 3\nb==>x//1\n",
                               p.get(), &log.logger)
                  .ok());
  EXPECT_THAT(log.errors(),
              ElementsAre("Error while parsing line: Number of values and dimensions mismatch. "
                          "Got 2 dimensions and 1 values.\n",
                          "Error while parsing line: Number of values and dimensions mismatch. "
                          "Got 2 dimensions and 3 values\n",
                          "Error while parsing line: Number of values and dimensions mismatch. "
                          "Got 2 dimensions and 1 values\n"));
  // Each node holds a vector over every dimension: refused lines must not make
  // nodes, or a long dimension list and many short lines exhaust memory.
  EXPECT_EQ(p->Graph.nodes().size(), 2u);
  // The refused one-value line left the first line's values as they were.
  EXPECT_EQ(p->Graph.GetNode("a")->Callees.at("b").values(), (std::vector<int64_t>{1, 1}));
  EXPECT_TRUE(p->Graph.GetNode("b")->Callees.empty());
}

TEST(Unmarshall, HeadersAreLoggedAtTheirLevel) {
  auto p = newProfile();
  Logged log;
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\nX-A:  1 \nThreshold-1-end: v\nType-C: P\n\n",
                       p.get(), &log.logger)
          .ok());
  EXPECT_THAT(log.handler->lines,
              ElementsAre("DEBUG Header: file-format KorvaneProbe", "DEBUG Header: x-a 1",
                          "TRACE Header: threshold-1-end v", "TRACE Header: Type-C P"));
}

TEST(Unmarshall, CalleeMayHoldDoubleSlashes) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
                               "main()==>curl_exec?0=https://x.example//a==>b//2 7\n",
                               p.get(), nullptr)
                  .ok());
  EXPECT_EQ(p->Graph.GetNode("main()")->Callees.at("curl_exec?0=https://x.example//a==>b").WT(), 7);
}

TEST(Unmarshall, TrailingHeaderBlocksAndHierarchy) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader(
                  "file-format: KorvaneProbe\n\nmain()//1 1 1 1 1\n\nType-App\\C: App\\P;App\\I",
                  p.get(), nullptr)
                  .ok());
  EXPECT_EQ(p->Header.at("Type-App\\C"), "App\\P;App\\I");
  Hierarchy h = p->GetHierarchy();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_THAT(h.at("App\\C"), ElementsAre("App\\P", "App\\I"));
}

TEST(Unmarshall, EndInsideTheFirstHeaderBlock) {
  auto p = newProfile();
  // Input that ends inside the first header block returns end-of-stream, but the headers read so
  // far stay in the profile.
  Status st = UnmarshallReader("file-format: KorvaneProbe\nprofile-title: t", p.get(), nullptr);
  EXPECT_TRUE(st.IsEndOfStream());
  EXPECT_EQ(p->Header.at("file-format"), "KorvaneProbe");
  EXPECT_EQ(p->Header.at("profile-title"), "t");
  EXPECT_TRUE(p->Graph.nodes().empty());
  // Empty text, as a string or as a null view, ends the same way.
  EXPECT_TRUE(UnmarshallReader("", newProfile().get(), nullptr).IsEndOfStream());
  EXPECT_TRUE(UnmarshallReader(std::string_view(), newProfile().get(), nullptr).IsEndOfStream());
}

TEST(Unmarshall, SamplesMergeUnderLockedHeaders) {
  auto p = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\nprofile-title: first\n\n"
                       "main()//1 10\nmain()==>f//1 4\n",
                       p.get(), nullptr)
          .ok());
  // With the lock, the second sample keeps "first" and "wt" but adds the new key "extra".
  p->HeadersLocked = true;
  Logged log;
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt cpu\nprofile-title: second\n"
                       "extra: yes\n\nmain()//1 5\nmain()==>f//1 1 1\nmain()==>g//2 3\n",
                       p.get(), &log.logger)
          .ok());
  EXPECT_EQ(p->Header.at("profile-title"), "first");
  EXPECT_EQ(p->Header.at("cost-dimensions"), "wt");
  EXPECT_EQ(p->Header.at("extra"), "yes");
  // The root edge sums both samples: {1,10} plus {1,5} gives {2,15}. The line for f with two
  // values after the call count is refused under the kept "wt" list.
  EXPECT_EQ(p->Graph.GetNode("")->Callees.at("main()").values(), (std::vector<int64_t>{2, 15}));
  EXPECT_EQ(p->Graph.GetNode("f")->InclusiveCost.WT(), 4);  // the three-value line was refused
  EXPECT_EQ(p->Graph.GetNode("g")->InclusiveCost.WT(), 3);
  EXPECT_THAT(log.errors(), ElementsAre(HasSubstr("Got 2 dimensions and 3 values.")));

  // Without the lock a later sample with another dimension list is refused.
  auto q = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1\n",
                               q.get(), nullptr)
                  .ok());
  // Without the lock, the second sample's different dimension list fails the whole read with this
  // message.
  EXPECT_EQ(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: cpu\n\nmain()//1 1\n",
                             q.get(), nullptr)
                .message(),
            "Settings are not compatible with previous received profiles.");
}

TEST(Unmarshall, GraphRootIdNamesTheRoot) {
  auto p = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ngraph-root-id: {main}\n\n", p.get(), nullptr)
          .ok());
  EXPECT_EQ(p->Graph.rootID(), "{main}");
  auto q = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ngraph-root-id:\n\n", q.get(), nullptr).ok());
  EXPECT_EQ(q->Graph.rootID(), "main()");
}

TEST(LineSplitter, SplitsLinesAcrossPiecesAndGrows) {
  // LF ends a line and a CR just before it is dropped, while a lone CR inside a line is kept. The
  // final "last\r" has no LF, so it keeps its CR and is handed out by Finish.
  std::string text = "a\r\n\nbb\rb\n" + std::string(100, 'x') + "\r\nlast\r";
  std::vector<std::string> want{"a", "", "bb\rb", std::string(100, 'x'), "last\r"};
  auto keep = [](std::vector<std::string>* got) {
    return [got](std::string_view l) {
      got->emplace_back(l);
      return Status::OK();
    };
  };
  // Every line end, and a CR before its LF, falls on a piece boundary for one
  // of these sizes; the whole text is one piece.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, text.size()}) {
    LineSplitter lines;
    std::vector<std::string> got;
    for (size_t at = 0; at < text.size(); at += chunk) {
      // Every piece is fed as it comes; a line cut across pieces must come out whole.
      ASSERT_TRUE(lines.Feed(std::string_view(text).substr(at, chunk), keep(&got)).ok());
    }
    // Finish hands out the last line, which has no line feed.
    ASSERT_TRUE(lines.Finish(keep(&got)).ok());
    EXPECT_EQ(got, want) << chunk;
  }
  // A failing line stops the walk; the rest of the piece is not read.
  LineSplitter lines;
  int seen = 0;
  Status st = lines.Feed(
      "a\nb\nc\n", [&](std::string_view) { return ++seen == 2 ? Error("stop") : Status::OK(); });
  EXPECT_EQ(st.message(), "stop");
  EXPECT_EQ(seen, 2);
}

// The reader fed in pieces gives what the one-shot reader gives: the same
// graph and headers, the same logs and the same result, wherever the pieces
// split the text.
TEST(Unmarshaller, AnySplitGivesTheOneShotResult) {
  // Two body blocks with a header block between them, one bad line, and a second edge f==>g that
  // is summed into the first.
  const std::string small =
      "file-format: KorvaneProbe\ncost-dimensions: wt cpu\nprofile-title: t\n\n"
      "main()//1 10 5\nmain()==>f//2 6 3\nbad line\nf==>g//1 1\n\nType-A: B\n\n"
      "f==>g//1 2 1\n";
  const std::string longLine = "main()==>" + std::string(300, 'n') + "//1 9 9\n";
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"small", small},
      {"crlf",
       "file-format: KorvaneProbe\r\ncost-dimensions: wt\r\n\r\nmain()//1 4\r\n"
       "main()==>h//1 2\r\n"},
      {"long line", "file-format: KorvaneProbe\ncost-dimensions: wt cpu\n\n" + longLine},
      {"no final line feed", "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 3"},
      {"ends in a later header block", small + "\nx-late: 1"},
      {"ends inside the first header block", "file-format: KorvaneProbe\ncost-dim"},
      {"empty", ""},
      {"unknown format", "file-format: Other\n\nmain()//1 1 1 1 1\n"},
  };
  for (const Case& c : cases) {
    Logged whole;
    auto expected = newProfile();
    // The one-shot result, logs and written text are what every split must reproduce.
    const Status want = UnmarshallReader(c.text, expected.get(), &whole.logger);
    const std::string wantText = marshall(*expected);
    // Every split point into two pieces, and pieces of every small size.
    std::vector<std::vector<size_t>> splits;
    // Every single split point, including 0 and the full length, which make one piece empty.
    for (size_t at = 0; at <= c.text.size(); ++at) splits.push_back({at});
    for (size_t size = 1; size <= 7; ++size) {
      std::vector<size_t> at;
      // Pieces of every size from 1 to 7 bytes, covering each CRLF and each header/body boundary
      // cut at every offset.
      for (size_t k = size; k < c.text.size(); k += size) at.push_back(k);
      splits.push_back(at);
    }
    for (const auto& points : splits) {
      Logged pieces;
      auto p = newProfile();
      Unmarshaller u(p.get(), &pieces.logger);
      size_t from = 0;
      Status st;
      for (size_t to : points) {
        // After a failure, nothing more is written, as the one-shot reader stops at its first
        // failure.
        if (st.ok()) st = u.Write(std::string_view(c.text).substr(from, to - from));
        from = to;
      }
      if (st.ok()) st = u.Write(std::string_view(c.text).substr(from));
      if (st.ok()) st = u.Close();
      ASSERT_EQ(st, want) << c.name << " split " << (points.empty() ? 0 : points[0]);
      ASSERT_EQ(marshall(*p), wantText) << c.name;
      ASSERT_EQ(pieces.handler->lines, whole.handler->lines) << c.name;
    }
    // Blocks are read in place and freed once read.
    for (size_t firstBlock : {size_t{1}, size_t{3}, size_t{64}}) {
      io::ChunkedBuffer blocks(firstBlock);
      blocks.Append(c.text);
      auto p = newProfile();
      Unmarshaller u(p.get(), nullptr);
      // Consume reads the buffer's blocks in place; on success it leaves the buffer empty.
      Status st = u.Consume(&blocks);
      if (st.ok()) {
        EXPECT_TRUE(blocks.empty()) << c.name;
        st = u.Close();
      }
      EXPECT_EQ(st, want) << c.name;
      EXPECT_EQ(marshall(*p), wantText) << c.name;
    }
  }
  // A first failure is final: later bytes are not read.
  auto p = newProfile();
  Unmarshaller u(p.get(), nullptr);
  // The format is refused at its header block, and every later Write and Close returns the same
  // status without reading.
  EXPECT_EQ(u.Write("file-format: Other\n\n").message(), "Invalid file format");
  EXPECT_EQ(u.Write("main()//1 1 1 1 1\n").message(), "Invalid file format");
  EXPECT_EQ(u.Close().message(), "Invalid file format");
  EXPECT_TRUE(p->Graph.nodes().empty());
}

TEST(Unmarshall, LinesOfAnyLength) {
  // A 3 MiB callee name, far larger than any piece or block, must still be read as one line.
  std::string longName(3 * 1024 * 1024, 'n');
  std::string text = "file-format: KorvaneProbe\r\ncost-dimensions: wt\r\n\r\nmain()==>" +
                     longName + "//1 9\r\n" + "main()==>short//1 1";
  for (size_t chunk : {size_t{7}, size_t{100000}, size_t{0}}) {
    auto p = newProfile();
    // Size 0 marks the ChunkedBuffer path; 7 and 100000 feed the same text through ChunkReader.
    if (chunk == 0) {  // from blocks: the long line spans several
      io::ChunkedBuffer blocks;
      blocks.Append(text);
      ASSERT_TRUE(UnmarshallReader(std::move(blocks), p.get(), nullptr).ok());
    } else {
      ChunkReader r(text, chunk);
      ASSERT_TRUE(UnmarshallReader(&r, p.get(), nullptr).ok());
    }
    const Node* main = p->Graph.GetNode("main()");
    EXPECT_EQ(main->Callees.at(longName).WT(), 9);
    EXPECT_EQ(main->Callees.at("short").WT(), 1);  // the last line needs no line feed
  }
}

// A reader under bounds fails a line longer than its bound before holding
// more of it, and a profile whose graph and headers take more memory than
// theirs (every sample merged in counted), wherever the pieces split the text;
// without bounds the same texts are read whole.
TEST(Unmarshaller, BoundsOnLinesAndMemory) {
  constexpr size_t kMiB = 1 << 20;
  const std::string head = "file-format: KorvaneProbe\ncost-dimensions: wt\n\n";
  // "main()==>" + names + "//1 5": 14 bytes beside the name.
  auto lineOf = [](size_t bytes) { return "main()==>" + std::string(bytes - 14, 'n') + "//1 5"; };
  std::string calls = head, headers = "file-format: KorvaneProbe\n";
  // Distinct callers and callees grow the graph until the text passes 2 MiB; the next loop does
  // the same with distinct header keys.
  for (int i = 0; calls.size() < 2 * kMiB; ++i) calls += fmt::format("f{}==>f{}//1 5\n", i, i + 1);
  for (int i = 0; headers.size() < 2 * kMiB; ++i) headers += fmt::format("x-{}: v\n", i);
  headers += "\nmain()//1 1 1 1 1\n";
  struct Case {
    std::string name, text;
    Unmarshaller::Bounds bounds;
    std::string error;  // none: read whole
  };
  const std::vector<Case> cases = {
      {"a line at the bound", head + lineOf(4096) + "\n", {.line = 4096}, ""},
      {"a line past it",
       head + lineOf(4097) + "\nmain()//1 1\n",
       {.line = 4096},
       "Profile line longer than 4096 bytes"},
      {"a last line past it, without its end",
       head + lineOf(4097),
       {.line = 4096},
       "Profile line longer than 4096 bytes"},
      {"a header line past it",
       std::string(5000, 'h') + ": v\n" + head + "main()//1 1\n",
       {.line = 4096},
       "Profile line longer than 4096 bytes"},
      {"calls", calls, {.memory = 4 * kMiB}, "Profile larger than 4 MiB in memory"},
      {"headers", headers, {.memory = 4 * kMiB}, "Profile larger than 4 MiB in memory"},
      {"calls, the bound's setting named",
       calls,
       {.memory = 4 * kMiB, .memorySetting = "profile-graph-limit"},
       "Profile larger than 4 MiB in memory (profile-graph-limit)"},
  };
  for (const Case& c : cases) {
    {
      auto p = newProfile();
      // Without bounds every case reads whole, so any failure below comes from the bounds.
      EXPECT_TRUE(UnmarshallReader(c.text, p.get(), nullptr).ok()) << c.name;
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.text.size()}) {
      auto p = newProfile();
      Unmarshaller u(p.get(), nullptr);
      u.SetBounds(c.bounds);
      Status st;
      // Writing stops at the first failure, as a caller streaming the text would.
      for (size_t at = 0; at < c.text.size() && st.ok(); at += piece) {
        st = u.Write(std::string_view(c.text).substr(at, piece));
      }
      if (st.ok()) st = u.Close();
      EXPECT_EQ(st.message(), c.error) << c.name << " in pieces of " << piece;
      if (c.error.empty()) continue;
      // Both bounds fail as kOutOfRange, for every piece size.
      EXPECT_EQ(st.code(), StatusCode::kOutOfRange) << c.name;
      // Stopped at the bound: a block of the graph's memory past it at most.
      if (c.bounds.memory > 0) {
        // The reader may exceed the memory bound by at most 2 MiB before it notices.
        EXPECT_LE(u.Footprint(), c.bounds.memory + 2 * kMiB) << c.name;
      }
    }
  }
  // A later sample counts what the earlier ones left in the profile.
  auto p = newProfile();
  // The first sample alone leaves the graph above 4 MiB, so the second sample's first line is
  // refused under a 4 MiB bound.
  ASSERT_TRUE(UnmarshallReader(calls, p.get(), nullptr).ok());
  ASSERT_GT(p->Graph.Footprint(), 4 * kMiB);
  Unmarshaller second(p.get(), nullptr);
  second.SetBounds({.memory = 4 * kMiB});
  EXPECT_EQ(second.Write(head + "main()==>g//1 1\n").message(),
            "Profile larger than 4 MiB in memory");
}

TEST(Unmarshall, ReadErrorsAreReturned) {
  std::string text = "file-format: KorvaneProbe\n\nmain()//1 1 1 1 1\n";
  // Cutting at 10 ends reading inside the first header, and the full length ends it after the
  // body. Either way the injected kIO status comes back unchanged.
  for (size_t cut : {size_t{10}, text.size()}) {
    auto p = newProfile();
    ChunkReader r(text.substr(0, cut), 5, Status(StatusCode::kIO, "connection reset"));
    Status st = UnmarshallReader(&r, p.get(), nullptr);
    EXPECT_EQ(st.code(), StatusCode::kIO);
    EXPECT_EQ(st.message(), "connection reset");
  }
}

TEST(Marshall, ExtensionSampleGivesTheExpectedText) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader(readFixture("extension_sample.txt"), p.get(), nullptr).ok());
  std::string out = marshall(*p);
  EXPECT_EQ(out, readFixture("extension_sample.out"));

  // Read back, the same graph and the same text (plus the agent's own header lines).
  auto q = newProfile();
  // Reading the written text back must give the same nodes, edges and inclusive costs.
  ASSERT_TRUE(UnmarshallReader(out, q.get(), nullptr).ok());
  ASSERT_EQ(q->Graph.nodes().size(), p->Graph.nodes().size());
  for (const Node& node : p->Graph.nodes()) {
    const std::string_view name = node.Name;
    const Node* other = q->Graph.GetNode(name);
    ASSERT_EQ(other->Callees.size(), node.Callees.size()) << name;
    for (const auto& [callee, c] : node.Callees) {
      ASSERT_TRUE(other->Callees.contains(callee->Name)) << callee->Name;
      EXPECT_TRUE(other->Callees.at(callee->Name).Equals(c)) << callee->Name;
    }
    EXPECT_TRUE(other->InclusiveCost.Equals(node.InclusiveCost)) << name;
  }
  std::string again = marshall(*q);
  // The agent's own lines come first. Read back, they become ordinary header keys and are written
  // again in title case among the sorted headers, so the second text holds both forms.
  EXPECT_TRUE(again.starts_with(
      "file-format: KorvaneProbe\nAgent-Version: Unknown\nAgent-OS: Linux test\n"));
  EXPECT_THAT(again, HasSubstr("\nAgent-Os: Linux test\nAgent-Version: Unknown\n"));
  auto r = newProfile();
  ASSERT_TRUE(UnmarshallReader(again, r.get(), nullptr).ok());
  // From the second write on, the text is stable.
  EXPECT_EQ(marshall(*r), again);
}

TEST(Marshall, NumbersOfEveryLengthFillABufferOfTheExactSize) {
  // Values at every change in their number of digits, both signs, and the
  // extremes: the writer works out the text's size before writing it.
  std::vector<std::string> lines;
  int64_t power = 1;
  // Powers from 10^0 to 10^18, each with its neighbours and negatives, so every digit count
  // appears with both signs.
  for (int i = 0; i < 19; ++i) {
    if (i > 0) power *= 10;  // 10^18 last: one more step would overflow
    lines.push_back(
        fmt::format("main()==>f{}//{} {} {} {}\n", i, power, power - 1, -power, 1 - power));
  }
  // INT64_MAX and its negation; "-0" is read as 0 and written back without the sign.
  lines.push_back("main()==>max//9223372036854775807 -9223372036854775807 0 -0\n");
  std::string body;
  for (const auto& l : lines) body += l;
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: ct a b c\n\n" + body,
                               p.get(), nullptr)
                  .ok());
  auto out = Marshall(*p);
  ASSERT_TRUE(out.ok());
  lines.back() = "main()==>max//9223372036854775807 -9223372036854775807 0 0\n";
  // The body's edges are expected in byte order, so sorting the input lines gives the text's tail
  // after the header's blank line.
  std::sort(lines.begin(), lines.end());
  std::string want = "\n\n";
  for (const auto& l : lines) want += l;
  EXPECT_TRUE(out->ends_with(want)) << *out;
  // libstdc++ gives a string reserved from empty exactly the room asked for.
  EXPECT_EQ(out->capacity(), out->size());
}

TEST(Marshall, RenamesDimensionsAndScalesMilliseconds) {
  auto p = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: ct ms cpu\n\nmain()//2 3 4\n",
                       p.get(), nullptr)
          .ok());
  auto q = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: Time Ir\n\nmain()//2 3 4\n",
                       q.get(), nullptr)
          .ok());
  // "ms" is written as "wt" with its value times 1000 (3 becomes 3000). The Cost-Dimensions header
  // leaves out "ct".
  EXPECT_EQ(marshall(*p),
            "file-format: KorvaneProbe\nAgent-Version: Unknown\nAgent-OS: Linux "
            "test\nCost-Dimensions: wt cpu\n\n"
            "main()//2 3000 4\n");
  // "Time" and "Ir" are both written as "wt", with their values unchanged.
  EXPECT_THAT(marshall(*q), HasSubstr("Cost-Dimensions: wt wt\n\nmain()//2 3 4\n"));
}

TEST(Marshall, LongDimensionListsAreWrittenInLinearTime) {
  // A repeated name takes the value of its first position.
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt cpu wt\n\n"
                               "main()//1 2 3 4\n",
                               p.get(), nullptr)
                  .ok());
  // The values 1 2 3 4 map to ct, wt, cpu, wt; the second wt takes the first wt's value 2.
  EXPECT_THAT(marshall(*p), HasSubstr("Cost-Dimensions: wt cpu wt\n\nmain()//1 2 3 2\n"));

  auto wide = [](size_t dims, std::string* values) {
    std::string names;
    *values = "1";
    for (size_t i = 0; i < dims; ++i) {
      names += (i ? " d" : "d") + std::to_string(i);
      *values += " " + std::to_string(i);
    }
    std::shared_ptr<Profile> p = newProfile();
    EXPECT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: " + names +
                                     "\n\nmain()//" + *values + "\n",
                                 p.get(), nullptr)
                    .ok());
    return p;
  };
  std::string values;
  // At 100000 dimensions, the written line must still match the input values exactly.
  auto p100k = wide(100000, &values);
  EXPECT_TRUE(marshall(*p100k).ends_with("\nmain()//" + values + "\n"));
  // Linear in the dimensions: a search per dimension would take many seconds at 100000.
  if (testing::growth::kChecks) {
    // The growth helper times the write over sizes from 3125 dimensions up, and its ratio must
    // stay under the linear bound.
    const double ratio = testing::growth::Of(
        [&](size_t n) {
          std::string v;
          auto p = wide(n, &v);
          return std::function<void()>([p] { marshall(*p); });
        },
        3125);
    EXPECT_LT(ratio, testing::growth::kLinearAtSixteen);
  }
}

TEST(Marshall, HeaderKeysInTitleCaseAndLineBreaksAsBlanks) {
  auto p = newProfile();
  p->Header["cost-dimensions"] = "wt";
  p->Header["graph-root-id"] = "main()";
  p->Header["Type-app\\http\\kernel"] = "x";
  p->Header["a_b.c d"] = "1";
  // CR and LF in a value or key become blanks, so "\r\n" turns into two blanks and the injected
  // text stays inside the title header.
  p->Header["profile-title"] = "GET /x\r\nInjected: yes\n\nmain()//1 1";
  p->Header["evil\nkey"] = "v";
  p->OSInfoHeader = "Linux\r\n";
  MarshallOptions options;
  options.AgentVersion = "1.48.0";
  std::string out = marshall(*p, options);
  // Headers follow the map's byte order of stored keys. Each word after "-", "\\", "." or a blank
  // is capitalized, while "_" starts none; Type- keys are title-cased on write too.
  EXPECT_EQ(out,
            "file-format: KorvaneProbe\nAgent-Version: 1.48.0\nAgent-OS: Linux  \n"
            "Type-App\\Http\\Kernel: x\n"
            "A_b.C D: 1\n"
            "Cost-Dimensions: wt\n"
            "Evil Key: v\n"
            "Graph-Root-Id: main()\n"
            "Profile-Title: GET /x  Injected: yes  main()//1 1\n\n");
  auto q = newProfile();
  ASSERT_TRUE(UnmarshallReader(out, q.get(), nullptr).ok());
  EXPECT_TRUE(q->Graph.nodes().empty());
  // Read back, the text has no body lines and no separate "injected" header.
  EXPECT_FALSE(q->Header.contains("injected"));
}

// Only letters change case, through the Unicode tables outside ASCII; a byte
// that is not UTF-8 is no letter and passes through on read and on write, so
// a written profile reads back to the same keys.
TEST(Marshall, HeaderKeysChangeOnlyTheirLetters) {
  struct Case {
    std::string raw, stored, written;
  } cases[] = {
      {"Cost-Per-CALL", "cost-per-call", "Cost-Per-Call"},
      // ÀB-Ǆx: lower case àb-ǆx, title case Àb-ǅx.
      {"\xc3\x80"
       "B-\xc7\x84x",
       "\xc3\xa0"
       "b-\xc7\x86x",
       "\xc3\x80"
       "b-\xc7\x85x"},
      {"K\xff-Z\xe9t", "k\xff-z\xe9t", "K\xff-Z\xe9t"},
      {"\xe9TAT", "\xe9tat", "\xe9tat"},
      {"Caf\xc3-Bar", "caf\xc3-bar", "Caf\xc3-Bar"},  // a sequence cut short
      {"\xc3\x89T\xe9-X", "\xc3\xa9t\xe9-x", "\xc3\x89t\xe9-X"},
      {"Type-App\\Caf\xe9", "Type-App\\Caf\xe9", "Type-App\\Caf\xe9"},
  };
  std::string text = "file-format: KorvaneProbe\n";
  // Each key gets its index as value, so a key found with that value proves it came from its own
  // line.
  for (size_t i = 0; i < std::size(cases); i++)
    text += cases[i].raw + ": " + std::to_string(i) + "\n";
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader(text + "\n", p.get(), nullptr).ok());
  const std::string out = marshall(*p);
  auto q = newProfile();
  ASSERT_TRUE(UnmarshallReader(out, q.get(), nullptr).ok());
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    ASSERT_TRUE(p->Header.contains(c.stored)) << i;
    EXPECT_EQ(p->Header.at(c.stored), std::to_string(i));
    EXPECT_THAT(out, HasSubstr("\n" + c.written + ": " + std::to_string(i) + "\n")) << i;
    ASSERT_TRUE(q->Header.contains(c.stored)) << i;
    EXPECT_EQ(q->Header.at(c.stored), std::to_string(i));
  }
}

TEST(Marshall, DeletedNodesAndCallsIntoThemAreLeftOut) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
                               "main()//1 9\nmain()==>a//1 5\nmain()==>b//1 3\na==>c//1 2\n",
                               p.get(), nullptr)
                  .ok());
  // Marking a as deleted drops its own edge a==>c and the edge main()==>a into it.
  p->Graph.GetNode("a")->Deleted = true;
  EXPECT_THAT(marshall(*p), HasSubstr("\n\nmain()//1 9\nmain()==>b//1 3\n"));
  EXPECT_FALSE(marshall(*p).ends_with("c//1 2\n"));
}

TEST(Marshall, EncodeCallLine) {
  std::string b;
  std::vector<std::string_view> v{"1", "", "-3"};
  // An empty caller writes the root form without "==>", and an empty value leaves an empty field
  // between two blanks.
  ASSERT_TRUE(encodeCallLine(&b, "", "main()", v).ok());
  b += '|';
  ASSERT_TRUE(encodeCallLine(&b, "a", "b", v).ok());
  EXPECT_EQ(b, "main()//1  -3|a==>b//1  -3");
}

TEST(Profile, AProfileWithoutAnOSHeaderIsNotWritten) {
  auto p = NewProfile(nullptr, "");
  // An empty OS header makes Marshall fail; once set, the same profile is written.
  EXPECT_EQ(Marshall(*p).status().message(), "osInfoHeader cannot be nil");
  p->OSInfoHeader = "Linux";
  EXPECT_TRUE(Marshall(*p).ok());
}

TEST(Profile, DimensionsAndHierarchyFromHeaders) {
  auto p = newProfile();
  EXPECT_EQ(p->Dimensions(), (std::vector<std::string>{"ct", ""}));
  p->Header["cost-dimensions"] = "wt  cpu";
  // The split keeps empty pieces, so a double blank gives an empty dimension.
  EXPECT_EQ(p->Dimensions(), (std::vector<std::string>{"ct", "wt", "", "cpu"}));
  // The bare "Type-" key gives the class name "", and ";;" gives an empty parent. "Type" and
  // "type-x" do not start with "Type-" and are ignored.
  p->Header["Type-"] = "A;;B";
  p->Header["Type"] = "ignored";
  p->Header["type-x"] = "ignored";
  Hierarchy h = p->GetHierarchy();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_THAT(h.at(""), ElementsAre("A", "", "B"));
}

// A class name that is not UTF-8 (Latin-1 here) keeps its bytes through a read
// and a write, so the hierarchy still names the class its calls name.
TEST(Profile, HierarchyOfAClassNameOutsideUtf8MatchesItsCalls) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n"
                               "Type-App\\Caf\xe9: App\\Base\n\n"
                               "main()//1 5\nmain()==>App\\Caf\xe9::run//1 3\n",
                               p.get(), nullptr)
                  .ok());
  auto q = newProfile();
  // The hierarchy is taken from the re-read profile, so the class name must survive the write
  // unchanged.
  ASSERT_TRUE(UnmarshallReader(marshall(*p), q.get(), nullptr).ok());
  auto hierarchy = std::make_shared<const Hierarchy>(q->GetHierarchy());
  ASSERT_TRUE(hierarchy->contains("App\\Caf\xe9"));
  EXPECT_THAT(hierarchy->at("App\\Caf\xe9"), ElementsAre("App\\Base"));
  auto t = NewTagger({*NewTaggerFunc("base", "|App\\Base::run", hierarchy)});
  q->Tag(*t);
  ASSERT_NE(q->Graph.GetNode("App\\Caf\xe9::run"), nullptr);
  EXPECT_EQ(q->Graph.GetNode("App\\Caf\xe9::run")->Tags, (Tags{"base"}));
}

TEST(Profile, AggregateAddsMissingHeadersAndSumsEdges) {
  auto a = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\nprofile-title: a\n\n"
                       "main()//1 10\nmain()==>f//1 4\n",
                       a.get(), nullptr)
          .ok());
  auto b = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\nprofile-title: b\nx: 1\n\n"
                       "main()//1 20\nmain()==>f//2 6\nf==>g//1 1\n",
                       b.get(), nullptr)
          .ok());
  auto sum = newProfile();
  sum->Aggregate(*a);
  sum->Aggregate(*b);
  // The first profile's title is kept, and the key only b has is added.
  EXPECT_EQ(sum->Header.at("profile-title"), "a");
  EXPECT_EQ(sum->Header.at("x"), "1");
  EXPECT_EQ(*sum->Graph.dimensions(), (std::vector<std::string>{"ct", "wt"}));
  // The edge sums {1,4} and {2,6} to {3,10}; f's inclusive cost follows, and the graph total is 10
  // + 20.
  EXPECT_EQ(sum->Graph.GetNode("main()")->Callees.at("f").values(), (std::vector<int64_t>{3, 10}));
  EXPECT_EQ(sum->Graph.GetNode("f")->InclusiveCost.values(), (std::vector<int64_t>{3, 10}));
  EXPECT_EQ(sum->Graph.InclusiveCost().WT(), 30);

  // Another dimension list adds its headers only.
  auto c = newProfile();
  ASSERT_TRUE(UnmarshallReader(
                  "file-format: KorvaneProbe\ncost-dimensions: wt cpu\ny: 2\n\nmain()//1 5 5\n",
                  c.get(), nullptr)
                  .ok());
  // c's dimension list differs, so only its header y is merged and the totals stay as they were.
  sum->Aggregate(*c);
  EXPECT_EQ(sum->Header.at("y"), "2");
  EXPECT_EQ(sum->Graph.InclusiveCost().WT(), 30);
}

TEST(Profile, TagGivesEveryNodeItsTags) {
  auto p = newProfile();
  ASSERT_TRUE(
      UnmarshallReader("file-format: KorvaneProbe\n\nmain()==>PDO::query?0=x@2//1 1 1 1 1\n",
                       p.get(), nullptr)
          .ok());
  // The deleted mark does not keep main() from being tagged.
  p->Graph.GetNode("main()")->Deleted = true;
  auto t =
      NewTagger({*NewTaggerFunc("sql", "^PDO::", nullptr), *NewTaggerFunc("all", "/", nullptr)});
  p->Tag(*t);
  // Tags come in the tagger's order, not sorted.
  EXPECT_EQ(p->Graph.GetNode("PDO::query?0=x@2")->Tags, (Tags{"sql", "all"}));
  EXPECT_EQ(p->Graph.GetNode("main()")->Tags, (Tags{"all"}));
}

// Records which steps ran; fails where told.
class StepTransformer final : public Transformer {
 public:
  StepTransformer(std::string name, std::vector<std::string>* log, bool failProfile, bool failGraph)
      : name_(std::move(name)), log_(log), failProfile_(failProfile), failGraph_(failGraph) {}
  Status TransformGraph(Graph* g) const override {
    log_->push_back(name_ + ".graph");
    // Creating a node shows in the graph that the graph step ran.
    g->GetNode("touched-by-" + name_);
    return failGraph_ ? Error(name_ + " graph failed") : Status::OK();
  }
  Status TransformProfile(Profile*) const override {
    log_->push_back(name_ + ".profile");
    return failProfile_ ? Error(name_ + " profile failed") : Status::OK();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool failProfile_, failGraph_;
};

TEST(Transform, ChainRunsProfileStepsThenGraphStepsAndStopsAtTheFirstError) {
  struct Case {
    bool failAProfile, failBProfile, failAGraph;
    std::vector<std::string> steps;
    std::string err;
  } cases[] = {
      {false, false, false, {"a.profile", "b.profile", "a.graph", "b.graph"}, ""},
      {false, true, false, {"a.profile", "b.profile"}, "b profile failed"},
      {true, false, false, {"a.profile"}, "a profile failed"},
      {false, false, true, {"a.profile", "b.profile", "a.graph"}, "a graph failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> steps;
    // The null entry in the chain is passed over, as the recorded steps show. Every profile step
    // runs before any graph step.
    auto chain = NewMultiTransformer(
        {std::make_shared<StepTransformer>("a", &steps, c.failAProfile, c.failAGraph), nullptr,
         std::make_shared<StepTransformer>("b", &steps, c.failBProfile, false)});
    auto p = NewProfile(chain, "Linux test");
    Status st = p->Transform();
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(st.message(), c.err);
    // A failing profile step leaves the graph as it was.
    if (c.steps.size() <= 2) {
      EXPECT_TRUE(p->Graph.nodes().empty());
    }
  }
  EXPECT_TRUE(newProfile()->Transform().ok());  // no transformer
}

TEST(Transform, FailingHeaderFilterLeavesGraphAndHeadersAlone) {
  std::string text =
      "file-format: KorvaneProbe\ncost-dimensions: wt\nThreshold-1-end: main()//5\n\nmain()//1 5\n";
  std::vector<std::string> steps;
  auto p = NewProfile(
      NewMultiTransformer({NewThresholdHeadersTransformer(100),
                           std::make_shared<StepTransformer>("x", &steps, false, false)}),
      "Linux test");
  ASSERT_TRUE(UnmarshallReader(text, p.get(), nullptr).ok());
  std::string before = marshall(*p);
  // The threshold header has an end but no start, so the first profile step fails. The graph and
  // headers are unchanged, and the next transformer never runs.
  EXPECT_EQ(p->Transform().message(),
            "Error while decoding threshold: \"threshold-1-start\" not found");
  EXPECT_EQ(marshall(*p), before);
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace korvane::graph
