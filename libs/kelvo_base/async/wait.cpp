#include "kelvo_base/async/wait.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kelvo_base::detail {
namespace {

// Boost 1.81's any_completion_handler move assignment recurses without end
// (it wraps the source as a new handler); swap is the safe way to move one.
using Handler = boost::asio::any_completion_handler<void()>;

class WaitService;

}  // namespace

enum class NodeState { Pending, Woken, TimedOut, Aborted };

struct WaitNode : std::enable_shared_from_this<WaitNode> {
  // Returns true when this call decided the outcome; only the first one does.
  bool complete(NodeState outcome, int why, Resume how = Resume::Post);
  void park(Handler handler, const Executor& executor);

  std::mutex mutex;
  NodeState state = NodeState::Pending;  // guarded by mutex
  int reason = 0;                        // guarded by mutex
  Handler handler;                       // guarded by mutex; set while parked
  Executor executor;                     // guarded by mutex
  WaitService* service = nullptr;        // set before the handler is stored
  std::optional<boost::asio::steady_timer> timer;  // used on the waiter's executor only

  // WaitQueue links, guarded by the owning primitive's mutex.
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool queued = false;

  // WaitService links, guarded by the service's mutex.
  WaitNode* service_prev = nullptr;
  WaitNode* service_next = nullptr;
  bool registered = false;
};

namespace {

// A parked coroutine is owned only by its handler, which sits in a WaitNode that
// no io_context knows about. This service lists the parked handlers of one
// execution context so that shutting the context down destroys those
// coroutines (running their destructors) instead of leaking them.
class WaitService : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(WaitNode* node) {
    std::lock_guard lock(mutex_);
    node->service_prev = tail_;
    node->service_next = nullptr;
    if (tail_) tail_->service_next = node; else head_ = node;
    tail_ = node;
    node->registered = true;
  }

  void remove(WaitNode* node) {
    std::lock_guard lock(mutex_);
    unlink(node);
  }

 private:
  void unlink(WaitNode* node) {
    if (!node->registered) return;
    if (node->service_prev) node->service_prev->service_next = node->service_next; else head_ = node->service_next;
    if (node->service_next) node->service_next->service_prev = node->service_prev; else tail_ = node->service_prev;
    node->service_prev = node->service_next = nullptr;
    node->registered = false;
  }

  void shutdown() override {
    for (;;) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        WaitNode* node = head_;
        if (!node) break;
        unlink(node);
        // The node stays alive here: whoever holds its handler (us, or a
        // complete() waiting for our mutex) holds the coroutine that owns it.
        std::lock_guard node_lock(node->mutex);
        if (node->state == NodeState::Pending) node->state = NodeState::Aborted;
        handler.swap(node->handler);
      }
      // Dropping the handler hands the coroutine's destruction to its executor,
      // which destroys it as part of this same shutdown.
    }
  }

  std::mutex mutex_;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Weak, so that a cancellation slot that outlives the wait (slots live in the
// task's state) never keeps the node, its timer and its executor alive.
struct CancelWait {
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto live = node.lock()) live->complete(NodeState::Aborted, 0);
  }
  std::weak_ptr<WaitNode> node;
};

// Posted, not deferred, unless the waker hands over: a deferred wake from
// one of the runtime's workers waits until the waker's step ends, which
// reorders what a task publishes and what it answers next (a notification
// then reached a client after the response that followed it) and lets a long
// step hold every task it woke.
void resume(Handler handler, const Executor& executor, Resume how = Resume::Post) {
  if (how == Resume::HandOver) {
    boost::asio::defer(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    return;
  }
  boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

bool WaitNode::complete(NodeState outcome, int why, Resume how) {
  Handler parked;
  Executor ex;
  {
    std::lock_guard lock(mutex);
    if (state != NodeState::Pending) return false;
    state = outcome;
    reason = why;
    if (!handler) return true;  // not parked yet: park() resumes it at once
    parked.swap(handler);
    ex = executor;
  }
  service->remove(this);
  resume(std::move(parked), ex, how);  // `this` may be gone once this runs
  return true;
}

void WaitNode::park(Handler parked, const Executor& ex) {
  auto slot = parked.get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this()});
  service = &boost::asio::use_service<WaitService>(
      boost::asio::query(ex, boost::asio::execution::context));
  service->add(this);
  {
    std::lock_guard lock(mutex);
    executor = ex;
    if (state == NodeState::Pending) {
      handler.swap(parked);
      return;
    }
  }
  service->remove(this);
  resume(std::move(parked), ex);
}

