// The behaviour every ThreadStore owes its callers, as a GoogleTest suite that
// any store can be run against.
//
// An environment type makes the factory under test; one environment is
// constructed for each test and destroyed after it (make a temporary folder
// in its constructor and remove it in its destructor, if the store needs
// one). Its stores must start with no threads.
//
//   struct JsonlStoreEnv {
//     std::shared_ptr<kelvo_api::thread::ThreadStoreFactory> factory();
//   };
//   namespace kelvo_api::thread_store_testing {
//   INSTANTIATE_TYPED_TEST_SUITE_P(Jsonl, ThreadStoreContract, ::testing::Types<JsonlStoreEnv>);
//   }
//
// The suite checks what the interface promises, not how a store pages or
// counts: cursors are passed back unchanged and never parsed, and a history
// page may split a turn's items across pages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_api::thread_store_testing {

// Both steps of append_extension_state_then_sync, as one task.
inline kelvo_base::Task<void> append_then_sync(thread::ThreadStore& store, std::string thread_id,
                                               extension_state::ExtensionStateRecord record) {
  // The task is a coroutine that keeps `thread_id` and `record` by value, so they outlive the
  // caller's arguments, but it holds `store` by reference: the store must live until the task has
  // finished.
  auto append = store.append_extension_state_then_sync(std::move(thread_id), std::move(record));
  // Awaiting the first task yields a second one, the sync, which has to be awaited in its turn. A
  // refusal in either step leaves through this one task, so the tests can treat the pair like any
  // single store call.
  kelvo_base::Task<void> sync = co_await std::move(append);
  co_await std::move(sync);
}

// Gives each test a fresh environment, a runtime, and one store made by the environment's factory.
// The test bodies are plain synchronous code: they hand each store task to `run`, and only the
// concurrency test spawns tasks itself. The helpers below write through the same public store
// calls that the tests check, so a store that refuses them fails the test at that point.
template <class Env>
class ThreadStoreContract : public ::testing::Test {
 protected:
  ThreadStoreContract() : runtime_(runtime_options()) {}

  void SetUp() override {
    factory_ = env_.factory();
    // Stays in SetUp rather than the constructor because the ASSERT macros return from the
    // enclosing function, which must be void. A fatal failure here also keeps the test body from
    // running with a null store.
    ASSERT_NE(factory_, nullptr);
    store_ = factory_->create();
    ASSERT_NE(store_, nullptr);
  }

  template <class T>
  T run(kelvo_base::Task<T> task) {
    // Blocks the test thread until the task is done and hands back its result. The tests that
    // expect a refusal wrap this call, so a task's exception has to come out of here.
    return runtime_.block_on(std::move(task));
  }

  // Returns the metadata as the store gave it back, not the record passed in.
  thread::ThreadMetadata create(const std::string& thread_id, std::int64_t updated_at) {
    return run(store_->create_thread(thread_metadata(thread_id, at(updated_at))));
  }

  // Keeps the store's own order, since the list tests compare it as a sequence. The vector
  // returned by `run` lives for the whole loop, as the range expression binds it.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const thread::ThreadMetadata& metadata : run(store_->list_threads())) ids.push_back(metadata.thread_id);
    return ids;
  }

  // One agent message completed in `turn_id`.
  void append_message(const std::string& thread_id, const std::string& turn_id, const std::string& item_id,
                      std::uint64_t seq, std::int64_t time) {
    // The text is derived from the item id, so "m1" reads "text of m1" and no two items with
    // different ids share a text.
    thread::AgentMessage message{item_id, "text of " + item_id, std::nullopt, thread::ThreadItemStatus::Completed};
    run(store_->append_item_event(thread_id,
                                  item_event(thread_id, turn_id, seq, at(time), thread::ItemCompleted{message})));
  }

  // `turns` turns of `items_per_turn` messages each, started and completed.
  void append_turns(const std::string& thread_id, int turns, int items_per_turn) {
    // Runs on across turns, so item events are numbered through the whole thread: 3 turns of 2
    // items get 0 to 5.
    std::uint64_t seq = 0;
    for (int t = 0; t < turns; ++t) {
      const std::string turn_id = "turn-" + std::to_string(t);
      // Turns start 100 seconds apart. Turn 0 starts at 100, has its items at 101 and 102, and
      // completes at 150; turn 1 starts at 200. Items stay before their turn's completion only
      // while there are fewer than 50 per turn.
      const std::int64_t start = 100 * (t + 1);
      run(store_->append_event(thread_id, turn_started(thread_id, turn_id, at(start))));
      for (int i = 0; i < items_per_turn; ++i) {
        append_message(thread_id, turn_id, turn_id + "-item-" + std::to_string(i), seq++, start + 1 + i);
      }
      run(store_->append_event(thread_id, turn_completed(thread_id, turn_id, at(start + 50))));
    }
  }

  // Declaration order matters, because members are destroyed in reverse: the store goes first,
  // then the factory, then the runtime, and the environment last. An environment that removes its
  // folder in its destructor therefore does so after the fixture has let go of the store.
  Env env_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<thread::ThreadStoreFactory> factory_;
  std::shared_ptr<thread::ThreadStore> store_;

 private:
  // Static because the constructor calls it while the members are still being initialised.
  static kelvo_base::RuntimeOptions runtime_options() {
    kelvo_base::RuntimeOptions options;
    // More than one worker lets the spawned calls of ConcurrentCallsLoseNothing overlap.
    options.worker_threads = 4;
    return options;
  }
};

