// Copyright korvane authors.
//
// Error reports and completion through an application run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/application.h"
#include "console/errors.h"
#include "console/reporting.h"
#include "console/startup.h"
#include "testing/report_receiver.h"

namespace korvane::console {
namespace {

using korvane::testing::ReportReceiver;
using ::testing::HasSubstr;
using ::testing::Not;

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
    fail->Action = [](Context&) -> Err {
      return std::make_shared<ExitError>("configuration broken", 78);
    };
    a->Commands = {fail};
    return a;
  }
  std::shared_ptr<io::StringWriter> out_, err_;
  std::function<void(int)> saved_;
  std::vector<int> codes_;
};

TEST_F(AppRun, AReportedFailureKeepsItsExitCodeAndShowsItsId) {
  ReportReceiver rx;
  auto a = app(rx.DSN());
  a->SetRavenExtra("team", "core");
  a->Run({"demo", "fail"});
  auto bodies = rx.Bodies();
  ASSERT_FALSE(bodies.empty());
  auto ev = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(ev["message"], "configuration broken");
  EXPECT_EQ(ev["release"], "1.0.0");
  EXPECT_EQ(ev["extra"]["team"], "core");
  ASSERT_FALSE(codes_.empty());
  EXPECT_EQ(codes_[0], 78);
  EXPECT_THAT(err_->str(), HasSubstr("configuration broken"));
  EXPECT_THAT(err_->str(),
              HasSubstr("Error reported as #" + ev["event_id"].get<std::string>() + "\n"));

  // A usage error is never reported.
  size_t before = rx.Bodies().size();
  codes_.clear();
  app(rx.DSN())->Run({"demo", "fail", "--no-such-flag"});
  EXPECT_EQ(rx.Bodies().size(), before);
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
