// A session's surface for a front end that draws the session itself (the
// desktop's tabs): the commands it takes, the view it publishes, and how
// both travel. It publishes snapshots of its view on a watch
// channel (only the latest is kept) and reads the window's input from an
// unbounded channel, in order.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/boxed_vector.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/channel/watch.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_session/key_binding.hpp"
#include "kelvo_term/text_edit.hpp"
#include "kelvo_session/key_layer.hpp"
#include "kelvo_session/message.hpp"
#include "kelvo_session/panel.hpp"
#include "kelvo_session/parts.hpp"
#include "kelvo_session/status.hpp"
#include "kelvo_session/thread_history.hpp"

namespace kelvo_session {

// Which view of a thread a desktop tab shows; saved with the tab.
namespace native_tab_location {
struct Thread {
  friend bool operator==(const Thread&, const Thread&) = default;
};
struct Team {
  std::string team_id;
  std::string member_id;
  friend bool operator==(const Team&, const Team&) = default;
};
struct Roadmap {
  std::optional<std::filesystem::path> path;
  friend bool operator==(const Roadmap&, const Roadmap&) = default;
};
}  // namespace native_tab_location
using NativeTabLocation =
    std::variant<native_tab_location::Thread, native_tab_location::Team, native_tab_location::Roadmap>;
// {"view": "thread"}, {"view": "team", "team_id", "member_id"}, {"view": "roadmap", "path"}.
kelvo_base::Json native_tab_location_to_json(const NativeTabLocation& location);
// Throws kelvo_base::JsonError for a missing or unknown "view" or a missing
// team key; a missing roadmap "path" reads as none.
NativeTabLocation native_tab_location_from_json(const kelvo_base::Json& json);

enum class NativeQueueActionKind : std::uint8_t { Edit, Remove, Steer, Reorder };
struct NativeQueueAction {
  NativeQueueActionKind kind = NativeQueueActionKind::Edit;
  std::uint64_t target = 0;  // Reorder: the prompt to move next to
  bool after = false;        // Reorder: after the target, else before it
};

// The session's shortcuts a front end's own keys may stand for.
enum class SessionShortcut : std::uint8_t {
  ProviderPopup,  // opens the provider popup, or closes it
  EventLog,       // shows or hides the event log
  AskToQuit,      // asks whether to close the session
};

// What the desktop window sends, in declaration order.
namespace native_input {
struct SetThreadTitle {
  std::string backend_id;
  std::string thread_id;
  std::string title;
};
struct ApplyTheme {
  std::string name;
};
struct PreviewTheme {
  std::optional<std::string> name;
};
struct ToggleDictation {};
struct CancelDictation {};
struct Event {
  kelvo_term::Event event;
};
// The question panel's "Previous" (skip false) or "Skip" (skip true: the
// request is answered with what was given so far). Ignored unless the
// question panel shown has this request id.
struct QuestionStep {
  std::string request_id;
  bool skip = false;
};
// A click on an option of the panel shown: carried out only when the panel
// still has this title and request id and that option, enabled, at this
// index; a click made on an older panel changes nothing.
struct PanelOption {
  std::string title;
  std::string label;
  std::optional<std::string> request_id;
  std::size_t index = 0;
};
struct ComposerClick {
  std::string thread_id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  bool extend = false;
};
struct FocusTeamMember {
  std::string member_id;
};
struct LoadOlderHistory {
  std::string thread_id;
};
struct OpenToolDetail {
  std::string tool_call_id;
};
struct AcceptMention {
  std::string value;
};
struct QueueAction {
  std::uint64_t prompt_id = 0;
  NativeQueueAction action;
};
struct FinishQueueEdit {
  std::uint64_t prompt_id = 0;
  bool save = false;
};
struct OpenModelPicker {};
struct DismissPopup {};
struct OpenEffortPicker {};
struct OpenPermissions {};
struct SteerNow {
  std::string turn_id;
};
struct Submit {};
struct RestoreDraft {
  std::vector<std::filesystem::path> attachments;
  std::string thread_id;
  std::string text;
};
struct SelectAll {};
// The window's answer to the view's copy request with this id: copied, or
// why not.
struct CopyFinished {
  std::uint64_t id = 0;
  std::optional<std::string> error;
};
struct AttachFiles {
  std::vector<std::filesystem::path> paths;
};
struct PasteImage {
  std::string bytes;
  std::string extension;
};
struct RemoveAttachment {
  std::filesystem::path path;
  std::size_t index = 0;
};
struct InsertCommand {
  std::string name;
};
struct OpenThreads {};
struct OpenPalette {};
struct SetPaletteSource {
  std::optional<std::string> source;
};
struct ChoosePaletteEntry {
  std::string source;
  std::string entry;
};
// The window's buttons and its own keys name what they do; the session
// decides how (the terminal's keymap never sees them).
struct Send {};            // the composer's Send: what Return does where the composer has it
struct Interrupt {};       // asks to stop the running turn
struct ToggleEventLog {};
struct CyclePolicyMode {};  // the policy mode's own key: on to the next mode
struct TogglePlan {};
struct ClosePalette {};
struct PanelBack {};       // a question steps back; another panel closes
// Moves the shown confirmation's choice to option `index` (0 confirms,
// 1 declines) and, with `answer`, answers with it. Typed too soon after an
// approval opened, it is ignored, as a key would be.
struct ChooseConfirmation {
  std::size_t index = 0;
  bool answer = false;
};
// Empties the composer while it still holds `text` (the draft the window
// showed selected): what was typed since stays.
struct ClearDraft {
  std::string text;
};
// Tab over the command menu: the draft becomes the menu's command of this
// name, as the key leaves it; nothing once the menu does not offer it.
struct CompleteCommand {
  std::string name;
};
// Return (plan) or Escape over the suggestion to plan a workflow from the
// draft; nothing once the draft is no longer `text` or the suggestion has
// gone.
struct AnswerWorkflowSuggestion {
  std::string text;
  bool plan = false;
};
// The window's keys over the session's panel shown (a menu, picker or
// view) name that panel by its title and request id: each is carried out
// as the panel's own key, and only while that panel is still the one shown
// with the keys, so that one sent from a view the session has moved past
// changes nothing (it never reaches a panel opened since).
//
// Escape or the Close button: a question steps back, a confirmation
// declines, another panel closes.
struct ClosePanel {
  std::string title;
  std::optional<std::string> request_id;
};
// Next and Previous are Tab and Shift+Tab.
enum class PanelDirection : std::uint8_t { Up, Down, Left, Right, PageUp, PageDown, Home, End, Next, Previous };
// An arrow, Page Up or Down, Home, End, Tab or Shift+Tab: what that key of
// the panel's does there (moves its selection, scrolls, steps through what
// it shows, changes pane).
struct MovePanelSelection {
  std::string title;
  std::optional<std::string> request_id;
  PanelDirection direction = PanelDirection::Down;
};
// Return: the panel's Enter, taken only while its selected option is still
// the one at `index` with this label (none while it selects none).
struct AcceptPanelOption {
  std::string title;
  std::optional<std::string> request_id;
  std::optional<std::size_t> index;
  std::string label;
};
// Up and Down over the open palette on picker page `page` (none: the
// general palette): its selection moves, as the keys move it.
struct MovePaletteSelection {
  std::optional<std::string> page;
  bool down = true;
};
// Return over the open palette: its selected entry is taken as Enter takes
// it (a model may open its efforts), only while the palette is still on
// `page` with the keys. The selection is the session's: text typed just
// before the Return filters the entries and moves it, and the Return is
// meant for the entry that typing leaves selected.
struct AcceptPaletteSelection {
  std::optional<std::string> page;
};
// ChooseConfirmation naming the confirmation it answers by its title and
// request id (a tool approval's id; none for the other confirmations):
// carried out only while that confirmation is still the one shown with
// the keys, so that one sent from a view the session has moved past never
// answers the approval opened since. No index: the answer is the choice
// the session has (the window's view was behind the keys it had sent),
// and an approval with none chosen waits.
struct ChooseNamedConfirmation {
  std::string title;
  std::optional<std::string> request_id;
  std::optional<std::size_t> index;
  bool answer = false;
};
// Return over the panel named, sent while the window's view is behind the
// keys it has sent (an arrow just before): the panel's Enter on the option
// the session has selected, only while that panel is still the one shown
// with the keys.
struct AcceptPanelSelection {
  std::string title;
  std::optional<std::string> request_id;
};
// A character key (a letter, digit, sign or Space, bare or with Shift) over
// the panel or confirmation named: that panel's shortcut for it, only while
// it is still the one shown with the keys, so that a late "y" never answers
// the approval opened since. A key one of its options stands for does what
// that option does; any other is the panel's own key as its layer takes it
// (a tool approval's y and n, a question's digits), the approvals' key guard
// included. Other keys, and a panel whose keys fall through to the
// composer, take nothing from it.
struct PanelKey {
  std::string title;
  std::optional<std::string> request_id;
  kelvo_term::KeyEvent key;
};
// An edit of the text field that has the session's focus (the composer, a
// question's answer, the palette's query), as the window's own editing keys
// and typed text name it: each field carries it out as its keys would.
struct EditText {
  kelvo_term::TextEdit edit;
};
// A key of the window's that stands for one of the session's shortcuts,
// as it was pressed: a layer in front that takes every key (a question's
// field, the palette) takes it instead.
struct Shortcut {
  SessionShortcut shortcut = SessionShortcut::EventLog;
  kelvo_term::KeyEvent key;
};
}  // namespace native_input

using NativeInput = std::variant<
    native_input::SetThreadTitle, native_input::ApplyTheme, native_input::PreviewTheme, native_input::ToggleDictation,
    native_input::CancelDictation, native_input::Event, native_input::QuestionStep, native_input::PanelOption,
    native_input::ComposerClick, native_input::FocusTeamMember, native_input::LoadOlderHistory,
    native_input::OpenToolDetail, native_input::AcceptMention, native_input::QueueAction,
    native_input::FinishQueueEdit, native_input::OpenModelPicker, native_input::DismissPopup,
    native_input::OpenEffortPicker, native_input::OpenPermissions, native_input::SteerNow, native_input::Submit,
    native_input::RestoreDraft, native_input::SelectAll, native_input::AttachFiles, native_input::PasteImage,
    native_input::RemoveAttachment, native_input::InsertCommand, native_input::OpenThreads,
    native_input::OpenPalette, native_input::SetPaletteSource, native_input::ChoosePaletteEntry,
    native_input::CopyFinished, native_input::Send, native_input::Interrupt, native_input::ToggleEventLog, native_input::CyclePolicyMode,
    native_input::TogglePlan, native_input::ClosePalette, native_input::PanelBack, native_input::ChooseConfirmation,
    native_input::ClearDraft, native_input::CompleteCommand, native_input::AnswerWorkflowSuggestion,
    native_input::ClosePanel, native_input::MovePanelSelection, native_input::AcceptPanelOption,
    native_input::MovePaletteSelection, native_input::AcceptPaletteSelection, native_input::ChooseNamedConfirmation,
    native_input::AcceptPanelSelection, native_input::PanelKey, native_input::Shortcut, native_input::EditText>;

enum class NativeAttention : std::uint8_t { Approval = 0, Question = 1, Nothing = 2 };
enum class NativeDictation : std::uint8_t { Off = 0, Recording = 1, Transcribing = 2 };

// One row of the desktop's mention popup: what accepting it inserts and its
// two-line label.
struct NativeMentionRow {
  std::string insert_text;
  std::string label;
  friend bool operator==(const NativeMentionRow&, const NativeMentionRow&) = default;
};

// One row of the open palette as the desktop draws it; the desktop answers
// a choice with the row's source and id.
struct NativePaletteRow {
  std::string source;
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  std::string source_title;
  std::optional<std::string> icon;
  bool active = false;  // the option in effect on a picker page
  friend bool operator==(const NativePaletteRow&, const NativePaletteRow&) = default;
};
// The open palette: its query, filter, picker page, matches and selection.
struct NativePalette {
  std::string query;
  std::optional<std::string> source;
  std::optional<std::string> picker;
  std::vector<NativePaletteRow> rows;
  std::optional<std::size_t> selected;
  // What the desktop shows while `rows` is empty.
  std::string empty_text = "No matching entries";
  // (id, title) of every source the palette holds entries of, matching or
  // not, sorted and each once: the desktop's column of sources.
  std::vector<std::pair<std::string, std::string>> sources;
  friend bool operator==(const NativePalette&, const NativePalette&) = default;
};

// One queued prompt as the desktop lists it.
struct NativeQueuedRow {
  std::uint64_t id = 0;
  std::string display;
  friend bool operator==(const NativeQueuedRow&, const NativeQueuedRow&) = default;
};

// One attachment of the prompt being written: its label, the file it names
// (none for an inline image) and whether it is an image.
struct NativeAttachment {
  std::string label;
  std::optional<std::string> path;
  bool image = false;
  friend bool operator==(const NativeAttachment&, const NativeAttachment&) = default;
};

// Text the session asks the window to put on its clipboard; the window
// answers once per id with native_input::CopyFinished.
struct NativeCopyRequest {
  std::uint64_t id = 0;
  std::string text;
  friend bool operator==(const NativeCopyRequest&, const NativeCopyRequest&) = default;
};

// One desktop tab's view at one moment; immutable once published.
struct NativeViewState {
  std::string thread_id;
  std::string main_thread_id;
  NativeTabLocation location;
  std::string title;
  std::string backend;
  std::string model;
  std::optional<std::string> branch;
  std::optional<std::string> project_folder;
  std::optional<std::string> active_turn_id;
  std::optional<std::string> last_completed_turn_id;
  std::uint64_t tokens_used = 0;
  NativeRowList messages;
  // Rows that older history put above the previous first row, counted since
  // the rows were last built from nothing: the desktop moves its rows down
  // by the growth (none when the count fell).
  std::uint64_t prepended_rows = 0;
  // Older history of the main thread; false, 0 and none while another
  // thread is shown, except `history_value`, which counts every change of
  // the paging state so the desktop asks again only after one.
  bool history_more = false;
  bool history_loading = false;
  std::uint64_t history_count = 0;
  std::optional<std::string> history_note;
  std::uint64_t history_value = 0;
  // "{status} goal · {objective} · {n} tokens used" while the thread has one.
  std::optional<std::string> goal;
  std::vector<std::string> plan_steps;  // empty while the plan panel is hidden
  std::uint64_t plan_step_count = 0;    // also while it is hidden
  std::vector<NativeTeamMember> team_members;
  std::vector<std::string> status_messages;
  std::string composer;
  std::pair<std::uint64_t, std::uint64_t> cursor{0, 0};
  std::vector<NativeAttachment> attachments;
  // The slash commands matching the composer, by name, while no mention row
  // shows; and the selected one.
  std::vector<std::string> commands;
  std::size_t command_selected = 0;
  std::string status;
  NativeAttention attention = NativeAttention::Nothing;
  bool busy = false;
  bool working = false;
  NativeDictation dictation = NativeDictation::Off;
  // Which part of the session takes the keys; while the composer area does,
  // who takes an unmodified Return, Tab and Escape there.
  KeyLayer key_layer = KeyLayer::Composer;
  ComposerKeyOwner return_owner = ComposerKeyOwner::Draft;
  ComposerKeyOwner tab_owner = ComposerKeyOwner::FocusTimeline;
  ComposerKeyOwner escape_owner = ComposerKeyOwner::AskToQuit;
  // The keys the user bound to the palette and the policy mode, for the
  // front end's key map to call those commands by; whether a key bound to
  // them acts now (no part in front takes every key; for the mode, nor does
  // the roadmap keep it).
  CommandKeys command_keys;
  bool palette_key_acts = false;
  bool mode_key_acts = false;
  bool switching_model = false;
  std::string policy_mode;
  std::optional<std::string> theme_name;
  NativeModelDetails model_details;
  std::optional<NativePalette> palette;  // absent while the palette is closed
  // The option panel of the open dialog, menu or view.
  std::optional<NativePanel> panel;
  // How many inputs the session had read when it made this view: the
  // window compares it with how many it has sent to know whether the view
  // shows what its keys have done.
  std::uint64_t inputs_read = 0;
  // The mention popup while it shows: its rows and the selected one.
  std::vector<NativeMentionRow> mentions;
  std::size_t mention_selected = 0;
  // The prompts queued for this tab's thread, in queue order, and the first
  // image file of each that has one.
  std::vector<NativeQueuedRow> queued_prompts;
  std::map<std::uint64_t, std::string> queued_thumbnails;
  // The queued prompt of the desktop's shared queue open in the composer,
  // and whether the last try to confirm its queue's pause failed.
  std::optional<std::uint64_t> editing_queued;
  bool pause_unconfirmed = false;
  // What the external backend shows beside the composer: its widget lines,
  // its status texts, then its queue line while that shows.
  std::vector<std::string> backend_lines;
  std::optional<NativeCopyRequest> copy_request;
};

using SharedViewState = std::shared_ptr<const NativeViewState>;

class NativeSurface {
 public:
  struct Ends;
  // The surface, the window's receiver of view states (none published yet)
  // and the window's sender of input.
  static Ends create();

