// The built-in deep-research script's handler, run against a recording host
// context: which agents it launches, what it saves and the report it writes.
#include <quickjs.h>

#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_commands/workflows.hpp"

namespace kelvo_commands::workflows {
namespace {

using kelvo_base::Json;

// Host side of the script in plain JavaScript. Each call the handler makes on `ctx` appends a line
// to `log`, and the agents answer at once with the `output` the script itself supplied, so the
// report is the same on every run. `map` logs the prompt of its first item only, which keeps the
// log short. The last line starts the handler and stores its result or error message in `outcome`,
// which stays null until the promise settles.
constexpr std::string_view kHost = R"js(
var log = [];
var outcome = null;
var ctx = {
  run: { arguments: ARGS },
  phase: { start: function (name) { log.push("phase " + name); } },
  agents: {
    run: function (role, o) {
      log.push("agent " + role + " " + o.lane + " " + o.description);
      return Promise.resolve({ output: o.output });
    },
    map: function (role, items, f) {
      return Promise.all(items.map(function (item, i) {
        var o = f(item, i);
        log.push("agent " + role + " " + o.lane + " " + o.description);
        if (i === 0) log.push("prompt " + o.prompt);
        return { output: o.output };
      }));
    }
  },
  checkpoint: { save: function (name, value) { log.push("checkpoint " + name + " " + JSON.stringify(value)); return Promise.resolve(); } },
  report: { markdown: function (lines) { return lines.join("\n"); } }
};
handler(ctx).then(function (r) { outcome = { report: r }; }, function (e) { outcome = { error: e.message }; });
)js";

// Evaluates the source in the global scope, so variables declared by one call are visible to the
// next, and returns the result converted to a string. A thrown exception becomes a test failure
// that does not stop the test, and the result is then empty. Values and C strings taken from
// QuickJS are released on both paths, because the engine counts references.
std::string eval_string(JSContext* ctx, const std::string& source) {
  // QuickJS expects a zero byte after the source, which c_str() supplies.
  JSValue value = JS_Eval(ctx, source.c_str(), source.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(value)) {
    JSValue error = JS_GetException(ctx);
    const char* text = JS_ToCString(ctx, error);
    std::string message = text ? text : "?";
    JS_FreeCString(ctx, text);
    JS_FreeValue(ctx, error);
    ADD_FAILURE() << message;
    return {};
  }
  const char* text = JS_ToCString(ctx, value);
  std::string out = text ? text : "";
  JS_FreeCString(ctx, text);
  JS_FreeValue(ctx, value);
  return out;
}

// {"log": [...], "outcome": {"report": ...} or {"error": ...}}
Json run_handler(std::string_view arguments) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  // Has to run before the script, whose call to workflow.define leaves its handler in the global
  // that kHost calls later.
  eval_string(ctx, "var handler; var workflow = { define: function (m, h) { handler = h; } };");
  eval_string(ctx, std::string(deep_research_script()));
  std::string host(kHost);
  // The arguments are spliced in as source text, not passed as a string: JSON such as {"question":
  // "q"} is also a valid JavaScript object literal.
  host.replace(host.find("ARGS"), 4, arguments);
  eval_string(ctx, host);
  JSContext* job_ctx = nullptr;
  // Promise callbacks run only when the host drains the job queue. Without this loop the handler
  // would stop at its first await or then, and `outcome` would still be null. The loop ends when
  // the queue is empty or a job throws.
  while (JS_ExecutePendingJob(rt, &job_ctx) > 0) {
  }
  Json result = kelvo_base::parse_json(eval_string(ctx, "JSON.stringify({ log: log, outcome: outcome })"));
  // The context belongs to the runtime and so has to be freed first.
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return result;
}

// Keeps the lines that record a launched agent, in launch order, and drops phases, prompts and
// checkpoints.
std::vector<std::string> agents_of(const Json& result) {
  std::vector<std::string> out;
  for (const Json& line : result.at("log").get_array()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (line.get_string().rfind("agent ", 0) == 0) out.push_back(line.get_string());
  }
  return out;
}

