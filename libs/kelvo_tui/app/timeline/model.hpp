// The conversation as the terminal UI shows it: an ordered list of items
// (prompts, streamed text, tool calls, traces, plan reviews, summaries) and
// the view state and caches that belong to that list. Every change reaches
// the timeline through the operations here, and each ends with one of three
// invalidation steps so that a frame re-renders only what changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvo_api/plan_review.hpp"
#include "kelvo_api/tool_effect.hpp"
#include "kelvo_base/boxed.hpp"
#include "kelvo_base/boxed_vector.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/images/previews.hpp"
#include "kelvo_tui/app/timeline/interaction.hpp"
#include "kelvo_tui/app/scroll_accel.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_api {
namespace plan_review {
struct HunkRecord;
}  // namespace plan_review
namespace trace {
struct SubagentTraceSummary;
struct SubagentTraceDelta;
enum class SubagentTraceStatus : std::uint8_t;
}  // namespace trace
}  // namespace kelvo_api

namespace kelvo_tui::app {
class StoredImages;
}

namespace kelvo_tui::app::timeline {

struct TimelineRenderCache;
class LinkTargets;
struct ResumeItem;
struct HistoryServices;

// What one frame of the timeline draws: the lines around the window, the
// first visible row, the rows to skip at the start of `text`, and the link
// targets the lines' tags refer to.
struct TimelineFrame {
  std::vector<kelvo_term::Line> text;
  std::size_t top = 0;
  std::uint16_t window_scroll = 0;
  std::shared_ptr<LinkTargets> links;
};

// Which tool calls are shown, and the runs collapsed into one line each:
// (first shown index, hidden count).
struct ToolVisibility {
  std::vector<std::size_t> visible_tools;
  std::vector<std::pair<std::size_t, std::size_t>> collapsed_groups;
};

// A calendar date and time of day with the UTC offset in force then.
struct LocalTime {
  std::int64_t unix_seconds = 0;   // the instant, in UTC
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;  // east of UTC
  // Fields of the local date and time.
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};
// The signed difference of two instants.
std::chrono::nanoseconds operator-(const LocalTime& a, const LocalTime& b);
LocalTime local_time_from(std::chrono::system_clock::time_point when);
LocalTime local_now();

// Reveal state of streamed text: characters arrive in deltas and show at a
// pace that grows with the backlog, with a fading tail behind the newest.
struct StreamAnimator {
  static constexpr std::size_t kTailFrames = 14;

  std::string text;
  std::size_t total_chars = 0;
  std::size_t revealed_chars = 0;
  std::size_t tail_frames = 0;
  float carry = 0.0F;
  std::optional<Instant> clock;       // the last tick
  std::optional<Instant> last_delta;  // the last delta received
  std::optional<Instant> hold_until;  // a reveal within this time keeps the tail as it is

  bool animating() const { return revealed_chars < total_chars || tail_frames > 0; }
  // Replaces the text and shows it whole; an equal text changes nothing.
  void sync_to_text(std::string_view full);
  // Advances the reveal; true when characters were revealed or the tail changed.
  bool tick(Instant now, std::uint16_t width);
  // The first revealed_chars characters.
  std::string_view visible_text() const;

  // Where the last visible_text() ended (characters, byte), when that was
  // inside the text: the next one counts on from there, not from the start
  // of a long text. Between the assignments that forget it, `text` only
  // grows.
  mutable std::size_t known_chars = 0;
  mutable std::size_t known_bytes = 0;
};

// Unicode scalar values in UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);
// The byte length of the first n characters.
std::size_t char_prefix_bytes(std::string_view text, std::size_t n);

struct UserOrigin {
  enum class Kind : std::uint8_t { Prompt, Steer, Restored };
  Kind kind = Kind::Prompt;
  std::shared_ptr<const std::string> turn_id;  // for Restored

