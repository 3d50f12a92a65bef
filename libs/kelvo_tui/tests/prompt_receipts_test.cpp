// Accepted starts whose turn is not seen: the admission record's rules and
// the "thread/read" receipts on a fake clock.
#include <gtest/gtest.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_tui/app/prompt_admission.hpp"
#include "prompt_support.hpp"

namespace {

using kelvo_base::Json;
using kelvo_tui::app::AcceptedStart;
using kelvo_tui::app::PendingPrompt;
using kelvo_tui::app::PromptAdmission;
using std::chrono::seconds;

PendingPrompt prompt_with_id(std::uint64_t id) {
  PendingPrompt prompt;
  prompt.id = id;
  prompt.display = std::to_string(id);
  return prompt;
}

Json read_result(std::optional<std::string> active_turn, std::optional<std::string> finished_turn,
                 const std::string& thread = "thread-main") {
  kelvo_protocol::ThreadReadResult result;
  result.thread.emplace();
  result.thread->id = thread;
  result.thread->status.active_turn_id = std::move(active_turn);
  if (finished_turn) {
    kelvo_api::lifecycle::TurnLifecycleRecord record;
    record.thread_id = thread;
    record.turn_id = *finished_turn;
    record.state = kelvo_api::lifecycle::TurnLifecycleState::RecoveryNeeded;
    record.timestamp = kelvo_base::parse_rfc3339("2026-01-01T00:00:00Z");
    result.lifecycle.records.push_back(record);
  }
  return kelvo_base::to_json(result);
}

TEST(PromptAdmissionRecord, CompletedTurnsRecoveryOrderAndEchoes) {
  PromptAdmission admission;
  admission.record_accepted("t", AcceptedStart{"turn-0", {}, 0});
  for (int i = 0; i < 257; ++i) admission.note_completed("t", "turn-" + std::to_string(i));
  admission.note_completed("t", "turn-256");
  EXPECT_FALSE(admission.completed("t", "turn-0"));  // the 257th dropped the oldest
  EXPECT_TRUE(admission.completed("t", "turn-1"));
  EXPECT_EQ(admission.accepted("t"), nullptr);  // noting its turn settled the start

  // Retained in echo order, whatever order the requests failed in.
  for (std::uint64_t id : {10, 11, 12}) admission.record_render_order(id);
  admission.retain_recovery("t", prompt_with_id(12));
  admission.retain_recovery("u", prompt_with_id(99));
  admission.retain_recovery("t", prompt_with_id(10));
  admission.retain_recovery("t", prompt_with_id(77));  // never echoed: last
  admission.retain_recovery("t", prompt_with_id(11));
  std::vector<std::uint64_t> order;
  while (auto taken = admission.take_recovery("t")) order.push_back(taken->id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11, 12, 77}));
  EXPECT_TRUE(admission.has_recovery("u"));

  EXPECT_TRUE(admission.mark_rendered("t", 1));
  EXPECT_FALSE(admission.mark_rendered("t", 1));
  admission.reset_rendered_thread("t");
  EXPECT_TRUE(admission.mark_rendered("t", 1));

  // Another turn's start leaves the accepted start.
  admission.record_accepted("t", AcceptedStart{"turn-x", {}, 0});
  admission.observe("turn.started", "t", "turn-y");
  EXPECT_NE(admission.accepted("t"), nullptr);
  admission.observe("turn.started", "t", "turn-x");
  EXPECT_EQ(admission.accepted("t"), nullptr);
}

