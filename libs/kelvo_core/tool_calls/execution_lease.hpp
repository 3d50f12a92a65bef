// The runtime execution lease: whether this runtime still owns the right to
// execute work. A runtime hosted under an external owner holds one (shared
// with the owner, who sets and extends the expiry and revokes it); a runtime
// without one is always allowed. Also: which built-in tools act on the
// thread's workspace and so must run inside a bound remote runner.
//
// Thread-safe: the expiry is guarded by a mutex held only for a check, the
// in-flight count is atomic so that guards can be dropped on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kelvo_core::tool_calls {

class RuntimeExecutionLease : public std::enable_shared_from_this<RuntimeExecutionLease> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Keeps the lease's in-flight count raised while it lives.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<RuntimeExecutionLease> lease) noexcept : lease_(std::move(lease)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

   private:
    std::shared_ptr<RuntimeExecutionLease> lease_;
  };

  // Revoked until the owner sets an expiry. `clock` stands in for the
  // monotonic clock in tests.
  static std::shared_ptr<RuntimeExecutionLease> create(Clock clock = {});

  // Throws kelvo_base::Error "runtime execution lease expired or revoked"
  // when the expiry is absent or not in the future (an expired lease is
  // then revoked for good, until the owner sets a new expiry).
  void require_live();
  // The same check; on success one more execution in flight.
  Guard enter();
  void set_expiry(std::chrono::steady_clock::time_point expiry);
  void revoke();
  std::uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

 private:
  explicit RuntimeExecutionLease(Clock clock) : clock_(std::move(clock)) {}
  void check_locked();

  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> expiry_;
  std::atomic<std::uint64_t> in_flight_{0};
};

// True for the built-in tools that act on the workspace ("read_file",
// "exec_command", ...) and for every "cua_" tool; names compared exactly.
bool native_tool_uses_remote_workspace(std::string_view name) noexcept;

}  // namespace kelvo_core::tool_calls
