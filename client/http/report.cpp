// Copyright korvane authors.
#include "client/http/report.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "client/http/json.h"
#include "client/http/units.h"

namespace korvane::http {
namespace {

bool isTimeDimension(const std::string& d) { return d == "wt" || d == "io" || d == "cpu"; }
bool isMemoryDimension(const std::string& d) { return d == "mu" || d == "pmu" || d == "nw"; }

// Shortest digits that read back as the same float, "1.234E+03".
std::string scientific32(double v) {
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  std::string out(buf, res.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

Status badTime(std::string_view text) {
  return Error("parsing time " + text::Quote(text) +
               " as \"2006-01-02T15:04:05-0700\": cannot parse");
}

}  // namespace

Time Time::FromUnix(int64_t unix, int offsetSeconds, int64_t nanos) {
  Time t;
  t.set_ = true;
  t.unix_ = unix;
  t.offset_ = offsetSeconds;
  t.nanos_ = nanos;
  return t;
}

Result<Time> Time::Parse(std::string_view s) {
  int year, mon, day, hh, mm, ss;
  if (!digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mon) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hh) ||
      s[13] != ':' || !digits(s, 14, 2, &mm) || s[16] != ':' || !digits(s, 17, 2, &ss)) {
    return badTime(s);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return badTime(s);
  }
  int oh, om;
  if (pos + 5 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, &oh) ||
      !digits(s, pos + 3, 2, &om)) {
    return badTime(s);
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, month{static_cast<unsigned>(mon)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59 || om > 59) {
    return Error("parsing time " + text::Quote(s) + ": value out of range");
  }
  const int offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  return FromUnix(days * 86400 + hh * 3600 + mm * 60 + ss - offset, offset, nanos);
}

std::string Time::String() const {
  if (!set_) return "";
  using namespace std::chrono;
  const int64_t local = unix_ + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int off = offset_ < 0 ? -offset_ : offset_;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d%02d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60),
                offset_ < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  return buf;
}

Status Time::FromJson(const json::Json& j, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (!j.is_string()) return json::TypeError(j, "string", field);
  KVN_ASSIGN_OR_RETURN(*this, Parse(j.get<std::string>()));
  return Status::OK();
}

json::Json Time::ToJson() const { return set_ ? json::Json(String()) : json::Json(); }

Status Decode(const json::Json& j, Time* out, std::string_view field) {
  return out->FromJson(j, field);
}

ProfileCosts ProfileCosts::NewObject() {
  ProfileCosts c;
  (void)c.FromJson(json::Json::object());
  return c;
}

void ProfileCosts::Add(const ProfileCosts& other) {
  if (!IsMap()) return;
  for (const auto& name : other.Keys()) SetFloat(name, GetFloat(name) + other.GetFloat(name));
}

std::string ProfileCosts::GetCount(const std::string& unit) const {
  if (!HasKey("ct")) return "n/a";
  return std::string(text::TrimSpace(shortDecimal(GetFloat("ct")) + unit));
}

std::string ProfileCosts::GetFormattedCost(const std::string& d) const {
  if (!HasKey(d)) return "n/a";
  if (isTimeDimension(d)) return MicrosecondDuration{GetFloat(d)}.String();
  if (isMemoryDimension(d)) return ByteSize{GetFloat(d)}.String();
  return scientific32(GetFloat(d));
}

std::string ProfileCosts::GetFormattedCostForComparison(const std::string& d) const {
  if (!HasKey(d)) return "";
  const double v = GetFloat(d);
  if (isTimeDimension(d)) return (v >= 0 ? "+" : "") + MicrosecondDuration{v}.String();
  if (isMemoryDimension(d)) {
    if (v == 0) return "";
    return (v > 0 ? "+" : "") + ByteSize{v}.String();
  }
  return "";
}

Status Decode(const json::Json& j, ProfileCosts* out, std::string_view field) {
  return out->FromJson(j, field);
}

Status ProfileArgs::FromJson(const json::Json& j, std::string_view field) {
  if (j.is_array() && j.empty()) return Status::OK();  // the service's form for "none"
  if (j.is_null()) return Status::OK();
  std::map<std::string, std::map<std::string, ProfileCosts>> decoded;
  KVN_RETURN_IF_ERROR(json::Decode(j, &decoded, field));
  args = std::move(decoded);
  return Status::OK();
}

