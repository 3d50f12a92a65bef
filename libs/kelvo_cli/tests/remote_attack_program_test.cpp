// The remote app server, the agent node and the project daemon as an
// attacker and a user on another machine meet them, through the real
// program on loopback: a revoked controller is cut off and stays out, a
// rotated pairing token ends the sessions it admitted, floods of
// connections do not stop the accept loop, token guessing is held to the
// back-off schedule, the printed URLs name sockets that exist, and a
// restarted daemon keeps its wider bind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "approval_exchange.hpp"
#include "child_lines.hpp"
#include "kelvo_app_client/agent_node/tls_context.hpp"
#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "program_path.hpp"

// Named: the test files of a target are compiled in batches.
namespace remote_attack {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace dd = kelvo::desktop_daemon;
using kelvo_app_client::agent_node::tls::TlsIdentity;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(60);

struct Scratch {
  TempDir scratch;
  fs::path home = scratch.path() / "home";
  fs::path config = scratch.path() / "config";
  fs::path work = scratch.path() / "work";
  // The daemon's folder is computed here the way the program does.
  ScopedEnv config_env{"KELVO_CONFIG_DIR", config.string()};
  ScopedEnv data_env{"KELVO_DATA_DIR", config.string()};
  ScopedEnv home_env{"HOME", home.string()};
  Scratch() {
    fs::create_directories(home);
    fs::create_directories(config);
    fs::create_directories(work);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.string()}, {"KELVO_CONFIG_DIR", config.string()}, {"KELVO_DATA_DIR", config.string()}};
  }
  kelvo_base::ProcessOptions program(std::vector<std::string> words) const {
    auto options = kelvo_program_options(std::move(words), work, env());
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    return options;
  }
  // The same with the descriptor limit of the child lowered to `files`.
  kelvo_base::ProcessOptions limited(std::size_t files, std::vector<std::string> words) const {
    auto options = program({});
    options.program = "/bin/sh";
    options.args = {"-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\"", kelvo_program_path()};
    options.args.insert(options.args.end(), words.begin(), words.end());
    // The undefined-behaviour sanitizer checks a virtual call's object the
    // first time it meets its type with a memory probe that needs a pipe;
    // with the descriptor table full on purpose the probe fails and a sound
    // object is reported as the wrong type (a suppression cannot help: it
    // needs the same probe). The limited child reports such findings on
    // its stderr and goes on instead of ending.
    for (auto& [name, value] : options.env) {
      if (name == "UBSAN_OPTIONS") value += ":halt_on_error=0";
    }
    return options;
  }
};

// The port of "... 127.0.0.1:PORT..." after `prefix`.
std::uint16_t port_after(const std::string& line, const std::string& prefix) {
  auto at = line.find(prefix);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + prefix.size())));
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A TCP connection from `source` (another address of 127.0.0.0/8 stands for
// another machine).
kelvo_base::Task<beast::tcp_stream> connect_from(std::string source, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.socket().open(tcp::v4());
  stream.socket().bind({asio::ip::make_address(source), 0});
  co_await stream.async_connect(loopback(port), asio::use_awaitable);
  co_return stream;
}

struct Answer {
  unsigned status = 0;
  std::string retry_after;
};

// One upgrade handshake with a bearer token, the answer's status.
kelvo_base::Task<Answer> try_token(std::uint16_t port, std::string token, std::string source = "127.0.0.1") {
  auto connecting = connect_from(source, port);
  beast::tcp_stream stream = co_await std::move(connecting);
  stream.expires_after(std::chrono::seconds(20));
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::authorization, "Bearer " + token);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body to wait for
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  Answer answer;
  answer.status = parser.get().result_int();
  if (auto found = parser.get().find(http::field::retry_after); found != parser.get().end()) {
    answer.retry_after = std::string(found->value());
  }
  co_return answer;
}

using PlainWs = websocket::stream<beast::tcp_stream>;

kelvo_base::Task<std::unique_ptr<PlainWs>> open_ws(std::uint16_t port, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<PlainWs>(ex);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(20));
  co_await beast::get_lowest_layer(*ws).async_connect(loopback(port), asio::use_awaitable);
  ws->set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& request) { request.set(http::field::authorization, "Bearer " + token); }));
  co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

// Sends one request and reads up to its answer; throws when the connection
// ends first.
template <typename Ws>
kelvo_base::Task<Json> ask(Ws& ws, std::string method, int id) {
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{}})";
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  for (;;) {
    beast::flat_buffer buffer;
    auto reading = ws.async_read(buffer, asio::use_awaitable);
    co_await kelvo_base::timeout(kLimit, std::move(reading));
    Json message = kelvo_base::parse_json(beast::buffers_to_string(buffer.data()));
    if (const Json* got = message.find("id"); got && *got == Json(id)) co_return message;
  }
}

// Reads until the server closes the WebSocket; the close code, or 0 when
// the connection ended otherwise or `within` passed first.
template <typename Ws>
kelvo_base::Task<int> close_code(Ws& ws, std::chrono::seconds within) {
  try {
    for (;;) {
      beast::flat_buffer buffer;
      auto reading = ws.async_read(buffer, asio::use_awaitable);
      co_await kelvo_base::timeout(within, std::move(reading));
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() == websocket::error::closed) co_return static_cast<int>(ws.reason().code);
  } catch (const std::exception&) {
  }
  co_return 0;
}

