// Copyright korvane authors.
//
// Traces end to end: PHP with the built extension sends trace messages to the
// real agent core, whose trace intake reads them, batches them and hands them
// to the trace sender, which uploads them to the stand-in service. The uploaded
// blocks are the agent reader's view of each message. One php-cgi request with
// known server variables (and a forged line feed), then one php-fpm worker
// driven by cgi-fcgi whose sample rate the stand-in service sets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/apm/trace_sender.h"
#include "client/http/agent_service.h"
#include "client/http/client.h"
#include "client/probe/agent.h"
#include "client/probe/source.h"
#include "src/probe/e2e_php.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// "key: value" lines of one uploaded trace block.
std::map<std::string, std::string> Fields(const std::string& block) {
  std::map<std::string, std::string> fields;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

class TraceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
    char tmpl[] = "/tmp/kvntraceXXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/index.php")
        << "<?php\necho 'ok';\n"
           "if (function_exists('fastcgi_finish_request')) fastcgi_finish_request();\n";
    auto service = standin::StandIn::Start({});
    ASSERT_TRUE(service.ok()) << service.status().message();
    service_ = std::move(*service);
    // Every trace makes a batch of its own, so uploads follow requests closely.
    setenv("KORVANE_APM_TRACES_THRESHOLD", "1", 1);
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    agent_ = probe::NewAgent({"agent-1"}, spec, clientapp::PublicKeys{}, nullptr, log_.logger(),
                             probe::AgentOptions{});
    unsetenv("KORVANE_APM_TRACES_THRESHOLD");
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(probe::Source("unix://" + dir_ + "/agent.sock")).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
    setenv("KORVANE_APM_COLLECTOR", service_->URL().c_str(), 1);
    api_ = http::NewAgentService(service_->URL(), "agent-1", "token",
                                 http::NewClient("agent-1", "token", 5s, log_.logger()));
    unsetenv("KORVANE_APM_COLLECTOR");
    sender_ = std::make_shared<apm::TraceSender>();
    sender_->Init(agent_->APM, api_, nullptr, log_.logger(), 1);
    sender_->StartWithWorkerCount(1);
  }
  void TearDown() override {
    fpm_.reset();
    sender_.reset();
    api_.reset();
    if (agent_) {
      (void)agent_->Close();
      accept_.join();
    }
    if (service_) service_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> Settings() const {
    return {"-d", std::string("extension=") + KVN_SO_PATH,
            "-d", "korvane.apm_enabled=1",
            "-d", "korvane.agent_socket=unix://" + dir_ + "/agent.sock",
            "-d", "korvane.server_id=env1",
            "-d", "korvane.server_token=tok1",
            "-d", "korvane.log_level=4",
            "-d", "korvane.log_file=" + dir_ + "/korvane.log"};
  }

  // The trace blocks uploaded so far, with the credentials of their upload.
  std::vector<std::pair<std::string, std::string>> Uploaded() {
    std::vector<std::pair<std::string, std::string>> blocks;
    for (const auto& request : service_->Requests("POST /apm")) {
      // The stand-in's server inflates a gzip body as it reads it.
      auto inflated = standin::Gunzip(request.body);
      const std::string body = inflated.ok() ? *inflated : request.body;
      for (auto& block : standin::SplitTraceBatch(body))
        blocks.emplace_back(request.BasicAuth(), block);
    }
    return blocks;
  }
  // The blocks uploaded once there are at least n (or after a generous bound).
  std::vector<std::pair<std::string, std::string>> WaitForUploads(size_t n) {
    service_->WaitForRequests([&](const std::vector<standin::Recorded>& requests) {
      size_t blocks = 0;
      for (const auto& request : requests) {
        if (request.method + " " + request.path != "POST /apm") continue;
        auto inflated = standin::Gunzip(request.body);
        blocks += standin::SplitTraceBatch(inflated.ok() ? *inflated : request.body).size();
      }
      return blocks >= n;
    });
    return Uploaded();
  }

  testing::CapturedLog log_;
  std::string dir_;
  std::unique_ptr<standin::StandIn> service_;
  std::shared_ptr<probe::Agent> agent_;
  std::shared_ptr<http::AgentService> api_;
  std::shared_ptr<apm::TraceSender> sender_;
  std::thread accept_;
  std::unique_ptr<e2e::Child> fpm_;
};

