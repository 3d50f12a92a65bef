/*
 * Checks the plain functions behind compaction: the deterministic summary, the split into head and
 * suffix, the prompts and acceptance rule for a model summary, and the pruning of old tool
 * outputs. They take a transcript as a list of items and are called directly, so no runtime, clock
 * or store takes part. Sizes are chosen to sit on a limit, with four bytes of this ASCII text
 * counted as one token.
 */
#include <gtest/gtest.h>

#include "kelvo_core/compaction/prune_summary.hpp"
#include "kelvo_core/tests/transcript_items.hpp"

namespace kelvo_core::compaction {
namespace {

namespace tr = kelvo_api::transcript;

using kelvo_core::testing::user;
TranscriptItem assistant(std::string text) { return tr::AssistantMessage{std::move(text), std::nullopt}; }
TranscriptItem result(std::string text, std::optional<std::string> name = "read") {
  return tr::ToolResultRecord{"c", std::move(name), std::move(text), std::nullopt, false};
}
const std::string& result_text(const TranscriptItem& item) { return tr::item_as<tr::ToolResultRecord>(item).result; }

// Runs of blanks shrink to one before the limit is applied, so "  a   b  " becomes three bytes and
// gets no dots. The limit counts bytes but a character is not split: three bytes into a run of
// two-byte characters keeps the first one.
TEST(CompactionSummary, TruncationCollapsesWhiteSpaceAndCutsWords) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"  a   b  ", 10, "a b"},
      {"abcdef", 4, "abcd..."},
      {"ab cdef", 4, "ab c..."},
      {"ab cd", 2, "ab..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9..."},
  };
  for (const auto& [text, limit, expected] : cases) EXPECT_EQ(truncate_for_summary(text, limit), expected) << text;
}

TEST(CompactionSummary, DeterministicSummaryListsAllButTheLastItem) {
  EXPECT_EQ(summarize_transcript(std::vector<TranscriptItem>{user("hi")}),
            "Previous transcript was compacted. Key retained facts:");
  // Six items give four lines: the error record has no line of its own and the last item is left
  // out, which is also why a single message yields the bare heading above.
  const std::vector<TranscriptItem> items = {user("fix it"), assistant("done"), result("ok", std::nullopt),
                                             tr::ContextCompactionRecord{"before"}, tr::ErrorRecord{"x"}, user("last")};
  EXPECT_EQ(summarize_transcript(items),
            "Previous transcript was compacted. Key retained facts:\n- user: fix it\n- assistant: done\n"
            "- tool result: ok\n- prior summary: before");
}

TEST(CompactionSummary, SuffixStartsAtTheLastUserMessage) {
  const std::vector<TranscriptItem> no_user = {assistant("a"), result("r")};
  EXPECT_EQ(select_compaction_suffix(no_user), std::vector<TranscriptItem>{result("r")});
  // Cutting at the last user message would leave an empty head here, so the whole transcript
  // becomes the head and the suffix is empty.
  const std::vector<TranscriptItem> first_only = {user("u"), assistant("a")};
  const auto [head, suffix] = split_transcript_for_summarization(first_only);
  EXPECT_EQ(head, first_only);
  EXPECT_TRUE(suffix.empty());
  const std::vector<TranscriptItem> two = {user("u1"), assistant("a"), user("u2"), result("r")};
  const auto [head2, suffix2] = split_transcript_for_summarization(two);
  EXPECT_EQ(head2.size(), 2u);
  EXPECT_EQ(suffix2, (std::vector<TranscriptItem>{user("u2"), result("r")}));
}

TEST(CompactionSummary, SummaryPromptHeadHoldsSeventyPercent) {
  // Ten messages of 100 tokens make 1000, and seventy percent of that is seven of them.
  std::vector<TranscriptItem> head(10, user(std::string(400, 'a')));
  EXPECT_EQ(head_items_for_summary_prompt(head).size(), 7u);
  EXPECT_TRUE(head_items_for_summary_prompt({}).empty());
}

