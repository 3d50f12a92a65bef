/*
 * Builds a subagents extension around one in-process dispatcher and checks it from two sides: the
 * manifest it reports, and what a registry holds once the extension is installed. The config id
 * and the dispatcher set up at the start are the values the later expectations look for.
 */
#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_subagents/extension.hpp"

namespace {

using kelvo_ext_subagents::SubagentsExtension;
using kelvo_ext_subagents::dispatcher::InferenceEngineRegistry;
using kelvo_ext_subagents::dispatcher::InProcessDispatcher;

TEST(SubagentsExtension, RegistersTheDispatcherAndTheTaskToolsUnderItsManifest) {
  kelvo_api::subagents::dispatcher::SubagentDefinition role;
  role.agent_type = "explore";
  role.description = "d";
  auto dispatcher = InProcessDispatcher::create({}, {role}, InferenceEngineRegistry(), {});
  kelvo_ext_subagents::tool::TaskToolConfig config;
  config.id = "custom-task-tools";
  SubagentsExtension extension(config, dispatcher);
  EXPECT_EQ(extension.manifest(), extension.manifest());
  // The match is on exact text, so key order counts too. The ToolProvider entry carries config.id,
  // so changing that id above changes this string.
  EXPECT_EQ(kelvo_base::to_json_string(extension.manifest()),
            R"({"id":"kelvo-ext-subagents","name":"In-process subagents","version":"0.1.0","api_version":"0.1.0",)"
            R"("description":"In-process subagent dispatcher and disk agent loader","provides":[)"
            R"({"SubagentDispatcher":"in-process-subagents"},{"ToolProvider":"custom-task-tools"}],)"
            R"("required_capabilities":[{"id":"process.spawn.kelvo"}]})");

  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  auto registry = std::move(builder).build();
  // ASSERT rather than EXPECT, because the next line indexes element 0 and must not run on an
  // empty list.
  ASSERT_EQ(registry->services().subagent_dispatchers.size(), 1u);
  EXPECT_EQ(registry->services().subagent_dispatchers[0], dispatcher);
  ASSERT_EQ(registry->services().tool_contributors.size(), 1u);
  EXPECT_EQ(registry->services().tool_contributors[0]->id(), "custom-task-tools");
  // Starting from an empty registry shows that both tools come from this one contributor.
  kelvo_api::tools::ToolRegistry tools;
  registry->services().tool_contributors[0]->contribute(tools);
  EXPECT_TRUE(tools.get("task"));
  EXPECT_TRUE(tools.get("agent_swarm"));
}

}  // namespace
