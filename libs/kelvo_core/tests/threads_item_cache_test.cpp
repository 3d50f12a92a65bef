#include "kelvo_core/threads/item_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_store.hpp"

namespace kelvo_core::threads {
namespace {

using kelvo_api::thread::ThreadItemEvent;

ThreadItemEvent started(std::uint64_t seq, std::string item, bool reasoning = false) {
  ThreadItemEvent event;
  event.seq = seq;
  event.thread_id = "t";
  event.turn_id = "u";
  if (reasoning) {
    event.event = kelvo_api::thread::ItemStarted{kelvo_api::thread::Reasoning{item, {}, {}, {}}};
  } else {
    kelvo_api::thread::AgentMessage message;
    message.id = item;
    event.event = kelvo_api::thread::ItemStarted{message};
  }
  return event;
}

ThreadItemEvent completed(std::uint64_t seq, std::string item) {
  ThreadItemEvent event = started(seq, item);
  event.event = kelvo_api::thread::ItemCompleted{std::get<kelvo_api::thread::ItemStarted>(event.event).item};
  return event;
}

ThreadItemEvent delta(std::uint64_t seq, std::string item, bool reasoning) {
  ThreadItemEvent event = started(seq, item);
  kelvo_api::thread::ItemDelta piece;
  piece.item_id = item;
  if (reasoning) {
    piece.delta = kelvo_api::thread::ReasoningText{};
  } else {
    piece.delta = kelvo_api::thread::AgentMessageText{};
  }
  event.event = piece;
  return event;
}

ThreadItemEvent in_turn(ThreadItemEvent event, std::string turn) {
  event.turn_id = std::move(turn);
  return event;
}

// A turn's items as another fold of the same log holds them: the same ids
// in the same places, each completed alike, the same reasoning.
void expect_same_items(const ThreadItemCacheEntry::TurnItems& got, const ThreadItemCacheEntry::TurnItems& want,
                       std::string_view turn_id) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t place = 0; place < want.size(); ++place) {
    EXPECT_EQ(got.id(turn_id, place), want.id(turn_id, place));
    EXPECT_EQ(got.completed(place), want.completed(place));
  }
  EXPECT_EQ(got.reasoning(), want.reasoning());
}

TEST(ThreadItemCacheTest, TracksNumbersCompletionAndReasoning) {
  ThreadItemCache cache;
  EXPECT_EQ(cache.next_item_event_seq("t"), 1u);
  cache.remember_item_event(started(1, "m"));
  EXPECT_EQ(cache.next_item_event_seq("t"), 2u);
  cache.remember_item_event(started(9, "m"));
  cache.remember_item_event(completed(7, "m"));  // an older number never lowers it
  EXPECT_EQ(cache.next_item_event_seq("t"), 10u);
  EXPECT_TRUE(cache.thread_item_completed("t", "u", "m"));
  cache.remember_item_event(started(10, "m"));
  EXPECT_FALSE(cache.thread_item_completed("t", "u", "m"));
  EXPECT_TRUE(cache.thread_item_exists("t", "u", "m"));
  EXPECT_FALSE(cache.thread_item_exists("t", "other", "m"));

  cache.remember_item_event(delta(11, "r", true));
  EXPECT_EQ(cache.current_reasoning_item_id("t", "u"), "r");
  cache.remember_item_event(delta(12, "m", false));
  EXPECT_EQ(cache.current_reasoning_item_id("t", "u"), std::nullopt);
}

// The entry a snapshot gives and the one the store's item log gives alike.
TEST(ThreadItemCacheTest, TranscriptIndexesAndSnapshots) {
  kelvo_api::thread::ThreadSnapshot snapshot;
  kelvo_api::thread::TurnRecord turn;
  turn.turn_id = "u";
  turn.items.resize(3);
  snapshot.turns.push_back(turn);
  snapshot.item_events = {started(4, "r", true), completed(5, "m")};
  kelvo_api::thread::ThreadItemLog log;
  for (const auto& event : snapshot.item_events) log.item_events.push_back(kelvo_api::thread::item_event_mark(event));
  log.turn_item_counts = {{"u", 3}};

  for (bool from_log : {false, true}) {
    SCOPED_TRACE(from_log ? "item log" : "snapshot");
    ThreadItemCache cache;
    cache.ensure_thread("t", from_log ? ThreadItemCacheEntry::from_item_log(&log)
                                      : ThreadItemCacheEntry::from_snapshot(&snapshot));
    EXPECT_EQ(cache.next_transcript_item_index("t", "u"), 3u);
    EXPECT_EQ(cache.latest_transcript_item_index("t", "u"), 2u);
    EXPECT_EQ(cache.next_transcript_item_index("t", "none"), 0u);
    EXPECT_EQ(cache.latest_transcript_item_index("t", "none"), std::nullopt);
    EXPECT_EQ(cache.next_item_event_seq("t"), 6u);
    EXPECT_TRUE(cache.thread_item_completed("t", "u", "m"));
    EXPECT_EQ(cache.current_reasoning_item_id("t", "u"), std::nullopt);  // closed by the later event
    EXPECT_TRUE(cache.thread_is_stored("t"));

    cache.remember_transcript_item_index("t", "u", 9);
    cache.remember_transcript_item_index("t", "u", 4);
    EXPECT_EQ(cache.next_transcript_item_index("t", "u"), 10u);
  }
  // No snapshot: a thread the store does not hold, whose item events are not stored.
  for (const auto& entry : {ThreadItemCacheEntry::from_snapshot(nullptr), ThreadItemCacheEntry::from_item_log(nullptr)}) {
    EXPECT_EQ(entry.next_item_event_seq, 1u);
    EXPECT_FALSE(entry.stored);
  }
}

