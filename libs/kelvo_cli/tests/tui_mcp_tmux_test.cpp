// A slow MCP tool as a user meets it in the terminal UI (the real `kelvo`
// in a private tmux server): while the call runs, its line shows the time
// it has taken so far, counting up, until the server's own time-out ends it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

class TuiMcpTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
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
  std::ofstream(root_ / "server.py") << kHangingServer;
  std::ofstream(root_ / "config" / "mcp.json")
      << R"({"mcpServers": {"slow": {"command": "python3", "args": [")" << (root_ / "server.py").string()
      << R"("], "timeout_seconds": 4}}})";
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

}  // namespace
