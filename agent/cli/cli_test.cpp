// Copyright korvane authors.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/cli/commands.h"
#include "agent/cli/config.h"
#include "base/io.h"
#include "base/net/net.h"
#include "client/http/json.h"
#include "console/startup.h"
#include "log/handler.h"
#include "testing/testing.h"
#include "tools/standin/service.h"
#include "tools/standin/standin.h"

#include <yaml-cpp/yaml.h>

namespace korvane::cli {
namespace {

using standin::Reply;
using standin::StandIn;

struct RunResult {
  int code = -1;
  std::string out, err;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the korvane binary with a private home and no inherited client settings.
RunResult korvane(const std::vector<std::string>& args, const std::string& home,
                  const std::string& input = "", const std::vector<std::string>& env = {},
                  const std::string& cwd = "") {
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::clearenv();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("TERM", "dumb", 1);
    // The program keeps its run state for the life of the process on purpose;
    // a leak report at exit would only change its exit code.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>("korvane")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  RunResult r;
  std::thread errReader([&] { r.err = readAll(err[0]); });
  r.out = readAll(out[0]);
  errReader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string fileText(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-cli-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
};

TEST_F(CliTest, DispatchAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inErr;
    std::string notInErr;
  } cases[] = {
      {{}, 1, "Available commands:", ""},
      {{"CURL"}, 1, "Available commands:", ""},
      {{"help", "curl"},
       0,
       "Sets the number of samples to collect (0 to use Korvane default)",
       "Available commands"},
      {{"help", "nothing"}, 0, "Available commands:", ""},
      {{"-h"}, 0, "Available commands:", ""},
      {{"--timeout", "soon", "version"}, 1, "invalid value \"soon\" for flag -timeout", ""},
      {{"status"}, 0, "The 'status' command is deprecated", ""},
      {{"-v", "0", "config", "--dump"}, 78, "Deprecation notice", "Error"},
  };
  for (const auto& c : cases) {
    RunResult r = korvane(c.args, home_);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << what << "\n" << r.err;
    if (!c.notInErr.empty()) {
      EXPECT_EQ(r.err.find(c.notInErr), std::string::npos) << what << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("Deprecation notice:"), std::string::npos) << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// A help request anywhere in the command's own arguments describes the
// command and does nothing else: no file, no service request, no child.
TEST_F(CliTest, HelpRequestOfEveryCommandRunsNothing) {
  auto s = StandIn::Start({});
  ASSERT_TRUE(s.ok());
  std::unique_ptr<StandIn> service = std::move(*s);
  const std::string url = service->URL();
  const std::vector<std::vector<std::string>> cases = {
      {"agent", "--socket", "unix://" + home_ + "/a.sock", "--help"},
      {"upload", home_, "-h"},
      {"bootstrap-tests", "-help"},
      {"version", "--help"},
      {"status", "-h"},
      {"run", "--help"},
      {"run", "-samples", "2", "-h", "touch", home_ + "/ran"},
      {"config", "--client-id", "i", "--client-token", "t", "-help"},
      {"help", "--help"},
      {"curl", url + "/page", "--help"},
      {"build-trigger", "https://app.example", "--env", "E1", "--token", "T", "-h"},
      {"install-php-probe", "-help"},
  };
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries();
  for (const auto& args : cases) {
    RunResult r = korvane(args, home_, "",
                          {"KORVANE_ENDPOINT=" + url, "KORVANE_DOWNLOAD_ENDPOINT=" + url,
                           "KORVANE_CLIENT_ID=i", "KORVANE_CLIENT_TOKEN=t"},
                          home_);
    const std::string what = args[0] + " " + args.back();
    EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("Help for the \"" + args[0] + "\" command:"), std::string::npos)
        << what << "\n"
        << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(entries(), before) << what;
    EXPECT_TRUE(service->Requests().empty()) << what;
  }
}

TEST_F(CliTest, HelpListsVisibleCommandsInNameOrder) {
  RunResult r = korvane({"help"}, home_);
  ASSERT_EQ(r.code, 0);
  const auto start = r.err.find("Available commands:\n");
  const auto end = r.err.find("\nGlobally available options:");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.err.substr(start, end - start),
            "Available commands:\n"
            "  agent\t\t\tRun the agent\n"
            "  bootstrap-tests\tBootstraps a .korvane.yaml skeleton for your Korvane tests\n"
            "  build-trigger\t\tTrigger a build\n"
            "  config\t\tConfigure this utility\n"
            "  curl\t\t\tProfile a URL via curl\n"
            "  help\t\t\tProvide help\n"
            "  run\t\t\tRun a program to profile\n"
            "  version\t\tPrint the version number\n");
  EXPECT_EQ(r.err.find("--timeout"), std::string::npos);  // hidden global flag
  EXPECT_NE(r.err.find("client-token"), std::string::npos);
}

TEST_F(CliTest, VersionGoesToStandardErrorInJsonMode) {
  RunResult plain = korvane({"version"}, home_);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "korvane 1.48.0 linux amd64 gcc 2021-04-02T13:50:46+0000\n");
  // JSON mode moves everything but the JSON result to standard error; version
  // does not validate, so it is the dump that shows it.
  RunResult dump = korvane({"--json", "config", "--dump"}, home_);
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "");
  EXPECT_NE(dump.err.find("[korvane]"), std::string::npos);
}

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
       "Error appending certificates to the certificate pool:"},
      {{"--config", home_ + "/nowhere.ini", "config", "--dump"}, 78, ""},
      {{"--config", home_ + "/bad.ini", "config", "--dump"},
       78,
       "Error reading configuration file: No [korvane] section found"},
      {{"--pruner-ratio", "0", "config", "--dump"},
       78,
       "is not a correct pruner ratio configuration value"},
      {{"--pruner-ratio", "50", "config", "--dump"}, 0, ""},
      {{"--https-proxy", "http://a b", "config", "--dump"},
       78,
       "Error: Failed to parse HTTPS proxy address:"},
      {{"-v", "6", "config", "--dump"}, 78, ""},
  };
  for (const auto& c : cases) {
    RunResult r = korvane(c.args, home_);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args[1] << "\n" << r.err;
  }
}

