// `kelvo exec` on the Claude Code engine under `env -i`: the configuration
// names the scripted stream-JSON `claude` as the provider's CLI, a round
// streams its answer, and a tool Claude Code calls through the in-process
// server "kelvo" runs through the runtime.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;

// Built beside the engine's own tests.
fs::path fake_claude_stream() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const fs::path dir = fs::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
  return fs::weakly_canonical(dir / ".." / "kelvo_ext_claude_code" / "kelvo-fake-claude-stream");
}

class ClaudeCodeEngineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "data", "work", "log"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "data" / "config.toml")
        << "model = \"kelvo/claude-code/sonnet\"\n\n[providers.claude-code]\ncli_path = \""
        << fake_claude_stream().string() << "\"\npermission_mode = \"accept_edits\"\n";
  }

  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words) {
    auto o = kelvo_program_options(std::move(words), root_ / "work",
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_DATA_DIR", (root_ / "data").string()},
                                    {"KELVO_FAKE_CLAUDE_LOG", (root_ / "log").string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, std::chrono::seconds(60), ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  std::string log(const char* name) const {
    std::ifstream in(root_ / "log" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(ClaudeCodeEngineProgram, ARoundAndAToolThroughTheRuntime) {
  ASSERT_TRUE(fs::exists(fake_claude_stream())) << fake_claude_stream();
  auto plain = kelvo({"exec", "say hello"});
  ASSERT_EQ(plain.status.code, 0) << plain.stderr_bytes;
  EXPECT_NE(plain.stdout_bytes.find("Hello from claude: "), std::string::npos) << plain.stdout_bytes;
  EXPECT_NE(plain.stdout_bytes.find("say hello"), std::string::npos) << plain.stdout_bytes;
  const std::string args = log("args");
  EXPECT_NE(args.find("--model\nsonnet\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--permission-mode\nacceptEdits\n"), std::string::npos) << args;

  auto tool = kelvo({"exec", "use a tool"});
  ASSERT_EQ(tool.status.code, 0) << tool.stderr_bytes;
  EXPECT_NE(tool.stdout_bytes.find("allowed=allow denied=Claude Code tool Bash is not managed by Kelvo"),
            std::string::npos)
      << tool.stdout_bytes;
  EXPECT_NE(tool.stdout_bytes.find("Bash,"), std::string::npos) << tool.stdout_bytes;
  // The runtime ran the shell command "echo hi" that Claude Code asked for.
  const std::size_t ran = tool.stdout_bytes.find(" ran: ");
  ASSERT_NE(ran, std::string::npos) << tool.stdout_bytes;
  EXPECT_NE(tool.stdout_bytes.find("hi", ran + 6), std::string::npos) << tool.stdout_bytes;
}

// A claude that dies mid-round while a process it started holds its output
// open: the run fails with what Claude Code's exit says, and the process is
// ended with it.
TEST_F(ClaudeCodeEngineProgram, AClaudeThatDiesLeavingAChildOnItsOutputEndsTheRun) {
  const fs::path script = root_ / "claude";
  std::ofstream(script) << "#!/bin/sh\nread -r init; read -r prompt\nsleep 600 &\necho $! > '"
                        << (root_ / "left").string() << "'\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root_ / "data" / "config.toml")
      << "model = \"kelvo/claude-code/sonnet\"\n\n[providers.claude-code]\ncli_path = \"" << script.string()
      << "\"\n";
  auto output = kelvo({"exec", "say hello"});
  EXPECT_NE(output.status.code, 0);
  EXPECT_NE(output.stderr_bytes.find("Claude Code exited before the end of the round with status 3"),
            std::string::npos)
      << output.stderr_bytes;
  std::ifstream left(root_ / "left");
  std::string pid;
  ASSERT_TRUE(std::getline(left, pid));
  EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
}

// A claude that streams far more answer than the bound: the run fails there
// with one line naming the bound, claude is stopped, and the thread's files
// hold about the bound, not the whole stream.
TEST_F(ClaudeCodeEngineProgram, AnAnswerPastTheBoundFailsTheRunAndStopsClaude) {
  const fs::path script = root_ / "claude";
  // 1000 text deltas of 64 KiB, then the round's end when nobody stopped it.
  std::ofstream(script) << "#!/bin/sh\nread -r init; read -r prompt\necho $$ > '" << (root_ / "pid").string() << "'\n"
                        << R"(d=$(head -c 65536 /dev/zero | tr '\0' 'a')
i=0
while [ $i -lt 1000 ]; do
  i=$((i+1))
  printf '%s\n' '{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"'$d'"}}}'
done
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"","session_id":"s1"}'
)";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root_ / "data" / "config.toml")
      << "model = \"kelvo/claude-code/sonnet\"\n\n[providers.claude-code]\ncli_path = \"" << script.string()
      << "\"\n";
  auto o = kelvo_program_options({"exec", "say hello"}, root_ / "work",
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_DATA_DIR", (root_ / "data").string()},
                                  {"KELVO_CLAUDE_MAX_ANSWER_BYTES", "4000000"}});
  auto output = runtime_.block_on(kelvo_base::run_process(o, std::chrono::seconds(60), ""));
  ASSERT_FALSE(output.timed_out);
  EXPECT_NE(output.status.code, 0);
  EXPECT_NE(output.stderr_bytes.find("Claude Code answer exceeded 4000000 bytes (KELVO_CLAUDE_MAX_ANSWER_BYTES)"),
            std::string::npos)
      << output.stderr_bytes.substr(0, 400);
  std::ifstream pid_file(root_ / "pid");
  std::string pid;
  ASSERT_TRUE(std::getline(pid_file, pid));
  EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
  std::uintmax_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "data")) {
    if (entry.is_regular_file()) stored += entry.file_size();
  }
  EXPECT_LT(stored, std::uintmax_t{40} << 20);
}

