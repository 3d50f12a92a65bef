// `kelvo app-server --remote` as a remote client meets it: the program prints
// where it listens, a WebSocket client with the bearer token runs a turn of
// the offline mock provider to "turn/completed", and a client without the
// token is refused.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "approval_exchange.hpp"
#include "child_lines.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using kelvo_base::Json;
using tcp = asio::ip::tcp;

constexpr auto kLimit = std::chrono::seconds(60);

TEST(AppServerRemoteProgram, WebSocketClientRunsATurnWithTheBearerToken) {
  kelvo_base::testing::TempDir scratch;
  fs::path root = scratch.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  fs::create_directories(root / "work");
  auto options = kelvo_program_options(
      {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token", "test-token-1"},
      root / "work", {{"HOME", (root / "home").string()}, {"KELVO_CONFIG_DIR", (root / "config").string()},
                      {"KELVO_DATA_DIR", (root / "config").string()}});
  options.pipe_stderr = true;
  kelvo_base::Runtime runtime;
  std::string work = (root / "work").string();

  struct Seen {
    std::string banner;
    bool refused = false;
    Json initialize;
    Json completed;
  };
  Seen seen = runtime.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader err(child.take_stderr());
    Seen s;
    auto first = err.next();
    s.banner = (co_await std::move(first)).value_or("");
    const std::string prefix = "Remote app-server listening at 127.0.0.1:";
    if (s.banner.rfind(prefix, 0) != 0) co_return s;
    std::uint16_t port = static_cast<std::uint16_t>(std::stoi(s.banner.substr(prefix.size())));
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

    {
      websocket::stream<beast::tcp_stream> anonymous(ex);
      co_await beast::get_lowest_layer(anonymous).async_connect(endpoint, asio::use_awaitable);
      try {
        co_await anonymous.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        s.refused = true;
      }
    }

    websocket::stream<beast::tcp_stream> ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "kelvo.remote.v1, bearer.test-token-1");
    }));
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    auto send = [&](std::string text) -> kelvo_base::Task<void> {
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    };
    // The next message that answers `id`, or the first notification named `method`.
    auto until = [&](std::optional<int> id, std::string method) -> kelvo_base::Task<Json> {
      for (;;) {
        beast::flat_buffer buffer;
        auto reading = ws.async_read(buffer, asio::use_awaitable);
        co_await kelvo_base::timeout(kLimit, std::move(reading));
        Json message = kelvo_base::parse_json(beast::buffers_to_string(buffer.data()));
        const Json* got_id = message.find("id");
        if (id && got_id && *got_id == Json(*id)) co_return message;
        const Json* got_method = message.find("method");
        if (!id && got_method && *got_method == Json(method)) co_return message;
      }
    };
    auto sending = send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    co_await std::move(sending);
    auto init = until(1, "");
    s.initialize = co_await std::move(init);
    sending = send(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                   R"("}],"defaultRootPath":")" + work + R"("}})");
    co_await std::move(sending);
    auto created = until(2, "");
    Json workspace = co_await std::move(created);
    std::string workspace_id = workspace.at("result").at("workspace").at("id").get_string();
    sending = send(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" + workspace_id +
                   R"("}})");
    co_await std::move(sending);
    auto started_wait = until(3, "");
    Json started = co_await std::move(started_wait);
    std::string thread_id = started.at("result").at("thread").at("id").get_string();
    sending = send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
                   R"(","prompt":"say hi"}})");
    co_await std::move(sending);
    auto completed = until(std::nullopt, "turn/completed");
    s.completed = co_await std::move(completed);
    child.kill_group();
    co_return s;
  }());

  ASSERT_EQ(seen.banner.rfind("Remote app-server listening at 127.0.0.1:", 0), 0u) << seen.banner;
  // The user's own token is named by its source, not printed.
  EXPECT_TRUE(seen.banner.ends_with("; token from --auth-token")) << seen.banner;
  EXPECT_EQ(seen.banner.find("test-token-1"), std::string::npos) << seen.banner;
  EXPECT_TRUE(seen.refused);
  EXPECT_EQ(seen.initialize.at("result").at("remote").at("serverName"), Json("Kelvo Tepo"));
  EXPECT_EQ(seen.initialize.at("result").at("remote").at("workspace").get_string(),
            fs::canonical(work).string());
  EXPECT_EQ(seen.completed.at("params").at("turn").at("status"), Json("completed"))
      << kelvo_base::to_json_string(seen.completed);
}