// Paths that read for ever or abort a naive reader are refused by name: a
// folder, a device that never ends, a link to it, a huge (sparse) file; the
// file found in the home folder too.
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
  std::filesystem::create_directory(home_ + "/.korvane.ini");
  RunResult r = korvane({"config", "--dump"}, home_);
  EXPECT_EQ(r.code, 78) << r.err;
  EXPECT_NE(r.err.find("Error reading configuration file: read " + home_ +
                       "/.korvane.ini: is a directory"),
            std::string::npos)
      << r.err;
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
           "client-id=new-id\n", "client-token=new-token\n", "endpoint=${SERVICE}\n",
           "http-proxy=http://proxy.example:3128\n", "timeout=40s\n", "ca-cert=${HOME}/ca.pem\n",
           "env=\"production\"\n"}) {
    EXPECT_NE(written.find(want), std::string::npos) << want << "\n" << written;
  }
  EXPECT_EQ(written.find("old"), std::string::npos) << written;
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/real.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::mknod((home_ + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
      << "tests run as root";
  std::filesystem::create_directory(home_ + "/folder");
  std::filesystem::create_symlink(home_ + "/nowhere.ini", home_ + "/dangling.ini");
  std::ofstream(home_ + "/broken.ini") << "[korvane\nclient-id=x\n";
  struct Case {
    std::string name, err;
  } cases[] = {
      {"null", "Woops! There was an error opening the configuration file located at " + home_ +
                   "/null\nerror: "},
      {"folder", "Woops! There was an error opening the configuration file located at " + home_ +
                     "/folder\n"},
      {"dangling.ini", "Woops! There was an error opening the configuration file located at " +
                           home_ + "/dangling.ini\n"},
      {"broken.ini", "Woops! There was an error reading the configuration file located at " +
                         home_ + "/broken.ini\nerror: While reading a section, got newline."},
  };
  for (const auto& c : cases) {
    r = korvane({"--endpoint", service->URL(), "--client-id", "a", "--client-token", "b",
                 "--config", home_ + "/" + c.name, "config"},
                home_);
    EXPECT_EQ(r.code, 1) << c.name;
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
  ASSERT_EQ(::write(pty.master(), "\x03", 1), 1);
  const int status = testing::WaitForEnd(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << shown;
  struct termios after;
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvane.ini"));
}

// Colour reaches only a terminal that takes it, and each coloured text is
// reset before its line end, so nothing coloured follows the last line.
TEST_F(CliTest, ColourOnlyOnATerminalAndResetBeforeTheLineEnd) {
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> env;
    bool coloured;
  } cases[] = {
      {"a shell's pipe", false, {"SHLVL=1", "TERM=xterm"}, false},
      {"a terminal", true, {"TERM=xterm"}, true},
      {"a terminal with NO_COLOR", true, {"TERM=xterm", "NO_COLOR="}, false},
      {"a dumb terminal", true, {"TERM=dumb", "SHLVL=1"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    if (c.terminal) {
      testing::Pty pty(0, 0, true);
      std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin"};
      env.insert(env.end(), c.env.begin(), c.env.end());
      const pid_t pid = testing::SpawnOnTerminal(pty, {binary, "version"}, env);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(testing::WaitForEnd(pid), 0) << c.name;
      pty.Drain(&shown, std::chrono::seconds(10));
    } else {
      RunResult r = korvane({"version"}, home_, "", c.env);
      EXPECT_EQ(r.code, 0) << c.name;
      shown = r.out + r.err;
    }
    EXPECT_NE(shown.find("Deprecation notice:"), std::string::npos) << c.name << "\n" << shown;
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, c.coloured) << c.name << "\n" << shown;
    ASSERT_FALSE(shown.empty()) << c.name;
    EXPECT_EQ(shown.back(), '\n') << c.name << ": nothing after the last line end\n" << shown;
  }
}

// The summary, run in this process against a scripted service.
class SummaryTest : public ::testing::Test {
 protected:
  class CountingClock final : public Clock {
   public:
    MonoTime Now() const override { return MonoTime(slept); }
    WallTime WallNow() const override { return WallTime(slept); }
    void Sleep(Duration d) override { slept += d; }
    Duration slept{0};
  };

  static Config& config() {
    static std::unique_ptr<Config> c = [] {
      console::Startup();
      return NewConfig("korvane");
    }();
    return *c;
  }

  void SetUp() override {
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    out_ = std::make_shared<io::StringWriter>();
    err_ = std::make_shared<io::StringWriter>();
    agentapp::SetStdoutWriter(out_);
    agentapp::SetStderrWriter(err_);
    Config& c = config();
    c.Color.SetOutput(out_);
    c.Endpoint = service_->URL();
    c.api.reset();
    c.clock = &clock_;
    c.RequestID = "req-1";
    c.ProfileLinks = http::LinksMap{};
    c.Quiet = false;
    c.Json = false;
    logText_.clear();
    c.Logger = std::make_shared<log::Logger>("test");
    c.Logger->PushHandler(
        log::NewWriteCloserHandler(log::NewStringWriteCloser(&logText_), log::Severity::kDebug));
    ::setenv("TERM", "dumb", 1);
  }
  void TearDown() override {
    // The kept connection would hold the stand-in's shutdown.
    Config& c = config();
    c.api.reset();
    if (c.apiClient) (void)c.apiClient->Close();
    c.apiClient.reset();
  }

  std::string logText_;
  CountingClock clock_;
  std::unique_ptr<StandIn> service_;
  std::shared_ptr<io::StringWriter> out_, err_;
};

TEST_F(SummaryTest, InProgressThenFinishedPrintsTheGraphOnceAndTheCosts) {
  const std::string route = "GET /api/v1/profiles/req-1";
  service_->Push(
      route,
      Reply{200, R"({"status": {"name": "in_progress"}, "_links": {"graph_url": {"href": "G"}}})"});
  service_->Push(
      route,
      Reply{200, R"({"status": {"name": "in_progress"}, "_links": {"graph_url": {"href": "G"}}})"});
  service_->Push(route, Reply{200, R"({"status": {"name": "finished"},
      "_links": {"graph_url": {"href": "G"}, "timeline_url": {"href": "T"}},
      "envelope": {"wt": 1500, "cpu": 1000, "pmu": 2048},
      "delta": {"wt": 500, "cpu": 0, "pmu": 0},
      "report": {"state": "failed", "tests": [{"state": "failed"}, {"state": "successful"}]},
      "recommendations": {"state": "failed", "tests": [{"state": "failed"}]},
      "arguments": [], "layers": {}})"});
  EXPECT_TRUE(config().PrintProfileSummary());
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(500 + 1000));
  EXPECT_EQ(out_->str(),
            "Graph                 G\n"
            "Timeline              T\n"
            "1 failing, 1 successful testsG?settings%5BtabPane%5D=assertions\n"
            "1 recommendation      G?settings%5BtabPane%5D=recommendations\n"
            "\n"
            "Wall Time     1.5ms  +500µs  +50.0%\n"
            "CPU Time        1ms    +0µs    none\n"
            "Memory          2KB            none\n"
            "Network         n/a     n/a     n/a\n"
            "SQL             n/a     n/a\n");
}

TEST_F(SummaryTest, NeverUploadedRejectedAndQuiet) {
  const std::string route = "GET /api/v1/profiles/req-1";
  service_->SetDefault(route, Reply{200, "[]"});
  EXPECT_FALSE(config().PrintProfileSummary());
  EXPECT_EQ(service_->Requests(route).size(), 9u);
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(500 * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8)));
  EXPECT_NE(logText_.find("doesn't seem to have been uploaded"), std::string::npos);
  EXPECT_NE(logText_.find("perhaps the agent is not running"), std::string::npos);

  service_->SetDefault(
      route, Reply{200, R"({"status": {"name": "rejected", "failure_reason": "too big"}})"});
  EXPECT_FALSE(config().PrintProfileSummary());
  EXPECT_EQ(err_->str(), "Processing your profile has failed for the following reason: too big\n");
  EXPECT_NE(out_->str().find("Graph                 n/a\n"), std::string::npos);

  out_->clear();
  config().Quiet = true;
  service_->SetDefault(route, Reply{200, R"({"status": {"name": "finished"}})"});
  EXPECT_TRUE(config().PrintProfileSummary());
  EXPECT_EQ(out_->str(), "");
}

