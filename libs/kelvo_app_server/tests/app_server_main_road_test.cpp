// The main road through the in-process client: a workspace, a thread, a turn
// and its notifications up to "turn/completed", then the stored thread.
#include <gtest/gtest.h>

#include <chrono>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/transcript.hpp"

#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/runtime/instructions.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

// The helpers build the state these tests begin from: start_thread makes a workspace whose root is
// the work directory and opens a thread in it, and start_turn sets a turn going on that thread.
// Both return the id from the server's reply, which the tests then splice into later requests.
// server_, loop_, dir_ and call are inherited from AppServerTest.
class MainRoadTest : public AppServerTest {
 protected:
  std::string start_thread() {
    std::string work = (dir_ / "work").string();
    auto ws = call(R"({"id":"w","method":"workspace/create","params":{"roots":[{"path":")" + work +
                   R"("}],"defaultRootPath":")" + work + R"("}})");
    // A reference into ws, so ws has to stay alive while the ids are read for the next request.
    const auto& workspace = ws.at("result").at("workspace");
    // to_json_string writes the ids with their own quotes, which is why the raw strings around
    // them have none, unlike the ones around the work path.
    auto started = call(R"({"id":"s","method":"thread/start","params":{"workspaceId":)" +
                        kelvo_base::to_json_string(workspace.at("id")) + R"(,"rootId":)" +
                        kelvo_base::to_json_string(workspace.at("defaultRootId")) +
                        R"(,"model":null,"modelProvider":null,"reasoning":null,"ephemeral":false}})");
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void. After an error reply the code therefore still goes on to read "result".
    EXPECT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    return started.at("result").at("thread").at("id").get_string();
  }

  // Starts a "say hi" turn on the thread; its id.
  std::string start_turn(const std::string& thread_id) {
    // With an empty input list, the turn's text comes from prompt. The reply brings just the turn
    // id; the answer arrives later as notifications, so a caller that wants them subscribes before
    // calling this.
    auto turn = call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id +
                     R"(","input":[],"prompt":"say hi","taskLedgerRequired":false}})");
    EXPECT_EQ(turn.find("error"), nullptr) << kelvo_base::to_json_string(turn);
    return turn.at("result").at("turnId").get_string();
  }
};

