// Copyright korvane authors.

#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/io.h"

namespace korvane::io {
namespace {

// "<op> <path>: <reason>".
Status errnoStatus(const char* op, const std::string& path, int err) {
  return Status(err == ENOENT ? StatusCode::kNotFound : StatusCode::kIO,
                fmt::format("{} {}: {}", op, path, ReasonOf(err)));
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

// Reads the file from its start into *text, which ends where the file does:
// 0, or the errno of the read that failed.
int readFromStart(int fd, std::string* text) {
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t r = ::pread(fd, text->data() + got, text->size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  text->resize(got);
  return 0;
}

// Writes all of data at offset: 0, or the errno of the write that failed,
// with *done (when given) the bytes written before it.
int writeAt(int fd, std::string_view data, size_t offset, size_t* done) {
  size_t put = 0;
  int err = 0;
  while (put < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    put += static_cast<size_t>(n);
  }
  if (done) *done = put;
  return err;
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
  // from holding the open. Read too: a failed write puts the old text back.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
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
      return RewrittenFile(fd, path, /*created=*/true);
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
    if (extra != 0) {
      if (::fchmod(fd, st.st_mode & 07777 & mode) == 0) {
        file.narrowed_ = true;
        file.oldMode_ = st.st_mode & 07777;
      } else if ((extra & 0007) != 0) {
        // Another user's file keeps the mode its owner gave it, unless everybody may read it.
        return errnoStatus("chmod", path, errno);
      }
    }
    return file;
  }
}

RewrittenFile::RewrittenFile(RewrittenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      created_(std::exchange(other.created_, false)),
      narrowed_(std::exchange(other.narrowed_, false)),
      oldMode_(other.oldMode_) {}

RewrittenFile& RewrittenFile::operator=(RewrittenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)giveUp(fd_, /*oldTextWhole=*/true);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    created_ = std::exchange(other.created_, false);
    narrowed_ = std::exchange(other.narrowed_, false);
    oldMode_ = other.oldMode_;
  }
  return *this;
}

RewrittenFile::~RewrittenFile() {
  if (fd_ >= 0) (void)giveUp(fd_, /*oldTextWhole=*/true);
}

int RewrittenFile::giveUp(int fd, bool oldTextWhole) {
  int err = 0;
  // A file made for this text and left without it would read as settings
  // that are not there; removed only while the path still names it.
  struct stat mine, named;
  if (created_ && ::fstat(fd, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
    (void)::unlink(path_.c_str());
  }
  // Only the old text goes back to the readers it had: a part of the new one
  // may hold a secret.
  if (narrowed_ && oldTextWhole && ::fchmod(fd, oldMode_) != 0) err = errno;
  ::close(fd);
  return err;
}

Status RewrittenFile::Write(std::string_view data) {
  if (fd_ < 0) return Status(StatusCode::kClosed, "write " + path_ + ": file already closed");
  const int fd = std::exchange(fd_, -1);
  auto fail = [&](Status e, bool oldTextWhole = true) {
    if (int err = giveUp(fd, oldTextWhole); err != 0) {
      e = Status(e.code(), e.message() + "; its mode could not be put back: " + ReasonOf(err));
    }
    return e;
  };
  // The old text is read through the descriptor that writes, so what is put
  // back is what was replaced.
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errnoStatus("stat", path_, errno));
  if (static_cast<uint64_t>(st.st_size) > kSettingsFileLimit)
    return fail(tooLarge(path_, kSettingsFileLimit));
  std::string old(static_cast<size_t>(st.st_size), '\0');
  if (int err = readFromStart(fd, &old); err != 0) return fail(errnoStatus("read", path_, err));

  // Puts the old text back over the first `written` bytes, at its own size;
  // failed tells why that was needed.
  auto restore = [&](Status failed, size_t written) {
    int err =
        writeAt(fd, std::string_view(old).substr(0, std::min(written, old.size())), 0, nullptr);
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(old.size())) != 0) err = errno;
    if (err == 0 && written > 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) {
      failed = Status(failed.code(),
                      failed.message() + "; the old text could not be put back: " + ReasonOf(err));
    }
    return fail(failed, err == 0);
  };

  // Blocks for the whole new text are reserved before a byte of the old one
  // changes, so that a full disk refuses the rewrite here. The size stays:
  // a refusal leaves only the reservation past the end to drop.
  if (!data.empty() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0) {
    const int err = errno;
    // A file system that cannot reserve still gets the order below.
    if (err != EOPNOTSUPP && err != ENOSYS) return restore(errnoStatus("write", path_, err), 0);
  }
  // What lies past the old end goes first: a failure there (a file size
  // limit, a disk that could not reserve) leaves the old text untouched.
  const size_t head = std::min(old.size(), data.size());
  if (int err = writeAt(fd, data.substr(head), head, nullptr); err != 0)
    return restore(errnoStatus("write", path_, err), 0);
  // Then the old text is overwritten, in blocks the file already has.
  size_t written = 0;
  if (int err = writeAt(fd, data.substr(0, head), 0, &written); err != 0)
    return restore(errnoStatus("write", path_, err), written);
  if (data.size() < old.size() && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return restore(errnoStatus("truncate", path_, errno), head);
  // Whatever of the new text reached the disk, all of the old goes back.
  if (::fsync(fd) != 0) return restore(errnoStatus("sync", path_, errno), old.size());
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
