// The prompt queue service against a scripted app server: the
// "desktop/queue" actions and their refusals, edit locks on an injected
// clock, and delivery of each idle thread's next prompt at most once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/pairing.hpp"
#include "kelvo_cli/desktop_daemon/queue.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace {

namespace fs = std::filesystem;
namespace q = kelvo::desktop_daemon::queue;
using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::testing::TempDir;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;

// Answers the methods the queue calls; every thread is idle unless marked.
struct FakeServer {
  // Held by answer() and seen(). The tests touch the other members directly, but only before
  // delivery starts or after deliver_until() has returned.
  std::mutex mutex;
  std::vector<std::string> calls;  // "method threadId"
  std::set<std::string> running;
  // Maps a thread to the message its turn/start fails with.
  std::map<std::string, std::string> start_errors;
  std::set<std::string> resume_errors;
  std::vector<Json> started_inputs;
  std::vector<std::pair<std::string, std::string>> started;  // thread, turn id
  // Atomic because the conditions given to deliver_until() read it without taking the mutex.
  std::atomic<int> turns{0};

  // Handles one request at a time under the mutex. Params with a string threadId are required,
  // whatever the method.
  JsonRpcResponse answer(const JsonRpcRequest& request) {
    std::lock_guard lock(mutex);
    JsonRpcResponse response;
    response.id = request.id;
    std::string thread = request.params->at("threadId").get_string();
    // Recorded before the outcome is decided, so refused calls are counted too; the delivery tests
    // rely on that to spot a retry.
    calls.push_back(request.method + " " + thread);
    // Works on the response by reference, so the request's id is already in place and result stays
    // unset.
    auto fail = [&](std::string message) {
      response.error = kelvo_protocol::JsonRpcError{-32000, std::move(message), std::nullopt};
      return response;
    };
    if (request.method == "thread/read") {
      kelvo_protocol::ThreadReadResult result;
      result.thread.emplace();
      result.thread->id = thread;
      // The status is filled in only for threads marked as running. For the rest it keeps its
      // defaults, which the queue has to read as idle.
      if (running.contains(thread)) {
        result.thread->status.type = "running";
        result.thread->status.active_turn_id = "busy";
      }
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "turn/start") {
      // The failure leaves before the counter moves, so turns counts successful starts only.
      if (auto e = start_errors.find(thread); e != start_errors.end()) return fail(e->second);
      started_inputs.push_back(request.params->at("input"));
      // The first successful start is "turn-1", the second "turn-2", numbered across all threads.
      std::string turn = "turn-" + std::to_string(turns + 1);
      started.emplace_back(thread, turn);
      // Raised after the start is recorded, so a condition that sees the new count can rely on the
      // entry in started being there.
      ++turns;
      response.result = Json{{"turnId", Json(turn)}};
    } else if (request.method == "thread/resume") {
      if (resume_errors.contains(thread)) return fail("no such thread");
      response.result = Json::object();
    } else if (request.method == "turn/steer") {
      response.result = Json::object();
    }
    // A method with no branch above gets a response with its id but neither result nor error.
    return response;
  }
  // Returns a copy, so callers can search it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Members are destroyed in reverse order: the runtime goes first, then the queue, and the folder
// with the database file last. Keep that order when adding members, since the queue uses what is
// declared above it.
struct QueueFixture {
  TempDir dir;
  std::shared_ptr<FakeServer> fake = std::make_shared<FakeServer>();
  // A clock that moves only when a test adds to it, so lock expiry can be checked without waiting.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  std::shared_ptr<q::Queue> queue;
  kelvo_base::Runtime runtime{{.worker_threads = 2}};

