#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/sampling_output.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/testing/scripted_engine.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"
#include "kelvo_core/tool_calls/tool_images.hpp"

namespace kelvo_core::runtime {
namespace {

TEST_F(TurnEngineTest, TextTurnRunsFromStartToCompletedAndIsStored) {
  build();
  engine_->push_round({script::text("hello "), script::text("from kelvo"), script::usage(10, 3),
                       script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("say hi")));
  const auto events = until_turn_ends(turn_id);

  const auto seen = kinds(events);
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(seen.begin(), seen.begin() + 3)),
            (std::vector<std::string>{"turn.lifecycle_updated", "turn.started", "turn.transcript_item_appended"}));
  EXPECT_EQ(seen.back(), "turn.completed");
  EXPECT_EQ(seen[seen.size() - 2], "turn.lifecycle_updated");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "inference.started"), seen.end());
  EXPECT_EQ(appended_types(events), (std::vector<std::string>{"user_message", "assistant_message", "provider_metadata"}));

  // Item indexes of the turn: 0 for the prompt, then one each, no repeats.
  std::vector<std::uint64_t> indexes;
  for (const auto& envelope : events) {
    if (const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
      indexes.push_back(item->item_index.value_or(999));
    }
  }
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2}));

  const auto* done = kelvo_api::events::get_if<EventKind::TurnCompleted>(events.back().event);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->finish_reason, "stop");

  // The request carried the prompt; the stored thread holds the answer.
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].transcript.size(), 1u);
  EXPECT_EQ(std::get<kelvo_api::transcript::UserMessage>(requests[0].transcript[0]).text, "say hi");
  wait_idle("thread-1");
  auto snapshot = run(runtime_->thread_store()->load_thread("thread-1"));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->turns.size(), 1u);
  bool answered = false;
  for (const auto& item : snapshot->turns[0].items) {
    if (const auto* message = std::get_if<kelvo_api::transcript::AssistantMessage>(&item)) {
      answered = message->text == "hello from kelvo";
    }
  }
  EXPECT_TRUE(answered) << kelvo_base::to_json_string(snapshot->turns[0].items);
}

TEST_F(TurnEngineTest, SecondTurnSeesTheFirstTurnsHistory) {
  build();
  engine_->push_round({script::text("first answer"), script::completed()});
  const std::string first = run(runtime_->start_turn(request("one")));
  until_turn_ends(first);
  wait_idle("thread-1");
  const std::string second = run(runtime_->start_turn(request("two")));
  const auto events = until_turn_ends(second);
  // The cache already holds the thread: the prompt keeps index 0 alone.
  std::vector<std::uint64_t> indexes;
  for (const auto& envelope : events) {
    if (const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
      indexes.push_back(item->item_index.value_or(999));
    }
  }
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2}));

  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& transcript = requests[1].transcript;
  ASSERT_GE(transcript.size(), 3u);
  EXPECT_EQ(std::get<kelvo_api::transcript::UserMessage>(transcript.front()).text, "one");
  EXPECT_EQ(std::get<kelvo_api::transcript::UserMessage>(transcript.back()).text, "two");
}

// What the stored turns hand the next request: a call its turn never
// answered gets a failed result right after that turn's items, and only what
// follows the last compaction boundary is sent.
TEST_F(TurnEngineTest, StoredHistoryReachesTheRequestClosedAndTrimmed) {
  namespace tr = kelvo_api::transcript;
  namespace fx = kelvo_api::thread_store_testing;
  using Turn = std::vector<TranscriptItem>;
  const TranscriptItem dangling = tr::ToolCallRecord{"c1", "read_file", "{}"};
  const TranscriptItem answer = tr::AssistantMessage{"after", std::nullopt};
  // The store shares an equal metadata value between turns: a boundary
  // after many repeats of it must still be found.
  const TranscriptItem usage = tr::ProviderMetadata{kelvo_base::Json{{"usage", kelvo_base::Json{{"input_tokens", 3}}}}};
  struct Case {
    const char* name;
    std::vector<Turn> stored;
    std::vector<std::string> sent;  // the request's items before the prompt, as JSON
  };
  const std::vector<Case> cases = {
      {"no boundary",
       {{tr::UserMessage::from_text("one"), dangling}, {tr::UserMessage::from_text("two"), answer}},
       {R"({"UserMessage":{"text":"one"}})", R"({"ToolCall":{"id":"c1","name":"read_file","arguments":"{}"}})",
        "unanswered c1", R"({"UserMessage":{"text":"two"}})", R"({"AssistantMessage":{"text":"after"}})"}},
      {"a compaction in the last turn",
       {{tr::UserMessage::from_text("one"), dangling},
        {tr::UserMessage::from_text("two"), tr::ContextCompactionRecord{"summary"}, answer}},
       {R"({"ContextCompaction":{"summary":"summary"}})", R"({"AssistantMessage":{"text":"after"}})"}},
      {"a compaction after repeated metadata",
       {{tr::UserMessage::from_text("one"), usage},
        {tr::UserMessage::from_text("two"), usage},
        {tr::UserMessage::from_text("three"), usage, tr::ContextCompactionRecord{"later"}, answer}},
       {R"({"ContextCompaction":{"summary":"later"}})", R"({"AssistantMessage":{"text":"after"}})"}},
  };
  build();
  const auto& store = runtime_->thread_store();
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string thread = "thread-" + std::to_string(n + 1);
    std::int64_t second = 0;
    for (std::size_t t = 0; t < c.stored.size(); ++t) {
      const std::string turn_id = "old-" + std::to_string(t);
      run(store->append_event(thread, fx::turn_started(thread, turn_id, fx::at(++second))));
      for (const auto& item : c.stored[t]) {
        run(store->append_event(thread, fx::transcript_item_appended(thread, turn_id, fx::at(++second), item)));
      }
      run(store->append_event(thread, fx::turn_interrupted(thread, turn_id, fx::at(++second))));
    }
    engine_->push_round({script::text("ok"), script::completed()});
    until_turn_ends(run(runtime_->start_turn(request("three", thread))));
    wait_idle(thread);

    const auto requests = engine_->requests();
    ASSERT_EQ(requests.size(), n + 1);
    const auto& transcript = requests.back().transcript;
    ASSERT_EQ(transcript.size(), c.sent.size() + 1);
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      if (c.sent[i] == std::string("unanswered c1")) {
        const auto* result = tr::item_if<tr::ToolResultRecord>(&transcript[i]);
        ASSERT_NE(result, nullptr) << i;
        EXPECT_EQ(result->id, "c1");
        EXPECT_TRUE(result->is_error);
        EXPECT_TRUE(result->result.starts_with("The previous turn ended before this tool result was recorded"));
      } else {
        EXPECT_EQ(kelvo_base::to_json_string(transcript[i]), c.sent[i]) << i;
      }
    }
    EXPECT_EQ(std::get<tr::UserMessage>(transcript.back()).text, "three");
  }
}

