// Copyright korvane authors.
//
// The engine observers, which stand in for the executor hooks where opcache's JIT
// is configured: the engine tells of each call's start and end and the JIT keeps
// running. Request's thread only.
#pragma once

namespace korvane::ext::observers {

// Registers the observers (module start).
void Register();
// A profile or trace attaches: the functions that ran idle this request get the
// handlers.
void Attach();
// Request start and end (pending page-cache and template checks are dropped);
// module shutdown.
void RequestInit();
void RequestClean();
void ModuleShutdown();

}  // namespace korvane::ext::observers
