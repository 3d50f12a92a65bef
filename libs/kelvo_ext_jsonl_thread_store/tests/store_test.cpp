#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <functional>
#include <future>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/thread_title.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_projection_where.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/line_edit.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
namespace tr = kelvo_api::transcript;
using ::testing::HasSubstr;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Conversations hold file contents, command output and sometimes keys.
TEST_F(StoreTest, EverythingTheStoreMakesIsPrivateWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  create("t1");
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("hi"))));
  run(store_->append_item_event("t1", item_event("t1", "u1", 0, at(4), th::ItemStarted{th::AgentMessage{
                                                                          "m1", "x", std::nullopt,
                                                                          th::ThreadItemStatus::InProgress}})));
  run(store_->append_extension_state("t1", kelvo_api::extension_state::ExtensionStateRecord{}));
  (void)run(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20}));
  ::umask(previous);

  std::vector<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "home")) {
    const fs::path& path = entry.path();
    seen.push_back(path.filename().string());
    EXPECT_EQ(mode_of(path), entry.is_directory() ? 0700u : 0600u) << path;
  }
  for (const char* name : {"threads", "t1", "metadata.json", "events.jsonl", "item_events.jsonl",
                           "extension_state.jsonl", "history.sqlite", "thread-index.json", "thread-index.lock"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
  }
}

// The lines are written from the records themselves: each must be the
// record's JSON text exactly.
TEST_F(StoreTest, LogLinesAreTheRecordsJsonText) {
  create("t1");
  const std::string text = std::string(70000, 'a') + "\"\\\n\x01 \xc3\xa9 end";
  const auto appended = transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text(text));
  run(store_->append_event("t1", appended));
  // A short record after a long one is exactly its own text too.
  const auto ended = turn_completed("t1", "u1", at(6), usage(1, 2), "stop");
  run(store_->append_event("t1", ended));
  const auto started = item_event("t1", "u1", 0, at(4), th::ItemStarted{th::UserMessage{"m1", text, {}, std::nullopt}});
  const auto completed = item_event("t1", "u1", 1, at(5), th::ItemCompleted{th::ToolExecution{
                                                      "c1", "c1", "read_file", th::ThreadItemStatus::Failed,
                                                      kelvo_base::Json{{"path", "a"}, {"n", 2.5}}, std::nullopt, text, std::nullopt}});
  run(store_->append_item_event("t1", started));
  run(store_->append_item_event("t1", completed));
  const std::string events = read(thread_path("t1") / "events.jsonl");
  const std::string lines = kelvo_base::to_json_string(appended) + "\n" + kelvo_base::to_json_string(ended) + "\n";
  EXPECT_TRUE(events == lines || events.ends_with("\n" + lines)) << events.substr(0, 200);
  EXPECT_EQ(read(thread_path("t1") / "item_events.jsonl"),
            kelvo_base::to_json_string(started) + "\n" + kelvo_base::to_json_string(completed) + "\n");
  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->item_events.size(), 2u);
  EXPECT_EQ(snapshot->item_events[0], started);
  EXPECT_EQ(snapshot->item_events[1], completed);
}

TEST_F(StoreTest, FilesThatExistKeepTheirMode) {
  create("t1");
  fs::permissions(thread_path("t1") / "metadata.json", fs::perms(0640));
  fs::permissions(root_ / "thread-index.json", fs::perms(0644));
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  fs::permissions(thread_path("t1") / "events.jsonl", fs::perms(0644));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("hi"))));
  EXPECT_EQ(mode_of(thread_path("t1") / "metadata.json"), 0640u);
  EXPECT_EQ(mode_of(thread_path("t1") / "events.jsonl"), 0644u);
  EXPECT_EQ(mode_of(root_ / "thread-index.json"), 0644u);
}

// Another process appends to the same thread: its item events were numbered
// from the same point. A record numbered behind the log takes the next
// number, one torn by a crash gets its line ended, and no line is empty.
TEST_F(StoreTest, ItemEventsNumberedBehindTheLogTakeTheNextNumber) {
  create("t1");
  const auto delta = [](std::uint64_t seq) {
    return item_event("t1", "u1", seq, at(4), th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}});
  };
  // `seq` as stored under the number `as`.
  const auto stored = [&](std::uint64_t seq, std::uint64_t as) {
    auto event = delta(seq);
    event.seq = as;
    return kelvo_base::to_json_string(event) + "\n";
  };
  const fs::path log = thread_path("t1") / "item_events.jsonl";
  const auto append_raw = [&](const std::string& text) {
    std::FILE* file = std::fopen(log.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  };
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", delta(1))), 1u);
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", delta(2))), 2u);
  append_raw(kelvo_base::to_json_string(delta(7)) + "\n");  // the other process
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", delta(3))), 8u);
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", delta(9))), 9u);  // ahead: kept
  append_raw(kelvo_base::to_json_string(delta(12)).substr(0, 20));       // a crash mid-line
  run(store_->append_item_event("t1", delta(10)));
  EXPECT_EQ(read(log), stored(1, 1) + stored(2, 2) + stored(7, 7) + stored(3, 8) + stored(9, 9) +
                           kelvo_base::to_json_string(delta(12)).substr(0, 20) + "\n" + stored(10, 13));
  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot);
  std::vector<std::uint64_t> seqs;
  for (const auto& event : snapshot->item_events) seqs.push_back(event.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 7, 8, 9, 13}));
}

// Several item events of one envelope go down together, in order, each
// numbered above the one before it as a lone append would number it.
TEST_F(StoreTest, SeveralItemEventsAreStoredInOrderInOneAppend) {
  create("t1");
  const auto delta = [](std::uint64_t seq, std::string text) {
    return item_event("t1", "u1", seq, at(4), th::ItemDelta{"m1", th::AgentMessageText{std::move(text), std::nullopt}});
  };
  const auto stored = [&](std::uint64_t seq, std::string text, std::uint64_t as) {
    auto event = delta(seq, std::move(text));
    event.seq = as;
    return kelvo_base::to_json_string(event) + "\n";
  };
  const fs::path log = thread_path("t1") / "item_events.jsonl";
  const auto batch = [&](std::vector<th::ThreadItemEvent> events) {
    return run(store_->append_numbered_item_events("t1", std::move(events)));
  };
  using Seqs = std::vector<std::uint64_t>;
  EXPECT_EQ(batch({delta(1, "a"), delta(2, "b")}), (Seqs{1, 2}));
  EXPECT_EQ(batch({}), Seqs{});
  append_raw(log, kelvo_base::to_json_string(delta(7, "theirs")) + "\n");  // another process
  EXPECT_EQ(batch({delta(3, "c"), delta(4, "d")}), (Seqs{8, 9}));
  EXPECT_EQ(batch({delta(20, "e"), delta(20, "f")}), (Seqs{20, 21})) << "ahead: kept, then above it";
  append_raw(log, kelvo_base::to_json_string(delta(30, "torn")).substr(0, 20));  // a crash mid-line
  EXPECT_EQ(batch({delta(22, "g"), delta(23, "h")}), (Seqs{31, 32})) << "above the torn line's number";
  EXPECT_EQ(read(log), stored(1, "a", 1) + stored(2, "b", 2) + stored(7, "theirs", 7) + stored(3, "c", 8) +
                           stored(4, "d", 9) + stored(20, "e", 20) + stored(20, "f", 21) +
                           kelvo_base::to_json_string(delta(30, "torn")).substr(0, 20) + "\n" + stored(22, "g", 31) +
                           stored(23, "h", 32));
  // A lone append goes on after the batch.
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", delta(5, "i"))), 33u);
  EXPECT_EQ(failure(store_->append_numbered_item_events("none", {delta(1, "x")})), "thread none does not exist");
}

TEST_F(StoreTest, ExtensionRegistersTheFactoryAndTouchesNoFile) {
  JsonlThreadStoreExtension extension(root_);
  const auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-jsonl-thread-store");
  EXPECT_EQ(manifest.name, "JSONL Thread Store");
  EXPECT_EQ(manifest.description, "Append-only JSONL thread persistence");
  ASSERT_EQ(manifest.provides.size(), 1u);
  EXPECT_EQ(manifest.provides[0].id, "jsonl-thread-store");
  ASSERT_EQ(manifest.required_capabilities.size(), 1u);
  EXPECT_EQ(manifest.required_capabilities[0].id, "fs.readwrite.kelvo-home");

  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  const auto registry = std::move(builder).build();
  ASSERT_EQ(registry->services().thread_store_factories.size(), 1u);
  const auto store = registry->services().thread_store_factories[0]->create();
  EXPECT_EQ(store->id(), "jsonl-thread-store");
  EXPECT_EQ(store->local_thread_root(), root_);
  EXPECT_FALSE(store->context_artifact_store().has_value());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(default_thread_root("/data"), fs::path("/data/threads"));
}

TEST_F(StoreTest, MetadataIsPrettyJsonWrittenThroughARename) {
  th::ThreadMetadata metadata = thread_metadata("t1", kelvo_base::parse_rfc3339("2025-03-01T10:04:05Z"));
  metadata.title = "First";
  run(store_->create_thread(metadata));
  metadata.title = "Second";
  run(store_->update_thread_metadata(metadata));

  EXPECT_EQ(read(thread_path("t1") / "metadata.json"),
            "{\n  \"thread_id\": \"t1\",\n  \"title\": \"Second\",\n  \"workspace\": \"/workspaces/t1\",\n"
            "  \"provider\": null,\n  \"model\": null,\n  \"created_at\": \"2025-03-01T10:04:05Z\",\n"
            "  \"updated_at\": \"2025-03-01T10:04:05Z\",\n  \"message_count\": 0\n}");
  EXPECT_EQ(names_in(thread_path("t1")), std::vector<std::string>{"metadata.json"});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"t1", "thread-index.json", "thread-index.lock"}));
  EXPECT_THAT(read(root_ / "thread-index.json"), HasSubstr("\"updatedAt\": [\n        2025,\n        60,\n        10,"));
}

TEST_F(StoreTest, ConcurrentMetadataChangesAreAllKept) {
  create("t1");
  std::vector<kelvo_base::JoinHandle<std::optional<th::ThreadMetadata>>> changes;
  for (int i = 0; i < 16; ++i) {
    changes.push_back(kelvo_base::spawn(
        runtime_, store_->modify_thread_metadata("t1", [](th::ThreadMetadata& m) { ++m.message_count; })));
  }
  for (auto& change : changes) change.join_blocking();
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->message_count, 16u);
  EXPECT_EQ(run(store_->modify_thread_metadata("ghost", [](th::ThreadMetadata&) {})), std::nullopt);
}

TEST_F(StoreTest, AppendsNeverCreateAThread) {
  EXPECT_EQ(failure(store_->append_event("ghost", turn_started("ghost", "u", at(1)))), "thread ghost does not exist");
  EXPECT_FALSE(fs::exists(thread_path("ghost")));
}

// Stores on other roots may hold threads of the same id: each append goes
// to its own store's thread, and a thread one store holds is no thread of
// the other's.
TEST_F(StoreTest, StoresOnOtherRootsKeepTheirOwnThreads) {
  const fs::path other_root = dir_.path() / "other" / "threads";
  const auto other = make_thread_store(other_root);
  create("t1");
  run(store_->append_event("t1", turn_started("t1", "mine", at(2))));
  EXPECT_EQ(failure(other->append_event("t1", turn_started("t1", "theirs", at(3)))), "thread t1 does not exist");
  EXPECT_FALSE(fs::exists(other_root / "t1"));
  run(other->create_thread(thread_metadata("t1", at(4))));
  run(other->append_event("t1", turn_started("t1", "theirs", at(5))));
  run(store_->append_event("t1", turn_started("t1", "mine-2", at(6))));
  const auto turn_ids = [this](JsonlThreadStore& store) {
    const auto snapshot = run(store.load_thread("t1"));
    std::vector<std::string> ids;
    for (const auto& event : snapshot->events) ids.push_back(event.turn_id.value_or(""));
    return ids;
  };
  EXPECT_EQ(turn_ids(*store_), (std::vector<std::string>{"mine", "mine-2"}));
  EXPECT_EQ(turn_ids(*other), std::vector<std::string>{"theirs"});
  // An id no thread can have stays refused however often it is tried.
  for (int i = 0; i < 2; ++i) EXPECT_NE(failure(store_->append_event("../t1", turn_started("t1", "x", at(7)))), "");
}

TEST_F(StoreTest, TitlesComeFromTheFirstUserMessage) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  const std::string seventy_two(72, 'x');
  const Case cases[] = {
      {seventy_two, seventy_two},
      {seventy_two + "y", std::string(69, 'x') + "..."},
      {seventy_two + "  \n", seventy_two},
      {std::string(71, 'x') + " y", std::string(69, 'x') + "..."},
      {"  hello\n   world ", "hello world"},
      {" \n\t ", std::nullopt},
      {std::string(70, 'e') + "\xc3\xa9\xc3\xa9\xc3\xa9", std::string(69, 'e') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvo_api::title_from_user_text(c.text), c.title) << c.text;
}

TEST_F(StoreTest, TranscriptItemsAdvanceTheMetadata) {
  th::ThreadMetadata metadata = thread_metadata("t1", at(1));
  metadata.title = "  ";
  metadata.message_count = 0xFFFFFFFE;
  run(store_->create_thread(metadata));
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("fix  it"))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(4), tr::AssistantMessage{"done", {}})));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(5), std::nullopt)));

  const auto loaded = run(store_->load_thread_metadata("t1"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->title, "fix it");
  EXPECT_EQ(loaded->message_count, 0xFFFFFFFFu) << "saturates";
  EXPECT_GT(loaded->updated_at, at(5)) << "set to the time of the append";
}

// The store's clock for one test; what the store noted under it is
// forgotten at the end.
struct StoreClockScope {
  explicit StoreClockScope(std::shared_ptr<const kelvo_base::Clock> clock)
      : previous(kelvo_base::set_default_clock(std::move(clock))) {}
  ~StoreClockScope() {
    kelvo_base::set_default_clock(previous);
    store::forget_unwritten_metadata();
  }
  StoreClockScope(const StoreClockScope&) = delete;
  StoreClockScope& operator=(const StoreClockScope&) = delete;
  std::shared_ptr<const kelvo_base::Clock> previous;
};

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

th::ThreadMetadata stored_metadata(const fs::path& path) {
  return kelvo_base::from_json_text<th::ThreadMetadata>(kelvo_base::read_file(path));
}