TEST_F(SummaryTest, JsonModeWritesTheLastBodyToTheRealStandardOutput) {
  config().Json = true;
  const std::string body = R"({"status": {"name": "failure"}})";
  service_->SetDefault("GET /api/v1/profiles/req-1", Reply{200, body});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(config().PrintProfileSummary());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), body);
}

}  // namespace
}  // namespace korvane::cli

namespace korvane::cli {
namespace {

class SessionTest : public SummaryTest {
 protected:
  std::vector<http::CollabToken> tokens(const char* json) {
    http::CollabTokens t;
    EXPECT_TRUE(http::json::Unmarshal(json, &t).ok());
    return t.Tokens;
  }
};

TEST_F(SessionTest, EnvironmentChoice) {
  Config& c = config();
  const auto list = tokens(R"({"collabTokens": [
      {"collabToken": "T1", "name": "Team", "type": "team"},
      {"collabToken": "t2", "name": "My shop", "type": "team", "search_identifiers": ["shop-id"]},
      {"collabToken": "t3", "name": "Me", "type": "personal"}]})");
  struct Case {
    const char* env;
    const char* chosen;  // null: refused
    const char* message;
  } cases[] = {
      {"", "t3", ""},
      {"Shop", "t2", ""},
      {"shop-id", "t2", ""},
      {"t2", "t2", ""},
      // The search is lowered, so an id typed in upper case matches only
      // through a name or a search identifier.
      {"T1", nullptr,
       "Invalid --env value: \"T1\" does not match any environments nor credentials."},
      {"nothing", nullptr,
       "Invalid --env value: \"nothing\" does not match any environments nor credentials."},
      {"E", nullptr,
       "Ambiguous --env value: \"E\" matches several environments, please provide an UUID."},
  };
  for (const auto& k : cases) {
    logText_.clear();
    c.TargetedEnv = k.env;
    auto [token, code] = c.SelectTargetedCollabToken(list);
    if (k.chosen) {
      EXPECT_EQ(code, 0) << k.env << logText_;
      EXPECT_EQ(token.CollabToken, k.chosen) << k.env;
    } else {
      EXPECT_EQ(code, 1) << k.env;
      EXPECT_NE(logText_.find(k.message), std::string::npos) << k.env << logText_;
    }
  }
  c.TargetedEnv.clear();
}

TEST_F(SessionTest, SignatureOptionEdits) {
  Config& c = config();
  service_->SetDefault("GET /api/v1/agents",
                       Reply{200, R"({"agents": [{"agentId": "a1", "agentToken": "t1"}]})"});
  service_->SetDefault(
      "POST /api/v1/signing",
      Reply{200, R"({"signature": "sig", "query_string": "agentIds=request-id-r9,a1&expires=9",
                                      "options": {"no_pruning": 0, "aggreg_samples": 3}})"});
  c.CollabToken.CollabToken = "env";
  c.ProfileSlot.ID = http::kNoReferenceSlotID;
  c.Command = "curl";
  c.DebugMode = true;
  c.Samples = 5;
  c.Title = "A & B";
  c.NoPropagation = true;
  ::setenv("KORVANE_ALPHA_FLAGS", "flag_x=0&flag_y", 1);
  ASSERT_EQ(c.AskSignature(), 0) << logText_;
  const http::Array& o = c.Signature.Options;
  EXPECT_EQ(c.Samples, 1);
  EXPECT_EQ(err_->str(), "Warning: option '--debug' implies only 1 sample.\n");
  EXPECT_EQ(o.GetInt("no_pruning"), 1);
  EXPECT_FALSE(o.HasKey("no_anon"));
  EXPECT_EQ(o.GetInt("aggreg_samples"), 1);
  EXPECT_EQ(o.GetInt("no_signature_forwarding"), 1);
  EXPECT_EQ(o.GetString("profile_title"), R"({"korvane-metadata":{"title":"A \u0026 B"}})");
  EXPECT_EQ(o.GetInt("flag_x"), 1);
  EXPECT_EQ(o.GetInt("flag_y"), 1);
  EXPECT_EQ(c.RequestID, "r9");
  ASSERT_EQ(c.ServersCredentials.size(), 1u);

  ::setenv("KORVANE_ALPHA_FLAGS", "flag_x\n", 1);
  EXPECT_EQ(c.AskSignature(), 1);
  EXPECT_NE(logText_.find("Invalid characters are present in the KORVANE_ALPHA_FLAGS variable."),
            std::string::npos);
  ::unsetenv("KORVANE_ALPHA_FLAGS");

  // An upload goes out with the agent whose id the profile names, and only then.
  auto request = http::NewProfileRequest("file-format: KorvaneProfile\n", "slot-1", "env", "sig",
                                         "", "user", "9", "", "", {"other"}, "q", "", "", "");
  EXPECT_EQ(c.AgentPostProfile(request.get()).message(), "No matching credentials found");
  request = http::NewProfileRequest("file-format: KorvaneProfile\n", "slot-1", "env", "sig", "",
                                    "user", "9", "", "", {"other", "a1"}, "q", "", "", "");
  EXPECT_TRUE(c.AgentPostProfile(request.get()).ok());
  auto posted = service_->Requests("POST /agent-api/v1/profile-slots/slot-1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].BasicAuth(), "a1:t1");
  c.DebugMode = c.NoPropagation = false;
  c.Title.clear();
  c.ServersCredentials.clear();
}

}  // namespace
}  // namespace korvane::cli

