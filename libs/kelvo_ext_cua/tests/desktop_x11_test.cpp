// The desktop tools against a real X display: calls go through the runner
// transport to the tests' X launcher in a unix-local runner, which grabs the
// screen of a private Xvfb and drives it with xdotool; the tests' notepad
// window reports what reached it. Skipped, saying why, where Xvfb or xdotool
// is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_cua/executor.hpp"
#include "kelvo_ext_cua/tests/x_desktop.hpp"
#include "kelvo_ext_runner_unix_local/runner.hpp"

namespace {

namespace rr = kelvo_api::remote_runner;
namespace tools = kelvo_api::tools;
using kelvo_base::Json;

// Where xdotool says the pointer is, as "x,y".
std::string pointer_location() {
  std::string out;
  if (std::FILE* p = ::popen("xdotool getmouselocation --shell 2>/dev/null", "r")) {
    char line[128];
    std::string x, y;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      const std::string s(line);
      if (s.starts_with("X=")) x = s.substr(2, s.find('\n') - 2);
      if (s.starts_with("Y=")) y = s.substr(2, s.find('\n') - 2);
    }
    ::pclose(p);
    out = x + "," + y;
  }
  return out;
}

TEST(CuaDesktopX11, ObservesClicksDragsScrollsTypesAndMovesWindowsOnARealDisplay) {
  if (const std::string why = cua_x_test::missing(); !why.empty()) GTEST_SKIP() << why;
  kelvo_base::testing::TempDir scratch;
  cua_x_test::XDesktop desktop(scratch.path() / "x");
  ASSERT_EQ(desktop.error(), "");
  kelvo_base::testing::ScopedEnv display("DISPLAY", desktop.display());
  kelvo_base::testing::ScopedEnv home("KELVO_CUA_X_HOME", (scratch.path() / "state").string());
  kelvo_base::Runtime runtime;
  runtime.start();
  rr::RunnerSessionState session_state;
  session_state.provider_id = "unix-local";
  session_state.session_id = "unix-local-x11-" + scratch.path().filename().string();
  // The result files live in /tmp of the runner, which the workspace root must hold.
  auto session = std::make_shared<kelvo_ext_runner_unix_local::UnixLocalRunnerSession>("/tmp", session_state);
  auto workspace = std::make_shared<rr::RemoteWorkspace>("/tmp", std::vector<std::string>{}, session);
  kelvo_config::CuaConfig config;
  config.enabled = true;
  config.program = cua_x_test::launcher().string();
  kelvo_ext_cua::CuaToolContributor contributor(config);
  tools::ToolRegistry registry;
  contributor.contribute(registry);
  int n = 0;
  auto call = [&](const std::string& name, Json args) {
    tools::ToolCall c;
    c.id = "c" + std::to_string(++n);
    c.name = name;
    c.arguments = std::move(args);
    c.thread_id = "t";
    c.turn_id = "u";
    tools::ToolExecutionContext ctx("t", "u", kelvo_api::policy_mode::PolicyMode::Bypass);
    ctx.remote_workspace = workspace;
    return runtime.block_on(registry.get(name)->execute(std::move(c), std::move(ctx)));
  };
  auto with = [](Json base, std::initializer_list<std::pair<const char*, Json>> extra) {
    for (const auto& [key, value] : extra) base[key] = value;
    return base;
  };

  tools::ToolResult listed = call("cua_list_windows", Json::object());
  ASSERT_FALSE(listed.is_error) << listed.output;
  Json target;
  for (const Json& w : listed.data.at("observation").at("windows").get_array()) {
    if (w.at("pid") == Json(desktop.notepad_pid())) target = Json{{"pid", w.at("pid")}, {"window_id", w.at("window_id")}};
  }
  ASSERT_TRUE(target.is_object()) << listed.output;

  // A half-size observation: the click's pixel is mapped back to the window's.
  tools::ToolResult small = call("cua_get_window_state", with(target, {{"max_image_dimension", Json(160)}}));
  ASSERT_FALSE(small.is_error) << small.output;
  EXPECT_EQ(small.data.at("observation").at("screenshot_width"), Json(160));
  EXPECT_EQ(small.data.at("observation").at("screenshot_height"), Json(100));
  EXPECT_TRUE(small.data.at("__view_image").at("image_url").get_string().starts_with("data:image/png;base64,"));
  tools::ToolResult clicked =
      call("cua_click", with(target, {{"x", Json(80)}, {"y", Json(50)},
                                      {"capture_id", small.data.at("observation").at("capture_id")}}));
  ASSERT_FALSE(clicked.is_error) << clicked.output;
  EXPECT_EQ(cua_x_test::wait_for_text(desktop.pointer(),
                                      [](const std::string& t) { return t.find("release") != std::string::npos; }),
            "press 1 160 100\nrelease 1 160 100\n");

  // The click's after-action capture (native size) grounds the next input.
  const Json& after = clicked.data.at("after_action");
  EXPECT_EQ(after.at("screenshot_width"), Json(320));
  tools::ToolResult dragged =
      call("cua_drag", with(target, {{"from_x", Json(10)}, {"from_y", Json(12)}, {"to_x", Json(100)}, {"to_y", Json(50)},
                                     {"capture_id", after.at("capture_id")}}));
  ASSERT_FALSE(dragged.is_error) << dragged.output;
  tools::ToolResult scrolled =
      call("cua_scroll", with(target, {{"x", Json(20)}, {"y", Json(30)}, {"direction", Json("down")},
                                       {"amount", Json(2)}, {"capture_id", dragged.data.at("after_action").at("capture_id")}}));
  ASSERT_FALSE(scrolled.is_error) << scrolled.output;
  // The drag presses at its start and releases at its end; the scroll is two wheel clicks.
  const std::string pointed = "press 1 160 100\nrelease 1 160 100\npress 1 10 12\nrelease 1 100 50\n"
                              "press 5 20 30\nrelease 5 20 30\npress 5 20 30\nrelease 5 20 30\n";
  EXPECT_EQ(cua_x_test::wait_for_text(desktop.pointer(), [&](const std::string& t) { return t.size() >= pointed.size(); }),
            pointed);

  // Typing needs no pixel; background and foreground delivery both reach the window.
  tools::ToolResult typed = call("cua_type_text", with(target, {{"text", Json("Hi, X!")}}));
  ASSERT_FALSE(typed.is_error) << typed.output;
  ASSERT_FALSE(call("cua_press_key", with(target, {{"key", Json("a")}, {"modifiers", Json::array({Json("shift")})}})).is_error);
  ASSERT_FALSE(call("cua_press_key", with(target, {{"key", Json("enter")}, {"delivery_mode", Json("foreground")}})).is_error);
  EXPECT_EQ(cua_x_test::wait_for_text(desktop.typed(), [](const std::string& t) { return t.ends_with("\n"); }), "Hi, X!A\n");

  // A window of another process is refused by the driver, as an error observation.
  tools::ToolResult foreign = call("cua_get_window_state", with(target, {{"pid", Json(1)}}));
  EXPECT_TRUE(foreign.is_error);
  EXPECT_EQ(foreign.data.at("observation").at("error"), Json("the window belongs to another process"));

  tools::ToolResult apps = call("cua_list_apps", Json::object());
  ASSERT_FALSE(apps.is_error) << apps.output;
  EXPECT_EQ(apps.data.at("observation").at("apps").get_array().at(0).at("pid"), Json(desktop.notepad_pid()));

  tools::ToolResult framed = call("cua_get_window_state", target);
  ASSERT_FALSE(framed.is_error) << framed.output;
  tools::ToolResult raised = call("cua_bring_to_front", target);
  ASSERT_FALSE(raised.is_error) << raised.output;
  tools::ToolResult moved = call("cua_set_window_frame", with(target, {{"x", Json(200)}, {"y", Json(150)},
                                                                      {"width", Json(300)}, {"height", Json(120)}}));
  ASSERT_FALSE(moved.is_error) << moved.output;
  EXPECT_EQ(moved.data.at("after_action").at("window").at("bounds"),
            kelvo_base::parse_json(R"({"x":200,"y":150,"width":300,"height":120})"));
  EXPECT_EQ(moved.data.at("after_action").at("screenshot_height"), Json(120));

  // The desktop at half size: the cursor lands on the doubled pixel.
  tools::ToolResult screen = call("cua_get_desktop_state", Json{{"max_image_dimension", 512}});
  ASSERT_FALSE(screen.is_error) << screen.output;
  EXPECT_EQ(screen.data.at("observation").at("screenshot_height"), Json(384));
  tools::ToolResult cursor =
      call("cua_move_cursor", Json{{"x", 250}, {"y", 150}, {"capture_id", screen.data.at("observation").at("capture_id")}});
  ASSERT_FALSE(cursor.is_error) << cursor.output;
  EXPECT_EQ(pointer_location(), "500,300");
  EXPECT_EQ(cursor.data.at("after_action").at("screenshot_width"), Json(1024));
}

}  // namespace