// Items are told apart by turn: the same item id in two turns, and several
// open items in one, each keep their own state.
TEST(ThreadItemCacheTest, ItemsOfEachTurnKeepTheirOwnState) {
  ThreadItemCache cache;
  ThreadItemEvent in_other = completed(1, "m");
  in_other.turn_id = "v";
  cache.remember_item_event(in_other);
  cache.remember_item_event(started(2, "m"));
  cache.remember_item_event(started(3, "n"));
  cache.remember_item_event(completed(4, "n"));
  EXPECT_TRUE(cache.thread_item_completed("t", "v", "m"));
  EXPECT_FALSE(cache.thread_item_completed("t", "u", "m"));
  EXPECT_TRUE(cache.thread_item_completed("t", "u", "n"));
  EXPECT_FALSE(cache.thread_item_exists("t", "v", "n"));
  cache.remember_transcript_item_index("t", "w", 0);  // a turn known by its transcript alone
  EXPECT_FALSE(cache.thread_item_exists("t", "w", "m"));
  EXPECT_EQ(cache.next_transcript_item_index("t", "w"), 1u);
  EXPECT_EQ(cache.next_transcript_item_index("t", "u"), 0u);
}

// An earlier turn is compacted once a later one begins: its items, few
// (scanned) or many (still in a table), are found with their state, and it
// takes new ones past the size a scan serves, as before.
TEST(ThreadItemCacheTest, AnEarlierTurnKeepsItsItemsOnceALaterOneBegins) {
  for (int first_items : {3, 8, 40}) {
    SCOPED_TRACE(first_items);
    ThreadItemCache cache;
    std::uint64_t seq = 1;
    const auto id = [](int i) { return i % 2 == 0 ? "u-item-" + std::to_string(i) : "u-call-" + std::to_string(i); };
    for (int i = 0; i < first_items; ++i) {
      cache.remember_item_event(i % 3 == 0 ? completed(seq++, id(i)) : started(seq++, id(i)));
    }
    cache.remember_transcript_item_index("t", "u", 4);
    ThreadItemEvent later = started(seq++, "v-item-0");
    later.turn_id = "v";
    cache.remember_item_event(later);
    cache.remember_transcript_item_index("t", "w", 0);  // a third turn compacts the second
    for (int i = 0; i < first_items; ++i) {
      ASSERT_TRUE(cache.thread_item_exists("t", "u", id(i))) << id(i);
      EXPECT_EQ(cache.thread_item_completed("t", "u", id(i)), i % 3 == 0) << id(i);
    }
    EXPECT_FALSE(cache.thread_item_exists("t", "u", "u-item-999"));
    EXPECT_FALSE(cache.thread_item_exists("t", "u", "v-item-0"));
    EXPECT_TRUE(cache.thread_item_exists("t", "v", "v-item-0"));
    EXPECT_EQ(cache.next_transcript_item_index("t", "u"), 5u);

    // A late item of the earlier turn, and enough more to need a table again.
    for (int i = first_items; i < first_items + 20; ++i) cache.remember_item_event(completed(seq++, id(i)));
    cache.remember_item_event(started(seq++, id(0)));
    for (int i = 0; i < first_items + 20; ++i) {
      ASSERT_TRUE(cache.thread_item_exists("t", "u", id(i))) << id(i);
      EXPECT_EQ(cache.thread_item_completed("t", "u", id(i)), i >= first_items || (i % 3 == 0 && i != 0)) << id(i);
    }
    EXPECT_EQ(cache.next_item_event_seq("t"), seq);
  }
}

