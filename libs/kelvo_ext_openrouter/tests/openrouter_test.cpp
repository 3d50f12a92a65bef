/*
 * Checks the OpenRouter extension from its manifest down to the HTTP request it causes. The first
 * two tests inspect the manifest, the registry and the engine's fields without any server. The
 * last two run a whole turn through run_turn against a local fake model server and then look at
 * what the server received.
 */
#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_ext_openrouter/kelvo_ext_openrouter.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_openrouter;
using kelvo_api::inference_request::AgentInferenceRequest;
using kelvo_fake_model_server::FakeModelServer;
namespace tr = kelvo_api::transcript;

using kelvo_fake_model_server::capability_ids;

// The same extension is checked with and without a key: the network capability is present both
// times, and the secret capability joins it only when a key is set.
TEST(OpenRouterExtensionTest, ManifestAsksForTheSecretOnlyWithAKey) {
  OpenRouterExtension keyless(OpenRouterSettings{});
  auto manifest = keyless.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-openrouter-provider");
  EXPECT_EQ(manifest.name, "OpenRouter Provider");
  EXPECT_EQ(manifest.description, "OpenRouter API key provider");
  ASSERT_EQ(manifest.provides.size(), 1u);
  EXPECT_EQ(manifest.provides[0].id, "openrouter");
  EXPECT_EQ(capability_ids(manifest), std::vector<std::string>{"network.openrouter.ai"});

  OpenRouterSettings keyed;
  keyed.api_key = "sk-or";
  EXPECT_EQ(capability_ids(OpenRouterExtension(keyed).manifest()),
            (std::vector<std::string>{"network.openrouter.ai", "secret.read.OPENROUTER_API_KEY"}));

  // Keyless, the engine is still registered.
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(keyless);
  // build consumes the builder, so the registry is read only after install has run.
  auto registry = std::move(builder).build();
  ASSERT_EQ(registry->services().inference_engines.size(), 1u);
  EXPECT_EQ(registry->services().inference_engines[0]->id(), "openrouter");
}

TEST(OpenRouterExtensionTest, EngineFieldsFromSettings) {
  struct Case {
    std::optional<std::string> base_url, referrer, title;
    std::string want_base;
    std::vector<std::pair<std::string, std::string>> want_headers;
  };
  // The rows cover unset values, a blank referrer that yields no header, values with spaces around
  // them, and base URLs with one or two trailing slashes. The header lists are compared in order,
  // so the referrer has to come before the title.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "https://openrouter.ai/api/v1", {}},
      {"http://x/v1//", "   ", " My App ", "http://x/v1", {{"X-Title", "My App"}}},
      {"http://x/", " https://r.example ", "T", "http://x", {{"HTTP-Referer", "https://r.example"}, {"X-Title", "T"}}},
  };
  for (const Case& c : cases) {
    OpenRouterSettings settings;
    settings.base_url = c.base_url;
    settings.referrer = c.referrer;
    settings.title = c.title;
    const auto engine = OpenRouterExtension(settings).engine();
    const auto& f = engine->fields();
    EXPECT_EQ(f.provider_id, "openrouter");
    EXPECT_EQ(f.display_name, "OpenRouter");
    EXPECT_EQ(f.base_url, c.want_base);
    EXPECT_EQ(f.extra_headers, c.want_headers);
    EXPECT_TRUE(f.refreshes_models);
    // No case sets a key, so the engine must not make one up.
    EXPECT_FALSE(f.api_key.has_value());
    EXPECT_FALSE(f.service_tier.has_value());
  }
}

// Runs one turn to its end and returns the text of the exception that stopped it, or an empty
// string on success. The engine is taken by value, so the coroutine shares ownership of it while
// suspended.
kelvo_base::Task<std::string> run_turn(std::shared_ptr<kelvo_ext_openai_responses::OpenAiResponsesEngine> engine) {
  std::string error;
  try {
    AgentInferenceRequest r;
    r.model.provider = "openrouter";
    r.model.model = "x-ai/grok-4.6";
    r.transcript.push_back(tr::UserMessage{"hi", {}});
    kelvo_api::inference_engine::InferenceTurnContext context;
    auto stream = co_await engine->stream_turn(std::move(context), std::move(r));
    // The events themselves are ignored, but the stream must be drained: a failure can also
    // surface while reading, after stream_turn has returned.
    while (co_await stream->next()) {
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return error;
}

TEST(OpenRouterExtensionTest, TurnCarriesAttributionHeadersAndRouting) {
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
  // The answer is queued before the turn starts, so the server has it ready when the request
  // arrives.
  server.enqueue(kelvo_fake_model_server::responses_text("hello"));
  OpenRouterSettings settings;
  settings.api_key = "sk-or-test";
  // The trailing slash is deliberate: the expected target "/api/v1/responses" shows that it is
  // removed before the path is joined on.
  settings.base_url = server.base_url() + "/api/v1/";
  settings.referrer = "https://kelvo.example";
  settings.title = "Kelvo";
  settings.routing = kelvo_ext_openai_responses::OpenRouterRouting::from_config(
      kelvo_base::parse_json(R"({"order":["groq"]})"), {}, std::nullopt);
  EXPECT_EQ(runtime.block_on(run_turn(OpenRouterExtension(settings).engine())), "");
  auto requests = server.requests();
  // Exactly one request means that the turn was neither retried nor preceded by another call to
  // this server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-or-test");
  EXPECT_EQ(requests[0].header("HTTP-Referer"), "https://kelvo.example");
  EXPECT_EQ(requests[0].header("X-Title"), "Kelvo");
  const kelvo_base::Json body = requests[0].json();
  const auto* provider = body.find("provider");
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(kelvo_base::to_json_string(*provider->find("order")), R"(["groq"])");
}

// The missing key has to be noticed before anything goes out. No answer is queued, and the empty
// request list proves that the error came from the engine and not from the server.
TEST(OpenRouterExtensionTest, KeylessTurnFailsWithTheMissingKeyMessageAndSendsNothing) {
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
  OpenRouterSettings settings;
  settings.base_url = server.base_url();
  const std::string error = runtime.block_on(run_turn(OpenRouterExtension(settings).engine()));
  EXPECT_NE(error.find("OpenRouter API key is missing"), std::string::npos) << error;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
