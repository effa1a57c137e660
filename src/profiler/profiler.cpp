// Copyright korvane authors.

#include "src/profiler/profiler.h"

#include <cstdlib>
#include <cstring>

#include "src/profiler/fast_clock.h"
#include "src/profiler/frame_path.h"

using korvane::ext::EdgeKey;
using korvane::ext::HashBytes;

// The state, flags and arena pointers start out aimed at the record's own fields, so the core
// works without the engine layer; those pointers are what the engine layer can point elsewhere.
// The state starts out with KVN_STATE_CLEAN set.
constinit kvn_profiler kvn_prof = {.state = &kvn_prof.own_state,
                                   .flags = &kvn_prof.own_flags,
                                   .profile_arena = &kvn_prof.own_profile_arena,
                                   .frame_arena = &kvn_prof.own_frame_arena,
                                   .own_state = KVN_STATE_CLEAN};

namespace {

// The caller name that ShouldRecordTimespan checks for a recursion-counted frame.
constexpr char kHandleRaw[] = "Symfony\\Component\\HttpKernel\\HttpKernel::handleRaw";
constexpr size_t kHandleRawLength = sizeof(kHandleRaw) - 1;

// The memory source of the core's own begin_profiling / end_profiling.
struct RecordMemory {
  static void Read(uint64_t* usage, uint64_t* peak) {
    const korvane::ext::MemorySource& memory = kvn_prof.memory;
    *usage = memory.usage != nullptr ? memory.usage() : 0;
    *peak = memory.peak != nullptr ? memory.peak() : 0;
  }
};

void ClearEdgeMemo() {
  // Zeroing makes every slot's edge null, so FindEdge's memo test fails and falls through to
  // FindEdgeByKey. Memo slots point into the edge table, so they must be cleared whenever that
  // table is rebuilt or destroyed.
  memset(korvane::ext::frames::g_edge_memo, 0, sizeof(korvane::ext::frames::g_edge_memo));
}

// The edge key of a frame: its caller's name and level, its own name and level.
EdgeKey KeyOf(const kvn_frame* f) {
  // For a root frame (no caller), the caller fields stay null and zero.
  EdgeKey key{};
  if (const kvn_frame* caller = f->prev) {
    key.caller = caller->name;
    key.caller_length = static_cast<uint32_t>(caller->length);
    key.caller_level = caller->recurse_level;
    key.caller_hash = caller->name_hash;
  }
  key.callee = f->name;
  key.callee_length = static_cast<uint32_t>(f->length);
  key.callee_level = f->recurse_level;
  key.callee_hash = f->name_hash;
  return key;
}

void AppendTimespan(const char* key, uint32_t key_length, uint64_t wall, uint64_t cpu,
                    const kvn_measure& m, uint32_t kind) {
  // Each timespan record comes from the profile arena and is zeroed. It is appended at the tail,
  // so the list keeps recording order. `count` holds the kind rather than a call count.
  auto* e = static_cast<kvn_edge*>(kvn_alloc_record(kvn_prof.profile_arena, sizeof(kvn_edge)));
  memset(e, 0, sizeof(*e));
  e->key = key;
  e->key_length = key_length;
  e->wt = static_cast<int64_t>(wall);
  e->cpu = static_cast<int64_t>(cpu);
  e->mu = static_cast<int64_t>(m.memory);
  e->pmu = static_cast<int64_t>(m.peak);
  e->cost_flags = m.flags;
  e->count = kind;
  if (kvn_prof.timespan_last != nullptr) {
    kvn_prof.timespan_last->next = e;
  } else {
    kvn_prof.timespan_first = e;
  }
  kvn_prof.timespan_last = e;
}

bool ShouldRecordTimespan(const kvn_frame* f, uint64_t wall) {
  // A frame is recorded for one of three reasons. It is flagged as a timespan. Or, outside an
  // extended sample, it is recursion-counted and its direct caller matches handleRaw by id and by
  // exact name. Or the threshold flag is set, the threshold is nonzero and the wall delta reaches
  // it: with a threshold of 250000 µs, a 300000 µs call is recorded. A threshold of 0 records
  // nothing by that rule.
  if (f->flags & KVN_FRAME_TIMESPAN) return true;
  if (!((*kvn_prof.state) & KVN_STATE_EXTENDED_SAMPLE) && (f->flags & KVN_FRAME_RECURSION_MASK) &&
      f->prev != nullptr && f->prev->id == kvn_prof.handle_raw_id &&
      f->prev->length == kHandleRawLength &&
      memcmp(f->prev->name, kHandleRaw, kHandleRawLength) == 0) {
    return true;
  }
  return ((*kvn_prof.flags) & KVN_FLAG_THRESHOLD) && kvn_prof.threshold_us != 0 &&
         wall >= kvn_prof.threshold_us;
}

// Returns the frames of a stack to the pool, leaving their recursion levels.
void DropFrames(kvn_frame* top) {
  while (top != nullptr) {
    // `prev` is read before the frame is zeroed. A frame's recursion cell is left only while the
    // recursion table still has slots.
    kvn_frame* prev = top->prev;
    if (top->depth != nullptr && kvn_prof.recursion.slots != nullptr) {
      korvane::ext::RecursionTable::LeaveCell(top->depth);
    }
    memset(top, 0, sizeof(*top));
    top->prev = kvn_prof.free_frames;
    kvn_prof.free_frames = top;
    top = prev;
  }
}

// A fiber's recursion levels count only its own open frames: parking a stack takes
// its frames out of the recursion table, resuming it puts them back.
void LeaveLevels(const kvn_frame* top) {
  for (; top != nullptr; top = top->prev) {
    if (top->depth != nullptr) korvane::ext::RecursionTable::LeaveCell(top->depth);
  }
}

void EnterLevels(const kvn_frame* top) {
  for (; top != nullptr; top = top->prev) {
    if (top->depth != nullptr) korvane::ext::RecursionTable::EnterCell(top->depth);
  }
}

// The bytes a closing frame moved: what its counter grew by since the frame began,
// or, when it did not grow, the pending bytes of TLS sockets, which then join the
// counter so that the enclosing frames count them too.
uint64_t TakeNetwork(uint64_t* counter, uint64_t* pending, uint64_t at_begin) {
  // Worked example: if the counter went from 100 to 150, `moved` is 50 and any pending bytes are
  // dropped. If the counter did not change and 30 bytes are pending, the counter grows by 30 and
  // `moved` is 30. Pending bytes are always reset when present, so only the innermost closing
  // frame claims them. Enclosing frames then see them as counter growth.
  uint64_t moved = *counter - at_begin;
  if (*pending != 0) {
    if (moved == 0) {
      *counter += *pending;
      moved = *pending;
    }
    *pending = 0;
  }
  return moved;
}

// An empty call info has no NO_PROFILE or LEAVE_OPEN bits, so each end_profiling pops the top
// frame. The loop therefore ends when the stack is empty.
void CloseOpenFrames() {
  while (kvn_prof.top != nullptr) end_profiling(kvn_call_info{});
}

// Declared ahead because EndRare calls it before its definition.
void RecordTimespan(const kvn_frame* f, const kvn_edge* edge, const kvn_measure& end);

}  // namespace

