// Copyright korvane authors.
#include "client/collector/collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"
#include "client/collector/signals.h"
#include "terminal/terminal.h"

extern char** environ;

namespace korvane::collector {
namespace {

constexpr int kProbeErrorStatus = 65;

// One of the child's output streams: the descriptor the child writes to and a
// task that copies what it writes to the shown writer and the capture.
class Tee {
 public:
  Status Open(std::shared_ptr<io::Writer> shown, std::string* capture) {
    shown_ = std::move(shown);
    capture_ = capture;
    const auto* file = dynamic_cast<const io::File*>(shown_.get());
    if (file && terminal::IsTerminalFd(static_cast<int>(file->Fd()))) {
      // A terminal stands in for the user's, so the child behaves as it would there.
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        const Status err = Error(fmt::format("open pty: {}", std::strerror(errno)));
        closeAll();
        return err;
      }
      child_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (child_ < 0) {
        const Status err = Error(fmt::format("open pty: {}", std::strerror(errno)));
        closeAll();
        return err;
      }
    } else {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));
      master_ = p[0];
      child_ = p[1];
    }
    copier_ = StartThread([this] { copy(); });
    return Status::OK();
  }

  int ChildFd() const { return child_; }

  // After the child ended: its side closes, the rest of its output is copied.
  void Finish() {
    if (child_ >= 0) ::close(child_);
    child_ = -1;
    if (copier_.joinable()) copier_.join();
    closeAll();
  }

  ~Tee() { Finish(); }

 private:
  void copy() {
    char buf[512];
    for (;;) {
      // A signal caught on this thread is handled at once only in a wait a
      // thread sanitizer knows to block, which a read is not: a Ctrl-C would
      // wait for the command's next output.
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end of the pipe, or EIO once the terminal's last writer closed
      (void)shown_->Write(std::string_view(buf, static_cast<size_t>(n)));
      capture_->append(buf, static_cast<size_t>(n));
    }
  }

  void closeAll() {
    if (master_ >= 0) ::close(master_);
    if (child_ >= 0) ::close(child_);
    master_ = child_ = -1;
  }

  std::shared_ptr<io::Writer> shown_;
  std::string* capture_ = nullptr;
  int master_ = -1, child_ = -1;
  std::thread copier_;
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

class runner final : public Runner {
 public:
  runner(Collector* c, std::shared_ptr<log::Logger> l) : c_(c), l_(std::move(l)) {}

  std::pair<Status, int> Run(const Command& cmd) override {
    if (cmd.args.empty()) return {Error("exec: no command"), 1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, cmd.stdinFd, 0);
    posix_spawn_file_actions_adddup2(&fa, cmd.stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&fa, cmd.stderrFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with nothing blocked and every signal at its default,
    // whatever the client's tasks block or catch.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv, envp;
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    auto subscribed = Subscribe(RelayedSignals());
    if (!subscribed.ok())
      l_->Error(
          fmt::format("Signals will not reach the command: {}\n", subscribed.status().message()));
    std::unique_ptr<SignalSubscription> sub = subscribed.ok() ? std::move(*subscribed) : nullptr;
    // A thread refused from here on (the relay's below, or one of the client's
    // other tasks) ends the child before the client exits.
    int rc = 0;
    const pid_t pid = StartChildToEndOnRefusal([&] {
      pid_t id = 0;
      rc = cmd.args[0].find('/') == std::string::npos
               ? ::posix_spawnp(&id, cmd.args[0].c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawn(&id, cmd.args[0].c_str(), &fa, &attr, argv.data(), envp.data());
      return rc == 0 ? id : 0;
    });
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      // A program that cannot start is a failure with the shell's codes, never a success.
      if (rc == ENOENT) {
        return {Error(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.args[0])),
                127};
      }
      if (rc == EACCES || rc == ENOEXEC)
        return {Error(fmt::format("fork/exec {}: {}", cmd.args[0], std::strerror(rc))), 126};
      return {Error(fmt::format("fork/exec {}: {}", cmd.args[0], std::strerror(rc))), 1};
    }

    Mutex mu;
    bool running = true;
    std::thread relay = StartThread([&] {
      if (!sub) return;
      while (auto sig = sub->C().Receive()) {
        MutexLock lock(mu);
        if (!running) return;
        if (*sig == SIGINT) c_->Interrupt();
        if (::kill(pid, *sig) != 0)
          l_->Error(
              fmt::format("Error transmitting signal to process: {}\n", std::strerror(errno)));
      }
    });

    awaitEnd(pid);
    RemoveChildToEndOnRefusal(pid);
    {
      MutexLock lock(mu);
      running = false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (sub) sub->Cancel();
    relay.join();

    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (code == 0) return {Status::OK(), 0};
      return {Error(fmt::format("exit status {}", code)), code};
    }
    if (WIFSIGNALED(status))
      return {Error("signal: " + lowerFirst(::strsignal(WTERMSIG(status)))), -1};
    return {Status::OK(), 0};
  }

 private:
  // Returns once the child has ended, without reaping it, so the relay never
  // signals a reused pid. A wait on the child's descriptor is one a signal
  // interrupts under every runtime (a thread sanitizer runs the handlers it
  // defers only in calls it knows to block, which waitid is not); waitid
  // serves where no descriptor can be had.
  static void awaitEnd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int rc;
      while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      ::close(fd);
      if (rc > 0) return;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }

  Collector* c_;
  std::shared_ptr<log::Logger> l_;
};

std::shared_ptr<Runner> NewDefaultRunner(Collector* c, std::shared_ptr<log::Logger> logger) {
  return std::make_shared<runner>(c, std::move(logger));
}

