// Copyright korvane authors.

// The configuration through the real program: exit codes and messages of the
// bad settings, the precedence of the sources, and dumps that never show a
// secret.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <span>

#include "agent/server/config.h"
#include "agent/server/testing.h"

namespace korvane::agentserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunAgent;
using testing::TempDir;
using testing::WriteFile;

// Every run names its own file: the built-in path belongs to the machine.
struct Case {
  std::string name;
  std::string ini;  // written to cfg.ini and passed with -config; "-" passes no file
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int code;
  std::string err;  // expected in standard error
};

void expectCases(const TempDir& dir, std::span<const Case> cases) {
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (c.ini != "-") {
      WriteFile(dir / "cfg.ini", c.ini);
      args = {"-config", dir / "cfg.ini"};
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunAgent(dir, args, c.env);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    EXPECT_THAT(r.err, HasSubstr("Deprecation notice:")) << c.name;
  }
}

TEST(Validate, BadSettingsEndWithTheirCodes) {
  TempDir dir;
  WriteFile(dir / "nopem.crt", "no certificate here\n");
  std::filesystem::create_directory(dir / "logdir");
  // Credentials are fine and the service is unreachable: a run that passes
  // validation ends at the key retrieval with 74.
  const std::string ok =
      "[korvane]\nserver-id=id\nserver-token=tok\ncollector=http://127.0.0.1:1\nsocket=unix://" +
      dir.path() + "/a.sock\n";
  const Case cases[] = {
      {"missing file",
       "-",
       {"-config", dir / "nope.ini"},
       {},
       78,
       "Error while stat configuration file " + dir.path() + "/nope.ini: stat " + dir.path() +
           "/nope.ini: no such file or directory"},
      {"no section",
       "server-id=x\n",
       {},
       {},
       78,
       "Error while reading configuration file: No [korvane] section found in " + dir / "cfg.ini" +
           "\n"},
      {"syntax",
       "[korvane\n",
       {},
       {},
       78,
       "Error while reading configuration file: While reading a section, got newline."},
      {"socket without scheme",
       ok + "socket=/tmp/x.sock\n",
       {},
       {},
       78,
       "Error: The 'socket' parameter has an invalid value '/tmp/x.sock'. It should be either the "
       "path to a unix "
       "socket or a tcp/ip address. ie: 'unix:///var/run/korvane/agent.sock' OR "
       "'tcp://127.0.0.1:8307'"},
      {"socket port above 65535",
       ok,
       {"-socket", "tcp://127.0.0.1:86240"},
       {},
       78,
       "Error: The 'socket' parameter has an invalid value 'tcp://127.0.0.1:86240'."},
      {"empty socket",
       ok,
       {"-socket", ""},
       {},
       78,
       "Error: The 'socket' parameter is mandatory. Please set it in your configuration file ("},
      {"no server id",
       "[korvane]\nserver-token=t\n",
       {},
       {},
       78,
       "The server ID parameter is not set. Please run 'korvane-agent -register' to configure it."},
      {"no token",
       "[korvane]\nserver-id=i\n",
       {},
       {},
       78,
       "The server token parameter is not set. Please run 'korvane-agent -register' to configure "
       "it."},
      {"ratio 0",
       ok,
       {"-ratio", "0"},
       {},
       78,
       "Error: 0 is not a correct pruner ratio configuration value. The value should be in the "
       "range ]0, 50]"},
      {"ratio 51", ok + "ratio=51\n", {}, {}, 78, "Error: 51 is not a correct pruner ratio"},
      {"ratio 50", ok, {"-ratio", "50"}, {}, 74, "Error while retrieving public keys from API:"},
      {"log level 5 is taken",
       ok,
       {"-log-level", "5"},
       {},
       74,
       "Error while retrieving public keys"},
      {"log level",
       ok,
       {"-log-level", "9"},
       {},
       1,
       "The provided verbosity level '9' is not in the range [1,5]"},
      {"log dir", ok, {"-log-file", dir / "logdir"}, {}, 74, "Error while opening log file: "},
      {"no pem",
       ok,
       {"-ca-cert", dir / "nopem.crt"},
       {},
       1,
       "Error while trying to append certificates to the certificate pool: no PEM certificate "
       "found in '" +
           dir.path() + "/nopem.crt'\n"},
      {"no cert file",
       ok,
       {"-ca-cert", dir / "none.crt"},
       {},
       74,
       "Error while reading certificates from file '" + dir.path() + "/none.crt': "},
      {"statsd tcp",
       ok,
       {"-statsd", "tcp://h:1"},
       {},
       78,
       "Error: The statsd parameter has an invalid value. It should be a UDP address. ie: "
       "'udp://host:port'"},
      {"statsd host",
       ok,
       {"-statsd", "udp://:8125"},
       {},
       78,
       "Error: The statsd parameter has an invalid value. Host should be specified. ie: "
       "'udp://host:port'"},
      {"statsd port",
       ok,
       {"-statsd", "udp://h"},
       {},
       78,
       "Error: The statsd parameter has an invalid value. Port should be specified. ie: "
       "'udp://host:port'"},
      {"statsd url",
       ok,
       {"-statsd", "udp://h:1/%zz"},
       {},
       78,
       "Error: The statsd parameter has an invalid value. "},
      {"http proxy",
       ok,
       {"-http-proxy", "http://h:1/%zz"},
       {},
       78,
       "Error: Failed to parse HTTP proxy address: "},
      {"profile buffer limit",
       ok,
       {"-profile-buffer-limit", "0"},
       {},
       78,
       "Error: The 'profile-buffer-limit' parameter has an invalid value '0'. It should be from "
       "1 to 1048576 (megabytes)."},
      {"profile graph limit",
       ok,
       {"-profile-graph-limit", "0"},
       {},
       78,
       "Error: The 'profile-graph-limit' parameter has an invalid value '0'. It should be from 1 "
       "to 1048576 (megabytes)."},
      {"profile graph limit past its maximum",
       ok,
       {"-profile-graph-limit", "5000000000"},
       {},
       78,
       "Error: The 'profile-graph-limit' parameter has an invalid value '5000000000'. It should be "
       "from 1 to 1048576 (megabytes)."},
      {"profile buffer limit past its maximum, from the file",
       ok + "profile-buffer-limit=1048577\n",
       {},
       {},
       78,
       "Error: The 'profile-buffer-limit' parameter has an invalid value '1048577'. It should be "
       "from 1 to 1048576 (megabytes)."},
      {"profile limits at their maximum pass",
       ok,
       {"-profile-buffer-limit", "1048576", "-profile-graph-limit", "1048576"},
       {},
       74,
       "Error while retrieving public keys from API:"},
      {"memory limit raised",
       ok + "memory-limit=50\nlog-level=2\n",
       {},
       {},
       74,
       "Memory limit 50 is below minimum of 100; setting to 100"},
      {"bad flag",
       ok,
       {"-nope"},
       {},
       1,
       "Error while reading command-line flags: flag provided but not defined: -nope"},
      {"help", ok, {"-h"}, {}, 1, "  --test: Tests the configuration\n"},
  };
  expectCases(dir, cases);
}

