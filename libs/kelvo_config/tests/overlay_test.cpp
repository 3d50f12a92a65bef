// The environment overlay and the value rules of variables: an environment
// map in, the effective values out.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_config/config.hpp"
#include "kelvo_config/overlay.hpp"
#include "test_support.hpp"

namespace kelvo_config {
namespace {

using testing::Vars;

// One row of a table test: TOML text, the variables laid over it, and a check on the result.
// `name` appears in failure output, so it should state the rule being tested.
struct OverlayCase {
  const char* name;
  const char* file;
  Vars env;
  std::function<void(const Config&)> check;
};

// The file is parsed before the variables are applied, which gives variables precedence over file
// values. The trace adds the case name to failures raised inside `check`, whose own location does
// not tell which row ran.
void run(const OverlayCase& c) {
  SCOPED_TRACE(c.name);
  Config config = parse_config_toml(c.file);
  apply_env_overrides_with(config, env_from_map(c.env));
  c.check(config);
}

TEST(Overlay, ValueRules) {
  const OverlayCase cases[] = {
      {"no variables: only the workflow section appears", "", {},
       [](const Config& c) {
         // Comparing the whole record, not single fields, makes the case fail if the overlay
         // creates any other section when no variable is set.
         Config expected;
         expected.dynamic_workflows = DynamicWorkflowsConfig{};
         EXPECT_EQ(c, expected);
       }},
      {"text is stored untrimmed; blank text is ignored", "model = \"file\"\nprovider = \"p\"\n",
       {{"KELVO_MODEL", "  gpt-5 "}, {"KELVO_PROVIDER", " \t "}, {"KELVO_BACKEND", ""}},
       [](const Config& c) {
         // Blankness is judged on the trimmed text, but the stored value keeps its spaces: two in
         // front and one behind. Blank values count as unset, so the provider from the file
         // survives and backend stays absent.
         EXPECT_EQ(c.model, "  gpt-5 ");
         EXPECT_EQ(c.provider, "p");
         EXPECT_FALSE(c.backend.has_value());
       }},
      {"number with plus and blanks", "", {{"KELVO_AUTO_COMPACT_TOKEN_LIMIT", " +120000 "}},
       [](const Config& c) { EXPECT_EQ(c.auto_compact_token_limit, 120000u); }},
      {"flags ignore ASCII case", "",
       {{"KELVO_WARN_ON_BYPASS", "YeS"}, {"KELVO_NOTIFY_DESKTOP", "Off"}},
       [](const Config& c) {
         // Setting a flag creates its missing section, and "YeS" and "Off" show that case does not
         // matter.
         EXPECT_EQ(c.policy_modes->warn_on_bypass, true);
         EXPECT_FALSE(c.notifications->desktop.enabled);
       }},
      {"an unrecognised flag changes nothing and creates nothing", "", {{"KELVO_WARN_ON_BYPASS", "maybe"}},
       [](const Config& c) { EXPECT_FALSE(c.policy_modes.has_value()); }},
      {"list pieces are trimmed, empty ones dropped, order kept", "",
       {{"KELVO_NOTIFY_KINDS", " a, ,b ,,c"}},
       [](const Config& c) { EXPECT_EQ(c.notifications->kinds, (std::vector<std::string>{"a", "b", "c"})); }},
      {"a list of only commas is ignored", "[notifications]\nkinds = [\"x\"]\n", {{"KELVO_NOTIFY_KINDS", " , ,"}},
       [](const Config& c) { EXPECT_EQ(c.notifications->kinds, std::vector<std::string>{"x"}); }},
  };
  for (const OverlayCase& c : cases) run(c);
}

TEST(Overlay, NumbersOutOfRuleAreIgnored) {
  // Each value breaks one rule, such as a sign without digits, a second plus, an inner blank, a
  // unit suffix or a hex prefix; 4294967296 is one above the 32-bit maximum. The file's 7 makes an
  // ignored value distinguishable from one read as zero or one that cleared the setting.
  for (const char* value : {"-5", "4294967296", "12 000", "+", "-", "", "12ms", "0x10", "++1"}) {
    Config config = parse_config_toml("auto_compact_token_limit = 7\n");
    apply_env_overrides_with(config, env_from_map({{"KELVO_AUTO_COMPACT_TOKEN_LIMIT", value}}));
    EXPECT_EQ(config.auto_compact_token_limit, 7u) << '"' << value << '"';
  }
}

TEST(Overlay, SectionsAndTheirCreatedValues) {
  // Where two variables set the same field, the order in which the overlay applies them decides,
  // not their order in the map: the context case ends up true because the file-backed variable is
  // applied last. The sub-agent pair works differently: the second is consulted only if the first
  // is unset, so even a blank first one blocks it.
  const OverlayCase cases[] = {
      {"disabling flag false leaves commands absent", "", {{"KELVO_COMMANDS_DISABLED", "false"}},
       [](const Config& c) { EXPECT_FALSE(c.commands.has_value()); }},
      {"disabling flag true creates commands from its default record", "", {{"KELVO_COMMANDS_DISABLED", "1"}},
       [](const Config& c) {
         // A section that the overlay has to create starts from default_record(), and the variable
         // is then applied on top. That is where workspace_dir gets its value.
         CommandsConfig expected = CommandsConfig::default_record();
         expected.enabled = false;
         EXPECT_EQ(c.commands, expected);
         EXPECT_EQ(c.commands->workspace_dir, ".kelvo/commands");
       }},
      {"an existing section keeps its other keys", "[commands]\nlive_reload = false\n",
       {{"KELVO_COMMANDS_ALLOW_URL", "on"}},
       [](const Config& c) {
         EXPECT_TRUE(c.commands->allow_url_includes);
         EXPECT_FALSE(c.commands->live_reload);
         // The section came from the file, so it is not topped up from the default record:
         // workspace_dir stays absent, in contrast to the case above.
         EXPECT_FALSE(c.commands->workspace_dir.has_value());
       }},
      {"policy mode creates the policy default record", "", {{"KELVO_POLICY_MODE", "plan"}},
       [](const Config& c) {
         PolicyModesConfig expected = PolicyModesConfig::default_record();
         // Equality with the full default record shows that only the mode differs from it.
         expected.default_mode = "plan";
         EXPECT_EQ(c.policy_modes, expected);
       }},
      {"web search mode creates the web search default record", "", {{"KELVO_WEB_SEARCH_MODE", "live"}},
       [](const Config& c) {
         EXPECT_EQ(c.web_search->mode, "live");
         // This value was set by no variable; it comes with the default record.
         EXPECT_TRUE(c.web_search->canonical_tool);
       }},
      {"search index and memories", "",
       {{"KELVO_SEARCH_INDEX_DISABLED", "true"}, {"KELVO_MEMORY_BACKEND", "honcho"}},
       [](const Config& c) {
         EXPECT_FALSE(c.search_index->enabled);
         // 1048576 is 1 MiB, filled in by default although the only variable for this section
         // switches the index off.
         EXPECT_EQ(c.search_index->max_file_bytes, 1048576u);
         EXPECT_EQ(c.memories->backend, "honcho");
         EXPECT_EQ(c.memories->embedding_model, "text-embedding-3-large");
       }},
      {"session database sub-tables", "",
       {{"KELVO_POSTGRES_SESSION_URL", "postgres://x"}, {"KELVO_MYSQL_SESSION_MAX_CONNECTIONS", "9"}},
       [](const Config& c) {
         // A database URL creates its sub-table and the parent section but does not select that
         // database: the store stays "jsonl".
         EXPECT_EQ(c.sessions->store, "jsonl");
         EXPECT_EQ(c.sessions->postgres->database_url, "postgres://x");
         EXPECT_EQ(c.sessions->mysql->max_connections, 9u);
         // The sub-tables are independent, so a connection limit alone leaves the MySQL URL unset.
         EXPECT_FALSE(c.sessions->mysql->database_url.has_value());
       }},
      {"context: the later variable wins", "",
       {{"KELVO_DISABLE_CONTEXT_ARTIFACTS", "true"}, {"KELVO_FILE_BACKED_DYNAMIC_CONTEXT", "yes"}},
       [](const Config& c) { EXPECT_TRUE(c.context->file_backed_dynamic_context); }},
      {"a blank first sub-agent variable blocks the second", "",
       {{"KELVO_SUBAGENTS_DEFAULT", " "}, {"KELVO_SUBAGENTS_DEFAULT_AGENT", "reviewer"}},
       [](const Config& c) { EXPECT_FALSE(c.subagents.has_value()); }},
      {"the second sub-agent variable when the first is unset", "",
       {{"KELVO_SUBAGENTS_DEFAULT_AGENT", "reviewer"}, {"KELVO_LIVE_SUBAGENTS", "no"}},
       [](const Config& c) {
         EXPECT_EQ(c.subagents->default_agent, "reviewer");
         EXPECT_FALSE(c.subagents->live_test);
         // Naming a default agent does not switch sub-agents on.
         EXPECT_FALSE(c.subagents->enabled);
       }},
      {"remote runner turns runners on", "[remote_runners]\nenabled = false\n", {{"KELVO_REMOTE_RUNNER", "box"}},
       [](const Config& c) {
         // Naming a runner overrides even an explicit `enabled = false` in the file.
         EXPECT_TRUE(c.remote_runners->enabled);
         EXPECT_EQ(c.remote_runners->default_destination, "box");
       }},
      {"automations and tools", "",
       {{"KELVO_AUTOMATIONS_ENABLED", "1"}, {"KELVO_AUTOMATIONS_STORE", "/s.db"}, {"KELVO_TOOLS_SHELL", " zsh "}},
       [](const Config& c) {
         EXPECT_TRUE(c.app_server->automations.enabled);
         EXPECT_EQ(c.app_server->automations.store_path, "/s.db");
         // Creating the nested automations section also brings its default server id.
         EXPECT_EQ(c.app_server->automations.server_id, "desktop-main");
         // Text values keep their blanks here as well.
         EXPECT_EQ(c.tools->shell, " zsh ");
         EXPECT_EQ(c.tools->path_scope, "global");
       }},
      {"tool search mode", "", {{"KELVO_TOOL_SEARCH_MODE", "auto"}},
       [](const Config& c) {
         // The expected value is a plain default-constructed record, so the overlay must leave
         // every field other than the mode at its initial value.
         ToolSearchConfig expected;
         expected.mode = "auto";
         EXPECT_EQ(c.tool_search, expected);
       }},
  };
  for (const OverlayCase& c : cases) run(c);
}

TEST(Overlay, WorkflowVariables) {
  // The live switch departs from the general flag rule: once set, a value that is not a recognised
  // flag, such as "sometimes", turns live checks off instead of being ignored. Only an unset
  // variable keeps the file's true.
  const OverlayCase cases[] = {
      {"disabled then enabled: the later wins", "",
       {{"KELVO_DYNAMIC_WORKFLOWS_DISABLED", "true"}, {"KELVO_DYNAMIC_WORKFLOWS_ENABLED", "true"}},
       [](const Config& c) { EXPECT_TRUE(c.dynamic_workflows->enabled); }},
      {"limits, folders and approval", "",
       {{"KELVO_DYNAMIC_WORKFLOWS_MAX_AGENTS", "20"},
        {"KELVO_DYNAMIC_WORKFLOWS_MAX_CONCURRENT_AGENTS", "+4"},
        {"KELVO_DYNAMIC_WORKFLOWS_RUN_TIMEOUT_SECONDS", "18446744073709551615"},
        {"KELVO_DYNAMIC_WORKFLOWS_USER_DIR", " /w "},
        {"KELVO_DYNAMIC_WORKFLOWS_CONSENT_TTL_SECONDS", "30"},
        {"KELVO_DYNAMIC_WORKFLOWS_REQUIRE_APPROVAL", "off"}},
       [](const Config& c) {
         const DynamicWorkflowsConfig& w = *c.dynamic_workflows;
         EXPECT_EQ(w.max_agents_per_run, 20u);
         // The leading plus in "+4" is accepted, as for other numbers.
         EXPECT_EQ(w.max_concurrent_agents, 4u);
         // This is the largest 64-bit value, so the timeout must not pass through a 32-bit parser,
         // which would drop it.
         EXPECT_EQ(w.default_run_timeout_seconds, 18446744073709551615u);
         EXPECT_EQ(w.user_workflows_dir, " /w ");
         EXPECT_EQ(w.approval.consent_ttl_seconds, 30u);
         EXPECT_FALSE(w.approval.require_approval);
       }},
      {"a live switch that is not a flag turns live checks off", "[dynamic_workflows]\nlive_checks = true\n",
       {{"KELVO_DYNAMIC_WORKFLOWS_LIVE", "sometimes"}},
       [](const Config& c) { EXPECT_FALSE(c.dynamic_workflows->live_checks); }},
      {"an unset live switch keeps the file's value", "[dynamic_workflows]\nlive_checks = true\n", {},
       [](const Config& c) { EXPECT_TRUE(c.dynamic_workflows->live_checks); }},
      {"deep research live", "", {{"KELVO_DEEP_RESEARCH_LIVE", "TRUE"}},
       [](const Config& c) { EXPECT_TRUE(c.dynamic_workflows->deep_research_live); }},
  };
  for (const OverlayCase& c : cases) run(c);
}

TEST(EnvRules, ParseBoolAcceptsExactlyTheEightWords) {
  // Surrounding blanks, including tabs and newlines, are trimmed before the comparison, and case
  // is ignored.
  for (const char* yes : {"1", "true", "YES", " On "}) EXPECT_EQ(parse_bool(yes), true) << yes;
  for (const char* no : {"0", "False", "no", "\tOFF\n"}) EXPECT_EQ(parse_bool(no), false) << no;
  // An unknown word gives nullopt and not false; this lets the overlay tell "switch off" from
  // "leave alone". A blank inside a word, as in "t rue", is not removed.
  for (const char* neither : {"", "y", "2", "enable", "t rue"}) EXPECT_EQ(parse_bool(neither), std::nullopt) << neither;
}

TEST(EnvRules, UnsignedNumbers) {
  EXPECT_EQ(parse_env_u32(" +42 "), 42u);
  EXPECT_EQ(parse_env_u32("4294967295"), 4294967295u);
  // One above the maximum is rejected; it neither wraps to 0 nor is capped at 4294967295.
  EXPECT_EQ(parse_env_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_env_u64("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_env_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_env_u64("0"), 0u);
  // Any minus sign is refused, even though the value of "-0" would fit.
  EXPECT_EQ(parse_env_u64("-0"), std::nullopt);
}

}  // namespace
}  // namespace kelvo_config
