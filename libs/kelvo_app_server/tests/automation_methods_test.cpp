// The automation methods, worker and supervisor over a real SQLite store and
// a real runtime: params kinds, refusals that store nothing, runs carried out
// by real turns (completed, failed, refused, cancelled, leased twice), and
// supervisor ticks on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app_server_fixture.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_app_server/handlers/automation_methods.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_automations/store.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/tools.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
namespace am = kelvo_api::automations;
namespace ev = kelvo_api::events;
using kelvo_base::Json;

// Fails every round.
class FailingEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  // An ordinary function, not a coroutine, as it has no co_return: the exception leaves the call
  // itself, before there is a task to await. Its text has to turn up in the failed run's error.
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest) const override {
    throw kelvo_base::Error("provider exploded");
  }
};

// A round that never answers: its turn runs until interrupted.
class StalledStream final : public ie::InferenceEventStream {
 public:
  // Nothing signals the gate, so the co_await does not finish by itself and the end of the stream
  // is not reached. A turn reading this stream ends by being interrupted.
  kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
    co_await gate_.notified();
    co_return std::nullopt;
  }

 private:
  kelvo_base::Notify gate_;
};
class StalledEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  // Opening the stream succeeds and the stall comes with the first read, so the run gets as far as
  // "running" with a thread and a turn that a test can then cancel.
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest) const override {
    co_return std::make_unique<StalledStream>();
  }
};

