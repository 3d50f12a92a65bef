/*
 * Reads the per-user inotify watch limit once, on first call, and uses 8192 when it is unreadable
 * or not positive.
 */
#include "kelvo_base/watch_limit.hpp"

#include <fstream>

namespace kelvo_base {

std::size_t user_watch_limit() {
  static const std::size_t limit = [] {
    std::size_t value = 8192;
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    if (long long read = 0; in >> read && read > 0) value = static_cast<std::size_t>(read);
    return value;
  }();
  return limit;
}

}  // namespace kelvo_base
