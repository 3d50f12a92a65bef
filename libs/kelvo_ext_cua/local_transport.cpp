#include "kelvo_ext_cua/local_transport.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_ext_cua/session.hpp"

namespace kelvo_ext_cua::embedded {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

using Clock = std::chrono::steady_clock;

// What a worker keeps until the driver has finished. The guard is declared
// after the lease so that, whichever way the worker ends, the call lock is
// released before the lease (and the lock inside it) can go.
struct WorkerHold {
  std::shared_ptr<LocalDesktopLease> lease;
  kelvo_base::AsyncMutexGuard call_guard;
};

// Now plus the budget; none when the sum cannot be represented, and the call
// then waits without a time-out.
std::optional<Clock::time_point> embedded_deadline(std::uint64_t timeout_ms) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (room.count() < 0 || timeout_ms > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
}

Task<void> embedded_worker(DriverSource source, std::string tool, Json arguments, WorkerHold hold,
                           kelvo_base::OneshotSender<DriverResult> sender) {
  try {
    // A spawned task starts on the spawning thread; move off it first, so
    // that a slow first build or a driver that works before it suspends
    // cannot hold up the call's deadline.
    co_await kelvo_base::yield_now();
    std::shared_ptr<CuaDriver> driver = source();
    if (!driver) throw Error("no Cua driver");
    // A call that already gave up must not find its input performed later.
    if (!sender.is_closed()) {
      auto invoking = driver->invoke(std::move(tool), std::move(arguments));
      DriverResult result = co_await std::move(invoking);
      (void)sender.send(std::move(result));  // false: the call is gone and the result is dropped
    }
  } catch (...) {
    // The driver could not answer; the call learns it from the closed channel.
  }
  { auto closing = std::move(sender); }
  hold.call_guard.unlock();
  hold.lease.reset();
}

Task<DriverResult> embedded_dispatch(std::shared_ptr<LocalDesktopLease> lease, std::string tool, Json arguments,
                                     kelvo_base::OneshotSender<DriverResult> sender,
                                     kelvo_base::OneshotReceiver<DriverResult> receiver, DriverSource source) {
  auto locking = lease->call_lock().lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  WorkerHold hold{std::move(lease), std::move(guard)};
  // Detached: a time-out ends only this wait, never the driver's action.
  (void)kelvo_base::spawn(
      embedded_worker(std::move(source), std::move(tool), std::move(arguments), std::move(hold), std::move(sender)));
  auto receiving = receiver.recv();
  try {
    co_return co_await std::move(receiving);
  } catch (const kelvo_base::ChannelClosed&) {
    throw Error(std::string(kWorkerStopped));
  }
}

}  // namespace

std::shared_ptr<CuaDriver> DriverCell::get() {
  std::lock_guard lock(mutex_);
  if (!driver_) {
    std::shared_ptr<CuaDriver> built = build_();
    if (!built) throw Error("Cua driver could not be built");
    driver_ = std::move(built);
    driver_->adopt_handle(driver_);
  }
  return driver_;
}

CuaResponse normalize(DriverResult result) {
  const bool structured = result.structured.has_value();
  Json observation = Json::object();
  if (structured) {
    if (!result.structured->is_object()) throw Error("Cua observation must be an object");
    observation = std::move(*result.structured);
  } else {
    observation["effect"] = Json("unverifiable");
  }
  const bool is_error = result.is_error.value_or(false);
  for (DriverContent& item : result.content) {
    if (item.kind == DriverContent::Kind::Text) {
      if (!structured) observation["summary"] = Json(std::move(item.text));
    } else if (!is_error) {
      observation["screenshot_png_b64"] = Json(std::move(item.text));
      observation["screenshot_mime_type"] = Json(std::move(item.mime_type));
    }
  }
  CuaResponse response;
  response.observation = std::move(observation);
  response.is_error = is_error;
  return response;
}

EmbeddedCuaTransport::EmbeddedCuaTransport(DriverSource driver, DeadlineWait wait)
    : driver_(std::move(driver)), wait_(std::move(wait)) {}

Task<CuaResponse> EmbeddedCuaTransport::call(CuaTarget target, std::string tool, Json arguments,
                                             std::uint64_t timeout_ms) const {
  if (!target.is_local()) throw Error(std::string(kRemoteRunnerRefusal));
  std::shared_ptr<LocalDesktopLease> lease = target.lease;
  if (!lease) throw Error("local Cua call made without the desktop lease");
  if (tool == "get_window_state" && arguments.is_object()) arguments["tree_format"] = Json("elements");
  auto channel = kelvo_base::oneshot<DriverResult>();
  const std::optional<Clock::time_point> deadline = embedded_deadline(timeout_ms);
  auto dispatching = embedded_dispatch(std::move(lease), std::move(tool), std::move(arguments),
                                       std::move(channel.first), std::move(channel.second), driver_);
  DriverResult result;
  if (deadline) {
    auto expiring = wait_ ? wait_(*deadline) : kelvo_base::sleep_until(*deadline);
    auto first = co_await kelvo_base::select(std::move(dispatching), std::move(expiring));
    if (first.index() == 1) throw Error(std::string(kTimedOut));
    result = std::move(std::get<0>(first));
  } else {
    result = co_await std::move(dispatching);
  }
  co_return normalize(std::move(result));
}

#ifdef __APPLE__
std::shared_ptr<CuaDriver> process_driver() {
  static auto* cell = new DriverCell(build_macos_driver);  // kept for the rest of the process
  return cell->get();
}
#endif

}  // namespace kelvo_ext_cua::embedded
