// The "process" background task: runs one program (no shell) in the
// workspace, or through the thread's runner session, streams its output
// line by line into the task, and registers it in the process registry so
// that users can list and stop it.
//
// A local process leads its own process group. Stopping it, whether asked
// through the registry or because the task was cancelled or dropped, is
// SIGTERM to the group, the grace period, then SIGKILL and the kill period;
// the record is then marked stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tasks.hpp"

namespace kelvo_ext_task_process {

struct StopTimeouts {
  std::chrono::milliseconds grace{250};
  std::chrono::milliseconds kill{1000};
};

class ProcessTaskExecutor final : public kelvo_api::tasks::TaskExecutor {
 public:
  explicit ProcessTaskExecutor(StopTimeouts timeouts = {}) : timeouts_(timeouts) {}
  std::string id() const override { return "process"; }
  kelvo_api::tasks::TaskSpec spec() const override;
  kelvo_base::Task<kelvo_api::tasks::TaskExecutionResult> execute(kelvo_api::tasks::TaskExecutionContext context,
                                                                  kelvo_base::Json input) override;

 private:
  StopTimeouts timeouts_;
};

class ProcessTaskExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit ProcessTaskExtension(StopTimeouts timeouts = {}) : timeouts_(timeouts) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  StopTimeouts timeouts_;
};

}  // namespace kelvo_ext_task_process