  static UserOrigin prompt() { return {}; }
  static UserOrigin steer() { return {Kind::Steer, nullptr}; }
  static UserOrigin restored(std::shared_ptr<const std::string> turn) { return {Kind::Restored, std::move(turn)}; }
};

struct MessageCompletion {
  std::shared_ptr<const std::string> label;
  std::chrono::nanoseconds elapsed{0};
};

struct User {
  UserOrigin origin;
  // Shared with the prompt kept to send again: a long paste is held once.
  kelvo_base::SharedText text;
  kelvo_base::BoxedVector<std::filesystem::path> image_paths;  // nearly always none
};

struct AssistantMessage {
  // Only appended to while the message keeps its source_id: the render
  // cache keeps the layout of its settled lines from frame to frame.
  std::string text;
  // Boxed, and given up once the item's turn is over and it shows whole: a
  // long thread's replies do not each keep a reveal's state and copy.
  kelvo_base::Boxed<StreamAnimator> animator;
  std::optional<std::string> phase;
  std::optional<MessageCompletion> completion;
  std::uint64_t source_id = 0;
  // The model's reply ended: later text is another message, its own block.
  bool ended = false;

  // Stored only for a final (or unphased) message with non-blank text.
  void mark_completed(MessageCompletion completion);
};

struct Reasoning {
  std::string text;  // only appended to while it keeps its source_id, as a reply's
  kelvo_base::Boxed<StreamAnimator> animator;  // as a reply's
  std::uint64_t source_id = 0;
};
struct System {
  std::string text;
};
struct Notice {
  std::string text;
  // A warning of the start-up still going on behind the UI (an MCP server
  // starting): it leaves the welcome screen up, drawn below the logo.
  bool startup = false;
};
struct Error {
  std::string text;
};
struct ShellCommand {
  std::string command;
};
struct ShellOutput {
  std::string output;
};

struct TurnSummary {
  std::optional<std::uint32_t> reasoning_tokens;
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::chrono::nanoseconds> reported_elapsed;
  std::uint64_t thread_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

enum class ToolStatus : std::uint8_t { Running, Succeeded, Failed };

// What the row says beside its status: a call held for the user's answer,
// refused by the user, or stopped by an interrupted turn.
enum class ToolNote : std::uint8_t { None, AwaitingApproval, Declined, Interrupted };

// The counts of an agent swarm shown on the tool call that runs it.
struct AgentSwarmProgressSnapshot {
  std::size_t total = 0, completed = 0, failed = 0, aborted = 0;
  friend bool operator==(const AgentSwarmProgressSnapshot&, const AgentSwarmProgressSnapshot&) = default;
};

// One value derived from a tool call's arguments (or its output), kept until
// they change. A call's arguments and output can run to megabytes, and every
// frame of the terminal and every rebuild of the desktop's rows asks for
// what is derived from them. Copies of the call share the kept value; the
// first ask after a change derives it again. Filled with an atomic store, as
// the desktop's row builder and the terminal may ask for it at once.
template <class T>
class DerivedFromArguments {
 public:
  DerivedFromArguments() = default;
  DerivedFromArguments(const DerivedFromArguments& other) : kept_(other.kept_.load()) {}
  DerivedFromArguments& operator=(const DerivedFromArguments& other) {
    kept_.store(other.kept_.load());
    return *this;
  }

  // The value for `arguments` at `revision`, made by `derive()` when the
  // kept one belongs to other arguments. Held by the pointer: another
  // caller may replace the kept one meanwhile.
  template <class Derive>
  std::shared_ptr<const T> get(std::uint64_t revision, const std::string& arguments, Derive&& derive) const {
    std::shared_ptr<const Kept> kept = kept_.load();
    if (!kept || kept->revision != revision || kept->data != arguments.data() || kept->size != arguments.size()) {
      kept = std::make_shared<const Kept>(Kept{revision, arguments.data(), arguments.size(), derive()});
      kept_.store(kept);
    }
    return std::shared_ptr<const T>(kept, &kept->value);
  }

 private:
  struct Kept {
    std::uint64_t revision;
    const char* data;  // with the size: arguments replaced without a new revision
    std::size_t size;
    T value;
  };
  mutable std::atomic<std::shared_ptr<const Kept>> kept_;
};

struct ToolTimelineTool {
  std::string call_id;
  std::string name;
  // The tool's declared effect as the server announced it; none when not
  // known, and the name tells whether it runs commands.
  std::optional<kelvo_api::tools::ToolEffect> effect;
  std::string arguments;  // as streamed
  std::optional<std::string> output;  // set through set_output / append_output
  ToolStatus status = ToolStatus::Running;
  LocalTime started_at;
  std::optional<LocalTime> completed_at;
  std::optional<AgentSwarmProgressSnapshot> swarm_progress;
  ToolNote note = ToolNote::None;
  // Counts the changes made to `arguments` (and to `name`); what is derived
  // from them is kept under it.
  std::uint64_t revision = 0;
  // Counts the changes made to `output`.
  std::uint64_t output_revision = 0;

