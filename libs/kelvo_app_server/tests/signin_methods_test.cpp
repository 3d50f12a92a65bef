// The sign-in methods: the write-back switch, what status and logout answer
// from the token stores, a SuperGrok device sign-in against a loopback TLS
// fake of the account service, and failures that store nothing.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "kelvo_app_server/handlers/signin_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
namespace si = signin_methods;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

// Builds the three dot-separated parts of a token. Header and payload are base64url encoded, and
// the last part is just the text "sig", since the test that uses it is about a claim in the
// payload.
std::string jwt(std::string_view payload) {
  return kelvo_base::base64url_encode(R"({"alg":"none"})") + "." + kelvo_base::base64url_encode(payload) + ".sig";
}

// The caller owns the returned server. The fixture hands it straight to its unique_ptr member.
FakeModelServer* tls_server(const kelvo_fake_model_server::TestCertificates& certificates) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.certificate_pem = certificates.certificate_pem;
  options.private_key_pem = certificates.private_key_pem;
  return new FakeModelServer(options);
}

// Gives each test its own token folder, a TLS server with scripted answers and a PATH on which
// opening a browser does nothing.
class SignInMethodsTest : public ::testing::Test {
 protected:
  SignInMethodsTest()
      : certificates_(kelvo_fake_model_server::make_test_certificates({"localhost"})), server_(tls_server(certificates_)) {
    fs::create_directories(temp_.path() / "bin");
    const auto opener = temp_.path() / "bin" / "xdg-open";
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before anything can run it.
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    // Sets the execute bit. Without it the PATH search would pass over the script and could find a
    // real opener.
    fs::permissions(opener, fs::perms::owner_all);
  }
  // Each call builds new settings, but they point at the same folder and message stream. A sign-in
  // through one is therefore visible to a status call through the next. The pointers are valid as
  // long as the fixture lives.
  si::SignInSettings settings(bool write_back = true) {
    si::SignInSettings s;
    s.write_back = write_back;
    s.codex.auth_dir = temp_.path() / "auth";
    s.codex.messages = &messages_;
    s.supergrok.issuer = server_->base_url();
    s.supergrok.domain = "127.0.0.1";
    kelvo_http_kit::HttpClientOptions client;
    // The fake's certificate comes from a test authority no system store knows, so the TLS
    // handshake depends on this root.
    client.extra_root_certificates_pem = certificates_.ca_pem;
    // A proxy set in the environment would otherwise catch requests meant for the loopback server.
    client.use_env_proxy = false;
    s.supergrok.client = kelvo_http_kit::HttpClient::create(client);
    s.supergrok.auth_dir = temp_.path() / "auth";
    s.supergrok.messages = &messages_;
    // Waiting between polls returns at once, so a pending sign-in costs the test no real time.
    s.supergrok.sleep = [](std::chrono::seconds) -> kelvo_base::Task<void> { co_return; };
    // The clock stands still, so time measured by it can't run out between two polls.
    s.supergrok.now_millis = [] { return std::int64_t{1'000'000}; };
    return s;
  }
  // Flattens either outcome to one string that a test can compare: JSON text for a result, "error:
  // " plus the message for a failure. Each failure is also checked for its code and for details
  // that repeat the message.
  std::string run(kelvo_base::Task<MethodOutcome> task) {
    MethodOutcome outcome = loop_.block_on(std::move(task));
    if (auto* error = std::get_if<JsonRpcError>(&outcome)) {
      EXPECT_EQ(error->code, -32000) << error->message;
      EXPECT_TRUE(error->data && error->data->at("details").get_string() == error->message) << error->message;
      return "error: " + error->message;
    }
    return kelvo_base::to_json_string(std::get<Json>(outcome));
  }
  // Answers are used up in the order they are queued, so a test must queue them in the order the
  // sign-in sends its requests.
  void enqueue(std::uint16_t status, std::string body) { server_->enqueue(ScriptedResponse::text(status, std::move(body))); }
  // Built when called, because the base URL is known only once the server is running.
  std::string discovery() {
    const std::string base = server_->base_url();
    return R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base + R"(/oauth2/auth","token_endpoint":")" +
           base + R"(/oauth2/token","device_authorization_endpoint":")" + base + R"(/oauth2/device"})";
  }

  // Members are constructed in this order, and later ones use earlier ones: path_ needs temp_, and
  // server_ needs certificates_.
  TempDir temp_;
  // The stub folder stands first so its opener wins, and the system folders stay for the shell
  // that runs it.
  ScopedEnv path_{"PATH", (temp_.path() / "bin").string() + ":/usr/bin:/bin"};
  kelvo_fake_model_server::TestCertificates certificates_;
  std::unique_ptr<FakeModelServer> server_;
  kelvo_base::Runtime loop_;
  std::ostringstream messages_;
};