// The banner of each source of the token: a generated one is shown once, a
// token the user gave is named by where it came from and never printed.
TEST(AppServerRemoteProgram, TheBannerNamesAUsersTokenBySourceOnly) {
  kelvo_base::testing::TempDir scratch;
  fs::path root = scratch.path();
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  const std::string secret = "tok-from-env-Zq81x";
  struct Case {
    std::vector<std::string> token_words;
    std::string expected_end;  // of the banner
  };
  const std::vector<Case> cases = {
      {{"--auth-token", "env:KELVO_TEST_REMOTE_TOKEN"}, "; token from $KELVO_TEST_REMOTE_TOKEN"},
      {{"--auth-token=env:KELVO_TEST_REMOTE_TOKEN"}, "; token from $KELVO_TEST_REMOTE_TOKEN"},
      {{}, ""},
  };
  kelvo_base::Runtime runtime;
  for (const Case& c : cases) {
    std::vector<std::string> words{"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false"};
    words.insert(words.end(), c.token_words.begin(), c.token_words.end());
    auto options = kelvo_program_options(words, root / "work",
                                         {{"HOME", (root / "home").string()},
                                          {"KELVO_CONFIG_DIR", (root / "config").string()},
                                          {"KELVO_DATA_DIR", (root / "config").string()},
                                          {"KELVO_TEST_REMOTE_TOKEN", secret}});
    options.pipe_stderr = true;
    const std::string banner = runtime.block_on([&]() -> kelvo_base::Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto child = kelvo_base::ChildProcess::spawn(ex, options);
      kelvo_cli_test::LineReader err(child.take_stderr());
      auto first = err.next();
      std::string line = (co_await std::move(first)).value_or("");
      child.kill_group();
      co_return line;
    }());
    ASSERT_EQ(banner.rfind("Remote app-server listening at 127.0.0.1:", 0), 0u) << banner;
    EXPECT_EQ(banner.find(secret), std::string::npos) << banner;
    if (!c.expected_end.empty()) {
      EXPECT_TRUE(banner.ends_with(c.expected_end)) << banner;
    } else {
      // Generated: the token itself, once.
      const std::size_t at = banner.find("; token ");
      ASSERT_NE(at, std::string::npos) << banner;
      const std::string token = banner.substr(at + 8);
      EXPECT_GE(token.size(), 16u) << banner;
      EXPECT_EQ(token.find("from "), std::string::npos) << banner;
    }
  }
}

// `kelvo app-server --remote` on a free loopback port, taking `token`, with
// its home, configuration and work folders made under `root`.
kelvo_base::ProcessOptions remote_server(const fs::path& root, const std::string& token) {
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  auto options = kelvo_program_options(
      {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token", token},
      root / "work", {{"HOME", (root / "home").string()}, {"KELVO_CONFIG_DIR", (root / "config").string()},
                      {"KELVO_DATA_DIR", (root / "config").string()}});
  options.pipe_stderr = true;
  return options;
}

// The port the server's first line says it listens on; 0, with the line in
// `banner`, when it says something else.
kelvo_base::Task<std::uint16_t> listening_port(kelvo_cli_test::LineReader& err, std::string& banner) {
  auto first = err.next();
  banner = (co_await std::move(first)).value_or("");
  const std::string prefix = "Remote app-server listening at 127.0.0.1:";
  if (banner.rfind(prefix, 0) != 0) co_return 0;
  co_return static_cast<std::uint16_t>(std::stoi(banner.substr(prefix.size())));
}

// A server started from `options`, its standard error read, and the port
// its first line names: 0, with that line in `banner`, when it names none.
struct StartedServer {
  kelvo_base::ChildProcess child;
  std::unique_ptr<kelvo_cli_test::LineReader> err;
  std::string banner;
  std::uint16_t port = 0;
};
kelvo_base::Task<StartedServer> start_server(const kelvo_base::ProcessOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  StartedServer started{kelvo_base::ChildProcess::spawn(ex, options), nullptr, {}, 0};
  started.err = std::make_unique<kelvo_cli_test::LineReader>(started.child.take_stderr());
  auto finding = listening_port(*started.err, started.banner);
  started.port = co_await std::move(finding);
  co_return started;
}

// Connects `ws` to the server on `port` with the bearer `token`.
kelvo_base::Task<void> open_client(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port,
                                   std::string token) {
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, "kelvo.remote.v1, bearer." + token);
  }));
  ws.read_message_max(0);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
}

