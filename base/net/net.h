// Copyright korvane authors.
//
// Stream sockets for the programs: unix and TCP connections and listeners with
// absolute read and write deadlines, and a buffered reader over a connection.
// Sockets are non-blocking underneath; every read and write waits with poll()
// until its deadline, so a stalled peer can never hold a task forever. Writes
// never raise SIGPIPE and TCP connections run with TCP_NODELAY. A Conn may be
// read by one thread and written by another at the same time; deadlines are
// atomics. A BufferedReader belongs to one reading thread. Listener::Close may
// be called from any thread and wakes a blocked Accept; Conn::Close likewise
// wakes a blocked Read or Write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/chunked_buffer.h"
#include "base/status.h"

namespace korvane::net {

using Deadline = std::chrono::steady_clock::time_point;
// No deadline at all.
inline constexpr Deadline kNoDeadline = Deadline::max();

// The failure of an operation whose deadline passed.
Status TimeoutError();  // "i/o timeout"
// End of stream where more input was required.
Status UnexpectedEOF();  // "unexpected EOF"

class Conn {
 public:
  // Takes ownership of a connected stream socket, made non-blocking here
  // unless the caller says it already is (a system call saved per accept).
  explicit Conn(int fd, bool alreadyNonBlocking = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  void SetReadDeadline(Deadline d) { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) { write_deadline_.store(d.time_since_epoch().count()); }
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // Reads up to n bytes; end of stream is the status IsEndOfStream ("EOF").
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of data or fails.
  Status Write(std::string_view data);
  // Read and Write for an event loop: they never wait, so 0 means that the
  // socket has nothing to give, or no room, right now.
  Result<size_t> ReadSome(char* buf, size_t n);
  Result<size_t> WriteSome(std::string_view data);
  // Ends our sending side; the peer then reads end of stream.
  Status CloseWrite();
  // Shuts the connection down; a Read or Write blocked in another thread
  // returns at once. The descriptor itself is released by the destructor, so
  // it can never be reused under a concurrent call.
  void Close();

 private:
  Status waitFor(short events, const std::atomic<Deadline::rep>& deadline);

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::rep> read_deadline_;
  std::atomic<Deadline::rep> write_deadline_;
};

// Two connected unix stream sockets (tests, in-process peers).
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair();

// Dials "unix" (addr is a path) or "tcp", "tcp4", "tcp6" (addr is host:port).
// A unix listener with a full backlog fails with the code kUnavailable.
Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view addr,
                                   Deadline deadline = kNoDeadline);

class Listener {
 public:
  Listener(int fd, std::string network, std::string addr, std::string unlink_path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for a connection; after Close, fails with the status IsClosed.
  Result<std::unique_ptr<Conn>> Accept();
  // Never waits: null when no connection is waiting.
  Result<std::unique_ptr<Conn>> TryAccept();
  // Stops accepting and wakes a waiting Accept; a unix listener removes its path.
  void Close();

  const std::string& Network() const { return network_; }
  // The bound address: the path, or host:port with the port the system chose.
  const std::string& Addr() const { return addr_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int wake_fd_;
  std::atomic<bool> closed_{false};
  std::string network_;
  std::string addr_;
  std::string unlink_path_;
};

// Listens on a unix socket path (at most 107 bytes) or a TCP host:port; an
// empty host listens on every address of the network.
Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view addr);

// Listens on the unix socket path, world-writable (0666) from the start: the
// socket is bound and chmod-ed in a fresh private directory, then renamed into
// place, so no other user can swap the path between the bind and the chmod.
// A folder that cannot hold the socket is named in a text that follows the
// socket's name ("its folder /run/x does not exist", kNotFound when missing).
Result<std::unique_ptr<Listener>> ListenUnix0666(const std::string& path);

// The socket's own address (local) or its peer's, as host:port, [v6]:port or a
// unix path; empty when unknown or unnamed. For logs only.
std::string PeerName(int fd, bool local);

// Splits "host:port" and "[v6]:port"; the error names the address.
Status SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// Whether a port written in digits is above 65535. The resolver would take
// it modulo 65536 (86240 as 20704), so Dial and Listen refuse it; a service
// name ("http") is the resolver's to judge.
bool PortOverflows(std::string_view port);

class BufferedReader {
 public:
  // conn must outlive the reader.
  explicit BufferedReader(Conn* conn, size_t size = 4096);
  // Starts with bytes already read from conn (the buffer grows to hold them).
  BufferedReader(Conn* conn, std::string_view buffered, size_t size = 4096);

  size_t Size() const { return cap_; }
  size_t Buffered() const { return end_ - start_; }
  Conn* conn() const { return conn_; }

  // Reads through the next LF, LF included. End of stream before any byte is
  // "EOF"; a last line without LF comes back with the error as well (in *line).
  // A line longer than max_len fails with "line too long".
  Status ReadLine(std::string* line, size_t max_len = SIZE_MAX);
  // The next n bytes (n <= Size()) without consuming them.
  Result<std::string_view> Peek(size_t n);
  // Reads exactly n bytes into buf; a short stream gives "unexpected EOF".
  Status ReadFull(char* buf, size_t n);
  // Appends everything up to end of stream; more than limit bytes in total fails
  // with "stream exceeds the limit of N bytes".
  Status ReadToEnd(std::string* out, size_t limit = SIZE_MAX);
  // The same into blocks that are filled in place: nothing read is ever moved.
  Status ReadToEnd(io::ChunkedBuffer* out, size_t limit = SIZE_MAX);

 private:
  Status fill();

  Conn* conn_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace korvane::net
