// Copyright korvane authors.

#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/io.h"

namespace korvane::io {
namespace {

// "<op> <path>: <reason>", the reason in lower case as the other file errors read.
Status errnoStatus(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Status(err == ENOENT ? StatusCode::kNotFound : StatusCode::kIO,
                fmt::format("{} {}: {}", op, path, reason));
}

Status notRegular(const std::string& path) {
  return Status(StatusCode::kInvalidArgument, path + " is not a regular file");
}

std::string sizeText(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

Status tooLarge(const std::string& path, size_t limit) {
  return Status(StatusCode::kOutOfRange,
                fmt::format("{} is larger than {}", path, sizeText(limit)));
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Checked before opening: opening a pipe waits for a writer, and opening a
  // device may act on it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoStatus("open", path, errno);
  if (S_ISDIR(st.st_mode))
    return Status(StatusCode::kInvalidArgument, "read " + path + ": is a directory");
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge(path, limit);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errnoStatus("open", path, errno);
  // The path may name something else by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(path);
  }
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errnoStatus("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > limit) {  // it grew while read
      ::close(fd);
      return tooLarge(path, limit);
    }
  }
  ::close(fd);
  return content;
}

Result<RewrittenFile> RewrittenFile::Open(const std::string& path, unsigned mode) {
  // Checked before opening: opening a pipe may wait for a reader, and opening
  // a device may act on it. O_NONBLOCK keeps a pipe put in its place meanwhile
  // from holding the open.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0;; ++attempt) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errnoStatus("open", path, errno);
      // O_EXCL: nothing made meanwhile, not even a link, is written through.
      const int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode & 07777);
      if (fd < 0 && errno == EEXIST && attempt == 0) continue;
      if (fd < 0) return errnoStatus("open", path, errno);
      if (::fchmod(fd, mode & 07777) != 0) {  // the file-creation mask does not apply
        const int err = errno;
        ::close(fd);
        return errnoStatus("chmod", path, err);
      }
      return RewrittenFile(fd, path);
    }
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return Status(StatusCode::kNotFound, path + " is a link to a file that does not exist");
      return errnoStatus("open", path, errno);
    }
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    const int fd = ::open(path.c_str(), kFlags);
    if (fd < 0) return errnoStatus("open", path, errno);
    RewrittenFile file(fd, path);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notRegular(path);
    const mode_t extra = st.st_mode & 07777 & ~static_cast<mode_t>(mode);
    if (extra != 0 && ::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
      // Another user's file keeps the mode its owner gave it, unless everybody may read it.
      if ((extra & 0007) != 0) return errnoStatus("chmod", path, errno);
    }
    return file;
  }
}

RewrittenFile::RewrittenFile(RewrittenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RewrittenFile& RewrittenFile::operator=(RewrittenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RewrittenFile::~RewrittenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status RewrittenFile::Write(std::string_view data) {
  if (fd_ < 0) return Status(StatusCode::kClosed, "write " + path_ + ": file already closed");
  const int fd = std::exchange(fd_, -1);
  auto fail = [&](Status e) {
    ::close(fd);
    return e;
  };
  if (::ftruncate(fd, 0) != 0) return fail(errnoStatus("truncate", path_, errno));
  if (Status w = WriteAll(fd, data); !w.ok())
    return fail(Status(StatusCode::kIO, w.message() + " " + path_));
  if (::fsync(fd) != 0) return fail(errnoStatus("sync", path_, errno));
  if (::close(fd) != 0) return errnoStatus("close", path_, errno);
  return Status::OK();
}

Status RewriteFile(const std::string& path, std::string_view data, unsigned mode) {
  KVN_ASSIGN_OR_RETURN(RewrittenFile file, RewrittenFile::Open(path, mode));
  return file.Write(data);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  std::filesystem::path path;
  for (const auto& part : std::filesystem::path(dir)) {
    path /= part;
    if (::mkdir(path.c_str(), mode) == 0) {
      if (::chmod(path.c_str(), mode) != 0) return errnoStatus("chmod", path.string(), errno);
      continue;
    }
    if (errno != EEXIST) return errnoStatus("mkdir", path.string(), errno);
  }
  return Status::OK();
}

}  // namespace korvane::io
