// The desktop's shared prompt queue from one tab's side: local prompts move
// to the daemon, the mirror follows its rows and previews, and a queued
// prompt is edited under a lease that every "list" renews.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <set>

#include "kelvo_base/async/time.hpp"
#include "kelvo_tui/app/surface/desktop_queue.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "prompt_support.hpp"
#include "stepping_clock.hpp"

namespace {

using kelvo_base::Json;
using kelvo_tui::app::NativeQueueAction;
using kelvo_tui::app::NativeQueueActionKind;
using kelvo_tui::app::PendingPrompt;
using kelvo_tui::app::TuiApp;
namespace dq = kelvo_tui::app::desktop_queue;
namespace ni = kelvo_tui::app::native_input;

// The answer to "previews" for whichever ids are asked. The app has to turn it into a file, since
// the preview test checks that the resulting path exists.
constexpr const char* kPng1 =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A daemon's queue for one thread: answers "desktop/queue" by action and
// every other method through the scripted client that opened the thread.
class FakeDaemon final : public kelvo_app_client::AppClient {
 public:
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> inner = kelvo_tui::testing::prompt_client();
  // The daemon's copy of a queued prompt. The id stays with the row through edits and moves, so
  // tests can hold on to an id but not to an index.
  struct Row {
    std::uint64_t id;
    std::string display;
    Json input;
  };
  std::vector<Row> rows;
  // Counts up and is not reused after a removal, so a stale id cannot point at a newer prompt.
  std::uint64_t next_id = 100;
  // Unlike fail_times, an entry here keeps refusing until the test clears it. The two also answer
  // with different texts, "daemon says no" and "daemon busy", which shows up in the expected
  // messages.
  std::set<std::string> failing;  // actions answered with an error
  std::map<std::string, int> fail_times;  // actions answered with an error this many times
  std::set<std::string> hanging;          // actions never answered
  std::vector<Json> sent;         // every "desktop/queue" params, in order
  std::optional<std::string> lease;

  // Queue requests are recorded first, then checked against hanging, fail_times and failing in
  // that order, and only then reach answer(). A refused request therefore leaves the rows
  // untouched but still counts in sent.
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    if (request.method != "desktop/queue") {
      auto forwarding = inner->send_request(std::move(request));
      co_return co_await std::move(forwarding);
    }
    const Json params = request.params.value_or(Json());
    sent.push_back(params);
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    const std::string action = params.find("action")->get_string();
    if (hanging.contains(action)) {
      // An hour is far longer than the flush under test waits, so the caller sees silence rather
      // than an error.
      auto sleeping = kelvo_base::sleep(std::chrono::hours(1));
      co_await std::move(sleeping);
    }
    if (auto left = fail_times.find(action); left != fail_times.end() && left->second > 0) {
      // Used up one by one: with a count of 1 the first add is refused and the second goes
      // through.
      --left->second;
      response.error = kelvo_protocol::JsonRpcError{-32000, "daemon busy", std::nullopt};
      co_return response;
    }
    if (failing.contains(action)) {
      response.error = kelvo_protocol::JsonRpcError{-32000, "daemon says no", std::nullopt};
      co_return response;
    }
    response.result = answer(action, params);
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return inner->subscribe_events(); }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const Json& p : sent) out.push_back(p.find("action")->get_string());
    return out;
  }
  // Listings carry id and display text but not the input. The input is handed out by "edit",
  // "take" and "steer".
  Json rows_json() const {
    kelvo_base::JsonArray out;
    for (const Row& r : rows) out.push_back(Json::array({Json(r.id), Json(r.display)}));
    return Json(std::move(out));
  }
  // Yields rows.size() for an unknown id. answer() indexes and erases with the result unchecked,
  // so tests must send ids that are still queued.
  std::size_t position(const Json& params, std::string_view key) const {
    const std::uint64_t id = *params.find(key)->as_u64();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) return i;
    }
    return rows.size();
  }

 private:
  // Applies one action to the rows. Branches without a return of their own, such as "add",
  // "saveEdit" and "move", fall through to the full listing at the end, and so does "list", which
  // has no branch.
  Json answer(const std::string& action, const Json& params) {
    if (action == "add") {
      rows.push_back({next_id++, params.find("display")->get_string(), *params.find("input")});
    } else if (action == "edit") {
      lease = "lease-1";
      // The reply pairs the lease token with the stored input; the row itself stays in the queue
      // while it is edited.
      return Json::array({Json(*lease), rows[position(params, "id")].input});
    } else if (action == "saveEdit") {
      Row& row = rows[position(params, "id")];
      row.display = params.find("display")->get_string();
      row.input = *params.find("input");
      lease.reset();
    } else if (action == "cancelEdit") {
      lease.reset();
    } else if (action == "take" || action == "steer") {
      const std::size_t at = position(params, "id");
      // Copied before the erase, which would leave a reference to the row's input dangling.
      Json input = rows[at].input;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
      return input;
    } else if (action == "move") {
      const std::size_t from = position(params, "id");
      Row moved = rows[from];
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(from));
      // The target is looked up after the erase, so its index fits the shortened list. Moving a
      // after c in a, b, c leaves b, c with c at 1; "after" adds 1, and inserting at 2 gives b, c,
      // a.
      const std::size_t target = position(params, "targetId");
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(target + (params.find("after")->get_bool() ? 1 : 0)),
                  moved);
    } else if (action == "previews") {
      kelvo_base::JsonArray out;
      for (const Json& id : params.find("ids")->get_array()) out.push_back(Json::array({id, Json(kPng1)}));
      return Json(std::move(out));
    } else if (action == "delivered") {
      return Json("from the queue");
    }
    return rows_json();
  }
};