Status ProfileArgs::UnmarshalJSON(std::string_view text) {
  KVN_ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  return FromJson(j);
}

Status Decode(const json::Json& j, ProfileArgs* out, std::string_view field) {
  return out->FromJson(j, field);
}

ProfileCosts ProfileArgs::aggregatedCost(const Layers& layers, const std::string& kind) const {
  ProfileCosts total = ProfileCosts::NewObject();
  for (const auto& [layer, layerKind] : layers) {
    if (layerKind != kind) continue;
    auto it = args.find(layer);
    if (it == args.end()) continue;
    for (const auto& [arg, costs] : it->second) total.Add(costs);
  }
  return total;
}

ProfileCosts ProfileArgs::Network(const Layers& layers) const {
  return aggregatedCost(layers, "http.requests");
}
ProfileCosts ProfileArgs::DbQueries(const Layers& layers) const {
  return aggregatedCost(layers, "sql.queries");
}

Status ProfileStatus::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("name", &Name));
  KVN_RETURN_IF_ERROR(o.Field("failure_reason", &FailureReason));
  return o.Field("updated_at", &UpdatedAt);
}

Status ProfileReportTest::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("name", &Name));
  return o.Field("state", &State);
}

Status ProfileReport::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("state", &State));
  return o.Field("tests", &Tests);
}

std::string ProfileReport::String() const {
  std::string out = State;
  bool wordStart = true;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    wordStart = !letter && !(c >= '0' && c <= '9') && c != '_' && c != '\'';
  }
  return out;
}

std::string ProfileReport::DisplaySummary() const {
  int successful = 0, failed = 0, errored = 0;
  for (const auto& t : Tests) {
    if (!t) continue;
    if (t->IsSuccessful()) ++successful;
    if (t->IsFailed()) ++failed;
    if (t->IsErrored()) ++errored;
  }
  const int total = successful + failed + errored;
  if (total == 0) return "";
  std::vector<std::string> parts;
  if (errored > 0) parts.push_back(std::to_string(errored) + " errored");
  if (failed > 0) parts.push_back(std::to_string(failed) + " failing");
  if (successful > 0) parts.push_back(std::to_string(successful) + " successful");
  return text::Join(parts, ", ") + " test" + (total > 1 ? "s" : "");
}

korvane::Status Profile::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("_links", &Links));
  KVN_RETURN_IF_ERROR(o.Field("id", &ID));
  KVN_RETURN_IF_ERROR(o.Field("label", &Label));
  KVN_RETURN_IF_ERROR(o.Field("status", &Status));
  KVN_RETURN_IF_ERROR(o.Field("created_at", &CreatedAt));
  KVN_RETURN_IF_ERROR(o.Field("updated_at", &UpdatedAt));
  KVN_RETURN_IF_ERROR(o.Field("envelope", &Envelopes));
  KVN_RETURN_IF_ERROR(o.Field("delta", &Deltas));
  KVN_RETURN_IF_ERROR(o.Field("arguments", &Args));
  KVN_RETURN_IF_ERROR(o.Field("report", &Report));
  KVN_RETURN_IF_ERROR(o.Field("recommendations", &RecommendationReport));
  return o.Field("layers", &layers);
}

std::string Profile::GraphURL() const { return Links.GetLink("graph_url"); }

std::string Profile::GetChangeAsPercent(const std::string& d) const {
  if (!Envelopes.HasKey(d) || !Deltas || !Deltas->HasKey(d)) return "n/a";
  const double delta = Deltas->GetFloat(d);
  const double reference = Envelopes.GetFloat(d) - delta;
  // No reference cost: a change relative to it has no finite value.
  if (reference == 0) return delta == 0 ? "none" : "n/a";
  const double change = delta / reference * 100;
  if (std::fabs(change) == 0) return "none";
  if (std::fabs(change) < 1) return "n/s";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%.1f%%", change >= 0 ? "+" : "", change);
  return buf;
}

std::string ProfileSlotMetadata::ProfileTitle() const {
  if (!Metadata) return "";
  const json::Json& v = Metadata->Get("profile-title");
  return v.is_string() ? v.get<std::string>() : std::string();
}

korvane::Status ProfileSlotMetadata::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("status", &Status));
  return o.Field("metadata", &Metadata);
}

}  // namespace korvane::http
