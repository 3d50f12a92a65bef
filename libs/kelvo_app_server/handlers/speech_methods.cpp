// The speech methods: the speech-to-text and text-to-speech providers that
// extensions register, listed with their models, and one transcription or
// synthesis through a chosen provider.
#include "kelvo_api/registry.hpp"
#include "kelvo_api/speech.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::service_methods {
namespace {

namespace sp = kelvo_api::speech;
using kelvo_api::inference_request::ProviderAuthType;

// Serves both descriptor types, so a field assigned here must exist in each of them and in both
// kinds of provider info.
template <class Descriptor, class Provider>
Descriptor describe(const Provider& provider) {
  auto info = provider.info();
  Descriptor d;
  d.id = provider.provider_id();
  d.name = std::move(info.name);
  d.description = std::move(info.description);
  d.auth_type = info.auth_type;
  d.auth_label = info.auth_label;
  d.recommended = info.recommended;
  d.sort_order = info.sort_order;
  // A provider that needs no sign-in is reported as authenticated whatever its info says, and gets
  // no auth_detail from it.
  if (info.auth_type == ProviderAuthType::None) {
    d.authenticated = true;
  } else {
    d.authenticated = info.authenticated;
    // Falls back to the label: with no detail and the label "API key", the detail becomes "API
    // key". The label may be moved from here because auth_label was copied above.
    d.auth_detail = info.auth_detail ? std::move(info.auth_detail) : std::move(info.auth_label);
  }
  d.capabilities = info.capabilities;
  d.models = std::move(info.models);
  return d;
}

JsonRpcError refused(std::string message) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, std::move(message), std::nullopt};
}

// Strict standard Base64; the refusal names the field.
std::variant<std::string, JsonRpcError> decode_audio(const std::string& text, std::string_view field) {
  // The decoder reports bad input by throwing; the catch turns that into a parameter error such as
  // "invalid audio.bytesBase64: ...".
  try {
    return kelvo_base::base64_decode(text);
  } catch (const std::exception& e) {
    return invalid_params("invalid " + std::string(field) + ".bytesBase64: " + e.what());
  }
}

// The named provider, else the first; with the model to use.
template <class Provider>
struct Choice {
  // Shared ownership keeps the provider alive while a request is awaited, even if the registry
  // drops it meanwhile.
  std::shared_ptr<Provider> provider;
  std::string id;
  std::string model;
};

// Views only, so the texts must outlive the call to choose; the callers pass string literals.
struct Texts {
  std::string_view none;
  std::string_view unknown;
  std::string_view kind;  // "speech provider " / "speech synthesis provider "
};

// Settles the provider first and then the model, and refuses as an invalid parameter when either
// cannot be determined.
template <class Provider>
std::variant<Choice<Provider>, JsonRpcError> choose(const std::vector<std::shared_ptr<Provider>>& providers,
                                                    const std::optional<std::string>& wanted,
                                                    const std::optional<std::string>& model, const Texts& texts) {
  std::shared_ptr<Provider> provider;
  if (wanted) {
    // Ids are compared exactly, and with duplicate ids the first one in the list wins.
    for (const auto& candidate : providers) {
      if (candidate->provider_id() == *wanted) {
        provider = candidate;
        break;
      }
    }
    // An unknown id is refused and does not fall back to the first provider. A named provider with
    // an empty list also ends here, not at the "none installed" text.
    if (!provider) return refused(std::string(texts.unknown) + kelvo_base::debug_quote(*wanted));
  } else {
    if (providers.empty()) return refused(std::string(texts.none));
    // First in the order of the list handed in, which need not be the sorted order that the
    // listing methods show.
    provider = providers.front();
  }
  Choice<Provider> choice{provider, provider->provider_id(), {}};
  auto info = provider->info();
  // A requested model is passed on without checking it against the provider's list, so it works
  // even for a provider that lists none. Without a request, models [a, b] give "a", and an empty
  // list is refused.
  if (model) {
    choice.model = *model;
  } else if (!info.models.empty()) {
    choice.model = info.models.front().id;
  } else {
    return refused(std::string(texts.kind) + kelvo_base::debug_quote(choice.id) + " has no models");
  }
  return choice;
}

}  // namespace

// Only the result is sorted; the provider list keeps its order, on which the default choice
// depends. Entries must not be null, as each is dereferenced.
MethodOutcome speech_providers_list(const Transcribers& providers) {
  kelvo_protocol::SpeechProvidersListResult result;
  for (const auto& p : providers) result.providers.push_back(describe<kelvo_protocol::SpeechProviderDescriptor>(*p));
  kelvo_protocol::sort_speech_providers(result.providers);
  return result_of(result);
}

// Works like speech_providers_list, with the synthesis descriptor type.
MethodOutcome speech_synthesis_providers_list(const Synthesizers& providers) {
  kelvo_protocol::SpeechSynthesisProvidersListResult result;
  for (const auto& p : providers) {
    result.providers.push_back(describe<kelvo_protocol::SpeechSynthesisProviderDescriptor>(*p));
  }
  kelvo_protocol::sort_speech_providers(result.providers);
  return result_of(result);
}

