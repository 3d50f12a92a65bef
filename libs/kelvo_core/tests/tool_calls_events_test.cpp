/*
 * Drives the thread event tools (subscribe, publish, list, cancel) through execute_event_tool,
 * with JSON arguments in and a ToolResult out. The fixture owns one registry and the two clocks it
 * reads, so a test moves time by changing a member and not by sleeping. Subscriptions stay in that
 * registry from one call to the next within a test, and a thread needs a started turn before it
 * may subscribe. The tests fix timer defaults, refusal texts, the limit on live subscriptions, and
 * which operations cross from one thread to another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kelvo_core/tool_calls/execution_lease.hpp"
#include "kelvo_core/tool_calls/thread_event_tools.hpp"
#include "tool_calls_fakes.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_base::Json;

class EventToolsTest : public ::testing::Test {
 protected:
  // The clock callbacks capture this and read the members when called, so the registry sees a
  // later change to wall_ or mono_ at once. Starting a turn for t1 here is what lets tests
  // subscribe under the default thread.
  EventToolsTest()
      : wall_(kelvo_base::DateTime::from_unix(1'700'000'000)),
        mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1))),
        registry_({[this] { return wall_; }, [this] { return mono_; }}) {
    testing::run(registry_.note_turn_started("t1"));
  }

  kelvo_api::tools::ToolResult tool(std::string name, Json arguments, std::string thread = "t1",
                                    EventToolGate gate = {}) {
    return testing::run(execute_event_tool(registry_, std::move(gate), std::move(thread), "c1", std::move(name),
                                           std::move(arguments)));
  }
  // A missing or non-string error becomes an empty string, so it is the caller's comparison with
  // the wanted text that fails, not the lookup.
  std::string error_of(const kelvo_api::tools::ToolResult& result) {
    EXPECT_TRUE(result.is_error);
    const Json* error = result.data.find("error");
    return error && error->is_string() ? error->get_string() : "";
  }

  // Both clocks are declared before registry_, so they are initialised before its callbacks could
  // read them and destroyed after it.
  kelvo_base::DateTime wall_;
  std::chrono::steady_clock::time_point mono_;
  ThreadEventRegistry registry_;
};

TEST_F(EventToolsTest, SubscriptionsGetTheirTimersAndDefaults) {
  // With a delay and no interval the subscription is for one delivery: maxDeliveries 5 is cut to
  // 1, and the tick is due 10 seconds after wall_.
  auto once = tool("subscribe_event", Json{{"topic", "build"}, {"prompt", "check"}, {"delaySeconds", 10},
                                           {"maxDeliveries", 5}});
  ASSERT_FALSE(once.is_error) << once.output;
  const Json& sub = once.data.at("subscription");
  EXPECT_EQ(sub.at("remainingDeliveries"), Json(1u));
  EXPECT_EQ(sub.at("nextTickAt"), kelvo_base::to_json(wall_.plus(std::chrono::seconds(10))));
  EXPECT_EQ(once.output, kelvo_base::to_json_string(once.data));

  auto repeating = tool("subscribe_event", Json{{"topic", " build"}, {"prompt", "p"}, {"intervalSeconds", 60},
                                                {"delaySeconds", 5}, {"maxDeliveries", 5}});
  EXPECT_EQ(repeating.data.at("subscription").at("remainingDeliveries"), Json(5u));
  EXPECT_EQ(repeating.data.at("subscription").at("topic"), " build");

  auto plain = tool("subscribe_event", Json{{"topic", "x"}, {"prompt", "p"}});
  EXPECT_EQ(plain.data.at("subscription").at("remainingDeliveries"), Json(100u));
  EXPECT_TRUE(plain.data.at("subscription").at("nextTickAt").is_null());
  EXPECT_EQ(plain.data.at("subscription").at("expiresAt"), kelvo_base::to_json(wall_.plus(std::chrono::hours(24))));
}

TEST_F(EventToolsTest, RefusalsNameTheirRule) {
  // Two rows sit just past a limit (129 bytes, 86401 seconds). The ttl row also has a zero delay,
  // so it fixes that the ttl is checked before the timers.
  struct Case {
    const char* name;
    Json arguments;
    std::string thread;
    std::string message;
  } cases[] = {
      {"long topic", Json{{"topic", std::string(129, 't')}, {"prompt", "p"}}, "t1", "topic must contain 1..128 bytes"},
      {"blank topic", Json{{"topic", "  "}, {"prompt", "p"}}, "t1", "topic must contain 1..128 bytes"},
      {"blank prompt", Json{{"topic", "x"}, {"prompt", " "}}, "t1", "prompt must contain 1..8192 bytes"},
      {"deliveries", Json{{"topic", "x"}, {"prompt", "p"}, {"maxDeliveries", 0}}, "t1", "maxDeliveries must be 1..1000"},
      {"ttl before timers", Json{{"topic", "x"}, {"prompt", "p"}, {"ttlSeconds", 86401}, {"delaySeconds", 0}}, "t1",
       "ttlSeconds must be 1..86400"},
      {"timer", Json{{"topic", "x"}, {"prompt", "p"}, {"intervalSeconds", 0}}, "t1", "timer seconds must be 1..86400"},
      {"no turn yet", Json{{"topic", "x"}, {"prompt", "p"}}, "t9",
       "thread must have started a turn in this runtime before subscribing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(tool("subscribe_event", c.arguments, c.thread)), c.message) << c.name;
  }
  EXPECT_TRUE(tool("subscribe_event", Json{{"topic", std::string(128, 't')}, {"prompt", "p"}}).data.contains("subscription"));
  EXPECT_EQ(error_of(tool("subscribe_event", Json{{"prompt", "p"}})), "missing field `topic`");
  // An empty message can be published, so both refusals here come from the gate: first from its
  // false flag, then from a lease fresh from create().
  EXPECT_EQ(error_of(tool("publish_event", Json{{"topic", "x"}, {"message", ""}}, "t1", {nullptr, false})),
            "runtime is quiescing");
  EXPECT_EQ(error_of(tool("publish_event", Json{{"topic", "x"}, {"message", ""}}, "t1",
                          {RuntimeExecutionLease::create(), true})),
            "runtime execution lease expired or revoked");
  EXPECT_EQ(error_of(tool("other_event", Json::object())), "unknown thread event tool");
}

TEST_F(EventToolsTest, ThreadLimitCountsOnlyLiveSubscriptions) {
  for (int i = 0; i < 32; ++i) {
    ASSERT_FALSE(tool("subscribe_event", Json{{"topic", "x"}, {"prompt", "p"}, {"ttlSeconds", 10}}).is_error);
  }
  EXPECT_EQ(error_of(tool("subscribe_event", Json{{"topic", "x"}, {"prompt", "p"}})), "thread subscription limit reached");
  // Only the steady clock moves and wall_ stays put, so expiry is measured on mono_; a ttl of 10
  // has already ended at exactly 10 seconds.
  mono_ += std::chrono::seconds(10);  // all of them expire
  EXPECT_FALSE(tool("subscribe_event", Json{{"topic", "x"}, {"prompt", "p"}}).is_error);
  EXPECT_EQ(tool("list_event_subscriptions", Json::object()).data.at("subscriptions").size(), 1u);
}

TEST_F(EventToolsTest, PublishListAndCancelStayWithinTheirThread) {
  testing::run(registry_.note_turn_started("t2"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(tool("subscribe_event", Json{{"topic", "deploy"}, {"prompt", "p"}})
                      .data.at("subscription").at("id").get_string());
  }
  const std::string other = tool("subscribe_event", Json{{"topic", "deploy"}, {"prompt", "p"}}, "t2")
                                .data.at("subscription").at("id").get_string();
  // Publishing reaches beyond the calling thread: three subscriptions of t1 plus one of t2 give 4.
  EXPECT_EQ(tool("publish_event", Json{{"topic", "deploy"}, {"message", ""}}).data, (Json{{"queuedSubscriptions", 4u}}));
  EXPECT_EQ(tool("publish_event", Json{{"topic", "nobody"}, {"message", "m"}}).data, (Json{{"queuedSubscriptions", 0u}}));

  auto listed = tool("list_event_subscriptions", Json::object()).data.at("subscriptions");
  std::vector<std::string> listed_ids;
  for (const auto& sub : listed.get_array()) listed_ids.push_back(sub.at("id").get_string());
  // The listing comes back ordered by id, not by creation, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed_ids, ids);

  // The id exists but belongs to t2, and t1 is told cancelled false, not given an error.
  EXPECT_EQ(tool("cancel_event_subscription", Json{{"subscriptionId", other}}).data, (Json{{"cancelled", false}}));
  EXPECT_EQ(tool("cancel_event_subscription", Json{{"subscriptionId", ids[0]}}).data, (Json{{"cancelled", true}}));
  EXPECT_EQ(tool("list_event_subscriptions", Json::object()).data.at("subscriptions").size(), 2u);
}

}  // namespace
}  // namespace kelvo_core::tool_calls
