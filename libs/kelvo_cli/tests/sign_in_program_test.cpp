// `kelvo auth` as a user runs it: its words and provider names, the status
// and sign-out of stored sign-ins, a kelvo-cloud key checked against a
// loopback fake of the service before it is saved, and a busy callback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/process.hpp"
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
  AuthScratch() { fs::create_directories(data / "auth"); }
  AuthRun run(std::vector<std::string> words, std::string input = {}) const {
    words.insert(words.begin(), "auth");
    auto env = extra;
    env.emplace_back("HOME", scratch.path().string());
    env.emplace_back("KELVO_CONFIG_DIR", data.string());
    env.emplace_back("KELVO_DATA_DIR", data.string());
    auto options = kelvo_program_options(words, scratch.path(), env);
    options.pipe_stdin = true;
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

#endif  // KELVO_PROGRAM

}  // namespace