// Asks the user a question in its first round, as request_user_input does.
class AskingEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  // Scripts one call of the tool "ask", which must match the name in AskTool's spec, and ends the
  // round with "tool_calls". The engine keeps no count of rounds, so a further round would ask
  // again.
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest) const override {
    namespace iev = kelvo_api::inference_events;
    std::vector<ie::InferenceEvent> events;
    events.push_back(iev::ToolCallCompleted{"call-1", "ask", "{}"});
    events.push_back(iev::CompletionMetadata{std::string("tool_calls"), std::nullopt});
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }
};
class AskTool final : public kelvo_api::tools::ToolExecutor {
 public:
  kelvo_api::tools::ToolSpec spec() const override {
    return kelvo_api::tools::ToolSpec{"ask", "asks the user", Json::object()};
  }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext) const override {
    kelvo_api::tools::ToolResult result;
    result.call_id = call.id;
    result.name = call.name;
    // The question travels in the result's data under user_input_request; the output text stays
    // unset. This is what makes the run stop with "blocked waiting for interactive input".
    result.data = Json{{"user_input_request",
                        Json{{"request_id", "q1"}, {"questions", Json::array({Json{{"question", "which colour?"}}})}}}};
    co_return result;
  }
};
class AskTools final : public kelvo_api::tools::ToolContributor {
 public:
  std::string id() const override { return "test-ask"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override {
    registry.register_tool(std::make_shared<AskTool>());
  }
};

// Polls an outcome that another task brings about (bounded; not a timing).
template <class F>
bool eventually(F done) {
  // 4000 rounds of 5 ms give about 20 seconds at most. The condition runs on the test's own thread
  // and may run many times, so it should just look and not change anything.
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, so that an outcome reached during that sleep still counts.
  return done();
}

// SetUp prepares folders and paths but no server. Each test calls start() itself, which leaves it
// room to install a clock, choose an engine or change store_ first.
class AutomationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_folder("auto");
    ::setenv("KELVO_DATA_DIR", (dir_ / "data").c_str(), 1);
    // work is the workspace and the one allowed project root, sub serves the relative path, and
    // elsewhere exists but lies outside the root, so its refusal cannot be due to a missing
    // folder.
    fs::create_directories(dir_ / "work" / "sub");
    fs::create_directories(dir_ / "elsewhere");
    // Just a path: neither the store folder nor the database is made here.
    store_ = dir_ / "store" / "automations.sqlite3";
  }
  void TearDown() override {
    // The client was built from the server and goes first; both go while the loop can still run
    // their tasks. The default clock is put back because a ManualClock set by one test would carry
    // over into the next, and the folder goes last because the store lies in it.
    client_.reset();
    server_.reset();
    loop_.stop();
    kelvo_base::set_default_clock(nullptr);
    fs::remove_all(dir_);
  }

  // With enabled left false no supervisor is started by the server, so runs come from runNow or
  // from ticks the test drives itself. store_ is read here; changing it afterwards has no effect
  // on the server.
  void start(std::shared_ptr<ie::InferenceEngine> engine = std::make_shared<ScriptedEngine>(),
             bool enabled = false) {
    AppServerFeatureConfig features;
    features.workspace_registry_path = dir_ / "config" / "workspaces.json";
    features.automations.store_path = store_;
    features.automations.enabled = enabled;
    features.automations.allowed_project_roots = {dir_ / "work"};
    server_ = loop_.block_on(make(dir_, std::move(engine), std::move(features)));
    client_ = std::make_unique<LocalAppClient>(server_);
  }
  // A coroutine so that runtime and server are created from inside a task on the loop. It takes
  // its arguments by value, which keeps them in the coroutine frame until it has finished.
  static kelvo_base::Task<std::shared_ptr<AppServer>> make(fs::path dir, std::shared_ptr<ie::InferenceEngine> engine,
                                                           AppServerFeatureConfig features) {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::move(engine));
    // Registered for every server of this fixture, though AskingEngine is the engine here that
    // calls the tool.
    builder.tool_contributor(std::make_shared<AskTools>());
    // Threads are kept in memory; the automations alone go to the SQLite file.
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    kelvo_core::runtime::RuntimeConfig config;
    config.workspace = dir / "work";
    config.state_dir = dir / "state";
    auto runtime = kelvo_core::runtime::Runtime::create(std::move(builder).build(), std::move(config));
    co_return AppServer::create(std::move(runtime), std::move(features));
  }

  // An empty optional leaves the params key out, while the text "null" sends a JSON null; the
  // tests need both. Method and params are spliced in as they are, so the params must be valid
  // JSON text.
  Json call(const std::string& method, const std::optional<std::string>& params) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (params) line += ",\"params\":" + *params;
    line += "}";
    return kelvo_base::to_json(loop_.block_on(client_->send_request(kelvo_protocol::read_request_text(line))));
  }
  // For a reply without an error it returns the whole answer in brackets, so a failed comparison
  // prints what came back.
  static std::string message(const Json& response) {
    const auto* error = response.find("error");
    return error ? error->at("message").get_string() : "(answered " + kelvo_base::to_json_string(response) + ")";
  }
  // For error replies; check that there is one first where that is in doubt.
  static std::int64_t code(const Json& response) { return response.at("error").at("code").get_int(); }

  // extra goes in before the closing brace and so needs its own leading comma: ,"enabled":false
  // yields ..."concurrency":"forbid","enabled":false}. An empty cwd means the work folder. The
  // interval of an hour plays no part unless a supervisor ticks.
  std::string create(const std::string& extra = "", const std::string& cwd = "") {
    const std::string folder = cwd.empty() ? (dir_ / "work").string() : cwd;
    auto created = call("automations/create", R"({"name":"nightly","project":{"cwd":")" + folder +
                                                  R"("},"schedule":{"interval":{"seconds":3600}},"prompt":"tidy up",)" +
                                                  R"("catchUp":"runLatestOnly","concurrency":"forbid")" + extra + "}");
    EXPECT_EQ(created.find("error"), nullptr) << kelvo_base::to_json_string(created);
    return created.at("result").at("automation").at("id").get_string();
  }
  Json runs(const std::string& automation_id) {
    return call("automations/runs", R"({"automationId":")" + automation_id + R"("})").at("result").at("runs");
  }
  Json status() { return call("automations/status", std::nullopt).at("result"); }

  // Waits for the automation event of `kind` about run `run_id`.
  Json wait_run_event(ev::EventReceiver& events, ev::EventKind kind, const std::string& run_id) {
    // Events that do not match are consumed and lost. Subscribe before causing the run, and wait
    // for its events in the order they are sent: asking for completed first would swallow started.
    for (;;) {
      // The 30 seconds apply to each receive, not to the whole wait, so unrelated events start the
      // time again.
      auto got = loop_.block_on(events.recv_for(std::chrono::seconds(30)));
      if (!got || got->is_closed()) {
        ADD_FAILURE() << "no automation event";
        // ADD_FAILURE does not end the test; the caller gets a null Json and its next field access
        // has nothing to find.
        return Json();
      }
      // A receive may also bring neither an event nor the end of the channel; it is skipped like
      // an event of another kind.
      if (!got->has_value() || got->value().event.variant() != kind) continue;
      Json payload = got->value().event.payload_json();
      if (payload.at("run").at("runId") == Json(run_id)) return payload;
    }
  }

  // Declared first and so destroyed last, after the server and client that use it.
  kelvo_base::Runtime loop_;
  fs::path dir_;
  fs::path store_;
  std::shared_ptr<AppServer> server_;
  std::unique_ptr<LocalAppClient> client_;
};

