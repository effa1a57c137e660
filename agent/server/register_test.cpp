// Copyright korvane authors.

// The registration assistant through the real program, against the stand-in
// service: answers piped on standard input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "agent/server/testing.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::agentserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::RunAgent;
using testing::TempDir;
using testing::WriteFile;

unsigned mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Register : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::StandIn::Start({.credentials = {"good-id:good-token"}});
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);
  }
  // -register run on a terminal with the home, path and terminal of every
  // run and env, its questions answered as a person would; with a file size
  // limit when one is given.
  korvane::testing::TerminalRun registerOnTerminal(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env = {},
                                                   const std::string& token = "good-token\n",
                                                   size_t fileSizeLimit = 0) const {
    std::vector<std::string> argv = {testing::AgentBinary(), "-register"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (fileSizeLimit > 0) argv = korvane::testing::WithFileSizeLimit(fileSizeLimit, argv);
    std::vector<std::string> all = {"HOME=" + dir_.path(), "PATH=/usr/bin:/bin", "TERM=dumb"};
    all.insert(all.end(), env.begin(), env.end());
    return korvane::testing::RunOnTerminal(
        argv, all,
        {{"Enter your server ID: ", "good-id\n"}, {"Enter your server token: ", token, true}});
  }

  std::unique_ptr<standin::StandIn> service_;
  TempDir dir_;
};

