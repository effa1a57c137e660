// Copyright korvane authors.
#include "tools/standin/service.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "base/urlquery.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"
#include "client/http/units.h"
#include "log/logger.h"

namespace korvane::standin {
namespace {

// The UTC date days ahead of now as YYYYMMDD, counting 86400 seconds a day; e.g. 365 gives the
// signing key's expiry a year on. buf holds the 8 digits and the terminating zero.
std::string dateIn(int days) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

Reply json(const nlohmann::json& j, int status = 200) {
  return Reply{status, j.dump(), "application/json"};
}

constexpr size_t kHeaviestCalls = 20;

// Formats microseconds and byte counts with the http unit types for the page.
std::string duration(int64_t us) {
  return http::MicrosecondDuration{static_cast<double>(us)}.String();
}
std::string bytes(int64_t n) { return http::ByteSize{static_cast<double>(n)}.String(); }

// The page behind the summary's graph link: what the service received, as
// text a person reads in a browser or with curl.
std::string graphPage(const std::string& requestID, graph::Profile& profile) {
  struct Call {
    std::string caller, callee;
    graph::cost c;
  };
  std::vector<Call> calls;
  // One row per caller-callee edge, so a node with three callees gives three rows.
  for (const graph::Node& node : profile.Graph.nodes()) {
    for (const auto& [callee, c] : node.Callees)
      calls.push_back({std::string(node.Name), std::string(callee->Name), c});
  }
  // Heaviest wall time first; equal times are ordered by caller, then by callee name.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
    if (a.c.WT() != b.c.WT()) return a.c.WT() > b.c.WT();
    return std::tie(a.caller, a.callee) < std::tie(b.caller, b.callee);
  });
  // Only the kHeaviestCalls (20) heaviest rows are kept.
  if (calls.size() > kHeaviestCalls) calls.resize(kHeaviestCalls);

  const auto whole = profile.Graph.InclusiveCost();
  std::string out = fmt::format(
      "Profile {}\n\nWall time {}, CPU time {}, memory {}, peak memory {}\n\nHeaders\n", requestID,
      duration(whole.WT()), duration(whole.CPU()), bytes(whole.MU()), bytes(whole.PMU()));
  for (const auto& [key, value] : profile.Header) out += fmt::format("  {}: {}\n", key, value);
  out += fmt::format("\nHeaviest calls (wall time includes the callees), at most {}\n",
                     kHeaviestCalls);
  out += fmt::format("  {:>10} {:>10} {:>10} {:>7}  {}\n", "wall time", "CPU time", "memory",
                     "calls", "call");
  for (const Call& call : calls) {
    // A row whose caller name is empty shows the callee alone; otherwise "caller ==> callee".
    const std::string edge =
        call.caller.empty() ? call.callee : call.caller + " ==> " + call.callee;
    out += fmt::format("  {:>10} {:>10} {:>10} {:>7}  {}\n", duration(call.c.WT()),
                       duration(call.c.CPU()), bytes(call.c.MU()), call.c.CT(), edge);
  }
  return out;
}

}  // namespace

DemoService::DemoService(StandIn* s) : s_(s) {
  // master_ signs the list naming signing_ with a one-year expiry, and SpecJSON publishes
  // master_'s key, so a program trusting the spec accepts the signatures sign() makes with
  // signing_.
  const std::string keys = signer::KeyListJSON(master_, {{&signing_, dateIn(365)}});
  s_->SetDefault("GET /agent-api/v1/public-keys", Reply{200, keys, "application/json"});
  s_->SetDefault("GET /api/v1/me", Reply{200, "{}", "application/json"});
  s_->SetDefault("GET /api/v1/agents",
                 json({{"agents", {{{"agentId", kAgentID}, {"agentToken", kAgentToken}}}}}));
  s_->SetDefault("GET /api/v1/collab-tokens",
                 json({{"collabTokens",
                        {{{"collabToken", kEnvID},
                          {"name", "Demo"},
                          {"type", "personal"},
                          {"profileSlots",
                           {{{"id", "00000000-0000-0000-0000-000000000000"}, {"number", 1}}}}}}}}));
  // The handlers capture this, so the DemoService must outlive the StandIn's handling of these
  // routes.
  s_->SetHandler("POST /api/v1/signing", [this](const Recorded& r) { return sign(r); });
  s_->SetHandler("POST /agent-api/v1/profile-slots/",
                 [this](const Recorded& r) { return upload(r); });
  s_->SetHandler("GET /api/v1/profiles/", [this](const Recorded& r) { return profile(r); });
  s_->SetHandler("GET /profiles/", [this](const Recorded& r) { return graph(r); });
}

std::string DemoService::SpecJSON() const {
  return nlohmann::json({{"master-public-key", master_.PublicText()}}).dump();
}

