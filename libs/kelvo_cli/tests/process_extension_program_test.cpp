// Background processes and process extensions as users meet them. A process
// extension as a user configures it: the built `kelvo exec` under
// an empty environment with one [[process_extensions]] entry, the loopback
// fake model server scripted to call the extension's tool, and the tool
// answered by a child program that speaks the protocol on its stdio.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_process_host/testing/fake_extension.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "child_lines.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_ext_process_host::testing::FakeExtension;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

// Runs the built program against a scripted model server and judges it by its output, its exit
// status and the requests the model server recorded. Replies have to be queued before exec starts
// the program, and tool_answer then reads the recorded requests to see what a tool call gave back.
// The cancel test instead talks to an app-server through pipes inside one coroutine and checks the
// collected answers afterwards. GoogleTest makes a new fixture object for each test, so folders,
// queued replies and recorded requests are not shared between tests.
class ProcessExtensionProgram : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so root_ is set whenever a body runs. The
  // config folder must exist before a FakeExtension is made on it.
  void SetUp() override {
    if (!kelvo_ext_process_host::testing::python_available()) {
      GTEST_SKIP() << "skipped: /usr/bin/python3 is not installed";
    }
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }
  fs::path config() const { return root_ / "config"; }

  // Writes the configuration, runs `kelvo exec` to its end and returns the exit status with both
  // output streams joined. The fake extension is a local, so it lives until the program has ended.
  // A search in the returned text can match either stream.
  std::pair<kelvo_base::ExitStatus, std::string> exec(std::string prompt, std::string entry_extra = "") {
    FakeExtension fake(config());
    std::ofstream out(config() / "config.toml");
    // entry_extra has to come before the [process_extensions.env] header: in TOML every key after
    // that header would belong to env, not to the extension's entry. SERVICES is in single quotes,
    // a literal string in which backslashes and double quotes need no escaping.
    out << fake_provider_toml(model_.base_url()) << "\n"
        << "[[process_extensions]]\nid = \"fake-ext\"\nmanifest = \"manifest.toml\"\ncommand = \""
        << kelvo_ext_process_host::testing::kPython << "\"\nargs = [\"" << (config() / "ext.py").string() << "\", \""
        << (config() / "manifest.toml").string() << "\"]\n"
        << entry_extra << "[process_extensions.env]\nSERVICES = '"
        << kelvo_ext_process_host::testing::kFakeServices << "'\n";
    // Flushes the file; without it the program could start on a partly written configuration.
    out.close();
    auto options = kelvo_program_options({"exec", std::move(prompt)}, root_ / "work",
                                         {{"HOME", (root_ / "home").string()},
                                          {"KELVO_CONFIG_DIR", config().string()},
                                          {"KELVO_DATA_DIR", config().string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return {output.status, std::move(output.stdout_bytes) + "\n--- stderr ---\n" + output.stderr_bytes};
  }

  // Takes a request's index, from 0, and returns the last tool message in it. A request repeats
  // the conversation so far: request 2 holds the answers to call_1 and call_2, and the one to
  // call_2 is returned. The bracketed texts stand for a missing request or message, so a
  // comparison fails with a readable value.
  std::string tool_answer(std::size_t request) const {
    auto requests = model_.requests();
    if (requests.size() <= request) return "<no request>";
    // The newest tool message: the answer to that round's call.
    Json body = requests[request].json();
    std::string answer = "<no tool message>";
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") == Json("tool")) answer = message.at("content").get_string();
    }
    return answer;
  }

  // Members are destroyed in reverse order: the runtime goes first, then the model server, and the
  // scratch folder last.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(ProcessExtensionProgram, TheModelCallsTheExtensionsToolAndItsAnswerReachesTheNextRequest) {
  // One reply for each round: the first two make the program call a tool and ask again, the third
  // is plain text and ends the run. That is why three requests are expected below.
  model_.enqueue(chat_completions_tool_call("call_1", "fake_echo", Json{{"word", "kelvin"}}));
  model_.enqueue(chat_completions_tool_call("call_2", "fake_fail", Json::object()));
  model_.enqueue(chat_completions_text("the extension answered"));
  auto [status, output] = exec("use the extension");
  ASSERT_EQ(status.code, 0) << output;
  EXPECT_NE(output.find("the extension answered"), std::string::npos) << output;
  // The child's standard error is shown, marked with the extension's id.
  EXPECT_NE(output.find("[process-ext fake-ext] fake extension up"), std::string::npos) << output;

  auto requests = model_.requests();
  // Must hold before requests[0] is read.
  ASSERT_EQ(requests.size(), 3u);
  bool offered = false;
  Json first = requests[0].json();
  for (const Json& tool : first.at("tools").get_array()) {
    if (tool.at("function").at("name") == Json("fake_echo")) offered = true;
  }
  EXPECT_TRUE(offered) << requests[0].body;
  // Request 1 is the one after the first tool call. The text is compared exactly, including the
  // space after the colon.
  EXPECT_EQ(tool_answer(1), "echo:{\"word\": \"kelvin\"}");
  // A failing tool does not end the run: its error text goes to the model as the answer, and the
  // third reply still follows.
  EXPECT_NE(tool_answer(2).find("it broke"), std::string::npos) << tool_answer(2);
}

TEST_F(ProcessExtensionProgram, AManifestThatCannotBeReadStopsTheProgramWithItsPath) {
  FakeExtension fake(config());
  fs::remove(config() / "manifest.toml");
  // The manifest named here, gone.toml, is never created. The stream is a temporary, so the file
  // is complete at the end of this statement.
  std::ofstream(config() / "config.toml")
      << fake_provider_toml(model_.base_url()) << "\n"
      << "[[process_extensions]]\nid = \"fake-ext\"\nmanifest = \"gone.toml\"\ncommand = \"/bin/true\"\n";
  auto options = kelvo_program_options({"exec", "hi"}, root_ / "work",
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", config().string()},
                                        {"KELVO_DATA_DIR", config().string()}});
  auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  EXPECT_NE(output.status.code, 0);
  // The configuration gives a bare file name and the program runs in work, yet the message must
  // show the path inside the config folder.
  EXPECT_NE(output.stderr_bytes.find("process extension fake-ext manifest " + (config() / "gone.toml").string() +
                                     " is unreadable"),
            std::string::npos)
      << output.stderr_bytes;
  // The program has to stop before it asks the model anything.
  EXPECT_EQ(model_.request_count(), 0u);
}

