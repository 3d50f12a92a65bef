/*
 * Loads a process extension's manifest, runs its child and exchanges JSON-RPC messages with it,
 * one per line, over the child's pipes. `ensure_started` spawns the child, gives its output to two
 * background tasks and publishes it after the initialize exchange. A request leaves a one-shot
 * sender under its id, which the stdout task completes; streams leave a channel under an id of the
 * caller's choosing. These maps share the child's `mutex_`, which is released before a send or a
 * wait. When stdout ends, `drain_on_exit` settles what is still registered and the child is
 * reaped.
 */
#include "kelvo_ext_process_host/host.hpp"

#include <signal.h>

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/toml_parse.hpp"

namespace kelvo_ext_process_host {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;
namespace dispatch = pe::dispatch;
using kelvo_api::inference_events::InferenceEvent;

namespace {

// Control characters (but tab) as \xNN, C1 as \u{NN}: a child's output
// must not drive the terminal it is copied to.
std::string escape_controls(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // In UTF-8, C1 controls are the pairs 0xc2 0x80 to 0xc2 0x9f. Both bytes are tested, because
    // 0x9b alone may be part of an ordinary character and passes unchanged.
    bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += "\\x";
    } else if (c1) {
      byte = static_cast<unsigned char>(text[++i]);
      out += "\\u{";
    } else {
      out += text[i];
      continue;
    }
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
    if (c1) out += '}';
  }
  return out;
}

void diagnostic(const std::string& extension_id, std::string_view text) {
  std::string line = fill("[process-ext {}] {}\n", extension_id, escape_controls(text));
  // One `fwrite` for the finished line keeps output of several tasks from mixing within a line, as
  // stdio locks the stream per call.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// "exited with code N" or "was ended by signal N".
std::string ending(const kelvo_base::ExitStatus& status) {
  // A status with neither value, which `reap` stores when the wait failed, yields plain `exited`.
  if (status.code) return "exited with code " + std::to_string(*status.code);
  if (status.signal) return "was ended by signal " + std::to_string(*status.signal);
  return "exited";
}

// TOML as the JSON tree the record readers take: tables in document order.
Json toml_to_json(const toml::node& node);

// JSON has no date or time type, so toml++ values are printed through their stream operator: a
// time becomes a text like `07:32:00`.
std::string streamed(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Json toml_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return Json(node.as_string()->get());
    case toml::node_type::integer: return Json(node.as_integer()->get());
    case toml::node_type::floating_point: return Json(node.as_floating_point()->get());
    case toml::node_type::boolean: return Json(node.as_boolean()->get());
    case toml::node_type::date: return Json(streamed(*node.as_date()));
    case toml::node_type::time: return Json(streamed(*node.as_time()));
    case toml::node_type::date_time: return Json(streamed(*node.as_date_time()));
    case toml::node_type::array: {
      kelvo_base::JsonArray out;
      for (const toml::node& item : *node.as_array()) out.push_back(toml_to_json(item));
      return Json(std::move(out));
    }
    case toml::node_type::table: {
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      for (const auto& [key, value] : *node.as_table()) entries.emplace_back(&key, &value);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
      });
      kelvo_base::JsonObject out;
      for (const auto& [key, value] : entries) out.push_back_new(std::string(key->str()), toml_to_json(*value));
      return Json(std::move(out));
    }
    case toml::node_type::none: break;
  }
  return Json();
}

template <class Event>
bool is_terminal(const Event& event);

template <>
bool is_terminal(const InferenceEvent& event) {
  using namespace kelvo_api::inference_events;
  return std::holds_alternative<CompletionMetadata>(event) || std::holds_alternative<InferenceFailure>(event);
}
template <>
bool is_terminal(const dispatch::ProcessSubagentEvent& event) {
  // Whatever is not a status ends the dispatch, so a newly added progress event has to be excluded
  // here as well, or `deliver` would forget the id after it.
  return !std::holds_alternative<dispatch::subagent_event::Status>(event);
}
template <>
bool is_terminal(const dispatch::ProcessTaskEvent& event) {
  return !std::holds_alternative<dispatch::task_event::Output>(event);
}

