// The provider/model/extension and automation/workflow/roadmap method
// tables: every method answers (never "Method not found"), params kinds
// behave as their rows say, and rows without a service answer its absence.
#include <gtest/gtest.h>

#include "handlers_test_support.hpp"
#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

// Puts a started server behind each test, with one engine named "mock" that serves one model of
// the same name. None of the media, memory, speech or browser services are set up here, and the
// tests below count on that when they expect answers about an absent service or an empty list.
class MethodTableTest : public HandlersTest {
 protected:
  // The base set-up runs first, then the engine and the settings are filled in, and start() comes
  // last. Settings and engine name the same provider and model, "mock", so the selected provider
  // is one that an engine really offers. A test that needs other settings can't simply assign them
  // in its own body, because the server is already running by then.
  void SetUp() override {
    HandlersTest::SetUp();
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    start();
  }
};

// Names whose presence in the router is checked. The list mixes rows that take no params, rows
// with defaults and rows with required params, so it says nothing about how a method treats its
// params. A method that is added, renamed or dropped has to be changed here by hand.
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

// A plain TEST without the fixture is enough, since the table is only looked up and no method is
// dispatched. The death check builds its own table inside the statement, which gtest runs in a
// child process, so the duplicate registration ends that child and leaves the test process and the
// default router untouched. The expected text is a pattern matched against what the child writes
// to stderr, so rewording the message breaks this test.
TEST(MethodTable, EveryMethodOfBothTablesIsRegisteredOnce) {
  const RpcRouter& router = default_router();
  // EXPECT rather than ASSERT lets the loop go on after a missing name, so one run reports all the
  // absent methods, each by its name.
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

// The whole response is compared as text, not just its result, so a change in any member shows up,
// including an error that appears for one kind of params and not for another.
TEST_F(MethodTableTest, NoParamsRowsIgnoreWhateverParamsCome) {
  for (const std::string method : {"providers/list", "automations/status", "extensions/list"}) {
    // The answer without params is the yardstick for the four calls that follow. It is fetched
    // anew for each method, and these calls must not change any state that the same method
    // reports, or the texts would differ.
    const Json plain = call(method, std::nullopt);
    // Each string is JSON source that call() puts in as params: an array, a string, null and an
    // empty object. The escaped quotes belong to the JSON, so the second one is the string text
    // and not a bare word.
    for (const std::string params : {"[1,2,3]", "\"text\"", "null", "{}"}) {
      EXPECT_EQ(kelvo_base::to_json_string(call(method, params)), kelvo_base::to_json_string(plain))
          << method << " " << params;
    }
  }
}

// Pins the order of the checks by the error that wins. memory/list shows it in two rows: without
// params it answers "Missing params", and with {} it gets past the params and only then reports
// that there is no memory store. If the service were looked up first, both rows would give the
// second message.
TEST_F(MethodTableTest, TypedAndDefaultRowsCheckParamsBeforeTheService) {
  struct Case {
    std::string method;
    // Holds JSON source, and nullopt stands for a request that has no params at all. That is a
    // different case from the text {}, which is an object without members.
    std::optional<std::string> params;
    // Compared in full, so the type names and positions inside the message are part of what is
    // fixed here.
    std::string message;
  };
  // Rows may repeat a method with other params. roadmap/patch has params of the right shape, yet
  // its path ends in .txt, so it is refused by the same rule that stops ../x.md for roadmap/read:
  // the path must lie under roadmap/ and end in .md.
  const Case cases[] = {
      {"model/select", std::nullopt, "Missing params"},
      {"automations/runs", std::nullopt, "Missing params"},
      {"roadmap/read", std::nullopt, "Missing params"},
      {"memory/list", std::nullopt, "Missing params"},
      // A default row takes absent params as its defaults, and then answers.
      {"automations/list", R"("x")", "Invalid params: invalid type: string \"x\", expected struct AutomationsListParams"},
      // A record without members: any object or an empty array.
      {"workspace/list", R"("x")", "Invalid params: invalid type: string \"x\", expected struct WorkspaceListParams"},
      {"workspace/list", "[1]", "Invalid params: invalid length 1, expected fewer elements in array"},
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
      // find() gives nullptr when the key is absent, which is what is wanted here. As just
      // "Missing params" is left out by the condition, the rows with "Invalid params" messages are
      // held to this rule as well.
      EXPECT_EQ(error->find("data"), nullptr) << c.method;
    }
  }
  // Params that are there but null (the request reader takes a null member
  // for no params, so this goes to the table directly).
  for (const std::string method : {"model/select", "automations/list", "roadmap/read", "memory/save"}) {
    // dispatch() is awaited on the fixture's loop and yields either a result or a JsonRpcError. A
    // Json that holds null counts as params that are present, unlike nullopt. automations/list
    // makes the difference plain: it accepts absent params as defaults but refuses this null.
    auto outcome = loop_.block_on(default_router().dispatch(*server_, method, Json(nullptr)));
    // This has to stop the test on failure, because std::get below throws when the outcome holds
    // the other alternative.
    ASSERT_TRUE(std::holds_alternative<JsonRpcError>(outcome)) << method;
    // The match ends at "expected " because the words after it differ from method to method.
    EXPECT_TRUE(std::get<JsonRpcError>(outcome).message.starts_with("Invalid params: invalid type: null, expected "))
        << method << ": " << std::get<JsonRpcError>(outcome).message;
  }
  // The same method gives two codes depending on how far the request gets. An empty object lacks
  // the url and is refused as invalid params, -32602 in JSON-RPC.
  EXPECT_EQ(call("chrome/tabs/navigate", "{}").at("error").at("code"), Json(std::int64_t{-32602}));
  // With a url present, even one as short as "x", the request gets past the params and fails later
  // with a code of its own, so a caller can tell the two apart without reading the message.
  EXPECT_EQ(call("chrome/tabs/navigate", R"({"url":"x"})").at("error").at("code"), Json(std::int64_t{-32010}));
}

