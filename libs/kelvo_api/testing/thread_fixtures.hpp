// Builders of thread records for tests: metadata, turn-event envelopes and
// item events.
//
// Envelopes are built from their payloads' stored JSON (the keys a thread's
// event log holds), so a test written with them reads the same events a
// stored log would give, whichever way the payload record is declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/kind.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::thread_store_testing {

// A fixed instant plus `seconds`, so that tests order events by small numbers.
kelvo_base::DateTime at(std::int64_t seconds);

// Metadata of a thread in the workspace "/workspaces/<thread_id>", created
// and updated at `updated_at`.
thread::ThreadMetadata thread_metadata(const std::string& thread_id, kelvo_base::DateTime updated_at);

// An envelope of `kind` whose event reads `payload`; the envelope's kind,
// source, thread and turn ids are stamped from the event and its timestamp
// is the payload's "timestamp". Throws kelvo_base::JsonError for a payload
// the variant's reader refuses.
events::EventEnvelope envelope(events::EventKind kind, const kelvo_base::Json& payload, std::uint64_t seq = 0);

events::EventEnvelope turn_started(const std::string& thread_id, const std::string& turn_id,
                                   kelvo_base::DateTime timestamp);
events::EventEnvelope transcript_item_appended(const std::string& thread_id, const std::string& turn_id,
                                               kelvo_base::DateTime timestamp,
                                               const std::optional<transcript::TranscriptItem>& item);
events::EventEnvelope turn_completed(const std::string& thread_id, const std::string& turn_id,
                                     kelvo_base::DateTime timestamp,
                                     const std::optional<inference_events::TokenUsage>& usage = std::nullopt,
                                     const std::optional<std::string>& finish_reason = std::nullopt);
events::EventEnvelope turn_failed(const std::string& thread_id, const std::string& turn_id,
                                  kelvo_base::DateTime timestamp, const std::string& error,
                                  const std::optional<inference_events::TokenUsage>& usage = std::nullopt);
events::EventEnvelope turn_interrupted(const std::string& thread_id, const std::string& turn_id,
                                       kelvo_base::DateTime timestamp,
                                       const std::optional<inference_events::TokenUsage>& usage = std::nullopt);

thread::ThreadItemEvent item_event(const std::string& thread_id, const std::string& turn_id, std::uint64_t seq,
                                   kelvo_base::DateTime timestamp, thread::ThreadItemEventKind event);

// Token usage with the given prompt and completion counts.
inference_events::TokenUsage usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

}  // namespace kelvo_api::thread_store_testing
