// The engine end to end against the scripted stream-JSON `claude`
// (tests/fake_claude_stream/main.cc).
#include "kelvo_ext_claude_code/engine.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code {
namespace {

namespace fs = std::filesystem;
namespace ev = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_base::testing::error_of;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;

// Looks for the scripted program beside the running test binary, so the build must put both in one
// directory. Reading /proc/self/exe ties this to Linux.
fs::path fake_program() {
  char self[PATH_MAX];
  // readlink writes no terminating null, so the returned length bounds the string. On failure it
  // returns -1, the path becomes empty and the bare program name is left.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return fs::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path() / "kelvo-fake-claude-stream";
}

// Plays the runtime's side of a round: it answers tool calls with a fixed text and keeps what the
// engine hands over, for the tests to inspect afterwards.
class RecordingExecutor final : public eng::TurnToolExecutor {
 public:
  // Mutable because the interface's methods are const and still have to record here.
  mutable std::vector<kelvo_api::tools::ToolCall> calls;
  mutable std::vector<std::shared_ptr<eng::ProviderTurnCleanup>> cleanups;
  Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call) const override {
    // Recorded as a copy, since the id and name are still needed for the result.
    calls.push_back(call);
    co_return kelvo_api::tools::ToolResult{call.id, call.name, "hi from the runtime", Json(), false};
  }
  // Holding the shared pointer keeps the cleanup alive after the stream is gone, so a test can
  // wait for it later.
  void register_provider_cleanup(std::shared_ptr<eng::ProviderTurnCleanup> cleanup) const override {
    cleanups.push_back(std::move(cleanup));
  }
};