TEST_F(AutomationsTest, RowsDecodeTheirParamsByKind) {
  start();
  const Json bare = call("automations/status", std::nullopt);
  ASSERT_NE(bare.find("result"), nullptr) << kelvo_base::to_json_string(bare);
  // status takes no params and ignores whatever is sent, even an array or a string; list, further
  // down, refuses a string.
  for (const char* params : {"[]", "\"x\"", "null", "{}"}) {
    EXPECT_EQ(call("automations/status", std::string(params)).at("result"), bare.at("result")) << params;
  }
  // With the scheduler off the store can still be read, and the two flags are reported separately.
  EXPECT_EQ(bare.at("result").at("schedulerEnabled"), Json(false));
  EXPECT_EQ(bare.at("result").at("readApiEnabled"), Json(true));
  EXPECT_EQ(bare.at("result").at("storePath"), Json(store_.string()));

  EXPECT_EQ(call("automations/list", std::nullopt).at("result").at("automations"), Json(kelvo_base::JsonArray{}));
  // JSON null params read as absent, as everywhere in this server.
  EXPECT_EQ(call("automations/list", std::string("null")).at("result").at("automations"), Json(kelvo_base::JsonArray{}));
  // rfind(prefix, 0) == 0 is a "starts with" test; the rest of the message depends on the decoder
  // and is left open.
  EXPECT_EQ(message(call("automations/list", std::string("\"x\""))).rfind("Invalid params: ", 0), 0u);
  // runs needs an automation id, so absent params are an error of their own, whereas list falls
  // back to its defaults.
  EXPECT_EQ(message(call("automations/runs", std::nullopt)), "Missing params");
  EXPECT_EQ(message(call("automations/create", std::string("{}"))).rfind("Invalid params: ", 0), 0u);
}

TEST_F(AutomationsTest, RefusedCreatesStoreNothing) {
  start();
  // The path exists but is no folder, and the refusal still reads "does not exist": the check asks
  // for a directory.
  std::ofstream(dir_ / "work" / "file.txt") << "x";
  const std::string work = (dir_ / "work").string();
  struct Case {
    std::string params;
    std::int64_t code;
    std::string message;  // a prefix
  };
  const std::string interval = R"("schedule":{"interval":{"seconds":60}},"catchUp":"runLatestOnly","concurrency":"forbid")";
  // Path and schedule errors come back as -32000, an empty prompt or a folder outside the roots as
  // -32602. A prompt of two blanks counts as empty. The last case begins with the allowed root as
  // text, but work/../elsewhere resolves to a sibling, so the roots must be compared with the
  // resolved path.
  const Case cases[] = {
      {R"({"name":"a","prompt":"p","project":{"cwd":")" + work + R"(/file.txt"},)" + interval + "}", -32000,
       "automation project path does not exist: " + work + "/file.txt"},
      {R"({"name":"a","prompt":"p","project":{"cwd":")" + work + R"(/missing"},)" + interval + "}", -32000,
       "automation project path does not exist: "},
      {R"({"name":"a","prompt":"p","project":{"cwd":")" + work +
           R"("},"schedule":{"interval":{"seconds":0}},"catchUp":"runLatestOnly","concurrency":"forbid"})",
       -32000, "interval schedule seconds must be greater than zero"},
      {R"({"name":"a","prompt":"p","project":{"cwd":")" + work +
           R"("},"schedule":{"cron":{"expression":"* *","timezone":"UTC"}},"catchUp":"runLatestOnly","concurrency":"forbid"})",
       -32000, "invalid cron expression"},
      {R"({"name":"a","prompt":"  ","project":{"cwd":")" + work + R"("},)" + interval + "}", -32602,
       "Invalid params: automation prompt must not be empty"},
      {R"({"name":"a","prompt":"p","project":{"cwd":")" + (dir_ / "elsewhere").string() + R"("},)" + interval + "}",
       -32602, "Invalid params: automation project path is outside the allowed project roots: "},
      {R"({"name":"a","prompt":"p","project":{"cwd":")" + work + R"(/../elsewhere"},)" + interval + "}", -32602,
       "Invalid params: automation project path is outside the allowed project roots: "},
  };
  for (const Case& c : cases) {
    const Json answer = call("automations/create", c.params);
    // ASSERT, because code() reads the error object and needs it to be there.
    ASSERT_NE(answer.find("error"), nullptr) << c.params;
    EXPECT_EQ(code(answer), c.code) << c.params;
    EXPECT_EQ(message(answer).rfind(c.message, 0), 0u) << message(answer);
  }
  // Disabled automations are asked for too, so that a row stored in a disabled state would also
  // show up.
  EXPECT_EQ(call("automations/list", std::string(R"({"includeDisabled":true})")).at("result").at("automations"),
            Json(kelvo_base::JsonArray{}));
}