// A controller of the agent node with its own certificate.
struct TlsController {
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  unsigned status = 0;
};

kelvo_base::Task<std::unique_ptr<TlsController>> open_controller(std::uint16_t port, TlsIdentity identity,
                                                                 std::optional<std::string> token) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<TlsController>();
  c->tls.set_verify_mode(asio::ssl::verify_none);
  kelvo_app_client::agent_node::tls::use_identity(c->tls, identity);
  c->ws.emplace(ex, c->tls);
  auto& ws = *c->ws;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(20));
  co_await beast::get_lowest_layer(ws).async_connect(loopback(port), asio::use_awaitable);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  if (token) {
    ws.set_option(websocket::stream_base::decorator(
        [t = *token](websocket::request_type& request) { request.set(http::field::authorization, "Bearer " + t); }));
  }
  websocket::response_type response;
  beast::error_code ec;
  co_await ws.async_handshake(response, "localhost", "/control", asio::redirect_error(asio::use_awaitable, ec));
  c->status = response.result_int();
  beast::get_lowest_layer(ws).expires_never();
  co_return c;
}

// A controller identity that the agent node of `s` trusts.
TlsIdentity trusted_controller(const Scratch& s) {
  TlsIdentity identity = kelvo_app_server::agent_node::tls::generate_identity("laptop");
  fs::create_directories(s.config / "agent-node");
  kelvo_base::write_file_atomic(s.config / "agent-node" / "trust.json",
                                "{\"controllers\": {\"" + identity.fingerprint + "\": \"laptop\"}, \"revoked\": []}");
  return identity;
}

// The port `agent-node serve` printed on `out`, 0 when it printed none.
kelvo_base::Task<std::uint16_t> node_port(kelvo_cli_test::LineReader& out) {
  std::uint16_t port = 0;
  for (int i = 0; i < 8 && !port; ++i) {
    auto reading = out.next();
    port = port_after((co_await std::move(reading)).value_or(""), "wss://127.0.0.1:");
  }
  co_return port;
}

// Listening TCP sockets of this machine: "ADDR:PORT" as /proc/net writes
// them (hexadecimal, the address in the kernel's byte order).
std::vector<std::string> listening(const char* table) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A") out.push_back(local);
  }
  return out;
}

std::string hex_port(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// Whether a socket of the URL's family listens on its port, bound to its
// address or to the wildcard of that family.
bool url_is_bound(const std::string& url, const std::vector<std::string>& v4, const std::vector<std::string>& v6) {
  std::string rest = url.substr(5);  // after "ws://"
  auto colon = rest.rfind(':');
  std::string host = rest.substr(0, colon);
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1)));
  const std::string suffix = ":" + hex_port(port);
  if (host.front() == '[') {
    auto address = asio::ip::make_address_v6(host.substr(1, host.size() - 2)).to_bytes();
    std::string mine;
    for (int word = 0; word < 4; ++word) {
      char part[9];
      std::snprintf(part, sizeof part, "%02X%02X%02X%02X", address[word * 4 + 3], address[word * 4 + 2],
                    address[word * 4 + 1], address[word * 4]);
      mine += part;
    }
    for (const auto& entry : v6) {
      if (entry == mine + suffix || entry == std::string(32, '0') + suffix) return true;
    }
    return false;
  }
  auto address = asio::ip::make_address_v4(host).to_bytes();
  char mine[9];
  std::snprintf(mine, sizeof mine, "%02X%02X%02X%02X", address[3], address[2], address[1], address[0]);
  for (const auto& entry : v4) {
    if (entry == std::string(mine) + suffix || entry == "00000000" + suffix) return true;
  }
  // An IPv6 wildcard socket serves IPv4 too unless the system says otherwise.
  if (read_all("/proc/sys/net/ipv6/bindv6only").rfind("0", 0) == 0) {
    for (const auto& entry : v6) {
      if (entry == std::string(32, '0') + suffix) return true;
    }
  }
  return false;
}

