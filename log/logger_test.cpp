// Copyright korvane authors.
#include "log/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "log/formatter.h"

namespace korvane::log {
namespace {

// A handler that records what it was handed.
class Recorder : public HandlerInterface {
 public:
  // Wraps a real Handler for severity, formatter and processors, and adds a list of what it
  // received plus an optional shared call log.
  explicit Recorder(Severity level, std::string name = "") : base_(level), name_(std::move(name)) {}
  void Close() override {}
  std::shared_ptr<Formatter> GetFormatter() const override { return base_.GetFormatter(); }
  Severity GetSeverity() const override { return base_.GetSeverity(); }
  // Runs the wrapped Handler's processors on its own copy of the record, then stores that copy. If
  // a log is set, it also appends this recorder's name to it.
  void Handle(Record r) override {
    base_.Process(&r);
    records.push_back(r);
    if (log) log->push_back(name_);
  }
  Status PopProcessor() override { return base_.PopProcessor(); }
  void PushProcessor(std::shared_ptr<Processor> p) override { base_.PushProcessor(std::move(p)); }
  bool Accepts(Severity l) const override { return base_.Accepts(l); }
  void SetFormatter(std::shared_ptr<Formatter> f) override { base_.SetFormatter(std::move(f)); }
  void SetSeverity(Severity l) override { base_.SetSeverity(l); }

  std::vector<Record> records;
  // Null unless a test points several recorders at one vector to observe call order.
  std::vector<std::string>* log = nullptr;

 private:
  Handler base_;
  std::string name_;
};

// The expected results show that a handler takes every level whose number is at most its own.
// kError (3) takes 0 through 3, kDebug (7) takes up to 7, and -1 is taken by both. kTrace (8)
// reaches neither handler, so nothing is built.
TEST(Logger, WhichHandlerTakesWhichRecord) {
  struct Case {
    Severity level;
    std::vector<std::string> want;  // handlers called, in call order
  } cases[] = {
      {Severity::kEmergency, {"debug", "error"}},
      {Severity::kError, {"debug", "error"}},
      {Severity::kWarning, {"debug"}},
      {Severity::kDebug, {"debug"}},
      {Severity::kTrace, {}},
      {static_cast<Severity>(-1), {"debug", "error"}},
  };
  for (const auto& c : cases) {
    Logger logger("test");
    std::vector<std::string> calls;
    auto err = std::make_shared<Recorder>(Severity::kError, "error");
    auto dbg = std::make_shared<Recorder>(Severity::kDebug, "debug");
    // Both recorders append to one vector, so its contents show dispatch order. dbg is pushed
    // last, sits at the front and is called first.
    err->log = dbg->log = &calls;
    logger.PushHandler(err);
    logger.PushHandler(dbg);  // stack: dbg, err
    logger.AddRecord(c.level, "m");
    EXPECT_EQ(calls, c.want) << static_cast<int>(c.level);
  }
}

// Level -1 is outside the name table, so LevelName comes out empty while the record is still
// delivered to both handlers.
TEST(Logger, RecordFieldsAndSharedExtra) {
  Logger logger("chan");
  auto first = std::make_shared<Recorder>(Severity::kTrace);
  auto second = std::make_shared<Recorder>(Severity::kTrace);
  // Only first runs this processor. second still sees the key, because first is called before
  // second and both copies share one Extra map.
  first->PushProcessor(NewProcessor([](Record* r) { (*r->Extra)["seen"] = Value::Int(1); }));
  logger.PushHandler(second);
  logger.PushHandler(first);
  // The message is stored unchanged, trailing newline included.
  logger.AddRecord(static_cast<Severity>(-1), "msg\n");
  ASSERT_EQ(second->records.size(), 1u);
  const Record& r = second->records[0];
  EXPECT_EQ(r.Message, "msg\n");
  EXPECT_EQ(r.LevelName, "");
  EXPECT_EQ(r.Channel, "chan");
  EXPECT_EQ(r.Extra->count("seen"), 1u);  // added by the first handler's processor
  // Out of the table, String falls back to "UNKNOWN" and SentryString to "error". NOTICE maps to
  // the service's "info".
  EXPECT_STREQ(String(static_cast<Severity>(42)), "UNKNOWN");
  EXPECT_STREQ(SentryString(static_cast<Severity>(42)), "error");
  EXPECT_STREQ(SentryString(Severity::kNotice), "info");
}

TEST(Logger, PrintRulesOfTheLevelHelpers) {
  Logger logger("t");
  auto rec = std::make_shared<Recorder>(Severity::kTrace);
  logger.PushHandler(rec);
  // The expected messages show the rules. The ln form separates every argument with a space and
  // adds a newline. The plain form gives "a1" for a string next to a number but "1 2" for two
  // numbers. The f form fills {} slots.
  logger.Debugln("a", 1);
  logger.Debug("a", 1);
  logger.Debug(1, 2);
  logger.Errorf("x={} y={}", 1, "z");
  logger.TraceLn("t", 2);
  std::vector<std::string> msgs;
  for (auto& r : rec->records) msgs.push_back(r.Message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"a 1\n", "a1", "1 2", "x=1 y=z", "t 2\n"}));
  EXPECT_EQ(rec->records[3].Level, Severity::kError);
}

