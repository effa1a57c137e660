// Copyright korvane authors.
//
// Spinner draws a one-line animation while the client waits: a thread of its
// own redraws prefix, frame and suffix in place (save cursor, text, clear to
// end of line, restore cursor) every delay, in one write per frame, and Stop
// clears the rest of the line. It draws nothing unless standard input is
// interactive. All operations are thread-safe. Code that changes the four
// texts while the spinner runs holds Lock(); the change shows from the next
// frame. Lock order: the spinner's lock, then the console formatter's lock.
// After Stop returns no further frame is written.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "console/cursor.h"
#include "console/output.h"

namespace korvane::spinner {

// 46 frame sets, numbered 0 to 45; the client uses set 7.
const std::map<int, std::vector<std::string>>& FrameSets();

class Spinner {
 public:
  // Frames go to writer (through the markup when it is a console output); the
  // clearing sequence of Stop goes to cursor; Start asks input whether the
  // user sits at a terminal. The pauses between frames run on clock.
  Spinner(std::vector<std::string> frames, Duration delay, std::shared_ptr<io::Writer> writer,
          console::Cursor cursor, std::shared_ptr<console::Input> input,
          Clock* clock = Clock::Real());
  ~Spinner();  // stops the animation
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  std::shared_ptr<io::Writer> Writer;
  std::string PrefixIndicator = " <fg=yellow>";
  std::string PrefixText;
  std::string SuffixIndicator = "</>";
  std::string SuffixText;

  // Guards the fields above while the spinner runs.
  SharedMutex& Lock() KVN_RETURN_CAPABILITY(lock_) { return lock_; }

  void Start();
  void Stop();
  void Restart();
  void Reverse();
  void UpdateSpeed(Duration delay);
  void UpdateCharSet(std::vector<std::string> frames);
  bool Active() const { return active_.load(); }
  std::vector<std::string> Chars() const;

 private:
  void run();

  mutable SharedMutex lock_;
  std::vector<std::string> chars_ KVN_GUARDED_BY(lock_);
  Duration delay_ KVN_GUARDED_BY(lock_);
  std::atomic<bool> active_{false};
  console::Cursor cursor_;
  std::shared_ptr<console::Input> input_;
  Clock* clock_;

  Mutex runMu_;  // serialises Start and Stop
  std::thread thread_ KVN_GUARDED_BY(runMu_);
  Mutex stopMu_;
  CondVar stopCv_;
  bool stopRequested_ KVN_GUARDED_BY(stopMu_) = false;
};

// Over StdConsole (frames through its markup, Stop's sequence to its raw
// standard output) and StdInput.
std::unique_ptr<Spinner> NewSpinner(std::vector<std::string> frames, Duration delay);

}  // namespace korvane::spinner
