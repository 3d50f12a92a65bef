// `kelvo agent-node` and the helpers its actions share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_app_client/agent_node/tls.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_config/cua.hpp"

namespace kelvo::agent_node {

// The screen printed for no action or an unknown one.
extern const std::string_view kAgentNodeUsage;

// "agent-node" in the configuration directory: the node's identity and
// trust.json, and the controller identity in its "controller" folder.
std::filesystem::path state_dir();

// The word after the first `option` word, or the rest of a first
// "option=value" word, whichever comes first; none when the option is the
// last word or absent.
std::optional<std::string> value_of(const commands::Words& words, std::string_view option);

// This machine's controller certificate and key ("controller-cert.pem",
// "controller-key.pem" 0600), made with the common name "kelvo-controller"
// when either is missing.
kelvo_app_client::agent_node::tls::TlsIdentity controller_identity();

// The configured [[agent_nodes]] profile of that exact name, else
// "agent-node profile \"x\" is not configured (known: a, b)".
kelvo_config::AgentNodeProfile profile_named(const std::string& name);

kelvo_base::Task<void> run_agent_node_cli(commands::Command command, commands::Words words);

}  // namespace kelvo::agent_node