// Looks the id up, delivers the event (waiting while the channel is full)
// and forgets the id after a terminal event.
template <class Event, class Map>
Task<void> deliver(std::mutex& mutex, Map& map, std::string id, Event event) {
  std::optional<kelvo_base::MpscSender<StreamItem<Event>>> sender;
  {
    std::lock_guard lock(mutex);
    auto it = map.find(id);
    if (it == map.end()) co_return;
    // The sender is copied out under the lock and used after it, because the send may wait for a
    // slow subscriber while others need the map.
    sender = it->second;
  }
  bool terminal = is_terminal(event);
  auto send = sender->send(StreamItem<Event>(std::move(event)));
  try {
    // Waiting here also stops the stdout task, so a full channel slows the child instead of
    // filling memory.
    co_await std::move(send);
  } catch (const kelvo_base::ChannelClosed&) {
    // the subscriber went away: nobody is left to tell
  }
  if (terminal) {
    std::lock_guard lock(mutex);
    map.erase(id);
  }
}

template <class Record>
std::optional<Record> decode(const Json& params) {
  try {
    return kelvo_base::from_json<Record>(params);
  } catch (const std::exception&) {
    // params that do not read are none: the notification is dropped
    return std::nullopt;
  }
}

// The id of a response: a non-negative integer.
std::optional<std::uint64_t> response_id(const Json& message) {
  // The parser may hold a number as signed or unsigned, so both are tried. An id of -1 or `"7"`
  // yields none, and `handle_line` then treats the message as a notification.
  const Json* id = message.find("id");
  if (id == nullptr) return std::nullopt;
  if (id->is_uint()) return id->get_uint();
  if (id->is_int() && id->get_int() >= 0) return static_cast<std::uint64_t>(id->get_int());
  return std::nullopt;
}

// Reads the child's standard output line by line (pieces of at most 4 MiB)
// and routes each message; at the end every waiter is told.
Task<void> read_stdout(std::shared_ptr<RunningChild> child, kelvo_base::PipeReader reader) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  std::array<char, 8192> buffer{};
  bool ended = false;
  auto handle_piece = [](const std::shared_ptr<RunningChild>& c, std::string piece) -> Task<bool> {
    if (!kelvo_base::is_valid_utf8(piece)) {
      diagnostic(c->extension_id(), "stdout read failed: stream did not contain valid UTF-8");
      co_return false;
    }
    std::string trimmed(kelvo_base::trim(piece));
    if (trimmed.empty()) co_return true;
    auto handled = c->handle_line(std::move(trimmed));
    co_await std::move(handled);
    co_return true;
  };
  while (!ended) {
    std::size_t n = 0;
    try {
      auto read = reader.read_some(buffer);
      n = co_await std::move(read);
    } catch (const kelvo_base::TaskAborted&) {
      // Cancellation passes through; other read errors fall out of the loop, so that the waiters
      // below are still told.
      throw;
    } catch (const std::exception& error) {
      diagnostic(child->extension_id(), std::string("stdout read failed: ") + error.what());
      break;
    }
    if (n == 0) {
      if (!pending.empty()) {
        auto last = handle_piece(child, std::move(pending));
        co_await std::move(last);
      }
      break;
    }
    pending.append(buffer.data(), n);
    for (;;) {
      // Only bytes not looked at before are searched: a long line costs one pass.
      std::size_t newline = pending.find('\n', scanned);
      std::string piece;
      // With a limit of L bytes, a line feed at index L-1 gives a piece of exactly L. At index L
      // the first L bytes go out alone and the line feed opens the next piece.
      if (newline != std::string::npos && newline < kMaxLineBytes) {
        piece = pending.substr(0, newline + 1);
        pending.erase(0, newline + 1);
        scanned = 0;
      } else if (pending.size() >= kMaxLineBytes) {
        piece = pending.substr(0, kMaxLineBytes);
        pending.erase(0, kMaxLineBytes);
        scanned = 0;
      } else {
        scanned = pending.size();
        break;
      }
      auto handled = handle_piece(child, std::move(piece));
      if (!co_await std::move(handled)) {
        ended = true;
        break;
      }
    }
  }
  // Waiters are released before the reaping, since a child can close its output and live on, while
  // no reply can reach them any more.
  child->drain_on_exit();
  // Reap it once it ends, so that no zombie is left behind.
  auto reaping = child->reap();
  co_await std::move(reaping);
}