// err starts at ERROR, so neither DEBUG nor TRACE is taken and neither callback runs.
TEST(Logger, LazyFormsBuildNothingWhenNoHandlerTakesTheLevel) {
  Logger logger("t");
  std::string sink;
  auto err = NewWriteCloserHandler(NewStringWriteCloser(&sink), Severity::kError);
  logger.PushHandler(err);
  int calls = 0;
  auto counted = [&] {
    calls++;
    return std::string("x");
  };
  logger.DebugFn(counted);
  logger.TraceFn(counted);
  EXPECT_EQ(calls, 0);
  // Accepts asks the handlers on every call, so the new severity applies at once. DEBUG now passes
  // and TRACE still does not, which gives exactly one callback call.
  err->SetSeverity(Severity::kDebug);
  logger.DebugFn(counted);
  logger.TraceFn(counted);
  EXPECT_EQ(calls, 1);
  // A logger with no handlers takes nothing, not even EMERGENCY.
  EXPECT_FALSE(Logger("empty").Accepts(Severity::kEmergency));
}

// Pops remove from the front, so b, pushed last, comes off first. A third pop, and a pop on the
// never-used processor stack, return errors without aborting.
TEST(Logger, StacksPopPastEmpty) {
  Logger logger("t");
  auto a = std::make_shared<Recorder>(Severity::kDebug);
  auto b = std::make_shared<Recorder>(Severity::kDebug);
  logger.PushHandler(a);
  logger.PushHandler(b);
  EXPECT_EQ(logger.Handlers().front(), b);
  EXPECT_TRUE(logger.PopHandler().ok());
  EXPECT_EQ(logger.Handlers().front(), a);
  EXPECT_TRUE(logger.PopHandler().ok());
  Status s = logger.PopHandler();
  EXPECT_EQ(s.message(), "Handlers stack is empty");
  EXPECT_EQ(logger.PopProcessor().message(), "Processors stack is empty");
  logger.Errorf("dropped");  // nothing to take it, nothing breaks
}

// early exists before PushHandler, so it gets h directly. late gets h by copying the package list.
// After the extra direct push, early holds h twice.
TEST(Logger, PackageHandlersReachEveryLoggerAndPopRemovesFirstOccurrence) {
  auto early = NewLogger("early");
  auto h = std::make_shared<Recorder>(Severity::kDebug);
  PushHandler(h);
  auto late = NewLogger("late");
  early->PushHandler(h);  // held twice
  EXPECT_EQ(early->Handlers().size(), 2u);
  EXPECT_EQ(late->Handlers().size(), 1u);
  // Removes one entry from each logger and drops h from the package list, so a logger made
  // afterwards starts with an empty stack.
  PopHandler(h);
  EXPECT_EQ(early->Handlers().size(), 1u);
  EXPECT_TRUE(late->Handlers().empty());
  EXPECT_TRUE(NewLogger("after")->Handlers().empty());
}

