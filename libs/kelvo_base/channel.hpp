// Channels between tasks: one-shot, multi-producer single-consumer (bounded
// and unbounded) and watch. The broadcast channel is in broadcast.hpp.
// Every channel is thread-safe; a waiting task is woken on its own executor.
#pragma once

#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/channel/watch.hpp"
