/*
 * Carries messages between an editor's file descriptors and the adapter. A detached thread does
 * the blocking reads and passes whole lines through a channel to run_stdio_acp, which hands
 * answers to the peer's table of waiting requests and spawns a task for each valid request.
 * Replies, notifications and our own requests share one OutputQueue. At the end of input the order
 * counts: tasks are cancelled and joined, the adapter shuts down while output still works, and the
 * queue is finished last.
 */
#include "kelvo_app_server/acp/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "kelvo_app_server/acp/support.hpp"
#include "kelvo_app_server/output_queue.hpp"
#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/outgoing.hpp"

namespace kelvo_app_server::acp {

namespace {

// text holds the line for Line, the error message for Failed, and nothing for End. End comes from
// the reader at end of file or from AcpInputEnd.
struct InputLine {
  enum class Kind { Line, End, Failed } kind = Kind::Line;
  std::string text;
};

// A blocking read of standard input belongs on a thread of its own.
void read_lines(int fd, kelvo_base::UnboundedSender<InputLine> out) {
  std::vector<char> buffer(8192);
  // Outlives a single read, so a line longer than the buffer is put together over several rounds.
  std::string line;
  // Sends the collected line and returns false when reading must stop.
  auto emit = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked on the whole line, not on each chunk, because a read may end in the middle of a
    // multi-byte character.
    if (!kelvo_base::is_valid_utf8(line)) {
      out.send(InputLine{InputLine::Kind::Failed, "stream did not contain valid UTF-8"});
      return false;
    }
    out.send(InputLine{InputLine::Kind::Line, std::move(line)});
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // collected.
    line.clear();
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no failure.
      if (errno == EINTR) continue;
      out.send(InputLine{InputLine::Kind::Failed, std::string("read ACP input: ") + std::strerror(errno)});
      return;
    }
    if (n == 0) {
      // A last line without a newline still counts; with nothing collected, no empty line is sent.
      if (!line.empty() && !emit()) return;
      out.send(InputLine{InputLine::Kind::End, {}});
      return;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      // Without a newline substr takes the whole rest. For "ab", newline, "cd" the first round
      // emits "ab", the second keeps "cd" in line until a later read completes it.
      line.append(chunk.substr(0, newline));
      if (newline == std::string_view::npos) break;
      if (!emit()) return;
      chunk.remove_prefix(newline + 1);
    }
  }
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Runs one request as a task. It owns its pointers to the adapter and the peer, so both live at
// least as long as the task does.
kelvo_base::Task<void> answer(std::shared_ptr<AcpAdapter> adapter, std::shared_ptr<StdioAcpPeer> peer,
                              AcpRequest request) {
  // Copied first, since the request is moved into the handler and the error answer below still
  // needs the id.
  std::optional<Json> id = request.id;
  std::optional<kelvo_protocol::JsonRpcResponse> response;
  std::optional<std::string> failure;
  try {
    auto handling = adapter->handle_request(peer, std::move(request));
    response = co_await std::move(handling);
  } catch (const std::exception& e) {
    // Rethrown so that an aborted task ends as cancelled and sends no error answer.
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) {
    response = response_error(std::move(id), JsonRpcError{kelvo_protocol::rpc_code::kServerError, *failure,
                                                          Json{{"details", *failure}}});
  }
  if (response) peer->send_response(std::move(*response));
}

}  // namespace

namespace {

// Until the editor has read its backlog down to kMaxUnreadBytes (a failed
// output holds none).
kelvo_base::Task<void> wait_for_editor(const OutputQueue& output) {
  return wait_for_reader([&output] { return output.unwritten_bytes(); }, [] { return false; });
}

}  // namespace

kelvo_base::Task<void> StdioAcpPeer::send_notification(kelvo_protocol::JsonRpcNotification notification) {
  // The local copy keeps the queue alive across the wait, even if the peer is destroyed meanwhile.
  auto output = output_;
  auto reader = wait_for_editor(*output);
  co_await std::move(reader);
  // The update's tree (a replayed message's text) is the maker's alone.
  if (!output->push(kelvo_protocol::outgoing_notification(std::move(notification), kelvo_protocol::WaitingCost::Text))) {
    throw kelvo_base::Error("channel closed");
  }
}

