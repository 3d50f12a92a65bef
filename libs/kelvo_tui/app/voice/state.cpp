/*
 * Turns settings, key events and clock readings into decisions about dictation, and leaves the
 * composer, the log and the request to its caller. The state is built once from the config file
 * with environment variables taking precedence. Space events go through const handlers that only
 * return an outcome; the caller acts on it and reports consumed spaces back through
 * note_space_event, which drives the timing rules of hold mode. The current time is always passed
 * in. A recording enters through start_recording and leaves when it is taken for transcription or
 * cancelled.
 */
#include "kelvo_tui/app/voice/state.hpp"

#include <charconv>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::voice {
namespace {

// In hold mode, the gap after which a press with no space seen since the start is read as a second
// tap meant to stop.
constexpr std::chrono::milliseconds kTapStopAfter{1200};

std::string_view mode_name(VoiceMode mode) { return mode == VoiceMode::Hold ? "hold" : "tap"; }

// Presence decides, not content: a present but empty first value would win. The environment
// lookups avoid this by returning nothing for blank variables.
template <typename T>
std::optional<T> either(std::optional<T> first, const std::optional<T>& second) {
  return first ? first : second;
}

}  // namespace

// Matching is exact and case-sensitive, so "Hold" is an error while " hold " is accepted after
// trimming. A blank argument means toggle. The string alternative always carries an error.
std::variant<VoiceCommandAction, std::string> parse_voice_command(std::string_view argument) {
  const std::string_view trimmed = kelvo_base::trim(argument);
  if (trimmed.empty()) return VoiceCommandAction::Toggle;
  if (trimmed == "hold") return VoiceCommandAction::Hold;
  if (trimmed == "tap") return VoiceCommandAction::Tap;
  if (trimmed == "off" || trimmed == "disable") return VoiceCommandAction::Off;
  if (trimmed == "status") return VoiceCommandAction::Status;
  return "Unknown /voice argument '" + std::string(trimmed) +
         "'. Use /voice, /voice hold, /voice tap, /voice off, or /voice status.";
}

