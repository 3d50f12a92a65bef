// `kelvo acp`: Kelvo as an agent for editors that speak the Agent Client
// Protocol over standard input and output.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_app_server/acp/adapter.hpp"
#include "kelvo_app_server/acp/stdio.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/dispatch.hpp"
#include "kelvo_cli/stop_signals.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_mcp/http_client.hpp"
#include "kelvo_ext_mcp/stdio_client.hpp"
#include "kelvo_ext_mcp/tools.hpp"

namespace kelvo::commands {
namespace {

namespace acp = kelvo_app_server::acp;

// Editor sign-in with the ChatGPT account: the program's own "auth login
// codex", one at a time, with nothing of it on the protocol's output.
class CodexAuthentication final : public acp::AcpAuthentication {
 public:
  explicit CodexAuthentication(std::vector<AcpAuthMethod> methods) : methods_(std::move(methods)) {}

  std::vector<acp::AcpAuthMethod> methods() const override {
    std::vector<acp::AcpAuthMethod> out;
    for (const AcpAuthMethod& method : methods_) out.push_back({method.id, method.name, method.description});
    return out;
  }

  // Signed in means that a refresh token is stored: the blanks around it are cut off first, so a
  // token of only spaces and newlines counts as signed out. The sign-in is loaded on a blocking
  // thread, which keeps the event loop free for the editor's other messages.
  kelvo_base::Task<bool> is_authenticated() override {
    auto loading = kelvo_base::spawn_blocking([] { return kelvo_codex_auth::Store::make().load(); });
    kelvo_codex_auth::Tokens tokens = co_await std::move(loading);
    std::string_view refresh = tokens.refresh;
    while (!refresh.empty() && std::isspace(static_cast<unsigned char>(refresh.front()))) refresh.remove_prefix(1);
    while (!refresh.empty() && std::isspace(static_cast<unsigned char>(refresh.back()))) refresh.remove_suffix(1);
    co_return !refresh.empty();
  }

  // The method id is not looked at, since acp_agent_setup offers a single method. The lock is held
  // until the child process ends, so a second request waits for the first and then runs its own
  // sign-in.
  kelvo_base::Task<void> authenticate(std::string /*method_id*/) override {
    auto locking = lock_.lock();
    auto guard = co_await std::move(locking);
    std::error_code ec;
    // The link names the program file that is running, so the child is this same build and not
    // whichever kelvo PATH finds first.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw kelvo_base::Error("find the kelvo program: " + ec.message());
    kelvo_base::ProcessOptions options;
    options.program = self.string();
    options.args = {"auth", "login", "codex"};
    options.pipe_stdout = false;
    auto running = kelvo_base::run_process(std::move(options));
    kelvo_base::ProcessOutput output = co_await std::move(running);
    if (!output.status.success()) {
      // An exit code is given as a bare number, a death by signal with the word before it: exit 1
      // reads "(1)", SIGTERM reads "(signal 15)".
      std::string status = output.status.code ? std::to_string(*output.status.code)
                                              : "signal " + std::to_string(output.status.signal.value_or(0));
      throw kelvo_base::Error("Codex sign-in failed (" + status + ")");
    }
  }