// One app attached to a fake daemon. Members are destroyed in reverse order: the runtime goes
// first, then the app, then the clock and daemon it uses. Task handles kept in the app must
// therefore be finished and cleared before a test ends.
struct Attached {
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  kelvo_tui::FakeClock clock;
  std::unique_ptr<TuiApp> app;
  kelvo_base::Runtime runtime;

  Attached() {
    app = runtime.block_on(TuiApp::start_in_project(daemon, kelvo_tui::app::ProjectRoot(), "",
                                                    kelvo_tui::app::tui_startup::New{}, nullptr));
    // The app keeps a plain pointer, so a clock put in its place has to outlive the app as well.
    app->clock = &clock;
    app->remote_panel.attached = true;
  }
  // Runs one step of the queue sync. The result tells whether something the tab shows has changed,
  // not whether the daemon was asked: an unchanged listing gives false.
  bool sync() { return runtime.block_on(dq::sync(*app)); }
  // Puts a prompt in the tab's own queue without telling the daemon. The text is moved into typed
  // last, because display and text still copy from it.
  void queue_local(std::string text) {
    PendingPrompt prompt;
    prompt.display = text;
    prompt.text = text;
    prompt.typed = std::move(text);
    prompt.id = kelvo_tui::app::next_prompt_id();
    app->prompt_queue.push(std::move(prompt));
  }
  void command(kelvo_tui::app::NativeInput input) {
    runtime.block_on(kelvo_tui::app::handle_native_command(*app, std::move(input)));
  }
  // Builds the view from the app's state on a fresh surface, so nothing carries over from an
  // earlier call.
  kelvo_tui::app::NativeViewState view() {
    auto ends = kelvo_tui::app::NativeSurface::create();
    return kelvo_tui::app::native_view_state(*app, ends.surface);
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& row : view().queued_prompts) out.push_back(row.display);
    return out;
  }
};

TEST(DesktopQueueClock, RefreshesFallOnOneGrid) {
  using std::chrono::milliseconds;
  // next_refresh takes the current time and the last planned one, and gives the first 750 ms grid
  // point strictly after now: exactly at 750 it moves on to 1500. When now lies before the planned
  // time, the result is one step from now, -5 + 750 = 745.
  const kelvo_tui::Instant t0 = kelvo_tui::Instant{} + std::chrono::hours(5);
  EXPECT_EQ(dq::next_refresh(t0, t0), t0 + milliseconds(750));
  EXPECT_EQ(dq::next_refresh(t0 + milliseconds(100), t0), t0 + milliseconds(750));
  EXPECT_EQ(dq::next_refresh(t0 + milliseconds(750), t0), t0 + milliseconds(1500));
  EXPECT_EQ(dq::next_refresh(t0 - milliseconds(5), t0), t0 + milliseconds(745));
  kelvo_tui::app::DesktopQueue queue;
  // With no refresh planned a full step is reported; one that is overdue gives zero, not a
  // negative wait.
  EXPECT_EQ(queue.time_until_refresh(t0), milliseconds(750));
  queue.next_refresh_at = t0 + milliseconds(300);
  EXPECT_EQ(queue.time_until_refresh(t0), milliseconds(300));
  EXPECT_EQ(queue.time_until_refresh(t0 + milliseconds(900)), milliseconds(0));
}