namespace korvane::ext::frames {

kvn_frame* NewFrame() {
  // The frame arena is created on first need. The arena itself can be destroyed by
  // kvn_profile_clean.
  if (*kvn_prof.frame_arena == nullptr) {
    *kvn_prof.frame_arena = kvn_alloc_heap_create(KVN_FRAME_ARENA_SIZE);
  }
  auto* f = static_cast<kvn_frame*>(kvn_alloc_record(kvn_prof.frame_arena, sizeof(kvn_frame)));
  memset(f, 0, sizeof(*f));
  return f;
}

EdgeMemo g_edge_memo[kEdgeMemoSize];

kvn_edge* FindEdgeByKey(kvn_frame* f, EdgeMemo* memo) {
  // The edge is looked up (or created) by the key's text. The memo slot is then overwritten, so a
  // colliding pair simply evicts the earlier one.
  kvn_edge* edge = kvn_prof.edges.FindOrCreate(kvn_prof.profile_arena, KeyOf(f));
  const kvn_frame* caller = f->prev;
  *memo = EdgeMemo{caller != nullptr ? caller->name : nullptr, f->name,
                   caller != nullptr ? caller->recurse_level : 0, f->recurse_level, edge};
  return edge;
}

void AddCollectorCost(kvn_edge* edge, const kvn_frame* f) {
  edge->gc_wt += static_cast<int64_t>(f->gc_cost.wall);
  edge->gc_cpu += static_cast<int64_t>(f->gc_cost.cpu);
  edge->gc_mu += static_cast<int64_t>(f->gc_cost.memory);
  edge->gc_pmu += static_cast<int64_t>(f->gc_cost.peak);
  // Collector run counts and collected objects accumulate alongside the cost.
  edge->gc_ct += f->gc_runs;
  edge->gc_num_obj += f->gc_collected;
}

void EndRare(kvn_frame* f, kvn_edge* edge, const kvn_measure& end) {
  // Network bytes are taken even when `edge` is null (an extended sample), so pending bytes still
  // join the counters for enclosing frames.
  if (kvn_prof.frame_network) {
    const uint64_t in = TakeNetwork(&kvn_prof.nw_in, &kvn_prof.nw_in_pending, f->nw_in_at_begin);
    const uint64_t out =
        TakeNetwork(&kvn_prof.nw_out, &kvn_prof.nw_out_pending, f->nw_out_at_begin);
    if (edge != nullptr) {
      edge->nw_in += static_cast<int64_t>(in);
      edge->nw_out += static_cast<int64_t>(out);
    }
  }
  // The timespan test uses the wall delta End already stored in `f->measure`.
  if (((*kvn_prof.flags) & KVN_FLAG_TIMESPANS) && ShouldRecordTimespan(f, f->measure.wall)) {
    RecordTimespan(f, edge, end);
  }
}

}  // namespace korvane::ext::frames

