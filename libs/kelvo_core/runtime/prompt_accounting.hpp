// Prompt sizes without a tokenizer: the tokens a prompt costs beyond its
// plain texts (images, compacted provider state, structured values), and the
// context budgets of the OpenAI family of models. Counts saturate at the
// 32-bit maximum. The turn driver and compaction share these, so the header
// stays light (compaction.hpp includes it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::runtime {
struct RuntimeConfig;
}  // namespace kelvo_core::runtime

namespace kelvo_core::prompt_accounting {

inline constexpr std::uint32_t kImageTokens = 1600;
inline constexpr std::uint32_t kWithheldImageTokens = 18;

// Strings at 4 bytes a token (rounded up), summed through arrays and
// objects; an "image_url" member costs an image; other values nothing.
std::uint32_t value_tokens(const kelvo_base::Json& value);
// Images of user messages and tool results, and the encrypted compaction
// payloads of provider metadata (each output element counted once).
std::uint32_t extra_prompt_tokens(std::span<const kelvo_api::transcript::TranscriptItem> items, bool withheld_images);

}  // namespace kelvo_core::prompt_accounting

namespace kelvo_core::context_window {

struct ModelContextBudgets {
  std::uint32_t context_window = 0;
  std::uint32_t auto_compact_token_limit = 0;  // never above the window
  friend bool operator==(const ModelContextBudgets&, const ModelContextBudgets&) = default;
};

// Only "openai"/"codex" GPT models of the catalogue; none otherwise.
std::optional<ModelContextBudgets> model_context_budgets(const runtime::RuntimeConfig& config,
                                                         std::string_view provider, std::string_view model);

}  // namespace kelvo_core::context_window
