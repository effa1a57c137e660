#pragma once
// Copyright korvane authors.
//
// URL unit: parsing of HTTP request targets and of URI references, their
// serialisation in one standard form, query decoding, and the query and
// user-information rewrites that hide values (the anonymiser and the trace
// intake use them). A URL is a plain value; every function here is pure and may
// be called from any number of threads at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::graph {

// User name and optional password of an authority, both decoded.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;  // a ":" was written, even with nothing after it

  // The encoded form: user name, and ":" with the password when one was given.
  std::string String() const;
};

struct URL {
  std::string Scheme;         // lower-cased; empty when there is none
  std::string Opaque;         // the rest after "scheme:" when it does not begin with "/"
  bool HasAuthority = false;  // "//" followed the scheme
  std::optional<Userinfo> User;
  std::string Host;         // host and port, as written
  std::string Path;         // decoded
  std::string RawPath;      // the written form when it differs from the default encoding of Path
  bool ForceQuery = false;  // the text ended in its only "?"
  std::string RawQuery;     // the query as written, without "?"
  std::string Fragment;     // decoded; references only
  std::string RawFragment;  // the written form when it differs from the default encoding
  bool HasFragment = false;

  // The path in its escaped form: the written one when it is a valid encoding of
  // Path; when it only holds bytes a path may not, the written one with those
  // escaped (its own escapes kept, so "%2F%2Fx<" stays a path: "%2F%2Fx%3C");
  // otherwise Path percent-encoded as a path.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The standard form: scheme and ":", the opaque part or "//" + user
  // information + "@" + host, the escaped path, "?" and the query when it is not
  // empty (or the text ended in a lone "?"), "#" and the fragment when present.
  std::string String() const;
};

// Parses an HTTP request target: "*", an absolute path or an absolute URL. "#"
// is no fragment separator here: it stays in the path or query.
Result<URL> ParseRequestURI(std::string_view raw);
// Parses a URI reference (absolute or relative) with an optional "#" fragment.
Result<URL> ParseURL(std::string_view raw);

// Decodes one query component: "%XX" escapes, and "+" as a blank.
Result<std::string> QueryUnescape(std::string_view s);

// Decoded query values: keys in ascending byte order, each key's values in the
// order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Splits a raw query at every "&" and ";", skips empty pieces, splits each piece
// at its first "=" (no "=": an empty value) and decodes both sides. Any piece
// that fails to decode fails the whole query.
Result<QueryValues> ParseQuery(std::string_view query);
// The keys of a raw query as written, nothing decoded: split as ParseQuery
// splits, each key with one empty value per pair. What is left to hide of a
// query that does not decode.
QueryValues RawQueryKeys(std::string_view query);

// Rebuilds a query with every value hidden: for each key (ascending) one pair
// per value, written key (decoded, not re-encoded) + kvSep + replacement, pairs
// joined by pairSep.
std::string AnonymizeQuery(const QueryValues& values, std::string_view kvSep,
                           std::string_view pairSep, std::string_view replacement);

// Replaces, in text (a serialised u), the first "//" + user information + "@"
// with "//?:?@" when a password was given and "//?@" otherwise. Without user
// information text comes back unchanged.
std::string MaskUserinfo(const URL& u, std::string text);

}  // namespace korvane::graph
