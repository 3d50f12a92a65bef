#include "kelvo_tui/runtime_io/tmux.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::runtime_io::tmux {
namespace {

// These calls run before the runtime's loop and after it: a blocking run
// with standard input and output inherited unless the output is captured.
// Each keeps tmux's complaints off the terminal: an option this tmux lacks
// (extended-keys-format before tmux 3.5), or a server this user cannot
// reach (another user's, or gone, yet named by TMUX), only makes the call
// fail.
kelvo_base::BlockingRunResult run_tmux(const std::vector<std::string>& args, bool capture_stdout) {
  kelvo_base::BlockingRunOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("tmux");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (capture_stdout) options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
  options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  return kelvo_base::run_blocking(options);
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

std::string_view extended_keys_to_set(std::string_view current) { return current == "always" ? "always" : "on"; }

bool tmux_set_option(std::string_view name, std::string_view value) {
  return run_tmux({"set-option", std::string(name), std::string(value)}, false).ok();
}

std::optional<std::string> tmux_show_option(std::string_view name) {
  auto run = run_tmux({"show-options", "-qv", std::string(name)}, true);
  if (!run.ok()) return std::nullopt;
  std::string value = trimmed_lossy(run.output);
  if (value.empty()) return std::nullopt;
  return value;
}

void tmux_ensure_extended_keys_for_shift_enter() {
  if (!env_is_set("TMUX") || env_is_set(kKeysReadyVar)) return;

  auto mode = run_tmux({"display-message", "-p", "#{pane_key_mode}"}, true);
  const bool pane_extended = mode.ok() && trimmed_lossy(mode.output).starts_with("Ext");
  const std::string keys = tmux_show_option("extended-keys").value_or("off");
  const std::string format = tmux_show_option("extended-keys-format").value_or("xterm");
  if (pane_extended && keys == "always" && format == "csi-u") return;

  if (!env_is_set(kPrevExtendedKeysVar)) {
    setenv(kPrevExtendedKeysVar, keys.c_str(), 1);
    setenv(kPrevExtendedKeysFormatVar, format.c_str(), 1);
  }
  // The pane is never respawned to get its key mode: that would kill the
  // shell the user started the program from. The session asks for the
  // mode itself, which tmux grants under "on".
  tmux_set_option("extended-keys", extended_keys_to_set(keys));
  tmux_set_option("extended-keys-format", "csi-u");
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
  const std::string current = tmux_show_option("extended-keys").value_or("off");
  const bool keys_set = tmux_set_option("extended-keys", extended_keys_to_set(current));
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