// A long thread's store, read ahead: the item cache's fill can be held
// until the history's take beside the turn's start asks for the kept turns
// (so it is under way at the start, as a long log's fold is) or until the
// take has ended, and the turn's own read of the turns notes whether that
// take still held them.
class ReadAheadStore final : public kelvo_api::thread_store_testing::InMemoryThreadStore,
                             public kelvo_api::thread::ThreadItemLogSource {
 public:
  enum class Hold { None, UntilAsked, UntilTaken };
  std::atomic<int> kept_loads{0};
  std::atomic<bool> kept_held_at_load{false};
  // The next fill waits for the kept turns to be asked for, or taken.
  std::atomic<Hold> hold_fill{Hold::None};
  // The next load of the kept turns fails before anything is taken.
  std::atomic<bool> fail_kept{false};

  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadItemLog>> load_item_log(std::string thread_id) override {
    // Bounded, for a start that never takes the history ahead (the test fails then).
    auto released = fill_released_.notified();
    if (hold_fill != Hold::None) {
      try {
        co_await kelvo_base::timeout(std::chrono::seconds(10), std::move(released));
      } catch (const kelvo_base::TimeoutError&) {
        // The check of kept_loads reports it.
      }
    }
    auto snapshot = co_await load_thread(thread_id);
    if (!snapshot) co_return std::nullopt;
    kelvo_api::thread::ThreadItemLog log;
    for (const auto& turn : snapshot->turns) log.turn_item_counts.emplace_back(turn.turn_id, turn.items.size());
    co_return log;
  }
  void read_item_log_ahead(std::string thread_id, LogPart part) override {
    std::lock_guard lock(mutex_);
    if (part == LogPart::Items) ahead_.push_back(std::move(thread_id));
  }
  bool item_log_read_ahead(const std::string& thread_id) const override {
    std::lock_guard lock(mutex_);
    return std::find(ahead_.begin(), ahead_.end(), thread_id) != ahead_.end();
  }
  kelvo_base::Task<std::optional<kelvo_api::thread::SharedTurns>> load_kept_turns(std::string thread_id,
                                                                                 KeptTurnsWork then) override {
    ++kept_loads;
    const Hold hold = hold_fill.exchange(Hold::None);
    if (hold == Hold::UntilAsked) fill_released_.notify_waiters();
    if (fail_kept.exchange(false)) {
      if (hold == Hold::UntilTaken) fill_released_.notify_waiters();
      throw kelvo_base::Error("kept turns unreadable");
    }
    auto kept = co_await ThreadStore::load_shared_turns_except(std::move(thread_id), std::string());
    if (kept) {
      {
        std::lock_guard lock(mutex_);
        kept_ = kept->turns;
      }
      if (then) then(*kept);
    }
    if (hold == Hold::UntilTaken) fill_released_.notify_waiters();
    // Held a while: a turn that read its turns without waiting for the take
    // would read them now.
    for (int i = 0; i < 200 && !kept_held_at_load; ++i) co_await kelvo_base::yield_now();
    co_return kept;
  }
  kelvo_base::Task<std::optional<kelvo_api::thread::SharedTurns>> load_shared_turns_except(
      std::string thread_id, std::string except_turn_id) override {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.expired()) kept_held_at_load = true;
    }
    co_return co_await ThreadStore::load_shared_turns_except(std::move(thread_id), std::move(except_turn_id));
  }

 private:
  kelvo_base::Notify fill_released_;
  mutable std::mutex mutex_;
  std::vector<std::string> ahead_;
  std::weak_ptr<const std::vector<kelvo_api::thread::TurnRecord>> kept_;
};

// The history taken beside a resumed thread's turn start is the one the
// turn's own preparation takes, whenever the take begins (while the fill is
// under way, before it ends, once it has ended) and when it fails: the same
// request as a thread read at the start, and the kept turns let go before
// the turn reads them again.
TEST_F(TurnEngineTest, AHistoryTakenBesideTheTurnsStartIsTheOneThePreparationTakes) {
  namespace tr = kelvo_api::transcript;
  namespace fx = kelvo_api::thread_store_testing;
  using Turn = std::vector<TranscriptItem>;
  using Hold = ReadAheadStore::Hold;
  const TranscriptItem usage = tr::ProviderMetadata{kelvo_base::Json{{"usage", kelvo_base::Json{{"input_tokens", 3}}}}};
  const std::vector<std::pair<const char*, std::vector<Turn>>> cases = {
      {"calls and metadata",
       {{tr::UserMessage::from_text("one"), tr::ToolCallRecord{"c1", "read_file", "{}"}, usage},
        {tr::UserMessage::from_text("two"), tr::AssistantMessage{"2", std::nullopt}, usage}}},
      {"a compaction",
       {{tr::UserMessage::from_text("one"), usage},
        {tr::UserMessage::from_text("two"), tr::ContextCompactionRecord{"summary"}, tr::AssistantMessage{"after", std::nullopt}}}},
  };
  struct Order {
    const char* name;
    bool ahead;
    Hold hold;
    bool fill_first;  // the fill has ended before the turn starts
    bool fail;
  };
  const std::vector<Order> orders = {
      {"plain", false, Hold::None, false, false},
      {"during the fill", true, Hold::UntilAsked, false, false},
      {"before the fill ends", true, Hold::UntilTaken, false, false},
      {"after the fill", true, Hold::None, true, false},
      {"failing", true, Hold::UntilTaken, false, true},
  };
  auto store = std::make_shared<ReadAheadStore>();
  build(false, {}, [&](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
    builder.thread_store_factory(std::make_shared<testing::FixedStoreFactory>(store));
  });
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::vector<std::string>> sent;
    for (const Order& order : orders) {
      SCOPED_TRACE(order.name);
      const std::string thread = std::string(order.name) + "-" + name;
      auto metadata = fx::thread_metadata(thread, kelvo_base::DateTime::now_utc());
      metadata.workspace = kWorkspace;
      run(store->create_thread(std::move(metadata)));
      std::int64_t second = 0;
      for (std::size_t t = 0; t < stored.size(); ++t) {
        const std::string turn_id = "old-" + std::to_string(t);
        run(store->append_event(thread, fx::turn_started(thread, turn_id, fx::at(++second))));
        for (const auto& item : stored[t]) {
          run(store->append_event(thread, fx::transcript_item_appended(thread, turn_id, fx::at(++second), item)));
        }
        run(store->append_event(thread, fx::turn_interrupted(thread, turn_id, fx::at(++second))));
      }
      const int kept_loads = store->kept_loads;
      if (order.ahead) {
        store->hold_fill = order.hold;
        store->fail_kept = order.fail;
        run(runtime_->read_thread_item_log_ahead(thread, kelvo_api::thread::ThreadItemLogSource::LogPart::Items));
        if (order.fill_first) run(runtime_->ensure_thread_item_cache(thread));
      }
      engine_->push_round({script::text("ok"), script::completed()});
      until_turn_ends(run(runtime_->start_turn(request("three", thread))));
      wait_idle(thread);
      EXPECT_EQ(store->kept_loads - kept_loads, order.ahead ? 1 : 0);
      const auto requests = engine_->requests();
      std::vector<std::string> items;
      for (const auto& item : requests.back().transcript) items.push_back(kelvo_base::to_json_string(item));
      sent.push_back(std::move(items));
      EXPECT_EQ(sent.back(), sent.front());
    }
    EXPECT_FALSE(store->kept_held_at_load) << "the take ahead still held the kept turns";
  }
}

