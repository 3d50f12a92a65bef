// The built-in tools' parameter schemas, as the runtime build registers
// them: each is written with its keys in the order models are offered them,
// so that a fresh process's first request does not rebuild every schema.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_api/tool_schema.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "support.hpp"

namespace {

TEST(BuiltInToolSchemas, AreWrittenInTheOrderModelsAreOfferedThem) {
  kelvo_cli_testing::ScratchWorkspace scratch;
  // With sub-agents on, so that their tools are among those checked. (The
  // web search and computer-use tools, offered only when configured, keep
  // the key order of their own schema builders.)
  scratch.write("config/agents/explore.md",
                "---\nname: explore\ndescription: Looks around\ntools: [read_file, grep]\n---\nBe brief.\n");
  kelvo_config::Config config;
  config.subagents.emplace().enabled = true;
  kelvo_base::Runtime loop({.worker_threads = 1});
  auto built = loop.block_on(kelvo::bootstrap::build_runtime_with_config(std::move(config), kelvo::args::CliOptions{}));

  const kelvo_api::tools::ToolRegistry& registry = built.runtime->tool_registry();
  std::vector<std::string> reordered;
  for (const kelvo_api::tools::ToolSpec& offered : registry.specs()) {
    auto tool = registry.get(offered.name);
    ASSERT_NE(tool, nullptr) << offered.name;
    const kelvo_api::tools::ToolSpec spec = tool->spec();
    const kelvo_base::Json& written = spec.parameters;
    if (!kelvo_api::tool_schema::is_normalized(written)) reordered.push_back(offered.name);
    // What models are offered is the canonical form, whatever order the
    // tool wrote its schema in.
    EXPECT_EQ(kelvo_base::to_json_string(offered.parameters),
              kelvo_base::to_json_string(kelvo_api::tool_schema::normalize_value(written)))
        << offered.name;
  }
  EXPECT_THAT(reordered, ::testing::IsEmpty()) << "schemas not in the canonical key order (tool_schema.hpp)";
  // The shell, file, search, agent and event tools are all there.
  for (const char* name : {"shell", "read_file", "grep", "spawn_agent", "subscribe_event", "exit_plan_mode", "task"}) {
    EXPECT_NE(registry.get(name), nullptr) << name;
  }
}

}  // namespace
