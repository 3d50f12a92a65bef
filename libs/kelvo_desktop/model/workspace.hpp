// The window's root state: the open projects in tab-bar order, every
// conversation tab and the window-wide interaction state, with the
// operations that open, select, cycle and close them and the snapshot that
// becomes tabs.json.
//
// Each tab talks to its headless session only through a `TabSurface` made
// by the `TabAttacher` (the daemon attachment in the program, a scripted fake
// in tests). What the session publishes comes back through `apply_view`,
// `apply_history` and `attachment_ended`, called on the UI thread. Nothing
// here draws or blocks: session writes go to a `SessionSink`, which the
// program backs with a coalescing writer on a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"
#include "kelvo_session/key_binding.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/model/color_labels.hpp"
#include "kelvo_desktop/model/trust.hpp"
#include "kelvo_desktop/model/palette.hpp"
#include "kelvo_desktop/model/pane_layout.hpp"
#include "kelvo_desktop/model/panel.hpp"
#include "kelvo_desktop/model/path_picker.hpp"
#include "kelvo_desktop/model/session.hpp"
#include "kelvo_desktop/model/sidebar.hpp"

namespace kelvo_desktop::model {

enum class PendingInteraction : std::uint8_t { Approval = 0, Question = 1, None = 2 };

struct ComposerAttachment {
  std::string name;
  std::optional<std::string> path;
};

// One queued follow-up message of the shown thread.
struct QueuedRow {
  std::uint64_t id = 0;
  std::string text;
  std::optional<std::string> image;  // the first image attached to it
  friend bool operator==(const QueuedRow&, const QueuedRow&) = default;
};

// Who in a tab's session takes a bare Return, Tab or Escape over its
// composer, in the session's own precedence. `Session`: a part of the
// session the window does not draw (a tool detail, a terminal overlay)
// has the keys, and they go to it as keys.
enum class KeyOwner : std::uint8_t {
  Session,
  Dictation,
  Mentions,
  Completions,
  CommandMenu,
  WorkflowTrigger,
  QueueNext,
  QueueEdit,
  QueueDraft,
  FocusTimeline,
  WindowFocus,  // Tab moves the window's focus to its next stop
  Timeline,
  AskToStop,
  AskToQuit,
  Draft,
};
struct ComposerKeys {
  KeyOwner enter = KeyOwner::Draft;
  KeyOwner tab = KeyOwner::FocusTimeline;
  KeyOwner escape = KeyOwner::AskToQuit;
  friend bool operator==(const ComposerKeys&, const ComposerKeys&) = default;
};

// What the workspace reads of a tab's published view.
struct TabView {
  std::string thread_id;
  std::string backend;
  std::string history_thread_id;  // the thread whose transcript is loaded
  std::string history_backend;
  std::string title;
  TabLocation location;
  int mode = 2;  // 2: the plain conversation, where the composer takes text
  std::string composer;
  std::vector<ComposerAttachment> attachments;
  bool working = false;
  bool busy = false;  // a submission is in flight; blocks thread operations
  PendingInteraction pending = PendingInteraction::None;
  std::optional<std::string> completion;  // changes whenever a reply finishes
  std::optional<Panel> panel;  // the session's open dialog, menu or view
  bool picker_open = false;
  std::optional<palette::View> palette;  // the session's open command palette
  // The palette has the session's keys (no panel of the session's is in
  // front of it).
  bool palette_takes_keys = false;
  // The inputs the session had read when it made this view.
  std::uint64_t inputs_read = 0;
  std::optional<std::string> theme_name;  // the session's active theme, none for the default
  std::size_t items = 0;  // transcript messages
  std::optional<std::string> first_user_message;  // the first message the user wrote
  std::optional<std::string> activity;  // the activity status text
  std::size_t queued = 0;               // queued messages
  std::vector<QueuedRow> queue;         // the queued messages, in queue order
  std::optional<std::string> active_turn;  // the running turn's id, once known
  bool queue_pause_pending = false;     // a queue pause not yet confirmed
  std::optional<std::uint64_t> queue_edit;  // the queued message open in the composer
  // The open mention completion: each candidate's label (what accepting it
  // sends back) and its "title\ndetail" text, and the selected one.
  std::vector<std::pair<std::string, std::string>> mentions;
  std::size_t mention_selected = 0;
  // The transcript, oldest first; an unchanged message keeps its record
  // from one view to the next.
  conversation::Messages messages;
  // The composer's caret: line, and column in Unicode scalars since the
  // line's start.
  std::pair<std::uint64_t, std::uint64_t> composer_cursor{0, 0};
  std::string status = "Ready";  // the one-line working status
  std::string policy;            // the permission mode's name
  std::string model;             // the model in use
  // The model's name as its pickers show it (empty: `model`), the reasoning
  // effort in use (empty: automatic) and, while the effort page is open,
  // the levels the model offers, lowest first.
  std::string model_label;
  std::string effort;
  std::vector<std::string> effort_levels;
  std::optional<std::string> branch;  // the working folder's git branch
  std::uint8_t dictation = 0;    // 0 idle, 1 recording, 2 transcribing
  ComposerKeys composer_keys;
  // The keys the user bound to the session's palette and policy mode
  // ([tui.keymap]); the window's key map calls those commands by them where
  // the session says such a key acts now.
  kelvo_session::CommandKeys command_keys;
  bool palette_key_acts = false;
  bool mode_key_acts = false;
  // What an external agent backend shows beside the conversation (its
  // widgets, statuses and queue summary), one plain line each, in order.
  std::vector<std::string> backend_lines;
  // The session's event log, oldest first, while its terminal UI shows it
  // (Ctrl+L); empty otherwise.
  std::vector<std::string> event_log;
  // The slash commands matching the draft, by name, and the selected one.
  std::vector<std::string> slash_matches;
  std::size_t selected_completion = 0;
  // The plan's lines while its list is shown, and its step count always.
  std::vector<std::string> plan_steps;
  std::uint64_t plan_step_count = 0;
  // Older history of the shown thread: whether pages are left, whether one
  // is on its way, the last page's failure, the paging position (it changes
  // with every page) and the rows older pages have put in front so far.
  bool has_older_history = false;
  bool loading_older = false;
  std::optional<std::string> history_error;
  std::uint64_t history_cursor = 0;
  std::uint64_t older_loaded = 0;
  // Text the session asks the window to copy (/copy), under an id the
  // window answers once with tab_input::CopyFinished.
  std::optional<std::pair<std::uint64_t, std::string>> copy_request;
};
using SharedTabView = std::shared_ptr<const TabView>;

// What the workspace sends to a tab's session.
namespace tab_input {
struct RestoreDraft {
  std::string thread_id;
  std::string text;
  std::vector<std::string> images;
  friend bool operator==(const RestoreDraft&, const RestoreDraft&) = default;
};
// Closes the open picker or popup (what Escape sends).
struct DismissPopup {
  friend bool operator==(const DismissPopup&, const DismissPopup&) = default;
};
struct BrowseThreads {
  friend bool operator==(const BrowseThreads&, const BrowseThreads&) = default;
};
// A key the window hands on to the part of the session that holds the
// focus (the composer's editor, a question's field, the palette's query).
struct Key {
  TerminalKey key;
  friend bool operator==(const Key&, const Key&) = default;
};
// An edit of the session's text field that has the keys, as the window's
// editing keys and typed text name it.
struct EditText {
  kelvo_term::TextEdit edit;
  friend bool operator==(const EditText&, const EditText&) = default;
};
// A key of the window's that stands for a shortcut of the session's, as it
// was pressed: a part in front that takes every key takes it instead.
struct Shortcut {
  SessionShortcut shortcut = SessionShortcut::EventLog;
  TerminalKey key;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct ThreadRenamed {
  std::string thread_id;
  std::string backend;
  std::string title;
  friend bool operator==(const ThreadRenamed&, const ThreadRenamed&) = default;
};
// A request about one queued message: open it in the composer, drop it,
// steer it into the running turn, or move it next to `target` (after it,
// else before it).
struct QueueAction {
  enum class Kind : std::uint8_t { Edit, Delete, Steer, Move };
  std::uint64_t id = 0;
  Kind kind = Kind::Edit;
  std::uint64_t target = 0;
  bool after = false;
  friend bool operator==(const QueueAction&, const QueueAction&) = default;
};
// Opens the session's detail view of one tool call.
struct OpenToolDetail {
  std::string call_id;
  friend bool operator==(const OpenToolDetail&, const OpenToolDetail&) = default;
};
// Accepts the mention candidate with this label.
struct AcceptMention {
  std::string label;
  friend bool operator==(const AcceptMention&, const AcceptMention&) = default;
};
// Ends the edit of a queued message: written back (save) or dropped.
struct FinishQueueEdit {
  std::uint64_t id = 0;
  bool save = false;
  friend bool operator==(const FinishQueueEdit&, const FinishQueueEdit&) = default;
};
// Files to attach to the draft, as chosen or dropped.
struct AttachPaths {
  std::vector<std::string> paths;
  friend bool operator==(const AttachPaths&, const AttachPaths&) = default;
};
// Drops the draft's attachment at `index` while it is still the one with
// this path (empty for an inline image).
struct RemoveAttachment {
  std::string path;
  std::size_t index = 0;
  friend bool operator==(const RemoveAttachment&, const RemoveAttachment&) = default;
};
// A click on an enabled option of the panel shown: what the session checks
// against its current panel before acting.
struct PanelOption {
  std::string title;
  std::string label;
  std::optional<std::string> request;
  std::size_t index = 0;
  friend bool operator==(const PanelOption&, const PanelOption&) = default;
};
// The question panel's "Previous" (skip false) or "Skip" (skip true).
struct QuestionStep {
  std::string request;
  bool skip = false;
  friend bool operator==(const QuestionStep&, const QuestionStep&) = default;
};
// The composer toolbar's requests: open the permission or model picker,
// start or stop dictation (or drop the recording), steer the draft into the
// running turn, queue it (or start it when nothing runs).
struct OpenPermissions {
  friend bool operator==(const OpenPermissions&, const OpenPermissions&) = default;
};
struct OpenModelPicker {
  friend bool operator==(const OpenModelPicker&, const OpenModelPicker&) = default;
};
// The model picker on its reasoning-effort page.
struct OpenEffort {
  friend bool operator==(const OpenEffort&, const OpenEffort&) = default;
};
struct ToggleDictation {
  friend bool operator==(const ToggleDictation&, const ToggleDictation&) = default;
};
struct CancelDictation {
  friend bool operator==(const CancelDictation&, const CancelDictation&) = default;
};
struct SteerTurn {
  std::string turn_id;
  friend bool operator==(const SteerTurn&, const SteerTurn&) = default;
};
struct QueueOrStart {
  friend bool operator==(const QueueOrStart&, const QueueOrStart&) = default;
};
// The command palette: open it, filter it by a source (none: every source),
// run the entry with this source and id.
struct OpenPalette {
  friend bool operator==(const OpenPalette&, const OpenPalette&) = default;
};
struct SetPaletteSource {
  std::optional<std::string> source;
  friend bool operator==(const SetPaletteSource&, const SetPaletteSource&) = default;
};
struct ChoosePaletteEntry {
  std::string source;
  std::string entry;
  friend bool operator==(const ChoosePaletteEntry&, const ChoosePaletteEntry&) = default;
};
// A theme made the session's own, or shown until the preview ends (none).
struct ApplyTheme {
  std::string name;
  friend bool operator==(const ApplyTheme&, const ApplyTheme&) = default;
};
struct PreviewTheme {
  std::optional<std::string> name;
  friend bool operator==(const PreviewTheme&, const PreviewTheme&) = default;
};
// A slash-command chip: the draft becomes "/name ".
struct ChooseSlashCommand {
  std::string name;
  friend bool operator==(const ChooseSlashCommand&, const ChooseSlashCommand&) = default;
};
// The window's answer to the view's copy request: copied, or why not.
struct CopyFinished {
  std::uint64_t id = 0;
  std::optional<std::string> error;
  friend bool operator==(const CopyFinished&, const CopyFinished&) = default;
};
// A press in the composer's draft: the caret to (row, column) of the
// thread's draft, the column in Unicode scalars; `extend` (Shift held)
// asks to extend the selection to it.
struct MoveComposerCursor {
  std::string thread_id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  bool extend = false;
  friend bool operator==(const MoveComposerCursor&, const MoveComposerCursor&) = default;
};
// Asks for the next older page of the thread's history.
struct LoadOlder {
  std::string thread_id;
  friend bool operator==(const LoadOlder&, const LoadOlder&) = default;
};
// The window's buttons and its own keys, named: the session decides what
// each does. Send is the composer's Return; Interrupt asks to stop the
// turn; PanelBack (kept for older callers; the window sends ClosePanel)
// steps a question back or closes whatever panel is shown.
struct Send {
  friend bool operator==(const Send&, const Send&) = default;
};
struct Interrupt {
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};
struct ToggleEventLog {
  friend bool operator==(const ToggleEventLog&, const ToggleEventLog&) = default;
};
// The session's permission modes, on to the next (its Shift+Tab in a
// terminal).
struct CyclePolicyMode {
  friend bool operator==(const CyclePolicyMode&, const CyclePolicyMode&) = default;
};
struct TogglePlan {
  friend bool operator==(const TogglePlan&, const TogglePlan&) = default;
};
struct ClosePalette {
  friend bool operator==(const ClosePalette&, const ClosePalette&) = default;
};
struct PanelBack {
  friend bool operator==(const PanelBack&, const PanelBack&) = default;
};
// The shown confirmation's choice moved to option `index` (0 confirms, 1
// declines), and answered with it when `answer` is set. It names the
// confirmation (its title and, for a tool approval, its request): the
// session carries it out only while that one is still shown with the keys,
// so that a late answer never answers the next approval. No index: the
// answer is the session's choice (the view was behind the keys sent).
struct ChooseConfirmation {
  std::optional<std::size_t> index = 0;
  bool answer = false;
  std::string title;
  std::optional<std::string> request;
  friend bool operator==(const ChooseConfirmation&, const ChooseConfirmation&) = default;
};
// Empties the composer while it still holds `text` (a selected draft that
// typing, Backspace or Ctrl+X replaces).
struct ClearDraft {
  std::string text;
  friend bool operator==(const ClearDraft&, const ClearDraft&) = default;
};
// Tab over the command menu: the draft becomes the command of this name.
struct CompleteCommand {
  std::string name;
  friend bool operator==(const CompleteCommand&, const CompleteCommand&) = default;
};
// Return (plan) or Escape over the suggestion to plan a workflow from the
// draft `text`.
struct AnswerWorkflowSuggestion {
  std::string text;
  bool plan = false;
  friend bool operator==(const AnswerWorkflowSuggestion&, const AnswerWorkflowSuggestion&) = default;
};
// The keys and the Close button of the session's panel shown name that
// panel (its title and request): the session carries each out only while
// the panel is still the one shown with the keys. ClosePanel is Escape or
// Close; MovePanelSelection an arrow; AcceptPanelOption Return, with the
// option shown selected (none: none is).
struct ClosePanel {
  std::string title;
  std::optional<std::string> request;
  friend bool operator==(const ClosePanel&, const ClosePanel&) = default;
};
// Next and Previous are Tab and Shift+Tab.
enum class PanelDirection : std::uint8_t { Up, Down, Left, Right, PageUp, PageDown, Home, End, Next, Previous };
struct MovePanelSelection {
  std::string title;
  std::optional<std::string> request;
  PanelDirection direction = PanelDirection::Down;
  friend bool operator==(const MovePanelSelection&, const MovePanelSelection&) = default;
};
struct AcceptPanelOption {
  std::string title;
  std::optional<std::string> request;
  std::optional<std::size_t> index;
  std::string label;
  friend bool operator==(const AcceptPanelOption&, const AcceptPanelOption&) = default;
};
// Up, Down and Return over the open palette on picker page `page` (none:
// the general palette). Return takes the session's selection: text typed
// just before it has moved that since the view the window shows.
struct MovePaletteSelection {
  std::optional<std::string> page;
  bool down = true;
  friend bool operator==(const MovePaletteSelection&, const MovePaletteSelection&) = default;
};
struct AcceptPaletteSelection {
  std::optional<std::string> page;
  friend bool operator==(const AcceptPaletteSelection&, const AcceptPaletteSelection&) = default;
};
// Return over the panel named while the view is behind the keys sent (an
// arrow just before it has not shown yet): the session's selection is
// taken, as what those keys leave selected.
struct AcceptPanelSelection {
  std::string title;
  std::optional<std::string> request;
  friend bool operator==(const AcceptPanelSelection&, const AcceptPanelSelection&) = default;
};
// A character key (bare or with Shift) over the panel or confirmation
// named: the shortcut that panel gives it (a tool approval's "y", a
// question's digits, a panel's keyed option), carried out only while it is
// still the one shown with the keys.
struct PanelKey {
  std::string title;
  std::optional<std::string> request;
  TerminalKey key;
  friend bool operator==(const PanelKey&, const PanelKey&) = default;
};
}  // namespace tab_input
using TabInput = std::variant<tab_input::RestoreDraft, tab_input::DismissPopup, tab_input::BrowseThreads,
                              tab_input::Key, tab_input::Shortcut, tab_input::Paste, tab_input::ThreadRenamed,
                              tab_input::QueueAction,
                              tab_input::PanelOption, tab_input::QuestionStep, tab_input::OpenPermissions,
                              tab_input::OpenModelPicker, tab_input::ToggleDictation, tab_input::CancelDictation,
                              tab_input::SteerTurn, tab_input::QueueOrStart, tab_input::FinishQueueEdit,
                              tab_input::AttachPaths, tab_input::RemoveAttachment, tab_input::AcceptMention,
                              tab_input::OpenToolDetail, tab_input::OpenPalette, tab_input::SetPaletteSource,
                              tab_input::ChoosePaletteEntry, tab_input::ApplyTheme, tab_input::PreviewTheme,
                              tab_input::LoadOlder, tab_input::ChooseSlashCommand, tab_input::CopyFinished,
                              tab_input::Send, tab_input::Interrupt, tab_input::ToggleEventLog, tab_input::CyclePolicyMode,
                              tab_input::TogglePlan, tab_input::ClosePalette, tab_input::PanelBack,
                              tab_input::ChooseConfirmation, tab_input::ClearDraft, tab_input::OpenEffort,
                              tab_input::CompleteCommand, tab_input::AnswerWorkflowSuggestion,
                              tab_input::ClosePanel, tab_input::MovePanelSelection, tab_input::AcceptPanelOption,
                              tab_input::MovePaletteSelection, tab_input::AcceptPaletteSelection,
                              tab_input::AcceptPanelSelection, tab_input::PanelKey, tab_input::MoveComposerCursor,
                              tab_input::EditText>;

// An operation on a stored thread, carried out by a tab's session.
namespace thread_op {
struct Rename {
  std::string name;
};
struct Fork {};
struct Archive {};
struct Delete {};
struct Move {
  std::string destination;  // an absolute folder
};
}  // namespace thread_op
using ThreadOperation = std::variant<thread_op::Rename, thread_op::Fork, thread_op::Archive, thread_op::Delete,
                                     thread_op::Move>;

struct ThreadRequest {
  ThreadOperation operation;
  std::string backend;
  std::string thread;
  std::string title;
};

namespace thread_outcome {
struct Renamed {
  std::string title;
};
struct Forked {
  HistoryThread thread;
};
struct Gone {};  // archived, deleted or moved
}  // namespace thread_outcome
// The session's answer, or the text of its failure.
using ThreadOutcome = std::variant<thread_outcome::Renamed, thread_outcome::Forked, thread_outcome::Gone, std::string>;

// Modal warnings of user actions ("Could not update thread" and the like),
// with the failure's text as detail and one "OK" button.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void warn(std::string message, std::string detail) = 0;
};

// How a folder opens in another program on Linux, after the file manager's
// D-Bus service (which the window tries first for "Finder"): the program and
// its arguments, run with the folder as working folder.
std::vector<std::string> open_in_command(std::string_view application, const std::string& folder);

// One tab's side of its session. Destroying it closes the session's input,
// which ends the session and then its attachment.
class TabSurface {
 public:
  virtual ~TabSurface() = default;
  // Dropped silently when the session has ended.
  virtual void send(TabInput input) = 0;
  // How many inputs send has passed on; with a view's inputs_read, whether
  // that view shows what they did.
  virtual std::uint64_t inputs_sent() const { return 0; }
  // Asks the session to reload its project's thread list; returns at once.
  virtual void request_history() = 0;
  // Hands a thread operation to the session; `done` runs on the UI thread
  // with the outcome (or the failure's text), at most once.
  virtual void perform(ThreadRequest request, std::function<void(ThreadOutcome)> done) = 0;
};

struct AttachRequest {
  std::uint64_t tab = 0;
  Target target;
  std::optional<SavedTab> saved;
  std::optional<std::string> remote;  // the Ssh address, absent for local projects
};

// Starts a tab's session and its attachment to the project's daemon.
class TabAttacher {
 public:
  virtual ~TabAttacher() = default;
  virtual std::unique_ptr<TabSurface> attach(const AttachRequest& request) = 0;
};

// Where tabs.json goes. `save` must not block the caller.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  virtual void save(SavedSession session) = 0;
};

