// How much answer a client that stopped reading may leave waiting. A client
// that sends requests but does not read the answers is served no further
// while this much output waits for it: a few bytes of request each could
// otherwise queue megabytes of answer until memory runs out. A client that
// reads never waits longer than its reading takes; nothing is refused or
// dropped for it. Every transport the app server is served over (standard
// output, the remote listener, the agent node) keeps to it.
//
//   co_await wait_for_reader([&] { return out.unwritten_bytes(); }, [&] { return out.failed(); });
//   answer the next request
#pragma once

#include <cstddef>
#include <functional>

#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server {

inline constexpr std::size_t kMaxUnreadBytes = std::size_t{64} << 20;

// The largest request a client may send over any transport (a line on
// standard input, a WebSocket message): the server holds a request whole
// before it can parse it, so an unbounded one could take all memory.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// Returns once `unwritten()` is at most kMaxUnreadBytes, or at once when
// `gone()` holds (the output failed, the connection or the server ends), so
// that no request waits for a reader that will never come.
kelvo_base::Task<void> wait_for_reader(std::function<std::size_t()> unwritten, std::function<bool()> gone);

}  // namespace kelvo_app_server
