/*
 * Holds one workflow as two fixed texts: the script to be run, and the definition it registers, as
 * JSON. In the script, the run's arguments become a question, a list of queries and optional seed
 * results. Four phases follow, in the order the definition names them. The scope output and the
 * joined research outputs feed the synthesis prompt, and the synthesis output alone, with the
 * question, goes to the verifier. The final markdown report quotes the output of each phase. A
 * change to the definition inside the script must be repeated in the JSON text.
 */
#include "kelvo_commands/workflows.hpp"

namespace kelvo_commands::workflows {

namespace {

// Compiled into the program; it must always parse (a failure stops start-up).
constexpr std::string_view kDeepResearch = R"js(workflow.define({
  name: "deep-research",
  description: "Run a multi-agent deep research workflow with web search when available.",
  hostApiVersion: 1,
  argumentsSchema: {
    type: "object",
    additionalProperties: false,
    required: ["question"],
    properties: {
      question: { type: "string", minLength: 1 },
      queries: { type: "array", items: { type: "string" }, maxItems: 12 },
      seedResults: {
        type: "array",
        items: {
          type: "object",
          required: ["title", "url", "snippet"],
          properties: {
            title: { type: "string" },
            url: { type: "string" },
            snippet: { type: "string" }
          }
        }
      },
      webSearchAvailable: { type: "boolean" }
    }
  },
  phases: ["scope", "parallel-research", "synthesis", "verification"],
  limits: {
    maxConcurrentAgents: 8,
    maxAgentsPerRun: 64,
    defaultAgentTimeoutSeconds: 900,
    defaultRunTimeoutSeconds: 7200,
    maxReportBytes: 65536
  }
}, async (ctx) => {
  const args = (ctx.run && ctx.run.arguments) || {};
  const raw = args.question !== undefined ? args.question
    : args.query !== undefined ? args.query
    : args.arguments;
  const question = String(raw === undefined || raw === null ? "" : raw).trim();
  if (!question) {
    throw new Error("deep-research requires a non-empty question");
  }
  const seedResults = Array.isArray(args.seedResults) ? args.seedResults : [];
  const webSearchAvailable = args.webSearchAvailable !== false;
  if (!webSearchAvailable && seedResults.length === 0) {
    throw new Error("deep-research requires web-search capability or fixture seedResults");
  }
  const queries = Array.isArray(args.queries) && args.queries.length > 0
    ? args.queries.map((query) => String(query)).slice(0, 12)
    : [
        question,
        question + " current evidence",
        question + " opposing evidence",
        question + " implementation details",
        question + " risks limitations"
      ];

  ctx.phase.start("scope");
  const scope = await ctx.agents.run("research-lead", {
    lane: "planning",
    description: "scope the research question and source strategy",
    prompt: "Scope this deep research question, identify likely source classes, and define acceptance criteria.\n\nQuestion: " + question,
    output: "scope:" + question
  });
  await ctx.checkpoint.save("scope", {
    question,
    queryCount: queries.length,
    seedResultCount: seedResults.length
  });

  ctx.phase.start("parallel-research");
  const research = await ctx.agents.map("researcher", queries, (query, index) => ({
    lane: "research",
    description: "research query " + (index + 1),
    prompt: "Research this query for the deep research workflow.\n\nQuestion: " + question +
      "\nQuery: " + query +
      "\n\nUse Kelvo's canonical web-search tools when available. Prefer primary sources, quote sparingly, record URLs, and call out uncertainty. If fixture seed results are present, use them as offline evidence before adding live sources.\n\nFixture seed results:\n" +
      JSON.stringify(seedResults),
    output: "research:" + (index + 1) + ":" + query
  }));
  const outputs = research.map((result) => result.output);
  await ctx.checkpoint.save("research", outputs);

  ctx.phase.start("synthesis");
  const synthesis = await ctx.agents.run("synthesizer", {
    lane: "synthesis",
    description: "merge findings into a concise research answer",
    prompt: "Synthesize the research outputs into a sourced answer.\n\nQuestion: " + question +
      "\nScope: " + scope.output +
      "\nResearch outputs:\n" + outputs.join("\n"),
    output: "synthesis:" + question
  });

  ctx.phase.start("verification");
  const verification = await ctx.agents.run("verifier", {
    lane: "verification",
    description: "challenge the synthesis and check source quality",
    prompt: "Verify this synthesis. Check for stale facts, unsupported claims, missing counterarguments, and source-quality issues.\n\nQuestion: " + question +
      "\nSynthesis: " + synthesis.output,
    output: "verification:" + question
  });

  return ctx.report.markdown([
    "# Deep research: " + question,
    "",
    "Scope: " + scope.output,
    "",
    "## Research lanes",
    ...outputs.map((output) => "- " + output),
    "",
    "Synthesis: " + synthesis.output,
    "Verification: " + verification.output
  ]);
});
)js";

// What the script hands to workflow.define, as JSON.stringify writes it: the
// command list reads the definition from here instead of starting a script
// engine while the program starts. A test keeps the two equal.
constexpr std::string_view kDeepResearchMetadata =
    R"json({"name":"deep-research",)json"
    R"json("description":"Run a multi-agent deep research workflow with web search when available.",)json"
    R"json("hostApiVersion":1,)json"
    R"json("argumentsSchema":{"type":"object","additionalProperties":false,"required":["question"],)json"
    R"json("properties":{"question":{"type":"string","minLength":1},)json"
    R"json("queries":{"type":"array","items":{"type":"string"},"maxItems":12},)json"
    R"json("seedResults":{"type":"array","items":{"type":"object","required":["title","url","snippet"],)json"
    R"json("properties":{"title":{"type":"string"},"url":{"type":"string"},"snippet":{"type":"string"}}}},)json"
    R"json("webSearchAvailable":{"type":"boolean"}}},)json"
    R"json("phases":["scope","parallel-research","synthesis","verification"],)json"
    R"json("limits":{"maxConcurrentAgents":8,"maxAgentsPerRun":64,"defaultAgentTimeoutSeconds":900,)json"
    R"json("defaultRunTimeoutSeconds":7200,"maxReportBytes":65536}})json";

}  // namespace

// Returns a view of a string literal, which lasts as long as the program, so callers need not copy
// it. The script takes the question from `question`, then `query`, then `arguments`, trims it and
// throws if nothing is left. A missing or empty `queries` list becomes five variants of the
// question, and a list of 15 is cut to its first 12. Only an explicit false for
// `webSearchAvailable` turns web search off, and the run then throws unless seed results are
// given. Checkpoints are saved after the scope and the research phases, not after the later two.
std::string_view deep_research_script() { return kDeepResearch; }

// Also a view of static storage. The literal is built from adjacent raw strings that the compiler
// joins without a separator, so each piece must carry its own commas and braces. Key order matters
// as well as content, because JSON.stringify writes keys in the order the script's object lists
// them. The schema sets `additionalProperties` to false, so a new argument read by the script
// needs an entry under `properties` in both texts. The same holds for `phases`: a phase added to
// the script body belongs in both lists, at its place in the sequence.
std::string_view deep_research_metadata() { return kDeepResearchMetadata; }

}  // namespace kelvo_commands::workflows
