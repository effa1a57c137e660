// Copyright korvane authors.

#include "agent/app/flagset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/app/app.h"
#include "base/text.h"
#include "log/formatter.h"
#include "log/handler.h"
#include "testing/testing.h"

namespace korvane::agentapp {
namespace {

// Collects every line the set logs, from trace severity up, into out as "LEVEL: message". This
// lets the tests search for the exact ERROR and DEBUG lines that refusals and accepted values
// produce.
struct Log {
  Log() {
    auto h = log::NewWriteCloserHandler(log::NewStringWriteCloser(&out), log::Severity::kTrace);
    h->SetFormatter(std::make_shared<log::LineFormatter>("%level_name%: %message%"));
    // The handler only sees the set's lines because Fixture hands this logger to the set with
    // SetLogger. Otherwise the lines would go to the console's default logger and out would stay
    // empty.
    logger->PushHandler(h);
  }
  std::string out;
  // Default member initializers run before the constructor body, so logger already exists when the
  // body pushes the handler onto it.
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>("test");
};

// The daemon's kinds of flags, a client-style alias, and a repeatable flag.
struct Fixture {
  // The parser's output goes to a StringWriter, so usage and error text never reach the terminal.
  // The flags cover each kind the parsers handle: bool, int, float, duration, string and a
  // repeatable map. The alias q for quiet lets the argument reordering and the usage listing be
  // checked with a short form.
  Fixture() {
    fs.Fs.SetOutput(std::make_shared<io::StringWriter>());
    fs.SetLogger(log.logger);
    test = fs.Fs.Bool("test", false, "Tests the configuration");
    quiet = fs.Fs.Bool("quiet", false, "Do not output any message");
    fs.AddShortcut("quiet", "q");
    // The usage test expects this one-letter name listed with a single dash, as the alias q is,
    // while longer names get two.
    v = fs.Fs.Bool("v", false, "Prints the version number");
    samples = fs.Fs.Int("samples", 0, "samples");
    logLevel = fs.Fs.Int("log-level", 1, "log verbosity level");
    ratio = fs.Fs.Float("ratio", 1.0, "Sets the pruner ratio");
    // WriteTo shows this default as "15s", so the duration counts nanoseconds: 15,000,000,000 ns
    // is 15 s.
    timeout = fs.Fs.Duration("timeout", 15'000'000'000, "Sets the Korvane connection timeout");
    config =
        fs.Fs.String("config", "/etc/korvane/agent", "Sets the path to the configuration file");
    serverID = fs.Fs.String("server-id", "", "Sets the server id");
    socket = fs.Fs.String("socket", "unix:///var/run/korvane/agent.sock", "Sets the socket");
    // StringMultiVar reports IsMulti, so "-metadata" may be given many times. Each "key=value"
    // adds to one map.
    meta = std::make_shared<StringMultiVar>();
    (void)fs.Fs.Var(meta, "metadata", "Sets metadata");
  }
  Log log;
  FlagSet fs{"korvane-test"};
  // The flags' values are read through these pointers after a parse, a read or a rewrite, to see
  // what each flag ended with.
  bool *test, *quiet, *v;
  int64_t *samples, *logLevel, *timeout;
  double* ratio;
  std::string *config, *serverID, *socket;
  std::shared_ptr<StringMultiVar> meta;
};

// Joins with single spaces and no leading space. An empty element still gets its separator unless
// it comes first: {"-samples", ""} gives "-samples ", while {"", "x"} gives "x".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Each case gives the arguments as written and the expected joined result. The cases show these
// rules. "-q" is stored under its full name but keeps its single dash. "--q=false" keeps its
// dashes and value. "--" itself is dropped. An unknown flag after the command stays behind it.
// Flags after "run php" belong to the program.
TEST(FixArgs, MovesOwnFlagsBeforeTheCommand) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"run", "-q", "--samples", "3", "php", "-v", "x.php"},
       "-quiet --samples 3 run php -v x.php"},
      {{"curl", "--", "-v", "u"}, "curl -v u"},
      {{"--samples=3", "curl", "u"}, "--samples=3 curl u"},
      // A program after a boolean flag does not start the pass-through.
      {{"run", "-q", "php", "-v"}, "-quiet -v run php"},
      // A command name is never taken as a flag's value.
      {{"-samples", "run", "php"}, "-samples run php"},
      {{"curl", "--q=false", "u", "-unknown", "x"}, "--quiet=false curl u -unknown x"},
      {{"curl", "upload", "-samples", "2"}, "-samples 2 curl upload"},
      {{"run", "php", "--samples", "2"}, "run php --samples 2"},
      {{"", "-samples"}, "-samples "},  // the empty argument stays behind
      // A help request goes before the command, after the flags, wherever written...
      {{"curl", "u", "--help"}, "--help curl u"},
      {{"run", "-h", "php"}, "-h run php"},
      {{"upload", "x", "-help", "--samples=2"}, "--samples=2 -help upload x"},
      // ...unless it is a flag's value, or belongs to the program run or to what follows "--".
      {{"-samples", "-h", "curl"}, "-samples -h curl"},
      {{"run", "php", "-h"}, "run php -h"},
      {{"curl", "--", "-h"}, "curl -h"},
  };
  Fixture f;
  for (const auto& c : cases) {
    // FixArgs sorts the names in place, so every case starts again from the same unsorted list,
    // and the sort is checked after each call.
    std::vector<std::string> names = {"upload", "run", "curl"};
    // The input is printed with any mismatch, since one Fixture serves all cases.
    EXPECT_EQ(joined(FixArgs(c.in, names, f.fs)), c.want) << joined(c.in);
    EXPECT_EQ(names, (std::vector<std::string>{"curl", "run", "upload"}));
  }
}

