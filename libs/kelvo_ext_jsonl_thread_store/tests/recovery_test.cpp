// What the store does with files a crash (or a person) left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/later_close.hpp"
#include "kelvo_base/spare_files.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_ext_jsonl_thread_store/store/index.hpp"
#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// A child process that takes the index lock, says so through a pipe, holds
// it for `hold_ms` and exits (which releases it).
pid_t hold_lock_in_child(const fs::path& root, int hold_ms) {
  fs::create_directories(root);
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open((root / "thread-index.lock").c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StoreTest, TornLastLineIsSkippedAndNeverJoinsTheNextRecord) {
  create("t1");
  const auto first = turn_started("t1", "u1", at(1));
  const auto second = turn_started("t1", "u2", at(2));
  run(store_->append_event("t1", first));
  append_raw(thread_path("t1") / "events.jsonl", R"({"event_id":"torn","se)");
  ASSERT_EQ(run(store_->load_thread("t1"))->events, std::vector<kelvo_api::events::EventEnvelope>{first});

  // The next append ends the torn line first; the torn text stays a bad
  // line of its own, skipped, and the new record reads back whole.
  run(store_->append_event("t1", second));
  EXPECT_THAT(read(thread_path("t1") / "events.jsonl"), HasSubstr("\"se\n{"));
  EXPECT_EQ(run(store_->load_thread("t1"))->events, (std::vector<kelvo_api::events::EventEnvelope>{first, second}));
  const auto page = run(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->turns.back().turn_id, "u2");
}

// A process whose metadata rewrite failed and that then ended left messages
// in the log after the file's time: they are counted once, as the log holds
// them whole, and not while their turn may still write its own count.
TEST_F(StoreTest, MessagesLoggedAfterTheMetadataAreCountedOnce) {
  using kelvo_api::transcript::AssistantMessage;
  using kelvo_api::transcript::UserMessage;
  kelvo_api::thread::ThreadMetadata metadata = thread_metadata("t1", at(10));
  metadata.message_count = 2;
  run(store_->create_thread(metadata));
  const fs::path log = thread_path("t1") / "events.jsonl";
  const auto line = [](const kelvo_api::events::EventEnvelope& envelope) {
    std::string text;
    kelvo_api::events::append_json(text, envelope);
    return text + "\n";
  };
  append_raw(log, line(transcript_item_appended("t1", "u1", at(8), UserMessage::from_text("counted"))));
  append_raw(log, line(transcript_item_appended("t1", "u2", at(12), UserMessage::from_text("missed"))));
  append_raw(log, "{\"event_id\":\"damaged\"\n");
  append_raw(log, line(transcript_item_appended("t1", "u2", at(13), AssistantMessage{kelvo_base::SharedText("missed too"), std::nullopt})));
  append_raw(log, line(turn_completed("t1", "u2", at(14))));
  append_raw(log, R"({"event_id":"torn","se)");

  const auto never = [](std::string_view) { return false; };
  run(store_->count_messages_missed_by_metadata("t1", [](std::string_view turn) { return turn == "u2"; }));
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->message_count, 2u) << "a live turn counts its own";

  for (int pass = 0; pass < 2; ++pass) {
    run(store_->count_messages_missed_by_metadata("t1", never));
    const auto counted = run(store_->load_thread_metadata("t1"));
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->message_count, 4u) << "pass " << pass;
    EXPECT_EQ(counted->updated_at, at(13));
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"t1"});
}

