// Sub-agents as a user meets them: `kelvo exec --json` under an empty
// environment with [subagents] on and an agent file in the user agent
// folder. The scripted model calls `task`; the child's own rounds reach the
// same fake server, it reads a workspace file, and its report comes back
// into the parent's next request and the final answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

class SubagentsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config/agents", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "agents" / "explore.md")
        << "---\nname: explore\ndescription: Reads the workspace\ntools: [read_file]\npermission_mode: read_only\n"
           "---\nYou explore the workspace and report.\n";
    std::ofstream(root_ / "work" / "notes.txt") << "the secret is 42\n";
  }

  struct Run {
    kelvo_base::ExitStatus status;
    std::string out;
    std::string err;
  };
  Run exec(const FakeModelServer& server, std::string prompt) {
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(server.base_url()) << "\n[subagents]\nenabled = true\n";
    auto o = kelvo_program_options({"exec", "--json", std::move(prompt)}, root_ / "work",
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                    {"KELVO_DATA_DIR", (root_ / "config").string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return {output.status, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
  }

  // The messages of request `index` with the given role, in order.
  static std::vector<std::string> messages(const FakeModelServer& server, std::size_t index, std::string_view role) {
    std::vector<std::string> out;
    auto requests = server.requests();
    if (requests.size() <= index) return {"<no request " + std::to_string(index) + ">"};
    const Json body = requests[index].json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") != Json(role)) continue;
      const Json& content = message.at("content");
      out.push_back(content.is_string() ? content.get_string() : kelvo_base::to_json_string(content));
    }
    return out;
  }
  static std::vector<std::string> tool_names(const FakeModelServer& server, std::size_t index) {
    std::vector<std::string> out;
    const Json body = server.requests().at(index).json();
    if (const Json* tools = body.find("tools")) {
      for (const Json& tool : tools->get_array()) out.push_back(tool.at("function").at("name").get_string());
    }
    return out;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(SubagentsProgram, TheModelDelegatesToAChildWhoseReportComesBack) {
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call(
      "call_task", "task",
      Json{{"description", "read notes"}, {"prompt", "Read notes.txt and report the secret."}, {"subagent_type", "explore"}}));
  server.enqueue(chat_completions_tool_call("call_read", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(chat_completions_text("Conclusion: the secret is 42"));
  server.enqueue(chat_completions_text("The child reports the secret is 42."));
  Run run = exec(server, "ask a sub-agent for the secret");
  ASSERT_EQ(run.status.code, 0) << run.err;
  ASSERT_EQ(server.requests().size(), 4u) << run.err;

  // The parent is offered the task tool with the configured role.
  auto parent_tools = tool_names(server, 0);
  EXPECT_NE(std::find(parent_tools.begin(), parent_tools.end(), "task"), parent_tools.end());

  // The child's first round: its own instructions and lane text, its prompt,
  // and only its role's tools.
  std::string child_instructions;
  for (const std::string& text : messages(server, 1, "system")) child_instructions += text + "\n";
  for (const std::string& text : messages(server, 1, "developer")) child_instructions += text + "\n";
  EXPECT_NE(child_instructions.find("You explore the workspace and report."), std::string::npos) << child_instructions;
  EXPECT_NE(child_instructions.find("Subagent lane: scout. Lane purpose: Read and search without changing state."),
            std::string::npos)
      << child_instructions;
  EXPECT_EQ(messages(server, 1, "user"), (std::vector<std::string>{"Read notes.txt and report the secret."}));
  EXPECT_EQ(tool_names(server, 1), (std::vector<std::string>{"read_file"}));

  // The child read the workspace file through the parent's workspace.
  auto child_results = messages(server, 2, "tool");
  ASSERT_EQ(child_results.size(), 1u);
  EXPECT_NE(child_results[0].find("the secret is 42"), std::string::npos) << child_results[0];

  // The child's report is the task tool's result in the parent's next round.
  auto parent_results = messages(server, 3, "tool");
  ASSERT_EQ(parent_results.size(), 1u);
  EXPECT_EQ(parent_results[0], "explore: read notes\n\nConclusion: the secret is 42");
  EXPECT_NE(run.out.find("The child reports the secret is 42."), std::string::npos) << run.out;
}

TEST_F(SubagentsProgram, AMalformedAgentFileStopsStartUpNamingIt) {
  std::ofstream(root_ / "config" / "agents" / "broken.md") << "---\nname broken\n---\n";
  FakeModelServer server;
  Run run = exec(server, "hi");
  EXPECT_NE(run.status.code, 0);
  EXPECT_NE(run.err.find("failed to parse agent definition"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("broken.md"), std::string::npos) << run.err;
  EXPECT_TRUE(server.requests().empty());
}

#else

TEST(SubagentsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
