// Copyright korvane authors.

#include "console/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "console/quiet_flag.h"
#include "console/sentry_log_handler.h"
#include "console/tablewriter/format.h"
#include "console/verbosity_flag.h"
#include "dumper/dumper.h"
#include "testing/testing.h"

namespace korvane::console {
namespace {

#define ESC "\x1b"

// Checks the leading "DD/MM HH:MM:SS " of each line and replaces it by "T ".
std::string maskTimes(const std::string& s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
    pos = nl == std::string::npos ? s.size() : nl + 1;
    const std::string shape = "99/99 99:99:99 ";
    bool ok = line.size() >= shape.size();
    for (size_t i = 0; ok && i < shape.size(); i++) {
      ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                           : line[i] == shape[i];
    }
    out += ok ? "T " + line.substr(shape.size()) : line;
  }
  return out;
}

// Start-up builds process-wide state: every test here shares one start-up,
// done before the first test (as in main).
class StartupEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    Startup();
    Startup();  // a second call changes nothing
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new StartupEnv);

TEST(Startup, HandlersAndFrameworkObjects) {
  auto logger = DefaultLogger();
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->Name, "console_startup_test");
  auto handlers = logger->Handlers();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0], LogHandler());
  ASSERT_TRUE(SentryHandler());
  EXPECT_EQ(handlers[1], std::static_pointer_cast<log::HandlerInterface>(SentryHandler()));
  EXPECT_EQ(LogHandler()->GetSeverity(), log::Severity::kError);
  EXPECT_EQ(SentryHandler()->GetSeverity(), log::Severity::kDebug);

  // The breadcrumb handler keeps prepared copies of what it sees.
  logger->Debug("crumb");
  ASSERT_EQ(SentryHandler()->Records().size(), 1u);
  EXPECT_NE(SentryHandler()->Records()[0].Formatted.find("console_startup_test.DEBUG: crumb"),
            std::string::npos);

  // Loggers made later get it too, until it is disabled.
  auto other = log::NewLogger("other");
  EXPECT_EQ(other->Handlers().size(), 1u);
  DisableSentry();
  DisableSentry();  // no-op
  EXPECT_FALSE(SentryHandler());
  handlers = logger->Handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0], LogHandler());
  EXPECT_TRUE(other->Handlers().empty());
  EXPECT_TRUE(log::NewLogger("later")->Handlers().empty());

  ASSERT_TRUE(BuiltinVerbosityFlag);
  EXPECT_EQ(BuiltinVerbosityFlag->Name, "log-level");
  EXPECT_EQ(BuiltinVerbosityFlag->Aliases, std::vector<std::string>{"verbose"});
  EXPECT_EQ(BuiltinVerbosityFlag->ShortAlias, "v");
  EXPECT_EQ(BuiltinVerbosityFlag->Usage,
            "Increase the verbosity of messages: 1 for normal output, 2 and 3 for more verbose "
            "outputs and 4 for debug");
  ASSERT_TRUE(BuiltinQuietFlag);
  EXPECT_EQ(BuiltinQuietFlag->Name, "quiet");
  EXPECT_EQ(BuiltinQuietFlag->Aliases, std::vector<std::string>{"q"});
  EXPECT_EQ(BuiltinQuietFlag->Usage, "Do not output any message");
  EXPECT_EQ(tablewriter::DefaultFormat().Header, " <fg=cyan>%s</> %s");
  EXPECT_EQ(tablewriter::DefaultFormat().Footer, " <fg=cyan>%s</> %s");
  EXPECT_EQ(tablewriter::DefaultFormat().Row, " %s %s");
  const std::string& marker = SerializedListMarker();
  ASSERT_EQ(marker.size(), 27u);
  EXPECT_EQ(marker.substr(0, 5), "sl:::");
  EXPECT_EQ(marker.substr(24), ":::");
  EXPECT_EQ(CutFlagName("name, n"), "name");
  EXPECT_EQ(CutFlagName("name n"), "name");
  EXPECT_EQ(CutFlagName("name"), "name");
  EXPECT_EQ(StdErrOutput(), StdConsole()->Stderr);
  EXPECT_EQ(DumpOutput(), StdConsole()->Stderr);
  EXPECT_EQ(StartupConsole(), StdConsole());
  EXPECT_EQ(StdErrOutput()->Fd(), 2u);
}

