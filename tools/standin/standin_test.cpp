// Copyright korvane authors.
#include "tools/standin/standin.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/testing.h"

extern char** environ;

namespace korvane::standin {
namespace {

// Runs cmd through popen and returns everything it wrote to stdout; stderr is not captured, and a
// failed popen leaves p null so the result is an empty string.
std::string shell(const std::string& cmd) {
  // pclose as the deleter waits for the command to finish when p goes out of scope.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// Each case pairs a batch body with the blocks expected from it: an empty body gives no blocks,
// the trailing newline is dropped, and a "--------" line splits two blocks.
TEST(StandInTest, SplitTraceBatch) {
  struct Case {
    std::string body;
    std::vector<std::string> blocks;
  } cases[] = {
      {"", {}},
      {"file-format: KorvaneApm\na: 1\n", {"file-format: KorvaneApm\na: 1"}},
      {"file-format: KorvaneApm\na: 1\n--------\nfile-format: KorvaneApm\nb: 2\n",
       {"file-format: KorvaneApm\na: 1", "file-format: KorvaneApm\nb: 2"}},
      {"x: ---------\n", {"x: ---------"}},  // only a whole "--------" line separates
  };
  for (const auto& c : cases) EXPECT_EQ(SplitTraceBatch(c.body), c.blocks) << c.body;
}

// curl is an independent client: what it sends, the stand-in must read.
TEST(StandInTest, ServesHttpsAndRecordsMultipartFromCurl) {
  testing::TempDir dir("kvn-standin");
  auto pki = TestPKI::Make(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.status().message();
  // The braced list gives the credentials "id:token"; requests without them are refused, as the
  // 401 below checks.
  auto s = StandIn::Start({true, pki->server_cert, pki->server_key, {"id:token"}});
  ASSERT_TRUE(s.ok());
  StandIn& svc = **s;
  // A pushed reply is used once: the first GET returns it, and the second falls back to the
  // route's default.
  svc.Push("GET /agent-api/v1/public-keys", Reply{200, R"({"publicKeys":[1]})"});
  const std::string curl = "curl -s --cacert '" + pki->ca_cert + "' -u id:token ";
  EXPECT_EQ(shell(curl + svc.URL() + "/agent-api/v1/public-keys"), R"({"publicKeys":[1]})");
  EXPECT_EQ(shell(curl + svc.URL() + "/agent-api/v1/public-keys"),
            R"({"publicKeys":[]})");  // the default again
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' --cacert '" + pki->ca_cert + "' " +
                  svc.URL() + "/apm"),
            "401");

  // Sends a multipart form with a plain field a=1 and a file part read from the CA certificate,
  // with its filename set to x.pem.
  shell(curl + "-F a=1 -F 'f=@" + pki->ca_cert + ";filename=x.pem' " + svc.URL() +
        "/agent-api/v1/profile-slots/s");
  // Recorded requests are selected by "METHOD path".
  auto got = svc.Requests("POST /agent-api/v1/profile-slots/s");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].parts.size(), 2u);
  EXPECT_EQ(got[0].parts[0].name, "a");
  EXPECT_EQ(got[0].parts[0].content, "1");
  EXPECT_EQ(got[0].parts[1].filename, "x.pem");
  EXPECT_NE(got[0].parts[1].content.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(got[0].BasicAuth(), "id:token");
  svc.Stop();
}

// The program, started with these arguments; its addresses once it printed
// them. Ended with SIGTERM, which it must take as a clean end.
class Program {
 public:
  // Without KORVANE_STANDIN_BIN nothing is spawned: pid_ stays 0, url and control stay empty, and
  // End returns -1.
  explicit Program(std::vector<std::string> args) {
    const char* bin = std::getenv("KORVANE_STANDIN_BIN");
    if (bin == nullptr) return;
    args.insert(args.begin(), bin);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the write end of the pipe, so the parent can read the address
    // lines it prints.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that fgets sees end of file once the child exits or if
    // the spawn failed, instead of blocking.
    close(out[1]);
    std::unique_ptr<FILE, int (*)(FILE*)> lines(fdopen(out[0], "r"), fclose);
    char line[256];
    // Reading stops as soon as both addresses are known; a child that prints neither ends the loop
    // at end of file.
    while ((url.empty() || control.empty()) && fgets(line, sizeof line, lines.get())) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // "listening " is 10 characters and "control " is 8, so substr keeps only the address after
      // each prefix.
      if (l.rfind("listening ", 0) == 0) url = l.substr(10);
      if (l.rfind("control ", 0) == 0) control = l.substr(8);
    }
  }
  ~Program() { (void)End(); }

  // The exit status of a program that ended by itself, -1 for another end.
  int End() {
    // pid_ is reset to 0 after the wait, so the destructor's later call to End does nothing and
    // returns -1.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, 0);
    pid_ = 0;
    // A program killed by SIGTERM rather than exiting on it gives -1, so a result of 0 requires it
    // to handle the signal and exit normally.
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string url, control;

 private:
  pid_t pid_ = 0;
};

// The program form, as end-to-end runs use it: started, scripted and read with curl.
TEST(StandInTest, ProgramServesAndIsScriptable) {
  if (std::getenv("KORVANE_STANDIN_BIN") == nullptr) GTEST_SKIP() << "KORVANE_STANDIN_BIN not set";
  Program program({"--credentials", "id:token"});
  ASSERT_FALSE(program.url.empty());
  ASSERT_FALSE(program.control.empty());
  // The control address takes a scripted reply for a route as JSON with status and headers, and
  // answers 204.
  EXPECT_EQ(
      shell("curl -s -o /dev/null -w '%{http_code}' -X POST -d "
            "'{\"route\":\"POST /apm\",\"status\":429,\"headers\":{\"Retry-After\":\"120\"}}' " +
            program.control + "/__reply"),
      "204");
  // The %header{retry-after} write-out prints the scripted header next to the status, giving "429
  // 120".
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code} %header{retry-after}' -u id:token -d x " +
                  program.url + "/apm"),
            "429 120");
  const std::string listed = shell("curl -s " + program.control + "/__requests");
  EXPECT_NE(listed.find("\"path\":\"/apm\""), std::string::npos) << listed;
  EXPECT_EQ(program.End(), 0);
}

// The quick start's demo names a folder a fresh machine does not have: it is
// made, parents and all, and an existing one is used as it is.
TEST(StandInTest, TheDemoMakesItsFolder) {
  if (std::getenv("KORVANE_STANDIN_BIN") == nullptr) GTEST_SKIP() << "KORVANE_STANDIN_BIN not set";
  testing::TempDir tmp;
  // First a nested folder that does not exist yet, then the existing temporary folder itself.
  for (const std::string& dir : {tmp.Join("fresh/demo"), tmp.path()}) {
    Program program({"--demo", dir});
    EXPECT_FALSE(program.url.empty()) << dir;
    std::ifstream spec(dir + "/spec.json");
    std::string text((std::istreambuf_iterator<char>(spec)), std::istreambuf_iterator<char>());
    // rfind with position 0 only matches at the start, so this checks that spec.json begins with
    // the key field.
    EXPECT_EQ(text.rfind("{\"master-public-key\":\"", 0), 0u) << dir << ": " << text;
    EXPECT_EQ(program.End(), 0) << dir;
  }
}

}  // namespace
}  // namespace korvane::standin
