/*
 * Runs a workflow script's handler inside an engine context and turns what the handler declared
 * into a WorkflowExecution. The run method evaluates the definition prelude, the host prelude, the
 * script and the run source in that order and in one context, so they share state through __kelvo
 * globals. The host functions record into a state object; the run source then writes that state as
 * JSON, or an error message, to a global. C++ drains the pending promise jobs, reads those
 * globals, parses the JSON and checks the limits again before moving the parts into the result.
 */
#include "kelvo_dynamic_workflows/runner.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_dynamic_workflows/script_engine.hpp"

namespace kelvo_dynamic_workflows::runner {

namespace {

using script::WorkflowRuntimeError;
using Kind = script::WorkflowRuntimeErrorKind;

// The host API. Every value crosses into the script as JSON text read with
// JSON.parse, never as an object literal, so a "__proto__" key stays a key;
// maps keyed by script text are written with defineProperty for the same
// reason. The built-ins the checks rely on are captured before the script
// can replace them.
constexpr std::string_view kHostPrelude = R"js(
  var g = globalThis;
  var parse = JSON.parse, stringify = JSON.stringify, freeze = Object.freeze;
  var defineProperty = Object.defineProperty, keysOf = Object.keys, isArray = Array.isArray;
  var hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
  var toText = String;
  var runId = parse(runIdJson);
  var args = parse(argumentsJson);
  var limits = freeze(parse(limitsJson));
  g.__kelvoRunId = runId;
  g.__kelvoArguments = args;
  g.__kelvoLimits = limits;
  g.__kelvoAbort = abortFlag;
  g.__kelvoMaxReportBytes = maxReportBytes;
  var state = {
    launches: [],
    checkpoints: {},
    checkpointRecords: [],
    phases: [],
    currentPhase: null,
    report: null,
    agentCount: 0
  };
  g.__kelvoState = state;
  function setOwn(object, key, value) {
    defineProperty(object, key, { value: value, writable: true, enumerable: true, configurable: true });
  }
  var seeded = parse(checkpointsJson);
  for (var i = 0; i < seeded.length; i++) {
    var seededValue = seeded[i].value;
    setOwn(state.checkpoints, toText(seeded[i].key), seededValue === undefined ? null : seededValue);
  }

  function checkAbort() {
    if (g.__kelvoAbort === true) throw new Error("abort:workflow aborted before host call");
  }

  function launchAgent(role, descriptor, input, index) {
    checkAbort();
    var d = descriptor || {};
    if (state.agentCount >= limits.maxAgentsPerRun) throw new Error("limit:maxAgentsPerRun");
    var record = {
      index: index,
      role: role,
      lane: d.lane ? d.lane : role,
      phase: state.currentPhase,
      description: d.description ? d.description : "",
      prompt: d.prompt ? d.prompt : "",
      model: d.model ? d.model : null,
      timeoutSeconds: d.timeoutSeconds ? d.timeoutSeconds : limits.defaultAgentTimeoutSeconds,
      input: input === undefined ? null : input,
      output: d.output ? d.output : "result:" + role + ":" + index
    };
    state.agentCount += 1;
    state.launches.push(record);
    return freeze({
      agentId: "agent-" + state.agentCount,
      role: record.role,
      lane: record.lane,
      input: record.input,
      prompt: record.prompt,
      output: record.output
    });
  }

