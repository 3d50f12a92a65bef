/*
 * Pins how a swarm request becomes a list of child specs, and how swarm results, batch refusals
 * and events are written out. Spec building is tested through a helper that turns a validation
 * error into text, so accepted and refused requests can be compared in the same way. The remaining
 * tests build configs, results and events directly and compare them with exact expected values.
 * Many of those are positional aggregates, so reordering members of the swarm types changes what
 * these tests mean, even where they still compile.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/subagents/swarm_spec.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::subagents {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;
using swarm::AgentSwarmBatchViolation;
using swarm::AgentSwarmChildKind;
using swarm::AgentSwarmChildOutcome;
using swarm::AgentSwarmChildResult;
using swarm::AgentSwarmChildState;
using swarm::AgentSwarmConfig;
using swarm::AgentSwarmResult;
using swarm_spec::AgentSwarmChildSpec;
using swarm_spec::AgentSwarmRequest;
using swarm_spec::AgentSwarmValidationError;
using swarm_spec::AgentSwarmValidationErrorKind;
using swarm_spec::build_agent_swarm_specs;

using kelvo_base::testing::read_error;

// The other limits keep their defaults, so max_subagents alone differs between cases.
AgentSwarmConfig with_max(std::uint64_t max) {
  AgentSwarmConfig c;
  c.max_subagents = max;
  return c;
}

// The specs, or the refusal's text prefixed with "error: ".
struct Built {
  // Empty after a refusal; an accepted request leaves error as "" instead.
  std::vector<AgentSwarmChildSpec> specs;
  std::string error;
};
// Catches just the validation error. A request that cannot be read as JSON throws out of here and
// fails the test, so a typing slip in a request is not mistaken for a refusal.
Built build(std::string_view request_json, const AgentSwarmConfig& config = {}) {
  try {
    return {build_agent_swarm_specs(from_json_text<AgentSwarmRequest>(request_json), config), ""};
  } catch (const AgentSwarmValidationError& e) {
    return {{}, e.what()};
  }
}

TEST(AgentSwarmSpecs, Refusals) {
  struct Case {
    const char* name;
    // An empty string stands for the generated request with 129 items, which is too long for the
    // table.
    const char* request;
    std::uint64_t max;
    const char* error;
  };
  // Some rows break two rules to fix the order of checks: "empty item before counting" has two
  // items against a limit of 1, yet the blank item is reported. Limits are clamped before use, so
  // 0 acts as 1 and 1000 as 128. In the duplicate row " x" is trimmed to "x", which makes items 1
  // and 3 give the same prompt; the numbers in that message count from 1.
  const Case cases[] = {
      {"blank description", R"({"description":" \t","items":["a","b"],"prompt_template":"{{item}}"})", 8,
       "description must not be empty"},
      {"empty item before counting", R"({"description":"d","items":["a","   "],"prompt_template":"{{item}}"})", 1,
       "items must not contain empty values"},
      {"blank resume prompt", R"({"description":"d","items":["a","b"],"prompt_template":"{{item}}","resume_agent_ids":{"x":"  "}})",
       8, "resume_agent_ids entries must have non-empty ids and prompts"},
      {"blank resume id", R"({"description":"d","resume_agent_ids":{" ":"go on"}})", 8,
       "resume_agent_ids entries must have non-empty ids and prompts"},
      {"nothing to run", R"({"description":"d"})", 8,
       "agent_swarm requires at least 2 items unless resume_agent_ids is provided"},
      {"one item", R"({"description":"d","items":["a"],"prompt_template":"{{item}}"})", 8,
       "agent_swarm requires at least 2 items unless resume_agent_ids is provided"},
      {"limit 0 counts as 1", R"({"description":"d","items":["a","b"],"prompt_template":"{{item}}"})", 0,
       "agent_swarm supports at most 1 subagents (got 2)"},
      {"limit capped at 128", "", 1000, "agent_swarm supports at most 128 subagents (got 129)"},
      {"no template", R"({"description":"d","items":["a","b"],"prompt_template":"  "})", 8,
       "prompt_template is required when items are provided"},
      {"no placeholder", R"({"description":"d","items":["a","b"],"prompt_template":"look at {item}"})", 8,
       "prompt_template must include the {{item}} placeholder"},
      {"duplicate prompts", R"({"description":"d","items":["x","y"," x"],"prompt_template":"check {{item}}"})", 8,
       "duplicate subagent prompts from items 1 and 3; agent_swarm requires distinct subagents"},
  };
  // The items are "0" to "128", each distinct, so that the count is the sole reason for refusal.
  std::string many = R"({"description":"d","prompt_template":"{{item}}","items":[)";
  // The first item has no comma before it; each later one does.
  for (int i = 0; i < 129; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  for (const Case& c : cases) {
    // Looks at the first character of the request: the terminator of an empty string selects the
    // generated text.
    EXPECT_EQ(build(*c.request ? c.request : many, with_max(c.max)).error, c.error) << c.name;
  }
}

TEST(AgentSwarmSpecs, ErrorsCarryTheirNumbers) {
  try {
    (void)build_agent_swarm_specs(from_json_text<AgentSwarmRequest>(R"({"description":"d","items":["a","b"],"prompt_template":"{{item}}"})"),
                                  with_max(1));
    // Reached if nothing was thrown; FAIL records the failure and returns from the test.
    FAIL() << "accepted";
  } catch (const AgentSwarmValidationError& e) {
    EXPECT_EQ(e.kind(), AgentSwarmValidationErrorKind::TooManySubagents);
    // Two items were asked for against a limit of 1, and the error keeps both numbers apart from
    // its text.
    EXPECT_EQ(e.requested(), 2u);
    EXPECT_EQ(e.max(), 1u);
  }
}

TEST(AgentSwarmSpecs, ResumedFirstThenItemsInOrder) {
  // Resumed children come out sorted by id, alpha before zeta, though the request names zeta
  // first. The template, the items and the resume prompts are trimmed, and both placeholders in
  // the template are filled.
  const Built b = build(
      R"({"description":"d","prompt_template":"  Review {{item}} then {{item}}.  ","items":[" a.rs ","b.rs","c.rs"],)"
      R"("resume_agent_ids":{"zeta":" finish ","alpha":"again"}})");
  ASSERT_EQ(b.error, "");
  // Members in order: prompt, item, agent id, index, kind. Indexes start at 1 and run on from the
  // resumed children to the spawned ones, so the first item gets 3. A resumed child has an id and
  // no item, a spawned one the reverse.
  const std::vector<AgentSwarmChildSpec> expected = {
      {"again", std::nullopt, "alpha", 1, AgentSwarmChildKind::Resume},
      {"finish", std::nullopt, "zeta", 2, AgentSwarmChildKind::Resume},
      {"Review a.rs then a.rs.", "a.rs", std::nullopt, 3, AgentSwarmChildKind::Spawn},
      {"Review b.rs then b.rs.", "b.rs", std::nullopt, 4, AgentSwarmChildKind::Spawn},
      {"Review c.rs then c.rs.", "c.rs", std::nullopt, 5, AgentSwarmChildKind::Spawn},
  };
  EXPECT_EQ(b.specs, expected);
}

TEST(AgentSwarmSpecs, ResumeAloneIgnoresTheTemplate) {
  // A limit of 0 acts as 1, which leaves room for this single resumed child. With no items the
  // template is not used, so its lack of a placeholder is no error.
  const Built b = build(R"({"description":"d","prompt_template":"no placeholder","resume_agent_ids":{"a1":"go"}})",
                        with_max(0));
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(b.specs.size(), 1u);
  EXPECT_EQ(b.specs[0], (AgentSwarmChildSpec{"go", std::nullopt, "a1", 1, AgentSwarmChildKind::Resume}));
  // Ids equal after trimming give two specs with the same id; equal resume
  // prompts are not compared.
  const Built twins = build(R"({"description":"d","resume_agent_ids":{"a":"same"," a":"same"}})");
  ASSERT_EQ(twins.error, "");
  ASSERT_EQ(twins.specs.size(), 2u);
  EXPECT_EQ(twins.specs[0].agent_id, "a");
  EXPECT_EQ(twins.specs[1].agent_id, "a");
}

TEST(AgentSwarmRequest, ReadForm) {
  // Both lists may be left out and then read as empty; whether there is anything to run is decided
  // later, by the spec builder. The unknown key n is ignored.
  const AgentSwarmRequest r = from_json_text<AgentSwarmRequest>(R"({"description":"d","subagent_type":"explore","n":1})");
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.resume_agent_ids.empty());
  EXPECT_EQ(r.subagent_type, "explore");
  EXPECT_EQ(read_error<AgentSwarmRequest>(R"({"items":["a"]})"), "missing field `description`");
}

TEST(AgentSwarmConfig, ClampedBoundsEveryField) {
  // Nine positional members. Raising zeros touches the first, second, fourth and fifth, which must
  // be at least 1; the others may stay 0.
  AgentSwarmConfig zeros{0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zeros.clamped(), (AgentSwarmConfig{1, 1, 0, 1, 1, 0, 0, 0, 0}));
  // Upper bounds show on the first member, 1000 to 128, and on the sixth, 99 to 8. The unset
  // fourth and fifth stay unset and are not turned into a number.
  AgentSwarmConfig big{1000, 50, 9, std::nullopt, std::nullopt, 99, 1, 2, 3};
  EXPECT_EQ(big.clamped(), (AgentSwarmConfig{128, 50, 9, std::nullopt, std::nullopt, 8, 1, 2, 3}));
  // The defaults already lie within the bounds, so clamping leaves them as they are.
  EXPECT_EQ(AgentSwarmConfig{}.clamped(), AgentSwarmConfig{});
}

TEST(AgentSwarmBatch, ViolationsAndDenials) {
  using V = AgentSwarmBatchViolation;
  // Takes the names by value so that the checks below can pass a braced list.
  auto find = [](std::vector<std::string> names) { return swarm::find_batch_violation(names); };
  // A swarm call alone is allowed, and so is any mix without a swarm, as in the next check.
  EXPECT_EQ(find({"agent_swarm"}), std::nullopt);
  EXPECT_EQ(find({"read", "shell"}), std::nullopt);
  EXPECT_EQ(find({"agent_swarm", "agent_swarm"}), V::MultipleSwarms);
  // Two swarms and another tool have their own violation, so neither half of the problem is lost
  // from the message.
  EXPECT_EQ(find({"agent_swarm", "read", "agent_swarm"}), V::MultipleSwarmsWithOtherTools);
  EXPECT_EQ(find({"read", "agent_swarm"}), V::SwarmWithOtherTools);
  // Names are compared with case: Agent_Swarm counts as some other tool, which makes this one
  // swarm plus one other.
  EXPECT_EQ(find({"Agent_Swarm", "agent_swarm"}), V::SwarmWithOtherTools);

  // The lengths guard the full wording without repeating it here; an edit to a message that
  // changes its length must change the number too.
  EXPECT_EQ(swarm::deny_message(V::SwarmWithOtherTools).size(), 151u);
  EXPECT_EQ(swarm::deny_message(V::MultipleSwarms).size(), 258u);
  const std::string both(swarm::deny_message(V::MultipleSwarmsWithOtherTools));
  EXPECT_EQ(both.size(), 335u);
  // The combined message is the one for several swarms plus this sentence: 258 characters and 77
  // more give the 335 above.
  EXPECT_EQ(both, std::string(swarm::deny_message(V::MultipleSwarms)) +
                      " agent_swarm also must not be combined with other tools in the same response.");
  EXPECT_EQ(swarm::deny_message(V::SwarmWithOtherTools).substr(0, 62),
            "agent_swarm must be the only tool call in a model response. Re");
}

TEST(AgentSwarmResult, SummaryLine) {
  // Zero counts are left out, but when all three are zero "completed: 0" is written so that the
  // line is not empty. With only failures, as in the third check, no completed part appears.
  EXPECT_EQ((AgentSwarmResult{0, 0, 0, {}}).summary_line(), "completed: 0");
  EXPECT_EQ((AgentSwarmResult{2, 0, 1, {}}).summary_line(), "completed: 2, aborted: 1");
  EXPECT_EQ((AgentSwarmResult{0, 3, 0, {}}).summary_line(), "failed: 3");
  EXPECT_EQ((AgentSwarmResult{1, 2, 3, {}}).summary_line(), "completed: 1, failed: 2, aborted: 3");
}

TEST(AgentSwarmResult, EscapeXmlAttr) {
  // The apostrophe is left alone; the rendered attributes are enclosed in double quotes.
  EXPECT_EQ(swarm::escape_xml_attr("&\"<>'"), "&amp;&quot;&lt;&gt;'");
  // Escaping is not idempotent: text that is already escaped has its ampersand escaped again, so a
  // value must pass through just once.
  EXPECT_EQ(swarm::escape_xml_attr("&amp;"), "&amp;amp;");
  EXPECT_EQ(swarm::escape_xml_attr("a\nb"), "a\nb");
}

// Builds a child with its last member unset; the remaining arguments follow the member order.
AgentSwarmChildResult child(std::uint64_t index, AgentSwarmChildKind kind, std::optional<std::string> item,
                            std::optional<std::string> agent_id, AgentSwarmChildOutcome outcome,
                            std::optional<AgentSwarmChildState> state, std::string body) {
  return {index, kind, std::move(item), std::move(agent_id), outcome, state, std::move(body), std::nullopt};
}

TEST(AgentSwarmResult, RenderText) {
  using K = AgentSwarmChildKind;
  using O = AgentSwarmChildOutcome;
  // The leading numbers are the completed, failed and aborted counts, one for each child below.
  const AgentSwarmResult result{
      1, 1, 1,
      {child(1, K::Resume, std::nullopt, "a\"1", O::Completed, AgentSwarmChildState::Started, "said \"ok\" & <done>"),
       child(2, K::Spawn, "x<y", "a2", O::Failed, std::nullopt, "line1\nline2"),
       child(3, K::Spawn, "z", "a3", O::Aborted, AgentSwarmChildState::NotStarted, "")}};
  // mode is written for the resumed child but not for spawned ones, and state is dropped when
  // unset, as for a2. Quotes are escaped in attributes but kept in the body, where & < and > are
  // still escaped. The empty body of the last child gives an opening and a closing tag, not a
  // self-closed one.
  EXPECT_EQ(result.render_text(),
            "<agent_swarm_result>\n"
            "<summary>completed: 1, failed: 1, aborted: 1</summary>\n"
            "<resume_hint>Call agent_swarm with resume_agent_ids using the agent_id values in this result to continue "
            "unfinished work.</resume_hint>\n"
            "<subagent mode=\"resume\" agent_id=\"a&quot;1\" state=\"started\" outcome=\"completed\">said \"ok\" &amp; "
            "&lt;done&gt;</subagent>\n"
            "<subagent agent_id=\"a2\" item=\"x&lt;y\" outcome=\"failed\">line1\nline2</subagent>\n"
            "<subagent agent_id=\"a3\" item=\"z\" state=\"not_started\" outcome=\"aborted\"></subagent>\n"
            "</agent_swarm_result>");
  // A failed child without an id gives no hint.
  const AgentSwarmResult no_id{0, 1, 0, {child(1, K::Spawn, "i", std::nullopt, O::Failed, std::nullopt, "b")}};
  EXPECT_EQ(no_id.render_text(),
            "<agent_swarm_result>\n<summary>failed: 1</summary>\n<subagent item=\"i\" outcome=\"failed\">b</subagent>\n"
            "</agent_swarm_result>");
}

TEST(AgentSwarmResult, JsonForm) {
  // The unset agent id leaves no key in the JSON, and neither does the member that the helper
  // leaves unset.
  AgentSwarmChildResult c = child(4, AgentSwarmChildKind::Spawn, "i", std::nullopt, AgentSwarmChildOutcome::Aborted,
                                  AgentSwarmChildState::NotStarted, "cancelled");
  EXPECT_EQ(to_json_string(AgentSwarmResult{0, 0, 1, {c}}),
            R"({"completed":0,"failed":0,"aborted":1,"children":[{"index":4,"kind":"spawn","item":"i",)"
            R"("outcome":"aborted","state":"not_started","body":"cancelled"}]})");
}

// ---------------------------------------------------------------------------
// Events

TEST(AgentSwarmEvents, Forms) {
  // A trigger may be read as an object with one key and a null value, but is written back as the
  // plain string.
  EXPECT_EQ(to_json_string(from_json_text<swarm::AgentSwarmModeChanged>(
                R"({"thread_id":"t","enabled":true,"trigger":{"manual":null},"timestamp":"2024-01-01T00:00:00Z","x":0})")),
            R"({"thread_id":"t","enabled":true,"trigger":"manual","timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(to_json_string(from_json_text<swarm::UltraModeChanged>(
                R"({"thread_id":"t","turn_id":"u","enabled":false,"trigger":"task","timestamp":"2024-01-01T00:00:00Z"})")),
            R"({"thread_id":"t","turn_id":"u","enabled":false,"trigger":"task","timestamp":"2024-01-01T00:00:00Z"})");
  // The empty braces give a snapshot whose four counts are zero; they are still written. Time 0
  // keeps the expected text fixed.
  swarm::AgentSwarmProgress progress{"t", "u", "call-1", {}, kelvo_base::DateTime::from_unix(0)};
  EXPECT_EQ(to_json_string(progress),
            R"({"thread_id":"t","turn_id":"u","tool_id":"call-1","snapshot":{"total":0,"completed":0,"failed":0,)"
            R"("aborted":0},"timestamp":"1970-01-01T00:00:00Z"})");
  swarm::AgentSwarmCompleted done{"t", "u", "call-1", 3, 1, 0, kelvo_base::DateTime::from_unix(0)};
  EXPECT_EQ(from_json_text<swarm::AgentSwarmCompleted>(to_json_string(done)), done);

  struct Case {
    const char* name;
    // A pointer to one instance of read_error, so that each row can choose the type it reads.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // The mode change rows carry the trigger "tool" and still end at the missing field, whereas
  // UltraModeChanged refuses that same word: the two events accept different sets of triggers.
  const Case cases[] = {
      {"started needs turn_id", &read_error<swarm::AgentSwarmStarted>,
       R"({"thread_id":"t","tool_id":"c","child_count":2,"timestamp":"2024-01-01T00:00:00Z"})", "missing field `turn_id`"},
      {"mode change needs enabled", &read_error<swarm::AgentSwarmModeChanged>,
       R"({"thread_id":"t","trigger":"tool","timestamp":"2024-01-01T00:00:00Z"})", "missing field `enabled`"},
      {"mode change needs thread", &read_error<swarm::AgentSwarmModeChanged>,
       R"({"enabled":true,"trigger":"tool","timestamp":"2024-01-01T00:00:00Z"})", "missing field `thread_id`"},
      {"ultra refuses tool", &read_error<swarm::UltraModeChanged>,
       R"({"thread_id":"t","enabled":true,"trigger":"tool","timestamp":"2024-01-01T00:00:00Z"})",
       "unknown variant `tool`, expected `manual` or `task`"},
      {"snapshot needs aborted", &read_error<swarm::AgentSwarmProgressSnapshot>,
       R"({"total":1,"completed":0,"failed":0})", "missing field `aborted`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

}  // namespace
}  // namespace kelvo_api::subagents
