// Requests that leave their params out, as a script that forgot them sends
// them to `kelvo app-server` over standard input and to `--remote` over
// WebSocket: a method whose params are required answers -32602 "Missing
// params" (no data) for a missing member and for null alike, and changes
// nothing; "thread/state" takes no params as {}.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app_server_child.hpp"
#include "child_lines.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using kelvo_base::Json;
using tcp = asio::ip::tcp;

// Runs one sequence of checks over two transports: each test starts a child on fresh folders and
// wraps its way of sending a line in an Exchange, which is all check_requests_without_params knows
// of the server. That coroutine first stores a workspace, a thread and a setting, then sends the
// bare requests, then reads the state back, so the order is part of the check. kLimit is applied
// by the WebSocket exchange alone.
constexpr auto kLimit = std::chrono::seconds(60);

// Sends one request line and yields the answer to `id`.
using Exchange = std::function<kelvo_base::Task<Json>(int id, std::string line)>;

// `params_member` is spliced in unescaped after the method, so it brings its own comma and key: ""
// leaves the member out, and `,"params":null` sends it as null.
std::string request_line(int id, const std::string& method, const std::string& params_member) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" + params_member + "}";
}

std::string text(const Json& value) { return kelvo_base::to_json_string(value); }

// Methods whose params are required, among them every one that would change
// state if it ran with {}.
constexpr const char* kRequired[] = {
    "thread/list",    "tasks/get",      "runtime/drain", "lifecycle/metrics", "settings/set_model_context_window",
    "commands/expand", "runners/select", "turn/start",   "thread/read",       "skills/list",
    "workspace/list", "thread/set_service_tier", "chrome/page/action", "automations/runs",
};

// Both parameters are taken by value, so they live in the coroutine's frame across its
// suspensions. Failures use EXPECT with co_return, since gtest's ASSERT macros contain a plain
// return, which a coroutine may not have.
kelvo_base::Task<void> check_requests_without_params(Exchange exchange, std::string work) {
  int id = 0;
  // Takes the next id and sends a request that has params. The strings are copied into the task's
  // frame and so outlast the caller's temporaries; `id` and `exchange` are references into this
  // coroutine, so a task has to be awaited before it ends.
  auto call = [&](std::string method, std::string params) -> kelvo_base::Task<Json> {
    ++id;
    auto answering = exchange(id, request_line(id, method, R"(,"params":)" + params));
    co_return co_await std::move(answering);
  };

  // Serialized as a JSON string, the path comes with its quotes and escapes, so the requests below
  // add none.
  const std::string folder = text(Json(work));
  auto creating = call("workspace/create", R"({"roots":[{"path":)" + folder + R"(}],"defaultRootPath":)" + folder + "}");
  const Json workspace = co_await std::move(creating);
  const Json* ws_id = workspace.find("result") ? workspace.at("result").at("workspace").find("id") : nullptr;
  EXPECT_NE(ws_id, nullptr) << text(workspace);
  if (ws_id == nullptr) co_return;
  auto starting = call("thread/start", R"({"workspaceId":)" + text(*ws_id) + "}");
  const Json started = co_await std::move(starting);
  EXPECT_TRUE(started.find("result")) << text(started);
  if (!started.find("result")) co_return;
  const std::string thread_id = started.at("result").at("thread").at("id").get_string();
  // A recognisable value to read back later: the same method is among those sent without params.
  auto setting = call("settings/set_model_context_window", R"({"model_context_window":123456})");
  const Json set = co_await std::move(setting);
  EXPECT_TRUE(set.find("result")) << text(set);

  for (const char* method : kRequired) {
    // Two requests for each of the 14 methods; with three calls made before, they carry ids 4 to
    // 31.
    for (const char* member : {"", R"(,"params":null)"}) {
      ++id;
      auto answering = exchange(id, request_line(id, method, member));
      const Json answer = co_await std::move(answering);
      // Comparing the whole text also fails on an added "data" member or on another id.
      EXPECT_EQ(text(answer), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                  R"(,"error":{"code":-32602,"message":"Missing params"}})")
          << method << member;
    }
  }

  // Nothing changed: the setting keeps its value, nothing was drained, and
  // the server still answers the same methods with params.
  auto reading = call("settings/get", "{}");
  const Json settings = co_await std::move(reading);
  EXPECT_EQ(settings.at("result").at("model_context_window"), Json(123456)) << text(settings);
  auto measuring = call("lifecycle/metrics", "{}");
  const Json metrics = co_await std::move(measuring);
  // runtime/drain was sent bare twice above; a count of 0 shows that neither request was counted
  // as a drain.
  EXPECT_EQ(metrics.at("result").at("metrics").at("shutdownDrainCount"), Json(0)) << text(metrics);
  auto listing = call("thread/list", "{}");
  const Json threads = co_await std::move(listing);
  EXPECT_NE(text(threads).find(thread_id), std::string::npos) << text(threads);

  // "thread/state" without params is "thread/state" with {}.
  ++id;
  // Goes to `exchange` directly, because `call` would add a params member.
  auto bare_state = exchange(id, request_line(id, "thread/state", ""));
  const Json bare = co_await std::move(bare_state);
  auto empty_state = call("thread/state", "{}");
  const Json empty = co_await std::move(empty_state);
  const Json* bare_result = bare.find("result");
  const Json* empty_result = empty.find("result");
  // Only the results are compared, as the two answers differ in their ids; an error on either side
  // leaves a null pointer and fails here.
  EXPECT_TRUE(bare_result && empty_result && text(*bare_result) == text(*empty_result))
      << text(bare) << " beside " << text(empty);
}