TEST(Startup, LogLevels) {
  EXPECT_EQ(GetLogLevel(), 1);
  for (int bad : {0, 6, -1}) {
    Status s = SetLogLevel(bad);
    EXPECT_EQ(s.message(), "The provided verbosity level '" + std::to_string(bad) +
                               "' is not in the range [1,5]");
    EXPECT_EQ(LogHandler()->GetSeverity(), log::Severity::kError);
  }
  ASSERT_TRUE(SetLogLevel(5).ok());
  EXPECT_TRUE(DefaultLogger()->Accepts(log::Severity::kTrace));
  EXPECT_EQ(GetLogLevel(), 5);
  ASSERT_TRUE(SetLogLevel(3).ok());
  EXPECT_EQ(GetLogLevel(), 3);
  LogHandler()->SetSeverity(log::Severity::kNotice);
  EXPECT_EQ(GetLogLevel(), 1);
  ASSERT_TRUE(SetLogLevel(1).ok());
}

TEST(Startup, ChannelName) {
  EXPECT_EQ(defaultChannelName(false, std::string("/usr/bin/korvane")), "korvane");
  EXPECT_EQ(defaultChannelName(true, std::string("/usr/bin/korvane")), "app");
  EXPECT_EQ(defaultChannelName(false, Result<std::string>(Error("no"))), "");
}

// The console log line, through a remapped pair over string writers.
TEST(Startup, ConsoleLogLine) {
  auto out = std::make_shared<io::StringWriter>();
  auto err = std::make_shared<io::StringWriter>();
  RemapOutput(out, err);
  StdConsole()->SetDecorated(true);  // string writers are no terminal
  // The handler's previous sink was standard error: remapping did not close it.
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  auto logger = DefaultLogger();
  // The template's markup is rendered; the message is text, shown as written.
  logger->Error("hello <info>you</info>");
  logger->Warning("dropped at ERROR");
  EXPECT_EQ(maskTimes(err->str()), "T " ESC "[33mERROR    " ESC "[39m " ESC
                                   "[1mconsole_startup_test" ESC "[22m hello <info>you</info>\n");
  EXPECT_EQ(out->str(), "");

  // Context (a dumped value, "<" kept as written) between two spaces.
  err->clear();
  logger->AddEmergency("boom", std::make_shared<log::Value>(log::Value::String("a<<b </>")));
  EXPECT_EQ(maskTimes(err->str()),
            "T " ESC "[37;41mEMERGENCY" ESC "[39;49m " ESC "[1mconsole_startup_test" ESC
            "[22m boom " ESC "[1;38;5;208m\"" ESC "[m" ESC "[1;38;5;113ma<<b </>" ESC "[m" ESC
            "[1;38;5;208m\"" ESC "[m \n");

  // Undecorated: the same without colour sequences (the dump keeps its own).
  unsetenv("SHLVL");
  unsetenv("TERM");
  unsetenv("ANSICON");
  unsetenv("ConEmuANSI");
  auto plain = std::make_shared<io::StringWriter>();
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // standard output not a terminal, whatever descriptor 0 is
  RemapOutput(std::make_shared<io::File>(p[1], true), plain);
  logger->Error("plain");
  EXPECT_EQ(maskTimes(plain->str()), "T ERROR     console_startup_test plain\n");
  // The previous sink was a string writer: remapping closed nothing else.
  err->clear();
  logger->Error("gone");
  EXPECT_EQ(err->str(), "");

  // Text from a peer: badly nested markup, an escape sequence, a bell and a C1
  // control are shown as text; none reaches the terminal as such.
  plain->clear();
  logger->Error(
      "<comment>x</info> \x1b[31mred\a \xc2\x9b"
      "2J<<end\\");
  EXPECT_EQ(
      maskTimes(plain->str()),
      "T ERROR     console_startup_test <comment>x</info> \\x1b[31mred\\x07 \\u009b2J<<end\\x5c\n");

  // Dump and Eprint go to the current standard-error output.
  plain->clear();
  Dump({dumper::Value::Signed(dumper::Kind::kInt64, 5)});
  EXPECT_EQ(plain->str(), ESC "[38;5;170mint64" ESC "[m(" ESC "[1;38;5;38m5" ESC "[m)\n");
  plain->clear();
  Eprint("a", 1, 2, "b");
  Eprintln("x", 3);
  Eprintfln("<error>{}</>", "bad");
  EXPECT_EQ(plain->str(), "a1 2bx 3\nbad\n");
  close(p[0]);
}

