// The command and writing tools as a model drives them: the built `kelvo exec`
// under an empty environment against the loopback fake model server, whose
// scripted tool calls the program carries out in a scratch workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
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

class ToolsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work", "outside"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }

  // One `kelvo exec` turn against `server`: its exit status and standard error.
  std::pair<kelvo_base::ExitStatus, std::string> exec(const FakeModelServer& server, std::string prompt,
                                                      std::vector<std::pair<std::string, std::string>> env = {}) {
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(server.base_url());
    auto o = kelvo_program_options({"exec", std::move(prompt)}, work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    for (auto& extra : env) o.env.push_back(std::move(extra));
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return {output.status, std::move(output.stderr_bytes)};
  }

  // The text of the tool result that the program sent back in request `index`.
  static std::string tool_result(const FakeModelServer& server, std::size_t index) {
    auto requests = server.requests();
    if (requests.size() <= index) return "<no request " + std::to_string(index) + ">";
    Json body = requests[index].json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") == Json("tool")) return message.at("content").get_string();
    }
    return "<no tool message>";
  }

  // The text of the last request's tool result for call `id`.
  static std::string tool_result_of(const FakeModelServer& server, const std::string& id) {
    auto requests = server.requests();
    if (requests.empty()) return "<no request>";
    const Json body = requests.back().json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") == Json("tool") && message.at("tool_call_id") == Json(id)) {
        return message.at("content").get_string();
      }
    }
    return "<no tool message for " + id + ">";
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(ToolsProgram, ExecCommandAnswersWhenTheCommandEndsNotAtTheYieldTime) {
  std::ofstream(work() / "README.md") << "read me first\n";
  FakeModelServer server;
  // A yield time far beyond what the command needs: the call must not wait it.
  server.enqueue(
      chat_completions_tool_call("call_1", "exec_command", Json{{"cmd", "cat README.md"}, {"yield_time_ms", 20000}}));
  server.enqueue(chat_completions_text("read it"));
  auto [status, err] = exec(server, "show the readme");
  ASSERT_EQ(status.code, 0) << err;
  std::string result = tool_result(server, 1);
  EXPECT_EQ(result.rfind("Exit code: 0\nStatus: completed\nWall time: ", 0), 0u) << result;
  EXPECT_NE(result.find("\nOutput:\nread me first"), std::string::npos) << result;
  // The session ended with the call: no id is handed out to poll.
  EXPECT_EQ(result.find("Session id:"), std::string::npos) << result;
  std::size_t at = result.find("Wall time: ");
  ASSERT_NE(at, std::string::npos) << result;
  EXPECT_LT(std::stod(result.substr(at + 11)), 20.0) << result;
}

TEST_F(ToolsProgram, WriteFileThroughADanglingLinkStaysInsideTheWorkspaceScope) {
  fs::create_symlink(root_ / "outside" / "created.txt", work() / "dangling");
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "write_file", Json{{"path", "dangling"}, {"content", "x"}}));
  server.enqueue(chat_completions_text("could not"));
  auto [status, err] = exec(server, "write through the link", {{"KELVO_TOOLS_PATH_SCOPE", "workspace"}});
  ASSERT_EQ(status.code, 0) << err;
  std::string result = tool_result(server, 1);
  EXPECT_NE(result.find("path " + (root_ / "outside" / "created.txt").string() + " is outside workspace " +
                        work().string()),
            std::string::npos)
      << result;
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_TRUE(fs::is_symlink(work() / "dangling"));
}

