#include "kelvo_dynamic_workflows/runner.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_dynamic_workflows/execution/script_stack.hpp"

namespace kelvo_dynamic_workflows::runner {
namespace {

using execution::WorkflowExecution;
using script::WorkflowRuntimeError;
using script::WorkflowScriptRuntime;
using Kind = script::WorkflowRuntimeErrorKind;
using kelvo_base::Json;

WorkflowExecution run(std::string_view script, WorkflowRunInput input = {}, WorkflowScriptRuntime runtime = {}) {
  if (input.run_id.empty()) input.run_id = "run-1";
  return runtime.run(script, std::move(input));
}

WorkflowRunInput input_for(std::string run_id) {
  WorkflowRunInput input;
  input.run_id = std::move(run_id);
  return input;
}

WorkflowScriptRuntime with_loop_limit(std::uint64_t limit) {
  WorkflowScriptRuntime runtime;
  runtime.loop_iteration_limit = limit;
  return runtime;
}

struct Failure {
  Kind kind;
  std::string message;
};

Failure fail(std::string_view script, WorkflowRunInput input = {}, WorkflowScriptRuntime runtime = {}) {
  try {
    run(script, std::move(input), runtime);
  } catch (const WorkflowRuntimeError& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "script succeeded: " << script;
  return {Kind::ScriptExecution, ""};
}

TEST(WorkflowScriptRun, DeclaresPhasesLaunchesCheckpointsAndReport) {
  WorkflowRunInput input;
  input.run_id = "run-7";
  input.arguments = Json{{"files", Json::array({"a.cpp", "b.cpp"})}};
  input.checkpoints = {{"seen", Json(1), 1}, {"seen", Json(2), 1}};
  WorkflowExecution e = run(R"js(
    workflow.define({ name: "review", phases: ["scan"] }, async (ctx) => {
      const early = ctx.agents.run("scout", { prompt: "look" });
      ctx.phase.start("scan");
      const handles = ctx.agents.map("reviewer", ctx.run.arguments.files,
                                     (f, i) => ({ prompt: "review " + f, lane: "reviewer", timeoutSeconds: 5 }));
      const again = ctx.agents.run("scout", {});
      ctx.checkpoint.save("progress", { done: handles.length, seen: ctx.checkpoint.read("seen") });
      await null;
      ctx.report.markdown([ctx.run.id, early, handles[1], again.agentId, { note: 1 }]);
    });
  )js",
                            std::move(input));
  EXPECT_EQ(e.definition.name, "review");
  EXPECT_EQ(e.phases, (std::vector<std::string>{"scan"}));
  ASSERT_EQ(e.agent_launches.size(), 4u);
  const auto& first = e.agent_launches[0];
  EXPECT_EQ(first.phase, std::nullopt);  // before any phase
  EXPECT_EQ(first.lane, "scout");
  EXPECT_EQ(first.output, "result:scout:0");
  EXPECT_EQ(first.timeout_seconds, 180u);
  EXPECT_TRUE(first.input.is_null());
  const auto& second = e.agent_launches[2];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.phase, "scan");
  EXPECT_EQ(second.prompt, "review b.cpp");
  EXPECT_EQ(second.timeout_seconds, 5u);
  EXPECT_EQ(second.input, Json("b.cpp"));
  EXPECT_EQ(e.agent_launches[3].output, "result:scout:0");  // same role, no output: same name
  // The input checkpoints are read (latest wins) but not repeated.
  ASSERT_EQ(e.checkpoints.size(), 1u);
  EXPECT_EQ(e.checkpoints[0].key, "progress");
  EXPECT_EQ(e.checkpoints[0].value, (Json{{"done", 2}, {"seen", 2}}));
  EXPECT_EQ(e.checkpoints[0].byte_count, std::string(R"({"done":2,"seen":2})").size());
  EXPECT_EQ(e.report, "run-7\nresult:scout:0\nresult:reviewer:1\nagent-4\n{\"note\":1}");
}

TEST(WorkflowScriptRun, ReportFallsBackToTheHandlersResult) {
  EXPECT_EQ(run("workflow.define({name:'a'}, () => 'plain')").report, "plain");
  EXPECT_EQ(run("workflow.define({name:'a'}, async () => ({ b: [1] }))").report, R"({"b":[1]})");
}

TEST(WorkflowScriptRun, VotesCountInPropertyOrder) {
  WorkflowExecution e = run(R"js(
    workflow.define({ name: "v" }, (ctx) => {
      const a = ctx.results.vote(["b", "a", "b", "a"]);
      const b = ctx.results.vote([2, 1, 1, 2], (x) => x);
      const c = ctx.results.vote([]);
      const d = ctx.results.vote(["__proto__", "__proto__", "x"]);
      return [a.winner, b.winner, typeof b.winner, c.winner, d.winner, d.counts["__proto__"]].join(",");
    });
  )js");
  EXPECT_EQ(e.report, "b,1,string,,__proto__,2");
}

TEST(WorkflowScriptRun, ProtoKeysStayKeys) {
  WorkflowRunInput input;
  input.arguments = kelvo_base::parse_json(R"({"__proto__": {"polluted": true}})");
  input.checkpoints = {{"__proto__", Json{{"k", 1}}, 7}};
  WorkflowExecution e = run(R"js(
    workflow.define({ name: "p" }, (ctx) => {
      const own = Object.prototype.hasOwnProperty.call(ctx.run.arguments, "__proto__");
      const read = ctx.checkpoint.read("__proto__");
      return [own, ({}).polluted === undefined, read && read.k, ctx.checkpoint.read("toString")].join(",");
    });
  )js",
                            std::move(input));
  EXPECT_EQ(e.report, "true,true,1,");
}

