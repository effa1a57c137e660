// Copyright korvane authors.

#include "console/startup.h"

#include <chrono>
#include <mutex>

#include "base/mutex.h"
#include "console/binary.h"
#include "console/formatter/formatter.h"
#include "console/quiet_flag.h"
#include "console/sentry_log_handler.h"
#include "console/tablewriter/format.h"
#include "console/verbosity_flag.h"
#include "dumper/dumper.h"
#include "dumper/renderers.h"
#include "log/formatter.h"
#include "terminal/terminal.h"

namespace korvane::console {
namespace {

// Tags in the format are read by the console formatter. logger_%level_name% names a style per
// level, which setupLogLevelStyle sets up in RemapOutput.
inline constexpr const char* kConsoleLineFormat =
    "%datetime% <logger_%level_name%>%level_name_padded%</> <options=bold>%channel_padded%</> "
    "%message%%context%%extra%\n";

// Every shared pointer is guarded by mu. marker is not, because it is written only inside
// Startup's call_once.
struct Globals {
  Mutex mu;
  std::shared_ptr<Input> stdInput KVN_GUARDED_BY(mu);
  std::shared_ptr<log::Logger> logger KVN_GUARDED_BY(mu);
  std::shared_ptr<ConsoleOutput> stdConsole KVN_GUARDED_BY(mu);
  std::shared_ptr<Output> stdErr KVN_GUARDED_BY(mu);
  std::shared_ptr<Output> dumpOut KVN_GUARDED_BY(mu);
  std::shared_ptr<ConsoleOutput> startupConsole KVN_GUARDED_BY(mu);
  std::shared_ptr<log::HandlerInterface> logHandler KVN_GUARDED_BY(mu);
  std::string marker;  // set once, in Startup
};

Globals& g() {
  // Never destroyed, so code still running during static destruction at exit can reach it.
  static Globals* globals = new Globals;  // never freed: used until exit
  return *globals;
}

// The console log handler's sink: an Output shared with Eprint and Dump.
class OutputSink final : public io::WriteCloser {
 public:
  explicit OutputSink(std::shared_ptr<Output> o) : out_(std::move(o)) {}
  Status Write(std::string_view data) override { return out_->Write(data); }
  // Close is forwarded, so closing the log handler's sink closes the Output it shares with other
  // writers.
  Status Close() override { return out_->Close(); }

 private:
  std::shared_ptr<Output> out_;
};

// Log messages are text: markup in them (a service's message, a path, a
// peer's request) is shown as written, never obeyed, and their control
// characters do not reach the terminal.
class textMessages final : public log::Processor {
 public:
  // Runs on every record before formatting, replacing the message with its escaped form.
  void Process(log::Record* r) override { r->Message = formatter::EscapeText(r->Message); }
};

// Dumped values are data, not markup: "<" is escaped so that the formatter
// writes it back unchanged instead of reading tags (or "<<") in it.
std::string escapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A backslash goes before every '<': "a<b" becomes "a\<b". Every other byte, backslashes
  // included, passes unchanged.
  for (char c : s) {
    if (c == '<') out += '\\';
    out += c;
  }
  return out;
}

std::string dumpColor(const std::vector<dumper::Value>& values) {
  io::StringWriter w;
  // The coloured dump is rendered into memory so it can be escaped before it reaches any output.
  dumper::FdumpColor(w, values);
  return w.str();
}

}  // namespace

const std::map<int, log::Severity>& VerbosityLevels() {
  // Verbosity 1 to 5 maps to error through trace. SetLogLevel's range check and GetLogLevel's
  // reverse lookup both read this table.
  static const std::map<int, log::Severity> levels = {
      {1, log::Severity::kError}, {2, log::Severity::kWarning}, {3, log::Severity::kInfo},
      {4, log::Severity::kDebug}, {5, log::Severity::kTrace},
  };
  return levels;
}

// Each generated getter copies the shared_ptr under g().mu, so a caller keeps its object alive
// even if a setter replaces the field afterwards.
#define KVN_GLOBAL_ACCESSORS(Type, Getter, Setter, field) \
  std::shared_ptr<Type> Getter() {                        \
    MutexLock l(g().mu);                                  \
    return g().field;                                     \
  }                                                       \
  void Setter(std::shared_ptr<Type> v) {                  \
    MutexLock l(g().mu);                                  \
    g().field = std::move(v);                             \
  }
KVN_GLOBAL_ACCESSORS(ConsoleOutput, StdConsole, SetStdConsole, stdConsole)
KVN_GLOBAL_ACCESSORS(Output, StdErrOutput, SetStdErrOutput, stdErr)
KVN_GLOBAL_ACCESSORS(Output, DumpOutput, SetDumpOutput, dumpOut)
KVN_GLOBAL_ACCESSORS(log::HandlerInterface, LogHandler, SetLogHandler, logHandler)
#undef KVN_GLOBAL_ACCESSORS

