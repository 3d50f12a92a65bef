// Command sessions (exec_command and the tools that continue them) as a model
// drives them through the built program under an empty environment, against
// the loopback fake model server: what the commands leave running once their
// session, their thread or the program ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;

// A command's background work that keeps the session's output open: one
// process in a session of its own (out of reach of the group's kill) and one
// in the command's group; each writes its pid once it runs, and the command
// goes on once both have.
constexpr const char* kHolders =
    "setsid sh -c 'echo $$ > outside.tmp; mv outside.tmp outside.pid; exec sleep 300' & "
    "sh -c 'echo $$ > member.tmp; mv member.tmp member.pid; exec sleep 300' & "
    "until [ -e outside.pid ] && [ -e member.pid ]; do sleep 0.05; done; ";

class ExecSessionsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(model_.base_url());
  }
  void TearDown() override {
    for (int pid : holders()) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  fs::path work() const { return root_ / "work"; }

  // The model calls exec_command with `arguments` once, then says "done".
  void model_runs(Json arguments) {
    model_.set_fallback([arguments](const RecordedRequest& request) {
      const Json body = request.json();
      const Json* messages = body.find("messages");
      const bool answered = messages != nullptr && messages->is_array() && !messages->get_array().empty() &&
                            messages->get_array().back().find("role") != nullptr &&
                            messages->get_array().back().at("role") == Json("tool");
      if (answered) return chat_completions_text("done");
      return chat_completions_tool_call("call_1", "exec_command", arguments);
    });
  }

  kelvo_base::ProcessOutput exec(const std::string& prompt) {
    auto o = kelvo_program_options({"exec", "--mode", "bypass", prompt}, work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                    {"KELVO_DATA_DIR", (root_ / "config").string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // The pids the holders wrote (0 for one that has not written yet).
  std::vector<int> holders() const {
    std::vector<int> out;
    for (const char* name : {"outside.pid", "member.pid"}) {
      int pid = 0;
      std::ifstream(work() / name) >> pid;
      out.push_back(pid);
    }
    return out;
  }

  void wait_for_holders() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto pids = holders();
      if (pids[0] > 0 && pids[1] > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the command's holders did not start";
  }

  void expect_holders_gone(const std::string& when) const {
    auto pids = holders();
    ASSERT_GT(pids[0], 0) << when;
    ASSERT_GT(pids[1], 0) << when;
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(pids[0], std::chrono::seconds(10)))
        << when << ": the holder in a session of its own is still running";
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(pids[1], std::chrono::seconds(10)))
        << when << ": the holder in the command's group is still running";
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// `kelvo exec` ends, or is stopped, while a session's command or what it
// left behind still holds the session's output.
TEST_F(ExecSessionsProgram, WhatASessionLeftHoldingItsOutputEndsWithTheExecRun) {
  struct Case {
    const char* name;
    std::string cmd;
    int yield_ms;  // the call returns at the command's exit or then
    bool stopped;  // SIGTERM once the holders run, mid-call
  };
  const std::vector<Case> cases{
      {"still running at the end", std::string(kHolders) + "exec sleep 300", 3000, false},
      {"exited, its holders running", std::string(kHolders) + "echo started", 20000, false},
      {"stopped by SIGTERM", std::string(kHolders) + "trap '' TERM HUP INT; sleep 300", 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"outside.pid", "member.pid"}) fs::remove(work() / name);
    model_runs(Json{{"cmd", c.cmd}, {"yield_time_ms", c.yield_ms}});
    if (c.stopped) {
      kelvo_cli_test::AppServerChild run(root_, {"exec", "--mode", "bypass", "start it"}, {}, {}, root_ / "exec.err");
      wait_for_holders();
      run.signal(SIGTERM);
      (void)run.finish();
    } else {
      const auto run = exec("start it");
      EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    }
    expect_holders_gone(c.name);
    for (int pid : holders()) ::kill(pid, SIGKILL);
  }
}

// In the app server, which outlives its threads: a session's holders end
// when the session times out and when its thread is archived, while the
// server goes on.
TEST_F(ExecSessionsProgram, WhatASessionLeftHoldingItsOutputEndsWithTheSessionInTheServer) {
  for (const bool timed_out : {true, false}) {
    SCOPED_TRACE(timed_out ? "the session timed out" : "the thread was archived");
    for (const char* name : {"outside.pid", "member.pid"}) fs::remove(work() / name);
    Json arguments{{"cmd", std::string(kHolders) + "sleep 300"}, {"yield_time_ms", timed_out ? 20000 : 1000}};
    if (timed_out) arguments["timeout_ms"] = 3000;
    model_runs(arguments);
    kelvo_cli_test::AppServerChild server(root_);
    (void)server.call("initialize", "{}");
    const std::string id = server.start_thread_in(work().string());
    ASSERT_FALSE(id.empty());
    server.send_line(R"({"jsonrpc":"2.0","id":90,"method":"turn/start","params":{"threadId":")" + id +
                     R"(","prompt":"start it"}})");
    EXPECT_EQ(server.wait_turn_completed(), "completed");
    if (!timed_out) {
      wait_for_holders();
      // The turn's end is told before its cleanup is done: until then an
      // archive is refused as for a running thread, and the client asks again.
      Json archived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        archived = server.call("thread/archive", R"({"threadId":")" + id + R"("})");
        const bool cleaning = archived.find("error") != nullptr &&
                              kelvo_base::to_json_string(archived).find("awaiting cleanup") != std::string::npos;
        if (!cleaning || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(archived.find("error"), nullptr) << kelvo_base::to_json_string(archived);
    }
    expect_holders_gone(timed_out ? "timed out" : "archived");
    EXPECT_EQ(server.finish(), 0);
    for (int pid : holders()) ::kill(pid, SIGKILL);
  }
}

