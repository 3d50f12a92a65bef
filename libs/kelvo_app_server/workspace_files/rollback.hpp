// Undoing one recorded hunk in the workspace file it changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_api/hunks.hpp"

namespace kelvo_app_server::workspace_files {

// The file's text with the hunk undone: the hunk's new side (context and
// added lines) is looked for at the hunk's own line first, then anywhere in
// the file when it occurs exactly once (line 1 is no position: the tools
// record every hunk there), and replaced by the old side; any
// other case is the "rollback conflict: ..." error text.
std::variant<std::string, std::string> reverse_hunk_text(const std::string& content,
                                                         const kelvo_api::plan_review::HunkRecord& hunk);

// Blocking. Undoes the hunk in its file below `workspace`: the path must be
// relative and its canonical form stay inside the canonical workspace; the
// file is replaced atomically and keeps its mode, under the file's change
// lock (kelvo_base/change_locks.hpp). The error text, none on success.
std::optional<std::string> rollback_hunk(const std::filesystem::path& workspace,
                                         const kelvo_api::plan_review::HunkRecord& hunk);

}  // namespace kelvo_app_server::workspace_files