// Copies under mu_; an id with no upload gives an empty map, which profile() answers with an empty
// list.
std::map<std::string, int64_t> DemoService::Envelope(const std::string& requestID) const {
  MutexLock lock(mu_);
  auto it = envelopes_.find(requestID);
  return it == envelopes_.end() ? std::map<std::string, int64_t>{} : it->second;
}

// profileSlot is read only when the body is a JSON object, else it is empty. The counter under mu_
// gives concurrent requests distinct ids: demo0, demo1 and so on.
Reply DemoService::sign(const Recorded& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  const std::string slot = body.is_object() ? body.value("profileSlot", "") : "";
  int id;
  {
    MutexLock lock(mu_);
    id = next_++;
  }
  const std::string requestID = "demo" + std::to_string(id);
  const auto expires =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
          .count();
  // The request id travels inside agentIds as "request-id-<id>" before the agent id, e.g.
  // "request-id-demo3,<agent id>" escaped; upload() finds it again in the query_string part.
  const std::string query =
      "agentIds=" + urlquery::QueryEscape(std::string("request-id-") + requestID + "," + kAgentID) +
      "&collabToken=" + kEnvID + "&expires=" + std::to_string(expires) +
      "&profileSlot=" + urlquery::QueryEscape(slot) + "&userId=demo-user";
  auto signature =
      nlohmann::json::parse(signer::SignatureJSON(signing_, query, R"({"aggreg_samples": 1})"));
  // The profile link points back at this service's profile route for the same id.
  signature["_links"] = {{"profile", {{"href", s_->URL() + "/api/v1/profiles/" + requestID}}}};
  return json(signature);
}

Reply DemoService::upload(const Recorded& r) {
  const Part* payload = r.FindPart("payload");
  const Part* query = r.FindPart("query_string");
  // Both parts are needed, and the payload must be gzip holding a readable profile; each failure
  // gets a 400 with its reason.
  if (!payload || !query) return Reply{400, R"({"message":"missing payload"})", "application/json"};
  auto text = Gunzip(payload->content);
  if (!text.ok()) return Reply{400, R"({"message":"payload is not gzip"})", "application/json"};
  auto profile = graph::NewProfile(nullptr, "demo");
  // One logger made on first use and shared by every upload.
  static const auto quiet = std::make_shared<log::Logger>("standin");
  if (!graph::UnmarshallReader(*text, profile.get(), quiet.get()).ok()) {
    return Reply{400, R"({"message":"payload is not a profile"})", "application/json"};
  }
  std::string requestID;
  urlquery::Values values;
  (void)urlquery::ParseQuery(query->content, &values);
  // Ids with the 11-character "request-id-" prefix give the request id after it; with several the
  // last wins, with none requestID stays empty.
  for (const auto& id : text::Split(urlquery::FirstValue(values, "agentIds"), ",")) {
    if (id.rfind("request-id-", 0) == 0) requestID = id.substr(11);
  }
  const auto root = profile->Graph.InclusiveCost();
  std::map<std::string, int64_t> envelope;
  for (const char* d : {"ct", "wt", "cpu", "mu", "pmu"}) envelope[d] = root.Get(d);
  // The page is built before the lock, so formatting never holds mu_.
  std::string page = graphPage(requestID, *profile);
  MutexLock lock(mu_);
  envelopes_[requestID] = envelope;
  // A later upload for the same id replaces the earlier envelope and page.
  graphs_[requestID] = std::move(page);
  return Reply{200, "", "text/plain"};
}

Reply DemoService::graph(const Recorded& r) {
  // "/profiles/<request id>/graph"
  const std::string rest = r.path.substr(std::string("/profiles/").size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.substr(slash) != "/graph")
    return Reply{404, "not found\n", "text/plain"};
  MutexLock lock(mu_);
  auto it = graphs_.find(rest.substr(0, slash));
  if (it == graphs_.end())
    return Reply{404, "no profile was uploaded for this request\n", "text/plain"};
  return Reply{200, it->second, "text/plain; charset=utf-8"};
}

Reply DemoService::profile(const Recorded& r) {
  // Everything after the route prefix is the id, taken as it stands.
  const std::string id = r.path.substr(std::string("/api/v1/profiles/").size());
  const auto envelope = Envelope(id);
  if (envelope.empty()) return Reply{200, "[]", "application/json"};
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [k, v] : envelope) env[k] = v;
  // A finished status and a link to the text page that graph() serves.
  return json({{"id", id},
               {"status", {{"name", "finished"}}},
               {"_links", {{"graph_url", {{"href", s_->URL() + "/profiles/" + id + "/graph"}}}}},
               {"envelope", env},
               {"arguments", nlohmann::json::array()},
               {"layers", nlohmann::json::object()}});
}

}  // namespace korvane::standin
