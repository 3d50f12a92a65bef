// The pure readers and mappers: model references and thinking levels, Pi's
// usage, tool output deltas, message content, dialogs and message commands.
#include <gtest/gtest.h>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_pi_backend/commands.hpp"
#include "kelvo_ext_pi_backend/dialog.hpp"
#include "kelvo_ext_pi_backend/events.hpp"
#include "kelvo_ext_pi_backend/models.hpp"

namespace kelvo_ext_pi_backend {
namespace {

namespace ev = kelvo_api::backend::backend_event;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::testing::error_of;

// Shared by the rows where no provider and model pair can be formed, so a change of wording is
// made in one place.
constexpr const char* kUsage = "Pi models must be specified as <provider>/<model-id> or pi/<provider>/<model-id>";

// Success and failure are folded into one string, so a single comparison per row covers both the
// split result and the exact error text.
TEST(PiModelSpecTest, ParsesEveryAcceptedFormAndRefusesTheRest) {
  struct Case {
    const char* text;
    // The provider to use when the text names only a model. Blank or unrecognised hints do not
    // help, as the rows with "  " and "unknown" show.
    std::optional<std::string> hint;
    const char* expected;  // "provider|model" or the error
  };
  // A leading "pi" is dropped and spaces around the parts are trimmed. Names of other backends are
  // refused, with "claude_code" reported as "claude-code". In "openrouter/openai/gpt-x" the first
  // part is no backend, so it is the provider and the rest, slash included, is the model.
  // "pi/anthropic" leaves one part after the prefix and fails.
  const Case cases[] = {
      {"pi/anthropic/claude-x", std::nullopt, "anthropic|claude-x"},
      {"  Pi / anthropic / claude-x  ", std::nullopt, "anthropic|claude-x"},
      {"anthropic/claude-x", std::nullopt, "anthropic|claude-x"},
      {"claude-x", "anthropic", "anthropic|claude-x"},
      {"claude-x", "unknown", kUsage},
      {"claude-x", "  ", kUsage},
      {"claude-x", std::nullopt, kUsage},
      {"   ", std::nullopt, kUsage},
      {"pi/anthropic", std::nullopt, kUsage},
      {"anthropic/", std::nullopt, kUsage},
      {"pi/pi/x", std::nullopt, "Pi model reference must not duplicate backend prefix: \"pi/pi/x\""},
      {"codex/openai/gpt-x", std::nullopt, "Pi backend cannot run model for backend \"codex\""},
      {"claude_code/a/b", std::nullopt, "Pi backend cannot run model for backend \"claude-code\""},
      {"openrouter/openai/gpt-x", std::nullopt, "openrouter|openai/gpt-x"},
  };
  for (const Case& c : cases) {
    // Names the row's text in any failure, since all rows share the same EXPECT_EQ.
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      auto [provider, model] = parse_model_spec(c.text, c.hint);
      got = provider + "|" + model;
    } catch (const kelvo_base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PiModelSpecTest, ThinkingLevelsFollowReasoningAndTheLevelMap) {
  using Levels = std::vector<std::string>;
  // A model without reasoning still offers one level, "off", so the list is not empty.
  EXPECT_EQ(model_thinking_levels(parse_json(R"({"reasoning":false})")), Levels{"off"});
  EXPECT_EQ(model_thinking_levels(parse_json(R"({"reasoning":true})")),
            (Levels{"off", "minimal", "low", "medium", "high"}));
  // The map edits the default five levels: null takes "minimal" out, and a string adds "max",
  // which is not there by default.
  EXPECT_EQ(model_thinking_levels(parse_json(R"({"reasoning":true,"thinkingLevelMap":{"minimal":null,"max":"m"}})")),
            (Levels{"off", "low", "medium", "high", "max"}));
  // Only adding by a string is honoured here: the number 1 for "xhigh" leaves the default list as
  // it was.
  EXPECT_EQ(model_thinking_levels(parse_json(R"({"reasoning":true,"thinkingLevelMap":{"xhigh":1}})")),
            (Levels{"off", "minimal", "low", "medium", "high"}));
  // Both parts are trimmed before they are joined with a slash.
  EXPECT_EQ(model_id(parse_json(R"({"provider":" openai ","id":" gpt "})")), "openai/gpt");
  // A provider of spaces is empty after trimming and counts as missing. The numeric ID below is
  // likewise refused and not turned into text.
  EXPECT_EQ(error_of([] { model_id(parse_json(R"({"provider":" ","id":"x"})")); }),
            "Pi did not report a model provider");
  EXPECT_EQ(error_of([] { model_id(parse_json(R"({"provider":"p","id":7})")); }), "Pi did not report a model ID");
}

// Pi counts cached input apart from `input`, while the mapped prompt count includes it: 10 + 30
// read + 2 written = 42. The hit rate is the cached part of that sum, 30 / 42.
TEST(PiEventMappingTest, UsageFromPiCounts) {
  auto usage = tokens(parse_json(R"({"input":10,"output":5,"cacheRead":30,"cacheWrite":2,"totalTokens":47})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->prompt_tokens, 42u);
  EXPECT_EQ(usage->completion_tokens, 5u);
  EXPECT_EQ(usage->total_tokens, 47u);
  EXPECT_EQ(usage->cached_prompt_tokens, 30u);
  EXPECT_EQ(usage->cache_creation_prompt_tokens, 2u);
  EXPECT_EQ(usage->reasoning_tokens, 0u);
  EXPECT_EQ(usage->context_tokens, 47u);
  EXPECT_DOUBLE_EQ(*usage->cache_hit_rate, 30.0 / 42.0);

  // An input count without totalTokens is not enough for a usage record; the next case has the
  // total and gets one.
  EXPECT_FALSE(tokens(parse_json(R"({"input":10})")));
  // Negative and fractional counts read as 0 and do not fail the record. The prompt sum is then 0,
  // so there is no hit rate, which would otherwise divide by zero.
  auto total_only = tokens(parse_json(R"({"totalTokens":9,"input":-3,"output":1.5})"));
  ASSERT_TRUE(total_only);
  EXPECT_EQ(total_only->prompt_tokens, 0u);
  EXPECT_EQ(total_only->completion_tokens, 0u);
  EXPECT_FALSE(total_only->cache_hit_rate);
  // Counts saturate at the 32-bit maximum, 4294967295. That holds for a single value that is too
  // large and for the sum of two values that each fit, which must not wrap round.
  auto clamped = tokens(parse_json(R"({"totalTokens":99999999999,"input":4294967295,"cacheRead":4294967295})"));
  EXPECT_EQ(clamped->total_tokens, 4294967295u);
  EXPECT_EQ(clamped->prompt_tokens, 4294967295u);
}

// Pi repeats the whole output so far in each update, and the turn must pass on only what is new.
TEST(PiEventMappingTest, ToolOutputIsSentAsDeltas) {
  EventQueue events;
  Turn turn("t1");
  auto feed = [&](const char* text) { turn.ingest(parse_json(text), events); };
  feed(R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":{"cmd":"ls"}})");
  feed(R"({"type":"tool_execution_update","toolCallId":"c1","partialResult":{"content":[{"type":"text","text":"ab"}]}})");
  // Content may be a plain string as well as a list of blocks. "abcd" begins with the "ab" already
  // sent, so only "cd" goes out.
  feed(R"({"type":"tool_execution_update","toolCallId":"c1","partialResult":{"content":"abcd"}})");
  // "xy" does not continue "abcd", so no suffix can be cut and the new text is sent whole.
  feed(R"({"type":"tool_execution_update","toolCallId":"c1","partialResult":{"content":"xy"}})");
  // The final result equals the last update, so it adds no output event, only the completion with
  // its failure text.
  feed(R"({"type":"tool_execution_end","toolCallId":"c1","result":{"content":"xy"},"isError":true})");
  // A call ID that is not a string produces no event and, as the last check shows, no stored
  // output.
  feed(R"({"type":"tool_execution_start","toolCallId":7})");
  EventQueue expected{
      ev::ToolStarted{"c1", "bash", parse_json(R"({"cmd":"ls"})")},
      ev::ToolOutput{"c1", "ab"},
      ev::ToolOutput{"c1", "cd"},
      ev::ToolOutput{"c1", "xy"},
      ev::ToolCompleted{"c1", "Pi tool", "Tool failed", true},
  };
  EXPECT_EQ(events, expected);
  // The text remembered for comparing updates is dropped once the call ends, so finished calls do
  // not pile up in the turn.
  EXPECT_TRUE(turn.tool_outputs.empty());
}

// The status of a turn is decided when "agent_settled" arrives, from what the earlier messages
// left behind.
TEST(PiEventMappingTest, SettledTurnsReportUsageAndTheirStatus) {
  struct Case {
    std::vector<const char*> messages;
    const char* status;
  };
  const char* failed = R"({"type":"message_end","message":{"role":"assistant","stopReason":"error",)"
                       R"("errorMessage":"overloaded","usage":{"totalTokens":5}}})";
  const char* ok = R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop"}})";
  // A later good message clears an earlier error, so the second row is "completed". In the third
  // the abort outranks the recorded error. In the last the error comes from a retry that gave up,
  // without any failed message.
  const Case cases[] = {
      {{failed, R"({"type":"agent_settled"})"}, "Pi turn failed: overloaded"},
      {{failed, ok, R"({"type":"agent_settled"})"}, "completed"},
      {{failed, R"({"type":"agent_settled","aborted":true})"}, "interrupted"},
      {{R"({"type":"auto_retry_end","success":false,"finalError":"quota"})", R"({"type":"agent_settled"})"},
       "Pi turn failed: quota"},
  };
  for (const Case& c : cases) {
    EventQueue events;
    Turn turn("t1");
    bool ended = false;
    // `ended` keeps the result of the last ingest only, the one for "agent_settled", which has to
    // report the end of the turn.
    for (const char* m : c.messages) ended = turn.ingest(parse_json(m), events);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, because rows with token counts also queue a usage event.
    EXPECT_EQ(events.back(), (kelvo_api::backend::BackendEvent{ev::TurnCompleted{"t1", c.status}}));
  }
  EventQueue events;
  Turn turn("t1");
  turn.ingest(parse_json(failed), events);
  turn.ingest(parse_json(R"({"type":"agent_settled"})"), events);
  // Exactly two events: usage comes first, so a reader that stops at the completion has already
  // received it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::Usage>(events.front()));
}

TEST(PiEventMappingTest, TextRetriesCompactionAndSteeringMessages) {
  EventQueue events;
  Turn turn("t1");
  // One turn takes the messages in order, since some depend on what came before: the first user
  // message is the prompt that opened the turn, a later one is steering.
  const char* messages[] = {
      R"({"type":"message_start","message":{"role":"user","content":"first"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":""}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hm"}})",
      R"({"type":"message_start","message":{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image","mimeType":"image/png","data":"QUJD"},{"type":"text","text":"b"}]}})",
      R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"delayMs":500})",
      R"({"type":"summarization_retry_scheduled","attempt":-1,"maxAttempts":3})",
      R"({"type":"compaction_start","reason":"manual"})",
      R"({"type":"compaction_start","reason":"threshold"})",
      R"({"type":"compaction_end","reason":"threshold","aborted":true})",
      R"({"type":"compaction_end","reason":"overflow","result":{"tokensBefore":900,"estimatedTokensAfter":100}})",
  };
  for (const char* m : messages) turn.ingest(parse_json(m), events);
  kelvo_api::backend::BackendCompaction cancelled;
  cancelled.reason = "cancelled";
  kelvo_api::backend::BackendCompaction done;
  done.compacted = true;
  done.tokens_before = 900;
  done.tokens_after = 100;
  // Eleven messages give seven events. Silent are the opening user message, the empty thinking
  // delta, the retry with attempt -1 and the manual compaction start. In the steering message the
  // two texts are joined by a newline and the image becomes a data URL.
  EventQueue expected{
      ev::AgentDelta{"Hi"},
      ev::ReasoningDelta{"hm"},
      ev::UserMessageRecorded{"a\nb", {{"data:image/png;base64,QUJD"}}},
      ev::RetryScheduled{500, "Pi provider retry: transient error", 1, 3},
      ev::CompactionStarted{},
      ev::CompactionCompleted{cancelled},
      ev::CompactionCompleted{done},
  };
  EXPECT_EQ(events, expected);
  // The announced retry has not been ended by any later message, so the flag is still set.
  EXPECT_TRUE(turn.retrying);
}

