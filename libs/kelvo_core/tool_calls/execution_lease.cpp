/*
 * Gates the start of work on an expiry that the owner sets and may revoke, and counts the work
 * still running. Admission and the count's increase share one mutex hold, while a guard's
 * destructor lowers the count without the mutex.
 */
#include "kelvo_core/tool_calls/execution_lease.hpp"

#include <algorithm>
#include <array>

#include "kelvo_base/error.hpp"

namespace kelvo_core::tool_calls {

RuntimeExecutionLease::Guard::~Guard() {
  if (lease_) lease_->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<RuntimeExecutionLease> RuntimeExecutionLease::create(Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<RuntimeExecutionLease>(new RuntimeExecutionLease(std::move(clock)));
}

// The caller holds mutex_, which is not recursive, so the clock must not call back into the lease.
// A time equal to the expiry already fails.
void RuntimeExecutionLease::check_locked() {
  if (expiry_ && clock_() < *expiry_) return;
  expiry_.reset();
  throw kelvo_base::Error("runtime execution lease expired or revoked");
}

void RuntimeExecutionLease::require_live() {
  std::lock_guard lock(mutex_);
  check_locked();
}

RuntimeExecutionLease::Guard RuntimeExecutionLease::enter() {
  {
    std::lock_guard lock(mutex_);
    check_locked();
    // Counted before the mutex is released, so once revoke() returns no further execution can slip
    // in.
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
  }
  return Guard(shared_from_this());
}

void RuntimeExecutionLease::set_expiry(std::chrono::steady_clock::time_point expiry) {
  std::lock_guard lock(mutex_);
  expiry_ = expiry;
}

// Leaves in_flight_ alone: running work keeps its guards.
void RuntimeExecutionLease::revoke() {
  std::lock_guard lock(mutex_);
  expiry_.reset();
}

bool native_tool_uses_remote_workspace(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 13> kNames = {
      "grep",       "glob",      "edit",        "shell",       "read_file",    "list_files",  "write_file",
      "multi_edit", "view_image", "apply_patch", "write_stdin", "exec_command", "unified_exec"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  return name.size() >= 4 && name.starts_with("cua_");
}

}  // namespace kelvo_core::tool_calls
