#include "kelvo_ext_mcp/stdio_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"

namespace kelvo_ext_mcp {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr std::size_t kStderrLines = 40;
constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::string_view kTailHeading = "\nserver stderr (last lines):\n";
// How long the output of a server that failed may stay open and silent
// before its requests fail as at the end of its output.
constexpr std::chrono::seconds kQuietAfterExit{2};

// A reply for a waiting request: the message, or why it could not be read
// (for "MCP server {name} answered {method} with ...").
struct StdioReply {
  Json message;
  std::string unreadable;
};

}  // namespace

struct McpStdioClient::State {
  McpStdioServerConfig config;
  std::optional<int> pid;
  std::atomic<std::int64_t> next_id{1};
  std::atomic<bool> exited{false};
  std::atomic<std::uint64_t> stdout_reads{0};  // reads of the output so far

  kelvo_base::AsyncMutex stdin_lock;
  std::optional<kelvo_base::PipeWriter> stdin_pipe;  // under stdin_lock

  std::mutex pending_mutex;
  std::map<std::int64_t, kelvo_base::OneshotSender<StdioReply>> pending;

  mutable std::mutex stderr_mutex;
  std::deque<std::string> stderr_lines;
  std::atomic<bool> stderr_done{false};
  kelvo_base::Notify stderr_finished;

  // The process itself is held by its watcher, which reaps it the moment it
  // ends (a server that crashed while a child of its own keeps its output
  // open included).
  std::mutex child_mutex;
  bool stopping = false;  // under child_mutex: shutdown has begun
  std::atomic<bool> process_ended{false};
  kelvo_base::Notify process_ended_notify;

  std::string tail() const {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(stderr_mutex);
      lines.assign(stderr_lines.begin(), stderr_lines.end());
    }
    return redact_secrets(kelvo_base::join(lines, "\n"), config.secrets);
  }

  std::string failure(std::string_view what) const {
    std::string message = "MCP server " + config.name + " " + std::string(what);
    std::string stderr_tail = tail();
    if (!kelvo_base::trim(stderr_tail).empty()) message += std::string(kTailHeading) + stderr_tail;
    return message;
  }

  void forget(std::int64_t id) {
    std::optional<kelvo_base::OneshotSender<StdioReply>> dropped;  // closed outside the lock
    std::lock_guard lock(pending_mutex);
    if (auto it = pending.find(id); it != pending.end()) {
      dropped.emplace(std::move(it->second));
      pending.erase(it);
    }
  }

  // Output ended: every waiter learns that its reply will never come.
  void mark_exited() {
    exited.store(true);
    std::map<std::int64_t, kelvo_base::OneshotSender<StdioReply>> dropped;
    std::lock_guard lock(pending_mutex);
    dropped.swap(pending);
  }

  // Hands `reply` to the request waiting on `id`; a reply nobody waits for
  // (one that came after its time-out) is dropped.
  void deliver(std::int64_t id, StdioReply reply) {
    std::optional<kelvo_base::OneshotSender<StdioReply>> waiter;
    {
      std::lock_guard lock(pending_mutex);
      if (auto it = pending.find(id); it != pending.end()) {
        waiter.emplace(std::move(it->second));
        pending.erase(it);
      }
    }
    if (waiter) waiter->send(std::move(reply));
  }
};

namespace {

Task<void> write_line(std::shared_ptr<McpStdioClient::State> state, std::string line) {
  auto locking = state->stdin_lock.lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  if (!state->stdin_pipe || !state->stdin_pipe->is_open()) throw Error("MCP server " + state->config.name + " is shut down");
  try {
    auto writing = state->stdin_pipe->write_all(std::move(line));
    co_await std::move(writing);
  } catch (...) {
    kelvo_base::rethrow_with_context("write to MCP server " + state->config.name);
  }
}

// The server asked something of us: "ping" gets an empty result, anything
// else "method not supported". Nothing is written once input is closed.
std::string server_answer(Json id, const std::string& method) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = std::move(id);
  if (method == "ping") {
    answer["result"] = Json::object();
  } else {
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "method " + method + " is not supported";
    answer["error"] = std::move(error);
  }
  return to_json_string(answer) + "\n";
}