  // The command line of a shell call's arguments: a JSON object's command
  // field, or the plain text when it is not JSON.
  static std::optional<std::string> shell_command(std::string_view arguments);
  // This call's command line: none unless it is a shell-like tool's. Kept
  // for the arguments' revision.
  std::shared_ptr<const std::optional<std::string>> command() const;
  // What the desktop's row offers as the call's input: "$ command" for a
  // shell call, else the trimmed arguments ("{}" is empty). Kept for the
  // arguments' revision, one buffer that every row built from it shares.
  kelvo_base::SharedText native_input() const;
  // Sets or extends the arguments as streamed, with a new revision.
  void set_arguments(std::string text);
  void append_arguments(std::string_view delta);
  // Sets or extends the output, with a new output revision.
  void set_output(std::optional<std::string> text);
  void append_output(std::string_view chunk);
  // (title, detail) shown on the tool's row.
  static std::pair<std::string, std::string> headline(const ToolTimelineTool& tool,
                                                      const std::optional<std::string>& command);

  DerivedFromArguments<std::optional<std::string>> kept_command;
  DerivedFromArguments<kelvo_base::SharedText> kept_input;
  // The desktop's text of the output (surface_rows::tool_call), kept for the
  // output's revision.
  DerivedFromArguments<kelvo_base::SharedText> kept_output;
};

// The timeline row of one sub-agent trace: its summary and the display
// lines of its deltas, one line per delta.
struct SubagentTraceRow {
  std::string trace_id;
  std::shared_ptr<const kelvo_api::trace::SubagentTraceSummary> summary;
  std::vector<std::string> lines;

  static SubagentTraceRow from_summary(const kelvo_api::trace::SubagentTraceSummary& summary);
  void update_summary(const kelvo_api::trace::SubagentTraceSummary& summary);
  // Appends the one-line display form of the delta's trace item.
  void push_delta(const kelvo_api::trace::SubagentTraceDelta& delta);
  // The summary with its status (and, when given, latest activity) replaced.
  void set_status(kelvo_api::trace::SubagentTraceStatus status, const std::optional<std::string>& activity);
  std::size_t delta_count() const { return lines.size(); }
};

// "queued", "running", "approval", "done", "failed", "cancelled".
std::string_view trace_status_word(kelvo_api::trace::SubagentTraceStatus status);

// The wide item kinds live boxed (`kelvo_base::Boxed`) so that an item, one
// per prompt, notice and turn summary of a long thread, stays narrow; a copy
// copies the kind.
template <class T>
inline constexpr bool kBoxedKind =
    std::is_same_v<T, AssistantMessage> || std::is_same_v<T, Reasoning> || std::is_same_v<T, ToolTimelineTool> ||
    std::is_same_v<T, SubagentTraceRow> || std::is_same_v<T, kelvo_api::plan_review::PlanReview>;

// Held as the kind itself, or boxed when it is a wide one.
template <class T>
using Stored = std::conditional_t<kBoxedKind<T>, kelvo_base::Boxed<T>, T>;

using ItemValue =
    std::variant<User, Stored<AssistantMessage>, Stored<Reasoning>, System, Notice, TurnSummary, Error, ShellCommand,
                 ShellOutput, Stored<ToolTimelineTool>, Stored<SubagentTraceRow>,
                 Stored<kelvo_api::plan_review::PlanReview>>;

struct TimelineItem {
  enum class Kind : std::uint8_t {
    User,
    Assistant,
    Reasoning,
    System,
    Notice,
    TurnSummary,
    Error,
    ShellCommand,
    ShellOutput,
    Tool,
    SubagentTrace,
    PlanReview
  };
  ItemValue value;

