// Copyright korvane authors.
//
// The service session of a profiling command: the environment and its default
// slot, the signed query with the client's option edits, the account's agent
// credentials, and the upload of a finished profile with the matching ones.
#include <fmt/format.h>

#include <cstdlib>

#include "agent/cli/config.h"
#include "base/text.h"
#include "base/urlquery.h"
#include "client/http/json.h"

namespace korvane::cli {
namespace {

std::shared_ptr<http::Client> newClient(const Config& c, const std::string& user,
                                        const std::string& password) {
  http::Client::Options options;
  options.user_agent = c.UserAgent;
  return http::NewClient(user, password, c.TimeoutDuration(), c.Logger, nullptr, c.certPool,
                         std::move(options));
}

constexpr char kDenied[] = "Error: Client ID and Token have been denied by the Korvane API";

// Whether s is the service refusing the developer's credentials (401 or 403),
// which is then logged as the denial.
bool denied(log::Logger& logger, const Status& s) {
  if (!s.Is(http::ErrCredentials())) return false;
  logger.Error(kDenied);
  return true;
}

}  // namespace

http::ClientService& Config::Api() {
  if (!api) {
    apiClient = newClient(*this, ClientID, ClientToken);
    api = std::make_shared<http::ClientService>(Endpoint, apiClient, clock);
  }
  return *api;
}

std::shared_ptr<http::AgentService> Config::AgentService() {
  const ServerCredentials& cred = ServersCredentials.front();
  return http::NewAgentService(Endpoint, cred.Id, cred.Token,
                               newClient(*this, cred.Id, cred.Token));
}

std::vector<std::string> Config::ServerIDs() const {
  std::vector<std::string> ids;
  for (const auto& cred : ServersCredentials) ids.push_back(cred.Id);
  return ids;
}

int Config::EnsureClientConfiguration() {
  if (!ClientID.empty() && !ClientToken.empty()) return 0;
  auto err = agentapp::StderrWriter();
  (void)err->Write("Korvane isn't configured correctly.\n");
  (void)err->Write("Please run: ");
  Color.Set(kGreen);
  (void)err->Write(ExecName + " config");
  Color.Unset();
  (void)err->Write("\n");
  (void)err->Write("or please provide the -client-id and -client-token flags\n");
  return 1;
}

int Config::VerifyCredentials() {
  Logger->Debug("Verifying credentials\n");
  auto ok = Api().Me();
  if (denied(*Logger, ok.status())) return 1;
  if (!ok.ok()) {
    Logger->Error(
        fmt::format("Error authenticating to the Korvane API: {}\n", ok.status().message()));
    return agentapp::kExitIO;
  }
  if (!*ok) {
    Logger->Error(kDenied);
    return 1;
  }
  return 0;
}

int Config::AskCollabToken() {
  auto tokens = Api().GetCollabTokens();
  if (denied(*Logger, tokens.status())) return 1;
  if (!tokens.ok()) {
    Logger->Error(fmt::format("Error retrieving environments: {}\n", tokens.status().message()));
    return agentapp::kExitIO;
  }
  auto [token, code] = SelectTargetedCollabToken(tokens->Tokens);
  if (code != 0) return code;
  if (token.ProfileSlots.empty()) {
    Logger->Error("Invalid configuration for this environment. No slots.");
    return 1;
  }
  for (const auto& slot : token.ProfileSlots) {
    if (slot.IsNoReference()) {
      ProfileSlot = slot;
      CollabToken = token;
      return 0;
    }
  }
  Logger->Error("Invalid configuration for this environment. No default slot.");
  return 1;
}

std::pair<http::CollabToken, int> Config::SelectTargetedCollabToken(
    const std::vector<http::CollabToken>& tokens) {
  if (!TargetedEnv.empty()) return EnvExists(tokens);
  for (const auto& token : tokens) {
    if (token.Type == "personal") return {token, 0};
  }
  if (tokens.empty()) {
    Logger->Error("No environment is available for these credentials.");
    return {{}, 1};
  }
  return {tokens.front(), 0};
}

std::pair<http::CollabToken, int> Config::EnvExists(const std::vector<http::CollabToken>& tokens) {
  const std::string search = text::ToLower(TargetedEnv);
  const http::CollabToken* found = nullptr;
  for (const auto& token : tokens) {
    if (!token.MatchSearch(search)) continue;
    if (found) {
      Logger->Error(fmt::format(
          "Ambiguous --env value: \"{}\" matches several environments, please provide an UUID.",
          TargetedEnv));
      return {{}, 1};
    }
    found = &token;
  }
  if (!found) {
    Logger->Error(
        fmt::format("Invalid --env value: \"{}\" does not match any environments nor credentials.",
                    TargetedEnv));
    return {{}, 1};
  }
  return {*found, 0};
}

std::pair<http::CollabToken, int> Config::EnsureEnvExists() {
  auto tokens = Api().GetCollabTokens();
  if (denied(*Logger, tokens.status())) return {{}, 1};
  if (!tokens.ok()) {
    Logger->Error(
        fmt::format("Error retrieving reference profiles: {}\n", tokens.status().message()));
    return {{}, agentapp::kExitIO};
  }
  return EnvExists(tokens->Tokens);
}

int Config::AskSignature() {
  Logger->Debug("Retrieving signature\n");
  auto sig = Api().Sign(CollabToken.CollabToken, ProfileSlot.ID);
  if (!sig.ok()) {
    Logger->Error(
        fmt::format("Error when fetching signature from API: {}\n", sig.status().message()));
    return 1;
  }
  if (int code = FetchAgentCredentials(); code != 0) return code;

  http::Array& options = sig->Options;
  if (NoAutoEnable) options.SetInt("auto_enable", 0);
  if (NoPropagation) options.SetInt("no_signature_forwarding", 1);
  if (DebugMode) {
    const bool noPruning = options.HasKey("no_pruning");
    const bool noAnon = options.HasKey("no_anon");
    if (!noPruning && !noAnon) {
      writeWarning("Warning: Your current plan does not give you access to the debug mode.");
    } else {
      if (Samples > 1) writeWarning("Warning: option '--debug' implies only 1 sample.");
      Samples = 1;
      if (noPruning) options.SetInt("no_pruning", 1);
      if (noAnon) options.SetInt("no_anon", 1);
    }
  }
  if (!Title.empty()) {
    http::json::Json meta = http::json::Json::object();
    meta["korvane-metadata"]["title"] = Title;
    options.SetString("profile_title", http::json::Encode(meta));
  }
  if (Command == "upload") {
    options.SetInt("aggreg_samples", 1);
  } else if (Samples == 0) {
    if (Command == "run") {
      options.SetInt("aggreg_samples", 1);
      Samples = 1;
    } else if (Command != "curl") {
      Samples = options.GetInt("aggreg_samples");
    }
  } else {
    options.SetInt("aggreg_samples", Samples);
  }

  const char* alpha = std::getenv("KORVANE_ALPHA_FLAGS");
  if (alpha && *alpha) {
    const std::string raw = alpha;
    urlquery::Values flags;
    const bool bad = raw.find_first_of(std::string("\0\r\n", 3)) != std::string::npos ||
                     !urlquery::ParseQuery(text::TrimSpace(raw), &flags).ok();
    if (bad) {
      Logger->Error("Invalid characters are present in the KORVANE_ALPHA_FLAGS variable.");
      return 1;
    }
    for (const auto& [key, values] : flags) options.SetInt(key, 1);
  }

  Signature = *sig;
  RequestID = Signature.RequestID();
  ProfileLinks = Signature.Links ? *Signature.Links : http::LinksMap{};
  return 0;
}

int Config::FetchAgentCredentials() {
  Logger->Debug("Fetching agent credentials\n");
  auto agents = Api().GetAgents();
  if (denied(*Logger, agents.status())) return 1;
  if (!agents.ok()) {
    Logger->Error(
        fmt::format("Error while fetching credentials from API: {}\n", agents.status().message()));
    return 1;
  }
  size_t count = 0;
  for (const auto& agent : agents->List) count += agent ? 1 : 0;
  if (count == 0) {
    Logger->Error("No agent credentials were fetched from API. Please contact Korvane Support.");
    return 1;
  }
  for (const auto& agent : agents->List) {
    if (agent) ServersCredentials.push_back({agent->Id, agent->Token});
  }
  return 0;
}

Status Config::AgentPostProfile(http::ProfileRequest* request) {
  for (const auto& cred : ServersCredentials) {
    for (const auto& id : request->ServerIDs()) {
      if (id != cred.Id) continue;
      auto client = newClient(*this, cred.Id, cred.Token);
      auto service = http::NewAgentService(Endpoint, cred.Id, cred.Token, client);
      Status err = service->PostProfile(request);
      (void)client->Close();
      return err;
    }
  }
  return Error("No matching credentials found");
}

int Config::UpdateProfileMetadata() {
  if (Metadata->Get().empty()) return 0;
  if (ProfileLinks.HasLink("store")) {
    auto ok = Api().UpdateProfileMetadata(ProfileLinks.GetLink("store"), Metadata->Get());
    if (!ok.ok()) {
      Logger->Error("Error when updating the profile metadata: ", ok.status().message());
      return 1;
    }
    return 0;
  }
  Logger->Debug("The Korvane API does not support metadata storage yet\n");
  return 0;
}

}  // namespace korvane::cli