// The printed field only has to be a prefix of what was written, so the empty prefix of the
// success cases matches any output. The cases show more rules. "0x10" is read as 16. Parsing stops
// at the first non-flag, leaving it and the rest in Args(). "--" ends the flags and is dropped.
// The usage shown for "-h" opens with config, the first name in order.
TEST(FlagParser, FormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;      // empty: success
    std::string printed;  // the first line written on the output
    std::vector<std::string> rest;
  } cases[] = {
      {{"-samples", "0x10", "--log-level=2", "-test", "x", "-v"}, "", "", {"x", "-v"}},
      {{"-test=false", "--", "-v"}, "", "", {"-v"}},
      {{"-nope"},
       "flag provided but not defined: -nope",
       "flag provided but not defined: -nope\n",
       {}},
      {{"-samples", "abc"},
       "invalid value \"abc\" for flag -samples: parse error",
       "invalid value",
       {}},
      {{"-samples"}, "flag needs an argument: -samples", "flag needs an argument", {}},
      {{"-test=maybe"},
       "invalid boolean value \"maybe\" for -test: parse error",
       "invalid boolean",
       {}},
      {{"---x"}, "bad flag syntax: ---x", "bad flag syntax", {}},
      {{"-h"}, "flag: help requested", "  --config=", {}},
      {{"-timeout", "1m30s"}, "", "", {}},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per case keeps one case's values and IsSet marks out of the next.
    Fixture f;
    auto out = std::make_shared<io::StringWriter>();
    f.fs.Fs.SetOutput(out);
    // Text the parser sends to the process's stderr writer lands in the same buffer as its output.
    // The prefix check then holds wherever the parser prints, and the redirection covers the parse
    // alone.
    SetStderrWriter(out);
    Status st = f.fs.Fs.Parse(c.args);
    SetStderrWriter(nullptr);
    EXPECT_EQ(st.message(), c.err) << joined(c.args);
    // A start position of 0 makes rfind test only whether the output begins with printed.
    EXPECT_EQ(out->str().rfind(c.printed, 0), 0u) << out->str();
    // The rest is compared only after a successful parse. The failing cases leave it unchecked.
    if (c.err.empty()) {
      EXPECT_EQ(f.fs.Fs.Args(), c.rest);
    }
  }
  // A parse that fails part way keeps what it set before the failure: samples becomes 16 and is
  // marked set. log-level, whose value "abc" is refused, keeps its default 1 and stays unset.
  Fixture f;
  auto quiet = std::make_shared<io::StringWriter>();
  // The error and usage that the failing parse prints are swallowed here.
  SetStderrWriter(quiet);
  EXPECT_FALSE(f.fs.Fs.Parse({"-samples", "0x10", "-log-level", "abc"}).ok());
  SetStderrWriter(nullptr);
  EXPECT_EQ(*f.samples, 16);
  EXPECT_EQ(*f.logLevel, 1) << "a refused value leaves the flag as it was";
  EXPECT_TRUE(f.fs.Fs.IsSet("samples"));
  EXPECT_FALSE(f.fs.Fs.IsSet("log-level"));
}

