/*
 * Decides whether a transcript has to be compacted, finds where an earlier compaction sits in it
 * and cuts it back to that point. Both public skip checks run one shared template, which asks for
 * the boundary answer and the token estimate through callables and returns the first reason that
 * applies, or nothing to mean compact. Boundary detection looks through provider metadata, and the
 * trim builds on it, turning a commit marker into the items it retained. The per-thread hysteresis
 * record links turns: record() stores a size after a compaction and options_for_turn() hands it to
 * the next decision.
 */
#include "kelvo_core/compaction/compaction.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/compaction/saturating.hpp"

namespace kelvo_core::compaction {

namespace tr = kelvo_api::transcript;
using kelvo_base::Json;

namespace {

// The type is matched by substring, so both "compaction" and "compaction_summary" count. This is
// wider than extra_prompt_tokens, which prices those two exact types only: an element can mark a
// boundary and still add no tokens there.
bool is_compaction_object(const Json& value) {
  const Json* type = value.find("type");
  const std::string* text = type != nullptr ? type->if_string() : nullptr;
  return value.is_object() && text != nullptr && text->find("compaction") != std::string::npos;
}

// Null and non-array values give false, so callers can pass the result of find() straight in.
bool array_has_compaction(const Json* value) {
  const auto* array = value != nullptr ? value->if_array() : nullptr;
  return array != nullptr && std::any_of(array->begin(), array->end(), is_compaction_object);
}

// Folds A to Z only and does not depend on the locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> skip_reason_event_text(CompactionSkipReason reason) noexcept {
  switch (reason) {
    case CompactionSkipReason::NewInput: return "new_input";
    case CompactionSkipReason::PruneSufficient: return "prune_sufficient";
    case CompactionSkipReason::Hysteresis: return "hysteresis";
    case CompactionSkipReason::BelowLimit:
    case CompactionSkipReason::BoundaryPresent: return std::nullopt;
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new reason is added without a case.
  return std::nullopt;
}

CompactionModelLimits limits_of(const kelvo_api::catalog::ModelCatalogEntry& entry) noexcept {
  // The catalogue has no row whose window is its own limit yet.
  return CompactionModelLimits{entry.context_window, entry.auto_compact_token_limit, false};
}

std::optional<CompactionModelLimits> model_entry_for_compaction(std::string_view provider_id,
                                                                std::string_view model_id) {
  const auto* entry = kelvo_api::catalog::lookup_provider_model(provider_id, model_id);
  // An unknown model gives no limits rather than zero limits; a known one gives copied numbers
  // that do not refer back to the catalogue row.
  if (entry == nullptr) return std::nullopt;
  return limits_of(*entry);
}

// The branch is picked per item type at compile time. A type not named here falls into the last
// branch and counts 0 without any compile error, so a new item type that carries prompt text needs
// its own branch.
std::uint64_t counted_bytes(const TranscriptItem& item) noexcept {
  return kelvo_api::transcript::visit_item(
      [](const auto& value) -> std::uint64_t {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, tr::UserMessage> || std::is_same_v<V, tr::AssistantMessage> ||
                      std::is_same_v<V, tr::ReasoningSummary>) {
          return value.text.size();
        } else if constexpr (std::is_same_v<V, tr::ToolCallRecord>) {
          return value.name.size() + value.arguments.size();
        } else if constexpr (std::is_same_v<V, tr::ToolResultRecord>) {
          return value.result.size();
        } else if constexpr (std::is_same_v<V, tr::FileChangeRecord>) {
          return value.path.size() + value.change_type.size();
        } else if constexpr (std::is_same_v<V, tr::ContextCompactionRecord>) {
          return value.summary.size();
        } else if constexpr (std::is_same_v<V, tr::ErrorRecord>) {
          return value.message.size();
        } else {
          return 0;
        }
      },
      item);
}

std::uint32_t estimate_prompt_tokens(std::span<const TranscriptItem> items, std::uint32_t extra_tokens) noexcept {
  std::uint64_t bytes = 0;
  for (const TranscriptItem& item : items) {
    const std::uint64_t n = counted_bytes(item);
    // The headroom is tested before adding, because the sum itself would wrap; once at the
    // maximum, the total stays there.
    bytes = bytes > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                   : bytes + n;
  }
  // Rounds up through the remainder, since adding 3 first could wrap near the maximum: 10 bytes
  // give 2 + 1 = 3 tokens. Rounding happens once over the total, so two one-byte items cost 1
  // token together, not 2.
  const std::uint64_t quotient = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  const std::uint32_t tokens = quotient > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(quotient);
  return saturating_add_u32(tokens, extra_tokens);
}

namespace {

// `boundary` and `tokens` are asked only when the answer needs them: a
// caller without a price would pay a pass over the items for each.
template <class Boundary, class Tokens>
std::optional<CompactionSkipReason> skip_reason(std::span<const TranscriptItem> items,
                                                const CompactionModelLimits* limits, bool override_present,
                                                std::uint32_t override_limit, const CompactionOptions& options,
                                                Boundary boundary, Tokens estimated) {
  // Force wins over every other rule, including an existing boundary and a transcript far below
  // its limit.
  if (options.force) return std::nullopt;
  // Only a context-limit failure that nothing has followed yet forces a compaction: the recovery keeps its
  // Error item in the compacted suffix, and counting it anywhere would compact again on every later round.
  if (!items.empty()) {
    if (const auto* error = std::get_if<tr::ErrorRecord>(&items.back());
        error != nullptr && is_context_limit_failure_message(error->message)) {
      return std::nullopt;
    }
  }
  // Comes before the estimate so that a transcript with a boundary is never priced here. With
  // ignore_boundaries set, the boundary callable is not run at all.
  if (!options.ignore_boundaries && boundary()) return CompactionSkipReason::BoundaryPresent;
  const std::uint32_t tokens = estimated();
  // Order of precedence: a row whose window is its limit beats the override, and the override
  // beats the row's compaction limit. With a window of 200000, a compaction limit of 160000 and an
  // override of 100000, the limit is 100000, or 200000 if context_window_is_limit is set. Without
  // a row, only the override can supply one.
  std::uint32_t limit = 0;
  if (limits != nullptr) {
    limit = limits->context_window_is_limit ? limits->context_window
            : override_present              ? override_limit
                                            : limits->compaction_limit;
  } else if (override_present) {
    limit = override_limit;
  }
  // Wrapping on purpose: no known limit (0) never compacts by size.
  if (tokens <= static_cast<std::uint32_t>(limit - 1)) return CompactionSkipReason::BelowLimit;
  // Matters only for a transcript already at its limit. If 60000 tokens were recorded after the
  // last compaction, 64999 is still skipped and 65000 compacts. The saturating sum keeps a very
  // large recorded size from wrapping to a small threshold.
  if (options.hysteresis_tokens && tokens < saturating_add_u32(*options.hysteresis_tokens, kHysteresisMargin)) {
    return CompactionSkipReason::Hysteresis;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CompactionSkipReason> compaction_skip_reason(std::span<const TranscriptItem> items,
                                                           const CompactionModelLimits* limits, bool override_present,
                                                           std::uint32_t override_limit,
                                                           const CompactionOptions& options,
                                                           std::uint32_t extra_tokens) {
  // Each call starts with a fresh BoundaryScan, because the identities it remembers are good only
  // while these items live. The lambdas capture by reference, which holds since skip_reason runs
  // them before it returns.
  return skip_reason(
      items, limits, override_present, override_limit, options,
      [&] { return std::any_of(items.begin(), items.end(), BoundaryScan{}); },
      [&] { return estimate_prompt_tokens(items, extra_tokens); });
}

std::optional<CompactionSkipReason> compaction_skip_reason(std::span<const TranscriptItem> items,
                                                           const CompactionModelLimits* limits, bool override_present,
                                                           std::uint32_t override_limit,
                                                           const CompactionOptions& options,
                                                           const PricedItems& priced) {
  // The items are still needed although they are priced: a context-limit error in last place is
  // read from them. The priced values must describe these same items, as nothing here checks that
  // they match.
  return skip_reason(
      items, limits, override_present, override_limit, options, [&] { return priced.boundary; },
      [&] { return priced.estimated_tokens; });
}

bool is_context_limit_failure_message(std::string_view text) {
  // The text is folded once and the needles are compared as they stand, so a new needle has to be
  // written in lower case to match at all.
  const std::string folded = ascii_lower(text);
  const auto has = [&](std::string_view needle) { return folded.find(needle) != std::string::npos; };
  for (std::string_view needle : {"context window", "input exceeds", "response.incomplete", "prompt is too long",
                                  "prompt too long", "maximum prompt length", "max prompt length", "prompt length is"}) {
    if (has(needle)) return true;
  }
  // Each of these phrases is too general alone, so they count only together: "Prompt length 250000
  // exceeds 200000 tokens" matches none of the single phrases above but passes here.
  if (has("prompt length") && has("token")) return true;
  if (has("request contains") && has("token") && has("maximum")) return true;
  for (std::string_view needle : {"context_length_exceeded", "exceed_context_size_error", "context length exceeded",
                                  "maximum context length", "max context length"}) {
    if (has(needle)) return true;
  }
  return false;
}

bool is_context_overflow_failure(const std::exception& error) noexcept {
  // Goes by the failure's kind and not its text, unlike is_context_limit_failure_message; an
  // exception without a provider failure is no overflow.
  const kelvo_api::provider_error::ProviderFailure* failure = kelvo_api::provider_error::find_provider_failure(error);
  return failure != nullptr && (failure->kind == kelvo_api::provider_error::ProviderFailureKind::ContextWindowExceeded ||
                                failure->kind == kelvo_api::provider_error::ProviderFailureKind::RequestTooLarge);
}

bool provider_metadata_has_compaction(const Json& metadata) noexcept {
  if (!metadata.is_object()) return false;
  const Json* output = metadata.find("output");
  if (output != nullptr && output->is_array()) {
    // An output array without a compaction does not settle the answer; "compacted_input" is still
    // looked at below.
    if (array_has_compaction(output)) return true;
  }
  return array_has_compaction(metadata.find("compacted_input"));
}

bool provider_metadata_has_compaction(const kelvo_base::SharedJson& metadata) noexcept {
  // The key test can only rule a value out. "output" may hold ordinary elements, so a hit still
  // needs the full look.
  if (!metadata.contains_any(kCompactionKeys)) return false;
  return provider_metadata_has_compaction(metadata.get());
}

bool is_compaction_boundary(const TranscriptItem& item) noexcept {
  if (std::holds_alternative<tr::ContextCompactionRecord>(item)) return true;
  if (const auto* metadata = std::get_if<tr::ProviderMetadata>(&item)) {
    return provider_metadata_has_compaction(metadata->value);
  }
  return false;
}

// Remembers one value, the last one looked through. Other item kinds leave that memory alone, so
// repeats of one metadata value separated by messages are still looked through once, while two
// alternating values are examined every time.
bool BoundaryScan::operator()(const TranscriptItem& item) noexcept {
  const auto* metadata = std::get_if<tr::ProviderMetadata>(&item);
  if (metadata == nullptr) return std::holds_alternative<tr::ContextCompactionRecord>(item);
  const void* value = metadata->value.identity();
  // A null identity never counts as a repeat. This also keeps the initial null in last_metadata_
  // from matching before last_result_ holds a real answer.
  if (value == nullptr || value != last_metadata_) {
    last_metadata_ = value;
    last_result_ = keyed_(metadata->value) && provider_metadata_has_compaction(metadata->value.get());
  }
  return last_result_;
}

bool ensure_provider_metadata_compaction(Json& metadata, const Json& item) {
  auto* object = metadata.if_object();
  if (object == nullptr) return false;
  Json* output = object->find("output");
  // The pointer comes from the insertion itself, so it refers to the new member even if the object
  // moved its storage to grow.
  if (output == nullptr) output = &object->push_back_new("output", Json::array());
  if (auto* array = output->if_array()) {
    const Json* id = item.find("id");
    const std::string* item_id = id != nullptr ? id->if_string() : nullptr;
    // With a string id, only an element with the same id counts as present: item "c1" is appended
    // even if a compaction "c2" is already there. Without one, any compaction element is enough.
    // This is what makes a repeated call with the same identified item add nothing.
    const bool present = std::any_of(array->begin(), array->end(), [&](const Json& element) {
      if (item_id != nullptr) {
        const Json* other = element.find("id");
        const std::string* other_id = other != nullptr ? other->if_string() : nullptr;
        return other_id != nullptr && *other_id == *item_id;
      }
      return is_compaction_object(element);
    });
    if (!present) array->push_back(item);
    return true;
  }
  *output = Json::array({item});
  return true;
}

Json provider_metadata_from_compaction_item(Json item) { return Json{{"output", Json::array({std::move(item)})}}; }

// Items [old, marked boundary, user] whose marker retains [r1, r2] become [boundary without
// marker, r1, r2, user]. A transcript without a boundary comes back whole.
std::vector<TranscriptItem> trim_to_last_compaction_boundary(std::vector<TranscriptItem> items) {
  while (true) {
    auto last = std::find_if(items.rbegin(), items.rend(), is_compaction_boundary);
    if (last == items.rend()) return items;
    // base() of a reverse iterator points one past its element: for a boundary at index 3 it is
    // begin + 4, and 4 - 1 gives 3 again.
    const std::size_t index = static_cast<std::size_t>(std::distance(items.begin(), last.base()) - 1);
    auto* metadata = std::get_if<tr::ProviderMetadata>(&items[index]);
    const Json* marker = metadata != nullptr ? metadata->value.find(kCommitMarkerKey) : nullptr;
    // A ContextCompactionRecord, or metadata without the marker, retains nothing extra, so the
    // plain cut is the whole answer.
    if (marker == nullptr) {
      return std::vector<TranscriptItem>(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(index)),
                                         std::make_move_iterator(items.end()));
    }
    std::optional<std::vector<TranscriptItem>> retained;
    const Json* version = marker->find("version");
    const Json* kept = marker->find("retained_transcript");
    if (version != nullptr && version->is_integer() && version->as_u64() == 1u && kept != nullptr) {
      try {
        retained = kelvo_base::from_json<std::vector<TranscriptItem>>(*kept);
        // Retained items may not hold a boundary themselves. They are placed after this one, so a
        // later trim would find theirs first and cut this one away.
        if (std::any_of(retained->begin(), retained->end(), is_compaction_boundary)) retained.reset();
      } catch (const std::exception&) {
        retained.reset();
      }
    }
    if (!retained) {
      // An invalid marker is dropped; the boundary before it counts.
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
      // Each retry has one item fewer, so the loop ends, at the latest when no boundary is left.
      continue;
    }
    std::vector<TranscriptItem> out;
    out.reserve(1 + retained->size() + (items.size() - index - 1));
    {
      // Shared with the transcript's other copies: replaced, not edited.
      Json stripped = metadata->value.get();
      // The marker has to go: a second trim would otherwise expand it again and insert the
      // retained items twice. They were already parsed into their own vector, so replacing the
      // value they came from does not affect them.
      stripped.get_object().swap_remove(kCommitMarkerKey);
      metadata->value = std::move(stripped);
    }
    out.push_back(std::move(items[index]));
    for (TranscriptItem& item : *retained) out.push_back(std::move(item));
    for (std::size_t i = index + 1; i < items.size(); ++i) out.push_back(std::move(items[i]));
    return out;
  }
}

void CompactionHysteresis::record(const std::string& thread_id, std::uint32_t tokens) {
  std::lock_guard lock(mutex_);
  // The first record for a thread creates its entry at generation 0, which the increment below
  // turns into 1. The size is overwritten each time, so only the latest compaction counts.
  State& state = threads_[thread_id];
  state.compacted_tokens = tokens;
  ++state.generation;
}

std::uint64_t CompactionHysteresis::generation(std::string_view thread_id) const {
  std::lock_guard lock(mutex_);
  const auto it = threads_.find(thread_id);
  // 0 means that nothing was recorded for the thread. The lookup takes the string_view directly
  // because the map's comparator is transparent.
  return it == threads_.end() ? 0 : it->second.generation;
}

CompactionOptions CompactionHysteresis::options_for_turn(std::string_view thread_id, bool ignore_boundaries) const {
  CompactionOptions options;
  options.ignore_boundaries = ignore_boundaries;
  std::lock_guard lock(mutex_);
  // A thread never compacted keeps hysteresis_tokens empty, which switches the hysteresis check
  // off. A recorded size of 0 is different: it is present and holds compaction back until 5000
  // tokens.
  if (const auto it = threads_.find(thread_id); it != threads_.end()) {
    options.hysteresis_tokens = it->second.compacted_tokens;
  }
  return options;
}

}  // namespace kelvo_core::compaction