// metadata.json and the index are written at once for a turn's prompt (a
// title, a count, the newest thread) and with the next write for the other
// items, answers included (at the latest the turn's end, or a second after
// the last write); this process reads the later time and count meanwhile. A
// process gone before that write leaves the time of its last write, the
// prompts' counts and every title.
TEST_F(StoreTest, ItemsThatChangeOnlyTheTimeAreWrittenWithTheNextWrite) {
  auto clock = std::make_shared<kelvo_base::ManualClock>(at(100));
  const StoreClockScope scope(clock);

  create("t1");
  const fs::path metadata_path = thread_path("t1") / "metadata.json";
  const auto stored = [&] { return stored_metadata(metadata_path); };
  const auto append_item = [&](const std::string& turn, std::int64_t t, const tr::TranscriptItem& item) {
    run(store_->append_event("t1", transcript_item_appended("t1", turn, at(t), item)));
  };
  const tr::TranscriptItem call = tr::ToolCallRecord{"c1", "shell", "{}"};
  const tr::TranscriptItem result = tr::ToolResultRecord{"c1", "shell", "ok", std::nullopt, false};
  const tr::TranscriptItem segment = tr::ProviderMetadata{kelvo_base::Json{{"kind", "segment"}}};

  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  append_item("u1", 3, tr::UserMessage::from_text("first"));
  EXPECT_EQ(stored().message_count, 1u);
  EXPECT_EQ(stored().updated_at, at(100));
  const ino_t metadata_inode = inode(metadata_path);
  const ino_t index_inode = inode(root_ / "thread-index.json");

  clock->advance(std::chrono::milliseconds(200));
  append_item("u1", 4, call);
  append_item("u1", 5, result);
  append_item("u1", 6, segment);
  EXPECT_EQ(inode(metadata_path), metadata_inode) << "not rewritten for each item";
  EXPECT_EQ(inode(root_ / "thread-index.json"), index_inode);
  EXPECT_EQ(stored().updated_at, at(100));
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->updated_at, clock->now()) << "this process sees its items";
  EXPECT_EQ(run(store_->load_thread("t1"))->metadata.updated_at, clock->now());

  clock->advance(std::chrono::milliseconds(100));
  append_item("u1", 7, tr::AssistantMessage{"answer", {}});
  EXPECT_EQ(inode(metadata_path), metadata_inode) << "an answer waits like the other items";
  EXPECT_EQ(stored().message_count, 1u);
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->message_count, 2u) << "this process counts it";
  EXPECT_EQ(run(store_->load_thread("t1"))->metadata.message_count, 2u);
  clock->advance(std::chrono::milliseconds(100));
  append_item("u1", 8, segment);
  EXPECT_EQ(stored().updated_at, at(100));
  clock->advance(std::chrono::milliseconds(100));
  run(store_->append_event("t1", turn_completed("t1", "u1", at(9))));
  EXPECT_EQ(stored().updated_at, clock->now()) << "the turn's end writes what waited";
  EXPECT_EQ(stored().message_count, 2u);
  const auto listed_threads = run(store_->list_threads());
  ASSERT_EQ(listed_threads.size(), 1u);
  EXPECT_EQ(listed_threads[0].updated_at, clock->now());
  EXPECT_EQ(listed_threads[0].message_count, 2u);
  const ino_t ended_inode = inode(metadata_path);
  run(store_->append_event("t1", turn_completed("t1", "u1", at(10))));
  EXPECT_EQ(inode(metadata_path), ended_inode) << "nothing waited";

  // A write waits no more than a second behind the items.
  clock->advance(std::chrono::seconds(1));
  append_item("u2", 11, call);
  EXPECT_EQ(stored().updated_at, clock->now());

  // Gone before its next write: the file keeps the last message and count.
  clock->advance(std::chrono::milliseconds(10));
  append_item("u2", 12, result);
  store::forget_unwritten_metadata();
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->message_count, 2u);
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->updated_at, at(100).plus(std::chrono::milliseconds(1500)));

  // A prompt is written at once, whenever the last write was.
  clock->advance(std::chrono::milliseconds(10));
  append_item("u2", 13, tr::UserMessage::from_text("second"));
  EXPECT_EQ(stored().message_count, 3u);
  EXPECT_EQ(stored().updated_at, clock->now());
}

// Answers put off are counted once, whichever write takes them: a change of
// the metadata, a later item's write, or none when the file is rebuilt from
// the log (which holds them).
TEST_F(StoreTest, AnswersPutOffAreCountedOnce) {
  auto clock = std::make_shared<kelvo_base::ManualClock>(at(100));
  const StoreClockScope scope(clock);
  create("t1");
  const fs::path metadata_path = thread_path("t1") / "metadata.json";
  const auto count = [&] { return stored_metadata(metadata_path).message_count; };
  const auto append_item = [&](const std::string& turn, std::int64_t t, const tr::TranscriptItem& item) {
    run(store_->append_event("t1", transcript_item_appended("t1", turn, at(t), item)));
  };
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  append_item("u1", 3, tr::UserMessage::from_text("first"));
  append_item("u1", 4, tr::AssistantMessage{"one", {}});
  append_item("u1", 5, tr::AssistantMessage{"two", {}});
  EXPECT_EQ(count(), 1u);

  // The change sees them counted, and writes them.
  std::uint32_t seen = 0;
  (void)run(store_->modify_thread_metadata("t1", [&](th::ThreadMetadata& m) { seen = m.message_count; }));
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(count(), 3u);
  run(store_->append_event("t1", turn_completed("t1", "u1", at(6))));
  EXPECT_EQ(count(), 3u) << "nothing waited";

  // A later write (a second on) takes them with its own item.
  run(store_->append_event("t1", turn_started("t1", "u2", at(7))));
  append_item("u2", 8, tr::UserMessage::from_text("second"));
  append_item("u2", 9, tr::AssistantMessage{"three", {}});
  clock->advance(std::chrono::seconds(2));
  append_item("u2", 10, tr::AssistantMessage{"four", {}});
  EXPECT_EQ(count(), 6u);

  // A file gone meanwhile is rebuilt from the log, which has every answer.
  append_item("u2", 11, tr::AssistantMessage{"five", {}});
  fs::remove(metadata_path);
  EXPECT_EQ(run(store_->load_thread("t1"))->metadata.message_count, 7u);
  run(store_->append_event("t1", turn_completed("t1", "u2", at(12))));
  EXPECT_EQ(count(), 7u);
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->message_count, 7u);
}

// A change of the metadata (a turn's token usage, recorded just before its
// end) writes the items that waited with it: the turn's end then has
// nothing left to write, and the thread's time still covers every item.
TEST_F(StoreTest, AMetadataChangeWritesTheItemsThatWaited) {
  auto clock = std::make_shared<kelvo_base::ManualClock>(at(100));
  const StoreClockScope scope(clock);

  create("t1");
  const fs::path metadata_path = thread_path("t1") / "metadata.json";
  const auto stored = [&] { return stored_metadata(metadata_path); };
  const tr::TranscriptItem segment = tr::ProviderMetadata{kelvo_base::Json{{"kind", "segment"}}};
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("hi"))));
  clock->advance(std::chrono::milliseconds(200));
  const kelvo_base::DateTime item_time = clock->now();
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(4), segment)));
  EXPECT_EQ(stored().updated_at, at(100)) << "put off";

  // A change that leaves the time alone still writes the items' time.
  clock->advance(std::chrono::milliseconds(100));
  const auto changed = run(store_->modify_thread_metadata("t1", [](th::ThreadMetadata& m) { m.title = "named"; }));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->updated_at, item_time);
  EXPECT_EQ(stored().updated_at, item_time);
  EXPECT_EQ(stored().title, "named");
  EXPECT_EQ(run(store_->list_threads()).at(0).updated_at, item_time);

  const ino_t metadata_inode = inode(metadata_path);
  const ino_t index_inode = inode(root_ / "thread-index.json");
  clock->advance(std::chrono::milliseconds(100));
  run(store_->append_event("t1", turn_completed("t1", "u1", at(5))));
  EXPECT_EQ(inode(metadata_path), metadata_inode) << "nothing waited at the turn's end";
  EXPECT_EQ(inode(root_ / "thread-index.json"), index_inode);

  // Items after the change wait again, for the turn's end.
  run(store_->append_event("t1", turn_started("t1", "u2", at(6))));
  clock->advance(std::chrono::milliseconds(100));
  run(store_->append_event("t1", transcript_item_appended("t1", "u2", at(7), segment)));
  (void)run(store_->modify_thread_metadata("t1", [](th::ThreadMetadata&) {}));
  EXPECT_EQ(stored().updated_at, clock->now());
  clock->advance(std::chrono::milliseconds(100));
  run(store_->append_event("t1", transcript_item_appended("t1", "u2", at(8), segment)));
  run(store_->append_event("t1", turn_completed("t1", "u2", at(9))));
  EXPECT_EQ(stored().updated_at, clock->now()) << "the turn's end writes what waited after the change";
}

// A change that changes nothing (a turn's usage recorded twice) leaves both
// files as they are, unless items put off are waiting for a write.
TEST_F(StoreTest, AChangeThatChangesNothingRewritesNothing) {
  auto clock = std::make_shared<kelvo_base::ManualClock>(at(100));
  const StoreClockScope scope(clock);
  th::ThreadMetadata named = thread_metadata("t1", at(1));
  named.title = "named";
  const th::ThreadMetadata created = run(store_->create_thread(named));
  const fs::path metadata_path = thread_path("t1") / "metadata.json";
  const fs::path index_path = root_ / "thread-index.json";
  const ino_t metadata_inode = inode(metadata_path);
  const ino_t index_inode = inode(index_path);
  const auto same = run(store_->modify_thread_metadata("t1", [](th::ThreadMetadata& m) { m.title = "named"; }));
  EXPECT_EQ(same, created);
  EXPECT_EQ(inode(metadata_path), metadata_inode);
  EXPECT_EQ(inode(index_path), index_inode);
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));

  // Another process's change is read, not overwritten with what this one knew.
  th::ThreadMetadata theirs = created;
  theirs.title = "theirs";
  write(metadata_path, kelvo_base::to_json_string(kelvo_base::to_json(theirs)));
  EXPECT_EQ(run(store_->modify_thread_metadata("t1", [](th::ThreadMetadata&) {}))->title, "theirs");
  EXPECT_EQ(stored_metadata(metadata_path).title, "theirs");

  // An item put off: the same change now writes its time.
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("hi"))));
  clock->advance(std::chrono::milliseconds(200));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(4),
                                                          tr::ProviderMetadata{kelvo_base::Json{{"kind", "x"}}})));
  const ino_t before_change = inode(metadata_path);
  (void)run(store_->modify_thread_metadata("t1", [](th::ThreadMetadata&) {}));
  EXPECT_NE(inode(metadata_path), before_change);
  EXPECT_EQ(stored_metadata(metadata_path).updated_at, clock->now());
  EXPECT_EQ(run(store_->list_threads()).at(0).updated_at, clock->now());
}

// With metadata.json gone, the first item appended rebuilds it from the log,
// which holds that item already: counted once.
TEST_F(StoreTest, AnItemAppendedWithoutMetadataIsCountedOnce) {
  create("t1");
  fs::remove(thread_path("t1") / "metadata.json");
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("hello"))));
  const auto stored = kelvo_base::from_json_text<th::ThreadMetadata>(read(thread_path("t1") / "metadata.json"));
  EXPECT_EQ(stored.message_count, 1u);
  EXPECT_EQ(stored.title, "hello");
}

// A blank title is drawn from the first prompt that gives one, whichever
// append finds it blank.
TEST_F(StoreTest, ABlankTitleComesFromTheThreadsFirstTitledPrompt) {
  create("t1");
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("   "))));
  EXPECT_FALSE(run(store_->load_thread_metadata("t1"))->title.has_value());
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(4), tr::UserMessage::from_text("second"))));
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->title, "second");

  // Cleared by hand: the log's first titled prompt names it again, not the
  // one being appended.
  th::ThreadMetadata cleared = *run(store_->load_thread_metadata("t1"));
  cleared.title = "";
  run(store_->update_thread_metadata(cleared));
  run(store_->append_event("t1", transcript_item_appended("t1", "u2", at(5), tr::UserMessage::from_text("third"))));
  EXPECT_EQ(run(store_->load_thread_metadata("t1"))->title, "second");
}

