// The in-process computer-use transport: each call of a local desktop lease
// goes to a computer-use driver running in this process, through a detached
// worker task that keeps the lease (and the lease's call lock) until the
// driver has finished, even after the call gave up at its deadline. The
// call and its worker meet only through a one-shot channel, so a result that
// comes too late is dropped, never handed to a later call.
//
// The driver is an interface here; the macOS program binds it to the
// platform's driver (build_macos_driver), which this library does not carry
// on other systems, where LocalMacosTransport refuses instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_cua/transport.hpp"

namespace kelvo_ext_cua::embedded {

// One content item of a driver result: a text, or an image's base64 data
// with its MIME type.
struct DriverContent {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;  // the text, or the image's base64 data
  std::string mime_type;

  static DriverContent text_item(std::string text) { return {Kind::Text, std::move(text), {}}; }
  static DriverContent image_item(std::string base64, std::string mime_type) {
    return {Kind::Image, std::move(base64), std::move(mime_type)};
  }
};

// What the transport reads of a driver's answer.
struct DriverResult {
  std::vector<DriverContent> content;
  std::optional<kelvo_base::Json> structured;
  std::optional<bool> is_error;
};

// The driver's tool registry. It authorises each call itself and reports a
// refusal or a failed action as an error result; an exception means the
// driver could not answer at all.
class CuaDriver {
 public:
  virtual ~CuaDriver() = default;
  // Called once, right after the registry was put into its shared handle.
  virtual void adopt_handle(std::weak_ptr<CuaDriver> self) { (void)self; }
  virtual kelvo_base::Task<DriverResult> invoke(std::string tool, kelvo_base::Json arguments) = 0;
};

using DriverBuilder = std::function<std::shared_ptr<CuaDriver>()>;
// Gives the driver a worker calls; may build it, may throw.
using DriverSource = std::function<std::shared_ptr<CuaDriver>()>;
// Completes when the deadline has passed (the real clock's sleep_until unless
// a test steps in).
using DeadlineWait = std::function<kelvo_base::Task<void>(std::chrono::steady_clock::time_point)>;

// One lazily built driver. Concurrent first callers wait for the one build;
// a build that throws is tried again by the next caller.
class DriverCell {
 public:
  explicit DriverCell(DriverBuilder build) : build_(std::move(build)) {}
  DriverCell(const DriverCell&) = delete;
  DriverCell& operator=(const DriverCell&) = delete;
  std::shared_ptr<CuaDriver> get();

 private:
  DriverBuilder build_;
  std::mutex mutex_;
  std::shared_ptr<CuaDriver> driver_;
};

inline constexpr std::string_view kRemoteRunnerRefusal = "local macOS Cua transport cannot operate a remote runner";
inline constexpr std::string_view kTimedOut =
    "Cua timed out; input may still be finishing. Observe before another action.";
inline constexpr std::string_view kWorkerStopped = "Cua local worker stopped; observe before another action";

// Turns a driver result into the observation every transport answers with;
// throws kelvo_base::Error "Cua observation must be an object" when the
// structured value is not an object.
CuaResponse normalize(DriverResult result);

class EmbeddedCuaTransport final : public CuaTransport {
 public:
  explicit EmbeddedCuaTransport(DriverSource driver, DeadlineWait wait = {});
  // Needs a local target with its lease; a runner target is refused before
  // any lock is taken.
  kelvo_base::Task<CuaResponse> call(CuaTarget target, std::string tool, kelvo_base::Json arguments,
                                     std::uint64_t timeout_ms) const override;

 private:
  DriverSource driver_;
  DeadlineWait wait_;
};

#ifdef __APPLE__
// The platform binding: the driver's registry with every macOS tool.
std::shared_ptr<CuaDriver> build_macos_driver();
// The process's one driver, built on first use.
std::shared_ptr<CuaDriver> process_driver();
#endif

}  // namespace kelvo_ext_cua::embedded
