/*
 * Renders the configured roles as one line of text and rejects a role that is not among them. The
 * rejection message embeds that same line, so a model that guessed wrong can choose again from it.
 */
#include "kelvo_ext_subagents/role_selection.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_subagents::role_selection {

using kelvo_api::subagents::dispatcher::SubagentDefinition;

std::string configured_role_catalog(const std::vector<SubagentDefinition>& definitions) {
  if (definitions.empty()) return "none configured";
  std::vector<std::string> entries;
  entries.reserve(definitions.size());
  for (const SubagentDefinition& definition : definitions) {
    std::string tools = definition.tools.empty() ? "no tools" : kelvo_base::join(definition.tools, ", ");
    entries.push_back(definition.agent_type + " [" + tools + "]");
  }
  // Sorts the finished strings, so the result does not depend on the order of `definitions`.
  std::sort(entries.begin(), entries.end());
  return kelvo_base::join(entries, "; ");
}

void validate_configured_subagent_type(const std::vector<SubagentDefinition>& definitions,
                                       const std::optional<std::string>& requested) {
  if (!requested) return;
  for (const SubagentDefinition& definition : definitions) {
    // The comparison is by exact bytes: "Explore" does not match "explore".
    if (definition.agent_type == *requested) return;
  }
  std::string message = "unknown configured subagent type " + kelvo_base::debug_quote(*requested) +
                        ". Available roles: " + configured_role_catalog(definitions) + ".";
  // A role really named after one of these lanes has already returned above, so the hint appears
  // just for an unconfigured name.
  if (*requested == "scout" || *requested == "editor" || *requested == "reviewer" || *requested == "runner") {
    message +=
        " Lane names are not roles: use a configured role whose declared tools fit the lane, or use spawn_agent "
        "for generic repository work.";
  }
  throw kelvo_base::Error(message);
}

}  // namespace kelvo_ext_subagents::role_selection
