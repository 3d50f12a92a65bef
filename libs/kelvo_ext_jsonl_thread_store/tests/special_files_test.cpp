// Files that are not regular files, planted where the store keeps its own:
// a read must neither hang on them nor read them without end, and what it
// cannot read it reports, leaving the sound threads as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
using ::testing::HasSubstr;

enum class Kind { Fifo, Directory, DanglingLink, LinkLoop, EndlessDevice };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Fifo: return "fifo";
    case Kind::Directory: return "directory";
    case Kind::DanglingLink: return "dangling link";
    case Kind::LinkLoop: return "link loop";
    case Kind::EndlessDevice: return "/dev/zero";
  }
  return "";
}

void plant(const fs::path& path, Kind kind) {
  std::error_code ignored;
  fs::remove(path, ignored);
  switch (kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::Directory: fs::create_directory(path); break;
    case Kind::DanglingLink: fs::create_symlink(path.parent_path() / "gone", path); break;
    case Kind::LinkLoop: fs::create_symlink(path.filename(), path); break;
    case Kind::EndlessDevice: fs::create_symlink("/dev/zero", path); break;
  }
}

// Frees a read stuck on a planted FIFO (by opening and closing its other end)
// once `patience` has passed, so that a hang fails the test instead of
// stopping it. Only a read that is stuck is ever freed this way.
class HangGuard {
 public:
  HangGuard(fs::path fifo, std::chrono::seconds patience)
      : fifo_(std::move(fifo)), thread_([this, patience] {
          std::unique_lock lock(mutex_);
          if (done_cv_.wait_for(lock, patience, [this] { return done_; })) return;
          hung_ = true;
          // Keeps freeing: a read may open the FIFO again after its first end.
          while (!done_) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            done_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  bool hung() const { return hung_; }

 private:
  fs::path fifo_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> hung_{false};
  std::thread thread_;
};

class SpecialFilesTest : public StoreTest {
 protected:
  // A thread with a turn, an item event and an extension state: every log
  // the store keeps for it.
  void fill(const std::string& id) {
    create(id);
    run(store_->append_event(id, turn_started(id, "turn-1", at(2))));
    run(store_->append_event(id, turn_completed(id, "turn-1", at(3))));
    run(store_->append_item_event(
        id, item_event(id, "turn-1", 1, at(2), th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}})));
    run(store_->append_extension_state(id, kelvo_api::extension_state::ExtensionStateRecord{
                                               "ext", "k", kelvo_api::extension_state::Global{}, 1, 7}));
  }

  // Every read of `id` a front end makes, each one's failure ("" for none).
  std::vector<std::string> read_all(const std::string& id) {
    std::vector<std::string> failures;
    failures.push_back(failure(store_->load_thread(id)));
    failures.push_back(failure(store_->load_thread_metadata(id)));
    failures.push_back(failure(store_->load_extension_states(id)));
    failures.push_back(failure(store_->read_history_page(id, th::ThreadHistoryPageRequest{{}, 10, 1 << 20})));
    failures.push_back(failure(store_->list_threads()));
    return failures;
  }
};

TEST_F(SpecialFilesTest, ReadsNeitherHangNorReadWithoutEndAndSoundThreadsStayAsTheyWere) {
  fill("sound");
  const auto sound = run(store_->load_thread("sound"));
  const auto sound_states = run(store_->load_extension_states("sound"));
  ASSERT_TRUE(sound.has_value());

  const std::vector<std::string> names = {"events.jsonl", "item_events.jsonl", "extension_state.jsonl",
                                          "metadata.json", "history.sqlite"};
  const std::vector<Kind> kinds = {Kind::Fifo, Kind::Directory, Kind::DanglingLink, Kind::LinkLoop,
                                   Kind::EndlessDevice};
  int n = 0;
  for (const std::string& name : names) {
    for (const Kind kind : kinds) {
      const std::string id = "t" + std::to_string(++n);
      SCOPED_TRACE(name + " as a " + kind_name(kind));
      fill(id);
      const fs::path path = thread_path(id) / name;
      plant(path, kind);
      bool hung = false;
      std::vector<std::string> failures;
      {
        HangGuard guard(path, std::chrono::seconds(20));
        failures = read_all(id);
        hung = guard.hung();
      }
      EXPECT_FALSE(hung);
      for (const std::string& message : failures) {
        // What fails names the file it could not read.
        if (!message.empty()) {
          EXPECT_THAT(message, HasSubstr(id));
        }
      }
      if (kind == Kind::Fifo || kind == Kind::EndlessDevice) {
        // A special file never passes for a log that is simply empty or missing.
        const bool reported = std::any_of(failures.begin(), failures.end(),
                                          [](const std::string& m) { return !m.empty(); });
        if (name != "metadata.json" && name != "history.sqlite") {
          EXPECT_TRUE(reported);
        }
      }
      // Nothing the store keeps is turned into something else.
      const fs::file_type kept = kind == Kind::Fifo        ? fs::file_type::fifo
                                 : kind == Kind::Directory ? fs::file_type::directory
                                                           : fs::file_type::symlink;
      EXPECT_EQ(fs::symlink_status(path).type(), kept);
      fs::remove_all(path);
    }
  }
  EXPECT_EQ(run(store_->load_thread("sound")), sound);
  EXPECT_EQ(run(store_->load_extension_states("sound")), sound_states);
}

TEST_F(SpecialFilesTest, AFifoAsTheThreadIndexIsRebuiltAroundAndTheThreadsStillList) {
  fill("t1");
  const fs::path index = root_ / "thread-index.json";
  plant(index, Kind::Fifo);
  std::vector<std::string> ids;
  {
    HangGuard guard(index, std::chrono::seconds(20));
    ids = listed();
    EXPECT_FALSE(guard.hung());
  }
  EXPECT_EQ(ids, std::vector<std::string>{"t1"});
}

TEST_F(SpecialFilesTest, AppendsToAFifoNamedLikeALogFailInsteadOfLosingTheRecord) {
  fill("t1");
  const fs::path path = thread_path("t1") / "events.jsonl";
  store::forget_held_logs();
  plant(path, Kind::Fifo);
  EXPECT_THAT(failure(store_->append_event("t1", turn_started("t1", "turn-2", at(4)))),
              HasSubstr("events.jsonl"));
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int error = 0;
  EXPECT_EQ(store::open_regular_file(fifo, error), -1);
  EXPECT_EQ(error, store::kNotRegularFile);
  EXPECT_EQ(store::open_regular_file(dir.path() / "missing", error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_THAT(store::open_failure(store::kNotRegularFile), HasSubstr("not a regular file"));

  const fs::path file = dir.path() / "file";
  kelvo_base::write_file_atomic(file, "x\n");
  const int fd = store::open_regular_file(file, error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  EXPECT_THROW(store::read_regular_file_if_exists(fifo), std::exception);
  EXPECT_EQ(store::read_regular_file_if_exists(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(store::read_regular_file_if_exists(file), "x\n");
}

TEST(ForEachJsonlLine, AFileCutShortWhileReadEndsTheReadAtItsNewEnd) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  kelvo_base::write_file_atomic(path, text);
  std::uint64_t lines = 0;
  store::for_each_jsonl_line(path, "test", [&](std::string_view, std::uint64_t, bool) {
    if (++lines == 1) fs::resize_file(path, 100);
    return true;
  });
  // The first buffer was read before the cut; nothing past it afterwards.
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 5000u);
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
