// The remote-access controller over a fake in-process host and a scripted
// daemon: where the listener binds with a stored pairing, what is
// remembered, rotation, the attached form's "desktop/pairing", and which
// /remote words may open a listener.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/panels/remote_controller.hpp"
#include "kelvo_tui/app/state.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace pairing = kelvo_app_client::remote::pairing;
using kelvo_tui::app::RemotePanelController;
using kelvo_tui::app::remote::RemotePanelSnapshot;

class FakeListener final : public kelvo_tui::app::remote::RemoteListener {
 public:
  FakeListener(std::vector<std::string> urls, std::uint16_t port, std::string preview)
      : urls_(std::move(urls)), port_(port), preview_(std::move(preview)) {}
  std::vector<std::string> connect_urls() const override { return urls_; }
  std::string token_preview() const override { return preview_; }
  std::string pairing_url() const override { return "kelvo://connect?payload=abc"; }
  std::string pair_url() const override { return "http://127.0.0.1:" + std::to_string(port_) + "/pair"; }
  std::uint16_t bound_port() const override { return port_; }
  std::uint64_t connected_clients() const override { return 0; }
  kelvo_base::Task<void> stop() override { co_return; }

 private:
  std::vector<std::string> urls_;
  std::uint16_t port_;
  std::string preview_;
};

class FakeHost final : public kelvo_tui::app::RemoteHost {
 public:
  std::vector<std::string> listens;
  std::vector<std::string> tokens;
  std::set<std::string> occupied;
  std::function<void()> on_listen;

  kelvo_base::Task<std::unique_ptr<kelvo_tui::app::remote::RemoteListener>> listen(
      kelvo_app_client::remote::RemoteServerOptions options) override {
    listens.push_back(options.listen);
    tokens.push_back(options.token.value());
    if (occupied.contains(options.listen)) throw std::system_error(std::make_error_code(std::errc::address_in_use));
    if (on_listen) on_listen();
    const std::string port_text = options.listen.substr(options.listen.rfind(':') + 1);
    const auto port = static_cast<std::uint16_t>(port_text == "0" ? 50123 : std::stoi(port_text));
    const std::string host = options.listen.substr(5, options.listen.rfind(':') - 5);
    std::vector<std::string> urls;
    if (host == "0.0.0.0") {
      urls = {"ws://127.0.0.1:" + std::to_string(port), "ws://192.168.1.5:" + std::to_string(port),
              "ws://100.64.0.1:" + std::to_string(port)};
    } else {
      urls = {"ws://" + host + ":" + std::to_string(port)};
    }
    co_return std::make_unique<FakeListener>(std::move(urls), port, options.token.preview());
  }
};

