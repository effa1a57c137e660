// Copyright korvane authors.

#include "bench/graph/profile_gen.h"

#include <random>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvane::benchgraph {

namespace {

// The name tables that makeName draws from. Each pick consumes one value from the generator.
constexpr const char* kModules[] = {"Checkout", "Catalog", "Customer",  "Payment",
                                    "Shipping", "Search",  "Inventory", "Cms",
                                    "Sales",    "Review",  "Wishlist",  "Tax"};
constexpr const char* kKinds[] = {"Controller", "Repository", "Service", "Factory", "Helper",
                                  "Observer",   "Resolver",   "Plugin",  "Model",   "Block"};
constexpr const char* kNouns[] = {"Order", "Product", "Cart",     "Quote", "Address", "Invoice",
                                  "Price", "Stock",   "Category", "Rule",  "Session", "Token"};
constexpr const char* kVerbs[] = {"get",     "load",  "save",   "find",     "build",    "resolve",
                                  "collect", "apply", "render", "validate", "dispatch", "execute"};
constexpr const char* kBuiltins[] = {"array_map",   "array_filter", "str_replace", "json_encode",
                                     "json_decode", "preg_match",   "sprintf",     "in_array",
                                     "strtolower",  "count"};

template <typename T, size_t N>
const char* pick(const T (&list)[N], std::mt19937_64& rng) {
  // Indexes the table with one draw modulo its length, so each call advances the shared generator
  // exactly once.
  return list[rng() % N];
}

std::string makeName(int i, std::mt19937_64& rng) {
  // Index 0 is always the root, "main()", which matches the graph-root-id header and the root
  // line.
  if (i == 0) return "main()";
  std::string name;
  // Of ten outcomes: 0 gives a builtin, 1 a SQL query argument, 2 an HTTP call argument, and 3 to
  // 9 (seven in ten) a framework-style method name.
  switch (rng() % 10) {
    case 0:
      name = pick(kBuiltins, rng);
      break;
    case 1:
      name = std::string("PDO::query?0=SELECT e.* FROM ") + pick(kNouns, rng) +
             " e WHERE e.id %3D " + std::to_string(rng() % 100000);
      break;
    case 2:
      name = std::string("curl_exec?0=https://api.example.com/v1/") + pick(kNouns, rng) + "?id%3D" +
             std::to_string(rng() % 100000);
      break;
    default:
      // Framework-style names: vendor, module, layer, entity, class, generated wrapper, method.
      name = std::string("Magento\\") + pick(kModules, rng) + "\\Model\\ResourceModel\\" +
             pick(kNouns, rng) + "\\" + pick(kNouns, rng) + pick(kKinds, rng) +
             "\\Interceptor::" + pick(kVerbs, rng) + pick(kNouns, rng) + "By" + pick(kNouns, rng);
  }
  // About one name in twenty gets an "@1" to "@4" suffix.
  if (rng() % 20 == 0) name += "@" + std::to_string(1 + rng() % 4);
  return name;
}

void appendValues(std::string* out, int ndims, int64_t scale, std::mt19937_64& rng) {
  *out += std::to_string(1 + rng() % 50);  // ct
  for (int d = 0; d < ndims; ++d) {
    // Each dimension value is drawn from 0..scale inclusive.
    int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(scale + 1));
    // From the third listed dimension on ("mu" and "pmu" with the defaults), one value in eight is
    // negated.
    if (d >= 2 && rng() % 8 == 0) v = -v;  // memory may shrink
    *out += ' ';
    *out += std::to_string(v);
  }
}

}  // namespace

