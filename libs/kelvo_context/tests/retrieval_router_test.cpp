/*
 * Sends prompts and context blocks through the retrieval router and pins the exact route that
 * comes back. Most tests call route_retrieval directly and compare intent, ordered recommendations
 * and the avoid list. Others go through RetrievalRouterPlanner, which hands back the given blocks
 * sorted by priority, plus one block describing the route when there is something to recommend.
 * The helpers build minimal inputs and flatten a plan to strings, so a changed order fails as
 * surely as a changed tool.
 */
#include "kelvo_context/retrieval_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_context {
namespace {

namespace retrieval = kelvo_api::retrieval;
using kelvo_api::context::ContextBlock;
using kelvo_api::context::ContextQuery;

// The fixed ids t1 and u1 come back in the plan's route_id, which SamplePrompts expects to be
// "route:t1:u1".
ContextQuery query(std::string prompt) { return ContextQuery{"t1", "u1", std::move(prompt), std::nullopt}; }

// Gives one "tool/mode/confidence" string for each recommendation, in plan order, such as
// "grep/ExactText/high". Query and item_id are left out, so tests that care about them look at the
// plan itself.
std::vector<std::string> tools(const retrieval::RetrievalRoutePlan& plan) {
  std::vector<std::string> out;
  for (const auto& r : plan.recommended) {
    // Everything that is not High prints as "medium", so a further confidence level would not show
    // up here.
    out.push_back(r.tool + "/" + std::string(retrieval::display_name(r.mode)) + "/" +
                  (r.confidence == retrieval::RetrievalConfidence::High ? "high" : "medium"));
  }
  return out;
}

ContextBlock block(kelvo_base::Json metadata, std::string text = "", int priority = 0) {
  return ContextBlock{"b", kelvo_api::context::Knowledge{}, std::move(text), priority, std::nullopt, std::move(metadata)};
}

TEST(RetrievalRouter, SamplePrompts) {
  struct Case {
    std::string prompt;
    retrieval::RetrievalIntent intent;
    std::vector<std::string> tools;
    bool avoid_web;
  };
  using I = retrieval::RetrievalIntent;
  // An intent need not bring a recommendation: "show usage of the parser" is TraceUsage with an
  // empty list, while the empty prompt still gets a medium grep.
  const Case cases[] = {
      {"", I::BroadConcept, {"grep/ExactText/medium"}, false},
      {"The build tool failed with exit code 1", I::InspectTool,
       {"grep_artifact/Artifact/high", "discovery.search/Discovery/high"}, true},
      {"Rename MaxRetries in src/main.rs", I::BroadConcept, {"glob/FileName/high", "grep/ExactText/high"}, false},
      {"list plugin hooks because I need them", I::InspectTool,
       {"discovery.search/Discovery/high", "discovery.read/Promotion/high"}, false},
      {"show usage of the parser", I::TraceUsage, {}, false},
      {"explain the architecture", I::BroadConcept, {"grep/ExactText/medium"}, false},
      {"run the command", I::BroadConcept,
       {"discovery.search/Discovery/high", "discovery.read/Promotion/high", "grep/ExactText/medium"}, false},
      {"where is parse_config defined", I::FindDefinition, {"grep/ExactText/high"}, false},
      {"the stderr says panic", I::DebugFailure, {"grep_artifact/Artifact/high"}, false},
      {"resume the previous turn", I::RecoverHistory, {"history.search/History/medium"}, false},
      {"open the pathology report", I::FileLookup, {}, true},  // "report" holds "repo"
  };
  for (const auto& c : cases) {
    // No blocks are passed, so the route rests on the prompt alone.
    auto plan = route_retrieval(query(c.prompt), {});
    EXPECT_EQ(plan.intent, c.intent) << c.prompt;
    EXPECT_EQ(tools(plan), c.tools) << c.prompt;
    EXPECT_EQ(plan.avoid.size(), c.avoid_web ? 1u : 0u) << c.prompt;
    EXPECT_EQ(plan.route_id, "route:t1:u1");
  }
}

TEST(RetrievalRouter, BlockTextAndMetadata) {
  RetrievalRouterPlanner planner;
  // Priority 95 outranks the router's own 88, so the given block sorts first and the router's is
  // blocks[1]. The added "in the code" matters: the same question without it has nothing to avoid
  // in SamplePrompts.
  auto blocks = planner.plan_now(query("where is parse_config defined in the code"), {block(nullptr, "", 95)});
  ASSERT_EQ(blocks.size(), 2u);
  const ContextBlock& b = blocks[1];
  EXPECT_EQ(b.id, "retrieval-router");
  EXPECT_EQ(b.priority, 88);
  EXPECT_TRUE(std::holds_alternative<kelvo_api::context::RetrievalHint>(b.kind));
  EXPECT_EQ(b.text,
            "Retrieval route intent: FindDefinition\n"
            "1. ExactText via `grep` query `where is parse_config defined in the code` - exact symbol, path, regex, or "
            "error string\n"
            "Avoid: Web: local workspace retrieval should be tried before web search");
  // Compared as an ordered list, so moving a metadata field fails this as well as renaming one.
  std::vector<std::string> keys;
  for (const auto& member : b.metadata.get_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"planner", "route_id", "intent", "retrievalPlan", "recommended", "avoid"}));
  EXPECT_EQ(b.metadata.at("intent"), kelvo_base::Json("FindDefinition"));
  // The metadata must decode back into a plan, not just look right as JSON.
  auto event = retrieval::route_planned_from_metadata(b.metadata);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->plan.recommended.size(), 1u);

  // Nothing to recommend: no block, but the list is still sorted.
  auto sorted = planner.plan_now(query("show usage of the parser"), {block(nullptr, "", 1), block(nullptr, "", 5)});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].priority, 5);
}