using Client = websocket::stream<beast::tcp_stream>;

kelvo_base::Task<void> send_text(Client& ws, std::string text) {
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

// The next message, within kLimit.
kelvo_base::Task<std::string> next_message(Client& ws) {
  beast::flat_buffer buffer;
  auto reading = ws.async_read(buffer, asio::use_awaitable);
  co_await kelvo_base::timeout(kLimit, std::move(reading));
  co_return beast::buffers_to_string(buffer.data());
}

// The answer to `id` (an integer), skipping notifications.
kelvo_base::Task<Json> answer_to(Client& ws, int id) {
  for (;;) {
    auto reading = next_message(ws);
    Json message = kelvo_base::parse_json(co_await std::move(reading));
    const Json* got = message.find("id");
    if (got && *got == Json(id)) co_return message;
  }
}

// Initialize, a workspace on `work` and a thread in it (requests 1 to 3):
// the thread's id.
kelvo_base::Task<std::string> start_thread(Client& ws, const std::string& work) {
  auto sending = send_text(ws, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  co_await std::move(sending);
  auto waiting = answer_to(ws, 1);
  co_await std::move(waiting);
  sending = send_text(ws, R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" +
                              work + R"("}],"defaultRootPath":")" + work + R"("}})");
  co_await std::move(sending);
  waiting = answer_to(ws, 2);
  const Json workspace = co_await std::move(waiting);
  sending = send_text(ws, R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" +
                              workspace.at("result").at("workspace").at("id").get_string() + R"("}})");
  co_await std::move(sending);
  waiting = answer_to(ws, 3);
  const Json started = co_await std::move(waiting);
  co_return started.at("result").at("thread").at("id").get_string();
}

// The server whose standard error `err` reads, reached by `ws` with `token`:
// false, with `failure` set, when the server's first line names no port.
kelvo_base::Task<bool> connect_to(kelvo_cli_test::LineReader& err, Client& ws, std::string token,
                                  std::string& failure) {
  std::string banner;
  auto finding = listening_port(err, banner);
  const std::uint16_t port = co_await std::move(finding);
  if (port == 0) {
    failure = "banner: " + banner;
    co_return false;
  }
  auto opening = open_client(ws, port, std::move(token));
  co_await std::move(opening);
  co_return true;
}

// That server and a thread on `work` (start_thread): the thread's id; empty,
// with `failure` set, when the server's first line names no port.
kelvo_base::Task<std::string> open_thread(kelvo_cli_test::LineReader& err, Client& ws, std::string token,
                                          const std::string& work, std::string& failure) {
  auto connecting = connect_to(err, ws, std::move(token), failure);
  if (!co_await std::move(connecting)) co_return "";
  auto starting = start_thread(ws, work);
  co_return co_await std::move(starting);
}

// The peak resident size of process `pid` in MiB, from /proc.
std::size_t peak_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  }
  return 0;
}

