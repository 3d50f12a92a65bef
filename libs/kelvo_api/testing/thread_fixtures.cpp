/*
 * Builds thread metadata, event envelopes, item events and token counts as test input. The turn
 * and transcript builders start from turn_payload, add their own keys and a timestamp, and hand
 * the JSON to envelope, which makes the typed event and fills the outer fields from it.
 */
#include "kelvo_api/testing/thread_fixtures.hpp"

#include <utility>

#include "kelvo_api/events/event.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::thread_store_testing {

namespace {

// Holds the two ids shared by the event builders below, which add their further keys to the
// returned object.
kelvo_base::Json turn_payload(const std::string& thread_id, const std::string& turn_id) {
  return kelvo_base::Json{{"thread_id", thread_id}, {"turn_id", turn_id}};
}

}  // namespace

// Times count from a fixed base, so results do not depend on the clock: at(60) is Unix time
// 1,700,000,060, and a negative argument gives an earlier time.
kelvo_base::DateTime at(std::int64_t seconds) { return kelvo_base::DateTime::from_unix(1'700'000'000 + seconds); }

// Both times are set to updated_at, and the workspace follows from the id: "t1" gives
// "/workspaces/t1". Other fields keep their defaults.
thread::ThreadMetadata thread_metadata(const std::string& thread_id, kelvo_base::DateTime updated_at) {
  thread::ThreadMetadata metadata;
  metadata.thread_id = thread_id;
  metadata.workspace = "/workspaces/" + thread_id;
  metadata.created_at = updated_at;
  metadata.updated_at = updated_at;
  return metadata;
}

events::EventEnvelope envelope(events::EventKind kind, const kelvo_base::Json& payload, std::uint64_t seq) {
  events::EventEnvelope out;
  // The event must be built first, because source, kind and the ids below are read back from it.
  // The event id comes from seq: 3 gives "event-3".
  out.event = events::KelvoEvent::from_payload_json(kind, payload);
  out.event_id = "event-" + std::to_string(seq);
  out.seq = seq;
  // The time is taken from the payload; without that key the envelope keeps its default timestamp.
  if (const kelvo_base::Json* timestamp = payload.find("timestamp")) {
    out.timestamp = kelvo_base::from_json<kelvo_base::DateTime>(*timestamp);
  }
  out.source = out.event.source();
  out.kind = std::string(out.event.kind());
  // An event that has no thread or turn id leaves the matching envelope field at its default.
  if (const auto id = out.event.thread_id()) out.thread_id = std::string(*id);
  if (const auto id = out.event.turn_id()) out.turn_id = std::string(*id);
  return out;
}

events::EventEnvelope turn_started(const std::string& thread_id, const std::string& turn_id,
                                   kelvo_base::DateTime timestamp) {
  kelvo_base::Json payload = turn_payload(thread_id, turn_id);
  // Set in the payload and not on the envelope, since envelope copies it from there. seq is left
  // at its declared default; call envelope directly to choose one.
  payload["timestamp"] = kelvo_base::to_json(timestamp);
  return envelope(events::EventKind::TurnStarted, payload);
}

events::EventEnvelope transcript_item_appended(const std::string& thread_id, const std::string& turn_id,
                                               kelvo_base::DateTime timestamp,
                                               const std::optional<transcript::TranscriptItem>& item) {
  kelvo_base::Json payload = turn_payload(thread_id, turn_id);
  payload["item_type"] = "message";
  // Without an item the key is left out, not written as null. item_type is "message" in both
  // cases.
  if (item) payload["item"] = kelvo_base::to_json(*item);
  payload["timestamp"] = kelvo_base::to_json(timestamp);
  return envelope(events::EventKind::TranscriptItemAppended, payload);
}

events::EventEnvelope turn_completed(const std::string& thread_id, const std::string& turn_id,
                                     kelvo_base::DateTime timestamp,
                                     const std::optional<inference_events::TokenUsage>& usage,
                                     const std::optional<std::string>& finish_reason) {
  kelvo_base::Json payload = turn_payload(thread_id, turn_id);
  // Absent usage or finish reason leaves its key out of the payload, so a test can cover an event
  // that lacks them.
  if (usage) payload["usage"] = kelvo_base::to_json(*usage);
  if (finish_reason) payload["finish_reason"] = *finish_reason;
  payload["timestamp"] = kelvo_base::to_json(timestamp);
  return envelope(events::EventKind::TurnCompleted, payload);
}

events::EventEnvelope turn_failed(const std::string& thread_id, const std::string& turn_id,
                                  kelvo_base::DateTime timestamp, const std::string& error,
                                  const std::optional<inference_events::TokenUsage>& usage) {
  kelvo_base::Json payload = turn_payload(thread_id, turn_id);
  // Stored as a plain string, the only form in which the in-memory store's history shows an error.
  payload["error"] = error;
  if (usage) payload["usage"] = kelvo_base::to_json(*usage);
  payload["timestamp"] = kelvo_base::to_json(timestamp);
  return envelope(events::EventKind::TurnFailed, payload);
}

// Takes no error text: history shows such a turn as Interrupted with its error empty.
events::EventEnvelope turn_interrupted(const std::string& thread_id, const std::string& turn_id,
                                       kelvo_base::DateTime timestamp,
                                       const std::optional<inference_events::TokenUsage>& usage) {
  kelvo_base::Json payload = turn_payload(thread_id, turn_id);
  if (usage) payload["usage"] = kelvo_base::to_json(*usage);
  payload["timestamp"] = kelvo_base::to_json(timestamp);
  return envelope(events::EventKind::TurnInterrupted, payload);
}

thread::ThreadItemEvent item_event(const std::string& thread_id, const std::string& turn_id, std::uint64_t seq,
                                   kelvo_base::DateTime timestamp, thread::ThreadItemEventKind event) {
  // seq is used twice, as the number and in the id: 5 gives "item-event-5". The values are
  // positional, so they must follow the field order of ThreadItemEvent.
  return thread::ThreadItemEvent{seq, "item-event-" + std::to_string(seq), thread_id, turn_id, timestamp,
                                 std::move(event)};
}

inference_events::TokenUsage usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  inference_events::TokenUsage out;
  out.prompt_tokens = prompt_tokens;
  out.completion_tokens = completion_tokens;
  // The total is derived so that the three counts agree: 10 prompt and 5 completion tokens give
  // 15.
  out.total_tokens = prompt_tokens + completion_tokens;
  return out;
}

}  // namespace kelvo_api::thread_store_testing
