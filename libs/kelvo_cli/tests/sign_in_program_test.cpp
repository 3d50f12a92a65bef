// `kelvo auth` as a user runs it: its words and provider names, the status
// and sign-out of stored sign-ins, a kelvo-cloud key checked against a
// loopback fake of the service before it is saved, a busy callback port, and
// both account sign-ins completed against loopback stand-ins of their
// services (a scripted browser on PATH), their tokens saved privately and
// never printed, and a Codex turn refreshing its tokens at the stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/testing/refused_port.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::testing::TempDir;

struct AuthRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

struct AuthScratch {
  TempDir scratch;
  fs::path data = scratch.path() / "data";
  std::vector<std::pair<std::string, std::string>> extra;
  // A program that runs kelvo, given after these words (e.g. prlimit).
  std::vector<std::string> wrapper;
  AuthScratch() { fs::create_directories(data / "auth"); }
  AuthRun run(std::vector<std::string> words, std::string input = {}) const {
    words.insert(words.begin(), "auth");
    return kelvo(std::move(words), std::move(input));
  }
  AuthRun kelvo(std::vector<std::string> words, std::string input = {}) const {
    auto env = extra;
    env.emplace_back("HOME", scratch.path().string());
    env.emplace_back("KELVO_CONFIG_DIR", data.string());
    env.emplace_back("KELVO_DATA_DIR", data.string());
    auto options = kelvo_program_options(words, scratch.path(), env);
    // The scratch "bin" folder (a scripted browser) comes first on PATH.
    for (auto& [name, value] : options.env) {
      if (name == "PATH") value = (scratch.path() / "bin").string() + ":" + value;
    }
    options.pipe_stdin = true;
    if (!wrapper.empty()) {
      options.args.insert(options.args.begin(), options.program);
      options.args.insert(options.args.begin(), wrapper.begin() + 1, wrapper.end());
      options.program = wrapper.front();
    }
    kelvo_base::Runtime runtime;
    auto out = runtime.block_on(kelvo_base::run_process(options, kRunLimit, input));
    return AuthRun{out.status.code, out.stdout_bytes, out.stderr_bytes};
  }
};

TEST(AuthProgram, WordsAndProviderNames) {
  AuthScratch s;
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string usage =
      "usage: kelvo auth login|status|logout [codex|antigravity|supergrok|kimi-code|kelvo-cloud]\n"
      "Kimi Code API key login: kelvo auth login kimi-code --api-key [KEY]";
  const Case cases[] = {
      {{}, usage},
      {{"foo"}, usage},
      {{"status", "Bogus"}, "unsupported auth provider \"bogus\""},
      {{"login", "kimi-code", "--api-key", "KEY"}, "kimi-code is not built into this Kelvo distribution"},
      {{"status", "Moonshot"}, "kimi-code is not built into this Kelvo distribution"},
      {{"logout", "antigravity"}, "antigravity is not built into this Kelvo distribution"},
      {{"login", "codex", "extra", "words"}, "unexpected auth login arguments: extra words"},
  };
  for (const Case& c : cases) {
    AuthRun run = s.run(c.words);
    EXPECT_EQ(run.code, 1) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Opening browser"), std::string::npos) << "failed after starting: " << run.err;
  }
}

