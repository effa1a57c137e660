// Copyright korvane authors.
//
// The agent's HeldBytes bounds the bytes its peers make it keep outside the
// stream budget, across connections: request lines past each connection's
// first kFreeRequestBytes, the project files (.korvane.yml, composer.lock,
// config_yml) that an open profile keeps until it is uploaded, and a slot's
// request values past kFreeSlotBytes. No parsing
// frees these, only the end of their dialogue or profile: a taker that finds
// no room logs, and closes its connection or leaves the file out.
#pragma once

#include <cstddef>

#include "base/held_bytes.h"

namespace korvane::probe {

// Request bytes a connection may hold whatever the others hold: every request
// the extension writes fits, so honest dialogues never meet the bound.
inline constexpr size_t kFreeRequestBytes = 64 << 10;

// The bytes of its request's values (title, ids, signed part, credentials) a
// profile slot keeps uncharged until it goes: the query travels in an HTTP
// header, which web servers bound to 8 KiB, so honest slots are never charged.
// Past it, the rest is held within the same bound, or the slot is refused.
inline constexpr size_t kFreeSlotBytes = 16 << 10;

}  // namespace korvane::probe
