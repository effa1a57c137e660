// Copyright korvane authors.
//
// How the agent serves its connections: event loops that read each payload
// and answer the short dialogues inline, workers for profiler dialogues, and
// the bound on connections in service.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/probe/protocol.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Bytes read per call while a payload comes in.
constexpr size_t kReadChunk = 16 << 10;
// A payload still incomplete past this many bytes goes on on a worker, whose
// reader enforces the payload limits: a loop holds little per connection.
constexpr size_t kInlinePayloadLimit = 64 << 10;
constexpr int kMaxEvents = 64;
// New connections taken per wake-up: one, so that a loop busy with it leaves
// the next to a loop that waits, and those already open keep being served.
constexpr int kAcceptBatch = 1;
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;

// Where the payload at the start of in ends (just past the line end of its
// blank line) once all of it is there, by the rule ReadPayload reads with.
std::optional<size_t> payloadEnd(std::string_view in) {
  size_t start = 0;
  for (;;) {
    const size_t lf = in.find('\n', start);
    if (lf == std::string_view::npos) return std::nullopt;
    if (text::TrimSpace(in.substr(start, lf + 1 - start)).empty()) return lf + 1;
    start = lf + 1;
  }
}

// Trace and profile-query dialogues (and an empty payload) never wait for
// anything: the loop serves them itself.
bool servedInline(std::string_view payload) {
  const std::string_view first = text::TrimSpace(payload.substr(0, payload.find('\n')));
  return first.empty() || first == kApmFileFormat || first == kApmProfileQueryFileFormat;
}

Status errnoStatus(std::string_view op) {
  return Error(fmt::format("{}: {}", op, std::strerror(errno)));
}

}  // namespace

// One connection in service, from its admission until it is dropped, which
// closes it and counts it out wherever it is then: in a loop, waiting for a
// worker, or on one.
class Agent::Served {
 public:
  Served(Agent* agent, std::unique_ptr<net::Conn> conn) : agent_(agent), conn_(std::move(conn)) {}
  ~Served() {
    conn_.reset();  // nothing else uses it by now: closing the descriptor is all
    agent_->connectionEnded();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  net::Conn* conn() const { return conn_.get(); }

 private:
  Agent* agent_;
  std::unique_ptr<net::Conn> conn_;
};

// The threads of profiler dialogues: started as dialogues come, up to a bound,
// and kept until the agent goes; a dialogue beyond the bound waits for one.
class Agent::Workers {
 public:
  Workers(size_t max, std::shared_ptr<log::Logger> logger)
      : max_(std::max<size_t>(max, 1)), logger_(std::move(logger)) {}
  ~Workers() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      // A dialogue waiting on its peer ends once its connection is cut.
      for (net::Conn* c : working_) c->Close();
      threads.swap(threads_);
    }
    cv_.NotifyAll();
    for (auto& t : threads) t.join();
    jobs_.clear();  // never started: their connections are dropped
  }

  void Submit(std::function<void()> job) {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.NotifyOne();
    } else if (threads_.size() < max_) {
      // A dialogue that fails leaves a crash report, as the loops do.
      threads_.push_back(panichandler::Start(logger_, [this] { run(); }));
    }
  }

  // Marks a connection as served here for as long as the guard lives.
  class Working {
   public:
    Working(Workers* w, net::Conn* c) : w_(w), c_(c) {
      MutexLock lock(w_->mu_);
      w_->working_.insert(c_);
      if (w_->stopping_) c_->Close();
    }
    ~Working() {
      MutexLock lock(w_->mu_);
      w_->working_.erase(c_);
    }
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

   private:
    Workers* w_;
    net::Conn* c_;
  };

 private:
  void run() {
    MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.Wait(mu_, [&]() KVN_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.Unlock();
        job();
      }  // the job and the connection it holds go before the next wait
      lock.Lock();
    }
  }

  const size_t max_;
  const std::shared_ptr<log::Logger> logger_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ KVN_GUARDED_BY(mu_);
  size_t idle_ KVN_GUARDED_BY(mu_) = 0;
  bool stopping_ KVN_GUARDED_BY(mu_) = false;
  std::set<net::Conn*> working_ KVN_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ KVN_GUARDED_BY(mu_);
};

