// The speech methods over fake providers: list order and authentication,
// provider and model choice, strict Base64 before the provider is asked, and
// what reaches the provider and comes back.
#include <gtest/gtest.h>

#include <mutex>

#include "kelvo_api/speech.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace sp = kelvo_api::speech;
namespace sm = service_methods;
using kelvo_api::inference_request::ProviderAuthType;
using kelvo_base::Json;

// Holds what both fake kinds share: the description for listings, and the counter and failure flag
// of the calls. The base interface, the info type and the model type are parameters because the
// two kinds differ only in those here.
template <class Base, class Info, class Model>
class FakeSpeech : public Base {
 public:
  FakeSpeech(std::string id, std::string name, std::int32_t sort, std::vector<std::string> models,
             ProviderAuthType auth = ProviderAuthType::ApiKey)
      : id_(std::move(id)) {
    info_.name = std::move(name);
    info_.sort_order = sort;
    info_.auth_type = auth;
    info_.auth_label = "key";
    // The display name is derived from the id, so "m1" is shown as "m1 name".
    for (auto& m : models) info_.models.push_back(Model{m, m + " name", std::nullopt, {}});
  }
  std::string provider_id() const override { return id_; }
  Info info() const override { return info_; }

  // Public so that a test can change the description after construction, before it asks for a
  // list.
  Info info_;
  // Mutable, like the counter, because the provider's call is a const method that has to record
  // what it saw.
  mutable std::mutex mutex;
  mutable int calls = 0;
  bool fail = false;

 protected:
  std::string id_;
};

class FakeTranscriber final
    : public FakeSpeech<sp::SpeechTranscriber, sp::SpeechTranscriberInfo, sp::SpeechModelDescriptor> {
 public:
  using FakeSpeech::FakeSpeech;
  // Records the request before it decides to fail, so a failing call is counted as well. The inner
  // block ends the lock before the throw or the return.
  kelvo_base::Task<sp::SpeechTranscription> transcribe(sp::SpeechTranscriptionRequest request) const override {
    {
      std::lock_guard lock(mutex);
      ++calls;
      seen = request;
    }
    // Thrown inside a coroutine, so the error surfaces where the task is awaited.
    if (fail) throw kelvo_base::Error("quota exceeded");
    sp::SpeechTranscription out;
    // A name no test chooses. If it turned up in an answer, the server would have passed on the
    // provider's echo.
    out.model = "ignored";
    // Puts the decoded bytes into the text, which lets a test see the decoding: "aGk=" arrives as
    // "hi" and comes back as "heard hi".
    out.text = "heard " + request.audio.bytes;
    out.metadata = Json::object();
    co_return out;
  }
  mutable sp::SpeechTranscriptionRequest seen;
};

class FakeSynthesizer final
    : public FakeSpeech<sp::SpeechSynthesizer, sp::SpeechSynthesizerInfo, sp::SpeechSynthesisModelDescriptor> {
 public:
  using FakeSpeech::FakeSpeech;
  // Records like the transcriber but does not look at the failure flag, so setting it has no
  // effect here.
  kelvo_base::Task<sp::SpeechSynthesis> synthesize(sp::SpeechSynthesisRequest request) const override {
    {
      std::lock_guard lock(mutex);
      ++calls;
      seen = request;
    }
    sp::SpeechSynthesis out;
    // Three raw bytes, not printable text, so the answer must encode them: 01 02 03 becomes
    // "AQID", with no padding.
    out.audio = sp::SpeechAudio{"\x01\x02\x03", "audio/wav", std::string("out.wav")};
    out.metadata = Json::object();
    co_return out;
  }
  mutable sp::SpeechSynthesisRequest seen;
};

