#include "kelvo_desktop/model/shutdown.hpp"

namespace kelvo_desktop::model::shutdown {

void Controllers::connect() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Controllers::disconnect() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
  done_.notify_all();
}

std::size_t Controllers::connected() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Controllers::wait(std::chrono::milliseconds limit, std::ostream& err) {
  bool all = false;
  {
    std::unique_lock lock(mutex_);
    all = done_.wait_for(lock, limit, [&] { return count_ == 0; });
  }
  if (!all) err << kTimedOut << '\n' << std::flush;
  return all;
}

}  // namespace kelvo_desktop::model::shutdown