TEST_F(AutomationsTest, ListUpdateAndSoftDelete) {
  start();
  const std::string work = (dir_ / "work").string();
  const std::string on = create();
  const std::string off = create(R"(,"enabled":false)");
  // A relative folder is stored as the canonical folder below the workspace.
  auto relative = call("automations/create", R"({"name":"rel","project":{"cwd":"sub/../sub"},)"
                                             R"("schedule":{"interval":{"seconds":60}},"prompt":"p",)"
                                             R"("catchUp":"runLatestOnly","concurrency":"forbid"})");
  ASSERT_EQ(relative.find("error"), nullptr) << kelvo_base::to_json_string(relative);
  // "sub/../sub" is joined to the workspace and reduced to work/sub.
  EXPECT_EQ(relative.at("result").at("automation").at("project").at("cwd"), Json((dir_ / "work" / "sub").string()));
  EXPECT_EQ(relative.at("result").at("automation").at("enabled"), Json(true));

  // Sorts the ids so that the comparisons do not depend on the order of the list. The reply gets a
  // name because the loop walks a reference into it; a temporary could be gone before the first
  // step.
  auto listed = [&](const std::string& params) {
    std::vector<std::string> ids;
    const Json answer = call("automations/list", params);
    for (const auto& a : answer.at("result").at("automations").get_array()) {
      ids.push_back(a.at("id").get_string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The filter compares the stored folder exactly: the automation in work/sub is not listed for
  // work, the disabled one is left out by default, and below even a trailing slash finds nothing.
  EXPECT_EQ(listed(R"({"projectCwd":")" + work + R"("})"), std::vector<std::string>{on});
  EXPECT_EQ(listed(R"({"projectCwd":")" + work + R"(","includeDisabled":true})"), sorted({on, off}));
  EXPECT_TRUE(listed(R"({"projectCwd":")" + work + R"(/"})").empty());

  const Json unknown = call("automations/update", std::string(R"({"automationId":"abc","patch":{}})"));
  EXPECT_EQ(code(unknown), -32602);
  EXPECT_EQ(message(unknown), "unknown automation \"abc\"");
  // An unknown id is reported by the message alone, without a data member.
  EXPECT_EQ(unknown.at("error").find("data"), nullptr);
  EXPECT_EQ(message(call("automations/runNow", std::string(R"({"automationId":"abc"})"))), "unknown automation \"abc\"");

  // A refused patch changes nothing; an accepted one only what it names.
  EXPECT_EQ(code(call("automations/update", R"({"automationId":")" + on + R"(","patch":{"name":"n2","project":{"cwd":")" +
                                                (dir_ / "elsewhere").string() + R"("}}})")),
            -32602);
  auto updated = call("automations/update", R"({"automationId":")" + on + R"(","patch":{"name":"n2"}})");
  ASSERT_EQ(updated.find("error"), nullptr) << kelvo_base::to_json_string(updated);
  EXPECT_EQ(updated.at("result").at("automation").at("name"), Json("n2"));
  // A field the patch does not name keeps its value.
  EXPECT_EQ(updated.at("result").at("automation").at("prompt"), Json("tidy up"));

  // Deleting an unknown id is no error; it answers deleted:false.
  EXPECT_EQ(kelvo_base::to_json_string(call("automations/delete", std::string(R"({"automationId":"abc"})")).at("result")),
            R"({"automationId":"abc","deleted":false})");
  EXPECT_EQ(call("automations/delete", R"({"automationId":")" + on + R"("})").at("result").at("deleted"), Json(true));
  // Deleting hides the automation from the default list but keeps its row, which includeDisabled
  // still returns.
  EXPECT_TRUE(listed(R"({"projectCwd":")" + work + R"("})").empty());
  EXPECT_EQ(listed(R"({"projectCwd":")" + work + R"(","includeDisabled":true})"), sorted({on, off}));
}

TEST_F(AutomationsTest, RunNowIsCarriedOutByARealTurn) {
  start();
  const std::string id = create(R"(,"policyMode":"accept_all")");
  // Subscribed before runNow, since the worker may send its first event before the call has
  // returned.
  auto events = server_->subscribe_events();
  auto now = call("automations/runNow", R"({"automationId":")" + id + R"(","promptOverride":"once only"})");
  ASSERT_EQ(now.find("error"), nullptr) << kelvo_base::to_json_string(now);
  // A reference into now, which has to stay alive and unchanged while it is used.
  const Json& queued = now.at("result").at("run");
  EXPECT_EQ(queued.at("state"), Json("queued"));
  const std::string run_id = queued.at("runId").get_string();
  const std::string task_id = queued.at("taskId").get_string();
  EXPECT_EQ(wait_run_event(events, ev::EventKind::AutomationStarted, run_id).at("run").at("state"), Json("running"));
  const Json done = wait_run_event(events, ev::EventKind::AutomationCompleted, run_id).at("run");

  const Json listed = runs(id);
  ASSERT_EQ(listed.get_array().size(), 1u);
  const Json& run = listed.get_array()[0];
  // The run carried by the completed event equals the stored one, so the outcome must already be
  // in the store when the event goes out.
  EXPECT_EQ(run, done);
  EXPECT_EQ(run.at("state"), Json("completed"));
  EXPECT_EQ(run.at("exitCode"), Json(0));
  // The task id given while queued stays with the run, so it also finds the logs below.
  EXPECT_EQ(run.at("taskId"), Json(task_id));
  EXPECT_EQ(run.at("serverId"), Json("automation-worker"));
  EXPECT_EQ(run.at("queuedAt"), queued.at("queuedAt"));
  EXPECT_NE(run.find("finishedAt"), nullptr);
  const std::string thread_id = run.at("threadId").get_string();
  auto metadata = loop_.block_on(server_->runtime()->load_thread_metadata(thread_id));
  ASSERT_TRUE(metadata);
  // The thread's title is built from the automation's name, here "nightly".
  EXPECT_EQ(metadata->title, std::optional<std::string>("Automation: nightly"));
  EXPECT_EQ(call("thread/state", R"({"threadId":")" + thread_id + R"("})").at("result").at("mode"), Json("accept_all"));

  auto logs = server_->tasks()->logs(task_id);
  ASSERT_TRUE(logs && !logs->first.empty());
  EXPECT_EQ(logs->first.front().chunk, "starting automation " + id + "\n");
  // Polled, because the task may reach its final state a little after the run's event has been
  // sent.
  EXPECT_TRUE(eventually([&] { return server_->tasks()->get(task_id)->state == kelvo_api::tasks::TaskState::Completed; }));
  const Json counts = status();
  EXPECT_EQ(counts.at("activeRuns"), Json(0));
  EXPECT_EQ(counts.at("leasedCount"), Json(0));
  // A finished run keeps its outcome.
  EXPECT_EQ(call("automations/cancelRun", R"({"runId":")" + run_id + R"("})").at("result").at("cancelled"), Json(false));
  EXPECT_EQ(runs(id).get_array()[0].at("state"), Json("completed"));
}

