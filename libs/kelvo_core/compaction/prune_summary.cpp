/*
 * Makes a transcript smaller by pruning tool outputs, and prepares and checks the text of a
 * summarising compaction. Pruning swaps large older outputs for short notes, and its result goes
 * into the check that tells whether a full compaction can be avoided. For a summary, the
 * transcript is split near its last user message, the older part is cut to a budget and written
 * into a prompt, and the answer is accepted only if it costs less than the items it is measured
 * against. The functions share no state and measure in tokens of four bytes, as the skip decision
 * does; only the native reduction budgets in bytes.
 */
#include "kelvo_core/compaction/prune_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvo_base/text.hpp"
#include "kelvo_core/compaction/saturating.hpp"

namespace kelvo_core::compaction {

namespace tr = kelvo_api::transcript;

namespace {

std::uint32_t tokens_of_bytes(std::uint64_t bytes) {
  const std::uint64_t q = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  return q > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(q);
}

std::string tool_name_of(const tr::ToolResultRecord& result) { return result.name.value_or("tool"); }

// Counts a last line without a line feed as well: "a\nb" and "a\nb\n" both give 2, and empty text
// gives 0.
std::size_t line_count(std::string_view text) {
  const std::size_t feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool is_message_like(const TranscriptItem& item) {
  return std::holds_alternative<tr::UserMessage>(item) || std::holds_alternative<tr::AssistantMessage>(item) ||
         std::holds_alternative<tr::ReasoningSummary>(item) || tr::is_item<tr::ToolCallRecord>(item) ||
         tr::is_item<tr::FileChangeRecord>(item);
}

// Must keep the same precedence as the skip decision, or pruning would be judged against another
// limit than the one that asked for it. 0 stands for no known limit.
std::uint32_t limit_for(const CompactionModelLimits* limits, bool override_present, std::uint32_t override_limit) {
  if (limits != nullptr) {
    if (limits->context_window_is_limit) return limits->context_window;
    return override_present ? override_limit : limits->compaction_limit;
  }
  return override_present ? override_limit : 0;
}

}  // namespace

// Rounds up per item, so a sum of these can exceed estimate_prompt_tokens over the same items:
// four one-byte items sum to 4 here but are estimated at 1.
std::uint32_t item_tokens(const TranscriptItem& item) noexcept { return tokens_of_bytes(counted_bytes(item)); }

// Every run of whitespace, line feeds included, becomes one space, so the result is a single line.
// The limit covers the text without the closing "...", which comes on top.
std::string truncate_for_summary(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    // An invalid byte is never a space; it stays part of the word around it.
    const bool space = c.valid && kelvo_base::is_whitespace(c.value);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));

  std::string out;
  for (std::string_view word : words) {
    const std::size_t separator = out.empty() ? 0 : 1;
    if (out.size() + separator + word.size() <= limit) {
      if (separator != 0) out.push_back(' ');
      out.append(word);
      continue;
    }
    // The first word that does not fit is cut to the room left. For "hello world" and limit 8,
    // "hello" takes 5 bytes, the space makes 6, and 2 remain for "world". With limit 5 no space is
    // added and the room is 0.
    if (!out.empty() && out.size() < limit) out.push_back(' ');
    const std::size_t room = limit > out.size() ? limit - out.size() : 0;
    out.append(kelvo_base::truncate_bytes(word, room));
    out.append("...");
    return out;
  }
  return out;
}

std::string pruned_tool_output_note(std::string_view tool_name, std::string_view original) {
  return "[tool output pruned from context to save tokens; rerun the tool with narrower scope if needed]\nTool: " +
         std::string(tool_name) + "\nOriginal bytes: " + std::to_string(original.size()) +
         "\nOriginal lines: " + std::to_string(line_count(original));
}

std::string summarize_transcript(std::span<const TranscriptItem> items) {
  std::string out = "Previous transcript was compacted. Key retained facts:";
  // The last item is left out on purpose of the bound, so a single item yields only the heading.
  // Writing i + 1 < size avoids the wrap that size - 1 would have on an empty span. Item kinds not
  // named below leave no trace in the summary.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const TranscriptItem& item = items[i];
    if (const auto* user = std::get_if<tr::UserMessage>(&item)) {
      out += "\n- user: " + truncate_for_summary(user->text, 240);
    } else if (const auto* assistant = std::get_if<tr::AssistantMessage>(&item)) {
      out += "\n- assistant: " + truncate_for_summary(assistant->text, 240);
    } else if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
      out += "\n- " + tool_name_of(*result) + " result: " + truncate_for_summary(result->result, 240);
    } else if (const auto* prior = std::get_if<tr::ContextCompactionRecord>(&item)) {
      out += "\n- prior summary: " + truncate_for_summary(prior->summary, 240);
    }
  }
  return out;
}

std::size_t compaction_suffix_start(std::span<const TranscriptItem> items) noexcept {
  if (items.empty()) return 0;
  // The index is compared before it is decremented, so the unsigned loop reaches 0 and stops
  // there. Without a user message the suffix is just the last item.
  for (std::size_t i = items.size(); i-- > 0;) {
    if (std::holds_alternative<tr::UserMessage>(items[i])) return i;
  }
  return items.size() - 1;
}

