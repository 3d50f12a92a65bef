// The reviewable hunk records that file-changing tools return under "hunks"
// in their result metadata, one per changed region.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/hunks.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_edit_core/hunks.hpp"

namespace kelvo_tools::hunk_output {

// A record of one text edit: the old lines as removed, then the new lines as
// added (at most 400 diff lines; counts and reverse patch cover all lines);
// id "<call id>-hunk-<index + 1>".
kelvo_api::plan_review::HunkRecord record(const kelvo_api::tools::ToolExecutionContext& context,
                                          const kelvo_api::tools::ToolCall& call, std::size_t index,
                                          std::string_view path, const std::vector<std::string>& old_lines,
                                          const std::vector<std::string>& new_lines);

// A record of a core hunk; without a reverse patch its rollback is
// unavailable.
kelvo_api::plan_review::HunkRecord from_core(const kelvo_api::tools::ToolExecutionContext& context,
                                             const kelvo_api::tools::ToolCall& call, std::size_t index,
                                             kelvo_edit_core::hunks::EditHunk hunk);

}  // namespace kelvo_tools::hunk_output
