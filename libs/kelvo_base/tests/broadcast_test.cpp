#include "kelvo_base/broadcast.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/async_testing.hpp"

namespace kelvo_base {
namespace {

using namespace std::chrono_literals;

using kelvo_base::testing::kForever;

// Reads everything available now: values as their numbers, the rest as the
// result's display text.
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto got = rx.try_recv();
    if (got.is_empty()) return seen;
    seen.push_back(got.has_value() ? std::to_string(got.value()) : got.to_string());
    if (got.is_closed()) return seen;
  }
}

TEST(BroadcastTest, SlowReceiverLagsThenGoesOnFromTheOldestKept) {
  struct Case {
    std::size_t requested;
    std::size_t capacity;
  };
  for (Case c : {Case{4, 4}, Case{3, 4}, Case{1, 1}, Case{9, 16}}) {
    BroadcastSender<int> tx(c.requested);
    EXPECT_EQ(tx.capacity(), c.capacity);
    auto rx = tx.subscribe();
    int published = static_cast<int>(c.capacity) + 5;
    for (int i = 0; i < published; ++i) tx.send(i);

    std::vector<std::string> expected{"channel lagged by 5"};
    for (int i = 5; i < published; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(drain(rx), expected) << "capacity " << c.requested;
    EXPECT_EQ(rx.position(), static_cast<std::uint64_t>(published));
  }
}

TEST(BroadcastTest, ClosesOnlyAfterTheLastSenderAndTheDrain) {
  auto [tx, rx] = broadcast<int>(8);
  auto copy = tx;
  tx.send(1);
  copy.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2"})) << "a copy still holds it open";
  copy.send(3);
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"3", "channel closed"}));
  EXPECT_TRUE(rx.try_recv().is_closed()) << "closed is final";
}

TEST(BroadcastTest, SubscriberSeesOnlyLaterValues) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u) << "no receiver yet";
  auto first = tx.subscribe();
  tx.send(2);
  auto late = first.resubscribe();
  EXPECT_TRUE(late.try_recv().is_empty());
  tx.send(3);
  EXPECT_EQ(drain(first), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
}

// Each receiver gets its own value: moved out of the shared one by the last
// reader when nobody else holds it, copied otherwise.
TEST(BroadcastTest, LastReaderMovesOthersCopy) {
  struct Counted {
    explicit Counted(std::atomic<int>* copies) : copies(copies) {}
    Counted(const Counted& other) : copies(other.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    std::atomic<int>* copies;
  };
  std::atomic<int> copies{0};
  BroadcastSender<Counted> tx(4);
  auto a = tx.subscribe();
  tx.send(Counted(&copies));
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_EQ(copies, 0) << "a single receiver copied";

  auto b = a.resubscribe();
  tx.send(Counted(&copies));
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_TRUE(b.try_recv().has_value());
  EXPECT_EQ(copies, 1) << "two receivers: one copy, one move";
}

// A lossless receiver gets every value in order however far behind it falls,
// each whole even when another lossless receiver reads the same ones, and a
// lossy receiver beside it still lags as before.
TEST(BroadcastTest, LosslessReceiverKeepsWhatWasOverwritten) {
  BroadcastSender<std::string> tx(4);
  auto lossy = tx.subscribe();
  auto first = tx.subscribe_lossless();
  auto second = tx.subscribe_lossless();
  const auto text = [](int i) { return "value " + std::to_string(i); };
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) tx.send(text(i));
  // One lossless receiver reads partway, so the two backlogs differ.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first.try_recv().value(), text(i));
  std::vector<std::string> batch;
  for (int i = 7; i < 20; ++i) batch.push_back(text(i));
  tx.send_all(std::move(batch));
  for (int i = 20; i < 23; ++i) tx.send(text(i));

  std::vector<std::string> all;
  for (int i = 0; i < 23; ++i) all.push_back(text(i));
  std::vector<std::string> got_first(all.begin(), all.begin() + 3);
  for (auto& got : first.try_recv_many(100)) got_first.push_back(got.has_value() ? got.value() : got.to_string());
  std::vector<std::string> got_second;
  for (;;) {
    auto got = second.try_recv();
    if (got.is_empty()) break;
    got_second.push_back(got.has_value() ? got.value() : got.to_string());
  }
  EXPECT_EQ(got_first, all);
  EXPECT_EQ(got_second, all);
  EXPECT_EQ(first.position(), 23u);
  EXPECT_EQ(lossy.try_recv().to_string(), "channel lagged by 19");

  // The channel closes for it only once its backlog is read.
  auto late = tx.subscribe_lossless();
  for (int i = 0; i < 6; ++i) tx.send(text(i));
  { auto gone = std::move(tx); }
  auto moved = std::move(late);
  std::vector<std::string> tail;
  for (auto& got : moved.try_recv_many(100)) tail.push_back(got.has_value() ? got.value() : got.to_string());
  EXPECT_EQ(tail, (std::vector<std::string>{text(0), text(1), text(2), text(3), text(4), text(5), "channel closed"}));
}

