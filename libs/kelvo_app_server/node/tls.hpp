// The agent node's TLS identity: a self-signed P-256 certificate kept as
// "node-cert.pem" and "node-key.pem" in one folder, and the node's TLS server
// settings, which ask every controller for a certificate but leave the trust
// decision to the WebSocket admission.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kelvo_app_client/agent_node/tls.hpp"

namespace kelvo_app_server::agent_node::tls {

using kelvo_app_client::agent_node::tls::TlsIdentity;

// A new self-signed identity for `name` (the common name; also a subject
// alternative name beside "localhost" and 127.0.0.1). Throws for a name that
// is not ASCII.
TlsIdentity generate_identity(const std::string& name);

// The folder's identity; a new one when either file is missing (both files
// are then rewritten, each by temp-and-rename, the key first and 0600). A
// file that exists but cannot be read is an error, never a reason to replace
// the identity.
TlsIdentity load_or_generate_identity(const std::filesystem::path& folder, const std::string& name);

struct ServerTlsConfig;  // server_tls_context.hpp
std::shared_ptr<ServerTlsConfig> server_tls_config(const TlsIdentity& identity);

}  // namespace kelvo_app_server::agent_node::tls