TEST_F(MainRoadTest, ThreadStartAnswersTheThreadAndAnnouncesIt) {
  // The subscription has to come before start_thread, or the announcement could go out before
  // anyone listens.
  auto notes = server_->subscribe_notifications();
  std::string thread_id = start_thread();
  // The wait is bounded, so a missing announcement fails the test instead of hanging it. The
  // result has two layers to check: the outer one may be empty, and the inner one may hold
  // something other than a notification, such as a closed channel.
  auto got = loop_.block_on(notes.recv_for(std::chrono::seconds(5)));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(got->value().method, "thread/started");
  const auto& thread = got->value().params.at("thread");
  EXPECT_EQ(thread.at("id").get_string(), thread_id);
  EXPECT_EQ(thread.at("preview"), Json("Untitled thread"));
  // Comparing the text pins the key order too, and shows that activeTurnId is written as null
  // rather than left out when the thread is idle.
  EXPECT_EQ(kelvo_base::to_json_string(thread.at("status")), R"({"type":"idle","activeTurnId":null,"activeFlags":[]})");
  // thread/start was given a root id and no path, so this shows that the server resolved the id to
  // the root's directory.
  EXPECT_EQ(thread.at("cwd").get_string(), (dir_ / "work").string());

  auto read = call(R"({"id":"r","method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  EXPECT_EQ(read.at("result").at("thread").at("id").get_string(), thread_id);
  auto listed = call(R"({"id":"l","method":"thread/list","params":{}})");
  EXPECT_EQ(listed.at("result").at("data").size(), 1u);
}

TEST_F(MainRoadTest, TurnStreamsItsAnswerAndEnds) {
  auto notes = server_->subscribe_notifications();
  std::string thread_id = start_thread();
  std::string turn_id = start_turn(thread_id);

  // The collected list ends with the notification waited for, which is what lets seen.back() below
  // stand for turn/completed. Whatever follows stays unread in notes.
  auto seen = notifications_until(loop_, notes, "turn/completed");
  std::vector<std::string> methods;
  std::string streamed;
  for (const auto& n : seen) {
    methods.push_back(n.method);
    // The event's delta is itself an object with a type and a text, as in
    // {"type":"agentMessageText","delta":"he"}, hence the two lookups of the same key.
    if (n.method == "item/agentMessage/delta") streamed += n.params.at("event").at("delta").at("delta").get_string();
  }
  EXPECT_EQ(streamed, "hello from kelvo");
  {
    // The model gets the built-in instructions when the server has none of its own.
    std::lock_guard lock(ScriptedEngine::seen_mutex());
    // The text is read under seen_mutex, and the enclosing block releases the lock before the
    // further calls to the server.
    EXPECT_EQ(ScriptedEngine::last_system_text(), kelvo_core::instructions::default_instructions().system);
  }
  // A method that is absent gets the index methods.size(), which is larger than any real one. With
  // 6 methods and no delta among them, the delta's index is 6 and the comparison with
  // turn/completed fails, so the order checks also prove presence.
  auto index_of = [&](const std::string& m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  EXPECT_LT(index_of("turn/started"), index_of("item/agentMessage/delta"));
  EXPECT_LT(index_of("item/agentMessage/delta"), index_of("turn/completed"));
  const auto& completed = seen.back().params;
  EXPECT_EQ(completed.at("threadId").get_string(), thread_id);
  EXPECT_EQ(completed.at("turn").at("id").get_string(), turn_id);
  EXPECT_EQ(completed.at("turn").at("status"), Json("completed"));

  // A finished turn sends two notifications, turn/completed and then the thread's status. The
  // collection above stopped at the first, so the next one received has to be the return to idle.
  auto after = loop_.block_on(notes.recv_for(std::chrono::seconds(5)));
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(kelvo_base::to_json_string(after->value().params),
            R"({"threadId":")" + thread_id + R"(","status":{"type":"idle","activeTurnId":null,"activeFlags":[]}})");

  // Turns are asked for explicitly through includeTurns, and they come from what was stored, not
  // from the stream read above.
  auto read = call(R"({"id":"r","method":"thread/read","params":{"threadId":")" + thread_id +
                   R"(","includeTurns":true}})");
  const auto& turns = read.at("result").at("thread").at("turns");
  ASSERT_EQ(turns.size(), 1u) << kelvo_base::to_json_string(read);
  EXPECT_EQ(turns[0].at("status"), Json("completed"));
  // The turn's items also include ones other than the answer, so the loop searches for it instead
  // of relying on a position.
  bool answered = false;
  for (const auto& item : turns[0].at("items").get_array()) {
    if (item.at("type") == Json("agentMessage") && item.at("text") == Json("hello from kelvo")) answered = true;
  }
  EXPECT_TRUE(answered) << kelvo_base::to_json_string(turns[0]);

  auto history = call(R"({"id":"h","method":"thread/history/read","params":{"threadId":")" + thread_id + R"("}})");
  const auto& page = history.at("result");
  ASSERT_TRUE(page.at("thread").is_object()) << kelvo_base::to_json_string(history);
  // The single turn fits on one page, so nothing is left to fetch.
  EXPECT_EQ(page.at("hasMore"), Json(false));
  ASSERT_EQ(page.at("thread").at("turns").size(), 1u);
  EXPECT_EQ(page.at("thread").at("turns")[0].at("status"), Json("completed"));
  auto resumed = call(R"({"id":"u","method":"thread/resume","params":{"threadId":")" + thread_id + R"("}})");
  EXPECT_EQ(resumed.at("result").at("thread").at("id").get_string(), thread_id) << kelvo_base::to_json_string(resumed);
  EXPECT_TRUE(resumed.at("result").at("lifecycle").at("records").is_array());
}

}  // namespace
}  // namespace kelvo_app_server::testing

