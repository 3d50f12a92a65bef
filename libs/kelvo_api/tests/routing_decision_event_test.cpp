/*
 * Checks the JSON form of InferenceRoutingDecisionEvent against one literal text. Reading that
 * text and writing it back must give the same bytes, so the literal fixes key order and spelling
 * as well as values. The second test takes keys out of a parsed copy, or sets one to null, to show
 * which keys the reader can do without.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/routing_decision_event.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::events::core_events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

constexpr const char* kEvent =
    R"({"thread_id":"t1","turn_id":"u1","round_index":0,)"
    R"("default_selection":{"backend":"kelvo","provider":"openai","model":"gpt-5.5"},)"
    R"("selected_selection":{"backend":"kelvo","provider":"anthropic","model":"claude"},)"
    R"("decision":{"routerId":"local","outcome":"selected","selected":{"backend":"kelvo","provider":"anthropic","model":"claude"},)"
    R"("reason":"code task","matchedSignals":[],"metadata":null},"timestamp":"2024-05-01T10:00:00Z"})";

TEST(InferenceRoutingDecisionEvent, RoundTripsWithTimestampLast) {
  const auto event = from_json_text<InferenceRoutingDecisionEvent>(kEvent);
  EXPECT_EQ(to_json_string(event), kEvent);
}

TEST(InferenceRoutingDecisionEvent, ReaderRules) {
  kelvo_base::Json json = kelvo_base::parse_json(kEvent);
  // Absence is what brings in the 0; the null tried at the end of this test is refused.
  json.get_object().shift_remove("round_index");
  EXPECT_EQ(kelvo_base::from_json<InferenceRoutingDecisionEvent>(json).round_index, 0u);

  for (const char* key : {"thread_id", "turn_id", "default_selection", "selected_selection", "decision", "timestamp"}) {
    // Parsed afresh on each turn, so exactly one key is missing and the message must name that
    // key.
    kelvo_base::Json without = kelvo_base::parse_json(kEvent);
    without.get_object().shift_remove(key);
    try {
      (void)kelvo_base::from_json<InferenceRoutingDecisionEvent>(without);
      ADD_FAILURE() << key;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), "missing field `" + std::string(key) + "`");
    }
  }
  // The key was removed above, so this puts it back holding null: a key that is present must hold
  // a number.
  json["round_index"] = nullptr;
  EXPECT_THROW((void)kelvo_base::from_json<InferenceRoutingDecisionEvent>(json), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::events::core_events