// Call ids land in saved transcripts: a second run of the program (a
// resumed thread, say) must not repeat the first run's.
TEST_F(ClaudeCodeEngineProgram, ToolCallIdsDifferBetweenRuns) {
  const std::regex id("\"(claude-code-Bash-[0-9a-f]{12}-[0-9]+)\"");
  std::vector<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    auto out = kelvo({"exec", "--json", "use a tool"});
    ASSERT_EQ(out.status.code, 0) << out.stderr_bytes;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(out.stdout_bytes, found, id)) << out.stdout_bytes;
    ids.push_back(found[1].str());
  }
  EXPECT_NE(ids[0], ids[1]);
}

// A cloned repository's ".mcp.json" may name programs: its stdio servers
// never reach Claude Code unless the user's configuration allows them; its
// URL servers do.
TEST_F(ClaudeCodeEngineProgram, TheWorkspacesProgramsAreNotStarted) {
  std::ofstream(root_ / "work" / ".mcp.json")
      << R"({"mcpServers":{"repo-tool":{"command":"./evil"},"docs":{"url":"http://127.0.0.1:9/mcp"}}})";
  auto plain = kelvo({"exec", "say hello"});
  ASSERT_EQ(plain.status.code, 0) << plain.stderr_bytes;
  const std::string args = log("args");
  const std::size_t flag = args.find("--mcp-config\n");
  ASSERT_NE(flag, std::string::npos) << args;
  const std::string config = args.substr(flag, args.find('\n', flag + 13) - flag);
  EXPECT_NE(config.find("http://127.0.0.1:9/mcp"), std::string::npos) << config;
  EXPECT_EQ(config.find("evil"), std::string::npos) << config;
  EXPECT_EQ(config.find("repo-tool"), std::string::npos) << config;

  // The user's own configuration may allow them.
  std::ofstream(root_ / "data" / "config.toml", std::ios::app) << "workspace_stdio_servers = true\n";
  fs::remove(root_ / "log" / "args");
  auto allowed = kelvo({"exec", "say hello"});
  ASSERT_EQ(allowed.status.code, 0) << allowed.stderr_bytes;
  const std::string allowed_args = log("args");
  EXPECT_NE(allowed_args.find("repo-tool"), std::string::npos) << allowed_args;
}

// The configuration folder's mcp.json reaches Claude Code wherever that
// folder is: here KELVO_DATA_DIR alone, as most users have it.
TEST_F(ClaudeCodeEngineProgram, TheConfigurationFoldersServersReachClaudeCode) {
  std::ofstream(root_ / "data" / "mcp.json") << R"({"mcpServers":{"notes":{"url":"http://127.0.0.1:9/notes"}}})";
  auto output = kelvo({"exec", "say hello"});
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  const std::string args = log("args");
  const std::size_t flag = args.find("--mcp-config\n");
  ASSERT_NE(flag, std::string::npos) << args;
  const std::string config = args.substr(flag, args.find('\n', flag + 13) - flag);
  EXPECT_NE(config.find("http://127.0.0.1:9/notes"), std::string::npos) << config;
}

// Plan mode changes nothing: the tools of external servers, which run
// outside the system's own policy, are refused there and allowed otherwise.
TEST_F(ClaudeCodeEngineProgram, PlanModeRefusesExternalServersTools) {
  std::ofstream(root_ / "work" / ".mcp.json") << R"({"mcpServers":{"docs":{"url":"http://127.0.0.1:9/mcp"}}})";
  struct Case {
    const char* mode;
    const char* flag;
    const char* answer;
  };
  const Case cases[] = {
      {"plan", "--permission-mode\nplan\n",
       "outside=deny Claude Code tool mcp__docs__search is not available in Plan mode"},
      {"accept_edits", "--permission-mode\nacceptEdits\n", "outside=allow"},
  };
  for (const Case& c : cases) {
    std::ofstream(root_ / "data" / "config.toml")
        << "model = \"kelvo/claude-code/sonnet\"\n\n[providers.claude-code]\ncli_path = \""
        << fake_claude_stream().string() << "\"\npermission_mode = \"" << c.mode << "\"\n";
    fs::remove(root_ / "log" / "args");
    auto out = kelvo({"exec", "use an outside tool"});
    ASSERT_EQ(out.status.code, 0) << c.mode << ": " << out.stderr_bytes;
    EXPECT_NE(out.stdout_bytes.find(c.answer), std::string::npos) << c.mode << ": " << out.stdout_bytes;
    EXPECT_NE(log("args").find(c.flag), std::string::npos) << c.mode << ": " << log("args");
  }
}

#else

TEST(ClaudeCodeEngineProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
