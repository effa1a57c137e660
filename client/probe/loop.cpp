// Copyright korvane authors.

#include "client/probe/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/probe/lines.h"
#include "client/probe/phases.h"
#include "client/probe/protocol.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;

// Bytes read per call while request lines or size blocks come in, and how far
// a loop reads ahead of what it serves.
constexpr size_t kReadChunk = 16 << 10;
constexpr size_t kReadAhead = 64 << 10;
// One read of a profile stream.
constexpr size_t kStreamRead = 256 << 10;
constexpr int kMaxEvents = 64;
// New connections taken per wake-up: one, so that a loop busy with it leaves
// the next to a loop that waits, and those already open keep being served.
constexpr int kAcceptBatch = 1;
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;

Status errnoStatus(std::string_view op) {
  return Error(fmt::format("{}: {}", op, std::strerror(errno)));
}

MonoTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

TaskQueue::TaskQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TaskQueue::~TaskQueue() {
  if (fd_ >= 0) ::close(fd_);
}

bool TaskQueue::Post(std::function<void()> task) {
  bool signal;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    signal = !signaled_;
    signaled_ = true;
  }
  // One wake-up for a run of posts: the loop takes them all at once.
  if (signal) {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  return true;
}

std::vector<std::function<void()>> TaskQueue::Take() {
  uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
  std::vector<std::function<void()>> out;
  MutexLock lock(mu_);
  signaled_ = false;
  out.swap(tasks_);
  return out;
}

std::vector<std::function<void()>> TaskQueue::Close() {
  std::vector<std::function<void()>> left;
  MutexLock lock(mu_);
  closed_ = true;
  left.swap(tasks_);
  return left;
}

struct Evictables::Ticket {
  Key key;
  Served* served = nullptr;  // alive while the ticket waits: its owner removes it first
  std::function<void()> evict;
  bool in = false;       // waits in the registry
  bool claimed = false;  // chosen to make room
  // A stream's peer last heard (steady-clock ticks): written by its loop at
  // every read, read by whichever loop makes room.
  std::atomic<int64_t> heard{0};
};

Evictables::Handle Evictables::Add(Class cls, MonoTime since, Served* served,
                                   std::function<void()> evict) {
  auto t = std::make_shared<Ticket>();
  t->served = served;
  t->evict = std::move(evict);
  t->heard.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  MutexLock lock(mu_);
  t->key = Key{cls, since, ++seq_};
  t->in = true;
  waiting_.emplace(t->key, t);
  return t;
}

bool Evictables::Remove(const Handle& h) {
  MutexLock lock(mu_);
  if (h->claimed) return false;
  if (h->in) waiting_.erase(h->key);
  h->in = false;
  return true;
}

void Evictables::Heard(const Handle& h, MonoTime at) {
  h->heard.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

bool Evictables::EvictOne() {
  MutexLock lock(mu_);
  if (waiting_.empty()) return false;
  auto it = waiting_.begin();
  if (std::get<0>(it->first) == kStream) {
    // Only streams are left (the class orders the keys): the one silent
    // longest goes. Their silence moves with every read, so it is looked up
    // here, at the bound only, rather than kept in order.
    for (auto j = std::next(it); j != waiting_.end(); ++j) {
      if (j->second->heard.load(std::memory_order_relaxed) <
          it->second->heard.load(std::memory_order_relaxed)) {
        it = j;
      }
    }
  }
  Handle t = std::move(it->second);
  waiting_.erase(it);
  t->in = false;
  t->claimed = true;
  t->served->Uncount();
  t->evict();
  return true;
}

Served::~Served() {
  conn_.reset();  // nothing else uses it by now: closing the descriptor is all
  agent_->connectionEnded(counted_.load());
}

void Served::Uncount() {
  if (counted_.exchange(false)) agent_->leaveCount();
}

Loop::Loop(Agent* agent)
    : agent_(agent), queue_(std::make_shared<TaskQueue>()), scratch_(kStreamRead) {}

Loop::~Loop() {
  (void)queue_->Close();
  for (auto& [id, c] : conns_) drop(*c, Error("the agent is shutting down"));
  conns_.clear();
  if (epfd_ >= 0) ::close(epfd_);
}

Status Loop::Init() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return errnoStatus("epoll_create1");
  if (queue_->fd() < 0) return Error("eventfd: no descriptor");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, queue_->fd(), &ev) != 0) return errnoStatus("epoll_ctl");
  if (!listen()) return errnoStatus("epoll_ctl");
  return Status::OK();
}

