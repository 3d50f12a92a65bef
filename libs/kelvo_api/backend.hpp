// Agent backends: external coding-agent programs (Claude Code, Codex, Pi)
// that own whole threads, keeping their own transcript, running their own
// tools and streaming their own events.
//
// An AgentBackend is registered in the extension registry under its id; the
// agent-backend bridge of the app server opens one AgentBackendSession per
// backend-bound thread and drives it from one task of its own. Most session
// operations have a default (documented with each) so that a backend
// implements only what its program offers; a caller learns that a feature is
// missing from the default's fixed error message.
//
// The JSON records here (history turns, session statistics, branch points,
// text inputs) cross to clients and into the Claude Code backend's thread
// store. The history records use snake_case keys, the others camelCase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/backend/automation.hpp"
#include "kelvo_api/backend/queue.hpp"
#include "kelvo_api/backend/session_entries.hpp"
#include "kelvo_api/backend/terminal.hpp"
#include "kelvo_api/backend/ui.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::backend {

using automation::BackendAutomation;
using automation::BackendAutomationUpdate;
using inference_events::TokenUsage;
using policy_mode::PolicyMode;
using queue::BackendQueueCounts;
using queue::BackendQueuedText;
using queue::BackendQueueModes;
using queue::BackendQueueModesUpdate;
using session_entries::BackendSessionEntries;
using session_entries::BackendSessionEntry;
using terminal::BackendTerminalFrame;
using terminal::BackendTerminalInput;
using transcript::InputImage;
using transcript::UserMessage;
using ui::BackendUiAction;

// ---------------------------------------------------------------------------
// History

