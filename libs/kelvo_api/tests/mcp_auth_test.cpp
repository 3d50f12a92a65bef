#include "kelvo_api/mcp_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_api::mcp_auth {
namespace {

// The registry is process-wide: each test uses thread ids of its own.

TEST(McpAuth, StoresReplacesAndClearsPerThread) {
  EXPECT_EQ(thread_token("mcp-a"), std::nullopt);
  set_thread_token("mcp-a", "first");
  set_thread_token("mcp-a", "second");
  EXPECT_EQ(thread_token("mcp-a"), "second");
  clear_thread_token("mcp-a");
  EXPECT_EQ(thread_token("mcp-a"), std::nullopt);
  clear_thread_token("mcp-a");  // clearing twice is harmless
  clear_thread_token("mcp-never-stored");
  EXPECT_EQ(thread_token("mcp-a"), std::nullopt);
}

TEST(McpAuth, BlankTokensLeaveAnEarlierTokenInPlace) {
  set_thread_token("mcp-b", "kept");
  for (const char* blank : {"", "  ", "\t\n", "\u00a0\u3000"}) {
    set_thread_token("mcp-b", blank);
    EXPECT_EQ(thread_token("mcp-b"), "kept") << "blank token " << testing::PrintToString(blank);
  }
  set_thread_token("mcp-b-new", " ");
  EXPECT_EQ(thread_token("mcp-b-new"), std::nullopt);
}

TEST(McpAuth, KeysAndTokensAreKeptExactly) {
  clear_thread_token("mcp-t1");  // stored by an earlier run of this test in the process
  set_thread_token("mcp-T1", " abc ");
  EXPECT_EQ(thread_token("mcp-T1"), " abc ");
  EXPECT_EQ(thread_token("mcp-t1"), std::nullopt);
  EXPECT_EQ(thread_token("mcp-T1 "), std::nullopt);
  set_thread_token("mcp-t1", "other");
  EXPECT_EQ(thread_token("mcp-T1"), " abc ");
  EXPECT_EQ(thread_token("mcp-t1"), "other");
}

TEST(McpAuth, RegistryIsOneSharedMap) {
  EXPECT_EQ(&registry(), &registry());
  registry().set("mcp-c", "x");
  EXPECT_EQ(thread_token("mcp-c"), "x");
}

TEST(McpAuth, ConcurrentStoresAndLookupsStayConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &torn] {
      const std::string own = "mcp-own-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        set_thread_token(own, token);
        if (thread_token(own) != token) torn = true;
        // Every thread also writes one shared key; a reader must only ever
        // see a whole token that some writer stored.
        set_thread_token("mcp-shared", token);
        std::optional<std::string> seen = thread_token("mcp-shared");
        if (!seen || seen->rfind("token-", 0) != 0) torn = true;
        if (i % 3 == 0) clear_thread_token(own);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace kelvo_api::mcp_auth
