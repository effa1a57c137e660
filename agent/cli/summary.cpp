// Copyright korvane authors.
//
// The profile summary: polls the service until the uploaded profile is
// processed (a spinner keeps the user informed), then prints the graph link,
// the test and recommendation results and the main costs.
#include <fmt/format.h>

#include <mutex>

#include "agent/cli/config.h"
#include "base/text.h"
#include "console/spinner/spinner.h"
#include "terminal/terminal.h"

namespace korvane::cli {
namespace {

constexpr int kAttempts = 15;
constexpr int kEmptyRetries = 8;

const std::pair<const char*, const char*> kEnvelopeDimensions[] = {
    {"wt", "Wall Time"}, {"io", "I/O Wait"}, {"cpu", "CPU Time"}, {"pmu", "Memory"}};

void setSuffix(spinner::Spinner& s, std::string text) {
  WriterLock lock(s.Lock());
  s.SuffixText = std::move(text);
}

}  // namespace

bool Config::PrintProfileSummary() {
  std::string id = RequestID;
  if (ProfileLinks.HasLink("profile")) id = ProfileLinks.GetLink("profile");

  auto spin = spinner::NewSpinner(spinner::FrameSets().at(7), std::chrono::milliseconds(150));
  {
    WriterLock lock(spin->Lock());
    spin->PrefixIndicator = " <fg=yellow>";
    spin->SuffixIndicator = "</>";
    spin->SuffixText = "Profile status: retrieving profile";
  }
  // Frames are cursor codes: like colour, only a terminal gets them.
  const bool animate = terminal::IsTerminal(spin->Writer.get());
  if (animate) spin->Start();

  bool result = false;
  bool urlPrinted = false;
  std::string lastBody;
  for (int i = 0; i < kAttempts; ++i) {
    auto answer = Api().GetProfile(id, Json);
    if (!answer.error.ok()) {
      if (!Quiet)
        Logger->Error(
            fmt::format("Failed to fetch profile processing status: {}\n", answer.error.message()));
      spin->Stop();
      return false;
    }
    lastBody = answer.body;
    const http::Profile& profile = answer.profile;
    ProfileLinks = profile.Links;
    const std::string& state = profile.Status.Name;
    const auto wait = std::chrono::milliseconds(500) * (i + 1);
    if (state == "empty") {
      setSuffix(*spin, fmt::format("Profile status: not available yet (retry {})", i + 1));
      if (i < kEmptyRetries) {
        clock->Sleep(wait);
        continue;
      }
      if (!Quiet) {
        Logger->Info(
            "The processing status of the profile couldn't be determined as it doesn't seem to "
            "have been uploaded.");
        Logger->Info(
            "The target might not have Korvane enabled, or perhaps the agent is not running.");
      }
      result = false;
      break;
    }
    if (state == "in_progress") {
      if (!urlPrinted) {
        spin->Stop();
        PrintProfileURL();
        urlPrinted = true;
        if (animate) spin->Start();
      }
      setSuffix(*spin, "Profile status: in progress");
      clock->Sleep(wait);
      continue;
    }
    if (state == "finished") {
      spin->Stop();
      if (!urlPrinted) PrintProfileURL();
      if (!Quiet) {
        printProfileReport(profile);
        (void)agentapp::StdoutWriter()->Write("\n");
        printProfileEnvelopes(profile);
      }
      result = true;
      break;
    }
    if (state == "rejected") {
      spin->Stop();
      if (!urlPrinted) PrintProfileURL();
      if (!Quiet) {
        (void)agentapp::StderrWriter()->Write(
            fmt::format("Processing your profile has failed for the following reason: {}\n",
                        text::EscapeControls(profile.Status.FailureReason)));
      }
      result = false;
      break;
    }
    result = false;  // "failure" and any state the client does not know
    break;
  }
  if (Json) (void)agentapp::RealStdoutWriter()->Write(lastBody);
  spin->Stop();
  return result;
}

void Config::PrintProfileURL() {
  if (Quiet) return;
  auto out = agentapp::StdoutWriter();
  std::string link = "n/a";
  if (ProfileLinks.HasLink("comparison_graph_url")) {
    link = ProfileLinks.GetLink("comparison_graph_url");
  } else if (ProfileLinks.HasLink("graph_url")) {
    link = ProfileLinks.GetLink("graph_url");
  }
  (void)out->Write(fmt::format("{:<22}", "Graph"));
  Color.Set(kGreen);
  (void)out->Write(ShownAddress(link));
  Color.Unset();
  (void)out->Write("\n");
}

void Config::printProfileReport(const http::Profile& profile) {
  auto out = agentapp::StdoutWriter();
  const std::string graph = ShownAddress(ProfileLinks.GetLink("graph_url"));
  if (ProfileLinks.HasLink("timeline_url")) {
    (void)out->Write(fmt::format("{:<22}", "Timeline"));
    Color.Set(kGreen);
    (void)out->Write(ShownAddress(ProfileLinks.GetLink("timeline_url")));
    Color.Unset();
    (void)out->Write("\n");
  }

  if (profile.Report) {
    const http::ProfileReport& report = *profile.Report;
    if (report.IsErrored() || report.IsFailed()) {
      Color.Set(kRed);
    } else if (report.IsSuccessful()) {
      Color.Set(kGreen);
    }
    (void)out->Write(
        fmt::format("{:<22}{}?settings%5BtabPane%5D=assertions", report.DisplaySummary(), graph));
    Color.Unset();
  } else {
    (void)out->Write(fmt::format("{:<22}Create some now {}/docs/testing-cookbooks/tests",
                                 "No tests!", ShownAddress(Endpoint)));
  }
  (void)out->Write("\n");

  if (profile.RecommendationReport && profile.RecommendationReport->State == "failed") {
    int failed = 0;
    for (const auto& t : profile.RecommendationReport->Tests)
      failed += (t && t->State == "failed") ? 1 : 0;
    const std::string text = fmt::format("{} recommendation{}", failed, failed >= 2 ? "s" : "");
    Color.Set(kYellow);
    (void)out->Write(fmt::format("{:<22}{}?settings%5BtabPane%5D=recommendations", text, graph));
  } else if (profile.RecommendationReport) {
    Color.Set(kGreen);
    (void)out->Write("No recommendations");
  } else {
    (void)out->Write("No recommendations");
  }
  Color.Unset();
  (void)out->Write("\n");
}

void Config::printProfileEnvelopes(const http::Profile& profile) {
  for (const auto& [dim, label] : kEnvelopeDimensions) {
    const std::string value = profile.Envelopes.GetFormattedCost(dim);
    if (value == "n/a") continue;
    if (profile.Deltas) {
      printProfileComparisonDimension(label, value,
                                      profile.Deltas->GetFormattedCostForComparison(dim),
                                      profile.GetChangeAsPercent(dim));
    } else {
      printProfileDimension(label, value, "");
    }
  }
  const http::ProfileCosts network = profile.Network();
  printProfileDimension(
      "Network", network.GetFormattedCost("io"),
      fmt::format("{:>8} {:>7}", network.GetFormattedCost("nw"), network.GetCount("rq")));
  const http::ProfileCosts sql = profile.DbQueries();
  printProfileDimension("SQL", sql.GetFormattedCost("io"),
                        fmt::format("{:>8}", sql.GetCount("rq")));
}

void Config::printProfileDimension(const std::string& label, const std::string& value,
                                   const std::string& extra) {
  auto out = agentapp::StdoutWriter();
  Color.Set(kBlue);
  (void)out->Write(fmt::format("{:<9}", label));
  Color.Unset();
  (void)out->Write(fmt::format(" {:>9}{}\n", value, extra));
}

void Config::printProfileComparisonDimension(const std::string& label, const std::string& value,
                                             const std::string& delta, const std::string& change) {
  auto out = agentapp::StdoutWriter();
  Color.Set(kBlue);
  (void)out->Write(fmt::format("{:<9}", label));
  Color.Unset();
  (void)out->Write(fmt::format(" {:>9}", value));
  if (!change.empty() && change[0] == '+') {
    Color.Set(kRed);
  } else if (!change.empty() && change[0] == '-') {
    Color.Set(kGreen);
  }
  (void)out->Write(fmt::format("{:>8} {:>7}", delta, change));
  Color.Unset();
  (void)out->Write("\n");
}

}  // namespace korvane::cli