// Gives one padded `query` and no list of queries: the script trims it and researches five
// variants, the question itself and four with words added. That makes eight agents: the lead, five
// researchers, the synthesizer and the verifier.
TEST(DeepResearchScript, RunsScopeResearchSynthesisAndVerification) {
  Json result = run_handler(R"({"query": "  why tides  "})");
  ASSERT_TRUE(result.at("outcome").contains("report")) << kelvo_base::to_json_string(result);
  EXPECT_EQ(agents_of(result),
            (std::vector<std::string>{"agent research-lead planning scope the research question and source strategy",
                                      "agent researcher research research query 1",
                                      "agent researcher research research query 2",
                                      "agent researcher research research query 3",
                                      "agent researcher research research query 4",
                                      "agent researcher research research query 5",
                                      "agent synthesizer synthesis merge findings into a concise research answer",
                                      "agent verifier verification challenge the synthesis and check source quality"}));
  const auto& log = result.at("log").get_array();
  EXPECT_EQ(log[0], Json("phase scope"));
  // The checkpoint is compared as text, so the order of its keys counts as well as their values.
  EXPECT_EQ(log[2].get_string(), R"(checkpoint scope {"question":"why tides","queryCount":5,"seedResultCount":0})");
  // Directly follows the line of the first researcher at index 4, because the host logs a prompt
  // only for item 0.
  EXPECT_EQ(log[5].get_string(), std::string("prompt Research this query for the deep research workflow.\n\nQuestion: why tides\n"
                         "Query: why tides\n\nUse Kelvo's canonical web-search tools when available. Prefer primary "
                         "sources, quote sparingly, record URLs, and call out uncertainty. If fixture seed results "
                         "are present, use them as offline evidence before adding live sources.\n\nFixture seed "
                         "results:\n[]"));
  EXPECT_EQ(result.at("outcome").at("report"),
            Json("# Deep research: why tides\n\nScope: scope:why tides\n\n## Research lanes\n"
                 "- research:1:why tides\n- research:2:why tides current evidence\n"
                 "- research:3:why tides opposing evidence\n- research:4:why tides implementation details\n"
                 "- research:5:why tides risks limitations\n\nSynthesis: synthesis:why tides\n"
                 "Verification: verification:why tides"));
}

// Sends the bare numbers 1 to 15 as queries, of which the script keeps 12. The 15 agents counted
// below match the 15 queries only by chance: 1 + 12 + 2.
TEST(DeepResearchScript, CutsQueriesAndChecksItsArguments) {
  std::string queries;
  for (int i = 1; i <= 15; ++i) queries += (i > 1 ? "," : "") + std::to_string(i);
  Json result = run_handler(R"({"question": "q", "queries": [)" + queries + "]}");
  EXPECT_EQ(agents_of(result).size(), 15u);  // the lead, 12 researchers, the synthesizer and the verifier
  // The lead has index 0, so index 12 is the last researcher, and it has to be query 12.
  EXPECT_EQ(agents_of(result)[12], "agent researcher research research query 12");

  // Comparing the whole outcome also shows that no report was written beside the error.
  EXPECT_EQ(run_handler(R"({"question": "   "})").at("outcome"),
            (Json{{"error", "deep-research requires a non-empty question"}}));
  Json offline = run_handler(R"({"question": "q", "webSearchAvailable": false})");
  EXPECT_EQ(offline.at("outcome"), (Json{{"error", "deep-research requires web-search capability or fixture seedResults"}}));
  // The refusal has to come before the first launch, so not even the lead may appear.
  EXPECT_TRUE(agents_of(offline).empty());
  // Seed results stand in for web search: the same question without search now ends in a report.
  Json seeded = run_handler(R"({"question": "q", "webSearchAvailable": false,
                                "seedResults": [{"title": "t", "url": "u", "snippet": "s"}]})");
  EXPECT_TRUE(seeded.at("outcome").contains("report"));
}

}  // namespace
}  // namespace kelvo_commands::workflows
