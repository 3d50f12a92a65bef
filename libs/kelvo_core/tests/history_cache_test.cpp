// The kept history of a thread against the store's records it was taken
// from: whatever the store did in between (turns appended, an item added to
// an old turn, a rewrite that drops or edits turns, a turn recorded after the
// one being prepared), the history is the one a fresh assembly gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo_api/transcript_items.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_core/runtime/history_cache.hpp"

namespace {

using kelvo_api::thread::TurnRecord;
using kelvo_core::runtime::close_unanswered_calls;
using kelvo_core::runtime::HistoryCache;
using kelvo_core::prompt_accounting::PromptTally;
using kelvo_core::runtime::roomy_capacity;
namespace tr = kelvo_api::transcript;
using Items = std::vector<tr::TranscriptItem>;
using Records = std::vector<TurnRecord>;

TurnRecord turn(const std::string& id, Items items) {
  TurnRecord record;
  record.thread_id = "thread-1";
  record.turn_id = id;
  record.items = std::move(items);
  return record;
}

Items exchange(const std::string& prompt, const std::string& answer) {
  return {tr::UserMessage{kelvo_base::SharedText(prompt), {{"shot.png"}}}, tr::AssistantMessage{answer, std::nullopt},
          tr::ProviderMetadata{kelvo_base::Json::object()}};
}

// What prepare_turn assembled before the history was kept.
Items fresh(const Records& records, std::size_t except) {
  Items out;
  for (std::size_t i = 0; i < std::min(except, records.size()); ++i) {
    const std::size_t from = out.size();
    out.insert(out.end(), records[i].items.begin(), records[i].items.end());
    close_unanswered_calls(out, from);
  }
  return out;
}

// The kept history, whose kept price must be that of its items however the
// history came to be (grown, or taken afresh after the store changed).
Items kept(HistoryCache& cache, const std::shared_ptr<Records>& records, std::size_t except) {
  Items out;
  PromptTally prices;
  cache.append("thread-1", records, except, out, 0, &prices);
  PromptTally whole;
  whole.add(out);
  for (bool withheld : {false, true}) EXPECT_EQ(prices.estimated_tokens(withheld), whole.estimated_tokens(withheld));
  EXPECT_EQ(prices.extra_tokens(false), whole.extra_tokens(false));
  EXPECT_EQ(prices.text_bytes(), whole.text_bytes());
  return out;
}

// Each call of the turn (from `from` on) that no result of the turn answers
// gets one failed result, in call order, once per id; what comes before the
// turn neither answers nor is closed.
TEST(HistoryCache, UnansweredCallsAreClosedOncePerIdInCallOrder) {
  const auto call = [](const std::string& id) { return tr::TranscriptItem(tr::ToolCallRecord{id, "shell", "{}"}); };
  const auto result = [](const std::string& id) {
    tr::ToolResultRecord record;
    record.id = id;
    record.result = "done";
    return tr::TranscriptItem(std::move(record));
  };
  struct Case {
    const char* name;
    Items items;
    std::size_t from;
    std::vector<std::string> closed;
  };
  // More ids than a turn usually has: every rule again, past the few (ids
  // c0 to c19, then c0 to c3 again; every third item a result).
  Items many;
  for (int i = 0; i < 24; ++i) {
    const std::string id = "c" + std::to_string(i % 20);
    many.push_back(i % 3 == 1 ? result(id) : call(id));
  }
  const std::vector<std::string> many_closed = {"c0",  "c3",  "c5",  "c6",  "c8",  "c9",
                                                "c11", "c12", "c14", "c15", "c17", "c18"};
  const std::vector<Case> cases = {
      {"no calls", {tr::UserMessage::from_text("hi")}, 0, {}},
      {"answered", {call("a"), result("a")}, 0, {}},
      {"answered before the call", {result("a"), call("a")}, 0, {}},
      {"one of two", {call("b"), call("a"), result("b")}, 0, {"a"}},
      {"call order", {call("z"), call("a"), call("m")}, 0, {"z", "a", "m"}},
      {"one id twice", {call("a"), call("b"), call("a")}, 0, {"a", "b"}},
      {"an earlier turn's result", {result("a"), call("a")}, 1, {"a"}},
      {"an earlier turn's call", {call("a"), call("b")}, 1, {"b"}},
      {"a result of another id", {call("a"), result("ab"), result("")}, 0, {"a"}},
      {"many calls", many, 0, many_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Items items = c.items;
    close_unanswered_calls(items, c.from);
    ASSERT_EQ(items.size(), c.items.size() + c.closed.size());
    EXPECT_TRUE(std::equal(c.items.begin(), c.items.end(), items.begin())) << "the turn's items stay as they were";
    for (std::size_t i = 0; i < c.closed.size(); ++i) {
      const auto* closed = tr::item_if<tr::ToolResultRecord>(&items[c.items.size() + i]);
      ASSERT_NE(closed, nullptr);
      EXPECT_EQ(closed->id, c.closed[i]);
      EXPECT_EQ(closed->name, std::optional<std::string>("shell"));
      EXPECT_TRUE(closed->is_error);
      EXPECT_NE(closed->result.find("Do not repeat this call"), std::string::npos);
    }
  }
}

TEST(HistoryCache, KeptHistoryFollowsEveryChangeOfTheStore) {
  HistoryCache cache;
  // The store's kept turns, changed in place as the store folds appends in.
  auto records = std::make_shared<Records>(Records{turn("t1", exchange("one", "1")), turn("t2", exchange("two", "2")),
                                                   turn("t3", {tr::UserMessage::from_text("three")})});
  EXPECT_EQ(kept(cache, records, 2), fresh(*records, 2));

  // The prepared turn completes and a fourth starts: only t3 is new.
  records->at(2).items.push_back(tr::AssistantMessage{"3", std::nullopt});
  records->push_back(turn("t4", {tr::UserMessage::from_text("four")}));
  EXPECT_EQ(kept(cache, records, 3), fresh(*records, 3));

  // A late item for an old turn changes what that turn holds.
  records->at(0).items.push_back(tr::ToolCallRecord{"call-1", "read_file", "{}"});
  const Items late = kept(cache, records, 3);
  EXPECT_EQ(late, fresh(*records, 3));
  ASSERT_EQ(late.size(), fresh(*records, 3).size());
  EXPECT_TRUE(tr::is_item<tr::ToolResultRecord>(late[4])) << "the late call is closed";

  // A rewrite (a rollback, an edit, another process's repair) is a new
  // sequence, even with the same shape.
  auto rewritten = std::make_shared<Records>(
      Records{turn("t1", exchange("one, edited", "1")), turn("t4", {tr::UserMessage::from_text("four")})});
  EXPECT_EQ(kept(cache, rewritten, 1), fresh(*rewritten, 1));
  auto rolled_back = std::make_shared<Records>(Records{turn("t1", exchange("one", "1")), turn("t5", {})});
  EXPECT_EQ(kept(cache, rolled_back, 1), fresh(*rolled_back, 1));

  // The same records with the turn being prepared further back: what follows
  // it is not kept (the caller adds it) and the kept part never covers it.
  EXPECT_EQ(kept(cache, rolled_back, 0), Items{});
  EXPECT_EQ(kept(cache, rolled_back, 1), fresh(*rolled_back, 1));
}

TEST(HistoryCache, KeptTextsCountOnOneOwnerAndBoundariesCarryOver) {
  HistoryCache cache;
  auto records = std::make_shared<Records>(Records{turn("t1", exchange("one", "1")), turn("t2", {})});
  Items out;
  EXPECT_FALSE(cache.append("thread-1", records, 1, out, 0));
  const auto& user = std::get<tr::UserMessage>(out[0]).text.shared();
  const auto& answer = std::get<tr::AssistantMessage>(out[1]).text.shared();
  EXPECT_FALSE(user.owner_before(answer) || answer.owner_before(user)) << "one count for the whole history";
  EXPECT_EQ(user.get(), std::get<tr::UserMessage>(records->at(0).items[0]).text.shared().get());

  records->at(1).items.push_back(tr::ContextCompactionRecord{"summary"});
  records->push_back(turn("t3", {}));
  out.clear();
  EXPECT_TRUE(cache.append("thread-1", records, 2, out, 0));
  records->push_back(turn("t4", {}));
  out.clear();
  EXPECT_TRUE(cache.append("thread-1", records, 3, out, 0)) << "a kept boundary is still seen";
}

// The store shares each kind of recurring metadata among its turns: the
// history holds each value while any of its items does, though the store
// lets go of its turns, whatever came between the values' turns.
TEST(HistoryCache, RecurringMetadataOutlivesTheStoresTurns) {
  const auto value = [](const std::string& segment) {
    kelvo_base::JsonObject object;
    object["segment"] = kelvo_base::Json(segment);
    return kelvo_base::Json(std::move(object));
  };
  Items expected;
  Items out;
  {
    const tr::ProviderMetadata user{value("user")};
    const tr::ProviderMetadata assistant{value("assistant")};
    HistoryCache cache;
    auto records = std::make_shared<Records>();
    for (int i = 0; i < 12; ++i) {
      Items items = {tr::UserMessage{kelvo_base::SharedText("prompt " + std::to_string(i)), {}}, user,
                     tr::AssistantMessage{"answer " + std::to_string(i), std::nullopt}, assistant};
      if (i % 3 == 0) items.push_back(tr::ProviderMetadata{value("turn " + std::to_string(i))});
      if (i % 4 == 0) items.push_back(user);
      records->push_back(turn("t" + std::to_string(i), std::move(items)));
      if (i % 5 == 4) {  // the history grows a few turns at a time
        out.clear();
        cache.append("thread-1", records, records->size(), out, 0);
      }
    }
    out.clear();
    cache.append("thread-1", records, records->size(), out, 0);
    for (const auto& record : *records) {
      for (const auto& item : record.items) {
        if (const auto* metadata = std::get_if<tr::ProviderMetadata>(&item)) {
          expected.emplace_back(tr::ProviderMetadata{kelvo_base::Json(metadata->value.get())});
        } else {
          expected.push_back(item);
        }
      }
    }
  }  // the cache, the store's turns and their values go
  EXPECT_EQ(out, expected);
}

// Metadata kept as text, as a resumed thread's store hands it: the kept
// history prices it and finds its boundaries as it does the same values'
// trees, holds the store's own values, and builds no tree for a value
// without a key those readers look under.
TEST(HistoryCache, MetadataKeptAsTextIsPricedAndScannedAsItsTree) {
  const auto kept_text = [](const std::string& text) {
    const kelvo_base::Json tree = kelvo_base::parse_json(text);
    std::vector<std::string> keys;
    for (const auto& [key, member] : tree.get_object()) keys.push_back(key);
    return tr::ProviderMetadata{kelvo_base::SharedJson::from_text(text, true, std::move(keys))};
  };
  const std::vector<std::string> texts = {
      R"({"chunks":[{"id":"c1","output":[{"type":"compaction","encrypted_content":"no"}]}]})",
      R"({"compacted_input":[{"type":"message","content":"so far, in many words"}]})",
      R"({"output":[{"type":"reasoning","id":"r1"},{"type":"compaction_summary","id":"s1","encrypted_content":"abcdefgh"}]})",
  };
  for (bool with_boundary : {false, true}) {
    SCOPED_TRACE(with_boundary);
    Items lazy_items;
    Items eager_items;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i == 2 && !with_boundary) continue;
      lazy_items.push_back(kept_text(texts[i]));
      eager_items.push_back(tr::ProviderMetadata{kelvo_base::parse_json(texts[i])});
    }
    lazy_items.push_back(tr::UserMessage::from_text("next"));
    eager_items.push_back(tr::UserMessage::from_text("next"));
    HistoryCache lazy_cache;
    HistoryCache eager_cache;
    auto lazy = std::make_shared<Records>(Records{turn("t1", lazy_items), turn("t2", {})});
    auto eager = std::make_shared<Records>(Records{turn("t1", eager_items), turn("t2", {})});
    Items lazy_out;
    Items eager_out;
    PromptTally lazy_prices;
    PromptTally eager_prices;
    const bool lazy_boundary = lazy_cache.append("thread-1", lazy, 1, lazy_out, 0, &lazy_prices);
    EXPECT_EQ(lazy_boundary, eager_cache.append("thread-1", eager, 1, eager_out, 0, &eager_prices));
    EXPECT_EQ(lazy_boundary, with_boundary);
    EXPECT_EQ(lazy_prices.extra_tokens(false), eager_prices.extra_tokens(false));
    EXPECT_GT(lazy_prices.extra_tokens(false), 0u);
    const auto& chunks = std::get<tr::ProviderMetadata>(lazy_out[0]).value;
    EXPECT_TRUE(chunks.tree_pending());
    EXPECT_EQ(chunks.identity(), std::get<tr::ProviderMetadata>(lazy->at(0).items[0]).value.identity());
    EXPECT_EQ(lazy_out, eager_out);
  }
}