kvn_frame* kvn_frame_push() {
  // A pooled frame gets its bookkeeping fields reset one by one. Its name, length, hash and
  // measure keep what the frame last held, so the caller must set them.
  kvn_frame* f = kvn_prof.free_frames;
  if (f != nullptr) {
    kvn_prof.free_frames = f->prev;
    f->id = 0;
    f->flags = 0;
    f->nw_in_at_begin = f->nw_out_at_begin = 0;
    f->off_cpu_at_begin = 0;
    f->recurse_level = 0;
    f->bare = 0;
    f->depth = nullptr;
    f->last_callee = nullptr;
    f->last_callee_level = 0;
    f->last_edge = nullptr;
    f->owner = nullptr;
    f->gc_charged = 0;
  } else {
    f = korvane::ext::frames::NewFrame();
  }
  f->prev = kvn_prof.top;
  kvn_prof.top = f;
  return f;
}

void kvn_frame_pop() {
  kvn_frame* f = kvn_prof.top;
  // Popping an empty stack does nothing, and no recursion cell is left here.
  if (f == nullptr) return;
  korvane::ext::frames::PopFrame(f);
}

uint32_t kvn_compute_recurse_lvl(kvn_frame* frame, bool entering) {
  // On entry, the frame takes its id's cell and its level. On exit, it leaves the cell (if any)
  // and returns the level it got on entry.
  if (entering) {
    frame->depth = kvn_prof.recursion.Cell(frame->id);
    frame->recurse_level = korvane::ext::RecursionTable::EnterCell(frame->depth);
    return frame->recurse_level;
  }
  if (frame->depth != nullptr) korvane::ext::RecursionTable::LeaveCell(frame->depth);
  return frame->recurse_level;
}

uint64_t* kvn_recursion_cell(uint64_t id) { return kvn_prof.recursion.Cell(id); }