// A remote client that sends many requests for a big thread and reads none
// of the answers: the server stops taking its requests while their answers
// wait, so its memory stays bounded, and once the client reads, every
// request is answered.
TEST(AppServerRemoteProgram, AClientThatStopsReadingIsServedOnlyAsFastAsItReads) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto options = remote_server(root, "test-token-2");
  const std::string work = (root / "work").string();
  // Each answer holds the 4 MiB prompt: 200 of them are 800 MiB unread.
  constexpr int kRequests = 200;

  struct Seen {
    std::size_t before = 0;  // MiB
    std::size_t after = 0;
    int answered = 0;
    std::string failure;
  };
  kelvo_base::Runtime runtime;
  const Seen seen = runtime.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader err(child.take_stderr());
    Seen s;
    Client ws(ex);
    auto opening = open_thread(err, ws, "test-token-2", work, s.failure);
    const std::string thread_id = co_await std::move(opening);
    if (thread_id.empty()) co_return s;
    auto send = [&](std::string text) { return send_text(ws, std::move(text)); };
    auto next = [&] { return next_message(ws); };
    auto sending = send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
                        R"(","prompt":")" + std::string(std::size_t{4} << 20, 'p') + R"("}})");
    co_await std::move(sending);
    for (;;) {
      auto reading = next();
      if ((co_await std::move(reading)).find(R"("method":"turn/completed")") != std::string::npos) break;
    }

    s.before = peak_mib(child.pid());
    const std::string read = R"(","method":"thread/read","params":{"threadId":")" + thread_id +
                             R"(","includeTurns":true}})";
    for (int i = 0; i < kRequests; ++i) {
      sending = send(R"({"jsonrpc":"2.0","id":"r)" + std::to_string(i) + read);
      co_await std::move(sending);
    }
    co_await kelvo_base::sleep(std::chrono::seconds(3));
    s.after = peak_mib(child.pid());

    // In order: one request at a time.
    while (s.answered < kRequests) {
      auto reading = next();
      std::string message;
      try {
        message = co_await std::move(reading);
      } catch (const std::exception& e) {
        s.failure = "after " + std::to_string(s.answered) + " answers: " + e.what();
        break;
      }
      if (message.rfind(R"({"jsonrpc":"2.0","id":"r)", 0) != 0) continue;
      const std::string head = R"({"jsonrpc":"2.0","id":"r)" + std::to_string(s.answered) + R"(","result":)";
      if (message.rfind(head, 0) != 0) {
        s.failure = "answer " + std::to_string(s.answered) + ": " + message.substr(0, 200);
        break;
      }
      ++s.answered;
    }
    child.kill_group();
    co_return s;
  }());

  EXPECT_EQ(seen.failure, "");
  EXPECT_LT(seen.after - seen.before, 400u) << "peak " << seen.before << " MiB before the requests";
  EXPECT_EQ(seen.answered, kRequests);
}

// A request that waits for the user's approval (a version-control change
// in the "default" mode) does not hold back the connection's next request:
// the approval is answered on the same connection, as over standard input,
// and the answers still come in the order of the requests.
TEST(AppServerRemoteProgram, AnApprovalARequestWaitsForIsAnsweredOnTheSameConnection) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto options = remote_server(root, "test-token-5");
  kelvo_base::Runtime runtime;
  kelvo_cli_test::make_repository(runtime, root / "work", root / "home");

  const auto seen = runtime.block_on([&]() -> kelvo_base::Task<kelvo_cli_test::ApprovalSeen> {
    auto ex = co_await asio::this_coro::executor;
    auto starting = start_server(options);
    StartedServer server = co_await std::move(starting);
    if (server.port == 0) co_return kelvo_cli_test::ApprovalSeen::failing("banner: " + server.banner);
    websocket::stream<beast::tcp_stream> ws(ex);
    auto opening = open_client(ws, server.port, "test-token-5");
    co_await std::move(opening);
    auto exchanging = kelvo_cli_test::refuse_an_approval(ws, (root / "work").string());
    auto s = co_await std::move(exchanging);
    server.child.kill_group();
    co_return s;
  }());
  kelvo_cli_test::expect_refused_in_order(seen);
}

