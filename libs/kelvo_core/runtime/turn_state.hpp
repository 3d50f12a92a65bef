// The per-turn loop state that the driver owns for the whole turn, and what
// one inference round hands back to it. Internal to the turn engine; never
// persisted, never shared with another task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/growing_text.hpp"
#include "kelvo_base/channel/watch.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/continuation.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"
#include "kelvo_core/runtime/turn_transcript.hpp"
#include "kelvo_core/runtime/turn_types.hpp"
#include "kelvo_core/runtime/types.hpp"
#include "kelvo_core/tool_calls/verification_gate.hpp"

namespace kelvo_api::inference_engine {
class InferenceEngine;
}  // namespace kelvo_api::inference_engine
namespace kelvo_api::tools {
class ToolRegistry;
}  // namespace kelvo_api::tools

namespace kelvo_core::runtime {

class Runtime;
class EagerTools;
class SamplingHost;
class TeamTurnResults;
class TurnHost;
class TurnRegistry;

using TranscriptItems = std::vector<kelvo_api::transcript::TranscriptItem>;

// Injected when a turn must check its own work before it may end.
inline constexpr std::string_view kVerifyPrompt =
    "Verify the task is fully complete. If any part remains unfinished or unverified, keep working using the "
    "available tools \u2014 try an alternative approach if one is failing. Only stop once the solution is complete "
    "and verified; if it is already complete, restate your final answer.";

// Model-call and tool-failure counters of one turn.
struct TurnReliabilityState {
  std::uint32_t model_calls = 0;
  std::uint32_t consecutive_tool_failures = 0;
  std::uint32_t tool_failures = 0;
  // The latest tool call and its result, as a digest of the tool's name, the
  // arguments and the result, and how many calls in a row were the same.
  std::optional<std::uint64_t> repeated_call;
  std::uint32_t repeated_call_count = 0;
};

// Present when the thread's model selection is automatic.
struct AutomaticSelection {
  std::optional<std::string> router_id;
  std::optional<std::string> profile;
  bool active = false;
};

// A model that a fallback left for the next round, taken instead of routing.
struct PendingModelChoice {
  std::string backend;
  std::string provider;
  std::string model;
  model_fallback::ReasoningClamp clamp;
};

struct TurnState {
  TurnState(RuntimeConfig config, StartTurnRequest request, std::string turn_id)
      : config(std::move(config)), request(std::move(request)), turn_id(std::move(turn_id)) {}

  const std::string& thread_id() const noexcept { return request.thread_id; }
  // Automatic selection with a router: routing runs every round.
  bool routes() const noexcept { return automatic_selection && automatic_selection->active && automatic_selection->router_id; }
  // Fallback is tried only while routing and before deadline finalization.
  bool fallback_enabled() const noexcept { return routes() && !finalization_started; }

  RuntimeConfig config;
  StartTurnRequest request;
  std::string turn_id;
  std::string base_provider;
  std::string base_model;
  std::string provider;  // of the current round
  std::string model;     // of the current round
  TurnTranscript transcript;
  ThreadTurnOverrides overrides;
  std::optional<kelvo_api::inference_request::ModelHarnessProfile> harness_profile;
  std::optional<std::string> last_finish_reason;
  std::optional<kelvo_api::model_ref::ModelSelection> last_selection;
  std::optional<kelvo_base::DateTime> deadline;
  std::uint64_t finalization_reserve_seconds = 30;
  std::uint64_t turn_start_index = 0;
  TurnReliabilityState reliability;
  std::optional<tool_calls::VerificationGateState> verification;  // set at preparation
  std::uint32_t verify_nudges = 0;
  std::uint32_t retry_attempts = 0;
  std::optional<AutomaticSelection> automatic_selection;
  std::optional<std::vector<kelvo_api::inference_routing::InferenceRoutingCandidate>> routing_candidates;
  std::optional<PendingModelChoice> pending_model_choice;
  model_fallback::FallbackExclusions exclusions;
  std::uint32_t fallback_count = 0;
  std::uint32_t routing_switches = 0;
  TodoContinuation checklist;
  SpeedPolicyState speed;
  std::uint8_t ledger_completion_prompts = 0;
  std::uint8_t checkpoint_count = 0;
  bool compaction_changed = false;
  std::uint32_t context_limit_recoveries = 0;  // at most two per turn
  bool agent_swarm_mode = false;
  bool ultra_mode = false;
  bool finalization_started = false;
  bool deadline_completion_pending = false;
  kelvo_api::inference_request::RuntimeProfile runtime_profile = kelvo_api::inference_request::RuntimeProfile::Interactive;
};

// A message of a phase other than the final answer.
struct MessageSegment {
  std::string text;
  std::optional<std::string> phase;
  friend bool operator==(const MessageSegment&, const MessageSegment&) = default;
};

// A round's final-answer text: grown while the round streams, then shared
// with the transcript's message without a copy, so that a huge answer is
// held once. Reads see the text wherever it lives.
class RoundText {
 public:
  RoundText() = default;
  RoundText(std::string text) noexcept : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  RoundText(const char* text) : text_(text) {}                       // NOLINT(google-explicit-constructor)

