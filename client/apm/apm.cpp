// Copyright korvane authors.
#include "client/apm/apm.h"

namespace korvane::apm {

// The bucket manager follows in the next change; until then intake refuses
// every trace instead of pretending to file it.
class envManager {};

APM::APM(std::shared_ptr<log::Logger> logger, int64_t, Duration, ProfileChecker profileChecker, APMOptions)
    : logger_(std::move(logger)), profileChecker_(std::move(profileChecker)) {}
APM::~APM() = default;

Status APM::AddTrace(const std::vector<std::string>&, ProbeConfig* config) {
  *config = ProbeConfig{};
  return Error("trace intake not available yet");
}
std::string APM::RequestProfileQuery(const std::vector<std::string>&) { return ""; }
void APM::UpdateProfileQueries(const std::string&, std::vector<http::Signature>) {}
void APM::banCredentials(const std::string&, std::optional<WallTime>) {}
std::pair<std::string, std::string> APM::getBucketLabelAndVersion(const std::string&) { return {"", "_default_"}; }
void APM::updateEnvConfig(const std::string&, EnvConfig, const std::string&) {}
Clock* APM::clock() const { return Clock::Real(); }
size_t APM::bucketCount() const { return 0; }

std::shared_ptr<APM> NewAPM(std::shared_ptr<log::Logger> logger, int64_t tracesThreshold, Duration timeThreshold,
                            ProfileChecker profileChecker, APMOptions options) {
  return std::make_shared<APM>(std::move(logger), tracesThreshold, timeThreshold, std::move(profileChecker),
                               std::move(options));
}

}  // namespace korvane::apm