// A client's message past the request bound ends that client's connection
// before the server holds it whole; the server goes on serving others.
TEST(AppServerRemoteProgram, AMessagePastTheRequestBoundEndsOnlyItsConnection) {
  kelvo_base::testing::TempDir scratch;
  const auto options = remote_server(fs::canonical(scratch.path()), "test-token-3");

  struct Seen {
    std::string big;    // what the oversized message got: an answer, or how the read ended
    std::string small;  // a second client's answer to initialize
  };
  kelvo_base::Runtime runtime;
  const Seen seen = runtime.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader err(child.take_stderr());
    Seen s;
    std::string banner;
    auto finding = listening_port(err, banner);
    const std::uint16_t port = co_await std::move(finding);
    if (port == 0) {
      s.big = "banner: " + banner;
      co_return s;
    }
    // Sends `text` on a new connection and gives the first message back, or
    // how the read ended.
    auto ask = [&](std::string text) -> kelvo_base::Task<std::string> {
      websocket::stream<beast::tcp_stream> ws(ex);
      auto opening = open_client(ws, port, "test-token-3");
      co_await std::move(opening);
      beast::error_code ec;
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "write: " + ec.message();
      beast::flat_buffer buffer;
      auto reading = ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      co_await kelvo_base::timeout(kLimit, std::move(reading));
      if (ec) co_return "closed " + std::to_string(ws.reason().code);
      co_return beast::buffers_to_string(buffer.data());
    };
    const std::string pad((std::size_t{64} << 20) + 1, 'p');
    auto big = ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":")" + pad + R"("}})");
    s.big = co_await std::move(big);
    auto small = ask(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
    s.small = co_await std::move(small);
    child.kill_group();
    co_return s;
  }());

  EXPECT_EQ(seen.big, "closed 1009");  // "message too big"
  EXPECT_EQ(seen.small.rfind(R"({"jsonrpc":"2.0","id":2,"result":)", 0), 0u) << seen.small.substr(0, 200);
}

// A WebSocket client numbering its requests past 64 bits gets its own
// number back in the answer.
TEST(AppServerRemoteProgram, AnIdPastSixtyFourBitsComesBackDigitForDigit) {
  kelvo_base::testing::TempDir scratch;
  const auto options = remote_server(fs::canonical(scratch.path()), "test-token-4");
  kelvo_base::Runtime runtime;
  const std::string answer = runtime.block_on([&]() -> kelvo_base::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto starting = start_server(options);
    StartedServer server = co_await std::move(starting);
    if (server.port == 0) co_return "banner: " + server.banner;
    Client ws(ex);
    auto opening = open_client(ws, server.port, "test-token-4");
    co_await std::move(opening);
    auto sending = send_text(ws, R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"initialize"})");
    co_await std::move(sending);
    auto reading = next_message(ws);
    std::string message = co_await std::move(reading);
    server.child.kill_group();
    co_return message;
  }());
  EXPECT_EQ(answer.rfind(R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{)", 0), 0u) << answer.substr(0, 300);
}

// A client that pauses its reading while a turn streams a reply past the
// unread-byte bound still gets everything once it reads on, the turn's end
// among it: the notifications waiting behind the bound were dropped, and
// such a client saw the turn running for good.
TEST(AppServerRemoteProgram, AClientThatPausesDuringALongReplyStillGetsTheTurnsEnd) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto options = remote_server(root, "test-token-4");
  kelvo_fake_model_server::FakeModelServer model;
  const std::string reply = std::string(std::size_t{65} << 20, 'r') + " end of the reply";
  model.enqueue(kelvo_fake_model_server::chat_completions_deltas(reply, std::size_t{1} << 20));
  std::ofstream(root / "config" / "config.toml") << fake_provider_toml(model.base_url());
  const std::string work = (root / "work").string();

  struct Seen {
    std::string failure;
    bool completed = false;
    bool whole_reply = false;
  };
  kelvo_base::Runtime runtime;
  const Seen seen = runtime.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader err(child.take_stderr());
    Seen s;
    Client ws(ex);
    auto opening = open_thread(err, ws, "test-token-4", work, s.failure);
    const std::string thread_id = co_await std::move(opening);
    if (thread_id.empty()) co_return s;
    auto send = [&](std::string text) { return send_text(ws, std::move(text)); };
    auto next = [&] { return next_message(ws); };
    auto sending = send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
                        R"(","prompt":"a long one"}})");
    co_await std::move(sending);

    // No reading until the server has stored the turn's end: by then every
    // notification of the turn has been offered to this connection.
    const fs::path events = root / "config" / "threads" / thread_id / "events.jsonl";
    bool stored = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         !stored && std::chrono::steady_clock::now() < end;) {
      std::ifstream in(events, std::ios::binary | std::ios::ate);
      const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
      std::string tail(static_cast<std::size_t>(std::min<std::streamoff>(size, 4096)), '\0');
      in.seekg(size - static_cast<std::streamoff>(tail.size()));
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      stored = tail.find(R"("kind":"turn.completed")") != std::string::npos;
      if (!stored) co_await kelvo_base::sleep(std::chrono::milliseconds(100));
    }
    if (!stored) {
      s.failure = "the turn was not stored as completed";
      co_return s;
    }
    while (!s.completed) {
      auto reading = next();
      std::string message;
      try {
        message = co_await std::move(reading);
      } catch (const std::exception& e) {
        s.failure = std::string("reading on: ") + e.what();
        break;
      }
      s.completed = message.find(R"("method":"turn/completed")") != std::string::npos;
      s.whole_reply = s.whole_reply || (message.find(R"("method":"item/completed")") != std::string::npos &&
                                        message.find(" end of the reply") != std::string::npos);
    }
    child.kill_group();
    co_return s;
  }());

  EXPECT_EQ(seen.failure, "");
  EXPECT_TRUE(seen.completed);
  EXPECT_TRUE(seen.whole_reply);
}