// Every method of the table whose params are required (the typed rows).
constexpr std::string_view kTypedMethods[] = {
    "artifact/delete", "artifact/grep", "artifact/list", "artifact/read", "artifact/tail", "automations/cancelRun",
    "automations/create", "automations/delete", "automations/runNow", "automations/runs", "automations/update",
    "chrome/debug/attach", "chrome/debug/console", "chrome/debug/detach", "chrome/debug/network", "chrome/enable",
    "chrome/page/action", "chrome/page/getText", "chrome/page/snapshot", "chrome/permissions/list",
    "chrome/permissions/update", "chrome/recording/start", "chrome/recording/stop", "chrome/setMode",
    "chrome/tabs/activate", "chrome/tabs/close", "chrome/tabs/group", "chrome/tabs/navigate", "chrome/tabs/open",
    "command/exec", "commands/expand", "commands/run", "discovery/groups", "discovery/promote",
    "discovery/promoted/clear", "discovery/promoted/list", "discovery/read", "discovery/search", "eval/report/read",
    "eval/reports/list", "forks/create", "forks/list", "forks/remove", "fs/readDirectory", "fs/readFile", "hunk/list",
    "hunk/read", "hunk/rollback", "index/proofs/list", "index/readChunk", "index/rebuild", "index/search",
    "index/status", "inference/routing/metrics", "inference/routing/status", "knowledge/delete",
    "knowledge/links/set", "knowledge/list", "knowledge/read", "knowledge/revisions/list", "knowledge/save",
    "knowledge/search", "knowledge/update", "lifecycle/metrics", "marketplaces/add", "marketplaces/install_default",
    "marketplaces/plugin", "marketplaces/refresh", "marketplaces/remove", "marketplaces/search", "media/attachToTurn",
    "media/delete", "media/image/generate", "media/list", "media/read", "media/thumbnail", "memory/delete",
    "memory/list", "memory/provider/set", "memory/query", "memory/read", "memory/recall/preview", "memory/save",
    "memory/update", "model/select", "packages/approve_extensions", "packages/install", "packages/remove",
    "packages/set_enabled", "packages/set_filters", "packages/update", "plan/review/approve", "plan/review/comment",
    "plan/review/read", "plan/review/reject", "plan/review/rewrite", "plugins/disable", "plugins/install",
    "plugins/install_all_variants", "plugins/preview_install", "plugins/uninstall", "processes/get", "processes/stop",
    "providers/clear", "providers/configure", "providers/select", "retrieval/metrics", "retrieval/promoted",
    "retrieval/recommendations", "review/publish", "review/start", "roadmap/create", "roadmap/patch", "roadmap/read",
    "roadmap/task/update", "roadmap/thread/attach", "roadmap/thread/list", "roadmap/thread/spawn", "roadmap/validate",
    "runners/detach", "runners/pause", "runners/rejoin", "runners/resume", "runners/select", "runtime/drain",
    "search_index/clear", "search_index/rebuild", "search_index/status", "search_index/warmup",
    "settings/set_default_mode", "settings/set_file_backed_dynamic_context", "settings/set_model_context_window",
    "settings/set_search_index", "settings/set_shell", "settings/set_web_search", "skills/list", "skills/read",
    "skills/setEnabled", "skills/setExposure", "speech/synthesize", "speech/transcribe", "stats/backfill",
    "stats/export", "stats/sessions", "stats/summary", "stats/tokens", "stats/tools", "tasks/cancel", "tasks/get",
    "tasks/submit", "team/cleanup", "team/list", "team/member/focus", "team/member/interrupt", "team/member/message",
    "team/member/start", "team/read", "team/start", "thread/archive", "thread/attach", "thread/branch",
    "thread/compact", "thread/delete", "thread/events/cancel", "thread/events/list", "thread/events/publish",
    "thread/events/subscribe", "thread/exit_plan", "thread/fork", "thread/fork_status", "thread/goal/clear",
    "thread/goal/get", "thread/goal/set", "thread/history/read", "thread/list", "thread/move", "thread/read",
    "thread/remove_fork", "thread/rename", "thread/resolve_approval", "thread/resolve_user_input", "thread/resume",
    "thread/roadmap/open", "thread/set_agent_swarm_mode", "thread/set_mode", "thread/set_service_tier",
    "thread/set_ultra_mode", "thread/start", "thread/unload", "tools/call", "tools/resolve", "turn/interrupt",
    "turn/start", "turn/steer", "turn/subagentTrace/read", "turn/subagentTraces/list", "vcs/changes/list",
    "vcs/changes/read", "vcs/lines/list", "vcs/lines/switch", "vcs/restore", "vcs/select", "vcs/snapshot/create",
    "vcs/status", "vcs/sync", "workflow/enable", "workflow/ignore", "workflow/preview", "workflow/refresh",
    "workflow/remove", "workflow/scan", "workflows/approve", "workflows/get", "workflows/list", "workflows/pause",
    "workflows/plan", "workflows/restartAgent", "workflows/resume", "workflows/save", "workflows/scripts/delete",
    "workflows/scripts/list", "workflows/scripts/read", "workflows/stop", "workspace/changes/list",
    "workspace/create", "workspace/files/children", "workspace/files/query", "workspace/files/read",
    "workspace/files/rebuild", "workspace/files/status", "workspace/forget", "workspace/list", "workspace/update",
};

