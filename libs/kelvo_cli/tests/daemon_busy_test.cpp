// What keeps a project daemon from handing over to a newer build: the app
// server's background processes and tasks and an agent backend's turn, and
// the server idle again once that work has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_app_server/testing/fake_agent_backend.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/desktop_daemon/busy.hpp"
#include "support.hpp"

namespace {

namespace dd = kelvo::desktop_daemon;
namespace proc = kelvo_api::processes;
using kelvo_app_server::AppServer;
using kelvo_base::Json;

// The runtime is declared before the server because the server's initializer runs on it. Members
// are destroyed in reverse, so the server is released while the runtime still exists.
struct BusyServer {
  kelvo_cli_testing::ScratchWorkspace scratch;
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<AppServer> server = runtime.block_on([]() -> kelvo_base::Task<std::shared_ptr<AppServer>> {
    auto building = kelvo::bootstrap::build_runtime_with_config(kelvo_config::Config{}, kelvo::args::CliOptions{});
    kelvo::bootstrap::BuiltRuntime built = co_await std::move(building);
    co_return AppServer::create(built.runtime);
  }());

  // Sends one request and waits for the reply. An error is recorded as a failure without ending
  // the test, and the caller then gets a null value, so code that reads fields from the result
  // should check it first.
  Json call(const std::string& method, Json params) {
    kelvo_protocol::JsonRpcRequest request;
    request.id = Json(method);
    request.method = method;
    request.params = std::move(params);
    auto response = runtime.block_on(server->handle_request(std::move(request)));
    if (response.error) ADD_FAILURE() << method << ": " << response.error->message;
    return response.result.value_or(Json());
  }
  // Polls the server's work until `want` (the work's pace is the server's).
  std::optional<std::string_view> settle(std::optional<std::string_view> want) {
    // Checks every 10 ms for up to 30 seconds and returns the last state seen, not a success flag.
    // After a timeout the caller's comparison therefore fails and prints what the server was still
    // doing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<std::string_view> got = dd::server_work(*server);
    while (got != want && std::chrono::steady_clock::now() < deadline) {
      runtime.block_on(kelvo_base::sleep(std::chrono::milliseconds(10)));
      got = dd::server_work(*server);
    }
    return got;
  }
};

// Registering and ending a process take effect before their calls return, so the state is read
// directly after each. Task work starts and stops in its own time and has to be polled with
// settle.
TEST(DaemonBusy, BackgroundProcessesAndTasksKeepTheServerBusy) {
  BusyServer s;
  EXPECT_EQ(dd::server_work(*s.server), std::nullopt);

  // A process that some tool left running in the background.
  proc::ProcessDescriptor process;
  process.process_id = "p1";
  process.state = proc::Running{};
  process.command = {"sleep", "60"};
  s.runtime.block_on(s.server->processes()->register_process(process, nullptr));
  EXPECT_EQ(dd::server_work(*s.server), "a background process");
  s.runtime.block_on(s.server->processes()->mark_process_exited("p1", 0));
  EXPECT_EQ(dd::server_work(*s.server), std::nullopt);

  // A background task: its process shows first; cancelling it ends both.
  Json input{{"command", "/bin/sleep"}, {"args", Json::array({"60"})}};
  Json submitted = s.call("tasks/submit", Json{{"executor_id", "process"}, {"input", input}});
  // A failed submit returns null; stopping here keeps the lookup of the task id from running on
  // it.
  ASSERT_TRUE(submitted.is_object());
  const std::string task_id = submitted.at("task").at("task_id").get_string();
  EXPECT_EQ(s.settle("a background process"), "a background process");
  // The task would otherwise last as long as its 60 second sleep, longer than settle waits, so
  // reaching idle below shows that the cancel really ended the work.
  s.call("tasks/cancel", Json{{"task_id", task_id}});
  EXPECT_EQ(s.settle(std::nullopt), std::nullopt);
}

TEST(DaemonBusy, AnAgentBackendTurnKeepsTheServerBusyUntilItEnds) {
  namespace ev = kelvo_api::backend::backend_event;
  BusyServer s;
  auto backend = std::make_shared<kelvo_app_server::testing::FakeAgentBackend>("codex");
  s.server->with_agent_backend(backend);
  const std::string cwd = s.scratch.root().string();
  Json started = s.call("thread/start", Json{{"workspaceId", "ws"}, {"rootId", "r"}, {"cwd", cwd}});
  const std::string thread_id = started.at("thread").at("id").get_string();
  // An open thread alone is not work; only a running turn makes the server busy.
  EXPECT_EQ(dd::server_work(*s.server), std::nullopt);

  // With no events and no finish status the scripted turn never ends by itself, so the busy state
  // holds until the test pushes the completion below.
  backend->script_turn({.events = {}, .finish_status = std::nullopt});
  s.call("turn/start", Json{{"threadId", thread_id}, {"input", Json::array()}, {"prompt", "p"}});
  EXPECT_EQ(s.settle("agent-backend work"), "agent-backend work");
  backend->session(thread_id)->push_event(ev::TurnCompleted{"fake-turn-1", "completed"});
  EXPECT_EQ(s.settle(std::nullopt), std::nullopt);
}

}  // namespace