// One event loop: an epoll set over the listener (shared by every loop of the
// agent, each woken alone), a wake-up descriptor and the connections this
// loop admitted. Only its own thread touches its connections.
class Agent::Loop {
 public:
  explicit Loop(Agent* agent) : agent_(agent) {}
  ~Loop() {
    residents_.clear();
    if (epfd_ >= 0) ::close(epfd_);
    if (wakefd_ >= 0) ::close(wakefd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Status Init() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return errnoStatus("epoll_create1");
    wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd_ < 0) return errnoStatus("eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return errnoStatus("epoll_ctl");
    if (!listen()) return errnoStatus("epoll_ctl");
    return Status::OK();
  }

  void Run() {
    agent_->logger_->Debugln("Waiting for new connection");
    epoll_event events[kMaxEvents];
    while (!stop_.load()) {
      if (resumeAt_ && SteadyClock::now() >= *resumeAt_) {
        resumeAt_.reset();
        (void)listen();
      }
      const int n = ::epoll_wait(epfd_, events, kMaxEvents, timeoutMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw panichandler::Panic(errnoStatus("epoll_wait").message());
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kListenerTag) {
          acceptReady();
        } else if (tag == kWakeTag) {
          uint64_t count;
          (void)!::read(wakefd_, &count, sizeof count);
        } else {
          onEvent(tag, events[i].events);
        }
      }
      expire(SteadyClock::now());
    }
  }

  // From any thread.
  void Stop() {
    stop_ = true;
    const uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
  }

  // Closes the connection that has waited longest for its payload to make
  // room for a new one; false when every connection here is mid-reply.
  bool EvictIdle() {
    for (auto it = residents_.begin(); it != residents_.end(); ++it) {
      if (it->second.closing || it->second.sent < it->second.out.size()) continue;
      agent_->logger_->Debugln(
          "Closing the connection that waited longest for its payload: too many connections");
      residents_.erase(it);
      return true;
    }
    return false;
  }

 private:
  struct Resident {
    std::unique_ptr<Served> served;
    SteadyClock::time_point deadline;
    std::string in;   // read, not yet taken by a dialogue
    std::string out;  // replies not yet sent
    size_t sent = 0;
    bool further = false;  // a dialogue asked for another payload
    bool closing = false;  // ends once out is sent
    Status eof;            // the end of the peer's input, once read
    uint32_t watched = 0;  // the epoll events asked for; 0 while not in the set
  };
  // By admission, which is also the order of their deadlines.
  using Residents = std::map<uint64_t, Resident>;

