// Making a read thread the UI's current one, and paging its older history
// into the timeline as the user scrolls to the top.
#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/context_window.hpp"
#include "kelvo_tui/app/file_context.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/thread_resume.hpp"

namespace kelvo_tui::app {

namespace {

namespace thread_items = kelvo_api::thread;
using resume::ResumeItem;

bool not_blank(std::string_view text) { return !kelvo_base::trim(text).empty(); }

std::uint32_t saturating_u32(std::uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

// The older-page request: the page, or the failure that its text reports.
kelvo_base::Task<kelvo_protocol::ThreadHistoryReadResult> read_older_page(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id, std::string cursor) {
  // The arguments are held by value because load_older_resume_history spawns this task and
  // returns. A later change of the session's thread_id does not alter a request under way.
  auto requesting = resume::request_history_page(std::move(client), std::move(thread_id), std::move(cursor));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(requesting);
  co_return decode_response<kelvo_protocol::ThreadHistoryReadResult>(std::move(response));
}

// Gives the timeline the same prompt display and routing text that restore_resume_item uses, so
// that prepended items read like those restored at resume.
timeline::HistoryServices history_services() {
  timeline::HistoryServices services;
  services.display_prompt = [](std::string_view text) { return file_context::display(text); };
  services.routing_summary = [](const thread_items::RoutingDecision& item) {
    return resume::routing_decision_summary(item);
  };
  return services;
}

}  // namespace

void resume::ResumeHistoryState::project_older(std::size_t wanted) {
  // take_unseen_items may drop items that an earlier read showed, so one pass can yield fewer than
  // it counted and the loop tries again. Each pass removes at least one turn, which ends it.
  while (older_items.size() < wanted && !unprojected_turns.empty()) {
    // Whole turns are taken from the newest end. With 10 wanted, 4 items held and turns of 3, 5
    // and 2 items, the count goes 4, 6, 11: the last two turns are projected and the turn of 3
    // stays.
    std::size_t start = unprojected_turns.size();
    std::size_t count = older_items.size();
    while (start > 0 && count < wanted) count += unprojected_turns[--start].items.size();
    std::vector<kelvo_protocol::Turn> batch(
        std::make_move_iterator(unprojected_turns.begin() + static_cast<std::ptrdiff_t>(start)),
        std::make_move_iterator(unprojected_turns.end()));
    unprojected_turns.erase(unprojected_turns.begin() + static_cast<std::ptrdiff_t>(start), unprojected_turns.end());
    std::vector<ResumeItem> items = take_unseen_items(std::move(batch), active_turn_id, seen_turns);
    // The batch is older than what is already held, so it goes in front to keep older_items oldest
    // first.
    older_items.insert(older_items.begin(), std::make_move_iterator(items.begin()),
                       std::make_move_iterator(items.end()));
  }
}

bool resume::reached_top(timeline::TimelineKey key, const timeline::TimelineState& timeline) {
  using timeline::TimelineKey;
  const bool up = key == TimelineKey::Previous;
  if (!up && key != TimelineKey::Top && key != TimelineKey::PageUp) return false;
  if (timeline.scroll_top() == 0) return true;
  // Up selects items; the offset follows only when drawn, so the first
  // selectable item counts as the top.
  if (!up || !timeline.focused()) return false;
  // With item 3 focused and items 0 to 2 not focusable, Up counts as having reached the top; one
  // focusable item before the focus means there is still somewhere to go.
  for (std::size_t i = 0; i < *timeline.focused(); ++i) {
    if (timeline.is_focusable(i)) return false;
  }
  return true;
}

// Starts the read and returns without waiting for it. The callback holds its own copy of
// requested_id, since it runs after this coroutine's parameters may be gone.
kelvo_base::Task<void> Session::load_thread(std::string requested_id) {
  // The thread's backend may hold its answer (another session of it busy):
  // the UI shows the thread it had until the read is in, and a thread picked
  // meanwhile follows in the order picked.
  run_in_background<resume::ResumedThread>(
      *this, std::string(kThreadSwitchKey), resume::read_thread(client, requested_id),
      [requested_id](Session& app, Finished<resume::ResumedThread> outcome) -> kelvo_base::Task<void> {
        std::optional<resume::ResumedThread> read;
        try {
          // A failed read is rethrown here and ends up as a recorded error; the thread on display
          // is left untouched, as it is when no thread was found.
          read = outcome.take();
        } catch (const std::exception& error) {
          app.record_error(std::string("thread resume failed: ") + error.what());
          co_return;
        }
        if (!read->thread) {
          app.record_error("thread not found: " + short_id(requested_id));
          co_return;
        }
        // Applied first, so that refresh_thread_state runs with the session already on the new
        // thread.
        app.apply_resumed_thread(std::move(*read->thread), read->lifecycle, std::move(read->cursor));
        auto refreshing = app.refresh_thread_state();
        co_await std::move(refreshing);
      });
  co_return;
}

// Rebuilds the session around a read thread without suspending. The order matters: the old
// thread_id decides what is dropped, provider_id is settled before the branches that test it, and
// the facts drawn from the turns are taken before the turns are moved out.
void Session::apply_resumed_thread(kelvo_protocol::Thread thread,
                                  const kelvo_api::lifecycle::TurnLifecycleSnapshot& lifecycle,
                                  std::optional<std::string> cursor) {
  const std::string id = thread.id;
  const std::optional<std::string> active = thread.status.active_turn_id;

  // What belonged to another thread goes; resuming the current one keeps
  // its dialogs and agents.
  if (id != thread_id) {
    voice.cancel();
    backend_ui.reset();
    confirm_dialog.reset();
    queued_approvals.clear();
    user_input_dialog.reset();
    plan_exit.reset();
    agent_activity = AgentActivityState{};
  }
  thread_id = id;
  active_turn_id = active;
  last_completed_turn = resume::last_completed_turn(thread, lifecycle);

  const Instant now = clock->now();
  turn_timer.clear();
  if (active) {
    // Stays empty when the active turn is not among the turns read, has no start time or has one
    // out of range; the timer starts in any case.
    std::optional<kelvo_base::DateTime> wall;
    if (thread.turns) {
      for (const auto& turn : *thread.turns) {
        if (turn.id == *active && turn.started_at) {
          try {
            wall = kelvo_base::DateTime::from_unix(*turn.started_at);
          } catch (const std::exception&) {
            // A start time out of range shows the turn without its wall time.
          }
        }
      }
    }
    turn_timer.start(now, wall);
    sync_active_turn_wait(now);
  } else {
    progress.current = TerminalProgress::NoTurn;
  }
  reset_active_turn_counters();
  working_status = WorkingStatus{};
  working_status.resume(thread, lifecycle.records);
  raw_tool_names.clear();
  stdin_tool_calls.clear();
  stdin_session_ids.clear();
  exec_session_calls.clear();
  prompt_admission.reset_rendered_thread(id);
  // Cleared before the items come back: restore_resume_item sets it for each user prompt it
  // restores, so the newest restored prompt is the one left.
  last_submitted_prompt.reset();
  attachments.clear();
  // The image origin, restored items and notices below all go into this new timeline; anything set
  // on the old one before this line would be lost.
  timeline = make_timeline(timeline_settings, *clock);
  timeline.set_settings(timeline_settings.message_folding);

  // With a current-directory root the session keeps the workspace and root ids it had.
  if (!project_root.is_current_dir()) {
    workspace_id = thread.workspace_id;
    root_id = thread.root_id;
  }
  // A remote root moves to the thread's directory and the timeline gets no image origin; for other
  // roots that directory is the image origin.
  if (auto* remote = std::get_if<project_root::Remote>(&project_root.value())) {
    remote->path = thread.cwd;
    timeline.set_image_origin(std::nullopt);
  } else {
    timeline.set_image_origin(thread.cwd);
  }

  // A blank provider or model keeps the session's value. This must precede the provider checks
  // below and the split, which all read provider_id.
  if (not_blank(thread.model_provider)) provider_id = thread.model_provider;
  if (not_blank(thread.model)) model_id = thread.model;
  if (provider_id == "pi") context_window = context_window_from_options(provider_options, "pi", model_id);
  if (thread.selection_mode) {
    model_picker_route = kelvo_base::to_json_string(kelvo_base::to_json(*thread.selection_mode));
    std::visit(
        [&](const auto& mode) {
          // A mode without a reasoning setting leaves the session's effort as it was.
          if (mode.reasoning) reasoning_effort = *mode.reasoning;
        },
        *thread.selection_mode);
  } else {
    model_picker_route.reset();
  }
  if (provider_id == kClaudeCodeBackend) {
    tokens_used = thread.usage ? thread.usage->total_tokens : 0;
    std::uint32_t context = 0;
    if (thread.turns) {
      // The context size comes from the newest turn that has usage, not from a sum over turns. It
      // stays 0 when no turn has any.
      for (auto turn = thread.turns->rbegin(); turn != thread.turns->rend(); ++turn) {
        if (!turn->usage) continue;
        const auto& usage = *turn->usage;
        // Without a context figure the larger of the total and prompt plus completion is used. The
        // sum is made in 64 bits and clamped: 4,000,000,000 + 500,000,000 gives 4,294,967,295
        // rather than wrapping round to 205,032,704.
        context = usage.context_tokens
                      ? *usage.context_tokens
                      : std::max(usage.total_tokens,
                                 saturating_u32(std::uint64_t{usage.prompt_tokens} + usage.completion_tokens));
        break;
      }
    }
    context_used = context;
  }

  // The title is the first that is not blank of name and preview; failing both, title_from_thread
  // looks for a user prompt among the turns below.
  if (thread.name && not_blank(*thread.name)) {
    thread_title = *thread.name;
  } else if (not_blank(thread.preview)) {
    thread_title = thread.preview;
  } else {
    thread_title.reset();
  }
  prompt_count = resume::message_count_from_thread(thread);
  if (!thread_title) thread_title = resume::title_from_thread(thread);

  // Only the newest turns that hold more than the 160 shown become items
  // now; the split needs no more than that to find its place.
  std::vector<kelvo_protocol::Turn> turns;
  // Empties `thread` of its turns, so the last completed turn, start time, usage, message count
  // and title must have been read by now.
  if (thread.turns) turns = std::move(*thread.turns);
  // Walks back over whole turns until more than 160 items are gathered. For turns of 100, 90 and
  // 80 items the sum goes 80, 170 and stops: two turns form the tail and the turn of 100 is held
  // back.
  std::size_t start = turns.size();
  std::size_t tail_items = 0;
  while (start > 0 && tail_items <= resume::kRecentItems) tail_items += turns[--start].items.size();
  std::size_t held_back = 0;
  for (std::size_t i = 0; i < start; ++i) held_back += turns[i].items.size();
  std::vector<kelvo_protocol::Turn> tail(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(start)),
                                         std::make_move_iterator(turns.end()));
  turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(start), turns.end());
  // Filled by the tail here and then kept in the paging state, so that held-back turns and server
  // pages are checked against what the tail already gave.
  resume::SeenTurns seen;
  std::vector<ResumeItem> items = resume::take_unseen_items(std::move(tail), active, seen);
  // Held-back turns count by their stored items, the tail by its projected ones: 170 projected and
  // 100 held back are reported as 270.
  const std::size_t total = items.size() + held_back;
  // For providers other than "pi" the shown part may begin right after the latest compaction
  // instead of at a fixed count.
  resume::SplitItems split = resume::split_resume_items(std::move(items), provider_id != "pi");

