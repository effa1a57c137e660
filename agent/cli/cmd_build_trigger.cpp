// Copyright korvane authors.
//
// korvane build-trigger: asks the service to build an environment against an
// endpoint, shows a spinner while the build runs, and ends with 0 when it
// passed, 1 otherwise. With --json the service's last answer goes, unchanged,
// to the real standard output.
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "agent/cli/commands.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread.h"
#include "terminal/terminal.h"

namespace korvane::cli {
namespace {

// The spinner's task: a frame every 200 ms of the run's clock, with the
// build's status once one is known, until done.
class BuildSpinner {
 public:
  BuildSpinner(Config& c) : c_(c), thread_(StartThread([this] { run(); })) {}
  ~BuildSpinner() { Stop(); }

  void SetStatus(const std::string& name) {
    MutexLock lock(mu_);
    status_ = name;
  }
  void Stop() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    static constexpr const char* kFrames[] = {"-", "\\", "|", "/"};
    size_t frame = 0;
    auto out = agentapp::StdoutWriter();
    MutexLock lock(mu_);
    for (;;) {
      if (c_.clock->WaitFor(mu_, cv_, std::chrono::milliseconds(200),
                            [this]() KVN_REQUIRES(mu_) { return done_; }))
        return;
      frame = (frame + 1) % 4;
      const std::string status = status_;
      lock.Unlock();
      c_.Color.Set(kYellow);
      (void)out->Write(fmt::format("\r\33[K{}", kFrames[frame]));
      c_.Color.Unset();
      if (!status.empty())
        (void)out->Write(fmt::format(" Build is {}", text::EscapeControls(status)));
      lock.Lock();
    }
  }

  Config& c_;
  Mutex mu_;
  CondVar cv_;
  std::string status_ KVN_GUARDED_BY(mu_);
  bool done_ KVN_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

int cmdBuildTrigger(Config& c) {
  if (c.Args.size() < 2) {
    c.Logger->Error("Error: The build endpoint is required");
    return 1;
  }
  if (int code = c.Validate(); code != 0) return code;
  if (c.BuildEnvToken.empty()) {
    c.writeWarning(
        "Triggering a build without a token is deprecated; pass a token with the \"--token\" "
        "flag.\n");
    if (int code = c.EnsureClientConfiguration(); code != 0) return code;
  }
  if (c.TargetedEnv.empty()) {
    c.Logger->Error("You must provide an environment with the --env option.");
    return agentapp::kExitConfig;
  }
  std::string env = c.TargetedEnv;
  if (c.BuildEnvToken.empty()) {
    auto [token, code] = c.EnsureEnvExists();
    if (code != 0) return code;
    env = token.CollabToken;
  }

  http::Build build;
  build.Endpoint = c.Args[1];
  build.EnvToken = c.BuildEnvToken;
  build.Env = env;
  build.Title = c.Title;  // "title" belongs to run, which registers it first
  build.ExternalID = c.BuildExternalID;
  build.ExternalParentID = c.BuildExternalParentID;
  build.ExternalUrl = c.BuildExternalUrl;
  build.HttpUsername = c.BuildHttpUsername;
  build.HttpPassword = c.BuildHttpPassword;
  build.Ip = c.BuildIp;
  build.SslNoVerify = c.BuildSslNoVerify;
  if (c.Metadata) build.Metadata = c.Metadata->Get();
  if (Status s = c.Api().TriggerBuild(&build); !s.ok()) {
    c.Logger->Error(fmt::format("Error while triggerring a build from API: {}", s.message()));
    return agentapp::kExitIO;
  }

  auto out = agentapp::StdoutWriter();
  std::unique_ptr<BuildSpinner> spinner;
  if (!c.Quiet) {
    (void)out->Write("Build URL: ");
    c.Color.Print(kYellow, ShownAddress(build.Links.GetLink("report")) + "\n");
    // Frames are cursor codes: like colour, only a terminal gets them (a CI
    // log would keep every one).
    if (terminal::IsTerminal(out.get())) spinner = std::make_unique<BuildSpinner>(c);
  }
  auto body = c.Api().WaitForBuildStatus(&build, [&](const http::Build& b) {
    if (spinner) spinner->SetStatus(b.Status ? b.Status->Name : "");
  });
  if (spinner) {
    spinner->Stop();  // first, so that no frame follows the clearing
    (void)out->Write("\r\033[K");
  }
  if (!body.ok()) {
    c.Logger->Error(
        fmt::format("Failed to fetch build processing status: {}\n", body.status().message()));
    return agentapp::kExitIO;
  }

  const std::string status = build.Status ? build.Status->Name : "";
  const bool failedReport = build.Report && build.Report->State == "failed";
  int code = 1;
  std::string line;
  if (status == "finished" && !failedReport) {
    code = 0;
    line = "The build is OK\n";
  } else if (status == "finished") {
    line = "The build is failing\n";
  } else {
    line = fmt::format("The build is {}\n", text::EscapeControls(status));
  }
  if (!c.Quiet) {
    c.Color.Print(code == 0 ? kGreen : kRed, line);
  }
  if (c.Json) (void)agentapp::RealStdoutWriter()->Write(*body);
  return code;
}

}  // namespace korvane::cli
