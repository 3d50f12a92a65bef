// Slash commands as Enter runs them over the scripted client: what each
// typed text sends, adds to the timeline and the status lines, and leaves in
// the composer.
#include <gtest/gtest.h>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/tasks.hpp"
#include "kelvo_protocol/tasks_records.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "prompt_support.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using Kind = kelvo_tui::app::timeline::TimelineItem::Kind;

// Runs typed text through the real key handler against a client that answers by method name. A
// test scripts results or errors, types a command, and then reads the requests sent, the timeline,
// the status lines and the composer. A scripted error wins over a result for the same method and
// stays until it is removed, so the failure cases come after the successes they share a method
// with.
class SlashDispatch : public ::testing::Test {
 protected:
  // These are the answers most tests need. The app is not started here, so that a test can still
  // replace the command list that is read at start-up.
  void SetUp() override {
    client = kelvo_tui::testing::prompt_client();
    client->results["turn/start"] = parse_json(R"({"turnId":"turn-1"})");
    client->results["turn/steer"] = parse_json(R"({"turnId":"turn-1"})");
    client->results["commands/list"] = parse_json(R"({"commands":[]})");
  }
  void start() { app = kelvo_tui::testing::start_app(client); }

  // Types the text into a fresh composer and presses Enter; the requests a
  // command spawned are collected before the runtime ends.
  void type_enter(const std::string& text) {
    // Starting here covers the tests that need nothing special at start-up; the others call
    // start() themselves, to change the app's state before the first command.
    if (!app) start();
    // A failed command puts its text back into the composer. Without a new one, that text would
    // run together with the next command, and composer() could not show what this command left
    // behind.
    app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
    app->composer.insert_text(text);
    // Taken after the app has started, so that start-up requests do not count as the command's
    // own.
    sent_before = client->sent.size();
    kelvo_base::Runtime runtime;
    runtime.block_on(press_and_collect());
  }
  kelvo_base::Task<void> press_and_collect() {
    auto pressing = kelvo_tui::app::handle_input_event(*app, kelvo_tui::testing::key_of(kelvo_term::KeyCode::Kind::Enter));
    co_await std::move(pressing);
    // Turn requests finish in the background after the key press returns. The loop polls for them,
    // at most 200 times with pauses of 2 ms, so a request that stays pending ends in a failed
    // expectation rather than a hang.
    for (int i = 0; i < 200 && !app->pending_turn_requests.empty(); ++i) {
      auto finishing = app->finish_turn_requests_if_ready();
      co_await std::move(finishing);
      auto pausing = kelvo_base::sleep(std::chrono::milliseconds(2));
      co_await std::move(pausing);
    }
    // Runs after the turn requests have settled, so the checks that follow see the effects of
    // both.
    auto answering = kelvo_tui::testing::collect_answers(*app);
    co_await std::move(answering);
  }
  // The methods sent by the last command, in order.
  std::vector<std::string> sent_now() const {
    std::vector<std::string> out;
    for (std::size_t i = sent_before; i < client->sent.size(); ++i) out.push_back(client->sent[i].method);
    return out;
  }
  // Gives the parameters of the first request of that method since the last mark. The placeholder
  // returned otherwise makes a missing request show up as a readable mismatch. The request found
  // must have parameters, since they are dereferenced unchecked.
  std::string params_now(std::string_view method) const {
    for (std::size_t i = sent_before; i < client->sent.size(); ++i) {
      if (client->sent[i].method == method) return kelvo_base::to_json_string(*client->sent[i].params);
    }
    return "<not sent>";
  }
  // Needs a timeline with at least one item. The text is copied out, so it stays valid when the
  // timeline changes.
  std::string last_text() const { return std::string(app->timeline.items().back().text()); }
  Kind last_kind() const { return app->timeline.items().back().kind(); }
  std::string composer() const { return kelvo_tui::app::composer::composer_text(app->composer); }

  // Held by the test as well as the app, so that answers can be changed and requests read between
  // commands. Being declared before the app, it is also destroyed after it.
  std::shared_ptr<ScriptedClient> client;
  std::unique_ptr<TuiApp> app;
  // The index in the client's log where the last command's requests begin. A test that presses a
  // key without type_enter has to move it by hand.
  std::size_t sent_before = 0;
};

TEST_F(SlashDispatch, StartUpCatalogueAndInlineCommands) {
  // Must be scripted before start(), because the command list is fetched at start-up. The code is
  // JSON-RPC's "method not found".
  client->errors["commands/list"] = {-32601, "Method not found", std::nullopt};
  start();
  // Without a server list the built-in rows stand alone, in table order.
  ASSERT_EQ(app->command_catalog.size(), 31u);
  EXPECT_EQ(app->command_catalog.front().name, "init");

  type_enter("/help these words are ignored");
  EXPECT_EQ(last_kind(), Kind::System);
  EXPECT_EQ(last_text().rfind("Slash commands:\n/clear - ", 0), 0u);
  // The status line leaves out the ignored words, so it shows the command as it was understood and
  // not as it was typed.
  EXPECT_EQ(app->recent_events.back(), "slash command: /help");
  EXPECT_EQ(composer(), "");
  EXPECT_TRUE(sent_now().empty());

  type_enter("/clear");
  // One item, not none: the timeline is emptied first, and the notice is added afterwards.
  ASSERT_EQ(app->timeline.items().size(), 1u);
  EXPECT_EQ(last_text(), "Conversation display cleared.");
  EXPECT_EQ(app->recent_events.back(), "slash command: /clear");

  // /copy with nothing to copy reports it and adds no slash status line.
  type_enter("/copy");
  EXPECT_EQ(app->recent_events.back(), "No assistant response to copy yet.");

  // The first word names the document and the second is ignored. The assertion guards the
  // dereference that follows it.
  type_enter("/roadmap plan extra");
  ASSERT_TRUE(app->roadmap);
  EXPECT_EQ(app->roadmap->name, "roadmap/plan.md");
  app->roadmap.reset();  // its workspace takes the keys

  // An unknown word is an ordinary prompt.
  type_enter("/nope at all");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"turn/start"}));
  // The whole text, slash included, becomes the prompt's row.
  EXPECT_EQ(last_text(), "/nope at all");
}

