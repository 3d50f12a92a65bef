// The asynchronous operation type and the errors the async primitives throw.
//
// Compiler trap (g++ 12): inside a coroutine, a capturing lambda or a braced
// aggregate temporary that appears within a co_await expression is destroyed
// twice (a double free). Name it first:
//
//   auto job = spawn_blocking([path] { return read_file(path); });  // fine
//   auto text = co_await std::move(job);
//   // not: co_await spawn_blocking([path] { ... });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kelvo_base/error.hpp"

namespace kelvo_base {

// An asynchronous operation: a C++20 coroutine on an Asio executor. It starts
// when it is awaited (or handed to spawn) and runs on the executor it was
// started on.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// Joining a task that was aborted before it finished. what(): "task aborted".
class TaskAborted : public Error {
 public:
  TaskAborted();
};

// timeout() ran out before its task finished. what(): "deadline has elapsed".
class TimeoutError : public Error {
 public:
  TimeoutError();
};

// The other side of a channel is gone. what(): "channel closed".
class ChannelClosed : public Error {
 public:
  ChannelClosed();
};

}  // namespace kelvo_base
