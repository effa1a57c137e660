// Copyright korvane authors.
#include "tools/standin/standin.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvane::standin {
namespace {

// Compares two strings ignoring ASCII letter case. Lengths must match first. Each byte is cast to
// unsigned char before std::tolower, because passing a negative char value to it is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Decodes standard base64 by adding 6 bits per character and emitting a byte whenever at least 8
// are pending; bits starts at -8, so the first byte comes out on the second character. Example
// "TWFu": after T bits is -2, after W it is 4 so (val>>4)&0xff gives 'M', then 'a' and 'n' follow,
// giving "Man". Decoding stops at the first '=' or at any character outside the alphabet, keeping
// what was decoded so far.
std::string b64decode(std::string_view in) {
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    const char* p =
        std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
    // For c == 0, strchr finds the alphabet's terminating NUL and returns a non-null pointer, so a
    // NUL byte needs its own check.
    if (c == '=' || p == nullptr || c == 0) break;
    val = (val << 6) +
          static_cast<int>(p - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Returns once the accept loop of the server on 127.0.0.1:port runs: only
// that loop takes a connection from the queue and ends it, so a connection
// that ends (no request sent) proves the loop started. A blocking read, bounded
// generously for a loaded machine.
Status awaitServing(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("stand-in: socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Status st = Status::OK();
  // A refused connection means nothing is listening on the bound port, which ends the wait at once
  // with an error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    st = Error("stand-in: cannot connect to its own port");
  } else {
    ::shutdown(fd, SHUT_WR);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // An interrupted poll or read restarts the wait with the full 60 s.
      int rc = ::poll(&p, 1, 60000);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        st = Error("stand-in: the server did not start serving within 60 s");
        break;
      }
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // ended (or reset) by the accept loop's side
    }
  }
  ::close(fd);
  return st;
}

}  // namespace

// Searches headers in their received order with case-insensitive names and returns the first
// match, so a repeated header yields only its first value.
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool Recorded::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

// Part names compare case-sensitively, and the first part in body order wins.
const Part* Recorded::FindPart(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Accepts the scheme word in any case but needs exactly one space after it. A header shorter than
// six characters, or another scheme, yields "".
std::string Recorded::BasicAuth() const {
  const std::string auth = Header("Authorization");
  if (auth.size() < 6 || !equalFold(auth.substr(0, 6), "basic ")) return "";
  return b64decode(auth.substr(6));
}

// 15 + 16 as window bits selects the largest window with a gzip wrapper, so bare zlib or deflate
// data fails. Output is drained in 64 KiB chunks until Z_STREAM_END. Any other status leaves the
// loop and becomes the error below, including Z_BUF_ERROR when the input ends early.
Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("not a gzip stream");
  return out;
}

// Lines are taken one at a time and rejoined with '\n' until a separator line closes the block.
// Example: "a\n--------\nb\n" gives {"a", "b"}; the final line feed adds no empty line because pos
// then equals the size. A separator as the last line yields a final empty block, and an empty body
// yields no blocks at all.
std::vector<std::string> SplitTraceBatch(std::string_view body) {
  std::vector<std::string> blocks;
  if (body.empty()) return blocks;
  std::string current;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) eol = body.size();
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 1;
    if (line == "--------") {
      blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (!current.empty()) current += '\n';
    current += line;
  }
  blocks.push_back(std::move(current));
  return blocks;
}