TEST(Startup, ExtraMarshaller) {
  EXPECT_EQ(consoleExtraMarshaller({}), "");
  EXPECT_EQ(consoleContextMarshaller(nullptr), "");
  const log::Value nothing;
  EXPECT_EQ(consoleContextMarshaller(&nothing), "");
  log::ExtraMap extra;
  extra["b"] = log::Value::Int(2);
  extra["a"] = log::Value::String("x");
  io::StringWriter w;
  std::string got = consoleExtraMarshaller(extra);
  EXPECT_EQ(got, " " ESC "[38;5;38mmap" ESC "[m[" ESC "[38;5;170mstring" ESC "[m]" ESC
                 "[38;5;170minterface {}" ESC "[m{" ESC "[1;38;5;208m\"" ESC "[m" ESC
                 "[1;38;5;113ma" ESC "[m" ESC "[1;38;5;208m\"" ESC "[m: " ESC "[1;38;5;208m\"" ESC
                 "[m" ESC "[1;38;5;113mx" ESC "[m" ESC "[1;38;5;208m\"" ESC "[m, " ESC
                 "[1;38;5;208m\"" ESC "[m" ESC "[1;38;5;113mb" ESC "[m" ESC "[1;38;5;208m\"" ESC
                 "[m: " ESC "[1;38;5;38m2" ESC "[m,} ");
}

// The death-test children below re-run this binary, so their start-up sees
// the descriptors and environment that the test sets.
TEST(StartupDeathTest, LogLineOnTheRealStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* k : {"ANSICON", "ConEmuANSI", "TERM"}) unsetenv(k);
  setenv("SHLVL", "2", 1);
  auto exact = [](std::string want) {
    return ::testing::Truly([want](const std::string& err) { return maskTimes(err) == want; });
  };
  // Standard error is the test's pipe: a shell's variables give it no colour.
  EXPECT_EXIT(
      {
        DisableSentry();
        DefaultLogger()->Errorf("hello {}", 42);
        DefaultLogger()->Info("not at ERROR");
        std::exit(DefaultLogger()->Handlers().size() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), exact("T ERROR     console_startup_test hello 42\n"));
  unsetenv("SHLVL");
  // Undecorated needs a standard output that is no terminal either.
  int devnull = open("/dev/null", O_WRONLY);
  int saved1 = dup(1);
  dup2(devnull, 1);
  EXPECT_EXIT(
      {
        DisableSentry();
        (void)SetLogLevel(4);
        DefaultLogger()->Debug("d");
        Eprintln("<error>plain</error>");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), exact("T DEBUG     console_startup_test d\nplain\n"));
  dup2(saved1, 1);
  close(saved1);
  close(devnull);
}

TEST(StartupDeathTest, StdInputIsInteractiveOnlyWithBothEndsOnATerminal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  korvane::testing::Pty pty;
  const int slave = pty.slave();
  int devnull = open("/dev/null", O_WRONLY);
  int saved0 = dup(0), saved1 = dup(1);
  dup2(slave, 0);
  dup2(devnull, 1);
  EXPECT_EXIT(std::exit(StdInput()->IsInteractive() ? 10 : 11), ::testing::ExitedWithCode(11), "");
  dup2(slave, 1);
  EXPECT_EXIT(std::exit(StdInput()->IsInteractive() ? 10 : 11), ::testing::ExitedWithCode(10), "");
  dup2(saved0, 0);
  dup2(saved1, 1);
  close(saved0);
  close(saved1);
  close(devnull);
}

}  // namespace
}  // namespace korvane::console
