// Our client for Claude Code's stream-JSON control protocol: starts `claude`
// with a session's options, sends the one prompt, answers Claude Code's
// permission and in-process MCP requests, and delivers the session's
// messages in order as client events on an unbounded channel.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_ext_claude_code/continuity.hpp"
#include "kelvo_ext_claude_code/options.hpp"
#include "kelvo_ext_claude_code/stream_mapping.hpp"

namespace kelvo_ext_claude_code::client {

enum class ErrorKind { Connection, CliNotFound, Process, JsonDecode, MessageParse, Io, Other };

class ClientError : public kelvo_base::Error {
 public:
  ClientError(ErrorKind kind, std::string message) : kelvo_base::Error(std::move(message)), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

struct Session {
  kelvo_base::UnboundedReceiver<ClientEvent> events;
  // The background session task; fails with a ClientError.
  kelvo_base::JoinHandle<void> task;
  // Kills `claude` (for a round nobody reads any more); safe at any time.
  std::function<void()> stop;
};

// The `claude` command line of a session (after the program name).
std::vector<std::string> claude_arguments(const options::ClientOptions& options);
// The program started: the configured path, else "claude" found on PATH.
// ClientError CliNotFound when there is none.
std::string claude_program(const options::ClientOptions& options);
// The user message line of a prompt.
kelvo_base::Json user_message(const continuity::Prompt& prompt);

// Starts the session; ClientError when `claude` cannot be started.
Session start(const kelvo_base::Executor& executor, options::ClientOptions options, continuity::Prompt prompt);

}  // namespace kelvo_ext_claude_code::client
