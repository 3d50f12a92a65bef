// Thread goals and the bounds of a turn, driven from outside, through the
// built `kelvo` program under an empty environment against a loopback fake
// model server: the model's goal tools in a `kelvo exec` turn, the app
// server's direct goal-tool calls and goal continuation over standard input
// and output, a goal that stops itself, and a model that calls tools for ever.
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

// Each test queues the model's replies on a fake server, points the program at it with
// use_provider(), and runs `kelvo` in `work`. The checks then draw on three sources: what the
// program printed, which requests the server received, and the goal.json left on disk. Home,
// configuration and data all lie in the scratch tree, so tests share no threads or goals.
class GoalsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }

  // Builds the settings but starts nothing, so a caller can still change them; the app-server
  // tests turn on `pipe_stdin` before they spawn the child.
  kelvo_base::ProcessOptions options(std::vector<std::string> words) const {
    return kelvo_program_options(std::move(words), work(),
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_CONFIG_DIR", config().string()},
                                  {"KELVO_DATA_DIR", config().string()}});
  }

  void use_provider(const FakeModelServer& server) {
    // Opening the stream truncates the file, so a test that starts a second server simply repoints
    // the program. The temporary stream closes at the end of the statement, so the file is
    // complete before the next run reads it.
    std::ofstream(config() / "config.toml") << fake_provider_toml(server.base_url());
  }

  // The saved goal of the thread, parsed; null when there is none.
  Json saved_goal(const std::string& thread_id) const {
    // The data directory is set to the configuration directory in options(), which is why threads
    // are looked up under config().
    const fs::path file = config() / "threads" / thread_id / "goal.json";
    if (!fs::exists(file)) return Json();
    return kelvo_base::parse_json(read_all(file));
  }

  // Declared first and so destroyed last, after the runtime that ran programs inside this
  // directory.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(GoalsProgram, ExecModelCreatesReadsAndCompletesAGoalAndNoContinuationFollows) {
  FakeModelServer server;
  // One queued reply answers one model request, in order. Three tool calls and a closing text
  // therefore make four requests, the number checked below.
  server.enqueue(chat_completions_tool_call("call_1", "create_goal", Json{{"objective", "tidy the notes"}}));
  server.enqueue(chat_completions_tool_call("call_2", "get_goal", Json::object()));
  server.enqueue(chat_completions_tool_call("call_3", "update_goal", Json{{"status", "complete"}}));
  server.enqueue(chat_completions_text("the notes are tidy"));
  use_provider(server);

  // `last.txt` is relative and lands in `work`, the program's working directory.
  auto o = options({"exec", "--json", "--output-last-message", "last.txt", "tidy the notes as a goal"});
  auto run = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(read_all(work() / "last.txt"), "the notes are tidy");

  // Each tool's answer reached the model in the next request.
  ASSERT_EQ(server.request_count(), 4u) << "a completed goal starts no continuation";
  auto requests = server.requests();
  // A tool's result travels in the request after the reply that called it: `requests[0]` holds
  // none, `requests[1]` follows create_goal, `requests[2]` follows get_goal and `requests[3]`
  // follows update_goal.
  EXPECT_TRUE(goal_log_has(requests[1].body, "Goal active: tidy the notes")) << requests[1].body;
  EXPECT_TRUE(goal_log_has(requests[2].body, "Goal active: tidy the notes")) << requests[2].body;
  EXPECT_TRUE(goal_log_has(requests[3].body, "Goal complete: tidy the notes")) << requests[3].body;
  for (const auto& request : requests) EXPECT_FALSE(goal_log_has(request.body, "goal controller is not available"));

  // With `--json` the first line of standard output is an object that carries `thread_id`, the key
  // to the thread's directory on disk.
  std::istringstream lines(run.stdout_bytes);
  std::string first;
  std::getline(lines, first);
  const std::string thread_id = kelvo_base::parse_json(first).at("thread_id").get_string();
  const Json goal = saved_goal(thread_id);
  // This has to be fatal, since the lookups below need an object and saved_goal() gives null when
  // the file does not exist.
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
  // Standard input stays an open pipe, because the server is driven by a conversation and ends
  // when that pipe is closed.
  o.pipe_stdin = true;
  const std::string work_path = work().string();

  // Collects the answers so that they can be checked after the coroutine has ended. GoogleTest's
  // fatal assertions use a plain `return`, which a coroutine or a function with a result does not
  // allow.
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
    // Writes one request and waits for the response with the same id. `params` is ready-made JSON
    // text here and is pasted in as it stands, so the caller must supply a complete object.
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
    // An unfinished object that each call completes. Adding `"get_goal","arguments":{}}` supplies
    // the tool name, the arguments and the closing brace.
    const std::string tool_params = R"({"thread_id":")" + thread_id + R"(","tool_name":)";

    // Asked before any goal exists, get_goal must answer normally with a text, not with an error.
    s.no_goal = co_await call(4, "tools/call", tool_params + R"("get_goal","arguments":{}})");
    // A tool other than the goal tools, to show that direct calls outside a turn do not reach it.
    s.unknown_tool = co_await call(5, "tools/call", tool_params + R"("read_file","arguments":{}})");
    // No turn/start is sent anywhere in this test. Setting the goal is what starts the turn
    // awaited below.
    s.goal_set = co_await call(6, "thread/goal/set", R"({"threadId":")" + thread_id + R"(","objective":"tidy the notes"})");
    auto is_turn_end = [](const Json& m) {
      const Json* method = m.find("method");
      return method && *method == Json("turn/completed");
    };
    auto turn = co_await out.until(is_turn_end);
    // An empty list means no message came back, and back() must not be called on it.
    s.turn_completed = !turn.empty() && turn.back().find("method");
    s.after_turn = co_await call(7, "tools/call", tool_params + R"("get_goal","arguments":{}})");
    s.goal_read = co_await call(8, "thread/goal/get", R"({"threadId":")" + thread_id + R"("})");
    // Closing its input tells the server to finish. Its output is then read to the end before the
    // wait, because a child blocked on a full pipe would never exit.
    in.close();
    while (co_await out.next()) {
    }
    // Both waits are bounded, so a server that does not end fails the test instead of hanging it.
    s.err = co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
    s.status = co_await kelvo_base::timeout(kRunLimit, child.wait());
    co_return s;
  }());

  const Json& no_goal = seen.no_goal.at("result");
  EXPECT_EQ(no_goal.at("is_error"), Json(false)) << kelvo_base::to_json_string(seen.no_goal);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the phrase. The wording after it is left free.
  EXPECT_EQ(no_goal.at("text").get_string().rfind("No active goal.", 0), 0u) << kelvo_base::to_json_string(no_goal);
  // The whole error object is compared, code and message together. -32602 is JSON-RPC's code for
  // invalid parameters.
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
  // The second request carries the result of update_goal, so the model saw the goal completed
  // before it gave its closing answer.
  EXPECT_TRUE(goal_log_has(server.requests()[1].body, "Goal complete: tidy the notes")) << server.requests()[1].body;
  EXPECT_EQ(seen.status.code, 0);
  EXPECT_EQ(seen.err, "");
}

