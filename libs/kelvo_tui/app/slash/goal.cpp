// /goal: show, set or replace, edit, pause, resume and clear the current
// thread's goal. The goal requests live here until the goals module of the
// terminal UI offers them.
#include "kelvo_api/goals.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_work.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

using kelvo_api::goals::ThreadGoal;
using kelvo_api::goals::ThreadGoalStatus;

// Reads and changes the current thread's goal through the app server. The session caches the goal
// from the latest successful answer, and the summary is written from that cache. A new objective
// is checked locally, then the current goal is read, and the objective either replaces it at once
// or waits in a confirmation dialog. A replacement clears the old goal before setting the new one
// and tries to set the old one again if that fails. Request errors are recorded where they occur,
// so callers go on without handling exceptions.
std::string status_text(ThreadGoalStatus status) {
  return kelvo_base::to_json(status).get_string();
}

std::string goal_summary(const std::optional<ThreadGoal>& goal) {
  if (!goal) return "No goal set.";
  // The budget is shown only when there is one: 1200 tokens used of 5000 gives "1200/5000 tokens",
  // and without a budget "1200 tokens".
  std::string usage = std::to_string(goal->tokens_used);
  if (goal->token_budget) usage += "/" + std::to_string(*goal->token_budget);
  usage += " tokens";
  std::string hints;
  // The hints follow what makes sense for the status: pause for an active goal, resume for one
  // that is paused, blocked or usage-limited. A budget-limited or complete goal is offered
  // neither; editing it sets it active again, see edit_goal.
  switch (goal->status) {
    case ThreadGoalStatus::Active: hints = "/goal edit, /goal pause, /goal clear"; break;
    case ThreadGoalStatus::Paused:
    case ThreadGoalStatus::Blocked:
    case ThreadGoalStatus::UsageLimited: hints = "/goal edit, /goal resume, /goal clear"; break;
    case ThreadGoalStatus::BudgetLimited:
    case ThreadGoalStatus::Complete: hints = "/goal edit, /goal clear"; break;
  }
  // Why the runtime stopped it, when it did: read again after a restart.
  const std::string why = goal->status_reason ? "\nWhy: " + plain_text(*goal->status_reason) + "." : "";
  return "Goal " + status_text(goal->status) + ": " + plain_text(goal->objective) + why + "\nUsage: " + usage +
         ", " + std::to_string(goal->time_used_seconds) + "s elapsed.\nCommands: " + hints + ".";
}

// Shared by the get and clear requests, which need nothing but the thread id.
kelvo_base::Json thread_params(const Session& app) {
  kelvo_base::JsonObject params;
  params.insert_or_assign("threadId", kelvo_base::Json(app.thread_id));
  return kelvo_base::Json(std::move(params));
}

// "thread/goal/get" into the cache; false (reported) on failure.
kelvo_base::Task<bool> read_goal(Session& app) {
  try {
    auto reading = call<kelvo_protocol::ThreadGoalGetResult>(app.client, "thread/goal/get", thread_params(app));
    kelvo_protocol::ThreadGoalGetResult result = co_await std::move(reading);
    // An answer without a goal is a success too: it empties the cache and gives true. Callers must
    // therefore test `app.goal` as well as the result.
    app.goal = std::move(result.goal);
    co_return true;
  } catch (const std::exception& error) {
    app.record_error(std::string("thread/goal/get failed: ") + error.what());
    co_return false;
  }
}

// "thread/goal/set"; on success the cache and the summary follow the answer.
kelvo_base::Task<void> set_goal(Session& app, kelvo_protocol::ThreadGoalSetParams params, std::string failure) {
  // `failure` is the start of the error line, colon and space included. Pausing and resuming share
  // this one request, and the prefix tells the user which of them failed.
  try {
    auto setting = call<kelvo_protocol::ThreadGoalSetResult>(app.client, "thread/goal/set", kelvo_base::to_json(params));
    kelvo_protocol::ThreadGoalSetResult result = co_await std::move(setting);
    app.goal = std::move(result.goal);
    app.timeline.push_system(goal_summary(app.goal));
  } catch (const std::exception& error) {
    app.record_error(failure + error.what());
  }
}

kelvo_base::Task<void> update_goal_objective(Session& app, std::string objective, ThreadGoalStatus status) {
  kelvo_protocol::ThreadGoalSetParams params;
  params.thread_id = app.thread_id;
  params.objective = std::string(kelvo_base::trim(objective));
  // The status is sent along with the objective, so the caller decides whether an edit keeps the
  // goal's state or makes it active.
  params.status = status;
  auto setting = set_goal(app, std::move(params), "thread/goal/set failed: ");
  co_await std::move(setting);
}