TEST(HistoryCache, ThreadsAreKeptApartAndTheOldestIsDropped) {
  HistoryCache cache;
  std::vector<std::shared_ptr<Records>> threads;
  for (std::size_t i = 0; i <= HistoryCache::kMaxThreads; ++i) {
    threads.push_back(std::make_shared<Records>(
        Records{turn("t1", exchange("prompt " + std::to_string(i), "answer")), turn("t2", {})}));
    Items out;
    cache.append("thread-" + std::to_string(i), threads.back(), 1, out, 0);
    EXPECT_EQ(out, fresh(*threads.back(), 1));
  }
  for (std::size_t i = 0; i <= HistoryCache::kMaxThreads; ++i) {
    Items out;
    cache.append("thread-" + std::to_string(i), threads[i], 1, out, 0);
    EXPECT_EQ(out, fresh(*threads[i], 1)) << i;
  }
}

}  // namespace

// A growing history's buffers keep one size over many turns, and never fall
// short of the items or waste more than a quarter of them.
TEST(HistoryCache, RoomyCapacitiesHoldTheItemsAndChangeRarely) {
  EXPECT_EQ(roomy_capacity(0), 0u);
  EXPECT_EQ(roomy_capacity(64), 64u);
  std::size_t sizes = 0;
  std::size_t last = 0;
  for (std::size_t n = 1; n <= 100000; ++n) {
    const std::size_t capacity = roomy_capacity(n);
    ASSERT_GE(capacity, n);
    ASSERT_LE(capacity, n + n / 4 + 1) << n;
    if (n >= 1000 && n < 2000 && capacity != last) ++sizes;
    last = capacity;
  }
  EXPECT_LE(sizes, 5u) << "a thousand growing counts should share a handful of sizes";
}

