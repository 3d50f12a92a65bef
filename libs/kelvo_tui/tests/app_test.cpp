// The application object, project start-up and the loop's rules, over a
// scripted app client and a fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/tool_timeline/patch_preview.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

using kelvo_base::Json;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
namespace startup = kelvo_tui::app::tui_startup;

// The ids ws_1 and root_1 come back twice in these tests: in the workspaceId and rootId of the
// thread/start request, and in the app's workspace_id and root_id. Changing them here breaks the
// expected texts there.
Json workspace_result() {
  kelvo_protocol::WorkspaceCreateResult result;
  result.workspace.id = "ws_1";
  result.workspace.default_root_id = "root_1";
  return kelvo_base::to_json(result);
}

// The answer holds two model names, one in the thread and one beside it. new_thread_client leaves
// the thread's empty, so the "mock-model" that start-up falls back on is read from the outer
// field. The provider "mock" likewise becomes the app's provider_id.
Json thread_start_result(std::string id, std::string thread_model, std::string result_model) {
  kelvo_protocol::ThreadStartResult result;
  result.thread.id = std::move(id);
  result.thread.model = std::move(thread_model);
  result.thread.cwd = "/work";
  result.model = std::move(result_model);
  result.model_provider = "mock";
  result.reasoning = "low";
  return kelvo_base::to_json(result);
}

// Scripts the two answers a new thread cannot start without. Any other method is answered with an
// error ("Method not found") until a test adds a result for it, so a test that needs a start-up
// answer such as skills/list must add it before calling start.
std::shared_ptr<ScriptedClient> new_thread_client() {
  auto client = std::make_shared<ScriptedClient>();
  client->results["workspace/create"] = workspace_result();
  // This thread id is written out in the expected request texts of many tests below, so it has to
  // stay as it is. Its sixteen characters are sent whole.
  client->results["thread/start"] = thread_start_result("0123456789abcdef", "", "mock-model");
  return client;
}

// The runtime lives only for the start-up. A test that goes on to handle events or keys makes a
// runtime of its own, while the shared client keeps the record of the requests sent here.
std::unique_ptr<TuiApp> start(const std::shared_ptr<ScriptedClient>& client, std::string model_ref,
                              kelvo_tui::app::TuiStartup choice = startup::New{}) {
  kelvo_base::Runtime runtime;
  return runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), std::move(model_ref),
                                                   std::move(choice), nullptr));
}

// Gives the text of the exception that start-up throws. A start that succeeds gives "<no error>"
// instead, so a missing failure shows up as a plain text mismatch in the caller's comparison.
std::string start_error(const std::shared_ptr<ScriptedClient>& client, kelvo_tui::app::TuiStartup choice) {
  try {
    start(client, "", std::move(choice));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(ProjectStartUp, NewThreadSendsItsRequestsInOrderAndFallsBackOnFailures) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  // The order carries meaning: thread/start needs the ids from workspace/create, and the later
  // requests need the new thread. The five after thread/start have no scripted answer here, and
  // the app still starts.
  EXPECT_EQ(client->methods(), (std::vector<std::string>{"workspace/create", "thread/start", "thread/state",
                                                          "settings/get", "commands/list", "skills/list",
                                                          "thread/goal/get"}));
  // A default ProjectRoot stands for the process's current folder, so the expected request is
  // built from that folder at run time.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(client->params_of("workspace/create"),
            "{\"roots\":[{\"path\":\"" + cwd + "\"}],\"defaultRootPath\":\"" + cwd + "\"}");
  // An empty model reference is sent as null for both the model and the provider, which leaves the
  // choice to the server. The workspace and root ids are those of the workspace/create answer.
  EXPECT_EQ(client->params_of("thread/start"),
            "{\"model\":null,\"modelProvider\":null,\"reasoning\":null,\"workspaceId\":\"ws_1\",\"rootId\":\"root_1\","
            "\"ephemeral\":false}");
  EXPECT_EQ(client->params_of("skills/list"), "{}");
  EXPECT_EQ(client->params_of("thread/state"), "{\"threadId\":\"0123456789abcdef\"}");
  // Start-up subscribes to the server's events once and keeps the stream in pending_events, which
  // the event pump test later hands to drain_server_events.
  EXPECT_EQ(client->subscriptions, 1);
  ASSERT_NE(app->pending_events, nullptr);
  // Every answer but the two start-up ones failed: defaults throughout.
  EXPECT_EQ(app->model_id, "mock-model");
  EXPECT_EQ(app->provider_id, "mock");
  EXPECT_EQ(app->agent_backend, kelvo_tui::app::AgentBackendChoice::BuiltIn);
  EXPECT_EQ(app->policy_mode, kelvo_api::policy_mode::PolicyMode::Default);
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_EQ(app->workspace_id, "ws_1");
  EXPECT_EQ(app->root_id, "root_1");
  EXPECT_TRUE(app->show_welcome());
}

TEST(ProjectStartUp, ModelReferencesBecomeTheRequestedModel) {
  struct Case {
    std::string ref;
    // The JSON texts of both members, joined by one space. A string therefore keeps its quotes and
    // an absent value reads null, which tells a missing model from a model named "null".
    std::string sent;  // "model" and "modelProvider" of thread/start
    std::string model_id;
  };
  // A blank reference counts as none, and the server's model is taken. Only the reference that
  // starts with "kelvo/" is split, into provider and model; the others go out whole with a null
  // provider. For these the app keeps the model asked for, although the scripted server answers
  // "mock-model".
  const Case cases[] = {
      {"", "null null", "mock-model"},
      {"   ", "null null", "mock-model"},
      {"kelvo/openai/gpt-5", "\"gpt-5\" \"openai\"", "gpt-5"},
      {"someone/else/model", "\"someone/else/model\" null", "someone/else/model"},
      {"not a ref", "\"not a ref\" null", "not a ref"},
  };
  for (const Case& c : cases) {
    // Each case has its own client, so that params_of reads the request of that case and not of an
    // earlier one.
    auto client = new_thread_client();
    std::unique_ptr<TuiApp> app = start(client, c.ref);
    Json params = kelvo_base::parse_json(client->params_of("thread/start"));
    EXPECT_EQ(kelvo_base::to_json_string(params.at("model")) + " " +
                  kelvo_base::to_json_string(params.at("modelProvider")),
              c.sent)
        << c.ref;
    EXPECT_EQ(app->model_id, c.model_id) << c.ref;
  }
}

TEST(ProjectStartUp, FailuresCarryTheirTexts) {
  auto failing_workspace = new_thread_client();
  // Failures are scripted per method as a code, a message and optional data. For workspace/create
  // the message alone becomes the exception's text, while a failed thread/start gets a prefix as
  // well.
  failing_workspace->errors["workspace/create"] = {-32000, "no such folder", std::nullopt};
  EXPECT_EQ(start_error(failing_workspace, startup::New{}), "no such folder");

  auto no_result = new_thread_client();
  // A null result is a failure of its own, apart from an error answer: the server replied but sent
  // nothing to read the workspace from.
  no_result->results["workspace/create"] = Json();
  EXPECT_EQ(start_error(no_result, startup::New{}), "missing result");

  auto failing_start = new_thread_client();
  failing_start->errors["thread/start"] = {-32602, "bad model", std::nullopt};
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with the prefix. The two checks start the app twice on one client, as a scripted error stays
  // in place after use.
  EXPECT_EQ(start_error(failing_start, startup::New{}).rfind("failed to create thread: ", 0), 0u);
  EXPECT_NE(start_error(failing_start, startup::New{}).find("bad model"), std::string::npos);

  auto unknown = std::make_shared<ScriptedClient>();
  // The request itself succeeds here. It is the null thread inside the answer that makes a resumed
  // thread count as not found.
  unknown->results["thread/resume"] = kelvo_base::parse_json(
      "{\"thread\":null,\"before\":null,\"hasMore\":false,\"lifecycle\":{\"records\":[],\"corruptRecordCount\":0}}");
  // Messages show an id cut to its first eight bytes: "abcdefghijkl" becomes "abcdefgh", and
  // "team-0123456789" below becomes "team-012".
  EXPECT_EQ(start_error(unknown, startup::Resume{"abcdefghijkl"}), "thread not found: abcdefgh");

  auto no_team = std::make_shared<ScriptedClient>();
  no_team->results["team/read"] = kelvo_base::parse_json("{\"team\":null,\"messages\":[]}");
  EXPECT_EQ(start_error(no_team, startup::TeamMember{"team-0123456789", "m1"}), "team not found: team-012");
}

// Starting as a team member reads the team, looks the member up by id and opens that member's
// thread. The test then steps the focus round the team to check that each thread keeps the
// timeline it had.
TEST(ProjectStartUp, TeamRoadFindsTheMemberByExactId) {
  auto client = std::make_shared<ScriptedClient>();
  kelvo_protocol::TeamReadResult team;
  team.team.emplace();
  team.team->id = "team-0123456789";
  // Two members share the id "worker", so the lookup has to pick one. It takes the first in list
  // order, as the thread id expected below shows.
  for (const char* id : {"Lead", "worker", "worker"}) {
    kelvo_api::teams::TeamMemberDescriptor member;
    member.id = id;
    member.name = std::string(id) + "-name";
    // The size is read before the member is added, so it is the member's index. The threads become
    // thread-Lead0, thread-worker1 and thread-worker2, which tells the two workers apart although
    // their ids are equal.
    member.thread_id = std::string("thread-") + id + std::to_string(team.team->members.size());
    member.model = "m";
    team.team->members.push_back(member);
  }
  client->results["team/read"] = kelvo_base::to_json(team);
  // The same null thread that ends a plain resume with an error does not stop the start of a team
  // member below.
  client->results["thread/resume"] = kelvo_base::parse_json(
      "{\"thread\":null,\"before\":null,\"hasMore\":false,\"lifecycle\":{\"records\":[],\"corruptRecordCount\":0}}");
  // Member ids are compared with their case, so "lead" does not find "Lead".
  EXPECT_EQ(start_error(client, startup::TeamMember{"team-0123456789", "lead"}), "team member not found: lead");

  std::unique_ptr<TuiApp> app = start(client, "", startup::TeamMember{"team-0123456789", "worker"});
  EXPECT_EQ(app->thread_id, "thread-worker1");
  // The title joins the member's name, not its id, with the team's shortened id.
  EXPECT_EQ(app->thread_title, "worker-name (team-012)");
  EXPECT_EQ(app->prompt_count, 0u);
  EXPECT_EQ(app->focused_thread_id(), "thread-worker1");

  // Cycling keeps each member's timeline.
  app->timeline.push_notice("seen by worker 1");
  // Three members make a full circle in three steps, so the focus is back on thread-worker1. The
  // notice pushed before is the one item there, so its timeline was put aside and brought back,
  // neither lost nor mixed with another's.
  for (int i = 0; i < 3; ++i) app->cycle_team_focus(true);
  EXPECT_EQ(app->focused_thread_id(), "thread-worker1");
  ASSERT_EQ(app->timeline.items().size(), 1u);
  EXPECT_EQ(app->timeline.items()[0].text(), "seen by worker 1");
  EXPECT_EQ(app->recent_events.back(), "focused team mate:worker-name");
  // A step back from index 1 lands on index 0, the lead.
  app->cycle_team_focus(false);
  EXPECT_EQ(app->focused_thread_id(), "thread-Lead0");
  // The focused thread's timeline is app->timeline itself, and the others are stored apart. After
  // the step back, thread-Lead0 therefore gives the app's own timeline and thread-worker1 another
  // one. A thread outside the team gives null, so a caller has to check the pointer.
  EXPECT_NE(app->team_timeline_for_thread_mut("thread-worker1"), &app->timeline);
  EXPECT_EQ(app->team_timeline_for_thread_mut("thread-Lead0"), &app->timeline);
  EXPECT_EQ(app->team_timeline_for_thread_mut("someone else"), nullptr);
}

