// Copyright korvane authors.
//
// The agent's HeldBytes bounds the bytes its peers make it keep outside the
// stream budget, across connections: request lines past each connection's
// first kFreeRequestBytes, and what an open profile keeps until it is
// uploaded, its query's fields and project files (.korvane.yml, composer.lock,
// config_yml). No parsing frees these, only the end of their dialogue or
// profile: a taker that finds no room logs, and closes its connection,
// refuses the profile or leaves the file out.
#pragma once

#include <cstddef>

#include "base/held_bytes.h"

namespace korvane::probe {

// Request bytes a connection may hold whatever the others hold: every request
// the extension writes fits, so honest dialogues never meet the bound.
inline constexpr size_t kFreeRequestBytes = 64 << 10;

}  // namespace korvane::probe
