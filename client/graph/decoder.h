// Copyright korvane authors.
//
// Reader of the profile text format. The text is lines ended by LF (a CR before
// the LF belongs to the line end), of any length, in blocks that alternate
// between header lines ("key: value") and call lines ("caller==>callee//v v v"),
// each block ended by an empty line or the end of the text. UnmarshallReader
// merges one stream into a Profile; malformed header and call lines are logged
// and skipped. The byte source is any io::Reader (sockets, files, strings),
// asked for a whole buffer at a time, so the stream costs one virtual call per
// fill, not per byte; or a text already in memory, read in place (a
// ChunkedBuffer is freed block by block as it is read). A reader is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/chunked_buffer.h"
#include "base/io.h"
#include "base/status.h"
#include "client/graph/profile.h"
#include "log/logger.h"

namespace korvane::graph {

// Splits a byte source into lines without copying when a line lies in one
// buffer fill; a line longer than the buffer grows it.
class LineReader {
 public:
  explicit LineReader(io::Reader* source, size_t bufferSize = 64 * 1024);
  // Lines of a text held in memory, read in place. text must outlive the reader.
  explicit LineReader(std::string_view text);
  // Lines of text's blocks, read in place; each block is freed once its lines
  // are read. text must outlive the reader.
  explicit LineReader(io::ChunkedBuffer* text);

  // The next line without its end. The view is valid until the next call.
  // IsEndOfStream() when no line is left; other failures as the source gave them.
  Status Next(std::string_view* line) {
    Status st = nextLine(line);
    if (st.ok()) ++lineNumber_;
    return st;
  }
  // The number of the line Next gave last, counted from 1.
  size_t LineNumber() const { return lineNumber_; }

 private:
  Status nextLine(std::string_view* line);
  Status fill();
  // Moves past the current block, keeping its unread bytes in carry_.
  void nextBlock();

  io::Reader* source_ = nullptr;
  io::ChunkedBuffer* blocks_ = nullptr;
  std::vector<char> buf_;
  const char* data_ = nullptr;  // buf_.data(), the in-memory text or the first block
  size_t start_ = 0, end_ = 0;  // unread bytes: [start_, end_)
  bool eof_ = false;
  std::string carry_;  // the start of a line that spans blocks
  bool carrying_ = false;
  size_t lineNumber_ = 0;
};

// The parts of one call line; the views point into the line.
struct CallLine {
  std::string_view caller, callee;
  std::vector<std::string_view> values;
};

// Values follow the last "//"; caller and callee split at the first "==>" before
// it (no "==>": the root caller ""). Fails with "No double-slash detected.".
Status decodeCallLine(std::string_view line, CallLine* out);

// Reads one profile text stream into profile (see the file comment). Returns
// IsEndOfStream() when the stream ends inside its first header block, "Invalid
// file format", "Settings are not compatible with previous received
// profiles." or a read error; logger may be null (nothing is logged).
Status UnmarshallReader(io::Reader* reader, Profile* profile, log::Logger* logger);
Status UnmarshallReader(std::string_view text, Profile* profile, log::Logger* logger);
// As above; the logged messages name the line's number and source (a file
// name, say): "Error while parsing line 3 of 'source': ...".
Status UnmarshallReader(std::string_view text, Profile* profile, log::Logger* logger,
                        std::string_view source);
// Frees text's blocks as it reads them.
Status UnmarshallReader(io::ChunkedBuffer text, Profile* profile, log::Logger* logger);

}  // namespace korvane::graph