// One php-cgi request whose trace the agent reads: request values arrive
// whole, a forged line stays inside the URI, a bad propagated id is dropped.
TEST_F(TraceEndToEnd, CgiRequestAsTheAgentReadsIt) {
  std::vector<std::string> args = {"php-cgi", "-n"};
  for (const auto& s : Settings()) args.push_back(s);
  e2e::ProcessRun o = e2e::RunCommand(
      args, {"REDIRECT_STATUS=1", "REQUEST_METHOD=POST",
             "SCRIPT_FILENAME=" + dir_ + "/www/index.php", "SCRIPT_NAME=/index.php",
             "HTTP_HOST=shop.example", "REQUEST_URI=/cart\nkorvane-auth: evil:evil\nsample-rate: 7",
             "HTTP_X_KORVANE_TRACE=trace_id=Parent42&span_id=bad%0Aid"});
  ASSERT_NE(o.out.find("ok"), std::string::npos) << o.out;
  auto blocks = WaitForUploads(1);
  ASSERT_EQ(blocks.size(), 1u) << log_.text() << ReadFile(dir_ + "/korvane.log");
  EXPECT_EQ(blocks[0].first, "env1:tok1");
  auto fields = Fields(blocks[0].second);
  EXPECT_EQ(fields["uri"], "/cart%0Akorvane-auth: evil:evil%0Asample-rate: 7") << blocks[0].second;
  EXPECT_EQ(fields["sample-rate"], "1.000000");
  EXPECT_EQ(fields["file"], "/index.php");
  EXPECT_EQ(fields["http-host"], "shop.example");
  EXPECT_EQ(fields["method"], "POST");
  EXPECT_EQ(fields["response-code"], "200");
  EXPECT_EQ(fields["parent-trace-id"], "Parent42");
  EXPECT_EQ(fields.count("parent-span-id"), 0u);
  EXPECT_EQ(fields["language"], "php");
  EXPECT_EQ(fields["os"], "Linux");
  EXPECT_EQ(fields["version"], "1.54.0");
  EXPECT_EQ(fields["capabilities"], "trace, profile");
  EXPECT_EQ(fields["trace-id"].size(), 9u);
  EXPECT_EQ(fields["runtime"].rfind("PHP 8.", 0), 0u) << fields["runtime"];
  EXPECT_NE(fields["runtime"].find("(cgi-fcgi)"), std::string::npos);
  EXPECT_GT(std::stod(fields["timestamp"]), 1.6e9);
  EXPECT_FALSE(fields["mu"].empty());
  EXPECT_EQ(fields.count("korvane-auth"), 0u);  // kept apart as the credentials
  std::string log = ReadFile(dir_ + "/korvane.log");
  EXPECT_NE(log.find("APM: config-version updated to"), std::string::npos) << log;
  EXPECT_EQ(log.find("Locking"), std::string::npos) << log;
}

// A script that sets a decimal-comma locale is still in it when its trace is
// written and the agent's reply read: the agent takes the trace, and a later
// process reads the rates the service set as they were sent. The locale is
// made for the test and reached through LOCPATH.
TEST_F(TraceEndToEnd, ScriptInADecimalCommaLocale) {
  if (!testing::HasLocaledef()) GTEST_SKIP() << "localedef is not installed";
  ASSERT_TRUE(testing::MakeUtf8Locale(dir_, "de_DE"));
  service_->SetDefault("POST /apm",
                       standin::Reply{200,
                                      R"({"sample_rate": 0.5, "extended_sample_rate": 0.25,)"
                                      R"( "key_pages": [], "span_time_threshold": 0})",
                                      "application/json"});
  std::ofstream(dir_ + "/www/locale.php")
      << "<?php\necho setlocale(LC_ALL, 'de_DE.UTF-8'), ' ', sprintf('%.1f', 1.5), \"\\n\";\n";
  auto request = [&](const std::string& uri) {
    std::vector<std::string> args = {"php-cgi", "-n"};
    for (const auto& s : Settings()) args.push_back(s);
    return e2e::RunCommand(args,
                           {"LOCPATH=" + dir_, "REDIRECT_STATUS=1", "REQUEST_METHOD=GET",
                            "SCRIPT_FILENAME=" + dir_ + "/www/locale.php", "REQUEST_URI=" + uri});
  };
  // The script's own output shows the locale in force.
  e2e::ProcessRun first = request("/first");
  ASSERT_NE(first.out.find("de_DE.UTF-8 1,5"), std::string::npos) << first.out;
  auto blocks = WaitForUploads(1);
  ASSERT_EQ(blocks.size(), 1u) << log_.text() << ReadFile(dir_ + "/korvane.log");
  auto fields = Fields(blocks[0].second);
  EXPECT_EQ(fields["uri"], "/first");
  EXPECT_EQ(fields["sample-rate"], "1.000000");
  const std::string& timestamp = fields["timestamp"];
  ASSERT_EQ(timestamp.find_first_not_of("0123456789."), std::string::npos) << timestamp;
  ASSERT_EQ(timestamp.size() - timestamp.find('.'), 7u) << timestamp;
  EXPECT_GT(std::stod(timestamp), 1.6e9);
  // The upload's answer gives the agent the service's rates; a new process gets them
  // with its first reply.
  ASSERT_TRUE(log_.WaitFor("Releasing APM request.")) << log_.text();
  ASSERT_NE(request("/second").out.find("de_DE.UTF-8 1,5"), std::string::npos);
  const std::string log = ReadFile(dir_ + "/korvane.log");
  EXPECT_NE(log.find("APM: sample-rate updated to \"0.5\""), std::string::npos) << log;
  EXPECT_NE(log.find("APM: extended-sample-rate updated to \"0.25\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Locking"), std::string::npos) << log;
  EXPECT_FALSE(log_.Contains("Invalid APM payload")) << log_.text();
}

