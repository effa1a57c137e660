// Copyright korvane authors.

#include "src/profiler/tables.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::ext {
namespace {

// Per-profile hash tables: a name interner, an edge table and a recursion-depth table, each
// open-addressed with linear probing, a slot chosen by the low bits of a 64-bit hash masked by
// capacity - 1 (so capacities must be powers of two), and grown by doubling to keep the load at
// most one half. HashBytes and CombineKey make those hashes. Edges are also chained in first-seen
// order through first, last and next, which Find and callers walk. Recursion depth cells sit in
// separate blocks, so their addresses survive a rehash and callers can keep them. A failed calloc
// writes a message to stderr and aborts.
void* CallocOrDie(size_t count, size_t size) {
  void* p = calloc(count, size);
  if (p == nullptr) {
    static const char kMessage[] = "korvane: out of memory for the profile tables\n";
    (void)!write(2, kMessage, sizeof(kMessage) - 1);
    abort();
  }
  return p;
}

// Multiplies into 128 bits and folds the high half into the low half with XOR.
uint64_t Mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kSeed0 = 0xa0761d6478bd642full;
constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbull;

uint64_t CombineKey(const EdgeKey& k) {
  // Folds the caller hash and level first, then the callee hash with callee level (high 32 bits)
  // and length (low 32 bits), so the key text is never hashed again.
  uint64_t h = Mix(k.caller_hash ^ kSeed0, (uint64_t{k.caller_level} << 1 | 1) ^ kSeed1);
  return Mix(h ^ k.callee_hash, (uint64_t{k.callee_level} << 32 | k.callee_length) ^ kSeed0);
}

bool SameName(const char* a, uint32_t alen, const char* b, uint32_t blen) {
  // Equal pointers mean equal text because names are interned; two null callers (root edges) also
  // match.
  if (a == b) return alen == blen;
  if (a == nullptr || b == nullptr || alen != blen) return false;
  return memcmp(a, b, alen) == 0;
}

// Digit count, at least 1: 0 gives 1, 123 gives 3.
size_t DecimalLength(uint32_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

// Digits are produced last first into tmp, then copied out in order; 10 bytes hold any uint32_t.
// No terminator is written.
char* WriteDecimal(char* out, uint32_t v) {
  char tmp[10];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// Level 0 writes the bare name; "f" at level 1 gives "f@1".
char* WriteName(char* out, const char* name, uint32_t length, uint32_t level) {
  memcpy(out, name, length);
  out += length;
  if (level != 0) {
    *out++ = '@';
    out = WriteDecimal(out, level);
  }
  return out;
}

}  // namespace

uint64_t HashBytes(const char* data, size_t length) {
  // The length is mixed into the seed, and the remaining tail length into the final step; an
  // 11-byte name is one 8-byte block plus a zero-padded 3-byte tail.
  uint64_t h = kSeed0 ^ (length * kSeed1);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  while (length >= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    h = Mix(h ^ v, kSeed1);
    p += 8;
    length -= 8;
  }
  uint64_t tail = 0;
  memcpy(&tail, p, length);
  return Mix(h ^ tail, kSeed0 ^ length);
}

// ---- NameTable ----

void NameTable::Init(uint32_t initial_capacity) {
  capacity = initial_capacity;
  size = 0;
  slots = static_cast<Slot*>(CallocOrDie(capacity, sizeof(Slot)));
}

void NameTable::Destroy() {
  free(slots);
  slots = nullptr;
  capacity = size = 0;
}

const char* NameTable::Intern(kvn_alloc_heap** arena, const char* name, size_t length,
                              uint64_t hash) {
  // Probing stops at the first empty slot; a hit must match hash, length and bytes.
  uint32_t mask = capacity - 1;
  for (uint32_t i = static_cast<uint32_t>(hash) & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.name == nullptr) break;
    if (s.hash == hash && s.length == length && memcmp(s.name, name, length) == 0) return s.name;
  }
  // Growth only on a miss: with capacity 8 and 4 names, a fifth gives 10 > 8, so capacity becomes
  // 16; Init resets size, and the loop counts the names back.
  if ((size + 1) * 2 > capacity) {  // keep the load at most one half
    Slot* old = slots;
    uint32_t old_capacity = capacity;
    Init(capacity * 2);
    mask = capacity - 1;
    for (uint32_t j = 0; j < old_capacity; j++) {
      if (old[j].name == nullptr) continue;
      uint32_t i = static_cast<uint32_t>(old[j].hash) & mask;
      while (slots[i].name != nullptr) i = (i + 1) & mask;
      slots[i] = old[j];
      size++;
    }
    free(old);
  }
  // The slot is searched again because a growth changed the mask.
  uint32_t i = static_cast<uint32_t>(hash) & mask;
  while (slots[i].name != nullptr) i = (i + 1) & mask;
  // The string lives in the profile arena; Destroy frees only the slot array.
  const char* copy = kvn_alloc_strndup(arena, name, length);
  slots[i] = Slot{hash, copy, static_cast<uint32_t>(length)};
  size++;
  return copy;
}

// ---- EdgeTable ----

void EdgeTable::Init(uint32_t initial_capacity) {
  capacity = initial_capacity;
  size = 0;
  slots = static_cast<kvn_edge**>(CallocOrDie(capacity, sizeof(kvn_edge*)));
  first = last = nullptr;
}

void EdgeTable::Destroy() {
  free(slots);
  slots = nullptr;
  capacity = size = 0;
  first = last = nullptr;
}

size_t EdgeKeyTextLength(const EdgeKey& k) {
  // "f"@1 calling "f"@2 gives "f@1==>f@2": 3 + 3 + 3 = 9 characters, without the terminator.
  size_t n = k.callee_length + (k.callee_level ? 1 + DecimalLength(k.callee_level) : 0);
  if (k.caller != nullptr) {
    n += k.caller_length + 3 + (k.caller_level ? 1 + DecimalLength(k.caller_level) : 0);
  }
  return n;
}

size_t WriteEdgeKeyText(const EdgeKey& k, char* out) {
  char* p = out;
  // A null caller gives a root edge whose key is the callee alone, such as "main()".
  if (k.caller != nullptr) {
    p = WriteName(p, k.caller, k.caller_length, k.caller_level);
    memcpy(p, "==>", 3);
    p += 3;
  }
  p = WriteName(p, k.callee, k.callee_length, k.callee_level);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

kvn_edge* EdgeTable::FindOrCreate(kvn_alloc_heap** arena, const EdgeKey& k) {
  uint64_t hash = CombineKey(k);
  uint32_t mask = capacity - 1;
  uint32_t i = static_cast<uint32_t>(hash) & mask;
  for (; slots[i] != nullptr; i = (i + 1) & mask) {
    kvn_edge* e = slots[i];
    if (e->hash == hash && e->caller_level == k.caller_level && e->callee_level == k.callee_level &&
        SameName(e->callee, e->callee_length, k.callee, k.callee_length) &&
        SameName(e->caller, e->caller_length, k.caller, k.caller_length)) {
      return e;
    }
  }
  // After a growth the probe position i is recomputed, since the miss was found under the old
  // mask.
  if ((size + 1) * 2 > capacity) {
    kvn_edge** old = slots;
    uint32_t old_capacity = capacity;
    capacity *= 2;
    slots = static_cast<kvn_edge**>(CallocOrDie(capacity, sizeof(kvn_edge*)));
    mask = capacity - 1;
    for (uint32_t j = 0; j < old_capacity; j++) {
      if (old[j] == nullptr) continue;
      uint32_t n = static_cast<uint32_t>(old[j]->hash) & mask;
      while (slots[n] != nullptr) n = (n + 1) & mask;
      slots[n] = old[j];
    }
    free(old);
    i = static_cast<uint32_t>(hash) & mask;
    while (slots[i] != nullptr) i = (i + 1) & mask;
  }
  // The edge is zeroed and keeps the caller and callee pointers as given; only the key text is
  // built here, one byte longer for its terminator.
  auto* e = static_cast<kvn_edge*>(kvn_alloc_record(arena, sizeof(kvn_edge)));
  memset(e, 0, sizeof(*e));
  size_t text_length = EdgeKeyTextLength(k);
  char* text = static_cast<char*>(kvn_alloc_alloc(arena, text_length + 1));
  WriteEdgeKeyText(k, text);
  e->key = text;
  e->key_length = static_cast<uint32_t>(text_length);
  e->hash = hash;
  e->caller = k.caller;
  e->caller_length = k.caller_length;
  e->caller_level = k.caller_level;
  e->callee = k.callee;
  e->callee_length = k.callee_length;
  e->callee_level = k.callee_level;
  slots[i] = e;
  size++;
  // Appending at last keeps the list in first-seen order, whatever the slot order.
  if (last != nullptr) {
    last->next = e;
  } else {
    first = e;
  }
  last = e;
  return e;
}

// Linear walk over the list by key text, so its cost grows with size.
const kvn_edge* EdgeTable::Find(const char* key) const {
  size_t length = strlen(key);
  for (const kvn_edge* e = first; e != nullptr; e = e->next) {
    if (e->key_length == length && memcmp(e->key, key, length) == 0) return e;
  }
  return nullptr;
}

// ---- RecursionTable ----

struct RecursionTable::Block {
  // Blocks are linked newest first and freed by Destroy.
  Block* next;
  uint32_t used;
  uint64_t cells[254];
};

void RecursionTable::Init(uint32_t initial_capacity) {
  capacity = initial_capacity;
  size = 0;
  slots = static_cast<Slot*>(CallocOrDie(capacity, sizeof(Slot)));
  blocks = nullptr;
}

void RecursionTable::Destroy() {
  free(slots);
  slots = nullptr;
  capacity = size = 0;
  while (blocks != nullptr) {
    Block* next = blocks->next;
    free(blocks);
    blocks = next;
  }
}

// Does not check whether id is present; callers add an id once.
uint64_t* RecursionTable::Add(uint64_t id) {
  if ((size + 1) * 2 > capacity) {
    Slot* old = slots;
    uint32_t old_capacity = capacity;
    capacity *= 2;
    slots = static_cast<Slot*>(CallocOrDie(capacity, sizeof(Slot)));
    for (uint32_t j = 0; j < old_capacity; j++) {
      if (old[j].open == nullptr) continue;
      uint32_t n = SlotOf(old[j].id) & (capacity - 1);
      while (slots[n].open != nullptr) n = (n + 1) & (capacity - 1);
      slots[n] = old[j];
    }
    free(old);
  }
  // A new zeroed block is pushed when the head block's 254 cells are used, so a fresh cell starts
  // at 0.
  if (blocks == nullptr || blocks->used == sizeof(blocks->cells) / sizeof(blocks->cells[0])) {
    auto* block = static_cast<Block*>(CallocOrDie(1, sizeof(Block)));
    block->next = blocks;
    blocks = block;
  }
  uint64_t* cell = &blocks->cells[blocks->used++];
  const uint32_t mask = capacity - 1;
  uint32_t i = SlotOf(id) & mask;
  while (slots[i].open != nullptr) i = (i + 1) & mask;
  slots[i] = Slot{id, cell};
  size++;
  return cell;
}

// The cell counts open frames: 0 open returns -1, as does an id never added.
int64_t RecursionTable::DepthForTest(uint64_t id) const {
  uint32_t mask = capacity - 1;
  for (uint32_t i = RecursionTable::SlotOf(id) & mask; slots[i].open != nullptr;
       i = (i + 1) & mask) {
    if (slots[i].id == id) return static_cast<int64_t>(*slots[i].open) - 1;
  }
  return -1;
}

}  // namespace korvane::ext
