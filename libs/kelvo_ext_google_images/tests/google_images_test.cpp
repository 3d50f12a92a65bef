/*
 * Runs the Gemini provider against a scripted fake server and checks both what it sends and what
 * it makes of the answers. The fixture's run method points a fresh provider at the server and
 * returns an outcome holding either a batch or an error text. Responses are queued before the call
 * that consumes them, and the server's request log is inspected afterwards.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_ext_google_images/kelvo_ext_google_images.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_google_images;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace media = kelvo_api::media;

using Outcome = kelvo_fake_model_server::ImageOutcome;
using kelvo_fake_model_server::generate_image;

class GoogleImagesTest : public ::testing::Test {
 protected:
  Outcome run(media::MediaGenerationRequest r) {
    // The trailing slash is deliberate input: the target checked below has a single slash before
    // "models".
    auto config = GoogleImagesConfig::make("g-key").with_base_url(server.base_url() + "/v1beta/");
    config.client = kelvo_fake_model_server::direct_client();
    // Completes immediately, so the retry after the 503 does not slow the test.
    config.sleep = [](std::chrono::milliseconds) -> kelvo_base::Task<void> { co_return; };
    return runtime.block_on(generate_image(std::make_shared<GoogleImagesProvider>(std::move(config)), std::move(r)));
  }
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
};

// Covers one retry and one mixed answer: good images, a broken part and a candidate that ended for
// safety.
TEST_F(GoogleImagesTest, BodyImagesAndNotes) {
  // Makes the first attempt fail, so the 200 below answers the second one.
  server.enqueue(ScriptedResponse::text(503, "{}"));
  // The first candidate has four parts. The text is skipped, the camelCase image has no MIME type,
  // the snake_case image names its own, and the empty inlineData has no data. The second candidate
  // has a finish reason but no content.
  server.enqueue(ScriptedResponse::text(
      200, R"({"responseId":"g1","candidates":[{"content":{"parts":[{"text":"here"},{"inlineData":{"data":"aGk="}},{"inline_data":{"mime_type":"image/webp","data":"eA=="}},{"inlineData":{}}]}},{"finishReason":"SAFETY"}],"usageMetadata":{"promptTokenCount":3}})"));
  media::MediaGenerationRequest r;
  r.prompt = "cat";
  r.count = 1;
  // The action does not show up in the expected body; the input image alone is what gets sent.
  r.action = media::ImageGenerationAction::Edit;
  r.input_images = {{"QUJD", "image/png"}};
  auto out = run(r);
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.batch->images.size(), 2u);
  EXPECT_EQ(out.batch->images[0].mime_type, "image/png");
  EXPECT_EQ(out.batch->images[1].mime_type, "image/webp");
  EXPECT_EQ(out.batch->images[0].watermark, "synthid");
  // The notes follow the order of the answer: the broken part belongs to the first candidate, the
  // SAFETY ending to the second.
  EXPECT_EQ(out.batch->output_errors, (std::vector<std::string>{"Gemini returned an inline image part without data",
                                                                 "Gemini candidate finished with reason SAFETY"}));
  EXPECT_EQ(out.batch->provider_response_id, "g1");
  EXPECT_EQ(out.batch->usage->input_tokens, 3u);
  auto requests = server.requests();
  // Two requests mean one failure and one retry; index 1 is the retry, so its header and body show
  // that a repeated attempt is complete.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1beta/models/gemini-3.1-flash-image:generateContent");
  EXPECT_EQ(requests[1].header("x-goog-api-key"), "g-key");
  // Compared as exact text, so key order matters, and it shows that no imageConfig appears when
  // neither ratio nor size is set.
  EXPECT_EQ(requests[1].body,
            R"({"contents":[{"parts":[{"text":"cat"},{"inline_data":{"mime_type":"image/png","data":"QUJD"}}]}],)"
            R"("generationConfig":{"responseModalities":["TEXT","IMAGE"]}})");
}

TEST_F(GoogleImagesTest, RefusalsAndBlocks) {
  // Starts from a minimal valid request and applies one change, so each refusal has a single
  // cause.
  auto with = [](auto change) {
    media::MediaGenerationRequest r;
    r.prompt = "p";
    change(r);
    return r;
  };
  const std::pair<media::MediaGenerationRequest, std::string> cases[] = {
      {with([](auto& r) { r.count = 2; }), "Gemini image models generate one image per request; remove `count` or set it to 1"},
      {with([](auto& r) { r.size = "1024x1024"; }), "Gemini image models use `aspectRatio` and `imageSize`, not pixel `size` values"},
      {with([](auto& r) { r.output_format = "png"; }), "outputFormat is not supported by the Kelvo Gemini image provider"},
      {with([](auto& r) { r.provider_options = Json{{"a", 1}}; }),
       "the Kelvo Gemini image provider does not accept providerOptions; use typed fields instead"},
      {with([](auto& r) { r.aspect_ratio = "7:3"; }), "aspect ratio \"7:3\" is not supported by gemini-3.1-flash-image"},
  };
  for (const auto& [request, prefix] : cases) {
    auto out = run(request);
    // A prefix is enough, because the aspect ratio message goes on to list the supported ratios.
    EXPECT_TRUE(out.error.starts_with(prefix)) << out.error;
  }
  // Must come before the first enqueue and run below: it proves that the refusals happened without
  // any network request.
  EXPECT_EQ(server.request_count(), 0u);
  server.enqueue(ScriptedResponse::text(200, R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[]})"));
  // Also shows that an empty provider_options object is accepted, since the request gets as far as
  // the server's answer.
  EXPECT_EQ(run(with([](auto& r) { r.provider_options = Json::object(); })).error, "Gemini blocked the image generation prompt: OTHER");
  server.enqueue(ScriptedResponse::text(400, R"({"error":{"message":"bad"}})"));
  EXPECT_EQ(run(with([](auto&) {})).error, "Gemini image generation failed (status 400): bad");
}

}  // namespace
