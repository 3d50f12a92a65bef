// The browser tools against a real headless Chromium: the model's calls go
// through the runner transport to the driver program in a unix-local runner,
// which speaks the browser's debugging protocol, on pages this test serves
// on loopback. Skipped, saying why, where Chromium is not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_cua/executor.hpp"
#include "kelvo_ext_cua/tests/page_server.hpp"
#include "kelvo_ext_runner_unix_local/runner.hpp"

namespace {

namespace cua = kelvo_ext_cua;
namespace fs = std::filesystem;
namespace rr = kelvo_api::remote_runner;
namespace tools = kelvo_api::tools;
using kelvo_base::Json;
using kelvo_base::parse_json;

// Resolves the driver from the test binary's own directory through /proc/self/exe, so the result
// does not depend on the working directory the test is started in.
fs::path driver_program() {
  return fs::canonical("/proc/self/exe").parent_path() / KELVO_CUA_BROWSER_FROM_TESTS;
}

// Only this one path counts: a Chromium installed elsewhere, or one the user may not execute,
// makes the test skip.
bool chromium_installed() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// An order form and the page it leads to.
std::string order_page(const std::string& request) {
  // A prefix match, so "GET /done?who=..." with its query gets the final page, while any other
  // request, whatever its path, gets the form.
  return request.starts_with("GET /done")
              ? "<html><head><title>Done page</title></head><body><p>The order was placed.</p></body></html>"
              : "<html><head><title>Order form</title></head><body><h1>Order</h1>"
                "<input id='who' placeholder='Your name'>"
                "<button onclick=\"location.href='/done?who='+encodeURIComponent(document.getElementById('who')"
                ".value)\">Place order</button></body></html>";
}

// Takes the first ref whose name matches exactly. Without a match the result is an empty string,
// so a missing element shows up as a failure of the tool call that is given the ref.
std::string ref_named(const Json& observation, const std::string& name) {
  for (const Json& ref : observation.at("refs").get_array()) {
    if (ref.at("name").get_string() == name) return ref.at("ref").get_string();
  }
  return {};
}

TEST(CuaBrowserDriver, BindsSnapshotsTypesClicksAndNavigatesARealChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "Chromium is not installed; scripts/install-deps installs it";
  kelvo_base::testing::TempDir state;
  // Declared after the temporary directory and thus destroyed before it, so the variable does not
  // outlast the directory it points into.
  kelvo_base::testing::ScopedEnv home("KELVO_CUA_BROWSER_HOME", (state.path() / "browser").string());
  kelvo_ext_cua::testing::PageServer pages(order_page);
  kelvo_base::Runtime runtime;
  runtime.start();
  rr::RunnerSessionState session_state;
  session_state.provider_id = "unix-local";
  session_state.session_id = "unix-local-test-" + state.path().filename().string();
  // The result files live in /tmp of the runner, which the workspace root must hold.
  auto session = std::make_shared<kelvo_ext_runner_unix_local::UnixLocalRunnerSession>("/tmp", session_state);
  auto workspace = std::make_shared<rr::RemoteWorkspace>("/tmp", std::vector<std::string>{}, session);
  kelvo_config::CuaConfig config;
  config.enabled = true;
  config.program = driver_program().string();
  cua::CuaToolContributor contributor(config);
  tools::ToolRegistry registry;
  contributor.contribute(registry);
  int n = 0;
  // Runs one tool call to completion before returning, so the steps below are strictly sequential.
  // Only the call id changes (c1, c2, ...); thread, turn and workspace stay the same for the whole
  // test.
  auto call = [&](const std::string& name, const Json& args) {
    tools::ToolCall c;
    c.id = "c" + std::to_string(++n);
    c.name = name;
    c.arguments = args;
    c.thread_id = "t";
    c.turn_id = "u";
    tools::ToolExecutionContext ctx("t", "u", kelvo_api::policy_mode::PolicyMode::Bypass);
    ctx.remote_workspace = workspace;
    return runtime.block_on(registry.get(name)->execute(std::move(c), std::move(ctx)));
  };

  // The first browser call starts the session's browser; its window is listed.
  tools::ToolResult prepared = call("cua_browser_prepare", parse_json(R"({"pid":1,"window_id":1,"profile_mode":"isolated_new"})"));
  ASSERT_FALSE(prepared.is_error) << prepared.output;
  // The pid from the reply, not the 1 sent in the request, identifies the browser from here on: it
  // must match the listed window, and at the end it is probed for exit.
  const Json pid = prepared.data.at("observation").at("prepared_pid");
  tools::ToolResult windows = call("cua_list_windows", Json::object());
  ASSERT_FALSE(windows.is_error) << windows.output;
  const Json& window = windows.data.at("observation").at("windows").get_array()[0];
  EXPECT_EQ(window.at("pid"), pid);
  tools::ToolResult bound = call("cua_get_browser_state", Json{{"pid", pid}, {"window_id", window.at("window_id")}});
  ASSERT_FALSE(bound.is_error) << bound.output;
  // The base arguments of the page calls: navigate, type and click each copy this pair and add
  // their own members.
  const Json tab{{"target_id", bound.data.at("observation").at("target_id")},
                 {"tab_id", bound.data.at("observation").at("tabs").get_array()[0].at("tab_id")}};

  Json navigate = tab;
  navigate["url"] = Json(pages.url("/order"));
  tools::ToolResult opened = call("cua_browser_navigate", navigate);
  ASSERT_FALSE(opened.is_error) << opened.output;
  // The page state comes back with the navigation itself, so the refs for typing are read from
  // here without a separate snapshot call.
  const Json& form = opened.data.at("after_action");
  EXPECT_EQ(form.at("title"), Json("Order form"));
  EXPECT_TRUE(opened.data.at("__view_image").at("image_url").get_string().starts_with("data:image/png;base64,"));
  EXPECT_NE(opened.output.find("Place order"), std::string::npos);  // the model reads the page's refs

  Json type = tab;
  // The input has no label, so it is looked up by its placeholder text.
  type["ref"] = Json(ref_named(form, "Your name"));
  // The non-ASCII letter checks the encoding end to end: ë is the UTF-8 bytes C3 AB, which the
  // page's encodeURIComponent turns into the %C3%AB expected in the final address.
  type["text"] = Json("Zoë");
  tools::ToolResult typed = call("cua_browser_type", type);
  ASSERT_FALSE(typed.is_error) << typed.output;
  Json click = tab;
  // The button's ref comes from the state returned after typing, the newest one, rather than from
  // the earlier navigation result.
  click["ref"] = Json(ref_named(typed.data.at("after_action"), "Place order"));
  tools::ToolResult clicked = call("cua_browser_click", click);
  ASSERT_FALSE(clicked.is_error) << clicked.output;
  // The click's own result must already describe the page it led to, so the state has to be taken
  // after the navigation the button starts.
  EXPECT_EQ(clicked.data.at("after_action").at("title"), Json("Done page"));
  EXPECT_NE(clicked.data.at("after_action").at("url").get_string().find("who=Zo%C3%AB"), std::string::npos);

  tools::ToolResult ended = call("cua_end_browser_session", Json::object());
  ASSERT_FALSE(ended.is_error) << ended.output;
  const int browser_pid = static_cast<int>(*pid.as_i64());
  // Signal 0 delivers nothing and only tests whether the process exists. The loop allows 100 waits
  // of 20 ms, about two seconds, and stops early once the pid is gone. An exited process that
  // nobody has reaped still counts as existing.
  for (int i = 0; i < 100 && ::kill(browser_pid, 0) == 0; ++i) ::usleep(20000);
  EXPECT_NE(::kill(browser_pid, 0), 0) << "the session's browser outlived its end";
  EXPECT_EQ(call("cua_get_desktop_state", Json::object()).is_error, true);  // browser tools only
}

}  // namespace