TEST(DesktopQueue, LocalPromptsMoveToTheDaemonAndTheMirrorShowsItsRows) {
  Attached t;
  t.queue_local("first");
  t.queue_local("second");
  EXPECT_TRUE(t.sync());
  EXPECT_TRUE(t.app->prompt_queue.empty());
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"first", "second"}));
  // This refers into sent, so it is good only until another request is recorded.
  const Json& add = t.daemon->sent[0];
  EXPECT_EQ(kelvo_base::to_json_string(add),
            R"({"action":"add","threadId":"thread-main","display":"first","input":[{"type":"text","text":"first","path":null}]})");
  // Within the step nothing is asked; after it one "list" and no more.
  const std::size_t asked = t.daemon->sent.size();
  EXPECT_FALSE(t.sync());
  EXPECT_EQ(t.daemon->sent.size(), asked);
  // 800 ms passes the 750 ms step, which makes one listing due. Its rows equal the mirror, hence
  // the false below.
  t.clock.advance(std::chrono::milliseconds(800));
  EXPECT_FALSE(t.sync());
  EXPECT_EQ(t.daemon->actions().back(), "list");
  // Another window's change arrives with the next listing.
  t.daemon->rows.erase(t.daemon->rows.begin());
  t.clock.advance(std::chrono::milliseconds(800));
  EXPECT_TRUE(t.sync());
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"second"}));
}

TEST(DesktopQueue, APromptWhoseThreadIsStartingStaysLocalAndAFailedAddIsKeptForRetry) {
  Attached t;
  // The request is added from inside block_on so that its task is spawned on this runtime. The
  // inner lambda captures nothing, which matters because its closure is gone after the spawn
  // statement while the task may still run.
  t.runtime.block_on([&]() -> kelvo_base::Task<void> {
    kelvo_tui::app::PendingTurnRequest starting;
    starting.thread_id = "thread-main";
    starting.task = kelvo_base::spawn([]() -> kelvo_base::Task<kelvo_protocol::JsonRpcResponse> {
      co_return kelvo_protocol::JsonRpcResponse{};
    }());
    t.app->pending_turn_requests.push_back(std::move(starting));
    co_return;
  }());
  t.queue_local("waits");
  // A pending turn request for the same thread holds the prompt back, so no "add" goes out yet.
  t.sync();
  EXPECT_EQ(t.app->prompt_queue.prompts.size(), 1u);
  EXPECT_TRUE(t.daemon->rows.empty());
  // The task is joined before its handle is dropped, so nothing is left running when the next sync
  // is allowed to hand the prompt over.
  t.runtime.block_on(t.app->pending_turn_requests.front().task.join());
  t.app->pending_turn_requests.clear();

  t.daemon->failing = {"add"};
  EXPECT_TRUE(t.sync());
  // After an error the tab cannot know whether the daemon took the prompt. It leaves the queue,
  // where a resend could duplicate it, and is kept as a recovery for the user to settle.
  EXPECT_TRUE(t.app->prompt_queue.empty());
  EXPECT_TRUE(t.app->prompt_admission.has_recovery("thread-main"));
  EXPECT_EQ(t.app->recent_events.back(),
            "error: Queue submission for thread-main could not be confirmed: daemon says no. Check the queue and "
            "history before /retry or /retry discard.");
}

