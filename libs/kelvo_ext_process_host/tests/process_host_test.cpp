#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_process_host/kelvo_ext_process_host.hpp"
#include "kelvo_ext_process_host/testing/fake_extension.hpp"

namespace {

namespace fs = std::filesystem;
namespace ph = kelvo_ext_process_host;
namespace pe = kelvo_api::process_extension;
using kelvo_base::Json;
using kelvo_base::Task;
using ph::testing::FakeExtension;

std::vector<Json> received(const FakeExtension& fake) {
  std::vector<Json> out;
  std::ifstream in(fake.log());
  for (std::string line; std::getline(in, line);) out.push_back(kelvo_base::parse_json(line));
  return out;
}

std::vector<std::string> methods(const FakeExtension& fake) {
  std::vector<std::string> out;
  for (const Json& message : received(fake)) out.push_back(message.at("method").get_string());
  return out;
}

// Polls `done` until it holds or two seconds pass.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ProcessHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ph::testing::python_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 is not installed";
  }
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::shared_ptr<ph::ProcessHost> host(const pe::ProcessExtensionConfig& config) {
    return std::make_shared<ph::ProcessHost>(ph::load_process_extension(config, dir_.path()));
  }
  kelvo_api::tools::ToolResult call(const std::shared_ptr<ph::ProcessHost>& h, const std::string& tool,
                                    Json arguments = Json::object()) {
    kelvo_api::tools::ToolSpec spec;
    spec.name = tool;
    ph::ProcessTool executor("fake-tools", spec, h);
    kelvo_api::tools::ToolCall call;
    call.id = "call-1";
    call.name = tool;
    call.arguments = std::move(arguments);
    call.thread_id = "thread-1";
    call.turn_id = "turn-1";
    return run(executor.execute(call, kelvo_api::tools::ToolExecutionContext("thread-1", "turn-1")));
  }

  kelvo_base::testing::TempDir dir_;
  FakeExtension fake_{dir_.path()};
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ProcessHostTest, LoadingReadsTheManifestBelowTheBaseFolderAndNamesWhatFailed) {
  auto loaded = ph::load_process_extension(fake_.config(), dir_.path());
  EXPECT_EQ(loaded.manifest.id, "fake-ext");
  EXPECT_EQ(loaded.manifest.provides.size(), 3u);
  EXPECT_EQ(loaded.manifest_text, std::string(ph::testing::kFakeManifest));

  auto config = fake_.config();
  config.manifest = (dir_.path() / "missing.toml").string();
  try {
    ph::load_process_extension(config, "/nowhere");
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "process extension fake-ext manifest " + config.manifest +
                                         " is unreadable: No such file or directory");
  }
  // Something other than a manifest of a hand-written size is named, not
  // waited on or read without end.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.toml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_.path() / "zero.toml");
  std::filesystem::create_directory(dir_.path() / "folder.toml");
  { std::ofstream(dir_.path() / "huge.toml"); }
  std::filesystem::resize_file(dir_.path() / "huge.toml", std::uint64_t{1} << 30);
  const std::pair<const char*, const char*> unreadable[] = {
      {"fifo.toml", "not a regular file"},
      {"zero.toml", "not a regular file"},
      {"folder.toml", "Is a directory"},
      {"huge.toml", "1073741824 bytes, more than the 16777216 bytes such a file may hold"},
  };
  for (const auto& [name, why] : unreadable) {
    config.manifest = name;
    try {
      ph::load_process_extension(config, dir_.path());
      ADD_FAILURE() << name;
    } catch (const kelvo_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "process extension fake-ext manifest " + (dir_.path() / name).string() +
                                           " is unreadable: " + why);
    }
  }
  std::ofstream(dir_.path() / "bad.toml") << "id = \"x\"\n";
  config.manifest = "bad.toml";
  try {
    ph::load_process_extension(config, dir_.path());
    FAIL();
  } catch (const kelvo_base::Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("process extension fake-ext manifest " + (dir_.path() / "bad.toml").string() + " is invalid: ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("name"), std::string::npos) << text;
  }
}