void Loop::Run() {
  agent_->logger_->Debugln("Waiting for new connection");
  epoll_event events[kMaxEvents];
  while (!stop_.load()) {
    if (resumeAt_ && now() >= *resumeAt_) {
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
        for (auto& task : queue_->Take()) task();
      } else if (Conn* c = find(tag)) {
        onEvent(*c, events[i].events);
      }
    }
    expire(now());
    for (uint64_t id : dead_) conns_.erase(id);
    dead_.clear();
  }
  // Results of jobs posted before the end still let go of what their
  // dialogues hold (their connections are gone); later ones fail to post,
  // and their jobs do it themselves.
  for (auto& task : queue_->Close()) task();
}

void Loop::Stop() {
  stop_ = true;
  (void)queue_->Post([] {});
}

void Loop::Drain() {
  (void)queue_->Post([this] {
    draining_ = true;
    for (auto& [id, c] : conns_) {
      if (!c->dead && rules(c->phase).drains && c->in.empty() && c->out.empty()) {
        drop(*c, Status::OK());
      }
    }
  });
}

void Loop::Cut() {
  (void)queue_->Post([this] {
    for (auto& [id, c] : conns_) drop(*c, Error("the agent is shutting down"));
  });
}

void Loop::ResumePaused() {
  (void)queue_->Post([this] {
    std::vector<uint64_t> ids;
    ids.swap(paused_);
    for (uint64_t id : ids) resume(id);
  });
}

Conn* Loop::find(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->dead) return nullptr;
  return it->second.get();
}

bool Loop::listen() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerTag;
  return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, agent_->l_->fd(), &ev) == 0;
}

void Loop::pauseListener() { (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, agent_->l_->fd(), nullptr); }

int Loop::timeoutMs() {
  std::optional<MonoTime> next = resumeAt_;
  if (!timers_.empty() && (!next || timers_.top().first < *next)) next = timers_.top().first;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

void Loop::acceptReady() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (agent_->descriptors_.load() >= agent_->descriptorCap_) {
      // The connections chosen to make room close on their loops' next turns.
      pauseListener();
      resumeAt_ = now() + 1ms;
      return;
    }
    auto accepted = agent_->l_->TryAccept();
    if (accepted.ok() && *accepted == nullptr) return;
    ++agent_->AcceptsReturned;
    if (!accepted.ok()) {
      bool on;
      {
        MutexLock lock(agent_->mu_);
        on = agent_->accept_;
      }
      pauseListener();
      if (!on || accepted.status().IsClosed()) return;
      agent_->lines_->Log(kinds::kAcceptFailed, accepted.status().message());
      // Out of descriptors or memory: retrying at once would only spin.
      backoff_ = backoff_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1000ms);
      resumeAt_ = now() + backoff_;
      return;
    }
    backoff_ = 0ms;
    auto served = agent_->admit(std::move(*accepted));
    if (!served) continue;
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.id = agent_->nextConn_++;
    c.held = HeldBytes::Charge(agent_->held_.get());
    c.c = served->conn();
    c.served = std::move(served);
    c.since = c.lastRead = c.lastWrite = now();
    c.connDeadline = c.since + agent_->options_.connDeadline;
    conns_.emplace(c.id, std::move(owned));
    // A probe writes its request as soon as it is connected: it is often
    // here already, and then the connection is served without ever joining
    // the epoll set.
    onEvent(c, EPOLLIN);
  }
}

void Loop::onEvent(Conn& c, uint32_t events) {
  if (c.writing() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    flush(c);
    if (c.dead) return;
  }
  if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) return;
  if (auto readable = rules(c.phase).readable) readable(*this, c);
}

void Loop::readPayload(Conn& c) {
  if (c.writing()) return;  // the peer reads its replies first
  if (Status st = readIn(c); !st.ok()) return payloadFailed(c, st);
  if (!holdIn(c)) return payloadFailed(c, requestTooLarge());
  servePayloads(c);
}

Status Loop::readIn(Conn& c) {
  for (size_t turn = 0; turn < kReadAhead && c.eof.ok(); turn += kReadChunk) {
    auto n = c.c->ReadSome(scratch_.data(), kReadChunk);
    if (!n.ok()) {
      if (!n.status().IsEndOfStream()) return n.status();
      c.eof = n.status();
      break;
    }
    if (*n == 0) break;
    c.in.append(scratch_.data(), *n);
    c.lastRead = now();
    if (*n < kReadChunk) break;
  }
  return Status::OK();
}