// The order is by bytes, with capitals first: "Z" is 0x5A and "a" is 0x61, so "Zeta" comes before
// "alpha". Two skills have the name "alpha", and they stay in the order the server listed them,
// "a:" before "b:".
TEST(ProjectStartUp, SkillsAreSortedByNameBytesKeepingTheServersOrder) {
  auto client = new_thread_client();
  kelvo_protocol::SkillsListResult listed;
  for (const char* id : {"a:alpha", "a:Zeta", "b:alpha"}) {
    kelvo_api::skills::SkillDescriptor skill;
    skill.id = id;
    // Drops the two-byte prefix from the id: "a:alpha" and "b:alpha" both get the name "alpha",
    // which makes the tie that the sort has to keep in order.
    skill.name = std::string(id).substr(2);
    listed.skills.push_back(skill);
  }
  listed.diagnostics = {"x"};
  client->results["skills/list"] = kelvo_base::to_json(listed);
  std::unique_ptr<TuiApp> app = start(client, "");
  std::vector<std::string> ids;
  for (const auto& skill : app->skills) ids.push_back(skill.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a:Zeta", "a:alpha", "b:alpha"}));
}

TEST(EventLoopRules, WaitsLivenessAndStuckTurnRecovery) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  kelvo_tui::FakeClock clock;
  // From here the app reads the fake clock, so time moves only when the test advances it.
  app->clock = &clock;
  const auto now = clock.now();
  using std::chrono::milliseconds;

  // The animation's age is status_frame less first_frame. Setting the two equal makes it brand
  // new, and five frames later it has run out and the idle app no longer counts as live.
  app->welcome.first_frame = app->status_frame;
  EXPECT_TRUE(kelvo_tui::app::is_ui_live(*app));  // the welcome animation's first frames
  app->status_frame += 5;
  EXPECT_FALSE(kelvo_tui::app::is_ui_live(*app));
  // The deadline is 100 ms away, yet an idle app waits the full 250 ms. The deadline bounds the
  // wait only when something on the screen is moving, as with the active turn below, where 120 ms
  // ahead gives a wait of 120 ms.
  EXPECT_EQ(kelvo_tui::app::input_wait(*app, true, now + milliseconds(100), now).timeout, milliseconds(250));
  app->claude_code_menu.emplace();
  // An open menu shortens the idle wait from 250 ms to 100 ms, and the deadline, already due here,
  // still plays no part.
  EXPECT_EQ(kelvo_tui::app::input_wait(*app, true, now, now).timeout, milliseconds(100));
  app->claude_code_menu.reset();
  app->active_turn_id = "turn-1";
  EXPECT_EQ(kelvo_tui::app::input_wait(*app, true, now + milliseconds(120), now).timeout, milliseconds(120));
  EXPECT_TRUE(kelvo_tui::app::input_wait(*app, true, now, now).select);
  // With the second argument false the wait is a fixed short 30 ms, even though the deadline is
  // already due and a turn is active.
  EXPECT_EQ(kelvo_tui::app::input_wait(*app, false, now, now).timeout, milliseconds(30));

  // A lag with no turn sets no mark; a long silence without a lag recovers nothing.
  app->last_server_event_at = now;
  // Sixty seconds of silence is past the limit, but without the lag mark the turn is left alone: a
  // quiet turn may simply be a long one.
  clock.advance(std::chrono::seconds(60));
  kelvo_tui::app::recover_stuck_turn_if_needed(*app, clock.now());
  EXPECT_EQ(app->active_turn_id, "turn-1");
  // Recovery needs the lag mark, an active turn and thirty seconds since last_server_event_at. The
  // limit is inclusive: at 29 s nothing happens, at exactly 30 s the turn is dropped. It also
  // clears the mark, so one lag gives one recovery.
  app->event_stream_lagged = true;
  kelvo_tui::app::recover_stuck_turn_if_needed(*app, now + std::chrono::seconds(29));
  EXPECT_EQ(app->active_turn_id, "turn-1");
  kelvo_tui::app::recover_stuck_turn_if_needed(*app, now + std::chrono::seconds(30));
  EXPECT_FALSE(app->active_turn_id);
  EXPECT_FALSE(app->event_stream_lagged);
  EXPECT_EQ(app->timeline.items().back().text(),
            "recovered UI after a dropped turn-completion event (the backend turn may still be running)");
}

TEST(EventLoopRules, SpinnerFramesAndStatusTicks) {
  using kelvo_tui::app::WorkingSpinner;
  // The width belongs to the spinner: frames of Arc and Dots are filled up to three columns, those
  // of Line take one. The text after the spinner thus does not shift from frame to frame.
  EXPECT_EQ(kelvo_tui::app::padded_spinner_frame(WorkingSpinner::Arc, 4), ")  ");
  EXPECT_EQ(kelvo_tui::app::padded_spinner_frame(WorkingSpinner::Line, 6), "|");
  EXPECT_EQ(kelvo_tui::app::padded_spinner_frame(WorkingSpinner::Dots, 0), ".  ");
  // A name that is not known falls back to Dots instead of failing.
  EXPECT_EQ(kelvo_tui::app::working_spinner_from_config("bogus"), WorkingSpinner::Dots);
  std::uint64_t frame = 0;
  kelvo_tui::Instant now{};
  kelvo_tui::Instant next = now;
  // The first call finds the tick due, adds a frame and moves next one kStatusTick on. The second,
  // at the same instant, finds next in the future and does nothing, so the frame stays at 1
  // however often the loop comes round.
  kelvo_tui::app::advance_top_status_animation(frame, next, now);
  kelvo_tui::app::advance_top_status_animation(frame, next, now);
  EXPECT_EQ(frame, 1u);
  EXPECT_EQ(next - now, kelvo_tui::app::kStatusTick);
  // A tick that is one second overdue gives a wait of zero, not of minus one second.
  EXPECT_EQ(kelvo_tui::app::top_status_animation_poll_timeout(next, next + std::chrono::seconds(1)).count(), 0);
}

// The pump notes each event in recent_events, marks a lag and tells a closed stream by its result:
// true to go on, false when the stream is over.
TEST(EventPump, StatusLinesLagsAndClosing) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  kelvo_base::Runtime runtime;
  auto& queue = client->events;
  // Thirteen events and one lag note make fourteen lines, and the log keeps twelve. The two oldest
  // go, so the front is event 3 and the lag note is last.
  for (std::uint64_t i = 1; i <= 13; ++i) {
    kelvo_api::events::EventEnvelope envelope;
    envelope.kind = "turn.started";
    envelope.seq = i;
    // The events belong to a thread the app does not show. They are logged all the same, but they
    // start no turn here, so the lag that follows finds none active and sets no mark.
    envelope.thread_id = "elsewhere";
    queue.push_back(kelvo_api::events::EventRecvResult(envelope));
  }
  queue.push_back(kelvo_api::events::EventRecvResult::lagged(4));
  EXPECT_TRUE(runtime.block_on(kelvo_tui::app::drain_server_events(*app, *app->pending_events, std::nullopt)));
  ASSERT_EQ(app->recent_events.size(), 12u);
  EXPECT_EQ(app->recent_events.front(), "turn.started #3");
  EXPECT_EQ(app->recent_events.back(), "event stream lagged; dropped 4 events");
  EXPECT_FALSE(app->event_stream_lagged);  // no turn was active

  // While the agent activity view is visible, the first close is told in that view and the drain
  // still returns true. The next close returns false, which ends the event stream for the loop.
  app->agent_activity.visible = true;
  queue.push_back(kelvo_api::events::EventRecvResult::closed());
  EXPECT_TRUE(runtime.block_on(kelvo_tui::app::drain_server_events(*app, *app->pending_events, std::nullopt)));
  EXPECT_EQ(app->agent_activity.notice, "Agent updates disconnected. Reopen the thread to reconnect.");
  queue.push_back(kelvo_api::events::EventRecvResult::closed());
  EXPECT_FALSE(runtime.block_on(kelvo_tui::app::drain_server_events(*app, *app->pending_events, std::nullopt)));
}

// The welcome screen shows only while nothing has begun: typed text, a sent prompt and roadmap
// mode each hide it on their own. The test undoes each condition before it tries the next, so that
// no two overlap.
TEST(ApplicationState, WelcomeScreenAndInterruptTarget) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  EXPECT_TRUE(app->show_welcome());
  app->composer.insert_text("typed");
  EXPECT_FALSE(app->show_welcome());
  app->composer = kelvo_term::TextArea();
  app->prompt_count = 1;
  EXPECT_FALSE(app->show_welcome());
  app->prompt_count = 0;
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(app->interrupt_params("t1"))),
            "{\"threadId\":\"0123456789abcdef\",\"turnId\":\"t1\"}");
  app->roadmap = kelvo_tui::app::RoadmapModeState{};
  // In roadmap mode an interrupt goes to the thread focused there and not to the main one. Without
  // this the key would stop a turn the user is not looking at.
  app->roadmap->focused_thread_id = "worker-thread";
  EXPECT_FALSE(app->show_welcome());
  EXPECT_EQ(app->interrupt_params("t1").thread_id, "worker-thread");
  app->roadmap.reset();
  // Entering without a plan uses the general label "roadmap" in the log line.
  app->enter_roadmap_mode(std::nullopt);
  EXPECT_EQ(app->recent_events.back(), "Roadmapping mode: roadmap");
  EXPECT_EQ(kelvo_tui::app::short_id("abc"), "abc");
  // An id longer than eight bytes is cut there, a shorter one is kept as it is.
  EXPECT_EQ(kelvo_tui::app::short_id("0123456789"), "01234567");
  // The accented letter takes bytes 7 and 8, so a cut after eight bytes would split it and leave
  // malformed UTF-8. The id is then given back whole.
  EXPECT_EQ(kelvo_tui::app::short_id("0123456\xc3\xa9xyz"), "0123456\xc3\xa9xyz");
}

