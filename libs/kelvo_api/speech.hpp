// Speech: what a speech-to-text or text-to-speech model can do, how a model
// describes itself, one transcribed segment, and the two speech services an
// extension may register (`SpeechTranscriber`, `SpeechSynthesizer`).
//
// JSON: every key is always written, optional values as null. The
// capability and model records use camelCase ("languageHints"); the segment
// uses snake_case ("start_millis"). Both styles are part of the format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::speech {

// What a transcription model supports. Every key is required when read.
struct SpeechCapabilities {
  bool batch = false;           // a complete recording
  bool streaming = false;       // while audio arrives
  bool diarization = false;     // tells speakers apart
  bool timestamps = false;      // segment times
  bool language_hints = false;
  bool prompt = false;          // a guiding prompt
  friend bool operator==(const SpeechCapabilities&, const SpeechCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechCapabilities>) {
  using kelvo_base::field;
  using T = SpeechCapabilities;
  return kelvo_base::record<T>("SpeechCapabilities", field("batch", &T::batch), field("streaming", &T::streaming),
                               field("diarization", &T::diarization), field("timestamps", &T::timestamps),
                               field("languageHints", &T::language_hints), field("prompt", &T::prompt));
}

// What a text-to-speech model supports. Every key is required when read.
struct SpeechSynthesisCapabilities {
  bool batch = false;           // a complete text at once
  bool streaming = false;       // audio while synthesising
  bool builtin_voices = false;  // named built-in voices
  bool voice_design = false;    // a voice from a description
  bool voice_clone = false;     // a voice from a sample
  bool prompt = false;          // a style prompt
  friend bool operator==(const SpeechSynthesisCapabilities&, const SpeechSynthesisCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechSynthesisCapabilities>) {
  using kelvo_base::field;
  using T = SpeechSynthesisCapabilities;
  return kelvo_base::record<T>("SpeechSynthesisCapabilities", field("batch", &T::batch),
                               field("streaming", &T::streaming), field("builtinVoices", &T::builtin_voices),
                               field("voiceDesign", &T::voice_design), field("voiceClone", &T::voice_clone),
                               field("prompt", &T::prompt));
}

// One transcription model.
struct SpeechModelDescriptor {
  std::string id;
  std::string name;  // display name
  std::optional<std::string> description;
  SpeechCapabilities capabilities;
  friend bool operator==(const SpeechModelDescriptor&, const SpeechModelDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechModelDescriptor>) {
  using kelvo_base::field;
  using T = SpeechModelDescriptor;
  return kelvo_base::record<T>("SpeechModelDescriptor", field("id", &T::id), field("name", &T::name),
                               field("description", &T::description), field("capabilities", &T::capabilities));
}

// One text-to-speech model.
struct SpeechSynthesisModelDescriptor {
  std::string id;
  std::string name;  // display name
  std::optional<std::string> description;
  SpeechSynthesisCapabilities capabilities;
  friend bool operator==(const SpeechSynthesisModelDescriptor&, const SpeechSynthesisModelDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechSynthesisModelDescriptor>) {
  using kelvo_base::field;
  using T = SpeechSynthesisModelDescriptor;
  return kelvo_base::record<T>("SpeechSynthesisModelDescriptor", field("id", &T::id), field("name", &T::name),
                               field("description", &T::description), field("capabilities", &T::capabilities));
}

// One piece of a transcript; times in milliseconds from the start of the audio.
struct SpeechSegment {
  std::string text;
  std::optional<std::uint64_t> start_millis;
  std::optional<std::uint64_t> end_millis;
  std::optional<std::string> speaker;  // speaker label
  std::optional<float> confidence;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechSegment>) {
  using kelvo_base::field;
  using T = SpeechSegment;
  return kelvo_base::record<T>("SpeechSegment", field("text", &T::text), field("start_millis", &T::start_millis),
                               field("end_millis", &T::end_millis), field("speaker", &T::speaker),
                               field("confidence", &T::confidence));
}

// ---------------------------------------------------------------------------
// The speech services. Their records have no JSON form: the app server maps
// its protocol records onto them.

// Audio handed to or returned by a speech service.
struct SpeechAudio {
  std::string bytes;      // raw, not base64
  std::string mime_type;  // e.g. "audio/wav"
  std::optional<std::string> filename;
  friend bool operator==(const SpeechAudio&, const SpeechAudio&) = default;
};

// How a speech provider presents itself in the app server's provider lists.
template <class Capabilities, class Model>
struct SpeechProviderInfo {
  std::string name;  // display name
  std::optional<std::string> description;
  inference_request::ProviderAuthType auth_type = inference_request::ProviderAuthType::None;
  std::optional<std::string> auth_label;  // label of the credential
  bool authenticated = false;             // a usable credential is present
  std::optional<std::string> auth_detail;
  bool recommended = false;
  std::int32_t sort_order = 0;
  Capabilities capabilities;
  std::vector<Model> models;
  friend bool operator==(const SpeechProviderInfo&, const SpeechProviderInfo&) = default;
};
using SpeechTranscriberInfo = SpeechProviderInfo<SpeechCapabilities, SpeechModelDescriptor>;
using SpeechSynthesizerInfo = SpeechProviderInfo<SpeechSynthesisCapabilities, SpeechSynthesisModelDescriptor>;

struct SpeechTranscriptionRequest {
  std::optional<std::string> model;  // none: the provider's default
  SpeechAudio audio;
  std::optional<std::string> language;  // language hint
  std::optional<std::string> prompt;    // prompt or vocabulary hint
  bool diarization = false;             // label speakers
  std::map<std::string, kelvo_base::Json> metadata;
};

struct SpeechTranscription {
  std::string model;  // the model used
  std::string text;
  std::optional<std::string> language;  // detected or given
  std::optional<std::uint64_t> duration_millis;
  std::vector<SpeechSegment> segments;
  std::optional<std::string> provider_response_id;
  kelvo_base::Json metadata;  // provider-specific
};

struct SpeechSynthesisRequest {
  std::optional<std::string> model;  // none: the provider's default
  std::string text;
  std::optional<std::string> voice;         // a built-in voice name or a designed voice
  std::optional<std::string> instructions;  // style prompt
  std::optional<std::string> mime_type;     // audio format wanted
  std::map<std::string, kelvo_base::Json> metadata;
};

struct SpeechSynthesis {
  std::string model;  // the model used
  SpeechAudio audio;
  std::optional<std::uint64_t> duration_millis;
  std::optional<std::string> provider_response_id;
  kelvo_base::Json metadata;  // provider-specific
};

// A speech-to-text service. Shared by the registry and the app server and
// called from several threads at once: every operation must be thread-safe.
class SpeechTranscriber {
 public:
  virtual ~SpeechTranscriber() = default;
  // The id the registry finds the service by (compared byte for byte).
  virtual std::string provider_id() const = 0;
  // The provider as of now (e.g. whether its credentials are present).
  virtual SpeechTranscriberInfo info() const = 0;
  // Throws kelvo_base::Error. Cancellable at its suspension points.
  virtual kelvo_base::Task<SpeechTranscription> transcribe(SpeechTranscriptionRequest request) const = 0;
};

// A text-to-speech service; thread-safe like SpeechTranscriber.
class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  // The id the registry finds the service by (compared byte for byte).
  virtual std::string provider_id() const = 0;
  virtual SpeechSynthesizerInfo info() const = 0;
  // Throws kelvo_base::Error. Cancellable at its suspension points.
  virtual kelvo_base::Task<SpeechSynthesis> synthesize(SpeechSynthesisRequest request) const = 0;
};

}  // namespace kelvo_api::speech
