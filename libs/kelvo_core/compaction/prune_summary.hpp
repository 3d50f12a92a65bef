// The text-level pieces of compaction: shrinking old tool outputs, cutting a
// transcript into the part to summarise and the suffix kept verbatim, the
// deterministic summary, the prompts and acceptance test of a model-written
// summary, the reduction of tool outputs for provider-native compaction, and
// the removal of one message after a context-limit failure. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_core/compaction/compaction.hpp"

namespace kelvo_core::compaction {

inline constexpr std::uint32_t kProtectedRecentTokens = 40000;
inline constexpr std::uint32_t kPrunableResultTokens = 24;
inline constexpr std::uint32_t kPruneSufficientSavedTokens = 20000;
inline constexpr std::size_t kNativeToolOutputBudget = 160000;
inline constexpr std::size_t kNativeToolOutputCap = 16000;

// ceil(counted bytes / 4), capped at the u32 maximum.
std::uint32_t item_tokens(const TranscriptItem& item) noexcept;

// The words of `text` joined by single spaces, cut to at most `limit` bytes
// (on a character boundary) and then marked with "..." when cut.
std::string truncate_for_summary(std::string_view text, std::size_t limit);
// The note that replaces a pruned tool output.
std::string pruned_tool_output_note(std::string_view tool_name, std::string_view original);

std::string summarize_transcript(std::span<const TranscriptItem> items);
std::vector<TranscriptItem> select_compaction_suffix(std::span<const TranscriptItem> items);
// Where select_compaction_suffix's suffix starts: the last user message, else
// the last item (0 for no items).
std::size_t compaction_suffix_start(std::span<const TranscriptItem> items) noexcept;
// (head, suffix); a suffix that is the whole transcript comes back empty with
// the whole transcript as the head.
std::pair<std::vector<TranscriptItem>, std::vector<TranscriptItem>> split_transcript_for_summarization(
    std::span<const TranscriptItem> items);
// The prefix of the head that holds 70 % of its estimate. `extra_tokens` as
// for estimate_prompt_tokens.
std::vector<TranscriptItem> head_items_for_summary_prompt(std::span<const TranscriptItem> head,
                                                          std::uint32_t extra_tokens = 0);

std::string build_compaction_summary_prompt(std::span<const TranscriptItem> items,
                                            const std::optional<std::string>& preserve_hint);
std::string build_compaction_verify_prompt(std::string_view summary);
bool accept_llm_compaction_summary(std::span<const TranscriptItem> items, std::string_view summary,
                                   std::uint32_t extra_tokens = 0);
std::string format_llm_compaction_summary(std::string_view summary);

struct ToolOutputPruning {
  std::vector<TranscriptItem> items;
  std::uint32_t pruned_tool_count = 0;
  std::uint32_t saved_tokens = 0;
};
ToolOutputPruning prune_tool_outputs_in_transcript(std::span<const TranscriptItem> items);
// The same on items the caller gives up: they come back in `items`, pruned
// or not, without a copy of the transcript.
ToolOutputPruning prune_tool_outputs_in_transcript(std::vector<TranscriptItem>&& items);
bool prune_avoids_full_compaction(const ToolOutputPruning& pruning, const CompactionModelLimits* limits,
                                  bool override_present, std::uint32_t override_limit, std::uint32_t extra_tokens = 0);

// Shortens tool results (newest first) so that they fit the native
// compaction budget; the number shortened.
std::uint32_t reduce_native_compaction_tool_outputs(std::vector<TranscriptItem>& items);

std::vector<TranscriptItem> strip_last_message_before_error(std::vector<TranscriptItem> items);

}  // namespace kelvo_core::compaction