struct Tab {
  std::uint64_t id = 0;
  std::uint64_t project = 0;
  std::unique_ptr<TabSurface> surface;
  SharedTabView view;
  std::optional<SavedTab> saved;
  bool restored_draft = false;
  std::optional<std::string> remote;
  std::optional<std::string> attach_error;
  // The last copy request of the session the window has carried out.
  std::uint64_t copy_answered = 0;
  // The effort panel: the level previewed by keys or the pointer and not
  // yet applied, whether "change model" has the keyboard, and a slider
  // drag under way.
  std::optional<std::size_t> effort_choice;
  bool effort_models_focus = false;
  bool effort_dragging = false;

  // The tab bar's title: the attach failure, the view's title, else a
  // placeholder while the session opens.
  std::string title() const;
  std::optional<ThreadKey> key() const;
};

struct Project {
  Target target;
  std::optional<std::string> history_error;
  Layout layout{0};
  std::vector<HistoryThread> history;
  std::uint64_t id = 0;
  std::uint64_t focused_tab = 0;
  std::uint64_t history_request = 0;
  bool bookmarked = false;
  bool zoomed = false;
  bool history_loading = false;
};

// A tab that needs the user.
enum class Alert : std::uint8_t { NeedsApproval = 0, NeedsAnswer = 1, UnreadReply = 2 };
std::string_view alert_text(Alert alert);
std::optional<Alert> tab_alert(const Tab& tab);
// The next tab to look at: others before the current one, approvals and
// questions before unread replies, then the tabs after the current one,
// then the smaller id.
std::optional<std::pair<std::uint64_t, Alert>> next_alert(const std::vector<Tab>& tabs, std::uint64_t current,
                                                          std::optional<std::uint64_t> project);

