// `kelvo agent-node`: serve this machine as an agent node (TLS WebSocket,
// controllers admitted by an enrolled certificate or a one-time pairing
// token), list and revoke enrolled controllers, list the configured node
// profiles, and, as a controller, check a connection to a node or open the
// terminal UI against one.
#include "kelvo_cli/commands/agent_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/node/server.hpp"
#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_cli/help.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/tui/tui_session.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::agent_node {

namespace fs = std::filesystem;
using commands::Command;
using commands::Words;
using kelvo_base::Error;
using kelvo_base::Json;

const std::string_view kAgentNodeUsage =
    "Usage:\n"
    "  kelvo agent-node serve [--listen <host:port>] [--name <label>] [--trust-workspace]\n"
    "  kelvo agent-node connect <profile> [--model <id>]\n"
    "  kelvo agent-node connect-check --address <host:port> --fingerprint <sha256> [--token <pairing-token>]\n"
    "  kelvo agent-node profiles\n"
    "  kelvo agent-node trust list\n"
    "  kelvo agent-node trust revoke <controller-fingerprint>\n"
    "\n"
    "Agent-node control is always TLS; controllers authenticate with mTLS\n"
    "(certificates enrolled via a single-use pairing token). `connect` opens the\n"
    "full TUI against a `[[agent_nodes]]` profile from config; pairing tokens\n"
    "are read from the profile's `token_env` variable, never from config. See\n"
    "docs/kelvo-agent-mode-remote-node.md.\n";

namespace {

constexpr std::string_view kNoProfiles =
    "no [[agent_nodes]] profiles configured; add one to config.toml:\n"
    "\n"
    "[[agent_nodes]]\n"
    "name = \"studio\"\n"
    "address = \"studio.local:7878\"\n"
    "fingerprint = \"<node cert sha256>\"\n"
    "token_env = \"KELVO_STUDIO_TOKEN\"   # only needed for first enrollment\n";

// Ctrl-C, once, for the serving node.
struct NodeInterrupt {
  std::atomic<bool> seen{false};
  kelvo_base::Notify notify;
};

kelvo_base::Task<void> take_node_interrupt(std::shared_ptr<boost::asio::signal_set> signals,
                                           std::shared_ptr<NodeInterrupt> state) {
  boost::system::error_code ec;
  co_await signals->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  state->seen.store(true, std::memory_order_release);
  state->notify.notify_waiters();
}

kelvo_base::Task<void> wait_node_interrupt(std::shared_ptr<NodeInterrupt> state) {
  for (;;) {
    // Taken before the check, so that a signal in between still wakes it.
    auto woken = state->notify.notified();
    if (state->seen.load(std::memory_order_acquire)) co_return;
    co_await std::move(woken);
  }
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string working_folder_or_empty(const Command& command) {
  try {
    return command.io.cwd ? command.io.cwd() : std::string();
  } catch (const std::exception&) {
    // no readable working folder: the node starts without one
    return {};
  }
}

// A word serve does not know never opens the node's port.
void refuse_unknown_serve_words(const Words& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--listen" || word == "--name") {
      ++i;
    } else if (word != "--trust-workspace" && !word.starts_with("--listen=") && !word.starts_with("--name=")) {
      const std::string kind = word.starts_with("-") ? "option" : "argument";
      throw help::UsageError("agent-node", "kelvo agent-node serve: unknown " + kind + " " + kelvo_base::debug_quote(word));
    }
  }
}

