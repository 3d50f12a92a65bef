#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/hooks/config.hpp"
#include "kelvo_core/hooks/lifecycle.hpp"
#include "kelvo_core/hooks/payload.hpp"
#include "kelvo_core/hooks/runner.hpp"
#include "kelvo_core/hooks/trust.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/tests/tool_calls_fakes.hpp"

namespace kelvo_core::hooks {
namespace {

using kelvo_api::events::EventKind;
using kelvo_base::Json;

// A temporary workspace whose hooks file the test writes.
class TempWorkspace {
 public:
  TempWorkspace() {
    root_ = std::filesystem::temp_directory_path() / ("kelvo-hooks-" + kelvo_base::new_uuid_v4());
    std::filesystem::create_directories(root_);
  }
  ~TempWorkspace() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::trunc) << text;
  }

 private:
  std::filesystem::path root_;
};

// A workspace the user trusted, in a data folder of the test's own: only a
// trusted workspace's hooks file runs.
class TrustedWorkspace : public TempWorkspace {
 public:
  TrustedWorkspace() {
    if (const char* value = std::getenv("KELVO_DATA_DIR")) saved_ = value;
    ::setenv("KELVO_DATA_DIR", data_.root().c_str(), 1);
    trust_workspace(root());
  }
  ~TrustedWorkspace() {
    if (saved_) {
      ::setenv("KELVO_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("KELVO_DATA_DIR");
    }
  }

 private:
  TempWorkspace data_;
  std::optional<std::string> saved_;
};

std::vector<std::string> commands_of(const HandlerSelection& selection) {
  std::vector<std::string> out;
  for (const auto& handler : selection.handlers) {
    if (const auto* command = std::get_if<handler::Command>(&handler)) out.push_back(command->command);
  }
  return out;
}

TEST(HooksFileTest, LocationAndMatching) {
  TrustedWorkspace workspace;
  // The ".kelvo" place is a folder, so ".codex" is the file.
  std::filesystem::create_directories(workspace.root() / ".kelvo" / "hooks.json");
  workspace.write(".codex/hooks.json", R"({"hooks":{"PreToolUse":[
      {"hooks":[{"type":"command","command":"always"}]},
      {"matcher":"","hooks":[{"type":"command","command":"empty"}]},
      {"matcher":"shell","hooks":[{"type":"command","command":"word"}]},
      {"matcher":"^shell$","hooks":[{"type":"command","command":"anchored"}]},
      {"matcher":"*","hooks":[{"type":"command","command":"never"}]}],
    "NotAnEvent":[]}})");
  ASSERT_EQ(hooks_path(workspace.root())->second, "codex");

  const std::optional<std::filesystem::path> root = workspace.root();
  auto picked = matching_handlers(root, "PreToolUse", std::string("shell"));
  EXPECT_EQ(commands_of(picked), (std::vector<std::string>{"always", "empty", "word", "anchored"}));
  ASSERT_EQ(picked.matcher_problems.size(), 1u);
  EXPECT_EQ(picked.matcher_problems.front().rfind("invalid matcher \"*\": ", 0), 0u);
  EXPECT_EQ(commands_of(matching_handlers(root, "PreToolUse", std::string("run_shell_command"))),
            (std::vector<std::string>{"always", "empty", "word"}));
  // Without a target only the groups without a matcher apply.
  EXPECT_EQ(commands_of(matching_handlers(root, "PreToolUse", std::nullopt)), std::vector<std::string>{"always"});
  EXPECT_TRUE(matching_handlers(root, "preToolUse", std::string("shell")).handlers.empty());
  EXPECT_TRUE(matching_handlers(std::nullopt, "PreToolUse", std::string("shell")).handlers.empty());

  // The ".kelvo" file wins once it exists, even without the event.
  std::filesystem::remove(workspace.root() / ".kelvo" / "hooks.json");
  workspace.write(".kelvo/hooks.json", R"({"hooks":{}})");
  EXPECT_TRUE(matching_handlers(root, "PreToolUse", std::string("shell")).handlers.empty());
}