TEST_F(SlashDispatch, TheDefaultPathExpandsAndStartsOrSteers) {
  client->results["commands/list"] = parse_json(
      R"({"commands":[{"name":"deploy","source":"user","has_shell_includes":false,"has_url_includes":false},)"
      R"({"name":"review","source":"workspace","description":"x","has_shell_includes":false,"has_url_includes":false}]})");
  // The message differs from anything typed below, so finding it in the turn proves that the text
  // came from the expansion. The same answer serves all the commands here, whatever name they
  // send.
  client->results["commands/expand"] = parse_json(
      R"({"command":{"name":"snapshot","source":"built-in","has_shell_includes":false,"has_url_includes":false},)"
      R"("message":"EXPANDED","context_blocks":[],"allowed_tools":[]})");
  start();
  // The server's "review" is shadowed by the dispatcher's own.
  EXPECT_NE(std::find(app->slash.shadowed.begin(), app->slash.shadowed.end(),
                      "command /review from workspace is shadowed by the built-in command"),
            app->slash.shadowed.end());

  type_enter("/snapshot   two words  ");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"commands/expand", "turn/start"}));
  // The outer blanks are trimmed before the arguments are sent.
  EXPECT_EQ(params_now("commands/expand"), R"({"name":"snapshot","arguments":"two words","workspace":null})");
  // The model receives the expanded message, while the timeline and the status line show the
  // command as typed, with its spacing tidied after the name.
  EXPECT_NE(params_now("turn/start").find(R"("text":"EXPANDED")"), std::string::npos);
  EXPECT_EQ(last_text(), "/snapshot two words");
  EXPECT_EQ(app->recent_events.back(), "slash command: /snapshot two words");

  // While a turn runs the expansion steers it.
  app->active_turn_id = "turn-1";
  type_enter("/deploy");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"commands/expand", "turn/steer"}));
  EXPECT_EQ(last_text(), "steer: /deploy");
  app->active_turn_id.reset();

  // A failed expansion: one error, no prompt, and the typed text back.
  client->errors["commands/expand"] = {-32602, "unknown command", std::nullopt};
  type_enter("/init  now please");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"commands/expand"}));
  EXPECT_EQ(last_kind(), Kind::Error);
  EXPECT_EQ(last_text(), "commands/expand failed for /init: unknown command");
  EXPECT_EQ(app->recent_events.back(), "error: commands/expand failed for /init: unknown command");
  // The composer gets the raw text back, double space included, so that the user can correct it
  // and press Enter again.
  EXPECT_EQ(composer(), "/init  now please");
}

// A long paste sent as a prompt: its timeline row and the prompt kept for
// /retry share one buffer rather than holding a copy each.
TEST_F(SlashDispatch, APastedPromptIsHeldOnceByItsRowAndTheKeptPrompt) {
  // The line breaks go between the lines and not after the last, and the paste goes out as one
  // prompt in one turn.
  std::string paste;
  for (int i = 0; i < 2'000; ++i) paste += (i == 0 ? "line " : "\nline ") + std::to_string(i) + " of the paste";
  type_enter(paste);
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"turn/start"}));
  const auto* row = app->timeline.items().back().get<kelvo_tui::app::timeline::User>();
  // The lookup gives null when the item is of another kind, so this also checks that the last row
  // is a user's message.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text, paste);
  ASSERT_TRUE(app->last_submitted_prompt);
  EXPECT_EQ(app->last_submitted_prompt->prompt().text, paste);
  // Two null pointers would compare equal too, so the row must be shown to have a shared buffer
  // before the buffers are compared.
  ASSERT_NE(row->text.shared(), nullptr);
  // Compares addresses, not text: two equal copies would pass the checks above and fail this one.
  EXPECT_EQ(row->text.shared(), app->last_submitted_prompt->display().shared());
}

