/*
 * Builds event envelopes for the tests from a few plain values and turns them into JSON text. Each
 * builder fills the payload for one event kind, passes it through make_event, and hands the result
 * to a shared wrapping step that derives the envelope's header from the event itself. The same
 * millisecond value goes into payload and envelope, so the two times agree. Sequence numbers come
 * from one counter for the whole process, so they depend on which builders ran before, and tests
 * should not expect fixed values.
 */
#include "events_fixture.hpp"

#include "kelvo_api/events/payloads.hpp"

namespace kelvo_usage_analytics::testing {

namespace {

using ev::EventKind;

// Splits milliseconds into whole seconds and nanoseconds. C++ division rounds toward zero, so a
// negative remainder is moved up by one second: -1 gives 0 and -1, which becomes second -1 with
// 999,000,000 ns. 1020 gives second 1 with 20,000,000 ns.
kelvo_base::DateTime at(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return kelvo_base::DateTime::from_unix(seconds, static_cast<std::uint32_t>(rest) * 1'000'000);
}

ev::EventEnvelope wrap(ev::KelvoEvent event, std::int64_t ms) {
  // Shared by every event kind and thread, and not synchronised, so events are to be built from
  // one thread at a time. The first event gets seq 1 and the id "event-1".
  static std::uint64_t seq = 0;
  ev::EventEnvelope envelope;
  envelope.event_id = "event-" + std::to_string(++seq);
  envelope.seq = seq;
  envelope.timestamp = at(ms);
  envelope.source = event.source();
  envelope.kind = std::string(event.kind());
  // Events that carry no thread or turn id leave the envelope's field unset.
  if (auto id = event.thread_id()) envelope.thread_id = std::string(*id);
  if (auto id = event.turn_id()) envelope.turn_id = std::string(*id);
  // Must come last: source, kind and both ids are read from the event before it is moved away.
  envelope.event = std::move(event);
  return envelope;
}

// No usage stays absent instead of becoming zeros, so tests can tell "not reported" from "reported
// as 0". The total is copied as given, not summed from the parts.
std::optional<kelvo_api::inference_events::TokenUsage> token_usage(const std::optional<Usage>& usage) {
  if (!usage) return std::nullopt;
  kelvo_api::inference_events::TokenUsage out;
  out.prompt_tokens = usage->prompt;
  out.completion_tokens = usage->completion;
  out.total_tokens = usage->total;
  out.cached_prompt_tokens = usage->cached;
  return out;
}

}  // namespace

ev::EventEnvelope thread_created(const std::string& thread, std::int64_t ms) {
  return wrap(ev::make_event<EventKind::ThreadCreated>({thread, at(ms)}), ms);
}

// The profile is given as text and parsed into the API's value. Provider and model are not set
// here; inference_started supplies them.
ev::EventEnvelope turn_started(const std::string& thread, const std::string& turn, std::int64_t ms,
                               const std::string& profile) {
  ev::core_events::TurnStarted payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  payload.runtime_profile = kelvo_api::inference_request::runtime_profile_from_str(profile);
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::TurnStarted>(std::move(payload)), ms);
}

ev::EventEnvelope inference_started(const std::string& thread, const std::string& turn, const std::string& provider,
                                    const std::string& model, std::int64_t ms) {
  ev::core_events::InferenceStarted payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  // The one provider argument fills both the engine id and the model's provider, so tests built on
  // this cannot tell which of the two a reader used.
  payload.engine_id = provider;
  payload.model.provider = provider;
  payload.model.model = model;
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::InferenceStarted>(std::move(payload)), ms);
}

// The tool_id is what a test repeats in tool_completed to describe the same call; the name may be
// absent in either event.
ev::EventEnvelope tool_started(const std::string& thread, const std::string& turn, const std::string& tool_id,
                               std::optional<std::string> name, std::int64_t ms) {
  ev::core_events::ToolCallStarted payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  payload.tool_id = tool_id;
  payload.tool_name = std::move(name);
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::ToolCallStarted>(std::move(payload)), ms);
}

// Sets no duration: the call's length shows only as the gap between the two events' times, such as
// 1001 to 1011 for 10 ms.
ev::EventEnvelope tool_completed(const std::string& thread, const std::string& turn, const std::string& tool_id,
                                 std::optional<std::string> name, bool is_error, std::int64_t ms) {
  ev::core_events::ToolCallCompleted payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  payload.tool_id = tool_id;
  payload.tool_name = std::move(name);
  payload.is_error = is_error;
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::ToolCallCompleted>(std::move(payload)), ms);
}

ev::EventEnvelope turn_completed(const std::string& thread, const std::string& turn, std::optional<Usage> usage,
                                 std::int64_t ms) {
  ev::workspace_events::TurnCompleted payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  payload.usage = token_usage(usage);
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::TurnCompleted>(std::move(payload)), ms);
}

ev::EventEnvelope turn_failed(const std::string& thread, const std::string& turn,
                              std::optional<std::string> error_kind, std::optional<Usage> usage, std::int64_t ms) {
  ev::workspace_events::TurnFailed payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  // The message is fixed; tests vary error_kind, which may be absent.
  payload.error = "boom";
  payload.error_kind = std::move(error_kind);
  payload.usage = token_usage(usage);
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::TurnFailed>(std::move(payload)), ms);
}

// Usage is optional here too, so a turn can be stopped with or without tokens reported.
ev::EventEnvelope turn_interrupted(const std::string& thread, const std::string& turn, std::optional<Usage> usage,
                                   std::int64_t ms) {
  ev::workspace_events::TurnInterrupted payload;
  payload.thread_id = thread;
  payload.turn_id = turn;
  payload.usage = token_usage(usage);
  payload.timestamp = at(ms);
  return wrap(ev::make_event<EventKind::TurnInterrupted>(std::move(payload)), ms);
}

ev::EventEnvelope thread_loaded(const std::string& thread, std::int64_t ms) {
  return wrap(ev::make_event<EventKind::ThreadLoaded>({thread, at(ms)}), ms);
}

// Returns the JSON without a line break. Callers add it themselves, which lets them write an
// unfinished last line.
std::string line(const ev::EventEnvelope& envelope) {
  std::string out;
  ev::append_json(out, envelope);
  return out;
}

}  // namespace kelvo_usage_analytics::testing
