// Copyright korvane authors.

// korvane-agent end to end: the real program against the stand-in service,
// with a PHP script playing the extension over the agent's unix socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "agent/server/testing.h"
#include "base/net/net.h"
#include "base/text.h"
#include "base/urlquery.h"
#include "testing/apm_traces.h"
#include "testing/gate.h"
#include "testing/growth.h"
#include "testing/php_side.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"
#include "tools/standin/standin.h"

namespace korvane::agentserver {
namespace {

using korvane::testing::Gate;
using korvane::testing::LockBlock;
using korvane::testing::Occurrences;
using korvane::testing::PhpSide;
using korvane::testing::Told;
using korvane::testing::TraceMessage;
using korvane::testing::YamlBlock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::RunAgent;
using testing::TempDir;
using testing::WriteFile;

std::string runPhp(const std::vector<std::string>& args) {
  std::string cmd =
      "php " + std::string(std::getenv("KORVANE_SOURCE_DIR")) + "/agent/server/testdata/probe.php";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (rc != 0) out += "\nEXIT " + std::to_string(rc);
  return out;
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
    auto s = standin::StandIn::Start({});
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);
    service_->SetDefault("GET /agent-api/v1/public-keys",
                         {200,
                          signer::KeyListJSON(master_, {{&signing_, "20991231"}}),
                          "application/json",
                          {{"Cache-Control", "max-age=3600"}}});
    WriteFile(dir_ / "spec.json", R"({"master-public-key":")" + master_.PublicText() + R"("})");
    WriteFile(dir_ / "agent.ini",
              "[korvane]\nserver-id=sid\nserver-token=server-secret-token\ncollector=" +
                  service_->URL() + "/\nsocket=unix://" + dir_.path() +
                  "/agent.sock\nspec=" + dir_.path() + "/spec.json\nlog-level=4\n");
    env_ = {{"KORVANE_APM_COLLECTOR", service_->URL()}, {"KORVANE_APM_TRACES_THRESHOLD", "1"}};
  }

  // A profiling query for this agent, signed as the service signs them.
  std::string signedQuery(const std::string& slot, int samples = 1) const {
    const std::string part = "agentIds=sid&profileSlot=" + slot + "&expires=" + expires() +
                             "&aggreg_samples=" + std::to_string(samples) +
                             "&profile_title=checkout";
    return part + "&signature=" + urlquery::QueryEscape(signing_.Sign(part));
  }

  static std::string expires() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
            .count());
  }

  signer::KeyPair master_, signing_;
  std::unique_ptr<standin::StandIn> service_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(Serve, TestModeFetchesKeysAndSpecThenEndsAtOnce) {
  auto r = RunAgent(dir_, {"-test", "-config", dir_ / "agent.ini", "-log-file", dir_ / "agent.log"},
                    env_);
  EXPECT_EQ(r.code, 0) << r.err;
  // Bare "%message%" lines on standard error, even with a log file set.
  EXPECT_THAT(r.err, HasSubstr("\nListening on unix://" + dir_.path() + "/agent.sock\n"));
  EXPECT_EQ(testing::ReadFile(dir_ / "agent.log"), "");
  EXPECT_THAT(r.err, Not(HasSubstr("server-secret-token")));
  EXPECT_EQ(service_->Requests("GET /agent-api/v1/public-keys").size(), 1u);
  EXPECT_EQ(service_->Requests("GET /agent-api/v3/specs").size(), 1u);
  EXPECT_EQ(service_->Requests("GET /agent-api/v1/public-keys")[0].BasicAuth(),
            "sid:server-secret-token");
}

TEST_F(Serve, ProfileAndTraceReachTheServiceAndSigtermEndsCleanly) {
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_);
  ASSERT_GT(agent.pid, 0);
  // The socket is opened to every local PHP process once it listens.
  struct stat st {};
  EXPECT_TRUE(Process::WhenFilesChange(dir_.path(),
                                       [&] {
                                         return ::stat((dir_ / "agent.sock").c_str(), &st) == 0 &&
                                                (st.st_mode & 0777) == 0666;
                                       }))
      << "every local PHP process must reach the socket: mode " << std::oct << (st.st_mode & 0777)
      << "\n"
      << agent.Stderr();

  WriteFile(dir_ / "body.txt",
            "file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 42\nmain()==>f()//1 40\n");
  std::string out =
      runPhp({dir_ / "agent.sock", "profile", signedQuery("slot-e2e"), dir_ / "body.txt"});
  EXPECT_THAT(out, HasSubstr("REPLY Korvane-Response: continue=")) << out << agent.Stderr();
  EXPECT_THAT(out, HasSubstr("SENT"));

  // A refused signature is answered, and nothing is uploaded for it.
  const std::string forged =
      "agentIds=sid&profileSlot=forged&expires=" + expires() + "&aggreg_samples=1";
  std::string bad = runPhp({dir_ / "agent.sock", "profile",
                            forged + "&signature=" + urlquery::QueryEscape(master_.Sign(forged)),
                            dir_ / "body.txt"});
  EXPECT_THAT(bad, HasSubstr("205")) << bad;

  out = runPhp({dir_ / "agent.sock", "trace", "env-id:env-token"});
  EXPECT_THAT(out, HasSubstr("success=true")) << out << agent.Stderr();

  ASSERT_TRUE(service_->WaitForRequests([](const std::vector<standin::Recorded>& requests) {
    bool profile = false, trace = false;
    for (const auto& r : requests) {
      profile |= r.method == "POST" && r.path == "/agent-api/v1/profile-slots/slot-e2e";
      trace |= r.method == "POST" && r.path == "/apm";
    }
    return profile && trace;
  })) << agent.Stderr();
  const auto upload = service_->Requests("POST /agent-api/v1/profile-slots/slot-e2e")[0];
  EXPECT_EQ(upload.BasicAuth(), "sid:server-secret-token");
  EXPECT_TRUE(service_->Requests("POST /agent-api/v1/profile-slots/forged").empty());
  const auto apm = service_->Requests("POST /apm")[0];
  EXPECT_THAT(apm.body, HasSubstr("/checkout?card=?"))
      << "trace URIs leave without their query values";
  EXPECT_THAT(apm.Header("Authorization") + apm.BasicAuth(), HasSubstr("env-id"));

  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_THAT(err, HasSubstr("Trapped signal 'terminated'. Ordering shutdown"));
  EXPECT_THAT(err, HasSubstr("Deprecation notice:"));
  for (const char* secret : {"server-secret-token", "env-token"})
    EXPECT_THAT(err, Not(HasSubstr(secret)));
}

