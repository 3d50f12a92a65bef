// The Pi backend's commands as the dispatcher runs them: /branch (and the
// branch the palette's picker asks for), /queue-mode, /queue-clear and the
// queue restore, /pi-automation, /stats, /rename and /export. Each talks to
// the UI's current thread; what it shows goes to the timeline.
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/session.hpp"
#include "kelvo_protocol/thread_backend_records.hpp"
#include "kelvo_protocol/threads_records.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/slash/pi.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

// Runs the Pi commands against the thread the UI is on: run_pi_command trims the arguments and
// passes them to one handler per name. A handler checks its arguments, starts a request in the
// background and returns without awaiting the answer, so Outcome::Done does not mean that the
// server agreed. The answer callbacks change the Session later: timeline lines, the title, the
// palette, the composer or the thread itself. A branch typed as an argument and one picked in the
// palette meet in branch_pi_thread, so its checks hold for both.
struct PiBranchPointsAnswer {
  std::vector<kelvo_api::backend::BackendBranchPoint> points;
};
constexpr auto json_record(kelvo_base::JsonTag<PiBranchPointsAnswer>) {
  return kelvo_base::record<PiBranchPointsAnswer>("ThreadBranchPointsResult",
                                                  kelvo_base::field("points", &PiBranchPointsAnswer::points));
}

struct PiStatsAnswer {
  kelvo_api::backend::BackendSessionStats stats;
};
constexpr auto json_record(kelvo_base::JsonTag<PiStatsAnswer>) {
  return kelvo_base::record<PiStatsAnswer>("ThreadStatsResult", kelvo_base::field("stats", &PiStatsAnswer::stats));
}

// Gives the same words that /queue-mode takes as its second argument, so a printed mode can be
// typed back. Any value other than OneAtATime reads as "all".
const char* pi_queue_mode_name(kelvo_api::backend::queue::BackendQueueMode mode) {
  return mode == kelvo_api::backend::queue::BackendQueueMode::OneAtATime ? "one-at-a-time" : "all";
}

// Parameters for the requests that need nothing but a thread id: the branch points, the two
// settings reads, the stats and the export.
kelvo_base::Json pi_thread_params(const std::string& thread_id) {
  kelvo_protocol::ThreadIdParamsOf<"ThreadIdParams"> params;
  params.thread_id = thread_id;
  return kelvo_base::to_json(params);
}

// With an argument this branches at once; without one it fetches the branch points and opens the
// picker. "/branch clone" passes no entry id and so clones, while "/branch e7" passes "e7" as the
// prompt to branch before. Done is returned even if branch_pi_thread refuses, because that
// function has already recorded the error.
kelvo_base::Task<Outcome> pi_branch(Session& app, std::string args) {
  if (!args.empty()) {
    // Sent as typed: the server knows its saved prompts, the UI does not.
    std::optional<std::string> entry;
    if (args != "clone") entry = std::move(args);
    auto branching = branch_pi_thread(app, app.thread_id, std::move(entry));
    co_await std::move(branching);
    co_return Outcome::Done;
  }
  if (app.active_turn_id) {
    app.record_error("Wait for the active Pi turn before branching.");
    co_return Outcome::Done;
  }
  // The callback keeps the id that was asked about, not the one current when the answer comes. The
  // entries carry it, and branch_pi_thread compares it with app.thread_id when one is chosen, so a
  // picker that outlived a thread change is refused.
  const std::string thread = app.thread_id;
  app.send_in_background("thread/branch_points", make_request("thread/branch_points", pi_thread_params(thread)),
                         decoded_answer<PiBranchPointsAnswer>(
                             "thread/branch_points", [thread](Session& app, PiBranchPointsAnswer answer) {
                               // The picker is the palette on its own entries, the clone entry selected.
                               app.close_palette();
                               // These fields are filled after close_palette, so nothing it resets
                               // can undo them. The query is emptied because text left from an
                               // earlier search does not belong to these entries.
                               app.provider_menu_open = false;
                               app.palette_query.clear();
                               app.palette_source_filter = "pi-branches";
                               app.palette_entries = forks::pi_branch_entries(thread, answer.points);
                               app.palette_list_state.selected = 0;
                               app.palette_open = true;
                             }));
  co_return Outcome::Done;
}

