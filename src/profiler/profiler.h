// Copyright korvane authors.
//
// The profiling core: the open-frame stack and its pool, call descriptors, the
// edge, name and recursion tables of one profile, the timespan list, and the start,
// stop and close of a profile. Plain C++ without engine headers, so unit tests drive
// it directly; the engine layer (engine_call_hooks.cpp, engine_observers.cpp)
// describes calls and calls begin_profiling / end_profiling around them. All state sits in the one
// process-wide record `kvn_prof` (a plain aggregate: no global constructors in the
// shared object). Per-request members are reset by kvn_profile_init / _clean, per-
// profile members by kvn_profile_start / kvn_profile_close. One request thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/arena.h"
#include "src/measure.h"
#include "src/profiler/flags.h"
#include "src/profiler/tables.h"

inline constexpr size_t KVN_PROFILE_ARENA_SIZE = 2097152;
inline constexpr size_t KVN_FRAME_ARENA_SIZE = 2560;
inline constexpr size_t KVN_NAME_BUFFER_ROOM = 2097152;
inline constexpr uint32_t KVN_EDGE_TABLE_SIZE = 8192;

// What every hook and wrapper hands to begin_profiling and end_profiling.
struct kvn_call_info {
  const char* name;  // interned in the profile arena (or a fixed text)
  uint64_t length;
  uint64_t id;  // identifies the function for recursion counting
  int64_t flags;
  uint64_t hash;    // HashBytes of the name; 0: begin_profiling computes it
  uint64_t* depth;  // recursion cell of id (RecursionTable::Cell); null: looked up
};

// Cost of collector runs: wall, CPU, memory, peak, flags.
struct kvn_gc_totals {
  uint64_t wall, cpu, memory, peak, flags;
};

struct kvn_frame {
  kvn_measure measure;  // start values while open
  const char* name;
  uint64_t length;
  uint64_t id;
  int64_t flags;
  uint64_t nw_in_at_begin;   // read only when the profile counts network bytes
  uint64_t nw_out_at_begin;  // (set at begin then)
  kvn_frame* prev;           // enclosing frame
  uint64_t off_cpu_at_begin;
  uint32_t recurse_level;
  uint32_t bare;       // light mode: only the name, no measure, no edge
  uint64_t name_hash;  // HashBytes(name): identity in the edge table
  uint64_t* depth;     // recursion cell of id while it counts recursion, else null
  // The edge of this frame's last closed callee: calls in a loop skip the lookup.
  // Names are interned per profile, so equal pointers mean equal names.
  const char* last_callee;
  uint32_t last_callee_level;
  kvn_edge* last_edge;
  // The engine call this frame stands for, where the hooks are told of a call's
  // end apart from its start (engine observers): only that call's end closes it.
  const void* owner;
  // Collector runs while the frame was open, charged by the collector wrapper to
  // every open frame (runs are rare; a frame that saw none costs nothing).
  uint32_t gc_charged;
  uint32_t gc_runs;
  uint32_t gc_collected;
  kvn_gc_totals gc_cost;
};

// The open frames of one suspended fiber.
struct kvn_parked_stack {
  const void* context;
  kvn_frame* top;
};

struct kvn_profiler {
  // The state and flag words and the two arenas live in the extension's globals,
  // where tracing, the probe and the request clean-up reach them too; the engine
  // layer points these there. Tests use the own_* members.
  uint32_t* state;  // KVN_STATE_*
  uint32_t* flags;  // KVN_FLAG_*
  kvn_alloc_heap** profile_arena;
  kvn_alloc_heap** frame_arena;
  uint32_t own_state, own_flags;
  kvn_alloc_heap *own_profile_arena, *own_frame_arena;

  kvn_frame* top;
  kvn_frame* free_frames;
  bool tables_live;  // the tables below exist (from start to close)
  korvane::ext::NameTable names;
  korvane::ext::EdgeTable edges;
  korvane::ext::RecursionTable recursion;
  char* name_buffer;  // call names are assembled here
  size_t name_capacity;
  korvane::ext::OffCpu off_cpu;
  uint64_t threshold_us;
  kvn_measure main_start;    // start measure of "main()" (moved back by a late start)
  kvn_edge* timespan_first;  // timespan list: kind 2 = start, 4 = end
  kvn_edge* timespan_last;
  uint64_t handle_raw_id;  // id of the framework request handler's name
  // Sources outside the core, set by the engine layer.
  korvane::ext::MemorySource memory;
  uint64_t nw_in, nw_out;  // raised by network accounting
  // Bytes of TLS sockets, not yet given to a frame: the next frame to close takes
  // them (and so do its callers, through nw_in and nw_out).
  uint64_t nw_in_pending, nw_out_pending;
  // From the profile's flags, fixed while it runs: the measure of a frame
  // (KVN_MEASURE_*; without the resource usage for no-CPU frames) and whether
  // frames count network bytes or may be timespans (the rare work at a frame's end).
  uint32_t frame_measure;
  bool frame_network;
  bool frame_rare;
  // Fibers: the frame stacks of suspended fibers.
  kvn_parked_stack* parked;
  uint32_t parked_count, parked_capacity;
};

extern kvn_profiler kvn_prof;

inline bool kvn_profile_running() { return (*kvn_prof.state & KVN_STATE_PROFILING) != 0; }

// Frame pool: take a zeroed frame and push it / pop the top frame into the pool.
kvn_frame* kvn_frame_push();
void kvn_frame_pop();

void begin_profiling(const kvn_call_info& info);
void end_profiling(const kvn_call_info& info);

// Enters or leaves the recursion level of frame's id; entering returns the level.
uint32_t kvn_compute_recurse_lvl(kvn_frame* frame, bool entering);

// The recursion cell of a function id in the running profile (see kvn_call_info).
uint64_t* kvn_recursion_cell(uint64_t id);

// A collector run (the collector wrapper): its cost and the engine's run and
// collected-object counts it added go to every open frame, suspended fibers' too.
void kvn_profile_collector_ran(const kvn_gc_totals& cost, uint32_t runs, uint32_t collected);

// A descriptor for a fixed name, copied into the profile arena; id 0.
kvn_call_info kvn_function_create_dup(const char* name, int64_t flags);

// The arena copy of a name assembled by a call namer (copied once per profile);
// `hash` (may be null) receives HashBytes of the name.
const char* kvn_intern_name(const char* name, size_t length, uint64_t* hash = nullptr);

// The profile steps that need no engine: the tables, "main()", the late start
// (back to request_start_us, time of day) and the off-CPU clock. The caller has
// checked that no profile runs.
void kvn_profile_start(uint32_t flags, uint64_t threshold_us, uint64_t request_start_us);
// Closes every open frame, also those of suspended fibers.
void kvn_profile_stop();
// Closes the profile: stop, then drop the tables and mark it clean.
void kvn_profile_close();
// The profile arena is made by the first profile of the process (kvn_profile_init,
// reached from kvn_profile_start); request clean-up rewinds it for the next one.
void kvn_profile_init();
void kvn_profile_clean();

// Fiber switch: parks the open frames of `from` and restores those of `to`. A
// finished fiber's frames are dropped.
void kvn_profile_fiber_switch(const void* from, const void* to, bool from_finished);