// The context report prices the turn's transcript: a stored history whose
// images and compacted input add to its text, with a shared metadata value
// repeated among others.
TEST_F(TurnEngineTest, TheContextReportPricesTheTurnsHistory) {
  namespace tr = kelvo_api::transcript;
  namespace fx = kelvo_api::thread_store_testing;
  build();
  const auto& store = runtime_->thread_store();
  const TranscriptItem usage = tr::ProviderMetadata{kelvo_base::Json{{"usage", kelvo_base::Json{{"input_tokens", 3}}}}};
  const TranscriptItem compacted = tr::ProviderMetadata{kelvo_base::parse_json(R"({"compacted_input":["abcdefghabcd"]})")};
  std::int64_t second = 0;
  std::vector<TranscriptItem> history;
  for (int t = 0; t < 6; ++t) {
    const std::string turn_id = "old-" + std::to_string(t);
    run(store->append_event("thread-1", fx::turn_started("thread-1", turn_id, fx::at(++second))));
    for (const TranscriptItem& item : {TranscriptItem(tr::UserMessage{"look " + std::to_string(t), {{"a.png"}}}), usage,
                                       compacted, TranscriptItem(tr::AssistantMessage{"seen", std::nullopt})}) {
      run(store->append_event("thread-1", fx::transcript_item_appended("thread-1", turn_id, fx::at(++second), item)));
      history.push_back(item);
    }
    run(store->append_event("thread-1", fx::turn_completed("thread-1", turn_id, fx::at(++second))));
  }
  history.push_back(tr::UserMessage::from_text("now"));
  std::string last_turn;
  const auto reported = [&](const std::string& prompt) {
    last_turn = run(runtime_->start_turn(request(prompt)));
    const auto events = until_turn_ends(last_turn);
    wait_idle("thread-1");
    std::optional<std::uint32_t> estimate;
    std::optional<std::uint64_t> bytes;
    for (const auto& envelope : events) {
      if (const auto* done = kelvo_api::events::get_if<EventKind::ContextAssemblyCompleted>(envelope.event)) {
        estimate = done->estimated_tokens;
        bytes = done->total_byte_count;
      }
    }
    return std::pair{estimate, bytes};
  };
  const auto priced = [](const std::vector<TranscriptItem>& items) {
    std::uint64_t bytes = 0;
    for (const auto& item : items) bytes += compaction::counted_bytes(item);
    return std::pair{std::optional(compaction::estimate_prompt_tokens(
                         items, prompt_accounting::extra_prompt_tokens(items, false))),
                     std::optional(bytes)};
  };
  engine_->push_round({script::text("ok"), script::completed()});
  const auto first = reported("now");
  ASSERT_EQ(engine_->requests().size(), 1u);
  ASSERT_EQ(engine_->requests()[0].transcript.size(), history.size());
  EXPECT_EQ(prompt_accounting::extra_prompt_tokens(history, false), 6u * (1600 + 3));
  EXPECT_EQ(first, priced(history));
  // The next turns take the history the first one kept, grown by the turns
  // since: their price is kept with it, and must be what pricing the
  // turn's whole transcript (the stored turns before it and its prompt)
  // gives.
  for (const char* prompt : {"again, with a longer prompt", "and once more"}) {
    engine_->push_round({script::text("answered at length"), script::completed()});
    const auto later = reported(prompt);
    const auto before = run(store->load_turns_except("thread-1", last_turn));
    ASSERT_TRUE(before.has_value());
    std::vector<TranscriptItem> transcript;
    for (const auto& record : *before) transcript.insert(transcript.end(), record.items.begin(), record.items.end());
    ASSERT_GT(transcript.size(), history.size());
    transcript.push_back(tr::UserMessage::from_text(prompt));
    EXPECT_EQ(later, priced(transcript)) << prompt;
    // And the request carries that transcript (images as the model takes
    // them), however much of it the turn before left in place.
    const auto requests = engine_->requests();
    std::vector<kelvo_api::transcript::TranscriptItem> sent(requests.back().transcript.begin(),
                                                            requests.back().transcript.end());
    tool_calls::omit_user_images(sent);
    tool_calls::omit_user_images(transcript);
    EXPECT_EQ(sent, transcript) << prompt;
  }
}

TEST_F(TurnEngineTest, ToolCallRoundRecordsCallAndResultThenAnswers) {
  build();
  engine_->push_round({script::tool_call("call-1", "read_file", R"({"path":"a.txt"})"), script::completed("tool_use")});
  engine_->push_round({script::text("all done"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("read it")));
  const auto events = until_turn_ends(turn_id);
  EXPECT_EQ(kinds(events).back(), "turn.completed");

  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Second round: prompt, the call, the result.
  const auto& transcript = requests[1].transcript;
  bool call = false;
  bool result = false;
  for (const auto& item : transcript) {
    if (const auto* c = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolCallRecord>(&item))
      call = c->id == "call-1";
    if (const auto* r = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolResultRecord>(&item))
      result = r->id == "call-1";
  }
  EXPECT_TRUE(call);
  EXPECT_TRUE(result);
}

TEST_F(TurnEngineTest, ReadOnlyCallStartsWhileTheStreamIsStillOpen) {
  build(true, [](RuntimeConfig& config) {
    config.model_parallel_tool_calls[kelvo_api::model_ref::ModelRef::parse("kelvo/mock/mock")] = true;
  });
  auto gate = std::make_shared<script::Gate>();
  // The round waits after the call: its result must arrive before the
  // stream completes, so the call ran early.
  engine_->push_round({script::tool_call("c1", "read_file", "{}"), script::wait_for(gate), script::completed("tool_use")});
  engine_->push_round({script::text("read"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("read early")));
  std::vector<EventEnvelope> before_completion;
  run(collect_until_item("tool_result", &before_completion));
  gate->open();
  auto rest = until_turn_ends(turn_id);
  for (auto& envelope : rest) before_completion.push_back(std::move(envelope));
  const auto types = appended_types(before_completion);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_result"), 1);
  EXPECT_EQ(kinds(before_completion).back(), "turn.completed");
}

TEST_F(TurnEngineTest, SwarmBatchViolationDeniesEveryCallAndPersistsEachResult) {
  build();
  engine_->push_round({script::tool_call("s1", "agent_swarm", "{}"), script::tool_call("r1", "read_file", "{}"),
                       script::completed("tool_use")});
  const std::string turn_id = run(runtime_->start_turn(request("swarm")));
  const auto events = until_turn_ends(turn_id);
  std::size_t stored_results = 0;
  for (const auto& envelope : events) {
    const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event);
    if (item == nullptr || item->item_type != "tool_result") continue;
    ++stored_results;
    const auto& record = kelvo_api::transcript::item_as<kelvo_api::transcript::ToolResultRecord>(*item->item);
    EXPECT_TRUE(record.is_error);
    EXPECT_TRUE(record.result.starts_with("agent_swarm must be the only tool call"));
  }
  EXPECT_EQ(stored_results, 2u);
}

TEST_F(TurnEngineTest, ProviderReportedFailureEndsTheTurnOnce) {
  build();
  engine_->push_round({script::text("partial"), script::failed("model overloaded")});
  const std::string turn_id = run(runtime_->start_turn(request("go")));
  const auto events = until_turn_ends(turn_id);
  const auto seen = kinds(events);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.failed"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.completed"), 0);
  const auto types = appended_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "error"), types.end());
}

TEST_F(TurnEngineTest, StreamEndingWithoutCompletionFailsAsStreamInterrupted) {
  build();
  // Each retry gets the same broken stream; the turn fails once they run out.
  for (int i = 0; i < 5; ++i) engine_->push_round({script::text("cut"), script::EndStream{}});
  const std::string turn_id = run(runtime_->start_turn(request("go")));
  const auto events = until_turn_ends(turn_id);
  const kelvo_api::events::workspace_events::TurnFailed* failed = nullptr;
  for (const auto& envelope : events) {
    if (auto* f = kelvo_api::events::get_if<EventKind::TurnFailed>(envelope.event)) failed = f;
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error_kind, "stream_interrupted");
  EXPECT_NE(failed->error.find("provider stream ended before terminal completion"), std::string::npos);
}

// The turn's failure is the one line a user reads: it names the provider
// and keeps every cause below the outermost context, while the failure's
// kind is still found under it.
TEST_F(TurnEngineTest, AFailedTurnNamesTheProviderAndEveryCause) {
  using kelvo_api::provider_error::ProviderFailure;
  using kelvo_api::provider_error::ProviderFailureError;
  using kelvo_api::provider_error::ProviderFailureKind;
  const auto in_context = [](auto error, const char* context) {
    try {
      throw error;
    } catch (...) {
      try {
        kelvo_base::rethrow_with_context(context);
      } catch (...) {
        return std::current_exception();
      }
    }
  };
  const auto nested = [] {
    try {
      throw kelvo_base::Error("inner cause");
    } catch (...) {
      try {
        std::throw_with_nested(kelvo_base::Error("outer step"));
      } catch (...) {
        return std::current_exception();
      }
    }
  };
  struct Case {
    std::exception_ptr error;
    std::string expected;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {in_context(ProviderFailureError(ProviderFailure::make(ProviderFailureKind::Protocol, "bad frame")),
                  "xAI Responses error"),
       "provider \"mock\": xAI Responses error: bad frame", "protocol_error"},
      {nested(), "provider \"mock\": outer step: inner cause", std::nullopt},
      // A context made from its cause's message does not repeat the cause.
      {in_context(kelvo_base::Error("failed to resolve h"), "Acme Responses error: failed to resolve h"),
       "provider \"mock\": Acme Responses error: failed to resolve h", std::nullopt},
      {std::make_exception_ptr(kelvo_base::Error("provider \"mock\" has no credentials")),
       "provider \"mock\" has no credentials", std::nullopt},
  };
  build();
  for (const Case& c : cases) {
    engine_->fail_next_open(c.error);
    std::optional<kelvo_api::events::workspace_events::TurnFailed> failed;
    for (const auto& envelope : until_turn_ends(run(runtime_->start_turn(request("go"))))) {
      if (auto* f = kelvo_api::events::get_if<EventKind::TurnFailed>(envelope.event)) failed = *f;
    }
    ASSERT_TRUE(failed) << c.expected;
    EXPECT_EQ(failed->error, c.expected);
    EXPECT_EQ(failed->error_kind, c.kind) << c.expected;
  }
}

