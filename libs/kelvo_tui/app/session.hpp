// Session: one conversation as both front ends drive it: its thread,
// composer, queue, approvals and questions, panels, palette and pickers,
// settings and status, and the operations the terminal's keys and the
// desktop's commands call. It reaches the app server only through its app
// client, belongs to one task (the terminal program's UI task or a desktop
// tab's worker) and is changed only there. How a front end draws it is not
// here: the terminal's view is TuiApp (state.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/goals.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/providers_records.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_term/text_edit.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_term/widgets/textarea.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/backend_ui.hpp"
#include "kelvo_tui/app/background_requests.hpp"
#include "kelvo_tui/app/claude_menu.hpp"
#include "kelvo_tui/app/clipboard.hpp"
#include "kelvo_tui/app/source_copy.hpp"
#include "kelvo_tui/app/input_queue.hpp"
#include "kelvo_tui/app/completion/inline_completions.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/slash/slash_state.hpp"
#include "kelvo_tui/app/mention/model.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/app/pickers/types.hpp"
#include "kelvo_tui/app/context_window.hpp"
#include "kelvo_tui/app/context_settings.hpp"
#include "kelvo_tui/app/surface/desktop_queue.hpp"
#include "kelvo_tui/app/surface_features.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/panels/chrome.hpp"
#include "kelvo_tui/app/panels/plugin_browser.hpp"
#include "kelvo_tui/app/parts.hpp"
#include "kelvo_tui/app/plan_panel.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/prompt_admission.hpp"
#include "kelvo_tui/app/progress.hpp"
#include "kelvo_tui/app/review_panel.hpp"
#include "kelvo_tui/app/resume/history_state.hpp"
#include "kelvo_tui/app/workflows/state.hpp"
#include "kelvo_tui/app/tool_detail.hpp"
#include "kelvo_tui/app/status.hpp"
#include "kelvo_tui/app/turn_timer.hpp"
#include "kelvo_session/key_binding.hpp"
#include "kelvo_session/key_layer.hpp"
#include "kelvo_tui/keymap.hpp"
#include "kelvo_tui/app/startup.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_api::events {
struct EventEnvelope;
class KelvoEvent;
namespace core_events {
struct BackendModelUpdated;
}
}

namespace kelvo_session {
class NativeSurface;
struct NativeQueueAction;
}  // namespace kelvo_session

namespace kelvo_tui::app {

using kelvo_session::NativeSurface;
using kelvo_session::NativeQueueAction;
using kelvo_session::SessionShortcut;

// The agent backends the UI offers, in menu order.
enum class AgentBackendChoice : std::uint8_t { BuiltIn, Codex, Antigravity, ClaudeCode, Pi };
std::string_view agent_backend_id(AgentBackendChoice choice);  // "kelvo", "codex", …
// The backend submenu's row text, " (active)" appended for the current one.
std::string agent_backend_menu_label(AgentBackendChoice choice, bool active);
// The backend, provider and model joined by "/", blank trailing parts left out.
std::string model_ref_label(std::string_view backend, std::string_view provider, std::string_view model);

// What is printed about the thread when the UI exits.
struct ThreadExitSummary {
  std::string thread_id;
  std::string title;  // the stored title, or "Thread " and the short id
  std::string model_label;
  std::string resume_command;
  std::uint64_t message_count = 0;
  friend bool operator==(const ThreadExitSummary&, const ThreadExitSummary&) = default;
};
// The id trimmed and lower-cased, "agy" and "claudecode"/"claude_code"
// accepted; none for any other text.
std::optional<AgentBackendChoice> agent_backend_from_id(std::string_view id);

// A restart the user asked for: the loop ends and the program that runs it
// starts again on this backend (with this model when one is given).
struct RequestedBackendSwitch {
  AgentBackendChoice backend{};
  std::optional<kelvo_api::model_ref::ModelRef> model;
};
inline constexpr AgentBackendChoice kAgentBackendChoices[] = {
    AgentBackendChoice::BuiltIn, AgentBackendChoice::Codex, AgentBackendChoice::Antigravity,
    AgentBackendChoice::ClaudeCode, AgentBackendChoice::Pi};


// One yes/no question: a tool approval (with its texts), or the interrupt
// and quit confirmations the keys open.
struct ConfirmDialogState {
  enum class Kind : std::uint8_t { ToolApproval, Interrupt, Quit, ReplaceGoal, OverwriteWorkflowScript, AgentSwarmPolicy };
  std::string turn_id;
  std::string approval_id;
  std::string tool_name;
  std::optional<std::string> reason;
  // 0 accept, 1 decline, 2 nothing chosen.
  std::size_t selection = 2;
  Kind kind = Kind::ToolApproval;
  // ReplaceGoal: the objective that replaces the unfinished goal.
  std::string goal_objective{};
  // OverwriteWorkflowScript: the run whose script replaces the saved one of
  // the same name.
  std::string workflow_run_id{};
  std::string workflow_script_name{};
  // AgentSwarmPolicy: the mode that asks for every approval, and the one
  // that lets the swarm's children run unattended.
  kelvo_api::policy_mode::PolicyMode current_mode = kelvo_api::policy_mode::PolicyMode::Default;
  kelvo_api::policy_mode::PolicyMode target_mode = kelvo_api::policy_mode::PolicyMode::AcceptAll;
  // A tool approval takes an answer only once typing has paused: keys within
  // the guard after it opened, or after the last key typed meanwhile, were
  // meant for the composer and go there.
  Instant opened_at{};
  Instant typed_at{};
  bool still_typing(Instant now) const {
    return kind == Kind::ToolApproval && now - std::max(opened_at, typed_at) < std::chrono::milliseconds(300);
  }
  // ToolApproval: the first shown line of a command too long for the box.
  std::size_t command_scroll = 0;
  // ToolApproval: what the call would do, and who asks for it.
  std::optional<kelvo_api::events::core_events::ApprovalSubject> subject{};
  std::string thread_id{};

  static ConfirmDialogState confirmation(Kind kind) {
    ConfirmDialogState dialog;
    dialog.kind = kind;
    return dialog;
  }
};

// One choice of a question the model asks.
struct UserInputOption {
  std::string label;        // shown and sent as the answer
  std::string description;  // empty when the request gave none
};

// One question of a user-input request: a choice among `options`, or free
// text when `text_input` is present (the options are then not offered).
struct UserInputQuestion {
  std::string id = "answer";
  std::string header;
  std::string question = "Select an option";
  std::vector<UserInputOption> options;
  std::optional<kelvo_api::backend::BackendTextInput> text_input;
};

// None for a question with neither a labelled option nor a well-formed text
// input; malformed parts are skipped without a word.
std::optional<UserInputQuestion> parse_user_input_question(const kelvo_base::Json& value);
// A fresh answer editor holding the prefill, the cursor at its end; none
// for a choice question.
std::optional<kelvo_term::TextArea> user_input_editor(const UserInputQuestion& question);

// The questions of one user-input request, walked one at a time.
struct UserInputDialogState {
  std::string request_id;
  std::string turn_id;
  std::vector<UserInputQuestion> questions;  // never empty
  // Committed answers (JSON strings) by question id, in commit order.
  kelvo_base::JsonObject answers;
  // What the user left on the questions not shown: highlighted option and editor.
  struct Stashed {
    std::size_t selected = 0;
    std::optional<kelvo_term::TextArea> editor;
  };
  std::map<std::size_t, Stashed> stash;
  std::size_t current = 0;
  std::size_t selected_choice = 0;  // highlighted option of the current question
  // The current question's editor; present exactly for a text question.
  std::optional<kelvo_term::TextArea> editor;
  // Keys shortly after this, or after the last key typed since, were typed
  // for the composer and go there. Unset until the opener stamps it
  // (sync_active_turn_wait does); the first key then stamps it.
  std::optional<Instant> opened_at;
  std::optional<Instant> typed_at;