// Eight remote servers at once on one machine, each running a turn whose
// shell command takes 5 s: every client gets its turn/completed soon after
// the command ends, never held by what the other servers do meanwhile.
TEST(AppServerRemoteProgram, TurnsWithASlowCommandEndOnTimeWithManyServersAtOnce) {
  constexpr int kServers = 8;
  kelvo_fake_model_server::FakeModelServer model;
  model.set_fallback([](const kelvo_fake_model_server::RecordedRequest& request) {
    const Json body = request.json();
    const auto& messages = body.at("messages").get_array();
    if (!messages.empty() && messages.back().at("role") == Json("tool")) {
      return kelvo_fake_model_server::chat_completions_text("done");
    }
    return kelvo_fake_model_server::chat_completions_tool_call("call_sleep", "shell", Json{{"command", "sleep 5"}});
  });
  kelvo_base::testing::TempDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  std::vector<kelvo_base::ProcessOptions> servers;
  for (int i = 0; i < kServers; ++i) {
    const fs::path root = base / std::to_string(i);
    servers.push_back(remote_server(root, "test-token-" + std::to_string(i)));
    std::ofstream(root / "config" / "config.toml") << fake_provider_toml(model.base_url());
  }
  struct Seen {
    std::string failure;
    std::chrono::milliseconds took{0};  // from turn/start to turn/completed
  };
  const auto one = [&](int i) -> kelvo_base::Task<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto starting = start_server(servers[i]);
    StartedServer server = co_await std::move(starting);
    Seen s;
    if (server.port == 0) {
      s.failure = "banner: " + server.banner;
      co_return s;
    }
    try {
      Client ws(ex);
      auto opening = open_client(ws, server.port, "test-token-" + std::to_string(i));
      co_await std::move(opening);
      const std::string work = (base / std::to_string(i) / "work").string();  // outlives the call's frame
      auto threading = start_thread(ws, work);
      const std::string thread_id = co_await std::move(threading);
      const auto asked = std::chrono::steady_clock::now();
      auto sending = send_text(ws, R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" +
                                       thread_id + R"(","prompt":"sleep a while"}})");
      co_await std::move(sending);
      for (bool completed = false; !completed;) {
        auto reading = next_message(ws);
        completed = (co_await std::move(reading)).find(R"("method":"turn/completed")") != std::string::npos;
      }
      s.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    } catch (const std::exception& e) {
      s.failure = e.what();
    }
    server.child.kill_group();
    co_return s;
  };
  kelvo_base::Runtime runtime;
  const std::vector<Seen> seen = runtime.block_on([&]() -> kelvo_base::Task<std::vector<Seen>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<kelvo_base::JoinHandle<Seen>> running;
    for (int i = 0; i < kServers; ++i) running.push_back(kelvo_base::spawn(ex, one(i)));
    std::vector<Seen> all;
    for (auto& handle : running) {
      auto joining = handle.join();
      all.push_back(co_await std::move(joining));
    }
    co_return all;
  }());
  for (int i = 0; i < kServers; ++i) {
    SCOPED_TRACE("server " + std::to_string(i));
    EXPECT_EQ(seen[i].failure, "");
    // The command's 5 s and then, under this load, far less than 30 s more.
    EXPECT_GE(seen[i].took, std::chrono::seconds(5));
    EXPECT_LT(seen[i].took, std::chrono::seconds(35));
  }
}