TEST(CompactionSummary, PromptsAndAcceptance) {
  // A hint of blanks counts as no hint, while " keep " below is pasted in untrimmed, hence the
  // double space in the expected prompt.
  const std::string empty_prompt = build_compaction_summary_prompt({}, std::string("   "));
  EXPECT_TRUE(empty_prompt.ends_with("Omit raw tool dumps.\nConversation to summarize:\n"));
  EXPECT_EQ(empty_prompt.find("User asked to preserve"), std::string::npos);
  const std::vector<TranscriptItem> two = {user("hello"), result("out")};
  const std::string prompt = build_compaction_summary_prompt(two, std::string(" keep "));
  EXPECT_NE(prompt.find("User asked to preserve:  keep \nConversation to summarize:\nUSER: hello\nTOOL read: out"),
            std::string::npos);
  EXPECT_EQ(build_compaction_verify_prompt("S").substr(0, 32), "KELVO_COMPACTION_STATE_SNAPSHOT\n");

  const std::vector<TranscriptItem> items = {user(std::string(40, 'a'))};  // 10 tokens
  // A summary must be smaller than what it replaces: 40 bytes are 10 tokens, equal to the input
  // and refused, while 36 bytes are 9 and pass.
  EXPECT_FALSE(accept_llm_compaction_summary(items, std::string(40, 's')));
  EXPECT_TRUE(accept_llm_compaction_summary(items, std::string(36, 's')));
  EXPECT_FALSE(accept_llm_compaction_summary(items, "   "));
  EXPECT_EQ(format_llm_compaction_summary("S"), "Previous transcript was compacted. State snapshot:\nS");
}

TEST(CompactionPrune, OnlyOldLargeToolOutputsArePruned) {
  // The last message fills the protected 40000 tokens. Of the two older outputs, 25 tokens count
  // as a saving of 1 and 24 tokens as none, so the second stays.
  std::vector<TranscriptItem> items = {result(std::string(100, 'x')), result(std::string(96, 'y')),
                                       user(std::string(160000, 'r'))};
  const ToolOutputPruning pruning = prune_tool_outputs_in_transcript(items);
  EXPECT_EQ(pruning.pruned_tool_count, 1u);
  EXPECT_EQ(pruning.saved_tokens, 1u);
  EXPECT_EQ(result_text(pruning.items[0]),
            "[tool output pruned from context to save tokens; rerun the tool with narrower scope if needed]\n"
            "Tool: read\nOriginal bytes: 100\nOriginal lines: 1");
  EXPECT_EQ(result_text(pruning.items[1]), std::string(96, 'y'));

  // Inside the most recent 40000 tokens nothing is pruned.
  const std::vector<TranscriptItem> recent = {result(std::string(100000, 'x')), user("u")};
  EXPECT_EQ(prune_tool_outputs_in_transcript(recent).pruned_tool_count, 0u);
  EXPECT_TRUE(pruned_tool_output_note("t", "a\nb").ends_with("\nTool: t\nOriginal bytes: 3\nOriginal lines: 2"));
  EXPECT_TRUE(pruned_tool_output_note("t", "").ends_with("Original lines: 0"));
  EXPECT_TRUE(pruned_tool_output_note("t", "a\n").ends_with("Original lines: 1"));
}

TEST(CompactionPrune, NativeReductionSharesOneBudget) {
  // The newest ten outputs are cut to 16000 bytes and together use up 160000, or 40000 tokens.
  // Nothing is left for the two oldest, which become notes; all twelve count as reduced.
  std::vector<TranscriptItem> items(12, result(std::string(20000, 'z')));
  EXPECT_EQ(reduce_native_compaction_tool_outputs(items), 12u);
  for (std::size_t i = 2; i < 12; ++i) EXPECT_EQ(result_text(items[i]).size(), 16000u) << i;
  EXPECT_EQ(result_text(items[0]), pruned_tool_output_note("read", std::string(20000, 'z')));
  EXPECT_EQ(result_text(items[1]), pruned_tool_output_note("read", std::string(20000, 'z')));
}

TEST(CompactionPrune, ContextLimitRecoveryDropsOneMessage) {
  // The user message right before the error stays and the assistant message ahead of it goes. A
  // user message is dropped when there is nothing else, and a transcript that does not end in an
  // error comes back unchanged.
  const std::vector<TranscriptItem> items = {user("u1"), assistant("a"), user("u2"), tr::ErrorRecord{"full"}};
  EXPECT_EQ(strip_last_message_before_error(items),
            (std::vector<TranscriptItem>{user("u1"), user("u2"), tr::ErrorRecord{"full"}}));
  const std::vector<TranscriptItem> pair = {tr::ErrorRecord{"e"}, user("u")};
  EXPECT_EQ(strip_last_message_before_error(pair), pair);
  const std::vector<TranscriptItem> only_user = {user("u"), tr::ErrorRecord{"e"}};
  EXPECT_EQ(strip_last_message_before_error(only_user), std::vector<TranscriptItem>{tr::ErrorRecord{"e"}});
}

}  // namespace
}  // namespace kelvo_core::compaction
