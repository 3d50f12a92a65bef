// The $name and ${name} invocations of a prompt.
#pragma once

#include <string_view>
#include <vector>

#include "kelvo_api/skills.hpp"

namespace kelvo_skills::invocation {

// Name selectors in the order they occur; duplicates kept. A name is ASCII
// letters, digits, "-" and "_"; the character before "$" plays no part.
std::vector<kelvo_api::skills::SkillSelector> parse_skill_invocations(std::string_view prompt);

}  // namespace kelvo_skills::invocation
