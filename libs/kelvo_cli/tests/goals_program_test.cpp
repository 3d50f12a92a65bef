// Thread goals driven from outside, through the built `kelvo` program under
// an empty environment against a loopback fake model server: the model's
// goal tools in a `kelvo exec` turn, and the app server's direct goal-tool
// calls and goal continuation over standard input and output.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "child_lines.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

bool goal_log_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using kelvo_cli_test::LineReader;

class GoalsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }

  kelvo_base::ProcessOptions options(std::vector<std::string> words) const {
    return kelvo_program_options(std::move(words), work(),
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_CONFIG_DIR", config().string()},
                                  {"KELVO_DATA_DIR", config().string()}});
  }

  void use_provider(const FakeModelServer& server) {
    std::ofstream(config() / "config.toml") << fake_provider_toml(server.base_url());
  }

  // The saved goal of the thread, parsed; null when there is none.
  Json saved_goal(const std::string& thread_id) const {
    const fs::path file = config() / "threads" / thread_id / "goal.json";
    if (!fs::exists(file)) return Json();
    return kelvo_base::parse_json(read_all(file));
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(GoalsProgram, ExecModelCreatesReadsAndCompletesAGoalAndNoContinuationFollows) {
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "create_goal", Json{{"objective", "tidy the notes"}}));
  server.enqueue(chat_completions_tool_call("call_2", "get_goal", Json::object()));
  server.enqueue(chat_completions_tool_call("call_3", "update_goal", Json{{"status", "complete"}}));
  server.enqueue(chat_completions_text("the notes are tidy"));
  use_provider(server);

  auto o = options({"exec", "--json", "--output-last-message", "last.txt", "tidy the notes as a goal"});
  auto run = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(read_all(work() / "last.txt"), "the notes are tidy");

  // Each tool's answer reached the model in the next request.
  ASSERT_EQ(server.request_count(), 4u) << "a completed goal starts no continuation";
  auto requests = server.requests();
  EXPECT_TRUE(goal_log_has(requests[1].body, "Goal active: tidy the notes")) << requests[1].body;
  EXPECT_TRUE(goal_log_has(requests[2].body, "Goal active: tidy the notes")) << requests[2].body;
  EXPECT_TRUE(goal_log_has(requests[3].body, "Goal complete: tidy the notes")) << requests[3].body;
  for (const auto& request : requests) EXPECT_FALSE(goal_log_has(request.body, "goal controller is not available"));

  std::istringstream lines(run.stdout_bytes);
  std::string first;
  std::getline(lines, first);
  const std::string thread_id = kelvo_base::parse_json(first).at("thread_id").get_string();
  const Json goal = saved_goal(thread_id);
  ASSERT_FALSE(goal.is_null()) << "no goal.json for " << thread_id;
  EXPECT_EQ(goal.at("objective"), Json("tidy the notes"));
  EXPECT_EQ(goal.at("status"), Json("complete"));
}

TEST_F(GoalsProgram, AppServerCallsGoalToolsOutsideATurnAndTheModelEndsTheContinuation) {
  FakeModelServer server;
  // The continuation turn that setting the goal starts: the model completes
  // the goal, then answers.
  server.enqueue(chat_completions_tool_call("call_1", "update_goal", Json{{"status", "complete"}}));
  server.enqueue(chat_completions_text("goal met"));
  use_provider(server);
  auto o = options({"app-server"});
  o.pipe_stdin = true;
  const std::string work_path = work().string();

  struct Seen {
    Json no_goal, unknown_tool, goal_set, after_turn, goal_read;
    bool turn_completed = false;
    kelvo_base::ExitStatus status;
    std::string err;
  };
  Seen seen = runtime_.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, o);
    auto in = child.take_stdin();
    LineReader out(child.take_stdout());
    auto err = child.take_stderr();
    Seen s;
    auto call = [&](int id, std::string method, std::string params) -> kelvo_base::Task<Json> {
      std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                         R"(","params":)" + params + "}\n";
      co_await in.write_all(std::move(line));
      auto answer = out.response(Json(id));
      co_return co_await std::move(answer);
    };
    (void)co_await call(1, "initialize", "{}");
    auto ws = co_await call(2, "workspace/create",
                            R"({"roots":[{"path":")" + work_path + R"("}],"defaultRootPath":")" + work_path + R"("})");
    const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
    auto started = co_await call(3, "thread/start", R"({"workspaceId":")" + ws_id + R"("})");
    const std::string thread_id = started.at("result").at("thread").at("id").get_string();
    const std::string tool_params = R"({"thread_id":")" + thread_id + R"(","tool_name":)";

    s.no_goal = co_await call(4, "tools/call", tool_params + R"("get_goal","arguments":{}})");
    s.unknown_tool = co_await call(5, "tools/call", tool_params + R"("read_file","arguments":{}})");
    s.goal_set = co_await call(6, "thread/goal/set", R"({"threadId":")" + thread_id + R"(","objective":"tidy the notes"})");
    auto is_turn_end = [](const Json& m) {
      const Json* method = m.find("method");
      return method && *method == Json("turn/completed");
    };
    auto turn = co_await out.until(is_turn_end);
    s.turn_completed = !turn.empty() && turn.back().find("method");
    s.after_turn = co_await call(7, "tools/call", tool_params + R"("get_goal","arguments":{}})");
    s.goal_read = co_await call(8, "thread/goal/get", R"({"threadId":")" + thread_id + R"("})");
    in.close();
    while (co_await out.next()) {
    }
    s.err = co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
    s.status = co_await kelvo_base::timeout(kRunLimit, child.wait());
    co_return s;
  }());

  const Json& no_goal = seen.no_goal.at("result");
  EXPECT_EQ(no_goal.at("is_error"), Json(false)) << kelvo_base::to_json_string(seen.no_goal);
  EXPECT_EQ(no_goal.at("text").get_string().rfind("No active goal.", 0), 0u) << kelvo_base::to_json_string(no_goal);
  EXPECT_EQ(kelvo_base::to_json_string(seen.unknown_tool.at("error")),
            R"({"code":-32602,"message":"tool cannot be called directly: read_file"})");
  EXPECT_EQ(seen.goal_set.at("result").at("goal").at("status"), Json("active"))
      << kelvo_base::to_json_string(seen.goal_set);

  ASSERT_TRUE(seen.turn_completed) << "the goal started no continuation turn";
  const Json& after = seen.after_turn.at("result");
  EXPECT_EQ(after.at("text").get_string().rfind("Goal complete: tidy the notes", 0), 0u)
      << kelvo_base::to_json_string(seen.after_turn);
  EXPECT_EQ(seen.goal_read.at("result").at("goal").at("status"), Json("complete"));
  // One continuation turn of two requests, and no further one.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(goal_log_has(server.requests()[1].body, "Goal complete: tidy the notes")) << server.requests()[1].body;
  EXPECT_EQ(seen.status.code, 0);
  EXPECT_EQ(seen.err, "");
}

#else
TEST(GoalsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }
#endif

}  // namespace