namespace {

// Two answered turns and a third that is only its prompt.
std::shared_ptr<Records> three_turns() {
  return std::make_shared<Records>(Records{turn("t1", exchange("one", "1")), turn("t2", exchange("two", "2")),
                                           turn("t3", {tr::UserMessage::from_text("three")})});
}

// The context block a turn puts before its history.
Items context_blocks() { return {tr::UserMessage::from_text("context")}; }

// `blocks`, then the history of `now` before its turn `except`, taken afresh.
Items blocks_then_history(const Items& blocks, const Records& now, std::size_t except) {
  Items out = blocks;
  const Items history = fresh(now, except);
  out.insert(out.end(), history.begin(), history.end());
  return out;
}

// A transcript the cache filled before and that nothing changed since (a
// finished turn's, kept for the thread's next one) is brought up to date
// with only what the history gained; one the kept history no longer begins
// (taken afresh since, another thread's, cut short) is refilled.
TEST(HistoryCache, AHeldHistoryIsBroughtUpToDateOrRefilled) {
  using kelvo_core::runtime::KeptHistorySpan;
  HistoryCache cache;
  auto records = three_turns();
  const Items blocks = context_blocks();
  const auto expected = [&](const Records& now, std::size_t except) { return blocks_then_history(blocks, now, except); };
  Items out = blocks;
  KeptHistorySpan held{"thread-1", 0, blocks.size(), 0};
  cache.append("thread-1", records, 2, out, 0, nullptr, &held);
  EXPECT_EQ(out, expected(*records, 2));
  EXPECT_EQ(held.from, blocks.size());
  EXPECT_EQ(held.count, out.size() - blocks.size());

  // The next turn: the held items stay where they are, the new turn's follow.
  records->at(2).items.push_back(tr::AssistantMessage{"3", std::nullopt});
  records->push_back(turn("t4", {tr::UserMessage::from_text("four")}));
  // An equal item of its own in place of the first held one shows whether
  // the held items were kept or copied again.
  out[blocks.size()] = tr::UserMessage{kelvo_base::SharedText(std::string("one")), {{"shot.png"}}};
  const auto* marker = std::get<tr::UserMessage>(out[blocks.size()]).text.shared().get();
  cache.append("thread-1", records, 3, out, 0, nullptr, &held);
  EXPECT_EQ(out, expected(*records, 3));
  EXPECT_EQ(std::get<tr::UserMessage>(out[blocks.size()]).text.shared().get(), marker) << "kept, not copied again";
  const KeptHistorySpan grown = held;

  // Each of these no longer begins the kept history: refilled.
  struct Case {
    const char* name;
    std::function<void(KeptHistorySpan&, Items&)> spoil;
    std::shared_ptr<Records> records;
  };
  auto rewritten = std::make_shared<Records>(
      Records{turn("t1", exchange("one, edited", "1")), turn("t2", exchange("two", "2")),
              turn("t3", {tr::UserMessage::from_text("three"), tr::AssistantMessage{"3", std::nullopt}}),
              turn("t4", {})});
  const std::vector<Case> cases = {
      {"the store rewrote the thread", [](KeptHistorySpan&, Items&) {}, rewritten},
      {"another thread's", [](KeptHistorySpan& h, Items&) { h.thread_id = "thread-2"; }, records},
      {"cut short", [](KeptHistorySpan&, Items& o) { o.pop_back(); }, records},
      {"holding more than the history", [](KeptHistorySpan& h, Items& o) {
         h.count += 1;
         o.push_back(tr::UserMessage::from_text("stray"));
       }, records},
  };
  for (const auto& c : cases) {
    HistoryCache fresh_cache;
    Items again = blocks;
    KeptHistorySpan span{"thread-1", 0, blocks.size(), 0};
    fresh_cache.append("thread-1", records, 3, again, 0, nullptr, &span);
    c.spoil(span, again);
    fresh_cache.append("thread-1", c.records, 3, again, 0, nullptr, &span);
    EXPECT_EQ(again, expected(*c.records, 3)) << c.name;
  }
  EXPECT_EQ(grown.count, expected(*records, 3).size() - blocks.size());
}

// The first transcript filled holds the history alone (the cache keeps no
// copy until a second one needs it): transcripts filled by turns, one
// after another and alternating, each get the history a fresh assembly
// gives, and each one's items stay sound whatever the others did since.
TEST(HistoryCache, TranscriptsFilledInTurnsEachGetTheWholeHistory) {
  using kelvo_core::runtime::KeptHistorySpan;
  HistoryCache cache;
  auto records = std::make_shared<Records>(Records{turn("t1", exchange("one", "1")), turn("t2", exchange("two", "2"))});
  const Items blocks = {tr::UserMessage::from_text("context")};
  const auto expected = [&](std::size_t except) {
    Items out = blocks;
    const Items history = fresh(*records, except);
    out.insert(out.end(), history.begin(), history.end());
    return out;
  };
  const auto next_turn = [&](const std::string& id) {
    records->back().items.push_back(tr::ToolCallRecord{"call-" + id, "shell", "{}"});
    records->push_back(turn(id, {tr::UserMessage::from_text("prompt " + id)}));
  };
  struct Transcript {
    Items items;
    KeptHistorySpan span;
  };
  std::vector<Transcript> transcripts(3);
  for (auto& t : transcripts) {
    t.items = blocks;
    t.span = KeptHistorySpan{"thread-1", 0, blocks.size(), 0};
  }
  // Which transcript each turn fills: one alone for a while, then others
  // beside it, then back to the first.
  const std::vector<std::size_t> order = {0, 0, 1, 0, 1, 1, 2, 0, 2};
  for (std::size_t n = 0; n < order.size(); ++n) {
    SCOPED_TRACE(n);
    next_turn("t" + std::to_string(n + 3));
    const std::size_t except = records->size() - 1;
    Transcript& t = transcripts[order[n]];
    PromptTally prices;
    cache.append("thread-1", records, except, t.items, 0, &prices, &t.span);
    EXPECT_EQ(t.items, expected(except));
    EXPECT_EQ(t.span.count, t.items.size() - blocks.size());
    PromptTally whole;
    whole.add(std::span<const tr::TranscriptItem>(t.items).subspan(blocks.size()));
    EXPECT_EQ(prices.text_bytes(), whole.text_bytes());
    // Every transcript filled so far still reads as the history it was given.
    for (std::size_t other = 0; other < transcripts.size(); ++other) {
      const Items& items = transcripts[other].items;
      for (std::size_t i = blocks.size(); i < items.size(); ++i) {
        if (const auto* user = std::get_if<tr::UserMessage>(&items[i])) {
          EXPECT_FALSE(user->text.str().empty());
        }
      }
    }
  }
}

// The kept history, the store's records and every transcript filled from
// them share the items' rare members (an answer's phase, a result's name
// and payload): a turn that writes them in its own transcript (as a
// request's copy withholds a result's image) changes no other.
TEST(HistoryCache, AWriteInOneTranscriptLeavesTheKeptHistoryAlone) {
  HistoryCache cache;
  tr::ToolResultRecord result;
  result.id = "call-1";
  result.name = std::string("view_image");
  result.result = "viewed";
  result.display_payload = kelvo_base::Json{{"path", "a.png"}, {"__view_image", "data"}};
  auto records = std::make_shared<Records>(
      Records{turn("t1", {tr::UserMessage::from_text("look"), tr::ToolCallRecord{"call-1", "view_image", "{}"},
                          std::move(result), tr::AssistantMessage{"seen", std::string("final_answer")}}),
              turn("t2", {tr::UserMessage::from_text("again")})});
  const Items before = fresh(*records, 1);
  Items first = kept(cache, records, 1);
  ASSERT_EQ(first, before);
  *std::get<tr::AssistantMessage>(first[3]).phase = "commentary";
  auto& written = tr::item_as<tr::ToolResultRecord>(first[2]);
  written.display_payload->get_object().shift_remove("__view_image");
  *written.name += "-2";
  EXPECT_EQ(fresh(*records, 1), before) << "the store's records";
  EXPECT_EQ(kept(cache, records, 1), before) << "the kept history";
  EXPECT_EQ(kept(cache, records, 2), fresh(*records, 2)) << "the history grown after";
}

}  // namespace