  QueueFixture() {
    // Local copies let the lambdas hold shared ownership of the server and the clock instead of
    // pointing into the fixture.
    auto server = fake;
    auto clock = now;
    queue = q::Queue::open(
        [server](JsonRpcRequest request) -> kelvo_base::Task<JsonRpcResponse> { co_return server->answer(request); },
        dir.path() / "queue.sqlite3", [clock] { return *clock; });
    // A short poll keeps delivery tests quick, as they wait in real time.
    queue->set_poll_interval(std::chrono::milliseconds(2));
  }
  // Blocks the test thread until the request is done. A refusal arrives as an exception, which
  // refusal() turns into its message.
  Json ask(Json params) { return runtime.block_on(queue->request(std::move(params))); }
  // Returns a fixed marker when nothing was thrown, so the same helper can also assert that a
  // request succeeds.
  std::string refusal(Json params) {
    try {
      ask(std::move(params));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<no error>";
  }
  // Display and input text are the same here, so a test can recognise a prompt by either one.
  Json add(const std::string& thread, const std::string& text) {
    return ask(Json{{"threadId", Json(thread)},
                    {"action", Json("add")},
                    {"display", Json(text)},
                    {"input", Json::array({Json{{"type", Json("text")}, {"text", Json(text)}}})}});
  }
  // Each listed row is [id, label]. The ids come back in queue order, so this also serves to check
  // ordering.
  std::vector<std::int64_t> ids(const std::string& thread) {
    std::vector<std::int64_t> out;
    Json rows = ask(Json{{"threadId", Json(thread)}, {"action", Json("list")}});
    for (const Json& row : rows.get_array()) {
      out.push_back(*row.get_array()[0].as_i64());
    }
    return out;
  }
  // Runs delivery until `done` holds (or a generous limit passes).
  void deliver_until(bool resume, const std::function<bool()>& done) {
    // The coroutine uses its captures through the lambda object, which lives until the end of this
    // full expression. Since block_on() returns only when the coroutine is finished, the captures
    // stay valid throughout.
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      // Spawned and not awaited, so that the loop below can watch the condition while delivery
      // goes on.
      auto running = kelvo_base::spawn(co_await boost::asio::this_coro::executor, queue->run(resume));
      // Uses the real clock, because the injected one stands still. Running out of time is not
      // reported here; the caller's own expectations then fail.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < limit) {
        auto tick = kelvo_base::sleep(std::chrono::milliseconds(2));
        co_await std::move(tick);
      }
      // Delivery is stopped here, whether the condition held or the limit passed, so the caller
      // can look at the result.
      running.abort();
    }());
  }
};

TEST(DaemonQueue, BadRequestsGetTheirMessages) {
  QueueFixture f;
  // A real prompt is needed so that cases with its id get past the lookup and fail at the field
  // they are about.
  f.add("t", "one");
  std::int64_t id = f.ids("t")[0];
  // The cases also fix the order of checks. A move lacking both targetId and after reports
  // targetId first, and steering an unknown id without a turnId reports the missing prompt, not
  // the missing turn. An id must be an integer: 1.0 and "1" are both refused. A list needs no
  // token, but a token that matches no lock is refused even there.
  struct Case {
    Json params;
    std::string message;
  } cases[] = {
      {Json(), "Missing threadId"},
      {Json{{"threadId", Json(3)}}, "Missing threadId"},
      {Json{{"threadId", Json("t")}}, "Unknown queue action"},
      {Json{{"threadId", Json("t")}, {"action", Json("shuffle")}}, "Unknown queue action"},
      {Json{{"threadId", Json("t")}, {"action", Json("add")}, {"input", Json::array()}, {"display", Json("d")}},
       "Missing input"},
      {Json{{"threadId", Json("t")}, {"action", Json("add")}, {"input", Json("text")}, {"display", Json("d")}},
       "Missing input"},
      {Json{{"threadId", Json("t")}, {"action", Json("add")}, {"input", Json::array({Json(1)})}}, "Missing display"},
      {Json{{"threadId", Json("t")}, {"action", Json("take")}, {"id", Json(1.0)}}, "Missing queue ID"},
      {Json{{"threadId", Json("t")}, {"action", Json("take")}, {"id", Json("1")}}, "Missing queue ID"},
      {Json{{"threadId", Json("t")}, {"action", Json("move")}, {"id", Json(id)}}, "Missing targetId"},
      {Json{{"threadId", Json("t")}, {"action", Json("move")}, {"id", Json(id)}, {"targetId", Json(id)}},
       "Missing after"},
      {Json{{"threadId", Json("t")}, {"action", Json("steer")}, {"id", Json(id)}},
       "Steering requires an active turn"},
      {Json{{"threadId", Json("t")}, {"action", Json("steer")}, {"id", Json(id + 100)}},
       "Prompt already dispatched or removed"},
      {Json{{"threadId", Json("t")}, {"action", Json("saveEdit")}, {"id", Json(id)}}, "Missing edit token"},
      {Json{{"threadId", Json("t")}, {"action", Json("delivered")}}, "Missing turnId"},
      {Json{{"threadId", Json("t")}, {"action", Json("list")}, {"token", Json("nope")}}, std::string(q::kEditExpired)},
  };
  // The parameters are printed on failure, as several cases expect the same message.
  for (const Case& c : cases) EXPECT_EQ(f.refusal(c.params), c.message) << kelvo_base::to_json_string(c.params);
  // None of the refused requests added or removed a prompt.
  EXPECT_EQ(f.ids("t").size(), 1u);
}

