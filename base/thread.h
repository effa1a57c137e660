// Copyright korvane authors.
//
// Where the programs start their threads. A thread the system refuses (its
// limit on processes and threads, or its memory, is used up) ends the process
// in one place: the program's reporter says why, the children it runs for the
// user are ended, then the process exits with kThreadRefusedExit. Going on
// without the thread would leave a task that never runs, and unwinding would
// meet threads already started (a joinable std::thread destroyed aborts the
// process without a word).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// A child process that must not outlive a refusal (the program a command runs
// for the user, which would go on with parent 1): a refused thread sends it
// SIGTERM, SIGKILL when it has not ended within kChildEndGrace, and reaps it
// before the process exits. start() spawns it and answers its id (0 when none
// started): a refusal on another thread meanwhile (the spawn may take the
// last process the system allows) waits for the child's id, and no child
// starts once a refusal is under way. Remove the child before reaping it, as
// its id may be reused after that.
inline constexpr std::chrono::seconds kChildEndGrace{1};
pid_t StartChildToEndOnRefusal(const std::function<pid_t()>& start);
void RemoveChildToEndOnRefusal(pid_t child);

// Reports the refusal, ends the children added above and ends the process.
// A refusal on another thread meanwhile waits for that end.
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