// Googletest builds a new fixture for each test, so logs, executor and runtime are not shared
// between tests. The engine's child process writes to the log directory, and the tests read its
// arguments back from there.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { fs::create_directories(log_dir()); }
  fs::path log_dir() const { return scratch_.path() / "log"; }
  // A file that does not exist reads as no lines, because the stream fails to open and the loop
  // ends at once.
  std::vector<std::string> lines(const char* name) const {
    std::ifstream in(log_dir() / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Compares whole lines. The fake logs one argument per line and appends, so this sees the
  // arguments of all rounds since the file was last removed.
  bool logged_arg(const std::string& arg) const {
    auto args = lines("args");
    return std::find(args.begin(), args.end(), arg) != args.end();
  }
  // The workspace is the scratch directory, which holds no .mcp.json, so no external server comes
  // from there.
  eng::AgentInferenceRequest request(std::vector<tr::TranscriptItem> items) const {
    eng::AgentInferenceRequest r;
    r.model.backend = "kelvo";
    r.model.provider = "claude-code";
    r.model.model = "sonnet";
    r.transcript = std::move(items);
    r.runtime.workspace = scratch_.path().string();
    return r;
  }
  // Runs a round to its end and collects its events. Calls that keep the default thread "t" belong
  // to one conversation; another thread name starts a separate one.
  std::vector<ev::InferenceEvent> round(const ClaudeCodeEngine& engine, eng::AgentInferenceRequest r,
                                        std::string thread = "t") {
    // The coroutine takes its inputs as parameters rather than captures: parameters are stored in
    // its frame, captures would live in the lambda object. The engine may be a reference because
    // block_on returns the events, and so cannot return before the round is over.
    return runtime_.block_on([](const ClaudeCodeEngine& engine, eng::InferenceTurnContext context,
                                eng::AgentInferenceRequest r) -> Task<std::vector<ev::InferenceEvent>> {
      auto stream = co_await engine.stream_turn(std::move(context), std::move(r));
      std::vector<ev::InferenceEvent> out;
      while (auto event = co_await stream->next()) out.push_back(std::move(*event));
      co_return out;
    }(engine, eng::InferenceTurnContext{std::move(thread), "u", executor_}, std::move(r)));
  }
  // Joins the deltas and skips other events. The fake sends its text as a delta and again in the
  // complete assistant message, so comparing with this also checks that the text is reported once.
  std::string text_of(const std::vector<ev::InferenceEvent>& events) {
    std::string text;
    for (const auto& e : events) {
      if (auto* d = std::get_if<ev::MessageDelta>(&e)) text += d->text;
    }
    return text;
  }
  // The executor keeps the cleanups of earlier rounds, so a later call waits on those again as
  // well.
  void wait_cleanups() {
    for (const auto& c : executor_->cleanups) runtime_.block_on(c->wait_for_cleanup());
  }

  TempDir scratch_;
  // Must come after scratch_, because members are initialised in declaration order and log_dir()
  // reads it. The child process finds its log directory through this variable.
  ScopedEnv log_{"KELVO_FAKE_CLAUDE_LOG", log_dir().string()};
  // Unset, so that a value on the developer's machine cannot affect a round.
  ScopedEnv config_dir_{"KELVO_CONFIG_DIR", std::nullopt};
  std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
  kelvo_base::Runtime runtime_;
  // The spelling "accept_edits" has to reach the command line as "acceptEdits", and the source
  // list as "--setting-sources=user".
  EngineConfig config_{fake_program().string(), "accept_edits", std::vector<std::string>{"user"}, {}, {}, false};
};

TEST_F(EngineTest, ARoundThenAResumedRound) {
  const ClaudeCodeEngine engine(config_);
  auto first = round(engine, request({tr::UserMessage{"hi", {}}}));
  EXPECT_EQ(text_of(first), "Hello from claude: hi");
  ASSERT_FALSE(first.empty());
  // The completion metadata must be the last event; std::get throws for another kind. The stop
  // reason comes from the assistant message, because the fake's result message carries none.
  EXPECT_EQ(std::get<ev::CompletionMetadata>(first.back()), (ev::CompletionMetadata{"end_turn", "fake-session-1"}));
  EXPECT_TRUE(logged_arg("--include-partial-messages"));
  EXPECT_TRUE(logged_arg("--strict-mcp-config"));
  EXPECT_TRUE(logged_arg("acceptEdits"));
  EXPECT_TRUE(logged_arg("--setting-sources=user"));
  EXPECT_TRUE(logged_arg("sonnet"));
  EXPECT_FALSE(logged_arg("--mcp-config"));  // no tools, no servers
  ASSERT_EQ(executor_->cleanups.size(), 1u);
  EXPECT_EQ(executor_->cleanups[0]->ownership(), kelvo_api::lifecycle::TurnCleanupOwnership::ProviderCleanupPending);
  wait_cleanups();
  wait_cleanups();  // a second wait succeeds at once

  // Extends the first round's transcript: the same user message, the answer as it was reported,
  // then one new message. Changing the first item here would prevent the resume below.
  const auto next = request({tr::UserMessage{"hi", {}}, tr::AssistantMessage{text_of(first), {}},
                             tr::UserMessage{"and more", {}}});
  // Another thread whose transcript begins alike never gets this thread's
  // Claude Code session: it replays its transcript to a fresh one.
  fs::remove(log_dir() / "args");
  // The old argument log is gone by now, so the check below sees this round's arguments alone.
  auto other = round(engine, next, "another thread");
  EXPECT_EQ(text_of(other), "Hello from claude: [User]\nhi\n\n[Assistant]\nHello from claude: hi\n\n[User]\nand more");
  // rfind with position 0 tests for a prefix, so a resume of whatever session id would be caught.
  for (const auto& arg : lines("args")) EXPECT_NE(arg.rfind("--resume", 0), 0u) << arg;
  wait_cleanups();

  // The next round of the same conversation resumes with only what is new.
  auto second = round(engine, next);
  // The fake echoes the prompt it was given, so this text shows that the earlier messages were not
  // sent again.
  EXPECT_EQ(text_of(second), "Hello from claude: and more");
  EXPECT_TRUE(logged_arg("--resume=fake-session-1"));
  wait_cleanups();
}

// Adding kMaxThreads threads to "first" makes one too many. "t0" is added and then "first" is used
// again at i = 0, which leaves "t0" the oldest; the last insertion pushes it out.
TEST(ThreadContinuities, ForgetsTheLeastRecentlyUsedBeyondItsLimit) {
  ThreadContinuities table;
  auto first = table.for_thread("first");
  first->session_id = "kept";
  // One more thread than the limit; "first" is used again now and then.
  for (std::size_t i = 0; i < ThreadContinuities::kMaxThreads; ++i) {
    table.for_thread("t" + std::to_string(i))->session_id = "s" + std::to_string(i);
    if (i % 16 == 0) table.for_thread("first");
  }
  EXPECT_EQ(table.size(), ThreadContinuities::kMaxThreads);
  EXPECT_EQ(table.for_thread("first")->session_id, "kept");
  EXPECT_EQ(table.for_thread("t2")->session_id, "s2");
  // "t0", the least recently used, was forgotten: it comes back empty.
  EXPECT_FALSE(table.for_thread("t0")->session_id);
  // Looking up "t0" inserted it anew and pushed out another thread to stay at the limit. That is
  // why "first" and "t2" are checked before it.
  EXPECT_EQ(table.size(), ThreadContinuities::kMaxThreads);
}

// The word "tool" in the prompt makes the fake ask for two permissions, list the tools and call
// one. "shell" is offered to it as "Bash" and must come back to the executor as "shell", while
// "memory_add" must not appear in the list.
TEST_F(EngineTest, ToolsRunThroughTheTurnsExecutor) {
  const ClaudeCodeEngine engine(config_);
  auto r = request({tr::UserMessage{"use a tool", {}}});
  r.tools.push_back({"shell", "run a command", Json{{"type", "object"}, {"required", Json::array({"command"})}}});
  r.tools.push_back({"memory_add", "hidden", Json::object()});
  auto events = round(engine, std::move(r));
  EXPECT_EQ(text_of(events),
            "allowed=allow denied=Claude Code tool Bash is not managed by Kelvo tools=Bash, ran: hi from the runtime");
  ASSERT_EQ(executor_->calls.size(), 1u);
  EXPECT_EQ(executor_->calls[0].name, "shell");
  // The fake passes the arguments as the array ["echo","hi"]. The executor must receive an object
  // with the schema's required "command", the words joined by a space.
  EXPECT_EQ(executor_->calls[0].raw_arguments, R"({"command":"echo hi"})");
  // The prefix alone is compared, as the rest of the id is not fixed by this test.
  EXPECT_EQ(executor_->calls[0].id.rfind("claude-code-Bash-", 0), 0u);
  // The system's own tool use is not reported as a call of Claude Code's.
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::ToolCallCompleted>(e));
  EXPECT_TRUE(logged_arg("--allowedTools"));
  // The list travels as a single argument, joined by commas.
  EXPECT_TRUE(logged_arg("ToolSearch,mcp__kelvo__Bash"));
  wait_cleanups();
}

