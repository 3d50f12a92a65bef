// "thread/compact" through the in-process client, over an engine whose turns
// answer at length and whose summary requests can be held back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelvo_api/transcript.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_core/compaction/compaction.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace tr = kelvo_api::transcript;

// Stands in for the model in these tests. It tells summary requests from ordinary turns, records
// the summary prompts, and can hold either kind at a gate until the test opens it. The counters
// let a test know that a request has arrived before it acts.
class SummarizingEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    std::string reply;
    // A request counts as a summary when its metadata is an object holding this key, whatever the
    // value. The object check comes first, so find() is not called on other metadata.
    const bool summary = request.metadata.is_object() && request.metadata.find("kelvoCompactionSummary") != nullptr;
    // Null when the transcript is empty or its last item is not a user message; both uses below
    // check for that.
    const auto* user = request.transcript.empty() ? nullptr : std::get_if<tr::UserMessage>(&request.transcript.back());
    if (summary) {
      {
        // The inner block releases the lock before the co_await below, so the mutex is not held
        // while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        if (user) summary_prompts_.push_back(user->text);
      }
      // Raised after the prompt is stored, so a test that sees the new count can already read that
      // prompt.
      ++summaries_started;
      if (hold_summaries) {
        auto opened = summary_gate.notified();
        co_await std::move(opened);
      }
      reply = "<state_snapshot>goal: keep going</state_snapshot>";
    } else {
      if (user && user->text == "block") {
        ++blocked_turns;
        auto opened = turn_gate.notified();
        co_await std::move(opened);
      }
      // 4000 characters against the 49 of the snapshot reply above, so replacing stored replies
      // with a summary clearly lowers the token estimate.
      reply = std::string(4000, 'a');
    }
    std::vector<ie::InferenceEvent> events;
    events.push_back(ev::MessageDelta{reply, std::nullopt});
    events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }
  std::vector<std::string> summary_prompts() const {
    std::lock_guard lock(mutex_);
    return summary_prompts_;
  }

  // Mutable because stream_turn is const yet counts and waits; hold_summaries is only read there
  // and needs no such mark.
  mutable std::atomic<int> summaries_started{0};
  mutable std::atomic<int> blocked_turns{0};
  std::atomic<bool> hold_summaries{false};
  mutable kelvo_base::Notify summary_gate;
  mutable kelvo_base::Notify turn_gate;

 private:
  // Guards summary_prompts_, which stream_turn appends to and the test thread copies out.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> summary_prompts_;
};

class CompactTest : public AppServerTest {
 protected:
  // Hands the server the same object the tests hold, so gates and counters act on the engine in
  // use. The base SetUp calls this, after engine_ has been built by its initializer.
  std::shared_ptr<ie::InferenceEngine> mock_engine() override { return engine_; }
  // The arguments are pasted into the JSON unescaped. `extra` follows the closing quote of turnId,
  // so it must start with a comma: `,"preserveHint":"x"` gives
  // `"turnId":"t","preserveHint":"x"}}`.
  Json compact(const std::string& thread_id, const std::string& turn_id, const std::string& extra = "") {
    return call(R"({"id":7,"method":"thread/compact","params":{"threadId":")" + thread_id + R"(","turnId":")" +
                turn_id + "\"" + extra + "}}");
  }
  // Flattens the records of all stored turns into one list, keeping their order, and reads the
  // store directly instead of asking the server.
  std::vector<tr::TranscriptItem> stored_items(const std::string& thread_id) {
    auto snapshot = loop_.block_on(server_->runtime()->thread_store()->load_thread(thread_id));
    std::vector<tr::TranscriptItem> items;
    for (auto& record : snapshot.value().turns) {
      for (auto& item : record.items) items.push_back(std::move(item));
    }
    return items;
  }
  // Polls up to 2000 times at 5 ms, about 10 s, then fails. The ASSERT leaves only this helper, so
  // the calling test still runs on.
  static void wait_for(const std::atomic<int>& counter, int value) {
    for (int i = 0; i < 2000 && counter.load() < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(counter.load(), value);
  }

  std::shared_ptr<SummarizingEngine> engine_ = std::make_shared<SummarizingEngine>();
};

TEST_F(CompactTest, CompactsTheStoredTranscriptWithTheTrimmedHint) {
  std::string thread = new_thread();
  run_turn(thread, std::string(3000, 'q'));
  std::string last = run_turn(thread, "and now?");
  auto got = compact(thread, last, R"(,"preserveHint":"  the API names  ")");
  ASSERT_EQ(got.find("error"), nullptr) << kelvo_base::to_json_string(got);
  const auto& result = got.at("result");
  EXPECT_EQ(result.at("compacted"), Json(true));
  EXPECT_EQ(result.find("reason"), nullptr);
  EXPECT_GT(result.at("estimatedTokensBefore").get_uint(), result.at("estimatedTokensAfter").get_uint());

  auto prompts = engine_->summary_prompts();
  ASSERT_FALSE(prompts.empty());
  // The newlines on both sides prove the trimming: with the padding kept, the text would not
  // match.
  EXPECT_NE(prompts.front().find("\nUser asked to preserve: the API names\n"), std::string::npos) << prompts.front();

  // The summary is stored: the next load starts at it.
  auto items = kelvo_core::compaction::trim_to_last_compaction_boundary(stored_items(thread));
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(kelvo_core::compaction::is_compaction_boundary(items.front()));

  // A blank hint is no hint.
  run_turn(thread, std::string(3000, 'r'));
  std::string third = run_turn(thread, "more");
  auto again = compact(thread, third, R"(,"preserveHint":"   ")");
  EXPECT_EQ(again.at("result").at("compacted"), Json(true));
  prompts = engine_->summary_prompts();
  // back() is the prompt of the latest compaction; the list still holds the earlier one, which did
  // carry a hint.
  EXPECT_EQ(prompts.back().find("User asked to preserve"), std::string::npos);
}