TEST(WorkflowScriptRun, CheckpointAndReportLimitsAreExact) {
  WorkflowScriptRuntime runtime;
  runtime.default_limits.default_checkpoint_bytes = 5;  // '"abc"' is 5 units
  runtime.max_report_bytes = 3;
  EXPECT_EQ(run("workflow.define({name:'c'}, (ctx) => { ctx.checkpoint.save('k', 'abc'); ctx.report.markdown('xyz'); })",
                {}, runtime)
                .checkpoints.size(),
            1u);
  Failure f = fail("workflow.define({name:'c'}, (ctx) => { ctx.checkpoint.save('k', 'abcd'); })", {}, runtime);
  EXPECT_EQ(f.kind, Kind::LimitExceeded);
  EXPECT_EQ(f.message, "limit:checkpointBytes");
  f = fail("workflow.define({name:'c'}, (ctx) => { ctx.report.markdown('wxyz'); })", {}, runtime);
  EXPECT_EQ(f.message, "limit:reportBytes");
}

TEST(WorkflowScriptRun, ReportsEachFailureWithItsKind) {
  WorkflowScriptRuntime two_agents;
  two_agents.default_limits.max_agents_per_run = 2;
  WorkflowScriptRuntime no_drain;
  no_drain.promise_drain_limit = 0;
  WorkflowRunInput aborted;
  aborted.aborted = true;
  struct Case {
    std::string_view script;
    WorkflowRunInput input;
    WorkflowScriptRuntime runtime;
    Kind kind;
    std::string_view message;  // a prefix
  } cases[] = {
      {"workflow.define({name:'m'}, (ctx) => { ctx.agents.map('r', [1, 2, 3], () => ({})); })", {}, two_agents,
       Kind::LimitExceeded, "limit:maxAgentsPerRun"},
      // Writing the host state directly does not get past the limit.
      {"workflow.define({name:'m'}, (ctx) => { for (let i = 0; i < 3; i++) __kelvoState.launches.push("
       "{index:0,role:'r',lane:'r',description:'',prompt:'',timeoutSeconds:1,output:'o'}); return 'x'; })",
       {}, two_agents, Kind::LimitExceeded, "limit:maxAgentsPerRun"},
      {"workflow.define({name:'a'}, (ctx) => { ctx.agents.run('r', {}); })", std::move(aborted), {}, Kind::Aborted,
       "abort:workflow aborted before host call"},
      {"workflow.define({name:'a'}, () => 'done')", {}, no_drain, Kind::ScriptExecution,
       "workflow handler did not settle within the promise drain limit"},
      {"workflow.define({name:'a'}, () => new Promise(() => {}))", {}, {}, Kind::ScriptExecution,
       "workflow handler did not settle within the promise drain limit"},
      {"workflow.define({name:'a'}, async () => { throw new Error('bad thing'); })", {}, {}, Kind::ScriptExecution,
       "bad thing"},
      {"workflow.define({name:'a'}, async () => { throw 'bare'; })", {}, {}, Kind::ScriptExecution, "bare"},
      {"workflow.define({name:'a'}, () => {})", {}, {}, Kind::ScriptExecution,
       "workflow produced invalid execution JSON: "},
      {"workflow.define({name:'a'}, (ctx) => { ctx.agents.run(undefined, {}); return 'x'; })", {}, {},
       Kind::ScriptExecution, "workflow produced invalid execution JSON: "},
      {"workflow.define({name:'a'}, (ctx) => { ctx.agents.map('r', 'no'); })", {}, {}, Kind::ScriptExecution,
       "ctx.agents.map requires an array of items"},
      {"workflow.define({name:'a'}, (ctx) => { ctx.agents.reduce('r', [], () => ({}), 1); })", {}, {},
       Kind::ScriptExecution, "ctx.agents.reduce requires a reducer function"},
      {"workflow.define({name:'a'}, (ctx) => { ctx.results.vote({}); })", {}, {}, Kind::ScriptExecution,
       "ctx.results.vote requires an array of items"},
      {"workflow.define({name:'a'}, () => { while (true) {} })", {}, {}, Kind::LimitExceeded,
       "loop iteration limit exceeded"},
      {"workflow.define({name:'a'}, () => { const f = (n) => f(n + 1) + 1; return f(0); })", {}, {},
       Kind::LimitExceeded, "RangeError: Maximum call stack"},
      // Catastrophic backtracking runs inside the regular-expression engine, not the interpreter loop.
      {"workflow.define({name:'a'}, () => /^(a+)+$/.test('a'.repeat(40) + 'b'))", {}, {}, Kind::LimitExceeded,
       "loop iteration limit exceeded"},
      // A promise chain that feeds itself never jumps backwards; the job count ends it.
      {"async function spin() { await null; return spin(); }\n"
       "workflow.define({name:'a'}, () => spin())",
       {}, {}, Kind::LimitExceeded, "loop iteration limit exceeded"},
      {"workflow.define({name:'a'}, () => { const all = []; for (;;) all.push('x'.repeat(1 << 20) + all.length); })",
       {}, with_loop_limit(100'000'000), Kind::LimitExceeded, "out of memory"},
      {"workflow.define({name:'a'}, () => 1); require('fs')", {}, {}, Kind::DeniedAmbientApi, "CommonJS loading"},
      {"let x = 1;", {}, {}, Kind::MissingDefinition, "script must call workflow.define"},
      {"workflow.define({name:'a'}, () => 1); delete globalThis.__kelvoWorkflowHandler;"
       " globalThis.__kelvoWorkflowHandler = 3;",
       {}, {}, Kind::ScriptExecution, "workflow.define must install a handler before execution"},
      // No std or os module, no loader: the ambient names are simply absent.
      {"workflow.define({name:'a'}, () => [typeof std, typeof os, typeof print, typeof scriptArgs].join()); "
       "throw new Error([typeof std, typeof os, typeof print].join())",
       {}, {}, Kind::ScriptExecution, "Error: undefined,undefined,undefined"},
  };
  for (Case& c : cases) {
    Failure f = fail(c.script, std::move(c.input), c.runtime);
    EXPECT_EQ(f.kind, c.kind) << c.script << ": " << f.message;
    EXPECT_EQ(f.message.substr(0, c.message.size()), c.message) << c.script;
  }
}

