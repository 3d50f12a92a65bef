// The standalone app server's transport: one JSON-RPC message per line on a
// pair of file descriptors (standard input and output).
//
//   co_await run_stdio_app_server(server, STDIN_FILENO, STDOUT_FILENO);
//
// Requests are handled concurrently and answered in completion order
// (clients match responses by id); notifications keep their broadcast order.
// A line that is not a request, or that is longer than kMaxStdioLineBytes,
// is answered with -32700 and id null, and the loop goes on. Only one writer
// thread touches the output, so lines never interleave; a burst goes out in
// a few vectored writes, its messages never joined into one string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/stop_signals.hpp"

namespace kelvo_app_server {
class AppServer;
}
namespace kelvo_protocol {
struct JsonRpcNotification;
}

namespace kelvo::app_server {

inline constexpr std::size_t kMaxStdioLineBytes = kelvo_app_server::kMaxRequestBytes;

// One notification as its output line: the bytes of to_json_string.
std::string notification_line(const kelvo_protocol::JsonRpcNotification& note);
// The same line into `line` when it is shorter than a spill piece; false,
// `line` empty, for a longer one (which the output queue makes itself).
bool short_notification_line(const kelvo_protocol::JsonRpcNotification& note, std::string& line);

// Serves until input ends: then waits for every request still running,
// forwards the notifications published until then (a finished turn's last
// status among them) and returns once everything queued is written. Throws
// kelvo_base::Error when the input cannot be read or the output cannot be
// written ("write app-server output: ..."). The descriptors stay open.
// With `stop`: once a stop signal came, the runtime is drained (the running
// turns end as interrupted), the requests still running are dropped, and the
// server returns as it does at the end of input.
kelvo_base::Task<void> run_stdio_app_server(std::shared_ptr<kelvo_app_server::AppServer> server, int in_fd,
                                            int out_fd, std::size_t max_line_bytes = kMaxStdioLineBytes,
                                            std::shared_ptr<StopSignals> stop = nullptr);

}  // namespace kelvo::app_server