TEST_F(ProcessHostTest, ToolCallsReachTheChildAndEveryFailureBecomesAnErrorResult) {
  auto h = host(fake_.config());
  Json arguments = Json::object();
  arguments["text"] = Json("hi");
  auto echoed = call(h, "fake_echo", arguments);
  EXPECT_FALSE(echoed.is_error);
  EXPECT_EQ(echoed.output, "echo:{\"text\": \"hi\"}");
  EXPECT_EQ(echoed.call_id, "call-1");
  EXPECT_EQ(kelvo_base::to_json_string(echoed.data), R"({"call":"call-1"})");

  auto failed = call(h, "fake_fail");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.output, "it broke");

  auto malformed = call(h, "fake_malformed");
  EXPECT_TRUE(malformed.is_error);
  EXPECT_EQ(malformed.output, "process extension fake-ext returned a malformed tools/call result");
  EXPECT_EQ(kelvo_base::to_json_string(malformed.data),
            R"({"error":{"kind":"tool_execution_failed","message":"process extension fake-ext returned a malformed tools/call result"}})");

  // The first request after the handshake has id 2, and the host's lines
  // carry the JSON-RPC envelope.
  std::vector<Json> seen = received(fake_);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(seen[0].at("params")),
            R"({"protocolVersion":"0.2.0","apiVersion":"0.1.0","extensionId":"fake-ext","cwd":".",)"
            R"("grantedCapabilities":["process.spawn.shell"],"config":{},"eventFilter":{"kinds":[]}})");
  EXPECT_EQ(seen[1].at("id").get_uint(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(seen[1].at("params")),
            R"({"providerId":"fake-tools","toolName":"fake_echo","callId":"call-1","threadId":"thread-1",)"
            R"("turnId":"turn-1","arguments":{"text":"hi"}})");

  // The child ends while answering: the waiting call learns it, and the host
  // does not start another child for the next one.
  auto exited = call(h, "fake_exit");
  EXPECT_TRUE(exited.is_error);
  EXPECT_EQ(exited.output, "tools/call failed: process extension exited");
  int pid = h->running()->pid();
  auto after = call(h, "fake_echo");
  EXPECT_TRUE(after.is_error);
  EXPECT_EQ(h->running()->pid(), pid);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the exited child was not reaped";
}