TEST(BroadcastTest, DroppedLosslessReceiverReleasesItsBacklog) {
  BroadcastSender<std::shared_ptr<int>> tx(2);
  auto slow = tx.subscribe_lossless();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  for (int i = 0; i < 3; ++i) tx.send(std::make_shared<int>(i));
  EXPECT_FALSE(watch.expired()) << "overwritten, but unread by the lossless receiver";
  { auto gone = std::move(slow); }
  EXPECT_TRUE(watch.expired());
  tx.send(std::make_shared<int>(9));  // the channel no longer feeds the dropped backlog
}

// Descriptors this process holds open on files under `folder`.
int files_open_under(const std::string& folder) {
  const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
  int n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    n += !unreadable && target.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

bool memory_backed(const std::string& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// A spilling lossless receiver far behind keeps only a bounded number of
// values alive and gets every one back in order, whether it went to the
// file, stayed in memory because the encoder declined it or no file could
// be made (or none should be: a memory-backed folder), or was read back
// between bursts; a file that is read to its end is used again for the next
// burst.
TEST(BroadcastTest, SpillingLosslessReceiverKeepsABoundedBacklogAndLosesNothing) {
  using Value = std::shared_ptr<const std::string>;
  struct Case {
    const char* name;
    std::string folder;
    std::string file_under;  // where its file is looked for: none there on a memory-backed file system
  };
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string temporary = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
  const std::string missing = ::testing::TempDir() + "/no-such-folder/below";
  std::vector<Case> cases = {Case{"temporary folder", "", temporary},
                             Case{"given folder", ::testing::TempDir(), ::testing::TempDir()},
                             Case{"no file can be made", missing, ""}};
  if (memory_backed("/dev/shm")) cases.push_back(Case{"memory-backed folder", "/dev/shm", "/dev/shm"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int files_before = c.file_under.empty() ? 0 : files_open_under(c.file_under);
    LosslessSpill<Value> spill;
    spill.encode = [](const Value& value, std::string& out) {
      if (value->starts_with("keep")) return false;  // stays in memory, in its place
      out += *value;
      return true;
    };
    spill.decode = [](std::string_view text) { return std::make_shared<const std::string>(text); };
    spill.folder = c.folder;
    spill.kept_in_memory = 8;
    BroadcastSender<Value> tx(4);
    auto rx = tx.subscribe_lossless(std::move(spill));

    // Long values, so that a burst passes the file's pieces.
    const auto declined = [](int i) { return i % 97 == 5 || i % 89 == 3; };
    const auto text = [](int i) {
      std::string t = i % 97 == 5 ? "keep " : i % 89 == 3 ? "line\nbreak " : "value ";
      return t + std::to_string(i) + " " + std::string(300, 'a' + i % 26);
    };
    std::size_t held = 0;
    std::vector<std::string> expected;
    std::vector<std::string> got;
    std::vector<std::weak_ptr<const std::string>> sent;
    const auto send_burst = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        auto value = std::make_shared<const std::string>(text(i));
        sent.push_back(value);
        held += declined(i) ? 1 : 0;
        expected.push_back(*value);
        tx.send(std::move(value));
      }
    };
    const auto read = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        auto one = rx.try_recv();
        if (one.is_empty()) return;
        got.push_back(one.has_value() ? *one.value() : one.to_string());
      }
    };
    const auto alive = [&] {
      std::size_t n = 0;
      for (const auto& w : sent) n += w.expired() ? 0 : 1;
      return n;
    };

    send_burst(0, 600);
    // The ring's 4, the 8 kept in memory and the few the encoder declined.
    EXPECT_LE(alive(), 4u + 8u + held);
    if (!c.file_under.empty()) {
      EXPECT_EQ(files_open_under(c.file_under) - files_before, memory_backed(c.file_under) ? 0 : 1);
    }
    read(250);  // partway: from memory, then from the file
    send_burst(600, 1200);
    EXPECT_LE(alive(), 4u + 8u + held);
    for (auto& one : rx.try_recv_many(700)) got.push_back(one.has_value() ? *one.value() : one.to_string());
    read(10000);
    EXPECT_EQ(got, expected);
    // Read to its end, the next burst starts the spill again.
    send_burst(1200, 1500);
    read(10000);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rx.position(), 1500u);
  }
}

