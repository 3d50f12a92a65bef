/*
 * Carries out a remote session's commands and file operations on the local machine, resolving
 * relative paths against one root folder. A test sets the public fields first, such as lease or
 * failing_writes, then runs the code under test and reads back what was recorded. Commands and
 * cancelled ids are kept under the mutex and handed out as copies; releases and cancellations are
 * atomic counters. Lease handles refer back to their session, so the session has to outlive them.
 */
#include "kelvo_tools/testing/fake_runner_session.hpp"

#include <algorithm>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tools::testing {

namespace rr = kelvo_api::remote_runner;
using kelvo_base::Task;

namespace {

class FakeLeaseHandle final : public rr::RemoteWorkspaceExecutionLease {
 public:
  FakeLeaseHandle(FakeRunnerSession& session, FakeLease behaviour, std::chrono::milliseconds lose_after)
      : session_(session), behaviour_(behaviour), lose_after_(lose_after) {}
  Task<std::optional<kelvo_base::Error>> wait_lost() override {
    if (behaviour_ == FakeLease::Lose) {
      co_await kelvo_base::sleep(lose_after_);
      co_return kelvo_base::Error("runner lease lost");
    }
    // Nothing here notifies never_, so a lease that is not to be lost keeps its waiter suspended
    // until the waiting task is dropped.
    co_await never_.notified();
    co_return std::nullopt;
  }
  Task<void> release() override {
    // Counted before the throw, so a failing release counts too.
    ++session_.releases;
    if (behaviour_ == FakeLease::FailRelease) throw kelvo_base::Error("runner lease release failed");
    co_return;
  }

 private:
  FakeRunnerSession& session_;
  FakeLease behaviour_;
  std::chrono::milliseconds lose_after_;
  kelvo_base::Notify never_;
};

}  // namespace

rr::RunnerSessionState FakeRunnerSession::state() const {
  rr::RunnerSessionState s;
  s.provider_id = "fake";
  s.session_id = "fake-session";
  s.destination_id = "local";
  return s;
}

Task<std::unique_ptr<rr::RemoteWorkspaceExecutionLease>> FakeRunnerSession::acquire_workspace_execution_lease(
    rr::WorkspaceExecutionLeaseRequest) {
  switch (lease) {
    case FakeLease::None:
      co_return nullptr;
    case FakeLease::Refuse:
      throw kelvo_base::Error("runner refused the workspace lease");
    default:
      // Grant, Lose and FailRelease all get a handle. It copies lease and lose_after, so later
      // changes to those fields do not reach it.
      co_return std::make_unique<FakeLeaseHandle>(*this, lease, lose_after);
  }
}

std::filesystem::path FakeRunnerSession::resolve(const std::string& path) const {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : root_ / p;
}

std::vector<rr::RunnerCommandRequest> FakeRunnerSession::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

Task<rr::RunnerCommandResult> FakeRunnerSession::run_command(rr::RunnerCommandRequest request) {
  {
    // The lock ends with this block, since a std::mutex must not stay held while the coroutine is
    // suspended below. Recording first means that a command that fails to start is listed too.
    std::lock_guard lock(mutex_);
    commands_.push_back(request);
  }
  kelvo_base::ProcessOptions options;
  options.program = request.program;
  options.args = request.args;
  options.cwd = request.cwd ? resolve(*request.cwd) : root_;
  options.inherit_env = true;
  options.env = request.env;
  auto out = co_await kelvo_base::run_process(std::move(options));
  rr::RunnerCommandResult result;
  result.command_id = request.command_id;
  result.stdout_text = kelvo_base::from_utf8_lossy(out.stdout_bytes);
  result.stderr_text = kelvo_base::from_utf8_lossy(out.stderr_bytes);
  result.exit_code = out.status.code;
  co_return result;
}

Task<bool> FakeRunnerSession::cancel_command(std::string command_id) {
  {
    std::lock_guard lock(mutex_);
    // Records the request and no more: a command under way is not stopped by it.
    cancelled_ids_.push_back(std::move(command_id));
  }
  ++cancellations;
  co_return true;
}

std::vector<std::string> FakeRunnerSession::cancelled_ids() const {
  std::lock_guard lock(mutex_);
  return cancelled_ids_;
}

Task<std::string> FakeRunnerSession::read_file(std::string path) { co_return kelvo_base::read_file(resolve(path)); }

Task<std::optional<rr::RunnerBoundedRead>> FakeRunnerSession::read_file_within(std::string path, std::uint64_t limit) {
  if (!reads_within) co_return std::nullopt;
  rr::RunnerBoundedRead read;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(resolve(path), ec);
  // With a limit of 10, a file of 10 bytes is read, and one of 11 answers too_large = 11 with no
  // content. If the size cannot be had, the read is tried anyway.
  if (!ec && size > limit) {
    read.too_large = size;
  } else {
    read.bytes = kelvo_base::read_file(resolve(path));
  }
  co_return read;
}

Task<void> FakeRunnerSession::write_file(std::string path, std::string contents) {
  // Compared as given, before resolve: a.txt in the list does not stop a write to ./a.txt.
  if (std::find(failing_writes.begin(), failing_writes.end(), path) != failing_writes.end()) {
    throw kelvo_base::Error("runner refused to write " + path);
  }
  std::filesystem::path target = resolve(path);
  std::filesystem::create_directories(target.parent_path());
  kelvo_base::write_file_atomic(target, contents);
  co_return;
}

Task<rr::RunnerPortResult> FakeRunnerSession::expose_port(std::uint16_t port) {
  co_return rr::loopback_port_result(port);
}

Task<std::optional<rr::RunnerSnapshotRef>> FakeRunnerSession::snapshot() { co_return std::nullopt; }

Task<void> FakeRunnerSession::close() { co_return; }

}  // namespace kelvo_tools::testing
