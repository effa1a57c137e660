// Copyright korvane authors.
//
// Profile reports: the summary of an uploaded profile as the service returns
// it (status, total costs and their change against the reference profile,
// per-argument costs of the network and SQL layers, test and recommendation
// reports), the texts that the client prints of those costs, the metadata of a
// profile slot, and Time, the time form of the service's JSON
// ("2021-04-02T13:50:46+0000"). Plain values, decoded fresh per call; one task
// uses a record at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/http/json_fwd.h"
#include "client/http/signature.h"

namespace korvane::http {

// A point in time with the zone offset it was written in; unset until decoded.
class Time {
 public:
  bool IsSet() const { return set_; }
  int64_t Unix() const { return unix_; }  // seconds since the epoch, UTC
  int64_t Nanos() const { return nanos_; }
  int OffsetSeconds() const { return offset_; }

  static Time FromUnix(int64_t unix, int offsetSeconds = 0, int64_t nanos = 0);
  // Parses "YYYY-MM-DDTHH:MM:SS[.fraction]±HHMM"; any other form is an error.
  static Result<Time> Parse(std::string_view text);
  // The same layout in the time's own zone, without a fraction; "" when unset.
  std::string String() const;

  Status FromJson(const json::Json& j, std::string_view field = "");
  // A JSON text; null when unset.
  json::Json ToJson() const;

 private:
  bool set_ = false;
  int64_t unix_ = 0;
  int64_t nanos_ = 0;
  int offset_ = 0;
};

Status Decode(const json::Json& j, Time* out, std::string_view field = "");

// Costs per dimension ("wt", "io", "cpu" in microseconds; "mu", "pmu", "nw" in
// bytes; "ct" a count). Values read like Array::GetFloat.
class ProfileCosts : public Array {
 public:
  // An empty object that Add can fill.
  static ProfileCosts NewObject();

  // Adds each member of other to this one, as doubles; nothing when this is a list.
  void Add(const ProfileCosts& other);
  // "n/a" without "ct"; else the count and the unit, as in "12rq".
  std::string GetCount(const std::string& unit) const;
  std::string GetFormattedCost(const std::string& dimension) const;
  // Signed, for a change against the reference; "" when there is nothing to show.
  std::string GetFormattedCostForComparison(const std::string& dimension) const;
};

Status Decode(const json::Json& j, ProfileCosts* out, std::string_view field = "");

// Layer name -> layer kind ("http.requests", "sql.queries", ...).
using Layers = std::map<std::string, std::string>;

// Layer name -> argument (a URL, an SQL statement) -> costs.
class ProfileArgs {
 public:
  // "[]" leaves the map empty; otherwise an object of objects of costs, and the
  // map is replaced only when that decodes.
  Status UnmarshalJSON(std::string_view text);
  Status FromJson(const json::Json& j, std::string_view field = "");

  ProfileCosts Network(const Layers& layers) const;
  ProfileCosts DbQueries(const Layers& layers) const;
  ProfileCosts aggregatedCost(const Layers& layers, const std::string& kind) const;

  std::map<std::string, std::map<std::string, ProfileCosts>> args;
};

Status Decode(const json::Json& j, ProfileArgs* out, std::string_view field = "");

struct ProfileStatus {
  std::string Name;  // "empty" for a profile that the service does not have
  std::string FailureReason;
  Time UpdatedAt;

  Status DecodeJSON(const json::Object& o);
};

struct ProfileReportTest {
  std::string Name;
  std::string State;  // "successful", "failed", "errored"

  bool IsErrored() const { return State == "errored"; }
  bool IsFailed() const { return State == "failed"; }
  bool IsSuccessful() const { return State == "successful"; }
  Status DecodeJSON(const json::Object& o);
};

struct ProfileReport {
  std::string State;
  std::vector<std::optional<ProfileReportTest>> Tests;

  bool IsErrored() const { return State == "errored"; }
  bool IsFailed() const { return State == "failed"; }
  bool IsSuccessful() const { return State == "successful"; }
  // The state with the first letter of each word in upper case.
  std::string String() const;
  // "1 errored, 2 successful tests"; "" when no test is in a counted state.
  std::string DisplaySummary() const;
  Status DecodeJSON(const json::Object& o);
};

class Profile {
 public:
  LinksMap Links;
  std::string ID;
  std::string Label;
  ProfileStatus Status;
  Time CreatedAt;
  Time UpdatedAt;
  ProfileCosts Envelopes;
  std::optional<ProfileCosts> Deltas;
  ProfileArgs Args;
  std::optional<ProfileReport> Report;
  std::optional<ProfileReport> RecommendationReport;
  Layers layers;

  std::string GraphURL() const;
  // The change of a dimension against the reference profile: "+12.5%", "n/s"
  // under 1%, "none" for no change, "n/a" when it cannot be told.
  std::string GetChangeAsPercent(const std::string& dimension) const;
  ProfileCosts Network() const { return Args.Network(layers); }
  ProfileCosts DbQueries() const { return Args.DbQueries(layers); }

  korvane::Status DecodeJSON(const json::Object& o);
};

struct ProfileSlotMetadata {
  std::optional<ProfileStatus> Status;
  std::optional<Array> Metadata;

  // The text member "profile-title" of the metadata; "" when absent or not a text.
  std::string ProfileTitle() const;
  korvane::Status DecodeJSON(const json::Object& o);
};

}  // namespace korvane::http