// Copies the child's standard error line by line through one 8 KiB buffer;
// a line longer than the buffer is cut at its size (at a character
// boundary), so a flood without line feeds costs one pass and no memory.
Task<void> copy_stderr(std::string extension_id, kelvo_base::PipeReader reader) {
  std::array<char, kStderrBufferBytes> buffer{};
  std::size_t held = 0;  // the current line's bytes, at the front of `buffer`
  auto emit = [&extension_id](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    diagnostic(extension_id, kelvo_base::from_utf8_lossy(line));
  };
  for (;;) {
    std::size_t n = 0;
    try {
      // Reads into the free tail. It is never empty, because a full buffer is emptied at least in
      // part below; a read of zero bytes would look like the end.
      auto read = reader.read_some(std::span<char>(buffer.data() + held, buffer.size() - held));
      n = co_await std::move(read);
    } catch (const std::exception&) {
      // a failed read ends the output, as its end would
      break;
    }
    if (n == 0) break;
    std::size_t from = 0;
    std::size_t end = held + n;
    for (std::size_t at = held; at < end; ++at) {
      if (buffer[at] != '\n') continue;
      emit(std::string_view(buffer.data() + from, at - from));
      from = at + 1;
    }
    // Say 3 bytes were held, 10 arrived and a line feed is at index 5: bytes 0 to 4 are emitted,
    // `from` is 6, and 7 bytes move to the front. The ranges may overlap, hence `memmove`.
    held = end - from;
    if (from > 0 && held > 0) std::memmove(buffer.data(), buffer.data() + from, held);
    if (held == buffer.size()) {
      std::string_view full(buffer.data(), held);
      std::size_t cut = kelvo_base::floor_char_boundary(full, held);
      // A cut of zero would free nothing and leave no room for the next read, so the whole buffer
      // goes out instead.
      if (cut == 0) cut = held;
      emit(full.substr(0, cut));
      held -= cut;
      if (held > 0) std::memmove(buffer.data(), buffer.data() + cut, held);
    }
  }
  if (held > 0) emit(std::string_view(buffer.data(), held));
}

Json message(std::optional<std::uint64_t> id, const std::string& method, Json params) {
  Json out = Json::object();
  out["jsonrpc"] = Json("2.0");
  if (id) out["id"] = Json(*id);
  out["method"] = Json(method);
  out["params"] = std::move(params);
  return out;
}

}  // namespace

Error malformed_result(const std::string& extension_id, const std::string& method) {
  return Error(fill("process extension {} returned a malformed {} result", extension_id, method));
}