// Queues at once without waiting for the editor, unlike send_notification; the input loop does the
// waiting before it starts a further request.
bool StdioAcpPeer::send_response(kelvo_protocol::JsonRpcResponse response) {
  return output_->push(kelvo_protocol::outgoing_response(std::move(response)));
}

std::size_t StdioAcpPeer::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Registers a one-shot slot under a new id, sends the question and suspends until deliver_answer
// fills the slot. The guard below keeps a plain pointer to the peer, so the peer must outlive this
// task.
kelvo_base::Task<PermissionOutcome> StdioAcpPeer::request_permission(Json request) {
  const std::string id = "kelvo-acp-" + std::to_string(next_id_.fetch_add(1));
  auto [tx, rx] = kelvo_base::oneshot<Reply>();
  {
    std::lock_guard lock(mutex_);
    // The slot has to exist before the message goes out; otherwise a quick answer would find no
    // entry and be dropped.
    pending_.insert_or_assign(id, std::move(tx));
  }
  // Whatever ends the wait (answer, failure, cancellation) frees the slot.
  struct PendingRequest {
    StdioAcpPeer* peer;
    std::string id;
    ~PendingRequest() {
      std::lock_guard lock(peer->mutex_);
      // deliver_answer has usually removed the entry already; erasing an absent key does nothing.
      peer->pending_.erase(id);
    }
  } guard{this, id};
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/request_permission"}, {"params", std::move(request)}};
  if (!output_->push(kelvo_base::to_json_string(message))) {
    throw kelvo_base::Error("failed to send ACP client request: channel closed");
  }
  std::optional<Reply> reply;
  try {
    auto waiting = rx.recv();
    reply.emplace(co_await std::move(waiting));
  } catch (const kelvo_base::ChannelClosed&) {
    throw kelvo_base::Error("ACP client response channel closed");
  }
  if (auto* error = std::get_if<JsonRpcError>(&*reply)) {
    throw kelvo_base::Error("ACP client request failed: " + error->message + " (" + std::to_string(error->code) + ")");
  }
  try {
    co_return read_permission_response(std::get<Json>(*reply));
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
}

void StdioAcpPeer::deliver_answer(const Json& message) {
  const Json* id = message.is_object() ? message.find("id") : nullptr;
  // Our ids are strings, so a number or null cannot belong to a waiting request.
  if (!id || !id->is_string()) return;
  std::optional<kelvo_base::OneshotSender<Reply>> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id->get_string());
    if (it == pending_.end()) return;
    // Taking the sender out and erasing the entry under one lock means a second answer with the
    // same id finds nothing. The send itself comes after the lock is released, because the waiting
    // side locks the same mutex when it cleans up.
    slot.emplace(std::move(it->second));
    pending_.erase(it);
  }
  Reply reply;
  // "error" is looked at first, so it wins over a "result" in the same message. An error object
  // that cannot be read still ends the wait, as an internal error.
  if (const Json* error = message.find("error")) {
    try {
      reply = kelvo_base::from_json<JsonRpcError>(*error);
    } catch (const kelvo_base::JsonError& e) {
      reply = JsonRpcError{kelvo_protocol::rpc_code::kInternalError,
                           std::string("invalid client error response: ") + e.what(), std::nullopt};
    }
  } else if (const Json* result = message.find("result")) {
    reply = *result;
  } else {
    // An answer with neither member is passed on as an empty object, leaving the verdict to
    // read_permission_response.
    reply = Json::object();
  }
  slot->send(std::move(reply));
}

// Works in either order with run_stdio_acp, as both hold the mutex: if the connection is already
// set up, the callback exists and is called here; if not, ended_ is remembered and the setup calls
// it.
void AcpInputEnd::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (end_input_) end_input_();
}