// A request made in absolute form reaches the agent as the extension sends
// it, without its "http://": the uploaded URI keeps neither the password nor
// the query values.
TEST_F(Serve, TraceURIsLeaveWithoutTheirSecrets) {
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_);
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    struct stat st {};
    return ::stat((dir_ / "agent.sock").c_str(), &st) == 0 && (st.st_mode & 0777) == 0666;
  })) << agent.Stderr();
  std::string out = runPhp({dir_ / "agent.sock", "trace", "env-id:env-token",
                            "bob:hunter2@shop.example:8080/cart?coupon=SAVE50"});
  EXPECT_THAT(out, HasSubstr("success=true")) << out << agent.Stderr();
  ASSERT_TRUE(service_->WaitForRequests("POST /apm", 1)) << agent.Stderr();
  const std::string body = service_->Requests("POST /apm")[0].body;
  EXPECT_THAT(body, HasSubstr("\nuri: bob:xxxxx@shop.example:8080/cart?coupon=?\n")) << body;
  for (const char* secret : {"hunter2", "SAVE50"}) EXPECT_THAT(body, Not(HasSubstr(secret)));
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// A service that answers a trace upload and then holds the line ends the
// upload at the daemon's own limit for trace uploads, not the hour of every
// exchange.
TEST_F(Serve, TraceUploadsEndAtTheirOwnLimit) {
  service_->SetDefault("POST /apm", {200, "", "application/json", {}, {}, /*stall=*/true});
  Process agent =
      testing::Start(dir_, {"-config", dir_ / "agent.ini", "-apm-upload-timeout", "1s"}, env_);
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    struct stat st {};
    return ::stat((dir_ / "agent.sock").c_str(), &st) == 0 && (st.st_mode & 0777) == 0666;
  })) << agent.Stderr();
  std::string out = runPhp({dir_ / "agent.sock", "trace", "env-id:env-token"});
  EXPECT_THAT(out, HasSubstr("success=true")) << out << agent.Stderr();
  EXPECT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    return agent.Stderr().find("/apm: the exchange took longer than 1s") != std::string::npos;
  })) << agent.Stderr();
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// A socket whose folder is missing ends the daemon (and -test) with exit 1
// and one ERROR line that names the socket and the folder to make.
TEST_F(Serve, ASocketInAMissingFolderIsNamedWithIt) {
  const std::string socket = "unix://" + dir_.path() + "/run/korvane/agent.sock";
  const std::string message = "Error while trying to listen for connections on '" + socket +
                              "': its folder " + dir_.path() + "/run/korvane does not exist\n";
  for (const bool test : {false, true}) {
    std::vector<std::string> args = {"-config", dir_ / "agent.ini", "-socket", socket};
    if (test) args.push_back("-test");
    auto r = RunAgent(dir_, args, env_);
    EXPECT_EQ(r.code, 1) << test << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(message)) << test;
    EXPECT_THAT(r.err, Not(HasSubstr("mkdtemp"))) << test;
    if (test) continue;  // bare messages, without their level
    std::vector<std::string> errors;
    for (const auto& line : text::Split(r.err, "\n"))
      if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_THAT(errors[0] + "\n", ::testing::EndsWith(message));
  }
}

// A profile finished just before the order to stop is still uploaded before
// the exit, and the socket goes with the daemon: SIGHUP (a closed terminal)
// ends it in the same order as SIGTERM.
TEST_F(Serve, ShutdownDrainsFinishedProfiles) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) {
    const std::string slot = std::string("slot-late-") + c.name;
    service_->SetDefault("POST /agent-api/v1/profile-slots/" + slot,
                         {200, "", "text/plain", {}, std::chrono::milliseconds(1500)});
    Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_);
    ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
      struct stat st {};
      return ::stat((dir_ / "agent.sock").c_str(), &st) == 0 &&
             (st.st_mode & 0777) == 0666;  // listening
    })) << agent.Stderr();
    WriteFile(dir_ / "body.txt",
              "file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 42\n");
    std::string out =
        runPhp({dir_ / "agent.sock", "profile", signedQuery(slot), dir_ / "body.txt"});
    ASSERT_THAT(out, HasSubstr("SENT")) << out;
    // The upload is in flight (the service answers slowly) when the order comes.
    ASSERT_TRUE(service_->WaitForRequests("POST /agent-api/v1/profile-slots/" + slot, 1));
    ::kill(agent.pid, c.sig);
    EXPECT_EQ(agent.Wait(), 0) << c.name;
    EXPECT_THAT(agent.Stderr(),
                HasSubstr(std::string("Trapped signal '") + c.name + "'. Ordering shutdown"));
    EXPECT_THAT(agent.Stderr(), HasSubstr("Profile uploaded to slot " + slot)) << c.name;
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr("still pending"))) << c.name;
    struct stat st {};
    EXPECT_NE(::stat((dir_ / "agent.sock").c_str(), &st), 0) << c.name << ": the socket file stays";
  }
}

// Waits until the agent's socket is there and open to every local process.
bool listening(const TempDir& dir) {
  return Process::WhenFilesChange(dir.path(), [&] {
    struct stat st {};
    return ::stat((dir / "agent.sock").c_str(), &st) == 0 && (st.st_mode & 0777) == 0666;
  });
}

// The threads of a process that carry a name.
int threadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (testing::ReadFile(task.path().string() + "/comm") == name + "\n") ++n;
  }
  return n;
}

