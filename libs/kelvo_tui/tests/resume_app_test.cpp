// A resumed thread in the running UI: what is restored, what is kept back,
// and the older pages fetched as the user reaches the top of the timeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "prompt_support.hpp"
#include "resume_client.hpp"

namespace {

using namespace kelvo_tui::app;
using kelvo_tui::FakeClock;
using kelvo_tui::testing::PagedClient;
using kelvo_tui::testing::page_answer;
using kelvo_tui::testing::resume_answer;
using kelvo_tui::testing::thread_of_turns;
using Kind = TimelineItem::Kind;
namespace thread_items = kelvo_api::thread;

// Longer than eight characters, so that the shortened form in notices, "th-01234", can be told
// from the full id sent in requests.
constexpr const char* kId = "th-0123456789";

// Counts only user and assistant items, so notices do not disturb the numbers. A turn from
// thread_of_turns adds two, one prompt and one answer.
std::size_t messages(const TimelineState& timeline) {
  std::size_t n = 0;
  for (const auto& item : timeline.items()) n += item.kind() == Kind::User || item.kind() == Kind::Assistant;
  return n;
}
// Returns notices and errors together in timeline order, so back() is the lowest one on the
// timeline.
std::vector<std::string> notices(const TimelineState& timeline) {
  std::vector<std::string> out;
  for (const auto& item : timeline.items()) {
    if (item.kind() == Kind::Notice || item.kind() == Kind::Error) out.emplace_back(item.text());
  }
  return out;
}

// Turns a plain call into a task that block_on can run. It does not wait for a page that the call
// may have requested; settle or poll_once does that.
kelvo_base::Task<void> scroll_to_top(TuiApp& app) {
  app.load_older_resume_history();
  co_return;
}
// The loop's step until the older page was taken (yielding to the request's
// task in between, without waiting in real time).
kelvo_base::Task<bool> settle(TuiApp& app) {
  // The bound makes a page that never arrives fail the test instead of hanging it. The fake clock
  // stands still during the loop, so the request cannot time out here.
  for (int i = 0; i < 10000; ++i) {
    auto polling = app.poll_older_resume_page();
    if (co_await std::move(polling)) co_return true;
    co_await kelvo_base::yield_now();
  }
  co_return false;
}
// Polls a single time without yielding, for tests that expect nothing to have been taken yet.
kelvo_base::Task<bool> poll_once(TuiApp& app) {
  auto polling = app.poll_older_resume_page();
  co_return co_await std::move(polling);
}

// The order of the members matters: they are destroyed from last to first, so the app goes before
// the clock it points to and before the runtime and client it was started with.
struct ResumeApp : ::testing::Test {
  std::shared_ptr<PagedClient> client = std::make_shared<PagedClient>();
  kelvo_base::Runtime runtime;
  FakeClock clock;
  std::unique_ptr<TuiApp> app;