kelvo_base::Task<void> serve(Command command, Words words) {
  refuse_unknown_serve_words(words);
  const std::string listen = value_of(words, "--listen").value_or("127.0.0.1:7878");
  const std::string name = value_of(words, "--name").value_or(environment_value("HOSTNAME").value_or("kelvo-node"));
  kelvo_config::Config config = kelvo_config::load_config();
  // Named values: g++ 12 frees a temporary argument of an awaited call.
  args::CliOptions defaults;
  // As for `kelvo app-server`: the folder's hooks file runs only once trusted.
  defaults.trust_workspace = std::find(words.begin(), words.end(), "--trust-workspace") != words.end();
  auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
  auto building = bootstrap::build_runtime_with_config(std::move(config), std::move(defaults));
  bootstrap::BuiltRuntime built = co_await std::move(building);
  std::shared_ptr<kelvo_app_server::AppServer> server =
      kelvo_app_server::AppServer::create(built.runtime, std::move(features));
  if (kelvo_base::Runtime* loop = kelvo_base::Runtime::current()) server->start_background_tasks(*loop);

  // Listening for Ctrl-C starts before the node, so an early one still stops it.
  auto executor = co_await boost::asio::this_coro::executor;
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT);
  auto interrupt = std::make_shared<NodeInterrupt>();
  boost::asio::co_spawn(executor, take_node_interrupt(signals, interrupt), boost::asio::detached);

  kelvo_app_server::agent_node::server::AgentNodeOptions options;
  options.listen = listen;
  options.name = name;
  options.state_dir = state_dir();
  if (std::string cwd = working_folder_or_empty(command); !cwd.empty()) options.workspace = cwd;
  auto starting = kelvo_app_server::agent_node::server::serve_agent_node_with_control(server, options, std::nullopt);
  kelvo_app_server::agent_node::server::AgentNodeController node = co_await std::move(starting);
  const auto& handle = node.handle();
  const auto minted = handle.pairing_tokens->mint(std::chrono::seconds(600));
  const std::string port = std::to_string(handle.local_addr.port);
  command.io.out("agent node listening on wss://" + handle.local_addr.to_string() + "\n" +
                 "node id          " + handle.node_id + "\n" +
                 "node name        " + name + "\n" +
                 "cert fingerprint " + handle.fingerprint + "\n" +
                 "pairing token    " + minted.token + "   (single use, valid 10 minutes, preview " + minted.hint +
                 ")\n\nenroll a controller from another machine with:\n" +
                 "  kelvo agent-node connect-check --address <this-host>:" + port + " --fingerprint " +
                 handle.fingerprint + " --token " + minted.token + "\npress Ctrl-C to stop the node\n");
  auto waiting = wait_node_interrupt(interrupt);
  co_await std::move(waiting);
  auto stopping = node.stop();
  co_await std::move(stopping);
  boost::system::error_code ignored;
  signals->cancel(ignored);
}

void trust(const Command& command, const Words& words) {
  auto store = kelvo_app_server::agent_node::auth::ControllerTrust::open(state_dir());
  const std::string action = words.empty() ? std::string() : words[0];
  if (action == "list") {
    const auto controllers = store->controllers();
    std::string out = controllers.empty() ? "no enrolled controllers\n" : "";
    for (const auto& [fingerprint, label] : controllers) out += "enrolled\t" + fingerprint + "\t" + label + "\n";
    command.io.out(out);
  } else if (action == "revoke") {
    const std::string* fingerprint = commands::word(words, 1);
    if (fingerprint == nullptr) throw Error("usage: kelvo agent-node trust revoke <controller-fingerprint>");
    store->revoke(*fingerprint);
    command.io.out("revoked controller " + *fingerprint +
                   "; a running node closes its connections at once, and this certificate can never be enrolled "
                   "again (the controller needs a new identity)\n");
  } else {
    command.io.out("usage: kelvo agent-node trust list | revoke <controller-fingerprint>\n");
  }
}

void profiles(const Command& command) {
  const kelvo_config::Config config = kelvo_config::load_config();
  if (config.agent_nodes.empty()) {
    command.io.out(kNoProfiles);
    return;
  }
  std::string out = commands::pad_right("name", 14) + " " + commands::pad_right("address", 24) + " fingerprint\n";
  for (const auto& profile : config.agent_nodes) {
    out += commands::pad_right(profile.name, 14) + " " + commands::pad_right(profile.address, 24) + " " +
           profile.fingerprint;
    if (profile.token_env) out += "  (token env " + *profile.token_env + ")";
    out += "\n";
  }
  command.io.out(out);
}

