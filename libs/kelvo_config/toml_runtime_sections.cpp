// TOML reader and writer of a third of the sections of config.toml (see
// detail/sections.def).
#include "kelvo_config/detail/toml_read.hpp"

namespace kelvo_config::detail {

template ReliabilityConfig read_record<ReliabilityConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ReliabilityConfig>(const ReliabilityConfig&);
template SpeedPolicyConfig read_record<SpeedPolicyConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<SpeedPolicyConfig>(const SpeedPolicyConfig&);
template ContextConfig read_record<ContextConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ContextConfig>(const ContextConfig&);
template SubagentsConfig read_record<SubagentsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<SubagentsConfig>(const SubagentsConfig&);
template AgentSwarmConfig read_record<AgentSwarmConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<AgentSwarmConfig>(const AgentSwarmConfig&);
template LifecycleConfig read_record<LifecycleConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<LifecycleConfig>(const LifecycleConfig&);
template AgentTeamsConfig read_record<AgentTeamsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<AgentTeamsConfig>(const AgentTeamsConfig&);
template DynamicWorkflowsConfig read_record<DynamicWorkflowsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<DynamicWorkflowsConfig>(const DynamicWorkflowsConfig&);
template CuaConfig read_record<CuaConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<CuaConfig>(const CuaConfig&);
template AgentNodeProfile read_record<AgentNodeProfile>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<AgentNodeProfile>(const AgentNodeProfile&);

}  // namespace kelvo_config::detail
