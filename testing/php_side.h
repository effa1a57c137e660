// Copyright korvane authors.
//
// The PHP extension's side of one connection to the agent, for the tests and
// benchmarks that play it: a profiling dialogue (request lines; the reply and
// keys lines; the size blocks of the project files the reply asks for; the
// header section; the profile stream, the end of what is sent and the
// agent's close) or a trace message and its answer. Every read and write has
// one deadline, set at the dial. Failures come back as values for the caller
// to check (nothing here asserts, so that benchmarks use it too). One thread
// at a time; a reply may be awaited on another thread than the one that sent
// the request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/net.h"
#include "base/status.h"

namespace korvane::testing {

class PhpSide {
 public:
  // Dials the unix socket at path; the whole dialogue may take `within`.
  explicit PhpSide(const std::string& path,
                   std::chrono::steady_clock::duration within = std::chrono::minutes(2));

  bool ok() const { return conn_ != nullptr; }
  // Why the dial failed; OK once connected.
  const Status& dialed() const { return dialed_; }
  // Null when the dial failed.
  net::Conn* conn() { return conn_.get(); }

  // Sends "Korvane-Query: <query>", "Korvane-Probe: <features>" and the
  // blank line that ends the request.
  Status Request(std::string_view query, std::string_view features = "php-8.2");
  // Reads the reply line; after a "Korvane-Response:" one, the keys line too
  // (keys()). What came before a failure, "" when nothing did.
  std::string Reply();
  // Request, then Reply.
  std::string Begin(std::string_view query, std::string_view features = "php-8.2");
  const std::string& keys() const { return keys_; }
  // Sends a size block, with these bodies, for each project file the last
  // reply asks for (korvane_yml=true, composer_lock=true).
  Status SendAskedBlocks(std::string_view yaml = "", std::string_view lock = "");
  // Reads the header section through its empty line; false when the stream
  // ends or fails first.
  bool HeaderSection();

  Status Write(std::string_view bytes);
  // The next line, its LF included; what came before a failure.
  std::string Line();
  // What the agent sends until it closes the connection; *ended, when given,
  // is why the reading stopped (OK at the end of the stream).
  std::string Rest(Status* ended = nullptr);
  // Ends the sending side (the end of the profile stream), then Rest.
  std::string Finish(Status* ended = nullptr);

 private:
  Status dialed_;
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<net::BufferedReader> in_;
  std::string reply_, keys_;
};

// A .korvane.yml or a composer.lock as its size block carries it: the size
// line, then the bytes.
std::string YamlBlock(std::string_view body);
std::string LockBlock(std::string_view body);

// A trace message as the extension sends it, under credentials ("id:token"),
// with extra lines ("name: value\n" each) before the blank line that ends it.
std::string TraceMessage(std::string_view credentials, std::string_view extraLines = "");

}  // namespace korvane::testing