// A new response of the turn: its agent items, open (a given-up attempt) or
// completed (an earlier round), start again with their next text; other
// items and other turns are left alone.
TEST(ThreadItemCacheTest, ANewResponseStartsTheTurnsAgentItemsAgain) {
  ThreadItemCache cache;
  cache.remember_item_event(started(1, "u-agent-final_answer"));
  cache.remember_item_event(delta(2, "u-agent-final_answer", false));
  cache.remember_item_event(started(3, "u-agent-reasoning", true));
  cache.remember_item_event(started(4, "u-agent-commentary"));
  cache.remember_item_event(completed(5, "u-agent-commentary"));
  cache.remember_item_event(started(6, "call_1"));
  ThreadItemEvent in_other = started(7, "v-agent-final_answer");
  in_other.turn_id = "v";
  cache.remember_item_event(in_other);
  for (const char* id : {"u-agent-final_answer", "u-agent-reasoning", "u-agent-commentary", "call_1"}) {
    EXPECT_TRUE(cache.thread_item_streaming("t", "u", id)) << id;
  }

  cache.restart_agent_items("t", "u");
  cache.restart_agent_items("t", "u");  // twice is once
  cache.restart_agent_items("t", "w");  // a turn without items
  EXPECT_FALSE(cache.thread_item_streaming("t", "u", "u-agent-final_answer"));
  EXPECT_FALSE(cache.thread_item_streaming("t", "u", "u-agent-reasoning"));
  EXPECT_TRUE(cache.thread_item_exists("t", "u", "u-agent-final_answer"));
  EXPECT_FALSE(cache.thread_item_streaming("t", "u", "u-agent-commentary"));
  EXPECT_TRUE(cache.thread_item_streaming("t", "u", "call_1"));
  EXPECT_TRUE(cache.thread_item_streaming("t", "v", "v-agent-final_answer"));
  EXPECT_FALSE(cache.thread_item_streaming("t", "u", "u-agent-missing"));

  // Started again: it streams on; a delta alone does not start it.
  cache.remember_item_event(delta(8, "u-agent-reasoning", true));
  EXPECT_FALSE(cache.thread_item_streaming("t", "u", "u-agent-reasoning"));
  cache.remember_item_event(started(9, "u-agent-final_answer"));
  EXPECT_TRUE(cache.thread_item_streaming("t", "u", "u-agent-final_answer"));
  cache.remember_item_event(completed(10, "u-agent-reasoning"));
  EXPECT_TRUE(cache.thread_item_streaming("t", "u", "u-agent-reasoning"));

  // An earlier round's completed message, started again, is open until the
  // new round completes it.
  EXPECT_TRUE(cache.thread_item_completed("t", "u", "u-agent-commentary"));
  cache.remember_item_event(started(11, "u-agent-commentary"));
  EXPECT_TRUE(cache.thread_item_streaming("t", "u", "u-agent-commentary"));
  EXPECT_FALSE(cache.thread_item_completed("t", "u", "u-agent-commentary"));
}

// Ids are kept without their turn's id: an id that only looks like another's
// kept part (or like the turn's id itself) is still an item of its own, and
// every one of a long answer's raw items is found with its own state.
TEST(ThreadItemCacheTest, ManyItemsAndLookalikeIdsKeepTheirOwnState) {
  ThreadItemCache cache;
  // Each pair: ids that share what is kept of them.
  const std::vector<std::string> lookalikes = {"item-1", "u-item-1", "u-", "u", "", "u-u-item-1", "uu-item-1"};
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < lookalikes.size(); ++i) {
    cache.remember_item_event(i % 2 == 0 ? completed(seq++, lookalikes[i]) : started(seq++, lookalikes[i]));
  }
  constexpr int kFrames = 5000;  // past several growths of the table
  for (int i = 0; i < kFrames; ++i) {
    const std::string id = "u-item-" + std::to_string(i + 2);
    cache.remember_item_event(i % 3 == 0 ? completed(seq++, id) : started(seq++, id));
  }
  for (std::size_t i = 0; i < lookalikes.size(); ++i) {
    EXPECT_TRUE(cache.thread_item_exists("t", "u", lookalikes[i])) << lookalikes[i];
    EXPECT_EQ(cache.thread_item_completed("t", "u", lookalikes[i]), i % 2 == 0) << lookalikes[i];
  }
  for (int i = 0; i < kFrames; ++i) {
    const std::string id = "u-item-" + std::to_string(i + 2);
    ASSERT_TRUE(cache.thread_item_exists("t", "u", id)) << id;
    ASSERT_EQ(cache.thread_item_completed("t", "u", id), i % 3 == 0) << id;
  }
  for (const char* absent : {"u-item-0", "item-2", "u-item-5002", "v-item-1", "u-agent-"}) {
    EXPECT_FALSE(cache.thread_item_exists("t", "u", absent)) << absent;
  }
  EXPECT_FALSE(cache.thread_item_exists("t", "v", "u-item-2"));
  EXPECT_EQ(cache.next_item_event_seq("t"), seq);

  // Only the turn's own agent ids start again; the turn's id alone, or one
  // that merely contains "agent-", is no agent item.
  cache.remember_item_event(started(seq++, "u-agent-final_answer"));
  cache.remember_item_event(started(seq++, "uagent-x"));
  cache.remember_item_event(started(seq++, "x-agent-y"));
  cache.restart_agent_items("t", "u");
  EXPECT_FALSE(cache.thread_item_streaming("t", "u", "u-agent-final_answer"));
  for (const char* other : {"uagent-x", "x-agent-y", "u-item-2", "u"}) {
    EXPECT_TRUE(cache.thread_item_streaming("t", "u", other)) << other;
  }
}

