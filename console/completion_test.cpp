// Copyright korvane authors.

#include "console/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "console/startup.h"
#include "testing/testing.h"

namespace korvane::console::complete {
namespace {

using ::testing::HasSubstr;

// Builds a fresh tree for each use: three global flags that share one value predictor, a
// value-less --help, a "run" command with its own flags and argument candidates, and five leaf
// commands, three of them with a colon in the name.
Command tree() {
  Predictor levels = [](const Args&) { return std::vector<std::string>{"1", "2", "3", "4"}; };
  Command root;
  for (const char* f : {"-v", "-vv", "--verbose"}) root.GlobalFlags[f] = levels;
  root.GlobalFlags["--help"] = nullptr;
  Command run;
  run.flags["--timeout"] = [](const Args&) { return std::vector<std::string>{"10", "30"}; };
  // A null predictor marks a flag that takes no value, so after "--dry " completion offers run's
  // arguments again, as the "run --dry " case expects.
  run.flags["--dry"] = nullptr;
  run.ArgsPredictor = [](const Args&) { return std::vector<std::string>{"alpha", "beta"}; };
  root.Sub["run"] = run;
  for (const char* c : {"help", "list", "self:about", "self:shell-setup", "self:version"})
    root.Sub[c] = {};
  return root;
}

using V = std::vector<std::string>;

// Each case is a whole command line; a trailing blank asks for a new word, otherwise the last word
// is the prefix. After "run --" both run's flags and the global long flags are offered, but not -v
// or -vv, which lack the "--" prefix.
TEST(Completion, Predictions) {
  struct Case {
    const char* line;
    V want;
  } cases[] = {
      {"probe ", {"help", "list", "run", "self:about", "self:shell-setup", "self:version"}},
      {"probe ru", {"run"}},
      {"probe --verb", {"--verbose"}},
      {"probe -v ", {"1", "2", "3", "4"}},
      {"probe run ", {"alpha", "beta"}},
      {"probe run a", {"alpha"}},
      {"probe run --", {"--help", "--verbose", "--dry", "--timeout"}},
      {"probe run --timeout ", {"10", "30"}},
      {"probe run --dry ", {"alpha", "beta"}},
      {"probe self:", {"self:about", "self:shell-setup", "self:version"}},
      {"probe nothing", {}},
  };
  // Both lists are sorted before comparing, so only which candidates come back matters, not their
  // order.
  for (const Case& c : cases) {
    V got = Predict(tree(), ParseLine(c.line));
    std::sort(got.begin(), got.end());
    V want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.line;
  }
}

// Sets COMP_LINE and, unless point is null, COMP_POINT for one scope, and removes both on leaving
// it, so one case's request cannot leak into the next.
class Env {
 public:
  Env(const char* line, const char* point) {
    setenv("COMP_LINE", line, 1);
    if (point) {
      setenv("COMP_POINT", point, 1);
    } else {
      unsetenv("COMP_POINT");
    }
  }
  ~Env() {
    unsetenv("COMP_LINE");
    unsetenv("COMP_POINT");
  }
};

TEST(Completion, AnswersTheRequestInTheEnvironment) {
  Startup();
  io::StringWriter out;
  // With no COMP_LINE there is no request to answer, and AppComplete fails with an error.
  unsetenv("COMP_LINE");
  Err e = AppComplete(tree(), false, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "Could not run auto-completion");
  {
    // The cursor cuts the line; the word after it does not count.
    Env env("probe ru xyz", "8");
    EXPECT_FALSE(AppComplete(tree(), false, out));
    // "probe ru" is eight characters long, so a point of 8 cuts the line right after "ru" and only
    // "run" matches.
    EXPECT_EQ(out.str(), "run\n");
  }
  {
    // bash replaces only the text after the colon; zsh the whole word.
    Env env("probe self:s", nullptr);
    out.clear();
    EXPECT_FALSE(AppComplete(tree(), false, out));
    EXPECT_EQ(out.str(), "shell-setup\n");
    out.clear();
    // The second argument chooses the zsh form, which keeps the whole word.
    EXPECT_FALSE(AppComplete(tree(), true, out));
    EXPECT_EQ(out.str(), "self:shell-setup\n");
  }
  // With a null point the whole line counts; the expectation shows "a:b:", the end of the current
  // word up to its last colon, taken off "a:b:c", while "x" comes back unchanged.
  EXPECT_EQ(FixColonCandidates({"a:b:c", "x"}, "probe --opt=a:b:", nullptr), (V{"c", "x"}));
}

// A shell on a pseudo-terminal, driven by typing.
class Shell {
 public:
  // The child becomes a session leader, takes the pseudo-terminal's slave side as its controlling
  // terminal and as its standard input, output and error, then runs argv[0] with exactly the given
  // environment; the parent keeps the master side to type into and read from.
  Shell(const std::vector<std::string>& argv, const std::vector<std::string>& env) : pty_(200, 50) {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(pty_.slave(), TIOCSCTTY, 0);
      dup2(pty_.slave(), 0);
      dup2(pty_.slave(), 1);
      dup2(pty_.slave(), 2);
      // execve needs null-terminated arrays of char pointers; the strings stay alive because the
      // child only execs or exits.
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      // When execve fails, _exit leaves without flushing or running the exit handlers copied from
      // the test process.
      _exit(127);
    }
  }
  ~Shell() {
    // The shell is asked to exit before the wait, so it normally ends by itself.
    Type(
        "\x15"
        "exit\n");
    // The shell's end is awaited, not polled for; one that never ends is
    // killed after a generous wait.
    (void)testing::WaitForEnd(pid_);
  }
  void Type(std::string_view s) {
    // A short write fails the test at once instead of leaving part of the input unsent.
    ASSERT_EQ(write(pty_.master(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Waits for text in what the shell wrote since the last call.
  bool Expect(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The search starts at mark_, the end of the previous match, so text matched before cannot
    // satisfy a later Expect for the same string.
    size_t from = mark_;
    pty_.ReadUntil(
        &got_, [&](const std::string& g) { return g.find(want, from) != std::string::npos; },
        limit);
    // ReadUntil can return at the time limit, so the text is searched again here; on a miss mark_
    // is left where it was.
    size_t at = got_.find(want, from);
    if (at == std::string::npos) return false;
    mark_ = at + want.size();
    return true;
  }
  const std::string& output() const { return got_; }

 private:
  testing::Pty pty_;
  pid_t pid_ = -1;
  std::string got_;
  size_t mark_ = 0;
};

// A small fixed environment: a fresh home, a dumb terminal, no readline start-up file or history
// and a bare prompt, so the output depends only on what is typed. SHELL is the last entry, which
// the zsh tests replace through env.back().
std::vector<std::string> shellEnv(const std::string& home) {
  return {"HOME=" + home,      "PATH=/usr/bin:/bin", "TERM=dumb",
          "INPUTRC=/dev/null", "HISTFILE=/dev/null", "PS1=$ ",
          "SHELL=/bin/bash"};
}

// The test runner names the build folder.
std::string probePath() {
  // Without KORVANE_BINARY_DIR, the path is taken relative to the parent of the working directory.
  const char* dir = std::getenv("KORVANE_BINARY_DIR");
  return std::string(dir ? dir : "..") + "/console/console_complete_probe";
}

// Runs the program to its end; its exit status and what it printed.
std::pair<int, std::string> runProgram(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
  // Standard output and error share one pipe; the parent closes its write end before reading, so
  // read returns 0 once the child has exited.
  int p[2];
  if (pipe(p) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, like a failed pipe, gives -1; a child whose exec failed gives 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A shell function of the program's name shows the words that completion
// put on the line.
constexpr std::string_view kShowArgs = "probe() { echo \"ARGS:[$*]\"; }\n";

// zsh's completion system takes a while to set up the first time (it scans
// every function it has); typing goes on only once the shell has run the
// lines before, which the echoed sum (never in the typed text) shows.
void awaitShell(Shell& sh) {
  sh.Type("echo READY-$((20 + 22))\n");
  ASSERT_TRUE(sh.Expect("READY-42", std::chrono::minutes(2))) << sh.output();
}

TEST(Completion, RealBash) {
  testing::TempDir home;
  Shell sh({"/bin/bash", "--noprofile", "--norc", "-i"}, shellEnv(home.path()));
  sh.Type(kShowArgs);
  // The command is quoted twice: the inner quoting keeps the probe path one word when bash runs
  // the -C command, the outer makes the whole command a single argument of complete.
  sh.Type("complete -C " + ShellQuote(ShellQuote(probePath()) + " self:autocomplete") + " probe\n");
  // The tab completes the word and the newline runs the line, so the probe function echoes what
  // completion left on it.
  sh.Type("probe ru\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[run]")) << sh.output();
  sh.Type("probe self:sh\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[self:shell-setup]")) << sh.output();
  // Two tabs list the candidates without running anything.
  sh.Type("probe run --timeout \t\t");
  EXPECT_TRUE(sh.Expect("10")) << sh.output();
  // The listing comes from the probe program's own flags, which include --log-level, a name that
  // tree() does not have.
  sh.Type(
      "\x15"
      "probe --\t\t");
  EXPECT_TRUE(sh.Expect("--log-level")) << sh.output();
}

// The example application's own tree, completed by bash.
TEST(Completion, RealBashCompletesTheExampleApplication) {
  const char* dir = std::getenv("KORVANE_BINARY_DIR");
  std::string demo = std::string(dir ? dir : "..") + "/console/example/kvn_console_demo";
  // The test is skipped, not failed, when the example program was not built.
  if (access(demo.c_str(), X_OK) != 0) GTEST_SKIP() << "no example program at " << demo;
  testing::TempDir home;
  Shell sh({"/bin/bash", "--noprofile", "--norc", "-i"}, shellEnv(home.path()));
  sh.Type(kShowArgs);
  sh.Type("complete -C " + ShellQuote(ShellQuote(demo) + " self:autocomplete") + " probe\n");
  sh.Type("probe gr\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[greet]")) << sh.output();
  sh.Type("probe math:s\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[math:sum]")) << sh.output();
  sh.Type("probe greet --sh\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[greet --shout]")) << sh.output();
  sh.Type("probe --verb\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[--verbose]")) << sh.output();
}

// The zsh tests fail rather than skip when this file is missing.
constexpr const char* kZsh = "/usr/bin/zsh";

// zsh completes through its bash layer, from the very lines the installer
// writes; it replaces the whole word, colon included.
TEST(Completion, RealZsh) {
  ASSERT_EQ(access(kZsh, X_OK), 0) << "zsh is missing: scripts/install-deps installs it";
  testing::TempDir home;
  auto env = shellEnv(home.path());
  env.back() = std::string("SHELL=") + kZsh;
  // -f skips zsh's start-up files, so only the lines typed here set up completion.
  Shell sh({kZsh, "-f", "-i"}, env);
  sh.Type(kShowArgs);
  sh.Type(ZshLines(probePath(), "probe") + "\n");
  awaitShell(sh);
  sh.Type("probe ru\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[run]")) << sh.output();
  sh.Type("probe self:sh\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[self:shell-setup]")) << sh.output();
  sh.Type("probe run --timeout \t\t");
  EXPECT_TRUE(sh.Expect("30")) << sh.output();
}

