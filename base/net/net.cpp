// Copyright korvane authors.

#include "base/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace korvane::net {
namespace {

// Builds a kIO status whose message is op, a colon, and the system's text for err. The caller
// passes errno in at once, so later calls cannot change it.
Status errnoStatus(std::string_view op, int err) {
  return Status(StatusCode::kIO, fmt::format("{}: {}", op, std::strerror(err)));
}

// Adds O_NONBLOCK and keeps every other status flag. If F_GETFL fails, the descriptor is left as
// it was and no error is reported.
void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Turns off send coalescing and turns on keepalive, with the first probe after 15 seconds idle and
// a probe every 15 seconds after that. Every setsockopt result is ignored, so a refused option
// just keeps the system default.
void tuneTCP(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// poll() timeout in ms until d; -1 for no deadline, 0 when passed.
int remainingMs(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto now = std::chrono::steady_clock::now();
  if (d <= now) return 0;
  // Rounds up, so a deadline 0.3 ms away gives 1 rather than 0. A 0 would make the caller report a
  // timeout before the deadline has passed.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d - now).count();
  // Caps the wait at 2^30 ms so it fits in poll's int timeout. A far deadline only makes poll
  // return early, and the caller's loop then waits again.
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// The memset leaves sun_path zero-filled, so the copied path is always NUL-terminated. The length
// counts that NUL: "/tmp/a" gives offsetof(sun_path) + 7. An empty path is rejected too.
Status fillUnixAddr(std::string_view path, sockaddr_un* sa, socklen_t* len) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // Truncating would bind or dial somewhere else entirely.
  if (path.empty() || path.size() >= sizeof sa->sun_path) {
    return Status(StatusCode::kInvalidArgument, "invalid unix socket path " + text::Quote(path));
  }
  std::memcpy(sa->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return Status::OK();
}

// Any other network name gives AF_UNSPEC, which lets getaddrinfo return both IPv4 and IPv6
// entries.
int familyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// Lets a unique_ptr free the whole list that getaddrinfo returns.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Splits addr, rejects numeric ports above 65535, then asks getaddrinfo for stream sockets. A
// non-numeric port goes through as it is, for getaddrinfo to resolve or refuse.
Result<std::unique_ptr<addrinfo, AddrInfoDeleter>> resolve(std::string_view network,
                                                           std::string_view addr, bool passive) {
  std::string host, port;
  KVN_RETURN_IF_ERROR(SplitHostPort(addr, &host, &port));
  if (PortOverflows(port)) {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("address {}: invalid port", std::string(addr)));
  }
  addrinfo hints{};
  hints.ai_family = familyOf(network);
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  // With no host and no family: a listener asks for the IPv6 wildcard, which Listen makes
  // dual-stack; a dialer asks for IPv4.
  if (host.empty() && hints.ai_family == AF_UNSPEC) hints.ai_family = passive ? AF_INET6 : AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // Only the listener case above retries. If the IPv6 lookup fails, it tries again with the IPv4
  // wildcard.
  if (rc != 0 && host.empty() && passive && familyOf(network) == AF_UNSPEC) {
    hints.ai_family = AF_INET;  // no IPv6 on this host
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return Status(StatusCode::kIO,
                  fmt::format("lookup {}: {}", std::string(addr), gai_strerror(rc)));
  }
  return std::unique_ptr<addrinfo, AddrInfoDeleter>(res);
}

// fd must already be non-blocking. An immediate connect succeeds at once; EINPROGRESS waits for
// writability until the deadline. SO_ERROR then gives the outcome of the pending connect.
Status connectWithDeadline(int fd, const sockaddr* sa, socklen_t len, Deadline deadline) {
  int rc;
  do {
    rc = connect(fd, sa, len);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return Status::OK();
  // A unix listener whose backlog is full is alive: callers can tell by the code.
  if (errno == EAGAIN)
    return Status(StatusCode::kUnavailable, errnoStatus("connect", errno).message());
  if (errno != EINPROGRESS) return errnoStatus("connect", errno);
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int ms = remainingMs(deadline);
    // A deadline that has already passed fails here without calling poll at all.
    if (ms == 0) return TimeoutError();
    rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errnoStatus("poll", errno);
    if (rc == 0) return TimeoutError();
    break;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  return err == 0 ? Status::OK() : errnoStatus("connect", err);
}

}  // namespace

// Every deadline expiry in this file returns this kTimeout status, so callers can test for it by
// code.
Status TimeoutError() { return Status(StatusCode::kTimeout, "i/o timeout"); }
Status UnexpectedEOF() { return Status(StatusCode::kUnexpectedEnd, "unexpected EOF"); }

// Binds in a fresh private folder beside path, sets mode 0666, listens, then renames the socket
// into place. So the path only ever shows a listening socket with its final mode, and rename
// replaces any file already there.
Result<std::unique_ptr<Listener>> ListenUnix0666(const std::string& path) {
  std::filesystem::path target(path);
  std::string parent = target.parent_path().string();
  if (parent.empty()) parent = ".";
  std::string tmpl = parent + "/.kvnXXXXXX";
  // The temporary socket is tmpl plus "/s", and it must fit in sun_path with its NUL. For example,
  // "/run/.kvnXXXXXX" is 15 characters, so the socket name is 17.
  if (tmpl.size() + 2 > sizeof(sockaddr_un::sun_path) - 1 ||
      path.size() > sizeof(sockaddr_un::sun_path) - 1) {
    return Error(fmt::format("socket path too long: {}", path));
  }
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    // The temporary folder is ours; what the operator acts on is the
    // socket's own folder.
    const int err = errno;
    struct stat st;
    // Only a missing or non-folder parent maps to kNotFound. Other failures, such as denied
    // access, come back as a general error.
    if (err != ENOENT && err != ENOTDIR) {
      return Error(
          fmt::format("cannot make a file in its folder {}: {}", parent, std::strerror(err)));
    }
    if (::stat(parent.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Status(StatusCode::kNotFound, fmt::format("its folder {} is not a folder", parent));
    }
    return Status(StatusCode::kNotFound, fmt::format("its folder {} does not exist", parent));
  }
  std::string tmpDir(dir.data());
  std::string tmpPath = tmpDir + "/s";
  // Removes the socket file and then the folder. The unlink simply fails when no socket was bound
  // yet, and the rmdir still runs.
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(tmpDir.c_str());
  };
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return Error(fmt::format("socket: {}", std::strerror(errno)));
  }
  sockaddr_un sa;
  socklen_t len = 0;
  Status st;
  // The first failing step sets st, and none of the later steps run after it.
  if (Status fill = fillUnixAddr(tmpPath, &sa, &len); !fill.ok()) {
    st = fill;
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    st = Error(fmt::format("listen unix {}: {}", path, std::strerror(errno)));
  } else if (::chmod(tmpPath.c_str(), 0666) < 0) {
    st = Status(StatusCode::kPermissionDenied, fmt::format("chmod: {}", std::strerror(errno)));
  } else if (::listen(fd, SOMAXCONN) < 0) {
    st = Error(fmt::format("listen unix {}: {}", path, std::strerror(errno)));
  } else if (::rename(tmpPath.c_str(), path.c_str()) < 0) {
    st = Error(fmt::format("listen unix {}: {}", path, std::strerror(errno)));
  }
  if (!st.ok()) {
    ::close(fd);
    cleanup();
    return st;
  }
  ::rmdir(tmpDir.c_str());
  // path is also the unlink path, so closing the listener removes the socket file.
  return std::make_unique<Listener>(fd, "unix", path, path);
}