// Transcript items' ids ("item-" and a number) are kept as their number, any
// other id as text: ids that spell nearly alike keep their own state and
// give their own id back, through the table's growths.
TEST(ThreadItemCacheTest, NumberedKnownAndTextIdsThatSpellAlikeStayApart) {
  std::vector<std::string> ids = {"u-item-0",  "u-item-00", "u-item-01", "u-item-1",  "u-item-", "u-item-1x",
                                  "u-item--1", "u-item-+1", "u-Item-1",  "u-item-1 ", "item-1",  "v-item-1"};
  // 18 digits are a number; 19, or past 64 bits, are a text.
  for (const char* digits :
       {"123456789012345678", "999999999999999999", "1234567890123456789", "18446744073709551617"}) {
    ids.push_back(std::string("u-item-") + digits);
  }
  ids.push_back("u-agent-item-1");
  // The ids nearly every turn holds, kept by name, and their lookalikes.
  for (const char* id : {"u-user", "user", "u-users", "u-use", "u-User", "v-user", "u-agent-final_answer",
                         "agent-final_answer", "u-agent-final_answe", "u-agent-final_answer-1", "u-agent-commentary",
                         "u-reasoning", "u-reasoning-0", "reasoning", "u-u-user"}) {
    ids.push_back(id);
  }
  ThreadItemCacheEntry entry;
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    entry.record(i % 2 == 0 ? completed(seq++, ids[i]) : started(seq++, ids[i]));
  }
  constexpr int kFrames = 3000;  // numbered ids past several growths of the table
  for (int i = 0; i < kFrames; ++i) entry.record(started(seq++, "u-item-" + std::to_string(1000 + i)));
  const ThreadItemCacheEntry::TurnItems* turn = entry.turn("u");
  ASSERT_NE(turn, nullptr);
  ASSERT_EQ(turn->size(), ids.size() + kFrames);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto place = turn->find("u", ids[i]);
    ASSERT_EQ(place, std::optional<std::size_t>(i)) << ids[i];
    EXPECT_EQ(turn->id("u", i), ids[i]);
    EXPECT_EQ(turn->completed(i), i % 2 == 0) << ids[i];
    EXPECT_EQ(turn->agent(i), ids[i].starts_with("u-agent-")) << ids[i];
  }
  for (int i = 0; i < kFrames; ++i) {
    const std::string id = "u-item-" + std::to_string(1000 + i);
    ASSERT_EQ(turn->find("u", id), std::optional<std::size_t>(ids.size() + i)) << id;
    ASSERT_EQ(turn->id("u", ids.size() + i), id);
  }
  for (const char* absent : {"u-item-2", "u-item-001", "u-item-4000", "u-item-", "item-0", "u-item-1000x", "u-item",
                             "u-agent-commentar", "commentary", "u-reasoninG"}) {
    if (std::find(ids.begin(), ids.end(), absent) != ids.end()) continue;
    EXPECT_EQ(turn->find("u", absent), std::nullopt) << absent;
  }

  // A usual turn of a few items (scanned, with no table), before and after
  // a later turn compacts it, and in a copy.
  const std::vector<std::string> usual = {"w-user", "w-item-1", "w-agent-final_answer", "w-item-3", "call_7", "user"};
  for (std::size_t i = 0; i < usual.size(); ++i) entry.record(in_turn(completed(seq++, usual[i]), "w"));
  const auto holds_usual = [&usual](const ThreadItemCacheEntry& held) {
    const ThreadItemCacheEntry::TurnItems* small = held.turn("w");
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(small->size(), usual.size());
    for (std::size_t i = 0; i < usual.size(); ++i) {
      EXPECT_EQ(small->find("w", usual[i]), std::optional<std::size_t>(i)) << usual[i];
      EXPECT_EQ(small->id("w", i), usual[i]);
      EXPECT_EQ(small->agent(i), usual[i] == "w-agent-final_answer") << usual[i];
    }
    for (const char* absent : {"w-users", "w-reasoning", "agent-final_answer", "u-user"}) {
      EXPECT_EQ(small->find("w", absent), std::nullopt) << absent;
    }
  };
  holds_usual(entry);
  entry.record(in_turn(started(seq++, "x-user"), "x"));  // compacts turn "w"
  holds_usual(entry);
  holds_usual(ThreadItemCacheEntry(entry));
}