TEST_F(SlashDispatch, PiPromptCommandsStartWithoutExpansion) {
  start();
  app->agent_backend = kelvo_tui::app::AgentBackendChoice::Pi;
  kelvo_protocol::CommandDescriptor skill;
  skill.name = "deploy";
  skill.source = "pi:skill";
  // Added to the catalogue directly, past the merge with the built-in rows, so that dispatch can
  // be tested on its own.
  app->command_catalog.push_back(skill);
  const std::size_t events = app->recent_events.size();
  type_enter("/deploy now");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"turn/start"}));
  // The typed text goes out unchanged, with no commands/expand before it, and no slash status line
  // is added for it.
  EXPECT_NE(params_now("turn/start").find(R"("text":"/deploy now")"), std::string::npos);
  EXPECT_EQ(app->recent_events.size(), events);
  // A Pi command of a name the UI runs itself is the UI's, not a prompt.
  skill.name = "stats";
  skill.source = "pi:extension";
  app->command_catalog.push_back(skill);
  type_enter("/stats");
  // The name decides before the source does: stats is handled by the UI even though this row comes
  // from a Pi extension. No answer is scripted for it in this test, so the request ends in the
  // error checked next.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/stats"}));
  EXPECT_EQ(last_text(), "thread/stats failed: Method not found");
}

TEST_F(SlashDispatch, CompactSendsTheThreadTurnAndHint) {
  // An empty answer stands for a scripted error, so that one table covers both outcomes.
  struct Case {
    std::string typed;
    std::optional<std::string> active_turn;
    std::string answer;  // "" for an error
    std::string params;
    std::string line;
    std::string status;
  };
  // With no turn running, the turn id falls back to "slash-compact". A hint is trimmed and its key
  // is left out when nothing remains, as for blanks and a tab. Token counts are shortened from the
  // thousands on: 1234 becomes ~1K and 456 stays as it is. A skipped compaction without a reason
  // reads "nothing to compact". The error row comes last because the error it scripts is not taken
  // back.
  const Case cases[] = {
      {"/compact", std::nullopt,
       R"({"compacted":true,"estimatedTokensBefore":1234,"estimatedTokensAfter":456})",
       R"({"threadId":"thread-main","turnId":"slash-compact"})", "Context compacted: ~1K → ~456 tokens.",
       "slash command: /compact"},
      {"/compact   keep the API  ", "turn-7",
       R"({"compacted":false,"reason":"turn_active","estimatedTokensBefore":5,"estimatedTokensAfter":5})",
       R"({"threadId":"thread-main","turnId":"turn-7","preserveHint":"keep the API"})",
       "Context compaction skipped: turn_active.", "slash command: /compact keep the API"},
      {"/compact \t ", std::nullopt,
       R"({"compacted":false,"estimatedTokensBefore":2450000,"estimatedTokensAfter":0})",
       R"({"threadId":"thread-main","turnId":"slash-compact"})", "Context compaction skipped: nothing to compact.",
       "slash command: /compact"},
      {"/compact", std::nullopt, "", R"({"threadId":"thread-main","turnId":"slash-compact"})",
       "thread/compact failed: not available in this build", "slash command: /compact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.answer.empty()) {
      client->errors["thread/compact"] = {-32601, "not available in this build", std::nullopt};
    } else {
      client->results["thread/compact"] = parse_json(c.answer);
    }
    if (!app) start();
    // Assigned for each row, absent values included, so that "turn-7" does not carry over into the
    // next one.
    app->active_turn_id = c.active_turn;
    type_enter(c.typed);
    EXPECT_EQ(params_now("thread/compact"), c.params);
    EXPECT_EQ(last_text(), c.line);
    // The slash status line is expected after a failed compaction too.
    EXPECT_EQ(app->recent_events.back(), c.status);
  }
}

TEST_F(SlashDispatch, RetrySendsRetainedThenLastPrompts) {
  start();
  using kelvo_tui::app::PendingPrompt;
  PendingPrompt kept;
  // Sets both the text that is sent and the text that is shown.
  kept.display = kept.text = "kept";
  kept.id = 901;
  PendingPrompt other;
  other.display = other.text = "other";
  other.id = 902;
  app->prompt_admission.retain_recovery("thread-main", kept);
  // Retained input belongs to a thread. This entry belongs to another one and has to outlive every
  // retry and discard below.
  app->prompt_admission.retain_recovery("another", other);

  // The word is case-sensitive, so this is a usage error and the text comes back for correction.
  type_enter("/retry Discard");
  EXPECT_EQ(last_text(), "usage: /retry [discard]");
  EXPECT_EQ(composer(), "/retry Discard");

  app->active_turn_id = "turn-x";
  type_enter("/retry");
  EXPECT_EQ(last_text(), "retry unavailable while a turn is running; interrupt first.");
  app->active_turn_id.reset();

  type_enter("/retry");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"turn/start"}));
  // A retained prompt goes out under the id it already had, here 901, whereas repeating the last
  // prompt below assigns a new one.
  EXPECT_EQ(app->last_submitted_prompt->id(), 901u);
  EXPECT_TRUE(app->prompt_admission.has_recovery("another"));

  // The last prompt again, under a new id each time, once the thread is free.
  app->prompt_admission.drop_accepted("thread-main");
  type_enter("/retry");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"turn/start"}));
  EXPECT_EQ(app->last_submitted_prompt->prompt().display, "kept");
  EXPECT_NE(app->last_submitted_prompt->id(), 901u);
  EXPECT_EQ(app->recent_events.back(), "slash command: /retry");

  // Held: put back at the front and reported; the next free /retry sends it.
  type_enter("/retry");
  EXPECT_TRUE(sent_now().empty());
  EXPECT_EQ(last_text(), "retry is held until pending requests and settings settle");
  EXPECT_TRUE(app->prompt_admission.has_recovery("thread-main"));

  type_enter("  /retry   discard  ");
  EXPECT_EQ(last_text(), "Discarded one retained input; queued follow-ups were preserved.");
  EXPECT_EQ(app->recent_events.back(), "discarded retained input");
  type_enter("/retry discard");
  // The discard before this one took the thread's last retained input. The other thread's entry is
  // neither used nor counted.
  EXPECT_EQ(last_text(), "no retained input to discard");
  EXPECT_TRUE(app->prompt_admission.has_recovery("another"));

  // The last prompt now belongs to another thread and may not be repeated on this one. The thread
  // is freed as well, so that the refusal is about the missing prompt and not about a held retry.
  app->last_submitted_prompt->set_thread_id("another");
  app->prompt_admission.drop_accepted("thread-main");
  type_enter("/retry");
  EXPECT_EQ(last_text(), "nothing to retry yet.");
}