// Reading and setting differ in method and parameters but share one answer type and one callback.
// The printed line therefore shows the modes the server reports, not the ones asked for: "steering
// all" sends a change for steering alone, and the answer still prints both queues.
kelvo_base::Task<Outcome> pi_queue_mode(Session& app, std::string args) {
  std::string method = "thread/queue_modes";
  kelvo_base::Json params;
  if (args.empty()) {
    params = pi_thread_params(app.thread_id);
  } else {
    std::optional<kelvo_api::backend::queue::BackendQueueModesUpdate> update = thread_queue::parse_update(args);
    if (!update) {
      app.record_error("Usage: /queue-mode [steering|follow-up all|one-at-a-time]");
      co_return Outcome::Usage;
    }
    method = "thread/set_queue_modes";
    kelvo_protocol::ThreadSetQueueModesParams set;
    set.thread_id = app.thread_id;
    set.modes = *update;
    params = kelvo_base::to_json(set);
  }
  app.send_in_background(
      method, make_request(method, std::move(params)),
      decoded_answer<kelvo_protocol::ThreadQueueModesResult>(
          method, [](Session& app, const kelvo_protocol::ThreadQueueModesResult& result) {
            app.timeline.push_system(std::string("Pi queue modes: steering ") +
                                     pi_queue_mode_name(result.modes.steering_mode) + ", follow-up " +
                                     pi_queue_mode_name(result.modes.follow_up_mode) + ".");
          }));
  co_return Outcome::Done;
}

kelvo_base::Task<Outcome> pi_queue_clear(Session& app, std::string args) {
  if (!args.empty()) {
    app.record_error("Usage: /queue-clear");
    co_return Outcome::Usage;
  }
  // The request has to name a turn, so without one nothing is sent. This check also covers the
  // dereference of active_turn_id below.
  if (!app.active_turn_id) {
    app.timeline.push_system("No active Pi turn.");
    co_return Outcome::Done;
  }
  // The active turn runs on the main thread, so that is the thread asked;
  // a focused team member's thread would not know the turn id.
  kelvo_protocol::TurnClearQueueParams params;
  params.thread_id = app.thread_id;
  params.expected_turn_id = *app.active_turn_id;
  app.send_in_background("turn/clear_queue", make_request("turn/clear_queue", kelvo_base::to_json(params)),
                         decoded_answer<kelvo_protocol::TurnClearQueueResult>(
                             "turn/clear_queue", [](Session& app, const kelvo_protocol::TurnClearQueueResult& result) {
                               // restore_pi_queue says nothing when it gets no text, so two empty
                               // queues are reported here instead.
                               if (result.cleared_queue.steering.empty() && result.cleared_queue.follow_up.empty()) {
                                 app.timeline.push_system("Pi's native queues are empty.");
                               } else {
                                 restore_pi_queue(app, result.cleared_queue);
                               }
                             }));
  co_return Outcome::Done;
}

// Works like pi_queue_mode: no argument reads the settings, two valid words change one of them,
// and both answers are printed by the same callback. The retry setting may be absent from an
// answer, which settings_text words as not reported.
kelvo_base::Task<Outcome> pi_automation(Session& app, std::string args) {
  std::string method = "thread/automation_settings";
  kelvo_base::Json params;
  if (args.empty()) {
    params = pi_thread_params(app.thread_id);
  } else {
    std::optional<kelvo_api::backend::automation::BackendAutomationUpdate> update = thread_automation::parse_update(args);
    if (!update) {
      app.record_error("Usage: /pi-automation [compaction|retry on|off]");
      co_return Outcome::Usage;
    }
    method = "thread/set_automation_settings";
    kelvo_protocol::ThreadSetAutomationSettingsParams set;
    set.thread_id = app.thread_id;
    set.settings = *update;
    params = kelvo_base::to_json(set);
  }
  app.send_in_background(method, make_request(method, std::move(params)),
                         decoded_answer<kelvo_protocol::ThreadAutomationSettingsResult>(
                             method, [](Session& app, const kelvo_protocol::ThreadAutomationSettingsResult& result) {
                               app.timeline.push_system(thread_automation::settings_text(
                                   result.settings.auto_compaction_enabled, result.settings.auto_retry_enabled));
                             }));
  co_return Outcome::Done;
}

