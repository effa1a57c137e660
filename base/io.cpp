// Copyright korvane authors.

#include "base/io.h"

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace korvane::io {

namespace {

// 0, or the errno of the write(2) that failed.
int writeAll(int fd, std::string_view data) {
  // write(2) may take fewer bytes than asked, for example on a pipe or near a file size limit, so
  // the loop sends the rest again until nothing is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so it is tried again instead of being reported as a
      // failure.
      if (errno == EINTR) continue;
      return errno;
    }
    // Drop what was written: with 10 bytes left and n = 4, the next call sends the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  if (int err = writeAll(fd, data); err != 0)
    return Status(StatusCode::kIO, std::string("write: ") + std::strerror(err));
  return Status::OK();
}

std::string ReasonOf(int err) {
  std::string reason = std::strerror(err);
  // Only the first letter is lowered, so the system's "File too large" reads "file too large"
  // after "write <path>: ".
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

File::~File() {
  // Borrowed descriptors and 0-2 stay open, and closed_ keeps one that Close already released from
  // being closed a second time.
  if (owned_ && fd_ > 2 && !closed_) ::close(fd_);
}

Status File::Write(std::string_view data) {
  const int err = writeAll(fd_, data);
  if (err == 0) return Status::OK();
  // A named file reports the lower-case reason after its name, while an unnamed one keeps the
  // system's text as it is.
  Status failed(StatusCode::kIO, name_.empty() ? std::string("write: ") + std::strerror(err)
                                               : "write " + name_ + ": " + ReasonOf(err));
  MutexLock l(mu_);
  // Only the first failure is kept, so WriteError still reports the earliest cut after later
  // writes fail as well.
  if (writeError_.ok()) writeError_ = failed;
  return failed;
}

Status File::WriteError() const {
  MutexLock l(mu_);
  return writeError_;
}

Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status(StatusCode::kIO, std::string("read: ") + std::strerror(errno));
    }
    // Zero bytes with room in buf is the end of input; a request for n = 0 returns a count of 0
    // instead.
    if (r == 0 && n > 0) return Status(StatusCode::kEndOfStream, "EOF");
    return static_cast<size_t>(r);
  }
}

Status File::Close() {
  MutexLock l(mu_);
  if (!owned_ || fd_ <= 2 || closed_) return Status::OK();
  closed_ = true;
  if (::close(fd_) != 0)
    return Status(StatusCode::kIO, std::string("close: ") + std::strerror(errno));
  return Status::OK();
}

std::shared_ptr<File> Stdin() {
  // Built once on the first call and shared afterwards; owned is false, so neither Close nor the
  // destructor closes descriptor 0.
  static const auto f = std::make_shared<File>(0, false, "standard input");
  return f;
}
std::shared_ptr<File> Stdout() {
  static const auto f = std::make_shared<File>(1, false, "standard output");
  return f;
}
std::shared_ptr<File> Stderr() {
  static const auto f = std::make_shared<File>(2, false, "standard error");
  return f;
}

Status StringWriter::Write(std::string_view data) {
  MutexLock l(mu_);
  // The lock also serialises appends to a caller's string, though not the caller's own use of it.
  out_->append(data);
  return Status::OK();
}

std::string StringWriter::str() const {
  MutexLock l(mu_);
  return *out_;
}

void StringWriter::clear() {
  MutexLock l(mu_);
  out_->clear();
}

}  // namespace korvane::io