TEST_F(EngineTest, FailuresAndRefusals) {
  const ClaudeCodeEngine engine(config_);
  // Seeds a session id so that its removal after the failed round can be seen.
  engine.continuity("t").session_id = "old";
  // "crash" makes the fake write to stderr and exit with status 3 without a result message. The
  // round still ends normally for its reader, with a failure as the last event.
  auto events = round(engine, request({tr::UserMessage{"crash now", {}}}));
  ASSERT_FALSE(events.empty());
  const auto* failed = std::get_if<ev::InferenceFailure>(&events.back());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Claude Code exited before the end of the round with status 3: fatal: bad [redacted]");
  // A failed round leaves no session to resume, so the next one starts afresh.
  EXPECT_FALSE(engine.continuity("t").session_id);
  ASSERT_EQ(executor_->cleanups.size(), 1u);
  // Waiting on the cleanup throws the round's failure, unlike the stream, which reports it as an
  // event.
  EXPECT_EQ(error_of([&] { runtime_.block_on(executor_->cleanups[0]->wait_for_cleanup()); }),
            "Claude Code exited before the end of the round with status 3: fatal: bad ANTHROPIC_API_KEY");

  auto structured = request({tr::UserMessage{"hi", {}}});
  structured.output.response_format = Json{{"type", "json_schema"}};
  // Refusals of a request are thrown by stream_turn and do not arrive as failure events.
  EXPECT_EQ(error_of([&] { round(engine, structured); }),
            "Claude Code provider does not support structured response_format yet");
  auto with_tools = request({tr::UserMessage{"hi", {}}});
  with_tools.tools.push_back({"shell", "", Json::object()});
  EXPECT_EQ(error_of([&] {
              // Calls the engine directly, because round() passes the fixture's executor and this
              // case needs none.
              runtime_.block_on(engine.stream_turn(eng::InferenceTurnContext{"t", "u", nullptr}, with_tools));
            }),
            "Claude Code provider requires a Kelvo tool executor");
  EngineConfig missing = config_;
  missing.cli_path = (scratch_.path() / "no-such-claude").string();
  // Looks just for the program's name, since the wording around it is not fixed here.
  EXPECT_NE(error_of([&] { round(ClaudeCodeEngine(missing), request({})); }).find("no-such-claude"), std::string::npos);
}

TEST_F(EngineTest, MetadataAndRegistration) {
  TempDir bin;
  // The link gives the fake the name "claude", under which it is looked up on PATH.
  fs::create_symlink(fake_program(), bin.path() / "claude");
  {
    ScopedEnv path("PATH", bin.path().string());
    EXPECT_TRUE(ClaudeCodeEngine(EngineConfig{}).metadata().authenticated);
    EngineConfig blank;
    blank.cli_path = "  ";
    // The link is still on PATH here: a configured path of spaces is not treated like one left
    // unset.
    EXPECT_FALSE(ClaudeCodeEngine(blank).metadata().authenticated);
  }
  {
    ScopedEnv path("PATH", scratch_.path().string());
    EXPECT_FALSE(ClaudeCodeEngine(EngineConfig{}).metadata().authenticated);
  }
  const ClaudeCodeEngine engine(config_);
  const auto m = engine.metadata();
  EXPECT_EQ(m.display_name, "Claude Code");
  EXPECT_EQ(m.sort_order, 19);
  EXPECT_TRUE(m.recommended);
  const auto c = engine.capabilities();
  EXPECT_TRUE(c.streaming && c.tool_calls && c.reasoning_summaries && c.image_input && c.provider_metadata);
  EXPECT_FALSE(c.parallel_tool_calls || c.structured_output || c.prompt_cache || c.tool_search);

  const ClaudeCodeExtension extension(config_);
  const auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-claude-code-provider");
  EXPECT_EQ(manifest.name, "Claude Code Provider");
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  // build() is called on an rvalue, so the builder is used up and extensions have to be installed
  // before it.
  auto registry = std::move(builder).build();
  ASSERT_TRUE(registry->inference_engine("claude-code"));
}

}  // namespace
}  // namespace kelvo_ext_claude_code
