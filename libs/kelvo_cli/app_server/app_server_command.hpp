// The "app-server" subcommand: serves one client over standard input and
// output (the default, "--listen stdio://"), remote clients over WebSocket
// with a bearer token ("--remote", "--listen ws://ADDR:PORT"), or prints the
// method manifest ("schema").
//
// The dispatcher calls, with every argument after "app-server" (the global
// "--config-dir" already taken out), from a thread outside any runtime:
//
//   kelvo::app_server::run_app_server_on_large_stack(args);
//
// It loads the configuration, builds the runtime (the same construction as
// exec) and the app server on the "kelvo-app-server" thread (32 MiB stack)
// inside that thread's own asynchronous runtime, and serves standard input
// and output, or in remote mode prints where it listens on standard error
// and serves until the process is stopped. Throws kelvo_base::Error with the
// message to report; returns when standard input ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_cli/args.hpp"

namespace kelvo_app_server {
class AppServer;
}

namespace kelvo::app_server {

struct AppServerOptions {
  std::string listen = "stdio://";
  std::vector<std::string> allowed_origins;
  std::optional<std::string> auth_token;
  // Where the auth token came from, as the banner names it instead of the
  // token: "$NAME" for --auth-token env:NAME, else "--auth-token".
  std::optional<std::string> auth_token_source;
  std::optional<std::string> automation_server_id;
  std::optional<std::string> automation_server_role;
  std::optional<std::string> automation_store;
  args::CliOptions global;
  std::optional<std::int64_t> remote_token_ttl_seconds;
  bool remote = false;
  bool print_qr = true;
  std::optional<bool> automations;
};

// Throws kelvo_base::Error: "--listen requires a value", ...; the global
// option parser's errors pass through.
AppServerOptions parse_app_server_options(const std::vector<std::string>& arguments);
// "env:NAME" reads the variable; anything else is the token itself.
std::string resolve_auth_token_arg(std::string_view argument);
std::int64_t parse_remote_token_ttl(std::string_view argument);

void run_app_server_on_large_stack(std::vector<std::string> arguments);

}  // namespace kelvo::app_server
