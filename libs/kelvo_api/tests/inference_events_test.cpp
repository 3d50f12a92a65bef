/*
 * Checks how inference events travel as JSON, how token usage records are added up, and how
 * provider stop reasons are mapped to finish reasons. Event cases are read, written, compared as
 * text and read once more, while refused inputs are matched against exact messages. The usage
 * tests follow running totals through additions, covering the recomputed hit rate, counters at
 * their upper limit, and the fields that are replaced and not summed.
 */
#include "kelvo_api/inference_events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

struct RoundTrip {
  const char* name;
  const char* json;     // read from this text
  const char* written;  // and written back as this (same as json when null)
};

TEST(InferenceEventJson, RoundTripsEveryVariant) {
  // Cases with a second text show what the writer changes. An unknown key and a null phase are
  // dropped, usage counters missing from the input come back as 0, and an empty Completed gets
  // both keys as null. Output items and provider metadata are kept as they came, so "z":1.0 stays
  // 1.0 and even null or a plain string is accepted as payload.
  const RoundTrip cases[] = {
      {"message without phase", R"({"MessageDelta":{"text":"hi"}})", nullptr},
      {"message with phase", R"({"MessageDelta":{"text":"hi","phase":"final_answer"}})", nullptr},
      {"message unknown key", R"({"MessageDelta":{"x":1,"text":"hi","phase":null}})", R"({"MessageDelta":{"text":"hi"}})"},
      {"reasoning", R"({"ReasoningDelta":{"text":"thinking"}})", nullptr},
      {"tool started", R"({"ToolCallStarted":{"id":"c1","name":"read_file"}})", nullptr},
      {"tool delta", R"({"ToolCallDelta":{"id":"c1","arguments_delta":"{\"pa"}})", nullptr},
      {"tool completed", R"({"ToolCallCompleted":{"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}"}})",
       nullptr},
      {"output item verbatim", R"({"OutputItemCompleted":{"type":"reasoning","summary":[],"z":1.0}})", nullptr},
      {"output item null", R"({"OutputItemCompleted":null})", nullptr},
      {"hosted started", R"({"HostedToolCallStarted":{"id":"ws1","name":"web_search"}})", nullptr},
      {"hosted completed", R"({"HostedToolCallCompleted":{"id":"ws1","name":"web_search","arguments":"{}"}})",
       nullptr},
      {"compaction minimal", R"({"Compaction":{"status":"started"}})", nullptr},
      {"compaction full",
       R"({"Compaction":{"status":"done","item_id":"cmp_1","tokens_before":9000,"tokens_after":1200,"duration_ms":350,"item":{"type":"compaction"}}})",
       nullptr},
      {"usage counters only", R"({"Usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       R"({"Usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0}})"},
      {"usage full",
       R"({"Usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_prompt_tokens":4,"cache_creation_prompt_tokens":1,"reasoning_tokens":2,"cache_hit_rate":0.4,"service_tier":"priority","context_tokens":8000}})",
       nullptr},
      {"completed empty", R"({"Completed":{}})", R"({"Completed":{"stop_reason":null,"provider_response_id":null}})"},
      {"completed", R"({"Completed":{"stop_reason":"end_turn","provider_response_id":"resp_1"}})", nullptr},
      {"failed", R"({"Failed":{"message":"overloaded"}})", nullptr},
      {"provider metadata", R"({"ProviderMetadata":{"claude_code_working_status":"Thinking"}})", nullptr},
      {"provider metadata scalar", R"({"ProviderMetadata":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    InferenceEvent event = from_json_text<InferenceEvent>(c.json);
    EXPECT_EQ(to_json_string(event), c.written ? c.written : c.json) << c.name;
    // Comparing text alone would miss a value lost in writing. Here the written form has to read
    // back as an equal event, also where it differs from the input.
    EXPECT_EQ(from_json_text<InferenceEvent>(to_json_string(event)), event) << c.name;
  }
}