// Builds the line without sending it, so a caller can write a request and go on reading instead of
// waiting for its answer. `method` is not escaped; `params` is serialised.
std::string request_line(int id, const std::string& method, const Json& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + kelvo_base::to_json_string(params) + "}\n";
}

// A workspace with a single root, which is also its default root.
Json workspace_params(const std::string& path) {
  return Json{{"roots", Json::array({Json{{"path", path}}})}, {"defaultRootPath", path}};
}

// False for a response, which has no `method`, and for a `method` that is not a string, so it can
// be asked of any message object.
bool is_method(const Json& message, std::string_view name) {
  const Json* method = message.find("method");
  return method != nullptr && method->if_string() != nullptr && *method->if_string() == name;
}

// In the default mode a goal the model sets itself waits for the user, and
// the prompt says what it will pursue and that it starts turns on its own.
// Approved, with every command then declined, the goal stops itself after
// three goal turns that made no progress, and says why.
TEST_F(GoalsProgram, AGoalTheModelSetsItselfIsAskedForAndPausesWhenEveryCommandIsDenied) {
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_goal", "create_goal", Json{{"objective", "tidy the notes"}}));
  server.enqueue(chat_completions_text("the goal is set"));
  // Every goal turn asks for a command, which is declined, and says so.
  for (int i = 0; i < 6; ++i) {
    // Six pairs are queued though only three should be used. If the goal failed to stop itself, a
    // fourth turn would find replies and show up in the counts below.
    server.enqueue(chat_completions_tool_call("call_sh" + std::to_string(i), "shell",
                                              Json{{"command", "touch marker" + std::to_string(i)}}));
    server.enqueue(chat_completions_text("the command was declined"));
  }
  use_provider(server);
  auto o = options({"app-server"});
  o.pipe_stdin = true;
  const std::string work_path = work().string();

  struct Seen {
    Json goal_approval;         // the create_goal approval request
    Json goal_before_approval;  // thread/goal/get while it waited
    std::vector<Json> goal_updates;
    int turns_started = 0;
    int commands_asked = 0;
    std::string thread_id;
    kelvo_base::ExitStatus status;
  };
  Seen seen = runtime_.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, o);
    auto in = child.take_stdin();
    LineReader out(child.take_stdout());
    auto err = child.take_stderr();
    Seen s;
    int next_id = 1;
    // Takes its id from `next_id`, the counter that the hand-written requests below use as well,
    // so no two requests in the conversation share an id.
    auto call = [&](std::string method, Json params) -> kelvo_base::Task<Json> {
      const int id = next_id++;
      co_await in.write_all(request_line(id, method, params));
      auto answer = out.response(Json(id));
      co_return co_await std::move(answer);
    };
    // Each request's parameters are built in a statement of their own: GCC
    // 12 miscompiles braced lists of literals inside a co_await.
    (void)co_await call("initialize", Json::object());
    Json params = workspace_params(work_path);
    Json ws = co_await call("workspace/create", std::move(params));
    params = Json{{"workspaceId", ws.at("result").at("workspace").at("id").get_string()}};
    Json started = co_await call("thread/start", std::move(params));
    s.thread_id = started.at("result").at("thread").at("id").get_string();
    // The mode is set before the turn starts, since it is what makes the program ask before it
    // creates the goal.
    params = Json{{"threadId", s.thread_id}, {"mode", "default"}};
    (void)co_await call("thread/set_mode", std::move(params));
    // Sent without waiting for the response. The turn stops for approvals that only the loop below
    // answers, so the loop has to be reading as soon as the turn runs.
    std::string turn = request_line(next_id++, "turn/start", Json{{"threadId", s.thread_id}, {"prompt", "tidy"}});
    co_await in.write_all(std::move(turn));
    // Zero means that the goal has not been asked for yet; real ids start at 1.
    int goal_get_id = 0;
    bool paused = false;
    while (!paused) {
      auto line = co_await out.next();
      // The end of output also leaves the loop. What was gathered so far is still returned, and
      // the assertions after the run report what is missing.
      if (!line) break;
      Json message = kelvo_base::parse_json(*line);
      // Picks out the response to the thread/goal/get sent below. It must have no `method`, so
      // that a message the server sends of its own accord is not taken for it.
      if (goal_get_id != 0 && !message.find("method") && message.find("id") && message.at("id") == Json(goal_get_id)) {
        s.goal_before_approval = message;
        continue;
      }
      if (is_method(message, "turn/started")) ++s.turns_started;
      if (is_method(message, "thread/goal/updated")) {
        s.goal_updates.push_back(message.at("params").at("goal"));
        // The paused status ends the loop after this message has been handled.
        paused = s.goal_updates.back().at("status") == Json("paused");
      }
      if (is_method(message, "thread/approvalRequested")) {
        const Json asked = message.at("params");
        // One flag decides both the bookkeeping and the answer: create_goal is approved, and any
        // other tool, here the shell commands, is declined.
        const bool goal = asked.at("toolName") == Json("create_goal");
        if (goal) {
          s.goal_approval = asked;
          // The read goes out before the approval is answered, so its result shows the goal as it
          // stands while the user is still being asked.
          goal_get_id = next_id++;
          std::string get = request_line(goal_get_id, "thread/goal/get", Json{{"threadId", s.thread_id}});
          co_await in.write_all(std::move(get));
        } else {
          ++s.commands_asked;
        }
        std::string answer = request_line(next_id++, "thread/resolve_approval",
                                          Json{{"approvalId", asked.at("approvalId")}, {"approved", goal}});
        co_await in.write_all(std::move(answer));
      }
    }
    in.close();
    while (co_await out.next()) {
    }
    (void)co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
    s.status = co_await kelvo_base::timeout(kRunLimit, child.wait());
    co_return s;
  }());

  ASSERT_TRUE(seen.goal_approval.is_object()) << "the goal was not asked for";
  const std::string reason = seen.goal_approval.at("reason").get_string();
  EXPECT_NE(reason.find("starts turn after turn without a prompt from you"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Goal: tidy the notes"), std::string::npos) << reason;
  // Null here shows that a goal the model asks for is not in force until it is approved.
  EXPECT_TRUE(seen.goal_before_approval.at("result").at("goal").is_null())
      << kelvo_base::to_json_string(seen.goal_before_approval);

  ASSERT_FALSE(seen.goal_updates.empty());
  // The first update comes with the approval and makes the goal active; the last one, checked
  // next, is the pause.
  EXPECT_EQ(seen.goal_updates.front().at("status"), Json("active"));
  const Json& last = seen.goal_updates.back();
  ASSERT_EQ(last.at("status"), Json("paused")) << kelvo_base::to_json_string(last);
  EXPECT_EQ(last.at("statusReason"),
            Json("the last 3 goal turns in a row made no progress: every tool call was denied, refused or failed"));
  // The user's turn and three goal turns, each asking once: no more.
  EXPECT_EQ(seen.turns_started, 4);
  EXPECT_EQ(seen.commands_asked, 3);
  // Four turns of two requests each, one that gets the tool call and one that carries its result
  // back: 4 × 2 = 8 of the 14 queued replies.
  EXPECT_EQ(server.request_count(), 8u);
  EXPECT_EQ(seen.status.code, 0);
  const Json saved = saved_goal(seen.thread_id);
  ASSERT_FALSE(saved.is_null());
  EXPECT_EQ(saved.at("status"), Json("paused"));
  // False sets this pause apart from the one at the end of an exec run, where `resumeOnOpen` is
  // true and the goal goes on when the thread is opened.
  EXPECT_EQ(saved.at("resumeOnOpen"), Json(false)) << "a goal that stopped itself waits for the user";
  // No marker file may exist, which shows that the declined commands were really not run. The
  // range covers the unused replies too.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(work() / ("marker" + std::to_string(i))));
}

// Exec ends its run with its thread unloaded as far as the goal goes: a goal
// the model set and left active is paused, to go on when the thread is
// opened again, however soon a goal turn would have started.
TEST_F(GoalsProgram, ExecLeavesTheGoalItsModelSetPausedForAResumeEveryRun) {
  // Repeated because the result must not depend on timing: the end of the run and the start of a
  // goal turn could come in either order. Each pass has a fresh server and takes its thread id
  // from its own output.
  for (int run_number = 0; run_number < 3; ++run_number) {
    FakeModelServer server;
    // The script ends with the model's text and the goal still active. Nothing is queued for a
    // goal turn, since none should run.
    server.enqueue(chat_completions_tool_call("call_1", "create_goal", Json{{"objective", "tidy the notes"}}));
    server.enqueue(chat_completions_text("working on it"));
    use_provider(server);
    auto o = options({"exec", "--json", "--mode", "bypass", "tidy the notes as a goal"});
    auto run = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
    std::istringstream lines(run.stdout_bytes);
    std::string first;
    std::getline(lines, first);
    const std::string thread_id = kelvo_base::parse_json(first).at("thread_id").get_string();
    const Json goal = saved_goal(thread_id);
    ASSERT_FALSE(goal.is_null()) << "run " << run_number;
    EXPECT_EQ(goal.at("status"), Json("paused")) << "run " << run_number;
    EXPECT_EQ(goal.at("resumeOnOpen"), Json(true)) << "run " << run_number;
    // The note is looked for on standard error and must name this run's thread, so that the user
    // can copy the resume command as printed.
    EXPECT_NE(run.stderr_bytes.find("note: the thread's goal is paused at the end of the run; kelvo resume " +
                                    thread_id + " goes on with it"),
              std::string::npos)
        << run.stderr_bytes;
  }
}

// A model that calls tools for ever ends at the turn's default bound of 500
// model requests, with a message that names the setting; one that repeats
// the same call with the same result ends at the sixth; a long turn of 200
// different calls runs to its answer.
TEST_F(GoalsProgram, ATurnEndsAtItsBoundsAndALongRealTurnDoesNot) {
  // Every file has its own name and content, so in the long turn no two calls share arguments or
  // results and the repeat rule has nothing to count.
  for (int i = 0; i < 200; ++i) std::ofstream(work() / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  auto exec = [&](const std::string& prompt) {
    // The limit is 300 seconds instead of `kRunLimit`, since one of these runs makes 500 model
    // requests.
    auto run = runtime_.block_on(
        kelvo_base::run_process(options({"exec", "--mode", "bypass", prompt}), std::chrono::seconds(300), ""));
    EXPECT_FALSE(run.timed_out) << prompt;
    return run;
  };
  // The call id changes with `n` while the arguments hold only the path, so two calls for one file
  // differ in nothing but the id.
  auto read = [](int n, const std::string& path) {
    return chat_completions_tool_call("call_" + std::to_string(n), "read_file", Json{{"path", path}});
  };

  {
    FakeModelServer server;
    // 200 tool calls and the closing text make the 201 requests checked below, well under the
    // default bound of 500.
    for (int i = 0; i < 200; ++i) server.enqueue(read(i, "f" + std::to_string(i) + ".txt"));
    server.enqueue(chat_completions_text("read them all"));
    use_provider(server);
    const auto run = exec("read every file");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "read them all");
    EXPECT_EQ(server.request_count(), 201u);
  }
  {
    FakeModelServer server;
    // Ten identical reads are queued, but the turn must stop at the sixth. Their ids run from
    // `call_0` upwards, so a repeat is judged by tool, arguments and result and not by id. The
    // four replies left over show that the program stopped, not the script.
    for (int i = 0; i < 10; ++i) server.enqueue(read(i, "f1.txt"));
    use_provider(server);
    const auto run = exec("read f1 again and again");
    EXPECT_NE(run.status.code, 0);
    EXPECT_NE(run.stderr_bytes.find("the model called read_file 6 times in a row with the same arguments and got the "
                                    "same result each time; the turn was stopped so that it does not loop"),
              std::string::npos)
        << run.stderr_bytes;
    // The sixth request brings the sixth identical call, and no seventh request follows it.
    EXPECT_EQ(server.request_count(), 6u);
  }
  {
    FakeModelServer server;
    // Two files in turn, for ever: never the same call twice in a row.
    for (int i = 0; i < 510; ++i) server.enqueue(read(i, i % 2 == 0 ? "f0.txt" : "f1.txt"));
    use_provider(server);
    const auto run = exec("loop");
    EXPECT_NE(run.status.code, 0);
    // The count in the message is the call that was refused: the 501st is stopped before it is
    // sent, which is why the server has seen only 500 requests.
    EXPECT_NE(run.stderr_bytes.find("model call limit reached: 501/500 (raise it, or set 0 for no limit, with "
                                    "max_model_calls_per_turn in [reliability] of config.toml)"),
              std::string::npos)
        << run.stderr_bytes;
    EXPECT_EQ(server.request_count(), 500u);
  }
}

#else
// Stands in for the whole suite when no program path is defined, so the run reports a skip with
// its reason instead of passing with no tests.
TEST(GoalsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }
#endif

}  // namespace