  resume::ResumeHistoryState state;
  state.older_items = std::move(split.older);
  state.unprojected_turns = std::move(turns);
  state.active_turn_id = active;
  state.cursor = std::move(cursor);
  state.seen_turns = std::move(seen);
  state.shown_count = split.recent.size();
  // The counter carries on from the old state and is then bumped. Starting again from zero could
  // give a number that a view has already seen, and the change would go unnoticed.
  state.generation = resume_history.generation;
  state.bump();
  // Replacing the whole state also drops a pending load of the previous thread, whose destructor
  // aborts the request, and clears the used cursors and the last load error.
  resume_history = std::move(state);

  for (ResumeItem& item : split.recent) restore_resume_item(std::move(item));

  // The word "recent" appears when a server cursor remains, because the total then covers just the
  // turns of this read.
  std::string summary = "resumed thread " + short_id(id) + " with " + std::to_string(total) + " " +
                        (resume_history.cursor ? "recent " : "") + "saved item" + (total == 1 ? "" : "s") + ".";
  timeline.push_notice(std::move(summary));
  if (resume_history.has_older()) timeline.push_notice("scroll up to load older saved items.");
  if (auto warning = resume::lifecycle_recovery_warning(id, lifecycle)) timeline.push_notice(std::move(*warning));
  // Done after the items and notices are in, so that the resumed thread opens with no item focused
  // and a fresh view.
  timeline.focus_item(std::nullopt);
  timeline.reset_view();
  push_event("resumed thread " + short_id(id));
}

