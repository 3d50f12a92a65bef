/*
 * Runs a Pi child process and exchanges JSON messages with it, one per line. A request writes a
 * command with a fresh id and reads stdout until the matching response, storing unrelated messages
 * in a backlog that take_message() empties before it turns to the pipe. Since a request also
 * stores responses with other ids, requests must not overlap each other or another reader. Expired
 * writes and requests kill the child's process group, while shutdown() first gives the child time
 * to finish by itself.
 */
#include "kelvo_ext_pi_backend/rpc.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <span>
#include <utility>
#include <vector>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_ext_pi_backend {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// The child's standard error goes to ours, as if inherited: the process
// helper only pipes or discards it.
Task<void> forward_stderr(kelvo_base::PipeReader pipe) {
  std::vector<char> buffer(4096);
  try {
    for (;;) {
      auto reading = pipe.read_some(std::span<char>(buffer));
      std::size_t n = co_await std::move(reading);
      if (n == 0) co_return;
      std::size_t done = 0;
      // write() may accept fewer bytes than offered, so the loop continues from the first
      // unwritten one.
      while (done < n) {
        ssize_t w = ::write(STDERR_FILENO, buffer.data() + done, n - done);
        if (w <= 0) co_return;
        done += static_cast<std::size_t>(w);
      }
    }
  } catch (const std::exception&) {
    // A broken pipe ends the forwarding; nothing to report it to.
  }
}

bool is_string_value(const Json* value, std::string_view text) {
  const std::string* s = value ? value->if_string() : nullptr;
  return s && *s == text;
}

}  // namespace

