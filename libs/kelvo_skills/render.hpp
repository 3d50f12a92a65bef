// The two context blocks through which skills reach the model: the index of
// globally exposed skills and the full text of one invoked or bound skill.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/skills.hpp"

namespace kelvo_skills::render {

// `text` for a double-quoted attribute: & " < > become entities (the
// ampersand first, so entities are not escaped twice); apostrophes stay.
std::string escape_attr(std::string_view text);

// "skills.global_index": every enabled, globally exposed skill by name and
// canonical path; none when no skill qualifies.
std::optional<kelvo_api::context::ContextBlock> render_global_skill_index(
    const std::vector<kelvo_api::skills::Skill>& skills);

// "skills.body.<id>": the skill's trimmed body inside its <skill> tag.
kelvo_api::context::ContextBlock render_skill_body(const kelvo_api::skills::Skill& skill);

}  // namespace kelvo_skills::render
