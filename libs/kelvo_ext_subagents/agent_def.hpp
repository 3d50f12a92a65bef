// Agent definition files: a markdown file whose front matter names a
// sub-agent type (name, description, tools, limits) and whose body is the
// agent's instructions.
//
//   ---
//   name: reviewer
//   description: "Reviews a change"
//   tools: [read_file, grep]
//   permission_mode: read_only
//   ---
//   You review code.
//
// The front matter is a flat "key: value" list, not YAML: only the keys
// below are read, unknown keys are ignored, and `tools` may also be a block
// of "- item" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"

namespace kelvo_ext_subagents::agent_def {

// One file's text into a definition; pure. Throws kelvo_base::Error with the
// reason (missing delimiters, an invalid line, a bad permission mode or
// number, a missing name, description or tool).
kelvo_api::subagents::dispatcher::SubagentDefinition parse_agent_definition(std::string_view text);

// White space trimmed, then every leading and trailing '"', then every
// leading and trailing '\'', then white space again.
std::string unquote(std::string_view value);

// "[a, \"b\", '']" into its unquoted, non-empty items. The value must be
// trimmed and bracketed.
std::vector<std::string> parse_tools(std::string_view bracketed);

}  // namespace kelvo_ext_subagents::agent_def
