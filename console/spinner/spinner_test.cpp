// Copyright korvane authors.

#include "console/spinner/spinner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "testing/testing.h"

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
  const int counts[46] = {8,  13, 4,  8, 4,  4,  4,  4,  5,  4,  3, 8,  8, 8, 10, 26,
                          13, 4,  4,  2, 8,  29, 24, 24, 17, 55, 3, 30, 7, 2, 4,  10,
                          14, 11, 10, 5, 12, 12, 24, 3,  4,  4,  4, 7,  4, 6};
  ASSERT_EQ(FrameSets().size(), 46u);
  for (int i = 0; i < 46; i++)
    EXPECT_EQ(FrameSets().at(i).size(), static_cast<size_t>(counts[i])) << i;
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
  auto term = std::make_shared<io::File>(pty.slave(), false);
  auto console = console::NewBufferedConsoleOutput(term, term);
  ASSERT_TRUE(console->GetFormatter()->Decorated);
  auto input = std::make_shared<console::Input>(io::Stdin(), true);
  FakeClock clock;
  Spinner s(FrameSets().at(7), 150ms, console, console->Cursor(), input, &clock);
  s.SuffixText = "Profile status: queued";
  s.Start();
  s.Start();  // one task only
  EXPECT_TRUE(s.Active());
  // One frame at once, then one per delay of the spinner's clock (a generous
  // bound on each wait only).
  std::string got;
  for (size_t frames = 1; frames <= 6; ++frames) {
    if (frames > 1) clock.Advance(150ms);
    pty.ReadUntil(
        &got, [&](const std::string& g) { return count(g, kClose) >= frames; }, 60s);
  }
  s.Stop();
  EXPECT_FALSE(s.Active());
  s.Stop();  // writes nothing more
  pty.Drain(&got, 20ms);

  // Frames in order, each one whole: " ", yellow frame and two spaces, status.
  const char* order[] = {"◐", "◓", "◑", "◒"};
  size_t pos = 0;
  for (int i = 0; i < 6; i++) {
    std::string frame =
        kOpen + " " ESC "[33m" + order[i % 4] + "  " ESC "[39mProfile status: queued" + kClose;
    ASSERT_EQ(got.compare(pos, frame.size(), frame), 0) << i << ": " << got.substr(pos, 80);
    pos += frame.size();
  }
  EXPECT_EQ(count(got, kClose), 6u);  // no frame without its delay
  // The clear-to-end of Stop comes once, after the last frame.
  size_t lastFrame = got.rfind(kClose);
  ASSERT_NE(lastFrame, std::string::npos);
  EXPECT_EQ(got.substr(lastFrame + kClose.size()), ESC "[K");
  std::string after;
  pty.Drain(&after, 30ms);
  EXPECT_EQ(after, "");
}

// A writer that lets the test wait for frames instead of sleeping.
class WaitingWriter : public io::Writer {
 public:
  Status Write(std::string_view d) override {
    MutexLock l(mu_);
    writes_.emplace_back(d);
    cv_.NotifyAll();
    return Status::OK();
  }
  // Waits, with a generous bound, until pred holds.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    MutexLock l(mu_);
    return cv_.WaitFor(mu_, 60s, [&]() KVN_REQUIRES(mu_) { return pred(writes_); });
  }
  std::vector<std::string> writes() {
    MutexLock l(mu_);
    return writes_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> writes_ KVN_GUARDED_BY(mu_);
};

TEST(Spinner, SuffixChangeShowsInTheNextFrame) {
  auto frames = std::make_shared<WaitingWriter>();
  auto raw = std::make_shared<io::StringWriter>();
  auto input = std::make_shared<console::Input>(io::Stdin(), true);
  FakeClock clock;
  Spinner s({"*"}, 150ms, frames, console::Cursor(raw), input, &clock);
  s.PrefixIndicator = "";
  s.SuffixIndicator = "";
  s.SuffixText = "a much longer text";
  s.Start();
  ASSERT_TRUE(frames->waitFor([](auto& w) { return !w.empty(); }));
  {
    WriterLock l(s.Lock());
    s.SuffixText = "short";
  }
  clock.Advance(150ms);
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.size() == 2; }));
  s.Stop();
  EXPECT_EQ(frames->writes().size(), 2u);
  EXPECT_EQ(frames->writes().back(), kOpen + "*  short" + kClose);
  EXPECT_EQ(raw->str(), ESC "[K");
}

