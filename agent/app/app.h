// Copyright korvane authors.
//
// What both programs share beyond the flag set: the process's one flag set,
// the exit request that tasks hand to the main task (Exit), the two queues
// without room that carry the shutdown order and the exit request, and the
// standard streams every printer writes to. The queues are rendezvous
// channels: a send waits until the other side has taken the value.
#pragma once

#include <memory>
#include <string>

#include "agent/app/flagset.h"
#include "base/channel.h"
#include "base/io.h"
#include "base/status.h"
#include "log/logger.h"

namespace korvane::agentapp {

// An exit request: the process exit code and the failure, if any, behind it.
class Exit {
 public:
  Exit() = default;
  Exit(int code, Status err) : code_(code), err_(std::move(err)) {}
  int Code() const { return code_; }
  const Status& Err() const { return err_; }
  // The failure's text; empty when there is none.
  const std::string& Error() const { return err_.message(); }

 private:
  int code_ = 0;
  Status err_;
};

inline constexpr int kExitConfig = 78;
inline constexpr int kExitIO = 74;
inline constexpr int kExitError = 1;

inline Exit NewExit(int code, Status err) { return Exit(code, std::move(err)); }
inline Exit NewExitConfig(Status err) { return Exit(kExitConfig, std::move(err)); }
inline Exit NewExitIO(Status err) { return Exit(kExitIO, std::move(err)); }
inline Exit NewExitError(Status err) { return Exit(kExitError, std::move(err)); }

// The process's flag set, named after the program's path (made on first use).
FlagSet& GlobalFlagSet();
// A send orders the receiving loop to shut down.
Channel<bool>& ShutdownChan();
// The main task waits here for the exit request.
Channel<Exit>& ExitChan();

// The largest thread limit the environment may set: each worker may hold a
// graph of profile-graph-limit, and a value past what the system allows
// would only use up its threads.
inline constexpr int kMaxThreadLimit = 256;

// The process's limit on threads that run its tasks at once, set when the
// process starts: the number that the environment gives in
// KORVANE_THREAD_LIMIT, else the number of CPUs this process may run on minus
// one, at least 1 (and at most kMaxThreadLimit). It sets how many workers the
// agent core runs for its CPU work; the programs' other tasks run on threads
// of their own. A refused value is logged on the first logger given.
int ThreadLimit(log::Logger* logger = nullptr);
// The rule behind ThreadLimit: env is the variable's text (null when unset),
// cpus the CPUs this process may run on. A set value that is not a whole
// number from 1 to kMaxThreadLimit is refused (the log line in *refused) and
// the CPU rule applies.
int defineThreadLimit(const char* env, long cpus, std::string* refused = nullptr);

// Makes a thread the system refuses, wherever it is started, end the program
// with an ERROR line on the default logger and exit code 1. Called first in
// main, before any thread.
void EndOnRefusedThreads();

std::shared_ptr<io::Reader> StdinReader();
std::shared_ptr<io::Writer> StdoutWriter();
std::shared_ptr<io::Writer> RealStdoutWriter();
std::shared_ptr<io::Writer> StderrWriter();
// The client's JSON mode points StdoutWriter at standard error.
void SetStdoutWriter(std::shared_ptr<io::Writer> w);
void SetStderrWriter(std::shared_ptr<io::Writer> w);

// A printout cut short fails the run, as coreutils' programs fail. Standard
// output keeps its first failed write (a full disk, a file size limit, a
// closed descriptor), so a printer may go on after one; CheckStdout tells it
// on StderrWriter as "Error: write standard output: <reason>" and gives 1
// for a run that would end with 0. A run that fails already keeps its code
// and tells nothing more: it said why itself (the configuration dump names
// the failed write in its own message).
int CheckStdout(int code);
// Last in main, once every task is joined: CheckStdout, then the C library's
// standard output is closed as coreutils' close_stdout closes it, so that
// what a library printed through it, and a failure only the close reports,
// are checked too.
int CloseStdout(int code);

// The first text of a written flag configuration file.
std::string ConfigHeader();
void SetConfigHeader(std::string header);

// The program's path as invoked (the first argument of the process).
std::string ProgramPath();

}  // namespace korvane::agentapp