// A turn's ids of every length, numbered ones among them, keep their places
// and give their own ids back as its room grows many times over (a long id
// more than the room at once), once it is compacted, and in a copy.
TEST(ThreadItemCacheTest, ATurnsIdsOfEveryLengthOutliveItsRoomsGrowthAndCompaction) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i) {
    if (i % 3 == 0) {
      ids.push_back("u-item-" + std::to_string(i));
    } else {
      // Lengths from none to past a few hundred bytes, in and out of the turn.
      const std::string text(static_cast<std::size_t>((i * 37) % 700), static_cast<char>('a' + i % 26));
      ids.push_back((i % 2 == 0 ? "u-" : "other-") + text + "-" + std::to_string(i));
    }
  }
  ids.push_back("u-");  // nothing kept past the turn's id
  ThreadItemCacheEntry entry;
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < ids.size(); ++i) entry.record(i % 4 == 0 ? completed(seq++, ids[i]) : started(seq++, ids[i]));
  const auto holds_all = [&ids](const ThreadItemCacheEntry& held) {
    const ThreadItemCacheEntry::TurnItems* turn = held.turn("u");
    ASSERT_NE(turn, nullptr);
    ASSERT_EQ(turn->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(turn->find("u", ids[i]), std::optional<std::size_t>(i)) << i;
      ASSERT_EQ(turn->id("u", i), ids[i]) << i;
      ASSERT_EQ(turn->completed(i), i % 4 == 0) << i;
    }
    EXPECT_EQ(turn->find("u", "u-absent"), std::nullopt);
  };
  holds_all(entry);
  const ThreadItemCacheEntry growing_copy = entry;
  entry.record(in_turn(started(seq++, "v-first"), "v"));  // compacts turn "u"
  holds_all(entry);
  holds_all(growing_copy);
  const ThreadItemCacheEntry compacted_copy = entry;
  holds_all(compacted_copy);
  // The compacted turn grows again from its fitted room.
  const std::string later = "u-" + std::string(900, 'z');
  entry.record(started(seq++, later));
  EXPECT_EQ(entry.turn("u")->find("u", later), std::optional<std::size_t>(ids.size()));
  EXPECT_EQ(entry.turn("u")->id("u", ids.size()), later);
  holds_all(compacted_copy);
}

// A copied entry's turns keep tables of their own: the copy grows its turn
// past a growth of the table while the original's still finds exactly its
// items, and a turn compacted after a later one began (its table kept, or
// given back for a few items) finds what it holds in both.
TEST(ThreadItemCacheTest, ACopiedEntrysTurnsKeepTablesOfTheirOwn) {
  ThreadItemCacheEntry entry;
  std::uint64_t seq = 1;
  const auto id = [](int i) { return i % 2 == 0 ? "u-item-" + std::to_string(i) : "u-call-" + std::to_string(i); };
  constexpr int kFirst = 20;  // past the few items a turn scans without a table
  for (int i = 0; i < kFirst; ++i) entry.record(started(seq++, id(i)));
  ThreadItemCacheEntry copy = entry;
  constexpr int kAll = 200;
  for (int i = kFirst; i < kAll; ++i) copy.record(started(seq++, id(i)));
  ThreadItemEvent small = started(seq++, "v-item-1");
  small.turn_id = "v";
  for (ThreadItemCacheEntry* e : {&entry, &copy}) e->record(small);  // compacts turn "u"
  ThreadItemCacheEntry again = copy;
  for (const auto& [which, e, held] : {std::tuple{"original", &entry, kFirst}, std::tuple{"copy", &copy, kAll},
                                       std::tuple{"copy of the copy", &again, kAll}}) {
    SCOPED_TRACE(which);
    const ThreadItemCacheEntry::TurnItems* turn = e->turn("u");
    ASSERT_NE(turn, nullptr);
    ASSERT_EQ(turn->size(), static_cast<std::size_t>(held));
    for (int i = 0; i < kAll; ++i) {
      ASSERT_EQ(turn->find("u", id(i)), i < held ? std::optional<std::size_t>(i) : std::nullopt) << id(i);
    }
    const ThreadItemCacheEntry::TurnItems* other = e->turn("v");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->find("v", "v-item-1"), std::optional<std::size_t>(0));
    EXPECT_EQ(other->find("v", "v-item-2"), std::nullopt);
  }
}

