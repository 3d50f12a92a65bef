#include "kelvo_ext_mcp/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "kelvo_base/async/join_set.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/http_client.hpp"

namespace kelvo_ext_mcp {

using kelvo_base::Json;

namespace {

// Where stdio entries of a file go, and what they start from; none for a
// file whose command-line servers are never started.
struct StdioSink {
  std::vector<StdioServerEntry>* out = nullptr;
  std::filesystem::path base;  // relative "cwd" values are read against it
  std::optional<std::filesystem::path> default_cwd;
};

std::optional<std::vector<std::string>> string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return std::nullopt;
  for (const Json& item : value->get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get_string());
  }
  return out;
}

// An entry's time-out in seconds, when it sets a positive number; any other
// value leaves the default and says so.
std::optional<std::chrono::milliseconds> entry_timeout(const std::string& name, const Json& entry,
                                                       std::string_view key, std::vector<std::string>& warnings) {
  const Json* value = entry.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) {
    double seconds = value->as_f64().value_or(0);
    // At most a day: longer is no time-out a person waits for.
    if (seconds > 0 && seconds <= 86400) {
      return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
    }
  }
  warnings.push_back("warning: MCP server " + name + ": \"" + std::string(key) +
                     "\" must be a number of seconds above 0 and at most 86400; the default is used\n");
  return std::nullopt;
}

std::optional<StdioServerEntry> stdio_entry(const std::string& name, const Json& entry, const StdioSink& sink) {
  const Json* command = entry.find("command");
  if (command == nullptr || !command->is_string() || kelvo_base::trim(command->get_string()).empty()) return std::nullopt;
  auto args = string_list(entry.find("args"));
  auto trusted = string_list(entry.find("trusted_read_only_tools"));
  if (!args || !trusted) return std::nullopt;
  StdioServerEntry out;
  out.launch.name = name;
  out.launch.command = command->get_string();
  out.launch.args = std::move(*args);
  out.trusted_read_only_tools = std::move(*trusted);
  for (std::string_view variable : kStdioInheritedEnv) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value != nullptr && kelvo_base::is_valid_utf8(value)) out.launch.env[std::string(variable)] = value;
  }
  if (const Json* env = entry.find("env")) {
    if (!env->is_object()) return std::nullopt;
    for (const auto& [key, value] : env->get_object()) {
      if (!value.is_string()) return std::nullopt;
      out.launch.env[key] = value.get_string();
      // The keys and tokens given to a server for it alone are masked in
      // what the agent shows of it; its other settings are not secrets.
      if (is_secret_variable(key, value.get_string())) out.launch.secrets.push_back(value.get_string());
    }
  }
  if (const Json* cwd = entry.find("cwd")) {
    if (!cwd->is_string()) return std::nullopt;
    std::filesystem::path folder(cwd->get_string());
    out.launch.cwd = folder.is_absolute() ? folder : sink.base / folder;
  } else {
    out.launch.cwd = sink.default_cwd;
  }
  return out;
}

void read_file_servers(const std::filesystem::path& path, McpServerFiles& out, const StdioSink& stdio,
                       bool user_file) {
  Json document;
  try {
    // Mostly absent: checked without an exception, which the program's
    // start would otherwise pay for (the unwinder and its tables paged in).
    // Only a regular file: a FIFO in its place must not hang the start.
    std::optional<std::string> text =
        kelvo_base::read_bounded_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
    if (!text) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return;
      // Something other than a file stands there (a FIFO, a device, a
      // folder): told as any file that cannot be read is.
      text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
    }
    document = kelvo_base::parse_json(*text);
  } catch (const std::exception& error) {
    // Its servers are left out; the user is told why rather than finding
    // them missing.
    out.warnings.push_back("warning: MCP configuration " + path.string() + " not read: " + error.what() + "\n");
    return;
  }
  if (!document.is_object()) return;
  const Json* table = document.find("mcpServers");
  if (table == nullptr) table = document.find("servers");
  if (table == nullptr || !table->is_object()) return;
  // Two servers of one name would give clashing tool names.
  auto forget = [&out](const std::string& name) {
    std::erase_if(out.http, [&](const McpServerConfig& known) { return known.name == name; });
    std::erase_if(out.stdio, [&](const StdioServerEntry& known) { return known.launch.name == name; });
    std::erase(out.order, name);
    out.order.push_back(name);
  };
  for (const auto& [name, entry] : table->get_object()) {
    const Json* transport = entry.find("type");
    if (transport == nullptr) transport = entry.find("transport");
    if (transport != nullptr && transport->is_string() &&
        kelvo_base::to_ascii_lower(kelvo_base::trim(transport->get_string())) == "sse") {
      continue;
    }
    const Json* url = entry.find("url");
    if ((url == nullptr || !url->is_string()) && stdio.out != nullptr) {
      if (auto server = stdio_entry(name, entry, stdio)) {
        server->call_timeout = entry_timeout(name, entry, "timeout_seconds", out.warnings);
        server->startup_timeout = entry_timeout(name, entry, "startup_timeout_seconds", out.warnings);
        forget(name);
        out.stdio.push_back(std::move(*server));
      }
      continue;
    }
    Json single{{"mcpServers", Json{{name, entry}}}};
    std::vector<McpServerConfig> parsed;
    try {
      parsed = parse_mcp_servers_json(kelvo_base::to_json_string(single));
    } catch (const std::exception& error) {
      out.warnings.push_back("warning: MCP server " + name + " left out: " + error.what() + "\n");
      continue;
    }
    for (McpServerConfig& server : parsed) {
      server.request_timeout = entry_timeout(name, entry, "timeout_seconds", out.warnings);
      server.startup_timeout = entry_timeout(name, entry, "startup_timeout_seconds", out.warnings);
      server.user_configured = user_file;
      forget(server.name);
      out.http.push_back(std::move(server));
    }
  }
}

}  // namespace

