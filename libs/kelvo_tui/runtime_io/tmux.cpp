#include "kelvo_tui/runtime_io/tmux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

extern char** environ;

namespace kelvo_tui::runtime_io::tmux {
namespace {

// These calls run before the runtime's loop, and respawn-pane must share our
// terminal: a blocking run with the standard streams inherited. The option
// calls keep tmux's complaints off the terminal: an option this tmux lacks
// (extended-keys-format before tmux 3.5) only makes the call fail.
kelvo_base::BlockingRunResult run_tmux(const std::vector<std::string>& args, bool capture_stdout,
                                       bool quiet = false) {
  kelvo_base::BlockingRunOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("tmux");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (capture_stdout) options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
  if (quiet) options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  return kelvo_base::run_blocking(options);
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

bool is_exportable_name(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return name != kKeysReadyVar && name != "TMUX_PANE" && name != "TMUX";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw kelvo_base::Error("could not read the path of the current executable: " + ec.message());
  return path.string();
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) throw kelvo_base::Error("could not read the program's arguments from /proc/self/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::optional<std::string> current_dir() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return path.string();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw kelvo_base::Error(kelvo_base::os_error_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool tmux_set_option(std::string_view name, std::string_view value) {
  return run_tmux({"set-option", std::string(name), std::string(value)}, false, true).ok();
}

std::optional<std::string> tmux_show_option(std::string_view name) {
  auto run = run_tmux({"show-options", "-qv", std::string(name)}, true, true);
  if (!run.ok()) return std::nullopt;
  std::string value = trimmed_lossy(run.output);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string respawn_script(const std::vector<std::string>& environment) {
  std::string script;
  for (const std::string& entry : environment) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (!is_exportable_name(name)) continue;
    script += "export ";
    script += name;
    script += "='";
    for (std::size_t i = eq + 1; i < entry.size(); ++i) {
      if (entry[i] == '\'') {
        script += "'\\''";
      } else {
        script += entry[i];
      }
    }
    script += "'\n";
  }
  return script;
}

std::vector<std::string> respawn_pane_arguments(const std::string& script, const std::string& executable,
                                                const std::vector<std::string>& args,
                                                const std::optional<std::string>& cwd) {
  std::vector<std::string> out = {"respawn-pane", "-k", "-e", std::string(kKeysReadyVar) + "=1"};
  if (cwd) {
    out.emplace_back("-c");
    out.push_back(*cwd);
  }
  for (const char* word :
       {"--", "/bin/sh", "-c", ". \"$0\"; /bin/rm -f -- \"$0\"; /bin/rmdir -- \"${0%/*}\" 2>/dev/null; exec \"$@\""}) {
    out.emplace_back(word);
  }
  out.push_back(script);
  out.push_back(executable);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void tmux_ensure_extended_keys_for_shift_enter() {
  if (!env_is_set("TMUX") || env_is_set(kKeysReadyVar)) return;

  auto mode = run_tmux({"display-message", "-p", "#{pane_key_mode}"}, true);
  const bool pane_extended = mode.ok() && trimmed_lossy(mode.output).starts_with("Ext");
  const std::string keys = tmux_show_option("extended-keys").value_or("off");
  const std::string format = tmux_show_option("extended-keys-format").value_or("xterm");
  if (pane_extended && keys == "always" && format == "csi-u") return;

  // A respawned copy inherits these, so they keep the values from before
  // the first change.
  if (!env_is_set(kPrevExtendedKeysVar)) {
    setenv(kPrevExtendedKeysVar, keys.c_str(), 1);
    setenv(kPrevExtendedKeysFormatVar, format.c_str(), 1);
  }
  tmux_set_option("extended-keys", "always");
  tmux_set_option("extended-keys-format", "csi-u");
  if (pane_extended) return;

  const std::string executable = current_executable();
  const std::vector<std::string> args = own_arguments();
  const std::string script = respawn_script(current_environment());

  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::filesystem::path folder =
      base / ("kelvo-tmux-respawn-" + std::to_string(getpid()) + "-" + std::to_string(nanos));
  if (mkdir(folder.c_str(), 0700) != 0) {
    throw kelvo_base::Error("could not create the folder " + folder.string() + ": " +
                            kelvo_base::os_error_message(errno));
  }
  const std::filesystem::path script_path = folder / "env.sh";
  auto remove_folder = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };
  int fd = open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int error = errno;
    remove_folder();
    throw kelvo_base::Error("could not create " + script_path.string() + ": " + kelvo_base::os_error_message(error));
  }
  try {
    write_all(fd, script);
  } catch (kelvo_base::Error& e) {
    close(fd);
    remove_folder();
    throw std::move(e.context("could not write " + script_path.string()));
  }
  if (close(fd) != 0) {
    int error = errno;
    remove_folder();
    throw kelvo_base::Error("could not write " + script_path.string() + ": " + kelvo_base::os_error_message(error));
  }

  auto respawn = run_tmux(respawn_pane_arguments(script_path.string(), executable, args, current_dir()), false);
  if (respawn.ok()) {
    // The pane now runs the new copy; nothing of this process may run on.
    std::fflush(nullptr);
    _exit(0);
  }
  remove_folder();
  if (respawn.spawn_error != 0) {
    throw kelvo_base::Error("failed to start tmux: " + kelvo_base::os_error_message(respawn.spawn_error));
  }
}

TmuxExtendedKeysGuard::TmuxExtendedKeysGuard(TmuxExtendedKeysGuard&& other) noexcept
    : prev_extended_keys_(std::move(other.prev_extended_keys_)),
      prev_extended_keys_format_(std::move(other.prev_extended_keys_format_)),
      active_(std::exchange(other.active_, false)) {
  other.prev_extended_keys_.reset();
  other.prev_extended_keys_format_.reset();
}

TmuxExtendedKeysGuard& TmuxExtendedKeysGuard::operator=(TmuxExtendedKeysGuard&& other) noexcept {
  if (this != &other) {
    restore();
    prev_extended_keys_ = std::exchange(other.prev_extended_keys_, std::nullopt);
    prev_extended_keys_format_ = std::exchange(other.prev_extended_keys_format_, std::nullopt);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

TmuxExtendedKeysGuard::~TmuxExtendedKeysGuard() { restore(); }

TmuxExtendedKeysGuard TmuxExtendedKeysGuard::apply() {
  TmuxExtendedKeysGuard guard;
  if (!env_is_set("TMUX")) return guard;
  auto remembered = [](const char* var, std::string_view option, const char* fallback) {
    const char* inherited = std::getenv(var);
    if (inherited != nullptr && kelvo_base::is_valid_utf8(inherited)) return std::string(inherited);
    return tmux_show_option(option).value_or(fallback);
  };
  std::string keys = remembered(kPrevExtendedKeysVar, "extended-keys", "off");
  std::string format = remembered(kPrevExtendedKeysFormatVar, "extended-keys-format", "xterm");
  const bool keys_set = tmux_set_option("extended-keys", "always");
  const bool format_set = tmux_set_option("extended-keys-format", "csi-u");
  if (keys_set || format_set) {
    guard.prev_extended_keys_ = std::move(keys);
    guard.prev_extended_keys_format_ = std::move(format);
    guard.active_ = true;
  }
  return guard;
}

void TmuxExtendedKeysGuard::restore() noexcept {
  if (!active_) return;
  active_ = false;
  try {
    if (auto keys = std::exchange(prev_extended_keys_, std::nullopt)) tmux_set_option("extended-keys", *keys);
    if (auto format = std::exchange(prev_extended_keys_format_, std::nullopt)) {
      tmux_set_option("extended-keys-format", *format);
    }
  } catch (...) {
    // Only allocation can fail here; the options stay as they are.
  }
}

}  // namespace kelvo_tui::runtime_io::tmux
