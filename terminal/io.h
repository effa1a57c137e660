// Copyright korvane authors.
//
// The small I/O capabilities that console code is written against: Writer,
// Reader, FdHolder (having a file descriptor) and Closer. A value offers a
// capability by deriving from it, and callers test for it with dynamic_cast.
// File wraps a descriptor; the process's standard streams are process-wide
// Files whose Close never closes descriptors 0-2 (a later open() would reuse
// them and stderr text would land in that file). Writers here are thread-safe
// in the sense of the descriptor: each Write is one loop of write(2) calls.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::terminal {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; end of input is an end-of-stream status.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class FdHolder {
 public:
  virtual ~FdHolder() = default;
  virtual unsigned Fd() const = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// A descriptor. When owned, Close closes it once; descriptors 0-2 are never closed.
class File final : public Writer, public Reader, public FdHolder, public Closer {
 public:
  File(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~File() override;
  Status Write(std::string_view data) override;
  Result<size_t> Read(char* buf, size_t n) override;
  unsigned Fd() const override { return static_cast<unsigned>(fd_); }
  Status Close() override;

 private:
  const int fd_;
  const bool owned_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// The process's standard streams (never freed).
std::shared_ptr<File> Stdin();
std::shared_ptr<File> Stdout();
std::shared_ptr<File> Stderr();

// Collects what is written; for tests and temporary renderings. Thread-safe.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Drops everything (quiet mode).
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
};

// Writes all of data to fd, retrying partial writes and EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace korvane::terminal