TEST(RemoteAttackProgram, ARevokedControllerIsCutOffAndCanNeverEnrolAgain) {
  Scratch s;
  const TlsIdentity revoked = kelvo_app_server::agent_node::tls::generate_identity("first");
  const TlsIdentity newcomer = kelvo_app_server::agent_node::tls::generate_identity("second");
  fs::create_directories(s.config / "agent-node");
  kelvo_base::write_file_atomic(s.config / "agent-node" / "trust.json",
                                "{\"controllers\": {\"" + revoked.fingerprint + "\": \"laptop\"}, \"revoked\": []}");
  struct Seen {
    unsigned first_status = 0;
    bool answered_before = false;
    int close_code = -1;
    std::optional<int> revoke_exit;
    unsigned again_status = 0;
    unsigned newcomer_status = 0;
    unsigned after_pairing_status = 0;
  } seen;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto node = kelvo_base::ChildProcess::spawn(ex, s.program({"agent-node", "serve", "--listen", "127.0.0.1:0"}));
    kelvo_cli_test::LineReader out(node.take_stdout());
    std::uint16_t port = 0;
    std::string token;
    for (int i = 0; i < 8; ++i) {
      auto reading = out.next();
      std::string line = (co_await std::move(reading)).value_or("");
      if (!port) port = port_after(line, "wss://127.0.0.1:");
      if (line.rfind("pairing token", 0) == 0) {
        std::istringstream words(line.substr(std::string("pairing token").size()));
        words >> token;
        break;
      }
    }
    if (!port || token.empty()) co_return;

    auto opening = open_controller(port, revoked, std::nullopt);
    auto controller = co_await std::move(opening);
    seen.first_status = controller->status;
    if (seen.first_status != 101) co_return;
    auto asking = ask(*controller->ws, "initialize", 1);
    seen.answered_before = (co_await std::move(asking)).find("result") != nullptr;

    auto revoking = kelvo_base::run_process(s.program({"agent-node", "trust", "revoke", revoked.fingerprint}), kLimit);
    seen.revoke_exit = (co_await std::move(revoking)).status.code;
    auto closing = close_code(*controller->ws, std::chrono::seconds(10));
    seen.close_code = co_await std::move(closing);

    auto again = open_controller(port, revoked, std::nullopt);
    seen.again_status = (co_await std::move(again))->status;
    // A second pairing after the revocation rewrites "trust.json".
    auto pairing = open_controller(port, newcomer, token);
    seen.newcomer_status = (co_await std::move(pairing))->status;
    auto after = open_controller(port, revoked, std::nullopt);
    seen.after_pairing_status = (co_await std::move(after))->status;
    node.kill_group();
  }());

  ASSERT_EQ(seen.first_status, 101u);
  EXPECT_TRUE(seen.answered_before);
  EXPECT_EQ(seen.revoke_exit, 0);
  EXPECT_EQ(seen.close_code, 1008) << "the open connection was not closed on revocation";
  EXPECT_EQ(seen.again_status, 401u);
  EXPECT_EQ(seen.newcomer_status, 101u);
  EXPECT_EQ(seen.after_pairing_status, 401u);
  Json trust = kelvo_base::parse_json(read_all(s.config / "agent-node" / "trust.json"));
  EXPECT_EQ(trust.at("revoked"), Json::array({Json(revoked.fingerprint)}));
  EXPECT_EQ(trust.at("controllers").find(revoked.fingerprint), nullptr);
  EXPECT_NE(trust.at("controllers").find(newcomer.fingerprint), nullptr);
}

// A controller's request that waits for the user's approval does not hold
// back the approval's answer sent on the same connection.
TEST(RemoteAttackProgram, AnApprovalANodeRequestWaitsForIsAnsweredOnTheSameConnection) {
  Scratch s;
  const TlsIdentity controller_identity = trusted_controller(s);
  kelvo_base::Runtime runtime;
  kelvo_cli_test::make_repository(runtime, s.work, s.home);
  const auto seen = runtime.block_on([&]() -> kelvo_base::Task<kelvo_cli_test::ApprovalSeen> {
    auto ex = co_await asio::this_coro::executor;
    auto node = kelvo_base::ChildProcess::spawn(ex, s.program({"agent-node", "serve", "--listen", "127.0.0.1:0"}));
    kelvo_cli_test::LineReader out(node.take_stdout());
    auto finding = node_port(out);
    const std::uint16_t port = co_await std::move(finding);
    if (!port) co_return kelvo_cli_test::ApprovalSeen::failing("no listening address printed");
    auto opening = open_controller(port, controller_identity, std::nullopt);
    auto controller = co_await std::move(opening);
    if (controller->status != 101) {
      co_return kelvo_cli_test::ApprovalSeen::failing("status " + std::to_string(controller->status));
    }
    auto exchanging = kelvo_cli_test::refuse_an_approval(*controller->ws, fs::canonical(s.work).string());
    auto exchanged = co_await std::move(exchanging);
    node.kill_group();
    co_return exchanged;
  }());
  kelvo_cli_test::expect_refused_in_order(seen);
}

