#include "kelvo_ui/qt/executor_driver.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <atomic>
#include <mutex>

namespace kelvo_ui::qt {

namespace {

// A wake-up reaches the UI thread through Qt's event queue, whose locks live
// inside Qt. The waker posts holding this mutex and the call takes it before
// it reads what it carries, so the handoff of the call's captures is ordered
// by a lock of our own as well: one that ThreadSanitizer sees, as it cannot
// see Qt's (Qt is not instrumented).
std::mutex& handoff() {
  static std::mutex m;
  return m;
}

}  // namespace

struct QtExecutorDriver::Impl {
  std::shared_ptr<UiExecutor> executor;
  QObject context;  // lives on the UI thread; queued calls die with it
  QTimer timer;
  std::atomic<bool> queued{false};

  void run() {
    queued = false;
    executor->run_ready();
    arm();
  }
  void arm() {
    auto next = executor->next_deadline();
    if (!next) {
      timer.stop();
      return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - executor->now()).count();
    // Round up, so that the timer never fires just before the deadline.
    timer.start(static_cast<int>(std::max<std::int64_t>(0, wait + 1)));
  }
};

QtExecutorDriver::QtExecutorDriver(std::shared_ptr<UiExecutor> executor) : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->timer.setSingleShot(true);
  impl_->timer.setTimerType(Qt::PreciseTimer);
  Impl* impl = impl_.get();
  QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->context, [impl] { impl->run(); });
  std::weak_ptr<Impl> weak = impl_;
  impl_->executor->set_waker([weak] {
    auto self = weak.lock();
    if (!self || self->queued.exchange(true)) return;
    std::lock_guard posting(handoff());
    QMetaObject::invokeMethod(&self->context, [weak] {
      { std::lock_guard delivered(handoff()); }
      if (auto s = weak.lock()) s->run();
    }, Qt::QueuedConnection);
  });
  impl_->arm();
}

QtExecutorDriver::~QtExecutorDriver() {
  impl_->executor->set_waker({});
  // A call still queued is destroyed with the context, undelivered: after
  // the post that made it, as a delivered one would be.
  std::lock_guard last(handoff());
}

}  // namespace kelvo_ui::qt
