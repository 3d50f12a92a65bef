/*
 * Checks which tools of a request are shown to Claude Code and under which names, how the input it
 * sends is repaired, and how an image is found in a tool's result. The last test joins these
 * steps: it builds the server, calls a handler and looks at both what the executor received and
 * what went back. Call ids come from a counter shared by the whole process, so the tests compare
 * ids with each other and never with fixed numbers.
 */
#include "kelvo_ext_claude_code/tools.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_ext_claude_code::tools {
namespace {

using kelvo_base::Json;
using kelvo_base::Task;
namespace ap = kelvo_api::tools;

ap::ToolSpec spec(std::string name, Json parameters = Json::object()) {
  // Built before the name is moved into the spec, since the moved-from string could no longer be
  // used here.
  std::string description = "does " + name;
  return ap::ToolSpec{std::move(name), std::move(description), std::move(parameters)};
}

kelvo_api::inference_request::AgentInferenceRequest with_tools(std::vector<std::string> names) {
  kelvo_api::inference_request::AgentInferenceRequest request;
  for (auto& n : names) request.tools.push_back(spec(std::move(n)));
  return request;
}

TEST(ClaudeTools, WhichToolsClaudeCodeSeesAndUnderWhichNames) {
  // Tools hidden by full name or by prefix drop out, the others keep the order of the request, and
  // web_search, which has no other name, passes unchanged.
  EXPECT_EQ(allowed_claude_tool_names(with_tools({"shell", "echo", "memory_add", "mcp__x__y", "chrome_click",
                                                  "knowledge_search", "pagewick.open", "web_search", "read_file",
                                                  "write_file", "multi_edit", "list_files", "grep", "glob", "exec_command"})),
            (std::vector<std::string>{"Bash", "web_search", "Read", "Write", "MultiEdit", "LS", "Grep", "Glob"}));
  // With edit on offer apply_patch disappears, although it comes first in the list; alone it stays
  // under its own name.
  EXPECT_EQ(allowed_claude_tool_names(with_tools({"apply_patch", "edit"})), (std::vector<std::string>{"Edit"}));
  EXPECT_EQ(allowed_claude_tool_names(with_tools({"apply_patch"})), (std::vector<std::string>{"apply_patch"}));
}

TEST(ClaudeTools, RepairsWhatClaudeCodeSends) {
  const Json read_schema{{"properties", Json{{"path", Json::object()}, {"offset", Json::object()}}}};
  const Json write_schema{{"properties", Json{{"path", Json::object()}, {"content", Json::object()}}}};
  const Json command_schema{{"required", Json::array({"command"})}};
  const Json query_schema{{"required", Json::array({"query"})}};
  struct Case {
    Json input;
    // A reference to one of the schemas above, which therefore have to outlive the table.
    const Json& schema;
    const char* claude;
    const char* kelvo;
    Json expected;
  };
  const Json none = Json::object();
  // In the first row file_path becomes path, and limit goes because the schema does not know it.
  // In the second, path is already there and wins, so file_path is dropped. The "custom" row gets
  // its path through the schema alone. The Grep row has no properties to filter by, so file_path
  // survives. The rest are bare values, wrapped only when the schema requires exactly one key.
  const std::vector<Case> cases = {
      {Json{{"file_path", "a"}, {"limit", 3}}, read_schema, "Read", "read_file", Json{{"path", "a"}}},
      {Json{{"path", "p"}, {"file_path", "f"}, {"content", "c"}}, write_schema, "Write", "write_file",
       Json{{"path", "p"}, {"content", "c"}}},
      {Json{{"file_path", "x"}}, read_schema, "custom", "custom", Json{{"path", "x"}}},
      {Json{{"pattern", "x"}, {"file_path", "y"}}, none, "Grep", "grep", Json{{"file_path", "y"}, {"query", "x"}}},
      {Json("ls -la"), command_schema, "Bash", "shell", Json{{"command", "ls -la"}}},
      {Json::array({"git", "status"}), command_schema, "Bash", "shell", Json{{"command", "git status"}}},
      {Json::array({"a", 1}), query_schema, "q", "q", Json{{"query", Json::array({"a", 1})}}},
      {Json("bare"), none, "x", "x", Json("bare")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_sdk_mcp_input_for_tool(c.input, c.schema, c.claude, c.kelvo), c.expected)
        << kelvo_base::to_json_string(c.input);
  }
  // Elements that are not strings are joined as their JSON text.
  EXPECT_EQ(command_value_from_sdk_mcp_input(Json::array({"echo", Json{{"a", 1}}})), Json("echo {\"a\":1}"));
}

TEST(ClaudeTools, FindsAnImageInTheResult) {
  EXPECT_EQ(extract_mcp_image_content(Json{{"attachment", Json{{"dataUrl", "data:image/png;base64,iVBO"}}}}),
            (mcp_content::Image{"iVBO", "image/png"}));
  // The viewed image takes precedence over the attachment, and a data URL that names no media type
  // gives an empty one.
  EXPECT_EQ(extract_mcp_image_content(Json{{"__view_image", Json{{"image_url", "data:;base64,AA"}}},
                                           {"attachment", Json{{"dataUrl", "data:image/png;base64,BB"}}}}),
            (mcp_content::Image{"AA", ""}));
  // None of these is an image: a data URL without data, an ordinary link, a bare string and null.
  for (const Json& payload : {Json{{"attachment", Json{{"dataUrl", "data:image/png;base64,"}}}},
                              Json{{"attachment", Json{{"dataUrl", "https://x/y.png"}}}}, Json("text"), Json()}) {
    EXPECT_FALSE(extract_mcp_image_content(payload)) << kelvo_base::to_json_string(payload);
  }
}

// Plays a fixed script, one step for each call: a result with an image, an error reported by the
// tool, then an exception. The members are mutable because execute is const.
class ScriptedExecutor final : public kelvo_api::inference_engine::TurnToolExecutor {
 public:
  mutable std::vector<ap::ToolCall> calls;
  mutable int step = 0;
  Task<ap::ToolResult> execute(ap::ToolCall call) const override {
    // Recorded before the script runs, so the call that throws is counted as well.
    calls.push_back(call);
    switch (step++) {
      case 0: co_return ap::ToolResult{call.id, call.name, "done", Json{{"attachment", Json{{"dataUrl", "data:image/png;base64,QQ"}}}}, false};
      case 1: co_return ap::ToolResult{call.id, call.name, "denied by policy", Json(), true};
      default: throw kelvo_base::Error("the turn ended");
    }
  }
  void register_provider_cleanup(std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup>) const override {}
};

TEST(ClaudeTools, TheServerRunsCallsThroughTheTurnsExecutor) {
  auto executor = std::make_shared<ScriptedExecutor>();
  kelvo_api::inference_request::AgentInferenceRequest request;
  request.tools.push_back(spec("read_file", Json{{"properties", Json{{"path", Json::object()}}}}));
  request.tools.push_back(spec("echo"));
  const SdkMcpServer server = kelvo_sdk_mcp_server(request, executor);
  EXPECT_EQ(server.name, "kelvo");
  EXPECT_EQ(server.version, "1.0.0");
  // The tool echo is hidden, which leaves one; the test stops here otherwise, as the lines below
  // use tools[0].
  ASSERT_EQ(server.tools.size(), 1u);
  EXPECT_EQ(server.tools[0].name, "Read");
  EXPECT_EQ(server.tools[0].description, "does read_file");

  kelvo_base::Runtime runtime;
  // Each use runs the handler to its end and moves the script on by one step, so the order of the
  // three checks below matters.
  auto call = [&](Json input) { return runtime.block_on(server.tools[0].handler(std::move(input))); };
  EXPECT_EQ(call(Json{{"file_path", "a.txt"}}),
            (McpToolResult{{mcp_content::Text{"done"}, mcp_content::Image{"QQ", "image/png"}}, false}));
  // An error that the tool reports goes back as ordinary text with the error flag off; only the
  // exception in the next check sets the flag.
  EXPECT_EQ(call(Json::object()), (McpToolResult{{mcp_content::Text{"Tool returned an error:\ndenied by policy"}}, false}));
  EXPECT_EQ(call(Json::object()), (McpToolResult{{mcp_content::Text{"the turn ended"}}, true}));

  ASSERT_EQ(executor->calls.size(), 3u);
  EXPECT_EQ(executor->calls[0].name, "read_file");
  // The executor sees the repaired input, with path in place of file_path, under the name from the
  // request.
  EXPECT_EQ(executor->calls[0].raw_arguments, "{\"path\":\"a.txt\"}");
  // One process-wide counter numbers every call.
  auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(number(executor->calls[1].id), number(executor->calls[0].id) + 1);
  const std::string other = next_call_id("Other");
  // Asking for an id uses up a number just as a real call does, so this one follows the third call
  // directly.
  EXPECT_EQ(number(other), number(executor->calls[2].id) + 1);
  // Between name and number, a random part of this process keeps ids of
  // another run of the program (a resumed thread) from repeating.
  const std::regex shape("claude-code-Read-([0-9a-f]{12})-[0-9]+");
  std::smatch first;
  ASSERT_TRUE(std::regex_match(executor->calls[0].id, first, shape)) << executor->calls[0].id;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // that holds the same random part.
  EXPECT_EQ(other.rfind("claude-code-Other-" + first[1].str() + "-", 0), 0u) << other;
}

}  // namespace
}  // namespace kelvo_ext_claude_code::tools
