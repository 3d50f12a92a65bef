// A programmable in-process AgentBackend for tests of the agent-backend
// bridge: scripted turns, injected failures and a record of every call, so
// that the bridge's paths run without an outside program.
//
//   auto backend = std::make_shared<FakeAgentBackend>("codex");
//   backend->script_turn({.events = {AgentDelta{"hi"}}});   // the next send_message
//   server->with_agent_backend(backend);
//   ... "thread/start", "turn/start" ...
//   EXPECT_EQ(backend->calls()[0], "connect thread=- model=- mode=default");
//
// A turn script runs when send_message is called: the session queues
// TurnStarted, the script's events and, unless the script holds the turn
// open, TurnCompleted with the script's status. Tests push further events
// into a live session with push_event and end its event stream with
// fail_events or end_events. Every operation may be made to fail once with
// fail_next("operation", "message"). Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/channel.hpp"

namespace kelvo_app_server::testing {

struct FakeTurnScript {
  std::vector<kelvo_api::backend::BackendEvent> events;  // after TurnStarted
  // The status of the closing TurnCompleted; none keeps the turn running.
  std::optional<std::string> finish_status = std::string("completed");
};

class FakeAgentBackend;

// What a fake session shares with its backend, so that tests reach a session
// the bridge owns.
class FakeSessionState {
 public:
  FakeSessionState(std::string thread_id, std::string model) : thread_id_(std::move(thread_id)), model_(std::move(model)) {
    auto [tx, rx] = kelvo_base::unbounded_channel<Item>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  const std::string& thread_id() const noexcept { return thread_id_; }
  // Queues one event for next_event.
  void push_event(kelvo_api::backend::BackendEvent event);
  // next_event throws `message` once the queued events are taken.
  void fail_events(std::string message);
  // next_event gives none once the queued events are taken.
  void end_events();
  bool shut_down() const;
  bool archived() const;

 private:
  friend class FakeAgentSession;
  friend class FakeAgentBackend;
  struct Item {
    std::optional<kelvo_api::backend::BackendEvent> event;  // none: the stream ends
    std::optional<std::string> failure;
  };

  std::string thread_id_;
  mutable std::mutex mutex_;
  std::string model_;
  std::optional<std::string> reasoning_;
  kelvo_api::backend::BackendThreadSnapshot snapshot_;
  bool shut_down_ = false;
  bool archived_ = false;
  std::optional<kelvo_base::UnboundedSender<Item>> tx_;
  std::optional<kelvo_base::MpscReceiver<Item>> rx_;
};

class FakeAgentBackend final : public kelvo_api::backend::AgentBackend,
                               public std::enable_shared_from_this<FakeAgentBackend> {
 public:
  explicit FakeAgentBackend(std::string id = "codex", bool terminal = false, bool lifecycle = true)
      : id_(std::move(id)), terminal_(terminal), lifecycle_(lifecycle) {}

  // --- programming
  void script_turn(FakeTurnScript script);
  // The next call of `operation` ("connect", "send_message", "session_stats",
  // "list_threads", ...) throws kelvo_base::Error(message).
  void fail_next(std::string operation, std::string message);
  void set_models(std::vector<kelvo_api::backend::BackendModel> models);
  void add_saved_thread(kelvo_api::backend::BackendThreadSummary summary);
  // The model id a new session reports when BackendStart names none.
  void set_default_model(std::string model);
  // What the sessions' list_commands gives.
  void set_commands(std::vector<kelvo_api::backend::BackendCommand> commands);
  std::vector<kelvo_api::backend::BackendCommand> commands() const;
  // The next call of `operation` ("rename" only for now) is never answered,
  // as a backend that holds it: it waits until it is cancelled.
  void hold_next(std::string operation);
  // Sessions' shutdown waits until release_shutdowns (or the session's end).
  void hold_shutdowns();
  void release_shutdowns();
  kelvo_base::Task<void> wait_for_shutdown_release() const;
  // Every call, in order: the operation and its main arguments, e.g.
  // "send_message thread=t1 text=hi model=- reasoning=- mode=-".
  std::vector<std::string> calls() const;
  // The live or ended state of a session that was opened for `thread_id`.
  std::shared_ptr<FakeSessionState> session(const std::string& thread_id) const;

  // --- AgentBackend
  std::string id() const override { return id_; }
  bool has_terminal() const override { return terminal_; }
  bool supports_thread_lifecycle() const override { return lifecycle_; }
  // The saved threads (add_saved_thread) by id, whatever the folder;
  // "read_saved_thread workspace=<folder> thread=<id>".
  using kelvo_api::backend::AgentBackend::read_saved_thread;
  kelvo_base::Task<std::optional<kelvo_api::backend::BackendThreadSummary>> read_saved_thread(
      std::filesystem::path workspace, std::string thread_id) const override;
  kelvo_base::Task<kelvo_api::backend::BackendBranch> branch_thread(
      std::filesystem::path workspace, std::string thread_id, std::optional<std::string> entry_id,
      std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode) const override;
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect(
      kelvo_api::backend::BackendStart start) const override;
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect_ephemeral(
      kelvo_api::backend::BackendStart start) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendThreadSummary>> list_threads(
      std::string workspace, std::optional<std::size_t> limit) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendModel>> list_models(std::string workspace) const override;

  // Used by the sessions.
  void record(std::string call) const;
  // Throws when `operation` was told to fail.
  void maybe_fail(const std::string& operation) const;
  // Waits until cancelled when `operation` was told to hold.
  kelvo_base::Task<void> maybe_hold(const std::string& operation) const;
  std::optional<FakeTurnScript> take_script() const;
  std::string next_turn_id() const;

 private:
  std::unique_ptr<kelvo_api::backend::AgentBackendSession> open(kelvo_api::backend::BackendStart start,
                                                                bool ephemeral) const;

  std::string id_;
  bool terminal_;
  bool lifecycle_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::map<std::string, std::string> failures_;
  mutable std::set<std::string> holds_;
  mutable std::vector<FakeTurnScript> scripts_;
  mutable std::map<std::string, std::shared_ptr<FakeSessionState>> sessions_;
  mutable std::size_t thread_counter_ = 0;
  mutable std::size_t turn_counter_ = 0;
  std::vector<kelvo_api::backend::BackendModel> models_;
  std::vector<kelvo_api::backend::BackendThreadSummary> saved_;
  std::string default_model_ = "fake-model";
  std::vector<kelvo_api::backend::BackendCommand> commands_;
  // Held shutdowns wait on this channel's end.
  mutable std::optional<kelvo_base::UnboundedSender<int>> shutdown_gate_tx_;
  mutable std::shared_ptr<kelvo_base::MpscReceiver<int>> shutdown_gate_;
};

}  // namespace kelvo_app_server::testing
