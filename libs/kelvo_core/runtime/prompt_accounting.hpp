// Prompt sizes without a tokenizer: the tokens a prompt costs beyond its
// plain texts (images, compacted provider state, structured values), and the
// context budgets of the OpenAI family of models. Counts saturate at the
// 32-bit maximum. The turn driver and compaction share these, so the header
// stays light (compaction.hpp includes it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_core::runtime {
struct RuntimeConfig;
}  // namespace kelvo_core::runtime

namespace kelvo_core::prompt_accounting {

inline constexpr std::uint32_t kImageTokens = 1600;
inline constexpr std::uint32_t kWithheldImageTokens = 18;
// The top-level keys of provider metadata that are priced.
inline constexpr std::array<std::string_view, 2> kPricedMetadataKeys = {"compacted_input", "output"};

// Strings at 4 bytes a token (rounded up), summed through arrays and
// objects; an "image_url" member costs an image; other values nothing.
std::uint32_t value_tokens(const kelvo_base::Json& value);
// Images of user messages and tool results, and the encrypted compaction
// payloads of provider metadata (each output element counted once).
std::uint32_t extra_prompt_tokens(std::span<const kelvo_api::transcript::TranscriptItem> items, bool withheld_images);

// The price of a transcript taken in pieces: after adding a transcript's
// items in any number of spans, in order, it gives what pricing them in one
// pass gives. A holder of a history that only grows keeps one beside its
// items and adds each new item once; a history that was changed in any
// other way (compacted, an item replaced) is priced with a new tally.
class PromptTally {
 public:
  void add(std::span<const kelvo_api::transcript::TranscriptItem> items);

  // extra_prompt_tokens of the items added.
  std::uint32_t extra_tokens(bool withheld_images) const noexcept;
  // Their plain texts' bytes, as the token estimate counts them (saturating).
  std::uint64_t text_bytes() const noexcept { return text_bytes_; }
  // The token estimate of the items added, images and payloads included.
  std::uint32_t estimated_tokens(bool withheld_images) const noexcept;

 private:
  friend std::uint32_t extra_prompt_tokens(std::span<const kelvo_api::transcript::TranscriptItem>, bool);
  // The extra tokens' part alone.
  void add_extra(std::span<const kelvo_api::transcript::TranscriptItem> items);

  std::uint64_t text_bytes_ = 0;
  std::uint64_t fixed_tokens_ = 0;     // user images and metadata payloads
  std::uint64_t viewed_images_ = 0;    // tool results showing an image
  // Output identities counted. A history's tally is copied for each of
  // its turns, and a long thread's identities were copied whole each time:
  // copies share one set, which only a sole holder adds to; another's
  // additions stay its own, a few, until they join a copy of their own.
  class Identities {
   public:
    bool insert(std::string identity);  // true when not seen before

   private:
    using Set = std::set<std::string, std::less<>>;
    static constexpr std::size_t kOwnMost = 64;
    std::shared_ptr<Set> shared_;
    Set own_;
  };
  Identities seen_;
  // Metadata kept as text whose key list holds neither priced key add
  // nothing: passed by their list, a handful in a long thread.
  kelvo_base::AnyKeyOf priced_keys_{kPricedMetadataKeys};
};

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
