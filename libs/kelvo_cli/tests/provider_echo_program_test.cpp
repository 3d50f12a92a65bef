// A provider that quotes the request's key back in an error, encoded as
// servers do (base64 inside a Basic credential, base64url, percent-encoded):
// no form of the key reaches the program's output or any file it writes.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;

TEST(ProviderEchoProgram, NoFormOfAnEchoedKeyIsKept) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work", "tmp"}) fs::create_directories(root / dir);
  const std::string key = "sk-echo/Zq81+xW7~pL3=Kv9?e";
  std::string percent;
  for (const unsigned char c : key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      percent += static_cast<char>(c);
    } else {
      percent += '%';
      percent += kHex[c >> 4];
      percent += kHex[c & 0xF];
    }
  }
  const std::vector<std::string> forms = {key, kelvo_base::base64_encode(key), kelvo_base::base64url_encode(key),
                                          percent};
  kelvo_fake_model_server::FakeModelServer server;
  server.set_fallback([&](const kelvo_fake_model_server::RecordedRequest&) {
    const std::string body = R"({"error":{"message":"bad key )" + kelvo_base::base64url_encode(key) + " (" + percent +
                             ") Basic " + kelvo_base::base64_encode("user:" + key) + " " +
                             kelvo_base::base64_encode(key) + R"(","code":"invalid_api_key"}})";
    return kelvo_fake_model_server::ScriptedResponse::text(401, body);
  });
  kelvo_base::write_file_atomic(root / "config" / "config.toml",
                                fake_provider_toml(server.base_url()) + "api_key = \"" + key + "\"\n", 0600);

  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto run = runtime.block_on(kelvo_base::run_process(
      kelvo_program_options({"exec", "--record-api-transcript", (root / "tmp" / "t.jsonl").string(), "say hi"},
                            root / "work",
                            {{"HOME", (root / "home").string()},
                             {"KELVO_CONFIG_DIR", (root / "config").string()},
                             {"KELVO_DATA_DIR", (root / "config").string()},
                             {"TMPDIR", (root / "tmp").string()}}),
      kRunLimit, ""));
  EXPECT_NE(run.status.code, 0);
  EXPECT_NE(run.stderr_bytes.find("401"), std::string::npos) << run.stderr_bytes;
  // The body is quoted, its key forms hidden.
  EXPECT_NE(run.stderr_bytes.find("<redacted>"), std::string::npos) << run.stderr_bytes;
  ASSERT_GE(server.request_count(), 1u);

  // The literal key stays in the configuration the user wrote; the base64
  // of "user:<key>" is a form of its own, checked by its middle.
  std::vector<std::string> searched = forms;
  searched.push_back(kelvo_base::base64_encode("user:" + key).substr(8, 16));
  for (const auto& form : searched) {
    EXPECT_EQ(run.stdout_bytes.find(form), std::string::npos) << form;
    EXPECT_EQ(run.stderr_bytes.find(form), std::string::npos) << form << "\n" << run.stderr_bytes;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path() == root / "config" / "config.toml") continue;
    const std::string text = read_all(entry.path());
    for (const auto& form : searched) EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << entry.path();
  }
}

#endif  // KELVO_PROGRAM

}  // namespace
