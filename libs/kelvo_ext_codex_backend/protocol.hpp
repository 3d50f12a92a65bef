// The channel to one `codex app-server` child: JSON objects, one per line,
// without a "jsonrpc" member. Requests carry numeric ids from 1 ("initialize"
// is the first); whatever arrives while a request waits for its response is
// kept in a backlog and delivered, in order, before anything read later.
//
// A reader task parses the child's output into a queue of 256 values; a
// writer task writes each outgoing message whole, so a caller that stops
// waiting never tears a line. Dropping the channel kills the child.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_ext_codex_backend {

// Answers a server request that no part of the session handles.
inline constexpr const char* kUnsupportedRequest = "Kelvo backend does not support this client request";

class CodexChannel {
 public:
  // Starts `program app-server` in `cwd` (retrying while the executable is
  // busy being written), then "initialize" and "initialized".
  static kelvo_base::Task<std::unique_ptr<CodexChannel>> spawn(std::string program, std::filesystem::path cwd);

  CodexChannel(const CodexChannel&) = delete;
  CodexChannel& operator=(const CodexChannel&) = delete;
  ~CodexChannel();

  // Writes one message as a whole line; gives the write's failure. The line
  // is written whole even when the caller stops waiting.
  kelvo_base::Task<void> write(kelvo_base::Json message);
  // Sends a request and gives its "result". It waits as long as Codex takes:
  // a turn's start or an interrupt may take long on a busy server. The wait
  // ends with "Codex app-server closed" once the child's output has ended
  // (the child gone, and with it whatever it started), and with the
  // caller's cancellation; dropping the channel kills the child.
  kelvo_base::Task<kelvo_base::Json> request(std::string method, kelvo_base::Json params);

  // The next message: backlog first, then the reader's queue. Throws
  // "Codex app-server closed" once the child's output has ended and
  // everything is delivered. Safe to abandon.
  kelvo_base::Task<kelvo_base::Json> next_message();

 private:
  struct WriteJob {
    std::string line;
    kelvo_base::OneshotSender<std::optional<std::string>> done;  // the failure, if any
  };
  CodexChannel(kelvo_base::ChildProcess child, kelvo_base::ChildGroupWatch group_watch,
               kelvo_base::UnboundedSender<WriteJob> writes, kelvo_base::MpscReceiver<kelvo_base::Json> incoming);
  kelvo_base::Task<kelvo_base::Json> await_response(std::uint64_t id, std::string method);
  static kelvo_base::Task<void> write_loop(kelvo_base::PipeWriter pipe, kelvo_base::MpscReceiver<WriteJob> jobs);
  static kelvo_base::Task<void> read_loop(kelvo_base::PipeReader pipe, kelvo_base::MpscSender<kelvo_base::Json> out);

  kelvo_base::ChildProcess child_;
  // A child that exits while processes it started hold its output open
  // would leave the reader waiting for good: they are ended with it.
  kelvo_base::ChildGroupWatch group_watch_;
  kelvo_base::UnboundedSender<WriteJob> writes_;
  kelvo_base::MpscReceiver<kelvo_base::Json> incoming_;
  std::deque<kelvo_base::Json> backlog_;
  std::uint64_t next_id_ = 1;
};

// The member at a JSON pointer ("/thread/id"), or null.
const kelvo_base::Json* json_pointer(const kelvo_base::Json& value, std::string_view pointer);
// The text at a JSON pointer, or null.
const std::string* text_at(const kelvo_base::Json& value, std::string_view pointer);

}  // namespace kelvo_ext_codex_backend
