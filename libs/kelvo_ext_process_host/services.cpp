/*
 * Presents one child program as a set of tools, an inference engine, an event sink, a sub-agent
 * dispatcher and a task executor, by turning calls on them into JSON-RPC through a shared
 * ProcessHost. Short calls send one request and decode its answer. Long ones make a fresh id,
 * register a channel under it, send the opening request, check that the answer repeats the id, and
 * then read events from the channel. Sub-agent definitions and task specs are fetched once in the
 * background at creation and kept in a cache that synchronous getters read. A failed tool call
 * comes back as an error result, while a failed inference, dispatch or task call throws.
 */
#include "kelvo_ext_process_host/services.hpp"


#include <iostream>
#include <mutex>
#include <utility>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_process_host {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;
namespace ie = kelvo_api::inference_engine;
namespace sa = kelvo_api::subagents::dispatcher;
namespace dispatch = pe::dispatch;
namespace tasks = kelvo_api::tasks;
namespace tools = kelvo_api::tools;

namespace {

// Decodes a child's answer into Record. A decoding error is replaced by one that names the
// extension and the method, so callers see the same message whichever field was wrong.
template <class Record>
Record decode_result(const Json& value, const std::string& extension_id, const std::string& method) {
  try {
    return kelvo_base::from_json<Record>(value);
  } catch (const std::exception&) {
    throw malformed_result(extension_id, method);
  }
}

// Runs `task` in the background when a runtime is current; drops it else.
void spawn_detached(Task<void> task) {
  // Outside a runtime there is no executor to run on. A definitions or spec fetch is then not
  // made, and the getters keep giving their fallback.
  if (kelvo_base::Runtime* runtime = kelvo_base::Runtime::current()) {
    kelvo_base::spawn(runtime->executor(), std::move(task));
  }
}

// Takes the request by value so that this coroutine's frame owns it for as long as it runs, even
// when the caller has gone.
Task<void> ignore_failure(Task<Json> request) {
  try {
    co_await std::move(request);
  } catch (const std::exception&) {
    // the cancel is a courtesy: the host has let go of the task either way
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tools

ProcessTool::ProcessTool(std::string provider_id, tools::ToolSpec spec, std::shared_ptr<ProcessHost> host)
    : provider_id_(std::move(provider_id)), spec_(std::move(spec)), host_(std::move(host)) {}

// Asks the child to run the tool and reports a failure as a result with the error flag set instead
// of throwing. That covers a child that can't start, a timeout and an answer that doesn't decode.
Task<tools::ToolResult> ProcessTool::execute(tools::ToolCall call, tools::ToolExecutionContext context) const {
  // The call's fields are copied, not moved, because call.id and call.name are needed again for
  // either result.
  pe::ProcessToolCallParams params{provider_id_, spec_.name, call.id, context.thread_id, context.turn_id,
                                   call.arguments};
  Json encoded = kelvo_base::to_json(params);
  // Declared outside the try because the exception object ends with its handler, while the text
  // goes into the result built below.
  std::string failure;
  try {
    auto asking = host_->request("tools/call", std::move(encoded));
    Json answer = co_await std::move(asking);
    auto result = decode_result<pe::ProcessToolCallResult>(answer, host_->extension_id(), "tools/call");
    // The child's own is_error is passed on, so a tool can report failure in an answer that
    // decoded well.
    co_return tools::ToolResult{call.id, call.name, std::move(result.content), std::move(result.data),
                                result.is_error};
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Builds {"error": {"kind": "tool_execution_failed", "message": ...}}. The same message is also
  // the result's content, so it can be read without looking into data.
  Json data = Json::object();
  Json detail = Json::object();
  detail["kind"] = Json("tool_execution_failed");
  detail["message"] = Json(failure);
  data["error"] = std::move(detail);
  co_return tools::ToolResult{call.id, call.name, failure, std::move(data), true};
}

ProcessToolContributor::ProcessToolContributor(std::string provider_id, std::vector<tools::ToolSpec> tools,
                                               std::shared_ptr<ProcessHost> host)
    : provider_id_(std::move(provider_id)), tools_(std::move(tools)), host_(std::move(host)) {}

// Registers the tools one at a time, checking each name just before. A clash throws part way
// through the list, and the tools registered before it stay in the registry.
void ProcessToolContributor::contribute(tools::ToolRegistry& registry) const {
  for (const tools::ToolSpec& spec : tools_) {
    // The registry's own message names no culprit: say which extension and
    // which manifest to change.
    if (registry.get(spec.name)) {
      const LoadedProcessExtension& loaded = host_->loaded();
      throw Error("process extension " + loaded.manifest.id + " (manifest " + loaded.manifest_path.string() +
                  ") declares the tool " + kelvo_base::debug_quote(spec.name) + ", which is already registered");
    }
    // Each tool gets its own copy of the spec but shares the host, so they all talk to the same
    // child.
    registry.register_tool(std::make_shared<ProcessTool>(provider_id_, spec, host_));
  }
}

// ---------------------------------------------------------------------------
// Inference

namespace {

// Turns the registered channel into a stream that is pulled one event at a time. The end of the
// channel becomes an empty optional, and an error item becomes an exception.
class PollStream final : public ie::InferenceEventStream {
 public:
  explicit PollStream(kelvo_base::MpscReceiver<StreamItem<kelvo_api::inference_events::InferenceEvent>> rx)
      : rx_(std::move(rx)) {}
  Task<std::optional<kelvo_api::inference_events::InferenceEvent>> next() override {
    auto receiving = rx_.recv();
    auto item = co_await std::move(receiving);
    // The closed channel must be ruled out first, since the next lines dereference the optional.
    if (!item) co_return std::nullopt;
    // The string alternative of a StreamItem is the error text that ended the stream, not an
    // event.
    if (std::string* error = std::get_if<std::string>(&*item)) throw Error(*error);
    co_return std::get<kelvo_api::inference_events::InferenceEvent>(std::move(*item));
  }

 private:
  kelvo_base::MpscReceiver<StreamItem<kelvo_api::inference_events::InferenceEvent>> rx_;
};

}  // namespace

ProcessInferenceEngine::ProcessInferenceEngine(std::string engine_id, std::shared_ptr<ProcessHost> host)
    : engine_id_(std::move(engine_id)), host_(std::move(host)) {}

// These are fixed values, so asking for them neither starts the child nor waits for it.
ie::InferenceCapabilities ProcessInferenceEngine::capabilities() const {
  ie::InferenceCapabilities caps;
  caps.streaming = true;
  caps.tool_calls = true;
  caps.provider_metadata = true;
  return caps;
}

// Also answered without the child: the engine's id serves as its display name.
ie::InferenceEngineMetadata ProcessInferenceEngine::metadata() const {
  ie::InferenceEngineMetadata meta;
  meta.display_name = engine_id_;
  meta.sort_order = 100;
  meta.authenticated = true;
  return meta;
}

// The string argument is unnamed and has no effect. Nothing is cached, so each call sends a
// request and starts the child if none is running.
Task<std::vector<ie::ModelDescriptor>> ProcessInferenceEngine::list_models(std::string) const {
  Json params = kelvo_base::to_json(pe::ProcessListModelsParams{engine_id_});
  auto asking = host_->request("inference/listModels", std::move(params));
  Json answer = co_await std::move(asking);
  auto result = decode_result<pe::ProcessListModelsResult>(answer, host_->extension_id(), "inference/listModels");
  // A member of a local is not moved implicitly by co_return, so without std::move the whole list
  // would be copied.
  co_return std::move(result.models);
}

Task<ie::InferenceEventStreamPtr> ProcessInferenceEngine::stream_turn(ie::InferenceTurnContext context,
                                                                      ie::AgentInferenceRequest request) const {
  // The id is made on this side, so the channel can exist before the child hears of the turn.
  std::string stream_id = kelvo_base::new_uuid_v4();
  // Events that arrive before the acknowledgement wait in this receiver. Registering after the
  // request would leave them with nowhere to go.
  auto registering = host_->register_stream(stream_id);
  auto registration = co_await std::move(registering);
  // The request is moved into the parameters here and must not be read afterwards.
  pe::ProcessStreamTurnParams params{engine_id_, stream_id, context.thread_id, context.turn_id, std::move(request)};
  auto asking = host_->request("inference/streamTurn", kelvo_base::to_json(params));
  Json answer = co_await std::move(asking);
  auto ack = decode_result<pe::ProcessStreamTurnAck>(answer, host_->extension_id(), "inference/streamTurn");
  // Events are routed by the id registered above, so a child that goes on under another id would
  // leave the returned stream waiting for nothing.
  if (ack.stream_id != stream_id) {
    throw Error(fill("process extension acknowledged stream {} but {} was requested",
                            kelvo_base::debug_quote(ack.stream_id), kelvo_base::debug_quote(stream_id)));
  }
  // The receiver moves into the stream object because the caller reads from it after this
  // coroutine and its locals are gone.
  co_return std::make_unique<PollStream>(std::move(registration.second));
}

// ---------------------------------------------------------------------------
// Events

ProcessEventSink::ProcessEventSink(std::string sink_id, std::shared_ptr<ProcessHost> host)
    : sink_id_(std::move(sink_id)), host_(std::move(host)) {}

Task<void> ProcessEventSink::handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) {
  // The filter comes before any encoding or sending, so an event it rejects costs little and does
  // not start the child.
  if (!host_->loaded().config.event_filter.matches(envelope->kind)) co_return;
  Json params = Json::object();
  params["envelope"] = kelvo_base::to_json(*envelope);
  try {
    // notify starts the child when none is running, so the two seconds cover that start and its
    // handshake as well as the write. A first event whose start takes three seconds ends in the
    // timeout error.
    auto forwarding = kelvo_base::timeout(std::chrono::seconds(2), host_->notify("events/handle", std::move(params)));
    co_await std::move(forwarding);
  } catch (const kelvo_base::TimeoutError&) {
    // Just the timeout is reworded to name the sink and the event kind; other errors reach the
    // caller as they are.
    throw Error(fill("event sink {} timed out forwarding {}", sink_id_, envelope->kind));
  }
}

// ---------------------------------------------------------------------------
// Sub-agents

struct ProcessSubagentDispatcher::Cache {
  // Lets several definitions() calls read at once while the single write by the background fetch
  // excludes them.
  mutable std::shared_mutex mutex;
  // Empty until the fetch succeeds.
  std::optional<std::vector<sa::SubagentDefinition>> definitions;
};

// The cache is a shared object of its own, so the background fetch can still write to it after the
// dispatcher has been destroyed.
ProcessSubagentDispatcher::ProcessSubagentDispatcher(std::shared_ptr<ProcessHost> host, std::string id)
    : dispatcher_id_(std::move(id)), host_(std::move(host)), cache_(std::make_shared<Cache>()) {}

// Returns at once with the fetch still to finish, so definitions() may be empty at first and
// filled later.
std::shared_ptr<ProcessSubagentDispatcher> ProcessSubagentDispatcher::create(std::shared_ptr<ProcessHost> host,
                                                                             std::string id) {
  auto dispatcher = std::shared_ptr<ProcessSubagentDispatcher>(new ProcessSubagentDispatcher(std::move(host), id));
  // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would live in this closure, which is gone once create
  // returns.
  auto fetch = [](std::shared_ptr<ProcessHost> h, std::shared_ptr<Cache> cache, std::string dispatcher_id) -> Task<void> {
    try {
      Json params = kelvo_base::to_json(dispatch::ProcessSubagentDefinitionsParams{dispatcher_id});
      auto asking = h->request("subagents/definitions", std::move(params));
      Json answer = co_await std::move(asking);
      auto result =
          decode_result<dispatch::ProcessSubagentDefinitionsResult>(answer, h->extension_id(), "subagents/definitions");
      // Locked after the last co_await, so this thread-owned lock is not held while the coroutine
      // is suspended and perhaps resumed on another thread.
      std::unique_lock lock(cache->mutex);
      cache->definitions = std::move(result.definitions);
    } catch (const std::exception&) {
      // Left unfetched: definitions() stays empty.
    }
  };
  // Reads the host from the dispatcher because the parameter was moved from above.
  spawn_detached(fetch(dispatcher->host_, dispatcher->cache_, dispatcher->dispatcher_id_));
  return dispatcher;
}

// Does not wait for the fetch. It returns a copy made under the lock, so the caller's list is
// unaffected by a later write.
std::vector<sa::SubagentDefinition> ProcessSubagentDispatcher::definitions() const {
  std::shared_lock lock(cache_->mutex);
  return cache_->definitions.value_or(std::vector<sa::SubagentDefinition>{});
}

// The null sink makes run skip the child's status events instead of reporting them.
Task<sa::SubagentResult> ProcessSubagentDispatcher::dispatch(std::string parent_thread_id, std::string parent_turn_id,
                                                             sa::SubagentRequest request) {
  auto running = dispatch_traced(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request), nullptr);
  co_return co_await std::move(running);
}

// Makes the dispatch id and goes straight to run; an authorizer is consulted in
// dispatch_with_context.
Task<sa::SubagentResult> ProcessSubagentDispatcher::dispatch_traced(std::string parent_thread_id,
                                                                    std::string parent_turn_id,
                                                                    sa::SubagentRequest request,
                                                                    std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink) {
  auto running = run(kelvo_base::new_uuid_v4(), std::move(parent_thread_id), std::move(parent_turn_id),
                     std::move(request), std::move(sink));
  co_return co_await std::move(running);
}

Task<sa::SubagentResult> ProcessSubagentDispatcher::dispatch_with_context(
    std::string parent_thread_id, std::string parent_turn_id, sa::SubagentRequest request,
    std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink, tools::ToolExecutionHandles handles) {
  // Made before the approval, so the authorizer is shown the same id that the dispatch later runs
  // and is traced under.
  std::string dispatch_id = kelvo_base::new_uuid_v4();
  // With no authorizer in the handles this step is skipped and the dispatch goes ahead.
  if (handles.authorizer) {
    // Falls back to the dispatcher's id when the request names no type. It is a copy, because the
    // request is moved into run later.
    const std::string agent = request.subagent_type.value_or(dispatcher_id_);
    // Describes the dispatch as if it were a tool call, so the authorizer can judge it through its
    // usual interface.
    tools::ToolCall call;
    call.id = "dispatch";
    call.name = "subagents/dispatch";
    Json arguments = Json::object();
    arguments["extension"] = host_->extension_id();
    arguments["dispatcher"] = dispatcher_id_;
    arguments["subagent_type"] = agent;
    arguments["description"] = request.description;
    arguments["prompt"] = request.prompt;
    call.arguments = std::move(arguments);
    // Written from the finished arguments so that the text and the parsed form agree; it has to
    // follow the move above.
    call.raw_arguments = kelvo_base::to_json_string(call.arguments);
    const std::string requester = "sub-agent " + agent + " of process extension " + host_->extension_id();
    auto asking = handles.authorizer->authorize(std::move(call), tools::ToolSource::Extension, dispatch_id, requester);
    // A returned string is the refusal and an empty optional means approval. Throwing here comes
    // before run, so no channel has been registered and no dispatch sent.
    if (std::optional<std::string> refusal = co_await std::move(asking)) throw Error(std::move(*refusal));
  }
  auto running = run(std::move(dispatch_id), std::move(parent_thread_id), std::move(parent_turn_id),
                     std::move(request), std::move(sink));
  co_return co_await std::move(running);
}

// Carries one dispatch from registration to its terminal event. Both entry paths end here, and the
// id they pass in ties together the channel, the child's events, the trace and any cancel.
Task<sa::SubagentResult> ProcessSubagentDispatcher::run(std::string dispatch_id, std::string parent_thread_id,
                                                         std::string parent_turn_id, sa::SubagentRequest request,
                                                         std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink) {
  // Half an hour (1800 s) when the request sets no limit. It must be read here, because the
  // request is moved into the parameters below.
  std::uint64_t limit_seconds = request.timeout_seconds.value_or(1800);
  auto registering = host_->register_subagent_stream(dispatch_id);
  auto registration = co_await std::move(registering);
  // The parent ids are copied since each trace report needs them again; the request is not used
  // after this.
  dispatch::ProcessSubagentDispatchParams params{dispatcher_id_, dispatch_id, parent_thread_id, parent_turn_id,
                                                 std::move(request)};
  dispatch::ProcessSubagentDispatchAck ack;
  try {
    auto asking = host_->request("subagents/dispatch", kelvo_base::to_json(params));
    Json answer = co_await std::move(asking);
    ack = decode_result<dispatch::ProcessSubagentDispatchAck>(answer, host_->extension_id(), "subagents/dispatch");
  } catch (...) {
    // No events will be read after a failed opening, so the entry is taken out of the host's table
    // before the error goes on.
    host_->unregister_subagent_stream(dispatch_id);
    throw;
  }
  if (ack.dispatch_id != dispatch_id) {
    host_->unregister_subagent_stream(dispatch_id);
    throw Error(fill("process extension acknowledged dispatch {} but {} was requested",
                            kelvo_base::debug_quote(ack.dispatch_id), kelvo_base::debug_quote(dispatch_id)));
  }
  // One deadline for the whole event loop, set after the acknowledgement. With a limit of 60 s and
  // an acknowledgement after 20 s, the loop ends 80 s after the request. Status events do not
  // extend it: one at 59 s leaves one second for the next.
  const auto deadline = kelvo_base::deadline_after(kelvo_base::seconds_limit(limit_seconds));
  auto& rx = registration.second;
  for (;;) {
    std::optional<StreamItem<dispatch::ProcessSubagentEvent>> item;
    // The clock is checked on each round as well, so a child whose events are already waiting
    // whenever recv is called is still stopped at the deadline.
    bool timed_out = std::chrono::steady_clock::now() >= deadline;
    if (!timed_out) {
      try {
        auto receiving = kelvo_base::timeout_at(deadline, rx.recv());
        item = co_await std::move(receiving);
      } catch (const kelvo_base::TimeoutError&) {
        // C++ forbids co_await inside a catch handler, so the flag carries the timeout out to the
        // block below, where the cancel is awaited.
        timed_out = true;
      }
    }
    if (timed_out) {
      // Unregistered before the cancel is sent, since nobody reads this channel any more.
      host_->unregister_subagent_stream(dispatch_id);
      dispatch::ProcessSubagentCancelParams cancel{dispatcher_id_, dispatch_id, std::string("dispatch timed out")};
      auto cancelling = ignore_failure(host_->request("subagents/cancel", kelvo_base::to_json(cancel)));
      // Waits for the cancel to be answered or to fail, which request bounds at 30 s, so the
      // timeout error can reach the caller that much after the deadline.
      co_await std::move(cancelling);
      throw Error(fill("subagent dispatcher {} timed out after {}s", dispatcher_id_, limit_seconds));
    }
    if (!item) {
      throw Error(
          fill("subagent dispatcher {} closed the dispatch stream without a terminal event", dispatcher_id_));
    }
    // The child's output ended while the dispatch was open; the context adds which dispatcher was
    // affected.
    if (std::string* error = std::get_if<std::string>(&*item)) {
      throw std::move(Error(*error).context(fill("subagent dispatcher {} failed mid-dispatch", dispatcher_id_)));
    }
    auto& event = std::get<dispatch::ProcessSubagentEvent>(*item);
    if (auto* status = std::get_if<dispatch::subagent_event::Status>(&event)) {
      if (sink) {
        // A status "running" with the detail "step 2" gives "running: step 2"; without a detail
        // the status stands alone. The trace state is Running whatever the text says.
        std::string text = status->detail ? status->status + ": " + *status->detail : status->status;
        auto reporting = sink->trace_status_changed(dispatch_id, kelvo_api::trace::ParentTurnRef{parent_thread_id, parent_turn_id},
                                                    kelvo_api::trace::SubagentTraceStatus::Running, std::move(text));
        // The next event is not read until the sink has finished, and that time counts towards the
        // deadline.
        co_await std::move(reporting);
      }
      continue;
    }
    if (auto* completed = std::get_if<dispatch::subagent_event::Completed>(&event)) co_return std::move(completed->result);
    // What is neither a status nor a completion is taken to be a failure. std::get throws on any
    // other alternative, so a new kind of event needs its own branch above.
    auto& failed = std::get<dispatch::subagent_event::Failed>(event);
    throw Error(fill("subagent dispatcher {} failed: {}", dispatcher_id_, failed.error));
  }
}

// ---------------------------------------------------------------------------
// Tasks

struct ProcessTaskExecutor::Cache {
  mutable std::shared_mutex mutex;
  // Empty until the child has answered; spec() gives a placeholder in the meantime.
  std::optional<tasks::TaskSpec> spec;
};

ProcessTaskExecutor::ProcessTaskExecutor(std::shared_ptr<ProcessHost> host, std::string id)
    : executor_id_(std::move(id)), host_(std::move(host)), cache_(std::make_shared<Cache>()) {}

// Returns before the child has been asked for its spec. The fetch holds the host and the cache,
// not the executor, so it does not prolong the executor's life.
std::shared_ptr<ProcessTaskExecutor> ProcessTaskExecutor::create(std::shared_ptr<ProcessHost> host, std::string id) {
  auto executor = std::shared_ptr<ProcessTaskExecutor>(new ProcessTaskExecutor(std::move(host), id));
  auto fetch = [](std::shared_ptr<ProcessHost> h, std::shared_ptr<Cache> cache, std::string executor_id) -> Task<void> {
    try {
      Json params = kelvo_base::to_json(dispatch::ProcessTaskSpecParams{executor_id});
      auto asking = h->request("tasks/spec", std::move(params));
      Json answer = co_await std::move(asking);
      auto result = decode_result<dispatch::ProcessTaskSpecResult>(answer, h->extension_id(), "tasks/spec");
      std::unique_lock lock(cache->mutex);
      cache->spec = std::move(result.spec);
    } catch (const std::exception& error) {
      // Logged because nobody awaits this task. The fetch is not repeated, so spec() of this
      // executor keeps returning the placeholder.
      std::cerr << "kelvo: extension " << h->extension_id() << " gave no spec for task executor " << executor_id << ": "
                << kelvo_base::error_chain_text(error) << '\n';
    }
  };
  spawn_detached(fetch(executor->host_, executor->cache_, executor->executor_id_));
  return executor;
}

tasks::TaskSpec ProcessTaskExecutor::spec() const {
  {
    // The inner scope releases the lock before the placeholder is built, which needs nothing from
    // the cache.
    std::shared_lock lock(cache_->mutex);
    if (cache_->spec) return *cache_->spec;
  }
  tasks::TaskSpec spec;
  spec.kind = executor_id_;
  spec.description = fill("Process-hosted task executor {} (spec pending first child fetch)", executor_id_);
  // The placeholder schema {"type": "object"} asks for an object and says nothing about its
  // fields.
  spec.input_schema = Json::object();
  spec.input_schema["type"] = Json("object");
  spec.metadata = Json::object();
  spec.metadata["processHosted"] = Json(true);
  return spec;
}

namespace {

// Tells the child to stop an execution whose caller went away before its
// terminal event.
class CancelOnDrop {
 public:
  CancelOnDrop(std::string executor_id, std::string execution_id, std::shared_ptr<ProcessHost> host)
      : executor_id_(std::move(executor_id)), execution_id_(std::move(execution_id)), host_(std::move(host)) {}
  // A copy would carry its own armed flag and send a second cancel for the same execution.
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (!armed_) return;
    // The coroutine takes copies as parameters because it goes on running after the guard and its
    // members are destroyed.
    auto cancel = [](std::shared_ptr<ProcessHost> host, std::string executor_id, std::string execution_id) -> Task<void> {
      // The channel is dropped first, as its reader is already gone while the cancel may take a
      // while to be answered.
      host->unregister_task_stream(execution_id);
      dispatch::ProcessTaskCancelParams params{executor_id, execution_id, std::string("task cancelled by host")};
      auto cancelling = ignore_failure(host->request("tasks/cancel", kelvo_base::to_json(params)));
      co_await std::move(cancelling);
    };
    try {
      spawn_detached(cancel(host_, executor_id_, execution_id_));
    } catch (...) {
      // a destructor must not throw; without the cancel the task runs to its own end
    }
  }
  // Called once the execution is known to be over, so that the destructor then sends nothing.
  void disarm() noexcept { armed_ = false; }

 private:
  std::string executor_id_;
  std::string execution_id_;
  std::shared_ptr<ProcessHost> host_;
  bool armed_ = true;
};

}  // namespace

// Runs one task in the child and passes its output on until a terminal event arrives. Unlike a
// sub-agent dispatch it sets no deadline on the events; a caller gives up by destroying this
// coroutine.
Task<tasks::TaskExecutionResult> ProcessTaskExecutor::execute(tasks::TaskExecutionContext context, Json input) {
  std::string execution_id = kelvo_base::new_uuid_v4();
  auto registering = host_->register_task_stream(execution_id);
  auto registration = co_await std::move(registering);
  dispatch::ProcessTaskExecuteParams params{executor_id_, execution_id, context.task_id, context.thread_id,
                                            context.turn_id, context.workspace_root, std::move(input)};
  dispatch::ProcessTaskExecuteAck ack;
  try {
    auto asking = host_->request("tasks/execute", kelvo_base::to_json(params));
    Json answer = co_await std::move(asking);
    ack = decode_result<dispatch::ProcessTaskExecuteAck>(answer, host_->extension_id(), "tasks/execute");
  } catch (...) {
    // The cancel guard does not exist yet, so a failed opening has to clear its own registration.
    host_->unregister_task_stream(execution_id);
    throw;
  }
  if (ack.execution_id != execution_id) {
    host_->unregister_task_stream(execution_id);
    throw Error(fill("process extension acknowledged execution {} but {} was requested",
                            kelvo_base::debug_quote(ack.execution_id), kelvo_base::debug_quote(execution_id)));
  }
  // Armed from the acknowledgement on. If the coroutine is destroyed while suspended in the loop,
  // its locals are destroyed too, and this one sends the cancel.
  CancelOnDrop guard(executor_id_, execution_id, host_);
  auto& rx = registration.second;
  for (;;) {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    if (!item) {
      // The stream is over, so there is no execution left to cancel.
      guard.disarm();
      throw Error(
          fill("task executor {} closed the execution stream without a terminal event", executor_id_));
    }
    if (std::string* error = std::get_if<std::string>(&*item)) {
      // The child's output has ended, so a cancel could not be answered.
      guard.disarm();
      throw std::move(Error(*error).context(fill("task executor {} failed mid-execution", executor_id_)));
    }
    auto& event = std::get<dispatch::ProcessTaskEvent>(*item);
    if (auto* output = std::get_if<dispatch::task_event::Output>(&event)) {
      // Without an output the chunk is dropped and the loop simply goes on to the next event.
      if (context.output) {
        try {
          auto writing = context.output->write(output->stream, std::move(output->chunk));
          // Awaited before the next item is read, so chunks are written in the order they came. A
          // kelvo_base::Error is ignored, but another exception leaves with the guard still armed
          // and so cancels the execution.
          co_await std::move(writing);
        } catch (const Error&) {
          // the output's reader went away; the task's result still arrives
        }
      }
      continue;
    }
    // Output was handled above, so this event ends the execution, and the guard is released before
    // either outcome leaves the coroutine.
    guard.disarm();
    if (auto* completed = std::get_if<dispatch::task_event::Completed>(&event)) co_return std::move(completed->result);
    throw Error(fill("task executor {} failed: {}", executor_id_,
                            std::get<dispatch::task_event::Failed>(event).error));
  }
}

}  // namespace kelvo_ext_process_host
