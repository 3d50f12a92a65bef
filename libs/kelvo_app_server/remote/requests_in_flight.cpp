/*
 * Runs a connection's requests concurrently but lets their answers out in the order their turns
 * were taken. Each request draws a turn before it is spawned, and its result goes to the shared
 * AnswerOrder, which holds it until the earlier turns have answered. finish() comes last: it joins
 * what still runs, then lets the queue go.
 */
#include "kelvo_app_server/remote/requests_in_flight.hpp"

#include <map>
#include <mutex>

namespace kelvo_app_server::remote {

class AnswerOrder {
 public:
  explicit AnswerOrder(OutgoingQueue queue) : queue_(std::move(queue)) {}
  std::uint64_t take_turn() {
    std::lock_guard lock(mutex_);
    return next_turn_++;
  }
  // `text` absent: the request gives no answer (it was stopped), and the
  // ones after it go on.
  void answer(std::uint64_t turn, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    ready_.emplace(turn, std::move(text));
    // If turns 1 and 2 finish before 0, they wait in ready_; once 0 answers, the loop passes on 0,
    // 1 and 2 and leaves next_answer_ at 3.
    for (auto found = ready_.find(next_answer_); found != ready_.end(); found = ready_.find(next_answer_)) {
      if (queue_ && found->second) queue_->push_response(std::move(*found->second));
      ready_.erase(found);
      ++next_answer_;
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    // Turns answered after this still advance next_answer_, but their text is discarded.
    queue_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<OutgoingQueue> queue_;
  std::uint64_t next_turn_ = 0;
  std::uint64_t next_answer_ = 0;
  std::map<std::uint64_t, std::optional<std::string>> ready_;
};

namespace {

kelvo_base::Task<void> answer_in_turn(kelvo_base::Task<std::optional<std::string>> answering,
                                      std::shared_ptr<AnswerOrder> order, std::uint64_t turn,
                                      kelvo_base::FifoSemaphore in_flight) {
  // Given however the request ends, so that the answers after it go on.
  struct Done {
    std::shared_ptr<AnswerOrder> order;
    std::uint64_t turn;
    kelvo_base::FifoSemaphore in_flight;
    std::optional<std::string> text;
    ~Done() {
      // When the awaited request throws, text is still nullopt, so its turn passes without a
      // message.
      order->answer(turn, std::move(text));
      in_flight.release();
    }
  } done{std::move(order), turn, std::move(in_flight), std::nullopt};
  done.text = co_await std::move(answering);
}

}  // namespace

RequestsInFlight::RequestsInFlight(OutgoingQueue queue)
    : order_(std::make_shared<AnswerOrder>(std::move(queue))), in_flight_(kMaxRequestsInFlight) {}

void RequestsInFlight::answer_now(std::optional<std::string> text) {
  order_->answer(order_->take_turn(), std::move(text));
}

kelvo_base::Task<void> RequestsInFlight::start(kelvo_base::Task<std::optional<std::string>> answering) {
  auto admitted = in_flight_.acquire();
  co_await std::move(admitted);
  std::erase_if(running_, [](const kelvo_base::JoinHandle<void>& h) { return h.is_finished(); });
  // The turn is taken before the spawn, so the order doesn't depend on which task runs first.
  running_.push_back(kelvo_base::spawn(answer_in_turn(std::move(answering), order_, order_->take_turn(), in_flight_)));
}

kelvo_base::Task<void> RequestsInFlight::finish() {
  for (auto& request : running_) {
    try {
      co_await request.join();
    } catch (...) {
      // its answer is already given: how it ended changes nothing here
    }
  }
  running_.clear();
  // Closed only after the joins, so the last answers still reach the queue.
  order_->close();
}

}  // namespace kelvo_app_server::remote