// Entering roadmap mode reads the project's plans; a plan that cannot be
// loaded leaves an empty workspace and says why.
TEST(ApplicationState, RoadmapModeEntryLoadsThePlanOrSaysWhyNot) {
  kelvo_base::testing::TempDir scratch;
  const std::filesystem::path root = scratch.path();
  auto client = new_thread_client();
  kelvo_base::Runtime runtime;
  // The app is started directly, as the start helper has no way to pass a project folder. The
  // plans are read from this folder and not from the current one.
  std::unique_ptr<TuiApp> app = runtime.block_on(TuiApp::start_in_project(
      client, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{root}), "", startup::New{}, nullptr));

  // Entry succeeds even when the load fails: the mode is set, its state stays empty, and two lines
  // are logged, first the reason and then the mode's label. That order is why the checks below
  // read the line before the last.
  app->enter_roadmap_mode(std::nullopt);  // no roadmap folder yet
  ASSERT_TRUE(app->roadmap);
  EXPECT_EQ(app->roadmap->state.project_root, std::nullopt);
  EXPECT_TRUE(app->roadmap->state.documents.empty());
  ASSERT_GE(app->recent_events.size(), 2U);
  EXPECT_TRUE(app->recent_events[app->recent_events.size() - 2].starts_with("roadmap load failed: "))
      << app->recent_events[app->recent_events.size() - 2];
  EXPECT_EQ(app->recent_events.back(), "Roadmapping mode: roadmap");

  std::filesystem::create_directories(root / "roadmap");
  // Each stream is a temporary that ends with its statement, which flushes and closes the file.
  // The plans are therefore complete on disk before enter_roadmap_mode reads them.
  std::ofstream(root / "roadmap" / "01-parser.md") << "# Parser\n\n**Goal:** Parse.\n\n## Tasks\n\n- [ ] Lex\n";
  std::ofstream(root / "roadmap" / "02-storage.md")
      << "# Storage\n\n**Goal:** Store.\n\n## Tasks\n\n- [x] Schema\n- [ ] Writer\n";
  // The plan is named without folder or ending, and "02-storage" is resolved to
  // roadmap/02-storage.md. Both documents are listed, but only the named one is opened.
  app->enter_roadmap_mode(std::string("02-storage"));
  const auto& loaded = app->roadmap->state;
  EXPECT_EQ(loaded.project_root, root);
  EXPECT_EQ(loaded.documents.size(), 2U);
  EXPECT_EQ(loaded.plan_path, "roadmap/02-storage.md");
  ASSERT_TRUE(loaded.document);
  // The focus goes to the first task that is not ticked off: "Schema" is done, so "Writer" is
  // chosen. The same two boxes give the "1/2" in the rendered heading.
  EXPECT_EQ(loaded.focused_task_heading(), "Writer");
  EXPECT_EQ(app->recent_events.back(), "Roadmapping mode: 02-storage");
  EXPECT_FALSE(app->recent_events[app->recent_events.size() - 2].starts_with("roadmap load failed"));

  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 100, 30});
  kelvo_term::Frame frame(buf, buf.area());
  app->render(frame);
  // The workspace takes the frame.
  EXPECT_NE(buf.plain_text().find(" ◆ Roadmap Storage"), std::string::npos) << buf.plain_text();
  EXPECT_NE(buf.plain_text().find("Tasks · 1/2"), std::string::npos) << buf.plain_text();

  // A second entry replaces the state; a refused plan keeps its text for the label.
  app->enter_roadmap_mode(std::string("../notes.md"));
  // A plan path that leads out of the roadmap folder is refused before it is loaded. Nothing of
  // the Storage plan loaded before remains: the document and the project root are empty again.
  EXPECT_EQ(app->recent_events[app->recent_events.size() - 2],
            "roadmap load failed: plan must resolve under roadmap/*.md");
  EXPECT_FALSE(app->roadmap->state.document);
  EXPECT_EQ(app->roadmap->state.project_root, std::nullopt);
  EXPECT_EQ(app->roadmap->state.plan_path, "../notes.md");
  EXPECT_EQ(app->roadmap->state.focus, kelvo_tui::app::roadmap::RoadmapPaneFocus::Tasks);
  // The label is the last component of the path that was asked for, so "../notes.md" shows as
  // "notes.md".
  EXPECT_EQ(app->roadmap->state.label(), "notes.md");
}

}  // namespace

namespace {

kelvo_term::KeyEvent enter() { return kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Enter)); }

// Runs the body and then polls until its requests are collected. The body is taken by value so
// that it lives in this coroutine's frame: a lambda coroutine reads its captures from the lambda
// object, which has to outlive it across each suspension.
template <typename F>
kelvo_base::Task<void> run_then_collect(TuiApp* app, F body) {
  auto running = body();
  co_await std::move(running);
  // Polls up to 200 times with 5 ms between, about one second in all. If a request is still
  // pending then, the loop ends without an error and the caller's own checks have to notice.
  for (int i = 0; i < 200 && !app->pending_turn_requests.empty(); ++i) {
    auto finishing = app->finish_turn_requests_if_ready();
    co_await std::move(finishing);
    auto pausing = kelvo_base::sleep(std::chrono::milliseconds(5));
    co_await std::move(pausing);
  }
}

// Runs `body` on a runtime, then collects the app's finished requests.
template <typename F>
void on_runtime(TuiApp& app, F body) {
  // The body and the collection share one block_on, because the requests run as tasks of this
  // runtime and it ends with the function.
  kelvo_base::Runtime runtime;
  runtime.block_on(run_then_collect(&app, std::move(body)));
}

// Builds a turn event from a fixed payload whose empty ids are then replaced. Only a failure
// carries an error member, and its text "boom" is what the timeline checks look for.
kelvo_api::events::KelvoEvent turn_event(kelvo_api::events::EventKind kind, const std::string& thread,
                                        const std::string& turn) {
  Json payload = kelvo_base::parse_json(R"({"thread_id":"","turn_id":"","timestamp":"2026-01-01T00:00:00Z"})");
  payload.get_object().insert_or_assign("thread_id", Json(thread));
  payload.get_object().insert_or_assign("turn_id", Json(turn));
  if (kind == kelvo_api::events::EventKind::TurnFailed) payload.get_object().insert_or_assign("error", Json("boom"));
  return kelvo_api::events::KelvoEvent::from_payload_json(kind, payload);
}

// Follows one thread through a whole cycle: a prompt starts a turn, a second steers it, a third
// waits in the queue, and the end of the turn sends the third by itself.
TEST(PromptSubmission, EnterStartsATurnQueuesWhileBusyAndStartsTheQueueWhenFree) {
  auto client = new_thread_client();
  client->results["turn/start"] = kelvo_base::parse_json(R"({"turnId":"turn-1"})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  // Start-up has already sent several requests, so the counts below are relative to this number
  // and do not depend on how many there were.
  const std::size_t before = client->sent.size();

  on_runtime(a, [&]() -> kelvo_base::Task<void> {
    auto nothing = kelvo_tui::app::handle_input_event(a, enter());  // an empty composer sends nothing
    co_await std::move(nothing);
    a.composer.insert_text("  say hi  ");
    auto sending = kelvo_tui::app::handle_input_event(a, enter());
    co_await std::move(sending);
  });
  // Enter was pressed twice but one request went out, since the empty composer sent nothing. The
  // spaces round "  say hi  " are trimmed before sending, and the trimmed text also becomes the
  // timeline entry and the thread's title.
  ASSERT_EQ(client->sent.size(), before + 1);
  const auto& request = client->sent.back();
  EXPECT_EQ(request.method, "turn/start");
  // The id is compared as JSON text, so the opening quote is part of the prefix. It shows that the
  // id is a string and not a number.
  EXPECT_EQ(kelvo_base::to_json_string(*request.id).rfind("\"prompt-", 0), 0u);
  EXPECT_EQ(client->params_of("turn/start"),
            "{\"threadId\":\"0123456789abcdef\",\"input\":[{\"type\":\"text\",\"text\":\"say hi\",\"path\":null}],"
            "\"prompt\":null,"
            "\"policyMode\":\"default\",\"taskLedgerRequired\":false}");
  EXPECT_TRUE(a.composer.is_empty());
  EXPECT_EQ(a.timeline.items().back().text(), "say hi");
  EXPECT_EQ(a.thread_title, "say hi");
  // Accepted but not yet seen starting: the thread is held.
  ASSERT_NE(a.prompt_admission.accepted(a.thread_id), nullptr);
  // The server has accepted turn-1, but no turn.started has been seen. A prompt sent in this gap
  // could open a second turn, so the thread takes none until the start is observed.
  EXPECT_FALSE(a.can_dispatch_prompt());

  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  // The admission record learns of the start through this call of its own, ahead of the app's
  // handling of the same event. The app's handling is what sets active_turn_id.
  a.prompt_admission.observe("turn.started", a.thread_id, "turn-1");
  runtime.block_on(kelvo_tui::app::handle_server_event(a, turn_event(EventKind::TurnStarted, a.thread_id, "turn-1"), now));
  EXPECT_EQ(a.active_turn_id, "turn-1");

  // Enter while the turn runs steers it; Tab queues for the next turn.
  client->results["turn/steer"] = kelvo_base::parse_json(R"({"turnId":"turn-1"})");
  a.composer.insert_text("also this");
  runtime.block_on(kelvo_tui::app::handle_input_event(a, enter()));
  EXPECT_EQ(client->sent.back().method, "turn/steer");
  // expectedTurnId names the turn the app believes is running, so the server can tell a steer
  // meant for an earlier turn.
  EXPECT_EQ(client->params_of("turn/steer"),
            "{\"threadId\":\"0123456789abcdef\",\"expectedTurnId\":\"turn-1\",\"input\":[{\"type\":\"text\","
            "\"text\":\"also this\",\"path\":null}],\"prompt\":null}");
  EXPECT_EQ(a.timeline.items().back().text(), "steer: also this");
  // The body is empty: only the collecting loop is wanted here, so that the steer's answer is
  // taken in before the next key.
  runtime.block_on(run_then_collect(&a, []() -> kelvo_base::Task<void> { co_return; }));
  a.composer.insert_text("next one");
  runtime.block_on(kelvo_tui::app::handle_input_event(a, kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Tab))));
  EXPECT_EQ(a.recent_events.back(), "queued 1 prompt");
  // Two requests so far, the start and the steer. The prompt queued with Tab has not left the app.
  EXPECT_EQ(client->sent.size(), before + 2);

  // The turn completes: a summary, and the queued prompt starts.
  runtime.block_on(kelvo_tui::app::handle_server_event(a, turn_event(EventKind::TurnCompleted, a.thread_id, "turn-1"), now));
  EXPECT_FALSE(a.active_turn_id);
  EXPECT_EQ(a.last_completed_turn, "turn-1");
  // The third request is sent while the completion is being handled, with no key pressed. The
  // queue is empty afterwards, and the prompt appears in the timeline only now that it is sent.
  EXPECT_EQ(client->sent.size(), before + 3);
  EXPECT_TRUE(a.prompt_queue.empty());
  EXPECT_EQ(a.timeline.items().back().text(), "next one");
  // Its request is collected while the runtime that runs it is alive.
  runtime.block_on(run_then_collect(&a, []() -> kelvo_base::Task<void> { co_return; }));
}