  TimelineItem() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, TimelineItem>)
  TimelineItem(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: items are built from their kinds

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T>
  T* get() {
    if constexpr (kBoxedKind<T>) {
      auto* boxed = std::get_if<kelvo_base::Boxed<T>>(&value);
      return boxed != nullptr ? &boxed->get() : nullptr;
    } else {
      return std::get_if<T>(&value);
    }
  }
  template <class T>
  const T* get() const {
    return const_cast<TimelineItem*>(this)->get<T>();
  }
  // Calls `f` with the item's kind, unboxed. Visit through here rather than
  // `value`, whose alternatives are the boxes.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(
        [&f](const auto& v) -> decltype(auto) { return f(kelvo_base::unboxed(v)); },
        value);
  }
  // The item's main text (prompt, message, notice, command, output); empty
  // for the structured kinds.
  std::string_view text() const;

  // Appends the item's styled lines for a timeline of `width` cells and
  // registers the links found in them.
  void render(bool selected, bool expanded, const Theme& theme, std::uint16_t width, std::uint64_t tick,
              bool message_folding, const LocalTime& now, std::vector<kelvo_term::Line>& lines,
              LinkTargets& links) const;
};

// Which items the user expanded, by fold key.
struct TranscriptFoldState {
  std::map<std::string, bool, std::less<>> entries;
  bool changed = false;
  void toggle(std::string_view key);
  bool expanded(std::string_view key) const;
};

// Image previews attached to items, by item index.
using ImagePreviewEntry = media::ImagePreviewEntry;
using ImagePreviews = media::ImagePreviews;

// The desktop rows last built (surface/rows.hpp).
struct NativeRowSnapshot;

// The desktop rows' invalidation state and their snapshot; behind a mutex
// because the desktop frame builder reads it through a shared reference.
class NativeCacheState {
 public:
  enum class State : std::uint8_t { None, Clean, Dirty };
  NativeCacheState() = default;
  NativeCacheState(NativeCacheState&& other) noexcept;
  NativeCacheState& operator=(NativeCacheState&& other) noexcept;
  void mark_dirty_from(std::size_t index);
  // Items were put in front: a pending dirty position moves with them, and
  // the snapshot's item indices are `item_offset` behind until the next build.
  void shift_for_prepend(std::size_t count);
  void set_clean();
  void drop();
  State state() const;
  std::optional<std::size_t> dirty_from() const;
  std::size_t item_offset() const;

  // Runs `build(kept, dirty_from, item_offset)` with the mutex held for the
  // whole build and keeps the snapshot it returns; clean afterwards. `kept`
  // is null before the first build; `dirty_from` is kNotDirty when nothing
  // was marked. Const: the snapshot is a cache.
  static constexpr std::size_t kNotDirty = static_cast<std::size_t>(-1);
  template <class Build>
  void rebuild(Build&& build) const {
    std::lock_guard lock(mutex_);
    const std::size_t dirty = state_ == State::Dirty ? dirty_from_ : kNotDirty;
    std::shared_ptr<const NativeRowSnapshot> kept = state_ == State::None ? nullptr : snapshot_;
    snapshot_ = build(std::move(kept), dirty, item_offset_);
    state_ = State::Clean;
    item_offset_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  mutable State state_ = State::None;
  std::size_t dirty_from_ = 0;
  mutable std::size_t item_offset_ = 0;
  mutable std::shared_ptr<const NativeRowSnapshot> snapshot_;
};

inline constexpr std::size_t kMaxIndex = static_cast<std::size_t>(-1);

// Next value of the process-wide message counter.
std::uint64_t next_source_id();

class TimelineState {
 public:
  TimelineState();
  TimelineState(bool scroll_acceleration, bool message_folding, float scroll_speed,
                const TuiClock& clock = SystemClock::instance());
  ~TimelineState();
  TimelineState(TimelineState&&) noexcept;
  TimelineState& operator=(TimelineState&&) noexcept;

  const std::vector<TimelineItem>& items() const { return items_; }
  std::vector<TimelineItem>& items_mut() { return items_; }