// Takes providers and params by value, so the coroutine owns them across its suspension. Choosing
// and decoding come before the provider call, so a bad request never reaches the provider.
kelvo_base::Task<MethodOutcome> speech_transcribe(Transcribers providers, kelvo_protocol::SpeechTranscribeParams params) {
  auto chosen = choose(providers, params.provider, params.model,
                       Texts{"no speech providers are installed", "unknown speech provider ", "speech provider "});
  // The error must be ruled out first, because std::get for the choice throws if the variant holds
  // an error.
  if (auto* error = std::get_if<JsonRpcError>(&chosen)) co_return std::move(*error);
  auto choice = std::get<Choice<sp::SpeechTranscriber>>(std::move(chosen));
  auto bytes = decode_audio(params.audio.bytes_base64, "audio");
  if (auto* error = std::get_if<JsonRpcError>(&bytes)) co_return std::move(*error);

  sp::SpeechTranscriptionRequest request;
  request.model = choice.model;
  request.audio = sp::SpeechAudio{std::get<std::string>(std::move(bytes)), params.audio.mime_type,
                                  params.audio.filename};
  request.language = std::move(params.language);
  request.prompt = std::move(params.prompt);
  request.diarization = params.diarization;
  request.metadata = std::move(params.metadata);
  std::optional<JsonRpcError> failure;
  sp::SpeechTranscription output;
  // Covers both starting the transcription and awaiting it, so a standard exception from either
  // becomes the internal error.
  try {
    auto transcribing = choice.provider->transcribe(std::move(request));
    output = co_await std::move(transcribing);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_protocol::SpeechTranscribeResult result;
  // Reports the provider and model actually used, which tells a client that named neither what the
  // defaults were.
  result.provider = choice.id;
  result.model = choice.model;
  result.text = std::move(output.text);
  result.language = std::move(output.language);
  result.duration_millis = output.duration_millis;
  result.segments = std::move(output.segments);
  result.provider_response_id = std::move(output.provider_response_id);
  result.metadata = std::move(output.metadata);
  co_return result_of(result);
}

// Follows the same steps as speech_transcribe, but the audio is in the answer, and the only audio
// in the request is an optional voice sample.
kelvo_base::Task<MethodOutcome> speech_synthesize(Synthesizers providers, kelvo_protocol::SpeechSynthesizeParams params) {
  auto chosen = choose(providers, params.provider, params.model,
                       Texts{"no speech synthesis providers are installed", "unknown speech synthesis provider ",
                             "speech synthesis provider "});
  if (auto* error = std::get_if<JsonRpcError>(&chosen)) co_return std::move(*error);
  auto choice = std::get<Choice<sp::SpeechSynthesizer>>(std::move(chosen));

  sp::SpeechSynthesisRequest request;
  request.model = choice.model;
  request.text = std::move(params.text);
  request.voice = std::move(params.voice);
  // Two fields change name on the way: the client's prompt becomes the instructions, and its
  // audio_format becomes the mime_type.
  request.instructions = std::move(params.prompt);
  request.mime_type = std::move(params.audio_format);
  request.metadata = std::move(params.metadata);
  if (params.voice_sample) {
    // Decoded only as a check: the bytes are not used further, but malformed Base64 is refused
    // before the provider is called.
    auto bytes = decode_audio(params.voice_sample->bytes_base64, "voiceSample");
    if (auto* error = std::get_if<JsonRpcError>(&bytes)) co_return std::move(*error);
    // The provider request has no slot of its own for a sample: it travels
    // in the metadata, as the client sent it, so that nothing is dropped.
    request.metadata["voiceSample"] = kelvo_base::to_json(*params.voice_sample);
  }
  // Holds the provider's error until the handler has ended; when it is set, the empty `output` is
  // not used.
  std::optional<JsonRpcError> failure;
  sp::SpeechSynthesis output;
  try {
    auto synthesizing = choice.provider->synthesize(std::move(request));
    output = co_await std::move(synthesizing);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_protocol::SpeechSynthesizeResult result;
  result.provider = choice.id;
  result.model = choice.model;
  // The provider returns raw bytes, and JSON needs text, so they are encoded here, the reverse of
  // decode_audio.
  result.audio = kelvo_protocol::SpeechAudioPayload{kelvo_base::base64_encode(output.audio.bytes),
                                                    std::move(output.audio.mime_type),
                                                    std::move(output.audio.filename)};
  result.duration_millis = output.duration_millis;
  result.provider_response_id = std::move(output.provider_response_id);
  result.metadata = std::move(output.metadata);
  co_return result_of(result);
}

// The provider list is read from the registry at each call, so the answer reflects what is
// registered then.
kelvo_base::Task<MethodOutcome> speech_providers_list_method(AppServer& server) {
  co_return speech_providers_list(server.runtime()->registry().services().speech_transcribers);
}
kelvo_base::Task<MethodOutcome> speech_synthesis_providers_list_method(AppServer& server) {
  co_return speech_synthesis_providers_list(server.runtime()->registry().services().speech_synthesizers);
}
// The list goes into a by-value parameter, so a transcription in progress keeps its own copy if
// the registry changes.
kelvo_base::Task<MethodOutcome> speech_transcribe_method(AppServer& server,
                                                         kelvo_protocol::SpeechTranscribeParams params) {
  return speech_transcribe(server.runtime()->registry().services().speech_transcribers, std::move(params));
}
// Hands over its own copy of the synthesizers, as speech_transcribe_method does for the
// transcribers.
kelvo_base::Task<MethodOutcome> speech_synthesize_method(AppServer& server,
                                                         kelvo_protocol::SpeechSynthesizeParams params) {
  return speech_synthesize(server.runtime()->registry().services().speech_synthesizers, std::move(params));
}

}  // namespace kelvo_app_server::service_methods