// The desktop's Steer button names the turn it saw: a turn that has
// ended since steers nothing and the draft stays; its Queue button queues.
TEST(PromptSubmission, TheDesktopSteersOnlyTheTurnItSawAndQueuesWithItsButton) {
  namespace ni = kelvo_tui::app::native_input;
  auto client = new_thread_client();
  client->results["turn/start"] = kelvo_base::parse_json(R"({"turnId":"turn-1"})");
  client->results["turn/steer"] = kelvo_base::parse_json(R"({"turnId":"turn-1"})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  a.composer.insert_text("go");
  // Start and collection run on the test's one runtime, which also serves the later commands.
  runtime.block_on(run_then_collect(&a, [&]() -> kelvo_base::Task<void> {
    auto sending = kelvo_tui::app::handle_native_command(a, ni::Submit{});
    co_await std::move(sending);
  }));
  ASSERT_EQ(client->sent.back().method, "turn/start");
  a.prompt_admission.observe("turn.started", a.thread_id, "turn-1");
  runtime.block_on(kelvo_tui::app::handle_server_event(
      a, turn_event(kelvo_api::events::EventKind::TurnStarted, a.thread_id, "turn-1"), a.clock->now()));
  const std::size_t before = client->sent.size();

  a.composer.insert_text("late");
  // The active turn is turn-1 and the button names turn-0. Nothing is sent, and the text stays in
  // the composer, so the next command can send it without typing it again.
  runtime.block_on(kelvo_tui::app::handle_native_command(a, ni::SteerNow{"turn-0"}));
  EXPECT_EQ(client->sent.size(), before);
  EXPECT_EQ(a.composer.text(), "late");

  runtime.block_on(run_then_collect(&a, [&]() -> kelvo_base::Task<void> {
    // With the right turn named, the draft "late" kept from before goes out, and the composer is
    // emptied.
    auto steering = kelvo_tui::app::handle_native_command(a, ni::SteerNow{"turn-1"});
    co_await std::move(steering);
  }));
  ASSERT_EQ(client->sent.size(), before + 1);
  EXPECT_EQ(client->sent.back().method, "turn/steer");
  EXPECT_TRUE(a.composer.is_empty());

  a.composer.insert_text("next one");
  // Submit during a running turn queues the prompt, whereas Enter in the terminal steers the turn.
  runtime.block_on(kelvo_tui::app::handle_native_command(a, ni::Submit{}));
  EXPECT_EQ(a.recent_events.back(), "queued 1 prompt");
  EXPECT_EQ(client->sent.size(), before + 1);
}

// A start that fails may still have reached the server, so the prompt is not sent again by itself.
// It is kept for the user to retry or discard, and until then the thread sends no later prompt.
TEST(PromptSubmission, AFailedStartIsRetainedAndHoldsTheThread) {
  auto client = new_thread_client();
  client->errors["turn/start"] = {-32603, "runtime busy", std::nullopt};
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  a.composer.insert_text("first");
  on_runtime(a, [&]() -> kelvo_base::Task<void> {
    auto sending = kelvo_tui::app::handle_input_event(a, enter());
    co_await std::move(sending);
  });
  EXPECT_EQ(a.timeline.items().back().text(),
            "turn/start failed: runtime busy. Input retained; inspect history before /retry if acceptance is "
            "uncertain, or /retry discard to drop it.");
  EXPECT_TRUE(a.prompt_admission.has_recovery(a.thread_id));
  // Later prompts of the thread wait until the retained one is dealt with.
  a.composer.insert_text("second");
  kelvo_base::Runtime runtime;
  runtime.block_on(kelvo_tui::app::handle_input_event(a, enter()));
  // The last request is still the first prompt's. The queue note is what shows that the second
  // prompt was held back.
  EXPECT_EQ(client->sent.back().method, "turn/start");
  EXPECT_EQ(a.recent_events.back(), "queued 1 prompt");
  // The count decides between "prompt" and "prompts".
  EXPECT_EQ(kelvo_tui::app::queue_status(2), "queued 2 prompts");
}

TEST(ServerEvents, TurnLifecycleOfTheMainThread) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  // A completion of a turn that is not the active one changes nothing.
  runtime.block_on(kelvo_tui::app::handle_server_event(a, turn_event(EventKind::TurnCompleted, a.thread_id, "x"), now));
  EXPECT_TRUE(a.timeline.items().empty());
  // A failure of another turn still shows its error but leaves the active turn.
  runtime.block_on(kelvo_tui::app::handle_server_event(a, turn_event(EventKind::TurnStarted, a.thread_id, "t1"), now));
  runtime.block_on(kelvo_tui::app::handle_server_event(a, turn_event(EventKind::TurnFailed, a.thread_id, "t0"), now));
  // Turn t0 is not the active one: its failure adds "boom" to the timeline, but t1 goes on. Ending
  // t1 here would free the thread while its turn still runs.
  EXPECT_EQ(a.active_turn_id, "t1");
  EXPECT_EQ(a.timeline.items().back().text(), "boom");
  runtime.block_on(kelvo_tui::app::handle_server_event(a, turn_event(EventKind::TurnInterrupted, a.thread_id, "t1"), now));
  EXPECT_FALSE(a.active_turn_id);
  // The single item is the "boom" of the other turn's failure.
  EXPECT_EQ(a.timeline.items().size(), 1u);  // an interruption adds nothing
}

// A server event of `kind` from its JSON payload; the thread, turn and time
// stamp are filled in when the payload leaves them out.
kelvo_api::events::KelvoEvent server_event(kelvo_api::events::EventKind kind, const std::string& thread,
                                          std::string_view json) {
  Json payload = kelvo_base::parse_json(json);
  auto& object = payload.get_object();
  // A member counts as given when its key is there, even with a null value. A payload can thus
  // name another thread, or keep "turn_id":null, and is not overwritten by the defaults.
  if (!object.contains("thread_id")) object.insert_or_assign("thread_id", Json(thread));
  if (!object.contains("turn_id")) object.insert_or_assign("turn_id", Json("t1"));
  if (!object.contains("timestamp")) object.insert_or_assign("timestamp", Json("2026-01-01T00:00:00Z"));
  return kelvo_api::events::KelvoEvent::from_payload_json(kind, payload);
}

// Hands one server event of the main thread to the app, and collects the
// answers it asked for.
void feed_event(kelvo_base::Runtime& runtime, TuiApp& app, kelvo_tui::Instant now, kelvo_api::events::EventKind kind,
                std::string_view json) {
  // The event is built for the app's own thread unless the payload names another. Handling and the
  // requests it leads to finish inside one block_on, so the caller sees the settled state.
  runtime.block_on(
      kelvo_tui::testing::answered(app, kelvo_tui::app::handle_server_event(app, server_event(kind, app.thread_id, json), now)));
}

// Finds a call's entry through the timeline's index from tool id to item position. Null means that
// the call has no entry, which several tests expect. The pointer leads into the timeline's own
// items, so look it up again after feeding another event.
const kelvo_tui::app::timeline::ToolTimelineTool* tool_entry(const TuiApp& app, std::string_view id) {
  auto found = app.timeline.tool_index().find(std::string(id));
  if (found == app.timeline.tool_index().end()) return nullptr;
  return app.timeline.items()[found->second].get<kelvo_tui::app::timeline::ToolTimelineTool>();
}

// The pump applies most kinds at once; the few that wait on a request are
// left, untouched, to the task.
TEST(ServerEvents, OnlyKindsThatWaitOnARequestAreLeftToATask) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  struct Case {
    const char* name;
    kelvo_api::events::KelvoEvent event;
    bool applied;
  };
  // The cases run in order on one app and build on each other: the first makes t1 active, which is
  // what makes "x" another turn and t1 the active one in the next two.
  std::vector<Case> cases;
  cases.push_back({"a turn starts", turn_event(EventKind::TurnStarted, a.thread_id, "t1"), true});
  cases.push_back({"another turn ends", turn_event(EventKind::TurnCompleted, a.thread_id, "x"), true});
  // The end of the active turn can send the next queued prompt, so it has to wait on a request and
  // is left to a task. The end of another turn sends nothing and is applied at once.
  cases.push_back({"the active turn ends", turn_event(EventKind::TurnCompleted, a.thread_id, "t1"), false});
  cases.push_back({"a question", server_event(EventKind::UserInputRequested, a.thread_id,
                                              R"({"request_id":"r","questions":[]})"),
                   false});
  cases.push_back({"a context block", server_event(EventKind::ContextBlockAdded, a.thread_id,
                                                   R"({"block_type":"file","byte_count":4,"estimated_tokens":1})"),
                   true});
  cases.push_back({"a failure", turn_event(EventKind::TurnFailed, a.thread_id, "t0"), true});
  for (auto& c : cases) {
    const std::size_t items = a.timeline.items().size();
    const auto active = a.active_turn_id;
    // The result tells whether the event was applied. After false the caller still has to hand the
    // event to the waiting handler, which is why the app must be unchanged: a half-applied event
    // would take effect twice.
    EXPECT_EQ(kelvo_tui::app::handle_server_event_now(a, c.event, now), c.applied) << c.name;
    if (!c.applied) {
      EXPECT_EQ(a.timeline.items().size(), items) << c.name;
      EXPECT_EQ(a.active_turn_id, active) << c.name;
    }
  }
  // Turn t1 is still active since its end was refused above and not handed on.
  EXPECT_EQ(a.active_turn_id, "t1");
  EXPECT_EQ(a.timeline.items().back().text(), "boom");
}