  // Message operations.
  void push_item(TimelineItem item);
  void push_system(std::string text) { push_item(System{std::move(text)}); }
  void push_notice(std::string text) { push_item(Notice{std::move(text)}); }
  void push_startup_notice(std::string text) { push_item(Notice{std::move(text), true}); }
  void push_error(std::string text) { push_item(Error{std::move(text)}); }
  void push_prompt(kelvo_base::SharedText text, UserOrigin origin = UserOrigin::prompt());
  void restore_user(std::string text, const std::vector<std::string>& images,
                    std::shared_ptr<const std::string> turn_id, StoredImages* stored);
  // A finished assistant message from stored history: shown whole, stamped
  // with its completion when it is a final answer.
  void restore_assistant(std::string text, std::optional<std::string> phase,
                         std::optional<MessageCompletion> completion);
  void push_assistant_delta_streaming(std::string_view delta, const std::optional<std::string>& phase = std::nullopt);
  void push_reasoning_delta_streaming(std::string_view delta);
  void push_reasoning_delta(std::string_view text);
  void push_turn_completed(TurnSummary summary);
  void refresh_last_message();
  bool tick_streaming_animation(Instant now, std::uint16_t width);
  bool tick_streaming_animation(std::uint16_t width) { return tick_streaming_animation(clock_->now(), width); }
  bool flush_streaming_animation();
  bool has_streaming_text() const { return animating_.has_value(); }
  void invalidate_render_cache();
  void set_settings(bool message_folding);
  void focus_latest();
  // The user selected an item (keys, wheel, clicks): the view stops
  // following the tail and centres it.
  void focus_item(std::optional<std::size_t> index);
  // Wheel scrolling by `rows` (negative: up): no item focused, the tail no
  // longer followed; the render cache stays.
  void scroll_rows(std::ptrdiff_t rows);

  // Tool-call records.
  // The arguments are moved in: a call's may run to megabytes.
  void record_tool_requested(std::string_view call_id, std::string_view name, std::string arguments,
                             std::optional<kelvo_api::tools::ToolEffect> effect = std::nullopt);
  void record_tool_delta(std::string_view call_id, std::string_view delta);
  void record_tool_output_delta(std::string_view call_id, std::string_view chunk);
  void record_tool_completed(std::string_view call_id, bool is_error, std::optional<std::string> output);
  void record_tool_session_update(std::string_view call_id, bool is_error, std::optional<std::string> output,
                                  bool running);
  bool remove_tool(std::string_view call_id);
  const ToolTimelineTool* tool(std::string_view call_id) const;
  // Approval is a state of the call's row: the row keeps the tool's name and
  // arguments. A call not seen yet gets a row named `name`.
  void record_tool_awaiting_approval(std::string_view call_id, std::string_view name);
  void record_tool_approved(std::string_view call_id);
  void record_tool_declined(std::string_view call_id);
  // Every running call but those in `keep` stops, failed, as interrupted.
  void interrupt_running_tools(const std::function<bool(std::string_view)>& keep);
  // The streamed assistant message ends: the next delta starts a new one.
  void end_assistant_message();
  // A response of the turn begins. When the turn's previous one never ended
  // (its stream broke off and is tried again), the text and reasoning it
  // streamed go: the turn keeps only the new response's.
  void begin_response(std::string_view turn_id);
  void record_hunk(const kelvo_api::plan_review::HunkRecord& hunk);

  // Plan reviews, sub-agent traces and swarm progress (records.cpp).
  void record_plan_review_created(kelvo_api::plan_review::PlanReview review);
  void record_plan_review_status(std::string_view review_id, kelvo_api::plan_review::PlanReviewStatus status);
  void record_plan_review_comment(kelvo_api::plan_review::PlanComment comment);
  void record_plan_review_rewrite(kelvo_api::plan_review::PlanRewrite rewrite);
  void record_subagent_trace_created(const kelvo_api::trace::SubagentTraceSummary& summary);
  void record_subagent_trace_delta(const kelvo_api::trace::SubagentTraceDelta& delta);
  void record_subagent_trace_status(std::string_view trace_id, kelvo_api::trace::SubagentTraceStatus status,
                                    const std::optional<std::string>& detail);
  void record_subagent_trace_terminal(const kelvo_api::trace::SubagentTraceSummary& summary);
  void record_subagent_trace_failed(const kelvo_api::trace::SubagentTraceSummary& summary) {
    record_subagent_trace_terminal(summary);
  }
  void record_agent_swarm_progress(std::string_view call_id, AgentSwarmProgressSnapshot snapshot);

  // Older history put in front of the current items (history.cpp). A stored
  // call still in progress runs only when it belongs to `active_turn_id`.
  void prepend_history(const std::vector<ResumeItem>& page, const HistoryServices& services,
                       const std::optional<std::string>& active_turn_id = std::nullopt);

