// Turn tracking: hook events into items and events, the transcript's
// usage, and the completion rules on an injected clock.
#include "kelvo_ext_claude_code_backend/turn.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code_backend::turn {
namespace {

namespace ev = be::backend_event;
namespace item = be::history_item;
namespace he = hooks::event;
using kelvo_base::Json;
using std::chrono::milliseconds;

std::string agent_text(const ActiveTurn& t) {
  for (const auto& i : t.turn().items) {
    if (auto* a = std::get_if<item::Agent>(&i)) return a->text;
  }
  return "<none>";
}

be::BackendTerminalFrame frame_of(std::vector<std::string> lines) {
  be::BackendTerminalFrame f;
  f.lines = std::move(lines);
  return f;
}

// The input box always counts as empty here, so the completion tests vary only ready and busy.
screen::Composer composer(bool ready, bool busy = false) {
  screen::Composer c;
  c.ready = ready;
  c.busy = busy;
  c.empty = true;
  return c;
}

class TurnTest : public ::testing::Test {
 protected:
  // Tests pass t0 plus an offset as the current time, so waits are simulated without sleeping. It
  // must stay above turn, whose initializer reads it.
  Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  ActiveTurn turn{"t1", "hello", t0};
  EventQueue events;
};

TEST_F(TurnTest, DisplayedMessagesJoinWithABlankLineAndRepeatsAreIgnored) {
  EXPECT_EQ(std::get<item::User>(turn.turn().items[0]).id, "t1-user");
  turn.observe(he::MessageDisplay{"m1", 0, "Hi"}, events);
  // Same message id and index as the line before, so it adds neither text nor an event: four
  // displays give three events.
  turn.observe(he::MessageDisplay{"m1", 0, "Hi"}, events);
  turn.observe(he::MessageDisplay{"m1", 1, " there"}, events);
  turn.observe(he::MessageDisplay{"m2", 0, "Next"}, events);
  EXPECT_EQ(agent_text(turn), "Hi there\n\nNext");
  EXPECT_EQ(events.size(), 3u);
  // Differs from the text collected so far only in whitespace, and must not show up as a second
  // answer.
  turn.observe(he::Stop{std::string("Hi there Next")}, events);
  EXPECT_EQ(agent_text(turn), "Hi there\n\nNext");  // not added again
  EXPECT_EQ(std::get<item::Agent>(turn.turn().items[1]).id, "t1-agent-final_answer");
}

TEST_F(TurnTest, StopOutcomes) {
  // With no displayed message before it, the text carried by Stop becomes the answer itself.
  turn.observe(he::Stop{std::string("only answer")}, events);
  EXPECT_EQ(agent_text(turn), "only answer");
  ActiveTurn failing("t2", "p", t0);
  failing.observe(he::StopFailure{std::nullopt, std::nullopt}, events);
  auto ready = composer(true);
  // check_completion gives nullopt while the turn goes on, "completed" on success and otherwise
  // the failure text. Even a reported failure waits for the composer to stay ready, so this first
  // look ends nothing and the one 300 ms later does.
  EXPECT_EQ(failing.check_completion(frame_of({}), ready, events, t0), std::nullopt);
  EXPECT_EQ(failing.check_completion(frame_of({}), ready, events, t0 + milliseconds(300)),
            "Claude Code reported an API failure");
}

TEST_F(TurnTest, ToolResultsWithoutAStartAndLongOutput) {
  // No PreToolUse came first, so the start is made up from the result. Consumers still get a start
  // and completion pair, with the input left empty because it is unknown.
  turn.observe(he::PostToolUse{"Read", "tu1", Json(std::string(40000, 'a'))}, events);
  ASSERT_EQ(events.size(), 2u);
  const auto& started = std::get<ev::ToolStarted>(events[0]);
  EXPECT_EQ(started.call_id, "tu1");
  EXPECT_FALSE(started.input);
  const auto& done = std::get<ev::ToolCompleted>(events[1]);
  // The first 32768 of the 40000 characters are kept, and the ellipsis comes on top of that limit.
  EXPECT_EQ(*done.summary, std::string(32768, 'a') + "\u2026");
  EXPECT_FALSE(done.failed);
  // JSON that isn't a string is shown in its compact serialized form, whereas a string is taken as
  // it is, without quotes.
  EXPECT_EQ(tool_text(Json{{"a", 1}}), R"({"a":1})");
  // A cut never splits a character.
  EXPECT_EQ(tool_text(Json(std::string(32767, 'a') + "\u00e9")), std::string(32767, 'a') + "\u2026");

  turn.observe(he::PreToolUse{"Bash", "tu2", Json{{"command", "ls"}}}, events);
  // Closing with a reason fails the turn and interrupts only the tool still running: tu1 already
  // has its result and stays completed, while tu2 has none.
  turn.close("Claude Code exited during the turn");
  EXPECT_EQ(turn.turn().status, "failed");
  EXPECT_EQ(std::get<item::Tool>(turn.turn().items[1]).status, "completed");
  EXPECT_EQ(std::get<item::Tool>(turn.turn().items[2]).status, "interrupted");
  EXPECT_TRUE(turn.turn().completed_at);
}

TEST_F(TurnTest, CompletionWaitsForASteadyIdleComposer) {
  const auto frame = frame_of({"x"});
  // The frame given at admission is the baseline: only lines absent from it can later count as the
  // answer.
  turn.admitted(frame, std::nullopt, t0);
  EXPECT_FALSE(turn.check_completion(frame, composer(false, true), events, t0));
  EXPECT_FALSE(turn.check_completion(frame, composer(true), events, t0 + milliseconds(100)));
  // A flicker restarts the wait.
  EXPECT_FALSE(turn.check_completion(frame, composer(false), events, t0 + milliseconds(600)));
  // Idle time counts from here, since the unready look at 600 ms threw away the start at 100 ms.
  // At 1300 ms only 600 ms have passed, which is too short; at 1400 ms it is 700. Without the
  // restart the turn would have ended at 1300.
  EXPECT_FALSE(turn.check_completion(frame, composer(true), events, t0 + milliseconds(700)));
  EXPECT_FALSE(turn.check_completion(frame, composer(true), events, t0 + milliseconds(1300)));
  // Seen busy, idle for over 650 ms, no hook text: the answer comes from a
  // new bullet line on the screen.
  const auto answered = frame_of({"x", "  \u25cf from the screen"});
  EXPECT_EQ(turn.check_completion(answered, composer(true), events, t0 + milliseconds(1400)), "completed");
  EXPECT_EQ(agent_text(turn), "from the screen");

  ActiveTurn silent("t3", "p", t0);
  silent.admitted(frame, std::nullopt, t0);
  silent.check_completion(frame, composer(false, true), events, t0);
  silent.check_completion(frame, composer(true), events, t0 + milliseconds(10));
  // Idle for 690 ms after being busy, so the wait is over, but the screen equals the baseline and
  // no hook brought text. That is an error, not an empty success.
  EXPECT_EQ(silent.check_completion(frame, composer(true), events, t0 + milliseconds(700)),
            "Claude Code returned without an observable response");

  ActiveTurn unconfirmed("t4", "p", t0);
  unconfirmed.admitted(frame, std::nullopt, t0);
  // Never seen busy, so an idle composer proves nothing about the prompt having been taken. A
  // second later it has been idle well past 650 ms, yet the turn ends with an error instead of
  // "completed".
  EXPECT_FALSE(unconfirmed.check_completion(frame, composer(true), events, t0 + std::chrono::seconds(25)));
  EXPECT_EQ(unconfirmed.check_completion(frame, composer(true), events, t0 + std::chrono::seconds(26)),
            "Claude Code did not confirm the submitted prompt");
}

TEST_F(TurnTest, WorkingStatusIsReportedOnChange) {
  screen::Composer busy = composer(false, true);
  busy.status = "Thinking\u2026";
  turn.check_completion(frame_of({}), busy, events, t0);
  // An identical status on the second look queues nothing, so polling doesn't flood the queue.
  turn.check_completion(frame_of({}), busy, events, t0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::ProviderMetadata>(events[0]).metadata.at("claude_code_working_status"),
            Json("Thinking\u2026"));
}

TEST(UsageCursor, CountsWholeMainLinesAndReplacesRepeatedMessages) {
  kelvo_base::testing::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  std::ofstream(path) << R"({"type":"assistant","message":{"id":"old","usage":{"input_tokens":99,"output_tokens":1}}})"
                      << "\n";
  Clock::time_point t0{};
  ActiveTurn turn("t", "p", t0);
  EventQueue events;
  // Admission sets the reading position to the current end of the transcript, which keeps the 99
  // tokens of "old" out of this turn.
  turn.admitted(be::BackendTerminalFrame{}, path, t0);  // only what follows counts
  std::ofstream out(path, std::ios::app);
  // Builds one assistant line; extra goes in between the type and the message, so it must start
  // with its own comma.
  const auto line = [](const char* id, const char* usage, const char* extra = "") {
    return std::string(R"({"type":"assistant")") + extra + R"(,"message":{"id":")" + id + R"(","usage":)" + usage +
           "}}";
  };
  // Only m1 counts from this batch: 10 + 30 cached gives 40 prompt tokens, plus 5 output makes 45,
  // and 30 / 40 is the 0.75 hit rate. The sidechain and user lines are passed over, and the
  // all-zero message must not reset context_tokens to 0.
  out << line("m1", R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":30,)"
                    R"("output_tokens_details":{"thinking_tokens":2}})")
      << "\n"
      << line("side", R"({"input_tokens":7,"output_tokens":7})", R"(,"isSidechain":true)") << "\n"
      << R"({"type":"user","message":{"id":"u","usage":{"input_tokens":1,"output_tokens":1}}})" << "\n"
      << line("zero", R"({"input_tokens":0,"output_tokens":0})") << "\n";
  const std::string torn = line("m2", R"({"input_tokens":1,"output_tokens":1})");
  // Flushed because observe_usage reads the file by path and would not see text still in this
  // stream's buffer. The 20 characters without a line feed must be left for a later read, not
  // consumed or rejected.
  out << torn.substr(0, 20) << std::flush;
  turn.observe_usage(path, events);
  ASSERT_TRUE(turn.turn().usage);
  EXPECT_EQ(turn.turn().usage->prompt_tokens, 40u);
  EXPECT_EQ(turn.turn().usage->cached_prompt_tokens, 30u);
  EXPECT_EQ(turn.turn().usage->total_tokens, 45u);
  EXPECT_EQ(turn.turn().usage->cache_hit_rate, 0.75);
  EXPECT_EQ(turn.turn().usage->context_tokens, 45u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(Json(std::get<ev::ProviderMetadata>(events[0]).metadata)),
            R"({"usage":{"output_tokens_details":{"thinking_tokens":2}}})");
  // The torn line counts once its line feed arrives; a new copy of m1
  // replaces the old one in its place.
  out << torn.substr(20) << "\n" << line("m1", R"({"input_tokens":20,"output_tokens":5})") << "\n" << std::flush;
  turn.observe_usage(path, events);
  // New m1 plus m2: 20 + 1 prompt and 5 + 1 output tokens. Adding the second m1 to the first
  // instead would count the same message twice.
  EXPECT_EQ(turn.turn().usage->prompt_tokens, 21u);
  EXPECT_EQ(turn.turn().usage->completion_tokens, 6u);
  // m1 keeps its first place although its new copy was written after m2, so m2 is still last and
  // gives 1 + 1. Moving m1 to the end would give 25.
  EXPECT_EQ(turn.turn().usage->context_tokens, 2u);  // the last message's
  const std::size_t seen = events.size();
  turn.observe_usage(path, events);
  EXPECT_EQ(events.size(), seen);  // nothing new, nothing queued
}

}  // namespace
}  // namespace kelvo_ext_claude_code_backend::turn
