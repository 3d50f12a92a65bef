// One live conversation with one `pi` child: the Pi backend's
// AgentBackendSession.
//
// A prompt is written without waiting for its response; the response comes
// back among the turn's events, which next_event reads (backlog first, then
// Pi's output) and turns into backend events. Only one turn runs at a time;
// extension dialogs of the turn are shown one at a time.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_pi_backend/dialog.hpp"
#include "kelvo_ext_pi_backend/events.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"

namespace kelvo_ext_pi_backend {

namespace be = kelvo_api::backend;

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_time();

class Session final : public be::AgentBackendSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads Pi's state, applies the start request's model, and builds the
  // session on the channel.
  static kelvo_base::Task<std::unique_ptr<Session>> connect(std::unique_ptr<Rpc> rpc, be::BackendStart start,
                                                            std::optional<be::BackendThreadSnapshot> saved);
  // The session on a channel whose "get_state" data is `state`.
  static std::unique_ptr<Session> from_state(std::unique_ptr<Rpc> rpc, const be::BackendStart& start,
                                             std::optional<be::BackendThreadSnapshot> saved,
                                             const kelvo_base::Json& state);

  // Sets the model and thinking level when given, then re-reads Pi's state.
  kelvo_base::Task<void> configure(std::optional<std::string> model, std::optional<std::string> thinking_level);

  std::string thread_id() const override { return session_id_; }
  std::string model() const override { return model_; }
  std::optional<std::string> reasoning() const override { return thinking_level_; }
  be::BackendThreadSnapshot snapshot() const override;

  kelvo_base::Task<void> refresh_model_selection() override;
  kelvo_base::Task<void> select_model(std::optional<std::string> model, std::optional<std::string> reasoning) override;
  kelvo_base::Task<std::string> send(std::string text, std::optional<be::PolicyMode> policy_mode,
                                     std::optional<std::string> model, std::optional<std::string> reasoning) override;
  kelvo_base::Task<std::string> send_message(be::UserMessage message, std::optional<be::PolicyMode> policy_mode,
                                             std::optional<std::string> model,
                                             std::optional<std::string> reasoning) override;
  kelvo_base::Task<std::string> steer(std::string text) override;
  kelvo_base::Task<std::string> steer_message(be::UserMessage message) override;
  kelvo_base::Task<be::QueuedInputDisposition> follow_up_message(be::UserMessage message) override;
  kelvo_base::Task<void> interrupt() override;
  kelvo_base::Task<be::BackendQueuedText> interrupt_with_queue() override;
  kelvo_base::Task<be::BackendQueuedText> clear_queue() override;
  kelvo_base::Task<void> abort_retry() override;
  kelvo_base::Task<std::vector<be::BackendCommand>> list_commands() override;
  kelvo_base::Task<be::BackendSessionStats> session_stats() override;
  kelvo_base::Task<be::BackendAutomation> automation(be::BackendAutomationUpdate update) override;
  kelvo_base::Task<be::BackendQueueModes> queue_modes() override;
  kelvo_base::Task<be::BackendQueueModes> set_queue_modes(be::BackendQueueModesUpdate update) override;
  kelvo_base::Task<void> rename(std::string name) override;
  kelvo_base::Task<std::string> export_html() override;
  kelvo_base::Task<be::BackendCompaction> compact(std::optional<std::string> custom_instructions,
                                                  std::optional<be::PolicyMode> policy_mode) override;
  kelvo_base::Task<void> archive() override;
  kelvo_base::Task<void> approve(std::string request_id, bool approved) override;
  // The dialog's one question is "answer": the first text answers it.
  kelvo_base::Task<void> answer(std::string request_id, std::vector<std::string> answers) override;
  // The first pair for question "answer" answers the dialog; without one the
  // dialog is cancelled.
  kelvo_base::Task<void> answer(std::string request_id,
                                std::vector<std::pair<std::string, std::string>> answers) override;
  kelvo_base::Task<std::optional<be::BackendEvent>> next_event() override;
  // Pi's native entries after `since`, and the messages it can fork from;
  // both only between turns.
  kelvo_base::Task<be::BackendSessionEntries> session_entries(std::optional<std::string> since,
                                                              std::size_t limit) override;
  kelvo_base::Task<std::vector<be::BackendBranchPoint>> branch_points() override;
  kelvo_base::Task<void> shutdown() override;

  // Ends the turn in progress with `status` (no-op without one).
  void finish_prompt(std::string status);
  void record_queue_counts(std::uint64_t steering, std::uint64_t follow_ups);

  // Tests drive dialog deadlines with their own clock.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  Rpc& rpc() noexcept { return *rpc_; }
  bool turn_active() const noexcept { return turn_.has_value(); }

 private:
  Session() = default;
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void handle_message(kelvo_base::Json message);
  void handle_ui_request(const kelvo_base::Json& message);
  void expire_dialog();
  void show_next_dialog();
  void end_turn_state();
  void require_idle(const char* what) const;
  const std::string& checked_session(const kelvo_base::Json& state, const char* mismatch) const;

  std::unique_ptr<Rpc> rpc_;
  std::optional<Turn> turn_;
  std::string session_id_;
  std::string model_;
  std::string thinking_level_;
  EventQueue events_;
  be::BackendThreadSnapshot snapshot_;
  std::deque<Dialog> dialogs_;
  std::vector<be::BackendCommand> command_cache_;
  bool command_cache_stale_ = true;
  std::optional<std::string> prompt_request_id_;
  std::uint64_t queued_steering_ = 0;
  std::uint64_t queued_follow_ups_ = 0;
  bool agent_started_ = false;
  std::optional<bool> auto_retry_setting_;
  be::PolicyMode policy_mode_ = be::PolicyMode::Default;
  Clock clock_;
};

}  // namespace kelvo_ext_pi_backend