  void set_local_project(std::filesystem::path path) { local_project = std::move(path); }
  // Fills in the branch and makes the state the watched value; every
  // waiting receiver is woken, changed or not.
  void publish(NativeViewState state);
  // The next input within `timeout`: the input, none (time-out), or
  // closed when every sender is gone (then `closed` is set).
  kelvo_base::Task<std::optional<NativeInput>> next_input(std::chrono::steady_clock::duration timeout);
  std::optional<NativeInput> try_next_input();
  bool input_closed() const { return closed_; }
  kelvo_base::MpscReceiver<NativeInput>& input_receiver() { return input_; }

  // New handles on the tab's thread-history service for the window: a
  // refresh handle and a subscription that has seen the current value.
  ThreadHistory::Handles thread_history() const { return history.subscribe(); }

  std::optional<std::string> branch;
  std::optional<std::filesystem::path> local_project;
  ThreadHistory history;
  // Columns the UI lays text out for; resize events change it (at least 1).
  std::uint16_t width = 100;
  // The inputs the loop has taken, each counted before it is carried out.
  std::uint64_t inputs_read = 0;

 private:
  NativeSurface(kelvo_base::WatchSender<SharedViewState> view, kelvo_base::MpscReceiver<NativeInput> input)
      : view_(std::move(view)), input_(std::move(input)) {}
  kelvo_base::WatchSender<SharedViewState> view_;
  kelvo_base::MpscReceiver<NativeInput> input_;
  bool closed_ = false;
};

struct NativeSurface::Ends {
  NativeSurface surface;
  kelvo_base::WatchReceiver<SharedViewState> view;
  kelvo_base::UnboundedSender<NativeInput> input;
};

}  // namespace kelvo_session
