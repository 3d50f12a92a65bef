#include "kelvo_app_server/agent_backend/handoff.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

namespace kelvo_app_server::agent_backend {

namespace {

// true: woken; false: the waiting task was cancelled.
using HandoffHandler = boost::asio::any_completion_handler<void(bool)>;

class HandoffService;

}  // namespace

struct HandoffWake::State : std::enable_shared_from_this<State> {
  void park(HandoffHandler parked, const kelvo_base::Executor& ex);
  // Takes the parked handler out (empty when none) and unlists it.
  HandoffHandler take(kelvo_base::Executor& ex);

  std::mutex mutex;
  bool permit = false;             // guarded by mutex
  HandoffHandler handler;          // guarded by mutex; set while a task waits
  kelvo_base::Executor executor;   // guarded by mutex; the waiting task's, while it waits
  HandoffService* service = nullptr;  // set before the handler is stored

  // HandoffService links, guarded by the service's mutex.
  State* prev = nullptr;
  State* next = nullptr;
  bool listed = false;
};

namespace {

// A parked task is owned only by its handler, which no io_context knows
// about. This service lists the parked handlers of one execution context so
// that shutting the context down destroys those tasks (running their
// destructors) instead of leaking them.
class HandoffService : public boost::asio::execution_context::service {
 public:
  using key_type = HandoffService;
  static inline boost::asio::execution_context::id id;

  explicit HandoffService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(HandoffWake::State* state) {
    std::lock_guard lock(mutex_);
    state->prev = tail_;
    state->next = nullptr;
    if (tail_) {
      tail_->next = state;
    } else {
      head_ = state;
    }
    tail_ = state;
    state->listed = true;
  }

  void remove(HandoffWake::State* state) {
    std::lock_guard lock(mutex_);
    unlink(state);
  }

 private:
  void unlink(HandoffWake::State* state) {
    if (!state->listed) return;
    if (state->prev) {
      state->prev->next = state->next;
    } else {
      head_ = state->next;
    }
    if (state->next) {
      state->next->prev = state->prev;
    } else {
      tail_ = state->prev;
    }
    state->prev = state->next = nullptr;
    state->listed = false;
  }

  void shutdown() override {
    for (;;) {
      kelvo_base::Executor executor;
      HandoffHandler handler;
      {
        std::lock_guard lock(mutex_);
        HandoffWake::State* state = head_;
        if (!state) break;
        unlink(state);
        std::lock_guard state_lock(state->mutex);
        handler.swap(state->handler);
        // Not kept past the context: a strand outliving its service is freed
        // into freed memory.
        executor.swap(state->executor);
      }
      // Dropping the handler hands the task's destruction to its executor,
      // which destroys it as part of this same shutdown.
    }
  }

  std::mutex mutex_;
  HandoffWake::State* head_ = nullptr;
  HandoffWake::State* tail_ = nullptr;
};

// Weak, so that a cancellation slot that outlives the wait never keeps the
// state alive.
struct CancelHandoff {
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto live = state.lock();
    if (!live) return;
    kelvo_base::Executor ex;
    HandoffHandler parked = live->take(ex);
    if (!parked) return;  // a wake got there first
    boost::asio::post(ex, [parked = std::move(parked)]() mutable { std::move(parked)(false); });
  }
  std::weak_ptr<HandoffWake::State> state;
};

}  // namespace

void HandoffWake::State::park(HandoffHandler parked, const kelvo_base::Executor& ex) {
  auto slot = boost::asio::get_associated_cancellation_slot(parked);
  if (slot.is_connected()) slot.template emplace<CancelHandoff>(CancelHandoff{weak_from_this()});
  service = &boost::asio::use_service<HandoffService>(boost::asio::query(ex, boost::asio::execution::context));
  service->add(this);
  {
    std::lock_guard lock(mutex);
    if (!permit) {
      executor = ex;
      handler.swap(parked);
      return;
    }
    permit = false;
  }
  // A wake came between the waiter's look at the permit and here.
  service->remove(this);
  boost::asio::post(ex, [parked = std::move(parked)]() mutable { std::move(parked)(true); });
}

HandoffHandler HandoffWake::State::take(kelvo_base::Executor& ex) {
  HandoffHandler parked;
  {
    std::lock_guard lock(mutex);
    if (!handler) return parked;
    parked.swap(handler);
    ex.swap(executor);
  }
  service->remove(this);
  return parked;
}

HandoffWake::HandoffWake() : state_(std::make_shared<State>()) {}

HandoffWake::~HandoffWake() {
  // Only a broken contract leaves a task waiting here; it is dropped, not
  // left listed with a dangling state.
  kelvo_base::Executor ex;
  (void)state_->take(ex);
}

void HandoffWake::notify() {
  kelvo_base::Executor ex;
  HandoffHandler parked;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->handler) {
      state_->permit = true;
      return;
    }
    parked.swap(state_->handler);
    ex.swap(state_->executor);
  }
  state_->service->remove(state_.get());
  // Deferred, not posted: a continuation of the waker goes on the waker's
  // own thread instead of waking another worker.
  boost::asio::defer(ex, [parked = std::move(parked)]() mutable { std::move(parked)(true); });
}

kelvo_base::Task<void> HandoffWake::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->permit) {
      state_->permit = false;
      co_return;
    }
  }
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  const kelvo_base::Executor ex = co_await boost::asio::this_coro::executor;
  auto state = state_;
  // Named rather than a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto park = [state, ex](auto handler) { state->park(HandoffHandler(std::move(handler)), ex); };
  const bool woken =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(park,
                                                                                            boost::asio::use_awaitable);
  if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace kelvo_app_server::agent_backend