// The environment is prepared for the "${NAME}" case. Its expected results show the reading rules.
// Blanks inside a key are dropped, so " server - id " is server-id. Blanks after "=" go, while
// trailing blanks and everything but the "\r" stay, giving "id 1  ". Double quotes around a value
// are removed. An unset variable becomes empty, and "${1x}" stays as written. A byte-order mark is
// not counted as a column.
TEST(ReadFromReader, SyntaxAndValues) {
  setenv("KVN_TEST_HOME", "/home/x", 1);
  unsetenv("KVN_TEST_UNSET");
  struct Case {
    std::string ini;
    std::string err;
    std::string socket, serverID;  // after the read
  } cases[] = {
      {"[korvane]\nsocket=unix:///a\n", "", "unix:///a", ""},
      {"; comment\n# other\n[other]\nsocket=x\n[korvane]\n server - id = id 1  \r\n", "",
       "unix:///var/run/korvane/agent.sock", "id 1  "},
      {"[korvane]\nsocket=\"tcp://1.2.3.4:1\"\nserver-id=${KVN_TEST_HOME}/${KVN_TEST_UNSET}${1x}\n",
       "", "tcp://1.2.3.4:1", "/home/x/${1x}"},
      // The byte-order mark an editor may write first.
      {"\xEF\xBB\xBF[korvane]\nsocket=unix:///bom\n", "", "unix:///bom", ""},
      {"\xEF\xBB\xBF[korvane\n", "While reading a section, got newline. line 1, column 1", "", ""},
      {"[korvane\nsocket=x\n", "While reading a section, got newline. line 1, column 1", "", ""},
      {"[korvane]\nsocket", "While reading a key, got EOF. line 2, column 1", "", ""},
      {"[korvane]\n\"socket\"=x\n", "While reading a key, got string. line 2, column 1", "", ""},
      {"socket=x\n", "No [korvane] section found", "", ""},
      {"", "No [korvane] section found", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // No source is given, so the syntax errors carry no " in <source>" suffix.
    Status st = f.fs.ReadFromString(c.ini, "specified configuration file");
    EXPECT_EQ(st.message(), c.err) << c.ini;
    if (c.err.empty()) {
      EXPECT_EQ(*f.socket, c.socket) << c.ini;
      EXPECT_EQ(*f.serverID, c.serverID) << c.ini;
    } else {
      // A read is all or nothing. Even "[korvane\nsocket=x", whose setting follows the broken
      // line, leaves socket at its default and unset.
      EXPECT_EQ(*f.socket, "unix:///var/run/korvane/agent.sock") << "a failed read changes no flag";
      EXPECT_FALSE(f.fs.Fs.IsSet("socket"));
    }
  }
}

// Read from a file, a broken line or a missing [korvane] section is named by
// its file as well.
TEST(ReadFromFile, ErrorsNameTheFile) {
  testing::TempDir dir;
  struct Case {
    std::string ini, err;
    // A file without a "[korvane]" section still reads for a rewrite, which adds the section.
    // Syntax errors refuse it in both readers, with the same text.
    bool rewritable = false;  // a rewrite reads it: it adds the section
  } cases[] = {
      {"[korvane]\nclient-id=a\nbroken line\n",
       "While reading a key, got newline. line 3, column 1"},
      {"[korvane\n", "While reading a section, got newline. line 1, column 1"},
      {"[korvane]\nsocket", "While reading a key, got EOF. line 2, column 1"},
      {"a=1\n", "No [korvane] section found", true},
      {"", "No [korvane] section found", true},
  };
  for (const auto& c : cases) {
    // Each case writes the same file name, replacing the previous case's content.
    const std::string path = dir.WriteFile("agent.ini", c.ini);
    Fixture f;
    // Read from a file, every error ends with " in " and the file's path.
    EXPECT_EQ(f.fs.ReadFromFile(path, "specified configuration file").message(),
              c.err + " in " + path);
    if (c.rewritable) {
      EXPECT_TRUE(ReadConfigFileAsWritten(path).ok()) << c.ini;
    } else {
      EXPECT_EQ(ReadConfigFileAsWritten(path).status().message(), c.err + " in " + path);
    }
  }
}

// Settings come in file order, each key once at the place it first appears, with its last value. b
// sits first but takes 2 from the second "[korvane]" section. text keeps the quotes and "${HOME}",
// while value holds what a reader gets. "[other]" contributes nothing. "a=" gives an empty text
// and value, and the "\r" is in neither.
TEST(ReadSettingsAsWritten, KeepsTheTextOfEachSetting) {
  setenv("HOME", "/home/kv", 1);
  auto got = ReadSettingsAsWritten(
      "[korvane]\nb = 1\nq=\"x y\"\nc=${HOME}/c\r\n[other]\nz=1\n[korvane]\nb=2\na=\n");
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::vector<std::string> seen;
  for (const auto& w : got->settings) seen.push_back(w.key + "|" + w.text + "|" + w.value);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"b|2|2", "q|\"x y\"|x y", "c|${HOME}/c|/home/kv/c", "a||"}));
  // Without a source the error has no " in " suffix.
  EXPECT_EQ(ReadSettingsAsWritten("[korvane\n").status().message(),
            "While reading a section, got newline. line 1, column 1");
}

