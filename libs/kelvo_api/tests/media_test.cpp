#include "kelvo_api/media.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::media {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

template <class T>
void expect_round_trip(std::string_view text, const char* name) {
  EXPECT_EQ(to_json_string(from_json_text<T>(text)), text) << name;
}

constexpr const char* kMinimalArtifact =
    R"({"id":"art_1","kind":"image","mimeType":"image/png","byteSize":2048,"provider":"openai",)"
    R"("promptHash":"9f2c","storePath":"/media/art_1.png","createdAt":"2024-05-01T10:00:00Z"})";

TEST(MediaArtifact, OptionalKeysLeftOutAndOwnershipDefaultsToFalse) {
  const MediaArtifact artifact = from_json_text<MediaArtifact>(kMinimalArtifact);
  EXPECT_FALSE(artifact.kelvo_owned);
  EXPECT_EQ(to_json_string(artifact),
            R"({"id":"art_1","kind":"image","mimeType":"image/png","byteSize":2048,"provider":"openai",)"
            R"("promptHash":"9f2c","storePath":"/media/art_1.png","createdAt":"2024-05-01T10:00:00Z",)"
            R"("kelvoOwned":false})");
}

TEST(MediaRecords, RoundTripInTableOrder) {
  expect_round_trip<MediaArtifact>(
      R"({"id":"art_2","kind":"video","mimeType":"video/mp4","dimensions":{"width":1920,"height":1080},)"
      R"("durationMillis":4000,"byteSize":99,"provider":"google","promptHash":"ab","storePath":"/m/a.mp4",)"
      R"("thumbnailPath":"/m/a.jpg","generation":{"provider":"google","model":"veo","revisedPrompt":"a cat",)"
      R"("watermark":"synthid","safety":"ok","providerResponseId":"r1"},"createdAt":"2024-05-01T10:00:00.5Z",)"
      R"("kelvoOwned":true})",
      "full artifact");
  expect_round_trip<MediaGenerationMetadata>(R"({"provider":"openai"})", "bare generation metadata");
  expect_round_trip<MediaPreview>(R"({"artifactId":"art_1","strategy":"inlineImage","fallbackLabel":"image"})",
                                  "bare preview");
  expect_round_trip<MediaPreview>(
      R"({"artifactId":"art_1","strategy":"metadataOnly","thumbnailPath":"/t.png","fallbackLabel":"clip",)"
      R"("warning":"too large"})",
      "full preview");
  expect_round_trip<MediaGenerationUsage>("{}", "empty usage");
  expect_round_trip<MediaGenerationUsage>(
      R"({"inputTokens":1,"inputImageTokens":2,"outputTokens":3,"totalTokens":6})", "full usage");
  expect_round_trip<MediaGenerationResponse>(R"({"provider":"openai","outputs":[]})", "bare response");
  expect_round_trip<MediaGenerationResponse>(
      R"({"provider":"openai","model":"gpt-image-1","outputs":[{"artifact":{"id":"art_1","kind":"image",)"
      R"("mimeType":"image/png","byteSize":2048,"provider":"openai","promptHash":"9f2c","storePath":"/m/1.png",)"
      R"("createdAt":"2024-05-01T10:00:00Z","kelvoOwned":true},)"
      R"("preview":{"artifactId":"art_1","strategy":"thumbnail","fallbackLabel":"image"},)"
      R"("revisedPrompt":"a cat"}],"revisedPrompt":"a cat","providerResponseId":"r1",)"
      R"("usage":{"totalTokens":10},"watermark":"w","safety":"s","outputErrors":["output 2 blocked"]})",
      "full response");
  expect_round_trip<MediaProviderDescriptor>(
      R"({"id":"openai","displayName":"OpenAI","supportsImages":true,"supportsVideos":false,"configured":false})",
      "provider without models");
  expect_round_trip<MediaProviderDescriptor>(
      R"({"id":"openai","displayName":"OpenAI","supportsImages":true,"supportsVideos":false,"configured":true,)"
      R"("defaultModel":"gpt-image-1","imageModels":[{"id":"gpt-image-1","displayName":"GPT Image 1",)"
      R"("provider":"openai","isDefault":true,"legacy":false,"supportsEdit":true,"supportsMultipleOutputs":true,)"
      R"("supportedAspectRatios":["1:1"],"supportedSizes":["1024x1024","1536x1024"],"supportedImageSizes":["1K"],)"
      R"("supportsTransparentBackground":true,"supportsPartialImages":true}]})",
      "provider with a model");
}

TEST(MediaRecords, MissingFlagsListsAndModelsTakeDefaults) {
  const auto model = from_json_text<ImageModelDescriptor>(R"({"id":"m","displayName":"M","provider":"p"})");
  ImageModelDescriptor expected_model;
  expected_model.id = "m";
  expected_model.display_name = "M";
  expected_model.provider = "p";
  EXPECT_EQ(model, expected_model);
  EXPECT_EQ(to_json_string(model),
            R"({"id":"m","displayName":"M","provider":"p","isDefault":false,"legacy":false,"supportsEdit":false,)"
            R"("supportsMultipleOutputs":false,"supportsTransparentBackground":false,"supportsPartialImages":false})");
  const auto provider = from_json_text<MediaProviderDescriptor>(R"({"id":"p","displayName":"P"})");
  MediaProviderDescriptor expected_provider;
  expected_provider.id = "p";
  expected_provider.display_name = "P";
  EXPECT_EQ(provider, expected_provider);
  const auto response = from_json_text<MediaGenerationResponse>(R"({"provider":"p","outputs":[]})");
  EXPECT_TRUE(response.output_errors.empty());
}

