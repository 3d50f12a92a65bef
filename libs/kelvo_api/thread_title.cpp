#include "kelvo_api/thread_title.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api {

std::optional<std::string> title_from_user_text(std::string_view text) {
  std::string joined;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t cut = std::string::npos;  // byte length after 69 characters
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        joined.push_back(' ');
        ++chars;
        if (chars == 69) cut = joined.size();
        pending_space = false;
      }
      joined.append(text.substr(i, c.length));
      ++chars;
      if (chars == 69) cut = joined.size();
      // Past 72 the title is the first 69 and "...": the rest of a long
      // prompt need not be joined.
      if (chars > 72) break;
    }
    i += c.length;
  }
  if (joined.empty()) return std::nullopt;
  if (chars > 72) return joined.substr(0, cut) + "...";
  return joined;
}

}  // namespace kelvo_api
