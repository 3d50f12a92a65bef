// A computer-use call has one deadline: its driver calls (the typing check,
// the action, the after-action capture) share the budget instead of each
// getting it whole, and a step with nothing left is not dispatched.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cua_fixtures.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_cua/executor.hpp"
#include "kelvo_tools/testing/fake_runner_session.hpp"

namespace {

namespace rr = kelvo_api::remote_runner;
namespace tools = kelvo_api::tools;
using kelvo_base::Json;
using Clock = std::chrono::steady_clock;

TEST(CuaCallDeadline, DriverCallsShareTheCallsBudget) {
  kelvo_base::testing::TempDir scratch;
  kelvo_base::Runtime runtime;
  runtime.start();
  auto session = std::make_shared<kelvo_tools::testing::FakeRunnerSession>(scratch.path());
  auto workspace = std::make_shared<rr::RemoteWorkspace>("/work", std::vector<std::string>{}, session);
  // Each driver call takes `step` of the fake clock.
  auto now = std::make_shared<Clock::time_point>();
  auto step = std::make_shared<std::chrono::milliseconds>(0);
  auto transport = std::make_shared<cua_test::ScriptedTransport>([now, step](const std::string& tool, const Json&) {
    *now += *step;
    if (tool == "get_window_state") return kelvo_ext_cua::CuaResponse{cua_test::screenshot_observation(), false};
    if (tool == "list_windows") return kelvo_ext_cua::CuaResponse{kelvo_base::parse_json(R"({"windows":[{"pid":10,"window_id":3}]})"), false};
    return kelvo_ext_cua::CuaResponse{Json{{"status", "done"}}, false};
  });
  kelvo_config::CuaConfig config;
  config.enabled = true;
  config.timeout_ms = 10000;
  kelvo_ext_cua::CuaToolContributor contributor(config, transport);
  contributor.shared()->now = [now] { return *now; };
  tools::ToolRegistry registry;
  contributor.contribute(registry);
  auto call = [&](const std::string& name, const char* args) {
    tools::ToolCall c;
    c.id = "c";
    c.name = name;
    c.arguments = kelvo_base::parse_json(args);
    c.thread_id = "t";
    c.turn_id = "u";
    tools::ToolExecutionContext ctx("t", "u", kelvo_api::policy_mode::PolicyMode::Bypass);
    ctx.remote_workspace = workspace;
    return runtime.block_on(registry.get(name)->execute(std::move(c), std::move(ctx)));
  };
  const char* window = R"({"pid":10,"window_id":3})";
  const char* typing = R"({"pid":10,"window_id":3,"text":"hi"})";
  ASSERT_FALSE(call("cua_get_window_state", window).is_error);

  // The typing check, the action and the capture: 4 s each of a 10 s budget.
  transport->clear();
  *step = std::chrono::milliseconds(4000);
  tools::ToolResult typed = call("cua_type_text", typing);
  EXPECT_FALSE(typed.is_error) << typed.output;
  EXPECT_EQ(transport->timeouts(), (std::vector<std::uint64_t>{10000, 6000, 2000}));

  // 6 s each: the capture has nothing left, is not sent, and the model is told.
  transport->clear();
  *step = std::chrono::milliseconds(6000);
  tools::ToolResult late = call("cua_type_text", typing);
  EXPECT_TRUE(late.is_error);
  EXPECT_EQ(transport->tools(), (std::vector<std::string>{"list_windows", "type_text"}));
  EXPECT_EQ(transport->timeouts(), (std::vector<std::uint64_t>{10000, 4000}));
  EXPECT_EQ(late.data.at("errors"), Json::array({Json("After-action capture failed. Observe again before input; no action was retried.")}));
}

}  // namespace