TEST(ServerEvents, ToolCallsKeepExecSessionsInOneEntry) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, now, kind, json); };
  feed(EventKind::ToolCallRequested,
       R"({"tool_id":"c1","tool_name":"exec_command","display_payload":{"arguments":{"cmd":"make"}}})");
  ASSERT_NE(tool_entry(a, "c1"), nullptr);
  // The arguments are kept as compact JSON text, taken from the "arguments" member of the display
  // payload.
  EXPECT_EQ(tool_entry(a, "c1")->arguments, R"({"cmd":"make"})");
  feed(EventKind::ToolCallCompleted,
       R"({"tool_id":"c1","is_error":false,"output":"Session id: 7\nstatus: running\nOutput:\nbuilding"})");
  // The call has completed without an error, but its output reports a session that is still
  // running, so the entry stays Running. Only the text after "Output:" is shown, and the header
  // lines are read for the session id and status.
  EXPECT_EQ(tool_entry(a, "c1")->status, kelvo_tui::app::timeline::ToolStatus::Running);
  EXPECT_EQ(tool_entry(a, "c1")->output, std::optional<std::string>("building"));
  // A stdin call on the session never shows; its output joins the session's entry.
  feed(EventKind::ToolCallRequested,
       R"({"tool_id":"s1","tool_name":"write_stdin","display_payload":{"arguments":{"session_id":7}}})");
  EXPECT_EQ(tool_entry(a, "s1"), nullptr);
  feed(EventKind::ToolCallCompleted, R"({"tool_id":"s1","is_error":false,"output":"Output:\ndone"})");
  // The stdin call named session 7, which c1 opened, so its result goes to c1. Its output reports
  // no running session, so the session is over: c1 succeeds and "done" is joined to "building" by
  // a line break.
  EXPECT_EQ(tool_entry(a, "c1")->status, kelvo_tui::app::timeline::ToolStatus::Succeeded);
  EXPECT_EQ(tool_entry(a, "c1")->output, std::optional<std::string>("building\ndone"));
  // The session's link to its call is removed once it ends, so that a later session with the same
  // number cannot write into this entry.
  EXPECT_TRUE(a.exec_session_calls.empty());
  // A stdin completion for a session nobody owns changes nothing.
  const std::size_t items = a.timeline.items().size();
  feed(EventKind::ToolCallRequested, R"({"tool_id":"s2","tool_name":"write_stdin"})");
  feed(EventKind::ToolCallCompleted, R"({"tool_id":"s2","is_error":false,"output":"Session id: 99"})");
  EXPECT_EQ(a.timeline.items().size(), items);

  // Hooks are entries of their own, requested and completed at once.
  feed(EventKind::HookRunRecorded,
       R"({"tool_id":"c1","tool_name":"shell","hook_event_name":"PreToolUse","handler_type":"command",)"
       R"("status":"Success","detail":"ran"})");
  const auto& hook = a.timeline.items().back();
  ASSERT_EQ(hook.kind(), kelvo_tui::app::TimelineItem::Kind::Tool);
  const auto* hook_tool = hook.get<kelvo_tui::app::timeline::ToolTimelineTool>();
  // The name is put together from the event, its status, the handler's type and the tool, in that
  // order.
  EXPECT_EQ(hook_tool->name, "hook PreToolUse [Success] command on shell");
  EXPECT_EQ(hook_tool->status, kelvo_tui::app::timeline::ToolStatus::Failed);  // "Success" is not "success"
  EXPECT_EQ(hook_tool->output, std::optional<std::string>("ran"));

  // A denial fails the call and says why.
  feed(EventKind::PolicyDecisionRecorded,
       R"({"tool_id":"d1","tool_name":"shell","mode":"default","decision":{"decision":"allowed"}})");
  // A decision that allows the call leaves no trace in the timeline.
  EXPECT_EQ(tool_entry(a, "d1"), nullptr);
  feed(EventKind::PolicyDecisionRecorded,
       R"({"tool_id":"d1","tool_name":"shell","mode":"default","decision":{"decision":"denied","details":{"reason":"no"}}})");
  // No request for d1 came before, so the denial itself makes the failed entry. The reason follows
  // as an item of its own.
  EXPECT_EQ(tool_entry(a, "d1")->status, kelvo_tui::app::timeline::ToolStatus::Failed);
  EXPECT_EQ(a.timeline.items().back().text(), "tool shell denied: no");
}

// A call whose tool the server says runs commands shows as a command
// whatever its name; without that word the name decides, as before.
TEST(ServerEvents, AnnouncedEffectDecidesWhetherACallIsACommand) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  using kelvo_tui::app::timeline::ToolTimelineTool;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, now, kind, json); };
  struct Case {
    const char* id;
    const char* name;
    const char* effect;  // the event's "effect" member, or none
    bool command;
  };
  // A known effect outweighs the name: run_tests counts as a command in r1, and shell does not in
  // r3. With no effect, or with one that is not known as in r5, the name decides, and shell is a
  // command while run_tests is not.
  const Case cases[] = {
      {"r1", "run_tests", R"(,"effect":"runs_commands")", true},
      {"r2", "run_tests", "", false},
      {"r3", "shell", R"(,"effect":"changes_files")", false},
      {"r4", "shell", "", true},
      {"r5", "shell", R"(,"effect":"teleports")", true},
  };
  for (const Case& c : cases) {
    // The effect goes in after the display payload, so its text brings its own leading comma, and
    // an empty one leaves the JSON valid.
    feed(EventKind::ToolCallRequested, std::string(R"({"tool_id":")") + c.id + R"(","tool_name":")" + c.name +
                                           R"(","display_payload":{"arguments":{"command":"make test"}})" +
                                           c.effect + "}");
    feed(EventKind::ToolCallCompleted, std::string(R"({"tool_id":")") + c.id +
                                           R"(","is_error":false,"output":"exit 0\nOutput:\nall passed"})");
    const ToolTimelineTool* tool = tool_entry(a, c.id);
    ASSERT_NE(tool, nullptr) << c.id;
    EXPECT_EQ(tool->command()->has_value(), c.command) << c.id;
    // A command's row shows what it printed, not the whole result.
    EXPECT_EQ(tool->output, std::optional<std::string>(c.command ? "all passed" : "exit 0\nOutput:\nall passed"))
        << c.id;
  }
}

TEST(ServerEvents, ApprovalsWaitInArrivalOrderAndQuestionsOpenTheirDialog) {
  auto client = new_thread_client();
  client->results["thread/resolve_user_input"] = kelvo_base::parse_json(R"({"resolved":true})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, now, kind, json); };
  // The reason is null here, and the thread id is filled in with the app's own.
  feed(EventKind::ApprovalRequested, R"({"approval_id":"a1","tool_id":"c1","tool_name":"shell","reason":null})");
  feed(EventKind::ApprovalRequested,
       R"({"thread_id":"other","approval_id":"a2","tool_id":"c2","tool_name":"write_file","reason":"edits"})");
  // The second waits behind the first; another thread's approval adds no entry.
  ASSERT_TRUE(a.confirm_dialog);
  // Only one dialog shows at a time. The first approval keeps it, and the second waits in
  // queued_approvals even though it belongs to another thread.
  EXPECT_EQ(a.confirm_dialog->approval_id, "a1");
  // Waiting is a state of the row: the tool keeps its name.
  EXPECT_EQ(tool_entry(a, "c1")->name, "shell");
  EXPECT_EQ(tool_entry(a, "c1")->note, kelvo_tui::app::timeline::ToolNote::AwaitingApproval);
  EXPECT_EQ(tool_entry(a, "c2"), nullptr);
  // Resolving the second first leaves the first showing.
  feed(EventKind::ApprovalResolved,
       R"({"thread_id":"other","approval_id":"a2","tool_id":"c2","tool_name":"write_file","approved":true})");
  EXPECT_EQ(a.confirm_dialog->approval_id, "a1");
  // An approval that is resolved while it waits is taken out of the queue. Otherwise it would open
  // a dialog for a question already answered.
  EXPECT_TRUE(a.queued_approvals.empty());
  // An approval that goes through leaves the entry running; a refusal fails it.
  feed(EventKind::ApprovalResolved, R"({"approval_id":"a1","tool_id":"c1","tool_name":"shell","approved":false})");
  // The queue is empty by now, so resolving the shown approval closes the dialog and opens no
  // other.
  EXPECT_FALSE(a.confirm_dialog);
  EXPECT_EQ(tool_entry(a, "c1")->status, kelvo_tui::app::timeline::ToolStatus::Failed);
  EXPECT_EQ(tool_entry(a, "c1")->note, kelvo_tui::app::timeline::ToolNote::Declined);

  feed(EventKind::UserInputRequested, R"({"request_id":"0123456789abcdef-long","questions":[]})");
  // A request without questions has nothing to ask, so no dialog opens. It is answered at once
  // with empty answers, as the server would otherwise go on waiting.
  EXPECT_FALSE(a.user_input_dialog);
  EXPECT_EQ(client->params_of("thread/resolve_user_input"), R"({"requestId":"0123456789abcdef-long","answers":{}})");
  EXPECT_EQ(a.timeline.items().back().text(), "user input requested: user input requested");
  feed(EventKind::UserInputResolved, R"({"request_id":"0123456789abcdef-long","answers":{}})");
  EXPECT_EQ(a.timeline.items().back().text(), "user input resolved: 01234567");

  // The null turn id is a given member, so the helper does not replace it with "t1".
  feed(EventKind::PolicyModeChanged, R"({"turn_id":null,"previous_mode":"default","new_mode":"plan","reason":null})");
  EXPECT_EQ(a.policy_mode, kelvo_api::policy_mode::PolicyMode::Plan);
  EXPECT_EQ(a.recent_events.back(), "policy mode changed: plan");
}

// A call's row keeps what the model sent through its approval and the
// server's shorter request; a reply that ended is its own block; a turn that
// is interrupted stops its running calls.
TEST(ServerEvents, RowsKeepTheModelsCallAndTellHowItEnded) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  using kelvo_tui::app::timeline::ToolNote;
  using kelvo_tui::app::timeline::ToolStatus;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, now, kind, json); };
  feed(EventKind::TurnStarted, R"({"turn_id":"t1"})");
  const std::string edit = R"({"path":"notes.txt","old_string":"alpha","new_string":"omega"})";
  kelvo_base::Json completed = kelvo_base::Json::object();
  completed["event"] = kelvo_base::parse_json(R"({"ToolCallCompleted":{"id":"e1","name":"edit","arguments":""}})");
  // The arguments member is a string that itself holds JSON. Setting it as a value leaves the
  // escaping of the inner quotes to the serializer.
  completed["event"]["ToolCallCompleted"]["arguments"] = Json(edit);
  feed(EventKind::InferenceEventReceived, kelvo_base::to_json_string(completed));
  feed(EventKind::PolicyDecisionRecorded,
       R"({"tool_id":"e1","tool_name":"edit","mode":"default","decision":{"decision":"requires_approval","details":{"reason":null}}})");
  feed(EventKind::ApprovalRequested, R"({"approval_id":"a1","tool_id":"e1","tool_name":"edit","reason":null})");
  // The server's request names just the path. Had it replaced the model's arguments, the old and
  // new text would be gone, and with them the diff preview checked below.
  feed(EventKind::ToolCallRequested,
       R"({"tool_id":"e1","tool_name":"edit","display_payload":{"arguments":{"path":"notes.txt"}}})");
  ASSERT_NE(tool_entry(a, "e1"), nullptr);
  EXPECT_EQ(tool_entry(a, "e1")->name, "edit");
  EXPECT_EQ(tool_entry(a, "e1")->arguments, edit);
  EXPECT_EQ(tool_entry(a, "e1")->note, ToolNote::AwaitingApproval);
  const auto preview = kelvo_tui::app::tool_timeline::tool_diff_preview("edit", tool_entry(a, "e1")->arguments);
  ASSERT_TRUE(preview);
  // One line "alpha" goes and one line "omega" comes, which gives +1 and -1.
  EXPECT_EQ(preview->title(), "Edited notes.txt (+1 -1)");
  feed(EventKind::ApprovalResolved, R"({"approval_id":"a1","tool_id":"e1","tool_name":"edit","approved":true})");
  EXPECT_EQ(tool_entry(a, "e1")->note, ToolNote::None);
  EXPECT_EQ(tool_entry(a, "e1")->status, ToolStatus::Running);
  // A call the server names first keeps the server's arguments.
  feed(EventKind::ToolCallRequested, R"({"tool_id":"s1","tool_name":"shell","display_payload":{"command":"sleep 9"}})");
  // No inference event named s1 before, so there is no fuller text to keep and the server's
  // payload is used.
  EXPECT_EQ(tool_entry(a, "s1")->arguments, R"({"command":"sleep 9"})");

  // Two replies of one turn, each ended: two messages.
  for (int i = 0; i < 2; ++i) {
    feed(EventKind::InferenceEventReceived, R"({"event":{"MessageDelta":{"text":"edited it."}}})");
    // Completed closes the message. Without it the second delta would have an open message to
    // join, and the count below would be one and not two.
    feed(EventKind::InferenceEventReceived, R"({"event":{"Completed":{"stop_reason":"stop","provider_response_id":null}}})");
  }
  std::size_t messages = 0;
  for (const auto& item : a.timeline.items()) {
    if (const auto* message = item.get<kelvo_tui::app::timeline::AssistantMessage>()) {
      EXPECT_EQ(message->text, "edited it.");
      ++messages;
    }
  }
  EXPECT_EQ(messages, 2u);

  // The interrupted turn's calls stop; an exec session that outlives it runs on.
  a.record_tool_requested_with_id("x1", "exec_command", R"({"cmd":"serve"})");
  // The call is recorded directly, with the same output as a session that is still running. It is
  // the one the interruption must pass over.
  a.record_tool_completed("x1", false, "Session id: 7\nstatus: running\nOutput:\nup");
  feed(EventKind::TurnInterrupted, R"({"turn_id":"t1"})");
  for (const char* id : {"e1", "s1"}) {
    // Both calls were still Running, e1 since its approval. Each is failed with its own note and
    // given an end time.
    EXPECT_EQ(tool_entry(a, id)->status, ToolStatus::Failed) << id;
    EXPECT_EQ(tool_entry(a, id)->note, ToolNote::Interrupted) << id;
    EXPECT_TRUE(tool_entry(a, id)->completed_at) << id;
  }
  // The exec session lives on in the server after the turn, so its entry goes on showing as
  // running.
  EXPECT_EQ(tool_entry(a, "x1")->status, ToolStatus::Running);
}