// What a thread row of the sidebar shows, derived from the workspace.
struct RowInfo {
  std::string title;  // "Untitled thread" for an empty one
  std::optional<ThreadKey> key;
  std::optional<std::uint64_t> tab;          // open-tab rows
  std::optional<HistoryThread> thread;       // history and pinned rows
  bool working = false;
  bool selected = false;
  bool draft = false;
  bool bookmarked = false;
  std::optional<Alert> attention;
  std::int64_t updated = 0;
  std::optional<Label> label;
  // Which parts show, given whether the pointer is over the row.
  bool shows_actions(bool hovered) const { return hovered || (selected && !attention); }
  bool shows_working_dot() const { return working && (!attention || *attention == Alert::UnreadReply); }
  bool shows_draft(bool hovered) const { return draft && !attention && !hovered; }
  bool shows_age(bool hovered) const { return !tab && !attention && updated >= 1 && !hovered; }
  bool shows_badge(bool hovered) const { return attention.has_value() && !hovered; }
  // The accessible description: title, label, "selected", attention or working.
  std::string description() const;
  std::string bookmark_tooltip() const;
  std::string close_tooltip() const;
};

// The keyboard's next thread row, wrapping and skipping headers; none when
// the list has no thread rows.
std::optional<std::size_t> next_thread_row(const std::vector<Row>& rows, std::size_t current, int step);
// Where Shift+F10 opens a row's menu: under the row, never outside the list.
float thread_menu_y(float list_top, float scroll_offset, std::size_t row, float visible_height);