// The agent's workers follow the process's thread limit: the operator's
// value, else the CPUs the daemon may run on less one, and one on a single
// CPU. A refused value is logged, once, and the CPU rule applies.
TEST_F(Serve, ThreadLimitSetsTheWorkers) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  const std::vector<std::string> oneCpu = {"/usr/bin/taskset", "-c", std::to_string(first)};
  if (::access(oneCpu[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no taskset command";
  const int cpuRule = std::max(CPU_COUNT(&mine) - 1, 1);
  const std::string refusal = "of the thread limit from the environment (KORVANE_THREAD_LIMIT)";
  const struct {
    std::string limit;  // empty: unset
    bool pinned;        // run on one CPU
    int workers;
    bool refused;
  } cases[] = {
      {"1", false, 1, false},       {"3", false, 3, false},       {"3", true, 3, false},
      {"", true, 1, false},         {"abc", true, 1, true},       {"0", false, cpuRule, true},
      {"-2", false, cpuRule, true}, {" 2", false, cpuRule, true}, {"100000", false, cpuRule, true},
  };
  for (const auto& c : cases) {
    const std::string name = "'" + c.limit + "'" + (c.pinned ? " on one CPU" : "");
    auto env = env_;
    env["KORVANE_THREAD_LIMIT"] = c.limit;  // empty: removed
    Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env, "", "run",
                                   c.pinned ? oneCpu : std::vector<std::string>{});
    ASSERT_TRUE(listening(dir_)) << name << agent.Stderr();
    EXPECT_EQ(threadsNamed(agent.pid, "kvn-worker"), c.workers) << name;
    ::kill(agent.pid, SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
    const std::string err = agent.Stderr();
    const size_t at = err.find(refusal);
    EXPECT_EQ(at != std::string::npos, c.refused) << name << "\n" << err;
    if (c.refused) {
      EXPECT_EQ(at, err.rfind(refusal)) << name << ": told once\n" << err;
      EXPECT_THAT(err, HasSubstr("Ignoring the value " + text::Quote(c.limit) + " " + refusal +
                                 ": not a whole number from 1 to 256\n"))
          << name;
    }
  }
}

// One trace may take the smaller of a sixteenth of profile-buffer-limit and
// the 4 MiB that any request may hold: past its share it is refused with both
// sizes, which differ where the sizes do; past 4 MiB it is cut unanswered.
TEST_F(Serve, ATraceIsTakenWithinItsShareAndTheRequestBound) {
  auto env = env_;
  env["KORVANE_PROFILE_BUFFER_LIMIT"] = "16";  // a share of 1 MiB
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env);
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  const auto send = [&](const std::string& lines) {
    PhpSide d(dir_ / "agent.sock");
    (void)d.Write(TraceMessage("env-id:env-token", lines));  // cut short past the bound
    return d.Finish();
  };
  const auto fill = [](size_t bytes, int lines = 1) {
    std::string out;
    for (int i = 0; i < lines; ++i)
      out += fmt::format("x-fill-{}: {}\n", i, std::string(bytes, 'x'));
    return out;
  };
  EXPECT_THAT(send(fill((1 << 20) - 1024)), HasSubstr("success=true"));

  const std::string reply = send(fill((1 << 20) - 64));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m, std::regex("status: error=(.*)&success=false\n\n")))
      << reply;
  auto said = urlquery::QueryUnescape(m[1].str());
  ASSERT_TRUE(said.ok());
  ASSERT_TRUE(
      std::regex_match(*said, m,
                       std::regex("a trace may take at most 1048576 bytes \\(a sixteenth of "
                                  "profile-buffer-limit\\), this one ([0-9]+) bytes")))
      << *said;
  EXPECT_GT(std::stoll(m[1].str()), 1 << 20);
  EXPECT_THAT(agent.Stderr(), HasSubstr("Cannot add APM trace to bucket 'env-id:env-t': " + *said));

  EXPECT_EQ(send(fill(1000 * 1000, 5)), "") << "no reply past 4 MiB";
  EXPECT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    return agent.Stderr().find("Error while reading payload: payload too large") !=
           std::string::npos;
  })) << agent.Stderr();
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// SIGTERM closes a connection that never sent a byte at once (the peer keeps
// it open), and a profiling dialogue under way is given the time to finish:
// its profile is uploaded before the exit.
TEST_F(Serve, SigtermClosesIdleConnectionsAndDrainsDialogues) {
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_);
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto idle = net::Dial("unix", dir_ / "agent.sock", deadline);
  ASSERT_TRUE(idle.ok()) << idle.status().message();
  PhpSide probe(dir_ / "agent.sock", std::chrono::seconds(60));
  ASSERT_TRUE(probe.ok()) << probe.dialed().message();
  ASSERT_THAT(probe.Begin(signedQuery("slot-drain")), HasSubstr("Korvane-Response: continue=false"))
      << agent.Stderr();
  ASSERT_TRUE(probe.HeaderSection());

  ::kill(agent.pid, SIGTERM);
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    return agent.Stderr().find("Gracefully shutting down") != std::string::npos;
  })) << agent.Stderr();
  // The profiled request ends after the order.
  ASSERT_TRUE(probe.Write("file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 9\n").ok());
  ASSERT_TRUE(probe.conn()->CloseWrite().ok());
  (void)probe.Rest();

  const int status = korvane::testing::WaitForEnd(agent.pid, std::chrono::seconds(60));
  agent.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("Profile uploaded to slot slot-drain")) << agent.Stderr();
  EXPECT_EQ(service_->Requests("POST /agent-api/v1/profile-slots/slot-drain").size(), 1u);
  // The idle peer sees its connection closed.
  char byte;
  auto n = (*idle)->Read(&byte, 1);
  EXPECT_TRUE(!n.ok() && n.status().IsEndOfStream()) << n.status().message();
}

