// Config: the root table of config.toml, with its seven scalar settings and
// 36 sections, maps and lists; reading it from TOML text and writing it back.
//
// A Config is a plain value owned by whoever loaded it. An absent section
// stays absent: a section's own defaults apply only inside a present table,
// and a consumer that needs an absent section uses that section's default
// record (default_record() where it differs from an empty table).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_config/cua.hpp"
#include "kelvo_config/dynamic_workflows.hpp"
#include "kelvo_config/foreign_sections.hpp"
#include "kelvo_config/providers.hpp"
#include "kelvo_config/runtime.hpp"
#include "kelvo_config/search.hpp"
#include "kelvo_config/storage.hpp"
#include "kelvo_config/toml_record.hpp"
#include "kelvo_config/tools.hpp"

namespace kelvo_config {

struct Config {
  std::optional<std::string> backend;   // the default agent backend id, as written
  std::optional<std::string> provider;  // the default provider id, or "auto"
  std::optional<std::string> model;     // a model id, a full reference, or "auto"
  std::optional<std::string> reasoning;
  std::optional<std::string> runtime_profile;
  std::optional<std::uint32_t> auto_compact_token_limit;
  std::optional<std::uint32_t> model_context_window;

  std::optional<ReliabilityConfig> reliability;
  std::optional<SpeedPolicyConfig> speed_policy;
  std::optional<InferenceRouterConfig> inference_router;
  std::optional<WebSearchConfig> web_search;
  std::optional<ToolSearchConfig> tool_search;
  std::optional<DynamicWorkflowsConfig> dynamic_workflows;
  std::optional<ContextConfig> context;
  std::optional<SessionsConfig> sessions;
  std::optional<SubagentsConfig> subagents;
  std::optional<AgentSwarmConfig> agent_swarm;
  std::optional<PolicyModesConfig> policy_modes;
  std::optional<CommandsConfig> commands;
  std::optional<ToolsConfig> tools;
  std::optional<SearchIndexConfig> search_index;
  std::optional<NotificationsConfig> notifications;
  std::optional<LifecycleConfig> lifecycle;
  std::optional<TuiConfig> tui;
  std::optional<AppServerConfig> app_server;
  std::optional<RemoteRunnersConfig> remote_runners;
  std::optional<BrowserUseConfig> browser_use;
  std::optional<CuaConfig> cua;
  std::optional<MediaConfig> media;
  std::optional<MemoriesConfig> memories;
  std::optional<KnowledgeConfig> knowledge;
  std::map<std::string, EmbeddingProviderConfig> embedding_providers;  // keyed by the table name as written
  std::optional<AgentTeamsConfig> agent_teams;
  std::optional<SkillsConfig> skills;
  std::map<std::string, ProviderConfig> providers;  // keyed by the table name as written
  // Keyed by the parsed reference: two file keys that normalise alike are
  // one entry, the later in the file winning.
  std::map<ModelRef, ModelConfig> models;
  std::map<ModelRef, ModelHarnessProfileConfig> model_profiles;
  std::vector<ProcessExtensionConfig> process_extensions;
  std::optional<PackagesConfig> packages;
  std::optional<AnalyticsConfig> analytics;
  std::optional<ForksConfig> forks;
  std::optional<ReviewConfig> review;
  std::vector<AgentNodeProfile> agent_nodes;

  // The default model from backend, provider and model: a reference, the
  // automatic-routing reference, or nothing when no model is configured.
  // Throws kelvo_base::Error (ModelRefError for a malformed reference) when
  // the three contradict each other.
  std::optional<ModelRef> default_model_ref() const;

