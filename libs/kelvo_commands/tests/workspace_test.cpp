/*
 * Checks how a configuration turns into command folders and into the settings of an expansion
 * request. The first test lays out package, user and workspace folders, builds the registry from
 * them, then changes the commands table and builds it again. The second compares a request made
 * without a table to one made with it.
 */
#include "kelvo_commands/workspace.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvo_commands::workspace {
namespace {

using testing::error_of;
using testing::Scratch;

constexpr std::string_view kBody = "---\ndescription: d\n---\nbody";

TEST(WorkspaceCommands, ScansTheConfiguredFoldersInOrder) {
  Scratch dir;
  // The folders are looked up through this map, which keeps the test inside its scratch folder.
  const auto env = kelvo_config::env_from_map(
      {{"HOME", (dir / "home").string()}, {"KELVO_CONFIG_DIR", (dir / "config").string()}});
  dir.write("pkg/deploy.md", kBody);
  dir.write("config/commands/deploy.md", kBody);
  dir.write("ws/.kelvo/commands/lint.md", kBody);
  dir.write("home/mine/tidy.md", kBody);

  kelvo_config::Config config;
  // Without a commands table the default folders are used: config/commands for the user and
  // ws/.kelvo/commands for the workspace.
  registry::CommandsRegistry r =
      build_workspace_commands_registry(config, dir / "ws", {{"tools", dir / "pkg"}}, env);
  ASSERT_NE(r.get("deploy"), nullptr);
  EXPECT_EQ(r.get("deploy")->source, spec::CommandSource(spec::command_source::User{}));
  EXPECT_NE(r.get("lint"), nullptr);
  EXPECT_NE(r.get("deep-research"), nullptr);
  // The one record is for deploy, where the user file replaced the one from the package.
  ASSERT_EQ(r.overrides().size(), 1u);

  // A table without workspace_dir scans no workspace folder; user_dir expands "~".
  config.commands = kelvo_config::CommandsConfig{};
  config.commands->user_dir = "~/mine";
  r = build_workspace_commands_registry(config, dir / "ws", {}, env);
  EXPECT_EQ(r.get("lint"), nullptr);
  EXPECT_NE(r.get("tidy"), nullptr);

  config.commands->enabled = false;
  EXPECT_EQ(error_of([&] { build_workspace_commands_registry(config, dir / "ws", {}, env); }),
            "commands are disabled by configuration");
}

TEST(WorkspaceCommands, CopiesIncludeSettingsIntoTheRequest) {
  kelvo_config::Config config;
  // With no commands table the request keeps its own default values.
  expand::CommandExpansionRequest request =
      expansion_request(config, {}, "args", "/ws", kelvo_api::policy_mode::PolicyMode::Plan, nullptr);
  EXPECT_FALSE(request.allow_shell_includes);
  EXPECT_EQ(request.include_timeout_seconds, 5u);
  EXPECT_EQ(request.max_include_bytes, 65536u);
  config.commands = kelvo_config::CommandsConfig::default_record();
  config.commands->allow_url_includes = true;
  config.commands->allowed_url_hosts = {"docs.test"};
  // A limit set in the table replaces the default of 65536.
  config.commands->max_include_bytes = 10;
  request = expansion_request(config, {}, "", "/ws", kelvo_api::policy_mode::PolicyMode::Default, nullptr);
  EXPECT_TRUE(request.allow_url_includes);
  EXPECT_EQ(request.allowed_url_hosts, (std::vector<std::string>{"docs.test"}));
  EXPECT_EQ(request.max_include_bytes, 10u);
}

}  // namespace
}  // namespace kelvo_commands::workspace
