#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>

#include "kelvo_api/events.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events {
namespace {

using kelvo_base::DateTime;
using kelvo_base::from_json_text;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;

#define KELVO_TEST_EVENT \
  R"({"TurnStarted":{"thread_id":"t1","turn_id":"u1","runtime_profile":"eval","timestamp":"2025-01-02T03:04:05Z"}})"
constexpr const char* kEvent = KELVO_TEST_EVENT;

EventEnvelope sample(std::optional<std::string> thread_id = "t1", std::optional<std::string> turn_id = "u1") {
  return EventEnvelope{"8f14e45f-ceea-467f-a8f1-3b1c2d4e5f60",
                       7,
                       DateTime::from_unix(1735787045),  // 2025-01-02T03:04:05Z
                       EventSource::Core,
                       "turn.started",
                       std::move(thread_id),
                       std::move(turn_id),
                       from_json_text<KelvoEvent>(kEvent)};
}

// Empty when reading succeeds, else the reader's message.
std::string read_failure(const std::string& text) {
  try {
    read_event_envelope(text);
    return "";
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
}

TEST(EventEnvelopeJson, ExactCompactForm) {
  const std::string with_ids =
      R"({"event_id":"8f14e45f-ceea-467f-a8f1-3b1c2d4e5f60","seq":7,"timestamp":"2025-01-02T03:04:05Z",)"
      R"("source":"Core","kind":"turn.started","thread_id":"t1","turn_id":"u1",)"
      R"("event":)" KELVO_TEST_EVENT "}";
  const std::string without_ids =
      R"({"event_id":"8f14e45f-ceea-467f-a8f1-3b1c2d4e5f60","seq":7,"timestamp":"2025-01-02T03:04:05Z",)"
      R"("source":"Core","kind":"turn.started","thread_id":null,"turn_id":null,)"
      R"("event":)" KELVO_TEST_EVENT "}";
  EXPECT_EQ(to_json_string(sample()), with_ids);
  EXPECT_EQ(to_json_string(sample(std::nullopt, std::nullopt)), without_ids);
  // The value writer builds the same object, keys in the same order.
  EXPECT_EQ(to_json_string(kelvo_base::to_json(sample(std::nullopt, std::nullopt))), without_ids);

  std::string buffer = "line0\n";
  append_json(buffer, sample());
  EXPECT_EQ(buffer, "line0\n" + with_ids);
  EXPECT_EQ(read_event_envelope(with_ids), sample());
}

TEST(EventEnvelopeJson, TimestampText) {
  const DateTime base = DateTime::from_unix(1735787045);
  const std::pair<DateTime, const char*> cases[] = {
      {base, "2025-01-02T03:04:05Z"},
      {DateTime::from_unix(1735787045, 120'000'000), "2025-01-02T03:04:05.12Z"},
      {DateTime::from_unix(1735787045, 1), "2025-01-02T03:04:05.000000001Z"},
      {DateTime::from_unix(1735787045, 123'456'789, -(9 * 60 + 30)), "2025-01-01T17:34:05.123456789-09:30"},
  };
  for (const auto& [time, text] : cases) {
    EventEnvelope envelope = sample();
    envelope.timestamp = time;
    const std::string json = to_json_string(envelope);
    EXPECT_NE(json.find(std::string("\"timestamp\":\"") + text + "\""), std::string::npos) << json;
    EXPECT_EQ(read_event_envelope(json), envelope) << text;
  }

  // A read offset is kept and written back.
  std::string text = to_json_string(sample());
  const std::string utc = "2025-01-02T03:04:05Z", plus_two = "2025-01-02T05:04:05+02:00";
  text.replace(text.find(utc), utc.size(), plus_two);
  const EventEnvelope read = read_event_envelope(text);
  EXPECT_EQ(read.timestamp.offset_minutes(), 120);
  EXPECT_EQ(to_json_string(read), text);
}

TEST(EventEnvelopeJson, ReaderRules) {
  const std::string head = R"({"event_id":"e","seq":1,"timestamp":"2025-01-02T03:04:05Z","source":"Core",)";
  const std::string event = std::string(R"("event":)") + kEvent;

  // Ids missing or null read as absent; unknown keys are ignored and not
  // written back.
  const EventEnvelope missing = read_event_envelope(head + R"("kind":"turn.started","extra":[1],)" + event + "}");
  EXPECT_EQ(missing.thread_id, std::nullopt);
  EXPECT_EQ(missing.turn_id, std::nullopt);
  EXPECT_EQ(read_event_envelope(head + R"("kind":"turn.started","thread_id":null,"turn_id":null,)" + event + "}"),
            missing);
  EXPECT_EQ(to_json_string(missing).find("extra"), std::string::npos);

  // Kind and ids are taken as stored, never re-derived from the event.
  const EventEnvelope odd =
      read_event_envelope(head + R"("kind":"something.else","thread_id":"other",)" + event + "}");
  EXPECT_EQ(odd.kind, "something.else");
  EXPECT_EQ(odd.thread_id, "other");
  EXPECT_EQ(odd.event.thread_id(), "t1");

  // Keys in any order.
  EXPECT_EQ(read_event_envelope(R"({"event":)" + std::string(kEvent) +
                                R"(,"kind":"k","source":"Tool","timestamp":"2025-01-02T03:04:05Z","seq":2,"event_id":"e"})")
                .source,
            EventSource::Tool);
}

TEST(EventEnvelopeJson, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string event = std::string(R"("event":)") + kEvent;
  auto with = [&](const std::string& members) { return "{" + members + "," + event + "}"; };
  const std::string good_head = R"("event_id":"e","seq":1,"timestamp":"2025-01-02T03:04:05Z","source":"Core")";
  const Case cases[] = {
      {"no event_id", with(R"("seq":1,"timestamp":"2025-01-02T03:04:05Z","source":"Core","kind":"k")"),
       "missing field `event_id`"},
      {"no seq", with(R"("event_id":"e","timestamp":"2025-01-02T03:04:05Z","source":"Core","kind":"k")"),
       "missing field `seq`"},
      {"no timestamp", with(R"("event_id":"e","seq":1,"source":"Core","kind":"k")"), "missing field `timestamp`"},
      {"no source", with(R"("event_id":"e","seq":1,"timestamp":"2025-01-02T03:04:05Z","kind":"k")"),
       "missing field `source`"},
      {"no kind", with(good_head), "missing field `kind`"},
      {"no event", "{" + good_head + R"(,"kind":"k"})", "missing field `event`"},
      {"seq twice", with(good_head + R"(,"kind":"k","seq":2)"), "duplicate field `seq`"},
      {"source in other case", with(R"("event_id":"e","seq":1,"timestamp":"2025-01-02T03:04:05Z","source":"core","kind":"k")"),
       "unknown variant `core`, expected one of `Runtime`, `Core`, `Provider`, `Tool`, `AppServer`, `Tui`, "
       "`Extension`, `System`"},
      {"negative seq", with(R"("event_id":"e","seq":-1,"timestamp":"2025-01-02T03:04:05Z","source":"Core","kind":"k")"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional seq", with(R"("event_id":"e","seq":1.5,"timestamp":"2025-01-02T03:04:05Z","source":"Core","kind":"k")"),
       "invalid type: floating point `1.5`, expected u64"},
      {"numeric event_id", with(R"("event_id":1,"seq":1,"timestamp":"2025-01-02T03:04:05Z","source":"Core","kind":"k")"),
       "invalid type: integer `1`, expected a string"},
      {"unknown event variant",
       "{" + good_head + R"(,"kind":"k","event":{"TurnBegan":{}}})",
       "unknown variant `TurnBegan`, expected one of `RuntimeStarted`, "},
      {"not an object", "[]", "invalid type: sequence, expected struct EventEnvelope"},
  };
  for (const Case& c : cases) {
    const std::string message = read_failure(c.text);
    // The event's list of accepted names is checked with the event reader.
    if (c.error.ends_with(", ")) {
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.name;
    } else {
      EXPECT_EQ(message, c.error) << c.name << ": " << c.text;
    }
  }
  // A timestamp that is not RFC 3339 text fails the whole envelope.
  EXPECT_FALSE(read_failure(with(R"("event_id":"e","seq":1,"timestamp":"2025-01-02 03:04","source":"Core","kind":"k")"))
                   .empty());
  EXPECT_FALSE(read_failure(with(R"("event_id":"e","seq":1,"timestamp":1735787045,"source":"Core","kind":"k")")).empty());
}

TEST(EventEnvelopeJson, TextAndBytesReadAlike) {
  const std::string text = to_json_string(sample());
  EXPECT_EQ(read_event_envelope(std::as_bytes(std::span(text.data(), text.size()))), read_event_envelope(text));
  EXPECT_EQ(kelvo_base::from_json<EventEnvelope>(parse_json(text)), read_event_envelope(text));
}

TEST(EventEnvelopeJson, UnwritableTimestampFailsAndLeavesTheBufferAlone) {
  EventEnvelope envelope = sample();
  envelope.timestamp = DateTime::from_unix(253402300800);  // 10000-01-01T00:00:00Z
  std::string buffer = "kept";
  EXPECT_THROW(append_json(buffer, envelope), kelvo_base::JsonError);
  EXPECT_EQ(buffer, "kept");
}

}  // namespace
}  // namespace kelvo_api::events
