// Wording for a workspace root that cannot be opened.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_base {

// The message of a workspace root that could not be opened, by the OS error
// number that opening it gave, followed by ": " and `root`: "workspace root
// does not exist" only when it is missing, so that a folder whose path is
// too long, or that may not be read, is not reported as absent.
std::string unusable_workspace_root(int error_number, std::string_view root);

}  // namespace kelvo_base