void Session::restore_resume_item(ResumeItem resumed) {
  // An item type without a branch here adds nothing to the timeline, and the compiler does not
  // complain about it; a new type that should be visible needs its own branch.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, thread_items::UserMessage>) {
          // The turn guards' own prompts are the system's words, and not a
          // prompt to retry.
          if (v.images.empty() && timeline::is_harness_prompt(v.text.str())) {
            timeline.push_item(timeline::System{v.text.str()});
            return;
          }
          std::string display = file_context::display(v.text);
          std::vector<std::string> images;
          for (const auto& image : v.images) images.push_back(image.image_url);
          PendingPrompt prompt;
          prompt.display = display;
          prompt.text = v.text;
          prompt.images = v.images;
          prompt.id = next_prompt_id();
          last_submitted_prompt.emplace(std::move(prompt));
          timeline.restore_user(std::move(display), images, resumed.turn_id, nullptr);
        } else if constexpr (std::is_same_v<T, thread_items::AgentMessage>) {
          timeline.restore_assistant(std::move(v.text), std::move(v.phase), std::move(resumed.completion));
        } else if constexpr (std::is_same_v<T, thread_items::Reasoning>) {
          // The full reasoning content is preferred; the summary blocks stand in when there is
          // none. Text that is blank after joining adds no entry.
          const std::string text = resume::reasoning_blocks_text(v.content.empty() ? v.summary : v.content);
          if (not_blank(text)) timeline.push_reasoning_delta(text);
        } else if constexpr (std::is_same_v<T, thread_items::ToolExecution>) {
          // A call id the timeline already knows gets no second request entry, just its completion
          // below.
          if (!timeline.tool_index().contains(v.tool_call_id)) {
            record_tool_requested_with_id(v.tool_call_id, v.tool_name,
                                          v.input ? kelvo_base::to_json_string(*v.input) : std::string(), v.effect);
          }
          // A call still in progress keeps its request entry open, without a result.
          if (v.status != thread_items::ThreadItemStatus::InProgress) {
            // The output wins over the error text when both are stored; whether the call failed is
            // told by its status, not by which text was used.
            std::optional<std::string> result = v.output ? std::move(v.output) : std::move(v.error);
            record_tool_completed(v.tool_call_id, v.status == thread_items::ThreadItemStatus::Failed,
                                  std::move(result));
          }
        } else if constexpr (std::is_same_v<T, thread_items::RoutingDecision>) {
          timeline.push_notice(resume::routing_decision_summary(v));
        } else if constexpr (std::is_same_v<T, thread_items::Compaction>) {
          // Its summary is for the model; the user saw the compaction note.
        } else if constexpr (std::is_same_v<T, thread_items::Error>) {
          timeline.push_error(std::move(v.message));
        } else if constexpr (std::is_same_v<T, thread_items::Raw>) {
          if (v.payload.is_string() && not_blank(v.payload.get_string())) timeline.push_notice(v.payload.get_string());
        }
      },
      resumed.item);
}

