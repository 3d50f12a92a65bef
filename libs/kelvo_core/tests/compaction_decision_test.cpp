/*
 * Tests when a transcript gets compacted and what is kept of it, using small transcripts built in
 * memory. A token estimate, the model's limits and the caller's options lead to a skip reason,
 * where an empty result means that compaction should run. Boundaries left by earlier compactions
 * take part in that choice and also mark where trimming cuts the transcript. The last test covers
 * the per-thread state that supplies the options for later turns.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/tests/transcript_items.hpp"

namespace kelvo_core::compaction {
namespace {

namespace tr = kelvo_api::transcript;
using kelvo_base::Json;

using kelvo_core::testing::user;
TranscriptItem metadata(Json value) { return tr::ProviderMetadata{std::move(value)}; }
// The "type" value is what makes the boundary checks accept this item; the id lets tests tell
// items apart.
Json compaction_item(const char* id) { return Json{{"type", "compaction"}, {"id", id}, {"encrypted_content", "x"}}; }

TEST(CompactionEstimate, CountsBytesRoundedUp) {
  EXPECT_EQ(estimate_prompt_tokens({}), 0u);
  // One emoji of four UTF-8 bytes, which makes exactly one token at four bytes per token.
  const std::vector<TranscriptItem> four_bytes = {user("\xf0\x9f\x98\x80")};
  EXPECT_EQ(estimate_prompt_tokens(four_bytes), 1u);
  const std::vector<TranscriptItem> items = {user("abcde"), tr::ToolCallRecord{"c", "read", "{}"},
                                             metadata(Json{{"big", std::string(400, 'x')}})};
  // The 6 is "read" plus "{}". 11 bytes / 4 rounds up to 3, while the 400 bytes of metadata would
  // have added at least 100 tokens.
  EXPECT_EQ(estimate_prompt_tokens(items), 3u);  // 5 + 6 bytes; metadata is priced as extra
  // The second argument is added to the estimate and the sum stops at the 32-bit maximum; wrapping
  // round would turn a huge prompt into a tiny one.
  EXPECT_EQ(estimate_prompt_tokens(items, 0xFFFFFFFF), 0xFFFFFFFFu);
}

// Several rules can apply to one transcript, so the rows fix which of them wins.
TEST(CompactionDecision, FirstMatchingRuleWins) {
  // The second field is the threshold in these rows: 10 tokens stay below 100 and 200 tokens
  // exceed it.
  const CompactionModelLimits limits{1000, 100, false};
  const std::vector<TranscriptItem> small = {user(std::string(40, 'a'))};  // 10 tokens
  const std::vector<TranscriptItem> large = {user(std::string(800, 'a'))};  // 200 tokens
  // An overflow error recorded in the transcript calls for compaction even when no limits are
  // known. The mixed case shows that the text is matched without regard to case.
  const std::vector<TranscriptItem> overflowed = {user("a"), tr::ErrorRecord{"Request exceeds the Context Window"}};
  // After a recovery the Error item stays in the kept suffix: it must not compact every later round again.
  const std::vector<TranscriptItem> recovered = {tr::ContextCompactionRecord{"s"}, user("a"),
                                                 tr::ErrorRecord{"Request exceeds the Context Window"},
                                                 tr::AssistantMessage{"done", std::nullopt}};
  // At 200 tokens this is over the limit, so the boundary alone is what holds compaction back.
  const std::vector<TranscriptItem> bounded = {tr::ContextCompactionRecord{"s"}, user(std::string(800, 'a'))};
  CompactionOptions forced;
  forced.force = true;
  CompactionOptions ignoring;
  ignoring.ignore_boundaries = true;
  using R = CompactionSkipReason;
  // The pointers refer to the locals above, so those must outlive the table. A null limits pointer
  // stands for a model without known limits.
  struct Case {
    const std::vector<TranscriptItem>* items;
    const CompactionModelLimits* limits;
    bool override_present;
    // Read only when override_present is true. If the 0 in the first row counted as a limit, its
    // 10 tokens would be enough to compact.
    std::uint32_t override_limit;
    CompactionOptions options;
    // No value means that nothing stands in the way and compaction should run.
    std::optional<R> expected;
  };
  // An override of 500 replaces the limit of 100, so 200 tokens no longer suffice. Force wins even
  // with few tokens and no limits, and ignoring boundaries lets the same bounded transcript
  // compact by its size.
  const Case cases[] = {
      {&small, &limits, false, 0, {}, R::BelowLimit},
      {&large, &limits, false, 0, {}, std::nullopt},
      {&large, &limits, true, 500, {}, R::BelowLimit},
      {&large, nullptr, false, 0, {}, R::BelowLimit},  // no known limit
      {&small, nullptr, false, 0, forced, std::nullopt},
      {&overflowed, nullptr, false, 0, {}, std::nullopt},
      {&recovered, &limits, false, 0, {}, R::BoundaryPresent},
      {&bounded, &limits, false, 0, {}, R::BoundaryPresent},
      {&bounded, &limits, false, 0, ignoring, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compaction_skip_reason(*c.items, c.limits, c.override_present, c.override_limit, c.options), c.expected);
  }
  // With the third field true, the override does not act as the threshold: 10 tokens stay below
  // the limit although the override is 1, while 200 tokens still compact.
  const CompactionModelLimits window_limit{150, 10, true};
  EXPECT_EQ(compaction_skip_reason(large, &window_limit, true, 10, {}), std::nullopt);
  EXPECT_EQ(compaction_skip_reason(small, &window_limit, true, 1, {}), R::BelowLimit);
}

// After a compaction the prompt must grow by 5000 tokens over the recorded size before the next
// one. From 100000 that makes 105000 the first size that compacts, and 104999 is still held,
// though both are far over the limit of 1000.
TEST(CompactionDecision, HysteresisHoldsForFiveThousandTokens) {
  const CompactionModelLimits limits{0, 1000, false};
  CompactionOptions options;
  options.hysteresis_tokens = 100000;
  // Four one-byte letters make one token, so n is the exact estimate without rounding.
  const auto tokens = [](std::uint32_t n) { return std::vector<TranscriptItem>{user(std::string(n * 4, 'a'))}; };
  EXPECT_EQ(compaction_skip_reason(tokens(104999), &limits, false, 0, options), CompactionSkipReason::Hysteresis);
  EXPECT_EQ(compaction_skip_reason(tokens(105000), &limits, false, 0, options), std::nullopt);
}

TEST(CompactionDecision, ContextLimitMessages) {
  // Matching ignores case. The words "prompt length" do not suffice without "is" or "of" after
  // them, and "request contains" needs more than a vague complaint, so ordinary errors do not set
  // off a compaction.
  const std::pair<const char*, bool> cases[] = {
      {"This model's maximum context length is 8192", true},
      {"prompt length exceeded", false},
      {"prompt length is 9000", true},
      {"prompt length of 9000 tokens", true},
      {"Request contains 9000 tokens, maximum 8000", true},
      {"request contains too much", false},
      {"CONTEXT_LENGTH_EXCEEDED", true},
      {"rate limited", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_context_limit_failure_message(text), expected) << text;

  using kelvo_api::provider_error::ProviderFailure;
  using kelvo_api::provider_error::ProviderFailureError;
  using kelvo_api::provider_error::ProviderFailureKind;
  // The failure's kind decides here, since the text "x" says nothing.
  EXPECT_TRUE(is_context_overflow_failure(ProviderFailureError(ProviderFailure::make(ProviderFailureKind::RequestTooLarge, "x"))));
  EXPECT_FALSE(is_context_overflow_failure(ProviderFailureError(ProviderFailure::make(ProviderFailureKind::RateLimited, "x"))));
  // A plain error is not an overflow even though its text speaks of the context window; this check
  // wants a typed provider failure.
  EXPECT_FALSE(is_context_overflow_failure(kelvo_base::Error("context window exceeded")));
}

TEST(CompactionBoundaries, ProviderMetadataCarriesCompactionInOutput) {
  EXPECT_TRUE(provider_metadata_has_compaction(Json{{"output", Json::array({compaction_item("a")})}}));
  // An "output" that is not an array is passed over, and "compacted_input" is searched as well.
  // The type "user.compaction" counts too.
  EXPECT_TRUE(provider_metadata_has_compaction(
      Json{{"output", "x"}, {"compacted_input", Json::array({Json{{"type", "user.compaction"}}})}}));
  // The type is compared with case, and a bare array without the enclosing object does not count.
  EXPECT_FALSE(provider_metadata_has_compaction(Json{{"output", Json::array({Json{{"type", "Compaction"}}})}}));
  EXPECT_FALSE(provider_metadata_has_compaction(Json::array({compaction_item("a")})));

  Json value = Json{{"model", "m"}};
  EXPECT_TRUE(ensure_provider_metadata_compaction(value, compaction_item("a")));
  // True means that the item is present, not that it was added: the second call finds it and
  // leaves the array at one entry.
  EXPECT_TRUE(ensure_provider_metadata_compaction(value, compaction_item("a")));
  EXPECT_EQ(value.at("output").size(), 1u);
  Json scalar_output = Json{{"output", 3}};
  // An "output" that is no array is replaced by one, so the 3 is lost.
  EXPECT_TRUE(ensure_provider_metadata_compaction(scalar_output, compaction_item("b")));
  EXPECT_EQ(scalar_output.at("output"), Json::array({compaction_item("b")}));
  Json not_object = Json(1);
  // A value that is not an object has nowhere to hold the item, so the call returns false.
  EXPECT_FALSE(ensure_provider_metadata_compaction(not_object, compaction_item("b")));
  EXPECT_EQ(provider_metadata_from_compaction_item(compaction_item("c")),
            (Json{{"output", Json::array({compaction_item("c")})}}));
}

TEST(CompactionBoundaries, ScanOfSharedMetadataSeesEachDistinctValue) {
  // A long thread repeats one shared value every turn; the scan looks through
  // a repeat once, and must still see a different value that follows.
  const auto shared = [](Json value) {
    return TranscriptItem(tr::ProviderMetadata{kelvo_base::SharedJson(std::make_shared<const Json>(std::move(value)))});
  };
  const TranscriptItem plain = shared(Json{{"kind", "model_profile_segment"}});
  const TranscriptItem compacted = shared(Json{{"output", Json::array({compaction_item("a")})}});
  // The boundary sits between repeats of the plain value, so a scan that skips too much would miss
  // it, and one that remembers the wrong answer would mark the last item.
  const std::vector<TranscriptItem> later_boundary = {plain, user("a"), plain, compacted, plain};
  const std::vector<TranscriptItem> repeats_only = {plain, user("a"), plain, plain};
  const std::vector<TranscriptItem> record_after = {plain, plain, tr::ContextCompactionRecord{"s"}};
  const struct {
    const std::vector<TranscriptItem>* items;
    std::vector<bool> marks;
  } cases[] = {
      {&later_boundary, {false, false, false, true, false}},
      {&repeats_only, {false, false, false, false}},
      {&record_after, {false, false, true}},
  };
  for (const auto& c : cases) {
    // The scan keeps state from item to item, so each transcript gets a new one and is fed in
    // order.
    BoundaryScan scan;
    std::vector<bool> marks;
    for (const auto& item : *c.items) {
      marks.push_back(scan(item));
      // The check without memory gives the reference answer, so the shortcut for repeats may save
      // work but never change a result.
      EXPECT_EQ(marks.back(), is_compaction_boundary(item));
    }
    EXPECT_EQ(marks, c.marks);
  }
  const CompactionModelLimits limits{1000, 100, false};
  EXPECT_EQ(compaction_skip_reason(later_boundary, &limits, false, 0, {}), CompactionSkipReason::BoundaryPresent);
  // Falling through to the size rule proves that the repeats were not taken for a boundary.
  EXPECT_EQ(compaction_skip_reason(repeats_only, &limits, false, 0, {}), CompactionSkipReason::BelowLimit);
}

TEST(CompactionBoundaries, TrimKeepsTheLastBoundaryAndACommittedTail) {
  // Builds a compaction item that also carries a commit marker with the transcript to keep. The
  // version is passed as JSON so that tests can tell the integer 1 from the number 1.0.
  const auto marker = [](Json version, std::vector<TranscriptItem> retained) {
    Json value = provider_metadata_from_compaction_item(compaction_item("p"));
    value.get_object().push_back_new(std::string(kCommitMarkerKey),
                                     Json{{"version", std::move(version)}, {"retained_transcript", kelvo_base::to_json(retained)}});
    return metadata(std::move(value));
  };
  const std::vector<TranscriptItem> items = {user("old"), tr::ContextCompactionRecord{"s1"}, user("kept"),
                                             marker(Json(1), {user("retained")}), user("after")};
  const std::vector<TranscriptItem> trimmed = trim_to_last_compaction_boundary(items);
  ASSERT_EQ(trimmed.size(), 3u);
  // The marker is removed from the boundary item, and its retained transcript is unpacked right
  // after it. "kept" comes before this boundary, so it goes along with "old" and the first record.
  EXPECT_EQ(trimmed[0], metadata(provider_metadata_from_compaction_item(compaction_item("p"))));
  EXPECT_EQ(trimmed[1], user("retained"));
  EXPECT_EQ(trimmed[2], user("after"));

  // Invalid markers are dropped and the earlier boundary counts.
  for (auto bad : {marker(Json(2), {user("r")}), marker(Json(1.0), {user("r")}),
                   marker(Json(1), {tr::ContextCompactionRecord{"nested"}})}) {
    const std::vector<TranscriptItem> with_bad = {user("old"), tr::ContextCompactionRecord{"s1"}, user("kept"), bad,
                                                  user("after")};
    // A wrong version, a version that is no integer, or a boundary inside the retained items makes
    // a marker invalid. The whole item is then dropped, although its output holds a compaction.
    EXPECT_EQ(trim_to_last_compaction_boundary(with_bad),
              (std::vector<TranscriptItem>{tr::ContextCompactionRecord{"s1"}, user("kept"), user("after")}));
  }
  // Without a boundary the transcript comes back unchanged.
  EXPECT_EQ(trim_to_last_compaction_boundary({user("a")}), std::vector<TranscriptItem>{user("a")});
}

TEST(CompactionHysteresisState, RecordsGenerationsPerThread) {
  CompactionHysteresis state;
  EXPECT_EQ(state.generation("t"), 0u);
  // Before the first recorded compaction there is no size to compare with, so the hysteresis stays
  // unset rather than 0.
  EXPECT_EQ(state.options_for_turn("t", true).hysteresis_tokens, std::nullopt);
  state.record("t", 1200);
  state.record("t", 900);
  EXPECT_EQ(state.generation("t"), 2u);
  const CompactionOptions options = state.options_for_turn("t", true);
  // The latest size replaces the earlier one even when it is lower, while the generation counts
  // both records.
  EXPECT_EQ(options.hysteresis_tokens, 900u);
  EXPECT_TRUE(options.ignore_boundaries);
  EXPECT_FALSE(options.force);
}

}  // namespace
}  // namespace kelvo_core::compaction