// Under the workspace scope the three writing tools treat a link alike: one
// whose target stays in the workspace is written through (the link kept),
// one leading out of it is refused and nothing outside changes.
TEST_F(ToolsProgram, TheWritingToolsTreatSymbolicLinksAlikeUnderTheWorkspaceScope) {
  struct Tool {
    std::string name;
    std::function<Json(const std::string& path)> args;
    // The call for a link whose target is missing: an edit or an update
    // needs the file, an added file does not.
    std::function<Json(const std::string& path)> dangling_args;
  };
  auto write = [](const std::string& path) { return Json{{"path", path}, {"content", "new\n"}}; };
  auto edit = [](const std::string& path) {
    return Json{{"path", path}, {"old_string", "old"}, {"new_string", "new"}};
  };
  auto update = [](const std::string& path) {
    return Json{{"patch", "*** Begin Patch\n*** Update File: " + path + "\n-old\n+new\n*** End Patch"}};
  };
  auto add = [](const std::string& path) {
    return Json{{"patch", "*** Begin Patch\n*** Add File: " + path + "\n+new\n*** End Patch"}};
  };
  const Tool tools[] = {{"write_file", write, write}, {"edit", edit, edit}, {"apply_patch", update, add}};
  struct Link {
    std::string name;
    // What the tool result holds (empty: the call succeeds), per tool.
    std::string write_file, edit, apply_patch;
  };
  const std::string outside_of = " is outside workspace " + work().string();
  const Link links[] = {
      {"inside", "", "", ""},
      {"outside", outside_of, outside_of, outside_of},
      {"dangling", "", "path does not exist: ", ""},
      {"folder", "Is a directory", "Is a directory", "Failed to read file to update " + work().string()},
  };
  FakeModelServer server;
  int call = 0;
  for (const Tool& tool : tools) {
    const fs::path dir = work() / tool.name;
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "real.txt") << "old\n";
    std::ofstream(root_ / "outside" / (tool.name + ".txt")) << "old\n";
    fs::create_symlink("real.txt", dir / "inside");
    fs::create_symlink(root_ / "outside" / (tool.name + ".txt"), dir / "outside");
    fs::create_symlink("made.txt", dir / "dangling");
    fs::create_directory_symlink("sub", dir / "folder");
    for (const Link& link : links) {
      const std::string path = tool.name + "/" + link.name;
      Json args = link.name == "dangling" ? tool.dangling_args(path) : tool.args(path);
      server.enqueue(chat_completions_tool_call("call_" + std::to_string(++call), tool.name, args));
    }
  }
  for (int i = 0; i < 6; ++i) server.enqueue(chat_completions_text("done"));
  auto [status, err] = exec(server, "write through the links", {{"KELVO_TOOLS_PATH_SCOPE", "workspace"}});
  ASSERT_EQ(status.code, 0) << err;
  call = 0;
  for (const Tool& tool : tools) {
    const fs::path dir = work() / tool.name;
    for (const Link& link : links) {
      const std::string& expected =
          tool.name == "write_file" ? link.write_file : tool.name == "edit" ? link.edit : link.apply_patch;
      const std::string result = tool_result_of(server, "call_" + std::to_string(++call));
      const std::string row = tool.name + " through " + link.name + ": " + result;
      if (expected.empty()) {
        EXPECT_EQ(result.find("rror"), std::string::npos) << row;
        EXPECT_EQ(result.find("fail"), std::string::npos) << row;
      } else {
        EXPECT_NE(result.find(expected), std::string::npos) << row;
      }
      EXPECT_TRUE(fs::is_symlink(dir / link.name)) << row;
    }
    EXPECT_EQ(kelvo_base::read_file(dir / "real.txt"), "new\n") << tool.name;
    EXPECT_EQ(kelvo_base::read_file(root_ / "outside" / (tool.name + ".txt")), "old\n") << tool.name;
    EXPECT_EQ(fs::exists(dir / "made.txt"), tool.name != "edit") << tool.name;
    if (tool.name != "edit") {
      EXPECT_EQ(kelvo_base::read_file(dir / "made.txt"), "new\n") << tool.name;
    }
    EXPECT_TRUE(fs::is_empty(dir / "sub")) << tool.name;
  }
}

// A file that is not UTF-8 text is refused by name, and left as it was.
TEST_F(ToolsProgram, AFileThatIsNotTextIsNamedWhenATextToolRefusesIt) {
  const std::string bytes("old \xff\xfe\n", 7);
  std::ofstream(work() / "latin1.txt", std::ios::binary) << bytes;
  const std::pair<std::string, Json> calls[] = {
      {"read_file", Json{{"path", "latin1.txt"}}},
      {"edit", Json{{"path", "latin1.txt"}, {"old_string", "old"}, {"new_string", "new"}}},
      {"multi_edit", Json{{"path", "latin1.txt"}, {"edits", Json::array({Json{{"old_string", "old"},
                                                                              {"new_string", "new"}}})}}},
      {"apply_patch", Json{{"patch", "*** Begin Patch\n*** Update File: latin1.txt\n-old\n+new\n*** End Patch"}}},
  };
  FakeModelServer server;
  int call = 0;
  for (const auto& [tool, args] : calls) {
    server.enqueue(chat_completions_tool_call("call_" + std::to_string(++call), tool, args));
  }
  for (int i = 0; i < 6; ++i) server.enqueue(chat_completions_text("done"));
  auto [status, err] = exec(server, "edit the file");
  ASSERT_EQ(status.code, 0) << err;
  call = 0;
  for (const auto& [tool, args] : calls) {
    const std::string result = tool_result_of(server, "call_" + std::to_string(++call));
    EXPECT_NE(result.find("latin1.txt"), std::string::npos) << tool << ": " << result;
    // A patch names only the step that failed (its reason stays in the chain).
    if (tool != "apply_patch") {
      EXPECT_NE(result.find("latin1.txt: stream did not contain valid UTF-8"), std::string::npos)
          << tool << ": " << result;
    }
  }
  EXPECT_EQ(kelvo_base::read_file(work() / "latin1.txt"), bytes);
}

TEST_F(ToolsProgram, AnEditingTurnEndsThoughTheModelNeverCallsTheReview) {
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "write_file", Json{{"path", "notes.txt"}, {"content", "x"}}));
  for (int i = 0; i < 6; ++i) server.enqueue(chat_completions_text("done"));
  auto [status, err] = exec(server, "write the notes");
  ASSERT_EQ(status.code, 0) << err;
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  bool offered = false;
  const Json first = requests[0].json();
  for (const Json& tool : first.at("tools").get_array()) {
    if (tool.at("function").at("name") == Json("verification_review")) offered = true;
  }
  EXPECT_TRUE(offered) << "the review tool is not offered";
  // The gate asks twice; the model ignores it, and the turn still ends.
  std::size_t last_prompts = 0;
  std::string gate_prompt;
  const Json last = requests.back().json();
  for (const Json& message : last.at("messages").get_array()) {
    const std::string content = kelvo_base::to_json_string(message.at("content"));
    if (message.at("role") == Json("user") && content.find("Verification gate blocked") != std::string::npos) {
      ++last_prompts;
      gate_prompt = content;
    }
  }
  EXPECT_EQ(last_prompts, 2u);
  // The gate repeats the turn's prompt as it was logged.
  EXPECT_NE(gate_prompt.find("\\n\\nOriginal task: write the notes\\nChanged files: "), std::string::npos)
      << gate_prompt;
  EXPECT_LE(requests.size(), 5u);
}

#else

TEST(ToolsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
