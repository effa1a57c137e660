// Copyright korvane authors.
#include "client/http/agent_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "client/http/build_settings.h"
#include "client/http/cache_control.h"
#include "client/http/encoding.h"
#include "client/http/json.h"
#include "log/formatter.h"

namespace korvane::http {
namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Moves to the next non-empty id. Each pass takes the text up to the next ',' (or all that is left
// if there is none), and more_ turns false once that last segment is taken. Empty segments loop
// again, so ",a,,b," yields "a" then "b" and nothing more.
void AgentIDs::Iterator::next() {
  while (more_) {
    const size_t sep = rest_.find(',');
    id_ = rest_.substr(0, sep);
    // No ',' is left, so this segment is the last one and the loop stops after it.
    if (sep == std::string_view::npos) {
      more_ = false;
    } else {
      // Steps past the ',' itself. A trailing ',' leaves rest_ empty with more_ still true, which
      // gives one more empty segment that the check below skips.
      rest_.remove_prefix(sep + 1);
    }
    // An empty id names no agent, so it is passed over rather than returned.
    if (!id_.empty()) {
      end_ = false;
      return;
    }
  }
  // Reached once every segment is used. end_ makes this iterator equal to the default one that
  // end() returns, and the cleared id_ makes dereferencing it yield an empty view.
  end_ = true;
  id_ = {};
}

// A secret of 8 characters or fewer is masked with one '*' per character, so nothing of it is
// logged. A longer one keeps only its first 8 characters, so "SIGNATURE-VALUE-1234" becomes
// "SIGNATUR...".
std::string Fingerprint(std::string_view secret) {
  if (secret.size() <= 8) return std::string(secret.size(), '*');
  return std::string(secret.substr(0, 8)) + "...";
}

// Every argument is taken by value and moved in. The initializers run in member declaration order,
// not parameter order, and read_ starts at 0, so the whole body counts as unread.
ProfileRequest::ProfileRequest(std::string body_, std::string slot_, std::string collabToken_,
                               std::string signature_, std::string subProfile_, std::string userID_,
                               std::string expires_, std::string probeID_, std::string probeSecret_,
                               std::string agentIds_, std::string queryString_,
                               std::string yamlDotFile_, std::string yamlRequest_,
                               std::string composerLock_)
    : slot(std::move(slot_)),
      collabToken(std::move(collabToken_)),
      signature(std::move(signature_)),
      userID(std::move(userID_)),
      expires(std::move(expires_)),
      probeID(std::move(probeID_)),
      probeSecret(std::move(probeSecret_)),
      queryString(std::move(queryString_)),
      subProfile(std::move(subProfile_)),
      agentIds(std::move(agentIds_)),
      body(std::move(body_)),
      yamlDotFile(std::move(yamlDotFile_)),
      yamlRequest(std::move(yamlRequest_)),
      composerLock(std::move(composerLock_)) {}

// Copies up to n unread bytes into buf and advances read_. Once all is read, the body's contents
// are cleared and read_ is reset; a read of 0 bytes then returns 0 and any other read returns end
// of stream. With "abcde", reads of 3 return 3 and then 2, a read of 0 returns 0, and a read of 3
// returns end of stream.
Result<size_t> ProfileRequest::Read(char* buf, size_t n) {
  if (read_ >= body.size()) {
    body.clear();
    read_ = 0;
    if (n == 0) return size_t{0};
    return Status(StatusCode::kEndOfStream, "EOF");
  }
  // k is bounded by what remains, so the copy never runs past the end of body.
  const size_t k = std::min(n, body.size() - read_);
  std::memcpy(buf, body.data() + read_, k);
  read_ += k;
  return k;
}

// Same parameter order as the constructor; the result is a heap object whose ownership can be
// handed from task to task.
std::unique_ptr<ProfileRequest> NewProfileRequest(
    std::string body, std::string slot, std::string collabToken, std::string signature,
    std::string subProfile, std::string userID, std::string expires, std::string probeID,
    std::string probeSecret, std::string agentIds, std::string queryString, std::string yamlDotFile,
    std::string yamlRequest, std::string composerLock) {
  return std::make_unique<ProfileRequest>(
      std::move(body), std::move(slot), std::move(collabToken), std::move(signature),
      std::move(subProfile), std::move(userID), std::move(expires), std::move(probeID),
      std::move(probeSecret), std::move(agentIds), std::move(queryString), std::move(yamlDotFile),
      std::move(yamlRequest), std::move(composerLock));
}

// The credentials and the already-gzipped payload are moved in, and the counter and expiry are
// stored as given.
std::unique_ptr<APMTracesBatch> NewAPMTracesBatch(std::string credentials,
                                                  std::string compressedPayload,
                                                  int64_t droppedCounter, WallTime expiresAt) {
  auto b = std::make_unique<APMTracesBatch>();
  b->Credentials = std::move(credentials);
  b->CompressedPayload = std::move(compressedPayload);
  b->DroppedCounter = droppedCounter;
  b->ExpiresAt = expiresAt;
  return b;
}

// Both addresses lose their trailing slashes. The APM address comes from KORVANE_APM_COLLECTOR
// when it is set and non-empty, else from kBuiltinAPMCollector. It is read only here, so a later
// change to the environment does not affect a service that already exists.
AgentService::AgentService(std::string endpoint, std::string serverID, std::string serverToken,
                           std::shared_ptr<Client> client)
    : endpoint_(trimSlashes(std::move(endpoint))),
      serverID_(std::move(serverID)),
      serverToken_(std::move(serverToken)),
      client_(std::move(client)) {
  const char* apm = std::getenv("KORVANE_APM_COLLECTOR");
  endpointAPM_ = trimSlashes(apm && *apm ? apm : kBuiltinAPMCollector);
}

std::shared_ptr<AgentService> NewAgentService(std::string endpoint, std::string serverID,
                                              std::string serverToken,
                                              std::shared_ptr<Client> client) {
  return std::make_shared<AgentService>(std::move(endpoint), std::move(serverID),
                                        std::move(serverToken), std::move(client));
}

// The GET path shared by GetSpecs and GetPublicKeys. Errors from Client::Do pass straight through.
// A 200 must carry exactly "application/json", so "application/json; charset=utf-8" fails. Any
// other status the client let through, such as 204, becomes an error naming `what` and the code.
Result<AgentService::Got> AgentService::get(const std::string& path, const std::string& what) {
  log::Logger* logger = client_->logger();
  logger->Debug("Fetching " + what + " from API\n");
  Request req;
  req.method = "GET";
  req.url = endpoint_ + path;
  DoResult res = client_->Do(std::move(req));
  if (!res.error.ok()) return res.error;
  logger->Debugln("API answered with status code:", res.response->status);
  if (res.response->status == 200) {
    const std::string ct = res.response->header.Get("Content-Type");
    if (ct != "application/json") {
      return Error(
          fmt::format("API answered with wrong Content-Type. Got '{}'. Expected 'application/json'",
                      log::PeerText(ct)));
    }
    // The body is moved out of the response, and the response is kept only for its headers, which
    // the callers read for the cache lifetime.
    Got got{res.response, std::move(res.response->body)};
    logger->TraceFn([&] { return "API answered with response body: " + log::PeerText(got.body); });
    return got;
  }
  return Error(
      fmt::format("Can not fetch {}, response status code: {}", what, res.response->status));
}

// The spec is returned as raw text, not parsed. max_age comes from the response headers: one hour
// for "max-age=3600", 0 when there is no Cache-Control.
Result<AgentService::Fetched> AgentService::GetSpecs(const std::string& version) {
  KVN_ASSIGN_OR_RETURN(Got got, get("/agent-api/" + version + "/specs", "specs"));
  return Fetched{std::move(got.body), extractMaxAge(got.response->header)};
}

// Any parse failure of the body is returned as the error, so non-JSON text or an out-of-range
// number fails the whole fetch.
Result<AgentService::Keys> AgentService::GetPublicKeys() {
  KVN_ASSIGN_OR_RETURN(Got got, get("/agent-api/v1/public-keys", "public keys"));
  auto keychain = std::make_shared<Keychain>();
  KVN_RETURN_IF_ERROR(json::Unmarshal(got.body, keychain.get()));
  client_->logger()->DebugFn([&] {
    std::string s = "Unmarshalled JSON result: {[";
    for (size_t i = 0; i < keychain->PublicKeys.size(); ++i) {
      const auto& k = keychain->PublicKeys[i];
      // Each signature is logged only as a Fingerprint. Entries after the first are prefixed by a
      // space.
      s += (i ? " {" : "{") + k.Key + " " + Fingerprint(k.Signature) + " " + k.Expires + "}";
    }
    return s + "]}";
  });
  return Keys{keychain, extractMaxAge(got.response->header)};
}

// Writes the seven text fields in fixed order, then one "agents[]" field per non-empty id, then
// the gzipped payload, then each non-empty extra file. The request's body is consumed: once the
// payload is compressed, Drain empties it.
Result<MultipartBody> BuildProfileBody(ProfileRequest* r, log::Logger* logger) {
  MultipartWriter mw;
  mw.WriteField("expires", r->expires);
  mw.WriteField("userId", r->userID);
  mw.WriteField("collabToken", r->collabToken);
  mw.WriteField("profileSlot", r->slot);
  mw.WriteField("query_string", r->queryString);
  mw.WriteField("sub_profile", r->subProfile);
  mw.WriteField("signature", r->signature);
  // The ids are views into r->agentIds, so no per-id string is made, and r must stay unchanged for
  // the whole loop.
  for (const std::string_view id : r->ServerIDs()) mw.WriteField("agents[]", id);

  const std::string_view payload = r->Unread();
  const ByteSize size{static_cast<double>(payload.size())};
  int level = kDefaultCompression;
  // The threshold is inclusive: exactly kBestCompressionThreshold bytes use kBestCompression, and
  // one byte less keeps kDefaultCompression.
  if (payload.size() >= kBestCompressionThreshold) {
    level = kBestCompression;
    logger->Debugf("Profile payload size is {}, increasing compression level.\n", size.String());
  } else {
    logger->Debugf("Profile payload size is {}.\n", size.String());
  }
  // Counting what is written into the payload part gives the compressed size for the log line and
  // for compressed_payload.
  SizeLoggedWriter counted(mw.CreateFormFile("payload", "graph.dat"));
  KVN_RETURN_IF_ERROR(Gzip(payload, level, &counted));
  // payload is a view into r->body, so the body may be cleared only after Gzip has finished
  // reading it.
  r->Drain();
  logger->Debugf("Compressed profile payload size is {}.\n", counted.Size().String());

  // References avoid copying files that may be large. The array order fixes the part order; name
  // is the form field and file is the filename sent.
  struct Extra {
    const std::string& content;
    const char* name;
    const char* file;
  } extras[] = {{r->yamlDotFile, "korvane_yml", ".korvane.yml"},
                {r->yamlRequest, "request_config_yml", ".request_config.yml"},
                {r->composerLock, "composer_lock", "composer.lock"}};
  for (const auto& e : extras) {
    // An empty file adds no part, so an empty yamlRequest sends no "request_config_yml".
    if (e.content.empty()) continue;
    KVN_RETURN_IF_ERROR(Gzip(e.content, kDefaultCompression, mw.CreateFormFile(e.name, e.file)));
  }
  MultipartBody out;
  // The content type carries the boundary and is read before Close.
  out.content_type = mw.FormDataContentType();
  out.compressed_payload = counted.Len();
  out.body = mw.Close();
  return out;
}

// Builds the multipart body and posts it to the slot's path. Only the status from Client::Do is
// returned; the answer's body is not read. A failure while building the body returns before
// anything is sent.
Status AgentService::PostProfile(ProfileRequest* r) {
  log::Logger* logger = client_->logger();
  // The signature is a bearer token for the query: only a fingerprint is logged.
  std::string line = "Posting profile '" + Fingerprint(r->signature) + "' to Korvane API";
  // The sub-profile is logged as is; only the signature is fingerprinted.
  if (!r->subProfile.empty()) line += " (sub_profile '" + r->subProfile + "')";
  logger->Debug(line + "\n");

  KVN_ASSIGN_OR_RETURN(MultipartBody mp, BuildProfileBody(r, logger));
  Request req;
  req.method = "POST";
  req.url = endpoint_ + "/agent-api/v1/profile-slots/" + PathEscape(r->slot);
  req.body = std::move(mp.body);
  req.header.Set("Content-Type", mp.content_type);
  // Probe credentials replace the client's own only when both id and secret are non-empty. With an
  // id but no secret, the client's own credentials apply and no agent header is sent.
  if (!r->probeID.empty() && !r->probeSecret.empty()) {
    req.SetBasicAuth(r->probeID, r->probeSecret);
    req.header.Set("X-Korvane-Agent", serverID_ + ":" + serverToken_);
  }
  DoResult res = client_->Do(std::move(req));
  return res.error;
}

// Never fails by return value; every outcome goes into APMTracesResult. config_version starts as
// the caller's, so errors and 204 keep it. Only an answer with a body replaces it with the
// response header, which may be empty.
APMTracesResult AgentService::PostAPMTraces(const APMTracesBatch& batch,
                                            const std::string& configVersion) {
  APMTracesResult out;
  out.config_version = configVersion;
  Request req;
  req.method = "POST";
  req.url = endpointAPM_ + "/apm";
  // Not copied: a batch may be a large part of the bound on traces held.
  req.borrowed_body = &batch.CompressedPayload;
  // 0 or less leaves only the client's own limit, as SetAPMExchangeTimeout documents.
  req.exchange_timeout = apmExchangeTimeout_;
  // A configuration too large to read must not make the batch, which the
  // service took, be sent again and again.
  req.keep_oversized_answer = true;
  // The payload is already gzipped, so the body is sent unchanged and this header tells the peer
  // how to read it.
  req.header.Set("Content-Encoding", "gzip");
  req.header.Set("Content-Type", "text/plain");
  req.header.Set("Korvane-APM-Config-Version", configVersion);
  req.header.Set("Korvane-APM-Dropped-Traces", std::to_string(batch.DroppedCounter));
  // Without batch credentials, the client's own authorization applies and no agent header is sent.
  if (!batch.Credentials.empty()) {
    req.header.Set("Authorization", "Basic " + Base64Encode(batch.Credentials));
    req.header.Set("X-Korvane-Agent", serverID_ + ":" + serverToken_);
  }
  DoResult res = client_->Do(std::move(req));
  if (!res.error.ok()) {
    out.error = res.error;
    // There may be no response at all, for example when the client refuses to send; status then
    // stays 0.
    if (res.response) {
      out.status = res.response->status;
      const std::string ra = res.response->header.Get("Retry-After");
      if (!ra.empty()) {
        // Bounded before it meets the clock: a date or a number of seconds far
        // off would overflow it.
        const WallTime now = clock_->WallNow();
        // A date is clamped between the epoch (WallTime{}) and now plus kMaxRetryAfter, so a very
        // early date gives the epoch.
        if (auto t = ParseHTTPDate(ra)) {
          out.retry_after = std::clamp(*t, WallTime{}, now + kMaxRetryAfter);
        } else if (auto n = text::ParseInt(ra, 10, 64); n.ok()) {
          constexpr int64_t kMaxSeconds =
              std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
          out.retry_after = now + std::chrono::seconds(std::clamp<int64_t>(*n, 0, kMaxSeconds));
        }
      }
    }
    return out;
  }
  out.status = res.response->status;
  // 204 carries no body, so body stays empty and the caller's version is kept.
  if (out.status == 204) return out;
  out.body = std::move(res.response->body);
  // Copied as is; per APMTracesResult, body is then empty and this says why.
  out.body_error = res.response->body_error;
  out.config_version = res.response->header.Get("Korvane-APM-Config-Version");
  return out;
}

// The query parameters are fixed in the URL. The answer's body is returned raw, not parsed. As in
// PostAPMTraces, empty credentials leave the client's own authorization in place.
Result<std::string> AgentService::RequestProfileQueries(const std::string& credentials) {
  Request req;
  req.method = "POST";
  req.url = endpoint_ + "/agent-api/v1/signatures?expires=43200&qty=50";
  if (!credentials.empty()) {
    req.header.Set("Authorization", "Basic " + Base64Encode(credentials));
    req.header.Set("X-Korvane-Agent", serverID_ + ":" + serverToken_);
  }
  DoResult res = client_->Do(std::move(req));
  if (!res.error.ok()) return res.error;
  return std::move(res.response->body);
}

}  // namespace korvane::http
