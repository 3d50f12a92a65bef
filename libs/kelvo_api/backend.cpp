/*
 * Gives the two backend interfaces their default behaviour and converts between the records they
 * exchange. A default does one of three things: it completes with a neutral value, it fails with a
 * fixed message through one shared coroutine, or it reduces a richer call to a simpler virtual
 * one. Messages reduce to plain text, steering ends in send, and the workspace form of reading a
 * saved thread ends in the id-only form. Since those inner calls are virtual, a backend that
 * overrides the simple form changes what the richer default does too.
 */
#include "kelvo_api/backend.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "kelvo_base/error.hpp"

namespace kelvo_api::backend {

namespace {

using kelvo_base::Task;

// Fails when awaited, not when called, like the operation it stands in for;
// the arguments of the calling default are released before that.
template <class T>
Task<T> unsupported(const char* message) {
  // This await makes the function a coroutine. With the throw alone it would be a plain function,
  // and the error would leave at the call instead of through the task. The message pointer is read
  // only when the body runs, so it must outlive the task; string literals and the constants below
  // do.
  co_await boost::asio::this_coro::executor;
  throw kelvo_base::Error(message);
}

constexpr const char* kNoTerminal = "this backend has no interactive terminal";
constexpr const char* kNoQueueModes = "native queue modes are not supported by this backend";

}  // namespace

kelvo_base::Json question_for_clients(const BackendQuestion& question) {
  kelvo_base::JsonObject out;
  out.push_back_new("id", kelvo_base::Json(question.id));
  out.push_back_new("header", kelvo_base::Json("Agent"));
  out.push_back_new("question", kelvo_base::Json(question.question));
  // The options go out even when the list is empty, whereas an unset text input leaves its key out
  // rather than sending null.
  out.push_back_new("options", kelvo_base::to_json(question.options));
  if (question.text_input) out.push_back_new("textInput", kelvo_base::to_json(*question.text_input));
  return kelvo_base::Json(std::move(out));
}

// The id and model of the summary are dropped here, so going back needs both supplied again. The
// argument is taken by value so that a caller can move a long history in without copying its
// turns.
BackendThreadSnapshot snapshot_from_summary(BackendThreadSummary summary) {
  BackendThreadSnapshot snapshot;
  snapshot.preview = std::move(summary.preview);
  snapshot.workspace = std::move(summary.workspace);
  snapshot.turns = std::move(summary.turns);
  snapshot.name = std::move(summary.name);
  snapshot.parent_thread_id = std::move(summary.parent_thread_id);
  snapshot.reasoning = std::move(summary.reasoning);
  snapshot.created_at = summary.created_at;
  snapshot.updated_at = summary.updated_at;
  return snapshot;
}

// Fields are carried over one by one, here and in the reverse conversion. A field added to both
// records but not to these lists would silently arrive with its default value.
BackendThreadSummary summary_from_snapshot(std::string thread_id, std::string model, BackendThreadSnapshot snapshot) {
  BackendThreadSummary summary;
  summary.thread_id = std::move(thread_id);
  summary.model = std::move(model);
  summary.preview = std::move(snapshot.preview);
  summary.workspace = std::move(snapshot.workspace);
  summary.turns = std::move(snapshot.turns);
  summary.name = std::move(snapshot.name);
  summary.parent_thread_id = std::move(snapshot.parent_thread_id);
  summary.reasoning = std::move(snapshot.reasoning);
  summary.created_at = snapshot.created_at;
  summary.updated_at = snapshot.updated_at;
  return summary;
}

// ---------------------------------------------------------------------------
// AgentBackendSession defaults

Task<void> AgentBackendSession::refresh_model_selection() { co_return; }

// A plain function that hands on the failing task. The arguments are not stored in a coroutine
// frame, so they are gone before the task is awaited.
Task<void> AgentBackendSession::select_model(std::optional<std::string>, std::optional<std::string>) {
  return unsupported<void>("live model selection is not supported by this backend");
}

// Succeeds without keeping either number, so the caller gets no sign that the budgets had no
// effect.
Task<void> AgentBackendSession::set_context_budget(std::uint32_t, std::uint32_t) { co_return; }

Task<std::string> AgentBackendSession::send_message(UserMessage message, std::optional<PolicyMode> policy_mode,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> reasoning) {
  // Checked before anything is sent: a message with text and one image is refused whole, rather
  // than sent with the image lost. As this is a coroutine, the refusal reaches the caller through
  // the task.
  if (!message.images.empty()) throw kelvo_base::Error("this backend does not support image input");
  std::string text = std::move(message.text);
  co_return co_await send(std::move(text), policy_mode, std::move(model), std::move(reasoning));
}

Task<std::string> AgentBackendSession::steer(std::string text) {
  co_return co_await send(std::move(text), std::nullopt, std::nullopt, std::nullopt);
}

Task<std::string> AgentBackendSession::steer_message(UserMessage message) {
  if (!message.images.empty()) throw kelvo_base::Error("this backend does not support image steering");
  std::string text = std::move(message.text);
  // Goes through steer rather than straight to send, so a backend that overrides only steer also
  // handles messages without images.
  co_return co_await steer(std::move(text));
}

Task<QueuedInputDisposition> AgentBackendSession::follow_up_message(UserMessage) {
  return unsupported<QueuedInputDisposition>("native follow-ups are not supported by this backend");
}

Task<BackendQueuedText> AgentBackendSession::interrupt_with_queue() {
  // Awaited first, so a failed interruption reaches the caller as its error and empty lists are
  // returned only after it succeeded.
  co_await interrupt();
  co_return BackendQueuedText{};
}

Task<BackendQueuedText> AgentBackendSession::clear_queue() {
  return unsupported<BackendQueuedText>("clearing native queues is not supported by this backend");
}

Task<void> AgentBackendSession::abort_retry() {
  return unsupported<void>("retry-only cancellation is not supported by this backend");
}

Task<std::vector<BackendCommand>> AgentBackendSession::list_commands() { co_return std::vector<BackendCommand>{}; }

Task<std::vector<BackendBranchPoint>> AgentBackendSession::branch_points() {
  return unsupported<std::vector<BackendBranchPoint>>("native branch points are not supported by this backend");
}

Task<BackendSessionEntries> AgentBackendSession::session_entries(std::optional<std::string>, std::size_t) {
  return unsupported<BackendSessionEntries>("native session entries are not supported by this backend");
}

Task<void> AgentBackendSession::rename(std::string) {
  return unsupported<void>("renaming is not supported by this backend");
}

Task<BackendSessionStats> AgentBackendSession::session_stats() {
  return unsupported<BackendSessionStats>("native session statistics are not supported by this backend");
}

// Fails for an empty update too, so the settings cannot be read through this default either.
Task<BackendAutomation> AgentBackendSession::automation(BackendAutomationUpdate) {
  return unsupported<BackendAutomation>("native automation settings are not supported by this backend");
}

Task<BackendQueueModes> AgentBackendSession::queue_modes() { return unsupported<BackendQueueModes>(kNoQueueModes); }

Task<BackendQueueModes> AgentBackendSession::set_queue_modes(BackendQueueModesUpdate) {
  return unsupported<BackendQueueModes>(kNoQueueModes);
}

Task<std::string> AgentBackendSession::export_html() {
  return unsupported<std::string>("HTML export is not supported by this backend");
}

Task<BackendCompaction> AgentBackendSession::compact(std::optional<std::string>, std::optional<PolicyMode>) {
  return unsupported<BackendCompaction>("context compaction is not supported by this backend");
}

// Drops the question ids and keeps the order: ("q1", "yes"), ("q2", "no") becomes "yes", "no". The
// pairs must therefore come in the order the questions were asked; nothing here sorts or matches
// them.
Task<void> AgentBackendSession::answer(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) {
  std::vector<std::string> texts;
  texts.reserve(answers.size());
  for (auto& pair : answers) texts.push_back(std::move(pair.second));
  // The vector of plain strings selects the other overload, which each backend implements, so this
  // does not call itself.
  auto answering = answer(std::move(request_id), std::move(texts));
  co_await std::move(answering);
}

Task<BackendTerminalFrame> AgentBackendSession::terminal_frame() {
  return unsupported<BackendTerminalFrame>(kNoTerminal);
}

Task<void> AgentBackendSession::terminal_input(BackendTerminalInput) { return unsupported<void>(kNoTerminal); }

Task<void> AgentBackendSession::terminal_resize(std::uint16_t, std::uint16_t) {
  return unsupported<void>(kNoTerminal);
}

Task<void> AgentBackendSession::shutdown() { co_return; }

// ---------------------------------------------------------------------------
// AgentBackend defaults

bool AgentBackend::has_terminal() const { return false; }

bool AgentBackend::supports_thread_lifecycle() const { return false; }

Task<std::optional<BackendThreadSnapshot>> AgentBackend::read_saved_thread(std::string) const {
  co_return std::nullopt;
}

Task<std::optional<BackendThreadSummary>> AgentBackend::read_saved_thread(std::filesystem::path,
                                                                         std::string thread_id) const {
  // The single argument selects the snapshot form. The id is passed as a copy because it is needed
  // again for the summary; the workspace is not used.
  auto reading = read_saved_thread(thread_id);
  std::optional<BackendThreadSnapshot> snapshot = co_await std::move(reading);
  std::optional<BackendThreadSummary> out;
  // No snapshot stays no summary. For the id "t1", a found snapshot gives a summary with thread_id
  // "t1" and an empty model, since a snapshot carries no model.
  if (snapshot) out.emplace(summary_from_snapshot(std::move(thread_id), std::string(), std::move(*snapshot)));
  co_return out;
}

Task<BackendBranch> AgentBackend::branch_thread(std::filesystem::path, std::string, std::optional<std::string>,
                                                std::optional<PolicyMode>) const {
  return unsupported<BackendBranch>("conversation branching is not supported by this backend");
}

// The result type can only be moved, which suits the shared helper because it throws before any
// result has to be made.
Task<std::unique_ptr<AgentBackendSession>> AgentBackend::connect_ephemeral(BackendStart) const {
  return unsupported<std::unique_ptr<AgentBackendSession>>("ephemeral sessions are not supported by this backend");
}

}  // namespace kelvo_api::backend