  void start_resumed(const kelvo_base::Json& answer) {
    // The answer must be in place before the app starts, because starting with a resume sends the
    // request at once.
    client->answer("thread/resume", answer);
    app = runtime.block_on(
        TuiApp::start_in_project(client, ProjectRoot(), "", tui_startup::Resume{kId}, nullptr));
    app->clock = &clock;
  }
  // Counts over the whole life of the client, so a test that wants to see that nothing new was
  // sent compares the count before and after.
  std::size_t sent(const std::string& method) const {
    const auto all = client->methods();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }
};

TEST_F(ResumeApp, ShowsTheNewest160ThenKeptBackItemsThenServerPages) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 100), "c1", true));
  EXPECT_EQ(app->thread_id, kId);
  // Title and last completed turn describe the whole thread, not just the visible part: "prompt 0"
  // is the title although that item is still kept back.
  EXPECT_EQ(app->thread_title, "prompt 0");
  EXPECT_EQ(app->last_completed_turn, "turn-99");
  EXPECT_EQ(messages(app->timeline), 160u);
  // 100 turns make 200 items. Showing the newest 160 leaves 40 items, or 20 turns, so the first
  // visible prompt is number 20.
  EXPECT_EQ(app->timeline.items()[0].text(), "prompt 20");
  EXPECT_EQ(notices(app->timeline), (std::vector<std::string>{"resumed thread th-01234 with 200 recent saved items.",
                                                              "scroll up to load older saved items."}));
  // Known but not shown: the items split off and the turns not yet projected.
  EXPECT_EQ(app->resume_history.older_items.size() + 2 * app->resume_history.unprojected_turns.size(), 40u);
  EXPECT_EQ(app->resume_history.shown_count, 160u);
  const std::uint64_t generation = app->resume_history.generation;

  // The kept-back items come first, without a request.
  runtime.block_on(scroll_to_top(*app));
  EXPECT_EQ(messages(app->timeline), 200u);
  EXPECT_EQ(app->timeline.items()[0].text(), "prompt 0");
  EXPECT_EQ(sent("thread/history/read"), 0u);
  // Showing kept-back items counts as a new generation even though no request was made.
  EXPECT_EQ(app->resume_history.generation, generation + 1);

  // Then the server's page before the cursor; one request at a time.
  client->answer("thread/history/read", page_answer(thread_of_turns(kId, 1000, 10), "c2", true));
  runtime.block_on(scroll_to_top(*app));
  // The second scroll comes while the first request is still pending and must not send another.
  runtime.block_on(scroll_to_top(*app));
  ASSERT_TRUE(runtime.block_on(settle(*app)));
  EXPECT_EQ(sent("thread/history/read"), 1u);
  // The request carries the full thread id and the cursor from the resume answer, not the
  // shortened id of the notice.
  EXPECT_EQ(client->params_of("thread/history/read"), R"({"threadId":"th-0123456789","before":"c1","limit":120})");
  // The page's 10 turns add 20 items to the 200 already shown, and they go in front of them.
  EXPECT_EQ(messages(app->timeline), 220u);
  EXPECT_EQ(app->timeline.items()[0].text(), "prompt 1000");
  EXPECT_EQ(app->resume_history.cursor, "c2");
  EXPECT_EQ(app->resume_history.shown_count, 220u);
}

TEST_F(ResumeApp, BadPagesAreReportedAndLeaveTheCursorForARetry) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 3), "c1", true));
  // Three turns are far below the 160 limit, so nothing is kept back and the first scroll goes
  // straight to the server. The word "recent" appears because the server still holds older pages.
  EXPECT_EQ(notices(app->timeline).front(), "resumed thread th-01234 with 6 recent saved items.");
  // A good page first moves the cursor from c1 to c2. Only then is c1 a cursor from the past,
  // which the first case below needs.
  client->answer("thread/history/read", page_answer(thread_of_turns(kId, 100, 1), "c2", true));
  runtime.block_on(scroll_to_top(*app));
  ASSERT_TRUE(runtime.block_on(settle(*app)));
  ASSERT_EQ(app->resume_history.cursor, "c2");

  struct Case {
    const char* name;
    kelvo_base::Json page;
    const char* error;
  };
  // Each page is wrong in one way. Returning c1 is refused although it differs from the current
  // c2, so comparing with the current cursor alone would not be enough. The page for another
  // thread carries a fresh cursor, c3, so its thread id is what gets it refused.
  const Case cases[] = {
      {"an earlier cursor again", page_answer(thread_of_turns(kId, 200, 1), "c1", true),
       "history cursor did not advance"},
      {"the same cursor", page_answer(thread_of_turns(kId, 200, 1), "c2", true), "history cursor did not advance"},
      {"no cursor", page_answer(thread_of_turns(kId, 200, 1), "", true), "history page is missing its next cursor"},
      {"another thread", page_answer(thread_of_turns("other", 200, 1), "c3", true), "thread history is unavailable"},
      {"no thread", page_answer(std::nullopt, "c3", true), "thread history is unavailable"},
  };
  for (const Case& c : cases) {
    client->answer("thread/history/read", c.page);
    const std::size_t shown = messages(app->timeline);
    runtime.block_on(scroll_to_top(*app));
    // A refused page also counts as taken, so settle returns true and the outcome has to be read
    // from the notices.
    ASSERT_TRUE(runtime.block_on(settle(*app))) << c.name;
    EXPECT_EQ(notices(app->timeline).back(), std::string("could not load older saved items: ") + c.error) << c.name;
    EXPECT_EQ(app->recent_events.back(), std::string("error: could not load older saved items: ") + c.error);
    // Keeping c2 is what lets the next round of the loop ask again. Had the bad page's cursor been
    // stored, the retry would start from the wrong place.
    EXPECT_EQ(app->resume_history.cursor, "c2") << c.name;
    // The error itself is a timeline item, but messages does not count it, so an unchanged number
    // means that none of the page's turns got in.
    EXPECT_EQ(messages(app->timeline), shown) << c.name;
  }
  // An error answered by the server takes the same route as a bad page, with the server's own
  // message after the common prefix.
  client->answer("thread/history/read", kelvo_protocol::JsonRpcError{-32000, "store offline", std::nullopt});
  runtime.block_on(scroll_to_top(*app));
  ASSERT_TRUE(runtime.block_on(settle(*app)));
  EXPECT_EQ(notices(app->timeline).back(), "could not load older saved items: store offline");

  // The last page: nothing older remains and scrolling up asks nothing more.
  client->answer("thread/history/read", page_answer(thread_of_turns(kId, 300, 1), std::nullopt, false));
  runtime.block_on(scroll_to_top(*app));
  ASSERT_TRUE(runtime.block_on(settle(*app)));
  EXPECT_EQ(app->resume_history.cursor, std::nullopt);
  EXPECT_EQ(app->timeline.items()[0].text(), "prompt 300");
  const std::size_t requests = sent("thread/history/read");
  runtime.block_on(scroll_to_top(*app));
  EXPECT_FALSE(app->resume_history.pending_load);
  EXPECT_EQ(sent("thread/history/read"), requests);
}