  // Keys, wheel and clicks (interaction.cpp).
  bool handle_key(const kelvo_term::KeyEvent& key);
  void take_key(TimelineKey key);
  // Return's work: the focused item's detail opens (tool_detail()), or the
  // item folds or unfolds; nothing without a focused item.
  void open_focused();
  bool handle_mouse(const kelvo_term::MouseEvent& event);
  bool item_can_expand(std::size_t index) const;
  std::optional<ToolDetail> detail_for_index(std::size_t index) const;
  std::optional<ToolDetail> detail_for_tool_id(std::string_view call_id) const;
  bool open_context_menu(std::size_t index, std::uint16_t column, std::uint16_t row);
  const std::optional<ToolDetail>& tool_detail() const { return tool_detail_; }
  std::optional<ToolDetail>& tool_detail_mut() { return tool_detail_; }
  const std::optional<TranscriptContextMenu>& context_menu() const { return context_menu_; }
  std::optional<TranscriptContextMenu>& context_menu_mut() { return context_menu_; }

  // Layout: the lines of one frame, from the render cache.
  TimelineFrame render_with_links(kelvo_term::Rect area, const Theme& theme, std::uint64_t tick);
  // The same without link targets, the link tags removed from the spans.
  TimelineFrame render_with_frame(kelvo_term::Rect area, const Theme& theme, std::uint64_t tick);
  ToolVisibility tool_visibility() const;
  const std::vector<std::pair<std::uint16_t, std::size_t>>& visible_hit_rows() const { return visible_hit_rows_; }
  void set_show_all_tools(bool show) {
    show_all_tools_ = show;
    drop_render_cache();
  }
  const TimelineRenderCache* render_cache() const { return render_cache_.get(); }

  // Folds.
  void toggle_expansion(std::size_t index);
  std::optional<std::string> fold_key_for_index(std::size_t index) const;
  bool is_focusable(std::size_t index) const;

  // View state.
  std::optional<std::size_t> focused() const { return focused_; }
  bool focus_follows() const { return focus_follows_; }
  bool follow_tail() const { return follow_tail_; }
  std::size_t scroll_top() const { return scroll_top_; }
  bool message_folding() const { return message_folding_; }
  bool show_all_tools() const { return show_all_tools_; }
  // No item selected, no manual scroll, and the view jumps to the newest
  // item when next drawn.
  void reset_view();
  const TranscriptFoldState& fold_state() const { return fold_state_; }
  const ImagePreviews& image_previews() const { return image_previews_; }
  ImagePreviews& image_previews_mut() { return image_previews_; }
  const std::unordered_map<std::string, std::size_t>& tool_index() const { return tool_index_; }
  const std::unordered_map<std::string, std::size_t>& trace_index() const { return trace_index_; }
  const std::unordered_map<std::string, std::size_t>& plan_review_index() const { return plan_review_index_; }
  const std::optional<std::size_t>& animating() const { return animating_; }
  const std::optional<std::size_t>& render_dirty_from() const { return render_dirty_from_; }
  bool has_render_cache() const { return render_cache_ != nullptr; }
  NativeCacheState& native_cache() { return native_cache_; }
  const NativeCacheState& native_cache() const { return native_cache_; }
  ScrollAccelState& scroll_accel() { return scroll_accel_; }

  // A changed origin starts a fresh preview set.
  void set_image_origin(std::optional<std::string> origin);
  // Shows the images of `item` with it (the earliest items' previews give
  // way past the total).
  void attach_image_previews(std::size_t item, const std::vector<std::filesystem::path>& paths);
  // Takes finished preview loads and requests new ones for `width`; true
  // when the rows changed (they are rebuilt).
  bool update_image_previews(std::uint16_t width);
  // Shows or hides the preview pictures; true when that changed.
  bool set_image_previews_visible(bool visible);
  const std::optional<std::string>& image_origin() const { return image_origin_; }

