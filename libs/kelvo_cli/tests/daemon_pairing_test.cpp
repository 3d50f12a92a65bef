// "desktop/pairing" on a real remote-access listener on loopback: start is
// idempotent, a remembered port that another program holds gives way to an
// OS-chosen one, rotate changes the token, stop stops; and the QR view.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/pairing.hpp"
#include "kelvo_cli/desktop_daemon/queue.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
namespace pairing = kelvo_app_client::remote::pairing;
using kelvo_base::Json;
using kelvo_base::testing::TempDir;

// The listener serves a real app server over the offline mock provider.
std::shared_ptr<kelvo_app_server::AppServer> mock_server(kelvo_base::Runtime& runtime) {
  return runtime.block_on([]() -> kelvo_base::Task<std::shared_ptr<kelvo_app_server::AppServer>> {
    auto building = kelvo::bootstrap::build_runtime_with_config(kelvo_config::Config{}, kelvo::args::CliOptions{});
    kelvo::bootstrap::BuiltRuntime built = co_await std::move(building);
    co_return kelvo_app_server::AppServer::create(built.runtime);
  }());
}

// The panel owns the listener and the control turns requests into calls on it. The panel is built
// from the runtime and the pairing path, so both are declared before it.
struct PairingFixture {
  kelvo_cli_testing::ScratchWorkspace scratch;
  TempDir dir;
  fs::path pairing_path = dir.path() / "remote-pairing.json";
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
  std::shared_ptr<dd::RemotePanel> panel =
      std::make_shared<dd::RemotePanel>(mock_server(runtime), pairing_path, std::string("/work"), "ws://127.0.0.1:0");
  std::shared_ptr<dd::DaemonPairing> control;

  PairingFixture() {
    auto queue = dd::queue::Queue::open(
        [](kelvo_protocol::JsonRpcRequest) -> kelvo_base::Task<kelvo_protocol::JsonRpcResponse> {
          co_return kelvo_protocol::JsonRpcResponse{};
        },
        dir.path() / "queue.sqlite3");
    control = std::make_shared<dd::DaemonPairing>(queue, panel);
  }
  // The destructor's body runs before the members are destroyed, so the runtime is still there to
  // finish the stop.
  ~PairingFixture() { runtime.block_on(panel->stop()); }
  // A reply with an error is recorded as a failure, but the test goes on with a null result.
  Json act(const std::string& action) {
    kelvo_protocol::JsonRpcRequest request;
    request.id = Json(1);
    request.method = "desktop/pairing";
    request.params = Json{{"action", Json(action)}};
    auto response = runtime.block_on(control->request(std::move(request)));
    EXPECT_FALSE(response.error.has_value()) << action << ": " << (response.error ? response.error->message : "");
    return response.result.value_or(Json());
  }
};

TEST(DaemonPairing, StartRotateStopDriveOneListener) {
  PairingFixture f;
  Json status = f.act("status");
  EXPECT_EQ(status.at("running"), Json(false));
  EXPECT_EQ(status.at("connectedClients"), Json(0));

  Json started = f.act("start");
  ASSERT_EQ(started.at("running"), Json(true));
  std::uint16_t port = f.panel->bound_port();
  EXPECT_NE(port, 0);
  auto stored = pairing::read_from(f.pairing_path);
  ASSERT_TRUE(stored.has_value());
  // The port the system chose is written to the pairing file, which lets a later start ask for the
  // same one.
  EXPECT_EQ(stored->port, port);
  EXPECT_EQ(started.at("tokenPreview").get_string(), pairing::token_of(*stored).preview());
  EXPECT_TRUE(started.at("pairingQr").is_string());
  EXPECT_TRUE(started.at("tlsWarning").is_null());

  // A second start must not open another listener or replace the token, or clients already paired
  // would lose their access.
  Json again = f.act("start");
  EXPECT_EQ(again.at("tokenPreview"), started.at("tokenPreview"));
  EXPECT_EQ(f.panel->bound_port(), port);

  Json rotated = f.act("rotate");
  // Rotating replaces the token while the listener keeps running.
  EXPECT_NE(rotated.at("tokenPreview"), started.at("tokenPreview"));
  EXPECT_EQ(rotated.at("running"), Json(true));

  EXPECT_EQ(f.act("stop").at("running"), Json(false));
  // Stopping twice is deliberate: the second stop finds nothing running and must still succeed.
  EXPECT_EQ(f.act("stop").at("running"), Json(false));
}

TEST(DaemonPairing, ARememberedPortInUseGivesWayAndIsKept) {
  PairingFixture f;
  boost::asio::io_context io;
  // This acceptor stays open until the test ends, so its port is really taken during the start
  // below.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t held = holder.local_endpoint().port();
  // Stores the taken port beside a fresh token, as if an earlier run had used it.
  pairing::write_to(f.pairing_path, {pairing::load_or_create_at(f.pairing_path).token, held});

  Json started = f.act("start");
  EXPECT_EQ(started.at("running"), Json(true));
  EXPECT_NE(f.panel->bound_port(), held);
  EXPECT_EQ(f.panel->listen(), "ws://127.0.0.1:0");
  // The replacement port is not saved: the file keeps the remembered one, so a later start can try
  // it again once it is free.
  EXPECT_EQ(pairing::read_from(f.pairing_path)->port, held);
}

TEST(PairingQr, ShortTextDrawsAVersionOneCodeInHalfBlocks) {
  std::string qr = kelvo_app_client::remote::pairing_ui::render_pairing_qr("hello");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    // On the last line find returns npos, and substr cuts the overlong length down to the end of
    // the text.
    std::size_t end = qr.find('\n', start);
    lines.push_back(qr.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A version one code is 21 modules wide, and a quiet zone of 4 on each side makes 29. Each line
  // holds two module rows, so 29 rows need 15 lines; each module is two columns wide, which gives
  // the 58 columns below.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_FALSE(qr.ends_with("\n"));
  auto columns = [](const std::string& line) {
    std::size_t n = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). A block
    // character takes three bytes but counts once.
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (const auto& line : lines) EXPECT_EQ(columns(line), 58u);
  // Quiet zone: the first two lines are blank; the last holds upper halves only.
  EXPECT_EQ(lines[0], std::string(58, ' '));
  // The 29th row has no partner, so a lower half or a full block on this line would draw a row
  // that does not exist.
  EXPECT_EQ(lines[14].find("\u2584"), std::string::npos);
  EXPECT_EQ(lines[14].find("\u2588"), std::string::npos);
  // The finder pattern's first two rows: seven dark modules over a ring.
  std::string top = "\u2588\u2588";
  for (int i = 0; i < 5; ++i) top += "\u2580\u2580";
  top += "\u2588\u2588";
  EXPECT_EQ(lines[2].substr(8, top.size()), top);

  // Lower-case text needs byte mode, where even the largest QR code holds fewer than 3000 bytes,
  // so 4000 must raise an error instead of drawing a cut-off code.
  EXPECT_THROW(kelvo_app_client::remote::pairing_ui::render_pairing_qr(std::string(4000, 'x')), kelvo_base::Error);
}

}  // namespace
