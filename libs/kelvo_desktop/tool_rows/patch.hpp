// The full patch of an edit call, rebuilt from its arguments in the text
// form of the built-in patch tool: a file header, "@@" hunks, "-" and "+"
// lines. The open edit row shows it on request and copies it.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_desktop::tool_rows::patch {

// {"patch": …} gives that patch; {"path", "content"} a Write File; {"path",
// "old_string", "new_string"} or {"path", "edits": […]} an Update File with
// one hunk per edit. Anything else comes back unchanged.
std::string full_patch(std::string_view input);

}  // namespace kelvo_desktop::tool_rows::patch
