// Copyright korvane authors.

#include "client/probe/readwriter.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "base/urlquery.h"
#include "client/probe/protocol.h"

namespace korvane::probe {
namespace {

constexpr size_t kReaderSize = 4096;

}  // namespace

std::string formatFixed(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return text::FormatFloat(v);
  return std::string(buf, res.ptr);
}

ReadWriter::ReadWriter(net::Conn* conn, std::shared_ptr<log::Logger> logger)
    : br_(std::make_unique<net::BufferedReader>(conn, kReaderSize)),
      conn_(conn),
      logger_(std::move(logger)) {}

ReadWriter::ReadWriter(std::unique_ptr<net::BufferedReader> br, std::shared_ptr<log::Logger> logger)
    : conn_(br->conn()), logger_(std::move(logger)) {
  // A smaller reader that already holds bytes is kept: dropping it would lose them.
  if (br->Size() >= kReaderSize || br->Buffered() > 0) {
    br_ = std::move(br);
  } else {
    br_ = std::make_unique<net::BufferedReader>(conn_, kReaderSize);
  }
}

Result<std::vector<std::string>> ReadWriter::ReadPayload() {
  std::vector<std::string> lines;
  std::string line;
  size_t total = 0;
  for (;;) {
    KVN_RETURN_IF_ERROR(br_->ReadLine(&line, kMaxPayloadLine));
    // Each kept line also costs its string object: many tiny lines count as
    // what they cost, not as their few bytes.
    total += line.size() + sizeof(std::string);
    if (total > kMaxPayloadBytes) return Status(StatusCode::kOutOfRange, "payload too large");
    std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty()) return lines;
    // Auth values and signatures never reach the log.
    logger_->TraceFn([&] { return MaskPayloadLine(trimmed); });
    lines.emplace_back(trimmed);
  }
}

Result<std::string> ReadWriter::DetectProtocol(const std::vector<std::string>& lines) const {
  return probe::DetectProtocol(lines);
}

Result<Request*> ReadWriter::ReadRequest(const std::vector<std::string>& lines) {
  request_.reset();
  auto r = NewRequest(lines);
  if (!r.ok()) return r.status();
  request_ = std::move(*r);
  return &*request_;
}

Status ReadWriter::write(std::string_view data) {
  if (capture_ != nullptr) {
    capture_->append(data);
    return Status::OK();
  }
  return conn_->Write(data);
}

Status ReadWriter::writeBlock(const std::string& block) {
  if (block.empty()) return Status::OK();
  Status st = write(block);
  if (!st.ok()) logger_->Errorln("Error while writing to probe:", st);
  return st;
}

Status ReadWriter::WriteResponse(const Response& response, const std::vector<std::string>& keys,
                                 int64_t lifetime) {
  if (auto* e = dynamic_cast<const responseError*>(&response)) {
    // The 205 refusal quotes the query's signature: logs keep a prefix only.
    logger_->Debugf("Sending error to probe: {} {}\n", e->Code, MaskReplyText(e->Message));
  } else if (auto* c = dynamic_cast<const responseContinue*>(&response)) {
    logger_->Debugf(
        "Sending to probe response: Continue: {} Progress: {} KorvaneYml: {} ComposerLock: {} "
        "FirstSample: {} Wait: {}\n",
        c->Continue, c->Progress, c->FeatureYml, c->FeatureComposerLock, c->FirstSample,
        std::chrono::duration_cast<std::chrono::milliseconds>(c->Wait).count());
  }
  std::string text = response.String();
  logger_->TraceFn([&] { return fmt::format("Sending raw header: {}\n", MaskReplyText(text)); });
  std::string block =
      fmt::format("Korvane-{}: {}", response.IsError() ? "Error" : "Response", text);
  if (!response.IsError()) {
    std::vector<std::string> safe;
    for (const auto& k : keys) safe.push_back(lineSafe(k));
    block += fmt::format("Korvane-Keys: {};{}\n", lifetime, text::Join(safe, ","));
  }
  if (response.IsAborted() || response.IsError()) block += '\n';
  return writeBlock(block);
}

