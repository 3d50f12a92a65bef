// Tool, policy and service settings of config.toml: [policy_modes],
// [commands], [tools], [notifications], [tui], [app_server],
// [remote_runners], [browser_use], [media], [forks] and [review], with the
// default records that stand in for absent sections and the media check
// that every load runs. The mode a new thread starts in without --mode is
// decided here alone (default_policy_mode).
//
// Where a record has a static default_record(), it differs from reading a
// present table whose keys are all missing (the member initializers); it is
// what an absent section stands for where the system needs one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/toml_record.hpp"

namespace kelvo_api::policy_mode {
enum class PolicyMode : std::uint8_t;  // kelvo_api/policy_mode.hpp
}  // namespace kelvo_api::policy_mode

namespace kelvo_config {

struct Config;

// [policy_modes.auto_approve]: what each mode approves without asking.
struct PolicyAutoApproveConfig {
  std::vector<std::string> default_mode;  // key "default"
  std::vector<std::string> accept_all;    // also read from "accept_edits"
  std::vector<std::string> plan;
  std::vector<std::string> bypass;
  friend bool operator==(const PolicyAutoApproveConfig&, const PolicyAutoApproveConfig&) = default;
};
constexpr auto toml_record(TomlTag<PolicyAutoApproveConfig>) {
  using T = PolicyAutoApproveConfig;
  return toml_table<T>("PolicyAutoApproveConfig", toml_field("default", &T::default_mode),
                       toml_field("accept_all", &T::accept_all).also_reads("accept_edits"),
                       toml_field("plan", &T::plan), toml_field("bypass", &T::bypass));
}

// [policy_modes].
struct PolicyModesConfig {
  std::optional<std::string> default_mode;  // key "default": the mode of a new thread
  std::optional<bool> warn_on_bypass;
  std::optional<bool> plan_blocks_network;
  std::optional<bool> exit_plan_requires_summary;
  PolicyAutoApproveConfig auto_approve;

  // "default" = "bypass", no warning, network allowed in plan mode, a
  // summary needed to leave plan mode.
  static PolicyModesConfig default_record();

  friend bool operator==(const PolicyModesConfig&, const PolicyModesConfig&) = default;
};
constexpr auto toml_record(TomlTag<PolicyModesConfig>) {
  using T = PolicyModesConfig;
  return toml_table<T>("PolicyModesConfig", toml_field("default", &T::default_mode),
                       toml_field("warn_on_bypass", &T::warn_on_bypass),
                       toml_field("plan_blocks_network", &T::plan_blocks_network),
                       toml_field("exit_plan_requires_summary", &T::exit_plan_requires_summary),
                       toml_field("auto_approve", &T::auto_approve));
}

// The mode of a new thread that no --mode names, decided here alone: the
// section's "default" (which KELVO_POLICY_MODE overlays) read as typed, else
// default_record()'s "bypass", with or without the section. A text that
// names no mode throws (kelvo_api::policy_mode::parse_policy_mode): the start
// stops rather than read it as any mode.
kelvo_api::policy_mode::PolicyMode default_policy_mode(const std::optional<PolicyModesConfig>& section);

// [commands]: slash-command files.
struct CommandsConfig {
  bool enabled = true;
  std::optional<std::string> user_dir;
  std::optional<std::string> workspace_dir;
  bool allow_shell_includes = false;
  bool allow_url_includes = false;
  // Hosts that URL includes may fetch from; an empty list allows none.
  std::vector<std::string> allowed_url_hosts;
  std::optional<std::uint64_t> include_timeout_seconds;
  std::optional<std::uint64_t> max_include_bytes;
  bool live_reload = true;

  // Workspace folder ".kelvo/commands", 5 second include time-out, 65536
  // include bytes.
  static CommandsConfig default_record();

  // Whether URL includes may fetch from `host`: on allowed_url_hosts, ASCII
  // case ignored. An empty list allows no host.
  bool allows_url_host(std::string_view host) const;