// The agent's memory, in KiB, as /proc shows it ("VmRSS", "VmHWM").
int64_t memoryKB(pid_t pid, const std::string& field) {
  std::istringstream status(testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Whatever a peer sends, what the agent holds for it stays within its bounds,
// measured by the agent's own growth: profile-buffer-limit (16 MiB here) for
// profile data not yet parsed, an unfinished line of at most 16 MiB included,
// and, apart, for request lines past each connection's first 64 KiB and the
// project files of open profiles; profile-graph-limit (32 MiB here) for a
// profile's graph. Each shape sends several times its bound.
TEST_F(Serve, WhatPeersSendIsHeldWithinTheBounds) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kSlack = 16 * kMiB;  // the allocator's and the threads' own
  const std::string socket = dir_ / "agent.sock";
  auto env = env_;
  env["KORVANE_PROFILE_BUFFER_LIMIT"] = "16";
  env["KORVANE_PROFILE_GRAPH_LIMIT"] = "32";
  env["KORVANE_THREAD_LIMIT"] = "2";
  env["KORVANE_APM_TRACES_THRESHOLD"] =
      "100";  // traces wait in their bucket, as they do by default
  const std::string mib(kMiB, 'n');
  struct Shape {
    const char* name;
    int64_t bound;  // bytes the agent may grow by
    std::function<void()> send;
    const char* logged;
  };
  const Shape shapes[] = {
      {"a profile line that never ends, of 160 MiB",
       16 * kMiB + kMiB + 16 * kMiB,  // the budget; one read ahead; the unfinished line
       [&] {
         PhpSide d(socket);
         ASSERT_THAT(d.Begin(signedQuery("long-line")), HasSubstr("continue=false"));
         ASSERT_TRUE(d.HeaderSection());
         ASSERT_TRUE(d.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()==>").ok());
         for (int i = 0; i < 160; ++i) ASSERT_TRUE(d.Write(mib).ok()) << i;
         (void)d.Finish();
       },
       "Error while unmarshalling graph. Profile line longer than 16 MiB"},
      {"request lines without their end on 32 connections, 3 MiB each", 16 * kMiB + 32 * 64 * 1024,
       [&] {
         std::string lines;
         for (int i = 0; lines.size() < size_t{3 * kMiB}; ++i) {
           lines += fmt::format("X-Pad-{:04}: {}\n", i, std::string(1000, 'p'));
         }
         std::vector<std::unique_ptr<PhpSide>> peers;
         for (int k = 0; k < 32; ++k) {
           peers.push_back(std::make_unique<PhpSide>(socket));
           ASSERT_TRUE(peers.back()->ok());
           (void)peers.back()->Write(lines);  // refused past the bound: the agent closes
         }
         // Each request ends: those still held are answered (they name no query).
         for (auto& p : peers) {
           if (p->Write("\n").ok()) {
             EXPECT_THAT(p->Finish(), ::testing::AnyOf("", HasSubstr("203")));
           }
         }
         const std::string trace = runPhp({socket, "trace", "env-id:env-token"});
         EXPECT_THAT(trace, HasSubstr("success=true")) << "a small request is always read";
       },
       "payload too large: the request lines and project files the agent holds would pass 16 "
       "MiB"},
      {"project files of 12 profiles waiting for their second sample, 2 x 4 MiB each",
       16 * kMiB + 4 * kMiB,  // the files kept; a YAML file's copy while it is read
       [&] {
         const std::string yaml = "# " + std::string(4 * kMiB - 3, 'y') + "\n";
         const std::string lock(4 * kMiB, 'l');
         for (int k = 0; k < 12; ++k) {
           PhpSide d(socket);
           ASSERT_THAT(d.Begin(signedQuery("files-" + std::to_string(k), 2),
                               "php-8.2, korvane_yml, composer_lock"),
                       HasSubstr("korvane_yml=true&composer_lock=true"))
               << k;
           ASSERT_TRUE(d.Write(YamlBlock(yaml)).ok());
           ASSERT_TRUE(d.Write(LockBlock(lock)).ok());
           ASSERT_TRUE(d.HeaderSection()) << k;
           ASSERT_TRUE(
               d.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1\n").ok());
           (void)d.Finish();
         }
       },
       "[composer.lock] Skipping the file (4194304 bytes): the request lines and project files "
       "the agent holds would pass 16 MiB"},
      {"a profile of 24 MB whose every line is a new call",
       16 * kMiB + kMiB + 32 * kMiB,  // the budget; one read ahead; the graph
       [&] {
         PhpSide d(socket);
         ASSERT_THAT(d.Begin(signedQuery("graph")), HasSubstr("continue=false"));
         ASSERT_TRUE(d.HeaderSection());
         std::string text = "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 5\n";
         for (int i = 0; text.size() < size_t{24 * 1000 * 1000}; ++i) {
           text += fmt::format("f{}==>f{}//1 5\n", i, i + 1);
         }
         ASSERT_TRUE(d.Write(text).ok());
         (void)d.Finish();
       },
       "Error while unmarshalling graph. Profile larger than 32 MiB in memory "
       "(profile-graph-limit)"},
      {"first samples of 32 sub-profiles of one query, each graph waiting for its second",
       // The budget; one read ahead; the graphs of the two workers; those waiting.
       16 * kMiB + kMiB + 2 * 32 * kMiB + 2 * 32 * kMiB,
       [&] {
         const std::string query = signedQuery("waiting", 2);
         for (int k = 0; k < 32; ++k) {
           PhpSide d(socket);
           ASSERT_THAT(d.Begin(query + "&sub_profile=p:" + std::to_string(k)),
                       HasSubstr("continue=true"))
               << k;
           ASSERT_TRUE(d.HeaderSection());
           std::string text = "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 5\n";
           for (int i = 0; text.size() < size_t{1500 * 1000}; ++i) {
             text += fmt::format("s{}f{}==>s{}f{}//1 5\n", k, i, k, i + 1);
           }
           ASSERT_TRUE(d.Write(text).ok());
           (void)d.Finish();
         }
       },
       "] Profile dropped: the graphs of the profiles waiting for their PHP side would pass 64 MiB "
       "in memory (2 x profile-graph-limit)"},
      {"traces of 1 MB under 64 credentials, each waiting for its bucket's flush, then honest "
       "traces",
       // The traces kept, and as much again: room is made by freeing traces
       // in the heap of whichever event loop read them, while the next one
       // may be read by another; the one being read.
       2 * 16 * kMiB + kMiB,
       [&] {
         const std::string fill(1000 * 1000, 't');
         int answered = 0;
         for (int k = 0; k < 64; ++k) {
           PhpSide d(socket);
           ASSERT_TRUE(
               d.Write(TraceMessage(fmt::format("env{}:tok", k), "x-fill: " + fill + "\n")).ok())
               << k;
           answered += d.Finish().find("success=true") != std::string::npos;
         }
         // Room is made from the credentials holding the most, whether a
         // bucket's flush came meanwhile or not: every trace is taken, and a
         // refusal would lock the extension's tracing for 300 s.
         EXPECT_EQ(answered, 64);
         for (int k = 0; k < 5; ++k) {
           const std::string trace = runPhp({socket, "trace", fmt::format("honest{}:tok", k)});
           EXPECT_THAT(trace, HasSubstr("success=true")) << trace;
         }
       },
       "dropped before its"},
  };
  for (const Shape& shape : shapes) {
    Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env);
    ASSERT_TRUE(listening(dir_)) << agent.Stderr();
    // Its threads and first buffers are in place after a first dialogue.
    WriteFile(dir_ / "body.txt", "file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 4\n");
    ASSERT_THAT(runPhp({socket, "profile", signedQuery("warm-up"), dir_ / "body.txt"}),
                HasSubstr("SENT"));
    const int64_t before = memoryKB(agent.pid, "VmRSS") * 1024;
    std::ofstream("/proc/" + std::to_string(agent.pid) + "/clear_refs") << "5";  // the peak, anew
    shape.send();
    const int64_t grown = memoryKB(agent.pid, "VmHWM") * 1024 - before;
    // A sanitizer's own memory grows with the agent's: its builds check the
    // logged refusals only.
    if (korvane::testing::growth::kChecks) {
      EXPECT_LE(grown, shape.bound + kSlack) << shape.name << ": grew by " << grown / kMiB
                                             << " MiB, bound " << shape.bound / kMiB << " MiB";
    }
    ::kill(agent.pid, SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << shape.name;
    EXPECT_NE(agent.Stderr().find(shape.logged), std::string::npos)
        << shape.name << ": not logged: " << shape.logged;
  }
}

// A peer that sends small traces under ever new credentials strings holds
// less per string than a site whose bucket holds a few traces. Credentials
// the service took keep their traces ahead of those it has not taken, and of
// those it took later; the peer's buckets are bounded in number, and so are
// the key pages' query fetches of credentials not taken: every honest trace
// arrives, whether the service refuses the peer, answers the queries route
// for anyone, or takes every trace.
TEST_F(Serve, HonestTracesOutlastAPeerUnderNewCredentials) {
  struct Case {
    const char* name;
    bool queriesForAnyone;  // the queries route answers the peer too
    bool takesEveryTrace;   // the traces route too
  } cases[] = {
      {"the service refuses the peer", false, false},
      {"the service answers the queries route for anyone", true, false},
      {"the service takes every trace", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->ClearRequests();
    const auto honestAuth = [](const standin::Recorded& r) {
      return r.BasicAuth().rfind("honest", 0) == 0;
    };
    service_->SetHandler("POST /apm", [&](const standin::Recorded& r) {
      return honestAuth(r) || c.takesEveryTrace ? standin::Reply{204, "", ""}
                                                : standin::Reply{401, "", ""};
    });
    service_->SetHandler("POST /agent-api/v1/signatures", [&](const standin::Recorded& r) {
      return honestAuth(r) || c.queriesForAnyone ? standin::Reply{200, R"({"signatures":[]})"}
                                                 : standin::Reply{401, ""};
    });
    auto env = env_;
    env["KORVANE_PROFILE_BUFFER_LIMIT"] = "1";
    env["KORVANE_APM_TRACES_THRESHOLD"] = "2";
    env["KORVANE_APM_TIME_THRESHOLD"] = "3600";  // no time flush within the test
    const std::string socket = dir_ / "agent.sock";
    const auto started = std::chrono::steady_clock::now();
    Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env);
    ASSERT_TRUE(listening(dir_)) << agent.Stderr();
    constexpr int kHonest = 5;
    const std::string fill(20000, 'h');
    const auto trace = [&](const std::string& creds, const std::string& lines) {
      PhpSide d(socket);
      EXPECT_TRUE(d.Write(TraceMessage(creds, lines)).ok()) << creds;
      return d.Finish().find("success=true") != std::string::npos;
    };
    const auto honest = [&](int round) {
      for (int k = 0; k < kHonest; ++k) {
        EXPECT_TRUE(trace(fmt::format("honest{}:tok", k),
                          fmt::format("x-mark: honest-{}-{}\nx-fill: {}\n", k, round, fill)))
            << k << " " << round;
      }
    };
    // The honest credentials trace, and the service takes their batches.
    honest(0);
    honest(1);
    ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
      return Occurrences(agent.Stderr(), "APM request successfully sent.") >= kHonest;
    })) << agent.Stderr();
    honest(2);  // waits in the buckets while the peer sends
    // Where the service takes every trace, the peer has each string's first
    // two taken (a batch) before its third waits.
    const int perString = c.takesEveryTrace ? 3 : 1;
    const std::string small(2000, 'p');
    int answered = 0;
    constexpr int kPeer = 600;  // a megabyte of traces and more, under as many credentials
    for (int i = 0; i < kPeer; ++i) {
      for (int k = 0; k < perString; ++k) {
        answered += trace(fmt::format("peer{}:tok", i), "x-fill: " + small + "\n");
      }
    }
    EXPECT_EQ(answered, kPeer * perString);
    honest(3);
    // Each honest batch is uploaded, or found empty, every trace dropped.
    ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
      size_t uploads = 0;
      for (const auto& r : service_->Requests("POST /apm")) uploads += honestAuth(r);
      return uploads + Occurrences(agent.Stderr(), "No trace left to send") >= 2 * kHonest;
    })) << agent.Stderr();
    std::set<std::string> delivered;
    size_t peerFetches = 0;
    std::set<std::string> honestFetches;
    for (const auto& r : service_->Requests("POST /apm")) {
      for (const auto& block : standin::SplitTraceBatch(r.body)) {
        const size_t at = block.find("x-mark: ");
        if (at != std::string::npos)
          delivered.insert(block.substr(at + 8, block.find('\n', at) - at - 8));
      }
    }
    for (const auto& r : service_->Requests("POST /agent-api/v1/signatures")) {
      if (honestAuth(r)) {
        honestFetches.insert(r.BasicAuth());
      } else {
        ++peerFetches;
      }
    }
    for (int k = 0; k < kHonest; ++k) {
      for (int round = 0; round < 4; ++round) {
        EXPECT_TRUE(delivered.count(fmt::format("honest-{}-{}", k, round))) << k << " " << round;
      }
    }
    EXPECT_EQ(honestFetches.size(), static_cast<size_t>(kHonest)) << "their key pages' queries";
    if (!c.takesEveryTrace) {
      // The peer's strings were never taken: they shared one rate, however
      // long the run took.
      const auto elapsed = std::chrono::steady_clock::now() - started;
      EXPECT_LE(peerFetches, static_cast<size_t>(apm::kUnacceptedFetchBurst + 1 +
                                                 elapsed / apm::kUnacceptedFetchInterval));
    }
    ::kill(agent.pid, SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    const std::string log = agent.Stderr();
    EXPECT_THAT(log, HasSubstr("trace buckets dropped")) << "the peer's buckets are bounded";
    EXPECT_THAT(log, Not(HasSubstr("compression (honest")));
    EXPECT_THAT(log, Not(HasSubstr("sampling (honest")));
  }
}

