// Copyright korvane authors.
#include "client/http/client_service.h"

#include <fmt/format.h>

#include <cctype>

#include "base/text.h"
#include "base/urlquery.h"
#include "client/http/json.h"

namespace korvane::http {
namespace {

// The pieces of an address that fixUrl needs. ok is false for what a URL
// parser refuses (control bytes, a bad escape, a colon in a first relative
// segment).
struct ParsedURL {
  bool ok = false;
  std::string scheme, userinfo, host, path, query, fragment;
  // These flags tell an empty query or fragment ("x?" or "x#") from none, so fixUrl can keep the
  // separator.
  bool hasQuery = false, hasFragment = false;
};

// Rejects control bytes and any '%' not followed by two hex digits; for example "a%4" fails
// because only one byte follows the '%'.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
  }
  return true;
}

ParsedURL parseURL(std::string_view v) {
  ParsedURL u;
  if (!validEscapes(v)) return u;
  // The fragment is cut at the first '#' before the query is looked for, so a '?' inside a
  // fragment is never taken as a query.
  if (auto hash = v.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(v.substr(hash + 1));
    v = v.substr(0, hash);
  }
  if (auto q = v.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(v.substr(q + 1));
    v = v.substr(0, q);
  }
  // A scheme is letters first, then letters, digits, "+", "-", "." up to ":".
  size_t i = 0;
  while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '+' ||
                          v[i] == '-' || v[i] == '.')) {
    ++i;
  }
  // A scheme needs a letter first and a ':' right after the scanned run. "1abc:x" has no scheme
  // and, with no '/' before its ':', is refused, while "a/b:c" keeps its colon in the path.
  if (i > 0 && i < v.size() && v[i] == ':' && std::isalpha(static_cast<unsigned char>(v[0]))) {
    u.scheme = text::ToLower(v.substr(0, i));
    v = v.substr(i + 1);
  } else if (i < v.size() && v[i] == ':' && v.find('/') > i) {
    return u;  // "missing protocol scheme"
  }
  // After "//", the authority runs to the next '/'; userinfo ends at its last '@', and the rest,
  // port included, is the host.
  if (text::HasPrefix(v, "//")) {
    v = v.substr(2);
    const size_t end = v.find('/');
    std::string_view authority = v.substr(0, end);
    v = end == std::string_view::npos ? std::string_view() : v.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
  }
  u.path = std::string(v);
  u.ok = true;
  return u;
}

// Only the first "%s" is replaced, and the value goes in as given, without escaping.
std::string formatPath(const std::string& format, const std::string& value) {
  std::string out = format;
  if (auto pos = out.find("%s"); pos != std::string::npos) out.replace(pos, 2, value);
  return out;
}

std::string statusError(int status) {
  return fmt::format("Invalid response status code: {}", status);
}

json::Json sortedObject(std::map<std::string, std::string> members) {
  json::Json out = json::Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);  // std::map iterates in ascending order
  return out;
}

}  // namespace

// Falls back from the label to the metadata's title, then to "Untitled" when both are empty or the
// metadata is null.
std::string ProfileSlot::Title() const {
  if (!Label.empty()) return Label;
  if (Metadata) {
    std::string title = Metadata->ProfileTitle();
    if (!title.empty()) return title;
  }
  return "Untitled";
}

std::string ProfileSlot::String() const {
  std::string name;
  if (IsNoReference()) {
    name = Label;
  } else if (Empty) {
    name = "New reference";
  } else {
    name = Title();
  }
  // Trimming drops the blank left by an empty name, so slot 3 with no label gives "#3.".
  return std::string(text::TrimSpace(fmt::format("#{}. {}", Number, name)));
}

korvane::Status ProfileSlot::DecodeJSON(const json::Object& o) {
  // The base Profile fields decode first, and the first failing field stops decoding, leaving
  // later fields unset.
  KVN_RETURN_IF_ERROR(Profile::DecodeJSON(o));
  KVN_RETURN_IF_ERROR(o.Field("empty", &Empty));
  KVN_RETURN_IF_ERROR(o.Field("number", &Number));
  KVN_RETURN_IF_ERROR(o.Field("url", &URL));
  KVN_RETURN_IF_ERROR(o.Field("failure_reason", &FailureReason));
  return o.Field("metadata", &Metadata);
}