TEST_F(Register, WritesTheFileWithItsModesAndKeepsEarlierSettings) {
  const std::string cfg = dir_ / "etc/korvane/agent";
  // An earlier file in a folder that does not exist yet is not possible; the
  // earlier settings come from the environment here and must be kept.
  auto r = RunAgent(dir_, {"-register", "-config", cfg, "-collector", service_->URL() + "/"},
                    {{"KORVANE_STATSD", "udp://127.0.0.1:8125"}, {"KORVANE_TIMEOUT", "20s"}},
                    "good-id\ngood-token\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string(62, '-') +
                               "\n Welcome to the registration assistant of the Korvane Agent \n"));
  EXPECT_THAT(r.out, HasSubstr(service_->URL() + "/my/settings/credentials#server\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("Enter your server ID: Enter your server token: Verifying credentials...\n"));
  EXPECT_THAT(
      r.out, HasSubstr("The following configuration has been updated successfully\n" + cfg + "\n"));
  EXPECT_THAT(r.out, HasSubstr("sudo /etc/init.d/korvane-agent restart\n"));
  EXPECT_EQ(mode(dir_ / "etc/korvane"), 0750u);
  EXPECT_EQ(mode(dir_ / "etc"), 0750u) << "a missing parent gets the same mode";
  EXPECT_EQ(mode(cfg), 0640u);
  const std::string file = ReadFile(cfg);
  EXPECT_THAT(file, HasSubstr("server-id=good-id\n"));
  EXPECT_THAT(file, HasSubstr("server-token=good-token\n"));
  EXPECT_THAT(file, HasSubstr("statsd=udp://127.0.0.1:8125\n"));
  EXPECT_THAT(file, Not(HasSubstr("timeout=")));
  EXPECT_EQ(service_->Requests("GET /agent-api/v1/public-keys").back().BasicAuth(),
            "good-id:good-token");
  EXPECT_EQ(std::filesystem::directory_iterator(dir_ / "etc/korvane")->path().filename(), "agent")
      << "no temporary file is left behind";
}

TEST_F(Register, RefusedOrUnreadableAnswersLeaveTheFileAlone) {
  const std::string cfg = dir_ / "agent.ini";
  WriteFile(cfg, "[korvane]\nsocket=unix:///tmp/kept.sock\n");
  ::chmod(cfg.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{},
       "bad-id\nbad-token\n",
       "Your credentials were rejected by the Korvane API. Please restart the registration "
       "procedure.\n"},
      {{}, "", "Woops! There was an error reading your server ID\nerror: EOF\n"},
      {{},
       "two words\n",
       "Woops! There was an error reading your server ID\nerror: expected newline\n"},
      {{}, "id\n", "Woops! There was an error reading your server token\nerror: EOF\n"},
      // Both given on the command line: nothing is asked.
      {{"-server-id", "bad-id", "-server-token", "bad-token"},
       "",
       "Your credentials were rejected by the Korvane API."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-register", "-config", cfg, "-collector", service_->URL()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunAgent(dir_, args, {}, c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.input;
    EXPECT_EQ(ReadFile(cfg), "[korvane]\nsocket=unix:///tmp/kept.sock\n");
    if (!c.args.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("Enter your server ID")));
    }
  }
  // Accepted credentials replace the file and its loose mode; the earlier
  // file's settings stay.
  auto r = RunAgent(dir_, {"-register", "-config", cfg, "-collector", service_->URL(), "-server-id",
                           "good-id", "-server-token", "good-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(mode(cfg), 0640u);
  EXPECT_THAT(ReadFile(cfg), HasSubstr("socket=unix:///tmp/kept.sock\n"));
}

// Every setting the file held stays, written as it was while it means the
// merged value; the file is the same file afterwards (inode, owner, hard
// links); -d then lists what it keeps.
TEST_F(Register, KeepsEverySettingAndWritesTheFileInPlace) {
  const std::string cfg = dir_ / "agent.ini";
  WriteFile(cfg,
            "[korvane]\nsocket=unix:///tmp/kept.sock\nmax-connections=200\ntimeout=20s\n"
            "statsd-prefix=${PREFIX}\nlog-level=\"2\"\nfuture-setting=on\nserver-id=old-id\n"
            "statsd=udp://127.0.0.1:8125\n");
  ASSERT_EQ(::link(cfg.c_str(), (dir_ / "hard.ini").c_str()), 0);
  ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0) << "tests run as root";
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(cfg.c_str(), &before), 0);
  auto r = RunAgent(dir_, {"-register", "-config", cfg, "-collector", service_->URL()},
                    {{"PREFIX", "app"}, {"KORVANE_STATSD", "udp://127.0.0.1:9125"}},
                    "good-id\ngood-token\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = ReadFile(cfg);
  for (const char* kept :
       {"socket=unix:///tmp/kept.sock\n", "max-connections=200\n", "timeout=20s\n",
        "statsd-prefix=${PREFIX}\n", "log-level=\"2\"\n", "future-setting=on\n",
        "server-id=good-id\n", "server-token=good-token\n",
        // the environment wins over the default file only
        "statsd=udp://127.0.0.1:8125\n"}) {
    EXPECT_THAT(file, HasSubstr(kept)) << file;
  }
  EXPECT_THAT(file, Not(HasSubstr("old-id")));
  ASSERT_EQ(::stat(cfg.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir_ / "hard.ini"), file);

  r = RunAgent(dir_, {"-d", "-config", cfg}, {{"PREFIX", "app"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nmax-connections=200\n"));
  EXPECT_THAT(r.out, HasSubstr("\ntimeout=20s\n"));
  EXPECT_THAT(r.out, HasSubstr("\nstatsd-prefix=app\n"));
}

// A settings file that does not parse is refused before anything is asked,
// with its name, line and column, and the exit code of the daemon that cannot
// read it; it is left as it was, byte for byte.
TEST_F(Register, RefusesABrokenSettingsFileAndLeavesItAsItWas) {
  const std::string cfg = dir_ / "agent.ini";
  struct Case {
    std::string file, err;
  } cases[] = {
      {"[korvane]\nsocket=unix:///tmp/kept.sock\nfuture-setting\n",
       "While reading a key, got newline. line 3, column 1"},
      {"; mine\n[korvane\nsocket=unix:///tmp/kept.sock\n",
       "While reading a section, got newline. line 2, column 1"},
      {"[korvane]\nsocket=unix:///tmp/kept.sock\n  \"server-id\"=x\n",
       "While reading a key, got string. line 3, column 3"},
  };
  for (const auto& c : cases) {
    WriteFile(cfg, c.file);
    // Whatever is asked is answered, as a person would.
    const auto run = registerOnTerminal({"-config", cfg, "-collector", service_->URL()});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 78) << run.status << "\n"
                                                                        << run.shown;
    EXPECT_THAT(run.shown,
                HasSubstr("Woops! There was an error reading the configuration file located at " +
                          cfg + "\nerror: " + c.err + " in " + cfg + "\n"));
    EXPECT_THAT(run.shown, Not(HasSubstr("Enter your server ID")));
    EXPECT_EQ(ReadFile(cfg), c.file);
  }
  EXPECT_TRUE(service_->Requests("GET /agent-api/v1/public-keys").empty());
}

// A rewrite that fails on the way leaves the file as it was, byte for byte,
// in the same inode, with its mode: a full disk (a real one), a write past a
// file size limit (with the signal's default handling, as a shell's
// `ulimit -f` leaves it) after the old end, or inside the old text of a file
// that gets shorter. The same run with room writes it and narrows the mode.
TEST_F(Register, AFailedRewriteLeavesTheFileAsItWas) {
  for (const auto& c :
       korvane::testing::FailedRewrites("socket=unix:///tmp/kept.sock\n", "server-token")) {
    std::optional<korvane::testing::SmallDisk> disk;
    const std::string cfg = korvane::testing::PlaceFailedRewrite(c, dir_.path(), &disk);
    if (cfg.empty()) continue;
    struct stat before, after;
    ASSERT_EQ(::stat(cfg.c_str(), &before), 0);
    const std::vector<std::string> args = {"-config", cfg, "-collector", service_->URL()};
    auto run = registerOnTerminal(args, {}, "good-token\n", c.limit);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << c.name << " " << run.status << "\n"
        << run.shown;
    EXPECT_THAT(run.shown, HasSubstr("woops! There was an error writing the configuration\nerror: "
                                     "write " +
                                     cfg + ": " + c.error + "\n"))
        << c.name;
    EXPECT_EQ(ReadFile(cfg), c.file) << c.name;
    ASSERT_EQ(::stat(cfg.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(mode(cfg), 0644u) << c.name;

    if (disk) std::filesystem::remove(disk->path() + "/filler");
    run = registerOnTerminal(args);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.name << "\n"
                                                                       << run.shown;
    EXPECT_EQ(mode(cfg), 0640u) << c.name;
    const std::string file = ReadFile(cfg);
    EXPECT_THAT(file, HasSubstr("server-token=good-token\n")) << c.name;
    EXPECT_EQ(file.rfind(c.file.substr(0, c.file.find("[korvane]")), 0), 0u) << c.name;
    if (disk) {
      EXPECT_GT(file.size(), 8192u) << "needs a block the file did not have";
    }
  }
}

// A value the file cannot hold on its line (a line break, a NUL), or that it
// would read back as another value (blanks before it, double quotes around it,
// a "${NAME}" form in it), is refused by name, whether it comes from the
// command line, the environment or a prompt; the file stays as it was.
TEST_F(Register, RefusesValuesTheFileCannotHold) {
  const std::string injected = "x\n[other]\nsocket=tcp://evil:1";
  const std::string typed("good\0token", 10);
  auto s = standin::StandIn::Start(
      {.credentials = {"good-id:good-token", "good-id:" + injected, "good-id:" + typed,
                       "\"quoted\":good-token", "good-id:${HOME}"}});
  ASSERT_TRUE(s.ok()) << s.status().message();
  const std::string cfg = dir_ / "agent.ini";
  const std::string kept = "[korvane]\nsocket=unix:///tmp/kept.sock\n";
  const std::string cannot = ", which a settings file cannot hold";
  struct Case {
    std::vector<std::string> args, env;
    std::string token;  // typed at the prompt
    std::string refusal;
  } cases[] = {
      {{"-server-id", "good-id", "-server-token", injected},
       {},
       "",
       "the value of server-token holds a line break" + cannot},
      {{},
       {"KORVANE_STATSD_PREFIX=app\rx"},
       "good-token\n",
       "the value of statsd-prefix holds a line break" + cannot},
      {{}, {}, typed + "\n", "the value of server-token holds a NUL byte" + cannot},
      {{"-server-id", "\"quoted\"", "-server-token", "good-token"},
       {},
       "",
       "the value of server-id is enclosed in double quotes, which a settings file drops"},
      {{},
       {},
       "${HOME}\n",
       "the value of server-token holds a \"${NAME}\" form, which a settings file replaces with an "
       "environment variable"},
      {{},
       {"KORVANE_STATSD_PREFIX= app"},
       "good-token\n",
       "the value of statsd-prefix begins with a blank, which a settings file drops"},
  };
  for (const auto& c : cases) {
    WriteFile(cfg, kept);
    std::vector<std::string> args = {"-config", cfg, "-collector", (*s)->URL()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = registerOnTerminal(args, c.env, c.token);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << c.refusal << "\n"
                                                                       << run.shown;
    EXPECT_THAT(run.shown,
                HasSubstr("woops! There was an error writing the configuration\nerror: " +
                          c.refusal + "\n"));
    EXPECT_THAT(run.shown, Not(HasSubstr("updated successfully"))) << c.refusal;
    EXPECT_EQ(ReadFile(cfg), kept) << c.refusal;
  }
  EXPECT_EQ((*s)->Requests("GET /agent-api/v1/public-keys").size(), std::size(cases))
      << "every run was accepted";
}

// A file that begins with a byte-order mark, or whose lines end in CR LF,
// is registered like any other, and keeps both: the blocks added to it get
// its line ends. The daemon reads what was written.
TEST_F(Register, KeepsAByteOrderMarkAndTheFileLineEnds) {
  const std::string cfg = dir_ / "agent.ini";
  struct Case {
    std::string name, file;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF[korvane]\nsocket=unix:///tmp/kept.sock\n"},
      {"CR LF line ends", "; mine\r\n[korvane]\r\nsocket=unix:///tmp/kept.sock\r\n"},
  };
  for (const auto& c : cases) {
    WriteFile(cfg, c.file);
    auto r = RunAgent(dir_, {"-register", "-config", cfg, "-collector", service_->URL(),
                             "-server-id", "good-id", "-server-token", "good-token"});
    ASSERT_EQ(r.code, 0) << c.name << "\n" << r.err;
    const std::string file = ReadFile(cfg);
    EXPECT_EQ(file.rfind(c.file, 0), 0u) << c.name << "\n" << file;
    const bool crlf = c.file.find("\r\n") != std::string::npos;
    for (size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) {
      ASSERT_EQ(at > 0 && file[at - 1] == '\r', crlf) << c.name << " at " << at << "\n" << file;
    }
    r = RunAgent(dir_, {"-d", "-config", cfg});
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nsocket=unix:///tmp/kept.sock\n")) << c.name;
    EXPECT_THAT(r.out, HasSubstr("\nserver-id=good-id\n")) << c.name;
  }
}

// A rewrite keeps every line it does not change: comments, the layout of the
// lines it keeps, other sections. The written settings the file lacks join
// its own section.
TEST_F(Register, KeepsCommentsAndOtherSections) {
  const std::string cfg = dir_ / "agent.ini";
  const std::string head =
      "; Written by hand: keep this note.\n[korvane]\n# where PHP reaches the agent\n"
      "socket = unix:///tmp/kept.sock\n";
  const std::string tail = "\n; the application's own section\n[app]\nserver-id=not-ours\n";
  WriteFile(cfg, head + "server-id=old-id\nfuture-setting=on\n" + tail);
  auto r = RunAgent(dir_, {"-register", "-config", cfg, "-collector", service_->URL(), "-server-id",
                           "good-id", "-server-token", "good-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = ReadFile(cfg);
  EXPECT_EQ(file.rfind(head + "server-id=good-id\nfuture-setting=on\n", 0), 0u) << file;
  ASSERT_GE(file.size(), tail.size());
  EXPECT_EQ(file.substr(file.size() - tail.size()), tail) << file;
  const size_t token = file.find("\nserver-token=good-token\n");
  EXPECT_NE(token, std::string::npos) << file;
  EXPECT_LT(token, file.find("[app]")) << "in the agent's own section";
  EXPECT_EQ(file.find("old-id"), std::string::npos);
}

// A user who may write the file but not its folder registers: nothing is
// made beside the file.
TEST_F(Register, AsAUserWhoMayWriteTheFileButNotItsFolder) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::filesystem::create_directory(dir_ / "etc");
  const std::string cfg = dir_ / "etc/agent";
  WriteFile(cfg, "[korvane]\nsocket=unix:///tmp/kept.sock\n");
  ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0) << "tests run as root";
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  auto r = RunAgent(dir_,
                    {"-register", "-config", cfg, "-collector", service_->URL(), "-server-id",
                     "good-id", "-server-token", "good-token"},
                    // That user may not reach the checkout's ThreadSanitizer
                    // suppressions (they are for the stand-in's library anyway).
                    {{"TSAN_OPTIONS", "halt_on_error=1"}}, "",
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(ReadFile(cfg), HasSubstr("server-token=good-token\n"));
  EXPECT_THAT(ReadFile(cfg), HasSubstr("socket=unix:///tmp/kept.sock\n"));
  EXPECT_EQ(mode(cfg), 0600u);
}

// Ctrl-C at the hidden prompt ends the assistant with the terminal's echo
// given back, although the daemon leaves these signals to a watcher thread.
TEST_F(Register, CtrlCAtTheTokenPromptGivesTheTerminalBack) {
  korvane::testing::Pty pty;
  const pid_t pid =
      korvane::testing::SpawnOnTerminal(pty,
                                        {testing::AgentBinary(), "-register", "-config",
                                         dir_ / "agent.ini", "-collector", service_->URL()},
                                        {"HOME=" + dir_.path(), "PATH=/usr/bin:/bin", "TERM=dumb"});
  ASSERT_GT(pid, 0);
  std::string shown;
  pty.ReadUntil(&shown, [](const std::string& s) {
    return s.find("Enter your server ID: ") != std::string::npos;
  });
  ASSERT_EQ(::write(pty.master(), "good-id\n", 8), 8);
  ASSERT_TRUE(pty.WaitForEcho(false, &shown)) << shown;
#if defined(__SANITIZE_THREAD__)
  ASSERT_TRUE(pty.WaitUntilPolling(pid, &shown)) << shown;  // the prompt's wait is its first
#endif
  ASSERT_EQ(::write(pty.master(), "\x03", 1), 1);
  const int status = korvane::testing::WaitForEnd(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << shown;
  struct termios after;
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent.ini"));
}

// The file is written through a link to the regular file it names; anything
// else that is not a regular file is refused and left as it was.
TEST_F(Register, WritesThroughLinksAndRefusesOtherTargets) {
  WriteFile(dir_ / "real.ini", "[korvane]\nsocket=unix:///tmp/kept.sock\n");
  std::filesystem::create_symlink("real.ini", dir_ / "link.ini");
  ASSERT_EQ(::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
      << "tests run as root";
  std::filesystem::create_directory(dir_ / "folder");
  std::filesystem::create_symlink(dir_ / "nowhere.ini", dir_ / "dangling.ini");
  const std::vector<std::string> good = {"-collector", service_->URL(), "-server-id",
                                         "good-id",    "-server-token", "good-token"};
  auto run = [&](const std::string& target) {
    std::vector<std::string> args = {"-register", "-config", target};
    args.insert(args.end(), good.begin(), good.end());
    return RunAgent(dir_, args);
  };

  auto r = run(dir_ / "link.ini");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.ini"));
  EXPECT_THAT(ReadFile(dir_ / "real.ini"), HasSubstr("server-token=good-token\n"));
  EXPECT_THAT(ReadFile(dir_ / "real.ini"), HasSubstr("socket=unix:///tmp/kept.sock\n"));
  EXPECT_EQ(mode(dir_ / "real.ini"), 0640u);

  for (const std::string name : {"null", "folder", "dangling.ini"}) {
    r = run(dir_ / name);
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_THAT(r.err,
                HasSubstr("woops! There was an error opening the configuration file located at " +
                          dir_ / name + "\nerror: " + dir_ / name))
        << name;
    EXPECT_THAT(r.out, Not(HasSubstr("updated successfully"))) << name;
  }
  EXPECT_TRUE(std::filesystem::is_character_file(dir_ / "null"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere.ini"));
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary file is left behind";
  }
}

}  // namespace
}  // namespace korvane::agentserver
