/*
 * Locates the key for the hosted sandbox service and turns it into an MCP server entry. The choice
 * made by key_source steers both config, which adds the key's location to the entry from router,
 * and remove_key. Nothing is cached, so a changed variable or key file counts from the next call.
 * The tool calls are built separately and need no key.
 */
#include "kelvo_cli/compute/sandbox.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::compute {

namespace fs = std::filesystem;
using kelvo_base::Json;

namespace keys {

KeySource key_source() {
  const char* value = std::getenv(std::string(kKeyVariable).c_str());
  // A value that is not valid UTF-8 counts as unset, like a blank one, so the saved file is tried
  // next.
  if (value != nullptr && kelvo_base::is_valid_utf8(value) && !kelvo_base::trim(value).empty()) {
    return KeySource::Environment;
  }
  std::error_code ignored;
  // With the error code overload, a folder that cannot be examined reads as "no key" and does not
  // throw.
  if (fs::is_regular_file(path(), ignored)) return KeySource::SavedFile;
  return KeySource::None;
}

fs::path path() { return kelvo_config::config_dir() / kKeyFileName; }

void persist(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) throw kelvo_base::Error("Missing key directory");
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) throw kelvo_base::Error("create " + folder.string() + ": " + code.message());
  kelvo_base::write_file_atomic(target, bytes, 0600);
}

void remove_key() {
  // While the variable supplies the key, removal is refused even if a file exists, since deleting
  // it would not change the key in use.
  if (key_source() != KeySource::SavedFile) throw kelvo_base::Error("No active saved key.");
  std::error_code code;
  // A file that vanished since the check is not an error: remove then returns false and leaves the
  // code clear.
  fs::remove(path(), code);
  if (code) throw kelvo_base::Error("remove " + path().string() + ": " + code.message());
}

std::optional<kelvo_ext_mcp::McpServerConfig> config() {
  kelvo_ext_mcp::McpServerConfig server = router();
  switch (key_source()) {
    case KeySource::Environment: server.bearer_token_env = std::string(kKeyVariable); return server;
    case KeySource::SavedFile: server.bearer_token_file = path(); return server;
    case KeySource::None: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace keys

kelvo_ext_mcp::McpServerConfig router() {
  kelvo_ext_mcp::McpServerConfig server;
  server.name = std::string(kServerName);
  const char* service = std::getenv(std::string(kServiceVariable).c_str());
  // An empty variable counts as unset. Trailing slashes are dropped so that "host//" gives
  // "host/mcp".
  std::string base = service != nullptr && *service != '\0' ? std::string(service) : std::string(kDefaultService);
  while (base.ends_with('/')) base.pop_back();
  server.url = base + "/mcp";
  server.enabled_tools = {"list_sandboxes", "get_sandbox",   "create_sandbox",
                          "destroy_sandbox", "get_quote", "sandboxes_get_options"};
  return server;
}

void add_hosted_sandbox_server(kelvo_ext_mcp::McpServerFiles& servers) {
  std::optional<kelvo_ext_mcp::McpServerConfig> hosted = keys::config();
  if (!hosted) return;
  // Clearing both lists first keeps the name unique. Without a key the function has already
  // returned, and a configured server of that name stays.
  std::erase_if(servers.http, [](const kelvo_ext_mcp::McpServerConfig& s) { return s.name == kServerName; });
  std::erase_if(servers.stdio, [](const kelvo_ext_mcp::StdioServerEntry& s) { return s.launch.name == kServerName; });
  servers.http.push_back(std::move(*hosted));
}

std::pair<std::string, Json> request(const Action& action) {
  Json args = Json::object();
  if (const auto* list = std::get_if<action::List>(&action)) {
    if (list->cursor) args["cursor"] = *list->cursor;
    return {"list_sandboxes", std::move(args)};
  }
  if (const auto* destroy = std::get_if<action::Destroy>(&action)) {
    args["id"] = destroy->id;
    return {"destroy_sandbox", std::move(args)};
  }
  // Create is what remains after the two tests, so a new alternative in Action needs its own
  // branch above.
  args["size"] = "small";
  args["label"] = "Kelvo Zinto";
  return {"create_sandbox", std::move(args)};
}

}  // namespace kelvo::compute