// A rewrite changes the lines of the values it replaces and adds the written
// flags the file lacks to its settings' section; every other line stays as it
// was: comments, other sections, line ends, a last line without its end.
TEST(WriteConfigFile, KeepsEveryLineItDoesNotChange) {
  // What WriteTo writes ahead of the flag blocks.
  const std::string header =
      "[korvane]\n;\n; This is a configuration file for Korvane's Agent.\n;\n\n";
  // One flag's block: the setting name, its description, its default shown as a duration, the
  // current value "20s" and a closing empty line.
  const std::string timeoutBlock =
      ";\n; setting: timeout\n; desc   : Sets the Korvane connection timeout\n; default: 15s\n"
      "timeout=20s\n\n";
  struct Case {
    // The expected results show where a missing block goes: right after the last setting of the
    // last "[korvane]" section, ahead of blank lines and comments that precede the next section. A
    // last line without its end gets one first. Added blocks take the line end of the file's first
    // line. A replaced line loses everything after "=", including " ; x".
    std::string name, before, after;
  } cases[] = {
      {"no file: the whole form", "",
       header +
           ";\n; setting: server-id\n; desc   : Sets the server id\n; default: "
           "\nserver-id=new\n\n" +
           ";\n; setting: socket\n; desc   : Sets the socket\n; default: "
           "unix:///var/run/korvane/agent.sock\n"
           "socket=unix:///var/run/korvane/agent.sock\n\n" +
           timeoutBlock},
      {"comments and sections",
       "; mine\n[korvane]\n# the socket\nsocket = unix:///kept\nserver-id=old ; x\nfuture=1\n\n; "
       "theirs\n"
       "[other]\nserver-id=not-ours\n",
       "; mine\n[korvane]\n# the socket\nsocket = unix:///kept\nserver-id=new\nfuture=1\n" +
           timeoutBlock + "\n; theirs\n[other]\nserver-id=not-ours\n"},
      {"the last of two sections and of two lines",
       "[korvane]\nserver-id=a\n[x]\n[korvane]\nserver-id=b\nsocket=unix:///"
       "kept\ntimeout=20s\n[y]\n",
       "[korvane]\nserver-id=a\n[x]\n[korvane]\nserver-id=new\nsocket=unix:///"
       "kept\ntimeout=20s\n[y]\n"},
      {"line ends kept", "[korvane]\r\nserver-id=old\r\nsocket=unix:///kept\r\ntimeout=20s",
       "[korvane]\r\nserver-id=new\r\nsocket=unix:///kept\r\ntimeout=20s"},
      {"a last line without its end", "[korvane]\nsocket=unix:///kept\nserver-id=new",
       "[korvane]\nsocket=unix:///kept\nserver-id=new\n" + timeoutBlock},
      {"added blocks with the file's line ends",
       "[korvane]\r\nsocket=unix:///kept\r\nserver-id=old",
       "[korvane]\r\nsocket=unix:///kept\r\nserver-id=new\r\n" +
           text::ReplaceAll(timeoutBlock, "\n", "\r\n")},
      {"a byte-order mark", "\xEF\xBB\xBF[korvane]\nserver-id=old\nsocket=unix:///kept\n",
       "\xEF\xBB\xBF[korvane]\nserver-id=new\nsocket=unix:///kept\n" + timeoutBlock},
      {"no section of its own", "; only a note\n[other]\na=1",
       "; only a note\n[other]\na=1\n" + header +
           ";\n; setting: server-id\n; desc   : Sets the server id\n"
           "; default: \nserver-id=new\n\n;\n; setting: socket\n; desc   : Sets the socket\n"
           "; default: "
           "unix:///var/run/korvane/agent.sock\nsocket=unix:///var/run/korvane/agent.sock\n\n" +
           timeoutBlock},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    Fixture f;
    // Only these three flags are ever written or added. The others in the Fixture never appear in
    // the file.
    for (const char* name : {"server-id", "socket", "timeout"}) f.fs.AddWriteInclude(name);
    // server-id takes a value that no case's file holds, so its line always changes. timeout's
    // "20s" shows up in its block, and socket keeps its default.
    ASSERT_TRUE(f.fs.Fs.Set("server-id", "new").ok());
    ASSERT_TRUE(f.fs.Fs.Set("timeout", "20s").ok());
    const std::string path = dir.WriteFile("agent.ini", c.before);
    auto kept = ReadConfigFileAsWritten(path);
    ASSERT_TRUE(kept.ok()) << c.name << ": " << kept.status().message();
    ASSERT_TRUE(f.fs.WriteConfigFile(
                        path, *kept, [](const std::string& name) { return name == "server-id"; },
                        0700, 0600, nullptr)
                    .ok())
        << c.name;
    EXPECT_EQ(testing::ReadFile(path), c.after) << c.name;
  }
}