std::vector<TranscriptItem> select_compaction_suffix(std::span<const TranscriptItem> items) {
  const std::size_t start = compaction_suffix_start(items);
  return {items.begin() + static_cast<std::ptrdiff_t>(start), items.end()};
}

std::pair<std::vector<TranscriptItem>, std::vector<TranscriptItem>> split_transcript_for_summarization(
    std::span<const TranscriptItem> items) {
  std::vector<TranscriptItem> suffix = select_compaction_suffix(items);
  // When the only user message comes first, the suffix would be everything and nothing would be
  // left to summarise, so all items go to the head instead. [user, assistant] gives both as head
  // and an empty suffix; [user, assistant, user] gives two and one.
  if (suffix.size() == items.size()) return {std::vector<TranscriptItem>(items.begin(), items.end()), {}};
  std::vector<TranscriptItem> head(items.begin(), items.end() - static_cast<std::ptrdiff_t>(suffix.size()));
  return {std::move(head), std::move(suffix)};
}

std::vector<TranscriptItem> head_items_for_summary_prompt(std::span<const TranscriptItem> head,
                                                          std::uint32_t extra_tokens) {
  if (head.empty()) return {};
  // Keeps the oldest items up to about 70 percent of the estimate, including the one that reaches
  // it. With 100 tokens and items of 40, 40 and 20, the budget is 70 and the first two stay.
  // extra_tokens raises the budget but not the running sum, so a large value can keep the whole
  // head.
  const float scaled = static_cast<float>(estimate_prompt_tokens(head, extra_tokens)) * 0.7f;
  std::uint64_t budget = static_cast<std::uint64_t>(std::llround(scaled));
  // A budget of 0 would be met by the first item even if it counts no text. At 1, such items are
  // passed over, and a head made only of them is kept whole.
  if (budget < 2) budget = 1;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    sum = saturating_add_u32(sum, item_tokens(head[i]));
    if (sum >= budget) return {head.begin(), head.begin() + static_cast<std::ptrdiff_t>(i + 1)};
  }
  return {head.begin(), head.end()};
}

std::string build_compaction_summary_prompt(std::span<const TranscriptItem> items,
                                            const std::optional<std::string>& preserve_hint) {
  std::vector<std::string> lines = {
      "KELVO_COMPACTION_STATE_SNAPSHOT",
      "Summarize the conversation history below into a compact state snapshot.",
      "Use this structure:",
      "<state_snapshot>",
      "goal: ...",
      "constraints: ...",
      "progress: ...",
      "decisions: ...",
      "files_and_artifacts: ...",
      "open_questions: ...",
      "next_steps: ...",
      "</state_snapshot>",
      "Keep only durable facts needed to continue work. Omit raw tool dumps.",
  };
  // A hint made only of whitespace is left out; otherwise it goes in untrimmed.
  if (preserve_hint && !kelvo_base::trim(*preserve_hint).empty()) lines.push_back("User asked to preserve: " + *preserve_hint);
  lines.push_back("Conversation to summarize:");
  std::vector<std::string> transcript;
  for (const TranscriptItem& item : items) {
    if (const auto* user = std::get_if<tr::UserMessage>(&item)) {
      transcript.push_back("USER: " + truncate_for_summary(user->text, 2000));
    } else if (const auto* assistant = std::get_if<tr::AssistantMessage>(&item)) {
      transcript.push_back("ASSISTANT: " + truncate_for_summary(assistant->text, 2000));
    } else if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
      // Tool results and prior summaries get 1200 bytes each against 2000 for messages, so long
      // outputs take less of the prompt.
      transcript.push_back("TOOL " + tool_name_of(*result) + ": " + truncate_for_summary(result->result, 1200));
    } else if (const auto* prior = std::get_if<tr::ContextCompactionRecord>(&item)) {
      transcript.push_back("PRIOR SUMMARY: " + truncate_for_summary(prior->summary, 1200));
    }
  }
  lines.push_back(kelvo_base::join(transcript, "\n"));
  return kelvo_base::join(lines, "\n");
}

std::string build_compaction_verify_prompt(std::string_view summary) {
  return "KELVO_COMPACTION_STATE_SNAPSHOT\nReview the state snapshot below. Return a tighter version only if it "
         "preserves the same facts with fewer tokens.\nIf it is already concise, repeat it unchanged.\n\n" +
         std::string(summary);
}

bool accept_llm_compaction_summary(std::span<const TranscriptItem> items, std::string_view summary,
                                   std::uint32_t extra_tokens) {
  if (kelvo_base::trim(summary).empty()) return false;
  const std::uint64_t bytes = summary.size();
  const std::uint64_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  if (tokens > kMaxU32) return false;
  // The comparison is strict: a 40-byte summary costs 10 tokens and is refused against an estimate
  // of 10, but accepted against 11.
  return tokens < estimate_prompt_tokens(items, extra_tokens);
}

