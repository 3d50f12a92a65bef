// MCP tools as a user meets them in the terminal UI (the real `kelvo` in a
// private tmux server): the first turn offers every tool of the servers
// that started in time, its status line names a server that it still waits
// for, and while a slow call runs its line shows the time it has taken so
// far, counting up, until the server's own time-out ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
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
  // The screen's text without its blanks: a notice that the timeline
  // wrapped, anywhere in a word, reads as one again.
  std::string squeezed_screen() const { return squeezed(screen()); }
  static std::string squeezed(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c != ' ' && c != '\n') out += c;
    }
    return out;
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
// composer and was gone with the next full frame.
TEST_F(TuiMcpTmuxTest, AServerThatFailsToStartLaterIsANoticeInTheTimeline) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  put_stdio_server("mute", "silent.py", kSilentServer, R"(, "startup_timeout_seconds": 10)");
  start({});
  // The notice of the wait may come before the first frame: the welcome is not waited for.
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  const std::string failed = squeezed(
      "warning: MCP server mute: failed to start: MCP server mute could not start: MCP server mute did not answer "
      "initialize within 10s");
  auto told = [&] { return squeezed_screen().find(failed) != std::string::npos; };
  ASSERT_TRUE(eventually(told)) << screen();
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