bool CollabToken::MatchSearch(const std::string& search) const {
  // Identifiers and the token must match exactly; Name is lower-cased but search is not, so only a
  // lower-case search can match part of a name.
  if (search.empty()) return false;
  for (const auto& id : SearchIdentifiers) {
    if (id == search) return true;
  }
  if (search == CollabToken) return true;
  return text::ToLower(Name).find(search) != std::string::npos;
}

Status CollabToken::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("collabToken", &CollabToken));
  KVN_RETURN_IF_ERROR(o.Field("name", &Name));
  KVN_RETURN_IF_ERROR(o.Field("type", &Type));
  KVN_RETURN_IF_ERROR(o.Field("search_identifiers", &SearchIdentifiers));
  return o.Field("profileSlots", &ProfileSlots);
}

Status CollabTokens::DecodeJSON(const json::Object& o) { return o.Field("collabTokens", &Tokens); }

Status Agent::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("agentId", &Id));
  return o.Field("agentToken", &Token);
}

const Agent* Agents::Get(const std::string& id) const {
  for (const auto& a : List) {
    // Null entries are skipped; the pointer points into List and is valid only while this Agents
    // and its list stay unchanged.
    if (a && a->Id == id) return &*a;
  }
  return nullptr;
}

Status Agents::DecodeJSON(const json::Object& o) { return o.Field("agents", &List); }

korvane::Status BuildStatus::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("name", &Name));
  KVN_RETURN_IF_ERROR(o.Field("failure_reason", &FailureReason));
  return o.Field("updated_at", &UpdatedAt);
}

Status BuildReport::DecodeJSON(const json::Object& o) { return o.Field("state", &State); }

korvane::Status Build::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("UUID", &UUID));
  KVN_RETURN_IF_ERROR(o.Field("status", &Status));
  KVN_RETURN_IF_ERROR(o.Field("_links", &Links));
  KVN_RETURN_IF_ERROR(o.Field("report", &Report));
  KVN_RETURN_IF_ERROR(o.Field("Endpoint", &Endpoint));
  KVN_RETURN_IF_ERROR(o.Field("EnvToken", &EnvToken));
  KVN_RETURN_IF_ERROR(o.Field("Env", &Env));
  KVN_RETURN_IF_ERROR(o.Field("Title", &Title));
  KVN_RETURN_IF_ERROR(o.Field("ExternalID", &ExternalID));
  KVN_RETURN_IF_ERROR(o.Field("ExternalParentID", &ExternalParentID));
  KVN_RETURN_IF_ERROR(o.Field("ExternalUrl", &ExternalUrl));
  KVN_RETURN_IF_ERROR(o.Field("HttpUsername", &HttpUsername));
  KVN_RETURN_IF_ERROR(o.Field("HttpPassword", &HttpPassword));
  KVN_RETURN_IF_ERROR(o.Field("Ip", &Ip));
  KVN_RETURN_IF_ERROR(o.Field("SslNoVerify", &SslNoVerify));
  return o.Field("Metadata", &Metadata);
}

// Trailing slashes are stripped so that appended paths, which begin with '/', never double them;
// the scheme, host and path parsed from the result are what fixUrl puts into full addresses.
ClientService::ClientService(std::string endpoint, std::shared_ptr<Client> client, Clock* clock)
    : client_(std::move(client)), clock_(clock) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint_ = std::move(endpoint);
  ParsedURL base = parseURL(endpoint_);
  scheme_ = base.scheme;
  host_ = base.host;
  path_ = base.path;
}

std::string ClientService::fixUrl(const std::string& value, const std::string& pathFormat) const {
  ParsedURL u = parseURL(value);
  // A bare relative value such as "abc", or one that fails to parse, is taken as an identifier:
  // with "/api/v1/profiles/%s" it becomes endpoint_ + "/api/v1/profiles/abc".
  if (!u.ok || (u.scheme.empty() && u.host.empty() && !u.hasQuery && !u.hasFragment &&
                u.path == value && !text::HasPrefix(value, "/"))) {
    return endpoint_ + formatPath(pathFormat, value);
  }
  std::string path = u.path;
  // Any other value keeps its path, query and fragment but takes the endpoint's scheme and host,
  // and the endpoint's path is put in front once: with path_ "/base", both "/api/x" and
  // "/base/api/x" give "/base/api/x".
  if (!path_.empty()) {
    if (text::HasPrefix(path, path_)) path = path.substr(path_.size());
    path = path_ + path;
  }
  std::string out = scheme_ + "://";
  if (!u.userinfo.empty()) out += u.userinfo + "@";
  out += host_ + path;
  if (u.hasQuery) out += "?" + u.query;
  if (u.hasFragment) out += "#" + u.fragment;
  return out;
}

