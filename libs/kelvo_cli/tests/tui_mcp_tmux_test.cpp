// MCP tools as a user meets them in the terminal UI (the real `kelvo` in a
// private tmux server): the first turn offers every tool of the servers
// that started in time, its status line names a server that it still waits
// for, and while a slow call runs its line shows the time it has taken so
// far, counting up, until the server's own time-out ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

// A stdio MCP server with one tool, "hang", that never answers.
constexpr std::string_view kHangingServer = R"PY(import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m or m["method"] == "tools/call":
        continue
    r = ({"protocolVersion": "2025-06-18", "capabilities": {}} if m["method"] == "initialize"
         else {"tools": [{"name": "hang", "inputSchema": {"type": "object"}}]})
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)PY";

// A stdio MCP server that lists 2,000 tools at once.
constexpr std::string_view kManyToolsServer = R"PY(import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    r = ({"protocolVersion": "2025-06-18", "capabilities": {}} if m["method"] == "initialize"
         else {"tools": [{"name": "t%d" % i, "inputSchema": {"type": "object"}} for i in range(2000)]})
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)PY";

// A stdio MCP server with one described tool, listed after a second.
constexpr std::string_view kDescribedToolServer = R"PY(import json, sys, time
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "tools/list":
        time.sleep(1)
    r = ({"protocolVersion": "2025-06-18", "capabilities": {}} if m["method"] == "initialize"
         else {"tools": [{"name": "frob", "description": "Frobnicates the widgets", "inputSchema": {"type": "object"}}]})
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)PY";

// A stdio MCP server that reads its requests and never answers one.
constexpr std::string_view kSilentServer = R"PY(import sys
for line in sys.stdin:
    pass
)PY";

class TuiMcpTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // `script` as <root>/<file>, run by python3 as the configuration's one MCP
  // server `name`; `extra` (", \"key\": value") ends its entry.
  void put_stdio_server(const std::string& name, const std::string& file, std::string_view script,
                        const std::string& extra = "") {
    std::ofstream(root_ / file) << script;
    std::ofstream(root_ / "config" / "mcp.json") << R"({"mcpServers": {")" << name
                                                 << R"(": {"command": "python3", "args": [")"
                                                 << (root_ / file).string() << R"("])" << extra << "}}}";
  }
  // The timeline notice on screen that begins with `start`: its first row
  // and the rows below indented as it is, joined by single spaces, as the
  // text reads when it was wrapped between words; "" when it is not shown.
  std::string notice(std::string_view start) const {
    const std::string shown = screen();
    const std::vector<std::string_view> rows = kelvo_base::split(shown, "\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].starts_with("    " + std::string(start))) continue;
      std::string text(kelvo_base::trim(rows[i]));
      for (std::size_t j = i + 1; j < rows.size() && rows[j].starts_with("    ") && rows[j].size() > 4 && rows[j][4] != ' ';
           ++j) {
        text += " " + std::string(kelvo_base::trim(rows[j]));
      }
      return text;
    }
    return {};
  }
  // The first screen row that holds `text`.
  std::optional<std::size_t> row_of(std::string_view text) const {
    const std::string shown = screen();
    const std::vector<std::string_view> rows = kelvo_base::split(shown, "\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].find(text) != std::string_view::npos) return i;
    }
    return std::nullopt;
  }
  static std::string failed_to_start(const std::string& name, int seconds) {
    return "warning: MCP server " + name + ": failed to start: MCP server " + name + " could not start: MCP server " +
           name + " did not answer initialize within " + std::to_string(seconds) + "s";
  }
  // The screen line that shows the tool call, or "".
  std::string tool_line() const {
    const std::string shown = screen();
    for (std::string_view line : kelvo_base::split(shown, "\n")) {
      if (line.find("Mcp Slow Hang") != std::string_view::npos) {
        return std::string(line);
      }
    }
    return {};
  }
};

TEST_F(TuiMcpTmuxTest, ARunningToolCallShowsItsTimeSoFar) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  put_stdio_server("slow", "server.py", kHangingServer, R"(, "timeout_seconds": 4)");
  kelvo_fake_model_server::FakeModelServer model;
  model.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", "mcp__slow__hang",
                                                                    kelvo_base::Json::object()));
  model.enqueue(kelvo_fake_model_server::chat_completions_text("gave up waiting"));
  use_fake_provider(model.base_url());

  start({});
  ASSERT_TRUE(started()) << screen();
  type("wait for it");
  keys("Enter");
  // The elapsed time counts up while the call runs: 1.x s, then 2.x s.
  EXPECT_TRUE(eventually([&] { return tool_line().find("  1.") != std::string::npos; })) << screen();
  EXPECT_TRUE(eventually([&] { return tool_line().find("  2.") != std::string::npos; })) << screen();
  EXPECT_TRUE(shows("gave up waiting")) << screen();
  EXPECT_NE(tool_line().find("\u2718"), std::string::npos) << "the call ended failed: " << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// The first request waits for a server still starting; the status line says
