/*
 * Pins down the character budgets, token counting and paging that a child run's transcript, usage
 * and trace rest on. The cases sit on the boundaries: a text exactly as long as its budget, one
 * character more, and a budget of zero. Whole JSON strings are compared in places, so key order
 * and absent keys are checked too.
 */
#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_ext_subagents/dispatcher/usage.hpp"
#include "kelvo_ext_subagents/trace.hpp"
#include "kelvo_ext_subagents/transcript.hpp"

namespace {

namespace sub_tr = kelvo_ext_subagents::transcript;
using kelvo_base::Json;

TEST(TruncateText, KeepsRoomForTheMarkerOnlyWhenTheBudgetAllows) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string kept;
    // The marker has 14 characters, so a budget of 20 leaves 6 letters, while 10 has no room for
    // it and keeps 10 plain letters. The fifth case is 5 characters in 14 bytes and must stay
    // whole, which would fail if bytes were counted.
    bool cut;
  } cases[] = {
      {std::string(30, 'a'), 20, std::string(6, 'a') + "...[truncated]", true},
      {std::string(30, 'a'), 10, std::string(10, 'a'), true},
      {std::string(30, 'a'), 0, "", true},
      {"abc", 3, "abc", false},
      {"\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80", 5,
       "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80", false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    auto [kept, cut] = sub_tr::truncate_text_with_flag(c.text, c.max);
    EXPECT_EQ(kept, c.kept) << c.text << " / " << c.max;
    EXPECT_EQ(cut, c.cut) << c.text << " / " << c.max;
  }
}

TEST(BoundedTranscript, SpendsItsBudgetOnTextsButNotOnToolCalls) {
  sub_tr::BoundedTranscript empty(4000);
  EXPECT_EQ(kelvo_base::to_json_string(empty.to_json()), R"({"entries":[],"truncated":false,"max_result_chars":4000})");

  sub_tr::BoundedTranscript log(20);
  log.push_text("user", "0123456789");
  // An empty text leaves no entry and does not mark the log as truncated.
  log.push_text("assistant", "");
  log.push_text("assistant", "0123456789");  // exactly the rest: kept whole
  EXPECT_FALSE(log.truncated());
  log.push_tool_call("c1", "read_file");
  // The budget of 20 is used up by now, so this text is dropped and only the flag records it.
  log.push_text("tool", "dropped");
  EXPECT_TRUE(log.truncated());
  EXPECT_EQ(kelvo_base::to_json_string(log.to_json()),
            R"({"entries":[{"role":"user","text":"0123456789"},{"role":"assistant","text":"0123456789"},)"
            R"({"role":"tool_call","id":"c1","name":"read_file"}],"truncated":true,"max_result_chars":20})");

  // With a budget of zero even tool calls, which otherwise cost nothing, are not recorded.
  sub_tr::BoundedTranscript off(0);
  off.push_text("user", "x");
  off.push_tool_call("c", "n");
  EXPECT_EQ(off.to_json().at("entries"), Json::array());
}

TEST(DispatchUsage, CountsEachRoundByItsLastReport) {
  auto usage = [](std::uint32_t prompt) {
    kelvo_api::inference_events::TokenUsage u;
    u.prompt_tokens = prompt;
    return u;
  };
  kelvo_ext_subagents::dispatcher::usage::DispatchUsage counter;
  EXPECT_FALSE(counter.snapshot());
  counter.begin_step();
  counter.observe(usage(100));
  // A later report in the same step replaces the earlier one: 150 stands for the first step, and
  // 40 from the second makes 190.
  counter.observe(usage(150));
  counter.begin_step();
  counter.observe(usage(40));
  ASSERT_TRUE(counter.snapshot());
  EXPECT_EQ(counter.snapshot()->prompt_tokens, 190u);
}

TEST(PagedTraceText, SendsTheFirst4000Characters) {
  auto whole = kelvo_ext_subagents::trace::paged_text(std::string(4000, 'x'));
  // A text that fits has no next offset, and the key is then missing from the JSON rather than
  // null.
  EXPECT_EQ(kelvo_base::to_json_string(whole), R"({"text":")" + std::string(4000, 'x') + R"(","truncated":false})");
  auto cut = kelvo_ext_subagents::trace::paged_text(std::string(4001, 'x'));
  EXPECT_EQ(cut.text.size(), 4000u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.next_offset, 4000u);
}

}  // namespace