// Has to come before the first TYPED_TEST_P. In the test bodies below, fixture members need
// `this->`, because the base class depends on the type parameter and plain names would not be
// looked up in it.
TYPED_TEST_SUITE_P(ThreadStoreContract);

TYPED_TEST_P(ThreadStoreContract, CreatedThreadLoadsBackAsStored) {
  thread::ThreadMetadata metadata = thread_metadata("thread-a", at(5));
  metadata.title = "First thread";
  metadata.provider = "openai";
  metadata.model = "gpt-test";
  // No message is ever appended to this thread, so the count must come back as given and not be
  // recomputed from the empty logs.
  metadata.message_count = 3;

  EXPECT_EQ(this->run(this->store_->create_thread(metadata)), metadata);
  EXPECT_EQ(this->run(this->store_->load_thread_metadata("thread-a")), metadata);

  // A thread without any log records still has a snapshot: its lists are empty, while a missing
  // snapshot means that the thread is unknown.
  const std::optional<thread::ThreadSnapshot> snapshot = this->run(this->store_->load_thread("thread-a"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->metadata, metadata);
  EXPECT_TRUE(snapshot->events.empty());
  EXPECT_TRUE(snapshot->turns.empty());
  EXPECT_TRUE(snapshot->item_events.empty());
  EXPECT_TRUE(snapshot->extension_states.empty());
}

// Fixes how each call reports a well-formed id that has no thread: the loads of metadata, snapshot
// and history page give nullopt, extension states give an empty list, and archive and delete give
// false. Malformed ids are another matter and are covered by the tests on ids below.
TYPED_TEST_P(ThreadStoreContract, UnknownThreadIsNothingRatherThanAnError) {
  auto& store = *this->store_;
  EXPECT_EQ(this->run(store.load_thread_metadata("never-seen")), std::nullopt);
  EXPECT_EQ(this->run(store.load_thread("never-seen")), std::nullopt);
  EXPECT_EQ(this->run(store.read_history_page("never-seen", thread::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20})),
            std::nullopt);
  EXPECT_TRUE(this->run(store.load_extension_states("never-seen")).empty());
  EXPECT_FALSE(this->run(store.archive_thread("never-seen")));
  EXPECT_FALSE(this->run(store.delete_thread("never-seen")));
  // Passes even with the flag set. The flag refuses archived threads, as the archive test shows,
  // and an unknown thread does not count as one.
  EXPECT_NO_THROW(this->run(store.validate_thread_mutation("never-seen", true)));
  EXPECT_TRUE(this->listed_ids().empty());
}

TYPED_TEST_P(ThreadStoreContract, WorkspaceMustBeAnAbsolutePath) {
  struct Case {
    const char* workspace;
    const char* message;
  };
  // Blanks around the path are trimmed before it is judged: "   " counts as missing, not as
  // relative, and "  relative " is reported as "relative". The messages are compared exactly, so
  // they are part of the contract.
  const Case cases[] = {
      {"", "thread workspace is required"},
      {"   ", "thread workspace is required"},
      {"relative/dir", "thread workspace must be an absolute path: relative/dir"},
      {"  relative ", "thread workspace must be an absolute path: relative"},
  };
  for (const Case& c : cases) {
    thread::ThreadMetadata metadata = thread_metadata("thread-w", at(1));
    metadata.workspace = c.workspace;
    // Both calls must give the same message. "thread-w" is never saved, so the update also shows
    // that the workspace complaint is what the caller gets for a thread that does not exist.
    for (const bool update : {false, true}) {
      try {
        if (update) {
          this->run(this->store_->update_thread_metadata(metadata));
        } else {
          this->run(this->store_->create_thread(metadata));
        }
        // ADD_FAILURE records the failure without throwing, so the catch below does not swallow it
        // and the remaining cases still run.
        ADD_FAILURE() << "accepted workspace \"" << c.workspace << "\" (update: " << update << ")";
      } catch (const kelvo_base::Error& error) {
        EXPECT_STREQ(error.what(), c.message) << c.workspace;
      }
    }
  }
  // A refused call must leave no record behind.
  EXPECT_EQ(this->run(this->store_->load_thread_metadata("thread-w")), std::nullopt);
}