// A thread holding a long answer (its text and the stream's chunks each past
// a megabyte) reads back, in a server that did not run it, as the same bytes
// over the listener as over standard input, the text and the chunks whole;
// a second read in the same server (its kept records) gives them again.
TEST(AppServerRemoteProgram, ALongAnswersThreadReadsTheSameOverTheListenerAsOverStdio) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto options = remote_server(root, "test-token-6");
  kelvo_fake_model_server::FakeModelServer model;
  std::string reply;
  while (reply.size() < 3'000'000) reply += "a \"quoted\" line\twith \\ and \x01 in it\n";
  model.enqueue(kelvo_fake_model_server::chat_completions_deltas(reply, 4096));
  std::ofstream(root / "config" / "config.toml") << fake_provider_toml(model.base_url());
  const std::string work = (root / "work").string();
  const auto read_request = [](const std::string& id, const std::string& thread) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"thread/read","params":{"threadId":")" + thread +
           R"(","includeTurns":true}})";
  };

  struct Seen {
    std::string failure;
    std::string thread_id;
    std::string read;
    std::string read_again;
  };
  kelvo_base::Runtime runtime;
  const auto over_listener = [&](bool run_turn, std::string thread_id) {
    return runtime.block_on([&, run_turn, thread_id]() mutable -> kelvo_base::Task<Seen> {
      auto ex = co_await asio::this_coro::executor;
      auto child = kelvo_base::ChildProcess::spawn(ex, options);
      kelvo_cli_test::LineReader err(child.take_stderr());
      Seen s;
      Client ws(ex);
      if (run_turn) {
        auto opening = open_thread(err, ws, "test-token-6", work, s.failure);
        thread_id = co_await std::move(opening);
        if (thread_id.empty()) co_return s;
        auto sending = send_text(ws, R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" +
                                         thread_id + R"(","prompt":"a long one"}})");
        co_await std::move(sending);
        for (;;) {
          auto reading = next_message(ws);
          if ((co_await std::move(reading)).find(R"("method":"turn/completed")") != std::string::npos) break;
        }
      } else {
        auto connecting = connect_to(err, ws, "test-token-6", s.failure);
        if (!co_await std::move(connecting)) co_return s;
        for (std::string* into : {&s.read, &s.read_again}) {
          auto sending = send_text(ws, read_request("5", thread_id));
          co_await std::move(sending);
          for (;;) {
            auto reading = next_message(ws);
            *into = co_await std::move(reading);
            if (into->rfind(R"({"jsonrpc":"2.0","id":5,)", 0) == 0) break;
          }
        }
      }
      s.thread_id = thread_id;
      // Stopped as a user stops it, so that everything the turn stored is on disk.
      child.signal(SIGTERM);
      auto waiting = child.wait();
      co_await kelvo_base::timeout(kLimit, std::move(waiting));
      co_return s;
    }());
  };
  const Seen ran = over_listener(true, "");
  ASSERT_EQ(ran.failure, "");
  const Seen fresh = over_listener(false, ran.thread_id);
  ASSERT_EQ(fresh.failure, "");

  kelvo_cli_test::AppServerChild stdio(root);
  (void)stdio.call("initialize", "{}");
  stdio.send_line(read_request("5", ran.thread_id));
  std::string line = stdio.read_line();
  while (!line.empty() && line.rfind(R"({"jsonrpc":"2.0","id":5,)", 0) != 0) line = stdio.read_line();
  EXPECT_EQ(stdio.finish(), 0);
  EXPECT_TRUE(fresh.read == line) << fresh.read.size() << " bytes over the listener, " << line.size() << " over stdio";
  EXPECT_TRUE(fresh.read_again == fresh.read);

  const Json read = kelvo_base::parse_json(line);
  std::size_t texts = 0;
  std::string streamed;
  for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
    for (const Json& item : turn.at("items").get_array()) {
      if (item.at("type") == Json("agentMessage")) {
        ++texts;
        EXPECT_TRUE(item.at("text").get_string() == reply) << item.at("text").get_string().size() << " bytes";
      }
      const Json* chunks = item.at("type") == Json("raw") ? item.at("payload").find("ProviderMetadata") : nullptr;
      if (chunks == nullptr || chunks->find("chunks") == nullptr) continue;
      for (const Json& chunk : chunks->at("chunks").get_array()) {
        const Json* content = chunk.at("choices").at(0).at("delta").find("content");
        if (content != nullptr) streamed += content->get_string();
      }
    }
  }
  EXPECT_EQ(texts, 1u);
  EXPECT_TRUE(streamed == reply) << streamed.size() << " bytes in the chunks";
}

