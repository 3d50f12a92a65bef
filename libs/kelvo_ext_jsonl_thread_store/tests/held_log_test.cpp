// Appends keep a thread's logs open between records: what happens to a log
// under the store (another process appending, a file put in its place, cut
// shorter, removed, its folder moved away) is still seen by the next append.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/later_close.hpp"
#include "kelvo_base/spare_files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
using kelvo_api::events::EventEnvelope;

std::string line_of(const EventEnvelope& envelope) { return kelvo_base::to_json_string(envelope) + "\n"; }

std::size_t open_descriptors() {
  kelvo_base::wait_for_later_closes();
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What another process does to the log between two appends of this one,
// and what the log (at its path) holds after the second append.
struct Change {
  const char* name;
  std::function<void(const fs::path& log)> change;
  std::function<std::string(const std::string& first, const std::string& second)> expected;
};

TEST_F(StoreTest, TheNextAppendWritesTheLogNowAtThePath) {
  const std::string torn = R"({"event_id":"torn","se)";
  const std::vector<Change> changes = {
      {"replaced by a file whose last line is torn",
       [&](const fs::path& log) {
         const fs::path other = log.parent_path() / "other";
         append_raw(other, torn);
         fs::rename(other, log);
       },
       [&](const std::string&, const std::string& second) { return torn + "\n" + second; }},
      {"cut shorter, mid-line",
       [&](const fs::path& log) { fs::resize_file(log, 10); },
       [&](const std::string& first, const std::string& second) { return first.substr(0, 10) + "\n" + second; }},
      {"cut to nothing", [&](const fs::path& log) { fs::resize_file(log, 0); },
       [&](const std::string&, const std::string& second) { return second; }},
      {"removed", [&](const fs::path& log) { fs::remove(log); },
       [&](const std::string&, const std::string& second) { return second; }},
      {"torn by another appender", [&](const fs::path& log) { append_raw(log, torn); },
       [&](const std::string& first, const std::string& second) { return first + torn + "\n" + second; }},
  };
  int n = 0;
  for (const Change& change : changes) {
    const std::string id = "t" + std::to_string(++n);
    create(id);
    const auto first = turn_started(id, "u1", at(1));
    const auto second = turn_started(id, "u2", at(2));
    const fs::path log = thread_path(id) / "events.jsonl";
    run(store_->append_event(id, first));
    change.change(log);
    run(store_->append_event(id, second));
    EXPECT_EQ(read(log), change.expected(line_of(first), line_of(second))) << change.name;
  }
}

// The folder moved away whole (another process archived the thread, or a
// person moved it): the append is refused and nothing follows the folder.
TEST_F(StoreTest, AnAppendAfterTheFolderMovedAwayIsRefused) {
  const fs::path archived = dir_.path() / "home" / "archived_threads";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(archived);
  struct Move {
    std::string id;
    fs::path to;
    std::string message;
  };
  for (const Move& move : {Move{"t1", archived / "t1", "thread t1 has been archived"},
                           Move{"t2", elsewhere, "thread t2 does not exist"}}) {
    create(move.id);
    const auto first = turn_started(move.id, "u1", at(1));
    run(store_->append_event(move.id, first));
    run(store_->append_numbered_item_event(
        move.id, item_event(move.id, "u1", 1, at(1), th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}})));
    fs::rename(thread_path(move.id), move.to);

    EXPECT_EQ(failure(store_->append_event(move.id, turn_started(move.id, "u2", at(2)))), move.message);
    EXPECT_EQ(failure(store_->append_numbered_item_event(
                  move.id,
                  item_event(move.id, "u1", 2, at(2), th::ItemDelta{"m1", th::AgentMessageText{"y", std::nullopt}}))),
              move.message);
    EXPECT_EQ(read(move.to / "events.jsonl"), line_of(first)) << move.id;
    EXPECT_FALSE(fs::exists(thread_path(move.id)));
  }
}

// Another process (a terminal UI beside an `exec resume`) holds the log's
// lock while it writes a record in two pieces: this process's append, through
// the descriptor it keeps, waits for the whole record instead of taking it
// for a torn line.
TEST_F(StoreTest, AnAppendWaitsForTheLockOfAnotherProcess) {
  create("t1");
  const auto first = turn_started("t1", "u1", at(1));
  const auto second = turn_started("t1", "u2", at(2));
  const fs::path log = thread_path("t1") / "events.jsonl";
  run(store_->append_event("t1", first));

  const std::string theirs = line_of(turn_started("t1", "u9", at(9)));
  const std::string head = theirs.substr(0, 20);
  const std::string rest = theirs.substr(20);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::usleep(200 * 1000);
    if (::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) ::_exit(1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  run(store_->append_event("t1", second));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(log), line_of(first) + theirs + line_of(second));
}