// Where the pointer can call the thread peek.
enum class PeekZone : std::uint8_t { ThreadsButton = 0, Handle = 1, Edge = 2, Pane = 3 };
// A delayed peek change the view must run `peek_timer_fired` for.
struct PeekDelay {
  std::uint64_t timer = 0;
  std::chrono::milliseconds delay{0};
};

// A divider drag under way.
struct PaneResize {
  std::vector<bool> path;
  float grab_x = 0;
  float grab_y = 0;
  Split direction = Split::Right;
};

// The snapshot of the projects that becomes tabs.json's first fields.
struct OrderedSnapshot {
  std::vector<SavedTab> tabs;
  std::uint64_t active = 0;
  std::vector<Layout> panes;
};

// Removes and returns the first record for the same backend, thread and place.
std::optional<SavedTab> take_draft(std::vector<SavedTab>& list, const Project& project, std::string_view backend,
                                   std::string_view thread);
// Moves one project to the position of another.
bool reorder(std::vector<Project>& projects, std::uint64_t moved, std::uint64_t onto);

constexpr float kCompactWidth = 776.0F;

struct WorkspaceStart {
  Target launch_target = target::Local{"/"};
  std::filesystem::path state_dir;  // tabs.json; bookmarks.json lies in its parent
  std::vector<std::string> args;
  float window_width = 1080;
};

