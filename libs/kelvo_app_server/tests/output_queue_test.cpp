// The output queue of the servers on standard output against a fake write
// call: what a stalled reader leaves queued is written message by message,
// never joined.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_app_server/output_queue.hpp"

namespace kelvo_app_server {
namespace {

// Records every write call; the first one blocks until released, as a pipe
// whose reader stopped reading would, and each call takes at most `chunk`
// bytes, as a nearly full pipe would.
class FakeOutput {
 public:
  explicit FakeOutput(std::size_t chunk = SIZE_MAX) : chunk_(chunk) {}

  OutputQueue::WriteFn fn() {
    return [this](int, const iovec* iov, int count) -> ssize_t {
      std::unique_lock lock(mutex_);
      if (calls_.empty()) {
        stalled_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      calls_.emplace_back();
      std::size_t budget = chunk_;
      for (int i = 0; i < count && budget > 0; ++i) {
        calls_.back().push_back(iov[i].iov_len);
        std::size_t take = std::min(budget, iov[i].iov_len);
        written_.append(static_cast<const char*>(iov[i].iov_base), take);
        budget -= take;
      }
      return static_cast<ssize_t>(chunk_ - budget);
    };
  }
  void wait_stalled() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // The lengths of the buffers handed to each call.
  std::vector<std::vector<std::size_t>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::size_t chunk_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool released_ = false;
  std::vector<std::vector<std::size_t>> calls_;
  std::string written_;
};

TEST(OutputQueueTest, AStalledReadersBacklogIsWrittenAsTheMessagesThemselves) {
  struct Case {
    const char* name;
    std::size_t chunk;  // most bytes one write call takes
  };
  for (const Case& c : {Case{"whole writes", SIZE_MAX}, Case{"short writes", 700}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kMessages = 200;
    constexpr std::size_t kSize = 1000;
    FakeOutput fake(c.chunk);
    std::string expected;
    {
      OutputQueue out(-1, fake.fn());
      ASSERT_TRUE(out.push("first"));
      expected += "first\n";
      fake.wait_stalled();
      for (std::size_t i = 0; i < kMessages; ++i) {
        std::string message(kSize, static_cast<char>('a' + i % 26));
        expected += message + "\n";
        ASSERT_TRUE(out.push(std::move(message)));
      }
      // A line still to be made owes what its maker alone holds.
      constexpr std::size_t kHeld = 5000;
      ASSERT_TRUE(out.push_made([](std::string& text, const kelvo_base::detail::JsonSpill&) { text += "made"; }, kHeld));
      const std::size_t owed = expected.size() + kHeld + 1;
      expected += "made\n";
      // What the stalled reader owes, line feeds included, until it is out.
      EXPECT_EQ(out.unwritten_bytes(), owed);
      fake.release();
      EXPECT_EQ(out.finish(), std::nullopt);
      EXPECT_EQ(out.unwritten_bytes(), 0u);
    }
    EXPECT_EQ(fake.written(), expected);
    auto calls = fake.calls();
    std::size_t max_buffers = 0;
    for (const auto& call : calls) {
      max_buffers = std::max(max_buffers, call.size());
      // No buffer holds more than one message: joining the backlog would
      // show up here as one buffer of the whole backlog's size.
      for (std::size_t length : call) EXPECT_LE(length, kSize) << "a write call was handed a joined buffer";
    }
    EXPECT_LE(max_buffers, 2 * OutputQueue::kMessagesPerWrite);
    // A burst still goes out in few calls when the pipe takes it whole (the
    // made line in a call of its own).
    if (c.chunk == SIZE_MAX) {
      EXPECT_LE(calls.size(), 3 + kMessages / OutputQueue::kMessagesPerWrite);
    }
  }
}

TEST(OutputQueueTest, AFailedWriteIsReportedAndLaterLinesRefused) {
  int calls = 0;
  OutputQueue out(-1, [&](int, const iovec*, int) -> ssize_t {
    ++calls;
    if (calls == 1) {
      errno = EINTR;  // retried, not a failure
      return -1;
    }
    errno = EPIPE;
    return -1;
  });
  ASSERT_TRUE(out.push("lost"));
  EXPECT_EQ(out.finish(), std::optional<std::string>("write app-server output: Broken pipe"));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(out.push("after"));
  EXPECT_EQ(out.unwritten_bytes(), 0u);
}

// A line made by the writer goes out as its pieces, after what was queued
// before it and before what follows; a piece that cannot be written ends the
// output with the write's failure, the line maker not run on.
TEST(OutputQueueTest, AMadeLineIsWrittenInItsPiecesInItsPlace) {
  FakeOutput fake(700);
  const std::string piece(1000, 'p');
  {
    OutputQueue out(-1, fake.fn());
    ASSERT_TRUE(out.push("first"));
    fake.wait_stalled();
    ASSERT_TRUE(out.push_made([&](std::string& text, const kelvo_base::detail::JsonSpill& spill) {
      for (int i = 0; i < 5; ++i) {
        text += piece;
        spill(text);
        text.clear();
      }
      text += "tail";
    }));
    ASSERT_TRUE(out.push("last"));
    fake.release();
    EXPECT_EQ(out.finish(), std::nullopt);
  }
  std::string expected = "first\n";
  for (int i = 0; i < 5; ++i) expected += piece;
  EXPECT_EQ(fake.written(), expected + "tail\nlast\n");
  for (const auto& call : fake.calls()) {
    for (std::size_t length : call) EXPECT_LE(length, piece.size()) << "the made line was joined";
  }

  int calls = 0;
  int pieces_made = 0;
  OutputQueue failing(-1, [&](int, const iovec*, int) -> ssize_t {
    ++calls;
    errno = EPIPE;
    return -1;
  });
  ASSERT_TRUE(failing.push_made([&](std::string& text, const kelvo_base::detail::JsonSpill& spill) {
    for (int i = 0; i < 3; ++i) {
      ++pieces_made;
      text = piece;
      spill(text);
      text.clear();
    }
  }));
  EXPECT_EQ(failing.finish(), std::optional<std::string>("write app-server output: Broken pipe"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pieces_made, 1);
  EXPECT_FALSE(failing.push("after"));
}

}  // namespace
}  // namespace kelvo_app_server
