// Copyright korvane authors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/cli/cli_testing.h"
#include "base/net/net.h"
#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/probe/agent.h"
#include "testing/gate.h"
#include "testing/php_side.h"
#include "testing/testing.h"
#include "tools/standin/service.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

// run, agent and upload against the stand-in working as a small service.
class InProcessAgentTest : public CliServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CliServiceTest::SetUp());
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
  // The profiles the service received, as it reads them.
  std::vector<std::unique_ptr<graph::Profile>> uploaded() {
    std::vector<std::unique_ptr<graph::Profile>> out;
    for (const auto& r : service_->Requests()) {
      if (r.method != "POST" || r.path.rfind("/agent-api/v1/profile-slots/", 0) != 0) continue;
      const standin::Part* payload = r.FindPart("payload");
      if (payload == nullptr) continue;
      auto text = standin::Gunzip(payload->content);
      if (!text.ok()) continue;
      auto p = graph::NewProfile(nullptr, "test");
      if (graph::UnmarshallReader(*text, p.get(), nullptr).ok()) out.push_back(std::move(p));
    }
    return out;
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(home_ + "/" + name, std::ios::binary) << text;
    return home_ + "/" + name;
  }
  std::unique_ptr<standin::DemoService> demo_;
};

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::vector<int64_t> edge(const graph::Profile& p, const std::string& caller,
                          const std::string& callee) {
  const graph::Node* from = p.Graph.nodes().find(caller);
  const graph::Node* to = p.Graph.nodes().find(callee);
  if (from == nullptr || to == nullptr) return {};
  auto it = from->Callees.find(to);
  return it == from->Callees.end() ? std::vector<int64_t>{} : it->second.values();
}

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
      {{"-r", "throw new RuntimeException('failed');"}, 255, true},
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
    // PHP sends its profile as it ends, failing or not: it is summarised.
    if (c.php) {
      EXPECT_NE(r.out.find("Korvane Run completed"), std::string::npos) << r.out << r.err;
    }
  }
}

