// Background agents, team focus and code reviews as server events drive
// them, over a scripted app client.
#include <gtest/gtest.h>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/turn_recording.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::TimelineItem;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;

// The id is fixed because payloads below spell out "main-thread-id" as a parent or member thread;
// another id here would turn those into strangers' events.
std::shared_ptr<ScriptedClient> main_thread_client() { return kelvo_tui::testing::new_thread_client("main-thread-id"); }

// Members are destroyed in reverse order, so the app goes first, while the clock, runtime and
// client it was started with still exist. Keep app declared last.
struct Fixture {
  std::shared_ptr<ScriptedClient> client = main_thread_client();
  kelvo_base::Runtime runtime;
  kelvo_tui::FakeClock clock;
  std::unique_ptr<TuiApp> app;

  Fixture() {
    app = runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), "",
                                                    kelvo_tui::app::tui_startup::New{}, nullptr));
    // The app holds a bare pointer to the fixture's clock, so a test moves the app's time with
    // clock.advance. It is set after the start has run to its end, so the start itself does not
    // see this clock.
    app->clock = &clock;
  }

  // A payload from JSON, thread, turn and time stamp filled in when left out.
  static KelvoEvent event(EventKind kind, std::string_view thread, std::string_view json = "{}") {
    Json payload = kelvo_base::parse_json(json);
    auto& object = payload.get_object();
    // Only a missing key is filled in, so a test can set its own thread_id or turn_id in the JSON.
    // The default turn "t1" is shared by all threads, which matters where a turn's end closes
    // dialogs.
    if (!object.contains("thread_id")) object.insert_or_assign("thread_id", Json(std::string(thread)));
    if (!object.contains("turn_id")) object.insert_or_assign("turn_id", Json("t1"));
    if (!object.contains("timestamp")) object.insert_or_assign("timestamp", Json("2026-01-01T00:00:00Z"));
    return KelvoEvent::from_payload_json(kind, payload);
  }

  // Through the event pump, as the running UI takes events.
  void pump(KelvoEvent event, std::uint64_t seq = 1) {
    kelvo_api::events::EventEnvelope envelope;
    // The kind is read before the event is moved into the envelope below; after the move the event
    // could no longer be relied on to name it.
    envelope.kind = std::string(event.kind());
    envelope.seq = seq;
    envelope.event = std::move(event);
    // The envelope waits in the scripted client's queue until the drain on the next line takes it.
    // Its seq is the number status lines end with, as in "approval.requested #1".
    client->events.push_back(kelvo_api::events::EventRecvResult(envelope));
    runtime.block_on(kelvo_tui::app::drain_server_events(*app, *app->pending_events, std::nullopt));
  }

  // Hands the event straight to the handler, with no envelope, queue or sequence number, and with
  // the fake clock's time as the current time. Use pump where the drain loop's own work is under
  // test.
  void dispatch(KelvoEvent event) {
    runtime.block_on(
        kelvo_tui::testing::answered(*app, kelvo_tui::app::handle_server_event(*app, std::move(event), clock.now())));
  }

  // at() throws for a thread that has no agent entry, so a missing agent fails the test instead of
  // adding an empty entry.
  const kelvo_tui::app::AgentActivity& agent(const std::string& thread) const {
    return app->agent_activity.agents.at(thread);
  }
};

// Skips y line ends, then cuts up to the next one; y must be a row of the buffer. With "ab\ncd"
// and y = 1, start becomes 3, the next find gives npos, and substr stops at the end of the text
// with "cd". Offsets into the result count bytes, not columns.
std::string row_text(const kelvo_term::Buffer& buf, std::uint16_t y) {
  const std::string all = buf.plain_text();
  std::size_t start = 0;
  for (std::uint16_t i = 0; i < y; ++i) start = all.find('\n', start) + 1;
  return all.substr(start, all.find('\n', start) - start);
}

