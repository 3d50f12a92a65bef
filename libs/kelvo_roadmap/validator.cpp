/*
 * Every check runs and appends its own diagnostic, so one pass reports all the gaps instead of
 * stopping at the first.
 */
#include "kelvo_roadmap/validator.hpp"

#include <unordered_set>

#include "kelvo_base/text.hpp"
#include "kelvo_roadmap/parser.hpp"

namespace kelvo_roadmap::validator {

ValidationResult validate_document(const Document& document) {
  ValidationResult result;
  result.document_id = document.id;
  auto add = [&](std::string message, std::optional<std::uint64_t> line = std::nullopt) {
    result.diagnostics.push_back({document.path, line, DiagnosticSeverity::Error, std::move(message)});
  };
  // A placement problem comes first in the list, ahead of the content findings.
  if (auto placement = parser::path_diagnostic(document.path)) result.diagnostics.push_back(std::move(*placement));
  if (kelvo_base::trim(document.title).empty()) add("missing title heading");
  if (kelvo_base::trim(document.goal).empty()) add("missing **Goal:** field");
  if (kelvo_base::trim(document.architecture).empty()) add("missing **Architecture:** field");
  if (document.owned_paths.empty()) add("missing owned paths");
  if (document.tasks.empty()) add("missing task checklist items");
  // One Run block in any task is enough; tasks without one are not reported singly.
  bool any_run_block = false;
  for (const Task& task : document.tasks) any_run_block = any_run_block || !task.run_blocks.empty();
  if (!any_run_block) add("missing Run block");
  if (document.acceptance.empty()) add("missing acceptance checklist");
  std::unordered_set<std::string> seen;
  for (const Task& task : document.tasks) {
    // The first task with an id passes and each later one is reported at its own line: ids a, b, a
    // give one diagnostic, on the third task.
    if (!seen.insert(task.id).second) add("duplicate task id: " + task.id, task.line);
  }
  return result;
}

}  // namespace kelvo_roadmap::validator
