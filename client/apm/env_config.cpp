// Copyright korvane authors.
#include "client/apm/env_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "client/http/json.h"

namespace korvane::apm {

namespace json = http::json;

Status LanguageConfig::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("fn-args", &FunctionArgs));
  KVN_RETURN_IF_ERROR(o.Field("timespans", &Timespans));
  return Status::OK();
}

Status KeyPage::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("id", &ID));
  KVN_RETURN_IF_ERROR(o.Field("http_method", &HttpMethod));
  KVN_RETURN_IF_ERROR(o.Field("matcher_type", &MatcherType));
  KVN_RETURN_IF_ERROR(o.Field("matcher_pattern", &MatcherPattern));
  KVN_RETURN_IF_ERROR(o.Field("profile", &Profile));
  KVN_RETURN_IF_ERROR(o.Field("timespan_threshold", &TimespanThreshold));
  return Status::OK();
}

namespace {

// Whether a page after kept pages of *bytes text in all is within the bounds;
// adds its text to *bytes.
bool withinBounds(const KeyPage& p, size_t kept, size_t* bytes) {
  if (kept >= kMaxKeyPages) return false;
  *bytes += p.ID.size() + p.HttpMethod.size() + p.MatcherType.size() + p.MatcherPattern.size();
  return *bytes <= kMaxKeyPagesBytes;
}

}  // namespace

Status KeyPagesCollection::FromJson(const json::Json& j, std::string_view field) {
  if (j.is_null()) {
    Pages.clear();
    Unread = 0;
    return Status::OK();
  }
  if (!j.is_array()) return json::TypeError(j, "array", field);
  // Pages past the bounds are never kept: they are not decoded either, so that
  // a long list costs no more than its kept part and a fault among the pages
  // left out does not refuse the pages kept.
  std::vector<KeyPage> pages;
  std::set<std::string_view> seen;
  size_t bytes = 0;
  for (const json::Json& item : j) {
    if (pages.size() >= kMaxKeyPages) break;
    KeyPage p;
    KVN_RETURN_IF_ERROR(json::Decode(item, &p, field));
    if (!withinBounds(p, pages.size(), &bytes)) break;
    pages.push_back(std::move(p));
  }
  for (const auto& p : pages) {
    if (!seen.insert(p.ID).second)
      return Error(fmt::format("Key-page's ID '{}' is already defined", p.ID));
  }
  Unread = j.size() - pages.size();
  Pages = std::move(pages);
  return Status::OK();
}

Status KeyPagesCollection::UnmarshalJSON(std::string_view text) {
  auto j = json::Parse(text);
  if (!j.ok()) return j.status();
  return FromJson(*j);
}

std::string KeyPagesCollection::String() const {
  std::string out;
  for (const auto& p : Pages) {
    out += fmt::format("{}:({}, {}, {}, {}) ", p.ID, p.HttpMethod, p.MatcherType, p.MatcherPattern,
                       p.Profile ? "true" : "false");
  }
  return out;
}

KeyPage* KeyPagesCollection::findKeyPage(std::string_view id) {
  for (auto& p : Pages) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

EnvConfig EnvConfig::Default(std::shared_ptr<log::Logger> logger) {
  EnvConfig c;
  c.KeyPages.logger = std::move(logger);
  return c;
}

Status EnvConfig::DecodeJSON(const json::Object& o) {
  for (auto m = o.json().begin(); m != o.json().end(); ++m) {
    if (text::EqualFold(m.key(), "key_pages") && !m.value().is_null()) {
      KVN_RETURN_IF_ERROR(KeyPages.FromJson(m.value(), "key_pages"));
    }
  }
  KVN_RETURN_IF_ERROR(o.Field("languages", &Languages));
  KVN_RETURN_IF_ERROR(o.Field("browser_key", &BrowserKey));
  KVN_RETURN_IF_ERROR(o.Field("sample_rate", &SampleRate));
  KVN_RETURN_IF_ERROR(o.Field("extended_sample_rate", &ExtendedSampleRate));
  KVN_RETURN_IF_ERROR(o.Field("span_time_threshold", &SpanTimeThreshold));
  KVN_RETURN_IF_ERROR(o.Field("traces_ttl", &TracesTTL));
  return Status::OK();
}

double ClampRate(double r) { return r >= 0 ? std::min(r, 1.0) : 0; }

namespace {

int64_t clampThreshold(int64_t ms) { return std::clamp<int64_t>(ms, 0, kMaxSpanThreshold); }

// Cuts pages to the bounds; the number of pages dropped.
size_t boundKeyPages(std::vector<KeyPage>* pages) {
  size_t bytes = 0, kept = 0;
  while (kept < pages->size() && withinBounds((*pages)[kept], kept, &bytes)) ++kept;
  const size_t dropped = pages->size() - kept;
  pages->resize(kept);
  return dropped;
}

}  // namespace

size_t EnvConfig::merge(EnvConfig config, std::string version) {
  Version = std::move(version);
  BrowserKey = std::move(config.BrowserKey);
  SampleRate = ClampRate(config.SampleRate);
  ExtendedSampleRate = ClampRate(config.ExtendedSampleRate);
  Languages = std::move(config.Languages);
  SpanTimeThreshold = clampThreshold(config.SpanTimeThreshold);
  if (config.TracesTTL > 0) TracesTTL = std::min(config.TracesTTL, kMaxTracesTTL);
  const size_t dropped = config.KeyPages.Unread + boundKeyPages(&config.KeyPages.Pages);
  for (auto& page : config.KeyPages.Pages) {
    page.TimespanThreshold = clampThreshold(page.TimespanThreshold);
    if (const KeyPage* old = KeyPages.findKeyPage(page.ID);
        old != nullptr && old->ProfilingLocked()) {
      page.lockProfiling();
    }
  }
  KeyPages.Pages = std::move(config.KeyPages.Pages);
  return dropped;
}

Status DecodeEnvConfig(std::string_view body, EnvConfig* out) {
  *out = EnvConfig{};
  out->SampleRate = 0;
  out->TracesTTL = 0;
  out->Version.clear();
  auto j = json::Parse(body);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return json::TypeError(*j, "object", "");
  return out->DecodeJSON(json::Object(*j));
}

bool ProbeConfig::HasCapability(std::string_view name) const {
  for (const auto& c : ProbeCapabilities) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace korvane::apm