// The key has no modifiers unless the caller adds them, and ch matters only for the Char kind.
kelvo_term::KeyEvent key(KeyCode::Kind kind, char32_t ch = 0) {
  kelvo_term::KeyEvent k;
  k.code.kind = kind;
  k.code.ch = ch;
  return k;
}

TEST(BackgroundAgents, OtherThreadsFillTheirOwnTimelinesNotTheMainOne) {
  Fixture f;
  TuiApp& a = *f.app;
  // The main thread's events and events without a thread are not routed.
  EXPECT_FALSE(a.route_background_agent_event(Fixture::event(EventKind::TurnStarted, a.thread_id)));
  EXPECT_FALSE(a.route_background_agent_event(KelvoEvent()));
  EXPECT_TRUE(a.agent_activity.order.empty());

  // Nothing announces the worker beforehand: the first event naming its thread creates its entry,
  // and the later ones are added to that same entry.
  f.pump(Fixture::event(EventKind::TurnStarted, "worker-thread-1"));
  f.pump(Fixture::event(EventKind::InferenceEventReceived, "worker-thread-1",
                        R"({"event":{"MessageDelta":{"text":"hello from the worker"}}})"));
  f.pump(Fixture::event(EventKind::ToolCallRequested, "worker-thread-1",
                        R"({"tool_id":"c1","tool_name":"read_file","display_payload":{"arguments":{"path":"a"}}})"));
  f.pump(Fixture::event(EventKind::ToolCallCompleted, "worker-thread-1",
                        R"({"tool_id":"c1","is_error":false,"output":"file text"})"));
  ASSERT_EQ(a.agent_activity.order, std::vector<std::string>{"worker-thread-1"});
  const auto& worker = f.agent("worker-thread-1");
  // With no name to go by, the title is the first eight bytes of the thread id: "worker-thread-1"
  // gives "worker-t".
  EXPECT_EQ(worker.title, "worker-t");
  EXPECT_EQ(worker.status, "running");
  const auto& items = worker.timeline.items();
  // Four events leave three items, because the request and the completion share tool_id "c1" and
  // the completion fills in the item the request made.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text(), "Turn started");
  EXPECT_EQ(items[1].text(), "hello from the worker");
  const auto* tool = items[2].get<kelvo_tui::app::timeline::ToolTimelineTool>();
  ASSERT_NE(tool, nullptr);
  // The arguments are the inner "arguments" object of display_payload, kept as compact JSON text,
  // without the wrapper around it.
  EXPECT_EQ(tool->arguments, R"({"path":"a"})");
  EXPECT_EQ(tool->output, "file text");
  // Nothing reached the main timeline, nor the status lines.
  EXPECT_TRUE(a.timeline.items().empty());
  EXPECT_TRUE(a.recent_events.empty());

  f.pump(Fixture::event(EventKind::TurnFailed, "worker-thread-1", R"({"error":"worker broke"})"));
  // A failed turn both sets the status and appends its error as the last item, so the reason can
  // be read in the agent's own timeline.
  EXPECT_EQ(f.agent("worker-thread-1").status, "failed");
  EXPECT_EQ(f.agent("worker-thread-1").timeline.items().back().text(), "worker broke");
  EXPECT_TRUE(a.timeline.items().empty());
}

