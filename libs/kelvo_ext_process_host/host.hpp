// ProcessHost: one process extension's child program, started on first use,
// spoken to with one JSON-RPC object per line over its standard input and
// output.
//
//   auto loaded = load_process_extension(entry, config_dir);   // reads and checks the manifest
//   auto host = std::make_shared<ProcessHost>(std::move(loaded));
//   Json result = co_await host->request("tools/call", params);  // starts + handshakes first
//
// The child is started (and its "extension/initialize" answer checked
// against the manifest) under the host's start lock; every later caller gets
// the same RunningChild. Responses are routed by request id; the stream
// notifications ("inference/event", "subagents/event", "tasks/event") by the
// stream, dispatch or execution id that the caller registered before it
// wrote its request, so early events are never lost.
//
// Thread-safe. The host never restarts a child whose output ended: later
// calls fail when writing to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/process_extension.hpp"
#include "kelvo_api/process_extension_dispatch.hpp"
#include "kelvo_api/process_extension_protocol.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_ext_process_host {

namespace pe = kelvo_api::process_extension;

inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::size_t kStreamCapacity = 256;
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxOwnedEvents = 256;
// The child's standard error is copied through a buffer of this size; a
// longer line is cut into pieces of it.
inline constexpr std::size_t kStderrBufferBytes = 8 * 1024;

// A manifest as read from disk, with the entry that named it. The checksum
// of the handshake is taken over `manifest_text` exactly as read.
struct LoadedProcessExtension {
  pe::ProcessExtensionManifest manifest;
  pe::ProcessExtensionConfig config;
  std::string manifest_text;
  std::filesystem::path manifest_path;  // as read: the entry's path below the base folder
};

// Reads, parses and checks the entry's manifest; a relative path is taken
// below `base_dir`. Throws kelvo_base::Error "process extension <id> manifest
// <path> is unreadable: ..." / "... is invalid: ..." or the manifest check's
// own message.
LoadedProcessExtension load_process_extension(pe::ProcessExtensionConfig config, const std::filesystem::path& base_dir);

// An item of a stream channel: the event, or the error that ended the
// stream (the child's output ended).
template <class Event>
using StreamItem = std::variant<Event, std::string>;

// One started and initialized child, shared by every caller.
class RunningChild {
 public:
  RunningChild(std::string extension_id, kelvo_base::ChildProcess child, kelvo_base::PipeWriter stdin_pipe);
  ~RunningChild();

  const std::string& extension_id() const noexcept { return extension_id_; }
  int pid() const noexcept { return pid_; }
  // SIGKILL to the child's process group.
  void kill() noexcept;

  // Serialises `message` as one line and writes it whole. To a child that
  // has exited it fails with "process extension {id} exited with code N"
  // (or "... was ended by signal N") instead of the pipe's error.
  kelvo_base::Task<void> write_message(kelvo_base::Json message);
  // How the child ended, once it has been reaped.
  std::optional<kelvo_base::ExitStatus> exit_status() const;

  std::vector<pe::ProcessExtensionOwnedEvent> owned_events() const;

  // For the reader task: dispatches one line from the child (trimmed, not
  // empty); tells every waiter that the output ended; reaps the child.
  kelvo_base::Task<void> handle_line(std::string line);
  void drain_on_exit();
  kelvo_base::Task<void> reap();

 private:
  friend class ProcessHost;
  using Reply = std::variant<kelvo_base::Json, std::string>;  // result, or error text

  template <class Event>
  using Senders = std::map<std::string, kelvo_base::MpscSender<StreamItem<Event>>, std::less<>>;

  std::string extension_id_;
  int pid_ = 0;
  std::mutex child_mutex_;
  kelvo_base::ChildProcess child_;
  kelvo_base::AsyncMutex writer_mutex_;
  kelvo_base::PipeWriter stdin_;
  mutable std::mutex mutex_;  // every table below
  std::map<std::uint64_t, kelvo_base::OneshotSender<Reply>> pending_;
  Senders<kelvo_api::inference_events::InferenceEvent> inference_streams_;
  Senders<pe::dispatch::ProcessSubagentEvent> dispatches_;
  Senders<pe::dispatch::ProcessTaskEvent> executions_;
  std::vector<pe::ProcessExtensionOwnedEvent> owned_events_;
  std::optional<kelvo_base::ExitStatus> exit_status_;  // under mutex_
  kelvo_base::Notify reaped_;
  std::atomic<std::uint64_t> next_id_{1};
};

class ProcessHost : public std::enable_shared_from_this<ProcessHost> {
 public:
  explicit ProcessHost(LoadedProcessExtension loaded);
  ~ProcessHost();

  const LoadedProcessExtension& loaded() const noexcept { return loaded_; }
  const std::string& extension_id() const noexcept { return loaded_.manifest.id; }

  // The running child, starting and initializing one first when none is
  // stored. A failed start kills the child it started and leaves the host
  // empty, so that the next call tries again.
  kelvo_base::Task<std::shared_ptr<RunningChild>> ensure_started();
  // ensure_started, then one request bounded by 30 s in all.
  kelvo_base::Task<kelvo_base::Json> request(std::string method, kelvo_base::Json params);
  // One request to `child`, waiting at most `limit` after the write.
  static kelvo_base::Task<kelvo_base::Json> request_on(std::shared_ptr<RunningChild> child, std::string method,
                                                       kelvo_base::Json params, std::chrono::milliseconds limit);
  // ensure_started, then one notification.
  kelvo_base::Task<void> notify(std::string method, kelvo_base::Json params);

  // Register a stream id before its opening request is written; each
  // returns the child and the receiving end of a 256-item channel.
  template <class Event>
  using Registration = std::pair<std::shared_ptr<RunningChild>, kelvo_base::MpscReceiver<StreamItem<Event>>>;
  kelvo_base::Task<Registration<kelvo_api::inference_events::InferenceEvent>> register_stream(std::string stream_id);
  kelvo_base::Task<Registration<pe::dispatch::ProcessSubagentEvent>> register_subagent_stream(std::string dispatch_id);
  kelvo_base::Task<Registration<pe::dispatch::ProcessTaskEvent>> register_task_stream(std::string execution_id);
  void unregister_subagent_stream(const std::string& dispatch_id);
  void unregister_task_stream(const std::string& execution_id);

  // The stored child, if one was started.
  std::shared_ptr<RunningChild> running() const;

 private:
  kelvo_base::Task<std::shared_ptr<RunningChild>> start_child(std::shared_ptr<std::shared_ptr<RunningChild>> started);

  LoadedProcessExtension loaded_;
  kelvo_base::AsyncMutex start_mutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<RunningChild> running_;
};

// The pattern with each "{}" replaced by the next argument, in order.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  std::size_t pos = 0;
  auto one = [&](std::string_view arg) {
    std::size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(pos, at - pos));
    out.append(arg);
    pos = at + 2;
  };
  auto text = [](const auto& arg) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(arg)>>) {
      return std::to_string(arg);
    } else {
      return std::string(arg);
    }
  };
  (one(text(args)), ...);
  out.append(pattern.substr(pos));
  return out;
}

// "process extension <id> returned a malformed <method> result".
kelvo_base::Error malformed_result(const std::string& extension_id, const std::string& method);

}  // namespace kelvo_ext_process_host