TEST_F(StoreTest, LeftoverDirtyMarkerMakesTheNextListingRebuild) {
  create("t1", 1);
  create("t2", 2);
  // A crash inside a transaction: the marker stays and the index is stale.
  write(root_ / "thread-index.dirty", "");
  write(root_ / "thread-index.json", R"({"version":1,"threads":[]})");
  EXPECT_EQ(listed(), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
  EXPECT_THAT(read(root_ / "thread-index.json"), HasSubstr("\"t2\""));
}

TEST_F(StoreTest, IndexOfAnotherVersionOrUnreadableIsRebuilt) {
  create("t1", 1);
  for (const char* text : {R"({"version":2,"threads":[]})", "{not json", ""}) {
    write(root_ / "thread-index.json", text);
    create("t2", 2);  // a transaction loads (and so rebuilds) the index first
    const auto index = store::load_thread_index(root_);
    ASSERT_TRUE(index.has_value()) << text;
    EXPECT_EQ(index->version, 1u);
    ASSERT_EQ(index->threads.size(), 2u) << text;
    EXPECT_EQ(index->threads[0].thread_id, "t2");
  }
}

TEST_F(StoreTest, DamagedMetadataIsKeptAsideAndRebuiltFromTheLogs) {
  create("good", 1);
  th::ThreadMetadata before = thread_metadata("t1", at(1));
  before.title = "named by hand";
  run(store_->create_thread(before));
  namespace tr = kelvo_api::transcript;
  for (const auto& envelope :
       {turn_started("t1", "u1", at(2)), transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("fix it")),
        transcript_item_appended("t1", "u1", at(4), tr::AssistantMessage{"fixed", std::nullopt}),
        turn_completed("t1", "u1", at(5))}) {
    run(store_->append_event("t1", envelope));
  }
  const fs::path path = thread_path("t1") / "metadata.json";
  const std::string whole = read(path);
  const std::size_t workspace_end = whole.find('\n', whole.find("\"workspace\"")) + 1;

  struct Damage {
    const char* name;
    std::string bytes;
    bool keeps_fields;  // the fields before the cut survive
  };
  const Damage damages[] = {
      {"empty", "", false},
      {"cut after the workspace", whole.substr(0, workspace_end + 10), true},
      {"cut mid-way", whole.substr(0, whole.size() / 2), true},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    fs::remove(thread_path("t1") / "metadata.json.corrupt");
    write(path, damage.bytes);

    EXPECT_EQ(listed(), (std::vector<std::string>{"t1", "good"}));
    EXPECT_EQ(read(thread_path("t1") / "metadata.json.corrupt"), damage.bytes);
    const th::ThreadMetadata rebuilt = kelvo_base::from_json_text<th::ThreadMetadata>(read(path));
    EXPECT_EQ(rebuilt.thread_id, "t1");
    EXPECT_EQ(rebuilt.message_count, 2u);
    EXPECT_EQ(rebuilt.created_at, at(2));  // the log's first event
    if (damage.keeps_fields) {
      EXPECT_EQ(rebuilt.workspace, before.workspace);
      EXPECT_EQ(rebuilt.title, before.title);
    } else {
      EXPECT_EQ(rebuilt.title, "fix it");  // the first user message
    }

    EXPECT_EQ(run(store_->load_thread_metadata("t1")), rebuilt);
    const auto snapshot = run(store_->load_thread("t1"));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->turns.size(), 1u);
  }

  // Damage found again is kept beside the first, not over it; the history
  // read mends the file as well.
  write(path, "{");
  const auto page = run(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->thread.thread_id, "t1");
  EXPECT_EQ(page->turns.size(), 1u);
  EXPECT_EQ(read(thread_path("t1") / "metadata.json.corrupt.2"), "{");
  EXPECT_EQ(read(thread_path("t1") / "metadata.json.corrupt"), damages[2].bytes);

  // Appending to a thread whose file is damaged rebuilds it and goes on.
  write(path, "");
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(6), tr::UserMessage::from_text("more"))));
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->message_count, 3u);
}

// A metadata file past its bound is never read: each way in rebuilds it
// from the logs and moves the file aside whole, beside any damage kept
// before.
TEST_F(StoreTest, OversizedMetadataIsMovedAsideUnreadAndRebuilt) {
  namespace tr = kelvo_api::transcript;
  run(store_->create_thread(thread_metadata("t1", at(1))));
  for (const auto& envelope :
       {turn_started("t1", "u1", at(2)), transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("fix it")),
        turn_completed("t1", "u1", at(4))}) {
    run(store_->append_event("t1", envelope));
  }
  const fs::path path = thread_path("t1") / "metadata.json";
  const auto oversized = static_cast<std::uintmax_t>(store::kMaxMetadataBytes) + 1;
  struct Way {
    const char* name;
    std::function<void()> go;
    std::uint32_t messages;  // counted afterwards
  };
  const Way ways[] = {
      {"load", [&] { EXPECT_EQ(run(store_->load_thread_metadata("t1"))->thread_id, "t1"); }, 1},
      {"history read",
       [&] {
         const auto page =
             run(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20}));
         ASSERT_TRUE(page.has_value());
         EXPECT_EQ(page->turns.size(), 1u);
       },
       1},
      {"append",
       [&] {
         run(store_->append_event("t1",
                                  transcript_item_appended("t1", "u2", at(5), tr::UserMessage::from_text("more"))));
       },
       2},
  };
  int kept = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    fs::resize_file(path, oversized);
    way.go();
    ++kept;
    const fs::path copy = path.string() + ".corrupt" + (kept == 1 ? "" : "." + std::to_string(kept));
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(fs::file_size(copy), oversized);
    const th::ThreadMetadata rebuilt = kelvo_base::from_json_text<th::ThreadMetadata>(read(path));
    EXPECT_EQ(rebuilt.thread_id, "t1");
    EXPECT_EQ(rebuilt.title, "fix it");
    EXPECT_EQ(rebuilt.message_count, way.messages);
  }
  // Damage of the usual kind afterwards is kept beside them.
  write(path, "{");
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->thread_id, "t1");
  EXPECT_EQ(read(path.string() + ".corrupt.4"), "{");
}

