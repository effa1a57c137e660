// Copyright korvane authors.
#include "client/probe/probe.h"

#include <fmt/format.h>

namespace korvane::probe {

namespace {
// Returned by ReadHeaders when the stream ends before the empty line; probe_test.cpp matches this
// exact text.
constexpr char kClosedEarly[] =
    "The agent closed the connection before the end of its header section";
}  // namespace

std::unique_ptr<Probe> NewProbe(std::string network, std::string address) {
  return std::make_unique<Probe>(std::move(network), std::move(address));
}

Status Probe::dial() {
  auto c = net::Dial(network_, address_);
  if (!c.ok()) return c.status();
  conn_ = std::move(*c);
  // Replies and headers are read through this 4096-byte buffer, while writes go straight to conn_.
  cr_ = std::make_unique<net::BufferedReader>(conn_.get(), 4096);
  return Status::OK();
}

Status Probe::writeQuery(const std::string& query, const std::string& features) {
  KVN_RETURN_IF_ERROR(conn_->Write(fmt::format("Korvane-Query: {}\n", query)));
  // With features, the feature line carries the blank line that ends the request; otherwise a lone
  // blank line does.
  if (!features.empty()) return conn_->Write(fmt::format("Korvane-Probe: {}\n\n", features));
  return conn_->Write("\n");
}

Result<std::shared_ptr<const Response>> Probe::SendSignature(const std::string& query,
                                                             const std::string& features) {
  KVN_RETURN_IF_ERROR(dial());
  KVN_RETURN_IF_ERROR(writeQuery(query, features));
  return ReadResponse();
}

// Needs a prior dial, since cr_ is only set there; a read error is returned instead of a Response.
Result<std::shared_ptr<const Response>> Probe::ReadResponse() {
  std::string line;
  KVN_RETURN_IF_ERROR(cr_->ReadLine(&line));
  return NewResponse(line);
}

Status Probe::ReadHeaders() {
  for (;;) {
    std::string line;
    Status s = cr_->ReadLine(&line);
    // The agent takes the profile only after the empty line; one that closes
    // before it has refused the profile.
    if (s.IsEndOfStream()) return Status(StatusCode::kUnexpectedEnd, kClosedEarly);
    KVN_RETURN_IF_ERROR(s);
    // ReadLine keeps the line break, so the empty line that ends the section compares equal to
    // "\n".
    if (line == "\n") return Status::OK();
  }
}

Status Probe::Write(std::string_view data) { return conn_->Write(data); }

Status Probe::Close() {
  if (conn_) conn_->Close();
  return Status::OK();
}

// Every failure after dialing closes the connection before returning its status.
Status Probe::Send(std::string_view profile, const std::string& query) {
  KVN_RETURN_IF_ERROR(dial());
  if (Status s = writeQuery(query, ""); !s.ok()) {
    (void)Close();
    return s;
  }
  auto reply = ReadResponse();
  if (!reply.ok()) {
    (void)Close();
    return reply.status();
  }
  if ((*reply)->IsError()) {
    (void)Close();
    // An error reply is turned into a failure here, unlike SendSignature, which returns it as a
    // reply.
    return Error(fmt::format("Agent returned error: {}\n", (*reply)->String()));
  }
  if (Status s = ReadHeaders(); !s.ok()) {
    (void)Close();
    return s;
  }
  // Close always returns OK, so the write's status is what Send reports.
  Status w = conn_->Write(profile);
  (void)Close();
  return w;
}

}  // namespace korvane::probe