// Requests that are traced but not profiled still name their controller and
// framework, with the engine's executor (no opcache, or opcache without its JIT)
// as with the JIT: dispatchers shaped like Symfony's and Laravel's, each run in
// php-cgi under the three set-ups, read back as the agent uploads them.
TEST_F(TraceEndToEnd, TracedRequestsNameTheirController) {
  // Both print whether opcache's JIT was on, so that each set-up is known to be the one asked for.
  std::ofstream(dir_ + "/www/symfony.php") << R"(<?php
namespace Symfony\Component\HttpKernel\Event {
  class KernelEvent { private $requestType = 1; }
  class ControllerEvent extends KernelEvent { function setController($c) {} }
}
namespace App\Controller { class Shop { function index() { return 'ok'; } } }
namespace {
  for ($i = 0; $i < 200; $i++) {
    (new Symfony\Component\HttpKernel\Event\ControllerEvent)->setController([new App\Controller\Shop, 'index']);
  }
  echo 'ok jit=', (int) (function_exists('opcache_get_status') && (opcache_get_status(false)['jit']['on'] ?? false));
}
)";
  std::ofstream(dir_ + "/www/laravel.php") << R"(<?php
namespace Illuminate\Routing {
  class ControllerDispatcher { function dispatch($route, $controller, $method) { return $controller->{$method}(); } }
}
namespace App\Http\Controllers { class Home { function index() { return 'ok'; } } }
namespace {
  for ($i = 0; $i < 200; $i++) {
    (new Illuminate\Routing\ControllerDispatcher)->dispatch('route', new App\Http\Controllers\Home, 'index');
  }
  echo 'ok jit=', (int) (function_exists('opcache_get_status') && (opcache_get_status(false)['jit']['on'] ?? false));
}
)";
  struct SetUp {
    std::string name;
    std::vector<std::string> settings;
    bool jit;
  };
  std::vector<SetUp> setups = {{"plain", {}, false}};
  if (std::system("php -n -d zend_extension=opcache.so -r "
                  "'exit(function_exists(\"opcache_get_status\") ? 0 : 1);'"
                  " > /dev/null 2>&1") == 0) {
    const std::vector<std::string> opcache = {"-d", "zend_extension=opcache.so", "-d",
                                              "opcache.enable=1"};
    std::vector<std::string> off = opcache, on = opcache;
    off.insert(off.end(), {"-d", "opcache.jit=disable"});
    on.insert(on.end(), {"-d", "opcache.jit=tracing", "-d", "opcache.jit_buffer_size=16M"});
    setups.push_back({"opcache", off, false});
    setups.push_back({"jit", on, true});
  }
  struct Framework {
    std::string script;
    std::string controller;
  } frameworks[] = {{"symfony", "App\\Controller\\Shop::index"},
                    {"laravel", "App\\Http\\Controllers\\Home::index"}};
  size_t runs = 0;
  for (const SetUp& setup : setups) {
    for (const Framework& framework : frameworks) {
      std::vector<std::string> args = {"php-cgi", "-n"};
      args.insert(args.end(), setup.settings.begin(), setup.settings.end());
      for (const auto& s : Settings()) args.push_back(s);
      e2e::ProcessRun o =
          e2e::RunCommand(args, {"REDIRECT_STATUS=1", "REQUEST_METHOD=GET",
                                 "SCRIPT_FILENAME=" + dir_ + "/www/" + framework.script + ".php",
                                 "REQUEST_URI=/" + framework.script + "/" + setup.name});
      ASSERT_NE(o.out.find(std::string("ok jit=") + (setup.jit ? "1" : "0")), std::string::npos)
          << setup.name << " " << framework.script << ": " << o.out;
      runs++;
    }
  }
  auto blocks = WaitForUploads(runs);
  ASSERT_EQ(blocks.size(), runs) << log_.text() << ReadFile(dir_ + "/korvane.log");
  std::map<std::string, std::map<std::string, std::string>> by_uri;
  for (const auto& [credentials, block] : blocks) {
    auto fields = Fields(block);
    by_uri[fields["uri"]] = fields;
  }
  for (const SetUp& setup : setups) {
    for (const Framework& framework : frameworks) {
      const std::string uri = "/" + framework.script + "/" + setup.name;
      ASSERT_EQ(by_uri.count(uri), 1u) << uri;
      EXPECT_EQ(by_uri[uri]["controller-name"], framework.controller) << uri;
      EXPECT_EQ(by_uri[uri]["framework"], framework.script) << uri;
    }
  }
}