TEST(HooksFileTest, AWorkspaceRunsItsHooksOnlyOnceTrustedAndTheChoiceIsKept) {
  TempWorkspace data;
  TempWorkspace workspace;
  const char* saved = std::getenv("KELVO_DATA_DIR");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("KELVO_DATA_DIR", data.root().c_str(), 1);
  workspace.write(".kelvo/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"cloned"}]}]}})");
  const std::optional<std::filesystem::path> root = workspace.root();
  EXPECT_TRUE(matching_handlers(root, "Stop", std::nullopt).handlers.empty());
  EXPECT_EQ(untrusted_hooks_file(workspace.root()), workspace.root() / ".kelvo" / "hooks.json");
  // A broken store trusts nothing, and a choice refuses to replace it (its
  // entries may still be mended by hand); once it is gone the choice is kept.
  std::ofstream(trusted_workspaces_file()) << "{not json";
  EXPECT_FALSE(workspace_trusted(workspace.root()));
  try {
    trust_workspace(workspace.root());
    ADD_FAILURE() << "a malformed trust file was replaced";
  } catch (const kelvo_base::Error& e) {
    EXPECT_NE(std::string(e.what()).find(trusted_workspaces_file().string() + ", which is malformed: "),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(kelvo_base::read_file(trusted_workspaces_file()), "{not json");
  std::filesystem::remove(trusted_workspaces_file());
  trust_workspace(workspace.root());
  trust_workspace(workspace.root() / ".");  // once per folder
  EXPECT_EQ(commands_of(matching_handlers(root, "Stop", std::nullopt)), std::vector<std::string>{"cloned"});
  EXPECT_EQ(untrusted_hooks_file(workspace.root()), std::nullopt);
  const Json kept = kelvo_base::parse_json(kelvo_base::read_file(trusted_workspaces_file()));
  EXPECT_EQ(kept.at("workspaces").get_array().size(), 1u) << kelvo_base::to_json_string(kept);
  if (restore) {
    ::setenv("KELVO_DATA_DIR", restore->c_str(), 1);
  } else {
    ::unsetenv("KELVO_DATA_DIR");
  }
}

// Two processes that trust a folder each at the same moment both keep theirs:
// each rewrites the whole list, so without a lock between processes one
// answer is lost.
TEST(HooksFileTest, TwoProcessesTrustingAtOnceKeepBothFolders) {
  TempWorkspace data;
  TempWorkspace first;
  TempWorkspace second;
  const char* saved = std::getenv("KELVO_DATA_DIR");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("KELVO_DATA_DIR", data.root().c_str(), 1);
  for (int round = 0; round < 50; ++round) {
    std::filesystem::remove(trusted_workspaces_file());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::close(go[1]);
      int code = ::read(go[0], &byte, 1) == 0 ? 0 : 2;
      try {
        trust_workspace(second.root());
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    ::close(go[0]);
    ::close(go[1]);  // the child starts on the end of the pipe, as this process does
    trust_workspace(first.root());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(workspace_trusted(first.root())) << "round " << round;
    EXPECT_TRUE(workspace_trusted(second.root())) << "round " << round;
  }
  if (restore) {
    ::setenv("KELVO_DATA_DIR", restore->c_str(), 1);
  } else {
    ::unsetenv("KELVO_DATA_DIR");
  }
}

TEST(HooksFileTest, BrokenFilesTurnHooksOffAndAreReportedOncePerChange) {
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"extra top-level key", R"({"hooks":{},"version":1})"},
      {"extra group key", R"({"hooks":{"Stop":[{"matcher":"x","hooks":[],"when":1}]}})"},
      {"unknown type", R"({"hooks":{"Stop":[{"hooks":[{"type":"shell","command":"x"}]}]}})"},
      {"missing command", R"({"hooks":{"Stop":[{"hooks":[{"type":"command"}]}]}})"},
      {"duplicate key", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a","command":"b"}]}]}})"},
      {"not json", R"({"hooks":)"},
  };
  for (const auto& [name, text] : broken) {
    TrustedWorkspace workspace;
    workspace.write(".kelvo/hooks.json", text);
    const std::optional<std::filesystem::path> root = workspace.root();
    auto first = matching_handlers(root, "Stop", std::nullopt);
    EXPECT_TRUE(first.handlers.empty()) << name;
    ASSERT_TRUE(first.file_problem.has_value()) << name;
    EXPECT_EQ(first.file_problem->rfind("invalid hooks file ", 0), 0u) << name;
    EXPECT_FALSE(matching_handlers(root, "Stop", std::nullopt).file_problem.has_value()) << name;
  }

  // Unknown handler keys are ignored; a change of size is seen at once.
  TrustedWorkspace workspace;
  const std::optional<std::filesystem::path> root = workspace.root();
  workspace.write(".kelvo/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a","x":1}]}]}})");
  EXPECT_EQ(commands_of(matching_handlers(root, "Stop", std::nullopt)), std::vector<std::string>{"a"});
  workspace.write(".kelvo/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"bb"}]}]}})");
  EXPECT_EQ(commands_of(matching_handlers(root, "Stop", std::nullopt)), std::vector<std::string>{"bb"});
}