// The delimiter is "--" plus everything after "boundary=" to the end of the value. The body must
// begin with it. After each delimiter, "--" ends the body and "\r\n" starts another part, whose
// headers run to the first blank line and whose content runs up to the next "\r\n" plus delimiter.
// Any malformed piece fails the whole parse rather than returning the parts found so far.
Result<std::vector<Part>> ParseMultipart(std::string_view content_type, std::string_view body) {
  const size_t b = content_type.find("boundary=");
  if (b == std::string_view::npos) return Error("no boundary");
  const std::string delim = "--" + std::string(content_type.substr(b + 9));
  std::vector<Part> parts;
  size_t pos = body.find(delim);
  if (pos != 0) return Error("body does not start with the boundary");
  while (true) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) != "\r\n") return Error("malformed boundary line");
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Error("unterminated part headers");
    Part part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Error("malformed part header");
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Header names match in any case; a later header of the same name overwrites an earlier one.
      if (equalFold(name, "Content-Type")) part.content_type = std::string(value);
      if (equalFold(name, "Content-Disposition")) {
        // Returns the quoted value after key=", up to the next double quote, or "" when the key is
        // absent.
        auto param = [&](std::string_view key) -> std::string {
          const std::string k = std::string(key) + "=\"";
          size_t at = value.find(k);
          if (at == std::string_view::npos) return "";
          at += k.size();
          return std::string(value.substr(at, value.find('"', at) - at));
        };
        // "filename=" also holds "name=": find the name parameter after "; ".
        const size_t n = value.find("; name=\"");
        if (n != std::string_view::npos) {
          const size_t at = n + 8;
          part.name = std::string(value.substr(at, value.find('"', at) - at));
        }
        part.filename = param("filename");
      }
    }
    const size_t content = head_end + 4;
    const size_t next = body.find("\r\n" + delim, content);
    if (next == std::string_view::npos) return Error("unterminated part");
    part.content = std::string(body.substr(content, next - content));
    parts.push_back(std::move(part));
    // Skips only the "\r\n", so pos lands on the next delimiter, which the top of the loop steps
    // over.
    pos = next + 2;
  }
  return parts;
}

// Shared state behind a StandIn: the server, its accept-loop thread and everything tests configure
// or read. stop_cv wakes waits on stopping and listened, and recorded_cv wakes WaitForRequests.
struct StandIn::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  Options options;
  mutable Mutex mu;
  CondVar stop_cv;
  mutable CondVar recorded_cv;  // a request was recorded
  bool stopping KVN_GUARDED_BY(mu) = false;
  bool listened KVN_GUARDED_BY(mu) = false;  // the accept loop has returned
  std::map<std::string, std::deque<Reply>> queued KVN_GUARDED_BY(mu);
  std::map<std::string, Reply> defaults KVN_GUARDED_BY(mu);
  std::map<std::string, StandIn::Handler> handlers KVN_GUARDED_BY(mu);
  std::vector<Recorded> records KVN_GUARDED_BY(mu);

  // Picks the reply in a fixed order: a queued reply (consumed), then the route's default, then
  // the handler with the longest matching prefix, then built-in answers for the agent endpoints,
  // else 404.
  Reply replyFor(const std::string& route, const Recorded& rec) {
    StandIn::Handler handler;
    {
      MutexLock lock(mu);
      auto q = queued.find(route);
      if (q != queued.end() && !q->second.empty()) {
        Reply r = q->second.front();
        q->second.pop_front();
        return r;
      }
      auto d = defaults.find(route);
      if (d != defaults.end()) return d->second;
      size_t best = 0;
      for (const auto& [prefix, h] : handlers) {
        // With best starting at 0, an empty prefix matches every route and loses to any longer
        // match. Two different prefixes of equal length can't both begin the same route, so there
        // are no ties.
        if (route.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          handler = h;
        }
      }
    }
    // The handler was copied out and runs after the lock is released, so it may call StandIn
    // methods that take mu.
    if (handler) return handler(rec);
    // A profile-slot upload has the slot in its path.
    if (route.rfind("POST /agent-api/v1/profile-slots/", 0) == 0)
      return Reply{200, "", "text/plain"};
    if (route == "POST /apm") return Reply{204, "", ""};
    if (route == "GET /agent-api/v1/public-keys") return Reply{200, R"({"publicKeys":[]})"};
    if (route == "GET /agent-api/v3/specs") return Reply{200, "{}"};
    if (route == "POST /agent-api/v1/signatures") return Reply{200, R"({"signatures":[]})"};
    return Reply{404, R"({"message":"Not found"})"};
  }

  // Records the request before checking credentials or choosing a reply, so rejected and delayed
  // requests show up in Requests and wake WaitForRequests at once. Parts are moved in when the
  // server split a multipart body.
  void handle(const httplib::Request& req, httplib::Response& res, const std::string& body,
              std::vector<Part>* parts) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.remote_port = req.remote_port;
    const size_t q = req.target.find('?');
    // The query is everything after the first '?' of the target; routes never include it.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = body;
    if (parts) rec.parts = std::move(*parts);
    {
      MutexLock lock(mu);
      records.push_back(rec);
    }
    recorded_cv.NotifyAll();
    const std::string route = req.method + " " + req.path;
    // With credentials set, the decoded "user:password" must equal one of them exactly; a missing
    // or non-Basic header decodes to "". A 401 is sent without consulting replies, so a queued
    // reply stays queued.
    if (!options.credentials.empty()) {
      const std::string user = rec.BasicAuth();
      bool ok = false;
      for (const auto& c : options.credentials) ok |= c == user;
      if (!ok) {
        res.status = 401;
        res.set_content(R"({"message":"Invalid credentials"})", "application/json");
        return;
      }
    }
    Reply reply = replyFor(route, rec);
    // The delay is a wait on stop_cv, so Stop ends it early instead of holding up the server's
    // shutdown.
    if (reply.delay.count() > 0) {
      MutexLock lock(mu);
      stop_cv.WaitFor(mu, reply.delay, [&]() KVN_REQUIRES(mu) { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    // A stalling reply sends the status and headers with the body's length, but its provider
    // blocks until Stop and then returns false, ending the response with no body bytes.
    if (reply.stall) {
      auto body_copy = std::make_shared<std::string>(reply.body);
      res.set_content_provider(body_copy->size(), reply.content_type.c_str(),
                               [this, body_copy](size_t offset, size_t, httplib::DataSink& sink) {
                                 (void)offset;
                                 (void)sink;
                                 MutexLock lock(mu);
                                 stop_cv.Wait(mu, [&]() KVN_REQUIRES(mu) { return stopping; });
                                 return false;
                               });
      return;
    }
    if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body,
                      reply.content_type.empty() ? "text/plain" : reply.content_type.c_str());
    }
    // An empty content type means no Content-Type header at all, as for the built-in 204 reply.
    if (reply.content_type.empty()) res.headers.erase("Content-Type");
  }
};