namespace korvane::cli {
namespace {

// korvane curl against a stand-in that plays both the service and the profiled page.
class CurlCommandTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    service_->SetDefault("GET /api/v1/collab-tokens",
                         Reply{200, R"({"collabTokens": [{"collabToken": "env1",
        "type": "personal", "profileSlots": [{"id": "00000000-0000-0000-0000-000000000000", "number": 1}]}]})"});
    service_->SetDefault("POST /api/v1/signing", Reply{200, R"({"signature": "sig",
        "query_string": "agentIds=request-id-r1&expires=9", "options": {"aggreg_samples": 3}})"});
    service_->SetDefault("GET /api/v1/agents",
                         Reply{200, R"({"agents": [{"agentId": "a1", "agentToken": "t1"}]})"});
    service_->SetDefault("GET /api/v1/profiles/r1", Reply{200, R"({"status": {"name": "finished"},
        "_links": {"graph_url": {"href": "https://graph/r1"}}, "envelope": {"wt": 1500}})"});
  }

  std::vector<std::string> args(const std::vector<std::string>& rest) {
    std::vector<std::string> a{"--endpoint",     service_->URL(), "--client-id", "id",
                               "--client-token", "tok",           "curl"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  standin::Reply page(std::string answer) {
    Reply r{200, "<html></html>", "text/html"};
    if (!answer.empty()) r.headers = {{"X-Korvane-Response", std::move(answer)}};
    return r;
  }

  std::unique_ptr<StandIn> service_;
};

TEST_F(CurlCommandTest, SamplesUntilTheProbeIsDoneThenPrintsTheSummary) {
  service_->Push("GET /page", page("continue=true&progress=33"));
  service_->Push("GET /page", page("continue=true&progress=66"));
  service_->Push("GET /page", page("continue=false"));
  RunResult r = korvane(args({service_->URL() + "/page"}), home_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nKorvane cURL completed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Graph                 https://graph/r1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Wall Time     1.5ms"), std::string::npos) << r.out;
  auto pages = service_->Requests("GET /page");
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& p : pages) {
    EXPECT_EQ(p.Header("X-Korvane-Query"),
              "agentIds=request-id-r1&expires=9&signature=sig&aggreg_samples=3");
  }
}

// Text from a peer (the service's error message, the page's probe error) is
// shown as written: its markup is not obeyed, its escape sequences do not
// reach the terminal, and the exit code stays the command's.
TEST_F(CurlCommandTest, PeerTextIsShownNotObeyed) {
  const std::string hostile = "<comment>x</info> \x1b[31mred\\";
  struct Case {
    const char* name;
    std::function<void()> script;
    int code;
  } cases[] = {
      {"service message",
       [&] {
         service_->Push("POST /api/v1/signing",
                        Reply{400, R"({"message": "<comment>x</info> \u001b[31mred\\"})"});
       },
       1},
      {"probe error",
       [&] {
         service_->Push("GET /page",
                        Reply{200, "", "text/html", {{"X-Korvane-Error", "101 " + hostile}}});
       },
       65},
  };
  for (const auto& c : cases) {
    c.script();
    RunResult r = korvane(args({service_->URL() + "/page"}), home_);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("<comment>x</info> \\x1b[31mred"), std::string::npos) << c.name << "\n"
                                                                               << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name << "\n" << r.err;
  }
}

// Every address printed or logged hides the password of its user information.
TEST_F(CurlCommandTest, AddressesShowNoPassword) {
  const std::string endpoint = "http://u:PASS@127.0.0.1:" + std::to_string(service_->port());
  // A service may build its links on the address it was reached at.
  service_->SetDefault(
      "GET /api/v1/profiles/r1", Reply{200, R"({"status": {"name": "finished"},
      "_links": {"graph_url": {"href": ")" + endpoint +
                                                R"(/graph/r1"}}, "envelope": {"wt": 1500}})"});
  service_->Push("GET /page", page("continue=false"));
  RunResult r = korvane({"-v", "5", "--endpoint", endpoint, "--client-id", "id", "--client-token",
                         "tok", "curl", service_->URL() + "/page"},
                        home_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Create some now http://u:xxxxx@127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Graph                 http://u:xxxxx@127.0.0.1:"), std::string::npos)
      << r.out;
  EXPECT_EQ((r.out + r.err).find("PASS"), std::string::npos) << r.out << r.err;

  r = korvane({"--endpoint", endpoint, "config", "--dump"}, home_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("endpoint=http://u:xxxxx@127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("PASS"), std::string::npos) << r.out << r.err;
}

TEST_F(CurlCommandTest, NoAnswerHeaderIsAProbeErrorAndCancelsTheProfile) {
  service_->SetDefault("GET /page", page(""));
  RunResult r = korvane(args({service_->URL() + "/page"}), home_);
  EXPECT_EQ(r.code, 65) << r.err;
  EXPECT_NE(r.err.find("Are you authorized to profile this page?"), std::string::npos) << r.err;
  auto pages = service_->Requests("GET /page");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[1].Header("X-Korvane-Query").find("aggreg_samples=0"), std::string::npos);
  EXPECT_TRUE(service_->Requests("GET /api/v1/profiles/r1").empty());

  r = korvane(args({}), home_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: You need to pass arguments to the curl command"), std::string::npos);
}

// A failure of curl itself is explained by curl's own error line.
TEST_F(CurlCommandTest, CurlFailuresShowCurlsOwnErrorLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"http://127.0.0.1:1/"},
       7,
       "exit status 7: curl: (7) Failed to connect to 127.0.0.1 port 1"},
      {{"--no-such-curl-option", service_->URL() + "/page"},
       2,
       "exit status 2: curl: option --no-such-curl-option: is unknown"},
  };
  for (const auto& c : cases) {
    RunResult r = korvane(args(c.args), home_);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find("Error while running command: " + c.err), std::string::npos) << r.err;
  }
}