  // None when the request asks nothing usable.
  static std::optional<UserInputDialogState> from_event(std::string request_id, std::string turn_id,
                                                        const kelvo_base::Json& questions);
  const UserInputQuestion& question() const { return questions[current]; }
  // Shows question `index`, keeping what was left on the one shown.
  void visit(std::size_t index);
  // Stores the current answer and moves on; true when it was the last.
  bool commit_current();
  // Back one question, forgetting its answer; nothing at the first.
  void previous();
};

// What a key means on a text question, after any edit it made.
struct UserInputAction {
  enum class Kind : std::uint8_t { Previous, Next, Jump, Commit, Skip, None };
  Kind kind = Kind::None;
  std::size_t option = 0;  // Jump
};
UserInputAction text_user_input_action(UserInputDialogState& state, const kelvo_term::KeyEvent& key);

namespace dialog {
// A paste into the answer editor; a single-line answer gets blanks for its
// line breaks. Ignored on a choice question.
void paste_user_input(UserInputDialogState& state, std::string_view text);
}  // namespace dialog

// One "turn/start" or "turn/steer" in flight.
struct PendingTurnRequest {
  std::string thread_id;
  PendingPrompt prompt;
  std::optional<std::string> expected_turn_id;  // the steered turn
  Instant started_at{};
  std::string_view method;  // "turn/start" or "turn/steer"
  kelvo_base::JoinHandle<kelvo_protocol::JsonRpcResponse> task;
};

// Set by a handler to leave the interface.
struct ExitRequest {};

// Pasted text as the Claude Code terminal takes it: CR LF and lone CR as LF.
std::string claude_menu_paste_text(std::string_view text);

// The short form of an id shown to users: its first 8 bytes, or the whole
// id when it is 8 bytes or shorter or byte 8 is inside a character.
std::string short_id(std::string_view id);

// Keys of typing (characters, Enter, Backspace, Delete): while a dialog's
// guard holds after it opened they were meant for the composer and go there.
bool is_typing_key(const kelvo_term::KeyEvent& key);

// What an operation a front end named changed that its caller acts on:
// whether the session ended (a "Close this thread?" confirmed).
struct SessionChange {
  bool ended = false;
};

// The panel a front end's command was meant for: its title and request id
// as the view it acted on showed them.
struct PanelName {
  std::string title;
  std::optional<std::string> request_id;
};

class Session {
 public:
  using Client = std::shared_ptr<kelvo_app_client::AppClient>;

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session() = default;

  // Fills a session from the thread start-up opened; never fails (each
  // failed request falls back to its default).
  static kelvo_base::Task<std::unique_ptr<Session>> from_thread_parts(Client client, ProjectRoot root,
                                                                      std::shared_ptr<RemoteHost> remote_host,
                                                                      ThreadParts parts);
  // Opens the project and one thread on the app server as the start-up
  // choice says, then builds the session. Throws kelvo_base::Error.
  static kelvo_base::Task<std::unique_ptr<Session>> start_in_project(Client client, ProjectRoot root,
                                                                     std::string model_ref, TuiStartup startup,
                                                                     std::shared_ptr<RemoteHost> remote_host);

  // Every input event by kind: keys to the key dispatch, pastes to the part
  // that takes text, and the terminal's own (focus changes, the super keys
  // as keys of their own, the mouse) to the hooks below. True only when the
  // user confirmed quitting.
  kelvo_base::Task<bool> handle_input_event(kelvo_term::Event event);
  // A terminal's input that only its view has a use for; a session drawn
  // elsewhere gets none and ignores it.
  virtual void focus_changed() {}
  virtual void super_key(kelvo_term::ModifierKey key, bool held) { (void)key, (void)held; }
  virtual void handle_mouse(const kelvo_term::MouseEvent& mouse) { (void)mouse; }



  // Whether the thread has nothing to show yet: the start-up's warnings
  // alone (servers still starting) leave the welcome logo drawn, with them
  // below it.
  bool show_welcome() const;
  kelvo_protocol::TurnInterruptParams interrupt_params(std::string turn_id) const;
  // The thread the UI targets: roadmap focus, else the focused member, else
  // the main thread.
  const std::string& focused_thread_id() const;

  // Status lines (newest 12 kept) and errors (also on the timeline).
  void push_event(std::string line);
  void record_error(std::string text);

  // Background agents: whether an event concerns this UI at all (asked while
  // attached to a desktop daemon), and the routing of other threads' events
  // into their agents' timelines; true when the main dispatch must not see it.
  bool owns_native_event(const kelvo_api::events::KelvoEvent& event) const;
  bool route_background_agent_event(const kelvo_api::events::KelvoEvent& event);
  // Moves a detail the timeline opened into the tool detail view.
  void adopt_tool_detail();

  // Team focus and member timelines.
  TimelineState* team_timeline_for_thread_mut(std::string_view thread_id);
  void save_focused_team_timeline();
  void load_focused_team_timeline();
  void cycle_team_focus(bool forward);
  void enter_roadmap_mode(std::optional<std::string> name);
  // Roadmap mode: worker threads over "roadmap/thread/spawn" (none when the
  // request failed, recorded), movement in the focused pane, "/roadmap"
  // and the workspace's keys (true when the key was one of them).
  kelvo_base::Task<std::optional<kelvo_roadmap::ThreadAttachment>> spawn_worker_for_task(std::string plan_path,
                                                                                        std::string task_id);
  kelvo_base::Task<void> spawn_roadmap_worker();
  // Leaves roadmap mode for the selected worker's thread; a worker whose
  // thread is gone gets a replacement, shown instead.
  kelvo_base::Task<void> monitor_selected_roadmap_worker();
  void move_roadmap_focus(bool forward);
  void run_roadmap_slash_command(std::string_view args);
  kelvo_base::Task<bool> handle_roadmap_key(const kelvo_term::KeyEvent& key);
  // The roadmap's operations, for its keys and the desktop's commands
  // alike: Next and Previous change pane, Up and Down (j, k) move the
  // focus, Return (e) executes the task or monitors the worker, Escape (q)
  // leaves; v validates, s spawns a worker, S fans out, t selects the next
  // worker. True when the roadmap took it.
  kelvo_base::Task<bool> roadmap_operation(PanelOp op);

  // Keeps the turn timer and the progress state in step with the active
  // turn's dialogs.
  void sync_active_turn_wait(Instant now);

