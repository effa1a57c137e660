// Copyright korvane authors.
//
// korvane-standin: the stand-in service as a program for end-to-end runs.
// Prints "listening <url>" and serves until SIGINT or SIGTERM. Control routes:
// GET /__requests lists what was received (JSON); POST /__reply queues a reply
// {"route": "POST /apm", "status": 429, "body": "", "content_type": "", "headers": {}}.
// With --demo DIR it works as a small service (signed queries, uploads,
// summaries) and writes DIR/spec.json (DIR made as needed), the spec file
// whose master key the programs then trust.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tools/standin/service.h"
#include "tools/standin/standin.h"

int main(int argc, char** argv) {
  using namespace korvane::standin;
  Options opts;
  std::string demoDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls")
      opts.tls = true;
    else if (a == "--cert" && i + 1 < argc)
      opts.cert_file = argv[++i];
    else if (a == "--key" && i + 1 < argc)
      opts.key_file = argv[++i];
    else if (a == "--credentials" && i + 1 < argc)
      opts.credentials.push_back(argv[++i]);
    else if (a == "--demo" && i + 1 < argc)
      demoDir = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: korvane-standin [--tls --cert FILE --key FILE] [--credentials "
                   "user:pass]... [--demo DIR]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto s = StandIn::Start(opts);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.status().message().c_str());
    return 1;
  }
  StandIn* standin = s->get();
  std::unique_ptr<DemoService> demo;
  if (!demoDir.empty()) {
    demo = std::make_unique<DemoService>(standin);
    // A quick start names a folder that a fresh machine does not have yet.
    std::error_code made;
    std::filesystem::create_directories(demoDir, made);
    if (made) {
      std::fprintf(stderr, "cannot make %s: %s\n", demoDir.c_str(), made.message().c_str());
      return 1;
    }
    const std::string path = demoDir + "/spec.json";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || std::fputs(demo->SpecJSON().c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("listening %s\n", standin->URL().c_str());
  std::fflush(stdout);

  // A second, plain server on loopback for control, so scripts need no TLS.
  httplib::Server control;
  control.Get("/__requests", [standin](const httplib::Request&, httplib::Response& res) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : standin->Requests()) {
      nlohmann::json parts = nlohmann::json::array();
      for (const auto& p : r.parts) {
        auto content = Gunzip(p.content);
        parts.push_back({{"name", p.name},
                         {"filename", p.filename},
                         {"content", content.ok() ? *content : p.content}});
      }
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"query", r.query},
                     {"headers", headers},
                     {"body", r.body},
                     {"parts", parts}});
    }
    res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
  control.Post("/__reply", [standin](const httplib::Request& req, httplib::Response& res) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.contains("route")) {
      res.status = 400;
      return;
    }
    Reply r;
    r.status = j.value("status", 200);
    r.body = j.value("body", "");
    r.content_type = j.value("content_type", "application/json");
    if (j.contains("headers")) {
      for (auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
    }
    standin->Push(j["route"].get<std::string>(), r);
    res.status = 204;
  });
  const int control_port = control.bind_to_any_port("127.0.0.1");
  std::printf("control http://127.0.0.1:%d\n", control_port);
  std::fflush(stdout);
  std::thread t([&] { control.listen_after_bind(); });
  int sig = 0;
  sigwait(&set, &sig);
  // A stop that comes before the server listens is lost, and the server would
  // then listen for good: a signal may come as soon as the addresses are out.
  while (!control.is_running()) std::this_thread::yield();
  control.stop();
  t.join();
  standin->Stop();
  return 0;
}