// A tool call's start carries the call's input to every client: the app
// server's item/started and exec --json's item.started.
TEST_F(ExecSessionsProgram, AToolCallsStartCarriesItsInput) {
  model_runs(Json{{"cmd", "echo started"}});
  auto o = kelvo_program_options({"exec", "--json", "--mode", "bypass", "start it"}, work(),
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                  {"KELVO_DATA_DIR", (root_ / "config").string()}});
  const auto run = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  std::optional<Json> started;
  for (std::string_view line : kelvo_base::split(run.stdout_bytes, "\n")) {
    if (line.empty()) continue;
    Json event = kelvo_base::parse_json(line);
    if (event.at("type") == Json("item.started") && event.at("item").at("type") == Json("toolExecution")) {
      started = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(started.has_value()) << run.stdout_bytes;
  EXPECT_EQ(started->at("item").at("payload").at("cmd"), Json("echo started")) << kelvo_base::to_json_string(*started);

  kelvo_cli_test::AppServerChild server(root_);
  (void)server.call("initialize", "{}");
  const std::string id = server.start_thread_in(work().string());
  ASSERT_FALSE(id.empty());
  server.send_line(R"({"jsonrpc":"2.0","id":90,"method":"turn/start","params":{"threadId":")" + id +
                   R"(","prompt":"start it"}})");
  const std::vector<Json> seen = server.until("turn/completed");
  std::optional<Json> item;
  for (const Json& message : seen) {
    if (message.find("method") && message.at("method") == Json("item/started") &&
        message.at("params").at("event").at("item").at("type") == Json("toolExecution")) {
      item = message.at("params").at("event").at("item");
      break;
    }
  }
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->at("input").at("cmd"), Json("echo started")) << kelvo_base::to_json_string(*item);
  EXPECT_EQ(server.finish(), 0);
}

// `kelvo acp` stopped by SIGTERM ends its commands in order as the app
// server does, and a program killed outright (nothing of it runs to stop
// them) takes its commands with it: none goes on to do its work later.
TEST_F(ExecSessionsProgram, ACommandEndsWithTheProgramStoppedOrKilledUnderIt) {
  struct Case {
    std::vector<std::string> words;
    int signal;
  };
  const Case cases[] = {{{"acp"}, SIGTERM}, {{"acp"}, SIGKILL}, {{"app-server"}, SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + strsignal(c.signal));
    for (const char* name : {"outside.pid", "member.pid", "leader.pid", "late"}) fs::remove(work() / name);
    // The orderly stop ends what holds the command's output too; a kill can
    // reach only the command itself.
    const std::string held = c.signal == SIGTERM ? kHolders : "";
    model_runs(Json{{"cmd", held + "echo $$ > leader.tmp; mv leader.tmp leader.pid; sleep 300; touch late"},
                    {"yield_time_ms", 60000}});
    kelvo_cli_test::AppServerChild server(root_, c.words, {}, {}, root_ / "server.err");
    if (c.words[0] == "acp") {
      (void)server.call("initialize", R"({"protocolVersion":1})");
      const Json created =
          server.call("session/new", R"({"cwd":")" + work().string() + R"(","mcpServers":[]})");
      ASSERT_NE(created.find("result"), nullptr) << kelvo_base::to_json_string(created);
      const std::string session = created.at("result").at("sessionId").get_string();
      (void)server.call("session/set_mode", R"({"sessionId":")" + session + R"(","modeId":"bypass"})");
      server.send_line(R"({"jsonrpc":"2.0","id":90,"method":"session/prompt","params":{"sessionId":")" + session +
                       R"(","prompt":[{"type":"text","text":"start it"}]}})");
    } else {
      (void)server.call("initialize", "{}");
      const std::string id = server.start_thread_in(work().string());
      ASSERT_FALSE(id.empty());
      server.send_line(R"({"jsonrpc":"2.0","id":90,"method":"turn/start","params":{"threadId":")" + id +
                       R"(","prompt":"start it"}})");
    }
    int leader = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (leader == 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream(work() / "leader.pid") >> leader;
      if (leader == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(leader, 0) << "the command did not start: " << read_all(root_ / "server.err");
    if (c.signal == SIGTERM) wait_for_holders();
    server.signal(c.signal);
    const std::optional<int> status = server.wait_within(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status << read_all(root_ / "server.err");
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(leader, std::chrono::seconds(10)))
        << "the command outlived the program";
    // What the killed command was running when it died goes on by itself
    // (its sleep); the test ends it.
    ::kill(-leader, SIGKILL);
    if (c.signal == SIGTERM) expect_holders_gone("stopped");
    for (int pid : holders()) {
      if (pid > 0) ::kill(pid, SIGKILL);  // 0 would be this test's own group
    }
  }
}

#else

TEST(ExecSessionsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
