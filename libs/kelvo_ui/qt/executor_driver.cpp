#include "kelvo_ui/qt/executor_driver.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <atomic>

namespace kelvo_ui::qt {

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
    QMetaObject::invokeMethod(&self->context, [weak] {
      if (auto s = weak.lock()) s->run();
    }, Qt::QueuedConnection);
  });
  impl_->arm();
}

QtExecutorDriver::~QtExecutorDriver() { impl_->executor->set_waker({}); }

}  // namespace kelvo_ui::qt