class Workspace {
 public:
  Workspace(WorkspaceStart start, SavedSession session, TabAttacher& attacher, SessionSink& sink, std::ostream& err);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // --- what the sessions publish (UI thread) --------------------------------
  // A new snapshot of a tab; whether the window should redraw.
  bool apply_view(std::uint64_t tab, SharedTabView view);
  // A history result: absent while loading, the threads, or an error text.
  using HistoryValue = std::optional<std::variant<HistoryList, std::string>>;
  bool apply_history(std::uint64_t tab, const HistoryValue& value);
  // The attachment ended: cleanly (the tab goes) or with an error (kept,
  // showing the error and "Reconnect").
  void attachment_ended(std::uint64_t tab, const std::optional<std::string>& error);

  // --- projects and tabs ---------------------------------------------------
  std::uint64_t add(std::uint64_t project, std::optional<SavedTab> saved);
  std::uint64_t project_for(const Target& target);
  void open_project(const Target& target);
  void set_bookmark(const Target& target, bool on);
  void toggle_bookmark(std::uint64_t project);
  void close_project(std::uint64_t project);
  void detach_project(std::uint64_t project);
  void select_thread(std::uint64_t tab);
  void activate_project(std::uint64_t project);
  void adjacent(int step);
  void adjacent_thread(int step);
  void new_tab();
  void remove(std::uint64_t tab);
  // A new tab for the failed tab's project from its saved record, then the
  // failed tab goes.
  void reconnect(std::uint64_t tab);
  // The window closed: every tab is dropped, ending its session.
  void window_closed();
  void persist();
  void send(TabInput input);
  void send_to(std::uint64_t tab, TabInput input);
  // The tab's copy request (/copy) that the window has not carried out yet:
  // written with `write` (which gives the failure, if any) and answered to
  // the session, once per request; false when there was none.
  bool carry_out_copy(std::uint64_t tab, const std::function<std::optional<std::string>(const std::string&)>& write);