// The service is told how many traces sampling discarded with each batch. A
// batch dropped at the bound while it waits for its upload does not take its
// count with it: the count rides on the bucket's next batch.
TEST_F(Serve, SamplingCountsOfBatchesDroppedAtTheBoundReachTheService) {
  // The service sets the sample rate in its first answer, then holds the
  // uploads until the gate opens.
  Gate gate;
  service_->Push("POST /apm", {200, R"({"sample_rate":0.5})"});
  service_->SetHandler("POST /apm", gate.Holding({204, "", ""}));
  auto env = env_;  // each kept trace its own batch
  env["KORVANE_PROFILE_BUFFER_LIMIT"] = "1";
  const std::string socket = dir_ / "agent.sock";
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env);
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  const auto trace = [&](const std::string& lines) {
    PhpSide d(socket);
    EXPECT_TRUE(d.Write(TraceMessage("env-id:env-token", lines)).ok());
    EXPECT_THAT(d.Finish(), HasSubstr("success=true"));
  };
  trace("");
  ASSERT_TRUE(Process::WhenFilesChange(
      dir_.path(), [&] { return Occurrences(agent.Stderr(), "Releasing APM request.") > 0; }));
  // Half of these are discarded by sampling; the others wait for their upload
  // and fill the bound, which drops the oldest waiting.
  constexpr int kTraces = 120;
  for (int k = 0; k < kTraces; ++k) {
    trace("x-fill: " + apm::testing::RandomText(40 * 1000, k) + "\n");
  }
  gate.Open();
  // Every batch is uploaded, or dropped at the bound; then the last trace,
  // kept, takes any count left.
  const size_t kept =
      kTraces + 1 - Occurrences(agent.Stderr(), "Trace discarded because of its sample rate");
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    const std::string log = agent.Stderr();
    return service_->Requests("POST /apm").size() + Told(log, "dropped before its upload") +
               Occurrences(log, "No trace left to send") >=
           kept;
  })) << kept;
  trace("sample-rate: 0.5\nx-mark: last\n");
  ASSERT_TRUE(service_->WaitForRequests([](const std::vector<standin::Recorded>& rs) {
    return std::any_of(rs.begin(), rs.end(), [](const standin::Recorded& r) {
      return r.body.find("x-mark: last") != std::string::npos;
    });
  }));
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.Stderr();
  ASSERT_THAT(log, HasSubstr("dropped before its upload")) << "the bound was not reached";
  int64_t told = 0;
  for (const auto& r : service_->Requests("POST /apm")) {
    told += std::stoll("0" + r.Header("Korvane-APM-Dropped-Traces"));
  }
  EXPECT_EQ(told,
            static_cast<int64_t>(Occurrences(log, "Trace discarded because of its sample rate")));
}