// A zsh user's own start-up file, written by shell-setup, is all it takes.
TEST(Completion, InstallIntoZshrc) {
  ASSERT_EQ(access(kZsh, X_OK), 0) << "zsh is missing: scripts/install-deps installs it";
  testing::TempDir home;
  std::filesystem::create_directories(home.Join("bin"));
  std::string probe = home.Join("bin/probe");
  std::filesystem::copy_file(probePath(), probe);
  // The installer runs from a copy inside the temporary home, so the lines it writes name that
  // copy.
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  auto env = shellEnv(home.path());
  env.back() = std::string("SHELL=") + kZsh;
  auto [code, out] = runProgram({probe, "self:shell-setup"}, env);
  EXPECT_EQ(code, 0) << out;
  // With SHELL naming zsh, setup writes only .zshrc and creates no .bashrc.
  EXPECT_FALSE(std::filesystem::exists(home.Join(".bashrc")));
  std::string rc = testing::ReadFile(home.Join(".zshrc"));
  // Without -f this zsh reads the .zshrc just written; rc is kept only to show in failure
  // messages.
  Shell sh({kZsh, "-i"}, env);
  sh.Type(kShowArgs);
  awaitShell(sh);
  sh.Type("probe self:sh\t\n");
  EXPECT_TRUE(sh.Expect("ARGS:[self:shell-setup]")) << sh.output() << "\n" << rc;
}

