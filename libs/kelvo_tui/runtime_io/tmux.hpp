// tmux support for Shift+Enter. Inside tmux, keys such as Shift+Enter reach
// the program only when tmux's extended keys are on and the pane runs in an
// extended key mode. The set-up switches the options on and, when the pane
// is not yet in such a mode, replaces the pane's process with a fresh copy of
// the program that inherits the whole environment (a pane respawn). The guard
// switches the options on for one terminal run and puts the old values back.
//
// Every call runs `tmux` from the search path without a shell, synchronously:
// these run before the asynchronous runtime's loop starts and after it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_tui::runtime_io::tmux {

// Environment variables of the set-up.
inline constexpr const char* kKeysReadyVar = "KELVO_TMUX_KEYS_READY";
inline constexpr const char* kPrevExtendedKeysVar = "KELVO_TMUX_PREV_EXTENDED_KEYS";
inline constexpr const char* kPrevExtendedKeysFormatVar = "KELVO_TMUX_PREV_EXTENDED_KEYS_FORMAT";

// `tmux set-option NAME VALUE` with standard input and output inherited and
// its standard error discarded (an option an older tmux lacks fails without
// a word on the terminal); true only when tmux started and exited with
// status 0.
bool tmux_set_option(std::string_view name, std::string_view value);

// `tmux show-options -qv NAME`: its output, decoded as UTF-8 with
// replacement and trimmed; none when tmux failed to start, did not exit with
// status 0, or printed only white space.
std::optional<std::string> tmux_show_option(std::string_view name);

// Inside tmux (`TMUX` set, even empty) and not in a respawned copy
// (`KELVO_TMUX_KEYS_READY` unset): turns the extended-keys options on and,
// when the pane is not in an extended key mode, respawns the pane with this
// program. A successful respawn ends this process at once with status 0.
// Changes the process environment; call it before any thread reads it.
// Throws kelvo_base::Error when the executable's path cannot be read, the
// script cannot be written or tmux cannot be started for the respawn.
void tmux_ensure_extended_keys_for_shift_enter();

// The respawn script: one `export NAME='VALUE'` line for each exportable
// entry of `environment` ("NAME=VALUE" byte strings, in order), each single
// quote of a value written as '\''. Names that are empty, start with a
// digit, hold anything but ASCII letters, digits and "_", or are
// KELVO_TMUX_KEYS_READY, TMUX_PANE or TMUX are left out.
std::string respawn_script(const std::vector<std::string>& environment);

// The arguments after "tmux" of the respawn: the pane is killed and started
// again under /bin/sh, which sources `script`, deletes it and its folder and
// execs `executable` with `args`.
std::vector<std::string> respawn_pane_arguments(const std::string& script, const std::string& executable,
                                                const std::vector<std::string>& args,
                                                const std::optional<std::string>& cwd);

// Turns tmux's extended keys on for one terminal run and restores the
// values from before on restore() or destruction. Move-only.
class TmuxExtendedKeysGuard {
 public:
  // An inactive guard.
  TmuxExtendedKeysGuard() = default;
  TmuxExtendedKeysGuard(TmuxExtendedKeysGuard&& other) noexcept;
  TmuxExtendedKeysGuard& operator=(TmuxExtendedKeysGuard&& other) noexcept;
  TmuxExtendedKeysGuard(const TmuxExtendedKeysGuard&) = delete;
  TmuxExtendedKeysGuard& operator=(const TmuxExtendedKeysGuard&) = delete;
  ~TmuxExtendedKeysGuard();

  // Outside tmux an inactive guard, and no tmux runs. Inside, remembers the
  // values to restore (the inherited KELVO_TMUX_PREV_* values when set and
  // valid UTF-8, else what tmux shows, else "off" and "xterm") and sets
  // "always" and "csi-u"; active when at least one set succeeded.
  static TmuxExtendedKeysGuard apply();

  // When active, sets both options back (results ignored) and becomes
  // inactive; otherwise nothing.
  void restore() noexcept;

  bool active() const noexcept { return active_; }
  const std::optional<std::string>& prev_extended_keys() const noexcept { return prev_extended_keys_; }
  const std::optional<std::string>& prev_extended_keys_format() const noexcept { return prev_extended_keys_format_; }

 private:
  std::optional<std::string> prev_extended_keys_;
  std::optional<std::string> prev_extended_keys_format_;
  bool active_ = false;
};

}  // namespace kelvo_tui::runtime_io::tmux
