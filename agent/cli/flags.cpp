// Copyright korvane authors.
//
// The flags of the commands. Each definition first resets its Config field to
// the default, as defining a flag does; a name that an earlier command defined
// keeps that command's storage and usage in the shared set.
#include <fmt/format.h>

#include "agent/cli/commands.h"

namespace korvane::cli {
namespace {

void str(agentapp::FlagParser& p, std::string* field, const char* name, const char* usage) {
  field->clear();
  (void)p.Var(std::make_shared<agentapp::StringValue>(field), name, usage);
}

void boolean(agentapp::FlagParser& p, bool* field, const char* name, const char* usage) {
  *field = false;
  (void)p.Var(std::make_shared<agentapp::BoolValue>(field), name, usage);
}

// Each sample is one run of the program, and the collector gives up after
// its run limit: a count it can never finish is refused with the other flag
// errors, before anything runs, from whichever source it comes.
class SamplesValue final : public agentapp::Value {
 public:
  explicit SamplesValue(int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override {
    int64_t v = 0;
    KVN_RETURN_IF_ERROR(agentapp::IntValue(&v).Set(text));
    if (v < 0 || v > collector::kRunLimit)
      return Error(fmt::format("value out of range (0 to {})", collector::kRunLimit));
    *p_ = v;
    return Status::OK();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  int64_t* p_;
};

// The usage texts state the bound.
static_assert(collector::kRunLimit == 100);

void samples(agentapp::FlagParser& p, Config& c, const char* usage) {
  c.Samples = 0;
  (void)p.Var(std::make_shared<SamplesValue>(&c.Samples), "samples", usage);
}

void profilingFlags(agentapp::FlagParser& p, Config& c) {
  str(p, &c.Title, "title", "Sets the profile title");
  boolean(p, &c.NoAutoEnable, "no-auto-enable", "Disables auto-enabling of the probe");
  boolean(p, &c.NoPropagation, "no-propagation", "Disables distributed profiling");
  boolean(p, &c.DebugMode, "debug", "Enable the debug mode (no pruning, no anonymization)");
}

}  // namespace

void agentFlags(agentapp::FlagParser& p, Config& c) {
  str(p, &c.AgentSocket, "socket",
      "Sets the agent network address to listen. (format: unix:///my/path/to/agent.sock or "
      "tcp://127.0.0.1:8307)");
  c.PrunerRatio = 1;
  (void)p.Var(std::make_shared<agentapp::FloatValue>(&c.PrunerRatio), "pruner-ratio",
              "Sets the pruner ratio");
}

void runFlags(agentapp::FlagParser& p, Config& c) {
  samples(p, c, "Sets the number of samples to collect. (0 to use Korvane default, at most 100)");
  profilingFlags(p, c);
  boolean(p, &c.IgnoreExitStatus, "ignore-exit-status", "Ignores command exit status");
}

void curlFlags(agentapp::FlagParser& p, Config& c) {
  samples(p, c, "Sets the number of samples to collect (0 to use Korvane default, at most 100)");
  profilingFlags(p, c);
}

void buildTriggerFlags(agentapp::FlagParser& p, Config& c) {
  str(p, &c.BuildEnvToken, "token", "Sets the build environment token");
  str(p, &c.BuildTitle, "title", "Sets the build title");
  str(p, &c.BuildExternalID, "external-id", "Sets the build reference ID");
  str(p, &c.BuildExternalParentID, "external-parent-id", "Sets the build reference parent ID");
  str(p, &c.BuildExternalUrl, "external-url", "Sets the build external URL");
  str(p, &c.BuildHttpUsername, "http-username", "Sets the username for HTTP Basic authentication");
  str(p, &c.BuildHttpPassword, "http-password", "Sets the password for HTTP Basic authentication");
  str(p, &c.BuildIp, "ip", "Set the IP for forcing DNS");
  boolean(p, &c.BuildSslNoVerify, "ssl-no-verify",
          "Disable SSL certificates verification (this is unsecure)");
}

void installPhpProbeFlags(agentapp::FlagParser& p, Config& c) {
  str(p, &c.PhpVersion, "only-version", "Install only for this PHP version");
  boolean(p, &c.EnableExts, "enable", "Enable the PHP probe");
}

}  // namespace korvane::cli