// Takes no arguments; run_pi_command has already trimmed them, so trailing blanks after the
// command do not count as one.
kelvo_base::Task<Outcome> pi_stats(Session& app, std::string args) {
  if (!args.empty()) {
    app.record_error("Usage: /stats");
    co_return Outcome::Usage;
  }
  app.send_in_background("thread/stats", make_request("thread/stats", pi_thread_params(app.thread_id)),
                         decoded_answer<PiStatsAnswer>("thread/stats", [](Session& app, const PiStatsAnswer& answer) {
                           app.timeline.push_system(thread_stats::format_pi_stats(answer.stats));
                         }));
  co_return Outcome::Done;
}

// The whole trimmed argument is the name, inner spaces included: "/rename my plan" asks for "my
// plan". The title changes in the answer callback, so it keeps its old text until the server
// confirms, and then takes the name the server returned.
kelvo_base::Task<Outcome> pi_rename(Session& app, std::string args) {
  if (args.empty()) {
    app.record_error("Usage: /rename <name>");
    co_return Outcome::Usage;
  }
  kelvo_protocol::ThreadRenameParams params;
  params.thread_id = app.thread_id;
  params.name = std::move(args);
  app.send_in_background(
      "thread/rename", make_request("thread/rename", kelvo_base::to_json(params)),
      decoded_answer<kelvo_protocol::ThreadRenameResult>(
          "thread/rename", [](Session& app, const kelvo_protocol::ThreadRenameResult& result) {
            // The stored name is the backend's; it reaches the title bar as plain text.
            std::string name = plain_text(result.name, false);
            // The message has to be built before the next line moves the name into the title.
            app.timeline.push_system("Renamed conversation to " + name + ".");
            app.thread_title = std::move(name);
          }));
  co_return Outcome::Done;
}

// The whole argument is the path, so a path with spaces needs no quotes. Its extension is checked
// before the request, so a mistyped path does not make the server build a document. The callback
// takes the raw Answer instead of using decoded_answer, because it has to await the file being
// written.
kelvo_base::Task<Outcome> pi_export(Session& app, std::string path) {
  if (!thread_export::has_html_extension(path)) {
    app.record_error("Usage: /export <file.html>");
    co_return Outcome::Usage;
  }
  // This callback is a coroutine, and `path` lives in the lambda object rather than in the
  // coroutine's frame. The lambda object must therefore stay alive until the save has finished,
  // since the messages after the await still read it.
  app.send_in_background(
      "thread/export", make_request("thread/export", pi_thread_params(app.thread_id)),
      [path](Session& app, Answer answer) -> kelvo_base::Task<void> {
        std::string html;
        try {
          // The document is taken out of the answer, not copied: it holds the whole
          // conversation.
          kelvo_base::Json result = take_result(answer.take());
          // Both pointers lead into `result`, which ends with this try block, so the text is moved
          // to the outer `html` before that. An absent field and one that is not a string give the
          // same error.
          kelvo_base::Json* html_value = result.find("html");
          std::string* text = html_value != nullptr ? html_value->if_string() : nullptr;
          if (text == nullptr) throw kelvo_base::Error("missing field `html`");
          html = std::move(*text);
        } catch (const std::exception& error) {
          app.record_error(std::string("thread/export failed: ") + error.what());
          co_return;
        }
        // A second try block keeps a failed save apart from a failed request, so the error names
        // the path. Exporting twice to the same path ends here, because save_export refuses a file
        // that already exists.
        try {
          auto saving = thread_export::save_export(path, std::move(html));
          co_await std::move(saving);
        } catch (const std::exception& error) {
          app.record_error("Could not save " + path + ": " + error.what());
          co_return;
        }
        app.timeline.push_system("Saved HTML export to " + path + ".");
      });
  co_return Outcome::Done;
}

}  // namespace

