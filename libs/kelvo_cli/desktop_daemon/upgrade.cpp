#include "kelvo_cli/desktop_daemon/upgrade.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

extern char** environ;

namespace kelvo::desktop_daemon::upgrade {
namespace fs = std::filesystem;

bool is_build_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> managed_build(std::optional<std::string> variable, const fs::path& executable) {
  if (!variable || !is_build_id(*variable)) return std::nullopt;
  if (executable.filename().string() != "kelvo-" + *variable) return std::nullopt;
  return variable;
}

std::optional<std::string> managed_build() {
  const char* value = std::getenv(std::string(kBuildVariable).c_str());
  if (!value) return std::nullopt;
  fs::path executable;
  try {
    executable = current_executable();
  } catch (const std::exception&) {
    // no readable executable path: not a managed build
    return std::nullopt;
  }
  return managed_build(std::string(value), executable);
}

void save(const fs::path& folder, std::string_view name, std::string_view bytes) {
  save_atomically(folder, name, bytes);
}

void Replacement::restart(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text{executable.string(), "app-server", "--daemon"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  ::setenv(std::string(kBuildVariable).c_str(), build.c_str(), 1);
  ::execv(executable.c_str(), argv.data());
  int error = errno;
  launch_lock.close();
  throw kelvo_base::Error(kelvo_base::os_error_message(error)).context("Activate updated SSH app-server");
}

namespace {

// The request in the folder, or none when missing or unparsable; other read
// errors are thrown.
std::optional<Request> read_request(const fs::path& folder) {
  std::optional<std::string> text = kelvo_base::read_file_if_exists(folder / kRequestFile);
  if (!text) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  try {
    return kelvo_base::from_json_text<Request>(*text);
  } catch (const std::exception&) {
    // an unreadable request is ignored like a missing one
    return std::nullopt;
  }
}

}  // namespace

kelvo_base::Task<WaitOutcome> wait(fs::path folder, WaitOptions options) {
  if (!options.current_build) {
    auto interrupt = options.interrupted();
    co_await std::move(interrupt);
    co_return Stop{};
  }
  std::optional<std::string> last_deferred;
  if (!options.log) options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  // While reading fails: when it was last reported.
  std::optional<std::chrono::steady_clock::time_point> reported;
  for (bool first = true;; first = false) {
    if (!first) {
      auto interrupt = options.interrupted();
      auto tick = kelvo_base::sleep(options.interval);
      auto woke = kelvo_base::select(std::move(interrupt), std::move(tick));
      auto which = co_await std::move(woke);
      if (which.index() == 0) co_return Stop{};
    }
    std::optional<Request> request;
    try {
      request = read_request(folder);
    } catch (const std::exception& error) {
      // A passing failure (a full descriptor table, say) must not end the
      // daemon: the next tick reads again. Reported once a minute at most.
      auto at = options.now();
      if (!reported || at - *reported >= std::chrono::minutes(1)) {
        options.log("Could not read " + std::string(kRequestFile) + ": " + error.what());
        reported = at;
      }
      continue;
    }
    reported.reset();
    if (!request || request->build == *options.current_build || !is_build_id(request->build)) continue;
    fs::path executable = options.executable_dir / ("kelvo-" + request->build);
    std::error_code error;
    if (!fs::is_regular_file(executable, error)) continue;
    LockFile launch = lock(folder / kLaunchLock);
    if (!launch.try_lock_exclusive()) continue;
    bool busy = true;
    try {
      auto checking = options.busy();
      busy = co_await std::move(checking);
    } catch (const std::exception&) {
      busy = true;
    }
    if (busy) {
      if (last_deferred != request->ticket) {
        save(folder, kDeferredFile, request->ticket);
        last_deferred = request->ticket;
      }
      continue;
    }
    co_return Replacement{executable, request->build, std::move(launch)};
  }
}

kelvo_base::Task<void> request_update(fs::path folder, std::string build, std::chrono::steady_clock::duration limit) {
  std::optional<Endpoint> running = endpoint(folder);
  if (!running || !running->build || *running->build == build) co_return;
  std::string ticket = save_atomically(folder, kRequestFile, [&](const std::string& name) {
    return kelvo_base::to_json_string(Request{build, name});
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Endpoint> now = endpoint(folder);
    if (now && now->build == build) co_return;
    std::optional<std::string> deferred = kelvo_base::read_file_if_exists(folder / kDeferredFile);
    if (deferred && *deferred == ticket) co_return;
    LockFile daemon = lock(folder / kDaemonLock);
    if (daemon.try_lock_exclusive()) co_return;
    daemon.close();
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(100));
    co_await std::move(pause);
  }
}

}  // namespace kelvo::desktop_daemon::upgrade
