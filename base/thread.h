// Copyright korvane authors.
//
// Where the programs start their threads. A thread the system refuses (its
// limit on processes and threads, or its memory, is used up) ends the process
// in one place: the program's reporter says why, then the process exits with
// kThreadRefusedExit at once. Going on without the thread would leave a task
// that never runs, and unwinding would meet threads already started (a
// joinable std::thread destroyed aborts the process without a word).
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane {

inline constexpr int kThreadRefusedExit = 1;

// Says why a thread could not start (reason: the system's text). Set once at
// start, before any thread; without one, a line goes to the standard error.
using ThreadRefusalReporter = void (*)(const std::string& reason);
void SetThreadRefusalReporter(ThreadRefusalReporter reporter);

// Reports the refusal and ends the process.
[[noreturn]] void ThreadRefused(const std::system_error& e);

// Thread(args...) (a std::thread, or a std::jthread), or the end of the
// process.
template <typename Thread = std::thread, typename... A>
Thread StartThread(A&&... args) {
  try {
    return Thread(std::forward<A>(args)...);
  } catch (const std::system_error& e) {
    ThreadRefused(e);
  }
}

}  // namespace korvane