LoadedProcessExtension load_process_extension(pe::ProcessExtensionConfig config, const std::filesystem::path& base_dir) {
  std::filesystem::path path(config.manifest);
  // A relative manifest path is taken from `base_dir`, not from the process's working directory.
  if (!path.is_absolute()) path = base_dir / path;
  std::string text;
  {
    // Only a regular file of a hand-written size: a FIFO in its place would
    // hold the start for a writer, a device would fill memory.
    int error = 0;
    std::uint64_t size = 0;
    kelvo_base::UniqueFd fd(kelvo_base::open_regular_file(path, error, &size));
    std::string problem;
    std::error_code ignored;
    if (fd.get() < 0 && error == kelvo_base::kNotRegularFile && !std::filesystem::is_directory(path, ignored)) {
      problem = "not a regular file";
    } else if (fd.get() < 0) {
      if (error == kelvo_base::kNotRegularFile) error = EISDIR;
      problem = std::error_code(error, std::generic_category()).message();
    } else if (size > kelvo_base::kMaxHandWrittenFileBytes) {
      problem = std::to_string(size) + " bytes, more than the " + std::to_string(kelvo_base::kMaxHandWrittenFileBytes) +
                " bytes such a file may hold";
    } else {
      try {
        // The size is bounded a second time, as the file may have grown since it was opened.
        std::optional<std::string> read = kelvo_base::read_to_end_within(fd.get(), kelvo_base::kMaxHandWrittenFileBytes);
        if (read) {
          text = std::move(*read);
        } else {
          problem = "more than the " + std::to_string(kelvo_base::kMaxHandWrittenFileBytes) +
                    " bytes such a file may hold";
        }
      } catch (const std::exception& e) {
        problem = e.what();
      }
    }
    if (!problem.empty()) {
      throw Error(fill("process extension {} manifest {} is unreadable: {}", config.id, path.string(), problem));
    }
  }
  pe::ProcessExtensionManifest manifest;
  try {
    toml::table root = kelvo_config::parse_toml(text);
    manifest = kelvo_base::from_json<pe::ProcessExtensionManifest>(toml_to_json(root));
  } catch (const toml::parse_error& error) {
    throw Error(fill("process extension {} manifest {} is invalid: {}", config.id, path.string(),
                            std::string(error.description())));
  } catch (const std::exception& error) {
    throw Error(
        fill("process extension {} manifest {} is invalid: {}", config.id, path.string(), error.what()));
  }
  // Outside the `try`, so a validation error leaves with its own text, without the id and path
  // added above.
  pe::validate_manifest(manifest);
  // The raw text is kept, since `start_child` passes it to the check of the initialize answer.
  return LoadedProcessExtension{std::move(manifest), std::move(config), std::move(text), std::move(path)};
}

// ---------------------------------------------------------------------------
// RunningChild

RunningChild::RunningChild(std::string extension_id, kelvo_base::ChildProcess child, kelvo_base::PipeWriter stdin_pipe)
    : extension_id_(std::move(extension_id)), pid_(child.pid()), child_(std::move(child)), stdin_(std::move(stdin_pipe)) {}

RunningChild::~RunningChild() = default;

void RunningChild::kill() noexcept {
  std::lock_guard lock(child_mutex_);
  child_.kill_group();
}

// A failed wait still stores an empty status, so `exit_status` having a value means the child is
// no longer waited for. The status is stored before the waiters wake, because they read it at
// once.
Task<void> RunningChild::reap() {
  std::optional<kelvo_base::ExitStatus> status;
  try {
    auto waiting = child_.wait();
    status = co_await std::move(waiting);
  } catch (const kelvo_base::TaskAborted&) {
    throw;
  } catch (const std::exception&) {
    // the wait failed: the exit status stays unknown
  }
  {
    std::lock_guard lock(mutex_);
    exit_status_ = status.value_or(kelvo_base::ExitStatus{});
  }
  reaped_.notify_waiters();
}

std::optional<kelvo_base::ExitStatus> RunningChild::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