// A sink whose Close always fails, used to check that Remap reports the old sink's close error.
class FailingCloser : public io::WriteCloser {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
  Status Close() override { return Error("close failed"); }
};

TEST(WriteCloserHandler, RemapReturnsCloseErrorAndUsesTheNewSink) {
  std::string out;
  auto h = NewWriteCloserHandler(std::make_unique<FailingCloser>(), Severity::kDebug);
  h->SetFormatter(std::make_shared<LineFormatter>("%message%\n"));
  // Remap returns the old sink's close error yet still switches to the new sink, as the later
  // "hello\n" shows.
  EXPECT_EQ(h->Remap(NewStringWriteCloser(&out)).message(), "close failed");
  Logger logger("t");
  logger.PushHandler(h);
  logger.Info("hello");
  EXPECT_EQ(out, "hello\n");
}

// No formatter is set, so the first record installs a default one. The second record must find the
// same pointer rather than a new formatter.
TEST(WriteCloserHandler, InstallsTheDefaultFormatterOnce) {
  std::string out;
  auto h = NewWriteCloserHandler(NewStringWriteCloser(&out), Severity::kDebug);
  Logger logger("korvane");
  logger.PushHandler(h);
  logger.Info("one");
  auto f = h->GetFormatter();
  ASSERT_NE(f, nullptr);
  logger.Info("two");
  EXPECT_EQ(h->GetFormatter(), f);
  // The default line puts "channel.LEVEL:" after a closing bracket and ends with two spaces before
  // the newline.
  EXPECT_NE(out.find("] korvane.INFO: one  \n"), std::string::npos) << out;
}