// The signed query is a bearer token: while curl runs, no process shows it in
// its argument list; without a private file for it, curl is not run at all.
TEST_F(CurlCommandTest, TheSignedQueryIsInNoArgumentList) {
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> leaks;
  bool sawCurl = false;
  service_->SetHandler("GET /page", [&](const standin::Recorded&) {
    std::lock_guard lock(mu);
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = proc.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = fileText(proc.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find("request-id-r1") != std::string::npos) leaks.push_back(cmdline);
      if (cmdline.find(service_->URL() + "/page") != std::string::npos) sawCurl = true;
    }
    ++calls;
    return page(calls == 3 || calls == 4 ? "continue=false" : "continue=true");
  });
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--samples", "1"}}) {
    std::vector<std::string> a = extra;
    a.push_back(service_->URL() + "/page");
    RunResult r = korvane(args(a), home_);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 4) << "three samples, then one";
    EXPECT_TRUE(sawCurl) << "the scan saw curl running";
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    calls = 0;
  }
  RunResult r =
      korvane(args({service_->URL() + "/page"}), home_, "", {"TMPDIR=" + home_ + "/missing"});
  EXPECT_EQ(r.code, 74) << r.err;
  EXPECT_NE(r.err.find("Error: Could not make a private file for the signed query in " + home_ +
                       "/missing"),
            std::string::npos)
      << r.err;
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 0);
}

// Ctrl-C while curl waits for the page: the profile is cancelled with one more
// run, and from the interrupt on no log line reaches the terminal, even at the
// debug level.
TEST_F(CurlCommandTest, TheFirstInterruptSilencesTheLog) {
  std::atomic<int> calls{0};
  service_->SetHandler("GET /page", [&](const standin::Recorded&) {
    if (calls++ > 0) return page("continue=false");
    // The user presses Ctrl-C: the client (curl's parent) gets the interrupt.
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline = fileText(proc.path() / "cmdline");
      if (cmdline.rfind("curl", 0) != 0 ||
          cmdline.find(service_->URL() + "/page") == std::string::npos)
        continue;
      // Answer only once curl has died of the relayed interrupt: a page
      // answered earlier may complete the run before the relay acts.
      const int curl = std::stoi(proc.path().filename().string());
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, curl, 0));
      std::istringstream status(fileText(proc.path() / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) ::kill(std::stoi(line.substr(5)), SIGINT);
      }
      if (pidfd >= 0) {
        pollfd end{pidfd, POLLIN, 0};
        (void)::poll(&end, 1, 60'000);  // a watchdog, not a wait: the run fails without its end
        ::close(pidfd);
      }
    }
    return page("continue=true");
  });
  std::vector<std::string> a = args({service_->URL() + "/page"});
  a.insert(a.begin(), {"-v", "4"});
  RunResult r = korvane(a, home_);
  EXPECT_EQ(r.code, 255) << r.err;  // curl died from the interrupt
  EXPECT_NE(r.err.find("Sending request GET"), std::string::npos) << r.err;  // the log was on
  EXPECT_EQ(r.err.find("Canceled, notifying."), std::string::npos) << r.err;
  EXPECT_EQ(calls.load(), 2) << "the interrupted run, then the cancellation\n" << r.err;
  EXPECT_EQ(r.out.find("completed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvane::cli

namespace korvane::cli {
namespace {

// run, agent and upload against the stand-in working as a small service.
class InProcessAgentTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    demo_ = std::make_unique<standin::DemoService>(service_.get());
    std::ofstream(home_ + "/spec.json") << demo_->SpecJSON();
  }
  // The service's handlers use demo_: they end before it goes.
  void TearDown() override {
    if (service_) service_->Stop();
    CliTest::TearDown();
  }
  RunResult run(std::vector<std::string> rest) {
    std::vector<std::string> a{"--endpoint", service_->URL(),     "--client-id",
                               "id",         "--client-token",    "tok",
                               "--spec",     home_ + "/spec.json"};
    a.insert(a.end(), rest.begin(), rest.end());
    return korvane(a, home_);
  }
  std::unique_ptr<StandIn> service_;
  std::unique_ptr<standin::DemoService> demo_;
};

TEST_F(InProcessAgentTest, RunStatuses) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inErr;
  } cases[] = {
      {{"run"}, 1, "Error: No command provided on the command line"},
      {{"run", "true"},
       1,
       "No data received from the probe, is it installed and enabled correctly?"},
      {{"run", "sh", "-c", "exit 3"}, 3, ""},
      {{"run", "no-such-program-here"}, 127, "executable file not found"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
}

// A program that fails, fatals or never connects ends its profile early:
// that is no error of the client's, so nothing about the profile is logged.
TEST_F(InProcessAgentTest, AProgramsFailureIsNoProfileError) {
  struct Case {
    std::vector<std::string> program;
    int code;
    bool php;
  } cases[] = {
      {{"sh", "-c", "exit 4"}, 4, false},
      {{"-r", "echo 'x'; exit(3);"}, 3, true},
      {{"-r", "undefined_function();"}, 255, true},
  };
  const std::string extension = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/src/korvane.so";
  for (const auto& c : cases) {
    std::vector<std::string> args{"run"};
    if (c.php) {
      if (!std::filesystem::exists(extension)) continue;  // built without the extension
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      continue;  // a sanitized extension cannot load into the system's php
#endif
      args.insert(args.end(), {"php", "-n", "-d", "extension=" + extension});
    }
    args.insert(args.end(), c.program.begin(), c.program.end());
    RunResult r = run(args);
    EXPECT_EQ(r.code, c.code) << c.program.back() << "\n" << r.err;
    EXPECT_NE(r.err.find("Error while running command: exit status " + std::to_string(c.code)),
              std::string::npos)
        << r.err;
    for (const char* never : {"Aggregation canceled.", "This profile is in a tomb"}) {
      EXPECT_EQ(r.err.find(never), std::string::npos) << c.program.back() << "\n" << r.err;
    }
  }
}

// After the first Ctrl-C no log line reaches the terminal, even at the
// debug level, however the program's end and the client's shutdown overlap.
TEST_F(InProcessAgentTest, TheFirstInterruptSilencesTheLog) {
  RunResult r = run({"-v", "4", "run", "sh", "-c", "kill -INT $PPID; exec sleep 30"});
  EXPECT_NE(r.err.find("Agent listening on"), std::string::npos) << r.err;  // the log was on
  for (const char* later : {"Stopping proxy due to ShutdownOrder", "connections established",
                            "profiles uploaded", "Closing proxy"}) {
    EXPECT_EQ(r.err.find(later), std::string::npos) << later << "\n" << r.err;
  }
  EXPECT_NE(r.err.find("Deprecation notice:"), std::string::npos)
      << r.err;  // it still ends in order
}

TEST_F(InProcessAgentTest, AgentSocketChecks) {
  RunResult r = run({"agent"});
  EXPECT_EQ(r.code, 78);
  EXPECT_NE(r.err.find("The -socket flag is mandatory"), std::string::npos) << r.err;
  r = run({"agent", "--socket", "udp://127.0.0.1:9"});
  EXPECT_EQ(r.code, 78);
  EXPECT_NE(r.err.find("The -socket flag is malformed"), std::string::npos) << r.err;
  // A live socket of another process is refused.
  const std::string sock = home_ + "/live.sock";
  auto live = net::Listen("unix", sock);
  ASSERT_TRUE(live.ok());
  r = run({"agent", "--socket", "unix://" + sock});
  EXPECT_EQ(r.code, 1) << r.err;
}

TEST_F(InProcessAgentTest, UploadOfSavedProfiles) {
  const std::string saved = home_ + "/saved.prof";
  std::ofstream(saved) << "file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\n\n"
                          "main()//1 1500 1000 2048 4096\nmain()==>work//2 900 800 1024 2048\n";
  RunResult r = run({"upload", home_ + "/missing.prof"});
  EXPECT_EQ(r.code, 74);
  EXPECT_NE(r.err.find("Error stating '" + home_ + "/missing.prof'"), std::string::npos) << r.err;
  // Only a file that begins with the profile header is a profile; anything
  // else fails before an agent starts (no key list is fetched).
  std::ofstream(home_ + "/other.txt") << "hello, this text is longer than the profile magic\n";
  std::ofstream(home_ + "/short.txt") << "file-format: Korv";
  std::ofstream(home_ + "/empty.prof");
  std::filesystem::create_directory(home_ + "/folder");
  ASSERT_EQ(::mkfifo((home_ + "/pipe").c_str(), 0600),
            0);  // nobody writes: reading it would wait for ever
  for (const char* name : {"other.txt", "short.txt", "empty.prof", "folder", "pipe"}) {
    service_->ClearRequests();
    r = run({"upload", home_ + "/" + name});
    EXPECT_EQ(r.code, 1) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("Error parsing '" + home_ + "/" + name +
                         "': The file is not a Korvane profile (the \"file-format: KorvaneProbe\" "
                         "header was not "
                         "found)."),
              std::string::npos)
        << name << "\n"
        << r.err;
    EXPECT_TRUE(service_->Requests("GET /agent-api/v1/public-keys").empty()) << name;
    EXPECT_EQ(r.out.find("Korvane upload completed"), std::string::npos) << name;
  }
  r = run({"upload", saved});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nKorvane upload completed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Wall Time     1.5ms"), std::string::npos) << r.out;

  // The summary's graph link shows the uploaded profile as text.
  const std::string label = "Graph                 ";
  const size_t at = r.out.find(label);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string link =
      r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
  FILE* curl = ::popen(("curl -sS '" + link + "'").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string page;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, curl)) > 0;) page.append(buf, n);
  EXPECT_EQ(::pclose(curl), 0) << link;
  EXPECT_NE(page.find("Wall time 1.5ms"), std::string::npos) << page;
  EXPECT_NE(page.find("  cost-dimensions: wt cpu mu pmu\n"), std::string::npos) << page;
  const size_t root = page.find("  main()\n"), work = page.find("  main() ==> work\n");
  EXPECT_NE(root, std::string::npos) << page;
  EXPECT_NE(work, std::string::npos) << page;
  EXPECT_LT(root, work) << "the heaviest call first\n" << page;
}

}  // namespace
}  // namespace korvane::cli