TEST(PiDialogTest, UiActionsFromOneWayRequests) {
  namespace action = kelvo_api::backend::ui::action;
  using kelvo_api::backend::ui::BackendUiLevel;
  auto act = [](const char* text) { return ui_action(parse_json(text)); };
  // A notifyType without a level of its own, such as "success", falls back to Info.
  EXPECT_EQ(act(R"({"method":"notify","message":"m","notifyType":"success"})"),
            (kelvo_api::backend::BackendUiAction{action::Notice{BackendUiLevel::Info, "m"}}));
  EXPECT_EQ(act(R"({"method":"notify","message":"m","notifyType":"error"})"),
            (kelvo_api::backend::BackendUiAction{action::Notice{BackendUiLevel::Error, "m"}}));
  // Null lines are valid and give a widget without content, while the list below, holding a
  // number, gives no action at all.
  EXPECT_EQ(act(R"({"method":"setWidget","widgetKey":"w","widgetLines":null})"),
            (kelvo_api::backend::BackendUiAction{action::Widget{"w", std::nullopt, {}}}));
  EXPECT_FALSE(act(R"({"method":"setWidget","widgetKey":"w","widgetLines":[1]})"));
  // A status text that is not a string becomes an absent one, but the action for the key is still
  // produced.
  EXPECT_EQ(act(R"({"method":"setStatus","statusKey":"k","statusText":3})"),
            (kelvo_api::backend::BackendUiAction{action::Status{"k", std::nullopt}}));
  EXPECT_FALSE(act(R"({"method":"setTitle"})"));
  // A confirm needs an answer and so is not a one-way action; Dialog handles it.
  EXPECT_FALSE(act(R"({"method":"confirm","title":"x"})"));
}