  bool listen() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerTag;
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, agent_->l_->fd(), &ev) == 0;
  }
  void pauseListener() { (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, agent_->l_->fd(), nullptr); }

  int timeoutMs() const {
    std::optional<SteadyClock::time_point> next = resumeAt_;
    if (!residents_.empty()) {
      const auto first = residents_.begin()->second.deadline;
      if (!next || first < *next) next = first;
    }
    if (!next) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
  }

  void acceptReady() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      auto c = agent_->l_->TryAccept();
      if (c.ok() && *c == nullptr) return;
      ++agent_->AcceptsReturned;
      if (!c.ok()) {
        bool on;
        {
          MutexLock lock(agent_->mu_);
          on = agent_->accept_;
        }
        pauseListener();
        if (!on || c.status().IsClosed()) return;
        agent_->logger_->Errorln("Error while accepting new connection:", c.status());
        // Out of descriptors or memory: retrying at once would only spin.
        backoff_ =
            backoff_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1000ms);
        resumeAt_ = SteadyClock::now() + backoff_;
        return;
      }
      backoff_ = 0ms;
      auto served = agent_->admit(std::move(*c), this);
      if (!served) continue;
      auto it = residents_.emplace(next_++, Resident{}).first;
      it->second.served = std::move(served);
      it->second.deadline = SteadyClock::now() + agent_->options_.connDeadline;
      // A probe writes its payload as soon as it is connected: it is often
      // here already, and then the connection is served without ever joining
      // the epoll set.
      readFrom(it);
    }
  }

  void onEvent(uint64_t id, uint32_t events) {
    auto it = residents_.find(id);
    if (it == residents_.end()) return;  // ended earlier in this round
    Resident& r = it->second;
    if (r.sent < r.out.size()) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush(it);
      return;
    }
    readFrom(it);
  }

  void readFrom(Residents::iterator it) {
    Resident& r = it->second;
    char buf[kReadChunk];
    for (;;) {
      auto n = r.served->conn()->ReadSome(buf, sizeof buf);
      if (!n.ok()) {
        if (!n.status().IsEndOfStream()) return fail(it, n.status());
        r.eof = n.status();
        break;
      }
      if (*n == 0) break;
      r.in.append(buf, *n);
      if (*n < sizeof buf || r.in.size() > kInlinePayloadLimit) break;
    }
    serve(it);
  }

  // Runs the dialogues whose payloads are all here, in order.
  void serve(Residents::iterator it) {
    Resident& r = it->second;
    while (!r.closing) {
      const auto end = payloadEnd(r.in);
      if (!end) {
        if (!r.eof.ok()) {
          // Only a first payload's failure is reported, as on a worker.
          if (!r.further) agent_->logger_->Errorln("Error while reading payload:", r.eof);
          r.closing = true;
          break;
        }
        if (r.in.size() > kInlinePayloadLimit) return handOver(it);
        break;
      }
      const std::string_view payload(r.in.data(), *end);
      if (!servedInline(payload)) return handOver(it);
      ReadWriter rw(std::make_unique<net::BufferedReader>(r.served->conn(), payload),
                    agent_->logger_);
      rw.CaptureWrites(&r.out);
      auto lines = rw.ReadPayload();  // all of it is buffered: the socket is not read
      r.in.erase(0, *end);
      Next next = Next::kEnd;
      if (!lines.ok()) {
        if (!r.further) agent_->logger_->Errorln("Error while reading payload:", lines.status());
      } else {
        next = agent_->handleProtocol(rw, *lines);
      }
      if (next == Next::kEnd) {
        r.closing = true;
      } else {
        r.further = true;
      }
    }
    flush(it);
  }

  // Sends what the dialogues wrote; a failure ends the connection unlogged, as
  // the replies' own write errors are.
  void flush(Residents::iterator it) {
    Resident& r = it->second;
    while (r.sent < r.out.size()) {
      auto n = r.served->conn()->WriteSome(std::string_view(r.out).substr(r.sent));
      if (!n.ok()) return drop(it);
      if (*n == 0) return watch(it, EPOLLOUT);
      r.sent += *n;
    }
    r.out.clear();
    r.sent = 0;
    if (r.closing) return drop(it);
    watch(it, EPOLLIN | EPOLLRDHUP);
  }

  void watch(Residents::iterator it, uint32_t events) {
    Resident& r = it->second;
    if (r.watched == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = it->first;
    if (::epoll_ctl(epfd_, r.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, r.served->conn()->fd(),
                    &ev) != 0) {
      agent_->logger_->Errorln("Error while serving a connection:", errnoStatus("epoll_ctl"));
      return drop(it);
    }
    r.watched = events;
  }

  void fail(Residents::iterator it, const Status& why) {
    if (!it->second.further) agent_->logger_->Errorln("Error while reading payload:", why);
    drop(it);
  }

  void drop(Residents::iterator it) { residents_.erase(it); }

  void handOver(Residents::iterator it) {
    Resident r = std::move(it->second);
    residents_.erase(it);
    if (r.watched != 0) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, r.served->conn()->fd(), nullptr);
    agent_->handOver(std::move(r.served), std::move(r.in), r.out.substr(r.sent), r.further);
  }

  // Connections past their deadline: a payload that never came is reported
  // as the read that timed out.
  void expire(SteadyClock::time_point now) {
    while (!residents_.empty() && residents_.begin()->second.deadline <= now) {
      auto it = residents_.begin();
      if (it->second.out.empty() && !it->second.closing) {
        fail(it, net::TimeoutError());
      } else {
        drop(it);
      }
    }
  }

  Agent* agent_;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::atomic<bool> stop_{false};
  Residents residents_;
  uint64_t next_ = kWakeTag + 1;
  std::optional<SteadyClock::time_point> resumeAt_;  // the listener rests after an accept failure
  std::chrono::milliseconds backoff_{0};
};

Agent::Agent() = default;

Agent::~Agent() {
  stopServing();
  // Aggregations end before what they reach: the queues, the counters and
  // the slot timers.
  if (slots_) slots_->Shutdown();
  // The intake and the slots arm timers on the agent's service: they go first.
  intake_.reset();
  APM.reset();
  slots_.reset();
}

