// Writing Config as config.toml text: order, layout and omissions, the round
// trip back to the same record, and the redacting printer.
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_config/config.hpp"
#include "kelvo_config/toml_text.hpp"
#include "test_support.hpp"

namespace kelvo_config {
namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;

// Builds Config records in memory, writes them with write_config_toml, and compares either the
// exact text or the record that parse_config_toml reads back. Exact-text tests fix order, blank
// lines and omissions, while round-trip tests fix that nothing is lost or altered. full_config
// supplies one large record both to the full round trip and to the first printing test, so its
// secret values must stay in step with the list searched for there. The printing tests cover the
// stream operators and redacted_toml, which replace secrets in the text they produce.
TEST(ConfigWrite, EmptyConfigurationLayout) {
  // Empty does not mean no text: one empty array and four bare headers are written. Unset scalars,
  // absent sections and the empty list of agent nodes leave no trace.
  EXPECT_EQ(write_config_toml(Config{}),
            "process_extensions = []\n"
            "\n[embedding_providers]\n"
            "\n[providers]\n"
            "\n[models]\n"
            "\n[model_profiles]\n");
}

// Root scalars have to precede the first header, because TOML gives a key to the table last
// opened: backend after [forks] would read as forks.backend. The record is filled in another order
// than the one printed, so the text shows the writer's order.
TEST(ConfigWrite, RootScalarsFirstThenTablesInFieldOrder) {
  Config c;
  c.forks = ForksConfig{};  // present, with no values: a bare header
  c.model_context_window = 200000;
  c.backend = "kelvo";
  ProviderConfig provider;
  provider.api_key_env = "OPENAI_API_KEY";
  // Once a map has an entry, its own bare header disappears: [providers.openai] is written without
  // [providers] above it. Defaults such as protocol and the empty lists are spelled out, but
  // absent optional keys are not.
  c.providers["openai"] = provider;
  // The reference is normalised when parsed, so the header appears in lower case. It is quoted
  // because a slash may not stand in a bare key.
  c.models[ModelRef::parse("Kelvo/OpenAI/gpt-5")].edit_tool = "apply_patch";
  // The fourth member, token_env, is absent, and the expected table ends after fingerprint.
  AgentNodeProfile node{"n", "host:1", "ab:cd", std::nullopt};
  c.agent_nodes.push_back(node);
  EXPECT_EQ(write_config_toml(c),
            "backend = \"kelvo\"\n"
            "model_context_window = 200000\n"
            "process_extensions = []\n"
            "\n[embedding_providers]\n"
            "\n[providers.openai]\n"
            "api_key_env = \"OPENAI_API_KEY\"\n"
            "protocol = \"responses\"\n"
            "models = []\n"
            "tool_allowlist = []\n"
            "\n[providers.openai.capabilities]\n"
            "\n[models.\"kelvo/openai/gpt-5\"]\n"
            "edit_tool = \"apply_patch\"\n"
            "\n[model_profiles]\n"
            "\n[forks]\n"
            "\n[[agent_nodes]]\n"
            "name = \"n\"\n"
            "address = \"host:1\"\n"
            "fingerprint = \"ab:cd\"\n");
}

// Covers values that are left out because they are null, empty or absent, and neighbours that are
// written although empty. The closing comparison shows that what was left out reads back as the
// same record.
TEST(ConfigWrite, SpecialOmissions) {
  Config c;
  c.inference_router = InferenceRouterConfig{};  // extension null: left out
  c.review = ReviewConfig{};                     // publishers empty: left out
  RemoteRunnersConfig runners;
  // Indexing creates the destination, and only its provider is set.
  runners.destinations["box"].provider = "ssh";  // config null: left out; secret_env always written
  c.remote_runners = runners;
  c.dynamic_workflows = DynamicWorkflowsConfig{};  // every key but the absent consent ttl
  const std::string text = write_config_toml(c);
  // The blank line straight after enabled = false proves that no further key of this table was
  // written.
  EXPECT_NE(text.find("[inference_router]\nenabled = false\n\n"), std::string::npos) << text;
  // The leading newline matters: process_extensions, which is in the text, also contains the word
  // extension. With the newline, only a key at the start of a line can match.
  EXPECT_EQ(text.find("\nextension"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[review]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("publishers"), std::string::npos) << text;
  // The empty secret_env map still gets its header, directly after provider, which also shows that
  // no config key stands between them.
  EXPECT_NE(text.find("[remote_runners.destinations.box]\nprovider = \"ssh\"\n\n"
                      "[remote_runners.destinations.box.secret_env]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[dynamic_workflows.approval]\nrequire_approval = true\n"
                      "allow_always_for_script_and_workspace = true\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("consent_ttl_seconds"), std::string::npos) << text;
  EXPECT_EQ(parse_config_toml(text), c);
}

// TOML has no null, so the writer drops such members and elements, and this round trip is not an
// identity. [1,null,2] comes back as [1,2], with later elements moving down one place, while a
// table that loses its last member stays as an empty table.
TEST(ConfigWrite, NullsInFreeFormValuesAreDropped) {
  Config c;
  InferenceRouterConfig router;
  router.extension = parse_json(R"({"keep":1,"gone":null,"list":[1,null,2],"deep":{"x":null}})");
  c.inference_router = router;
  const Config back = parse_config_toml(write_config_toml(c));
  EXPECT_EQ(back.inference_router->extension, parse_json(R"({"keep":1,"list":[1,2],"deep":{}})"));
}

TEST(ConfigWrite, FreeFormShapesSurviveTheRoundTrip) {
  Config c;
  InferenceRouterConfig router;
  // Shapes that need care in TOML: an array of nothing but tables, an array mixing a number with a
  // table, empty containers, a key with a space, and a string whose line break, quotes and control
  // character must be escaped.
  router.extension = parse_json(R"({"n":-3,"f":2.5,"whole":2.0,"tables":[{"a":1},{"b":[{"c":true}]}],
      "mixed":[1,{"a":"b"}],"empty_list":[],"empty_table":{},"quote key":"line\nbreak\t\"q\" \u0001"})");
  c.inference_router = router;
  RemoteRunnersConfig runners;
  // A free-form config may be a bare string as well as a table.
  runners.destinations["b"] = RemoteRunnerDestinationConfig{"p", Json("just text"), {{"TOKEN", "RUNNER_TOKEN"}}};
  c.remote_runners = runners;
  const std::string text = write_config_toml(c);
  EXPECT_EQ(parse_config_toml(text), c) << text;
}

// Every section present with non-default values: reading the written text
// gives the same record.
Config full_config() {
  // Members built from braces are filled by position, so a field added in the middle of one of
  // those records shifts the values after it. The values are mostly unlike the defaults, since a
  // field that equals its default would also survive if the writer forgot it.
  Config c;
  c.backend = "codex";
  c.provider = "openai";
  c.model = "codex/openai/gpt-5";
  c.reasoning = "high";
  c.runtime_profile = "headless";
  c.auto_compact_token_limit = 4294967295u;
  c.model_context_window = 1;
  // The numbers differ from one another, so two fields swapped while writing or reading would
  // change the record. 65535 is the largest u16.
  c.reliability = ReliabilityConfig{1, 2, 3, true, 4, 5, 6, 7, {429, 65535}, false};
  c.speed_policy = SpeedPolicyConfig{false, "low", "medium", "high", "xhigh", 99};
  InferenceRouterConfig router{true, "r", "p", "bp", "bm", parse_json(R"({"a":[1,2]})")};
  c.inference_router = router;
  WebSearchConfig search = WebSearchConfig::default_record();
  search.mode = "external";
  search.provider = "tavily";
  // 255 is the largest u8; the load tests refuse 256.
  search.max_results = 255;
  search.tavily.enabled = true;
  search.tavily.api_key = "tvly";
  search.synthetic.debug_raw_response = true;
  c.web_search = search;
  c.tool_search = ToolSearchConfig{"auto", 10, true, false, true, "v"};
  DynamicWorkflowsConfig workflows;
  workflows.enabled = false;
  workflows.approval.consent_ttl_seconds = 5;
  // The blanks at both ends have to survive, as texts are not trimmed.
  workflows.user_workflows_dir = " spaced ";
  c.dynamic_workflows = workflows;
  c.context = ContextConfig{false};
  // This URL, with its user and password, is among the strings the printing test searches for.
  c.sessions = SessionsConfig{"postgres", DatabaseSessionConfig{"postgres://u:p@h/db", "DB", "t", "T", 8},
                              DatabaseSessionConfig{}};
  SubagentsConfig subagents;
  subagents.enabled = true;
  subagents.disk.user_dir = "~/agents";
  c.subagents = subagents;
  c.agent_swarm = AgentSwarmConfig{1, 2, 3, 4, 5, 6, 7, 8, 9};
  PolicyModesConfig policy = PolicyModesConfig::default_record();
  policy.auto_approve.accept_all = {"edit", "write"};
  policy.auto_approve.bypass = {"*"};
  c.policy_modes = policy;
  c.commands = CommandsConfig::default_record();
  c.commands->allowed_url_hosts = {"example.com"};
  c.tools = ToolsConfig{"workspace", "/bin/zsh", {"git"}};
  c.search_index = SearchIndexConfig::default_record();
  NotificationsConfig notifications;
  notifications.kinds = {"turn.completed"};
  notifications.desktop.enabled = false;
  c.notifications = notifications;
  c.lifecycle = LifecycleConfig{1, 2, 3, false, 4};
  TuiConfig tui;
  tui.status.disabled_segments = {"cost"};
  tui.keymap["quit"] = {"ctrl-c", "ctrl-d"};
  // A key with a space needs quotes, and its empty list must remain an entry of the map.
  tui.keymap["with space"] = {};
  tui.shutdown_drain_timeout_ms = 100;
  c.tui = tui;
  AppServerConfig app;
  app.automations.enabled = true;
  app.automations.allowed_project_roots = {"~/src"};
  c.app_server = app;
  RemoteRunnersConfig runners;
  runners.enabled = true;
  runners.default_destination = "box";
  runners.destinations["box"] = RemoteRunnerDestinationConfig{"ssh", parse_json(R"({"host":"h"})"), {{"K", "V"}}};
  c.remote_runners = runners;
  c.browser_use = BrowserUseConfig{true, true, "pkg", "/usr/bin/uvx"};
  c.cua = CuaConfig{true, CuaBackend::LocalMacos, std::nullopt, 1000, 0, true};
  ImageGenerationConfig images;
  images.default_provider = "openai";
  images.max_outputs = 2;
  images.providers["openai"] = ImageProviderConfig{true, "OPENAI_API_KEY", std::nullopt, std::nullopt};
  c.media = MediaConfig{"/tmp/media", 10, images};
  MemoriesConfig memories = MemoriesConfig::default_record();
  memories.honcho = HonchoMemoriesConfig{"u", "w", "p", "s", "HONCHO"};
  c.memories = memories;
  c.knowledge = KnowledgeConfig{"b", "s", false, false, 3};
  EmbeddingProviderConfig embedding;
  embedding.enabled = true;
  embedding.command = std::vector<std::string>{"embed", "--fast"};
  embedding.dimensions = 1536;
  c.embedding_providers["local"] = embedding;
  AgentTeamsConfig teams;
  teams.display_mode = AgentTeamDisplayMode::ITerm2;
  // A missing split_panes table would read back as default_record(), so a record that differs from
  // it has to be written out even if few of its keys have values.
  teams.split_panes = AgentTeamsSplitPaneConfig{};
  c.agent_teams = teams;
  c.skills = SkillsConfig{parse_json(R"({"config":[{"name":"a","enabled":false}]})").get_object()};
  ProviderConfig provider;
  provider.api_key = "sk-1";
  provider.protocol = CustomProviderProtocol::ChatCompletions;
  provider.models = {"m1"};
  provider.capabilities.remote_compaction = kelvo_api::inference_engine::RemoteCompaction::Unsupported;
  provider.capabilities.external_web_access = true;
  provider.setting_sources = std::vector<std::string>{};
  provider.tool_search = ToolSearchConfig{};
  provider.routing = parse_json(R"({"order":["x"]})").get_object();
  provider.model_routing["m1"] = parse_json(R"({"only":["y"]})").get_object();
  c.providers["custom"] = provider;
  // A provider with nothing set must still come back as an entry of its own.
  c.providers["empty"] = ProviderConfig{};
  ModelConfig model;
  model.parallel_tool_calls = false;
  model.tool_search = ToolSearchConfig{"off", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The id keeps a further slash and also has a dot, which would split the key in two if it were
  // not quoted.
  c.models[ModelRef::parse("kelvo/openrouter/meta/llama-3.1")] = model;
  ModelHarnessProfileConfig profile;
  profile.reasoning = ModelProfileReasoningConfig{std::nullopt, "high", std::nullopt, std::nullopt};
  c.model_profiles[ModelRef::parse("codex/openai/gpt-5")] = profile;
  c.process_extensions.push_back(ProcessExtensionConfig{parse_json(R"({"id":"x","env":{"A":"b"}})").get_object()});
  c.packages = PackagesConfig{parse_json(R"({"npm_command":["pnpm"]})").get_object()};
  c.analytics = AnalyticsConfig{false, "/tmp/a.db", "hashed", 30};
  c.forks = ForksConfig{"git-worktree", "/tmp/forks"};
  // One publisher is a table and the other a plain true. If github gets a header of its own, plain
  // must come before it, or it would be read as a key of github.
  c.review = ReviewConfig{"github", "m", {{"github", parse_json(R"({"repo":"a/b"})")}, {"plain", Json(true)}}};
  c.agent_nodes = {AgentNodeProfile{"n1", "a1", "f1", "T1"}, AgentNodeProfile{"n2", "a2", "f2", std::nullopt}};
  return c;
}

// Comparing records shows that no value is lost. Writing the record that was read and comparing
// the texts shows in addition that order and layout are stable from one write to the next.
TEST(ConfigWrite, FullRoundTripGivesTheSameRecord) {
  const Config c = full_config();
  const std::string text = write_config_toml(c);
  const Config back = parse_config_toml(text);
  EXPECT_EQ(back, c) << text;
  EXPECT_EQ(write_config_toml(back), text);
}

// The writer throws instead of emitting something that could not be read back. The integer is 2^64
// - 1, above the signed limit of 9223372036854775807.
TEST(ConfigWrite, ValuesWithoutTomlFormFail) {
  Config c;
  InferenceRouterConfig router;
  router.extension = Json(std::numeric_limits<std::uint64_t>::max());
  c.inference_router = router;
  EXPECT_TRUE(testing::throws_message(
      [&] { (void)write_config_toml(c); },
      "cannot write integer 18446744073709551615 to TOML: integers are limited to 64-bit signed values"));
  // A fresh record is needed, because c would still fail on its integer.
  Config bad_text;
  // The byte 0xff occurs nowhere in valid UTF-8. The message shows it as an escape, so the message
  // itself stays readable text.
  bad_text.backend = std::string("\xff");
  EXPECT_TRUE(testing::throws_message([&] { (void)write_config_toml(bad_text); },
                                      "cannot write \"\\xff\" to TOML: the text is not valid UTF-8"));
}

// Bare keys consist of letters, digits, hyphens and underscores. An unquoted a.b would mean key b
// in table a, and an empty key has no bare form at all.
TEST(ConfigWrite, KeysAreQuotedOnlyWhenNeeded) {
  EXPECT_EQ(toml_key("plain_key-1"), "plain_key-1");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(toml_key(""), "\"\"");
  EXPECT_EQ(toml_key("kelvo/openai/gpt-5"), "\"kelvo/openai/gpt-5\"");
}

TEST(ConfigWrite, LongArraysBreakOverLines) {
  Config c;
  c.tools = ToolsConfig{};
  // On a single line these twelve names would take 218 characters, counting the key, quotes and
  // separators.
  for (int i = 0; i < 12; ++i) c.tools->allowlist.push_back("tool_number_" + std::to_string(i));
  const std::string text = write_config_toml(c);
  // In the broken form each element has its own line, indented by four spaces; the comparison
  // after it shows that the layout does not change the value.
  EXPECT_NE(text.find("allowlist = [\n    \"tool_number_0\",\n"), std::string::npos) << text;
  EXPECT_EQ(parse_config_toml(text), c);
}

TEST(ConfigPrint, SecretsNeverShow) {
  const Config c = full_config();
  std::ostringstream printed;
  // Prints the whole record and then two of its parts alone, since a part can be streamed without
  // the Config around it and must hide its secrets there too.
  printed << c << *c.sessions << c.providers.at("custom");
  const std::string text = printed.str();
  // ":p@" is the password with its delimiters, so it would still be found if only some other piece
  // of the URL had been replaced.
  for (const char* secret : {"sk-1", "tvly", "postgres://u:p@h/db", ":p@"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  EXPECT_NE(text.find("api_key = \"<redacted>\""), std::string::npos);
  EXPECT_NE(text.find("database_url = \"<redacted>\""), std::string::npos);
  // Names of variables are not secrets, and "keymap" is not a key.
  EXPECT_NE(text.find("database_url_env = \"DB\""), std::string::npos);
  EXPECT_NE(text.find("[tui.keymap]"), std::string::npos);
}

// Free-form data has no typed secret fields, so hiding depends on key names in several spellings
// and on the form of the value. In a URL only the credentials go, me:k4 here, and the host and
// path stay. max_tokens and token_env contain the word token but must stay readable.
TEST(ConfigPrint, FreeFormSecretsAndUrlCredentialsAreRedacted) {
  RemoteRunnerDestinationConfig destination;
  destination.provider = "ssh";
  destination.config = parse_json(
      R"({"apiKey":"k1","auth_token":"k2","password":"k3","endpoint":"https://me:k4@example.com/x","max_tokens":5,"token_env":"T"})");
  const std::string text = redacted_toml(destination);
  for (const char* secret : {"k1", "k2", "k3", "k4"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("endpoint = \"https://<redacted>@example.com/x\""), std::string::npos) << text;
  EXPECT_NE(text.find("max_tokens = 5"), std::string::npos) << text;
  EXPECT_NE(text.find("token_env = \"T\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo_config
