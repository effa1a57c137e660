// Copyright korvane authors.
//
// ReportReceiver: the error-report server of the console's tests. The stand-in
// service on 127.0.0.1 answers the store route of project 42 with one status
// and keeps every report it receives, in order. It serves from construction
// on, so no test waits for it; destruction stops it. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/standin/standin.h"

namespace korvane::testing {

class ReportReceiver {
 public:
  static constexpr const char* kRoute = "POST /api/42/store/";

  explicit ReportReceiver(int status = 200) {
    auto service = standin::StandIn::Start({});
    if (!service.ok()) {
      ADD_FAILURE() << service.status().message();
      return;
    }
    service_ = std::move(*service);
    service_->SetDefault(kRoute, standin::Reply{status, R"({"id":"ignored"})"});
  }

  // The address of project 42; userinfo is "key" or "key:secret".
  std::string DSN(const std::string& userinfo = "pubkey") const {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(service_ ? service_->port() : 0) +
           "/42";
  }
  std::vector<standin::Recorded> Reports() const {
    return service_ ? service_->Requests(kRoute) : std::vector<standin::Recorded>{};
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : Reports()) bodies.push_back(r.body);
    return bodies;
  }

 private:
  std::unique_ptr<standin::StandIn> service_;
};

}  // namespace korvane::testing
