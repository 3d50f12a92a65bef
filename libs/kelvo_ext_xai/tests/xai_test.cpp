#include <gtest/gtest.h>

#include <filesystem>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_ext_xai/kelvo_ext_xai.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace kelvo_ext_xai {
namespace {

using kelvo_api::inference_request::AgentInferenceRequest;
using kelvo_fake_model_server::FakeModelServer;
namespace tr = kelvo_api::transcript;

using kelvo_fake_model_server::capability_ids;

std::vector<std::string> provided(const kelvo_api::extension::ExtensionManifest& manifest) {
  std::vector<std::string> ids;
  for (const auto& p : manifest.provides) ids.push_back(p.id);
  return ids;
}

std::vector<std::shared_ptr<const kelvo_api::inference_engine::InferenceEngine>> installed(const XaiExtension& ext) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(ext);
  auto registry = std::move(builder).build();
  return {registry->services().inference_engines.begin(), registry->services().inference_engines.end()};
}

TEST(XaiExtensionTest, TheApiKeyProviderOnlyWhenEnabled) {
  XaiExtension disabled(std::nullopt);
  auto manifest = disabled.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-xai");
  EXPECT_EQ(manifest.name, "xAI Grok Providers");
  EXPECT_EQ(manifest.description, "xAI API-key and SuperGrok OAuth provider surfaces");
  EXPECT_EQ(provided(manifest), std::vector<std::string>{"supergrok"});
  EXPECT_EQ(capability_ids(manifest), std::vector<std::string>{"network.api.x.ai"});
  auto engines = installed(disabled);
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]->id(), "supergrok");

  // Enabled without a key: still registered, still asks for the secret.
  XaiExtension keyless(XaiApiKeyProvider{});
  EXPECT_EQ(provided(keyless.manifest()), (std::vector<std::string>{"supergrok", "xai"}));
  EXPECT_EQ(capability_ids(keyless.manifest()),
            (std::vector<std::string>{"network.api.x.ai", "secret.read.XAI_API_KEY"}));
  engines = installed(keyless);
  ASSERT_EQ(engines.size(), 2u);
  auto xai = std::dynamic_pointer_cast<const kelvo_ext_openai_responses::OpenAiResponsesEngine>(engines[1]);
  ASSERT_NE(xai, nullptr);
  EXPECT_EQ(xai->fields().provider_id, "xai");
  EXPECT_EQ(xai->fields().base_url, "https://api.x.ai/v1");
  EXPECT_FALSE(xai->fields().api_key.has_value());

  engines = installed(XaiExtension(XaiApiKeyProvider{"xai-key", "http://127.0.0.1:9/v1/"}));
  xai = std::dynamic_pointer_cast<const kelvo_ext_openai_responses::OpenAiResponsesEngine>(engines[1]);
  EXPECT_EQ(xai->fields().base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(xai->fields().api_key, "xai-key");
}

class SuperGrokEngineTest : public ::testing::Test {
 protected:
  SuperGrokEngineOptions options() {
    SuperGrokEngineOptions o;
    o.auth.auth_dir = scratch.path() / "auth";
    o.auth.issuer = "https://auth.invalid";  // never reached: tokens are fresh or absent
    o.base_url = server.base_url() + "/v1";
    return o;
  }
  void sign_in() {
    kelvo_supergrok_auth::Tokens t;
    t.refresh = "rt";
    t.access = "sg-access";
    t.expires = kelvo_codex_now() + 3'600'000;
    kelvo_supergrok_auth::Store(scratch.path() / "auth").save(t);
  }
  static std::int64_t kelvo_codex_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string turn(const SuperGrokEngine& engine) {
    return runtime.block_on([&]() -> kelvo_base::Task<std::string> {
      try {
        AgentInferenceRequest r;
        r.model.provider = "supergrok";
        r.model.model = "grok-4.6";
        r.transcript.push_back(tr::UserMessage{"hi", {}});
        kelvo_api::inference_engine::InferenceTurnContext context;
        auto stream = co_await engine.stream_turn(std::move(context), std::move(r));
        std::string text;
        const auto take = [&](const kelvo_api::inference_events::InferenceEvent& e) {
          if (auto* delta = std::get_if<kelvo_api::inference_events::MessageDelta>(&e)) text += delta->text;
        };
        // Events already decoded are handed out without a read, as a round takes them.
        while (auto e = co_await stream->next()) {
          take(*e);
          while (auto ready = stream->take_ready()) {
            take(*ready);
            ++ready_events;
          }
        }
        co_return text;
      } catch (const std::exception& e) {
        co_return std::string("error: ") + e.what();
      }
    }());
  }
  std::size_t ready_events = 0;  // taken by take_ready() in the turns so far
  kelvo_base::testing::TempDir scratch;
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
};

TEST_F(SuperGrokEngineTest, WithoutASignInNothingIsSent) {
  SuperGrokEngine engine(options());
  EXPECT_EQ(turn(engine), "error: supergrok auth is missing; run `kelvo auth login supergrok`");
  const auto models = runtime.block_on(engine.list_models("supergrok"));
  EXPECT_EQ(models.size(), kelvo_api::catalog::models_for_provider("supergrok", false).size());
  kelvo_api::inference_engine::InferenceTurnContext context;
  AgentInferenceRequest request;
  EXPECT_FALSE(runtime.block_on(engine.compact_turn(std::move(context), std::move(request))).has_value());
  EXPECT_TRUE(server.requests().empty());
  const auto metadata = engine.metadata();
  EXPECT_EQ(metadata.display_name, "SuperGrok");
  EXPECT_EQ(metadata.sort_order, 55);
  EXPECT_EQ(metadata.auth_type, kelvo_api::inference_engine::ProviderAuthType::OAuth);
  EXPECT_FALSE(metadata.authenticated);
  EXPECT_FALSE(engine.capabilities().tool_search);
  EXPECT_TRUE(engine.capabilities().image_input);
}

TEST_F(SuperGrokEngineTest, ASignedInTurnUsesTheAccessTokenOnTheXaiDialect) {
  sign_in();
  SuperGrokEngine engine(options());
  EXPECT_TRUE(engine.metadata().authenticated);
  server.enqueue(kelvo_fake_model_server::responses_text("hello from grok"));
  EXPECT_EQ(turn(engine), "hello from grok");
  EXPECT_GT(ready_events, 0u);  // the one body's events came decoded together
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sg-access");
}

}  // namespace
}  // namespace kelvo_ext_xai