Result<std::unique_ptr<StandIn>> StandIn::Start(Options options) {
  std::unique_ptr<StandIn> s(new StandIn());
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->options = options;
  s->tls_ = options.tls;
  if (options.tls) {
    impl->server =
        std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  if (!impl->server->is_valid()) return Error("stand-in: cannot set up the server (certificate?)");
  // GET and DELETE use the body cpp-httplib already read; POST and PUT read theirs through the
  // content reader in with_body.
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, req.body, nullptr);
  };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string body;
    if (req.is_multipart_form_data()) {
      // The server splits multipart bodies itself; keep the parts in their order.
      std::vector<Part> parts;
      // cpp-httplib calls the first callback at each part's headers and the second with that
      // part's content chunks, so appending to parts.back() keeps each chunk with its own part.
      reader(
          [&](const httplib::MultipartFormData& file) {
            parts.push_back(Part{file.name, file.filename, file.content_type, ""});
            return true;
          },
          [&](const char* data, size_t len) {
            parts.back().content.append(data, len);
            return true;
          });
      impl->handle(req, res, body, &parts);
      return;
    }
    reader([&](const char* data, size_t len) {
      body.append(data, len);
      return true;
    });
    impl->handle(req, res, body, nullptr);
  };
  // ".*" sends every path of these methods to the same handlers, so routing happens in replyFor
  // rather than in the server.
  impl->server->Get(".*", plain);
  impl->server->Delete(".*", plain);
  impl->server->Post(".*", with_body);
  impl->server->Put(".*", with_body);
  // Request bodies up to 256 MiB are accepted.
  impl->server->set_payload_max_length(256u << 20);
  s->port_ = impl->server->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return Error("stand-in: cannot bind 127.0.0.1");
  // listened is set whenever listen_after_bind returns, for any reason, so the failure path below
  // can tell the loop is finished.
  impl->thread = std::thread([impl] {
    impl->server->listen_after_bind();
    MutexLock lock(impl->mu);
    impl->listened = true;
    impl->stop_cv.NotifyAll();
  });
  if (Status serving = awaitServing(s->port_); !serving.ok()) {
    // stop() is lost on a server that has not started running yet, so it is
    // asked again until the accept loop has returned, then joined.
    for (;;) {
      impl->server->stop();
      MutexLock lock(impl->mu);
      if (impl->stop_cv.WaitFor(impl->mu, std::chrono::milliseconds(100),
                                [impl]() KVN_REQUIRES(impl->mu) { return impl->listened; }))
        break;
    }
    // Reached only after listened was seen, so the thread has left listen_after_bind and the join
    // returns promptly.
    impl->thread.join();
    return serving;
  }
  return s;
}

