// The rows of the workflow-import, workflow-run and workflow-script methods
// ("workflow/*", "workflows/*") and of the roadmap methods ("roadmap/*").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/workflow_import.hpp"
#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::workflow_methods {

void register_workflow_methods(RpcRouter& router);
void register_roadmap_methods(RpcRouter& router);
// "thread/attach" (the same as "roadmap/thread/attach") and
// "thread/roadmap/open": rows of the thread table served by the roadmap
// handlers.
void register_thread_roadmap_methods(RpcRouter& router);

// workflow-imports.json: KELVO_WORKFLOW_IMPORTS_PATH, else in the
// configuration folder.
std::filesystem::path workflow_decisions_path();
// A missing file reads as no decisions; a file that is not a JSON array of
// decisions throws.
std::vector<kelvo_api::workflow::WorkflowImportDecision> load_workflow_decisions(const std::filesystem::path& file);
void save_workflow_decisions(const std::filesystem::path& file,
                             const std::vector<kelvo_api::workflow::WorkflowImportDecision>& decisions);

// The roadmap file a plan name denotes under <workspace>/roadmap, or none
// when it would lie elsewhere (also once symbolic links are followed).
std::optional<std::filesystem::path> resolve_roadmap_path(const std::filesystem::path& workspace,
                                                          std::string_view plan);
// Lower-case ASCII letters, digits and "-" only (empty accepted).
bool valid_roadmap_slug(std::string_view slug);
// One more than the largest "<number>-" prefix of the folder's entries, or 1.
std::uint32_t next_roadmap_phase(const std::filesystem::path& folder);
// The text of a new roadmap document.
std::string new_roadmap_text(std::string_view title, std::optional<std::string_view> goal, std::uint32_t phase,
                             std::string_view file_name);

}  // namespace kelvo_app_server::workflow_methods