TEST(WorkflowScriptRun, ParseExecutionJsonNamesTheProblem) {
  RawWorkflowExecution raw = parse_execution_json(R"({"report":"r","extra":1})");
  EXPECT_EQ(raw.report, "r");
  EXPECT_TRUE(raw.agent_launches.empty());
  try {
    parse_execution_json(R"({"phases":[]})");
    FAIL();
  } catch (const WorkflowRuntimeError& e) {
    EXPECT_EQ(e.kind(), Kind::ScriptExecution);
    EXPECT_EQ(std::string(e.what()).rfind("workflow produced invalid execution JSON: ", 0), 0u) << e.what();
  }
}

TEST(WorkflowScriptThread, RunsOnTheNamedThreadAndMapsPanics) {
  WorkflowExecution e = execution::detail::run_on_script_thread([] {
    WorkflowExecution out;
    out.report = kelvo_base::current_thread_name();
    return out;
  });
  EXPECT_EQ(e.report, "kelvo-workflow-");  // the kernel keeps 15 bytes
  try {
    execution::detail::run_on_script_thread([]() -> WorkflowExecution { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const WorkflowRuntimeError& err) {
    EXPECT_EQ(err.kind(), Kind::ScriptExecution);
    EXPECT_STREQ(err.what(), "workflow script thread panicked");
  }
  // Deep recursion on the script thread still ends as a limit.
  try {
    execution::run_script_thread({}, "workflow.define({name:'a'}, () => { function f() { return f() + 1; } f(); })",
                                 input_for("r"));
    FAIL();
  } catch (const WorkflowRuntimeError& err) {
    EXPECT_EQ(err.kind(), Kind::LimitExceeded);
  }
}

TEST(WorkflowScriptThread, RunsFromATaskOnTheBlockingPool) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto body = execution::run_script({}, "workflow.define({name:'a'}, (ctx) => ctx.run.id)", input_for("async-run"));
  EXPECT_EQ(runtime.block_on(std::move(body)).report, "async-run");
}

}  // namespace
}  // namespace kelvo_dynamic_workflows::runner