const char* kvn_intern_name(const char* name, size_t length, uint64_t* hash) {
  // The hash is returned so that Begin can use it instead of hashing the name again. Interned
  // names live in the profile arena.
  uint64_t h = HashBytes(name, length);
  if (hash != nullptr) *hash = h;
  return kvn_prof.names.Intern(kvn_prof.profile_arena, name, length, h);
}

kvn_call_info kvn_function_create_dup(const char* name, int64_t flags) {
  size_t length = strlen(name);
  uint64_t hash;
  const char* interned = kvn_intern_name(name, length, &hash);
  return kvn_call_info{interned, length, 0, flags, hash};
}

void begin_profiling(const kvn_call_info& info) { korvane::ext::frames::Begin<RecordMemory>(info); }

void end_profiling(const kvn_call_info& info) { korvane::ext::frames::End<RecordMemory>(info); }

void kvn_profile_collector_ran(const kvn_gc_totals& cost, uint32_t runs, uint32_t collected) {
  // Every frame on the current stack and on each parked stack is charged the full cost, so
  // collector cost is inclusive. A frame's first charge resets its accumulators, because pooled
  // frames keep stale values. End adds the cost only to frames marked as charged.
  auto charge = [&](kvn_frame* top) {
    for (kvn_frame* f = top; f != nullptr; f = f->prev) {
      if (!f->gc_charged) {
        f->gc_charged = 1;
        f->gc_runs = f->gc_collected = 0;
        f->gc_cost = {};
      }
      f->gc_cost.wall += cost.wall;
      f->gc_cost.cpu += cost.cpu;
      f->gc_cost.memory += cost.memory;
      f->gc_cost.peak += cost.peak;
      f->gc_runs += runs;
      f->gc_collected += collected;
    }
  };
  charge(kvn_prof.top);
  // Parked fiber stacks are charged too, since their calls are still open.
  for (uint32_t i = 0; i < kvn_prof.parked_count; i++) charge(kvn_prof.parked[i].top);
}

namespace {

// The start and end records of a frame selected as a timespan; `f->measure`
// holds its deltas already.
__attribute__((noinline)) void RecordTimespan(const kvn_frame* f, const kvn_edge* edge,
                                              const kvn_measure& end) {
  // The text comes from the edge's key. In an extended sample there is no edge, so the text is
  // written into the profile arena.
  const kvn_measure& m = f->measure;
  const char* text;
  uint32_t text_length;
  if (edge != nullptr) {
    text = edge->key;
    text_length = edge->key_length;
  } else {
    const EdgeKey key = KeyOf(f);
    text_length = static_cast<uint32_t>(korvane::ext::EdgeKeyTextLength(key));
    char* buffer = static_cast<char*>(kvn_alloc_alloc(kvn_prof.profile_arena, text_length + 1));
    korvane::ext::WriteEdgeKeyText(key, buffer);
    text = buffer;
  }
  kvn_measure start = m;  // deltas now; rebuild the start values from the end
  // Start values are rebuilt as end minus delta: an end wall of 5000 with a delta of 1200 gives a
  // start of 3800. CPU is wall minus off-CPU time, taken at the frame's begin for the start record
  // and now for the end record.
  start.wall = end.wall - m.wall;
  start.memory = end.memory - m.memory;
  start.peak = end.peak - m.peak;
  // The start record carries no key text; the end record carries it.
  AppendTimespan(nullptr, 0, start.wall, start.wall - f->off_cpu_at_begin, start,
                 KVN_TIMESPAN_START);
  AppendTimespan(text, text_length, end.wall, end.wall - kvn_prof.off_cpu.total, end,
                 KVN_TIMESPAN_END);
}

}  // namespace

