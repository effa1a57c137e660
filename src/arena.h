// Copyright korvane authors.
//
// Request arena: a bump-pointer allocator that holds a request's profile data and
// is released or rewound whole at request end. An arena is named by a pointer to its newest
// block; blocks are linked newest to oldest and never shrink. Memory comes from the
// system heap, never from the engine, so nothing here needs PHP. One arena belongs
// to one request of one (non-thread-safe) process; no locking.
#pragma once

#include <cstddef>

struct kvn_alloc_heap {
  char* current;         // next free byte of the data area
  char* end;             // one past the last byte of the block
  kvn_alloc_heap* next;  // the previously filled block, or none
};

// A new zero-filled block of `size` bytes, header included. Ends the process when
// the system refuses the memory: the profiler cannot go on without it.
kvn_alloc_heap* kvn_alloc_heap_create(size_t size);

// n bytes, packed without alignment (for texts). Grows the arena by a block of
// max(n + header, size of the newest block) when the newest block is too full.
// REQUIRES: *arena exists.
void* kvn_alloc_alloc(kvn_alloc_heap** arena, size_t n);

// Like kvn_alloc_alloc, but 8-byte aligned: records with 64-bit fields must not be
// read misaligned.
void* kvn_alloc_record(kvn_alloc_heap** arena, size_t n);

// Copies `length` bytes and a terminating zero byte into the arena.
char* kvn_alloc_strndup(kvn_alloc_heap** arena, const char* text, size_t length);

// The sum of the total sizes of all blocks (not the bytes handed out); 0 for none.
size_t kvn_alloc_heap_get_usage(const kvn_alloc_heap* arena);

// Frees every block and sets *arena to none; an absent arena is left alone.
void kvn_alloc_heap_destroy(kvn_alloc_heap** arena);

// Empties the arena for another use: its first block stays (the blocks it grew
// by are freed), and the bytes handed out of it are zeroed again, so that it
// reads as a new block. An absent arena is left alone.
void kvn_alloc_heap_rewind(kvn_alloc_heap** arena);