// Whatever route a line took, the handler writes at most the bound of its
// level: its first bytes, never part of a character, the whole line's length
// and its newline.
TEST(WriteCloserHandler, CutsEveryLineAtTheBoundOfItsLevel) {
  // One million bytes, far past every level's bound: 1024 bytes for ERROR, WARNING and INFO, 4096
  // for DEBUG and TRACE, and 16384 for CRITICAL.
  const std::string mb(1000000, 'a');
  std::string twoByte;
  // Each é is two bytes, so twoByte is 2000 bytes.
  for (int i = 0; i < 1000; ++i) twoByte += "\u00e9";
  struct Case {
    std::string name;
    Severity level;
    std::string message;
    std::string format;
    std::string want;  // the line written: its start, "..." and its end
    size_t size;
  } cases[] = {
      {"error, 1 MB", Severity::kError, mb, "%level_name%: %message%\n",
       "ERROR: aaa...\u2026(1000008 bytes)\n", 1024},
      {"warning", Severity::kWarning, mb, "%message%\n", "aaa...\u2026(1000001 bytes)\n", 1024},
      {"info", Severity::kInfo, mb, "%message%\n", "aaa...\u2026(1000001 bytes)\n", 1024},
      {"debug", Severity::kDebug, mb, "%message%\n", "aaa...\u2026(1000001 bytes)\n", 4096},
      {"trace", Severity::kTrace, mb, "%message%\n", "aaa...\u2026(1000001 bytes)\n", 4096},
      {"critical keeps a failure's stack", Severity::kCritical, mb, "%message%\n",
       "aaa...\u2026(1000001 bytes)\n", 16384},
      {"at the bound: as it is", Severity::kError, std::string(1023, 'a'), "%message%\n",
       "aaa...aaa\n", 1024},
      {"a byte past it", Severity::kError, std::string(1024, 'a'), "%message%\n",
       "aaa...\u2026(1025 bytes)\n", 1024},
      {"no newline: none added", Severity::kError, mb, "%message%", "aaa...\u2026(1000000 bytes)",
       1024},
      // 1024 less the 15-byte mark and the newline leaves 1008 bytes: 504 characters.
      {"never inside a character", Severity::kError, twoByte, "%message%\n",
       "\u00e9\u00e9...\u2026(2001 bytes)\n", 1024},
      {"odd room: the character that would be split is left out", Severity::kError, "a" + twoByte,
       "%message%\n", "a\u00e9...\u00e9\u2026(2002 bytes)\n", 1023},
  };
  // Each case gets its own handler at TRACE, so no case is filtered out and only the cut varies.
  // For "error, 1 MB" the full line is 7 + 1000000 + 1 = 1000008 bytes, which is the number in the
  // mark. 1023 'a' plus the newline is exactly 1024 and is written as it is, while 1024 'a' gives
  // 1025 and is cut.
  for (const Case& c : cases) {
    std::string out;
    auto h = NewWriteCloserHandler(NewStringWriteCloser(&out), Severity::kTrace);
    h->SetFormatter(std::make_shared<LineFormatter>(c.format));
    Logger logger("t");
    logger.PushHandler(h);
    // In the odd-room case the line is 2002 bytes. The mark "…(2002 bytes)" takes 15 bytes and the
    // newline 1, leaving 1008 bytes. "a" plus 503 é fill 1007 bytes, and a 504th é would need
    // 1009, so the output is 1023 bytes.
    logger.AddRecord(c.level, c.message);
    EXPECT_EQ(out.size(), c.size) << c.name;
    // want holds the expected start and end around "...". The middle is checked only through the
    // total size.
    const size_t dots = c.want.find("...");
    EXPECT_TRUE(out.starts_with(c.want.substr(0, dots))) << c.name;
    EXPECT_TRUE(out.ends_with(c.want.substr(dots + 3))) << c.name << ": " << out.substr(990);
    // Checks that the cut never leaves half of a two-byte character.
    EXPECT_TRUE(text::ValidUTF8(out)) << c.name;
  }

  // A handler that carries a program's messages to its user writes them whole.
  std::string out;
  auto h = NewWriteCloserHandler(NewStringWriteCloser(&out), Severity::kTrace);
  h->SetFormatter(std::make_shared<LineFormatter>("%message%\n"));
  // With line cutting off, the million-byte message passes through whole.
  h->SetLineCut(false);
  Logger logger("t");
  logger.PushHandler(h);
  logger.Error(mb);
  EXPECT_EQ(out, mb + "\n");
}

// Threads log through one handler (whose default formatter is installed on the
// first records, concurrently) while another thread pushes and pops a second
// handler; run under the thread sanitizer this checks the locks.
TEST(Logger, ConcurrentDispatchWhileTheStackChanges) {
  Logger logger("t");
  std::string out;
  // The formatter is left unset, so the first concurrent records race to install the default one.
  auto h = NewWriteCloserHandler(NewStringWriteCloser(&out), Severity::kInfo);
  logger.PushHandler(h);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&logger] {
      for (int i = 0; i < kLines; i++) logger.Info("m");
    });
  }
  // other takes only ERROR and more severe levels, so the workers' INFO lines never reach it even
  // while it is on the stack.
  auto other = std::make_shared<Recorder>(Severity::kError);
  for (int i = 0; i < 200; i++) {
    logger.PushHandler(other);
    EXPECT_TRUE(logger.PopHandler().ok());
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(other->records.empty());
  size_t lines = 0;
  // Counts complete lines. Together with the newline count, 8 × 200 = 1600 for both shows that no
  // line was split, merged or lost.
  for (size_t pos = 0; (pos = out.find("] t.INFO: m  \n", pos)) != std::string::npos; pos++)
    lines++;
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kThreads * kLines);
}

}  // namespace
}  // namespace korvane::log
