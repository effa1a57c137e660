// Copyright korvane authors.
//
// Helpers shared by the tests of every package: a temporary folder removed
// with its contents, a pseudo-terminal pair, paths and files of the source
// tree (fixtures), a logger whose lines are kept in memory, a clock whose time
// moves only by the sleeps of the code under test, and a check that a status is
// a given failure. Test-only:
// failures to set up are reported as test failures (gtest), not as values.
// A CapturedLog may be written from several threads while one thread reads it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "log/logger.h"

namespace korvane::testing {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kvn");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string Join(std::string_view name) const;
  // Writes content to path()/name (parent folders made) and gives the full path.
  std::string WriteFile(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// A pseudo-terminal: the test plays the person at master(), the code under
// test uses slave(). Both ends are closed on destruction.
class Pty {
 public:
  // cols and rows set the window size (0: unset); raw turns off line editing
  // and output processing so bytes arrive as written.
  explicit Pty(int cols = 0, int rows = 0, bool raw = false);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  // Appends to *got what master() holds, waiting at most wait for the first byte.
  void Drain(std::string* got, std::chrono::milliseconds wait) const;
  // Reads from master() until done(*got) holds or limit passes; gives *got.
  std::string ReadUntil(std::string* got, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Reads from master() into *got until the terminal's echo is on (or off),
  // at most limit; gives whether it is. A prompt for a secret turns it off
  // after writing its text, so a test types only once this holds.
  bool WaitForEcho(bool on, std::string* got,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Reads from master() into *got until the main thread of pid waits in
  // poll, at most limit; gives whether it does. The ThreadSanitizer of this
  // compiler loses a signal that comes while a thread enters its first
  // blocking call (it sets up the thread's signal state then, racing with its
  // own handler): under it, a test that interrupts a prompt waits for this.
  bool WaitUntilPolling(pid_t pid, std::string* got,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Starts argv[0] (a path) with exactly env in a session of its own whose
// controlling terminal is pty's slave, also its standard input, output and
// error: what is typed at master() reaches it as from a person, Ctrl-C
// included. Gives the pid, or -1.
pid_t SpawnOnTerminal(const Pty& pty, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env);

// What a program run on a terminal showed (its "\r"s removed) and its wait
// status.
struct TerminalRun {
  int status = -1;
  std::string shown;
};
// A prompt and what a person types at it ("\n" included); a hidden prompt
// is answered once the terminal's echo is off.
struct Answer {
  std::string prompt, typed;
  bool hidden = false;
};
// Runs argv (a path and its arguments) on a fresh terminal with exactly env,
// types each answer once its prompt shows, in order, and waits for the end.
// A program that ends first gets no more answers.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::vector<Answer>& answers = {});

// Waits for pid's end and gives its wait status; a process still running
// after limit (a generous bound for a loaded machine) is killed first.
int WaitForEnd(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));

// The threads a running process has now.
long ThreadCount(pid_t pid);
// How many times what appears in text.
size_t Occurrences(std::string_view text, std::string_view what);
// How many events a log tells in its lines that hold what, where a line may
// tell others with it, at most one line a second of each kind
// (log/limiter.h): "<line> (and N more in the last second)" counts 1 + N.
size_t Told(std::string_view log, std::string_view what);

// argv (a program given by its path, and its arguments) run with its files
// limited to bytes and SIGXFSZ handled as by default (whatever the test
// runner ignores), as a user's shell with `ulimit -f` runs it: a failed write
// that needs no privilege, which the program must see through the signal it
// ignores. The wrappers are env and prlimit, which exec argv.
std::vector<std::string> WithFileSizeLimit(size_t bytes, const std::vector<std::string>& argv);

// A tmpfs of the given size mounted on a fresh folder and unmounted on
// destruction: a real disk a test can fill. Mounting needs privilege; where it
// is refused path() is empty and Refusal() says why (a test skips with it).
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& path() const { return mounted_ ? dir_.path() : empty_; }
  const std::string& Refusal() const { return refusal_; }
  // Writes a file of its own (name) until the disk is full; gives the bytes
  // it holds.
  size_t Fill(std::string_view name = "filler") const;

 private:
  TempDir dir_{"kvn-disk"};
  bool mounted_ = false;
  std::string refusal_, empty_;
};

// One way a rewrite of a settings file fails, from the text the file starts
// with: a file size limit, or a full disk (limit 0); error is the reason the
// write fails with.
struct FailedRewrite {
  std::string name, file;
  size_t limit;
  std::string error;
};
// The ways: past a size limit after the old end of a file that grows (its
// "[korvane]" section is section), inside the text of one that gets shorter
// (a long value of longKey, which the rewrite replaces, ends its section),
// and a full disk. Each file opens with comments of nearly 8 KiB, so that the
// new text needs a block of the disk that the old did not have.
std::vector<FailedRewrite> FailedRewrites(std::string_view section, std::string_view longKey);
// Puts c.file in place as dir/settings.ini or, for the full disk, on a new
// SmallDisk that *disk holds and that is then filled; gives its path, or ""
// (said on stderr) where no disk can be mounted. The file is readable by all
// (0644): a rewrite narrows that mode, a failed one must not.
std::string PlaceFailedRewrite(const FailedRewrite& c, const std::string& dir,
                               std::optional<SmallDisk>* disk);

// The source tree's path of rel (rel is from the repository's top), from the
// KORVANE_SOURCE_DIR the test runner sets: __FILE__ is not reliable under a
// shared compiler cache.
std::string SourcePath(std::string_view rel);
// The whole content of a file; a missing file is a test failure and "".
std::string ReadFile(const std::string& path);
// ReadFile(SourcePath(rel)).
std::string ReadFixture(std::string_view rel);

// Real locales for the tests of number texts. MakeUtf8Locale compiles the C
// library's locale source name (e.g. "de_DE", whose decimal separator is a
// comma) with the UTF-8 character map into dir/<name>.UTF-8 with localedef, so
// that a process whose LOCPATH is dir can select "<name>.UTF-8"; the test's own
// process too, when LOCPATH is set before its setlocale. It gives whether that
// worked; a failure is also a test failure. HasLocaledef says whether the
// compiler is installed at all (a test skips without it).
bool HasLocaledef();
bool MakeUtf8Locale(const std::string& dir, std::string_view name);

// A logger at every severity whose formatted lines are kept in memory.
class CapturedLog {
 public:
  // format is a line format ("" keeps the handler's own); name is the channel.
  explicit CapturedLog(std::string_view format = "%level_name%: %message%\n",
                       log::Severity level = log::Severity::kTrace, std::string name = "test");

  std::shared_ptr<log::Logger> logger() const { return logger_; }
  std::string text() const;
  bool Contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  // How many times s occurs in the text (overlapping ones too).
  size_t Count(std::string_view s) const;
  // Waits until the text holds s (each write wakes it), at most timeout;
  // returns whether it does.
  bool WaitFor(std::string_view s,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  void Clear();

 private:
  struct Sink {
    Mutex mu;
    CondVar written;
    std::string text KVN_GUARDED_BY(mu);
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<log::Logger> logger_;
};

// Holds the first thread that logs a line holding `text` through logger
// until Open (or the gate's end): a task stopped at a known point while the
// test acts.
class LogGate {
 public:
  LogGate(log::Logger& logger, std::string text);
  ~LogGate() { Open(); }
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Whether a thread is held, waiting a minute at most, or until orElse()
  // holds (checked again on Wake).
  bool WaitHeld(const std::function<bool()>& orElse = nullptr);
  void Wake();
  void Open();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A clock that stands still except when the code under test sleeps: each sleep
// moves it on at once and is counted, so a polling loop is checked by its
// steps instead of by waiting. One thread.
class CountingClock final : public Clock {
 public:
  MonoTime Now() const override { return MonoTime(slept); }
  WallTime WallNow() const override { return WallTime(slept); }
  void Sleep(Duration d) override {
    slept += d;
    ++sleeps;
  }
  Duration slept{0};
  int sleeps = 0;
};

// EXPECT_TRUE(StatusIs(got, want)): got.Is(want), showing the code, kind and
// text of both when it fails.
::testing::AssertionResult StatusIs(const Status& got, const Status& want);

}  // namespace korvane::testing