void kvn_profile_start(uint32_t flags, uint64_t threshold_us, uint64_t request_start_us) {
  // A live profile is closed first, which also ends its open frames. The clock is re-anchored
  // before any frame reads it.
  if (*kvn_prof.profile_arena == nullptr) kvn_profile_init();  // a start outside a request
  if (kvn_prof.tables_live) kvn_profile_close();
  korvane::ext::FastClockAnchor();
  *kvn_prof.flags = flags;
  kvn_prof.frame_measure = KVN_MEASURE_CLOCK;
  if (flags & KVN_FLAG_CPU) kvn_prof.frame_measure |= KVN_MEASURE_RUSAGE;
  if (flags & KVN_FLAG_MEMORY) kvn_prof.frame_measure |= KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK;
  kvn_prof.frame_network = (flags & KVN_FLAG_NETWORK) != 0;
  // EndRare runs only when network bytes or timespans are asked for.
  kvn_prof.frame_rare = (flags & (KVN_FLAG_NETWORK | KVN_FLAG_TIMESPANS)) != 0;
  kvn_prof.top = nullptr;
  kvn_prof.off_cpu = {};
  kvn_prof.nw_in = kvn_prof.nw_out = kvn_prof.nw_in_pending = kvn_prof.nw_out_pending = 0;
  kvn_prof.timespan_first = kvn_prof.timespan_last = nullptr;
  kvn_prof.parked_count = 0;
  kvn_prof.edges.Init(KVN_EDGE_TABLE_SIZE);
  // The memo is cleared because the edge table was just rebuilt.
  ClearEdgeMemo();
  kvn_prof.recursion.Init(32);
  kvn_prof.names.Init(1024);
  kvn_prof.tables_live = true;
  if (*kvn_prof.frame_arena == nullptr) {
    *kvn_prof.frame_arena = kvn_alloc_heap_create(KVN_FRAME_ARENA_SIZE);
  }
  // The name buffer is reallocated only when it is too small. If malloc fails, the capacity
  // becomes 0.
  if (kvn_prof.name_capacity < KVN_NAME_BUFFER_ROOM) {
    free(kvn_prof.name_buffer);
    kvn_prof.name_buffer = static_cast<char*>(malloc(KVN_NAME_BUFFER_ROOM));
    kvn_prof.name_capacity = kvn_prof.name_buffer ? KVN_NAME_BUFFER_ROOM : 0;
  }
  kvn_prof.threshold_us = threshold_us;
  *kvn_prof.state = (*kvn_prof.state | KVN_STATE_PROFILING) & ~KVN_STATE_CLEAN;

  // "main()" is the root frame and stays open until the stop.
  begin_profiling(kvn_function_create_dup("main()", 0));
  kvn_frame* main_frame = kvn_prof.top;

  // On a late start, main's start wall is moved back by the time since the request began, clamped
  // to 0. A "pre-controller-detection" timespan frame then copies main's measure and is closed at
  // once, so it spans from the request start to now. For example, a request 40 ms old gives it
  // about 40000 µs. The bit is then cleared, so it applies only to this start.
  if (*kvn_prof.state & KVN_STATE_LATE_START) {
    uint64_t now = korvane::ext::TimeOfDayMicros();
    uint64_t back = now > request_start_us ? now - request_start_us : 0;
    main_frame->measure.wall -= back;
    begin_profiling(kvn_function_create_dup("pre-controller-detection", KVN_FRAME_TIMESPAN));
    kvn_prof.top->measure = main_frame->measure;
    end_profiling(kvn_call_info{});
    *kvn_prof.state &= ~KVN_STATE_LATE_START;
  }
  // Off-CPU tracking starts from main's start time.
  kvn_prof.off_cpu.last_increase = main_frame->measure.wall;
  kvn_prof.main_start = main_frame->measure;
}

void kvn_profile_stop() {
  CloseOpenFrames();
  // Calls still open in suspended fibers end here too, each on its own stack, so
  // that "main()" is recorded even when the stop comes from inside a fiber.
  while (kvn_prof.parked_count > 0) {
    // Parked stacks are closed from the last one parked. Their recursion levels are re-entered
    // first, because parking left them.
    kvn_prof.top = kvn_prof.parked[--kvn_prof.parked_count].top;
    EnterLevels(kvn_prof.top);
    CloseOpenFrames();
  }
}

