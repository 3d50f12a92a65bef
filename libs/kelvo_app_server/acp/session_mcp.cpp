/*
 * Turns the server descriptions of a session into live connections and a table of callable tools.
 * connect first runs the whole list through check_descriptions, then starts the servers one by one
 * through the connector, stores each client and binds the tools it lists. A BoundTool refers to
 * its client by position, so clients_ and tools_ are filled together and stay unchanged once
 * connect has returned. Every failure after the checks leaves through one exit that closes the
 * stored clients and then throws the first error.
 */
#include "kelvo_app_server/acp/session_mcp.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <variant>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/http_client.hpp"

namespace kelvo_app_server::acp {
namespace {

// Serves both the environment entries of a stdio server and the headers of an HTTP one.
struct NameValue {
  std::string name;
  std::string value;
};
// These two keys are also what stdio_environment looks for: connect writes the parsed entries back
// to JSON before passing them there, so renaming a key here without changing that method would
// drop the variables silently.
constexpr auto json_record(kelvo_base::JsonTag<NameValue>) {
  using kelvo_base::field;
  return kelvo_base::record<NameValue>("EnvVariable", field("name", &NameValue::name),
                                       field("value", &NameValue::value));
}

struct StdioDescription {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<NameValue> env;
};
constexpr auto json_record(kelvo_base::JsonTag<StdioDescription>) {
  using kelvo_base::field;
  using D = StdioDescription;
  // args and env may be left out of the description and are then empty.
  return kelvo_base::record<D>("McpServerStdio", field("name", &D::name), field("command", &D::command),
                               field("args", &D::args).with_default(), field("env", &D::env).with_default());
}

struct HttpDescription {
  std::string name;
  std::string url;
  std::vector<NameValue> headers;
};
constexpr auto json_record(kelvo_base::JsonTag<HttpDescription>) {
  using kelvo_base::field;
  using D = HttpDescription;
  return kelvo_base::record<D>("McpServerHttp", field("name", &D::name), field("url", &D::url),
                               field("headers", &D::headers).with_default());
}

using Description = std::variant<StdioDescription, HttpDescription>;

bool valid_server_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name has to be refused separately.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // Spelled out as ASCII ranges, so the result does not depend on the locale and bytes of
    // multi-byte characters are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Like the server name check, but a dot is allowed too: "files.read" passes here and would fail as
// a server name.
bool valid_tool_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// Reads and checks the whole list before anything is started.
std::vector<Description> check_descriptions(const std::vector<Json>& servers) {
  std::vector<Description> out;
  std::set<std::string> names;
  for (const Json& server : servers) {
    // Three cases must stay apart: no "type" at all (type is null), a string (both set), and a
    // "type" of another JSON kind (type set, type_text null). The first means stdio, the last is
    // refused below.
    const Json* type = server.is_object() ? server.find("type") : nullptr;
    const std::string* type_text = type ? type->if_string() : nullptr;
    if (type_text && *type_text == "sse") {
      throw AcpFailure(invalid_params("only stdio and streamable HTTP MCP servers are supported"));
    }
    Description description;
    try {
      if (type_text && *type_text == "http") {
        description = kelvo_base::from_json<HttpDescription>(server);
      } else if (!type || (type_text && *type_text == "stdio")) {
        description = kelvo_base::from_json<StdioDescription>(server);
      } else {
        throw AcpFailure(invalid_params("only stdio and streamable HTTP MCP servers are supported"));
      }
    } catch (const kelvo_base::JsonError& e) {
      throw AcpFailure(invalid_params(e.what()));
    }
    // The reference points into description, so it must not be used after the push_back below has
    // moved that object.
    const std::string& name = std::visit([](const auto& d) -> const std::string& { return d.name; }, description);
    // The validity test runs first, so a bad name does not enter the set. Comparison is by exact
    // bytes: "docs" and "Docs" count as two servers, a second "docs" is refused.
    if (!valid_server_name(name) || !names.insert(name).second) {
      throw AcpFailure(invalid_params("MCP server names must be unique nonempty identifiers"));
    }
    out.push_back(std::move(description));
  }
  return out;
}

// Stands in when the program supplies no connector; connect turns both errors into an internal
// error for the editor.
class UnavailableConnector final : public McpConnector {
 public:
  kelvo_base::Task<std::shared_ptr<McpServerConnection>> start_stdio(McpStdioLaunch launch) override {
    throw kelvo_base::Error("MCP server " + launch.name + " could not start: MCP clients are not part of this build");
    // Not reached, but its co_return makes the method a coroutine, so the throw above happens
    // inside the task's body instead of in a plain function call.
    co_return nullptr;
  }
  std::shared_ptr<McpServerConnection> open_http(McpHttpLaunch) override {
    throw kelvo_base::Error("build MCP HTTP client");
  }
};

}  // namespace

std::shared_ptr<McpConnector> unavailable_mcp_connector() { return std::make_shared<UnavailableConnector>(); }

// Builds the environment in two layers: the inherited names first, then the entries, which
// overwrite. With our PATH set and an entry named PATH, the server gets the entry's value; of two
// entries with one name the later wins. Anything but an array leaves just the inherited layer.
std::map<std::string, std::string> SessionMcp::stdio_environment(const Json& env_entries) {
  std::map<std::string, std::string> env;
  // Only these reach a server from our own environment: a provider key in
  // this process must not leak into an editor-named program.
  static constexpr std::string_view kInherited[] = {"PATH", "HOME", "USER",    "TMPDIR",  "TMP",
                                                    "TEMP", "LANG", "SystemRoot", "COMSPEC", "PATHEXT"};
  for (std::string_view name : kInherited) {
    const char* value = std::getenv(std::string(name).c_str());
    // An unset variable is left out, one set to the empty string is kept, and a value that is not
    // UTF-8 is dropped.
    if (value && kelvo_base::is_valid_utf8(value)) env[std::string(name)] = value;
  }
  if (const JsonArray* entries = env_entries.if_array()) {
    for (const Json& entry : *entries) {
      const std::string* name = entry.is_object() && entry.find("name") ? entry.find("name")->if_string() : nullptr;
      const std::string* value = entry.is_object() && entry.find("value") ? entry.find("value")->if_string() : nullptr;
      // An entry without a string name and a string value is skipped, not reported.
      if (name && value) env[*name] = *value;
    }
  }
  return env;
}

std::shared_ptr<SessionMcp> SessionMcp::empty() { return std::make_shared<SessionMcp>(); }

// The arguments are taken by value because this is a coroutine: references to a caller's
// temporaries could dangle after the first suspension.
kelvo_base::Task<std::shared_ptr<SessionMcp>> SessionMcp::connect(std::shared_ptr<McpConnector> connector,
                                                                  std::string cwd, std::vector<Json> servers) {
  std::vector<Description> descriptions = check_descriptions(servers);
  auto mcp = std::make_shared<SessionMcp>();
  if (descriptions.empty()) co_return mcp;
  if (!connector) connector = unavailable_mcp_connector();
  // C++ does not allow co_await inside a catch handler, so the error is carried out of the try
  // block here and the clients are closed afterwards.
  std::optional<JsonRpcError> failure;
  try {
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
      std::shared_ptr<McpServerConnection> client;
      std::string server_name;
      if (auto* stdio = std::get_if<StdioDescription>(&descriptions[i])) {
        server_name = stdio->name;
        McpStdioLaunch launch;
        launch.name = stdio->name;
        launch.command = stdio->command;
        launch.args = stdio->args;
        // Only what is a secret: masking a mode or a folder given to the
        // server would corrupt every answer holding the same word.
        for (const NameValue& entry : stdio->env) {
          if (kelvo_ext_mcp::is_secret_variable(entry.name, entry.value)) launch.secrets.push_back(entry.value);
        }
        launch.cwd = cwd;
        launch.request_timeout = std::chrono::seconds(30);
        launch.env = stdio_environment(kelvo_base::to_json(stdio->env));
        try {
          auto starting = connector->start_stdio(std::move(launch));
          client = co_await std::move(starting);
        } catch (const AcpFailure&) {
          // A connector's own AcpFailure keeps its code; other exceptions become internal errors,
          // which the outer handler needs because it catches AcpFailure alone.
          throw;
        } catch (const std::exception& e) {
          throw AcpFailure(internal_error(e.what()));
        }
      } else {
        auto& http = std::get<HttpDescription>(descriptions[i]);
        server_name = http.name;
        McpHttpLaunch launch;
        launch.name = http.name;
        launch.url = http.url;
        // Of two headers with exactly the same name the later value wins.
        for (const NameValue& header : http.headers) launch.headers[header.name] = header.value;
        try {
          client = connector->open_http(std::move(launch));
        } catch (const std::exception& e) {
          throw AcpFailure(internal_error(e.what()));
        }
      }
      // The index is read before the push, so it is this client's position. Storing the client
      // before its tools are listed matters: if the listing fails or times out, the cleanup at the
      // end still finds the client and shuts it down.
      const std::size_t index = mcp->clients_.size();
      mcp->clients_.push_back(client);
      std::vector<McpToolDescriptor> tools;
      try {
        auto listing = client->list_tools();
        // Limits the listing as a whole, so one silent server cannot hold up the session start for
        // longer than this.
        auto limited = kelvo_base::timeout(std::chrono::seconds(30), std::move(listing));
        tools = co_await std::move(limited);
      } catch (const std::exception& e) {
        throw AcpFailure(internal_error(e.what()));
      }
      for (McpToolDescriptor& tool : tools) {
        if (!valid_tool_name(tool.name)) throw AcpFailure(invalid_params("invalid MCP tool name"));
        BoundTool bound;
        bound.spec.name = "mcp__" + server_name + "__" + tool.name;
        bound.spec.description = tool.description ? *tool.description : "MCP tool " + tool.name;
        // A tool that announces no schema is offered as taking an object with no declared
        // properties.
        bound.spec.parameters =
            tool.input_schema ? std::move(*tool.input_schema) : Json{{"type", "object"}, {"properties", Json::object()}};
        // Kept separately because the exposed name cannot be split back reliably: both parts may
        // contain a double underscore themselves.
        bound.remote_name = tool.name;
        bound.client_index = index;
        std::string exposed = bound.spec.name;
        // emplace does not overwrite, so a clash is noticed. It can also come from two servers:
        // "a__b" with tool "c" and "a" with tool "b__c" both give "mcp__a__b__c".
        if (!mcp->tools_.emplace(std::move(exposed), std::move(bound)).second) {
          throw AcpFailure(invalid_params("duplicate MCP tool name"));
        }
      }
    }
  } catch (const AcpFailure& e) {
    failure = e.error();
  }
  if (failure) {
    // Errors while closing are dropped here, so the caller gets the failure that stopped the
    // connecting.
    auto closing = mcp->close_quietly();
    co_await std::move(closing);
    throw AcpFailure(std::move(*failure));
  }
  co_return mcp;
}