TEST(AppServerParamsProgram, StandardInputRefusesRequiredParamsLeftOut) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_cli_test::AppServerChild server(root);
  kelvo_base::Runtime runtime;
  // Nothing suspends in here: writing the line and reading up to the answer hold the thread, which
  // suits a runtime with no other work to do.
  Exchange exchange = [&](int id, std::string line) -> kelvo_base::Task<Json> {
    server.send_line(line);
    co_return server.response(Json(id));
  };
  runtime.block_on(check_requests_without_params(exchange, (root / "work").string()));
}

TEST(AppServerParamsProgram, WebSocketRemoteRefusesRequiredParamsLeftOut) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  // Port 0 lets the system choose a free port, so the test has to learn the real one from the
  // server's banner.
  auto options = kelvo_program_options(
      {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token", "params-token"},
      root / "work",
      {{"HOME", (root / "home").string()}, {"KELVO_CONFIG_DIR", (root / "config").string()},
       {"KELVO_DATA_DIR", (root / "config").string()}});
  // The banner is read from standard error.
  options.pipe_stderr = true;
  kelvo_base::Runtime runtime;
  const std::string work = (root / "work").string();
  // The closure is a temporary, but it lives until block_on returns, so its captured references
  // stay valid across the suspensions.
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader err(child.take_stderr());
    auto first = err.next();
    const std::string banner = (co_await std::move(first)).value_or("");
    const std::string prefix = "Remote app-server listening at 127.0.0.1:";
    EXPECT_EQ(banner.rfind(prefix, 0), 0u) << banner;
    // EXPECT does not leave the coroutine; without this return, stoi would be given text that
    // holds no port.
    if (banner.rfind(prefix, 0) != 0) co_return;
    const auto port = static_cast<std::uint16_t>(std::stoi(banner.substr(prefix.size())));
    websocket::stream<beast::tcp_stream> ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
    // Set before the handshake, because the decorator edits the upgrade request. The token travels
    // as a subprotocol, "bearer." followed by the value given to --auth-token.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "kelvo.remote.v1, bearer.params-token");
    }));
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    // Server notifications share the socket with the answers, so messages without an id, or with
    // another one, are read and dropped until the answer to `id` comes.
    Exchange exchange = [&](int id, std::string line) -> kelvo_base::Task<Json> {
      co_await ws.async_write(asio::buffer(line), asio::use_awaitable);
      for (;;) {
        // A new buffer for each message: async_read appends, and a reused one would still hold the
        // previous text in front of the next.
        beast::flat_buffer buffer;
        auto reading = ws.async_read(buffer, asio::use_awaitable);
        // The limit runs anew for each message, not for the whole wait.
        co_await kelvo_base::timeout(kLimit, std::move(reading));
        Json message = kelvo_base::parse_json(beast::buffers_to_string(buffer.data()));
        const Json* got = message.find("id");
        if (got && *got == Json(id)) co_return message;
      }
    };
    // Awaited while `ws` and `exchange` are still in scope, as the exchange refers to the socket.
    auto checking = check_requests_without_params(exchange, work);
    co_await std::move(checking);
    child.kill_group();
  }());
}

#endif

}  // namespace
