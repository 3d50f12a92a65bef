// Hand-over of a project daemon to a newer managed server build (an
// executable "kelvo-<build id>" started with KELVO_ZINTO_SERVER_BUILD set to
// that id): the newcomer writes "server-update.json", the running daemon
// hands over at once when idle, or writes "server-update-deferred" and hands
// over at the first idle check.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"

namespace kelvo::desktop_daemon::upgrade {

inline constexpr std::string_view kRequestFile = "server-update.json";
inline constexpr std::string_view kDeferredFile = "server-update-deferred";
inline constexpr std::string_view kBuildVariable = "KELVO_ZINTO_SERVER_BUILD";

struct Request {
  std::string build;
  std::string ticket;
  friend bool operator==(const Request&, const Request&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Request>) {
  using kelvo_base::field;
  return kelvo_base::record<Request>("Request", field("build", &Request::build), field("ticket", &Request::ticket));
}

// Exactly 64 hexadecimal digits.
bool is_build_id(std::string_view text);
// The build id when this process is a managed server build; `variable` and
// `executable` stand in for the environment and /proc/self/exe in tests.
std::optional<std::string> managed_build(std::optional<std::string> variable, const std::filesystem::path& executable);
std::optional<std::string> managed_build();

void save(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

struct Replacement {
  std::filesystem::path executable;
  std::string build;
  LockFile launch_lock;
  // Replaces the process image: "app-server", "--daemon", then `arguments`,
  // with KELVO_ZINTO_SERVER_BUILD set to the new build. Returns only by
  // throwing, with the context "Activate updated SSH app-server".
  [[noreturn]] void restart(const std::vector<std::string>& arguments);
};

struct Stop {};
using WaitOutcome = std::variant<Stop, Replacement>;

struct WaitOptions {
  std::optional<std::string> current_build;
  // The folder of the running executable, where newer builds are looked for.
  std::filesystem::path executable_dir;
  // Completes on an interrupt signal.
  std::function<kelvo_base::Task<void>()> interrupted;
  // Whether the daemon has work; a failure counts as busy.
  std::function<kelvo_base::Task<bool>()> busy;
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(400);
  // A request file that cannot be read is reported here (standard error
  // when unset): the first failure, then at most once a minute while it
  // lasts, by this clock (the steady clock when unset).
  std::function<void(const std::string&)> log;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The daemon side: stop on an interrupt, a Replacement once idle, or an
// error (an unreadable "server-update.json" other than missing, a lock or
// deferral file that cannot be written).
kelvo_base::Task<WaitOutcome> wait(std::filesystem::path folder, WaitOptions options);

// The requesting side, before a managed build connects: asks a daemon of
// another build to hand over and waits up to `limit` for it to do so, defer
// or vanish.
kelvo_base::Task<void> request_update(std::filesystem::path folder, std::string build,
                                      std::chrono::steady_clock::duration limit = std::chrono::seconds(12));

}  // namespace kelvo::desktop_daemon::upgrade