// Profile-query fetches run on a few tasks whatever the number of credentials
// that trace: a peer sending 2,000 credentials to a service slow to answer
// holds no thread for each. The requests beyond wait their turn.
TEST_F(Serve, ProfileQueryFetchesRunOnAFewTasks) {
  Gate gate;
  service_->SetHandler("POST /agent-api/v1/signatures",
                       gate.Holding({200, R"({"signatures":[]})"}));
  const std::string socket = dir_ / "agent.sock";
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_);
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  const auto threads = [&] { return korvane::testing::ThreadCount(agent.pid); };
  const auto trace = [&](const std::string& credentials) {
    PhpSide d(socket);
    EXPECT_TRUE(d.Write(TraceMessage(credentials)).ok());
    EXPECT_THAT(d.Finish(), HasSubstr("success=true")) << credentials;
  };
  // The agent's own threads are all up once a trace and its fetch went through.
  trace("warm:up-token");
  ASSERT_TRUE(gate.Reached(1));
  const auto before = threads();
  constexpr int kCredentials = 40;
  for (int k = 0; k < kCredentials; ++k) trace(fmt::format("env{}:tok", k));
  ASSERT_TRUE(gate.Reached(4));
  EXPECT_LE(threads(), before + 8) << "a thread per fetch";
  gate.Open();
  EXPECT_TRUE(service_->WaitForRequests("POST /agent-api/v1/signatures", kCredentials + 1))
      << "every bucket has its answer";
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// A service's message is text: markup in it is shown, not obeyed (badly
// nested tags drop no line: exit code 74 comes with its reason), and its
// escape sequences never reach the terminal.
TEST(ServiceText, ShownAsWrittenWithTheRightExitCode) {
  TempDir dir;
  auto s = standin::StandIn::Start({});
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto service = std::move(*s);
  service->SetDefault(
      "GET /agent-api/v1/public-keys",
      {500, R"({"message": "<comment>x</info> \u001b[31mred"})", "application/json"});
  WriteFile(dir / "agent.ini",
            "[korvane]\nserver-id=sid\nserver-token=t\ncollector=" + service->URL() +
                "\nsocket=unix://" + dir.path() + "/agent.sock\n");
  auto r = RunAgent(dir, {"-config", dir / "agent.ini"});
  EXPECT_EQ(r.code, 74) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error while retrieving public keys from API:")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("<comment>x</info> \\x1b[31mred")) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b[31m"))) << r.err;
}

// Kills the daemon when a test ends before it did, so that a failed check
// leaves none behind.
struct KilledAtEnd {
  Process& agent;
  ~KilledAtEnd() {
    if (agent.pid <= 0) return;
    ::kill(agent.pid, SIGKILL);
    (void)agent.Wait();
  }
};

// A one-sample profile sent as the extension sends it, its reply and header
// section read.
void sendProfile(const std::string& socket, const std::string& query) {
  PhpSide d(socket);
  EXPECT_THAT(d.Begin(query), HasSubstr("continue=false")) << query;
  EXPECT_TRUE(d.HeaderSection()) << query;
  EXPECT_TRUE(d.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 7\n").ok())
      << query;
  (void)d.Finish();
}

// The wrapper that runs the daemon as a user of its own, when the test runs
// as root: a limit on processes and threads counts every process of the
// user, which then are the daemon's alone.
std::vector<std::string> asOwnUser(int base) {
  if (::geteuid() != 0) return {};
  const std::string user = std::to_string(base + ::getpid() % 100000);
  return {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
}

// Finished profiles wait on the agent's queue for a few upload tasks, so a
// service that never answers profile uploads holds no thread of the daemon
// per profile, and the queue's bound applies. Past the 100 that wait, a
// profile is dropped with its ERROR line; once the service answers, those
// kept go up.
TEST_F(Serve, ProfileUploadsRunOnAFewTasks) {
  Gate gate;
  service_->SetHandler("POST /agent-api/v1/profile-slots/", gate.Holding({200, "", "text/plain"}));
  const std::string socket = dir_ / "agent.sock";
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_);
  KilledAtEnd killed{agent};
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  const auto profile = [&](int k) { sendProfile(socket, signedQuery(fmt::format("held-{}", k))); };
  // The daemon's threads, one upload under way.
  profile(0);
  ASSERT_TRUE(gate.Reached(1)) << agent.Stderr();
  const long before = korvane::testing::ThreadCount(agent.pid);
  constexpr int kProfiles = 130, kQueued = 100, kUploaders = 4;
  for (int k = 1; k < kProfiles; ++k) profile(k);
  // Told at most once a second, with the count of the others.
  const std::string dropped =
      "] Profile dropped: 100 finished profiles already wait for their upload";
  // At most the queue and the uploads under way keep profiles.
  ASSERT_TRUE(Process::WhenFilesChange(
      dir_.path(),
      [&] { return Told(agent.Stderr(), dropped) >= size_t{kProfiles - kQueued - kUploaders}; }))
      << Told(agent.Stderr(), dropped) << " dropped\n"
      << agent.Stderr().substr(0, 4000);
  ASSERT_TRUE(gate.Reached(kUploaders));
  EXPECT_LE(korvane::testing::ThreadCount(agent.pid), before + 2) << "a thread per upload";

  // The service answers: every profile kept goes up.
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    return Occurrences(agent.Stderr(), "] Uploading profile.\n") == size_t{kProfiles};
  }));
  const size_t lost = Told(agent.Stderr(), dropped);
  gate.Open();
  EXPECT_TRUE(service_->WaitForRequests([&](const std::vector<standin::Recorded>& requests) {
    return std::count_if(requests.begin(), requests.end(), [](const standin::Recorded& r) {
             return r.path.rfind("/agent-api/v1/profile-slots/held-", 0) == 0;
           }) == kProfiles - static_cast<long>(lost);
  })) << lost
      << " dropped";
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    return Occurrences(agent.Stderr(), "Profile uploaded to slot held-") + lost == kProfiles;
  }));
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_EQ(Told(agent.Stderr(), dropped), lost) << "dropped only while the queue was full";
}

