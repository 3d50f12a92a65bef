// /compact and /retry: a compaction of the current thread now, and the
// retained or last submitted prompt sent again.
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/threads_records.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/turn_recording.hpp"

namespace kelvo_tui::app::slash {

namespace {

// Handles two commands that act on the current conversation. Compaction goes out as a background
// request: its coroutine finishes at once, and a callback later decodes the answer and writes the
// notice or the error. A retry takes a prompt retained for the focused thread, or else the last
// one submitted, and hands it to the session's prepared start. Compaction shares a counter and a
// marked thread id with the rest of the session, so that one compaction is not announced twice.
struct ThreadCompactResult {
  bool compacted = false;
  std::optional<std::string> reason;
  std::uint32_t estimated_tokens_before = 0;
  std::uint32_t estimated_tokens_after = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadCompactResult>) {
  using kelvo_base::field;
  using R = ThreadCompactResult;
  return kelvo_base::record<R>("ThreadCompactResult", field("compacted", &R::compacted),
                               field("reason", &R::reason).skip_if_absent(),
                               field("estimatedTokensBefore", &R::estimated_tokens_before),
                               field("estimatedTokensAfter", &R::estimated_tokens_after));
}

}  // namespace

kelvo_base::Task<Outcome> run_compact(Session& app, std::string args) {
  const std::string hint(kelvo_base::trim(args));
  kelvo_protocol::ThreadCompactParams params;
  params.thread_id = app.thread_id;
  // With no turn running, the request still carries a turn id, the fixed text "slash-compact".
  params.turn_id = app.active_turn_id.value_or("slash-compact");
  if (!hint.empty()) params.preserve_hint = hint;
  // The callback compares this snapshot with the counter. If it was 3 here and is 4 when the
  // answer comes, the events have already told the compaction and the callback adds no notice; if
  // it is still 3, the callback writes it.
  const std::uint64_t recorded_before = app.compactions_recorded;
  const std::string thread_id = params.thread_id;
  // The answer writes the one notice: the compaction's own events, which
  // may come while the answer is out, stay silent.
  app.compaction_noted_thread = thread_id;
  // The callback holds copies, because this coroutine does not wait for the answer and its locals
  // may be gone by then.
  app.send_in_background(
      "thread/compact", make_request("thread/compact", kelvo_base::to_json(params)),
      [recorded_before, thread_id, hint](Session& app, Answer answer) -> kelvo_base::Task<void> {
        bool compacted = false;
        try {
          ThreadCompactResult result = decode_response<ThreadCompactResult>(answer.take());
          compacted = result.compacted;
          if (result.compacted && app.compactions_recorded != recorded_before) {
            // The runtime's events told it (a turn started meanwhile).
          } else if (result.compacted) {
            app.timeline.push_system(turn_recording::format_compaction_completed(
                result.estimated_tokens_before, result.estimated_tokens_after, std::nullopt));
          } else {
            app.timeline.push_system("Context compaction skipped: " +
                                     plain_text(result.reason.value_or("nothing to compact"), false) + ".");
          }
        } catch (const std::exception& error) {
          app.record_error(std::string("thread/compact failed: ") + error.what());
        }
        // Nothing compacted: no events of it will come for the mark to hold back.
        if (!compacted && app.compaction_noted_thread == thread_id) app.compaction_noted_thread.reset();
        app.push_event("slash command: /compact" + (hint.empty() ? std::string() : " " + hint));
        co_return;
      });
  co_return Outcome::Done;
}

kelvo_base::Task<Outcome> run_retry(Session& app, std::string args) {
  const std::string key = app.focused_thread_id();
  const std::string_view word = kelvo_base::trim(args);
  if (word == "discard") {
    if (app.prompt_admission.take_recovery(key)) {
      app.timeline.push_system("Discarded one retained input; queued follow-ups were preserved.");
      app.push_event("discarded retained input");
    } else {
      app.record_error("no retained input to discard");
    }
    co_return Outcome::Done;
  }
  if (!word.empty()) {
    app.record_error("usage: /retry [discard]");
    co_return Outcome::Usage;
  }
  // This test comes before the prompt is taken: taking removes it from the retained inputs, and an
  // early exit after that would lose it.
  if (app.active_turn_id) {
    app.record_error("retry unavailable while a turn is running; interrupt first.");
    co_return Outcome::Done;
  }
  std::optional<PendingPrompt> prompt = app.prompt_admission.take_recovery(key);
  // A retained input goes first. The last submission serves only when it names no thread or names
  // the focused one, so a prompt from another thread is not sent here.
  if (!prompt && app.last_submitted_prompt &&
      (!app.last_submitted_prompt->thread_id() || *app.last_submitted_prompt->thread_id() == key)) {
    prompt = app.last_submitted_prompt->prompt();
    // The resent copy gets an id of its own, apart from the first submission's.
    prompt->id = next_prompt_id();
  }
  if (!prompt) {
    app.record_error("nothing to retry yet.");
    co_return Outcome::Done;
  }
  app.push_event("slash command: /retry");
  if (app.prompt_dispatch_held()) {
    // The prompt has already been taken out, so it goes back to the front, where the next /retry
    // finds it first. A copy of the last submission becomes a retained input this way too.
    app.prompt_admission.restore_recovery_front(key, std::move(*prompt));
    app.record_error("retry is held until pending requests and settings settle");
    co_return Outcome::Done;
  }
  app.dispatch_prepared_start(std::move(*prompt));
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
