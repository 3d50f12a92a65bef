// Whether a process the test started (or one its child started) has ended.
// A process may end between opening its /proc stat and reading it: the read
// then fails with "No such process", which libstdc++ throws from the stream
// whatever its exception mask, so that failure counts as ended too.
#pragma once

#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace kelvo_base::testing {

// True once `pid` is gone or a zombie nobody has reaped yet.
inline bool process_is_dead(int pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return true;
  }
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace kelvo_base::testing
