// The terminal UI's own settings: the [tui] section of config.toml, read
// once when the application state is built and written back one setting at
// a time when the user changes it in the UI.
//
// Reading never lets a bad value stop the UI: a value of the wrong type is
// absent, keymap problems become warnings, and a file that does not parse
// still gives its [tui.voice] settings through a line scan. Writing holds
// the configuration file's lock and replaces the file atomically; a file
// that does not parse keeps its text, and only the one line concerned is
// edited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_config/env.hpp"
#include "kelvo_tui/keymap.hpp"

namespace kelvo_tui::app {

// How voice dictation is triggered: hold a key, or tap to start and stop.
enum class VoiceMode : std::uint8_t { Hold, Tap };
// The trimmed text "tap" or "hold"; anything else is nothing.
std::optional<VoiceMode> voice_mode_from_config_value(std::string_view text);

// The loaded [tui] section; an absent field means the consumer's default.
struct TuiUserConfig {
  std::optional<std::string> spinner;
  std::optional<float> scroll_speed;
  std::optional<bool> scroll_acceleration;  // [tui.scroll_acceleration] enabled
  std::optional<bool> message_folding;      // [tui.timeline] message_folding
  keymap::Keymap keymap;                    // always complete
  std::vector<std::string> keymap_warnings;
  std::optional<bool> voice_enabled;
  std::optional<VoiceMode> voice_mode;
  std::optional<std::string> voice_record_command;
  std::optional<std::string> voice_provider;
  std::optional<std::string> voice_model;
  std::optional<std::string> voice_language;
  std::optional<std::string> voice_mime_type;
  std::optional<std::uint64_t> voice_hold_idle_stop_millis;

  static constexpr float kDefaultScrollSpeed = 10.0f;

  struct ScrollSettings {
    float speed;
    bool acceleration;
    friend bool operator==(const ScrollSettings&, const ScrollSettings&) = default;
  };
  // The speed when it is finite and at least 0.001, else 10; acceleration
  // on unless switched off.
  ScrollSettings scroll_settings() const;

  friend bool operator==(const TuiUserConfig&, const TuiUserConfig&) = default;
};

// config.toml in the configuration directory (KELVO_CONFIG_DIR, else
// KELVO_DATA_DIR, else ~/.kelvo).
std::filesystem::path tui_config_path(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The [tui] section of the file; the default configuration when there is no
// file. Throws kelvo_base::Error for a file that cannot be read or is not
// valid UTF-8.
TuiUserConfig load_tui_config(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The values the UI writes. Keeping to these four keeps every saved line a
// plain TOML literal, also where the file has to be edited line by line.
using TuiValue = std::variant<bool, std::int64_t, double, std::string>;

// Sets the value at `key_path` below [tui] (e.g. {"voice", "mode"}) and saves
// the file. Throws kelvo_base::Error: "config key path must not be empty",
// "unsupported fallback TOML value: ..." (an infinite or NaN float in a file
// that does not parse), or the file system's error; the file is then left as
// it was.
void save_tui_value(const std::vector<std::string>& key_path, const TuiValue& value,
                    const kelvo_config::EnvLookup& env = kelvo_config::process_env());
// [tui] spinner, the style name as a string.
void save_tui_spinner(std::string_view style, const kelvo_config::EnvLookup& env = kelvo_config::process_env());
// [tui.timeline] message_folding.
void save_tui_message_folding(bool folded, const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Replaces the file with `text` atomically (the folder chain created when
// missing; an existing file keeps its mode, a new one is 0600). The caller
// holds the file's kelvo_config::ConfigFileLock.
void write_tui_config_file(const std::filesystem::path& path, std::string_view text);

// The text between matching double or single quotes of the trimmed value,
// unescaped; nothing when the value is not quoted that way.
std::optional<std::string> fallback_toml_string(std::string_view value);

}  // namespace kelvo_tui::app