  // Tool calls into the main timeline, keeping exec sessions in one entry:
  // stdin calls never show, their output goes to the call that opened the
  // session.
  void record_tool_requested_with_id(std::string call_id, std::string name, std::string arguments,
                                     std::optional<kelvo_api::tools::ToolEffect> effect = std::nullopt);
  void record_tool_completed(std::string_view call_id, bool failed, std::optional<std::string> result);
  // Opens the confirm dialog for an approval, or queues it behind the one
  // shown (oldest first), so that a second approval never hides the first.
  void open_tool_approval(ConfirmDialogState approval);
  // Closes the dialog (showing the next queued approval) or drops the queued
  // entry for `approval_id`.
  void clear_tool_approval_dialog(std::string_view approval_id);
  // Pasted text to the Claude Code terminal, CR LF and CR as LF.
  kelvo_base::Task<void> paste_claude_menu(std::string text);
  void paste_palette_query(std::string_view text);
  // Pasted image paths or image data become attachments, other text enters
  // the composer.
  void handle_paste(std::string text);
  // Removes the composer attachment at `index` and says so ("detached image <label>").
  void detach_attachment(std::size_t index);
  // --- clipboard and source copy (mouse_input.cpp, source_copy_ui.cpp)
  bool source_copy_active() const;
  // A code-copy mode left on another thread ends once a key gets past the
  // layers in front.
  void end_source_copy_elsewhere();
  // Copies in the background unless a copy is running (then the text is
  // dropped).
  void start_clipboard_copy(std::string text);
  // The loop's step: reports a finished copy; true when the view changed.
  kelvo_base::Task<bool> collect_clipboard_copy();
  // The window's answer to the copy it was handed (none: copied).
  void finish_window_copy(std::uint64_t id, std::optional<std::string> error);
  void report_finished_copy(const clipboard::FinishedCopy& finished);
  void begin_source_copy();
  // Every key while source copy mode is open on the targeted thread.
  bool handle_source_copy_key(const kelvo_term::KeyEvent& key);
  // One of the mode's operations (its keys' or the desktop's), carried out:
  // closing, copying; false when no copy mode is open on the thread.
  bool run_source_copy_operation(const std::function<SourceCopyKeyResult(SourceCopyMode&)>& operation);
  // "/copy" in the composer opens source copy mode; true when it was that.
  bool take_copy_command();
  // A desktop option panel is shown.
  bool native_panel_shown() const;
  // --- mentions and completions (app/mention/popup.cpp, app/completion/navigation.cpp)
  // Re-reads the "@" or "$" token at the cursor and opens, refills or
  // closes the mention popup (its rows and sources: `features`).
  kelvo_base::Task<void> update_mention_popup();
  // The popup as it shows now: none once the cursor has left its token.
  std::optional<mention::MentionMatchList> mention_matches() const;
  // True when the open popup took the key.
  bool handle_mention_key(const kelvo_term::KeyEvent& key);
  // The open popup's selection `step` rows on, wrapping; false without one.
  bool move_mention_selection(int step);
  void accept_mention();
  // The skills "skills/list" names for the current workspace; throws.
  kelvo_base::Task<std::vector<kelvo_api::skills::SkillDescriptor>> skills_list();
  // None while the composer is not one "@" or "$" token.
  std::optional<std::vector<InlineCompletionItem>> inline_completion_matches() const;
  void accept_inline_completion(const InlineCompletionItem& item);
  void move_inline_completion_selection(int step);
  // The catalogue commands the "/" text names, or none.
  std::optional<std::vector<kelvo_protocol::CommandDescriptor>> slash_command_matches() const;
  void move_slash_command_selection(int step);
  // A list's rows under the composer `step` rows on (kept inside the rows
  // shown, wrapping); false, and nothing done, without the list.
  bool step_inline_completions(int step);
  bool step_slash_commands(int step);
  // Return, Tab and Escape over the completion lists; true when one took
  // the key.
  bool take_inline_completion_key(ComposerKey key);
  bool take_slash_command_key(ComposerKey key);
  // Tab's completion: the draft becomes the menu's selected command.
  void complete_slash_command();
  // Escape over the slash-command or inline completion list: the list closes
  // until the composer text changes.
  void close_completion_menu();
  // A key event as the front end's keymap leaves it: the terminal's runs its
  // shortcuts between the layers and the composer area; any other front end
  // maps its own shortcuts to calls before it sends a key, and the key goes
  // to the part that holds the focus. True only when the user confirmed
  // quitting.
  virtual kelvo_base::Task<bool> key_event(kelvo_term::KeyEvent key);
  // A key to the part of the session that holds the focus, its own editor
  // or list: the layer in front that takes every key, else the front end's
  // shortcuts (`take_shortcut_key`), else the composer area (the workflow
  // overlay, a plan exit, the roadmap, then the composer and its editor).
  // True only when the user confirmed quitting.
  kelvo_base::Task<bool> take_focused_key(kelvo_term::KeyEvent key);
  // Between the layers and the composer area: a front end's shortcuts. The
  // session has none of its own (a front end that maps its keys to calls
  // sends what is left as keys); the terminal's keymap takes its global
  // shortcuts here. True when one took the key.
  virtual kelvo_base::Task<bool> take_shortcut_key(kelvo_term::KeyEvent key);
  // The layer in front that takes every key, if one does: what it made of
  // the key (true only when the user confirmed quitting); none when the key
  // passes on to the shortcuts and the composer area.
  kelvo_base::Task<std::optional<bool>> take_layer_key(kelvo_term::KeyEvent key);
  // Below the layers and the shortcuts: the workflow overlay, a plan exit's
  // y and n over an empty composer, the roadmap, then the composer area.
  kelvo_base::Task<void> take_composer_area_key(kelvo_term::KeyEvent key);
  // A shortcut a front end's key stands for, pressed as `key`: a layer in
  // front that takes every key takes the key instead. True only when the
  // user confirmed quitting.
  kelvo_base::Task<bool> take_shortcut(SessionShortcut shortcut, kelvo_term::KeyEvent key);
  // An operation of the panel shown over the layers that pass on what they
  // leave (the workflow overlay, the roadmap, a plan exit over the
  // composer), in the order their keys go: the overlay, a plan exit's y and
  // n over an empty composer, the roadmap; what none of them takes reaches
  // the composer area (operate_composer_area).
  kelvo_base::Task<void> operate_lower_panel(PanelOp op);
  // An operation over the composer area, as its key is there: Accept,
  // Close and Next are its Return, Escape and Tab; the moves, Back and a
  // shortcut's character are edits; the pages reach a focused timeline, and
  // the rest (Shift+Tab, F2) only refresh the mention popup.
  kelvo_base::Task<void> operate_composer_area(PanelOp op);
  kelvo_base::Task<bool> handle_confirmation_layer_key(const kelvo_term::KeyEvent& key);
  kelvo_base::Task<bool> handle_confirm_key(const kelvo_term::KeyEvent& key);
  // The confirmation's operations, for its keys and the desktop's commands
  // alike, behind the same guard (over a tool approval just opened, Return
  // and the characters are the composer's and the rest do nothing). A move
  // scrolls a long command (Up, Down) or chooses (Left confirms, Right
  // declines); Return answers with the choice; y and n answer. True when
  // the answer ends the session.
  kelvo_base::Task<bool> confirmation_move(PanelMove direction);
  kelvo_base::Task<bool> confirmation_accept();
  kelvo_base::Task<bool> confirmation_shortcut(char32_t key, bool shift);
  // The shown confirmation: its choice moved to option `index` (0 yes, 1
  // no) and, with `answer`, answered; or answered outright. True when the
  // answer ends the session (a confirmed quit).
  kelvo_base::Task<bool> choose_confirmation(std::size_t index, bool answer);
  kelvo_base::Task<bool> answer_confirmation(bool yes);
  void toggle_event_log();
  // What Esc over the composer asks during a turn: whether to stop it.
  void ask_to_interrupt();
  // Escape's last meaning over the composer: stop the running turn, else close.
  void ask_to_stop_or_quit();
  // Asks whether to close the session.
  void ask_to_quit();
  // The composer's own edit (none: a key that edits nothing): timeline
  // navigation ends, and the mention popup follows the cursor.
  kelvo_base::Task<void> edit_draft_text(std::optional<kelvo_term::TextEdit> edit);
  // The composer area's one claim order for an edit, the terminal's
  // editing keys and a window's edits alike: dictation's Space, Left over an
  // empty composer, the lists over the draft (their vertical moves), a text
  // field's shortcuts, "/" and "?" over a blank draft, a focused timeline,
  // Up's kept draft and queued prompt, Backspace's attachments, then the
  // draft (app/text_edits.cpp).
  kelvo_base::Task<void> edit_composer_area(ComposerEdit edit);
  // The palette's query: typed text and Backspace (app/palette/state.cpp).
  void edit_palette_query(const kelvo_term::TextEdit& edit);
  // A question's answer field, behind its key guard (app/user_input.cpp).
  kelvo_base::Task<void> edit_answer(kelvo_term::TextEdit edit);
  // Every key or edit over the composer area: a Backspace (`backspace`)
  // is held when it repeats or follows the last closely; anything else
  // lets the attachment mark lapse. True for a held Backspace.
  bool note_composer_backspace(bool backspace, bool repeat);
  // Backspace over an empty composer with attachments: the first marks the
  // newest, a second press of its own detaches it. True when it was that.
  bool take_attachment_backspace(bool held);
  // A key over the composer area: the keys that are no text edit there
  // (Return, Tab, Escape, Shift with Up or Down, Ctrl+J and Ctrl+K over the
  // mention popup, the timeline's page keys) take their steps; any other
  // goes as its edit to edit_composer_area.
  kelvo_base::Task<void> handle_composer_area_key(kelvo_term::KeyEvent key);
  // Of those, the ones taken before any edit; true when one took the key.
  kelvo_base::Task<bool> claim_composer_area_key(kelvo_term::KeyEvent key);
  // A focused timeline's step (false, and nothing done, while the timeline
  // has no key focus): a detail it opens comes in front, and at its top
  // older history loads.
  bool take_timeline_focus_key(timeline::TimelineKey key);
  // Answers the shown tool approval and shows the next waiting one.
  kelvo_base::Task<void> resolve_tool_approval(bool approve);
  // Sends "turn/interrupt" in the background (background_requests.hpp).
  kelvo_base::Task<void> interrupt_running_turn();
  // Sends `request` from a task of its own; the loop runs `then` with its
  // answer once that comes (app/background_requests.hpp). `key` names
  // what is asked, for background_request_pending.
  void send_in_background(std::string key, kelvo_protocol::JsonRpcRequest request, AnswerHandler then);
  void send_in_background(std::string key, kelvo_protocol::JsonRpcRequest request, ViewAnswerHandler then);
  // The same for work that answers as a request does (run_in_background).
  void send_in_background(std::string key, kelvo_base::Task<kelvo_protocol::JsonRpcResponse> sending,
                          AnswerHandler then);
  void send_in_background(std::string key, kelvo_base::Task<kelvo_protocol::JsonRpcResponse> sending,
                          ViewAnswerHandler then);
  bool background_request_pending(std::string_view key) const;
  // Runs the handler of every request answered by now, oldest first; true
  // when one changed the view.
  kelvo_base::Task<bool> finish_background_requests_if_ready();
  // Drops the requests still out: nobody is left to see their answers.
  void abort_background_requests();
  // Sends the first request of `key` held behind one just answered.
  void send_next_held(std::string_view key);
  // A "!" command from the composer, run in the project folder.
  kelvo_base::Task<void> run_composer_shell_command(std::string command);
  // The thread's policy mode through "thread/set_mode"; cycling goes
  // default, accept_all, plan, bypass and round.
  kelvo_base::Task<void> set_policy_mode(kelvo_api::policy_mode::PolicyMode mode, std::string reason);
  kelvo_base::Task<void> cycle_policy_mode();
  // Answers the pending plan-mode exit ("thread/exit_plan").
  kelvo_base::Task<void> resolve_pending_plan_exit(bool approved);
  // Reloads the thread's pending approvals, questions and plan exit.
  kelvo_base::Task<void> refresh_thread_state();
  // Answers a user-input request; a failure goes to the timeline.
  kelvo_base::Task<void> resolve_user_input(std::string request_id, kelvo_base::Json answers);
  // Its answers were sent and their answer is not in yet.
  bool user_input_answer_pending(const std::string& request_id) const;
  // A key while the user-input dialog is open: edits or commits the answer,
  // moves between questions, sends the answers when done or skipped.
  kelvo_base::Task<void> handle_user_input_key(const kelvo_term::KeyEvent& key);
  // The question's operations, for its keys and the desktop's commands
  // alike. Within the key guard (just opened, or typing since) those a key
  // typed for the composer would be (Return, a character) go there instead
  // and the rest do nothing.
  // A choice's Up and Down move its selection; an answer's editor moves its cursor.
  kelvo_base::Task<void> user_input_move(PanelMove direction);
  // Return: commits the answer (a multi-line one gets a new line instead).
  kelvo_base::Task<void> user_input_accept();
  // F2: commits a multi-line answer.
  kelvo_base::Task<void> user_input_submit();
  // A character: typed into the answer, or the digit of a choice.
  kelvo_base::Task<void> user_input_type(char32_t character, bool shift);
  // Escape: the answers given so far go out and the rest are skipped.
  kelvo_base::Task<void> user_input_skip();
  // Whether the key guard holds now (it starts with the first key).
  bool user_input_guarded(UserInputDialogState& state, Instant now);
  // Under the key guard a key or operation that types is the composer's.
  kelvo_base::Task<void> give_guarded_key_to_composer(const kelvo_term::KeyEvent& key);
  kelvo_base::Task<void> give_guarded_operation_to_composer(PanelOp typed);

