#pragma once

#include <memory>

#include "kelvo_ui/executor.hpp"

namespace kelvo_ui::qt {

// Runs a UI executor on the Qt event loop of the thread that creates the
// driver: posted tasks run at the next turn of the loop, timers when their
// deadline comes (on a steady clock). Destroying the driver detaches it.
class QtExecutorDriver {
 public:
  explicit QtExecutorDriver(std::shared_ptr<UiExecutor> executor);
  ~QtExecutorDriver();
  QtExecutorDriver(const QtExecutorDriver&) = delete;
  QtExecutorDriver& operator=(const QtExecutorDriver&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo_ui::qt
