// Settings and provider keys through the in-process client: the running
// value changes first; config.toml (in the scratch folder) is written only
// with settings persistence on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kelvo_app_server/settings_switches.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

class SettingsTest : public AppServerTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, and `dir_` is used only after it. The final 1 lets setenv
    // replace a value inherited from the environment, so a developer's own configuration folder is
    // not written to.
    AppServerTest::SetUp();
    ::setenv("KELVO_CONFIG_DIR", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KELVO_CONFIG_DIR");
    // The switch is reached without a server object, so a value of false left by a test would
    // outlast its server. It is put back to true for the tests that follow in the same process.
    search_index_switch().store(true);
    AppServerTest::TearDown();
  }
  // Gives the raw answer, for checks on the exact text and for requests expected to fail; `result`
  // is for those that must succeed.
  std::string line(const std::string& method, const std::string& params) {
    return exchange(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  Json result(const std::string& method, const std::string& params) {
    auto response = call(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
    if (const Json* found = response.find("result")) return *found;
    // The fatal ASSERT macros cannot be used in a function that returns a value. The failure is
    // recorded with the full response, and the caller goes on with an empty object.
    ADD_FAILURE() << method << ": " << kelvo_base::to_json_string(response);
    return Json::object();
  }
  std::string config_text() {
    // If the file does not exist the stream fails to open and the returned text is empty, which is
    // how a test sees that nothing has been written.
    std::ifstream in(dir_ / "config" / "config.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SettingsTest, GetReportsTheRunningSettings) {
  auto got = result("settings/get", "{}");
  // Keys are collected in the order the object yields them and compared as a list, so moving a
  // setting fails the test just as adding or removing one does.
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.get_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_context_window", "web_search", "search_index", "shell",
                                            "default_backend", "default_provider", "default_model",
                                            "default_reasoning", "default_mode", "agent_swarm_mode", "ultra_mode",
                                            "file_backed_dynamic_context"}));
  EXPECT_TRUE(got.at("model_context_window").is_null());
  EXPECT_EQ(got.at("default_backend"), Json("kelvo"));
  EXPECT_EQ(got.at("default_provider"), Json("mock"));
  EXPECT_EQ(got.at("web_search").at("providers").size(), 5u);
  // With no external provider chosen the key is absent, not null.
  EXPECT_EQ(got.at("web_search").find("external_provider"), nullptr);
}

TEST_F(SettingsTest, ShellIsTrimmedAndWrittenBack) {
  // Two spaces are trimmed to nothing and count as a missing shell.
  EXPECT_EQ(line("settings/set_shell", R"({"shell":"  "})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: shell is required"}})");
  EXPECT_EQ(line("settings/set_shell", R"({"shell":" zsh "})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"shell":{"shell":"zsh","options":["zsh","bash"]}}})");
  // The running configuration has changed although persistence is still off, and the next check
  // shows that the file has not.
  EXPECT_EQ(server_->runtime()->config().command_shell, "zsh");
  EXPECT_EQ(config_text(), "") << "nothing is written without persistence";
  server_->set_settings_persistence(true);
  result("settings/set_shell", R"({"shell":"fish"})");
  EXPECT_NE(config_text().find("shell = \"fish\""), std::string::npos) << config_text();
  // The current shell leads the options without being listed twice. `zsh` was one of the two known
  // names and gave `zsh, bash`; `fish` is not, so it is put in front and makes three.
  EXPECT_EQ(kelvo_base::to_json_string(result("settings/get", "{}").at("shell")),
            R"({"shell":"fish","options":["fish","zsh","bash"]})");
}

TEST_F(SettingsTest, DefaultModeUsesTheConfigurationName) {
  server_->set_settings_persistence(true);
  // One mode has two spellings: the client sends and gets back `accept_all`, while the file stores
  // `accept_edits`. Code that compares the two must translate between them.
  EXPECT_EQ(kelvo_base::to_json_string(result("settings/set_default_mode", R"({"mode":"accept_all"})")),
            R"({"default_mode":"accept_all"})");
  EXPECT_EQ(server_->runtime()->config().policy_mode, kelvo_api::policy_mode::PolicyMode::AcceptAll);
  EXPECT_NE(config_text().find("default = \"accept_edits\""), std::string::npos) << config_text();
}

TEST_F(SettingsTest, WebSearchModeOrExternalProvider) {
  // A blank provider counts as none given, so the hosted mode is applied, and this works with
  // persistence off.
  auto live = result("settings/set_web_search", R"({"mode":"live","external_provider":"  "})");
  EXPECT_EQ(live.at("web_search").at("mode"), Json("live"));
  // A named provider is a different matter: choosing one needs persistence, so the request is
  // refused.
  auto refused = call(R"({"id":1,"method":"settings/set_web_search","params":{"mode":"disabled","external_provider":"tavily"}})");
  EXPECT_EQ(refused.at("error").at("message"), Json("web search provider persistence is disabled for this app-server"));
  server_->set_settings_persistence(true);
  // With persistence on, the name itself is checked.
  EXPECT_EQ(line("settings/set_web_search", R"({"mode":"disabled","external_provider":"nope"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: unknown web search provider: nope"}})");
  // When a provider is named, the `mode` in the same request is not applied: `disabled` is sent,
  // yet `live` from the first request remains.
  auto external = result("settings/set_web_search", R"({"mode":"disabled","external_provider":"tavily"})");
  EXPECT_EQ(external.at("web_search").at("mode"), Json("live")) << "the hosted mode is left alone";
  EXPECT_EQ(external.at("web_search").at("external_provider"), Json("tavily"));
  EXPECT_EQ(external.at("web_search").at("external_enabled"), Json(true));
}