Task<void> RunningChild::write_message(Json value) {
  if (auto status = exit_status()) throw Error(fill("process extension {} {}", extension_id_, ending(*status)));
  std::string line;
  line.reserve(128);
  line = kelvo_base::to_json_string(value);
  // The line feed ends the message; one inside a JSON string is written as an escape and cannot
  // split it.
  line.push_back('\n');
  std::optional<Error> failure;
  {
    // Held for the whole write, so that two messages cannot interleave in the pipe. The block ends
    // before the wait below, which leaves other writers free to go on.
    auto locking = writer_mutex_.lock();
    auto guard = co_await std::move(locking);
    try {
      auto write = stdin_.write_all(std::move(line));
      co_await std::move(write);
    } catch (const Error& error) {
      // Kept for later, because a coroutine cannot `co_await` inside a handler.
      failure.emplace(error);
    }
  }
  if (!failure) co_return;
  // A broken pipe says little: when the child is gone, say how it ended
  // (its reaper follows the end of its output closely).
  auto reaping = reaped_.notified();
  // `notified()` is taken before this check: in the reverse order, a reap between the two could be
  // missed and cost the full two seconds.
  if (!exit_status()) {
    try {
      auto bounded = kelvo_base::timeout(std::chrono::seconds(2), std::move(reaping));
      co_await std::move(bounded);
    } catch (const kelvo_base::TimeoutError&) {
      // the reaper is late: the status is read as it stands
    }
  }
  if (auto status = exit_status()) throw Error(fill("process extension {} {}", extension_id_, ending(*status)));
  throw *failure;
}

std::vector<pe::ProcessExtensionOwnedEvent> RunningChild::owned_events() const {
  std::lock_guard lock(mutex_);
  return owned_events_;
}

Task<void> RunningChild::handle_line(std::string line) {
  Json value;
  try {
    value = kelvo_base::parse_json(line);
  } catch (const std::exception&) {
    diagnostic(extension_id_, "dropped non-JSON stdout line");
    co_return;
  }
  if (!value.is_object()) co_return;
  // A usable id makes this a reply whatever else the object holds; `method` is looked at only
  // without one.
  if (std::optional<std::uint64_t> id = response_id(value)) {
    // Text in a `Reply` means an error and `Json` a result, so a result that is itself a string
    // stays distinct from a failure.
    Reply reply;
    if (const Json* error = value.find("error")) {
      const Json* text = error->find("message");
      reply = (text != nullptr && text->is_string()) ? text->get_string()
                                                      : std::string("unknown process extension error");
    } else {
      const Json* result = value.find("result");
      reply = result != nullptr ? *result : Json();
    }
    std::optional<kelvo_base::OneshotSender<Reply>> slot;
    {
      std::lock_guard lock(mutex_);
      // The entry is taken out under the lock and so answered at most once; a reply whose id has
      // no entry is ignored.
      if (auto it = pending_.find(*id); it != pending_.end()) {
        slot.emplace(std::move(it->second));
        pending_.erase(it);
      }
    }
    if (slot) slot->send(std::move(reply));
    co_return;
  }
  const Json* method = value.find("method");
  if (method == nullptr || !method->is_string()) co_return;
  const Json* found = value.find("params");
  Json params = found != nullptr ? *found : Json();
  const std::string& name = method->get_string();
  if (name == "inference/event") {
    if (auto n = decode<pe::ProcessInferenceEventNotification>(params)) {
      auto delivering = deliver<InferenceEvent>(mutex_, inference_streams_, n->stream_id, std::move(n->event));
      co_await std::move(delivering);
    }
  } else if (name == "subagents/event") {
    if (auto n = decode<dispatch::ProcessSubagentEventNotification>(params)) {
      auto delivering = deliver<dispatch::ProcessSubagentEvent>(mutex_, dispatches_, n->dispatch_id, std::move(n->event));
      co_await std::move(delivering);
    }
  } else if (name == "tasks/event") {
    if (auto n = decode<dispatch::ProcessTaskEventNotification>(params)) {
      auto delivering = deliver<dispatch::ProcessTaskEvent>(mutex_, executions_, n->execution_id, std::move(n->event));
      co_await std::move(delivering);
    }
  } else if (name == "extension/event") {
    if (auto n = decode<pe::ProcessExtensionOwnedEvent>(params)) {
      std::lock_guard lock(mutex_);
      // Beyond the limit new events are dropped and the earliest stay, which bounds memory against
      // a talkative child.
      if (owned_events_.size() < kMaxOwnedEvents) owned_events_.push_back(std::move(*n));
    }
  }
}