// Builds a fork record as the server sends it. The workspace replaces the empty placeholder, and a
// branch, when given, goes under the provenance; otherwise that key is absent.
Json fork_json(const std::string& workspace, std::optional<std::string> branch = {}) {
  Json fork = parse_json(R"({"id":"f1","providerId":"git-worktree","sourceWorkspace":"/src","workspace":"",
    "status":"active","provenance":{"createdAt":"2026-01-01T00:00:00Z"},"cleanup":"explicit","metadata":null})");
  fork.get_object().insert_or_assign("workspace", Json(workspace));
  if (branch) fork["provenance"].get_object().insert_or_assign("branch", Json(*branch));
  return fork;
}

TEST_F(SlashDispatch, ForkStatusRemovalAndCreation) {
  start();
  // An answer without a fork is what marks an ordinary thread.
  client->results["thread/fork_status"] = parse_json(R"({"threadId":"thread-main","workspaceMissing":false})");
  type_enter("/fork   ");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/fork_status"}));
  EXPECT_EQ(last_text().rfind("This thread is not a fork.", 0), 0u);
  // Blank arguments mean status, and the status line spells the word out.
  EXPECT_EQ(app->recent_events.back(), "slash command: /fork status");

  // The parent's 16-character id is cut to its first 12, "0123456789ab", with dots after it. The
  // missing workspace adds the warning line.
  Json status = parse_json(R"({"threadId":"thread-main","parentThreadId":"0123456789abcdef","workspaceMissing":true})");
  status.get_object().insert_or_assign("fork", fork_json("/tmp/wt"));
  client->results["thread/fork_status"] = status;
  type_enter("/fork status");
  EXPECT_EQ(last_text(),
            "git-worktree fork (Active) at /tmp/wt\nForked from thread 0123456789ab...\nwarning: the fork workspace is "
            "missing; restore it or run /fork remove <workspace-path>");

  type_enter("/fork remove");
  // Without a path nothing is sent; the user only learns that the path has to be typed to confirm.
  EXPECT_TRUE(sent_now().empty());
  EXPECT_EQ(last_text().rfind("Removal is destructive and path-confirmed", 0), 0u);
  EXPECT_EQ(app->recent_events.back(), "slash command: /fork remove");

  Json removed = parse_json(R"({"threadId":"thread-main"})");
  removed.get_object().insert_or_assign("fork", fork_json("d-files"));
  client->results["thread/remove_fork"] = removed;
  type_enter("/fork removed-files");
  EXPECT_EQ(params_now("thread/remove_fork"), R"({"threadId":"thread-main","confirmPath":"d-files"})");
  EXPECT_EQ(last_text(), "Removed fork workspace d-files (- provenance kept).");

  // Creation switches to the child thread, then says where writes go.
  kelvo_protocol::Thread child;
  child.id = "child-thread-0001";
  Json forked = parse_json(R"({"warnings":["w1","w2"]})");
  forked.get_object().insert_or_assign("thread", kelvo_base::to_json(child));
  forked.get_object().insert_or_assign("fork", fork_json("/tmp/child"));
  client->results["thread/fork"] = forked;
  // Switching to the child goes through thread/resume, so that answer must be scripted too and
  // must carry the same thread.
  kelvo_protocol::ThreadResumeResult resumed;
  resumed.thread = child;
  client->results["thread/resume"] = kelvo_base::to_json(resumed);
  // The subcommand is matched by case, so the capital letter makes this a name for the fork and
  // not a request for its status.
  type_enter("/fork Status");
  EXPECT_EQ(params_now("thread/fork"), R"({"threadId":"thread-main","name":"Status"})");
  EXPECT_EQ(app->thread_id, "child-thread-0001");
  // The id "child-thread-0001" is cut to 12 characters, and each warning from the answer gets its
  // own line.
  EXPECT_EQ(last_text(),
            "Forked conversation into child-thread... (git-worktree fork at /tmp/child).\nwarning: w1\nwarning: w2\n"
            "Tool writes now happen in the fork workspace; /fork remove <workspace-path> cleans it up.");
  EXPECT_EQ(app->recent_events.back(), "slash command: /fork Status");

  client->errors["thread/fork"] = {-32602, "bad name", std::nullopt};
  type_enter("/fork x y");
  EXPECT_EQ(last_text(), "thread/fork failed: bad name");
  EXPECT_EQ(app->recent_events.back(), "slash command: /fork x y");
  // A failed fork leaves the current thread, here the child from before, in place.
  EXPECT_EQ(app->thread_id, "child-thread-0001");
}

