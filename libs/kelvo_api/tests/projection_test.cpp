/*
 * Checks the two folds that rebuild a thread from its log: one turns item events into the latest
 * state of each item, the other turns turn events into turn records. Inputs are fed in order, and
 * the results are compared as records or as JSON text. The turn fold can be fed whole envelopes,
 * moved envelopes or lighter steps, and all of these must agree. The later tests look past equal
 * values at object identity, pending parsing and vector capacity, because a fold that stays open
 * must share repeated metadata and move long texts into a spool file without changing what a
 * reader sees.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/turn_projection.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_api::thread::projection {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;
using thread_store_testing::at;
using thread_store_testing::envelope;
using thread_store_testing::transcript_item_appended;
using thread_store_testing::turn_completed;
using thread_store_testing::turn_failed;
using thread_store_testing::turn_interrupted;
using thread_store_testing::turn_started;
using thread_store_testing::usage;

// An item event of turn "u" whose "event" is `kind_json`.
ThreadItemEvent item_event(const std::string& kind_json, const std::string& turn_id = "u") {
  // The counter is static and runs on through all tests of the program, so each event gets its own
  // sequence number and a later timestamp than the one before. Tests must therefore compare with
  // an event's own timestamp and not with a fixed number, which would depend on which tests ran
  // earlier.
  static std::uint64_t seq = 0;
  const std::uint64_t this_seq = seq++;
  return thread_store_testing::item_event("t", turn_id, this_seq, at(static_cast<std::int64_t>(this_seq)),
                                          from_json_text<ThreadItemEventKind>(kind_json));
}

std::string items_json(const ThreadItemTurnRecord& turn) { return to_json_string(turn.items); }

// Folding the events of one turn leaves these items, written as JSON.
TEST(ProjectThreadItemEvents, FoldsEachItemToItsLatestState) {
  // The events are JSON texts of event kinds, applied in the order listed and all within one turn.
  // The expected items are JSON as well, so the order of the items and the absence of a field are
  // checked along with the values.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    const char* items;
  };
  // Items are found by id, and a delta for an unknown id creates one. A delta sets the status back
  // to inProgress even after a completion: "final" plus "!" gives "final!" in progress. A delta of
  // another kind drops the old content and starts the new kind empty. A start for a message or
  // reasoning already completed appends a second item with the same id, and later deltas go to
  // that newest one, which is how "sec" and "ond" join without touching "first".
  const Case cases[] = {
      {"deltas stream into a new message; the first phase given sticks",
       {R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"He"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"ll","phase":"commentary"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"o","phase":"final_answer"}})"},
       R"([{"type":"agentMessage","id":"m","text":"Hello","phase":"commentary","status":"inProgress"}])"},
      {"a completed message replaces what was streamed",
       {R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"a"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"b"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"c"}})",
        R"({"type":"itemCompleted","item":{"type":"agentMessage","id":"m","text":"final","status":"completed"}})"},
       R"([{"type":"agentMessage","id":"m","text":"final","status":"completed"}])"},
      {"two messages streaming by turns each keep their own text",
       {R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"a"}})",
        R"({"type":"itemDelta","itemId":"n","delta":{"type":"agentMessageText","delta":"x"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"b"}})",
        R"({"type":"itemDelta","itemId":"n","delta":{"type":"agentMessageText","delta":"y"}})"},
       R"([{"type":"agentMessage","id":"m","text":"ab","status":"inProgress"},)"
       R"({"type":"agentMessage","id":"n","text":"xy","status":"inProgress"}])"},
      {"deltas after a completion go on from the completed text",
       {R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"a"}})",
        R"({"type":"itemCompleted","item":{"type":"agentMessage","id":"m","text":"final","status":"completed"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"!"}})"},
       R"([{"type":"agentMessage","id":"m","text":"final!","status":"inProgress"}])"},
      {"a message reshaped away and back starts from nothing",
       {R"({"type":"itemDelta","itemId":"x","delta":{"type":"agentMessageText","delta":"old"}})",
        R"({"type":"itemDelta","itemId":"x","delta":{"type":"reasoningText","delta":"r","contentIndex":0}})",
        R"({"type":"itemDelta","itemId":"x","delta":{"type":"agentMessageText","delta":"new"}})"},
       R"([{"type":"agentMessage","id":"x","text":"new","status":"inProgress"}])"},
      {"a start after a delta is merged like a completion",
       {R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"streamed"}})",
        R"({"type":"itemStarted","item":{"type":"agentMessage","id":"m","text":""}})"},
       R"([{"type":"agentMessage","id":"m","text":""}])"},
      {"a later round's start of a completed message or reasoning is an item of its own",
       {R"({"type":"itemStarted","item":{"type":"reasoning","id":"r","content":[""],"status":"inProgress"}})",
        R"({"type":"itemCompleted","item":{"type":"reasoning","id":"r","content":["think"],"status":"completed"}})",
        R"({"type":"itemStarted","item":{"type":"agentMessage","id":"m","text":"","status":"inProgress"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"first"}})",
        R"({"type":"itemCompleted","item":{"type":"agentMessage","id":"m","text":"first","status":"completed"}})",
        R"({"type":"itemStarted","item":{"type":"reasoning","id":"r","content":[""],"status":"inProgress"}})",
        R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningText","delta":"again","contentIndex":0}})",
        R"({"type":"itemStarted","item":{"type":"agentMessage","id":"m","text":"","status":"inProgress"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"sec"}})",
        R"({"type":"itemDelta","itemId":"m","delta":{"type":"agentMessageText","delta":"ond"}})"},
       R"([{"type":"reasoning","id":"r","content":["think"],"status":"completed"},)"
       R"({"type":"agentMessage","id":"m","text":"first","status":"completed"},)"
       R"({"type":"reasoning","id":"r","content":["again"],"status":"inProgress"},)"
       R"({"type":"agentMessage","id":"m","text":"second","status":"inProgress"}])"},
      {"reasoning completion keeps streamed summary, takes its content, and completes",
       {R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryText","delta":"plan","summaryIndex":0}})",
        R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningText","delta":"streamed","contentIndex":0}})",
        R"({"type":"itemCompleted","item":{"type":"reasoning","id":"r","content":["final"]}})"},
       R"([{"type":"reasoning","id":"r","summary":["plan"],"content":["final"],"status":"completed"}])"},
      {"reasoning completion keeps its own status",
       {R"({"type":"itemStarted","item":{"type":"reasoning","id":"r","summary":["s"]}})",
        R"({"type":"itemCompleted","item":{"type":"reasoning","id":"r","status":"failed"}})"},
       R"([{"type":"reasoning","id":"r","summary":["s"],"status":"failed"}])"},
      {"summary text far into the list leaves empty parts before it",
       {R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryText","delta":"third","summaryIndex":2}})"},
       R"([{"type":"reasoning","id":"r","summary":["","","third"],"status":"inProgress"}])"},
      {"summary and content text append to their parts",
       {R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":1}})",
        R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryText","delta":"a","summaryIndex":0}})",
        R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryText","delta":"b","summaryIndex":0}})",
        R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningText","delta":"x","contentIndex":1}})"},
       R"([{"type":"reasoning","id":"r","summary":["ab",""],"content":["","x"],"status":"inProgress"}])"},
      {"a message delta reshapes a reasoning item of that id",
       {R"({"type":"itemStarted","item":{"type":"reasoning","id":"x","summary":["old"],"status":"completed"}})",
        R"({"type":"itemDelta","itemId":"x","delta":{"type":"agentMessageText","delta":"hi","phase":"final_answer"}})"},
       R"([{"type":"agentMessage","id":"x","text":"hi","phase":"final_answer","status":"inProgress"}])"},
      {"a reasoning delta reshapes a message of that id",
       {R"({"type":"itemCompleted","item":{"type":"agentMessage","id":"x","text":"old"}})",
        R"({"type":"itemDelta","itemId":"x","delta":{"type":"reasoningText","delta":"c","contentIndex":1}})"},
       R"([{"type":"reasoning","id":"x","content":["","c"],"status":"inProgress"}])"},
      {"a tool execution keeps its identity and any value the completion leaves out",
       {R"({"type":"itemStarted","item":{"type":"toolExecution","id":"x","toolCallId":"c1","toolName":"read_file",)"
        R"("status":"inProgress","input":{"path":"a"},"output":"partial"}})",
        R"({"type":"itemCompleted","item":{"type":"toolExecution","id":"x","toolCallId":"c2","toolName":"write_file",)"
        R"("status":"failed","error":"denied"}})"},
       R"([{"type":"toolExecution","id":"x","toolCallId":"c1","toolName":"read_file","status":"failed",)"
       R"("input":{"path":"a"},"output":"partial","error":"denied"}])"},
      {"other kinds are replaced whole, in place",
       {R"({"type":"itemStarted","item":{"type":"userMessage","id":"a","text":"first"}})",
        R"({"type":"itemStarted","item":{"type":"compaction","id":"b","summary":"s"}})",
        R"({"type":"itemCompleted","item":{"type":"error","id":"a","message":"boom"}})"},
       R"([{"type":"error","id":"a","message":"boom"},{"type":"compaction","id":"b","summary":"s"}])"},
  };
  for (const Case& c : cases) {
    std::vector<ThreadItemEvent> events;
    for (const std::string& text : c.events) events.push_back(item_event(text));
    const std::vector<ThreadItemTurnRecord> turns = project_thread_item_events(events);
    // Stops this test before turns[0] is read if the fold gave no turn.
    ASSERT_EQ(turns.size(), 1u) << c.name;
    EXPECT_EQ(items_json(turns[0]), c.items) << c.name;
  }
}

// One stored delta with a huge part index must not make a load allocate
// without bound: such deltas are skipped.
TEST(ProjectThreadItemEvents, PartIndicesStopAtTheLimit) {
  // Folds the texts as one turn and returns its items. The check inside is an EXPECT because
  // ASSERT macros return without a value, which a lambda returning a vector does not allow; the
  // empty vector stands in when there is no turn to index.
  const auto project = [](const std::vector<std::string>& texts) {
    std::vector<ThreadItemEvent> events;
    for (const std::string& text : texts) events.push_back(item_event(text));
    const std::vector<ThreadItemTurnRecord> turns = project_thread_item_events(events);
    EXPECT_EQ(turns.size(), 1u) << "the turn is recorded even when its delta is skipped";
    return turns.empty() ? std::vector<ThreadItem>{} : turns[0].items;
  };

  // Part indices count from 0, so index 1023 is the last one allowed and fills the list to 1024
  // parts, the limit. The part that was added is the last of them, and the others before it are
  // empty.
  const std::vector<ThreadItem> last = project(
      {R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":1023}})"});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(std::get<Reasoning>(last[0]).summary.size(), kMaxItemParts);

  // 1024 is the first index past the limit, for each kind of delta. The last value is the largest
  // 64-bit number: adding 1 to it wraps to 0, so a size computed as index + 1 before the
  // comparison would let it through. No item may be created either, not even an empty one.
  EXPECT_TRUE(project({
      R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningText","delta":"x","contentIndex":1024}})",
      R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryText","delta":"x","summaryIndex":1024}})",
      R"({"type":"itemDelta","itemId":"r","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":18446744073709551615}})",
  }).empty());

  // The refused delta is of the reasoning kind and names an existing message. The index has to be
  // checked before the item is reshaped, otherwise the message would lose its text to a delta that
  // is then skipped.
  const std::vector<ThreadItem> kept = project({
      R"({"type":"itemCompleted","item":{"type":"agentMessage","id":"m","text":"kept","status":"completed"}})",
      R"({"type":"itemDelta","itemId":"m","delta":{"type":"reasoningSummaryText","delta":"x","summaryIndex":5000}})",
  });
  EXPECT_EQ(to_json_string(kept), R"([{"type":"agentMessage","id":"m","text":"kept","status":"completed"}])");
}

TEST(ProjectThreadItemEvents, GroupsByTurnInOrderOfFirstAppearance) {
  const std::string started_a = R"({"type":"itemStarted","item":{"type":"compaction","id":"same","summary":"a"}})";
  const std::string started_b = R"({"type":"itemStarted","item":{"type":"compaction","id":"same","summary":"b"}})";
  // The list is evaluated from left to right, so the three events carry rising sequence numbers
  // and timestamps. turn-b appears first and must come first in the result, although turn-a would
  // sort before it.
  std::vector<ThreadItemEvent> events = {item_event(started_b, "turn-b"), item_event(started_a, "turn-a"),
                                         item_event(started_b, "turn-b")};
  // Two events of the same turn now disagree about the thread; the record keeps the thread id of
  // the event that opened the turn.
  events[0].thread_id = "first-thread";
  events[2].thread_id = "other-thread";
  // With 0 the third event would move to the front in a fold that sorted by sequence number, and
  // with the event id copied below it would vanish in one that dropped repeated ids.
  events[2].seq = 0;  // sequence numbers and event ids play no part
  events[2].event_id = events[0].event_id;

  const std::vector<ThreadItemTurnRecord> turns = project_thread_item_events(events);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].turn_id, "turn-b");
  EXPECT_EQ(turns[0].thread_id, "first-thread");
  EXPECT_EQ(turns[0].created_at, events[0].timestamp);
  EXPECT_EQ(items_json(turns[0]), R"([{"type":"compaction","id":"same","summary":"b"}])");
  EXPECT_EQ(turns[1].turn_id, "turn-a");
  EXPECT_EQ(turns[1].created_at, events[1].timestamp);
  EXPECT_EQ(items_json(turns[1]), R"([{"type":"compaction","id":"same","summary":"a"}])")
      << "the same item id in two turns makes two items";
}

// ---------------------------------------------------------------------------

transcript::TranscriptItem user(const std::string& text) { return transcript::UserMessage::from_text(text); }

// Builds a record of a turn that has only begun: no items, ending, usage or finish reason. Tests
// add what they expect on top of it.
TurnRecord turn(const std::string& turn_id, std::int64_t created_at) {
  TurnRecord record;
  record.thread_id = "t";
  record.turn_id = turn_id;
  record.created_at = at(created_at);
  return record;
}

TEST(ProjectTurnsFromEvents, FoldsTurnsInOrderOfFirstAppearance) {
  // The events of the two turns are interleaved, and u2 gets an item before u1 does. The order of
  // the records still follows the first appearance. The event at 15 carries no item, so it must
  // add nothing, not an empty entry.
  const std::vector<events::EventEnvelope> events = {
      turn_started("t", "u1", at(10)),
      turn_started("t", "u2", at(11)),
      transcript_item_appended("t", "u2", at(12), user("second")),
      transcript_item_appended("t", "u1", at(13), user("first")),
      transcript_item_appended("t", "u1", at(14), transcript::AssistantMessage{"reply", std::nullopt}),
      transcript_item_appended("t", "u1", at(15), std::nullopt),
      turn_completed("t", "u1", at(16), usage(10, 4), "stop"),
  };
  TurnRecord u1 = turn("u1", 10);
  u1.items = {user("first"), transcript::AssistantMessage{"reply", std::nullopt}};
  u1.completed_at = at(16);
  u1.usage = usage(10, 4);
  u1.finish_reason = "stop";
  // u2 never ends, so its ending, usage and finish reason stay unset; the completion of u1 must
  // not reach it.
  TurnRecord u2 = turn("u2", 11);
  u2.items = {user("second")};

  EXPECT_EQ(project_turns_from_events("t", events), (std::vector<TurnRecord>{u1, u2}));
}

// Every answer records the same model profile: the folded turns hold one
// tree of it, which copies of the turns share too; the items are unchanged.
TEST(ProjectTurnsFromEvents, EqualProviderMetadataSharesOneTree) {
  // Gives a value with a tree of its own on each call, so two equal trees at one address can only
  // be the work of the fold.
  const auto metadata = [](const char* model) {
    // Parsed anew each time, as each log line is.
    return from_json_text<transcript::TranscriptItem>(std::string(R"({"ProviderMetadata":{"kind":"segment","model":")") +
                                                      model + R"("}})");
  };
  std::vector<events::EventEnvelope> events;
  // Turns 0 and 1 repeat "a", and turns 2 and 3 repeat "b". Turn 4 comes back to "a" after "b" was
  // the last value, so it is equal to turn 0 but gets its own tree. Each value lies in a different
  // turn, which shows that sharing crosses turn borders.
  const char* models[] = {"a", "a", "b", "b", "a"};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "u" + std::to_string(i);
    events.push_back(transcript_item_appended("t", id, at(i), metadata(models[i])));
  }
  // Folded from the envelopes, and from steps moved out of them (the fold
  // of a stored log's lines).
  TurnProjection stepped{"t"};
  // Each envelope is copied first, because the step takes the contents of what it is given and the
  // same events are projected once more in the loop below.
  for (const events::EventEnvelope& e : events) stepped.add(turn_step(events::EventEnvelope(e)));
  for (const std::vector<TurnRecord>& turns : {project_turns_from_events("t", events), stepped.turns()}) {
    ASSERT_EQ(turns.size(), 5u);
    // Yields the address of the tree, so the comparisons below are about identity; the equality of
    // the values is checked separately.
    const auto tree = [&](std::size_t turn) {
      return std::get<transcript::ProviderMetadata>(turns[turn].items.at(0)).value.shared().get();
    };
    EXPECT_EQ(tree(0), tree(1));
    EXPECT_EQ(tree(2), tree(3));
    EXPECT_NE(tree(1), tree(2));
    EXPECT_NE(tree(4), tree(0)) << "only the last value is shared";
    const std::vector<TurnRecord> copy = turns;
    EXPECT_EQ(std::get<transcript::ProviderMetadata>(copy[1].items.at(0)).value.shared().get(), tree(0));
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(turns[static_cast<std::size_t>(i)].items, (std::vector{metadata(models[i])}));
    }
    EXPECT_EQ(to_json_string(turns[3].items), R"([{"ProviderMetadata":{"kind":"segment","model":"b"}}])");
  }
}

TEST(ProjectTurnsFromEvents, LastEndingEventWins) {
  struct Case {
    const char* name;
    std::vector<events::EventEnvelope> events;
    TurnRecord expected;
  };
  // Expected record of turn "u", begun at 1 and ended at the given time. Passing std::nullopt
  // means that the field must be empty at the end, not that it is left unchecked.
  const auto ended = [](std::int64_t completed_at, std::optional<inference_events::TokenUsage> usage,
                        std::optional<std::string> finish_reason) {
    TurnRecord record = turn("u", 1);
    record.completed_at = at(completed_at);
    record.usage = std::move(usage);
    record.finish_reason = std::move(finish_reason);
    return record;
  };
  // A completion sets time, usage and finish reason together, even to nothing. A failure or
  // interruption sets time and usage, even to nothing, but leaves the finish reason of an earlier
  // completion. In the last case the failure at 1 opens the turn as well, so the turn begins and
  // ends at the same moment.
  const Case cases[] = {
      {"a later completion replaces time, usage and finish reason",
       {turn_started("t", "u", at(1)), turn_completed("t", "u", at(2), usage(1, 1), "length"),
        turn_completed("t", "u", at(3), usage(2, 2), "stop")},
       ended(3, usage(2, 2), "stop")},
      {"a later completion without a finish reason or usage clears them",
       {turn_started("t", "u", at(1)), turn_completed("t", "u", at(2), usage(1, 1), "stop"),
        turn_completed("t", "u", at(3))},
       ended(3, std::nullopt, std::nullopt)},
      {"a failure takes time and usage but keeps the finish reason",
       {turn_started("t", "u", at(1)), turn_completed("t", "u", at(2), usage(1, 1), "stop"),
        turn_failed("t", "u", at(3), "boom", usage(5, 0))},
       ended(3, usage(5, 0), "stop")},
      {"an interruption without usage clears it and keeps the finish reason",
       {turn_started("t", "u", at(1)), turn_completed("t", "u", at(2), usage(1, 1), "stop"),
        turn_interrupted("t", "u", at(3))},
       ended(3, std::nullopt, "stop")},
      {"a turn without a start begins at its first ending event", {turn_failed("t", "u", at(1), "boom")},
       ended(1, std::nullopt, std::nullopt)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_turns_from_events("t", c.events), std::vector<TurnRecord>{c.expected}) << c.name;
  }
}

TEST(ProjectTurnsFromEvents, OnlyPayloadsOfTurnEventsCount) {
  // The envelope's own turn id and time are the bus's stamps; the payload's
  // are the turn's.
  events::EventEnvelope appended = transcript_item_appended("payload-thread", "u", at(5), std::nullopt);
  // Both stamps now disagree with the payload, which says turn "u" at 5. The expected record shows
  // that the payload decides.
  appended.turn_id = "envelope-turn";
  appended.timestamp = at(99);
  events::EventEnvelope loaded =
      envelope(events::EventKind::ThreadLoaded,
               kelvo_base::Json{{"thread_id", "t"}, {"timestamp", kelvo_base::to_json(at(1))}});
  // Gives an event that is not about a turn a turn id on its envelope. It must still open no turn,
  // neither beside a real turn event nor alone.
  loaded.turn_id = "other";
  const std::vector<events::EventEnvelope> events = {loaded, appended};

  // The record carries the projection's thread id, not the payload's.
  EXPECT_EQ(project_turns_from_events("t", events), std::vector<TurnRecord>{turn("u", 5)});
  EXPECT_TRUE(project_turns_from_events("t", std::vector<events::EventEnvelope>{loaded}).empty());
}

// A fold of each envelope's step answers as the fold of the envelopes, read
// or moved: the stored log's quick reader folds steps.
TEST(ProjectTurnsFromEvents, StepsFoldAsTheirEnvelopes) {
  const auto metadata = [](const char* model) {
    return from_json_text<transcript::TranscriptItem>(std::string(R"({"ProviderMetadata":{"kind":"s","model":")") +
                                                      model + R"("}})");
  };
  // Stamped with a turn id that some of the logs really use, so a fold that looked at the envelope
  // instead of the kind of event would be caught.
  events::EventEnvelope loaded = envelope(
      events::EventKind::ThreadLoaded, kelvo_base::Json{{"thread_id", "t"}, {"timestamp", kelvo_base::to_json(at(1))}});
  loaded.turn_id = "u1";
  events::EventEnvelope restamped = transcript_item_appended("t", "u2", at(5), user("x"));
  restamped.turn_id = "envelope-turn";
  restamped.timestamp = at(99);
  // The logs cover the cases where the ways of feeding could drift apart: nothing at all, an event
  // outside the turns, interleaved turns with a restamped envelope, several endings in a row, and
  // metadata that repeats across items and turns.
  const std::vector<std::vector<events::EventEnvelope>> logs = {
      {},
      {loaded},
      {turn_started("t", "u1", at(10)), turn_started("t", "u2", at(11)),
       transcript_item_appended("t", "u2", at(12), user("second")), loaded,
       transcript_item_appended("t", "u1", at(13), user("first")),
       transcript_item_appended("t", "u1", at(14), transcript::AssistantMessage{"reply", std::nullopt}),
       transcript_item_appended("t", "u1", at(15), std::nullopt),
       turn_completed("t", "u1", at(16), usage(10, 4), "stop"), restamped},
      {turn_started("t", "u", at(1)), turn_completed("t", "u", at(2), usage(1, 1), "length"),
       turn_completed("t", "u", at(3)), turn_failed("t", "u", at(4), "boom", usage(5, 0)),
       turn_interrupted("t", "u", at(5)), turn_completed("t", "u", at(6), usage(2, 2), "stop"),
       turn_interrupted("t", "u", at(7))},
      {turn_failed("t", "u", at(1), "boom"), transcript_item_appended("t", "v", at(2), metadata("a")),
       transcript_item_appended("t", "v", at(3), metadata("a")),
       transcript_item_appended("t", "w", at(4), metadata("b")),
       transcript_item_appended("t", "u", at(5), metadata("a"))},
  };
  for (std::size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(i);
    // One fold for each way in: a read envelope, a moved envelope and a step. The last two receive
    // copies, since they may take the contents and the log is needed again for the expected
    // result.
    TurnProjection read{"t"};
    TurnProjection moved{"t"};
    TurnProjection stepped{"t"};
    for (const events::EventEnvelope& e : logs[i]) {
      read.add(e);
      moved.add(events::EventEnvelope(e));
      stepped.add(turn_step(events::EventEnvelope(e)));
    }
    const std::vector<TurnRecord> expected = project_turns_from_events("t", logs[i]);
    EXPECT_EQ(read.turns(), expected);
    EXPECT_EQ(moved.turns(), expected);
    EXPECT_EQ(stepped.turns(), expected);
  }
  // A step keeps its turn id when the text it viewed goes.
  TurnStep step = turn_step(turn_started("t", "u1", at(1)));
  // The envelope behind this step is a temporary that is gone by now, so the step has to own its
  // turn id and may not merely view it.
  ASSERT_TRUE(step.turn_held.has_value());
  std::string text = "u9";
  // Only views the id at first, so it depends on `text` until hold() copies it. The text is then
  // overwritten with one of the same length: a step that still viewed it would read "xx" instead
  // of "u9".
  TurnStep viewed;
  viewed.kind = TurnStep::Kind::Started;
  viewed.turn_view = text;
  viewed.hold();
  text = "xx";
  EXPECT_EQ(viewed.turn_id(), "u9");
  EXPECT_TRUE(viewed.turn_view.empty());
  // A short id viewed is copied into the step; a long one stays viewed;
  // either way the step reads as the one that holds its id, moved or held.
  for (const std::size_t size : {std::size_t{1}, std::size_t{36}, std::size_t{47}, std::size_t{48}, std::size_t{90}}) {
    SCOPED_TRACE(size);
    std::string line(size, 'q');
    // Makes the last character differ from the rest, so an id copied one character short or with a
    // wrong end would not compare equal.
    line.back() = 'z';
    TurnStep near;
    near.kind = TurnStep::Kind::Started;
    near.turn_view = line;
    near.hold_near();
    // 47 characters are the longest id that is copied into the step itself: sizes 1, 36 and 47
    // leave the view empty, while 48 and 90 still point into `line`.
    EXPECT_EQ(near.turn_view.empty(), size <= 47);
    // Holds the same id as its own string. Equality must go by the id itself and not by which of
    // the ways it is stored in.
    TurnStep held;
    held.kind = TurnStep::Kind::Started;
    held.turn_held = line;
    EXPECT_EQ(near, held);
    // A short id stored inside the step has to travel with the move, and a long one is still a
    // view at this point. hold() must therefore run before `line` is overwritten, or the long ids
    // would read as x's.
    TurnStep moved = std::move(near);
    moved.hold();
    line.assign(size, 'x');  // the text it viewed goes
    EXPECT_EQ(moved, held);
    EXPECT_EQ(moved.turn_id(), *held.turn_held);
  }
}

// A kept fold finds each turn by its id however many turns came after it,
// and a copy of it (a fold a reader holds, copied before it grows) finds
// them in its own turns as it grows apart.
TEST(TurnProjection, FindsEarlierTurnsAcrossGrowthAndCopies) {
  // Enough turns for the fold to grow many times, so that a lookup has to go on finding turns that
  // were added long before.
  constexpr int kTurns = 300;
  const auto id = [](int n) { return "turn-" + std::to_string(n); };
  TurnProjection fold{"t"};
  for (int n = 0; n < kTurns; ++n) fold.add(turn_started("t", id(n), at(n)));
  // One copy stays untouched and the other takes its own events. Both are taken while the turns
  // are open, so completions added to `fold` later must appear in neither.
  const TurnProjection before = fold;
  TurnProjection copy = fold;
  // Each turn's completion after all of them started, last turn first.
  for (int n = kTurns - 1; n >= 0; --n) fold.add(turn_completed("t", id(n), at(1000 + n)));
  // Reaches an early turn, a new one and the last of the copied ones. A copy whose lookup still
  // pointed into the turns of the original would write these items to the wrong fold.
  copy.add(transcript_item_appended("t", id(7), at(2000), user("late")));
  copy.add(turn_started("t", "turn-new", at(2001)));
  copy.add(transcript_item_appended("t", id(kTurns - 1), at(2002), user("later")));

  ASSERT_EQ(fold.turns().size(), static_cast<std::size_t>(kTurns));
  for (int n = 0; n < kTurns; ++n) {
    const TurnRecord& turn = fold.turns()[static_cast<std::size_t>(n)];
    EXPECT_EQ(turn.turn_id, id(n));
    EXPECT_EQ(turn.created_at, at(n));
    EXPECT_EQ(turn.completed_at, at(1000 + n)) << n;
  }
  // The lambda is called on the spot to build a log of the starts alone. The untouched copy must
  // equal a fresh projection of it, with no trace of what the other two folds received.
  EXPECT_EQ(before.turns(), project_turns_from_events("t", [&] {
              std::vector<events::EventEnvelope> started;
              for (int n = 0; n < kTurns; ++n) started.push_back(turn_started("t", id(n), at(n)));
              return started;
            }()));
  ASSERT_EQ(copy.turns().size(), static_cast<std::size_t>(kTurns + 1));
  EXPECT_EQ(copy.turns()[7].items, std::vector<transcript::TranscriptItem>{user("late")});
  EXPECT_EQ(copy.turns()[kTurns - 1].items, std::vector<transcript::TranscriptItem>{user("later")});
  EXPECT_EQ(copy.turns().back().turn_id, "turn-new");
  // Turn 0 was completed in `fold` after the copy was made, and the copy must not see that.
  EXPECT_FALSE(copy.turns()[0].completed_at.has_value());
}

// Metadata folded once a spool is given keeps its bytes there (here in the
// spool's file at once) when its stored text is long for its keys: each item
// reads and writes as the value read from the log did, a text in other
// spacing included; a short record of many keys, what was folded before,
// and a value that repeats the one before stay as read, shared as before.
TEST(TurnProjection, SpooledMetadataReadsAndWritesAsRead) {
  const kelvo_base::testing::TempDir folder;
  const auto spool = std::make_shared<kelvo_base::WrittenSpool>(64, folder.path().string());
  struct Read {
    std::string text;
    std::vector<std::string> keys;
  };
  // These 600 bytes make a text long in relation to its two keys. The profile below has two keys
  // too but is only a few dozen bytes long, so it falls on the other side of the rule.
  const std::string words(600, 'w');
  const auto chunks = [&](int n) {
    return Read{R"({"chunks":[{"id":"c","choices":[{"delta":{"content":")" + words + std::to_string(n) +
                    R"("}}]}],"usage":{"prompt_tokens":)" + std::to_string(n) + "}}",
                {"chunks", "usage"}};
  };
  const Read profile{R"({"kind":"model_profile_segment","model":"m"})", {"kind", "model"}};
  // Written so that its compact form differs from the text read: spaces between the parts, 2.50
  // for 2.5 and an escaped "A". Spooling must store the form the writer would give,
  // `[1,2.5,"xA"]`, and not the raw text.
  const Read spaced{R"({"chunks" : [ 1, 2.50, "x\u0041" ] , "n" : ")" + words + R"("})", {"chunks", "n"}};
  // Builds a step by hand as a reader of stored lines would, with the value still unparsed. The
  // byte and key counts go along because the fold weighs the text's length against its keys.
  const auto step = [](const std::string& turn, int n, const Read& read) {
    TurnStep s;
    s.kind = TurnStep::Kind::ItemAppended;
    s.turn_held = turn;
    s.timestamp = at(n);
    s.item = transcript::TranscriptItem(
        transcript::ProviderMetadata{kelvo_base::SharedJson::from_text(read.text, true, read.keys)});
    s.kept_text_bytes = read.text.size();
    s.kept_text_keys = read.keys.size();
    return s;
  };
  const std::vector<std::pair<std::string, Read>> items = {
      {"u1", chunks(1)}, {"u1", profile}, {"u2", chunks(2)}, {"u2", profile},
      {"u2", spaced},    {"u3", profile}, {"u3", profile},   {"u3", chunks(3)},
  };
  // Both folds get the same items, but only one gets a spool, so the plain one serves as the
  // reference at the end. The steps are built separately for each, so the two share no values.
  TurnProjection plain{"t"};
  TurnProjection spooled{"t"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Items 0 and 1, which make up the whole first turn, are folded before the spool is given.
    // They must stay as they were read, although chunks(1) is long enough to be spooled.
    if (i == 2) spooled.spool_metadata(spool);  // the first turn's items were read at once
    plain.add(step(items[i].first, static_cast<int>(i), items[i].second));
    spooled.add(step(items[i].first, static_cast<int>(i), items[i].second));
  }
  const auto value = [&](std::size_t turn, std::size_t item) -> const kelvo_base::SharedJson& {
    return std::get<transcript::ProviderMetadata>(spooled.turns()[turn].items[item]).value;
  };
  // Pairs of turn and item that must not be spooled: the long value folded before the spool was
  // given, and the profile in the second and in the third turn, which is too short. Their trees
  // are still pending, so folding did not parse them either.
  for (const auto& [turn, item] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {2, 0}}) {
    SCOPED_TRACE(testing::Message() << turn << " " << item);
    EXPECT_FALSE(value(turn, item).written().has_value());
    EXPECT_TRUE(value(turn, item).tree_pending());
  }
  EXPECT_TRUE(value(1, 0).written().has_value());
  ASSERT_TRUE(value(1, 2).written().has_value());
  EXPECT_EQ(value(1, 2).written()->str(), R"({"chunks":[1,2.5,"xA"],"n":")" + words + R"("})");
  // Kept as keys: asking for one the value lacks reads nothing back.
  EXPECT_TRUE(value(2, 2).tree_pending());
  // The answer comes from the list of keys alone. The pending check is repeated after it to prove
  // that, and has to stand before the lookup of "usage" below, which needs the actual value.
  EXPECT_EQ(value(2, 2).find("reasoning"), nullptr);
  EXPECT_TRUE(value(2, 2).tree_pending());
  EXPECT_EQ(value(2, 2).at("usage"), (kelvo_base::Json{{"prompt_tokens", 3}}));
  // The profile recorded twice in a row in the third turn is one shared value, as it would be
  // without a spool.
  EXPECT_EQ(value(2, 1).identity(), value(2, 0).identity());
  EXPECT_TRUE(spool->in_file());

  // Compares the values first and the written text after that, so a spooled value has to match
  // both when it is read and when it is written out again.
  ASSERT_EQ(spooled.turns(), plain.turns());
  for (std::size_t t = 0; t < plain.turns().size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(to_json_string(spooled.turns()[t].items), to_json_string(plain.turns()[t].items));
  }
}

// A thread of tool rounds records a profile per segment between the answers'
// streams: a fold kept open (given a spool) shares the value kept the first
// time for each profile that comes back, however many streams (each its
// own) came between, and its ended turns hold their items in no more room
// than they take; a whole read shares the last value alone. Every turn reads
// and writes as the items read did either way.
TEST(TurnProjection, RecurringMetadataSharesTheValueKeptBefore) {
  const kelvo_base::testing::TempDir folder;
  const std::string words(600, 'w');
  // Parses anew on each call, so equal texts give separate values until the fold joins them. The
  // flag is true just for texts that are objects, which leaves out the "null" and `[1,2]` used
  // below.
  const auto read = [](const std::string& text) {
    return kelvo_base::SharedJson::from_text(text, text.front() == '{', std::vector<std::string>{});
  };
  const auto profile = [](const std::string& segment) {
    return R"({"kind":"model_profile_segment","segment":")" + segment + R"(","model":"m"})";
  };
  // Long, and different for each n, so the stream of one turn can never be taken for that of
  // another.
  const auto stream = [&](int n) { return R"({"chunks":")" + words + std::to_string(n) + R"("})"; };
  enum Kind { User, Call, Result, Answer, Metadata };
  struct Item {
    Kind kind;
    std::string text;
  };
  // Every kind a turn holds; the rounds as the runtime records them.
  const auto text_turn = [&](int n) {
    return std::vector<Item>{{User, "say hi"}, {Metadata, stream(n)}, {Answer, "done " + std::to_string(n)},
                             {Metadata, profile("assistant")}};
  };
  // The positions matter, because the checks below use them as indices: streams at 1, 6 and 7, the
  // tool call's profile at 3, the tool result's at 5, the answer at 8 and its profile at 9. In a
  // plain text turn the answer is at 2 and its profile at 3.
  const auto tool_turn = [&](int n) {
    return std::vector<Item>{{User, "look"},
                             {Metadata, stream(n)},
                             {Call, "call"},
                             {Metadata, profile("tool_call")},
                             {Result, "a note"},
                             {Metadata, profile("tool_result")},
                             {Metadata, stream(n)},
                             {Metadata, stream(n)},
                             {Answer, "read it"},
                             {Metadata, profile("assistant")},
                             {Metadata, "null"}};
  };
  std::vector<std::vector<Item>> turns;
  // Turns 0, 8 and 16 are tool rounds and the other 21 are text turns, so the profiles of a tool
  // round come back only after seven turns without them.
  for (int n = 0; n < 24; ++n) turns.push_back(n % 8 == 0 ? tool_turn(n) : text_turn(n));
  // Two more short values push out the least lately used one (the tool
  // call's profile), which is then kept again, equal.
  turns[20].push_back({Metadata, profile("other")});
  turns[20].push_back({Metadata, R"([1,2])"});
  // Turn 21 is a text turn of four items, so this profile lands at position 4. It was last used in
  // turn 16.
  turns[21].push_back({Metadata, profile("tool_call")});
  const auto item_of = [&](const Item& item) -> transcript::TranscriptItem {
    switch (item.kind) {
      case User: return transcript::UserMessage::from_text(item.text);
      case Answer:
        // A tool round's answer is commentary; the others are final.
        return transcript::AssistantMessage{kelvo_base::SharedText(item.text),
                                            std::string(item.text == "read it" ? "commentary" : "final_answer")};
      case Call:
        return kelvo_base::SharedBox<transcript::ToolCallRecord>(transcript::ToolCallRecord{"c", item.text, "{}"});
      case Result:
        return kelvo_base::SharedBox<transcript::ToolResultRecord>(
            transcript::ToolResultRecord{"c", {}, item.text, {}, false});
      case Metadata: break;
    }
    return transcript::ProviderMetadata{read(item.text)};
  };
  // The same turns are folded without and with a spool. Contents must agree in both runs; what
  // differs is how much is shared and how tightly the ended turns are packed.
  for (const bool spooling : {false, true}) {
    SCOPED_TRACE(spooling);
    TurnProjection fold{"t"};
    if (spooling) fold.spool_metadata(std::make_shared<kelvo_base::WrittenSpool>(64, folder.path().string()));
    std::vector<std::string> written;
    for (std::size_t t = 0; t < turns.size(); ++t) {
      std::vector<transcript::TranscriptItem> expected;
      for (const Item& item : turns[t]) {
        TurnStep step;
        step.kind = TurnStep::Kind::ItemAppended;
        step.turn_held = "u" + std::to_string(t);
        step.timestamp = at(static_cast<std::int64_t>(t));
        step.item = item_of(item);
        if (item.kind == Metadata) step.kept_text_bytes = item.text.size();
        // Built a second time instead of copied from the step, so the expected text does not
        // depend on anything the fold does to the item it receives.
        expected.push_back(item_of(item));
        fold.add(std::move(step));
      }
      written.push_back(to_json_string(expected));
      // Leaves turns 3, 7, 11 and so on without an ending, which is why the checks on completion
      // and capacity below use the same remainder.
      if (t % 4 == 3) continue;  // a turn still open keeps room for more
      TurnStep done;
      done.kind = TurnStep::Kind::Completed;
      done.turn_held = "u" + std::to_string(t);
      done.timestamp = at(static_cast<std::int64_t>(t));
      fold.add(std::move(done));
    }
    ASSERT_EQ(fold.turns().size(), turns.size());
    const auto value = [&](std::size_t turn, std::size_t item) -> const kelvo_base::SharedJson& {
      return std::get<transcript::ProviderMetadata>(fold.turns()[turn].items[item]).value;
    };
    for (std::size_t t = 0; t < turns.size(); ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(to_json_string(fold.turns()[t].items), written[t]);
      // Has to hold before the items are indexed below, so a missing item stops the test instead
      // of being read past the end.
      ASSERT_EQ(fold.turns()[t].items.size(), turns[t].size());
      EXPECT_EQ(fold.turns()[t].completed_at.has_value(), t % 4 != 3);
      // An ended turn of a fold kept open keeps no room for items that will
      // not come.
      if (spooling && t % 4 != 3) {
        EXPECT_EQ(fold.turns()[t].items.capacity(), turns[t].size());
      }
      for (std::size_t i = 0; i < turns[t].size(); ++i) {
        if (turns[t][i].kind == Metadata) {
          EXPECT_EQ(value(t, i), read(turns[t][i].text)) << i;
        }
      }
    }
    // A stream repeated at once is one value, in a whole read too.
    EXPECT_EQ(value(8, 7).identity(), value(8, 6).identity());
    // Takes the address of the phase text, so that equal addresses mean one shared text. Going
    // through std::as_const asks for read-only access, which keeps the look itself from changing
    // what is stored. The answer is at position 8 in a tool round and at 2 otherwise.
    const auto phase = [&](std::size_t turn) {
      const std::size_t answer = turn % 8 == 0 ? 8 : 2;
      return &*std::as_const(std::get<transcript::AssistantMessage>(fold.turns()[turn].items[answer]).phase);
    };
    if (!spooling) {
      // A whole read shares the last value alone: its fold frees no copy
      // of a value that came back after another.
      EXPECT_NE(value(1, 3).identity(), value(0, 9).identity());
      // Turn 8 repeats the tool call's profile of turn 0 with many other values in between, so
      // without a spool it stays a separate, equal value.
      EXPECT_NE(value(8, 3).identity(), value(0, 3).identity());
      EXPECT_NE(phase(2), phase(1));
      continue;
    }
    // The answer's profile, recorded every turn, is one value; so are the
    // tool round's, a round apart, and a stream repeated at once.
    for (std::size_t t = 1; t < turns.size(); ++t) {
      // Position 9 in a tool round and 3 in a text turn hold the same profile, so all of them must
      // be the value kept in turn 0, whatever kind of turn they are in.
      EXPECT_EQ(value(t, t % 8 == 0 ? 9 : 3).identity(), value(0, 9).identity()) << t;
    }
    for (const std::size_t t : {8, 16}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(value(t, 3).identity(), value(0, 3).identity());
      EXPECT_EQ(value(t, 5).identity(), value(0, 5).identity());
      // The first stream of the round is found again at position 6, although two profiles were
      // recorded after it.
      EXPECT_EQ(value(t, 6).identity(), value(t, 1).identity());
      EXPECT_EQ(value(t, 7).identity(), value(t, 1).identity());
      // Streams of different rounds have different texts and must not be joined.
      EXPECT_NE(value(t, 1).identity(), value(0, 1).identity());
    }
    // Equal in content to the profile of turn 0, but the two extra values of turn 20 pushed that
    // one out, so this is a newly kept value. It shows that the set of remembered values is
    // bounded.
    EXPECT_NE(value(21, 4).identity(), value(0, 3).identity());
    // So is each answer's phase.
    EXPECT_EQ(phase(9), phase(1));
    EXPECT_EQ(phase(23), phase(1));
    // The tool rounds answer with "commentary" and the text turns with "final_answer". Each phase
    // has one shared text, and the two are kept side by side, so switching between them loses
    // neither.
    EXPECT_EQ(phase(16), phase(8));
    EXPECT_NE(phase(8), phase(1));
  }
}

}  // namespace
}  // namespace kelvo_api::thread::projection