// Reads of unchanged metadata are answered from memory, whether a read or
// the store's own write put it there, and so are the reads of the store's
// next write (an appended message, a change); whatever changes the file
// (another process's rewrite, an edit in place of the same size, its
// removal, the thread's) is seen by the next read and built on by the next
// write.
TEST_F(StoreTest, AMetadataReadSeesEveryChangeOfTheFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    std::optional<std::string> title;  // none: the thread is gone
    std::uint32_t messages = 0;        // what the changed file counts
  };
  // Another writer's metadata: retitled, and counting messages this store never saw.
  const auto retitled = [](const fs::path& dir, const std::string& title) {
    auto metadata = kelvo_base::from_json_text<th::ThreadMetadata>(read(dir / "metadata.json"));
    metadata.title = title;
    metadata.message_count = 5;
    return kelvo_base::to_json_pretty(metadata);
  };
  const Case cases[] = {
      {"rewritten by another writer", [&](const fs::path& dir) { write(dir / "metadata.json", retitled(dir, "other")); },
       "other", 5},
      {"edited in place to the same size",
       [&](const fs::path& dir) {
         const std::string text = retitled(dir, "sama");
         std::FILE* file = std::fopen((dir / "metadata.json").c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fwrite(text.data(), 1, text.size(), file);
         std::fclose(file);
       },
       "sama", 5},
      {"edited in place with its times put back",
       [&](const fs::path& dir) {
         const fs::path path = dir / "metadata.json";
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         const std::string text = retitled(dir, "samb");
         std::FILE* file = std::fopen(path.c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fwrite(text.data(), 1, text.size(), file);
         std::fclose(file);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "samb", 5},
      {"removed (inferred again from the log)", [](const fs::path& dir) { fs::remove(dir / "metadata.json"); },
       "from the log", 1},
      {"emptied (rebuilt from the log)", [](const fs::path& dir) { write(dir / "metadata.json", ""); },
       "from the log", 1},
      {"thread removed", [](const fs::path& dir) { fs::remove_all(dir); }, std::nullopt},
  };
  enum class Next { Read, AppendedMessage, Change };
  for (const Next next : {Next::Read, Next::AppendedMessage, Next::Change}) {
    for (const bool written_by_store : {false, true}) {
      for (const auto& c : cases) {
        if (next != Next::Read && !c.title) continue;
        SCOPED_TRACE(std::string(c.name) + (written_by_store ? ", after the store's write" : ", after reads") +
                     (next == Next::Read              ? ", read"
                      : next == Next::AppendedMessage ? ", then a message appended"
                                                      : ", then a change"));
        const fs::path dir = thread_path("t1");
        fs::remove_all(dir);
        create("t1");
        run(store_->append_event(
            "t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("from the log"))));
        if (written_by_store) {
          th::ThreadMetadata same = *run(store_->load_thread_metadata("t1"));
          same.title = "same";
          run(store_->update_thread_metadata(same));
        } else {
          write(dir / "metadata.json", retitled(dir, "same"));
          for (int i = 0; i < 2; ++i) EXPECT_EQ(run(store_->load_thread_metadata("t1"))->title, "same");
        }
        c.change(dir);
        std::uint32_t messages = c.messages;
        if (next == Next::AppendedMessage) {
          run(store_->append_event("t1",
                                   transcript_item_appended("t1", "u2", at(4), tr::UserMessage::from_text("again"))));
          ++messages;
        } else if (next == Next::Change) {
          (void)run(store_->modify_thread_metadata("t1", [](th::ThreadMetadata& m) { m.updated_at = at(9); }));
        }
        const auto loaded = run(store_->load_thread_metadata("t1"));
        ASSERT_EQ(loaded.has_value(), c.title.has_value());
        if (loaded) {
          EXPECT_EQ(loaded->title, c.title);
          EXPECT_EQ(loaded->message_count, messages);
          if (next != Next::Read) {
            // The write built on the changed file, not on what this process last saw.
            const auto file = kelvo_base::from_json_text<th::ThreadMetadata>(read(dir / "metadata.json"));
            EXPECT_EQ(file.title, c.title);
            EXPECT_EQ(file.message_count, messages);
          }
        }
      }
    }
  }
}

// Untitled metadata takes its title from the log: a read kept from memory
// still sees a prompt that another writer appended to the log alone, or
// wrote as the thread's first log.
TEST_F(StoreTest, AnUntitledMetadataReadSeesAPromptAppendedToTheLog) {
  for (const bool with_log : {true, false}) {
    SCOPED_TRACE(with_log ? "a log read" : "no log yet, after the store's write");
    const std::string id = with_log ? "t1" : "t2";
    create(id);
    if (with_log) {
      run(store_->append_event(id, turn_started(id, "u1", at(2))));
      ASSERT_FALSE(run(store_->load_thread_metadata(id))->title.has_value());
    }
    ASSERT_EQ(fs::exists(thread_path(id) / "events.jsonl"), with_log);
    ASSERT_FALSE(run(store_->load_thread_metadata(id))->title.has_value());
    append_raw(thread_path(id) / "events.jsonl",
               kelvo_base::to_json_string(
                   transcript_item_appended(id, "u1", at(3), tr::UserMessage::from_text("named by the log"))) +
                   "\n");
    EXPECT_EQ(run(store_->load_thread_metadata(id))->title, "named by the log");
  }
}

TEST_F(StoreTest, MetadataIsInferredFromTheEventLogAndWrittenBack) {
  create("t1");
  fs::remove(thread_path("t1") / "metadata.json");
  run(store_->append_event("t1", turn_started("t1", "u1", at(10))));
  // The log alone survives: the item append infers and writes metadata.
  fs::remove(thread_path("t1") / "metadata.json");
  append_raw(thread_path("t1") / "events.jsonl",
             kelvo_base::to_json_string(
                 transcript_item_appended("t1", "u1", at(11), tr::UserMessage::from_text("recover me"))) +
                 "\n");

  const auto loaded = run(store_->load_thread_metadata("t1"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->title, "recover me");
  EXPECT_EQ(loaded->message_count, 1u);
  EXPECT_EQ(loaded->created_at, at(10));
  EXPECT_EQ(loaded->workspace, fs::current_path().string());
  EXPECT_TRUE(fs::exists(thread_path("t1") / "metadata.json"));
}

TEST_F(StoreTest, UnknownExtensionStateLinesAreCountedInAMarker) {
  create("t1");
  const kelvo_api::extension_state::ExtensionStateRecord record{"ext", "k", kelvo_api::extension_state::Global{}, 1,
                                                               kelvo_base::Json(1)};
  run(store_->append_extension_state("t1", record));
  append_raw(thread_path("t1") / "extension_state.jsonl", "{\"broken\":\n");
  run(store_->append_extension_state("t1", record));
  append_raw(thread_path("t1") / "extension_state.jsonl", "{\"torn");

  const auto states = run(store_->load_extension_states("t1"));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], record);
  EXPECT_EQ(states[1], record);
  EXPECT_EQ(states[2].key, "turn_lifecycle_corruption");
  EXPECT_EQ(states[2].value, (kelvo_base::Json{{"count", 2}}));
}

// Small files are read on the worker, large ones on the blocking pool: the
// records are the same either way.
TEST_F(StoreTest, ExtensionStatesReadTheSameSmallOrLarge) {
  const kelvo_api::extension_state::ExtensionStateRecord record{
      "ext", "k", kelvo_api::extension_state::Global{}, 1, kelvo_base::Json(std::string(200, 'x'))};
  for (const auto& [id, count] : {std::pair{"small", 3}, std::pair{"large", 400}}) {
    create(id);
    for (int i = 0; i < count; ++i) run(store_->append_extension_state(id, record));
    append_raw(thread_path(id) / "extension_state.jsonl", "{\"torn");
    const auto states = run(store_->load_extension_states(id));
    ASSERT_EQ(states.size(), static_cast<std::size_t>(count) + 1) << id;
    EXPECT_EQ(states[count - 1], record) << id;
    EXPECT_EQ(states.back().key, "turn_lifecycle_corruption") << id;
  }
  EXPECT_GT(fs::file_size(thread_path("large") / "extension_state.jsonl"), 64u * 1024);
}

// A record whose sync is left for later is in the log, before what is
// appended after it, as soon as the first step returns; the sync then ends.
TEST_F(StoreTest, ARecordSyncedLaterIsWrittenFirst) {
  create("t1");
  const kelvo_api::extension_state::ExtensionStateRecord first{"ext", "k", kelvo_api::extension_state::Global{}, 1,
                                                               kelvo_base::Json("first")};
  auto second = first;
  second.value = kelvo_base::Json("second");
  kelvo_base::Task<void> sync = run(store_->append_extension_state_then_sync("t1", first));
  run(store_->append_extension_state("t1", second));
  EXPECT_EQ(run(store_->load_extension_states("t1")),
            (std::vector<kelvo_api::extension_state::ExtensionStateRecord>{first, second}));
  EXPECT_NO_THROW(run(std::move(sync)));
  EXPECT_EQ(read(thread_path("t1") / "extension_state.jsonl"),
            kelvo_base::to_json_string(first) + "\n" + kelvo_base::to_json_string(second) + "\n");
}

TEST_F(StoreTest, LinesMayHoldSeveralRecordsAndBlankLines) {
  create("t1");
  const auto first = turn_started("t1", "u1", at(1));
  const auto second = turn_started("t1", "u2", at(2));
  write(thread_path("t1") / "events.jsonl",
        "\n  " + kelvo_base::to_json_string(first) + " " + kelvo_base::to_json_string(second) + "\r\n\n");
  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->events, (std::vector<kelvo_api::events::EventEnvelope>{first, second}));
}

TEST_F(StoreTest, JsonValueSplitterFindsValueEnds) {
  EXPECT_EQ(store::split_json_values(R"({"a":"}"} [1,[2]] "x\"y" 12 true)"),
            (std::vector<std::string_view>{R"({"a":"}"})", "[1,[2]]", R"("x\"y")", "12", "true"}));
  EXPECT_EQ(store::split_json_values(R"({"a":1} {"b")"), (std::vector<std::string_view>{R"({"a":1})", R"({"b")"}));
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

// Reads keep the logs' parsed records and parse only what was appended; a
// log changed under the store in any other way is read again whole. Every
// answer is the one a reader from nothing gives.
TEST_F(StoreTest, ReadsParseOnlyAppendedLinesAndRereadChangedLogs) {
  create("t1");
  const fs::path log = thread_path("t1") / "events.jsonl";
  auto fresh_turns = [&](const std::string& except) {
    // A second store in another process would read the file from nothing.
    store::forget_cached_logs();
    return run(store_->load_turns_except("t1", except));
  };
  // Both kept forms (the envelopes, the folded turns) answer alike.
  auto turn_count = [&] {
    std::vector<th::TurnRecord> turns = run(store_->load_thread("t1"))->turns;
    EXPECT_EQ(run(store_->load_turns_except("t1", "none")), std::optional(turns));
    return turns.size();
  };
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("one"))));
  EXPECT_EQ(turn_count(), 1u);
  run(store_->append_event("t1", turn_completed("t1", "u1", at(4))));
  run(store_->append_event("t1", turn_started("t1", "u2", at(5))));
  EXPECT_EQ(turn_count(), 2u);
  auto without_u2 = run(store_->load_turns_except("t1", "u2"));
  EXPECT_EQ(without_u2, fresh_turns("u2"));
  ASSERT_TRUE(without_u2.has_value());
  EXPECT_EQ(without_u2->size(), 1u);

  // A torn last line counts for no record; once the rest of it is written
  // it is read as a complete line.
  std::string text = read(log);
  std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  std::string head = text.substr(0, text.size() - last.size());
  write(log, head);  // another file in its place
  EXPECT_EQ(turn_count(), 1u);
  append_raw(log, last.substr(0, last.size() / 2));
  EXPECT_EQ(turn_count(), 1u);
  append_raw(log, last.substr(last.size() / 2));
  EXPECT_EQ(turn_count(), 2u);
  // Shorter in place, or rewritten in place with other bytes: read again.
  fs::resize_file(log, head.size());
  EXPECT_EQ(turn_count(), 1u);
  append_raw(log, last);
  EXPECT_EQ(turn_count(), 2u);
  std::string other = text;
  other.replace(other.rfind("\"u2\""), 4, "\"u22\"");
  std::FILE* file = std::fopen(log.c_str(), "r+b");
  std::fwrite(other.data(), 1, other.size(), file);
  std::fclose(file);
  auto cached = run(store_->load_thread("t1"))->turns;
  store::forget_cached_logs();
  EXPECT_EQ(cached, run(store_->load_thread("t1"))->turns);
  EXPECT_EQ(cached.back().turn_id, "u22");
  fs::remove(log);
  EXPECT_EQ(turn_count(), 0u);
}

