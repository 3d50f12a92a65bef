// Identifying the approved version of a workflow script.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_dynamic_workflows::approval {

// SHA-256 of the script text as lower-case hexadecimal; never fails.
std::string workflow_script_hash(std::string_view script);

}  // namespace kelvo_dynamic_workflows::approval