TEST(BackgroundAgents, StatusTitlesAndApprovalsThatAlsoReachTheMainDispatch) {
  Fixture f;
  TuiApp& a = *f.app;
  // A 5-byte id is its own title; a sub-agent names itself.
  f.pump(Fixture::event(EventKind::UserInputResolved, "short", R"({"request_id":"r1","answers":{}})"));
  EXPECT_EQ(f.agent("short").title, "short");
  // An answered input request counts as activity: the agent is listed as running although no turn
  // start was seen for it.
  EXPECT_EQ(f.agent("short").status, "running");
  f.pump(Fixture::event(EventKind::SubagentStarted, "sub-thread-0001",
                        R"({"parent_thread_id":"main-thread-id","parent_turn_id":"t0","agent_type":"explorer",)"
                        R"("description":"map the repo"})"));
  // The title is built from agent_type and description, so it replaces the shortened thread id
  // used for agents that send neither.
  EXPECT_EQ(f.agent("sub-thread-0001").title, "explorer: map the repo");
  f.pump(Fixture::event(EventKind::SubagentCompleted, "sub-thread-0001",
                        R"({"parent_thread_id":"main-thread-id","parent_turn_id":"t0","agent_type":"explorer",)"
                        R"("exit_reason":"completed"})"));
  EXPECT_EQ(f.agent("sub-thread-0001").status, "completed");

  // An approval of a background agent blocks it and still opens the dialog.
  f.pump(Fixture::event(EventKind::ApprovalRequested, "sub-thread-0001",
                        R"({"approval_id":"ap1","tool_id":"c9","tool_name":"shell","reason":null})"));
  EXPECT_EQ(f.agent("sub-thread-0001").status, "blocked");
  // The dialog is asserted first because the next line reads through it; an empty one would end
  // the test here.
  ASSERT_TRUE(a.confirm_dialog);
  EXPECT_EQ(a.confirm_dialog->approval_id, "ap1");
  // This event does add a status line, unlike the worker's turn and tool events in the test above,
  // since it goes on to the main dispatch. The 1 is pump's default seq.
  EXPECT_EQ(a.recent_events.back(), "approval.requested #1");
  // The main timeline keeps no entry for another thread's call.
  EXPECT_TRUE(a.timeline.tool_index().empty());

  // A background turn's end closes the dialogs of that turn.
  f.pump(Fixture::event(EventKind::TurnCompleted, "sub-thread-0001", R"({"turn_id":"t1"})"));
  // The approval was sent without a turn_id, so the fixture gave it "t1", the same turn that
  // completes here. With a different id the two would not belong to one turn.
  EXPECT_FALSE(a.confirm_dialog);
  // The order is that of each thread's first event; the later events of the sub-agent add no
  // second entry.
  EXPECT_EQ(a.agent_activity.order, (std::vector<std::string>{"short", "sub-thread-0001"}));
}