TEST(RetrievalRouter, BlocksFromOtherProvidersAndLimits) {
  // With this block present, the prompt that gets grep in SamplePrompts goes to the code index
  // instead.
  std::vector<ContextBlock> semantic{block(kelvo_base::Json{{"source", "indexed_semantic_code_search"}})};
  EXPECT_EQ(tools(route_retrieval(query("explain the architecture"), semantic)),
            std::vector<std::string>{"code_index.search/SemanticCode/medium"});

  // Both blocks have a numeric item_id, but the id expected below is the string itemId of the
  // second, whose text is empty.
  std::vector<ContextBlock> promoted{
      block(kelvo_base::Json{{"source", "promoted_capabilities"}, {"item_id", 7}}, "browser"),
      block(kelvo_base::Json{{"source", "discovery_promotions"}, {"item_id", 7}, {"itemId", "Browser.Open"}}, ""),
  };
  auto plan = route_retrieval(query("use the browser tool"), promoted);
  ASSERT_FALSE(plan.recommended.empty());
  EXPECT_EQ(plan.recommended[0].tool, "discovery.read");
  EXPECT_EQ(plan.recommended[0].item_id, "Browser.Open");
  // Rule 3 is a duplicate of 2a and goes.
  EXPECT_EQ(tools(plan), (std::vector<std::string>{"discovery.read/Promotion/high", "discovery.search/Discovery/high"}));

  // Touches several routes at once. The result has five entries, and history.search is not among
  // them although the prompt names history.
  auto many = route_retrieval(query("terminal: run tool foo_bar in src/x.rs from history"),
                              {block(kelvo_base::Json{{"source", "warm_cached_capabilities"}, {"itemId", "x"}}, "tool")});
  EXPECT_EQ(tools(many), (std::vector<std::string>{"grep_artifact/Artifact/high", "discovery.read/Promotion/high",
                                                   "discovery.search/Discovery/high", "glob/FileName/high",
                                                   "grep/ExactText/high"}));

  // Once the leading spaces are trimmed, the two-byte character fills bytes 120 and 121. A cut at
  // 120 bytes would split it, so the whole character has to go and 119 bytes remain.
  std::string long_prompt = "  " + std::string(119, 'a') + "\xc3\xa9" + "tail";
  auto cut = route_retrieval(query(long_prompt), {});
  EXPECT_EQ(cut.recommended[0].query, std::string(119, 'a'));
  auto text = route_block(cut)->text;
  // The backticks on both sides make the length exact: the rendered text shortens the 119-byte
  // query again, to 80.
  EXPECT_NE(text.find("query `" + std::string(80, 'a') + "`"), std::string::npos);
}

TEST(RetrievalRouter, PlanAsTask) {
  kelvo_base::Runtime runtime;
  RetrievalRouterPlanner planner;
  // The task form must also work with no blocks given, leaving just the router's own.
  auto blocks = runtime.block_on(planner.plan(query("explain"), {}));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(planner.id(), "retrieval-router");
}

TEST(RetrievalRouter, Predicates) {
  EXPECT_TRUE(looks_like_exact_search("a::b"));
  // The keyword needs something after it: "fn x" counts, "fn" alone does not.
  EXPECT_TRUE(looks_like_exact_search("fn x"));
  EXPECT_FALSE(looks_like_exact_search("fn"));
  EXPECT_TRUE(looks_like_exact_search("id42x"));
  EXPECT_FALSE(looks_like_exact_search("a_b"));  // words under 4 bytes do not count
  EXPECT_FALSE(looks_like_exact_search("lowercase words only"));
  EXPECT_TRUE(looks_like_command_failure("see the stack trace"));
  EXPECT_FALSE(looks_like_command_failure("Panic"));
}

}  // namespace
}  // namespace kelvo_context
