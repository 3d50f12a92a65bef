/*
 * Runs the image provider against a local fake server and checks both what it sends and what it
 * makes of the answers. A test queues its scripted responses first, since the server hands them
 * out in order, then drives the request to its end and reads the recorded requests afterwards. The
 * fixture gives every test its own server and runtime, so neither responses nor request counts
 * carry over from one test to the next.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_images/kelvo_ext_openai_images.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_openai_images;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace media = kelvo_api::media;

using Outcome = kelvo_fake_model_server::ImageOutcome;
using kelvo_fake_model_server::generate_image;

class OpenAiImagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAiImagesProvider> provider(std::optional<std::string> key = "sk-img") {
    // The base URL ends in a slash on purpose of coverage: the targets expected below have no
    // doubled slash, so joining the paths is tested as well.
    auto config = OpenAiImagesConfig::make(std::move(key)).with_base_url(server.base_url() + "/v1/");
    config.client = kelvo_fake_model_server::direct_client();
    // Finishes at once, so a retried request costs the test no real waiting time.
    config.sleep = [](std::chrono::milliseconds) -> kelvo_base::Task<void> { co_return; };
    return std::make_shared<OpenAiImagesProvider>(std::move(config));
  }
  Outcome run(media::MediaGenerationRequest r, std::optional<std::string> key = "sk-img") {
    return runtime.block_on(generate_image(provider(std::move(key)), std::move(r)));
  }
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
};

TEST_F(OpenAiImagesTest, GenerationBodyRetryAndResponse) {
  // Used up by the first attempt; the retry then gets the 200 queued after it.
  server.enqueue(ScriptedResponse::text(429, "{}"));
  // One usable image and one entry with just a url: the second ends up in output_errors while the
  // batch still succeeds. The negative total_tokens is no valid count and is expected to be left
  // unset. The answer names neither model nor format, so the expected model and MIME type come
  // from the request and its defaults.
  server.enqueue(ScriptedResponse::text(
      200, R"({"id":"img_1","data":[{"b64_json":"aGk=","revised_prompt":"a cat"},{"url":"x"}],"usage":{"input_tokens":5,"input_tokens_details":{"image_tokens":2},"total_tokens":-1}})"));
  media::MediaGenerationRequest r;
  r.prompt = "cat";
  r.count = 2;
  r.output_format = "jpeg";
  r.provider_options = Json{{"user", "u1"}};
  auto out = run(r);
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.batch->images.size(), 1u);
  EXPECT_EQ(out.batch->images[0].mime_type, "image/jpeg");
  EXPECT_EQ(out.batch->images[0].revised_prompt, "a cat");
  EXPECT_EQ(out.batch->output_errors, (std::vector<std::string>{"OpenAI returned an output without base64 image data"}));
  EXPECT_EQ(out.batch->model, "gpt-image-2.5-flare");
  EXPECT_EQ(out.batch->usage->input_image_tokens, 2u);
  EXPECT_FALSE(out.batch->usage->total_tokens);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1 is the retry, so these checks also show that a repeated attempt carries the full
  // target, body and authorization header.
  EXPECT_EQ(requests[1].target, "/v1/images/generations");
  // Compared as exact text, so the order of the keys counts as well, with the provider option
  // "user" merged in at the top level after the others.
  EXPECT_EQ(requests[1].body, R"({"model":"gpt-image-2.5-flare","prompt":"cat","n":2,"output_format":"jpeg","user":"u1"})");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-img");
}

TEST_F(OpenAiImagesTest, ASaturatedBackOffWaitsTheLongestWaitRatherThanNone) {
  auto config = OpenAiImagesConfig::make("sk-img").with_base_url(server.base_url() + "/v1/");
  config.client = kelvo_fake_model_server::direct_client();
  // Three attempts have two waits between them, which matches the two 503 answers followed by a
  // 200.
  config.reliability.provider_retry_max_attempts = 3;
  // The largest 64-bit value: doubling it would wrap, and turning it into signed milliseconds
  // would give a negative delay, which amounts to no wait at all.
  config.reliability.provider_retry_initial_backoff_ms = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::chrono::milliseconds> waits;
  // Records the delay instead of waiting. Capturing by reference works because block_on returns
  // before waits goes out of scope.
  config.sleep = [&waits](std::chrono::milliseconds delay) -> kelvo_base::Task<void> {
    waits.push_back(delay);
    co_return;
  };
  for (int i = 0; i < 2; ++i) server.enqueue(ScriptedResponse::text(503, "{}"));
  server.enqueue(ScriptedResponse::text(200, R"({"data":[{"b64_json":"aGk="}]})"));
  media::MediaGenerationRequest r;
  r.prompt = "cat";
  auto out = runtime.block_on(generate_image(std::make_shared<OpenAiImagesProvider>(std::move(config)), r));
  EXPECT_EQ(out.error, "");
  // The cap is 2^40 ms, roughly 35 years. The shift is done on a 64-bit value because a 32-bit int
  // cannot hold the result.
  const std::chrono::milliseconds longest(std::int64_t{1} << 40);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{longest, longest}));
}

TEST_F(OpenAiImagesTest, EditsAreMultipartAndNotRetried) {
  // A single answer is queued, and it has a status that a generation request would retry; the one
  // recorded request shows that an edit gives up at once.
  server.enqueue(ScriptedResponse::text(429, R"({"error":{"message":"slow"}})"));
  media::MediaGenerationRequest r;
  r.prompt = "p";
  // Having input images is what turns the request into an edit. The parts below hold the decoded
  // bytes, and their file names are built from position and MIME type: image/jpeg at index 1
  // becomes input-1.jpg.
  r.input_images = {{kelvo_base::base64_encode("PNG"), "image/png"}, {kelvo_base::base64_encode("JPG"), "image/jpeg"}};
  // A "user" that is not a string is neither refused nor sent: the request goes out without that
  // field.
  r.provider_options = Json{{"user", 5}};
  auto out = run(r);
  EXPECT_EQ(out.error, "OpenAI image generation failed (status 429): slow");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/images/edits");
  auto type = requests[0].header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  const auto& body = requests[0].body;
  EXPECT_NE(body.find("name=\"image[]\"; filename=\"input-0.png\"\r\nContent-Type: image/png\r\n\r\nPNG\r\n"), std::string::npos);
  EXPECT_NE(body.find("filename=\"input-1.jpg\""), std::string::npos);
  EXPECT_EQ(body.find("name=\"user\""), std::string::npos);
}

TEST_F(OpenAiImagesTest, RefusedOptions) {
  // Builds a request that is valid apart from the one change passed in, so a refusal can be traced
  // to that change.
  auto with = [](auto change) {
    media::MediaGenerationRequest r;
    r.prompt = "p";
    change(r);
    return r;
  };
  // The expected texts are prefixes, so the list of known models may grow without breaking the
  // first case. The partial_images case uses 0 to show that setting the field is enough to be
  // refused, whatever its value.
  const std::pair<media::MediaGenerationRequest, std::string> cases[] = {
      {with([](auto& r) { r.model = "nope"; }), "unknown OpenAI image model \"nope\"; known models: "},
      {with([](auto& r) { r.output_format = "JPEG"; }), "output format \"JPEG\" is not supported by OpenAI image models; use png, jpeg, or webp"},
      {with([](auto& r) { r.partial_images = 0; }), "partial image streaming is not supported by the Kelvo OpenAI image provider yet"},
      {with([](auto& r) { r.provider_options = Json{{"seed", 1}}; }), "unsupported OpenAI providerOptions key \"seed\"; supported keys: user"},
      {with([](auto& r) { r.action = media::ImageGenerationAction::Edit; }), "OpenAI image edits require at least one input image"},
      {with([](auto& r) { r.input_images = {{"!!!", "image/png"}}; }), "input image 0 is not valid base64"},
  };
  for (const auto& [request, prefix] : cases) {
    auto out = run(request);
    EXPECT_TRUE(out.error.starts_with(prefix)) << out.error;
  }
  EXPECT_TRUE(run(with([](auto&) {}), std::nullopt).error.starts_with("OpenAI image generation API key is missing"));
  // The refusals above, including the missing key, must all happen before a connection is used.
  // This has to be checked before the 403 case, which does send a request.
  EXPECT_EQ(server.request_count(), 0u);
  // The body is not JSON, and the expected message quotes nothing from it: for this status a fixed
  // hint is given.
  server.enqueue(ScriptedResponse::text(403, "whatever"));
  EXPECT_EQ(run(with([](auto&) {})).error,
            "OpenAI image generation authentication failed (status 403); check OPENAI_API_KEY and organization verification");
  // A plus sign before a number is accepted, while text that is not a size, such as "auto", gives
  // no value instead of an error.
  EXPECT_EQ(parse_dimensions("1536x+1024"), (media::MediaDimensions{1536, 1024}));
  EXPECT_FALSE(parse_dimensions("auto"));
}

}  // namespace