namespace kelvo_app_server::testing {
namespace {

// The item events of one streamed envelope (an answer's start and its first
// delta) are stored together: the log holds every item notification's event
// under the number the notification carries, in the order they went out.
TEST_F(MainRoadTest, StoredItemEventsFollowTheNotificationsInOrder) {
  auto notes = server_->subscribe_notifications();
  std::string thread_id = start_thread();
  start_turn(thread_id);
  std::vector<std::uint64_t> announced;
  std::vector<std::string> types;
  for (const auto& n : notifications_until(loop_, notes, "turn/completed")) {
    // Item notifications are told apart by carrying both a seq and an event; turn and status
    // notifications are skipped. The conditions run left to right, so find is called on an object.
    if (!n.params.is_object() || n.params.find("seq") == nullptr || n.params.find("event") == nullptr) continue;
    announced.push_back(*n.params.at("seq").as_u64());
    types.push_back(n.params.at("event").at("type").get_string());
  }
  const auto started = std::find(types.begin(), types.end(), "itemStarted");
  ASSERT_NE(started, types.end());
  // Asserted before the next line dereferences started + 1, which would be past the end if the
  // start were the last item event.
  ASSERT_NE(started + 1, types.end());
  EXPECT_EQ(*(started + 1), "itemDelta") << "the answer's first delta comes with its start";

  // Loaded after turn/completed has been seen, and straight from the store, so the comparison is
  // with the log and not with anything the client received.
  auto snapshot = loop_.block_on(server_->runtime()->thread_store()->load_thread(thread_id));
  ASSERT_TRUE(snapshot);
  std::vector<std::uint64_t> stored;
  for (const auto& event : snapshot->item_events) stored.push_back(event.seq);
  EXPECT_EQ(stored, announced);
  // Together with the next check this means strictly increasing numbers: 1, 2, 2 passes is_sorted,
  // but adjacent_find stops at the repeated 2.
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end());
}

// A burst larger than the runtime's bus, published before the bridge can
// read any of it, still has every item event stored: the bridge's
// subscription keeps what it has not read.
TEST_F(MainRoadTest, ItemEventsOfABurstLargerThanTheBusAreAllStored) {
  using kelvo_api::events::EventKind;
  std::string thread_id = start_thread();
  run_turn(thread_id, "say hi");  // the thread is stored and cached
  // Subscribing after run_turn keeps that turn's notifications out of the channel, so the loop
  // below sees the burst.
  auto notes = server_->subscribe_notifications();
  // No turn/start made this id. It separates the burst's stored events from those of the "say hi"
  // turn when they are counted.
  const std::string turn_id = "burst-turn";
  // Derived from the bus capacity, so the burst still exceeds it by 4000 if the capacity changes.
  constexpr std::size_t kDeltas = kelvo_core::event_bus::kRuntimeEventCapacity + 4000;
  std::vector<kelvo_api::events::KelvoEvent> burst;
  burst.reserve(kDeltas);
  for (std::size_t i = 0; i < kDeltas; ++i) {
    // The last delta alone has a different text, which serves as the marker the receive loop
    // searches for.
    std::string text = i + 1 == kDeltas ? "burst-end" : "d";
    burst.push_back(kelvo_api::events::make_event<EventKind::InferenceEventReceived>(
        {thread_id, turn_id, kelvo_api::inference_events::MessageDelta{std::move(text), std::nullopt},
         kelvo_base::DateTime::now_utc()}));
  }
  // The whole burst is handed over in one call, so that it is published as a block and not one
  // event at a time with reads in between.
  server_->runtime()->event_bus().send_all(std::move(burst));
  // The client's own channel may lag; only the last delta's notice matters.
  for (;;) {
    // The 60 seconds apply to each wait, not to the loop as a whole. A result that is neither
    // closed nor a value means the client lagged, and the loop simply receives again.
    auto got = loop_.block_on(notes.recv_for(std::chrono::seconds(60)));
    ASSERT_TRUE(got && !got->is_closed()) << "no notification of the burst's last delta";
    if (got->has_value() && kelvo_base::to_json_string(got->value().params).find("burst-end") != std::string::npos) {
      break;
    }
  }
  auto snapshot = loop_.block_on(server_->runtime()->thread_store()->load_thread(thread_id));
  ASSERT_TRUE(snapshot);
  std::size_t deltas = 0;
  std::size_t starts = 0;
  for (const auto& event : snapshot->item_events) {
    if (event.turn_id != turn_id) continue;
    deltas += std::holds_alternative<kelvo_api::thread::ItemDelta>(event.event) ? 1 : 0;
    starts += std::holds_alternative<kelvo_api::thread::ItemStarted>(event.event) ? 1 : 0;
  }
  EXPECT_EQ(deltas, kDeltas);
  // The deltas share one turn and one kind of message, so they belong to one item: the first opens
  // it and the rest extend it.
  EXPECT_EQ(starts, 1u);
}

TEST_F(MainRoadTest, CompactionItemsStartOnceAndComplete) {
  using kelvo_api::events::EventKind;
  using kelvo_api::events::make_event;
  std::string thread_id = start_thread();
  // Subscribed after start_thread, so thread/started is not among the notifications collected.
  auto notes = server_->subscribe_notifications();
  auto now = kelvo_base::DateTime::now_utc();
  // Blocking on each emit keeps the events in the order of the calls.
  auto emit = [&](kelvo_api::events::KelvoEvent event) { loop_.block_on(server_->runtime()->emit(std::move(event))); };
  // A skip with no start before it must produce no item at all.
  emit(make_event<EventKind::ContextCompactionSkipped>({thread_id, "tu", "small", 10, std::nullopt, std::nullopt, now}));
  emit(make_event<EventKind::ContextCompactionStarted>({thread_id, "tu", 40, 120'000, now}));
  // The repeated start must not open the item again; the count of two items below depends on it.
  emit(make_event<EventKind::ContextCompactionStarted>({thread_id, "tu", 40, 120'000, now}));
  kelvo_api::events::core_events::ContextCompactionRecorded recorded;
  recorded.thread_id = thread_id;
  recorded.turn_id = "tu";
  recorded.original_estimated_tokens = 120'000;
  recorded.compacted_estimated_tokens = 8'000;
  recorded.duration_ms = 2500;
  recorded.timestamp = now;
  emit(make_event<EventKind::ContextCompactionRecorded>(recorded));
  // The bridge handles envelopes in order: a last marker shows the others are done.
  emit(make_event<EventKind::TurnCompleted>({thread_id, "tu", std::nullopt, std::nullopt, now}));

  std::vector<std::string> items;
  for (const auto& n : notifications_until(loop_, notes, "turn/completed")) {
    // rfind with position 0 tests for a prefix without searching the rest of the name.
    if (n.method.rfind("item/", 0) == 0) {
      items.push_back(n.method + " " + kelvo_base::to_json_string(n.params.at("event").at("item")));
    }
  }
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0],
            R"x(item/started {"type":"compaction","id":"tu-compaction","summary":"Compacting context... (40 items, ~120K tokens)","status":"inProgress"})x");
  // The numbers come from the recorded event: 120'000 gives ~120K, 8'000 gives ~8K and 2500 ms
  // gives 2.5s. The id is that of the started item, so a client can match the two.
  EXPECT_EQ(items[1],
            "item/completed {\"type\":\"compaction\",\"id\":\"tu-compaction\",\"summary\":\"Context compacted: ~120K \u2192 ~8K tokens in 2.5s\",\"status\":\"completed\"}");
}

// A turn that compacts twice: each compaction starts and ends once, under
// the id thread/read lists it by; the later one's id names its record's place
// in the turn's transcript. A later compaction that is skipped is announced
// by neither.
TEST_F(MainRoadTest, ATurnsLaterCompactionIsAnnouncedUnderTheIdReadersList) {
  using kelvo_api::events::EventKind;
  using kelvo_api::events::make_event;
  namespace tx = kelvo_api::transcript;
  std::string thread_id = start_thread();
  auto notes = server_->subscribe_notifications();
  auto now = kelvo_base::DateTime::now_utc();
  auto& runtime = *server_->runtime();
  auto emit = [&](kelvo_api::events::KelvoEvent event) { loop_.block_on(runtime.emit(std::move(event))); };
  auto persist = [&](tx::TranscriptItem item) {
    loop_.block_on(runtime.persist_turn_item(thread_id, "tu", std::move(item)));
  };
  auto compact = [&](const char* summary) {
    emit(make_event<EventKind::ContextCompactionStarted>({thread_id, "tu", 40, 120'000, now}));
    // The record is persisted between the two events, so that its summary and its place in the
    // transcript exist when the recorded event arrives.
    persist(tx::ContextCompactionRecord{std::string(summary)});
    // No token counts are set here. The completed item shows the persisted summary, whereas the
    // test above, which persists no record, gets the text built from token counts.
    kelvo_api::events::core_events::ContextCompactionRecorded recorded;
    recorded.thread_id = thread_id;
    recorded.turn_id = "tu";
    recorded.timestamp = now;
    emit(make_event<EventKind::ContextCompactionRecorded>(recorded));
  };
  // Places in the turn's transcript count from 0: this message is 0, the first compaction 1, the
  // assistant message 2 and the second compaction 3. That gives the later one the id
  // tu-compaction-3, while the first keeps the plain tu-compaction.
  persist(tx::UserMessage::from_text("long task"));
  compact("first summary");
  persist(tx::AssistantMessage{"more work", std::nullopt});
  compact("second summary");
  // A third compaction starts and is then skipped. It leaves no record, and the expected list has
  // no entry for it, not even a start.
  emit(make_event<EventKind::ContextCompactionStarted>({thread_id, "tu", 40, 120'000, now}));
  emit(make_event<EventKind::ContextCompactionSkipped>(
      {thread_id, "tu", "small", 10, std::nullopt, std::nullopt, now}));
  emit(make_event<EventKind::TurnCompleted>({thread_id, "tu", std::nullopt, std::nullopt, now}));

  std::vector<std::string> items;
  for (const auto& n : notifications_until(loop_, notes, "turn/completed")) {
    if (n.method.rfind("item/", 0) != 0) continue;
    const auto& item = n.params.at("event").at("item");
    if (item.at("type") != Json("compaction")) continue;
    items.push_back(n.method + " " + item.at("id").get_string() + " " + item.at("summary").get_string());
  }
  // The first start carries the progress text, but the second already carries its summary: its
  // start is not announced until its record is there to name it.
  EXPECT_EQ(items, (std::vector<std::string>{
                       "item/started tu-compaction Compacting context... (40 items, ~120K tokens)",
                       "item/completed tu-compaction first summary", "item/started tu-compaction-3 second summary",
                       "item/completed tu-compaction-3 second summary"}));

  // Reading the thread back must give the ids that were announced live, or a client could not
  // match its live items with the listed ones.
  auto read = call(R"({"id":"r","method":"thread/read","params":{"threadId":")" + thread_id +
                   R"(","includeTurns":true}})");
  std::vector<std::string> listed;
  for (const auto& turn : read.at("result").at("thread").at("turns").get_array()) {
    for (const auto& item : turn.at("items").get_array()) {
      if (item.at("type") != Json("compaction")) continue;
      listed.push_back(item.at("id").get_string() + " " + item.at("summary").get_string());
    }
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"tu-compaction first summary", "tu-compaction-3 second summary"}));
}

}  // namespace
}  // namespace kelvo_app_server::testing

namespace kelvo_app_server::testing {
namespace {

TEST_F(MainRoadTest, UnloadForgetsTheThreadHereButKeepsItStored) {
  std::string thread_id = start_thread();
  EXPECT_EQ(exchange(R"({"id":1,"method":"thread/unload","params":{"threadId":")" + thread_id + R"("}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Checked before thread/read is called, so the read cannot influence whether the thread is
  // cached.
  EXPECT_FALSE(server_->cached_thread(thread_id));
  auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
  EXPECT_EQ(read.at("result").at("thread").at("id").get_string(), thread_id);
}

}  // namespace
}  // namespace kelvo_app_server::testing
