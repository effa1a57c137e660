// Copyright korvane authors.
//
// What the client's tests share: the korvane program run as a child, and the
// fixtures of the tests that run it or drive a configuration in this process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/cli/config.h"
#include "base/io.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs the korvane binary with a private home and no inherited client settings;
// under wrapper (a program and its arguments, such as prlimit's) when one is given.
RunResult korvane(const std::vector<std::string>& args, const std::string& home,
                  const std::string& input = "", const std::vector<std::string>& env = {},
                  const std::string& cwd = "", const std::vector<std::string>& wrapper = {});

std::string fileText(const std::string& path);
// The permission bits of path itself (a link is not followed); 0 when it is missing.
mode_t modeOf(const std::string& path);

// A private home folder for each test.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string home_;
};

// A private home and the stand-in service, which each test scripts.
class CliServiceTest : public CliTest {
 protected:
  void SetUp() override;
  std::unique_ptr<standin::StandIn> service_;
};

// The summary, run in this process against a scripted service.
class SummaryTest : public ::testing::Test {
 protected:
  static Config& config();

  void SetUp() override;
  void TearDown() override;

  std::string logText_;
  testing::CountingClock clock_;
  std::unique_ptr<standin::StandIn> service_;
  std::shared_ptr<io::StringWriter> out_, err_;
};

}  // namespace korvane::cli