void kvn_profile_close() {
  kvn_profile_stop();
  // Tables are destroyed only while live; the rest of the reset runs every time. Timespan records
  // live in the arena, so only the list head is dropped.
  if (kvn_prof.tables_live) {
    kvn_prof.recursion.Destroy();
    kvn_prof.edges.Destroy();
    ClearEdgeMemo();
    kvn_prof.names.Destroy();
    kvn_prof.tables_live = false;
  }
  kvn_prof.timespan_first = kvn_prof.timespan_last = nullptr;
  free(kvn_prof.name_buffer);
  kvn_prof.name_buffer = nullptr;
  kvn_prof.name_capacity = 0;
  kvn_prof.off_cpu = {};
  kvn_prof.threshold_us = 0;
  kvn_prof.main_start = {};
  *kvn_prof.flags = 0;
  kvn_prof.frame_measure = 0;
  kvn_prof.frame_network = kvn_prof.frame_rare = false;
  *kvn_prof.state = (*kvn_prof.state | KVN_STATE_CLEAN) & ~KVN_STATE_PROFILING;
}

void kvn_profile_init() {
  // Creates the profile arena only once.
  if (*kvn_prof.profile_arena == nullptr) {
    *kvn_prof.profile_arena = kvn_alloc_heap_create(KVN_PROFILE_ARENA_SIZE);
  }
}

void kvn_profile_clean() {
  if (kvn_prof.tables_live) kvn_profile_close();  // names and edges live in the arena
  // Kept for the process's next profile: a request that profiles nothing never
  // makes one, and a worker that profiles does not make one each time.
  kvn_alloc_heap_rewind(kvn_prof.profile_arena);
  // Frames lived in the frame arena, so the free list and the stack are nulled once it is
  // destroyed.
  kvn_alloc_heap_destroy(kvn_prof.frame_arena);
  kvn_prof.free_frames = nullptr;
  kvn_prof.top = nullptr;
  kvn_prof.parked_count = 0;
  free(kvn_prof.parked);
  kvn_prof.parked = nullptr;
  kvn_prof.parked_capacity = 0;
}

void kvn_profile_fiber_switch(const void* from, const void* to, bool from_finished) {
  // Does nothing without a live profile. Otherwise the outgoing stack is dropped if its fiber
  // finished, or else parked under `from`. The stack parked for `to` is then restored. With no
  // parked stack for `to`, the fiber starts with an empty stack.
  if (!kvn_prof.tables_live) return;
  kvn_frame* from_top = kvn_prof.top;
  kvn_prof.top = nullptr;
  if (from_finished) {
    DropFrames(from_top);  // a finished fiber has closed its frames; drop any leftover
  } else if (from_top != nullptr) {
    if (kvn_prof.parked_count == kvn_prof.parked_capacity) {
      // Capacity grows as 8, 16, 32, and so on.
      uint32_t capacity = kvn_prof.parked_capacity ? kvn_prof.parked_capacity * 2 : 8;
      void* grown = realloc(kvn_prof.parked, capacity * sizeof(kvn_parked_stack));
      if (grown == nullptr) {
        DropFrames(from_top);  // no room to park: lose these frames, keep the rest right
        from_top = nullptr;
      } else {
        kvn_prof.parked = static_cast<kvn_parked_stack*>(grown);
        kvn_prof.parked_capacity = capacity;
      }
    }
    if (from_top != nullptr) {
      // Leaving the levels makes recursion counts cover only the running fiber's open frames.
      LeaveLevels(from_top);
      kvn_prof.parked[kvn_prof.parked_count++] = {from, from_top};
    }
  }
  for (uint32_t i = 0; i < kvn_prof.parked_count; i++) {
    if (kvn_prof.parked[i].context == to) {
      kvn_prof.top = kvn_prof.parked[i].top;
      EnterLevels(kvn_prof.top);
      // The slot is refilled with the last parked stack, so parked order is not kept.
      kvn_prof.parked[i] = kvn_prof.parked[--kvn_prof.parked_count];
      break;
    }
  }
}