TEST(Completion, InstallIntoBashrcFromAPathWithQuoteAndBlank) {
  testing::TempDir home;
  // The apostrophe and the blank in the folder name test the quoting of the installed line.
  std::string dir = home.Join("it's a dir");
  std::filesystem::create_directories(dir);
  std::string probe = dir + "/probe";
  std::filesystem::copy_file(probePath(), probe);
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  auto env = shellEnv(home.path());

  auto [code, out] = runProgram({probe, "self:shell-setup"}, env);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("[OK] Shell auto-completion has been successfully installed"));
  std::string rc = testing::ReadFile(home.Join(".bashrc"));
  // A second install changes nothing and still succeeds.
  std::tie(code, out) = runProgram({probe, "self:shell-setup"}, env);
  EXPECT_EQ(code, 0) << out;
  // The second run must leave the file byte for byte as the first left it.
  EXPECT_EQ(testing::ReadFile(home.Join(".bashrc")), rc);

  {
    // Without --norc, bash reads the installed .bashrc, so no completion lines are typed.
    Shell sh({"/bin/bash", "--noprofile", "-i"}, env);
    sh.Type(kShowArgs);
    sh.Type("probe ru\t\n");
    EXPECT_TRUE(sh.Expect("ARGS:[run]")) << sh.output() << "\n" << rc;
  }

  std::tie(code, out) = runProgram({probe, "self:shell-setup", "--uninstall"}, env);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("Shell auto-completion has been successfully removed"));
  // The file had no content of its own, so removing the block leaves it empty.
  EXPECT_EQ(testing::ReadFile(home.Join(".bashrc")), "");
  std::tie(code, out) = runProgram({probe, "self:shell-setup", "--uninstall"}, env);
  // Uninstalling when nothing is installed still exits with status 0.
  EXPECT_EQ(code, 0) << out;
}

