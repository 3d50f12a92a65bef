// Text shared by the terminal library's tests: characters of known width and
// the expected form of screen rows.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace kelvo_term {

inline const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD
inline const std::string kNi = "\xE4\xBD\xA0";    // 你
inline const std::string kHao = "\xE5\xA5\xBD";   // 好
inline const std::string kShi = "\xE4\xB8\x96";   // 世
inline const std::string kJie = "\xE7\x95\x8C";   // 界
inline const std::string kAcute = "\xCC\x81";     // combining acute accent

// The rows joined with "\n", as a buffer's text is compared.
inline std::string rows(std::initializer_list<std::string> lines) {
  std::string out;
  std::size_t i = 0;
  for (const std::string& l : lines) {
    if (i++ > 0) out.push_back('\n');
    out += l;
  }
  return out;
}

}  // namespace kelvo_term