TEST(DesktopQueue, TheClosingFlushIsBoundedAndNeverDropsAPromptSilently) {
  // Expected result of one closing flush. adds counts the attempts, including refused and
  // unanswered ones, while rows counts what the daemon really holds. An error is tried once more,
  // but a timeout is not, so the silent daemon sees a single add.
  struct Case {
    const char* name;
    int add_failures;
    bool daemon_silent;
    bool thread_held;
    std::size_t adds;
    std::size_t rows;
    const char* lost;  // empty: nothing written
  };
  const Case cases[] = {
      {"a failed add is tried once more", 1, false, false, 2, 1, ""},
      {"an add that fails twice is written out", 2, false, false, 2, 0,
       "kelvo: a queued prompt for thread thread-main was not handed to the desktop queue (daemon busy). "
       "Its text:\nkeep me\n"},
      {"a silent daemon", 0, true, false, 1, 0,
       "kelvo: a queued prompt for thread thread-main was not handed to the desktop queue (the desktop queue did not "
       "answer in time). Its text:\nkeep me\n"},
      {"a thread whose turn request never finishes", 0, false, true, 0, 0,
       "kelvo: a queued prompt for thread thread-main was not handed to the desktop queue (its thread's turn request "
       "did not finish in time). Its text:\nkeep me\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_tui::testing::SteppingClock clock;  // outlives the app that reads it
    Attached t;
    // Replaces the clock set by Attached, so that the flush and the measurement below read the
    // same time.
    t.app->clock = &clock;
    if (c.add_failures > 0) t.daemon->fail_times["add"] = c.add_failures;
    if (c.daemon_silent) t.daemon->hanging.insert("add");
    if (c.thread_held) {
      t.runtime.block_on([&]() -> kelvo_base::Task<void> {
        kelvo_tui::app::PendingTurnRequest starting;
        starting.thread_id = "thread-main";
        starting.started_at = clock.now();
        starting.task = kelvo_base::spawn([]() -> kelvo_base::Task<kelvo_protocol::JsonRpcResponse> {
          // Keeps the turn request pending for longer than the flush may wait, so the prompt is
          // written out without an add being sent.
          auto sleeping = kelvo_base::sleep(std::chrono::hours(1));
          co_await std::move(sleeping);
          co_return kelvo_protocol::JsonRpcResponse{};
        }());
        t.app->pending_turn_requests.push_back(std::move(starting));
        co_return;
      }());
    }
    t.queue_local("keep me");
    const kelvo_tui::Instant began = clock.now();
    std::ostringstream lost;
    t.runtime.block_on(dq::flush(*t.app, lost));
    // Two seconds of slack above the limit; the point is that the flush ends at all when the
    // daemon or the turn request does not.
    EXPECT_LE(clock.now() - began, dq::kFlushLimit + std::chrono::seconds(2));
    EXPECT_TRUE(t.app->prompt_queue.empty());
    // At closing a recovery entry would be of no use, as no one is left to retry it, so the text
    // goes to the stream instead.
    EXPECT_FALSE(t.app->prompt_admission.has_recovery("thread-main"));
    const auto actions = t.daemon->actions();
    EXPECT_EQ(static_cast<std::size_t>(std::count(actions.begin(), actions.end(), "add")), c.adds);
    EXPECT_EQ(t.daemon->rows.size(), c.rows);
    EXPECT_EQ(lost.str(), c.lost);
    // The held request's handle must not outlive the runtime it runs on.
    for (auto& request : t.app->pending_turn_requests) request.task.abort();
    t.app->pending_turn_requests.clear();
  }
}

TEST(DesktopQueue, PreviewsAreFetchedOnlyForNewOrChangedRows) {
  Attached t;
  auto& queue = t.app->desktop_queue;
  queue.thread_id = "thread-main";
  // The mirror is filled by hand, without the daemon, so that the requests counted below come from
  // replace_rows alone.
  queue.rows = {{1, "kept"}, {2, "old text"}, {3, "gone"}};
  queue.preview_paths = {{1, "/p/1.png"}, {2, "/p/2.png"}, {3, "/p/3.png"}};
  // The same ids with the same texts: nothing to fetch, and no change to report.
  EXPECT_FALSE(t.runtime.block_on(dq::replace_rows(*t.app, queue.rows, nullptr)));
  EXPECT_TRUE(t.daemon->sent.empty());
  EXPECT_TRUE(t.runtime.block_on(dq::replace_rows(*t.app, {{1, "kept"}, {2, "new text"}, {4, "added"}}, nullptr)));
  ASSERT_EQ(t.daemon->sent.size(), 1u);
  // Row 1 is unchanged and row 3 is gone, so the single request names 2, whose text changed, and
  // 4, which is new.
  EXPECT_EQ(kelvo_base::to_json_string(*t.daemon->sent[0].find("ids")), "[2,4]");
  EXPECT_EQ(queue.preview_paths.at(1), "/p/1.png");
  EXPECT_FALSE(queue.preview_paths.contains(3));
  ASSERT_TRUE(queue.preview_paths.contains(2));
  // The path must lead to a file on disk, not just hold the image data the daemon sent.
  EXPECT_TRUE(std::filesystem::exists(queue.preview_paths.at(4)));
  // A prompt just added brings its own first image: nothing is asked for it.
  PendingPrompt added;
  added.image_paths = {"/p/mine.png", "/p/second.png"};
  t.daemon->sent.clear();
  // Row 5 is the one new id, and it takes the first path of the added prompt. The other rows match
  // the mirror and keep their previews.
  EXPECT_TRUE(t.runtime.block_on(
      dq::replace_rows(*t.app, {{1, "kept"}, {2, "new text"}, {4, "added"}, {5, "with pictures"}}, &added)));
  EXPECT_TRUE(t.daemon->sent.empty());
  EXPECT_EQ(queue.preview_paths.at(5), "/p/mine.png");
  EXPECT_EQ(t.view().queued_thumbnails.at(5), "/p/mine.png");
}

TEST(DesktopQueue, AnEditHoldsALeaseUntilItIsSavedBack) {
  Attached t;
  t.queue_local("draft one");
  t.queue_local("two");
  t.sync();
  const std::uint64_t id = t.daemon->rows[0].id;

  // Opening the edit fetches the stored input from the daemon and puts it in the composer, as the
  // listing alone does not carry it.
  t.command(ni::QueueAction{id, NativeQueueAction{NativeQueueActionKind::Edit}});
  EXPECT_EQ(t.app->composer.text(), "draft one");
  auto view = t.view();
  EXPECT_EQ(view.editing_queued, id);
  EXPECT_FALSE(view.pause_unconfirmed);
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"draft one", "two"}));  // it stays queued meanwhile

  // Nothing may start or queue the prompt a second time while it is open.
  t.command(ni::Submit{});
  // The block covers other rows too: removing "two" is refused while "draft one" is open, so both
  // rows remain.
  t.command(ni::QueueAction{t.daemon->rows[1].id, NativeQueueAction{NativeQueueActionKind::Remove}});
  EXPECT_EQ(t.daemon->rows.size(), 2u);
  EXPECT_TRUE(t.app->pending_turn_requests.empty());

  // Every listing renews the lease; a failed one warns once.
  t.daemon->failing = {"list"};
  // Clearing the planned time makes the next sync due at once, without moving the clock.
  t.app->desktop_queue.next_refresh_at.reset();
  // True because the warning state has just switched on. The second failure below changes nothing,
  // so it gives false and adds no event.
  EXPECT_TRUE(t.sync());
  EXPECT_EQ(kelvo_base::to_json_string(*t.daemon->sent.back().find("token")), "\"lease-1\"");
  EXPECT_TRUE(t.view().pause_unconfirmed);
  EXPECT_EQ(t.app->recent_events.back(), "error: Queue pause could not be confirmed: daemon says no");
  const std::size_t events = t.app->recent_events.size();
  t.app->desktop_queue.next_refresh_at.reset();
  EXPECT_FALSE(t.sync());
  EXPECT_EQ(t.app->recent_events.size(), events);
  t.daemon->failing.clear();
  t.app->desktop_queue.next_refresh_at.reset();
  // A listing that succeeds confirms the pause again, and the switch back counts as a visible
  // change.
  EXPECT_TRUE(t.sync());
  EXPECT_FALSE(t.view().pause_unconfirmed);

  // An empty composer is not saved; the lease stays.
  t.app->composer.set_text("   ");
  // The second field chooses between saving (true) and cancelling (false). Three spaces count as
  // an empty composer.
  t.command(ni::FinishQueueEdit{id, true});
  EXPECT_EQ(t.app->recent_events.back(), "error: Add text or an attachment before saving.");
  EXPECT_TRUE(t.app->desktop_queue.edit);

  // A failed save keeps the composer and the lease for another try.
  t.app->composer.set_text("draft one, revised");
  t.daemon->failing = {"saveEdit"};
  t.command(ni::FinishQueueEdit{id, true});
  EXPECT_EQ(t.app->recent_events.back(), "error: Queue edit could not be confirmed: daemon says no");
  EXPECT_EQ(t.app->composer.text(), "draft one, revised");
  EXPECT_TRUE(t.app->desktop_queue.edit);

  // The retry works because the failed save kept both token and text. Success ends the edit and
  // empties the composer, and the row keeps its place with its new text.
  t.daemon->failing.clear();
  t.command(ni::FinishQueueEdit{id, true});
  EXPECT_FALSE(t.app->desktop_queue.edit);
  EXPECT_EQ(t.app->composer.text(), "");
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"draft one, revised", "two"}));
  EXPECT_FALSE(t.view().editing_queued);
}