void RunningChild::drain_on_exit() {
  std::map<std::uint64_t, kelvo_base::OneshotSender<Reply>> pending;
  Senders<InferenceEvent> streams;
  Senders<dispatch::ProcessSubagentEvent> dispatches;
  Senders<dispatch::ProcessTaskEvent> executions;
  {
    // Swapping empties the maps in one step, so the sends below run without the lock and no entry
    // is settled twice. The local senders are destroyed on return, which ends the channels.
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
    streams.swap(inference_streams_);
    dispatches.swap(dispatches_);
    executions.swap(executions_);
  }
  // Text makes the reply an error: during a start the caller gets `extension/initialize failed:
  // process extension exited`.
  for (auto& [id, slot] : pending) slot.send(Reply(std::string("process extension exited")));
  // try_send: a full channel's consumer still sees the channel end.
  for (auto& [id, tx] : streams) {
    StreamItem<InferenceEvent> item(std::string("process extension exited mid-stream"));
    tx.try_send(std::move(item));
  }
  for (auto& [id, tx] : dispatches) {
    StreamItem<dispatch::ProcessSubagentEvent> item(std::string("process extension exited mid-dispatch"));
    tx.try_send(std::move(item));
  }
  for (auto& [id, tx] : executions) {
    StreamItem<dispatch::ProcessTaskEvent> item(std::string("process extension exited mid-execution"));
    tx.try_send(std::move(item));
  }
}

// ---------------------------------------------------------------------------
// ProcessHost

ProcessHost::ProcessHost(LoadedProcessExtension loaded) : loaded_(std::move(loaded)) {}

ProcessHost::~ProcessHost() = default;

std::shared_ptr<RunningChild> ProcessHost::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Fills `*started` as soon as the child object exists, long before the return value, so that
// `ensure_started` can kill a child whose initialize exchange fails or runs out of time.
Task<std::shared_ptr<RunningChild>> ProcessHost::start_child(std::shared_ptr<std::shared_ptr<RunningChild>> started) {
  const pe::ProcessExtensionConfig& config = loaded_.config;
  const pe::ProcessExtensionManifest& manifest = loaded_.manifest;
  kelvo_base::ProcessOptions options;
  options.program = config.command;
  options.args = config.args;
  // The child sees the configured variables and PATH, not the rest of the host's environment.
  options.inherit_env = false;
  for (const auto& [name, value] : config.env) {
    if (name != "PATH") options.env.emplace_back(name, value);
  }
  // The host's own PATH wins: with `/usr/bin` here and `/opt/bin` in the configuration the child
  // gets `/usr/bin`. The configured value serves when the host has none.
  if (const char* path = std::getenv("PATH")) {
    options.env.emplace_back("PATH", path);
  } else if (auto it = config.env.find("PATH"); it != config.env.end()) {
    options.env.emplace_back("PATH", it->second);
  }
  if (config.cwd) options.cwd = std::filesystem::path(*config.cwd);
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;

  auto executor = co_await boost::asio::this_coro::executor;
  kelvo_base::ChildProcess process = [&] {
    try {
      return kelvo_base::ChildProcess::spawn(executor, options);
    } catch (Error& error) {
      throw std::move(error.context(fill("spawn process extension {} ({})", manifest.id, config.command)));
    }
  }();
  kelvo_base::PipeWriter in = process.take_stdin();
  kelvo_base::PipeReader out = process.take_stdout();
  kelvo_base::PipeReader err = process.take_stderr();
  if (!in.is_open()) throw Error("child stdin unavailable");
  if (!out.is_open()) throw Error("child stdout unavailable");
  if (!err.is_open()) throw Error("child stderr unavailable");
  auto child = std::make_shared<RunningChild>(manifest.id, std::move(process), std::move(in));
  *started = child;
  // The reader has to run before initialize is sent, since it delivers the answer. It holds the
  // child pointer and so keeps the object alive until the output has ended and the child is
  // reaped.
  kelvo_base::spawn(executor, read_stdout(child, std::move(out)));
  // Draining standard error also keeps the child from blocking on a full pipe.
  kelvo_base::spawn(executor, copy_stderr(manifest.id, std::move(err)));

  pe::ProcessInitializeParams params;
  params.extension_id = manifest.id;
  params.cwd = config.cwd.value_or(".");
  params.granted_capabilities = manifest.required_capabilities;
  params.event_filter = config.event_filter;
  // Uses `request_on` directly: `request` would go through `ensure_started` and wait for
  // `start_mutex_`, which the caller of this coroutine already holds.
  auto asking = request_on(child, "extension/initialize", kelvo_base::to_json(params), kRequestLimit);
  Json answer = co_await std::move(asking);
  pe::ProcessInitializeResult result;
  try {
    result = kelvo_base::from_json<pe::ProcessInitializeResult>(answer);
  } catch (const std::exception&) {
    throw Error("process extension returned a malformed initialize result");
  }
  pe::validate_initialize_echo(manifest, loaded_.manifest_text, result);
  co_return child;
}

