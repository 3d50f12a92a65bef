// The provider/model/extension and automation/workflow/roadmap method
// tables: every method answers (never "Method not found"), params kinds
// behave as their rows say, and rows without a service answer its absence.
#include <gtest/gtest.h>

#include "handlers_test_support.hpp"
#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

class MethodTableTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    start();
  }
};

constexpr std::string_view kMethods[] = {
    "providers/list", "providers/configure", "providers/clear", "providers/select", "model/list", "model/select",
    "inference/routing/metrics", "inference/routing/status", "speech/providers/list",
    "speech/synthesis/providers/list", "speech/synthesize", "speech/transcribe", "commands/list", "commands/expand",
    "commands/run", "skills/list", "skills/read", "skills/setEnabled", "skills/setExposure", "media/list",
    "media/read", "media/thumbnail", "media/delete", "media/attachToTurn", "media/image/providers/list",
    "media/image/generate", "artifact/list", "artifact/read", "artifact/grep", "artifact/tail", "artifact/delete",
    "memory/list", "memory/read", "memory/save", "memory/update", "memory/delete", "memory/query",
    "memory/provider/list", "memory/provider/set", "memory/recall/preview", "extensions/list", "discovery/groups",
    "discovery/search", "discovery/read", "discovery/refresh", "discovery/promote", "discovery/promoted/list",
    "discovery/promoted/clear", "marketplaces/list", "marketplaces/install_default", "marketplaces/add",
    "marketplaces/remove", "marketplaces/refresh", "marketplaces/search", "marketplaces/plugin",
    "plugins/preview_install", "plugins/install", "plugins/install_all_variants", "plugins/list_installed",
    "plugins/disable", "plugins/uninstall", "packages/list", "packages/install", "packages/remove",
    "packages/update", "packages/sync", "packages/set_enabled", "packages/approve_extensions",
    "packages/set_filters", "chrome/status", "chrome/enable", "chrome/disable", "chrome/setMode",
    "chrome/reconnect", "chrome/browsers/list", "chrome/tabs/list", "chrome/tabs/activate", "chrome/tabs/navigate",
    "chrome/tabs/open", "chrome/tabs/close", "chrome/tabs/group", "chrome/page/getText", "chrome/debug/attach",
    "chrome/debug/detach", "chrome/recording/start", "chrome/recording/stop", "chrome/page/snapshot",
    "chrome/page/action", "chrome/debug/console", "chrome/debug/network", "chrome/permissions/list",
    "chrome/permissions/update", "auth/codex/login", "auth/codex/status", "auth/codex/logout",
    "auth/supergrok/login", "auth/supergrok/status", "auth/supergrok/logout", "automations/list",
    "automations/create", "automations/update", "automations/delete", "automations/runNow", "automations/runs",
    "automations/cancelRun", "automations/status", "eval/reports/list", "eval/report/read", "forks/providers/list",
    "forks/list", "forks/create", "forks/remove", "stats/summary", "stats/tools", "stats/tokens", "stats/sessions",
    "stats/backfill", "stats/export", "knowledge/list", "knowledge/read", "knowledge/save", "knowledge/update",
    "knowledge/delete", "knowledge/search", "knowledge/links/set", "knowledge/revisions/list", "index/status",
    "index/rebuild", "index/search", "index/readChunk", "index/proofs/list", "search_index/status",
    "search_index/warmup", "search_index/rebuild", "search_index/clear", "retrieval/recommendations",
    "retrieval/metrics", "retrieval/promoted", "workflow/scan", "workflow/preview", "workflow/enable",
    "workflow/ignore", "workflow/refresh", "workflow/remove", "workflows/plan", "workflows/approve",
    "workflows/list", "workflows/get", "workflows/pause", "workflows/resume", "workflows/stop",
    "workflows/restartAgent", "workflows/save", "workflows/scripts/list", "workflows/scripts/read",
    "workflows/scripts/delete", "roadmap/list", "roadmap/read", "roadmap/create", "roadmap/patch",
    "roadmap/task/update", "roadmap/validate", "roadmap/thread/list", "roadmap/thread/spawn",
    "roadmap/thread/attach", "thread/attach", "thread/roadmap/open",
};