TEST(InferenceEventJson, Refusals) {
  // Covers the outer variant name, missing keys, a key given twice and a counter outside its
  // range. A repeated key is refused and neither value wins.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"TextDelta":{"text":"x"}})",
       "unknown variant `TextDelta`, expected one of `MessageDelta`, `ReasoningDelta`, `ToolCallStarted`, "
       "`ToolCallDelta`, `ToolCallCompleted`, `OutputItemCompleted`, `HostedToolCallStarted`, "
       "`HostedToolCallCompleted`, `Compaction`, `Usage`, `Completed`, `Failed`, `ProviderMetadata`"},
      {R"({"Usage":{"prompt_tokens":1,"completion_tokens":1}})", "missing field `total_tokens`"},
      {R"({"ToolCallCompleted":{"id":"c","name":"n"}})", "missing field `arguments`"},
      {R"({"ToolCallDelta":{"id":"c"}})", "missing field `arguments_delta`"},
      {R"({"Compaction":{"item_id":"x"}})", "missing field `status`"},
      {R"({"Failed":{}})", "missing field `message`"},
      {R"({"MessageDelta":{"text":"a","text":"b"}})", "duplicate field `text`"},
      {R"({"Usage":{"prompt_tokens":-1,"completion_tokens":1,"total_tokens":1}})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [text, message] : cases) {
    try {
      from_json_text<InferenceEvent>(text);
      // Reports the case and carries on, so one input that reads by mistake does not hide the
      // results of the others.
      ADD_FAILURE() << text;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // Every variant carries a payload, so a bare name does not read.
  EXPECT_THROW(from_json_text<InferenceEvent>(R"("Completed")"), kelvo_base::JsonError);
}

// Sets the two counters the hit rate depends on and leaves the rest at their defaults.
TokenUsage usage(std::uint32_t prompt, std::uint32_t cached) {
  TokenUsage u;
  u.prompt_tokens = prompt;
  u.cached_prompt_tokens = cached;
  return u;
}

TEST(TokenUsageAdd, RecomputesHitRateFromSums) {
  TokenUsage total;
  // The rate is cached prompt tokens over prompt tokens, 250 / 1000 = 0.25. The total started
  // without a rate, so it must come from the counters.
  total.add_assign(usage(1000, 250));
  EXPECT_EQ(total.prompt_tokens, 1000u);
  EXPECT_EQ(total.cached_prompt_tokens, 250u);
  ASSERT_TRUE(total.cache_hit_rate.has_value());
  EXPECT_EQ(*total.cache_hit_rate, 0.25);

  TokenUsage stale_rate = usage(0, 0);
  stale_rate.cache_hit_rate = 0.9;  // the added record's own rate is not used
  // Adding zero tokens leaves the sums at 250 of 1000, so the rate stays 0.25 even though the
  // added record claims 0.9.
  total += stale_rate;
  EXPECT_EQ(*total.cache_hit_rate, 0.25);

  // The sums are now 1000 cached of 2000, which gives 0.5. The fractions in this test have exact
  // binary forms, so plain equality is enough.
  total += usage(1000, 750);
  EXPECT_EQ(*total.cache_hit_rate, 0.5);

  TokenUsage capped;
  // 40 cached of 10 prompt tokens would be a rate of 4, and the result is held at 1.
  capped += usage(10, 40);
  EXPECT_EQ(*capped.cache_hit_rate, 1.0);

  TokenUsage zero = usage(0, 0);
  zero.cache_hit_rate = 0.5;
  // With a prompt sum of 0 there is nothing to divide by, so the earlier 0.5 is cleared and not
  // kept or turned into 0.
  zero += usage(0, 5);
  EXPECT_FALSE(zero.cache_hit_rate.has_value());
}

TEST(TokenUsageAdd, SaturatesEveryCounter) {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // The values are given by position: prompt, completion, total, cached, cache creation and
  // reasoning counters, then the three optional fields. A counter inserted in the middle of
  // TokenUsage would shift them.
  TokenUsage a{max - 1, max, 7, max, max, max, std::nullopt, std::nullopt, std::nullopt};
  TokenUsage b{5, 1, 3, 1, 1, 1, std::nullopt, std::nullopt, std::nullopt};
  // A plain 32-bit sum of max - 1 and 5 would wrap round to 3; the counter must stay at max
  // instead.
  a += b;
  EXPECT_EQ(a.prompt_tokens, max);
  EXPECT_EQ(a.completion_tokens, max);
  // 7 + 3 = 10 shows that a counter below the limit adds normally, and that the total is summed by
  // itself and not rebuilt from the prompt and completion counters.
  EXPECT_EQ(a.total_tokens, 10u);
  EXPECT_EQ(a.cached_prompt_tokens, max);
  EXPECT_EQ(a.cache_creation_prompt_tokens, max);
  EXPECT_EQ(a.reasoning_tokens, max);
}

TEST(TokenUsageAdd, TierAndContextFollowTheNewerRecord) {
  TokenUsage total;
  total.service_tier = "default";
  total.context_tokens = 100;
  // A record without a tier or context size leaves the known values in place.
  total += TokenUsage{};
  EXPECT_EQ(total.service_tier, "default");
  EXPECT_EQ(total.context_tokens, 100u);

  TokenUsage newer;
  newer.service_tier = "flex";
  newer.context_tokens = 40;  // latest, not summed
  // The tier that is present replaces the old one, and the context size becomes 40 although 100
  // was larger, so it is neither a sum nor a maximum.
  total += newer;
  EXPECT_EQ(total.service_tier, "flex");
  EXPECT_EQ(total.context_tokens, 40u);

  // Called on a moved total, which is not used afterwards. The context size has to survive the
  // change of tier.
  TokenUsage tiered = std::move(total).with_service_tier("priority");
  EXPECT_EQ(tiered.service_tier, "priority");
  EXPECT_EQ(tiered.context_tokens, 40u);
}

TEST(FinishReason, MapsKnownStopReasonsExactly) {
  // Several spellings share one result, such as "end_turn" and "stop_sequence" for "stop".
  // Matching is exact, so "Stop" and " stop" are not recognised and come back unchanged, as do the
  // empty string and an unlisted reason like "pause_turn".
  const std::pair<const char*, const char*> cases[] = {
      {"stop", "stop"},         {"end_turn", "stop"},       {"stop_sequence", "stop"},
      {"length", "length"},     {"max_tokens", "length"},   {"refusal", "refusal"},
      {"content_filter", "contentFilter"}, {"tool_use", "toolUse"}, {"tool_calls", "toolUse"},
      {"Stop", "Stop"},         {"", ""},                   {" stop", " stop"},
      {"pause_turn", "pause_turn"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(finish_reason_from_stop_reason(in), out) << in;
}

}  // namespace
}  // namespace kelvo_api::inference_events
