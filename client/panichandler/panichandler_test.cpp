// Copyright korvane authors.
#include "client/panichandler/panichandler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "log/formatter.h"

namespace korvane::panichandler {
namespace {

TEST(RunAndLogPanic, LogsAtEmergencyWithStackAndRethrows) {
  std::string out;
  log::Logger logger("t");
  // The handler is given kError, which EMERGENCY lines pass; the format puts the context, the
  // stack, straight after the message.
  auto h = log::NewWriteCloserHandler(log::NewStringWriteCloser(&out), log::Severity::kError);
  h->SetFormatter(std::make_shared<log::LineFormatter>("%level_name%: %message%%context%\n"));
  logger.PushHandler(h);
  EXPECT_THROW(RunAndLogPanic(&logger, [] { throw Panic("boom"); }), Panic);
  // rfind at 0 checks for a prefix: level and message come first, then the stack, which starts
  // with a newline.
  EXPECT_EQ(out.rfind("EMERGENCY: Unexpected panic: boom\n", 0), 0u) << out;
  // A Panic's stack is taken where it is thrown, so this file's lambda appears in it.
  EXPECT_NE(out.find("panichandler_test.cpp"), std::string::npos) << out;  // the throw site

  out.clear();
  EXPECT_THROW(RunAndLogPanic(&logger, [] { throw std::runtime_error("plain"); }),
               std::runtime_error);
  // For a plain exception only the message is checked, since its stack is that of the catch site.
  EXPECT_EQ(out.rfind("EMERGENCY: Unexpected panic: plain\n", 0), 0u) << out;

  out.clear();
  RunAndLogPanic(&logger, [] {});
  // Nothing is logged when fn returns normally.
  EXPECT_EQ(out, "");
}

TEST(DescribeException, TextOfEachKindOfThrownValue) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(std::runtime_error("what")), "what"},
      {std::make_exception_ptr(Error("a status")), "a status"},
      {std::make_exception_ptr(std::string("a text")), "a text"},
      {std::make_exception_ptr("a literal"), "a literal"},
      {std::make_exception_ptr(7), "int"},  // the demangled type name
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(DescribeException(value), text);
}

TEST(RunAndLogPanic, ATaskFailureEndsTheProcessNonZeroAfterLogging) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The failing task ends the whole process, so it runs in a forked child whose stderr goes into
  // the pipe.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    auto logger = log::NewLogger("korvane");
    auto h = log::NewStderrHandler(log::Severity::kError);
    h->SetFormatter(std::make_shared<log::LineFormatter>("%level_name% %message%%context%\n"));
    logger->PushHandler(h);
    // runGuarded's _Exit(2) ends the child inside the thread, so _exit(0) is reached only if no
    // exit came from there.
    Start(logger, [] { throw std::logic_error("task failed"); }).join();
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  // Reads until EOF, which comes once the child, holding the only remaining write ends, has
  // exited.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("EMERGENCY Unexpected panic: task failed\n"), std::string::npos) << text;
}

// Tasks that wait on their stop token end when asked, also one started after
// the request; the destructor's join then returns.
TEST(Tasks, StopReachesWaitingTasksAndWaitJoinsThem) {
  auto logger = log::NewLogger("t");
  std::atomic<int> ended{0};
  auto waitForStop = [&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait returns only when a stop is requested on the token.
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  };
  {
    Tasks tasks(logger);
    for (int i = 0; i < 3; ++i) tasks.Go(waitForStop);
    // All three tasks are still blocked in their waits, so none is marked done yet.
    EXPECT_EQ(tasks.Running(), 3u);
    tasks.Stop();
    tasks.Wait();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(tasks.Running(), 0u);
    // stopped_ stays set, so this task's wait returns at once and the destructor's join brings
    // ended to 4.
    tasks.Go(waitForStop);
  }
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace korvane::panichandler
