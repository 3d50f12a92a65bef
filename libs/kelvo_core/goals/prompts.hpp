// The goal texts the agent sees: the continuation prompt of an active goal,
// the wrap-up prompt of a goal out of budget, the prompt of an edited
// objective, and the permission reminder of each policy mode.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_api/goals.hpp"
#include "kelvo_api/policy_mode.hpp"

namespace kelvo_core::goals::prompts {

// The template with the goal's numbers and its objective put in; the
// objective goes in last and escaped (&, <, >), so it can neither carry
// placeholders nor close the tags around it.
std::string render(std::string_view template_text, const kelvo_api::goals::ThreadGoal& goal);

std::string_view continuation_template() noexcept;
std::string_view budget_limit_template() noexcept;
std::string_view objective_updated_template() noexcept;

std::string continuation_prompt(const kelvo_api::goals::ThreadGoal& goal);
std::string budget_limit_prompt(const kelvo_api::goals::ThreadGoal& goal);
std::string objective_updated_prompt(const kelvo_api::goals::ThreadGoal& goal);

std::string_view goal_permissions(kelvo_api::policy_mode::PolicyMode mode) noexcept;

// Developer instructions with the goal block added after them (or the goal
// block alone when they are absent or blank).
std::string with_goal_block(const std::optional<std::string>& developer_instructions, std::string_view prompt,
                            kelvo_api::policy_mode::PolicyMode mode);

}  // namespace kelvo_core::goals::prompts
