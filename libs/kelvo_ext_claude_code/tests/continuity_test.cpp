/*
 * Exercises two steps: turning transcript items into a prompt, and deciding whether a stored
 * session can be resumed. prompt_from_items yields one string, or a list of blocks once images are
 * involved. plan_turn compares a request's items with the fingerprints that commit_session left in
 * a SessionContinuity, then either resumes with what is new or replays the transcript. The resume
 * test carries one SessionContinuity through all its steps, so their order matters: "s-1" has to
 * be committed before the resumed plans, and the blank commit that clears it comes near the end.
 */
#include "kelvo_ext_claude_code/continuity.hpp"

#include <gtest/gtest.h>

namespace kelvo_ext_claude_code::continuity {
namespace {

namespace tr = kelvo_api::transcript;
using kelvo_api::inference_request::AgentInferenceRequest;

// Sets the transcript and metadata and leaves the other fields at their defaults, so no result
// here depends on a model, tools or instructions.
AgentInferenceRequest request_of(std::vector<tr::TranscriptItem> items, kelvo_base::Json metadata = {}) {
  AgentInferenceRequest request;
  request.transcript = std::move(items);
  request.metadata = std::move(metadata);
  return request;
}

// A block list gives a marker instead of throwing, so an unexpected one shows up as an ordinary
// text mismatch.
std::string text_of(const Prompt& prompt) {
  if (const auto* text = std::get_if<std::string>(&prompt)) return *text;
  return "<blocks>";
}

TEST(PromptFromItems, RendersEachItemKind) {
  struct Case {
    const char* name;
    std::vector<tr::TranscriptItem> items;
    kelvo_base::Json metadata;
    std::string expected;
  };
  // In the first case the ProviderMetadata item adds no text and does not count as a mixture, so
  // the user messages stay without "[User]". In the mixed case the result without a tool name
  // shows its id in both places, "c2 (c2)", and the empty assistant message at the end leaves no
  // heading.
  const std::vector<Case> cases = {
      {"user only: no prefixes", {tr::UserMessage{"a", {}}, tr::ProviderMetadata{}, tr::UserMessage{"b", {}}}, {}, "a\n\nb"},
      {"nothing at all", {}, {}, "Continue the current Kelvo turn."},
      {"metadata prompt appended", {tr::UserMessage{"a", {}}}, kelvo_base::Json{{"prompt", "more"}}, "a\n\nmore"},
      {"metadata prompt of another kind ignored", {}, kelvo_base::Json{{"prompt", 5}}, "Continue the current Kelvo turn."},
      {"mixed items bring the prefixes",
       {tr::UserMessage{"q", {}}, tr::AssistantMessage{"a", {}}, tr::ReasoningSummary{"r"},
        tr::ToolCallRecord{"c1", "shell", "{\"command\":\"ls\"}"}, tr::ToolResultRecord{"c1", "shell", "out", {}, false},
        tr::ToolResultRecord{"c2", std::nullopt, "bad", {}, true}, tr::FileChangeRecord{"a.txt", "modified"},
        tr::ContextCompactionRecord{"sum"}, tr::ErrorRecord{"oops"}, tr::AssistantMessage{"", {}}},
       {},
       "[User]\nq\n\n[Assistant]\na\n\n[Reasoning]\nr\n\n[Tool call: shell (c1)]\n{\"command\":\"ls\"}\n\n"
       "[Tool result: shell (c1)]\nout\n\n[Tool error: c2 (c2)]\nbad\n\n[File modified: a.txt]\n\n"
       "[Context summary]\nsum\n\n[Error]\noops"},
  };
  for (const auto& c : cases) {
    // The request's own transcript is empty: the text has to come from the items passed
    // separately, while the request supplies the metadata prompt.
    EXPECT_EQ(text_of(prompt_from_items(request_of({}, c.metadata), c.items)), c.expected) << c.name;
  }
}

TEST(PromptFromItems, ImagesMakeABlockList) {
  // The four images cover a data URL without a media type, a web URL, a file URL and a complete
  // data URL.
  tr::UserMessage message{"look", {{"data:;base64,AAA"}, {"https://x/y.png"}, {"file:///etc/passwd"},
                                   {"data:image/jpeg;base64,BBB"}}};
  const Prompt prompt = prompt_from_items(request_of({}), std::vector<tr::TranscriptItem>{message});
  const auto* blocks = std::get_if<std::vector<block::Block>>(&prompt);
  ASSERT_TRUE(blocks);
  // The text comes first and the images keep their order. The missing media type becomes
  // image/png, and the file URL produces no block, so four images give three.
  EXPECT_EQ(*blocks, (std::vector<block::Block>{block::Text{"look"}, block::Base64Image{"image/png", "AAA"},
                                                block::ImageUrl{"https://x/y.png"},
                                                block::Base64Image{"image/jpeg", "BBB"}}));
}

TEST(PlanTurn, ResumesOnlyAConversationThatContinues) {
  SessionContinuity continuity;
  std::vector<tr::TranscriptItem> items{tr::UserMessage{"one", {}}};
  TurnPlan first = plan_turn(true, continuity, request_of(items));
  EXPECT_EQ(text_of(first.prompt), "one");
  EXPECT_FALSE(first.resume_session_id);
  // Stores the fingerprints of what was sent, here the single item "one"; the answer is not among
  // them.
  commit_session(continuity, "s-1", first.fingerprints);

  // Claude Code answered; the user writes again: only the new message goes.
  items.push_back(tr::AssistantMessage{"answer", {}});
  items.push_back(tr::UserMessage{"two", {}});
  // One fingerprint is stored and the request has three items. The first still matches, so the new
  // part is the answer and "two"; the session already holds its own answer, which leaves "two" to
  // send. The plan's fingerprints cover all three items, ready for the next commit.
  TurnPlan second = plan_turn(true, continuity, request_of(items));
  EXPECT_EQ(text_of(second.prompt), "two");
  EXPECT_EQ(second.resume_session_id, "s-1");
  EXPECT_EQ(second.fingerprints.size(), 3u);

  // Only tool traffic after the answer: resumed with the continue prompt.
  auto tool_tail = items;
  // Takes "two" off again, so no user message follows the answer.
  tool_tail.pop_back();
  tool_tail.push_back(tr::ToolCallRecord{"c", "shell", "{}"});
  tool_tail.push_back(tr::ToolResultRecord{"c", "shell", "ok", {}, false});
  // Trailing provider metadata must not turn the plan into a replay.
  tool_tail.push_back(tr::ProviderMetadata{});
  TurnPlan tools = plan_turn(true, continuity, request_of(tool_tail));
  EXPECT_EQ(text_of(tools.prompt), "Continue the current Kelvo turn.");
  EXPECT_EQ(tools.resume_session_id, "s-1");

  // A blank new message replays everything to a fresh session.
  auto blank = items;
  blank.back() = tr::UserMessage{"   ", {}};
  TurnPlan replay = plan_turn(true, continuity, request_of(blank));
  EXPECT_FALSE(replay.resume_session_id);
  // The replay has an assistant item, so the prefixes appear, and the three spaces are kept as
  // they were written.
  EXPECT_EQ(text_of(replay.prompt), "[User]\none\n\n[Assistant]\nanswer\n\n[User]\n   ");

  // An edited earlier item no longer matches what the session saw.
  auto edited = items;
  // The stored fingerprint was made from "one", so changing the first item breaks the match at the
  // very start, although the later items are the same.
  edited[0] = tr::UserMessage{"one!", {}};
  EXPECT_FALSE(plan_turn(true, continuity, request_of(edited)).resume_session_id);

  // Switched off, nothing is resumed whatever is stored.
  EXPECT_FALSE(plan_turn(false, continuity, request_of(items)).resume_session_id);

  // A blank committed id forgets the session.
  commit_session(continuity, "  ", second.fingerprints);
  // Three valid fingerprints were passed with the blank id, and they are dropped too, so the next
  // plan finds nothing to match.
  EXPECT_FALSE(continuity.session_id);
  EXPECT_TRUE(continuity.fingerprints.empty());
  EXPECT_FALSE(plan_turn(true, continuity, request_of(items)).resume_session_id);
}

TEST(PlanTurn, FingerprintsTellEveryFieldApart) {
  // Neighbouring items differ in a single respect: the kind (user or assistant), the assistant's
  // optional second field, or the error flag of a tool result. Five items make ten pairs.
  const std::vector<tr::TranscriptItem> items{
      tr::UserMessage{"a", {}}, tr::AssistantMessage{"a", {}}, tr::AssistantMessage{"a", std::string("final")},
      tr::ToolResultRecord{"c", "n", "r", {}, false}, tr::ToolResultRecord{"c", "n", "r", {}, true}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A fingerprint from one round is compared with one computed in a later round, so equal items
    // must give equal values.
    EXPECT_EQ(fingerprint_item(items[i]), fingerprint_item(items[i]));
    for (std::size_t j = i + 1; j < items.size(); ++j) EXPECT_NE(fingerprint_item(items[i]), fingerprint_item(items[j]));
  }
}

}  // namespace
}  // namespace kelvo_ext_claude_code::continuity
