/*
 * Converts the two events that wrap a shared JSON tree, sums token usage, and maps provider stop
 * words to one vocabulary. Both wrappers are written as the bare JSON value they hold, so reading
 * takes the whole value back as the payload. Summing works in place and depends on its order,
 * because the hit rate is derived from counters already added.
 */
#include "kelvo_api/inference_events.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::inference_events {

kelvo_base::Json json_write(const OutputItemCompleted& v) { return v.item.get(); }
OutputItemCompleted json_read(kelvo_base::JsonTag<OutputItemCompleted>, const kelvo_base::Json& json) {
  return OutputItemCompleted{kelvo_base::from_json<kelvo_base::Json>(json)};
}

kelvo_base::Json json_write(const ProviderMetadata& v) { return v.value.get(); }
ProviderMetadata json_read(kelvo_base::JsonTag<ProviderMetadata>, const kelvo_base::Json& json) {
  return ProviderMetadata{kelvo_base::from_json<kelvo_base::Json>(json)};
}

// Adding 300 prompt tokens with 260 cached to 100 with 40 gives 400 and 300, so a rate of 0.75.
void TokenUsage::add_assign(const TokenUsage& other) {
  using kelvo_base::saturating_add;
  prompt_tokens = saturating_add(prompt_tokens, other.prompt_tokens);
  completion_tokens = saturating_add(completion_tokens, other.completion_tokens);
  // Summed on its own, not rebuilt from prompt plus completion.
  total_tokens = saturating_add(total_tokens, other.total_tokens);
  cached_prompt_tokens = saturating_add(cached_prompt_tokens, other.cached_prompt_tokens);
  cache_creation_prompt_tokens = saturating_add(cache_creation_prompt_tokens, other.cache_creation_prompt_tokens);
  reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
  // From the sums, never from the other record's own rate; a cache counter
  // above the prompt counter caps the rate at 1.
  if (prompt_tokens == 0) {
    // Avoids dividing by zero and drops a rate set earlier.
    cache_hit_rate.reset();
  } else {
    cache_hit_rate =
        static_cast<double>(std::min(cached_prompt_tokens, prompt_tokens)) / static_cast<double>(prompt_tokens);
  }
  if (other.service_tier) service_tier = other.service_tier;
  // The latest context size seen, not a sum.
  if (other.context_tokens) context_tokens = other.context_tokens;
}

TokenUsage TokenUsage::with_service_tier(std::string tier) && {
  service_tier = std::move(tier);
  return std::move(*this);
}

TokenUsage TokenUsage::with_service_tier(std::string tier) const& {
  TokenUsage copy = *this;
  // The move selects the && overload; a plain call on the copy would choose this one again and
  // recurse without end.
  return std::move(copy).with_service_tier(std::move(tier));
}

std::string finish_reason_from_stop_reason(std::string_view stop_reason) {
  if (stop_reason == "stop" || stop_reason == "end_turn" || stop_reason == "stop_sequence") return "stop";
  if (stop_reason == "length" || stop_reason == "max_tokens") return "length";
  if (stop_reason == "refusal") return "refusal";
  if (stop_reason == "content_filter") return "contentFilter";
  if (stop_reason == "tool_use" || stop_reason == "tool_calls") return "toolUse";
  // Words already mapped, such as "toolUse", also pass through here, so mapping twice changes
  // nothing.
  return std::string(stop_reason);
}

}  // namespace kelvo_api::inference_events
