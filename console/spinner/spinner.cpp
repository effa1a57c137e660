// Copyright korvane authors.

#include "console/spinner/spinner.h"

#include <algorithm>

#include "base/thread.h"
#include "console/startup.h"

namespace korvane::spinner {
namespace {

// A spinner without frames has nothing to draw; it still wakes now and then
// to notice new frames, never faster than this.
constexpr Duration kIdlePause = std::chrono::milliseconds(50);

}  // namespace

Spinner::Spinner(std::vector<std::string> frames, Duration delay,
                 std::shared_ptr<io::Writer> writer, console::Cursor cursor,
                 std::shared_ptr<console::Input> input, Clock* clock)
    : Writer(std::move(writer)),
      chars_(std::move(frames)),
      delay_(delay),
      cursor_(std::move(cursor)),
      input_(std::move(input)),
      clock_(clock) {}

// Stopping here joins the drawing thread while the members it reads still exist. A thread still
// joinable at destruction would make std::thread call std::terminate.
Spinner::~Spinner() { Stop(); }

void Spinner::Start() {
  // Without input, or with non-interactive input, Start does nothing and Active stays false.
  if (!input_ || !input_->IsInteractive()) return;
  // runMu_ is held for the whole call, so a Start and a Stop cannot interleave thread creation
  // with the join.
  MutexLock r(runMu_);
  {
    WriterLock l(lock_);
    // A second Start while running returns here, so only one drawing thread ever exists.
    if (active_) return;
    active_ = true;
  }
  {
    MutexLock s(stopMu_);
    // Cleared before the new thread starts; otherwise the request left by an earlier Stop would
    // end the new thread at once.
    stopRequested_ = false;
  }
  thread_ = StartThread([this] { run(); });
}

void Spinner::Stop() {
  MutexLock r(runMu_);
  {
    WriterLock l(lock_);
    // A Stop on an inactive spinner returns before writing anything, so the clear-line sequence is
    // written once per run.
    if (!active_) return;
    active_ = false;
  }
  {
    MutexLock s(stopMu_);
    stopRequested_ = true;
  }
  stopCv_.NotifyAll();
  // The spinner's lock is not held here, so the task can finish its frame.
  if (thread_.joinable()) thread_.join();
  // Written only after the join, so the clear-to-end always follows the last frame.
  cursor_.ClearLineAfter();
}

void Spinner::Restart() {
  Stop();
  Start();
}

void Spinner::Reverse() {
  WriterLock l(lock_);
  std::reverse(chars_.begin(), chars_.end());
}

void Spinner::UpdateSpeed(Duration delay) {
  WriterLock l(lock_);
  delay_ = delay;
}

void Spinner::UpdateCharSet(std::vector<std::string> frames) {
  WriterLock l(lock_);
  chars_ = std::move(frames);
}

std::vector<std::string> Spinner::Chars() const {
  ReaderLock l(lock_);
  return chars_;
}

void Spinner::run() {
  std::string buf;
  size_t i = 0;
  for (;;) {
    {
      MutexLock s(stopMu_);
      // The stop request is checked before each frame, so no frame is drawn once Stop has asked
      // for the end.
      if (stopRequested_) return;
    }
    Duration pause;
    MonoTime drawnAt;
    {
      ReaderLock l(lock_);
      drawnAt = clock_->Now();
      pause = delay_;
      if (chars_.empty()) {
        // Only the empty set gets the 50 ms floor; a non-empty set with a delay of 0 keeps that
        // delay.
        pause = std::max(pause, kIdlePause);
      } else {
        // UpdateCharSet may leave i past the end of a shorter set. The index then restarts at
        // frame 0: i=3 with a one-frame set draws frame 0.
        if (i >= chars_.size()) i = 0;
        buf.clear();
        buf +=
            "\x1b"
            "7\x1b[s";
        buf += PrefixText;
        buf += PrefixIndicator;
        buf += chars_[i];
        buf += "  ";
        buf += SuffixIndicator;
        buf += SuffixText;
        buf += "\x1b[K";
        buf +=
            "\x1b[u\x1b"
            "8";
        // The write happens under the reader lock, so texts changed under Lock() cannot change
        // halfway through a frame. Write errors are ignored.
        if (Writer) (void)Writer->Write(buf);
        i++;
      }
    }
    // The pause counts from the frame: the time spent drawing is part of it.
    MutexLock s(stopMu_);
    // A true result ends the thread. Otherwise the deadline has passed and the loop draws the next
    // frame.
    if (clock_->WaitUntil(stopMu_, stopCv_, drawnAt + pause,
                          [this]() KVN_REQUIRES(stopMu_) { return stopRequested_; })) {
      return;
    }
  }
}

// The console serves as both the frame writer and the source of the cursor, and the real clock is
// used by default.
std::unique_ptr<Spinner> NewSpinner(std::vector<std::string> frames, Duration delay) {
  auto console = console::StdConsole();
  return std::make_unique<Spinner>(std::move(frames), delay, console, console->Cursor(),
                                   console::StdInput());
}

}  // namespace korvane::spinner
