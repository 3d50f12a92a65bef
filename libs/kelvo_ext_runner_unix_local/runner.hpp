// The "unix-local" remote-runner provider: a runner session that is this
// machine and one folder of it, the session's workspace root. Commands are
// child programs (each in its own process group, killed with its group when
// the caller stops waiting), files are read and written below the root, and
// ports are reached on the loopback address.
//
// The only protection is the path check: a path to read, write or run in
// must lie under the root after symbolic links are followed. Commands run
// with this program's rights and see the whole machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/remote_runner.hpp"

namespace kelvo_ext_runner_unix_local {

namespace rr = kelvo_api::remote_runner;

class UnixLocalRunnerSession final : public rr::RemoteRunnerSession {
 public:
  UnixLocalRunnerSession(std::filesystem::path root, rr::RunnerSessionState state)
      : root_(std::move(root)), state_(std::move(state)) {}

  const std::filesystem::path& root() const noexcept { return root_; }
  // The stored state with metadata "root" set to this session's root, so
  // that a later resume finds the same folder.
  rr::RunnerSessionState state() const override;
  kelvo_base::Task<rr::RunnerCommandResult> run_command(rr::RunnerCommandRequest request) override;
  // Nothing here is cancelled: false.
  kelvo_base::Task<bool> cancel_command(std::string command_id) override;
  kelvo_base::Task<std::string> read_file(std::string path) override;
  kelvo_base::Task<void> write_file(std::string path, std::string contents) override;
  kelvo_base::Task<rr::RunnerPortResult> expose_port(std::uint16_t port) override;
  kelvo_base::Task<std::optional<rr::RunnerSnapshotRef>> snapshot() override;
  kelvo_base::Task<void> close() override;

 private:
  std::filesystem::path root_;
  rr::RunnerSessionState state_;
};

class UnixLocalRunnerProvider final : public rr::RemoteRunnerProvider {
 public:
  std::string id() const override { return "unix-local"; }
  rr::RunnerCapabilities capabilities() const override;
  // The root is the destination config's "root" when it is a string, else
  // the current folder. Sessions are numbered unix-local-1, -2, ... for the
  // life of the process.
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> create_session(
      rr::RunnerDestination destination) const override;
  kelvo_base::Task<void> validate_destination(rr::RunnerDestination destination) const override;
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> resume_session(rr::RunnerSessionState state) const override;
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> rejoin_session(rr::RunnerSessionState state) const override;

 private:
  mutable std::atomic<std::uint64_t> sessions_{0};
};

class UnixLocalRunnerExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

// The path checks, for tests and the session: an existing path (followed
// through links) must lie under `root`; so must a path to write, which is
// first normalized by its components alone. Throw kelvo_base::Error with
// the fixed messages.
std::filesystem::path resolve_existing(const std::filesystem::path& root, const std::string& path);
std::filesystem::path resolve_for_write(const std::filesystem::path& root, const std::string& path);

}  // namespace kelvo_ext_runner_unix_local