TEST(PiDialogTest, AnswersAreCheckedAgainstTheDialogKind) {
  // One fixed time is handed to every parse, so deadlines can be checked exactly without sleeping.
  const auto now = std::chrono::steady_clock::now();
  Dialog confirm = Dialog::parse(
      parse_json(R"({"id":"d1","method":"confirm","title":"Deploy","message":"Continue?","timeout":1000})"), now);
  // Title and message are joined by a newline into one question, and a confirm offers exactly Yes
  // and No.
  EXPECT_EQ(confirm.event(),
            (kelvo_api::backend::BackendEvent{ev::QuestionsRequested{"d1", {{"answer", "Deploy\nContinue?", {"Yes", "No"}, std::nullopt}}}}));
  // The match is case-sensitive: "no" is refused although "No" is accepted below.
  EXPECT_EQ(error_of([&] { confirm.response("no"); }), "expected Yes or No");
  EXPECT_EQ(kelvo_base::to_json_string(confirm.response("No")), R"({"id":"d1","confirmed":false})");
  // No answer at all means cancelled, which Pi receives as a different field from a "No".
  EXPECT_EQ(kelvo_base::to_json_string(confirm.response(std::nullopt)), R"({"id":"d1","cancelled":true})");
  // The deadline itself counts as expired: 999 ms is still open, 1000 ms is not.
  EXPECT_FALSE(confirm.expired(now + std::chrono::milliseconds(999)));
  EXPECT_TRUE(confirm.expired(now + std::chrono::milliseconds(1000)));

  // The option 2 is not a string and is left out, so the valid answers are "a" and "b".
  Dialog select = Dialog::parse(parse_json(R"({"id":"d2","method":"select","options":["a",2,"b"]})"), now);
  EXPECT_EQ(std::get<Dialog::Select>(select.kind).options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of([&] { select.response("c"); }), "not a Pi dialog option");
  EXPECT_EQ(kelvo_base::to_json_string(select.response("b")), R"({"id":"d2","value":"b"})");

  Dialog input = Dialog::parse(parse_json(R"({"id":"d3","method":"input"})"), now);
  Dialog editor = Dialog::parse(parse_json(R"({"id":"d4","method":"editor","prefill":"p"})"), now);
  // The kinds differ here: a line break is refused for an input and kept for an editor.
  EXPECT_EQ(error_of([&] { input.response("a\nb"); }), "Pi input expects a single line");
  EXPECT_EQ(kelvo_base::to_json_string(editor.response("a\nb")), R"({"id":"d4","value":"a\nb"})");
  // Without a timeout in the request there is no deadline.
  EXPECT_FALSE(input.deadline);

  // The ID is what ties an answer to its dialog, so a request without one is refused while
  // parsing.
  EXPECT_EQ(error_of([&] { Dialog::parse(parse_json(R"({"method":"confirm"})"), now); }),
            "Pi extension dialog is missing its ID");
  EXPECT_EQ(error_of([&] { Dialog::parse(parse_json(R"({"id":"x","method":"pick"})"), now); }),
            "unsupported Pi extension dialog");
}