 private:
  std::vector<AcpAuthMethod> methods_;
  kelvo_base::AsyncMutex lock_;
};

// A session server's tools within the bounds every MCP server's listing
// keeps; what is left out is said on standard error, the editor's log.
std::vector<acp::McpToolDescriptor> session_descriptors(const std::string& server,
                                                        std::vector<kelvo_ext_mcp::McpToolDescriptor> listed) {
  std::vector<kelvo_ext_mcp::McpToolDescriptor> tools =
      kelvo_ext_mcp::within_bounds(server, std::move(listed), kelvo_ext_mcp::warn_to_stderr);
  std::vector<acp::McpToolDescriptor> out;
  out.reserve(tools.size());
  for (auto& tool : tools) out.push_back({std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
  return out;
}

// Adapts a stdio MCP client to the connection interface of the ACP side. Each method copies the
// shared client into its own coroutine frame first, so the client outlives an await even if this
// object is released meanwhile; HttpSessionServer does the same.
class StdioSessionServer final : public acp::McpServerConnection {
 public:
  explicit StdioSessionServer(std::shared_ptr<kelvo_ext_mcp::McpStdioClient> client) : client_(std::move(client)) {}
  kelvo_base::Task<std::vector<acp::McpToolDescriptor>> list_tools() override {
    auto client = client_;
    auto listing = client->list_tools(std::chrono::seconds(30));
    co_return session_descriptors(client->config().name, co_await std::move(listing));
  }
  // Sends the tools/call request itself and reads the raw JSON result, while the HTTP class gets a
  // finished outcome from its client. An Error is passed on with the tool's name added; a failure
  // that the tool itself reports returns normally with is_error set.
  kelvo_base::Task<acp::McpCallOutcome> call_tool(std::string remote_name, kelvo_base::Json arguments) override {
    auto client = client_;
    std::optional<kelvo_base::Json> result;
    try {
      auto calling = client->request("tools/call", kelvo_base::Json{{"name", remote_name}, {"arguments", std::move(arguments)}},
                                     std::chrono::seconds(120));
      result = co_await std::move(calling);
    } catch (const kelvo_base::Error& e) {
      throw kelvo_base::Error(e).context("tools/call " + remote_name);
    }
    acp::McpCallOutcome outcome;
    // A tool that echoes a secret of its environment gives it back masked.
    outcome.text = kelvo_ext_mcp::redact_secrets(kelvo_ext_mcp::render_content_text(*result), client->config().secrets);
    if (const kelvo_base::Json* structured = result->find("structuredContent")) outcome.structured_content = *structured;
    const kelvo_base::Json* is_error = result->find("isError");
    // Only the JSON value true counts as an error; a missing isError, false or the string "true"
    // leaves the outcome a success.
    outcome.is_error = is_error && *is_error == kelvo_base::Json(true);
    co_return outcome;
  }
  kelvo_base::Task<void> shutdown() override {
    auto client = client_;
    auto stopping = client->shutdown();
    co_await std::move(stopping);
  }

 private:
  std::shared_ptr<kelvo_ext_mcp::McpStdioClient> client_;
};

// The counterpart for servers reached over HTTP. It passes no time limits of its own, unlike the
// 30 seconds for listing and 120 for a call in the stdio class.
class HttpSessionServer final : public acp::McpServerConnection {
 public:
  explicit HttpSessionServer(std::shared_ptr<kelvo_ext_mcp::McpHttpClient> client) : client_(std::move(client)) {}
  kelvo_base::Task<std::vector<acp::McpToolDescriptor>> list_tools() override {
    auto client = client_;
    auto listing = client->list_tools();
    co_return session_descriptors(client->config().name, co_await std::move(listing));
  }
  kelvo_base::Task<acp::McpCallOutcome> call_tool(std::string remote_name, kelvo_base::Json arguments) override {
    auto client = client_;
    std::optional<kelvo_ext_mcp::McpToolOutcome> result;
    try {
      auto calling = client->call_tool(remote_name, std::move(arguments));
      result = co_await std::move(calling);
    } catch (const kelvo_base::Error& e) {
      throw kelvo_base::Error(e).context("tools/call " + remote_name + " against MCP server " + client->config().name);
    }
    co_return acp::McpCallOutcome{std::move(result->text), result->structured_content.value_or(kelvo_base::Json()),
                                  result->is_error};
  }
  kelvo_base::Task<void> shutdown() override {
    auto client = client_;
    auto stopping = client->shutdown();
    co_await std::move(stopping);
  }

 private:
  std::shared_ptr<kelvo_ext_mcp::McpHttpClient> client_;
};

// The editor's session MCP servers over the MCP client library.
class SessionMcpClients final : public acp::McpConnector {
 public:
  // The client's start is awaited, under the time limit that the launch carries, before the
  // connection is made; open_http awaits nothing and returns its connection at once.
  kelvo_base::Task<std::shared_ptr<acp::McpServerConnection>> start_stdio(acp::McpStdioLaunch launch) override {
    kelvo_ext_mcp::McpStdioServerConfig config;
    config.name = std::move(launch.name);
    config.command = std::move(launch.command);
    config.args = std::move(launch.args);
    // Kept in the client's config so that call_tool can later mask these values in a tool's text.
    config.secrets = std::move(launch.secrets);
    config.cwd = std::filesystem::path(launch.cwd);
    config.env = std::move(launch.env);
    auto starting = kelvo_ext_mcp::McpStdioClient::start(std::move(config), launch.request_timeout);
    auto client = co_await std::move(starting);
    co_return std::make_shared<StdioSessionServer>(std::move(client));
  }
  std::shared_ptr<acp::McpServerConnection> open_http(acp::McpHttpLaunch launch) override {
    kelvo_ext_mcp::McpServerConfig config;
    config.name = std::move(launch.name);
    config.url = std::move(launch.url);
    config.headers = std::move(launch.headers);
    return std::make_shared<HttpSessionServer>(std::make_shared<kelvo_ext_mcp::McpHttpClient>(std::move(config)));
  }
};

}  // namespace

// Fills in a provider only when both provider and model are unset: with provider = "openai" in the
// file a Codex sign-in changes nothing. It has to run before acp_agent_setup, which reads the
// result to decide whether to offer the sign-in.
kelvo_config::Config acp_config(kelvo_config::Config config, bool codex_signed_in) {
  // Editors that name no model get the ChatGPT-account engine when this
  // user signed in with it; a machine with no configuration answers from the
  // offline provider, as every other front end does, with no sign-in asked.
  if (!config.provider && !config.model && codex_signed_in) config.provider = "codex";
  return config;
}

// When the config yields a default model reference, its provider decides alone and the provider
// setting is not looked at. With neither of them the answer is false.
bool uses_codex(const kelvo_config::Config& config) {
  if (std::optional<kelvo_api::model_ref::ModelRef> ref = config.default_model_ref()) return ref->provider == "codex";
  // A provider named without a model runs that provider's default model.
  return config.provider && kelvo_api::model_ref::normalize_provider_id(*config.provider) == "codex";
}

// Editors are offered the sign-in only when the configuration runs on Codex; an empty method list
// also makes serve_acp install no authentication.
AcpAgentSetup acp_agent_setup(const kelvo_config::Config& config) {
  AcpAgentSetup setup;
  // Cuts the line down to the bare version: the 6 characters of "kelvo " go from the front and one
  // character from the end, so "kelvo 1.2.3" plus one closing character gives "1.2.3". The line
  // has to hold at least 7 characters, as cutting more than a view holds is undefined.
  std::string_view version = kVersionLine;
  version.remove_prefix(std::string_view("kelvo ").size());
  version.remove_suffix(1);
  setup.version = std::string(version);
  if (uses_codex(config)) {
    setup.auth_methods.push_back(
        {"codex-login", "Sign in with Codex", "Sign in to your ChatGPT account in a browser."});
  }
  return setup;
}

namespace {

// Runs one editor connection from option parsing to the end of its input. The setup and the
// feature config are read from the config before it is moved into the build, and the adapter gets
// its connector and authentication before run_stdio_acp starts serving.
kelvo_base::Task<void> serve_acp(Words words, std::shared_ptr<acp::AcpInputEnd> input_end) {
  args::CliOptions options = args::parse_server_options(words, "acp");
  args::require_native_backend(options.backend, "acp");
  bool signed_in = false;
  try {
    signed_in = kelvo_codex_auth::Store::make().has_tokens();
  } catch (const std::exception&) {
    // an unreadable sign-in counts as signed out; `kelvo auth` reports why
  }
  kelvo_config::Config config = acp_config(kelvo_config::load_config(), signed_in);
  AcpAgentSetup setup = acp_agent_setup(config);
  auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
  features.schedule_automations = false;  // an editor's agent runs no schedule
  auto building = bootstrap::build_runtime_with_config(std::move(config), options);
  // `built` stays in this frame while the editor is served, so its catalogue build is joined only
  // when serving is over; dropping it sooner would give the catalogue up.
  bootstrap::BuiltRuntime built = co_await std::move(building);
  auto server = kelvo_app_server::AppServer::create(std::move(built.runtime), std::move(features));
  auto adapter = acp::AcpAdapter::create(std::make_shared<kelvo_app_server::LocalAppClient>(server));
  adapter->set_agent_info(
      kelvo_base::Json{{"name", setup.name}, {"title", setup.title}, {"version", setup.version}});
  adapter->set_mcp_connector(std::make_shared<SessionMcpClients>());
  if (!setup.auth_methods.empty()) adapter->set_authentication(std::make_shared<CodexAuthentication>(setup.auth_methods));
  auto serving = acp::run_stdio_acp(adapter, STDIN_FILENO, STDOUT_FILENO, std::move(input_end));
  co_await std::move(serving);
}

}  // namespace

kelvo_base::Task<void> run_acp_cli(Command /*command*/, Words words) {
  // Taken before anything is built, as the app server takes them: a stop
  // ends the editor's sessions in order (their turns and commands with
  // them) as the end of its input does, and the process then ends by the
  // signal, as its sender expects.
  auto input_end = std::make_shared<acp::AcpInputEnd>();
  const auto executor = co_await boost::asio::this_coro::executor;
  // The handler shares ownership of input_end, so a signal that comes after the serving coroutine
  // has let go of it still finds a live object.
  std::shared_ptr<StopSignals> stop =
      StopSignals::install(executor, StopSignals::Later::Ignored, [input_end] { input_end->end(); });
  auto serving = serve_acp(std::move(words), input_end);
  co_await std::move(serving);
  if (const int stopped = stop->received(); stopped != 0) {
    // Death by a signal skips the flush that a normal exit does, so open streams are written out
    // first. The default action is restored before the kill, since otherwise the signal would not
    // end the process.
    std::fflush(nullptr);
    ::signal(stopped, SIG_DFL);
    ::kill(::getpid(), stopped);
  }
}

}  // namespace kelvo::commands