// Once the turn's answer is in (a reply ended without a tool call), what the
// turn still waits on is its own ending: the footer says so and how long ago
// the answer came, from the clock its working time reads. A reply that
// called tools, or a check that asks the model again, is work as before.
TEST(ServerEvents, ATurnWhoseAnswerIsInSaysItIsFinishing) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_tui::FakeClock clock;
  a.clock = &clock;
  kelvo_base::Runtime runtime;
  using kelvo_api::events::EventKind;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, clock.now(), kind, json); };
  // Renders the whole app into a fresh buffer and gives back the bottom row. It can be called as
  // often as needed, so the failure messages call it again.
  const auto footer = [&] {
    kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 120, 30});
    kelvo_term::Frame f(buf, buf.area());
    a.render(f);
    std::string text = buf.plain_text();
    // The search starts one character before the text's last, which passes over the final line
    // break and finds the one before the bottom row. Erasing up to and including it leaves that
    // row. If there is none, npos plus one is zero and nothing is erased.
    text.erase(0, text.rfind('\n', text.size() - 2) + 1);
    return text;
  };
  const std::string completed = R"({"event":{"Completed":{"stop_reason":"stop","provider_response_id":null}}})";
  feed(EventKind::TurnStarted, R"({"turn_id":"t1"})");
  // This reply asks for a tool, so its end is not the turn's answer and the footer still says
  // "Working".
  feed(EventKind::InferenceEventReceived, R"({"event":{"ToolCallCompleted":{"id":"r1","name":"read_file","arguments":"{}"}}})");
  feed(EventKind::InferenceEventReceived, completed);
  EXPECT_NE(footer().find("Working"), std::string::npos) << footer();

  feed(EventKind::InferenceEventReceived, R"({"event":{"MessageDelta":{"text":"the file says hi."}}})");
  feed(EventKind::InferenceEventReceived, completed);
  // The events so far came at the same instant, so both times in the footer are 100 s, or 1m 40s:
  // the age of the answer and the length of the turn.
  clock.advance(std::chrono::seconds(100));
  EXPECT_NE(footer().find("Finishing the turn, answered 1m 40s ago (1m 40s - esc to interrupt)"), std::string::npos)
      << footer();

  // The answer's check asked the model again: that reply is work.
  feed(EventKind::InferenceEventReceived, R"({"event":{"MessageDelta":{"text":"checked."}}})");
  EXPECT_EQ(footer().find("Finishing"), std::string::npos) << footer();
  feed(EventKind::InferenceEventReceived, completed);
  clock.advance(std::chrono::seconds(7));
  // The seven seconds are counted from the end of the second reply, not of the first, although the
  // turn itself is now 107 s old.
  EXPECT_NE(footer().find("answered 7s ago"), std::string::npos) << footer();

  feed(EventKind::TurnCompleted, R"({"turn_id":"t1"})");
  EXPECT_EQ(footer().find("Finishing"), std::string::npos) << footer();
  EXPECT_FALSE(a.working_status.answered_at);
}

// A running call's row and the footer read one clock: after 69 s on it both
// say "1m 9s".
TEST(ServerEvents, ARunningCallsRowAndTheFooterReadTheSameClock) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_tui::FakeClock clock;
  a.clock = &clock;
  // The timeline is given its clock when it is made, so setting a.clock does not reach the one
  // from start-up. It is made anew on the fake clock, before the turn starts, since this also
  // drops its items.
  a.timeline = kelvo_tui::app::make_timeline(a.timeline_settings, clock);
  kelvo_base::Runtime runtime;
  using kelvo_api::events::EventKind;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, clock.now(), kind, json); };
  feed(EventKind::TurnStarted, R"({"turn_id":"t1"})");
  feed(EventKind::ToolCallRequested,
       R"({"tool_id":"s1","tool_name":"shell","display_payload":{"command":"sleep 90"}})");
  clock.advance(std::chrono::seconds(69));
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 120, 30});
  kelvo_term::Frame f(buf, buf.area());
  a.render(f);
  const std::string text = buf.plain_text();
  // The search is limited to the call's own row, up to its line break. The footer holds the same
  // "1m 9s" and would otherwise satisfy the check for it.
  const std::size_t row = text.find("Run  sleep");
  ASSERT_NE(row, std::string::npos) << text;
  EXPECT_NE(text.substr(row, text.find('\n', row) - row).find("1m 9s"), std::string::npos) << text;
  EXPECT_NE(text.find("(1m 9s - esc to interrupt)"), std::string::npos) << text;
}

