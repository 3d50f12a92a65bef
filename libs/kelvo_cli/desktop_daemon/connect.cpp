#include "kelvo_cli/desktop_daemon/connect.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/desktop_daemon/serve.hpp"
#include "kelvo_cli/desktop_daemon/upgrade.hpp"

extern char** environ;

namespace kelvo::desktop_daemon {
namespace {

namespace fs = std::filesystem;
using kelvo_app_client::remote_client::RemoteAppClient;
using kelvo_base::Error;

bool set_and_non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The daemon child: spawned without a new process group, so it is the
// desktop's own; reaped by a thread of its own once it ends.
struct DaemonChild {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  // The wait status once it has ended.
  std::optional<int> poll() {
    if (reaped) return status;
    int got = 0;
    pid_t done = ::waitpid(pid, &got, WNOHANG);
    if (done < 0) throw Error("Polling the app-server: " + kelvo_base::os_error_message(errno));
    if (done == 0) return std::nullopt;
    reaped = true;
    status = got;
    return status;
  }
  // Leaves the child running; a detached thread reaps it when it ends.
  void release() {
    if (reaped || pid < 0) return;
    pid_t child = pid;
    std::thread([child] {
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    pid = -1;
  }
};

DaemonChild spawn_daemon(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder,
                         const fs::path& project) {
  fs::path log = folder / kDaemonLog;
  // The log quotes prompts and errors: the owner's alone, whatever the umask.
  int log_fd = kelvo_base::open_private_file(log, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log_fd < 0) throw Error("Opening " + log.string() + ": " + kelvo_base::os_error_message(errno));
  std::vector<std::string> argv_text{program.string(), "app-server", "--daemon"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  // The daemon outlives this process: none of its other descriptors
  // (sockets opened without close-on-exec among them) may stay open in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, project.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the daemon outlives the desktop, so the terminal
  // signals meant for the desktop's job (Ctrl+C, a closed terminal's hang-up)
  // must not reach it.
  kelvo_base::set_default_child_signals(attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(log_fd);
  if (rc != 0) throw Error("failed to start " + program.string() + ": " + kelvo_base::os_error_message(rc));
  return DaemonChild{pid};
}

bool daemon_lock_free(const fs::path& folder) {
  LockFile probe = lock(folder / kDaemonLock);
  return probe.try_lock_exclusive();
}

kelvo_base::Task<std::optional<Attached>> try_connect(fs::path folder) {
  std::optional<Attached> out;
  try {
    auto connecting = connect(folder);
    out.emplace(co_await std::move(connecting));
  } catch (const std::exception&) {
    // no daemon answers here: the caller starts one
  }
  co_return out;
}

}  // namespace

void require_display() {
  if (set_and_non_empty("DISPLAY") || set_and_non_empty("WAYLAND_DISPLAY")) return;
  throw Error(std::string(kNoDisplay));
}

std::string describe_exit(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
  return "wait status: " + std::to_string(wait_status);
}

kelvo_base::Task<Attached> connect(fs::path folder) {
  Endpoint endpoint = read_endpoint(folder);
  auto identity =
      kelvo_app_server::agent_node::tls::load_or_generate_identity(folder / "client", std::string(kClientIdentityName));
  kelvo_app_client::remote_client::RemoteNodeConnection connection;
  connection.address = "127.0.0.1:" + std::to_string(endpoint.port);
  connection.fingerprint = endpoint.fingerprint;
  connection.identity = std::move(identity);
  auto connecting = RemoteAppClient::connect(std::move(connection));
  RemoteAppClient client = co_await std::move(connecting);
  co_return Attached{std::move(client), std::move(endpoint)};
}

kelvo_base::Task<Attached> ensure_server(std::vector<std::string> arguments, fs::path folder, fs::path project,
                                         EnsureOptions options) {
  if (auto build = upgrade::managed_build()) {
    auto requesting = upgrade::request_update(folder, *build);
    co_await std::move(requesting);
  }
  LockFile launch = lock(folder / kLaunchLock);
  int launch_fd = launch.fd();
  // Other starters of this folder may hold it for a while: wait off the workers.
  auto locking = kelvo_base::spawn_blocking([launch_fd] {
    for (;;) {
      if (::flock(launch_fd, LOCK_EX) == 0) return;
      if (errno != EINTR) throw Error("Locking launch.lock: " + kelvo_base::os_error_message(errno));
    }
  });
  co_await std::move(locking);

  auto first = try_connect(folder);
  if (auto attached = co_await std::move(first)) co_return std::move(*attached);

  fs::path program = options.program ? *options.program : current_executable();
  std::optional<DaemonChild> child;
  if (daemon_lock_free(folder)) child = spawn_daemon(program, arguments, folder, project);

  auto deadline = std::chrono::steady_clock::now() + options.limit;
  // The pauses start short and double up to `poll`: a daemon that has just
  // been started answers within tens of milliseconds, and the tab should
  // not sit out a whole interval for it.
  std::chrono::steady_clock::duration pause_for = std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(5), options.poll);
  for (;;) {
    auto attempt = try_connect(folder);
    if (auto attached = co_await std::move(attempt)) {
      if (child) child->release();
      co_return std::move(*attached);
    }
    if (child) {
      if (auto status = child->poll(); status && daemon_lock_free(folder)) {
        throw Error("App-server exited (" + describe_exit(*status) + "). See " + (folder / kDaemonLog).string());
      }
    } else if (daemon_lock_free(folder)) {
      // The daemon that held the lock was on its way out; waiting on for it
      // would only run into the time-out.
      child = spawn_daemon(program, arguments, folder, project);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (child) child->release();
      throw Error("Timed out attaching to app-server in " + folder.string());
    }
    auto pause = kelvo_base::sleep(pause_for);
    co_await std::move(pause);
    pause_for = std::min(pause_for * 2, options.poll);
  }
}

std::vector<std::string> relaunch_args(const std::vector<std::string>& arguments, const std::string& backend,
                                       const std::optional<std::string>& model) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "resume") {
      if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) ++i;
      continue;
    }
    if (arg == "--model" || arg == "--backend" || arg == "--record-api-transcript") {
      ++i;
      continue;
    }
    if (arg.starts_with("--model=") || arg.starts_with("--backend=") || arg.starts_with("--record-api-transcript=")) {
      continue;
    }
    out.push_back(arg);
  }
  if (model) {
    out.push_back("--model");
    out.push_back(*model);
  } else if (backend != "kelvo") {
    out.push_back("--backend");
    out.push_back(backend);
  }
  return out;
}

std::optional<std::string> branch_label(const fs::path& project) {
  kelvo_base::BlockingRunOptions options;
  options.argv = {"git", "symbolic-ref", "--quiet", "--short", "HEAD"};
  options.cwd = project.string();
  options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
  options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.time_limit = std::chrono::seconds(10);
  kelvo_base::BlockingRunResult out = kelvo_base::run_blocking(options);
  if (!out.ok()) return std::nullopt;
  std::string text = kelvo_base::from_utf8_lossy(out.output);
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace kelvo::desktop_daemon
