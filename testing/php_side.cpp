// Copyright korvane authors.

#include "testing/php_side.h"

namespace korvane::testing {

// One deadline serves both Dial and the connection, so the dial and every later read and write
// share the single `within` budget. On a failed dial conn_ stays null, which is what ok() tests,
// and dialed_ keeps the reason.
PhpSide::PhpSide(const std::string& path, std::chrono::steady_clock::duration within) {
  const net::Deadline deadline = std::chrono::steady_clock::now() + within;
  auto c = net::Dial("unix", path, deadline);
  if (!c.ok()) {
    dialed_ = c.status();
    return;
  }
  conn_ = std::move(*c);
  conn_->SetDeadline(deadline);
  in_ = std::make_unique<net::BufferedReader>(conn_.get());
}

// Before a successful dial, every write gives back the dial's failure instead of touching the null
// connection.
Status PhpSide::Write(std::string_view bytes) { return ok() ? conn_->Write(bytes) : dialed_; }

std::string PhpSide::Line() {
  std::string line;
  // The read's status is dropped, so a failure shows only as a shorter or empty line.
  if (ok()) (void)in_->ReadLine(&line);
  return line;
}

Status PhpSide::Request(std::string_view query, std::string_view features) {
  std::string lines = "Korvane-Query: ";
  lines.append(query).append("\nKorvane-Probe: ").append(features).append("\n\n");
  return Write(lines);
}

std::string PhpSide::Reply() {
  reply_ = Line();
  keys_.clear();
  // Only a "Korvane-Response:" reply is followed by a keys line. Any other reply leaves keys_
  // empty, so the keys of an earlier reply never linger.
  if (reply_.starts_with("Korvane-Response:")) keys_ = Line();
  return reply_;
}

std::string PhpSide::Begin(std::string_view query, std::string_view features) {
  // When the request cannot be sent, reply_ and keys_ are cleared, so a later SendAskedBlocks
  // finds no stale flags.
  if (Request(query, features).ok()) return Reply();
  reply_.clear();
  keys_.clear();
  return "";
}

Status PhpSide::SendAskedBlocks(std::string_view yaml, std::string_view lock) {
  std::string blocks;
  // Both blocks go out in one Write, yaml first. For example, a reply with both flags, yaml "a: 1"
  // and an empty lock gives "Korvane-Yaml-Size: 4\na: 1Composer-Lock-Size: 0\n".
  if (reply_.find("korvane_yml=true") != std::string::npos) blocks += YamlBlock(yaml);
  if (reply_.find("composer_lock=true") != std::string::npos) blocks += LockBlock(lock);
  return blocks.empty() ? Status::OK() : Write(blocks);
}

bool PhpSide::HeaderSection() {
  if (!ok()) return false;
  std::string line;
  while (in_->ReadLine(&line).ok()) {
    // ReadLine keeps the LF, so the empty line that ends the section reads as "\n".
    if (line == "\n") return true;
  }
  return false;
}

std::string PhpSide::Rest(Status* ended) {
  std::string rest;
  const Status st = ok() ? in_->ReadToEnd(&rest) : dialed_;
  if (ended != nullptr) *ended = st;
  return rest;
}

std::string PhpSide::Finish(Status* ended) {
  // CloseWrite ends only the sending side, so the agent sees the end of the profile stream while
  // the answer can still be read. A failed close outranks the read's status in *ended.
  const Status closed = ok() ? conn_->CloseWrite() : dialed_;
  std::string rest = Rest(ended);
  if (ended != nullptr && !closed.ok()) *ended = closed;
  return rest;
}

namespace {

std::string sizeBlock(std::string_view header, std::string_view body) {
  std::string block(header);
  // The size is the body's byte count alone; the size line itself is not counted.
  block.append(": ").append(std::to_string(body.size())).append("\n").append(body);
  return block;
}

}  // namespace

std::string YamlBlock(std::string_view body) { return sizeBlock("Korvane-Yaml-Size", body); }

std::string LockBlock(std::string_view body) { return sizeBlock("Composer-Lock-Size", body); }

std::string TraceMessage(std::string_view credentials, std::string_view extraLines) {
  std::string message = "file-format: KorvaneApm\nKorvane-Auth: ";
  message.append(credentials)
      .append("\ntimestamp: 1700000000\nsample-rate: 1\ncapabilities: trace\nuri: /a\n")
      .append(extraLines)
      .append("\n");
  return message;
}

}  // namespace korvane::testing
