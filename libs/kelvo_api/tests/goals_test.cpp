/*
 * Checks thread goals: their JSON form, the events that carry them and the two validators for
 * objective and budget. One sample goal serves the writing, event and flattening tests, which
 * compare exact text and read it back. The goal uses camelCase keys while the events around it use
 * snake_case, and the tests fix both. Validators report by throwing, so a small helper turns the
 * outcome into a string.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "kelvo_api/goals.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_api::goals {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::parse_rfc3339;
using kelvo_base::to_json_string;

// The budget is left unset, which lets tests cover both the absent and the present case. The
// second timestamp has a fraction and an offset so that a writer that normalised to UTC or padded
// the digits would be noticed.
ThreadGoal sample_goal() {
  ThreadGoal g;
  g.thread_id = "t1";
  g.objective = "ship it";
  g.status = ThreadGoalStatus::UsageLimited;
  g.tokens_used = 1200;
  g.time_used_seconds = 90;
  g.created_at = parse_rfc3339("2024-01-01T00:00:00Z");
  g.updated_at = parse_rfc3339("2024-01-02T00:00:00.25-05:30");
  return g;
}

// Empty when the check passes, else its message.
template <class Check>
std::string failure_of(Check check) {
  // Only kelvo_base::Error is caught; another exception type would escape and fail the test.
  try {
    check();
    return "";
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
}

TEST(ThreadGoal, WrittenWithBudgetOnlyWhenPresent) {
  ThreadGoal g = sample_goal();
  EXPECT_EQ(to_json_string(g),
            R"({"threadId":"t1","objective":"ship it","status":"usageLimited","tokensUsed":1200,)"
            R"("timeUsedSeconds":90,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00.25-05:30"})");
  // Setting the budget adds tokenBudget between status and tokensUsed; without it the key is
  // missing rather than null.
  g.token_budget = 5000;
  const std::string text = to_json_string(g);
  EXPECT_EQ(text,
            R"({"threadId":"t1","objective":"ship it","status":"usageLimited","tokenBudget":5000,"tokensUsed":1200,)"
            R"("timeUsedSeconds":90,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00.25-05:30"})");
  EXPECT_EQ(from_json_text<ThreadGoal>(text), g);
}

TEST(ThreadGoal, ReaderRules) {
  // A null budget reads the same as a missing one, the counters default to 0 when their keys are
  // absent, and the unknown key resumeOnOpen is skipped.
  const ThreadGoal minimal = from_json_text<ThreadGoal>(
      R"({"threadId":"t","objective":"o","status":"active","tokenBudget":null,"resumeOnOpen":true,)"
      R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(minimal.tokens_used, 0);
  EXPECT_EQ(minimal.time_used_seconds, 0);
  EXPECT_FALSE(minimal.token_budget);

  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Both timestamps and the status are required, unlike the counters. 9223372036854775808 is 2^63,
  // one above the largest i64, so it must be refused and not wrap to a negative budget.
  const Case cases[] = {
      {"snake_case status", R"({"threadId":"t","objective":"o","status":"usage_limited","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "unknown variant `usage_limited`, expected one of `active`, `paused`, `blocked`, `usageLimited`, "
       "`budgetLimited`, `complete`"},
      {"missing status", R"({"threadId":"t","objective":"o","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `status`"},
      {"missing updatedAt", R"({"threadId":"t","objective":"o","status":"paused","createdAt":"2024-01-01T00:00:00Z"})",
       "missing field `updatedAt`"},
      {"duplicate key", R"({"threadId":"t","threadId":"t","objective":"o","status":"paused","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "duplicate field `threadId`"},
      {"budget beyond i64", R"({"threadId":"t","objective":"o","status":"paused","tokenBudget":9223372036854775808,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<ThreadGoal>(c.text);
      ADD_FAILURE() << c.name;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(ThreadGoalStatus, NamesAndDebugText) {
  // The three arrays are matched by index, so a new status has to be added at the same place in
  // each.
  const ThreadGoalStatus all[] = {ThreadGoalStatus::Active,       ThreadGoalStatus::Paused,
                                  ThreadGoalStatus::Blocked,      ThreadGoalStatus::UsageLimited,
                                  ThreadGoalStatus::BudgetLimited, ThreadGoalStatus::Complete};
  const char* json[] = {"\"active\"", "\"paused\"", "\"blocked\"", "\"usageLimited\"", "\"budgetLimited\"", "\"complete\""};
  const char* debug[] = {"Active", "Paused", "Blocked", "UsageLimited", "BudgetLimited", "Complete"};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(to_json_string(all[i]), json[i]);
    // A bare string has nothing to indent, so the pretty form equals the compact one.
    EXPECT_EQ(kelvo_base::to_json_pretty(all[i]), json[i]);
    EXPECT_EQ(from_json_text<ThreadGoalStatus>(json[i]), all[i]);
    EXPECT_EQ(debug_name(all[i]), debug[i]);
    std::ostringstream out;
    out << all[i];
    EXPECT_EQ(out.str(), debug[i]);
  }
}

TEST(GoalEvents, SnakeCaseAroundTheGoal) {
  const ThreadGoalUpdated updated{"t1", sample_goal(), parse_rfc3339("2024-01-03T00:00:00Z")};
  const std::string text = to_json_string(updated);
  EXPECT_EQ(text, R"({"thread_id":"t1","goal":)" + to_json_string(sample_goal()) +
                      R"(,"timestamp":"2024-01-03T00:00:00Z"})");
  // Shows the change of style in one string: thread_id outside, then the start of threadId inside
  // the goal.
  EXPECT_EQ(text.substr(0, 32), R"({"thread_id":"t1","goal":{"threa)");
  EXPECT_EQ(from_json_text<ThreadGoalUpdated>(text), updated);
  // An update without its goal is refused, although the thread id and the time are there.
  EXPECT_THROW(from_json_text<ThreadGoalUpdated>(R"({"thread_id":"t1","timestamp":"2024-01-03T00:00:00Z"})"),
               kelvo_base::JsonError);

  const ThreadGoalCleared cleared{"t1", parse_rfc3339("2024-01-03T00:00:00Z")};
  EXPECT_EQ(to_json_string(cleared), R"({"thread_id":"t1","timestamp":"2024-01-03T00:00:00Z"})");
  EXPECT_EQ(from_json_text<ThreadGoalCleared>(R"({"timestamp":"2024-01-03T00:00:00Z","x":1,"thread_id":"t1"})"),
            cleared);
  EXPECT_THROW(from_json_text<ThreadGoalCleared>(R"({"thread_id":"t1"})"), kelvo_base::JsonError);
}

TEST(ThreadGoalFlattened, ReadsAndWritesInline) {
  // A record that embeds the goal flattened adds its own keys to the goal's.
  kelvo_base::JsonObject saved;
  // Adds the goal's keys to an object the caller already has, instead of producing a nested
  // object, so further keys can follow at the same level.
  kelvo_base::JsonCodec<ThreadGoal>::write_fields(sample_goal(), saved);
  saved.push_back_new("resumeOnOpen", true);
  const std::string text = kelvo_base::to_json_string(kelvo_base::Json(saved));
  EXPECT_EQ(text.substr(0, 12), R"({"threadId":)");
  // Reading the goal back from the larger object works because the reader skips keys it does not
  // know, here resumeOnOpen.
  EXPECT_EQ(from_json_text<ThreadGoal>(text), sample_goal());
}

TEST(ValidateThreadGoalObjective, TrimsAndCountsCharacters) {
  const std::string empty = "goal objective cannot be empty";
  const std::string too_long = "goal objective cannot exceed 4000 characters";
  struct Case {
    const char* name;
    std::string objective;
    std::string error;
  };
  // Trimming comes before both checks. The row with spaces has 3 + 4000 + 1 = 4004 characters and
  // passes, since 4000 remain. The limit counts characters and not bytes: 4000 two-byte letters
  // take 8000 bytes and are still accepted. Unicode spaces are trimmed too, so a text made of them
  // counts as empty.
  const Case cases[] = {
      {"empty", "", empty},
      {"only white space", " \n\t\r\n  ", empty},
      {"only Unicode white space", "\u3000\u00a0\u2029", empty},
      {"words with spaces around", "  fix the build  ", ""},
      {"4000 ASCII", std::string(4000, 'a'), ""},
      {"4001 ASCII", std::string(4001, 'a'), too_long},
      {"4000 ASCII inside spaces", "   " + std::string(4000, 'a') + "\n", ""},
      {"4000 two-byte characters", [] { std::string s; for (int i = 0; i < 4000; ++i) s += "\u00e9"; return s; }(), ""},
      {"4001 two-byte characters", [] { std::string s; for (int i = 0; i < 4001; ++i) s += "\u00e9"; return s; }(), too_long},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { validate_thread_goal_objective(c.objective); }), c.error) << c.name;
  }
}

TEST(ValidateThreadGoalBudget, PositiveOrAbsent) {
  const std::string message = "goal token budget must be positive";
  // Zero is refused along with the negative values, so 1 is the smallest budget.
  EXPECT_EQ(failure_of([] { validate_thread_goal_budget(0); }), message);
  EXPECT_EQ(failure_of([] { validate_thread_goal_budget(-5); }), message);
  EXPECT_EQ(failure_of([] { validate_thread_goal_budget(std::numeric_limits<std::int64_t>::min()); }), message);
  EXPECT_EQ(failure_of([] { validate_thread_goal_budget(1); }), "");
  // No budget at all is valid and is not treated as zero.
  EXPECT_EQ(failure_of([] { validate_thread_goal_budget(std::nullopt); }), "");
}

}  // namespace
}  // namespace kelvo_api::goals
