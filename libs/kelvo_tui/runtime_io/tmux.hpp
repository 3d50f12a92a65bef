// tmux support for Shift+Enter. Inside tmux, keys such as Shift+Enter reach
// the program only when tmux's extended keys are on and the pane runs in an
// extended key mode. The set-up and the guard switch the options on ("on",
// or "always" where the user has it) and put the old values back at the end;
// the terminal session then asks tmux for the pane's extended key mode
// itself (kRequestExtendedKeys). The pane's process is never replaced: it is
// the user's shell, or the program the user started.
//
// Every call runs `tmux` from the search path without a shell, synchronously:
// these run before the asynchronous runtime's loop starts and after it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The value given to "extended-keys" when it reads `current`: "always"
// stays (the pane may have its mode from it already), anything else becomes
// "on", under which tmux grants the mode a program asks for.
std::string_view extended_keys_to_set(std::string_view current);

// Inside tmux (`TMUX` set, even empty) and without `KELVO_TMUX_KEYS_READY`:
// unless the pane is in an extended key mode with the options "always" and
// "csi-u" already, remembers the options' values in KELVO_TMUX_PREV_* (when
// not inherited) and sets "extended-keys" (extended_keys_to_set) and
// "extended-keys-format" "csi-u". Changes the process environment; call it
// before any thread reads it.
void tmux_ensure_extended_keys_for_shift_enter();

// What the session writes inside tmux after its keyboard flags, and before
// popping them: modifyOtherKeys 1 on, and off again. tmux takes them as the
// pane's extended key mode under "extended-keys on" and ignores them under
// "always".
inline constexpr std::string_view kRequestExtendedKeys = "\x1b[>4;1m";
inline constexpr std::string_view kResetExtendedKeys = "\x1b[>4;0m";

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
  // extended_keys_to_set of the current value and "csi-u"; active when at
  // least one set succeeded.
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