kelvo_base::Task<void> run_stdio_acp(std::shared_ptr<AcpAdapter> adapter, int in_fd, int out_fd,
                                     std::shared_ptr<AcpInputEnd> input_end) {
  // An editor that went away ends the writes with EPIPE, not the process:
  // its sessions must still be shut down and their turns recorded.
  ::signal(SIGPIPE, SIG_IGN);
  auto output = std::make_shared<OutputQueue>(out_fd, OutputQueue::WriteFn{}, "ACP output");
  auto peer = std::make_shared<StdioAcpPeer>(output);
  auto [line_tx, lines] = kelvo_base::unbounded_channel<InputLine>();
  if (input_end) {
    std::lock_guard lock(input_end->mutex_);
    // End is queued behind the lines already received, so those are handled first. The callback
    // holds its own copy of the sender.
    input_end->end_input_ = [tx = line_tx]() mutable { tx.send(InputLine{InputLine::Kind::End, {}}); };
    if (input_end->ended_) input_end->end_input_();
  }
  std::thread reader(read_lines, in_fd, std::move(line_tx));
  reader.detach();  // it may stay blocked in read(); it owns nothing of ours

  auto parse_failure = [&](std::string_view message) {
    output->push(kelvo_base::to_json_string(response_error(Json(), parse_error(message))));
  };
  std::vector<kelvo_base::JoinHandle<void>> running;
  std::optional<std::string> read_failure;
  for (;;) {
    auto receiving = lines.recv();
    auto next = co_await std::move(receiving);
    if (!next || next->kind == InputLine::Kind::End) break;
    if (next->kind == InputLine::Kind::Failed) {
      read_failure = std::move(next->text);
      break;
    }
    // Blank lines are skipped without an answer.
    if (is_blank(next->text)) continue;
    Json message;
    try {
      message = kelvo_base::parse_json_marking_duplicates(next->text);
    } catch (const kelvo_base::JsonError& e) {
      parse_failure(e.what());
      continue;
    }
    // A parsed value such as 42 also lands here; deliver_answer ignores what it cannot match, so
    // the editor gets no error for it.
    if (!message.is_object() || !message.find("method")) {
      peer->deliver_answer(message);
      continue;
    }
    AcpRequest request;
    try {
      request = read_acp_request(message);
    } catch (const kelvo_base::JsonError& e) {
      parse_failure(e.what());
      continue;
    }
    // An editor that does not read its answers is not served further;
    // its answers to our own requests (above) are still taken.
    auto reader = wait_for_editor(*output);
    co_await std::move(reader);
    // Finished tasks are dropped before a new one is added, so the list does not grow with the
    // length of the session.
    std::erase_if(running, [](const kelvo_base::JoinHandle<void>& h) { return h.is_finished(); });
    running.push_back(kelvo_base::spawn(answer(adapter, peer, std::move(request))));
  }
  lines.close();
  if (read_failure) {
    for (auto& handle : running) handle.abort();
    output->finish();
    throw kelvo_base::Error(*read_failure);
  }
  // All tasks are told to stop before the first join, so they unwind side by side. Joining them
  // before the shutdown means no request handler is still running when the adapter closes its
  // sessions.
  for (auto& handle : running) handle.abort();
  for (auto& handle : running) {
    try {
      co_await handle.join();
    } catch (const std::exception&) {
      // Cancelled: its answer is not wanted any more.
    }
  }
  std::optional<std::string> shutdown_failure;
  try {
    auto closing = adapter->shutdown(peer);
    co_await std::move(closing);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    shutdown_failure = e.what();
  }
  peer.reset();
  // Finished before either error is thrown, so a failed shutdown does not cost the queued output.
  // If both failed, the shutdown error is the one reported.
  auto write_failure = output->finish();
  if (shutdown_failure) throw kelvo_base::Error("ACP shutdown failed: " + *shutdown_failure);
  if (write_failure) throw kelvo_base::Error(*write_failure);
}

}  // namespace kelvo_app_server::acp
