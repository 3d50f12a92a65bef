// The program's orderly quit: every running tab attachment (a "controller"
// of its project's daemon) is counted, and once the window has closed the
// program waits up to five seconds for all of them to disconnect before it
// quits anyway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string_view>

namespace kelvo_desktop::model::shutdown {

inline constexpr std::chrono::seconds kControllerWait{5};
inline constexpr std::string_view kTimedOut = "Timed out waiting for Zinto controllers to disconnect";

// Thread-safe: attachments connect and disconnect on their workers, the
// UI thread waits.
class Controllers {
 public:
  void connect();
  void disconnect();
  std::size_t connected() const;
  // Until none is connected or `limit` has passed; on the time-out one line
  // `kTimedOut` goes to `err`. Whether all had disconnected.
  bool wait(std::chrono::milliseconds limit, std::ostream& err);

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::size_t count_ = 0;
};

}  // namespace kelvo_desktop::model::shutdown