TEST(BackgroundAgents, TheViewsKeysOverlayAndDesktopPanel) {
  Fixture f;
  TuiApp& a = *f.app;
  auto& view = a.agent_activity;
  // A closed view yields no desktop panel at all, while an open one with no agents yields a panel
  // with an explaining subtitle.
  EXPECT_FALSE(view.native());
  view.open();
  // Enter on an empty list does nothing.
  view.handle_key(key(KeyCode::Kind::Enter));
  EXPECT_FALSE(view.inspecting);
  auto panel = view.native();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->title, "Agent activity");
  EXPECT_EQ(panel->subtitle,
            "No agents running. Background agents appear here when they start work on this thread.");

  f.pump(Fixture::event(EventKind::TurnStarted, "agent-aaaa-1"));
  f.pump(Fixture::event(EventKind::TurnStarted, "agent-bbbb-2"));
  f.pump(Fixture::event(EventKind::InferenceEventReceived, "agent-bbbb-2",
                        R"({"event":{"MessageDelta":{"text":"working on it"}}})"));
  // Up on the first stays; Down on the last stays.
  view.handle_key(key(KeyCode::Kind::Up));
  // The selection stops at both ends here, unlike the team focus, which wraps round.
  EXPECT_EQ(view.selected, 0u);
  // "j" moves from 0 to 1 as Down does; the Down after it finds the last row and leaves the
  // selection at 1.
  view.handle_key(key(KeyCode::Kind::Char, U'j'));
  view.handle_key(key(KeyCode::Kind::Down));
  EXPECT_EQ(view.selected, 1u);
  panel = view.native();
  ASSERT_EQ(panel->options.size(), 2u);
  // A label is the shortened title and the status; "agent-bbbb-2" is cut to its first eight bytes,
  // "agent-bb".
  EXPECT_EQ(panel->options[1].label, "agent-bb · running");
  EXPECT_EQ(panel->selected, 1u);

  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 70, 8});
  view.render(buf, buf.area(), a.theme, 0);
  EXPECT_EQ(row_text(buf, 0).substr(0, 12), " Agents (2) ");
  // Row 3 is the selected agent's row, marked with ">". The status stands in brackets here, where
  // the desktop label uses a dot. The row is streamed into the message to show what was drawn on a
  // failure.
  EXPECT_NE(row_text(buf, 3).find(">  agent-bb  [running]  agent-bb"), std::string::npos) << row_text(buf, 3);
  EXPECT_NE(row_text(buf, 7).find("left/esc back  (read-only)"), std::string::npos) << buf.plain_text();

  view.handle_key(key(KeyCode::Kind::Right));
  EXPECT_EQ(view.inspecting, "agent-bbbb-2");
  EXPECT_TRUE(view.has_visible_animation());  // the streamed text still reveals
  f.clock.advance(std::chrono::seconds(5));
  // A new buffer makes sure that no cells of the list drawn before can satisfy the checks on the
  // inspected agent.
  buf = kelvo_term::Buffer(kelvo_term::Rect{0, 0, 70, 8});
  view.render(buf, buf.area(), a.theme, 0);
  EXPECT_EQ(row_text(buf, 0).substr(0, 30), " Agent: agent-bb [running]    ");
  // Joins rows 2 to 6, between the title at the top and the last row, because the test does not
  // fix which of them holds the text.
  std::string body;
  for (std::uint16_t y = 2; y < 7; ++y) body += row_text(buf, y);
  EXPECT_NE(body.find("working on it"), std::string::npos) << body;
  panel = view.native();
  EXPECT_EQ(panel->title, "agent-bb · running");
  // The desktop body puts the kind of each item before its text, so the streamed message appears
  // after "agent" and two spaces.
  EXPECT_NE(panel->body.find("agent  working on it"), std::string::npos);

  // Left returns to the list, then closes the view.
  view.handle_key(key(KeyCode::Kind::Left));
  EXPECT_FALSE(view.inspecting);
  EXPECT_TRUE(view.visible);
  // With no agent inspected any more, Esc closes the whole view rather than going back one level.
  view.handle_key(key(KeyCode::Kind::Esc));
  EXPECT_FALSE(view.visible);

  // A running agent with nothing to show yet gets a placeholder.
  view.select_native(0);
  // An index from the desktop inspects an agent even while the view is closed; showing it still
  // takes open().
  EXPECT_EQ(view.inspecting, "agent-aaaa-1");
  view.open();
  // The agent is selected again after open(), so that the panel read next is the inspected agent's
  // and not the list.
  view.select_native(0);
  // The start of the turn is itself an item, so the body shows it as a notice line and no waiting
  // text.
  EXPECT_EQ(view.native()->body, "notice  Turn started\n");
}

TEST(BackgroundAgents, DesktopPlaceholdersByStatus) {
  kelvo_tui::app::AgentActivityState view;
  // Each of these kinds makes the agent known without adding an item to show, so the body falls
  // back to a text chosen by the agent's status: one for running, one for blocked, one for ended.
  const struct {
    EventKind kind;
    const char* json;
    const char* body;
  } cases[] = {
      {EventKind::ApprovalResolved,
       R"({"approval_id":"a","tool_id":"c","tool_name":"x","approved":true})", "Waiting for the agent’s first update…"},
      {EventKind::UserInputRequested, R"({"request_id":"r","questions":[]})", "Waiting for input or approval."},
      {EventKind::TurnInterrupted, "{}", "This agent has no recorded output."},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty state; otherwise the one thread "thread-x" would carry its
    // status over from the case before.
    view = {};
    view.record(Fixture::event(c.kind, "thread-x", c.json), true, false, 3.0F);
    view.open();
    view.select_native(0);
    EXPECT_EQ(view.native()->body, c.body) << c.json;
  }
}

