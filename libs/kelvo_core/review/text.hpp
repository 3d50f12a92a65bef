// The fixed vocabulary of code reviews: the prompt and label of each review
// target, the guidelines of the review turn, the tolerant reader of the
// model's answer, and the texts that echo a finished review into the parent
// thread. Pure functions; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/review.hpp"
#include "kelvo_api/version_control/types.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::review {

inline constexpr std::string_view kUncommittedChangesPrompt =
    "Review the current code changes (staged, unstaged, and untracked files) and provide prioritized findings.";

std::string commit_prompt(std::string_view sha, const std::optional<std::string>& title);
std::string base_branch_prompt(std::string_view branch, std::string_view merge_base);
// Names that fail git's reference-name rules or hold a quote, "$", a
// backtick or white space get a prompt without the suggested command line.
std::string base_branch_prompt_without_merge_base(std::string_view branch);
bool is_shell_safe_branch_name(std::string_view name);
// The base's commit when its reference names the branch ("main",
// "origin/main" for "main", or the branch ends with "/" + the reference).
std::optional<std::string> merge_base_for_branch(const std::optional<kelvo_api::version_control::VcsBase>& base,
                                                 std::string_view branch);
std::string review_label(const kelvo_api::review::ReviewTarget& target);

// The developer context of every review turn.
std::string_view review_guidelines() noexcept;

// Renames legacy snake_case keys and reads "priority" leniently, at every
// depth.
void normalize(kelvo_base::Json& value);
// The first candidate (the whole answer, fenced blocks, balanced objects)
// that reads as a review; else the answer as the overall explanation.
kelvo_api::review::ReviewOutput parse_review_output(std::string_view answer);

std::string render_findings(const kelvo_api::review::ReviewOutput& output);
// "Reviewer failed to output a response." when there is nothing to show.
std::string render_review_output_text(const kelvo_api::review::ReviewOutput& output);
std::string synthetic_user_action(const kelvo_api::review::ReviewOutput& output);
std::string synthetic_user_action_interrupted();

}  // namespace kelvo_core::review