Result<std::optional<size_t>> Loop::scanPayload(Conn& c) {
  // The rules of ReadWriter::ReadPayload, applied as the bytes arrive: each
  // line is searched once, whatever the pieces.
  for (;;) {
    const char* data = c.in.data();
    const void* nl = std::memchr(data + c.scanned, '\n', c.in.size() - c.scanned);
    if (nl == nullptr) {
      c.scanned = c.in.size();
      if (c.scanned - c.lineStart > kMaxPayloadLine) {
        return Status(StatusCode::kOutOfRange, "line too long");
      }
      return std::optional<size_t>();
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
    const size_t length = end - c.lineStart;
    if (length > kMaxPayloadLine) return Status(StatusCode::kOutOfRange, "line too long");
    // Each kept line also costs its string object, as in ReadPayload.
    c.payloadCost += length + sizeof(std::string);
    if (c.payloadCost > kMaxPayloadBytes)
      return Status(StatusCode::kOutOfRange, "payload too large");
    const bool blank = text::TrimSpace(std::string_view(data + c.lineStart, length)).empty();
    c.lineStart = c.scanned = end;
    if (blank) return std::optional<size_t>(end);
  }
}

Status Loop::requestTooLarge() const {
  return Status(StatusCode::kOutOfRange,
                fmt::format("payload too large: the request lines and project files the agent "
                            "holds would pass {} MiB",
                            agent_->held_->limit() >> 20));
}

bool Loop::holdIn(Conn& c) {
  const size_t kept = c.in.size() + c.request;
  const size_t over = kept > kFreeRequestBytes ? kept - kFreeRequestBytes : 0;
  // A large request served leaves no large buffer behind.
  if (c.in.capacity() > 2 * kFreeRequestBytes && c.in.size() <= kFreeRequestBytes) {
    c.in.shrink_to_fit();
  }
  return c.held.Resize(over);
}

void Loop::payloadFailed(Conn& c, const Status& why) {
  // Only a first payload's failure is reported.
  if (!c.further) agent_->lines_->Log(kinds::kPayloadUnread, why.message());
  c.closing = true;
  flush(c);
}

void Loop::servePayloads(Conn& c) {
  while (!c.closing && c.phase == Phase::kPayload) {
    auto end = scanPayload(c);
    if (!end.ok()) return payloadFailed(c, end.status());
    if (!*end) {
      if (!c.eof.ok()) return payloadFailed(c, c.eof);
      break;
    }
    const size_t size = **end;
    ReadWriter rw(std::make_unique<net::BufferedReader>(c.c, std::string_view(c.in.data(), size)),
                  agent_->logger_);
    rw.CaptureWrites(&c.out);
    const bool wasIdle = c.out.empty();
    auto lines = rw.ReadPayload();  // all of it is buffered: the socket is not read
    Agent::Next next = Agent::Next::kEnd;
    if (!lines.ok()) {
      if (!c.further) agent_->lines_->Log(kinds::kPayloadUnread, lines.status().message());
    } else {
      next = agent_->handleProtocol(rw, *lines);
    }
    if (wasIdle && !c.out.empty()) c.lastWrite = now();
    c.in.erase(0, size);
    (void)holdIn(c);  // smaller: never refused
    c.lineStart = c.scanned = c.payloadCost = 0;
    if (next == Agent::Next::kProfile) return startProfile(c, *lines);
    if (next == Agent::Next::kEnd) {
      c.closing = true;
    } else {
      c.further = true;
      c.lastRead = now();
      // Between dialogues while the agent stops: nothing more is served.
      if (draining_ && c.in.empty()) c.closing = true;
    }
  }
  flush(c);
}

void Loop::queue(Conn& c, std::string bytes) {
  if (bytes.empty()) return;
  if (c.sent == c.out.size()) {
    c.out.clear();
    c.sent = 0;
    c.lastWrite = now();
  }
  c.out += bytes;
}

void Loop::flush(Conn& c) {
  if (c.dead) return;
  while (c.sent < c.out.size()) {
    auto n = c.c->WriteSome(std::string_view(c.out).substr(c.sent));
    if (!n.ok()) {
      // A dialogue's replies report their failure; the short ones do not.
      if (c.dlg) agent_->lines_->Log(kinds::kWriteFailed, n.status().message());
      return drop(c, n.status());
    }
    if (*n == 0) break;
    c.sent += *n;
    c.lastWrite = now();
  }
  if (c.sent == c.out.size()) {
    c.out.clear();
    c.sent = 0;
    if (c.closing) return drop(c, Status::OK());
  }
  (void)settle(c);
}

bool Loop::settle(Conn& c) {
  if (c.dead) return false;
  uint32_t events = c.writing() ? uint32_t{EPOLLOUT} : 0u;
  if (auto reads = rules(c.phase).reads; reads && reads(c)) events |= EPOLLIN | EPOLLRDHUP;
  if (!watch(c, events)) return false;
  arm(c);
  return updateEvictable(c);
}

bool Loop::watch(Conn& c, uint32_t events) {
  if (c.watched == events) return true;
  int rc;
  if (events == 0) {
    rc = ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.c->fd(), nullptr);
  } else {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    rc = ::epoll_ctl(epfd_, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.c->fd(), &ev);
  }
  if (rc != 0) {
    const Status st = errnoStatus("epoll_ctl");
    agent_->lines_->Log(kinds::kServeFailed, st.message());
    drop(c, st);
    return false;
  }
  c.watched = events;
  return true;
}