// A record the store held back and then could not write fails the turn, as
// one refused at once does: the turn's end waits for what was held back.
TEST_F(TurnEngineTest, ARecordLostAfterItsEmitFailsTheTurn) {
  auto store = std::make_shared<kelvo_core::testing::FlakyThreadStore>();
  store->defer_appends = true;
  store->fail_deferred_writes = true;
  build(false, {}, [&](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
    builder.thread_store_factory(std::make_shared<kelvo_core::testing::FixedStoreFactory>(store));
  });
  auto metadata = kelvo_api::thread_store_testing::thread_metadata("thread-1", kelvo_base::DateTime::now_utc());
  metadata.workspace = kWorkspace;
  run(store->create_thread(std::move(metadata)));
  engine_->push_round({script::text("hello"), script::usage(10, 3), script::completed()});
  ::testing::internal::CaptureStderr();
  const auto events = until_turn_ends(run(runtime_->start_turn(request("say hi"))));
  (void)::testing::internal::GetCapturedStderr();
  std::string error;
  for (const auto& envelope : events) {
    EXPECT_NE(envelope.event.variant(), EventKind::TurnCompleted);
    if (auto* f = kelvo_api::events::get_if<EventKind::TurnFailed>(envelope.event)) error = f->error;
  }
  EXPECT_NE(error.find("turn could not be saved to thread thread-1: disk full"), std::string::npos) << error;
}

TEST_F(TurnEngineTest, AFailureThatIsNotTheProvidersIsStoredRedacted) {
  build();
  const auto failure_of = [&](const std::string& turn_id) {
    std::string error;
    for (const auto& envelope : until_turn_ends(turn_id)) {
      if (auto* f = kelvo_api::events::get_if<EventKind::TurnFailed>(envelope.event)) error = f->error;
    }
    return error;
  };
  engine_->fail_next_open("GET https://models.example.test/v1?api_key=sk-live-0123456789 failed\n"
                          "Authorization: Bearer tok-hidden-4242");
  const std::string error = failure_of(run(runtime_->start_turn(request("go"))));
  EXPECT_EQ(error.find("sk-live"), std::string::npos) << error;
  EXPECT_EQ(error.find("tok-hidden"), std::string::npos) << error;
  EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
  EXPECT_NE(error.find("failed"), std::string::npos) << error;
  // A text with nothing to hide keeps its lines.
  engine_->fail_next_open("workspace busy\n  retry later");
  EXPECT_NE(failure_of(run(runtime_->start_turn(request("again")))).find("workspace busy\n  retry later"),
            std::string::npos);
}

TEST_F(TurnEngineTest, RetryableStreamFailureIsRetriedAndNonRetryableFailsAtOnce) {
  using kelvo_api::provider_error::ProviderFailureKind;
  struct Case {
    ProviderFailureKind kind;
    long retries;
    const char* last;
  };
  const Case cases[] = {
      {ProviderFailureKind::RateLimited, 1, "turn.completed"},
      {ProviderFailureKind::Authentication, 0, "turn.lifecycle_updated"},
  };
  for (const auto& c : cases) {
    build();
    engine_->push_round({script::text("par"), script::provider_error(c.kind, "upstream said no")});
    engine_->push_round({script::text("recovered"), script::completed()});
    const std::string turn_id = run(runtime_->start_turn(request("go")));
    const auto events = until_turn_ends(turn_id);
    const auto seen = kinds(events);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "reliability.retry"), c.retries);
    EXPECT_EQ(seen.back(), c.last);
    wait_idle("thread-1");
  }
}

TEST_F(TurnEngineTest, AdmissionRefusals) {
  build();
  struct Case {
    const char* name;
    StartTurnRequest request;
    std::string message;
  };
  auto unknown_provider = request("hi");
  unknown_provider.provider = "nowhere";
  auto relative = request("hi");
  relative.workspace = "relative/dir";
  std::vector<Case> cases;
  cases.push_back({"provider", unknown_provider, "inference provider \"nowhere\" is not registered"});
  cases.push_back({"workspace", relative, "thread workspace must be an absolute path: relative/dir"});
  for (auto& c : cases) {
    try {
      run(runtime_->start_turn(c.request));
      ADD_FAILURE() << c.name << ": admitted";
    } catch (const kelvo_base::Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_FALSE(runtime_->has_active_turn_for_thread("thread-1")) << c.name;
  }
  // A goal continuation without an active goal is declined, not refused.
  EXPECT_EQ(run(runtime_->start_goal_turn_if_idle(request(""))), std::nullopt);
}

TEST_F(TurnEngineTest, PromptForRunningTurnIsMergedAsSteerAndEntersNextRound) {
  build();
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::text("working"), script::wait_for(gate), script::completed()});
  engine_->push_round({script::text("steered answer"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("start")));

  // Merged: same turn id, no new turn. A blank prompt queues nothing.
  EXPECT_EQ(run(runtime_->start_turn(request("   "))), turn_id);
  EXPECT_EQ(run(runtime_->start_turn(request("  also this  "))), turn_id);
  gate->open();
  const auto events = until_turn_ends(turn_id);
  const auto seen = kinds(events);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.steered"), 1);
  EXPECT_EQ(seen.back(), "turn.completed");
  // The steer wakes the turn before its event is sent; the event still comes
  // before the steer's message and the round it starts.
  const auto steered_at = std::find(seen.begin(), seen.end(), "turn.steered") - seen.begin();
  std::ptrdiff_t steer_message_at = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(events[i].event);
    if (item && item->item_type == "user_message") steer_message_at = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_LT(steered_at, steer_message_at);

  // The steer preempted the waiting round; the round after it carries the
  // steer as a user message.
  const auto requests = engine_->requests();
  ASSERT_GE(requests.size(), 2u);
  const auto& last = requests.back().transcript;
  EXPECT_EQ(std::get<kelvo_api::transcript::UserMessage>(last.back()).text, "also this");
}

TEST_F(TurnEngineTest, SteerErrorsAndUnknownTurn) {
  build();
  struct Case {
    std::string thread;
    std::string turn;
    std::string message;
  };
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("start")));
  const std::vector<Case> cases = {
      {"thread-1", "missing", "no active turn to steer"},
      {"thread-2", turn_id, "turn does not belong to thread"},
  };
  for (const auto& c : cases) {
    try {
      run(runtime_->steer_turn(c.thread, c.turn, "hello", {}));
      ADD_FAILURE() << c.message;
    } catch (const kelvo_base::Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Blank steers are nothing to do, even for an unknown turn.
  run(runtime_->steer_turn("thread-1", "missing", "  ", {}));
  gate->open();
  until_turn_ends(turn_id);
}

TEST_F(TurnEngineTest, InterruptStopsTheTurnAndReplaysUntakenSteers) {
  build();
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("long task")));
  EXPECT_EQ(run(runtime_->thread_activity("thread-1")), (ThreadActivity{{}, turn_id}));
  run(runtime_->interrupt_turn("thread-1", turn_id));
  const auto events = until_turn_ends(turn_id);
  const auto seen = kinds(events);
  EXPECT_EQ(seen.back(), "turn.interrupted");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.completed"), 0);
  const auto* record = kelvo_api::events::get_if<EventKind::TurnLifecycleUpdated>(events[events.size() - 2].event);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state, kelvo_api::lifecycle::TurnLifecycleState::Interrupted);
  EXPECT_EQ(record->reason, kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt);
  run(runtime_->wait_turn_drained(turn_id));
  EXPECT_FALSE(runtime_->has_active_turn_for_thread("thread-1"));
  EXPECT_EQ(run(runtime_->thread_activity("thread-1")), ThreadActivity{});
  // Interrupting again is no error.
  run(runtime_->interrupt_turn("thread-1", turn_id));
  gate->open();
}

