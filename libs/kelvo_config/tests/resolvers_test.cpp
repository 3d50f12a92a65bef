// Values derived from the loaded configuration: the default model, the
// agent-swarm and lifecycle limits, the checks of the workflow, media and
// computer-use settings, folders, the web-search snapshot and small lookups.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/skill_roots.hpp"
#include "test_support.hpp"

namespace kelvo_config {
namespace {

namespace fs = std::filesystem;
using kelvo_api::policy_mode::PolicyMode;
using testing::ScratchDir;
using testing::throws_message;
using testing::Vars;

// A null pointer in a table row stands for an unset field. An empty literal would still give a
// present, empty string, so the two cases stay distinct.
std::optional<std::string> opt(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

// The rows cover three outcomes: a reference, no reference, or a thrown error. A provider alone
// gives nothing unless it is "auto", which is matched after trimming and case folding, and a blank
// model counts as unset. A bare model such as "gpt-5" needs a provider to complete it, while a
// full reference must agree with the configured backend.
TEST(DefaultModelRef, Rules) {
  // Two rows with a provider and a slashed model differ in how the model is read.
  // "codex/openai/gpt-5" with provider "openai" is taken as a full reference and keeps its own
  // backend. "meta-llama/llama-3.1/instruct" with "openrouter" is kept whole as the model id, so
  // the result has more than three segments. The last row shows "Grok" being mapped to the
  // provider id "xai".
  struct Case {
    const char* backend;
    const char* provider;
    const char* model;
    const char* result;  // text form, "none", or the error message
  } cases[] = {
      {nullptr, " AUTO ", nullptr, "kelvo/auto/auto"},
      {nullptr, "openai", nullptr, "none"},
      {"codex", nullptr, nullptr, "none"},
      {nullptr, nullptr, "   ", "none"},
      {nullptr, nullptr, "auto", "kelvo/auto/auto"},
      {nullptr, nullptr, "Kelvo/Auto", "kelvo/auto/auto"},
      {nullptr, nullptr, "gpt-5",
       "invalid model reference \"gpt-5\"; expected canonical '<backend>/<provider>/<model_id>' format"},
      {"Codex", nullptr, "codex/openai/gpt-5", "codex/openai/gpt-5"},
      {"pi", nullptr, "codex/openai/gpt-5",
       "config backend \"pi\" conflicts with model reference ModelRef { backend: \"codex\", provider: \"openai\", "
       "model_id: \"gpt-5\" }"},
      {nullptr, "openai", "gpt-5", "kelvo/openai/gpt-5"},
      {nullptr, "anthropic", "kelvo/openai/gpt-5",
       "config provider \"anthropic\" conflicts with model reference ModelRef { backend: \"kelvo\", provider: "
       "\"openai\", model_id: \"gpt-5\" }"},
      {nullptr, "openai", "codex/openai/gpt-5", "codex/openai/gpt-5"},
      {"kelvo", "openai", "codex/openai/gpt-5",
       "config backend \"kelvo\" conflicts with model reference ModelRef { backend: \"codex\", provider: \"openai\", "
       "model_id: \"gpt-5\" }"},
      {nullptr, "openrouter", "meta-llama/llama-3.1/instruct", "kelvo/openrouter/meta-llama/llama-3.1/instruct"},
      {nullptr, "auto", "Kelvo/Auto/Auto", "kelvo/auto/auto"},
      {nullptr, "Grok", "grok-4", "kelvo/xai/grok-4"},
  };
  for (const Case& c : cases) {
    Config config;
    config.backend = opt(c.backend);
    config.provider = opt(c.provider);
    config.model = opt(c.model);
    std::string got;
    // Results and errors end up in the same string, so one table column can describe both and a
    // row that throws does not stop the rows after it.
    try {
      std::optional<ModelRef> ref = config.default_model_ref();
      got = ref ? ref->to_string() : "none";
    } catch (const std::exception& e) {
      got = e.what();
    }
    // The trailing text prints the three inputs, with "-" for an unset one, because the result
    // alone would not tell which row failed.
    EXPECT_EQ(got, c.result) << (c.backend ? c.backend : "-") << " | " << (c.provider ? c.provider : "-") << " | "
                             << (c.model ? c.model : "-");
  }
}

// Covers where each limit comes from (variable, then section, then default) and, separately, the
// bounding step. The unclamped resolver is called directly where the raw value has to be seen.
TEST(AgentSwarm, DefaultsVariablesAndBounds) {
  const kelvo_api::subagents::swarm::AgentSwarmConfig defaults = resolve_agent_swarm_config_unclamped(std::nullopt, env_from_map({}));
  // The aggregate is filled by position, so a reordered or inserted field in the struct changes
  // what these numbers check.
  EXPECT_EQ(defaults, (kelvo_api::subagents::swarm::AgentSwarmConfig{128, 5, 700, std::nullopt, std::nullopt, 4, 3000, 2000, 180000}));

  AgentSwarmConfig section;
  section.max_subagents = 50;
  section.rate_limit_max_retries = 20;
  // A negative number, a number with a unit and an empty string are all treated as if the variable
  // were unset. The section's 50 must come back, not 0 and not the default 128.
  for (const char* ignored : {"-3", "12ms", ""}) {
    EXPECT_EQ(resolve_agent_swarm_config(section, env_from_map({{"KELVO_AGENT_SWARM_MAX_SUBAGENTS", ignored}}))
                  .max_subagents,
              50u)
        << ignored;
  }
  // Surrounding spaces and a leading plus sign are accepted, so "  +12 " parses to 12 and beats
  // the section's 50.
  const kelvo_api::subagents::swarm::AgentSwarmConfig resolved = resolve_agent_swarm_config(
      section, env_from_map({{"KELVO_AGENT_SWARM_MAX_SUBAGENTS", "  +12 "},
                             {"KELVO_AGENT_SWARM_MAX_CONCURRENCY", "0"},
                             {"KELVO_AGENT_SWARM_INITIAL_LAUNCH_LIMIT", "0"}}));
  EXPECT_EQ(resolved.max_subagents, 12u);
  EXPECT_EQ(resolved.max_concurrency, 1u) << "present 0 is bounded to 1";
  EXPECT_EQ(resolved.initial_launch_limit, 1u);
  // The section asked for 20 retries and the upper bound is 8. No variable is set for this field,
  // so the bound applies to section values as well.
  EXPECT_EQ(resolved.rate_limit_max_retries, 8u);
  // An unset optional stays unset through bounding; it is not turned into a number.
  EXPECT_FALSE(resolved.child_timeout_seconds.has_value());
  // The same "0" that was raised to 1 above survives here, which shows that parsing keeps zero and
  // the bounding step changes it.
  EXPECT_EQ(resolve_agent_swarm_config_unclamped(std::nullopt,
                                                 env_from_map({{"KELVO_AGENT_SWARM_MAX_CONCURRENCY", "0"}}))
                .max_concurrency,
            0u);
  // Bounding by position: 1000 drops to 128, the second value rises from 0 to 1, and the two
  // optionals, present as 0, rise to 1. The remaining zeros are legal and stay. The input is
  // called zeros although its first value is over the limit.
  const kelvo_api::subagents::swarm::AgentSwarmConfig zeros{1000, 0, 0, 0, 0, 0, 0, 0, 0};
  const kelvo_api::subagents::swarm::AgentSwarmConfig bounded{128, 1, 0, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(zeros.clamped(), bounded);
}

// The drain timeout is looked up in this order: its KELVO_LIFECYCLE variable, the lifecycle
// section, KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS, the tui section, then 5000. The grace and kill
// timeouts may not exceed the resolved drain, so a drain of 200 cuts the defaults 250 and 1000 to
// 200 each.
TEST(Lifecycle, ResolutionOrderAndBounds) {
  struct Case {
    const char* name;
    std::optional<LifecycleConfig> lifecycle;
    std::optional<std::uint64_t> tui_drain;
    Vars env;
    // Filled in the order drain, grace, kill, cancel flag, kept diagnostics. The row with
    // oversized values shows the ceilings: 60000 becomes 45000, 20000 becomes 10000 and 5000
    // becomes 1024. A kill timeout of 0 rises to 1, while 0 kept diagnostics is allowed.
    ResolvedLifecycleConfig expected;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, {}, {5000, 250, 1000, true, 64}},
      {"zero drain bounds everything to 1", LifecycleConfig{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, {}, {1, 1, 1, true, 64}},
      {"grace cut to the drain", LifecycleConfig{200, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, {}, {200, 200, 200, true, 64}},
      {"the section beats the first variable", LifecycleConfig{3000, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, {{"KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS", "9000"}}, {3000, 250, 1000, true, 64}},
      {"the first variable beats the tui", std::nullopt, 7000, {{"KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS", "9000"}},
       {9000, 250, 1000, true, 64}},
      {"the tui value", std::nullopt, 7000, {}, {7000, 250, 1000, true, 64}},
      {"the lifecycle variable beats all and is bounded", LifecycleConfig{3000, 20000, 0, false, 5000}, 100,
       {{"KELVO_LIFECYCLE_SHUTDOWN_DRAIN_TIMEOUT_MS", "60000"}}, {45000, 10000, 1, false, 1024}},
      {"variables for every value", LifecycleConfig{std::nullopt, 10, 10, true, 10}, std::nullopt,
       {{"KELVO_LIFECYCLE_PROCESS_GRACE_TIMEOUT_MS", "300"},
        {"KELVO_LIFECYCLE_PROCESS_KILL_TIMEOUT_MS", "400"},
        {"KELVO_LIFECYCLE_CANCEL_TASKS_ON_SESSION_END", "OFF"},
        {"KELVO_LIFECYCLE_MAX_COMPLETED_PROCESS_DIAGNOSTICS", "0"}},
       {5000, 300, 400, false, 0}},
      {"a word that is not a flag is ignored", LifecycleConfig{std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
       std::nullopt, {{"KELVO_LIFECYCLE_CANCEL_TASKS_ON_SESSION_END", "nope"}}, {5000, 250, 1000, false, 64}},
  };
  for (const Case& c : cases) {
    std::optional<TuiConfig> tui;
    // The tui section is created only when the row has a value, so the other rows also exercise a
    // configuration with no tui section at all.
    if (c.tui_drain) {
      tui = TuiConfig{};
      tui->shutdown_drain_timeout_ms = c.tui_drain;
    }
    EXPECT_EQ(resolve_lifecycle_config(c.lifecycle, tui, env_from_map(c.env)), c.expected) << c.name;
  }
}

// Validation stops at the first problem it finds. The first row breaks two rules and expects only
// the concurrency message, which pins the order of the checks. Setting the per-run maximum to 8
// trips the comparison rule because the default concurrency is larger than 8.
TEST(DynamicWorkflows, ValidationMessagesInOrder) {
  struct Case {
    void (*change)(DynamicWorkflowsConfig&);
    const char* message;
  } cases[] = {
      {[](DynamicWorkflowsConfig& w) { w.max_concurrent_agents = 0; w.max_agents_per_run = 0; },
       "dynamic_workflows.max_concurrent_agents must be greater than 0"},
      {[](DynamicWorkflowsConfig& w) { w.max_agents_per_run = 0; },
       "dynamic_workflows.max_agents_per_run must be greater than 0"},
      {[](DynamicWorkflowsConfig& w) { w.max_agents_per_run = 8; },
       "dynamic_workflows.max_concurrent_agents must be <= max_agents_per_run"},
      {[](DynamicWorkflowsConfig& w) { w.default_agent_timeout_seconds = 0; },
       "dynamic_workflows.default_agent_timeout_seconds must be greater than 0"},
      {[](DynamicWorkflowsConfig& w) { w.default_run_timeout_seconds = 0; },
       "dynamic_workflows.default_run_timeout_seconds must be greater than 0"},
      {[](DynamicWorkflowsConfig& w) { w.default_checkpoint_bytes = 0; },
       "dynamic_workflows.default_checkpoint_bytes must be greater than 0"},
      {[](DynamicWorkflowsConfig& w) { w.max_report_bytes = 0; }, "dynamic_workflows.max_report_bytes must be greater than 0"},
      {[](DynamicWorkflowsConfig& w) { w.workspace_workflows_dir.clear(); },
       "dynamic_workflows.workspace_workflows_dir cannot be empty"},
      {[](DynamicWorkflowsConfig& w) { w.user_workflows_dir.clear(); }, "dynamic_workflows.user_workflows_dir cannot be empty"},
      {[](DynamicWorkflowsConfig& w) { w.approval.consent_ttl_seconds = 0; },
       "dynamic_workflows.approval.consent_ttl_seconds must be greater than 0"},
  };
  for (const Case& c : cases) {
    // Each row starts from fresh defaults, so the message can only come from the change that row
    // makes.
    DynamicWorkflowsConfig w;
    c.change(w);
    EXPECT_TRUE(throws_message([&] { w.validate(); }, c.message));
  }
  // The folder check rejects an empty string but not a blank one, so a name made of spaces passes.
  DynamicWorkflowsConfig spaces;
  spaces.user_workflows_dir = "   ";
  EXPECT_NO_THROW(spaces.validate());
}

// A tilde is expanded only when it is the whole path or is followed by a slash at the start.
// "~other/x" and a tilde in the middle are left alone, and without HOME the path is returned
// unchanged.
TEST(DynamicWorkflows, TildeAndFolders) {
  const EnvLookup home = env_from_map({{"HOME", "/home/u"}});
  const EnvLookup homeless = env_from_map({});
  EXPECT_EQ(expand_tilde("~", home), "/home/u");
  EXPECT_EQ(expand_tilde("~/x/y", home), "/home/u/x/y");
  EXPECT_EQ(expand_tilde("~other/x", home), "~other/x");
  EXPECT_EQ(expand_tilde("a/~/b", home), "a/~/b");
  EXPECT_EQ(expand_tilde("~/.kelvo/workflows", homeless), "~/.kelvo/workflows");

  // With no section, the user folder comes from the home directory and the workspace folder is
  // joined to the project path.
  auto [user, workspace] = resolve_workflow_directories(std::nullopt, fs::path("/proj"), home);
  EXPECT_EQ(user, "/home/u/.kelvo/workflows");
  EXPECT_EQ(workspace, "/proj/.agents/workflows");
  DynamicWorkflowsConfig section;
  // An absolute workspace folder replaces the project path instead of being appended to it. The
  // relative user folder is returned as written and is not joined to the project or the home
  // directory.
  section.workspace_workflows_dir = "/abs/flows";
  section.user_workflows_dir = "rel/flows";
  std::tie(user, workspace) = resolve_workflow_directories(section, fs::path("/proj"), home);
  EXPECT_EQ(user, "rel/flows");
  EXPECT_EQ(workspace, "/abs/flows");
  // Without a workspace path there is nothing to join, so the default workspace folder stays
  // relative.
  std::tie(user, workspace) = resolve_workflow_directories(std::nullopt, std::nullopt, homeless);
  EXPECT_EQ(workspace, ".agents/workflows");
}

TEST(Media, ValidationMessages) {
  const auto openai_models = kelvo_api::catalog::image_models_for_provider("openai");
  // Must hold before the rest runs: the list is joined into an expected message and its first
  // element is read at the end of the test.
  ASSERT_FALSE(openai_models.empty());
  std::string known;
  // Builds the comma-separated list from the catalog itself, in catalog order, so adding a model
  // does not break the expected message.
  for (const auto& m : openai_models) known += (known.empty() ? "" : ", ") + std::string(m.id);
  // Model names are checked only for providers with a known catalog, so "custom" accepts anything.
  // In the row with two bad providers, b is written first but the error names a, so providers are
  // visited in key order and not in file order.
  struct Case {
    const char* text;
    std::string message;  // empty: passes
  } cases[] = {
      {"[media]\n", ""},
      {"[media.image_generation]\nmax_outputs = 1\n", ""},
      {"[media.image_generation]\nmax_outputs = 0\n", "media.image_generation.max_outputs must be at least 1"},
      {"[media.image_generation]\ndefault_provider = \" \"\n", "media.image_generation.default_provider must not be empty"},
      {"[media.image_generation.providers.\" \"]\n", "media.image_generation.providers keys must not be empty"},
      {"[media.image_generation.providers.b]\napi_key_env = \"\"\n[media.image_generation.providers.a]\napi_key_env = \" \"\n",
       "media.image_generation.providers.a.api_key_env must not be empty"},
      {"[media.image_generation.providers.openai]\ndefault_model = \"dall-e-9\"\n",
       "media.image_generation.providers.openai.default_model \"dall-e-9\" is not a known image model; known models: " +
           known},
      {"[media.image_generation.providers.custom]\ndefault_model = \"anything\"\n", ""},
      {"[media.image_generation]\ndefault_provider = \"openai\"\ndefault_model = \"nope\"\n",
       "media.image_generation.default_model \"nope\" is not a known openai image model"},
      {"[media.image_generation]\ndefault_provider = \"custom\"\ndefault_model = \"nope\"\n", ""},
  };
  for (const Case& c : cases) {
    // Parsing sits outside the expectations because every text here must parse. The rules under
    // test belong to the separate validation call.
    const Config config = parse_config_toml(c.text);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_media_config(config)) << c.text;
    } else {
      EXPECT_TRUE(throws_message([&] { validate_media_config(config); }, c.message)) << c.text;
    }
  }
  // The positive case for a catalog model. It is built in code because the id is taken from the
  // catalog at run time.
  Config known_model;
  known_model.media = MediaConfig{};
  known_model.media->image_generation = ImageGenerationConfig{};
  known_model.media->image_generation->default_provider = "openai";
  known_model.media->image_generation->default_model = std::string(openai_models.front().id);
  EXPECT_NO_THROW(validate_media_config(known_model));
}

// The limits are inclusive: 1000 and 120000 pass while 999 and 120001 fail, and a dimension of 0
// is accepted as the native size. The row with a relative program and the "local-macos" backend
// breaks two rules and expects the path message, so the path is checked before the backend.
TEST(Cua, Validation) {
  struct Case {
    const char* text;
    const char* message;  // null: passes
  } cases[] = {
      {"[cua]\n", nullptr},
      {"[cua]\ntimeout_ms = 1000\nmax_image_dimension = 0\n", nullptr},
      {"[cua]\ntimeout_ms = 120000\nmax_image_dimension = 4096\n", nullptr},
      {"[cua]\ntimeout_ms = 999\n", "cua.timeout_ms must be between 1000 and 120000"},
      {"[cua]\ntimeout_ms = 120001\n", "cua.timeout_ms must be between 1000 and 120000"},
      {"[cua]\nmax_image_dimension = 4097\n", "cua.max_image_dimension must be 0 (native) or at most 4096"},
      {"[cua]\nbackend = \"local-macos\"\nprogram = \"bin/cua\"\n", "cua.program must be an absolute executable path"},
      {"[cua]\nprogram = \"\"\n", "cua.program must be an absolute executable path"},
      {"[cua]\nbackend = \"local-macos\"\nprogram = \"/bin/cua\"\n", "cua.program is only valid for backend = runner"},
      {"[cua]\nbackend = \"local-macos\"\n", nullptr},
  };
  for (const Case& c : cases) {
    // The optional is dereferenced without a check, so each text in the table must contain a [cua]
    // section. The section is copied out before the temporary configuration is destroyed.
    const CuaConfig cua = *parse_config_toml(c.text).cua;
    if (c.message == nullptr) {
      EXPECT_NO_THROW(cua.validate()) << c.text;
    } else {
      EXPECT_TRUE(throws_message([&] { cua.validate(); }, c.message)) << c.text;
    }
  }
  CuaConfig with_nul;
  // The explicit length of 8 keeps the NUL and the "b" after it. Built from the bare literal, the
  // string would end at "/bin/a", a plain absolute path, and the NUL would not be tested.
  with_nul.program = std::string("/bin/a\0b", 8);
  EXPECT_TRUE(throws_message([&] { with_nul.validate(); }, "cua.program must be an absolute executable path"));
}

TEST(PolicyModes, TheDefaultModeIsTheTypedOneElseBypassAndAnUnknownOneStopsTheStart) {
  EXPECT_EQ(default_policy_mode(std::nullopt), PolicyMode::Bypass);
  EXPECT_EQ(default_policy_mode(PolicyModesConfig{}), PolicyMode::Bypass);  // a section without the key
  EXPECT_EQ(default_policy_mode(PolicyModesConfig::default_record()), PolicyMode::Bypass);
  // Several spellings lead to one mode: "accept-edits" and "accept-all" both give AcceptAll, and
  // "yolo" gives Bypass. Spaces around the word are trimmed, but letter case is significant, as
  // the rejected value further down shows.
  const struct {
    const char* text;
    PolicyMode mode;
  } typed[] = {{"accept-edits", PolicyMode::AcceptAll}, {"accept-all", PolicyMode::AcceptAll},
               {" plan ", PolicyMode::Plan},            {"yolo", PolicyMode::Bypass},
               {"default", PolicyMode::Default}};
  for (const auto& c : typed) {
    PolicyModesConfig policy;
    policy.default_mode = c.text;
    EXPECT_EQ(default_policy_mode(policy), c.mode) << c.text;
  }
  PolicyModesConfig policy;
  policy.default_mode = "Bypass";  // not a mode: never read as bypass, nor as any other mode
  EXPECT_TRUE(throws_message([&] { default_policy_mode(policy); },
                             "unsupported policy mode \"Bypass\"; expected default, accept_all, plan, or bypass"));
}

// Three allow lists with different matching rules: tool names match exactly, URL hosts match
// without regard to case, and project roots match by folder.
TEST(AllowLists, AnEmptyListAllowsNothing) {
  ProviderConfig provider;
  EXPECT_FALSE(provider.allows_tool("shell"));
  provider.tool_allowlist = {"shell"};
  EXPECT_TRUE(provider.allows_tool("shell"));
  EXPECT_FALSE(provider.allows_tool("Shell"));

  CommandsConfig commands = CommandsConfig::default_record();
  EXPECT_FALSE(commands.allows_url_host("example.com"));
  commands.allowed_url_hosts = {"Example.com"};
  EXPECT_TRUE(commands.allows_url_host("example.COM"));
  // An allowed host does not cover its subdomains.
  EXPECT_FALSE(commands.allows_url_host("evil.example.com"));

  const EnvLookup home = env_from_map({{"HOME", "/home/u"}});
  AppServerAutomationsConfig automations;
  EXPECT_FALSE(automations.allows_project_root("/home/u/src/app", home));
  // The entry needs both tilde expansion and removal of its trailing slash before "/home/u/src"
  // itself can match it.
  automations.allowed_project_roots = {"~/src/"};
  EXPECT_TRUE(automations.allows_project_root("/home/u/src", home));
  EXPECT_TRUE(automations.allows_project_root("/home/u/src/app", home));
  // This path starts with the allowed root as text but leads out of it to "/home/u/etc", so a
  // plain prefix comparison would give the wrong answer.
  EXPECT_FALSE(automations.allows_project_root("/home/u/src/../etc", home));
  // Matching works on whole path components: "srcx" shares the letters of "src" but is a different
  // folder.
  EXPECT_FALSE(automations.allows_project_root("/home/u/srcx", home));
}

TEST(Lookups, ForkProviderAndDefaults) {
  Config config;
  EXPECT_EQ(default_fork_provider(config, env_from_map({})), "git-worktree");
  // The section's provider is a single space. It is returned as it stands when the variable is
  // blank, so blankness is tested for the variable but not for the section.
  config.forks = ForksConfig{" ", std::nullopt};
  EXPECT_EQ(default_fork_provider(config, env_from_map({{"KELVO_FORK_PROVIDER", "  "}})), " ");
  // A variable that is not blank wins over the section and is returned with its spaces, not
  // trimmed.
  EXPECT_EQ(default_fork_provider(config, env_from_map({{"KELVO_FORK_PROVIDER", " jj "}})), " jj ");

  EXPECT_EQ(AppServerAutomationsConfig::default_record().store_path, "~/.kelvo/automations.sqlite3");
  EXPECT_EQ(MemoriesConfig::default_record().embedding_provider, "openai");
  EXPECT_EQ(AnalyticsConfig::default_record(), AnalyticsConfig{});
}

TEST(WebSearch, Snapshots) {
  WebSearchConfig search;
  // The mode is case-sensitive. "External" is not recognised, so no provider is selected or active
  // although "tavily" is named and has a key.
  search.mode = "External";
  search.provider = "tavily";
  search.tavily.api_key = "  ";
  WebSearchRouterSnapshot snapshot = search.router_snapshot(env_from_map({{"TAVILY_API_KEY", "k"}}));
  EXPECT_FALSE(snapshot.external);
  EXPECT_FALSE(snapshot.provider.has_value());
  ASSERT_EQ(snapshot.providers.size(), 5u);
  // The order is part of the contract here: the checks below use index 1 for "tavily" and index 4
  // for "synthetic".
  const char* order[] = {"firecrawl", "tavily", "perplexity", "parallel", "synthetic"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(snapshot.providers[i].id, order[i]);
    EXPECT_FALSE(snapshot.providers[i].active);
  }
  EXPECT_TRUE(snapshot.providers[1].configured) << "blank api_key falls back to TAVILY_API_KEY";

  search.mode = "external";
  // The blank api_key is still in place, so the key has to come from a variable. Naming UNSET_VAR
  // turns off the fallback to TAVILY_API_KEY.
  search.tavily.api_key_env = "UNSET_VAR";
  snapshot = search.router_snapshot(env_from_map({{"TAVILY_API_KEY", "k"}}));
  EXPECT_FALSE(snapshot.providers[1].configured) << "api_key_env names the only variable consulted";
  // Active and configured are independent: the chosen provider is active even without a key.
  EXPECT_TRUE(snapshot.providers[1].active);
  EXPECT_EQ(snapshot.provider, "tavily");
  // Provider ids are matched exactly. The leading space makes this an unknown id, which gives a
  // null pointer.
  EXPECT_EQ(search.provider_config_mut(" tavily"), nullptr);
  EXPECT_FALSE(search.provider_configured("bing", env_from_map({})));

  ScratchDir dir;
  const EnvLookup only_kelvo_key = testing::env_in(dir.path(), {{"KELVO_SYNTHETIC_API_KEY", "k"}});
  snapshot = web_search_router_snapshot(only_kelvo_key);
  EXPECT_FALSE(snapshot.load_error.has_value());
  EXPECT_TRUE(snapshot.providers[4].configured);
  // With the same lookup, the member function reports "synthetic" as not configured while the free
  // function above reports it as configured. The borrowed KELVO_SYNTHETIC_API_KEY counts only
  // through the free function.
  EXPECT_FALSE(WebSearchConfig::default_record().router_snapshot(only_kelvo_key).providers[4].configured);
  EXPECT_EQ(synthetic_web_search_borrowed_key(only_kelvo_key), "k");
  EXPECT_EQ(synthetic_web_search_borrowed_key(testing::env_in(dir.path())), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so every test gets its own scratch folder
// and no markers carry over from another test.
class SkillRootsTest : public ::testing::Test {
 protected:
  // Creates missing parent folders too and returns the full path, which can be passed on as a
  // workspace.
  fs::path make(const std::string& relative) {
    fs::path p = dir_ / relative;
    fs::create_directories(p);
    return p;
  }
  void touch(const std::string& relative) { kelvo_base::write_file_atomic(dir_ / relative, ""); }
  // Keeps only the source labels, in the order returned, so tests can compare plain strings
  // without the scratch path.
  std::vector<std::string> sources(const fs::path& workspace) {
    std::vector<std::string> out;
    for (const LocalSkillRoot& root : local_skill_roots(workspace)) out.push_back(root.source);
    return out;
  }
  ScratchDir dir_;
};

// The workspace's own four roots are listed even though none of those folders exists on disk.
TEST_F(SkillRootsTest, AWorkspaceThatIsTheRepositoryRoot) {
  const fs::path repo = make("repo");
  make("repo/.git");
  const std::vector<LocalSkillRoot> roots = local_skill_roots(repo);
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0], (LocalSkillRoot{repo / ".agents/skills", "workspace://.agents/skills"}));
  EXPECT_EQ(roots[3], (LocalSkillRoot{repo / ".cursor/rules", "workspace://.cursor/rules"}));
}

// Folders above the workspace contribute only the skill folders that exist, while the workspace
// contributes all four: one from repo, one from packages and four from app make six. Labels are
// relative to the repository root, and folders nearer the root come first.
TEST_F(SkillRootsTest, FromTheRootDownToTheWorkspace) {
  make("repo/.claude/skills");
  make("repo/packages/.cursor/rules");
  touch("repo/.git");  // a linked work tree's ".git" file counts
  const fs::path workspace = make("repo/packages/app");
  EXPECT_EQ(sources(workspace),
            (std::vector<std::string>{"workspace://.claude/skills", "workspace://packages/.cursor/rules",
                                      "workspace://packages/app/.agents/skills", "workspace://packages/app/.claude/skills",
                                      "workspace://packages/app/.cursor/skills", "workspace://packages/app/.cursor/rules"}));
}

TEST_F(SkillRootsTest, RootMarkers) {
  // No .git anywhere above: the highest Cargo.toml wins. (The scratch folder
  // lives in the system temporary folder, which holds no marker.)
  make("outer/inner/ws");
  touch("outer/Cargo.toml");
  touch("outer/inner/Cargo.toml");
  make("outer/.agents/skills");
  EXPECT_EQ(sources(dir_ / "outer/inner/ws").front(), "workspace://.agents/skills");
  // No marker at all: the workspace itself is the root.
  const fs::path bare = make("bare/ws");
  // A label without a "ws/" prefix shows that the workspace, not its parent, was taken as the
  // root.
  EXPECT_EQ(sources(bare).front(), "workspace://.agents/skills");
  EXPECT_EQ(sources(bare).size(), 4u);
}

}  // namespace
}  // namespace kelvo_config
