/*
 * Runs the callback listener, the browser launcher and the whole login against loopback sockets,
 * small shell scripts and a scripted token server. In the listener tests the wait is a coroutine
 * on the Runtime while a plain thread plays the browser with blocking socket calls; that thread is
 * joined before its results are read. In the login tests a fake xdg-open found through PATH
 * receives the authorize URL and comes back to the callback, and the request recorded by the token
 * server shows what login sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_codex_auth/kelvo_codex_auth.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "test_support.hpp"

namespace kelvo_codex_auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using testing::ScopedEnv;
using testing::TempDir;

// Sends one request to 127.0.0.1:port and returns the whole answer.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Given back as text so that a test can expect it: this is how a closed listener is
    // recognised.
    return "connect failed";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[1024];
  // Reads until the other side closes the connection, so the loop would hang on a server that kept
  // it open.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// The same request written in `pieces`, a moment apart, as a slow browser
// sends it; the whole answer, or "reset" when the connection was reset.
std::string http_get_in_pieces(std::uint16_t port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  bool reset = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause lets each piece arrive on its own instead of being merged with the next one.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without MSG_NOSIGNAL, sending on a connection the server has closed would raise SIGPIPE and
    // end the test process.
    if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) reset = true;
  }
  std::string answer;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  // A server that closes while input is still unread makes the kernel reset the connection. That
  // shows as a failed read, possibly after part of the answer has come, so it overrides the text
  // collected so far.
  if (n < 0) reset = true;
  ::close(fd);
  return reset ? "reset" : answer;
}

// One of the two is filled: the result when the wait returns, the error text when binding or
// waiting throws.
struct WaitOutcome {
  std::optional<CallbackResult> result;
  std::string error;
};

// The sign-in's own state is "xyz".
kelvo_base::Task<WaitOutcome> bind_and_wait(std::chrono::milliseconds timeout, std::uint16_t* port,
                                            std::function<void(std::uint16_t)> client) {
  WaitOutcome out;
  // Declared outside the try so that it is joined on the error path too; destroying a thread that
  // is still joinable terminates the program.
  std::thread peer;
  try {
    auto listener = CallbackListener::bind(co_await boost::asio::this_coro::executor, 0);
    *port = listener->port();
    // The client starts after the bind because it needs the port the system has picked.
    if (client) peer = std::thread(client, listener->port());
    auto waiting = listener->wait(timeout, "xyz");
    out.result = co_await std::move(waiting);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  // The join also orders the client's writes to the captured strings before the test reads them.
  if (peer.joinable()) peer.join();
  co_return out;
}

TEST(CallbackListenerTest, IgnoresStrayRequestsAndReturnsTheCode) {
  kelvo_base::Runtime runtime;
  std::uint16_t port = 0;
  std::string stray, answer;
  // The stray request is sent and answered first, so the listener must go on accepting after a
  // 404.
  auto out = runtime.block_on(bind_and_wait(std::chrono::seconds(20), &port, [&](std::uint16_t p) {
    stray = http_get(p, "/favicon.ico");
    answer = http_get(p, "/auth/callback?code=abc&state=xyz");
  }));
  // An assertion and not an expectation: result is dereferenced next and is empty after an error.
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.result->code, "abc");
  EXPECT_EQ(out.result->state, "xyz");
  EXPECT_THAT(stray, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(answer, callback_answer("Connected to Codex. You can close this tab."));
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 43\r\n"
            "Connection: close\r\n\r\nConnected to Codex. You can close this tab.");
  // The listener is closed once it has answered.
  EXPECT_EQ(http_get(port, "/auth/callback?code=late"), "connect failed");
}

TEST(CallbackListenerTest, ARequestSentInPiecesIsReadToTheEndOfItsHead) {
  kelvo_base::Runtime runtime;
  std::uint16_t port = 0;
  std::string answer;
  auto out = runtime.block_on(bind_and_wait(std::chrono::seconds(20), &port, [&](std::uint16_t p) {
    // The breaks fall inside the code ("ab", then "c") and before the closing blank line, so
    // neither the first read nor the first complete line may be taken for the whole request.
    answer = http_get_in_pieces(p, {"GET /auth/callback?code=ab", "c&state=xyz HTTP/1.1\r\n", "Host: localhost\r\n",
                                    "\r\n"});
  }));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.result->code, "abc");
  EXPECT_EQ(out.result->state, "xyz");
  EXPECT_EQ(answer, callback_answer("Connected to Codex. You can close this tab."));
}

// Any page the user has open can send the browser to the callback (an
// <img> is enough): a callback without the sign-in's state is answered and
// ignored, and the real redirect after it still signs in.
TEST(CallbackListenerTest, ACallbackOfAnotherStateIsIgnoredUntilTheRealOne) {
  kelvo_base::Runtime runtime;
  std::uint16_t port = 0;
  std::vector<std::string> forged;
  std::string answer;
  auto out = runtime.block_on(bind_and_wait(std::chrono::seconds(20), &port, [&](std::uint16_t p) {
    // The targets carry a different state, none, an empty one, one that is a letter too long
    // ("xyzz"), no parameters at all, and a mere prefix ("xy"), so nothing short of equality with
    // "xyz" gets through.
    for (const char* target : {"/auth/callback?code=x&state=y", "/auth/callback?code=x", "/auth/callback?code=x&state=",
                               "/auth/callback?code=x&state=xyzz", "/auth/callback", "/auth/callback?state=xy"}) {
      forged.push_back(http_get(p, target));
    }
    answer = http_get(p, "/auth/callback?code=abc&state=xyz");
  }));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.result->code, "abc");
  EXPECT_EQ(out.result->state, "xyz");
  // The same reply for each of them tells the sender nothing about how close its state was.
  for (const std::string& reply : forged) EXPECT_EQ(reply, foreign_callback_answer());
  EXPECT_THAT(foreign_callback_answer(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(answer, callback_answer("Connected to Codex. You can close this tab."));
  // Forged callbacks alone never end the wait but at its time-out.
  auto alone = runtime.block_on(bind_and_wait(std::chrono::milliseconds(300), &port, [&](std::uint16_t p) {
    // The wait lasts 300 ms, time enough to answer this one request and then run out.
    EXPECT_EQ(http_get(p, "/auth/callback?code=x&state=y"), foreign_callback_answer());
  }));
  EXPECT_EQ(alone.error, "timed out waiting for the sign-in callback");
}

TEST(CallbackListenerTest, ACallbackWithoutACodeFails) {
  kelvo_base::Runtime runtime;
  // An absent code and an empty one are treated alike. Because the state is right, the callback is
  // not ignored like a foreign one but ends the wait with an error.
  for (const char* target : {"/auth/callback?state=xyz", "/auth/callback?code=&state=xyz"}) {
    std::uint16_t port = 0;
    std::string answer;
    auto out = runtime.block_on(bind_and_wait(std::chrono::seconds(20), &port,
                                              [&](std::uint16_t p) { answer = http_get(p, target); }));
    EXPECT_EQ(out.error, "missing authorization code") << target;
    // The browser still gets a complete page, so the user sees the failure there as well.
    EXPECT_EQ(answer, callback_answer("Codex sign-in failed.")) << target;
  }
}

TEST(CallbackListenerTest, GivesUpAfterItsTimeOutAndReportsABusyPort) {
  kelvo_base::Runtime runtime;
  std::uint16_t port = 0;
  // With no client there is nothing to answer, so a short wait is enough.
  auto out = runtime.block_on(bind_and_wait(std::chrono::milliseconds(30), &port, nullptr));
  EXPECT_EQ(out.error, "timed out waiting for the sign-in callback");

  auto busy = runtime.block_on([]() -> kelvo_base::Task<std::string> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Stays alive until the coroutine returns, so its port is still taken during the second bind.
    auto first = CallbackListener::bind(executor, 0);
    try {
      (void)CallbackListener::bind(executor, first->port());
    } catch (const PortInUse& e) {
      co_return e.port() == first->port() ? "busy" : "wrong port";
    }
    co_return "bound twice";
  }());
  EXPECT_EQ(busy, "busy");
}

// The inner braces close the stream before the script is made executable and run; Linux refuses to
// execute a file that is still open for writing.
void write_script(const std::filesystem::path& path, const std::string& text) {
  { std::ofstream(path) << text; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(BrowserTest, TriesEveryProgramAndListsTheFailures) {
  kelvo_base::Runtime runtime;
  TempDir temp;
  // PATH holds just the temporary folder, so the scripts written here decide which programs exist.
  ScopedEnv path("PATH", temp.path().string());
  ScopedEnv distro("WSL_DISTRO_NAME", std::nullopt);
  {
    ScopedEnv wsl("WSL_INTEROP", "/run/WSL/1_interop");
    // WSL_INTEROP alone is enough to select the longer list, since WSL_DISTRO_NAME is unset above.
    EXPECT_EQ(browser::browser_programs(), (std::vector<std::string>{"wslview", "explorer.exe", "xdg-open"}));
    // One program runs and exits with 3 while the other two are missing, so the message must show
    // both kinds of failure, in the order of the attempts.
    write_script(temp.path() / "explorer.exe", "#!/bin/sh\nexit 3\n");
    try {
      runtime.block_on(browser::open_browser("https://example.invalid/"));
      FAIL();
    } catch (const std::exception& e) {
      const std::string message = e.what();
      EXPECT_THAT(message, StartsWith("failed to open browser: wslview failed: "));
      EXPECT_THAT(message, HasSubstr("; explorer.exe exited with exit status: 3; xdg-open failed: "));
    }
  }
  ScopedEnv wsl("WSL_INTEROP", std::nullopt);
  EXPECT_EQ(browser::browser_programs(), std::vector<std::string>{"xdg-open"});
  // Stores its argument beside the script. The echo is built into the shell, so it works although
  // PATH has no system folders.
  write_script(temp.path() / "xdg-open", "#!/bin/sh\necho \"$1\" > \"$0.url\"\n");
  runtime.block_on(browser::open_browser("https://example.invalid/x"));
  // Reading the file straight away relies on open_browser having waited for the script to exit.
  EXPECT_EQ(kelvo_base::read_file(temp.path() / "xdg-open.url"), "https://example.invalid/x\n");
}

// A stand-in for the browser: it reads the callback port and the state from
// the authorize URL and, in the background (as a real browser would), first
// asks the listener for a stray path, with FORGED_STATE set sends the
// callback another page would send, and then comes back to the callback.
constexpr const char* kFakeBrowser = R"(#!/bin/bash
exec 2>>"$0.log"
set -x
url="$1"
echo "$url" > "$0.url"
state="${url##*&state=}"; state="${state%%&*}"
port="${url##*localhost%3A}"; port="${port%%\%2F*}"
(
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf 'GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n' >&3
  cat <&3 >/dev/null
  if [ -n "$FORGED_STATE" ]; then
    exec 3<>/dev/tcp/127.0.0.1/$port
    printf 'GET /auth/callback?code=forged&state=%s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$FORGED_STATE" >&3
    cat <&3 > "$0.forged"
  fi
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf 'GET /auth/callback?code=the%%20code&state=%s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$state" >&3
  cat <&3 > "$0.answer"
) </dev/null >/dev/null &
exit 0
)";

// Each test gets its own folder, token server and fake browser. The constructor body runs after
// the members are built, so temp already exists when the script is written into its bin folder.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    std::filesystem::create_directories(temp.path() / "bin");
    write_script(temp.path() / "bin" / "xdg-open", kFakeBrowser);
  }
  LoginOptions options() {
    LoginOptions o;
    o.issuer = server.base_url();
    // Port 0 takes any free port, so the tests do not depend on 1455 being available; the fake
    // browser reads the real one from the URL.
    o.port = 0;
    o.callback_timeout = std::chrono::seconds(30);
    o.auth_dir = temp.path() / "auth";
    o.messages = &messages;
    return o;
  }
  // Gives back the error text, or an empty string on success with the tokens left in the fixture,
  // so a test can compare either outcome in one line.
  std::string run() {
    try {
      tokens = runtime.block_on(login(options()));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // What the login said and what the fake browser traced, for a failure.
  std::string diagnostics() {
    std::string log;
    // The script sends its standard error, with the shell's trace, to this file. If the browser
    // never ran, the stream fails to open and the trace is empty.
    std::ifstream in(temp.path() / "bin" / "xdg-open.log");
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return "login messages:\n" + messages.str() + "browser trace:\n" + log;
  }
  // Must stay declared before path, whose initialiser uses it.
  TempDir temp;
  // The fake xdg-open is found first; the system folders stay because the script runs cat by name.
  ScopedEnv path{"PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin"};
  // With both WSL variables unset, xdg-open is the one program tried, even when the tests run
  // under WSL.
  ScopedEnv wsl1{"WSL_DISTRO_NAME", std::nullopt};
  ScopedEnv wsl2{"WSL_INTEROP", std::nullopt};
  kelvo_base::Runtime runtime;
  FakeModelServer server;
  std::ostringstream messages;
  Tokens tokens;
};

TEST_F(LoginTest, SignsInEndToEnd) {
  // The answer below has no account_id field, so "acc-1" can come just from the claims inside this
  // token.
  const std::string access = testing::jwt(R"({"chatgpt_account_id":"acc-1"})");
  server.enqueue(ScriptedResponse::text(
      200, R"({"access_token":")" + access + R"(","refresh_token":"rt-1","token_type":"Bearer","expires_in":7200})"));
  ASSERT_EQ(run(), "") << diagnostics();
  EXPECT_EQ(tokens.access, access);
  EXPECT_EQ(tokens.refresh, "rt-1");
  EXPECT_EQ(tokens.account_id, "acc-1");
  EXPECT_EQ(Store(temp.path() / "auth").load(), tokens);

  const std::string url = kelvo_base::read_file(temp.path() / "bin" / "xdg-open.url");
  // The script's echo ended the file with a line feed, so url already includes the one that closes
  // the message.
  EXPECT_EQ(messages.str(), "Codex sign-in URL: " + url);
  // That line feed stays on the last parameter, originator, which is not looked at here.
  const std::string query = url.substr(url.find('?') + 1);
  const std::string redirect = query_param(query, "redirect_uri").value();
  EXPECT_THAT(redirect, ::testing::MatchesRegex("http://localhost:[0-9]+/auth/callback"));
  EXPECT_EQ(kelvo_base::read_file(temp.path() / "bin" / "xdg-open.answer"),
            callback_answer("Connected to Codex. You can close this tab."));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/oauth/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // The callback carried "the%20code", which is decoded on arrival and encoded again for the form
  // body. The verifier comes last, so everything after this prefix is the verifier.
  const std::string prefix = "grant_type=authorization_code&code=the%20code&redirect_uri=" + percent_encode(redirect) +
                             "&client_id=app_EMoamEEZ73f0CkXaXp7hrann&code_verifier=";
  ASSERT_THAT(requests[0].body, StartsWith(prefix));
  const std::string verifier = requests[0].body.substr(prefix.size());
  EXPECT_EQ(verifier.size(), 43u);
  // Recomputes the challenge from the verifier that was sent, the same comparison an account
  // service makes, which proves that the two requests belong together.
  EXPECT_EQ(query_param(query, "code_challenge"), code_challenge(verifier));
}

TEST_F(LoginTest, FailuresLeaveNoTokensAndQuoteNoSecret) {
  server.enqueue(ScriptedResponse::text(400, R"({"error":"invalid_grant","refresh_token":"leaked"})"));
  // The service's answer is quoted so that the user can see the reason, but the token value in it
  // must appear redacted.
  EXPECT_EQ(run(), R"(codex token request failed: 400 Bad Request {"error":"invalid_grant","refresh_token":"[redacted]"})")
      << diagnostics();
  EXPECT_FALSE(Store(temp.path() / "auth").has_tokens());
}

// A callback of another page before the browser's own redirect neither ends
// the sign-in nor has its code exchanged: the real redirect completes it.
TEST_F(LoginTest, AForgedCallbackFirstLeavesTheSignInToTheRealRedirect) {
  server.enqueue(ScriptedResponse::text(200, R"({"access_token":")" + testing::jwt(R"({"chatgpt_account_id":"a"})") +
                                                 R"(","refresh_token":"rt-2","expires_in":60})"));
  // The fake browser inherits this variable and sends a callback with the state "y" before the
  // real one.
  const ScopedEnv forged("FORGED_STATE", "y");
  ASSERT_EQ(run(), "") << diagnostics();
  EXPECT_EQ(tokens.refresh, "rt-2");
  // The forged request got the refusal page while login kept waiting for the redirect with its own
  // state.
  EXPECT_EQ(kelvo_base::read_file(temp.path() / "bin" / "xdg-open.forged"), foreign_callback_answer());
  EXPECT_EQ(kelvo_base::read_file(temp.path() / "bin" / "xdg-open.answer"),
            callback_answer("Connected to Codex. You can close this tab."));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, HasSubstr("&code=the%20code&"));  // the forged code was never exchanged
}

}  // namespace
}  // namespace kelvo_codex_auth
