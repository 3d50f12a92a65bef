// The daemon folder of one project and backend: where it lies below the
// configuration folder, its lock files and "endpoint.json", through which
// desktop tabs, SSH attach commands and the daemon itself find each other.
//
//   auto resolved = desktop_daemon::config(args, project);    // creates the folder, 0700
//   desktop_daemon::LockFile lock = desktop_daemon::lock(resolved.folder / "daemon.lock");
//   if (!lock.try_lock_exclusive()) ...                        // a daemon lives
//   desktop_daemon::write_endpoint(resolved.folder, endpoint);
//   auto seen = desktop_daemon::upgrade::endpoint(folder);     // none when missing or torn
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_config/config.hpp"

namespace kelvo::desktop_daemon {

inline constexpr std::string_view kLaunchLock = "launch.lock";
inline constexpr std::string_view kDaemonLock = "daemon.lock";
inline constexpr std::string_view kDaemonLog = "daemon.log";
inline constexpr std::string_view kEndpointFile = "endpoint.json";
inline constexpr std::string_view kQueueFile = "queue.sqlite3";
// The host the remote-access listener last served on, kept across restarts.
inline constexpr std::string_view kRemoteBindFile = "remote-bind.json";

struct Endpoint {
  std::optional<std::string> build;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::string model;
  std::string backend;
  std::uint32_t pid = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Endpoint>) {
  using kelvo_base::field;
  return kelvo_base::record<Endpoint>("Endpoint", field("build", &Endpoint::build).skip_if_absent(),
                                      field("port", &Endpoint::port), field("fingerprint", &Endpoint::fingerprint),
                                      field("model", &Endpoint::model), field("backend", &Endpoint::backend),
                                      field("pid", &Endpoint::pid));
}

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string project_hash(std::string_view canonical_path);
// <config>/desktop/<hash of the canonical path>. Creates nothing; a path
// that cannot be resolved throws the operating-system error.
std::filesystem::path project_state_dir(const std::filesystem::path& project);
// project_state_dir of the working directory; the desktop keeps
// "last-workspace.json" in its parent.
std::filesystem::path desktop_workspace_dir();

struct DaemonConfig {
  args::CliOptions options;
  kelvo_config::Config config;
  std::filesystem::path folder;
};
// The one way tabs, the daemon and SSH attach agree on a daemon folder:
// parses `arguments`, loads the configuration, resolves backend and model,
// and creates <project state dir>/<backend id> (0700; an existing folder
// keeps its mode). Every failure is thrown before anything is created.
DaemonConfig config(const std::vector<std::string>& arguments, const std::filesystem::path& project);

// An open lock file. Closing it (destruction) is the only release.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Waits for the whole-file exclusive lock; throws the OS error.
  void lock_exclusive();
  // False when another holder has it, or on any other failure.
  bool try_lock_exclusive() noexcept;
  void close() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Opens (creating, 0666 before the umask, never truncating) without locking.
// Throws kelvo_base::Error naming the path.
LockFile lock(const std::filesystem::path& path);

// Writes `bytes` to ".tmp" + six random alphanumerics in `folder`, synced,
// and renames it over `name`; the temporary is removed on failure. Returns
// the temporary's name (the ticket of an update request).
std::string save_atomically(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);
// The same with contents that name the temporary file (an update request
// carries it as its ticket).
std::string save_atomically(const std::filesystem::path& folder, std::string_view name,
                            const std::function<std::string(const std::string& ticket)>& contents);

std::string endpoint_text(const Endpoint& endpoint);
void write_endpoint(const std::filesystem::path& folder, const Endpoint& endpoint);
// The connecting side's strict read: a missing, unreadable or damaged file
// throws, naming the file.
Endpoint read_endpoint(const std::filesystem::path& folder);

namespace upgrade {
// None when "endpoint.json" is missing, unreadable or does not parse.
std::optional<Endpoint> endpoint(const std::filesystem::path& folder);
}  // namespace upgrade

// The running program's path (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace kelvo::desktop_daemon