  friend bool operator==(const CommandsConfig&, const CommandsConfig&) = default;
};
constexpr auto toml_record(TomlTag<CommandsConfig>) {
  using T = CommandsConfig;
  return toml_table<T>("CommandsConfig", toml_field("enabled", &T::enabled), toml_field("user_dir", &T::user_dir),
                       toml_field("workspace_dir", &T::workspace_dir),
                       toml_field("allow_shell_includes", &T::allow_shell_includes),
                       toml_field("allow_url_includes", &T::allow_url_includes),
                       toml_field("allowed_url_hosts", &T::allowed_url_hosts),
                       toml_field("include_timeout_seconds", &T::include_timeout_seconds),
                       toml_field("max_include_bytes", &T::max_include_bytes),
                       toml_field("live_reload", &T::live_reload));
}

// "global".
std::string default_tool_path_scope();

// [tools]; its default record is the same as an empty table.
struct ToolsConfig {
  std::string path_scope = default_tool_path_scope();
  std::optional<std::string> shell;
  // Entries for the built-in tools, which give them their meaning; an empty
  // list allows none.
  std::vector<std::string> allowlist;
  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};
constexpr auto toml_record(TomlTag<ToolsConfig>) {
  using T = ToolsConfig;
  return toml_table<T>("ToolsConfig", toml_field("path_scope", &T::path_scope), toml_field("shell", &T::shell),
                       toml_field("allowlist", &T::allowlist));
}

struct NotificationSinkConfig {
  bool enabled = true;
  friend bool operator==(const NotificationSinkConfig&, const NotificationSinkConfig&) = default;
};
constexpr auto toml_record(TomlTag<NotificationSinkConfig>) {
  return toml_table<NotificationSinkConfig>("NotificationSinkConfig",
                                            toml_field("enabled", &NotificationSinkConfig::enabled));
}

// [notifications]; its default record is the same as an empty table.
struct NotificationsConfig {
  bool enabled = true;
  std::vector<std::string> kinds;
  NotificationSinkConfig terminal;
  NotificationSinkConfig desktop;
  bool live_notifications = false;
  friend bool operator==(const NotificationsConfig&, const NotificationsConfig&) = default;
};
constexpr auto toml_record(TomlTag<NotificationsConfig>) {
  using T = NotificationsConfig;
  return toml_table<T>("NotificationsConfig", toml_field("enabled", &T::enabled), toml_field("kinds", &T::kinds),
                       toml_field("terminal", &T::terminal), toml_field("desktop", &T::desktop),
                       toml_field("live_notifications", &T::live_notifications));
}

struct TuiStatusConfig {
  std::vector<std::string> disabled_segments;
  friend bool operator==(const TuiStatusConfig&, const TuiStatusConfig&) = default;
};
constexpr auto toml_record(TomlTag<TuiStatusConfig>) {
  return toml_table<TuiStatusConfig>("TuiStatusConfig",
                                     toml_field("disabled_segments", &TuiStatusConfig::disabled_segments));
}

struct TuiPaletteConfig {
  std::vector<std::string> disabled_sources;
  friend bool operator==(const TuiPaletteConfig&, const TuiPaletteConfig&) = default;
};
constexpr auto toml_record(TomlTag<TuiPaletteConfig>) {
  return toml_table<TuiPaletteConfig>("TuiPaletteConfig",
                                      toml_field("disabled_sources", &TuiPaletteConfig::disabled_sources));
}

struct TuiDiffConfig {
  bool enabled = true;
  friend bool operator==(const TuiDiffConfig&, const TuiDiffConfig&) = default;
};
constexpr auto toml_record(TomlTag<TuiDiffConfig>) {
  return toml_table<TuiDiffConfig>("TuiDiffConfig", toml_field("enabled", &TuiDiffConfig::enabled));
}

// [tui.keymap]: action name -> key specifications; the terminal UI gives
// the entries their meaning. Reading is as lenient as the terminal UI's own
// reader, so that every keymap it accepts also loads here: a string is a
// one-element list, an array keeps its string elements, any other value is
// an empty list, and a keymap that is not a table has no entries.
struct TuiKeymapConfig : std::map<std::string, std::vector<std::string>> {
  using std::map<std::string, std::vector<std::string>>::map;
};
kelvo_base::Json json_write(const TuiKeymapConfig& v);
TuiKeymapConfig json_read(kelvo_base::JsonTag<TuiKeymapConfig>, const kelvo_base::Json& j);

// [tui]: the terminal UI's settings. The terminal UI reads its own keys
// (spinner, scroll speed and acceleration, timeline folding, voice, theme)
// and tolerates any value there, so they are kept here as read, whatever
// their type, and written back unchanged.
struct TuiConfig {
  TuiStatusConfig status;
  TuiPaletteConfig palette;
  TuiDiffConfig diff;
  TuiKeymapConfig keymap;
  std::optional<std::uint64_t> shutdown_drain_timeout_ms;
  kelvo_base::Json spinner;
  kelvo_base::Json scroll_speed;
  kelvo_base::Json scroll_acceleration;
  kelvo_base::Json timeline;
  kelvo_base::Json voice;
  kelvo_base::Json theme;
  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};
constexpr auto toml_record(TomlTag<TuiConfig>) {
  using T = TuiConfig;
  return toml_table<T>("TuiConfig", toml_field("status", &T::status), toml_field("palette", &T::palette),
                       toml_field("diff", &T::diff), toml_field("keymap", &T::keymap),
                       toml_field("shutdown_drain_timeout_ms", &T::shutdown_drain_timeout_ms),
                       toml_field("spinner", &T::spinner).skip_if_null(),
                       toml_field("scroll_speed", &T::scroll_speed).skip_if_null(),
                       toml_field("scroll_acceleration", &T::scroll_acceleration).skip_if_null(),
                       toml_field("timeline", &T::timeline).skip_if_null(),
                       toml_field("voice", &T::voice).skip_if_null(),
                       toml_field("theme", &T::theme).skip_if_null());
}

// "desktop-main", "desktop", "~/.kelvo/automations.sqlite3".
std::string default_automation_server_id();
std::string default_automation_server_role();
std::string default_automation_store_path();

// [app_server.automations]; a missing key reads as the default record's value.
struct AppServerAutomationsConfig {
  bool enabled = false;
  std::string server_id = default_automation_server_id();
  std::string server_role = default_automation_server_role();
  std::string store_path = default_automation_store_path();
  std::uint64_t tick_seconds = 30;
  std::uint64_t lease_seconds = 900;
  std::uint32_t max_due_per_tick = 10;
  bool run_missed_on_startup = true;
  bool read_api_when_disabled = true;
  // Project folders in which automations may run; an empty list allows none.
  std::vector<std::string> allowed_project_roots;