// local picks getsockname for this end; otherwise getpeername gives the remote end. A failed call
// or an unknown family gives "".
std::string PeerName(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) return formatAddr(ss);
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    // The name length comes from the returned len. An unnamed socket, such as one from SocketPair,
    // gives n = 0 and so "". A name starting with NUL also gives "", because strnlen stops there.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(a->sun_path, strnlen(a->sun_path, n));
  }
  return "";
}

// "[::1]:80" gives host "::1" and port "80". "h:80" splits at the last colon. "::1:80" is refused
// because it has an earlier colon. An empty host or port is accepted: "h:" gives port "".
Status SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  auto missing = [&] {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("address {}: missing port in address", std::string(addr)));
  };
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return missing();
    }
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return Status::OK();
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("address {}: too many colons in address", std::string(addr)));
  }
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return Status::OK();
}

// Non-digit ports return false and are left to getaddrinfo. Leading zeros are skipped: "0000080"
// has 2 significant digits and the value 80, so it is fine. More than 5 significant digits, as in
// "1234567", overflows without calling stoul. "65536" overflows too.
bool PortOverflows(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const size_t digits = port.find_first_not_of('0');
  if (digits == std::string_view::npos) return false;  // all zeros
  return port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535;
}

// Both deadlines are stored as raw tick counts in atomics, so waitFor can load them fresh on each
// poll. Descriptors created with SOCK_NONBLOCK skip the fcntl calls.
Conn::Conn(int fd, bool alreadyNonBlocking)
    : fd_(fd),
      read_deadline_(kNoDeadline.time_since_epoch().count()),
      write_deadline_(kNoDeadline.time_since_epoch().count()) {
  if (!alreadyNonBlocking) setNonBlocking(fd_);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// The exchange makes only the first Close call take effect. shutdown, not close, keeps the
// descriptor number valid for Reads and Writes running at the same time. A blocked reader wakes
// and gets 0 from recv. The descriptor itself is closed only in the destructor.
void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// Any event counts as ready, including errors and hangups. The caller's next recv or send then
// reports the actual condition.
Status Conn::waitFor(short events, const std::atomic<Deadline::rep>& deadline) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int ms = remainingMs(Deadline(Deadline::duration(deadline.load())));
    if (ms == 0) return TimeoutError();
    int rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errnoStatus("poll", errno);
    if (rc == 0) return TimeoutError();
    return Status::OK();
  }
}