  // --- prompt submission
  // Enter in the composer: start the prompt, or queue it while the thread is busy.
  kelvo_base::Task<void> queue_or_start_current_prompt();
  void start_prepared_prompt(PendingPrompt prompt);
  bool can_dispatch_prompt() const;
  bool prompt_dispatch_held() const;
  // Adds the prompt to the running turn ("turn/steer"), or queues it when
  // there is nothing it may steer.
  void steer_prepared_prompt(PendingPrompt prompt);
  // Enter in the composer: steer the running turn, else start a turn.
  kelvo_base::Task<void> submit_prompt();
  // Echoes the prompt and spawns its "turn/start"; never suspends.
  void dispatch_prepared_start(PendingPrompt prompt);
  void render_submitted_prompt(const PendingPrompt& prompt, bool steer);
  // The trimmed composer text or an attachment is there to send.
  bool has_prepared_prompt() const;
  // Reports a file that cannot be read (timeline, status) and gives none.
  std::optional<PendingPrompt> prepare_prompt();
  void clear_prepared_prompt();
  void queue_prepared_prompt(PendingPrompt prompt);
  // Collects every finished (or 30 s old, then aborted) request; true when
  // one was handled.
  kelvo_base::Task<bool> finish_turn_requests_if_ready();
  kelvo_base::Task<bool> submit_next_queued_prompt();
  void reset_active_turn_counters();
  // The prepared prompt, the composer cleared; none (nothing changed) when
  // there is nothing to send or an attachment cannot be read.
  std::optional<PendingPrompt> take_prepared_prompt();
  // Receipts (app/prompt_receipts.cpp): settles accepted starts from one
  // runtime event, and collects or starts the one "thread/read" check of an
  // accepted start whose turn was never seen; true when the UI changed.
  void observe_prompt_admission(const kelvo_api::events::KelvoEvent& event);
  kelvo_base::Task<bool> poll_prompt_receipt();
  // A receipt check is in flight or an accepted start waits for one.
  bool prompt_receipt_pending() const;