TEST(DaemonQueue, AnEditLockKeepsOtherWindowsOutUntilSavedCancelledOrExpired) {
  QueueFixture f;
  f.add("t", "one");
  f.add("t", "two");
  auto ids = f.ids("t");
  Json edit = f.ask(Json{{"threadId", Json("t")}, {"action", Json("edit")}, {"id", Json(ids[0])}});
  // The answer to an edit is [token, input]; the token is what later saves, lists and cancels must
  // present.
  std::string token = edit.get_array()[0].get_string();
  EXPECT_EQ(edit.get_array()[1].get_array()[0].at("text"), Json("one"));

  const std::string busy = "This queue is being edited in another window";
  // The edit is on ids[0], yet ids[1] is refused as well: the lock covers the thread's whole queue
  // and not one prompt.
  EXPECT_EQ(f.refusal(Json{{"threadId", Json("t")}, {"action", Json("take")}, {"id", Json(ids[1])}}), busy);
  EXPECT_EQ(f.refusal(Json{{"threadId", Json("t")},
                           {"action", Json("move")},
                           {"id", Json(ids[1])},
                           {"targetId", Json(ids[0])},
                           {"after", Json(false)}}),
            busy);
  f.add("t", "three");  // adding and listing go on

  // A list with the token extends the lock past its first minute.
  *f.now += std::chrono::seconds(50);
  f.ask(Json{{"threadId", Json("t")}, {"action", Json("list")}, {"token", Json(token)}});
  *f.now += std::chrono::seconds(50);
  // The clock stands at 100 seconds. A lock from time 0 would have run out at 60, but the list at
  // 50 renewed it for another minute.
  EXPECT_EQ(f.refusal(Json{{"threadId", Json("t")}, {"action", Json("take")}, {"id", Json(ids[1])}}), busy);

  Json saved = f.ask(Json{{"threadId", Json("t")},
                          {"action", Json("saveEdit")},
                          {"id", Json(ids[0])},
                          {"token", Json(token)},
                          {"display", Json("one!")},
                          {"input", Json::array({Json{{"type", Json("text")}, {"text", Json("one!")}}})}});
  // Saving answers with the thread's rows. The prompt keeps its id and its place at the front;
  // only the label is new.
  EXPECT_EQ(saved.get_array()[0], Json::array({Json(ids[0]), Json("one!")}));
  // The lock is gone with the save.
  f.ask(Json{{"threadId", Json("t")}, {"action", Json("take")}, {"id", Json(ids[1])}});

  // An expired lock: saving fails and changes nothing; other windows are free.
  Json second = f.ask(Json{{"threadId", Json("t")}, {"action", Json("edit")}, {"id", Json(ids[0])}});
  *f.now += std::chrono::seconds(61);
  // Display and input are acceptable and the prompt still exists, so the expired lock is the only
  // reason left to refuse.
  EXPECT_EQ(f.refusal(Json{{"threadId", Json("t")},
                           {"action", Json("saveEdit")},
                           {"id", Json(ids[0])},
                           {"token", second.get_array()[0]},
                           {"display", Json("late")},
                           {"input", Json::array({Json(1)})}}),
            std::string(q::kEditExpired));
  // Cancelling works even with an expired token and returns the current rows. The label is still
  // "one!", which shows that the late save wrote nothing.
  Json cancelled = f.ask(Json{{"threadId", Json("t")},
                              {"action", Json("cancelEdit")},
                              {"id", Json(ids[0])},
                              {"token", second.get_array()[0]}});
  EXPECT_EQ(cancelled.get_array()[0].get_array()[1], Json("one!"));
  // Moving a prompt onto itself changes no order, so this tests just one thing: a request without
  // a token gets through again.
  EXPECT_EQ(f.refusal(Json{{"threadId", Json("t")},
                           {"action", Json("move")},
                           {"id", Json(ids[0])},
                           {"targetId", Json(ids[0])},
                           {"after", Json(true)}}),
            "<no error>");
}