kelvo_base::Task<void> set_goal_status(Session& app, std::string label, ThreadGoalStatus status) {
  kelvo_protocol::ThreadGoalSetParams params;
  params.thread_id = app.thread_id;
  // The objective stays unset, as this request is meant to change the status alone.
  params.status = status;
  auto setting = set_goal(app, std::move(params), "thread/goal/" + label + " failed: ");
  co_await std::move(setting);
}

kelvo_base::Task<void> clear_goal(Session& app) {
  try {
    auto clearing = call<kelvo_protocol::ThreadGoalClearResult>(app.client, "thread/goal/clear", thread_params(app));
    kelvo_protocol::ThreadGoalClearResult result = co_await std::move(clearing);
    // The cache is emptied on any successful answer, also when the server had no goal to clear;
    // `cleared` only picks the message.
    app.goal.reset();
    app.timeline.push_system(result.cleared ? "Goal cleared." : "No goal to clear.");
  } catch (const std::exception& error) {
    app.record_error(std::string("thread/goal/clear failed: ") + error.what());
  }
}

kelvo_base::Task<void> edit_goal(Session& app, std::string rest) {
  auto reading = read_goal(app);
  // The goal is read afresh, since both the text offered for editing and the status kept below
  // come from it. A failed read has already been reported.
  if (!co_await std::move(reading)) co_return;
  if (!app.goal) {
    app.timeline.push_system("No goal to edit.");
    co_return;
  }
  if (rest.empty()) {
    app.composer = composer::composer_textarea(app.theme);
    // A bare /goal edit only fills the composer with the full command. Sending that text comes
    // back here with the objective in `rest` and makes the change.
    app.composer.insert_text("/goal edit " + app.goal->objective);
    app.timeline.push_system("Editing goal objective.");
    co_return;
  }
  const ThreadGoalStatus current = app.goal->status;
  // An edit sets a finished or budget-limited goal active again and otherwise keeps the status:
  // Complete becomes Active, while Paused stays Paused.
  const ThreadGoalStatus status =
      current == ThreadGoalStatus::BudgetLimited || current == ThreadGoalStatus::Complete ? ThreadGoalStatus::Active
                                                                                           : current;
  auto updating = update_goal_objective(app, std::move(rest), status);
  co_await std::move(updating);
}

// True when the objective passes the checks every goal writer applies.
bool objective_ok(Session& app, std::string_view objective) {
  try {
    // The validator reports a refusal by throwing; its message is recorded as it is, and the
    // caller sees only false.
    kelvo_api::goals::validate_thread_goal_objective(objective);
    return true;
  } catch (const std::exception& error) {
    app.record_error(error.what());
    return false;
  }
}

kelvo_base::Task<Outcome> set_goal_objective(Session& app, std::string objective) {
  // Refused before any request: a text the server would refuse anyway is
  // given back to the composer instead of costing a round trip.
  if (!objective_ok(app, objective)) co_return Outcome::Usage;
  auto reading = read_goal(app);
  // A failed read ends as Done, not Usage: the arguments were fine and the error is already
  // recorded.
  if (!co_await std::move(reading)) co_return Outcome::Done;
  // With no goal, or a complete one, there is nothing left to protect, so the replacement runs
  // without asking. Any other status, paused ones included, opens the dialog.
  if (!app.goal || app.goal->status == ThreadGoalStatus::Complete) {
    auto replacing = replace_goal_objective(app, std::move(objective));
    co_await std::move(replacing);
    co_return Outcome::Done;
  }
  ConfirmDialogState dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::ReplaceGoal);
  // The objective waits in the dialog while this coroutine ends; the goal is unchanged until the
  // user confirms.
  dialog.goal_objective = std::move(objective);
  app.confirm_dialog = std::move(dialog);
  co_return Outcome::Done;
}

}  // namespace

kelvo_base::Task<bool> pause_goal_after_stop(Session& app) {
  // Decided from the cached goal, without asking the server first.
  if (!app.goal || app.goal->status != ThreadGoalStatus::Active) co_return false;
  auto pausing = set_goal_status(app, "pause", ThreadGoalStatus::Paused);
  co_await std::move(pausing);
  // True says that an active goal was found and a pause was requested, not that the server
  // accepted it; set_goal records a refusal.
  co_return true;
}