void Agent::Accept() {
  std::vector<Loop*> loops;
  {
    MutexLock lock(serve_mu_);
    if (!l_ || serving_ || closed_) return;
    serving_ = true;
    for (int i = 0; i < options_.loops; ++i) {
      auto loop = std::make_unique<Loop>(this);
      if (Status st = loop->Init(); !st.ok()) {
        logger_->Errorln("Error while accepting new connection:", st);
        break;
      }
      loops_.push_back(std::move(loop));
      loops.push_back(loops_.back().get());
    }
  }
  if (loops.empty()) return;
  std::vector<std::thread> others;
  for (size_t i = 1; i < loops.size(); ++i) {
    others.push_back(panichandler::Start(logger_, [loop = loops[i]] { loop->Run(); }));
  }
  loops[0]->Run();
  for (auto& t : others) t.join();
}

Status Agent::Close() {
  {
    MutexLock lock(mu_);
    accept_ = false;
  }
  wg_.Wait();
  if (l_) l_->Close();
  MutexLock lock(serve_mu_);
  closed_ = true;
  for (auto& loop : loops_) loop->Stop();
  return Status::OK();
}

void Agent::stopServing() {
  {
    MutexLock lock(mu_);
    accept_ = false;
  }
  if (l_) l_->Close();
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<Workers> workers;
  {
    MutexLock lock(serve_mu_);
    closed_ = true;
    loops.swap(loops_);
    workers.swap(workers_);
  }
  // Accept has returned (its caller holds the agent): the loops are idle, and
  // dropping them cuts the connections they held.
  loops.clear();
  workers.reset();
}

std::unique_ptr<Agent::Served> Agent::admit(std::unique_ptr<net::Conn> conn, Loop* loop) {
  logger_->DebugFn([&] {
    return fmt::format("Accepted new connection (local address: {}, remote address: {})\n",
                       net::PeerName(conn->fd(), true), net::PeerName(conn->fd(), false));
  });
  const auto deadline = SteadyClock::now() + options_.connDeadline;
  logger_->DebugFn([&] {
    return text::Sprintln("Setting connection write deadline to", options_.connDeadline.count(),
                          "ns from now");
  });
  conn->SetWriteDeadline(deadline);
  logger_->DebugFn([&] {
    return text::Sprintln("Setting connection read deadline to", options_.connDeadline.count(),
                          "ns from now");
  });
  conn->SetReadDeadline(deadline);
  {
    MutexLock lock(mu_);
    if (!accept_) {
      conn->Close();
      return nullptr;
    }
    wg_.Add(1);
  }
  const int64_t open = ++inService_;
  auto served = std::make_unique<Served>(this, std::move(conn));
  if (open <= options_.maxConnections) return served;
  if (!atBound_.exchange(true)) {
    evicted_ = 0;
    refused_ = 0;
    logger_->Warningf(
        "Too many connections: the limit of {} (max-connections) is reached. Connections that wait "
        "longest for "
        "their payload are closed to make room; new connections are refused while none waits.\n",
        options_.maxConnections);
  }
  if (loop->EvictIdle()) {
    ++evicted_;
    return served;
  }
  ++refused_;
  logger_->Debugln("Connection refused: too many connections");
  return nullptr;
}

void Agent::connectionEnded() {
  const int64_t open = --inService_;
  if (open < options_.maxConnections && atBound_.load() && atBound_.exchange(false)) {
    logger_->Infof(
        "Back under the limit of {} connections: {} waiting connections were closed and {} "
        "refused\n",
        options_.maxConnections, evicted_.load(), refused_.load());
  }
  wg_.Done();
}

void Agent::handOver(std::unique_ptr<Served> conn, std::string read, std::string unsent,
                     bool further) {
  Workers* workers;
  {
    MutexLock lock(serve_mu_);
    if (!workers_)
      workers_ = std::make_unique<Workers>(static_cast<size_t>(options_.profileWorkers), logger_);
    workers = workers_.get();
  }
  std::shared_ptr<Served> held(std::move(conn));
  workers->Submit(
      [this, workers, held, read = std::move(read), unsent = std::move(unsent), further]() mutable {
        Workers::Working working(workers, held->conn());
        serveOnWorker(*held, std::move(read), unsent, further);
      });
}

void Agent::serveOnWorker(Served& conn, std::string read, const std::string& unsent, bool further) {
  if (!unsent.empty() && !conn.conn()->Write(unsent).ok()) return;
  ReadWriter rw(std::make_unique<net::BufferedReader>(conn.conn(), read), logger_);
  for (;;) {
    auto payload = rw.ReadPayload();
    if (!payload.ok()) {
      if (!further) logger_->Errorln("Error while reading payload:", payload.status());
      return;
    }
    if (handleProtocol(rw, *payload) == Next::kEnd) return;
    further = true;
  }
}

}  // namespace korvane::probe