DoResult ClientService::send(const std::string& method, const std::string& url,
                             const json::Json* body) {
  Request req;
  req.method = method;
  req.url = url;
  // Without a body the request goes out empty, and the round tripper still adds the JSON
  // Content-Type.
  if (body) req.body = json::Encode(*body);
  return client_->Do(std::move(req));
}

Result<bool> ClientService::Me() {
  DoResult res = send("GET", endpoint_ + "/api/v1/me", nullptr);
  if (!res.error.ok()) return res.error;
  // Every error status has already become an error, so false means a success status other than
  // 200, such as 204.
  return res.response->status == 200;
}

Result<Signature> ClientService::Sign(const std::string& envID, const std::string& slotID) {
  const json::Json body = sortedObject({{"collabToken", envID}, {"profileSlot", slotID}});
  DoResult res = send("POST", endpoint_ + "/api/v1/signing", &body);
  if (!res.error.ok()) return res.error;
  Signature sig;
  // Any status below 300 is accepted, and a body that does not decode is returned as the error.
  KVN_RETURN_IF_ERROR(json::Unmarshal(res.response->body, &sig));
  return sig;
}

Result<CollabTokens> ClientService::GetCollabTokens() {
  DoResult res = send("GET", endpoint_ + "/api/v1/collab-tokens", nullptr);
  if (!res.error.ok()) return res.error;
  CollabTokens tokens;
  KVN_RETURN_IF_ERROR(json::Unmarshal(res.response->body, &tokens));
  return tokens;
}

Result<Agents> ClientService::GetAgents() {
  DoResult res = send("GET", endpoint_ + "/api/v1/agents", nullptr);
  if (!res.error.ok()) return res.error;
  Agents agents;
  KVN_RETURN_IF_ERROR(json::Unmarshal(res.response->body, &agents));
  return agents;
}

Result<bool> ClientService::UpdateProfileMetadata(
    const std::string& profile, const std::map<std::string, std::string>& metadata) {
  if (metadata.empty()) return true;
  const json::Json body = sortedObject(metadata);
  DoResult res = send("PUT", fixUrl(profile, "/api/v1/profiles/%s/store"), &body);
  if (!res.error.ok()) return res.error;
  // Only 201 and 202 count as stored; a 200 still fails with "Invalid response status code: 200".
  if (res.response->status != 201 && res.response->status != 202)
    return Error(statusError(res.response->status));
  return true;
}

Result<LinksMap> ClientService::PromoteProfileAsReference(const std::string& profile,
                                                          const std::string& requestID,
                                                          const std::string& slotID) {
  const json::Json body = sortedObject({{"request_id", requestID}, {"slot_id", slotID}});
  DoResult res = send("POST", fixUrl(profile, "/api/v1/profiles/%s/promote-reference"), &body);
  if (!res.error.ok()) return res.error;
  if (res.response->status != 201) return Error(statusError(res.response->status));
  struct Answer {
    LinksMap links;
    Status DecodeJSON(const json::Object& o) { return o.Field("_links", &links); }
  } answer;
  KVN_RETURN_IF_ERROR(json::Unmarshal(res.response->body, &answer));
  return answer.links;
}

Result<bool> ClientService::UpdateProfileSlotLabel(const std::string& slotID,
                                                   const std::string& label) {
  const json::Json body = sortedObject({{"label", label}});
  // The slot ID is path-escaped here, unlike the values fixUrl puts into its formats.
  DoResult res = send("PUT", endpoint_ + "/api/v1/profile-slots/" + PathEscape(slotID), &body);
  if (!res.error.ok()) return res.error;
  // Any status below 300 counts as done, and the answer's body is not read.
  return true;
}

