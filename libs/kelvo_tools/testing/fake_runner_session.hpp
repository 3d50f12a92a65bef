// A remote runner session for tests that runs every command with the local
// /bin/sh in a folder of its own, so that the runner backend's real scripts
// run in CI. The runner's root is that folder's absolute path. Lease
// behaviour is programmable.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_api/remote_runner.hpp"

namespace kelvo_tools::testing {

enum class FakeLease {
  None,         // no lease needed (the local runners' answer)
  Grant,        // granted, never lost, released fine
  Refuse,       // acquiring throws
  Lose,         // granted, lost after `lose_after`
  FailRelease,  // granted, but releasing throws
};

class FakeRunnerSession final : public kelvo_api::remote_runner::RemoteRunnerSession {
 public:
  explicit FakeRunnerSession(std::filesystem::path root) : root_(std::move(root)) {}

  kelvo_api::remote_runner::RunnerSessionState state() const override;
  kelvo_base::Task<std::unique_ptr<kelvo_api::remote_runner::RemoteWorkspaceExecutionLease>>
  acquire_workspace_execution_lease(kelvo_api::remote_runner::WorkspaceExecutionLeaseRequest request) override;
  kelvo_base::Task<kelvo_api::remote_runner::RunnerCommandResult> run_command(
      kelvo_api::remote_runner::RunnerCommandRequest request) override;
  kelvo_base::Task<bool> cancel_command(std::string command_id) override;
  kelvo_base::Task<std::string> read_file(std::string path) override;
  // Answers only with `reads_within` set, as a session that checks and reads
  // in one step.
  kelvo_base::Task<std::optional<kelvo_api::remote_runner::RunnerBoundedRead>> read_file_within(
      std::string path, std::uint64_t limit) override;
  kelvo_base::Task<void> write_file(std::string path, std::string contents) override;
  kelvo_base::Task<kelvo_api::remote_runner::RunnerPortResult> expose_port(std::uint16_t port) override;
  kelvo_base::Task<std::optional<kelvo_api::remote_runner::RunnerSnapshotRef>> snapshot() override;
  kelvo_base::Task<void> close() override;

  const std::filesystem::path& root() const noexcept { return root_; }

  FakeLease lease = FakeLease::None;
  bool reads_within = false;
  std::chrono::milliseconds lose_after{50};
  // Observations for assertions.
  std::vector<kelvo_api::remote_runner::RunnerCommandRequest> commands() const;
  std::atomic<int> cancellations{0};
  std::vector<std::string> cancelled_ids() const;
  std::atomic<int> releases{0};
  // Writes to these display paths fail.
  std::vector<std::string> failing_writes;

 private:
  std::filesystem::path resolve(const std::string& path) const;
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::vector<kelvo_api::remote_runner::RunnerCommandRequest> commands_;
  std::vector<std::string> cancelled_ids_;
};

}  // namespace kelvo_tools::testing
