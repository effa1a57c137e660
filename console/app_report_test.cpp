// Copyright korvane authors.
//
// Error reports and completion through an application run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "console/application.h"
#include "console/errors.h"
#include "console/reporting.h"
#include "console/startup.h"

namespace korvane::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Receiver {
 public:
  Receiver() {
    server_.Post(R"(/api/(\d+)/store/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      bodies_.push_back(req.body);
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  std::string DSN() const { return "http://pubkey@127.0.0.1:" + std::to_string(port_) + "/7"; }
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

class AppRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Startup();
    out_ = std::make_shared<io::StringWriter>();
    err_ = std::make_shared<io::StringWriter>();
    RemapOutput(out_, err_);
    StdConsole()->SetDecorated(false);
    saved_ = ExitFunc();
    ExitFunc() = [this](int code) { codes_.push_back(code); };
  }
  void TearDown() override {
    ExitFunc() = saved_;
    unsetenv("COMP_LINE");
    unsetenv("COMP_POINT");
  }
  std::unique_ptr<Application> app(const std::string& dsn) {
    auto a = std::make_unique<Application>();
    a->Name = "demo";
    a->HelpName = "demo";
    a->Version = "1.0.0";
    a->SentryOptions.DSN = dsn;
    auto fail = std::make_shared<Command>();
    fail->Name = "fail";
    fail->Usage = "Fails with a configuration error";
    fail->Action = [](Context&) -> Err { return std::make_shared<ExitError>("configuration broken", 78); };
    a->Commands = {fail};
    return a;
  }
  std::shared_ptr<io::StringWriter> out_, err_;
  std::function<void(int)> saved_;
  std::vector<int> codes_;
};

TEST_F(AppRun, AReportedFailureKeepsItsExitCodeAndShowsItsId) {
  Receiver rx;
  auto a = app(rx.DSN());
  a->SetRavenExtra("team", "core");
  a->Run({"demo", "fail"});
  auto bodies = rx.bodies();
  ASSERT_FALSE(bodies.empty());
  auto ev = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(ev["message"], "configuration broken");
  EXPECT_EQ(ev["release"], "1.0.0");
  EXPECT_EQ(ev["extra"]["team"], "core");
  ASSERT_FALSE(codes_.empty());
  EXPECT_EQ(codes_[0], 78);
  EXPECT_THAT(err_->str(), HasSubstr("configuration broken"));
  EXPECT_THAT(err_->str(), HasSubstr("Error reported as #" + ev["event_id"].get<std::string>() + "\n"));

  // A usage error is never reported.
  size_t before = rx.bodies().size();
  codes_.clear();
  app(rx.DSN())->Run({"demo", "fail", "--no-such-flag"});
  EXPECT_EQ(rx.bodies().size(), before);
  ASSERT_FALSE(codes_.empty());
  EXPECT_EQ(codes_[0], 1);
}

TEST_F(AppRun, NoReportWithoutAnAddress) {
  app("")->Run({"demo", "fail"});
  ASSERT_FALSE(codes_.empty());
  EXPECT_EQ(codes_[0], 78);
  EXPECT_THAT(err_->str(), Not(HasSubstr("Error reported as")));
}

TEST_F(AppRun, CompletionOfTheApplicationsTree) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"demo fa", "fail\n"},
      {"demo -v ", "1\n2\n3\n4\n"},
      {"demo --verb", "--verbose\n"},
      {"demo self:ver", "version\n"},
  };
  for (const Case& c : cases) {
    setenv("COMP_LINE", c.line, 1);
    out_->clear();
    app("")->Run({"demo", "self:autocomplete", "demo", "x", "demo"});
    EXPECT_EQ(out_->str(), c.want) << c.line;
  }
}

}  // namespace
}  // namespace korvane::console
