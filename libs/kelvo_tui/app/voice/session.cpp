// Dictation in the terminal UI: Space and the toggle start and stop the
// recorder, a background task stops it and sends the audio to
// "speech/transcribe", and the event loop puts the transcript into the
// composer once the task is done.
#include <cstdio>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/tui_config.hpp"

namespace kelvo_tui::app {
namespace {

// Bounds only the wait for the recorder to finish; the request that follows is not covered by it.
constexpr std::chrono::seconds kStopLimit{10};

// The switch holds the scattered code points and the default branch the run U+2000 to U+200A.
// U+3000, the wide space of East Asian text, therefore counts, while U+200B does not.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Steps back over UTF-8 continuation bytes (binary 10xxxxxx), then once more onto the lead byte,
// and decodes from there. For "é", bytes C3 A9, start goes from 2 to 1 and then to 0. The text
// must not be empty, which insert_voice_transcript checks first.
char32_t last_char(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) --start;
  return kelvo_base::decode_utf8(text, start).value;
}

// The body of the background task. Its parameters are taken by value and live in the coroutine
// frame, so the task never reads the Session while it is suspended. Failures are thrown and come
// out where run_voice_duties joins the task.
kelvo_base::Task<std::string> transcribe(TuiApp::Client client, voice::Recorder recorder, std::string mime_type,
                                         std::optional<std::string> provider, std::optional<std::string> model,
                                         std::optional<std::string> language) {
  std::string audio;
  try {
    auto stopping = kelvo_base::timeout(kStopLimit, voice::finish_recording(std::move(recorder)));
    audio = co_await std::move(stopping);
  } catch (const kelvo_base::TimeoutError&) {
    // The message names the step that ran out of time, because run_voice_duties shows it to the
    // user after "voice transcription failed: ".
    throw kelvo_base::Error("voice recording stop timed out");
  }
  // Ends the task before any request is made, so an empty recording is reported as a recorder
  // problem and not as missing speech.
  if (audio.empty()) throw kelvo_base::Error("voice recording produced no audio");
  auto transcribing = transcribe_voice_audio(std::move(client), std::move(audio), std::move(mime_type),
                                             std::move(provider), std::move(model), std::move(language));
  co_return co_await std::move(transcribing);
}

}  // namespace

