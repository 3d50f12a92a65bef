// "providers/list" and "providers/select".
#include <gtest/gtest.h>

#include "handlers_test_support.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
using kelvo_base::to_json_string;
using kelvo_api::inference_request::ProviderAuthType;

// Makes the metadata for one scripted provider. The `engine_view` flag becomes the engine's own
// answer on whether it is signed in, which the server may overrule. The label "API key" is set for
// each auth type but None, so the OAuth provider carries it too.
ie::InferenceEngineMetadata meta(std::string name, std::int32_t sort, ProviderAuthType auth = ProviderAuthType::None,
                                 bool engine_view = true) {
  ie::InferenceEngineMetadata m;
  m.display_name = std::move(name);
  m.sort_order = sort;
  m.auth_type = auth;
  m.authenticated = engine_view;
  if (auth != ProviderAuthType::None) m.auth_label = "API key";
  return m;
}

class ProvidersTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    using Models = std::vector<ie::ModelDescriptor>;
    // The ids "b", "abc" and "ab" share sort order 5 and are registered out of alphabetical order,
    // so the listing test can tell sorting from registration order. "zed" comes later with sort
    // order 1 and must still be listed first.
    engines_ = {
        std::make_shared<ModelEngine>("b", Models{model("b1")}, meta("b", 5)),
        std::make_shared<ModelEngine>("abc", Models{}, meta("abc", 5), /*listing_fails=*/true),
        std::make_shared<ModelEngine>("ab", Models{model("ab1")}, meta("ab", 5)),
        std::make_shared<ModelEngine>("zed", Models{model("z1")}, meta("zed", 1)),
        // API-key providers: the config table decides, else the engine.
        std::make_shared<ModelEngine>("anthropic", Models{}, meta("Anthropic", 9, ProviderAuthType::ApiKey, true)),
        std::make_shared<ModelEngine>("openai", Models{}, meta("OpenAI", 9, ProviderAuthType::ApiKey, false)),
        std::make_shared<ModelEngine>("gemini", Models{}, meta("Gemini", 9, ProviderAuthType::ApiKey, false)),
        std::make_shared<ModelEngine>("sso", Models{}, meta("SSO", 9, ProviderAuthType::OAuth, true)),
    };
    settings_.provider = "b";
    settings_.model = "b1";
    // Must be written after the base SetUp, which picks `dir_`. One table names an environment
    // variable and the other holds a key directly; gemini and sso get no table.
    write_file(dir_ / "config" / "config.toml",
               "[providers.anthropic]\napi_key_env = \"KELVO_TEST_SURELY_UNSET\"\n\n"
               "[providers.openai]\napi_key = \"sk-test\"\n");
    ::unsetenv("KELVO_TEST_SURELY_UNSET");
    start();
  }
};