TEST(DaemonQueue, TakeSteerPreviewsAndReorder) {
  QueueFixture f;
  f.ask(Json{{"threadId", Json("t")},
             {"action", Json("add")},
             {"display", Json("pic")},
             {"input", Json::array({Json{{"type", Json("text")}, {"text", Json("see")}},
                                    Json{{"type", Json("image")}, {"imageUrl", Json("data:image/")}}})}});
  f.ask(Json{{"threadId", Json("t")},
             {"action", Json("add")},
             {"display", Json("short")},
             {"input", Json::array({Json{{"type", Json("image")}, {"imageUrl", Json("data:image")}}})}});
  f.add("t", "plain");
  auto ids = f.ids("t");
  Json previews =
      f.ask(Json{{"threadId", Json("t")}, {"action", Json("previews")}, {"ids", Json::array({Json(ids[0]), Json(ids[1]), Json(ids[2])})}});
  // Only the first prompt yields a preview, although its image comes after a text item. The second
  // URL lacks the slash after "data:image" and the third prompt has no image; such prompts are
  // left out and not returned as null.
  EXPECT_EQ(previews, Json::array({Json::array({Json(ids[0]), Json("data:image/")})}));

  Json moved = f.ask(Json{{"threadId", Json("t")},
                          {"action", Json("move")},
                          {"id", Json(ids[2])},
                          {"targetId", Json(ids[0])},
                          {"after", Json(false)}});
  // The queue is now plain, pic, short, and the move answers with the new rows.
  EXPECT_EQ(moved.get_array()[0].get_array()[1], Json("plain"));

  // Steering sends the input to the named turn, takes the prompt off the queue and returns its
  // input, just as take does without calling the server.
  Json steered = f.ask(
      Json{{"threadId", Json("t")}, {"action", Json("steer")}, {"id", Json(ids[2])}, {"turnId", Json("turn-9")}});
  EXPECT_EQ(steered.get_array()[0].at("text"), Json("plain"));
  Json taken = f.ask(Json{{"threadId", Json("t")}, {"action", Json("take")}, {"id", Json(ids[1])}});
  EXPECT_EQ(taken.get_array()[0].at("imageUrl"), Json("data:image"));
  // Both the steered and the taken prompt are gone, leaving only the first.
  EXPECT_EQ(f.ids("t"), std::vector<std::int64_t>{ids[0]});
  // Adding, listing, previewing, moving and taking stay local; steering is the single call to
  // reach the server.
  EXPECT_EQ(f.fake->seen(), std::vector<std::string>{"turn/steer t"});
}

TEST(DaemonQueue, DeliversEachIdleThreadsHeadOnceAndHoldsFailures) {
  QueueFixture f;
  f.fake->running.insert("busy");
  f.fake->start_errors["bad"] = "model unavailable";
  f.add("ok", "first");
  f.add("ok", "second");
  f.add("bad", "never");
  f.add("bad", "blocked");
  f.add("busy", "waits");
  // Only "ok" can raise the count, as "bad" fails and "busy" is running. Two turns therefore mean
  // both of its prompts went out; the fake reports "ok" as idle again right after a start.
  f.deliver_until(false, [&] { return f.fake->turns >= 2; });

  EXPECT_TRUE(f.ids("ok").empty());
  // The failed start stays at the head with its message and blocks the rest.
  Json bad = f.ask(Json{{"threadId", Json("bad")}, {"action", Json("list")}});
  ASSERT_EQ(bad.get_array().size(), 2u);
  EXPECT_EQ(bad.get_array()[0].get_array()[1], Json("model unavailable \u00b7 never"));
  EXPECT_EQ(bad.get_array()[1].get_array()[1], Json("blocked"));
  EXPECT_EQ(f.ids("busy").size(), 1u);
  std::vector<std::string> calls = f.fake->seen();
  // One attempt in total: a failed head is not retried, however often the queue polls.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "turn/start bad"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "turn/start busy"), 0);
  // With resume off, the thread is read and started without a thread/resume call.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "thread/resume ok"), 0);

  // The queue remembers which prompt a turn came from and answers with its display text. "turn-1"
  // is the first successful start, so it belongs to "first"; "turn-7" was not handed out and gives
  // null.
  EXPECT_EQ(f.ask(Json{{"threadId", Json("ok")}, {"action", Json("delivered")}, {"turnId", Json("turn-1")}}),
            Json("first"));
  EXPECT_EQ(f.ask(Json{{"threadId", Json("ok")}, {"action", Json("delivered")}, {"turnId", Json("turn-7")}}), Json());
}

