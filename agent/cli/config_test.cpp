// Copyright korvane authors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cli/cli_testing.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::Reply;
using standin::StandIn;

TEST_F(CliTest, ValidationFailures) {
  std::ofstream(home_ + "/empty.pem") << "no certificate here\n";
  std::ofstream(home_ + "/bad.ini") << "client-id=x\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inErr;
  } cases[] = {
      {{"--ca-cert", home_ + "/missing.pem", "config", "--dump"},
       74,
       "Error reading certificates from file"},
      {{"--ca-cert", home_ + "/empty.pem", "config", "--dump"},
       1,
       "Error appending certificates to the certificate pool: no PEM certificate found in '" +
           home_ + "/empty.pem'\n"},
      {{"--config", home_ + "/nowhere.ini", "config", "--dump"}, 78, ""},
      {{"--config", home_ + "/bad.ini", "config", "--dump"},
       78,
       "Error reading configuration file: No [korvane] section found in " + home_ + "/bad.ini\n"},
      {{"--pruner-ratio", "0", "config", "--dump"},
       78,
       "is not a correct pruner ratio configuration value"},
      {{"--pruner-ratio", "50", "config", "--dump"}, 0, ""},
      {{"--https-proxy", "http://a b", "config", "--dump"},
       78,
       "Error: Failed to parse HTTPS proxy address:"},
      {{"-v", "6", "config", "--dump"},
       78,
       "The provided verbosity level '6' is not in the range [1,5]\n"},
      {{"-v", "5", "config", "--dump"}, 0, ""},
  };
  for (const auto& c : cases) {
    RunResult r = korvane(c.args, home_);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args[1] << "\n" << r.err;
  }
}