TEST(RemoteAttackProgram, RotatingTheDaemonsPairingTokenEndsItsSessionsAndARestartKeepsTheBind) {
  Scratch s;
  const fs::path folder = dd::project_state_dir(s.work) / "kelvo";
  auto daemon_options = [&] {
    auto options = s.program({"app-server", "--daemon"});
    options.pipe_stdout = false;
    return options;
  };
  struct Seen {
    bool started = false;
    bool answered = false;
    int close_code = -1;
    unsigned old_token_status = 0;
    unsigned new_token_status = 0;
    std::string bound_before;
    std::string bound_after_restart;
  } seen;
  auto wait_for = [](fs::path path) -> kelvo_base::Task<void> {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) throw kelvo_base::Error("no " + path.string());
      co_await kelvo_base::sleep(20ms);
    }
  };
  auto pairing_action = [](dd::Attached& tab, std::string action) -> kelvo_base::Task<Json> {
    kelvo_protocol::JsonRpcRequest request;
    request.id = Json(action);
    request.method = "desktop/pairing";
    request.params = Json{{"action", Json(action)}};
    auto sending = tab.client.request(std::move(request));
    auto response = co_await std::move(sending);
    co_return response.result.value_or(Json());
  };
  // Where the remote-access listener of that port is bound, as /proc/net
  // says: "wide" for either family's wildcard.
  auto bound_on = [](std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      for (const auto& entry : listening(table)) {
        if (!entry.ends_with(":" + hex_port(port))) continue;
        std::string host = entry.substr(0, entry.size() - 5);
        return host.find_first_not_of('0') == std::string::npos ? std::string("wide") : host;
      }
    }
    return std::string();
  };
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto daemon = kelvo_base::ChildProcess::spawn(ex, daemon_options());
    auto waiting = wait_for(folder / "endpoint.json");
    co_await std::move(waiting);
    auto connecting = dd::connect(folder);
    dd::Attached tab = co_await std::move(connecting);
    auto starting = pairing_action(tab, "start");
    Json started = co_await std::move(starting);
    seen.started = started.find("running") && *started.find("running") == Json(true);
    auto stored = kelvo_base::parse_json(read_all(s.config / "remote-pairing.json"));
    const std::string old_token = stored.at("token").get_string();
    const auto port = static_cast<std::uint16_t>(stored.at("port").as_i64().value_or(0));
    seen.bound_before = bound_on(port);

    auto opening = open_ws(port, old_token);
    auto phone = co_await std::move(opening);
    auto asking = ask(*phone, "initialize", 1);
    seen.answered = (co_await std::move(asking)).find("result") != nullptr;
    auto rotating = pairing_action(tab, "rotate");
    co_await std::move(rotating);
    auto closing = close_code(*phone, std::chrono::seconds(10));
    seen.close_code = co_await std::move(closing);
    auto rotated = kelvo_base::parse_json(read_all(s.config / "remote-pairing.json"));
    const auto new_port = static_cast<std::uint16_t>(rotated.at("port").as_i64().value_or(0));
    auto trying_old = try_token(new_port, old_token);
    seen.old_token_status = (co_await std::move(trying_old)).status;
    auto trying_new = try_token(new_port, rotated.at("token").get_string());
    seen.new_token_status = (co_await std::move(trying_new)).status;

    // A crash: the next daemon resumes the pairing by itself.
    daemon.signal(SIGKILL);
    co_await daemon.wait();
    fs::remove(folder / "endpoint.json");
    auto restarted = kelvo_base::ChildProcess::spawn(ex, daemon_options());
    auto waiting_again = wait_for(folder / "endpoint.json");
    co_await std::move(waiting_again);
    for (int i = 0; i < 200 && seen.bound_after_restart.empty(); ++i) {
      seen.bound_after_restart = bound_on(new_port);
      if (seen.bound_after_restart.empty()) co_await kelvo_base::sleep(20ms);
    }
    restarted.signal(SIGINT);
    co_await restarted.wait();
  }());

  ASSERT_TRUE(seen.started);
  EXPECT_TRUE(seen.answered);
  EXPECT_EQ(seen.close_code, 1008) << "the session of the old token stayed open";
  EXPECT_EQ(seen.old_token_status, 401u);
  EXPECT_EQ(seen.new_token_status, 101u);
  EXPECT_EQ(seen.bound_before, "wide");
  EXPECT_EQ(seen.bound_after_restart, "wide") << "the restarted daemon narrowed its bind";
}

// A stop keeps the clients connected before it: they go on being served,
// and the status counts them until they leave.
TEST(RemoteAttackProgram, AfterAPairingStopTheStatusCountsTheClientsStillServed) {
  Scratch s;
  const fs::path folder = dd::project_state_dir(s.work) / "kelvo";
  struct Seen {
    Json stopped;
    bool served_after_stop = false;
    Json after_leaving;
  } seen;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = s.program({"app-server", "--daemon"});
    options.pipe_stdout = false;
    auto daemon = kelvo_base::ChildProcess::spawn(ex, options);
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(folder / "endpoint.json") && std::chrono::steady_clock::now() < deadline) {
      co_await kelvo_base::sleep(20ms);
    }
    auto connecting = dd::connect(folder);
    dd::Attached tab = co_await std::move(connecting);
    auto pairing = [&tab](std::string action) -> kelvo_base::Task<Json> {
      kelvo_protocol::JsonRpcRequest request;
      request.id = Json(action);
      request.method = "desktop/pairing";
      request.params = Json{{"action", Json(action)}};
      auto sending = tab.client.request(std::move(request));
      auto response = co_await std::move(sending);
      co_return response.result.value_or(Json());
    };
    auto starting = pairing("start");
    co_await std::move(starting);
    auto stored = kelvo_base::parse_json(read_all(s.config / "remote-pairing.json"));
    const auto port = static_cast<std::uint16_t>(stored.at("port").as_i64().value_or(0));
    auto opening = open_ws(port, stored.at("token").get_string());
    auto phone = co_await std::move(opening);
    auto asking = ask(*phone, "initialize", 1);
    co_await std::move(asking);
    auto stopping = pairing("stop");
    seen.stopped = co_await std::move(stopping);
    auto again = ask(*phone, "initialize", 2);
    seen.served_after_stop = (co_await std::move(again)).find("result") != nullptr;
    beast::error_code ignored;
    co_await phone->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ignored));
    phone.reset();
    for (int i = 0; i < 250; ++i) {
      auto status = pairing("status");
      seen.after_leaving = co_await std::move(status);
      const Json* count = seen.after_leaving.find("connectedClients");
      if (count && count->as_i64() == std::optional<std::int64_t>(0)) break;
      co_await kelvo_base::sleep(20ms);
    }
    daemon.signal(SIGINT);
    co_await daemon.wait();
  }());
  ASSERT_TRUE(seen.stopped.is_object()) << kelvo_base::to_json_string(seen.stopped);
  EXPECT_EQ(seen.stopped.at("running"), Json(false));
  EXPECT_EQ(seen.stopped.at("connectedClients").as_i64(), std::optional<std::int64_t>(1))
      << kelvo_base::to_json_string(seen.stopped);
  EXPECT_TRUE(seen.served_after_stop);
  EXPECT_EQ(seen.after_leaving.at("connectedClients").as_i64(), std::optional<std::int64_t>(0))
      << kelvo_base::to_json_string(seen.after_leaving);
}