// Wraps the goal in an object of its own, the shape used here to answer both the get and the set
// request. The 12 tokens and 3 seconds reappear in the usage lines expected below.
Json goal_json(const std::string& status, const std::string& objective = "ship it") {
  Json goal = parse_json(R"({"threadId":"thread-main","objective":"","status":"","tokensUsed":12,
    "timeUsedSeconds":3,"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})");
  goal.get_object().insert_or_assign("objective", Json(objective));
  goal.get_object().insert_or_assign("status", Json(status));
  Json result = Json::object();
  result.get_object().insert_or_assign("goal", std::move(goal));
  return result;
}

TEST_F(SlashDispatch, GoalFormsAndReplacement) {
  client->results["thread/goal/get"] = parse_json(R"({"goal":null})");
  start();
  type_enter("/goal");
  EXPECT_EQ(last_text(), "No goal set.");
  EXPECT_EQ(app->recent_events.back(), "slash command: /goal");
  // A goal the runtime paused says why.
  Json stopped = goal_json("paused");
  // The goal is copied out, given its reason and put back, since the reason belongs inside the
  // goal and not beside it.
  Json paused_goal = stopped.at("goal");
  paused_goal.get_object().insert_or_assign("statusReason", Json("it made no progress"));
  stopped.get_object().insert_or_assign("goal", std::move(paused_goal));
  client->results["thread/goal/get"] = stopped;
  type_enter("/goal");
  // The full stop after the reason is added by the display. The offered commands follow the
  // status: resume for a paused goal, pause for an active one.
  EXPECT_EQ(last_text(), "Goal paused: ship it\nWhy: it made no progress.\nUsage: 12 tokens, 3s elapsed.\nCommands: "
                         "/goal edit, /goal resume, /goal clear.");
  client->results["thread/goal/get"] = parse_json(R"({"goal":null})");

  // No goal: the objective is set at once.
  client->results["thread/goal/set"] = goal_json("active", "pause tomorrow");
  // Pause is a subcommand when it stands alone. With more words after it, the whole text is an
  // objective.
  type_enter("/goal pause tomorrow");
  // The current goal is read first, because an unfinished one must not be replaced without asking.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/goal/get", "thread/goal/set"}));
  EXPECT_EQ(params_now("thread/goal/set"), R"({"threadId":"thread-main","objective":"pause tomorrow","status":"active"})");
  EXPECT_EQ(last_text(),
            "Goal active: pause tomorrow\nUsage: 12 tokens, 3s elapsed.\nCommands: /goal edit, /goal pause, /goal clear.");
  EXPECT_EQ(app->recent_events.back(), "slash command: /goal pause tomorrow");

  // An unfinished goal: the replacement asks first; yes clears and sets.
  client->results["thread/goal/get"] = goal_json("active");
  client->results["thread/goal/clear"] = parse_json(R"({"cleared":true})");
  type_enter("/goal Clear the backlog");
  // Nothing has been cleared or set at this point; both wait for the user's answer.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/goal/get"}));
  ASSERT_TRUE(app->confirm_dialog);
  EXPECT_EQ(app->confirm_dialog->kind, kelvo_tui::app::ConfirmDialogState::Kind::ReplaceGoal);
  // The answer is a bare key press and does not go through type_enter, so the mark is moved here.
  // Otherwise the earlier thread/goal/get would be counted again.
  sent_before = client->sent.size();
  kelvo_base::Runtime runtime;
  runtime.block_on(kelvo_tui::app::handle_input_event(*app, kelvo_term::key(kelvo_term::KeyCode::character(U'y'))));
  EXPECT_FALSE(app->confirm_dialog);
  // The order matters: clearing after setting would remove the new goal.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/goal/clear", "thread/goal/set"}));
  EXPECT_NE(params_now("thread/goal/set").find("Clear the backlog"), std::string::npos);

  // Edit: without text the objective comes into the composer; with text a
  // complete goal becomes active again.
  client->results["thread/goal/get"] = goal_json("complete");
  type_enter("/goal edit");
  // The composer holds a complete command with the current objective, so pressing Enter after a
  // change submits the edit.
  EXPECT_EQ(composer(), "/goal edit ship it");
  EXPECT_EQ(last_text(), "Editing goal objective.");
  type_enter("/goal edit   new  words ");
  // The blanks around the objective are trimmed and the two spaces inside it are kept.
  EXPECT_EQ(params_now("thread/goal/set"), R"({"threadId":"thread-main","objective":"new  words","status":"active"})");

  type_enter("/goal pause");
  // Pausing sends no objective, so the request names nothing but the thread and the new status.
  EXPECT_EQ(params_now("thread/goal/set"), R"({"threadId":"thread-main","status":"paused"})");
  client->errors["thread/goal/set"] = {-32603, "no goal", std::nullopt};
  type_enter("/goal resume");
  // The message names the action that was typed, although the failure is scripted for
  // thread/goal/set, the request behind it.
  EXPECT_EQ(last_text(), "thread/goal/resume failed: no goal");

  client->results["thread/goal/clear"] = parse_json(R"({"cleared":false})");
  type_enter("/goal clear");
  EXPECT_EQ(last_text(), "No goal to clear.");
  EXPECT_FALSE(app->goal);

  // Over 4,000 characters: refused before any request, the text kept.
  const std::string long_goal = "/goal " + std::string(4001, 'g');
  type_enter(long_goal);
  EXPECT_TRUE(sent_now().empty());
  EXPECT_EQ(last_text(), "goal objective cannot exceed 4000 characters");
  EXPECT_EQ(composer(), long_goal);
}