TEST_F(TurnEngineTest, SteerRacingAnInterruptionIsNeverLost) {
  build();
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("long task")));
  run([](std::shared_ptr<Runtime> runtime, std::string turn) -> kelvo_base::Task<void> {
    co_await runtime->steer_turn("thread-1", turn, "do this next", {});
    co_await runtime->interrupt_turn("thread-1", turn);
  }(runtime_, turn_id));
  until_turn_ends(turn_id);
  gate->open();
  // Whether the interrupted turn took the steer in or its task replayed it
  // as the next turn, the thread's history holds it.
  bool stored = false;
  for (int i = 0; i < 2000 && !stored; ++i) {
    wait_idle("thread-1");
    auto snapshot = run(runtime_->thread_store()->load_thread("thread-1"));
    for (const auto& turn : snapshot->turns) {
      for (const auto& item : turn.items) {
        const auto* message = std::get_if<kelvo_api::transcript::UserMessage>(&item);
        if (message != nullptr && message->text == "do this next") stored = true;
      }
    }
    if (!stored) run(kelvo_base::sleep(std::chrono::milliseconds(1)));
  }
  EXPECT_TRUE(stored);
  wait_idle("thread-1");
}

TEST_F(TurnEngineTest, ShutdownDrainInterruptsRunningTurnsAndRefusesNewOnes) {
  build();
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("long task")));
  const DrainOutcome outcome = run(runtime_->drain_active_turns(std::chrono::seconds(30)));
  EXPECT_EQ(outcome.status, DrainStatus::Clean);
  EXPECT_EQ(outcome.interrupted_turn_ids, std::vector<std::string>{turn_id});
  EXPECT_TRUE(outcome.remaining_turn_ids.empty());
  EXPECT_FALSE(runtime_->is_accepting());
  const auto events = until_turn_ends(turn_id);
  const auto* record = kelvo_api::events::get_if<EventKind::TurnLifecycleUpdated>(events[events.size() - 2].event);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->reason, kelvo_api::lifecycle::TurnLifecycleReason::Shutdown);
  try {
    run(runtime_->start_turn(request("more")));
    ADD_FAILURE() << "admitted while quiescing";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "runtime is quiescing and cannot accept new turns");
  }
  EXPECT_EQ(runtime_->lifecycle_metrics().clean_shutdown_count, 1u);
  gate->open();
}

// A turn whose end is decided (it completed and is only cleaning up) is not
// stopped by a late interrupt or a drain: the drain waits for it and reports
// it remaining, never interrupted, and no stop is recorded over its end.
// A start waiting for its running record's sync holds up no other thread's
// start; a drain begun meanwhile waits for it, then lists and interrupts its
// turn as well: no turn registers past the drain's listing.
TEST_F(TurnEngineTest, AStartWaitingForItsSyncHoldsUpNoOtherThreadsStartNorEscapesADrain) {
  auto store = std::make_shared<testing::FlakyThreadStore>();
  build(false, {}, [store](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
    builder.thread_store_factory(std::make_shared<testing::FixedStoreFactory>(store));
  });
  for (const char* id : {"thread-1", "thread-2"}) {
    auto metadata = kelvo_api::thread_store_testing::thread_metadata(id, kelvo_base::DateTime::now_utc());
    metadata.workspace = kWorkspace;
    run(store->create_thread(std::move(metadata)));
  }
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  engine_->push_round({script::wait_for(gate), script::completed()});
  store->hold_syncs_of = "thread-1";
  store->hold_syncs = true;

  auto held = kelvo_base::spawn(loop_, runtime_->start_turn(request("wait", "thread-1")));
  run(kelvo_base::timeout(std::chrono::seconds(20), [](kelvo_base::Notify& awaited) -> kelvo_base::Task<void> {
    auto woken = awaited.notified();
    co_await std::move(woken);
  }(store->sync_awaited)));
  // Bounded: a start lock the held start kept would hold this one for good.
  const std::string other_turn =
      run(kelvo_base::timeout(std::chrono::seconds(20), runtime_->start_turn(request("go", "thread-2"))));
  EXPECT_FALSE(held.is_finished());

  auto drain = kelvo_base::spawn(loop_, runtime_->drain_active_turns(std::chrono::seconds(20)));
  run(kelvo_base::yield_now());
  EXPECT_TRUE(runtime_->is_accepting());
  store->syncs_released.notify_waiters();
  const std::string held_turn = held.join_blocking();
  const DrainOutcome outcome = drain.join_blocking();
  EXPECT_FALSE(runtime_->is_accepting());
  std::vector<std::string> both{held_turn, other_turn};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(outcome.interrupted_turn_ids, both);
  EXPECT_EQ(outcome.status, DrainStatus::Clean);
}

TEST_F(TurnEngineTest, ATurnThatDecidedItsEndIsNotStoppedByAnInterruptOrADrain) {
  build();
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("long task")));
  EXPECT_TRUE(runtime_->has_unended_turns());
  {
    TurnRegistry& turns = runtime_->turn_registry();
    std::shared_lock lock(turns.active_mutex);
    turns.active.at(turn_id).drain->finishing.store(true);
  }
  EXPECT_FALSE(runtime_->has_unended_turns());
  run(runtime_->interrupt_turn("thread-1", turn_id));
  const DrainOutcome outcome = run(runtime_->drain_active_turns(std::chrono::milliseconds(1)));
  EXPECT_EQ(outcome.status, DrainStatus::DeadlineExceeded);
  EXPECT_TRUE(outcome.interrupted_turn_ids.empty());
  EXPECT_EQ(outcome.remaining_turn_ids, std::vector<std::string>{turn_id});
  gate->open();
  const auto events = until_turn_ends(turn_id);
  EXPECT_EQ(kinds(events).back(), "turn.completed");
  for (const auto& envelope : events) {
    if (const auto* record = kelvo_api::events::get_if<EventKind::TurnLifecycleUpdated>(envelope.event)) {
      EXPECT_NE(record->state, kelvo_api::lifecycle::TurnLifecycleState::InterruptRequested);
    }
  }
}

// The user's stop of a goal's turn that has just decided its end leaves that
// end standing but pauses the goal: no next turn starts on its own. Before,
// the stop was answered as done and the goal ran on.
TEST_F(TurnEngineTest, AStopAsAGoalsTurnEndsPausesTheGoal) {
  build();
  const auto goals = runtime_->goal_controller();
  ASSERT_NE(goals, nullptr);
  run(goals->create_thread_goal("thread-1", "ship it", std::nullopt));
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("long task")));
  {
    TurnRegistry& turns = runtime_->turn_registry();
    std::shared_lock lock(turns.active_mutex);
    turns.active.at(turn_id).drain->finishing.store(true);
  }
  run(runtime_->interrupt_turn("thread-1", turn_id));
  gate->open();
  EXPECT_EQ(kinds(until_turn_ends(turn_id)).back(), "turn.completed");
  run(runtime_->wait_turn_drained(turn_id));
  const auto goal = run(goals->get_thread_goal("thread-1"));
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->status, kelvo_api::goals::ThreadGoalStatus::Paused);
  EXPECT_FALSE(runtime_->active_turn_for_thread("thread-1")) << "the goal started another turn";
}

