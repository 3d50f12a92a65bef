// The model-visible task ledger: the `task_ledger.update` tool, its
// contributor and the extension that registers it.
#pragma once

#include <memory>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tools.hpp"

namespace kelvo_ext_task_ledger {

// Validates the whole list it is given and answers with a summary whose
// "- <status>: " lines the runtime reads back, and the snapshot under the
// result key `taskLedger`, from which the runtime publishes
// "task_ledger.updated".
class TaskLedgerUpdateTool final : public kelvo_api::tools::ToolExecutor {
 public:
  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;
};

class TaskLedgerToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  std::string id() const override { return "task-ledger"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;
};

class TaskLedgerExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_ext_task_ledger
