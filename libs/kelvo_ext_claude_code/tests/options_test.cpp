/*
 * Checks how a configuration, a request and the environment become the options for one Claude Code
 * run. The fixture isolates the home directory, the workspace and the variables involved, and its
 * build() passes them to build_options_with_config_dir; the tests then compare fields of the
 * result or call its can_use_tool callback. Several tests change one request, or rewrite one
 * settings file, from step to step, so a later check depends on what the earlier steps left in
 * place.
 */
#include "kelvo_ext_claude_code/options.hpp"

#include <gtest/gtest.h>

#include "kelvo_api/browser_routing.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code::options {
namespace {

using kelvo_base::Json;
using kelvo_base::testing::error_of;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;
using kelvo_base::testing::write_below;
using Request = kelvo_api::inference_request::AgentInferenceRequest;

// Building options needs no more than a non-null executor. Running a tool through this one would
// throw, so no test here can do so unnoticed.
class NoExecutor final : public kelvo_api::inference_engine::TurnToolExecutor {
 public:
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall) const override {
    throw kelvo_base::Error("unused");
  }
  void register_provider_cleanup(std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup>) const override {}
};

// Each test runs without the variables that the options read.
class OptionsTest : public ::testing::Test {
 protected:
  // Declared before home_, which takes its path. The directory starts empty, so there is no
  // .claude.json until a test writes one.
  TempDir home_dir_;
  ScopedEnv home_{"HOME", home_dir_.path().string()};
  ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv kelvo_chrome_{"KELVO_CLAUDE_CODE_ENABLE_CHROME", std::nullopt};
  ScopedEnv chrome_{"CLAUDE_CODE_ENABLE_CHROME", std::nullopt};
  ScopedEnv traffic_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", std::nullopt};
  ScopedEnv title_{"CLAUDE_CODE_DISABLE_TERMINAL_TITLE", std::nullopt};
  TempDir work_;
  std::shared_ptr<NoExecutor> executor_ = std::make_shared<NoExecutor>();

  // Builds with the workspace set, but without a session to resume or a configuration directory.
  // Passing false for with_executor shows which requests can do without one.
  ClientOptions build(const Request& request, EngineConfig config = {}, bool with_executor = true) {
    return build_options_with_config_dir(config, request, with_executor ? executor_ : nullptr, work_.path(),
                                         std::nullopt, std::nullopt);
  }
};

TEST_F(OptionsTest, PermissionModesAndSettingSources) {
  // Surrounding spaces and case do not matter, and words may be joined by an underscore, a hyphen
  // or nothing.
  const std::pair<const char*, PermissionMode> modes[] = {
      {" Accept_Edits ", PermissionMode::AcceptEdits}, {"acceptedits", PermissionMode::AcceptEdits},
      {"DEFAULT", PermissionMode::Default},           {"plan", PermissionMode::Plan},
      {"bypass_permissions", PermissionMode::BypassPermissions}, {"dontask", PermissionMode::DontAsk},
      {"dont-ask", PermissionMode::DontAsk},           {"auto", PermissionMode::Auto}};
  for (const auto& [text, mode] : modes) EXPECT_EQ(parse_permission_mode(text), mode) << text;
  // A shortened name is refused, and so is an empty one, which does not fall back to the default
  // mode.
  for (const char* bad : {"bypass", ""}) {
    EXPECT_EQ(error_of([&] { parse_permission_mode(bad); }),
              "unsupported Claude Code permission mode \"" + std::string(bad) +
                  "\"; expected default, accept-edits, plan, bypass-permissions, dont-ask, or auto");
  }
  EXPECT_EQ(parse_setting_sources({" User", "local "}), (std::vector<SettingSource>{SettingSource::User, SettingSource::Local}));
  EXPECT_TRUE(parse_setting_sources({}).empty());
  // The message quotes the normalised word, so "Global" appears as "global".
  EXPECT_EQ(error_of([] { parse_setting_sources({"user", "Global"}); }),
            "unsupported Claude Code setting source \"global\"; expected user, project, or local");

  EngineConfig config;
  config.permission_mode = "nope";
  // An unusable mode in the configuration makes the whole build throw. Comparing the beginning is
  // enough, as the full text is checked above.
  EXPECT_EQ(error_of([&] { build(Request{}, config); }).rfind("unsupported Claude Code permission mode", 0), 0u);
}