// Blocks until it has at least one byte, reaches end of stream, hits an error, or passes the read
// deadline. It may return fewer than n bytes.
Result<size_t> Conn::Read(char* buf, size_t n) {
  if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
  for (;;) {
    ssize_t rc = ::recv(fd_, buf, n, 0);
    if (rc > 0) return static_cast<size_t>(rc);
    if (rc == 0) {
      // A zero-byte recv after this side's Close is reported as kClosed, so it is not mistaken for
      // the peer ending the stream.
      if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
      return Status(StatusCode::kEndOfStream, "EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoStatus("read", errno);
    KVN_RETURN_IF_ERROR(waitFor(POLLIN, read_deadline_));
  }
}

// Sends all of data, waiting for room when needed. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a signal. On a timeout or error, a prefix of data may already have been
// sent.
Status Conn::Write(std::string_view data) {
  if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
  while (!data.empty()) {
    ssize_t rc = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (rc >= 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoStatus("write", errno);
    KVN_RETURN_IF_ERROR(waitFor(POLLOUT, write_deadline_));
  }
  return Status::OK();
}

// Never waits. A 0 result means no data is available right now, while end of stream comes back as
// kEndOfStream.
Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
  for (;;) {
    ssize_t rc = ::recv(fd_, buf, n, 0);
    if (rc > 0) return static_cast<size_t>(rc);
    if (rc == 0) return Status(StatusCode::kEndOfStream, "EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return errnoStatus("read", errno);
  }
}

// Returns how many bytes the socket took before its buffer filled, which may be 0. The rest of
// data is left for the caller to send later.
Result<size_t> Conn::WriteSome(std::string_view data) {
  if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t rc = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (rc >= 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return errnoStatus("write", errno);
  }
  return done;
}

// Half-closes the connection: the peer reads end of stream, and this side can still read.
Status Conn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) < 0) return errnoStatus("shutdown", errno);
  return Status::OK();
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    return errnoStatus("socketpair", errno);
  }
  // Both ends go through the Conn constructor, which makes them non-blocking.
  return std::make_pair(std::make_unique<Conn>(fds[0]), std::make_unique<Conn>(fds[1]));
}

Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view addr,
                                   Deadline deadline) {
  if (network == "unix") {
    sockaddr_un sa;
    socklen_t len;
    KVN_RETURN_IF_ERROR(fillUnixAddr(addr, &sa, &len));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoStatus("socket", errno);
    // The Conn is built before connecting, so its destructor closes fd on every failure path.
    auto conn = std::make_unique<Conn>(fd, true);
    Status st = connectWithDeadline(fd, reinterpret_cast<sockaddr*>(&sa), len, deadline);
    if (!st.ok()) return st.Wrap(fmt::format("dial unix {}: ", std::string(addr)));
    return conn;
  }
  KVN_ASSIGN_OR_RETURN(auto ai, resolve(network, addr, false));
  Status last = Error("no address");
  // Tries each resolved address in order and returns the first connection that works. Every
  // attempt shares one deadline, so a slow early address can use it all up. Each failed Conn
  // closes its socket when the iteration ends.
  for (addrinfo* p = ai.get(); p != nullptr; p = p->ai_next) {
    int fd = socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errnoStatus("socket", errno);
      continue;
    }
    auto conn = std::make_unique<Conn>(fd, true);
    last = connectWithDeadline(fd, p->ai_addr, p->ai_addrlen, deadline);
    if (last.ok()) {
      tuneTCP(fd);
      return conn;
    }
  }
  // Reports the last failure, or "no address" when no socket was ever created.
  return last.Wrap(fmt::format("dial {} {}: ", std::string(network), std::string(addr)));
}