Task<void> answer_server_request(std::shared_ptr<McpStdioClient::State> state, Json id, std::string method) {
  std::string line = server_answer(std::move(id), method);
  auto locking = state->stdin_lock.lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  if (!state->stdin_pipe || !state->stdin_pipe->is_open()) co_return;
  try {
    auto writing = state->stdin_pipe->write_all(std::move(line));
    co_await std::move(writing);
  } catch (const Error&) {
    // The server is going away; its reader will notice.
  }
}

void handle_message(const std::shared_ptr<McpStdioClient::State>& state, Json message,
                    std::vector<std::pair<Json, std::string>>& requests) {
  if (!message.is_object()) return;
  if (message.contains("result") || message.contains("error")) {
    const Json* id = message.find("id");
    std::optional<std::int64_t> key = id ? id->as_i64() : std::nullopt;
    if (!key) return;
    state->deliver(*key, StdioReply{std::move(message), {}});
    return;
  }
  const Json* method = message.find("method");
  if (method == nullptr || !method->is_string()) return;
  const Json* id = message.find("id");
  if (id == nullptr) return;  // a notification
  requests.emplace_back(*id, method->get_string());
}

// UTF-8 checked across the pieces of a line: a sequence cut by a piece's
// end is finished by the next piece.
class Utf8Check {
 public:
  bool feed(std::string_view piece) {
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(piece);
      piece = joined;
    }
    const std::size_t keep = kelvo_base::unfinished_utf8_tail(piece);
    if (!kelvo_base::is_valid_utf8(piece.substr(0, piece.size() - keep))) return false;
    carry_.assign(piece.substr(piece.size() - keep));
    return true;
  }
  // Whether the line ended on a whole character; ready for the next line.
  bool end() {
    const bool whole = carry_.empty();
    carry_.clear();
    return whole;
  }

 private:
  std::string carry_;
};

// One line of the server's output, parsed as it comes so that a long answer
// is never held as text beside the value it becomes. The scan beside the
// parse names the request a line answers when the line is too long or too
// deep to read.
struct LineReader {
  kelvo_base::JsonStreamParser parser;
  bool unparsable = false;
  MessageScanner scan;
  Utf8Check utf8;
  std::size_t size = 0;
  bool blank = true;

  void feed(std::string_view piece) {
    size += piece.size();
    scan.feed(piece);
    if (blank) blank = kelvo_base::trim(piece).empty();
    if (unparsable) return;
    try {
      parser.feed(piece);
    } catch (const kelvo_base::JsonError&) {
      unparsable = true;
    }
  }
  void reset() { *this = LineReader(); }
};

// A line that ended: its message handled, or, when it did not parse, a
// reply too deeply nested to read fails its request now rather than at its
// time-out.
void end_line(const std::shared_ptr<McpStdioClient::State>& state, LineReader& line,
              std::vector<std::pair<Json, std::string>>& requests) {
  if (line.blank) return;
  if (!line.unparsable) {
    try {
      Json message = line.parser.finish();
      handle_message(state, std::move(message), requests);
      return;
    } catch (const kelvo_base::JsonError&) {
      // Not a message: the scan below tells what the line was.
    }
  }
  MessageScan scan = line.scan.scan();
  if (scan.reply && scan.id && scan.depth > kJsonMaxDepth) {
    state->deliver(*scan.id, StdioReply{Json(), "JSON nested " + std::to_string(scan.depth) + " levels deep; at most " +
                                                    std::to_string(kJsonMaxDepth) + " levels are read"});
  }
}

// A line past the limit was skipped to its end: the request it answers (the
// id its scan found, wherever it stood) fails with the line's size.
void refuse_overlong(const std::shared_ptr<McpStdioClient::State>& state, const MessageScan& scan, std::size_t size) {
  if (!scan.id) return;
  state->deliver(*scan.id, StdioReply{Json(), "a line of " + std::to_string(size) + " bytes; at most " +
                                                  std::to_string(state->config.max_line_bytes) + " bytes are read"});
}

Task<void> stop(std::shared_ptr<McpStdioClient::State> state, std::optional<McpStdioStopTimings> timings = {});

