// Copyright korvane authors.
//
// Reader of the profile text format. The text is lines ended by LF (a CR before
// the LF belongs to the line end), of any length, in blocks that alternate
// between header lines ("key: value") and call lines ("caller==>callee//v v v"),
// each block ended by an empty line or the end of the text. Unmarshaller merges
// one stream into a Profile as its bytes are pushed in, so a stream never has
// to be held whole; UnmarshallReader feeds it a whole stream: any io::Reader
// (sockets, files, strings) asked for a whole buffer at a time, or a text
// already in memory, read in place (a ChunkedBuffer is freed block by block as
// it is read). Malformed header and call lines are logged and skipped. A
// reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/chunked_buffer.h"
#include "base/io.h"
#include "base/status.h"
#include "client/graph/profile.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::graph {

// Splits bytes that arrive in pieces into lines: a line that lies in one
// piece is handed over in place, one that spans pieces is gathered in a carry
// of its own. A line ends at LF; a CR just before the LF belongs to the line
// end. At the end of the input the rest is the last line, as it is. With a
// longest line set, a longer one (its end not counted) fails the walk with
// lineTooLong, before more than that is carried.
class LineSplitter {
 public:
  // 0: no bound.
  void SetMaxLine(size_t bytes) { max_ = bytes; }
  // Calls onLine(std::string_view) for every line that ends in bytes and keeps
  // the unfinished rest. onLine returns a Status; the first failure stops the
  // walk and is returned.
  template <typename F>
  Status Feed(std::string_view bytes, F&& onLine);
  // The end of the input: the rest, when there is any, is its last line.
  template <typename F>
  Status Finish(F&& onLine);
  // Bytes of an unfinished line held.
  size_t carried() const { return carrying_ ? carry_.size() : 0; }

 private:
  // A carry this large is freed once its line is handed over.
  static constexpr size_t kKeptCarry = 64 << 10;

  std::string carry_;  // the start of a line that spans pieces
  bool carrying_ = false;
  size_t max_ = 0;
};

// "Profile line longer than <max>" (out of range).
Status lineTooLong(size_t max);

// The parts of one call line; the views point into the line.
struct CallLine {
  std::string_view caller, callee;
  std::vector<std::string_view> values;
};

// Values follow the last "//"; caller and callee split at the first "==>" before
// it (no "==>": the root caller ""). Fails with "No double-slash detected.".
Status decodeCallLine(std::string_view line, CallLine* out);

// Unmarshaller: reads one profile text stream into profile as its bytes
// arrive, pushed in pieces (Write, or Consume of blocks, which are freed once
// read), then Close at the end of the stream. Malformed header and call lines
// are logged and skipped. The first failure ("Invalid file format", "Settings
// are not compatible with previous received profiles.") ends the reading:
// every later call returns it and reads nothing. Close returns IsEndOfStream()
// when the stream ended inside its first header block. logger may be null
// (nothing is logged); profile and logger must outlive the reader. One thread
// at a time; nothing is kept of what was read but the unfinished line. With a
// source (a file name, say) the logged messages name the line's number and
// source: "Error while parsing line 3 of 'source': ...".
class Unmarshaller {
 public:
  Unmarshaller(Profile* profile, log::Logger* logger, std::string_view source = {})
      : profile_(profile), logger_(logger), source_(source) {}
  Unmarshaller(const Unmarshaller&) = delete;
  Unmarshaller& operator=(const Unmarshaller&) = delete;

  // What a reader of a peer's stream may be made to hold; 0: no bound. Past
  // either the reading fails (out of range): a line longer than `line`
  // bytes, or a profile whose graph and headers take more than `memory`
  // bytes, all samples merged into it counted. The failure names
  // memorySetting, the setting that gives `memory`, when there is one.
  struct Bounds {
    size_t line = 0;
    size_t memory = 0;
    std::string_view memorySetting;
  };
  void SetBounds(Bounds bounds);
  // Where the malformed lines of a peer's stream are told, at most one a
  // second of each kind (null: each is); it must outlive the reader.
  void SetLimiter(log::LineLimiter* limiter) { limiter_ = limiter; }
  // The profile's graph and headers in memory, as counted for the bound.
  size_t Footprint() const;
  // Bytes of an unfinished line held.
  size_t carried() const { return lines_.carried(); }

  Status Write(std::string_view bytes);
  // Reads text's blocks in place, freeing each once its lines are read.
  Status Consume(io::ChunkedBuffer* text);
  Status Close();
  // The stream failed before its end (a read error): st is the result, and
  // the profile is left as that failure leaves it.
  Status Abort(Status st);

 private:
  enum class State { kFirstHeader, kBody, kHeader };
  Status line(std::string_view line);
  Status headerLine(std::string_view line);
  void endHeaderBlock();
  Status startBody();
  Status callLine(std::string_view line);
  // The memory bound, checked as the profile grows.
  Status grown();
  Status fail(Status st);
  // Where a logged line is: nothing without a source, else " <n> of '<source>'".
  std::string lineAt() const;

  Profile* profile_;
  log::Logger* logger_;
  log::LineLimiter* limiter_ = nullptr;
  std::string source_;
  size_t lineNumber_ = 0;  // of the line being read, from 1
  LineSplitter lines_;
  State state_ = State::kFirstHeader;
  Status failed_;
  CallLine call_;
  // Lines of one caller usually come together: its node is looked up once.
  Node* caller_ = nullptr;
  Bounds bounds_;
  size_t headerBytes_ = 0;  // counted only under a memory bound
};

// Reads one profile text stream into profile with an Unmarshaller; a read
// error is returned as it is.
Status UnmarshallReader(io::Reader* reader, Profile* profile, log::Logger* logger);
// With a source, the logged messages name the line's number and source.
Status UnmarshallReader(std::string_view text, Profile* profile, log::Logger* logger,
                        std::string_view source = {});
// Frees text's blocks as it reads them.
Status UnmarshallReader(io::ChunkedBuffer text, Profile* profile, log::Logger* logger);

template <typename F>
Status LineSplitter::Feed(std::string_view bytes, F&& onLine) {
  const char* data = bytes.data();
  size_t start = 0;
  const size_t end = bytes.size();
  while (start < end) {
    const void* nl = std::memchr(data + start, '\n', end - start);
    if (nl == nullptr) break;
    const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
    if (max_ > 0 && carried() + (pos - start) > max_) return lineTooLong(max_);
    Status st;
    if (carrying_) {
      carry_.append(data + start, pos - start);
      if (!carry_.empty() && carry_.back() == '\r') carry_.pop_back();
      carrying_ = false;
      st = onLine(std::string_view(carry_));
      if (carry_.capacity() > kKeptCarry) std::string().swap(carry_);
    } else {
      size_t stop = pos;
      if (stop > start && data[stop - 1] == '\r') --stop;
      st = onLine(std::string_view(data + start, stop - start));
    }
    start = pos + 1;
    if (!st.ok()) return st;
  }
  if (start < end) {
    if (max_ > 0 && carried() + (end - start) > max_) return lineTooLong(max_);
    if (!carrying_) carry_.clear();
    carry_.append(data + start, end - start);
    carrying_ = true;
  }
  return Status::OK();
}

template <typename F>
Status LineSplitter::Finish(F&& onLine) {
  if (!carrying_) return Status::OK();
  carrying_ = false;
  return onLine(std::string_view(carry_));
}

}  // namespace korvane::graph
