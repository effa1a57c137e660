// Copyright korvane authors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cli/cli_testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::Reply;

// korvane curl against a stand-in that plays both the service and the profiled page.
class CurlCommandTest : public CliServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CliServiceTest::SetUp());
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