// Files that read for ever or abort a naive reader are refused by name: a
// folder, a device that never ends, a pipe nobody writes to, a link to the
// device, a huge (sparse) file. A refused value is ignored, and said so at
// the default log level.
TEST(Validate, UnreadableFilesAndRefusedValues) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0)
      << "tests run as root";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "zero", dir / "zero-link");
  WriteFile(dir / "huge.ini", "[korvane]\n");
  std::filesystem::resize_file(dir / "huge.ini", 64ull << 20);
  ASSERT_EQ(::mkfifo((dir / "read-fifo").c_str(), 0600), 0);
  const int reader = ::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "log.sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string ok =
      "[korvane]\nserver-id=id\nserver-token=tok\ncollector=http://127.0.0.1:1\nsocket=unix://" +
      dir.path() + "/a.sock\n";
  const std::string notRegular = " is not a regular file";
  const Case cases[] = {
      {"config is a folder",
       "-",
       {"-config", dir / "folder"},
       {},
       78,
       "Error while reading configuration file: read " + dir.path() + "/folder: is a directory"},
      {"config is a device", "-", {"-config", dir / "zero"}, {}, 78, dir / "zero" + notRegular},
      {"config is a pipe", "-", {"-config", dir / "fifo"}, {}, 78, dir / "fifo" + notRegular},
      {"config links to a device",
       "-",
       {"-config", dir / "zero-link"},
       {},
       78,
       dir / "zero-link" + notRegular},
      {"huge config",
       "-",
       {"-config", dir / "huge.ini"},
       {},
       78,
       dir / "huge.ini is larger than 16 MiB"},
      {"ca-cert is a device",
       ok,
       {"-ca-cert", dir / "zero"},
       {},
       74,
       "Error while reading certificates from file '" + dir / "zero': " + dir / "zero" +
           notRegular},
      {"ca-cert is a folder",
       ok,
       {"-ca-cert", dir / "folder"},
       {},
       74,
       "read " + dir / "folder: is a directory"},
      // Log lines go to a file or a device; opening a pipe would wait for a
      // reader (-test included), a socket cannot be opened at all.
      {"log-file is a pipe",
       ok,
       {"-log-file", dir / "fifo"},
       {},
       78,
       "Error: The 'log-file' parameter has an invalid value '" + dir / "fifo" +
           "': it is a named pipe, not a regular file or a character device."},
      {"log-file is a pipe, testing",
       ok,
       {"-test", "-log-file", dir / "fifo"},
       {},
       78,
       "it is a named pipe, not a regular file or a character device."},
      {"log-file is a pipe with a reader",
       ok,
       {"-log-file", dir / "read-fifo"},
       {},
       78,
       "it is a named pipe, not a regular file or a character device."},
      {"log-file is a socket",
       ok,
       {"-log-file", dir / "log.sock"},
       {},
       78,
       "it is a socket, not a regular file or a character device."},
      {"log-file is a device", ok, {"-log-file", dir / "zero"}, {}, 74, ""},
      {"refused file value",
       ok + "log-level=abc\n",
       {},
       {},
       74,
       "Ignoring the value \"abc\" of 'log-level' from the specified configuration file"},
      {"refused environment value",
       ok,
       {},
       {{"KORVANE_MEMORY_LIMIT", "lots"}},
       74,
       "Ignoring the value \"lots\" of 'memory-limit' from the environment (KORVANE_MEMORY_LIMIT)"},
  };
  expectCases(dir, cases);
  ::close(reader);
  ::close(sock);
}