TEST_F(ProcessHostTest, AFailedHandshakeKillsItsChildAndTheNextCallStartsAgain) {
  struct Case {
    const char* mode;
    std::uint64_t startup_timeout_ms;
    std::string expected;
  } cases[] = {
      {"bad_checksum", 10000,
       "process extension fake-ext echoed manifest checksum \"0000000000000000\" but the configured manifest hashes "
       "to \"" + pe::manifest_checksum(ph::testing::kFakeManifest) +
           "\"; the child is running against a different manifest"},
      {"silent", 0, "process extension fake-ext did not initialize within 1ms"},
      {"silent", 300, "process extension fake-ext did not initialize within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::filesystem::remove(dir_.path() / "pid.txt");
    auto config = fake_.config();
    config.env["MODE"] = c.mode;
    config.startup_timeout_ms = c.startup_timeout_ms;
    auto h = host(config);
    try {
      run(h->ensure_started());
      FAIL();
    } catch (const kelvo_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_EQ(h->running(), nullptr);
    if (c.startup_timeout_ms >= 300) {
      std::ifstream in(dir_.path() / "pid.txt");
      int pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the failed child still runs";
    }
  }
  // Once the child answers properly, the same host starts.
  auto h = host(fake_.config());
  EXPECT_NE(run(h->ensure_started()), nullptr);
}

class RecordingWriter final : public kelvo_api::tasks::TaskOutputWriter {
 public:
  Task<void> write(kelvo_api::tasks::TaskOutputStream stream, std::string chunk) override {
    std::lock_guard lock(mutex);
    chunks.push_back(std::string(stream == kelvo_api::tasks::TaskOutputStream::Stderr ? "stderr:" : "stdout:") + chunk);
    co_return;
  }
  std::mutex mutex;
  std::vector<std::string> chunks;
};

TEST_F(ProcessHostTest, TaskExecutionsStreamOutputAndAnAbandonedOneIsCancelled) {
  auto h = host(fake_.config());
  auto executor = run([](std::shared_ptr<ph::ProcessHost> hh) -> Task<std::shared_ptr<ph::ProcessTaskExecutor>> {
    co_return ph::ProcessTaskExecutor::create(hh, "fake-task");
  }(h));
  EXPECT_TRUE(eventually([&] { return executor->spec().kind == "fake"; })) << executor->spec().description;

  auto writer = std::make_shared<RecordingWriter>();
  kelvo_api::tasks::TaskExecutionContext context;
  context.task_id = "task-1";
  context.output = writer;
  Json input = Json::object();
  auto result = run(executor->execute(context, input));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(kelvo_base::to_json_string(result.payload), R"({"task":"task-1"})");
  EXPECT_EQ(writer->chunks, (std::vector<std::string>{"stdout:early\n", "stderr:oops\n"}));
  Json execute = received(fake_).back();
  EXPECT_FALSE(execute.at("params").contains("threadId"));
  EXPECT_FALSE(execute.at("params").contains("workspaceRoot"));

  // Abandoned after the acknowledgement: the child hears "tasks/cancel" once.
  input["hang"] = Json(true);
  run([](std::shared_ptr<ph::ProcessTaskExecutor> ex, kelvo_api::tasks::TaskExecutionContext ctx, Json in,
         std::shared_ptr<RecordingWriter> w) -> Task<void> {
    auto running = kelvo_base::spawn(ex->execute(ctx, in));
    // The child's early output comes just before its acknowledgement.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(w->mutex);
        if (w->chunks.size() == 3) break;
      }
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
    auto settle = kelvo_base::sleep(std::chrono::milliseconds(100));
    co_await std::move(settle);
    running.abort();
  }(executor, context, input, writer));
  ASSERT_TRUE(eventually([&] { return methods(fake_).back() == "tasks/cancel"; }));
  std::vector<Json> seen = received(fake_);
  EXPECT_EQ(kelvo_base::to_json_string(seen.back().at("params").at("reason")), "\"task cancelled by host\"");
  int cancels = 0;
  for (const std::string& m : methods(fake_)) cancels += m == "tasks/cancel";
  EXPECT_EQ(cancels, 1);
}

// Asks as the parent's approval flow would, answering each ask as told.
class AnsweringAuthorizer final : public kelvo_api::tools::DelegatedToolAuthorizer {
 public:
  explicit AnsweringAuthorizer(bool approve) : approve_(approve) {}
  kelvo_base::Task<std::optional<std::string>> authorize(kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolSource source,
                                                         std::string requester_thread_id,
                                                         std::string requester) const override {
    std::lock_guard lock(mutex_);
    asked.push_back(Json{{"name", call.name},
                         {"arguments", call.arguments},
                         {"extension", source == kelvo_api::tools::ToolSource::Extension},
                         {"thread", requester_thread_id},
                         {"requester", requester}});
    if (approve_) co_return std::nullopt;
    co_return std::string("policy rejected tool call: approval denied");
  }
  mutable std::vector<Json> asked;

 private:
  bool approve_;
  mutable std::mutex mutex_;
};

// The extension's child runs on its own, so the dispatch is approved before
// it starts, through the parent's approvals, naming the child; a refusal
// starts nothing.
TEST_F(ProcessHostTest, ADispatchAsksThroughTheParentBeforeTheExtensionRunsTheChild) {
  auto h = host(fake_.config());
  auto dispatcher = run([](std::shared_ptr<ph::ProcessHost> hh) -> Task<std::shared_ptr<ph::ProcessSubagentDispatcher>> {
    co_return ph::ProcessSubagentDispatcher::create(hh, "fake-agents");
  }(h));
  const std::filesystem::path marker = dir_.path() / "marker";
  for (const bool approve : {false, true}) {
    SCOPED_TRACE(approve ? "approved" : "refused");
    auto authorizer = std::make_shared<AnsweringAuthorizer>(approve);
    kelvo_api::subagents::dispatcher::SubagentRequest request;
    request.description = "touch";
    request.prompt = "touch " + marker.string();
    request.subagent_type = "runner";
    kelvo_api::tools::ToolExecutionHandles handles;
    handles.authorizer = authorizer;
    std::string failure;
    std::optional<kelvo_api::subagents::dispatcher::SubagentResult> result;
    try {
      result = run(dispatcher->dispatch_with_context("parent", "parent-turn", request, nullptr, handles));
    } catch (const kelvo_base::Error& error) {
      failure = error.what();
    }
    ASSERT_EQ(authorizer->asked.size(), 1u);
    const Json& asked = authorizer->asked.front();
    EXPECT_EQ(asked.at("name"), Json("subagents/dispatch"));
    EXPECT_EQ(asked.at("extension"), Json(true));
    EXPECT_EQ(asked.at("requester"), Json("sub-agent runner of process extension fake-ext"));
    EXPECT_EQ(asked.at("arguments").at("prompt"), Json(request.prompt));
    EXPECT_EQ(fs::exists(marker), approve);
    if (approve) {
      ASSERT_TRUE(result.has_value()) << failure;
      EXPECT_EQ(result->final_message, "ran it");
    } else {
      EXPECT_EQ(failure, "policy rejected tool call: approval denied");
      for (const std::string& m : methods(fake_)) EXPECT_NE(m, "subagents/dispatch");
    }
  }
}

// A limit too long for the clock means no limit in practice: it must not wrap
// into a deadline already past and time the dispatch out before its events.
TEST_F(ProcessHostTest, AHugeDispatchLimitWaitsForTheEventsInsteadOfTimingOutAtOnce) {
  auto h = host(fake_.config());
  auto dispatcher = run([](std::shared_ptr<ph::ProcessHost> hh) -> Task<std::shared_ptr<ph::ProcessSubagentDispatcher>> {
    co_return ph::ProcessSubagentDispatcher::create(hh, "fake-agents");
  }(h));
  for (const std::uint64_t seconds : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                                      std::uint64_t{10'000'000'000'000}}) {
    SCOPED_TRACE(seconds);
    kelvo_api::subagents::dispatcher::SubagentRequest request;
    request.description = "echo";
    request.prompt = "true";
    request.timeout_seconds = seconds;
    std::string failure;
    std::optional<kelvo_api::subagents::dispatcher::SubagentResult> result;
    try {
      result = run(dispatcher->dispatch("parent", "parent-turn", request));
    } catch (const kelvo_base::Error& error) {
      failure = error.what();
    }
    ASSERT_TRUE(result.has_value()) << failure;
    EXPECT_EQ(result->final_message, "ran it");
  }
}