TEST_F(ProvidersTest, ListsProvidersInOrderWithTheirSignInState) {
  auto result = call("providers/list", std::nullopt).at("result");
  EXPECT_EQ(result.at("active_backend"), Json("kelvo"));
  EXPECT_EQ(result.at("active_provider"), Json("b"));
  EXPECT_EQ(result.at("active_model"), Json("b1"));
  EXPECT_EQ(result.at("active_reasoning"), Json("none"));
  EXPECT_EQ(result.at("selectionMode").at("type"), Json("manual"));
  EXPECT_EQ(result.at("routingOptions"), Json::array());
  // Ids are collected in reply order for the sorting check, while the sign-in state goes into a
  // map so that it can be checked by id.
  std::vector<std::string> order;
  std::map<std::string, std::string> auth;
  for (const auto& p : result.at("providers").get_array()) {
    const std::string id = p.at("id").get_string();
    order.push_back(id);
    // Serialized JSON keeps null apart from a string: no detail reads `true,null`, a label reads
    // `false,"API key"`.
    auth[id] = to_json_string(p.at("authenticated")) + "," + to_json_string(p.at("auth_detail"));
  }
  // Sort order decides first: 1 for zed, 5 for the next three, 9 for the rest. Ties come out
  // alphabetically, so "ab" precedes "abc" and "b".
  EXPECT_EQ(order, (std::vector<std::string>{"zed", "ab", "abc", "b", "anthropic",
                                             "gemini", "openai", "sso"}));
  EXPECT_EQ(auth["zed"], "true,null");
  EXPECT_EQ(auth["anthropic"], "false,\"API key\"");  // its variable is not set, whatever the engine thinks
  EXPECT_EQ(auth["openai"], "true,\"API key\"");      // the table holds a key
  EXPECT_EQ(auth["gemini"], "false,\"API key\"");     // no table: the engine's own view
  EXPECT_EQ(auth["sso"], "false,\"API key\"");        // an unknown sign-in is never authenticated

  const auto& zed = result.at("providers").get_array().front();
  // The whole text is compared, so key order and the keys sent as null are pinned as well. Only
  // streaming is true because ModelEngine switches on nothing else.
  EXPECT_EQ(to_json_string(zed),
            R"({"id":"zed","name":"zed","description":null,"auth_type":"none","auth_label":null,"authenticated":true,)"
            R"("auth_detail":null,"recommended":false,"sort_order":1,"capabilities":{"streaming":true,"tool_calls":false,)"
            R"("parallel_tool_calls":false,"reasoning_summaries":false,"structured_output":false,"image_input":false,)"
            R"("prompt_cache":false,"provider_metadata":false,"tool_search":false},)"
            R"("models":[{"id":"z1","name":"z1 name","context_window":null}]})");
  // Index 2 is "abc". An engine whose listing throws stays in the reply with an empty model list,
  // and the other providers are unaffected.
  EXPECT_EQ(result.at("providers").get_array()[2].at("models"), Json::array());  // its listing failed
}

TEST_F(ProvidersTest, SelectActsOnTheDefaultUnlessGivenASnakeCaseThreadId) {
  auto chosen = call("providers/select", R"({"provider":"zed","model":"z1"})").at("result");
  EXPECT_EQ(to_json_string(chosen),
            R"({"backend":"kelvo","provider":"zed","model":"z1","reasoning":"none","modelProfile":"z1"})");
  EXPECT_EQ(server_->runtime()->config().provider, "zed");

  // Started while the default is zed/z1 and without naming a model, so the thread begins on that
  // profile.
  const std::string thread = new_thread();
  // "threadId" is not this record's key: the default changes again.
  auto camel = call("providers/select", R"({"provider":"ab","model":"ab1","threadId":")" + thread + "\"}");
  EXPECT_EQ(camel.at("result").find("modelSwitchSummary"), nullptr);
  EXPECT_EQ(server_->runtime()->config().provider, "ab");

  // The summary names zed/z1 as the previous profile although the default has moved on to ab/ab1:
  // the thread kept its own selection.
  auto threaded = call("providers/select", R"({"provider":"b","model":"b1","thread_id":")" + thread + "\"}");
  EXPECT_EQ(threaded.at("result").at("modelSwitchSummary"),
            Json("Model switch summary: previous profile kelvo/zed/z1. Current profile kelvo/b/b1."));
  // A threaded choice changes the cached thread only; the default stays where the camel-case call
  // left it.
  EXPECT_EQ(server_->runtime()->config().provider, "ab");
  EXPECT_EQ(server_->cached_thread(thread)->model_provider, "b");

  // The provider field also accepts a full model reference. This one already names z1, so the
  // separate model z2 contradicts it and the call is refused.
  EXPECT_EQ(error_message(call("providers/select", R"({"provider":"kelvo/zed/z1","model":"z2"})")),
            "Invalid params: model z2 conflicts with model reference kelvo/zed/z1");
}

}  // namespace
}  // namespace kelvo_app_server::testing