TEST(RemoteAttackProgram, SilentConnectionsFromOneAddressCannotStarveOthers) {
  Scratch s;
  struct Seen {
    std::string banner;
    std::size_t closed_at_once = 0;
    bool served = false;
  } seen;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(
        ex, s.limited(128, {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false",
                            "--auth-token", "right-token"}));
    kelvo_cli_test::LineReader err(child.take_stderr());
    auto first = err.next();
    seen.banner = (co_await std::move(first)).value_or("");
    std::uint16_t port = port_after(seen.banner, "listening at 127.0.0.1:");
    if (!port) co_return;
    // Far more silent connections from "another machine" than the process
    // has descriptors; those past the cap are closed at once.
    std::vector<beast::tcp_stream> silent;
    for (int i = 0; i < 200; ++i) {
      auto connecting = connect_from("127.0.0.2", port);
      silent.push_back(co_await std::move(connecting));
    }
    for (auto& stream : silent) {
      char byte;
      beast::error_code ec;
      stream.expires_after(std::chrono::milliseconds(150));
      co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ++seen.closed_at_once;
    }
    auto opening = open_ws(port, "right-token");
    auto client = co_await std::move(opening);
    auto asking = ask(*client, "initialize", 1);
    seen.served = (co_await std::move(asking)).find("result") != nullptr;
    child.kill_group();
  }());
  ASSERT_NE(port_after(seen.banner, "listening at 127.0.0.1:"), 0) << seen.banner;
  EXPECT_GE(seen.closed_at_once, 150u);
  EXPECT_TRUE(seen.served);
}

TEST(RemoteAttackProgram, AConnectionFloodLeavesTheServerDescriptorsForItsOwnWork) {
  Scratch s;
  constexpr std::size_t kFiles = 96;
  struct Seen {
    std::string banner;
    std::size_t opened = 0;
    std::size_t most_open_during = 0;
    bool served_after = false;
    std::string last_error;
    std::string stderr_text;
  } seen;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = s.limited(kFiles, {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false",
                                      "--auth-token", "right-token"});
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    auto err_pipe = child.take_stderr();
    kelvo_cli_test::LineReader err(std::move(err_pipe));
    auto first = err.next();
    seen.banner = (co_await std::move(first)).value_or("");
    std::uint16_t port = port_after(seen.banner, "listening at 127.0.0.1:");
    if (!port) co_return;
    // Authenticated connections are capped by the descriptor table alone:
    // far more of them than the child has descriptors, until one is refused.
    std::vector<std::unique_ptr<PlainWs>> clients;
    for (int i = 0; i < 120; ++i) {
      std::unique_ptr<PlainWs> ws;
      try {
        auto opening = open_ws(port, "right-token");
        auto connecting = kelvo_base::timeout(std::chrono::seconds(2), std::move(opening));
        ws = co_await std::move(connecting);
      } catch (const std::exception&) {
        break;
      }
      clients.push_back(std::move(ws));
    }
    seen.opened = clients.size();
    // The child's open descriptors while the flood holds all it got.
    for (int sample = 0; sample < 5; ++sample) {
      std::error_code ec;
      std::size_t open = 0;
      for (fs::directory_iterator it("/proc/" + std::to_string(child.pid()) + "/fd", ec), end; !ec && it != end;
           it.increment(ec)) {
        ++open;
      }
      seen.most_open_during = std::max(seen.most_open_during, open);
      co_await kelvo_base::sleep(40ms);
    }
    clients.clear();
    co_await kelvo_base::sleep(200ms);
    for (int attempt = 0; attempt < 20 && !seen.served_after; ++attempt) {
      bool failed = false;
      try {
        auto opening = open_ws(port, "right-token");
        auto client = co_await std::move(opening);
        auto asking = ask(*client, "initialize", 1);
        seen.served_after = (co_await std::move(asking)).find("result") != nullptr;
      } catch (const std::exception& error) {
        failed = true;
        seen.last_error = error.what();
      }
      if (failed) co_await kelvo_base::sleep(200ms);
    }
    child.kill_group();
    for (;;) {
      auto reading = err.next();
      auto line = co_await std::move(reading);
      if (!line) break;
      seen.stderr_text += *line + "\n";
    }
  }());
  ASSERT_NE(port_after(seen.banner, "listening at 127.0.0.1:"), 0) << seen.banner;
  EXPECT_LT(seen.opened, 120u) << "no connection was ever refused";
  // More stay free than the eight of the reserve that a full table gives
  // back: the server's own work still gets descriptors, and the table never
  // fills.
  EXPECT_LE(seen.most_open_during, kFiles - 9) << seen.stderr_text;
  EXPECT_TRUE(seen.served_after) << "no client was served after the flood: " << seen.last_error << "\n"
                                 << seen.stderr_text;
  const std::string burst = "accepting a connection failed (Too many open files";
  ASSERT_NE(seen.stderr_text.find(burst), std::string::npos) << seen.stderr_text;
  // One line a burst, not one a refused connection: an accept that gets
  // through between two refusals (a descriptor freed meanwhile) starts a
  // new burst, which a loaded machine's timing may bring about once or twice.
  std::size_t lines = 0;
  for (auto at = seen.stderr_text.find(burst); at != std::string::npos; at = seen.stderr_text.find(burst, at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 3u) << seen.stderr_text;
}