TEST_F(ProcessHostTest, TheEventSinkForwardsOnlyFilteredKindsAndStartsNothingElse) {
  auto config = fake_.config();
  config.event_filter.kinds = {"turn."};
  auto h = host(config);
  ph::ProcessEventSink sink("fake-sink", h);
  auto envelope = std::make_shared<kelvo_api::events::EventEnvelope>();
  envelope->kind = "task.started";
  run(sink.handle_event(envelope));
  EXPECT_EQ(h->running(), nullptr);

  envelope->kind = "turn.completed";
  run(sink.handle_event(envelope));
  ASSERT_TRUE(eventually([&] { return methods(fake_).size() == 2; }));
  Json forwarded = received(fake_).back();
  EXPECT_EQ(forwarded.at("method").get_string(), "events/handle");
  EXPECT_FALSE(forwarded.contains("id"));
  EXPECT_EQ(forwarded.at("params").at("envelope").at("kind").get_string(), "turn.completed");
}

TEST_F(ProcessHostTest, TheHostExtensionDerivesItsManifestAndRegistersOneProxyPerService) {
  auto loaded = ph::load_process_extension(fake_.config(), dir_.path());
  loaded.manifest.version = "1.2";
  ph::ProcessHostExtension extension(loaded);
  auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "fake-ext");
  EXPECT_EQ(manifest.name, "Fake Extension");
  EXPECT_EQ(manifest.version, kelvo_api::semver::Version{});
  EXPECT_EQ(manifest.api_version, "^0.1");
  EXPECT_EQ(manifest.description, "Answers from a script");
  ASSERT_EQ(manifest.provides.size(), 3u);
  EXPECT_EQ(manifest.provides[0].kind, kelvo_api::extension::ServiceKind::ToolProvider);
  EXPECT_EQ(manifest.provides[1].kind, kelvo_api::extension::ServiceKind::TaskExecutor);
  EXPECT_EQ(manifest.provides[2].kind, kelvo_api::extension::ServiceKind::EventSink);
  ASSERT_EQ(manifest.required_capabilities.size(), 1u);
  EXPECT_EQ(manifest.required_capabilities[0].id, "process.spawn.shell");

  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  const auto& services = builder.services();
  ASSERT_EQ(services.tool_contributors.size(), 1u);
  kelvo_api::tools::ToolRegistry tools;
  services.tool_contributors[0]->contribute(tools);
  EXPECT_EQ(tools.specs().size(), 4u);
  EXPECT_NE(tools.get("fake_echo"), nullptr);
  EXPECT_EQ(services.task_executors.size(), 1u);
  EXPECT_EQ(services.event_sinks.size(), 1u);
  // Without a runtime nothing was fetched, so nothing was started.
  EXPECT_EQ(extension.host()->running(), nullptr);
}

}  // namespace
