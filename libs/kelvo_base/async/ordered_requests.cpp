#include "kelvo_base/async/ordered_requests.hpp"

#include <limits>
#include <map>
#include <mutex>

namespace kelvo_base {

namespace {

// What a held answer costs beyond its text (the map's node, the optional):
// counted so that a flood of tiny answers is bounded too.
constexpr std::size_t kHeldAnswerOverhead = 96;

}  // namespace

struct OrderedRequests::Order {
  Order(Deliver deliver, std::size_t held_limit, Overflow overflow)
      : deliver(std::move(deliver)), held_limit(held_limit), overflow(std::move(overflow)) {}
  std::uint64_t take_turn() {
    std::lock_guard lock(mutex);
    return next_turn++;
  }
  void answer(std::uint64_t turn, std::optional<OutgoingText> text) {
    Overflow report;
    {
      std::lock_guard lock(mutex);
      if (overflowed) return;
      const std::size_t size = kHeldAnswerOverhead + (text ? text->cost() : 0);
      ready.emplace(turn, std::move(text));
      held_bytes += size;
      for (auto found = ready.find(next_answer); found != ready.end(); found = ready.find(next_answer)) {
        held_bytes -= kHeldAnswerOverhead + (found->second ? found->second->cost() : 0);
        if (deliver) deliver(std::move(found->second));
        ready.erase(found);
        ++next_answer;
      }
      // One answer alone is what the request would have queued anyway: the
      // bound is on answers piling up behind the one that waits.
      if (held_bytes > held_limit && ready.size() > 1) {
        overflowed = true;
        ready.clear();
        held_bytes = 0;
        deliver = nullptr;
        report = std::move(overflow);
      }
    }
    if (report) report();
  }
  void close() {
    std::lock_guard lock(mutex);
    deliver = nullptr;
  }

  std::mutex mutex;
  Deliver deliver;
  const std::size_t held_limit;
  Overflow overflow;
  bool overflowed = false;
  std::size_t held_bytes = 0;  // of the answers in `ready`
  std::uint64_t next_turn = 0;
  std::uint64_t next_answer = 0;
  std::map<std::uint64_t, std::optional<OutgoingText>> ready;
};

OrderedRequests::OrderedRequests(std::uint64_t limit, Deliver deliver)
    : OrderedRequests(limit, std::move(deliver), std::numeric_limits<std::size_t>::max(), nullptr) {}

OrderedRequests::OrderedRequests(std::uint64_t limit, Deliver deliver, std::size_t held_limit, Overflow overflow)
    : order_(std::make_shared<Order>(std::move(deliver), held_limit, std::move(overflow))), running_(limit) {}

Task<void> OrderedRequests::answer_in_turn(Task<std::optional<OutgoingText>> answering, std::shared_ptr<Order> order,
                                           std::uint64_t turn, FifoSemaphore running) {
  // Given however the request ends, so that the answers after it go on.
  struct Done {
    std::shared_ptr<Order> order;
    std::uint64_t turn;
    FifoSemaphore running;
    std::optional<OutgoingText> text;
    ~Done() {
      order->answer(turn, std::move(text));
      running.release();
    }
  } done{std::move(order), turn, std::move(running), std::nullopt};
  done.text = co_await std::move(answering);
}

void OrderedRequests::answer_now(std::optional<OutgoingText> text) {
  order_->answer(order_->take_turn(), std::move(text));
}

Task<void> OrderedRequests::start(Task<std::optional<OutgoingText>> answering) {
  auto admitted = running_.acquire();
  co_await std::move(admitted);
  std::erase_if(started_, [](const JoinHandle<void>& h) { return h.is_finished(); });
  started_.push_back(spawn(answer_in_turn(std::move(answering), order_, order_->take_turn(), running_)));
}

Task<void> OrderedRequests::finish() {
  for (auto& request : started_) {
    try {
      co_await request.join();
    } catch (...) {
      // its answer is already given: how it ended changes nothing here
    }
  }
  started_.clear();
  order_->close();
}

}  // namespace kelvo_base