std::vector<McpServerConfig> http_servers_from_files(const std::optional<std::filesystem::path>& config_dir,
                                                     const std::optional<std::filesystem::path>& cwd) {
  McpServerFiles out;
  if (config_dir) read_file_servers(*config_dir / "mcp.json", out, {}, true);
  if (cwd) read_file_servers(*cwd / ".mcp.json", out, {}, false);
  return std::move(out.http);
}

McpServerFiles mcp_servers_from_files(const std::optional<std::filesystem::path>& config_dir,
                                      const std::optional<std::filesystem::path>& cwd) {
  McpServerFiles out;
  if (config_dir) read_file_servers(*config_dir / "mcp.json", out, StdioSink{&out.stdio, *config_dir, cwd}, true);
  if (cwd) read_file_servers(*cwd / ".mcp.json", out, {}, false);
  return out;
}

kelvo_base::Task<std::shared_ptr<const McpToolsExtension>> discover_http_mcp_extension(
    std::vector<McpServerConfig> servers, WarningSink warn) {
  auto discovering = discover_mcp_extension(McpServerFiles{std::move(servers), {}, {}, {}}, std::move(warn));
  co_return co_await std::move(discovering);
}

kelvo_base::Task<std::shared_ptr<const McpToolsExtension>> discover_mcp_extension(McpServerFiles servers,
                                                                                 WarningSink warn) {
  if (warn) {
    for (const std::string& line : servers.warnings) warn(line);
  }
  if (servers.http.empty() && servers.stdio.empty()) co_return nullptr;
  auto executor = co_await boost::asio::this_coro::executor;
  warn = serialise_warnings(std::move(warn));
  // Both kinds at once: a slow server of one kind never delays the other.
  kelvo_base::JoinSet<std::vector<DiscoveredServer>> http;
  kelvo_base::JoinSet<std::vector<DiscoveredStdioServer>> stdio;
  if (!servers.http.empty()) http.add(kelvo_base::spawn(executor, discover_servers(std::move(servers.http), warn)));
  if (!servers.stdio.empty()) {
    stdio.add(kelvo_base::spawn(executor, discover_stdio_servers(std::move(servers.stdio), warn)));
  }
  std::vector<DiscoveredServer> found;
  std::vector<DiscoveredStdioServer> started;
  for (auto& handle : http) {
    auto joining = handle.join();
    found = co_await std::move(joining);
  }
  for (auto& handle : stdio) {
    auto joining = handle.join();
    started = co_await std::move(joining);
  }
  auto extension = std::make_shared<McpToolsExtension>(McpToolsExtension::from_discovered(found, started, warn));
  if (!extension->empty()) co_return extension;
  // No tool to offer: the servers that started have nothing to do.
  extension.reset();
  for (const auto& [server, tools] : started) {
    auto stopping = server->client->shutdown();
    co_await std::move(stopping);
  }
  co_return nullptr;
}

kelvo_base::Task<std::shared_ptr<const McpLateToolsExtension>> start_mcp_extension(McpServerFiles servers,
                                                                                  WarningSink warn) {
  if (warn) {
    for (const std::string& line : servers.warnings) warn(line);
  }
  if (servers.http.empty() && servers.stdio.empty()) co_return nullptr;
  auto executor = co_await boost::asio::this_coro::executor;
  auto late = std::make_shared<kelvo_api::tools::LateTools>();
  // Expected before anything starts, so that no call can miss a server. A
  // server that hangs fails when its limit passes; the first request waits a
  // moment longer, so that it reads that failure (and the warning is out).
  const std::chrono::milliseconds grace{250};
  const auto now = kelvo_api::tools::LateTools::Clock::now();
  auto ready_by = [now, grace](std::chrono::nanoseconds limit) {
    return now + std::chrono::duration_cast<kelvo_api::tools::LateTools::Clock::duration>(limit) + grace;
  };
  // A turn that waits tells its clients of a server when discovery's line about it is due.
  auto notice = [now](const std::string& name, std::chrono::nanoseconds limit) {
    return kelvo_api::tools::LateTools::Notice{awaited_notice(name, limit), now + kAwaitedNotice};
  };
  for (const McpServerConfig& server : servers.http) {
    late->expect(mcp_tool_name(server.name, ""), "MCP server " + server.name, ready_by(startup_limit(server)),
                 notice(server.name, startup_limit(server)));
  }
  for (const StdioServerEntry& entry : servers.stdio) {
    late->expect(mcp_tool_name(entry.launch.name, ""), "MCP server " + entry.launch.name,
                 ready_by(startup_limit(entry)), notice(entry.launch.name, startup_limit(entry)));
  }
  auto discovery = kelvo_base::spawn(executor, discover_late_tools(late, std::move(servers.http), std::move(servers.stdio),
                                                                   std::move(warn), std::move(servers.order)));
  co_return std::make_shared<const McpLateToolsExtension>(std::move(late), std::move(discovery));
}

}  // namespace kelvo_ext_mcp
