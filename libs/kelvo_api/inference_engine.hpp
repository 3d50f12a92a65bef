// The interface of a model provider, and the records engines report.
//
// Extensions register `InferenceEngine`s under their provider id; the
// runtime takes the engine that serves a turn's model selection and streams
// one inference round at a time through `stream_turn`, and the app server
// lists engines, their metadata, capabilities and models.
//
// A round's output is an `InferenceEventStream`: the runtime pulls events
// with `next()` until the stream ends, an event ends the round (`Completed`,
// `Failed`) or the turn is interrupted. Pulling keeps back-pressure with the
// consumer and lets the runtime drop the stream (and with it the provider
// connection) at any suspension point.
//
// Engines that run their own tool loop (the Claude Code engine) execute the
// system's tools through `TurnToolExecutor` and report provider-side
// cleanup through `ProviderTurnCleanup`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_capabilities.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::tools {
struct ToolCall;
struct ToolResult;
}  // namespace kelvo_api::tools

namespace kelvo_api::catalog {
struct ModelCatalogEntry;
}  // namespace kelvo_api::catalog

namespace kelvo_api::inference_request {
struct AgentInferenceRequest;
}  // namespace kelvo_api::inference_request

namespace kelvo_api::inference_engine {

using inference_events::InferenceEvent;
using inference_request::AgentInferenceRequest;
using inference_request::ProviderAuthType;

// What an engine supports. All nine keys are required when read.
struct InferenceCapabilities {
  bool streaming = false;
  bool tool_calls = false;
  bool parallel_tool_calls = false;
  bool reasoning_summaries = false;
  bool structured_output = false;
  bool image_input = false;
  bool prompt_cache = false;
  bool provider_metadata = false;
  bool tool_search = false;  // native tool search
  friend bool operator==(const InferenceCapabilities&, const InferenceCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceCapabilities>) {
  using kelvo_base::field;
  using C = InferenceCapabilities;
  return kelvo_base::record<C>(
      "InferenceCapabilities", field("streaming", &C::streaming), field("tool_calls", &C::tool_calls),
      field("parallel_tool_calls", &C::parallel_tool_calls), field("reasoning_summaries", &C::reasoning_summaries),
      field("structured_output", &C::structured_output), field("image_input", &C::image_input),
      field("prompt_cache", &C::prompt_cache), field("provider_metadata", &C::provider_metadata),
      field("tool_search", &C::tool_search));
}

struct ReasoningEffortDescriptor {
  std::string effort;       // "low", "high", ...
  std::string description;  // shown to the user
  friend bool operator==(const ReasoningEffortDescriptor&, const ReasoningEffortDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningEffortDescriptor>) {
  using kelvo_base::field;
  return kelvo_base::record<ReasoningEffortDescriptor>("ReasoningEffortDescriptor",
                                                       field("effort", &ReasoningEffortDescriptor::effort),
                                                       field("description", &ReasoningEffortDescriptor::description));
}

// One model an engine offers.
struct ModelDescriptor {
  std::string id;
  std::string name;  // display name
  std::optional<std::uint32_t> context_window;
  std::optional<std::string> default_reasoning;
  std::vector<ReasoningEffortDescriptor> supported_reasoning;

  // The descriptor of a built-in catalogue row (defined with the catalogue).
  static ModelDescriptor from(const catalog::ModelCatalogEntry& row);

  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ModelDescriptor>) {
  using kelvo_base::field;
  return kelvo_base::record<ModelDescriptor>(
      "ModelDescriptor", field("id", &ModelDescriptor::id), field("name", &ModelDescriptor::name),
      field("context_window", &ModelDescriptor::context_window),
      field("default_reasoning", &ModelDescriptor::default_reasoning).skip_if_absent(),
      field("supported_reasoning", &ModelDescriptor::supported_reasoning).skip_if_empty().with_default());
}

// How an engine presents itself in provider lists. No JSON form: the app
// server turns it into its provider descriptor.
struct InferenceEngineMetadata {
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> auth_label;  // "API key", or the key's environment variable
  std::int32_t sort_order = 100;          // smaller first
  bool recommended = false;
  ProviderAuthType auth_type = ProviderAuthType::None;
  bool authenticated = true;  // usable credentials are present now
  friend bool operator==(const InferenceEngineMetadata&, const InferenceEngineMetadata&) = default;
};

// The events of one round (or of one native compaction).
//
// Not thread-safe: one consumer at a time, though the stream may be moved
// between threads between calls.
class InferenceEventStream {
 public:
  virtual ~InferenceEventStream() = default;