namespace korvane::cli {
namespace {

std::string slurp(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(CliTest, BootstrapTestsNeverOverwritesNorFollowsLinks) {
  RunResult r = korvane({"bootstrap-tests"}, home_, "", {}, home_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ".korvane.yaml was successfully created\n");
  const std::string file = home_ + "/.korvane.yaml";
  EXPECT_EQ(modeOf(file), 0644u);
  const std::string written = slurp(file);
  YAML::Node doc = YAML::Load(written);
  EXPECT_EQ(doc["tests"]["The homepage should be fast"]["path"].as<std::string>(), "/");
  EXPECT_EQ(doc["tests"]["The homepage should be fast"]["assertions"][0].as<std::string>(),
            "main.wall_time < 200ms");
  EXPECT_EQ(doc["scenarios"].as<std::string>().rfind("#!korvane-player\n\nscenario\n", 0), 0u);

  r = korvane({"bootstrap-tests"}, home_, "", {}, home_);
  EXPECT_EQ(r.code, 74);
  EXPECT_NE(
      r.err.find("Error: You already have a .korvane.yaml file in this directory. Aborting.\n"),
      std::string::npos);
  EXPECT_EQ(slurp(file), written);

  // A link planted at the name is an existing file, wherever it points.
  const std::string planted = home_ + "/planted";
  std::filesystem::create_directory(planted);
  std::filesystem::create_symlink(home_ + "/elsewhere.yaml", planted + "/.korvane.yaml");
  r = korvane({"bootstrap-tests"}, home_, "", {}, planted);
  EXPECT_EQ(r.code, 74);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/elsewhere.yaml"));
}

// build-trigger against scripted build statuses; each answer is final at
// once, so nothing waits.
class BuildTriggerTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    service_->SetDefault(
        "POST /api/v2/builds/env/E1/webhook",
        Reply{200,
              R"({"UUID": "b1", "_links": {"self": {"href": ")" + service_->URL() +
                  R"(/api/v2/builds/b1"}, "report": {"href": "https://report.example/b1"}}})"});
  }
  std::unique_ptr<StandIn> service_;
};