  // --- the queued-prompt view and its edits (app/queued_view.cpp)
  // (position in the whole queue, prompt) of the prompts the focused thread
  // sees, in queue order.
  std::vector<std::pair<std::size_t, const PendingPrompt*>> visible_queued_prompts() const;
  // Each takes a position in the whole queue; false when nothing changed.
  bool steer_queued_prompt(std::size_t position);
  bool delete_queued_prompt(std::size_t position);
  // Back into the composer as typed, with its attachments; a prompt with
  // images stays queued.
  bool edit_queued_prompt_by_index(std::size_t position);
  // Up in an empty composer edits the newest visible queued prompt.
  bool can_edit_queued_prompt() const;
  bool edit_latest_queued_prompt();
  // A desktop edit of the visible queued prompt with this id.
  bool change_local_queue(std::uint64_t prompt_id, const NativeQueueAction& action);

  // Shows or hides the plan panel when there is a plan ("todos shown" /
  // "todos hidden"); nothing without one.
  void toggle_plan_panel();

  ThreadExitSummary thread_exit_summary() const;
  // The same, its message count read back from the store when the server
  // gives it: another process (say `kelvo exec resume`) may have added to
  // the thread since this one last saw it.
  kelvo_base::Task<ThreadExitSummary> stored_thread_exit_summary() const;

  // --- thread resume and older history (app/resume/)
  // Reads the thread (resume with its newest page, or its fallbacks) and
  // makes it the current one; failures go to the timeline.
  kelvo_base::Task<void> load_thread(std::string requested_id);
  // Rebuilds the per-thread state and the timeline from the newest 160
  // items; the rest and the cursor wait in resume_history.
  void apply_resumed_thread(kelvo_protocol::Thread thread,
                            const kelvo_api::lifecycle::TurnLifecycleSnapshot& lifecycle,
                            std::optional<std::string> cursor);
  void restore_resume_item(timeline::ResumeItem item);
  // The timeline reached its top: shows the next kept-back batch or starts
  // the older-page request.
  void load_older_resume_history();
  // The loop's step: takes a finished or overdue older-page request; true
  // when the view changed. Under the desktop (`native`) a failure is kept in
  // resume_history.load_error instead of the timeline.
  kelvo_base::Task<bool> poll_older_resume_page();
  // Throws kelvo_base::Error for a page that cannot be used; nothing changes then.
  void apply_older_resume_page(kelvo_protocol::ThreadHistoryReadResult page);
  void prepend_resume_batch(std::vector<timeline::ResumeItem> batch);
  resume::ResumeHistoryState resume_history;

  // --- workflow runs (app/workflows/): folded from every server event
  workflows::WorkflowUiState workflows;


  // --- command palette
  std::vector<palette::PaletteMatch> palette_matches() const;
  void focus_palette_query();
  void move_palette_selection(std::int64_t delta);
  void clamp_palette_selection();
  // Clears the query and the provider popup, sets the filter and populates.
  kelvo_base::Task<void> open_palette(std::optional<std::string> source_filter);
  // Refreshes the sources from the app server, replaces the entries and
  // opens the palette.
  kelvo_base::Task<void> populate_palette();
  kelvo_base::Task<void> handle_palette_key(kelvo_term::KeyEvent key);
  // Closes the palette (ending any theme preview) and carries the action
  // out; a model with several efforts in a palette that groups models opens
  // its efforts' page instead.
  kelvo_base::Task<void> accept_palette_action(palette::PaletteAction action);
  // Closes the palette and carries the action out; `show_model_switch` lets
  // `on_model_switch` hear of a choice on a models or efforts page.
  kelvo_base::Task<void> carry_out_palette_action(palette::PaletteAction action, bool show_model_switch);
  kelvo_base::Task<void> execute_palette_action(palette::PaletteAction action);
  void close_palette();
  // Previews the highlighted theme entry, or ends the preview off one.
  void sync_palette_theme_preview();
  void end_palette_theme_preview();
  // The theme's colours for this run only; false (nothing changed) when it
  // is not found or does not parse.
  bool load_session_theme(std::string_view id);
  // The same, then remembered in state.toml; reports in the status lines.
  void apply_theme_by_id(std::string_view id);
  kelvo_base::Task<void> show_automations_status();

  // --- slash commands (app/slash/)
  // "commands/list" for the focused thread merged with the built-in rows;
  // a failure keeps the catalogue it had.
  kelvo_base::Task<void> refresh_command_catalog();
  // The same in the background (a "/" typed): the menu shows the catalogue
  // held until the answer comes.
  void request_command_catalog();
  kelvo_protocol::JsonRpcRequest command_catalog_request() const;
  void apply_command_catalog(std::optional<kelvo_protocol::CommandsListResult> listed);
  // Runs one parsed command to its end: the composer is cleared first (and
  // the typed text put back after a usage error or a failed expansion); the
  // outcome shows in the timeline and the status lines.
  kelvo_base::Task<void> run_slash_command_invocation(commands::SlashCommandInvocation invocation);
  // A "/name args" text, as the palette or the composer has it; false (and
  // nothing done) when it names no catalogue command.
  kelvo_base::Task<bool> run_slash_command(std::string text);
  // Enter in the composer: runs the text as a slash command when it is one;
  // false when it is an ordinary prompt.
  kelvo_base::Task<bool> submit_slash_command();
  // A command the UI does not run itself: "commands/expand", then the
  // expanded prompt is started or steered.
  kelvo_base::Task<void> run_custom_slash_command(commands::SlashCommandInvocation invocation);
  SlashUiState slash;

  // --- provider popup (app/pickers/popup.cpp, activation.cpp)
  // Loads "providers/list" and opens the popup on its main menu.
  kelvo_base::Task<void> open_provider_popup();
  // Takes the provider list's default selection unless the thread runs another model.
  void adopt_listed_selection(const kelvo_protocol::ProvidersListResult& list);
  std::string provider_popup_title() const;
  void open_main_provider_menu();
  std::vector<pickers::ProviderMenuItem> filtered_provider_menu_items() const;
  // Only the sign counts; the highlight wraps and skips headings.
  void select_provider_menu_item_delta(int step);
  void clamp_provider_menu_selection();
  // Esc: clears the filter first, then goes back one menu or closes.
  void close_or_back_provider_popup();
  kelvo_base::Task<void> clear_or_logout_provider(pickers::ProviderChoice choice);
  void open_provider_api_key_prompt(pickers::ProviderChoice choice);
  kelvo_base::Task<void> submit_provider_api_key();
  // The popup's keys and Ctrl+P; true when claimed.
  kelvo_base::Task<bool> claim_provider_popup_key(kelvo_term::KeyEvent key);
  // Opens the provider popup, or closes the open one.
  kelvo_base::Task<void> toggle_provider_popup();
  // The open popup's operations, for its keys and the desktop's commands
  // alike: Up and Down move its selection (its other moves do nothing),
  // Return takes the selected row (or the key typed, the context window
  // entered), Escape goes back a menu or closes, and a character types
  // into its filter, key or number.
  void provider_popup_move(PanelMove direction);
  kelvo_base::Task<void> provider_popup_accept();
  void provider_popup_close();
  void provider_popup_type(char32_t character);
  // The provider popup's providers list is open with nothing in front of it,
  // so that its own keys (Ctrl+D clears or signs out) reach it.
  bool provider_list_in_front() const;
  // Enter: does what the highlighted row stands for.
  kelvo_base::Task<void> select_current_provider_menu_item();
  void open_models_submenu();
  void open_providers_submenu();
  void open_reasoning_submenu(pickers::ProviderOption option);
  void open_marketplaces_submenu();
  kelvo_base::Task<void> open_resume_submenu();
  void open_settings_submenu();
  void open_agent_backend_submenu();
  void open_spinner_submenu();
  void open_web_search_submenu();
  void open_shell_submenu();
  void open_themes_submenu();
  void preview_highlighted_theme();
  void cancel_theme_preview();
  kelvo_base::Task<void> select_provider(pickers::ProviderChoice choice);
  kelvo_base::Task<void> select_provider_model(pickers::ProviderOption option);
  // A sign-in runs on the server for as long as its flow takes: it is
  // spawned, and the loop collects its answer; true when the UI changed.
  struct PendingSignIn {
    pickers::ProviderChoice choice;
    std::string display_name;
    std::string sign_in_method;
    std::string sign_out_method;
    kelvo_base::JoinHandle<kelvo_protocol::JsonRpcResponse> task;
  };
  std::optional<PendingSignIn> pending_sign_in;
  kelvo_base::Task<bool> poll_provider_sign_in();
  // The desktop's panels of the provider popup and of a pending plan exit.
  std::optional<NativePanel> provider_popup_native_panel() const;
  std::optional<NativePanel> plan_exit_native_panel() const;
  // The desktop's panel of the open dialog, menu or view, by a fixed
  // precedence (app/native_panel.cpp); each builder's extra keys appear as
  // options with their key. Only reads the state.
  std::optional<NativePanel> native_panel() const;
  std::optional<NativePanel> question_native_panel() const;
  std::optional<NativePanel> dialog_native_panel() const;
  // Source copy mode on the desktop: "Copy response" with the selected text
  // and Previous, Next and Copy (the keys Up, Down and Enter); none when the
  // mode is not active.
  std::optional<NativePanel> native_copy_panel() const;

