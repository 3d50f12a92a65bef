// The user's inotify watch limit, which every program of theirs (editors,
// file managers, this process's watchers) draws on: each watcher here takes
// its share of it.
#pragma once

#include <cstddef>

namespace kelvo_base {

// The kernel's per-user watch limit, read once; 8192 (the kernel's old
// default) when it cannot be read.
std::size_t user_watch_limit();

}  // namespace kelvo_base