// "tasks/submit" to the "process" executor of `kelvo app-server`: the
// command's output reaches the task's log, and "tasks/cancel" stops the
// whole process group, grandchildren included.
TEST_F(ProcessExtensionProgram, ACancelledProcessTaskLeavesNoProcessBehind) {
  std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url());
  fs::path pid_file = root_ / "work" / "grandchild.pid";
  auto options = kelvo_program_options({"app-server"}, root_ / "work",
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", config().string()},
                                        {"KELVO_DATA_DIR", config().string()}});
  options.pipe_stdin = true;
  // Carries the answers out of the coroutine. The ASSERT macros use a plain return, which a
  // coroutine does not allow, so the checks come after block_on.
  struct Seen {
    Json submitted;
    Json logs;
    Json cancelled;
    int grandchild = 0;
  };
  // The coroutine reaches the test's locals through the lambda's captures. The lambda is a
  // temporary of this full expression and so lives until block_on has returned.
  Seen seen = runtime_.block_on([&]() -> kelvo_base::Task<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    auto in = child.take_stdin();
    kelvo_cli_test::LineReader out(child.take_stdout());
    int next_id = 1;
    // Sends one request as a line of JSON and waits for the answer with the same id. Each call
    // takes a new id, so an answer cannot be mistaken for that of an earlier call.
    auto call = [&](std::string method, Json params) -> kelvo_base::Task<Json> {
      int id = next_id++;
      Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
      auto writing = in.write_all(kelvo_base::to_json_string(request) + "\n");
      co_await std::move(writing);
      auto answer = out.response(Json(id));
      co_return co_await std::move(answer);
    };
    Seen s;
    auto init = call("initialize", Json::object());
    co_await std::move(init);
    // The shell is the server's child and the background sleep its grandchild. $! is the pid of
    // the sleep, and wait keeps the shell alive so that the cancel meets a running group.
    Json input{{"command", "/bin/sh"},
               {"args", Json::array({"-c", "echo started; sleep 60 & echo $! > " + pid_file.string() + "; wait"})}};
    auto submitting = call("tasks/submit", Json{{"executor_id", "process"}, {"input", input}});
    s.submitted = co_await std::move(submitting);
    const Json* task = s.submitted.find("result");
    // A refused submit ends the run here, and the first ASSERT below reports it.
    if (task == nullptr) co_return s;
    std::string task_id = task->at("task").at("task_id").get_string();
    // Polls up to 500 times with 20 ms pauses, about 10 s plus the time of the calls. The pid file
    // and the log are written by different routes, so both have to be there before the cancel.
    for (int i = 0; i < 500; ++i) {
      auto getting = call("tasks/get", Json{{"task_id", task_id}});
      s.logs = co_await std::move(getting);
      // The chunk itself: "started" alone also matches the task's "started_at".
      const bool logged = kelvo_base::to_json_string(s.logs).find("\"chunk\":\"started\\n\"") != std::string::npos;
      if (fs::exists(pid_file) && logged) break;
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
      co_await std::move(pause);
    }
    // When the file is missing the number stays 0, which the checks below treat as no grandchild.
    std::ifstream(pid_file) >> s.grandchild;
    auto cancelling = call("tasks/cancel", Json{{"task_id", task_id}});
    s.cancelled = co_await std::move(cancelling);
    // Signal 0 sends nothing and only asks whether the process exists. The kill takes a moment to
    // show, so this waits up to 300 times 10 ms, about 3 s. The test for > 0 matters because pid 0
    // would mean the test's own process group.
    for (int i = 0; i < 300 && s.grandchild > 0 && ::kill(s.grandchild, 0) == 0; ++i) {
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
    // The end of its input tells the server to finish, and the wait below then collects it.
    in.close();
    auto waiting = child.wait();
    co_await std::move(waiting);
    co_return s;
  }());
  ASSERT_TRUE(seen.submitted.find("result") != nullptr) << kelvo_base::to_json_string(seen.submitted);
  std::string logs = kelvo_base::to_json_string(seen.logs);
  EXPECT_NE(logs.find("\"chunk\":\"started\\n\""), std::string::npos) << logs;
  EXPECT_EQ(seen.cancelled.at("result").at("cancelled"), Json(true)) << kelvo_base::to_json_string(seen.cancelled);
  // Needed before the last check: with 0, kill would ask about the test's own group and succeed.
  ASSERT_GT(seen.grandchild, 0);
  EXPECT_NE(::kill(seen.grandchild, 0), 0) << "the task's grandchild outlived the cancel";
}

#else

// Takes the place of the fixture's tests when KELVO_PROGRAM is not defined, so the suite shows up
// as skipped.
TEST(ProcessExtensionProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
