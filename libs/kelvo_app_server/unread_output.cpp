#include "kelvo_app_server/unread_output.hpp"

#include <chrono>

#include "kelvo_base/async/time.hpp"

namespace kelvo_app_server {

kelvo_base::Task<void> wait_for_reader(std::function<std::size_t()> unwritten, std::function<bool()> gone) {
  // Polled: the writers free bytes on threads of their own, and a few
  // milliseconds are nothing beside the megabytes a reader has to take.
  while (unwritten() > kMaxUnreadBytes && !gone()) co_await kelvo_base::sleep(std::chrono::milliseconds(5));
}

}  // namespace kelvo_app_server