TEST_F(SettingsTest, SwitchesAndTheContextWindow) {
  EXPECT_EQ(kelvo_base::to_json_string(result("settings/set_search_index", R"({"enabled":false})")),
            R"({"search_index":{"enabled":false}})");
  // Read back through a separate request, so the answer to the setter is not the only evidence.
  EXPECT_EQ(result("settings/get", "{}").at("search_index").at("enabled"), Json(false));
  EXPECT_EQ(kelvo_base::to_json_string(result("settings/set_file_backed_dynamic_context", R"({"enabled":false})")),
            R"({"enabled":false})");
  EXPECT_FALSE(server_->runtime()->config().file_backed_dynamic_context);

  // Zero is refused and is not a way to clear the window; that takes null, as shown below.
  EXPECT_EQ(line("settings/set_model_context_window", R"({"model_context_window":0})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"model_context_window must be positive","data":{"details":"model_context_window must be positive"}}})");
  server_->set_settings_persistence(true);
  auto set = result("settings/set_model_context_window", R"({"model_context_window":64000})");
  EXPECT_EQ(set.at("model_context_window"), Json(64000));
  // The answer names the file that was written, which must lie in the scratch folder set up by the
  // fixture.
  EXPECT_EQ(set.at("config_path"), Json((dir_ / "config" / "config.toml").string()));
  EXPECT_NE(config_text().find("model_context_window = 64000"), std::string::npos) << config_text();
  auto cleared = result("settings/set_model_context_window", R"({"model_context_window":null})");
  EXPECT_TRUE(cleared.at("model_context_window").is_null());
  // Clearing empties the optional in the running configuration; it does not store a zero.
  EXPECT_FALSE(server_->runtime()->config().model_context_window);
}

TEST_F(SettingsTest, ProviderKeysAreCheckedStoredAndNeverEchoed) {
  struct Case {
    const char* params;
    const char* error;
  };
  // The rows show the order of checks. With both values blank the provider is reported first, then
  // comes a blank key, then an unknown name. Only a request that passes these learns that
  // persistence is off, with code -32000 instead of -32602.
  const Case refusals[] = {
      {R"({"provider":" ","api_key":""})", R"({"code":-32602,"message":"Invalid params: provider is required"})"},
      {R"({"provider":"mock","api_key":"  "})", R"({"code":-32602,"message":"Invalid params: api_key is required"})"},
      {R"({"provider":"quom","api_key":"k"})", R"({"code":-32602,"message":"Invalid params: unknown provider \"quom\""})"},
      {R"({"provider":"mock","api_key":"sk-secret"})",
       R"({"code":-32000,"message":"provider API key persistence is disabled for this app-server","data":{"details":"provider API key persistence is disabled for this app-server"}})"},
  };
  for (const auto& c : refusals) {
    auto response = call(std::string(R"({"id":1,"method":"providers/configure","params":)") + c.params + "}");
    // The whole error object is compared, so a key repeated anywhere in it would fail the test.
    EXPECT_EQ(kelvo_base::to_json_string(response.at("error")), c.error) << c.params;
  }
  server_->set_settings_persistence(true);
  // The provider name is trimmed and lowercased, `  MOCK ` becoming `mock`, and the key loses its
  // surrounding spaces before it is stored. The answer only says that the provider is
  // authenticated.
  std::string stored = line("providers/configure", R"({"provider":"  MOCK ","api_key":" sk-secret "})");
  EXPECT_EQ(stored, R"({"jsonrpc":"2.0","id":1,"result":{"provider":"mock","authenticated":true}})");
  EXPECT_NE(config_text().find("api_key = \"sk-secret\""), std::string::npos);
  // Clearing accepts the name in another case as well, and must take the stored key out of the
  // file.
  EXPECT_EQ(line("providers/clear", R"({"provider":"Mock"})"), R"({"jsonrpc":"2.0","id":1,"result":{"provider":"mock"}})");
  EXPECT_EQ(config_text().find("sk-secret"), std::string::npos) << config_text();
  // Clearing is lenient where configuring is strict: a name that never had a key is answered with
  // success and echoed.
  EXPECT_EQ(line("providers/clear", R"({"provider":"never-had-one"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"provider":"never-had-one"}})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
