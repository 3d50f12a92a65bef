#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_app_server/agent_backend/session_task.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/channel.hpp"

namespace kelvo_app_server::agent_backend {
namespace {

using namespace std::chrono_literals;
using kelvo_base::Runtime;
using kelvo_base::RuntimeOptions;
using kelvo_base::Task;

// The handler of a command waits for the wake of its reply: a reply sent
// and a reply dropped unsent (the session task gone) both wake it.
TEST(ReplySenderTest, AReplySentOrDroppedWakesItsWaiter) {
  Runtime runtime{RuntimeOptions{.worker_threads = 3}};
  for (const bool sent : {true, false}) {
    auto wake = std::make_shared<kelvo_base::Notify>();
    auto [tx, rx] = kelvo_base::oneshot<Reply<std::string>>();
    auto reply = std::make_shared<std::optional<ReplySender<std::string>>>(ReplySender<std::string>(std::move(tx), wake));
    auto answering = kelvo_base::spawn(runtime, [](std::shared_ptr<std::optional<ReplySender<std::string>>> reply,
                                                   bool sent) -> Task<void> {
      co_await kelvo_base::sleep(5ms);  // the waiter is parked by now
      if (sent) {
        EXPECT_TRUE((*reply)->send(Reply<std::string>{"turn-1", nullptr}));
      } else {
        reply->reset();
      }
    }(reply, sent));
    reply.reset();
    runtime.block_on(kelvo_base::timeout(20s, wake->notified()));
    if (sent) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got && got->value);
      EXPECT_EQ(*got->value, "turn-1");
    } else {
      EXPECT_THROW((void)rx.try_recv(), kelvo_base::ChannelClosed);
    }
    answering.join_blocking();
  }
}

}  // namespace
}  // namespace kelvo_app_server::agent_backend