// Trimming comes first because the handlers test for empty arguments and pi_branch compares with
// "clone" exactly.
kelvo_base::Task<Outcome> run_pi_command(Session& app, std::string name, std::string args) {
  args = std::string(kelvo_base::trim(args));
  if (name == "branch") {
    auto running = pi_branch(app, std::move(args));
    co_return co_await std::move(running);
  }
  if (name == "queue-mode") {
    auto running = pi_queue_mode(app, std::move(args));
    co_return co_await std::move(running);
  }
  if (name == "queue-clear") {
    auto running = pi_queue_clear(app, std::move(args));
    co_return co_await std::move(running);
  }
  if (name == "pi-automation") {
    auto running = pi_automation(app, std::move(args));
    co_return co_await std::move(running);
  }
  if (name == "stats") {
    auto running = pi_stats(app, std::move(args));
    co_return co_await std::move(running);
  }
  if (name == "rename") {
    auto running = pi_rename(app, std::move(args));
    co_return co_await std::move(running);
  }
  // No test guards this last case: "export" and any name not matched above end up here, so callers
  // must pass one of the seven names.
  auto running = pi_export(app, std::move(args));
  co_return co_await std::move(running);
}

// Every refusal comes before the request is built, so a refused branch leaves the UI and the
// server as they were. The thread id is checked again here because a palette entry can be run long
// after it was made.
kelvo_base::Task<void> branch_pi_thread(Session& app, std::string thread_id, std::optional<std::string> entry_id) {
  if (app.agent_backend != AgentBackendChoice::Pi || thread_id != app.thread_id) {
    app.record_error("The Pi branch picker no longer matches the current thread.");
    co_return;
  }
  if (app.prompt_queue.count_for(app.focused_thread_id()) > 0) {
    app.record_error("Finish or remove queued prompts before branching.");
    co_return;
  }
  // One switch of the UI's thread at a time: a second branch while one is
  // out would make Pi branch twice.
  if (app.background_request_pending(kThreadSwitchKey)) {
    app.record_error("Wait for the thread being opened before branching.");
    co_return;
  }
  kelvo_protocol::ThreadBranchParams params;
  params.thread_id = std::move(thread_id);
  // An empty optional asks for a clone of the whole thread; a value names the saved prompt to
  // branch before.
  params.from_turn_id = std::move(entry_id);
  // Until Pi answers, the UI stays on the thread branched from.
  app.send_in_background(
      std::string(kThreadSwitchKey), make_request("thread/branch", kelvo_base::to_json(params)),
      decoded_answer<kelvo_protocol::ThreadBranchResult>(
          "thread/branch", [](Session& app, kelvo_protocol::ThreadBranchResult result) {
            // The text is built first because the next line moves result.thread away, and its id
            // with it.
            const std::string message =
                "Branched into " + frame::truncate(plain_text(result.thread.id, false), 12) + " in the same workspace.";
            kelvo_protocol::Thread thread = std::move(result.thread);
            thread.turns.reset();
            app.apply_resumed_thread(std::move(thread), {}, std::nullopt);
            // The prompt and images that come back with the branch go into the composer and the
            // attachments after the switch, so they join the new thread's input and the user can
            // edit and resend them.
            if (result.prompt) app.composer.insert_text(plain_text(*result.prompt));
            for (kelvo_api::transcript::InputImage& image : result.images) {
              app.attachments.push_back(PromptAttachment::image(std::move(image.image_url)));
            }
            app.timeline.push_system(message);
            app.request_command_catalog();
          }));
}

// Steering texts come before follow-ups, with a blank line between texts. Blank texts are skipped,
// but trimming serves that test alone and kept texts stay as they were. With "draft" in the
// composer, steering {"a", " "} and follow-up {"b"} give "draft", "a" and "b", each separated by a
// blank line.
void restore_pi_queue(Session& app, const kelvo_api::backend::queue::BackendQueuedText& queued) {
  std::string joined;
  auto add = [&](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      if (kelvo_base::trim(text).empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += text;
    }
  };
  add(queued.steering);
  add(queued.follow_up);
  if (joined.empty()) return;
  const auto& lines = app.composer.lines();
  // insert_text writes at the cursor, which the user may have left in the middle of a draft, so
  // the cursor is first sent to the end of the last line. This relies on lines() holding at least
  // one line, since size() - 1 would wrap around on none.
  app.composer.set_cursor(lines.size() - 1, std::string::npos);
  if (!app.composer.is_empty()) app.composer.insert_text("\n\n");
  // Backend text: no control reaches the composer but line breaks and tabs.
  app.composer.insert_text(plain_text(joined));
  // The composer's text has changed, so a selection index that belonged to the old text is
  // dropped.
  app.slash_selection = 0;
  app.timeline.push_system("Restored unsent Pi queue text to the composer.");
}

}  // namespace kelvo_tui::app::slash