  // --- the thread sidebar -------------------------------------------------
  void refresh_history();
  void toggle_sidebar();
  void open_history_thread(std::uint64_t project, const HistoryThread& thread);
  void open_thread_row(std::uint64_t tab);
  std::vector<Row> rows(const Project& project) const;
  std::vector<std::uint64_t> ordered_open_threads(std::uint64_t project) const;
  std::optional<ThreadKey> row_key(const Project& project, const Row& row) const;
  // What a key over the thread list asks of the view once the workspace
  // has done its part: consumed or not, the row to scroll to, the thread
  // menu to open for a row, where the keyboard focus goes.
  struct ThreadListKey {
    bool consumed = false;
    std::optional<std::size_t> reveal;
    struct Menu {
      std::uint64_t project = 0;
      Bookmark thread;
      std::size_t row = 0;
    };
    std::optional<Menu> menu;
    bool focus_main = false;
    int focus_step = 0;  // +1 the next focus stop, -1 the one before
  };
  // The docked list's key listener: Shift+F10, Up, Down, Enter and Space to
  // the list's own keys, F6 and Escape back to the workspace, Tab on to the
  // next stop; with Control, Alt or the platform key held, nothing.
  ThreadListKey sidebar_key_down(const KeyPress& key);
  // The list's own keys, also of the compact sidebar: Escape closes the
  // sidebar; Up, Down and Tab move `sidebar_cursor` (wrapping, past
  // headers), Enter and Space open its row, Shift+F10 asks for its menu.
  ThreadListKey compact_thread_key(const KeyPress& key);
  // The row the keyboard is on: `sidebar_cursor`, else the active tab's.
  std::optional<std::size_t> keyboard_row(const std::vector<Row>& rows) const;
  // None for a header or a row whose tab or thread has gone.
  std::optional<RowInfo> row_info(const Project& project, const Row& row) const;
  const SidebarLayout& sidebar_layout(const Target& target) const;
  // Replaces a project's layout in memory only.
  void set_sidebar_layout(const Target& target, SidebarLayout layout);
  // Stores a project's layout in thread-layouts.json (read afresh) and then
  // in memory; throws, changing nothing, when the file cannot be read or
  // written.
  void save_sidebar_layout(const Target& target, SidebarLayout layout);

  // --- panes -----------------------------------------------------------------
  void split_pane(Split direction);
  void zoom_pane();
  // Moves to the neighbouring pane in a pane area of the given size.
  void focus_pane(std::string_view direction, float area_width, float area_height);
  void begin_resize(PaneResize drag);
  void drag_resize(float x, float y, float area_width, float area_height);
  void end_resize(float x, float y, float area_width, float area_height);
  // The pane area: right of a docked sidebar, under the 48 px tab bar.
  Rect pane_area(float window_width, float window_height) const;

