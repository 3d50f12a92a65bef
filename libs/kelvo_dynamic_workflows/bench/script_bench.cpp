// Reading a workflow definition builds one fresh JavaScript context per call;
// the target is under 0.2 ms for the context and under a millisecond for
// the whole read of a small script.
#include <benchmark/benchmark.h>

#include <quickjs.h>

#include "kelvo_dynamic_workflows/execution/script_stack.hpp"
#include "kelvo_dynamic_workflows/script.hpp"

namespace {

// The engine alone: one runtime and one context with the standard built-ins.
void BM_RuntimeAndContextOnly(benchmark::State& state) {
  for (auto _ : state) {
    JSRuntime* rt = JS_NewRuntime();
    JSContext* ctx = JS_NewContext(rt);
    benchmark::DoNotOptimize(ctx);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
  }
}
BENCHMARK(BM_RuntimeAndContextOnly)->Unit(benchmark::kMicrosecond);

// A context only, on a runtime kept across calls.
void BM_ContextOnSharedRuntime(benchmark::State& state) {
  JSRuntime* rt = JS_NewRuntime();
  for (auto _ : state) {
    JSContext* ctx = JS_NewContext(rt);
    benchmark::DoNotOptimize(ctx);
    JS_FreeContext(ctx);
  }
  JS_FreeRuntime(rt);
}
BENCHMARK(BM_ContextOnSharedRuntime)->Unit(benchmark::kMicrosecond);

// The built-ins a workflow script uses, without typed arrays and proxies.
void BM_RuntimeAndLeanContext(benchmark::State& state) {
  for (auto _ : state) {
    JSRuntime* rt = JS_NewRuntime();
    JSContext* ctx = JS_NewContextRaw(rt);
    JS_AddIntrinsicBaseObjects(ctx);
    JS_AddIntrinsicDate(ctx);
    JS_AddIntrinsicEval(ctx);
    JS_AddIntrinsicStringNormalize(ctx);
    JS_AddIntrinsicRegExp(ctx);
    JS_AddIntrinsicJSON(ctx);
    JS_AddIntrinsicMapSet(ctx);
    JS_AddIntrinsicPromise(ctx);
    benchmark::DoNotOptimize(ctx);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
  }
}
BENCHMARK(BM_RuntimeAndLeanContext)->Unit(benchmark::kMicrosecond);

void BM_EmptyScriptContext(benchmark::State& state) {
  // The smallest script that defines a workflow: mostly context set-up.
  const std::string script = "workflow.define({name: 'x'}, () => {});";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvo_dynamic_workflows::script::parse_workflow_definition(script));
  }
}
BENCHMARK(BM_EmptyScriptContext)->Unit(benchmark::kMicrosecond);

void BM_DefinitionWithSchema(benchmark::State& state) {
  const std::string script = R"js(workflow.define({
    name: "research", description: "d", hostApiVersion: 1, phases: ["a", "b", "c"],
    argumentsSchema: { type: "object", required: ["question"],
      properties: { question: { type: "string" }, queries: { type: "array", items: { type: "string" } } } },
    limits: { maxConcurrentAgents: 8 }
  }, async (ctx) => ctx.report.markdown([]));)js";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvo_dynamic_workflows::script::parse_workflow_definition(script));
  }
}
BENCHMARK(BM_DefinitionWithSchema)->Unit(benchmark::kMicrosecond);

// A whole run of a small script on its own 32 MiB thread: host prelude,
// handler, drain and result.
void BM_ScriptRunOnScriptThread(benchmark::State& state) {
  const std::string script = R"js(workflow.define({ name: "review", phases: ["scan"] }, async (ctx) => {
    ctx.phase.start("scan");
    const handles = ctx.agents.map("reviewer", ["a.cpp", "b.cpp", "c.cpp"], (f) => ({ prompt: "review " + f }));
    ctx.checkpoint.save("progress", { done: handles.length });
    ctx.report.markdown(handles);
  });)js";
  for (auto _ : state) {
    kelvo_dynamic_workflows::runner::WorkflowRunInput input;
    input.run_id = "run-1";
    benchmark::DoNotOptimize(kelvo_dynamic_workflows::execution::run_script_thread({}, script, std::move(input)));
  }
}
BENCHMARK(BM_ScriptRunOnScriptThread)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
