// TOML reader and writer of a third of the sections of config.toml (see
// detail/sections.def).
#include "kelvo_config/detail/toml_read.hpp"

namespace kelvo_config::detail {

template PolicyModesConfig read_record<PolicyModesConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<PolicyModesConfig>(const PolicyModesConfig&);
template CommandsConfig read_record<CommandsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<CommandsConfig>(const CommandsConfig&);
template ToolsConfig read_record<ToolsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ToolsConfig>(const ToolsConfig&);
template NotificationsConfig read_record<NotificationsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<NotificationsConfig>(const NotificationsConfig&);
template TuiConfig read_record<TuiConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<TuiConfig>(const TuiConfig&);
template AppServerConfig read_record<AppServerConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<AppServerConfig>(const AppServerConfig&);
template RemoteRunnersConfig read_record<RemoteRunnersConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<RemoteRunnersConfig>(const RemoteRunnersConfig&);
template BrowserUseConfig read_record<BrowserUseConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<BrowserUseConfig>(const BrowserUseConfig&);
template MediaConfig read_record<MediaConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<MediaConfig>(const MediaConfig&);
template ForksConfig read_record<ForksConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ForksConfig>(const ForksConfig&);
template ReviewConfig read_record<ReviewConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ReviewConfig>(const ReviewConfig&);

}  // namespace kelvo_config::detail
