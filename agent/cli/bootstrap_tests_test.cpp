// Copyright korvane authors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cli/cli_testing.h"

#include <yaml-cpp/yaml.h>

namespace korvane::cli {
namespace {

TEST_F(CliTest, BootstrapTestsNeverOverwritesNorFollowsLinks) {
  RunResult r = korvane({"bootstrap-tests"}, home_, "", {}, home_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ".korvane.yaml was successfully created\n");
  const std::string file = home_ + "/.korvane.yaml";
  EXPECT_EQ(modeOf(file), 0644u);
  const std::string written = fileText(file);
  YAML::Node doc = YAML::Load(written);
  EXPECT_EQ(doc["tests"]["The homepage should be fast"]["path"].as<std::string>(), "/");
  EXPECT_EQ(doc["tests"]["The homepage should be fast"]["assertions"][0].as<std::string>(),
            "main.wall_time < 200ms");
  EXPECT_EQ(doc["scenarios"].as<std::string>().rfind("#!korvane-player\n\nscenario\n", 0), 0u);

  r = korvane({"bootstrap-tests"}, home_, "", {}, home_);
  EXPECT_EQ(r.code, 74);
  EXPECT_NE(
      r.err.find("Error: You already have a .korvane.yaml file in this directory. Aborting.\n"),
      std::string::npos);
  EXPECT_EQ(fileText(file), written);

  // A link planted at the name is an existing file, wherever it points.
  const std::string planted = home_ + "/planted";
  std::filesystem::create_directory(planted);
  std::filesystem::create_symlink(home_ + "/elsewhere.yaml", planted + "/.korvane.yaml");
  r = korvane({"bootstrap-tests"}, home_, "", {}, planted);
  EXPECT_EQ(r.code, 74);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/elsewhere.yaml"));
}

}  // namespace
}  // namespace korvane::cli