  // Defined in one place: a record this size would otherwise be copied,
  // moved and destroyed by inline code in every file that touches it.
  Config();
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();
  friend bool operator==(const Config&, const Config&);
};
constexpr auto toml_record(TomlTag<Config>) {
  using T = Config;
  return toml_table<T>(
      "Config", toml_field("backend", &T::backend), toml_field("provider", &T::provider),
      toml_field("model", &T::model), toml_field("reasoning", &T::reasoning),
      toml_field("runtime_profile", &T::runtime_profile),
      toml_field("auto_compact_token_limit", &T::auto_compact_token_limit),
      toml_field("model_context_window", &T::model_context_window), toml_field("reliability", &T::reliability),
      toml_field("speed_policy", &T::speed_policy), toml_field("inference_router", &T::inference_router),
      toml_field("web_search", &T::web_search), toml_field("tool_search", &T::tool_search),
      toml_field("dynamic_workflows", &T::dynamic_workflows), toml_field("context", &T::context),
      toml_field("sessions", &T::sessions), toml_field("subagents", &T::subagents),
      toml_field("agent_swarm", &T::agent_swarm), toml_field("policy_modes", &T::policy_modes),
      toml_field("commands", &T::commands), toml_field("tools", &T::tools),
      toml_field("search_index", &T::search_index), toml_field("notifications", &T::notifications),
      toml_field("lifecycle", &T::lifecycle), toml_field("tui", &T::tui), toml_field("app_server", &T::app_server),
      toml_field("remote_runners", &T::remote_runners), toml_field("browser_use", &T::browser_use),
      toml_field("cua", &T::cua), toml_field("media", &T::media), toml_field("memories", &T::memories),
      toml_field("knowledge", &T::knowledge), toml_field("embedding_providers", &T::embedding_providers),
      toml_field("agent_teams", &T::agent_teams), toml_field("skills", &T::skills),
      toml_field("providers", &T::providers), toml_field("models", &T::models),
      toml_field("model_profiles", &T::model_profiles), toml_field("process_extensions", &T::process_extensions),
      toml_field("packages", &T::packages), toml_field("analytics", &T::analytics), toml_field("forks", &T::forks),
      toml_field("review", &T::review), toml_field("agent_nodes", &T::agent_nodes).skip_if_empty());
}

namespace detail {
// Writers compiled once, in config_toml.cpp and the toml_*_sections.cpp
// files, instead of in every file that writes or prints a configuration.
extern template kelvo_base::JsonObject write_record<Config>(const Config&);
#define KELVO_CONFIG_SECTION(T) extern template kelvo_base::JsonObject write_record<T>(const T&);
#include "kelvo_config/detail/sections.def"
#undef KELVO_CONFIG_SECTION
}  // namespace detail

// A config.toml text that cannot be read: a TOML syntax error, or a value
// that its record refuses. what() reads
//   TOML parse error at line 3, column 18: key `providers.openai.context_window`:
//   invalid value: integer `4294967296`, expected u32
// (one line). The key path starts at the root; array elements show as
// "agent_nodes[1]".
class ConfigParseError : public kelvo_base::Error {
 public:
  // `file`, when given, leads the message: a user with several
  // configuration folders must see which file is wrong.
  ConfigParseError(std::string detail, std::string key_path, std::uint32_t line, std::uint32_t column,
                   const std::string& file = {});

  const std::string& detail() const noexcept { return *detail_; }
  const std::string& key_path() const noexcept { return *key_path_; }  // empty for syntax errors
  std::uint32_t line() const noexcept { return line_; }                // 1-based; 0 when unknown
  std::uint32_t column() const noexcept { return column_; }

 private:
  std::shared_ptr<const std::string> detail_;
  std::shared_ptr<const std::string> key_path_;
  std::uint32_t line_;
  std::uint32_t column_;
};

// Reads the whole text of a config.toml. An empty text is the empty
// configuration. Throws ConfigParseError.
Config parse_config_toml(std::string_view text);

// The text of config.toml for `config`: root scalars first, then the
// sections, maps and lists in field order, absent values left out, empty
// maps as bare headers, "process_extensions = []" when there are none.
// Throws kelvo_base::Error when a value has no TOML form.
std::string write_config_toml(const Config& config);

}  // namespace kelvo_config
