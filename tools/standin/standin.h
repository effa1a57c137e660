// Copyright korvane authors.
//
// StandIn: a stand-in for the hosted service, for tests only (never installed).
// An HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, on cpp-httplib,
// that answers the agent endpoints, records every request it receives (multipart
// parts decoded, gzip bodies inflated) and can be told, per route, to answer
// with other statuses, headers and bodies, after a delay, or to stall after
// the headers. Routes are "METHOD /path" without the query. Also here: the
// test PKI made with the openssl command, and a small CONNECT proxy. All
// methods are thread-safe; the server runs its own threads until Stop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace korvane::standin {

struct Part {
  std::string name, filename, content_type;
  std::string content;  // as sent
};

struct Recorded {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // inflated when the request was gzip-encoded; empty for multipart
  std::vector<Part> parts;  // multipart/form-data parts in order
  int remote_port = 0;      // the client's side of the connection

  std::string Header(std::string_view name) const;  // "" when absent
  bool HasHeader(std::string_view name) const;
  // The first part with that name, or null.
  const Part* FindPart(std::string_view name) const;
  // The "user:password" of a Basic Authorization header, or "".
  std::string BasicAuth() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool stall = false;  // send the headers, then nothing until Stop
};

struct Options {
  bool tls = false;
  std::string cert_file, key_file;  // PEM files of the server's certificate and key
  // Accepted Basic credentials ("user:password"); empty accepts any.
  std::vector<std::string> credentials;
};

class StandIn {
 public:
  static Result<std::unique_ptr<StandIn>> Start(Options options);
  ~StandIn();
  void Stop();

  int port() const { return port_; }
  std::string URL() const;  // scheme://127.0.0.1:port

  // A reply used once, before the route's default.
  void Push(const std::string& route, Reply reply);
  void SetDefault(const std::string& route, Reply reply);
  // Answers every route that begins with prefix (the longest prefix wins) when
  // no queued or default reply is there. Runs on the server's threads.
  using Handler = std::function<Reply(const Recorded&)>;
  void SetHandler(const std::string& prefix, Handler handler);
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& route) const;
  void ClearRequests();
  // Waits until done holds over the requests recorded so far (each new one
  // wakes it), at most timeout; returns whether it holds. A request is
  // recorded before it is answered.
  bool WaitForRequests(const std::function<bool(const std::vector<Recorded>&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until route has at least n requests.
  bool WaitForRequests(const std::string& route, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  StandIn() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// A CA and a server certificate for 127.0.0.1, localhost and the extra names,
// made with the openssl command in dir.
struct TestPKI {
  std::string dir, ca_cert, ca_key, server_cert, server_key;
  static Result<TestPKI> Make(const std::string& dir,
                              const std::vector<std::string>& extra_names = {},
                              const std::string& prefix = "");
};

// A proxy that accepts CONNECT for any target and relays to 127.0.0.1:upstream_port.
class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> Start(int upstream_port);
  ~ConnectProxy();
  int port() const { return port_; }
  std::vector<std::string> Targets() const;  // the CONNECT targets seen

 private:
  ConnectProxy() = default;
  void serve();
  int listen_fd_ = -1, port_ = 0, upstream_ = 0;
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<std::string> targets_ KVN_GUARDED_BY(mu_);
  std::vector<std::thread> relays_ KVN_GUARDED_BY(mu_);
  bool stop_ KVN_GUARDED_BY(mu_) = false;
};

// The trace blocks of an inflated APM batch body (split at "--------" lines),
// each without its trailing line feed.
std::vector<std::string> SplitTraceBatch(std::string_view body);

// Inflates a gzip text; an error when it is not gzip.
Result<std::string> Gunzip(std::string_view data);
// Splits a multipart/form-data body with the boundary of content_type.
Result<std::vector<Part>> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace korvane::standin