TEST_F(ResumeApp, AnUnansweredPageTimesOutAfter15sAndANewThreadAbortsIt) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 2), "c1", true));
  client->hang("thread/history/read");
  runtime.block_on(scroll_to_top(*app));
  ASSERT_TRUE(app->resume_history.pending_load);
  // Not yet answered and not yet timed out, so the poll takes nothing and leaves the load pending.
  EXPECT_FALSE(runtime.block_on(poll_once(*app)));
  clock.advance(std::chrono::milliseconds(14'999));
  EXPECT_FALSE(runtime.block_on(poll_once(*app)));
  // Scrolling again while the load is pending neither sends a second request nor restarts the
  // wait, since the time-out still falls due one millisecond later.
  runtime.block_on(scroll_to_top(*app));
  EXPECT_EQ(sent("thread/history/read"), 1u);
  // 14,999 ms plus 1 ms is exactly 15 s, so the limit is reached at 15 s and not just after it.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(runtime.block_on(poll_once(*app)));
  EXPECT_FALSE(app->resume_history.pending_load);
  EXPECT_EQ(notices(app->timeline).back(), "could not load older saved items: history request timed out");
  // A time-out leaves the cursor in place like a refused page does, so the same page can be
  // requested again.
  EXPECT_EQ(app->resume_history.cursor, "c1");

  // The next scroll retries; resuming another thread drops that request.
  runtime.block_on(scroll_to_top(*app));
  EXPECT_EQ(sent("thread/history/read"), 2u);
  const std::uint64_t generation = app->resume_history.generation;
  app->apply_resumed_thread(thread_of_turns("th-other-thread", 0, 1), {}, std::nullopt);
  EXPECT_FALSE(app->resume_history.pending_load);
  // The generation moves on when another thread is applied, and the pending load is dropped with
  // it. The poll below then has nothing to take.
  EXPECT_EQ(app->resume_history.generation, generation + 1);
  EXPECT_FALSE(runtime.block_on(poll_once(*app)));
  // The timeline is rebuilt for the new thread, so the time-out error of the old one is gone too.
  EXPECT_EQ(notices(app->timeline), std::vector<std::string>{"resumed thread th-other with 2 saved items."});
}

TEST_F(ResumeApp, AWholeThreadReadAtOnceHasNothingToPage) {
  // Code -32601 is JSON-RPC's "method not found". It makes the app fall back to reading the whole
  // thread through thread/read, which is why two answers are set up and start_resumed is not used.
  client->answer("thread/resume", kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt});
  kelvo_protocol::ThreadReadResult whole;
  whole.thread = thread_of_turns(kId, 0, 50);
  client->answer("thread/read", kelvo_base::to_json(whole));
  app = runtime.block_on(TuiApp::start_in_project(client, ProjectRoot(), "", tui_startup::Resume{kId}, nullptr));
  EXPECT_EQ(messages(app->timeline), 100u);
  // Without older pages on the server the notice says "saved items", not "recent saved items".
  EXPECT_EQ(notices(app->timeline), std::vector<std::string>{"resumed thread th-01234 with 100 saved items."});
  runtime.block_on(scroll_to_top(*app));
  EXPECT_EQ(sent("thread/history/read"), 0u);

  // One item: "saved item"; the exit summary of an untitled thread.
  kelvo_protocol::Thread single = thread_of_turns("abcdefghijkl", 0, 1);
  single.preview.clear();
  // Removing the answer leaves the prompt as the only item. With the preview cleared and the
  // prompt made of spaces, no text remains for a title, so the summary falls back to the shortened
  // id. The blank prompt is still counted as a saved item.
  single.turns->front().items.pop_back();
  single.turns->front().items[0] = thread_items::UserMessage{"u", "   ", {}, std::nullopt};
  app->apply_resumed_thread(single, {}, std::nullopt);
  EXPECT_EQ(notices(app->timeline), std::vector<std::string>{"resumed thread abcdefgh with 1 saved item."});
  const ThreadExitSummary summary = app->thread_exit_summary();
  EXPECT_EQ(summary.title, "Thread abcdefgh");
  // The command needs the full id to find the thread again, while the title uses the first eight
  // characters.
  EXPECT_EQ(summary.resume_command, "kelvo resume abcdefghijkl");
}