TEST(BackgroundAgents, AnAttachedUiDropsEventsOfThreadsItDoesNotShow) {
  Fixture f;
  TuiApp& a = *f.app;
  // Attached is the state under test: with it set, an event must belong to the shown thread or to
  // a known descendant, or name no thread at all.
  a.remote_panel.attached = true;
  EXPECT_TRUE(a.owns_native_event(KelvoEvent()));
  EXPECT_TRUE(a.owns_native_event(Fixture::event(EventKind::TurnStarted, a.thread_id)));
  EXPECT_FALSE(a.owns_native_event(Fixture::event(EventKind::TurnStarted, "stranger")));
  // A sub-agent started by the main thread belongs through its parent.
  const auto started = Fixture::event(EventKind::SubagentStarted, "child",
                                      R"({"parent_thread_id":"main-thread-id","parent_turn_id":"t0",)"
                                      R"("agent_type":"a","description":"d"})");
  EXPECT_TRUE(a.owns_native_event(started));
  f.pump(Fixture::event(EventKind::TurnStarted, "stranger"));
  // The stranger's event is dropped before agents are recorded, so it leaves no entry, while the
  // same kind of event makes an agent in an app that is not attached.
  EXPECT_TRUE(a.agent_activity.order.empty());
  f.pump(started);
  EXPECT_EQ(a.agent_activity.order, std::vector<std::string>{"child"});
  // This event names no parent, just like the stranger's. It is owned because the start pumped
  // above made the child known, so a child's start has to arrive before its other events.
  EXPECT_TRUE(a.owns_native_event(Fixture::event(EventKind::TurnStarted, "child")));
}

// Name and thread id are derived from the id: "a" gives "a-name" and "thread-a". The status is
// left at its default, which the rows below show as Idle.
kelvo_api::teams::TeamMemberDescriptor member(std::string id, bool lead = false) {
  kelvo_api::teams::TeamMemberDescriptor m;
  m.id = id;
  m.name = id + "-name";
  m.thread_id = "thread-" + id;
  m.role = lead ? kelvo_api::teams::TeamMemberRole::Lead : kelvo_api::teams::TeamMemberRole::Teammate;
  return m;
}

TEST(TeamFocus, FocusWrapsAndUnreadActivityShowsInTheLabel) {
  using kelvo_api::teams::TeamMemberStatus;
  kelvo_tui::app::TeamUiState team;
  EXPECT_FALSE(team.focused_label());
  EXPECT_FALSE(team.native_location());
  // The first set holds one member, who has the focus from the start, so focus_next returns false
  // and moves nothing.
  team.set_team("team-1", {member("lead", true)});
  EXPECT_FALSE(team.focus_next());  // one member: nothing to move to
  EXPECT_EQ(team.focused_label(), "team lead:lead-name");

  team.set_team("team-1", {member("lead", true), member("a"), member("b")});
  EXPECT_EQ(team.focused, 0u);
  team.record_thread_activity("thread-lead");  // the focused member's own activity
  team.record_thread_activity("thread-a");
  team.record_thread_activity("thread-b");
  team.record_thread_activity("thread-b");
  team.record_thread_activity("thread-unknown");
  // The count sums the members out of focus: one for a and two for b. The focused lead's own
  // activity and the unknown thread add nothing.
  EXPECT_EQ(team.focused_label(), "team lead:lead-name +3");
  EXPECT_TRUE(team.focus_previous());  // from the first to the last
  EXPECT_EQ(team.focused, 2u);
  // Focusing b clears its two and leaves a's one. The lead's label would show that same one, as
  // clearing is per member.
  EXPECT_EQ(team.focused_label(), "team mate:b-name +1");
  EXPECT_TRUE(team.focus_next());  // from the last to the first
  EXPECT_EQ(team.focused, 0u);
  EXPECT_TRUE(team.focus_member("a"));
  EXPECT_EQ(team.focused_label(), "team mate:a-name");
  EXPECT_FALSE(team.focus_member("nobody"));
  // An unknown id returns false and keeps the focus on a, at index 1.
  EXPECT_EQ(team.focused, 1u);

  team.set_member_status("b", TeamMemberStatus::Running);
  // A status for an id outside the team is ignored: no member changes and no row is added, as the
  // three rows below show.
  team.set_member_status("nobody", TeamMemberStatus::Failed);
  const auto rows = team.native_members();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (kelvo_tui::app::NativeTeamMember{"lead", "lead-name · Idle", false}));
  EXPECT_EQ(rows[1], (kelvo_tui::app::NativeTeamMember{"a", "a-name · Idle", true}));
  EXPECT_EQ(rows[2], (kelvo_tui::app::NativeTeamMember{"b", "b-name · Running", false}));
  // The location pairs the team's id with the focused member's id, not with its name or thread.
  EXPECT_EQ(team.native_location(), (std::pair<std::string, std::string>{"team-1", "a"}));
  EXPECT_EQ(team.member_id_for_thread("thread-b"), "b");
  EXPECT_FALSE(team.member_id_for_thread("thread-x"));

  kelvo_term::KeyEvent down = key(KeyCode::Kind::Down);
  // Plain Down is left for other uses; only with Shift does it move the team focus.
  EXPECT_FALSE(kelvo_tui::app::team_ui::is_team_focus_next_key(down));
  down.modifiers = kelvo_term::kShift;
  EXPECT_TRUE(kelvo_tui::app::team_ui::is_team_focus_next_key(down));
  EXPECT_FALSE(kelvo_tui::app::team_ui::is_team_focus_previous_key(down));
}

