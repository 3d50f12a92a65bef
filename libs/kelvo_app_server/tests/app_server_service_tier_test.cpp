// Setting and clearing a thread's provider service tier, and what later reads
// and turns see of it.
#include <gtest/gtest.h>

#include <mutex>

#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

// Records the service tier each round asks for.
class TierEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  // Answers a turn with one text delta followed by a completion with the reason `stop`, so a turn
  // needs no real provider. The tier is noted before the stream is handed back.
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    {
      // The inner braces end the lock right after the push, so it is not held while the events are
      // built or across the `co_return`.
      std::lock_guard lock(mutex_);
      // An unset tier is pushed too. A round without a tier therefore leaves its own entry instead
      // of letting the previous one show through.
      tiers_.push_back(request.runtime.service_tier);
    }
    std::vector<ie::InferenceEvent> events;
    events.push_back(ev::MessageDelta{"ok", std::nullopt});
    events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }
  // An empty result can mean two things: no round has run yet, or the latest round asked for no
  // tier. A test has to record a round with a tier first to tell them apart.
  std::optional<std::string> last_tier() const {
    std::lock_guard lock(mutex_);
    return tiers_.empty() ? std::nullopt : tiers_.back();
  }

 private:
  // Mutable, like the list it guards, because `stream_turn` and `last_tier` are const and both
  // need the lock.
  mutable std::mutex mutex_;
  mutable std::vector<std::optional<std::string>> tiers_;
};

class ServiceTierTest : public AppServerTest {
 protected:
  // The fixture gets the same object that the tests question later, so what a turn records is
  // visible through `engine_`.
  std::shared_ptr<ie::InferenceEngine> mock_engine() override { return engine_; }

  // The params are spliced in as raw JSON, which lets a caller leave the tier key out or give it a
  // wrong kind.
  std::string set_tier(const std::string& params) {
    return exchange(R"({"id":1,"method":"thread/set_service_tier","params":)" + params + "}");
  }
  // A thread without the `serviceTier` key comes back as a default `Json()`, the value the tests
  // compare with after clearing.
  Json stored_tier(const std::string& thread_id) {
    auto read = call(R"({"id":2,"method":"thread/read","params":{"threadId":")" + thread_id + R"("}})");
    // The pointer leads into `read`, so the response has to stay in a named variable until the
    // value is copied out by the return.
    const auto* tier = read.at("result").at("thread").find("serviceTier");
    return tier ? *tier : Json();
  }

  // Created with the fixture object and thus before `SetUp` runs. The concrete type is kept
  // because `last_tier` is not part of the engine interface.
  std::shared_ptr<TierEngine> engine_ = std::make_shared<TierEngine>();
};

TEST_F(ServiceTierTest, SetTrimmedThenClearedReachesStoreAndNextTurn) {
  const std::string id = new_thread();
  // Inside the raw string `\t` is a JSON escape, which the parser turns into a tab. The tier thus
  // arrives with two spaces before it and a tab behind it, and the answer must already show the
  // trimmed `flex`.
  EXPECT_EQ(set_tier(R"({"threadId":")" + id + R"(","serviceTier":"  flex\t"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"threadId":")" + id + R"(","serviceTier":"flex"}})");
  EXPECT_EQ(stored_tier(id), Json("flex"));
  run_turn(id, "hi");
  EXPECT_EQ(engine_->last_tier(), std::optional<std::string>("flex"));

  // Null and an absent key both clear.
  EXPECT_EQ(set_tier(R"({"threadId":")" + id + R"(","serviceTier":null})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"threadId":")" + id + R"(","serviceTier":null}})");
  EXPECT_EQ(stored_tier(id), Json());
  run_turn(id, "again");
  // The earlier turn left `flex` as the last entry, so an empty value here proves that the second
  // turn reached the engine and asked for no tier.
  EXPECT_EQ(engine_->last_tier(), std::nullopt);

  // The tier is already cleared at this point. Setting another one gives the request without the
  // key something to remove.
  EXPECT_EQ(set_tier(R"({"threadId":")" + id + R"(","serviceTier":"priority"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"threadId":")" + id + R"(","serviceTier":"priority"}})");
  EXPECT_EQ(set_tier(R"({"threadId":")" + id + R"("})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"threadId":")" + id + R"(","serviceTier":null}})");
  EXPECT_EQ(stored_tier(id), Json());
}

TEST_F(ServiceTierTest, RefusalsChangeNothing) {
  const std::string id = new_thread();
  // Gives the thread a known tier, so that the read after the loop can tell a refused request from
  // one that cleared or replaced it.
  ASSERT_NE(set_tier(R"({"threadId":")" + id + R"(","serviceTier":"flex"})").find("result"), std::string::npos);
  struct Case {
    const char* name;
    std::string params;
    // Left empty where only the code -32602 is checked and the wording stays open.
    std::string error;
  } cases[] = {
      {"blank tier", R"({"threadId":")" + id + R"(","serviceTier":" \n "})",
       R"({"code":-32602,"message":"Invalid params: serviceTier must be non-empty or null"})"},
      {"empty tier", R"({"threadId":")" + id + R"(","serviceTier":""})",
       R"({"code":-32602,"message":"Invalid params: serviceTier must be non-empty or null"})"},
      {"unknown thread", R"({"threadId":"0190aaaa-0000-7000-8000-000000000000","serviceTier":"flex"})",
       R"({"code":-32602,"message":"thread not found: 0190aaaa-0000-7000-8000-000000000000"})"},
      {"missing thread id", R"({"serviceTier":"flex"})",
       R"({"code":-32602,"message":"Invalid params: missing field `threadId`"})"},
      {"tier not a string", R"({"threadId":")" + id + R"(","serviceTier":3})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is parsed, and the error object serialized again, so the expected texts need not
    // repeat the envelope.
    auto answer = kelvo_base::parse_json(set_tier(c.params));
    ASSERT_NE(answer.find("error"), nullptr) << kelvo_base::to_json_string(answer);
    if (!c.error.empty()) EXPECT_EQ(kelvo_base::to_json_string(answer.at("error")), c.error);
    else EXPECT_EQ(answer.at("error").at("code"), Json(-32602));
  }
  // Both blank tiers were refused and not taken as a wish to clear; only null or an absent key
  // does that.
  EXPECT_EQ(stored_tier(id), Json("flex"));
  // The same unknown id that unload answers -32002 for.
  EXPECT_EQ(exchange(R"({"id":3,"method":"thread/unload","params":{"threadId":"0190aaaa-0000-7000-8000-000000000000"}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"thread not found"}})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