// Lookups run on every turn: an unchanged file is served from the cache, a
// rewrite (new time or size) or a replacement (new inode) is read again.
TEST(HooksFileTest, ParsedOncePerVersion) {
  TrustedWorkspace workspace;
  const std::optional<std::filesystem::path> root = workspace.root();
  const auto path = workspace.root() / ".kelvo" / "hooks.json";
  auto command_file = [](const std::string& command) {
    return R"({"hooks":{"UserPromptSubmit":[{"matcher":"^go","hooks":[{"type":"command","command":")" + command +
           R"("}]}]}})";
  };
  workspace.write(".kelvo/hooks.json", command_file("aa"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(commands_of(matching_handlers(root, "UserPromptSubmit", std::string("go"))),
              std::vector<std::string>{"aa"});
  }
  EXPECT_EQ(load_hooks_file(path).parse_count, 1u);

  // Same size, later modification time.
  const auto stamp = std::filesystem::last_write_time(path);
  workspace.write(".kelvo/hooks.json", command_file("bb"));
  std::filesystem::last_write_time(path, stamp + std::chrono::seconds(10));
  EXPECT_EQ(commands_of(matching_handlers(root, "UserPromptSubmit", std::string("go"))),
            std::vector<std::string>{"bb"});
  EXPECT_EQ(load_hooks_file(path).parse_count, 2u);

  // Same size and time, renamed over the old file.
  const auto replacement = workspace.root() / ".kelvo" / "hooks.json.new";
  std::ofstream(replacement, std::ios::trunc) << command_file("cc");
  std::filesystem::last_write_time(replacement, stamp + std::chrono::seconds(10));
  std::filesystem::rename(replacement, path);
  EXPECT_EQ(commands_of(matching_handlers(root, "UserPromptSubmit", std::string("go"))),
            std::vector<std::string>{"cc"});
  EXPECT_EQ(load_hooks_file(path).parse_count, 3u);

  // A broken version is parsed and reported once, then left alone until it changes.
  workspace.write(".kelvo/hooks.json", R"({"hooks":)");
  std::filesystem::last_write_time(path, stamp + std::chrono::seconds(20));
  EXPECT_TRUE(matching_handlers(root, "UserPromptSubmit", std::string("go")).file_problem.has_value());
  EXPECT_FALSE(matching_handlers(root, "UserPromptSubmit", std::string("go")).file_problem.has_value());
  const auto broken = load_hooks_file(path);
  EXPECT_EQ(broken.file, nullptr);
  EXPECT_FALSE(broken.new_parse_error.has_value());
  EXPECT_EQ(broken.parse_count, 4u);
  workspace.write(".kelvo/hooks.json", R"({"hooks":{ )");
  EXPECT_TRUE(matching_handlers(root, "UserPromptSubmit", std::string("go")).file_problem.has_value());
}

