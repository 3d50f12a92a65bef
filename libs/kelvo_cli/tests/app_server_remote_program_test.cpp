// `kelvo app-server --remote` as a remote client meets it: the program prints
// where it listens, a WebSocket client with the bearer token runs a turn of
// the offline mock provider to "turn/completed", and a client without the
// token is refused.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <string>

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

#endif

}  // namespace
