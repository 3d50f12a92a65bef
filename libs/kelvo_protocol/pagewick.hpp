// Records of the browser-task runner: the workspace a request names, the
// step-by-step outcome of setting up its runtime and the outcome of an
// export. No key is ever left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct PagewickWorkspaceParams {
  std::string workspace;
  std::optional<std::string> workspace_root;  // the project root, null when not known
  friend bool operator==(const PagewickWorkspaceParams&, const PagewickWorkspaceParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PagewickWorkspaceParams>) {
  using kelvo_base::field;
  using P = PagewickWorkspaceParams;
  return kelvo_base::record<P>("PagewickWorkspaceParams", field("workspace", &P::workspace),
                               field("workspaceRoot", &P::workspace_root));
}

struct PagewickSetupStepResult {
  std::string label;
  std::vector<std::string> command;  // program and arguments
  std::string status;
  std::string stdout_tail;
  std::string stderr_tail;
  friend bool operator==(const PagewickSetupStepResult&, const PagewickSetupStepResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PagewickSetupStepResult>) {
  using kelvo_base::field;
  using R = PagewickSetupStepResult;
  return kelvo_base::record<R>("PagewickSetupStepResult", field("label", &R::label), field("command", &R::command),
                               field("status", &R::status), field("stdoutTail", &R::stdout_tail),
                               field("stderrTail", &R::stderr_tail));
}

struct PagewickSetupResult {
  std::string kelvo_home;
  std::string runtime_dir;
  std::string python;
  std::string browser;
  bool dry_run = false;  // the steps were planned, not run
  bool installed = false;
  std::vector<PagewickSetupStepResult> steps;  // in the order run
  std::string message;
  friend bool operator==(const PagewickSetupResult&, const PagewickSetupResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PagewickSetupResult>) {
  using kelvo_base::field;
  using R = PagewickSetupResult;
  return kelvo_base::record<R>("PagewickSetupResult", field("kelvoHome", &R::kelvo_home),
                               field("runtimeDir", &R::runtime_dir), field("python", &R::python),
                               field("browser", &R::browser), field("dryRun", &R::dry_run),
                               field("installed", &R::installed), field("steps", &R::steps),
                               field("message", &R::message));
}

struct PagewickExportResult {
  std::string export_dir;
  std::vector<std::string> files;
  std::vector<std::string> excluded;  // left out of the export
  friend bool operator==(const PagewickExportResult&, const PagewickExportResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PagewickExportResult>) {
  using kelvo_base::field;
  using R = PagewickExportResult;
  return kelvo_base::record<R>("PagewickExportResult", field("exportDir", &R::export_dir), field("files", &R::files),
                               field("excluded", &R::excluded));
}

}  // namespace kelvo_protocol