std::vector<kelvo_api::tools::ToolSpec> SessionMcp::specs() const {
  // The map is ordered by exposed name in byte order already.
  std::vector<kelvo_api::tools::ToolSpec> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool.spec);
  return out;
}

// A failing client does not stop the loop: the error is kept and thrown after the last client has
// had its shutdown. The task uses this object while suspended, so the object must stay alive until
// the task is done.
kelvo_base::Task<void> SessionMcp::close() const {
  std::optional<JsonRpcError> failure;
  for (const auto& client : clients_) {
    try {
      auto stopping = client->shutdown();
      co_await std::move(stopping);
    } catch (const std::exception& e) {
      failure = internal_error(e.what());
    }
  }
  if (failure) throw AcpFailure(std::move(*failure));
}

kelvo_base::Task<void> SessionMcp::close_quietly() const {
  try {
    auto closing = close();
    co_await std::move(closing);
  } catch (const std::exception&) {
    // closing is best effort: the session ends either way
  }
}

// The pointer leads into the map and is valid as long as this object lives; null means no such
// tool. Its client_index is meant for client().
const BoundTool* SessionMcp::find(const std::string& exposed_name) const {
  auto it = tools_.find(exposed_name);
  return it == tools_.end() ? nullptr : &it->second;
}

}  // namespace kelvo_app_server::acp