TEST(HookPayloadTest, KeysPlaceholdersAndCaps) {
  const Json payload = hook_payload("t", "session", std::nullopt, "SessionStart", "hook-SessionStart", "startup",
                                    Json{{"source", "startup"}});
  EXPECT_EQ(kelvo_base::to_json_string(payload),
            R"({"hookEventName":"SessionStart","sessionId":"t","turnId":"session","cwd":"","workspaceRoot":"",)"
            R"("toolName":"startup","toolUseId":"hook-SessionStart","toolInput":{"source":"startup"}})");
  EXPECT_EQ(expand_string("in=${tool_input} name=${tool_name} ${other}", payload),
            R"(in={"source":"startup"} name=startup ${other})");

  // The second replacement runs over the result of the first.
  const Json nested = hook_payload("t", "u", std::string("/w"), "Stop", "id", "tool", Json("say ${tool_name}"));
  EXPECT_EQ(expand_string("${tool_input}", nested), "say tool");
  const Json expanded = expand_input(Json{{"${tool_name}", Json::array({Json("${tool_name}"), Json(1)})}}, nested);
  EXPECT_EQ(kelvo_base::to_json_string(expanded), R"({"${tool_name}":["tool",1]})");

  const std::string ascii(8193, 'a');
  EXPECT_EQ(truncate(ascii, std::nullopt).size(), 8192u);
  EXPECT_EQ(truncate(ascii, 10).size(), 10u);
  EXPECT_EQ(truncate(ascii, 100000).size(), 8192u);
  EXPECT_EQ(truncate("ab\u00e9", 3), "ab");
  EXPECT_EQ(truncate("abc", 0), "");
}

TEST(HookDecisionTest, PreToolUseProtocol) {
  struct Case {
    const char* output;
    std::optional<std::string> block;
    std::optional<std::string> updated;  // compact JSON
  };
  const std::vector<Case> cases = {
      {R"({"decision":"block","reason":"  risky  "})", "risky", std::nullopt},
      {R"({"decision":"deny","reason":"   "})", "denied by PreToolUse hook", std::nullopt},
      {R"({"decision":"Block"})", std::nullopt, std::nullopt},
      {R"({"updatedInput":{"a":1}})", std::nullopt, R"({"a":1})"},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":null}})", std::nullopt, "null"},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny","updatedInput":{"a":1}},"updatedInput":2})",
       "denied by PreToolUse hook", std::nullopt},
      {R"({"hookSpecificOutput":{"permissionDecision":5},"decision":"block"})", std::nullopt, std::nullopt},
      {R"("plain")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decision = parse_pre_tool_use_output(kelvo_base::parse_json(c.output));
    EXPECT_EQ(decision.block_reason, c.block) << c.output;
    std::optional<std::string> updated;
    if (decision.updated_input) updated = kelvo_base::to_json_string(*decision.updated_input);
    EXPECT_EQ(updated, c.updated) << c.output;
  }
}

class HookRunnerTest : public ::testing::Test {
 protected:
  // Hooks run through a login shell: it must not read the developer's own
  // profile or settings.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::setenv(name, home_.root().c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  // Runs one handler and returns its decision and its recorded run.
  std::pair<PreToolUseDecision, kelvo_api::events::core_events::HookRunRecorded> run_one(HookHandler handler) {
    auto rx = runtime_->subscribe_events();
    const Json payload = hook_payload("t", "u", workspace_.root().string(), "PreToolUse", "call-1", "shell",
                                      Json{{"cmd", "ls"}});
    auto decision = run(run_handler(*runtime_, HookRunIds{"t", "u", "call-1", "shell"}, "PreToolUse",
                                    std::move(handler), payload));
    auto got = rx.try_recv();
    EXPECT_TRUE(got.has_value());
    return {decision, kelvo_api::events::get<EventKind::HookRunRecorded>(got.value().event)};
  }
  handler::Command command(std::string text) {
    handler::Command command;
    command.command = std::move(text);
    return command;
  }