TEST(TeamFocus, MemberEventsMoveStatusesAndUnreadCounts) {
  Fixture f;
  TuiApp& a = *f.app;
  a.team.set_team("team-1", {member("lead", true), member("a")});
  // The focus is put on the lead so that the text from thread-a counts as unread.
  a.team.focus_member("lead");
  f.pump(Fixture::event(EventKind::InferenceEventReceived, "thread-a",
                        R"({"event":{"MessageDelta":{"text":"mate says hi"}}})"));
  EXPECT_EQ(a.team.focused_label(), "team lead:lead-name +1");
  // The member's stored timeline got the text too.
  ASSERT_NE(a.team_timelines.find("a"), a.team_timelines.end());
  EXPECT_EQ(a.team_timelines.at("a").items().back().text(), "mate says hi");
  f.pump(Fixture::event(EventKind::TeamMemberStatusChanged, "",
                        R"({"team_id":"team-1","member_id":"a","member_thread_id":"thread-a","status":"blocked"})"));
  // Index 1 is member "a", in the order given to set_team.
  EXPECT_EQ(a.team.members[1].status, kelvo_api::teams::TeamMemberStatus::Blocked);
  // The event's own thread_id is empty here, so the agent to block is found through
  // member_thread_id. The text pumped earlier had already made "thread-a" an agent.
  EXPECT_EQ(f.agent("thread-a").status, "blocked");
  // The main thread's own member events reach the dispatch.
  f.dispatch(Fixture::event(EventKind::TeamMemberCompleted, "",
                            R"({"team_id":"team-1","member_id":"a","member_thread_id":"main-thread-id",)"
                            R"("turn_id":null,"status":"completed"})"));
  // The member is found by member_id: the event names the main thread, while "a" is stored with
  // "thread-a".
  EXPECT_EQ(a.team.members[1].status, kelvo_api::teams::TeamMemberStatus::Completed);
  // Cycling focus clears the newly focused member's count.
  a.cycle_team_focus(true);
  EXPECT_EQ(a.team.focused_label(), "team mate:a-name");
  EXPECT_EQ(a.recent_events.back(), "focused team mate:a-name");
}