  // --- keys ------------------------------------------------------------------
  // The window shortcuts: carries out what the model owns and returns the
  // shortcut so that the view does the rest (opening the switcher, moving
  // the keyboard focus); none when the key is no shortcut.
  std::optional<ShortcutAction> navigation(const KeyPress& key, std::chrono::steady_clock::time_point now);
  // The prefix chord's timer: disarms it unless it was armed again since.
  void prefix_timer_fired(std::chrono::steady_clock::time_point armed);
  // The last stage of a key press: to the active tab's session as a
  // terminal key, unless it has no terminal form or arrives as text.
  // Whether it was sent.
  bool forward_key(const KeyPress& key);
  // The text field of the active tab's session that has the keys (its
  // palette's query, a panel's field, else the composer), if one has.
  std::optional<EditField> focused_field() const;
  // An editing key over that field, as the edit it names (`text_edit`);
  // whether it was one and sent.
  bool edit_key(const KeyPress& key);
  // Text typed (or committed by an input method) into that field, one edit
  // per character.
  void type_text(std::string_view text);
  // Keys the window answers itself and never hands to the session's
  // terminal keymap, where they would ask to quit: Ctrl+C is only ever a
  // copy (the view copies what is selected).
  bool keeps_key(const KeyPress& key) const;
  // The window's own meaning of a key over the active tab's panel, palette
  // or composer, as the named command to send: the confirmation's choice
  // and shortcuts ("y", "n"); a panel's Escape (a question steps back,
  // another panel closes), Return, arrows and shortcuts (its character
  // keys, unless it has a field to type them into), each naming the panel;
  // the palette's Up, Down, Return and Escape; and over the composer Return,
  // Tab and Escape for whichever part of the session owns them
  // (`TabView::composer_keys`); and, where the session says such a key acts,
  // a key the user bound to its palette or policy mode as that command
  // (`TabView::command_keys`).
  // Claimed keys without a command (any other key over a confirmation,
  // Escape over an idle composer, which has nothing to stop or close) are
  // dropped: the terminal's meanings for them are not the desktop's.
  struct OwnKey {
    std::optional<TabInput> command;
    bool focus_next = false;  // the window moves its keyboard focus on, as F6 does
    bool focus_prev = false;  // the window moves its keyboard focus back (Shift+Tab)
  };
  std::optional<OwnKey> own_key(const KeyPress& key) const;
  std::optional<OwnKey> composer_key(const KeyPress& key) const;
  // A key release, unless an overlay holds the keyboard.
  void forward_key_up(const KeyPress& key);
  // --- the reasoning-effort panel (model/workspace/effort.cpp) ---------------
  // The active tab's view while its picker shows the effort page.
  SharedTabView effort_view() const;
  // The level shown by a tab's trigger or slider (its preview, else the
  // page's selection, else the effort in use).
  std::string displayed_effort(const Tab& tab) const;
  // Chooses the level at `index` in the open effort page (nothing outside
  // the levels or without the page).
  void apply_effort(std::size_t index);
  // Every key while the effort page is open; false without it.
  bool effort_key(const KeyPress& key);
  // The slider's pointer: a press starts a drag on a level, a move while
  // dragging previews another, the release applies the level under it.
  void effort_press(std::size_t index);
  void effort_drag(std::size_t index);
  void effort_release(std::size_t index);
  void hide_compact_sidebar();
  // --- the thread peek ---------------------------------------------------------
  // The pointer entered or left a zone: shows the peek after 45 ms (the
  // handle) or 105 ms (elsewhere), slides it out 65 ms after leaving.
  std::optional<PeekDelay> peek_hover(PeekZone zone, bool hovered);
  void peek_timer_fired(std::uint64_t timer);
  void peek_handle_clicked();
  void slide_peek_out();
  // Drops the peek at once; whether it was shown.
  bool close_peek();
  bool peek_allowed() const;
  // The docked sidebar's shown fraction this frame; a finished slide ends.
  Slide sidebar_frame();
  void move_active_project(int step);
  // Moves a project `step` places along the tab bar, wrapping around.
  void move_project_by(std::uint64_t project, int step);
  // A key of the focused project strip once the window's navigation keys
  // had their turn (every such key stops there): Shift+F10 asks for the
  // active project's menu, Left and Right switch projects (with Shift they
  // move the active one), Tab moves the focus on, Enter, Space and Escape
  // give it back to the workspace.
  struct StripKey {
    std::optional<std::uint64_t> menu;  // the project whose menu opens
    bool focus_main = false;
    int focus_step = 0;  // +1 the next focus stop, -1 the one before
  };
  StripKey strip_key(const KeyPress& key);
  // A dragged tab dropped on another project's: it takes that place (kept
  // in the session).
  void move_project_onto(std::uint64_t moved, std::uint64_t onto);
  void move_thread(std::uint64_t project, const ThreadKey& moved, const ThreadKey& onto);
  void move_active_thread(int offset);
  void toggle_active_thread_bookmark();
  // Bookmarks the project's thread, or removes its bookmark.
  void toggle_thread_bookmark(std::uint64_t project, const Bookmark& thread);

