// The road of one prompt from the composer to a running turn: prepared,
// echoed, sent as "turn/start" from a task of its own, and collected by the
// loop; queued while its thread is busy, kept for /retry when it fails.
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_tui/app/background_requests.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/file_context.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/resume/projection.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/stored_images.hpp"

namespace kelvo_tui::app {

namespace {

// Counted from the moment the request's task was spawned; after that finish_turn_requests_if_ready
// aborts it and treats the prompt as failed.
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kFirstReceiptCheck = std::chrono::seconds(2);

std::vector<kelvo_protocol::TurnInputItem> pending_turn_input(std::string text,
                                                             std::vector<kelvo_api::transcript::InputImage> images) {
  // Text goes first, then the images in their order. An empty text adds no item, so a prompt of
  // images alone sends just those.
  std::vector<kelvo_protocol::TurnInputItem> input;
  if (!text.empty()) input.push_back({"text", std::move(text), std::nullopt, std::nullopt});
  for (auto& image : images) input.push_back({"image", std::nullopt, std::nullopt, std::move(image.image_url)});
  return input;
}

}  // namespace

bool Session::has_prepared_prompt() const {
  // Text of blanks alone counts as nothing, by the same trim that prepare_prompt uses.
  return !attachments.empty() || !kelvo_base::trim(composer.text()).empty();
}

// Leaves the composer and the attachments as they are, so that after a failure the user still has
// them and can try again.
std::optional<PendingPrompt> Session::prepare_prompt() {
  std::string typed(kelvo_base::trim(composer.text()));
  if (typed.empty() && attachments.empty()) return std::nullopt;
  PendingPrompt prompt;
  try {
    prompt.images = image_inputs_from_attachments(attachments);
  } catch (const std::exception& error) {
    timeline.push_error(std::string("image attachment failed: ") + error.what());
    return std::nullopt;
  }
  try {
    // The prompt carries three texts: `text` is sent to the server, `display` is echoed in the
    // timeline, and `typed` is what goes back into the composer if the server refuses the prompt.
    prompt.text = file_context::with_files(typed, attachments);
  } catch (const std::exception& error) {
    record_error(std::string("File attachment failed: ") + error.what());
    return std::nullopt;
  }
  if (roadmap) prompt.text = roadmap->state.prompt_context(prompt.text);
  prompt.display = transcript_message_with_image_attachments(typed, attachments);
  // Drawn after the steps that can fail, so a failed preparation uses up no id.
  prompt.id = next_prompt_id();
  for (const PromptAttachment& attachment : attachments) {
    // Only images attached as files have a path to preview; a pasted one gets its file in
    // queue_prepared_prompt.
    if (attachment.kind == PromptAttachment::Kind::File && attachment.is_image()) {
      prompt.image_paths.push_back(attachment.path);
    }
  }
  prompt.typed = std::move(typed);
  // Copied, not moved: prepare_prompt must leave the session's attachments whole, and
  // take_prepared_prompt clears them afterwards.
  prompt.attachments = attachments;
  return prompt;
}

void Session::clear_prepared_prompt() {
  attachments.clear();
  composer = composer::composer_textarea(theme);
  slash_selection = 0;
  mentions.popup.reset();
}

std::optional<PendingPrompt> Session::take_prepared_prompt() {
  std::optional<PendingPrompt> prompt = prepare_prompt();
  // Clears the composer only when a prompt came out, so nothing typed is lost to a failed
  // attachment.
  if (prompt) clear_prepared_prompt();
  return prompt;
}

void Session::queue_prepared_prompt(PendingPrompt prompt) {
  // Fixes the thread now, so that a later change of focus does not send the prompt elsewhere.
  if (!prompt.thread_id) prompt.thread_id = focused_thread_id();
  // A pasted image has no file yet; the queue's preview needs one.
  if (prompt.image_paths.empty() && !prompt.images.empty()) {
    // Only the first pasted image gets a file. When none can be stored the prompt is queued all
    // the same, without a path.
    if (auto stored = stored_images::cache_inline(prompt.images.front().image_url)) prompt.image_paths = {*stored};
  }
  prompt_queue.push(std::move(prompt));
  push_event(queue_status(prompt_queue.count_for(focused_thread_id())));
}

// Unlike submit_prompt this never steers: while a turn runs, can_dispatch_prompt is false and the
// prompt joins the queue.
kelvo_base::Task<void> Session::queue_or_start_current_prompt() {
  std::optional<PendingPrompt> prompt = take_prepared_prompt();
  if (!prompt) co_return;
  if (!can_dispatch_prompt()) {
    queue_prepared_prompt(std::move(*prompt));
    co_return;
  }
  start_prepared_prompt(std::move(*prompt));
}

void Session::start_prepared_prompt(PendingPrompt prompt) {
  const std::string focused = focused_thread_id();
  if (!prompt.thread_id) prompt.thread_id = focused;
  // A new prompt never overtakes prompts already waiting for its thread.
  if (can_dispatch_prompt() && *prompt.thread_id == focused && prompt_queue.count_for(focused) == 0) {
    dispatch_prepared_start(std::move(prompt));
  } else {
    queue_prepared_prompt(std::move(prompt));
  }
}

// What keeps the focused thread from taking a new turn: a running turn, a request not yet
// collected, a start not yet confirmed, or an open menu or dialog. Retained prompts are left to
// can_dispatch_prompt.
bool Session::prompt_dispatch_held() const {
  if (active_turn_id) return true;
  const std::string& focused = focused_thread_id();
  for (const PendingTurnRequest& request : pending_turn_requests) {
    // A steer in flight holds the thread just as a start does.
    if (request.thread_id == focused) return true;
  }
  if (prompt_admission.accepted(focused) != nullptr) return true;
  return palette_open || provider_menu_open || confirm_dialog || user_input_dialog || plan_exit;
}

bool Session::can_dispatch_prompt() const {
  if (prompt_dispatch_held()) return false;
  // A failed prompt kept for this thread blocks new ones until it is taken out, so that later
  // prompts do not run ahead of it.
  return !prompt_admission.has_recovery(focused_thread_id());
}

void Session::render_submitted_prompt(const PendingPrompt& prompt, bool steer) {
  const KeptPrompt& kept = last_submitted_prompt.emplace(prompt);
  // A prompt sent again, such as a steer that was refused and queued, is not echoed or counted
  // twice and keeps its first place in the echo order. It still becomes last_submitted_prompt
  // above.
  if (!prompt_admission.mark_rendered(focused_thread_id(), prompt.id)) return;
  prompt_admission.record_render_order(prompt.id);
  timeline.push_prompt(steer ? kelvo_base::SharedText("steer: " + prompt.display) : kept.display());
  if (!prompt.image_paths.empty() && !timeline.items().empty()) {
    // The previews go to the last timeline item, so this must directly follow push_prompt.
    timeline.attach_image_previews(timeline.items().size() - 1, prompt.image_paths);
    timeline.invalidate_render_cache();
  }
  // Stops at the largest value instead of wrapping to 0.
  if (submitted_prompt_count != UINT64_MAX) ++submitted_prompt_count;
  if (!title_preview) title_preview = resume::title_from_prompt(prompt.display);
  if (!thread_title) thread_title = resume::title_from_prompt(prompt.display);
  if (prompt_count != UINT64_MAX) ++prompt_count;
}

// Does not ask whether the thread is free; both callers here check can_dispatch_prompt first.
void Session::dispatch_prepared_start(PendingPrompt prompt) {
  const std::string target = focused_thread_id();
  if (!prompt.thread_id) prompt.thread_id = target;
  render_submitted_prompt(prompt, false);
  kelvo_protocol::TurnStartParams params;
  params.thread_id = target;
  // Text and images are copied into the request, because the prompt itself is kept with the
  // pending entry in case it must be queued or retained.
  params.input = pending_turn_input(prompt.text, prompt.images);
  params.policy_mode = policy_mode;
  auto request = make_request("turn/start", kelvo_base::to_json(params), "prompt-" + std::to_string(prompt.id));
  PendingTurnRequest pending;
  pending.thread_id = target;
  pending.prompt = std::move(prompt);
  pending.started_at = clock->now();
  pending.method = "turn/start";
  pending.task = kelvo_base::spawn(owned_request(client, std::move(request)));
  // From here until finish_turn_requests_if_ready takes the entry out, it holds the thread through
  // prompt_dispatch_held.
  pending_turn_requests.push_back(std::move(pending));
}

void Session::steer_prepared_prompt(PendingPrompt prompt) {
  const std::string target = focused_thread_id();
  if (!prompt.thread_id) prompt.thread_id = target;
  // Only the main thread's running turn is the one `active_turn_id` names; a
  // prompt for another focused thread takes the start-or-queue road.
  if (!active_turn_id || target != thread_id) {
    start_prepared_prompt(std::move(prompt));
    return;
  }
  // Copied, since active_turn_id may name another turn by the time the answer is collected. The
  // refusal handling compares against this value.
  const std::string expected = *active_turn_id;
  if (*prompt.thread_id != target || palette_open || confirm_dialog || provider_menu_open || user_input_dialog) {
    queue_prepared_prompt(std::move(prompt));
    return;
  }
  render_submitted_prompt(prompt, true);
  kelvo_protocol::TurnSteerParams params;
  params.thread_id = target;
  params.expected_turn_id = expected;
  params.input = pending_turn_input(prompt.text, prompt.images);
  auto request = make_request("turn/steer", kelvo_base::to_json(params), "prompt-" + std::to_string(prompt.id));
  PendingTurnRequest pending;
  pending.thread_id = target;
  pending.prompt = std::move(prompt);
  pending.expected_turn_id = expected;
  pending.started_at = clock->now();
  pending.method = "turn/steer";
  pending.task = kelvo_base::spawn(owned_request(client, std::move(request)));
  pending_turn_requests.push_back(std::move(pending));
}

kelvo_base::Task<void> Session::submit_prompt() {
  // A "/name" of the catalogue runs as a slash command (app/slash/).
  {
    auto commanding = submit_slash_command();
    if (co_await std::move(commanding)) co_return;
  }
  // While another thread is being opened the prompt would go to the one
  // being left: it stays in the composer until the switch is in.
  if (background_request_pending(kThreadSwitchKey) &&
      (!kelvo_base::trim(composer.text()).empty() || !attachments.empty())) {
    record_error("Wait for the thread being opened before sending.");
    co_return;
  }
  // "!command" with no running turn and nothing attached runs in the
  // project folder; during a turn the whole text steers it.
  if (!active_turn_id && attachments.empty()) {
    // The command has its own string by now, so the composer can be emptied before the command
    // runs.
    if (std::optional<std::string> command = composer::shell_command_from_input(composer.text())) {
      composer = composer::composer_textarea(theme);
      auto running = run_composer_shell_command(std::move(*command));
      co_await std::move(running);
      co_return;
    }
  }
  // Comes after the early returns above, so a submission stopped there leaves its text in the
  // composer.
  std::optional<PendingPrompt> prompt = take_prepared_prompt();
  if (!prompt) co_return;
  if (active_turn_id) {
    steer_prepared_prompt(std::move(*prompt));
  } else {
    start_prepared_prompt(std::move(*prompt));
  }
}

// Collects the requests that are done or out of time and settles each prompt: taken, back in the
// composer, back in the queue, or kept for /retry. Returns true when at least one was collected,
// whatever its result.
kelvo_base::Task<bool> Session::finish_turn_requests_if_ready() {
  bool handled = false;
  std::size_t at = 0;
  while (at < pending_turn_requests.size()) {
    const bool ready = pending_turn_requests[at].task.is_finished() ||
                       clock->now() - pending_turn_requests[at].started_at >= kRequestLimit;
    if (!ready) {
      ++at;
      continue;
    }
    // Taken out of the list before the first co_await, because other code may change the list
    // while this waits. The index stays: after B leaves [A, B, C] at index 1, C stands there and
    // is looked at next.
    PendingTurnRequest request = std::move(pending_turn_requests[at]);
    pending_turn_requests.erase(pending_turn_requests.begin() + static_cast<std::ptrdiff_t>(at));
    handled = true;
    // An aborted task is still joined below, and an exception from that join becomes the error
    // text.
    if (!request.task.is_finished()) request.task.abort();

    std::optional<std::string> error;
    bool refused_steer = false;
    bool refused_unstored = false;
    std::optional<std::string> turn_id;
    std::optional<kelvo_protocol::JsonRpcResponse> response;
    try {
      auto joining = request.task.join();
      response = co_await std::move(joining);
    } catch (const std::exception& failure) {
      error = std::string("request task failed: ") + failure.what();
    }
    if (response) {
      // Read before decode_response, which takes the response over.
      refused_steer = request.method == "turn/steer" && request.expected_turn_id && response->error &&
                      response->error->message.find("no active turn to steer") != std::string::npos;
      // Params refused: the server stored nothing of the prompt.
      refused_unstored =
          !refused_steer && response->error && response->error->code == kelvo_protocol::rpc_code::kInvalidParams;
      try {
        // From here on either turn_id or error is set, which is why the failure paths below may
        // read *error without a check. The answer to a steer is decoded as the same type.
        turn_id = decode_response<kelvo_protocol::TurnStartResult>(std::move(*response)).turn_id;
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    }

    if (turn_id) {
      if (request.expected_turn_id) continue;  // the steer was taken
      // The turn can end before its answer is collected. Recording it now would hold the thread
      // for a turn that is already over.
      if (prompt_admission.completed(request.thread_id, *turn_id)) continue;
      // The turn is already known to be running, so there is nothing left to confirm.
      if (request.thread_id == focused_thread_id() && active_turn_id == turn_id) continue;
      // Holds the thread until the turn is seen to begin or end; the first read that checks it is
      // due 2 seconds from now.
      prompt_admission.record_accepted(request.thread_id, AcceptedStart{*turn_id, clock->now() + kFirstReceiptCheck});
      continue;
    }

    const bool focused = request.thread_id == focused_thread_id();
    // Only an empty composer is filled, so anything typed since the prompt was sent is not
    // overwritten. In the other case the prompt is retained below.
    if (refused_unstored && focused && !has_prepared_prompt()) {
      // Back in the composer as typed and attached, to be changed and sent
      // again; no /retry is needed for a prompt the server never kept.
      composer = composer::composer_textarea(theme);
      composer.insert_text(request.prompt.typed);
      attachments = std::move(request.prompt.attachments);
      record_error(std::string(request.method) + " refused: " + *error + ". The prompt is back in the composer.");
      continue;
    }
    // True once per prompt: a second refused steer of the same prompt goes to the retained ones
    // instead of round the queue again. The order of the operands matters, as mark_requeued must
    // not run for other failures.
    const bool first_refusal = refused_steer && prompt_admission.mark_requeued(request.prompt.id);
    // The server knows no running turn, so the one shown here is stale and would hold the thread
    // for good. A turn that has replaced it meanwhile is left alone.
    if (focused && refused_steer && active_turn_id == request.expected_turn_id) {
      active_turn_id.reset();
      turn_timer.clear();
      reset_active_turn_counters();
      progress.current = TerminalProgress::Failed;
    }
    std::string notice;
    if (first_refusal) {
      // Back among its thread's waiting prompts, in the order they were echoed.
      const std::uint64_t own = prompt_admission.render_order(request.prompt.id).value_or(UINT64_MAX);
      // The end of the queue, used when no waiting prompt of this thread was echoed later.
      std::size_t position = prompt_queue.prompts.size();
      for (std::size_t i = 0; i < prompt_queue.prompts.size(); ++i) {
        const PendingPrompt& queued = prompt_queue.prompts[i];
        if (queued.thread_id != request.prompt.thread_id) continue;
        // Prompts never echoed count as the latest: with orders 4 and none waiting, a refused
        // prompt of order 6 goes between them. Prompts of other threads are passed over.
        if (prompt_admission.render_order(queued.id).value_or(UINT64_MAX) > own) {
          position = i;
          break;
        }
      }
      prompt_queue.insert(position, std::move(request.prompt));
      notice = "Follow-up retained for the next turn.";
    } else {
      // Until this prompt is taken out again, can_dispatch_prompt refuses new prompts for its
      // thread.
      prompt_admission.retain_recovery(request.thread_id, std::move(request.prompt));
      notice = "Input retained; inspect history before /retry if acceptance is uncertain, or /retry discard to drop it.";
    }
    std::string message = std::string(request.method) + " failed: " + *error + ". " + notice;
    // The error goes where its thread is shown: the focused view, else the team member's own
    // timeline, else the session's errors with the thread named.
    if (focused) {
      record_error(std::move(message));
    } else if (TimelineState* member = team_timeline_for_thread_mut(request.thread_id)) {
      member->push_error(std::move(message));
    } else {
      record_error("thread " + request.thread_id + ": " + message);
    }
  }
  co_return handled;
}

kelvo_base::Task<bool> Session::submit_next_queued_prompt() {
  // Attached to a daemon, it starts queued prompts itself.
  if (desktop_queue::in_use(*this)) {
    auto syncing = desktop_queue::sync(*this);
    co_return co_await std::move(syncing);
  }
  // Asked before the pop, so a prompt that cannot be sent yet stays in its place in the queue.
  if (!can_dispatch_prompt()) co_return false;
  std::optional<PendingPrompt> next = prompt_queue.pop_front_for(focused_thread_id());
  if (!next) co_return false;
  // Sends one prompt per call; its pending request then holds the thread, so the next one waits
  // for the outcome.
  dispatch_prepared_start(std::move(*next));
  co_return true;
}

void Session::reset_active_turn_counters() {
  turn_prompt_tokens = 0;
  turn_completion_tokens = 0;
  turn_total_tokens = 0;
  // Emptied rather than set to 0, so that no count at all stays distinct from a count of zero.
  turn_reasoning_tokens.reset();
  working_status = WorkingStatus();
}

}  // namespace kelvo_tui::app