// Thread ids become folder names in file-backed stores: an id that is not a
// single plain name must never reach the file system.
TYPED_TEST_P(ThreadStoreContract, IdsThatCannotNameASavedThreadChangeNothing) {
  auto& store = *this->store_;
  for (const std::string id : {"", ".", "..", "../escape", "nested/thread", "back\\slash", "/absolute"}) {
    // Takes any task type, as the operations return different results. The task is built by the
    // caller, outside the `try`, so a store has to report the refusal when the task runs; an
    // exception thrown by the method call itself would escape and end the test.
    const auto refuses = [&](auto task, const char* operation) {
      try {
        this->run(std::move(task));
        ADD_FAILURE() << operation << " accepted the id \"" << id << "\"";
      } catch (const kelvo_base::Error&) {
      }
    };
    refuses(store.create_thread(thread_metadata(id, at(1))), "create_thread");
    refuses(store.update_thread_metadata(thread_metadata(id, at(1))), "update_thread_metadata");
    refuses(store.append_event(id, turn_started(id, "turn-1", at(1))), "append_event");
    refuses(store.append_item_event(id, item_event(id, "turn-1", 0, at(1),
                                                   thread::ItemStarted{thread::Compaction{"c", "s", std::nullopt}})),
            "append_item_event");
    refuses(store.append_extension_state(
                id, extension_state::ExtensionStateRecord{"ext", "key", extension_state::Global{}, 1, nullptr}),
            "append_extension_state");
    // Wrapped as one task so that a refusal counts whether it comes from the append or from the
    // sync.
    refuses(append_then_sync(
                store, id, extension_state::ExtensionStateRecord{"ext", "key", extension_state::Global{}, 1, nullptr}),
            "append_extension_state_then_sync");
    refuses(store.archive_thread(id), "archive_thread");
    refuses(store.delete_thread(id), "delete_thread");
    // With the flag off, archived threads are let through, so the refusal here can only be about
    // the id.
    refuses(store.validate_thread_mutation(id, false), "validate_thread_mutation");

    // Reading may fail or find nothing, but never finds a thread.
    try {
      EXPECT_EQ(this->run(store.load_thread_metadata(id)), std::nullopt) << id;
      EXPECT_EQ(this->run(store.load_thread(id)), std::nullopt) << id;
    } catch (const kelvo_base::Error&) {
    }
  }
  // Checked once after all the ids, so a thread left by any of the refused calls would show up
  // here.
  EXPECT_TRUE(this->listed_ids().empty());
}

TYPED_TEST_P(ThreadStoreContract, MutationCheckRefusesIdsNoSavedThreadMayBear) {
  // These ids hold no path separator, yet are refused as well: certain whole names, a leading
  // blank, a leading dot, and the characters ':', '*' and '?'. Unlike the test above, which
  // accepts any error text, this one requires a single message for all of them.
  for (const char* id : {"runtime", "app-server", "thread-workflow", " padded", ".hidden", "a:b", "a*b", "a?b"}) {
    try {
      this->run(this->store_->validate_thread_mutation(id, false));
      ADD_FAILURE() << "accepted \"" << id << "\"";
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), "invalid saved thread id") << id;
    }
  }
}

TYPED_TEST_P(ThreadStoreContract, UpdateReplacesTheMetadata) {
  this->create("thread-u", 1);
  // Built afresh at second 9, so the creation time differs from the stored one too. The comparison
  // below covers the whole record: an update replaces it and does not merge fields into the old
  // one.
  thread::ThreadMetadata changed = thread_metadata("thread-u", at(9));
  changed.title = "Renamed";
  changed.tool_allowlist = {"read_file"};

  EXPECT_EQ(this->run(this->store_->update_thread_metadata(changed)), changed);
  EXPECT_EQ(this->run(this->store_->load_thread_metadata("thread-u")), changed);
  // One entry, so the update did not add a second thread under the same id.
  EXPECT_EQ(this->listed_ids(), std::vector<std::string>{"thread-u"});
}