// A thread the system refuses, wherever the daemon starts it, ends the daemon
// with its ERROR line and exit code 1, never an abort ("terminate called ...",
// signal 6), under a limit on processes and threads such as a container or a
// service manager sets. The limit counts the processes of the daemon's user
// (root's are not limited): the daemon runs as another one.
TEST_F(Serve, ARefusedThreadEndsTheDaemonWithItsMessage) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit command";
  // That user reads the settings and makes the socket here.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto env = env_;
  env["KORVANE_THREAD_LIMIT"] = "1";
  // That user may not reach the checkout's ThreadSanitizer suppressions.
  env["TSAN_OPTIONS"] = "halt_on_error=1";
  // Threads the daemon may have: each stops it at another place of its start
  // (the settings' timers, the key retrieval, the agent core, the service).
  // The limit counts every process of the user: as root, the daemon runs as
  // a user of its own (nobody may run a database server beside this test).
  for (const int threads : {2, 6, 12, 20}) {
    std::vector<std::string> wrapper = {"/usr/bin/prlimit", fmt::format("--nproc={}", threads)};
    for (std::string& arg : asOwnUser(200000)) wrapper.push_back(std::move(arg));
    Process agent =
        testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env, "", "nproc", wrapper);
    ASSERT_GT(agent.pid, 0);
    const int status = korvane::testing::WaitForEnd(agent.pid, std::chrono::seconds(60));
    agent.pid = -1;
    const std::string err = agent.Stderr();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << threads << " threads: status " << status << "\n"
        << err;
    EXPECT_THAT(err, HasSubstr("Cannot start a thread: Resource temporarily unavailable. The "
                               "system's limit on processes and threads (ulimit -u) or its memory "
                               "is used up; exiting with code 1\n"))
        << threads;
    EXPECT_THAT(err, Not(HasSubstr("terminate called"))) << threads;
    std::filesystem::remove(dir_ / "agent.sock");
  }
}

// Shutting down starts no thread: with the limit on processes and threads
// equal to the daemon's thread count, SIGTERM still lets the finished profiles
// waiting for their upload reach the service, not ending the daemon at once
// with "Cannot start a thread" and exit 1. The daemon's threads are all there
// once profiles finished and their uploads wait for the service; the limit,
// set on the running daemon, counts every process of its user.
TEST_F(Serve, ShutdownAtTheProcessLimitStillDrainsFinishedProfiles) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit command";
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon needs a user of its own";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto env = env_;
  env["TSAN_OPTIONS"] = "halt_on_error=1";
  Gate gate;
  service_->SetHandler("POST /agent-api/v1/profile-slots/", gate.Holding({200, "", "text/plain"}));
  const std::string socket = dir_ / "agent.sock";
  Process agent =
      testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env, "", "nproc", asOwnUser(300000));
  KilledAtEnd killed{agent};
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  // Four uploads held by the service, four waiting on the queue.
  constexpr int kProfiles = 8;
  for (int k = 0; k < kProfiles; ++k) sendProfile(socket, signedQuery(fmt::format("held-{}", k)));
  ASSERT_TRUE(gate.Reached(4)) << agent.Stderr();
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    return Occurrences(agent.Stderr(), "] Uploading profile.\n") == size_t{kProfiles};
  })) << agent.Stderr();
  // Set as the daemon's user: lowering a limit needs no privilege.
  std::string limit;
  for (const std::string& arg : asOwnUser(300000)) limit += arg + " ";
  limit += fmt::format("/usr/bin/prlimit --pid {} --nproc={}", agent.pid,
                       korvane::testing::ThreadCount(agent.pid));
  ASSERT_EQ(std::system(limit.c_str()), 0) << limit;

  ::kill(agent.pid, SIGTERM);
  ASSERT_TRUE(Process::WhenFilesChange(dir_.path(), [&] {
    const std::string err = agent.Stderr();
    return err.find("Gracefully shutting down") != std::string::npos ||
           err.find("Cannot start a thread") != std::string::npos;
  })) << agent.Stderr();
  // The service answers while the daemon drains.
  gate.Open();
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_THAT(err, Not(HasSubstr("Cannot start a thread")));
  EXPECT_EQ(Occurrences(err, "Profile uploaded to slot held-"), size_t{kProfiles}) << err;
  EXPECT_TRUE(service_->WaitForRequests([](const std::vector<standin::Recorded>& requests) {
    return std::count_if(requests.begin(), requests.end(), [](const standin::Recorded& r) {
             return r.path.rfind("/agent-api/v1/profile-slots/held-", 0) == 0;
           }) == kProfiles;
  }));
}

// n connections that never send a byte, as a peer holding them does.
std::vector<std::unique_ptr<net::Conn>> idleConnections(const std::string& socket, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<std::unique_ptr<net::Conn>> idle;
  for (int k = 0; k < n; ++k) {
    auto c = net::Dial("unix", socket, deadline);
    if (!c.ok()) {
      ADD_FAILURE() << k << ": " << c.status().message();
      break;
    }
    idle.push_back(std::move(*c));
  }
  return idle;
}