TEST(MethodTable, EveryMethodOfBothTablesIsRegisteredOnce) {
  const RpcRouter& router = default_router();
  for (auto method : kMethods) EXPECT_TRUE(router.contains(method)) << method;
  // A second registration of any of them would have stopped the process
  // while the table was built; here the same for a fresh table.
  EXPECT_DEATH(
      {
        RpcRouter table = build_router();
        register_no_params(table, "model/list", &AppServer::handle_model_list);
      },
      "duplicate JSON-RPC handler registered for method 'model/list'");
}

TEST_F(MethodTableTest, NoParamsRowsIgnoreWhateverParamsCome) {
  for (const std::string method : {"providers/list", "automations/status", "extensions/list"}) {
    const Json plain = call(method, std::nullopt);
    for (const std::string params : {"[1,2,3]", "\"text\"", "null", "{}"}) {
      EXPECT_EQ(kelvo_base::to_json_string(call(method, params)), kelvo_base::to_json_string(plain))
          << method << " " << params;
    }
  }
}

TEST_F(MethodTableTest, TypedAndDefaultRowsCheckParamsBeforeTheService) {
  struct Case {
    std::string method;
    std::optional<std::string> params;
    std::string message;
  };
  const Case cases[] = {
      {"model/select", std::nullopt, "Missing params"},
      {"automations/runs", std::nullopt, "Missing params"},
      {"roadmap/read", std::nullopt, "Missing params"},
      // Absent params are {}: a record without a required member decodes.
      {"memory/list", std::nullopt, "No memory store is registered"},
      // A default row takes absent params as its defaults, and then answers.
      {"automations/list", R"("x")", "Invalid params: invalid type: string \"x\", expected struct AutomationsListParams"},
      {"roadmap/read", R"({"path":"../x.md"})", "Invalid params: plan must resolve under roadmap/*.md"},
      {"roadmap/patch", R"({"path":"roadmap/x.txt","oldText":"","newText":""})",
       "Invalid params: plan must resolve under roadmap/*.md"},
      {"memory/list", "{}", "No memory store is registered"},
      {"chrome/tabs/navigate", R"({"url":"https://example.com"})", "no Chrome extension is connected"},
      {"speech/transcribe", R"({"audio":{"mimeType":"audio/wav","bytesBase64":""}})",
       "no speech providers are installed"},
  };
  for (const auto& c : cases) {
    const Json response = call(c.method, c.params);
    EXPECT_EQ(error_message(response), c.message) << c.method;
    // The service-absence answers carry no data object.
    if (const auto* error = response.find("error"); error && c.message != "Missing params") {
      EXPECT_EQ(error->find("data"), nullptr) << c.method;
    }
  }
  // Params that are there but null (the request reader takes a null member
  // for no params, so this goes to the table directly).
  for (const std::string method : {"model/select", "automations/list", "roadmap/read", "memory/save"}) {
    auto outcome = loop_.block_on(default_router().dispatch(*server_, method, Json(nullptr)));
    ASSERT_TRUE(std::holds_alternative<JsonRpcError>(outcome)) << method;
    EXPECT_TRUE(std::get<JsonRpcError>(outcome).message.starts_with("Invalid params: invalid type: null, expected "))
        << method << ": " << std::get<JsonRpcError>(outcome).message;
  }
  EXPECT_EQ(call("chrome/tabs/navigate", "{}").at("error").at("code"), Json(std::int64_t{-32602}));
  EXPECT_EQ(call("chrome/tabs/navigate", R"({"url":"x"})").at("error").at("code"), Json(std::int64_t{-32010}));
}

TEST_F(MethodTableTest, EmptyServiceListsAnswerEmpty) {
  EXPECT_EQ(kelvo_base::to_json_string(call("extensions/list", std::nullopt).at("result")),
            R"({"extensions":[],"capability_statuses":{}})");
  EXPECT_EQ(kelvo_base::to_json_string(call("speech/providers/list", std::nullopt).at("result")), R"({"providers":[]})");
  EXPECT_EQ(kelvo_base::to_json_string(call("chrome/browsers/list", std::nullopt).at("result")), R"({"browsers":[]})");
  EXPECT_EQ(error_message(call("speech/synthesize", R"({"provider":"x\"y","text":"hi"})")),
            "unknown speech synthesis provider \"x\\\"y\"");
}

}  // namespace
}  // namespace kelvo_app_server::testing