TEST_F(BuildTriggerTest, ExitCodeFollowsTheBuild) {
  const std::string passed =
      R"({"status": {"name": "finished"}, "report": {"state": "successful"}})";
  struct Case {
    std::vector<std::string> extra;
    std::string status;  // the build's answer
    int code;
    std::string inOut, inErr;
  } cases[] = {
      {{}, passed, 0, "Build URL: https://report.example/b1\n", ""},
      {{},
       R"({"status": {"name": "finished"}, "report": {"state": "failed"}})",
       1,
       "The build is failing\n",
       ""},
      {{}, R"({"status": {"name": "errored"}})", 1, "The build is errored\n", ""},
      {{"--json"}, passed, 0, "", "The build is OK\n"},
      {{"--quiet"}, R"({"status": {"name": "cancelled"}})", 1, "", ""},
  };
  for (const auto& c : cases) {
    service_->SetDefault("GET /api/v2/builds/b1", Reply{200, c.status});
    std::vector<std::string> args{"--endpoint", service_->URL()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (const char* a : {"build-trigger", "https://app.example", "--env", "E1", "--token", "T",
                          "--title", "Nightly"}) {
      args.push_back(a);
    }
    RunResult r = korvane(args, home_);
    const std::string what = c.status + (c.extra.empty() ? "" : " " + c.extra[0]);
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << what << "\n" << r.err;
    if (c.extra == std::vector<std::string>{"--json"}) {
      EXPECT_EQ(r.out, c.status);
    }
    if (c.extra == std::vector<std::string>{"--quiet"}) {
      EXPECT_EQ(r.out, "");
    }
  }
  auto hooks = service_->Requests("POST /api/v2/builds/env/E1/webhook");
  ASSERT_FALSE(hooks.empty());
  EXPECT_EQ(hooks[0].BasicAuth().rfind(":T"), hooks[0].BasicAuth().size() - 2)
      << hooks[0].BasicAuth();
  EXPECT_NE(hooks[0].body.find("title=Nightly"), std::string::npos) << hooks[0].body;
  EXPECT_NE(hooks[0].body.find("endpoint=https%3A%2F%2Fapp.example"), std::string::npos)
      << hooks[0].body;

  RunResult r = korvane({"--endpoint", service_->URL(), "build-trigger"}, home_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: The build endpoint is required"), std::string::npos);
  r = korvane(
      {"--endpoint", service_->URL(), "build-trigger", "https://app.example", "--token", "T"},
      home_);
  EXPECT_EQ(r.code, 78);
  EXPECT_NE(r.err.find("You must provide an environment with the --env option."),
            std::string::npos);
}

// The status wait and the spinner, in this process, on a clock the test moves.
class BuildSpinnerTest : public SummaryTest {};

TEST_F(BuildSpinnerTest, PollsUntilFinalWhileTheSpinnerShowsTheStatus) {
  FakeClock clock;
  Config& c = config();
  c.clock = &clock;
  char tmpl[] = "/tmp/korvane-cli-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  service_->SetDefault(
      "POST /api/v2/builds/env/E1/webhook",
      Reply{200, R"({"UUID": "b1", "_links": {"self": {"href": ")" + service_->URL() +
                     R"(/api/v2/builds/b1"}, "report": {"href": "R"}}})"});
  const std::string route = "GET /api/v2/builds/b1";
  service_->Push(route, Reply{200, R"({"status": {"name": "in_progress"}})"});
  service_->Push(route, Reply{200, R"({"status": {"name": "in_progress"}})"});
  service_->SetDefault(
      route, Reply{200, R"({"status": {"name": "finished"}, "report": {"state": "failed"}})"});
  c.Args = {"build-trigger", "https://app.example"};
  c.BuildEnvToken = "T";
  c.TargetedEnv = "E1";

  std::atomic<bool> finished{false};
  int code = -1;
  std::thread command([&] {
    code = cmdBuildTrigger(c);
    finished = true;
    clock.Wake();
  });
  // Time moves only while both the status wait and the spinner wait on the
  // clock, so every frame falls inside a wait between two status answers.
  int steps = 0;
  while (clock.WaitForWaiters([&](size_t waiting) { return finished || waiting >= 2; }) &&
         !finished) {
    clock.Advance(std::chrono::milliseconds(50));
    ++steps;
  }
  EXPECT_TRUE(finished) << "the command stopped waiting on the clock";
  command.join();
  EXPECT_EQ(steps, 16);  // two status waits of 400 ms
  EXPECT_EQ(code, 1);
  EXPECT_EQ(service_->Requests(route).size(), 3u);
  const std::string out = out_->str();
  EXPECT_EQ(out.rfind("Build URL: R\n\r\x1b[K\\", 0), 0u)
      << out;  // the first frame is the backslash
  EXPECT_NE(out.find(" Build is in_progress"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - std::string("\r\x1b[KThe build is failing\n").size()),
            "\r\x1b[KThe build is failing\n")
      << out;

  c.clock = Clock::Real();
  c.Args.clear();
  c.BuildEnvToken.clear();
  c.TargetedEnv.clear();
  ::setenv("HOME", savedHome.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace korvane::cli

namespace korvane::cli {
namespace {

// install-php-probe with a fake PHP 7.4.33 first on PATH, whose extension and
// scan folders are temporary, and the stand-in as the release server over HTTPS.
class InstallPhpProbeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(home_ + "/pki");
    auto pki = standin::TestPKI::Make(home_ + "/pki");
    ASSERT_TRUE(pki.ok()) << pki.status().message();
    ca_ = pki->ca_cert;
    standin::Options o;
    o.tls = true;
    o.cert_file = pki->server_cert;
    o.key_file = pki->server_key;
    auto s = StandIn::Start(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);

    ext_ = home_ + "/ext";
    scan_ = home_ + "/scan";
    std::filesystem::create_directories(ext_);
    std::filesystem::create_directories(scan_);
    std::filesystem::create_directories(home_ + "/fake/bin");
    const std::string php = home_ + "/fake/bin/php";
    std::ofstream(php)
        << "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  --version) echo 'PHP 7.4.33 (cli) (built: Jan  1 2024 00:00:00) ( NTS )' ;;\n"
           "  -r) case \"$2\" in\n"
           "        *ZEND_THREAD_SAFE*) ;;\n"
           "        *extension_dir*) printf '%s' '" +
               ext_ +
               "' ;;\n"
               "        *PHP_CONFIG_FILE_SCAN_DIR*) printf '%s' '" +
               scan_ +
               "' ;;\n"
               "        *) exit 1 ;;\n"
               "      esac ;;\n"
               "  *) exit 1 ;;\n"
               "esac\n";
    ::chmod(php.c_str(), 0755);

    // A real shared object of this machine stands for the extension.
    Dl_info info;
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &info), 0);
    elf_ = slurp(info.dli_fname);
    ASSERT_GT(elf_.size(), 64u);
  }

  // A gzip-compressed tar of the given files.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = home_ + "/archive-src";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string names;
    for (const auto& [name, content] : files) {
      std::ofstream(dir + "/" + name, std::ios::binary) << content;
      names += " '" + name + "'";
    }
    const std::string out = home_ + "/archive.tar.gz";
    EXPECT_EQ(std::system(("tar -czf '" + out + "' -C '" + dir + "'" + names).c_str()), 0);
    return slurp(out);
  }

  RunResult install(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--ca-cert", ca_, "install-php-probe", "--only-version",
                                  "7.4.33"};
    args.insert(args.end(), extra.begin(), extra.end());
    return korvane(args, home_, "",
                   {"PATH=" + home_ + "/fake/bin:/usr/bin:/bin",
                    "KORVANE_DOWNLOAD_ENDPOINT=" + service_->URL()});
  }

  std::string ca_, ext_, scan_, elf_;
  std::unique_ptr<StandIn> service_;
};

