/*
 * Scans a prompt from left to right for $name and ${name} and collects the names as selectors,
 * without checking that such skills exist. The position moves forward on every pass, so the loop
 * ends.
 */
#include "kelvo_skills/invocation.hpp"

namespace kelvo_skills::invocation {

namespace {

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<kelvo_api::skills::SkillSelector> parse_skill_invocations(std::string_view prompt) {
  std::vector<kelvo_api::skills::SkillSelector> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t dollar = prompt.find('$', pos);
    if (dollar == std::string_view::npos) break;
    std::size_t at = dollar + 1;
    if (at >= prompt.size()) break;
    if (prompt[at] == '{') {
      std::size_t close = prompt.find('}', at + 1);
      if (close == std::string_view::npos) {
        // With no closing brace only the $ is skipped, so "${a $b" still yields b.
        pos = at;
        continue;
      }
      std::string_view inner = prompt.substr(at + 1, close - at - 1);
      bool valid = !inner.empty();
      for (char c : inner) valid = valid && is_name_char(c);
      if (valid) out.emplace_back(kelvo_api::skills::skill_selector::Name{std::string(inner)});
      // An invalid group is skipped whole: "${a b}" yields nothing.
      pos = close + 1;
    } else if (is_name_char(prompt[at])) {
      std::size_t end = at;
      while (end < prompt.size() && is_name_char(prompt[end])) ++end;
      // Digits alone make a name, so "$5" yields 5.
      out.emplace_back(kelvo_api::skills::skill_selector::Name{std::string(prompt.substr(at, end - at))});
      pos = end;
    } else {
      // The character after the $ is looked at again, so "$$x" yields x.
      pos = at;
    }
  }
  return out;
}

}  // namespace kelvo_skills::invocation