TEST(Validate, FailureIsLoggedOnceThenUsage) {
  TempDir dir;
  WriteFile(dir / "cfg.ini", "[korvane]\nserver-id=i\n");
  auto r = RunAgent(dir, {"-config", dir / "cfg.ini"});
  EXPECT_EQ(r.code, 78);
  const std::string msg = "The server token parameter is not set.";
  EXPECT_EQ(r.err.find(msg), r.err.rfind(msg)) << r.err;
  const size_t usage = r.err.find("usage " + testing::AgentBinary() + " [options]\n  --collector=");
  EXPECT_GT(usage, r.err.find(msg)) << r.err;
  EXPECT_LT(usage, r.err.find("Deprecation notice:"));
  EXPECT_THAT(r.err, Not(HasSubstr("--ratio")));
}

TEST(Version, PrintedWithoutReadingAnyFile) {
  TempDir dir;
  auto r = RunAgent(dir, {"-v", "-config", dir / "missing.ini"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex("korvane-agent 1\\.48\\.0 linux amd64 [a-z]+[0-9.]+ "
                                             "2021-04-02T13:50:46\\+0000\n"));
  EXPECT_THAT(r.err, HasSubstr("Deprecation notice:\n  korvane v1 is deprecated"));
}

// -d shows the merged values of every setting, whichever the flag set holds
// now: the command line first; a file named on the command line before the
// environment; /dev/null reads no file.
TEST(Dump, PrecedenceAndNoSecretInTheClear) {
  std::vector<std::string> settings;  // every flag but those that choose the mode and the file
  {
    agentapp::FlagSet fs("korvane-agent");
    Config cfg(fs);
    fs.Fs.VisitAll([&](const agentapp::Flag& f) {
      static const std::set<std::string> kModes = {"v", "d", "test", "register", "config"};
      if (!kModes.count(f.Name)) settings.push_back(f.Name);
    });
  }
  ASSERT_THAT(settings, ::testing::Contains("max-connections"));
  TempDir dir;
  WriteFile(dir / "cfg.ini",
            "[korvane]\nserver-id=file-id\nserver-token=file-secret-1\nstatsd-prefix=file-prefix\n"
            "https-proxy=http://user:proxy-pass-2@proxy:3128\n");
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } rows[] = {
      {{"-config", dir / "cfg.ini", "-statsd-prefix", "cli-prefix"},
       {{"KORVANE_SERVER_ID", "env-id"},
        {"KORVANE_MEMORY_LIMIT", "300"},
        {"KORVANE_MAX_CONNECTIONS", "200"},
        {"KORVANE_TIMEOUT", "20s"}},
       {"server-id=file-id\n", "statsd-prefix=cli-prefix\n", "memory-limit=300\n",
        "max-connections=200\n", "timeout=20s\n", "https-proxy=http://user:xxxxx@proxy:3128\n",
        "server-token=********\n"}},
      {{"-config", "/dev/null"},
       {{"KORVANE_SERVER_ID", "env-id"}, {"KORVANE_SERVER_TOKEN", "env-secret-3"}},
       {"server-id=env-id\n", "statsd-prefix=korvane\n"}},
      // A refused value does not hide the settings after it.
      {{"-config", "/dev/null", "-server-token", "cli-secret-4"},
       {{"KORVANE_LOG_LEVEL", "abc"}, {"KORVANE_SERVER_ID", "env-id"}, {"KORVANE_TIMEOUT", "abc"}},
       {"server-id=env-id\n", "log-level=1\n"}},
      // Addresses show no password, nor a lone user name (often a token).
      {{"-config", "/dev/null", "-collector", "http://agent:collector-pass-5@collector.example",
        "-http-proxy", "http://token-6@proxy:3128"},
       {},
       {"collector=http://agent:xxxxx@collector.example\n",
        "http-proxy=http://xxxxx@proxy:3128\n"}},
      // A value that fails its check is shown with everything merged around
      // it: the file and the environment read after the failed check too.
      {{"-config", dir / "cfg.ini", "-log-level", "9"},
       {{"KORVANE_MEMORY_LIMIT", "300"}},
       {"[korvane]\n;\n; This is a configuration file for Korvane's Agent.\n",
        "server-id=file-id\n", "log-level=9\n", "memory-limit=300\n"}},
      {{"-config", dir / "cfg.ini", "-socket", ""},
       {{"KORVANE_MEMORY_LIMIT", "300"}},
       {"server-id=file-id\n", "socket=\n", "memory-limit=300\n"}},
      {{"-config", dir / "cfg.ini", "-log-file", dir.path()},
       {{"KORVANE_MEMORY_LIMIT", "300"}},
       {"server-id=file-id\n", "log-file=" + dir.path() + "\n", "memory-limit=300\n"}},
      {{"-config", dir / "cfg.ini", "-ratio", "0", "-max-connections", "0"},
       {},
       {"server-id=file-id\n", "max-connections=0\n"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = RunAgent(dir, args, row.env);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& w : row.want)
      EXPECT_THAT(r.out, HasSubstr(w)) << testing::ReadFile(dir / "cfg.ini");
    for (const auto& name : settings) {
      EXPECT_THAT(r.out, HasSubstr("\n; setting: " + name + "\n")) << "every setting is listed";
    }
    size_t blocks = 0;
    for (size_t at = 0; (at = r.out.find("\n; setting: ", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(blocks, settings.size()) << r.out;
    for (const char* secret : {"secret-1", "pass-2", "secret-3", "secret-4", "pass-5", "token-6"}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    }
  }
}

// A settings file that cannot be read, does not parse or has no [korvane]
// section ends -d as it ends the daemon, its message naming it: the defaults
// are never shown as if they were the settings.
TEST(Dump, ABrokenSettingsFileEndsItAsItEndsTheDaemon) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  WriteFile(dir / "nosection.ini", "server-id=x\n");
  WriteFile(dir / "syntax.ini", "[korvane]\nserver-id=x\n[korvane\n");
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    bool asTheDaemon = true;  // the daemon ends with the same message
  } rows[] = {
      {"missing",
       {"-config", dir / "missing.ini"},
       "Error while stat configuration file " + dir / "missing.ini: stat " + dir / "missing.ini" +
           ": no such file or directory\n"},
      {"a folder",
       {"-config", dir / "folder"},
       "Error while reading configuration file: read " + dir / "folder: is a directory"},
      {"no section",
       {"-config", dir / "nosection.ini"},
       "Error while reading configuration file: No [korvane] section found in " +
           dir / "nosection.ini" + "\n"},
      {"syntax",
       {"-config", dir / "syntax.ini"},
       "Error while reading configuration file: While reading a section, got newline."},
      // The file is read even where the daemon would stop at an earlier check.
      {"missing, with a log level out of range",
       {"-config", dir / "missing.ini", "-log-level", "9"},
       "Error while stat configuration file " + dir / "missing.ini",
       false},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto dump = RunAgent(dir, args);
    EXPECT_EQ(dump.code, 78) << row.name << "\n" << dump.err;
    EXPECT_EQ(dump.out, "") << row.name;
    EXPECT_THAT(dump.err, HasSubstr(row.err)) << row.name;
    EXPECT_THAT(dump.err, HasSubstr("usage " + testing::AgentBinary() + " [options]\n"));
    if (!row.asTheDaemon) continue;
    auto daemon = RunAgent(dir, row.args);
    EXPECT_EQ(daemon.code, 78) << row.name;
    EXPECT_THAT(daemon.err, HasSubstr(row.err)) << row.name;
  }
}

TEST(LogFile, CreatedUnreadableByOthersAndUsedForLines) {
  TempDir dir;
  WriteFile(dir / "cfg.ini",
            "[korvane]\nserver-id=i\nserver-token=t\ncollector=http://127.0.0.1:1\nsocket=unix://" +
                dir.path() + "/a.sock\nlog-file=" + dir.path() + "/agent.log\n");
  auto r = RunAgent(dir, {"-config", dir / "cfg.ini"});
  EXPECT_EQ(r.code, 74);
  struct stat st;
  ASSERT_EQ(::stat((dir / "agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_THAT(testing::ReadFile(dir / "agent.log"),
              ::testing::ContainsRegex(
                  "[0-9][0-9]/[0-9][0-9] [0-9:]+ ERROR +korvane-agent +Error while retrieving "
                  "public keys from API: "));
}

}  // namespace
}  // namespace korvane::agentserver
