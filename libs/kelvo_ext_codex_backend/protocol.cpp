/*
 * Runs a Codex child process and exchanges JSON lines with it. Two background tasks own the pipes:
 * one writes queued lines and reports each result to its caller, the other splits the output into
 * lines, parses them and queues the values. A request writes its message and then reads that queue
 * until its own response turns up, setting aside everything else for next_message. Failures of the
 * reader travel through the same queue as "kelvo/error" notifications, so they reach the session
 * in order with the real messages.
 */
#include "kelvo_ext_codex_backend/protocol.hpp"

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_codex_backend {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// Shaped like a server notification without an id, so await_response never takes it for a response
// and the session's dispatch can handle it like any other message.
Json error_notification(std::string message) {
  return Json{{"method", "kelvo/error"}, {"params", Json{{"message", std::move(message)}}}};
}

// Whether a start failure is the executable still being written.
bool text_file_busy(const Error& error) {
  // Recognised by its text: the system's wording for ETXTBSY is looked for in each message of the
  // error chain, so added context does not hide it.
  const std::string busy = kelvo_base::os_error_message(ETXTBSY);
  for (const std::string& message : error.chain()) {
    if (message.find(busy) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Takes one "/key" step per round: "/thread/id" looks up "thread", leaves "/id", then looks up
// "id". An empty pointer gives the value itself. Keys are compared as written, and a step into
// anything but an object gives null, so array elements cannot be reached.
const Json* json_pointer(const Json& value, std::string_view pointer) {
  const Json* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    std::size_t end = pointer.find('/');
    std::string_view key = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

const std::string* text_at(const Json& value, std::string_view pointer) {
  const Json* at = json_pointer(value, pointer);
  return at ? at->if_string() : nullptr;
}

CodexChannel::CodexChannel(kelvo_base::ChildProcess child, kelvo_base::ChildGroupWatch group_watch,
                           kelvo_base::UnboundedSender<WriteJob> writes, kelvo_base::MpscReceiver<Json> incoming)
    : child_(std::move(child)),
      group_watch_(std::move(group_watch)),
      writes_(std::move(writes)),
      incoming_(std::move(incoming)) {}

CodexChannel::~CodexChannel() = default;

// The task owns the pipe and takes one job at a time, so lines never mix and a caller that is
// cancelled midway cannot cut one short. It ends when the job queue is closed.
Task<void> CodexChannel::write_loop(kelvo_base::PipeWriter pipe, kelvo_base::MpscReceiver<WriteJob> jobs) {
  for (;;) {
    auto receiving = jobs.recv();
    std::optional<WriteJob> job = co_await std::move(receiving);
    if (!job) co_return;
    std::optional<std::string> failure;
    try {
      auto writing = pipe.write_all(std::move(job->line));
      co_await std::move(writing);
    } catch (const Error& e) {
      failure = e.what();
    }
    // A failed write goes back to the caller that queued the line, and the loop carries on with
    // the next job.
    job->done.send(std::move(failure));
  }
}

Task<void> CodexChannel::read_loop(kelvo_base::PipeReader pipe, kelvo_base::MpscSender<Json> out) {
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  std::vector<char> chunk(8192);
  bool eof = false;
  std::string read_failure;
  try {
    for (;;) {
      // Only the bytes read since the last look are searched: a long line
      // arrives in thousands of reads, and searching it whole after each
      // one costs time that grows with the square of its length.
      std::size_t end = buffer.find('\n', scanned);
      if (end == std::string::npos && !eof) {
        scanned = buffer.size();
        // Checked only while the buffer holds no line feed, before the next read, so the buffer
        // can pass the limit by at most one chunk of 8192 bytes.
        if (buffer.size() > kMaxLineBytes) {
          // A line without end would hold memory without bound.
          auto sending = out.send(error_notification("Codex output line is longer than " +
                                                     std::to_string(kMaxLineBytes) + " bytes"));
          co_await std::move(sending);
          co_return;
        }
        auto reading = pipe.read_some(std::span<char>(chunk));
        std::size_t n = co_await std::move(reading);
        if (n == 0) {
          eof = true;
        } else {
          buffer.append(chunk.data(), n);
        }
        continue;
      }
      // Returning drops the sending end of the queue. Once the queued values are taken, the
      // receivers see it closed and report "Codex app-server closed".
      if (end == std::string::npos && buffer.empty()) co_return;
      // At the end of the output, a last line without a line feed is still handled as a line.
      std::string line = end == std::string::npos ? std::exchange(buffer, std::string()) : buffer.substr(0, end);
      buffer.erase(0, end == std::string::npos ? buffer.size() : end + 1);
      // One read may bring several lines, and what is left in the buffer has not been searched
      // yet, so the search must restart at its beginning.
      scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Invalid UTF-8 ends the reading for good, while a line that is not JSON costs one error
      // notification and the loop goes on.
      if (!kelvo_base::is_valid_utf8(line)) {
        auto sending = out.send(error_notification("stream did not contain valid UTF-8"));
        co_await std::move(sending);
        co_return;
      }
      std::optional<Json> value;
      std::string parse_error;
      try {
        value = kelvo_base::parse_json(line);
      } catch (const std::exception& e) {
        parse_error = e.what();
      }
      auto sending = out.send(value ? std::move(*value) : error_notification("invalid Codex JSON: " + parse_error));
      // Waiting here while the queue is full stops further reading, so a slow session holds the
      // child back and memory does not grow.
      co_await std::move(sending);
    }
  } catch (const kelvo_base::ChannelClosed&) {
    co_return;  // the session is gone
  } catch (const Error& e) {
    read_failure = e.what();
  }
  // Sent after the handlers because C++ does not allow co_await inside a catch block; read_failure
  // carries the text out.
  auto sending = out.send(error_notification(std::move(read_failure)));
  try {
    co_await std::move(sending);
  } catch (const std::exception&) {
    // Nobody is listening any more.
  }
}

Task<std::unique_ptr<CodexChannel>> CodexChannel::spawn(std::string program, std::filesystem::path cwd) {
  const auto executor = co_await boost::asio::this_coro::executor;
  kelvo_base::ProcessOptions options;
  options.program = program;
  options.args = {"app-server"};
  options.cwd = cwd;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = false;
  std::optional<kelvo_base::ChildProcess> child;
  for (int attempt = 0;; ++attempt) {
    std::optional<Error> failure;
    try {
      child.emplace(kelvo_base::ChildProcess::spawn(executor, options));
    } catch (const Error& e) {
      // Kept for use after the handler, since the wait before a retry cannot be awaited inside it.
      failure = e;
    }
    if (!failure) break;
    // Attempts 0 to 9 wait 10, 20 and so on up to 100 ms, 550 ms in all; the eleventh failure, or
    // any other error, is thrown.
    if (attempt < 10 && text_file_busy(*failure)) {
      auto waiting = kelvo_base::sleep(std::chrono::milliseconds(10 * (attempt + 1)));
      co_await std::move(waiting);
      continue;
    }
    throw std::move(failure->context("start " + program + " app-server"));
  }
  kelvo_base::ChildGroupWatch group_watch = kelvo_base::ChildGroupWatch::start(executor, *child);
  kelvo_base::PipeWriter input = child->take_stdin();
  if (!input.is_open()) throw Error("Codex stdin unavailable");
  kelvo_base::PipeReader output = child->take_stdout();
  if (!output.is_open()) throw Error("Codex stdout unavailable");

  auto [incoming_tx, incoming_rx] = kelvo_base::mpsc_channel<Json>(256);
  auto [writes_tx, writes_rx] = kelvo_base::unbounded_channel<WriteJob>();
  // Both loops must run before the first request, which needs one to send it and the other to
  // bring the response. They own their pipe and queue ends and never touch the channel object, so
  // they may outlive it.
  kelvo_base::spawn(executor, read_loop(std::move(output), std::move(incoming_tx)));
  kelvo_base::spawn(executor, write_loop(std::move(input), std::move(writes_rx)));
  std::unique_ptr<CodexChannel> channel(
      new CodexChannel(std::move(*child), std::move(group_watch), std::move(writes_tx), std::move(incoming_rx)));

  Json client_info{{"name", "kelvo"}, {"title", "Kelvo"}, {"version", "0.3.8"}};
  auto initializing = channel->request("initialize", Json{{"clientInfo", std::move(client_info)}});
  // The response is awaited before "initialized" is announced, and an error here fails the spawn
  // and drops the channel.
  co_await std::move(initializing);
  auto announcing = channel->write(Json{{"method", "initialized"}, {"params", Json::object()}});
  co_await std::move(announcing);
  co_return channel;
}

Task<void> CodexChannel::write(Json message) {
  std::string line;
  line.reserve(128);
  kelvo_base::write_json(line, message);
  line.push_back('\n');
  auto [done_tx, done_rx] = kelvo_base::oneshot<std::optional<std::string>>();
  // From here the line belongs to the writer task, so cancelling the wait below leaves it to be
  // written whole. A refused send means the writer is gone.
  if (!writes_.send(WriteJob{std::move(line), std::move(done_tx)})) throw Error("Codex app-server closed");
  auto waiting = done_rx.recv();
  std::optional<std::string> failure = co_await std::move(waiting);
  if (failure) throw Error(*failure);
}

Task<Json> CodexChannel::await_response(std::uint64_t id, std::string method) {
  for (;;) {
    auto receiving = incoming_.recv();
    std::optional<Json> message = co_await std::move(receiving);
    if (!message) throw Error("Codex app-server closed");
    const Json* got = message->is_object() ? message->find("id") : nullptr;
    // Notifications, the server's own requests and reader errors all go to the backlog in arrival
    // order. The backlog is not searched here, so only one request may wait at a time: a second
    // one's response could be set aside and never found.
    if (!got || !got->is_uint() || got->get_uint() != id) {
      backlog_.push_back(std::move(*message));
      continue;
    }
    if (const Json* error = message->find("error")) {
      const std::string* text = error->is_object() ? error->find("message") ? error->find("message")->if_string()
                                                                            : nullptr
                                                   : nullptr;
      throw Error("Codex " + method + ": " + (text ? *text : std::string("unknown error")));
    }
    if (const Json* result = message->find("result")) co_return *result;
    throw Error("Codex response missing result");
  }
}

// The id is used up even if the write fails, so no number is sent twice. The method is copied into
// the message because await_response needs it for its error text.
Task<Json> CodexChannel::request(std::string method, Json params) {
  const std::uint64_t id = next_id_++;
  auto writing = write(Json{{"id", id}, {"method", method}, {"params", std::move(params)}});
  co_await std::move(writing);
  auto waiting = await_response(id, std::move(method));
  co_return co_await std::move(waiting);
}

Task<Json> CodexChannel::next_message() {
  // Backlog messages were read before anything still in the queue, so taking them first keeps the
  // order in which the child sent them.
  if (!backlog_.empty()) {
    Json message = std::move(backlog_.front());
    backlog_.pop_front();
    co_return message;
  }
  auto receiving = incoming_.recv();
  std::optional<Json> message = co_await std::move(receiving);
  if (!message) throw Error("Codex app-server closed");
  co_return std::move(*message);
}

}  // namespace kelvo_ext_codex_backend
