// Remote access from the terminal UI: the real `kelvo` in a private tmux
// server opens its in-process app server to remote clients when asked (never
// for a status), a restart resumes the stored pairing on loopback only, and
// a new token ends the sessions the old one admitted.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_base/json.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiRemoteTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // A remote client admitted by `token`, or an error text.
  struct Client {
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
    std::string error;
  };
  static std::unique_ptr<Client> connect(std::uint16_t port, const std::string& token) {
    namespace websocket = boost::beast::websocket;
    auto client = std::make_unique<Client>();
    boost::system::error_code ec;
    auto& socket = client->ws.next_layer();
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
      client->error = "connect: " + ec.message();
      return client;
    }
    client->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      request.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    client->ws.handshake("127.0.0.1", "/", ec);
    if (ec) client->error = "handshake: " + ec.message();
    return client;
  }
  // The end of the next read, or timed_out after 20 s: a session left open
  // fails the test instead of hanging it.
  static boost::system::error_code read_within_limit(Client& client) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code result = boost::asio::error::timed_out;
    bool done = false;
    client.ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    client.io.restart();
    client.io.run_for(std::chrono::seconds(20));
    if (done) return result;
    boost::system::error_code ignored;
    client.ws.next_layer().close(ignored);
    client.io.run();
    return boost::asio::error::timed_out;
  }
  // One request and its answer over the client.
  static std::string initialize(Client& client) {
    boost::system::error_code ec;
    client.ws.write(boost::asio::buffer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")), ec);
    if (ec) return "write: " + ec.message();
    for (;;) {
      boost::beast::flat_buffer buffer;
      client.ws.read(buffer, ec);
      if (ec) return "read: " + ec.message();
      std::string text = boost::beast::buffers_to_string(buffer.data());
      if (text.find(R"("id":1)") != std::string::npos) return text;
    }
  }

  // The pairing QR code fills the screen: Tab hands the keys to the
  // timeline, which pages back up to `text`; End and Esc give them back.
  bool shows_above(const std::string& text) {
    keys("Tab");
    bool found = false;
    for (int page = 0; page < 6 && !found; ++page) {
      keys("PageUp");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      found = screen().find(text) != std::string::npos;
    }
    if (!found) found = shows(text);
    keys("End");
    keys("Escape");
    // Else the next key would read as Esc's Alt combination.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return found;
  }
};