TEST(DaemonQueue, ResumeComesOnceBeforeTheFirstRead) {
  QueueFixture f;
  f.add("t", "go");
  f.add("gone", "lost");
  f.fake->resume_errors.insert("gone");
  f.deliver_until(true, [&] { return f.fake->turns >= 1; });
  std::vector<std::string> calls = f.fake->seen();
  // A delivered prompt takes at least a resume, a read and a start.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "thread/resume t"), 1);
  auto resume = std::find(calls.begin(), calls.end(), "thread/resume t");
  auto read = std::find(calls.begin(), calls.end(), "thread/read t");
  // Both iterators point into the same copied list, so the smaller one is the earlier call.
  EXPECT_LT(resume, read);
  Json gone = f.ask(Json{{"threadId", Json("gone")}, {"action", Json("list")}});
  // A failed resume is treated like a failed start: the prompt stays queued with the server's
  // message before its text.
  EXPECT_EQ(gone.get_array()[0].get_array()[1], Json("no such thread \u00b7 lost"));
}

TEST(DaemonQueue, DeliveredHistoryKeepsTheNewest256) {
  QueueFixture f;
  // One more than the history holds, each in its own thread, so no delivery waits for another
  // prompt.
  for (int i = 0; i < 257; ++i) f.add("t" + std::to_string(i), "p" + std::to_string(i));
  f.deliver_until(false, [&] { return f.fake->turns >= 257; });
  ASSERT_EQ(f.fake->turns, 257);
  int found = 0;
  // The fake lists starts in the order they happened, so index 0 is the oldest entry and the only
  // one that may be missing.
  for (std::size_t i = 0; i < f.fake->started.size(); ++i) {
    const auto& [thread, turn] = f.fake->started[i];
    Json got = f.ask(Json{{"threadId", Json(thread)}, {"action", Json("delivered")}, {"turnId", Json(turn)}});
    if (i == 0) {
      EXPECT_TRUE(got.is_null()) << "the oldest entry is dropped";
    }
    if (!got.is_null()) ++found;
  }
  // 257 deliveries less the one dropped. A history cut too short would give a smaller number.
  EXPECT_EQ(found, 256);
}

TEST(DaemonQueue, LocalControlAnswersWithCodesAndTheQueuesMessage) {
  QueueFixture f;
  // The second argument is null; the requests below have to be answered without it.
  auto control = std::make_shared<kelvo::desktop_daemon::DaemonPairing>(f.queue, nullptr);
  // The fixed id 7 makes it possible to check that the answer carries the request's own id.
  auto call = [&](std::string method, std::optional<Json> params) {
    JsonRpcRequest request;
    request.id = Json(7);
    request.method = std::move(method);
    request.params = std::move(params);
    return f.runtime.block_on(control->request(std::move(request)));
  };
  // Absent params are refused like an empty request. The queue's exception comes back as an error
  // response with its message intact.
  JsonRpcResponse missing = call("desktop/queue", std::nullopt);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->code, -32000);
  EXPECT_EQ(missing.error->message, "Missing threadId");
  EXPECT_EQ(missing.id, Json(7));
  JsonRpcResponse listed = call("desktop/queue", Json{{"threadId", Json("t")}, {"action", Json("list")}});
  // A thread without prompts lists as an empty array and not as an error.
  EXPECT_EQ(listed.result, Json::array());
  JsonRpcResponse unknown = call("desktop/other", Json::object());
  // The JSON-RPC code for a method that does not exist, as opposed to -32000 for a refusal by the
  // queue itself.
  EXPECT_EQ(unknown.error->code, -32601);
  EXPECT_EQ(unknown.error->message, "Unknown desktop method");
  // No params, an action that is not a string, and an unknown action all get the same
  // invalid-params answer.
  for (std::optional<Json> params : {std::optional<Json>(), std::optional<Json>(Json{{"action", Json(1)}}),
                                     std::optional<Json>(Json{{"action", Json("reset")}})}) {
    JsonRpcResponse bad = call("desktop/pairing", params);
    EXPECT_EQ(bad.error->code, -32602);
    EXPECT_EQ(bad.error->message, "Unknown pairing action");
  }
}

}  // namespace
