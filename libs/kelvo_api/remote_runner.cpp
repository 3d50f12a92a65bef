#include "kelvo_api/remote_runner.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "kelvo_base/text.hpp"

namespace kelvo_api::remote_runner {

namespace detail {

kelvo_base::Json write_path_text(const std::string& path) {
  if (!kelvo_base::is_valid_utf8(path)) {
    throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  }
  return kelvo_base::Json(path);
}

std::string read_path_text(const kelvo_base::Json& json) { return kelvo_base::from_json<std::string>(json); }

kelvo_base::Json write_path_list(const std::vector<std::string>& paths) {
  kelvo_base::JsonArray out;
  out.reserve(paths.size());
  for (const std::string& path : paths) out.push_back(write_path_text(path));
  return kelvo_base::Json(std::move(out));
}

std::vector<std::string> read_path_list(const kelvo_base::Json& json) {
  return kelvo_base::from_json<std::vector<std::string>>(json);
}

}  // namespace detail

namespace {

using kelvo_base::Task;

// Fails when awaited, not when called, like the operation it stands in for.
template <class T>
Task<T> unsupported(const char* message) {
  co_await boost::asio::this_coro::executor;
  throw kelvo_base::Error(message);
}

constexpr std::uint64_t kLeaseWaitLimitMs = 60'000;
constexpr std::uint64_t kLeaseHoldGraceMs = 60'000;

}  // namespace

bool RunnerMountCapabilities::supports(RunnerMountKind kind) const noexcept {
  switch (kind) {
    case RunnerMountKind::S3:
      return s3;
    case RunnerMountKind::Gcs:
      return gcs;
    case RunnerMountKind::R2:
      return r2;
    case RunnerMountKind::AzureBlob:
      return azure_blob;
    case RunnerMountKind::BoxStorage:
      return box_storage;
    case RunnerMountKind::ProviderNative:
      return provider_native;
  }
  return false;
}

RunnerPortResult loopback_port_result(std::uint16_t port) {
  return RunnerPortResult{port, "http://127.0.0.1:" + std::to_string(port)};
}

WorkspaceExecutionLeaseRequest workspace_execution_lease_request(std::optional<std::uint64_t> seconds_left,
                                                                 std::string lease_id) {
  WorkspaceExecutionLeaseRequest request;
  request.lease_id = std::move(lease_id);
  if (!seconds_left) {
    request.wait_ms = kLeaseWaitLimitMs;
    return request;
  }
  const std::uint64_t left_ms = kelvo_base::saturating_mul<std::uint64_t>(*seconds_left, 1000);
  request.max_hold_ms = kelvo_base::saturating_add(left_ms, kLeaseHoldGraceMs);
  request.wait_ms = std::clamp<std::uint64_t>(left_ms, 1, kLeaseWaitLimitMs);
  return request;
}

// ---------------------------------------------------------------------------
// RemoteRunnerSession defaults

Task<std::unique_ptr<RemoteWorkspaceExecutionLease>> RemoteRunnerSession::acquire_workspace_execution_lease(
    WorkspaceExecutionLeaseRequest) {
  co_return nullptr;
}

Task<RunnerSessionState> RemoteRunnerSession::pause() { co_return state(); }

Task<RunnerSessionState> RemoteRunnerSession::resume() { co_return state(); }

Task<RunnerSessionState> RemoteRunnerSession::detach() {
  return unsupported<RunnerSessionState>("runner detach is not supported by this provider");
}

Task<bool> RemoteRunnerSession::cancel_command(std::string) { co_return false; }

Task<std::string> RemoteRunnerSession::export_artifact(std::string) {
  return unsupported<std::string>("runner artifact export is not supported by this provider");
}

// ---------------------------------------------------------------------------
// RemoteRunnerProvider defaults

std::optional<std::string> RemoteRunnerProvider::setup_hint() const { return std::nullopt; }

std::optional<std::string> RemoteRunnerProvider::default_working_directory() const { return std::nullopt; }

Task<std::shared_ptr<RemoteRunnerSession>> RemoteRunnerProvider::rejoin_session(RunnerSessionState state) const {
  co_return co_await resume_session(std::move(state));
}

RemoteWorkspace::RemoteWorkspace(std::string root, std::vector<std::string> read_roots,
                                 std::shared_ptr<RemoteRunnerSession> session)
    : root_(std::move(root)), read_roots_(std::move(read_roots)), session_(std::move(session)) {}

}  // namespace kelvo_api::remote_runner
