// The remote-runner provider "docker": each session is one long-lived local
// container (`docker run -d --rm --name kelvo-... sleep infinity`) and every
// operation is one run of the `docker` program against it, never through a
// shell on the host.
//
// A session is known by its container's name, not its id: a container that
// vanishes (removed by hand, or with a restarted daemon) is replaced under
// the same name, so the thread's stored state stays valid.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/process.hpp"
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
  // The container is labelled with its owner (kRunnerOwnerLabel,
  // kRunnerThreadLabel).
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> create_owned_session(
      rr::RunnerDestination destination, rr::RunnerOwner owner) const override;
  // One `docker ps`: the containers labelled as this store's. Throws when
  // Docker cannot answer.
  kelvo_base::Task<std::vector<rr::KeptRunnerSession>> kept_sessions(std::string store) const override;
  // `docker rm -f`; a container already gone counts as removed.
  kelvo_base::Task<void> end_kept_session(rr::KeptRunnerSession session) const override;

 private:
  DockerProgram program_;
};

// The containers this program started and keeps, as `kelvo runners`
// lists them.
struct KeptContainer {
  std::string name;
  std::string destination_id;
  std::string image;
  std::string status;   // Docker's own words: "Up 3 minutes"
  std::string created;  // as Docker prints it
};

// Every container labelled as a runner of this program, running or not.
// Throws kelvo_base::Error with what to do when Docker cannot answer.
kelvo_base::Task<std::vector<KeptContainer>> list_kept_containers(DockerProgram program = {});
// Removes one of them (forced: a running container is stopped first). A
// container that is not one of ours is refused.
kelvo_base::Task<void> remove_kept_container(DockerProgram program, std::string name);

// One container. Operations may overlap; each is an independent `docker`
// process and Docker orders what happens inside. Only the replacement of a
// vanished container is serialised.
class DockerRunnerSession final : public rr::RemoteRunnerSession {
 public:
  DockerRunnerSession(DockerProgram program, std::string destination_id, DockerRunnerConfig config,
                      std::string container_id);

  // The container's name (or, for a state stored before names, its id).
  std::string container_id() const;
  const DockerRunnerConfig& config() const noexcept { return config_; }

  rr::RunnerSessionState state() const override;
  kelvo_base::Task<std::unique_ptr<rr::RemoteWorkspaceExecutionLease>> acquire_workspace_execution_lease(
      rr::WorkspaceExecutionLeaseRequest request) override;
  kelvo_base::Task<rr::RunnerSessionState> pause() override;
  kelvo_base::Task<rr::RunnerSessionState> resume() override;
  kelvo_base::Task<rr::RunnerSessionState> detach() override;
  // One `docker exec`: the command runs under a small shell that records
  // its process group in the container, so that cancel_command can end it.
  // A non-zero exit is a result; Docker's own failures are errors, and a
  // vanished container is replaced and the command run in the new one.
  kelvo_base::Task<rr::RunnerCommandResult> run_command(rr::RunnerCommandRequest request) override;
  // Ends the command's process group inside the container (TERM, then KILL
  // a moment later); the container and its other commands go on. False when
  // no such command runs.
  kelvo_base::Task<bool> cancel_command(std::string command_id) override;
  kelvo_base::Task<std::string> read_file(std::string path) override;
  // One `docker exec`: the size check and the read (kReadWithinScript).
  kelvo_base::Task<std::optional<rr::RunnerBoundedRead>> read_file_within(std::string path,
                                                                          std::uint64_t limit) override;
  kelvo_base::Task<void> write_file(std::string path, std::string contents) override;
  kelvo_base::Task<rr::RunnerPortResult> expose_port(std::uint16_t port) override;
  kelvo_base::Task<std::string> export_artifact(std::string path) override;
  // `docker export` into a new private folder of the temporary directory;
  // the archive is left there for the caller.
  kelvo_base::Task<std::optional<rr::RunnerSnapshotRef>> snapshot() override;
  // Removes the container; one that is gone already counts as removed.
  kelvo_base::Task<void> close() override;

 private:
  // Starts a new container in place of `gone` unless another operation did
  // already; the name to use from then on.
  kelvo_base::Task<std::string> replace_container(std::string gone);
  // Runs `args` (where kContainerSlot stands for the container) and, when
  // Docker says the container is gone, replaces it and runs them once more.
  kelvo_base::Task<kelvo_base::ProcessOutput> run_in_container(std::vector<std::string> args, std::string context,
                                                               std::optional<std::string> input = std::nullopt);

  DockerProgram program_;
  std::string destination_id_;
  DockerRunnerConfig config_;
  mutable std::mutex mutex_;
  std::string container_id_;  // guarded by mutex_
  std::unique_ptr<kelvo_base::AsyncMutex> replacing_;
};

}  // namespace kelvo_ext_runner_docker