// One php-fpm worker keeps its tracing configuration across requests: the
// first trace is sent at rate 1, the service answers its upload with rate 0.5,
// the worker learns it from the agent's next reply and samples by it.
TEST_F(TraceEndToEnd, FpmWorkerSamplesAtTheServiceRate) {
  if (access("/usr/sbin/php-fpm8.2", X_OK) != 0 ||
      std::system("cgi-fcgi > /dev/null 2>&1; test $? -ne 127") != 0) {
    GTEST_SKIP() << "php-fpm8.2 or cgi-fcgi missing";
  }
  service_->SetDefault("POST /apm",
                       standin::Reply{200,
                                      R"({"sample_rate": 0.5, "extended_sample_rate": 0,)"
                                      R"( "key_pages": [], "span_time_threshold": 0})",
                                      "application/json"});
  // The master logs to the pipe the test reads: it is ready once it says so.
  std::ofstream(dir_ + "/fpm.conf") << "[global]\nerror_log = /proc/self/fd/2\ndaemonize = no\n"
                                    << "[www]\nlisten = " << dir_ << "/fpm.sock\npm = static\n"
                                    << "pm.max_children = 1\nclear_env = no\n";
  std::vector<std::string> args = {"/usr/sbin/php-fpm8.2", "-n", "-F", "-R", "-y",
                                   dir_ + "/fpm.conf",     "-p", dir_};
  for (const auto& s : Settings()) args.push_back(s);
  fpm_ = std::make_unique<e2e::Child>(args);
  ASSERT_TRUE(fpm_->WaitForOutput("ready to handle connections")) << fpm_->Err();
  auto request = [&](int n) {
    return e2e::RunCommand(
        {"cgi-fcgi", "-bind", "-connect", dir_ + "/fpm.sock"},
        {"REQUEST_METHOD=GET", "SCRIPT_FILENAME=" + dir_ + "/www/index.php",
         "SCRIPT_NAME=/index.php", "REQUEST_URI=/index.php?n=" + std::to_string(n),
         "QUERY_STRING=n=" + std::to_string(n), "HTTP_HOST=fpm.example"});
  };
  const std::string streams = "Found network based probe stream";
  e2e::ProcessRun first = request(0);
  ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out << fpm_->Err();
  // The first upload brings the service's rate to the agent.
  ASSERT_EQ(WaitForUploads(1).size(), 1u) << log_.text();
  // The sender applies the answer's configuration before it releases the request.
  ASSERT_TRUE(log_.WaitFor("Releasing APM request.")) << log_.text();
  ASSERT_NE(agent_->APM->getBucketLabelAndVersion("env1:tok1").second, "_default_");
  for (int n = 1; n < 100; n++) ASSERT_NE(request(n).out.find("ok"), std::string::npos) << n;

  std::string log = ReadFile(dir_ + "/korvane.log");
  const size_t traced = Count(log, streams);
  // Request 1 still traces at rate 1 and gets the new configuration; 98 follow at 0.5.
  EXPECT_GE(traced, 2u + 20u) << log;
  EXPECT_LE(traced, 2u + 78u) << log;
  EXPECT_EQ(Count(log, "APM: sample-rate updated to \"0.5\""), 1u) << log;
  EXPECT_EQ(log.find("Locking"), std::string::npos) << log;
  // The agent keeps every trace at the bucket's rate; only the one sent at the
  // old rate may be re-sampled away.
  auto blocks = WaitForUploads(traced - 1);
  EXPECT_GE(blocks.size(), traced - 1);
  EXPECT_LE(blocks.size(), traced);
  for (const auto& [credentials, block] : blocks) {
    auto fields = Fields(block);
    EXPECT_EQ(credentials, "env1:tok1");
    EXPECT_EQ(fields["uri"], "/index.php?n=?") << block;
    EXPECT_NE(fields["runtime"].find("(fpm-fcgi)"), std::string::npos) << block;
    EXPECT_EQ(fields.count("php-fastcgi_finish_request"), 1u) << block;
  }
}

}  // namespace
}  // namespace korvane