MonoTime Loop::deadline(const Conn& c) const {
  const AgentOptions& o = agent_->options_;
  MonoTime d = c.connDeadline;
  if (c.writing()) d = std::min(d, c.lastWrite + o.writeTimeout);
  if (auto phase = rules(c.phase).deadline) d = std::min(d, phase(c, o));
  return d;
}

void Loop::arm(Conn& c) {
  const MonoTime d = deadline(c);
  if (d < c.armed) {
    timers_.emplace(d, c.id);
    c.armed = d;
  }
}

void Loop::expire(MonoTime t) {
  while (!timers_.empty() && timers_.top().first <= t) {
    const auto [at, id] = timers_.top();
    timers_.pop();
    Conn* c = find(id);
    if (c == nullptr || c->armed != at) continue;  // gone, or re-armed since
    c->armed = MonoTime::max();
    if (deadline(*c) > t) {
      arm(*c);
      continue;
    }
    expired(*c, t);
  }
}

void Loop::expired(Conn& c, MonoTime t) {
  // The end of a turn comes first: the dialogue goes on unless another
  // deadline has passed as well.
  if (auto yielded = rules(c.phase).yielded; yielded && c.yieldAt <= t) {
    c.yieldAt = MonoTime::max();
    yielded(c);
    if (deadline(c) > t) return arm(c);
  }
  if (c.writing() && c.lastWrite + agent_->options_.writeTimeout <= t) {
    const Status timeout = net::TimeoutError();
    if (c.dlg) agent_->lines_->Log(kinds::kWriteFailed, timeout.message());
    return drop(c, timeout);
  }
  rules(c.phase).expired(*this, c, t);
}

bool Loop::updateEvictable(Conn& c) {
  int cls = PhaseRules::kNotChosen;
  if (auto evictable = rules(c.phase).evictable; evictable && !c.closing) cls = evictable(c);
  if (cls == c.ticketClass) return true;
  if (c.ticket) {
    const bool kept = agent_->evictables_.Remove(c.ticket);
    c.ticket.reset();
    c.ticketClass = -1;
    if (!kept) {
      evict(c.id);  // chosen to make room meanwhile
      return false;
    }
  }
  if (cls == PhaseRules::kNotChosen) return true;
  const uint64_t id = c.id;
  const MonoTime since = cls == Evictables::kPayload  ? c.since
                         : cls == Evictables::kStream ? c.lastRead
                                                      : now();
  c.ticket =
      agent_->evictables_.Add(static_cast<Evictables::Class>(cls), since, c.served.get(),
                              [q = queue_, id, this] { (void)q->Post([this, id] { evict(id); }); });
  c.ticketClass = cls;
  return true;
}

void Loop::evict(uint64_t id) {
  Conn* c = find(id);
  if (c == nullptr) return;
  rules(c->phase).evicted(*this, *c);
  drop(*c, Error("closed to make room: too many connections"));
}

void Loop::drop(Conn& c, const Status& why) {
  if (c.dead) return;
  c.dead = true;
  if (c.watched != 0) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.c->fd(), nullptr);
  c.watched = 0;
  if (c.ticket) (void)agent_->evictables_.Remove(c.ticket);
  c.ticket.reset();
  std::string().swap(c.in);
  (void)c.held.Resize(0);
  if (c.dlg) {
    if (auto cut = rules(c.phase).cut) cut(*this, *c.dlg, why);
    endProfile(*c.dlg);
  }
  // Closed and counted out now: a connection that is gone never holds a place
  // under the bound while the loop ends its turn.
  c.served.reset();
  c.c = nullptr;
  dead_.push_back(c.id);
}

}  // namespace korvane::probe