kelvo_base::Task<void> replace_goal_objective(Session& app, std::string objective) {
  // Checked here as well, because the confirmation's yes calls this function directly.
  if (!objective_ok(app, objective)) co_return;
  // A copy taken before the clear below empties the cache; it is the only record from which the
  // old goal can be set again.
  const std::optional<ThreadGoal> previous = app.goal;
  if (app.goal) {
    try {
      auto clearing = call<kelvo_protocol::ThreadGoalClearResult>(app.client, "thread/goal/clear", thread_params(app));
      co_await std::move(clearing);
      app.goal.reset();
    } catch (const std::exception& error) {
      app.record_error(std::string("thread/goal/replace failed: ") + error.what());
      // If the clear fails, no new goal is sent. The cache still holds the old one and nothing has
      // to be restored.
      co_return;
    }
  }
  // The message is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the restoring request below has to be awaited.
  std::string failure;
  try {
    kelvo_protocol::ThreadGoalSetParams params;
    params.thread_id = app.thread_id;
    params.objective = std::string(kelvo_base::trim(objective));
    params.status = ThreadGoalStatus::Active;
    auto setting = call<kelvo_protocol::ThreadGoalSetResult>(app.client, "thread/goal/set", kelvo_base::to_json(params));
    kelvo_protocol::ThreadGoalSetResult result = co_await std::move(setting);
    app.goal = std::move(result.goal);
    app.timeline.push_system(goal_summary(app.goal));
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Without a previous goal nothing was cleared, so a plain error is enough.
  if (!previous) {
    app.record_error("thread/goal/set failed: " + failure);
    co_return;
  }
  // The old goal is gone from the server by now: set it again rather than
  // leave the thread without the goal the user had.
  try {
    kelvo_protocol::ThreadGoalSetParams params;
    params.thread_id = app.thread_id;
    // Objective, status and any token budget are sent again. Tokens used and elapsed time are not
    // part of this request, and the cache takes whatever goal the server answers with.
    params.objective = previous->objective;
    params.status = previous->status;
    if (previous->token_budget) params.token_budget = previous->token_budget;
    auto setting = call<kelvo_protocol::ThreadGoalSetResult>(app.client, "thread/goal/set", kelvo_base::to_json(params));
    kelvo_protocol::ThreadGoalSetResult result = co_await std::move(setting);
    app.goal = std::move(result.goal);
    // Recorded as an error although the restore worked, since the objective the user asked for was
    // not set.
    app.record_error("thread/goal/replace failed: " + failure + "; the previous goal was restored");
  } catch (const std::exception& error) {
    // Here the cache stays empty, as the clear above left it, and the line carries both causes:
    // why the new goal failed and why the old one did not come back.
    app.record_error("thread/goal/replace failed: " + failure + "; the previous goal could not be restored: " +
                     error.what());
  }
}

kelvo_base::Task<Outcome> run_goal(Session& app, std::string args) {
  const std::string text(kelvo_base::trim(args));
  Outcome outcome = Outcome::Done;
  auto [action, rest] = split_first_word(text);
  if (text.empty()) {
    auto reading = read_goal(app);
    if (co_await std::move(reading)) app.timeline.push_system(goal_summary(app.goal));
  } else if (action == "edit") {
    auto editing = edit_goal(app, rest);
    // "pause", "resume" and "clear" count as actions only when they stand alone. "/goal pause"
    // pauses, while "/goal pause the rollout" falls through to the last branch and sets that whole
    // text as the objective.
    co_await std::move(editing);
  } else if (action == "pause" && rest.empty()) {
    auto pausing = set_goal_status(app, "pause", ThreadGoalStatus::Paused);
    co_await std::move(pausing);
  } else if (action == "resume" && rest.empty()) {
    auto resuming = set_goal_status(app, "resume", ThreadGoalStatus::Active);
    co_await std::move(resuming);
  } else if (action == "clear" && rest.empty()) {
    auto clearing = clear_goal(app);
    co_await std::move(clearing);
  } else {
    // The full text is passed, not `rest`, because the first word belongs to the objective. This
    // is the one branch that can give Usage, which sends a refused objective back to the composer.
    auto setting = set_goal_objective(app, text);
    outcome = co_await std::move(setting);
  }
  app.push_event("slash command: /goal" + (text.empty() ? std::string() : " " + text));
  co_return outcome;
}

}  // namespace kelvo_tui::app::slash
