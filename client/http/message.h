// Copyright korvane authors.
//
// Request and Response of the service client, their header lists (names kept in
// canonical form, looked up without regard to case) and the base64 and URL
// helpers that requests need. Plain values: one task owns each at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace korvane::http {

// "content-type" -> "Content-Type"; names with bytes other than letters, digits
// and "-" are kept as they are.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  // The first value of name, or null.
  const std::string* Find(std::string_view name) const;
  std::string Get(std::string_view name) const;  // "" when absent
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  void Set(std::string_view name, std::string value);  // replaces every value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
  // Sent instead of body when set, without a copy: the caller keeps it alive
  // and unchanged until the exchange ends (a large upload held elsewhere).
  const std::string* borrowed_body = nullptr;
  // A limit on the whole exchange tighter than the transport's; 0: the transport's.
  Duration exchange_timeout{0};
  // Called on the exchange's thread each time a piece of the answer's body
  // has arrived, with the answer so far (status, headers, the body received):
  // for progress displays. Optional.
  std::function<void(const Response& partial)> on_body;
  // An answer whose body passes the transport's size cap comes back with its
  // status and headers, its body empty and body_error set, rather than as a
  // failed exchange: for a request whose sending counts more than its answer.
  bool keep_oversized_answer = false;

  // Sets Authorization to Basic with user and password.
  void SetBasicAuth(std::string_view user, std::string_view password);
  // The credentials of a well-formed Basic Authorization header (one whose
  // decoded value holds a colon).
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

struct Response {
  int status = 0;
  std::string status_line;  // "HTTP/1.1 200 OK" as received
  Headers header;
  std::string body;   // empty once the body is closed
  std::string url;    // the address that answered (after redirects)
  Status body_error;  // why the body could not be read whole (keep_oversized_answer)
};

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// Percent-encodes one path segment (unreserved bytes stay).
std::string PathEscape(std::string_view segment);

// Scheme, host and port of an absolute http(s) address ("https://a:443" for
// "https://a/x"); empty when it cannot be parsed.
std::string Origin(std::string_view url);
// Resolves a reference (absolute, "//host/x", "/x" or "x") against base; empty on failure.
std::string ResolveReference(std::string_view base, std::string_view ref);
// The address as logs may show it: the password of its user information, a
// lone user name (often a token) and the values of query members named like
// credentials become "xxxxx". Works on invalid addresses too (those are the
// ones that fail and get logged): the user information ends at the
// authority's last "@", and a scheme is optional.
std::string RedactURL(std::string_view url);
// The address as it may be shown to a user: the same, with only the password
// of its user information (or a lone user name) masked, so that a link stays
// usable.
std::string RedactUserinfo(std::string_view url);
// Redacts every "scheme://" address inside a free text.
std::string RedactText(std::string_view text);
// RedactText, then every remaining copy of the credential of address (as
// written or percent-decoded) masked: for texts of libraries that quote an
// address in a way that cannot be delimited.
std::string MaskCredentialsOf(std::string_view text, std::string_view address);

}  // namespace korvane::http