// The alternatives of BackendHistoryItem.
namespace history_item {

struct User {
  std::string id;
  std::string text;
  std::vector<InputImage> images;
  friend bool operator==(const User&, const User&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<User>) {
  using kelvo_base::field;
  return kelvo_base::record<User>("BackendHistoryItem::User", field("id", &User::id), field("text", &User::text),
                                  field("images", &User::images).skip_if_empty().with_default())
      .struct_variant();
}

struct Agent {
  std::string id;
  std::string text;
  friend bool operator==(const Agent&, const Agent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Agent>) {
  using kelvo_base::field;
  return kelvo_base::record<Agent>("BackendHistoryItem::Agent", field("id", &Agent::id), field("text", &Agent::text))
      .struct_variant();
}

struct Reasoning {
  std::string id;
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Reasoning>) {
  using kelvo_base::field;
  return kelvo_base::record<Reasoning>("BackendHistoryItem::Reasoning", field("id", &Reasoning::id),
                                       field("text", &Reasoning::text))
      .struct_variant();
}

struct Compaction {
  std::string id;
  std::string summary;
  friend bool operator==(const Compaction&, const Compaction&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Compaction>) {
  using kelvo_base::field;
  return kelvo_base::record<Compaction>("BackendHistoryItem::Compaction", field("id", &Compaction::id),
                                        field("summary", &Compaction::summary))
      .struct_variant();
}

struct Tool {
  std::string id;
  std::string name;
  std::optional<kelvo_base::Json> input;
  std::optional<std::string> output;
  std::string status;
  friend bool operator==(const Tool&, const Tool&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Tool>) {
  using kelvo_base::field;
  return kelvo_base::record<Tool>("BackendHistoryItem::Tool", field("id", &Tool::id), field("name", &Tool::name),
                                  field("input", &Tool::input), field("output", &Tool::output),
                                  field("status", &Tool::status))
      .struct_variant();
}

// Anything else the backend recorded, kept as it came.
struct Other {
  std::string id;
  kelvo_base::Json payload;
  friend bool operator==(const Other&, const Other&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Other>) {
  using kelvo_base::field;
  return kelvo_base::record<Other>("BackendHistoryItem::Other", field("id", &Other::id),
                                   field("payload", &Other::payload))
      .struct_variant();
}

}  // namespace history_item

// One item of a backend turn; {"User": {...}}.
using BackendHistoryItem = std::variant<history_item::User, history_item::Agent, history_item::Reasoning,
                                        history_item::Compaction, history_item::Tool, history_item::Other>;

namespace history_item {
constexpr auto json_variant(kelvo_base::JsonTag<BackendHistoryItem>) {
  return kelvo_base::externally_tagged<BackendHistoryItem>(
      "BackendHistoryItem", {"User", "Agent", "Reasoning", "Compaction", "Tool", "Other"});
}
}  // namespace history_item

// One turn of a backend thread. The Claude Code backend stores it as compact
// JSON text and reads it back from that text.
struct BackendHistoryTurn {
  std::string id;
  std::string status;
  std::optional<std::int64_t> started_at;    // Unix seconds
  std::optional<std::int64_t> completed_at;  // Unix seconds
  std::optional<TokenUsage> usage;
  std::vector<BackendHistoryItem> items;
  friend bool operator==(const BackendHistoryTurn&, const BackendHistoryTurn&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendHistoryTurn>) {
  using kelvo_base::field;
  using T = BackendHistoryTurn;
  return kelvo_base::record<T>("BackendHistoryTurn", field("id", &T::id), field("status", &T::status),
                               field("started_at", &T::started_at), field("completed_at", &T::completed_at),
                               field("usage", &T::usage).skip_if_absent(), field("items", &T::items));
}

// ---------------------------------------------------------------------------
// Session statistics

struct BackendSessionTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t total = 0;
  friend bool operator==(const BackendSessionTokens&, const BackendSessionTokens&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendSessionTokens>) {
  using kelvo_base::field;
  using T = BackendSessionTokens;
  return kelvo_base::record<T>("BackendSessionTokens", field("input", &T::input), field("output", &T::output),
                               field("cacheRead", &T::cache_read), field("cacheWrite", &T::cache_write),
                               field("total", &T::total));
}

struct BackendContextUsage {
  std::optional<std::uint64_t> tokens;  // none when the backend does not know
  std::uint64_t context_window = 0;
  std::optional<double> percent;
  friend bool operator==(const BackendContextUsage&, const BackendContextUsage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendContextUsage>) {
  using kelvo_base::field;
  using C = BackendContextUsage;
  return kelvo_base::record<C>("BackendContextUsage", field("tokens", &C::tokens),
                               field("contextWindow", &C::context_window), field("percent", &C::percent));
}

struct BackendSessionStats {
  std::uint64_t user_messages = 0;
  std::uint64_t assistant_messages = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t total_messages = 0;
  BackendSessionTokens tokens;
  double cost = 0.0;
  std::optional<BackendContextUsage> context_usage;
  friend bool operator==(const BackendSessionStats&, const BackendSessionStats&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendSessionStats>) {
  using kelvo_base::field;
  using S = BackendSessionStats;
  return kelvo_base::record<S>(
      "BackendSessionStats", field("userMessages", &S::user_messages),
      field("assistantMessages", &S::assistant_messages), field("toolCalls", &S::tool_calls),
      field("toolResults", &S::tool_results), field("totalMessages", &S::total_messages),
      field("tokens", &S::tokens), field("cost", &S::cost), field("contextUsage", &S::context_usage).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Small records

// An entry of the backend's log from which a branch can start.
struct BackendBranchPoint {
  std::string turn_id;  // the backend's id of the entry
  std::string text;     // the user text of that entry
  friend bool operator==(const BackendBranchPoint&, const BackendBranchPoint&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendBranchPoint>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendBranchPoint>("BackendBranchPoint", field("turnId", &BackendBranchPoint::turn_id),
                                                field("text", &BackendBranchPoint::text));
}

// A free-text answer field that a backend question asks for.
struct BackendTextInput {
  std::string placeholder;
  std::string prefill;
  bool multiline = false;
  friend bool operator==(const BackendTextInput&, const BackendTextInput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendTextInput>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendTextInput>("BackendTextInput", field("placeholder", &BackendTextInput::placeholder),
                                              field("prefill", &BackendTextInput::prefill),
                                              field("multiline", &BackendTextInput::multiline));
}

// What a backend did with a follow-up message.
enum class QueuedInputDisposition { Queued, Handled };
constexpr auto json_enum(kelvo_base::JsonTag<QueuedInputDisposition>) {
  return kelvo_base::enum_names<QueuedInputDisposition>(
      "QueuedInputDisposition",
      {{QueuedInputDisposition::Queued, "queued"}, {QueuedInputDisposition::Handled, "handled"}});
}

// ---------------------------------------------------------------------------
// In-process records (no JSON form: the bridge turns them into protocol records)

// What a session is opened with.
struct BackendStart {
  std::string workspace;                 // the working folder
  std::optional<std::string> model;      // the model id to start with
  std::optional<std::string> thread_id;  // an existing backend thread to resume; none starts a new one
  PolicyMode policy_mode = PolicyMode::Default;
  friend bool operator==(const BackendStart&, const BackendStart&) = default;
};

// The state of one open thread.
struct BackendThreadSnapshot {
  std::string preview;  // the text lists show for the thread
  std::string workspace;
  std::vector<BackendHistoryTurn> turns;
  std::optional<std::string> name;
  std::optional<std::string> parent_thread_id;  // the thread it was branched from
  std::optional<std::string> reasoning;
  std::int64_t created_at = 0;  // Unix seconds; 0 when the backend has none
  std::int64_t updated_at = 0;
  friend bool operator==(const BackendThreadSnapshot&, const BackendThreadSnapshot&) = default;
};

// One saved thread as list_threads gives it.
struct BackendThreadSummary {
  std::string thread_id;
  std::string model;
  std::string preview;
  std::string workspace;
  std::vector<BackendHistoryTurn> turns;
  std::optional<std::string> name;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> reasoning;
  std::int64_t created_at = 0;  // Unix seconds; 0 when the backend has none
  std::int64_t updated_at = 0;
  friend bool operator==(const BackendThreadSummary&, const BackendThreadSummary&) = default;
};

// The two records of one saved thread: its summary holds the snapshot's
// fields beside the id and model.
BackendThreadSnapshot snapshot_from_summary(BackendThreadSummary summary);
BackendThreadSummary summary_from_snapshot(std::string thread_id, std::string model, BackendThreadSnapshot snapshot);

// One model a backend offers.
struct BackendModel {
  std::string provider_id;
  std::string id;
  std::string display_name;
  std::optional<std::string> default_reasoning;
  std::vector<std::string> reasoning_efforts;
  std::optional<std::uint32_t> context_window;  // tokens
  bool is_default = false;
  friend bool operator==(const BackendModel&, const BackendModel&) = default;
};

// One native command of a backend.
struct BackendCommand {
  std::string name;
  std::string source;  // the kind of command; for Pi "extension", "prompt" or "skill"
  std::string description;
  friend bool operator==(const BackendCommand&, const BackendCommand&) = default;
};

// The outcome of a compaction.
struct BackendCompaction {
  std::optional<std::string> reason;  // why nothing was compacted ("turn_active", "cancelled", an error)
  std::uint32_t tokens_before = 0;
  std::uint32_t tokens_after = 0;  // estimated
  bool compacted = false;
  friend bool operator==(const BackendCompaction&, const BackendCompaction&) = default;
};

// A question a backend puts to the user during a turn.
struct BackendQuestion {
  std::string id;
  std::string question;
  std::vector<std::string> options;
  std::optional<BackendTextInput> text_input;  // set when free text is allowed
  friend bool operator==(const BackendQuestion&, const BackendQuestion&) = default;
};

// The question as the bridge hands it to clients: "id", "header" (always
// "Agent"), "question", "options" and, only when set, "textInput".
kelvo_base::Json question_for_clients(const BackendQuestion& question);

// The alternatives of BackendEvent, in their fixed order.
namespace backend_event {

struct TurnStarted {  // 0
  std::string turn_id;
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct AgentDelta {  // 1
  std::string text;
  friend bool operator==(const AgentDelta&, const AgentDelta&) = default;
};
struct ReasoningDelta {  // 2
  std::string text;
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
struct UserMessageRecorded {  // 3
  std::string text;
  std::vector<InputImage> images;
  friend bool operator==(const UserMessageRecorded&, const UserMessageRecorded&) = default;
};
struct NameChanged {  // 4
  std::optional<std::string> name;
  friend bool operator==(const NameChanged&, const NameChanged&) = default;
};
struct UiAction {  // 5: published as a BackendUiUpdate
  BackendUiAction action;
  friend bool operator==(const UiAction&, const UiAction&) = default;
};
struct QueueCounts {  // 6
  BackendQueueCounts counts;
  friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
};
struct CompactionStarted {  // 7
  friend bool operator==(const CompactionStarted&, const CompactionStarted&) = default;
};
struct CompactionCompleted {  // 8
  BackendCompaction compaction;
  friend bool operator==(const CompactionCompleted&, const CompactionCompleted&) = default;
};
struct RetryScheduled {  // 9
  std::optional<std::uint64_t> delay_ms;
  std::string message;  // secret-like text already redacted
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  friend bool operator==(const RetryScheduled&, const RetryScheduled&) = default;
};
struct Usage {  // 10: the latest report is the turn's usage
  TokenUsage usage;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct ProviderMetadata {  // 11: backend-specific details
  kelvo_base::JsonObject metadata;
  friend bool operator==(const ProviderMetadata&, const ProviderMetadata&) = default;
};
struct ToolStarted {  // 12
  std::string call_id;
  std::string name;  // display name
  std::optional<kelvo_base::Json> input;
  friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
struct ToolOutput {  // 13
  std::string call_id;
  std::string output;  // the next piece
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};
struct ToolCompleted {  // 14
  std::string call_id;
  std::string name;
  std::optional<std::string> summary;
  bool failed = false;
  friend bool operator==(const ToolCompleted&, const ToolCompleted&) = default;
};
struct FileChanged {  // 15: a file the backend changed on its own
  std::string path;
  std::string change;  // the kind of change, as the backend names it
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};
struct ApprovalRequested {  // 16: answered with approve
  std::string request_id;
  std::string description;
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};
struct QuestionsRequested {  // 17: answered with answer
  std::string request_id;
  std::vector<BackendQuestion> questions;
  friend bool operator==(const QuestionsRequested&, const QuestionsRequested&) = default;
};
struct RequestExpired {  // 18
  std::string request_id;
  friend bool operator==(const RequestExpired&, const RequestExpired&) = default;
};
struct TurnCompleted {  // 19
  std::string turn_id;
  std::string status;  // "completed", "interrupted", ...
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
struct Error {  // 20: an error or a warning
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// 21: the session took over a turn that was already running (after a resume,
// say); the bridge handles it like TurnStarted.
struct TurnAttached {
  std::string turn_id;
  friend bool operator==(const TurnAttached&, const TurnAttached&) = default;
};

}  // namespace backend_event

// One event of a live session.
using BackendEvent =
    std::variant<backend_event::TurnStarted, backend_event::AgentDelta, backend_event::ReasoningDelta,
                 backend_event::UserMessageRecorded, backend_event::NameChanged, backend_event::UiAction,
                 backend_event::QueueCounts, backend_event::CompactionStarted, backend_event::CompactionCompleted,
                 backend_event::RetryScheduled, backend_event::Usage, backend_event::ProviderMetadata,
                 backend_event::ToolStarted, backend_event::ToolOutput, backend_event::ToolCompleted,
                 backend_event::FileChanged, backend_event::ApprovalRequested, backend_event::QuestionsRequested,
                 backend_event::RequestExpired, backend_event::TurnCompleted, backend_event::Error,
                 backend_event::TurnAttached>;

// ---------------------------------------------------------------------------
// Interfaces

// One live conversation with one backend thread, owned by the caller that
// opened it.
//
// Not for concurrent use: the bridge calls one operation at a time. It may
// abandon a pending next_event to run a command and then call next_event
// again, so an implementation keeps undelivered events in a queue of its own
// and loses none when a call is abandoned. Every asynchronous operation
// throws kelvo_base::Error on failure and leaves the session usable; the
// defaults below throw their fixed messages.
class AgentBackendSession {
 public:
  virtual ~AgentBackendSession() = default;

  // Immediate: answered from the session's current state without contacting
  // the backend program.
  virtual std::string thread_id() const = 0;
  virtual std::string model() const = 0;
  virtual std::optional<std::string> reasoning() const = 0;
  virtual BackendThreadSnapshot snapshot() const = 0;

  // Re-reads the current model and reasoning from the backend. Default: does
  // nothing.
  virtual kelvo_base::Task<void> refresh_model_selection();
  // Default: "live model selection is not supported by this backend".
  virtual kelvo_base::Task<void> select_model(std::optional<std::string> model, std::optional<std::string> reasoning);
  // Token budgets of the model in use. Default: does nothing.
  virtual kelvo_base::Task<void> set_context_budget(std::uint32_t context_window, std::uint32_t compaction_limit);

  // Sends a prompt; gives the id of the turn it started or joined.
  virtual kelvo_base::Task<std::string> send(std::string text, std::optional<PolicyMode> policy_mode,
                                             std::optional<std::string> model,
                                             std::optional<std::string> reasoning) = 0;
  // Default: refuses a message with images ("this backend does not support
  // image input"), else `send` with its text.
  virtual kelvo_base::Task<std::string> send_message(UserMessage message, std::optional<PolicyMode> policy_mode,
                                                     std::optional<std::string> model,
                                                     std::optional<std::string> reasoning);
  // Default: `send` with the text and no policy, model or reasoning; a
  // backend whose send joins a running turn thereby steers it.
  virtual kelvo_base::Task<std::string> steer(std::string text);
  // Default: refuses images ("this backend does not support image
  // steering"), else `steer` with the text.
  virtual kelvo_base::Task<std::string> steer_message(UserMessage message);
  // Default: "native follow-ups are not supported by this backend".
  virtual kelvo_base::Task<QueuedInputDisposition> follow_up_message(UserMessage message);

  virtual kelvo_base::Task<void> interrupt() = 0;
  // Interrupts and gives the queued texts the interruption took back.
  // Default: `interrupt`, then empty lists.
  virtual kelvo_base::Task<BackendQueuedText> interrupt_with_queue();
  // Default: "clearing native queues is not supported by this backend".
  virtual kelvo_base::Task<BackendQueuedText> clear_queue();
  // Cancels a pending automatic retry without interrupting the turn.
  // Default: "retry-only cancellation is not supported by this backend".
  virtual kelvo_base::Task<void> abort_retry();
  // Default: an empty list.
  virtual kelvo_base::Task<std::vector<BackendCommand>> list_commands();
  // Default: "native branch points are not supported by this backend".
  virtual kelvo_base::Task<std::vector<BackendBranchPoint>> branch_points();
  // The page of entries after `since` (from the start when none). Default:
  // "native session entries are not supported by this backend".
  virtual kelvo_base::Task<BackendSessionEntries> session_entries(std::optional<std::string> since,
                                                                  std::size_t limit);
  // Default: "renaming is not supported by this backend".
  virtual kelvo_base::Task<void> rename(std::string name);
  // Default: "native session statistics are not supported by this backend".
  virtual kelvo_base::Task<BackendSessionStats> session_stats();
  // Applies the update (an empty one only reads) and gives the settings
  // after it. Default: "native automation settings are not supported by this
  // backend".
  virtual kelvo_base::Task<BackendAutomation> automation(BackendAutomationUpdate update);
  // Default: "native queue modes are not supported by this backend".
  virtual kelvo_base::Task<BackendQueueModes> queue_modes();
  // Gives the modes after the update. Default as queue_modes.
  virtual kelvo_base::Task<BackendQueueModes> set_queue_modes(BackendQueueModesUpdate update);
  // A complete HTML document of the session. Default: "HTML export is not
  // supported by this backend".
  virtual kelvo_base::Task<std::string> export_html();
  // Default: "context compaction is not supported by this backend".
  virtual kelvo_base::Task<BackendCompaction> compact(std::optional<std::string> custom_instructions,
                                                      std::optional<PolicyMode> policy_mode);

  virtual kelvo_base::Task<void> archive() = 0;
  virtual kelvo_base::Task<void> approve(std::string request_id, bool approved) = 0;
  // The answers in the order of the questions asked.
  virtual kelvo_base::Task<void> answer(std::string request_id, std::vector<std::string> answers) = 0;
  // The answers as (question id, answer) pairs, so that none reaches a
  // question by its position. Default: the answer texts, in the pairs'
  // order, to the form above; a backend whose questions have ids overrides
  // it.
  virtual kelvo_base::Task<void> answer(std::string request_id,
                                        std::vector<std::pair<std::string, std::string>> answers);
  // The next event; none once the backend's conversation has ended.
  // Cancellable: see the class comment.
  virtual kelvo_base::Task<std::optional<BackendEvent>> next_event() = 0;

  // The native terminal. Defaults: "this backend has no interactive
  // terminal".
  virtual kelvo_base::Task<BackendTerminalFrame> terminal_frame();
  virtual kelvo_base::Task<void> terminal_input(BackendTerminalInput input);
  virtual kelvo_base::Task<void> terminal_resize(std::uint16_t columns, std::uint16_t rows);

  // Ends the session; the caller then drops it. Default: does nothing.
  virtual kelvo_base::Task<void> shutdown();
};

// What branch_thread gives: a session on the new thread and the user message
// at which the branch starts.
struct BackendBranch {
  std::unique_ptr<AgentBackendSession> session;
  std::optional<std::string> prompt_text;
  std::vector<InputImage> prompt_images;
};

// An external coding-agent program. Shared by all sessions and callers; its
// operations may run concurrently. Asynchronous operations throw
// kelvo_base::Error; the defaults below throw their fixed messages.
class AgentBackend {
 public:
  virtual ~AgentBackend() = default;

  // "claude-code", "codex", "pi".
  virtual std::string id() const = 0;
  // Whether terminal_frame, terminal_input and terminal_resize work.
  // Default false.
  virtual bool has_terminal() const;
  // Whether saved threads can be read back and branched. Default false.
  virtual bool supports_thread_lifecycle() const;
  // Default: none (nothing saved).
  virtual kelvo_base::Task<std::optional<BackendThreadSnapshot>> read_saved_thread(std::string thread_id) const;
  // The saved thread of `workspace` with its id, model and history; none
  // when nothing is saved under that id. Default: the form above, as a
  // summary with the asked id and no model.
  virtual kelvo_base::Task<std::optional<BackendThreadSummary>> read_saved_thread(std::filesystem::path workspace,
                                                                                   std::string thread_id) const;
  // Branches `thread_id` at `entry_id` (a BackendBranchPoint's turn id; none
  // branches at the end). Default: "conversation branching is not supported
  // by this backend".
  virtual kelvo_base::Task<BackendBranch> branch_thread(std::filesystem::path workspace, std::string thread_id,
                                                        std::optional<std::string> entry_id,
                                                        std::optional<PolicyMode> policy_mode) const;
  // Opens a session on a thread that persists and can be resumed.
  virtual kelvo_base::Task<std::unique_ptr<AgentBackendSession>> connect(BackendStart start) const = 0;
  // Opens a session whose thread is not kept after it ends. Default:
  // "ephemeral sessions are not supported by this backend".
  virtual kelvo_base::Task<std::unique_ptr<AgentBackendSession>> connect_ephemeral(BackendStart start) const;
  virtual kelvo_base::Task<std::vector<BackendThreadSummary>> list_threads(std::string workspace,
                                                                           std::optional<std::size_t> limit) const = 0;
  virtual kelvo_base::Task<std::vector<BackendModel>> list_models(std::string workspace) const = 0;
};

}  // namespace kelvo_api::backend
