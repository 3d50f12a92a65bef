// /fork: the current thread's workspace fork, its status and its removal.
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/thread_resume.hpp"
#include "kelvo_tui/app/timeline/history.hpp"

namespace kelvo_tui::app::slash {

namespace {

// Forks the current thread into a workspace of its own, reports on an existing fork and removes a
// fork's workspace. The argument text picks one of the three; an operation that needs the server
// awaits its request, turns a failure into a recorded error and logs the command either way. After
// a fork, the new thread is read back and put in place of the old one in the session, and only
// then is the summary written. Server text is reduced to one plain line before it is shown.
std::string short_thread(std::string_view id) { return frame::truncate(id, 12); }

std::string_view status_name(kelvo_api::forks::ForkStatus status) {
  switch (status) {
    case kelvo_api::forks::ForkStatus::Active: return "Active";
    case kelvo_api::forks::ForkStatus::Removed: return "Removed";
    case kelvo_api::forks::ForkStatus::Missing: return "Missing";
  }
  return "Active";
}

// Makes the forked thread the UI's current one with its stored history.
kelvo_base::Task<void> load_thread(Session& app, std::string thread_id) {
  // Nothing in the session changes until the read has succeeded. Both error exits below leave the
  // old thread, its timeline and its turn state in place.
  std::optional<kelvo_protocol::ThreadResumeResult> read;
  try {
    auto reading = read_thread(app.client, thread_id);
    read = co_await std::move(reading);
  } catch (const std::exception& error) {
    app.record_error(std::string("thread resume failed: ") + error.what());
    co_return;
  }
  if (!read) {
    app.record_error("thread not found: " + short_id(thread_id));
    co_return;
  }
  // The reference points into `read`, which must outlive each use of `thread` below.
  const kelvo_protocol::Thread& thread = *read->thread;
  app.thread_id = thread.id;
  app.timeline = make_timeline(app.timeline_settings, *app.clock);
  app.timeline.set_settings(app.timeline_settings.message_folding);
  app.prompt_admission.reset_rendered_thread(thread.id);
  // These values belong to the thread being left. A kept turn id would make the UI act as if that
  // turn ran in the new thread, and a kept goal would be shown as the new thread's. The turn ids
  // are filled again from the history below.
  app.active_turn_id.reset();
  app.last_completed_turn.reset();
  app.goal.reset();
  // A name that is not blank wins over the preview. With the name "  " and the preview "Fix the
  // parser", the title becomes "Fix the parser".
  if (thread.name && !kelvo_base::trim(*thread.name).empty()) {
    app.thread_title = *thread.name;
  } else if (!kelvo_base::trim(thread.preview).empty()) {
    app.thread_title = thread.preview;
  }
  app.prompt_count = message_item_count(thread);
  if (thread.turns) {
    std::vector<timeline::ResumeItem> page;
    for (const auto& turn : *thread.turns) {
      // One shared string holds the turn id for all items of the turn, so the id is not copied for
      // each item.
      const auto turn_ref = std::make_shared<const std::string>(turn.id);
      for (const auto& item : turn.items) page.push_back(timeline::ResumeItem{item, turn_ref, std::nullopt});
      // Later turns overwrite earlier ones. With t1 and t2 finished and t3 "inProgress",
      // `last_completed_turn` ends as t2 and `active_turn_id` as t3.
      if (turn.status == "inProgress") {
        app.active_turn_id = turn.id;
      } else {
        app.last_completed_turn = turn.id;
      }
    }
    // Runs after the loop, because it needs the complete page and the active turn id the loop
    // found.
    app.timeline.prepend_history(page, timeline::HistoryServices{}, app.active_turn_id);
  }
}

kelvo_base::Task<void> fork_status(Session& app) {
  try {
    kelvo_protocol::ThreadForkStatusParams params{app.thread_id};
    auto asking = call<kelvo_protocol::ThreadForkStatusResult>(app.client, "thread/fork_status",
                                                               kelvo_base::to_json(params));
    kelvo_protocol::ThreadForkStatusResult status = co_await std::move(asking);
    // Three cases are told apart: neither a fork nor a parent, a parent without a workspace fork,
    // and a fork. The first test ensures that the parent id has a value in the second branch,
    // where it is read unchecked.
    if (!status.fork && !status.parent_thread_id) {
      app.timeline.push_system(
          "This thread is not a fork. Use /fork <name> to fork the conversation into an isolated workspace fork (not "
          "a GitHub repository fork).");
    } else if (!status.fork) {
      app.timeline.push_system("This thread was forked from " + short_thread(*status.parent_thread_id) +
                               " but has no workspace fork.");
    } else {
      std::string text = plain_text(status.fork->provider_id, false) + " fork (" +
                         std::string(status_name(status.fork->status)) + ") at " +
                         plain_text(status.fork->workspace, false);
      // A fork record can come without a parent id, so the parent is checked again here.
      if (status.parent_thread_id) text += "\nForked from thread " + short_thread(*status.parent_thread_id);
      if (status.workspace_missing) {
        text += "\nwarning: the fork workspace is missing; restore it or run /fork remove <workspace-path>";
      }
      app.timeline.push_system(std::move(text));
    }
  } catch (const std::exception& error) {
    app.record_error(std::string("thread/fork_status failed: ") + error.what());
  }
  // Logged after a failure too, since the exception has been handled above.
  app.push_event("slash command: /fork status");
}

kelvo_base::Task<void> remove_fork_workspace(Session& app, std::string path) {
  // Without a path no request is sent; the user is told where to find it. The destructive request
  // goes out only when a path was typed.
  if (path.empty()) {
    app.timeline.push_system(
        "Removal is destructive and path-confirmed: run /fork status to see the exact workspace path, then /fork "
        "remove <workspace-path>.");
  } else {
    try {
      kelvo_protocol::ThreadRemoveForkParams params{app.thread_id, path};
      auto removing = call<kelvo_protocol::ThreadRemoveForkResult>(app.client, "thread/remove_fork",
                                                                   kelvo_base::to_json(params));
      kelvo_protocol::ThreadRemoveForkResult removed = co_await std::move(removing);
      // The workspace and branch shown come from the server's answer, not from the typed path; a
      // missing branch is shown as "-".
      app.timeline.push_system("Removed fork workspace " + plain_text(removed.fork.workspace, false) + " (" +
                               plain_text(removed.fork.provenance.branch.value_or("-"), false) +
                               " provenance kept).");
    } catch (const std::exception& error) {
      app.record_error(std::string("thread/remove_fork failed: ") + error.what());
    }
  }
  app.push_event("slash command: /fork remove");
}

kelvo_base::Task<void> fork_current_thread(Session& app, std::string name) {
  try {
    kelvo_protocol::ThreadForkParams params;
    params.thread_id = app.thread_id;
    // The whole argument is the name, spaces included: "/fork new parser" asks for a fork named
    // "new parser".
    params.name = name;
    auto forking = call<kelvo_protocol::ThreadForkResult>(app.client, "thread/fork", kelvo_base::to_json(params));
    kelvo_protocol::ThreadForkResult forked = co_await std::move(forking);
    // Loading comes before the summary is pushed, because load_thread replaces the timeline and
    // would take an earlier message with it.
    auto loading = load_thread(app, forked.thread.id);
    co_await std::move(loading);
    std::string text = "Forked conversation into " + short_thread(forked.thread.id) + " (" +
                       plain_text(forked.fork.provider_id, false) + " fork at " +
                       plain_text(forked.fork.workspace, false) + ").";
    for (const std::string& warning : forked.warnings) text += "\nwarning: " + plain_text(warning, false);
    text += "\nTool writes now happen in the fork workspace; /fork remove <workspace-path> cleans it up.";
    app.timeline.push_system(std::move(text));
  } catch (const std::exception& error) {
    app.record_error(std::string("thread/fork failed: ") + error.what());
  }
  app.push_event("slash command: /fork " + name);
}

}  // namespace

kelvo_base::Task<Outcome> run_fork(Session& app, std::string args) {
  const std::string text(kelvo_base::trim(args));
  if (text.empty() || text == "status") {
    auto reporting = fork_status(app);
    co_await std::move(reporting);
  } else if (text.starts_with("remove")) {
    // 6 is the length of "remove". "remove /work/a" leaves " /work/a", trimmed to "/work/a"; a
    // bare "remove" leaves an empty path, which brings up the instructions instead of a request.
    auto removing = remove_fork_workspace(app, std::string(kelvo_base::trim(std::string_view(text).substr(6))));
    co_await std::move(removing);
  } else {
    auto forking = fork_current_thread(app, text);
    co_await std::move(forking);
  }
  // The result is Done even after a failed request, so the dispatcher does not put the typed text
  // back.
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
