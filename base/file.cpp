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

Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string target = path;
  struct stat st;
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      if (!real) {
        if (errno == ENOENT)
          return Status(StatusCode::kNotFound, path + " is a link to a file that does not exist");
        return errnoStatus("open", path, errno);
      }
      target = real;
      std::free(real);
      if (::stat(target.c_str(), &st) != 0) return errnoStatus("open", target, errno);
    }
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    exists = true;
  } else if (errno != ENOENT) {
    return errnoStatus("open", path, errno);
  }

  const std::filesystem::path t(target);
  std::string tmp = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errnoStatus("open", path, errno);
  auto fail = [&](Status e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail(errnoStatus("chmod", tmp, errno));
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)!::fchown(fd, st.st_uid, st.st_gid);  // only root may give a file away
  }
  if (Status w = WriteAll(fd, data); !w.ok())
    return fail(Status(StatusCode::kIO, w.message() + " " + tmp));
  if (::fsync(fd) != 0) return fail(errnoStatus("sync", tmp, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errnoStatus("close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errnoStatus("rename", target, err);
  }
  return Status::OK();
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