kelvo_protocol::JsonRpcRequest node_request(Json id, std::string method) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = std::move(id);
  request.method = std::move(method);
  request.params = Json::object();
  return request;
}

std::string text_or_unknown(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->if_string() != nullptr ? *value->if_string() : std::string("?");
}

kelvo_base::Task<void> connect_check(Command command, Words words) {
  std::optional<std::string> address = value_of(words, "--address");
  if (!address) throw Error("--address <host:port> is required");
  std::optional<std::string> fingerprint = value_of(words, "--fingerprint");
  if (!fingerprint) throw Error("--fingerprint <node sha256> is required");
  kelvo_app_client::remote_client::RemoteNodeConnection connection;
  connection.identity = controller_identity();
  command.io.out("controller fingerprint " + connection.identity.fingerprint + "\n");
  connection.address = *address;
  connection.fingerprint = *fingerprint;
  connection.token = value_of(words, "--token");
  auto connecting = kelvo_app_client::remote_client::RemoteAppClient::connect(std::move(connection));
  kelvo_app_client::remote_client::RemoteAppClient client = co_await std::move(connecting);

  auto initializing = client.request(node_request(Json(1), "initialize"));
  kelvo_protocol::JsonRpcResponse initialized = co_await std::move(initializing);
  if (initialized.error) throw Error("initialize failed: " + initialized.error->message);
  const Json result = initialized.result.value_or(Json());
  const Json node = result.is_object() && result.find("node") != nullptr ? *result.find("node") : Json();
  command.io.out("connected to node " + text_or_unknown(node, "nodeId") + " (" + text_or_unknown(node, "name") +
                 ") auth=" + text_or_unknown(node, "authMode") + " protocol=" +
                 text_or_unknown(node, "protocolVersion") + "\n");

  auto listing = client.request(node_request(Json(2), "thread/list"));
  kelvo_protocol::JsonRpcResponse listed = co_await std::move(listing);
  if (listed.error) throw Error("thread/list failed: " + listed.error->message);
  std::size_t count = 0;
  if (listed.result && listed.result->is_object()) {
    if (const Json* data = listed.result->find("data"); data != nullptr && data->if_array() != nullptr) {
      count = data->if_array()->size();
    }
  }
  command.io.out("thread/list ok (" + std::to_string(count) + " thread(s) on the node)\n");
}

// The default model of a node's "model/list" result: the first entry marked
// default, else the first.
std::optional<std::string> default_model(const kelvo_protocol::JsonRpcResponse& response) {
  if (!response.result || !response.result->is_object()) return std::nullopt;
  const Json* models = response.result->find("models");
  if (models == nullptr || models->if_array() == nullptr || models->if_array()->empty()) return std::nullopt;
  const Json* chosen = &models->if_array()->front();
  for (const Json& entry : *models->if_array()) {
    const Json* flag = entry.is_object() ? entry.find("isDefault") : nullptr;
    if (flag != nullptr && flag->as_bool() == true) {
      chosen = &entry;
      break;
    }
  }
  const Json* id = chosen->is_object() ? chosen->find("id") : nullptr;
  if (id == nullptr || id->if_string() == nullptr) return std::nullopt;
  return *id->if_string();
}