StandIn::~StandIn() { Stop(); }

// A second call returns at once because the thread is no longer joinable. So does the destructor
// of an object whose Start failed.
void StandIn::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    MutexLock lock(impl_->mu);
    // stopping is set and broadcast before server->stop, so handlers waiting on a delay or a stall
    // return and the server's threads can finish before the join.
    impl_->stopping = true;
  }
  impl_->stop_cv.NotifyAll();
  impl_->server->stop();
  impl_->thread.join();
}

std::string StandIn::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replies for a route queue in FIFO order; each request takes the front one.
void StandIn::Push(const std::string& route, Reply reply) {
  MutexLock lock(impl_->mu);
  impl_->queued[route].push_back(std::move(reply));
}

// Setting the same prefix again replaces its handler.
void StandIn::SetHandler(const std::string& prefix, Handler handler) {
  MutexLock lock(impl_->mu);
  impl_->handlers[prefix] = std::move(handler);
}

void StandIn::SetDefault(const std::string& route, Reply reply) {
  MutexLock lock(impl_->mu);
  impl_->defaults[route] = std::move(reply);
}

// Returns a copy, so later requests don't change it.
std::vector<Recorded> StandIn::Requests() const {
  MutexLock lock(impl_->mu);
  return impl_->records;
}

// Matches method, one space and path exactly, e.g. "POST /apm".
std::vector<Recorded> StandIn::Requests(const std::string& route) const {
  std::vector<Recorded> out;
  for (auto& r : Requests()) {
    if (r.method + " " + r.path == route) out.push_back(std::move(r));
  }
  return out;
}

// The predicate is evaluated with mu held over the live record list; each recorded request wakes
// the wait to test it again.
bool StandIn::WaitForRequests(const std::function<bool(const std::vector<Recorded>&)>& done,
                              std::chrono::milliseconds timeout) const {
  MutexLock lock(impl_->mu);
  return impl_->recorded_cv.WaitFor(impl_->mu, timeout,
                                    [&]() KVN_REQUIRES(impl_->mu) { return done(impl_->records); });
}

bool StandIn::WaitForRequests(const std::string& route, size_t n,
                              std::chrono::milliseconds timeout) const {
  return WaitForRequests(
      [&](const std::vector<Recorded>& records) {
        size_t seen = 0;
        for (const auto& r : records) seen += r.method + " " + r.path == route;
        return seen >= n;
      },
      timeout);
}

// Only the record list is cleared; queued replies, defaults and handlers stay.
void StandIn::ClearRequests() {
  MutexLock lock(impl_->mu);
  impl_->records.clear();
}

namespace {

// Runs cmd through the shell with its output discarded. Any non-zero status from std::system is an
// error naming the command.
Status run(const std::string& cmd) {
  const std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) return Error("command failed: " + cmd);
  return Status::OK();
}

}  // namespace

