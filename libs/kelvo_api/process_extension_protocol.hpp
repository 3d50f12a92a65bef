// The process-extension protocol records for three of the declared service
// kinds (an "inference_engine", a "tool_provider", an "event_sink") and the
// events a child emits on its own. Framing, request ids, time-outs and the
// routing of notifications belong to the process host.
//
//   method                 sent by  kind          params                              result
//   "inference/listModels" host     request       ProcessListModelsParams             ProcessListModelsResult
//   "inference/streamTurn" host     request       ProcessStreamTurnParams             ProcessStreamTurnAck
//   "inference/event"      child    notification  ProcessInferenceEventNotification
//   "tools/call"           host     request       ProcessToolCallParams               ProcessToolCallResult
//   "events/handle"        host     notification  ProcessEventsHandleNotification
//   "extension/event"      child    notification  ProcessExtensionOwnedEvent
//
// camelCase keys; the host writes every key of what it sends, in order. The
// readers of what the child sends follow the shared rules (unknown keys
// ignored, a repeated key refused, a missing required key named, an array of
// the values in order accepted in place of the object).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::process_extension {

struct ProcessListModelsParams {
  std::string engine_id;  // the "inference_engine" service's id, as declared
  friend bool operator==(const ProcessListModelsParams&, const ProcessListModelsParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessListModelsParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessListModelsParams>("ProcessListModelsParams",
                                                     field("engineId", &ProcessListModelsParams::engine_id));
}

struct ProcessListModelsResult {
  std::vector<inference_engine::ModelDescriptor> models;
  friend bool operator==(const ProcessListModelsResult&, const ProcessListModelsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessListModelsResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessListModelsResult>("ProcessListModelsResult",
                                                     field("models", &ProcessListModelsResult::models));
}

struct ProcessStreamTurnParams {
  std::string engine_id;
  std::string stream_id;  // a new version-4 UUID per request
  std::string thread_id;
  std::string turn_id;
  inference_request::AgentInferenceRequest request;
  friend bool operator==(const ProcessStreamTurnParams&, const ProcessStreamTurnParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessStreamTurnParams>) {
  using kelvo_base::field;
  using P = ProcessStreamTurnParams;
  return kelvo_base::record<P>("ProcessStreamTurnParams", field("engineId", &P::engine_id),
                               field("streamId", &P::stream_id), field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id), field("request", &P::request));
}

// Must repeat the request's streamId; the host refuses any other.
struct ProcessStreamTurnAck {
  std::string stream_id;
  friend bool operator==(const ProcessStreamTurnAck&, const ProcessStreamTurnAck&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessStreamTurnAck>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessStreamTurnAck>("ProcessStreamTurnAck",
                                                  field("streamId", &ProcessStreamTurnAck::stream_id));
}

struct ProcessInferenceEventNotification {
  std::string stream_id;
  inference_events::InferenceEvent event;
  friend bool operator==(const ProcessInferenceEventNotification&, const ProcessInferenceEventNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessInferenceEventNotification>) {
  using kelvo_base::field;
  using N = ProcessInferenceEventNotification;
  return kelvo_base::record<N>("ProcessInferenceEventNotification", field("streamId", &N::stream_id),
                               field("event", &N::event));
}

struct ProcessToolCallParams {
  std::string provider_id;  // the "tool_provider" service that declared the tool
  std::string tool_name;    // as declared in the manifest
  std::string call_id;
  std::string thread_id;
  std::string turn_id;
  kelvo_base::Json arguments;
  friend bool operator==(const ProcessToolCallParams&, const ProcessToolCallParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessToolCallParams>) {
  using kelvo_base::field;
  using P = ProcessToolCallParams;
  return kelvo_base::record<P>("ProcessToolCallParams", field("providerId", &P::provider_id),
                               field("toolName", &P::tool_name), field("callId", &P::call_id),
                               field("threadId", &P::thread_id), field("turnId", &P::turn_id),
                               field("arguments", &P::arguments));
}

struct ProcessToolCallResult {
  std::string content;
  bool is_error = false;
  kelvo_base::Json data;  // a missing key reads as null
  friend bool operator==(const ProcessToolCallResult&, const ProcessToolCallResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessToolCallResult>) {
  using kelvo_base::field;
  using R = ProcessToolCallResult;
  return kelvo_base::record<R>("ProcessToolCallResult", field("content", &R::content),
                               field("isError", &R::is_error), field("data", &R::data).with_default());
}

// Sent only for events whose kind passes the extension's event filter.
struct ProcessEventsHandleNotification {
  events::EventEnvelope envelope;
  friend bool operator==(const ProcessEventsHandleNotification&, const ProcessEventsHandleNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessEventsHandleNotification>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessEventsHandleNotification>(
      "ProcessEventsHandleNotification", field("envelope", &ProcessEventsHandleNotification::envelope));
}

struct ProcessExtensionOwnedEvent {
  std::string extension_id;
  std::string event_kind;  // the extension's own name for the kind
  std::uint32_t schema_version = 0;
  kelvo_base::Json payload;
  friend bool operator==(const ProcessExtensionOwnedEvent&, const ProcessExtensionOwnedEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessExtensionOwnedEvent>) {
  using kelvo_base::field;
  using E = ProcessExtensionOwnedEvent;
  return kelvo_base::record<E>("ProcessExtensionOwnedEvent", field("extensionId", &E::extension_id),
                               field("eventKind", &E::event_kind), field("schemaVersion", &E::schema_version),
                               field("payload", &E::payload));
}

}  // namespace kelvo_api::process_extension