// The eventfd lets Close wake an Accept blocked in poll. If eventfd fails, wake_fd_ is -1 and the
// other checks skip it.
Listener::Listener(int fd, std::string network, std::string addr, std::string unlink_path)
    : fd_(fd),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      network_(std::move(network)),
      addr_(std::move(addr)),
      unlink_path_(std::move(unlink_path)) {
  setNonBlocking(fd_);
}

// Runs Close first, so the path is unlinked and waiters are woken before the descriptor is
// released.
Listener::~Listener() {
  Close();
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Runs once. It signals the eventfd, shuts the socket down, and removes the unix socket path if
// there is one.
void Listener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
  if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
}

// A null Conn from TryAccept means no connection is pending. Accept then waits, with no timeout,
// on both the socket and the wake eventfd. After Close signals the eventfd, the next TryAccept
// returns kClosed.
Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    Result<std::unique_ptr<Conn>> conn = TryAccept();
    if (!conn.ok() || *conn != nullptr) return conn;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) return errnoStatus("poll", errno);
  }
}

// A null Conn means nothing is pending right now. ECONNABORTED, a client that left before it was
// accepted, is skipped, and the loop tries the next one.
Result<std::unique_ptr<Conn>> Listener::TryAccept() {
  for (;;) {
    if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Accepted TCP connections get the same keepalive and no-delay settings as dialed ones.
      if (network_ != "unix") tuneTCP(fd);
      return std::make_unique<Conn>(fd, true);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unique_ptr<Conn>();
    // Close may shut the socket down between the check above and accept4
    // (which then fails with EINVAL): that is the close, not a failure.
    if (closed_.load()) return Status(StatusCode::kClosed, "use of closed network connection");
    return errnoStatus("accept", errno);
  }
}

Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view addr) {
  if (network == "unix") {
    sockaddr_un sa;
    socklen_t len;
    KVN_RETURN_IF_ERROR(fillUnixAddr(addr, &sa, &len));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errnoStatus("socket", errno);
    // Binds directly at addr, so the socket's mode follows the process umask. Close later removes
    // the path.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd, SOMAXCONN) < 0) {
      Status st = errnoStatus("listen unix " + std::string(addr), errno);
      ::close(fd);
      return st;
    }
    return std::make_unique<Listener>(fd, "unix", std::string(addr), std::string(addr));
  }
  KVN_ASSIGN_OR_RETURN(auto ai, resolve(network, addr, true));
  Status last = Error("no address");
  for (addrinfo* p = ai.get(); p != nullptr; p = p->ai_next) {
    int fd = socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errnoStatus("socket", errno);
      continue;
    }
    int one = 1;
    // SO_REUSEADDR lets a restarted listener bind the port while old connections linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (p->ai_family == AF_INET6) {
      // Only "tcp6" is IPv6-only. Any other name makes an IPv6 socket dual-stack, so it also
      // accepts IPv4.
      int v6only = network == "tcp6" ? 1 : 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, p->ai_addr, p->ai_addrlen) < 0 || ::listen(fd, SOMAXCONN) < 0) {
      last =
          errnoStatus(fmt::format("listen {} {}", std::string(network), std::string(addr)), errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // Reads back the bound address, so a requested port "0" is reported as the port the kernel
    // chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    return std::make_unique<Listener>(fd, std::string(network), formatAddr(ss), "");
  }
  return last;
}

// Capacity is at least 16 bytes: a size of 4 gives 16.
BufferedReader::BufferedReader(Conn* conn, size_t size)
    : conn_(conn), buf_(new char[std::max<size_t>(size, 16)]), cap_(std::max<size_t>(size, 16)) {}

// Capacity grows to hold all the bytes passed in. For example, 100 already-buffered bytes with
// size 64 give 100.
BufferedReader::BufferedReader(Conn* conn, std::string_view buffered, size_t size)
    : BufferedReader(conn, std::max(size, buffered.size())) {
  std::memcpy(buf_.get(), buffered.data(), buffered.size());
  end_ = buffered.size();
}