// /compact's answer says what happened; the runtime's events of that same
// compaction, handled after it, add no notice of their own. A later
// compaction inside a turn is noted again.
TEST(ServerEvents, CompactIsNotedOnce) {
  auto client = new_thread_client();
  client->results["thread/compact"] =
      kelvo_base::parse_json(R"({"compacted":true,"estimatedTokensBefore":1234,"estimatedTokensAfter":456})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  const auto feed = [&](EventKind kind, std::string_view json) { feed_event(runtime, a, now, kind, json); };
  // The pair of events the runtime sends for one compaction, with the same token counts as the
  // scripted answer to the command.
  const auto compaction_events = [&] {
    feed(EventKind::ContextCompactionStarted, R"({"original_item_count":9,"original_estimated_tokens":1234})");
    feed(EventKind::ContextCompactionRecorded,
         R"({"original_item_count":9,"original_estimated_tokens":1234,"compacted_item_count":2,)"
         R"("compacted_estimated_tokens":456,"file_backed":false})");
  };
  a.composer.insert_text("/compact");
  // The answer is collected before the events are fed. That order is what the rule relies on: the
  // app has already told of this compaction when its events arrive.
  runtime.block_on(kelvo_tui::testing::answered(a, kelvo_tui::app::handle_input_event(a, enter())));
  compaction_events();
  std::vector<std::string> notes;
  for (const auto& item : a.timeline.items()) notes.emplace_back(item.text());
  // Counts from a thousand up are shortened, so 1234 shows as ~1K while 456 stays as it is. The
  // single note proves that the two events added nothing.
  EXPECT_EQ(notes, std::vector<std::string>{"Context compacted: ~1K → ~456 tokens."});

  feed(EventKind::TurnStarted, R"({"turn_id":"t2"})");
  // The same events inside a running turn add two items, one for the start and one for the result.
  // The mark left by the command has thus not silenced later compactions.
  compaction_events();
  ASSERT_GE(a.timeline.items().size(), 3u);
  EXPECT_EQ(a.timeline.items()[a.timeline.items().size() - 2].text().substr(0, 20), "Compacting context..");
  EXPECT_EQ(a.timeline.items().back().text().substr(0, 17), "Context compacted");
}

kelvo_term::KeyEvent char_key(char32_t c, std::uint8_t modifiers = kelvo_term::kNone) {
  return kelvo_term::key(kelvo_term::KeyCode::character(c), modifiers);
}
kelvo_term::KeyEvent code_key(kelvo_term::KeyCode::Kind kind) { return kelvo_term::key(kelvo_term::KeyCode::of(kind)); }

// Covers the order in which keys are offered: an open dialog comes before the composer, with the
// guard that keeps a tool approval from being answered by someone still typing.
TEST(KeyDispatch, ConfirmationsApprovalsAndTheComposerArea) {
  auto client = new_thread_client();
  client->results["thread/resolve_approval"] = kelvo_base::parse_json(R"({"resolved":true})");
  client->results["turn/interrupt"] = kelvo_base::parse_json(R"({"turnId":"t1"})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_tui::FakeClock clock;
  a.clock = &clock;
  kelvo_base::Runtime runtime;
  // Each key, and the answers it asked for, as the loop collects them.
  const auto press = [&](kelvo_term::KeyEvent key) {
    // Passes on the handler's result, which is true when the program should quit. Accepting the
    // quit dialog is what gives true below; opening or refusing it gives false.
    return runtime.block_on(kelvo_tui::testing::answered(a, kelvo_tui::app::handle_input_event(a, key)));
  };
  using Kind = kelvo_term::KeyCode::Kind;
  using Confirm = kelvo_tui::app::ConfirmDialogState;

  // Ctrl+C asks to quit, whatever the composer holds; "n" keeps the program,
  // Enter with nothing chosen accepts.
  a.composer.insert_text("draft");
  EXPECT_FALSE(press(char_key('c', kelvo_term::kControl)));
  ASSERT_TRUE(a.confirm_dialog);
  EXPECT_EQ(a.confirm_dialog->kind, Confirm::Kind::Quit);
  EXPECT_FALSE(press(char_key('n')));
  EXPECT_FALSE(a.confirm_dialog);
  EXPECT_EQ(a.composer.text(), "draft");
  press(char_key('c', kelvo_term::kControl));
  EXPECT_TRUE(press(enter()));

  // Esc during a turn asks to interrupt it.
  a.active_turn_id = "t1";
  press(code_key(Kind::Esc));
  ASSERT_TRUE(a.confirm_dialog);
  EXPECT_EQ(a.confirm_dialog->kind, Confirm::Kind::Interrupt);
  // Sent from a task of its own, so that the keys go on meanwhile; its
  // answer is shown once the loop collects it.
  runtime.block_on(kelvo_tui::app::handle_input_event(a, char_key('y')));
  // The request is waiting in a background task and its answer has not been taken in, so the log
  // does not claim the interrupt yet.
  ASSERT_EQ(a.background_requests.size(), 1u);
  EXPECT_TRUE(a.recent_events.empty() || a.recent_events.back() != "interrupt requested");
  runtime.block_on(kelvo_tui::testing::collect_answers(a));
  EXPECT_TRUE(a.background_requests.empty());
  // For whatever turn the thread runs by now.
  EXPECT_EQ(client->params_of("turn/interrupt"), R"({"threadId":"0123456789abcdef","turnId":null})");
  EXPECT_EQ(a.recent_events.back(), "interrupt requested");

  // A tool approval takes no answer while typing goes on: each key within
  // 300 ms of the dialog opening or of the key before goes to the composer
  // (and restarts the wait); other keys then are dropped. Once typing has
  // paused it takes y/n; Enter with nothing chosen does not answer it.
  a.composer = kelvo_term::TextArea();
  a.open_tool_approval(Confirm{"t1", "ap-1", "shell", std::nullopt});
  // Nine keys come 250 ms apart, each within the 300 ms limit of the one before, so they all go to
  // the composer. The "y" and both later letters that could be answers are text here and settle
  // nothing.
  for (char32_t c : std::u32string(U"say yes n")) {
    press(char_key(c));
    clock.advance(std::chrono::milliseconds(250));
  }
  press(code_key(Kind::Esc));
  // Esc comes 250 ms after the last typed key, so it is dropped and does not decline the approval.
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  EXPECT_EQ(a.composer.text(), "say yes n");
  ASSERT_TRUE(a.confirm_dialog);
  // Now 350 ms have passed since the last typed key and the guard is over. The dropped Esc, only
  // 100 ms ago, did not start it again, or Right below would be dropped too.
  clock.advance(std::chrono::milliseconds(100));
  press(enter());
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  // Right moves the choice to the refusing button, so the Enter after it has something chosen and
  // sends approved as false.
  press(code_key(Kind::Right));
  press(enter());
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":false})");
  EXPECT_FALSE(a.confirm_dialog);

  // Ctrl+L toggles the event log; Tab with nothing typed hands the keys to
  // the timeline, and a typed key takes them back.
  const bool shown = a.event_log_shown;
  press(char_key('l', kelvo_term::kControl));
  EXPECT_EQ(a.event_log_shown, !shown);
  // Tab queues a prompt when there is text and a turn is running, so both are cleared first to let
  // it hand the keys to the timeline.
  a.active_turn_id.reset();
  a.composer = kelvo_term::TextArea();
  a.timeline.push_error("look here");
  press(code_key(Kind::Tab));
  EXPECT_TRUE(a.timeline.focus_follows());
  // The focus starts on the newest item, the error pushed just before.
  EXPECT_EQ(a.timeline.focused(), std::optional<std::size_t>(a.timeline.items().size() - 1));
  // The "x" does two things with one press: it takes the keys back from the timeline and is typed,
  // so no first letter is lost.
  press(char_key('x'));
  EXPECT_FALSE(a.timeline.focused());
  EXPECT_EQ(a.composer.text(), "x");
}

// A timeline with the keys reads its own keys among the composer's editing
// keys: "k", "j" and the arrows step through its items, Home goes to the
// top; Shift+Up stays team focus's, and a key it leaves types.
TEST(KeyDispatch, AFocusedTimelineTakesItsKeysBeforeTheDraft) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  using Kind = kelvo_term::KeyCode::Kind;
  const auto press = [&](kelvo_term::KeyEvent key) { runtime.block_on(kelvo_tui::app::handle_input_event(a, key)); };
  // Two items are needed, so that there is one above the newest to step to.
  a.timeline.push_error("first");
  a.timeline.push_error("second");
  const std::size_t last = a.timeline.items().size() - 1;
  press(code_key(Kind::Tab));
  ASSERT_EQ(a.timeline.focused(), std::optional<std::size_t>(last));
  press(char_key('k'));
  EXPECT_EQ(a.timeline.focused(), std::optional<std::size_t>(last - 1));
  press(char_key('j'));
  EXPECT_EQ(a.timeline.focused(), std::optional<std::size_t>(last));
  press(code_key(Kind::Up));
  EXPECT_EQ(a.timeline.focused(), std::optional<std::size_t>(last - 1));
  // The focus stays where the plain Up put it, so the timeline has not read Shift+Up as a step.
  press(kelvo_term::KeyEvent{kelvo_term::KeyCode::of(Kind::Up), kelvo_term::kShift});
  EXPECT_EQ(a.timeline.focused(), std::optional<std::size_t>(last - 1));
  press(code_key(Kind::Home));
  // At the top no single item is focused, yet the timeline still holds the keys, as focus_follows
  // shows. The two must therefore be checked apart.
  EXPECT_FALSE(a.timeline.focused());
  EXPECT_TRUE(a.timeline.focus_follows());
  // None of the keys so far, "k" and "j" included, has reached the draft.
  EXPECT_TRUE(a.composer.is_empty());
  press(char_key('x'));
  EXPECT_EQ(a.composer.text(), "x");
  EXPECT_FALSE(a.timeline.focus_follows());
}

// Backspace in an empty composer marks the newest attachment first; only a
// press of its own, not the same key held, then takes it off.
TEST(KeyDispatch, BackspaceMarksAnAttachmentBeforeItRemovesIt) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_tui::FakeClock clock;
  a.clock = &clock;
  kelvo_base::Runtime runtime;
  using kelvo_tui::app::PromptAttachment;
  using Kind = kelvo_term::KeyCode::Kind;
  using std::chrono::milliseconds;
  // The clock moves before the key is handled. The default 40 ms makes a run of presses look like
  // one held key, and the 600 ms passed further down makes a press stand on its own.
  const auto press = [&](kelvo_term::KeyEvent key, milliseconds after = milliseconds(40)) {
    clock.advance(after);
    runtime.block_on(kelvo_tui::app::handle_input_event(a, key));
  };
  a.composer = kelvo_term::TextArea();
  a.attachments = {PromptAttachment::file("/w/one.png"), PromptAttachment::file("/w/two.png")};

  // A held Backspace clears the text, marks two.png and goes no further.
  a.composer.insert_text("ab");
  // Of the eight presses two delete "b" and "a", and the third marks two.png. The other five count
  // as the same key still held, so they remove nothing.
  for (int i = 0; i < 8; ++i) press(code_key(Kind::Backspace));
  EXPECT_TRUE(a.composer.text().empty());
  ASSERT_EQ(a.attachments.size(), 2u);
  EXPECT_TRUE(a.attachment_mark_holds());
  // A repeat the terminal reports as one is held too, however late.
  kelvo_term::KeyEvent repeat = code_key(Kind::Backspace);
  // The kind reported by the terminal outweighs the pause: 900 ms would be long enough for a press
  // of its own, but a Repeat still does not remove the attachment.
  repeat.kind = kelvo_term::KeyEventKind::Repeat;
  press(repeat, milliseconds(900));
  EXPECT_EQ(a.attachments.size(), 2u);

  // Pressed again on its own, it takes two.png off.
  press(code_key(Kind::Backspace), milliseconds(600));
  ASSERT_EQ(a.attachments.size(), 1u);
  // The log line names the file without its folder and calls it an image, going by a .png file.
  EXPECT_EQ(a.recent_events.back(), "detached image two.png");
  // The mark goes with the attachment and does not pass to one.png, which needs a Backspace of its
  // own first.
  EXPECT_FALSE(a.attachment_mark_holds());

  // Any other key lifts the mark: the next Backspace marks again.
  press(code_key(Kind::Backspace), milliseconds(600));
  EXPECT_TRUE(a.attachment_mark_holds());
  // Right has nothing to move in an empty composer, but it still lifts the mark. The Backspace
  // after it marks again, and one.png stays.
  press(code_key(Kind::Right), milliseconds(600));
  EXPECT_FALSE(a.attachment_mark_holds());
  press(code_key(Kind::Backspace), milliseconds(600));
  EXPECT_EQ(a.attachments.size(), 1u);
  EXPECT_TRUE(a.attachment_mark_holds());
  // A mark of an attachment that is no longer the newest has lapsed.
  a.attachments.push_back(PromptAttachment::file("/w/three.png"));
  // The mark was on one.png, and three.png is now the newest. Were the mark to hold by position or
  // count, the next Backspace would remove an attachment the user had not seen marked.
  EXPECT_FALSE(a.attachment_mark_holds());
  press(code_key(Kind::Backspace), milliseconds(600));
  EXPECT_EQ(a.attachments.size(), 2u);
}

// A leading "!" sends the rest of the line to a shell on this machine and not to the server. The
// timeline gets the command without the "!" and then its output.
TEST(KeyDispatch, BangRunsAShellCommandInTheProjectFolder) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  a.composer.insert_text("!echo hi; echo oops >&2");
  runtime.block_on(kelvo_tui::app::handle_input_event(a, enter()));
  const auto& items = a.timeline.items();
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[items.size() - 2].text(), "echo hi; echo oops >&2");
  // Both output streams are shown together in the order written, and the final line break is
  // dropped.
  EXPECT_EQ(items.back().text(), "hi\noops");
  EXPECT_TRUE(a.composer.is_empty());
  // A failing command is an error; "!" alone is an ordinary prompt.
  a.composer.insert_text("!exit 3");
  runtime.block_on(kelvo_tui::app::handle_input_event(a, enter()));
  // A command that fails without printing still gets a readable entry: its exit status and "(no
  // output)".
  EXPECT_EQ(a.timeline.items().back().text(), "shell command failed: exit status 3: (no output)");
  EXPECT_EQ(client->params_of("turn/start"), "<not sent>");
}