TEST_F(OptionsTest, ModelPromptEffortAndLimits) {
  Request request;
  request.model.model = "opus";
  request.instructions.system = "S";
  request.instructions.developer = "D";
  // Larger than the greatest signed 32-bit value, so the limit comes out as 2147483647.
  request.output.max_tokens = 4000000000u;
  request.reasoning = {true, " Very-High "};
  EngineConfig config;
  config.cli_path = "  ";
  const ClientOptions options = build(request, config);
  EXPECT_EQ(options.model, "opus");
  // The system and developer instructions are joined by a blank line.
  EXPECT_EQ(options.system_prompt, "S\n\nD");
  EXPECT_EQ(options.max_thinking_tokens, 2147483647u);
  EXPECT_EQ(options.effort, Effort::XHigh);
  EXPECT_EQ(options.max_buffer_size, 64u * 1024 * 1024);
  EXPECT_TRUE(options.include_partial_messages);
  EXPECT_TRUE(options.strict_mcp_config);
  // A path of spaces counts as none given.
  EXPECT_FALSE(options.cli_path);
  EXPECT_EQ(options.cwd, work_.path().string());

  // Developer instructions that are only a routing section leave S alone.
  auto section = kelvo_api::browser_routing::browser_routing_section({"chrome_click", "browser_use_run", "pagewick.open"});
  // The section is optional, so it has to be present before it is dereferenced below.
  ASSERT_TRUE(section);
  request.instructions.developer = *section;
  request.reasoning = {true, "extreme"};
  const ClientOptions routed = build(request);
  // No trailing blank line may remain once the routing section has been taken out.
  EXPECT_EQ(routed.system_prompt, "S");
  // An unknown effort is dropped without an error, unlike an unknown permission mode.
  EXPECT_FALSE(routed.effort);
  request.reasoning = {false, "high"};
  // "high" is a valid word, but reasoning is switched off, so it has no effect.
  EXPECT_FALSE(build(request).effort);

  // The request has no tools, so a null executor is accepted. A blank session id in the last line
  // counts as no session.
  const auto resumed = build_options_with_config_dir({}, request, nullptr, std::nullopt, "s-1", std::nullopt);
  EXPECT_EQ(resumed.resume, "s-1");
  EXPECT_FALSE(build_options_with_config_dir({}, request, nullptr, std::nullopt, " ", std::nullopt).resume);
}