  // --- agent modes (app/modes.cpp); the server's answer decides each
  kelvo_base::Task<void> set_swarm_mode(bool enabled);
  kelvo_base::Task<void> set_ultra_mode(bool enabled);
  // The main menu's plan row follows the policy mode in force.
  void refresh_plan_mode_row();
  bool agent_swarm_mode = false;
  bool ultra_mode = false;

  // --- context window (app/context_window.cpp)
  ContextWindowBreakdown context_breakdown;
  bool context_hovered = false;
  ContextWindowCounter context_counter() const;
  // The context-window setting and its editor in the provider popup.
  ContextSettings context_settings;
  kelvo_base::Task<void> save_context_window(std::optional<std::uint32_t> value);
  kelvo_base::Task<void> handle_context_window_key(kelvo_term::KeyEvent key);
  // Return over the context window editor: the number typed is saved.
  kelvo_base::Task<void> save_context_window_input();
  void paste_into_provider_popup(std::string_view text);

  // --- model, runner and reasoning selection (app/pickers/selection.cpp)
  // A manual choice; with a model it becomes the server's default too.
  kelvo_base::Task<void> select_provider_model_params(kelvo_protocol::ProviderSelectParams params);
  // One request for the thread, or (set_default, native backends) the
  // default first and then the thread.
  kelvo_base::Task<void> select_model_params(kelvo_protocol::ModelSelectParams params, bool set_default);
  kelvo_base::Task<void> apply_model_selection(kelvo_protocol::ModelSelectParams params,
                                               std::optional<std::string> then_thread_id);
  // Throws kelvo_base::Error with the decode_response text.
  kelvo_base::Task<kelvo_protocol::ModelSelectResult> send_model_select(kelvo_protocol::ModelSelectParams params);
  kelvo_base::Task<void> select_runner(std::string destination_id, std::string provider_id);
  // Server settings (app/pickers/settings.cpp); each takes the answer's
  // value, never the one asked for.
  kelvo_base::Task<void> set_command_shell(std::string shell_name);
  kelvo_base::Task<void> set_web_search_mode(kelvo_api::inference_request::HostedWebSearchMode mode);
  kelvo_base::Task<void> set_web_search_external_provider(std::string provider);
  kelvo_base::Task<void> set_search_index_enabled(bool enabled);
  void apply_web_search_settings(kelvo_protocol::WebSearchSettings web_search);
  // A palette row's text replaces the composer; a non-blank draft is kept
  // for Up on the first line to restore (true when it did).
  void replace_composer_from_palette(std::string text);
  bool restore_kept_draft();
  std::optional<std::string> kept_draft;
  // The last "providers/list" answer, for context windows and pickers.
  std::optional<kelvo_protocol::ProvidersListResult> provider_list;
  // The active model's window in tokens; none when unknown.
  std::optional<std::uint32_t> model_context_window;
  // The automatic routing option (id, label) in force; none for a manual choice.
  std::optional<std::pair<std::string, std::string>> model_route;

  // --- agent backend choice and what the backend shows (app/agent_backend.cpp,
  // app/backend_ui.cpp)
  // Sets the current backend (kept in the offered list).
  Session& with_agent_backend(AgentBackendChoice choice);
  // The backends a switch may go to: sorted in menu order, each once, the
  // current one always among them.
  Session& with_available_agent_backends(std::vector<AgentBackendChoice> choices);
  // Stores a restart on `choice` (and `model`) and closes the provider popup,
  // or says why not: same backend, not offered, a turn running, a desktop tab.
  void request_agent_backend_switch_with_model(AgentBackendChoice choice,
                                               std::optional<kelvo_api::model_ref::ModelRef> model);
  // Backend events; only the Pi backend's, for this UI's thread, are applied.
  void apply_backend_ui(const kelvo_api::backend::ui::BackendUiUpdate& update);
  void apply_backend_queue(const kelvo_api::backend::queue::BackendQueueUpdate& update);
  void apply_backend_model(const kelvo_api::events::core_events::BackendModelUpdated& update);
  // Read by the loop's owner once the loop has ended.
  std::optional<RequestedBackendSwitch> requested_backend_switch;
  backend_ui::BackendUiState backend_ui;
  // What the surface offers around the composer and the palette.
  SurfaceFeatures features;
  // Called as a model chosen in a picker starts to apply, for a surface
  // that shows the switch at once (the request may take a while).
  std::function<void()> on_model_switch;
  // A team member's view (`kelvo team attach`): its backend is the team's.
  bool team_member_view = false;

  // --- client, events and remote pairing
  Client client;
  std::unique_ptr<kelvo_app_client::AppEventReceiver> pending_events;
  RemotePanelController remote_panel;
  std::shared_ptr<RemoteHost> remote_host;

  // --- project and main thread
  ProjectRoot project_root;
  std::string thread_id;
  std::optional<std::string> thread_title;
  std::uint64_t prompt_count = 0;
  std::string provider_id;
  std::string model_id;
  std::string reasoning_effort;
  AgentBackendChoice agent_backend = AgentBackendChoice::BuiltIn;
  std::vector<AgentBackendChoice> agent_backend_choices;
  kelvo_api::policy_mode::PolicyMode policy_mode = kelvo_api::policy_mode::PolicyMode::Default;
  // The mode last asked of the server while its answer is out.
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode_requested;
  std::optional<std::string> active_turn_id;
  std::optional<std::string> last_completed_turn;
  std::optional<kelvo_api::goals::ThreadGoal> goal;
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> model_picker_route;  // the new thread's selection mode

  // --- timelines, team and roadmap
  TimelineState timeline;
  TimelineSettings timeline_settings;
  TeamUiState team;
  std::map<std::string, TimelineState, std::less<>> team_timelines;
  std::optional<RoadmapModeState> roadmap;
  AgentActivityState agent_activity;
  // The open tool detail view.
  std::optional<ToolDetailModal> tool_detail;
  // The code review started on the main thread, and the last one's findings.
  std::optional<std::string> review_label;
  std::optional<ReviewPanelState> review_panel;

