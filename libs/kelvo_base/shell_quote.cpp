/*
 * Turns a'b into 'a'\''b', and empty text into '', which the shell still reads as one word.
 */
#include "kelvo_base/shell_quote.hpp"

namespace kelvo_base {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace kelvo_base