std::shared_ptr<Input> StdInput() {
  MutexLock l(g().mu);
  return g().stdInput;
}

std::shared_ptr<log::Logger> DefaultLogger() {
  MutexLock l(g().mu);
  return g().logger;
}

std::shared_ptr<ConsoleOutput> StartupConsole() {
  MutexLock l(g().mu);
  return g().startupConsole;
}

// Returns a reference without the lock; this relies on marker being written only once, inside
// Startup.
const std::string& SerializedListMarker() { return g().marker; }

std::string_view CutFlagName(std::string_view name) {
  // Cuts at the first comma or space: "verbose, v" gives "verbose". A name with neither is
  // returned whole.
  size_t i = name.find_first_of(", ");
  return i == std::string_view::npos ? name : name.substr(0, i);
}

Status SetLogLevel(int verbosity) {
  const auto& levels = VerbosityLevels();
  auto it = levels.find(verbosity);
  // The bounds come from the table's first and last keys, giving "[1,5]"; 0 and 6 are both
  // rejected.
  if (it == levels.end()) {
    // The range is what is taken, TRACE's verbosity included.
    return Error(fmt::format("The provided verbosity level '{}' is not in the range [{},{}]",
                             verbosity, levels.begin()->first, levels.rbegin()->first));
  }
  // With no handler set, a valid level still returns OK but changes nothing.
  if (auto h = LogHandler()) h->SetSeverity(it->second);
  return Status::OK();
}

int GetLogLevel() {
  auto h = LogHandler();
  // Returns 1 both when no handler exists and when the handler's severity is not in the table.
  if (!h) return 1;
  log::Severity s = h->GetSeverity();
  for (const auto& [v, sev] : VerbosityLevels()) {
    if (sev == s) return v;
  }
  return 1;
}

std::shared_ptr<ConsoleOutput> RemapOutput(std::shared_ptr<io::Writer> out,
                                           std::shared_ptr<io::Writer> err) {
  // The pair's stderr becomes both the StdErr and the Dump output. A remappable log handler is
  // then pointed at it, and the result of Remap is ignored.
  auto pair = NewBufferedConsoleOutput(std::move(out), std::move(err));
  SetStdConsole(pair);
  SetStdErrOutput(pair->Stderr);
  SetDumpOutput(pair->Stderr);
  setupLogLevelStyle(*pair->GetFormatter());
  // During Startup this finds no handler yet, because step 9 builds the console handler afterwards
  // directly over StdErrOutput.
  if (auto h = LogHandler()) {
    if (auto* r = dynamic_cast<log::RemappableHandler*>(h.get())) {
      (void)r->Remap(std::make_unique<OutputSink>(pair->Stderr));
    }
  }
  return pair;
}

void Dump(const std::vector<dumper::Value>& values) {
  auto out = DumpOutput();
  // Before any RemapOutput there is no dump output, and the values are dropped.
  if (!out) return;
  (void)out->Write(escapeMarkup(dumpColor(values)));
  (void)out->Write("\n");
}

dumper::Value FromLogValue(const log::Value& v) {
  using dumper::Kind;
  using dumper::Value;
  switch (v.kind()) {
    case log::Value::Kind::kNil:
      return Value::NilInterface();
    case log::Value::Kind::kBool:
      return Value::Bool(v.boolean());
    case log::Value::Kind::kRune:
      // A rune becomes a signed 32-bit value holding the integer.
      return Value::Signed(Kind::kInt32, v.integer());
    case log::Value::Kind::kTime:
      return dumper::TimeValue(v.time());
    case log::Value::Kind::kInt:
      return Value::Int(v.integer());
    case log::Value::Kind::kStringList: {
      std::vector<Value> elems;
      for (const auto& s : v.list()) elems.push_back(Value::String(s));
      return Value::Slice(dumper::BasicType(Kind::kString), std::move(elems));
    }
    case log::Value::Kind::kStringer:
    case log::Value::Kind::kString:
    case log::Value::Kind::kOther:
    case log::Value::Kind::kPointer:
      // String-like and opaque kinds all become strings through str().
      return Value::String(v.str());
    case log::Value::Kind::kMap: {
      // Keys are typed as string only if every key is a string; an empty map therefore gets string
      // keys. Otherwise each key is wrapped as an interface, and values are always wrapped.
      bool stringKeys = true;
      for (const auto& [k, _] : v.entries())
        stringKeys = stringKeys && k.kind() == log::Value::Kind::kString;
      auto keyType = dumper::BasicType(stringKeys ? Kind::kString : Kind::kInterface);
      std::vector<std::pair<Value, Value>> entries;
      for (const auto& [k, val] : v.entries()) {
        Value key = FromLogValue(k);
        entries.emplace_back(stringKeys ? key : Value::Interface(key),
                             Value::Interface(FromLogValue(val)));
      }
      return Value::Map(keyType, dumper::BasicType(Kind::kInterface), std::move(entries));
    }
    case log::Value::Kind::kRecord: {
      std::vector<dumper::FieldValue> fields;
      for (const auto& f : v.fields()) {
        // A field without a value becomes a nil interface.
        fields.push_back(
            {f.name, f.visible, f.value ? FromLogValue(*f.value) : Value::NilInterface()});
      }
      return Value::Struct(dumper::NamedType(Kind::kStruct, "", v.str()), std::move(fields));
    }
    case log::Value::Kind::kRecordRef: {
      // A null reference becomes a nil pointer to a struct type named "record".
      if (v.ref() == nullptr)
        return Value::NilPointer(dumper::NamedType(Kind::kStruct, "", "record"));
      Value target = FromLogValue(*v.ref());
      // The converted target is held in a new shared Value, and the pointer carries the target's
      // type.
      return Value::Pointer(std::make_shared<Value>(target), target.type());
    }
  }
  return Value();
}