  function createContext() {
    var phase = freeze({
      start: function (name) {
        var text = toText(name);
        state.currentPhase = text;
        state.phases.push(text);
        return text;
      }
    });
    var agents = freeze({
      run: function (role, descriptor) {
        return launchAgent(role, descriptor, null, 0);
      },
      map: function (role, items, mapper) {
        checkAbort();
        if (!isArray(items)) throw new Error("ctx.agents.map requires an array of items");
        if (typeof mapper !== "function") throw new Error("ctx.agents.map requires a mapper function");
        var handles = [];
        for (var i = 0; i < items.length; i++) {
          var descriptor = mapper(items[i], i) || {};
          handles.push(launchAgent(role, descriptor, items[i], i));
        }
        return handles;
      },
      reduce: function (role, items, mapper, reducer, initial) {
        if (typeof reducer !== "function") throw new Error("ctx.agents.reduce requires a reducer function");
        return agents.map(role, items, mapper).reduce(reducer, initial);
      }
    });
    var results = freeze({
      all: function () {
        return state.launches.slice();
      },
      vote: function (items, selector) {
        if (!isArray(items)) throw new Error("ctx.results.vote requires an array of items");
        var counts = {};
        for (var i = 0; i < items.length; i++) {
          var key = typeof selector === "function" ? toText(selector(items[i])) : toText(items[i]);
          setOwn(counts, key, (hasOwn(counts, key) ? counts[key] : 0) + 1);
        }
        var winner = null;
        var best = 0;
        var keys = keysOf(counts);
        for (var j = 0; j < keys.length; j++) {
          if (counts[keys[j]] > best) {
            best = counts[keys[j]];
            winner = keys[j];
          }
        }
        return { winner: winner, counts: counts };
      }
    });
    var checkpoint = freeze({
      save: function (key, value) {
        checkAbort();
        var text = stringify(value);
        if (text === undefined) text = "null";
        if (text.length > limits.defaultCheckpointBytes) throw new Error("limit:checkpointBytes");
        var name = toText(key);
        // The record keeps the value as it was saved, whatever the script
        // does to the object later.
        var saved = parse(text);
        state.checkpointRecords.push({ key: name, value: saved, byteCount: text.length });
        setOwn(state.checkpoints, name, saved);
        return value;
      },
      read: function (key) {
        var name = toText(key);
        return hasOwn(state.checkpoints, name) ? state.checkpoints[name] : null;
      }
    });
    var report = freeze({
      markdown: function (value) {
        checkAbort();
        var text;
        if (isArray(value)) {
          var parts = [];
          for (var i = 0; i < value.length; i++) {
            var item = value[i];
            if (typeof item === "string") parts.push(item);
            else if (item && item.output) parts.push(item.output);
            else parts.push(stringify(item));
          }
          text = parts.join("\n");
        } else {
          text = toText(value);
        }
        if (text.length > maxReportBytes) throw new Error("limit:reportBytes");
        state.report = text;
        return text;
      }
    });
    var abortSignal = {};
    defineProperty(abortSignal, "aborted", {
      get: function () {
        return g.__kelvoAbort === true;
      },
      enumerable: true
    });
    return freeze({
      run: freeze({ id: runId, arguments: args }),
      phase: phase,
      agents: agents,
      results: results,
      checkpoint: checkpoint,
      report: report,
      limits: limits,
      abortSignal: freeze(abortSignal)
    });
  }

  g.__kelvoCheckAbort = checkAbort;
  g.__kelvoLaunchAgent = launchAgent;
  g.__kelvoCreateContext = createContext;
})();
)js";

// The handler is called inside an async function, so a plain return value, a promise and a
// synchronous throw take the same path. Its part up to the first await runs during the eval
// itself, the rest as promise jobs. A report set through ctx.report.markdown wins, even an empty
// one, since the test is against null; next comes a returned string as it is, then the JSON of
// other values. Returning {a: 1} with no saved report gives the report text {"a":1}.
constexpr std::string_view kRunSource = R"js((function () {
  var g = globalThis;
  (async function () {
    if (typeof g.__kelvoWorkflowHandler !== "function") {
      throw new Error("workflow.define must install a handler before execution");
    }
    var ctx = g.__kelvoCreateContext();
    var result = await g.__kelvoWorkflowHandler(ctx);
    var state = g.__kelvoState;
    var report = state.report !== null ? state.report : (typeof result === "string" ? result : JSON.stringify(result));
    g.__kelvoWorkflowResultJson = JSON.stringify({
      report: report,
      phases: state.phases,
      agentLaunches: state.launches,
      checkpoints: state.checkpointRecords
    });
  })().catch(function (error) {
    g.__kelvoWorkflowError = String(error && error.message !== undefined ? error.message : error);
  });
})();
)js";

