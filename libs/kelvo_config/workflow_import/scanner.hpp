// Finds other coding agents' setups in a repository (and, on request, the
// user's global folders): guidance files, skills, slash commands, MCP and
// hook configurations, plugin manifests and installed marketplace plugins,
// offered as import items with secrets redacted. It only reads.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "kelvo_api/workflow_import.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config::workflow_import {

struct WorkflowImportScanOptions {
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> global_roots;
  bool include_global = false;
  EnvLookup env = process_env();  // where the marketplace store lies
};

// Never fails: unreadable sources become error records. `stopped` is asked
// before each file is read; once it gives true the scan throws
// kelvo_base::Error("workflow import scan stopped") rather than give a part
// of what it would have found.
kelvo_api::workflow::WorkflowImportScan scan_workflow_imports(const WorkflowImportScanOptions& options,
                                                              const std::function<bool()>& stopped = {});

}  // namespace kelvo_config::workflow_import
