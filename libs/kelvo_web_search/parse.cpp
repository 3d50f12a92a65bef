/*
 * Turns a provider's loosely shaped JSON into optional texts, numbers, usage records and messages.
 * Two lookup styles run through it: first_present settles on the first key that exists, whatever
 * its value, while string_field and number_field pass over a value of the wrong type and try the
 * next key. Text taken from JSON strings goes through non_empty, so it comes out trimmed and never
 * blank. The functions share no state and can be called in any order.
 */
#include "kelvo_web_search/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kelvo_base/text.hpp"

namespace kelvo_web_search::parse {

using kelvo_base::Json;
using kelvo_base::JsonObject;

namespace {

// A non-negative integer below 2^32.
std::optional<std::uint32_t> as_u32(const Json& value) {
  if (!value.is_uint()) return std::nullopt;
  std::uint64_t n = value.get_uint();
  // The bound is checked before the cast, because a larger count would wrap: 4294967296 gives none
  // here, not 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Stops at a key that exists even when its value is null or badly typed, so the caller decides
// what an unusable value means. The pointer refers into `value` and must not outlive it.
const Json* first_present(const Json& value, Keys keys) {
  for (std::string_view key : keys) {
    if (const Json* found = value.find(key)) return found;
  }
  return nullptr;
}

std::optional<std::uint32_t> first_u32(const Json& node, Keys keys) {
  const Json* found = first_present(node, keys);
  return found ? as_u32(*found) : std::nullopt;
}

}  // namespace

std::optional<std::string> string_field(const Json& value, Keys keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Json* found = value.find(key);
    if (found == nullptr || !found->is_string()) continue;
    // A blank string does not end the search: for the keys "request_id" and "id", {"request_id": "
    // ", "id": "a1"} gives "a1".
    if (auto text = non_empty(found->get_string())) return text;
  }
  return std::nullopt;
}

std::optional<double> number_field(const Json& value, Keys keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Json* found = value.find(key);
    if (found != nullptr && found->is_number()) return found->as_f64();
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  constexpr std::string_view kMark = "[redacted]";
  for (const std::string& raw : secrets) {
    std::string_view secret = kelvo_base::trim(raw);
    if (secret.empty()) continue;
    // The search goes on behind the inserted mark; otherwise a secret that is itself part of the
    // mark, such as "red", would match it again without end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  }
  return text;
}

std::optional<WebSearchUsage> usage_from_raw(const Json& raw) {
  const Json* node = first_present(raw, {"usage", "usage_info", "usageInfo", "creditsUsed"});
  if (node == nullptr) return std::nullopt;
  WebSearchUsage usage;
  usage.provider_metadata = *node;
  // In the array form the counts of the items are added up: [{"count": 2}, {"count": 3}] gives 5
  // requests. Items without a usable count add nothing, a sum of 0 leaves requests unset, and
  // tokens and cost are not read.
  if (const kelvo_base::JsonArray* items = node->if_array()) {
    std::uint32_t sum = 0;
    for (const Json& item : *items) {
      const Json* count = item.find("count");
      if (count == nullptr) continue;
      if (auto n = as_u32(*count)) sum = kelvo_base::saturating_add(sum, *n);
    }
    if (sum != 0) usage.requests = sum;
    return usage;
  }
  // A present key with an unusable value is not skipped for the next one.
  if (const Json* requests = first_present(*node, {"searches", "requests", "num_searches"})) {
    usage.requests = as_u32(*requests);
  } else {
    // Without a request key the node itself may be the number: "creditsUsed": 3 gives 3 requests,
    // while an object gives none.
    usage.requests = as_u32(*node);
  }
  usage.input_tokens = first_u32(*node, {"input_tokens", "prompt_tokens", "inputTokens"});
  usage.output_tokens = first_u32(*node, {"output_tokens", "completion_tokens", "outputTokens"});
  if (const Json* cost = first_present(*node, {"cost_usd", "costUsd"}); cost && cost->is_number()) {
    usage.cost_usd = cost->as_f64();
  }
  return usage;
}

std::vector<std::string> warnings_from_raw(const Json& raw) {
  std::vector<std::string> out;
  const Json* warnings = raw.find("warnings");
  if (warnings == nullptr || !warnings->is_array()) return out;
  for (const Json& item : warnings->get_array()) {
    if (item.is_string()) {
      if (auto text = non_empty(item.get_string())) out.push_back(std::move(*text));
    } else if (item.is_object()) {
      const Json* message = item.find("message");
      if (message && message->is_string()) {
        if (auto text = non_empty(message->get_string())) out.push_back(std::move(*text));
      }
    }
  }
  return out;
}

std::optional<std::string> default_request_id(const Json& raw) {
  return string_field(raw, {"request_id", "requestId", "search_id", "searchId", "id", "run_id"});
}

// Goes from the most specific text to the least: the error string, the error object's "message" or
// "error", the top-level "message", then the error value as JSON. So {"error": {"code": 7}} gives
// {"code":7}, and {"error": null} gives the fallback.
std::optional<std::string> extract_error_message(const Json& raw, std::string_view fallback) {
  const Json* error = raw.find("error");
  if (error == nullptr) return std::nullopt;
  if (error->is_string()) {
    if (auto text = non_empty(error->get_string())) return text;
  } else if (error->is_object()) {
    if (auto text = string_field(*error, {"message"})) return text;
    if (auto text = string_field(*error, {"error"})) return text;
  }
  if (auto text = string_field(raw, {"message"})) return text;
  std::string compact = kelvo_base::to_json_string(*error);
  if (compact.empty() || compact == "null") return std::string(fallback);
  return compact;
}

Json metadata_without_fields(const Json& value, Keys keys) {
  JsonObject out;
  const JsonObject* object = value.if_object();
  if (object == nullptr) return Json(std::move(out));
  for (const auto& [key, item] : *object) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) out.push_back_new(key, item);
  }
  return Json(std::move(out));
}

}  // namespace kelvo_web_search::parse
