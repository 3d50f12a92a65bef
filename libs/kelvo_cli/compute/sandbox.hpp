// The hosted sandbox service ("ComputeSDK") as the agent and the desktop
// meet it: where the user's API key comes from and where a saved one lives,
// the service's MCP server (added at bootstrap when a key exists), the tool
// calls of the three sandbox actions. The listing's records are the
// desktop's (kelvo_desktop/model/compute_screen.hpp), which reads them.
//
// The key is a secret: the server configuration names only where to read it
// (the variable or the file), so it never reaches logs or listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_mcp/config.hpp"
#include "kelvo_ext_mcp/startup.hpp"

namespace kelvo::compute {

inline constexpr std::string_view kServerName = "computesdk";
inline constexpr std::string_view kKeyVariable = "COMPUTE_API_KEY";
inline constexpr std::string_view kKeyFileName = "compute-api-key";
// The service's address; KELVO_COMPUTESDK_API points it elsewhere (a
// self-hosted service, tests). The MCP endpoint is its "/mcp".
inline constexpr std::string_view kDefaultService = "https://api.computesdk.com";
inline constexpr std::string_view kServiceVariable = "KELVO_COMPUTESDK_API";

namespace keys {

enum class KeySource : std::uint8_t { Environment, SavedFile, None };

// COMPUTE_API_KEY when it holds more than whitespace, else a saved key file
// (whatever it holds), else none.
KeySource key_source();
// "compute-api-key" in the configuration folder.
std::filesystem::path path();
// Writes `bytes` to `target` (owner read and write only) in one rename, so a
// failure leaves an existing key as it was. Throws "Missing key directory"
// for a target without a folder, or the file system's error.
void persist(const std::filesystem::path& target, std::string_view bytes);
// Deletes the saved key; "No active saved key." unless it is the key in use.
void remove_key();
// The service's MCP server, reading its token from where the key is; none
// without a key.
std::optional<kelvo_ext_mcp::McpServerConfig> config();

}  // namespace keys

// The service's MCP server without authentication.
kelvo_ext_mcp::McpServerConfig router();

// Replaces a configured server of the service's name (HTTP or stdio) with
// `config()`'s, when there is one.
void add_hosted_sandbox_server(kelvo_ext_mcp::McpServerFiles& servers);

// The sandbox actions of the desktop's panel.
namespace action {
struct List {
  std::optional<std::string> cursor;
};
struct Create {};
struct Destroy {
  std::string id;
};
}  // namespace action
using Action = std::variant<action::List, action::Create, action::Destroy>;
// The tool name and its arguments.
std::pair<std::string, kelvo_base::Json> request(const Action& action);

}  // namespace kelvo::compute
