// Copyright korvane authors.
//
// The frame path of a profiled call: what begin_profiling and end_profiling do,
// inline, so that the engine hooks run it with no call in between. Everything a
// profile's flags decide is read from the record once per frame (set at the
// profile's start); the rare work (a new edge, network bytes, timespans,
// collector runs) is out of line in profiler.cpp. `Memory` reads the engine's
// memory counters: the engine layer calls the engine directly, the core's own
// begin_profiling / end_profiling go through `kvn_prof.memory`.
#pragma once

#include "src/profiler/fast_clock.h"
#include "src/profiler/profiler.h"

namespace korvane::ext::frames {

// Edges by the addresses of their interned caller and callee names and levels:
// a call repeated from the same caller finds its edge without hashing the key.
// Filled only from look-ups by the key's text, so a name text at two addresses
// still maps to its one edge. Emptied with the edge table.
struct EdgeMemo {
  const char* caller;
  const char* callee;
  uint32_t caller_level, callee_level;
  kvn_edge* edge;
};
inline constexpr size_t kEdgeMemoSize = 1024;
extern EdgeMemo g_edge_memo[kEdgeMemoSize];

// Out of line (profiler.cpp).
kvn_frame* NewFrame();  // the pool is empty: a zeroed frame from the frame arena
// The edge of a closing frame by its key's text (created when new), remembered in
// `memo`.
kvn_edge* FindEdgeByKey(kvn_frame* f, EdgeMemo* memo);
// Network bytes and timespans of a closing frame (`edge` is null in an extended
// sample); `end` is the end measure, `f->measure` holds the deltas.
void EndRare(kvn_frame* f, kvn_edge* edge, const kvn_measure& end);
void AddCollectorCost(kvn_edge* edge, const kvn_frame* f);

// The memory and peak readings of a frame measure come together (a profile asks
// for both or for neither).
template <typename Memory>
__attribute__((always_inline)) inline void ReadMeasure(kvn_measure* m, uint32_t flags) {
  m->flags = flags;
  m->wall = FastClockMicros();
  m->cpu = (flags & KVN_MEASURE_RUSAGE) ? ResourceUsageMicros() : m->wall;
  if (flags & KVN_MEASURE_MEMORY) {
    Memory::Read(&m->memory, &m->peak);
  } else {
    m->memory = m->peak = 0;
  }
}

template <typename Memory>
__attribute__((always_inline)) inline void Begin(const kvn_call_info& info) {
  if (info.flags & KVN_FRAME_NO_PROFILE) return;
  kvn_frame* f = kvn_prof.free_frames;
  if (__builtin_expect(f != nullptr, 1)) {
    kvn_prof.free_frames = f->prev;
  } else {
    f = NewFrame();
  }
  f->prev = kvn_prof.top;
  kvn_prof.top = f;
  f->name = info.name;
  f->length = info.length;
  f->id = info.id;
  f->flags = info.flags;
  f->name_hash = info.hash != 0 ? info.hash : HashBytes(info.name, info.length);
  f->bare = 0;
  f->gc_charged = 0;
  f->last_callee = nullptr;
  f->last_edge = nullptr;
  f->owner = nullptr;
  if (info.flags & KVN_FRAME_RECURSION_MASK) {
    uint64_t* depth = info.depth != nullptr ? info.depth : kvn_prof.recursion.Cell(info.id);
    f->depth = depth;
    f->recurse_level = RecursionTable::EnterCell(depth);
  } else {
    f->depth = nullptr;
    f->recurse_level = 0;
  }
  uint32_t mflags = kvn_prof.frame_measure;
  if (info.flags & KVN_FRAME_NO_CPU) mflags &= ~uint32_t{KVN_MEASURE_RUSAGE};
  // Without the CPU flag no frame reads the resource usage, so the total stays 0.
  f->off_cpu_at_begin = kvn_prof.off_cpu.total;
  if (__builtin_expect(kvn_prof.frame_network, 0)) {
    f->nw_in_at_begin = kvn_prof.nw_in;
    f->nw_out_at_begin = kvn_prof.nw_out;
  }
  ReadMeasure<Memory>(&f->measure, mflags);
}

// The edge of a closing frame whose caller's last edge is another: by the memo,
// else by the key's text; it becomes the caller's last edge.
__attribute__((always_inline)) inline kvn_edge* FindEdge(kvn_frame* f) {
  kvn_frame* caller = f->prev;
  const char* caller_name = caller != nullptr ? caller->name : nullptr;
  const uint32_t caller_level = caller != nullptr ? caller->recurse_level : 0;
  const uintptr_t h = (reinterpret_cast<uintptr_t>(caller_name) ^
                       reinterpret_cast<uintptr_t>(f->name) * 0x9E3779B1u) >>
                          4 ^
                      (caller_level * 0x85EBCA6Bu) ^ (f->recurse_level << 5);
  EdgeMemo* memo = &g_edge_memo[(h ^ (h >> 12)) & (kEdgeMemoSize - 1)];
  kvn_edge* edge;
  if (memo->callee == f->name && memo->caller == caller_name &&
      memo->caller_level == caller_level && memo->callee_level == f->recurse_level &&
      memo->edge != nullptr) {
    edge = memo->edge;
  } else {
    edge = FindEdgeByKey(f, memo);
  }
  if (caller != nullptr) {
    caller->last_callee = f->name;
    caller->last_callee_level = f->recurse_level;
    caller->last_edge = edge;
  }
  return edge;
}

__attribute__((always_inline)) inline void PopFrame(kvn_frame* f) {
  kvn_prof.top = f->prev;
  f->prev = kvn_prof.free_frames;
  kvn_prof.free_frames = f;
}

template <typename Memory>
__attribute__((always_inline)) inline void End(const kvn_call_info& info) {
  kvn_frame* f = kvn_prof.top;
  if (f == nullptr || (info.flags & (KVN_FRAME_NO_PROFILE | KVN_FRAME_LEAVE_OPEN))) return;
  if (f->bare) {  // never measured: nothing to record
    PopFrame(f);
    return;
  }
  kvn_measure end;
  ReadMeasure<Memory>(&end, f->measure.flags);
  kvn_measure& m = f->measure;
  m.wall = end.wall - m.wall;
  m.cpu = end.cpu - m.cpu;
  m.memory = end.memory - m.memory;
  m.peak = end.peak - m.peak;
  m.cpu = CorrectCpu(m.wall, m.cpu, f->off_cpu_at_begin, end.wall, &kvn_prof.off_cpu);

  kvn_edge* edge = nullptr;
  if (!((*kvn_prof.state) & KVN_STATE_EXTENDED_SAMPLE)) {
    const kvn_frame* caller = f->prev;
    // A caller's last callee is set together with its edge.
    if (caller != nullptr && caller->last_callee == f->name &&
        caller->last_callee_level == f->recurse_level) {
      edge = caller->last_edge;
    } else {
      edge = FindEdge(f);
    }
    edge->count++;
    edge->wt += static_cast<int64_t>(m.wall);
    edge->cpu += static_cast<int64_t>(m.cpu);
    edge->mu += static_cast<int64_t>(m.memory);
    edge->pmu += static_cast<int64_t>(m.peak);
    if (__builtin_expect(f->gc_charged != 0, 0)) AddCollectorCost(edge, f);
  }
  if (__builtin_expect(kvn_prof.frame_rare, 0)) EndRare(f, edge, end);
  if (f->depth != nullptr) RecursionTable::LeaveCell(f->depth);
  PopFrame(f);
}

}  // namespace korvane::ext::frames