// An interruption that takes a turn out of the active map just before the
// turn decides its end (its answer complete, the stream reporting a failure,
// the stream breaking) is the turn's one end: the turn records nothing of
// its own end, waits for the interruption's request and ends interrupted
// after it, with one terminal record and one terminal event. The test stands
// in for an interruption paused between taking the turn and recording its
// request, so that the driver reaches its end in between.
TEST_F(TurnEngineTest, AnInterruptionThatTookTheTurnFirstIsItsOnlyEnd) {
  using kelvo_api::lifecycle::TurnLifecycleState;
  build();
  struct Case {
    const char* name;
    std::string thread;
    std::vector<script::ScriptStep> after_gate;
  };
  const std::vector<Case> cases = {
      {"the answer completes", "thread-1", {script::text("done"), script::completed()}},
      {"the stream reports a failure", "thread-2", {script::failed("the model gave up")}},
      {"the stream breaks", "thread-3", {script::StreamError{std::nullopt, "the stream broke"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<script::Gate>();
    std::vector<script::ScriptStep> steps{script::wait_for(gate)};
    steps.insert(steps.end(), c.after_gate.begin(), c.after_gate.end());
    engine_->push_round(std::move(steps));
    const std::string turn_id = run(runtime_->start_turn(request("task", c.thread)));
    std::optional<ActiveTurnHandle> taken;
    {
      TurnRegistry& turns = runtime_->turn_registry();
      std::unique_lock lock(turns.active_mutex);
      auto found = turns.active.find(turn_id);
      ASSERT_NE(found, turns.active.end());
      found->second.drain->interrupt_requested.store(true);
      found->second.drain->interrupt_reason = kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt;
      taken = std::move(found->second);
      turns.active.erase(found);
    }
    const auto driver_running = [&](bool running) {
      run([](std::shared_ptr<TurnAbortSwitch> driver, bool want) -> kelvo_base::Task<void> {
        for (int i = 0; i < 5000 && driver->armed() != want; ++i) {
          co_await kelvo_base::sleep(std::chrono::milliseconds(1));
        }
      }(taken->abort_handle, running));
      ASSERT_EQ(taken->abort_handle->armed(), running);
    };
    driver_running(true);
    gate->open();
    driver_running(false);
    run(runtime_->record_turn_lifecycle_with_ownership(
        c.thread, turn_id, TurnLifecycleState::InterruptRequested,
        kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt, kelvo_api::lifecycle::TurnCleanupState::Requested,
        runtime_->provider_cleanup_ownership(turn_id)));
    taken->abort_handle->abort();
    run(runtime_->wait_turn_drained(turn_id));

    std::vector<std::string> ends;
    std::vector<std::string> states;
    for (auto got = events_->try_recv(); !got.is_empty() && !got.is_closed(); got = events_->try_recv()) {
      if (!got.has_value()) continue;
      const EventEnvelope& envelope = got.value();
      if (envelope.event.turn_id() != turn_id) continue;
      const auto kind = envelope.event.variant();
      if (kind == EventKind::TurnCompleted || kind == EventKind::TurnFailed || kind == EventKind::TurnInterrupted) {
        ends.emplace_back(envelope.event.kind());
      }
      const auto* record = kelvo_api::events::get_if<EventKind::TurnLifecycleUpdated>(envelope.event);
      if (record != nullptr && record->state != TurnLifecycleState::Running) {
        states.push_back(kelvo_base::to_json_string(record->state));
      }
    }
    EXPECT_EQ(ends, std::vector<std::string>{"turn.interrupted"});
    EXPECT_EQ(states, (std::vector<std::string>{R"("interrupt_requested")", R"("interrupted")"}));
  }
}

TEST_F(TurnEngineTest, UnconsumedSteersKeepOrderAndDropBlankAndMail) {
  std::vector<QueuedTurnSteer> steers = {
      {"a", {}, std::nullopt},
      {"  ", {}, std::nullopt},
      {"mail", {}, MailboxDeliveryAck{"team", {"m1"}}},
      {" b ", {}, std::nullopt},
  };
  const auto kept = turn_engine::take_unconsumed_turn_steers(std::move(steers));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "a");
  EXPECT_EQ(kept[1].text, " b ");
}

}  // namespace
}  // namespace kelvo_core::runtime

namespace kelvo_core::instructions {
namespace {

TEST(InstructionsTest, DefaultBundleAndOverlays) {
  const auto bundle = default_instructions();
  ASSERT_TRUE(bundle.system);
  EXPECT_EQ(bundle.system->size(), 4423u);
  EXPECT_TRUE(bundle.system->starts_with("You are Kelvo, a "));
  EXPECT_FALSE(bundle.developer);
  EXPECT_FALSE(bundle.developer_context);

  struct Case {
    std::optional<std::string> developer;
    std::string expected_prefix;
  };
  // A blank developer text is dropped; a real one stays in front.
  for (const auto& c : std::vector<Case>{{std::string("   "), "## Plan Mode"}, {std::string("mine"), "mine\n\n## Plan Mode"}}) {
    InstructionBundle b;
    b.developer = c.developer;
    EXPECT_TRUE(apply_plan_mode(b).developer->starts_with(c.expected_prefix));
  }
  InstructionBundle b;
  b.developer = "request text";
  EXPECT_EQ(apply_thread_developer_instructions(b, "  thread rules  ").developer, "thread rules\n\nrequest text");
  EXPECT_EQ(apply_thread_developer_instructions(b, "   ").developer, "request text");
  EXPECT_EQ(apply_runtime_profile(b, kelvo_api::inference_request::RuntimeProfile::Interactive), b);

  const auto web = apply_parallel_web_tools(apply_parallel_web_tools(InstructionBundle{}, {"web_search"}), {"web_search"});
  const std::string& text = *web.developer;
  EXPECT_EQ(text.find("## Parallel Web Access"), text.rfind("## Parallel Web Access"));
  EXPECT_FALSE(apply_parallel_web_tools(InstructionBundle{}, {"web_search_v2"}).developer);
}

}  // namespace
}  // namespace kelvo_core::instructions

namespace kelvo_core::runtime {
namespace {

TEST_F(TurnEngineTest, SettingOperations) {
  build();
  const auto changed = run(runtime_->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Plan, "test"));
  EXPECT_EQ(changed.policy_mode, kelvo_api::policy_mode::PolicyMode::Plan);
  EXPECT_EQ(run(runtime_->status()).policy_mode, kelvo_api::policy_mode::PolicyMode::Plan);

  const auto preview = run(runtime_->preview_provider_selection("mock", std::string("other-model"), std::nullopt));
  EXPECT_EQ(preview.model, "other-model");
  EXPECT_EQ(run(runtime_->status()).model, "mock");  // a preview changes nothing
  try {
    run(runtime_->preview_provider_selection("nowhere", std::nullopt, std::nullopt));
    ADD_FAILURE() << "unknown provider previewed";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "inference provider \"nowhere\" is not registered");
  }
}

}  // namespace
}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime::turn_engine {
namespace {

TEST(ReliabilityGuardTest, LimitsAndDeadlines) {
  RuntimeReliabilityConfig config;
  config.max_model_calls_per_turn = 3;
  TurnReliabilityState state;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(record_model_call(state, config, false));
  const auto hit = record_model_call(state, config, true);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->message,
            "model call limit reached: 4/3 (raise it, or set 0 for no limit, with max_model_calls_per_turn in "
            "[reliability] of config.toml)");
  EXPECT_EQ(hit->decision, kelvo_api::reliability::ReliabilityLimitDecision::RequestContinuation);

  // The fifth failure in a row is the first hit; a success resets the run.
  TurnReliabilityState tools;
  kelvo_api::transcript::ToolResultRecord failed;
  failed.is_error = true;
  kelvo_api::transcript::ToolResultRecord ok;
  EXPECT_FALSE(record_tool_results(tools, config, {failed, failed, failed, failed, ok}, false));
  EXPECT_FALSE(record_tool_results(tools, config, {failed, failed, failed, failed}, false));
  const auto tool_hit = record_tool_results(tools, config, {failed}, false);
  ASSERT_TRUE(tool_hit);
  EXPECT_EQ(tool_hit->message, "consecutive tool failure limit reached: 5/5");
  EXPECT_EQ(tool_hit->decision, kelvo_api::reliability::ReliabilityLimitDecision::StopTurn);

  const auto now = kelvo_base::DateTime::from_unix(1000);
  struct Case {
    std::optional<kelvo_base::DateTime> deadline;
    std::optional<std::uint64_t> remaining;
  };
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {kelvo_base::DateTime::from_unix(990), 0},
                        {kelvo_base::DateTime::from_unix(1000, 400000000), 1},
                        {kelvo_base::DateTime::from_unix(1002, 900000000), 2}};
  for (const auto& c : cases) EXPECT_EQ(deadline_remaining_seconds(c.deadline, now), c.remaining);

  TranscriptItems transcript = {kelvo_api::transcript::UserMessage::from_text("go"),
                                kelvo_api::transcript::AssistantMessage{"ok", std::nullopt}, ok};
  EXPECT_EQ(turn_partial_result(transcript), "partial turn state: 3 transcript items, 1 assistant messages, 1 tool results");
}