  static AppServerAutomationsConfig default_record();

  // Whether `project` is one of allowed_project_roots or lies below one,
  // compared lexically after "~" expansion and normalisation (".." cannot
  // climb out of a root). An empty list allows no project.
  bool allows_project_root(const std::filesystem::path& project, const EnvLookup& env = process_env()) const;

  friend bool operator==(const AppServerAutomationsConfig&, const AppServerAutomationsConfig&) = default;
};
constexpr auto toml_record(TomlTag<AppServerAutomationsConfig>) {
  using T = AppServerAutomationsConfig;
  return toml_table<T>("AppServerAutomationsConfig", toml_field("enabled", &T::enabled),
                       toml_field("server_id", &T::server_id), toml_field("server_role", &T::server_role),
                       toml_field("store_path", &T::store_path), toml_field("tick_seconds", &T::tick_seconds),
                       toml_field("lease_seconds", &T::lease_seconds),
                       toml_field("max_due_per_tick", &T::max_due_per_tick),
                       toml_field("run_missed_on_startup", &T::run_missed_on_startup),
                       toml_field("read_api_when_disabled", &T::read_api_when_disabled),
                       toml_field("allowed_project_roots", &T::allowed_project_roots));
}

// [app_server].
struct AppServerConfig {
  AppServerAutomationsConfig automations;
  friend bool operator==(const AppServerConfig&, const AppServerConfig&) = default;
};
constexpr auto toml_record(TomlTag<AppServerConfig>) {
  return toml_table<AppServerConfig>("AppServerConfig", toml_field("automations", &AppServerConfig::automations));
}

// [remote_runners.destinations.<name>].
struct RemoteRunnerDestinationConfig {
  std::string provider;
  kelvo_base::Json config;  // the runner provider's own settings; null: none
  std::map<std::string, std::string> secret_env;
  friend bool operator==(const RemoteRunnerDestinationConfig&, const RemoteRunnerDestinationConfig&) = default;
};
constexpr auto toml_record(TomlTag<RemoteRunnerDestinationConfig>) {
  using T = RemoteRunnerDestinationConfig;
  return toml_table<T>("RemoteRunnerDestinationConfig", toml_field("provider", &T::provider).required_key(),
                       toml_field("config", &T::config).skip_if_null(), toml_field("secret_env", &T::secret_env));
}

// [remote_runners].
struct RemoteRunnersConfig {
  bool enabled = false;
  std::optional<std::string> default_destination;
  std::map<std::string, RemoteRunnerDestinationConfig> destinations;
  friend bool operator==(const RemoteRunnersConfig&, const RemoteRunnersConfig&) = default;
};
constexpr auto toml_record(TomlTag<RemoteRunnersConfig>) {
  using T = RemoteRunnersConfig;
  return toml_table<T>("RemoteRunnersConfig", toml_field("enabled", &T::enabled),
                       toml_field("default_destination", &T::default_destination),
                       toml_field("destinations", &T::destinations));
}

// [browser_use].
struct BrowserUseConfig {
  bool enabled = false;
  bool headless = false;
  std::optional<std::string> package;
  std::optional<std::string> uvx;
  friend bool operator==(const BrowserUseConfig&, const BrowserUseConfig&) = default;
};
constexpr auto toml_record(TomlTag<BrowserUseConfig>) {
  using T = BrowserUseConfig;
  return toml_table<T>("BrowserUseConfig", toml_field("enabled", &T::enabled), toml_field("headless", &T::headless),
                       toml_field("package", &T::package), toml_field("uvx", &T::uvx));
}

// [media.image_generation.providers.<id>].
struct ImageProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::optional<std::string> default_model;
  friend bool operator==(const ImageProviderConfig&, const ImageProviderConfig&) = default;
};
constexpr auto toml_record(TomlTag<ImageProviderConfig>) {
  using T = ImageProviderConfig;
  return toml_table<T>("ImageProviderConfig", toml_field("enabled", &T::enabled),
                       toml_field("api_key_env", &T::api_key_env), toml_field("base_url", &T::base_url),
                       toml_field("default_model", &T::default_model));
}