// Where the open-files limit leaves room for fewer connections than
// max-connections, the lower bound is in force, said once at start: at it a
// connection that waits makes room, and an honest trace is answered beside
// 100 idle connections: the daemon says "Too many connections", never
// "accept: Too many open files".
TEST_F(Serve, TheOpenFilesLimitBoundsTheConnections) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit command";
  const std::string socket = dir_ / "agent.sock";
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_, "", "nofile",
                                 {"/usr/bin/prlimit", "--nofile=128"});
  KilledAtEnd killed{agent};
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  std::smatch said;
  const std::string started = agent.Stderr();
  ASSERT_TRUE(std::regex_search(
      started, said,
      std::regex("Serving at most ([0-9]+) connections at once, not 4096 \\(max-connections\\): "
                 "the open files limit \\(128\\) leaves no more room beside the agent's own "
                 "descriptors\n")))
      << started;
  const std::string bound = said[1];
  EXPECT_LT(std::stoi(bound), 100);
  const auto idle = idleConnections(socket, 100);
  ASSERT_EQ(idle.size(), 100u);
  const std::string out = runPhp({socket, "trace", "env-id:env-token"});
  EXPECT_THAT(out, HasSubstr("success=true")) << out << agent.Stderr();
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_THAT(err, HasSubstr("Too many connections: the limit of " + bound +
                             " (the open files limit) is reached."));
  EXPECT_EQ(Occurrences(err, "Serving at most "), 1u) << "said once";
  EXPECT_THAT(err, Not(HasSubstr("Too many open files")));
}

// The open-files limit at which the daemon serves leaves room, beside its own
// descriptors, for a connection and one more that makes room. Below it the
// daemon refuses to start, its message naming the limit and the least one
// that serves; at that one, honest dialogues are answered beside 100 idle
// connections: a descriptor past the bound accepts the connection that makes
// room while those in service hold the rest. It serves as many connections as
// it has event loops and one more: with one, a newcomer could come while the
// only connection is still being admitted on another loop, and be refused.
TEST_F(Serve, BelowTheOpenFilesFloorTheDaemonRefusesToStartAndAtItServes) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit command";
  const std::string socket = dir_ / "agent.sock";
  const auto withFiles = [](int limit) {
    return std::vector<std::string>{"/usr/bin/prlimit", fmt::format("--nofile={}", limit)};
  };
  const std::regex refusal(
      "Cannot serve: the open files limit \\(([0-9]+)\\) leaves no room for ([0-9]) connections "
      "and "
      "one more to make room beside the agent's own descriptors; it must be at least ([0-9]+)\n");
  // A daemon that serves instead of refusing is ended (a failure).
  const auto refused = [&](int limit) {
    Process p =
        testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_, "", "nofile", withFiles(limit));
    const int status = korvane::testing::WaitForEnd(p.pid, std::chrono::seconds(60));
    p.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << limit << ": status " << status;
    return p.Stderr();
  };
  // The least limit that serves, as the daemon finds it.
  const std::string low = refused(20);
  std::smatch said;
  ASSERT_TRUE(std::regex_search(low, said, refusal)) << low;
  EXPECT_EQ(said[1], "20");
  const std::string fewest = said[2];  // the daemon's loops and one
  EXPECT_GE(std::stoi(fewest), 2);
  const int floor = std::stoi(said[3]);
  EXPECT_GT(floor, 20);

  const std::string below = refused(floor - 1);
  ASSERT_TRUE(std::regex_search(below, said, refusal)) << below;
  EXPECT_EQ(said[1], std::to_string(floor - 1));
  EXPECT_EQ(said[3], std::to_string(floor));
  EXPECT_THAT(below, Not(HasSubstr("Listening on"))) << "refused before the socket";
  struct stat st {};
  EXPECT_NE(::stat(socket.c_str(), &st), 0) << "no socket file";

  Process agent =
      testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env_, "", "nofile", withFiles(floor));
  KilledAtEnd killed{agent};
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("Serving at most " + fewest +
                                        " connections at once, not 4096 "
                                        "(max-connections): the open files limit (" +
                                        std::to_string(floor) + ")"));
  const auto idle = idleConnections(socket, 100);
  ASSERT_EQ(idle.size(), 100u);
  const std::string trace = runPhp({socket, "trace", "env-id:env-token"});
  EXPECT_THAT(trace, HasSubstr("success=true")) << trace << agent.Stderr();
  WriteFile(dir_ / "body.txt", "file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 42\n");
  const std::string profile =
      runPhp({socket, "profile", signedQuery("at-the-floor"), dir_ / "body.txt"});
  EXPECT_THAT(profile, HasSubstr("SENT")) << profile << agent.Stderr();
  EXPECT_TRUE(service_->WaitForRequests("POST /agent-api/v1/profile-slots/at-the-floor", 1))
      << agent.Stderr();
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("Too many open files")));
}

// Trace batches waiting for a service that takes their body and never
// answers stay within profile-buffer-limit with the traces not yet compressed:
// past it the oldest waiting batch is dropped, and every trace is still taken.
TEST_F(Serve, TraceBatchesWaitingForAStalledServiceStayWithinTheBound) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kSlack = 16 * kMiB;  // the allocator's and the threads' own
  service_->SetDefault("POST /apm", {200, "", "application/json", {}, {}, /*stall=*/true});
  auto env = env_;  // each trace its own batch
  env["KORVANE_PROFILE_BUFFER_LIMIT"] = "16";
  const std::string socket = dir_ / "agent.sock";
  Process agent = testing::Start(dir_, {"-config", dir_ / "agent.ini"}, env);
  ASSERT_TRUE(listening(dir_)) << agent.Stderr();
  // Its threads, and a first upload held by the service.
  ASSERT_THAT(runPhp({socket, "trace", "env-id:env-token"}), HasSubstr("success=true"));
  ASSERT_TRUE(service_->WaitForRequests("POST /apm", 1));
  const int64_t before = memoryKB(agent.pid, "VmRSS") * 1024;
  std::ofstream("/proc/" + std::to_string(agent.pid) + "/clear_refs") << "5";  // the peak, anew
  // 80 MB sent, about 60 MB once compressed.
  const std::string fill = apm::testing::RandomText(256 * 1000, 1);
  constexpr int kTraces = 320;
  int answered = 0;
  for (int k = 0; k < kTraces; ++k) {
    PhpSide d(socket);
    ASSERT_TRUE(d.Write(TraceMessage("env-id:env-token", "x-fill: " + fill + "\n")).ok()) << k;
    answered += d.Finish().find("success=true") != std::string::npos;
  }
  const int64_t grown = memoryKB(agent.pid, "VmHWM") * 1024 - before;
  EXPECT_EQ(answered, kTraces);
  if (korvane::testing::growth::kChecks) {
    EXPECT_LE(grown, 16 * kMiB + kMiB + kSlack) << "grew by " << grown / kMiB << " MiB";
  }
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(),
              HasSubstr("Batch of 1 traces dropped before its upload (env-id:env-t)"));
}

}  // namespace
}  // namespace korvane::agentserver
