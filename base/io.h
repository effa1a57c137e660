// Copyright korvane authors.
//
// The byte-stream capabilities every package is written against: Writer,
// Reader, Closer, WriteCloser (both) and FdHolder (having a file descriptor). A
// value offers a capability by deriving from it, and callers test for it with
// dynamic_cast. Readers are called once per buffer, never per byte. File wraps a
// descriptor; the process's standard streams are process-wide Files whose Close
// never closes descriptors 0-2 (a later open() would reuse them and stderr text
// would land in that file). Each File Write is one loop of write(2) calls, so
// one Write is never split by another thread's. A File keeps its first failed
// write, as a C stream keeps its error indicator, so that a program can tell
// at its end that a printout was cut short (a full disk, a file size limit)
// wherever the printer dropped the failure. StringWriter collects text in
// memory and DiscardWriter drops it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"

namespace korvane::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf and returns how many, at least 1 when n > 0; at
  // the end of the input the status IsEndOfStream, any other failure an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

class FdHolder {
 public:
  virtual ~FdHolder() = default;
  virtual unsigned Fd() const = 0;
};

// A descriptor. When owned, Close (or the destructor) closes it once;
// descriptors 0-2 are never closed.
class File final : public WriteCloser, public Reader, public FdHolder {
 public:
  // name, when given, names the file in its write failures.
  File(int fd, bool owned, std::string name = "")
      : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Failures read "write: <reason>", or with a name "write <name>: <reason>"
  // (the reason in lower case), as the errors of named files read.
  Status Write(std::string_view data) override;
  // The first write that failed; OK while none has.
  Status WriteError() const;
  // Retries on EINTR; failures read "read: <reason>".
  Result<size_t> Read(char* buf, size_t n) override;
  unsigned Fd() const override { return static_cast<unsigned>(fd_); }
  Status Close() override;

 private:
  const int fd_;
  const bool owned_;
  const std::string name_;
  mutable Mutex mu_;
  bool closed_ KVN_GUARDED_BY(mu_) = false;
  Status writeError_ KVN_GUARDED_BY(mu_);
};

// The process's standard streams (never freed), named "standard input",
// "standard output" and "standard error".
std::shared_ptr<File> Stdin();
std::shared_ptr<File> Stdout();
std::shared_ptr<File> Stderr();

// Collects what is written, in its own buffer or appended to a caller's string
// (which must outlive it). Writes, str() and clear() are serialised by one lock;
// a caller's string is only as safe as the caller's own use of it. Close
// releases nothing.
class StringWriter final : public WriteCloser {
 public:
  StringWriter() : out_(&own_) {}
  explicit StringWriter(std::string* out) : out_(out) {}
  StringWriter(const StringWriter&) = delete;
  StringWriter& operator=(const StringWriter&) = delete;
  Status Write(std::string_view data) override;
  Status Close() override { return Status::OK(); }
  std::string str() const;
  void clear();

 private:
  mutable Mutex mu_;
  std::string own_ KVN_GUARDED_BY(mu_);
  std::string* const out_ KVN_PT_GUARDED_BY(mu_);
};

// Drops everything (quiet mode).
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
};

// Writes all of data to fd, retrying partial writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// The system's text of err in lower case, as failures that name a file read
// ("write <path>: file too large").
std::string ReasonOf(int err);

}  // namespace korvane::io