// The same call with the same result, again and again, ends the turn at the
// sixth in a row; a new result, a new call or a poll starts the run afresh.
TEST(ReliabilityGuardTest, ACallRepeatedWithTheSameResultEndsTheTurnAtTheLimit) {
  auto result = [](std::string text, bool error = false) {
    kelvo_api::transcript::ToolResultRecord record;
    record.name = std::string("shell");
    record.result = std::move(text);
    record.is_error = error;
    return record;
  };
  const auto ls = tool_call_digest("shell", R"({"command":"ls"})");
  const auto pwd = tool_call_digest("shell", R"({"command":"pwd"})");
  ASSERT_NE(ls, pwd);
  TurnReliabilityState state;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_repeated_calls(state, {ls}, {result("a")}));
  // Another result, another call, a poll, and the same text as an error: each
  // starts the count again.
  EXPECT_FALSE(record_repeated_calls(state, {ls}, {result("b")}));
  EXPECT_FALSE(record_repeated_calls(state, {pwd, ls, std::nullopt, ls},
                                     {result("b"), result("b"), result("b"), result("b", true)}));
  EXPECT_EQ(state.repeated_call_count, 1u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_repeated_calls(state, {ls}, {result("b", true)}));
  const auto stop = record_repeated_calls(state, {ls}, {result("b", true)});
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop,
            "the model called shell 6 times in a row with the same arguments and got the same result each time; "
            "the turn was stopped so that it does not loop");
}

}  // namespace
}  // namespace kelvo_core::runtime::turn_engine