class RemoteController : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHost>();
    panel_ = RemotePanelController(host_, std::string("demo"));
    panel_.pairing_file = file_;
  }
  void store(std::uint16_t port) { pairing::write_to(file_, {"stored-token-value", port}); }
  template <typename T>
  std::string run_error(kelvo_base::Task<T> task) {
    try {
      runtime_.block_on(std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<no error>";
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path file_ = scratch_.path() / "config" / "remote-pairing.json";
  kelvo_base::Runtime runtime_;
  std::shared_ptr<FakeHost> host_;
  RemotePanelController panel_;
};

TEST_F(RemoteController, AStoredPortIsTriedOnLoopbackFirst) {
  store(4545);
  runtime_.block_on(panel_.start());
  EXPECT_EQ(host_->listens, (std::vector<std::string>{"ws://127.0.0.1:4545"}));
  EXPECT_EQ(host_->tokens.back(), "stored-token-value");
  EXPECT_EQ(panel_.listen, "ws://127.0.0.1:4545");
  const RemotePanelSnapshot snapshot = panel_.snapshot();
  EXPECT_TRUE(snapshot.running);
  EXPECT_EQ(snapshot.token_preview, "stor...alue");
  EXPECT_FALSE(snapshot.tls_warning);
  EXPECT_EQ(pairing::read_from(file_)->port, 4545);
}

TEST_F(RemoteController, ATakenPortFallsBackWithoutForgettingIt) {
  store(4545);
  host_->occupied = {"ws://127.0.0.1:4545"};
  runtime_.block_on(panel_.start());  // asked for: the wide default
  EXPECT_EQ(host_->listens, (std::vector<std::string>{"ws://127.0.0.1:4545", "ws://0.0.0.0:0"}));
  EXPECT_EQ(panel_.listen, "ws://0.0.0.0:0");
  EXPECT_EQ(pairing::read_from(file_)->port, 4545);
  const RemotePanelSnapshot wide = panel_.snapshot();
  EXPECT_EQ(wide.connect_urls, (std::vector<std::string>{"ws://100.64.0.1:50123", "ws://192.168.1.5:50123",
                                                         "ws://127.0.0.1:50123"}));
  EXPECT_EQ(wide.tls_warning, std::string(kelvo_tui::app::remote::kTlsWarning));

  // Unasked, at start-up, the fallback stays on loopback.
  RemotePanelController resumed(host_, std::nullopt);
  resumed.pairing_file = file_;
  host_->listens.clear();
  runtime_.block_on(resumed.resume_stored());
  EXPECT_EQ(host_->listens, (std::vector<std::string>{"ws://127.0.0.1:4545", "ws://127.0.0.1:0"}));
  EXPECT_FALSE(resumed.snapshot().tls_warning);
  EXPECT_EQ(resumed.listen, "ws://0.0.0.0:0");  // an explicit start may still go wide
}

TEST_F(RemoteController, TheHostIsRememberedWithThePort) {
  // An explicit wide start remembers the system's port and the host.
  runtime_.block_on(panel_.start());
  EXPECT_EQ(host_->listens.back(), "ws://0.0.0.0:0");
  EXPECT_EQ(pairing::read_from(file_)->port, 50123);
  EXPECT_EQ(pairing::read_from(file_)->host, "0.0.0.0");
  runtime_.block_on(panel_.stop());

  // The next explicit start binds both again, so a phone paired over the
  // network still reaches it.
  RemotePanelController again(host_, std::nullopt);
  again.pairing_file = file_;
  runtime_.block_on(again.start());
  EXPECT_EQ(host_->listens.back(), "ws://0.0.0.0:50123");
  EXPECT_EQ(again.snapshot().tls_warning, std::string(kelvo_tui::app::remote::kTlsWarning));

  // Unasked, at start-up, the same port on loopback; the host stays
  // remembered for the next explicit start.
  RemotePanelController resumed(host_, std::nullopt);
  resumed.pairing_file = file_;
  runtime_.block_on(resumed.resume_stored());
  EXPECT_EQ(host_->listens.back(), "ws://127.0.0.1:50123");
  EXPECT_EQ(pairing::read_from(file_)->host, "0.0.0.0");
  EXPECT_FALSE(resumed.snapshot().tls_warning);
  // Then asked for, the same controller goes wide again.
  runtime_.block_on(resumed.stop());
  runtime_.block_on(resumed.start());
  EXPECT_EQ(host_->listens.back(), "ws://0.0.0.0:50123");
  EXPECT_EQ(pairing::read_from(file_)->host, "0.0.0.0");

  // A resumed first start, with nothing remembered, keeps no host either.
  RemotePanelController fresh(host_, std::nullopt);
  fresh.pairing_file = scratch_.path() / "fresh" / "remote-pairing.json";
  runtime_.block_on(fresh.resume_stored());
  EXPECT_EQ(host_->listens.back(), "ws://127.0.0.1:0");
  EXPECT_EQ(pairing::read_from(*fresh.pairing_file)->port, 50123);
  EXPECT_EQ(pairing::read_from(*fresh.pairing_file)->host, std::nullopt);

  // A file from before the host was kept starts on loopback, as it did.
  store(4545);
  RemotePanelController older(host_, std::nullopt);
  older.pairing_file = file_;
  runtime_.block_on(older.start());
  EXPECT_EQ(host_->listens.back(), "ws://127.0.0.1:4545");
}

TEST_F(RemoteController, WhatIsRememberedAndWhen) {
  // A fixed address never writes its port.
  store(0);
  panel_.listen = "ws://192.168.1.5:9000";
  runtime_.block_on(panel_.start());
  EXPECT_EQ(pairing::read_from(file_)->port, 0);

  // A first start remembers the system's port; resumed, it binds loopback.
  RemotePanelController fresh(host_, std::nullopt);
  fresh.pairing_file = scratch_.path() / "other" / "remote-pairing.json";
  runtime_.block_on(fresh.resume_stored());
  EXPECT_EQ(host_->listens.back(), "ws://127.0.0.1:0");
  EXPECT_EQ(pairing::read_from(*fresh.pairing_file)->port, 50123);

  // A port that cannot be written leaves the listener running, with a warning line.
  RemotePanelController unwritable(host_, std::nullopt);
  const fs::path folder = scratch_.path() / "gone";
  unwritable.pairing_file = folder / "remote-pairing.json";
  host_->on_listen = [folder] {
    fs::remove_all(folder);
    std::ofstream(folder) << "not a folder";
  };
  runtime_.block_on(unwritable.start());
  EXPECT_TRUE(unwritable.is_running());
  ASSERT_TRUE(unwritable.port_warning);
  const std::vector<std::string> lines = unwritable.panel_lines();
  EXPECT_EQ(lines.front(), "Remote app-server: running");
  EXPECT_TRUE(lines.back().starts_with("Warning: could not remember the pairing port: ")) << lines.back();
}

TEST_F(RemoteController, StopRotateAndNoHost) {
  runtime_.block_on(panel_.stop());  // idle: nothing to stop
  EXPECT_FALSE(panel_.is_running());
  EXPECT_EQ(panel_.panel_lines(), (std::vector<std::string>{
                                      "Remote app-server: stopped",
                                      "Start remote mode to pair a phone or another local client."}));

  store(0);
  runtime_.block_on(panel_.rotate_pairing());
  EXPECT_TRUE(panel_.is_running());
  EXPECT_NE(host_->tokens.back(), "stored-token-value");
  EXPECT_EQ(pairing::read_from(file_)->token, host_->tokens.back());
  runtime_.block_on(panel_.stop());
  EXPECT_FALSE(panel_.is_running());
  EXPECT_FALSE(panel_.token);

  RemotePanelController hostless(nullptr, std::nullopt);
  hostless.pairing_file = file_;
  EXPECT_EQ(run_error(hostless.start()), "Remote pairing is owned by the attached daemon");
  EXPECT_FALSE(hostless.is_running());
}

TEST_F(RemoteController, AnAttachedPanelShowsTheDaemonsAnswers) {
  RemotePanelController tab(nullptr, std::nullopt);
  EXPECT_EQ(run_error(tab.update_attached("status")), "Missing daemon connection");

  auto daemon = std::make_shared<kelvo_tui::testing::ScriptedClient>();
  RemotePanelSnapshot running;
  running.running = true;
  running.connect_urls = {"ws://127.0.0.1:4545"};
  running.token_preview = "abcd...wxyz";
  running.connected_clients = 2;
  daemon->results["desktop/pairing"] = kelvo_base::to_json(running);
  runtime_.block_on(tab.attach(daemon));
  EXPECT_TRUE(tab.attached);
  EXPECT_EQ(daemon->params_of("desktop/pairing"), R"({"action":"status"})");
  EXPECT_EQ(tab.snapshot(), running);
  EXPECT_TRUE(tab.is_running());

  runtime_.block_on(tab.stop());
  EXPECT_EQ(daemon->sent.back().params->get_object().at("action").get_string(), "stop");

  // A failed answer or one that is no snapshot keeps what was shown.
  daemon->results["desktop/pairing"] = kelvo_base::parse_json(R"({"running":"yes"})");
  EXPECT_NE(run_error(tab.start()), "<no error>");
  daemon->errors["desktop/pairing"] = kelvo_protocol::JsonRpcError{-32000, "daemon busy", std::nullopt};
  EXPECT_EQ(run_error(tab.rotate_pairing()), "daemon busy");
  EXPECT_EQ(tab.snapshot(), running);
  EXPECT_EQ(daemon->sent.back().params->get_object().at("action").get_string(), "rotate");
}

// Only a bare /remote or /remote start opens the server to the network;
// asking for the status never does.
TEST_F(RemoteController, OnlyStartingWordsOpenAListener) {
  auto client = kelvo_tui::testing::prompt_client();
  client->results["commands/list"] = kelvo_base::parse_json(R"({"commands":[]})");
  std::unique_ptr<kelvo_tui::app::TuiApp> app = kelvo_tui::testing::start_app(client);
  app->remote_panel = RemotePanelController(host_, std::string("demo"));
  app->remote_panel.pairing_file = file_;
  const auto texts_after = [&](const std::string& typed) {
    const std::size_t before = app->timeline.items().size();
    app->recent_events.clear();
    EXPECT_TRUE(runtime_.block_on(app->run_slash_command(typed))) << typed;
    std::vector<std::string> texts;
    for (std::size_t i = before; i < app->timeline.items().size(); ++i) {
      texts.emplace_back(app->timeline.items()[i].text());
    }
    return texts;
  };
  const std::string stopped = "Remote app-server: stopped\nStart remote mode to pair a phone or another local client.";
  const std::string warning = "Warning: " + std::string(kelvo_tui::app::remote::kTlsWarning);

  EXPECT_EQ(texts_after("/remote status"), std::vector<std::string>{stopped});
  EXPECT_EQ(app->recent_events.back(), "slash command: /remote status");
  EXPECT_TRUE(host_->listens.empty());
  EXPECT_FALSE(fs::exists(file_));  // no pairing made either

  std::vector<std::string> bare = texts_after("/remote");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], warning);  // before the listener starts
  EXPECT_TRUE(bare[1].starts_with("Remote app-server: running\n")) << bare[1];
  EXPECT_TRUE(bare[1].ends_with(warning)) << bare[1];
  EXPECT_EQ(host_->listens, (std::vector<std::string>{"ws://0.0.0.0:0"}));
  EXPECT_EQ(app->recent_events.back(), "slash command: /remote status");

  // Running: neither word starts it again.
  for (const std::string typed : {"/remote", "/remote status"}) {
    std::vector<std::string> lines = texts_after(typed);
    ASSERT_EQ(lines.size(), 1u) << typed;
    EXPECT_TRUE(lines[0].starts_with("Remote app-server: running\n")) << typed;
  }
  EXPECT_EQ(host_->listens.size(), 1u);

  // A loopback listener gets no warning.
  EXPECT_EQ(texts_after("/remote stop"), std::vector<std::string>{stopped});
  app->remote_panel.listen = "ws://127.0.0.1:7070";
  bare = texts_after("/remote");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].starts_with("Remote app-server: running\n")) << bare[0];
  EXPECT_EQ(host_->listens.back(), "ws://127.0.0.1:7070");

  // In a desktop tab the status is the daemon's, read and not started.
  auto daemon = std::make_shared<kelvo_tui::testing::ScriptedClient>();
  daemon->results["desktop/pairing"] = kelvo_base::to_json(RemotePanelSnapshot{});
  app->remote_panel = RemotePanelController(nullptr, std::nullopt);
  app->remote_panel.attached = true;
  app->remote_panel.daemon = daemon;
  EXPECT_EQ(texts_after("/remote status"), std::vector<std::string>{stopped});
  EXPECT_EQ(daemon->params_of("desktop/pairing"), R"({"action":"status"})");
  bare = texts_after("/remote");
  EXPECT_EQ(bare, std::vector<std::string>{stopped});  // the daemon's answer; no warning of ours
  EXPECT_EQ(daemon->sent.back().params->get_object().at("action").get_string(), "start");
}

}  // namespace