// which, and for how long at most, until the request goes out.
TEST_F(TuiMcpTmuxTest, TheStatusLineNamesTheServerTheFirstRequestWaitsFor) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  put_stdio_server("slow", "silent.py", kSilentServer, R"(, "startup_timeout_seconds": 2)");
  kelvo_fake_model_server::FakeModelServer model;
  model.enqueue(kelvo_fake_model_server::chat_completions_text("went out without it"));
  use_fake_provider(model.base_url());

  start({});
  ASSERT_TRUE(started()) << screen();
  type("go");
  keys("Enter");
  const std::string waiting = "waiting for MCP server slow to start (up to 2 s)";
  // In the footer, beside the turn's clock: not a line written to the terminal.
  auto footer_waits = [&] {
    const std::string shown = screen();
    for (std::string_view line : kelvo_base::split(shown, "\n")) {
      if (line.find(waiting) != std::string_view::npos && line.find("esc to interrupt") != std::string_view::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(footer_waits)) << screen();
  EXPECT_TRUE(shows("went out without it")) << screen();
  EXPECT_FALSE(footer_waits()) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// A server that fails to start once the UI holds the screen is told of in
// the timeline: written to the terminal, the warning landed across the
// composer and was gone with the next full frame. The notice wraps between
// words with its further rows under its text, and below the welcome logo,
// which stays until the first prompt.
TEST_F(TuiMcpTmuxTest, AServerThatFailsToStartLaterIsANoticeInTheTimeline) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  put_stdio_server("mute", "silent.py", kSilentServer, R"(, "startup_timeout_seconds": 10)");
  start({});
  ASSERT_TRUE(started()) << screen();
  const auto below_logo = [&](std::string_view text) {
    const std::optional<std::size_t> logo = row_of("────✦────");
    const std::optional<std::size_t> row = row_of(text);
    return logo && row && *logo < *row;
  };
  EXPECT_TRUE(eventually([&] { return below_logo("    waiting for MCP server mute to start (up to 10 s)"); }))
      << screen();
  const std::string failed = failed_to_start("mute", 10);
  auto told = [&] { return notice("warning: MCP server mute").starts_with(failed); };
  ASSERT_TRUE(eventually(told)) << screen();
  EXPECT_TRUE(below_logo("    warning: MCP server mute")) << screen();
  // Another width redraws every cell: only what the UI itself holds is left.
  tmux("resize-window -t ui -x 120 -y 30");
  // Redrawn once the header (ASCII here) reaches the new right edge;
  // before that tmux only reflowed the old cells.
  auto redrawn = [&] {
    const std::string shown = screen();
    return shown.find('\n') == 120;
  };
  EXPECT_TRUE(eventually(redrawn)) << screen();
  EXPECT_TRUE(told()) << screen();
  type("still typing");
  EXPECT_TRUE(shows("still typing")) << screen();
  const std::string typed = screen();
  for (std::string_view line : kelvo_base::split(typed, "\n")) {
    if (line.find("still typing") != std::string_view::npos) {
      EXPECT_EQ(line.find("MCP"), std::string_view::npos) << line;
    }
  }
  keys("C-u");
  EXPECT_TRUE(hides("still typing")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// The resume picker draws on the screen's own rows: a server that fails to
// start while it is up is not written across it, but told of in the UI's
// timeline once a thread is picked, or below the cleared picker when it is
// left.
TEST_F(TuiMcpTmuxTest, AWarningWhileTheResumePickerIsUpWaitsForTheUi) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_EQ(std::system(("cd " + kelvo_cli_test::shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                         kelvo_cli_test::shell_quoted(kelvo_program_path()) + " exec 'say hi' </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  // The server's input is closed when its start is given up, and the
  // warning follows at once: the marker says when to look.
  const std::filesystem::path closed = root_ / "closed";
  put_stdio_server("mute", "silent.py",
                   std::string(kSilentServer) + "open(" + kelvo_base::to_json_string(kelvo_base::Json(closed.string())) +
                       ", 'w').close()\n",
                   R"(, "startup_timeout_seconds": 2)");
  const std::string failed = failed_to_start("mute", 2);
  const auto picker_kept_clear = [&] {
    std::filesystem::remove(closed);
    start({"resume"});
    if (!shows("Search saved threads (all folders):")) return false;
    if (!eventually([&] { return std::filesystem::exists(closed); })) return false;
    for (int i = 0; i < 30; ++i) {
      if (screen().find("MCP server") != std::string::npos) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen().find("Search saved threads") != std::string::npos;
  };

  ASSERT_TRUE(picker_kept_clear()) << screen();
  keys("Enter");
  EXPECT_TRUE(eventually([&] { return notice("warning: MCP server mute").starts_with(failed); })) << screen();
  EXPECT_TRUE(shows("❯ say hi")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();

  tmux("kill-server");
  ASSERT_TRUE(picker_kept_clear()) << screen();
  keys("Escape");
  ASSERT_TRUE(exited()) << screen();
  const std::string left = tmux("capture-pane -p -J -S -200 -t ui");
  EXPECT_NE(left.find(failed), std::string::npos) << left;
}

// Neither the start nor leaving at once waits for a server that never
// starts: the program comes up and ends long before its start-up limit.
TEST_F(TuiMcpTmuxTest, StartingAndLeavingDoNotWaitForAServerStarting) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  put_stdio_server("slow", "silent.py", kSilentServer, R"(, "startup_timeout_seconds": 60)");
  const auto begun = std::chrono::steady_clock::now();
  start({});
  ASSERT_TRUE(started()) << screen();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  const auto pressed = std::chrono::steady_clock::now();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(20));
}

// The terminal UI's tool-search catalogue holds the MCP tools: a search by a
// tool's description finds it.
TEST_F(TuiMcpTmuxTest, TheDiscoveryCatalogueFindsAnMcpToolByItsDescription) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  put_stdio_server("w", "described.py", kDescribedToolServer);
  kelvo_fake_model_server::FakeModelServer model;
  model.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
      "call_1", "discovery.search", kelvo_base::Json{{"query", "Frobnicates the widgets"}}));
  model.enqueue(kelvo_fake_model_server::chat_completions_text("searched"));
  use_fake_provider(model.base_url());

  start({"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  type("find it");
  keys("Enter");
  EXPECT_TRUE(shows("searched")) << screen();
  ASSERT_GE(model.request_count(), 2u);
  std::string answer;
  const kelvo_base::Json asked = model.requests()[1].json();
  for (const kelvo_base::Json& message : asked.at("messages").get_array()) {
    if (message.at("role") == kelvo_base::Json("tool")) answer = message.at("content").get_string();
  }
  EXPECT_NE(answer.find("mcp__w__frob"), std::string::npos) << answer;
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

TEST_F(TuiMcpTmuxTest, TheFirstTurnOffersEveryToolOfTheServersThatStarted) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_fake_model_server::RecordedRequest;
  using kelvo_fake_model_server::ScriptedResponse;
  kelvo_fake_model_server::FakeModelServer mcp;
  mcp.set_fallback([](const RecordedRequest& request) {
    if (request.method == "DELETE") return ScriptedResponse::text(200, "");
    kelvo_base::Json body = request.json();
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    const std::string id = kelvo_base::to_json_string(body.at("id"));
    const std::string text = body.at("method") == kelvo_base::Json("initialize")
                                 ? R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18"}})"
                                 : R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[{"name":"lookup"}]}})";
    return ScriptedResponse::text(200, text).header("content-type", "application/json");
  });
  std::ofstream(root_ / "many.py") << kManyToolsServer;
  std::ofstream(root_ / "config" / "mcp.json")
      << R"({"mcpServers": {"many": {"command": "python3", "args": [")" << (root_ / "many.py").string()
      << R"("]}, "web": {"url": ")" << mcp.base_url() << R"(/mcp"}}})";
  kelvo_fake_model_server::FakeModelServer model;
  model.enqueue(kelvo_fake_model_server::chat_completions_text("all there"));
  use_fake_provider(model.base_url());

  start({});
  ASSERT_TRUE(started()) << screen();
  type("what can you use");
  keys("Enter");
  EXPECT_TRUE(shows("all there")) << screen();
  ASSERT_GE(model.request_count(), 1u);
  std::vector<std::string> offered;
  const kelvo_base::Json body = model.requests()[0].json();
  if (const kelvo_base::Json* tools = body.find("tools")) {
    for (const kelvo_base::Json& tool : tools->get_array()) {
      offered.push_back(tool.at("function").at("name").get_string());
    }
  }
  EXPECT_EQ(std::count_if(offered.begin(), offered.end(),
                          [](const std::string& name) { return name.starts_with("mcp__many__t"); }),
            2000);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp__web__lookup"), offered.end());
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