std::string consoleDumpMarshaller(const dumper::Value& v) {
  // One space on each side separates the dump from the text around it.
  return " " + escapeMarkup(dumpColor({v})) + " ";
}

std::string consoleContextMarshaller(const log::Value* context) {
  // A nil value is no context, as for MarshalString: nothing after the message.
  if (context == nullptr || context->kind() == log::Value::Kind::kNil) return {};
  return consoleDumpMarshaller(FromLogValue(*context));
}

std::string consoleExtraMarshaller(const log::ExtraMap& extra) {
  if (extra.empty()) return {};
  std::vector<std::pair<log::Value, log::Value>> entries;
  // Extra keys become string Values, so FromLogValue builds a map with string-typed keys.
  for (const auto& [k, v] : extra) entries.emplace_back(log::Value::String(k), v);
  return consoleDumpMarshaller(FromLogValue(log::Value::Map(std::move(entries))));
}

std::string defaultChannelName(bool developmentRun, const Result<std::string>& binaryPath) {
  // Development runs use "app". Otherwise the binary path is used, or an empty name if the path
  // failed. Only the part after the last '/' is kept: "/usr/bin/tool" gives "tool".
  std::string name = developmentRun ? "app" : (binaryPath.ok() ? *binaryPath : std::string());
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name;
}

void Startup() {
  static std::once_flag once;
  // Later calls do nothing, and concurrent first callers wait until the lambda has finished.
  std::call_once(once, [] {
    // 1-2: the framework's serialised-value marker; the name-cut rule is CutFlagName.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Nanoseconds since the epoch make the marker differ from run to run.
    g().marker = fmt::format("sl:::{}:::", ns);
    // 3: standard input, interactive when standard input and output are terminals.
    {
      // Interactive only when both standard input and standard output are terminals.
      bool interactive =
          terminal::IsTerminal(io::Stdin().get()) && terminal::IsTerminal(io::Stdout().get());
      MutexLock l(g().mu);
      g().stdInput = std::make_shared<Input>(io::Stdin(), interactive);
    }
    // 4
    VerbosityLevels();
    // 5
    BuiltinVerbosityFlag =
        std::make_shared<verbosityFlag>(VerbosityFlag("log-level", "verbose", "v"));
    BuiltinQuietFlag = std::make_shared<quietFlag>(newQuietFlag("quiet", {"q"}));
    // 6
    auto logger = log::NewLogger(defaultChannelName(IsDevelopmentRun(), CurrentBinaryPath()));
    {
      MutexLock l(g().mu);
      g().logger = logger;
    }
    // 7: the breadcrumb handler goes on every logger; main removes it at once.
    auto sentry = std::make_shared<SentryLogHandler>();
    SetSentryHandler(sentry);
    // Pushed through log::PushHandler, not onto this logger alone, and before the console handler
    // is added.
    log::PushHandler(sentry);
    // 8
    auto pair = RemapOutput(io::Stdout(), io::Stderr());
    {
      MutexLock l(g().mu);
      // Keeps the first pair, even after later RemapOutput calls replace StdConsole.
      g().startupConsole = pair;
    }
    // 9-11
    auto handler = log::NewWriteCloserHandler(std::make_unique<OutputSink>(StdErrOutput()),
                                              log::Severity::kError);
    auto lf = std::make_shared<log::LineFormatter>(kConsoleLineFormat, log::kTimeDayMonth);
    lf->ContextMarshaller = consoleContextMarshaller;
    lf->ExtraMarshaller = consoleExtraMarshaller;
    handler->SetFormatter(lf);
    // The processor escapes each message, while context and extra pass through the dump
    // marshallers, which escape '<'.
    handler->PushProcessor(std::make_shared<textMessages>());
    SetLogHandler(handler);
    logger->PushHandler(handler);
    // 12
    tablewriter::DefaultFormat().Header = " <fg=cyan>%s</> %s";
    tablewriter::DefaultFormat().Footer = " <fg=cyan>%s</> %s";
  });
}

}  // namespace korvane::console