 private:
  template <class Item, class Continues, class Make>
  void push_streaming_delta(std::string_view delta, Continues continues, Make make);
  // Lays out items [start, stop) after what the cache holds, and the
  // trailing blank lines when `stop` reaches the end. With `resume`, the
  // cache still holds item `start`, its kept message (resumable_message),
  // which goes on from its last settled line.
  void build_lines(std::size_t start, std::size_t stop, TimelineRenderCache& cache, LinkTargets& links,
                   const Theme& theme, bool resume = false) const;
  // Whether item `index` is drawn selected, and expanded.
  std::pair<bool, bool> item_looks(std::size_t index) const;
  // Whether the cache's kept message is item `index` and would be drawn as
  // it was laid out (the same message, style and fold).
  bool resumable_message(const TimelineRenderCache& cache, std::size_t index) const;
  // The same for the cache's kept reasoning (the same item, selection, and
  // shown whole).
  bool resumable_reasoning(const TimelineRenderCache& cache, std::size_t index) const;
  // Brings the cache's tool visibility and shown reasoning up to date with
  // items appended or changed from `dirty`; the first item to lay out again.
  std::optional<std::size_t> update_cached_layout(TimelineRenderCache& cache, std::optional<std::size_t> dirty) const;
  // The cache after `count` items were put in front: only they (and items
  // whose tool run they joined) are laid out, the rest moved from `before`.
  // Null when `before` does not hold the current settings and items.
  std::unique_ptr<TimelineRenderCache> cache_after_prepend(TimelineRenderCache& before, std::size_t count) const;
  // Appends to `items_`, growing its room by an eighth, not by doubling: a
  // long thread keeps little unused room.
  void append_item(TimelineItem item);
  void appended();
  void changed(std::size_t index, bool follow = true);
  void full();
  void drop_render_cache();
  void mark_render_dirty(std::size_t index);
  std::optional<std::size_t> tool_item(std::string_view call_id) const;
  std::size_t ensure_tool(std::string_view call_id);
  template <class T>
  T* indexed_item(const std::unordered_map<std::string, std::size_t>& index, std::string_view id,
                  std::size_t& at);
  std::vector<std::size_t> focusable_indices() const;

  // The local time on the clock the rest of the UI reads (the footer's turn
  // time among them), so that a call's row and the footer agree.
  LocalTime wall_now() const;

  const TuiClock* clock_;
  std::vector<TimelineItem> items_;
  std::unique_ptr<TimelineRenderCache> render_cache_;
  std::optional<std::size_t> render_dirty_from_;
  NativeCacheState native_cache_;
  std::optional<std::size_t> animating_;
  std::optional<std::size_t> focused_;
  // The response streaming now: its turn, the index of its first item, and
  // whether it is still open (no end seen).
  std::string response_turn_;
  std::size_t response_start_ = 0;
  bool response_open_ = false;
  bool focus_follows_ = false;
  bool follow_tail_ = false;
  std::size_t scroll_top_ = 0;
  std::optional<kelvo_term::Rect> last_area_;
  std::uint16_t viewport_height_ = 0;
  std::vector<std::pair<std::uint16_t, std::size_t>> visible_hit_rows_;
  bool show_all_tools_ = false;
  bool message_folding_ = false;
  TranscriptFoldState fold_state_;
  std::unordered_map<std::string, std::size_t> tool_index_;
  std::unordered_map<std::string, std::size_t> trace_index_;
  std::unordered_map<std::string, std::size_t> plan_review_index_;
  ScrollAccelState scroll_accel_;
  ImagePreviews image_previews_;
  std::optional<std::string> image_origin_;
  std::optional<ToolDetail> tool_detail_;
  std::optional<TranscriptContextMenu> context_menu_;
};

namespace messages {
// A reasoning text without its leading bold heading line (and the blank
// lines after it): the rest of `text`.
std::string_view reasoning_visible_body(std::string_view text);
}  // namespace messages

}  // namespace kelvo_tui::app::timeline

namespace kelvo_tui::app::timeline {

// A message whose main text has more than 8 lines; turn summaries, tool
// calls, traces and plan reviews never fold.
bool item_is_foldable_message(const TimelineItem& item);

// One child of an agent swarm, read from a "<subagent …>" line of its result.
struct AgentSwarmChildRow {
  std::string outcome;  // "unknown" when the line names none
  std::optional<std::string> item;
  std::optional<std::string> agent_id;
  friend bool operator==(const AgentSwarmChildRow&, const AgentSwarmChildRow&) = default;
};
std::vector<AgentSwarmChildRow> agent_swarm_result_summary(std::string_view result);

}  // namespace kelvo_tui::app::timeline