TYPED_TEST_P(ThreadStoreContract, ListIsNewestFirstAndEqualsAnUnlimitedFirstPage) {
  // The creation order is neither the expected order nor its reverse, and it is also the
  // alphabetical order of the ids. Only sorting by update time gives new, mid, old.
  this->create("thread-mid", 20);
  this->create("thread-new", 30);
  this->create("thread-old", 10);

  // The extra parentheses keep the commas of the braced list from being read as macro arguments.
  EXPECT_EQ(this->listed_ids(), (std::vector<std::string>{"thread-new", "thread-mid", "thread-old"}));
  // The default query sets neither a limit nor a cursor. Everything fits on that page, so there is
  // nothing to page to in either direction.
  const thread::ThreadListPage page = this->run(this->store_->list_threads_page(thread::ThreadListQuery{}));
  EXPECT_EQ(page.threads, this->run(this->store_->list_threads()));
  EXPECT_EQ(page.next_cursor, std::nullopt);
  EXPECT_EQ(page.backwards_cursor, std::nullopt);
}

TYPED_TEST_P(ThreadStoreContract, PagesWalkEveryThreadOnceInListOrder) {
  for (int i = 0; i < 5; ++i) this->create("thread-" + std::to_string(i), 10 * (i + 1));
  const std::vector<thread::ThreadMetadata> all = this->run(this->store_->list_threads());

  std::vector<thread::ThreadMetadata> walked;
  // Five threads at no more than two a page need at least three pages, for example 2, 2 and 1.
  thread::ThreadListQuery query{2, std::nullopt};
  for (int page_number = 0;; ++page_number) {
    // Stops a store whose cursor never runs out, which would otherwise loop forever.
    ASSERT_LT(page_number, 10) << "the pages never end";
    const thread::ThreadListPage page = this->run(this->store_->list_threads_page(query));
    EXPECT_LE(page.threads.size(), 2u);
    // The first page has nothing before it, while each later page must offer a way back.
    EXPECT_EQ(page.backwards_cursor.has_value(), page_number > 0) << "page " << page_number;
    walked.insert(walked.end(), page.threads.begin(), page.threads.end());
    // Only a missing cursor ends the walk. A page shorter than the limit does not, so stores may
    // return short pages.
    if (!page.next_cursor) break;
    query.cursor = page.next_cursor;
  }
  // Comparing the sequences catches a skipped thread, a repeated one and a wrong order at once.
  EXPECT_EQ(walked, all);
}

