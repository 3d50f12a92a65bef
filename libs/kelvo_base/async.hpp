// The asynchronous runtime: tasks, spawning, the blocking pool, time limits,
// select, Notify and AsyncMutex. Channels are in channel.hpp and broadcast.hpp.
//
// Everything here is built on Boost.Asio coroutines. Tasks started with
// spawn() (or Runtime::block_on) each run on a strand of their own, which is
// what makes abort(), select() and timeout() safe across threads; code that
// co_spawns by hand onto a multi-threaded io_context must use a strand too.
#pragma once

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/time.hpp"