// The pointer refers into value, so it is valid only while that value lives unchanged; a member
// that is not a string reads as absent.
const std::string* string_member(const Json& value, std::string_view key) {
  const Json* member = value.is_object() ? value.find(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

// Returns a reference into response, or to a shared null when a successful response has no data,
// so the response must outlive its use. Anything but a boolean true for "success" is a failure,
// thrown with Pi's error text if there is one.
const Json& response_data(const Json& response, std::string_view command_type) {
  static const Json kNull;
  if (!is_string_value(response.is_object() ? response.find("command") : nullptr, command_type)) {
    throw Error("mismatched Pi RPC response");
  }
  const Json* success = response.find("success");
  if (success && success->is_bool() && success->get_bool()) {
    const Json* data = response.find("data");
    return data ? *data : kNull;
  }
  const std::string* error = string_member(response, "error");
  throw Error("Pi " + std::string(command_type) + ": " + (error ? *error : std::string("command failed")));
}

// Just these four methods wait for an answer; other extension UI requests are passed on like
// ordinary messages.
bool requires_dialog_response(const Json& message) {
  if (!is_string_value(message.is_object() ? message.find("type") : nullptr, "extension_ui_request")) return false;
  const std::string* method = string_member(message, "method");
  return method && (*method == "select" || *method == "confirm" || *method == "input" || *method == "editor");
}

Rpc::Rpc(kelvo_base::ChildProcess child, kelvo_base::ChildGroupWatch group_watch, kelvo_base::PipeWriter input,
         kelvo_base::PipeReader output)
    : child_(std::move(child)),
      group_watch_(std::move(group_watch)),
      stdin_(std::move(input)),
      stdout_lines_(std::move(output), 8192) {}

Rpc::~Rpc() = default;

std::unique_ptr<Rpc> Rpc::spawn(const kelvo_base::Executor& executor, const std::string& program,
                                const std::filesystem::path& cwd, PiProcessMode mode,
                                const std::optional<std::filesystem::path>& session_file) {
  kelvo_base::ProcessOptions options;
  options.program = program;
  options.args = {"--mode", "rpc"};
  if (mode == PiProcessMode::Ephemeral || mode == PiProcessMode::Catalogue) {
    // The session file and "--no-session" contradict each other, so the combination is refused
    // before a process is started.
    if (session_file) throw Error("an ephemeral Pi process cannot open a saved session");
    options.args.push_back("--no-session");
    if (mode == PiProcessMode::Catalogue) {
      options.args.push_back("--no-approve");
      options.args.push_back("--no-mcp");
    }
  } else if (session_file) {
    options.args.push_back("--session");
    options.args.push_back(session_file->string());
  }
  options.cwd = cwd;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  std::optional<kelvo_base::ChildProcess> child;
  try {
    child.emplace(kelvo_base::ChildProcess::spawn(executor, options));
  } catch (...) {
    kelvo_base::rethrow_with_context("could not start Pi (" + program + ") in " + cwd.string() +
                                     "; install the Pi coding agent and make `pi` available on PATH");
  }
  // The pipes are taken out while the child is still held here, because it is moved into the Rpc
  // at the end.
  kelvo_base::PipeWriter input = child->take_stdin();
  kelvo_base::PipeReader output = child->take_stdout();
  if (!input.is_open()) throw Error("Pi stdin was not piped");
  if (!output.is_open()) throw Error("Pi stdout was not piped");
  kelvo_base::PipeReader errors = child->take_stderr();
  // The forwarder runs detached and owns its pipe, so it does not depend on the Rpc's lifetime and
  // stops at the end of the stream.
  if (errors.is_open()) boost::asio::co_spawn(executor, forward_stderr(std::move(errors)), boost::asio::detached);
  kelvo_base::ChildGroupWatch group_watch = kelvo_base::ChildGroupWatch::start(executor, *child);
  return std::unique_ptr<Rpc>(new Rpc(std::move(*child), std::move(group_watch), std::move(input), std::move(output)));
}

// The counter is raised before use, so each command of this process gets its own id; it travels as
// a string and is compared as one.
std::string Rpc::next_id() { return std::to_string(++last_id_); }

void Rpc::kill() noexcept { child_.kill_group(); }

Task<void> Rpc::write(Json message) {
  // shutdown() empties stdin_, so a write after it fails here with a clear message.
  if (!stdin_ || !stdin_->is_open()) throw Error("Pi RPC input is closed");
  std::string line = kelvo_base::to_json_string(message);
  line.push_back('\n');
  try {
    auto writing = stdin_->write_all(std::move(line));
    co_await std::move(writing);
  } catch (const Error&) {
    kelvo_base::rethrow_with_context("writing Pi RPC command");
  }
}

// A write can stall when the child stops reading its input. After a timeout the line may be half
// written and a further command would run into it, so the process group is killed rather than
// reused.
Task<void> Rpc::write_within(Json message, std::string expired) {
  try {
    auto writing = kelvo_base::timeout(kPiRequestTimeout, write(std::move(message)));
    co_await std::move(writing);
  } catch (const kelvo_base::TimeoutError&) {
    kill();
    throw Error(std::move(expired));
  }
}

// Needs a completed fill(): take() does not wait, and its none is read here as the end of stdout.
Json Rpc::parse_taken_line() {
  std::optional<std::string> line;
  try {
    line = stdout_lines_.take();
  } catch (const Error&) {
    kelvo_base::rethrow_with_context("reading Pi RPC stdout");
  }
  if (!line) throw Error("Pi RPC process closed stdout");
  try {
    return kelvo_base::parse_json(*line);
  } catch (const std::exception&) {
    kelvo_base::rethrow_with_context("invalid JSON from Pi RPC stdout");
  }
}

Task<Json> Rpc::read_line_message() {
  try {
    auto filling = stdout_lines_.fill();
    co_await std::move(filling);
  } catch (const Error&) {
    kelvo_base::rethrow_with_context("reading Pi RPC stdout");
  }
  co_return parse_taken_line();
}

// Waits without taking anything, so the wait can be abandoned with no message lost; take_message()
// must follow once it completes. A stored message makes the wait unnecessary.
Task<void> Rpc::fill_message() {
  if (!backlog_.empty()) co_return;
  try {
    auto filling = stdout_lines_.fill();
    co_await std::move(filling);
  } catch (const Error&) {
    kelvo_base::rethrow_with_context("reading Pi RPC stdout");
  }
}

Json Rpc::take_message() {
  // Stored messages arrived before anything still in the pipe, so serving them first keeps Pi's
  // order.
  if (!backlog_.empty()) {
    Json message = std::move(backlog_.front());
    backlog_.pop_front();
    return message;
  }
  return parse_taken_line();
}

Task<Json> Rpc::exchange(Json command) {
  std::string id = next_id();
  // Replaces any id the caller put in the command, since the loop below matches responses by this
  // one.
  command["id"] = Json(id);
  auto writing = write_within(std::move(command), "timed out writing Pi RPC command");
  co_await std::move(writing);
  for (;;) {
    // Reads the pipe directly and not through take_message(), which would hand back the messages
    // this loop has just stored.
    auto reading = read_line_message();
    Json message = co_await std::move(reading);
    if (message.is_object() && is_string_value(message.find("type"), "response") &&
        is_string_value(message.find("id"), id)) {
      co_return message;
    }
    if (!requires_dialog_response(message)) {
      backlog_.push_back(std::move(message));
      continue;
    }
    // While a request is waiting, a dialog is not handed to the caller; it is answered as
    // cancelled so that Pi does not go on waiting for a reply, and the loop then continues.
    const std::string* dialog_id = string_member(message, "id");
    if (!dialog_id) throw Error("Pi extension dialog is missing its ID");
    Json answer = Json::object();
    answer["id"] = Json(*dialog_id);
    answer["cancelled"] = Json(true);
    answer["type"] = Json("extension_ui_response");
    auto answering = write_within(std::move(answer), "timed out responding to Pi extension dialog");
    co_await std::move(answering);
  }
}

Task<Json> Rpc::request(Json command) {
  auto requesting = request_with_timeout(std::move(command), kPiRequestTimeout);
  co_return co_await std::move(requesting);
}

Task<Json> Rpc::request_with_timeout(Json command, std::chrono::steady_clock::duration limit) {
  const std::string* type = string_member(command, "type");
  if (!type) throw Error("missing Pi command type");
  // Copied because type points into command, which is moved away below while the name is still
  // needed for the error and the response check.
  std::string command_type = *type;
  std::optional<Json> response;
  try {
    // The limit covers the whole exchange, including the write and any dialogs answered on the
    // way. An expired write inside it arrives as a plain Error and keeps its own message.
    auto exchanging = kelvo_base::timeout(limit, exchange(std::move(command)));
    response = co_await std::move(exchanging);
  } catch (const kelvo_base::TimeoutError&) {
    kill();
    throw Error("timed out waiting for Pi RPC " + command_type);
  }
  // The data is copied out because response is a local that ends with this coroutine.
  co_return Json(response_data(*response, command_type));
}

Task<void> Rpc::dialog_response(Json answer) {
  // Set here so that callers supply just the id and the answer's own members.
  answer["type"] = Json("extension_ui_response");
  auto writing = write_within(std::move(answer), "timed out responding to Pi extension dialog");
  co_await std::move(writing);
}

Task<void> Rpc::drain_and_wait() {
  // The remaining output is read and dropped, since a child blocked on a full pipe could not exit.
  for (;;) {
    auto reading = stdout_lines_.next_line();
    std::optional<std::string> line = co_await std::move(reading);
    if (!line) break;
  }
  group_watch_ = {};  // before the child is reaped, which frees its pid
  auto waiting = child_.wait();
  co_await std::move(waiting);
}

Task<void> Rpc::shutdown() {
  // Closing the input tells the child that no more commands will come, and it must precede the
  // drain, which waits for the child to close its output. A second call finds stdin_ empty and
  // skips this step.
  if (stdin_) {
    stdin_->close();
    stdin_.reset();
  }
  // The outcome is kept in a flag because co_await is not allowed inside a catch block. A timeout,
  // an unreadable line or a failed wait all leave it false and lead to the kill.
  bool finished = false;
  try {
    auto draining = kelvo_base::timeout(shutdown_grace_, drain_and_wait());
    co_await std::move(draining);
    finished = true;
  } catch (const Error&) {
    // Killed below.
  }
  if (finished) co_return;
  child_.kill_group();
  // Released before the wait for the same reason as in drain_and_wait(), which may have been cut
  // off before reaching that step.
  group_watch_ = {};
  try {
    // The killed child still has to be waited for, or it would remain as a zombie process.
    auto waiting = child_.wait();
    co_await std::move(waiting);
  } catch (const Error&) {
    kelvo_base::rethrow_with_context("stopping Pi RPC process");
  }
}

}  // namespace kelvo_ext_pi_backend
