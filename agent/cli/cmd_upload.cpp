// Copyright korvane authors.
//
// korvane upload: merges saved profile files into one and replays it through
// an agent inside the client, as the extension would send it, so that the
// service's configuration applies; the queued profile is posted and the
// summary printed.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>

#include "agent/cli/commands.h"
#include "agent/cli/inprocess.h"
#include "base/file.h"
#include "base/text.h"
#include "base/urlquery.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/profile.h"
#include "client/osversion/osversion.h"
#include "client/probe/probe.h"

namespace korvane::cli {
namespace {

constexpr std::string_view kMagic = "file-format: KorvaneProbe\n";

Status notAProfile() {
  return Error(fmt::format("The file is not a Korvane profile (the \"{}\" header was not found).",
                           kMagic.substr(0, kMagic.size() - 1)));
}

// As a "cost-dimensions" header lists them: the call count left out.
std::string shownDimensions(const graph::Dimensions& d) {
  std::vector<std::string> names = d ? *d : std::vector<std::string>{};
  if (!names.empty() && names.front() == "ct") names.erase(names.begin());
  return text::Join(names, " ");
}

}  // namespace

// The text when it starts with the profile magic; else the error naming the
// magic. An empty or shorter text is no profile either: sending it would
// upload an empty profile. The magic line may end as the reader's lines do,
// with a carriage return before the line feed (a copy made on Windows).
Result<std::string> readKorvaneFormat(std::string text) {
  const std::string_view line = kMagic.substr(0, kMagic.size() - 1);
  if (!text::HasPrefix(text, kMagic) && !text::HasPrefix(text, std::string(line) + "\r\n"))
    return notAProfile();
  return text;
}

// Only a regular file can hold a profile: a folder, a device or a pipe is
// refused before anything is read from it.
Status ReadFile(const std::string& path, graph::Profile* profile, log::Logger* logger) {
  auto whole = io::ReadRegularFile(path, std::numeric_limits<size_t>::max());
  if (!whole.ok())
    return whole.status().code() == StatusCode::kInvalidArgument ? notAProfile() : whole.status();
  KVN_ASSIGN_OR_RETURN(std::string text, readKorvaneFormat(std::move(*whole)));
  Status s = graph::UnmarshallReader(text, profile, logger, path);
  if (s.IsEndOfStream()) return Status::OK();
  return s;
}

std::string GetProbedFeature(const graph::Profile& p, const std::string& key) {
  auto it = p.Header.find("probed-features");
  if (it == p.Header.end()) return "";
  urlquery::Values values;
  if (!urlquery::ParseQuery(it->second, &values).ok()) return "";
  return urlquery::FirstValue(values, key);
}

std::string ExtractFeatures(const graph::Profile& p) {
  std::vector<std::string> features;
  for (const char* f : {"no_pruning", "no_anon"}) {
    if (GetProbedFeature(p, f) == "1") features.push_back(f);
  }
  return text::Join(features, ", ");
}

int cmdUpload(Config& c) {
  if (c.Args.size() < 2) {
    c.Logger->Error("Error: No file provided on the command line");
    return 1;
  }
  const std::vector<std::string> files(c.Args.begin() + 1, c.Args.end());
  for (const auto& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      c.Logger->Error(fmt::format("Error stating '{}': stat {}: {}\n", f, f, std::strerror(errno)));
      return agentapp::kExitIO;
    }
  }
  for (int (Config::*step)() : {&Config::Validate, &Config::EnsureClientConfiguration,
                                &Config::AskCollabToken, &Config::AskSignature}) {
    if (int code = (c.*step)(); code != 0) return code;
  }

  Status osErr;
  const std::string osHeader = osversion::GetOSHeader(&osErr);
  if (!osErr.ok())
    c.Logger->Error(fmt::format("Could not fetch full OS info. {}\n", osErr.message()));
  auto aggregate = graph::NewProfile(nullptr, osHeader.empty() ? "Unknown" : osHeader);
  c.Logger->Debug("Iterating through files\n");
  graph::Dimensions dimensions;  // of the first file, which every other one shares
  for (const auto& f : files) {
    c.Logger->Debugln("Loading data from", f);
    auto one = graph::NewProfile(nullptr, osHeader.empty() ? "Unknown" : osHeader);
    if (Status s = ReadFile(f, one.get(), c.Logger.get()); !s.ok()) {
      c.Logger->Error(fmt::format("Error parsing '{}': {}\n", f, s.message()));
      return 1;
    }
    // Costs add up position by position: a file measured in other dimensions
    // cannot join the sum, and leaving its calls out would upload a part of
    // what was asked for as if it were the whole.
    if (!dimensions) {
      dimensions = one->Graph.dimensions();
    } else if (!graph::compareDimensions(dimensions, one->Graph.dimensions())) {
      c.Logger->Error(fmt::format(
          "Error parsing '{}': its cost dimensions ({}) differ from those of '{}' ({}); the "
          "files of one upload must share them\n",
          f, shownDimensions(one->Graph.dimensions()), files.front(), shownDimensions(dimensions)));
      return 1;
    }
    one->Header.erase("probed-envid");
    c.Logger->Debug("Aggregating profile\n");
    aggregate->Aggregate(*one);
  }

  int code = 0;
  auto local = LocalAgent::Start(c, probe::Source("tcp://:0"), /*withSpec=*/false, &code);
  if (!local) return code;
  const std::shared_ptr<probe::Agent>& agent = local->agent();

  auto p = probe::NewProbe("tcp", agent->Addr());
  auto reply = p->SendSignature(c.Signature.String(), ExtractFeatures(*aggregate));
  if (!reply.ok()) {
    c.Logger->Error(
        fmt::format("Impossible to connect to the agent: {}\n", reply.status().message()));
    c.EndAtOnce = true;
    return 1;
  }
  if ((*reply)->IsError()) {
    c.Logger->Error(fmt::format("Agent responded with an error: {}\n", (*reply)->String()));
    c.EndAtOnce = true;
    return 1;
  }
  // An agent that closes before the end of its answer takes no profile.
  if (Status s = p->ReadHeaders(); !s.ok()) {
    c.Logger->Error(fmt::format("Error sending data to agent: {}\n", s.message()));
    return 1;
  }

  c.Logger->Debug("Marshalling graph\n");
  graph::MarshallOptions written;
  written.AgentVersion = kVersion;
  auto text = graph::Marshall(*aggregate, written);
  if (!text.ok()) {
    c.Logger->Error(fmt::format("Error marshalling graph: {}\n", text.status().message()));
    return 1;
  }
  c.Logger->Debug("Transmitting profile to agent\n");
  if (Status s = p->Write(*text); !s.ok()) {
    c.Logger->Error(fmt::format("Error sending data to agent: {}\n", s.message()));
    return 1;
  }
  (void)p->Close();

  // The first profile, or an error that means none will come, ends the wait.
  (void)local->Items().Receive();
  agent->ProfilesWG.Wait();
  if (agent->Upload.load() < 1) return 65;
  if (!c.Quiet) (void)agentapp::StdoutWriter()->Write("\nKorvane upload completed\n");
  if (!c.PrintProfileSummary()) return agentapp::kExitIO;
  if (int meta = c.UpdateProfileMetadata(); meta != 0) return meta;
  return 0;
}

}  // namespace korvane::cli