TEST_F(TuiRemoteTmuxTest, StartStopAndALoopbackResume) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/remote start");
  keys("Enter");
  // Asked for, it listens on every interface, and says so.
  EXPECT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  EXPECT_TRUE(shows_above("Connected clients: 0")) << screen();
  EXPECT_TRUE(std::filesystem::exists(root_ / "config" / "remote-pairing.json"));

  type("/remote stop");
  keys("Enter");
  EXPECT_TRUE(shows("Remote app-server: stopped")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());

  // The stored pairing listens again at start-up, on loopback only.
  tmux("kill-session -t ui");
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote status");
  keys("Enter");
  EXPECT_TRUE(shows("▀▀")) << screen();  // the lines end in the QR code
  EXPECT_EQ(screen().find("Warning: LAN remote app-server"), std::string::npos) << screen();
  EXPECT_TRUE(shows_above("URL: ws://127.0.0.1:")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// The pairing file remembers the host with the port: an explicit start after
// a restart listens where the first one did, so a device paired over the
// network reaches it again; the resume at start-up still stays on loopback.
TEST_F(TuiRemoteTmuxTest, AnExplicitStartAfterARestartBindsTheRememberedHostAgain) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path file = root_ / "config" / "remote-pairing.json";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote start");
  keys("Enter");
  ASSERT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  const kelvo_base::Json first = kelvo_base::parse_json(slurp(file));
  ASSERT_NE(first.find("host"), nullptr) << slurp(file);
  EXPECT_EQ(first.find("host")->get_string(), "0.0.0.0");
  const std::uint64_t port = *first.find("port")->as_u64();
  ASSERT_NE(port, 0u);
  keys("C-d");
  ASSERT_TRUE(exited());

  tmux("kill-session -t ui");
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote status");
  keys("Enter");
  EXPECT_TRUE(shows_above("URL: ws://127.0.0.1:" + std::to_string(port))) << screen();
  EXPECT_EQ(screen().find("Warning: LAN remote app-server"), std::string::npos) << screen();
  type("/remote stop");
  keys("Enter");
  ASSERT_TRUE(shows("Remote app-server: stopped")) << screen();
  type("/remote start");
  keys("Enter");
  EXPECT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  EXPECT_TRUE(shows_above("URL: ws://127.0.0.1:" + std::to_string(port))) << screen();
  const kelvo_base::Json again = kelvo_base::parse_json(slurp(file));
  EXPECT_EQ(*again.find("port")->as_u64(), port);
  EXPECT_EQ(again.find("host")->get_string(), "0.0.0.0");
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

TEST_F(TuiRemoteTmuxTest, StatusOnlyReportsAndABareRemoteStarts) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/remote status");
  keys("Enter");
  EXPECT_TRUE(shows("Remote app-server: stopped")) << screen();
  // Nothing was started, so no pairing was made.
  EXPECT_FALSE(std::filesystem::exists(root_ / "config" / "remote-pairing.json"));

  type("/remote");
  keys("Enter");
  EXPECT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  EXPECT_TRUE(shows_above("Connected clients: 0")) << screen();
  EXPECT_TRUE(std::filesystem::exists(root_ / "config" / "remote-pairing.json"));
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// A recorded session keeps the panel's frames but never the pairing token
// they show: the pairing link carries it, base64-encoded JSON ("eyJ…").
TEST_F(TuiRemoteTmuxTest, RecordedFramesOfThePanelHoldNoToken) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  namespace pairing = kelvo_app_client::remote::pairing;
  const std::filesystem::path transcript = root_ / "recorded.jsonl";
  start({"--record-api-transcript", transcript.string(), "--record-ui-frames"});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote start");
  keys("Enter");
  ASSERT_TRUE(shows_above("Pairing: kelvo://connect?payload=eyJ")) << screen();
  const auto stored = pairing::read_from(root_ / "config" / "remote-pairing.json");
  ASSERT_TRUE(stored && stored->token.size() >= 16);
  keys("C-d");
  ASSERT_TRUE(exited());
  std::ifstream in(transcript, std::ios::binary);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(recorded.find("\"ui.frame\""), std::string::npos);
  ASSERT_NE(recorded.find("Pairing: "), std::string::npos) << "the panel was never recorded";
  EXPECT_EQ(recorded.find(stored->token), std::string::npos) << "the pairing token reached the recording";
  EXPECT_EQ(recorded.find("payload=eyJ"), std::string::npos) << "the pairing link reached the recording";
}

// Rotating the pairing token ends every session the old token admitted: a
// connected client is closed (1008) and the old token admits no one, the new
// one does.
TEST_F(TuiRemoteTmuxTest, ARotatedTokenEndsTheSessionsTheOldOneAdmitted) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  namespace pairing = kelvo_app_client::remote::pairing;
  const std::filesystem::path file = root_ / "config" / "remote-pairing.json";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote start");
  keys("Enter");
  ASSERT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  ASSERT_TRUE(eventually([&] {
    auto stored = pairing::read_from(file);
    return stored && stored->port != 0;
  }));
  const pairing::PersistedPairing before = *pairing::read_from(file);
  auto old_session = connect(before.port, before.token);
  ASSERT_EQ(old_session->error, "");
  ASSERT_NE(initialize(*old_session).find("result"), std::string::npos);

  type("/remote regenerate");
  keys("Enter");
  ASSERT_TRUE(eventually([&] {
    auto stored = pairing::read_from(file);
    return stored && stored->token != before.token && stored->port != 0;
  }));
  const boost::system::error_code ended = read_within_limit(*old_session);
  ASSERT_EQ(ended, boost::beast::websocket::error::closed) << "the old session is still open: " << ended.message();
  EXPECT_EQ(old_session->ws.reason().code, 1008);

  const pairing::PersistedPairing after = *pairing::read_from(file);
  EXPECT_NE(connect(after.port, before.token)->error, "") << "the old token still admits a client";
  auto new_session = connect(after.port, after.token);
  ASSERT_EQ(new_session->error, "");
  EXPECT_NE(initialize(*new_session).find("result"), std::string::npos);
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

}  // namespace