// Serves older history from memory before asking the server: held-back turns are projected first,
// and a batch found that way is shown at once. A page is requested when that yields nothing, and
// poll_older_resume_page collects it later.
void Session::load_older_resume_history() {
  resume::ResumeHistoryState& state = resume_history;
  // The history belongs to the session's own thread, so nothing is loaded while another thread is
  // focused.
  if (focused_thread_id() != thread_id) return;
  // One request at a time: reaching the top again during a load does nothing.
  if (state.pending_load || !state.has_older()) return;
  state.load_error.reset();
  state.project_older(resume::kOlderBatch);
  if (!state.older_items.empty()) {
    // The items just older than the timeline's first one.
    const std::size_t take = std::min(resume::kOlderBatch, state.older_items.size());
    // The batch is cut from the end, where the newest items are. If a batch were 40 and 100 items
    // were held, items 60 to 99 would be shown and 0 to 59 kept.
    const auto cut = state.older_items.end() - static_cast<std::ptrdiff_t>(take);
    std::vector<ResumeItem> batch(std::make_move_iterator(cut), std::make_move_iterator(state.older_items.end()));
    state.older_items.erase(cut, state.older_items.end());
    prepend_resume_batch(std::move(batch));
    state.bump();
    return;
  }
  auto reading = read_older_page(client, thread_id, *state.cursor);
  // The start is taken from the session clock, the same clock poll_older_resume_page uses to
  // measure the time limit.
  state.pending_load.emplace(kelvo_base::spawn(std::move(reading)), clock->now());
}