// Blank counts as unset, so an empty variable falls back to the config value instead of hiding it.
std::optional<std::string> non_empty_env(const kelvo_config::EnvLookup& env, std::string_view name) {
  const std::optional<std::string> value = env(name);
  if (!value || !kelvo_base::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = kelvo_base::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// "+1500" gives 1500 ms; "-5", "1.5" and "2s" give nothing, and the caller then falls back to the
// config. Zero is accepted.
std::optional<std::chrono::milliseconds> voice_duration_from_env(const kelvo_config::EnvLookup& env,
                                                                 std::string_view name) {
  const std::optional<std::string> value = non_empty_env(env, name);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // std::from_chars takes no plus sign, so one is removed here. "++5" leaves "+5", which the digit
  // test rejects.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The text is all digits by now, so what fails here is a number too large for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // A larger value would turn negative in the signed cast below.
  if (n > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

VoiceState VoiceState::from_config(const TuiUserConfig& config, const kelvo_config::EnvLookup& env) {
  VoiceState state;
  // Kept because record_command searches for a recorder later, long after this function has
  // returned.
  state.env = env;
  state.enabled = config.voice_enabled.value_or(false);
  state.mode = config.voice_mode.value_or(VoiceMode::Hold);
  state.configured_record_command = either(non_empty_env(env, "KELVO_VOICE_RECORD_COMMAND"), config.voice_record_command);
  state.provider = either(non_empty_env(env, "KELVO_VOICE_PROVIDER"), config.voice_provider);
  state.model = either(non_empty_env(env, "KELVO_VOICE_MODEL"), config.voice_model);
  state.language = either(non_empty_env(env, "KELVO_VOICE_LANGUAGE"), config.voice_language);
  state.mime_type = either(non_empty_env(env, "KELVO_VOICE_MIME_TYPE"), config.voice_mime_type).value_or("audio/wav");
  // An unusable variable falls through to the config value, and a config value beyond the signed
  // range is ignored, which leaves the default of 2000 ms.
  if (auto ms = voice_duration_from_env(env, "KELVO_VOICE_HOLD_IDLE_STOP_MS")) {
    state.hold_idle_stop = *ms;
  } else if (config.voice_hold_idle_stop_millis &&
             *config.voice_hold_idle_stop_millis <= static_cast<std::uint64_t>(INT64_MAX)) {
    state.hold_idle_stop = std::chrono::milliseconds(static_cast<std::int64_t>(*config.voice_hold_idle_stop_millis));
  }
  return state;
}

// Without a configured command the search runs again on every call, so the answer can change
// during a session.
std::optional<std::string> VoiceState::record_command() const {
  if (configured_record_command) return configured_record_command;
  return auto_record_command(env);
}

std::string VoiceState::command_status() const {
  return "Voice mode " + std::string(enabled ? "enabled" : "disabled") + " (" + std::string(mode_name(mode)) +
         "). Recorder: " + record_command().value_or("not configured") + ". Provider: " + provider.value_or("default") +
         ". Model: " + model.value_or("default") + ". Language: " + language.value_or("default") + ".";
}

// Both ways to fail end in a non-empty message, and an empty one means success.
VoiceStartOutcome VoiceState::start_recording(bool started_by_toggle, Instant now, const RecorderStarter& start) {
  using Kind = VoiceStartOutcome::Kind;
  if (recording) return {Kind::AlreadyRecording, {}};
  std::string message;
  const std::optional<std::string> command = record_command();
  if (!command) {
    message = "no recorder found; set [tui.voice].record_command in config.toml or KELVO_VOICE_RECORD_COMMAND to a "
              "command that records audio to stdout";
  } else {
    try {
      // The starter runs before emplace, so if it throws, recording stays empty. last_space_at
      // begins at the start time, which gives the tap rule a point to measure from.
      recording.emplace(ActiveRecording{start(*command), now, now, started_by_toggle, false});
    } catch (const std::exception& error) {
      message = std::string("failed to start voice recorder: ") + error.what();
    }
  }
  if (!message.empty()) {
    // Only the first failure in a row is reported. A successful start resets the flag, as does
    // toggle_dictation before it tries.
    if (start_error_reported) return {Kind::FailedQuietly, {}};
    start_error_reported = true;
    return {Kind::Failed, std::move(message)};
  }
  start_error_reported = false;
  return {Kind::Started, {}};
}

VoiceKeyOutcome VoiceState::handle_key(const kelvo_term::KeyEvent& key, bool composer_blank, Instant now) const {
  if (key.modifiers != kelvo_term::kNone || key.code.kind != kelvo_term::KeyCode::Kind::Char || key.code.ch != U' ') {
    return VoiceKeyOutcome::Ignored;
  }
  return handle_space(key.kind, composer_blank, now);
}

// The order of the tests matters. A recording started by the toggle leaves Space free for typing,
// so that test precedes the mode rules. During a transcription spaces are swallowed, so a key
// still held down does not type into the composer.
VoiceKeyOutcome VoiceState::handle_space(kelvo_term::KeyEventKind kind, bool composer_blank, Instant now) const {
  using kelvo_term::KeyEventKind;
  if (!enabled) return VoiceKeyOutcome::Ignored;
  if (recording && recording->started_by_toggle) return VoiceKeyOutcome::Ignored;
  if (transcribing) return VoiceKeyOutcome::Consumed;
  const bool press = kind == KeyEventKind::Press;
  const bool release = kind == KeyEventKind::Release;
  if (mode == VoiceMode::Tap) {
    // The release that ends the starting tap must not stop the recording, so it is only consumed.
    if (release) return recording ? VoiceKeyOutcome::Consumed : VoiceKeyOutcome::Ignored;
    if (recording) return VoiceKeyOutcome::Stop;
    return composer_blank ? VoiceKeyOutcome::Start : VoiceKeyOutcome::Ignored;
  }
  if (recording) {
    if (release) return VoiceKeyOutcome::Stop;
    // A press may also be a held key's repeat on terminals that do not tell them apart, so it
    // stops the recording only under the timing rule.
    if (press && should_stop_hold_recording_with_space(now)) return VoiceKeyOutcome::Stop;
    return VoiceKeyOutcome::Consumed;
  }
  if (release) return VoiceKeyOutcome::Ignored;
  return composer_blank ? VoiceKeyOutcome::Start : VoiceKeyOutcome::Ignored;
}

// The first call switches rules: it arms take_idle_hold_recording and turns off
// should_stop_hold_recording_with_space for the rest of this recording.
void VoiceState::note_space_event(Instant now) {
  if (!recording) return;
  recording->last_space_at = now;
  recording->space_seen = true;
}

// With no space noted yet, a press 1199 ms after the start is consumed and noted as holding, while
// one at 1200 ms stops the recording. The comparison of instants comes first so that a clock
// reading from before the start never counts.
bool VoiceState::should_stop_hold_recording_with_space(Instant now) const {
  return recording && !recording->space_seen && now >= recording->last_space_at &&
         now - recording->last_space_at >= kTapStopAfter;
}

// Stands in for a release that is not reported: once repeats have been seen, their absence for
// hold_idle_stop means the key is up. With 2000 ms, a gap of 1999.9 ms floors to 1999 and goes on.
// Recordings started by the toggle never note a space, so they are not ended here.
std::optional<ActiveRecording> VoiceState::take_idle_hold_recording(Instant now) {
  if (mode != VoiceMode::Hold || !recording || !recording->space_seen) return std::nullopt;
  const auto idle = now > recording->last_space_at ? now - recording->last_space_at : Instant::duration::zero();
  // Compared in whole milliseconds: a limit of centuries (a "never" taken
  // from the settings) would overflow in the clock's nanoseconds. Same
  // answer, since the limit is a whole number of milliseconds.
  if (std::chrono::floor<std::chrono::milliseconds>(idle) < hold_idle_stop) return std::nullopt;
  std::optional<ActiveRecording> taken = std::move(recording);
  recording.reset();
  return taken;
}

void VoiceState::cancel() {
  recording.reset();
  if (transcribing) {
    // The abort comes before the reset because the handle is needed to ask for it.
    transcribing->abort();
    transcribing.reset();
  }
}

std::optional<std::string> VoiceState::footer_hint(bool composer_blank) const {
  if (!enabled) return std::nullopt;
  if (recording) return "  voice:recording";
  if (transcribing) return "  voice:transcribing";
  // The invitation to speak appears only when Space would in fact start a recording.
  if (!composer_blank) return std::nullopt;
  return mode == VoiceMode::Hold ? "  hold Space to speak" : "  tap Space to speak";
}

}  // namespace kelvo_tui::app::voice