TEST(PiCommandsTest, MessagesWithImages) {
  using kelvo_api::backend::UserMessage;
  // Without images the "images" key is left out, not sent as an empty list.
  EXPECT_EQ(kelvo_base::to_json_string(commands::message_request("prompt", UserMessage{"hi", {}})),
            R"({"type":"prompt","message":"hi"})");
  // The data URL is taken apart: Pi wants the MIME type and the base64 payload as separate fields.
  EXPECT_EQ(kelvo_base::to_json_string(
                commands::message_request("steer", UserMessage{"hi", {{"data:image/png;base64,QUJD"}}})),
            R"({"type":"steer","message":"hi","images":[{"type":"image","data":"QUJD","mimeType":"image/png"}]})");
  // The checks go from the form of the URL to its MIME type to its payload. A data URL without
  // ";base64," already fails the first. "image/" has no subtype, and "text/plain" is well formed
  // but no image. In the last row the second ";base64," stays in the payload, where ";" and ","
  // are not base64 characters.
  const std::pair<const char*, const char*> bad[] = {
      {"https://example.com/a.png", "Pi images must be inline base64 data URLs"},
      {"data:image/png,QUJD", "Pi images must be inline base64 data URLs"},
      {"data:image/;base64,QUJD", "invalid Pi image MIME type"},
      {"data:image/p ng;base64,QUJD", "invalid Pi image MIME type"},
      {"data:text/plain;base64,QUJD", "invalid Pi image MIME type"},
      {"data:image/png;base64,", "invalid Pi image base64"},
      {"data:image/png;base64,QUJD;base64,QUJD", "invalid Pi image base64"},
  };
  for (const auto& [url, message] : bad) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_of([&] { commands::message_request("prompt", UserMessage{"x", {{url}}}); }), message);
  }
}

}  // namespace
}  // namespace kelvo_ext_pi_backend