// The refusal must be the same for each typed row, so code, message and absent data are checked
// together. The list takes in methods that would stop or delete things, such as runtime/drain and
// thread/delete, and one server can serve the whole loop because the refusal comes ahead of the
// handler.
TEST_F(MethodTableTest, TypedRowsRefuseARequestWithoutParamsBeforeTheirHandler) {
  const RpcRouter& router = default_router();
  // This list reaches past kMethods to thread, turn, vcs, workspace and other groups. It leaves
  // out rows that accept absent params, such as providers/list and automations/list, and putting
  // one of those in would fail the test.
  for (auto method : kTypedMethods) {
    // Checked before the dispatch so that a name that isn't registered is reported as such and not
    // as a wrong error code.
    ASSERT_TRUE(router.contains(method)) << method;
    // nullopt is handed straight to the table, so the check doesn't depend on how a request text
    // is read.
    auto outcome = loop_.block_on(router.dispatch(*server_, method, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<JsonRpcError>(outcome)) << method;
    // Refers into outcome, which lives until the end of this turn of the loop, so nothing is
    // copied.
    const auto& error = std::get<JsonRpcError>(outcome);
    EXPECT_EQ(error.code, -32602) << method;
    EXPECT_EQ(error.message, "Missing params") << method;
    EXPECT_FALSE(error.data.has_value()) << method;
  }
  // The rows that take absent params as their defaults or as {} answer.
  for (const std::string method : {"processes/list", "processes/stopAll", "automations/list", "thread/state"}) {
    const Json bare = call(method, std::nullopt);
    EXPECT_TRUE(bare.find("result")) << method << ": " << kelvo_base::to_json_string(bare);
    // For the other methods, absent params and {} must give the same text. processes/stopAll is
    // called a single time and left out of this comparison.
    if (method != "processes/stopAll") {
      EXPECT_EQ(kelvo_base::to_json_string(bare), kelvo_base::to_json_string(call(method, "{}"))) << method;
    }
  }
  // An unknown member such as "any" is ignored, and an empty array counts as a record without
  // members. The array [1], by contrast, is refused in the params test above because it holds one
  // element too many.
  for (const std::string params : {"{}", R"({"any":1})", "[]"}) {
    EXPECT_TRUE(call("workspace/list", params).find("result")) << params;
  }
}

// The results are compared as complete JSON texts, which fixes the order of the keys and the kind
// of each empty value: extensions is an empty array while capability_statuses is an empty object.
TEST_F(MethodTableTest, EmptyServiceListsAnswerEmpty) {
  EXPECT_EQ(kelvo_base::to_json_string(call("extensions/list", std::nullopt).at("result")),
            R"({"extensions":[],"capability_statuses":{}})");
  EXPECT_EQ(kelvo_base::to_json_string(call("speech/providers/list", std::nullopt).at("result")), R"({"providers":[]})");
  EXPECT_EQ(kelvo_base::to_json_string(call("chrome/browsers/list", std::nullopt).at("result")), R"({"browsers":[]})");
  // The JSON escape makes the provider name x"y, three characters long. The message puts the name
  // in quotes and escapes the inner one, so the reader sees "x\"y". A name pasted in raw would
  // fail here.
  EXPECT_EQ(error_message(call("speech/synthesize", R"({"provider":"x\"y","text":"hi"})")),
            "unknown speech synthesis provider \"x\\\"y\"");
}

}  // namespace
}  // namespace kelvo_app_server::testing