TEST(AuthProgram, StatusAndSignOutOfStoredSignIns) {
  AuthScratch s;
  EXPECT_EQ(s.run({"status"}).out, "codex: signed out\n");
  kelvo_base::write_file_atomic(s.data / "auth/codex.json", R"({"type":"oauth","refresh":"r1","account_id":"acct-7"})");
  kelvo_base::write_file_atomic(s.data / "auth/supergrok.json", R"({"refresh":"r2","email":"me@example.com"})");
  EXPECT_EQ(s.run({"status"}).out, "codex: signed in (acct-7)\n");
  EXPECT_EQ(s.run({"status", "  SuperGrok "}).out, "supergrok: signed in (me@example.com)\n");
  AuthRun out = s.run({"logout", "codex", "extra"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "codex: signed out\n");
  EXPECT_EQ(s.run({"status", "codex"}).out, "codex: signed out\n");
  EXPECT_EQ(s.run({"logout", "xai-oauth"}).out, "supergrok: signed out\n");
  EXPECT_EQ(s.run({"status", "grok-oauth"}).out, "supergrok: signed out\n");

  EXPECT_EQ(s.run({"status", "kelvo-cloud"}).out, "kelvo-cloud: no API key configured\n");
  AuthScratch with_token;
  with_token.extra = {{"KELVO_CLOUD_TOKEN", "jwt"}};
  EXPECT_EQ(with_token.run({"status", "kelvo_cloud"}).out, "kelvo-cloud: API key configured\n");
}

// The Codex sign-in's audit log on a full disk (a file size limit stands
// in): a refused append leaves the log as it was, and the piece a crash
// left is ended before the next record, not glued to it.
TEST(AuthProgram, AFailedAuditWriteLosesNoRecord) {
  AuthScratch s;
  const fs::path audit = s.data / "auth/codex.audit.jsonl";
  ASSERT_EQ(s.run({"logout", "codex"}).code, 0);
  const std::string before = read_all(audit);
  ASSERT_FALSE(before.empty());
  s.wrapper = {"/usr/bin/prlimit", "--fsize=" + std::to_string(before.size() + 5), "--"};
  AuthRun refused = s.run({"logout", "codex"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("File too large"), std::string::npos) << refused.err;
  EXPECT_EQ(read_all(audit), before);
  s.wrapper.clear();
  std::ofstream(audit, std::ios::app) << R"({"tim)";
  ASSERT_EQ(s.run({"logout", "codex"}).code, 0);
  const std::string after = read_all(audit);
  std::vector<std::string_view> lines = kelvo_base::split_lines(after);
  std::erase(lines, std::string_view());
  ASSERT_EQ(lines.size(), 3u) << after;
  EXPECT_EQ(lines[lines.size() - 2].size(), 5u);
  EXPECT_NE(lines.back().find("\"action\":\"delete\""), std::string::npos) << lines.back();
  EXPECT_NO_THROW((void)kelvo_base::parse_json(lines.back()));
}

TEST(AuthProgram, AKelvoCloudKeyIsCheckedThenSavedAndRemoved) {
  kelvo_fake_model_server::FakeModelServer service;
  AuthScratch s;
  s.extra = {{"KELVO_CLOUD_WEB_URL", service.base_url()}};
  AuthRun refused = s.run({"login", "kelvo-cloud"}, "sk-not-ours\n");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("does not look like a kelvo-cloud API key (keys begin with kvn_)"), std::string::npos)
      << refused.err;
  AuthRun empty = s.run({"login", "kelvo-cloud"}, "   \n");
  EXPECT_NE(empty.err.find("no API key entered"), std::string::npos) << empty.err;
  EXPECT_EQ(service.request_count(), 0u);

  AuthRun saved = s.run({"login", "kelvocloud"}, "  kvn_test_key  \n");
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_NE(saved.err.find("Create an API key in the kelvo-cloud dashboard:\n  " + service.base_url() +
                           "/teams (Team -> API keys)\n"),
            std::string::npos)
      << saved.err;
  EXPECT_NE(saved.err.find("Validating key against " + service.base_url() + "...\n"), std::string::npos);
  EXPECT_NE(saved.err.find("Saved kelvo-cloud API key to user config\n"), std::string::npos);
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].path(), "/api/v1/inference_tokens");
  std::string config = read_all(s.data / "config.toml");
  EXPECT_NE(config.find("kvn_test_key\""), std::string::npos) << config;
  EXPECT_EQ(config.find(" kvn_test_key"), std::string::npos) << "the key was stored untrimmed";
  EXPECT_EQ(s.run({"status", "kelvo-cloud"}).out, "kelvo-cloud: API key configured\n");
  EXPECT_EQ(s.run({"logout", "kelvo-cloud"}).out, "kelvo-cloud: API key removed from config\n");
  EXPECT_EQ(s.run({"status", "kelvo-cloud"}).out, "kelvo-cloud: no API key configured\n");
}

TEST(AuthProgram, ABusyCallbackPortSaysHowToFreeIt) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(1455);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 1455 is in use on this machine";
  }
  AuthScratch s;
  AuthRun run = s.run({"login"});
  ::close(fd);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Opening browser for Codex sign-in...\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Port 1455 is already in use by another process."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("lsof -t -i :1455 | xargs kill -9"), std::string::npos) << run.err;
}

std::string auth_test_jwt(std::string_view claims) {
  return kelvo_base::base64url_encode(R"({"alg":"none"})") + "." + kelvo_base::base64url_encode(claims) + ".sig";
}

unsigned auth_file_mode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777u) : 0u;
}