// Callers that arrive during a start wait for the mutex and then find the running child, so two of
// them do not spawn two children. A configured timeout of 0 counts as 1 ms.
Task<std::shared_ptr<RunningChild>> ProcessHost::ensure_started() {
  auto locking = start_mutex_.lock();
  auto guard = co_await std::move(locking);
  if (auto child = running()) co_return child;
  // Held where the clock ends: a huge configured limit must not wrap into one already past.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      kelvo_base::milliseconds_limit(std::max<std::uint64_t>(loaded_.config.startup_timeout_ms, 1)));
  auto started = std::make_shared<std::shared_ptr<RunningChild>>();
  std::shared_ptr<RunningChild> child;
  std::optional<Error> failure;
  try {
    auto starting = kelvo_base::timeout(limit, start_child(started));
    child = co_await std::move(starting);
  } catch (const kelvo_base::TimeoutError&) {
    failure.emplace(fill("process extension {} did not initialize within {}ms", extension_id(), limit.count()));
  } catch (const Error& error) {
    failure.emplace(error);
  } catch (const std::exception& error) {
    failure.emplace(error.what());
  }
  if (failure) {
    // A child that failed its start serves nobody; its reader ends with it.
    if (*started) (*started)->kill();
    // `running_` has not been set, so the next caller tries again with a new process.
    throw *failure;
  }
  {
    // Published after the initialize exchange, so `running` does not hand out a child that is
    // still starting.
    std::lock_guard lock(mutex_);
    running_ = child;
  }
  co_return child;
}

Task<Json> ProcessHost::request_on(std::shared_ptr<RunningChild> child, std::string method, Json params,
                                   std::chrono::milliseconds limit) {
  std::uint64_t id = child->next_id_.fetch_add(1);
  auto [tx, rx] = kelvo_base::oneshot<RunningChild::Reply>();
  {
    // Registered before the write: a quick child may answer before `write_message` returns, and a
    // reply without an entry is dropped.
    std::lock_guard lock(child->mutex_);
    child->pending_.emplace(id, std::move(tx));
  }
  try {
    auto writing = child->write_message(message(id, method, std::move(params)));
    co_await std::move(writing);
  } catch (...) {
    // `catch (...)` covers cancellation as well as write errors; the entry goes, as no one will
    // wait for the answer.
    std::lock_guard lock(child->mutex_);
    child->pending_.erase(id);
    throw;
  }
  RunningChild::Reply reply;
  try {
    auto waiting = kelvo_base::timeout(limit, rx.recv());
    reply = co_await std::move(waiting);
  } catch (const kelvo_base::TimeoutError&) {
    throw Error(fill("process extension timed out answering {}", method));
  } catch (const kelvo_base::ChannelClosed&) {
    throw Error(fill("process extension exited while answering {}", method));
  }
  if (std::string* error = std::get_if<std::string>(&reply)) throw Error(fill("{} failed: {}", method, *error));
  co_return std::get<Json>(std::move(reply));
}