TEST(BroadcastTest, DroppedReceiverReleasesWhatItDidNotRead) {
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto reader = tx.subscribe();
  auto slow = tx.subscribe();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  EXPECT_TRUE(reader.try_recv().has_value());
  EXPECT_FALSE(watch.expired()) << "still unread by the slow receiver";
  { auto gone = std::move(slow); }
  EXPECT_TRUE(watch.expired());
}

// A batch sent at once and results taken many at a time read exactly as
// single sends and receives would: in order, lagged where the receiver fell
// behind (a batch larger than the channel overwrites its own first values),
// closed last.
TEST(BroadcastTest, BatchesReadAsSingleValuesWould) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::vector<int>> sends;  // one entry per send_all; a single value alone goes by send()
    std::size_t limit;
    bool close;
    std::vector<std::vector<std::string>> expected;  // per try_recv_many call until empty
  };
  const std::vector<Case> cases = {
      {"batch then single", 8, {{1, 2, 3}, {4}}, 10, false, {{"1", "2", "3", "4"}}},
      {"limit splits", 8, {{1, 2, 3, 4, 5}}, 2, false, {{"1", "2"}, {"3", "4"}, {"5"}}},
      {"zero limit takes one", 8, {{1, 2}}, 0, false, {{"1"}, {"2"}}},
      {"batch over capacity", 4, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, 16, false,
       {{"channel lagged by 6", "6", "7", "8", "9"}}},
      {"lag inside a later batch", 4, {{0, 1}, {2, 3, 4, 5, 6}}, 16, false,
       {{"channel lagged by 3", "3", "4", "5", "6"}}},
      {"lag counts against the limit", 4, {{0, 1, 2, 3, 4, 5}}, 2, false,
       {{"channel lagged by 2", "2"}, {"3", "4"}, {"5"}}},
      {"closed after the values", 8, {{1, 2}}, 10, true, {{"1", "2", "channel closed"}, {"channel closed"}}},
      {"closed and empty", 8, {}, 10, true, {{"channel closed"}, {"channel closed"}}},
      {"empty batch", 8, {{}}, 10, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BroadcastSender<int>> tx(std::in_place, c.capacity);
    auto many = tx->subscribe();
    auto single = tx->subscribe();
    for (const auto& send : c.sends) {
      if (send.size() == 1) {
        EXPECT_EQ(tx->send(send.front()), 2u);
      } else {
        EXPECT_EQ(tx->send_all(send), 2u);
      }
    }
    if (c.close) tx.reset();

    std::vector<std::vector<std::string>> got;
    std::vector<std::string> flat;
    // Closed is final: stop after it shows up twice.
    for (int closed = 0; closed < 2;) {
      auto results = many.try_recv_many(c.limit);
      if (results.empty()) break;
      auto& texts = got.emplace_back();
      for (auto& r : results) {
        texts.push_back(r.has_value() ? std::to_string(r.value()) : r.to_string());
        if (r.is_closed()) ++closed;
      }
      flat.insert(flat.end(), texts.begin(), texts.end());
    }
    EXPECT_EQ(got, c.expected);
    std::vector<std::string> singly = drain(single);
    if (c.close) singly.push_back(drain(single).front());
    EXPECT_EQ(flat, singly) << "batched reads differ from single ones";
    EXPECT_EQ(many.position(), single.position());
  }

  BroadcastSender<int> alone(4);
  EXPECT_EQ(alone.send_all({1, 2}), 0u) << "no receiver yet";
  auto late = alone.subscribe();
  EXPECT_TRUE(late.try_recv_many(4).empty()) << "values sent before subscribing";
}

class BroadcastAsyncTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
};

TEST_F(BroadcastAsyncTest, EveryReceiverGetsEveryValueInOrder) {
  constexpr int kCount = 300;
  // Large enough that the receivers never lag.
  BroadcastSender<int> tx(512);
  auto collect = [](BroadcastReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.is_closed()) co_return got;
      EXPECT_TRUE(r.has_value()) << r.to_string();
      if (r.has_value()) got.push_back(r.value());
    }
  };
  auto a = spawn(runtime, collect(tx.subscribe()));
  auto b = spawn(runtime, collect(tx.subscribe()));
  spawn(runtime, [](BroadcastSender<int> tx) -> Task<void> {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 10 == 0) co_await yield_now();
    }
  }(std::move(tx)));
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(a.join_blocking(), expected);
  EXPECT_EQ(b.join_blocking(), expected);
}

// A shared receive hands out the channel's own value: receivers that share
// it see one object, a plain receiver that reads last copies instead of
// moving it away, and the value outlives its slot being overwritten.
TEST_F(BroadcastAsyncTest, SharedReceiveNeverLosesTheValueToTheLastReader) {
  runtime.block_on([]() -> Task<void> {
    BroadcastSender<std::string> tx(1);
    auto first = tx.subscribe();
    auto second = tx.subscribe();
    auto plain = tx.subscribe();
    tx.send(std::string(64, 'x'));
    auto a = co_await first.recv_shared();
    auto b = co_await second.recv_shared();
    EXPECT_EQ(a.value().get(), b.value().get()) << "shared receivers got copies";
    auto c = co_await plain.recv();
    EXPECT_EQ(c.value(), std::string(64, 'x'));
    EXPECT_EQ(*a.value(), std::string(64, 'x')) << "the last reader moved the shared value away";

    tx.send("next");  // overwrites the only slot
    EXPECT_EQ(*b.value(), std::string(64, 'x'));
    EXPECT_EQ(*(co_await first.recv_shared()).value(), "next");
    { auto gone = std::move(tx); }
    EXPECT_TRUE((co_await first.recv_shared()).is_closed());
  }());
}

// What a spilling receiver reads back shared is made again from its text.
TEST_F(BroadcastAsyncTest, SharedReceiveOfASpilledBacklogGivesEveryValue) {
  runtime.block_on([]() -> Task<void> {
    LosslessSpill<std::string> spill;
    spill.encode = [](const std::string& value, std::string& out) {
      out += value;
      return true;
    };
    spill.decode = [](std::string_view text) { return std::string(text); };
    spill.kept_in_memory = 1;
    BroadcastSender<std::string> tx(2);
    auto rx = tx.subscribe_lossless(std::move(spill));
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
      expected.push_back("v" + std::to_string(i));
      tx.send(expected.back());
    }
    { auto gone = std::move(tx); }
    std::vector<std::string> got;
    for (;;) {
      auto batch = co_await rx.recv_many_shared(4);
      for (auto& one : batch) {
        if (one.is_closed()) {
          EXPECT_EQ(got, expected);
          co_return;
        }
        got.push_back(one.has_value() ? *one.value() : one.to_string());
      }
    }
  }());
}