// The variable the remote token is read from admits remote clients: a
// remote client's turn whose model runs `env` finds it gone from the
// command's environment, while the user's other variables stay.
TEST(AppServerRemoteProgram, TheModelsCommandsDoNotSeeTheRemoteTokensVariable) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  kelvo_fake_model_server::FakeModelServer model;
  model.set_fallback([](const kelvo_fake_model_server::RecordedRequest& request) {
    if (request.body.find("\"role\":\"tool\"") != std::string::npos) {
      return kelvo_fake_model_server::chat_completions_text("done");
    }
    return kelvo_fake_model_server::chat_completions_tool_call("call_env", "shell", Json{{"command", "env"}});
  });
  std::ofstream(root / "config" / "config.toml") << fake_provider_toml(model.base_url()) << "api_key = \"sk-test\"\n";
  fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  const std::string secret = "rt-remote-secret-51c";
  auto options = kelvo_program_options({"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false",
                                        "--auth-token", "env:RT_REMOTE_TOKEN"},
                                       root / "work",
                                       {{"HOME", (root / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root / "config").string()},
                                        {"KELVO_DATA_DIR", (root / "config").string()},
                                        {"RT_REMOTE_TOKEN", secret},
                                        {"RT_OTHER_SETTING", "kept-7"}});
  options.pipe_stderr = true;
  const std::string work = (root / "work").string();
  kelvo_base::Runtime runtime;
  const auto failure = runtime.block_on([&]() -> kelvo_base::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader err(child.take_stderr());
    Client ws(ex);
    std::string failed;
    auto opening = open_thread(err, ws, secret, work, failed);
    const std::string thread_id = co_await std::move(opening);
    if (thread_id.empty()) co_return failed;
    auto sending = send_text(ws, R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" +
                                     thread_id + R"(","prompt":"show the environment"}})");
    co_await std::move(sending);
    for (;;) {
      auto reading = next_message(ws);
      if ((co_await std::move(reading)).find(R"("method":"turn/completed")") != std::string::npos) break;
    }
    child.kill_group();
    co_return std::string();
  }());
  ASSERT_EQ(failure, "");
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& seen = requests[1].body;  // the command's output goes back to the model
  EXPECT_NE(seen.find("RT_OTHER_SETTING=kept-7"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("RT_REMOTE_TOKEN"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
}

#endif

}  // namespace
