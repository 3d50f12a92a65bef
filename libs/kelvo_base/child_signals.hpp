// How every program this process starts begins, signal-wise: each signal at
// its default disposition and none blocked. Kelvo itself ignores SIGPIPE and
// SIGXFSZ and blocks signals in some threads; a child would inherit both (an
// ignored disposition survives exec), and a `git` or `curl` that ignores
// SIGPIPE or SIGXFSZ behaves unlike the same program run from a shell.
//
// Every launcher uses one of the two: posix_spawn through its attributes, a
// fork through the reset in the child before exec.
#pragma once

#include <spawn.h>

namespace kelvo_base {

// Sets `attr` (initialised by the caller) to start the child with every
// signal at its default and an empty mask; `extra_flags` (POSIX_SPAWN_SETSID,
// say) are set with them. Returns 0, or the error number of the call that
// failed.
int set_default_child_signals(posix_spawnattr_t& attr, short extra_flags = 0) noexcept;

// The same in a forked child before exec: only async-signal-safe calls.
void reset_signals_in_child() noexcept;

}  // namespace kelvo_base