TEST(Completion, InstallerKeepsFilesAndRefusesOddNames) {
  testing::TempDir home;
  // Home folder, shell and program path; the path has a blank to test quoting.
  InstallOptions o{home.path(), "/bin/zsh", "/opt/my tools/demo"};
  // Existing start-up files keep their content, their mode, and a link stays a link.
  std::string real = home.WriteFile("dotfiles/bashrc", "alias ll='ls -l'");
  chmod(real.c_str(), 0600);
  ASSERT_EQ(symlink(real.c_str(), home.Join(".bashrc").c_str()), 0);
  home.WriteFile(".zshrc", "setopt no_beep\n");
  ASSERT_TRUE(Install("demo", o).ok());
  std::string bash = testing::ReadFile(real);
  // The block sits between marker lines that name the program, and a newline is added after
  // existing content that lacks one.
  EXPECT_EQ(bash, "alias ll='ls -l'\n# >>> demo shell completion >>>\n" +
                      BashLine("/opt/my tools/demo", "demo") +
                      "\n# <<< demo shell completion <<<\n");
  // The program path is single-quoted inside the single-quoted -C string, so each inner quote is
  // written as '\'' to close, escape and reopen the outer quoting.
  EXPECT_EQ(BashLine("/opt/my tools/demo", "demo"),
            "complete -C ''\\''/opt/my tools/demo'\\'' self:autocomplete' demo");
  // The zsh copy loads bashcompinit before complete and passes --zsh, so candidates keep the text
  // before the colon.
  EXPECT_THAT(testing::ReadFile(home.Join(".zshrc")), HasSubstr("bashcompinit\ncomplete -C "));
  EXPECT_THAT(testing::ReadFile(home.Join(".zshrc")),
              HasSubstr(" self:autocomplete --zsh' demo\n"));
  struct stat st;
  // lstat checks the link itself and stat its target: the link stays a link and the target keeps
  // mode 0600.
  ASSERT_EQ(lstat(home.Join(".bashrc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Status again = Install("demo", o);
  // A second install reports that the block is already there instead of adding another.
  EXPECT_THAT(again.message(), HasSubstr("already installed"));
  ASSERT_TRUE(Uninstall("demo", o).ok());
  EXPECT_EQ(testing::ReadFile(real), "alias ll='ls -l'\n");
  EXPECT_EQ(testing::ReadFile(home.Join(".zshrc")), "setopt no_beep\n");
  EXPECT_THAT(Uninstall("demo", o).message(), HasSubstr("not installed"));

  // Names with shell metacharacters, a blank, a leading dash, a newline, or no text at all are
  // refused.
  for (const char* bad : {"a;b", "$(x)", "a b", "-x", "", "n\nm"}) {
    EXPECT_FALSE(Install(bad, o).ok()) << bad;
  }
  // A relative program path is refused.
  EXPECT_FALSE(Install("demo", {home.path(), "", "relative/demo"}).ok());
  // A link to nothing is not written through.
  testing::TempDir other;
  ASSERT_EQ(symlink(other.Join("missing").c_str(), other.Join(".bashrc").c_str()), 0);
  // Install fails when .bashrc is a link whose target does not exist.
  EXPECT_FALSE(Install("demo", {other.path(), "/bin/bash", "/opt/demo"}).ok());
}

}  // namespace
}  // namespace korvane::console::complete