// Lines are taken from each chunk as it comes, so a long line costs one
// pass and its text is never held whole. A line over the limit is given up:
// it is scanned for its id as it goes by up to its end, and the server goes
// on serving.
Task<void> read_stdout(std::shared_ptr<McpStdioClient::State> state, kelvo_base::PipeReader out) {
  std::string buffer(kReadBuffer, '\0');
  auto line = std::make_unique<LineReader>();
  bool overlong = false;
  const std::size_t limit = state->config.max_line_bytes;
  try {
    while (true) {
      auto reading = out.read_some(std::span<char>(buffer.data(), buffer.size()));
      std::size_t n = co_await std::move(reading);
      if (n == 0) break;
      state->stdout_reads.fetch_add(1);
      std::string_view chunk(buffer.data(), n);
      std::vector<std::pair<Json, std::string>> requests;
      bool bad = false;
      while (!chunk.empty()) {
        std::size_t newline = chunk.find('\n');
        std::string_view piece = newline == std::string_view::npos ? chunk : chunk.substr(0, newline);
        if (!overlong && line->size + piece.size() > limit) {
          overlong = true;
          // What was parsed so far goes; the scan goes on.
          line->parser = kelvo_base::JsonStreamParser();
          line->unparsable = true;
        }
        // Output that is not UTF-8 ends the conversation; a line given up is
        // only scanned.
        if (!overlong && !line->utf8.feed(piece)) {
          bad = true;
          break;
        }
        line->feed(piece);
        if (newline == std::string_view::npos) break;
        chunk.remove_prefix(newline + 1);
        if (!overlong && !line->utf8.end()) {
          bad = true;
          break;
        }
        if (overlong) {
          refuse_overlong(state, line->scan.scan(), line->size);
          overlong = false;
        } else {
          end_line(state, *line, requests);
        }
        line->reset();
      }
      for (auto& [id, method] : requests) {
        auto answering = answer_server_request(state, std::move(id), std::move(method));
        co_await std::move(answering);
      }
      if (bad) break;
    }
  } catch (const std::exception&) {
    // A read failure ends the conversation like end of output.
  }
  line.reset();
  state->mark_exited();
  // The server is gone or past use: reap it and end its group, so that
  // neither a zombie nor what it started outlives it.
  auto stopping = stop(state);
  co_await std::move(stopping);
}

Task<void> read_stderr(std::shared_ptr<McpStdioClient::State> state, kelvo_base::PipeReader err) {
  std::string buffer(kReadBuffer, '\0');
  std::string line;
  auto keep = [&state](std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Shown on terminals and to the model: the server's escapes stay text.
    text = escape_controls(text);
    std::lock_guard lock(state->stderr_mutex);
    if (state->stderr_lines.size() >= kStderrLines) state->stderr_lines.pop_front();
    state->stderr_lines.push_back(std::move(text));
  };
  try {
    while (true) {
      auto reading = err.read_some(std::span<char>(buffer.data(), buffer.size()));
      std::size_t n = co_await std::move(reading);
      if (n == 0) break;
      std::string_view chunk(buffer.data(), n);
      while (!chunk.empty()) {
        std::size_t newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
          line.append(chunk);
          // Only the tail is ever shown: an endless line keeps its end.
          if (line.size() > 4 * kReadBuffer) line.erase(0, line.size() - kReadBuffer);
          break;
        }
        line.append(chunk.substr(0, newline));
        chunk.remove_prefix(newline + 1);
        keep(kelvo_base::from_utf8_lossy(line));
        line.clear();
      }
    }
  } catch (const std::exception&) {
    // A failed read ends the server's standard error as its end does; the
    // lines read so far are kept below.
  }
  if (!line.empty()) keep(kelvo_base::from_utf8_lossy(line));
  state->stderr_done.store(true);
  state->stderr_finished.notify_waiters();
}

// Lets the standard-error reader take the last lines a dying server wrote
// before they are shown, waiting at most `limit`.
Task<void> settle_stderr(std::shared_ptr<McpStdioClient::State> state, std::chrono::milliseconds limit) {
  auto notified = state->stderr_finished.notified();
  if (state->stderr_done.load()) co_return;
  try {
    auto bounded = kelvo_base::timeout(limit, std::move(notified));
    co_await std::move(bounded);
  } catch (const kelvo_base::TimeoutError&) {
    // The limit is the point: what arrived by then is shown.
  }
}

