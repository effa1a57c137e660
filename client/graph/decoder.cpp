// Copyright korvane authors.

#include "client/graph/decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "client/graph/casing.h"

namespace korvane::graph {

namespace {

constexpr std::string_view kFileFormats[] = {"file-format: KorvaneProbe",
                                             "file-format: Varquell\\Profiler\\Probe"};
constexpr std::string_view kDefaultDimensions = "wt cpu mu pmu";

// A peer's stream may hold any number of malformed lines: each is a kind of
// line its reader tells at most once a second.
constexpr log::LineKind<std::string> kHeaderLineBroken{
    log::Severity::kError,
    "Error while reading header line{}: Invalid header line format. No semi-colon detected."};
constexpr log::LineKind<std::string, std::string> kCallLineBroken{
    log::Severity::kError, "Error while reading line{}: Invalid body line format: {}\n"};
constexpr log::LineKind<std::string, std::string> kCallLineRefused{
    log::Severity::kError, "Error while parsing line{}: {}\n"};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Keys are compared in lower case; letters outside ASCII are lowered too, and
// bytes that are not UTF-8 become U+FFFD once anything outside ASCII is met.
std::string lowerKey(std::string_view key) {
  bool ascii = true;
  for (unsigned char ch : key) ascii &= ch < 0x80;
  if (ascii) return text::ToLower(key);
  return unicodeLower(key);
}

// A size as a reader of the log wants it: whole MiB where it is one.
std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A header kept in the profile's map: the map's node and two strings beside
// its text.
size_t headerBytes(std::string_view key, std::string_view value) {
  return 128 + key.size() + value.size();
}

bool logsAtTrace(std::string_view key) {
  return key.starts_with("threshold-") || key.starts_with("event-") || key.starts_with("Type-");
}

// A line with the wrong number of values is refused before its two nodes are
// made: every new node holds a zero vector over all the dimensions, so short
// refused lines under a long "cost-dimensions" list would cost memory quadratic
// in the input. The message is the one recording the line would give.
Status countMismatch(Graph& graph, const CallLine& call) {
  const Dimensions& dims = graph.dimensions();
  if ((dims ? dims->size() : 0) == call.values.size()) return Status::OK();
  const Node* caller = graph.nodes().find(call.caller);
  const Node* callee = graph.nodes().find(call.callee);
  if (caller != nullptr && callee != nullptr) {
    auto edge = caller->Callees.find(callee);
    if (edge != caller->Callees.end()) return edge->second.checkAdd(dims, call.values.size());
  }
  return NewCostDimensionsValues(dims, call.values).status();
}

}  // namespace

Status decodeCallLine(std::string_view line, CallLine* out) {
  // The last "//": found from the end, one "/" at a time.
  size_t slashes = std::string_view::npos;
  for (size_t end = line.size(); end >= 2;) {
    const void* p = memrchr(line.data(), '/', end);
    if (p == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(p) - line.data());
    if (at > 0 && line[at - 1] == '/') {
      slashes = at - 1;
      break;
    }
    end = at;
  }
  if (slashes == std::string_view::npos) return Error("No double-slash detected.");
  std::string_view head = line.substr(0, slashes);
  size_t arrow = head.find("==>");
  if (arrow == std::string_view::npos) {
    out->caller = std::string_view();
    out->callee = head;
  } else {
    out->caller = head.substr(0, arrow);
    out->callee = head.substr(arrow + 3);
  }
  // Values are short: a plain walk splits them faster than a search per blank.
  out->values.clear();
  const char* start = line.data() + slashes + 2;
  const char* end = line.data() + line.size();
  for (const char* p = start; p != end; ++p) {
    if (*p == ' ') {
      out->values.emplace_back(start, static_cast<size_t>(p - start));
      start = p + 1;
    }
  }
  out->values.emplace_back(start, static_cast<size_t>(end - start));
  return Status::OK();
}

Status lineTooLong(size_t max) {
  return Status(StatusCode::kOutOfRange, "Profile line longer than " + sizeText(max));
}

void Unmarshaller::SetBounds(Bounds bounds) {
  bounds_ = bounds;
  lines_.SetMaxLine(bounds.line);
  headerBytes_ = 0;
  if (bounds.memory == 0) return;
  for (const auto& [key, value] : profile_->Header) headerBytes_ += headerBytes(key, value);
}

size_t Unmarshaller::Footprint() const { return profile_->Graph.Footprint() + headerBytes_; }

Status Unmarshaller::grown() {
  if (bounds_.memory == 0 || Footprint() <= bounds_.memory) return Status::OK();
  std::string text = "Profile larger than " + sizeText(bounds_.memory) + " in memory";
  if (!bounds_.memorySetting.empty()) text += " (" + std::string(bounds_.memorySetting) + ")";
  return fail(Status(StatusCode::kOutOfRange, text));
}

Status Unmarshaller::fail(Status st) {
  failed_ = st;
  return st;
}

Status Unmarshaller::Write(std::string_view bytes) {
  if (!failed_.ok()) return failed_;
  Status st = lines_.Feed(bytes, [this](std::string_view l) { return line(l); });
  if (!st.ok() && failed_.ok()) return fail(st);  // the splitter's own: a line too long
  return st;
}

Status Unmarshaller::Consume(io::ChunkedBuffer* text) {
  for (std::string_view block = text->Front(); !block.empty(); block = text->Front()) {
    Status st = Write(block);
    text->PopFront();
    if (!st.ok()) return st;
  }
  return Status::OK();
}

Status Unmarshaller::Close() {
  if (!failed_.ok()) return failed_;
  if (Status st = lines_.Finish([this](std::string_view l) { return line(l); }); !st.ok()) {
    return st;
  }
  switch (state_) {
    case State::kFirstHeader:
      endHeaderBlock();
      return fail(Status(StatusCode::kEndOfStream, "EOF"));
    case State::kHeader:
      endHeaderBlock();
      break;
    case State::kBody:
      break;
  }
  return Status::OK();
}

Status Unmarshaller::Abort(Status st) {
  if (!failed_.ok()) return failed_;
  if (state_ != State::kBody) endHeaderBlock();
  return fail(std::move(st));
}

std::string Unmarshaller::lineAt() const {
  if (source_.empty()) return "";
  return " " + std::to_string(lineNumber_) + " of '" + source_ + "'";
}

Status Unmarshaller::line(std::string_view l) {
  ++lineNumber_;
  switch (state_) {
    case State::kBody:
      if (!l.empty()) return callLine(l);
      state_ = State::kHeader;
      return Status::OK();
    case State::kFirstHeader:
      if (!l.empty()) return headerLine(l);
      endHeaderBlock();
      state_ = State::kBody;
      return startBody();
    case State::kHeader:
      if (!l.empty()) return headerLine(l);
      endHeaderBlock();
      state_ = State::kBody;
      return Status::OK();
  }
  return Status::OK();
}

Status Unmarshaller::headerLine(std::string_view line) {
  Profile* profile = profile_;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    if (logger_) log::Limited(limiter_, logger_, kHeaderLineBroken, lineAt());
    return Status::OK();
  }
  std::string_view rawKey = line.substr(0, colon);
  std::string key = rawKey.starts_with("Type-") ? std::string(rawKey) : lowerKey(rawKey);
  if (profile->HeadersLocked && profile->Header.contains(key)) return Status::OK();
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (logger_) {
    auto message = [&] { return "Header: " + key + " " + std::string(value); };
    if (logsAtTrace(key)) {
      logger_->TraceFn(message);
    } else {
      logger_->DebugFn(message);
    }
  }
  auto [it, added] = profile->Header.try_emplace(std::move(key));
  if (bounds_.memory > 0) {
    // A new header costs its entry; a new value, the difference.
    const size_t was = added ? 0 : std::min(it->second.size(), headerBytes_);
    headerBytes_ = headerBytes_ - was + (added ? headerBytes(it->first, value) : value.size());
  }
  it->second.assign(value);
  return grown();
}