// Seconds until a client with the token is admitted, trying every 20 ms
// from `source`; a negative number when it never was within `within`.
kelvo_base::Task<double> seconds_to_admission(std::uint16_t port, std::string source, std::chrono::seconds within) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < within) {
    try {
      auto trying = kelvo_base::timeout(std::chrono::seconds(2), try_token(port, "right-token", source));
      if ((co_await std::move(trying)).status == 101) {
        co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    } catch (const std::exception&) {
    }
    co_await kelvo_base::sleep(20ms);
  }
  co_return -1;
}

// The remote app server started with `files` descriptors at most (0: as
// inherited) and the handshake limits of `env`; its port, 0 when it did not
// start.
struct RemoteServer {
  std::optional<kelvo_base::ChildProcess> child;
  std::optional<kelvo_cli_test::LineReader> err;
  std::uint16_t port = 0;
};

kelvo_base::Task<void> start_remote(const Scratch& s, RemoteServer& server, std::size_t files,
                                    std::vector<std::pair<std::string, std::string>> env) {
  auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string> words = {"app-server", "--remote",     "--listen",   "ws://127.0.0.1:0",
                                          "--print-qr=false", "--auth-token", "right-token"};
  auto options = files ? s.limited(files, words) : s.program(words);
  for (auto& entry : env) options.env.push_back(std::move(entry));
  server.child.emplace(kelvo_base::ChildProcess::spawn(ex, options));
  server.err.emplace(server.child->take_stderr());
  auto first = server.err->next();
  server.port = port_after((co_await std::move(first)).value_or(""), "listening at 127.0.0.1:");
}

// Resident memory of a process in MiB, 0 when it cannot be read.
std::size_t resident_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::stoull(line.substr(6))) / 1024;
  }
  return 0;
}

// A client that sends on while an early request waits for its approval
// cannot make the listener or the agent node hold the answers without
// bound: past the held-answer limit the connection is closed, naming why,
// and the answers before the waiting request have come in order.
// Of answers: 16 past the held-answer limit (64 MiB). The client reads only
// once it has sent them all, and a server that closed gives an unanswered
// close frame a few seconds before it drops the socket (losing the frame):
// sending much more than that limit after the close would race that grace
// on a loaded machine.
constexpr std::size_t kFloodMib = 80;