// Whether the server's process ends within `limit`.
Task<bool> wait_exit(std::shared_ptr<McpStdioClient::State> state, std::chrono::milliseconds limit) {
  auto ending = state->process_ended_notify.notified();
  if (state->process_ended.load()) co_return true;
  try {
    auto bounded = kelvo_base::timeout(limit, std::move(ending));
    co_await std::move(bounded);
    co_return true;
  } catch (const kelvo_base::TimeoutError&) {
    co_return false;
  }
}

// Reaps the server once it ends and stops what it left in its group: its
// children would otherwise run on orphaned, holding its output open.
Task<void> watch_process(std::shared_ptr<McpStdioClient::State> state, kelvo_base::ChildProcess child) {
  bool clean_exit = false;
  try {
    auto waiting = child.wait();
    clean_exit = (co_await std::move(waiting)).success();
  } catch (const kelvo_base::TaskAborted&) {
    throw;
  } catch (const std::exception&) {
    // Waiting failed: treated as gone, the group is killed.
  }
  state->process_ended.store(true);
  state->process_ended_notify.notify_waiters();
  // A clean exit is left alone: a launcher such as setsid(1) exits at once
  // and the server it started in a session of its own serves on over the
  // same pipes. Its group is ended once that output ends (the reader's
  // stop), not now: until the server has left it, the group still holds it.
  if (clean_exit) {
    child.keep_group_on_drop();
    co_return;
  }
  if (state->pid) signal_group(*state->pid, true);
  // A server that failed may leave a process outside its group (a daemon it
  // started) holding its output open for ever: once nothing more comes, its
  // requests fail now instead of at their time-outs.
  while (!state->exited.load()) {
    const std::uint64_t seen = state->stdout_reads.load();
    auto quiet = kelvo_base::sleep_or_cancelled(kQuietAfterExit);
    if (!co_await std::move(quiet)) co_return;
    if (state->stdout_reads.load() == seen) state->mark_exited();
  }
}

Task<void> stop(std::shared_ptr<McpStdioClient::State> state, std::optional<McpStdioStopTimings> override_timings) {
  {
    auto locking = state->stdin_lock.lock();
    kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
    if (state->stdin_pipe) state->stdin_pipe->close();
    state->stdin_pipe.reset();
  }
  {
    std::lock_guard lock(state->child_mutex);
    if (state->stopping) co_return;
    state->stopping = true;
  }
  const McpStdioStopTimings timings = override_timings.value_or(state->config.stop_timings);
  std::optional<int> pid = state->pid;
  auto first = wait_exit(state, timings.exit_wait);
  if (co_await std::move(first)) {
    if (pid) signal_group(*pid, true);  // whatever the server left running
    co_return;
  }
  if (!pid) co_return;
  signal_group(*pid, false);
  auto second = wait_exit(state, timings.term_wait);
  if (co_await std::move(second)) {
    signal_group(*pid, true);
    co_return;
  }
  ::kill(*pid, SIGKILL);
  auto third = wait_exit(state, timings.kill_wait);
  co_await std::move(third);
  signal_group(*pid, true);
}