// A value the file cannot hold on its line is refused by name before
// anything is made or written, whether it replaces a line, joins the file as
// a block or is part of a new file; the line a rewrite keeps as it was is no
// concern of it.
TEST(WriteConfigFile, RefusesValuesWithLineBreaksOrNul) {
  // All three write-included flags are already in this file, so a refused value must leave it byte
  // for byte.
  const std::string before = "[korvane]\nserver-id=old\nsocket=unix:///kept\ntimeout=20s\n";
  // The NUL case builds its string with a length of 3, since a string built from a plain C string
  // would stop at the NUL. The empty value in the control row leaves timeout unset. socket,
  // missing from that file, then joins it as a block without refusal.
  struct Case {
    std::string flag, value, file, refusal;
  } cases[] = {
      {"server-id", "x\n[other]\nsocket=tcp://evil:1", before,
       "the value of server-id holds a line break, which a settings file cannot hold"},
      {"server-id", "x\ry", before,
       "the value of server-id holds a line break, which a settings file cannot hold"},
      {"server-id", std::string("x\0y", 3), before,
       "the value of server-id holds a NUL byte, which a settings file cannot hold"},
      {"timeout", "", "[korvane]\nserver-id=old\n", ""},  // a control row: socket joins the file
      {"socket", "unix:///a\nb", "[korvane]\nserver-id=old\n",
       "the value of socket holds a line break, which a settings file cannot hold"},
      {"socket", "unix:///a\nb", "",
       "the value of socket holds a line break, which a settings file cannot hold"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    Fixture f;
    for (const char* name : {"server-id", "socket", "timeout"}) f.fs.AddWriteInclude(name);
    if (!c.value.empty()) {
      ASSERT_TRUE(f.fs.Fs.Set(c.flag, c.value).ok()) << c.flag;
    }
    const std::string path = dir.Join("sub/agent.ini");
    // The folder is removed each time, so a case without a file must create it. A refusal must
    // then leave no folder behind.
    std::filesystem::remove_all(dir.Join("sub"));
    if (!c.file.empty()) dir.WriteFile("sub/agent.ini", c.file);
    auto kept = ReadConfigFileAsWritten(path);
    ASSERT_TRUE(kept.ok()) << kept.status().message();
    // step starts at kFolder so that finding kWrite afterwards proves WriteConfigFile set it.
    ConfigFileStep step = ConfigFileStep::kFolder;
    const Status st = f.fs.WriteConfigFile(
        path, *kept, [](const std::string&) { return true; }, 0700, 0600, &step);
    EXPECT_EQ(st.message(), c.refusal) << c.flag;
    // The control row succeeds and has nothing more to check.
    if (c.refusal.empty()) continue;
    EXPECT_EQ(step, ConfigFileStep::kWrite) << c.flag;
    if (c.file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.Join("sub"))) << "nothing is made";
    } else {
      EXPECT_EQ(testing::ReadFile(path), c.file) << c.flag;
    }
  }
}

