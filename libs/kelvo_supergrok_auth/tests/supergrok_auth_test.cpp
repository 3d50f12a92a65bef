/*
 * Exercises the sign-in library in two layers. The validation and token tests call plain functions
 * directly, while the fixture tests run the coroutines on a runtime against a loopback TLS server.
 * A fixture test queues scripted responses in the order the library will ask for them, runs a
 * flow, then checks the result, the recorded requests and the token file. A flow that reaches the
 * network asks for discovery first, so that document is queued ahead of the other answers. Clock
 * and sleep are replaced through the options, so polling and expiry need no real waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_supergrok_auth/kelvo_supergrok_auth.hpp"
#include "test_support.hpp"

namespace kelvo_supergrok_auth {
namespace {

using ::testing::HasSubstr;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using testing::ScopedEnv;
using testing::TempDir;

// Turns an outcome into text so that one comparison covers both success and the exact message: an
// empty result means `fn` returned without throwing. Something thrown that is not a std::exception
// passes through to the test framework.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SuperGrokValidation, Endpoints) {
  struct Case {
    std::string_view url, want;
  };
  // The host must be the domain itself or end in a dot plus the domain: evilx.ai ends in the same
  // letters but has no dot there, and x.ai.evil.com only starts with it. Case is ignored.
  const Case cases[] = {
      {"https://x.ai/oauth/token", ""},
      {"https://auth.x.ai/oauth/token", ""},
      {"https://AUTH.X.AI/t", ""},
      {"https://evilx.ai/oauth/token", "supergrok oauth endpoint must be hosted on x.ai"},
      {"https://x.ai.evil.com/t", "supergrok oauth endpoint must be hosted on x.ai"},
      {"http://auth.x.ai/oauth/token", "supergrok oauth endpoint must use https"},
      {"https:///nohost", "supergrok oauth endpoint must be hosted on x.ai"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { validate_xai_https_endpoint(c.url); }), c.want) << c.url;
  // Only the presence of an error is required here, not its wording.
  EXPECT_NE(error_of([] { validate_xai_https_endpoint("not a url"); }), "");

  // The trailing slash alone is enough for a mismatch, since the issuer is compared exactly. The
  // absent device endpoint is no error, as the next check shows.
  DiscoveryDocument document{"https://auth.x.ai/", "https://auth.x.ai/a", "https://auth.x.ai/t", std::nullopt};
  EXPECT_EQ(error_of([&] { validate_discovery(document); }), "supergrok discovery issuer mismatch");
  document.issuer = "https://auth.x.ai";
  EXPECT_EQ(error_of([&] { validate_discovery(document); }), "");
  // The device endpoint is optional, but once present it must pass the same rules as the others.
  document.device_authorization_endpoint = "http://auth.x.ai/device";
  EXPECT_EQ(error_of([&] { validate_discovery(document); }), "supergrok oauth endpoint must use https");
}

// A stand-in account service: its host becomes the domain every endpoint
// must belong to, https still required.
TEST(SuperGrokValidation, TheServiceFromTheEnvironment) {
  {
    // The default options read the environment when they are constructed, so the override has to
    // be in place first. The inner scope ends this one before the next begins.
    ScopedEnv unset("KELVO_SUPERGROK_AUTH_URL", std::nullopt);
    EXPECT_EQ(AuthOptions{}.issuer, kIssuer);
    EXPECT_EQ(AuthOptions{}.domain, kDomain);
  }
  // Spaces around the value and the final slash are dropped. The issuer keeps its case and port,
  // while the domain is the host alone, in lower case.
  ScopedEnv set("KELVO_SUPERGROK_AUTH_URL", " https://Auth.Example.Test:8443/ ");
  const AuthOptions options;
  EXPECT_EQ(options.issuer, "https://Auth.Example.Test:8443");
  EXPECT_EQ(options.domain, "auth.example.test");
  EXPECT_EQ(error_of([&] { validate_xai_https_endpoint("https://auth.example.test:8443/t", options.domain); }), "");
  EXPECT_EQ(error_of([&] { validate_xai_https_endpoint("https://auth.x.ai/t", options.domain); }),
            "supergrok oauth endpoint must be hosted on auth.example.test");
  // Replaces the override above while `options` keeps the values it was built with. A value that
  // does not parse gives no fallback to the default domain, so auth.x.ai is refused.
  ScopedEnv broken("KELVO_SUPERGROK_AUTH_URL", "not a url");
  EXPECT_EQ(issuer_domain(), "");
  EXPECT_EQ(error_of([] { validate_xai_https_endpoint("https://auth.x.ai/t", issuer_domain()); }),
            "supergrok oauth endpoint must be hosted on ");
}

TEST(SuperGrokTokens, FromTokenResponse) {
  TokenResponse r;
  r.access_token = " at ";
  // An e-mail of nothing but spaces is trimmed away and counts as absent.
  r.id_token = testing::jwt(R"({"email":"   "})");
  Tokens t = tokens_from_response(r, 1000);
  EXPECT_EQ(t.access, "at");
  EXPECT_EQ(t.email, "");
  // Without expires_in the token is taken to last one hour: 1,000 + 3,600,000 = 3,601,000 ms.
  EXPECT_EQ(t.expires, 1000 + 3'600'000);
  EXPECT_EQ(t.type, "oauth");
  r.id_token = testing::jwt(R"({"email":" me@x.ai "})");
  // The response counts in seconds and the stored expiry in milliseconds, so 60 becomes 60,000
  // from a clock of 0.
  r.expires_in = 60;
  t = tokens_from_response(r, 0);
  EXPECT_EQ(t.email, "me@x.ai");
  EXPECT_EQ(t.expires, 60'000);
  r.access_token = "";
  EXPECT_EQ(error_of([&] { (void)tokens_from_response(r, 0); }), "supergrok token response missing access_token");
  // The JSON is cut short, so the redaction has to work on text that cannot be parsed.
  const std::string bad = error_of([] { (void)parse_token_response(R"({"access_token":"sekrit",)"); });
  EXPECT_THAT(bad, ::testing::StartsWith("supergrok token response was not valid JSON: "));
  EXPECT_THAT(bad, HasSubstr(R"(; body: {"access_token":"[redacted]",)"));
}

// The xAI account service over loopback TLS with a test CA: the endpoints
// are https and on the "domain" 127.0.0.1.
class SuperGrokFlowTest : public ::testing::Test {
 protected:
  // Runs from the constructor's initialiser list, so it takes the certificates as an argument and
  // uses no other member. The `server` member takes ownership of the returned pointer.
  static FakeModelServer* make_server(const kelvo_fake_model_server::TestCertificates& certificates) {
    kelvo_fake_model_server::FakeServerOptions options;
    options.certificate_pem = certificates.certificate_pem;
    options.private_key_pem = certificates.private_key_pem;
    return new FakeModelServer(options);
  }
  SuperGrokFlowTest() : certificates(kelvo_fake_model_server::make_test_certificates({"localhost"})),
                        server(make_server(certificates)) {
    std::filesystem::create_directories(temp.path() / "bin");
    // A fake browser opener that appends its first argument to a file beside itself, named after
    // it with ".urls" added. The stream sits in its own block so that the script is written out
    // and closed before anything runs it.
    const auto opener = temp.path() / "bin" / "xdg-open";
    { std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> \"$0.urls\"\n"; }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }
  // Builds a fresh client and option set on each call, all pointing at the same server, folder,
  // message stream and clock. The result refers to the fixture and must not outlive it.
  AuthOptions options() {
    AuthOptions o;
    o.issuer = server->base_url();
    o.domain = "127.0.0.1";
    kelvo_http_kit::HttpClientOptions client;
    client.extra_root_certificates_pem = certificates.ca_pem;
    // A proxy set in the developer's environment must not catch the loopback requests.
    client.use_env_proxy = false;
    o.client = kelvo_http_kit::HttpClient::create(client);
    o.auth_dir = temp.path() / "auth";
    o.messages = &messages;
    // Notes the requested wait and finishes at once, without moving `now`. The captured `this`
    // lives in the lambda object, which must therefore outlive the task it returns.
    o.sleep = [this](std::chrono::seconds s) -> kelvo_base::Task<void> {
      sleeps.push_back(s.count());
      co_return;
    };
    o.now_millis = [this] { return now; };
    return o;
  }
  // The issuer has to equal the one in options(), so both come from the server's base URL. The
  // closing brace is added last to leave room for the optional device endpoint.
  std::string discovery(bool device = true) {
    const std::string base = server->base_url();
    std::string text = R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base +
                       R"(/oauth2/auth","token_endpoint":")" + base + R"(/oauth2/token")";
    if (device) text += R"(,"device_authorization_endpoint":")" + base + R"(/oauth2/device")";
    return text + "}";
  }
  void enqueue_json(std::uint16_t status, std::string body) { server->enqueue(ScriptedResponse::text(status, std::move(body))); }
  // Returns the error text, or an empty string on success. After a failure `signed_in` still holds
  // the result of the last successful sign-in.
  std::string sign_in() {
    try {
      signed_in = runtime.block_on(device_flow(options()));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Both "no usable token" and a thrown error come back as nullopt; pass `error` to tell them
  // apart.
  std::optional<std::string> token(std::string* error = nullptr) {
    try {
      return runtime.block_on(access_token(options()));
    } catch (const std::exception& e) {
      if (error != nullptr) *error = e.what();
      return std::nullopt;
    }
  }
  // Writes to the folder that options() names, as an earlier sign-in would have. `expires` is an
  // absolute time in milliseconds.
  void store_tokens(std::string refresh, std::string access, std::int64_t expires) {
    Tokens t;
    t.refresh = std::move(refresh);
    t.access = std::move(access);
    t.expires = expires;
    t.email = "old@x.ai";
    Store(temp.path() / "auth").save(t);
  }

  // Members are built in this order: `path` needs `temp`, and `server` needs `certificates`, so
  // these must not be rearranged.
  TempDir temp;
  ScopedEnv path{"PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin"};
  // WSL sets these two variables; clearing them gives the tests the same environment there as on
  // plain Linux.
  ScopedEnv wsl1{"WSL_DISTRO_NAME", std::nullopt};
  ScopedEnv wsl2{"WSL_INTEROP", std::nullopt};
  kelvo_fake_model_server::TestCertificates certificates;
  std::unique_ptr<FakeModelServer> server;
  kelvo_base::Runtime runtime;
  std::ostringstream messages;
  std::vector<std::int64_t> sleeps;
  std::int64_t now = 1'000'000;
  Tokens signed_in;
};

TEST_F(SuperGrokFlowTest, DeviceSignInPollsUntilTheTokensCome) {
  enqueue_json(200, discovery());
  enqueue_json(200, R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://x/verify",)"
                    R"("verification_uri_complete":"https://x/verify?code=ABCD","expires_in":600,"interval":45})");
  for (int i = 0; i < 4; ++i) enqueue_json(400, R"({"error":"slow_down"})");
  enqueue_json(400, R"({"error":"authorization_pending"})");
  enqueue_json(200, R"({"access_token":"at-1","refresh_token":"rt-1","id_token":")" +
                        testing::jwt(R"({"email":"me@x.ai"})") + R"(","expires_in":3600})");
  ASSERT_EQ(sign_in(), "");
  // The first poll goes out without a wait. Each slow_down adds 5 seconds up to a limit of 60, so
  // 45 gives 50, 55, 60, 60, and the pending answer waits the current 60 again.
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{50, 55, 60, 60, 60}));
  EXPECT_EQ(signed_in.email, "me@x.ai");
  EXPECT_EQ(signed_in.expires, now + 3'600'000);
  EXPECT_EQ(Store(temp.path() / "auth").load(), signed_in);
  EXPECT_EQ(testing::mode_of(temp.path() / "auth" / "supergrok.json"), 0600u);
  EXPECT_EQ(testing::mode_of(temp.path() / "auth"), 0700u);
  EXPECT_EQ(messages.str(), "SuperGrok device sign-in\nUser code: ABCD-EFGH\nOpen: https://x/verify?code=ABCD\n");
  EXPECT_EQ(kelvo_base::read_file(temp.path() / "bin" / "xdg-open.urls"), "https://x/verify?code=ABCD\n");

  const auto requests = server->requests();
  // One discovery, one device request and six polls.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/.well-known/openid-configuration");
  EXPECT_EQ(requests[0].header("user-agent"), "Kelvo/1.0 (+https://kelvonet.dev)");
  EXPECT_EQ(requests[1].target, "/oauth2/device");
  EXPECT_EQ(requests[1].body, "client_id=" + std::string(kClientId) +
                                  "&scope=openid%20profile%20email%20offline_access%20grok-cli%3Aaccess%20api%3Aaccess");
  EXPECT_EQ(requests[2].target, "/oauth2/token");
  EXPECT_EQ(requests[2].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-1"
                              "&client_id=" + std::string(kClientId));
}

TEST_F(SuperGrokFlowTest, DeviceSignInFailures) {
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> answers;  // after the discovery
    std::string want;
    // Counts the discovery request too, so 2 means that no poll was sent.
    std::size_t requests;
    std::vector<std::int64_t> sleeps;
  };
  // The first case expires at once and never polls. The second gives no interval, so the wait
  // between its two polls is the default 5 seconds.
  const Case cases[] = {
      {{{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v","expires_in":0})"}},
       "supergrok device sign-in expired", 2, {}},
      {{{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v","expires_in":60})"},
        {400, R"({"error":"authorization_pending"})"},
        {400, R"({"error":"expired_token"})"}},
       "supergrok device sign-in expired (expired_token)", 4, {5}},
      {{{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v","expires_in":60})"},
        {400, R"({"error":"access_denied","error_description":"user said no"})"}},
       "supergrok device sign-in error: user said no", 3, {}},
      {{{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v","expires_in":60})"},
        {502, "<html>bad gateway</html>"}},
       "supergrok device token request failed: 502 Bad Gateway <html>bad gateway</html>", 3, {}},
      {{{403, R"( {"error":"forbidden"} )"}},
       R"(supergrok device authorization request failed: 403 Forbidden {"error":"forbidden"})", 2, {}},
  };
  for (const Case& c : cases) {
    sleeps.clear();
    // The server keeps its request log across cases, so each case counts from here. A case must
    // also use up its queued answers, or the next one would receive them.
    const std::size_t start = server->requests().size();
    enqueue_json(200, discovery());
    for (const auto& [status, body] : c.answers) enqueue_json(status, body);
    EXPECT_EQ(sign_in(), c.want);
    EXPECT_EQ(server->requests().size() - start, c.requests) << c.want;
    EXPECT_EQ(sleeps, c.sleeps) << c.want;
  }
  enqueue_json(200, discovery(false));
  EXPECT_EQ(sign_in(), "supergrok device authorization endpoint not available in discovery");
  // The endpoints here are not URLs either, yet the issuer is what gets reported: it is checked
  // first.
  enqueue_json(200, R"({"issuer":"https://elsewhere","authorization_endpoint":"a","token_endpoint":"t"})");
  EXPECT_EQ(sign_in(), "supergrok discovery issuer mismatch");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "auth" / "supergrok.json"));
}

TEST_F(SuperGrokFlowTest, AccessTokensRefreshWithinThreeMinutesOfExpiry) {
  // Just over three minutes left: used as it is, nothing sent.
  store_tokens("rt-0", "at-0", now + 180'001);
  EXPECT_EQ(token(), "at-0");
  EXPECT_TRUE(server->requests().empty());

  // Exactly three minutes: refreshed; a response without a refresh token or
  // an e-mail keeps the stored ones.
  store_tokens("rt-0", "at-0", now + 180'000);
  enqueue_json(200, discovery());
  enqueue_json(200, R"({"access_token":"at-1","expires_in":600})");
  EXPECT_EQ(token(), "at-1");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "grant_type=refresh_token&refresh_token=rt-0&client_id=" + std::string(kClientId));
  Tokens stored = Store(temp.path() / "auth").load();
  EXPECT_EQ(stored.refresh, "rt-0");
  EXPECT_EQ(stored.email, "old@x.ai");
  EXPECT_EQ(stored.expires, now + 600'000);

  // Only a refresh token: refreshed at once. Only an expiring access token: none.
  store_tokens("rt-0", "", 0);
  enqueue_json(200, discovery());
  enqueue_json(200, R"({"access_token":"at-2","refresh_token":"rt-2"})");
  EXPECT_EQ(token(), "at-2");
  // A refresh token in the response replaces the stored one.
  EXPECT_EQ(Store(temp.path() / "auth").load().refresh, "rt-2");
  store_tokens("", "at-3", now + 1000);
  EXPECT_EQ(token(), std::nullopt);
  store_tokens("", "", 0);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_FALSE(runtime.block_on(status(options())).has_value());
}

TEST_F(SuperGrokFlowTest, AFailedRefreshLeavesTheFileAndQuotesNoToken) {
  // Expiry equal to the clock leaves no time, which forces a refresh.
  store_tokens("rt-0", "at-0", now);
  const std::string before = kelvo_base::read_file(temp.path() / "auth" / "supergrok.json");
  enqueue_json(200, discovery());
  enqueue_json(401, R"({"error":"invalid_grant","refresh_token":"rt-0"})");
  std::string error;
  EXPECT_EQ(token(&error), std::nullopt);
  EXPECT_EQ(error, R"(supergrok token request failed: 401 Unauthorized {"error":"invalid_grant","refresh_token":"[redacted]"})");
  EXPECT_EQ(kelvo_base::read_file(temp.path() / "auth" / "supergrok.json"), before);
}

TEST_F(SuperGrokFlowTest, ConcurrentTurnsRefreshOnce) {
  store_tokens("rt-0", "at-0", now);
  // Answers for a single refresh only; the second caller has to share its result.
  enqueue_json(200, discovery());
  enqueue_json(200, R"({"access_token":"at-1","expires_in":3600})");
  auto both = runtime.block_on([this]() -> kelvo_base::Task<std::vector<std::optional<std::string>>> {
    // Both tasks are spawned before either is joined. Joining the first before spawning the second
    // would run them one after the other and test nothing concurrent.
    auto a = kelvo_base::spawn(access_token(options()));
    auto b = kelvo_base::spawn(access_token(options()));
    std::vector<std::optional<std::string>> out;
    out.push_back(co_await a.join());
    out.push_back(co_await b.join());
    co_return out;
  }());
  EXPECT_EQ(both, (std::vector<std::optional<std::string>>{"at-1", "at-1"}));
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(SuperGrokFlowTest, StatusAndLogout) {
  // A live access token without a refresh token does not count as signed in.
  store_tokens("", "at", now + 1'000'000);
  EXPECT_FALSE(runtime.block_on(status(options())).has_value());
  store_tokens("rt", "at", now + 1'000'000);
  EXPECT_TRUE(runtime.block_on(status(options())).has_value());
  logout(options());
  logout(options());  // nothing there: no error
  // Loading after the file is gone gives default tokens, not an error.
  EXPECT_EQ(Store(temp.path() / "auth").load(), Tokens{});
}

}  // namespace
}  // namespace kelvo_supergrok_auth