  // --- thread operations ----------------------------------------------------
  // Checks and starts an operation; a refusal is a warning and starts nothing.
  void thread_operation(std::uint64_t project, const Bookmark& thread, ThreadOperation operation);
  void move_to_folder(std::uint64_t project, const Bookmark& thread, const std::string& folder);
  // The answer of the folder picker of "Choose folder…".
  void chose_thread_destination(std::uint64_t project, const Bookmark& thread,
                                const std::vector<std::string>& folders);
  void remove_from_list(std::uint64_t project, const Bookmark& thread);
  void detach_saved_thread(const Target& target, const ThreadKey& key);
  void refresh_project(const Target& target);
  // A colour swatch of a project (no thread) or thread menu: the colour, or
  // clearing it when it is set already.
  void choose_label(std::uint64_t project, const std::optional<ThreadKey>& thread, Label label);
  void action_error(const std::string& text);

  // --- alerts ----------------------------------------------------------------
  std::optional<std::pair<std::uint64_t, Alert>> alert_target(std::optional<std::uint64_t> project) const;

  // --- reading ---------------------------------------------------------------
  OrderedSnapshot ordered_snapshot() const;
  std::vector<SavedTab> snapshot(const Project& project) const;
  std::string tab_label(const Project& project) const;
  const Tab* tab(std::uint64_t id) const;
  Tab* tab(std::uint64_t id);
  const Project* project(std::uint64_t id) const;
  Project* project(std::uint64_t id);
  const Project* active_project() const;
  // The active tab's view when its composer can take text.
  SharedTabView editor() const;
  // Whether something the window shows changed since the last `take_redraw`.
  bool take_redraw() {
    bool r = redraw_;
    redraw_ = false;
    return r;
  }
  // A frame at a new window size: crossing the compact threshold closes the
  // sidebar (narrow) or restores it from `open_sidebars` (wide) and ends
  // any slide or peek.
  void window_resized(float width, float height);
  // The frame shows the active tab's transcript at its end: an unread reply
  // there becomes seen and the session is saved.
  void mark_read(bool window_active, bool at_end);
  // Paths dropped on the tab bar: folders open as projects in the order
  // dropped; anything else is ignored.
  void drop_paths(const std::vector<std::string>& paths);
  // Where a picker opened from the active tab starts: for folders the
  // parent of the active project's local folder (so it shows among its
  // siblings), for files that folder; none without an active local project
  // or at the root.
  std::optional<std::filesystem::path> pick_start(path_picker::PickKind kind) const;
  // The folder picker's answer: each folder, canonical where it resolves,
  // opens as a local project in the order chosen.
  void open_folders(const std::vector<std::filesystem::path>& chosen);

  // State read and set by the views.
  Target launch_target;
  std::filesystem::path state_dir;
  std::vector<std::string> args;
  std::vector<Tab> tabs;
  std::vector<Project> projects;
  std::uint64_t active_tab = 0;
  std::uint64_t next_id = 1;
  std::vector<std::string> hosts;
  std::vector<SavedTab> closed;
  std::vector<SavedTab> drafts;
  std::vector<Target> open_sidebars;
  std::vector<Target> bookmarks;
  SidebarLayouts thread_layouts;
  Labels labels;
  std::vector<std::pair<std::uint64_t, ThreadKey>> busy_threads;
  Prompts* prompts = nullptr;  // warnings go to the error stream without one
  TrustQuestions trust;        // folders whose hooks wait for the user's trust
  float window_width = 1080;
  float window_height = 720;
  bool sidebar_open = false;
  std::optional<SidebarMotion> sidebar_motion;  // the sidebar's slide, while it runs
  bool animations_off = false;
  bool compact = false;
  bool switcher_open = false;
  bool tab_menu_open = false;
  Peek peek;                          // the thread peek's animation
  std::optional<PeekZone> peek_zone;  // the hover zone entered last
  std::uint64_t peek_timer = 0;       // the pending delayed peek change, 0 for none
  bool peek_timer_shows = false;      // it shows the peek (else it slides it out)
  bool window_active = true;
  std::optional<std::size_t> sidebar_cursor;
  std::optional<std::chrono::steady_clock::time_point> prefix_at;
  std::optional<PaneResize> pane_resize;
  // The UI thread's clock; tests put a fake one here.
  std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
  // Bumped whenever a tab's transcript should jump to its end.
  std::uint64_t follow_end_requests = 0;

 private:
  void closing_steps();
  bool is_visible(const Tab& t) const;
  std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>> thread_rows(const Project& project) const;
  Project& project_of(const Tab& t);
  Project* project_by_target(const Target& target);
  void apply_outcome(std::uint64_t project, Target target, Bookmark thread, ThreadOperation operation,
                     ThreadOutcome outcome);
  void store_layout_or_warn(const Target& target, SidebarLayout layout);
  // Throws when a changed layout cannot be stored.
  void retire_sidebar_thread(const Target& target, const Bookmark& thread, bool list_removal,
                             const std::optional<Target>& destination);

  TabAttacher& attacher_;
  SessionSink& sink_;
  // Answers that arrive after the workspace is gone find this expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::ostream& err_;
  bool redraw_ = false;
  std::uint64_t peek_timers_ = 0;
};

}  // namespace kelvo_desktop::model