TEST(DesktopQueue, AFailedCancelStillEndsTheEditAndEscCancels) {
  Attached t;
  t.queue_local("only");
  t.sync();
  const std::uint64_t id = t.daemon->rows[0].id;
  t.command(ni::QueueAction{id, NativeQueueAction{NativeQueueActionKind::Edit}});
  ASSERT_TRUE(t.app->desktop_queue.edit);
  // A failed cancel differs from a failed save: the edit ends in the tab anyway, and the daemon's
  // queue stays paused until the lease runs out.
  t.daemon->failing = {"cancelEdit"};
  t.command(ni::FinishQueueEdit{id, false});
  EXPECT_EQ(t.app->recent_events.back(), "error: The queue will resume when the edit expires: daemon says no");
  EXPECT_FALSE(t.app->desktop_queue.edit);
  EXPECT_EQ(t.app->composer.text(), "");

  // Edit refuses while the composer holds a draft.
  t.daemon->failing.clear();
  t.app->composer.set_text("mine");
  // The refusal is decided in the tab, so the number of requests must not grow.
  const std::size_t asked = t.daemon->sent.size();
  t.command(ni::QueueAction{id, NativeQueueAction{NativeQueueActionKind::Edit}});
  EXPECT_EQ(t.daemon->sent.size(), asked);
  EXPECT_EQ(t.app->recent_events.back(), "error: Send or clear the current draft before editing a queued message.");

  // Esc in the composer drops an edit and gives the queue back.
  t.app->composer.set_text("");
  t.command(ni::QueueAction{id, NativeQueueAction{NativeQueueActionKind::Edit}});
  ASSERT_TRUE(t.app->desktop_queue.edit);
  // Goes through the ordinary key handling and must reach the same "cancelEdit" as the command,
  // otherwise the daemon would go on holding the queue.
  t.runtime.block_on(t.app->handle_key_event(kelvo_tui::testing::key_of(kelvo_term::KeyCode::Kind::Esc)));
  EXPECT_EQ(t.daemon->actions().back(), "cancelEdit");
  EXPECT_FALSE(t.app->desktop_queue.edit);
}

