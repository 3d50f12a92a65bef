#include "kelvo_core/runtime/prompt_accounting.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/shared_value_facts.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_core::prompt_accounting {

namespace {

namespace tr = kelvo_api::transcript;

std::uint32_t capped_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// Every addend is non-negative, so sums saturated once at the end equal
// sums saturated at each step.
void sum(std::uint64_t& to, std::uint64_t n) {
  to = to > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : to + n;
}

std::uint64_t quarter_up(std::size_t bytes) { return (static_cast<std::uint64_t>(bytes) + 3) / 4; }

// What pricing needs of a provider-metadata value apart from the identities
// of its output: a "compacted_input" prices the same wherever it stands.
struct MetadataPrice {
  bool compacted = false;
  bool output = false;  // an "output" array, to be looked through
  std::uint32_t compacted_tokens = 0;
};

MetadataPrice price_of(const kelvo_base::Json& value) {
  MetadataPrice price;
  const auto* object = value.if_object();
  if (object == nullptr) return price;
  if (const auto* compacted = object->find("compacted_input")) {
    price.compacted = true;
    price.compacted_tokens = value_tokens(*compacted);
    return price;
  }
  const auto* output = object->find("output");
  price.output = output != nullptr && output->is_array();
  return price;
}

// A long thread hands every round the same shared metadata values, a few a
// turn: each is looked through once, not on every round of every turn.
kelvo_api::SharedValueFacts<kelvo_base::Json, MetadataPrice>& metadata_prices() {
  // Never destroyed: pricing may run on other threads at exit.
  static auto* const prices = new kelvo_api::SharedValueFacts<kelvo_base::Json, MetadataPrice>;
  return *prices;
}

}  // namespace

std::uint32_t value_tokens(const kelvo_base::Json& value) {
  if (auto text = value.as_str()) return capped_add(0, quarter_up(text->size()));
  std::uint32_t total = 0;
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) total = capped_add(total, value_tokens(element));
  } else if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      total = capped_add(total, key == "image_url" ? kImageTokens : value_tokens(member));
    }
  }
  return total;
}

std::uint32_t extra_prompt_tokens(std::span<const tr::TranscriptItem> items, bool withheld_images) {
  PromptTally tally;
  tally.add_extra(items);
  return tally.extra_tokens(withheld_images);
}

bool PromptTally::Identities::insert(std::string identity) {
  if ((shared_ && shared_->contains(identity)) || own_.contains(identity)) return false;
  if (!shared_) shared_ = std::make_shared<Set>();
  if (shared_.use_count() == 1) {
    // The last other holder's reads come before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
    shared_->insert(std::move(identity));
    return true;
  }
  own_.insert(std::move(identity));
  if (own_.size() > kOwnMost) {
    auto joined = std::make_shared<Set>(*shared_);
    joined->merge(own_);
    shared_ = std::move(joined);
    own_.clear();
  }
  return true;
}

void PromptTally::add(std::span<const tr::TranscriptItem> items) {
  add_extra(items);
  for (const auto& item : items) sum(text_bytes_, compaction::counted_bytes(item));
}

