#include "kelvo_dynamic_workflows/script.hpp"

#include <gtest/gtest.h>

#include "kelvo_dynamic_workflows/approval.hpp"

namespace kelvo_dynamic_workflows::script {
namespace {

using Kind = WorkflowRuntimeErrorKind;

struct Failure {
  Kind kind;
  std::string message;
};

Failure fail(std::string_view script) {
  try {
    parse_workflow_definition(script);
  } catch (const WorkflowRuntimeError& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "script was accepted: " << script;
  return {Kind::ScriptExecution, ""};
}

TEST(WorkflowRuntimeError, KindsKeepTheirNumbersAndNames) {
  EXPECT_EQ(static_cast<int>(Kind::MissingDefinition), 0);
  EXPECT_EQ(static_cast<int>(Kind::DeniedAmbientApi), 3);
  EXPECT_EQ(static_cast<int>(Kind::Store), 7);
  EXPECT_EQ(WorkflowRuntimeError(Kind::Store, "disk full").display(), "Store: disk full");
  EXPECT_EQ(WorkflowRuntimeError(Kind::LimitExceeded, "limit: x").display(), "LimitExceeded: limit: x");
}

TEST(WorkflowPreflight, RefusesAmbientApisAnywhereInTableOrder) {
  struct Case {
    std::string_view script;
    std::string_view message;
  } cases[] = {
      {"// uses process.env\nworkflow.define({name:'a'}, () => {});", "ambient process access is not available in workflow scripts"},
      {"const p = 'import this';", "module loading is not available in workflow scripts"},
      {"fetch(x); eval(y);", "eval is not available in workflow scripts"},
      {"new Function('x')", "dynamic function construction is not available in workflow scripts"},
      {"setInterval(f, 1)", "ambient timers are not available in workflow scripts"},
      {"let s = new WebSocket(u)", "network access is not available in workflow scripts"},
  };
  for (const Case& c : cases) {
    Failure f = fail(c.script);
    EXPECT_EQ(f.kind, Kind::DeniedAmbientApi) << c.script;
    EXPECT_EQ(f.message, c.message) << c.script;
  }
}

TEST(WorkflowDefinitionParse, ReadsMetadataWithDefaults) {
  WorkflowDefinition d = parse_workflow_definition(R"js(
    workflow.define({ name: "first" }, () => {});
    workflow.define({
      name: " weekly ",
      description: "d",
      phases: ["a", "b"],
      argumentsSchema: { type: "object" },
      limits: { maxAgentsPerRun: 3 },
      extra: function () {}
    }, async (ctx) => ctx);
  )js");
  EXPECT_EQ(d.name, " weekly ");  // the last call wins; the name is kept as declared
  EXPECT_EQ(d.description, "d");
  EXPECT_EQ(d.phases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.arguments_schema, (kelvo_base::Json{{"type", "object"}}));
  EXPECT_EQ(d.limits.max_agents_per_run, 3u);
  EXPECT_EQ(d.limits.max_concurrent_agents, 16u);
  EXPECT_EQ(d.limits.default_run_timeout_seconds, 14400u);
  EXPECT_EQ(d.host_api_version, 1u);
  EXPECT_TRUE(parse_workflow_definition("workflow.define({name:'x'}, () => 1)").arguments_schema.is_null());
}

TEST(WorkflowDefinitionParse, ReportsEachFailureWithItsKind) {
  struct Case {
    std::string_view script;
    Kind kind;
    std::string_view message;  // a prefix of the message
  } cases[] = {
      {"let x = 1;", Kind::MissingDefinition, "script must call workflow.define(metadata, handler)"},
      {"workflow.define({}, async () => {})", Kind::InvalidMetadata, "workflow metadata must include a non-empty name"},
      {"workflow.define(null, () => {})", Kind::InvalidMetadata, "workflow metadata must include a non-empty name"},
      {"workflow.define({name: '   '}, () => {})", Kind::InvalidMetadata,
       "workflow metadata must include a non-empty name"},
      {"workflow.define({name: 'a', hostApiVersion: 2}, () => {})", Kind::UnsupportedHostApiVersion,
       "unsupported workflow host API version 2"},
      {"workflow.define({name: 'a', phases: 'scope'}, () => {})", Kind::InvalidMetadata, "invalid workflow metadata: "},
      {"workflow.define({name: 'a'}, 5)", Kind::ScriptExecution, "Error: workflow.define requires a function handler"},
      {"throw new Error('rate limit: slow down')", Kind::LimitExceeded, "Error: rate limit: slow down"},
      {"throw new Error('user abort: stop')", Kind::Aborted, "Error: user abort: stop"},
      {"this is not javascript", Kind::ScriptExecution, "SyntaxError"},
      {"while (true) {}", Kind::LimitExceeded, "loop iteration limit exceeded"},
      {"function f(n) { return f(n + 1) + 1; } f(0);", Kind::LimitExceeded, "RangeError: Maximum call stack"},
  };
  for (const Case& c : cases) {
    Failure f = fail(c.script);
    EXPECT_EQ(f.kind, c.kind) << c.script << ": " << f.message;
    EXPECT_EQ(f.message.substr(0, c.message.size()), c.message) << c.script;
  }
}

TEST(WorkflowDefinitionParse, WorkflowGlobalCannotBeReplaced) {
  WorkflowDefinition d = parse_workflow_definition(R"js(
    "use strict";
    const original = workflow;
    try { workflow = { define() {} }; } catch (e) {}
    try { workflow.define = function () {}; } catch (e) {}
    original.define({ name: workflow === original && workflow.define === original.define ? "kept" : "replaced" },
                    () => {});
  )js");
  EXPECT_EQ(d.name, "kept");
}

TEST(WorkflowScriptHash, IsSha256Hex) {
  EXPECT_EQ(approval::workflow_script_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelvo_dynamic_workflows::script
