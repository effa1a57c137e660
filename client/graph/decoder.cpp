// Copyright korvane authors.

#include "client/graph/decoder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "client/graph/casing.h"

namespace korvane::graph {

namespace {

constexpr std::string_view kFileFormats[] = {"file-format: KorvaneProbe",
                                             "file-format: Varquell\\Profiler\\Probe"};
constexpr std::string_view kDefaultDimensions = "wt cpu mu pmu";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Keys are compared in lower case; letters outside ASCII are lowered too, and
// bytes that are not UTF-8 stay as they are.
std::string lowerKey(std::string_view key) {
  bool ascii = true;
  for (unsigned char ch : key) ascii &= ch < 0x80;
  if (ascii) return text::ToLower(key);
  return unicodeLower(key);
}

bool logsAtTrace(std::string_view key) {
  return key.starts_with("threshold-") || key.starts_with("event-") || key.starts_with("Type-");
}

// Where a logged line is: nothing without a source, else " <n> of '<source>'".
std::string lineAt(const LineReader& lines, std::string_view source) {
  if (source.empty()) return "";
  return " " + std::to_string(lines.LineNumber()) + " of '" + std::string(source) + "'";
}

// Reads one header block into profile. OK: an empty line ended it; otherwise
// the end of the stream or the read error that ended it.
Status readHeaderBlock(LineReader* lines, Profile* profile, log::Logger* logger,
                       std::string_view source) {
  Status st;
  std::string_view line;
  for (;;) {
    st = lines->Next(&line);
    if (!st.ok() || line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (logger)
        logger->Error("Error while reading header line" + lineAt(*lines, source) +
                      ": Invalid header line format. No semi-colon detected.");
      continue;
    }
    std::string_view rawKey = line.substr(0, colon);
    std::string key = rawKey.starts_with("Type-") ? std::string(rawKey) : lowerKey(rawKey);
    if (profile->HeadersLocked && profile->Header.contains(key)) continue;
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (logger) {
      auto message = [&] { return "Header: " + key + " " + std::string(value); };
      if (logsAtTrace(key)) {
        logger->TraceFn(message);
      } else {
        logger->DebugFn(message);
      }
    }
    profile->Header.insert_or_assign(std::move(key), std::string(value));
  }
  auto dims = profile->Header.find("cost-dimensions");
  if (dims == profile->Header.end() || dims->second.empty()) {
    profile->Header.insert_or_assign("cost-dimensions", std::string(kDefaultDimensions));
  }
  return st;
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

Status unmarshall(LineReader* lines, Profile* profile, log::Logger* logger,
                  std::string_view source = {}) {
  KVN_RETURN_IF_ERROR(readHeaderBlock(lines, profile, logger, source));

  Graph& graph = profile->Graph;
  std::vector<std::string> dims = profile->Dimensions();
  if (!graph.nodes().empty()) {
    if (!compareDimensions(graph.dimensions(), MakeDimensions(std::move(dims)))) {
      return Error("Settings are not compatible with previous received profiles.");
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
  if (!accepted) return Error("Invalid file format");
  profile->Header.erase("file-format");

  CallLine call;
  std::string_view line;
  // Lines of one caller usually come together: its node is looked up once.
  Node* caller = nullptr;
  for (;;) {
    Status st = lines->Next(&line);
    if (st.IsEndOfStream()) return Status::OK();
    if (!st.ok()) return st;
    if (line.empty()) {
      st = readHeaderBlock(lines, profile, logger, source);
      if (st.IsEndOfStream()) return Status::OK();
      if (!st.ok()) return st;
      continue;
    }
    Status d = decodeCallLine(line, &call);
    if (!d.ok()) {
      if (logger)
        logger->Errorf("Error while reading line{}: Invalid body line format: {}\n",
                       lineAt(*lines, source), d.message());
      continue;
    }
    Status a = countMismatch(graph, call);
    if (a.ok()) {
      if (caller == nullptr || caller->Name != call.caller) caller = graph.GetNode(call.caller);
      a = graph.AddValues(caller, graph.GetNode(call.callee), call.values);
    }
    if (!a.ok() && logger)
      logger->Errorf("Error while parsing line{}: {}\n", lineAt(*lines, source), a.message());
  }
}

}  // namespace

LineReader::LineReader(io::Reader* source, size_t bufferSize)
    : source_(source), buf_(bufferSize < 16 ? 16 : bufferSize) {
  data_ = buf_.data();
}

// An empty view may carry a null pointer, which memchr must never see.
LineReader::LineReader(std::string_view text)
    : data_(text.empty() ? "" : text.data()), end_(text.size()), eof_(true) {}

LineReader::LineReader(io::ChunkedBuffer* text) : blocks_(text), data_(""), eof_(true) {
  std::string_view first = blocks_->Front();
  if (!first.empty()) {
    data_ = first.data();
    end_ = first.size();
  }
}

void LineReader::nextBlock() {
  if (start_ < end_) {
    if (!carrying_) carry_.clear();
    carry_.append(data_ + start_, end_ - start_);
    carrying_ = true;
  }
  blocks_->PopFront();
  std::string_view next = blocks_->Front();
  data_ = next.empty() ? "" : next.data();
  start_ = 0;
  end_ = next.size();
}

Status LineReader::fill() {
  // Keep the unread tail at the front, then grow when a line fills the buffer.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  data_ = buf_.data();
  auto got = source_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!got.ok()) {
    if (got.status().IsEndOfStream()) {
      eof_ = true;
      return Status::OK();
    }
    return got.status();
  }
  end_ += *got;
  return Status::OK();
}

Status LineReader::nextLine(std::string_view* line) {
  if (blocks_ != nullptr) {
    for (;;) {
      const void* nl = std::memchr(data_ + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t pos = static_cast<const char*>(nl) - data_;
        if (carrying_) {
          carry_.append(data_ + start_, pos - start_);
          if (!carry_.empty() && carry_.back() == '\r') carry_.pop_back();
          carrying_ = false;
          *line = carry_;
        } else {
          size_t stop = pos;
          if (stop > start_ && data_[stop - 1] == '\r') --stop;
          *line = std::string_view(data_ + start_, stop - start_);
        }
        start_ = pos + 1;
        return Status::OK();
      }
      if (end_ == 0) {  // no block left
        if (!carrying_) return Status(StatusCode::kEndOfStream, "EOF");
        carrying_ = false;
        *line = carry_;
        return Status::OK();
      }
      nextBlock();
    }
  }
  size_t scanned = start_;
  for (;;) {
    const void* nl = std::memchr(data_ + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t pos = static_cast<const char*>(nl) - data_;
      size_t stop = pos;
      if (stop > start_ && data_[stop - 1] == '\r') --stop;
      *line = std::string_view(data_ + start_, stop - start_);
      start_ = pos + 1;
      return Status::OK();
    }
    if (eof_) {
      if (start_ == end_) return Status(StatusCode::kEndOfStream, "EOF");
      *line = std::string_view(data_ + start_, end_ - start_);
      start_ = end_;
      return Status::OK();
    }
    size_t unread = end_ - start_;
    KVN_RETURN_IF_ERROR(fill());
    scanned = start_ + unread;  // fill() moved the unread bytes to the front
  }
}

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

Status UnmarshallReader(io::Reader* reader, Profile* profile, log::Logger* logger) {
  LineReader lines(reader);
  return unmarshall(&lines, profile, logger);
}

Status UnmarshallReader(std::string_view text, Profile* profile, log::Logger* logger) {
  LineReader lines(text);
  return unmarshall(&lines, profile, logger);
}

Status UnmarshallReader(std::string_view text, Profile* profile, log::Logger* logger,
                        std::string_view source) {
  LineReader lines(text);
  return unmarshall(&lines, profile, logger, source);
}

Status UnmarshallReader(io::ChunkedBuffer text, Profile* profile, log::Logger* logger) {
  LineReader lines(&text);
  return unmarshall(&lines, profile, logger);
}

}  // namespace korvane::graph
