// Copyright korvane authors.

#include "console/spinner/spinner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/testing/testing.h"

namespace korvane::spinner {
namespace {

using namespace std::chrono_literals;

#define ESC "\x1b"
const std::string kOpen = ESC "7" ESC "[s";
const std::string kClose = ESC "[K" ESC "[u" ESC "8";

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

void clearColorEnv() {
  for (const char* k : {"ANSICON", "ConEmuANSI", "TERM", "SHLVL"}) unsetenv(k);
}

TEST(FrameSets, CountsAndFixedSets) {
  const int counts[46] = {8,  13, 4, 8, 4,  4, 4,  4,  5, 4, 3,  8,  8,  8, 10, 26, 13, 4, 4, 2, 8,  29, 24,
                          24, 17, 55, 3, 30, 7, 2, 4, 10, 14, 11, 10, 5, 12, 12, 24, 3, 4, 4, 4, 7, 4, 6};
  ASSERT_EQ(FrameSets().size(), 46u);
  for (int i = 0; i < 46; i++) EXPECT_EQ(FrameSets().at(i).size(), static_cast<size_t>(counts[i])) << i;
  EXPECT_EQ(FrameSets().at(7), (std::vector<std::string>{"◐", "◓", "◑", "◒"}));
  EXPECT_EQ(FrameSets().at(37).front(), "🕐");
  EXPECT_EQ(FrameSets().at(37).back(), "🕛");
  EXPECT_EQ(FrameSets().at(38)[0], "🕐");
  EXPECT_EQ(FrameSets().at(38)[1], "🕜");
  EXPECT_EQ(FrameSets().at(38)[23], "🕧");
}

TEST(Spinner, DrawsFramesOnATerminalAndNothingAfterStop) {
  clearColorEnv();
  testing::Pty pty(0, 0, true);
  auto term = std::make_shared<terminal::File>(pty.slave(), false);
  auto console = console::NewBufferedConsoleOutput(term, term);
  ASSERT_TRUE(console->GetFormatter()->Decorated);
  auto input = std::make_shared<console::Input>(terminal::Stdin(), true);
  Spinner s(FrameSets().at(7), 2ms, console, console->Cursor(), input);
  s.SuffixText = "Profile status: queued";
  s.Start();
  s.Start();  // one task only
  EXPECT_TRUE(s.Active());
  std::string got;
  pty.ReadUntil(&got, [](const std::string& g) { return count(g, kClose) >= 6; });
  s.Stop();
  EXPECT_FALSE(s.Active());
  s.Stop();  // writes nothing more
  pty.Drain(&got, 20ms);

  // Frames in order, each one whole: " ", yellow frame and two spaces, status.
  const char* order[] = {"◐", "◓", "◑", "◒"};
  size_t pos = 0;
  for (int i = 0; i < 6; i++) {
    std::string frame = kOpen + " " ESC "[33m" + order[i % 4] + "  " ESC "[39mProfile status: queued" + kClose;
    ASSERT_EQ(got.compare(pos, frame.size(), frame), 0) << i << ": " << got.substr(pos, 80);
    pos += frame.size();
  }
  // The clear-to-end of Stop comes once, after the last frame.
  size_t lastFrame = got.rfind(kClose);
  ASSERT_NE(lastFrame, std::string::npos);
  EXPECT_EQ(got.substr(lastFrame + kClose.size()), ESC "[K");
  std::string after;
  pty.Drain(&after, 30ms);
  EXPECT_EQ(after, "");
}

// A writer that lets the test wait for frames instead of sleeping.
class WaitingWriter : public terminal::Writer {
 public:
  Status Write(std::string_view d) override {
    std::lock_guard<std::mutex> l(mu_);
    writes_.emplace_back(d);
    cv_.notify_all();
    return Status::OK();
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] { return pred(writes_); });
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

TEST(Spinner, SuffixChangeShowsInTheNextFrame) {
  auto frames = std::make_shared<WaitingWriter>();
  auto raw = std::make_shared<terminal::StringWriter>();
  auto input = std::make_shared<console::Input>(terminal::Stdin(), true);
  Spinner s({"*"}, 1ms, frames, console::Cursor(raw), input);
  s.PrefixIndicator = "";
  s.SuffixIndicator = "";
  s.SuffixText = "a much longer text";
  s.Start();
  ASSERT_TRUE(frames->waitFor([](auto& w) { return !w.empty(); }));
  {
    std::unique_lock l(s.Lock());
    s.SuffixText = "short";
  }
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.back().find("short") != std::string::npos; }));
  s.Stop();
  EXPECT_EQ(frames->writes().back(), kOpen + "*  short" + kClose);
  EXPECT_EQ(raw->str(), ESC "[K");
}

TEST(Spinner, NotInteractiveDrawsNothing) {
  auto frames = std::make_shared<terminal::StringWriter>();
  auto raw = std::make_shared<terminal::StringWriter>();
  Spinner s(FrameSets().at(7), 1ms, frames, console::Cursor(raw),
            std::make_shared<console::Input>(terminal::Stdin(), false));
  s.Start();
  EXPECT_FALSE(s.Active());
  s.Stop();
  EXPECT_EQ(frames->str(), "");
  EXPECT_EQ(raw->str(), "");
}

TEST(Spinner, ReverseRestartAndCharSet) {
  auto frames = std::make_shared<WaitingWriter>();
  auto raw = std::make_shared<terminal::StringWriter>();
  auto input = std::make_shared<console::Input>(terminal::Stdin(), true);
  Spinner s(FrameSets().at(7), 1ms, frames, console::Cursor(raw), input);
  s.Reverse();
  EXPECT_EQ(s.Chars(), (std::vector<std::string>{"◒", "◑", "◓", "◐"}));
  s.Start();
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.size() >= 3; }));
  // A shorter set while running: the task goes on from the first frame.
  s.UpdateCharSet({"x"});
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.back().find("x  ") != std::string::npos; }));
  s.Restart();
  EXPECT_TRUE(s.Active());
  s.UpdateSpeed(2ms);
  s.Stop();
  EXPECT_EQ(raw->str(), ESC "[K" ESC "[K");
}

TEST(Spinner, EmptyFrameListStaysIdleAndStops) {
  auto frames = std::make_shared<terminal::StringWriter>();
  auto raw = std::make_shared<terminal::StringWriter>();
  Spinner s({}, 0ms, frames, console::Cursor(raw), std::make_shared<console::Input>(terminal::Stdin(), true));
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  s.Start();
  std::this_thread::sleep_for(150ms);  // measures idleness: nothing to wait for
  s.Stop();
  getrusage(RUSAGE_SELF, &after);
  auto cpuUs = [](const struct rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpuUs(after) - cpuUs(before), 50000);
  EXPECT_EQ(frames->str(), "");
  EXPECT_EQ(raw->str(), ESC "[K");
}

}  // namespace
}  // namespace korvane::spinner
