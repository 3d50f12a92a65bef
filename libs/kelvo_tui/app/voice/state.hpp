// Dictation's settings and state: the [tui.voice] settings with their
// environment overrides, the one recording and the one transcription that
// may exist, and what the Space key means in "hold" and "tap" mode.
//
//   VoiceState voice = VoiceState::from_config(load_tui_config());
//   switch (voice.handle_key(key, composer_blank)) { ... }
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/tui_config.hpp"
#include "kelvo_tui/app/voice/recorder.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app::voice {

struct ActiveRecording {
  Recorder recorder;
  Instant started_at;
  Instant last_space_at;
  bool started_by_toggle = false;
  bool space_seen = false;
};

enum class VoiceKeyOutcome : std::uint8_t { Ignored, Consumed, Start, Stop };

struct VoiceStartOutcome {
  enum class Kind : std::uint8_t { Started, AlreadyRecording, Failed, FailedQuietly };
  Kind kind = Kind::Started;
  std::string message;  // Failed
};

enum class VoiceCommandAction : std::uint8_t { Hold, Tap, Toggle, Off, Status };
// The trimmed "/voice" argument, or the error message for an unknown one.
std::variant<VoiceCommandAction, std::string> parse_voice_command(std::string_view argument);

// The variable's trimmed text; nothing when unset, invalid or blank.
std::optional<std::string> non_empty_env(const kelvo_config::EnvLookup& env, std::string_view name);
// Milliseconds from an unsigned decimal (one leading "+" allowed).
std::optional<std::chrono::milliseconds> voice_duration_from_env(const kelvo_config::EnvLookup& env,
                                                                 std::string_view name);

// Starts a recorder; replaceable in tests.
using RecorderStarter = std::function<Recorder(std::string_view command)>;

struct VoiceState {
  bool enabled = false;
  VoiceMode mode = VoiceMode::Hold;
  std::optional<std::string> configured_record_command;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::string mime_type = "audio/wav";
  std::chrono::milliseconds hold_idle_stop{2000};
  std::optional<ActiveRecording> recording;
  // The transcription task: the transcript, or its failure thrown.
  std::optional<kelvo_base::JoinHandle<std::string>> transcribing;
  bool start_error_reported = false;
  kelvo_config::EnvLookup env = kelvo_config::process_env();

  static VoiceState from_config(const TuiUserConfig& config,
                                const kelvo_config::EnvLookup& env = kelvo_config::process_env());

  std::string command_status() const;
  // The configured recorder, else the one found on PATH.
  std::optional<std::string> record_command() const;
  VoiceStartOutcome start_recording(bool started_by_toggle, Instant now, const RecorderStarter& start);
  VoiceKeyOutcome handle_key(const kelvo_term::KeyEvent& key, bool composer_blank, Instant now) const;
  // The same for Space pressed (or released) without modifiers, however it
  // came: a key, or a space typed into the composer.
  VoiceKeyOutcome handle_space(kelvo_term::KeyEventKind kind, bool composer_blank, Instant now) const;
  void note_space_event(Instant now);
  bool should_stop_hold_recording_with_space(Instant now) const;
  std::optional<ActiveRecording> take_idle_hold_recording(Instant now);
  void start_transcribing(kelvo_base::JoinHandle<std::string> task) { transcribing = std::move(task); }
  bool transcription_finished() const { return transcribing && transcribing->is_finished(); }
  // Drops the recording (killing the recorder) and aborts the transcription.
  void cancel();
  std::optional<std::string> footer_hint(bool composer_blank) const;
};

}  // namespace kelvo_tui::app::voice