// Moves the unread bytes to the front, then makes one Read into the free tail. It blocks as Read
// does and passes its status on unchanged.
Status BufferedReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  KVN_ASSIGN_OR_RETURN(size_t n, conn_->Read(buf_.get() + end_, cap_ - end_));
  end_ += n;
  return Status::OK();
}

// The line keeps its '\n', and max_len counts it: with max_len 5, "abcd\n" fits and "abcde\n"
// fails. On any error, the bytes taken so far stay in line and are consumed.
Status BufferedReader::ReadLine(std::string* line, size_t max_len) {
  line->clear();
  for (;;) {
    std::string_view avail(buf_.get() + start_, end_ - start_);
    size_t lf = avail.find('\n');
    size_t take = lf == std::string_view::npos ? avail.size() : lf + 1;
    if (line->size() + take > max_len) return Status(StatusCode::kOutOfRange, "line too long");
    line->append(avail.substr(0, take));
    start_ += take;
    if (lf != std::string_view::npos) return Status::OK();
    Status st = fill();
    if (!st.ok()) return st;
  }
}

// Returns the next n bytes without consuming them. The view points into the buffer, so it is valid
// only until the next call that moves or fills it.
Result<std::string_view> BufferedReader::Peek(size_t n) {
  if (n > cap_) return Status(StatusCode::kOutOfRange, "buffer full");
  while (end_ - start_ < n) {
    // Compacts when the tail cannot hold n bytes from start_. For example, with cap 16, start 12,
    // end 14 and n 8, the 2 unread bytes move to the front.
    if (start_ + n > cap_) {  // make room at the end
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    Status st = fill();
    if (!st.ok()) return st;
  }
  return std::string_view(buf_.get() + start_, n);
}

// Reads exactly n bytes. End of stream before the first byte passes through; after some bytes it
// becomes UnexpectedEOF.
Status BufferedReader::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (start_ == end_) {
      // Requests at least as large as the buffer skip it when it is empty. For example, with cap
      // 4096 and 10000 bytes still wanted, it reads straight into out.
      if (n - got >= cap_) {  // large reads skip the buffer
        auto r = conn_->Read(out + got, n - got);
        if (!r.ok())
          return r.status().IsEndOfStream() ? (got == 0 ? r.status() : UnexpectedEOF())
                                            : r.status();
        got += *r;
        continue;
      }
      Status st = fill();
      if (!st.ok()) return st.IsEndOfStream() && got > 0 ? UnexpectedEOF() : st;
    }
    size_t take = std::min(n - got, end_ - start_);
    std::memcpy(out + got, buf_.get() + start_, take);
    start_ += take;
    got += take;
  }
  return Status::OK();
}

// Gathers everything in chunks, then appends them to out. This happens even when st is an error,
// so the bytes read before the failure are kept.
Status BufferedReader::ReadToEnd(std::string* out, size_t limit) {
  io::ChunkedBuffer all;
  Status st = ReadToEnd(&all, limit);
  out->reserve(out->size() + all.size());
  while (all.size() > 0) {
    out->append(all.Front());
    all.PopFront();
  }
  return st;
}

// Drains the buffered bytes first, then reads straight into out's free room. End of stream counts
// as success.
Status BufferedReader::ReadToEnd(io::ChunkedBuffer* out, size_t limit) {
  size_t read = 0;
  auto tooLong = [&] {
    return Status(StatusCode::kOutOfRange,
                  fmt::format("stream exceeds the limit of {} bytes", limit));
  };
  if (end_ > start_) {
    size_t take = end_ - start_;
    if (take > limit) return tooLong();
    out->Append(std::string_view(buf_.get() + start_, take));
    read += take;
    start_ = end_ = 0;
  }
  for (;;) {
    std::span<char> room = out->Room();
    auto r = conn_->Read(room.data(), room.size());
    if (!r.ok()) return r.status().IsEndOfStream() ? Status::OK() : r.status();
    // The check runs before Commit, so a read that crosses the limit is not added. For example,
    // with a limit of 100, 90 bytes read and 20 more arriving, out keeps 90 and the result is
    // kOutOfRange.
    if (read + *r > limit) return tooLong();
    out->Commit(*r);
    read += *r;
  }
}

}  // namespace korvane::net