TYPED_TEST_P(ThreadStoreContract, SnapshotHoldsTheLogsInOrderAndTheirTurns) {
  auto& store = *this->store_;
  this->create("thread-s", 1);
  // The first turn is complete and the second only started, so the projected turns cover both a
  // finished and an open one.
  const std::vector<events::EventEnvelope> events = {
      turn_started("thread-s", "turn-1", at(10)),
      transcript_item_appended("thread-s", "turn-1", at(11), transcript::UserMessage::from_text("hello")),
      turn_completed("thread-s", "turn-1", at(12), usage(7, 3), "stop"),
      turn_started("thread-s", "turn-2", at(20)),
  };
  for (const events::EventEnvelope& event : events) this->run(store.append_event("thread-s", event));
  const std::vector<thread::ThreadItemEvent> item_events = {
      item_event("thread-s", "turn-1", 0, at(10),
                 thread::ItemStarted{thread::UserMessage{"u1", "hello", {}, std::nullopt}}),
      item_event("thread-s", "turn-1", 1, at(11), thread::ItemDelta{"a1", thread::AgentMessageText{"hi", std::nullopt}}),
  };
  for (const thread::ThreadItemEvent& event : item_events) this->run(store.append_item_event("thread-s", event));
  // Covers both a thread-scoped and a global record, and a null value next to an object; the null
  // must come back as a record and not be dropped.
  const std::vector<extension_state::ExtensionStateRecord> states = {
      {"ext", "first", extension_state::Thread{"thread-s"}, 1, kelvo_base::Json{{"n", 1}}},
      {"ext", "second", extension_state::Global{}, 2, nullptr},
  };
  for (const auto& state : states) this->run(store.append_extension_state("thread-s", state));

  const std::optional<thread::ThreadSnapshot> snapshot = this->run(store.load_thread("thread-s"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->metadata.thread_id, "thread-s");
  EXPECT_EQ(snapshot->events, events);
  // The expected turns are projected here from the events that were appended. However a store
  // keeps or caches its turns, they must equal that projection of its log.
  EXPECT_EQ(snapshot->turns, thread::projection::project_turns_from_events("thread-s", events));
  EXPECT_EQ(snapshot->item_events, item_events);
  EXPECT_EQ(snapshot->extension_states, states);
  EXPECT_EQ(this->run(store.load_extension_states("thread-s")), states);
}

// A reader of a few records gets what the snapshot holds of them, in log
// order, also after the log grew since its last read.
TYPED_TEST_P(ThreadStoreContract, KeptEventsAreTheSnapshotsInLogOrder) {
  auto& store = *this->store_;
  this->create("thread-k", 1);
  // Leaves out completion events, which sit in the middle of the log, so the result is not simply
  // a prefix or a suffix of it.
  const auto keep = [](const events::EventEnvelope& envelope) {
    return envelope.event.variant() != events::EventKind::TurnCompleted;
  };
  const auto text = [](const char* words) { return transcript::UserMessage::from_text(words); };
  // Loads the snapshot anew on each call, so each comparison is made against the log as it stands
  // at that moment.
  const auto kept_of_snapshot = [&] {
    std::vector<events::EventEnvelope> out;
    const std::optional<thread::ThreadSnapshot> snapshot = this->run(store.load_thread("thread-k"));
    for (const auto& envelope : snapshot->events) {
      if (keep(envelope)) out.push_back(envelope);
    }
    return out;
  };
  for (const auto& event : {turn_started("thread-k", "turn-1", at(10)),
                            transcript_item_appended("thread-k", "turn-1", at(11), text("a")),
                            turn_completed("thread-k", "turn-1", at(12), usage(1, 1), "stop")}) {
    this->run(store.append_event("thread-k", event));
  }
  const auto first = this->run(store.load_events_where("thread-k", keep));
  ASSERT_TRUE(first.has_value());
  // Three events are in the log and one of them is a completion, which leaves two.
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(*first, kept_of_snapshot());
  // The last event belongs to "turn-3", which was never started. The filter works on single
  // records, so it must be kept all the same.
  for (const auto& event : {turn_started("thread-k", "turn-2", at(20)),
                            turn_completed("thread-k", "turn-2", at(21), usage(1, 1), "stop"),
                            transcript_item_appended("thread-k", "turn-3", at(22), text("b"))}) {
    this->run(store.append_event("thread-k", event));
  }
  const auto grown = this->run(store.load_events_where("thread-k", keep));
  ASSERT_TRUE(grown.has_value());
  // Six events less two completions. A store that remembers something from the first read must
  // still pick up the records appended since, without returning the old ones twice.
  EXPECT_EQ(grown->size(), 4u);
  EXPECT_EQ(*grown, kept_of_snapshot());
  EXPECT_EQ(this->run(store.load_events_where("never-seen", keep)), std::nullopt);
}

// A turn being prepared is left out of the history it reads; its long prompt
// crosses the stores' read buffers, and a turn whose id starts with its id stays.
TYPED_TEST_P(ThreadStoreContract, TurnsExceptOneLeaveOnlyThatTurnOut) {
  auto& store = *this->store_;
  this->create("thread-t", 1);
  const std::string long_prompt(200000, 'p');
  // "turn-22" stands before "turn-2" in the log, so matching the id by prefix would drop it, as
  // would cutting the log at the first match.
  const std::vector<events::EventEnvelope> events = {
      turn_started("thread-t", "turn-1", at(10)),
      transcript_item_appended("thread-t", "turn-1", at(11), transcript::UserMessage::from_text("hello")),
      turn_completed("thread-t", "turn-1", at(12), usage(7, 3), "stop"),
      turn_started("thread-t", "turn-22", at(15)),
      transcript_item_appended("thread-t", "turn-22", at(16), transcript::UserMessage::from_text("kept")),
      turn_started("thread-t", "turn-2", at(20)),
      transcript_item_appended("thread-t", "turn-2", at(21), transcript::UserMessage::from_text(long_prompt)),
  };
  for (const events::EventEnvelope& event : events) this->run(store.append_event("thread-t", event));

  // Projects the whole log first and then removes the turn, so the turns that stay must look
  // exactly as they would with the left-out turn present. Of three turns two remain.
  std::vector<thread::TurnRecord> expected = thread::projection::project_turns_from_events("thread-t", events);
  std::erase_if(expected, [](const thread::TurnRecord& turn) { return turn.turn_id == "turn-2"; });
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(this->run(store.load_turns_except("thread-t", "turn-2")), expected);
  // Excluding an id that no turn bears gives the full history and not an error.
  EXPECT_EQ(this->run(store.load_turns_except("thread-t", "turn-9")),
            thread::projection::project_turns_from_events("thread-t", events));
  EXPECT_EQ(this->run(store.load_turns_except("never-seen", "turn-1")), std::nullopt);
  // The shared form holds the same turns once its left-out turn is passed over.
  const auto shared_except = [&](std::string thread_id, std::string except) {
    std::optional<std::vector<thread::TurnRecord>> out;
    auto shared = this->run(store.load_shared_turns_except(std::move(thread_id), std::move(except)));
    if (!shared) return out;
    // Sets an empty list only once the thread is known to exist, so that a thread without turns
    // stays distinct from an unknown one.
    out.emplace();
    for (const thread::TurnRecord& turn : *shared->turns) {
      if (turn.turn_id != shared->except_turn_id) out->push_back(turn);
    }
    return out;
  };
  EXPECT_EQ(shared_except("thread-t", "turn-2"), expected);
  EXPECT_EQ(shared_except("never-seen", "turn-1"), std::nullopt);
}

TYPED_TEST_P(ThreadStoreContract, ArchivedThreadRefusesChangesAndLeavesTheList) {
  auto& store = *this->store_;
  // Stays active throughout, to show that archiving one thread affects neither the list entry nor
  // the mutation check of another.
  this->create("thread-kept", 1);
  this->create("thread-x", 2);
  ASSERT_TRUE(this->run(store.archive_thread("thread-x")));

  const auto refuses = [&](auto task, const char* operation) {
    EXPECT_THROW(this->run(std::move(task)), kelvo_base::Error) << operation;
  };
  refuses(store.append_event("thread-x", turn_started("thread-x", "turn-1", at(3))), "append_event");
  refuses(store.append_item_event("thread-x", item_event("thread-x", "turn-1", 0, at(3),
                                                         thread::ItemStarted{thread::Compaction{"c", "s", std::nullopt}})),
          "append_item_event");
  refuses(store.append_extension_state(
              "thread-x", extension_state::ExtensionStateRecord{"ext", "key", extension_state::Global{}, 1, nullptr}),
          "append_extension_state");
  refuses(append_then_sync(
              store, "thread-x", extension_state::ExtensionStateRecord{"ext", "key", extension_state::Global{}, 1, nullptr}),
          "append_extension_state_then_sync");
  // The flag decides whether being archived counts as a reason to refuse: with it the check
  // throws, and without it the same thread passes.
  refuses(store.validate_thread_mutation("thread-x", true), "validate_thread_mutation with the flag");
  EXPECT_NO_THROW(this->run(store.validate_thread_mutation("thread-x", false)));
  EXPECT_NO_THROW(this->run(store.validate_thread_mutation("thread-kept", true)));
  EXPECT_EQ(this->listed_ids(), std::vector<std::string>{"thread-kept"});

  // An archived thread still exists until it is deleted.
  EXPECT_TRUE(this->run(store.delete_thread("thread-x")));
  EXPECT_EQ(this->run(store.load_thread_metadata("thread-x")), std::nullopt);
  // The first delete reported true for the archived thread; once it is gone, the same call reports
  // false as for any unknown id.
  EXPECT_FALSE(this->run(store.delete_thread("thread-x")));
}

TYPED_TEST_P(ThreadStoreContract, DeletedThreadIsGone) {
  auto& store = *this->store_;
  this->create("thread-d", 1);
  // Gives the thread a log record, so that the delete has more than metadata to remove.
  this->run(store.append_event("thread-d", turn_started("thread-d", "turn-1", at(2))));
  ASSERT_TRUE(this->run(store.delete_thread("thread-d")));

  EXPECT_EQ(this->run(store.load_thread_metadata("thread-d")), std::nullopt);
  EXPECT_EQ(this->run(store.load_thread("thread-d")), std::nullopt);
  EXPECT_TRUE(this->listed_ids().empty());
  EXPECT_FALSE(this->run(store.delete_thread("thread-d")));
}

TYPED_TEST_P(ThreadStoreContract, HistoryPagesCoverEveryItemOnceNewestFirst) {
  this->create("thread-h", 1);
  this->append_turns("thread-h", 3, 2);

  // Collects "turn/item" keys over all pages. A repeated item fails at its insert below, and a
  // lost one in the final comparison.
  std::set<std::string> seen;
  std::optional<std::string> before;
  std::optional<kelvo_base::DateTime> previous_page_oldest;
  for (int page_number = 0;; ++page_number) {
    // Well above the six items there are to page, so only a cursor that makes no progress gets
    // here.
    ASSERT_LT(page_number, 20) << "the pages never end";
    const auto page = this->run(
        this->store_->read_history_page("thread-h", thread::ThreadHistoryPageRequest{before, 1, 1 << 20}));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->thread.thread_id, "thread-h");
    // Also guards the code below, which dereferences the oldest and newest turn and would have
    // nothing to point at on an empty page.
    ASSERT_FALSE(page->turns.empty());
    // The order of turns within a page is the store's; across pages, each
    // `before` leads to older turns (a turn split across pages shows on both).
    const auto [oldest, newest] = std::minmax_element(
        page->turns.begin(), page->turns.end(),
        [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    if (page_number == 0) {
      EXPECT_EQ(newest->turn_id, "turn-2") << "the first page holds the newest turn";
    }
    if (previous_page_oldest) {
      // Equal times are allowed because a turn split across two pages is both the oldest of one
      // and the newest of the next.
      EXPECT_LE(newest->created_at, *previous_page_oldest) << "pages run newest first";
    }
    previous_page_oldest = oldest->created_at;
    for (const auto& turn : page->turns) {
      for (const thread::ThreadItem& item : turn.items) {
        EXPECT_TRUE(seen.insert(turn.turn_id + "/" + thread::item_id(item)).second)
            << thread::item_id(item) << " was paged twice";
      }
    }
    // The two ways of asking for more must agree: `has_more` is true exactly when a cursor is
    // given.
    EXPECT_EQ(page->has_more(), page->before.has_value());
    if (!page->before) break;
    before = page->before;
  }
  const std::set<std::string> expected = {"turn-0/turn-0-item-0", "turn-0/turn-0-item-1", "turn-1/turn-1-item-0",
                                          "turn-1/turn-1-item-1", "turn-2/turn-2-item-0", "turn-2/turn-2-item-1"};
  EXPECT_EQ(seen, expected);
}

TYPED_TEST_P(ThreadStoreContract, HistoryTurnsTakeTheirStatusFromTheTurnEvents) {
  auto& store = *this->store_;
  const std::string id = "thread-st";
  this->create(id, 1);
  // Each of the four turns gets one message and then a different ending: completed, failed,
  // interrupted, or none at all. The item events are alike in all four, so the status can only
  // come from the turn events.
  this->run(store.append_event(id, turn_started(id, "done", at(10))));
  this->append_message(id, "done", "m1", 0, 11);
  this->run(store.append_event(id, turn_completed(id, "done", at(12), usage(5, 6), "stop")));
  this->run(store.append_event(id, turn_started(id, "broken", at(20))));
  this->append_message(id, "broken", "m2", 1, 21);
  this->run(store.append_event(id, turn_failed(id, "broken", at(22), "provider unavailable")));
  this->run(store.append_event(id, turn_started(id, "stopped", at(30))));
  this->append_message(id, "stopped", "m3", 2, 31);
  this->run(store.append_event(id, turn_interrupted(id, "stopped", at(32))));
  this->run(store.append_event(id, turn_started(id, "running", at(40))));
  this->append_message(id, "running", "m4", 3, 41);

  const auto page = this->run(store.read_history_page(id, thread::ThreadHistoryPageRequest{std::nullopt, 100, 1 << 20}));
  ASSERT_TRUE(page.has_value());
  std::map<std::string, thread::history::ThreadHistoryTurn> turns;
  for (const auto& turn : page->turns) turns.emplace(turn.turn_id, turn);
  // Fatal, because the `at` lookups below throw for a missing turn.
  ASSERT_EQ(turns.size(), 4u);
  using thread::history::ThreadHistoryTurnStatus;

  const auto& done = turns.at("done");
  EXPECT_EQ(done.status, ThreadHistoryTurnStatus::Completed);
  // The time of the completion event, not that of the last item, which is 11.
  EXPECT_EQ(done.completed_at, at(12));
  EXPECT_EQ(done.usage, usage(5, 6));
  EXPECT_EQ(done.finish_reason, "stop");
  EXPECT_EQ(done.error, std::nullopt);

  const auto& broken = turns.at("broken");
  EXPECT_EQ(broken.status, ThreadHistoryTurnStatus::Failed);
  // `completed_at` marks the end of a turn however it ended; failed and interrupted turns have it
  // as well.
  EXPECT_EQ(broken.completed_at, at(22));
  EXPECT_EQ(broken.error, "provider unavailable");

  EXPECT_EQ(turns.at("stopped").status, ThreadHistoryTurnStatus::Interrupted);
  EXPECT_EQ(turns.at("stopped").completed_at, at(32));

  const auto& running = turns.at("running");
  EXPECT_EQ(running.status, ThreadHistoryTurnStatus::InProgress);
  // Without an ending event there is no end time, yet the item written so far is already part of
  // the history.
  EXPECT_EQ(running.completed_at, std::nullopt);
  ASSERT_EQ(running.items.size(), 1u);
  EXPECT_EQ(thread::item_id(running.items[0]), "m4");
}

TYPED_TEST_P(ThreadStoreContract, HistoryCursorOfAnotherThreadFails) {
  this->create("thread-a", 1);
  this->create("thread-b", 2);
  // Two turns each, so that a first page of this size leaves something over and hands out a
  // cursor. Both threads get the same turn and item ids, so a cursor holding only a position or a
  // turn id would fit either; it has to be tied to its thread.
  this->append_turns("thread-a", 2, 1);
  this->append_turns("thread-b", 2, 1);
  const auto page_a = this->run(
      this->store_->read_history_page("thread-a", thread::ThreadHistoryPageRequest{std::nullopt, 1, 1 << 20}));
  ASSERT_TRUE(page_a.has_value());
  ASSERT_TRUE(page_a->before.has_value());

  EXPECT_THROW(this->run(this->store_->read_history_page("thread-b",
                                                         thread::ThreadHistoryPageRequest{page_a->before, 1, 1 << 20})),
               kelvo_base::Error);
  // The cursor still serves its own thread.
  EXPECT_NO_THROW(this->run(
      this->store_->read_history_page("thread-a", thread::ThreadHistoryPageRequest{page_a->before, 1, 1 << 20})));
}

TYPED_TEST_P(ThreadStoreContract, ConcurrentCallsLoseNothing) {
  constexpr int kTasks = 16;
  constexpr int kEventsPerTask = 4;
  const std::string id = "thread-c";
  this->create(id, 1);

  // Two lists, because a join handle's type includes the result of its task.
  std::vector<kelvo_base::JoinHandle<void>> appends;
  std::vector<kelvo_base::JoinHandle<thread::ThreadMetadata>> creates;
  for (int task = 0; task < kTasks; ++task) {
    for (int n = 0; n < kEventsPerTask; ++n) {
      events::EventEnvelope event = turn_started(id, "turn-" + std::to_string(task) + "-" + std::to_string(n), at(task));
      // Gives each event its own number from 0 to 63: task 3 with n 2 gets 3 * 4 + 2 = 14.
      event.seq = static_cast<std::uint64_t>(task * kEventsPerTask + n);
      // Spawned without waiting, so appends to the one log overlap with each other and with the
      // creation of other threads. No order between them is promised, and none is checked.
      appends.push_back(kelvo_base::spawn(this->runtime_, this->store_->append_event(id, std::move(event))));
    }
    appends.push_back(kelvo_base::spawn(
        this->runtime_,
        this->store_->append_extension_state(
            id, extension_state::ExtensionStateRecord{"ext", "key-" + std::to_string(task), extension_state::Global{},
                                                      1, nullptr})));
    creates.push_back(kelvo_base::spawn(
        this->runtime_, this->store_->create_thread(thread_metadata("other-" + std::to_string(task), at(task)))));
  }
  // All calls must have finished before the snapshot is read, or the counts below would depend on
  // timing.
  for (auto& handle : appends) handle.join_blocking();
  for (auto& handle : creates) handle.join_blocking();

  const std::optional<thread::ThreadSnapshot> snapshot = this->run(this->store_->load_thread(id));
  ASSERT_TRUE(snapshot.has_value());
  std::set<std::uint64_t> seqs;
  for (const events::EventEnvelope& event : snapshot->events) seqs.insert(event.seq);
  // Both checks are needed: the total of 64 would also hold if one event were lost and another
  // stored twice, but then only 63 distinct numbers would remain.
  EXPECT_EQ(snapshot->events.size(), static_cast<std::size_t>(kTasks * kEventsPerTask));
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kTasks * kEventsPerTask));
  EXPECT_EQ(snapshot->extension_states.size(), static_cast<std::size_t>(kTasks));
  // The 16 threads created alongside, plus the one that took the appends.
  EXPECT_EQ(this->listed_ids().size(), static_cast<std::size_t>(kTasks + 1));
}

// GoogleTest checks this list against the TYPED_TEST_P definitions, so a test that is added,
// renamed or removed above must be changed here too.
REGISTER_TYPED_TEST_SUITE_P(ThreadStoreContract, CreatedThreadLoadsBackAsStored,
                            UnknownThreadIsNothingRatherThanAnError, WorkspaceMustBeAnAbsolutePath,
                            IdsThatCannotNameASavedThreadChangeNothing, MutationCheckRefusesIdsNoSavedThreadMayBear,
                            UpdateReplacesTheMetadata, ListIsNewestFirstAndEqualsAnUnlimitedFirstPage,
                            PagesWalkEveryThreadOnceInListOrder, SnapshotHoldsTheLogsInOrderAndTheirTurns,
                            TurnsExceptOneLeaveOnlyThatTurnOut, KeptEventsAreTheSnapshotsInLogOrder,
                            ArchivedThreadRefusesChangesAndLeavesTheList, DeletedThreadIsGone,
                            HistoryPagesCoverEveryItemOnceNewestFirst, HistoryTurnsTakeTheirStatusFromTheTurnEvents,
                            HistoryCursorOfAnotherThreadFails, ConcurrentCallsLoseNothing);

}  // namespace kelvo_api::thread_store_testing