// What the writer writes reads back as it was given, or the writer refuses it
// by name and leaves the file alone: the reader drops the blanks that open a
// value and the double quotes around it, and replaces "${NAME}" with the
// environment of whichever program reads the file later. Each value is written
// over a line, over a line that already holds its text, as a block the file
// lacks and into a new file, then read by a fresh set.
TEST(WriteConfigFile, WritesOnlyValuesThatReadBackAsGiven) {
  // With HOME set, a read turns "${HOME}" into "/home/kv". KORVANE_TEST_UNSET turns into the empty
  // text. Both differ from what was written.
  setenv("HOME", "/home/kv", 1);
  unsetenv("KORVANE_TEST_UNSET");
  // The refusal texts follow "the value of server-id ". The expected rows show the borders.
  // Trailing blanks, lone or half quotes, a blank after the closing quote, "$HOME", "${1X}",
  // "${HO-ME}", an unclosed "${HOME" and a leading form feed are all written. "$${HOME}" still
  // holds the form and is refused.
  const std::string blank = "begins with a blank, which a settings file drops";
  const std::string quotes = "is enclosed in double quotes, which a settings file drops";
  const std::string variable =
      "holds a \"${NAME}\" form, which a settings file replaces with an environment variable";
  struct Case {
    std::string value, refusal;  // refusal empty: written
  } cases[] = {
      {"${HOME}", variable},
      {"a${HOME}b", variable},
      {"${KORVANE_TEST_UNSET}", variable},  // empty here, whatever the reader's environment holds
      {"$${HOME}", variable},
      {"\"quoted\"", quotes},
      {"\"\"", quotes},
      {"\"${HOME}\"", quotes},
      {" leading", blank},
      {"\tleading", blank},
      {"trailing \t ", ""},
      {"\"", ""},
      {"\"half", ""},
      {"half\"", ""},
      {"\"a\" ", ""},  // a blank after the closing quote: taken as it is
      {"in \"the\" middle", ""},
      {"$HOME", ""},
      {"$", ""},
      {"${}", ""},
      {"${1X}", ""},
      {"${HOME", ""},
      {"$ {HOME}", ""},
      {"${HO-ME}", ""},
      {"\fform feed", ""},  // only blanks and tabs open a value
      {"a=b ; #c [d]", ""},
      {"", ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // For a refused value, reading it from a file first shows that a reader would turn it into
    // something else. This is what writing it would have cost.
    if (!c.refusal.empty()) {  // what the refusal spares the user
      Fixture g;
      ASSERT_TRUE(g.fs.ReadFromString("[korvane]\nserver-id=" + c.value + "\n", "label").ok());
      EXPECT_NE(*g.serverID, c.value) << c.value;
    }
    struct Way {
      std::string name, file;
    } ways[] = {
        {"over a line", "[korvane]\nserver-id=old\n"},
        {"over its own text", "[korvane]\nserver-id=" + c.value + "\n"},
        {"as a block", "[korvane]\nsocket=unix:///kept\n"},
        {"into a new file", ""},
    };
    for (const auto& w : ways) {
      // Labels each failure with the value and the way it was written.
      const std::string at = "\"" + c.value + "\" " + w.name;
      Fixture f;
      f.fs.AddWriteInclude("server-id");
      ASSERT_TRUE(f.fs.Fs.Set("server-id", c.value).ok()) << at;
      const std::string path = dir.Join("agent.ini");
      // Removing a missing file is no error, so the "into a new file" way starts without one.
      std::filesystem::remove(path);
      if (!w.file.empty()) dir.WriteFile("agent.ini", w.file);
      auto kept = ReadConfigFileAsWritten(path);
      ASSERT_TRUE(kept.ok()) << at << ": " << kept.status().message();
      const Status st = f.fs.WriteConfigFile(
          path, *kept, [](const std::string&) { return true; }, 0700, 0600, nullptr);
      if (!c.refusal.empty()) {
        EXPECT_EQ(st.message(), "the value of server-id " + c.refusal) << at;
        // A refusal leaves the file as it was. An absent file stays absent and compares as the
        // empty text.
        EXPECT_EQ(std::filesystem::exists(path) ? testing::ReadFile(path) : "", w.file) << at;
        continue;
      }
      ASSERT_TRUE(st.ok()) << at << ": " << st.message();
      // A fresh Fixture reads the file back, so nothing set on f can make the value match.
      Fixture g;
      ASSERT_TRUE(g.fs.ReadFromFile(path, "label").ok()) << at;
      EXPECT_EQ(*g.serverID, c.value) << at << "\n" << testing::ReadFile(path);
    }
  }
}

// The command line sets socket first. In the environment, "abc" for log-level is refused and
// logged, but KORVANE_SERVER_ID after it is still taken. KORVANE_SOCKET loses to the command line,
// and an empty KORVANE_SAMPLES counts as unset. The variable name is "KORVANE_" plus the
// upper-cased name with "_" for "-": server-id gives KORVANE_SERVER_ID.
TEST(Sources, EarlierSourcesWinAndRefusedValuesAreSkippedLoudly) {
  Fixture f;
  ASSERT_TRUE(ParseArgs(f.fs, {"-socket", "tcp://127.0.0.1:1"}).ok());
  setenv("KORVANE_LOG_LEVEL", "abc", 1);  // refused: must not hide the flags after it
  setenv("KORVANE_SERVER_ID", "from-env", 1);
  setenv("KORVANE_SOCKET", "tcp://ignored:2", 1);
  setenv("KORVANE_SAMPLES", "", 1);  // empty: left to the next source
  Status env = f.fs.ParseEnv();
  // The variables are removed straight away, so later tests in the process do not see them.
  unsetenv("KORVANE_LOG_LEVEL");
  unsetenv("KORVANE_SERVER_ID");
  unsetenv("KORVANE_SOCKET");
  unsetenv("KORVANE_SAMPLES");
  EXPECT_EQ(env.message(), "Failed to set flag log-level with value abc");
  EXPECT_EQ(*f.serverID, "from-env");
  EXPECT_EQ(*f.socket, "tcp://127.0.0.1:1");
  EXPECT_EQ(*f.logLevel, 1);
  // The ERROR line names the refused value, the flag and the variable it came from.
  EXPECT_NE(f.log.out.find("ERROR: Ignoring the value \"abc\" of 'log-level' from the environment "
                           "(KORVANE_LOG_LEVEL)"),
            std::string::npos)
      << f.log.out;
  EXPECT_NE(f.log.out.find(
                "DEBUG: Using KORVANE_SERVER_ID from ENV for 'server-id' configuration entry."),
            std::string::npos);
  // The environment is read again after the files: a refusal is told once.
  setenv("KORVANE_LOG_LEVEL", "abc", 1);
  // A second walk returns the same refusal, but refusedEnv_ keeps it from being logged again. find
  // and rfind agree only when the text occurs once.
  EXPECT_EQ(f.fs.ParseEnv().message(), "Failed to set flag log-level with value abc");
  unsetenv("KORVANE_LOG_LEVEL");
  const std::string refused = "Ignoring the value \"abc\" of 'log-level'";
  EXPECT_EQ(f.log.out.find(refused), f.log.out.rfind(refused)) << f.log.out;

  // The read succeeds although two values are refused: a duration "abc" and a float "20s". samples
  // and log-level are taken, the latter because the refused environment value left it unset.
  // server-id keeps the environment's value.
  ASSERT_TRUE(f.fs.ReadFromString(
                      "[korvane]\ntimeout=abc\nratio=20s\nsamples=7\nserver-id=file\nlog-level=3\n",
                      "default configuration file")
                  .ok());
  EXPECT_EQ(*f.timeout, 15'000'000'000) << "a refused duration keeps its value, never zero";
  EXPECT_EQ(*f.ratio, 1.0);
  EXPECT_FALSE(f.fs.Fs.IsSet("timeout"));
  EXPECT_EQ(*f.samples, 7);
  EXPECT_EQ(*f.logLevel, 3);
  EXPECT_EQ(*f.serverID, "from-env");
  EXPECT_NE(
      f.log.out.find(
          "ERROR: Ignoring the value \"abc\" of 'timeout' from the default configuration file"),
      std::string::npos)
      << f.log.out;
  // The DEBUG line for a value taken from the file names the label given to the read.
  EXPECT_NE(
      f.log.out.find("DEBUG: Using default configuration file for 'samples' configuration entry."),
      std::string::npos);
}

// Only "~" alone or a leading "~/" is expanded, with HOME. "~other/x" stays, and so does "a=~/b",
// whose tilde does not open the text. ProvidedFlags holds the stored texts, "true" for the bare
// -test, and, as expected here, no entry for metadata.
TEST(ParseArgs, ExpandsHomeAndRecordsProvidedFlags) {
  setenv("HOME", "/home/kv", 1);
  Fixture f;
  ASSERT_TRUE(ParseArgs(f.fs, {"-config", "~/x.ini", "-server-id", "~other/x", "-metadata", "a=~/b",
                               "-test"})
                  .ok());
  EXPECT_EQ(*f.config, "/home/kv/x.ini");
  EXPECT_EQ(*f.serverID, "~other/x");
  EXPECT_EQ(f.fs.ProvidedFlags,
            (std::map<std::string, std::string>{
                {"config", "/home/kv/x.ini"}, {"server-id", "~other/x"}, {"test", "true"}}));
  EXPECT_EQ(f.meta->Get().at("a"), "~/b");
  EXPECT_EQ(ExpandHome("~"), "/home/kv");
}

// Set splits at the first "=": "a=b=c" gives key a with value "b=c", and "=" gives an empty key
// and value. A text without "=" is refused. String() lists "key=value" in key order joined by
// spaces, and the empty key sorts first, giving "= a=b=c".
TEST(StringMultiVar, KeyValueForms) {
  StringMultiVar m;
  EXPECT_TRUE(m.Set("a=b=c").ok());
  EXPECT_TRUE(m.Set("=").ok());
  EXPECT_EQ(m.Set("abc").message(), "please use key=value format");
  EXPECT_EQ(m.Get().at("a"), "b=c");
  EXPECT_EQ(m.String(), "= a=b=c");
}

// Blocks come in name order whatever the order of AddWriteInclude calls. show masks only the value
// line, and the default line keeps server-id's empty default. A float default of 1.0 is shown as
// "1".
TEST(WriteToAndUsage, ExactTexts) {
  Fixture f;
  f.fs.AddWriteInclude("timeout");
  f.fs.AddWriteInclude("ratio");
  f.fs.AddWriteInclude("server-id");
  ASSERT_TRUE(f.fs.Fs.Set("server-id", "sid").ok());
  io::StringWriter out;
  ASSERT_TRUE(
      f.fs.WriteTo(out, [](const std::string& name,
                           const std::string& v) { return name == "server-id" ? "****" : v; })
          .ok());
  EXPECT_EQ(
      out.str(),
      "[korvane]\n;\n; This is a configuration file for Korvane's Agent.\n;\n\n"
      ";\n; setting: ratio\n; desc   : Sets the pruner ratio\n; default: 1\nratio=1\n\n"
      ";\n; setting: server-id\n; desc   : Sets the server id\n; default: \nserver-id=****\n\n"
      ";\n; setting: timeout\n; desc   : Sets the Korvane connection timeout\n; default: "
      "15s\ntimeout=15s\n\n");

  // ratio and timeout are left out as hidden flags. The alias follows its flag as "|-q". An int
  // default is quoted. A bool flag shows no default. Lines follow name order, config before
  // log-level.
  const std::string usage = f.fs.UsageText();
  EXPECT_NE(usage.find("  --test: Tests the configuration\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  --quiet|-q: Do not output any message\n"), std::string::npos);
  EXPECT_NE(usage.find("  -v: Prints the version number\n"), std::string::npos);
  EXPECT_NE(usage.find("  --log-level=\"1\": log verbosity level\n"), std::string::npos);
  EXPECT_EQ(usage.find("--ratio"), std::string::npos) << "hidden flags stay out of the listing";
  EXPECT_EQ(usage.find("--timeout"), std::string::npos);
  EXPECT_LT(usage.find("--config"), usage.find("--log-level"));
}

TEST(Exit, CodesAndQueues) {
  // Each exit kind carries its own fixed code. NewExitError keeps the error's text, and a zero
  // exit with OK holds an OK error.
  EXPECT_EQ(NewExitConfig(Error("x")).Code(), 78);
  EXPECT_EQ(NewExitIO(Error("x")).Code(), 74);
  EXPECT_EQ(NewExitError(Error("y")).Error(), "y");
  EXPECT_TRUE(NewExit(0, Status::OK()).Err().ok());
  // With no receiver waiting, TrySend finds no room and returns false.
  EXPECT_FALSE(ShutdownChan().TrySend(true)) << "no room: a send waits for the receiver";
}

// The operator's value wins, whatever the machine, up to the maximum; a value
// that is not a whole number from 1 to it is refused, with its log line, and
// the CPU rule applies. One CPU gives one thread, never "no limit", and many
// CPUs no more than the maximum.
TEST(ThreadLimit, EnvironmentThenCpusMinusOne) {
  // The expected rows give the rule. A whole number from 1 to 256 in the variable wins, even above
  // the CPU count: "12" with 4 CPUs gives 12. Otherwise the limit is CPUs minus one, at least 1
  // and at most 256: 8 gives 7, 1 and 0 give 1, 1000 gives 256. An unset or empty variable is no
  // refusal. Zero, negatives, blanks on either side, trailing text, 257 and numbers too large to
  // hold are refused and fall back to that rule.
  struct Case {
    const char* env;
    long cpus;
    int limit;
    bool refused;
  } cases[] = {
      {nullptr, 8, 7, false},      {"", 8, 7, false},           {nullptr, 2, 1, false},
      {nullptr, 1, 1, false},      {nullptr, 0, 1, false},      {"3", 8, 3, false},
      {"3", 1, 3, false},          {"12", 4, 12, false},        {"0", 8, 7, true},
      {"-2", 8, 7, true},          {"4x", 8, 7, true},          {"x", 8, 7, true},
      {"abc", 1, 1, true},         {" 2", 8, 7, true},          {"2 ", 4, 3, true},
      {"256", 8, 256, false},      {"257", 8, 7, true},         {"100000", 8, 7, true},
      {"99999999999", 8, 7, true}, {nullptr, 1000, 256, false}, {"9", 1000, 9, false},
  };
  for (const auto& c : cases) {
    std::string refused;
    // refused receives the text of the log line, or stays empty when the value is taken or absent.
    EXPECT_EQ(defineThreadLimit(c.env, c.cpus, &refused), c.limit)
        << (c.env ? c.env : "(unset)") << ", " << c.cpus;
    if (c.refused) {
      EXPECT_EQ(refused, "Ignoring the value " + text::Quote(c.env) +
                             " of the thread limit from the environment (KORVANE_THREAD_LIMIT): "
                             "not a whole number from 1 to 256");
    } else {
      EXPECT_EQ(refused, "") << (c.env ? c.env : "(unset)");
    }
  }
}

}  // namespace
}  // namespace korvane::agentapp