// [media.image_generation].
struct ImageGenerationConfig {
  std::optional<std::string> default_provider;
  std::optional<std::string> default_model;
  std::optional<std::uint32_t> max_outputs;
  std::optional<std::uint32_t> max_input_images;
  std::map<std::string, ImageProviderConfig> providers;  // in byte order of the ids
  friend bool operator==(const ImageGenerationConfig&, const ImageGenerationConfig&) = default;
};
constexpr auto toml_record(TomlTag<ImageGenerationConfig>) {
  using T = ImageGenerationConfig;
  return toml_table<T>("ImageGenerationConfig", toml_field("default_provider", &T::default_provider),
                       toml_field("default_model", &T::default_model), toml_field("max_outputs", &T::max_outputs),
                       toml_field("max_input_images", &T::max_input_images), toml_field("providers", &T::providers));
}

// [media].
struct MediaConfig {
  std::optional<std::string> artifacts_dir;
  std::optional<std::uint64_t> max_read_bytes;
  std::optional<ImageGenerationConfig> image_generation;
  friend bool operator==(const MediaConfig&, const MediaConfig&) = default;
};
constexpr auto toml_record(TomlTag<MediaConfig>) {
  using T = MediaConfig;
  return toml_table<T>("MediaConfig", toml_field("artifacts_dir", &T::artifacts_dir),
                       toml_field("max_read_bytes", &T::max_read_bytes),
                       toml_field("image_generation", &T::image_generation));
}

// [forks].
struct ForksConfig {
  std::optional<std::string> default_provider;
  std::optional<std::string> base_dir;
  friend bool operator==(const ForksConfig&, const ForksConfig&) = default;
};
constexpr auto toml_record(TomlTag<ForksConfig>) {
  using T = ForksConfig;
  return toml_table<T>("ForksConfig", toml_field("default_provider", &T::default_provider),
                       toml_field("base_dir", &T::base_dir));
}

// [review].
struct ReviewConfig {
  std::optional<std::string> default_publisher;
  std::optional<std::string> model;
  std::map<std::string, kelvo_base::Json> publishers;  // each publisher's own settings

  // The settings of the publisher named exactly `name`, or null.
  const kelvo_base::Json* publisher(std::string_view name) const;

  friend bool operator==(const ReviewConfig&, const ReviewConfig&) = default;
};
constexpr auto toml_record(TomlTag<ReviewConfig>) {
  using T = ReviewConfig;
  return toml_table<T>("ReviewConfig", toml_field("default_publisher", &T::default_publisher),
                       toml_field("model", &T::model), toml_field("publishers", &T::publishers).skip_if_empty());
}

// KELVO_FORK_PROVIDER when it is not blank (untrimmed), else [forks]
// default_provider as written, else "git-worktree".
std::string default_fork_provider(const Config& config, const EnvLookup& env = process_env());

// Checks [media.image_generation] against the image-model catalogue; throws
// kelvo_base::Error with the first failure's message.
void validate_media_config(const Config& config);

}  // namespace kelvo_config