TEST_F(StoreTest, ErrorsAboutDamagedMetadataNameTheFile) {
  create("t1");
  const fs::path path = thread_path("t1") / "metadata.json";
  write(path, "");
  // Removal reads the file strictly (it must know the thread's workspace).
  EXPECT_THAT(failure(store_->delete_thread("t1")), StartsWith("thread metadata invalid for " + path.string() + ": "));
  EXPECT_TRUE(fs::exists(path));
  write(path, read(path) + R"({"thread_id":"other","workspace":"/w","created_at":"2026-01-01T00:00:00Z",)"
                            R"("updated_at":"2026-01-01T00:00:00Z","message_count":0})");
  EXPECT_EQ(failure(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20})),
            "history metadata thread id mismatch in " + path.string());
}

// What a kill between writing a temporary file and renaming it leaves.
TEST_F(StoreTest, OldTemporaryLeftoversAreRemovedWhenTheFolderIsWritten) {
  const fs::path dir = thread_path("t1");
  fs::create_directories(dir);
  const std::string uuid = "0f1e2d3c-4b5a-4697-8877-66554433aabb";
  const std::vector<fs::path> old_leftovers = {dir / (".metadata.json." + uuid + ".tmp"),
                                               root_ / (".thread-index.json." + uuid + ".tmp")};
  const std::vector<fs::path> kept = {
      dir / (".metadata.json.1f1e2d3c-4b5a-4697-8877-66554433aabb.tmp"),  // fresh: maybe a write in progress
      dir / ".metadata.json.tmp",                                          // not a name the store makes
      dir / ("metadata.json." + uuid + ".tmp"),
      root_ / "notes.tmp"};
  for (const auto& path : old_leftovers) write(path, "{");
  for (const auto& path : kept) write(path, "{");
  // Unmarked names (an older writer's, which did not lock) go once a day old.
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const auto& path : old_leftovers) fs::last_write_time(path, day_ago);
  for (const auto& path : {kept[1], kept[2], kept[3]}) fs::last_write_time(path, day_ago);

  create("t1");
  // The root is swept off the writer's path, on the blocking pool: give it
  // time (under load it may run after the create has returned).
  for (int i = 0; i < 10000 && fs::exists(old_leftovers[1]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& path : old_leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(StoreTest, StrayBytesAfterTheMetadataAreRepairedOnLoad) {
  th::ThreadMetadata metadata = create("t1");
  const fs::path path = thread_path("t1") / "metadata.json";
  const std::string clean = read(path);
  write(path, clean + "\n  \"message_count\": 0\n}");
  EXPECT_EQ(run(store_->load_thread_metadata("t1")), metadata);
  EXPECT_EQ(read(path), clean);
}

TEST_F(StoreTest, ThreadRemovedByHandIsDroppedFromTheListing) {
  create("t1", 1);
  create("t2", 2);
  fs::remove_all(thread_path("t1"));
  EXPECT_EQ(listed(), std::vector<std::string>{"t2"});
  ASSERT_EQ(store::load_thread_index(root_)->threads.size(), 1u);
}

TEST_F(StoreTest, RebuildSkipsWhatIsNotAThread) {
  create("t1");
  fs::create_directories(root_ / "discovery-state");
  write(root_ / "discovery-state" / "metadata.json", read(thread_path("t1") / "metadata.json"));
  fs::create_directories(root_ / "no-metadata");
  write(root_ / "plain-file", "x");
  fs::create_directory_symlink(thread_path("t1"), root_ / "link");
  const store::ThreadIndex index = store::rebuild_thread_index(root_);
  ASSERT_EQ(index.threads.size(), 1u);
  EXPECT_EQ(index.threads[0].thread_id, "t1");
}

// The discovery's folder beside the threads is never read or written as
// one, even with a thread's files in it (`exec resume discovery-state` ran a
// turn into it).
TEST_F(StoreTest, TheDiscoveryFolderIsNeverAThread) {
  create("t1");
  run(store_->append_event("t1", turn_started("t1", "u1", at(1))));
  const fs::path reserved = root_ / "discovery-state";
  fs::create_directories(reserved);
  for (const char* name : {"metadata.json", "events.jsonl"}) write(reserved / name, read(thread_path("t1") / name));
  const std::string events = read(reserved / "events.jsonl");

  EXPECT_FALSE(run(store_->load_thread("discovery-state")));
  EXPECT_FALSE(run(store_->load_thread_metadata("discovery-state")));
  EXPECT_EQ(failure(store_->append_event("discovery-state", turn_started("discovery-state", "u2", at(2)))),
            "reserved thread directory");
  EXPECT_EQ(failure(store_->create_thread(thread_metadata("discovery-state", at(2)))), "reserved thread directory");
  EXPECT_EQ(read(reserved / "events.jsonl"), events);
}

// Each rewrite lets go of the file it replaced off the writer's thread:
// every such descriptor is closed in the end, and a FIFO put in the file's
// place is replaced without being opened.
TEST_F(StoreTest, RewritesLeaveNoDescriptorBehind) {
  create("t1");
  // Each open descriptor as its number and what it names.
  const auto open_files = [] {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code unreadable;
      files.insert(entry.path().filename().string() + " " + fs::read_symlink(entry.path(), unreadable).string());
    }
    return files;
  };
  const auto descriptors = [&] { return open_files().size(); };
  // A folder's spare file is made by a thread of its own after the first
  // write there and then kept open: it is counted once it is made.
  kelvo_base::wait_for_spare_files();
  kelvo_base::wait_for_later_closes();
  const std::set<std::string> open_before = open_files();
  const std::size_t before = open_before.size();
  // A failure names what was opened since.
  const auto opened_since = [&] {
    std::string text;
    for (const std::string& file : open_files()) {
      if (!open_before.contains(file)) text += "\n  " + file;
    }
    return text;
  };
  // The store's own writers may hand a replaced file over just after the
  // call returns: its close is waited for a while, a kept one never comes.
  const auto closed_within = [&] {
    for (int i = 0; i < 500; ++i) {
      kelvo_base::wait_for_spare_files();
      kelvo_base::wait_for_later_closes();
      if (descriptors() <= before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  for (int i = 2; i < 60; ++i) run(store_->update_thread_metadata(thread_metadata("t1", at(i))));
  // At most as many: a log the creation left open may have been closed
  // since, while a rewrite that kept one would add 58.
  EXPECT_TRUE(closed_within()) << descriptors() << " descriptors, " << before << " before; opened since:"
                               << opened_since();

  const fs::path metadata = thread_path("t1") / "metadata.json";
  fs::remove(metadata);
  ASSERT_EQ(::mkfifo(metadata.c_str(), 0600), 0);
  run(store_->update_thread_metadata(thread_metadata("t1", at(60))));
  EXPECT_TRUE(fs::is_regular_file(metadata));
  EXPECT_TRUE(closed_within()) << descriptors() << " descriptors, " << before << " before; opened since:"
                               << opened_since();
}

TEST_F(StoreTest, LockHeldByAnotherProcessDelaysATransaction) {
  const pid_t child = hold_lock_in_child(root_, 200);
  const th::ThreadMetadata created = create("t1");
  EXPECT_EQ(run(store_->load_thread_metadata("t1")), created);
  reap(child);
}

TEST_F(StoreTest, LockHeldPastTheTimeOutFailsWithoutTouchingFiles) {
  const pid_t child = hold_lock_in_child(root_, 400);
  const std::string message = failure(store::acquire_thread_index_lock(root_, std::chrono::milliseconds(50)));
  EXPECT_EQ(message, "timed out waiting for thread index lock " + (root_ / "thread-index.lock").string());
  reap(child);
  EXPECT_FALSE(fs::exists(root_ / "thread-index.json"));
}

// The tasks, each spawned at once, joined in order: each one's failure
// message, or "" for success.
kelvo_base::Task<std::vector<std::string>> run_at_once(std::vector<kelvo_base::Task<void>> tasks) {
  std::vector<kelvo_base::JoinHandle<void>> handles;
  for (auto& task : tasks) handles.push_back(kelvo_base::spawn(std::move(task)));
  std::vector<std::string> failures;
  for (auto& handle : handles) {
    try {
      co_await handle.join();
      failures.emplace_back();
    } catch (const std::exception& error) {
      failures.emplace_back(error.what());
    }
  }
  co_return failures;
}

// Transactions of one process that wait while the lock is held go in
// together once it is free: each as its own step, in order, with one index
// rewrite after them; one that fails fails alone and leaves the marker.
TEST_F(StoreTest, TransactionsWaitingForTheLockShareItsNextTurn) {
  create("t0");
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> order;
    std::set<ino_t> indexes;  // the index files the operations ran beside
  };
  auto seen = std::make_shared<Seen>();
  const pid_t child = hold_lock_in_child(root_, 300);
  std::vector<kelvo_base::Task<void>> tasks;
  for (int i = 1; i <= 8; ++i) {
    std::function<store::ThreadIndexChange()> operation = [this, seen, i]() -> store::ThreadIndexChange {
      struct stat st {};
      EXPECT_EQ(::stat((root_ / "thread-index.json").c_str(), &st), 0);
      std::lock_guard lock(seen->mutex);
      seen->order.push_back("t" + std::to_string(i));
      seen->indexes.insert(st.st_ino);
      if (i == 5) throw kelvo_base::Error("operation five fails");
      return store::IndexUpsert{{"t" + std::to_string(i), at(10 + i)}};
    };
    tasks.push_back(store::mutate_thread_index(root_, std::move(operation), store::TransactionWeight::Light));
  }
  const std::vector<std::string> failures = run(run_at_once(std::move(tasks)));
  reap(child);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(failures[static_cast<std::size_t>(i - 1)], i == 5 ? "operation five fails" : "") << i;
  }
  EXPECT_LE(seen->indexes.size(), 2u) << "the waiting transactions share a rewrite";
  EXPECT_EQ(seen->order.size(), 8u);
  EXPECT_TRUE(fs::exists(root_ / "thread-index.dirty")) << "the failed step leaves the marker";
  const auto index = store::load_thread_index(root_);
  ASSERT_TRUE(index.has_value());
  std::vector<std::string> ids;
  for (const auto& entry : index->threads) ids.push_back(entry.thread_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t8", "t7", "t6", "t4", "t3", "t2", "t1", "t0"}));
  // The next transaction rebuilds from the folders (t0 alone has one).
  create("t9", 30);
  EXPECT_EQ(listed(), (std::vector<std::string>{"t9", "t0"}));
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
}

// A writer killed between a thread's metadata and the index (the marker is
// a second name of the lock file): the next listing sees the marker,
// rebuilds the index with the thread, and only the marker goes.
TEST_F(StoreTest, AWriterKilledBeforeTheIndexLeavesAMarkerThatRebuildsIt) {
  create("t1");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int lock = ::open((root_ / "thread-index.lock").c_str(), O_RDWR);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
    try {
      store::mark_thread_index_dirty(root_);
      store::write_metadata_file(thread_path("t2") / "metadata.json", thread_metadata("t2", at(9)));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);  // killed before the index was written
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(root_ / "thread-index.dirty"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "thread-index.lock"));
  EXPECT_EQ(fs::file_size(root_ / "thread-index.lock"), 0u);
  EXPECT_EQ(fs::hard_link_count(root_ / "thread-index.lock"), 1u);
  create("t3");
  EXPECT_EQ(listed(), (std::vector<std::string>{"t2", "t3", "t1"}));
}

// Where the lock file cannot take a second name, the marker is a file of its
// own.
TEST_F(StoreTest, TheMarkerIsAFileOfItsOwnWithoutTheLockFile) {
  fs::create_directories(root_);
  store::mark_thread_index_dirty(root_);
  EXPECT_TRUE(fs::is_regular_file(root_ / "thread-index.dirty"));
  EXPECT_FALSE(fs::exists(root_ / "thread-index.lock"));
  store::mark_thread_index_dirty(root_);  // already marked
  store::clear_thread_index_dirty(root_);
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
}

TEST_F(StoreTest, FailedTransactionLeavesTheMarkerForTheNextReader) {
  create("t1");
  fs::create_directories(dir_.path() / "home" / "archived_threads" / "t2");
  EXPECT_EQ(failure(store_->create_thread(thread_metadata("t2", at(5)))), "thread t2 has been archived");
  EXPECT_FALSE(fs::exists(thread_path("t2") / "metadata.json"));
  EXPECT_TRUE(fs::exists(root_ / "thread-index.dirty"));
  EXPECT_EQ(listed(), std::vector<std::string>{"t1"});
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
}

// A log line cut short (a crash mid-append, then later appends after it), a
// line of garbage, or a torn last line, in each of the three logs: the plain
// reads and the quick ones (the turn fold, which passes over other events'
// lines unparsed; the item marks; the kept extension states) give the same
// records and the same warnings. A damaged complete line of the event or
// item log is skipped with one warning naming it, a torn last line is left
// out silently; the extension state log warns and counts both.
TEST_F(StoreTest, DamagedLinesReadAlikeByThePlainAndTheQuickReads) {
  using kelvo_api::extension_state::ExtensionStateRecord;
  enum class Log { Events, Items, States };
  enum class Damage { CutShort, Garbage, TornLast };
  struct Case {
    const char* name;
    Log log;
    int line;  // 1-based, of the sound log
    Damage damage;
  };
  // Event log lines: 1 turn started, 2 another event, 3 transcript item, 4 turn completed.
  const std::vector<Case> cases = {
      {"another event's line cut short", Log::Events, 2, Damage::CutShort},
      {"a turn line cut short", Log::Events, 3, Damage::CutShort},
      {"garbage among events", Log::Events, 2, Damage::Garbage},
      {"another event's line torn last", Log::Events, 2, Damage::TornLast},
      {"a turn line torn last", Log::Events, 4, Damage::TornLast},
      {"an item line cut short", Log::Items, 1, Damage::CutShort},
      {"garbage among items", Log::Items, 1, Damage::Garbage},
      {"an item line torn last", Log::Items, 2, Damage::TornLast},
      {"a state line cut short", Log::States, 1, Damage::CutShort},
      {"a state line torn last", Log::States, 2, Damage::TornLast},
  };
  const auto captured = [](const auto& read) {
    store::forget_cached_logs();
    ::testing::internal::CaptureStderr();
    auto got = read();
    return std::make_pair(std::move(got), ::testing::internal::GetCapturedStderr());
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++made);
    create(id);
    run(store_->append_event(id, turn_started(id, "u1", at(2))));
    // A streamed inference event in the writer's form, as most of a long log is.
    append_raw(thread_path(id) / "events.jsonl",
               R"({"event_id":"e2","seq":2,"timestamp":"1970-01-01T00:00:03Z","source":"Provider",)"
               R"("kind":"inference.event_received","thread_id":")" + id +
                   R"(","turn_id":"u1","event":{"InferenceEventReceived":)"
               R"({"thread_id":")" + id + R"(","turn_id":"u1","event":{"MessageDelta":{"text":"hello"}},)"
               R"("timestamp":"1970-01-01T00:00:03Z"}}})"
               "\n");
    run(store_->append_event(
        id, transcript_item_appended(id, "u1", at(4), kelvo_api::transcript::UserMessage::from_text("hi"))));
    run(store_->append_event(id, turn_completed(id, "u1", at(5))));
    for (std::uint64_t seq : {1u, 2u}) {
      const th::AgentMessage message{"m" + std::to_string(seq), "x", std::nullopt, th::ThreadItemStatus::InProgress};
      run(store_->append_item_event(id, item_event(id, "u1", seq, at(4), th::ItemStarted{message})));
    }
    for (std::int64_t n : {1, 2}) {
      run(store_->append_extension_state(id, ExtensionStateRecord{"ext", "k" + std::to_string(n),
                                                                  kelvo_api::extension_state::Global{}, 1,
                                                                  kelvo_base::Json(n)}));
    }
    const fs::path log = thread_path(id) / (c.log == Log::Events  ? "events.jsonl"
                                            : c.log == Log::Items ? "item_events.jsonl"
                                                                  : "extension_state.jsonl");
    std::vector<std::string> lines;
    {
      std::string text = read(log);
      for (std::size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        lines.push_back(text.substr(at, next - at));
      }
    }
    ASSERT_GE(lines.size(), static_cast<std::size_t>(c.line));
    std::string& line = lines[c.line - 1];
    // Cut past the payload's tag: the line's start is the writer's.
    const std::string cut = line.substr(0, line.size() - 12);
    std::string damaged;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.damage == Damage::TornLast && i + 1 == static_cast<std::size_t>(c.line)) continue;
      if (static_cast<int>(i) + 1 == c.line) {
        damaged += (c.damage == Damage::CutShort ? cut : "garbage") + "\n";
      } else {
        damaged += lines[i] + "\n";
      }
    }
    if (c.damage == Damage::TornLast) damaged += cut;
    write(log, damaged);
    const bool torn = c.damage == Damage::TornLast;
    // The line the damage stands on in the damaged log.
    const std::string where = log.string() + ":" + std::to_string(torn ? lines.size() : c.line) + ": ";

    // The event log: read whole (plain, and the kept records), and folded.
    const auto [events, events_err] = captured([&] { return store::load_events(root_, id); });
    const auto [kept_events, kept_events_err] =
        captured([&] { return store::cached_events(thread_path(id) / "events.jsonl"); });
    const auto [folded, folded_err] = captured([&] { return run(store_->load_turns_except(id, "none")); });
    EXPECT_EQ(kept_events, events);
    EXPECT_EQ(kept_events_err, events_err);
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(*folded, th::projection::project_turns_from_events(id, events));
    EXPECT_EQ(folded_err, events_err);
    // The item log: its records, and their marks alone.
    const auto [items, items_err] =
        captured([&] { return store::cached_item_events(thread_path(id) / "item_events.jsonl"); });
    const auto [marks, marks_err] =
        captured([&] { return store::cached_item_marks(thread_path(id) / "item_events.jsonl"); });
    std::vector<th::ItemEventMark> expected_marks;
    for (const auto& item : items) expected_marks.push_back(th::item_event_mark(item));
    EXPECT_EQ(marks, expected_marks);
    EXPECT_EQ(marks_err, items_err);
    // The extension states: read whole twice, then kept.
    store::forget_cached_logs();
    std::vector<std::pair<std::vector<ExtensionStateRecord>, std::string>> states;
    for (int read = 0; read < 4; ++read) {
      ::testing::internal::CaptureStderr();
      auto got = run(store_->load_extension_states(id));
      states.emplace_back(std::move(got), ::testing::internal::GetCapturedStderr());
    }
    for (const auto& later : states) {
      EXPECT_EQ(later.first, states.front().first);
      EXPECT_EQ(later.second, states.front().second);
    }

    // What each log must give.
    const std::string all_err = events_err + items_err + states.front().second;
    if (c.log == Log::States) {
      EXPECT_THAT(all_err, HasSubstr("warning: skipped malformed extension state record in " + where));
      ASSERT_EQ(states.front().first.size(), 2u);
      EXPECT_EQ(states.front().first.back().key, "turn_lifecycle_corruption");
    } else if (torn) {
      EXPECT_EQ(all_err, "");
    } else {
      const std::string label = c.log == Log::Events ? "event" : "item event";
      EXPECT_THAT(all_err, StartsWith("warning: skipped unreadable " + label + " record in " + where));
      EXPECT_EQ(std::count(all_err.begin(), all_err.end(), '\n'), 1) << all_err;
    }
    if (c.log == Log::Events) {
      EXPECT_EQ(events.size(), 3u);
    } else {
      EXPECT_EQ(events.size(), 4u);
    }
    EXPECT_EQ(items.size(), c.log == Log::Items ? 1u : 2u);
    ASSERT_EQ(folded->size(), 1u);
    // Only the transcript item's own line carries the turn's one item.
    EXPECT_EQ(folded->front().items.size(), c.log == Log::Events && c.line == 3 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
