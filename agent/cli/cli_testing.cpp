// Copyright korvane authors.
#include "agent/cli/cli_testing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/cli/commands.h"
#include "console/startup.h"
#include "log/handler.h"

namespace korvane::cli {
namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

RunResult korvane(const std::vector<std::string>& args, const std::string& home,
                  const std::string& input, const std::vector<std::string>& env,
                  const std::string& cwd, const std::vector<std::string>& wrapper) {
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // Everything the child needs is made before the fork: a test process runs
  // threads, and one may hold the allocator's lock at the fork, which the
  // child would then wait for forever.
  std::vector<std::string> envs = {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb",
                                   // The program keeps its run state for the life of the
                                   // process on purpose; a leak report at exit would only
                                   // change its exit code.
                                   "ASAN_OPTIONS=detect_leaks=0"};
  for (const auto& kv : env) {
    // A later value of a name replaces the earlier one; a name alone unsets it.
    const size_t eq = kv.find('=');
    const std::string name = eq == std::string::npos ? kv + "=" : kv.substr(0, eq + 1);
    std::erase_if(envs, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (eq != std::string::npos) envs.push_back(kv);
  }
  std::vector<char*> envp, argv;
  for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(wrapper.empty() ? "korvane" : binary.c_str()));
  const std::string& program = wrapper.empty() ? binary : wrapper[0];
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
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

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

void CliTest::SetUp() {
  char tmpl[] = "/tmp/korvane-cli-XXXXXX";
  home_ = ::mkdtemp(tmpl);
}

void CliTest::TearDown() { std::filesystem::remove_all(home_); }

void CliServiceTest::SetUp() {
  CliTest::SetUp();
  auto s = standin::StandIn::Start({});
  ASSERT_TRUE(s.ok());
  service_ = std::move(*s);
}

Config& SummaryTest::config() {
  static std::unique_ptr<Config> c = [] {
    console::Startup();
    return NewConfig("korvane");
  }();
  return *c;
}

void SummaryTest::SetUp() {
  auto s = standin::StandIn::Start({});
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

void SummaryTest::TearDown() {
  // The kept connection would hold the stand-in's shutdown.
  Config& c = config();
  c.api.reset();
  if (c.apiClient) (void)c.apiClient->Close();
  c.apiClient.reset();
}

}  // namespace korvane::cli
