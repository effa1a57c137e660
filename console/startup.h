// Copyright korvane authors.
//
// The console start-up: the process-wide console objects both programs use
// (standard input, the console output pair, the default logger and its
// standard-error log handler), the verbosity map and the dump helpers. C++
// does not order start-up code across files, so nothing here runs before main:
// each program calls Startup() as the first line of main, then DisableSentry().
// The accessors are thread-safe; the setters belong to start-up and to the
// framework's quiet mode, which re-points the console variables.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/print.h"
#include "console/output.h"
#include "dumper/value.h"
#include "log/logger.h"

namespace korvane::console {

// Builds everything, in a fixed order; later calls do nothing.
void Startup();

std::shared_ptr<Input> StdInput();
// 1 ERROR, 2 WARNING, 3 INFO, 4 DEBUG, 5 TRACE.
const std::map<int, log::Severity>& VerbosityLevels();
std::shared_ptr<log::Logger> DefaultLogger();
std::shared_ptr<ConsoleOutput> StdConsole();
void SetStdConsole(std::shared_ptr<ConsoleOutput> c);
std::shared_ptr<Output> StdErrOutput();
void SetStdErrOutput(std::shared_ptr<Output> o);
// Where Dump writes; kept equal to the Stderr of StdConsole.
std::shared_ptr<Output> DumpOutput();
void SetDumpOutput(std::shared_ptr<Output> o);
// The pair made at start-up (quiet mode switches back to it).
std::shared_ptr<ConsoleOutput> StartupConsole();
// The console log handler; the daemon may replace it by a file handler.
std::shared_ptr<log::HandlerInterface> LogHandler();
void SetLogHandler(std::shared_ptr<log::HandlerInterface> h);
// "sl:::<start time in ns>:::", the prefix of serialised list and map flag values.
const std::string& SerializedListMarker();
// A flag name cut at its first comma or blank (the expression "[, ]+.*").
std::string_view CutFlagName(std::string_view name);

Status SetLogLevel(int verbosity);
int GetLogLevel();

// A new console pair over the writers becomes StdConsole (and its Stderr
// StdErrOutput and DumpOutput); the log handler then writes to the new Stderr.
std::shared_ptr<ConsoleOutput> RemapOutput(std::shared_ptr<io::Writer> out,
                                           std::shared_ptr<io::Writer> err);

// Dumps the values in colour on DumpOutput, then a newline.
void Dump(const std::vector<dumper::Value>& values);

// The marshallers of the console log template: " <dump> ", or "" when empty.
std::string consoleDumpMarshaller(const dumper::Value& v);
std::string consoleContextMarshaller(const log::Value* context);
std::string consoleExtraMarshaller(const log::ExtraMap& extra);
// The dumper's view of a log value.
dumper::Value FromLogValue(const log::Value& v);
// The channel of the default logger: "app" for a development run, else the
// last element of the executable path (empty when unknown).
std::string defaultChannelName(bool developmentRun, const Result<std::string>& binaryPath);

// Standard-error printing through the markup; write errors are dropped.
template <typename... A>
void Eprint(const A&... a) {
  (void)StdErrOutput()->Write(text::Sprint(a...));
}
template <typename... A>
void Eprintln(const A&... a) {
  (void)StdErrOutput()->Write(text::Sprintln(a...));
}
template <typename... A>
void Eprintfln(fmt::format_string<A...> f, A&&... a) {
  (void)StdErrOutput()->Write(fmt::format(f, std::forward<A>(a)...) + "\n");
}

}  // namespace korvane::console
