// Which workspaces' hooks files may run. A project's `.kelvo/hooks.json`
// runs commands on every tool call, so a cloned repository must not run its
// code before the user said so: the user trusts a workspace once, and the
// answer is kept in `trusted_workspaces.json` of the data folder
// (KELVO_DATA_DIR, else ~/.kelvo).
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo_core::hooks {

// The file that remembers the trusted workspaces.
std::filesystem::path trusted_workspaces_file();

// Whether the user trusted the workspace (its canonical path). An unreadable
// or broken file trusts nothing.
bool workspace_trusted(const std::filesystem::path& workspace_root);

// Remembers the workspace as trusted. Throws kelvo_base::Error when the file
// cannot be written.
void trust_workspace(const std::filesystem::path& workspace_root);

// Forgets the workspace (its hooks wait for trust again). Throws
// kelvo_base::Error when the file cannot be written.
void distrust_workspace(const std::filesystem::path& workspace_root);

// The hooks file a workspace holds that waits for the user's trust, if any.
std::optional<std::filesystem::path> untrusted_hooks_file(const std::filesystem::path& workspace_root);

}  // namespace kelvo_core::hooks
