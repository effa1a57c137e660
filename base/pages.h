// Copyright korvane authors.
//
// Memory mapped straight from the system for large buffers that live and die
// as a whole (profile streams, call graphs). A block of a multiple of
// kHugeBlock bytes is aligned for huge pages and asks for them: where the
// system grants them, filling such a block costs one page fault per 2 MiB
// instead of one per 4 KiB, and faults are costly (under a hypervisor most
// of all). Smaller blocks use ordinary pages. Thread-safe.
#pragma once

#include <cstddef>

namespace korvane::pages {

inline constexpr size_t kHugeBlock = 2 * 1024 * 1024;

// size bytes of zeroed memory; throws std::bad_alloc as operator new would.
void* Map(size_t size);
// REQUIRES: p and size as Map gave and took them.
void Unmap(void* p, size_t size);

// Asks for huge pages under the whole huge pages that [p, p + size) spans, for
// a large buffer that came from elsewhere (a string's). A hint only.
void PreferHuge(void* p, size_t size);

}  // namespace korvane::pages