// A whole stored log folds in as its events recorded one by one do, from
// marks and from full events: runs of one turn, turns coming back after
// another's events, one id in two turns, numbers that go down, reasoning
// left open or closed, lookalike ids, and a turn whose index grows.
TEST(ThreadItemCacheTest, AStoredLogFoldsAsItsEventsRecordedOneByOne) {
  const auto in = [](ThreadItemEvent event, std::string turn) {
    event.turn_id = std::move(turn);
    return event;
  };
  std::vector<ThreadItemEvent> long_turn;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::string id = "w-item-" + std::to_string(i % 25);  // later ones seen again after the growth
    long_turn.push_back(in(i % 3 == 0 ? completed(100 + i, id) : started(100 + i, id), "w"));
  }
  const std::vector<std::pair<const char*, std::vector<ThreadItemEvent>>> cases = {
      {"empty", {}},
      {"one turn", {started(1, "u-m"), delta(2, "u-m", false), completed(3, "u-m"), started(4, "u-r", true)}},
      {"turns come back",
       {started(1, "u-m"), in(started(2, "v-m"), "v"), completed(3, "u-m"), in(started(4, "u-m"), "v"),
        in(completed(5, "v-m"), "v"), delta(6, "u-r", true)}},
      {"numbers go down", {started(9, "m"), completed(3, "m"), started(5, "n")}},
      {"lookalikes",
       {started(1, "u-item-1"), completed(2, "item-1"), started(3, "u-"), started(4, "u"), completed(5, ""),
        started(6, "uu-item-1")}},
      {"long turn", long_turn},
      {"short turns after a long one",
       [&] {
         std::vector<ThreadItemEvent> events = long_turn;
         for (const auto& event : {in(started(200, "x-m"), "x"), in(completed(201, "x-m"), "x"),
                                   in(started(202, "x-item-1"), "x"), in(started(203, "y-m"), "y")}) {
           events.push_back(event);
         }
         return events;
       }()},
  };
  // Live events after the fold: an earlier turn and the last one grow past
  // the few items a turn is scanned for.
  std::vector<ThreadItemEvent> later;
  for (std::uint64_t i = 0; i < 12; ++i) {
    later.push_back(in(started(300 + i, "x-later-" + std::to_string(i)), "x"));
    later.push_back(in(completed(320 + i, "u-later-" + std::to_string(i)), "u"));
  }
  for (const auto& [name, events] : cases) {
    SCOPED_TRACE(name);
    kelvo_api::thread::ThreadSnapshot snapshot;
    snapshot.item_events = events;
    kelvo_api::thread::ThreadItemLog log;
    for (const auto& event : events) log.item_events.push_back(kelvo_api::thread::item_event_mark(event));
    ThreadItemCacheEntry one_by_one;
    std::vector<std::pair<std::string, std::string>> known;  // turn, item
    for (const auto& event : events) {
      one_by_one.record(event);
      const auto mark = kelvo_api::thread::item_event_mark(event);
      known.emplace_back(mark.turn_id, mark.item_id);
    }
    if (!events.empty()) one_by_one.next_item_event_seq = events.back().seq + 1;
    for (const ThreadItemCacheEntry& whole :
         {ThreadItemCacheEntry::from_item_log(&log), ThreadItemCacheEntry::from_snapshot(&snapshot),
          ThreadItemCacheEntry::from_item_marks(log.item_events).with_turn_counts(log)}) {
      EXPECT_EQ(whole.next_item_event_seq, one_by_one.next_item_event_seq);
      ASSERT_EQ(whole.turns.size(), one_by_one.turns.size());
      for (const auto& [turn_id, expected] : one_by_one.turns) {
        SCOPED_TRACE(turn_id);
        const ThreadItemCacheEntry::TurnItems* got = whole.turn(turn_id);
        ASSERT_NE(got, nullptr);
        expect_same_items(*got, expected, turn_id);
        EXPECT_EQ(got->find(turn_id, std::string(turn_id) + "-absent"), std::nullopt);
      }
      for (const auto& [turn_id, item_id] : known) {
        EXPECT_EQ(whole.turn(turn_id)->find(turn_id, item_id), one_by_one.turn(turn_id)->find(turn_id, item_id))
            << turn_id << " " << item_id;
      }
      ThreadItemCacheEntry grown = whole;
      ThreadItemCacheEntry grown_one_by_one = one_by_one;
      for (const auto& event : later) {
        grown.record(event);
        grown_one_by_one.record(event);
      }
      for (const auto& event : later) {
        const auto mark = kelvo_api::thread::item_event_mark(event);
        const auto* got = grown.turn(mark.turn_id);
        const auto* expected = grown_one_by_one.turn(mark.turn_id);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->size(), expected->size());
        EXPECT_EQ(got->find(mark.turn_id, mark.item_id), expected->find(mark.turn_id, mark.item_id)) << mark.item_id;
        EXPECT_EQ(got->completed(*got->find(mark.turn_id, mark.item_id)),
                  expected->completed(*expected->find(mark.turn_id, mark.item_id)));
      }
      for (const auto& [turn_id, item_id] : known) {
        EXPECT_EQ(grown.turn(turn_id)->find(turn_id, item_id), grown_one_by_one.turn(turn_id)->find(turn_id, item_id))
            << turn_id << " " << item_id;
      }
    }
  }
}

