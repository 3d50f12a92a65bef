// `kelvo roadmap <sub-command>`: the scripting face of the roadmap plans
// (roadmap/*.md of the current folder). Runs locally: no app server, no
// agent. The whole output is gathered and printed only on success.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"

namespace kelvo::commands {

// Runs one sub-command in `workspace`, appending its output to `out`;
// throws kelvo_base::Error with the message the user sees.
void run_roadmap_cli_with_workspace(const Words& words, const std::filesystem::path& workspace, std::string& out);

// The refusal of a missing or unknown sub-command.
extern const std::string_view kRoadmapUsage;

// The dispatcher's entry: the current folder as the workspace.
kelvo_base::Task<void> run_roadmap_cli(Command command, Words words);
// The plan `roadmap open <word>` names: "roadmap/x.md" as given, "x.md" and
// "x" under roadmap/ (".md" added to the latter).
std::string roadmap_tui_plan_path(std::string_view word);

}  // namespace kelvo::commands