TEST_F(BroadcastAsyncTest, RecvWaitsAndBoundedWaitKeepsThePosition) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = broadcast<std::string>(4);
    tx.send("before");
    auto before = co_await rx.recv_for(kForever);
    EXPECT_EQ(before->value(), "before");
    EXPECT_TRUE(rx.try_recv().is_empty());

    auto expired = co_await rx.recv_for(5ms);
    EXPECT_FALSE(expired.has_value()) << "a bounded wait on an open, empty channel must time out";
    EXPECT_EQ(rx.position(), 1u);

    auto waiting = spawn([](BroadcastReceiver<std::string>& rx) -> Task<std::string> {
      auto r = co_await rx.recv();
      co_return r.has_value() ? r.value() : r.to_string();
    }(rx));
    co_await sleep(5ms);
    EXPECT_FALSE(waiting.is_finished()) << "recv did not wait";
    tx.send("after");
    EXPECT_EQ(co_await timeout(kForever, waiting.join()), "after");
  }());
}

TEST_F(BroadcastAsyncTest, CancelledRecvConsumesNothing) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = broadcast<int>(4);
    EXPECT_THROW(co_await timeout(5ms, rx.recv()), TimeoutError);
    EXPECT_THROW(co_await timeout(5ms, rx.recv_many(4)), TimeoutError);
    EXPECT_THROW(co_await timeout(5ms, rx.recv_many_shared(4)), TimeoutError);
    // The quiet form ends its task normally, with nothing, when aborted.
    auto quiet = spawn([](BroadcastReceiver<int>& rx) -> Task<std::string> {
      auto receiving = rx.recv_or_cancelled();
      auto got = co_await std::move(receiving);
      if (!got) co_return "cancelled";
      co_return got->has_value() ? std::to_string(got->value()) : got->to_string();
    }(rx));
    co_await sleep(5ms);
    EXPECT_FALSE(quiet.is_finished()) << "recv_or_cancelled did not wait";
    quiet.abort();
    EXPECT_EQ(co_await timeout(kForever, quiet.join()), "cancelled");
    tx.send(7);
    auto r = co_await rx.recv();
    EXPECT_TRUE(r.has_value() && r.value() == 7);
    tx.send(8);
    auto q = co_await rx.recv_or_cancelled();
    EXPECT_TRUE(q && q->has_value() && q->value() == 8);
    { auto gone = std::move(tx); }
    EXPECT_TRUE((co_await rx.recv()).is_closed());
  }());
}

// A waiting recv_many wakes on the first value and takes every value ready
// by then; shared, it hands out the channel's own values.
TEST_F(BroadcastAsyncTest, RecvManyWaitsThenTakesWhatIsReady) {
  using Texts = std::vector<std::string>;
  // Made outside the coroutine: g++ 12 rejects braced lists of literals in one.
  const Texts abc{"a", "b", "c"};
  const Texts ab{"a", "b"};
  const Texts c_closed{"c", "channel closed"};
  runtime.block_on([](const Texts& abc, const Texts& ab, const Texts& c_closed) -> Task<void> {
    BroadcastSender<std::string> tx(8);
    auto plain = tx.subscribe();
    auto shared = tx.subscribe();
    auto waiting = spawn([](BroadcastReceiver<std::string>& rx) -> Task<std::vector<std::string>> {
      std::vector<std::string> got;
      for (auto& r : co_await rx.recv_many(8)) got.push_back(r.has_value() ? r.value() : r.to_string());
      co_return got;
    }(plain));
    co_await sleep(5ms);
    EXPECT_FALSE(waiting.is_finished()) << "recv_many did not wait";
    tx.send_all(abc);
    EXPECT_EQ(co_await timeout(kForever, waiting.join()), abc);

    auto texts = [](const std::vector<BroadcastResult<std::shared_ptr<const std::string>>>& results) {
      Texts out;
      for (const auto& r : results) out.push_back(r.has_value() ? *r.value() : r.to_string());
      return out;
    };
    EXPECT_EQ(texts(co_await shared.recv_many_shared(2)), ab);
    { auto gone = std::move(tx); }
    EXPECT_EQ(texts(co_await shared.recv_many_shared(8)), c_closed);
  }(abc, ab, c_closed));
}

