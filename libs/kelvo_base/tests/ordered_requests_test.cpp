#include "kelvo_base/async/ordered_requests.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/channel.hpp"

namespace kelvo_base {
namespace {

// A request that waits holds back the answers after it, not the requests:
// they run (up to the limit), a failed one gives no answer and the rest go
// on, and once finished nothing more is handed on.
TEST(OrderedRequests, AnswersLeaveInRequestOrderWhateverOrderTheRequestsEnd) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::vector<std::string> before_release;
  runtime.block_on([&]() -> Task<void> {
    OrderedRequests requests(2, [&](std::optional<OutgoingText> text) {
      std::lock_guard lock(mutex);
      delivered.push_back(text ? text->text : "(none)");
    });
    auto [release, released] = oneshot<std::string>();
    auto waiting = [](OneshotReceiver<std::string> rx) -> Task<std::optional<OutgoingText>> {
      auto receiving = rx.recv();
      co_return co_await std::move(receiving);
    };
    auto ready = [](std::string text) -> Task<std::optional<OutgoingText>> { co_return text; };
    auto failing = []() -> Task<std::optional<OutgoingText>> {
      throw std::runtime_error("request failed");
      co_return std::nullopt;
    };
    auto starting = requests.start(waiting(std::move(released)));
    co_await std::move(starting);
    starting = requests.start(ready("b"));
    co_await std::move(starting);
    // Two run: this one starts once "b" has ended.
    starting = requests.start(failing());
    co_await std::move(starting);
    requests.answer_now(std::string("d"));
    {
      std::lock_guard lock(mutex);
      before_release = delivered;
    }
    release.send("a");
    auto finishing = requests.finish();
    co_await std::move(finishing);
    requests.answer_now(std::string("late"));
  }());
  EXPECT_EQ(before_release, std::vector<std::string>{});
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "b", "(none)", "d"}));
}

// Answers that go at once cost nothing held; those behind a waiting request
// count until they pass the held limit (one alone never does), which lets
// them go, reports once and hands on nothing more. An answer still to be
// made counts what its maker holds.
TEST(OrderedRequests, AnswersHeldPastTheLimitAreLetGoAndReportedOnce) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::vector<std::string> delivered;
  int overflows = 0;
  runtime.block_on([&]() -> Task<void> {
    OrderedRequests requests(
        8, [&](std::optional<OutgoingText> text) { delivered.push_back(text ? text->text.substr(0, 1) : "-"); }, 1000,
        [&] { ++overflows; });
    for (int i = 0; i < 20; ++i) requests.answer_now(std::string(400, 'a'));
    auto [release, released] = oneshot<std::string>();
    auto waiting = [](OneshotReceiver<std::string> rx) -> Task<std::optional<OutgoingText>> {
      auto receiving = rx.recv();
      co_return co_await std::move(receiving);
    };
    auto starting = requests.start(waiting(std::move(released)));
    co_await std::move(starting);
    OutgoingText made;
    made.make = [](std::string& out, const detail::JsonSpill&) { out += "b"; };
    made.held = 4000;
    requests.answer_now(std::move(made));
    EXPECT_EQ(overflows, 0) << "one held answer alone";
    requests.answer_now(std::string(10, 'c'));
    EXPECT_EQ(overflows, 1);
    requests.answer_now(std::string(4000, 'd'));
    release.send("w");
    auto finishing = requests.finish();
    co_await std::move(finishing);
  }());
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(delivered, std::vector<std::string>(20, "a"));
}

}  // namespace
}  // namespace kelvo_base