void write_auth_script(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  kelvo_base::write_file_atomic(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The browser of the ChatGPT sign-in: it takes the callback port and the
// state from the authorize address and comes back to the callback in the
// background, as a browser would after the user signs in.
constexpr const char* kCallbackBrowser = R"(#!/bin/bash
url="$1"
echo "$url" > "$0.url"
state="${url##*&state=}"; state="${state%%&*}"
port="${url##*localhost%3A}"; port="${port%%\%2F*}"
(
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf 'GET /auth/callback?code=code-1&state=%s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$state" >&3
  cat <&3 > "$0.answer.part" && mv "$0.answer.part" "$0.answer"
) </dev/null >/dev/null 2>&1 &
exit 0
)";

TEST(AuthProgram, ACodexSignInThroughTheBrowserSavesItsTokensPrivately) {
  kelvo_fake_model_server::FakeModelServer service;
  const std::string access = auth_test_jwt(R"({"chatgpt_account_id":"acct-42"})");
  service.enqueue(kelvo_fake_model_server::ScriptedResponse::text(
      200, R"({"access_token":")" + access + R"(","refresh_token":"refresh-secret-1","expires_in":3600})"));
  AuthScratch s;
  write_auth_script(s.scratch.path() / "bin/xdg-open", kCallbackBrowser);
  s.extra = {{"KELVO_CODEX_AUTH_URL", service.base_url()}, {"KELVO_CODEX_AUTH_CALLBACK_PORT", "0"}};
  AuthRun run = s.run({"login", "codex"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("Opening browser for Codex sign-in...\nCodex sign-in URL: " + service.base_url() +
                         "/oauth/authorize?"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with("Signed in with Codex account acct-42\n")) << run.err;
  // The browser's copy of the answer is written in the background, and may
  // end after the program (long after, on a loaded machine): it is read once
  // the browser has it whole.
  const fs::path answered = s.scratch.path() / "bin/xdg-open.answer";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(answered) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string answer = read_all(answered);
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/oauth/token");
  EXPECT_NE(service.requests()[0].body.find("code=code-1&"), std::string::npos) << service.requests()[0].body;

  const fs::path saved = s.data / "auth/codex.json";
  EXPECT_EQ(auth_file_mode(saved), 0600u);
  EXPECT_NE(read_all(saved).find("refresh-secret-1"), std::string::npos);
  for (const std::string& printed : {run.out, run.err}) {
    EXPECT_EQ(printed.find("refresh-secret-1"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(access), std::string::npos) << printed;
  }
  EXPECT_EQ(s.run({"status", "codex"}).out, "codex: signed in (acct-42)\n");

  // A plain-text service off the host, or a port that is not one, is refused
  // before anything listens or is sent.
  const std::pair<std::string, std::string> refused[] = {
      {"KELVO_CODEX_AUTH_URL", "http://auth.example.test"},
      {"KELVO_CODEX_AUTH_CALLBACK_PORT", "http"},
  };
  for (const auto& setting : refused) {
    AuthScratch bad;
    bad.extra = {{"KELVO_CODEX_AUTH_URL", service.base_url()}, {"KELVO_CODEX_AUTH_CALLBACK_PORT", "0"}};
    for (auto& [name, value] : bad.extra) {
      if (name == setting.first) value = setting.second;
    }
    AuthRun out = bad.run({"login"});
    EXPECT_EQ(out.code, 1) << setting.first;
    EXPECT_NE(out.err.find(setting.first == "KELVO_CODEX_AUTH_URL" ? "must use https" : "must be a port number"),
              std::string::npos)
        << out.err;
    EXPECT_EQ(out.err.find("sign-in URL"), std::string::npos) << out.err;
  }
  EXPECT_EQ(service.request_count(), 1u);
}

// Any page the user has open during a sign-in can send the browser to the
// callback with a state of its own (an <img> is enough): that request is
// answered and ignored, and the browser's real redirect after it signs in.
constexpr const char* kForgedFirstBrowser = R"(#!/bin/bash
url="$1"
state="${url##*&state=}"; state="${state%%&*}"
port="${url##*localhost%3A}"; port="${port%%\%2F*}"
(
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf 'GET /auth/callback?code=forged-code&state=not-this-sign-in HTTP/1.1\r\nHost: localhost\r\n\r\n' >&3
  cat <&3 > "$0.forged"
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf 'GET /auth/callback?code=code-1&state=%s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$state" >&3
  cat <&3 >/dev/null
) </dev/null >/dev/null 2>&1 &
exit 0
)";

TEST(AuthProgram, AForgedCallbackBeforeTheRealRedirectDoesNotEndTheSignIn) {
  kelvo_fake_model_server::FakeModelServer service;
  const std::string access = auth_test_jwt(R"({"chatgpt_account_id":"acct-7"})");
  service.enqueue(kelvo_fake_model_server::ScriptedResponse::text(
      200, R"({"access_token":")" + access + R"(","refresh_token":"refresh-secret-7","expires_in":3600})"));
  AuthScratch s;
  write_auth_script(s.scratch.path() / "bin/xdg-open", kForgedFirstBrowser);
  s.extra = {{"KELVO_CODEX_AUTH_URL", service.base_url()}, {"KELVO_CODEX_AUTH_CALLBACK_PORT", "0"}};
  AuthRun run = s.run({"login", "codex"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with("Signed in with Codex account acct-7\n")) << run.err;
  EXPECT_EQ(run.err.find("invalid oauth state"), std::string::npos) << run.err;
  // The forged request had its answer before the real one was sent.
  EXPECT_NE(read_all(s.scratch.path() / "bin/xdg-open.forged").find(" 400 "), std::string::npos);
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_NE(service.requests()[0].body.find("code=code-1&"), std::string::npos) << service.requests()[0].body;
  EXPECT_EQ(service.requests()[0].body.find("forged-code"), std::string::npos) << service.requests()[0].body;
  EXPECT_EQ(s.run({"status", "codex"}).out, "codex: signed in (acct-7)\n");
}

// A port free on this machine now, for a sign-in that must use a fixed one.
std::uint16_t callback_test_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(AuthProgram, TwoCodexSignInsInARowShareTheCallbackPort) {
  // The first sign-in's callback connection leaves its port in TIME_WAIT;
  // the second, a moment later, must still be able to listen on it.
  kelvo_fake_model_server::FakeModelServer service;
  const std::string access = auth_test_jwt(R"({"chatgpt_account_id":"acct-42"})");
  const std::string port = std::to_string(callback_test_port());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    service.enqueue(kelvo_fake_model_server::ScriptedResponse::text(
        200, R"({"access_token":")" + access + R"(","refresh_token":"refresh-secret-1","expires_in":3600})"));
    AuthScratch s;
    write_auth_script(s.scratch.path() / "bin/xdg-open", kCallbackBrowser);
    s.extra = {{"KELVO_CODEX_AUTH_URL", service.base_url()}, {"KELVO_CODEX_AUTH_CALLBACK_PORT", port}};
    AuthRun run = s.run({"login", "codex"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with("Signed in with Codex account acct-42\n")) << run.err;
  }
}

TEST(AuthProgram, ASuperGrokDeviceSignInSavesItsTokensPrivately) {
  auto certificates = kelvo_fake_model_server::make_test_certificates({"localhost"});
  kelvo_fake_model_server::FakeServerOptions tls;
  tls.certificate_pem = certificates.certificate_pem;
  tls.private_key_pem = certificates.private_key_pem;
  kelvo_fake_model_server::FakeModelServer service(tls);
  const std::string base = service.base_url();
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  using kelvo_fake_model_server::ScriptedResponse;
  service.enqueue(ScriptedResponse::text(
      200, R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base + R"(/authorize","token_endpoint":")" +
               base + R"(/token","device_authorization_endpoint":")" + base + R"(/device"})"));
  service.enqueue(ScriptedResponse::text(
      200, R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":")" + base +
               R"(/activate","verification_uri_complete":")" + base + R"(/activate?code=ABCD-1234","expires_in":600})"));
  const std::string id_token = auth_test_jwt(R"({"email":"grok@example.com"})");
  service.enqueue(ScriptedResponse::text(200, R"({"access_token":"grok-access-secret","refresh_token":"grok-refresh-secret",)"
                                              R"("id_token":")" + id_token + R"(","expires_in":3600})"));
  AuthScratch s;
  kelvo_base::write_file_atomic(s.scratch.path() / "ca.pem", certificates.ca_pem);
  write_auth_script(s.scratch.path() / "bin/xdg-open", "#!/bin/sh\necho \"$1\" > \"$0.url\"\n");
  s.extra = {{"KELVO_SUPERGROK_AUTH_URL", base}, {"SSL_CERT_FILE", (s.scratch.path() / "ca.pem").string()}};
  AuthRun run = s.run({"login", " SuperGrok "});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "SuperGrok device sign-in\nUser code: ABCD-1234\nOpen: " + base +
                         "/activate?code=ABCD-1234\nSigned in with SuperGrok account grok@example.com\n");
  EXPECT_EQ(read_all(s.scratch.path() / "bin/xdg-open.url"), base + "/activate?code=ABCD-1234\n");
  ASSERT_EQ(service.request_count(), 3u);
  auto requests = service.requests();
  EXPECT_EQ(requests[0].target, "/.well-known/openid-configuration");
  EXPECT_EQ(requests[1].target, "/device");
  EXPECT_EQ(requests[2].target, "/token");
  EXPECT_NE(requests[2].body.find("device_code=dev-1&"), std::string::npos) << requests[2].body;

  const fs::path saved = s.data / "auth/supergrok.json";
  EXPECT_EQ(auth_file_mode(saved), 0600u);
  EXPECT_NE(read_all(saved).find("grok-refresh-secret"), std::string::npos);
  EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  EXPECT_EQ(s.run({"status", "supergrok"}).out, "supergrok: signed in (grok@example.com)\n");
}

// A turn on an expired Codex sign-in refreshes its tokens at the service the
// sign-in used (KELVO_CODEX_AUTH_URL), not at the built-in one. The ChatGPT
// backend itself is out of reach: every other address goes to a proxy that
// refuses, so the turn then fails without leaving this machine.
TEST(AuthProgram, ACodexTurnRefreshesItsTokensAtTheSignInService) {
  kelvo_fake_model_server::FakeModelServer service;
  service.enqueue(kelvo_fake_model_server::ScriptedResponse::text(
      200, R"({"access_token":"fresh-access-secret","expires_in":3600})"));
  AuthScratch s;
  const kelvo_base::testing::RefusedPort refusing_proxy;
  kelvo_base::write_file_atomic(s.data / "auth/codex.json",
                                R"({"type":"oauth","refresh":"refresh-secret-1","access":"old","expires":1000,)"
                                R"("account_id":"acct-7"})");
  s.extra = {{"KELVO_CODEX_AUTH_URL", service.base_url()},
             {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(refusing_proxy.port())},
             {"NO_PROXY", "127.0.0.1"}};
  AuthRun run = s.kelvo({"exec", "--model", "kelvo/codex/gpt-5.4", "hi"});
  EXPECT_EQ(run.code, 1) << run.err;
  ASSERT_EQ(service.request_count(), 1u) << run.err;
  EXPECT_EQ(service.requests()[0].target, "/oauth/token");
  EXPECT_NE(service.requests()[0].body.find("refresh_token=refresh-secret-1&"), std::string::npos);
  const std::string saved = read_all(s.data / "auth/codex.json");
  EXPECT_NE(saved.find("fresh-access-secret"), std::string::npos) << saved;
  EXPECT_NE(saved.find("refresh-secret-1"), std::string::npos) << saved;
  for (const std::string& printed : {run.out, run.err}) EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
}

// One `kelvo exec` turn whose token service is a loopback stand-in that
// answers once; a request meant for anywhere else meets a refusing proxy.
struct TokenServiceTurn {
  kelvo_fake_model_server::FakeModelServer service;
  AuthScratch s;
  const kelvo_base::testing::RefusedPort refusing_proxy;
  explicit TokenServiceTurn(const kelvo_fake_model_server::ScriptedResponse& answer) { service.enqueue(answer); }
  AuthRun exec(const std::string& model, std::vector<std::pair<std::string, std::string>> env) {
    s.extra = std::move(env);
    s.extra.emplace_back("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(refusing_proxy.port()));
    s.extra.emplace_back("NO_PROXY", "127.0.0.1");
    return s.kelvo({"exec", "--model", model, "hi"});
  }
  // `planted` shows neither in what the run printed nor in any file of the
  // data folder outside `kept` (the sign-in store, where it belongs).
  void expect_nowhere(const AuthRun& run, std::string_view planted, const fs::path& kept = {}) const {
    for (const std::string& printed : {run.out, run.err}) {
      EXPECT_EQ(printed.find(planted), std::string::npos) << printed.substr(0, 300);
    }
    for (const auto& entry : fs::recursive_directory_iterator(s.data)) {
      if (!entry.is_regular_file() || (!kept.empty() && entry.path().parent_path() == kept)) continue;
      EXPECT_EQ(read_all(entry.path()).find(planted), std::string::npos) << entry.path();
    }
  }
};

// A token service that refuses, answers garbage, answers without end or
// does not answer at all: the turn fails with one line naming the token
// request, soon, and neither token it held reaches the screen or any file
// but the sign-in store, even when the service echoes them back.
TEST(AuthProgram, AHostileTokenServiceFailsTheTurnWithoutShowingTheTokens) {
  namespace fake = kelvo_fake_model_server;
  const std::string refresh = "refresh-token-0451-planted";
  const std::string access = "access-token-0452-planted";
  fake::ScriptedResponse no_headers;
  no_headers.stall_before_headers = true;
  fake::ScriptedResponse endless = fake::ScriptedResponse::text(200, R"({"access_token":")");
  endless.declared_length = 100;
  endless.then_stall();
  struct Case {
    const char* label;
    fake::ScriptedResponse answer;
    std::string told;
  };
  const Case cases[] = {
      {"refusal echoing the tokens",
       fake::ScriptedResponse::text(400, R"({"error":"invalid_grant","hint":")" + refresh + " " + access + R"("})"),
       "codex token request failed: 400 Bad Request {\"error\":\"invalid_grant\",\"hint\":\"<redacted> <redacted>\"}"},
      {"garbage echoing the token", fake::ScriptedResponse::text(200, "<html>" + refresh + "</html>", "text/html"),
       "codex token response was not valid JSON"},
      {"a huge refusal", fake::ScriptedResponse::text(400, std::string(std::size_t{4} << 20, 'x'), "text/plain"),
       "codex token request failed: 400 Bad Request: response body is larger than 1048576 bytes"},
      {"no answer", no_headers, "codex token request failed: timed out waiting for response headers after 300ms"},
      {"an answer without end", endless, "codex token request failed: 200 OK: the answer did not end within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TokenServiceTurn turn(c.answer);
    const AuthScratch& s = turn.s;
    kelvo_base::write_file_atomic(s.data / "auth/codex.json", R"({"type":"oauth","refresh":")" + refresh +
                                                                  R"(","access":")" + access +
                                                                  R"(","expires":1000,"account_id":"acct-7"})");
    const auto started = std::chrono::steady_clock::now();
    AuthRun run = turn.exec("kelvo/codex/gpt-5.4", {{"KELVO_CODEX_AUTH_URL", turn.service.base_url()},
                                                     {"KELVO_CODEX_TOKEN_TIMEOUT_MS", "300"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.err.rfind("Error: provider \"codex\": ", 0), 0u) << run.err.substr(0, 300);
    EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err.substr(0, 300);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
    EXPECT_LT(run.err.size(), 2000u);
    turn.expect_nowhere(run, "planted", s.data / "auth");
    EXPECT_NE(read_all(s.data / "auth/codex.json").find(refresh), std::string::npos);
  }
}

// A kelvo-cloud token service that echoes the API key it was sent, in a
// refusal, a rejection's reason or a huge answer: the turn fails with the
// service's words quoted as an excerpt, and the key reaches neither the
// screen nor any file.
TEST(AuthProgram, AKelvoCloudTokenServiceEchoingTheKeyNeverShowsIt) {
  namespace fake = kelvo_fake_model_server;
  const std::string key = "kvn_key_0453_planted";
  struct Case {
    const char* label;
    fake::ScriptedResponse answer;
    std::string told;
  };
  const Case cases[] = {
      {"refusal echoing the key", fake::ScriptedResponse::text(400, R"({"error":"bad","hint":")" + key + R"("})"),
       "/api/v1/inference_tokens: HTTP 400 Bad Request: {\"error\":\"bad\",\"hint\":\"<redacted>\"}"},
      {"rejection whose reason is the key", fake::ScriptedResponse::text(401, R"({"error":"unknown )" + key + R"("})"),
       "kelvonet rejected the API key (unknown <redacted>); create a key at "},
      {"huge refusal echoing the key",
       fake::ScriptedResponse::text(503, "you sent " + key + " " + std::string(std::size_t{900} << 10, 'x'),
                                    "text/plain"),
       "HTTP 503 Service Unavailable: you sent <redacted> xxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TokenServiceTurn turn(c.answer);
    const std::string web = turn.service.base_url();
    AuthRun run = turn.exec("kelvo/kelvo-cloud/kelvo.net/free", {{"KELVO_CLOUD_API_KEY", key},
                                                                 {"KELVO_CLOUD_WEB_URL", web},
                                                                 {"KELVO_CLOUD_BASE_URL", web + "/v1"}});
    EXPECT_EQ(run.code, 1) << run.err.substr(0, 300);
    EXPECT_EQ(turn.service.request_count(), 1u);
    EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err.substr(0, 300);
    EXPECT_LT(run.err.size(), 2000u);
    turn.expect_nowhere(run, "planted");
  }
}

#endif  // KELVO_PROGRAM

}  // namespace