// Finished turns of threads noted in turn are each thread's own: the same
// turn id on another thread is another turn, and the oldest go past the cap
// whichever thread they were of.
TEST(PromptAdmissionRecord, CompletedTurnsOfInterleavedThreads) {
  PromptAdmission admission;
  for (int i = 0; i < 200; ++i) {
    admission.note_completed(i % 2 == 0 ? "thread-a" : "thread-b", "turn-" + std::to_string(i));
    admission.note_completed("thread-c", "c-" + std::to_string(i));
  }
  EXPECT_TRUE(admission.completed("thread-a", "turn-198"));
  EXPECT_TRUE(admission.completed("thread-b", "turn-199"));
  EXPECT_FALSE(admission.completed("thread-a", "turn-199"));
  EXPECT_FALSE(admission.completed("thread-b", "turn-198"));
  EXPECT_TRUE(admission.completed("thread-c", "c-199"));
  EXPECT_FALSE(admission.completed("thread-", "c-199"));
  // 400 noted: the 144 oldest went (turns 0 to 71 of each kind).
  EXPECT_FALSE(admission.completed("thread-c", "c-71"));
  EXPECT_FALSE(admission.completed("thread-b", "turn-71"));
  EXPECT_TRUE(admission.completed("thread-a", "turn-72"));
  EXPECT_TRUE(admission.completed("thread-c", "c-72"));
}

// Echoes are kept per thread and orders per prompt whatever order the ids
// come in; a thread's reset leaves the others' echoes.
TEST(PromptAdmissionRecord, EchoesAndOrdersOutOfIdOrder) {
  PromptAdmission admission;
  for (std::uint64_t id : {5, 2, 9, 7}) {
    EXPECT_TRUE(admission.mark_rendered("t", id));
    admission.record_render_order(id);
  }
  EXPECT_TRUE(admission.mark_rendered("u", 2));
  for (std::uint64_t id : {2, 5, 7, 9}) EXPECT_FALSE(admission.mark_rendered("t", id));
  EXPECT_EQ(admission.render_order(5), 0U);
  EXPECT_EQ(admission.render_order(2), 1U);
  EXPECT_EQ(admission.render_order(9), 2U);
  EXPECT_EQ(admission.render_order(7), 3U);
  EXPECT_EQ(admission.render_order(6), std::nullopt);
  admission.record_render_order(2);  // echoed again on another thread: now the latest
  EXPECT_EQ(admission.render_order(2), 4U);
  admission.reset_rendered_thread("t");
  EXPECT_TRUE(admission.mark_rendered("t", 9));
  EXPECT_FALSE(admission.mark_rendered("u", 2));
}

TEST(PromptAdmissionRecord, LifecycleUpdatesPastInterruptRequestedEndTheTurn) {
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  const auto lifecycle = [&](kelvo_api::lifecycle::TurnLifecycleState state, const char* turn) {
    kelvo_api::lifecycle::TurnLifecycleRecord record;
    record.thread_id = a.thread_id;
    record.turn_id = turn;
    record.state = state;
    record.timestamp = kelvo_base::parse_rfc3339("2026-01-01T00:00:00Z");
    return kelvo_api::events::KelvoEvent::from_payload_json(kelvo_api::events::EventKind::TurnLifecycleUpdated,
                                                           kelvo_base::to_json(record));
  };
  using State = kelvo_api::lifecycle::TurnLifecycleState;
  a.observe_prompt_admission(lifecycle(State::InterruptRequested, "turn-1"));
  EXPECT_FALSE(a.prompt_admission.completed(a.thread_id, "turn-1"));
  a.observe_prompt_admission(lifecycle(State::RecoveryNeeded, "turn-1"));
  EXPECT_TRUE(a.prompt_admission.completed(a.thread_id, "turn-1"));
}

// Runs passes of the receipt poll, the fake clock standing still, until the
// check in flight (if any) has been collected.
bool poll_once(kelvo_tui::app::TuiApp& app) {
  kelvo_base::Runtime runtime;
  return runtime.block_on([](kelvo_tui::app::TuiApp* a) -> kelvo_base::Task<bool> {
    auto first = a->poll_prompt_receipt();
    bool changed = co_await std::move(first);
    for (int i = 0; i < 400 && a->prompt_admission.receipt_check; ++i) {
      auto pausing = kelvo_base::sleep(std::chrono::milliseconds(5));
      co_await std::move(pausing);
      if (!a->prompt_admission.receipt_check->task.is_finished()) continue;
      auto next = a->poll_prompt_receipt();
      changed |= co_await std::move(next);
    }
    co_return changed;
  }(&app));
}

