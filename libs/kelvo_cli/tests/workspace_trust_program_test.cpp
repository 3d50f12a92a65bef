// Workspace trust from a front end: `kelvo app-server` under an empty
// environment tells whether the workspace's hooks may run and records the
// user's answer in the data folder's trust list, which the very next turn
// follows, as the terminal UI's question and `--trust-workspace` do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_server_child.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

class WorkspaceTrustProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.set_fallback([](const kelvo_fake_model_server::RecordedRequest& request) {
      const auto at = request.body.rfind("read the notes call_");
      if (at == std::string::npos) return kelvo_fake_model_server::chat_completions_text("ok");
      const std::string call = request.body.substr(at + 15, request.body.find_first_not_of("call_0123456789", at + 15) - at - 15);
      if (request.body.find("\"" + call + "\"") != std::string::npos) {
        return kelvo_fake_model_server::chat_completions_text("read it");
      }
      return kelvo_fake_model_server::chat_completions_tool_call(call, "read_file", Json{{"path", "notes.txt"}});
    });
    for (const char* dir : {"home", "config", "work/.kelvo"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(work() / ".kelvo" / "hooks.json")
        << R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"touch )" << marker().string()
        << R"("}]}]}})";
    std::ofstream(work() / "notes.txt") << "kumquat\n";
  }
  fs::path work() const { return root_ / "work"; }
  fs::path marker() const { return root_ / "hook-ran"; }
  std::string path_params(const std::string& path, const std::string& more = "") const {
    return R"({"path":)" + kelvo_base::to_json_string(Json(path)) + more + "}";
  }
  // One turn whose model reads a file (a PreToolUse hook fires, if trusted).
  // Each turn's prompt names its call, so that the answers do not depend on
  // what else the server asks the model.
  void run_turn(kelvo_cli_test::AppServerChild& child, const std::string& thread_id) {
    const std::string call = "call_" + std::to_string(++turns_);
    child.send(100 + turns_, "turn/start",
               R"({"threadId":")" + thread_id + R"(","prompt":"read the notes )" + call + R"("})");
    (void)child.until("turn/completed");
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_fake_model_server::FakeModelServer model_;
  int turns_ = 0;
};

TEST_F(WorkspaceTrustProgram, AFrontEndAsksAndRecordsTheUsersAnswer) {
  std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(model_.base_url());
  kelvo_cli_test::AppServerChild child(root_);
  ASSERT_NE(child.call("initialize", "{}").find("result"), nullptr);
  const std::string hooks = (work() / ".kelvo" / "hooks.json").string();

  Json asked = child.call("workspace/trust/read", path_params(work().string()));
  EXPECT_EQ(kelvo_base::to_json_string(asked.at("result")),
            kelvo_base::to_json_string(Json{{"path", work().string()}, {"trusted", false}, {"hooksFile", hooks}}));
  // Bad input is named and changes nothing.
  for (const std::string& bad : {std::string("work"), std::string(""), (root_ / "missing").string()}) {
    Json refused = child.call("workspace/trust/set", path_params(bad, R"(,"trusted":true)"));
    EXPECT_EQ(refused.at("error").at("code"), Json(-32602)) << bad << ": " << kelvo_base::to_json_string(refused);
  }
  EXPECT_FALSE(fs::exists(root_ / "config" / "trusted_workspaces.json"));

  Json ws = child.call("workspace/create", R"({"roots":[{"path":")" + work().string() + R"("}],"defaultRootPath":")" +
                                               work().string() + R"("})");
  const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
  Json started = child.call("thread/start", R"({"workspaceId":")" + ws_id + R"("})");
  const std::string thread_id = started.at("result").at("thread").at("id").get_string();
  run_turn(child, thread_id);
  EXPECT_FALSE(fs::exists(marker())) << "an untrusted workspace ran its hook";

  // The user says yes: remembered in the data folder, and the next turn's
  // hook runs in the same server.
  Json trusted = child.call("workspace/trust/set", path_params(work().string() + "/.", R"(,"trusted":true)"));
  EXPECT_EQ(trusted.at("result").at("trusted"), Json(true)) << kelvo_base::to_json_string(trusted);
  EXPECT_NE(read_all(root_ / "config" / "trusted_workspaces.json").find("\"" + work().string() + "\""),
            std::string::npos);
  run_turn(child, thread_id);
  EXPECT_TRUE(fs::exists(marker())) << "the trusted workspace's hook did not run";

  // Taken back, the hook waits for trust again.
  Json withdrawn = child.call("workspace/trust/set", path_params(work().string(), R"(,"trusted":false)"));
  EXPECT_EQ(withdrawn.at("result").at("trusted"), Json(false));
  fs::remove(marker());
  run_turn(child, thread_id);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(child.call("workspace/trust/read", path_params(work().string())).at("result").at("trusted"), Json(false));
  EXPECT_EQ(child.finish(), 0);
}

#else

TEST(WorkspaceTrustProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