  TempWorkspace home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  kelvo_base::Runtime loop_;
  TrustedWorkspace workspace_;
  std::shared_ptr<runtime::Runtime> runtime_ = testing::make_threads_runtime({});
};

TEST_F(HookRunnerTest, CommandsGetThePayloadAndDecide) {
  // The payload arrives on standard input, in the workspace folder.
  auto [decision, record] = run_one(command(R"(cat > got.json; pwd > where; echo '{"decision":"block","reason":" no "}')"));
  EXPECT_EQ(decision.block_reason, "no");
  EXPECT_EQ(record.status, "blocked");
  EXPECT_EQ(record.handler_type, "command");
  EXPECT_EQ(record.tool_id, "call-1");
  EXPECT_EQ(kelvo_base::parse_json(kelvo_base::read_file(workspace_.root() / "got.json")).at("toolInput"),
            (Json{{"cmd", "ls"}}));
  EXPECT_EQ(std::filesystem::path(std::string(kelvo_base::trim(kelvo_base::read_file(workspace_.root() / "where")))),
            std::filesystem::canonical(workspace_.root()));

  auto plain = run_one(command("echo hello"));
  EXPECT_EQ(plain.second.status, "success");
  EXPECT_EQ(plain.second.output, "hello\n");
  EXPECT_EQ(plain.second.detail, "echo hello");
  EXPECT_EQ(plain.first, PreToolUseDecision{});

  // A failing command's standard error is its output, and a decision there
  // still blocks.
  auto failed = run_one(command(R"(echo '{"decision":"block"}' >&2; exit 3)"));
  EXPECT_EQ(failed.second.status, "blocked");
  EXPECT_EQ(failed.first.block_reason, "denied by PreToolUse hook");
  auto message = command("echo oops >&2; exit 1");
  message.status_message = "checking";
  auto failed_plain = run_one(message);
  EXPECT_EQ(failed_plain.second.status, "failed");
  EXPECT_EQ(failed_plain.second.output, "oops\n");
  EXPECT_EQ(failed_plain.second.detail, "checking");
}

TEST_F(HookRunnerTest, OutputIsCappedButDecidedInFull) {
  auto long_reason = command(R"sh(printf '{"decision":"block","reason":"%s"}' "$(head -c 9000 /dev/zero | tr '\0' r)")sh");
  auto [decision, record] = run_one(long_reason);
  EXPECT_EQ(decision.block_reason, std::string(9000, 'r'));
  EXPECT_EQ(record.output->size(), 8192u);
  auto limited = command("head -c 500 /dev/zero | tr '\\0' x");
  limited.additional_context_limit = 100;
  EXPECT_EQ(run_one(limited).second.output, std::string(100, 'x'));
}

TEST_F(HookRunnerTest, TimeoutsKillTheGroupAndAsyncCommandsReturnAtOnce) {
  // The child's own child must die with it: it would write the marker.
  auto slow = command("(sleep 2; touch late) & sleep 30");
  slow.timeout = 1;
  auto [decision, record] = run_one(slow);
  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(record.output, "hook timed out");

  auto background = command("sleep 1; touch async-ran");
  background.async = true;
  auto started = run_one(background);
  EXPECT_EQ(started.second.status, "success");
  EXPECT_EQ(started.second.output, "async hook started");

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(workspace_.root() / "late"));
  EXPECT_TRUE(std::filesystem::exists(workspace_.root() / "async-ran"));
}