// The log's marks folded first and its turns' counts after (the marks are
// read first) give the entry one fold of the whole log gives: counts of
// turns with marks and of turns without, the turns of marks without counts.
TEST(ThreadItemCacheTest, AnItemLogFoldedMarksFirstIsTheWholeLogsFold) {
  const auto in = [](ThreadItemEvent event, std::string turn) {
    event.turn_id = std::move(turn);
    return event;
  };
  kelvo_api::thread::ThreadItemLog log;
  for (const auto& event : {started(4, "u-m"), completed(5, "u-m"), in(started(7, "v-m"), "v"), started(6, "u-n")}) {
    log.item_events.push_back(kelvo_api::thread::item_event_mark(event));
  }
  log.turn_item_counts = {{"u", 3}, {"quiet", 2}, {"u", 5}};
  const ThreadItemCacheEntry whole = ThreadItemCacheEntry::from_item_log(&log);
  const ThreadItemCacheEntry stepped = ThreadItemCacheEntry::from_item_marks(log.item_events).with_turn_counts(log);
  EXPECT_EQ(stepped.next_item_event_seq, whole.next_item_event_seq);
  EXPECT_EQ(stepped.next_item_event_seq, 7u);
  ASSERT_EQ(stepped.turns.size(), whole.turns.size());
  for (const char* turn_id : {"u", "v", "quiet"}) {
    SCOPED_TRACE(turn_id);
    ASSERT_NE(stepped.turn(turn_id), nullptr);
    ASSERT_NE(whole.turn(turn_id), nullptr);
    EXPECT_EQ(stepped.turn(turn_id)->transcript_count, whole.turn(turn_id)->transcript_count);
    EXPECT_EQ(stepped.turn(turn_id)->size(), whole.turn(turn_id)->size());
  }
  EXPECT_EQ(stepped.turn("u")->transcript_count, 5u);
  EXPECT_TRUE(stepped.stored);
}

// A long log's turns (past a block of turns and several of the turns'
// table growths), with counts as a store gives them and as it may: in turn
// order, for turns without marks, twice for a turn, out of order. Each turn
// holds what one record at a time gives, with the count given last.
TEST(ThreadItemCacheTest, ALongLogsTurnsTakeTheirCountsInAnyOrder) {
  const auto turn_name = [](int turn) { return "turn-" + std::to_string(turn); };
  const auto in = [](ThreadItemEvent event, std::string turn) {
    event.turn_id = std::move(turn);
    return event;
  };
  constexpr int kTurns = 300;
  std::vector<ThreadItemEvent> events;
  std::uint64_t seq = 1;
  for (int turn = 0; turn < kTurns; ++turn) {
    if (turn % 37 == 5) continue;  // a turn without item events
    const std::string id = turn_name(turn);
    events.push_back(in(completed(seq++, id + "-user"), id));
    events.push_back(in(completed(seq++, id + "-item-" + std::to_string(turn % 4)), id));
    events.push_back(in(started(seq++, id + "-agent-final_answer"), id));
    if (turn % 11 == 0) events.push_back(in(delta(seq++, id + "-agent-reasoning", true), id));
  }
  // A turn taken up again after later ones (its second run of marks).
  events.push_back(in(completed(seq++, turn_name(3) + "-agent-final_answer"), turn_name(3)));
  kelvo_api::thread::ThreadItemLog log;
  for (const auto& event : events) log.item_events.push_back(kelvo_api::thread::item_event_mark(event));

  using Counts = kelvo_api::thread::TurnItemCounts;
  Counts in_order;
  for (int turn = 0; turn < kTurns; ++turn) in_order.emplace_back(turn_name(turn), turn % 7);
  Counts scrambled = in_order;
  std::reverse(scrambled.begin() + 100, scrambled.begin() + 180);
  scrambled.emplace_back(turn_name(250), 99);  // counted twice: the last count holds
  scrambled.emplace_back("turn-without-marks", 4);
  Counts sparse;
  for (int turn = 0; turn < kTurns; turn += 3) sparse.emplace_back(turn_name(turn), 1);
  const std::vector<std::pair<const char*, Counts>> cases = {
      {"in turn order", in_order}, {"scrambled", scrambled}, {"every third turn", sparse}, {"none", {}}};
  for (const auto& [name, counts] : cases) {
    SCOPED_TRACE(name);
    log.turn_item_counts = counts;
    // What one record at a time and then each count in turn gives.
    ThreadItemCacheEntry expected;
    for (const auto& event : events) expected.record(event);
    for (const auto& [turn_id, count] : counts) expected.turn_for(turn_id).transcript_count = count;
    expected.next_item_event_seq = events.back().seq + 1;

    ThreadItemCache cache;
    cache.ensure_thread("t", ThreadItemCacheEntry::from_item_marks(log.item_events).with_turn_counts(log));
    for (const ThreadItemCacheEntry& got :
         {ThreadItemCacheEntry::from_item_log(&log),
          ThreadItemCacheEntry::from_item_marks(log.item_events).with_turn_counts(log)}) {
      EXPECT_EQ(got.next_item_event_seq, expected.next_item_event_seq);
      ASSERT_EQ(got.turns.size(), expected.turns.size());
      for (const auto& [turn_id, want] : expected.turns) {
        SCOPED_TRACE(turn_id);
        const ThreadItemCacheEntry::TurnItems* turn = got.turn(turn_id);
        ASSERT_NE(turn, nullptr);
        EXPECT_EQ(turn->transcript_count, want.transcript_count);
        expect_same_items(*turn, want, turn_id);
        const std::string user = std::string(turn_id) + "-user";
        EXPECT_EQ(cache.thread_item_exists("t", turn_id, user), want.find(turn_id, user).has_value());
        EXPECT_EQ(cache.next_transcript_item_index("t", turn_id), want.transcript_count);
      }
      EXPECT_EQ(got.turn("turn-absent"), nullptr);
    }
  }

  // A copy's turns are its own: changed, the entry it was copied from keeps
  // what it held, and a turn added to the copy is the copy's alone.
  log.turn_item_counts = in_order;
  const ThreadItemCacheEntry original = ThreadItemCacheEntry::from_item_log(&log);
  ThreadItemCacheEntry copy = original;
  copy.record(in(started(seq, turn_name(200) + "-user"), turn_name(200)));
  copy.turn_for(turn_name(201)).transcript_count = 50;
  copy.record(in(started(seq + 1, "late-item"), "late-turn"));
  EXPECT_FALSE(copy.turn(turn_name(200))->completed(*copy.turn(turn_name(200))->find(turn_name(200), turn_name(200) + "-user")));
  EXPECT_TRUE(original.turn(turn_name(200))->completed(*original.turn(turn_name(200))->find(turn_name(200), turn_name(200) + "-user")));
  EXPECT_EQ(original.turn(turn_name(201))->transcript_count, 201u % 7);
  EXPECT_EQ(copy.turn(turn_name(201))->transcript_count, 50u);
  EXPECT_EQ(original.turn("late-turn"), nullptr);
  ASSERT_NE(copy.turn("late-turn"), nullptr);
  EXPECT_EQ(copy.turns.size(), original.turns.size() + 1);
}