// A JavaScript string literal holding `text`. U+2028 and U+2029 are escaped
// too: older engines end a string literal at them.
std::string js_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative: byte 0xE2 would then compare below 0x20 and
    // be escaped as a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    // The callers pass JSON, which holds backslashes of its own; doubling them lets JSON.parse see
    // them intact. The two characters \n in the JSON become \\n in the literal.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Both separators take three bytes, E2 80 A8 or E2 80 A9. This skips the last two and the
      // loop's own step skips the first; otherwise 80 A8 would be copied after the escape.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Calls write and returns its text. A std::exception thrown in it comes out as InvalidMetadata
// with the prefix in front of the original message, so the caller learns whether the arguments or
// the checkpoints failed.
template <typename F>
std::string json_or_fail(F write, std::string_view prefix) {
  try {
    return write();
  } catch (const std::exception& e) {
    throw WorkflowRuntimeError(Kind::InvalidMetadata, std::string(prefix) + e.what());
  }
}

// Length in UTF-16 code units, as the script's `length` counts.
std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Continuation bytes, 10xxxxxx, add nothing: the lead byte has already counted for the
    // character.
    if ((c & 0xC0) == 0x80) continue;
    // Lead bytes from 0xF0 start four-byte characters, which UTF-16 stores as a surrogate pair.
    // The bytes 61 C3 A9 are two characters and count 2; F0 9F 98 80 is one character and also
    // counts 2.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The script can reach its own host state, so the limits the host API
// enforces are checked once more on what comes back.
void check_execution_limits(const script::WorkflowScriptRuntime& runtime, const RawWorkflowExecution& raw) {
  // A count equal to the limit passes. With a limit of 3, the host function refuses the fourth
  // launch because the count is already 3, and a list of 4 is refused here under the same message.
  if (raw.agent_launches.size() > runtime.default_limits.max_agents_per_run) {
    throw WorkflowRuntimeError(Kind::LimitExceeded, "limit:maxAgentsPerRun");
  }
  // Compared in UTF-16 units because report.markdown measures with text.length; counting UTF-8
  // bytes here would refuse non-ASCII reports that it had accepted. This also covers a report
  // taken from the handler's return value, which did not go through markdown.
  if (utf16_length(raw.report) > runtime.max_report_bytes) {
    throw WorkflowRuntimeError(Kind::LimitExceeded, "limit:reportBytes");
  }
  // Sizes are judged one by one and not added up; a single checkpoint over the limit fails the
  // whole run.
  for (const store::WorkflowCheckpoint& checkpoint : raw.checkpoints) {
    if (checkpoint.byte_count > runtime.default_limits.default_checkpoint_bytes) {
      throw WorkflowRuntimeError(Kind::LimitExceeded, "limit:checkpointBytes");
    }
  }
}

}  // namespace

std::string workflow_run_source() { return std::string(kRunSource); }

RawWorkflowExecution parse_execution_json(std::string_view text) {
  try {
    // The text comes out of the script's context, so a wrong shape is reported as ScriptExecution
    // and not as bad metadata.
    return kelvo_base::from_json_text<RawWorkflowExecution>(text);
  } catch (const kelvo_base::JsonError& e) {
    throw WorkflowRuntimeError(Kind::ScriptExecution, std::string("workflow produced invalid execution JSON: ") + e.what());
  }
}

