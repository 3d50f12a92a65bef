/*
 * Checks how the stored turns of a thread become what a reopened thread shows: which items are
 * taken, which answer carries the completion, where the list is split, and which title, count,
 * routing and warning texts go with it. Small builders make messages and turns with just the
 * fields a case needs, and results are reduced to lists of item ids so that a mismatch is easy to
 * read. The only state that passes between calls is the SeenTurns object held by the test: passing
 * the same one again stands for loading another page, and a new one for a fresh start. The
 * functions are called directly, with no client or runtime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_tui/app/resume/projection.hpp"

namespace {

using namespace kelvo_tui::app::resume;
namespace thread = kelvo_api::thread;
using kelvo_api::lifecycle::TurnLifecycleRecord;
using kelvo_api::lifecycle::TurnLifecycleSnapshot;
using kelvo_api::lifecycle::TurnLifecycleState;
using kelvo_protocol::Turn;

thread::UserMessage prompt(std::string id, std::string text) {
  thread::UserMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  return m;
}
// An unset status does not keep an answer from counting as settled: "a2" in the first test has
// none and still gets the completion. Only the cases about status need to pass one.
thread::AgentMessage answer(std::string id, std::string text,
                            std::optional<thread::ThreadItemStatus> status = std::nullopt) {
  thread::AgentMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.status = status;
  return m;
}
thread::Compaction compaction(std::string id) {
  thread::Compaction c;
  c.id = std::move(id);
  return c;
}
// The default status is "completed", so a case about an unfinished or failed turn has to say so.
Turn turn(std::string id, std::vector<kelvo_protocol::Item> items, std::string status = "completed",
          std::optional<std::int64_t> duration_ms = std::nullopt) {
  Turn t;
  t.id = std::move(id);
  t.items = std::move(items);
  t.status = std::move(status);
  t.duration_ms = duration_ms;
  return t;
}
// Order and repeated ids are kept, so comparing with a list also checks the sequence and that
// nothing is shown twice.
std::vector<std::string> ids(const std::vector<ResumeItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(thread::item_id(item.item));
  return out;
}
// Ids of the items that carry a completion.
std::vector<std::string> completed(const std::vector<ResumeItem>& items) {
  // Comparing this list with a single id also proves that no other item got a completion.
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.completion) out.push_back(thread::item_id(item.item));
  }
  return out;
}

TEST(ResumeProjection, ItemsOfLaterPagesAreShownOnceAndCompletionsOnlyOnSettledAnswers) {
  // Shared by the next four calls, whose order matters: each one relies on what the calls before
  // it have marked as seen.
  SeenTurns seen;
  // Two answers: the completion goes to the last visible one, with its time.
  auto first = take_unseen_items({turn("t1", {prompt("u1", "hi"), answer("a1", "part"), answer("a2", "done"),
                                              answer("a3", "  ")},
                                       "completed", 2500)},
                                 std::nullopt, seen);
  // The blank answer "a3" is still returned as an item; being blank only rules it out as the
  // carrier of the completion.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"u1", "a1", "a2", "a3"}));
  ASSERT_EQ(completed(first), std::vector<std::string>{"a2"});
  // Index 2 is "a2". The turn's 2500 ms become the elapsed time, and chrono converts the units for
  // the comparison.
  EXPECT_EQ(first[2].completion->elapsed, std::chrono::milliseconds(2500));
  EXPECT_EQ(*first[2].completion->label, "t1");
  // The first and the last item must name the same turn, so items of one turn can be grouped.
  EXPECT_EQ(first[0].turn_id, first[3].turn_id);

  // The same turn again on an older page: only its new item, no second completion.
  auto again = take_unseen_items({turn("t1", {prompt("u0", "earlier"), prompt("u1", "hi"), answer("a2", "done")})},
                                 std::nullopt, seen);
  EXPECT_EQ(ids(again), std::vector<std::string>{"u0"});
  // "a2" is the last visible answer of this page too, but it was already shown, so the completion
  // is not moved to some other item.
  EXPECT_TRUE(completed(again).empty());

  // Each round's answer of one turn under the one id: all shown, once.
  auto rounds = take_unseen_items({turn("t2", {answer("t2-a", "first stop"), prompt("t2-u1", "go on"),
                                               answer("t2-a", "second stop")})},
                                  std::nullopt, seen);
  // "t2-a" stands twice in one call and both are kept. Dropping items by id alone within a page
  // would lose the second answer.
  EXPECT_EQ(ids(rounds), (std::vector<std::string>{"t2-a", "t2-u1", "t2-a"}));
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(std::get<thread::AgentMessage>(rounds[2].item).text, "second stop");
  // Both answers have the same id, so an id could not tell which one carries the completion; the
  // count shows that only one does.
  EXPECT_EQ(completed(rounds).size(), 1u);
  // On a later page both uses of the id are known, so nothing is left, although the prompt between
  // them is missing this time.
  EXPECT_TRUE(take_unseen_items({turn("t2", {answer("t2-a", "first stop"), answer("t2-a", "second stop")})},
                                std::nullopt, seen)
                  .empty());

  // `active` is the id of the turn still running, and `completed` lists the ids expected to carry
  // a completion, where empty means none.
  struct Case {
    const char* name;
    Turn turn;
    std::optional<std::string> active;
    std::vector<std::string> completed;
  };
  std::vector<Case> cases = {
      {"blank answer only", turn("b", {answer("b1", " \n")}), std::nullopt, {}},
      {"failed answer", turn("f", {answer("f1", "x", thread::ThreadItemStatus::Failed)}), std::nullopt, {}},
      {"active turn, though completed", turn("r", {answer("r1", "x")}), "r", {}},
      {"failed turn", turn("e", {answer("e1", "x")}, "failed"), std::nullopt, {}},
      {"settled", turn("s", {answer("s1", "x", thread::ThreadItemStatus::Completed)}), "other", {"s1"}},
  };
  for (auto& c : cases) {
    // A new SeenTurns for each case keeps the cases independent of their order.
    SeenTurns fresh;
    EXPECT_EQ(completed(take_unseen_items({c.turn}, c.active, fresh)), c.completed) << c.name;
  }
  SeenTurns fresh;
  // A duration of -5 ms is raised to zero; the completion itself is kept.
  auto negative = take_unseen_items({turn("n", {answer("n1", "x")}, "completed", -5)}, std::nullopt, fresh);
  ASSERT_TRUE(negative[0].completion);
  EXPECT_EQ(negative[0].completion->elapsed, std::chrono::nanoseconds(0));
}

// A failed turn reopened shows its error after its prompt, once, as it did
// while it ran; a turn whose items already hold an error shows that one.
TEST(ResumeProjection, AFailedTurnShowsItsStoredError) {
  Turn failed = turn("f", {prompt("u1", "do it")}, "failed");
  // The stored error may be an object with a "message", as here, or a bare string, as for turn "g"
  // below. Both must give the same kind of item.
  failed.error = kelvo_base::Json{{"message", kelvo_base::Json("provider refused the request")}};
  SeenTurns seen;
  auto items = take_unseen_items({failed}, std::nullopt, seen);
  // The added item's id is made from the turn's, "f" giving "f-error". It is the same on every
  // load, which lets the second call below recognise it.
  ASSERT_EQ(ids(items), (std::vector<std::string>{"u1", "f-error"}));
  const auto* error = std::get_if<thread::Error>(&items[1].item);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "provider refused the request");
  EXPECT_TRUE(take_unseen_items({failed}, std::nullopt, seen).empty());

  Turn as_text = turn("g", {prompt("u2", "x")}, "failed");
  as_text.error = kelvo_base::Json("timed out");
  SeenTurns fresh;
  auto text_items = take_unseen_items({as_text}, std::nullopt, fresh);
  ASSERT_EQ(text_items.size(), 2u);
  EXPECT_EQ(std::get<thread::Error>(text_items[1].item).message, "timed out");

  // The items already hold an Error, so no "h-error" may follow it, or the user would read the
  // same failure twice.
  Turn shown = turn("h", {prompt("u3", "x"), thread::Error{"h-live", "already shown", std::nullopt}}, "failed");
  shown.error = kelvo_base::Json("already shown");
  SeenTurns other;
  EXPECT_EQ(ids(take_unseen_items({shown}, std::nullopt, other)), (std::vector<std::string>{"u3", "h-live"}));
}

// Builds `count` items with the ids "0" to count - 1, so an id tells an item's position after the
// split. At most one of them is a compaction.
std::vector<ResumeItem> numbered(std::size_t count, std::optional<std::size_t> compaction_at) {
  std::vector<ResumeItem> out;
  auto t = std::make_shared<const std::string>("t");
  for (std::size_t i = 0; i < count; ++i) {
    // An index compared with an empty optional is never equal, so without a position every item is
    // a prompt.
    kelvo_protocol::Item item = i == compaction_at ? kelvo_protocol::Item(compaction(std::to_string(i)))
                                                   : kelvo_protocol::Item(prompt(std::to_string(i), "p"));
    out.push_back({std::move(item), t, std::nullopt});
  }
  return out;
}

TEST(ResumeProjection, SplitKeepsTheNewest160OrStartsAfterTheLastCompaction) {
  struct Case {
    std::size_t count;
    std::optional<std::size_t> compaction_at;
    bool prefer;
    std::size_t older;
  };
  // 161 items leave 161 - 160 = 1 older. With a compaction at 250 the recent part starts at 251,
  // so the compaction itself is older. One at 100 lies before the newest 160, which start at 140,
  // and changes nothing, as does any compaction when `prefer` is false. One at 299 is the last
  // item, so all 300 are older.
  const Case cases[] = {
      {160, std::nullopt, true, 0},  {161, std::nullopt, true, 1}, {300, 250, true, 251},
      {300, 100, true, 140},         {300, 250, false, 140},       {300, 299, true, 300},
  };
  for (const Case& c : cases) {
    SplitItems split = split_resume_items(numbered(c.count, c.compaction_at), c.prefer);
    EXPECT_EQ(split.older.size(), c.older) << c.count << " " << c.compaction_at.value_or(0);
    // Together with the checks of the first and last id, this shows that the split neither loses
    // items at the ends nor swaps the halves.
    EXPECT_EQ(split.older.size() + split.recent.size(), c.count);
    if (!split.older.empty()) {
      EXPECT_EQ(thread::item_id(split.older.front().item), "0");
    }
    // The recent part is empty when the compaction is the last item, and back() must not be called
    // then.
    if (!split.recent.empty()) {
      EXPECT_EQ(thread::item_id(split.recent.back().item), std::to_string(c.count - 1));
    }
  }
}

TEST(ResumeProjection, TitleCountAndReasoningText) {
  kelvo_protocol::Thread t;
  EXPECT_EQ(title_from_thread(t), std::nullopt);
  EXPECT_EQ(message_count_from_thread(t), 0u);
  // Exactly the longest title that stays whole. With "é" in front there are 73 characters, so 69
  // are kept: the "é" and 68 of the x. The limit counts characters, not bytes, as "é" takes two
  // bytes in UTF-8.
  const std::string seventy_two(72, 'x');
  // The blank first prompt is passed over for the title, and the second one is trimmed before its
  // length is measured.
  t.turns = std::vector<Turn>{turn("t", {prompt("u0", "   "), prompt("u1", "  " + seventy_two + "  "),
                                         answer("a", "ok"), compaction("c")})};
  EXPECT_EQ(title_from_thread(t), seventy_two);
  EXPECT_EQ(message_count_from_thread(t), 3u);
  (*t.turns)[0].items[1] = prompt("u1", "é" + seventy_two);
  // One rule with the store's: past 72 characters, the first 69 and "...".
  EXPECT_EQ(title_from_thread(t), "é" + std::string(68, 'x') + "...");
  // A submitted prompt's title is cut the same way, its white space collapsed.
  EXPECT_EQ(title_from_prompt(" é\n" + seventy_two), "é " + std::string(67, 'x') + "...");
  EXPECT_EQ(title_from_prompt(seventy_two), seventy_two);
  // A stored count wins over counting the items, even when it is zero; zero does not mean unset.
  t.message_count = 0;
  EXPECT_EQ(message_count_from_thread(t), 0u);

  // Empty blocks are dropped before joining, so they leave no extra blank lines. The spaces inside
  // the other blocks stay as they are.
  EXPECT_EQ(reasoning_blocks_text({"", "a ", "", " b"}), "a \n\n b");
  EXPECT_EQ(reasoning_blocks_text({}), "");
}

TEST(ResumeProjection, LastCompletedTurnFromTurnsElseFromLifecycle) {
  kelvo_protocol::Thread t;
  t.id = "th";
  t.status.active_turn_id = "t3";
  // "t3" is the newest completed turn but is also the active one, and "t2" failed, so the search
  // goes back to "t1".
  t.turns = std::vector<Turn>{turn("t1", {}), turn("t2", {}, "failed"), turn("t3", {})};
  EXPECT_EQ(last_completed_turn(t, {}), "t1");

  auto record = [](std::string thread_id, std::string turn_id, TurnLifecycleState state, std::int64_t at,
                   std::int16_t offset) {
    TurnLifecycleRecord r;
    r.thread_id = std::move(thread_id);
    r.turn_id = std::move(turn_id);
    r.state = state;
    r.timestamp = kelvo_base::DateTime::from_unix(at, 0, offset);
    return r;
  };
  TurnLifecycleSnapshot lifecycle;
  // The three records at 9000 are newer than the expected winners but must not count: one belongs
  // to another thread, one to the active turn and one has failed. Missing any of these filters
  // would change the result.
  lifecycle.records = {record("th", "late", TurnLifecycleState::Completed, 2000, 120),
                       record("th", "early", TurnLifecycleState::Completed, 1000, -300),
                       record("other", "foreign", TurnLifecycleState::Completed, 9000, 0),
                       record("th", "t3", TurnLifecycleState::Completed, 9000, 0),
                       record("th", "failed", TurnLifecycleState::Failed, 9000, 0),
                       record("th", "tie", TurnLifecycleState::Completed, 2000, 0)};
  // The lifecycle is used only when the thread has no turn list, so the list is removed here; the
  // active turn id stays set.
  t.turns.reset();
  // Compared as instants whatever the offsets; on a tie the later record wins.
  EXPECT_EQ(last_completed_turn(t, lifecycle), "tie");
  // Takes "tie" away, leaving "late" at 2000 to win over "early" at 1000, though "late" comes
  // first in the list.
  lifecycle.records.pop_back();
  EXPECT_EQ(last_completed_turn(t, lifecycle), "late");
  EXPECT_EQ(last_completed_turn(t, {}), std::nullopt);
}

TEST(ResumeProjection, RoutingSummariesAndLifecycleWarnings) {
  using kelvo_api::inference_routing::InferenceRoutingOutcome;
  struct Case {
    InferenceRoutingOutcome outcome;
    std::optional<kelvo_api::inference_request::ReasoningConfig> reasoning;
    const char* text;
  };
  // Without a reasoning config there is no suffix. When it is enabled the effort is named, or "on"
  // if there is none; when it is disabled the text is "off", whatever effort is set.
  const Case cases[] = {
      {InferenceRoutingOutcome::Selected, std::nullopt, "Auto selected p / m"},
      {InferenceRoutingOutcome::Escalated, kelvo_api::inference_request::ReasoningConfig{true, "high"},
       "Auto escalated to p / m (thinking high)"},
      {InferenceRoutingOutcome::Fallback, kelvo_api::inference_request::ReasoningConfig{true, std::nullopt},
       "Auto fell back to p / m (thinking on)"},
      {InferenceRoutingOutcome::Abstained, kelvo_api::inference_request::ReasoningConfig{false, "low"},
       "Auto kept p / m (thinking off)"},
  };
  for (const Case& c : cases) {
    thread::RoutingDecision item;
    item.decision.selected_selection.provider = "p";
    item.decision.selected_selection.model = "m";
    item.decision.decision.outcome = c.outcome;
    item.decision.decision.reasoning = c.reasoning;
    EXPECT_EQ(routing_decision_summary(item), c.text);
  }

  TurnLifecycleSnapshot snapshot;
  EXPECT_EQ(lifecycle_recovery_warning("th-1", snapshot), std::nullopt);
  // The record is given no thread id and is still counted, so the id passed in serves the text of
  // the inspect command and does not filter the records.
  TurnLifecycleRecord recovering;
  recovering.state = TurnLifecycleState::RecoveryNeeded;
  snapshot.records = {recovering};
  EXPECT_EQ(lifecycle_recovery_warning("th-1", snapshot),
            "Recovery warning: 1 turn was reconciled after an interrupted runtime. Verify results before continuing.");
  // Each warning has its own count and its own singular or plural form; when both apply, the
  // recovery line comes first.
  snapshot.records = {recovering, recovering};
  snapshot.corrupt_record_count = 2;
  EXPECT_EQ(lifecycle_recovery_warning("th-1", snapshot),
            "Recovery warning: 2 turns were reconciled after an interrupted runtime. Verify results before "
            "continuing.\nLifecycle warning: 2 corrupt lifecycle records were skipped. Inspect with `kelvo thread "
            "lifecycle th-1 --json`.");
  snapshot.records.clear();
  snapshot.corrupt_record_count = 1;
  EXPECT_EQ(lifecycle_recovery_warning("th-1", snapshot),
            "Lifecycle warning: 1 corrupt lifecycle record was skipped. Inspect with `kelvo thread lifecycle th-1 "
            "--json`.");
}

}  // namespace
