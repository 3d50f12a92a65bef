/*
 * Turns a thread's running token totals into the usage of the current turn by subtracting a
 * baseline that the caller keeps between calls. A report with a missing or malformed block yields
 * no events and leaves the baseline alone. The first good report with an empty baseline fixes it,
 * and later reports subtract the same one, so the figures grow as the turn goes on. The caller has
 * to empty the baseline before a new turn, or the counts run on from the earlier one.
 */
#include "kelvo_ext_codex_backend/usage.hpp"

#include <algorithm>
#include <limits>

namespace kelvo_ext_codex_backend::usage {

namespace ev = kelvo_api::backend::backend_event;
using kelvo_base::Json;

namespace {

std::optional<std::uint64_t> counter(const Json& value, std::string_view key) {
  const Json* member = value.is_object() ? value.find(key) : nullptr;
  return member ? member->as_u64() : std::nullopt;
}

// Stops at zero because the operands are unsigned: minus(3, 5) gives 0 instead of wrapping round
// to a huge count.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

UsageCounts difference(const UsageCounts& a, const UsageCounts& b) {
  return {minus(a.input, b.input),
          minus(a.output, b.output),
          minus(a.total, b.total),
          minus(a.cached_input, b.cached_input),
          minus(a.cache_write_input, b.cache_write_input),
          minus(a.reasoning_output, b.reasoning_output)};
}

}  // namespace

std::optional<UsageCounts> UsageCounts::parse(const Json& value) {
  auto input = counter(value, "inputTokens");
  auto output = counter(value, "outputTokens");
  auto total = counter(value, "totalTokens");
  if (!input || !output || !total) return std::nullopt;
  return UsageCounts{*input,
                     *output,
                     *total,
                     counter(value, "cachedInputTokens").value_or(0),
                     counter(value, "cacheWriteInputTokens").value_or(0),
                     counter(value, "reasoningOutputTokens").value_or(0)};
}

std::vector<kelvo_api::backend::BackendEvent> usage_event(std::optional<UsageCounts>& baseline, const Json& params) {
  const Json* usage = params.is_object() ? params.find("tokenUsage") : nullptr;
  if (!usage || !usage->is_object()) return {};
  const Json* total_json = usage->find("total");
  const Json* last_json = usage->find("last");
  if (!total_json || !last_json) return {};
  auto total = UsageCounts::parse(*total_json);
  auto last = UsageCounts::parse(*last_json);
  if (!total || !last) return {};
  // With a total input of 1500 and a last input of 200, the baseline becomes 1300 and this report
  // shows 200. A second report with a total of 1900 then shows 600.
  if (!baseline) baseline = difference(*total, *last);
  const UsageCounts turn = difference(*total, *baseline);

  kelvo_api::backend::TokenUsage out;
  out.prompt_tokens = clamp32(turn.input);
  out.completion_tokens = clamp32(turn.output);
  out.total_tokens = clamp32(turn.total);
  out.cache_creation_prompt_tokens = clamp32(turn.cache_write_input);
  out.reasoning_tokens = std::min(clamp32(turn.reasoning_output), out.completion_tokens);
  // Guards the division below: an input above zero is still at least 1 after clamping.
  if (turn.input > 0) {
    out.cached_prompt_tokens = std::min(clamp32(turn.cached_input), out.prompt_tokens);
    out.cache_hit_rate = static_cast<double>(out.cached_prompt_tokens) / static_cast<double>(out.prompt_tokens);
  }
  Json details{{"reasoning_tokens", turn.reasoning_output}};
  Json metadata{{"usage", Json{{"output_tokens_details", std::move(details)}}}};
  std::vector<kelvo_api::backend::BackendEvent> events;
  events.push_back(ev::Usage{out});
  events.push_back(ev::ProviderMetadata{std::move(*metadata.if_object())});
  return events;
}

}  // namespace kelvo_ext_codex_backend::usage