TEST_F(HookRunnerTest, PromptAndToolHandlers) {
  auto skipped = run_one(handler::Prompt{"check ${tool_name}"});
  EXPECT_EQ(skipped.second.status, "skipped");
  EXPECT_EQ(skipped.second.output, "check shell");
  EXPECT_EQ(skipped.second.detail, "prompt hook");
  auto empty = run_one(handler::Agent{});
  EXPECT_EQ(empty.second.status, "failed");
  EXPECT_EQ(empty.second.output, "Codex-compatible agent handler has no prompt text");

  handler::McpTool tool;
  tool.server = "files";
  tool.tool = "check";
  auto missing = run_one(tool);
  EXPECT_EQ(missing.second.status, "failed");
  EXPECT_EQ(missing.second.handler_type, "mcp_tool");
  EXPECT_EQ(missing.second.detail, "mcp__files__check");
}

TEST_F(HookRunnerTest, LifecycleEventsFireSessionStartOnce) {
  TrustedWorkspace workspace;
  workspace.write(".kelvo/hooks.json", R"({"hooks":{"SessionStart":[
      {"matcher":"^startup$","hooks":[{"type":"command","command":"cat >> started.jsonl; echo >> started.jsonl"}]}]}})");
  runtime::RuntimeConfig config;
  config.workspace = workspace.root();
  auto runtime = testing::make_threads_runtime({std::make_shared<testing::FlakyThreadStore>(), {}, config});
  threads::CreateThreadRequest request;
  request.workspace = workspace.root().string();
  const auto metadata = run(runtime->create_thread_with(request));
  run(runtime->load_thread(metadata.thread_id));  // same runtime: no second SessionStart

  const auto lines = kelvo_base::split_jsonl(kelvo_base::read_file(workspace.root() / "started.jsonl"));
  ASSERT_EQ(lines.lines.size(), 1u);
  const Json payload = kelvo_base::parse_json(lines.lines.front());
  EXPECT_EQ(payload.at("sessionId"), Json(metadata.thread_id));
  EXPECT_EQ(payload.at("turnId"), Json("session"));
  EXPECT_EQ(payload.at("toolInput"), (Json{{"source", "startup"}}));
}

class ToolsContributor final : public kelvo_api::tools::ToolContributor {
 public:
  explicit ToolsContributor(std::vector<std::shared_ptr<kelvo_api::tools::ToolExecutor>> tools)
      : tools_(std::move(tools)) {}
  std::string id() const override { return "hook-test-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override {
    for (const auto& tool : tools_) registry.register_tool(tool);
  }

 private:
  std::vector<std::shared_ptr<kelvo_api::tools::ToolExecutor>> tools_;
};

