// Copyright korvane authors.

#include "src/engine_measure.h"

#include <string_view>

#include "src/timespan.h"

namespace {

// With 0 as its argument, zend_memory_usage reports the memory the engine's allocator has handed
// out, not the size of the chunks it holds from the system.
uint64_t EngineMemory() { return static_cast<uint64_t>(zend_memory_usage(0)); }
uint64_t EnginePeak() { return static_cast<uint64_t>(kvn_memory_peak_usage()); }

// Pairs the two readers so that the shared ReadMeasure and StopMeasure read the engine's counters.
const korvane::ext::MemorySource kEngineMemory{EngineMemory, EnginePeak};

}  // namespace

// Returns the CPU reading so a caller can take the start time without reading the struct.
uint64_t kvn_measure_start(kvn_measure *measure, uint32_t flags) {
  korvane::ext::ReadMeasure(measure, flags, kEngineMemory);
  return measure->cpu;
}

void kvn_measure_stop(kvn_measure *end, kvn_measure *measure) {
  korvane::ext::StopMeasure(end, measure, kEngineMemory);
}

void kvn_measure_minit() {}

// Returns with `flags` unchanged when there is no selection, when the profile's flags lack
// timespans, or when the frame is already marked. A frame marked once is therefore never put to
// Select again.
void compute_timespan(const char *name, size_t length, uint32_t *flags) {
  korvane::ext::TimespanSelection *selection = KORVANE_G(timespans);
  if (selection == nullptr || !(KORVANE_G(profiling_flags) & KVN_FLAG_TIMESPANS) ||
      (*flags & KVN_FRAME_TIMESPAN)) {
    return;
  }
  const bool extended = (KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) != 0;
  zend_string *controller = KORVANE_G(controller_name);
  // Before any controller name is known, an empty view is passed.
  std::string_view controller_name =
      controller != nullptr ? std::string_view(ZSTR_VAL(controller), ZSTR_LEN(controller))
                            : std::string_view();
  if (selection->Select(std::string_view(name, length), extended, controller_name) ==
      korvane::ext::TimespanSelection::Outcome::kSelected) {
    *flags |= KVN_FRAME_TIMESPAN;
  }
}
