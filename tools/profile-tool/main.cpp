// Copyright korvane authors.
//
// profile-tool: a test-only program. Reads one profile text on standard input,
// applies the operation named on its command line and writes the result on
// standard output. Problems with single lines are logged on standard error.
//
//   profile-tool [--os TEXT] roundtrip
//   profile-tool [--os TEXT] tag TAG=PATTERN...
//       writes "name<TAB>tags" for every tagged node, sorted by name
//   profile-tool [--os TEXT] prune RATIO [--tag TAG=PATTERN]... [--keep PREFIX]... [--min-nodes N]
//
// --os gives the "Agent-OS" text of the written profile (default "profile-tool").
// Exit status: 0 done, 1 the profile could not be read or transformed, 2 usage.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/threshold_transformer.h"
#include "log/handler.h"
#include "log/logger.h"

namespace graph = korvane::graph;
namespace io = korvane::io;
namespace kvnlog = korvane::log;
using korvane::Status;

namespace {

int usage() {
  std::cerr << "usage: profile-tool [--os TEXT] roundtrip\n"
               "       profile-tool [--os TEXT] tag TAG=PATTERN...\n"
               "       profile-tool [--os TEXT] prune RATIO [--tag TAG=PATTERN]... [--keep "
               "PREFIX]... [--min-nodes N]\n";
  return 2;
}

struct Rule {
  std::string tag, pattern;
};

bool parseRule(const std::string& arg, std::vector<Rule>* rules) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  rules->push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  return true;
}

// Tags every node with the rules; the class hierarchy comes from the profile.
bool tag(graph::Profile* profile, const std::vector<Rule>& rules) {
  auto hierarchy = std::make_shared<const graph::Hierarchy>(profile->GetHierarchy());
  std::vector<graph::TaggerFunc> funcs;
  for (const Rule& r : rules) {
    auto f = graph::NewTaggerFunc(r.tag, r.pattern, hierarchy);
    if (!f.ok()) {
      std::cerr << "profile-tool: pattern " << r.pattern << ": " << f.status().message() << "\n";
      return false;
    }
    funcs.push_back(*f);
  }
  profile->Tag(*graph::NewTagger(std::move(funcs)));
  return true;
}

int write(const graph::Profile& profile) {
  auto out = graph::Marshall(profile);
  if (!out.ok()) {
    std::cerr << "profile-tool: " << out.status().message() << "\n";
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string os = "profile-tool";
  if (args.size() >= 2 && args[0] == "--os") {
    os = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || os.empty()) return usage();
  const std::string op = args[0];

  std::vector<Rule> rules;
  std::vector<std::string> keep;
  double ratio = 0;
  int minNodes = 100;
  if (op == "roundtrip") {
    if (args.size() != 1) return usage();
  } else if (op == "tag") {
    if (args.size() < 2) return usage();
    for (size_t i = 1; i < args.size(); ++i) {
      if (!parseRule(args[i], &rules)) return usage();
    }
  } else if (op == "prune") {
    if (args.size() < 2) return usage();
    auto r = korvane::text::ParseFloat(args[1]);
    if (!r.ok()) return usage();
    ratio = *r;
    for (size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      const std::string& value = args[i + 1];
      if (args[i] == "--tag") {
        if (!parseRule(value, &rules)) return usage();
      } else if (args[i] == "--keep") {
        keep.push_back(value);
      } else if (args[i] == "--min-nodes") {
        auto n = korvane::text::ParseInt(value, 10, 32);
        if (!n.ok()) return usage();
        minNodes = static_cast<int>(*n);
      } else {
        return usage();
      }
    }
  } else {
    return usage();
  }

  kvnlog::Logger logger("profile-tool");
  logger.PushHandler(kvnlog::NewStderrHandler(kvnlog::Severity::kError));
  auto profile = graph::NewProfile(nullptr, os);
  io::File in(STDIN_FILENO, false);
  Status st = graph::UnmarshallReader(&in, profile.get(), &logger);
  // A text that ends inside its header block is still a profile (as saved files are read).
  if (!st.ok() && !st.IsEndOfStream()) {
    std::cerr << "profile-tool: " << st.message() << "\n";
    return 1;
  }

  if (op == "tag") {
    if (!tag(profile.get(), rules)) return 1;
    std::vector<std::pair<std::string, std::string>> lines;
    for (graph::Node& node : profile->Graph.nodes()) {
      if (!node.Tags.empty()) lines.emplace_back(node.Name, node.Tags.String());
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& [name, tags] : lines) std::cout << name << '\t' << tags << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  if (op == "prune") {
    if (!rules.empty() && !tag(profile.get(), rules)) return 1;
    Status pruned =
        graph::NewThresholdTransformer(ratio, keep, minNodes)->TransformGraph(&profile->Graph);
    if (!pruned.ok()) {
      std::cerr << "profile-tool: " << pruned.message() << "\n";
      return 1;
    }
  }
  return write(*profile);
}
