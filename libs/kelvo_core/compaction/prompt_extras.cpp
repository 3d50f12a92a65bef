// What a prompt costs beyond its plain texts, and the steady clock of
// compaction waits.
#include <limits>
#include <set>
#include <string>

#include "kelvo_base/async/time.hpp"
#include "kelvo_core/compaction/compaction.hpp"

namespace kelvo_core::compaction {

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kImageTokens = 1600;
constexpr std::uint32_t kWithheldImageTokens = 18;

// Saturating addition. kMaxU32 - b cannot go below zero, so the test is exact and nothing wraps
// before it.
std::uint32_t add(std::uint32_t a, std::uint32_t b) { return a > kMaxU32 - b ? kMaxU32 : a + b; }

std::uint32_t text_tokens(std::size_t bytes) {
  // Widened to 64 bits first so that adding 3 cannot wrap where size_t has 32 bits. 5 bytes give 8
  // / 4 = 2 tokens.
  const std::uint64_t tokens = (static_cast<std::uint64_t>(bytes) + 3) / 4;
  return tokens > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(tokens);
}

class SteadyClock final : public CompactionClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  kelvo_base::Task<void> sleep_until(std::chrono::steady_clock::time_point when) const override {
    return kelvo_base::sleep_until(when);
  }
};

}  // namespace

// Adds up the strings found at any depth. Keys, numbers, booleans and null cost nothing, and each
// string is rounded up by itself, so ["a", "b"] costs 2.
std::uint32_t json_value_tokens(const kelvo_base::Json& value) {
  if (const std::string* text = value.if_string()) return text_tokens(text->size());
  if (const auto* array = value.if_array()) {
    std::uint32_t sum = 0;
    for (const auto& element : *array) sum = add(sum, json_value_tokens(element));
    return sum;
  }
  if (const auto* object = value.if_object()) {
    std::uint32_t sum = 0;
    for (const auto& [key, member] : *object) {
      // An image has one flat price and its value is not descended into; an image embedded as text
      // would otherwise be priced by its length.
      sum = add(sum, key == "image_url" ? kImageTokens : json_value_tokens(member));
    }
    return sum;
  }
  return 0;
}

std::uint32_t extra_prompt_tokens(std::span<const TranscriptItem> items, bool images_withheld) {
  namespace tr = kelvo_api::transcript;
  std::uint32_t sum = 0;
  std::set<std::string, std::less<>> seen_outputs;
  for (const auto& item : items) {
    if (const auto* message = std::get_if<tr::UserMessage>(&item)) {
      for (std::size_t i = 0; i < message->images.size(); ++i) sum = add(sum, kImageTokens);
    } else if (const auto* result = std::get_if<tr::ToolResultRecord>(&item)) {
      if (result->display_payload && result->display_payload->find("__view_image") != nullptr) {
        sum = add(sum, images_withheld ? kWithheldImageTokens : kImageTokens);
      }
    } else if (const auto* metadata = std::get_if<tr::ProviderMetadata>(&item)) {
      const kelvo_base::Json& value = metadata->value;
      // "compacted_input" takes precedence: the same item's "output" is then neither priced nor
      // entered in seen_outputs.
      if (const auto* compacted = value.find("compacted_input")) {
        sum = add(sum, json_value_tokens(*compacted));
        continue;
      }
      const auto* output = value.find("output");
      const auto* array = output != nullptr ? output->if_array() : nullptr;
      if (array == nullptr) continue;
      for (const auto& element : *array) {
        const auto* id = element.find("id");
        // An element without a string id is identified by its whole JSON text, so exact copies
        // still count as one.
        std::string identity = id != nullptr && id->if_string() != nullptr ? *id->if_string() : kelvo_base::to_json_string(element);
        // Metadata repeated over several turns would otherwise be charged each time. The set spans
        // the whole call, not one item.
        if (!seen_outputs.insert(std::move(identity)).second) continue;
        const auto* type = element.find("type");
        const std::string* type_text = type != nullptr ? type->if_string() : nullptr;
        // Exact types, and of those only the length of a string "encrypted_content": 4000 bytes
        // add 1000 tokens. Other output elements add nothing here.
        if (type_text == nullptr || (*type_text != "compaction_summary" && *type_text != "compaction")) continue;
        const auto* content = element.find("encrypted_content");
        if (content != nullptr && content->if_string() != nullptr) {
          sum = add(sum, text_tokens(content->if_string()->size()));
        }
      }
    }
  }
  return sum;
}

std::shared_ptr<const CompactionClock> steady_compaction_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace kelvo_core::compaction