TEST_F(SlashDispatch, ReviewStartsDetachedAndKeepsThePublisher) {
  start();
  client->results["review/start"] = parse_json(R"({"turnId":"t","reviewId":"rev-1","reviewThreadId":"rt"})");
  type_enter("/review --base main --publish github");
  // The publisher is not part of the request. It is kept in the app's slash state, for which the
  // check below looks.
  EXPECT_EQ(params_now("review/start"),
            R"({"threadId":"thread-main","target":{"kind":"baseBranch","branch":"main"},"delivery":"detached"})");
  EXPECT_EQ(last_text(), "Reviewing changes vs main. Findings will open in a panel.");
  EXPECT_EQ(app->slash.review_publisher, "github");
  // The start is reported before the command's own status line, so it is the last event but one.
  EXPECT_EQ(app->recent_events[app->recent_events.size() - 2], "review started: rev-1");
  EXPECT_EQ(app->recent_events.back(), "slash command: /review --base main --publish github");

  // A usage error sends nothing, adds no slash status line and gives the text back.
  type_enter("/review --base main tidy up");
  EXPECT_TRUE(sent_now().empty());
  // The error is the newest event, which shows that no slash status line followed it.
  EXPECT_EQ(app->recent_events.back(),
            "error: /review: unexpected argument 'tidy up'; drop the target flag to review a free-form scope");
  EXPECT_EQ(composer(), "/review --base main tidy up");

  // A failed start keeps the earlier publisher and still adds the slash line.
  client->errors["review/start"] = {-32603, "not available in this build", std::nullopt};
  type_enter("/review");
  EXPECT_EQ(last_text(), "review/start failed: not available in this build");
  // The publisher changes with a review that has started, so this failed one, given without a
  // publisher, does not wipe "github".
  EXPECT_EQ(app->slash.review_publisher, "github");
  EXPECT_EQ(app->recent_events.back(), "slash command: /review");
}

TEST_F(SlashDispatch, ModelAndBackendReferences) {
  start();
  struct Case {
    std::string typed;
    std::string line;
    bool restored;
  };
  // A model reference needs three parts, and the first must be a known backend. "gpt" fails on its
  // form and "foo/openai/x" on its backend. For /backend a bare id is enough, but "kelvo/" is
  // neither an id nor a full reference.
  const Case cases[] = {
      {"/model gpt", R"(invalid model reference "gpt"; expected canonical <backend>/<provider>/<model_id> format )"
                     "(e.g. /model kelvo/anthropic/claude-sonnet-5 or /model codex/openai/gpt-6.3-astra)",
       true},
      {"/model foo/openai/x",
       R"(unknown backend "foo" in /model foo/openai/x; expected kelvo, codex, claude-code, pi, or antigravity)",
       true},
      {"/backend kelvo/", R"(invalid /backend target "kelvo/"; expected a backend id (kelvo, codex, claude-code, pi, )"
                          "antigravity) or canonical <backend>/<provider>/<model_id>",
       true},
      {"/backend claude", R"(unknown backend "claude"; expected kelvo, codex, claude-code, pi, or antigravity)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    type_enter(c.typed);
    // The reference is checked before anything is sent, so a typing error costs no request.
    EXPECT_TRUE(sent_now().empty());
    EXPECT_EQ(last_text(), c.line);
    EXPECT_EQ(composer(), c.restored ? c.typed : "");
  }
  type_enter("/backend kelvo");
  EXPECT_EQ(app->recent_events.back(), "already using the kelvo backend");

  // On the current backend: a provider listing models takes only an exact id,
  // a later provider of the same normalised id is still tried.
  kelvo_protocol::ProvidersListResult providers;
  providers.providers.resize(2);
  providers.providers[0].id = "Mock";
  providers.providers[0].models.resize(1);
  providers.providers[0].models[0].id = "other";
  providers.providers[1].id = "mock";
  client->results["providers/list"] = kelvo_base::to_json(providers);
  type_enter("/model kelvo/mock/any-model");
  EXPECT_EQ(sent_now().front(), "providers/list");
  // Prints the last timeline text on failure, which is where a rejected reference would explain
  // itself.
  ASSERT_EQ(sent_now().size(), 2u) << last_text();  // then the selection
  EXPECT_EQ(params_now("model/select").find(R"("provider":"mock","model":"any-model")") != std::string::npos, true)
      << params_now("model/select");
  // Blank: the label, then the provider popup on its main menu.
  type_enter("/model   ");
  EXPECT_EQ(app->timeline.items().back().text().rfind("Active model: kelvo/", 0), 0u);
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"providers/list"}));
  EXPECT_TRUE(app->provider_menu_open);
  EXPECT_EQ(app->provider_menu, kelvo_tui::app::pickers::ProviderMenu::Main);
  EXPECT_EQ(app->recent_events.back(), "slash command: /model");
  // A failed listing is reported by the popup; the command still ends as before.
  app->provider_menu_open = false;
  client->errors["providers/list"] = {-32000, "no providers", std::nullopt};
  type_enter("/model");
  EXPECT_FALSE(app->provider_menu_open);
  ASSERT_GE(app->recent_events.size(), 2u);
  EXPECT_EQ(app->recent_events[app->recent_events.size() - 2], "error: providers/list failed: no providers");
  EXPECT_EQ(app->recent_events.back(), "slash command: /model");
}

