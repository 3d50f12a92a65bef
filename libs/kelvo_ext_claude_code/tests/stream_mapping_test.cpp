/*
 * Feeds hand-written client events to a StreamMapper and compares the complete list of inference
 * events that comes out, so a missing, extra or misplaced event fails a test as surely as a wrong
 * one. The mapper and the test share one SessionContinuity, through which the tests see which
 * session is remembered or forgotten. Usage counting and error redaction are checked as plain
 * functions. The last test runs the same mapping behind a channel and an asynchronous stream.
 */
#include "kelvo_ext_claude_code/stream_mapping.hpp"

#include <gtest/gtest.h>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"

namespace kelvo_ext_claude_code {
namespace {

using kelvo_base::Json;
namespace ce = client_event;

// One mapper with the continuity it writes to. The continuity has to be declared before the
// mapper, because members are initialised in declaration order and the mapper's initialiser reads
// it. The numbers 7 and 8 are the fingerprints that must turn up in the continuity after a result.
struct Round {
  std::shared_ptr<continuity::SessionContinuity> continuity = std::make_shared<continuity::SessionContinuity>();
  StreamMapper mapper{continuity, {7, 8}};

  // Flattens what the mapper returns for each event into one list. The mapper keeps its state
  // between calls, so a test can feed the same Round twice to check what an earlier event left
  // behind. With end set, on_end runs after the last event, as when the stream closes.
  std::vector<ie::InferenceEvent> feed(std::vector<ClientEvent> events, bool end = false) {
    std::vector<ie::InferenceEvent> out;
    for (auto& e : events) {
      for (auto& m : mapper.on(std::move(e))) out.push_back(std::move(m));
    }
    if (end) {
      for (auto& m : mapper.on_end()) out.push_back(std::move(m));
    }
    return out;
  }
};

// The item is built by assistant_segment_item, so these tests fix its text and its place in the
// order, not its inner shape.
ie::InferenceEvent segment(const std::string& text) { return ie::OutputItemCompleted{assistant_segment_item(text)}; }
ie::InferenceEvent delta(const std::string& text) { return ie::MessageDelta{text, std::nullopt}; }

TEST(StreamMapping, RepeatedTextIsReportedOnce) {
  // A retried request starts the message again and repeats its text.
  for (const auto& repeat : {std::vector<std::string>{"Hello"}, std::vector<std::string>{"Hel", "lo"}}) {
    // Each repeat needs a new mapper, since the text already seen is part of its state.
    Round round;
    std::vector<ClientEvent> events{ce::MessageStart{}, ce::TextDelta{"Hel"}, ce::TextDelta{"lo"}, ce::MessageStart{}};
    for (const auto& piece : repeat) events.push_back(ce::TextDelta{piece});
    events.push_back(ce::AssistantMessage{"Hello", std::nullopt, "s", "end_turn"});
    // The replay yields nothing, whether "Hello" comes whole or as "Hel" and "lo": it is matched
    // by text, not by piece. The closing message adds only the segment, because its text was
    // already streamed.
    EXPECT_EQ(round.feed(std::move(events)), (std::vector<ie::InferenceEvent>{delta("Hel"), delta("lo"), segment("Hello")}));
  }
  // After the repetition has caught up, new text goes on; a replay that
  // parts from the old text is new text too.
  Round caught_up;
  // The second "Hi" is swallowed and " there" goes beyond the old text, so it passes. After the
  // next restart "Ho" differs from "Hi there" at its second character and is reported whole, not
  // just as "o".
  EXPECT_EQ(caught_up.feed({ce::TextDelta{"Hi"}, ce::MessageStart{}, ce::TextDelta{"Hi"}, ce::TextDelta{" there"},
                            ce::MessageStart{}, ce::TextDelta{"Ho"}}),
            (std::vector<ie::InferenceEvent>{delta("Hi"), delta(" there"), delta("Ho")}));
  // Without a restart nothing is taken for a repetition: text that equals
  // the message's beginning is new text.
  Round bold;
  // The only MessageStart comes before any text, so the second "**" passes although the message
  // began with the same characters.
  EXPECT_EQ(bold.feed({ce::MessageStart{}, ce::TextDelta{"**"}, ce::TextDelta{"Plan"}, ce::TextDelta{"**"},
                       ce::TextDelta{" **"}, ce::AssistantMessage{"**Plan** **", std::nullopt, "s", "end_turn"}}),
            (std::vector<ie::InferenceEvent>{delta("**"), delta("Plan"), delta("**"), delta(" **"), segment("**Plan** **")}));
}

TEST(StreamMapping, WholeMessagesOnlyWithoutDeltas) {
  // The first message had no deltas, so its text is reported as a delta and then as a segment. For
  // the second, "x" was streamed, so the segment holds just "x" and the longer text of the whole
  // message is not used.
  Round round;
  auto out = round.feed({ce::AssistantMessage{"all at once", std::nullopt, "s", "end_turn"}, ce::TextDelta{"x"},
                         ce::AssistantMessage{"x and more", std::nullopt, "s", "end_turn"}});
  EXPECT_EQ(out, (std::vector<ie::InferenceEvent>{delta("all at once"), segment("all at once"), delta("x"), segment("x")}));
}

TEST(StreamMapping, ToolsOfTheSystemExternalServersAndClaudeCode) {
  Round round;
  // The call to mcp__kelvo__Bash and its input delta leave no trace in the output. The call h1 is
  // announced three times and answered once, yet gives one start and one completion, with the
  // empty arguments it had until then; the input that arrives after its result is dropped.
  auto out = round.feed({
      ce::TextDelta{"before"},
      ce::ToolUse{"k1", "mcp__kelvo__Bash", Json::object()},
      ce::ToolInputDelta{"k1", "{\"co"},
      ce::ToolUse{"h1", "mcp__docs__search", Json::object()},
      ce::ToolUse{"h1", "mcp__docs__search", Json::object()},
      ce::ToolResult{"h1", false, Json("found")},
      ce::ToolUse{"h1", "mcp__docs__search", Json{{"q", "x"}}},
      ce::ToolUse{"h2", "mcp__docs__fetch", Json{{"u", 1}}},
      ce::ToolUse{"t1", "Bash", Json::object()},
      ce::ToolInputDelta{"t1", "{}"},
      ce::ToolUse{"t1", "Bash", Json{{"command", "ls"}}},
      ce::ToolResult{"t1", true, std::nullopt},
      ce::ToolUse{"h3", "mcp__docs__slow", Json::object()},
      ce::Result{std::nullopt, "s-9", "end_turn"},
  });
  // The text before the tools is closed as a segment ahead of the first tool event. For t1 the
  // arguments of the second ToolUse count, and its result becomes provider metadata, with null
  // standing in for the absent content. The result of h1 is not passed on.
  const std::vector<ie::InferenceEvent> expected{
      delta("before"),
      segment("before"),
      ie::HostedToolCallStarted{"h1", "mcp__docs__search"},
      ie::HostedToolCallCompleted{"h1", "mcp__docs__search", "{}"},
      ie::HostedToolCallStarted{"h2", "mcp__docs__fetch"},
      ie::HostedToolCallCompleted{"h2", "mcp__docs__fetch", "{\"u\":1}"},
      ie::ToolCallDelta{"t1", "{}"},
      ie::ToolCallCompleted{"t1", "Bash", "{\"command\":\"ls\"}"},
      ie::ProviderMetadata{Json{{"provider", "claude-code"},
                                {"toolResult", Json{{"toolUseId", "t1"}, {"isError", true}, {"content", Json()}}}}},
      ie::HostedToolCallStarted{"h3", "mcp__docs__slow"},
      ie::HostedToolCallCompleted{"h3", "mcp__docs__slow", "{}"},
      ie::CompletionMetadata{"end_turn", "s-9"},
  };
  EXPECT_EQ(out, expected);
  EXPECT_EQ(round.continuity->session_id, "s-9");
  EXPECT_EQ(round.continuity->fingerprints, (std::vector<std::uint64_t>{7, 8}));
  // After the result, text and messages are ignored.
  EXPECT_TRUE(round.feed({ce::TextDelta{"late"}, ce::AssistantMessage{"late", std::nullopt, "s", "x"}}, true).empty());
}

TEST(StreamMapping, UsageCounts) {
  struct Case {
    Json usage;
    std::optional<ie::TokenUsage> expected;
  };
  // Cached input is counted on top of input_tokens: 10 + 90 = 100 prompt tokens, 105 with the 5 of
  // output, and a hit rate of 90 / 100.
  ie::TokenUsage cached;
  cached.prompt_tokens = 100;
  cached.completion_tokens = 5;
  cached.total_tokens = 105;
  cached.cached_prompt_tokens = 90;
  cached.cache_hit_rate = 0.9;
  // The string "12" is read as a number, while -3 and "+x" give no output count, so the total is
  // the prompt alone.
  ie::TokenUsage text_counts;
  text_counts.prompt_tokens = 12;
  text_counts.total_tokens = 12;
  text_counts.cache_hit_rate = 0.0;
  // The fraction 3.5 is cut to 3. The total stays at the largest 32-bit value, where 4294967295 +
  // 3 would otherwise wrap round to 2.
  ie::TokenUsage saturated;
  saturated.prompt_tokens = 4294967295u;
  saturated.completion_tokens = 3;
  saturated.total_tokens = 4294967295u;
  saturated.cache_hit_rate = 0.0;
  // The last two rows give no usage at all: a zero count beside an unknown key, and 4294967296,
  // which is one past the 32-bit range and is refused rather than clamped.
  const std::vector<Case> cases = {
      {Json{{"input_tokens", 10}, {"cache_read_input_tokens", 90}, {"output_tokens", 5}}, cached},
      {Json{{"input_tokens", "12"}, {"output_tokens", -3}, {"outputTokens", "+x"}}, text_counts},
      {Json{{"input_tokens", 4294967295u}, {"inputTokens", 7.9}, {"completion_tokens", 3.5}}, saturated},
      {Json{{"input_tokens", 0}, {"other", 5}}, std::nullopt},
      {Json{{"input_tokens", 4294967296u}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_from_response(c.usage), c.expected) << kelvo_base::to_json_string(c.usage);
  EXPECT_EQ(usage_from_response(std::nullopt), std::nullopt);
}

TEST(StreamMapping, ContextTokensAndSessionsAtTheEnd) {
  Round round;
  auto out = round.feed({ce::AssistantMessage{"hi", Json{{"input_tokens", 40}, {"output_tokens", 2}}, "s-1", "end_turn"},
                         ce::Result{Json{{"input_tokens", 50}, {"output_tokens", 4}}, " ", std::nullopt}});
  // An assertion that stops the test, because the next lines index into the list.
  ASSERT_EQ(out.size(), 5u);
  // The context size comes from the last message, 40 + 2, and not from the 50 + 4 of the result.
  EXPECT_EQ(std::get<ie::TokenUsage>(out[3]).context_tokens, 42u);
  // The result brings a blank session id and no stop reason, so both values seen with the message
  // stay in force.
  EXPECT_EQ(std::get<ie::CompletionMetadata>(out[4]), (ie::CompletionMetadata{"end_turn", "s-1"}));
  EXPECT_EQ(round.continuity->session_id, "s-1");

  // A reset forgets the session at once and again at the result.
  Round reset;
  reset.continuity->session_id = "old";
  auto reset_out = reset.feed({ce::ConversationReset{"c-2", "s-2"}});
  EXPECT_FALSE(reset.continuity->session_id);
  EXPECT_EQ(reset_out, (std::vector<ie::InferenceEvent>{ie::ProviderMetadata{
                           Json{{"provider", "claude-code"},
                                {"conversationReset", Json{{"newConversationId", "c-2"}, {"sessionId", "s-2"}}}}}}));
  // The result names a session, and the stream closes too, but the earlier reset still keeps the
  // mapper from storing it.
  reset.feed({ce::Result{std::nullopt, "s-2", "end_turn"}}, true);
  EXPECT_FALSE(reset.continuity->session_id);

  // An error fails the round, the stream goes on; the session is forgotten.
  Round failing;
  failing.continuity->session_id = "old";
  // The failure text passes through the redaction, which takes "Bearer" and its token out as one
  // piece.
  EXPECT_EQ(failing.feed({ce::Error{"401 Bearer sk-abc123 rejected"}}),
            (std::vector<ie::InferenceEvent>{ie::InferenceFailure{"401 [redacted] rejected"}}));
  EXPECT_FALSE(failing.continuity->session_id);

  // Closed before anything: no Completed; closed after a message: Completed
  // with what was seen.
  Round silent;
  EXPECT_TRUE(silent.feed({}, true).empty());
  Round cut;
  auto cut_out = cut.feed({ce::AssistantMessage{"partial", std::nullopt, "s-3", "max_tokens"}}, true);
  EXPECT_EQ(cut_out.back(), (ie::InferenceEvent{ie::CompletionMetadata{"max_tokens", "s-3"}}));
  // Closing the stream without a result still stores the session that the message carried, so the
  // round can be resumed.
  EXPECT_EQ(cut.continuity->session_id, "s-3");
}

TEST(StreamMapping, RedactsCredentials) {
  EXPECT_EQ(redact_error("set ANTHROPIC_API_KEY or CLAUDE_CODE_OAUTH_TOKEN"), "set [redacted] or [redacted]_OAUTH_TOKEN");
  EXPECT_EQ(redact_error("Bearer abc def Bearer  x"), "[redacted] def [redacted] x");
  // A token with no space after it is removed up to the end of the text.
  EXPECT_EQ(redact_error("ends with Bearer tok"), "ends with [redacted]");
}

TEST(StreamMapping, TheStreamReadsTheChannelAndAnAbandonedReadLosesNothing) {
  kelvo_base::Runtime runtime;
  auto [tx, rx] = kelvo_base::unbounded_channel<ClientEvent>();
  auto continuity = std::make_shared<continuity::SessionContinuity>();
  auto stream = map_stream_events(std::move(rx), continuity, {1});
  // The sender is a by-value parameter, so the coroutine's frame owns it and can drop it halfway
  // through. The stream is only borrowed and has to outlive block_on.
  auto events = runtime.block_on([](kelvo_api::inference_engine::InferenceEventStream& stream,
                                    kelvo_base::UnboundedSender<ClientEvent> tx) -> kelvo_base::Task<std::vector<ie::InferenceEvent>> {
    std::vector<ie::InferenceEvent> out;
    // Nothing sent yet: the read is abandoned.
    auto first = co_await kelvo_base::select(stream.next(), kelvo_base::sleep(std::chrono::milliseconds(5)));
    // Index 1 means the sleep won, so the pending read was dropped. Whatever that read had
    // registered must not swallow the events sent next.
    EXPECT_EQ(first.index(), 1u);
    // Both events are sent before the next read starts. Moving the sender into the inner scope
    // then destroys it, which closes the channel while the events are still to be read.
    tx.send(ce::TextDelta{"a"});
    tx.send(ce::Result{std::nullopt, "s", "end_turn"});
    { auto drop = std::move(tx); }
    while (auto event = co_await stream.next()) out.push_back(std::move(*event));
    co_return out;
  }(*stream, std::move(tx)));
  // The channel closes after the result, and that adds no second completion.
  EXPECT_EQ(events, (std::vector<ie::InferenceEvent>{delta("a"), ie::CompletionMetadata{"end_turn", "s"}}));
  EXPECT_EQ(continuity->session_id, "s");
}

}  // namespace
}  // namespace kelvo_ext_claude_code
