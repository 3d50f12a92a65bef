// The remote-runner provider "docker": each session is one long-lived local
// container (`docker run -d --rm ... sleep infinity`) and every operation is
// one run of the `docker` program against it, never through a shell on the
// host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_ext_runner_docker/docker.hpp"

namespace kelvo_ext_runner_docker {

namespace rr = kelvo_api::remote_runner;

// The program the provider starts: "docker" on the search path unless a
// test or a distribution names another.
struct DockerProgram {
  std::string path = "docker";
};

// Stateless; shared by the registry and every task.
class DockerRunnerProvider final : public rr::RemoteRunnerProvider {
 public:
  explicit DockerRunnerProvider(DockerProgram program = {});

  std::string id() const override;
  rr::RunnerCapabilities capabilities() const override;
  std::optional<std::string> setup_hint() const override;
  std::optional<std::string> default_working_directory() const override;
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> create_session(
      rr::RunnerDestination destination) const override;
  kelvo_base::Task<void> validate_destination(rr::RunnerDestination destination) const override;
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> resume_session(
      rr::RunnerSessionState state) const override;
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> rejoin_session(
      rr::RunnerSessionState state) const override;

 private:
  DockerProgram program_;
};

// One container. Immutable after creation, so operations may overlap; each
// is an independent `docker` process and Docker orders what happens inside.
class DockerRunnerSession final : public rr::RemoteRunnerSession {
 public:
  DockerRunnerSession(DockerProgram program, std::string destination_id, DockerRunnerConfig config,
                      std::string container_id);

  const std::string& container_id() const noexcept { return container_id_; }
  const DockerRunnerConfig& config() const noexcept { return config_; }

  rr::RunnerSessionState state() const override;
  kelvo_base::Task<std::unique_ptr<rr::RemoteWorkspaceExecutionLease>> acquire_workspace_execution_lease(
      rr::WorkspaceExecutionLeaseRequest request) override;
  kelvo_base::Task<rr::RunnerSessionState> pause() override;
  kelvo_base::Task<rr::RunnerSessionState> resume() override;
  kelvo_base::Task<rr::RunnerSessionState> detach() override;
  // `docker exec`; a non-zero exit (Docker's own included) is a result.
  kelvo_base::Task<rr::RunnerCommandResult> run_command(rr::RunnerCommandRequest request) override;
  // Always false: the only way to stop a command would be to kill the whole
  // container, which would end the session and every other command in it.
  kelvo_base::Task<bool> cancel_command(std::string command_id) override;
  kelvo_base::Task<std::string> read_file(std::string path) override;
  kelvo_base::Task<void> write_file(std::string path, std::string contents) override;
  kelvo_base::Task<rr::RunnerPortResult> expose_port(std::uint16_t port) override;
  kelvo_base::Task<std::string> export_artifact(std::string path) override;
  // `docker export` into a new private folder of the temporary directory;
  // the archive is left there for the caller.
  kelvo_base::Task<std::optional<rr::RunnerSnapshotRef>> snapshot() override;
  kelvo_base::Task<void> close() override;

 private:
  DockerProgram program_;
  std::string destination_id_;
  DockerRunnerConfig config_;
  std::string container_id_;
};

}  // namespace kelvo_ext_runner_docker