Task<Json> ProcessHost::request(std::string method, Json params) {
  // The lambda captures nothing: a coroutine's parameters are copied into its frame, while
  // captures would stay in the closure object. `self` keeps the host alive during the call.
  auto inner = [](std::shared_ptr<ProcessHost> self, std::string m, Json p) -> Task<Json> {
    auto starting = self->ensure_started();
    auto child = co_await std::move(starting);
    auto asking = request_on(std::move(child), std::move(m), std::move(p), kRequestLimit);
    co_return co_await std::move(asking);
  };
  auto self = shared_from_this();
  try {
    // One limit covers start, write and answer. It began earlier than the same limit inside
    // `request_on`, so it is due first and its message names the extension. `method` is copied, as
    // the handler still needs it.
    auto bounded = kelvo_base::timeout(kRequestLimit, inner(self, method, std::move(params)));
    co_return co_await std::move(bounded);
  } catch (const kelvo_base::TimeoutError&) {
    throw Error(fill("process extension {} timed out answering {}", extension_id(), method));
  }
}

// Carries no id and returns once the line is written; whether the child acts on it is not
// reported. The start has its own timeout, the write has none here.
Task<void> ProcessHost::notify(std::string method, Json params) {
  auto starting = ensure_started();
  auto child = co_await std::move(starting);
  auto writing = child->write_message(message(std::nullopt, method, std::move(params)));
  co_await std::move(writing);
}

namespace {
template <class Event, class Map>
auto register_in(std::mutex& mutex, Map& map, std::string id) {
  auto [tx, rx] = kelvo_base::mpsc_channel<StreamItem<Event>>(kStreamCapacity);
  std::lock_guard lock(mutex);
  // Registering an id again replaces the sender, which ends the earlier subscriber's channel.
  map.insert_or_assign(std::move(id), std::move(tx));
  return std::move(rx);
}
}  // namespace

// Call it before sending the request that opens the stream, since `deliver` drops events for
// unknown ids. The child is returned too, so that the request can go to the one that holds the
// registration.
Task<ProcessHost::Registration<InferenceEvent>> ProcessHost::register_stream(std::string stream_id) {
  auto starting = ensure_started();
  auto child = co_await std::move(starting);
  auto rx = register_in<InferenceEvent>(child->mutex_, child->inference_streams_, std::move(stream_id));
  co_return Registration<InferenceEvent>{std::move(child), std::move(rx)};
}

Task<ProcessHost::Registration<dispatch::ProcessSubagentEvent>> ProcessHost::register_subagent_stream(
    std::string dispatch_id) {
  auto starting = ensure_started();
  auto child = co_await std::move(starting);
  auto rx = register_in<dispatch::ProcessSubagentEvent>(child->mutex_, child->dispatches_, std::move(dispatch_id));
  co_return Registration<dispatch::ProcessSubagentEvent>{std::move(child), std::move(rx)};
}

Task<ProcessHost::Registration<dispatch::ProcessTaskEvent>> ProcessHost::register_task_stream(std::string execution_id) {
  auto starting = ensure_started();
  auto child = co_await std::move(starting);
  auto rx = register_in<dispatch::ProcessTaskEvent>(child->mutex_, child->executions_, std::move(execution_id));
  co_return Registration<dispatch::ProcessTaskEvent>{std::move(child), std::move(rx)};
}

// Works on a running child and does not start one. After a terminal event `deliver` has already
// removed the id, and erasing it again does nothing.
void ProcessHost::unregister_subagent_stream(const std::string& dispatch_id) {
  if (auto child = running()) {
    std::lock_guard lock(child->mutex_);
    child->dispatches_.erase(dispatch_id);
  }
}

// An event whose sender `deliver` copied out just before may still be on its way after this
// returns.
void ProcessHost::unregister_task_stream(const std::string& execution_id) {
  if (auto child = running()) {
    std::lock_guard lock(child->mutex_);
    child->executions_.erase(execution_id);
  }
}

}  // namespace kelvo_ext_process_host
