// Copyright korvane authors.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace korvane {
namespace {

// Whether a thread other than the caller could take mu now.
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

struct Shared {
  Mutex mu;
  CondVar cv;
  bool ready KVN_GUARDED_BY(mu) = false;
};

// A wait lends the caller's hold to the standard wait and takes it back: the
// caller holds the lock again when the wait returns, and its MutexLock
// releases it once at the end.
TEST(CondVar, TheWaiterHoldsTheLockAgainWhenTheWaitReturns) {
  Shared s;
  std::promise<void> woke, release;
  std::thread waiter([&] {
    MutexLock l(s.mu);
    s.cv.Wait(s.mu, [&]() KVN_REQUIRES(s.mu) { return s.ready; });
    woke.set_value();
    release.get_future().wait();
  });
  {
    MutexLock l(s.mu);
    s.ready = true;
  }
  s.cv.NotifyAll();
  woke.get_future().wait();
  EXPECT_FALSE(freeElsewhere(s.mu));
  release.set_value();
  waiter.join();
  EXPECT_TRUE(freeElsewhere(s.mu));
}

TEST(MutexLock, UnlockLetsOthersInAndTheEndReleasesOnlyWhatIsHeld) {
  Mutex mu;
  {
    MutexLock l(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    l.Unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    l.Lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
  {
    MutexLock l(mu);
    l.Unlock();
  }  // no second unlock here (ThreadSanitizer reports one)
  EXPECT_TRUE(freeElsewhere(mu));
}

// The analysis cannot follow a lock handed from one thread to another.
TEST(TimedMutex, TimesOutWhileHeldAndAnyThreadMayReleaseIt) KVN_NO_THREAD_SAFETY_ANALYSIS {
  TimedMutex mu;
  mu.Lock();
  EXPECT_FALSE(mu.TryLock());
  EXPECT_FALSE(std::async(std::launch::async, [&]() KVN_NO_THREAD_SAFETY_ANALYSIS {
                 return mu.TryLockFor(std::chrono::milliseconds(1));
               }).get());
  // A waiter gets the lock once a third thread releases it, and leaves it held.
  bool got = false;
  std::thread waiter(
      [&]() KVN_NO_THREAD_SAFETY_ANALYSIS { got = mu.TryLockFor(std::chrono::hours(1)); });
  std::thread([&]() KVN_NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }).join();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

// The lock rules are checked by clang only: each case is a function that must
// draw the given diagnostic, or none when want is empty. A case that draws
// nothing where it should means that an annotation of the lock types is lost.
TEST(ThreadAnnotations, ClangChecksTheLockRules) {
  if (std::system("command -v clang++ >/dev/null 2>&1") != 0) GTEST_SKIP() << "no clang++";
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"void f(S& s) { s.n = 1; }", "writing variable 'n' requires holding mutex 's.mu'"},
      {"void f(S& s) { MutexLock l(s.mu); s.n = 1; }", ""},
      {"void f(S& s) { MutexLock l(s.mu); l.Unlock(); s.n = 1; }", "writing variable 'n' requires"},
      {"void f(S& s) { MutexLock l(s.mu); l.Unlock(); l.Lock(); s.n = 1; }", ""},
      {"void f(S& s) { s.mu.Lock(); }", "mutex 's.mu' is still held at the end of function"},
      {"int f(S& s) { ReaderLock l(s.rw); return s.r; }", ""},
      {"void f(S& s) { ReaderLock l(s.rw); s.r = 1; }",
       "requires holding mutex 's.rw' exclusively"},
      {"void f(S& s) { WriterLock l(s.rw); s.r = 1; }", ""},
      {"void f(S& s) { s.cv.Wait(s.mu); }",
       "calling function 'Wait' requires holding mutex 's.mu'"},
      {"void f(S& s) { MutexLock l(s.mu); s.cv.Wait(s.mu, [&] { return s.n > 0; }); }",
       "reading variable 'n' requires holding mutex 's.mu'"},
      {"void f(S& s) { MutexLock l(s.mu); s.cv.Wait(s.mu, [&]() KVN_REQUIRES(s.mu) { return s.n > "
       "0; }); }",
       ""},
      {"void f(S& s, Clock& c) { c.WaitFor(s.mu, s.cv, Duration(1), [] { return true; }); }",
       "calling function 'WaitFor' requires holding mutex 's.mu'"},
      {"void f(S& s) { if (s.t.TryLockFor(Duration(1))) { s.tn = 1; s.t.Unlock(); } }", ""},
      {"void f(S& s) { if (!s.t.TryLockFor(Duration(1))) s.tn = 1; }",
       "writing variable 'tn' requires"},
      {"void g(S& s) KVN_REQUIRES(s.mu); void f(S& s) { g(s); }",
       "calling function 'g' requires holding"},
  };
  std::string code =
      "#include \"base/clock.h\"\n#include \"base/mutex.h\"\nusing namespace korvane;\n"
      "struct S {\n  Mutex mu; CondVar cv; SharedMutex rw; TimedMutex t;\n"
      "  int n KVN_GUARDED_BY(mu) = 0;\n  int r KVN_GUARDED_BY(rw) = 0;\n  int tn "
      "KVN_GUARDED_BY(t) = 0;\n};\n";
  const int first = 10;  // the line of the first case: one line each
  for (size_t i = 0; i < std::size(cases); ++i)
    code += "namespace c" + std::to_string(i) + " { " + cases[i].code + " }\n";
  testing::TempDir dir("kvn-locks");
  const std::string file = dir.WriteFile("cases.cpp", code);
  const std::string cmd = "clang++ -std=c++20 -fsyntax-only -Wthread-safety -I'" +
                          testing::SourcePath("") + "' '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ASSERT_EQ(pclose(p), 0) << out;

  std::vector<std::string> got(std::size(cases));
  const std::regex diag(R"(cases\.cpp:(\d+):\d+: warning: (.*) \[-Wthread-safety)");
  for (std::sregex_iterator it(out.begin(), out.end(), diag), end; it != end; ++it) {
    const size_t at = static_cast<size_t>(std::stoi((*it)[1]) - first);
    ASSERT_LT(at, got.size()) << out;
    got[at] += (*it)[2].str() + "\n";
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (*cases[i].want == '\0') {
      EXPECT_EQ(got[i], "") << cases[i].code;
    } else {
      EXPECT_NE(got[i].find(cases[i].want), std::string::npos)
          << cases[i].code << "\ngot: " << got[i];
    }
  }
}

}  // namespace
}  // namespace korvane
