// Copyright korvane authors.
//
// The agent stream over the engine's stream layer: unix, TCP and UDP transports
// with a 3-second read and write time-out, or an append-only local file.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>

extern "C" {
#include "ext/standard/file.h"
#include "main/php_network.h"
}

#include "src/engine_log.h"
#include "src/probe/probe.h"
#include "src/probe/wire.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogWarning;

void (*kvn_stream_failure_hook)(const char *reason) = nullptr;
struct timeval kvn_stream_io_timeout = {3, 0};

namespace {

void Failed(const char *reason) {
  if (kvn_stream_failure_hook != nullptr) kvn_stream_failure_hook(reason);
}

int SocketFd(php_stream *stream) {
  php_socket_t fd = -1;
  if (php_stream_cast(stream, PHP_STREAM_AS_SOCKETD, reinterpret_cast<void **>(&fd), 0) !=
      SUCCESS) {
    return -1;
  }
  return static_cast<int>(fd);
}

int Connect(kvn_stream *stream) {
  php_stream_context *context = php_stream_context_alloc();
  zval nodelay;
  ZVAL_LONG(&nodelay, 1);
  php_stream_context_set_option(context, "socket", "tcp_nodelay", &nodelay);
  php_stream *s =
      php_stream_xport_create(ZSTR_VAL(stream->address), ZSTR_LEN(stream->address), 0,
                              STREAM_XPORT_CLIENT, nullptr, nullptr, context, nullptr, nullptr);
  if (s == nullptr) {
    KVN_LOG(kLogWarning, "Unable to create a network stream");
    Failed("Cannot connect to the agent");
    return 0;
  }
  zend_string *error = nullptr;
  int code = 0;
  const int saved = EG(error_reporting);
  EG(error_reporting) = 0;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(FG(default_socket_timeout));
  timeout.tv_usec = 0;
  int rc = php_stream_xport_connect(s, stream->address_text, strlen(stream->address_text), 0,
                                    &timeout, &error, &code);
  EG(error_reporting) = saved;
  if (rc != 0) {
    KVN_LOG(kLogWarning, "Unable to connect to socket : %s",
            error ? ZSTR_VAL(error) : "unknown error");
    if (error != nullptr) zend_string_release(error);
    php_stream_free(s, PHP_STREAM_FREE_CLOSE);
    Failed("Cannot connect to the agent");
    return 0;
  }
  if (error != nullptr) zend_string_release(error);
  struct timeval io_timeout = kvn_stream_io_timeout;
  stream->timeout = io_timeout;
  php_stream_set_option(s, PHP_STREAM_OPTION_READ_TIMEOUT, 0, &io_timeout);
  // A profile goes out in as few system calls as the socket takes, not in the
  // stream layer's 8 KiB chunks.
  php_stream_set_chunk_size(s, 1 << 20);
  int fd = SocketFd(s);
  if (fd >= 0) {
    // The engine's socket layer bounds reads only; writes get the same limit here.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  stream->stream = s;
  return 1;
}

int OpenFile(kvn_stream *stream) {
  // Only a plain local path, created private: everything sent to an agent may
  // land in it. No stream wrapper is ever reached from this setting.
  int fd = open(stream->address_text, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  php_stream *s = fd >= 0 ? php_stream_fopen_from_fd(fd, "a+", nullptr) : nullptr;
  if (s == nullptr) {
    if (fd >= 0) close(fd);
    KVN_LOG(kLogWarning, "Unable to create a network stream");
    Failed("Cannot connect to the agent");
    return 0;
  }
  stream->stream = s;
  stream->timeout = {0, 0};
  return 2;
}

enum class LineRead { kLine, kEnd, kTimedOut };

// One line into out (room bytes at most, its LF included) from what the socket
// stream holds and what it receives within one time-out in all: an agent that
// sends part of a line, or trickles it, and then stalls fails the read once,
// instead of handing over the part and holding the next read again. A last
// line without LF counts at the end of the stream.
LineRead ReadLineWithin(php_stream *s, const struct timeval &timeout, char *out, size_t room,
                        size_t *got) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout.tv_sec) +
                                     std::chrono::microseconds(timeout.tv_usec);
  LineRead result = LineRead::kTimedOut;
  for (;;) {
    const size_t held = static_cast<size_t>(s->writepos - s->readpos);
    // A line, or the room's worth, is held, or nothing more comes: the line
    // reader then takes it without reading.
    if (s->eof || (held > 0 && (held >= room || php_stream_locate_eol(s, nullptr) != nullptr))) {
      result =
          php_stream_get_line(s, out, room + 1, got) != nullptr ? LineRead::kLine : LineRead::kEnd;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct timeval wait = {static_cast<time_t>(left / 1000000),
                           static_cast<suseconds_t>(left % 1000000)};
    php_stream_set_option(s, PHP_STREAM_OPTION_READ_TIMEOUT, 0, &wait);
    // One receive at most, into the stream's buffer.
    php_stream_fill_read_buffer(s, held + 1);
  }
  // Writes wait for the socket by the same setting.
  struct timeval whole = timeout;
  php_stream_set_option(s, PHP_STREAM_OPTION_READ_TIMEOUT, 0, &whole);
  return result;
}

}  // namespace

int kvn_stream_setup(kvn_stream *stream) {
  if (stream->address == nullptr) return 0;
  korvane::ext::AgentAddress address = korvane::ext::ParseAgentAddress(
      std::string_view(ZSTR_VAL(stream->address), ZSTR_LEN(stream->address)));
  switch (address.kind) {
    case korvane::ext::AddressKind::kTcp:
    case korvane::ext::AddressKind::kUdp:
    case korvane::ext::AddressKind::kUnix:
      stream->address_text = address.text.data();
      KVN_LOG(kLogDebug, "Found network based probe stream (%s)", ZSTR_VAL(stream->address));
      return Connect(stream);
    case korvane::ext::AddressKind::kFile:
      stream->address_text = ZSTR_VAL(stream->address);
      KVN_LOG(kLogDebug, "Found file based stream (%s)", ZSTR_VAL(stream->address));
      return OpenFile(stream);
    case korvane::ext::AddressKind::kInvalid:
      break;
  }
  stream->address_text = nullptr;
  KVN_LOG(kLogWarning, "Unable to create a network stream");
  Failed("Cannot connect to the agent");
  return 0;
}

void kvn_stream_close(kvn_stream *stream) {
  if (stream->stream != nullptr) {
    php_stream_free(stream->stream, PHP_STREAM_FREE_CLOSE);
    stream->stream = nullptr;
  }
}

void kvn_stream_destroy(kvn_stream *stream) {
  if (stream->stream == nullptr) return;
  kvn_stream_close(stream);
  if (stream->address != nullptr) zend_string_release(stream->address);
  stream->address = nullptr;
  stream->address_text = nullptr;
}

int kvn_stream_write(kvn_stream *stream, const char *data, size_t length) {
  if (length == 0) length = strlen(data);
  ssize_t written = -1;
  errno = 0;
  if (stream->stream != nullptr && length > 0) {
    const int saved = EG(error_reporting);
    EG(error_reporting) = 0;
    written = php_stream_write(stream->stream, data, length);
    EG(error_reporting) = saved;
  }
  if (written <= 0 || static_cast<size_t>(written) != length) {
    // Only a failed system call leaves a reason in errno.
    const char *reason = length == 0                 ? "nothing to write"
                         : stream->stream == nullptr ? "not connected"
                         : errno != 0                ? strerror(errno)
                                                     : "short write";
    KVN_LOG(kLogWarning, "Error writing on socket : %s", reason);
    Failed("Error writing on socket");
    return -1;
  }
  return 0;
}

int kvn_stream_write_string(kvn_stream *stream, const char *text) {
  return kvn_stream_write(stream, text, 0);
}

int kvn_stream_write_va(kvn_stream *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *full = nullptr;
  size_t length = vspprintf(&full, 0, format, args);
  va_end(args);
  bool cut = false;
  std::string line = korvane::ext::FitLine(std::string_view(full, length), &cut);
  efree(full);
  if (cut) KVN_LOG(kLogWarning, "Data truncation while writing to socket");
  return kvn_stream_write(stream, line.data(), line.size());
}

int kvn_stream_read(kvn_stream *stream, char *buffer, size_t size, size_t *length) {
  memset(buffer, 0, size < KVN_LINE_SIZE ? size : KVN_LINE_SIZE);
  size_t got = 0;
  LineRead read = LineRead::kEnd;
  if (stream->stream != nullptr && size > 1) {
    const size_t limit = size < KVN_LINE_SIZE ? size : KVN_LINE_SIZE;
    if (stream->timeout.tv_sec != 0 || stream->timeout.tv_usec != 0) {
      read = ReadLineWithin(stream->stream, stream->timeout, buffer, limit - 1, &got);
    } else if (php_stream_get_line(stream->stream, buffer, limit, &got) != nullptr) {
      read = LineRead::kLine;
    }
  }
  if (read != LineRead::kLine) {
    if (read == LineRead::kTimedOut) {
      KVN_LOG(kLogWarning, "Error reading on socket : %s", strerror(ETIMEDOUT));
    } else if (stream->stream == nullptr || php_stream_eof(stream->stream)) {
      KVN_LOG(kLogWarning, "Error reading on socket : EOF");
    } else {
      KVN_LOG(kLogWarning, "Error reading on socket : %s", strerror(errno));
    }
    Failed("Error reading on socket");
    return -1;
  }
  if (length != nullptr) *length = got;
  return 0;
}