TEST_F(AutomationsTest, FailedTurnFailsTheRunAndFreesItsLease) {
  start(std::make_shared<FailingEngine>());
  const std::string id = create();
  auto events = server_->subscribe_events();
  auto now = call("automations/runNow", R"({"automationId":")" + id + R"("})");
  ASSERT_EQ(now.find("error"), nullptr) << kelvo_base::to_json_string(now);
  const std::string run_id = now.at("result").at("run").at("runId").get_string();
  const Json failed = wait_run_event(events, ev::EventKind::AutomationFailed, run_id);
  // Searches for the engine's text within the error, which leaves room for words put around it.
  EXPECT_NE(failed.at("error").get_string().find("provider exploded"), std::string::npos) << failed.at("error").get_string();
  const Json run = runs(id).get_array()[0];
  EXPECT_EQ(run.at("state"), Json("failed"));
  // A failed turn leaves exitCode out altogether; it is neither null nor a number.
  EXPECT_EQ(run.find("exitCode"), nullptr);
  EXPECT_EQ(run.at("error"), failed.at("error"));
  // The lease has to go on failure as well, or the occurrence would go on counting as taken.
  EXPECT_EQ(status().at("leasedCount"), Json(0));
}

TEST_F(AutomationsTest, AQuestionForThePersonInterruptsTheRun) {
  start(std::make_shared<AskingEngine>());
  const std::string id = create();
  auto events = server_->subscribe_events();
  auto now = call("automations/runNow", R"({"automationId":")" + id + R"("})");
  ASSERT_EQ(now.find("error"), nullptr) << kelvo_base::to_json_string(now);
  const std::string run_id = now.at("result").at("run").at("runId").get_string();
  const Json failed = wait_run_event(events, ev::EventKind::AutomationFailed, run_id);
  EXPECT_EQ(failed.at("error"), Json("automation run blocked waiting for interactive input"));
  const std::string thread_id = failed.at("run").at("threadId").get_string();
  // The failed event can arrive while the turn is still winding down, so its end is awaited before
  // checking that the thread has no active turn.
  loop_.block_on(server_->runtime()->wait_turn_drained(failed.at("run").at("turnId").get_string()));
  EXPECT_FALSE(server_->runtime()->active_turn_for_thread(thread_id));
  EXPECT_EQ(runs(id).get_array()[0].at("state"), Json("failed"));
  EXPECT_EQ(status().at("leasedCount"), Json(0));
}

TEST_F(AutomationsTest, MissingProjectFolderFailsBeforeAnyThread) {
  start();
  const fs::path gone = dir_ / "work" / "gone";
  fs::create_directories(gone);
  // The folder must exist at creation, or create would refuse it; it is removed afterwards so that
  // the run itself meets the missing path.
  const std::string id = create("", gone.string());
  fs::remove_all(gone);
  auto events = server_->subscribe_events();
  auto now = call("automations/runNow", R"({"automationId":")" + id + R"("})");
  // runNow still accepts the run: the folder is checked when the run is carried out, and the
  // failure arrives as an event.
  ASSERT_EQ(now.find("error"), nullptr) << kelvo_base::to_json_string(now);
  const std::string run_id = now.at("result").at("run").at("runId").get_string();
  const Json run = wait_run_event(events, ev::EventKind::AutomationFailed, run_id).at("run");
  EXPECT_EQ(run.at("error"), Json("automation project path does not exist: " + gone.string()));
  // No threadId shows that the run stopped before a thread was made for it.
  EXPECT_EQ(run.find("threadId"), nullptr);
  EXPECT_EQ(runs(id).get_array()[0].at("state"), Json("failed"));
  EXPECT_EQ(status().at("leasedCount"), Json(0));
}