// Paths that read for ever or abort a naive reader are refused by name: a
// folder, a device that never ends, a link to it, a huge (sparse) file; the
// file found in the home folder too, and one without a [korvane] section.
TEST_F(CliTest, UnreadableConfigurationAndCertificateFiles) {
  std::filesystem::create_directory(home_ + "/folder");
  ASSERT_EQ(::mknod((home_ + "/zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0)
      << "tests run as root";
  std::filesystem::create_symlink(home_ + "/zero", home_ + "/zero-link");
  std::ofstream(home_ + "/huge.ini") << "[korvane]\n";
  std::filesystem::resize_file(home_ + "/huge.ini", 64ull << 20);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inErr;
  } cases[] = {
      {{"--config", home_ + "/folder"},
       78,
       "Error reading configuration file: read " + home_ + "/folder: is a directory"},
      {{"--config", home_ + "/zero-link"}, 78, home_ + "/zero-link is not a regular file"},
      {{"--config", home_ + "/huge.ini"}, 78, home_ + "/huge.ini is larger than 16 MiB"},
      {{"--ca-cert", home_ + "/zero"},
       74,
       "Error reading certificates from file '" + home_ + "/zero': " + home_ +
           "/zero is not a regular file"},
      {{"--ca-cert", home_ + "/folder"}, 74, "read " + home_ + "/folder: is a directory"},
  };
  for (auto c : cases) {
    c.args.insert(c.args.end(), {"config", "--dump"});
    RunResult r = korvane(c.args, home_);
    EXPECT_EQ(r.code, c.code) << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args[1] << "\n" << r.err;
  }
  // The file found in the home folder is named as one given is.
  const std::string found = home_ + "/.korvane.ini";
  struct Found {
    bool folder;
    std::string inErr;
  } founds[] = {
      {true, "Error reading configuration file: read " + found + ": is a directory\n"},
      {false, "Error reading configuration file: No [korvane] section found in " + found + "\n"},
  };
  for (const auto& f : founds) {
    std::filesystem::remove(found);
    if (f.folder) {
      std::filesystem::create_directory(found);
    } else {
      std::ofstream(found) << "client-id=x\n";
    }
    RunResult r = korvane({"config", "--dump"}, home_);
    EXPECT_EQ(r.code, 78) << r.err;
    EXPECT_NE(r.err.find(f.inErr), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, EnvironmentWinsOverTheFoundFileAndTheDumpMasksSecrets) {
  std::ofstream(home_ + "/.korvane.ini")
      << "[korvane]\nendpoint=https://from-file.example\nclient-token=file-token-123456\n"
         "https-proxy=http://user:hunter2@proxy.example:3128\n";
  RunResult r =
      korvane({"config", "--dump"}, home_, "", {"KORVANE_ENDPOINT=https://from-env.example"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("endpoint=https://from-env.example"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("file-token-123456"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("client-token=********\n"), std::string::npos)
      << r.out;  // not even a prefix

  // An explicit file is read before the environment.
  std::ofstream(home_ + "/other.ini") << "[korvane]\nendpoint=https://explicit.example\n";
  r = korvane({"--config", home_ + "/other.ini", "config", "--dump"}, home_, "",
              {"KORVANE_ENDPOINT=https://from-env.example"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("endpoint=https://explicit.example"), std::string::npos) << r.out;
}

TEST_F(CliTest, ConfigAssistantChecksAndWritesTheFile) {
  auto s = StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  service->SetDefault("GET /api/v1/me", Reply{200, "{}"});
  const std::string target = home_ + "/conf/dir/korvane.ini";

  RunResult r = korvane({"--endpoint", service->URL(), "--config", target, "config"}, home_,
                        "my-id\nmy-token\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Enter your Client ID: "), std::string::npos);
  EXPECT_NE(r.out.find("The following configuration has been updated successfully\n" + target),
            std::string::npos);
  ASSERT_EQ(service->Requests("GET /api/v1/me").size(), 1u);
  EXPECT_EQ(service->Requests("GET /api/v1/me")[0].BasicAuth(), "my-id:my-token");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/conf/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::stringstream written;
  written << std::ifstream(target).rdbuf();
  EXPECT_NE(written.str().find("client-token=my-token"), std::string::npos) << written.str();
  EXPECT_EQ(written.str().rfind("[korvane]\n;\n; This is a configuration file for Korvane.\n", 0),
            0u);

  // Flags skip the dialogue; a refusal writes nothing.
  service->Push("GET /api/v1/me", Reply{204, ""});
  const std::string other = home_ + "/refused.ini";
  r = korvane({"--endpoint", service->URL(), "--client-id", "a", "--client-token", "b", "--config",
               other, "config"},
              home_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: Client ID and Token have been denied by the Korvane API"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other));

  r = korvane({"--endpoint", service->URL(), "config"}, home_, "two words\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Woops! There was an error reading your Client ID\nerror: expected newline"),
            std::string::npos)
      << r.err;
}

// Credentials the service refuses (401 or 403) end every command that meets
// the refusal with the denied line and 1, and config writes nothing.
TEST_F(CliTest, RefusedCredentialsAreDenied) {
  struct Refusal {
    std::string name;
    standin::Options options;
    int status;  // of the scripted routes; 0: the service checks the credentials itself
  } refusals[] = {
      {"401 of a service that knows other credentials", {.credentials = {"good:creds"}}, 0},
      {"403", {}, 403},
  };
  for (const auto& refusal : refusals) {
    auto s = StandIn::Start(refusal.options);
    ASSERT_TRUE(s.ok());
    auto service = std::move(*s);
    if (refusal.status != 0) {
      for (const char* route :
           {"GET /api/v1/me", "GET /api/v1/collab-tokens", "GET /api/v1/agents"})
        service->SetDefault(route, Reply{refusal.status, R"({"message":"Forbidden"})"});
    }
    const std::vector<std::vector<std::string>> commands = {
        {"config", "--config", home_ + "/written.ini"},
        {"run", "true"},
        {"curl", service->URL() + "/page"},
        {"agent", "--socket", "unix://" + home_ + "/agent.sock"},
        {"build-trigger", service->URL() + "/app", "--env", "E1"},
    };
    for (const auto& command : commands) {
      std::vector<std::string> args{"--endpoint", service->URL(),   "--client-id",
                                    "bad",        "--client-token", "creds"};
      args.insert(args.end(), command.begin(), command.end());
      RunResult r = korvane(args, home_);
      EXPECT_EQ(r.code, 1) << refusal.name << ": " << command[0] << "\n" << r.err;
      EXPECT_NE(r.err.find("Error: Client ID and Token have been denied by the Korvane API\n"),
                std::string::npos)
          << refusal.name << ": " << command[0] << "\n"
          << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(home_ + "/written.ini")) << refusal.name;
  }
}

// The assistant changes the credentials and what the command line gives; every
// other setting of the file stays as written, and the credentials are checked
// at the address the file keeps. A link is followed to its file; a target that
// is not a regular file is refused and left as it was.
TEST_F(CliTest, ConfigAssistantKeepsOtherSettingsAndWritesOnlyRegularFiles) {
  auto s = StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  service->SetDefault("GET /api/v1/me", Reply{200, "{}"});
  std::ofstream(home_ + "/real.ini")
      << "[korvane]\n; mine\nhttp-proxy=http://proxy.example:3128\n"
         "timeout = 30s\nendpoint=${SERVICE}\nclient-token=old-token\n"
         "ca-cert=${HOME}/ca.pem\nenv=\"production\"\n";
  std::filesystem::create_symlink("real.ini", home_ + "/link.ini");
  std::filesystem::create_hard_link(home_ + "/real.ini", home_ + "/hard.ini");
  struct stat before;
  ASSERT_EQ(::stat((home_ + "/real.ini").c_str(), &before), 0);

  RunResult r = korvane({"--timeout", "40s", "--config", home_ + "/link.ini", "config"}, home_,
                        "new-id\nnew-token\n", {"SERVICE=" + service->URL()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(service->URL() + "/my/settings/credentials#client"), std::string::npos)
      << r.out;
  ASSERT_EQ(service->Requests("GET /api/v1/me").size(), 1u);
  EXPECT_EQ(service->Requests("GET /api/v1/me")[0].BasicAuth(), "new-id:new-token");
  EXPECT_TRUE(std::filesystem::is_symlink(home_ + "/link.ini"));
  const std::string written = fileText(home_ + "/real.ini");
  for (const std::string& want : std::vector<std::string>{
           "[korvane]\n; mine\n", "client-id=new-id\n", "client-token=new-token\n",
           "endpoint=${SERVICE}\n", "http-proxy=http://proxy.example:3128\n", "timeout=40s\n",
           "ca-cert=${HOME}/ca.pem\n", "env=\"production\"\n"}) {
    EXPECT_NE(written.find(want), std::string::npos) << want << "\n" << written;
  }
  EXPECT_EQ(written.find("old"), std::string::npos) << written;
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/real.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(fileText(home_ + "/hard.ini"), written);

  ASSERT_EQ(::mknod((home_ + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
      << "tests run as root";
  std::filesystem::create_directory(home_ + "/folder");
  std::filesystem::create_symlink(home_ + "/nowhere.ini", home_ + "/dangling.ini");
  std::ofstream(home_ + "/broken.ini") << "[korvane\nclient-id=x\n";
  struct Case {
    std::string name, err;
    int code;
  } cases[] = {
      {"null",
       "Woops! There was an error opening the configuration file located at " + home_ +
           "/null\nerror: ",
       1},
      {"folder",
       "Woops! There was an error opening the configuration file located at " + home_ + "/folder\n",
       1},
      {"dangling.ini",
       "Woops! There was an error opening the configuration file located at " + home_ +
           "/dangling.ini\n",
       1},
      // A settings file that cannot be read ends it as it ends `config --dump`.
      {"broken.ini",
       "Woops! There was an error reading the configuration file located at " + home_ +
           "/broken.ini\nerror: While reading a section, got newline.",
       78},
  };
  for (const auto& c : cases) {
    r = korvane({"--endpoint", service->URL(), "--client-id", "a", "--client-token", "b",
                 "--config", home_ + "/" + c.name, "config"},
                home_);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.find("updated successfully"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_character_file(home_ + "/null"));
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/folder"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/nowhere.ini"));
  EXPECT_EQ(fileText(home_ + "/broken.ini"), "[korvane\nclient-id=x\n");
  for (const auto& e : std::filesystem::directory_iterator(home_)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary file is left behind";
  }
}

// A rewrite that fails on the way leaves the file as it was, byte for byte,
// in the same inode, with its mode: a write past a file size limit (with the
// signal's default handling, as a shell's `ulimit -f` leaves it) after the
// old end, or inside the old text of a file that gets shorter, or a full disk
// (a real one). The same run with room writes it and narrows the mode.
TEST_F(CliServiceTest, AFailedRewriteLeavesTheFileAsItWas) {
  service_->SetDefault("GET /api/v1/me", Reply{200, "{}"});
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  const std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb",
                                        "ASAN_OPTIONS=detect_leaks=0"};
  for (const auto& c : testing::FailedRewrites("env=\"production\"\n", "client-token")) {
    std::optional<testing::SmallDisk> disk;
    const std::string target = testing::PlaceFailedRewrite(c, home_, &disk);
    if (target.empty()) continue;
    struct stat before, after;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    const std::vector<std::string> argv = {
        binary,           "--endpoint", service_->URL(), "--client-id", "new-id",
        "--client-token", "new-token",  "--config",      target,        "config"};
    auto run = testing::RunOnTerminal(disk ? argv : testing::WithFileSizeLimit(c.limit, argv), env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << c.name << " " << run.status << "\n"
        << run.shown;
    EXPECT_NE(run.shown.find("Woops! There was an error writing the configuration\nerror: write " +
                             target + ": " + c.error + "\n"),
              std::string::npos)
        << c.name << "\n"
        << run.shown;
    EXPECT_EQ(fileText(target), c.file) << c.name;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0644u) << c.name;

    if (disk) std::filesystem::remove(disk->path() + "/filler");
    run = testing::RunOnTerminal(argv, env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.name << "\n"
                                                                       << run.shown;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u) << c.name;
    const std::string written = fileText(target);
    EXPECT_NE(written.find("\nclient-token=new-token\n"), std::string::npos) << c.name;
    EXPECT_EQ(written.rfind(c.file.substr(0, c.file.find("[korvane]")), 0), 0u) << c.name;
    if (disk) {
      EXPECT_GT(written.size(), 8192u) << "needs a block the file did not have";
    }
  }
}

// A value the file cannot hold on its line (a line break, a NUL), or that it
// would read back as another value (blanks before it, double quotes around it,
// a "${NAME}" form in it), is refused by name, from the command line or typed
// at a prompt; the file stays as it was.
TEST_F(CliServiceTest, ConfigAssistantRefusesValuesTheFileCannotHold) {
  service_->SetDefault("GET /api/v1/me", Reply{200, "{}"});
  const std::string target = home_ + "/korvane.ini";
  const std::string kept = "[korvane]\nenv=\"production\"\n";
  const std::string cannot = ", which a settings file cannot hold";
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    std::string refusal;
  } cases[] = {
      {{"--client-id", "id", "--client-token", "x\n[other]\nendpoint=http://evil"},
       "",
       "the value of client-token holds a line break" + cannot},
      {{"--client-id", "id", "--client-token", "t", "--ca-cert", "/a.pem\r"},
       "",
       "the value of ca-cert holds a line break" + cannot},
      {{},
       std::string("my\0id\nmy-token\n", 15),
       "the value of client-id holds a NUL byte" + cannot},
      {{"--client-id", "${HOME}", "--client-token", "t"},
       "",
       "the value of client-id holds a \"${NAME}\" form, which a settings file replaces with an "
       "environment variable"},
      {{},
       "\"my-id\"\nmy-token\n",
       "the value of client-id is enclosed in double quotes, which a settings file drops"},
      {{"--client-id", "id", "--client-token", "t", "--ca-cert", " /a.pem"},
       "",
       "the value of ca-cert begins with a blank, which a settings file drops"},
  };
  for (const auto& c : cases) {
    std::ofstream(target) << kept;
    std::vector<std::string> args = {"--endpoint", service_->URL(), "--config", target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("config");
    const RunResult r = korvane(args, home_, c.typed);
    EXPECT_EQ(r.code, 1) << c.refusal << "\n" << r.err;
    EXPECT_NE(r.err.find("Woops! There was an error writing the configuration\nerror: " +
                         c.refusal + "\n"),
              std::string::npos)
        << c.refusal << "\n"
        << r.err;
    EXPECT_EQ(fileText(target), kept) << c.refusal;
  }
  EXPECT_EQ(service_->Requests("GET /api/v1/me").size(), std::size(cases))
      << "every run was accepted";
}

// Ctrl-C at the hidden prompt ends the assistant and gives the terminal back
// its echo.
TEST_F(CliTest, CtrlCAtTheTokenPromptGivesTheTerminalBack) {
  testing::Pty pty;
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  const pid_t pid =
      testing::SpawnOnTerminal(pty, {binary, "--endpoint", "http://127.0.0.1:1", "config"},
                               {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb"});
  ASSERT_GT(pid, 0);
  std::string shown;
  pty.ReadUntil(&shown, [](const std::string& s) {
    return s.find("Enter your Client ID: ") != std::string::npos;
  });
  ASSERT_EQ(::write(pty.master(), "my-id\n", 6), 6);
  ASSERT_TRUE(pty.WaitForEcho(false, &shown)) << shown;
#if defined(__SANITIZE_THREAD__)
  ASSERT_TRUE(pty.WaitUntilPolling(pid, &shown)) << shown;  // the prompt's wait is its first
#endif
  ASSERT_EQ(::write(pty.master(), "\x03", 1), 1);
  const int status = testing::WaitForEnd(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << shown;
  struct termios after;
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvane.ini"));
}

// Ctrl-Z at the hidden prompt and `fg` in a real shell: the shell turns echo
// on while the job is stopped, and what is typed once the job goes on stays
// hidden; the token is what was typed then.
TEST_F(CliTest, TheTokenPromptStaysHiddenAfterCtrlZAndFg) {
#if defined(__SANITIZE_THREAD__)
  // This ThreadSanitizer holds a signal that comes during read() until the
  // read returns, and the prompt's read restarts after job-control signals:
  // the program would never stop.
  GTEST_SKIP() << "job-control stops are not delivered during a read under ThreadSanitizer";
#endif
  auto s = StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  service->SetDefault("GET /api/v1/me", Reply{200, "{}"});
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  const std::vector<std::vector<std::string>> shells = {
      {"/bin/bash", "--norc", "--noprofile", "-i"}, {"/bin/zsh", "-f", "-i"}};
  for (const auto& shell : shells) {
    if (!std::filesystem::exists(shell[0])) continue;
    service->ClearRequests();
    testing::Pty pty;
    const pid_t pid = testing::SpawnOnTerminal(
        pty, shell, {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb", "PS1=ready$ "});
    ASSERT_GT(pid, 0);
    std::string shown;
    const auto waitFor = [&](const std::string& text) {
      const size_t from = shown.size();
      pty.ReadUntil(&shown, [&](const std::string& got) {
        return got.find(text, from) != std::string::npos;
      });
      return shown.find(text, from) != std::string::npos;
    };
    const auto type = [&](const std::string& keys) {
      ASSERT_EQ(::write(pty.master(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };
    // The prompt's mode: a line at a time, not echoed (a shell's own line
    // editor reads without echo too, but not a line at a time).
    const auto waitForHiddenLine = [&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        struct termios t;
        if (::tcgetattr(pty.slave(), &t) == 0 && (t.c_lflag & ICANON) && !(t.c_lflag & ECHO))
          return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        pty.Drain(&shown, std::chrono::milliseconds(1));
      }
    };

    ASSERT_TRUE(waitFor("ready$ ")) << shell[0] << "\n" << shown;
    type(binary + " --endpoint " + service->URL() + " --config " + home_ + "/k.ini config\n");
    ASSERT_TRUE(waitFor("Enter your Client ID: ")) << shell[0] << "\n" << shown;
    type("my-id\n");
    ASSERT_TRUE(waitForHiddenLine()) << shell[0] << "\n" << shown;
    type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(waitFor("ready$ ")) << shell[0] << "\n" << shown;
    type("fg\n");
    ASSERT_TRUE(waitForHiddenLine()) << shell[0] << ": echo is on after fg\n" << shown;
    const size_t resumed = shown.size();
    type("rest-of-token\n");
    ASSERT_TRUE(waitFor("updated successfully")) << shell[0] << "\n" << shown;
    EXPECT_EQ(shown.find("rest-of-token", resumed), std::string::npos) << shell[0] << "\n" << shown;
    const auto me = service->Requests("GET /api/v1/me");
    ASSERT_EQ(me.size(), 1u) << shell[0];
    EXPECT_EQ(me[0].BasicAuth(), "my-id:rest-of-token") << shell[0];
    type("exit\n");
    const int status = testing::WaitForEnd(pid);
    EXPECT_TRUE(WIFEXITED(status)) << shell[0] << " " << status << "\n" << shown;
  }
}

}  // namespace
}  // namespace korvane::cli