  // --- composer and input
  kelvo_term::TextArea composer;
  // The workspace's files for "@" completions: listed beside start-up, taken
  // in at the first completion that needs them.
  mutable std::vector<FileCompletionItem> file_completions;
  mutable std::optional<inline_completions::PendingFileCompletions> pending_file_completions;
  std::size_t inline_completion_selection = 0;
  std::size_t slash_selection = 0;
  // The composer text over which Escape closed the slash-command or inline
  // completion list: the list stays closed until the text changes.
  std::optional<std::string> completion_menu_closed_for;
  mention::MentionState mentions;
  // Files and images the next prompt carries, in attachment order.
  std::vector<PromptAttachment> attachments;
  // Backspace in an empty composer first marks the newest attachment; only
  // a second, separate press removes it, so that a held Backspace clearing
  // the text cannot take an image with it. The mark lapses with any other
  // key and once the marked attachment is no longer the newest.
  std::optional<std::size_t> marked_attachment;
  std::optional<Instant> last_backspace_at;
  bool attachment_mark_holds() const {
    return marked_attachment && !attachments.empty() && *marked_attachment == attachments.size() - 1;
  }
  std::vector<kelvo_protocol::CommandDescriptor> command_catalog;
  std::vector<kelvo_api::skills::SkillDescriptor> skills;
  // The keys the user bound to the palette and the policy mode
  // ([tui.keymap]), published for the front ends' key maps, which match
  // them and call the commands; the session matches no key against them.
  kelvo_session::CommandKeys command_keys;
  std::optional<std::string> spinner_name;  // the [tui] spinner setting

  // --- prompts in flight and queues
  std::vector<PendingTurnRequest> pending_turn_requests;
  // Requests sent by handlers whose answers are not in yet, oldest first.
  std::vector<BackgroundRequest> background_requests;
  // Makes the loop look again at once when an answer came (a terminal's
  // loop sets it); without one the loop finds answers at its next wake.
  std::function<void()> wake_loop;
  PromptAdmission prompt_admission;
  PromptQueue prompt_queue;
  // The daemon's shared queue while attached to one (app/surface/desktop_queue.hpp).
  DesktopQueue desktop_queue;
  std::optional<KeptPrompt> last_submitted_prompt;
  std::uint64_t submitted_prompt_count = 0;
  std::optional<std::string> title_preview;

  // --- the running turn's counters
  std::uint32_t turn_prompt_tokens = 0;
  std::uint32_t turn_completion_tokens = 0;
  std::uint32_t turn_total_tokens = 0;
  std::optional<std::uint32_t> turn_reasoning_tokens;
  std::uint64_t cumulative_tokens = 0;
  std::uint64_t context_tokens = 0;

  // --- dialogs, popups and panels
  // The Chrome-extension panel (app/panels/chrome.cpp), present while open.
  std::optional<chrome::ChromePanelState> chrome_panel;
  // The plugin browser (app/panels/plugin_browser.cpp), present while open.
  std::optional<plugins::PluginBrowserState> plugin_browser;
  std::optional<ConfirmDialogState> confirm_dialog;
  std::deque<ConfirmDialogState> queued_approvals;
  // A "Compacting context..." note stands until its completion.
  bool compaction_note_open = false;
  // /compact writes its outcome for this thread: the runtime's started and
  // recorded events of that compaction, handled before or after the
  // answer, add no second notice.
  std::optional<std::string> compaction_noted_thread;
  // Compactions of the main thread the runtime's events have shown.
  std::uint64_t compactions_recorded = 0;
  // --- tool calls being recorded
  std::unordered_map<std::string, std::string> raw_tool_names;
  std::unordered_set<std::string> stdin_tool_calls;
  std::unordered_map<std::string, std::uint64_t> stdin_session_ids;
  std::unordered_map<std::uint64_t, std::string> exec_session_calls;
  std::optional<UserInputDialogState> user_input_dialog;
  std::optional<kelvo_protocol::PendingPlanExitDescriptor> plan_exit;
  bool palette_open = false;
  // --- command palette (shown while palette_open is set)
  std::string palette_query;
  // The last population's entries, source by source; kept while closed.
  std::vector<palette::PaletteEntry> palette_entries;
  kelvo_term::ListState palette_list_state;
  std::optional<std::string> palette_source_filter;
  std::set<std::string> enabled_palette_sources;  // empty: every source
  // The desktop picker page the palette serves ("models", "effort", "modes").
  std::optional<std::string> native_picker;
  // --- desktop picker pages (app/palette/native_pickers.cpp)
  // The model whose efforts the "effort" page lists.
  std::optional<pickers::ProviderOption> native_effort_option;
  // The last model list and when it came; a page opened within 30 s of it
  // fills without asking again.
  std::optional<std::pair<Instant, std::shared_ptr<const kelvo_protocol::ProvidersListResult>>> model_list_cache;
  std::optional<kelvo_base::JoinHandle<kelvo_protocol::ProvidersListResult>> model_list_task;
  bool model_list_loading = false;
  bool model_list_failed = false;
  // Turns the palette into the empty page "models", "effort" or "modes".
  void start_picker(std::string page);
  // "models" or "effort", filled from the kept list or the one fetched.
  void open_native_model_picker(std::string page);
  void set_native_model_entries(const kelvo_protocol::ProvidersListResult& list);
  void show_native_efforts(pickers::ProviderOption option);
  void open_native_permissions();
  // One row per model (efforts have their own page), titled by name;
  // permission modes under "Permissions".
  void group_native_options();
  // Selects the first match that is the option in effect, else the first.
  void focus_current_option();
  bool native_entry_active(const palette::PaletteAction& action) const;
  NativeModelDetails native_model_details() const;
  // Takes the finished model-list fetch; true when a page changed.
  kelvo_base::Task<bool> poll_native_model_list();
  // The theme in force and its id; absent until one is applied here.
  std::optional<std::string> active_theme_id;
  // What a palette theme preview replaced; Esc puts it back.
  struct PaletteThemePreview {
    Theme theme;
    std::optional<std::string> active_theme_id;
    std::string previewing;
  };
  std::optional<PaletteThemePreview> palette_theme_preview;
  // What a desktop tab's theme preview replaced (app/native_commands.cpp).
  std::optional<PaletteThemePreview> desktop_theme_backup;
  // The built-in theme for this terminal, asked once, under every theme.
  std::optional<Theme> terminal_base_theme;
  // Where theme folders and state.toml are found.
  kelvo_config::EnvLookup theme_env = kelvo_config::process_env();
  bool provider_menu_open = false;
  // --- provider popup (app/pickers/popup.cpp), shown while provider_menu_open
  pickers::ProviderMenu provider_menu = pickers::ProviderMenu::Main;
  std::vector<pickers::ProviderMenuItem> provider_menu_items;  // before filtering
  std::string provider_query;  // the filter; in the API-key prompt the typed key
  kelvo_term::ListState provider_list_state;  // indexes the filtered rows
  std::vector<pickers::ProviderChoice> provider_choices;
  std::vector<pickers::ProviderOption> provider_options;
  std::optional<pickers::ProviderChoice> api_key_provider;
  bool shortcuts_open = false;
  bool context_popup_open = false;
  // The Claude Code menu (app/claude_menu.cpp), present while open.
  std::optional<claude_menu::Menu> claude_code_menu;
  bool claude_view_open() const { return claude_code_menu.has_value(); }
  Welcome welcome;
  // The model's plan and whether its panel shows.
  PlanPanelState plan_panel;