// Writes the extension file, makes a self-signed CA and a server key with a signing request, then
// signs that request with the CA using the extensions, so the server certificate carries the SANs.
// Certificates last two days; prefix lets several PKIs share dir.
Result<TestPKI> TestPKI::Make(const std::string& dir, const std::vector<std::string>& extra_names,
                              const std::string& prefix) {
  TestPKI p;
  p.dir = dir;
  p.ca_key = dir + "/" + prefix + "ca.key";
  p.ca_cert = dir + "/" + prefix + "ca.pem";
  p.server_key = dir + "/" + prefix + "server.key";
  p.server_cert = dir + "/" + prefix + "server.pem";
  const std::string csr = dir + "/" + prefix + "server.csr",
                    ext = dir + "/" + prefix + "server.ext";
  std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const auto& n : extra_names) san += ",DNS:" + n;
  std::ofstream(ext) << san
                     << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                     << "extendedKeyUsage=serverAuth\n";
  KVN_RETURN_IF_ERROR(
      run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=korvane test CA " + prefix +
          "' -keyout '" + p.ca_key + "' -out '" + p.ca_cert + "'"));
  KVN_RETURN_IF_ERROR(run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout '" +
                          p.server_key + "' -out '" + csr + "'"));
  KVN_RETURN_IF_ERROR(run("openssl x509 -req -in '" + csr + "' -CA '" + p.ca_cert + "' -CAkey '" +
                          p.ca_key + "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" +
                          p.server_cert + "'"));
  return p;
}

// Binding with port 0 lets the kernel choose a free port, which getsockname reads back. The serve
// thread gets a raw pointer; the destructor joins it before the object goes away.
Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(int upstream_port) {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  p->upstream_ = upstream_port;
  p->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (p->listen_fd_ < 0 ||
      bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(p->listen_fd_, 16) != 0 ||
      getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error("proxy: cannot listen");
  }
  p->port_ = ntohs(addr.sin_port);
  p->thread_ = std::thread([raw = p.get()] { raw->serve(); });
  return p;
}

// stop_ is set under mu_ before the listening socket is shut down, so a connection accepted in the
// race is closed by serve instead of relayed. Relays are joined only after serve returns, when
// relays_ can no longer grow; each sees stop_ within its 200 ms poll.
ConnectProxy::~ConnectProxy() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  for (auto& t : relays_) t.join();
}

std::vector<std::string> ConnectProxy::Targets() const {
  MutexLock lock(mu_);
  return targets_;
}

void ConnectProxy::serve() {
  while (true) {
    // Each accepted connection gets its own relay thread, kept in relays_ until the destructor
    // joins it.
    const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    MutexLock lock(mu_);
    if (stop_) {
      close(c);
      return;
    }
    relays_.emplace_back([this, c] {
      std::string head;
      char buf[16384];
      // Reads until the end of the request headers; a client that closes first just has its socket
      // closed.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c);
          return;
        }
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.rfind("CONNECT ", 0) != 0) {
        const char* no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        (void)!send(c, no, std::strlen(no), MSG_NOSIGNAL);
        close(c);
        return;
      }
      {
        MutexLock l(mu_);
        // The target is the text between "CONNECT " and the next space, e.g. "host:443" from
        // "CONNECT host:443 HTTP/1.1". It is recorded before the upstream is dialed, so it shows
        // up even when the upstream refuses.
        targets_.push_back(head.substr(8, head.find(' ', 8) - 8));
      }
      const int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(u);
        close(c);
        return;
      }
      const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!send(c, ok, std::strlen(ok), MSG_NOSIGNAL);
      pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      // POLLHUP and POLLERR also lead to a recv, whose 0 or -1 ends the relay.
      while (poll(fds, 2, 200) >= 0) {
        {
          MutexLock l(mu_);
          if (stop_) break;
        }
        bool done = false;
        for (int i = 0; i < 2; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
          // A failed or short send also ends the relay; the rest of the chunk is never retried.
          if (n <= 0 || send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
            done = true;
        }
        if (done) break;
      }
      close(u);
      close(c);
    });
  }
}

}  // namespace korvane::standin