TEST(Spinner, NotInteractiveDrawsNothing) {
  auto frames = std::make_shared<io::StringWriter>();
  auto raw = std::make_shared<io::StringWriter>();
  Spinner s(FrameSets().at(7), 1ms, frames, console::Cursor(raw),
            std::make_shared<console::Input>(io::Stdin(), false));
  s.Start();
  EXPECT_FALSE(s.Active());
  s.Stop();
  EXPECT_EQ(frames->str(), "");
  EXPECT_EQ(raw->str(), "");
}

TEST(Spinner, ReverseRestartAndCharSet) {
  auto frames = std::make_shared<WaitingWriter>();
  auto raw = std::make_shared<io::StringWriter>();
  auto input = std::make_shared<console::Input>(io::Stdin(), true);
  FakeClock clock;
  Spinner s(FrameSets().at(7), 100ms, frames, console::Cursor(raw), input, &clock);
  s.Reverse();
  EXPECT_EQ(s.Chars(), (std::vector<std::string>{"◒", "◑", "◓", "◐"}));
  s.Start();
  for (size_t n = 1; n <= 3; ++n) {
    if (n > 1) clock.Advance(100ms);
    ASSERT_TRUE(frames->waitFor([&](auto& w) { return w.size() == n; }));
  }
  EXPECT_NE(frames->writes()[0].find("◒"), std::string::npos);
  EXPECT_NE(frames->writes()[2].find("◓"), std::string::npos);
  // A shorter set while running: the task goes on from the first frame.
  s.UpdateCharSet({"x"});
  clock.Advance(100ms);
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.size() == 4; }));
  EXPECT_NE(frames->writes()[3].find("x  "), std::string::npos);
  // A longer delay counts from the next pause on.
  s.UpdateSpeed(300ms);
  clock.Advance(100ms);
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.size() == 5; }));
  clock.Advance(299ms);
  clock.Advance(1ms);
  ASSERT_TRUE(frames->waitFor([](auto& w) { return w.size() == 6; }));
  s.Restart();
  EXPECT_TRUE(s.Active());
  s.Stop();
  EXPECT_LE(frames->writes().size(), 7u);  // the new task may draw once before it stops
  EXPECT_EQ(raw->str(), ESC "[K" ESC "[K");
}

// A FakeClock that keeps the pauses asked of it (from now to the deadline).
class PauseClock final : public Clock {
 public:
  MonoTime Now() const override { return fake_.Now(); }
  WallTime WallNow() const override { return fake_.WallNow(); }
  void Sleep(Duration d) override { fake_.Sleep(d); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                 const std::function<bool()>& pred) override {
    {
      MutexLock l(mu_);
      pauses_.push_back(deadline - fake_.Now());
    }
    return fake_.WaitUntil(lock, cv, deadline, pred);
  }
  std::vector<Duration> pauses() const {
    MutexLock l(mu_);
    return pauses_;
  }
  FakeClock& fake() { return fake_; }

 private:
  FakeClock fake_;
  mutable Mutex mu_;
  std::vector<Duration> pauses_ KVN_GUARDED_BY(mu_);
};

// Without frames the task still pauses between its checks (it never spins at a
// delay of 0), and Stop ends it in the middle of a pause.
TEST(Spinner, EmptyFrameListStaysIdleAndStops) {
  auto frames = std::make_shared<io::StringWriter>();
  auto raw = std::make_shared<io::StringWriter>();
  PauseClock clock;
  Spinner s({}, 0ms, frames, console::Cursor(raw),
            std::make_shared<console::Input>(io::Stdin(), true), &clock);
  s.Start();
  // Time passes only when the test says, once per pause, while the task waits.
  for (size_t asked = 1; asked <= 3; ++asked) {
    ASSERT_TRUE(clock.fake().WaitForWaiters(1)) << asked;
    if (asked < 3) clock.fake().Advance(50ms);
  }
  s.Stop();
  const auto pauses = clock.pauses();
  ASSERT_EQ(pauses.size(), 3u);
  for (Duration d : pauses) EXPECT_EQ(d, Duration(50ms));
  EXPECT_EQ(frames->str(), "");
  EXPECT_EQ(raw->str(), ESC "[K");
}

}  // namespace
}  // namespace korvane::spinner