TEST(CodeReviews, LabelsFindingsAndFailures) {
  Fixture f;
  TuiApp& a = *f.app;
  // Review payloads use camelCase keys, so Fixture::event, which fills in thread_id and turn_id,
  // is not used for them. "%T" marks where the thread id goes.
  const char* completed = R"({"threadId":"%T","turnId":"t1","reviewId":"rev-42","reviewThreadId":"r",)"
                          R"("output":{"findings":[]},"timestamp":"2026-01-01T00:00:00Z"})";
  const auto review_event = [&](EventKind kind, std::string json, const std::string& thread) {
    // The text must hold "%T": without it find gives npos and replace throws. json is a copy, so
    // the shared literal can be used again for another thread.
    json.replace(json.find("%T"), 2, thread);
    return KelvoEvent::from_payload_json(kind, kelvo_base::parse_json(json));
  };
  // Without a start the findings carry the review id.
  f.dispatch(review_event(EventKind::ReviewCompleted, completed, a.thread_id));
  EXPECT_EQ(a.timeline.items().back().text(), "Review of rev-42:\nNo findings.");
  ASSERT_TRUE(a.review_panel);
  EXPECT_EQ(a.review_panel->review_id, "rev-42");

  f.dispatch(review_event(EventKind::ReviewStarted,
                          R"({"threadId":"%T","turnId":"t1","reviewId":"rev-43","reviewThreadId":"r",)"
                          R"("target":{"kind":"uncommittedChanges"},"label":"current changes",)"
                          R"("timestamp":"2026-01-01T00:00:00Z"})",
                          a.thread_id));
  // The label is kept by the app until a review of this thread completes; the findings are then
  // headed with it instead of the id.
  EXPECT_EQ(a.review_label, "current changes");
  // A failure keeps the label for the next completion.
  f.dispatch(review_event(EventKind::ReviewFailed,
                          R"({"threadId":"%T","reviewId":"rev-43","error":"model gave up",)"
                          R"("timestamp":"2026-01-01T00:00:00Z"})",
                          a.thread_id));
  EXPECT_EQ(a.timeline.items().back().text(), "review failed: model gave up");
  EXPECT_EQ(a.recent_events.back(), "error: review failed: model gave up");
  EXPECT_EQ(a.review_label, "current changes");
  // Another thread's completion changes nothing.
  const std::size_t before = a.timeline.items().size();
  f.dispatch(review_event(EventKind::ReviewCompleted, completed, "other-thread"));
  EXPECT_EQ(a.timeline.items().size(), before);
  f.dispatch(review_event(EventKind::ReviewCompleted, completed, a.thread_id));
  // The completion carries "rev-42" while the label came from the start of "rev-43": the stored
  // label is used without comparing review ids.
  EXPECT_EQ(a.timeline.items().back().text(), "Review of current changes:\nNo findings.");
  // The completion uses the label up, so a later one without a start would be headed by its review
  // id again, as at the top of the test.
  EXPECT_FALSE(a.review_label);
}

TEST(ToolDetail, OpensFromTheTimelineAndFollowsTheCallUntilEsc) {
  Fixture f;
  TuiApp& a = *f.app;
  const auto press = [&](KeyCode::Kind kind, char32_t ch = 0) {
    f.runtime.block_on(kelvo_tui::testing::answered(a, a.handle_key_event(key(kind, ch))));
  };
  f.dispatch(Fixture::event(EventKind::ToolCallRequested, a.thread_id,
                            R"({"tool_id":"c1","tool_name":"exec_command","display_payload":{"cmd":"make test"}})"));
  // Tab moves from the composer to the timeline, where the tool call is the one item to select,
  // and Enter then opens it. Without Tab, Enter would go to the composer.
  press(KeyCode::Kind::Tab);
  press(KeyCode::Kind::Enter);
  ASSERT_TRUE(a.tool_detail);
  EXPECT_EQ(a.recent_events.back(), "tool detail opened");
  EXPECT_TRUE(a.tool_detail->detail.running);
  // The command is taken from "cmd" in display_payload.
  EXPECT_EQ(a.tool_detail->detail.command, "make test");
  // Down and "w" change the scroll and the wrapping first, so the checks after the completion can
  // tell a refresh in place from a newly opened view.
  press(KeyCode::Kind::Down);
  press(KeyCode::Kind::Char, U'w');
  // The call's completion refreshes the open view in place.
  f.dispatch(Fixture::event(EventKind::ToolCallCompleted, a.thread_id,
                            R"({"tool_id":"c1","is_error":true,"output":"2 tests failed"})"));
  EXPECT_FALSE(a.tool_detail->detail.running);
  EXPECT_TRUE(a.tool_detail->detail.failed);
  EXPECT_EQ(a.tool_detail->detail.output, "2 tests failed");
  EXPECT_EQ(a.tool_detail->scroll, 1);
  EXPECT_FALSE(a.tool_detail->wrap);
  // Another call's completion leaves it alone.
  f.dispatch(Fixture::event(EventKind::ToolCallCompleted, a.thread_id,
                            R"({"tool_id":"c2","is_error":false,"output":"other"})"));
  // The view follows its own call id, "c1"; a completion for "c2" must not replace the output
  // shown.
  EXPECT_EQ(a.tool_detail->detail.output, "2 tests failed");
  // Keys stay in the view until Esc.
  press(KeyCode::Kind::Char, U'x');
  EXPECT_TRUE(a.composer.text().empty());
  press(KeyCode::Kind::Esc);
  EXPECT_FALSE(a.tool_detail);
}