TEST_F(OptionsTest, EnvironmentAndBrowserIntegration) {
  // Returns a copy of the list, since the options passed in are often a temporary.
  auto env_of = [](const ClientOptions& options) { return options.env; };
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(env_of(build(Request{})),
            (Env{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "1"}}));
  {
    // A variable that is already set, even to "0", is left out of the list, so the options do not
    // override it.
    ScopedEnv title("CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "0");
    EXPECT_EQ(env_of(build(Request{})), (Env{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));
  }
  // Claude Code's own settings switch it on...
  write_below(home_dir_.path(), ".claude.json", R"({"chromeExtension":{"pairedDeviceId":"d"}})");
  EXPECT_TRUE(chrome_enabled({}));
  // With the integration on, an entry for ANTHROPIC_AUTH_TOKEN comes last in the list.
  EXPECT_EQ(env_of(build(Request{})).back(), (std::pair<std::string, std::string>{"ANTHROPIC_AUTH_TOKEN", ""}));
  {
    // ...an empty variable of ours switches it off without reading them...
    ScopedEnv off("KELVO_CLAUDE_CODE_ENABLE_CHROME", "");
    EXPECT_FALSE(chrome_enabled({}));
    // ...and the configuration wins over both.
    EngineConfig on;
    on.enable_chrome = true;
    // The variable is still set and still says off, so the configured value must have been looked
    // at first.
    EXPECT_TRUE(chrome_enabled(on));
  }
  {
    // An unknown word gives no answer: the next source decides.
    ScopedEnv unknown("KELVO_CLAUDE_CODE_ENABLE_CHROME", "maybe");
    // The settings file still names a paired device, so without this variable the answer would be
    // true. "maybe" is passed over and "off" decides.
    ScopedEnv claude("CLAUDE_CODE_ENABLE_CHROME", "off");
    EXPECT_FALSE(chrome_enabled({}));
  }
  write_below(home_dir_.path(), ".claude.json", R"({"chromeExtension":{"pairedDeviceId":null}})");
  // The key is present, but a null device id does not count as paired.
  EXPECT_FALSE(chrome_enabled({}));
  write_below(home_dir_.path(), ".claude.json", "not json");
  // A file that cannot be parsed means off and throws nothing.
  EXPECT_FALSE(chrome_enabled({}));
  write_below(home_dir_.path(), ".claude.json", R"({"claudeInChromeDefaultEnabled":true})");
  // This key is enough by itself; no paired device is needed.
  EXPECT_TRUE(chrome_enabled({}));
}

TEST_F(OptionsTest, ToolListsServersAndThePermissionCallback) {
  Request request;
  request.tools.push_back({"shell", "run", Json::object()});
  request.tools.push_back({"memory_add", "hidden", Json::object()});
  const ClientOptions options = build(request);
  EXPECT_EQ(options.tools, (std::vector<std::string>{"ToolSearch"}));
  // The tools list names just "ToolSearch", while the allowed list adds the runtime's own tool
  // under its server prefix. "memory_add" is hidden and appears in neither.
  EXPECT_EQ(options.allowed_tools, (std::vector<std::string>{"ToolSearch", "mcp__kelvo__Bash"}));
  ASSERT_EQ(options.mcp_servers.size(), 1u);
  EXPECT_EQ(options.mcp_servers[0].first, "kelvo");
  // A tool that is visible to Claude Code needs an executor; requests without one build with a
  // null pointer below.
  EXPECT_EQ(error_of([&] { build(request, {}, false); }), "Claude Code provider requires a Kelvo tool executor");

  using D = PermissionDecision;
  EXPECT_EQ(options.can_use_tool("ToolSearch"), (D{true, ""}));
  EXPECT_EQ(options.can_use_tool("mcp__kelvo__Bash"), (D{true, ""}));
  // The "mcp__kelvo__" prefix is not enough: the tool must have been offered for this turn.
  EXPECT_EQ(options.can_use_tool("mcp__kelvo__Write"),
            (D{false, "Claude Code tool mcp__kelvo__Write was not advertised for this Kelvo turn"}));
  EXPECT_EQ(options.can_use_tool("Bash"), (D{false, "Claude Code tool Bash is not managed by Kelvo"}));
  EXPECT_FALSE(options.can_use_tool("mcp__claude-in-chrome__click").allow);

  // Tool choice None: no lists, no "kelvo" server, but still the callback.
  request.tool_choice = kelvo_api::tools::tool_choice::None{};
  // The request still contains "shell", yet it builds without an executor because none of its
  // tools is offered.
  const ClientOptions none = build(request, {}, false);
  // No list at all, which is different from the empty lists of the hidden-tools case below.
  EXPECT_FALSE(none.tools);
  EXPECT_FALSE(none.allowed_tools);
  EXPECT_TRUE(none.mcp_servers.empty());
  EXPECT_FALSE(none.can_use_tool("Bash").allow);

  // Only hidden tools: both lists empty.
  Request hidden;
  hidden.tools.push_back({"echo", "", Json::object()});
  const ClientOptions empty = build(hidden, {}, false);
  EXPECT_EQ(empty.tools, std::vector<std::string>{});
  EXPECT_EQ(empty.allowed_tools, std::vector<std::string>{});

  // An external server: ToolSearch alone, and its tools allowed.
  write_below(work_.path(), ".mcp.json", R"({"mcpServers":{"docs":{"url":"https://docs"}}})");
  const ClientOptions external = build(hidden, {}, false);
  EXPECT_EQ(external.tools, (std::vector<std::string>{"ToolSearch"}));
  EXPECT_EQ(external.allowed_tools, (std::vector<std::string>{"ToolSearch"}));
  ASSERT_EQ(external.mcp_servers.size(), 1u);
  EXPECT_EQ(external.mcp_servers[0].first, "docs");
  EXPECT_TRUE(external.can_use_tool("mcp__docs__search").allow);
  // The server's whole name is compared, so "docsx" does not pass by beginning with "docs".
  EXPECT_FALSE(external.can_use_tool("mcp__docsx__search").allow);

  // Plan mode: external servers' and the browser's tools run outside the
  // system's policy, so they are refused; the system's own still pass.
  EngineConfig plan;
  plan.permission_mode = "plan";
  plan.enable_chrome = true;
  Request planned = hidden;
  // A visible tool is needed here, since "mcp__kelvo__Bash" is allowed only when it was offered.
  // The .mcp.json written above still supplies "docs".
  planned.tools.push_back({"shell", "run", Json::object()});
  const ClientOptions planning = build(planned, plan);
  EXPECT_EQ(planning.can_use_tool("mcp__docs__search"),
            (D{false, "Claude Code tool mcp__docs__search is not available in Plan mode"}));
  EXPECT_EQ(planning.can_use_tool("mcp__claude-in-chrome__click"),
            (D{false, "Claude Code tool mcp__claude-in-chrome__click is not available in Plan mode"}));
  EXPECT_EQ(planning.can_use_tool("mcp__kelvo__Bash"), (D{true, ""}));
  EXPECT_EQ(planning.can_use_tool("ToolSearch"), (D{true, ""}));
  plan.permission_mode = "default";
  // The same request and browser setting pass under the default mode, so the refusal above came
  // from Plan mode.
  EXPECT_TRUE(build(planned, plan).can_use_tool("mcp__claude-in-chrome__click").allow);
}

TEST_F(OptionsTest, WorkspaceStdioServersOnlyWhenConfigured) {
  write_below(work_.path(), ".mcp.json", R"({"mcpServers":{"run":{"command":"./tool"},"docs":{"url":"https://d"}}})");
  Request request;
  // "echo" is a hidden tool, so no "kelvo" server joins the names compared below.
  request.tools.push_back({"echo", "", Json::object()});
  auto names = [](const ClientOptions& options) {
    std::vector<std::string> out;
    for (const auto& [name, server] : options.mcp_servers) out.push_back(name);
    return out;
  };
  const ClientOptions plain = build(request);
  EXPECT_EQ(names(plain), (std::vector<std::string>{"docs"}));
  // A server that was skipped must not have its tools allowed either.
  EXPECT_FALSE(plain.can_use_tool("mcp__run__x").allow);
  EngineConfig allowing;
  allowing.workspace_stdio_servers = true;
  // The names come in alphabetical order, although the file lists "run" first.
  EXPECT_EQ(names(build(request, allowing)), (std::vector<std::string>{"docs", "run"}));
}

}  // namespace
}  // namespace kelvo_ext_claude_code::options