// Every header block that ends leaves a dimension list.
void Unmarshaller::endHeaderBlock() {
  auto dims = profile_->Header.find("cost-dimensions");
  if (dims == profile_->Header.end() || dims->second.empty()) {
    profile_->Header.insert_or_assign("cost-dimensions", std::string(kDefaultDimensions));
  }
}

// After the first header block: the dimensions must match what was merged
// before, and the stream must name a known format.
Status Unmarshaller::startBody() {
  Profile* profile = profile_;
  Graph& graph = profile->Graph;
  std::vector<std::string> dims = profile->Dimensions();
  if (!graph.nodes().empty()) {
    if (!compareDimensions(graph.dimensions(), MakeDimensions(std::move(dims)))) {
      return fail(Error("Settings are not compatible with previous received profiles."));
    }
  } else {
    auto root = profile->Header.find("graph-root-id");
    graph.setRootID(root == profile->Header.end() || root->second.empty() ? "main()"
                                                                          : root->second);
    graph.setDimensions(MakeDimensions(std::move(dims)));
  }

  auto format = profile->Header.find("file-format");
  std::string formatLine =
      "file-format: " + (format == profile->Header.end() ? std::string() : format->second);
  bool accepted = false;
  for (std::string_view f : kFileFormats) accepted |= formatLine == f;
  if (!accepted) return fail(Error("Invalid file format"));
  profile->Header.erase("file-format");
  return Status::OK();
}

Status Unmarshaller::callLine(std::string_view line) {
  Status d = decodeCallLine(line, &call_);
  if (!d.ok()) {
    if (logger_) log::Limited(limiter_, logger_, kCallLineBroken, lineAt(), d.message());
    return Status::OK();
  }
  Graph& graph = profile_->Graph;
  Status a = countMismatch(graph, call_);
  if (a.ok()) {
    if (caller_ == nullptr || caller_->Name != call_.caller) caller_ = graph.GetNode(call_.caller);
    a = graph.AddValues(caller_, graph.GetNode(call_.callee), call_.values);
  }
  if (!a.ok() && logger_) log::Limited(limiter_, logger_, kCallLineRefused, lineAt(), a.message());
  return grown();
}

Status UnmarshallReader(io::Reader* reader, Profile* profile, log::Logger* logger) {
  Unmarshaller u(profile, logger);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = reader->Read(buf.data(), buf.size());
    if (!got.ok()) {
      if (got.status().IsEndOfStream()) return u.Close();
      return u.Abort(got.status());
    }
    KVN_RETURN_IF_ERROR(u.Write(std::string_view(buf.data(), *got)));
  }
}

Status UnmarshallReader(std::string_view text, Profile* profile, log::Logger* logger,
                        std::string_view source) {
  Unmarshaller u(profile, logger, source);
  KVN_RETURN_IF_ERROR(u.Write(text));
  return u.Close();
}

Status UnmarshallReader(io::ChunkedBuffer text, Profile* profile, log::Logger* logger) {
  Unmarshaller u(profile, logger);
  KVN_RETURN_IF_ERROR(u.Consume(&text));
  return u.Close();
}

}  // namespace korvane::graph
