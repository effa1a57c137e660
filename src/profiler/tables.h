// Copyright korvane authors.
//
// The hash tables of one profile, in plain C++ so that unit tests reach them: the
// name table (interns call names in the profile arena, so a name is copied once per
// profile and not once per call), the edge table (one kvn_edge per caller/callee
// key, kept in insertion order because that order is printed) and the recursion
// table (function id -> current depth). Slot arrays come from the system heap and
// are sized up front, so a profile in steady state allocates nothing per call; the
// names, keys and edges themselves live in the profile arena. All tables are plain
// aggregates (no constructors: they sit in the process-wide profiler record) owned
// by that record; one request thread, no locking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/arena.h"

// The aggregate of one caller and callee key. The first fields follow the
// profile's value order (collector cost, collector counts, cost, network, calls).
struct kvn_edge {
  const char* key;  // "caller==>callee" (levels included), zero-terminated, in the arena
  uint32_t key_length;
  int64_t gc_wt, gc_cpu, gc_mu, gc_pmu, gc_flags;
  uint32_t gc_ct;
  uint32_t gc_num_obj;
  int64_t wt, cpu, mu, pmu, cost_flags;
  int64_t nw_in;
  int64_t nw_out;
  uint32_t count;
  // Identity of the key without rebuilding its text on every call.
  uint64_t hash;
  const char* caller;  // interned name, or null for a root frame
  const char* callee;  // interned name
  uint32_t caller_length, callee_length;
  uint32_t caller_level, callee_level;
  kvn_edge* next;  // insertion order
};

namespace korvane::ext {

// 64-bit hash of a byte string (not the engine's hash: only used for our tables).
uint64_t HashBytes(const char* data, size_t length);

struct NameTable {
  struct Slot {
    uint64_t hash;
    const char* name;  // interned copy, zero-terminated
    uint32_t length;
  };
  Slot* slots;
  uint32_t capacity;  // power of two
  uint32_t size;

  void Init(uint32_t initial_capacity);
  void Destroy();
  // The arena copy of name (copied on first sight). `hash` is HashBytes(name).
  const char* Intern(kvn_alloc_heap** arena, const char* name, size_t length, uint64_t hash);
};

struct EdgeKey {
  const char* caller;  // null for a root frame
  uint32_t caller_length;
  uint32_t caller_level;
  uint64_t caller_hash;
  const char* callee;
  uint32_t callee_length;
  uint32_t callee_level;
  uint64_t callee_hash;
};

struct EdgeTable {
  kvn_edge** slots;
  uint32_t capacity;  // power of two
  uint32_t size;
  kvn_edge* first;  // insertion order
  kvn_edge* last;

  void Init(uint32_t initial_capacity);
  void Destroy();
  // Finds the edge of key or creates it zeroed (with its key text) in the arena.
  kvn_edge* FindOrCreate(kvn_alloc_heap** arena, const EdgeKey& key);
  // The edge whose key text is `key`, or null (tests and the profile writer).
  const kvn_edge* Find(const char* key) const;
};

// Writes the text of an edge key ("a@1==>b"); returns its length. `out` needs
// EdgeKeyTextLength(key) + 1 bytes.
size_t EdgeKeyTextLength(const EdgeKey& key);
size_t WriteEdgeKeyText(const EdgeKey& key, char* out);

struct RecursionTable {
  // An id stays in the table once seen (a profile has as many as it has distinct
  // functions): entering and leaving then only count, with no removal work. Each
  // id's count lives in a cell that never moves, so a frame (and a cached call
  // name) keeps its cell and leaves without a look-up.
  struct Slot {
    uint64_t id;
    uint64_t* open;  // frames of this id open now; the depth is open - 1; null: free
  };
  struct Block;  // cells, allocated in blocks
  Slot* slots;
  uint32_t capacity;  // power of two
  uint32_t size;
  Block* blocks;

  void Init(uint32_t initial_capacity);
  void Destroy();
  // The cell of id, added with no open frame on first sight. Inline: a seen id is
  // the rule.
  uint64_t* Cell(uint64_t id) {
    const uint32_t mask = capacity - 1;
    for (uint32_t i = SlotOf(id) & mask; slots[i].open != nullptr; i = (i + 1) & mask) {
      if (slots[i].id == id) return slots[i].open;
    }
    return Add(id);
  }
  // Entering: an id with open frames gets depth + 1, which is returned; else 0.
  static uint32_t EnterCell(uint64_t* cell) { return static_cast<uint32_t>((*cell)++); }
  // Leaving: the depth goes down by one (no open frame left: the id is absent).
  static void LeaveCell(uint64_t* cell) {
    if (*cell > 0) --*cell;
  }
  uint32_t Enter(uint64_t id) { return EnterCell(Cell(id)); }
  void Leave(uint64_t id) {
    const uint32_t mask = capacity - 1;
    for (uint32_t i = SlotOf(id) & mask; slots[i].open != nullptr; i = (i + 1) & mask) {
      if (slots[i].id == id) return LeaveCell(slots[i].open);
    }
  }
  // Depth of id, or -1 when it has no open frame (tests).
  int64_t DepthForTest(uint64_t id) const;

  // Ids are hashes already (the engine's or ours): fold them instead of mixing.
  static uint32_t SlotOf(uint64_t id) { return static_cast<uint32_t>(id ^ (id >> 29)); }
  // Cell of an id not in the table: adds it with no open frame.
  uint64_t* Add(uint64_t id);
};

}  // namespace korvane::ext