  // The next event, or none once the stream has ended. A failure inside the
  // open stream is thrown (kelvo_base::Error); the round is then over and
  // the stream must not be read again. Cancellable at its suspension points;
  // destroying the stream releases the provider connection.
  virtual kelvo_base::Task<std::optional<InferenceEvent>> next() = 0;

  // The next event when it is already decoded and next() would hand it out
  // without waiting; none otherwise (a read is needed, or the stream's end
  // or failure comes next, which next() reports). Lets a reader skip racing
  // a wait that cannot happen. Never called while a next() is in flight.
  virtual std::optional<InferenceEvent> take_ready() { return std::nullopt; }

  // The final answer the consumer has taken from this stream's message
  // deltas so far, as a buffer it will not change (null for none). A
  // provider whose finished item and completed response repeat the answer
  // may keep those strings as that buffer when they are equal to it, so a
  // long answer is not held again beside the consumer's text. The source
  // answers null once its consumer is gone; it is called on the consumer's
  // own thread, inside next().
  using StreamedText = std::function<std::shared_ptr<const std::string>()>;
  virtual void share_streamed_text(StreamedText source) { (void)source; }
};
using InferenceEventStreamPtr = std::unique_ptr<InferenceEventStream>;

class ProviderTurnCleanup;

// Runs the system's tools inside the runtime's current turn, for engines
// that drive their own tool loop. Shared; safe to call from any thread.
class TurnToolExecutor {
 public:
  virtual ~TurnToolExecutor() = default;

  // Runs the call exactly as a call made by the model would be run: it is
  // persisted as a turn item, then routed through the registry, validation,
  // policy, approval and hooks. Throws kelvo_base::Error when the call cannot
  // be run.
  virtual kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall call) const = 0;

  // Records the cleanup handle for the current turn; a later registration
  // for the same turn replaces the earlier one.
  virtual void register_provider_cleanup(std::shared_ptr<ProviderTurnCleanup> cleanup) const = 0;
};

// A provider's claim that its own work for a turn must finish before the
// turn is cleaned up. Shared; safe to call from any thread.
class ProviderTurnCleanup {
 public:
  virtual ~ProviderTurnCleanup() = default;

  virtual lifecycle::TurnCleanupOwnership ownership() const = 0;
  // Completes when the provider's own cleanup of the turn has finished.
  virtual kelvo_base::Task<void> wait_for_cleanup() const = 0;
};

// What the runtime passes with each round besides the request.
struct InferenceTurnContext {
  std::string thread_id;
  std::string turn_id;
  std::shared_ptr<TurnToolExecutor> tool_executor;  // for engines that execute tools themselves
};

// A model provider. Engines are shared by the registry, the runtime and
// running turns, and are used from several turns and threads at once: every
// operation must be safe to call concurrently.
class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;

  // The provider id under which the engine is registered, e.g. "anthropic".
  virtual std::string id() const = 0;
  virtual InferenceCapabilities capabilities() const = 0;
  // Computed when asked, so "authenticated" reflects the credentials present
  // now. Default: the id as display name, sort order 100, auth type none,
  // authenticated.
  virtual InferenceEngineMetadata metadata() const;
  // The models offered for a provider id (normally the one `id` returns).
  // Throws kelvo_base::Error.
  virtual kelvo_base::Task<std::vector<ModelDescriptor>> list_models(std::string provider_id) const = 0;
  // Whether tool results sent to the model may carry images. Default false.
  virtual bool tool_result_image_input(std::string_view model_id) const;
  // How long the provider keeps the request's prompt prefix cached, in whole
  // seconds; none when unknown. Default none.
  virtual std::optional<std::chrono::seconds> prompt_cache_lifetime(const AgentInferenceRequest& request) const;
  // Whether transcripts must be compacted by the engine (`compact_turn`)
  // instead of the runtime's own summary compaction. Default false.
  virtual bool requires_native_compaction() const;
  // A stream that carries the compaction, or none when the engine has no
  // native compaction for this request (the default, at once). Throws
  // kelvo_base::Error.
  virtual kelvo_base::Task<std::optional<InferenceEventStreamPtr>> compact_turn(InferenceTurnContext context,
                                                                                AgentInferenceRequest request) const;
  // Starts one round. Throws kelvo_base::Error when the round cannot start;
  // later failures arrive through the stream.
  virtual kelvo_base::Task<InferenceEventStreamPtr> stream_turn(InferenceTurnContext context,
                                                                AgentInferenceRequest request) const = 0;
};

}  // namespace kelvo_api::inference_engine