TEST_F(ResumeApp, RestoresToolCallsWarningsAndKeepsTheCurrentThreadsDialogs) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 1), std::nullopt, false));
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);

  kelvo_protocol::Thread thread = thread_of_turns(kId, 0, 1);
  // Naming the turn as active outweighs the status it carries, so the app goes on as if the turn
  // were still running.
  thread.status.active_turn_id = "turn-running";
  kelvo_protocol::Turn running;
  running.id = "turn-running";
  running.status = "completed";  // the active turn never counts as settled
  thread_items::ToolExecution pending;
  pending.id = "x1";
  pending.tool_call_id = "call-1";
  pending.tool_name = "read_file";
  // The copy leaves pending with its default status, which has to show up as a running tool in the
  // active turn.
  thread_items::ToolExecution failed = pending;
  failed.id = "x2";
  failed.tool_call_id = "call-2";
  failed.status = thread_items::ThreadItemStatus::Failed;
  failed.error = "no such file";
  thread_items::Raw raw{"r", kelvo_base::Json("raw note"), std::nullopt};
  thread_items::Error error{"e", "provider failed", std::nullopt};
  running.items = {pending, failed, raw, error, thread_items::AgentMessage{"a", "partial", std::nullopt, std::nullopt}};
  thread.turns->push_back(running);
  kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle;
  lifecycle.corrupt_record_count = 1;

  app->apply_resumed_thread(thread, lifecycle, std::nullopt);
  EXPECT_TRUE(app->confirm_dialog);  // same thread: its dialog stays
  EXPECT_EQ(app->active_turn_id, "turn-running");
  // The running turn is the newer one and says "completed", but as the active turn it is passed
  // over and turn-0 is reported.
  EXPECT_EQ(app->last_completed_turn, "turn-0");
  EXPECT_TRUE(app->turn_timer.is_running());
  const auto& index = app->timeline.tool_index();
  // The index is keyed by tool call id, not by the item ids x1 and x2.
  ASSERT_TRUE(index.contains("call-1") && index.contains("call-2"));
  const auto* first = app->timeline.items()[index.at("call-1")].get<timeline::ToolTimelineTool>();
  const auto* second = app->timeline.items()[index.at("call-2")].get<timeline::ToolTimelineTool>();
  EXPECT_EQ(first->status, timeline::ToolStatus::Running);
  EXPECT_EQ(second->status, timeline::ToolStatus::Failed);
  // A failed tool has no output of its own here, so its error text is shown in that place.
  EXPECT_EQ(second->output, "no such file");
  for (const auto& item : app->timeline.items()) {
    if (const auto* answer = item.get<timeline::AssistantMessage>()) {
      // Only the answer of the settled turn gets a completion. "partial" belongs to the active
      // turn and must stay open.
      EXPECT_EQ(answer->completion.has_value(), answer->text == "answer 0") << answer->text;
    }
  }
  // Restored items come first in thread order, then the summary, then the lifecycle warning. The
  // count of 7 is two items from turn-0 plus the five of the running turn.
  EXPECT_EQ(notices(app->timeline),
            (std::vector<std::string>{"raw note", "provider failed", "resumed thread th-01234 with 7 saved items.",
                                      "Lifecycle warning: 1 corrupt lifecycle record was skipped. Inspect with "
                                      "`kelvo thread lifecycle th-0123456789 --json`."}));

  // With a different thread id the dialog, the active turn and the timer must all go, as they
  // belonged to the thread being left.
  app->apply_resumed_thread(thread_of_turns("th-another", 0, 1), {}, std::nullopt);
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_FALSE(app->active_turn_id);
  EXPECT_FALSE(app->turn_timer.is_running());
}

