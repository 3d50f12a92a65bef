// The rules every compaction path rests on: how many tokens a transcript is
// estimated to hold, when it must not be compacted and why, what counts as a
// compaction boundary, how a provider's compaction shows inside provider
// metadata, how a transcript is cut back to its last boundary (honouring a
// commit marker's retained items), which failures mean the context window is
// full, and the per-thread memory that keeps a thread from being compacted
// again right after a compaction. All pure except the hysteresis state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/watch.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"

namespace kelvo_core::compaction {

using kelvo_api::transcript::TranscriptItem;

inline constexpr std::string_view kCommitMarkerKey = "kelvo_compaction_commit";
// A compaction is not repeated until the transcript has grown this much past
// the size recorded after the last one.
inline constexpr std::uint32_t kHysteresisMargin = 5000;

struct CompactionOptions {
  std::optional<std::string> preserve_hint;
  std::optional<std::uint32_t> hysteresis_tokens;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool ignore_boundaries = false;
  bool force = false;
  friend bool operator==(const CompactionOptions&, const CompactionOptions&) = default;
};

enum class CompactionSkipReason { NewInput, BelowLimit, PruneSufficient, Hysteresis, BoundaryPresent };
// The text of the "context.compaction_skipped" event; none for the reasons
// that emit no event (BelowLimit, BoundaryPresent).
std::optional<std::string_view> skip_reason_event_text(CompactionSkipReason reason) noexcept;

// The limits the decision reads from a model's catalogue row (which the
// caller may overwrite from the model's context budgets).
struct CompactionModelLimits {
  std::uint32_t context_window = 0;
  std::uint32_t compaction_limit = 0;
  bool context_window_is_limit = false;
};
CompactionModelLimits limits_of(const kelvo_api::catalog::ModelCatalogEntry& entry) noexcept;
std::optional<CompactionModelLimits> model_entry_for_compaction(std::string_view provider_id,
                                                                std::string_view model_id);

// UTF-8 bytes of the item's counted text (provider metadata counts none: the
// caller prices it among the extra tokens).
std::uint64_t counted_bytes(const TranscriptItem& item) noexcept;
// ceil(bytes / 4) over all items, plus `extra_tokens` (what
// extra_prompt_tokens prices for images and compaction payloads), saturating.
std::uint32_t estimate_prompt_tokens(std::span<const TranscriptItem> items, std::uint32_t extra_tokens = 0) noexcept;

// None: compact. `extra_tokens` as for estimate_prompt_tokens.
std::optional<CompactionSkipReason> compaction_skip_reason(std::span<const TranscriptItem> items,
                                                           const CompactionModelLimits* limits, bool override_present,
                                                           std::uint32_t override_limit,
                                                           const CompactionOptions& options,
                                                           std::uint32_t extra_tokens = 0);
// The same for items priced already: their estimate (extra tokens included)
// and whether they hold a compaction boundary.
struct PricedItems {
  std::uint32_t estimated_tokens = 0;
  bool boundary = false;
};
std::optional<CompactionSkipReason> compaction_skip_reason(std::span<const TranscriptItem> items,
                                                           const CompactionModelLimits* limits, bool override_present,
                                                           std::uint32_t override_limit,
                                                           const CompactionOptions& options,
                                                           const PricedItems& priced);

bool is_context_limit_failure_message(std::string_view text);
// A provider failure of kind ContextWindowExceeded or RequestTooLarge.
bool is_context_overflow_failure(const std::exception& error) noexcept;

bool provider_metadata_has_compaction(const kelvo_base::Json& metadata) noexcept;
// The top-level keys of provider metadata that a compaction sits under.
inline constexpr std::array<std::string_view, 2> kCompactionKeys = {"output", "compacted_input"};
// As above; a value kept as text without the keys a compaction sits under
// is answered without building its tree.
bool provider_metadata_has_compaction(const kelvo_base::SharedJson& metadata) noexcept;
bool is_compaction_boundary(const TranscriptItem& item) noexcept;
// is_compaction_boundary for one pass over a transcript: metadata items that
// share one value (a long thread repeats the same one every turn) are looked
// through once. Holds no item: use it only while the items it saw live.
class BoundaryScan {
 public:
  bool operator()(const TranscriptItem& item) noexcept;

 private:
  const void* last_metadata_ = nullptr;  // the identity of the value last looked through
  bool last_result_ = false;
  // Values kept as text whose key list lacks both keys a compaction sits
  // under are passed by their list.
  kelvo_base::AnyKeyOf keyed_{kCompactionKeys};
};
// Makes sure metadata's "output" carries the compaction item; false when the
// metadata is not an object.
bool ensure_provider_metadata_compaction(kelvo_base::Json& metadata, const kelvo_base::Json& item);
kelvo_base::Json provider_metadata_from_compaction_item(kelvo_base::Json item);

// The last boundary and what follows it; a valid commit marker is replaced by
// itself without the marker member followed by its retained items, an invalid
// one is dropped and the search goes on before it.
std::vector<TranscriptItem> trim_to_last_compaction_boundary(std::vector<TranscriptItem> items);

// Per thread: how many compactions were recorded and the estimate right
// after the last one. Thread-safe; lives as long as the runtime.
class CompactionHysteresis {
 public:
  void record(const std::string& thread_id, std::uint32_t tokens);
  std::uint64_t generation(std::string_view thread_id) const;
  CompactionOptions options_for_turn(std::string_view thread_id, bool ignore_boundaries) const;

 private:
  struct State {
    std::uint64_t generation = 0;
    std::uint32_t compacted_tokens = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, State, std::less<>> threads_;
};

// New input was queued for the turn while the provider compacted: the
// compaction gives way to it.
class CompactionPreempted : public kelvo_base::Error {
 public:
  CompactionPreempted() : kelvo_base::Error("compaction preempted by new input") {}
};

// What one provider-native compaction came to.
namespace provider_outcome {
struct Compacted {
  std::vector<TranscriptItem> items;  // exactly the boundary
  std::uint32_t reduced_tool_outputs = 0;
};
// The input comes back with the outcomes that leave it to the caller, so
// the caller hands it over instead of keeping a copy.
struct Unavailable {
  std::vector<TranscriptItem> transcript;  // the input, unchanged
};
struct Preempted {
  std::vector<TranscriptItem> transcript;  // the input, unchanged
};
}  // namespace provider_outcome
using ProviderCompactionOutcome =
    std::variant<provider_outcome::Compacted, provider_outcome::Unavailable, provider_outcome::Preempted>;

// A running turn's new-input counter as a compaction watches it.
struct CompactionSteering {
  kelvo_base::WatchReceiver<std::uint64_t> receiver;
  bool input_queued = false;  // input was already waiting when it was taken
};

// The time source of compaction waits (retry back-offs, idle timers), so that
// tests can move time on by hand.
class CompactionClock {
 public:
  virtual ~CompactionClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual kelvo_base::Task<void> sleep_until(std::chrono::steady_clock::time_point when) const = 0;
  // As sleep_until, but a cancelled sleep gives false where sleep_until
  // throws, for a select branch that mostly loses (a QuietWait); true once
  // the time came.
  virtual kelvo_base::Task<bool> sleep_until_or_cancelled(std::chrono::steady_clock::time_point when) const = 0;
};
std::shared_ptr<const CompactionClock> steady_compaction_clock();

// What a transcript costs beyond its plain text is the engine's prompt
// accounting; the name is kept here for compaction's callers.
using prompt_accounting::extra_prompt_tokens;

}  // namespace kelvo_core::compaction