TEST(ServerEvents, UnknownKindsAddOnlyAStatusLine) {
  Fixture f;
  TuiApp& a = *f.app;
  f.pump(Fixture::event(EventKind::ToolCallStarted, a.thread_id, R"({"tool_id":"c1","tool_name":"shell"})"), 7);
  // The line is the event's kind and its seq, here the 7 passed to pump. Comparing the whole deque
  // also proves that no second line was added.
  EXPECT_EQ(a.recent_events, std::deque<std::string>{"tool.call_started #7"});
  EXPECT_TRUE(a.timeline.items().empty());
  EXPECT_FALSE(a.active_turn_id);
  EXPECT_TRUE(a.agent_activity.order.empty());
}

TEST(ServerEvents, ProviderMetadataRaisesTheReasoningCount) {
  const struct {
    const char* metadata;
    // Empty when there is no usable count: a negative or fractional number, one that does not fit
    // (4294967296 is one above the largest 32-bit value), an empty usage, or JSON that is not an
    // object. If both detail objects hold a count, output_tokens_details wins, so 9 is taken and
    // not 1.
    std::optional<std::uint32_t> count;
  } cases[] = {
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":42}}})", 42},
      {R"({"usage":{"completion_tokens_details":{"thinking_tokens":7}}})", 7},
      {R"({"usage":{"output_tokens_details":{"thinking_tokens":9},"completion_tokens_details":{"reasoning_tokens":1}}})",
       9},
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":-3}}})", std::nullopt},
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":4.5}}})", std::nullopt},
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":4294967296}}})", std::nullopt},
      {R"({"usage":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_tui::app::turn_recording::reasoning_tokens_from_provider_metadata(kelvo_base::parse_json(c.metadata)),
              c.count)
        << c.metadata;
  }
  Fixture f;
  TuiApp& a = *f.app;
  const auto metadata = [&](int count) {
    return Fixture::event(EventKind::InferenceEventReceived, a.thread_id,
                          R"({"event":{"ProviderMetadata":{"usage":{"output_tokens_details":{"reasoning_tokens":)" +
                              std::to_string(count) + "}}}}}");
  };
  f.dispatch(metadata(42));
  EXPECT_EQ(a.turn_reasoning_tokens, 42u);
  // Set above the reported 42 by hand, so that the next event shows a lower report does not reduce
  // the count.
  a.turn_reasoning_tokens = 50;
  f.dispatch(metadata(42));
  EXPECT_EQ(a.turn_reasoning_tokens, 50u);
  // -1 gives no count at all, so the turn keeps its 50 instead of being reset.
  f.dispatch(metadata(-1));
  EXPECT_EQ(a.turn_reasoning_tokens, 50u);
}

}  // namespace