Status ReadWriter::WriteConfigurationAndConstants(const std::vector<std::string>& entries,
                                                  const std::vector<std::string>& constants) {
  if (!request_ || !request_->SendConfigGathering) return Status::OK();
  std::string block;
  for (const auto& e : entries) block += fmt::format("Korvane-Ini: {}\n", lineSafe(e));
  for (const auto& c : constants) block += fmt::format("Korvane-Const: {}\n", lineSafe(c));
  return writeBlock(block);
}

Status ReadWriter::WriteInstrumentedFuncs(const std::map<std::string, std::string>& functions) {
  if (!request_) return Status::OK();
  std::string block;
  for (const auto& [fn, args] : functions) {
    block += fmt::format("Korvane-Fn-Args: {} {}\n", lineSafe(fn), lineSafe(args));
  }
  return writeBlock(block);
}

Status ReadWriter::WriteTimespanSelectors(const std::vector<std::string>& selectors) {
  if (!request_ || !request_->SendTimespan) return Status::OK();
  std::string block;
  for (const auto& s : selectors) block += fmt::format("Korvane-Timespan: {}\n", lineSafe(s));
  return writeBlock(block);
}

Status ReadWriter::EndHeaderSection() { return write("\n"); }

Status ReadWriter::WriteHeaderSection(const configuration::Configuration& configuration) {
  Status st = WriteConfigurationAndConstants(configuration.ConfigurationEntries,
                                             configuration.RuntimeConstants);
  if (st.ok()) st = WriteInstrumentedFuncs(configuration.InstrumentedFunctions);
  if (st.ok()) st = WriteTimespanSelectors(configuration.TimespanSelectors);
  Status end = EndHeaderSection();
  return end.ok() ? st : end;
}

Status ReadWriter::WriteAPMResponse(const TraceReplyConfig& config, const Status& error) {
  std::string block;
  if (!error.ok()) {
    urlquery::Values v{{"error", {error.message()}}, {"success", {"false"}}};
    block = "status: " + urlquery::EncodeValues(v) + "\n\n";
  } else if (!config.ProbeConfigVersion.empty() &&
             config.ProbeConfigVersion == config.AgentConfigVersion) {
    block = "status: success=true&update_config=false\n\n";
  } else {
    block = "status: success=true&update_config=true\n";
    block += "config-version: " + lineSafe(config.AgentConfigVersion) + "\n";
    for (const auto& page : config.KeyPages) {
      block += "key-page(\n";
      block += "id: " + lineSafe(page.ID) + "\n";
      block += "matcher-type: " + lineSafe(page.MatcherType) + "\n";
      block += "matcher-pattern: " + lineSafe(page.MatcherPattern) + "\n";
      block += "http-method: " + lineSafe(page.HttpMethod) + "\n";
      block += std::string("profile: ") + (page.CanProfile ? "true" : "false") + "\n";
      block += ")\n";
    }
    for (const auto& t : config.Timespans) block += "timespan: " + lineSafe(t) + "\n";
    for (const auto& [fn, args] : config.FunctionArgs) {
      block += "fn-args: " + lineSafe(fn) + " " + lineSafe(args) + "\n";
    }
    block += "sample-rate: " + formatFixed(config.SampleRate) + "\n";
    block += "extended-sample-rate: " + formatFixed(config.ExtendedSampleRate) + "\n";
    block += fmt::format("timespan-time-threshold: {}\n", config.SpanTimeThreshold);
    if (!config.BrowserKey.empty()) block += "browser-key: " + lineSafe(config.BrowserKey) + "\n";
    block += "\n";
  }
  return write(block);
}

Status ReadWriter::WriteAPMRequestProfileQueryResponse(std::string_view query) {
  KVN_RETURN_IF_ERROR(
      write(fmt::format("status: {}\n", query.empty() ? "success=false" : "success=true")));
  if (!query.empty())
    KVN_RETURN_IF_ERROR(write(fmt::format("korvane-query: {}\n", lineSafe(query))));
  return write("\n");
}

}  // namespace korvane::probe