kelvo_base::Task<void> connect(Words words) {
  const std::string* profile_word = commands::word(words, 0);
  if (profile_word == nullptr || profile_word->starts_with("-")) {
    throw Error("usage: kelvo agent-node connect <profile> (see `kelvo agent-node profiles`)");
  }
  const kelvo_config::AgentNodeProfile profile = profile_named(*profile_word);
  kelvo_app_client::remote_client::RemoteNodeConnection connection;
  if (profile.token_env) {
    std::optional<std::string> token = environment_value(profile.token_env->c_str());
    if (token && !kelvo_base::trim(*token).empty()) connection.token = std::move(token);
  }
  connection.identity = controller_identity();
  connection.address = profile.address;
  connection.fingerprint = profile.fingerprint;
  std::optional<kelvo_app_client::remote_client::RemoteAppClient> client;
  std::optional<std::string> failure;
  try {
    auto connecting = kelvo_app_client::remote_client::RemoteAppClient::connect(std::move(connection));
    client.emplace(co_await std::move(connecting));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    throw Error("could not connect to agent node " + kelvo_base::debug_quote(*profile_word) + " at " +
                profile.address + ": " + *failure +
                ". If this controller was never enrolled, mint a pairing token on the node (`kelvo agent-node "
                "serve` prints one) and export it as the profile's token_env.");
  }
  std::optional<std::string> model = value_of(commands::tail(words, 1), "--model");
  if (!model) {
    auto listing = client->request(node_request(Json("model-list"), "model/list"));
    kelvo_protocol::JsonRpcResponse listed = co_await std::move(listing);
    model = default_model(listed);
    if (!model) throw Error("the node reports no models; pass --model");
  }
  auto remote = std::make_shared<kelvo_app_client::remote_client::RemoteAppClient>(std::move(*client));
  auto running = tui::run_agent_node_tui(remote, std::move(*model));
  co_await std::move(running);
}

}  // namespace

fs::path state_dir() { return kelvo_config::config_dir() / "agent-node"; }

std::optional<std::string> value_of(const Words& words, std::string_view option) {
  const std::string joined = std::string(option) + "=";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == option) {
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
    if (words[i].starts_with(joined)) return words[i].substr(joined.size());
  }
  return std::nullopt;
}

kelvo_app_client::agent_node::tls::TlsIdentity controller_identity() {
  const fs::path folder = state_dir() / "controller";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(kelvo_base::os_error_message(ec.value())).context("create " + folder.string());
  const fs::path cert_path = folder / "controller-cert.pem";
  const fs::path key_path = folder / "controller-key.pem";
  std::error_code cert_error;
  std::error_code key_error;
  const bool have_cert = fs::exists(cert_path, cert_error);
  const bool have_key = fs::exists(key_path, key_error);
  if (cert_error) throw Error(cert_error.message()).context("check " + cert_path.string());
  if (key_error) throw Error(key_error.message()).context("check " + key_path.string());
  if (!have_cert || !have_key) {
    auto identity = kelvo_app_server::agent_node::tls::generate_identity("kelvo-controller");
    // Key first, private from its first byte.
    kelvo_base::write_file_atomic(key_path, identity.key_pem, 0600);
    kelvo_base::write_file_atomic(cert_path, identity.cert_pem, 0644);
    return identity;
  }
  kelvo_app_client::agent_node::tls::TlsIdentity identity;
  identity.cert_pem = kelvo_base::read_file(cert_path);
  identity.key_pem = kelvo_base::read_file(key_path);
  identity.fingerprint = kelvo_app_client::agent_node::tls::fingerprint_from_pem(identity.cert_pem);
  return identity;
}

kelvo_config::AgentNodeProfile profile_named(const std::string& name) {
  const kelvo_config::Config config = kelvo_config::load_config();
  std::string known;
  for (const auto& profile : config.agent_nodes) {
    if (profile.name == name) return profile;
    if (!known.empty()) known += ", ";
    known += profile.name;
  }
  throw Error("agent-node profile " + kelvo_base::debug_quote(name) + " is not configured (known: " +
              (known.empty() ? std::string("none") : known) + ")");
}

kelvo_base::Task<void> run_agent_node_cli(Command command, Words words) {
  const std::string action = words.empty() ? std::string() : words[0];
  Words rest = commands::tail(words);
  if (action == "serve") {
    auto serving = serve(std::move(command), std::move(rest));
    co_await std::move(serving);
  } else if (action == "trust") {
    trust(command, rest);
  } else if (action == "profiles") {
    profiles(command);
  } else if (action == "connect-check") {
    auto checking = connect_check(std::move(command), std::move(rest));
    co_await std::move(checking);
  } else if (action == "connect") {
    auto connecting = connect(std::move(rest));
    co_await std::move(connecting);
  } else {
    command.io.out(kAgentNodeUsage);
  }
}

}  // namespace kelvo::agent_node
