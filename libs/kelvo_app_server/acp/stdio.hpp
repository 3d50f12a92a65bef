// The editor connection of `kelvo acp`: JSON-RPC 2.0 messages, one JSON value
// per line, on a pair of file descriptors (standard input and output).
//
//   co_await run_stdio_acp(adapter, STDIN_FILENO, STDOUT_FILENO);
//
// Every request or notification runs as a task of its own (so
// "session/cancel" reaches a running prompt) and is answered when it
// finishes; a line that does not parse is answered with -32700 and id null;
// a value without "method" is the editor's answer to one of our own requests
// ("session/request_permission", ids "kelvo-acp-1", "kelvo-acp-2", ...). At
// the end of input the running requests are cancelled, the adapter closes
// its sessions and everything queued is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "kelvo_app_server/acp/adapter.hpp"
#include "kelvo_base/channel/oneshot.hpp"

namespace kelvo_app_server {
class OutputQueue;
}  // namespace kelvo_app_server

namespace kelvo_app_server::acp {

// The runner's AcpClientPeer; clones (copies of the shared_ptr) share the
// output, the table of requests waiting for the editor and the id counter.
class StdioAcpPeer final : public AcpClientPeer {
 public:
  using Reply = std::variant<Json, JsonRpcError>;

  explicit StdioAcpPeer(std::shared_ptr<OutputQueue> output) : output_(std::move(output)) {}

  // Waits while the editor has not read kMaxUnreadBytes of what was sent: a
  // long replay or turn is sent only as fast as the editor reads it.
  kelvo_base::Task<void> send_notification(kelvo_protocol::JsonRpcNotification notification) override;
  // Throws kelvo_base::Error: "failed to send ACP client request: ...",
  // "ACP client response channel closed", "ACP client request failed:
  // <message> (<code>)", or the reader's error for a malformed result.
  kelvo_base::Task<PermissionOutcome> request_permission(Json request) override;

  // False when the output is gone.
  bool send_response(kelvo_protocol::JsonRpcResponse response);
  // Hands one editor answer (a message without "method") to the request
  // waiting for it; others are dropped.
  void deliver_answer(const Json& message);
  std::size_t pending_count() const;

 private:
  std::shared_ptr<OutputQueue> output_;
  mutable std::mutex mutex_;
  std::map<std::string, kelvo_base::OneshotSender<Reply>> pending_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Ends an editor connection from outside (a stop signal) as the end of its
// input does: running requests are cancelled, the sessions shut down and
// what is queued written. From any thread, any number of times, also before
// the connection runs.
class AcpInputEnd {
 public:
  void end();

 private:
  friend kelvo_base::Task<void> run_stdio_acp(std::shared_ptr<AcpAdapter>, int, int, std::shared_ptr<AcpInputEnd>);
  std::mutex mutex_;
  bool ended_ = false;
  std::function<void()> end_input_;
};

// Throws kelvo_base::Error: the read failure (a line that is not UTF-8
// included), "ACP shutdown failed: ...", or the output's write failure.
kelvo_base::Task<void> run_stdio_acp(std::shared_ptr<AcpAdapter> adapter, int in_fd, int out_fd,
                                     std::shared_ptr<AcpInputEnd> input_end = nullptr);

}  // namespace kelvo_app_server::acp