// Builds the source in two parts: a function opened here with six variables holding this run's
// values, then the fixed body, which reads those variables by name and closes and calls the
// function. A variable renamed here must be renamed in the body too.
std::string host_prelude(const script::WorkflowScriptRuntime& runtime, const WorkflowRunInput& input) {
  const std::string run_id = kelvo_base::to_json_string(kelvo_base::Json(input.run_id));
  const std::string arguments = json_or_fail([&] { return kelvo_base::to_json_string(input.arguments); },
                                             "workflow arguments must be JSON serializable: ");
  const std::string limits = kelvo_base::to_json_string(runtime.default_limits);
  const std::string checkpoints = json_or_fail([&] { return kelvo_base::to_json_string(input.checkpoints); },
                                               "workflow checkpoints must be JSON serializable: ");
  // Text values are encoded twice, once as JSON and once as a JavaScript literal. The run id r1 is
  // "r1" as JSON and "\"r1\"" in the source, and JSON.parse turns that back into r1.
  std::string out = "(function () {\n  var runIdJson = " + js_string_literal(run_id) + ";\n";
  out += "  var argumentsJson = " + js_string_literal(arguments) + ";\n";
  out += "  var limitsJson = " + js_string_literal(limits) + ";\n";
  // A bool and an integer carry no caller text, so they are written bare and need no JSON.parse.
  out += std::string("  var abortFlag = ") + (input.aborted ? "true" : "false") + ";\n";
  out += "  var maxReportBytes = " + std::to_string(runtime.max_report_bytes) + ";\n";
  out += "  var checkpointsJson = " + js_string_literal(checkpoints) + ";\n";
  out += kHostPrelude;
  return out;
}

}  // namespace kelvo_dynamic_workflows::runner

namespace kelvo_dynamic_workflows::script {

execution::WorkflowExecution WorkflowScriptRuntime::run(std::string_view script, runner::WorkflowRunInput input) const {
  // Throws before a context exists, so a refused script runs none of its code.
  preflight_script(script);
  const std::string host = runner::host_prelude(*this, input);
  detail::ScriptContext context(loop_iteration_limit);
  context.eval(detail::definition_prelude(), "<prelude>");
  // Must come before the script: the body captures JSON.parse, Object.freeze and other built-ins
  // while they are still the engine's own.
  context.eval(host, "<host>");
  context.eval(script, "<workflow>");
  // Read before the handler is called, so a script without workflow.define fails here as
  // MissingDefinition, and a handler that changes the metadata global does not alter the
  // definition.
  WorkflowDefinition definition = detail::read_definition(context, *this);
  context.eval(runner::workflow_run_source(), "<run>");
  const auto check_budget = [&] {
    if (context.budget_exhausted()) {
      throw WorkflowRuntimeError(WorkflowRuntimeErrorKind::LimitExceeded, "loop iteration limit exceeded");
    }
  };
  // One pass empties the job queue, so a handler that awaits settled promises is normally done in
  // the first. One that waits on a promise nothing resolves leaves both globals unset, and after
  // promise_drain_limit passes the run fails below.
  for (std::uint64_t pass = 0; pass < promise_drain_limit; ++pass) {
    context.run_pending_jobs();
    // Comes before the globals are read, so running out of budget is reported as such even when a
    // result or an error has been written too.
    check_budget();
    // Read before the result, so an error wins if both globals are set.
    if (std::optional<std::string> error = context.read_string_global("__kelvoWorkflowError")) {
      // Rewording must precede classification: a message with "stack overflow" becomes one with
      // "Maximum call stack", which is what classifies as LimitExceeded.
      std::string message = detail::limit_wording(std::move(*error));
      throw WorkflowRuntimeError(detail::classify_script_message(message), message);
    }
    if (std::optional<std::string> result = context.read_string_global("__kelvoWorkflowResultJson")) {
      runner::RawWorkflowExecution raw = runner::parse_execution_json(*result);
      runner::check_execution_limits(*this, raw);
      execution::WorkflowExecution out;
      out.definition = std::move(definition);
      out.report = std::move(raw.report);
      out.phases = std::move(raw.phases);
      out.agent_launches = std::move(raw.agent_launches);
      out.checkpoints = std::move(raw.checkpoints);
      return out;
    }
  }
  // Matters when promise_drain_limit is 0: the loop body never runs, yet evaluating the run source
  // may already have used up the budget.
  check_budget();
  throw WorkflowRuntimeError(WorkflowRuntimeErrorKind::ScriptExecution,
                             "workflow handler did not settle within the promise drain limit");
}

}  // namespace kelvo_dynamic_workflows::script