void WaitQueue::push(WaitNode* node) {
  node->prev = tail_;
  node->next = nullptr;
  if (tail_) tail_->next = node; else head_ = node;
  tail_ = node;
  node->queued = true;
}

void WaitQueue::remove(WaitNode* node) {
  if (!node->queued) return;
  if (node->prev) node->prev->next = node->next; else head_ = node->next;
  if (node->next) node->next->prev = node->prev; else tail_ = node->prev;
  node->prev = node->next = nullptr;
  node->queued = false;
}

WaitNode* WaitQueue::pop() {
  WaitNode* node = head_;
  if (node) remove(node);
  return node;
}

bool WaitQueue::wake_one(int reason, Resume resume) {
  while (WaitNode* node = pop()) {
    if (node->complete(NodeState::Woken, reason, resume)) return true;
  }
  return false;
}

void WaitQueue::wake_all(int reason) {
  while (WaitNode* node = pop()) node->complete(NodeState::Woken, reason);
}

Waiter::~Waiter() { leave_queue(); }

void Waiter::leave_queue() {
  if (!maybe_queued_) return;
  maybe_queued_ = false;
  std::lock_guard lock(*mutex_);
  queue_->remove(node_.get());
}

void Waiter::arm(WaitQueue& queue, std::mutex& mutex, LostWake lost_wake, void* context) {
  node_ = std::make_shared<WaitNode>();
  queue_ = &queue;
  mutex_ = &mutex;
  lost_wake_ = lost_wake;
  context_ = context;
  queue.push(node_.get());
  maybe_queued_ = true;
}

Task<WaitStatus> Waiter::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  const WaitStatus status = co_await wait_or_cancelled(deadline);
  if (status == WaitStatus::Cancelled) throw_aborted();
  co_return status;
}

void throw_wait_cancelled() { throw_aborted(); }

Task<WaitStatus> Waiter::wait_or_cancelled(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<WaitNode> node = node_;
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  auto is_cancelled = [&] { return cancellation.cancelled() != boost::asio::cancellation_type::none; };

  if (is_cancelled()) {
    node->complete(NodeState::Aborted, 0);  // unless a wake already got here
  } else {
    Executor ex = co_await boost::asio::this_coro::executor;
    if (deadline) {
      node->timer.emplace(ex, *deadline);
      node->timer->async_wait([node](const boost::system::error_code& ec) {
        if (!ec) node->complete(NodeState::TimedOut, 0);
      });
    }
    // Named rather than a temporary inside the co_await: g++ 12 destroys
    // such temporaries twice.
    auto park = [node, ex](auto handler) { node->park(Handler(std::move(handler)), ex); };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        park, boost::asio::use_awaitable);
    if (node->timer) node->timer->cancel();
  }

  NodeState outcome;
  {
    std::lock_guard lock(node->mutex);
    outcome = node->state;
    reason_ = node->reason;
  }
  if (outcome == NodeState::Woken) {
    maybe_queued_ = false;  // the waker took it out of the queue
  } else {
    leave_queue();
  }
  switch (outcome) {
    case NodeState::Woken:
      if (is_cancelled()) {
        if (lost_wake_) {
          lost_wake_(context_, reason_);
        } else {
          std::lock_guard lock(*mutex_);
          queue_->wake_one(reason_);
        }
        co_return WaitStatus::Cancelled;
      }
      co_return WaitStatus::Woken;
    case NodeState::TimedOut:
      co_return WaitStatus::TimedOut;
    case NodeState::Aborted:
    case NodeState::Pending:
      break;
  }
  co_return WaitStatus::Cancelled;
}

}  // namespace kelvo_base::detail