// Returns true once a request has ended, whether with a page, a failure or a timeout, and false
// while none is pending or it still runs.
kelvo_base::Task<bool> Session::poll_older_resume_page() {
  resume::ResumeHistoryState& state = resume_history;
  if (!state.pending_load) co_return false;
  std::optional<std::string> failure;
  std::optional<kelvo_protocol::ThreadHistoryReadResult> page;
  // Looked at before the time limit, so a page that has arrived is used even if the limit has
  // passed too.
  if (state.pending_load->finished()) {
    // Taking the handle out first leaves the pending load empty, so the reset below aborts
    // nothing. It also frees the slot before join can throw.
    auto handle = state.pending_load->release();
    state.pending_load.reset();
    try {
      auto joining = handle.join();
      page = co_await std::move(joining);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  } else if (state.pending_load->timed_out(clock->now())) {
    // Destroying the load aborts the request that ran out of time.
    state.pending_load.reset();
    failure = "history request timed out";
  } else {
    co_return false;
  }
  state.bump();
  // A page for a thread no longer on display is of no use.
  if (focused_thread_id() != thread_id) co_return true;
  if (page) {
    try {
      apply_older_resume_page(std::move(*page));
      co_return true;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  const std::string text = "could not load older saved items: " + *failure;
  // The text kept for the view lasts until the next load begins or another thread is applied.
  if (features.history_note_in_view) {
    state.load_error = text;
  } else {
    record_error(text);
  }
  co_return true;
}

// Both checks throw before any paging state changes, so after such a failure the cursor still
// points at the same page and scrolling up can ask for it again.
void Session::apply_older_resume_page(kelvo_protocol::ThreadHistoryReadResult page) {
  resume::ResumeHistoryState& state = resume_history;
  if (!page.thread || page.thread->id != thread_id) throw kelvo_base::Error("thread history is unavailable");
  std::optional<std::string> next = resume::page_cursor(page.has_more, page.before);
  // Guards against pages that go round in circles. Suppose cursor A led to B: a page read with B
  // that names B again matches the current cursor, and one that names A is found among the used
  // ones.
  if (next && (next == state.cursor || state.used_cursors.contains(*next))) {
    throw kelvo_base::Error("history cursor did not advance");
  }
  if (state.cursor) state.used_cursors.insert(std::move(*state.cursor));
  state.cursor = std::move(next);
  std::vector<ResumeItem> items;
  if (page.thread->turns) {
    // Sharing seen_turns lets a page overlap what is already shown: known item ids are dropped. A
    // page without new items still moves the cursor on.
    items = resume::take_unseen_items(std::move(*page.thread->turns), page.thread->status.active_turn_id,
                                      state.seen_turns);
  }
  prepend_resume_batch(std::move(items));
}

void Session::prepend_resume_batch(std::vector<ResumeItem> batch) {
  // An empty batch leaves the timeline and shown_count alone.
  if (batch.empty()) return;
  resume_history.shown_count += batch.size();
  // The timeline keeps the lines on screen where they were: the rows the
  // new items take above them are added to its scroll offset.
  timeline.prepend_history(batch, history_services(), active_turn_id);
}

}  // namespace kelvo_tui::app
