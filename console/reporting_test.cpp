// Copyright korvane authors.

#include "console/reporting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/startup.h"
#include "testing/report_receiver.h"

namespace korvane::console {
namespace {

using korvane::testing::ReportReceiver;
using ::testing::HasSubstr;
using ::testing::Not;

class Reporting : public ::testing::Test {
 protected:
  void SetUp() override { Startup(); }
  ReportSource source(const std::string& dsn) {
    ReportSource src;
    src.Options.DSN = dsn;
    src.AppVersion = "1.2.3";
    src.BuildDate = "2026-12-14T10:00:00Z";
    src.Args = {"demo",
                "--client-token=abc123",
                "--server-token",
                "xyz789",
                "--http-proxy=http://user:pw456@proxy:3128",
                "--name",
                "visible",
                "run"};
    src.Extra = {{"team", "core"}};
    src.User = {{"id", "u1"}};
    src.Modules = {{"fmt", "9.1.0"}};
    return src;
  }
};

TEST_F(Reporting, EventReachesTheServerWithSecretsMasked) {
  ReportReceiver rx;
  DefaultLogger()->AddDebug("crumb before the failure");
  Err inner = NewError("inner failure");
  Err outer = Wrap(inner, "outer step");
  Err got = handleSentryReporting(source(rx.DSN("pubkey:seckey")), outer);

  auto reports = rx.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, "/api/42/store/");
  EXPECT_THAT(reports[0].Header("X-Sentry-Auth"), HasSubstr("sentry_version=7"));
  EXPECT_THAT(reports[0].Header("X-Sentry-Auth"), HasSubstr("sentry_key=pubkey"));
  const std::string body = reports[0].body;
  for (const char* secret : {"abc123", "xyz789", "pw456"})
    EXPECT_THAT(body, Not(HasSubstr(secret)));
  auto ev = nlohmann::json::parse(body);

  auto* reported = dynamic_cast<const sentryReportedError*>(got.get());
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->ID, ev["event_id"]);
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(got->Error(), "outer step: inner failure");

  EXPECT_EQ(ev["message"], "outer step: inner failure");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["release"], "1.2.3");
  EXPECT_EQ(ev["environment"], "stable");
  // Innermost first; the outer value without the inner text.
  auto& exc = ev["exception"]["values"];
  ASSERT_EQ(exc.size(), 2u);
  EXPECT_EQ(exc[0]["value"], "inner failure");
  EXPECT_EQ(exc[1]["value"], "outer step");
  auto& frames = exc[1]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // Outermost call first: the failing test body is last; ours is in-app.
  EXPECT_THAT(frames.back()["function"].get<std::string>(), HasSubstr("EventReachesTheServer"));
  EXPECT_EQ(frames.back()["in_app"], true);
  EXPECT_FALSE(frames.back().contains("context_line"));

  EXPECT_EQ(
      ev["extra"]["os.ARGS"],
      nlohmann::json({"demo", "--client-token=****", "--server-token", "****",
                      "--http-proxy=http://user:****@proxy:3128", "--name", "visible", "run"}));
  EXPECT_EQ(ev["extra"]["BUILD_TIME"], "2026-12-14T10:00:00Z");
  EXPECT_EQ(ev["extra"]["team"], "core");
  EXPECT_TRUE(ev["extra"].contains("env.CWD"));
  EXPECT_EQ(ev["user"]["id"], "u1");
  EXPECT_EQ(ev["modules"]["fmt"], "9.1.0");
  EXPECT_TRUE(ev["tags"].contains("os.name"));
  bool found = false;
  for (auto& c : ev["breadcrumbs"]["values"])
    found |= c["message"] == "crumb before the failure" && c["level"] == "debug";
  EXPECT_TRUE(found) << ev["breadcrumbs"].dump();
}

TEST_F(Reporting, LevelsFollowSeverityAndPanics) {
  ReportReceiver rx;
  handleSentryReporting(source(rx.DSN()), std::make_shared<ExitError>("careful", 2, 4));
  handleSentryReporting(source(rx.DSN()),
                        WrapPanic(std::make_exception_ptr(std::runtime_error("boom"))));
  auto bodies = rx.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(bodies[0])["level"], "warning");
  auto panic = nlohmann::json::parse(bodies[1]);
  EXPECT_EQ(panic["level"], "fatal");
  EXPECT_EQ(panic["exception"]["values"][0]["value"], "panic: boom");
}

TEST_F(Reporting, NothingIsSentWithoutAddressForSkippedErrorsOrOnFailure) {
  ReportReceiver rx;
  Err e = std::make_shared<ExitError>("config", 78);
  EXPECT_EQ(handleSentryReporting(source(""), e), e);
  Err usage = std::make_shared<IncorrectUsageError>(e);
  EXPECT_EQ(handleSentryReporting(source(rx.DSN()), usage), usage);
  Err skipped = Wrap(SkipErrorReporting(NewError("x")), "y");
  EXPECT_EQ(handleSentryReporting(source(rx.DSN()), skipped), skipped);
  EXPECT_EQ(rx.Bodies().size(), 0u);

  // A refused or failed delivery leaves the error without a report id.
  ReportReceiver refusing(500);
  EXPECT_EQ(handleSentryReporting(source(refusing.DSN()), e), e);
  EXPECT_EQ(refusing.Bodies().size(), 1u);
  ReportSource closed = source("http://k@127.0.0.1:1/42");
  closed.Limits.connect = std::chrono::milliseconds(2000);
  EXPECT_EQ(handleSentryReporting(closed, e), e);
}

TEST(SentryDSN, Parse) {
  auto d = ParseSentryDSN("https://pub:sec@sentry.example.com:8443/base/7");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->StoreURL(), "https://sentry.example.com:8443/base/api/7/store/");
  EXPECT_EQ(d->publicKey, "pub");
  EXPECT_EQ(d->secretKey, "sec");
  EXPECT_TRUE(ParseSentryDSN("http://k@127.0.0.1:9000/1").ok());
  EXPECT_TRUE(ParseSentryDSN("http://k@[::1]:9000/1").ok());
  for (const char* bad :
       {"http://k@sentry.example.com/1", "ftp://k@127.0.0.1/1", "https://sentry.example.com/1",
        "https://k@host", "https://k@/1", "k@host/1"}) {
    auto r = ParseSentryDSN(bad);
    EXPECT_FALSE(r.ok()) << bad;
    // The address holds a key: errors never quote it.
    if (!r.ok()) {
      EXPECT_THAT(r.status().message(), Not(HasSubstr("k@"))) << bad;
    }
  }
}

TEST(Reports, MaskArgs) {
  EXPECT_EQ(
      MaskArgs({"p", "-token", "t", "--api-key=x", "--keys-only", "a", "--auth", "--password="},
               {"my-flag"}),
      (std::vector<std::string>{"p", "-token", "****", "--api-key=****", "--keys-only", "a",
                                "--auth", "****"}));
  EXPECT_EQ(MaskArgs({"--my-flag=v", "https://u:p@h/x"}, {"my-flag"}),
            (std::vector<std::string>{"--my-flag=****", "https://u:****@h/x"}));
  EXPECT_EQ(lcp({"korvane::console::", "korvane::agent::", "korvane::console::x::"}), "korvane::");
  EXPECT_EQ(lcp({}), "");
}

}  // namespace
}  // namespace korvane::console
