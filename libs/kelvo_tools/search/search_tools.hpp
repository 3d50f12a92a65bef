// The grep and glob tools: text search and file-name search over the
// workspace backend, a page at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tools.hpp"
#include "kelvo_tools/backend.hpp"
#include "kelvo_tools/search/glob_matcher.hpp"
#include "kelvo_tools/workspace.hpp"

namespace kelvo_tools::search {

// Registers grep, then glob; a refusal of grep leaves glob out.
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend);

// The path part of a "<path>:<line>:<text>" result line: everything before
// the first colon that is followed by a decimal line number and another
// colon, so that paths may hold colons. None when there is no such split.
std::optional<std::string_view> grep_line_path(std::string_view line);

// The lines whose path, or the path's last component, matches the filter.
std::vector<std::string> filter_grep_matches(const std::vector<std::string>& lines, const GlobMatcher& filter);

}  // namespace kelvo_tools::search