std::optional<std::chrono::steady_clock::duration> bounded_timeout(std::chrono::nanoseconds timeout) {
  // A time-out too large to add to the current time means none.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (timeout.count() < 0 || timeout > std::chrono::steady_clock::duration::max() - now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

Task<Json> state_request(std::shared_ptr<McpStdioClient::State> state, std::string method, Json params,
                         std::chrono::nanoseconds timeout) {
  if (state->exited.load()) throw Error(state->failure("has exited"));
  std::int64_t id = state->next_id.fetch_add(1);
  auto [sender, receiver] = kelvo_base::oneshot<StdioReply>();
  {
    std::lock_guard lock(state->pending_mutex);
    state->pending.insert_or_assign(id, std::move(sender));
  }
  // The reader may have ended between the check and the insertion.
  if (state->exited.load()) {
    state->forget(id);
    throw Error(state->failure("has exited"));
  }
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  const std::optional<std::chrono::steady_clock::duration> limit = bounded_timeout(timeout);
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::steady_clock::duration{});
  std::optional<StdioReply> reply;
  bool timed_out = false;
  bool closed = false;
  // The line is written by a task of its own that the time-out leaves to
  // finish: a server that stops reading its input (a full pipe) must not hold
  // the request past its time-out, and a line given up half-written would
  // garble the next one.
  auto executor = co_await boost::asio::this_coro::executor;
  auto writer = kelvo_base::spawn(executor, write_line(state, to_json_string(message) + "\n"));
  try {
    auto written = writer.join();
    if (limit) {
      auto bounded = kelvo_base::timeout_at(deadline, std::move(written));
      co_await std::move(bounded);
    } else {
      co_await std::move(written);
    }
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  } catch (...) {
    state->forget(id);
    throw;
  }
  try {
    if (!timed_out) {
      auto receiving = receiver.recv();
      if (limit) {
        auto bounded = kelvo_base::timeout_at(deadline, std::move(receiving));
        reply = co_await std::move(bounded);
      } else {
        reply = co_await std::move(receiving);
      }
    }
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  } catch (const kelvo_base::ChannelClosed&) {
    closed = true;
  }
  if (timed_out) {
    state->forget(id);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    throw Error("MCP server " + state->config.name + " did not answer " + method + " within " +
                std::to_string(seconds) + "s");
  }
  if (closed) {
    auto settling = settle_stderr(state, std::chrono::milliseconds(500));
    co_await std::move(settling);
    throw Error(state->failure("exited during " + method));
  }
  if (!reply->unreadable.empty()) {
    throw Error("MCP server " + state->config.name + " answered " + method + " with " + reply->unreadable);
  }
  co_return rpc_result(std::move(reply->message));
}

}  // namespace

std::vector<std::string> guard_arguments(const McpStdioServerConfig& config, int agent_pid) {
  std::vector<std::string> args{"-c", std::string(kGuardScript), "kelvo-mcp-guard", std::to_string(agent_pid),
                                config.command};
  args.insert(args.end(), config.args.begin(), config.args.end());
  return args;
}

kelvo_base::ChildProcess spawn_server(const kelvo_base::Executor& executor, const McpStdioServerConfig& config,
                                      int agent_pid) {
  kelvo_base::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = guard_arguments(config, agent_pid);
  options.cwd = config.cwd;
  options.inherit_env = false;
  for (const auto& [name, value] : config.env) options.env.emplace_back(name, value);
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  // The guard ends the server's group with SIGTERM once this process is
  // gone: the server may still close what it holds.
  options.die_with_parent = false;
  try {
    return kelvo_base::ChildProcess::spawn(executor, options);
  } catch (...) {
    kelvo_base::rethrow_with_context("start MCP server " + config.name + " (" + config.command + ")");
  }
}

void signal_group(int pid, bool force) noexcept {
  if (pid <= 0) return;
  ::kill(-pid, force ? SIGKILL : SIGTERM);
}

