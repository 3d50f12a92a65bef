#include "kelvo_cli/app_server/app_server_command.hpp"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <charconv>
#include <cstdlib>
#include <iostream>

#include <boost/asio/this_coro.hpp>

#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/remote/listener.hpp"
#include "kelvo_base/allocator.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_config/credential_env.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_cli/app_server/schema_command.hpp"
#include "kelvo_cli/app_server/stdio_server.hpp"
#include "kelvo_cli/stop_signals.hpp"
#include "kelvo_cli/desktop_daemon/serve.hpp"
#include "kelvo_cli/desktop_daemon/ssh.hpp"

namespace kelvo::app_server {
namespace {

bool is_blank_token(std::string_view text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// The value of a value option: "--name=value" or the next argument, taken
// whatever it looks like.
bool take_value(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
                std::string_view missing, std::string& value) {
  const std::string& arg = arguments[i];
  if (arg == name) {
    if (i + 1 >= arguments.size()) throw kelvo_base::Error(std::string(missing));
    value = arguments[++i];
    return true;
  }
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

kelvo_base::Task<void> serve_remote(std::shared_ptr<kelvo_app_server::AppServer> server, AppServerOptions options,
                                    kelvo_app_client::remote::token::RemoteToken token,
                                    std::shared_ptr<StopSignals> stop) {
  kelvo_app_client::remote::RemoteServerOptions remote{options.listen, token, options.allowed_origins, std::nullopt,
                                                       std::nullopt, options.print_qr};
  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  if (!cwd_error) remote.workspace = cwd.string();
  if (options.remote_token_ttl_seconds) remote.token_ttl = std::chrono::seconds(*options.remote_token_ttl_seconds);
  auto listening = kelvo_app_server::remote::listen_remote_websocket_controller(server, std::move(remote));
  auto listener = co_await std::move(listening);
  std::string banner;
  if (options.print_qr) {
    banner = kelvo_app_client::remote::pairing_ui::render_terminal_pairing(
        {listener.pairing_url(), listener.connect_urls(), listener.token_preview()});
  } else {
    // A token the user gave is named by where it came from, never printed:
    // the banner often ends up in a log. A generated one is shown this once.
    const std::string told = options.auth_token_source ? "token from " + *options.auth_token_source : "token " + token.value();
    banner = "Remote app-server listening at " + listener.local_addr().to_string() + "; " + told + "\n";
  }
  std::cerr << banner;
  if (options.print_qr && !banner.ends_with("\n")) std::cerr << "\n";
  if (auto warning = kelvo_app_server::remote::plaintext_warning(listener.local_addr())) std::cerr << *warning << "\n";
  std::cerr.flush();
  // Serves until a stop signal; the running turns then end as interrupted.
  co_await stop->wait();
  auto draining = server->drain_runtime(
      std::chrono::milliseconds(server->feature_config().shutdown_drain_timeout_ms), "a stop signal");
  (void)co_await std::move(draining);
}

// The configured features with the command line's automation overrides.
kelvo_app_server::AppServerFeatureConfig resolve_app_server_feature_config(const AppServerOptions& options,
                                                                           const kelvo_config::Config& config) {
  auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
  auto& automations = features.automations;
  if (options.automations) automations.enabled = *options.automations;
  if (options.automation_server_id) {
    if (is_blank_token(*options.automation_server_id)) {
      throw kelvo_base::Error("--automation-server-id cannot be empty");
    }
    automations.server_id = *options.automation_server_id;
  }
  if (options.automation_server_role) {
    if (is_blank_token(*options.automation_server_role)) {
      throw kelvo_base::Error("--automation-server-role cannot be empty");
    }
    automations.server_role = *options.automation_server_role;
  }
  if (options.automation_store) automations.store_path = *options.automation_store;
  return features;
}

kelvo_base::Task<void> serve_standalone(std::vector<std::string> arguments) {
  // Taken before anything is built: a stop that comes early still ends the
  // server in order rather than killing it mid-write, and a second one does
  // not cut the drain short.
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<StopSignals> stop = StopSignals::install(executor, StopSignals::Later::Ignored);
  struct NoteStop {
    std::shared_ptr<StopSignals> stop;
    ~NoteStop() { note_app_server_stop_signal(stop->received()); }
  } note_stop{stop};
  AppServerOptions options = parse_app_server_options(arguments);
  if (!options.remote && options.listen != "stdio://") {
    std::string quoted;
    kelvo_base::write_json_string(quoted, options.listen);
    throw kelvo_base::Error("unsupported app-server listen address " + quoted +
                            "; only stdio:// is currently supported");
  }
  // The token is settled before anything is built: a bad one must not cost
  // a runtime start.
  std::optional<kelvo_app_client::remote::token::RemoteToken> token;
  if (options.remote) {
    token = options.auth_token ? kelvo_app_client::remote::token::RemoteToken(*options.auth_token)
                               : kelvo_app_client::remote::token::generate_remote_token_from_os();
  }
  kelvo_config::Config config = kelvo_config::load_config();
  args::resolve_effective_backend_and_model(options.global, config);
  // Settled before the runtime is built: a backend this program lacks must
  // not cost a runtime start.
  std::shared_ptr<kelvo_api::backend::AgentBackend> backend = args::selected_agent_backend(options.global.backend);
  auto features = resolve_app_server_feature_config(options, config);
  bootstrap::BuiltRuntime built = co_await bootstrap::build_runtime_with_config(std::move(config), options.global);
  auto server = kelvo_app_server::AppServer::create(std::move(built.runtime), std::move(features));
  if (backend) server = server->with_agent_backend(std::move(backend));
  server->set_settings_persistence(true);
  if (stop->received() != 0) co_return;
  if (!options.remote) {
    // A named task, not a temporary in the co_await operand (GCC 12).
    auto serving = run_stdio_app_server(std::move(server), STDIN_FILENO, STDOUT_FILENO, kMaxStdioLineBytes, stop);
    co_await std::move(serving);
    co_return;
  }
  auto serving = serve_remote(std::move(server), std::move(options), std::move(*token), stop);
  co_await std::move(serving);
}

}  // namespace

std::string resolve_auth_token_arg(std::string_view argument) {
  if (argument.size() >= 4 && argument.substr(0, 4) == "env:") {
    std::string name(argument.substr(4));
    // The token admits remote clients: no command the model starts sees it.
    kelvo_config::credential_env::withhold(name);
    const char* value = std::getenv(name.c_str());
    if (!value) throw kelvo_base::Error("--auth-token env:" + name + " is not set");
    if (is_blank_token(value)) throw kelvo_base::Error("--auth-token env:" + name + " is empty");
    return value;
  }
  if (is_blank_token(argument)) throw kelvo_base::Error("--auth-token cannot be empty");
  return std::string(argument);
}

std::int64_t parse_remote_token_ttl(std::string_view argument) {
  std::string_view digits = argument;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value <= 0 ||
      (argument.size() > 1 && argument[0] == '+' && argument[1] == '-')) {
    throw kelvo_base::Error("--remote-token-ttl requires a positive second count");
  }
  return value;
}

AppServerOptions parse_app_server_options(const std::vector<std::string>& arguments) {
  AppServerOptions options;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    std::string value;
    if (take_value(arguments, i, "--listen", "--listen requires a value", value)) {
      options.listen = value;
    } else if (arg == "--remote") {
      options.remote = true;
      if (options.listen == "stdio://") options.listen = "ws://0.0.0.0:0";
    } else if (take_value(arguments, i, "--auth-token", "--auth-token requires a value", value)) {
      options.auth_token = resolve_auth_token_arg(value);
      options.auth_token_source = value.starts_with("env:") && value.size() >= 4 ? "$" + value.substr(4) : "--auth-token";
    } else if (take_value(arguments, i, "--remote-token-ttl", "--remote-token-ttl requires seconds", value)) {
      options.remote_token_ttl_seconds = parse_remote_token_ttl(value);
    } else if (take_value(arguments, i, "--allowed-origin", "--allowed-origin requires a value", value)) {
      options.allowed_origins.push_back(value);
    } else if (arg == "--print-qr=true") {
      options.print_qr = true;
    } else if (arg == "--print-qr=false") {
      options.print_qr = false;
    } else if (arg == "--enable-automations") {
      options.automations = true;
    } else if (arg == "--disable-automations") {
      options.automations = false;
    } else if (take_value(arguments, i, "--automation-store", "--automation-store requires a value", value)) {
      options.automation_store = value;
    } else if (take_value(arguments, i, "--automation-server-id", "--automation-server-id requires a value",
                          value)) {
      options.automation_server_id = value;
    } else if (take_value(arguments, i, "--automation-server-role", "--automation-server-role requires a value",
                          value)) {
      options.automation_server_role = value;
    } else {
      rest.push_back(arg);
    }
  }
  options.global = args::parse_server_options(rest, "app-server");
  return options;
}

void run_app_server_on_large_stack(std::vector<std::string> arguments) {
  // A server's tasks move between its workers, and glibc gives each worker
  // an arena of its own that keeps the peak of every turn it ran: the
  // program's settings (two shared arenas among them) keep the resident size
  // near what is live, also when a caller other than main starts the server.
  // Set before any worker starts.
  kelvo_base::set_program_allocator_options();
  kelvo_base::run_on_thread({"kelvo-app-server", kelvo_base::kThreadStackSize}, [&] {
    if (!arguments.empty() && arguments.front() == "schema") {
      sdk_schema::run_app_server_schema_cli({arguments.begin() + 1, arguments.end()}, std::cout);
      return;
    }
    kelvo_base::RuntimeOptions runtime_options;
    runtime_options.stack_size = kelvo_base::kThreadStackSize;
    runtime_options.workers_on_demand = true;
    // Every idle worker is woken at almost every hand-over between tasks,
    // and a turn hands over often: two eager workers serve one client's
    // turn as cheaply as one, and keep a worker free while another is held
    // by a call that blocks. More start only while both are held.
    runtime_options.eager_workers = 2;
    kelvo_base::Runtime loop(runtime_options);
    if (!arguments.empty() && arguments.front() == "--daemon") {
      loop.block_on(desktop_daemon::run_daemon({arguments.begin() + 1, arguments.end()}));
      return;
    }
    if (!arguments.empty() && arguments.front() == "--ssh-attach") {
      loop.block_on(desktop_daemon::ssh::serve({arguments.begin() + 1, arguments.end()}));
      return;
    }
    loop.block_on(serve_standalone(std::move(arguments)));
  });
  // Stopped by a signal, in order: everything is saved and closed, and the
  // process ends by that signal, as the one who sent it expects.
  if (const int stopped = app_server_stop_signal(); stopped != 0) {
    std::fflush(nullptr);
    ::signal(stopped, SIG_DFL);
    ::raise(stopped);
  }
}

}  // namespace kelvo::app_server
