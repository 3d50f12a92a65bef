/*
 * Checks the JSON forms of a thread event subscription, both the request that asks for one and the
 * stored record. The request reader is strict about key names but fills in missing timer keys,
 * while the record writes its absent values as null. Values are compared as whole structs, so a
 * wrong default in a single member fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/thread_events.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::thread_events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

TEST(ThreadEventSubscribeRequest, MissingTimerKeysTakeTheirDefaults) {
  auto request = from_json_text<ThreadEventSubscribeRequest>(R"({"topic":"ci","prompt":"check the build"})");
  // The two optional times stay absent, while the delivery count becomes 100 and the lifetime
  // 86400 seconds, which is one day.
  EXPECT_EQ(request, (ThreadEventSubscribeRequest{"ci", "check the build", std::nullopt, std::nullopt, 100, 86400}));
  request = from_json_text<ThreadEventSubscribeRequest>(
      R"({"topic":"t","prompt":"p","delaySeconds":null,"intervalSeconds":60,"maxDeliveries":3,"ttlSeconds":10})");
  // An explicit null for delaySeconds reads the same as a missing key, and given values replace
  // the defaults.
  EXPECT_EQ(request, (ThreadEventSubscribeRequest{"t", "p", std::nullopt, 60, 3, 10}));
}

TEST(ThreadEventSubscribeRequest, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // A misspelt key is refused instead of being ignored, otherwise "interval" would quietly leave
  // the request without an interval. Null is not a way to ask for a default: ttlSeconds may be
  // missing, but if present it must be a number. 4294967296 is 2^32, one above the largest u32.
  const Case cases[] = {
      {"unknown key", R"({"topic":"t","prompt":"p","interval":5})",
       "unknown field `interval`, expected one of `topic`, `prompt`, `delaySeconds`, `intervalSeconds`, "
       "`maxDeliveries`, `ttlSeconds`"},
      {"snake_case key", R"({"topic":"t","prompt":"p","max_deliveries":5})",
       "unknown field `max_deliveries`, expected one of `topic`, `prompt`, `delaySeconds`, `intervalSeconds`, "
       "`maxDeliveries`, `ttlSeconds`"},
      {"no topic", R"({"prompt":"p"})", "missing field `topic`"},
      {"no prompt", R"({"topic":"t"})", "missing field `prompt`"},
      {"null default", R"({"topic":"t","prompt":"p","ttlSeconds":null})", "invalid type: null, expected u64"},
      {"deliveries beyond u32", R"({"topic":"t","prompt":"p","maxDeliveries":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ThreadEventSubscribeRequest>(c.text), c.error) << c.name;
}

TEST(ThreadEventSubscription, WritesAllElevenKeys) {
  // Built in one initialiser: assigning short literals member by member trips a GCC 12 -O3 false
  // "may be used uninitialized" inside std::string.
  ThreadEventSubscription s{.id = "sub-1",
                            .thread_id = "t1",
                            .topic = "ci",
                            .prompt = "p",
                            .interval_seconds = std::nullopt,
                            .remaining_deliveries = 100,
                            .next_tick_at = std::nullopt,
                            .last_delivered_at = std::nullopt,
                            .expires_at = kelvo_base::parse_rfc3339("2024-05-02T10:00:00Z"),
                            .pending = false,
                            .last_error = std::nullopt};
  // The four absent members appear as null rather than being left out, so the set of keys stays
  // the same for any state of the record.
  EXPECT_EQ(to_json_string(s),
            R"({"id":"sub-1","threadId":"t1","topic":"ci","prompt":"p","intervalSeconds":null,)"
            R"("remainingDeliveries":100,"nextTickAt":null,"lastDeliveredAt":null,)"
            R"("expiresAt":"2024-05-02T10:00:00Z","pending":false,"lastError":null})");
  // Fills most of the optional members for the second pass. last_delivered_at stays absent, so
  // present and null values are read from the same text.
  s.interval_seconds = 30;
  // The half second has to survive writing and reading, or the comparison below fails.
  s.next_tick_at = kelvo_base::parse_rfc3339("2024-05-01T10:00:30.5Z");
  s.pending = true;
  s.last_error = "prompt rejected";
  EXPECT_EQ(from_json_text<ThreadEventSubscription>(to_json_string(s)), s);
}

}  // namespace
}  // namespace kelvo_api::thread_events
