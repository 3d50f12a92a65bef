/*
 * Checks the retrieval records and the functions that turn tool calls into retrieval events. A
 * tool name is mapped to a retrieval mode; from that mode, the arguments and the result come the
 * events for a choice, a failure or a used result, and the measured outcomes are finally counted
 * by kind and by mode. Records are compared as JSON text and refusals as exact messages. The time
 * is passed in as one fixed value, so whole events can be compared for equality.
 */
#include "kelvo_api/retrieval.hpp"
#include "kelvo_base/testing/json_testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_api::retrieval {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;

// Passed to each function that builds an event, so no event here depends on the clock.
const kelvo_base::DateTime kNow = kelvo_base::parse_rfc3339("2024-05-01T10:00:00Z");

using kelvo_base::testing::read_error;

using kelvo_base::testing::rewritten;

TEST(RetrievalRecords, DefaultsAndWrittenKeys) {
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  };
  // Each text is read and written again, which shows several input forms ending in one written
  // form. Missing lists come out as empty arrays and missing counters as 0 or false, while an
  // absent or null itemId is left out. A record may also be given as an array in field order, with
  // the optional last field missing, and an enumeration as an object with one key.
  const Case cases[] = {
      {"plan without lists writes both empty",
       rewritten<RetrievalRoutePlan>(
           R"({"routeId":"route:t:u","threadId":"t","turnId":"u","intent":"find_definition","timestamp":"2024-05-01T10:00:00Z"})"),
       R"({"routeId":"route:t:u","threadId":"t","turnId":"u","intent":"find_definition","recommended":[],"avoid":[],"timestamp":"2024-05-01T10:00:00Z"})"},
      {"recommendation with null item",
       rewritten<RetrievalRecommendation>(
           R"({"mode":"promotion","tool":"discovery.read","query":"q","reason":"r","confidence":"high","itemId":null})"),
       R"({"mode":"promotion","tool":"discovery.read","query":"q","reason":"r","confidence":"high"})"},
      {"recommendation from a short array", rewritten<RetrievalRecommendation>(R"(["web","web_search","q","r","low"])"),
       R"({"mode":"web","tool":"web_search","query":"q","reason":"r","confidence":"low"})"},
      {"outcome with only its required keys",
       rewritten<RetrievalMeasuredOutcome>(R"({"routeId":"r","mode":"file_name","tool":"glob","outcome":"useful"})"),
       R"({"routeId":"r","mode":"file_name","tool":"glob","outcome":"useful","discoveryBeforeToolUse":false,"promotionBeforeToolUse":false,"wrongToolFamilyAttempts":0,"resultCount":0,"latencyMs":0,"bytesReturned":0,"estimatedTokensReturned":0})"},
      {"enumeration in one-key object form",
       rewritten<RetrievalAvoidance>(R"({"mode":{"web":null},"reason":"local first"})"),
       R"({"mode":"web","reason":"local first"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  // Has one recommendation without an item id and one with it, so both forms of the optional field
  // go through the round trip below.
  RetrievalRoutePlan plan{
      "route:t:u",
      "t",
      "u",
      RetrievalIntent::TraceUsage,
      {{RetrievalMode::SemanticCode, "code_index.search", "who calls f", "semantic", RetrievalConfidence::Medium,
        std::nullopt},
       {RetrievalMode::Promotion, "discovery.read", "x", "warm", RetrievalConfidence::High, "tool:x"}},
      {{RetrievalMode::Web, "local workspace retrieval should be tried before web search"}},
      kNow};
  // Reads the indented form, so the white space that the writer puts in for display must not
  // matter to the reader.
  EXPECT_EQ(from_json_text<RetrievalRoutePlan>(kelvo_base::to_json_pretty(plan)), plan);
}

TEST(RetrievalRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  };
  // Shared by the two mode rows. Each row adds the refused spelling in front, which is why
  // expected is a string here and not a plain pointer.
  const char* modes =
      "expected one of `exact_text`, `file_name`, `semantic_code`, `artifact`, `history`, `discovery`, "
      "`promotion`, `web`";
  // Names match only in their wire form: neither the display name nor a hyphen or a capital is
  // accepted. The numeric rows sit just outside the valid range, such as 4294967296, one more than
  // 32 bits can hold. An array may be shorter than the field list but not longer: three elements
  // for the two fields of an avoidance are refused.
  const Case cases[] = {
      {"mode in display form", read_error<RetrievalAvoidance>(R"({"mode":"ExactText","reason":"r"})"),
       std::string("unknown variant `ExactText`, ") + modes},
      {"mode with a hyphen", read_error<RetrievalAvoidance>(R"({"mode":"exact-text","reason":"r"})"),
       std::string("unknown variant `exact-text`, ") + modes},
      {"array longer than the table", read_error<RetrievalAvoidance>(R"(["web","r","extra"])"),
       "invalid length 3, expected fewer elements in array"},
      {"plan without intent",
       read_error<RetrievalRoutePlan>(
           R"({"routeId":"r","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `intent`"},
      {"repeated key", read_error<RetrievalAvoidance>(R"({"mode":"web","mode":"web","reason":"r"})"),
       "duplicate field `mode`"},
      {"negative count",
       read_error<RetrievalMeasuredOutcome>(
           R"({"routeId":"r","mode":"web","tool":"w","outcome":"useful","latencyMs":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"token estimate beyond 32 bits",
       read_error<RetrievalMeasuredOutcome>(
           R"({"routeId":"r","mode":"web","tool":"w","outcome":"useful","estimatedTokensReturned":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional count",
       read_error<RetrievalMeasuredOutcome>(
           R"({"routeId":"r","mode":"web","tool":"w","outcome":"useful","resultCount":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"outcome kind misspelt",
       read_error<RetrievalMeasuredOutcome>(R"({"routeId":"r","mode":"web","tool":"w","outcome":"staleIndex"})"),
       "unknown variant `staleIndex`, expected one of `useful`, `irrelevant`, `stale_index`, `missing_index`, "
       "`auth_required`, `missing_promotion`, `wrong_tool_family`, `wrong_mcp_server`, `unknown_tool`, `failed`"},
      {"confidence capitalised",
       read_error<RetrievalRecommendation>(R"({"mode":"web","tool":"t","query":"q","reason":"r","confidence":"High"})"),
       "unknown variant `High`, expected one of `low`, `medium`, `high`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

// Display names are the joined, capitalised form, while the wire form uses underscores:
// SemanticCode against semantic_code. The outcome counts at the end of the tests build their keys
// from this form.
TEST(RetrievalRecords, DisplayNames) {
  EXPECT_EQ(display_name(RetrievalMode::ExactText), "ExactText");
  EXPECT_EQ(display_name(RetrievalMode::SemanticCode), "SemanticCode");
  EXPECT_EQ(display_name(RetrievalIntent::ArtifactInspection), "ArtifactInspection");
  EXPECT_EQ(display_name(RetrievalOutcomeKind::WrongMcpServer), "WrongMcpServer");
}

TEST(RetrievalEvents, PayloadForms) {
  // The empty list of recommended modes is still written. It has to be, because the reader refuses
  // this event without the key, as the first row of the table below shows.
  EXPECT_EQ(
      to_json_string(RetrievalRouteIgnored{"route:t:u", "t", "u", "shell", {}, "why", kNow}),
      R"({"routeId":"route:t:u","threadId":"t","turnId":"u","chosenTool":"shell","recommendedModes":[],"reason":"why","timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(
      to_json_string(RetrievalPromotionSkipped{"route:t:u", "t", "u", "i", "already warm", kNow}),
      R"({"routeId":"route:t:u","threadId":"t","turnId":"u","itemId":"i","reason":"already warm","timestamp":"2024-05-01T10:00:00Z"})");
  const std::string plan =
      R"({"routeId":"r","threadId":"t","turnId":"u","intent":"file_lookup","recommended":[],"avoid":[],"timestamp":"2024-05-01T10:00:00Z"})";
  // The planned event consists of its plan only. The outer timestamp is skipped on reading and
  // gone when written; the one inside the plan stays.
  EXPECT_EQ(rewritten<RetrievalRoutePlanned>(R"({"timestamp":"2024-05-01T11:00:00Z","plan":)" + plan + "}"),
            R"({"plan":)" + plan + "}");

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // Unlike the lists of a plan, these keys have no default. For the broken plan the message names
  // a key of the nested record without saying where it is: threadId is missing inside the plan,
  // not in the event around it.
  const Case cases[] = {
      {"ignored without recommended modes",
       read_error<RetrievalRouteIgnored>(
           R"({"routeId":"r","threadId":"t","turnId":"u","chosenTool":"x","reason":"y","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `recommendedModes`"},
      {"accepted without query",
       read_error<RetrievalRouteAccepted>(
           R"({"routeId":"r","threadId":"t","turnId":"u","mode":"web","tool":"web_search","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `query`"},
      {"result used without thread",
       read_error<RetrievalResultUsed>(
           R"({"outcome":{"routeId":"r","mode":"web","tool":"w","outcome":"useful"},"turnId":"u","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `threadId`"},
      {"planned with a broken plan", read_error<RetrievalRoutePlanned>(R"({"plan":{"routeId":"r"}})"),
       "missing field `threadId`"},
      {"promoted without timestamp",
       read_error<RetrievalDiscoveryItemPromoted>(R"({"routeId":"r","threadId":"t","turnId":"u","itemId":"i"})"),
       "missing field `timestamp`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(RetrievalRouting, ModesOfToolsByExactName) {
  using M = RetrievalMode;
  struct Case {
    const char* tool;
    std::optional<M> mode;
  };
  // Several tools share a mode, but names are compared exactly: a capital letter or a trailing
  // space gives no mode. Tools of one family can differ too, as discovery.read counts as promotion
  // while list and search count as discovery.
  const Case cases[] = {
      {"grep", M::ExactText},
      {"glob", M::FileName},
      {"code_index.search", M::SemanticCode},
      {"semantic_code.search", M::SemanticCode},
      {"read_artifact", M::Artifact},
      {"grep_artifact", M::Artifact},
      {"tail_artifact", M::Artifact},
      {"memory.read", M::History},
      {"memory.query", M::History},
      {"history.search", M::History},
      {"discovery.list", M::Discovery},
      {"discovery.search", M::Discovery},
      {"discovery.read", M::Promotion},
      {"web_search", M::Web},
      {"Grep", std::nullopt},
      {"shell", std::nullopt},
      {"grep ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retrieval_mode_for_tool(c.tool), c.mode) << c.tool;
  // Built from the thread and the turn alone, so all events of one turn carry the same id and can
  // be joined on it.
  EXPECT_EQ(route_id("t1", "u1"), "route:t1:u1");
}

TEST(RetrievalRouting, ChoiceFailureAndUnknownToolEvents) {
  struct Case {
    const char* arguments;
    const char* query;
  };
  // The query is taken from the first suitable argument: query is preferred to pattern, and
  // item_id to artifact_id, whatever their order in the text. A value that is not a string is
  // passed over, so a query of 7 falls back to the pattern. With nothing suitable, or arguments
  // that are not an object, the query is empty.
  const Case cases[] = {
      {R"({"pattern":"foo","query":"bar"})", "bar"},
      {R"({"query":7,"pattern":"foo"})", "foo"},
      {R"({"artifact_id":"a1","item_id":"i1"})", "i1"},
      {R"({"artifact_id":"a1"})", "a1"},
      {R"({"path":"x"})", ""},
      {R"("not an object")", ""},
  };
  for (const Case& c : cases) {
    const RouteChoiceEvent event = route_choice_event("t", "u", "grep", parse_json(c.arguments), kNow);
    ASSERT_TRUE(std::holds_alternative<RetrievalRouteAccepted>(event)) << c.arguments;
    EXPECT_EQ(std::get<RetrievalRouteAccepted>(event),
              (RetrievalRouteAccepted{"route:t:u", "t", "u", RetrievalMode::ExactText, "grep", c.query, kNow}));
  }
  // An empty query is still written as a key. It must not be left out, because the reader requires
  // it for an accepted route.
  const std::string accepted =
      to_json_string(std::get<RetrievalRouteAccepted>(route_choice_event("t", "u", "glob", parse_json("{}"), kNow)));
  EXPECT_NE(accepted.find(R"("query":"")"), std::string::npos) << accepted;

  // A tool without a retrieval mode gives the ignored event in place of the accepted one. Its
  // query argument is not used.
  const RouteChoiceEvent ignored = route_choice_event("t", "u", "apply_patch", parse_json(R"({"query":"x"})"), kNow);
  EXPECT_EQ(
      std::get<RetrievalRouteIgnored>(ignored),
      (RetrievalRouteIgnored{"route:t:u", "t", "u", "apply_patch", {}, "tool has no retrieval mode metadata", kNow}));

  EXPECT_EQ(route_failed_event("t", "u", "web_search", kApprovalDenied, kNow),
            (RetrievalRouteFailed{"route:t:u", "t", "u", RetrievalMode::Web, "web_search", "approval denied", kNow}));
  // A failure event needs a mode even when the tool has none, and Discovery is the fallback. The
  // unknown-tool result below uses the same one.
  EXPECT_EQ(route_failed_event("t", "u", "nope", kToolNotRegistered, kNow).mode, RetrievalMode::Discovery);

  const RetrievalResultUsed unknown = unknown_tool_result_event("t", "u", "nope", kNow);
  // The measurements of an unknown tool are all zero or false, and the first useful path is left
  // out because nothing useful was found.
  EXPECT_EQ(
      to_json_string(unknown),
      R"({"outcome":{"routeId":"route:t:u","mode":"discovery","tool":"nope","outcome":"unknown_tool","discoveryBeforeToolUse":false,"promotionBeforeToolUse":false,"wrongToolFamilyAttempts":0,"resultCount":0,"latencyMs":0,"bytesReturned":0,"estimatedTokensReturned":0},"threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z"})");
}

TEST(RetrievalRouting, ResultCountTakesTheFirstCountThatIsANonNegativeInteger) {
  struct Case {
    const char* result;
    std::uint64_t count;
  };
  // Named counts come before the lengths of lists, and the order of preference is fixed, not that
  // of the text: result_count gives 5 although total stands first. A negative, fractional or
  // quoted number is passed over and the search goes on, so 1.0 yields to total_lines. A list
  // counts by its length, but an array at the top level gives 0.
  const Case cases[] = {
      {R"({"total":3,"result_count":5})", 5},
      {R"({"result_count":-1,"match_count":2})", 2},
      {R"({"result_count":1.0,"total_lines":7})", 7},
      {R"({"groupCount":4,"matches":[1,2]})", 4},
      {R"({"matches":[1,2],"items":[1,2,3]})", 2},
      {R"({"matches":"x","items":[1,2,3]})", 3},
      {R"({"total":"9"})", 0},
      {R"([1,2,3])", 0},
      {"null", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(result_count(parse_json(c.result)), c.count) << c.result;
}

TEST(RetrievalRouting, ResultUsedJudgesTheOutcome) {
  using O = RetrievalOutcomeKind;
  struct Case {
    const char* name;
    const char* tool;
    const char* result;
    const char* output;
    bool failed;
    O outcome;
  };
  // Failure is judged first, and the output then decides between AuthRequired and Failed by a
  // match that depends on case. Otherwise a stale index comes before an empty result, and an empty
  // result is irrelevant for search and discovery tools but not for history. A read of a discovery
  // item depends on whether it was promoted.
  const Case cases[] = {
      {"failed for want of auth", "web_search", "{}", "auth token missing", true, O::AuthRequired},
      {"failed otherwise", "web_search", "{}", "Authorization refused", true, O::Failed},
      {"stale index wins over an empty result", "code_index.search", R"({"stale":true,"result_count":0})", "", false,
       O::StaleIndex},
      {"read that did not promote", "discovery.read", R"({"promoted":false})", "x", false, O::MissingPromotion},
      {"read that promoted", "discovery.read", R"({"promoted":true})", "x", false, O::Useful},
      {"search with no results", "grep", R"({"matches":[]})", "", false, O::Irrelevant},
      {"discovery listing with no items", "discovery.list", R"({"items":[]})", "", false, O::Irrelevant},
      {"history is never irrelevant", "memory.query", R"({"result_count":0})", "", false, O::Useful},
      {"search with results", "glob", R"({"total":2})", "a\nb", false, O::Useful},
  };
  for (const Case& c : cases) {
    const auto event = result_used_event("t", "u", c.tool, parse_json(c.result), c.output, c.failed, kNow);
    ASSERT_TRUE(event.has_value()) << c.name;
    EXPECT_EQ(event->outcome.outcome, c.outcome) << c.name;
    // The first useful path follows only the failed flag. It is set even for an outcome judged
    // irrelevant or stale, so its presence alone does not mean that the result was useful.
    EXPECT_EQ(event->outcome.first_useful_path.has_value(), !c.failed) << c.name;
  }
  // A tool without a retrieval mode gives no event at all here, whereas the choice event for the
  // same tool is an ignored route.
  EXPECT_FALSE(result_used_event("t", "u", "apply_patch", parse_json("{}"), "", false, kNow).has_value());

  const auto read = result_used_event("t", "u", "discovery.read", parse_json(R"({"promoted":true,"elapsed_ms":12})"),
                                      "0123456789", false, kNow);
  // Filled by position. The two flags are both true, since reading a discovery item counts as
  // discovery and as promotion. The numbers that follow are no wrong attempts, no counted results,
  // 12 ms from elapsed_ms, 10 bytes of output and the 3 tokens estimated from them.
  RetrievalMeasuredOutcome expected{"route:t:u",
                                    RetrievalMode::Promotion,
                                    "discovery.read",
                                    O::Useful,
                                    RetrievalMode::Promotion,
                                    true,
                                    true,
                                    0,
                                    0,
                                    12,
                                    10,
                                    3};
  EXPECT_EQ(*read, (RetrievalResultUsed{expected, "t", "u", kNow}));

  // A failed call is still measured: its one item is counted. A negative elapsed time becomes 0
  // and does not wrap to a huge unsigned value. Listing sets only the discovery flag.
  const auto failed_list =
      result_used_event("t", "u", "discovery.list", parse_json(R"({"items":[1],"elapsed_ms":-5})"), "", true, kNow);
  EXPECT_TRUE(failed_list->outcome.discovery_before_tool_use);
  EXPECT_FALSE(failed_list->outcome.promotion_before_tool_use);
  EXPECT_EQ(failed_list->outcome.result_count, 1u);
  EXPECT_EQ(failed_list->outcome.latency_ms, 0u);

  EXPECT_EQ(estimated_tokens(0), 0u);
  EXPECT_EQ(estimated_tokens(10), 3u);
  // The estimate is held at the 32-bit maximum, the largest value that the record's field can
  // take. A plain conversion to 32 bits would drop the high bits and could report a small number.
  EXPECT_EQ(estimated_tokens(std::uint64_t{1} << 40), 4294967295u);
}

TEST(RetrievalRouting, PlanFromContextMetadataIsDroppedWhenItDoesNotRead) {
  const char* plan =
      R"({"routeId":"route:t:u","threadId":"t","turnId":"u","intent":"debug_failure","timestamp":"2024-05-01T10:00:00Z"})";
  // Only the retrievalPlan key counts and its neighbours are ignored. The plan names no lists,
  // which is allowed because they default to empty.
  const auto planned =
      route_planned_from_metadata(parse_json(std::string(R"({"other":1,"retrievalPlan":)") + plan + "}"));
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->plan.intent, RetrievalIntent::DebugFailure);
  // A plan that cannot be read gives no event and no exception: missing keys here, and below an
  // unreadable timestamp, another key name and metadata that is null.
  EXPECT_FALSE(route_planned_from_metadata(parse_json(R"({"retrievalPlan":{"routeId":"r"}})")).has_value());
  EXPECT_FALSE(
      route_planned_from_metadata(
          parse_json(
              R"({"retrievalPlan":{"routeId":"r","threadId":"t","turnId":"u","intent":"debug_failure","timestamp":"soon"}})"))
          .has_value());
  EXPECT_FALSE(route_planned_from_metadata(parse_json(R"({"plan":{}})")).has_value());
  EXPECT_FALSE(route_planned_from_metadata(parse_json("null")).has_value());
}

TEST(RetrievalMetrics, OutcomesByLowerCaseDisplayNameAndModesByWireString) {
  // Sets only the two fields that are counted; the rest keep their defaults.
  auto outcome = [](RetrievalMode mode, RetrievalOutcomeKind kind) {
    RetrievalMeasuredOutcome o;
    o.mode = mode;
    o.outcome = kind;
    return o;
  };
  const std::vector<RetrievalMeasuredOutcome> outcomes{
      outcome(RetrievalMode::Web, RetrievalOutcomeKind::StaleIndex),
      outcome(RetrievalMode::ExactText, RetrievalOutcomeKind::Useful),
      outcome(RetrievalMode::ExactText, RetrievalOutcomeKind::StaleIndex),
      outcome(RetrievalMode::FileName, RetrievalOutcomeKind::UnknownTool),
  };
  // The keys are the display names in lower case, so StaleIndex becomes staleindex and not the
  // wire form stale_index. It occurs under two different modes and is added up to 2.
  EXPECT_EQ(outcome_counts(outcomes),
            (std::map<std::string, std::uint64_t>{{"staleindex", 2}, {"unknowntool", 1}, {"useful", 1}}));
  const RetrievalModeCounts modes = mode_counts(outcomes);
  // Modes are keyed by their wire names and written in a fixed order: web is last although its
  // outcome came first in the list. Modes that did not occur are left out.
  EXPECT_EQ(to_json_string(modes), R"({"exact_text":2,"file_name":1,"web":1})");
  EXPECT_EQ(from_json_text<RetrievalModeCounts>(R"({"web":1,"exact_text":2,"file_name":1})"), modes);
  // The first 29 characters reach just past the comma after the refused name, so this check does
  // not depend on the list of accepted modes that follows.
  EXPECT_EQ(read_error<RetrievalModeCounts>(R"({"ExactText":1})").substr(0, 29), "unknown variant `ExactText`, ");
  // The counts are a map, so the array form that the records accept is refused here.
  EXPECT_EQ(read_error<RetrievalModeCounts>("[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(to_json_string(mode_counts({})), "{}");
}

}  // namespace
}  // namespace kelvo_api::retrieval