// Two processes appending to one log at once: every record of each is one
// whole line, and the numbered log goes on after the other's numbers.
TEST_F(StoreTest, AppendsOfTwoProcessesInterleaveWholeLines) {
  create("t1");
  const fs::path log = thread_path("t1") / "events.jsonl";
  const fs::path items = thread_path("t1") / "item_events.jsonl";
  const auto delta = [](std::uint64_t seq) {
    return item_event("t1", "u1", seq, at(4), th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}});
  };
  run(store_->append_event("t1", turn_started("t1", "u0", at(0))));
  run(store_->append_numbered_item_event("t1", delta(1)));

  constexpr int kEach = 100;
  std::vector<std::string> theirs;
  std::vector<std::string> their_items;
  for (int i = 0; i < kEach; ++i) {
    theirs.push_back(line_of(turn_started("t1", "theirs-" + std::to_string(i), at(i))));
    // Numbered like ours: the later of two equal numbers takes the next one.
    their_items.push_back(kelvo_base::to_json_string(delta(static_cast<std::uint64_t>(i) + 2)) + "\n");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < kEach; ++i) {
      for (const auto& [path, text] : {std::pair{log, &theirs[i]}, std::pair{items, &their_items[i]}}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) ::_exit(1);
        ::close(fd);
      }
    }
    ::_exit(0);
  }
  std::vector<std::uint64_t> ours;
  for (int i = 0; i < kEach; ++i) {
    run(store_->append_event("t1", turn_started("t1", "ours-" + std::to_string(i), at(i))));
    ours.push_back(run(store_->append_numbered_item_event("t1", delta(static_cast<std::uint64_t>(i) + 2))));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->events.size(), 1u + 2 * kEach);
  int mine = 0;
  int other = 0;
  for (const EventEnvelope& envelope : snapshot->events) {
    const std::string turn = envelope.turn_id.value_or("");
    if (turn.starts_with("ours-")) {
      EXPECT_EQ(turn, "ours-" + std::to_string(mine++));
    } else if (turn.starts_with("theirs-")) {
      EXPECT_EQ(turn, "theirs-" + std::to_string(other++));
    }
  }
  EXPECT_EQ(mine, kEach);
  EXPECT_EQ(other, kEach);
  ASSERT_EQ(snapshot->item_events.size(), 1u + 2 * kEach);
  // Each of ours was stored above the number of the line before it.
  std::size_t next_ours = 0;
  for (std::size_t i = 1; i < snapshot->item_events.size(); ++i) {
    const std::uint64_t seq = snapshot->item_events[i].seq;
    if (next_ours < ours.size() && seq == ours[next_ours]) {
      EXPECT_GT(seq, snapshot->item_events[i - 1].seq);
      ++next_ours;
    }
  }
  EXPECT_EQ(next_ours, ours.size());
}

// A process that writes to many threads keeps only a few logs open (and a
// file made ahead for a few folders), and lets go of those of a thread it
// deletes or archives.
TEST_F(StoreTest, OnlyAFewLogsStayOpen) {
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "many" + std::to_string(i);
    create(id);
    run(store_->append_event(id, turn_started(id, "u1", at(1))));
  }
  kelvo_base::wait_for_spare_files();
  EXPECT_LE(open_descriptors(), before + 16 + kelvo_base::kSpareFolders);

  store::forget_held_logs();
  // Counted with what another thread's writes keep: the spare of the folder
  // every thread is in.
  create("a0");
  kelvo_base::wait_for_spare_files();
  const std::size_t settled = open_descriptors();
  for (const std::string id : {"a1", "a2"}) {
    create(id);
    run(store_->append_event(id, turn_started(id, "u1", at(1))));
  }
  EXPECT_GT(open_descriptors(), settled);
  ASSERT_TRUE(run(store_->delete_thread("a1")));
  ASSERT_TRUE(run(store_->archive_thread("a2")));
  kelvo_base::wait_for_spare_files();
  EXPECT_EQ(open_descriptors(), settled);
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