struct ReceiptFixture {
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client = kelvo_tui::testing::prompt_client();
  std::unique_ptr<kelvo_tui::app::TuiApp> app = kelvo_tui::testing::start_app(client);
  kelvo_tui::FakeClock clock;
  ReceiptFixture() {
    app->clock = &clock;
    app->prompt_admission.record_accepted(app->thread_id, AcceptedStart{"turn-abcdefghij", clock.now() + seconds(2), 0});
  }
  std::size_t reads() const {
    std::size_t n = 0;
    for (const auto& r : client->sent) n += r.method == "thread/read";
    return n;
  }
};

TEST(PromptReceipts, ARunningTurnConfirmsTheStartAndShowsItRunning) {
  ReceiptFixture f;
  EXPECT_FALSE(poll_once(*f.app));  // not due yet
  EXPECT_EQ(f.reads(), 0u);
  f.clock.advance(seconds(2));
  f.client->results["thread/read"] = read_result("turn-abcdefghij", std::nullopt);
  EXPECT_TRUE(poll_once(*f.app));
  ASSERT_EQ(f.reads(), 1u);
  EXPECT_EQ(f.client->params_of("thread/read"), "{\"threadId\":\"thread-main\",\"includeTurns\":false}");
  EXPECT_EQ(kelvo_base::to_json_string(*f.client->sent.back().id), "\"prompt-receipt\"");
  EXPECT_EQ(f.app->prompt_admission.accepted(f.app->thread_id), nullptr);
  EXPECT_EQ(f.app->active_turn_id, "turn-abcdefghij");
  EXPECT_TRUE(f.app->can_dispatch_prompt() == false);  // the turn now runs
}

TEST(PromptReceipts, AFinishedTurnIsNotedAndAnUnfocusedThreadLeavesTheActiveTurn) {
  ReceiptFixture f;
  f.clock.advance(seconds(2));
  f.client->results["thread/read"] = read_result(std::nullopt, "turn-abcdefghij");
  EXPECT_TRUE(poll_once(*f.app));
  EXPECT_TRUE(f.app->prompt_admission.completed(f.app->thread_id, "turn-abcdefghij"));
  EXPECT_FALSE(f.app->active_turn_id);
  EXPECT_TRUE(f.app->can_dispatch_prompt());

  f.app->prompt_admission.record_accepted("thread-b", AcceptedStart{"turn-b", f.clock.now(), 0});
  f.client->results["thread/read"] = read_result("turn-b", std::nullopt, "thread-b");
  EXPECT_TRUE(poll_once(*f.app));
  EXPECT_EQ(f.app->prompt_admission.accepted("thread-b"), nullptr);
  EXPECT_FALSE(f.app->active_turn_id);
}

TEST(PromptReceipts, TwoReadsFindingNothingReleaseTheThread) {
  ReceiptFixture f;
  // Failed reads count for nothing and are retried 2 s after they started.
  f.client->errors["thread/read"] = {-32000, "unavailable", std::nullopt};
  f.clock.advance(seconds(2));
  EXPECT_FALSE(poll_once(*f.app));
  EXPECT_FALSE(poll_once(*f.app));  // the next check is not due yet
  EXPECT_EQ(f.reads(), 1u);
  f.client->errors.clear();
  f.client->results["thread/read"] = read_result(std::nullopt, std::nullopt);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(f.app->prompt_admission.accepted(f.app->thread_id), nullptr);
    f.clock.advance(seconds(2));
    poll_once(*f.app);
  }
  EXPECT_EQ(f.reads(), 3u);
  EXPECT_EQ(f.app->prompt_admission.accepted(f.app->thread_id), nullptr);
  EXPECT_EQ(f.app->timeline.items().back().text(), "turn turn-abc could not be confirmed; thread released");
  EXPECT_TRUE(f.app->can_dispatch_prompt());
  EXPECT_FALSE(f.app->prompt_receipt_pending());
}

}  // namespace
