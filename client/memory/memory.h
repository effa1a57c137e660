// Copyright korvane authors.
//
// MemoryMonitor: polls how much heap the process has allocated and, while that
// is above a limit, calls its subscribers on every poll (the daemon drops the
// oldest queued trace batches there). The allocated figure is glibc's count of
// bytes in use (mallinfo2: small-block bytes in use plus mmap'd blocks); it
// falls when memory is freed. Polls run on a TimerService (a FakeClock in
// tests): the first one as soon as polling starts, then one per interval.
// Subscribe and the polls are serialised by the monitor's lock;
// SetUpdateInterval and Stop are called from one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace korvane::memory {

// One reading of the process's memory statistics.
struct MemStats {
  uint64_t Alloc = 0;      // bytes allocated to live heap objects
  uint64_t HeapArena = 0;  // bytes the allocator holds from the system (non-mmap)
  uint64_t HeapMmap = 0;   // bytes in mmap'd blocks
};

// Reads the process's statistics now (glibc mallinfo2).
MemStats ReadMemStats();

// Called with (allocated bytes, limit in bytes).
using SubscriberCallback = std::function<void(uint64_t alloc, uint64_t limit)>;
using StatsReader = std::function<MemStats()>;

class MemoryMonitor;

// One polling task; Stop makes it end before its next poll.
class monitorRunner {
 public:
  void Start(MemoryMonitor* monitor, Duration interval,
             std::function<void(uint64_t, uint64_t)> notify);
  void Stop();

 private:
  friend class MemoryMonitor;
  struct State;
  std::shared_ptr<State> state_;
};

class MemoryMonitor {
 public:
  // A monitor that has not started polling; see NewMonitor. timers null: the
  // monitor makes its own on the real clock.
  MemoryMonitor(uint64_t maxAlloc, TimerService* timers = nullptr,
                StatsReader reader = ReadMemStats);
  ~MemoryMonitor();  // stops polling
  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;

  void Subscribe(SubscriberCallback callback);
  // Equal to the current interval: nothing. Otherwise stops the current runner
  // and, when interval > 0, starts a new one.
  void SetUpdateInterval(Duration interval);
  void Stop() { SetUpdateInterval(Duration::zero()); }

  // The limit in bytes; 0: no limit, subscribers are never called.
  uint64_t MaxAlloc() const;
  void SetMaxAlloc(uint64_t bytes);
  Duration UpdateInterval() const;
  // The last reading.
  MemStats LastStats() const;

 private:
  friend class monitorRunner;

  std::unique_ptr<TimerService> own_timers_;
  TimerService* timers_;
  StatsReader reader_;
  mutable Mutex mu_;
  uint64_t maxAlloc_ KVN_GUARDED_BY(mu_);
  MemStats stats_ KVN_GUARDED_BY(mu_);
  std::vector<SubscriberCallback> subscribers_ KVN_GUARDED_BY(mu_);
  Duration interval_{0};
  std::unique_ptr<monitorRunner> runner_;
};

// A monitor with that limit, polling every 10 seconds already.
std::unique_ptr<MemoryMonitor> NewMonitor(uint64_t maxAlloc, TimerService* timers = nullptr,
                                          StatsReader reader = ReadMemStats);

}  // namespace korvane::memory