// Each hook kind as its real caller fires it, logged by a script that keeps
// its standard input: the eight keys in order, the identity and the input.
TEST_F(HookRunnerTest, EveryKindSendsTheEightKeysAndItsOwnInput) {
  TrustedWorkspace workspace;
  std::string events;
  for (const char* kind : {"PreToolUse", "PermissionRequest", "PostToolUse", "PreCompact", "PostCompact",
                           "SessionStart", "SubagentStart", "SubagentStop", "Stop"}) {
    if (!events.empty()) events += ",";
    events += std::string("\"") + kind +
              R"(":[{"hooks":[{"type":"command","command":"cat >> hooks.jsonl; echo >> hooks.jsonl"}]}])";
  }
  workspace.write(".kelvo/hooks.json", R"({"hooks":{)" + events + "}}");
  const std::string root = workspace.root().string();

  auto read = std::make_shared<tool_calls::testing::FakeTool>("read_file", tool_calls::testing::path_schema(),
                                                              kelvo_api::tools::ToolExecutionMode::Parallel);
  auto write = std::make_shared<tool_calls::testing::FakeTool>("write_file", Json{{"type", "object"}});
  runtime::RuntimeConfig config;
  config.workspace = workspace.root();
  auto runtime = testing::make_threads_runtime(
      {nullptr, {}, config},
      {std::make_shared<ToolsContributor>(std::vector<std::shared_ptr<kelvo_api::tools::ToolExecutor>>{read, write})});

  // A read runs at once; a write waits for the user's approval.
  const auto read_record = run(runtime->route_tool_call("t1", "u1", {"c1", "read_file", R"({"path":"a"})"}));
  // Answered once it is announced, which is after its hooks ran.
  auto announced = runtime->subscribe_events();
  auto approved_write = [&runtime, &announced]() -> kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> {
    kelvo_api::inference_events::ToolCallCompleted call{"c2", "write_file", R"({"body":"x"})"};
    auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor, runtime->route_tool_call("t1", "u1", std::move(call)));
    for (;;) {
      auto next = announced.recv_for(std::chrono::seconds(30));
      auto got = co_await std::move(next);
      if (!got || got->is_closed() || (got->has_value() && got->value().kind == "approval.requested")) break;
    }
    EXPECT_TRUE(co_await runtime->resolve_tool_approval("t1", "u1", "c2", true));
    co_return co_await routing.join();
  };
  const auto write_record = run(approved_write());
  ASSERT_FALSE(write_record.is_error) << write_record.result;

  namespace ce = kelvo_api::events::core_events;
  namespace we = kelvo_api::events::workspace_events;
  const auto now = kelvo_base::DateTime::now_utc();
  using kelvo_api::events::make_event;
  using kelvo_api::subagents::dispatcher::SubagentExitReason;
  const std::vector<kelvo_api::events::KelvoEvent> fired = {
      make_event<EventKind::ThreadCreated>(ce::ThreadCreated{"t1", now}),
      make_event<EventKind::ContextCompactionStarted>(ce::ContextCompactionStarted{"t1", "u1", 12, 3400, now}),
      make_event<EventKind::ContextCompactionRecorded>(
          ce::ContextCompactionRecorded{"t1", "u1", 12, 3400, 3, 900, false, std::nullopt, std::nullopt,
                                        std::nullopt, now}),
      make_event<EventKind::SubagentStarted>(
          we::SubagentStarted{"child", "cu", "t1", "u1", "explorer", "map the code", std::nullopt, now}),
      make_event<EventKind::SubagentCompleted>(
          we::SubagentCompleted{"child", "cu", "t1", "u1", "explorer", SubagentExitReason::MaxTurns, now}),
      make_event<EventKind::SubagentFailed>(we::SubagentFailed{"child", "cu", "t1", "u1", "explorer", "boom", now}),
      make_event<EventKind::TurnCompleted>(we::TurnCompleted{"t1", "u1", std::nullopt, std::string("stop"), now}),
      make_event<EventKind::TurnFailed>(we::TurnFailed{"t1", "u2", "model went away", std::nullopt, std::nullopt, now}),
  };
  for (const auto& event : fired) run(runtime->emit(event));

  struct Expected {
    const char* event;
    const char* turn;
    const char* tool_name;
    const char* tool_use_id;
    Json input;
  };
  const std::vector<Expected> expected = {
      {"PreToolUse", "u1", "read_file", "c1", Json{{"path", "a"}}},
      {"PostToolUse", "u1", "read_file", "c1", Json{{"toolOutput", read_record.result}}},
      {"PreToolUse", "u1", "write_file", "c2", Json{{"body", "x"}}},
      {"PermissionRequest", "u1", "write_file", "hook-PermissionRequest", Json()},  // input checked below
      {"PostToolUse", "u1", "write_file", "c2", Json{{"toolOutput", write_record.result}}},
      {"SessionStart", "session", "startup", "hook-SessionStart", Json{{"source", "startup"}}},
      {"PreCompact", "u1", "PreCompact", "hook-PreCompact",
       Json{{"originalItemCount", 12}, {"originalEstimatedTokens", 3400}}},
      {"PostCompact", "u1", "PostCompact", "hook-PostCompact",
       Json{{"compactedItemCount", 3}, {"compactedEstimatedTokens", 900}}},
      {"SubagentStart", "u1", "explorer", "hook-SubagentStart",
       Json{{"subagentThreadId", "child"}, {"agentType", "explorer"}, {"description", "map the code"}}},
      {"SubagentStop", "u1", "explorer", "hook-SubagentStop",
       Json{{"subagentThreadId", "child"}, {"agentType", "explorer"}, {"exitReason", "max_turns"}}},
      {"SubagentStop", "u1", "explorer", "hook-SubagentStop",
       Json{{"subagentThreadId", "child"}, {"agentType", "explorer"}, {"error", "boom"}}},
      {"Stop", "u1", "Stop", "hook-Stop", Json{{"finishReason", "stop"}}},
      {"Stop", "u2", "Stop", "hook-Stop", Json{{"error", "model went away"}}},
  };

  const auto lines = kelvo_base::split_jsonl(kelvo_base::read_file(workspace.root() / "hooks.jsonl")).lines;
  ASSERT_EQ(lines.size(), expected.size());
  const std::vector<std::string> keys = {"hookEventName", "sessionId",  "turnId",    "cwd",
                                         "workspaceRoot", "toolName",   "toolUseId", "toolInput"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Expected& want = expected[i];
    SCOPED_TRACE(std::string(want.event) + " #" + std::to_string(i));
    const Json payload = kelvo_base::parse_json(lines[i]);
    std::vector<std::string> got_keys;
    for (const auto& [key, value] : *payload.if_object()) got_keys.push_back(key);
    EXPECT_EQ(got_keys, keys);
    EXPECT_EQ(payload.at("hookEventName"), Json(want.event));
    EXPECT_EQ(payload.at("sessionId"), Json("t1"));
    EXPECT_EQ(payload.at("turnId"), Json(want.turn));
    EXPECT_EQ(payload.at("cwd"), Json(root));
    EXPECT_EQ(payload.at("workspaceRoot"), Json(root));
    EXPECT_EQ(payload.at("toolName"), Json(want.tool_name));
    EXPECT_EQ(payload.at("toolUseId"), Json(want.tool_use_id));
    if (std::string_view(want.event) == "PermissionRequest") {
      const Json& input = payload.at("toolInput");
      std::vector<std::string> input_keys;
      for (const auto& [key, value] : *input.if_object()) input_keys.push_back(key);
      EXPECT_EQ(input_keys, (std::vector<std::string>{"toolName", "toolInput", "reason"}));
      EXPECT_EQ(input.at("toolName"), Json("write_file"));
      EXPECT_EQ(input.at("toolInput"), (Json{{"body", "x"}}));
    } else {
      EXPECT_EQ(payload.at("toolInput"), want.input);
    }
  }
}

TEST_F(HookRunnerTest, PreToolUseStopsAtTheFirstBlock) {
  workspace_.write(".kelvo/hooks.json", R"({"hooks":{"PreToolUse":[
      {"matcher":"^shell$","hooks":[
        {"type":"command","command":"echo '{\"updatedInput\":{\"cmd\":\"ls -a\"}}'"},
        {"type":"command","command":"echo '{\"decision\":\"block\",\"reason\":\"no shell\"}'"},
        {"type":"command","command":"touch never-ran"}]}]}})");
  auto rx = runtime_->subscribe_events();
  const auto decision = run(run_tool_use_hooks(*runtime_, "PreToolUse", "t", "u", "call-1", "shell",
                                               workspace_.root().string(), Json{{"cmd", "ls"}}));
  EXPECT_EQ(decision.block_reason, "no shell");
  EXPECT_EQ(decision.updated_input, (Json{{"cmd", "ls -a"}}));
  EXPECT_FALSE(std::filesystem::exists(workspace_.root() / "never-ran"));
  std::vector<std::string> statuses;
  for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
    statuses.push_back(kelvo_api::events::get<EventKind::HookRunRecorded>(got.value().event).status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "blocked"}));
}

}  // namespace
}  // namespace kelvo_core::hooks