TEST(ServerEvents, PlanReviewsTracesAndSwarmProgressReachTheTimeline) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto now = a.clock->now();
  using kelvo_api::events::EventKind;
  using kelvo_tui::app::TimelineItem;
  // Takes a typed record, writes it as JSON and reads it back as an event, so a renamed member
  // would show up here. The record names its own thread, and no default is filled in.
  const auto feed_record = [&](EventKind kind, const auto& record) {
    runtime.block_on(kelvo_tui::app::handle_server_event(
        a, kelvo_api::events::KelvoEvent::from_payload_json(kind, kelvo_base::to_json(record)), now));
  };
  kelvo_api::events::workspace_events::PlanReviewCreated created;
  created.review.id = "rev-1";
  created.review.thread_id = a.thread_id;
  created.review.title = "Ship it";
  feed_record(EventKind::PlanReviewCreated, created);
  ASSERT_EQ(a.timeline.items().back().kind(), TimelineItem::Kind::PlanReview);
  kelvo_api::events::workspace_events::PlanReviewApproved approved;
  approved.thread_id = a.thread_id;
  approved.review_id = "rev-1";
  feed_record(EventKind::PlanReviewApproved, approved);
  // The approval finds the review by its id and changes the existing item. The last item is still
  // the review and not a second entry.
  EXPECT_EQ(a.timeline.items().back().get<kelvo_api::plan_review::PlanReview>()->status,
            kelvo_api::plan_review::PlanReviewStatus::Approved);

  // Progress is attached to an entry by its tool id, so the swarm's call has to be in the timeline
  // before the progress arrives.
  a.timeline.record_tool_requested("swarm-1", "agent_swarm", "{}");
  kelvo_api::subagents::swarm::AgentSwarmProgress progress;
  progress.thread_id = a.thread_id;
  progress.tool_id = "swarm-1";
  progress.snapshot.total = 5;
  progress.snapshot.completed = 2;
  feed_record(EventKind::AgentSwarmProgress, progress);
  const auto* swarm = tool_entry(a, "swarm-1");
  ASSERT_NE(swarm, nullptr);
  ASSERT_TRUE(swarm->swarm_progress);
  EXPECT_EQ(swarm->swarm_progress->total, 5u);
  // Another thread's swarm leaves the main timeline alone.
  progress.thread_id = "other";
  progress.snapshot.completed = 4;
  feed_record(EventKind::AgentSwarmProgress, progress);
  // The event of the other thread had the same tool id and completed set to 4. The value is still
  // 2, so the thread is checked and not the id alone.
  EXPECT_EQ(tool_entry(a, "swarm-1")->swarm_progress->completed, 2u);

  kelvo_api::events::domain_events::ReviewFailed review;
  review.thread_id = a.thread_id;
  review.review_id = "r1";
  review.error = "no diff";
  feed_record(EventKind::ReviewFailed, review);
  EXPECT_EQ(a.timeline.items().back().text(), "review failed: no diff");
  // The timeline has the plain text, while the log adds "error: " in front.
  EXPECT_EQ(a.recent_events.back(), "error: review failed: no diff");
  kelvo_api::goals::ThreadGoalUpdated goal;
  // The goal is sent twice with the same content, and just the thread differs: another thread's
  // goal is ignored, the main thread's is taken.
  goal.thread_id = "other";
  goal.goal.objective = "elsewhere";
  feed_record(EventKind::ThreadGoalUpdated, goal);
  EXPECT_FALSE(a.goal);
  goal.thread_id = a.thread_id;
  feed_record(EventKind::ThreadGoalUpdated, goal);
  ASSERT_TRUE(a.goal);
  EXPECT_EQ(a.goal->objective, "elsewhere");
  // A goal the runtime stopped itself is said once in the timeline, with why.
  const std::size_t items = a.timeline.items().size();
  goal.goal.status = kelvo_api::goals::ThreadGoalStatus::Paused;
  goal.goal.status_reason = "the last 3 goal turns in a row made no progress";
  // Fed twice on purpose of the check below: the second event changes nothing about the goal, so
  // the timeline gains one item and not two.
  feed_record(EventKind::ThreadGoalUpdated, goal);
  feed_record(EventKind::ThreadGoalUpdated, goal);
  ASSERT_EQ(a.timeline.items().size(), items + 1);
  EXPECT_EQ(a.timeline.items().back().text(),
            "Goal paused: the last 3 goal turns in a row made no progress. /goal resume starts it again.");

  kelvo_api::trace::SubagentTraceCreated trace;
  trace.summary.trace_id = "trace-1";
  trace.summary.title = "look around";
  feed_record(EventKind::SubagentTraceCreated, trace);
  EXPECT_EQ(a.timeline.items().back().kind(), TimelineItem::Kind::SubagentTrace);
}

TEST(KeyDispatch, ShiftTabCyclesThePolicyModeAndYAnswersAPlanExit) {
  auto client = new_thread_client();
  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"accept_all"})");
  client->results["thread/exit_plan"] = kelvo_base::parse_json(R"({"resolved":true,"mode":"plan"})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto press = [&](kelvo_term::KeyEvent key) {
    runtime.block_on(kelvo_tui::testing::answered(a, kelvo_tui::app::handle_input_event(a, key)));
  };
  using Kind = kelvo_term::KeyCode::Kind;

  // The app sends the next mode and then shows the one the server answers with, so the scripted
  // answer decides what the checks see.
  press(code_key(Kind::BackTab));
  EXPECT_EQ(client->params_of("thread/set_mode"),
            R"({"threadId":"0123456789abcdef","mode":"accept_all","reason":"tui mode switcher"})");
  EXPECT_EQ(a.policy_mode, kelvo_api::policy_mode::PolicyMode::AcceptAll);
  EXPECT_EQ(a.timeline.items().back().text(), "Permissions set to Accept All.");
  EXPECT_EQ(a.recent_events.back(), "policy mode selected: accept_all");

  kelvo_protocol::PendingPlanExitDescriptor pending;
  pending.request_id = "plan-exit-123456789";
  a.plan_exit = pending;
  press(char_key('y'));
  EXPECT_EQ(client->params_of("thread/exit_plan"), R"({"requestId":"plan-exit-123456789","approved":true})");
  // The answer closes the request and also carries the mode. That is why the mode goes from
  // AcceptAll to Plan without a set_mode request.
  EXPECT_FALSE(a.plan_exit);
  EXPECT_EQ(a.policy_mode, kelvo_api::policy_mode::PolicyMode::Plan);
  // The request id is cut to eight bytes, "plan-exi", and the full stop ends the sentence.
  EXPECT_EQ(a.timeline.items().back().text(), "approved plan exit request plan-exi.");
  // Without a pending exit, "y" is text for the composer.
  press(char_key('y'));
  EXPECT_EQ(a.composer.text(), "y");

  // A failed switch keeps the mode and says why.
  client->results.erase("thread/set_mode");
  press(code_key(Kind::BackTab));
  EXPECT_EQ(a.policy_mode, kelvo_api::policy_mode::PolicyMode::Plan);
  EXPECT_EQ(a.timeline.items().back().text(), "thread/set_mode failed: Method not found");
}

// Over a tool approval the keymap's mode key cycles the mode, even just
// after the approval opened, ahead of its key guard; the approval stays. A
// rebinding moves the key, and another confirmation keeps it for itself.
TEST(KeyDispatch, TheKeymapsModeKeyCyclesTheModeOverAToolApproval) {
  using Confirm = kelvo_tui::app::ConfirmDialogState;
  using kelvo_api::policy_mode::PolicyMode;
  auto client = new_thread_client();
  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"accept_all"})");
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto press = [&](kelvo_term::KeyEvent key) {
    runtime.block_on(kelvo_tui::testing::answered(a, kelvo_tui::app::handle_input_event(a, key)));
  };
  using Kind = kelvo_term::KeyCode::Kind;

  a.open_tool_approval(Confirm{"t1", "ap-1", "shell", std::nullopt});
  // The key comes right after the dialog opened, when the guard would drop other keys that are not
  // text. The mode changes, and the approval is neither closed nor answered.
  press(code_key(Kind::BackTab));
  EXPECT_EQ(a.policy_mode, PolicyMode::AcceptAll);
  ASSERT_TRUE(a.confirm_dialog);
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");

  const kelvo_term::KeyEvent f2 = kelvo_term::key(kelvo_term::KeyCode::function(2));
  // The new binding replaces the default one and is not added to it. The answer scripted next
  // would set Plan, so the unchanged AcceptAll after BackTab shows that the old key no longer
  // sends anything.
  a.keymap = kelvo_tui::keymap::Keymap::from_config({{"mode/cycle", {"f2"}}}).keymap;
  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"plan"})");
  press(code_key(Kind::BackTab));
  EXPECT_EQ(a.policy_mode, PolicyMode::AcceptAll);
  press(f2);
  EXPECT_EQ(a.policy_mode, PolicyMode::Plan);
  ASSERT_TRUE(a.confirm_dialog);

  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"default"})");
  // A quit confirmation takes the place of the approval. The scripted answer would set the default
  // mode, but the mode stays Plan, so the key did not reach the mode switch.
  a.confirm_dialog = Confirm::confirmation(Confirm::Kind::Quit);
  press(f2);
  EXPECT_EQ(a.policy_mode, PolicyMode::Plan);
  EXPECT_TRUE(a.confirm_dialog);
}

TEST(InputEvents, SuperKeysFocusPastesAndResizes) {
  auto client = new_thread_client();
  std::unique_ptr<TuiApp> app = start(client, "");
  TuiApp& a = *app;
  kelvo_base::Runtime runtime;
  const auto handle = [&](kelvo_term::Event event) { return runtime.block_on(a.handle_input_event(std::move(event))); };
  // Builds the event of a modifier key pressed alone, which arrives as a key of its own with a
  // side and a press, repeat or release.
  const auto super_key = [](kelvo_term::ModifierKey which, kelvo_term::KeyEventKind kind) {
    kelvo_term::KeyCode code = kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Modifier);
    code.modifier_key = which;
    kelvo_term::KeyEvent key = kelvo_term::key(code);
    key.kind = kind;
    return key;
  };
  EXPECT_FALSE(handle(super_key(kelvo_term::ModifierKey::LeftSuper, kelvo_term::KeyEventKind::Press)));
  // A Repeat counts as held as well, so the state is right even if the first press was not seen.
  EXPECT_FALSE(handle(super_key(kelvo_term::ModifierKey::RightSuper, kelvo_term::KeyEventKind::Repeat)));
  EXPECT_TRUE(a.left_super_held && a.right_super_held);
  handle(super_key(kelvo_term::ModifierKey::LeftSuper, kelvo_term::KeyEventKind::Release));
  // The two sides are tracked apart, so releasing the left key leaves the right one held.
  EXPECT_FALSE(a.left_super_held);
  EXPECT_TRUE(a.right_super_held);
  // A focus change clears both, even when the release was never seen.
  handle(kelvo_term::FocusLost{});
  EXPECT_FALSE(a.right_super_held);
  // Modifier keys type nothing; a resize changes nothing and never quits.
  EXPECT_EQ(a.composer.text(), "");
  EXPECT_FALSE(handle(kelvo_term::ResizeEvent{80, 24}));

  // Pastes go to an open question before anything else, else the composer.
  handle(kelvo_term::PasteEvent{"pasted"});
  EXPECT_EQ(a.composer.text(), "pasted");
  // One question with one option is enough for from_event to give a dialog.
  kelvo_base::Json questions = kelvo_base::parse_json(R"([{"id":"q","question":"Name?","options":[{"label":"A"}]}])");
  a.user_input_dialog = kelvo_tui::app::UserInputDialogState::from_event("r1", "t1", questions);
  ASSERT_TRUE(a.user_input_dialog);
  // The palette is open too, and the open question comes before it. The composer keeps just the
  // first paste.
  a.palette_open = true;
  handle(kelvo_term::PasteEvent{"x"});
  EXPECT_EQ(a.composer.text(), "pasted");

  // The pair "\r\n" becomes one line break and not two, and a lone "\r" becomes one as well, so
  // the three lines stay three.
  EXPECT_EQ(kelvo_tui::app::claude_menu_paste_text("a\r\nb\rc\n"), "a\nb\nc\n");
}

}  // namespace