TEST_F(SlashDispatch, AgentsAndTasksBlocks) {
  start();
  kelvo_protocol::AgentsListResult agents;
  agents.agents.resize(2);
  agents.agents[0].agent_type = "reviewer";
  // The ESC goes, but the printable "[2J" after it stays and appears in the expected text.
  agents.agents[0].description = "Reviews\x1b[2J code";  // a control from the server is dropped
  agents.agents[0].model = "m1";
  agents.agents[1].agent_type = "scout";
  agents.agents[1].description = "Looks around";
  client->results["agents/list"] = kelvo_base::to_json(agents);
  type_enter("/agents ignored words");
  // The model appears in brackets when the agent has one; the second row has none and shows no
  // empty brackets.
  EXPECT_EQ(last_text(), "Configured subagents:\nreviewer [m1] - Reviews[2J code\nscout - Looks around");
  EXPECT_EQ(app->recent_events.back(), "slash command: /agents");
  client->errors["agents/list"] = {-32601, "Method not found", std::nullopt};
  type_enter("/agents");
  // Unlike a failed compaction, a failed listing leaves the error as the newest event, with no
  // slash status line after it.
  EXPECT_EQ(app->recent_events.back(), "error: agents/list failed: Method not found");

  client->results["tasks/list"] = parse_json(R"({"tasks":[]})");
  type_enter("/tasks");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"tasks/list"}));
  EXPECT_EQ(last_text(), "No background tasks.");

  kelvo_protocol::TasksListResult tasks;
  tasks.tasks.resize(2);
  // The list shows the first eight characters, "01234567"; an id as short as "short" appears
  // whole.
  tasks.tasks[0].task_id = "0123456789abcdef0123456789abcdef0123";
  tasks.tasks[0].executor_id = "process";
  tasks.tasks[0].spec.kind = "process";
  tasks.tasks[0].state = kelvo_api::tasks::TaskState::Running;
  // One minute and 40 seconds after the Unix epoch, shown as 100 seconds; the start is a second
  // later. The other task was created one second before the epoch and shows -1, so a negative time
  // counts as a value, while a missing one is shown as "-".
  tasks.tasks[0].created_at = kelvo_base::parse_rfc3339("1970-01-01T00:01:40Z");
  tasks.tasks[0].started_at = kelvo_base::parse_rfc3339("1970-01-01T00:01:41Z");
  tasks.tasks[1].task_id = "short";
  tasks.tasks[1].executor_id = "x";
  tasks.tasks[1].spec.kind = "k";
  tasks.tasks[1].created_at = kelvo_base::parse_rfc3339("1969-12-31T23:59:59Z");
  client->results["tasks/list"] = kelvo_base::to_json(tasks);
  // One answer serves both tasks, which is why the two rows end in the same excerpt.
  kelvo_protocol::TasksGetResult got;
  got.logs.resize(2);
  // The leading blanks do not count towards the excerpt. Of the 150 letters after them the first
  // 80 are kept and dots are added, so the second chunk does not show.
  got.logs[0].chunk = "  " + std::string(150, 'a');
  got.logs[1].chunk = std::string(50, 'b') + "  ";
  client->results["tasks/get"] = kelvo_base::to_json(got);
  type_enter("/tasks");
  // One listing and then one log request for each row.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"tasks/list", "tasks/get", "tasks/get"}));
  const std::string excerpt = std::string(80, 'a') + "...";
  EXPECT_EQ(last_text(), "Background tasks:\n01234567\tprocess\tRunning\tprocess\tcreated:100 started:101 finished:- - " +
                             excerpt + "\nshort\tx\tQueued\tk\tcreated:-1 started:- finished:- - " + excerpt);
  // A log that cannot be read leaves the row without an excerpt, unreported.
  client->results.erase("tasks/get");
  type_enter("/tasks");
  // An excerpt would start with these characters after the row's times, so their absence shows
  // that both rows end without one.
  EXPECT_EQ(last_text().find(" - a"), std::string::npos);
  EXPECT_EQ(app->recent_events.back(), "slash command: /tasks");
}