class SpeechMethodsTest : public ::testing::Test {
 protected:
  MethodOutcome run(kelvo_base::Task<MethodOutcome> task) { return loop_.block_on(std::move(task)); }
  // A request that succeeds gives "(answered)", so one accepted by mistake shows up as a plain
  // mismatch and does not throw from the variant.
  static std::string message(const MethodOutcome& outcome) {
    return std::holds_alternative<JsonRpcError>(outcome) ? std::get<JsonRpcError>(outcome).message : "(answered)";
  }
  // Leaves the model unset and the provider to the caller. With nullopt the server has to choose
  // both itself. The default audio is valid Base64 for "hi".
  static kelvo_protocol::SpeechTranscribeParams transcribe(std::optional<std::string> provider,
                                                          std::string base64 = "aGk=") {
    kelvo_protocol::SpeechTranscribeParams p;
    p.provider = std::move(provider);
    p.audio = {std::move(base64), "audio/wav", std::nullopt};
    return p;
  }
  kelvo_base::Runtime loop_;
};

// The providers go in as late, early, tie and must come out reversed: sort order -1 comes before
// 10, and between the two at -1 "Alpha" comes before "Beta".
TEST_F(SpeechMethodsTest, ListsSortBySortOrderThenNameAndTrustNoAuth) {
  auto late = std::make_shared<FakeTranscriber>("late", "Zed", 10, std::vector<std::string>{"m"});
  auto early = std::make_shared<FakeTranscriber>("early", "Beta", -1, std::vector<std::string>{});
  auto tie = std::make_shared<FakeTranscriber>("tie", "Alpha", -1, std::vector<std::string>{},
                                               ProviderAuthType::None);
  tie->info_.authenticated = false;  // ignored for auth type none
  const Json listed = std::get<Json>(sm::speech_providers_list({late, early, tie}));
  const auto& providers = listed.at("providers").get_array();
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].at("id").get_string(), "tie");
  EXPECT_EQ(providers[1].at("id").get_string(), "early");
  EXPECT_EQ(providers[2].at("id").get_string(), "late");
  // The whole text is compared to make sure that unset fields appear as null, false or an empty
  // list instead of being left out.
  EXPECT_EQ(kelvo_base::to_json_string(providers[0]),
            R"({"id":"tie","name":"Alpha","description":null,"authType":"none","authLabel":"key",)"
            R"("authenticated":true,"authDetail":null,"recommended":false,"sortOrder":-1,"capabilities":)"
            R"({"batch":false,"streaming":false,"diarization":false,"timestamps":false,"languageHints":false,)"
            R"("prompt":false},"models":[]})");
  EXPECT_EQ(providers[1].at("authenticated"), Json(false));
  // A provider that needs a key and has none answers its label as the detail. "tie" has the same
  // label but needs no sign-in, so its detail is null.
  EXPECT_EQ(providers[1].at("authDetail"), Json("key"));
  EXPECT_EQ(kelvo_base::to_json_string(std::get<Json>(sm::speech_synthesis_providers_list({}))), R"({"providers":[]})");
}

