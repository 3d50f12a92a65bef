// One live connection to a Codex thread: the Codex backend's
// AgentBackendSession. Turn commands are requests; everything Codex sends
// of its own accord becomes events in next_event. Server requests that need
// the user are announced under a key of the session's own (a UUID), so keys
// never collide across threads, and answered through approve and answer.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_ext_codex_backend/protocol.hpp"
#include "kelvo_ext_codex_backend/usage.hpp"

namespace kelvo_ext_codex_backend {

namespace be = kelvo_api::backend;

class CodexSession final : public be::AgentBackendSession {
 public:
  // Starts or resumes the thread of `start` on an open channel.
  static kelvo_base::Task<std::unique_ptr<CodexSession>> open(std::unique_ptr<CodexChannel> channel,
                                                              be::BackendStart start);

  std::string thread_id() const override { return thread_id_; }
  std::string model() const override { return model_; }
  std::optional<std::string> reasoning() const override { return reasoning_; }
  be::BackendThreadSnapshot snapshot() const override { return snapshot_; }

  kelvo_base::Task<void> set_context_budget(std::uint32_t context_window, std::uint32_t compaction_limit) override;
  kelvo_base::Task<std::string> send(std::string text, std::optional<be::PolicyMode> policy_mode,
                                     std::optional<std::string> model, std::optional<std::string> reasoning) override;
  kelvo_base::Task<std::string> steer(std::string text) override;
  kelvo_base::Task<void> interrupt() override;
  kelvo_base::Task<void> archive() override;
  kelvo_base::Task<void> approve(std::string request_id, bool approved) override;
  // The texts in the order of the questions asked.
  kelvo_base::Task<void> answer(std::string request_id, std::vector<std::string> answers) override;
  // By question id: answer_pairs.
  kelvo_base::Task<void> answer(std::string request_id,
                                std::vector<std::pair<std::string, std::string>> answers) override;
  kelvo_base::Task<std::optional<be::BackendEvent>> next_event() override;

  // Pairs of question id and answer, in order; a repeated id replaces.
  kelvo_base::Task<void> answer_pairs(std::string request_id, std::vector<std::pair<std::string, std::string>> answers);
  const std::optional<std::string>& active_turn_id() const noexcept { return active_turn_id_; }

 private:
  struct PendingApproval {
    kelvo_base::Json request_id;  // the server's id, unchanged
    kelvo_base::Json accept_result;
    kelvo_base::Json decline_result;
    std::vector<std::string> question_ids;  // of a question request, in order
  };

  explicit CodexSession(std::unique_ptr<CodexChannel> channel) : channel_(std::move(channel)) {}
  std::vector<be::BackendEvent> dispatch(const kelvo_base::Json& message);
  std::vector<be::BackendEvent> item_completed(const kelvo_base::Json& params);
  std::optional<be::BackendEvent> record_request(const std::string& method, const kelvo_base::Json& message);

  std::unique_ptr<CodexChannel> channel_;
  std::deque<be::BackendEvent> queued_events_;
  std::string thread_id_;
  std::string model_;
  std::string reasoning_;
  be::BackendThreadSnapshot snapshot_;
  std::optional<std::string> active_turn_id_;
  std::map<std::string, PendingApproval> pending_requests_;
  std::set<std::string> streamed_message_ids_;
  std::set<std::string> streamed_output_ids_;
  std::optional<usage::UsageCounts> usage_baseline_;
  bool budget_applied_ = false;
  std::pair<std::uint32_t, std::uint32_t> applied_budget_{0, 0};
};

}  // namespace kelvo_ext_codex_backend