TEST_F(SlashDispatch, KnowledgeListSearchReadAndUsage) {
  start();
  client->results["knowledge/list"] = parse_json(R"({"documents":[]})");
  type_enter("/knowledge");
  // Without a kind the request carries an explicit null and not a missing key, together with the
  // limit of 50.
  EXPECT_NE(params_now("knowledge/list").find(R"("kind":null)"), std::string::npos) << params_now("knowledge/list");
  EXPECT_NE(params_now("knowledge/list").find(R"("limit":50)"), std::string::npos);
  EXPECT_EQ(last_text().rfind("No knowledge documents yet.", 0), 0u);
  EXPECT_EQ(app->recent_events.back(), "slash command: /knowledge");
  type_enter("/knowledge\tlist  Runbook  two");
  // A tab separates the subcommand as a blank does. The rest is one kind, with its capital letter
  // and double space kept.
  EXPECT_NE(params_now("knowledge/list").find(R"("kind":"Runbook  two")"), std::string::npos)
      << params_now("knowledge/list");

  client->results["knowledge/search"] = parse_json(R"({"results":[]})");
  type_enter(R"(/knowledge search say "hi"  there)");
  // The query goes into the message in quotes, so the quotes typed by the user are escaped; the
  // double space stays.
  EXPECT_EQ(last_text(), R"(No knowledge documents match "say \"hi\"  there".)");

  type_enter("/knowledge search");
  // A search without text is refused before any request, and the composer keeps it so that the
  // text can be added.
  EXPECT_EQ(sent_now(), std::vector<std::string>{});
  EXPECT_EQ(last_text().rfind("usage: /knowledge [list [kind]|search <text>|read <id>] — ", 0), 0u);
  EXPECT_EQ(composer(), "/knowledge search");
  type_enter("/knowledge delete abc");
  EXPECT_EQ(app->recent_events.back(), "slash command: /knowledge delete abc");

  client->results["knowledge/read"] = parse_json(R"({"document":null})");
  type_enter("/knowledge read doc-9");
  EXPECT_EQ(params_now("knowledge/read"), R"({"docId":"doc-9","revision":null})");
  // A null document is a successful answer, reported as "not found" and not as a failed request.
  EXPECT_EQ(last_text(), "Knowledge document not found: doc-9");

  // Bodies are cut at 4,096 bytes, on a character boundary.
  namespace slash = kelvo_tui::app::slash;
  // Exactly at the limit, so the body comes back unchanged and without the note; one byte more
  // cuts it and adds the note.
  const std::string exact(4096, 'x');
  EXPECT_EQ(slash::knowledge_body(exact), exact);
  const std::string note = "\n... [truncated; see `kelvo knowledge read` for the full document]";
  EXPECT_EQ(slash::knowledge_body(exact + "y"), exact + note);
  // The two-byte letter takes bytes 4096 and 4097, so a cut at the limit would keep half of it.
  // The whole letter is dropped and 4095 bytes remain.
  const std::string split = std::string(4095, 'x') + "\xc3\xa9";  // é straddles byte 4096
  EXPECT_EQ(slash::knowledge_body(split + "z"), std::string(4095, 'x') + note);
}

TEST_F(SlashDispatch, ProcessMonitorGrammar) {
  start();
  client->results["processes/list"] = parse_json(R"({"processes":[]})");
  client->results["processes/get"] = parse_json(R"({"output":[]})");
  // Two of the three entries were stopped, and the reported number counts those and not the length
  // of the list.
  client->results["processes/stopAll"] = parse_json(R"({"results":[
    {"processId":"a","stopped":true},{"processId":"b","stopped":false},{"processId":"c","stopped":true}]})");
  client->results["processes/stop"] = parse_json(R"({"processId":"abcdef0123456789","stopped":true})");
  struct Case {
    std::string typed;
    std::vector<std::string> sent;
    std::string params;  // of the first request
    std::string line;
  };
  // Subcommands are matched by case and by their number of words. "ALL" and a lone "stop" are
  // therefore taken as process ids, while "stop abc def" fits no form and shows the usage.
  // Stopping everything needs the exact --confirm; without it nothing is sent. Blanks and tabs
  // between the words do not matter.
  const Case cases[] = {
      {"/ps", {"processes/list"}, R"({"includeCompleted":false})", "No Kelvo-owned processes."},
      {"/ps all", {"processes/list"}, R"({"includeCompleted":true})", "No Kelvo-owned processes."},
      {"/ps ALL", {"processes/get"}, R"({"processId":"ALL","outputBytes":4096})", "Process not found: ALL"},
      {"/ps stop", {"processes/get"}, R"({"processId":"stop","outputBytes":4096})", "Process not found: stop"},
      {"/ps stop-all", {}, "", "Use /ps stop-all --confirm to stop all Kelvo-owned processes."},
      {"/ps stop-all --force", {}, "", "Usage: /ps [all|<process-id>|stop <process-id>|stop-all --confirm]"},
      {"/ps stop abc def", {}, "", "Usage: /ps [all|<process-id>|stop <process-id>|stop-all --confirm]"},
      {"/ps stop-all --confirm", {"processes/stopAll"}, R"({"reason":"slash /ps stop-all"})",
       "processes stop-all requested: 2 stopped"},
      {"/ps    stop \t  abcdef0123456789", {"processes/stop"},
       R"({"processId":"abcdef0123456789","reason":"slash /ps stop"})", "process abcdef01 stop requested: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    type_enter(c.typed);
    EXPECT_EQ(sent_now(), c.sent);
    // The rows that send nothing have no first request, so front() must not be called for them.
    if (!c.sent.empty()) {
      EXPECT_EQ(params_now(c.sent.front()), c.params);
    }
    EXPECT_EQ(last_text(), c.line);
  }
  // The status line, like the timeline, shows the first eight characters of the id, although the
  // request carries it in full.
  EXPECT_EQ(app->recent_events.back(), "slash command: /ps stop abcdef01");
}

}  // namespace
