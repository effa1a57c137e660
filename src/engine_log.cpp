// Copyright korvane authors.

#include "src/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {
FILE *g_sink = nullptr;
bool g_sink_is_file = false;

// Whether `st` is the file this process's standard error writes to.
bool IsStandardError(const struct stat &st) {
  struct stat err;
  return fstat(STDERR_FILENO, &err) == 0 && err.st_dev == st.st_dev && err.st_ino == st.st_ino;
}
}  // namespace

namespace korvane::ext {

void _kvn_vlog(int level, const char *format, va_list args) {
  FILE *sink = g_sink != nullptr ? g_sink : stderr;
  char stamp[26];
  time_t now = time(nullptr);
  if (ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  stamp[strcspn(stamp, "\n")] = '\0';
  char *message = nullptr;
  vspprintf(&message, 0, format, args);
  fprintf(sink, "%s (%ld): %s%s\n", stamp, static_cast<long>(getpid()), LogLevelTag(level),
          message != nullptr ? message : "");
  fflush(sink);
  if (message != nullptr) efree(message);
}

void _kvn_log(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  _kvn_vlog(level, format, args);
  va_end(args);
}

}  // namespace korvane::ext

void kvn_log_open(const char *path) {
  kvn_log_close();
  g_sink = stderr;
  if (path == nullptr || strcmp(path, "stderr") == 0) return;
  // A pipe would take lines until its buffer is full and then hold every
  // request that logs: only a regular file or a character device is a sink.
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  struct stat st;
  // open() itself refuses some kinds (a unix socket): what the path names
  // decides the line, not how the open failed.
  const bool known = fd >= 0 ? fstat(fd, &st) == 0 : stat(path, &st) == 0;
  const bool sink_kind = known && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
  if (fd >= 0 && sink_kind) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *file = fdopen(fd, "a+");
    if (file == nullptr) {
      close(fd);
      return;
    }
    g_sink = file;
    g_sink_is_file = true;
    return;
  }
  if (fd >= 0) close(fd);
  // An unwritable file falls back quietly; so does a path that names this
  // process's own standard error (/dev/stderr on a pipe or socket), which is
  // where the lines go anyway.
  if ((fd < 0 && (!known || sink_kind)) || (known && IsStandardError(st))) return;
  KVN_LOG(korvane::ext::kLogError,
          "korvane.log_file '%s' is not a regular file or a character device; logging to the "
          "standard error",
          path);
}

void kvn_log_close() {
  if (g_sink_is_file && g_sink != nullptr) fclose(g_sink);
  g_sink = nullptr;
  g_sink_is_file = false;
}

int kvn_log_fd() { return fileno(g_sink != nullptr ? g_sink : stderr); }