TEST(ThreadItemCacheTest, EvictsTheLeastRecentlyUsedBeyondTheLimit) {
  ThreadItemCache cache;
  for (std::size_t i = 0; i < ThreadItemCache::kMaxThreads; ++i) cache.ensure_thread(std::to_string(i), {});
  EXPECT_EQ(cache.size(), 256u);
  cache.next_item_event_seq("0");  // a query protects thread 0
  cache.next_item_event_seq("unknown");  // an unknown thread frees nothing
  cache.ensure_thread("new", {});
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.contains_thread("0"));
  EXPECT_FALSE(cache.contains_thread("1"));
  EXPECT_TRUE(cache.contains_thread("new"));
  cache.remove_thread("new");
  EXPECT_FALSE(cache.contains_thread("new"));
}

// Turn ids of every form (the runtime's UUIDs among them, and ids that are
// nearly UUIDs) keep their own turns, find only themselves, and give their
// own ids back, past several growths of the turns' table and in a copy.
TEST(ThreadItemCacheTest, TurnIdsOfEveryFormKeepTheirOwnTurns) {
  std::vector<std::string> ids = {
      "48a400e6-a83b-4290-a8a3-b7f51e4b6132", "48A400E6-A83B-4290-A8A3-B7F51E4B6132",
      "48a400e6-a83b-4290-a8a3-b7f51e4b6133", "48a400e6a83b-4290-a8a3-b7f51e4b61320",
      "48a400e6-a83b-4290-a8a3-b7f51e4b613g", "48a400e6-a83b-4290-a8a3-b7f51e4b613",
      "48a400e6-a83b-4290-a8a3-b7f51e4b61320", "00000000-0000-0000-0000-000000000000",
      "ffffffff-ffff-ffff-ffff-ffffffffffff", "48a400e6_a83b-4290-a8a3-b7f51e4b6132",
      "",  "u", "turn-1"};
  for (int i = 0; i < 300; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-a%03x-%012x", 0x9e3779b9u * static_cast<unsigned>(i + 1),
                  static_cast<unsigned>(i), static_cast<unsigned>(i * 7) & 0xfffu, static_cast<unsigned>(i * 13) & 0xfffu,
                  static_cast<unsigned>(i * 31));
    ids.push_back(uuid);
  }
  ThreadItemCacheEntry entry;
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    entry.record(in_turn(i % 2 == 0 ? completed(seq++, ids[i] + "-user") : started(seq++, ids[i] + "-user"), ids[i]));
  }
  const auto holds_all = [&ids](const ThreadItemCacheEntry& held) {
    ASSERT_EQ(held.turns.size(), ids.size());
    std::size_t place = 0;
    for (const auto& [turn_id, items] : held.turns) {
      ASSERT_EQ(turn_id, ids[place]) << place;
      ASSERT_EQ(held.turn(ids[place]), &items) << ids[place];
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items.id(ids[place], 0), ids[place] + "-user");
      EXPECT_EQ(items.completed(0), place % 2 == 0) << ids[place];
      ++place;
    }
    for (const char* absent : {"48a400e6-a83b-4290-a8a3-b7f51e4b6134", "48a400e6-A83B-4290-a8a3-b7f51e4b6132",
                               "48a400e6-a83b-4290-a8a3-b7f51e4b6132 ", "x"}) {
      EXPECT_EQ(held.turn(absent), nullptr) << absent;
    }
  };
  holds_all(entry);
  holds_all(ThreadItemCacheEntry(entry));
}

}  // namespace
}  // namespace kelvo_core::threads
