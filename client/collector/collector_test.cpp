// Copyright korvane authors.
#include "client/collector/collector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "log/handler.h"
#include "testing/testing.h"

namespace korvane::collector {
namespace {

using testing::CountingClock;

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<log::Logger>("test");
    logger_->PushHandler(
        log::NewWriteCloserHandler(log::NewStringWriteCloser(&log_), log::Severity::kDebug));
    out_ = std::make_shared<io::StringWriter>();
    err_ = std::make_shared<io::StringWriter>();
    c_ = NewCollector(nullptr, out_, err_, logger_, nullptr);
    c_->clock = &clock_;
  }

  std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin"}; }

  std::string log_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<io::StringWriter> out_, err_;
  CountingClock clock_;
  std::unique_ptr<Collector> c_;
};

TEST_F(CollectorTest, SamplesRunUntilTheDecoderIsDoneAndOutputIsOnlyCaptured) {
  ASSERT_TRUE(c_->Collect({"sh", "-c", "echo out-$$; echo err >&2"}, env(), 3).ok());
  EXPECT_TRUE(c_->Done);
  EXPECT_EQ(c_->Sampled, 3);
  // Several samples never show the child's output, but the last run's is kept.
  EXPECT_EQ(c_->CommandOut.rfind("out-", 0), 0u);
  EXPECT_EQ(c_->CommandErr, "err\n");
  const std::string bar33 = std::string(13, '#') + std::string(27, '-');
  EXPECT_EQ(out_->str(), "\rProfiling: [" + bar33 + "] 33%  " + "\rProfiling: [" +
                             std::string(26, '#') + std::string(14, '-') + "] 66%  " +
                             "\rProfiling: [" + std::string(40, '#') + "] 100%  ");
  EXPECT_EQ(err_->str(), "");

  // One sample shows what the child writes, and captures it too.
  auto one = NewCollector(nullptr, out_, err_, logger_, nullptr);
  out_->clear();
  ASSERT_TRUE(one->Collect({"sh", "-c", "echo shown"}, env(), 1).ok());
  EXPECT_EQ(out_->str(), "shown\n");
  EXPECT_EQ(one->CommandOut, "shown\n");
}

TEST_F(CollectorTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    bool ignore;
    int status;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "exit 7"}, false, 7, "Error while running command: exit status 7"},
      {{"sh", "-c", "kill -9 $$"}, false, -1, "Error while running command: signal: killed"},
      {{"no-such-program-here"}, false, 127, "executable file not found in $PATH"},
      {{"/proc/self/status"}, false, 126, "fork/exec /proc/self/status"},
      {{"sh", "-c", "exit 7"}, true, 0, ""},
  };
  for (const auto& k : cases) {
    auto c = NewCollector(nullptr, out_, err_, logger_, nullptr);
    c->IgnoreExitStatus = k.ignore;
    Status s = c->Collect(k.args, env(), 2);
    EXPECT_EQ(c->CommandStatus, k.status) << k.args.back();
    if (k.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(c->Sampled, 2);
    } else {
      EXPECT_NE(s.message().find(k.error), std::string::npos) << s.message();
      EXPECT_TRUE(c->CommandErrored);
      EXPECT_EQ(c->Sampled, 0);
    }
  }
}

TEST_F(CollectorTest, RunLimitWaitsAndProbeErrors) {
  c_->DecodeResponse = [](Collector&, int) { return ProbeResponse{false, true, 0, 0, "", ""}; };
  Status s = c_->Collect({"true"}, env(), 1);
  EXPECT_EQ(s.message(), "Run limit exceeded. Aborting");
  EXPECT_EQ(c_->Sampled, 101);

  int calls = 0;
  c_->DecodeResponse = [&](Collector&, int) {
    return ++calls == 1 ? ProbeResponse{false, true, 250, 50, "", ""}
                        : ProbeResponse{false, false, 0, 100, "", ""};
  };
  ASSERT_TRUE(c_->Collect({"true"}, env(), 1).ok());
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(250));
  EXPECT_NE(log_.find("Waiting 250 milliseconds before sending next request"), std::string::npos);

  c_->DecodeResponse = [](Collector&, int) {
    return ProbeResponse{true, false, 0, 0, "205", "Signature is invalid"};
  };
  EXPECT_EQ(c_->Collect({"true"}, env(), 1).message(), "Signature is invalid");
  EXPECT_EQ(c_->CommandStatus, 65);
}

TEST_F(CollectorTest, AnInterruptIsRelayedAndStopsTheCollection) {
  // The child signals the client, whose runner relays the interrupt back to it.
  Status s = c_->Collect({"sh", "-c", "kill -INT $PPID; exec sleep 30"}, env(), 3);
  EXPECT_TRUE(c_->CommandInterrupted);
  EXPECT_TRUE(c_->Stopped());
  EXPECT_EQ(c_->CommandStatus, -1);
  EXPECT_EQ(s.message(), "Error while running command: signal: interrupt");

  // A stopped collector runs nothing.
  EXPECT_TRUE(c_->Collect({"true"}, env(), 1).ok());
  EXPECT_EQ(c_->Sampled, 0);
  EXPECT_FALSE(c_->Done);
}

// Whether thread tid of this process sleeps on a lock now.
bool waitsOnALock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return in >> nr && nr == SYS_futex;
}

// A Ctrl-C reaches both the relay to the command and the client's own watch,
// which both interrupt: the one that comes second must not go on to the
// command's end while the first still runs OnInterrupt (the log going off),
// which runs once.
TEST_F(CollectorTest, NoInterruptReturnsBeforeTheFirstOnesOnInterruptHasRun) {
  std::atomic<int> calls{0};
  std::latch entered(1), gate(1);
  c_->OnInterrupt = [&] {
    if (calls++ == 0) entered.count_down();
    gate.wait();
  };
  std::thread first([&] { c_->Interrupt(); });
  entered.wait();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread second([&] {
    tid = ::gettid();
    c_->Interrupt();
    returned = true;
  });
  while (!returned && !waitsOnALock(tid)) std::this_thread::yield();
  EXPECT_FALSE(returned) << "the second interrupt went on while OnInterrupt ran";
  gate.count_down();
  first.join();
  second.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(c_->CommandInterrupted);
  EXPECT_TRUE(c_->Stopped());
}

// The client ignores SIGXFSZ (and the daemon SIGPIPE) for itself; a program
// it runs starts with every signal at its default, as from a shell.
TEST_F(CollectorTest, TheProgramStartsWithDefaultSignalHandling) {
  struct sigaction ignore {
  }, xfsz{}, pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &xfsz), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe), 0);
  const Status s = c_->Collect({"grep", "^SigIgn:", "/proc/self/status"}, env(), 1);
  ::sigaction(SIGXFSZ, &xfsz, nullptr);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(c_->CommandOut.rfind("SigIgn:\t", 0), 0u) << c_->CommandOut;
  // The C library's own signals aside, which its spawn sets aside for itself.
  const uint64_t ignored = std::stoull(c_->CommandOut.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGXFSZ - 1)), 0u) << c_->CommandOut;
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << c_->CommandOut;
}

TEST(Progress, Text) {
  EXPECT_EQ(ProgressText("Profiling: ", 50, 100),
            "Profiling: [" + std::string(20, '#') + std::string(20, '-') + "] 50%  ");
  EXPECT_EQ(ProgressText("Preflight: ", 1, 4),
            "Preflight: [" + std::string(10, '#') + std::string(30, '-') + "] 1/4");
}

}  // namespace
}  // namespace korvane::collector