TEST_F(SpeechMethodsTest, ProviderAndModelChoiceAndTheirRefusals) {
  auto first = std::make_shared<FakeTranscriber>("first", "First", 0, std::vector<std::string>{"m1", "m2"});
  auto bare = std::make_shared<FakeTranscriber>("bare", "Bare", 0, std::vector<std::string>{});
  // An empty provider list is refused with its own message, before there is anything to choose
  // from.
  EXPECT_EQ(message(run(sm::speech_transcribe({}, transcribe(std::nullopt)))), "no speech providers are installed");
  EXPECT_EQ(message(run(sm::speech_transcribe({first}, transcribe("x")))), "unknown speech provider \"x\"");
  EXPECT_EQ(message(run(sm::speech_transcribe({first, bare}, transcribe("bare")))),
            "speech provider \"bare\" has no models");
  EXPECT_EQ(message(run(sm::speech_synthesize({}, {}))), "no speech synthesis providers are installed");

  // With nothing named, the first provider passed in and its first model are used. The two have
  // equal sort order and "Bare" would be listed before "First", so the choice follows the order
  // given and not the listing order.
  const Json heard = std::get<Json>(run(sm::speech_transcribe({first, bare}, transcribe(std::nullopt))));
  EXPECT_EQ(heard.at("provider").get_string(), "first");
  EXPECT_EQ(heard.at("model").get_string(), "m1");  // the chosen model, not the provider's echo
  EXPECT_EQ(heard.at("text").get_string(), "heard hi");
  EXPECT_EQ(first->seen.model, "m1");

  // A named model is used even when the provider does not list it.
  auto with_model = transcribe("bare");
  with_model.model = "custom";
  EXPECT_EQ(std::get<Json>(run(sm::speech_transcribe({bare}, with_model))).at("model").get_string(), "custom");

  // Set only now, since the earlier calls needed this provider to answer.
  first->fail = true;
  const auto failed = run(sm::speech_transcribe({first}, transcribe(std::nullopt)));
  // An error thrown by the provider gets -32000, apart from the -32602 for bad params, and keeps
  // its own text.
  EXPECT_EQ(std::get<JsonRpcError>(failed).code, -32000);
  EXPECT_EQ(message(failed), "quota exceeded");
}

TEST_F(SpeechMethodsTest, Base64IsStrictAndCheckedBeforeTheProvider) {
  auto provider = std::make_shared<FakeTranscriber>("p", "P", 0, std::vector<std::string>{"m"});
  // In turn: missing padding, an inner blank, a trailing newline, a character outside the
  // alphabet, and leftover bits that are not zero. The last is subtle: three characters carry 18
  // bits for two bytes, so the final two bits must be 0. "k" is 36, binary 100100, and passes,
  // while "l" is 37, binary 100101, and does not.
  for (const std::string bad : {"aGk", "a Gk=", "aGk=\n", "aG!k", "aGl="}) {
    const auto outcome = run(sm::speech_transcribe({provider}, transcribe(std::nullopt, bad)));
    ASSERT_TRUE(std::holds_alternative<JsonRpcError>(outcome)) << bad;
    EXPECT_EQ(std::get<JsonRpcError>(outcome).code, -32602) << bad;
    EXPECT_TRUE(message(outcome).starts_with("Invalid params: invalid audio.bytesBase64: ")) << message(outcome);
  }
  // Five refusals and no call: the audio is decoded before the provider is asked.
  EXPECT_EQ(provider->calls, 0);

  auto synth = std::make_shared<FakeSynthesizer>("s", "S", 0, std::vector<std::string>{"voice-1"});
  kelvo_protocol::SpeechSynthesizeParams params;
  params.text = "hello";
  // The text is valid, so the voice sample is the one thing that can be refused here.
  params.voice_sample = kelvo_protocol::SpeechAudioPayload{"###", "audio/wav", std::nullopt};
  EXPECT_TRUE(message(run(sm::speech_synthesize({synth}, params))).starts_with(
      "Invalid params: invalid voiceSample.bytesBase64: "));
  EXPECT_EQ(synth->calls, 0);

  // Without the sample the same params are acceptable, which confirms that it caused the refusal.
  params.voice_sample.reset();
  params.prompt = "calm";
  const Json spoken = std::get<Json>(run(sm::speech_synthesize({synth}, params)));
  EXPECT_EQ(kelvo_base::to_json_string(spoken),
            R"({"provider":"s","model":"voice-1","audio":{"bytesBase64":"AQID","mimeType":"audio/wav",)"
            R"("filename":"out.wav"},"durationMillis":null,"providerResponseId":null,"metadata":{}})");
  EXPECT_EQ(synth->seen.text, "hello");
  // The "prompt" parameter reaches the provider under the name "instructions".
  EXPECT_EQ(synth->seen.instructions, "calm");
  EXPECT_TRUE(synth->seen.metadata.empty());
}

}  // namespace
}  // namespace kelvo_app_server::testing