// A failed program's last sample may still be on its way when the program has
// ended: here a process it left behind sends it only once the program is gone
// (it waits for a pipe that the program's end closes). The profile is uploaded
// and summarised all the same, and the program's error and status stay.
TEST_F(InProcessAgentTest, AFailedProgramsCompleteProfileIsSummarised) {
  const std::string script = write("late_sample.py", R"(import os, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import php_side
query = os.environ['KORVANE_QUERY']
if 'aggreg_samples=' not in query:
    query += '&aggreg_samples=1'
dialogue = php_side.Dialogue(os.environ['KORVANE_AGENT_SOCKET'], query, 600)
if not dialogue.head().startswith(b'Korvane-Response: continue=false'):
    sys.exit(9)
ended, ending = os.pipe()
if os.fork() == 0:
    os.close(ending)
    quiet = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(quiet, fd)
    os.read(ended, 1)
    dialogue.send(b'file-format: KorvaneProbe\ncost-dimensions: wt\n\n'
                  b'main()//1 10\nmain()==>late_work//1 7\n')
    dialogue.finish()
    os._exit(0)
sys.exit(3)
)");
  RunResult r = run({"run", "python3", script, testing::SourcePath("testing")});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("Error while running command: exit status 3"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Korvane Run completed"), std::string::npos) << r.out << r.err;
  auto profiles = uploaded();
  ASSERT_EQ(profiles.size(), 1u) << r.err;
  EXPECT_EQ(edge(*profiles[0], "main()", "late_work"), (std::vector<int64_t>{1, 7}));
}

// When run cannot start a thread once its program runs (the relay of the
// program's connection, say), it says so and exits 1, and the program ends
// with it rather than going on with parent 1. The program
// tells how many threads run had when it started, and so the limit on
// processes and threads at which it just starts: run is refused after that.
// At every limit tried, the program is gone (ended, or waited for) once run
// has exited.
TEST_F(InProcessAgentTest, ARefusedThreadEndsTheProgramToo) {
  if (::access("/usr/bin/prlimit", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "no prlimit or setpriv command";
  }
  // The limit counts every process of the user: run runs as a user of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run run as a user of its own";
  // That user writes here and reads the program.
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  write("php_side.py", testing::ReadFile(testing::SourcePath("testing/php_side.py")));
  const std::string program = write("program.py", R"(import os, sys, time
sys.dont_write_bytecode = True
home = sys.argv[1]
sys.path.insert(0, home)
import php_side
with open('/proc/%d/status' % os.getppid()) as status:
    threads = [line.split()[1] for line in status if line.startswith('Threads:')][0]
with open(home + '/started.tmp', 'w') as f:
    f.write('%d %s' % (os.getpid(), threads))
os.rename(home + '/started.tmp', home + '/started')
query = os.environ['KORVANE_QUERY']
if 'aggreg_samples=' not in query:
    query += '&aggreg_samples=1'
try:
    dialogue = php_side.Dialogue(os.environ['KORVANE_AGENT_SOCKET'], query, 60)
    if dialogue.head().startswith(b'Korvane-Response: continue=false'):
        dialogue.send(b'file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 10\n')
        dialogue.finish()
        sys.exit(0)
except OSError:
    pass
# Left without its client, a program goes on with its work.
time.sleep(30)
open(home + '/late', 'w').close()
)");
  const std::string started = home_ + "/started";
  const std::string user = std::to_string(300000 + ::getpid() % 100000);
  struct Outcome {
    bool started = false, refused = false;
    int threads = 0;  // run's, as the program started
  };
  const auto runAt = [&](int limit) {
    std::remove(started.c_str());
    const std::vector<std::string> wrapper = {"/usr/bin/prlimit", fmt::format("--nproc={}", limit),
                                              "/usr/bin/setpriv", "--reuid=" + user,
                                              "--regid=" + user,  "--clear-groups"};
    const std::vector<std::string> args{
        "--endpoint", service_->URL(),      "--client-id", "id",      "--client-token", "tok",
        "--spec",     home_ + "/spec.json", "run",         "python3", program,          home_};
    // That user may not reach the checkout's ThreadSanitizer suppressions.
    RunResult r = korvane(args, home_, "", {"TSAN_OPTIONS=halt_on_error=1"}, "", wrapper);
    Outcome o;
    pid_t pid = 0;
    std::ifstream(started) >> pid >> o.threads;
    o.started = pid > 0;
    o.refused = r.err.find("Cannot start a thread: ") != std::string::npos;
    if (o.started) {
      const bool alive = ::kill(pid, 0) == 0;
      EXPECT_FALSE(alive) << "limit " << limit << ": the program (" << pid
                          << ") still runs after run exited " << r.code << "\n"
                          << r.err;
      if (alive) ::kill(pid, SIGKILL);
    }
    if (o.refused) {
      EXPECT_EQ(r.code, 1) << limit << "\n" << r.err;
    }
    return o;
  };
  // Far above what run needs.
  const Outcome free = runAt(256);
  ASSERT_TRUE(free.started && free.threads > 0) << "the program did not start";
  // Its threads and the program take the limit; threads that come and go
  // before the program starts may shift it a little.
  bool refusedAfterStart = false;
  for (int limit = free.threads - 1; limit <= free.threads + 8 && !refusedAfterStart; ++limit) {
    const Outcome o = runAt(limit);
    refusedAfterStart = o.started && o.refused;
  }
  EXPECT_TRUE(refusedAfterStart) << "run had " << free.threads << " threads";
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

// After `korvane agent`'s advice (export KORVANE_AGENT_SOCKET=...) a run's
// program still finds this run's proxy and query: each name once.
TEST_F(InProcessAgentTest, RunOverridesAnInheritedSocketAndQuery) {
  const std::vector<std::string> inherited{"KORVANE_AGENT_SOCKET=tcp://127.0.0.1:1",
                                           "KORVANE_QUERY=stale-query"};
  std::vector<std::string> a{
      "--endpoint", service_->URL(), "--client-id",        "id",  "--client-token",
      "tok",        "--spec",        home_ + "/spec.json", "run", "env"};
  RunResult r = korvane(a, home_, "", inherited);
  for (const char* name : {"KORVANE_AGENT_SOCKET=", "KORVANE_QUERY="}) {
    size_t count = 0;
    for (const auto& line : text::Split(r.out, "\n")) count += text::HasPrefix(line, name);
    EXPECT_EQ(count, 1u) << name << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("\nKORVANE_AGENT_SOCKET=tcp://127.0.0.1:"), std::string::npos) << r.out;
  for (const char* stale : {"127.0.0.1:1\n", "stale-query"})
    EXPECT_EQ(r.out.find(stale), std::string::npos) << r.out;

  const std::string extension = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/src/korvane.so";
  if (!std::filesystem::exists(extension)) return;  // built without the extension
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;  // a sanitized extension cannot load into the system's php
#endif
  a.pop_back();
  a.insert(a.end(), {"php", "-n", "-d", "extension=" + extension, "-r", "echo 'ok';"});
  r = korvane(a, home_, "", inherited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nKorvane Run completed\n"), std::string::npos) << r.out << r.err;
}

// A sample count the collector can never finish is a flag error: nothing
// runs and the service is not asked.
TEST_F(InProcessAgentTest, SampleCountsOutOfRangeAreRefused) {
  const std::string ran = home_ + "/ran";
  const std::vector<std::string> program{"sh", "-c", "echo x >> " + ran};
  struct Case {
    std::vector<std::string> args;
    std::string value;
  } cases[] = {
      {{"run", "--samples=-1"}, "-1"},
      {{"run", "--samples", "150"}, "150"},
      {{"--samples=101", "run"}, "101"},
      {{"curl", "--samples=-3", service_->URL() + "/page"}, "-3"},
  };
  for (auto c : cases) {
    service_->ClearRequests();
    if (c.args[0] != "curl") c.args.insert(c.args.end(), program.begin(), program.end());
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.value << "\n" << r.err;
    EXPECT_NE(r.err.find("invalid value \"" + c.value +
                         "\" for flag -samples: value out of range (0 to 100)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(ran)) << c.value;
    EXPECT_TRUE(service_->Requests().empty()) << c.value;
  }
  RunResult r = run({"help", "run"});
  EXPECT_NE(r.err.find("Sets the number of samples to collect. (0 to use Korvane default, at "
                       "most 100)"),
            std::string::npos)
      << r.err;
}

TEST_F(InProcessAgentTest, AgentSocketChecks) {
  RunResult r = run({"agent"});
  EXPECT_EQ(r.code, 78);
  EXPECT_NE(r.err.find("The -socket flag is mandatory"), std::string::npos) << r.err;
  r = run({"agent", "--socket", "udp://127.0.0.1:9"});
  EXPECT_EQ(r.code, 78);
  EXPECT_NE(r.err.find("The -socket flag is malformed"), std::string::npos) << r.err;
  // A port past 65535 is refused, not wrapped (86240 would listen on 20704;
  // taken here, so that a wrapping agent ends instead of serving).
  auto wrapped = net::Listen("tcp", "127.0.0.1:20704");
  r = run({"agent", "--socket", "tcp://127.0.0.1:86240"});
  EXPECT_EQ(r.code, 78) << r.err;
  EXPECT_NE(r.err.find("The -socket flag is malformed"), std::string::npos) << r.err;
  // A live socket of another process is refused.
  const std::string sock = home_ + "/live.sock";
  auto live = net::Listen("unix", sock);
  ASSERT_TRUE(live.ok());
  r = run({"agent", "--socket", "unix://" + sock});
  EXPECT_EQ(r.code, 1) << r.err;
}

// With port 0 the system chooses: the advice names the port it chose, where
// the agent answers.
TEST_F(InProcessAgentTest, AgentAdvisesThePortTheSystemChose) {
  testing::Pty pty;
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  const pid_t pid = testing::SpawnOnTerminal(
      pty,
      {binary, "--endpoint", service_->URL(), "--client-id", "id", "--client-token", "tok",
       "--spec", home_ + "/spec.json", "agent", "--socket", "tcp://127.0.0.1:0"},
      {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb"});
  ASSERT_GT(pid, 0);
  const std::string advice = "export KORVANE_AGENT_SOCKET=";
  std::string shown;
  pty.ReadUntil(&shown, [&](const std::string& s) {
    const size_t at = s.find(advice);
    return at != std::string::npos && s.find('\n', at) != std::string::npos;
  });
  const auto after = [&](const std::string& label) {
    const size_t at = shown.find(label);
    if (at == std::string::npos) return std::string();
    const size_t from = at + label.size();
    return shown.substr(from, shown.find_first_of("\r\n", from) - from);
  };
  const std::string listening = after("Agent listening on ");
  EXPECT_TRUE(text::HasPrefix(listening, "127.0.0.1:")) << shown;
  EXPECT_NE(listening, "127.0.0.1:0") << shown;
  EXPECT_EQ(after(advice), "tcp://" + listening) << shown;
  EXPECT_TRUE(
      net::Dial("tcp", listening, std::chrono::steady_clock::now() + std::chrono::seconds(60)).ok())
      << listening;

  ::kill(pid, SIGTERM);
  const int status = testing::WaitForEnd(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << shown;
}

// `korvane agent` uploads its profiles on a few tasks, as the daemon does: a
// service that does not answer holds those few threads, not one per profile.
// Past the 100 that wait, a profile is dropped with its
// ERROR line; once the service answers, those kept go up.
TEST_F(InProcessAgentTest, AgentUploadsOnAFewTasks) {
  testing::Gate gate;
  service_->SetHandler("POST /agent-api/v1/profile-slots/", gate.Holding({200, "", "text/plain"}));
  testing::Pty pty;
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  const std::string socket = home_ + "/agent.sock";
  const pid_t pid = testing::SpawnOnTerminal(
      pty,
      {binary, "--endpoint", service_->URL(), "--client-id", "id", "--client-token", "tok",
       "--spec", home_ + "/spec.json", "agent", "--socket", "unix://" + socket},
      {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb"});
  ASSERT_GT(pid, 0);
  // Killed when a failed check ends the test first.
  struct KilledAtEnd {
    pid_t pid;
    ~KilledAtEnd() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      (void)testing::WaitForEnd(pid);
    }
  } killed{pid};
  std::string shown;
  pty.ReadUntil(&shown, [](const std::string& s) {
    return s.find("export KORVANE_AGENT_SOCKET=") != std::string::npos;
  });
  // Queries signed by the service, as `korvane curl` asks for them: all
  // before the service holds any upload (which may hold all its threads).
  constexpr int kProfiles = 130, kQueued = 100;
  const auto signedQuery = [&](const std::string& slot) {
    const std::string cmd = "curl -s --max-time 60 -X POST --data '{\"profileSlot\":\"" + slot +
                            "\"}' " + service_->URL() + "/api/v1/signing";
    std::string answer;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
    ::pclose(p);
    const auto j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object()) return answer;
    return j.value("query_string", "") + "&signature=" + j.value("signature", "") +
           "&aggreg_samples=1";
  };
  std::vector<std::string> queries;
  for (int k = 0; k < kProfiles; ++k) queries.push_back(signedQuery(fmt::format("held-{}", k)));
  const auto profile = [&](int k) {
    testing::PhpSide d(socket);
    EXPECT_THAT(d.Begin(queries[k]), ::testing::HasSubstr("continue=false")) << k;
    EXPECT_TRUE(d.HeaderSection()) << k;
    EXPECT_TRUE(d.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 7\n").ok())
        << k;
    (void)d.Finish();
    pty.Drain(&shown, std::chrono::milliseconds(0));  // the agent never waits on its terminal
  };
  // The command's threads, one upload under way.
  profile(0);
  ASSERT_TRUE(gate.Reached(1)) << shown;
  const long before = testing::ThreadCount(pid);
  for (int k = 1; k < kProfiles; ++k) profile(k);
  // Told at most once a second, with the count of the others.
  const std::string dropped =
      "] Profile dropped: 100 finished profiles already wait for their upload";
  pty.ReadUntil(
      &shown,
      [&](const std::string& s) {
        return testing::Told(s, dropped) >= size_t{kProfiles - kQueued - probe::Agent::kUploaders};
      },
      std::chrono::seconds(60));
  ASSERT_EQ(testing::Told(shown, dropped), size_t{kProfiles - kQueued - probe::Agent::kUploaders})
      << shown.substr(0, 4000);
  ASSERT_TRUE(gate.Reached(probe::Agent::kUploaders));
  // An upload's exchange has a client of its own: one more thread for each of
  // the three that started since.
  EXPECT_LE(testing::ThreadCount(pid), before + probe::Agent::kUploaders) << "a thread per upload";

  // The service answers: every profile kept goes up.
  gate.Open();
  EXPECT_TRUE(service_->WaitForRequests([&](const std::vector<standin::Recorded>& requests) {
    return std::count_if(requests.begin(), requests.end(), [](const standin::Recorded& r) {
             return r.path.rfind("/agent-api/v1/profile-slots/held-", 0) == 0;
           }) == kQueued + probe::Agent::kUploaders;
  }));
  ::kill(pid, SIGTERM);
  const int status = testing::WaitForEnd(std::exchange(killed.pid, -1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << shown;
}

// The summary's spinner animates for a person at a terminal; what goes from
// that terminal to a file (the output, or in JSON mode the messages on
// standard error) gets the lines and no cursor code.
TEST_F(InProcessAgentTest, TheSummarysSpinnerDrawsOnlyOnATerminal) {
  const std::string saved = write("saved.prof",
                                  "file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
                                  "main()//1 1500\n");
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  const std::string file = home_ + "/summary.out";
  struct Case {
    const char* name;
    const char* shell;  // runs the command, $0 being the file
    bool json;
    bool toFile;
  } cases[] = {
      {"on the terminal", "exec \"$@\"", false, false},
      {"output to a file", "exec \"$@\" >\"$0\"", false, true},
      {"JSON, messages to a file", "exec \"$@\" 2>\"$0\"", true, true},
  };
  for (const Case& c : cases) {
    testing::Pty pty(0, 0, true);
    std::vector<std::string> argv{"/bin/sh", "-c", c.shell, file, binary};
    if (c.json) argv.push_back("--json");
    for (const std::string& a :
         {std::string("--endpoint"), service_->URL(), std::string("--client-id"), std::string("id"),
          std::string("--client-token"), std::string("tok"), std::string("--spec"),
          home_ + "/spec.json", std::string("upload"), saved}) {
      argv.push_back(a);
    }
    const pid_t pid =
        testing::SpawnOnTerminal(pty, argv, {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb"});
    ASSERT_GT(pid, 0);
    const int status = testing::WaitForEnd(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
    std::string shown;
    if (!c.toFile) pty.Drain(&shown, std::chrono::seconds(10));
    const std::string out = c.toFile ? testing::ReadFile(file) : shown;
    EXPECT_NE(out.find("Korvane upload completed"), std::string::npos) << c.name << "\n" << out;
    // The spinner's end clears its line; nothing else here writes a code.
    EXPECT_EQ(out.find("\x1b[K") != std::string::npos, !c.toFile) << c.name << "\n" << out;
    if (c.toFile) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name << "\n" << out;
    }
  }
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

// Files merge into one upload: headers of the first file win, costs add up,
// no environment id of either goes out; a copy with Windows line ends is a
// profile too.
TEST_F(InProcessAgentTest, UploadMergesSavedFiles) {
  const std::string a = write("a.prof",
                              "file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\n"
                              "probed-envid: env-a\nx-origin: a\n\n"
                              "main()//1 1000 900 100 200\nmain()==>work//2 600 500 50 100\n");
  const std::string b = write("b.prof", crlf("file-format: KorvaneProbe\n"
                                             "cost-dimensions: wt cpu mu pmu\n"
                                             "probed-envid: env-b\nx-origin: b\nx-only-b: 1\n\n"
                                             "main()//1 3000 2000 10 20\n"
                                             "main()==>work//1 400 300 5 10\n"
                                             "main()==>other//1 100 100 1 1\n"));
  RunResult r = run({"upload", a, b});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nKorvane upload completed\n"), std::string::npos) << r.out;
  auto got = uploaded();
  ASSERT_EQ(got.size(), 1u);
  const graph::Profile& p = *got[0];
  EXPECT_EQ(p.Header.count("probed-envid"), 0u);
  EXPECT_EQ(p.Header.at("x-origin"), "a");
  EXPECT_EQ(p.Header.at("x-only-b"), "1");
  EXPECT_EQ(edge(p, "", "main()"), (std::vector<int64_t>{2, 4000, 2900, 110, 220}));
  EXPECT_EQ(edge(p, "main()", "work"), (std::vector<int64_t>{3, 1000, 800, 55, 110}));
  EXPECT_EQ(edge(p, "main()", "other"), (std::vector<int64_t>{1, 100, 100, 1, 1}));
}

// A file that cannot join the sum whole fails the whole upload, naming it;
// a line that cannot be read is named by its file and number and skipped.
TEST_F(InProcessAgentTest, UploadNamesWhatItCannotRead) {
  const std::string a = write("a.prof",
                              "file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\n\n"
                              "main()//1 1000 900 100 200\n");
  const std::string net = write("net.prof",
                                "file-format: KorvaneProbe\n"
                                "cost-dimensions: wt cpu mu pmu nw_in nw_out\n\n"
                                "main()//1 1000 900 100 200 5000 6000\n");
  struct Case {
    std::vector<std::string> files;
    std::string err;
  } cases[] = {
      {{a, net},
       "Error parsing '" + net +
           "': its cost dimensions (wt cpu mu pmu nw_in nw_out) differ from those of '" + a +
           "' (wt cpu mu pmu); the files of one upload must share them\n"},
      {{net, a},
       "Error parsing '" + a + "': its cost dimensions (wt cpu mu pmu) differ from those of '" +
           net + "' (wt cpu mu pmu nw_in nw_out)"},
  };
  for (const auto& c : cases) {
    service_->ClearRequests();
    std::vector<std::string> args = {"upload"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    RunResult r = run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Korvane upload completed"), std::string::npos) << r.out;
    EXPECT_TRUE(uploaded().empty());
  }

  const std::string bad = write("bad.prof", crlf("file-format: KorvaneProbe\nno colon here\n\n"
                                                 "main()//1 1000 900 100 200\n"
                                                 "main()==>f//1 2 3 4 5 6 7\n"
                                                 "main()==>g 1 2 3 4 5\n"
                                                 "main()==>h//1 10 10 10 10\n"));
  service_->ClearRequests();
  RunResult r = run({"upload", bad});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const std::string& want :
       {"Error while reading header line 2 of '" + bad +
            "': Invalid header line format. No semi-colon detected.",
        "Error while parsing line 5 of '" + bad +
            "': Number of values and dimensions mismatch. Got 5 dimensions and 7 values",
        "Error while reading line 6 of '" + bad +
            "': Invalid body line format: No double-slash detected."}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  auto got = uploaded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(edge(*got[0], "main()", "h"), (std::vector<int64_t>{1, 10, 10, 10, 10}));
  EXPECT_TRUE(edge(*got[0], "main()", "f").empty());
}

// The choices a saved profile records reach the agent as the probe's
// features: the service receives the calls unpruned, and with no_anon too
// the arguments as they were.
TEST_F(InProcessAgentTest, UploadSendsTheRecordedFeatures) {
  std::string body =
      "main()//1 100000 100000 1000 1000\n"
      "main()==>PDO::query?0=SELECT * FROM users WHERE name %3D 'hunter2'"
      "//1 50000 50000 500 500\n";
  for (int i = 0; i < 150; ++i) body += "main()==>tiny" + std::to_string(i) + "//1 1 1 0 0\n";
  struct Case {
    std::string features;  // the probed-features header, or none
    bool pruned, anonymised;
  } cases[] = {
      {"", true, true},
      {"no_pruning=1", false, true},
      {"no_anon=1&no_pruning=1", false, false},
  };
  for (const auto& c : cases) {
    service_->ClearRequests();
    const std::string f = write(
        "features.prof", "file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\n" +
                             (c.features.empty() ? "" : "probed-features: " + c.features + "\n") +
                             "\n" + body);
    RunResult r = run({"upload", f});
    ASSERT_EQ(r.code, 0) << c.features << "\n" << r.err;
    auto got = uploaded();
    ASSERT_EQ(got.size(), 1u) << c.features;
    const auto& nodes = got[0]->Graph.nodes();
    EXPECT_EQ(nodes.find("tiny7") == nullptr, c.pruned) << c.features;
    bool raw = false;
    for (const graph::Node& n : nodes) raw |= n.Name.find("hunter2") != std::string::npos;
    EXPECT_EQ(raw, !c.anonymised) << c.features;
  }
}

}  // namespace
}  // namespace korvane::cli
