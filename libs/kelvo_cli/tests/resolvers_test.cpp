/*
 * Checks how config tables, environment variables and built-in defaults are merged into the
 * settings a run uses. The tests fill config structs in memory and, where a resolver reads the
 * environment, pass it one made from a map. Provider keys feed the later steps: the stock list,
 * the first baseline and the repair of a default provider take the same keys struct. Failures are
 * compared by their full text through error_of, so changing the wording of a message breaks a test
 * here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_cli/bootstrap/provider_keys.hpp"
#include "kelvo_cli/bootstrap/provider_selection.hpp"
#include "kelvo_cli/bootstrap/resolvers.hpp"
#include "kelvo_config/config.hpp"
#include "support.hpp"

namespace {

namespace bs = kelvo::bootstrap;
using Vars = std::map<std::string, std::string, std::less<>>;
using Selection = bs::InferenceProviderSelection;

using kelvo_cli_testing::error_of;

// Sets the two key fields and leaves the others at their defaults. The second argument is the name
// of a variable, not a key.
kelvo_config::ProviderConfig table_with_key(std::optional<std::string> key, std::optional<std::string> env = {}) {
  kelvo_config::ProviderConfig t;
  t.api_key = std::move(key);
  t.api_key_env = std::move(env);
  return t;
}

TEST(ProviderKeys, SourcesInTheirOrder) {
  kelvo_config::Config config;
  // An empty variable is a value, and the tables are then not consulted.
  auto keys = bs::provider_keys(config, kelvo_config::env_from_map({{"OPENAI_API_KEY", ""}}));
  // The result must be an engaged optional holding an empty string; std::nullopt would fail this
  // comparison.
  EXPECT_EQ(keys.openai_api_key, "");

  config.providers["openai"] = table_with_key(std::nullopt, "OPENAI_FROM_ENV");
  // The openai table above holds no literal key, only a variable name. That variable is set to
  // "nope", yet the result is this table's literal key, with its spaces kept.
  config.providers["openai_responses"] = table_with_key(" fallback ");
  config.providers["deepseek"] = table_with_key(std::nullopt, "BLANKS");
  config.providers["bedrock"].base_url = "https://table.example";
  config.providers["xai"].base_url = "https://ignored.example";
  // A blank address in a table counts as absent, so HOPPER_BASE_URL decides, and its surrounding
  // spaces are trimmed. Bedrock shows the other case: both sources are filled and the table wins
  // over BEDROCK_BASE_URL.
  config.providers["hopper"].base_url = "  ";
  keys = bs::provider_keys(config, kelvo_config::env_from_map({{"OPENAI_FROM_ENV", "nope"},
                                                               {"BLANKS", "   "},
                                                               {"BEDROCK_BASE_URL", "https://env.example"},
                                                               {"HOPPER_BASE_URL", " https://hopper.example "},
                                                               {"AWS_BEDROCK_FORCE_HTTP1", "true"}}));
  EXPECT_EQ(keys.openai_api_key, " fallback ");
  EXPECT_EQ(keys.deepseek_api_key, std::nullopt);
  EXPECT_EQ(keys.bedrock_base_url, "https://table.example");
  // An xai table may carry a base_url, but it is not taken over into the keys.
  EXPECT_EQ(keys.xai_base_url, std::nullopt);
  EXPECT_EQ(keys.hopper_base_url, "https://hopper.example");
  // The word "true" in AWS_BEDROCK_FORCE_HTTP1 does not switch the flag on.
  EXPECT_FALSE(keys.bedrock_force_http1);
  EXPECT_TRUE(keys.openrouter_routing.is_null());
}

// The debug text still tells which keys are present: a set key prints as <redacted> and a missing
// one as None. A new key field needs the same treatment in debug_string.
TEST(ProviderKeys, NeverPrintsAKey) {
  kelvo_config::Config config;
  auto keys = bs::provider_keys(config, kelvo_config::env_from_map({{"ANTHROPIC_API_KEY", "sk-secret-value"}}));
  std::string shown = keys.debug_string();
  EXPECT_EQ(shown.find("sk-secret-value"), std::string::npos);
  EXPECT_NE(shown.find("anthropic_api_key: <redacted>"), std::string::npos);
  EXPECT_NE(shown.find("openai_api_key: None"), std::string::npos);
}

TEST(ProviderSelection, StockListAndCustomProviders) {
  bs::ProviderKeys keys;
  keys.kimi_code_api_key = "k";
  auto env = kelvo_config::env_from_map({{"AWS_WEB_IDENTITY_TOKEN_FILE", "/token"}});
  // Bedrock is listed on the strength of the token file variable alone, with nothing about it in
  // the keys struct. Vectors compare element by element, so the order of the list is fixed too.
  EXPECT_EQ(bs::stock_inference_providers(keys, env), (std::vector<Selection>{Selection::KimiCode, Selection::Bedrock}));

  kelvo_config::Config config;
  // Three tables go in and one comes out. The address of local is blank, and DeepSeek differs from
  // the name of a built-in provider only in case.
  config.providers["DeepSeek"].base_url = "https://x";
  config.providers["local"].base_url = "  ";
  config.providers["gateway"].base_url = " https://gw/v1 ";
  config.providers["gateway"].api_key_env = "GW_KEY";
  config.providers["gateway"].protocol = kelvo_config::CustomProviderProtocol::ChatCompletions;
  auto custom = bs::custom_inference_providers(config, kelvo_config::env_from_map({{"GW_KEY", " key "}}));
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].id, "gateway");
  EXPECT_EQ(custom[0].base_url, "https://gw/v1");
  // The key was read through the variable that api_key_env names and then trimmed, as the address
  // was.
  EXPECT_EQ(custom[0].api_key, "key");
  EXPECT_TRUE(custom[0].chat_completions);
}

// A provider string is split at its first slash, so "openrouter/anthropic/claude" gives openrouter
// and "anthropic/claude". A leading slash would leave an empty provider, so "/odd" stays whole. A
// model that starts with "kelvo/" carries its own provider, which replaces the configured one:
// openai becomes anthropic. Otherwise the provider is trimmed and lower-cased, and with nothing
// set it is mock without a model.
TEST(ProviderSelection, ConfiguredProviderAndModel) {
  struct Case {
    std::optional<std::string> provider, model;
    bs::ProviderModel expected;
  } cases[] = {
      {std::nullopt, std::nullopt, {"mock", std::nullopt}},
      {"openrouter/anthropic/claude", std::nullopt, {"openrouter", "anthropic/claude"}},
      {"/odd", "m", {"/odd", "m"}},
      {"openai", "kelvo/anthropic/claude-x", {"anthropic", "claude-x"}},
      {" OpenAI ", "gpt", {"openai", "gpt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bs::resolve_provider_model(c.provider, c.model), c.expected) << c.provider.value_or("-");
  }
}

TEST(ProviderSelection, BaselineAndRepair) {
  // HOME names a directory that is not expected to exist, so a lookup below it finds no stored
  // login that could change the baseline.
  auto bare = kelvo_config::env_from_map({{"HOME", "/nonexistent"}});
  bs::ProviderKeys none;
  EXPECT_EQ(bs::select_initial_auto_baseline(none, {}, bare), std::make_pair(std::string("codex"), std::string("gpt-6.1-sol")));
  bs::CustomInferenceProviderConfig custom;
  custom.id = "gw";
  custom.models = {"m1", "m2"};
  // A custom provider comes before the codex fallback, and the first of its models is taken.
  EXPECT_EQ(bs::select_initial_auto_baseline(none, {custom}, bare).second, "m1");

  // std::nullopt means that the configured provider stays as it is. That holds for mock, for
  // kimi-code even without a key, and for the id of a custom provider passed in.
  EXPECT_EQ(bs::repair_unregistered_default_provider("mock", none, {}, bare), std::nullopt);
  EXPECT_EQ(bs::repair_unregistered_default_provider("kimi-code", none, {}, bare), std::nullopt);
  EXPECT_EQ(bs::repair_unregistered_default_provider("gw", none, {custom}, bare), std::nullopt);
  auto builtin = bs::repair_unregistered_default_provider("openai", none, {}, bare);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(*builtin, (bs::ProviderRepair{"codex", "gpt-6.1-sol", false}));
  // The save flag depends on how the name is spelled and where it comes from: "openai" gives
  // false, "OpenAI" gives true, and "OpenAI" gives false again once KELVO_PROVIDER holds that same
  // name.
  EXPECT_TRUE(bs::repair_unregistered_default_provider("OpenAI", none, {}, bare)->save);
  auto from_env = kelvo_config::env_from_map({{"KELVO_PROVIDER", "OpenAI"}});
  EXPECT_FALSE(bs::repair_unregistered_default_provider("OpenAI", none, {}, from_env)->save);
}

TEST(ProviderSelection, AProviderWithoutCredentialsIsToldWhatToSet) {
  // The first four messages offer an api_key in config.toml as well as variables. Those for
  // vertex, cursor and bedrock name variables only.
  const std::pair<const char*, const char*> cases[] = {
      {"openai", "set OPENAI_API_KEY, or api_key in [providers.openai] of config.toml"},
      {"anthropic", "set ANTHROPIC_API_KEY, or api_key in [providers.anthropic] of config.toml"},
      {"gemini",
       "set GEMINI_API_KEY (or GEMINI_API_TOKEN, GOOGLE_API_KEY), or api_key in [providers.gemini] of config.toml"},
      {"xai", "set XAI_API_KEY, or api_key in [providers.xai] of config.toml"},
      {"vertex", "set GOOGLE_APPLICATION_CREDENTIALS or VERTEX_CREDENTIALS_JSON"},
      {"cursor", "set CURSOR_API_KEY or CURSOR_ACCESS_TOKEN"},
      {"bedrock",
       "set AWS_BEARER_TOKEN_BEDROCK, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE, with AWS_REGION"},
  };
  for (const auto& [provider, what] : cases) {
    EXPECT_EQ(bs::missing_provider_credentials(provider),
              "provider \"" + std::string(provider) + "\" has no credentials: " + what);
  }
  // A name that is not built in gets different advice, since a custom provider needs a table with
  // an address before anything else.
  EXPECT_EQ(bs::missing_provider_credentials("local"),
            "no provider \"local\" is configured: add a [providers.local] table with base_url to config.toml");
}

TEST(RuntimeResolvers, NotificationsToolsAndStores) {
  // Kinds are trimmed, lower-cased and have hyphens turned into underscores. An unfamiliar kind
  // such as "My-Kind" is accepted; a blank one is refused.
  EXPECT_EQ(bs::parse_notification_kind(" Needs-Input ").name(), "needs_input");
  EXPECT_EQ(bs::parse_notification_kind("My-Kind").name(), "my_kind");
  EXPECT_EQ(error_of([] { bs::parse_notification_kind("  "); }), "notification kind cannot be empty");
  kelvo_config::NotificationsConfig notifications;
  notifications.terminal.enabled = false;
  auto resolved = bs::resolve_notifications_config(notifications);
  // Switching off the terminal leaves the default list of kinds untouched.
  EXPECT_EQ(resolved.kinds.size(), 4u);
  EXPECT_FALSE(resolved.terminal);

  kelvo_config::ToolsConfig tools;
  tools.allowlist = {" read ", "  ", "read"};
  tools.shell = "  ";
  // Entries are trimmed and blank ones dropped, but duplicates stay: three entries go in and
  // "read" comes out twice.
  EXPECT_EQ(bs::resolve_tool_allowlist(tools), (std::vector<std::string>{"read", "read"}));
  EXPECT_FALSE(bs::resolve_command_shell(tools).empty());
  // "Workspace-Only" is accepted in any case although the error text below lists just global and
  // workspace.
  EXPECT_TRUE(bs::resolve_tool_path_scope(std::string("Workspace-Only")));
  EXPECT_EQ(error_of([] { bs::resolve_tool_path_scope(std::string("repo2")); }),
            "invalid tools.path_scope \"repo2\"; expected global or workspace");
  EXPECT_NO_THROW(bs::resolve_session_store_config(std::string(" JSONL ")));
  // A known store that this build lacks and an unknown store get different messages, so the two
  // cases must stay apart in the resolver.
  EXPECT_EQ(error_of([] { bs::resolve_session_store_config(std::string("Postgres-Session")); }),
            "the postgres session store is not built into this Kelvo distribution");
  EXPECT_EQ(error_of([] { bs::resolve_session_store_config(std::string("sqlite")); }),
            "unsupported sessions.store \"sqlite\"; expected 'jsonl', 'postgres', or 'mysql'");
}

TEST(RuntimeResolvers, TimeoutRouterAndTilde) {
  auto with = [](const char* value) { return kelvo_config::env_from_map({{"KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS", value}}); };
  EXPECT_EQ(bs::external_tool_timeout_seconds(kelvo_config::env_from_map({})), 300u);
  // A blank variable counts as unset and gives the default of 300; a leading plus sign and outer
  // spaces are accepted.
  EXPECT_EQ(bs::external_tool_timeout_seconds(with("  ")), 300u);
  EXPECT_EQ(bs::external_tool_timeout_seconds(with(" +42 ")), 42u);
  // The same parser and wording as the agent-definition reader.
  for (const char* bad : {"-1", "+", "-"}) {
    EXPECT_EQ(error_of([&] { bs::external_tool_timeout_seconds(with(bad)); }),
              "KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS must be a whole number of seconds, got \"" + std::string(bad) +
                  "\": invalid digit found in string");
  }
  // Overflow is reported with its own wording instead of being clamped or wrapped; this number is
  // far beyond 64 bits.
  EXPECT_EQ(error_of([&] { bs::external_tool_timeout_seconds(with("99999999999999999999999")); }),
            "KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS must be a whole number of seconds, got \"99999999999999999999999\": number too large to fit in target type");

  kelvo_config::InferenceRouterConfig section;
  section.router = "mine";
  section.extension = kelvo_base::Json::array();
  auto effective = bs::resolve_effective_inference_router_config(section, true, "codex", "gpt");
  EXPECT_TRUE(effective.enabled);
  EXPECT_EQ(effective.router, "mine");
  // The extension passes through as given, even as an array where the default is an object.
  EXPECT_TRUE(effective.extension.is_array());
  auto absent = bs::resolve_effective_inference_router_config(std::nullopt, false, "mock", "mock");
  EXPECT_EQ(absent.router, "local");
  EXPECT_EQ(kelvo_base::to_json_string(absent.extension), R"({"auto_frontier":true})");
  kelvo_config::InferenceRouterConfig one_sided;
  one_sided.enabled = true;
  one_sided.router = "local";
  one_sided.baseline_provider = "openai";
  EXPECT_EQ(error_of([&] { bs::resolve_inference_router_config(one_sided); }),
            "inference_router baseline requires both baseline_provider and baseline_model");
  // The baseline is still one-sided here, yet the complaint is about the router: the router check
  // comes before the baseline check.
  one_sided.router = " ";
  EXPECT_EQ(error_of([&] { bs::resolve_inference_router_config(one_sided); }),
            "inference_router.enabled requires inference_router.router");

  EXPECT_EQ(bs::expand_tilde("~", kelvo_config::env_from_map({})), std::filesystem::path("~"));
  EXPECT_EQ(bs::expand_tilde("~/a", kelvo_config::env_from_map({{"HOME", "/h"}})), std::filesystem::path("/h/a"));
  // The tilde is replaced only when it stands alone or before a slash, and only if HOME is set.
  // Otherwise the path comes back unchanged.
  EXPECT_EQ(bs::expand_tilde("~user", kelvo_config::env_from_map({{"HOME", "/h"}})), std::filesystem::path("~user"));
}

// One section is changed step by step, and each call sees the edits made before it. Reordering the
// steps would change which error comes first.
TEST(RuntimeResolvers, RemoteRunnerDestinationRefusesSecrets) {
  kelvo_config::RemoteRunnersConfig section;
  EXPECT_EQ(bs::resolve_remote_runner_destination(section), std::nullopt);
  section.enabled = true;
  EXPECT_EQ(error_of([&] { bs::resolve_remote_runner_destination(section); }),
            "remote_runners.enabled requires default_destination");
  // This name needs no entry under destinations, while "cloud" below is refused until it has one.
  section.default_destination = "unix-local";
  EXPECT_EQ(bs::resolve_remote_runner_destination(section)->provider_id, "unix-local");
  section.default_destination = "cloud";
  EXPECT_EQ(error_of([&] { bs::resolve_remote_runner_destination(section); }),
            "unknown remote runner destination `cloud`; define [remote_runners.destinations.cloud]");
  auto& entry = section.destinations["cloud"];
  entry.provider = "docker";
  // The secret-like key sits in an object inside an array inside the config, and in mixed case.
  // The scan has to descend through both levels and ignore case, and the message names the key,
  // not its value.
  entry.config = kelvo_base::Json{{"image", "x"}, {"nested", kelvo_base::Json::array({kelvo_base::Json{{"Auth_Token", "t"}}})}};
  EXPECT_EQ(error_of([&] { bs::resolve_remote_runner_destination(section); }),
            "remote runner destination `cloud` config key `Auth_Token` looks secret-like; use secret_env instead");
  entry.config = kelvo_base::Json{{"api-key", "allowed"}};
  // The provider id comes from the entry's provider field, not from the destination's name
  // "cloud".
  EXPECT_EQ(bs::resolve_remote_runner_destination(section)->provider_id, "docker");
  entry.secret_env["TOKEN"] = " ";
  EXPECT_EQ(error_of([&] { bs::resolve_remote_runner_destination(section); }),
            "remote runner destination `cloud` has an empty secret env reference");
}

TEST(RuntimeResolvers, ToolSearchKeepsDefaultsForUnknownWords) {
  using kelvo_api::inference_request::ToolSearchMode;
  kelvo_config::ToolSearchConfig section;
  section.mode = "bogus";
  section.max_catalog_items = 7;
  section.include_mcp = false;
  auto config = bs::resolve_tool_search_config(section);
  // An unknown mode falls back to Explicit without an error, and the other fields of the section
  // still apply.
  EXPECT_EQ(config.mode, ToolSearchMode::Explicit);
  EXPECT_EQ(config.max_catalog_items, 7u);
  EXPECT_FALSE(config.include_mcp);
  EXPECT_TRUE(config.include_skills);
  EXPECT_EQ(bs::parse_tool_search_mode(" Provider-Native "), ToolSearchMode::ProviderNative);
  // The overlay leaves an unknown mode unset rather than filling in Explicit, so it cannot pass
  // for a mode that was chosen.
  EXPECT_EQ(bs::tool_search_overlay(section).mode, std::nullopt);
}

TEST(WebSearchResolver, ModesProvidersAndKeys) {
  using kelvo_api::inference_request::HostedWebSearchMode;
  auto env = kelvo_config::env_from_map({{"SYNTHETIC_API_KEY", "syn"}});
  EXPECT_EQ(bs::resolve_web_search_config(std::nullopt, env).hosted, HostedWebSearchMode::Cached);
  kelvo_config::WebSearchConfig section;
  // Hyphens are removed before the mode is compared, so "Hos-ted" reads as hosted. The error below
  // therefore quotes "providernative" and not the text that was configured.
  section.mode = "Hos-ted";
  EXPECT_FALSE(bs::resolve_web_search_config(section, env).external);
  section.mode = "provider-native";
  EXPECT_EQ(error_of([&] { bs::resolve_web_search_config(section, env); }),
            "unsupported web_search.mode \"providernative\"; expected codex, hosted, cached, live, external, or disabled");
  section.mode.reset();
  // With no mode set, naming a provider is enough to get external search.
  section.provider = "Tavily ";
  // A project variable that is named but not set leaves the project empty and raises no error.
  section.tavily.project_env = "UNSET_PROJECT";
  auto external = bs::resolve_web_search_config(section, env);
  ASSERT_TRUE(external.external);
  EXPECT_EQ(external.external->provider, kelvo_extension_host::config::WebSearchProviderKind::Tavily);
  EXPECT_EQ(external.external->tavily.project, std::nullopt);
  // The synthetic key is filled in from the environment even though Tavily is the chosen provider.
  EXPECT_EQ(external.external->synthetic.api_key, "syn");
  section.mode = "external";
  section.provider = "bing";
  EXPECT_EQ(error_of([&] { bs::resolve_web_search_config(section, env); }),
            "unsupported web_search provider \"bing\"; expected firecrawl, perplexity, tavily, parallel, or synthetic");
}

}  // namespace
