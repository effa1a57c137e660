// Copyright korvane authors.
#include "testing/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "log/formatter.h"
#include "log/handler.h"

namespace korvane::testing {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp fills in the six X's in place, so tmpl becomes the created directory. On failure path_
  // stays empty, and the destructor removes nothing.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  const std::string full = Join(name);
  // Parent directories are made first, so a name such as "a/b.txt" works. trunc replaces any
  // existing file.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << "writing " << full;
  return full;
}

Pty::Pty(int cols, int rows, bool raw) {
  struct winsize ws = {};
  // The window size is set at openpty, so the child sees these columns and rows from the start.
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  // Raw mode turns off echo, line editing and output translation on the slave, so the master reads
  // the child's bytes unchanged.
  if (raw) {
    struct termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void Pty::Drain(std::string* got, std::chrono::milliseconds wait) const {
  struct pollfd p = {master_, POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  // Only the first poll waits up to wait. Once data has come, the timeout drops to 0, so Drain
  // takes what is already there and returns. A read of zero or less ends it.
  while (poll(&p, 1, timeout) > 0) {
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;
    got->append(buf, static_cast<size_t>(n));
    timeout = 0;
  }
}

std::string Pty::ReadUntil(std::string* got, const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done is checked before each 50 ms drain, so output already in got can finish at once. The
  // limit is checked only between drains.
  while (!done(*got) && std::chrono::steady_clock::now() < end) {
    Drain(got, std::chrono::milliseconds(50));
  }
  return *got;
}

bool Pty::WaitForEcho(bool on, std::string* got, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    struct termios t;
    // The slave's ECHO flag shows from outside when the child has turned echo off. Output is
    // drained meanwhile, so a child writing during the wait is not held up by a full buffer.
    if (tcgetattr(slave_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    Drain(got, std::chrono::milliseconds(1));
  }
}

bool Pty::WaitUntilPolling(pid_t pid, std::string* got, std::chrono::milliseconds limit) const {
  // The file's first field is the number of the system call the process is blocked in. If it is
  // not a number, the read fails and the loop simply polls again.
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path);
    long nr = -1;
    if (in >> nr) {
#ifdef SYS_poll
      if (nr == SYS_poll) return true;
#endif
      if (nr == SYS_ppoll) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    Drain(got, std::chrono::milliseconds(1));
  }
}

pid_t SpawnOnTerminal(const Pty& pty, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env) {
  // The vectors point into the caller's strings, which outlive the execve, and end in the null
  // entry that execve needs.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = fork();
  if (pid == 0) {
    const int slave = pty.slave();
    // setsid makes the child a session leader with no terminal, which TIOCSCTTY needs to make the
    // slave its controlling terminal.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    // The slave becomes stdin, stdout and stderr; it is then closed only if it is not one of those
    // three.
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    close(pty.master());
    if (slave > 2) close(slave);
    // A blocked-signal mask survives fork and exec, so it is emptied for the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(a[0], a.data(), e.data());
    // 127 is the exit status when execve fails.
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

int WaitForEnd(pid_t pid, std::chrono::seconds limit) {
  // The end is awaited, not polled for. The process is reaped only once the
  // watchdog is done, so the watchdog can never signal a reused pid.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate form returns false only when limit passed with ended still false; only then is
    // the process killed.
    if (!cv.wait_for(lock, limit, [&] { return ended; })) {
      ADD_FAILURE() << "process " << pid << " still ran after " << limit.count() << " s; killed";
      kill(pid, SIGKILL);
    }
  });
  siginfo_t info{};
  // WNOWAIT reports the exit but leaves the process unreaped. An interrupted wait is retried.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // ended is set under the lock, so the watchdog cannot miss the notify between checking its
    // predicate and sleeping.
    ended = true;
  }
  cv.notify_one();
  watchdog.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the raw waitpid status, to be read with WIFEXITED, WEXITSTATUS and the like.
  return status;
}

long ThreadCount(pid_t pid) {
  // Each entry under /proc/<pid>/task is one thread. The iterator throws if the process is gone.
  return std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
      std::filesystem::directory_iterator());
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" gives 2.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t Told(std::string_view log, std::string_view what) {
  constexpr std::string_view kAnd = " (and ", kMore = " more in the last second)";
  constexpr size_t npos = std::string_view::npos;
  size_t n = 0;
  for (size_t at = log.find(what); at != npos;) {
    // The line runs from the match up to the next LF or the end of the log.
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line = log.substr(at, end - at);
    ++n;
    const size_t more = line.rfind(kMore);
    const size_t open = more == npos ? npos : line.rfind(kAnd, more);
    if (open != npos) {
      std::string digits;
      // For a line ending " (and 1,234 more in the last second)", the commas are dropped and 1234
      // is added to the 1 for the line itself. Digits that do not parse add nothing.
      for (char c : line.substr(open + kAnd.size(), more - open - kAnd.size())) {
        if (c != ',') digits += c;
      }
      if (auto others = text::ParseInt(digits, 10, 64); others.ok()) {
        n += static_cast<size_t>(*others);
      }
    }
    // The next search starts at this line's end, so a line that contains what twice still counts
    // once.
    at = log.find(what, end);
  }
  return n;
}

TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::vector<Answer>& answers) {
  Pty pty;
  TerminalRun run;
  const pid_t pid = SpawnOnTerminal(pty, argv, env);
  if (pid < 0) return run;
  // WNOHANG makes the check immediate and WNOWAIT leaves the process for WaitForEnd to reap.
  // si_pid stays 0 while the child runs.
  auto ended = [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  size_t from = 0;
  for (const Answer& a : answers) {
    pty.ReadUntil(
        &run.shown,
        [&](const std::string& s) {
          // Only text past the last prompt answered is searched, so a prompt shown twice is
          // answered once per showing. A child that has ended stops the wait early.
          return s.find(a.prompt, from) != std::string::npos || ended();
        },
        std::chrono::seconds(60));
    const size_t at = run.shown.find(a.prompt, from);
    // When a prompt never comes (the child ended or 60 s passed), no more answers are typed, but
    // the run still waits for the process.
    if (at == std::string::npos) break;
    from = at + a.prompt.size();
    // For a hidden answer, typing waits until the child has turned echo off, so the typed text is
    // not echoed into shown.
    if (a.hidden && !pty.WaitForEcho(false, &run.shown)) break;
    EXPECT_EQ(write(pty.master(), a.typed.data(), a.typed.size()),
              static_cast<ssize_t>(a.typed.size()));
  }
  run.status = WaitForEnd(pid);
  // A last non-waiting drain picks up output written just before the exit. The carriage returns
  // are then dropped, so tests compare against plain "\n" text.
  pty.Drain(&run.shown, std::chrono::milliseconds(0));
  std::erase(run.shown, '\r');
  return run;
}

std::vector<std::string> WithFileSizeLimit(size_t bytes, const std::vector<std::string>& argv) {
  // An ignored signal would stay ignored across exec.
  std::vector<std::string> wrapped = {"/usr/bin/env", "--default-signal=XFSZ", "/usr/bin/prlimit",
                                      "--fsize=" + std::to_string(bytes), "--"};
  // With SIGXFSZ at its default action, a write past the limit ends the program by that signal. A
  // program that catches the signal instead sees the write fail with EFBIG.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

SmallDisk::SmallDisk(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // dir_ gives the mount point. When mounting is refused, refusal_ keeps why and mounted_ stays
  // false.
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    refusal_ = "mounting a tmpfs is not permitted here: " + std::string(std::strerror(errno));
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while a file on the disk is open. The directory itself is then
  // removed by dir_'s destructor.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

size_t SmallDisk::Fill(std::string_view name) const {
  const std::string file = path() + "/" + std::string(name);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << file << ": " << std::strerror(errno);
  if (fd < 0) return 0;
  const std::string block(4096, 'f');
  size_t held = 0;
  // Smaller and smaller pieces, so that no byte of room is left.
  for (size_t piece = block.size(); piece > 0;) {
    const ssize_t n = ::write(fd, block.data(), piece);
    if (n > 0) {
      held += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that makes no progress is expected to fail for lack of space. Any other errno is
      // reported but still halves the piece, so the loop ends.
      EXPECT_EQ(errno, ENOSPC) << file;
      // For example, 4096 is written until it no longer fits, then 2048, down to 1; halving 1
      // gives 0, which ends the loop.
      piece /= 2;
    }
  }
  ::close(fd);
  return held;
}

std::vector<FailedRewrite> FailedRewrites(std::string_view section, std::string_view longKey) {
  std::string notes = "; Written by hand: keep this note.\n";
  while (notes.size() < 7900) notes += "; the settings of the shop's servers: keep them\n";
  const std::string grows = notes + "[korvane]\n" + std::string(section);
  // shrinks is grows plus one key line of more than 4000 bytes.
  const std::string shrinks = grows + std::string(longKey) + "=" + std::string(4000, 't') + "\n";
  // A limit of 0 marks the full-disk case: PlaceFailedRewrite puts that file on a filled SmallDisk
  // instead of in dir.
  return {
      {"past the limit after the old end", grows, grows.size() + 100, "file too large"},
      {"past the limit inside a shorter text", shrinks, 100, "file too large"},
      {"a full disk", grows, 0, "no space left on device"},
  };
}

std::string PlaceFailedRewrite(const FailedRewrite& c, const std::string& dir,
                               std::optional<SmallDisk>* disk) {
  if (c.limit == 0) {
    // A 64 KiB tmpfs. If mounting is refused, the case is skipped: the refusal goes to stderr and
    // the empty path is returned.
    disk->emplace(64 << 10);
    if ((*disk)->path().empty()) {
      std::cerr << c.name << ": skipped, " << (*disk)->Refusal() << "\n";
      return "";
    }
  }
  const std::string path = (c.limit == 0 ? (*disk)->path() : dir) + "/settings.ini";
  // The file is written before Fill, so it holds its whole content; Fill then takes every byte of
  // room left.
  std::ofstream(path, std::ios::binary) << c.file;
  // chmod gives the file a known mode whatever the umask is.
  EXPECT_EQ(::chmod(path.c_str(), 0644), 0) << path;
  if (c.limit == 0) {
    EXPECT_GT((*disk)->Fill(), 0u) << c.name;
  }
  return path;
}

std::string SourcePath(std::string_view rel) {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  // An unset or empty variable is a test failure; rel is still returned, so the caller gets some
  // path.
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "KORVANE_SOURCE_DIR is not set (run the test through ctest)";
    return std::string(rel);
  }
  return std::string(dir) + "/" + std::string(rel);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::stringstream ss;
  // Streaming rdbuf copies the whole file byte for byte, since the stream was opened in binary
  // mode.
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFixture(std::string_view rel) { return ReadFile(SourcePath(rel)); }

bool HasLocaledef() {
  const char* path = std::getenv("PATH");
  // Without PATH, "/usr/bin:/bin" is searched.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty entry, such as the one between two colons, is skipped.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (!dir.empty() && access((dir + "/localedef").c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool MakeUtf8Locale(const std::string& dir, std::string_view name) {
  const std::string source(name);
  const std::string target = dir + "/" + source + ".UTF-8";
  // This builds the locale from the source definitions named name into dir/<name>.UTF-8.
  // localedef's stdout goes to /dev/null.
  std::vector<std::string> argv = {"localedef", "-i", source, "-f", "UTF-8", target};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for localedef, as HasLocaledef does, and passes on this process's
  // environment.
  const int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "localedef: " << std::strerror(spawned);
    return false;
  }
  // If localedef runs past 300 s, WaitForEnd kills it and records a failure.
  const int status = WaitForEnd(pid, std::chrono::seconds(300));
  // Exit status 1 is a warning about the source; the locale is written all the same.
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) <= 1;
  // The LC_NUMERIC file is checked as well, so the result rests on what was actually written and
  // not on the exit status alone.
  if (!exited || access((target + "/LC_NUMERIC").c_str(), R_OK) != 0) {
    ADD_FAILURE() << "localedef " << source << " into " << target << " failed (status " << status
                  << ")";
    return false;
  }
  return true;
}

namespace {

// Appends under the capture's own lock, so the test can read while a
// background thread logs.
class lockedSink : public io::WriteCloser {
 public:
  explicit lockedSink(std::function<void(std::string_view)> append) : append_(std::move(append)) {}
  Status Write(std::string_view data) override {
    append_(data);
    return Status::OK();
  }
  Status Close() override { return Status::OK(); }

 private:
  std::function<void(std::string_view)> append_;
};

}  // namespace

CapturedLog::CapturedLog(std::string_view format, log::Severity level, std::string name)
    : logger_(std::make_shared<log::Logger>(std::move(name))) {
  // The lambda holds its own shared_ptr to the sink, so the handler's writes always have a live
  // sink, even after this object is gone.
  std::shared_ptr<Sink> sink = sink_;
  auto h = log::NewWriteCloserHandler(std::make_unique<lockedSink>([sink](std::string_view data) {
                                        {
                                          MutexLock lock(sink->mu);
                                          sink->text.append(data);
                                        }
                                        // The notify comes after the lock is released, so a woken
                                        // WaitFor can take the lock at once.
                                        sink->written.NotifyAll();
                                      }),
                                      level);
  // An empty format keeps the handler's own formatter.
  if (!format.empty()) h->SetFormatter(std::make_shared<log::LineFormatter>(std::string(format)));
  logger_->PushHandler(h);
}

struct LogGate::State {
  // Only the first record whose message contains text is held. Every other record, and every later
  // match, passes straight through.
  void Pass(const log::Record& r) {
    if (r.Message.find(text) == std::string::npos) return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    changed.notify_all();
    // The logging thread blocks here, inside the logger's processor, until Open. The notify just
    // before wakes WaitHeld.
    changed.wait(lock, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable changed;
  std::string text;
  bool held = false, open = false;
};

LogGate::LogGate(log::Logger& logger, std::string text) : s_(std::make_shared<State>()) {
  s_->text = std::move(text);
  logger.PushProcessor(log::NewProcessor([s = s_](log::Record* r) { s->Pass(*r); }));
}

// Gives true once a record is held, waiting up to 60 s. When orElse turns true first, it gives
// false. Wake makes the wait run orElse again.
bool LogGate::WaitHeld(const std::function<bool()>& orElse) {
  std::unique_lock lock(s_->mu);
  return s_->changed.wait_for(lock, std::chrono::seconds(60), [&] {
    return s_->held || (orElse && orElse());
  }) && s_->held;
}

// Wake only notifies, so that WaitHeld re-checks orElse after a change it cannot see.
void LogGate::Wake() {
  std::lock_guard lock(s_->mu);
  s_->changed.notify_all();
}

void LogGate::Open() {
  std::lock_guard lock(s_->mu);
  // open is never reset and held stays true, so once opened, no later record is held.
  s_->open = true;
  s_->changed.notify_all();
}

std::string CapturedLog::text() const {
  MutexLock lock(sink_->mu);
  return sink_->text;
}

// The predicate runs under the lock, first at once and then on each write's notify, so text logged
// earlier is found without waiting.
bool CapturedLog::WaitFor(std::string_view s, std::chrono::milliseconds timeout) const {
  MutexLock lock(sink_->mu);
  return sink_->written.WaitFor(sink_->mu, timeout, [&]() KVN_REQUIRES(sink_->mu) {
    return sink_->text.find(s) != std::string::npos;
  });
}

size_t CapturedLog::Count(std::string_view s) const {
  const std::string t = text();
  size_t n = 0;
  // Counts overlapping matches like Occurrences, on a copy of the text taken under the lock.
  for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
  return n;
}

void CapturedLog::Clear() {
  MutexLock lock(sink_->mu);
  // Its memory too: a test may count the heap its code under test holds.
  std::string().swap(sink_->text);
}

namespace {
std::string describe(const Status& s) {
  if (s.ok()) return "OK";
  // code, kind name and message are all shown, so two statuses with the same message can still be
  // told apart in the failure.
  return "code " + std::to_string(static_cast<int>(s.code())) + ", kind " +
         (s.kind() ? s.kind()->name() : "none") + ", \"" + s.message() + "\"";
}
}  // namespace

::testing::AssertionResult StatusIs(const Status& got, const Status& want) {
  if (got.Is(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << describe(got) << "; want " << describe(want);
}

}  // namespace korvane::testing
