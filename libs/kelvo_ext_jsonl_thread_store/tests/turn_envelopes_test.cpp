/*
 * Checks the quick readers of stored turn event lines against ev::read_event_envelope, the full
 * reader: scan_turn_envelope takes lines close to the writer's own form, read_turn_envelope also
 * answers for lines the scan leaves, and read_turn_step gives just the step a fold needs. Most
 * lines come from the real writer through line_of, are reshaped or damaged by text replacement,
 * and stand in tables with a flag saying whether the reader under test should answer. The readers
 * remember things between calls, such as metadata values and the line scanned last, so the order
 * of reads and of table rows is part of what is tested.
 */
#include "kelvo_ext_jsonl_thread_store/store/turn_envelopes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/line_edit.hpp"

namespace kelvo_ext_jsonl_thread_store::store {
namespace {

namespace ev = kelvo_api::events;
namespace tr = kelvo_api::transcript;
using ev::EventKind;
using kelvo_api::thread::projection::TurnStep;

// Uses all nine fraction digits, so a reader that drops precision fails the comparisons. Some
// cases search for this exact text in a written line, so a new value here means new search strings
// there.
const kelvo_base::DateTime kWhen = kelvo_base::parse_rfc3339("2026-01-02T03:04:05.123456789Z");

// An image as a user message carries it.
constexpr std::string_view kImage = R"({"image_url":"data:image/png;base64,iVBORw0KGgo="})";

// The fixed values are a contract with the tables below: they edit "event_id":"e-1", "seq":7,
// "Core", "t1" and "u1" as literal text in the written line. Passing std::nullopt as turn leaves
// the turn id off the envelope, while the payload inside still carries its own.
ev::EventEnvelope envelope_of(ev::KelvoEvent event, std::string kind, std::optional<std::string> turn = "u1") {
  return ev::EventEnvelope{"e-1", 7, kWhen, ev::EventSource::Core, std::move(kind), "t1", std::move(turn),
                           std::move(event)};
}

// The item type stays "user_message" whatever item is passed, so lines with tool calls or metadata
// carry it too. Both the item and its index may be absent, which gives a reader the empty forms to
// handle.
ev::EventEnvelope appended(std::optional<tr::TranscriptItem> item, std::optional<std::uint64_t> index = 0) {
  ev::EventPayload<EventKind::TranscriptItemAppended> p{"t1", "u1", "user_message", index, std::move(item), kWhen};
  return envelope_of(ev::make_event<EventKind::TranscriptItemAppended>(std::move(p)), "turn.transcript_item_appended");
}

// Goes through the real writer rather than a hand-made string, so a change in the written form
// shows up here at once, either as a reader that no longer agrees or as a table edit that no
// longer finds its text.
std::string line_of(const ev::EventEnvelope& envelope) {
  std::string out;
  ev::append_json(out, envelope);
  return out;
}

// The full reader's envelope, or nothing where it refuses the line.
std::optional<ev::EventEnvelope> full_read(std::string_view line) {
  try {
    // Refusal is signalled by an exception; as an optional it can be compared with what the quick
    // readers return.
    return ev::read_event_envelope(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using Case = LineCase;

// The fold's read answers for exactly the lines read_turn_envelope answers
// for, with the step of the full reader's envelope, whether the line's
// metadata value is read for the first time or again; a turn id written
// as it reads is a view of the line.
void expect_folded_as_full_reader(std::string_view line) {
  SCOPED_TRACE(line);
  // The three reads must stay in this order. If no caller has read the line before, this one meets
  // its metadata value unseen, and the envelope read and the second step read then meet it as a
  // known one. Reading the envelope first would leave the unseen path of read_turn_step untested.
  const std::optional<TurnStep> first = read_turn_step(line);
  const std::optional<ev::EventEnvelope> whole = read_turn_envelope(line);
  const std::optional<TurnStep> again = read_turn_step(line);
  // A failed ASSERT leaves this function but not its caller, so a table goes on with its next row.
  // It also guards the dereferences of first and again below, which are reached when whole has a
  // value.
  ASSERT_EQ(first.has_value(), whole.has_value());
  ASSERT_EQ(again.has_value(), whole.has_value());
  if (whole) {
    const std::optional<ev::EventEnvelope> full = full_read(line);
    ASSERT_TRUE(full.has_value());
    // The expected step is derived from the full reader's envelope, not from whole, so an error
    // shared by the two quick reads cannot hide itself.
    const TurnStep expected = kelvo_api::thread::projection::turn_step(ev::EventEnvelope(*full));
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(*again, expected);
    if (!first->turn_held) {
      EXPECT_GE(first->turn_view.data(), line.data());
      EXPECT_LE(first->turn_view.data() + first->turn_view.size(), line.data() + line.size());
    }
  }
  // Where the scan learnt where the line's event key stands, a search finds it there.
  if (const std::size_t at = scanned_event_key(line); at != std::string_view::npos) {
    // Both positions are that of the comma before the key, since the search text begins with it.
    // The answer belongs to the line read last, which is this one because of the reads above.
    EXPECT_EQ(at, line.find(",\"event\":"));
  }
}

// Runs the step comparison first and then the envelope comparison, so one call covers both quick
// entry points for a case. The returned envelope lets a caller hold on to what was read, as the
// test of repeated metadata values does with its first row.
std::optional<ev::EventEnvelope> expect_vouched_as_full_reader(const Case& c) {
  expect_folded_as_full_reader(c.text);
  // The qualified name picks the three-argument helper of the enclosing namespace; the function
  // here is the one-argument form that fixes read_turn_envelope as the reader under test.
  return store::expect_vouched_as_full_reader(c, read_turn_envelope, full_read);
}

// Every turn event the writer gives, for the kinds the quick reader takes,
// reads to exactly the full reader's envelope.
// Stamps read one after another, each as the full parser reads it (value and
// offset, or its error): a stamp sharing the last one's second but not its
// form, and forms the shortcut must leave to the parser.
TEST(TurnEnvelopesTest, StampsReadAsTheFullParserReadsThem) {
  // The order of the rows matters, as a stamp is read with the one before it in mind: "…57.5Z"
  // after "…57.123456789Z" shares the second but not the number of digits, and "…58.9Z" after
  // "…57.9Z" changes the second. Moving a row changes what it exercises. The literal with \x80 is
  // split in two because a hex escape in C++ takes in all hex digits that follow, so the digits
  // 23456789 would become part of it.
  const std::vector<std::string> stamps = {
      "2027-01-01T08:13:57.123456789Z", "2027-01-01T08:13:57.5Z",       "2027-01-01T08:13:57.000000001z",
      "2027-01-01T08:13:57.1234567891Z", "2027-01-01T08:13:57Z",        "2027-01-01T08:13:57.25Z",
      "2027-01-01T08:13:57.25+02:00",   "2027-01-01T08:13:57.7Z",       "2027-01-01T08:13:57.Z",
      "2027-01-01T08:13:57.5XZ",        "2027-01-01T08:13:57.5Z ",      "2027-01-01T08:13:57.9Z",
      "2027-01-01T08:13:58.9Z",         "2016-12-31T23:59:60.5Z",       "2016-12-31T23:59:60.25Z",
      "2027-02-30T08:13:57.5Z",         "2027-02-30T08:13:57.6Z",       "",
      "2027-01-01t08:13:57.5Z",         "2027-01-01 08:13:57.5Z",       "2027-01-01T08:13:57.5-00:30",
      // Nine digits after a stamp of the same second: each digit place, and what is not a digit there.
      "2027-01-01T08:13:57.5Z",         "2027-01-01T08:13:57.987654321Z", "2027-01-01T08:13:57.000000000Z",
      "2027-01-01T08:13:57.999999999z", "2027-01-01T08:13:57.12345678:Z", "2027-01-01T08:13:57.1234/6789Z",
      "2027-01-01T08:13:57.12345678aZ", "2027-01-01T08:13:57.\x80" "23456789Z", "2027-01-01T08:13:57.123456789+",
  };
  for (const std::string& stamp : stamps) {
    SCOPED_TRACE(stamp);
    // One of the two is set for each stamp: want when the full parser accepts it, want_error when
    // it throws. They are declared inside the loop so that nothing carries over from the previous
    // stamp.
    std::string want_error;
    std::optional<kelvo_base::DateTime> want;
    try {
      want = kelvo_base::parse_rfc3339(stamp);
    } catch (const std::exception& error) {
      want_error = error.what();
    }
    try {
      const kelvo_base::DateTime got = read_stamp(stamp);
      // Reached when read_stamp returned a value; if the full parser had refused the stamp, want
      // is empty and the test stops here instead of dereferencing it.
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(got, *want);
      // The offset is compared on its own, so that reading 08:13:57.25+02:00 as the same instant
      // in UTC would not pass: the offset has to come back as 120 minutes. The formatted text is a
      // further check on the same point.
      EXPECT_EQ(got.offset_minutes(), want->offset_minutes());
      EXPECT_EQ(kelvo_base::format_rfc3339(got), kelvo_base::format_rfc3339(*want));
    } catch (const std::exception& error) {
      // Covers both ways to go wrong: a stamp refused with another message than the full parser's,
      // and a stamp refused though the full parser took it, in which case want_error was never
      // filled in.
      EXPECT_EQ(error.what(), want_error);
    }
  }
}

TEST(TurnEnvelopesTest, WrittenTurnEventsReadToTheFullReadersEnvelope) {
  // Eval is not the profile a default payload is written with (that one is written as
  // "interactive"), so a reader that ignores the field and leaves the default is caught.
  ev::EventPayload<EventKind::TurnStarted> started{"t1", "u1", kelvo_api::inference_request::RuntimeProfile::Eval,
                                                   kWhen};
  ev::EventPayload<EventKind::TurnCompleted> completed{"t1", "u1", std::nullopt, "stop", kWhen};
  // What providers report: a hit rate (a fraction), a tier, a context size.
  kelvo_api::inference_events::TokenUsage usage;
  // The largest value of an unsigned 32-bit counter, 2^32 - 1; the next one, 4294967296, is
  // refused in the cases of the following test.
  usage.prompt_tokens = 4294967295u;
  usage.completion_tokens = 4;
  usage.total_tokens = 9;
  usage.cached_prompt_tokens = 3;
  // In binary floating point 0.1 + 0.2 is 0.30000000000000004, not 0.3. It takes 17 significant
  // digits to come back unchanged, so a writer or reader that rounds fails the equality below.
  usage.cache_hit_rate = 0.1 + 0.2;
  usage.service_tier = "default";
  usage.context_tokens = 9;
  ev::EventPayload<EventKind::TurnCompleted> used{"t1", "u1", usage, "stop", kWhen};
  kelvo_api::inference_events::TokenUsage zero;
  // A hit rate of zero is a value that was reported, unlike the unset rate of a default usage, and
  // must not come back as absent.
  zero.cache_hit_rate = 0.0;
  ev::EventPayload<EventKind::TurnCompleted> bare_completed{"t1", "u1", std::nullopt, std::nullopt, kWhen};
  // The quotes in the message are written as \" in the line, so the reader has to undo escapes and
  // cannot hand back the raw bytes.
  ev::EventPayload<EventKind::TurnFailed> failed{"t1", "u1", "boom \"quoted\"", "deadline", std::nullopt, kWhen};
  ev::EventPayload<EventKind::TurnFailed> failed_used{"t1", "u1", "boom", std::nullopt, zero, kWhen};
  ev::EventPayload<EventKind::TurnInterrupted> interrupted{"t1", "u1", std::nullopt, kWhen};
  ev::EventPayload<EventKind::TurnInterrupted> interrupted_used{"t1", "u1", usage, kWhen};
  tr::UserMessage with_image = tr::UserMessage::from_text("look");
  with_image.images.push_back(kelvo_base::from_json_text<tr::InputImage>(kImage));
  // Covers the turn events and item kinds with optional parts both set and unset. Some rows sit on
  // limits: an item index of 18446744073709551615 (2^64 - 1), a text of 5000 bytes, and metadata
  // holding nested lists, empty containers, 2.0 (which must stay a fraction) and 1e300. One
  // turn.completed row has no turn id on its envelope.
  std::vector<ev::EventEnvelope> envelopes = {
      envelope_of(ev::make_event<EventKind::TurnStarted>(started), "turn.started"),
      envelope_of(ev::make_event<EventKind::TurnCompleted>(completed), "turn.completed"),
      envelope_of(ev::make_event<EventKind::TurnCompleted>(used), "turn.completed"),
      envelope_of(ev::make_event<EventKind::TurnFailed>(failed_used), "turn.failed"),
      envelope_of(ev::make_event<EventKind::TurnInterrupted>(interrupted_used), "turn.interrupted"),
      appended(with_image),
      appended(tr::ToolCallRecord{"call_1", "shell", R"({"command":"cat notes.txt"})"}),
      appended(tr::ToolResultRecord{"call_1", "shell", "Exit code: 0\nOutput:\na note",
                                    kelvo_base::from_json_text<kelvo_base::Json>(R"({"command":"cat","t":1.5,"n":[-1]})"),
                                    false}),
      appended(tr::ToolResultRecord{"call_2", std::nullopt, "failed", std::nullopt, true}),
      envelope_of(ev::make_event<EventKind::TurnCompleted>(bare_completed), "turn.completed", std::nullopt),
      envelope_of(ev::make_event<EventKind::TurnFailed>(failed), "turn.failed"),
      envelope_of(ev::make_event<EventKind::TurnInterrupted>(interrupted), "turn.interrupted"),
      appended(tr::UserMessage::from_text("say \"hi\"\n\u00e9\t\\")),
      appended(tr::UserMessage::from_text(""), std::nullopt),
      appended(tr::AssistantMessage{"hello", "final_answer"}, 18446744073709551615u),
      appended(tr::AssistantMessage{std::string(5000, 'x'), std::nullopt}),
      appended(tr::ProviderMetadata{kelvo_base::from_json_text<kelvo_base::Json>(
          R"({"kind":"model_profile","n":-3,"cost":0.00012,"e":1e300,"whole":2.0,"big":18446744073709551615,"on":true,"off":null,)"
          R"("list":[1,"two",[],{},{"deep":[{"x":"\u00e9"}]}],"empty":{}})")}),
      appended(std::nullopt),
  };
  // Applies to the last row, the one without an item, and gives it the largest unsigned 64-bit
  // sequence number. A row added after it would take over this value.
  envelopes.back().seq = 18446744073709551615u;
  for (const ev::EventEnvelope& envelope : envelopes) {
    const std::string line = line_of(envelope);
    SCOPED_TRACE(line);
    const std::optional<ev::EventEnvelope> quick = read_turn_envelope(line);
    ASSERT_TRUE(quick.has_value());
    // Compares with the envelope the line was written from, which covers writer and reader
    // together; the next check compares with the full reader alone, so the two failures tell which
    // side changed.
    EXPECT_EQ(*quick, envelope);
    EXPECT_EQ(*quick, ev::read_event_envelope(line));
    // Called after the envelope reads, so here the step reads meet a metadata value that
    // read_turn_envelope has already seen; the tables in the next tests go the other way round.
    expect_folded_as_full_reader(line);
  }
}

// The counters a usage is written with, in the writer's order.
constexpr std::string_view kWrittenUsage =
    R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cached_prompt_tokens":4,)"
    R"("cache_creation_prompt_tokens":5,"reasoning_tokens":6)";

// A line the full reader refuses is never vouched for (the caller then
// reads it in full and warns as before), nor any other event, item or
// shape it was not built for; a line it vouches for reads to the full
// reader's envelope.
TEST(TurnEnvelopesTest, ALineIsVouchedForOnlyWhereTheFullReaderTakesIt) {
  const std::string user = line_of(appended(tr::UserMessage::from_text("hi")));
  const std::string answer = line_of(appended(tr::AssistantMessage{"hello", "final_answer"}));
  // The usage is left out here so that with_usage can put its own in; a usage already written
  // would turn those cases into tests of a repeated key.
  ev::EventPayload<EventKind::TurnCompleted> completed{"t1", "u1", std::nullopt, "stop", kWhen};
  // The event comes last on the envelope, so the line ends in "}}}", which closes the payload, the
  // event object and the envelope in turn. The case with two tags relies on this: replacing it
  // with },"TurnStarted":{}}} closes the payload, adds a second tag beside the first, and then
  // closes the other two.
  const std::string done = line_of(envelope_of(ev::make_event<EventKind::TurnCompleted>(completed), "turn.completed"));
  // The {} stands for the default profile, written as "interactive"; the profile cases look for
  // that word.
  ev::EventPayload<EventKind::TurnStarted> started{"t1", "u1", {}, kWhen};
  const std::string start = line_of(envelope_of(ev::make_event<EventKind::TurnStarted>(started), "turn.started"));
  // The usage goes in front of "finish_reason" as raw text, so it may be malformed. kWrittenUsage
  // stops short of its closing brace, which lets a case add further fields and then close the
  // object itself.
  const auto with_usage = [&](std::string_view usage) {
    return replaced(done, "\"finish_reason\"", "\"usage\":" + std::string(usage) + ",\"finish_reason\"");
  };
  // The search text must equal the writer's bytes for a message without images, which has no
  // "images" key. If the writer's form changes, this literal has to change with it.
  const auto with_item = [&](std::string_view item) { return replaced(user, R"({"UserMessage":{"text":"hi"}})", item); };
  // Tolerated are differences that do not alter the meaning: key order, white space, escapes, a
  // null item or usage. Limits are met from outside, with a seq of 18446744073709551616 (2^64) and
  // a count of 4294967296 (2^32). The usage cases need reading together:
  // {"prompt_tokens":1,"spent":0.5} is refused, yet "spent" after the full set of counters is
  // taken, and so is a whole hit rate of 1. An unknown key or a whole rate is thus not enough by
  // itself for a refusal.
  const std::vector<Case> cases = {
      {"other key order", R"({"event":{"TurnStarted":{"timestamp":"2026-01-02T03:04:05Z","turn_id":"u1","thread_id":"t1"}},)"
                          R"("turn_id":"u1","thread_id":"t1","kind":"k","source":"Core","timestamp":"2026-01-02T03:04:05Z",)"
                          R"("seq":1,"event_id":"e"})",
       true},
      {"spaces and escapes", replaced(replaced(start, "\"seq\":7", " \"seq\" :\t7 "), "\"u1\"", "\"\\u0075\\u0031\"") + "\n",
       true},
      {"no runtime profile", replaced(start, "\"runtime_profile\":\"interactive\",", ""), true},
      {"no ids on the envelope", replaced(start, ",\"thread_id\":\"t1\",\"turn_id\":\"u1\",\"event\"", ",\"event\""), true},
      {"null item", replaced(user, R"({"UserMessage":{"text":"hi"}})", "null"), true},
      {"null usage", replaced(done, "\"finish_reason\"", "\"usage\":null,\"finish_reason\""), true},
      {"metadata with a repeated key", replaced(user, R"({"UserMessage":{"text":"hi"}})",
                                                R"({"ProviderMetadata":{"a":1,"b":[true],"a":{"c":null}}})"),
       true},
      {"unknown envelope field", replaced(start, "\"seq\":7", "\"seq\":7,\"extra\":1"), false},
      {"unknown payload field", replaced(start, "\"thread_id\":\"t1\",\"turn_id\":\"u1\",\"runtime",
                                         "\"thread_id\":\"t1\",\"turn_id\":\"u1\",\"x\":[1],\"runtime"),
       false},
      {"field of another event", replaced(start, "\"runtime_profile\"", "\"finish_reason\":\"stop\",\"runtime_profile\""),
       false},
      {"repeated envelope field", replaced(start, "\"seq\":7", "\"seq\":7,\"seq\":8"), false},
      {"repeated payload field", replaced(user, "\"item_index\":0", "\"item_index\":0,\"item_index\":1"), false},
      {"repeated item text", replaced(user, R"("text":"hi")", R"("text":"hi","text":"ho")"), false},
      {"two event tags", replaced(done, "}}}", "},\"TurnStarted\":{}}}"), false},
      {"missing seq", replaced(start, "\"seq\":7,", ""), false},
      {"missing payload turn id", replaced(done, "\"turn_id\":\"u1\",\"finish_reason\"", "\"finish_reason\""), false},
      {"missing item text", replaced(user, R"({"text":"hi"})", "{}"), false},
      {"negative seq", replaced(start, "\"seq\":7", "\"seq\":-7"), false},
      {"fractional seq", replaced(start, "\"seq\":7", "\"seq\":7.0"), false},
      {"overlong seq", replaced(start, "\"seq\":7", "\"seq\":18446744073709551616"), false},
      {"quoted seq", replaced(start, "\"seq\":7", "\"seq\":\"7\""), false},
      {"numeric event id", replaced(start, "\"event_id\":\"e-1\"", "\"event_id\":1"), false},
      {"bad time stamp", replaced(start, "\"timestamp\":\"2026-01-02T03:04:05.123456789Z\",\"source\"",
                                  "\"timestamp\":\"yesterday\",\"source\""),
       false},
      {"bad payload time stamp", replaced(done, "\"timestamp\":\"2026-01-02T03:04:05.123456789Z\"}",
                                          "\"timestamp\":\"2026-13-02T03:04:05Z\"}"),
       false},
      {"unknown source", replaced(start, "\"Core\"", "\"Nowhere\""), false},
      {"unknown runtime profile", replaced(start, "\"interactive\"", "\"busy\""), false},
      {"null runtime profile", replaced(start, "\"interactive\"", "null"), false},
      {"null payload thread id", replaced(done, "\"thread_id\":\"t1\",\"turn_id\":\"u1\",\"finish",
                                          "\"thread_id\":null,\"turn_id\":\"u1\",\"finish"),
       false},
      {"usage", with_usage(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"), true},
      {"usage with a whole hit rate", with_usage(R"({"prompt_tokens":1,"cache_hit_rate":1})"), false},
      {"usage with a repeated key", with_usage(R"({"prompt_tokens":1,"prompt_tokens":2})"), false},
      {"usage with an unknown key", with_usage(R"({"prompt_tokens":1,"spent":0.5})"), false},
      {"usage beyond 32 bits", with_usage(R"({"prompt_tokens":4294967296})"), false},
      {"usage with a fractional count", with_usage(R"({"prompt_tokens":1.5})"), false},
      {"usage as an array", with_usage("[1]"), false},
      {"usage with a huge exponent", with_usage(R"({"cache_hit_rate":1e999})"), false},
      // The writer's own shape of a usage, and lines that depart from it.
      {"written usage", with_usage(std::string(kWrittenUsage) + "}"), true},
      {"written usage with all it may hold",
       with_usage(std::string(kWrittenUsage) + R"(,"cache_hit_rate":0.25,"service_tier":"flex","context_tokens":7})"),
       true},
      {"written usage at the 32-bit limit", with_usage(std::string(kWrittenUsage) + R"(,"context_tokens":4294967295})"),
       true},
      {"written usage beyond 32 bits", with_usage(std::string(kWrittenUsage) + R"(,"context_tokens":4294967296})"),
       false},
      {"written usage with a leading zero", with_usage(replaced(std::string(kWrittenUsage) + "}", ":1,", ":01,")),
       false},
      {"written usage with a negative count", with_usage(replaced(std::string(kWrittenUsage) + "}", ":1,", ":-1,")),
       false},
      {"written usage with a whole hit rate", with_usage(std::string(kWrittenUsage) + R"(,"cache_hit_rate":1})"), true},
      {"written usage with an exponent", with_usage(std::string(kWrittenUsage) + R"(,"cache_hit_rate":2.5e-1})"), true},
      {"written usage with an escaped tier", with_usage(std::string(kWrittenUsage) + R"(,"service_tier":"flex"})"),
       true},
      {"written usage with a null tier", with_usage(std::string(kWrittenUsage) + R"(,"service_tier":null})"), true},
      {"written usage out of order",
       with_usage(R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,"cached_prompt_tokens":4})"), true},
      {"written usage with an unknown key", with_usage(std::string(kWrittenUsage) + R"(,"spent":1})"), true},
      {"written usage with a key twice", with_usage(std::string(kWrittenUsage) + R"(,"reasoning_tokens":1})"), false},
      {"written usage cut short", with_usage(R"({"prompt_tokens":1,"completion_tokens":2})"), false},
      {"usage on a start", replaced(start, "\"runtime_profile\"", "\"usage\":{},\"runtime_profile\""), false},
      {"images", with_item(R"({"UserMessage":{"text":"hi","images":[{"image_url":"x"}]}})"), true},
      {"images not a list", with_item(R"({"UserMessage":{"text":"hi","images":{"image_url":"x"}}})"), false},
      {"tool call", with_item(R"({"ToolCall":{"id":"c","name":"shell","arguments":"{}"}})"), true},
      {"tool call without arguments", with_item(R"({"ToolCall":{"id":"c","name":"shell"}})"), false},
      {"tool call with object arguments", with_item(R"({"ToolCall":{"id":"c","name":"shell","arguments":{}}})"), false},
      {"tool result with a payload", with_item(R"({"ToolResult":{"id":"c","name":null,"result":"r",)"
                                               R"("display_payload":{"a":[1.25,{"a":1,"a":2}]},"is_error":true}})"),
       true},
      {"tool result with a repeated key", with_item(R"({"ToolResult":{"id":"c","name":null,"result":"r","result":"s",)"
                                                    R"("is_error":false}})"),
       false},
      {"tool result with a quoted flag", with_item(R"({"ToolResult":{"id":"c","name":null,"result":"r","is_error":"no"}})"),
       false},
      {"two item tags", with_item(R"({"ToolCall":{"id":"c","name":"s","arguments":"{}"},"UserMessage":{"text":"hi"}})"),
       false},
      {"one item tag twice", with_item(R"({"UserMessage":{"text":"hi"},"UserMessage":{"text":"ho"}})"), false},
      {"error item", with_item(R"({"Error":{"message":"hi"}})"), true},
      {"unknown item", with_item(R"({"Riddle":{"text":"hi"}})"), false},
      {"unknown phase type", replaced(answer, "\"final_answer\"", "7"), false},
      {"metadata with a fraction", with_item(R"({"ProviderMetadata":{"t":0.5,"u":-2.5e-3}})"), true},
      {"metadata with an integer beyond 64 bits", with_item(R"({"ProviderMetadata":{"t":18446744073709551616}})"), false},
      {"metadata not an object", with_item(R"({"ProviderMetadata":[1]})"), true},
      {"metadata given twice", replaced(user, R"({"UserMessage":{"text":"hi"}})",
                                        R"({"ProviderMetadata":{},"ProviderMetadata":{}})"),
       false},
      {"other event", replaced(start, "TurnStarted", "TurnSteered"), false},
      {"item as a string", replaced(user, R"({"UserMessage":{"text":"hi"}})", "\"UserMessage\""), false},
      {"bool seq", replaced(start, "\"seq\":7", "\"seq\":true"), false},
      {"array envelope", "[\"e\",1]", false},
      {"not an object", "7", false},
      {"torn", start.substr(0, start.size() - 3), false},
      {"trailing text", start + " x", false},
      {"two records", start + start, false},
      {"invalid utf-8", replaced(user, "\"hi\"", "\"h\xff\""), false},
  };
  // The returned envelope is of no use here; the comparisons happen inside the call.
  for (const Case& c : cases) (void)expect_vouched_as_full_reader(c);
}

// Lines in the writer's own form are read by the hand scan, which gives
// the full reader's envelope; anything it is unsure of (a lone surrogate,
// bytes no UTF-8, numbers too long, a repeated or escaped key, white space,
// nesting beyond its depth) it leaves to the parse, which then answers as
// before.
TEST(TurnEnvelopesTest, TheWritersOwnFormIsScannedToTheFullReadersEnvelope) {
  const std::string user = line_of(appended(tr::UserMessage::from_text("hi")));
  ev::EventPayload<EventKind::TurnStarted> started{"t1", "u1", kelvo_api::inference_request::RuntimeProfile::Eval,
                                                   kWhen};
  const std::string start = line_of(envelope_of(ev::make_event<EventKind::TurnStarted>(started), "turn.started"));
  // Sets one counter and a hit rate of zero and leaves the rest at their defaults, so the scan
  // meets a usage as the writer gives it for sparse data.
  kelvo_api::inference_events::TokenUsage usage;
  usage.prompt_tokens = 5;
  usage.cache_hit_rate = 0.0;
  ev::EventPayload<EventKind::TurnCompleted> completed{"t1", "u1", usage, "stop", kWhen};
  const std::string done = line_of(envelope_of(ev::make_event<EventKind::TurnCompleted>(completed), "turn.completed"));
  ev::EventPayload<EventKind::TurnFailed> failed{"t1", "u1", "boom \"quoted\"", "deadline", std::nullopt, kWhen};
  const std::string fail = line_of(envelope_of(ev::make_event<EventKind::TurnFailed>(failed), "turn.failed"));
  const auto with_item = [&](std::string_view item) { return replaced(user, R"({"UserMessage":{"text":"hi"}})", item); };
  // Takes the JSON string with its quotes, not the decoded text, so that a case can hold broken
  // escapes, control bytes or invalid UTF-8 which the writer would not be asked to produce.
  const auto with_text = [&](std::string_view text) {
    return replaced(user, R"("text":"hi")", "\"text\":" + std::string(text));
  };
  // Puts the value where free-form JSON is allowed in a tool result. It then stands inside five
  // objects already: the envelope, the event, its payload, the item and the ToolResult, which
  // matters when reading the nesting cases.
  const auto with_payload = [&](std::string_view payload) {
    return with_item(R"({"ToolResult":{"id":"c","name":"shell","result":"ok","display_payload":)" + std::string(payload) +
                     R"(,"is_error":false}})");
  };
  // The flag speaks of scan_turn_envelope alone, so false means that the scan leaves the line, not
  // that the line is bad. A space after "seq": is such a row, while white space is accepted by
  // read_turn_envelope in the test above. Integers stop at 18 digits, and a number of that length
  // fits in 64 bits whatever its digits are. Nesting of 28 lists is taken and 40 is left, so the
  // limit lies between them. Keys in another order are still scanned.
  const std::vector<Case> cases = {
      {"a turn start", start, true},
      {"a turn end with usage", done, true},
      {"a failed turn", fail, true},
      {"a tool call", line_of(appended(tr::ToolCallRecord{"call_1", "shell", R"({"command":"cat notes.txt"})"})), true},
      {"an answer with a phase", line_of(appended(tr::AssistantMessage{"hello", "final_answer"})), true},
      {"an answer without a phase", line_of(appended(tr::AssistantMessage{"hello", std::nullopt})), true},
      {"an answer with a null phase", with_item(R"({"AssistantMessage":{"text":"hello","phase":null}})"), true},
      {"a failed tool result without a name or payload",
       line_of(appended(tr::ToolResultRecord{"c", std::nullopt, "r", std::nullopt, true})), true},
      {"a tool result with an array payload",
       with_item(R"({"ToolResult":{"id":"c","name":"s","result":"r","display_payload":[1,"x"],"is_error":false}})"), true},
      {"a tool result with a null payload",
       with_item(R"({"ToolResult":{"id":"c","name":"s","result":"r","display_payload":null,"is_error":false}})"), true},
      {"a tool result without its flag", with_item(R"({"ToolResult":{"id":"c","name":null,"result":"r"}})"), false},
      {"an item's fields in another order", with_item(R"({"ToolCall":{"name":"s","id":"c","arguments":"{}"}})"), true},
      {"an item with a field more", with_item(R"({"UserMessage":{"text":"hi","extra":1}})"), true},
      {"a user message with images", with_item(R"({"UserMessage":{"text":"hi","images":[{"image_url":"x"}]}})"), true},
      {"keys in another order", R"({"event":{"TurnStarted":{"timestamp":"2026-01-02T03:04:05Z","turn_id":"u1","thread_id":"t1"}},)"
                                R"("turn_id":"u1","thread_id":"t1","kind":"k","source":"Core","timestamp":"2026-01-02T03:04:05Z",)"
                                R"("seq":1,"event_id":"e"})",
       true},
      {"plain escapes", with_text(R"("q\"b\\s\/n\nt\tr\rb\bf\f")"), true},
      {"\\u escapes", with_text(R"("\u0041\u00e9\u20ac\u0000\uFFFF")"), true},
      {"an escaped pair", with_text(R"("\ud83d\ude00\uDBFF\uDFFF")"), true},
      {"text beyond ASCII", with_text("\"caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf \xf0\x9f\x98\x80\""), true},
      {"long plain runs around an escape", with_text("\"" + std::string(100, 'a') + "\\\"" + std::string(40, 'b') + "\""),
       true},
      {"DEL", with_text("\"a\x7f\""), true},
      {"a lone high surrogate", with_text(R"("\ud83d")"), false},
      {"a high surrogate before text", with_text(R"("\ud83dxxxxxx")"), false},
      {"a lone low surrogate", with_text(R"("\ude00")"), false},
      {"two high surrogates", with_text(R"("\ud83d\ud83d")"), false},
      {"an overlong character", with_text("\"\xc0\xaf\""), false},
      {"an overlong character of three bytes", with_text("\"\xe0\x80\xaf\""), false},
      {"an encoded surrogate", with_text("\"\xed\xa0\x80\""), false},
      {"beyond U+10FFFF", with_text("\"\xf4\x90\x80\x80\""), false},
      {"a cut character", with_text("\"\xe2\x82\""), false},
      {"a lone continuation byte", with_text("\"\x80\""), false},
      {"a control byte", with_text("\"a\x01\""), false},
      {"a control byte after a long plain run", with_text("\"" + std::string(37, 'a') + "\x1f\""), false},
      {"a bad escape", with_text(R"("\q")"), false},
      {"numbers", with_payload(R"({"i":-12,"z":0,"f":1.5,"g":-0.0,"e":1E5,"h":2.5e-3,"p":1e+2,"m":123456789012345678,)"
                               R"("n":-123456789012345678,"w":0.30000000000000004,"b":[true,false,null],"o":{}})"),
       true},
      {"an integer of 19 digits", with_payload(R"({"i":1234567890123456789})"), false},
      {"minus zero", with_payload(R"({"i":-0})"), false},
      {"a three-digit exponent", with_payload(R"({"e":1e100})"), false},
      {"21 fraction digits", with_payload(R"({"e":0.000000000000000000001})"), false},
      {"a leading zero", with_payload(R"({"i":01})"), false},
      {"a bare point", with_payload(R"({"i":1.})"), false},
      {"a bare minus", with_payload(R"({"i":-})"), false},
      {"a repeated key in the item", with_payload(R"({"a":1,"b":{"c":1,"c":2}})"), false},
      {"an escaped key", with_payload(R"({"\u0061":1})"), false},
      {"nested 28 deep", with_payload(std::string(28, '[') + std::string(28, ']')), true},
      {"nested 40 deep", with_payload(std::string(40, '[') + std::string(40, ']')), false},
      {"a space", replaced(start, "\"seq\":7", "\"seq\": 7"), false},
      {"a seq of 19 digits", replaced(start, "\"seq\":7", "\"seq\":1234567890123456789"), false},
      {"a seq of 18 digits", replaced(start, "\"seq\":7", "\"seq\":987654321098765432"), true},
      {"a seq of 0", replaced(start, "\"seq\":7", "\"seq\":0"), true},
      {"a seq with an exponent", replaced(start, "\"seq\":7", "\"seq\":7e2"), false},
      {"a seq with a leading zero", replaced(start, "\"seq\":7", "\"seq\":07"), false},
      {"a fractional seq", replaced(start, "\"seq\":7", "\"seq\":7.5"), false},
      {"metadata kept as text", with_item(R"({"ProviderMetadata":{"chunks":[{"a":"\u00e9","n":1.5}],"kind":"k"}})"), true},
      {"metadata not an object", with_item(R"({"ProviderMetadata":"x"})"), true},
      {"metadata as an array", with_item(R"({"ProviderMetadata":[1,{"a":2}]})"), true},
      {"metadata followed by another key", with_item(R"({"ProviderMetadata":{"a":1},"b":2})"), false},
      {"an unknown key", replaced(start, "\"seq\":7", "\"seq\":7,\"extra\":1"), false},
      {"a repeated key", replaced(start, "\"seq\":7", "\"seq\":7,\"seq\":8"), false},
      {"two event tags", replaced(done, "}}}", "},\"TurnStarted\":{}}}"), false},
      {"torn", start.substr(0, start.size() - 1), false},
      {"two records", start + start, false},
  };
  for (const Case& c : cases) {
    (void)store::expect_vouched_as_full_reader(c, scan_turn_envelope, full_read);
    // The same line now goes through the step reader, including lines the scan has just left,
    // where the answer has to come from the slower path.
    expect_folded_as_full_reader(c.text);
    // Whatever the scan leaves, the reader as a whole answers, where it does, as the full reader.
    if (const std::optional<ev::EventEnvelope> quick = read_turn_envelope(c.text)) {
      // Compared as optionals, so a line the quick reader answers for but the full reader refuses
      // fails as a mismatch instead of dereferencing an empty value.
      EXPECT_EQ(std::optional(*quick), full_read(c.text)) << c.name;
    }
  }
  // A metadata value the scan reads is kept as its text, its keys known.
  const std::optional<ev::EventEnvelope> kept = scan_turn_envelope(
      with_item(R"({"ProviderMetadata":{"chunks":[{"deep":1}],"kind":"k2"}})"));
  // item and value below are references into kept, so kept has to hold an envelope and outlive
  // them.
  ASSERT_TRUE(kept.has_value());
  const auto& item = ev::get<EventKind::TranscriptItemAppended>(kept->event).item;
  const auto& value = std::get<tr::ProviderMetadata>(*item).value;
  // Asked before anything could need the tree: the value is still plain text at this point. "kind"
  // is answered from the top-level keys noted during the scan, while "deep" sits inside the list
  // under "chunks" and so is not a key of the value itself.
  EXPECT_TRUE(value.tree_pending());
  EXPECT_TRUE(value.contains("kind"));
  EXPECT_FALSE(value.contains("deep"));
}

// The scan of a line tells where its event key stands, for that line's
// bytes only, and only where a search would find it first.
TEST(TurnEnvelopesTest, AScannedLineTellsWhereItsEventKeyStands) {
  const std::string user = line_of(appended(tr::UserMessage::from_text("hi")));
  const auto with_item = [&](std::string_view item) {
    return replaced(user, R"({"UserMessage":{"text":"hi"}})", item);
  };
  // Unlike Case, the flag here is not about whether the line is accepted: the row with the event
  // key first is a valid line, and still its position is not known.
  struct Key {
    std::string name;
    std::string text;
    bool known;  // the scan reads the line and finds the key after a comma
  };
  // The decoys show why a plain search agrees with the scan. In the kind a,\"event\":{\"x the line
  // has a backslash between the comma and the quote, so a search for ,"event": passes over it and
  // finds the envelope's own key. With the event key first there is a brace before it and no
  // comma, so there is nothing for the search to find.
  const std::vector<Key> cases = {
      {"a writer's line", user, true},
      {"an item naming an event key",
       with_item(R"({"ToolResult":{"id":"c","name":"s","result":",\"event\":{","display_payload":{"event":1},)"
                 R"("is_error":false}})"),
       true},
      {"an escaped quote before the key",
       replaced(user, R"("kind":"turn.transcript_item_appended")", R"("kind":"a,\"event\":{\"x")"), true},
      {"the event key first",
       R"({"event":{"TurnStarted":{"thread_id":"t1","turn_id":"u1","timestamp":"2026-01-02T03:04:05Z"}},)"
       R"("event_id":"e","seq":1,"timestamp":"2026-01-02T03:04:05Z","source":"Core","kind":"k","thread_id":"t1",)"
       R"("turn_id":"u1"})",
       false},
      {"a line the scan leaves", replaced(user, "\"seq\":7", "\"seq\": 7"), false},
  };
  for (const Key& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    expect_folded_as_full_reader(c.text);
    (void)read_turn_step(c.text);
    // Has to follow a read of the very same buffer with no other read between them, as the
    // position is kept for the last line only.
    const std::size_t at = scanned_event_key(c.text);
    // Checked in both directions: a position for a line the scan left would be as wrong as a
    // missing one for a line it read.
    EXPECT_EQ(at != std::string_view::npos, c.known);
    if (c.known) {
      EXPECT_EQ(at, c.text.find(",\"event\":"));
    }
    // The same bytes elsewhere are another line.
    const std::string copy = c.text;
    // The copy has equal text at another address and still gets no answer, so the position is tied
    // to the buffer and not to its content.
    EXPECT_EQ(scanned_event_key(copy), std::string_view::npos);
  }
  // A later line's read forgets the earlier one.
  (void)read_turn_step(user);
  (void)read_turn_step("{}");
  // The text "{}" is no turn event, yet reading it is enough to drop what was known of user.
  // Keeping the old position would be risky for a caller whose buffer has since been filled with
  // another line.
  EXPECT_EQ(scanned_event_key(user), std::string_view::npos);
}

// A metadata value whose text was read before (a model profile segment
// repeated turn after turn) shares the value read then, and reads to what
// the full reader gives for its line; a line that only looks like one, or
// holds it where an item's value is not, is read as any other.
TEST(TurnEnvelopesTest, ARepeatedMetadataValueReadsAsTheFullReaderReadsIt) {
  const std::string user = line_of(appended(tr::UserMessage::from_text("hi")));
  const auto with_item = [&](std::string_view item) { return replaced(user, R"({"UserMessage":{"text":"hi"}})", item); };
  // The value has eight top-level keys, which the last check of this test counts. Its innermost
  // string holds {\"ProviderMetadata\":1} as text, so a reader that looks for the wrapper by its
  // bytes alone would stop at the wrong place.
  const std::string segment =
      R"({"kind":"model_profile_segment","segment":"assistant","n":-3,"cost":0.00012,"big":18446744073709551615,)"
      R"("on":true,"off":null,"list":[1,"two",[],{},{"deep":[{"x":"\u00e9 \"q\" {\"ProviderMetadata\":1}"}]}]})";
  // Keys repeated below the top level are accepted in metadata, at first sight and again when the
  // same value comes in another line.
  const std::string marked = R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":1}]})";
  const std::string first = with_item("{\"ProviderMetadata\":" + segment + "}");
  // The rows depend on their order. The first one makes the value known, the next ones meet it
  // again, and cases[1] is used by its index after the loop. "Another line" changes seq to 8 and
  // the item index to 5 around an unchanged value, while "the same start" differs just in
  // "on":false and must not be given the known value. In the refused rows the value itself is
  // known, but the text around it is damaged, and knowing the value must not hide that.
  const std::vector<Case> cases = {
      {"the same line", first, true},
      {"another line", replaced(replaced(first, "\"seq\":7", "\"seq\":8"), "\"item_index\":0", "\"item_index\":5"), true},
      {"with space around", replaced(first, "{\"ProviderMetadata\":", "{\"ProviderMetadata\" : ") , true},
      {"a value with the same start", replaced(first, "\"on\":true", "\"on\":false"), true},
      {"a value read first with a repeated key", with_item("{\"ProviderMetadata\":" + marked + "}"), true},
      {"that value again", replaced(with_item("{\"ProviderMetadata\":" + marked + "}"), "\"seq\":7", "\"seq\":9"), true},
      {"followed by another key", with_item("{\"ProviderMetadata\":" + segment + ",\"Other\":{}}"), false},
      {"followed by text", with_item("{\"ProviderMetadata\":" + segment + " x}"), false},
      {"in a tool result's payload",
       with_item(R"({"ToolResult":{"id":"c","name":"shell","result":"ok","display_payload":{"ProviderMetadata":)" + segment +
                 R"(},"is_error":false}})"),
       true},
      {"in a line no UTF-8 elsewhere", replaced(first, "\"t1\"", "\"t\xff\""), false},
      {"in a line with a key repeated", replaced(first, "\"item_type\"", "\"timestamp\":\"2026-01-02T03:04:05Z\",\"item_type\""),
       false},
      {"cut off", first.substr(0, first.size() - 30), false},
  };
  std::optional<ev::EventEnvelope> primed;
  for (const Case& c : cases) {
    std::optional<ev::EventEnvelope> quick = expect_vouched_as_full_reader(c);
    // Keeps the envelope of the first row that was answered, which is row one as long as it is
    // vouched for, and leaves it alone afterwards.
    if (!primed) primed = std::move(quick);
  }
  // The same line read again shares the value read first.
  const auto value_of = [](const ev::EventEnvelope& envelope) {
    const auto& item = ev::get<EventKind::TranscriptItemAppended>(envelope.event).item;
    // Hands out the shared value itself, so the comparison below is one of identity: two
    // separately parsed values with equal content would not pass.
    return std::get<tr::ProviderMetadata>(*item).value.shared();
  };
  ASSERT_TRUE(primed.has_value());
  // This read comes after the whole table, so it also shows that the other metadata values read in
  // between did not push out the first one.
  const std::optional<ev::EventEnvelope> again = read_turn_envelope(cases[1].text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(value_of(*again), value_of(*primed));
  EXPECT_EQ(value_of(*again)->get_object().size(), 8u);
}

// A metadata value read by the quick reader is kept as its text: its
// top-level keys answer as the full reader's tree does, before any tree is
// built, and the tree built later is the full reader's; a damaged value is
// refused exactly where the full reader refuses it.
TEST(TurnEnvelopesTest, AMetadataValueKeptAsTextAnswersItsKeysAsTheFullReadersTree) {
  const std::string user = line_of(appended(tr::UserMessage::from_text("hi")));
  // The value is placed as raw text and may be damaged or padded; the wrapper around it stays
  // intact, so a refusal comes from the value.
  const auto with_value = [&](std::string_view value) {
    return replaced(user, R"({"UserMessage":{"text":"hi"}})", "{\"ProviderMetadata\":" + std::string(value) + "}");
  };
  // Builds 130 nested lists, which are refused, whereas the "deep" row with 40 lists around an
  // object is accepted.
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  const std::vector<Case> cases = {
      {"chunks", with_value(R"({"chunks":[{"id":"c1","choices":[{"delta":{"content":"hi"}}]}],"usage":{"output":1}})"),
       true},
      {"keys deeper than the top", with_value(R"({"a":{"output":1,"reasoning":{"kind":2}},"b":[{"kind":3}]})"), true},
      {"reasoning keys", with_value(R"({"reasoning_details":[],"reasoning":"r","reasoning_field":"x","kind":"k"})"), true},
      {"escaped keys", with_value(R"({"o\u0075tput":[],"re\"asoning":1,"k\u00e9":2,"\u006bind":"x"})"), true},
      {"a key given twice", with_value(R"({"output":1,"kind":"a","output":{"x":{"x":1,"x":2}}})"), true},
      {"a key inside a string", with_value(R"({"text":"\"output\":1,\"kind\":2"})"), true},
      {"backslashes before quotes", with_value(R"({"p":"C:\\","q":"\\\"}","kind":["\\\\"]})"), true},
      {"spaces", with_value(" {  \"kind\" :  \"s\" , \"n\" : [ 1 , 2.5 ] } "), true},
      {"an array", with_value(R"([{"output":1},"kind"])"), true},
      {"empty", with_value("{}"), true},
      {"numbers", with_value(R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1e-7,"g":0.1})"), true},
      {"text beyond ASCII", with_value("{\"kind\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"k\xc3\xa9\":1}"), true},
      {"an escaped pair", with_value(R"({"kind":"\ud83d\ude00","e":"\u00e9\n\t\/\b\f\r"})"), true},
      {"long numbers", with_value(R"({"a":[1234567890123456789,-1234567890123456789,1e100,1.5E-300,0.000000000000000000001]})"),
       true},
      {"deep", with_value(std::string(40, '[') + "{\"kind\":1}" + std::string(40, ']')), true},
      {"empty containers within", with_value(R"({"a":[[],{},[{}],{"b":[]}],"c":{}})"), true},
      {"containers closing one after another", with_value(R"([[1,[2,{"a":[3]}]],{"b":{"c":{}}},[]])"), true},
      {"a comma before a close", with_value(R"({"a":[1,]})"), false},
      {"a missing comma", with_value(R"({"a":[1 2]})"), false},
      {"a close of the other kind", with_value(R"({"a":[1}})"), false},
      {"a key in an array", with_value(R"({"a":["k":1]})"), false},
      {"a value where a key goes", with_value(R"({"a":{1:2}})"), false},
      {"space before the wrapper closes", replaced(with_value(R"({"kind":"x"})"), R"("x"}})", R"("x"} })"), true},
      {"an overlong character", with_value("{\"a\":\"\xc0\xaf\"}"), false},
      {"an encoded surrogate", with_value("{\"a\":\"\xed\xa0\x80\"}"), false},
      {"beyond U+10FFFF", with_value("{\"a\":\"\xf4\x90\x80\x80\"}"), false},
      {"a cut character", with_value("{\"a\":\"\xe2\x82\"}"), false},
      {"a control character", with_value("{\"a\":\"x\x01\"}"), false},
      {"a leading zero", with_value(R"({"a":01})"), false},
      {"a bare minus", with_value(R"({"a":-})"), false},
      {"a bare point", with_value(R"({"a":1.})"), false},
      {"a bare exponent", with_value(R"({"a":1e})"), false},
      {"a word cut", with_value(R"({"a":tru})"), false},
      {"a missing colon", with_value(R"({"a" 1})"), false},
      {"a short escape", with_value(R"({"a":"\u12"})"), false},
      {"two values", with_value(R"({"a":1}{"b":2})"), false},
      {"cut off", with_value(R"({"chunks":[{"id":"c1")"), false},
      {"no UTF-8 in a key", with_value("{\"outp\xffut\":1}"), false},
      {"no UTF-8 deep inside", with_value("{\"a\":[\"\xc3\"]}"), false},
      {"a lone surrogate", with_value(R"({"a":"\ud800"})"), false},
      {"an integer beyond 64 bits", with_value(R"({"a":[18446744073709551616]})"), false},
      {"too deep", with_value(deep), false},
      {"a bad escape", with_value(R"({"a\q":1})"), false},
      {"a trailing comma", with_value(R"({"a":1,})"), false},
  };
  // Every probe is put to every accepted value, so most of the questions are about keys that are
  // absent. That catches keys picked up from a deeper level: for {"a":{"output":1}} the probe
  // "output" has to answer no.
  const std::vector<std::string> probes = {"chunks", "output", "reasoning", "reasoning_details", "reasoning_field",
                                           "kind",   "k\u00e9", "re\"asoning", "a", "b", "x", "text", "big", ""};
  // Shared by both passes below. The order inside is strict: ask while the value is text, then
  // build the tree, then compare whole envelopes, and run the step reads at the very end.
  const auto expect_read_as_full_reader = [&](const Case& c) {
    const std::optional<ev::EventEnvelope> quick = read_turn_envelope(c.text);
    const std::optional<ev::EventEnvelope> full = full_read(c.text);
    EXPECT_EQ(quick.has_value(), c.vouched);
    if (quick) {
      // Leaves the lambda, not the test, so the remaining rows still run.
      ASSERT_TRUE(full.has_value());
      const auto value_of = [](const ev::EventEnvelope& envelope) -> const kelvo_base::SharedJson& {
        // Returns a reference into the envelope it is given; quick and full are locals of the
        // caller and outlive both references taken from them.
        return std::get<tr::ProviderMetadata>(*ev::get<EventKind::TranscriptItemAppended>(envelope.event).item).value;
      };
      const kelvo_base::SharedJson& kept = value_of(*quick);
      const kelvo_base::Json& tree = value_of(*full).get();
      // Nothing may call get() on kept before this line, or the tree would exist already. The full
      // reader's value may be opened above, as it is a different object.
      EXPECT_TRUE(kept.tree_pending());
      EXPECT_EQ(kept.is_object(), tree.is_object());
      EXPECT_EQ(kept.is_array(), tree.is_array());
      for (const std::string& key : probes) EXPECT_EQ(kept.contains(key), tree.contains(key)) << key;
      // Asked a second time to show that is_object, is_array and contains were answered from the
      // text without building the tree.
      EXPECT_TRUE(kept.tree_pending());
      // The first call that needs the tree, so here the kept text is parsed; the result has to
      // equal the tree of the full reader.
      EXPECT_EQ(kept.get(), tree);
      EXPECT_EQ(*quick, *full);
      // Writing both out again shows that a value kept as text and one read in full give the same
      // bytes.
      EXPECT_EQ(line_of(*quick), line_of(*full));
    }
    // Last: its reads share the value read above, and build its tree.
    expect_folded_as_full_reader(c.text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read_as_full_reader(c);
  }
  // Then each line with its value checked ahead of its read, as a long
  // log's lines are read, on a thread that has seen none of the values.
  std::thread([&] {
    // A new thread is needed and not just a second loop: the first pass ended with each accepted
    // value's tree built, and reading those values again on the same thread could bring them back
    // in that state. The lambda captures by reference, which holds because join waits for it
    // before cases and the helpers go out of scope.
    for (const Case& c : cases) {
      SCOPED_TRACE("noted: " + c.name);
      // A fresh note for each line, so nothing found in one line can be taken for the next. It is
      // declared before noted and therefore destroyed after it.
      LineNote note;
      look_at_turn_line(c.text, note);
      // A named local lives to the end of the loop body and so covers the reads below; an unnamed
      // temporary would be gone before they start. The line and the note both have to stay
      // unchanged in the meantime.
      const NotedLine noted(c.text, note);
      expect_read_as_full_reader(c);
    }
  }).join();
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