std::string format_llm_compaction_summary(std::string_view summary) {
  return "Previous transcript was compacted. State snapshot:\n" + std::string(summary);
}

ToolOutputPruning prune_tool_outputs_in_transcript(std::span<const TranscriptItem> items) {
  // Works on a copy and leaves the caller's items as they are; the rvalue overload saves that copy
  // by editing the vector it is given.
  return prune_tool_outputs_in_transcript(std::vector<TranscriptItem>(items.begin(), items.end()));
}

ToolOutputPruning prune_tool_outputs_in_transcript(std::vector<TranscriptItem>&& items) {
  ToolOutputPruning out;
  out.items = std::move(items);
  std::uint32_t protected_tokens = 0;
  for (std::size_t i = out.items.size(); i-- > 0;) {
    TranscriptItem& item = out.items[i];
    // Going from newest to oldest, items of every kind use up the protected amount. The test comes
    // before the addition, so the item that crosses the threshold is still protected whole.
    if (protected_tokens < kProtectedRecentTokens) {
      protected_tokens = saturating_add_u32(protected_tokens, item_tokens(item));
      continue;
    }
    auto* result = tr::item_if<tr::ToolResultRecord>(&item);
    if (result == nullptr) continue;
    const std::uint32_t tokens = tokens_of_bytes(result->result.size());
    if (tokens <= kPrunableResultTokens) continue;
    // The note is complete before the assignment, so its byte and line counts describe the
    // original output.
    result->result = pruned_tool_output_note(tool_name_of(*result), result->result);
    ++out.pruned_tool_count;
    // Only the part above kPrunableResultTokens is credited: a result 300 tokens over it adds 300.
    // The check above rules out underflow.
    out.saved_tokens = saturating_add_u32(out.saved_tokens, tokens - kPrunableResultTokens);
  }
  return out;
}

bool prune_avoids_full_compaction(const ToolOutputPruning& pruning, const CompactionModelLimits* limits,
                                  bool override_present, std::uint32_t override_limit, std::uint32_t extra_tokens) {
  if (pruning.saved_tokens < kPruneSufficientSavedTokens) return false;
  const std::uint32_t limit = limit_for(limits, override_present, override_limit);
  // Mirrors the BelowLimit test of the skip decision: with a limit of 1000, 999 tokens pass and
  // 1000 do not. A limit of 0 wraps to the maximum, so only the savings check can then refuse.
  return estimate_prompt_tokens(pruning.items, extra_tokens) <= static_cast<std::uint32_t>(limit - 1);
}

std::uint32_t reduce_native_compaction_tool_outputs(std::vector<TranscriptItem>& items) {
  std::size_t budget = kNativeToolOutputBudget;
  std::uint32_t count = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    auto* result = tr::item_if<tr::ToolResultRecord>(&items[i]);
    if (result == nullptr) continue;
    // Newest results draw on the budget first, and the cap shrinks with what is left. Once nothing
    // is left, older non-empty results are reduced to the note alone.
    const std::size_t cap = std::min(kNativeToolOutputCap, budget);
    if (result->result.size() <= cap) {
      budget -= result->result.size();
      continue;
    }
    const std::string note = pruned_tool_output_note(tool_name_of(*result), result->result);
    // Reserves the note and one line feed: with a cap of 1000 and a note of 150 bytes, 849 are
    // kept and 849 + 1 + 150 is the cap again.
    const std::size_t keep = cap > note.size() + 1 ? cap - note.size() - 1 : 0;
    const std::string_view kept = kelvo_base::truncate_bytes(result->result, keep);
    result->result = kept.empty() ? note : std::string(kept) + "\n" + note;
    ++count;
    // A note longer than the cap is still stored whole, so the subtraction is clamped to keep the
    // unsigned budget from wrapping.
    budget -= std::min(budget, result->result.size());
  }
  return count;
}

std::vector<TranscriptItem> strip_last_message_before_error(std::vector<TranscriptItem> items) {
  if (items.size() < 2) return items;
  std::optional<std::size_t> last_user;
  for (std::size_t i = items.size(); i-- > 0;) {
    if (std::holds_alternative<tr::UserMessage>(items[i])) {
      last_user = i;
      break;
    }
  }
  if (last_user) {
    // First choice is the nearest message-like item before the last user message, which itself
    // stays: [user, assistant, tool result, user] loses the assistant message.
    for (std::size_t i = *last_user; i-- > 0;) {
      if (is_message_like(items[i])) {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        return items;
      }
    }
  }
  // Without this, the fallback below would erase the pair's only user message.
  if (items.size() == 2 && !is_message_like(items[0]) && std::holds_alternative<tr::UserMessage>(items[1])) return items;
  // Reached when nothing message-like comes before the last user message, or there is none: [user,
  // assistant] loses the assistant message.
  for (std::size_t i = items.size(); i-- > 0;) {
    if (is_message_like(items[i])) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return items;
    }
  }
  return items;
}

}  // namespace kelvo_core::compaction