void PromptTally::add_extra(std::span<const tr::TranscriptItem> items) {
  // Metadata items that the store found equal share one value, which a long
  // thread repeats once a turn among its others: a repeat of one of the last
  // few values is priced as its first sight was, without a look into the
  // table. A repeated "output" list adds nothing (its identities were all
  // seen), a "compacted_input" adds again.
  struct Repeat {
    const kelvo_base::Json* value = nullptr;
    std::uint32_t tokens = 0;
  };
  std::array<Repeat, 4> repeats{};
  std::size_t next_repeat = 0;
  std::optional<kelvo_api::SharedValueFacts<kelvo_base::Json, MetadataPrice>::Batch> prices;
  for (const auto& item : items) {
    if (const auto* message = std::get_if<tr::UserMessage>(&item)) {
      sum(fixed_tokens_, std::uint64_t{kImageTokens} * message->images.size());
    } else if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
      if (result->display_payload && result->display_payload->is_object() &&
          result->display_payload->find("__view_image") != nullptr) {
        ++viewed_images_;
      }
    } else if (const auto* metadata = std::get_if<tr::ProviderMetadata>(&item)) {
      // Neither key priced: nothing to add, and a value kept as text keeps
      // its tree unbuilt.
      if (!priced_keys_(metadata->value)) continue;
      const kelvo_base::Json& value = metadata->value.get();
      const auto repeat = std::find_if(repeats.begin(), repeats.end(),
                                       [&](const Repeat& seen) { return seen.value == &value; });
      if (repeat != repeats.end()) {
        sum(fixed_tokens_, repeat->tokens);
        continue;
      }
      if (!prices) prices.emplace(metadata_prices());
      const MetadataPrice price = prices->get(metadata->value.shared(), price_of);
      repeats[next_repeat] = Repeat{&value, price.compacted ? price.compacted_tokens : 0};
      next_repeat = (next_repeat + 1) % repeats.size();
      if (price.compacted) {
        sum(fixed_tokens_, price.compacted_tokens);
        continue;
      }
      if (!price.output) continue;
      const auto* array = value.find("output")->if_array();
      if (array == nullptr) continue;
      for (const auto& element : *array) {
        const auto* id = element.is_object() ? element.find("id") : nullptr;
        std::string identity = id != nullptr && id->is_string() ? std::string(*id->as_str())
                                                                : kelvo_base::to_json_string(element);
        if (!seen_.insert(std::move(identity))) continue;
        if (!element.is_object()) continue;
        const auto* type = element.find("type");
        const auto type_text = type == nullptr ? std::nullopt : type->as_str();
        if (type_text != "compaction_summary" && type_text != "compaction") continue;
        const auto* content = element.find("encrypted_content");
        if (auto text = content == nullptr ? std::nullopt : content->as_str()) sum(fixed_tokens_, quarter_up(text->size()));
      }
    }
  }
}

std::uint32_t PromptTally::extra_tokens(bool withheld_images) const noexcept {
  const std::uint64_t each = withheld_images ? kWithheldImageTokens : kImageTokens;
  // Past 2^32 images the total is saturated whatever the rest adds.
  const std::uint64_t viewed = viewed_images_ > std::numeric_limits<std::uint32_t>::max()
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : viewed_images_ * each;
  return capped_add(0, fixed_tokens_ > std::numeric_limits<std::uint64_t>::max() - viewed
                    ? std::numeric_limits<std::uint64_t>::max()
                    : fixed_tokens_ + viewed);
}

std::uint32_t PromptTally::estimated_tokens(bool withheld_images) const noexcept {
  const std::uint64_t tokens = text_bytes_ / 4 + (text_bytes_ % 4 != 0 ? 1 : 0);
  return capped_add(extra_tokens(withheld_images), tokens);
}

}  // namespace kelvo_core::prompt_accounting

namespace kelvo_core::context_window {

std::optional<ModelContextBudgets> model_context_budgets(const runtime::RuntimeConfig& config,
                                                         std::string_view provider, std::string_view model) {
  if ((provider != "openai" && provider != "codex") || !model.starts_with("gpt-")) return std::nullopt;
  const auto* entry = kelvo_api::catalog::lookup_provider_model(provider, model);
  if (entry == nullptr) return std::nullopt;
  const auto window = kelvo_api::catalog::effective_model_context_window(provider, model, config.model_context_window);
  if (!window) return std::nullopt;
  const kelvo_api::model_ref::ModelRef ref{"kelvo", kelvo_api::model_ref::normalize_provider_id(provider),
                                          std::string(model)};
  std::optional<std::uint32_t> limit = config.auto_compact_token_limit;
  if (!limit) {
    if (auto found = config.model_auto_compact_token_limits.find(ref);
        found != config.model_auto_compact_token_limits.end()) {
      limit = found->second;
    }
  }
  if (!limit) {
    if (auto found = config.model_profiles.find(ref); found != config.model_profiles.end() &&
                                                      found->second.auto_compact_token_limit &&
                                                      *found->second.auto_compact_token_limit !=
                                                          entry->auto_compact_token_limit) {
      limit = *found->second.auto_compact_token_limit;
    }
  }
  if (!limit && *window == entry->context_window && entry->auto_compact_token_limit != 0) {
    limit = entry->auto_compact_token_limit;
  }
  if (!limit) {
    const std::uint64_t product =
        std::min<std::uint64_t>(std::uint64_t{9} * *window, std::numeric_limits<std::uint32_t>::max());
    limit = std::max<std::uint32_t>(static_cast<std::uint32_t>(product / 10), 1);
  }
  return ModelContextBudgets{*window, std::min(*limit, *window)};
}

}  // namespace kelvo_core::context_window
