// The ultra-mode and agent-swarm switches, for one thread and runtime-wide.
#include <gtest/gtest.h>

#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

class ThreadSwitchesTest : public AppServerTest {
 protected:
  // The answer and the one mode-change event it published.
  std::pair<std::string, std::string> flip(const std::string& method, const std::string& params) {
    // Subscribing has to come before the request, because the loop below uses try_recv, which
    // takes what is already queued and does not wait.
    auto events = server_->subscribe_events();
    auto answer = exchange(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
    std::string event;
    for (;;) {
      auto got = events.try_recv();
      if (!got.has_value()) break;
      std::string kind(got.value().event.kind());
      if (kind.find("mode_changed") == std::string::npos) continue;
      auto payload = got.value().event.payload_json();
      // The timestamp changes from run to run, so it is dropped to let the rest of the payload be
      // compared as exact text.
      payload.get_object().shift_remove("timestamp");
      // A later match overwrites an earlier one, and with no match the returned event stays an
      // empty string.
      event = kind + " " + kelvo_base::to_json_string(payload);
    }
    return {answer, event};
  }
};

TEST_F(ThreadSwitchesTest, ThreadAndRuntimeSwitches) {
  auto runtime = server_->runtime();
  auto [answer, event] = flip("thread/set_ultra_mode", R"({"threadId":"t1","enabled":true,"trigger":"task"})");
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":{"threadId":"t1","enabled":true}})");
  EXPECT_EQ(event, R"(ultra.mode_changed {"thread_id":"t1","enabled":true,"trigger":"task"})");
  EXPECT_TRUE(runtime->ultra_mode_for_thread("t1"));
  EXPECT_FALSE(runtime->ultra_mode_for_thread("t2"));

  // Without a threadId the switch is runtime-wide: the answer carries a null threadId, the event
  // names the thread "runtime", and the trigger left out of the params becomes "manual".
  std::tie(answer, event) = flip("thread/set_agent_swarm_mode", R"({"enabled":true})");
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":{"threadId":null,"enabled":true}})");
  EXPECT_EQ(event, R"(agent_swarm.mode_changed {"thread_id":"runtime","enabled":true,"trigger":"manual"})");
  EXPECT_TRUE(runtime->agent_swarm_mode_for_thread("any"));

  std::tie(answer, event) = flip("thread/set_agent_swarm_mode", R"({"threadId":"t3","enabled":false})");
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":{"threadId":"t3","enabled":false}})");
  // The thread's own false wins over the runtime-wide true set above, while a thread without a
  // setting still follows the runtime.
  EXPECT_FALSE(runtime->agent_swarm_mode_for_thread("t3"));
  EXPECT_TRUE(runtime->agent_swarm_mode_for_thread("other"));

  EXPECT_EQ(flip("thread/set_ultra_mode", R"({"threadId":"t1"})").first,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: missing field `enabled`"}})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
