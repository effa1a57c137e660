// Copyright korvane authors.
//
// Memory mapped straight from the system for large buffers that live and die
// as a whole (profile streams, call graphs). A block of a multiple of
// kHugeBlock bytes is aligned for huge pages and asks for them: where the
// system grants them, filling such a block costs one page fault per 2 MiB
// instead of one per 4 KiB, and faults are costly (under a hypervisor most
// of all). Smaller blocks use ordinary pages; a few of them, up to kKept bytes
// in all, are kept when given back and handed out again, so that small
// profiles one after the other do not fault their pages in each time (huge
// blocks go back to the system at once). Thread-safe.
#pragma once

#include <cstddef>

namespace korvane::pages {

inline constexpr size_t kHugeBlock = 2 * 1024 * 1024;
inline constexpr size_t kKept = 8 * 1024 * 1024;

// size bytes, not initialised; throws std::bad_alloc as operator new would.
void* Map(size_t size);
// REQUIRES: p and size as Map gave and took them.
void Unmap(void* p, size_t size);

// Asks for huge pages under the whole huge pages that [p, p + size) spans, for
// a large buffer that came from elsewhere (a string's). A hint only.
void PreferHuge(void* p, size_t size);

}  // namespace korvane::pages
