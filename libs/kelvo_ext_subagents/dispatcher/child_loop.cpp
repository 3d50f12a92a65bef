// The small agent loop a sub-agent runs: rounds of one model response each,
// whose tool calls run one after the other, until the model answers without
// tools or the round limit is reached. It talks to the engine and the tools
// directly, but every call is first decided for the parent's thread, under
// its policy mode and with its user's approval where the mode asks: a
// sub-agent may do no more than its parent.
#include <utility>
#include <variant>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_subagents/dispatcher/child_run.hpp"
#include "kelvo_ext_subagents/transcript.hpp"

namespace kelvo_ext_subagents::dispatcher {

namespace {

namespace ie = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::trace::SubagentTraceDelta;
using kelvo_api::trace::SubagentTraceItem;
using kelvo_base::debug_quote;
using kelvo_base::Error;
using kelvo_base::Json;

// A call collected while the model's stream is read and run only after the stream has ended. The
// arguments stay the text the model sent; execute_tool parses them.
struct CompletedCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Does nothing without a sink, so the loop can call it unconditionally. The sink and ids are held
// by reference, so the task must be awaited while both are alive, as the loop does right after
// each call.
kelvo_base::Task<void> send_delta(const std::shared_ptr<kelvo_api::trace::SubagentTraceSink>& sink,
                                  const trace::TraceIds& ids, SubagentTraceItem item) {
  if (!sink) co_return;
  SubagentTraceDelta delta;
  delta.trace_id = ids.trace_id;
  delta.parent = {ids.parent_thread_id, ids.parent_turn_id};
  delta.item = std::move(item);
  auto sending = sink->trace_delta(std::move(delta));
  co_await std::move(sending);
}

// For traces and display only, where something should be shown even for broken input: the text
// `{"path":` becomes an object whose `raw` field holds that text. execute_tool does its own
// parsing and throws instead.
Json parse_or_raw(const std::string& arguments) {
  try {
    return kelvo_base::parse_json(arguments);
  } catch (const std::exception&) {
    // arguments that are not JSON are kept raw
    return Json{{"raw", arguments}};
  }
}

// Failures take two paths. An unknown tool or arguments that are not JSON throw, and since the
// loop catches nothing, that ends the child. A refusal is returned as an error result, which the
// model reads in the next round and can work around.
kelvo_base::Task<kelvo_api::tools::ToolResult> execute_tool(const kelvo_api::tools::ToolRegistry& tools,
                                                            const CompletedCall& call,
                                                            const kelvo_api::tools::ToolExecutionHandles& handles,
                                                            const trace::TraceIds& ids, const std::string& requester) {
  auto tool = tools.get(call.name);
  // The registry has already been narrowed for this role and request, so a tool taken out there is
  // as unavailable as one that does not exist.
  if (!tool) throw Error("subagent attempted unavailable tool " + debug_quote(call.name));
  Json arguments;
  try {
    arguments = kelvo_base::parse_json(call.arguments);
  } catch (const std::exception& error) {
    throw std::move(Error(error.what()).context("subagent tool " + debug_quote(call.name) +
                                                " emitted invalid JSON arguments"));
  }
  kelvo_api::tools::ToolCall tool_call;
  tool_call.id = call.id;
  tool_call.name = call.name;
  tool_call.arguments = std::move(arguments);
  tool_call.raw_arguments = call.arguments;
  tool_call.thread_id = ids.child_thread_id;
  tool_call.turn_id = ids.child_turn_id;
  // Decided before the gate below is entered, so a call that waits for a user's approval holds no
  // permit and keeps no other call waiting.
  if (handles.authorizer) {
    auto deciding = handles.authorizer->authorize(tool_call, tool->source(), ids.child_thread_id, requester);
    // An empty answer lets the call go on; a value is the text of the refusal, which becomes the
    // output the model sees.
    if (std::optional<std::string> refusal = co_await std::move(deciding)) {
      kelvo_api::tools::ToolResult refused;
      refused.call_id = call.id;
      refused.name = call.name;
      refused.output = std::move(*refusal);
      refused.data = nullptr;
      refused.is_error = true;
      co_return refused;
    }
  }
  kelvo_api::tools::ToolExecutionContext context(ids.child_thread_id, ids.child_turn_id, handles.policy_mode);
  // The handles go along in the context so that a tool which starts children of its own can pass
  // the same authorizer, gate and workspace on to them.
  context.authorizer = handles.authorizer;
  context.workspace = handles.workspace;
  context.remote_workspace = handles.remote_workspace;
  context.process_runner = handles.process_runner;
  context.context_artifacts = handles.context_artifacts;
  context.parent_model_selection = handles.parent_model_selection;
  context.execution_barrier = handles.execution_barrier;
  // Through the gate a child's calls take turns with the turns' own: a
  // reading call beside the others, a changing call alone, and a coordinator
  // (a nested `task` or swarm) none, since its children take their own.
  std::unique_ptr<kelvo_api::tools::ToolGate::Permit> permit;
  // The cast gives null for a missing barrier as well as for one of another kind, and the tool
  // then runs without a permit. The permit is declared outside the switch because it has to be
  // held until the tool has finished; inside a case it would be given back before the tool
  // started.
  if (auto* gate = dynamic_cast<kelvo_api::tools::ToolGate*>(handles.execution_barrier.get())) {
    switch (tool->execution_mode()) {
      case kelvo_api::tools::ToolExecutionMode::Parallel: {
        auto acquiring = gate->acquire_shared();
        permit = co_await std::move(acquiring);
        break;
      }
      case kelvo_api::tools::ToolExecutionMode::Serial: {
        auto acquiring = gate->acquire_exclusive();
        permit = co_await std::move(acquiring);
        break;
      }
      case kelvo_api::tools::ToolExecutionMode::Exclusive: break;
    }
  }
  auto running = tool->execute(std::move(tool_call), std::move(context));
  co_return co_await std::move(running);
}

}  // namespace

// Ends in one of three ways: an answer without tool calls gives Completed, running out of rounds
// gives MaxTurns, and an exception from the engine or a tool leaves to the caller. In the last
// case neither the closing trace nor a result is produced here.
kelvo_base::Task<SubagentResult> InProcessDispatcher::run_child_loop(std::shared_ptr<ChildRun> run) {
  // Keeps the dispatcher alive until the loop has ended; `definition` below is a reference into
  // its map and the configuration is read to the last.
  std::shared_ptr<InProcessDispatcher> self = shared_from_this();
  const SubagentRequest& request = run->request;
  auto found = definitions_.find(run->agent_type);
  if (found == definitions_.end()) throw Error("unknown subagent type " + debug_quote(run->agent_type));
  const SubagentDefinition& definition = found->second;
  kelvo_api::tools::ToolRegistry tools = policy::filter_tools_for_request(tools_, definition, request);
  // The request's model wins over the role's, and that over the configured default: with none in
  // the request, "a" in the role and "b" as the default, the child runs on "a".
  const std::string model =
      request.model ? *request.model : definition.model ? *definition.model : config_.default_model;

  // Unlike the model, the provider has no setting of the role in between: it is the request's or
  // the configured default.
  const std::optional<std::string> provider = request.provider ? request.provider : config_.default_provider;
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine;
  if (provider) engine = engines_.get(*provider);
  // Also reached when a provider was named but not found. The check of the id below then refuses
  // the run: with "a" wanted and "b" as the default engine, "b" is picked here only to be named in
  // the error. Without that check the child would quietly run on another provider.
  if (!engine) engine = engines_.default_engine();
  if (!engine) throw Error("no inference engine registered for subagent " + debug_quote(definition.agent_type));
  const std::string engine_id = engine->id();
  if (provider && engine_id != *provider) {
    throw Error("subagent provider " + debug_quote(*provider) + " is not registered; available engine was " +
                debug_quote(engine_id));
  }

  const kelvo_api::tools::ToolExecutionHandles handles = child_tool_handles(run->handles);
  const std::uint32_t max_turns = definition.max_turns ? *definition.max_turns : config_.max_turns;
  const std::uint64_t max_result_chars =
      definition.max_result_chars ? *definition.max_result_chars : config_.max_result_chars;
  // Two records are kept side by side. `log` takes the result limit and is what the result may
  // include as its transcript; `items` is the conversation sent to the model, and the loop does
  // not shorten it.
  transcript::BoundedTranscript log(max_result_chars);
  std::vector<tr::TranscriptItem> items;
  std::string final_message;
  // Only the branch for an answer without tool calls changes this, so leaving the loop by its
  // count needs no code of its own.
  SubagentExitReason exit_reason = SubagentExitReason::MaxTurns;
  const auto& sink = run->sink;
  const trace::TraceIds& ids = run->ids;
  // Tells the authorizer who is asking, by role and lane, since the call itself carries only the
  // child's thread and turn.
  const std::string requester =
      "sub-agent " + definition.agent_type + " (" + std::string(policy::lane_name(run->lane)) + " lane)";

  if (sink) {
    auto status = sink->trace_status_changed(ids.trace_id, {ids.parent_thread_id, ids.parent_turn_id},
                                             kelvo_api::trace::SubagentTraceStatus::Running, "running");
    co_await std::move(status);
  }
  log.push_text("user", request.prompt);
  items.push_back(tr::UserMessage::from_text(request.prompt));

  // Taken once, as the registry does not change during the run; each round offers the model the
  // same tools.
  const std::vector<kelvo_api::tools::ToolSpec> specs = tools.specs();
  const std::string lane_text(policy::lane_name(run->lane));
  Json metadata{{"subagent", Json{{"agent_type", run->agent_type},
                                  {"lane", lane_text},
                                  {"summary_contract", policy::kSummaryContract},
                                  {"parent_deadline_seconds", request.parent_deadline_seconds
                                                                  ? Json(*request.parent_deadline_seconds)
                                                                  : Json(nullptr)},
                                  {"parent_thread_id", ids.parent_thread_id},
                                  {"parent_turn_id", ids.parent_turn_id}}}};

  // One round is one model response. With a limit of 3 the tool calls of the third response still
  // run, but no further response reads their results. With a limit of 0 the model is not asked at
  // all and the fixed message after the loop becomes the answer.
  for (std::uint32_t round = 0; round < max_turns; ++round) {
    run->usage.begin_step();
    kelvo_api::inference_request::AgentInferenceRequest inference;
    inference.model = kelvo_api::model_ref::ModelSelection::kelvo(engine_id, model);
    inference.instructions.system = definition.system_prompt;
    inference.instructions.developer = policy::subagent_developer_instructions(run->lane, request);
    // Copied, not moved: the next round sends the same conversation again with this round's items
    // added.
    inference.transcript = items;
    inference.tools = specs;
    // With no tools to offer, the model is told to call none.
    if (specs.empty()) {
      inference.tool_choice = kelvo_api::tools::tool_choice::None{};
    } else {
      inference.tool_choice = kelvo_api::tools::tool_choice::Auto{};
    }
    // The trace id comes from the parent, so thread "t" and turn "u" give "t:u" for each child of
    // that turn. The cache key is the child's own thread, which its rounds share and other
    // children do not.
    inference.runtime.trace_id = ids.parent_thread_id + ":" + ids.parent_turn_id;
    inference.runtime.prompt_cache_key = ids.child_thread_id;
    inference.runtime.profile = kelvo_api::inference_request::RuntimeProfile::Interactive;
    inference.metadata = metadata;

    kelvo_api::inference_engine::InferenceTurnContext turn_context;
    turn_context.thread_id = ids.child_thread_id;
    turn_context.turn_id = ids.child_turn_id;
    auto opening = engine->stream_turn(std::move(turn_context), std::move(inference));
    kelvo_api::inference_engine::InferenceEventStreamPtr stream = co_await std::move(opening);

    std::string text;
    std::vector<CompletedCall> calls;
    // Reads to the end of the stream even when a call is already complete, so a failure later in
    // the same response comes before any of its tools has run.
    while (true) {
      auto reading = stream->next();
      std::optional<ie::InferenceEvent> event = co_await std::move(reading);
      if (!event) break;
      if (auto* delta = std::get_if<ie::MessageDelta>(&*event)) {
        text += delta->text;
        auto sending = send_delta(sink, ids, kelvo_api::trace::Message{"assistant", trace::paged_text(delta->text)});
        co_await std::move(sending);
      } else if (auto* reasoning = std::get_if<ie::ReasoningDelta>(&*event)) {
        auto sending = send_delta(sink, ids, kelvo_api::trace::Reasoning{trace::paged_text(reasoning->text)});
        co_await std::move(sending);
      } else if (auto* started = std::get_if<ie::ToolCallStarted>(&*event)) {
        // The arguments are not known yet, so an empty object stands in for them. The completed
        // event sends the same kind of item again with the arguments filled in.
        auto sending = send_delta(sink, ids, kelvo_api::trace::ToolCall{started->id, started->name, Json::object()});
        co_await std::move(sending);
      } else if (auto* completed = std::get_if<ie::ToolCallCompleted>(&*event)) {
        log.push_tool_call(completed->id, completed->name);
        auto sending =
            send_delta(sink, ids, kelvo_api::trace::ToolCall{completed->id, completed->name,
                                                             parse_or_raw(completed->arguments)});
        co_await std::move(sending);
        calls.push_back({completed->id, completed->name, completed->arguments});
      } else if (auto* output = std::get_if<ie::OutputItemCompleted>(&*event)) {
        // Appended as it arrives, so the provider's own items come before the text and tool calls
        // of this round, which are added once the stream has ended.
        items.push_back(tr::ProviderMetadata{Json{{"output", Json::array({output->item})}}});
      } else if (auto* usage = std::get_if<ie::TokenUsage>(&*event)) {
        // Kept in `run` and not in a local, so that what was used before an exception is not lost
        // with this frame while the caller still holds `run`.
        run->usage.observe(*usage);
      } else if (auto* failed = std::get_if<ie::InferenceFailure>(&*event)) {
        // The engine's message is kept in the text because rate limits are recognised by their
        // wording alone. What this round had gathered so far is dropped.
        throw Error("subagent inference failed: " + failed->message);
      }
    }
    // Released before the tools run, so that the stream is not held open through a long tool call
    // or a wait for approval.
    stream.reset();

    // Only the text of this last round becomes the final message, cut to the result limit; what
    // the model said in earlier rounds stays in the log. The text may be empty, and the outcome is
    // still Completed.
    if (calls.empty()) {
      final_message = transcript::truncate_text_with_flag(text, max_result_chars).first;
      log.push_text("assistant", final_message);
      exit_reason = SubagentExitReason::Completed;
      break;
    }
    // Added ahead of the calls, so the model later finds its words before the calls they led to. A
    // round of calls alone adds no empty message.
    if (!text.empty()) {
      log.push_text("assistant", text);
      tr::AssistantMessage message;
      message.text = text;
      items.push_back(std::move(message));
    }
    for (const CompletedCall& call : calls) {
      // The call is recorded before it runs and its result right after, so two calls appear as
      // call, result, call, result. A refused call gets a result too, so no recorded call is left
      // unanswered when the next round begins.
      items.push_back(tr::ToolCallRecord{call.id, call.name, call.arguments});
      auto executing = execute_tool(tools, call, handles, ids, requester);
      kelvo_api::tools::ToolResult result = co_await std::move(executing);
      log.push_text("tool", result.output);
      auto sending = send_delta(sink, ids,
                                kelvo_api::trace::ToolResult{call.id, result.is_error, trace::paged_text(result.output)});
      co_await std::move(sending);
      tr::ToolResultRecord record;
      record.id = call.id;
      record.name = call.name;
      record.result = result.output;
      // execute_tool has parsed the same text by now and would have thrown on bad JSON, so this
      // gives the real arguments and not the raw form.
      const Json arguments = parse_or_raw(call.arguments);
      if (auto payload = tr::tool_display_payload(call.name, &arguments, &result.data)) {
        record.display_payload = Json(std::move(*payload));
      }
      record.is_error = result.is_error;
      items.push_back(std::move(record));
    }
  }

  // An answer is stored only on the Completed path, so at the round limit the message is still
  // empty and this fixed text takes its place. It keeps the parent from getting an empty
  // conclusion.
  if (exit_reason == SubagentExitReason::MaxTurns && final_message.empty()) {
    final_message = "subagent reached max_turns without a final message";
  }
  std::optional<ie::TokenUsage> usage = run->usage.snapshot();
  if (sink) {
    trace::SummaryParts parts;
    parts.usage = usage;
    parts.model = model;
    parts.latest_activity = exit_reason == SubagentExitReason::Completed ? "completed" : "reached max_turns";
    // Reaching the round limit counts as Completed here too, because the run ended in an orderly
    // way. The exit reason and the activity text tell the two endings apart.
    parts.status = kelvo_api::trace::SubagentTraceStatus::Completed;
    parts.exit_reason = exit_reason;
    auto completing =
        sink->trace_completed(trace::trace_summary(std::move(parts), run->started, ids, request, run->agent_type));
    co_await std::move(completing);
  }
  SubagentResult result;
  result.thread_id = ids.child_thread_id;
  result.turn_id = ids.child_turn_id;
  result.agent_type = definition.agent_type;
  result.model = model;
  result.final_message = std::move(final_message);
  // The trace summary took a copy above, so the value can be moved out here.
  result.usage = std::move(usage);
  result.exit_reason = exit_reason;
  if (config_.include_transcript) result.transcript = log.to_json();
  // Uses the JSON spelling of the exit reason, so the metadata and the serialised enum cannot
  // drift apart. It relies on that form being a string.
  const std::string reason_text = kelvo_base::to_json(exit_reason).get_string();
  result.metadata = Json{{"lane", lane_text}, {"exit_reason", reason_text}, {"summary_contract", policy::kSummaryContract}};
  co_return result;
}

}  // namespace kelvo_ext_subagents::dispatcher