// Builds the request, sends it and returns only the text of the decoded result. Nothing is caught
// here, so a failed send or decode passes to the awaiting caller.
kelvo_base::Task<std::string> transcribe_voice_audio(TuiApp::Client client, std::string audio, std::string mime_type,
                                                     std::optional<std::string> provider,
                                                     std::optional<std::string> model,
                                                     std::optional<std::string> language) {
  kelvo_protocol::SpeechTranscribeParams params;
  params.provider = std::move(provider);
  params.model = std::move(model);
  params.audio.mime_type = std::move(mime_type);
  params.audio.filename = "voice.wav";
  params.language = std::move(language);
  params.prompt = "Transcribe coding dictation for a terminal composer.";
  // The recording and its Base64 text are the only two copies: the text is
  // moved into the request, never copied, and the recording freed first.
  kelvo_base::Json request = kelvo_base::to_json(params);
  // Added to the finished JSON instead of going through params, so to_json has no large string to
  // copy. Base64 turns every 3 bytes into 4 characters, so 3 MB of audio becomes 4 MB of text.
  request["audio"]["bytesBase64"] = kelvo_base::Json(kelvo_base::base64_encode(audio));
  audio = std::string();
  auto sending = client->send_request(make_request("speech/transcribe", std::move(request)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::SpeechTranscribeResult>(std::move(response)).text;
}

// An installed voice_recorder_starter takes precedence and needs no runtime. Otherwise the
// recorder runs on the current runtime's executor, so this must be called from within one.
// VoiceState::start_recording catches a std::exception thrown here and turns it into a failed
// start.
voice::Recorder Session::start_recorder(std::string_view command) {
  if (voice_recorder_starter) return voice_recorder_starter(command);
  kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
  if (runtime == nullptr) throw kelvo_base::Error("no runtime to run the recorder on");
  return voice::Recorder::spawn(runtime->executor(), command, voice.env);
}

// A composer holding only white space counts as blank, so stray spaces do not keep Space from
// starting a recording. True means that dictation took the key.
bool Session::handle_voice_key(const kelvo_term::KeyEvent& key) {
  const bool composer_blank = kelvo_base::trim(composer::composer_text(composer)).empty();
  return take_voice_outcome(voice.handle_key(key, composer_blank, clock->now()));
}

// The entry for a space without its key event. No release can be expressed here, so a hold
// recording fed this way ends through the idle limit or a late press.
bool Session::handle_voice_space(bool repeat) {
  const bool composer_blank = kelvo_base::trim(composer::composer_text(composer)).empty();
  const auto kind = repeat ? kelvo_term::KeyEventKind::Repeat : kelvo_term::KeyEventKind::Press;
  return take_voice_outcome(voice.handle_space(kind, composer_blank, clock->now()));
}

// Carries out what the const handlers of VoiceState decided; they change nothing themselves. Only
// Ignored gives false.
bool Session::take_voice_outcome(voice::VoiceKeyOutcome outcome) {
  switch (outcome) {
    case voice::VoiceKeyOutcome::Start:
      // Spaces typed before the recording are dropped with the old composer.
      composer = composer::composer_textarea(theme);
      start_voice_recording(false);
      return true;
    case voice::VoiceKeyOutcome::Stop:
      if (voice.recording) {
        voice::ActiveRecording recording = std::move(*voice.recording);
        // A moved-from optional still holds a value, so without the reset voice.recording would go
        // on testing true.
        voice.recording.reset();
        finish_voice_recording(std::move(recording));
      }
      return true;
    case voice::VoiceKeyOutcome::Consumed:
      // During a hold recording this pushes back the idle stop. While a transcription runs there
      // is no recording and the call does nothing.
      voice.note_space_event(clock->now());
      return true;
    case voice::VoiceKeyOutcome::Ignored:
      break;
  }
  return false;
}

// Starts when idle, stops when recording and does nothing while a transcription runs.
// voice.enabled is not consulted: that setting governs the Space key.
void Session::toggle_dictation() {
  if (!voice.recording && !voice.transcribing) {
    // Clearing the flag makes a failed start show its message on each explicit request, even if
    // the same failure was already reported for Space.
    voice.start_error_reported = false;
    start_voice_recording(true);
    return;
  }
  // With this case gone and the idle case handled above, voice.recording must hold a value, which
  // the dereference below relies on.
  if (voice.transcribing) return;
  voice::ActiveRecording recording = std::move(*voice.recording);
  voice.recording.reset();
  finish_voice_recording(std::move(recording));
}

// The lambda captures this but is called only during start_recording, so it cannot outlive the
// session. The two silent outcomes keep a repeating Space from filling the log.
void Session::start_voice_recording(bool started_by_toggle) {
  const voice::VoiceStartOutcome outcome =
      voice.start_recording(started_by_toggle, clock->now(), [this](std::string_view command) {
        return start_recorder(command);
      });
  switch (outcome.kind) {
    case voice::VoiceStartOutcome::Kind::Started:
      push_event("voice recording started");
      break;
    case voice::VoiceStartOutcome::Kind::Failed:
      record_error("voice recording unavailable: " + outcome.message);
      break;
    case voice::VoiceStartOutcome::Kind::AlreadyRecording:
    case voice::VoiceStartOutcome::Kind::FailedQuietly:
      break;
  }
}

// The caller must already have emptied voice.recording, since this function leaves that field
// alone. The recorder moves on into the task, and its handle goes to voice.transcribing, which
// run_voice_duties polls.
void Session::finish_voice_recording(voice::ActiveRecording recording) {
  const float seconds = std::chrono::duration<float>(clock->now() - recording.started_at).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(seconds));
  push_event("voice recording stopped after " + std::string(text) + "s");
  // The settings are copied now, so a model chosen while the task runs applies to the next
  // recording.
  auto task = transcribe(client, std::move(recording.recorder), voice.mime_type, voice.provider, voice.model,
                         voice.language);
  voice.start_transcribing(kelvo_base::spawn(std::move(task)));
}

void Session::insert_voice_transcript(std::string_view text) {
  const std::string_view transcript = kelvo_base::trim(text);
  if (transcript.empty()) {
    record_error("No speech detected. Try recording again.");
    return;
  }
  const std::string current = composer::composer_text(composer);
  // Separates the transcript from earlier text: "fix" and "the bug" give "fix the bug", while "fix
  // " gets no second space. The emptiness test must come first because last_char needs a
  // character.
  if (!current.empty() && !is_white_space(last_char(current))) composer.insert_text(" ");
  composer.insert_text(transcript);
  slash_selection = 0;
  push_event("voice transcript inserted");
}

// The fields change before anything is saved, so the choice holds for this session even when
// saving fails; in that case the error replaces the confirmation.
void Session::set_voice_model(std::string provider, std::string model) {
  voice.provider = provider;
  voice.model = model;
  try {
    save_tui_value({"voice", "provider"}, provider);
    save_tui_value({"voice", "model"}, model);
  } catch (const std::exception& error) {
    record_error(std::string("failed to save voice model: ") + error.what());
    return;
  }
  timeline.push_system("Voice model set to " + provider + "/" + model + ".");
  push_event("voice model: " + provider + "/" + model);
}

// Returns the error text instead of recording it, so the caller can put its own words in front.
std::optional<std::string> Session::save_voice_config() {
  try {
    save_tui_value({"voice", "enabled"}, voice.enabled);
    save_tui_value({"voice", "mode"}, std::string(voice.mode == VoiceMode::Hold ? "hold" : "tap"));
  } catch (const std::exception& error) {
    return error.what();
  }
  return std::nullopt;
}

void Session::run_voice_command(std::string_view argument) {
  auto parsed = voice::parse_voice_command(argument);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    timeline.push_error(*message);
    slash.restore_typed = true;  // a usage error: the text comes back to edit
    return;
  }
  // The string alternative has returned above, so this get cannot throw.
  const auto action = std::get<voice::VoiceCommandAction>(parsed);
  const std::string trimmed(kelvo_base::trim(argument));
  if (action == voice::VoiceCommandAction::Status) {
    timeline.push_system(voice.command_status());
    push_event("slash command: /voice " + trimmed);
    return;
  }
  // Off and Toggle leave the mode as it was, while Hold and Tap also enable dictation: "/voice
  // tap" when disabled gives tap mode, enabled.
  if (action == voice::VoiceCommandAction::Off) {
    voice.enabled = false;
  } else if (action == voice::VoiceCommandAction::Toggle) {
    voice.enabled = !voice.enabled;
  } else {
    voice.mode = action == voice::VoiceCommandAction::Hold ? VoiceMode::Hold : VoiceMode::Tap;
    voice.enabled = true;
  }
  // A failed save does not undo the change, which stays in effect for this session.
  if (auto error = save_voice_config()) record_error("failed to save voice config: " + *error);
  if (voice.enabled) {
    const bool hold = voice.mode == VoiceMode::Hold;
    std::string message = std::string("Voice mode enabled (") + (hold ? "hold" : "tap") + "). " +
                          (hold ? "Hold" : "Tap") + " Space to record.";
    if (!voice.record_command()) message += " Set [tui.voice].record_command to enable microphone capture.";
    timeline.push_system(std::move(message));
  } else {
    // Reached by "off" and by a toggle that disables; a recording in progress is discarded and not
    // transcribed.
    voice.cancel();
    timeline.push_system("Voice mode disabled.");
  }
  push_event("slash command: /voice " + trimmed);
}