TEST(MediaAttachment, WrittenWithTheDataUrl) {
  EXPECT_EQ(data_url("image/png", "QUJD"), "data:image/png;base64,QUJD");
  EXPECT_EQ(data_url("", ""), "data:;base64,");
  const MediaAttachment attachment{"art_1", "image/png", data_url("image/png", "QUJD")};
  EXPECT_EQ(to_json_string(attachment),
            R"({"artifactId":"art_1","mimeType":"image/png","dataUrl":"data:image/png;base64,QUJD"})");
}

// The parse splits what data_url() joins, at the first marker, and leaves
// empty parts for the reader to judge.
TEST(MediaAttachment, DataUrlsSplitAtTheFirstMarker) {
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::string_view, std::string_view>> parts;
  } cases[] = {
      {"data:image/png;base64,QUJD", std::pair{"image/png", "QUJD"}},
      {"data:;base64,", std::pair{"", ""}},
      {"data:image/png;base64,QU;base64,JD", std::pair{"image/png", "QU;base64,JD"}},
      {"data:image/png,QUJD", std::nullopt},
      {"DATA:image/png;base64,QUJD", std::nullopt},
      {"https://example.com/a.png;base64,QUJD", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_data_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.parts.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->media_type, c.parts->first);
    EXPECT_EQ(parsed->base64, c.parts->second);
    EXPECT_EQ(data_url(parsed->media_type, parsed->base64), c.url);
  }
}

TEST(MediaGenerationRequest, NoKeyIsRequired) {
  EXPECT_EQ(from_json_text<MediaGenerationRequest>("{}"), MediaGenerationRequest{});

  const auto request = from_json_text<MediaGenerationRequest>(
      R"({"prompt":"a red fox","provider":null,"model":"gpt-image-1","action":"edit","inputArtifacts":["art_1"],)"
      R"("inputImages":[{"bytesBase64":"QUJD","mimeType":"image/png"}],"count":2,"aspectRatio":"16:9",)"
      R"("size":"1536x1024","imageSize":"2K","quality":"high","outputFormat":"webp","background":"transparent",)"
      R"("outputCompression":80,"moderation":"low","partialImages":1,"outputPath":"/tmp/fox.webp",)"
      R"("providerOptions":{"seed":7}})");
  EXPECT_EQ(request.prompt, "a red fox");
  EXPECT_EQ(request.provider, std::nullopt);
  EXPECT_EQ(request.action, ImageGenerationAction::Edit);
  EXPECT_EQ(request.input_artifacts, std::vector<std::string>{"art_1"});
  EXPECT_EQ(request.input_images, (std::vector<MediaImageInput>{{"QUJD", "image/png"}}));
  EXPECT_EQ(request.count, 2u);
  EXPECT_EQ(request.output_compression, 80u);
  EXPECT_EQ(request.partial_images, 1u);
  EXPECT_EQ(request.output_path, "/tmp/fox.webp");
  EXPECT_EQ(request.provider_options, (kelvo_base::Json{{"seed", 7}}));
}

TEST(MediaRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  const Case cases[] = {
      {"artifact without createdAt",
       read_error<MediaArtifact>(R"({"id":"a","kind":"image","mimeType":"image/png","byteSize":1,"provider":"p",)"
                                 R"("promptHash":"h","storePath":"/s"})"),
       "missing field `createdAt`"},
      {"capitalised kind",
       read_error<MediaArtifact>(R"({"id":"a","kind":"Image","mimeType":"image/png","byteSize":1,"provider":"p",)"
                                 R"("promptHash":"h","storePath":"/s","createdAt":"2024-05-01T10:00:00Z"})"),
       "unknown variant `Image`, expected one of `image`, `video`, `audio`, `other`"},
      {"snake-case strategy",
       read_error<MediaPreview>(R"({"artifactId":"a","strategy":"inline_image","fallbackLabel":"x"})"),
       "unknown variant `inline_image`, expected one of `inlineImage`, `thumbnail`, `metadataOnly`"},
      {"null prompt", read_error<MediaGenerationRequest>(R"({"prompt":null})"),
       "invalid type: null, expected a string"},
      {"unknown action", read_error<MediaGenerationRequest>(R"({"action":"variation"})"),
       "unknown variant `variation`, expected one of `auto`, `generate`, `edit`"},
      {"input image without type", read_error<MediaGenerationRequest>(R"({"inputImages":[{"bytesBase64":"QQ=="}]})"),
       "missing field `mimeType`"},
      {"dimensions without height", read_error<MediaDimensions>(R"({"width":1})"), "missing field `height`"},
      {"negative width", read_error<MediaDimensions>(R"({"width":-1,"height":1})"),
       "invalid value: integer `-1`, expected u32"},
      {"model without provider", read_error<ImageModelDescriptor>(R"({"id":"m","displayName":"M"})"),
       "missing field `provider`"},
      {"response without outputs", read_error<MediaGenerationResponse>(R"({"provider":"p"})"),
       "missing field `outputs`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

}  // namespace
}  // namespace kelvo_api::media