namespace kelvo_core::runtime {
namespace {

// A prompt is held once: the logged event, the model's request and the
// thread's item all read the same buffer.
TEST_F(TurnEngineTest, ThePromptsOneBufferServesTheLogAndTheModelsRequest) {
  build();
  engine_->push_round({script::text("ok"), script::completed()});
  const std::string prompt(4096, 'p');
  const std::string turn_id = run(runtime_->start_turn(request(prompt)));
  const auto events = until_turn_ends(turn_id);
  const std::string* logged = nullptr;
  for (const auto& envelope : events) {
    const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event);
    if (item == nullptr || !item->item) continue;
    if (const auto* user = std::get_if<kelvo_api::transcript::UserMessage>(&*item->item)) logged = user->text.shared().get();
  }
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(*logged, prompt);
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = std::get<kelvo_api::transcript::UserMessage>(requests[0].transcript.back());
  EXPECT_EQ(sent.text.shared().get(), logged);
}

// A store that reads its turns back from its log holds the prompt in a
// buffer of its own, which every later turn's history shares: the turn's own
// request takes that buffer too, and the logged event's is not held beside it.
TEST_F(TurnEngineTest, APromptTheStoreReadsBackIsHeldInTheStoresBuffer) {
  auto store = std::make_shared<testing::FlakyThreadStore>();
  store->reread_turns = true;
  build(false, {}, [&](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
    builder.thread_store_factory(std::make_shared<testing::FixedStoreFactory>(store));
  });
  auto metadata = kelvo_api::thread_store_testing::thread_metadata("thread-1", kelvo_base::DateTime::now_utc());
  metadata.workspace = kWorkspace;
  run(runtime_->thread_store()->create_thread(std::move(metadata)));
  engine_->push_round({script::text("ok"), script::completed()});
  const std::string prompt(4096, 'p');
  const std::string turn_id = run(runtime_->start_turn(request(prompt)));
  (void)until_turn_ends(turn_id);
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = std::get<kelvo_api::transcript::UserMessage>(requests[0].transcript.back());
  EXPECT_EQ(sent.text, prompt);
  const auto reread = store->reread_texts();
  ASSERT_FALSE(reread.empty());
  EXPECT_EQ(sent.text.shared().get(), reread.back().get());
}

TEST_F(TurnEngineTest, VerifyNudgeAsksOnceOutsideTheInteractiveProfile) {
  build(true, [](RuntimeConfig& config) {
    config.runtime_profile = kelvo_api::inference_request::RuntimeProfile::NonInteractive;
    config.reliability.empty_tool_call_nudges = 1;
  });
  engine_->push_round({script::text("first answer"), script::completed()});
  engine_->push_round({script::text("checked"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("do it")));
  EXPECT_EQ(kinds(until_turn_ends(turn_id)).back(), "turn.completed");
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& nudge = std::get<kelvo_api::transcript::UserMessage>(requests[1].transcript.back());
  EXPECT_TRUE(nudge.text.starts_with("Verify the task is fully complete."));
  EXPECT_EQ(nudge.text.size(), 278u);
}

TEST_F(TurnEngineTest, UnloadingAThreadDropsItsLatestRequest) {
  build();
  const std::string turn_id = run(runtime_->start_turn(request("hello")));
  until_turn_ends(turn_id);
  wait_idle("thread-1");
  const auto held = [&] {
    std::lock_guard lock(runtime_->turn_registry().latest_requests_mutex);
    return runtime_->turn_registry().latest_requests.contains("thread-1");
  };
  EXPECT_TRUE(held());
  {
    // Kept without the conversation: it would hold every prompt once more.
    std::lock_guard lock(runtime_->turn_registry().latest_requests_mutex);
    EXPECT_TRUE(runtime_->turn_registry().latest_requests.at("thread-1").transcript.empty());
  }
  run(runtime_->unload_thread("thread-1"));
  EXPECT_FALSE(held());
}

// A stream whose events are all ready at once never suspends the turn on
// its own; its subscribers must still keep up rather than fall behind the
// bus's capacity.
TEST_F(TurnEngineTest, ABurstLongerThanTheBusReachesASubscriberWithoutLag) {
  build();
  constexpr std::size_t kDeltas = event_bus::kRuntimeEventCapacity + 4000;
  std::vector<script::ScriptStep> steps;
  steps.reserve(kDeltas + 1);
  for (std::size_t i = 0; i < kDeltas; ++i) steps.emplace_back(script::text("t"));
  steps.emplace_back(script::completed());
  engine_->push_round(std::move(steps));
  const std::string turn_id = run(runtime_->start_turn(request("stream a lot")));

  std::size_t deltas = 0;
  std::uint64_t lagged = 0;
  run([&]() -> kelvo_base::Task<void> {
    for (;;) {
      auto got = co_await events_->recv_for(std::chrono::seconds(60));
      if (!got) throw kelvo_base::Error("turn did not end");
      if (got->is_lagged()) {
        ++lagged;
        continue;
      }
      const EventEnvelope envelope = std::move(*got).value();
      if (envelope.event.variant() == EventKind::InferenceEventReceived) {
        const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event);
        if (std::holds_alternative<kelvo_api::inference_events::MessageDelta>(received->event)) ++deltas;
      }
      if (envelope.event.variant() == EventKind::TurnCompleted && envelope.event.turn_id() == turn_id) co_return;
    }
  }());
  EXPECT_EQ(lagged, 0u);
  EXPECT_EQ(deltas, kDeltas);
}


// A round's answer goes to the transcript without a copy: the message shares
// the round's buffer, which reads on unchanged; an answer a completed item
// already committed in part commits only the rest, as before.
TEST_F(TurnEngineTest, TheRoundsAnswerIsSharedWithItsTranscriptMessage) {
  build();
  using kelvo_api::transcript::AssistantMessage;
  const turn_engine::SamplingTurnContext context{"thread-1", "turn-shared", "fake", "fake-model", std::nullopt};
  struct Case {
    const char* committed_item;  // a completed item's text, or none
    const char* stored;          // what the round's own message holds
    bool shared;
  } cases[] = {{nullptr, "the whole answer", true}, {"the whole ", "answer", false}};
  const auto host = make_runtime_turn_host(runtime_);
  for (const auto& c : cases) {
    turn_engine::SamplingOutput output;
    TurnTranscript transcript;
    if (c.committed_item != nullptr) {
      kelvo_base::Json item = kelvo_base::parse_json(
          R"({"type":"message","role":"assistant","id":"m1","content":[{"type":"output_text","text":""}]})");
      item["content"][std::size_t{0}]["text"] = c.committed_item;
      run(output.complete_item(item, *host, context, transcript));
    }
    RoundText text = std::string("the whole answer");
    run(output.finish(text, "", {}, *host, context, transcript));
    const auto* message = transcript.empty() ? nullptr : std::get_if<AssistantMessage>(&transcript.back());
    ASSERT_NE(message, nullptr) << c.stored;
    EXPECT_EQ(message->text, c.stored);
    EXPECT_EQ(message->text.data() == text.str().data(), c.shared) << c.stored;
    EXPECT_EQ(text, "the whole answer");
  }

  // A completed item that is the whole streamed answer shares the round's
  // buffer as well, and the round's end stores nothing more; one that is
  // only a part of it, or split in blocks, holds its own text.
  struct ItemCase {
    std::vector<const char*> blocks;
    bool shared;
    std::size_t stored_after;  // messages in the transcript once the round ends
  } item_cases[] = {{{"the whole answer"}, true, 1}, {{"the whole "}, false, 2}, {{"the whole ", "answer"}, false, 1}};
  for (const auto& c : item_cases) {
    turn_engine::SamplingOutput output;
    TurnTranscript transcript;
    kelvo_base::Json item = kelvo_base::parse_json(R"({"type":"message","role":"assistant","id":"m1","content":[]})");
    for (const char* block : c.blocks) {
      item["content"].get_array().push_back(kelvo_base::Json{{"type", "output_text"}, {"text", block}});
    }
    RoundText text = std::string("the whole answer");
    run(output.complete_item(item, *host, context, transcript, &text));
    const auto* message = transcript.empty() ? nullptr : std::get_if<AssistantMessage>(&transcript.front());
    ASSERT_NE(message, nullptr) << c.blocks.size();
    EXPECT_EQ(message->text.data() == text.str().data(), c.shared) << c.blocks.front();
    run(output.finish(text, "", {}, *host, context, transcript));
    const auto messages = std::count_if(transcript.begin(), transcript.end(), [](const auto& stored) {
      return std::holds_alternative<AssistantMessage>(stored);
    });
    EXPECT_EQ(static_cast<std::size_t>(messages), c.stored_after) << c.blocks.front();
    EXPECT_EQ(text, "the whole answer");
  }

  // A write after sharing leaves the message's text as it was; taking the
  // text copies while it is shared and moves it once it is not.
  RoundText text = std::string("answer");
  kelvo_base::SharedText held = text.share();
  text += " and more";
  EXPECT_EQ(held, "answer");
  EXPECT_EQ(text, "answer and more");
  RoundText again = std::string("answer");
  kelvo_base::SharedText kept = again.share();
  const char* buffer = kept.data();
  EXPECT_EQ(std::move(again).take(), "answer");
  EXPECT_EQ(kept.data(), buffer);
  RoundText alone = std::string("answer");
  alone.share();
  EXPECT_EQ(std::move(alone).take(), "answer");
}

// A phase's committed text is held as the committed messages' own shared
// texts; what it consumes and gives back is what the joined text would.
TEST(CommittedText, ConsumesAsTheJoinedTextWould) {
  // "+x" commits a message's text x, "-x" consumes x.
  const std::vector<std::vector<std::string>> cases = {
      {"+ab", "+cd", "-abcdX", "-abcd"},
      {"+ab", "+cd", "-a", "-bc", "-d", "-e"},
      {"+ab", "+cd", "-abd", "-abcd"},
      {"-x", "+", "-", "-x"},
      {"+abc", "-abcd", "+abc", "-ab", "+de", "-cd", "-e", "-"},
      {"+ab", "+", "+cd", "-", "-abc", "-dz"},
  };
  for (const auto& steps : cases) {
    turn_engine::CommittedText committed;
    std::string joined;
    for (const auto& step : steps) {
      const std::string text = step.substr(1);
      if (step[0] == '+') {
        committed.append(kelvo_base::SharedText(text));
        joined += text;
      } else {
        EXPECT_EQ(committed.consume(text), turn_engine::consume_committed(text, joined)) << step;
      }
      EXPECT_EQ(committed.empty(), joined.empty()) << step;
    }
  }
}

// A provider's record (a stream's kept chunks can be as long as the answer)
// is one tree for the engine's event, the bus's copy of it and the stored
// transcript item.
TEST_F(TurnEngineTest, AProviderRecordIsOneTreeForTheBusAndTheTranscript) {
  build();
  namespace ie = kelvo_api::inference_events;
  namespace tr = kelvo_api::transcript;
  const kelvo_base::Json record{{"chunks", kelvo_base::Json::array({kelvo_base::Json{{"delta", "hi"}}})}};
  engine_->push_round({script::text("hi"), ie::InferenceEvent(ie::ProviderMetadata{record}), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("hello")));

  std::shared_ptr<const kelvo_base::Json> published;
  std::shared_ptr<const kelvo_base::Json> stored;
  run([&]() -> kelvo_base::Task<void> {
    for (;;) {
      auto got = co_await events_->recv_for(std::chrono::seconds(60));
      if (!got) throw kelvo_base::Error("turn did not end");
      if (got->is_lagged()) continue;
      const EventEnvelope envelope = std::move(*got).value();
      if (const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event)) {
        if (const auto* metadata = std::get_if<ie::ProviderMetadata>(&received->event)) {
          published = metadata->value.shared();
        }
      }
      if (const auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event);
          appended != nullptr && appended->item) {
        // The turn stores other metadata too (the answer's model profile).
        if (const auto* metadata = std::get_if<tr::ProviderMetadata>(&*appended->item);
            metadata != nullptr && metadata->value == record) {
          stored = metadata->value.shared();
        }
      }
      if (envelope.event.variant() == EventKind::TurnCompleted && envelope.event.turn_id() == turn_id) co_return;
    }
  }());
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(*published, record);
  EXPECT_EQ(stored, published);
}

// A round tells its stream the final answer streamed so far (not its other
// phases) as a buffer that no later delta changes; once the round is over
// the stream's source answers nothing.
TEST_F(TurnEngineTest, TheStreamIsToldTheRoundsAnswerWhileTheRoundLives) {
  build();
  auto seen = std::make_shared<std::vector<std::shared_ptr<const std::string>>>();
  auto source = std::make_shared<kelvo_api::inference_engine::InferenceEventStream::StreamedText>();
  engine_->push_round({script::text("thinking aloud", std::string("commentary")), script::text("hello "),
                       script::ReadStreamedText{seen, nullptr}, script::text("world"),
                       script::ReadStreamedText{seen, source}, script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("go")));
  const auto events = until_turn_ends(turn_id);
  ASSERT_NE(kelvo_api::events::get_if<EventKind::TurnCompleted>(events.back().event), nullptr);
  wait_idle("thread-1");
  ASSERT_EQ(seen->size(), 2u);
  ASSERT_NE((*seen)[0], nullptr);
  ASSERT_NE((*seen)[1], nullptr);
  EXPECT_EQ(*(*seen)[0], "hello ");
  EXPECT_EQ(*(*seen)[1], "hello world");
  ASSERT_TRUE(*source);
  EXPECT_EQ((*source)(), nullptr);
}

}  // namespace
}  // namespace kelvo_core::runtime