// One pass of the periodic work: end a recording that failed, ran too long or went idle, then
// collect a finished transcription. Returns whether the phase changed, for example from 1 to 2
// when a recording goes off to be transcribed.
kelvo_base::Task<bool> Session::run_voice_duties() {
  const auto phase = [this] { return voice.transcribing ? 2 : voice.recording ? 1 : 0; };
  const int before = phase();
  const Instant now = clock->now();
  if (voice.recording) {
    const std::optional<kelvo_base::ExitStatus> status = voice.recording->recorder.exit_status();
    const bool limit = voice.recording->recorder.reached_limit() ||
                       now - voice.recording->started_at >= voice::kMaxRecordingTime;
    // An exit with success does not end the recording here; only a failed exit or the time limit
    // does.
    if ((status && !status->success()) || limit) {
      if (limit && !(status && !status->success())) push_event("voice recording reached its limit");
      voice::ActiveRecording recording = std::move(*voice.recording);
      voice.recording.reset();
      finish_voice_recording(std::move(recording));
    } else if (std::optional<voice::ActiveRecording> idle = voice.take_idle_hold_recording(now)) {
      finish_voice_recording(std::move(*idle));
    }
  }
  if (voice.transcription_finished()) {
    // Taken out of the state before the co_await, so nothing that runs during the suspension sees
    // the finished task as pending or has its own task reset afterwards.
    kelvo_base::JoinHandle<std::string> task = std::move(*voice.transcribing);
    voice.transcribing.reset();
    try {
      auto joining = task.join();
      std::string transcript = co_await std::move(joining);
      insert_voice_transcript(transcript);
    } catch (const kelvo_base::TaskAborted& error) {
      record_error(std::string("voice transcription task failed: ") + error.what());
    } catch (const std::exception& error) {
      record_error(std::string("voice transcription failed: ") + error.what());
    }
  }
  co_return phase() != before;
}

}  // namespace kelvo_tui::app
