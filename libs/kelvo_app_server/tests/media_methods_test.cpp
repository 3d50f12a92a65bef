// The media methods through the server with the offline "fake" generator:
// generation checks and events, the stored artifacts' listing, reading,
// attaching and deleting.
#include <gtest/gtest.h>

#include "handlers_test_support.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

// Fixture that fills in the engine and the media limits first and calls start() last, so the
// server comes up with them. The provider and model settings both name the "mock" engine pushed
// here; the images come from the separate "fake" provider that the requests name themselves.
class MediaMethodsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    // Two is small enough to cross in a short request: three input artifacts go over it, and a
    // count of 0 falls below the range, which the refusal prints as 1..=2.
    settings_.media_generation.max_outputs = 2;
    settings_.media_generation.max_input_images = 2;
    start();
  }
  // The kinds of the runtime events published so far.
  std::vector<std::string> kinds(kelvo_api::events::EventReceiver& events) {
    std::vector<std::string> out;
    // Reading drains the receiver, so a second call returns only what was published after the
    // first. Kinds outside "media/" are dropped, which lets the tests compare whole lists exactly.
    for (auto got = events.try_recv(); got.has_value(); got = events.try_recv()) {
      const std::string kind(std::move(got).value().event.kind());
      if (kind.starts_with("media/")) out.push_back(kind);
    }
    return out;
  }
};

// Each table row breaks one rule and keeps the others, so the message tells which check answered.
// No artifact a, b or c exists, yet the reply is about their number: the limit is checked before
// they are looked up.
TEST_F(MediaMethodsTest, GenerationChecksComeBeforeAnyGenerator) {
  struct Case {
    std::string params;
    std::string message;
  };
  const Case cases[] = {
      {R"({"prompt":"   ","provider":"fake"})", "image generation requires a non-empty prompt"},
      {R"({"prompt":"p","provider":"fake","count":0})", "requested 0 outputs; configured limit is 1..=2"},
      {R"({"prompt":"p","provider":"fake","inputArtifacts":["a","b","c"]})",
       "requested 3 input images; configured limit is 2"},
      {R"({"prompt":"p","provider":"fake","action":"edit"})",
       "the edit action requires at least one input artifact or inline input image"},
      {R"({"prompt":"p","provider":"none"})", "image provider \"none\" is not available; installed providers: fake"},
  };
  for (const auto& c : cases) {
    const Json response = call("media/image/generate", c.params);
    EXPECT_EQ(error_message(response), c.message) << c.params;
    EXPECT_EQ(response.at("error").at("code"), Json(std::int64_t{-32000})) << c.params;
  }
  EXPECT_TRUE(error_message(call("media/image/generate", R"({"prompt":"p"})")).starts_with("No default image provider."));
  // Six refused requests must leave nothing in the store.
  EXPECT_EQ(call("media/list", "{}").at("result").at("artifacts").get_array().size(), 0u);
}

TEST_F(MediaMethodsTest, GeneratedImagesAreAnnouncedStoredAndAttachable) {
  // Subscribed before the request, since the events are published while it runs.
  auto events = server_->subscribe_events();
  const Json generated = call("media/image/generate", R"({"prompt":"a cat","provider":"fake","count":2,"threadId":"t9"})");
  ASSERT_EQ(generated.find("error"), nullptr) << kelvo_base::to_json_string(generated);
  const auto& outputs = generated.at("result").at("response").at("outputs").get_array();
  ASSERT_EQ(outputs.size(), 2u);
  // The order is fixed per output: an artifact is created, then its preview is ready, before the
  // next output starts. This call also empties the receiver for the check after the delete.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"media/artifactCreated", "media/previewReady",
                                                     "media/artifactCreated", "media/previewReady"}));

  const std::string id = outputs[0].at("artifact").at("id").get_string();
  EXPECT_EQ(call("media/list", "{}").at("result").at("artifacts").get_array().size(), 2u);
  EXPECT_EQ(call("media/list", R"({"kind":"video"})").at("result").at("artifacts").get_array().size(), 0u);
  const Json read = call("media/read", R"({"artifactId":")" + id + R"("})");
  EXPECT_FALSE(read.at("result").at("bytesBase64").get_string().empty());
  EXPECT_TRUE(error_message(call("media/read", R"({"artifactId":")" + id + R"(","maxBytes":1})"))
                  .find("over read limit 1") != std::string::npos);
  const Json attached = call("media/attachToTurn", R"({"artifactId":")" + id + R"("})").at("result");
  EXPECT_TRUE(attached.at("attachment").at("dataUrl").get_string().starts_with("data:image/png;base64,"));
  EXPECT_EQ(attached.at("image").at("image_url"), attached.at("attachment").at("dataUrl"));
  EXPECT_EQ(call("media/thumbnail", R"({"artifactId":")" + id + R"("})").at("result").at("preview").at("artifactId"),
            Json(id));

  EXPECT_EQ(kelvo_base::to_json_string(call("media/delete", R"({"artifactId":")" + id + R"("})").at("result")),
            R"({"deleted":true})");
  // One entry only: listing, reading, attaching and the thumbnail published no media event since
  // the last drain.
  EXPECT_EQ(kinds(events), std::vector<std::string>{"media/artifactDeleted"});
  // A second delete of the same id is an error, not {"deleted":false}, and it announces nothing.
  EXPECT_EQ(call("media/delete", R"({"artifactId":")" + id + R"("})").at("error").at("code"),
            Json(std::int64_t{-32000}));
  EXPECT_TRUE(kinds(events).empty());

  const Json providers = call("media/image/providers/list", std::nullopt).at("result");
  // With "fake" installed but not chosen, the default stays empty, which is why the request
  // without a provider was refused above.
  EXPECT_EQ(providers.at("defaultProvider").get_string(), "");
  EXPECT_EQ(providers.at("providers").get_array()[0].at("id").get_string(), "fake");
}

}  // namespace
}  // namespace kelvo_app_server::testing