std::unique_ptr<Collector> NewCollector(std::shared_ptr<io::Reader> in,
                                        std::shared_ptr<io::Writer> out,
                                        std::shared_ptr<io::Writer> err,
                                        std::shared_ptr<log::Logger> logger,
                                        std::shared_ptr<Runner> r) {
  auto c = std::make_unique<Collector>();
  c->Stdin = std::move(in);
  c->Stdout = std::move(out);
  c->Stderr = std::move(err);
  c->l = std::move(logger);
  c->Runner = std::move(r);
  c->DecodeResponse = Collector::DefaultDecoder;
  c->RedefSpec = [](Collector&, std::vector<std::string> a, std::vector<std::string> e) {
    return std::make_pair(std::move(a), std::move(e));
  };
  return c;
}

ProbeResponse Collector::DefaultDecoder(Collector& c, int samples) {
  ProbeResponse r;
  r.Continue = c.Sampled != samples;
  r.Progress = samples != 0 ? c.Sampled * 100 / samples : 0;
  return r;
}

std::string ProgressText(const std::string& prefix, int64_t progress, int64_t total) {
  const double ratio = static_cast<double>(progress) / (static_cast<double>(total) / 100) / 100;
  int64_t n = static_cast<int64_t>(ratio * 40);
  n = std::clamp<int64_t>(n, 0, 40);
  const std::string bar =
      std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(40 - n), '-');
  if (total == 100) return fmt::format("{}[{}] {}%  ", prefix, bar, progress);
  return fmt::format("{}[{}] {}/{}", prefix, bar, progress, total);
}

void DrawProgress(io::Writer& out, size_t* width, const std::string& text) {
  std::string line = "\r" + text;
  if (text.size() < *width) line += std::string(*width - text.size(), ' ');
  *width = text.size();
  (void)out.Write(line);
}

void Collector::drawProgress(const std::string& prefix, int64_t progress, int64_t total) {
  if (Stdout) DrawProgress(*Stdout, &progressWidth_, ProgressText(prefix, progress, total));
}

void Collector::Stop(bool probeError) {
  stopped_ = true;
  if (probeError) CommandStatus = kProbeErrorStatus;
}

void Collector::Interrupt() {
  CommandInterrupted = true;
  stopped_ = true;
  std::call_once(interrupted_, [this] {
    if (OnInterrupt) OnInterrupt();
  });
}

void Collector::RunOnce(std::vector<std::string> args, std::vector<std::string> env,
                        DecodeResponseFunc decoder) {
  DecodeResponseFunc saved = std::move(DecodeResponse);
  DecodeResponse = std::move(decoder);
  (void)Collect(std::move(args), std::move(env), 1);
  DecodeResponse = std::move(saved);
}

Status Collector::Collect(std::vector<std::string> args, std::vector<std::string> env,
                          int samples) {
  if (!Runner) Runner = NewDefaultRunner(this, l);
  Sampled = 0;
  Done = false;
  auto discard = std::make_shared<io::DiscardWriter>();
  while (!stopped_) {
    std::shared_ptr<io::Writer> out = (samples > 1 || DiscardStdout) ? discard : Stdout;
    std::shared_ptr<io::Writer> err = (samples > 1 || DiscardStderr) ? discard : Stderr;
    if (!out) out = discard;
    if (!err) err = discard;
    CommandOut.clear();
    CommandErr.clear();

    Tee outTee, errTee;
    int outFd = -1, errFd = -1;
    if (Status s = outTee.Open(out, &CommandOut); !s.ok()) {
      l->Error(fmt::format("Error while setuping stdout and stderr: {}\n", s.message()));
    } else {
      outFd = outTee.ChildFd();
      if (Status e = errTee.Open(err, &CommandErr); !e.ok()) {
        l->Error(fmt::format("Error while setuping stdout and stderr: {}\n", e.message()));
      } else {
        errFd = errTee.ChildFd();
      }
    }
    // Streams that could not be captured go to where they would be shown.
    const auto fdOf = [](const std::shared_ptr<io::Writer>& w, int fallback) {
      const auto* holder = dynamic_cast<const io::FdHolder*>(w.get());
      return holder ? static_cast<int>(holder->Fd()) : fallback;
    };
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    Command cmd{args, env, devnull, outFd >= 0 ? outFd : fdOf(out, devnull),
                errFd >= 0 ? errFd : fdOf(err, devnull)};
    if (const auto* holder = dynamic_cast<const io::FdHolder*>(Stdin.get())) {
      cmd.stdinFd = static_cast<int>(holder->Fd());
    }

    CommandErrored = false;
    auto [runErr, status] = Runner->Run(cmd);
    outTee.Finish();
    errTee.Finish();
    if (devnull >= 0) ::close(devnull);

    if (!runErr.ok()) {
      if (!IgnoreExitStatus) {
        CommandErrored = true;
        CommandStatus = status;
        return Error(fmt::format("Error while running command: {}", runErr.message()));
      }
      l->Debug(fmt::format("Ignoring error while running command: {}\n", runErr.message()));
      CommandStatus = 0;
    }
    ++Sampled;

    ProbeResponse response = DecodeResponse(*this, samples);
    if (response.IsError) {
      CommandStatus = kProbeErrorStatus;
      return Error(response.ErrorMsg);
    }
    if (samples > 1) drawProgress("Profiling: ", response.Progress, 100);
    if (!response.Continue) {
      Done = true;
      return Status::OK();
    }
    if (Sampled > kRunLimit) return Error("Run limit exceeded. Aborting");
    if (response.Wait > 0) {
      l->Info(fmt::format("Waiting {} milliseconds before sending next request\n", response.Wait));
      clock->Sleep(std::chrono::milliseconds(response.Wait));
    }
    std::tie(args, env) = RedefSpec(*this, std::move(args), std::move(env));
  }
  return Status::OK();
}

}  // namespace korvane::collector