// Senders on threads of their own race the receivers, which take values
// while the next ones are published and the oldest overwritten: each
// receiver still reads every value at its own position, in order, or is told
// exactly how many it missed, and sees the close only after the last value.
TEST_F(BroadcastAsyncTest, ConcurrentSendersAndReceiversLoseNothingUntold) {
  struct Case {
    std::size_t capacity;
    int senders;
    int per_sender;
    bool batched;  // send_all in runs and recv_many
  };
  for (Case c : {Case{1 << 15, 3, 3000, false}, Case{8, 1, 20000, false}, Case{1 << 15, 3, 3000, true},
                 Case{8, 1, 20000, true}}) {
    SCOPED_TRACE(std::to_string(c.capacity) + (c.batched ? " batched" : ""));
    struct Seen {
      std::vector<std::vector<int>> by_sender;
      std::uint64_t values = 0;
      std::uint64_t missed = 0;
      bool in_position = true;
    };
    auto collect = [](BroadcastReceiver<int> rx, int senders, bool single, bool batched) -> Task<Seen> {
      Seen seen;
      seen.by_sender.resize(static_cast<std::size_t>(senders));
      bool closed = false;
      for (;;) {
        std::vector<BroadcastResult<int>> results;
        if (batched) {
          results = co_await rx.recv_many(5);
        } else {
          results.push_back(co_await rx.recv());
        }
        for (auto& r : results) {
          if (closed) seen.in_position = false;  // nothing after the close
          if (r.is_closed()) {
            closed = true;
            continue;
          }
          if (r.is_lagged()) {
            seen.missed += r.missed();
            continue;
          }
          const int value = r.value();
          // One sender numbers its values by their position in the channel.
          if (single && static_cast<std::uint64_t>(value) != seen.values + seen.missed) seen.in_position = false;
          ++seen.values;
          seen.by_sender[static_cast<std::size_t>(value / 1000000)].push_back(value % 1000000);
        }
        if (closed) co_return seen;
      }
    };
    BroadcastSender<int> tx(c.capacity);
    std::vector<JoinHandle<Seen>> receivers;
    for (int i = 0; i < 3; ++i) {
      receivers.push_back(spawn(runtime, collect(tx.subscribe(), c.senders, c.senders == 1, c.batched)));
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < c.senders; ++s) {
      threads.emplace_back([sender = tx, s, n = c.per_sender, batched = c.batched]() mutable {
        for (int i = 0; i < n;) {
          if (!batched) {
            sender.send(s * 1000000 + i++);
            continue;
          }
          // Runs of 1 to 13 values, some longer than the small channel.
          std::vector<int> run;
          const int length = 1 + i % 13;
          for (int k = 0; k < length && i < n; ++k) run.push_back(s * 1000000 + i++);
          sender.send_all(std::move(run));
        }
      });
    }
    { auto gone = std::move(tx); }
    for (auto& thread : threads) thread.join();
    const std::uint64_t total = static_cast<std::uint64_t>(c.senders) * static_cast<std::uint64_t>(c.per_sender);
    for (auto& receiver : receivers) {
      Seen seen = receiver.join_blocking();
      EXPECT_EQ(seen.values + seen.missed, total);
      EXPECT_TRUE(seen.in_position);
      if (c.senders > 1) {
        EXPECT_EQ(seen.missed, 0u) << "a channel this large never lags";
      }
      for (const auto& values : seen.by_sender) {
        for (std::size_t i = 1; i < values.size(); ++i) ASSERT_LT(values[i - 1], values[i]);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo_base