Task<std::shared_ptr<McpStdioClient>> McpStdioClient::start(McpStdioServerConfig config,
                                                            std::chrono::nanoseconds timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  kelvo_base::ChildProcess child = spawn_server(executor, state->config, static_cast<int>(::getpid()));
  if (child.pid() > 0) state->pid = child.pid();
  kelvo_base::PipeWriter in = child.take_stdin();
  kelvo_base::PipeReader out = child.take_stdout();
  kelvo_base::PipeReader err = child.take_stderr();
  if (!in.is_open()) throw Error("MCP server stdin");
  if (!out.is_open()) throw Error("MCP server stdout");
  if (!err.is_open()) throw Error("MCP server stderr");
  state->stdin_pipe.emplace(std::move(in));
  auto client = std::shared_ptr<McpStdioClient>(new McpStdioClient(state));
  auto watching = watch_process(state, std::move(child));
  kelvo_base::spawn(executor, std::move(watching));

  auto stderr_task = read_stderr(state, std::move(err));
  kelvo_base::spawn(executor, std::move(stderr_task));
  auto stdout_task = read_stdout(state, std::move(out));
  kelvo_base::spawn(executor, std::move(stdout_task));

  Json params{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", kClientName}, {"version", kClientVersion}}}};
  std::string failure;
  try {
    auto initializing = state_request(state, "initialize", std::move(params), timeout);
    co_await std::move(initializing);
  } catch (const kelvo_base::TaskAborted&) {
    throw;
  } catch (const Error& error) {
    failure = error.format_chain();
  }
  if (!failure.empty()) {
    // A server that could not start has nothing to finish: it gets a short
    // grace, so that one that ignores end of input and SIGTERM does not hold
    // start-up seconds longer.
    McpStdioStopTimings brief = state->config.stop_timings;
    brief.exit_wait = std::min(brief.exit_wait, std::chrono::milliseconds(500));
    brief.term_wait = std::min(brief.term_wait, std::chrono::milliseconds(500));
    auto stopping = stop(state, brief);
    co_await std::move(stopping);
    auto settling = settle_stderr(state, std::chrono::seconds(2));
    co_await std::move(settling);
    // The underlying error may carry the tail already; show it once.
    if (auto at = failure.find(kTailHeading); at != std::string::npos) failure.erase(at);
    throw Error(state->failure("could not start: " + failure));
  }
  auto noting = write_line(state, R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  co_await std::move(noting);
  co_return client;
}

McpStdioClient::~McpStdioClient() {
  if (!state_) return;
  std::lock_guard lock(state_->child_mutex);
  if (state_->stopping || state_->process_ended.load() || !state_->pid) return;
  // The handle stays with the process's watcher, so the server gets its
  // grace time; the group is killed whatever it does with SIGTERM.
  int pid = *state_->pid;
  signal_group(pid, false);
  std::thread([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    signal_group(pid, true);
  }).detach();
}

Task<Json> McpStdioClient::request(std::string method, Json params, std::chrono::nanoseconds timeout) const {
  auto asking = state_request(state_, std::move(method), std::move(params), timeout);
  co_return co_await std::move(asking);
}

Task<void> McpStdioClient::write(Json message) const {
  auto writing = write_line(state_, to_json_string(message) + "\n");
  co_await std::move(writing);
}

Task<std::vector<McpToolDescriptor>> McpStdioClient::list_tools(std::chrono::nanoseconds timeout) const {
  auto state = state_;
  Json result;
  try {
    auto asking = state_request(state, "tools/list", Json::object(), timeout);
    result = co_await std::move(asking);
  } catch (...) {
    kelvo_base::rethrow_with_context("tools/list against MCP server " + state->config.name);
  }
  std::vector<McpToolDescriptor> tools;
  try {
    if (const Json* listed = result.find("tools")) {
      if (!listed->is_array()) throw kelvo_base::JsonError("invalid type: " + listed->describe() + ", expected a sequence");
      for (const Json& item : listed->get_array()) tools.push_back(tool_descriptor_from_json(item));
    }
  } catch (...) {
    kelvo_base::rethrow_with_context("parse tools/list result");
  }
  co_return tools;
}

Task<McpToolOutcome> McpStdioClient::call_tool(std::string tool, Json arguments,
                                               std::chrono::nanoseconds timeout) const {
  auto state = state_;
  Json result;
  try {
    auto asking = state_request(state, "tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}}, timeout);
    result = co_await std::move(asking);
  } catch (...) {
    kelvo_base::rethrow_with_context("tools/call " + tool + " against MCP server " + state->config.name);
  }
  co_return tool_outcome(std::move(result));
}

Task<void> McpStdioClient::shutdown() const {
  auto stopping = stop(state_);
  co_await std::move(stopping);
}

bool McpStdioClient::has_exited() const noexcept { return state_->exited.load(); }
std::optional<int> McpStdioClient::pid() const noexcept { return state_->pid; }
const McpStdioServerConfig& McpStdioClient::config() const noexcept { return state_->config; }
std::string McpStdioClient::stderr_tail() const { return state_->tail(); }
std::string McpStdioClient::failure(std::string_view what) const { return state_->failure(what); }

}  // namespace kelvo_ext_mcp
