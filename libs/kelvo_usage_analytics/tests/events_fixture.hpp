// Runtime events for the tests, built as the runtime builds them, and their
// stored lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/events/envelope.hpp"

namespace kelvo_usage_analytics::testing {

namespace ev = kelvo_api::events;

// Token counts that a turn's end reports. The tests fill it by position, so the order of the
// fields matters: Usage{10, 5, 15, 3} is stored as 10|5|15|3.
struct Usage {
  std::uint32_t prompt = 0;
  std::uint32_t completion = 0;
  // Set by the test, not added up here: Usage{0, 0, 0, 9} keeps a total of 0.
  std::uint32_t total = 0;
  std::uint32_t cached = 0;
};

ev::EventEnvelope thread_created(const std::string& thread, std::int64_t ms);
// profile: "interactive", "non_interactive" or "eval".
ev::EventEnvelope turn_started(const std::string& thread, const std::string& turn, std::int64_t ms,
                               const std::string& profile = "interactive");
ev::EventEnvelope inference_started(const std::string& thread, const std::string& turn, const std::string& provider,
                                    const std::string& model, std::int64_t ms);
// Without a name, the stored tool name is NULL.
ev::EventEnvelope tool_started(const std::string& thread, const std::string& turn, const std::string& tool_id,
                               std::optional<std::string> name, std::int64_t ms);
// is_error picks the stored status, error or success. A completion timed before its start gets
// duration 0, as with 1400 and 1300.
ev::EventEnvelope tool_completed(const std::string& thread, const std::string& turn, const std::string& tool_id,
                                 std::optional<std::string> name, bool is_error, std::int64_t ms);
// A repeated completion replaces the stored time: ends at 900 and then 950 leave 950.
ev::EventEnvelope turn_completed(const std::string& thread, const std::string& turn, std::optional<Usage> usage,
                                 std::int64_t ms);
// Without an error_kind the turn is stored with the kind "unknown", not NULL.
ev::EventEnvelope turn_failed(const std::string& thread, const std::string& turn,
                              std::optional<std::string> error_kind, std::optional<Usage> usage, std::int64_t ms);
ev::EventEnvelope turn_interrupted(const std::string& thread, const std::string& turn, std::optional<Usage> usage,
                                   std::int64_t ms);
// A kind the store does not read.
ev::EventEnvelope thread_loaded(const std::string& thread, std::int64_t ms);

// The envelope's stored line, without the line break.
std::string line(const ev::EventEnvelope& envelope);

}  // namespace kelvo_usage_analytics::testing