  // --- settings
  std::optional<kelvo_protocol::SettingsGetResult> settings;
  std::string shell;
  std::vector<std::string> shell_options;
  std::optional<std::uint32_t> context_window;
  bool instant_regex_search = true;
  bool file_backed_dynamic_context = true;

  // --- voice
  VoiceState voice;
  // Starts recorders instead of the shell when set (tests).
  voice::RecorderStarter voice_recorder_starter;
  // Dictation (app/voice/session.cpp). Space before the composer sees it;
  // true when dictation took the key.
  bool handle_voice_key(const kelvo_term::KeyEvent& key);
  // The same for a space typed into the composer (`repeat`: its key held down).
  bool handle_voice_space(bool repeat);
  bool take_voice_outcome(voice::VoiceKeyOutcome outcome);
  // Starts a recording, or stops the running one (not while transcribing).
  void toggle_dictation();
  void start_voice_recording(bool started_by_toggle);
  // Stops the recording and starts its transcription in the background.
  void finish_voice_recording(voice::ActiveRecording recording);
  void insert_voice_transcript(std::string_view text);
  void set_voice_model(std::string provider, std::string model);
  // Saves [tui.voice] enabled and mode; the first error's text.
  std::optional<std::string> save_voice_config();
  // "/voice [hold|tap|off|disable|status]".
  void run_voice_command(std::string_view argument);
  // Each pass of the event loop: a failed or over-long recorder is stopped,
  // the hold-mode idle stop, a finished transcription collected. True when
  // the dictation phase changed.
  kelvo_base::Task<bool> run_voice_duties();
  voice::Recorder start_recorder(std::string_view command);

  // --- status, timers and animation
  std::deque<std::string> recent_events;
  std::vector<std::string> startup_notices;
  WorkingStatus working_status;
  TurnTimer turn_timer;
  ProgressReporter progress;
  Instant last_server_event_at{};
  bool event_stream_lagged = false;
  bool event_log_shown = false;
  std::uint64_t status_frame = 0;
  // The colours in force; the terminal session sets the one built for its
  // terminal.
  Theme theme = Theme::builtin(std::nullopt, false);
  std::optional<ExitRequest> exit_request;
  // How long leaving a terminal waits for the running turn's interrupt: the
  // shutdown drain time-out, which the program sets from its settings.
  std::chrono::milliseconds shutdown_drain_timeout{5000};
  std::uint64_t tokens_used = 0;
  std::uint64_t context_used = 0;

  const TuiClock* clock = &SystemClock::instance();

  // --- copying
  SourceCopyUi source_copy;
  clipboard::CopiedHelper copied;
  // Whether the last frame showed the copied indicator (it goes stale by itself).
  bool copied_indicator_shown = false;
  clipboard::CopyContext clipboard_context;
  // Opens a link target; the system's opener when empty. Throws on failure.
  std::function<void(const std::string&)> url_opener;

  // --- what a front end asks by name: the desktop's commands call these,
  // and the terminal's keys reach the same work through their layers
  // (composer::send, operate_panel, palette::move_selection). Each acts only
  // while the part it names still has the keys or still shows what it
  // names: one sent from a view the session has moved past changes nothing.
  // The composer (app/composer_commands.cpp): Return's work where the
  // composer has it; the command menu's completion to the command `name`;
  // the answer to the suggestion to plan a workflow from the draft `text`.
  kelvo_base::Task<void> send();
  void complete_command(const std::string& name);
  kelvo_base::Task<void> answer_workflow_suggestion(std::string text, bool plan);
  // The panel shown (app/panel_commands.cpp), named by its title and request
  // id; true in the change when the answer ends the session.
  kelvo_base::Task<SessionChange> answer(std::size_t choice, bool yes);
  kelvo_base::Task<SessionChange> answer(PanelName panel, std::optional<std::size_t> choice, bool yes);
  kelvo_base::Task<SessionChange> close_panel(PanelName panel);
  kelvo_base::Task<SessionChange> panel_back();
  kelvo_base::Task<SessionChange> move_selection(PanelName panel, PanelMove direction);
  kelvo_base::Task<SessionChange> accept_selection(PanelName panel);
  kelvo_base::Task<SessionChange> accept_option(PanelName panel, std::optional<std::size_t> index,
                                                std::string label);
  kelvo_base::Task<SessionChange> select(PanelName panel, std::size_t index, std::string label);
  kelvo_base::Task<SessionChange> press_panel_key(PanelName panel, kelvo_term::KeyEvent key);
  kelvo_base::Task<SessionChange> step_question(std::string request_id, bool skip);
  // The text field that has the focus takes the edit (app/text_edits.cpp):
  // a question's answer, the palette's query, else the composer area, each
  // as that field's own keys edit it. Typed text goes in a character at a
  // time. A field that has lost the focus since takes nothing.
  kelvo_base::Task<SessionChange> edit_text(kelvo_term::TextEdit edit);
  // The palette (app/palette/native.cpp) on picker page `page` (none: the
  // general palette).
  kelvo_base::Task<void> show_palette(std::optional<std::string> source);
  void filter_palette(std::optional<std::string> source);
  kelvo_base::Task<void> choose_palette_entry(std::string source, std::string entry);
  void move_palette_choice(const std::optional<std::string>& page, bool down);
  kelvo_base::Task<void> accept_palette_choice(std::optional<std::string> page);
  void close_open_palette();
  // The rest (app/native_commands.cpp).
  void set_thread_title(const std::string& backend_id, const std::string& thread, std::string title);
  void focus_team_member(const std::string& member_id);
  void toggle_dictation_here();
  void steer_now(const std::string& turn_id);
  kelvo_base::Task<void> submit_draft();
  void interrupt();
  // The policy mode's own key: the mode cycles where that key would.
  kelvo_base::Task<void> press_policy_mode();
  void clear_draft(const std::string& text);
  kelvo_base::Task<void> change_queued(std::uint64_t prompt_id, NativeQueueAction action);
  kelvo_base::Task<void> finish_queue_edit(std::uint64_t prompt_id, bool save);
  void attach_files(const std::vector<std::filesystem::path>& paths);
  void remove_attachment(std::size_t index, const std::filesystem::path& path);
  void accept_mention(const std::string& value);
  void apply_theme(const std::string& name);
  void preview_theme(const std::optional<std::string>& name);
  kelvo_base::Task<void> click_composer(std::string thread, std::uint64_t row, std::uint64_t column,
                                        bool extend);
  void load_older_history(const std::string& thread);
  void open_tool_detail(const std::string& tool_call_id);
  void dismiss_popup();
  void restore_draft(const std::string& thread, const std::string& text, std::vector<std::filesystem::path> files);
  void paste_image(const std::string& extension, const std::string& bytes);
  void insert_command(const std::string& name);
  kelvo_base::Task<void> open_threads();


 protected:
  Session() = default;
  // Gives back the terminal keymap the [tui] settings name, for a front end
  // that keys by it.
  kelvo_base::Task<keymap::Keymap> fill_from_thread_parts(Client client, ProjectRoot root,
                                                          std::shared_ptr<RemoteHost> remote_host, ThreadParts parts);
};

// Sends a recording to "speech/transcribe"; its text, or the send or decode
// error thrown.
kelvo_base::Task<std::string> transcribe_voice_audio(Session::Client client, std::string audio, std::string mime_type,
                                                     std::optional<std::string> provider,
                                                     std::optional<std::string> model,
                                                     std::optional<std::string> language);

}  // namespace kelvo_tui::app