  const std::string& str() const noexcept { return shared_ ? *shared_ : text_; }
  operator const std::string&() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const noexcept { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const noexcept { return str().empty(); }
  std::size_t size() const noexcept { return str().size(); }

  RoundText& operator+=(std::string_view more) {
    kelvo_base::append_growing(own(), more);
    return *this;
  }
  void reserve(std::size_t n) { own().reserve(n); }
  // The text as a transcript message holds it, sharing this buffer; this
  // one reads on through it. The growth room goes along unshrunk: never
  // written, it takes no memory, where shrinking would copy the answer.
  kelvo_base::SharedText share() {
    if (!shared_) {
      if (text_.empty()) return {};
      shared_ = std::make_shared<std::string>(std::move(text_));
      text_ = std::string();
    }
    return kelvo_base::SharedText(std::shared_ptr<const std::string>(shared_));
  }
  // The text itself: moved out when nothing else shares it, else copied.
  std::string take() && {
    if (!shared_) return std::move(text_);
    std::string out = shared_.use_count() == 1 ? std::move(*shared_) : *shared_;
    shared_.reset();
    return out;
  }

  friend bool operator==(const RoundText& a, std::string_view b) noexcept { return a.str() == b; }

 private:
  // A write after sharing leaves the shared text as it was.
  std::string& own() {
    if (shared_) {
      text_ = *shared_;
      shared_.reset();
    }
    return text_;
  }

  std::string text_;
  std::shared_ptr<std::string> shared_;
};

// What a completed round hands to the driver.
struct StreamRoundOutput {
  RoundText text;
  std::string reasoning;
  std::vector<MessageSegment> message_segments;
  std::vector<kelvo_api::inference_events::ToolCallCompleted> tool_calls;
  // Shared with the published event: a long answer is not held twice.
  std::optional<kelvo_base::SharedJson> pending_compaction_metadata;
  std::uint32_t context_tokens = 0;
  bool replayed_call_seen = false;
  std::string replayed_call_id;  // the last such call's id
  bool continuation_requested = false;
  bool compaction_committed = false;
  std::shared_ptr<EagerTools> eager_tools;  // the round's early-started calls
};

namespace sampling {
struct Output {
  StreamRoundOutput output;
};
struct Resample {};
struct TurnEnded {};
}  // namespace sampling
using SamplingOutcome = std::variant<sampling::Output, sampling::Resample, sampling::TurnEnded>;

// Thrown inside a round when a queued steer cuts it short.
class SamplingPreempted : public kelvo_base::Error {
 public:
  SamplingPreempted() : kelvo_base::Error("sampling preempted by new input") {}
};

namespace turn_engine {

// The driver: prepares the turn and runs rounds until it ends. Returns
// `stopped`: false when "turn.completed" was emitted, true when a failure
// path already recorded the end. Throws for a failed turn. `prompt_text`,
// when given, is the prompt as logged, shared with its event; a request
// without a prompt of its own takes that one.
kelvo_base::Task<bool> run_turn(std::shared_ptr<Runtime> runtime, StartTurnRequest request, std::string turn_id,
                                std::optional<MailboxDeliveryAck> mailbox_ack, bool goal_turn,
                                kelvo_base::WatchReceiver<std::uint64_t> steer_signal,
                                std::shared_ptr<const std::string> prompt_text = nullptr);

// Whether a context block of this kind becomes a transcript item (the other
// kinds only show in events).
bool context_block_enters_transcript(const kelvo_api::context::ContextBlockKind& kind);

// Builds the turn state from the request, the stored history and the
// settings; `prompt_text` as for run_turn.
kelvo_base::Task<TurnState> prepare_turn(TurnHost& host, StartTurnRequest request,
                                         std::string turn_id, std::optional<MailboxDeliveryAck> mailbox_ack,
                                         bool goal_turn, std::shared_ptr<const std::string> prompt_text = nullptr);

// One inference round, reaching the runtime through `host` only.
kelvo_base::Task<SamplingOutcome> sample_inference_round(
    SamplingHost& host, TurnState& turn,
    std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine,
    kelvo_base::WatchReceiver<std::uint64_t>& steer_signal, kelvo_api::inference_request::AgentInferenceRequest request,
    std::shared_ptr<EagerTools> eager_tools, std::uint32_t round_index);

// The turn has a deadline and it has passed.
bool deadline_passed(const TurnState& turn);

// Persists the item as the turn's next one (through the runtime, or a host's
// TurnItemStore) and appends it to the transcript.
template <class Items>
kelvo_base::Task<void> persist_and_append(Items& items, TurnState& turn, kelvo_api::transcript::TranscriptItem item) {
  co_await items.persist_turn_item(turn.thread_id(), turn.turn_id, item);
  turn.transcript.push_back(std::move(item));
}

// Ends the turn with `message`: an Error item, "turn.failed" (with
// `error_kind` when given), the failed lifecycle record, and the failed end
// of a team member's turn.
kelvo_base::Task<void> fail_turn_with_error(SamplingHost& host, std::string thread_id, std::string turn_id,
                                            std::string message,
                                            std::optional<std::string> error_kind = std::nullopt);

// Reports a finished turn to its team (nothing for a thread that is no
// member's). Used after the turn's terminal event: a failure is written to
// standard error, never thrown.
kelvo_base::Task<void> close_team_member_turn(TeamTurnResults& results, std::string thread_id, std::string turn_id,
                                              kelvo_api::teams::TeamMemberStatus status,
                                              std::optional<std::string> final_message,
                                              std::optional<std::string> terminal_error);

// Takes the turn's queued steers out (empty when none or the turn is gone).
std::vector<QueuedTurnSteer> drain_turn_steers(TurnRegistry& turns, const std::string& turn_id);
// Persists each steer as a user message and appends it.
kelvo_base::Task<void> append_steers(TurnHost& host, TurnState& turn, std::vector<QueuedTurnSteer> steers);

// Turns the remaining queued steers of an ended turn into user messages:
// team mail is dropped, as are blank texts without images.
std::vector<kelvo_api::transcript::UserMessage> take_unconsumed_turn_steers(std::vector<QueuedTurnSteer> steers);

// The tool round of a completed round with tool calls: true when the turn
// ended (stopped), false to go on with the next round.
kelvo_base::Task<bool> execute_tool_round(TurnHost& host, TurnState& turn, StreamRoundOutput round, bool parallel);

// The eval-deadline guards of a round head: true when a prompt was injected
// and the loop goes back to the head (starting finalization is no
// injection).
kelvo_base::Task<bool> eval_deadline_guards(SamplingHost& host, TurnState& turn);
// The guards after a round without tool calls, in their order: true when
// one injected a prompt and the turn goes on.
kelvo_base::Task<bool> answer_guards(TurnHost& host, TurnState& turn, StreamRoundOutput& round, bool verification_tool);
// Both through the runtime's own turn host.
kelvo_base::Task<bool> eval_deadline_guards(std::shared_ptr<Runtime> runtime, TurnState& turn);
kelvo_base::Task<bool> answer_guards(std::shared_ptr<Runtime> runtime, TurnState& turn, StreamRoundOutput& round,
                                     bool verification_tool);
// Automatic routing of one round: asks the thread's router, applies its
// decision to the round's provider and model and announces it. A missing or
// failing router never fails the turn.
struct RoundRouting {
  std::optional<kelvo_api::inference_routing::InferenceRoutingDecision> decision;
  std::optional<kelvo_api::inference_request::ReasoningConfig> reasoning;
};
kelvo_base::Task<RoundRouting> route_round(TurnHost& host, TurnState& turn, std::uint32_t round_index);

// Persists and appends the round's held-back compaction metadata, if any
// (through the runtime, or a turn's host).
template <class Host>
kelvo_base::Task<void> persist_pending_compaction_metadata(Host& host, TurnState& turn, StreamRoundOutput& round) {
  if (!round.pending_compaction_metadata) co_return;
  kelvo_base::SharedJson metadata = std::move(*round.pending_compaction_metadata);
  round.pending_compaction_metadata.reset();
  co_await host.persist_provider_metadata_and_trim(turn, std::move(metadata));
}

// Queues an already trimmed steer on the turn and bumps its signal.
void queue_steer(const ActiveTurnHandle& handle, QueuedTurnSteer steer);

// The groups in which a round's calls run: [begin, end) index ranges in
// call order; a range of more than one call runs concurrently.
std::vector<std::pair<std::size_t, std::size_t>> tool_call_groups(
    const kelvo_api::tools::ToolRegistry& tools, const std::vector<kelvo_api::inference_events::ToolCallCompleted>& calls,
    bool parallel);

}  // namespace turn_engine

}  // namespace kelvo_core::runtime
