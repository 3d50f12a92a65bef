#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_api/events.hpp"
#include "kelvo_api/events/payloads.hpp"

namespace kelvo_api::events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;

#define KELVO_TEST_TURN_PAYLOAD \
  R"({"thread_id":"t1","turn_id":"u1","runtime_profile":"interactive","timestamp":"2025-01-02T03:04:05Z"})"
constexpr const char* kTurnPayload = KELVO_TEST_TURN_PAYLOAD;
constexpr const char* kTurnStarted = R"({"TurnStarted":)" KELVO_TEST_TURN_PAYLOAD "}";

// Empty when reading succeeds, else the reader's message.
std::string read_failure(std::string_view text) {
  try {
    from_json_text<KelvoEvent>(text);
    return "";
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
}

std::string unknown_variant(std::string_view name) {
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  bool first = true;
  for (std::string_view v : variant_names()) {
    if (!first) message += ", ";
    first = false;
    message += "`" + std::string(v) + "`";
  }
  return message;
}

TEST(KelvoEventJson, WrittenAsTheVariantNameHoldingThePayload) {
  const KelvoEvent event = from_json_text<KelvoEvent>(kTurnStarted);
  EXPECT_EQ(event.variant(), EventKind::TurnStarted);
  EXPECT_EQ(to_json_string(event), kTurnStarted);
  EXPECT_EQ(to_json_string(kelvo_base::to_json(event)), kTurnStarted);
  EXPECT_EQ(event.thread_id(), "t1");
  EXPECT_EQ(event.turn_id(), "u1");

  // The tag is the variant's name even where the payload record is named
  // otherwise.
  const std::string routing =
      R"({"InferenceRoutingDecision":{"thread_id":"t","turn_id":"u","round_index":0,)"
      R"("default_selection":{"backend":"kelvo","provider":"openai","model":"a"},)"
      R"("selected_selection":{"backend":"kelvo","provider":"openai","model":"b"},)"
      R"("decision":{"routerId":"r","outcome":"selected","reason":"x","matchedSignals":[],"metadata":null},)"
      R"("timestamp":"2025-01-02T03:04:05Z"}})";
  EXPECT_EQ(to_json_string(from_json_text<KelvoEvent>(routing)), routing);
}

TEST(KelvoEventJson, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string single_key = "invalid value: map, expected map with a single key";
  const std::string turn = kTurnPayload;
  const std::string thread = R"({"thread_id":"t1","timestamp":"2025-01-02T03:04:05Z"})";
  const Case cases[] = {
      {"empty object", "{}", single_key},
      {"two variants", R"({"TurnStarted":)" + turn + R"(,"ThreadCreated":)" + thread + "}", single_key},
      {"one variant twice", R"({"TurnStarted":)" + turn + R"(,"TurnStarted":)" + turn + "}", single_key},
      {"bare variant name", R"("TurnStarted")", "invalid type: unit variant, expected newtype variant"},
      {"bare unknown name", R"("Nope")", unknown_variant("Nope")},
      {"lower-case first letter", R"({"turnStarted":{"thread_id":"t","turn_id":"u"}})", unknown_variant("turnStarted")},
      {"record name as tag", R"({"InferenceRoutingDecisionEvent":{"thread_id":"t","turn_id":"u"}})",
       unknown_variant("InferenceRoutingDecisionEvent")},
      {"unknown name before a second member", R"({"Nope":{},"TurnStarted":{}})", unknown_variant("Nope")},
      {"payload refused", R"({"TurnStarted":{"turn_id":"u"}})", "missing field `thread_id`"},
      {"payload read before the second member", R"({"TurnStarted":{"turn_id":"u"},"ThreadCreated":{}})",
       "missing field `thread_id`"},
      {"payload not an object", R"({"TurnStarted":"x"})", R"(invalid type: string "x", expected struct TurnStarted)"},
      {"number", "5", "invalid type: integer `5`, expected string or map"},
      {"null", "null", "invalid type: null, expected string or map"},
      {"array", R"([{"TurnStarted":{}}])", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_failure(c.text), c.error) << c.name;
}

TEST(KelvoEventJson, UnknownVariantListsTheNamesInCatalogueOrder) {
  const std::string message = read_failure(R"({"Nope":{}})");
  EXPECT_EQ(message.rfind("unknown variant `Nope`, expected one of `RuntimeStarted`, `ExtensionRegistered`, ", 0), 0u)
      << message;
  EXPECT_TRUE(message.ends_with(", `ReviewFailed`, `ReviewPublished`")) << message;
}

TEST(KelvoEventJson, TextBytesAndValueReadAlike) {
  const std::string text = kTurnStarted;
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  const KelvoEvent from_text = from_json_text<KelvoEvent>(text);
  EXPECT_EQ(from_json_bytes<KelvoEvent>(bytes), from_text);
  EXPECT_EQ(kelvo_base::from_json<KelvoEvent>(parse_json(text)), from_text);

  const std::string twice = R"({"TurnStarted":)" KELVO_TEST_TURN_PAYLOAD R"(,"TurnStarted":)" KELVO_TEST_TURN_PAYLOAD "}";
  EXPECT_THROW(from_json_bytes<KelvoEvent>(std::as_bytes(std::span(twice.data(), twice.size()))),
               kelvo_base::JsonError);
}

TEST(KelvoEvent, CopiesAreIndependentAndCompareByPayload) {
  const KelvoEvent original = from_json_text<KelvoEvent>(kTurnStarted);
  KelvoEvent copy = original;
  EXPECT_EQ(copy, original);
  get_if<EventKind::TurnStarted>(copy)->turn_id = "changed";
  EXPECT_NE(copy, original);
  EXPECT_EQ(to_json_string(original), kTurnStarted);

  KelvoEvent assigned;
  EXPECT_EQ(assigned.variant(), EventKind::RuntimeStarted);
  assigned = copy;
  EXPECT_EQ(assigned, copy);

  // Same payload JSON under another variant is another event.
  const Json thread = parse_json(R"({"thread_id":"t","timestamp":"2025-01-02T03:04:05Z"})");
  const KelvoEvent created = KelvoEvent::from_payload_json(EventKind::ThreadCreated, thread);
  const KelvoEvent loaded = KelvoEvent::from_payload_json(EventKind::ThreadLoaded, created.payload_json());
  EXPECT_NE(loaded, created);
  EXPECT_EQ(loaded.payload_json(), created.payload_json());
}

// Copies share one payload; a change through one of them (here on either
// side of the sharing) leaves the other as it was.
TEST(KelvoEvent, CopiesShareThePayloadUntilOneIsChanged) {
  KelvoEvent first = from_json_text<KelvoEvent>(kTurnStarted);
  KelvoEvent second = first;
  EXPECT_EQ(&std::as_const(first).payload(), &std::as_const(second).payload());
  get_if<EventKind::TurnStarted>(first)->turn_id = "first";
  EXPECT_NE(&std::as_const(first).payload(), &std::as_const(second).payload());
  EXPECT_EQ(get<EventKind::TurnStarted>(second).turn_id, "u1");
  EXPECT_EQ(second.turn_id(), "u1");

  // The only holder changes its payload in place.
  const auto* before = &std::as_const(first).payload();
  get_if<EventKind::TurnStarted>(first)->turn_id = "again";
  EXPECT_EQ(&std::as_const(first).payload(), before);
  EXPECT_EQ(first.turn_id(), "again");

  KelvoEvent assigned;
  assigned = second;
  get_if<EventKind::TurnStarted>(second)->thread_id = "moved on";
  EXPECT_EQ(to_json_string(assigned), kTurnStarted);
}

// A copy read and dropped on another thread: the holder left changes the
// payload in place, after those reads. Only the copy's release of its share
// orders them (the flag below is relaxed on purpose).
TEST(KelvoEvent, AChangeInPlaceFollowsTheReadsOfACopyDroppedElsewhere) {
  for (int round = 0; round < 20; ++round) {
    KelvoEvent event = from_json_text<KelvoEvent>(kTurnStarted);
    std::atomic<bool> dropped{false};
    std::string seen;
    std::thread reader([copy = event, &dropped, &seen]() mutable {
      seen = std::string(copy.turn_id().value_or(""));
      copy = KelvoEvent();
      dropped.store(true, std::memory_order_relaxed);
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    get_if<EventKind::TurnStarted>(event)->turn_id = "changed";
    reader.join();
    EXPECT_EQ(seen, "u1");
    EXPECT_EQ(event.turn_id(), "changed");
  }
}

TEST(KelvoEvent, TypedAccessChecksTheVariant) {
  const KelvoEvent event = make_event<EventKind::ThreadCreated>(core_events::ThreadCreated{"t9", {}});
  EXPECT_EQ(event.kind(), "thread.created");
  EXPECT_EQ(event.source(), EventSource::Core);
  EXPECT_EQ(event.thread_id(), "t9");
  EXPECT_EQ(event.turn_id(), std::nullopt);
  EXPECT_NE(get_if<EventKind::ThreadCreated>(event), nullptr);
  EXPECT_EQ(get_if<EventKind::TurnStarted>(event), nullptr);
  try {
    (void)get<EventKind::TurnStarted>(event);
    ADD_FAILURE() << "get of another variant must throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "event is ThreadCreated, not TurnStarted");
  }
}

}  // namespace
}  // namespace kelvo_api::events