// A transcript filled with what it holds said keeps the history alone: a
// later one that does not hold it all has it taken afresh (a new stamp),
// and one handed back when its transcript goes serves the next fill as it
// is. A transcript whose history was taken afresh since is not taken back.
TEST(HistoryCache, AHistoryATranscriptHeldAloneIsHandedBackWhenItGoes) {
  using kelvo_core::runtime::KeptHistorySpan;
  HistoryCache cache;
  auto records = three_turns();
  const Items blocks = context_blocks();
  const auto expected = [&](std::size_t except) { return blocks_then_history(blocks, *records, except); };
  struct Transcript {
    tr::SharedItems items;
    KeptHistorySpan span;
  };
  const auto fill = [&](Transcript& t, std::size_t except) {
    cache.append("thread-1", records, except, t.items.edit(), 0, nullptr, &t.span);
    EXPECT_EQ(std::vector<tr::TranscriptItem>(t.items.begin(), t.items.end()), expected(except));
  };
  const auto blank = [&] { return Transcript{tr::SharedItems(blocks), KeptHistorySpan{"thread-1", 0, blocks.size(), 0}}; };
  Transcript a = blank();
  fill(a, 2);
  Transcript b = blank();
  fill(b, 2);
  EXPECT_NE(b.span.stamp, a.span.stamp) << "taken afresh: the first transcript held the items alone";

  cache.give_back(a.items, a.span);
  EXPECT_EQ(a.items.size(), expected(2).size()) << "not the history the cache has now";
  cache.give_back(b.items, b.span);
  EXPECT_TRUE(b.items.empty());
  Transcript c = blank();
  fill(c, 2);
  EXPECT_EQ(c.span.stamp, b.span.stamp) << "the handed back history serves as it is";

  // The next turn builds on the transcript that now holds it.
  records->at(2).items.push_back(tr::AssistantMessage{"3", std::nullopt});
  records->push_back(turn("t4", {tr::UserMessage::from_text("four")}));
  fill(c, 3);
  EXPECT_EQ(c.span.stamp, b.span.stamp);
  EXPECT_EQ(c.span.count, expected(3).size() - blocks.size());
}