std::string GenerateProfile(const ProfileOptions& options) {
  std::mt19937_64 rng(options.seed);
  int ndims = 1;
  // Counts dimensions by spaces, which assumes single spaces between words. For example, "wt cpu
  // mu pmu" has three spaces and gives ndims = 4.
  for (char ch : options.dimensions) ndims += ch == ' ';

  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  names.reserve(options.nodes);
  for (int i = 0; static_cast<int>(names.size()) < options.nodes; ++i) {
    std::string n = makeName(static_cast<int>(names.size()), rng);
    // On a repeated name, the loop counter is appended. The second insert records the suffixed
    // name so later collisions are still caught.
    if (!seen.insert(n).second) n += "#" + std::to_string(i);  // keep names distinct
    seen.insert(n);
    names.push_back(std::move(n));
  }

  std::string out;
  // Reserves about 210 bytes per call line as an estimate to limit regrowth.
  out.reserve(static_cast<size_t>(options.edges) * 210);
  out += "file-format: KorvaneProbe\ncost-dimensions: " + options.dimensions +
         "\ngraph-root-id: main()\nprobe-version: 1.54.0\nprofile-title: GET /checkout/cart\n"
         "request-uri: /checkout/cart\n\n";
  // The root line is "main()" with ct 1 and 100000000 for each dimension.
  out += "main()//1";
  for (int d = 0; d < ndims; ++d) out += " 100000000";
  out += '\n';

  // A tree first (every node reachable), then extra edges between random pairs.
  std::set<std::pair<int, int>> pairs;
  auto emit = [&](int from, int to, int depth) {
    out += names[from];
    out += "==>";
    out += names[to];
    out += "//";
    // Costs shrink by a factor of four per level of depth. Depth 1 gives 25,000,000 and depth 3
    // gives 1,562,500. From depth 12 on, the shift leaves less than 10, so the floor of 10
    // applies.
    int64_t scale = 100000000 >> std::min(depth * 2, 40);
    appendValues(&out, ndims, std::max<int64_t>(scale, 10), rng);
    out += '\n';
  };
  std::vector<int> depth(options.nodes, 0);
  for (int i = 1; i < options.nodes; ++i) {
    // Callers are biased toward early nodes, as real call trees fan out near the top.
    uint64_t r = rng() % static_cast<uint64_t>(i);
    // r is below i, so r*r/i is also below i, which makes the parent always an earlier node.
    // Squaring pushes the result toward 0. For example, i = 10 and r = 5 give parent 2.
    int parent = static_cast<int>(r * r / static_cast<uint64_t>(i));
    depth[i] = depth[parent] + 1;
    pairs.emplace(parent, i);
    emit(parent, i, depth[i]);
  }
  // The tree already supplies nodes - 1 pairs. Random pairs are added until the requested edge
  // count is reached.
  while (static_cast<int>(pairs.size()) < std::max(options.edges, options.nodes - 1)) {
    int from = static_cast<int>(rng() % options.nodes);
    // The callee is never index 0, so the root is never called.
    int to = 1 + static_cast<int>(rng() % (options.nodes - 1));
    // A pair already present is skipped, so every call line names a distinct caller/callee pair.
    if (!pairs.emplace(from, to).second) continue;
    // Costs use the callee's tree depth, so an extra edge into a deep node stays cheap.
    emit(from, to, depth[to]);
  }

  if (options.trailingHeaders) {
    out +=
        "\nType-Magento\\Checkout\\Controller\\CartController: "
        "Magento\\Framework\\App\\Action\\Action;"
        "Magento\\Framework\\App\\ActionInterface\n";
    // Writes twenty start/end header pairs from the root to names[1..20], so nodes must be at
    // least 21. For example, i = 3 gives ct 300 at start and 450 at end, with zeros for every
    // dimension.
    for (int i = 1; i <= 20; ++i) {
      out += "Threshold-" + std::to_string(i) + "-start: main()==>" + names[i] + "//" +
             std::to_string(i * 100);
      for (int d = 0; d < ndims; ++d) out += " 0";
      out += "\nThreshold-" + std::to_string(i) + "-end: main()==>" + names[i] + "//" +
             std::to_string(i * 150);
      for (int d = 0; d < ndims; ++d) out += " 0";
      out += '\n';
    }
  }
  return out;
}

}  // namespace korvane::benchgraph
