// Copyright korvane authors.
//
// Body encodings of uploads: gzip at a chosen level into a Writer, an in-memory
// multipart/form-data writer with a random boundary, and the HTTP-date reader
// of Retry-After. Plain functions and single-owner objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"
#include "base/status.h"
#include "client/http/client.h"

namespace korvane::http {

constexpr int kDefaultCompression = -1;
constexpr int kBestCompression = 9;

// Writes the gzip form of data to out.
Status Gzip(std::string_view data, int level, io::Writer* out);
Result<std::string> Gunzip(std::string_view data, size_t max_size = 1 << 30);

class MultipartWriter {
 public:
  MultipartWriter();  // a random boundary
  const std::string& Boundary() const { return boundary_; }
  std::string FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  void WriteField(std::string_view name, std::string_view value);
  // Starts a file part (application/octet-stream); its content follows through body().
  io::Writer* CreateFormFile(std::string_view name, std::string_view filename);
  // Ends the body; nothing may be added afterwards.
  std::string Close();

 private:
  void startPart();
  std::string boundary_;
  std::string body_;
  io::StringWriter writer_{&body_};
  bool first_ = true;
};

// An HTTP date in any of the three forms HTTP allows; one past what WallTime
// holds gives its largest or smallest value.
std::optional<WallTime> ParseHTTPDate(std::string_view text);

}  // namespace korvane::http
