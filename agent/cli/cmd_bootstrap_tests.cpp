// Copyright korvane authors.
//
// korvane bootstrap-tests: writes a sample .korvane.yaml into the current
// directory to start the project's tests from. It never overwrites: the file
// is created exclusively and a link planted at its name is not followed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/cli/commands.h"

namespace korvane::cli {
namespace {

constexpr char kFileName[] = ".korvane.yaml";

constexpr char kSample[] = R"(# This is a sample .korvane.yaml file created by Korvane.
# Read more about the .korvane.yaml file at https://korvane.example/docs/korvane-yaml
tests:
    "The homepage should be fast":
        path: "/"
        assertions:
            - "main.wall_time < 200ms"

# Read more about writing scenarios at https://korvane.example/docs/scenarios
# and about the scenario player at https://korvane.example/docs/player
scenarios: |
    #!korvane-player

    scenario
        name 'The homepage should answer with a 200 status code'
        visit url('/')
            expect status_code() == 200
)";

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int cmdBootstrapTests(Config&) {
  auto err = agentapp::StderrWriter();
  const int fd = ::open(kFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      (void)err->Write(fmt::format("Error: You already have a {} file in this directory. Aborting.\n", kFileName));
      return agentapp::kExitIO;
    }
    (void)err->Write(fmt::format("An error occurred while trying to create the '{}' file\n", kFileName));
    return 1;
  }
  const bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, kSample);
  if (::close(fd) != 0 || !ok) {
    (void)::unlink(kFileName);  // ours: created above
    (void)err->Write(fmt::format("An error occurred while trying to create the '{}' file\n", kFileName));
    return 1;
  }
  (void)agentapp::StdoutWriter()->Write(fmt::format("{} was successfully created\n", kFileName));
  return 0;
}

}  // namespace korvane::cli