// The turn id here was never returned by turn/start, yet the boundary must still turn up when the
// thread is loaded.
TEST_F(CompactTest, ASummaryUnderAnotherTurnIdIsStoredToo) {
  std::string thread = new_thread();
  run_turn(thread, std::string(3000, 'q'));
  run_turn(thread, "and now?");
  auto got = compact(thread, "client-chosen-turn");
  ASSERT_EQ(got.at("result").at("compacted"), Json(true)) << kelvo_base::to_json_string(got);
  auto items = kelvo_core::compaction::trim_to_last_compaction_boundary(stored_items(thread));
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(kelvo_core::compaction::is_compaction_boundary(items.front()));
}

TEST_F(CompactTest, RefusalsAndErrors) {
  std::string thread = new_thread();
  // A thread without turns gives a normal result with a reason, not an error, even though "turn-1"
  // does not exist.
  EXPECT_EQ(kelvo_base::to_json_string(compact(thread, "turn-1").at("result")),
            R"({"compacted":false,"reason":"empty_transcript","estimatedTokensBefore":0,"estimatedTokensAfter":0})");

  struct Case {
    std::string params;
    std::string error;
  };
  // Whole error objects are compared, so the presence of `data` matters too. In the last case
  // thread "x" does not exist either, but the missing field is reported first.
  const Case cases[] = {
      {R"({"threadId":"../escape","turnId":"t"})",
       R"({"code":-32602,"message":"invalid saved thread id","data":{"details":"invalid saved thread id"}})"},
      {R"({"threadId":"no-such-thread","turnId":"t"})",
       R"({"code":-32602,"message":"thread not found: no-such-thread"})"},
      {R"({"threadId":"x"})", R"({"code":-32602,"message":"Invalid params: missing field `turnId`"})"},
  };
  for (const auto& c : cases) {
    auto got = call(R"({"id":1,"method":"thread/compact","params":)" + c.params + "}");
    EXPECT_EQ(kelvo_base::to_json_string(got.at("error")), c.error) << c.params;
  }
}

TEST_F(CompactTest, ARunningTurnIsReportedAndLeftAlone) {
  std::string thread = new_thread();
  run_turn(thread, std::string(3000, 'q'));
  const auto before_items = stored_items(thread);
  auto notes = server_->subscribe_notifications();
  // Started by hand because run_turn waits for "turn/completed", which cannot come while the
  // engine holds this turn.
  auto started = call(R"({"id":2,"method":"turn/start","params":{"threadId":")" + thread +
                      R"(","input":[],"prompt":"block"}})");
  ASSERT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
  // Compacting only after the engine has the turn makes sure it is really running.
  wait_for(engine_->blocked_turns, 1);

  auto got = compact(thread, "t").at("result");
  EXPECT_EQ(got.at("compacted"), Json(false));
  EXPECT_EQ(got.at("reason"), Json("turn_active"));
  EXPECT_EQ(got.at("estimatedTokensBefore"), got.at("estimatedTokensAfter"));
  EXPECT_GT(got.at("estimatedTokensBefore").get_uint(), 0);
  EXPECT_EQ(engine_->summaries_started.load(), 0);

  engine_->turn_gate.notify_one();
  std::string turn = started.at("result").at("turnId").get_string();
  // The turn must be over before the store is read, so that the checks below see all it wrote.
  loop_.block_on(server_->runtime()->wait_turn_drained(turn));
  for (const auto& item : stored_items(thread)) EXPECT_FALSE(kelvo_core::compaction::is_compaction_boundary(item));
  EXPECT_GT(stored_items(thread).size(), before_items.size());
}

TEST_F(CompactTest, OtherRequestsAreAnsweredWhileTheSummaryIsWritten) {
  std::string thread = new_thread();
  run_turn(thread, std::string(3000, 'q'));
  std::string last = run_turn(thread, "and now?");
  engine_->hold_summaries = true;
  auto request = kelvo_protocol::read_request_text(R"({"id":9,"method":"thread/compact","params":{"threadId":")" +
                                                   thread + R"(","turnId":")" + last + R"("}})");
  // Spawned, since call() would block this thread until the answer came, and this thread is the
  // one that opens the gate.
  auto compaction = kelvo_base::spawn(loop_, client_->send_request(std::move(request)));
  wait_for(engine_->summaries_started, 1);

  auto interrupt = call(R"({"id":10,"method":"turn/interrupt","params":{"threadId":")" + thread +
                        R"(","turnId":")" + last + R"("}})");
  // Either outcome will do; what counts is that an answer arrives while the summary is held.
  EXPECT_TRUE(interrupt.find("result") != nullptr || interrupt.find("error") != nullptr);
  EXPECT_FALSE(compaction.is_finished());

  // Cleared before the wake-up, so a further summary request does not stop at a gate nobody opens
  // again.
  engine_->hold_summaries = false;
  engine_->summary_gate.notify_waiters();
  auto response = compaction.join_blocking();
  auto result = kelvo_base::to_json(response);
  EXPECT_EQ(result.at("result").at("compacted"), Json(true)) << kelvo_base::to_json_string(result);
}

}  // namespace
}  // namespace kelvo_app_server::testing