TEST_F(ResumeApp, APrependedBatchKeepsTheLinesOnScreen) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 100), std::nullopt, false));
  const kelvo_term::Rect area{0, 0, 60, 12};
  app->timeline.render_with_frame(area, app->theme, 0);
  // The timeline focused and at its top: Home through the key handling.
  runtime.block_on(app->handle_key_event(kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Tab))));
  app->timeline.render_with_frame(area, app->theme, 0);
  // Taken after the last render before Home, so the difference below is made up of the prepended
  // rows alone.
  const std::size_t before = app->timeline.render_cache()->total_rows;
  // Reaching the top shows the 40 kept-back items at once. There is no server cursor, so no
  // request is involved.
  runtime.block_on(app->handle_key_event(kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Home))));
  EXPECT_EQ(messages(app->timeline), 200u);
  ASSERT_TRUE(app->timeline.render_cache());
  const std::size_t grown = app->timeline.render_cache()->total_rows - before;
  EXPECT_GT(grown, 40u);
  // The view was at row 0. If the new items take 130 rows, the old first row is now row 130, and
  // the scroll position must follow it there.
  EXPECT_EQ(app->timeline.scroll_top(), grown);
  const auto frame = app->timeline.render_with_frame(area, app->theme, 0);
  EXPECT_EQ(app->timeline.scroll_top(), grown);
  // If the view still followed the tail, a render would jump to the newest items and lose the
  // position.
  EXPECT_FALSE(app->timeline.follow_tail());
  (void)frame;
}

TEST_F(ResumeApp, WheelingUpToTheTopShowsOlderItems) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 100), std::nullopt, false));
  const kelvo_term::Rect area{0, 0, 60, 12};
  app->timeline.render_with_frame(area, app->theme, 0);
  const std::size_t shown = messages(app->timeline);
  kelvo_term::MouseEvent wheel;
  wheel.kind = kelvo_term::MouseEvent::Kind::ScrollUp;
  wheel.row = 3;
  app->handle_mouse(wheel);
  EXPECT_EQ(messages(app->timeline), shown);  // not at the top yet
  // Rendering before each wheel step keeps the layout current. The loop ends as soon as older
  // items appear, and the bound stops it if they never do.
  for (int i = 0; i < 5000 && messages(app->timeline) == shown; ++i) {
    app->timeline.render_with_frame(area, app->theme, 0);
    app->handle_mouse(wheel);
  }
  EXPECT_EQ(messages(app->timeline), 200u);
  EXPECT_GT(app->timeline.scroll_top(), 0u);  // the view stays on the lines it showed
}

TEST_F(ResumeApp, LoadThreadReportsFailuresAndKeepsTheCurrentThread) {
  start_resumed(resume_answer(thread_of_turns(kId, 0, 1), std::nullopt, false));
  // This error is not "method not found", so it is reported directly as a failed resume.
  client->answer("thread/resume", kelvo_protocol::JsonRpcError{-32000, "store offline", std::nullopt});
  runtime.block_on(kelvo_tui::testing::answered(*app, app->load_thread("abcdefghijkl")));
  EXPECT_EQ(app->recent_events.back(), "error: thread resume failed: store offline");
  // Here the resume succeeds but names no thread, and the whole read returns null as well, which
  // is reported as not found and not as a failure.
  client->answer("thread/resume", resume_answer(std::nullopt, std::nullopt, false));
  client->answer("thread/read", kelvo_base::parse_json(R"({"thread":null,"lifecycle":{"records":[],"corruptRecordCount":0}})"));
  runtime.block_on(kelvo_tui::testing::answered(*app, app->load_thread("abcdefghijkl")));
  EXPECT_EQ(app->recent_events.back(), "error: thread not found: abcdefgh");
  // After both failures the app still shows the thread it started with.
  EXPECT_EQ(app->thread_id, kId);

  client->answer("thread/resume", resume_answer(thread_of_turns("abcdefghijkl", 0, 2), std::nullopt, false));
  runtime.block_on(kelvo_tui::testing::answered(*app, app->load_thread("abcdefghijkl")));
  EXPECT_EQ(app->thread_id, "abcdefghijkl");
  EXPECT_EQ(messages(app->timeline), 4u);
  // A successful switch ends by asking for the state of the thread, after its history has been
  // loaded.
  EXPECT_EQ(client->methods().back(), "thread/state");
}

}  // namespace
