#include "kelvo_api/remote_runner.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "kelvo_base/async/time.hpp"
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
constexpr std::uint64_t kLeaseReleaseLimitMs = 60'000;
// Longer waits are taken as no limit: the deadline could not be represented.
constexpr std::uint64_t kLongestLeaseWaitMs = std::uint64_t{1} << 40;

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // not a std::exception: it carries no text
    return "unknown error";
  }
}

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

WorkspaceLeaseError::WorkspaceLeaseError(WorkspaceLeaseFailure failure, std::string message)
    : kelvo_base::Error(std::move(message)), failure_(failure) {}

std::string_view WorkspaceLeaseError::code() const noexcept {
  switch (failure_) {
    case WorkspaceLeaseFailure::Unavailable:
      return "workspace_execution_lease_unavailable";
    case WorkspaceLeaseFailure::Lost:
      return "workspace_execution_lease_lost";
    case WorkspaceLeaseFailure::ReleaseFailed:
      return "workspace_execution_lease_release_failed";
  }
  return "workspace_execution_lease_unavailable";
}

Task<void> run_with_workspace_execution_lease(std::shared_ptr<RemoteRunnerSession> session,
                                              WorkspaceExecutionLeaseRequest request, Task<void> tool) {
  const std::uint64_t wait_ms = request.wait_ms;
  std::unique_ptr<RemoteWorkspaceExecutionLease> lease;
  std::exception_ptr acquire_error;
  bool acquire_timed_out = false;
  try {
    Task<std::unique_ptr<RemoteWorkspaceExecutionLease>> acquiring =
        session->acquire_workspace_execution_lease(std::move(request));
    if (wait_ms > kLongestLeaseWaitMs) {
      lease = co_await std::move(acquiring);
    } else {
      lease = co_await kelvo_base::timeout(std::chrono::milliseconds(wait_ms), std::move(acquiring));
    }
  } catch (const kelvo_base::TimeoutError&) {
    acquire_timed_out = true;
  } catch (...) {
    acquire_error = std::current_exception();
  }
  if (acquire_timed_out) {
    throw WorkspaceLeaseError(WorkspaceLeaseFailure::Unavailable,
                              "timed out after " + std::to_string(wait_ms) +
                                  "ms acquiring the remote workspace execution lease");
  }
  if (acquire_error) {
    throw WorkspaceLeaseError(WorkspaceLeaseFailure::Unavailable,
                              "remote workspace execution lease is unavailable: " + error_text(acquire_error));
  }
  if (!lease) {
    co_await std::move(tool);
    co_return;
  }

  std::exception_ptr tool_error;
  bool lost = false;
  std::optional<kelvo_base::Error> lost_reason;
  try {
    auto first = co_await kelvo_base::select(std::move(tool), lease->wait_lost());
    if (first.index() == 1) {
      lost = true;
      lost_reason = std::move(std::get<1>(first));
    }
  } catch (...) {
    tool_error = std::current_exception();
  }
  if (lost) {
    throw WorkspaceLeaseError(WorkspaceLeaseFailure::Lost,
                              lost_reason ? "remote workspace execution lease was lost: " + std::string(lost_reason->what())
                                          : std::string("remote workspace execution lease ended unexpectedly"));
  }

  std::optional<std::string> release_failure;
  try {
    co_await kelvo_base::timeout(std::chrono::milliseconds(kLeaseReleaseLimitMs), lease->release());
  } catch (const kelvo_base::TimeoutError&) {
    release_failure = "timed out after " + std::to_string(kLeaseReleaseLimitMs) + "ms";
  } catch (...) {
    release_failure = error_text(std::current_exception());
  }
  if (release_failure) {
    throw WorkspaceLeaseError(
        WorkspaceLeaseFailure::ReleaseFailed,
        "tool execution returned, but the remote workspace execution lease could not be released: " +
            *release_failure);
  }
  if (tool_error) std::rethrow_exception(tool_error);
}

void require_provider_native_mounts(const RunnerDestination& destination, std::string_view runner) {
  for (const RunnerMount& mount : destination.default_manifest.mounts) {
    if (mount.intent.kind != RunnerMountKind::ProviderNative) {
      throw kelvo_base::Error(std::string(runner) + " runner only supports provider-native mounts");
    }
  }
}

void require_runner_control(const RemoteRunnerProvider& provider, RunnerControl control) {
  const RunnerCapabilities capabilities = provider.capabilities();
  const bool pause = control == RunnerControl::Pause;
  if (pause ? capabilities.pausable : capabilities.detachable) return;
  throw kelvo_base::Error("remote runner provider " + provider.id() + " does not support " +
                          (pause ? "pausing" : "detaching"));
}

// ---------------------------------------------------------------------------
// RemoteRunnerSession defaults

Task<std::unique_ptr<RemoteWorkspaceExecutionLease>> RemoteRunnerSession::acquire_workspace_execution_lease(
    WorkspaceExecutionLeaseRequest) {
  co_return nullptr;
}

Task<RunnerSessionState> RemoteRunnerSession::pause() { co_return state(); }

Task<RunnerSessionState> RemoteRunnerSession::resume() { co_return state(); }

Task<std::optional<RunnerBoundedRead>> RemoteRunnerSession::read_file_within(std::string, std::uint64_t) {
  co_return std::nullopt;
}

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

Task<std::shared_ptr<RemoteRunnerSession>> RemoteRunnerProvider::create_owned_session(RunnerDestination destination,
                                                                                     RunnerOwner) const {
  auto created = create_session(std::move(destination));
  co_return co_await std::move(created);
}

Task<std::vector<KeptRunnerSession>> RemoteRunnerProvider::kept_sessions(std::string) const {
  co_return std::vector<KeptRunnerSession>{};
}

Task<void> RemoteRunnerProvider::end_kept_session(KeptRunnerSession) const { co_return; }

RemoteWorkspace::RemoteWorkspace(std::string root, std::vector<std::string> read_roots,
                                 std::shared_ptr<RemoteRunnerSession> session)
    : root_(std::move(root)), read_roots_(std::move(read_roots)), session_(std::move(session)) {}

}  // namespace kelvo_api::remote_runner