constexpr char kRelease[] = "GET /api/v1/releases/probe/php/linux/amd64/74";
constexpr char kIni[] =
    "[korvane]\nextension=korvane.so\nkorvane.log_level=1 ; 4: debug, 3: info, 2: warning, 1: "
    "error\n";

TEST_F(InstallPhpProbeTest, InstallsTheServedExtensionAndItsSettings) {
  service_->SetDefault(kRelease, Reply{302,
                                       "",
                                       "text/plain",
                                       {{"X-Korvane-Release-Version", "1.2.3"},
                                        {"Location", "/dl/korvane.tar.gz"}}});
  service_->SetDefault("GET /dl/korvane.tar.gz",
                       Reply{200, archive({{"korvane.so", elf_}}), "application/gzip"});
  std::ofstream(ext_ + "/korvane.so") << "old extension";

  RunResult r = install({"--enable"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(ext_ + "/korvane.so"), elf_);
  EXPECT_EQ(modeOf(ext_ + "/korvane.so"), 0644u);
  EXPECT_EQ(slurp(scan_ + "/99-korvane.ini"), kIni);
  EXPECT_EQ(modeOf(scan_ + "/99-korvane.ini"), 0644u);
  EXPECT_NE(r.err.find("Working on PHP version 7.4.33\n  Getting some PHP settings: [ OK ]\n  "
                       "Korvane probe will be "
                       "stored at " +
                       ext_ +
                       "/korvane.so\n  Looking for a Korvane probe: [ OK ]\n  Downloading "
                       "Korvane probe 1.2.3\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  [ OK ] PHP CLI at " + scan_ + "/99-korvane.ini\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ext_),
                          std::filesystem::directory_iterator()),
            1);

  // One bar, for the download: its last drawing counts the archive's bytes
  // against the archive's size (not the unpacked bytes).
  const std::string downloading = "Downloading Korvane probe 1.2.3\n";
  const size_t from = r.err.find(downloading) + downloading.size();
  const std::string bar = r.err.substr(from, r.err.find('\n', from) - from);
  const std::string lastDraw = bar.substr(bar.rfind('\r') + 1);
  std::istringstream last(lastDraw.substr(lastDraw.find("] ") + 2));
  std::string doneNumber, doneUnit, slash, totalNumber, totalUnit;
  last >> doneNumber >> doneUnit >> slash >> totalNumber >> totalUnit;
  EXPECT_EQ(slash, "/") << bar;
  EXPECT_EQ(doneNumber + doneUnit, totalNumber + totalUnit) << bar;
  EXPECT_EQ(r.err.find("\r[", from + bar.size()), std::string::npos) << r.err;

  // Without --enable only the instructions are printed.
  std::filesystem::remove(scan_ + "/99-korvane.ini");
  r = install({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(scan_ + "/99-korvane.ini"));
  EXPECT_NE(r.err.find("  [ Skipped ] use --enable to create the configuration file automatically\n"
                       "  Enable the Korvane extension by creating a 99-korvane.ini file in:\n"
                       "  - " +
                       scan_ + " (for PHP CLI)\n\n\n" + kIni + "\n"),
            std::string::npos)
      << r.err;
}

TEST_F(InstallPhpProbeTest, AFailedDownloadLeavesTheInstalledExtension) {
  const std::string good = archive({{"korvane.so", elf_}});
  auto redirect = [](const std::string& to) {
    return Reply{302, "", "text/plain", {{"X-Korvane-Release-Version", "1.2.3"}, {"Location", to}}};
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(service_->port()) + "/dl/a.tar.gz";
  struct Case {
    std::string name;
    Reply release;
    std::string served;  // the archive at /dl/a.tar.gz
    std::vector<std::string> args;
    std::string inErr;
  } cases[] = {
      {"redirect to http", redirect(plain), good, {}, "the download must use https"},
      {"not found",
       Reply{404, "", "text/plain"},
       good,
       {},
       "[ ERR ] No Korvane probe found for this version of PHP\n"},
      {"two files",
       redirect("/dl/a.tar.gz"),
       archive({{"korvane.so", elf_}, {"README", "read me"}}),
       {},
       "Unable to untar the korvane probe contents: unexpected entry \"README\""},
      {"not ELF",
       redirect("/dl/a.tar.gz"),
       archive({{"korvane.so",
                 "#!/bin/sh\necho not a library, but long enough "
                 "to hold an ELF header's worth of bytes\n"}}),
       {},
       "korvane.so is not an ELF shared object for this machine"},
      {"truncated",
       redirect("/dl/a.tar.gz"),
       good.substr(0, good.size() / 2),
       {},
       "Unable to untar the korvane probe contents: "},
      {"no such version",
       redirect("/dl/a.tar.gz"),
       good,
       {"--only-version", "7.4"},
       "No PHP installation of version 7.4 found"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(ext_);
    std::filesystem::create_directories(ext_);
    std::ofstream(ext_ + "/korvane.so") << "old extension";
    service_->SetDefault(kRelease, c.release);
    service_->SetDefault("GET /dl/a.tar.gz", Reply{200, c.served, "application/gzip"});
    service_->ClearRequests();
    std::vector<std::string> args{"--ca-cert", ca_, "install-php-probe"};
    if (c.args.empty()) args.insert(args.end(), {"--only-version", "7.4.33"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = korvane(args, home_, "",
                          {"PATH=" + home_ + "/fake/bin:/usr/bin:/bin",
                           "KORVANE_DOWNLOAD_ENDPOINT=" + service_->URL()});
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(slurp(ext_ + "/korvane.so"), "old extension") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ext_),
                            std::filesystem::directory_iterator()),
              1)
        << c.name;
    if (c.name == "redirect to http") {
      EXPECT_TRUE(service_->Requests("GET /dl/a.tar.gz").empty());
    }
  }
}

}  // namespace
}  // namespace korvane::cli