TEST_F(SignInMethodsTest, LoginAndLogoutRefuseWhileWriteBackIsOff) {
  const std::string codex = "error: codex auth persistence is disabled for this app-server";
  const std::string grok = "error: supergrok auth persistence is disabled for this app-server";
  EXPECT_EQ(run(si::codex_login(settings(false))), codex);
  EXPECT_EQ(run(si::codex_logout(settings(false))), codex);
  EXPECT_EQ(run(si::supergrok_login(settings(false))), grok);
  EXPECT_EQ(run(si::supergrok_logout(settings(false))), grok);
  // The refusal comes before any network traffic, so not even the discovery document was asked
  // for.
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_TRUE(messages_.str().empty());  // no sign-in address was printed
  // Status does not look at the switch.
  EXPECT_EQ(run(si::codex_status(settings(false))), R"({"signed_in":false,"account_id":null})");
}

TEST_F(SignInMethodsTest, StatusTrimsTheAccountAndLogoutForgetsIt) {
  kelvo_codex_auth::Tokens tokens;
  tokens.refresh = "rt";
  tokens.access = "at";
  tokens.account_id = "   ";
  // Saved in the folder that settings() names, so status finds the tokens without a login.
  kelvo_codex_auth::Store(temp_.path() / "auth").save(tokens);
  // An account id of blanks counts as none, yet the user is signed in: the stored tokens decide
  // that, not the id.
  EXPECT_EQ(run(si::codex_status(settings())), R"({"signed_in":true,"account_id":null})");
  tokens.account_id = " acct-1 ";
  kelvo_codex_auth::Store(temp_.path() / "auth").save(tokens);
  EXPECT_EQ(run(si::codex_status(settings())), R"({"signed_in":true,"account_id":"acct-1"})");
  EXPECT_EQ(run(si::codex_logout(settings())), R"({"signed_in":false,"account_id":null})");
  EXPECT_EQ(run(si::codex_status(settings())), R"({"signed_in":false,"account_id":null})");
  EXPECT_EQ(run(si::codex_logout(settings())), R"({"signed_in":false,"account_id":null})");  // nothing stored
  EXPECT_EQ(run(si::supergrok_logout(settings())), R"({"signed_in":false,"account_id":null})");
}

TEST_F(SignInMethodsTest, DeviceSignInAnswersTheEmailAndAFailureStoresNothing) {
  // One attempt takes three kinds of answer in turn: discovery, the device code, then the token
  // poll. Here the poll is denied, which ends the attempt.
  enqueue(200, discovery());
  enqueue(200, R"({"device_code":"d","user_code":"U-1","verification_uri":"https://x/v","expires_in":60,"interval":0})");
  enqueue(400, R"({"error":"access_denied"})");
  EXPECT_EQ(run(si::supergrok_login(settings())), "error: supergrok device sign-in error: access_denied");
  EXPECT_FALSE(fs::exists(temp_.path() / "auth" / "supergrok.json"));

  // The second attempt fetches the discovery document anew, so it has to be queued again.
  enqueue(200, discovery());
  enqueue(200, R"({"device_code":"d","user_code":"U-2","verification_uri":"https://x/v","expires_in":60,"interval":0})");
  // A pending answer is no failure but leads to another poll, which gets the tokens queued next.
  enqueue(400, R"({"error":"authorization_pending"})");
  // The email claim has a blank on either side, and the answer is expected without them.
  enqueue(200, R"({"access_token":"at","refresh_token":"rt","id_token":")" + jwt(R"({"email":" me@x.ai "})") +
                   R"(","expires_in":3600})");
  EXPECT_EQ(run(si::supergrok_login(settings())), R"({"signed_in":true,"account_id":"me@x.ai"})");
  EXPECT_TRUE(fs::exists(temp_.path() / "auth" / "supergrok.json"));
  EXPECT_EQ(run(si::supergrok_status(settings())), R"({"signed_in":true,"account_id":"me@x.ai"})");
  EXPECT_NE(messages_.str().find("User code: U-2\n"), std::string::npos) << messages_.str();
}

TEST_F(SignInMethodsTest, CodexLoginOnABusyPortSaysWhoToStop) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the constructor already binds and listens. The
  // port stays taken while this object lives, with no need to run the io_context.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto s = settings();
  s.codex.port = busy.local_endpoint().port();
  const std::string port = std::to_string(s.codex.port);
  // Has to fail at the bind. Nobody would complete the browser step, so a login that got further
  // would have nothing to end it.
  const std::string answer = run(si::codex_login(s));
  EXPECT_TRUE(answer.starts_with("error: Port " + port + " is already in use by another process.\n")) << answer;
  EXPECT_NE(answer.find("lsof -t -i :" + port + " | xargs kill -9"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(temp_.path() / "auth" / "codex.json"));
}

}  // namespace
}  // namespace kelvo_app_server::testing