TEST(RemoteAttackProgram, AnswersHeldBehindAWaitingRequestAreBounded) {
  struct Seen {
    kelvo_cli_test::FloodSeen flood;
    std::size_t grown_mib = 0;
  };
  auto flood = [](kelvo_base::ChildProcess& child, auto& ws, std::string work) -> kelvo_base::Task<Seen> {
    Seen seen;
    const std::size_t before = resident_mib(child.pid());
    auto flooding = kelvo_cli_test::flood_behind_an_approval(ws, std::move(work), kFloodMib);
    seen.flood = co_await std::move(flooding);
    const std::size_t after = resident_mib(child.pid());
    seen.grown_mib = after > before ? after - before : 0;
    child.kill_group();
    co_return seen;
  };
  auto check = [](const char* face, const Seen& seen) {
    SCOPED_TRACE(face);
    EXPECT_EQ(seen.flood.failure, "");
    EXPECT_EQ(seen.flood.answered, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(seen.flood.close_code, 1008) << "held " << seen.flood.sent << " answers, grew " << seen.grown_mib
                                           << " MiB";
    EXPECT_EQ(seen.flood.close_reason, "too many answers wait behind an earlier request");
  };
  {
    Scratch s;
    kelvo_base::Runtime runtime;
    kelvo_cli_test::make_repository(runtime, s.work, s.home);
    const Seen seen = runtime.block_on([&]() -> kelvo_base::Task<Seen> {
      RemoteServer server;
      auto starting = start_remote(s, server, 0, {});
      co_await std::move(starting);
      if (!server.port) co_return Seen{};
      auto opening = open_ws(server.port, "right-token");
      auto ws = co_await std::move(opening);
      auto flooding = flood(*server.child, *ws, fs::canonical(s.work).string());
      co_return co_await std::move(flooding);
    }());
    check("remote listener", seen);
  }
  {
    Scratch s;
    const TlsIdentity controller_identity = trusted_controller(s);
    kelvo_base::Runtime runtime;
    kelvo_cli_test::make_repository(runtime, s.work, s.home);
    const Seen seen = runtime.block_on([&]() -> kelvo_base::Task<Seen> {
      auto ex = co_await asio::this_coro::executor;
      auto node = kelvo_base::ChildProcess::spawn(ex, s.program({"agent-node", "serve", "--listen", "127.0.0.1:0"}));
      kelvo_cli_test::LineReader out(node.take_stdout());
      auto finding = node_port(out);
      const std::uint16_t port = co_await std::move(finding);
      if (!port) co_return Seen{};
      auto opening = open_controller(port, controller_identity, std::nullopt);
      auto controller = co_await std::move(opening);
      auto flooding = flood(node, *controller->ws, fs::canonical(s.work).string());
      co_return co_await std::move(flooding);
    }());
    check("agent node", seen);
  }
}

// Connections whose peers went away free their handshake slots and
// descriptors at once: neither the per-address and overall caps nor a small
// descriptor table keep a real client out afterwards. The handshake limits
// are far longer than the test, so only the peers' ends can free a slot: a
// client admitted at all was admitted by them, however loaded the machine.
TEST(RemoteAttackProgram, ConnectionsClosedDuringTheirHandshakeFreeTheirSlotsAtOnce) {
  Scratch s;
  struct Case {
    const char* name;
    std::size_t files;
    int connections;
    std::chrono::milliseconds held;
  } cases[] = {
      {"300 from 30 addresses", 0, 300, 300ms},
      {"150 with 64 descriptors", 64, 150, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double admitted = -2;
    kelvo_base::Runtime runtime;
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      RemoteServer server;
      auto starting = start_remote(s, server, c.files,
                                   {{"KELVO_REMOTE_FIRST_BYTE_TIMEOUT_MS", "3600000"},
                                    {"KELVO_REMOTE_HANDSHAKE_TIMEOUT_MS", "3600000"}});
      co_await std::move(starting);
      if (!server.port) co_return;
      std::vector<beast::tcp_stream> flood;
      for (int i = 0; i < c.connections; ++i) {
        try {
          auto connecting = connect_from("127.0.0." + std::to_string(2 + i % 30), server.port);
          flood.push_back(co_await std::move(connecting));
        } catch (const std::exception&) {
        }
      }
      // Held until the server is waiting on each for its upgrade request.
      co_await kelvo_base::sleep(c.held);
      flood.clear();
      auto admitting = seconds_to_admission(server.port, "127.0.0.1", std::chrono::seconds(40));
      admitted = co_await std::move(admitting);
      server.child->kill_group();
    }());
    EXPECT_GE(admitted, 0) << "the client was never admitted";
  }
}

// A connection that sends nothing is cut at the first-byte limit, so silent
// connections that fill the per-address cap (behind a TLS proxy every client
// comes from 127.0.0.1) delay a real client by no more than that; one that
// sends a byte now and then is still cut at the handshake limit.
TEST(RemoteAttackProgram, SilentConnectionsAreCutAtTheFirstByteLimitAndSlowOnesAtTheHandshakeLimit) {
  Scratch s;
  struct Seen {
    double admitted = -2;
    std::size_t silent_cut = 0;
    double slow_cut = -1;
  } seen;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    RemoteServer server;
    auto starting = start_remote(s, server, 0,
                                 {{"KELVO_REMOTE_FIRST_BYTE_TIMEOUT_MS", "1000"},
                                  {"KELVO_REMOTE_HANDSHAKE_TIMEOUT_MS", "3000"}});
    co_await std::move(starting);
    if (!server.port) co_return;
    std::vector<beast::tcp_stream> silent;
    for (int i = 0; i < 16; ++i) {
      auto connecting = connect_from("127.0.0.1", server.port);
      silent.push_back(co_await std::move(connecting));
    }
    auto admitting = seconds_to_admission(server.port, "127.0.0.1", std::chrono::seconds(40));
    seen.admitted = co_await std::move(admitting);
    for (auto& stream : silent) {
      char byte;
      beast::error_code ec;
      stream.expires_after(std::chrono::seconds(5));
      co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ++seen.silent_cut;
    }

    // A slowloris: a byte of a header every 200 ms, never its end.
    auto connecting = connect_from("127.0.0.1", server.port);
    beast::tcp_stream slow = co_await std::move(connecting);
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < header.size(); ++i) {
      beast::error_code ec;
      co_await asio::async_write(slow.socket(), asio::buffer(&header[i], 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // A plain wait: the stream's own time-out would close the socket.
      char byte;
      bool cut = false;
      try {
        auto reading = slow.socket().async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        co_await kelvo_base::timeout(200ms, std::move(reading));
      } catch (const kelvo_base::TimeoutError&) {
      } catch (const std::exception&) {
        cut = true;
      }
      if (cut) {
        seen.slow_cut = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
    }
    server.child->kill_group();
  }());
  ASSERT_GE(seen.admitted, 0) << "the client was never admitted";
  EXPECT_LT(seen.admitted, 1.0 + 0.8) << "kept out longer than the first-byte limit";
  EXPECT_EQ(seen.silent_cut, 16u);
  EXPECT_GT(seen.slow_cut, 2.5) << "a slow header was cut before the handshake limit";
  EXPECT_LT(seen.slow_cut, 5.0) << "a slow header outlived the handshake limit";
}

