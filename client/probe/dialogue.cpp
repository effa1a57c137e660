// Copyright korvane authors.
//
// The profiler dialogue's phases on its connection's loop: the request, the
// slot and its token (a timer bounds the wait), the reply and the header
// section (each built by a job on a worker), the size blocks and the profile
// stream (read as the peer sends, within the stream budget), and the end.

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "base/text.h"
#include "client/probe/agent.h"
#include "client/probe/lines.h"
#include "client/probe/loop.h"
#include "client/probe/protocol.h"
#include "client/probe/size_block.h"

namespace korvane::probe {
namespace {

// Project YAML past this size makes a configuration long to build.
constexpr size_t kLargeYaml = 64u << 10;

MonoTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

void Loop::submit(Conn& c, std::function<void(ProfileDialogue&)> fn,
                  void (Loop::*back)(uint64_t, const std::shared_ptr<ProfileDialogue>&),
                  Strand* strand) {
  c.phase = Phase::kWorker;
  (void)settle(c);
  WorkerPool::Job job = [this, a = agent_, q = queue_, id = c.id, d = c.dlg, fn = std::move(fn),
                         back](std::stop_token) {
    fn(*d);
    // The loop ended while the job ran (the agent was closed): its
    // connection is gone, and what the dialogue holds is let go here.
    if (!q->Post([this, id, d, back] { (this->*back)(id, d); })) orphaned(*a, *d);
  };
  if (strand != nullptr) return strand->Submit(std::move(job));
  agent_->pool_->Submit(std::move(job));
}

void Loop::startProfile(Conn& c, const std::vector<std::string>& lines) {
  Agent& a = *agent_;
  auto d = std::make_shared<ProfileDialogue>(c.c, a.logger_);
  d->connId = c.id;
  c.dlg = d;
  auto pks = a.keys();
  d->lifetime = KeysLifetime(pks->FetchedAt, pks->MaxAge, a.slots_->timers()->clock()->WallNow());
  d->keyTexts.reserve(pks->Keys.size());
  for (const auto& k : pks->Keys) d->keyTexts.push_back(k.Key);

  auto parsed = d->rw.ReadRequest(lines);
  if (!parsed.ok()) {
    d->recorded = parsed.status();
    a.lines_->Log(kinds::kHeadersUnread, parsed.status().message());
    (void)d->rw.WriteResponse(
        responseError(203, "Error while reading headers: " + parsed.status().message()),
        d->keyTexts, d->lifetime);
    return endRefused(c);
  }
  d->req = *parsed;
  d->tag = d->req->ID();
  d->key = d->req->UniqId();
  // The parsed request stays for the whole dialogue: it takes the place of
  // its lines in the bound.
  c.request = d->req->Footprint();
  if (!holdIn(c)) {
    c.request = 0;
    (void)holdIn(c);
    d->recorded = requestTooLarge();
    a.lines_->Log(kinds::kPayloadUnread, d->recorded.message());
    return endRefused(c);
  }

  // Counted by the signed part: every text of one signature is one query. The
  // key's parts are unsigned and kept as long as the slot and its marks:
  // refused past the bounds before anything is kept.
  Status fits = SlotKeyFits(d->req->Signature(), d->req->SubProfile());
  auto got = fits.ok() ? a.slots_->Get(a.serverIDs(), d->key, d->req->Expires(), d->req->Signed())
                       : Result<Slots::Got>(fits);
  if (!got.ok()) {
    d->recorded = got.status();
    if (IsTombSlotError(got.status())) {
      // A tomb only means that the profile ended (finished or cancelled) before
      // this late sample, as after a failed program or a followed redirect.
      a.logger_->Debugf("[{}] Error while acquiring profile: {}\n", d->tag, got.status().message());
      (void)d->rw.WriteResponse(responseError(206, "Buffer already full"), d->keyTexts,
                                d->lifetime);
    } else {
      a.lines_->Log(kinds::kAcquireFailed, d->tag, got.status().message());
      (void)d->rw.WriteResponse(responseError(204, "Impossible to acquire profile"), d->keyTexts,
                                d->lifetime);
    }
    return endRefused(c);
  }
  d->slot = got->profile;
  if (got->created) {
    d->holdsToken = true;
    a.logger_->Debugf("[{}] Lock already acquired on our behalf profile\n", d->tag);
    return submitReply(c);
  }
  acquireSlot(c);
}

void Loop::endRefused(Conn& c) {
  queue(c, std::exchange(c.dlg->built, std::string()));
  c.phase = Phase::kEnding;
  c.closing = true;
  flush(c);
}

void Loop::acquireSlot(Conn& c) {
  Agent& a = *agent_;
  ProfileDialogue& d = *c.dlg;
  const uint64_t id = c.id;
  const bool free = d.slot->TakeToken(id, [this, q = queue_, id, dp = c.dlg] {
    (void)q->Post([this, id, dp] { slotGranted(id, dp); });
  });
  if (free) {
    d.holdsToken = true;
    a.logger_->Debugf("[{}] Acquiring lock on profile\n", d.tag);
    a.logger_->Debugf("[{}] Acquired lock on profile\n", d.tag);
    return submitReply(c);
  }
  // The wait is a timer: the connection holds no thread meanwhile. It runs on
  // the slot timers' clock (which a test moves), and the loop keeps it as the
  // phase's deadline too, so that the wait ends whatever becomes of the
  // timer. Armed before the line is logged, so that a test's clock never
  // runs ahead of it.
  d.timer = a.slots_->timers()->AfterFunc(a.options_.lockWait, [this, q = queue_, id, dp = c.dlg] {
    (void)q->Post([this, id, dp] { slotTimedOut(id, dp); });
  });
  c.phase = Phase::kSlotWait;
  c.lockWaitEnd = now() + a.options_.lockWait;
  a.logger_->Debugf("[{}] Acquiring lock on profile\n", d.tag);
  (void)settle(c);
}

void Loop::slotGranted(uint64_t id, const std::shared_ptr<ProfileDialogue>& dp) {
  ProfileDialogue& d = *dp;
  d.holdsToken = true;
  Conn* c = find(id);
  if (c == nullptr || c->dlg != dp || c->phase != Phase::kSlotWait) {
    // Its connection went while the token came: it goes to the next.
    return releaseToken(*agent_, d);
  }
  (void)agent_->slots_->timers()->Stop(d.timer);
  agent_->logger_->Debugf("[{}] Acquired lock on profile\n", d.tag);
  submitReply(*c);
}

void Loop::slotTimedOut(uint64_t id, const std::shared_ptr<ProfileDialogue>& dp) {
  Conn* c = find(id);
  if (c == nullptr || c->dlg != dp || c->phase != Phase::kSlotWait) return;
  lockWaitOver(*c);
}

void Loop::lockWaitOver(Conn& c) {
  ProfileDialogue& d = *c.dlg;
  c.lockWaitEnd = MonoTime::max();
  (void)agent_->slots_->timers()->Stop(d.timer);
  if (!d.slot->Withdraw(c.id)) {
    // Granted meanwhile: the grant's post comes next.
    (void)settle(c);
    return;
  }
  agent_->logger_->Debugf("[{}] Cannot acquire lock on profile\n", d.tag);
  submit(
      c,
      [](ProfileDialogue& d) {
        // The signature check is CPU work, done on a worker.
        if (d.slot->verifier() && d.slot->verifier()(d.req->Signature(), d.req->Signed())) {
          auto inner = std::make_shared<responseContinue>();
          inner->Continue = true;
          inner->Progress = std::clamp<int64_t>(d.slot->progress(), 0, 100);
          inner->Wait = d.slot->IncreaseWait();
          (void)d.rw.WriteResponse(responseError(208, "Profile Acquisition Timeout", inner),
                                   d.keyTexts, d.lifetime);
        } else {
          (void)d.rw.WriteResponse(responseError(205, "Invalid signature"), d.keyTexts, d.lifetime);
        }
      },
      &Loop::backedOff);
}

void Loop::backedOff(uint64_t id, const std::shared_ptr<ProfileDialogue>& dp) {
  Conn* c = find(id);
  if (c == nullptr || c->dlg != dp) return;
  endRefused(*c);
}

void Loop::submitReply(Conn& c) {
  Agent* a = agent_;
  submit(
      c,
      [a](ProfileDialogue& d) {
        a->logger_->Debugf("[{}] Handling request\n", d.tag);
        d.firstSample = d.slot->FirstSample();
        d.handled = d.slot->Handle(d.req, a->held_.get());
        d.stillFirst = d.slot->FirstSample();
        const Response& r = *d.handled.response;
        Request& req = *d.req;
        a->logger_->Debugf(
            "[{}] Request handled. Error: {}. KorvaneYml: {}. Timespan: {}. ConfigGathering: {}, "
            "ComposerLock: {} "
            "Upload: {}. Final: {}\n",
            d.tag, r.IsError(), req.ExpectYaml, req.SendTimespan, req.SendConfigGathering,
            req.ExpectComposerLock, req.Upload, d.handled.final);
        (void)d.rw.WriteResponse(r, d.keyTexts, d.lifetime);
        if (r.IsError() || r.IsAborted()) return;
        if (a->statsd_) {
          Status st = a->statsd_->Inc(statsd::kProfileSampleCreate, 1, 1);
          if (!st.ok()) a->lines_->Log(kinds::kStatsdFailed, st.message());
        }
        d.slot->SetAgent(a);
        // Project files come with the first sample only; later samples never
        // touch what the aggregation may be reading.
        d.readsFiles = !d.slot->Configured();
        if (d.readsFiles && req.HasConfigYml()) {
          std::string body;
          (void)ReadConfigYml(req, &body, a->logger_.get(), a->lines_.get());
          // Kept with the slot's files, like the size blocks: within their bound.
          HeldBytes::Charge kept(a->held_.get());
          if (kept.Resize(body.size())) {
            d.slot->KeepFile(&ProjectFiles::yamlRequest, std::move(body), std::move(kept));
          } else {
            a->lines_->Log(kinds::kConfigYmlSkipped, d.tag, body.size(), a->held_->limit() >> 20);
          }
        }
      },
      &Loop::replied);
}

void Loop::replied(uint64_t id, const std::shared_ptr<ProfileDialogue>& dp) {
  Conn* c = find(id);
  if (c == nullptr || c->dlg != dp) return orphaned(*agent_, *dp);
  ProfileDialogue& d = *dp;
  Agent& a = *agent_;
  queue(*c, std::exchange(d.built, std::string()));
  const Response& r = *d.handled.response;
  if (r.IsError() || r.IsAborted()) {
    if (r.IsError()) {
      a.logger_->Debugf("[{}] Aborting as request errored\n", d.tag);
    } else {
      a.logger_->Debugf("[{}] Aborting the request as requested: {}\n", d.tag, r.String());
    }
    orphaned(a, d);  // what the slot makes of the refusal, and the token's release
    c->phase = Phase::kEnding;
    c->closing = true;
    return flush(*c);
  }
  d.accepted = true;
  d.yamlLeft = d.readsFiles && d.req->ExpectYaml;
  d.lockLeft = d.readsFiles && d.req->ExpectComposerLock;
  if (d.yamlLeft || d.lockLeft) {
    c->phase = Phase::kSizeBlocks;
    c->lastRead = now();
    return sizeBlocks(*c);
  }
  submitConfiguration(*c);
}

void Loop::sizeBlocks(Conn& c) {
  ProfileDialogue& d = *c.dlg;
  for (;;) {
    if (!d.block) {
      // Read into the dialogue's own: a block cut with its connection goes
      // with it, and the slot keeps whole files only.
      std::string().swap(d.blockBody);
      if (d.yamlLeft) {
        d.yamlLeft = false;
        d.blockFile = &ProjectFiles::yamlDotFile;
        d.block = std::make_unique<SizeBlockReader>(".korvane.yml", kYamlSizeHeader, &d.blockBody,
                                                    agent_->logger_.get(), agent_->held_.get(),
                                                    agent_->lines_.get());
      } else if (d.lockLeft) {
        d.lockLeft = false;
        d.blockFile = &ProjectFiles::composerLock;
        d.block = std::make_unique<SizeBlockReader>("composer.lock", kComposerLockSizeHeader,
                                                    &d.blockBody, agent_->logger_.get(),
                                                    agent_->held_.get(), agent_->lines_.get());
      } else {
        break;
      }
    }
    // A failed block is logged there and the dialogue goes on.
    const bool done = d.block->Feed(&c.in, c.eof);
    (void)holdIn(c);  // smaller: never refused
    if (!done) return flush(c);
    // The file stays with the slot, and so does its place in the bound.
    if (HeldBytes::Charge kept = d.block->TakeCharge(); kept.size() > 0) {
      d.slot->KeepFile(d.blockFile, std::move(d.blockBody), std::move(kept));
    }
    d.block.reset();
  }
  submitConfiguration(c);
}

void Loop::submitConfiguration(Conn& c) {
  Agent* a = agent_;
  // A large project file takes long to read: such configurations are built
  // one at a time, so that the other workers stay free for replies.
  Profile& slot = *c.dlg->slot;
  bool large = false;
  if (!slot.Configured()) {
    if (auto files = slot.Files()) {
      large = files->yamlDotFile.size() + files->yamlRequest.size() > kLargeYaml;
    }
  }
  submit(
      c,
      [a, large](ProfileDialogue& d) {
        Status cst = d.slot->ParseConfiguration(a->probeSpec_, *d.req, a->held_.get(), d.tag);
        // What reading a large file took goes back to the system: left in
        // this worker's heap, it would stay for as long as the agent runs.
        if (large) malloc_trim(0);
        if (!cst.ok()) {
          // The reason may quote the peer's project file.
          a->lines_->Log(kinds::kConfigurationFailed, d.tag,
                         text::CutValue(cst.message(), text::kCutText));
        }
        // None once the profile was cancelled meanwhile: its stream is refused.
        const auto config = d.slot->Configuration();
        if (cst.ok() && config) {
          a->logger_->TraceFn([&] {
            return fmt::format(
                "[{}] Parsed configuration (config_yml header and/or .korvane.yml) from probe: {} "
                "metrics\n",
                d.tag, config->Metrics.size());
          });
        }
        (void)d.rw.WriteHeaderSection(config ? *config : configuration::Configuration());
      },
      &Loop::configured, large ? a->largeConfigs_.get() : nullptr);
}

void Loop::configured(uint64_t id, const std::shared_ptr<ProfileDialogue>& dp) {
  Conn* c = find(id);
  if (c == nullptr || c->dlg != dp) return orphaned(*agent_, *dp);
  ProfileDialogue& d = *dp;
  queue(*c, std::exchange(d.built, std::string()));
  d.input = d.slot->OpenSample(
      d.tag, [this, q = queue_, id] { (void)q->Post([this, id] { resume(id); }); });
  agent_->logger_->Debugf("[{}] Reading graph data\n", d.tag);
  c->phase = Phase::kStream;
  c->lastRead = now();
  c->lastLF = true;
  if (!c->in.empty()) {
    // Bytes the probe sent early are the stream's first, in order.
    c->lastLF = c->in.back() == '\n';
    if (!d.input->failed()) d.input->AppendHeld(c->in);
    std::string().swap(c->in);
    (void)holdIn(*c);
  }
  if (!c->eof.ok()) {
    if (c->eof.IsEndOfStream()) return streamEnded(*c);
    return drop(*c, c->eof);
  }
  readStream(*c);
}

void Loop::resume(uint64_t id) {
  Conn* c = find(id);
  if (c == nullptr || c->phase != Phase::kStream || !c->paused) return;
  c->paused = false;
  readStream(*c);
}

void Loop::readStream(Conn& c) {
  SampleInput* in = c.dlg->input.get();
  StreamBudget* budget = agent_->budget_.get();
  size_t turn = 0;
  while (turn < agent_->options_.streamTurn) {
    // Refused or cancelled: the rest is read and dropped, so that the probe's
    // writes go through, and nothing of it is kept.
    const bool dropping = in->failed();
    const size_t room = dropping ? scratch_.size() : in->Reserve(scratch_.size());
    if (room == 0) {
      c.paused = true;
      paused_.push_back(c.id);
      break;
    }
    auto n = c.c->ReadSome(scratch_.data(), room);
    const size_t got = n.ok() ? *n : 0;
    if (!dropping && got < room) budget->Release(room - got);
    if (!n.ok()) {
      if (n.status().IsEndOfStream()) return streamEnded(c);
      return drop(c, n.status());
    }
    if (got == 0) break;  // drained
    c.lastRead = now();
    if (c.ticketClass == Evictables::kStream) Evictables::Heard(c.ticket, c.lastRead);
    c.yieldAt = MonoTime::max();
    c.lastLF = scratch_[got - 1] == '\n';
    turn += got;
    if (!dropping) in->Append(std::string_view(scratch_.data(), got));
  }
  // Once the peer has stayed quiet a while, what it sent is parsed and its
  // turn may go to another. Also when this read's turn ran out: its last
  // bytes may have been the peer's last for now, and no later event would say
  // so (a read resets the wait).
  if (!c.paused && !in->failed() && c.yieldAt == MonoTime::max()) {
    c.yieldAt = now() + agent_->options_.streamYield;
  }
  flush(c);
}

void Loop::streamEnded(Conn& c) {
  ProfileDialogue& d = *c.dlg;
  d.slot->SampleReceived(d.input.get(), d.req->Upload);
  d.handedOver = true;
  if (d.handled.final) agent_->slots_->Tombstone(d.key, d.slot->SignedPart());
  releaseToken(*agent_, d);
  c.phase = Phase::kEnding;
  c.closing = true;
  flush(c);
}

void Loop::cutStream(ProfileDialogue& d, const Status& why) {
  Agent& a = *agent_;
  d.block.reset();  // a file cut short leaves none, while the token is still held
  if (!d.holdsToken || d.handedOver) return;
  d.recorded = why.ok() ? Error("connection closed") : why;
  if (!d.cutToMakeRoom) {
    a.lines_->Log(kinds::kGraphUnread, d.tag, d.recorded.message());
  }
  d.slot->Cancel();
  if (d.handled.final) a.slots_->Tombstone(d.key, d.slot->SignedPart());
  releaseToken(a, d);
}

void Loop::orphaned(Agent& a, ProfileDialogue& d) {
  if (!d.holdsToken || !d.handled.response) return releaseToken(a, d);
  const Response& r = *d.handled.response;
  if (r.IsError() && !d.handled.final) {
    // Only a slot that took a sample refuses one this way: its first sample's
    // query verified, and its expiry, not this sample's, says how long the
    // mark stays.
    a.slots_->Blacklist(d.key, d.slot->Expires(), d.slot->SignedPart());
  } else if (r.IsError() || r.IsAborted()) {
    d.slot->Cancel();
    // A slot refused on its first sample holds nothing worth keeping; left
    // in the table it would stay until an expiry the peer chose.
    if (d.firstSample && d.stillFirst) a.slots_->Remove(d.key, false);
  } else {
    // An accepted sample whose connection went: as a broken stream.
    d.slot->Cancel();
    if (d.handled.final) a.slots_->Tombstone(d.key, d.slot->SignedPart());
  }
  releaseToken(a, d);
}

void Loop::releaseToken(Agent& a, ProfileDialogue& d) {
  if (!d.holdsToken) return;
  d.holdsToken = false;
  a.logger_->Debugf("[{}] Releasing lock on profile\n", d.tag);
  d.slot->ReleaseToken();
}

void Loop::endProfile(ProfileDialogue& d) {
  if (!d.recorded.ok()) agent_->offerError(d.tag, d.recorded);
  agent_->logger_->Debugf("[{}] Closing connection\n", d.tag);
}

}  // namespace korvane::probe