// A long log is read a piece at a time: lines that straddle pieces, one
// longer than a piece and a torn last line read as a reader of the whole
// file reads them, from nothing and after appends.
TEST_F(StoreTest, ALongLogReadsAsAWholeReadOfIt) {
  create("t1");
  const fs::path log = thread_path("t1") / "item_events.jsonl";
  const auto line = [](std::uint64_t seq, std::size_t size) {
    return kelvo_base::to_json_string(item_event("t1", "u1", seq, at(4), th::ItemStarted{th::UserMessage{
                                                     "m" + std::to_string(seq), std::string(size, 'x'), {},
                                                     std::nullopt}})) +
           "\n";
  };
  std::string text;
  std::vector<th::ThreadItemEvent> whole;
  const auto add = [&](std::uint64_t seq, std::size_t size) {
    text += line(seq, size);
    whole.push_back(kelvo_base::from_json_text<th::ThreadItemEvent>(line(seq, size)));
  };
  for (std::uint64_t seq = 1; seq <= 40; ++seq) add(seq, 9'000 + seq * 1'001);
  add(41, 700'000);
  add(42, 10);
  const std::string torn = line(43, 5);
  write(log, text + torn.substr(0, torn.size() / 2));
  const auto marks_of = [](const std::vector<th::ThreadItemEvent>& events) {
    std::vector<th::ItemEventMark> marks;
    for (const auto& event : events) marks.push_back(th::item_event_mark(event));
    return marks;
  };
  store::forget_cached_logs();
  EXPECT_EQ(store::cached_item_events(log), whole);
  EXPECT_EQ(store::cached_item_marks(log), marks_of(whole));
  append_raw(log, torn.substr(torn.size() / 2) + line(44, 300'000));
  whole.push_back(kelvo_base::from_json_text<th::ThreadItemEvent>(torn));
  whole.push_back(kelvo_base::from_json_text<th::ThreadItemEvent>(line(44, 300'000)));
  EXPECT_EQ(store::cached_item_events(log), whole);
  EXPECT_EQ(store::cached_item_marks(log), marks_of(whole));
  // The marks are kept from their second read: the third reads what the
  // second kept and what was appended since.
  append_raw(log, line(45, 20));
  whole.push_back(kelvo_base::from_json_text<th::ThreadItemEvent>(line(45, 20)));
  EXPECT_EQ(store::cached_item_marks(log), marks_of(whole));
}

// A long log's lines read and cut on a thread of their own give what the one
// thread's read gives: the same turns, events, item marks and warnings (with
// their line numbers, in order), from nothing and after appends, whatever
// the log holds.
// A long answer's text and the provider's chunks, each in several records
// of the two logs, are read back shared by those records; a value that only
// compares equal (its members in another order) keeps its own. Every record
// is the one the plain reader reads from its line (also where a long value
// gives a key twice) and writes the line it was read from.
TEST_F(StoreTest, LongValuesHeldAlikeByRecordsAreReadBackShared) {
  namespace ev = kelvo_api::events;
  namespace ie = kelvo_api::inference_events;
  const std::string text(1'200'000, 'a');
  kelvo_base::JsonArray pieces;
  for (int n = 0; n < 300; ++n) {
    pieces.push_back(kelvo_base::Json{{"id", "c"}, {"n", n}, {"delta", std::string(4'000, static_cast<char>('b' + n % 20))}});
  }
  const kelvo_base::Json chunks{{"chunks", kelvo_base::Json(pieces)}, {"model", "m"}};
  const kelvo_base::Json reordered{{"model", "m"}, {"chunks", kelvo_base::Json(pieces)}};
  ASSERT_EQ(chunks, reordered);  // equal as maps, written otherwise
  const auto received = [&](const kelvo_base::Json& value) {
    return envelope(ev::EventKind::InferenceEventReceived,
                    kelvo_base::Json{{"thread_id", "t1"}, {"turn_id", "u1"},
                                     {"event", kelvo_base::Json{{"ProviderMetadata", value}}},
                                     {"timestamp", kelvo_base::to_json(at(2))}});
  };
  const std::vector<ev::EventEnvelope> events = {
      received(chunks),
      transcript_item_appended("t1", "u1", at(3), tr::ProviderMetadata{chunks}),
      transcript_item_appended("t1", "u1", at(4), tr::ProviderMetadata{reordered}),
      transcript_item_appended("t1", "u1", at(5), tr::AssistantMessage{text, std::nullopt}),
  };
  const std::vector<th::ThreadItemEvent> items = {
      item_event("t1", "u1", 1, at(3),
                 th::ItemCompleted{th::Raw{"r1", th::RawPayload(kelvo_base::Json{{"ProviderMetadata", chunks}}),
                                           th::ThreadItemStatus::Completed}}),
      item_event("t1", "u1", 2, at(5),
                 th::ItemCompleted{th::AgentMessage{"m1", text, std::nullopt, th::ThreadItemStatus::Completed}}),
  };
  std::vector<std::string> event_lines;
  for (const auto& event : events) event_lines.push_back(kelvo_base::to_json_string(event));
  std::vector<std::string> item_lines;
  for (const auto& event : items) item_lines.push_back(kelvo_base::to_json_string(event));
  // Long values with a key given twice, which a reader's copy settles (the
  // later one wins): read as the plain reader reads them.
  const auto twice = [](std::string line) { return line.replace(line.find("\"model\":\"m\""), 11, R"("model":"x","model":"m")"); };
  event_lines.push_back(twice(event_lines[1]));
  item_lines.push_back(twice(item_lines[0]));
  // A held value's bytes at another place than the record's long value, and
  // a held text in other escapes: each line is read as it stands.
  event_lines.push_back(kelvo_base::to_json_string(received(kelvo_base::Json{{"wrapped", chunks}})));
  const auto escaped = [](std::string line) { return line.replace(line.find("\"text\":\"a"), 9, R"("text":"\u0061)"); };
  event_lines.push_back(escaped(event_lines[3]));
  item_lines.push_back(escaped(item_lines[1]));
  std::string event_log;
  for (const auto& line : event_lines) event_log += line + "\n";
  std::string item_log;
  for (const auto& line : item_lines) item_log += line + "\n";
  create("t1");
  write(thread_path("t1") / "events.jsonl", event_log);
  write(thread_path("t1") / "item_events.jsonl", item_log);
  store::forget_cached_logs();
  const std::vector<ev::EventEnvelope> read = store::cached_events(thread_path("t1") / "events.jsonl");
  const std::vector<th::ThreadItemEvent> read_items = store::cached_item_events(thread_path("t1") / "item_events.jsonl");
  ASSERT_EQ(read.size(), event_lines.size());
  ASSERT_EQ(read_items.size(), item_lines.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const ev::EventEnvelope plain = ev::read_event_envelope(event_lines[i]);
    EXPECT_EQ(read[i], plain) << i;
    EXPECT_EQ(kelvo_base::to_json_string(read[i]), kelvo_base::to_json_string(plain)) << i;
  }
  for (std::size_t i = 0; i < read_items.size(); ++i) {
    const auto plain = kelvo_base::from_json_text<th::ThreadItemEvent>(item_lines[i]);
    EXPECT_EQ(read_items[i], plain) << i;
    EXPECT_EQ(kelvo_base::to_json_string(read_items[i]), kelvo_base::to_json_string(plain)) << i;
  }
  EXPECT_EQ(kelvo_base::to_json_string(read[1]), event_lines[1]);
  EXPECT_EQ(kelvo_base::to_json_string(read[2]), event_lines[2]);
  EXPECT_EQ(kelvo_base::to_json_string(read_items[0]), item_lines[0]);
  const auto appended = [&](std::size_t i) -> const tr::TranscriptItem& {
    return *ev::get_if<ev::EventKind::TranscriptItemAppended>(read[i].event)->item;
  };
  const auto& streamed = std::get<ie::ProviderMetadata>(ev::get_if<ev::EventKind::InferenceEventReceived>(read[0].event)->event);
  const auto& kept = std::get<tr::ProviderMetadata>(appended(1));
  const auto& other = std::get<tr::ProviderMetadata>(appended(2));
  const auto& raw = std::get<th::Raw>(std::get<th::ItemCompleted>(read_items[0].event).item);
  ASSERT_NE(raw.payload.shared(), nullptr);
  EXPECT_EQ(kept.value.identity(), streamed.value.identity());
  EXPECT_EQ(raw.payload.shared()->identity(), streamed.value.identity());
  EXPECT_NE(other.value.identity(), streamed.value.identity());
  const auto& answer = std::get<tr::AssistantMessage>(appended(3));
  const auto& shown = std::get<th::AgentMessage>(std::get<th::ItemCompleted>(read_items[1].event).item);
  EXPECT_EQ(answer.text.shared(), shown.text.shared());
  const auto& wrapped =
      std::get<ie::ProviderMetadata>(ev::get_if<ev::EventKind::InferenceEventReceived>(read[5].event)->event);
  EXPECT_NE(wrapped.value.identity(), streamed.value.identity());
  EXPECT_EQ(std::get<tr::AssistantMessage>(appended(6)).text.shared(), answer.text.shared());
  EXPECT_EQ(std::get<th::AgentMessage>(std::get<th::ItemCompleted>(read_items[3].event).item).text.shared(),
            answer.text.shared());
}

TEST_F(StoreTest, ALogCutAheadReadsAsTheOneThreadReadsIt) {
  namespace ev = kelvo_api::events;
  const auto line = [](const ev::EventEnvelope& event) { return kelvo_base::to_json_string(event) + "\n"; };
  const auto item = [&](const std::string& turn, std::int64_t when, const tr::TranscriptItem& value) {
    return line(transcript_item_appended("t1", turn, at(when), value));
  };
  const auto other = [&](const std::string& turn, std::int64_t when) {
    return line(envelope(ev::EventKind::ContextAssemblyStarted,
                         kelvo_base::Json{{"thread_id", "t1"}, {"turn_id", turn},
                                          {"timestamp", kelvo_base::to_json(at(when))}}));
  };
  // A turn as a shell call leaves it: the prompt, other events, the call,
  // its result, the provider's chunks and the answer.
  const auto shell_turn = [&](int n, const std::string& ending) {
    const std::string turn = "u" + std::to_string(n);
    const std::string call = "call_" + std::to_string(n);
    std::string text = line(turn_started("t1", turn, at(n * 10)));
    text += item(turn, n * 10 + 1, tr::UserMessage::from_text("say hi " + std::to_string(n)));
    text += other(turn, n * 10 + 2);
    text += item(turn, n * 10 + 3, tr::ToolCallRecord{call, "shell", R"({"command":"cat"})"});
    text += item(turn, n * 10 + 4, tr::ToolResultRecord{call, "shell", "a note", std::nullopt, false});
    text += item(turn, n * 10 + 5,
                 tr::ProviderMetadata{kelvo_base::from_json_text<kelvo_base::Json>(
                     R"({"chunks":[{"id":"c","choices":[{"delta":{"content":"done"}}]}]})")});
    text += item(turn, n * 10 + 6, tr::AssistantMessage{"done " + std::to_string(n), "final_answer"});
    if (ending == "completed") text += line(turn_completed("t1", turn, at(n * 10 + 7), usage(100 + n, 5), "stop"));
    if (ending == "interrupted") text += line(turn_interrupted("t1", turn, at(n * 10 + 7), usage(7, 1)));
    if (ending == "failed") text += line(turn_failed("t1", turn, at(n * 10 + 7), "boom"));
    return text;
  };
  const auto turns = [&](int from, int to) {
    std::string text;
    for (int n = from; n < to; ++n) text += shell_turn(n, "completed");
    return text;
  };
  const std::string torn = shell_turn(90, "completed");
  const std::string long_line = item("u1", 25, tr::AssistantMessage{std::string(2'000'000, 't'), std::nullopt});
  const auto long_answer = [&](std::int64_t when, const std::string& more) {
    std::string text;
    while (text.size() < 1'400'000) text += "caf\u00e9 \"q\"\n\t\xf0\x9f\x98\x80 " + more;
    return item("u1", when, tr::AssistantMessage{text, std::nullopt});
  };
  // Turn lines in forms other than the writer's, which the quick readers
  // must leave to the full reader or read as it does: keys in other orders,
  // white space, escapes (\u ones too), a repeated key, and a turn event's
  // name inside another field's text, ahead of the line's own event.
  const std::string stamp = "\"timestamp\":\"2026-01-01T00:00:10.123456789Z\"";
  const std::string odd =
      R"({"event": {"TurnStarted": {)" + stamp + R"(, "turn_id": "u60", "thread_id": "t1"}}, "seq": 1,)" +
      R"( "turn_id": "u60", "thread_id": "t1", "kind": "turn.started", "source": "Core", )" + stamp +
      R"(, "event_id": "odd-1"})" + "\n" +
      R"({"event_id":"odd-2","seq":2,)" + stamp + R"(,"source":"Core","kind":"turn.transcript_item_appended",)" +
      R"("thread_id":"t1","turn_id":"u60","event":{"TranscriptItemAppended":{"thread_id":"t1","turn_id":"u60",)" +
      R"("item_type":"user_message","item_index":0,"item":{"UserMessage":{"text":"caf\u00e9 \"q\" \\ \ud83d\ude00)" +
      R"( ,\"event\":{\"TurnStarted\"}"}},)" + stamp + "}}}\n" +
      R"({"event_id":"odd-3","seq":3,)" + stamp + R"(,"source":"Core","kind":"turn.transcript_item_appended",)" +
      R"("thread_id":"t1","turn_id":"u60","event":{"TranscriptItemAppended":{"thread_id":"t1","turn_id":"u60",)" +
      R"("turn_id":"u61","item_type":"user_message","item_index":1,"item":{"UserMessage":{"text":"twice"}},)" + stamp +
      "}}}\n" +
      R"({"event_id":"odd-4","seq":4,)" + stamp + R"(,"source":"Core","kind":"context.assembly_started",)" +
      R"("thread_id":"t1","turn_id":"u60","event":{"ContextAssemblyStarted":{"thread_id":"t1","turn_id":"u60",)" +
      R"("note":"\"event\":{\"TurnCompleted\"",)" + stamp + "}}}\n" +
      R"({"event_id":"odd-5","seq":5,)" + stamp + R"(,"source":"Core","kind":"turn.transcript_item_appended",)" +
      R"("thread_id":"t1","turn_id":"u60","extra":{"a":1,"event":{"ContextAssemblyStarted":{}}},)" +
      R"("event":{"TranscriptItemAppended":{"thread_id":"t1","turn_id":"u60","item_type":"assistant_message",)" +
      R"("item_index":2,"item":{"AssistantMessage":{"text":"after an extra key"}},)" + stamp + "}}}\n" +
      R"({"event_id":"odd-7","seq":7,)" + stamp + R"(,"source":"Core","kind":"context.assembly_started",)" +
      R"("thread_id":"t1","turn_id":"u60","event":{"ContextAssemblyStarted":{"thread_id":"t1","turn_id":"u60",)" +
      stamp + R"(}},"event":{"TranscriptItemAppended":{"thread_id":"t1","turn_id":"u60",)" +
      R"("item_type":"assistant_message","item_index":3,"item":{"AssistantMessage":{"text":"a second event key"}},)" +
      stamp + "}}}\n" +
      R"({"event_id":"odd-6","seq":6,)" + stamp + R"(,"source":"Core","kind":"turn.completed","thread_id":"t1",)" +
      R"("turn_id":"u60","event":{"TurnCompleted":{"usage":null,"finish_reason":"st\u006fp","turn_id":"u60",)" +
      R"("thread_id":"t1",)" + stamp + "}}}\n";
  // Provider metadata values seen for the first time, which the thread
  // that cuts the lines checks ahead of the fold: values it vouches for,
  // one with more keys than its note holds, and values it must leave to
  // the fold and the parse (a repeated key, a control byte, a byte that is
  // not UTF-8, a lone surrogate, a number out of range, white space, two
  // values on one line, a line cut short).
  const auto metadata = [&](std::int64_t when, const std::string& json) {
    return item("u70", when, tr::ProviderMetadata{kelvo_base::from_json_text<kelvo_base::Json>(json)});
  };
  const auto edited = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  std::string checked_ahead = line(turn_started("t1", "u70", at(700)));
  for (int n = 0; n < 5; ++n) {
    checked_ahead +=
        metadata(701 + n, R"({"chunks":[{"id":"c)" + std::to_string(n) + R"(","n":[1,-2,0.5,true,null,"\u00e9"]}]})");
  }
  checked_ahead += metadata(710, R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":{"a":9},"a2":[]})") +
                   metadata(711, R"([{"chunks":1},{"chunks":2}])") +
                   edited(metadata(712, R"({"chunkz":[],"chunks":[1]})"), "chunkz", "chunks") +
                   edited(metadata(713, R"({"chunks":["X1"]})"), "X1", "a\x01" "b") +
                   edited(metadata(714, R"({"chunks":["X2"]})"), "X2", "\xff") +
                   edited(metadata(715, R"({"chunks":["X3"]})"), "X3", "\\ud800") +
                   edited(metadata(716, R"({"chunks":[7]})"), "[7]", "[1e999]") +
                   edited(metadata(717, R"({"chunks":[8]})"), R"({"chunks":[8]})", R"({ "chunks" : [ 8 ] })");
  const std::string first_of_two = metadata(718, R"({"chunks":[9]})");
  checked_ahead += first_of_two.substr(0, first_of_two.size() - 1) + metadata(719, R"({"chunks":[10]})");
  const std::string cut_short = metadata(720, R"({"chunks":[11,12,13]})");
  checked_ahead += cut_short.substr(0, cut_short.size() / 2) + "\n";
  checked_ahead += line(turn_completed("t1", "u70", at(730), usage(1, 1), "stop"));
  // Turn ids too long for a step to hold beside its other fields: a step
  // parsed on a helper then views its line's bytes until it is folded.
  const auto long_ids = [](std::string text) {
    const std::string key = "\"turn_id\":\"u";
    const std::string longer = "\"turn_id\":\"" + std::string(60, 'L') + "u";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + longer.size())) {
      text.replace(at, key.size(), longer);
    }
    return text;
  };
  struct Case {
    std::string name;
    std::string log;
    std::string appended;
  };
  const std::vector<Case> cases = {
      {"shell turns", turns(0, 30), turns(30, 33)},
      {"a compaction",
       turns(0, 5) + item("u4", 58, tr::ContextCompactionRecord{"what came before"}) + turns(5, 9), turns(9, 10)},
      {"interrupted and failed turns", turns(0, 3) + shell_turn(3, "interrupted") + shell_turn(4, "failed") +
                                           shell_turn(5, "") + turns(6, 8),
       shell_turn(8, "interrupted")},
      {"blank lines, spaces and two records on a line",
       turns(0, 4) + "\n  \t\n" + "  " + line(turn_started("t1", "u4", at(40))) +
           other("u4", 41).substr(0, other("u4", 41).size() - 1) + " " +
           item("u4", 42, tr::UserMessage::from_text("two on a line")) + turns(5, 7),
       "\n\n" + turns(7, 8)},
      {"damaged lines", turns(0, 3) + "{\"event_id\":\"broken\n" + "not json at all\n" + turns(3, 6),
       "{\"seq\":}\n" + turns(6, 7)},
      {"a line longer than a piece",
       turns(0, 2) + item("u1", 25, tr::AssistantMessage{std::string(700'000, 'x'), std::nullopt}) + turns(2, 4),
       item("u3", 39, tr::ToolResultRecord{"call_3", "shell", std::string(300'000, 'y'), std::nullopt, false})},
      // Each searched for its end once: the second begins in the piece the first ends in.
      {"long lines one after another",
       turns(0, 2) + item("u1", 25, tr::AssistantMessage{std::string(400'000, 'x'), std::nullopt}) +
           item("u1", 26, tr::AssistantMessage{std::string(600'000, 'w'), std::nullopt}) + turns(2, 4),
       item("u3", 39, tr::AssistantMessage{std::string(300'000, 'v'), std::nullopt}) + turns(4, 5)},
      // Past the bytes the reader holds ahead: each is read while the one
      // before it is parsed, not beside it.
      {"lines longer than the read-ahead holds",
       turns(0, 2) + item("u1", 25, tr::AssistantMessage{std::string(900'000, 'x'), std::nullopt}) +
           item("u1", 26, tr::AssistantMessage{std::string(1'200'000, 'w'), std::nullopt}) + turns(2, 3) +
           item("u2", 35, tr::ToolResultRecord{"call_2", "shell", std::string(800'000, 'u'), std::nullopt, false}) +
           turns(3, 4),
       item("u3", 39, tr::AssistantMessage{std::string(700'000, 'v'), std::nullopt}) + turns(4, 5)},
      // Lines of a megabyte and more, which the cut-ahead read leaves in the
      // file and parses a piece at a time: escapes and characters of several
      // bytes across its pieces, a key given twice, blanks to trim, a line
      // that does not parse and one of two records (each read whole then).
      {"long lines left in the file",
       turns(0, 2) + long_answer(25, "") + edited(long_answer(26, ""), "\"text\":", "\"text\":\"x\",\"text\":") +
           long_answer(27, "").insert(0, " ").insert(long_answer(27, "").size(), " \r") +
           edited(long_answer(28, ""), "}}}\n", "}}\n") + long_answer(29, "").erase(long_answer(29, "").size() - 1) +
           item("u1", 30, tr::UserMessage::from_text("after it")) + turns(2, 4),
       long_answer(39, "\u00e9") + turns(4, 5)},
      {"a torn last line", turns(0, 5) + torn.substr(0, torn.size() / 2), torn.substr(torn.size() / 2) + turns(91, 92)},
      {"a long torn last line", turns(0, 2) + long_line.substr(0, 1'300'000), long_line.substr(1'300'000) + turns(2, 3)},
      {"turn lines in other forms", turns(0, 4) + odd + turns(4, 6), odd + turns(6, 7)},
      {"provider metadata checked ahead", turns(0, 3) + checked_ahead + turns(3, 5), checked_ahead + turns(5, 6)},
      // Pieces enough for every helper, damaged and ended-early turns among them.
      {"many pieces",
       turns(0, 150) + shell_turn(150, "interrupted") + "{\"event_id\":\"broken\n" + turns(151, 300) + odd +
           shell_turn(300, "failed") + checked_ahead + turns(301, 450),
       turns(450, 460) + "not json at all\n" + turns(460, 470)},
      {"many pieces of long turn ids", long_ids(turns(0, 200)), long_ids(turns(200, 205))},
  };
  struct Read {
    std::vector<th::TurnRecord> turns;
    std::vector<kelvo_api::events::EventEnvelope> events;
    std::vector<th::ItemEventMark> marks;
    std::vector<std::string> warnings;
    bool operator==(const Read&) const = default;
  };
  const fs::path events = thread_path("t1") / "events.jsonl";
  const fs::path items = thread_path("t1") / "item_events.jsonl";
  const auto read_all = [&] {
    Read out;
    store::HoldWarnings holding(out.warnings);
    std::optional<store::KeptTurns> kept = store::cached_turns_except(events, "t1");
    if (kept) out.turns = kept->fold->turns();
    out.events = store::cached_events(events);
    out.marks = store::cached_item_marks(items);
    return out;
  };
  create("t1");
  const std::uint64_t least = store::set_lines_ahead_bytes(0);
  const std::size_t helpers = store::set_log_parse_helpers(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The item log of the same turns, with damaged lines and lines in
    // other forms of its own (which the mark reader leaves to the parse).
    std::string item_log;
    for (std::uint64_t seq = 1; seq <= 200; ++seq) {
      std::string text = kelvo_base::to_json_string(
          item_event("t1", "u" + std::to_string(seq / 7), seq, at(static_cast<std::int64_t>(seq)),
                     th::ItemStarted{th::UserMessage{"m" + std::to_string(seq), std::string(seq * 37, 'z'), {},
                                                     std::nullopt}}));
      if (seq == 40) text = edited(text, "\"type\":", "\"type\":\"x\",\"type\":");
      if (seq == 50) text = edited(text, "\"seq\":50", "\"seq\":50.0");
      if (seq == 60) text = edited(text, "\"id\":\"", "\"id\":\"\\u0041");
      if (seq == 70) text += text;
      if (seq == 80) text.resize(text.size() / 2);
      item_log += text + "\n";
      if (seq == 100) item_log += "{\"seq\":\n";
    }
    // Read by one thread, cut ahead, and with helpers reading and parsing
    // the pieces: the program's pieces, pieces of a few kilobytes (lines
    // that span several, pieces in which no line starts, lines that run far
    // past their piece), and pieces the second of which begins with a line;
    // two helpers, as the reads beside the turn fold take, on small pieces.
    struct Way {
      std::uint64_t bound;
      std::size_t helpers;
      std::uint64_t piece = 0;
    };
    const std::uint64_t line_at_piece = c.log.find('\n', c.log.size() / 3) + 1;
    std::vector<Read> reads;
    for (const Way way :
         {Way{0, 0}, Way{1, 0}, Way{1, 3}, Way{1, 3, 4096}, Way{1, 3, line_at_piece}, Way{1, 2, 4096}}) {
      store::set_lines_ahead_bytes(way.bound);
      store::set_log_parse_helpers(way.helpers);
      store::set_log_parse_piece_bytes(way.piece);
      store::forget_cached_logs();
      write(events, c.log);
      write(items, item_log);
      Read whole = read_all();
      append_raw(events, c.appended);
      append_raw(items, item_log.substr(0, 2'000));
      Read after = read_all();
      // Read again with nothing new: the kept state answers.
      EXPECT_EQ(read_all().turns, after.turns);
      reads.push_back(std::move(whole));
      reads.push_back(std::move(after));
    }
    store::set_lines_ahead_bytes(least);
    store::set_log_parse_helpers(helpers);
    store::set_log_parse_piece_bytes(0);
    ASSERT_EQ(reads.size(), 12u);
    EXPECT_FALSE(reads[0].turns.empty());
    for (std::size_t way = 1; way < 6; ++way) {
      EXPECT_EQ(reads[2 * way], reads[0]) << "way " << way;
      EXPECT_EQ(reads[2 * way + 1], reads[1]) << "way " << way;
    }
    EXPECT_NE(reads[1].turns, reads[0].turns);
    // And the turns are those a fold of the full reader's envelopes gives.
    for (const Read& read : reads) {
      EXPECT_EQ(read.turns, kelvo_api::thread::projection::project_turns_from_events("t1", read.events));
    }
  }
  store::set_lines_ahead_bytes(least);
  store::set_log_parse_helpers(helpers);
}

// An extension state log read from nothing gives the same records, skipped
// count and warnings (in line order, each naming its own line) whether one
// thread reads it or helpers parse its pieces; and so do the reads that
// follow, which keep it and parse only what was appended.
TEST_F(StoreTest, ExtensionStatesReadAlikeWhenHelpersParseThePieces) {
  namespace es = kelvo_api::extension_state;
  std::string log;
  std::vector<es::ExtensionStateRecord> written;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    es::ExtensionStoreScope scope = es::Turn{"t1", "turn-" + n};
    if (i % 7 == 0) scope = es::Global{};
    if (i % 11 == 0) scope = es::Thread{"t1"};
    kelvo_base::Json value{{"state", i % 2 == 0 ? "running" : "completed"}, {"turnId", "turn-" + n}};
    if (i % 13 == 0) value = kelvo_base::Json{{"nested", kelvo_base::Json{{"n", std::uint64_t(i)}}}};
    const es::ExtensionStateRecord record{"ext", "k" + n, scope, 1, value};
    std::string line = kelvo_base::to_json_string(record);
    if (i == 50 || i == 333) {
      line = "{\"extension_id\":" + n;  // damaged
    } else {
      written.push_back(record);
    }
    if (i == 120) {
      line += line;  // two records on one line
      written.push_back(record);
    }
    log += line + "\n";
  }
  struct Read {
    std::vector<es::ExtensionStateRecord> records;
    std::uint64_t skipped = 0;
    std::vector<std::string> warnings;
    bool operator==(const Read&) const = default;
  };
  const fs::path path = thread_path("t1") / "extension_state.jsonl";
  const auto read = [&path] {
    Read out;
    store::HoldWarnings holding(out.warnings);
    store::ExtensionStates states = store::cached_extension_states(path);
    out.records = std::move(states.records);
    out.skipped = states.skipped;
    return out;
  };
  create("t1");
  const std::uint64_t least = store::set_lines_ahead_bytes(0);
  const std::size_t helpers = store::set_log_parse_helpers(0);
  struct Way {
    std::uint64_t bound;
    std::size_t helpers;
    std::uint64_t piece;
  };
  std::vector<std::vector<Read>> ways;
  for (const Way way : {Way{0, 0, 0}, Way{1, 3, 4096}, Way{1, 3, 0}}) {
    store::set_lines_ahead_bytes(way.bound);
    store::set_log_parse_helpers(way.helpers);
    store::set_log_parse_piece_bytes(way.piece);
    store::forget_cached_logs();
    write(path, log + "{\"torn");
    std::vector<Read> reads;
    // The first two reads are whole ones; the third keeps the records.
    for (int i = 0; i < 3; ++i) reads.push_back(read());
    append_raw(path, "\n{\"broken\":\n");
    reads.push_back(read());
    ways.push_back(std::move(reads));
  }
  store::set_lines_ahead_bytes(least);
  store::set_log_parse_helpers(helpers);
  store::set_log_parse_piece_bytes(0);
  const Read& first = ways[0][0];
  EXPECT_EQ(first.records, written);  // two damaged, one line of two
  EXPECT_EQ(first.skipped, 3u);           // and the torn last line
  ASSERT_EQ(first.warnings.size(), 3u);
  EXPECT_NE(first.warnings[0].find("extension_state.jsonl:51:"), std::string::npos) << first.warnings[0];
  EXPECT_NE(first.warnings[1].find("extension_state.jsonl:334:"), std::string::npos) << first.warnings[1];
  for (std::size_t way = 0; way < ways.size(); ++way) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ways[way][i], first) << "way " << way << ", read " << i;
    EXPECT_EQ(ways[way][3], ways[0][3]) << "way " << way;
  }
  EXPECT_EQ(ways[0][3].skipped, 4u);  // the torn line ended, and one more
}
// A line whose envelope names another turn than its payload is left out with
// the turn its envelope names, as a reader from nothing leaves it out; also
// as the log's last line, not yet ended (read for that answer alone).
TEST_F(StoreTest, TurnsExceptOneFollowTheEnvelopesTurnOfEachLine) {
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "the last line, not ended" : "an ended line");
    const std::string id = last ? "t2" : "t1";
    create(id);
    std::vector<kelvo_api::events::EventEnvelope> events = {
        turn_started(id, "u1", at(2)),
        turn_started(id, "u2", at(3)),
        transcript_item_appended(id, "u1", at(4), tr::UserMessage::from_text("one")),
        transcript_item_appended(id, "u1", at(5), tr::UserMessage::from_text("two")),
    };
    events[3].turn_id = "u2";
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (last && i + 1 == events.size()) {
        append_raw(thread_path(id) / "events.jsonl", kelvo_base::to_json_string(events[i]));
      } else {
        run(store_->append_event(id, events[i]));
      }
    }
    const auto kept = run(store_->load_turns_except(id, "u2"));
    store::forget_cached_logs();
    EXPECT_EQ(kept, run(store_->load_turns_except(id, "u2")));
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().items.size(), 1u);
    // Another turn left out: the line is read.
    EXPECT_EQ(run(store_->load_turns_except(id, "u9"))->front().items.size(), 2u);
  }
}

// Whether a line's envelope names another turn than its payload is seen
// alike however the log's lines are parsed: by the reading thread, cut
// ahead, or by helpers a piece at a time; ids beyond ASCII or written with
// escapes too, and the log's last line, not yet ended.
TEST_F(StoreTest, ALineNamingAnotherTurnIsSeenHoweverTheLogIsRead) {
  create("t1");
  const fs::path events = thread_path("t1") / "events.jsonl";
  const auto line = [](const kelvo_api::events::EventEnvelope& event) {
    return kelvo_base::to_json_string(event) + "\n";
  };
  const auto appended = [](const std::string& turn, const std::string& named, std::int64_t when) {
    kelvo_api::events::EventEnvelope event =
        transcript_item_appended("t1", turn, at(when), tr::UserMessage::from_text("m" + std::to_string(when)));
    event.turn_id = named;
    return event;
  };
  const auto id = [](int n) {
    if (n % 50 == 7) return "\u00fc" + std::to_string(n);
    if (n % 50 == 9) return "u\"" + std::to_string(n);
    return "u" + std::to_string(n);
  };
  const auto log_of = [&](int mixed_at, const std::string& named) {
    std::string log;
    for (int n = 0; n < 300; ++n) {
      log += line(turn_started("t1", id(n), at(n)));
      log += line(appended(id(n), n == mixed_at ? named : id(n), n));
    }
    return log;
  };
  struct Case {
    const char* name;
    std::string log;
    bool mixed;
  };
  const std::vector<Case> cases = {
      {"each line names its own turn", log_of(-1, ""), false},
      {"a line names another turn", log_of(150, "u151"), true},
      {"a line beyond ASCII names another", log_of(157, "u157"), true},
      {"a line written with escapes names another", log_of(159, "u159"), true},
      {"the last line, not ended, names another", log_of(-1, "") + kelvo_base::to_json_string(appended(id(9), id(8), 400)),
       true},
      {"the last line, not ended, names its own", log_of(-1, "") + kelvo_base::to_json_string(appended(id(9), id(9), 400)),
       false},
  };
  struct Way {
    std::uint64_t bound;
    std::size_t helpers;
    std::uint64_t piece;
  };
  const std::uint64_t least = store::set_lines_ahead_bytes(0);
  const std::size_t helpers = store::set_log_parse_helpers(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<th::TurnRecord>> first;
    for (const Way way : {Way{0, 0, 0}, Way{1, 0, 0}, Way{1, 3, 4096}, Way{1, 3, 0}}) {
      SCOPED_TRACE(way.helpers * 10 + way.bound);
      store::set_lines_ahead_bytes(way.bound);
      store::set_log_parse_helpers(way.helpers);
      store::set_log_parse_piece_bytes(way.piece);
      store::forget_cached_logs();
      write(events, c.log);
      const std::optional<store::KeptTurns> kept = store::cached_turns_except(events, "t1");
      EXPECT_EQ(kept.has_value(), !c.mixed);
      if (!kept) continue;
      EXPECT_EQ(kept->fold->turns().size(), 300u);
      if (!first) first = kept->fold->turns();
      EXPECT_EQ(kept->fold->turns(), *first);
    }
  }
  store::set_lines_ahead_bytes(least);
  store::set_log_parse_helpers(helpers);
  store::set_log_parse_piece_bytes(0);
}

// The turn fold passes over the lines of other events unparsed; a line that
// holds a turn event after another record is still read.
TEST_F(StoreTest, TurnsAreThoseOfTheWholeLogWhateverElseItHolds) {
  create("t1");
  const fs::path log = thread_path("t1") / "events.jsonl";
  const auto other = [](std::int64_t seconds) {
    return envelope(kelvo_api::events::EventKind::ContextAssemblyStarted,
                    kelvo_base::Json{{"thread_id", "t1"}, {"turn_id", "u1"},
                                     {"timestamp", kelvo_base::to_json(at(seconds))}});
  };
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", other(3)));
  append_raw(log, kelvo_base::to_json_string(other(4)) + " " +
                      kelvo_base::to_json_string(transcript_item_appended("t1", "u1", at(5),
                                                                          tr::UserMessage::from_text("one"))) +
                      "\n");
  // Wherever on the line the second record starts (the look for it goes
  // 16 places at a time), it is found.
  for (int spaces = 0; spaces < 18; ++spaces) {
    append_raw(log, kelvo_base::to_json_string(other(4)) + std::string(static_cast<std::size_t>(spaces), ' ') +
                        kelvo_base::to_json_string(transcript_item_appended(
                            "t1", "u1", at(5), tr::UserMessage::from_text("more " + std::to_string(spaces)))) +
                        "\n");
  }
  run(store_->append_event("t1", turn_completed("t1", "u1", at(6))));
  append_raw(log, kelvo_base::to_json_string(other(7)).substr(0, 40));  // torn

  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->turns.size(), 1u);
  EXPECT_EQ(snapshot->turns.front().items.size(), 19u);
  EXPECT_EQ(run(store_->load_turns_except("t1", "none")), std::optional(snapshot->turns));
  store::forget_cached_logs();
  EXPECT_EQ(run(store_->load_turns_except("t1", "none")), std::optional(snapshot->turns));
}

// A turn's few kinds of metadata come back turn after turn, each in values
// of their own: values with the same keys share one list of them, however
// the kinds alternate, so a question about keys is asked once a list.
TEST_F(StoreTest, MetadataOfTheSameKeysShareOneListOfThem) {
  create("t1");
  const auto metadata = [&](const std::string& turn, std::int64_t seconds, const std::string& text) {
    return transcript_item_appended("t1", turn, at(seconds),
                                    tr::ProviderMetadata{kelvo_base::from_json_text<kelvo_base::Json>(text)});
  };
  for (int n = 0; n < 3; ++n) {
    const std::string turn = "u" + std::to_string(n);
    const std::string count = std::to_string(n);
    run(store_->append_event("t1", turn_started("t1", turn, at(10 * n))));
    run(store_->append_event("t1", metadata(turn, 10 * n + 1, R"({"chunks":[)" + count + "]}")));
    run(store_->append_event("t1", metadata(turn, 10 * n + 2, R"({"kind":"segment","n":)" + count + "}")));
    run(store_->append_event("t1", metadata(turn, 10 * n + 3, R"({"kind":"segment","n":)" + count + R"(,"m":1})")));
    run(store_->append_event("t1", turn_completed("t1", turn, at(10 * n + 4))));
  }
  const auto turns = run(store_->load_shared_turns_except("t1", "none"));
  ASSERT_TRUE(turns.has_value());
  ASSERT_EQ(turns->turns->size(), 3u);
  std::vector<std::vector<const void*>> lists;
  for (const auto& turn : *turns->turns) {
    ASSERT_EQ(turn.items.size(), 3u) << turn.turn_id;
    auto& of_turn = lists.emplace_back();
    for (const auto& item : turn.items) {
      const kelvo_base::SharedJson& value = std::get<tr::ProviderMetadata>(item).value;
      ASSERT_TRUE(value.tree_pending()) << turn.turn_id;
      of_turn.push_back(value.keys_identity());
    }
  }
  for (std::size_t kind = 0; kind < 3; ++kind) {
    ASSERT_NE(lists[0][kind], nullptr);
    for (std::size_t other = kind + 1; other < 3; ++other) {
      EXPECT_NE(lists[0][kind], lists[0][other]) << kind << " " << other;
    }
    for (std::size_t n = 1; n < 3; ++n) {
      EXPECT_EQ(lists[n][kind], lists[0][kind]) << "turn " << n << ", kind " << kind;
    }
  }
  // The values are their own all the same.
  EXPECT_EQ(std::get<tr::ProviderMetadata>((*turns->turns)[2].items[1]).value.get(),
            kelvo_base::from_json_text<kelvo_base::Json>(R"({"kind":"segment","n":2})"));
}

// A thread repeats its metadata values turn after turn: each turn's items
// hold the value a whole read gives, and a damaged line among the repeats
// is warned about in its place, as a whole read warns.
TEST_F(StoreTest, RepeatedMetadataTurnsAreThoseOfTheWholeLog) {
  create("t1");
  const fs::path log = thread_path("t1") / "events.jsonl";
  const kelvo_base::Json segment = kelvo_base::from_json_text<kelvo_base::Json>(
      R"({"kind":"model_profile_segment","segment":"assistant","cost":0.5,"list":[1,{"x":"\u00e9"}]})");
  const auto metadata = [&](const std::string& turn, std::int64_t seconds) {
    return kelvo_base::to_json_string(
        transcript_item_appended("t1", turn, at(seconds), tr::ProviderMetadata{kelvo_base::SharedJson(segment)}));
  };
  std::vector<std::string> damaged;
  for (int n = 0; n < 4; ++n) {
    const std::string turn = "u" + std::to_string(n);
    run(store_->append_event("t1", turn_started("t1", turn, at(10 * n))));
    append_raw(log, metadata(turn, 10 * n + 1) + "\n");
    // A repeat cut off, and one with a byte that is no UTF-8 outside it.
    std::string bad = n % 2 == 0 ? metadata(turn, 10 * n + 2).substr(0, 200)
                                 : store::replaced(metadata(turn, 10 * n + 2), "\"t1\"", "\"t\xff\"");
    damaged.push_back(bad);
    append_raw(log, bad + "\n");
    append_raw(log, metadata(turn, 10 * n + 3) + "\n");
    run(store_->append_event("t1", turn_completed("t1", turn, at(10 * n + 4))));
  }
  const auto read_turns = [&] {
    ::testing::internal::CaptureStderr();
    auto turns = run(store_->load_turns_except("t1", "none"));
    return std::pair(std::move(turns), ::testing::internal::GetCapturedStderr());
  };
  const auto [turns, warnings] = read_turns();
  ::testing::internal::CaptureStderr();
  const auto snapshot = run(store_->load_thread("t1"));
  const std::string whole_warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_TRUE(turns.has_value());
  EXPECT_EQ(*turns, snapshot->turns);
  ASSERT_EQ(turns->size(), 4u);
  for (const auto& turn : *turns) {
    ASSERT_EQ(turn.items.size(), 2u) << turn.turn_id;
    for (const auto& item : turn.items) EXPECT_EQ(std::get<tr::ProviderMetadata>(item).value.get(), segment);
  }
  // Every damaged line warned about once, in line order, as the whole read does.
  EXPECT_EQ(warnings, whole_warnings);
  std::vector<std::string> lines;
  const std::string text = read(log);
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::size_t from = 0;
  for (const std::string& bad : damaged) {
    const auto number = std::find(lines.begin(), lines.end(), bad) - lines.begin() + 1;
    const std::string where = "events.jsonl:" + std::to_string(number) + ":";
    const std::size_t found = warnings.find(where, from);
    EXPECT_NE(found, std::string::npos) << where << "\n" << warnings;
    if (found != std::string::npos) from = found;
  }
  store::forget_cached_logs();
  EXPECT_EQ(read_turns(), std::pair(turns, warnings));
}

// A streamed answer's long record appended while the thread's turns are
// kept goes to a spool, written as the log holds it; a long log read at once
// keeps its records as read. Either way the turns are the whole log's.
TEST_F(StoreTest, LongRecordsAppendedLaterAreSpooledAsTheLogHoldsThem) {
  create("t1");
  const std::string words(100'000, 'w');
  const auto record = [&](int n) {
    return kelvo_base::from_json_text<kelvo_base::Json>(R"({"chunks":[{"delta":")" + words + std::to_string(n) +
                                                        R"("}],"usage":{"n":)" + std::to_string(n) + "}}");
  };
  const auto add_turn = [&](int n) {
    const std::string turn = "u" + std::to_string(n);
    run(store_->append_event("t1", turn_started("t1", turn, at(10 * n))));
    run(store_->append_event("t1", transcript_item_appended("t1", turn, at(10 * n + 1),
                                                            tr::ProviderMetadata{kelvo_base::SharedJson(record(n))})));
    run(store_->append_event("t1", turn_completed("t1", turn, at(10 * n + 2))));
  };
  const auto value = [](const kelvo_api::thread::SharedTurns& turns, std::size_t n) -> const kelvo_base::SharedJson& {
    return std::get<tr::ProviderMetadata>((*turns.turns)[n].items.front()).value;
  };
  for (int n = 0; n < 4; ++n) add_turn(n);  // past what a read spools
  const auto first = run(store_->load_shared_turns_except("t1", "none"));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->turns->size(), 4u);
  EXPECT_FALSE(value(*first, 0).written().has_value());
  add_turn(4);
  const auto later = run(store_->load_shared_turns_except("t1", "none"));
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->turns->size(), 5u);
  EXPECT_FALSE(value(*later, 3).written().has_value());
  ASSERT_TRUE(value(*later, 4).written().has_value());
  EXPECT_EQ(value(*later, 4).written()->str(), kelvo_base::to_json_string(record(4)));
  EXPECT_TRUE(value(*later, 4).tree_pending());
  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*later->turns, snapshot->turns);
  EXPECT_EQ(value(*later, 4).get(), record(4));
}

// A metadata text read before is not parsed again: the value is the one a
// parse from nothing gives, and a changed text is parsed anew.
TEST_F(StoreTest, MetadataReadAgainIsTheParsedValue) {
  auto metadata = thread_metadata("t1", at(1));
  metadata.workspace = "  /workspaces/t1  ";  // read back trimmed
  th::ThreadUsageMetadata usage;
  usage.cache_hit_rate = 0.1;
  usage.accounted_turn_ids = {"u1", "u2"};
  metadata.usage = usage;
  run(store_->create_thread(metadata));
  const fs::path path = thread_path("t1") / "metadata.json";
  EXPECT_EQ(read(path), kelvo_base::to_json_pretty(metadata));
  const auto first = store::load_thread_metadata_sync(root_, "t1");
  const auto again = store::load_thread_metadata_sync(root_, "t1");
  store::forget_parsed_metadata();
  const auto fresh = store::load_thread_metadata_sync(root_, "t1");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->workspace, "/workspaces/t1");
  EXPECT_EQ(first, fresh);
  EXPECT_EQ(again, fresh);
  metadata.title = "another";
  run(store_->update_thread_metadata(metadata));
  EXPECT_EQ(store::load_thread_metadata_sync(root_, "t1")->title, "another");
}

// A written text is taken back without a parse only when its value is known
// to read back as written: never a value the parse would give otherwise.
TEST_F(StoreTest, MetadataReadBackUnparsedOnlyWhenItWouldParseTheSame) {
  auto base_value = thread_metadata("t1", at(1));
  base_value.workspace = "  /workspaces/t1  ";
  th::ThreadUsageMetadata usage;
  usage.accounted_turn_ids = {"u1", "u2"};
  base_value.usage = usage;
  const auto base = kelvo_base::from_json_text<th::ThreadMetadata>(kelvo_base::to_json_pretty(base_value));
  struct Case {
    const char* name;
    std::function<void(th::ThreadMetadata&)> change;
    bool known;  // whether it is taken back unparsed
  };
  const Case cases[] = {
      {"nothing", [](th::ThreadMetadata&) {}, true},
      {"a turn's item: time to the nanosecond, count, title",
       [](th::ThreadMetadata& m) {
         m.updated_at = kelvo_base::DateTime::from_unix(1'800'000'000, 123'456'789);
         m.message_count += 2;
         m.title = "t\xc3\xa9 \"x\"\n";
       },
       true},
      {"a turn's usage", [](th::ThreadMetadata& m) {
         m.usage->accounted_turn_ids.insert("u3");
         m.usage->prompt_tokens = 12;
         m.usage->cache_hit_rate = 0.1;
       }, true},
      {"usage taken away", [](th::ThreadMetadata& m) { m.usage.reset(); }, true},
      {"a workspace read back trimmed", [](th::ThreadMetadata& m) { m.workspace = " /elsewhere"; }, false},
      {"a title that is no UTF-8", [](th::ThreadMetadata& m) { m.title = "bad \xff"; }, false},
      {"a turn id that is no UTF-8", [](th::ThreadMetadata& m) { m.usage->accounted_turn_ids.insert("u\xc3"); }, false},
      {"a turn id beyond ASCII", [](th::ThreadMetadata& m) { m.usage->accounted_turn_ids.insert("u\xc3\xa9"); }, true},
      {"two turn ids, no UTF-8 alone, UTF-8 back to back",
       [](th::ThreadMetadata& m) {
         m.usage->accounted_turn_ids.insert("u3\xc3");
         m.usage->accounted_turn_ids.insert("\xa9");
       },
       false},
      {"a tool whose schema holds a float",
       [](th::ThreadMetadata& m) {
         m.external_tools.push_back(kelvo_api::tools::ToolSpec{"t", "d", kelvo_base::Json{{"n", 0.1f}}});
       },
       false},
  };
  for (const auto& c : cases) {
    auto changed = base;
    c.change(changed);
    const bool known = store::reads_back_as_written(changed, base);
    EXPECT_EQ(known, c.known) << c.name;
    // Taken back unparsed, it is what the parse would give.
    if (known) {
      EXPECT_EQ(kelvo_base::from_json_text<th::ThreadMetadata>(kelvo_base::to_json_pretty(changed)), changed) << c.name;
    }
  }

  // Through the store: each read after a turn's writes, unparsed or not, is
  // what a fresh parse of the file gives.
  auto created = base_value;
  created.title.reset();
  run(store_->create_thread(created));
  const auto fresh = [&] {
    store::forget_parsed_metadata();
    return store::load_thread_metadata_sync(root_, "t1");
  };
  for (int turn = 0; turn < 3; ++turn) {
    const std::string id = "v" + std::to_string(turn);
    run(store_->append_event("t1", turn_started("t1", id, at(2 + turn))));
    run(store_->append_event("t1", transcript_item_appended("t1", id, at(3 + turn), tr::UserMessage::from_text("q \xc3\xa9"))));
    (void)run(store_->modify_thread_metadata("t1", [&](th::ThreadMetadata& m) {
      m.usage->add_turn_token_usage(id, kelvo_api::inference_events::TokenUsage{});
    }));
    const auto cached = store::load_thread_metadata_sync(root_, "t1");
    EXPECT_EQ(cached, fresh()) << turn;
    EXPECT_EQ(cached->workspace, "/workspaces/t1");
    EXPECT_EQ(cached->usage->accounted_turn_ids.size(), 3u + static_cast<std::size_t>(turn));
  }
}

// The shared turns a reader holds are the store's kept ones and never change
// under it: appends made meanwhile reach the next read only.
TEST_F(StoreTest, SharedTurnsStayAsReadWhileTheThreadGrows) {
  create("t1");
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("one"))));
  const auto held = run(store_->load_shared_turns_except("t1", "u2"));
  ASSERT_TRUE(held.has_value());
  const std::vector<th::TurnRecord> before = *held->turns;
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(4), tr::UserMessage::from_text("two"))));
  run(store_->append_event("t1", turn_started("t1", "u2", at(5))));
  EXPECT_EQ(*held->turns, before);
  ASSERT_EQ(held->turns->size(), 1u);
  EXPECT_EQ(held->turns->front().items.size(), 1u);

  const auto later = run(store_->load_shared_turns_except("t1", "u2"));
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->turns->size(), 2u);  // u2 is there, for the reader to pass over
  EXPECT_EQ(later->except_turn_id, "u2");
  EXPECT_EQ(later->turns->front().items.size(), 2u);
  EXPECT_EQ(std::vector<th::TurnRecord>(later->turns->begin(), later->turns->begin() + 1),
            *run(store_->load_turns_except("t1", "u2")));
}

// The kept turns are the fold load_shared_turns_except hands out, for a long
// log the fold answers for; nothing for any other (a short log, one whose
// lines name other turns than their payloads, no thread).
TEST_F(StoreTest, KeptTurnsAreTheFoldOfALongLogOnly) {
  const auto fill = [&](const std::string& id, std::size_t bytes) {
    create(id);
    run(store_->append_event(id, turn_started(id, "u1", at(2))));
    run(store_->append_event(id, transcript_item_appended(id, "u1", at(3), tr::UserMessage::from_text("one"))));
    run(store_->append_event(
        id, transcript_item_appended(id, "u1", at(4), tr::AssistantMessage{std::string(bytes, 'a'), std::nullopt})));
    run(store_->append_event(id, turn_started(id, "u2", at(5))));
  };
  fill("long", 80 * 1024);
  const auto kept = run(store_->load_kept_turns("long", {}));
  ASSERT_TRUE(kept.has_value());
  const auto shared = run(store_->load_shared_turns_except("long", ""));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(kept->turns.get(), shared->turns.get()) << "the fold itself";
  ASSERT_EQ(kept->turns->size(), 2u);
  EXPECT_EQ(kept->turns->front().items.size(), 2u);

  fill("short", 16);
  EXPECT_FALSE(run(store_->load_kept_turns("short", {})).has_value());
  EXPECT_FALSE(run(store_->load_kept_turns("missing", {})).has_value());

  fill("mixed", 80 * 1024);
  auto other = transcript_item_appended("mixed", "u1", at(6), tr::UserMessage::from_text("two"));
  other.turn_id = "u2";
  run(store_->append_event("mixed", other));
  EXPECT_FALSE(run(store_->load_kept_turns("mixed", {})).has_value());
  EXPECT_EQ(run(store_->load_turns_except("mixed", ""))->front().items.size(), 3u) << "read whole by the load";
}

// The item log is load_thread's item events and turns, whatever shape the
// logs have: a log the turn fold cannot answer for (a line naming another
// turn than its payload), a torn last line, no item log, no thread.
TEST_F(StoreTest, ItemLogIsTheSnapshotsItemEventsAndTurnCounts) {
  const auto of_snapshot = [&](const std::string& id) -> std::optional<th::ThreadItemLog> {
    const auto snapshot = run(store_->load_thread(id));
    if (!snapshot) return std::nullopt;
    th::ThreadItemLog log;
    for (const auto& event : snapshot->item_events) log.item_events.push_back(th::item_event_mark(event));
    for (const auto& turn : snapshot->turns) log.turn_item_counts.emplace_back(turn.turn_id, turn.items.size());
    return log;
  };
  const auto expect_same = [&](const std::string& id) {
    const auto kept = run(store_->load_item_log(id));
    EXPECT_EQ(kept, of_snapshot(id)) << id;
    store::forget_cached_logs();
    EXPECT_EQ(run(store_->load_item_log(id)), kept) << id;
    return kept;
  };
  create("t1");
  EXPECT_EQ(expect_same("t1"), std::optional(th::ThreadItemLog{}));
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  run(store_->append_event("t1", transcript_item_appended("t1", "u1", at(3), tr::UserMessage::from_text("one"))));
  auto mixed = transcript_item_appended("t1", "u2", at(4), tr::UserMessage::from_text("two"));
  mixed.turn_id = "u1";
  run(store_->append_event("t1", turn_started("t1", "u2", at(4))));
  run(store_->append_event("t1", mixed));
  run(store_->append_item_event("t1", item_event("t1", "u1", 4, at(5), th::ItemStarted{th::AgentMessage{
                                                                          "m1", "x", std::nullopt,
                                                                          th::ThreadItemStatus::InProgress}})));
  append_raw(thread_path("t1") / "events.jsonl",
             kelvo_base::to_json_string(transcript_item_appended("t1", "u2", at(6), tr::UserMessage::from_text("3")))
                 .substr(0, 30));
  const auto log = expect_same("t1");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->turn_item_counts, (th::TurnItemCounts{{"u1", 1}, {"u2", 1}}));
  ASSERT_EQ(log->item_events.size(), 1u);
  EXPECT_EQ(log->item_events.front().seq, 4u);

  fs::create_directories(thread_path("t2"));  // a folder with no files
  (void)expect_same("t2");
  EXPECT_EQ(expect_same("t3"), std::nullopt);
  EXPECT_EQ(expect_same("../t1"), std::nullopt);
}

kelvo_base::Task<void> read_ahead(std::shared_ptr<JsonlThreadStore> store, std::string thread_id,
                                  std::vector<th::ThreadItemLogSource::LogPart> parts) {
  for (auto part : parts) store->read_item_log_ahead(thread_id, part);
  co_return;
}

// A load whose read began ahead gives what a load that read only then gives:
// the same log, the same warnings in the same order, the same failure;
// whatever was appended, rewritten or removed meanwhile, on logs read in
// place and on the pool.
TEST_F(StoreTest, AnItemLogReadAheadLoadsAsAReadAtTheLoad) {
  using Change = std::function<void(const std::string&)>;
  const auto fill = [this](const std::string& id, int turns) {
    create(id);
    std::uint64_t seq = 1;
    for (int n = 0; n < turns; ++n) {
      const std::string turn = "u" + std::to_string(n);
      run(store_->append_event(id, turn_started(id, turn, at(2 + n))));
      run(store_->append_event(
          id, transcript_item_appended(id, turn, at(2 + n), tr::UserMessage::from_text("prompt " + turn))));
      run(store_->append_item_event(
          id, item_event(id, turn, seq++, at(2 + n),
                         th::ItemCompleted{
                             th::AgentMessage{turn + "-m", "x", std::nullopt, th::ThreadItemStatus::Completed}})));
    }
  };
  const Change nothing = [](const std::string&) {};
  const Change damage = [this](const std::string& id) {
    append_raw(thread_path(id) / "events.jsonl", "not json\n{\"event_id\":\n");
    append_raw(thread_path(id) / "item_events.jsonl", "{\"seq\":\ngarbage\n");
    run(store_->append_event(id, turn_started(id, "late", at(900))));
    append_raw(thread_path(id) / "events.jsonl", "{\"torn");
  };
  const Change add_events = [this](const std::string& id) {
    append_raw(thread_path(id) / "events.jsonl", "\n[1,2]\n");
    run(store_->append_event(id, turn_started(id, "next", at(901))));
    run(store_->append_event(id, transcript_item_appended(id, "next", at(902), tr::UserMessage::from_text("more"))));
  };
  // Lines that name no turn's items (a resumed thread's load), then an item
  // of an earlier turn: counts built ahead are kept only as far as they hold.
  const Change add_loaded = [this](const std::string& id) {
    const kelvo_base::Json loaded{{"thread_id", id}, {"timestamp", kelvo_base::to_json(at(904))}};
    run(store_->append_event(id, envelope(kelvo_api::events::EventKind::ThreadLoaded, loaded)));
  };
  const Change add_to_earlier = [this](const std::string& id) {
    run(store_->append_event(id, transcript_item_appended(id, "u1", at(905), tr::UserMessage::from_text("again"))));
  };
  const Change add_items = [this](const std::string& id) {
    append_raw(thread_path(id) / "item_events.jsonl", "[]\n");
    run(store_->append_item_event(id, item_event(id, "u0", 5000, at(903),
                                                 th::ItemStarted{th::AgentMessage{"u0-n", "y", std::nullopt,
                                                                                  th::ThreadItemStatus::InProgress}})));
  };
  const Change add_both = [=](const std::string& id) {
    add_events(id);
    add_items(id);
  };
  const Change rewrite = [this](const std::string& id) {
    const fs::path log = thread_path(id) / "events.jsonl";
    const std::string text = read(log);
    write(log, text.substr(0, text.find('\n', text.size() / 2) + 1) + "bad line\n");
  };
  const Change unreadable = [this](const std::string& id) {
    fs::remove(thread_path(id) / "events.jsonl");
    fs::create_directory(thread_path(id) / "events.jsonl");
  };
  const Change remove = [this](const std::string& id) { fs::remove_all(thread_path(id)); };
  using Part = th::ThreadItemLogSource::LogPart;
  const std::vector<Part> both = {Part::Events, Part::Items};
  struct Case {
    const char* name;
    int turns;
    Change before;
    Change meanwhile;
    std::vector<Part> begun;
  };
  // Short logs are read in place by the load itself; long ones ahead.
  std::vector<Case> cases;
  for (int turns : {3, 300}) {
    const bool shortish = turns < 100;
    cases.push_back({shortish ? "short sound" : "sound", turns, nothing, nothing, both});
    cases.push_back({shortish ? "short damaged" : "damaged", turns, damage, nothing, both});
    cases.push_back({shortish ? "short events appended" : "events appended", turns, damage, add_events, both});
    cases.push_back({shortish ? "short items appended" : "items appended", turns, damage, add_items, both});
    cases.push_back({shortish ? "short both appended" : "both appended", turns, nothing, add_both, both});
    cases.push_back({shortish ? "short load appended" : "load appended", turns, damage, add_loaded, both});
    cases.push_back({shortish ? "short earlier turn's item appended" : "earlier turn's item appended", turns, nothing,
                     add_to_earlier, both});
    cases.push_back({shortish ? "short rewritten" : "rewritten", turns, damage, rewrite, both});
    cases.push_back({shortish ? "short unreadable" : "unreadable", turns, nothing, unreadable, both});
    cases.push_back({shortish ? "short removed" : "removed", turns, damage, remove, both});
  }
  // One part begun, the other read by the load.
  cases.push_back({"event log begun", 300, damage, nothing, {Part::Events}});
  cases.push_back({"item log begun", 300, damage, nothing, {Part::Items}});
  cases.push_back({"event log begun, both appended", 300, damage, add_both, {Part::Events}});
  cases.push_back({"item log begun, both appended", 300, damage, add_both, {Part::Items}});
  struct Load {
    std::optional<th::ThreadItemLog> log;
    std::string failure;
    std::string warnings;
    // The marks handed over before the answer (load_item_log_with): how
    // often, and the last ones.
    int handed = 0;
    std::vector<th::ItemEventMark> last_handed;
  };
  const auto unnamed = [](std::string text, const std::string& id) {
    for (std::size_t at; (at = text.find("/" + id + "/")) != std::string::npos;) text.replace(at, id.size() + 2, "/T/");
    return text;
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threads made alike: one loaded plainly, one through a read ahead, one
    // plainly with its marks handed over early.
    const std::string plain = "plain" + std::to_string(made);
    const std::string ahead = "ahead" + std::to_string(made);
    const std::string handed = "handed" + std::to_string(made++);
    for (const std::string& id : {plain, ahead, handed}) {
      fill(id, c.turns);
      c.before(id);
    }
    const auto load = [&](const std::string& id, bool begun_ahead, bool hand_over) {
      Load got;
      ::testing::internal::CaptureStderr();
      if (begun_ahead) {
        run(read_ahead(store_, id, c.begun));
        c.meanwhile(id);
      } else {
        c.meanwhile(id);
      }
      try {
        if (hand_over) {
          got.log = run(store_->load_item_log_with(id, [&got](const std::vector<th::ItemEventMark>& marks) {
            ++got.handed;
            got.last_handed = marks;
          }));
        } else {
          got.log = run(store_->load_item_log(id));
        }
      } catch (const std::exception& error) {
        got.failure = error.what();
      }
      got.warnings = ::testing::internal::GetCapturedStderr();
      got.failure = unnamed(got.failure, id);
      got.warnings = unnamed(got.warnings, id);
      return got;
    };
    const Load expected = load(plain, false, false);
    for (const auto& [id, begun_ahead] : {std::pair{ahead, true}, std::pair{handed, false}}) {
      SCOPED_TRACE(id);
      const Load got = load(id, begun_ahead, true);
      EXPECT_EQ(got.log, expected.log);
      EXPECT_EQ(got.failure, expected.failure);
      EXPECT_EQ(got.warnings, expected.warnings);
      // Marks handed over are the answer's.
      if (got.log && got.handed != 0) {
        EXPECT_EQ(got.last_handed, got.log->item_events);
      }
      // Handed over whenever the marks are read at the load or beside the
      // event log's read (not when only they were begun ahead).
      if (got.log && !(begun_ahead && c.begun == std::vector<Part>{Part::Items})) {
        EXPECT_GE(got.handed, 1);
      }
      // The next load reads as usual.
      EXPECT_EQ(unnamed(failure(store_->load_item_log(id)), id), unnamed(failure(store_->load_item_log(plain)), plain));
    }
  }
}

// A read begun ahead whose job runs only after the event log was rewritten
// (a busy pool) reads the new log; the load, seeing the log changed since the
// read began, reads it again and still warns of the new log's bad lines once.
TEST_F(StoreTest, AReadAheadRunLateAfterARewriteStillWarnsOfTheNewLog) {
  kelvo_base::RuntimeOptions options;
  options.worker_threads = 1;
  options.max_blocking_threads = 1;
  kelvo_base::Runtime one(options);
  const auto fill = [this](const std::string& id) {
    create(id);
    for (int n = 0; n < 300; ++n) {
      const std::string turn = "u" + std::to_string(n);
      run(store_->append_event(id, turn_started(id, turn, at(2 + n))));
      run(store_->append_event(
          id, transcript_item_appended(id, turn, at(2 + n), tr::UserMessage::from_text("prompt " + turn))));
    }
  };
  const auto rewrite = [this](const std::string& id) {
    const fs::path log = thread_path(id) / "events.jsonl";
    const std::string text = read(log);
    write(log, text.substr(0, text.find('\n', text.size() / 2) + 1) + "bad line\n");
  };
  const auto load_warnings = [&](const std::string& id, bool ahead) {
    ::testing::internal::CaptureStderr();
    const auto load = [&]() -> kelvo_base::Task<void> {
      if (ahead) {
        // The pool's one thread is held until the log is rewritten: the
        // read ahead's jobs run after it.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        auto holding = kelvo_base::spawn_blocking([opened] { opened.wait(); });
        store_->read_item_log_ahead(id, th::ThreadItemLogSource::LogPart::Events);
        store_->read_item_log_ahead(id, th::ThreadItemLogSource::LogPart::Items);
        rewrite(id);
        gate.set_value();
        co_await std::move(holding);
      } else {
        rewrite(id);
      }
      auto reading = store_->load_item_log(id);
      (void)co_await std::move(reading);
    };
    one.block_on(load());
    std::string text = ::testing::internal::GetCapturedStderr();
    for (std::size_t at; (at = text.find("/" + id + "/")) != std::string::npos;) text.replace(at, id.size() + 2, "/T/");
    return text;
  };
  fill("plain");
  fill("ahead");
  const std::string expected = load_warnings("plain", false);
  EXPECT_NE(expected.find("events.jsonl:"), std::string::npos) << expected;
  EXPECT_EQ(load_warnings("ahead", true), expected);
}

// The extension state log's parsed lines are kept too (from its third read
// on), yet every read answers and warns as a read from nothing does: the
// same records, the same warnings in the same order, again on every read;
// lines another process appends (or finishes) are read, a log changed
// otherwise is read whole.
TEST_F(StoreTest, ExtensionStateReadsKeepLinesAndRepeatTheirWarnings) {
  create("t1");
  const fs::path log = thread_path("t1") / "extension_state.jsonl";
  const kelvo_api::extension_state::ExtensionStateRecord record{"ext", "k", kelvo_api::extension_state::Global{}, 1,
                                                               kelvo_base::Json{{"n", 1}}};
  const std::string line = kelvo_base::to_json_string(record);
  struct Read {
    std::vector<kelvo_api::extension_state::ExtensionStateRecord> states;
    std::string warnings;
    bool operator==(const Read&) const = default;
  };
  const auto read_states_of = [&](const std::string& id) {
    ::testing::internal::CaptureStderr();
    auto states = run(store_->load_extension_states(id));
    return Read{std::move(states), ::testing::internal::GetCapturedStderr()};
  };
  const auto read_states = [&] { return read_states_of("t1"); };
  // What a store in another process, reading from nothing, would give: the
  // same log in a thread read for the first time.
  int copies = 0;
  const auto fresh = [&] {
    const std::string other = "copy" + std::to_string(++copies);
    create(other);
    if (fs::exists(log)) fs::copy_file(log, thread_path(other) / "extension_state.jsonl");
    Read got = read_states_of(other);
    for (std::size_t at; (at = got.warnings.find("/" + other + "/")) != std::string::npos;) {
      got.warnings.replace(at, other.size() + 2, "/t1/");
    }
    if (!got.states.empty() && got.states.back().key == "turn_lifecycle_corruption") {
      got.states.back() = kelvo_api::lifecycle::turn_lifecycle_corruption_marker("t1", *got.states.back().value["count"].as_u64());
    }
    return got;
  };
  const auto same_as_fresh = [&](std::size_t states, std::size_t warnings) {
    const Read kept = read_states();
    const Read again = read_states();
    const Read whole = fresh();
    EXPECT_EQ(kept, whole);
    EXPECT_EQ(again, whole);
    EXPECT_EQ(whole.states.size(), states);
    std::size_t count = 0;
    for (std::size_t at = whole.warnings.find("warning:"); at != std::string::npos;
         at = whole.warnings.find("warning:", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, warnings) << whole.warnings;
    return whole;
  };
  run(store_->append_extension_state("t1", record));
  // A bad line, two records on a line, a record and a bad one on a line.
  append_raw(log, "{\"broken\":\n" + line + " " + line + "\n" + line + " {\"bad\":1}\n");
  for (int i = 0; i < 3; ++i) (void)read_states();  // the lines above are now kept
  Read got = same_as_fresh(5, 2);  // four records and the marker
  EXPECT_NE(got.warnings.find("extension_state.jsonl:2: "), std::string::npos) << got.warnings;
  EXPECT_EQ(got.states.back().key, "turn_lifecycle_corruption");

  // Appended by another process: a record, then a torn line, finished later.
  append_raw(log, line + "\n");
  same_as_fresh(6, 2);
  append_raw(log, line.substr(0, 10));
  got = same_as_fresh(6, 3);
  EXPECT_LT(got.warnings.find(":2: "), got.warnings.find(":4: ")) << got.warnings;
  EXPECT_LT(got.warnings.find(":4: "), got.warnings.find(":6: ")) << got.warnings;
  append_raw(log, line.substr(10) + "\n");
  same_as_fresh(7, 2);

  // Rewritten in place with other bytes, or shorter: read whole again.
  std::string text = read(log);
  text.replace(text.rfind("\"n\":1"), 5, "\"n\":2");
  std::FILE* file = std::fopen(log.c_str(), "r+b");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  EXPECT_EQ(same_as_fresh(7, 2).states[5].value, (kelvo_base::Json{{"n", 2}}));
  fs::resize_file(log, line.size() + 1);
  same_as_fresh(1, 0);
  fs::remove(log);
  same_as_fresh(0, 0);
}

// Each extension state line reads to what the record's own reader gives for
// it, or is skipped where that reader refuses it; a value with a key given
// twice keeps the later one and no mark (so a reader of the value later
// takes it as before).
TEST_F(StoreTest, ExtensionStateLinesReadAsTheRecordReaderReadsThem) {
  const std::string head = R"({"extension_id":"ext","key":"k","scope":"Global","schema_version":1,)";
  const std::vector<std::string> lines = {
      head + R"("value":{"a":1,"b":[true,null,{"c":"d"}]}})",
      head + R"("value":{"a":1,"a":2}})",
      head + R"("value":[{"x":{"y":1,"y":[2]}}]})",
      head + R"("value":null})",
      head + R"("value":1.5,"value":2})",
      R"({"value":{"a":1},"key":"k","extension_id":"ext","scope":"Global","schema_version":1})",
      head + R"("value":{"a":1}, "extra":true})",
      head.substr(0, head.size() - 1) + "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::optional<kelvo_api::extension_state::ExtensionStateRecord> expected;
    try {
      expected = kelvo_base::from_json_text<kelvo_api::extension_state::ExtensionStateRecord>(line);
    } catch (const std::exception&) {
    }
    store::forget_cached_logs();
    fs::remove_all(thread_path("t1"));
    create("t1");
    write(thread_path("t1") / "extension_state.jsonl", line + "\n");
    ::testing::internal::CaptureStderr();
    const auto states = run(store_->load_extension_states("t1"));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(states.size(), 1u) << warnings;
    if (!expected) {
      EXPECT_EQ(states[0].key, "turn_lifecycle_corruption");
      EXPECT_NE(warnings.find("skipped malformed extension state record"), std::string::npos);
      continue;
    }
    EXPECT_EQ(states[0], *expected);
    EXPECT_EQ(warnings, "");
    // No mark survives the read, as none survives the record reader's copy.
    std::vector<const kelvo_base::Json*> open = {&states[0].value};
    while (!open.empty()) {
      const kelvo_base::Json* value = open.back();
      open.pop_back();
      if (const auto* object = value->if_object()) {
        EXPECT_EQ(object->duplicate_keys(), nullptr);
        for (const auto& member : *object) open.push_back(&member.second);
      } else if (const auto* array = value->if_array()) {
        for (const auto& item : *array) open.push_back(&item);
      }
    }
  }
}

// A damaged thread warns as one read after the other did, the event log's
// lines first, then the item log's: read in place (short logs) or side by
// side on the blocking pool (logs past the in-place size).
TEST_F(StoreTest, ItemLogWarnsAboutTheEventLogFirst) {
  for (const bool long_logs : {false, true}) {
    SCOPED_TRACE(long_logs ? "long logs" : "short logs");
    const std::string id = long_logs ? "t2" : "t1";
    create(id);
    run(store_->append_event(id, turn_started(id, "u1", at(2))));
    if (long_logs) {
      run(store_->append_event(
          id, transcript_item_appended(id, "u1", at(3), tr::UserMessage::from_text(std::string(70'000, 'x')))));
    }
    append_raw(thread_path(id) / "events.jsonl", "{\"bad event\"\n");
    run(store_->append_item_event(id, item_event(id, "u1", 1, at(5), th::ItemStarted{th::AgentMessage{
                                                                         "m1", "x", std::nullopt,
                                                                         th::ThreadItemStatus::InProgress}})));
    append_raw(thread_path(id) / "item_events.jsonl", "{\"bad item event\"\n");
    for (int round = 0; round < 20; ++round) {
      store::forget_cached_logs();
      ::testing::internal::CaptureStderr();
      const auto log = run(store_->load_item_log(id));
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(log.has_value());
      EXPECT_EQ(log->item_events.size(), 1u);
      ASSERT_EQ(log->turn_item_counts.size(), 1u);
      EXPECT_EQ(log->turn_item_counts.front().second, long_logs ? 1u : 0u);
      const std::size_t events = err.find("unreadable event record");
      const std::size_t items = err.find("unreadable item event record");
      ASSERT_NE(events, std::string::npos) << err;
      ASSERT_NE(items, std::string::npos) << err;
      EXPECT_LT(events, items) << err;
    }
  }
}


// A thread read to be shown leaves out the streamed deltas nothing shown is
// made of, and is otherwise the whole read: the inference events' text
// deltas but the log's last record, and a completed turn's item deltas. A
// delta of a turn still open is folded, so such a log is read whole.
TEST_F(StoreTest, AThreadReadToBeShownLeavesOutOnlyTheDeltasItDoesNotFold) {
  namespace ev = kelvo_api::events;
  const auto text_delta = [](const char* kind, const char* text, std::int64_t when) {
    return envelope(ev::EventKind::InferenceEventReceived,
                    kelvo_base::Json{{"thread_id", "t1"}, {"turn_id", "u1"},
                                     {"event", kelvo_base::Json{{kind, kelvo_base::Json{{"text", text}}}}},
                                     {"timestamp", kelvo_base::to_json(at(when))}});
  };
  const auto delta = [](const char* id, const char* text) {
    return th::ItemDelta{id, th::AgentMessageText{text, std::nullopt}};
  };
  const auto running = th::ThreadItemStatus::InProgress;
  create("t1");
  for (const auto& event : {turn_started("t1", "u1", at(2)), text_delta("MessageDelta", "ans", 3),
                            text_delta("ReasoningDelta", "hm", 3), text_delta("MessageDelta", "wer", 3),
                            transcript_item_appended("t1", "u1", at(4), tr::AssistantMessage{"answer", std::nullopt}),
                            turn_completed("t1", "u1", at(5)), turn_started("t1", "u2", at(6)),
                            text_delta("MessageDelta", "last", 7)}) {
    run(store_->append_event("t1", event));
  }
  std::uint64_t seq = 0;
  for (th::ThreadItemEventKind event :
       {th::ThreadItemEventKind(th::ItemStarted{th::AgentMessage{"m1", "", std::nullopt, running}}),
        th::ThreadItemEventKind(delta("m1", "ans")), th::ThreadItemEventKind(delta("m1", "wer")),
        th::ThreadItemEventKind(th::ItemCompleted{th::AgentMessage{"m1", "answer", std::nullopt, th::ThreadItemStatus::Completed}})}) {
    run(store_->append_item_event("t1", item_event("t1", "u1", ++seq, at(4), event)));
  }
  run(store_->append_item_event("t1", item_event("t1", "u2", ++seq, at(7), th::ItemStarted{th::AgentMessage{"m2", "", std::nullopt, running}})));
  store::forget_cached_logs();
  const auto shown = run(store_->load_thread_shown("t1"));
  const auto whole = run(store_->load_thread("t1"));
  ASSERT_TRUE(shown && whole);
  EXPECT_EQ(shown->metadata, whole->metadata);
  EXPECT_EQ(shown->turns, whole->turns);
  EXPECT_EQ(shown->extension_states, whole->extension_states);
  std::vector<ev::EventEnvelope> events = whole->events;
  ASSERT_EQ(events.size(), 8u);
  events.erase(events.begin() + 1, events.begin() + 4);  // the three deltas before the last record
  EXPECT_EQ(shown->events, events);
  std::vector<th::ThreadItemEvent> items;
  const kelvo_api::thread::projection::ShownItemEvents folded(whole->turns, whole->item_events);
  for (const auto& event : whole->item_events) {
    if (!std::holds_alternative<th::ItemDelta>(event.event) || folded.folds(event)) items.push_back(event);
  }
  ASSERT_EQ(items.size(), 3u);  // m1's deltas left out
  EXPECT_EQ(shown->item_events, items);

  // The open turn streams: its delta is folded, so the log is read whole,
  // from the kept records as from nothing.
  run(store_->append_item_event("t1", item_event("t1", "u2", ++seq, at(8), delta("m2", "so far"))));
  for (bool fresh : {false, true}) {
    if (fresh) store::forget_cached_logs();
    const auto streaming = run(store_->load_thread_shown("t1"));
    ASSERT_TRUE(streaming);
    EXPECT_EQ(streaming->item_events, run(store_->load_thread("t1"))->item_events) << fresh;
  }
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