TEST(RemoteAttackProgram, TokenGuessingFromOneAddressIsHeldToTheBackoff) {
  Scratch s;
  struct Seen {
    std::string banner;
    std::size_t checked = 0;
    std::size_t held_back = 0;
    double seconds = 0;
    Answer right_while_held;
    unsigned right_elsewhere = 0;
  } seen;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(
        ex, s.program({"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token",
                       "right-token"}));
    kelvo_cli_test::LineReader err(child.take_stderr());
    auto first = err.next();
    seen.banner = (co_await std::move(first)).value_or("");
    std::uint16_t port = port_after(seen.banner, "listening at 127.0.0.1:");
    if (!port) co_return;
    // As fast as one client can: a wrong token each time.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < 2500ms; ++i) {
      auto trying = try_token(port, "guess-" + std::to_string(i));
      Answer answer = co_await std::move(trying);
      if (answer.status == 401) ++seen.checked;
      if (answer.status == 429) ++seen.held_back;
    }
    seen.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto right = try_token(port, "right-token");
    seen.right_while_held = co_await std::move(right);
    auto elsewhere = try_token(port, "right-token", "127.0.0.3");
    seen.right_elsewhere = (co_await std::move(elsewhere)).status;
    child.kill_group();
  }());
  ASSERT_NE(port_after(seen.banner, "listening at 127.0.0.1:"), 0) << seen.banner;
  EXPECT_LT(seen.checked / seen.seconds, 10.0) << seen.checked << " guesses checked in " << seen.seconds << " s";
  EXPECT_GT(seen.held_back, 0u);
  EXPECT_EQ(seen.right_while_held.status, 429u) << "the token was checked during the back-off";
  EXPECT_FALSE(seen.right_while_held.retry_after.empty());
  EXPECT_EQ(seen.right_elsewhere, 101u);
}

TEST(RemoteAttackProgram, PrintedUrlsNameSocketsThatAreBound) {
  Scratch s;
  std::vector<std::string> urls;
  std::string text;
  kelvo_base::Runtime runtime;
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, s.program({"app-server", "--remote", "--auth-token", "t0k"}));
    kelvo_cli_test::LineReader err(child.take_stderr());
    bool in_urls = false;
    for (int i = 0; i < 80; ++i) {
      auto reading = err.next();
      auto line = co_await std::move(reading);
      if (!line) break;
      text += *line + "\n";
      if (*line == "urls:") {
        in_urls = true;
      } else if (in_urls && line->rfind("  ws://", 0) == 0) {
        urls.push_back(line->substr(2));
      } else if (in_urls) {
        in_urls = false;
      }
      if (line->rfind("warning:", 0) == 0) break;
    }
    // Read while the child still listens.
    auto v4 = listening("/proc/net/tcp");
    auto v6 = listening("/proc/net/tcp6");
    for (const auto& url : urls) EXPECT_TRUE(url_is_bound(url, v4, v6)) << url << "\n" << text;
    child.kill_group();
  }());
  ASSERT_FALSE(urls.empty()) << text;
  EXPECT_NE(text.find("warning: remote clients connect without encryption"), std::string::npos) << text;
  EXPECT_NE(text.find("agent-node"), std::string::npos) << text;
}

TEST(RemoteAttackProgram, AutomationIdentityFlagsAreCheckedAndReachTheStatus) {
  Scratch s;
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"app-server", "--automation-server-id", " "}, "--automation-server-id cannot be empty"},
      {{"app-server", "--automation-server-role="}, "--automation-server-role cannot be empty"},
  };
  kelvo_base::Runtime runtime;
  for (const auto& c : cases) {
    auto options = s.program(c.words);
    auto result = runtime.block_on(kelvo_base::run_process(options, kLimit));
    EXPECT_NE(result.status.code, 0) << c.message;
    EXPECT_NE(result.stderr_bytes.find(c.message), std::string::npos) << result.stderr_bytes;
  }
  auto options = s.program({"app-server", "--automation-server-id", "box-7", "--automation-server-role", "worker"});
  options.pipe_stdin = true;
  auto status = runtime.block_on([&]() -> kelvo_base::Task<Json> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    auto in = child.take_stdin();
    kelvo_cli_test::LineReader out(child.take_stdout());
    auto writing = in.write_all(R"({"jsonrpc":"2.0","id":1,"method":"automations/status","params":{}})" "\n");
    co_await std::move(writing);
    auto answering = out.response(Json(1));
    Json answer = co_await std::move(answering);
    in.close();
    co_await child.wait();
    co_return answer;
  }());
  ASSERT_NE(status.find("result"), nullptr) << kelvo_base::to_json_string(status);
  EXPECT_EQ(status.at("result").at("serverId"), Json("box-7"));
  EXPECT_EQ(status.at("result").at("serverRole"), Json("worker"));
}

#endif

}  // namespace remote_attack