TEST_F(AutomationsTest, RefusedSubmissionFailsTheRun) {
  start();
  const std::string id = create();
  // Quiescing comes after the automation is created, so the refusal hits the submission of the
  // task and nothing earlier.
  server_->tasks()->quiesce();
  const Json refused = call("automations/runNow", R"({"automationId":")" + id + R"("})");
  EXPECT_EQ(code(refused), -32000);
  EXPECT_EQ(message(refused), "background runner is quiescing and cannot accept new tasks");
  const Json listed = runs(id);
  // The run is stored before its task is submitted. When the runner refuses, the row stays as
  // failed with the runner's message, and does not hang as queued with a lease.
  ASSERT_EQ(listed.get_array().size(), 1u);
  EXPECT_EQ(listed.get_array()[0].at("state"), Json("failed"));
  EXPECT_EQ(listed.get_array()[0].at("error"), Json("background runner is quiescing and cannot accept new tasks"));
  const Json counts = status();
  EXPECT_EQ(counts.at("activeRuns"), Json(0));
  EXPECT_EQ(counts.at("leasedCount"), Json(0));
}

TEST_F(AutomationsTest, SecondRunNowInOneSecondIsLeasedAndCancelStopsTheTurn) {
  // The clock stands still at 1900000000 and is installed before the server starts, so both runNow
  // calls fall in the same second however slow the machine is.
  auto clock = std::make_shared<kelvo_base::ManualClock>(kelvo_base::DateTime::from_unix(1'900'000'000));
  kelvo_base::set_default_clock(clock);
  start(std::make_shared<StalledEngine>());
  const std::string id = create();
  auto events = server_->subscribe_events();
  auto first = call("automations/runNow", R"({"automationId":")" + id + R"("})");
  ASSERT_EQ(first.find("error"), nullptr) << kelvo_base::to_json_string(first);
  const std::string run_id = first.at("result").at("run").at("runId").get_string();
  // The started event is awaited for its thread and turn ids, which are needed below to see that
  // the turn has stopped.
  const Json started = wait_run_event(events, ev::EventKind::AutomationStarted, run_id).at("run");

  const Json second = call("automations/runNow", R"({"automationId":")" + id + R"("})");
  EXPECT_EQ(code(second), -32000);
  // An occurrence is named by automation id and Unix second. The second call arrives at the same
  // key while the stalled first run still holds its lease.
  EXPECT_EQ(message(second), "automation occurrence \"" + id + ":1900000000\" is already leased");
  // The refused call adds no active run.
  EXPECT_EQ(status().at("activeRuns"), Json(1));

  const Json cancelled = call("automations/cancelRun", R"({"runId":")" + run_id + R"(","reason":"enough"})");
  EXPECT_EQ(kelvo_base::to_json_string(cancelled.at("result")), R"({"runId":")" + run_id + R"(","cancelled":true})");
  // The run's turn is stopped with it.
  loop_.block_on(server_->runtime()->wait_turn_drained(started.at("turnId").get_string()));
  EXPECT_FALSE(server_->runtime()->active_turn_for_thread(started.at("threadId").get_string()));
  // Copied by value, because runs() returns a temporary that ends with this statement.
  const Json run = runs(id).get_array()[0];
  EXPECT_EQ(run.at("state"), Json("cancelled"));
  EXPECT_EQ(status().at("leasedCount"), Json(0));
  // Cancelling a finished run and cancelling an unknown one both answer false without an error.
  EXPECT_EQ(call("automations/cancelRun", R"({"runId":")" + run_id + R"("})").at("result").at("cancelled"), Json(false));
  EXPECT_EQ(call("automations/cancelRun", std::string(R"({"runId":"nope"})")).at("result").at("cancelled"), Json(false));
}

// Stores an automation checked up to `at`, as create would.
std::string store_interval_automation(const fs::path& store, const fs::path& project, const kelvo_base::DateTime& at,
                                      std::uint64_t seconds) {
  // Writes straight to the store and so passes by the checks of automations/create; the caller has
  // to give a folder and an interval that make sense.
  am::AutomationDefinition d;
  d.id = "a-" + std::to_string(seconds);
  d.name = "every " + std::to_string(seconds);
  d.project.cwd = project.string();
  d.schedule = am::Interval{seconds};
  d.prompt = "tick";
  d.enabled = true;
  // Lets one tick make a run for each missed time; the automations from create() use
  // runLatestOnly. Allow then lets those runs overlap, where forbid would stand in the way.
  d.catch_up = am::RunAllMissed{10};
  d.concurrency = am::AutomationConcurrencyPolicy::Allow;
  d.created_at = at;
  d.updated_at = at;
  auto opened = automations::open_automation_store(store);
  // The second argument is the time from which due times are counted: times after it are still to
  // be run.
  opened.upsert_automation(d, at);
  return d.id;
}

TEST_F(AutomationsTest, TicksOnAVirtualClockSubmitEachDueRunOnce) {
  start();
  const auto t0 = kelvo_base::DateTime::from_unix(2'000'000'000);
  // Handed to the tick directly and not installed as the default clock, so just the supervisor's
  // idea of now is moved.
  auto clock = std::make_shared<kelvo_base::ManualClock>(t0);
  const std::string id = store_interval_automation(store_, dir_ / "work", t0, 60);
  auto config = server_->feature_config().automations;
  config.store_path = store_;
  auto events = server_->subscribe_events();

  // 2000000000 lies 20 seconds past a multiple of 60, so the next times are 2000000040, 2000000100
  // and 2000000160. At t0+150 the first two are due and the third is still 10 seconds away.
  clock->advance(std::chrono::seconds(150));
  EXPECT_EQ(loop_.block_on(automations::run_supervisor_tick(config, server_->tasks(), clock)), 2u);
  // The clock has not moved, and both occurrences are already taken, so the same tick again
  // submits nothing.
  EXPECT_EQ(loop_.block_on(automations::run_supervisor_tick(config, server_->tasks(), clock)), 0u);
  const Json listed = runs(id);
  ASSERT_EQ(listed.get_array().size(), 2u);
  // The two runs may finish in either order, so their ids are crossed off as the events come in.
  // Both must be done before the runner is quiesced below.
  std::set<std::string> pending;
  for (const auto& run : listed.get_array()) pending.insert(run.at("runId").get_string());
  while (!pending.empty()) {
    auto got = loop_.block_on(events.recv_for(std::chrono::seconds(30)));
    ASSERT_TRUE(got && !got->is_closed()) << "runs not completed";
    if (got->has_value() && got->value().event.variant() == ev::EventKind::AutomationCompleted) {
      pending.erase(got->value().event.payload_json().at("run").at("runId").get_string());
    }
  }
  // Interval times fall on multiples of the interval; newest first.
  EXPECT_EQ(runs(id).get_array()[0].at("occurrenceKey"), Json(id + ":2000000100"));
  EXPECT_EQ(runs(id).get_array()[1].at("occurrenceKey"), Json(id + ":2000000040"));

  // A refusing runner fails the due run once; later ticks leave it be.
  server_->tasks()->quiesce();
  // At t0+210 the time 2000000160 has come due. The tick returns 0 because it counts submitted
  // runs and this one is refused, yet the run is stored as failed.
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(loop_.block_on(automations::run_supervisor_tick(config, server_->tasks(), clock)), 0u);
  // A second later, still before 2000000220, nothing new is due; a third tick that tried the
  // failed occurrence again would show up in the count of runs.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(loop_.block_on(automations::run_supervisor_tick(config, server_->tasks(), clock)), 0u);
  const Json after = runs(id);
  ASSERT_EQ(after.get_array().size(), 3u);
  EXPECT_EQ(after.get_array()[0].at("state"), Json("failed"));
  EXPECT_EQ(status().at("leasedCount"), Json(0));
  EXPECT_EQ(status().at("dueCount"), Json(0));
}

// Ticks when the test says so; counts how often the loop asked.
class ManualTicks final : public automations::TickSource {
 public:
  // Shared by the test and the tick source, because the source itself is moved into the
  // supervisor. The mutex guards pending; asked is atomic so that the test can poll it without the
  // lock.
  struct State {
    std::mutex mutex;
    int pending = 0;
    std::atomic<int> asked{0};
    kelvo_base::Notify wake;
  };
  explicit ManualTicks(std::shared_ptr<State> state) : state_(std::move(state)) {}
  kelvo_base::Task<void> next() override {
    // Counted on entry: when asked reaches 2, the loop has come back for another tick and is
    // through with the work of the first.
    ++state_->asked;
    for (;;) {
      // The waiter is taken before pending is checked, so a wake that falls between the check and
      // the co_await is not missed.
      auto woken = state_->wake.notified();
      {
        // The lock ends with this block, before the co_await: a mutex must not be held across a
        // suspension, as the coroutine may resume on another thread.
        std::lock_guard lock(state_->mutex);
        if (state_->pending > 0) {
          --state_->pending;
          co_return;
        }
      }
      co_await std::move(woken);
    }
  }

 private:
  std::shared_ptr<State> state_;
};

TEST_F(AutomationsTest, SupervisorLoopTicksWhenDueAndStopsWhenDropped) {
  start();
  const auto t0 = kelvo_base::DateTime::from_unix(2'000'000'000);
  auto clock = std::make_shared<kelvo_base::ManualClock>(t0);
  const std::string id = store_interval_automation(store_, dir_ / "work", t0, 30);
  auto ticks = std::make_shared<ManualTicks::State>();
  automations::SupervisorParts parts;
  parts.config = server_->feature_config().automations;
  // Set in this copy of the settings alone. The server was started with the scheduler off, so no
  // second supervisor competes for the due runs.
  parts.config.enabled = true;
  // Keeps the loop from working through missed times before its first tick, which is what the
  // empty run list below relies on.
  parts.config.run_missed_on_startup = false;
  parts.config.store_path = store_;
  parts.runner = server_->tasks();
  parts.clock = clock;
  parts.ticks = std::make_unique<ManualTicks>(ticks);
  // Held by the test as well, so it can still be read after the supervisor has gone.
  auto running = std::make_shared<std::atomic<bool>>(false);
  parts.running = running;
  auto handle = automations::start_automation_supervisor(loop_, std::move(parts));
  ASSERT_TRUE(handle);
  EXPECT_TRUE(running->load());
  // One request means the loop is up and waiting for a tick.
  ASSERT_TRUE(eventually([&] { return ticks->asked.load() == 1; }));
  EXPECT_TRUE(runs(id).get_array().empty());

  // The clock moves before the tick is released, so the tick sees t0+45.
  clock->advance(std::chrono::seconds(45));
  {
    std::lock_guard lock(ticks->mutex);
    // Raised under the lock and before the wake, so the woken source finds a tick to take; a wake
    // without one would send it back to waiting.
    ++ticks->pending;
  }
  ticks->wake.notify_waiters();
  ASSERT_TRUE(eventually([&] { return ticks->asked.load() == 2; }));
  EXPECT_EQ(runs(id).get_array().size(), 2u);  // due at t0+10 and t0+40

  // Dropping the handle stops the loop while it is waiting for a tick that will not come. It ends
  // in its own time, so the flag is polled.
  handle.reset();
  EXPECT_TRUE(eventually([&] { return !running->load(); }));
}

TEST_F(AutomationsTest, SchedulerEnabledTurnsFalseOnceTheSupervisorEnded) {
  // A file where the store's folder would be: the loop cannot open it.
  std::ofstream(dir_ / "blocker") << "x";
  // Changed before start(), which copies the path into the settings. blocker is a regular file, so
  // no folder of that name can be made.
  store_ = dir_ / "blocker" / "automations.sqlite3";
  start(std::make_shared<ScriptedEngine>(), true);
  // Polled, because the supervisor starts and then fails on its own task. status goes on answering
  // and reports zero active runs although the store cannot be opened.
  EXPECT_TRUE(eventually([&] { return status().at("schedulerEnabled") == Json(false); }));
  const Json counts = status();
  EXPECT_EQ(counts.at("activeRuns"), Json(0));
  EXPECT_EQ(counts.at("readApiEnabled"), Json(true));
}

TEST_F(AutomationsTest, EnabledSupervisorRunsOnTheServer) {
  start(std::make_shared<ScriptedEngine>(), true);
  EXPECT_EQ(status().at("schedulerEnabled"), Json(true));
  // Lets go of the server while its supervisor is running, and in the opposite order to TearDown,
  // whose resets then find empty pointers and do nothing. The test passes when this comes to an
  // end.
  server_.reset();
  client_.reset();
}

}  // namespace
}  // namespace kelvo_app_server::testing

namespace kelvo_app_server::testing {
namespace {

TEST(AutomationFeatureSettings, ComeFromTheAutomationSection) {
  kelvo_config::Config config;
  // The path comes through with its "~" as written; from_config does not expand it. Without an
  // automation section the scheduler stays off.
  EXPECT_EQ(AppServerFeatureConfig::from_config(config).automations.store_path,
            std::filesystem::path("~/.kelvo/automations.sqlite3"));
  EXPECT_FALSE(AppServerFeatureConfig::from_config(config).automations.enabled);
  kelvo_config::AppServerConfig section;
  section.automations.enabled = true;
  section.automations.server_id = "cli-1";
  section.automations.tick_seconds = 5;
  section.automations.max_due_per_tick = 3;
  section.automations.allowed_project_roots = {"~/src"};
  config.app_server = section;
  const auto features = AppServerFeatureConfig::from_config(config).automations;
  EXPECT_TRUE(features.enabled);
  EXPECT_EQ(features.server_id, "cli-1");
  // Not set in the section, so this is the default; it shows that filling in some fields leaves
  // the others alone.
  EXPECT_EQ(features.server_role, "desktop");
  EXPECT_EQ(features.tick_seconds, 5u);
  EXPECT_EQ(features.max_due_per_tick, 3u);
  EXPECT_EQ(features.allowed_project_roots, std::vector<std::filesystem::path>{"~/src"});
}

}  // namespace
}  // namespace kelvo_app_server::testing
