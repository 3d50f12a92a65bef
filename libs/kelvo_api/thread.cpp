#include "kelvo_api/thread.hpp"

#include <algorithm>
#include <string>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::thread {
namespace {

constexpr std::string_view kInvalidSavedThreadId = "invalid saved thread id";

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_synthetic_event_thread_id(std::string_view thread_id) noexcept {
  return thread_id == kRuntimeThreadId || thread_id == kThreadWorkflowThreadId || thread_id == kAppServerThreadId;
}

void validate_saved_thread_id(std::string_view thread_id) {
  const auto invalid = [] { throw kelvo_base::Error(std::string(kInvalidSavedThreadId)); };
  if (thread_id.empty() || kelvo_base::trim(thread_id) != thread_id || thread_id.front() == '.') invalid();
  if (thread_id.find_first_of("*:/?\\") != std::string_view::npos) invalid();
  for (std::size_t pos = 0; pos < thread_id.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(thread_id, pos);
    // Ids become folder names: bytes that are not UTF-8 have no place there.
    if (!ch.valid || is_control(ch.value)) invalid();
    pos += ch.length;
  }
  if (is_synthetic_event_thread_id(thread_id)) invalid();
}

std::filesystem::path validate_thread_workspace(std::string_view workspace) {
  const std::string_view trimmed = kelvo_base::trim(workspace);
  if (trimmed.empty()) throw kelvo_base::Error("thread workspace is required");
  if (trimmed.front() != '/') {
    throw kelvo_base::Error("thread workspace must be an absolute path: " + std::string(trimmed));
  }
  return std::filesystem::path(std::string(trimmed));
}

bool ThreadUsageMetadata::add_turn_token_usage(std::string_view turn_id, const inference_events::TokenUsage& usage) {
  if (!accounted_turn_ids.emplace(turn_id).second) return false;
  using kelvo_base::saturating_add;
  prompt_tokens = saturating_add<std::uint64_t>(prompt_tokens, usage.prompt_tokens);
  completion_tokens = saturating_add<std::uint64_t>(completion_tokens, usage.completion_tokens);
  total_tokens = saturating_add<std::uint64_t>(total_tokens, usage.total_tokens);
  cached_prompt_tokens = saturating_add<std::uint64_t>(cached_prompt_tokens, usage.cached_prompt_tokens);
  cache_creation_prompt_tokens =
      saturating_add<std::uint64_t>(cache_creation_prompt_tokens, usage.cache_creation_prompt_tokens);
  if (prompt_tokens == 0) {
    cache_hit_rate.reset();
  } else {
    cache_hit_rate = static_cast<double>(std::min(cached_prompt_tokens, prompt_tokens)) /
                     static_cast<double>(prompt_tokens);
  }
  return true;
}

namespace detail {

kelvo_base::Json write_workspace(const std::string& workspace) {
  if (!kelvo_base::is_valid_utf8(workspace)) {
    throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  }
  return kelvo_base::Json(workspace);
}

std::string read_workspace(const kelvo_base::Json& json) {
  const std::string text = kelvo_base::from_json<std::string>(json);
  try {
    return validate_thread_workspace(text).string();
  } catch (const kelvo_base::Error& e) {
    throw kelvo_base::JsonError(e.what());
  }
}

}  // namespace detail
}  // namespace kelvo_api::thread