ClientService::ProfileAnswer ClientService::GetProfile(const std::string& profile, bool raw) {
  ProfileAnswer answer;
  DoResult res = send("GET", fixUrl(profile, "/api/v1/profiles/%s"), nullptr);
  // A not-found code is not an error here: the profile reads as empty, with no error and no body.
  if (res.error.code() == ErrNotFound().code()) {
    answer.profile.Status.Name = "empty";
    return answer;
  }
  if (!res.error.ok()) {
    answer.error = res.error;
    return answer;
  }
  std::string body = std::move(res.response->body);
  // An empty body or an empty JSON array also means no profile, and the body text is passed back
  // as it came.
  if (body.empty() || body == "[]") {
    answer.profile.Status.Name = "empty";
    answer.body = std::move(body);
    return answer;
  }
  answer.error = json::Unmarshal(body, &answer.profile);
  // The raw body is kept when the caller asks for it or when decoding failed, so the caller can
  // show what the service sent.
  if (raw || !answer.error.ok()) answer.body = std::move(body);
  return answer;
}

DoResult ClientService::postForm(const std::string& url, const std::string& form,
                                 const std::string& envToken) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.body = form;
  // Setting this Content-Type before Do keeps the round tripper's JSON default from applying.
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // With an environment token, the request carries that token as Basic credentials; with none, no
  // Authorization header is set here.
  if (!envToken.empty()) req.header.Set("Authorization", "Basic " + Base64Encode(envToken));
  return client_->Do(std::move(req));
}

Status ClientService::TriggerBuild(Build* build) {
  urlquery::Values form{
      {"endpoint", {build->Endpoint}},          {"title", {build->Title}},
      {"external_id", {build->ExternalID}},     {"external_parent_id", {build->ExternalParentID}},
      {"external_url", {build->ExternalUrl}},   {"http_username", {build->HttpUsername}},
      {"http_password", {build->HttpPassword}}, {"ip", {build->Ip}},
  };
  // ssl_no_verify is sent only when true, and each metadata entry becomes a field named
  // "metadata[key]".
  if (build->SslNoVerify) form["ssl_no_verify"] = {"1"};
  for (const auto& [k, v] : build->Metadata) form["metadata[" + k + "]"] = {v};
  const std::string body = urlquery::EncodeValues(form);

  DoResult res =
      postForm(fixUrl(build->Env, "/api/v2/builds/env/%s/webhook"), body, build->EnvToken);
  // Only a not-found answer from the v2 webhook leads to the v1 one; any other error ends here.
  if (res.error.code() == ErrNotFound().code()) {
    // Older services only know the first webhook; it takes the user's own credentials.
    res = postForm(fixUrl(build->Env, "/api/v1/build/env/%s/webhook"), body, "");
  }
  if (!res.error.ok()) return res.error;
  Build answer;
  KVN_RETURN_IF_ERROR(json::Unmarshal(res.response->body, &answer));
  // Only UUID and Links are copied from the answer, so the caller's other build fields stay as
  // they were.
  build->UUID = answer.UUID;
  build->Links = answer.Links;
  return Status::OK();
}

Result<std::string> ClientService::WaitForBuildStatus(
    Build* build, const std::function<void(const Build&)>& onAnswer) {
  for (;;) {
    Request req;
    req.method = "GET";
    // Each poll fetches the "self" link that the trigger's answer stored in build->Links, using
    // the environment token when there is one.
    req.url = build->Links.GetLink("self");
    if (!build->EnvToken.empty())
      req.header.Set("Authorization", "Basic " + Base64Encode(build->EnvToken));
    DoResult res = client_->Do(std::move(req));
    if (!res.error.ok()) return res.error;
    std::string body = std::move(res.response->body);
    // The answer is decoded over *build itself, so the fields it carries replace the caller's, and
    // onAnswer sees each state in turn.
    KVN_RETURN_IF_ERROR(json::Unmarshal(body, build));
    if (onAnswer) onAnswer(*build);
    // A status-less answer is treated as still running: the service has not decided yet.
    const std::string name = build->Status ? build->Status->Name : "";
    // Only these three states end the loop, returning the raw body of the last answer; a Do or
    // decoding error also ends it, and nothing else limits the number of polls.
    if (name == "cancelled" || name == "errored" || name == "finished") return body;
    // Sleeping through the injected clock_ spaces the polls 400 ms apart.
    clock_->Sleep(std::chrono::milliseconds(400));
  }
}

}  // namespace korvane::http
