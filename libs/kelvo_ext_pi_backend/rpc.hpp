// The channel to one `pi` child in its RPC mode: JSON commands on its
// standard input, responses, events and extension-UI requests on its
// standard output, one JSON object per line.
//
// Commands carry "id" as decimal text ("1", "2", ...) from one counter per
// channel. A request waits for the response with its id; whatever else
// arrives meanwhile is kept in `backlog` for the event pump, except dialogs
// that Pi waits on, which are cancelled at once (nobody could answer them
// while a command is in flight).
//
// One task uses a channel at a time. Dropping it kills the child's group.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_ext_pi_backend/line_reader.hpp"

namespace kelvo_ext_pi_backend {

enum class PiProcessMode {
  Persistent,  // a saved session, optionally reopening a session file
  Ephemeral,   // "--no-session"
  Catalogue,   // "--no-session --no-approve --no-mcp": models only
};

inline constexpr std::chrono::seconds kPiRequestTimeout{30};
inline constexpr std::chrono::seconds kPiCompactionTimeout{300};

class Rpc {
 public:
  // Starts `program --mode rpc ...` in `cwd`. Throws before starting
  // anything when a throw-away mode is given a session file.
  static std::unique_ptr<Rpc> spawn(const kelvo_base::Executor& executor, const std::string& program,
                                    const std::filesystem::path& cwd, PiProcessMode mode,
                                    const std::optional<std::filesystem::path>& session_file);

  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;
  ~Rpc();

  // The next command id, as the "id" text of a command written by write().
  std::string next_id();
  // Writes the message as one compact line. No time limit of its own.
  kelvo_base::Task<void> write(kelvo_base::Json message);
  // write() under the 30-second limit; on expiry the child is killed and
  // `expired` is thrown.
  kelvo_base::Task<void> write_within(kelvo_base::Json message, std::string expired);

  // Numbers and writes `command`, waits for its response and gives a copy of
  // its "data" (null when absent).
  kelvo_base::Task<kelvo_base::Json> request(kelvo_base::Json command);
  kelvo_base::Task<kelvo_base::Json> request_with_timeout(kelvo_base::Json command,
                                                          std::chrono::steady_clock::duration limit);
  // Sends an extension-UI answer ("type" added last); waits for nothing.
  kelvo_base::Task<void> dialog_response(kelvo_base::Json answer);

  // For the event pump: the oldest backlog message, else the next line.
  // fill_message() waits for one without taking it (safe to abandon);
  // take_message() then gives it without waiting.
  bool message_ready() const noexcept { return !backlog_.empty(); }
  kelvo_base::Task<void> fill_message();
  kelvo_base::Json take_message();

  // Closes Pi's input, lets it finish within the grace time, else kills it.
  kelvo_base::Task<void> shutdown();
  // SIGKILL to the child's group, without waiting for it.
  void kill() noexcept;

  std::size_t backlog_size() const noexcept { return backlog_.size(); }
  // Tests shorten the shutdown grace period.
  void set_shutdown_grace(std::chrono::steady_clock::duration grace) noexcept { shutdown_grace_ = grace; }

 private:
  Rpc(kelvo_base::ChildProcess child, kelvo_base::ChildGroupWatch group_watch, kelvo_base::PipeWriter input,
      kelvo_base::PipeReader output);
  kelvo_base::Task<kelvo_base::Json> exchange(kelvo_base::Json command);
  kelvo_base::Task<kelvo_base::Json> read_line_message();
  kelvo_base::Json parse_taken_line();
  kelvo_base::Task<void> drain_and_wait();

  kelvo_base::ChildProcess child_;
  // A Pi that exits while a process it started holds its output open would
  // leave its reader waiting for good: that process is ended with it.
  kelvo_base::ChildGroupWatch group_watch_;
  std::optional<kelvo_base::PipeWriter> stdin_;
  LineReader stdout_lines_;
  std::deque<kelvo_base::Json> backlog_;
  std::uint64_t last_id_ = 0;
  std::chrono::steady_clock::duration shutdown_grace_ = std::chrono::seconds(2);
};

// Checks a response against the command type it answers and gives its
// "data" (a null value when absent). Throws "mismatched Pi RPC response" or
// "Pi <type>: <error>".
const kelvo_base::Json& response_data(const kelvo_base::Json& response, std::string_view command_type);

// Whether Pi waits for an answer to this message: an "extension_ui_request"
// whose "method" is "select", "confirm", "input" or "editor".
bool requires_dialog_response(const kelvo_base::Json& message);

// A string member of an object, or null.
const std::string* string_member(const kelvo_base::Json& value, std::string_view key);

}  // namespace kelvo_ext_pi_backend
