/*
 * Fixes the JSON form of the speech records: which keys must be present, and what is written for a
 * value that is absent. Segments and model descriptors write null for an absent optional value, so
 * a written record shows its full set of keys. The capability records are stricter when read,
 * since leaving out any one flag is an error.
 */
#include "kelvo_api/speech.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::speech {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

TEST(SpeechSegment, EveryKeyWrittenAbsentValuesAsNull) {
  // An empty text is fine as long as the key is there; the other keys may be missing.
  const SpeechSegment bare = from_json_text<SpeechSegment>(R"({"text":""})");
  EXPECT_EQ(bare, SpeechSegment{});
  SpeechSegment text_only;
  text_only.text = "hello";
  EXPECT_EQ(to_json_string(text_only),
            R"({"text":"hello","start_millis":null,"end_millis":null,"speaker":null,"confidence":null})");

  const std::string full = R"({"text":"hi","start_millis":0,"end_millis":1250,"speaker":"A","confidence":0.9})";
  const SpeechSegment segment = from_json_text<SpeechSegment>(full);
  // Confidence is a float and must be written with the short digits 0.9. Widened to a double first
  // it would come out near 0.89999998, and the text comparison below would fail.
  EXPECT_EQ(segment.confidence, 0.9f);
  EXPECT_EQ(to_json_string(segment), full);
  EXPECT_EQ(read_error<SpeechSegment>(R"({"speaker":"A"})"), "missing field `text`");
  // Times are unsigned, so a negative one is refused rather than wrapped to a huge value.
  EXPECT_EQ(read_error<SpeechSegment>(R"({"text":"a","start_millis":-5})"),
            "invalid value: integer `-5`, expected u64");
}

TEST(SpeechCapabilities, EveryKeyIsRequired) {
  const char* keys[] = {"batch", "streaming", "diarization", "timestamps", "languageHints", "prompt"};
  // Leaves out one key per turn and sets the other five, so the message must name the key left
  // out.
  for (const char* missing : keys) {
    kelvo_base::Json object = kelvo_base::Json::object();
    for (const char* key : keys) {
      if (std::string_view(key) != missing) object[key] = true;
    }
    EXPECT_EQ(read_error<SpeechCapabilities>(kelvo_base::to_json_string(object)),
              std::string("missing field `") + missing + "`");
  }
  const char* synthesis_keys[] = {"batch", "streaming", "builtinVoices", "voiceDesign", "voiceClone", "prompt"};
  for (const char* missing : synthesis_keys) {
    kelvo_base::Json object = kelvo_base::Json::object();
    for (const char* key : synthesis_keys) {
      // False counts as given: a flag that is off must still be written out.
      if (std::string_view(key) != missing) object[key] = false;
    }
    EXPECT_EQ(read_error<SpeechSynthesisCapabilities>(kelvo_base::to_json_string(object)),
              std::string("missing field `") + missing + "`");
  }
}

TEST(SpeechModelDescriptors, RoundTripWithNullDescription) {
  // The flags are filled by position, in the order of the keys in the text below. The mixed values
  // help to show up members that have traded places.
  SpeechModelDescriptor model{"whisper-1", "Whisper", std::nullopt, {true, false, false, true, true, true}};
  const std::string written = to_json_string(model);
  EXPECT_EQ(written,
            R"({"id":"whisper-1","name":"Whisper","description":null,"capabilities":{"batch":true,)"
            R"("streaming":false,"diarization":false,"timestamps":true,"languageHints":true,"prompt":true}})");
  EXPECT_EQ(from_json_text<SpeechModelDescriptor>(written), model);

  SpeechSynthesisModelDescriptor voice{"tts-1", "TTS", "fast", {true, true, true, false, false, true}};
  const std::string voice_written = to_json_string(voice);
  EXPECT_EQ(voice_written,
            R"({"id":"tts-1","name":"TTS","description":"fast","capabilities":{"batch":true,"streaming":true,)"
            R"("builtinVoices":true,"voiceDesign":false,"voiceClone":false,"prompt":true}})");
  EXPECT_EQ(from_json_text<SpeechSynthesisModelDescriptor>(voice_written), voice);
  // The null description is accepted, so the error is about capabilities alone.
  EXPECT_EQ(read_error<SpeechSynthesisModelDescriptor>(R"({"id":"x","name":"X","description":null})"),
            "missing field `capabilities`");
}

}  // namespace
}  // namespace kelvo_api::speech
