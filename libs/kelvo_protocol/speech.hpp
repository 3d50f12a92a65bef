// Records of the speech methods: the speech-to-text and text-to-speech
// provider lists, "speech/transcribe" and "speech/synthesize". Results,
// descriptors and audio payloads write every key (absent values as null);
// the params records leave out absent optional keys and an empty metadata.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/speech.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Audio in either direction; the bytes are standard base64 with padding.
struct SpeechAudioPayload {
  // Text, not raw audio: base64 turns each 3 bytes into 4 characters and pads the rest, so 4 bytes
  // become 8 characters ending in "==". The length is thus a multiple of 4. The record neither
  // encodes nor checks this; that is up to the code that fills or reads it.
  std::string bytes_base64;
  std::string mime_type;
  std::optional<std::string> filename;
  friend bool operator==(const SpeechAudioPayload&, const SpeechAudioPayload&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechAudioPayload>) {
  using kelvo_base::field;
  using P = SpeechAudioPayload;
  // filename has no skip, so a payload without one writes "filename": null even when it sits
  // inside params that leave out their own absent keys.
  return kelvo_base::record<P>("SpeechAudioPayload", field("bytesBase64", &P::bytes_base64),
                               field("mimeType", &P::mime_type), field("filename", &P::filename));
}

// One provider of either kind; Caps and Model tell the kinds apart.
template <class Caps, class Model>
struct SpeechProviderDescriptorOf {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  kelvo_api::inference_request::ProviderAuthType auth_type = kelvo_api::inference_request::ProviderAuthType::None;
  std::optional<std::string> auth_label;
  bool authenticated = false;
  std::optional<std::string> auth_detail;
  bool recommended = false;
  // Signed, so a negative value places a provider ahead of those left at the default 0.
  std::int32_t sort_order = 0;  // lower comes first
  // Caps and Model each need their own operator==; without one, the defaulted comparison below
  // would be deleted for that descriptor.
  Caps capabilities;
  std::vector<Model> models;
  friend bool operator==(const SpeechProviderDescriptorOf&, const SpeechProviderDescriptorOf&) = default;
};

namespace detail {
// D is the complete descriptor type and name its record name. Both kinds take their keys from this
// single list, so a field added here appears in both. It has to stay above the two overloads that
// call it, because its return type is deduced from the body.
template <class D>
constexpr auto speech_provider_record(std::string_view name) {
  using kelvo_base::field;
  return kelvo_base::record<D>(name, field("id", &D::id), field("name", &D::name),
                               field("description", &D::description), field("authType", &D::auth_type),
                               field("authLabel", &D::auth_label), field("authenticated", &D::authenticated),
                               field("authDetail", &D::auth_detail), field("recommended", &D::recommended),
                               field("sortOrder", &D::sort_order), field("capabilities", &D::capabilities),
                               field("models", &D::models));
}
}  // namespace detail

using SpeechProviderDescriptor =
    SpeechProviderDescriptorOf<kelvo_api::speech::SpeechCapabilities, kelvo_api::speech::SpeechModelDescriptor>;
using SpeechSynthesisProviderDescriptor =
    SpeechProviderDescriptorOf<kelvo_api::speech::SpeechSynthesisCapabilities,
                               kelvo_api::speech::SpeechSynthesisModelDescriptor>;
// The two aliases name different instantiations, so their tags differ and each gets its own
// overload and record name. A third kind of provider would need an overload of its own as well.
constexpr auto json_record(kelvo_base::JsonTag<SpeechProviderDescriptor>) {
  return detail::speech_provider_record<SpeechProviderDescriptor>("SpeechProviderDescriptor");
}
constexpr auto json_record(kelvo_base::JsonTag<SpeechSynthesisProviderDescriptor>) {
  return detail::speech_provider_record<SpeechSynthesisProviderDescriptor>("SpeechSynthesisProviderDescriptor");
}

// Sorts by sort order, then by name in byte order, as the provider lists answer.
template <class D>
void sort_speech_providers(std::vector<D>& providers) {
  // Sorting is in place and stable: providers equal in both order and name keep their incoming
  // sequence, so the answer does not vary between calls with the same input. For example, (10,
  // "b"), (0, "z"), (10, "a") becomes "z", "a", "b".
  std::stable_sort(providers.begin(), providers.end(), [](const D& a, const D& b) {
    // The name counts only on a tie. Comparing the two parts in this sequence gives the strict
    // ordering that std::stable_sort requires.
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    // Byte order is case-sensitive and ignores locale: "Zeta" comes before "alpha", because
    // upper-case ASCII letters have lower codes.
    return a.name < b.name;
  });
}

// The list is written in the order it holds, and the record does not sort it;
// sort_speech_providers has to run on the vector before the answer is written.
struct SpeechProvidersListResult {
  std::vector<SpeechProviderDescriptor> providers;
  friend bool operator==(const SpeechProvidersListResult&, const SpeechProvidersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechProvidersListResult>) {
  return kelvo_base::record<SpeechProvidersListResult>(
      "SpeechProvidersListResult", kelvo_base::field("providers", &SpeechProvidersListResult::providers));
}

// Same shape and key as the transcription list, but with the other descriptor type, so the two
// lists cannot be mixed up at compile time.
struct SpeechSynthesisProvidersListResult {
  std::vector<SpeechSynthesisProviderDescriptor> providers;
  friend bool operator==(const SpeechSynthesisProvidersListResult&,
                         const SpeechSynthesisProvidersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechSynthesisProvidersListResult>) {
  return kelvo_base::record<SpeechSynthesisProvidersListResult>(
      "SpeechSynthesisProvidersListResult",
      kelvo_base::field("providers", &SpeechSynthesisProvidersListResult::providers));
}

// Metadata objects are written with their member names in byte order.
// Every optional key of the params may also be left out at the end of the
// positional form.
using SpeechMetadata = std::map<std::string, kelvo_base::Json>;

struct SpeechTranscribeParams {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  SpeechAudioPayload audio;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  // Has with_default but no skip, so false is accepted as missing on input yet always written on
  // output.
  bool diarization = false;
  SpeechMetadata metadata;
  friend bool operator==(const SpeechTranscribeParams&, const SpeechTranscribeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechTranscribeParams>) {
  using kelvo_base::field;
  using P = SpeechTranscribeParams;
  // skip_if_absent governs writing and with_default covers a missing value on reading; together
  // they let an unset member vanish and come back unset. Params with only audio set are written
  // with just the audio and diarization keys. Keep the order of the fields, since the positional
  // form depends on it.
  return kelvo_base::record<P>("SpeechTranscribeParams",
                               field("provider", &P::provider).skip_if_absent().with_default(),
                               field("model", &P::model).skip_if_absent().with_default(), field("audio", &P::audio),
                               field("language", &P::language).skip_if_absent().with_default(),
                               field("prompt", &P::prompt).skip_if_absent().with_default(),
                               field("diarization", &P::diarization).with_default(),
                               field("metadata", &P::metadata).skip_if_empty().with_default());
}

struct SpeechSynthesizeParams {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> audio_format;
  std::optional<std::string> prompt;
  // When present, the whole payload is nested, including its filename key, which is null if unset.
  std::optional<SpeechAudioPayload> voice_sample;
  SpeechMetadata metadata;
  friend bool operator==(const SpeechSynthesizeParams&, const SpeechSynthesizeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechSynthesizeParams>) {
  using kelvo_base::field;
  using P = SpeechSynthesizeParams;
  // text is the only field without a marker, so the smallest request is {"text": "Hi"}. In the
  // positional form provider and model stand before text and so cannot be dropped from the end; a
  // new optional field belongs after the existing ones, where it shifts no position.
  return kelvo_base::record<P>(
      "SpeechSynthesizeParams", field("provider", &P::provider).skip_if_absent().with_default(),
      field("model", &P::model).skip_if_absent().with_default(), field("text", &P::text),
      field("voice", &P::voice).skip_if_absent().with_default(),
      field("audioFormat", &P::audio_format).skip_if_absent().with_default(),
      field("prompt", &P::prompt).skip_if_absent().with_default(),
      field("voiceSample", &P::voice_sample).skip_if_absent().with_default(),
      field("metadata", &P::metadata).skip_if_empty().with_default());
}

struct SpeechTranscribeResult {
  std::string provider;
  std::string model;
  std::string text;
  std::optional<std::string> language;
  // Null means no duration is given, which is different from a duration of 0.
  std::optional<std::uint64_t> duration_millis;
  std::vector<kelvo_api::speech::SpeechSegment> segments;
  std::optional<std::string> provider_response_id;
  // A free Json value here, whereas the params use a map with string names: a result may carry
  // something other than an object, and code reading it must check the kind first.
  kelvo_base::Json metadata;
  friend bool operator==(const SpeechTranscribeResult&, const SpeechTranscribeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechTranscribeResult>) {
  using kelvo_base::field;
  using R = SpeechTranscribeResult;
  // metadata is tolerated when missing on input but has no skip, so the writer still emits the
  // key. The optional members are written as null when absent.
  return kelvo_base::record<R>("SpeechTranscribeResult", field("provider", &R::provider), field("model", &R::model),
                               field("text", &R::text), field("language", &R::language),
                               field("durationMillis", &R::duration_millis), field("segments", &R::segments),
                               field("providerResponseId", &R::provider_response_id),
                               field("metadata", &R::metadata).with_default());
}

struct SpeechSynthesizeResult {
  std::string provider;
  std::string model;
  SpeechAudioPayload audio;
  std::optional<std::uint64_t> duration_millis;
  std::optional<std::string> provider_response_id;
  // Any JSON value, as in SpeechTranscribeResult, and not limited to an object.
  kelvo_base::Json metadata;
  friend bool operator==(const SpeechSynthesizeResult&, const SpeechSynthesizeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeechSynthesizeResult>) {
  using kelvo_base::field;
  using R = SpeechSynthesizeResult;
  // The audio is embedded as a nested payload with its own mimeType, so the format that was
  // produced is read from there and not from a key of this record.
  return kelvo_base::record<R>("SpeechSynthesizeResult", field("provider", &R::provider), field("model", &R::model),
                               field("audio", &R::audio), field("durationMillis", &R::duration_millis),
                               field("providerResponseId", &R::provider_response_id),
                               field("metadata", &R::metadata).with_default());
}

}  // namespace kelvo_protocol