TEST(DesktopQueue, DeleteSteerAndMoveAskTheDaemon) {
  Attached t;
  for (const char* text : {"a", "b", "c"}) t.queue_local(text);
  t.sync();
  // Reads the daemon's current order at the time of the call, so id(0) names a different prompt
  // after a move or removal.
  auto id = [&](std::size_t i) { return t.daemon->rows[i].id; };
  // Move "a" after "c": a, b, c -> b, c, a.
  t.command(ni::QueueAction{id(0), NativeQueueAction{NativeQueueActionKind::Reorder, id(2), true}});
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"b", "c", "a"}));
  // Delete shows at once, before the next listing.
  t.command(ni::QueueAction{id(0), NativeQueueAction{NativeQueueActionKind::Remove}});
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"c", "a"}));
  // An empty time means that the next sync lists at once, which brings the mirror back in line
  // with the daemon after the local change.
  EXPECT_FALSE(t.app->desktop_queue.next_refresh_at);
  // Steering needs a running turn to aim at; its id is sent along as turnId.
  t.app->active_turn_id = "turn-7";
  // Saved beforehand, because the row is gone from the daemon by the time the expected request is
  // built.
  const std::uint64_t steered = id(0);
  t.command(ni::QueueAction{steered, NativeQueueAction{NativeQueueActionKind::Steer}});
  EXPECT_EQ(kelvo_base::to_json_string(t.daemon->sent.back()),
            R"({"action":"steer","threadId":"thread-main","id":)" + std::to_string(steered) +
                R"(,"turnId":"turn-7"})");
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"a"}));
  // A refusal is reported with its text and the queue is listed again.
  t.daemon->failing = {"move", "take"};
  // Remove is sent as "take", so refusing that action is what makes this fail. The row has to stay
  // visible, since the daemon still holds it.
  t.command(ni::QueueAction{id(0), NativeQueueAction{NativeQueueActionKind::Remove}});
  EXPECT_EQ(t.app->recent_events.back(), "error: daemon says no");
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(t.app->desktop_queue.next_refresh_at);
}

}  // namespace