// A history taken ahead of its turn (beside the turn's start) serves the
// turn's append as the append's own take would: the same items, price and
// boundary, without taking them again; a thread already kept, or records
// the store read into a new sequence since, are left to the append.
TEST(HistoryCache, AHistoryTakenAheadServesTheTurnsAppend) {
  using kelvo_core::runtime::KeptHistorySpan;
  const Items blocks = {tr::UserMessage::from_text("context")};
  const auto history = [] {
    return std::make_shared<Records>(Records{turn("t1", {tr::UserMessage::from_text("one"),
                                                         tr::ToolCallRecord{"call-1", "shell", "{}"}}),
                                             turn("t2", exchange("two", "2"))});
  };
  // The turn's append, into a transcript that holds the context block.
  struct Filled {
    Items items;
    KeptHistorySpan span;
    bool boundary = false;
  };
  const auto append = [&](HistoryCache& cache, const std::shared_ptr<Records>& records, std::size_t except,
                          std::optional<KeptHistorySpan> held = std::nullopt, Items items = {}) {
    Filled out{items.empty() ? blocks : std::move(items), held.value_or(KeptHistorySpan{"thread-1", 0, 1, 0})};
    PromptTally prices;
    out.boundary = cache.append("thread-1", records, except, out.items, 0, &prices, &out.span);
    PromptTally whole;
    whole.add(std::span<const tr::TranscriptItem>(out.items).subspan(blocks.size()));
    EXPECT_EQ(prices.text_bytes(), whole.text_bytes());
    EXPECT_EQ(prices.estimated_tokens(false), whole.estimated_tokens(false));
    return out;
  };
  const auto expected = [&](const Records& records, std::size_t except) {
    Items out = blocks;
    const Items taken = fresh(records, except);
    out.insert(out.end(), taken.begin(), taken.end());
    return out;
  };
  // The turn's own record joins the store's turns in place, as its start is stored.
  const auto start_turn = [](Records& records, const std::string& id) {
    records.push_back(turn(id, {tr::UserMessage::from_text("prompt " + id)}));
  };

  {
    SCOPED_TRACE("taken ahead, then appended");
    HistoryCache cache;
    auto records = history();
    cache.take_ahead("thread-1", records, records->size());
    EXPECT_TRUE(cache.keeps("thread-1"));
    const Items before = expected(*records, 2);
    // Same counts, another text: only a take after the one ahead would see it.
    records->at(1).items[0] = tr::UserMessage::from_text("two, read again");
    start_turn(*records, "t3");
    const Filled filled = append(cache, records, 2);
    EXPECT_EQ(filled.items, before) << "the history taken ahead, not taken again";
    EXPECT_FALSE(filled.boundary);
    EXPECT_EQ(filled.span.count, before.size() - blocks.size());
  }
  {
    SCOPED_TRACE("the turn already stored when taken ahead");
    HistoryCache cache;
    auto records = history();
    start_turn(*records, "t3");
    cache.take_ahead("thread-1", records, 2);
    EXPECT_EQ(append(cache, records, 2).items, expected(*records, 2));
  }
  {
    SCOPED_TRACE("records read into a new sequence since");
    HistoryCache cache;
    auto records = history();
    cache.take_ahead("thread-1", records, records->size());
    auto copied = std::make_shared<Records>(*records);
    copied->at(1).items[0] = tr::UserMessage::from_text("two, rewritten");
    start_turn(*copied, "t3");
    EXPECT_EQ(append(cache, copied, 2).items, expected(*copied, 2));
  }
  {
    SCOPED_TRACE("a compaction boundary");
    HistoryCache cache;
    auto records = history();
    records->at(1).items.push_back(tr::ContextCompactionRecord{"summary"});
    cache.take_ahead("thread-1", records, records->size());
    start_turn(*records, "t3");
    const Filled filled = append(cache, records, 2);
    EXPECT_TRUE(filled.boundary);
    EXPECT_EQ(filled.items, expected(*records, 2));
  }
  {
    SCOPED_TRACE("a thread whose history is kept");
    HistoryCache cache;
    auto records = history();
    start_turn(*records, "t3");
    Filled first = append(cache, records, 2);
    records->back().items.push_back(tr::AssistantMessage{"3", std::nullopt});
    cache.take_ahead("thread-1", records, records->size());
    start_turn(*records, "t4");
    const Filled next = append(cache, records, 3, first.span, std::move(first.items));
    EXPECT_EQ(next.items, expected(*records, 3));
    EXPECT_EQ(next.span.stamp, first.span.stamp) << "the transcript that holds the history builds on it";
  }
}
