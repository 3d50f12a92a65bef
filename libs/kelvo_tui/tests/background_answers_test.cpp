// Key handlers whose request a backend holds (a Codex that queues the
// thread's commands behind an interrupt it never answers): the handler
// returns at once and keys go on, the UI shows the state before the answer
// until it comes, an answer already asked for is not asked again, and once
// the answer is in it shows what it did before, in the same order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/clock.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

using kelvo_base::parse_json;
using kelvo_tui::app::AgentBackendChoice;
using kelvo_tui::app::ConfirmDialogState;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using Kind = kelvo_term::KeyCode::Kind;

kelvo_term::KeyEvent typed_key(char32_t c) { return kelvo_term::key(kelvo_term::KeyCode::character(c)); }
using kelvo_tui::testing::key_of;

std::string last_timeline_line(const TuiApp& app) {
  const auto& items = app.timeline.items();
  return items.empty() ? std::string() : std::string(items.back().text());
}

std::vector<std::string> params_of_each(const ScriptedClient& client, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& request : client.sent) {
    if (request.method == method) out.push_back(kelvo_base::to_json_string(*request.params));
  }
  return out;
}

TEST(BackgroundAnswers, AHeldAnswerLeavesTheKeysGoingAndShowsWhatItDidOnceIn) {
  struct Case {
    const char* name;
    const char* method;
    std::string result;
    // Sets the app up; the keys then answer or ask, and are pressed again
    // while the answer waits.
    std::function<void(TuiApp&)> arrange;
    std::vector<kelvo_term::KeyEvent> keys;
    std::function<std::string(const TuiApp&)> shown;
    std::string before;  // shown while the answer waits: the state before it
    std::string after;   // and once it came
    std::vector<std::string> params;  // sent, in order, by the end
    bool composer_free;  // the composer takes keys meanwhile
  };
  const auto approval_shown = [](const TuiApp& app) {
    return (app.confirm_dialog ? app.confirm_dialog->approval_id : std::string("none")) + " | " + last_timeline_line(app);
  };
  const auto thread_shown = [](const TuiApp& app) { return app.thread_id + " | " + last_timeline_line(app); };
  kelvo_protocol::ThreadBranchResult branched;
  branched.thread.id = "0123456789abcdef";
  branched.thread.cwd = "/work";
  branched.thread.model_provider = "pi";
  kelvo_protocol::ThreadResumeResult resumed;
  resumed.thread.emplace();
  resumed.thread->id = "thread-2";
  resumed.thread->cwd = "/work";
  const Case cases[] = {
      {"an approval's answer", "thread/resolve_approval", R"({"resolved":true})",
       [](TuiApp& app) { app.open_tool_approval(ConfirmDialogState{"t1", "ap-1", "shell", std::nullopt}); },
       {typed_key('y')},
       approval_shown,
       "ap-1 | ",
       "none | ",
       {R"({"approvalId":"ap-1","approved":true})"},
       false},
      {"an approval refused as no longer pending", "thread/resolve_approval", R"({"resolved":false})",
       [](TuiApp& app) { app.open_tool_approval(ConfirmDialogState{"t1", "ap-2", "shell", std::nullopt}); },
       {typed_key('n')},
       approval_shown,
       "ap-2 | ",
       "none | approval not pending: ap-2",
       {R"({"approvalId":"ap-2","approved":false})"},
       false},
      // Each press goes on from the mode asked for before it, and the
      // requests go out one after the other, in order.
      {"a mode change", "thread/set_mode", R"({"mode":"plan"})", [](TuiApp&) {},
       {key_of(Kind::BackTab)},
       [](const TuiApp& app) { return std::string(kelvo_base::enum_name(app.policy_mode)) + " | " + last_timeline_line(app); },
       "default | ",
       "plan | Permissions set to Plan.",
       {R"({"threadId":"thread-main","mode":"accept_all","reason":"tui mode switcher"})",
        R"({"threadId":"thread-main","mode":"plan","reason":"tui mode switcher"})"},
       true},
      {"a plan exit's answer", "thread/exit_plan", R"({"resolved":true,"mode":"accept_all"})",
       [](TuiApp& app) {
         kelvo_protocol::PendingPlanExitDescriptor exit;
         exit.request_id = "plan-1234567890";
         app.plan_exit = exit;
       },
       {typed_key('y')},
       [](const TuiApp& app) {
         return (app.plan_exit ? app.plan_exit->request_id : std::string("none")) + " | " +
                std::string(kelvo_base::enum_name(app.policy_mode)) + " | " + last_timeline_line(app);
       },
       "plan-1234567890 | default | ",
       "none | accept_all | approved plan exit request plan-123.",
       {R"({"requestId":"plan-1234567890","approved":true})"},
       false},
      {"/compact", "thread/compact",
       R"({"compacted":true,"estimatedTokensBefore":9000,"estimatedTokensAfter":1000})",
       [](TuiApp& app) { app.composer.insert_text("/compact"); },
       {key_of(Kind::Enter)},
       [](const TuiApp& app) {
         return (app.recent_events.empty() ? std::string() : app.recent_events.back()) + " | " +
                last_timeline_line(app);
       },
       "",
       "slash command: /compact | Context compacted: ~9K → ~1K tokens.",
       {R"({"threadId":"thread-main","turnId":"slash-compact"})"},
       true},
      {"a Pi /rename", "thread/rename", R"({"threadId":"thread-main","name":"Fixed bugs"})",
       [](TuiApp& app) {
         app.agent_backend = AgentBackendChoice::Pi;
         app.composer.insert_text("/rename Fixed bugs");
       },
       {key_of(Kind::Enter)},
       [](const TuiApp& app) { return app.thread_title.value_or("untitled") + " | " + last_timeline_line(app); },
       "untitled | ",
       "Fixed bugs | Renamed conversation to Fixed bugs.",
       {R"({"threadId":"thread-main","name":"Fixed bugs"})"},
       true},
      // The UI shows the thread it had until the other one is in.
      {"a Pi branch", "thread/branch", kelvo_base::to_json_string(kelvo_base::to_json(branched)),
       [](TuiApp& app) {
         app.agent_backend = AgentBackendChoice::Pi;
         app.composer.insert_text("/branch clone");
       },
       {key_of(Kind::Enter)},
       thread_shown,
       "thread-main | ",
       "0123456789abcdef | Branched into 0123456789ab... in the same workspace.",
       {R"({"threadId":"thread-main","fromTurnId":null})"},
       true},
      {"a thread picked to resume", "thread/resume", kelvo_base::to_json_string(kelvo_base::to_json(resumed)),
       [](TuiApp& app) {
         kelvo_tui::app::palette::PaletteEntry entry;
         entry.source = "threads";
         entry.item.title = "thread two";
         entry.action = kelvo_tui::app::palette::palette_action::OpenThread{"thread-2"};
         app.palette_entries = {entry};
         app.palette_list_state.selected = 0;
         app.palette_open = true;
       },
       {key_of(Kind::Enter)},
       thread_shown,
       "thread-main | ",
       "thread-2 | resumed thread thread-2 with 0 saved items.",
       {R"({"threadId":"thread-2","limit":160})"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = kelvo_tui::testing::prompt_client();
    client->results["commands/list"] = parse_json(R"({"commands":[]})");
    client->results["thread/state"] = kelvo_base::to_json(kelvo_protocol::ThreadStateResult{});
    client->results[c.method] = parse_json(c.result);
    std::unique_ptr<TuiApp> app = kelvo_tui::testing::start_app(client);
    kelvo_tui::FakeClock clock;
    app->clock = &clock;
    kelvo_base::Runtime runtime;
    app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
    c.arrange(*app);
    if (app->agent_backend == AgentBackendChoice::Pi) runtime.block_on(app->refresh_command_catalog());
    std::string before = c.shown(*app);
    if (!c.before.empty()) {
      EXPECT_EQ(before, c.before);
    }
    client->held.insert(c.method);
    // Past the wait in which keys after an approval opened go to the composer.
    clock.advance(std::chrono::seconds(1));
    const auto press = [&](const kelvo_term::KeyEvent& key) {
      runtime.block_on(kelvo_tui::app::handle_input_event(*app, key));
    };
    for (const auto& key : c.keys) press(key);
    // Not answered yet: the state before, also after the same keys again.
    EXPECT_EQ(c.shown(*app), before);
    if (c.params.size() == 1) {
      for (const auto& key : c.keys) press(key);
      EXPECT_EQ(app->background_requests.size(), 1u);
    } else {
      for (std::size_t i = 1; i < c.params.size(); ++i) {
        for (const auto& key : c.keys) press(key);
      }
      EXPECT_EQ(app->background_requests.size(), c.params.size());
    }
    EXPECT_EQ(c.shown(*app), before);
    if (c.composer_free) {
      app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
      press(typed_key('x'));
      EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "x");
    }

    client->release();
    runtime.block_on(kelvo_tui::testing::collect_answers(*app));
    EXPECT_TRUE(app->background_requests.empty());
    EXPECT_EQ(c.shown(*app), c.after);
    EXPECT_EQ(params_of_each(*client, c.method), c.params);
  }
}

// A prompt sent while a picked thread is being opened would go to the
// thread being left: it stays in the composer, and once the other thread is
// in it goes there.
TEST(BackgroundAnswers, APromptWaitsForTheThreadBeingOpened) {
  auto client = kelvo_tui::testing::prompt_client();
  client->results["commands/list"] = parse_json(R"({"commands":[]})");
  client->results["thread/state"] = kelvo_base::to_json(kelvo_protocol::ThreadStateResult{});
  kelvo_protocol::ThreadResumeResult resumed;
  resumed.thread.emplace();
  resumed.thread->id = "thread-2";
  resumed.thread->cwd = "/work";
  client->results["thread/resume"] = kelvo_base::to_json(resumed);
  // Made first: the turn request the app still holds at the end lives on it.
  kelvo_base::Runtime runtime;
  kelvo_tui::FakeClock clock;
  std::unique_ptr<TuiApp> app = kelvo_tui::testing::start_app(client);
  app->clock = &clock;
  app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
  kelvo_tui::app::palette::PaletteEntry entry;
  entry.source = "threads";
  entry.item.title = "thread two";
  entry.action = kelvo_tui::app::palette::palette_action::OpenThread{"thread-2"};
  app->palette_entries = {entry};
  app->palette_list_state.selected = 0;
  app->palette_open = true;
  client->held.insert("thread/resume");
  const auto press = [&](const kelvo_term::KeyEvent& key) {
    runtime.block_on(kelvo_tui::app::handle_input_event(*app, key));
  };
  press(key_of(Kind::Enter));
  app->composer.insert_text("hello");
  press(key_of(Kind::Enter));
  EXPECT_TRUE(params_of_each(*client, "turn/start").empty());
  EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "hello");
  EXPECT_EQ(last_timeline_line(*app), "Wait for the thread being opened before sending.");

  client->release();
  runtime.block_on(kelvo_tui::testing::collect_answers(*app));
  ASSERT_EQ(app->thread_id, "thread-2");
  press(key_of(Kind::Enter));
  runtime.block_on(kelvo_tui::testing::collect_answers(*app));
  const std::vector<std::string> started = params_of_each(*client, "turn/start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(R"("threadId":"thread-2")"), std::string::npos) << started[0];
}

}  // namespace
