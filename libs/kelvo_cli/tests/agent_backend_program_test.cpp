// `kelvo app-server --backend pi` and `--backend codex` under `env -i`,
// each with a scripted program of that name on PATH: a thread is started, a
// turn runs to "turn/completed", a dialog or approval is answered, a running
// turn is interrupted, and no child is left running once the server has
// gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app_server_child.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_codex_backend/tests/fake_codex.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_cli_test::completed_params;
using kelvo_cli_test::find_method;

// The app server with the test's fake backend programs first on PATH.
class BackendServer : public kelvo_cli_test::AppServerChild {
 public:
  BackendServer(const fs::path& root, const fs::path& bin, std::vector<std::string> words,
                std::vector<std::string> extra_env = {}, const fs::path& stderr_file = {})
      : AppServerChild(root, std::move(words), bin, std::move(extra_env), stderr_file) {}

  // A workspace of `work` and a thread in it: thread/start's answer (with
  // "error" when either failed).
  Json start_thread(const std::string& work) {
    auto ws = call(20, "workspace/create",
                   R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
    if (!ws.find("result")) return ws;
    const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
    return call(2, "thread/start", R"({"workspaceId":")" + ws_id + R"(","cwd":")" + work + R"("})");
  }
};

// The process whose pid a backend's script wrote to `file` has ended.
void expect_left_process_gone(const fs::path& file) {
  std::ifstream left(file);
  std::string pid;
  ASSERT_TRUE(std::getline(left, pid)) << file;
  EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
}

constexpr const char* kPiScript = R"(    get_available_thinking_levels) respond '{"levels":["off","high"]}' ;;
    get_available_models) respond '{"models":[{"provider":"anthropic","id":"claude-x","name":"Claude X","reasoning":true}]}' ;;
    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      case "$line" in
        *'"message":"ask"'*)
          emit '{"type":"extension_ui_request","id":"d1","method":"confirm","title":"Deploy?"}' ;;
        *'"message":"brief"'*)
          emit '{"type":"extension_ui_request","id":"d2","method":"confirm","title":"Quick?","timeout":300}' ;;
        *'"message":"wait"'*) ;;
        *)
          emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi "}}'
          emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"there"}}'
          emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
          emit '{"type":"agent_settled"}' ;;
      esac ;;
    ui_response)
      case "$line" in
        *'"confirmed":true'*) emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"deployed"}}' ;;
      esac
      emit '{"type":"agent_settled"}' ;;
    get_commands) respond '{"commands":[{"name":"review","source":"skill","description":"Reviews code"}]}' ;;
    clear_queue) respond '{"steering":[],"followUp":[]}' ;;
    abort) respond null; emit '{"type":"agent_settled","aborted":true}' ;;)";

TEST(AgentBackendProgram, PiThreadRunsTurnsAnswersDialogsAndInterrupts) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_pi_backend::testing::FakePi pi(kPiScript);
  {
    BackendServer server(root, pi.dir(), {"app-server", "--backend", "pi", "--yolo"});
    auto init = server.call(1, "initialize", "{}");
    ASSERT_TRUE(init.find("result")) << kelvo_base::to_json_string(init);

    const std::string work = (root / "work").string();
    const auto started = server.start_thread(work);
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    EXPECT_EQ(started.at("result").at("thread").at("id"), Json("sess-1"));
    EXPECT_EQ(pi.cwd(), work);

    server.send(3, "turn/start", R"({"threadId":"sess-1","prompt":"hello"})");
    auto first = server.until("turn/completed");
    // The streamed text reaches the client although the conversation itself
    // lives in Pi.
    std::string streamed;
    for (const Json& m : first) {
      const Json* method = m.find("method");
      if (method && *method == Json("item/agentMessage/delta")) streamed += kelvo_base::to_json_string(m.at("params"));
      EXPECT_EQ(kelvo_base::to_json_string(m).find("itemPersistenceFailed"), std::string::npos);
    }
    EXPECT_NE(streamed.find(R"("Hi ")"), std::string::npos) << streamed;
    EXPECT_NE(streamed.find(R"("there")"), std::string::npos) << streamed;
    // Pi's usage reaches the client with the turn's end.
    EXPECT_NE(completed_params(first).find(R"("status":"completed")"), std::string::npos) << completed_params(first);
    EXPECT_NE(completed_params(first).find(R"("prompt_tokens":3,"completion_tokens":4,"total_tokens":7)"),
              std::string::npos)
        << completed_params(first);
    // The turn is kept in this program's log of the thread as well, as a
    // native thread's is.
    {
      std::ifstream log(root / "config" / "threads" / "sess-1" / "events.jsonl");
      const std::string kept((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      EXPECT_NE(kept.find(R"("kind":"turn.completed")"), std::string::npos) << kept;
      EXPECT_NE(kept.find(R"("text":"Hi ")"), std::string::npos) << kept;
    }

    server.send(4, "turn/start", R"({"threadId":"sess-1","prompt":"ask"})");
    auto asking = server.until("thread/userInputRequested");
    const Json* request = find_method(asking, "thread/userInputRequested");
    ASSERT_NE(request, nullptr) << kelvo_base::to_json_string(asking.empty() ? Json() : asking.back());
    auto answered = server.call(5, "thread/resolve_user_input",
                                R"({"threadId":"sess-1","requestId":"d1","answers":{"answer":"Yes"}})");
    EXPECT_TRUE(answered.find("result")) << kelvo_base::to_json_string(answered);
    auto second = server.until("turn/completed");
    EXPECT_NE(completed_params(second).find(R"("status":"completed")"), std::string::npos) << completed_params(second);

    // An answer reaches a question by its id only: one for another
    // question cancels Pi's dialog rather than answering it.
    server.send(8, "turn/start", R"({"threadId":"sess-1","prompt":"ask"})");
    ASSERT_NE(find_method(server.until("thread/userInputRequested"), "thread/userInputRequested"), nullptr);
    auto misplaced = server.call(9, "thread/resolve_user_input",
                                 R"({"threadId":"sess-1","requestId":"d1","answers":{"colour":"Yes"}})");
    EXPECT_TRUE(misplaced.find("result")) << kelvo_base::to_json_string(misplaced);
    server.until("turn/completed");

    // A dialog that Pi gives a time limit goes when the limit passes, while
    // Pi sends nothing more: the question is withdrawn from the client.
    server.send(12, "turn/start", R"({"threadId":"sess-1","prompt":"brief"})");
    ASSERT_NE(find_method(server.until("thread/userInputRequested"), "thread/userInputRequested"), nullptr);
    auto expired = server.until("thread/userInputResolved");
    const Json* withdrawn = find_method(expired, "thread/userInputResolved");
    ASSERT_NE(withdrawn, nullptr);
    EXPECT_EQ(withdrawn->at("params").at("requestId"), Json("d2"));
    server.send(13, "turn/interrupt", R"({"threadId":"sess-1","turnId":")" +
                                          withdrawn->at("params").at("turnId").get_string() + R"("})");
    server.until("turn/completed");

    // The thread's command list ends with Pi's own commands.
    auto listed = server.call(10, "commands/list", R"({"threadId":"sess-1"})");
    ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
    const auto& all = listed.at("result").at("commands").get_array();
    ASSERT_FALSE(all.empty());
    // The whole record: Pi's kind behind the backend's id, no hint, model or
    // agent, and none of the expansions a command file may ask for.
    EXPECT_EQ(kelvo_base::to_json_string(all.back()),
              R"({"name":"review","description":"Reviews code","argument_hint":null,"source":"pi:skill",)"
              R"("model":null,"agent":null,"has_shell_includes":false,"has_url_includes":false})");

    server.send(6, "turn/start", R"({"threadId":"sess-1","prompt":"wait"})");
    auto waiting = server.until("turn/started");
    ASSERT_NE(find_method(waiting, "turn/started"), nullptr);
    const Json& turn = find_method(waiting, "turn/started")->at("params");
    std::string turn_id = turn.find("turnId") ? turn.at("turnId").get_string() : turn.at("turn").at("id").get_string();
    server.send(7, "turn/interrupt", R"({"threadId":"sess-1","turnId":")" + turn_id + R"("})");
    auto interrupted = server.until("turn/completed");
    EXPECT_NE(completed_params(interrupted).find("interrupted"), std::string::npos) << completed_params(interrupted);

    // A thread Pi saved earlier is read from its file, with the model it
    // used, and no `pi` is started for it.
    const std::size_t started_pis = pi.pids().size();
    const fs::path saved = root / "home" / ".pi" / "agent" / "sessions" / "w" / "old.jsonl";
    fs::create_directories(saved.parent_path());
    std::ofstream(saved) << R"({"type":"session","version":3,"id":"saved-9","cwd":")" << work << "\"}\n"
                         << R"({"type":"model_change","id":"m1","provider":"anthropic","modelId":"claude-x"})" "\n"
                         << R"({"type":"message","id":"u1","parentId":"m1","message":{"role":"user","content":"old question"}})" "\n"
                         << R"({"type":"message","id":"a1","parentId":"u1","message":{"role":"assistant",)"
                         << R"("content":[{"type":"text","text":"old answer"}]}})" "\n";
    auto read = server.call(11, "thread/read", R"({"threadId":"saved-9"})");
    ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
    const Json& thread = read.at("result").at("thread");
    EXPECT_EQ(thread.at("model"), Json("claude-x")) << kelvo_base::to_json_string(thread);
    EXPECT_EQ(thread.at("modelProvider"), Json("anthropic"));
    EXPECT_EQ(thread.at("cwd"), Json(work));
    EXPECT_EQ(thread.at("turns").at(0u).at("items").at(1).at("text"), Json("old answer"));
    EXPECT_EQ(pi.pids().size(), started_pis);

    EXPECT_EQ(server.finish(), 0);
  }
  const auto commands = pi.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), R"({"type":"get_state","id":"1"})");
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      R"({"id":"d1","confirmed":true,"type":"extension_ui_response"})"),
            commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), R"({"id":"d1","cancelled":true,"type":"extension_ui_response"})"),
            commands.end());
  // Every `pi` the server started is gone with it.
  for (const std::string& pid : pi.pids()) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5)))
        << "pi " << pid << " still running";
  }
}

constexpr const char* kCodexScript = R"(    model/list) respond '{"data":[{"model":"gpt-a","isDefault":true}]}' ;;
    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;
    turn/start)
      case "$line" in
        *'"text":"wait"'*)
          respond '{"turn":{"id":"u2"}}'
          emit '{"method":"turn/started","params":{"turn":{"id":"u2"}}}' ;;
        *)
          respond '{"turn":{"id":"u1"}}'
          emit '{"method":"turn/started","params":{"turn":{"id":"u1"}}}'
          emit '{"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"ok"}}'
          emit '{"method":"error","params":{"error":{"message":"stream disconnected, retrying"},"willRetry":true}}'
          emit '{"id":12,"method":"item/commandExecution/requestApproval","params":{"command":"make"}}' ;;
      esac ;;
    answer)
      case "$line" in
        *'"decision":"accept"'*)
          emit '{"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":9,"outputTokens":2,"totalTokens":11},"last":{"inputTokens":9,"outputTokens":2,"totalTokens":11}}}}'
          emit '{"method":"turn/completed","params":{"turn":{"id":"u1","status":"completed"}}}' ;;
      esac ;;
    turn/interrupt)
      respond '{}'
      emit '{"method":"turn/completed","params":{"turn":{"id":"u2","status":"interrupted"}}}' ;;)";

TEST(AgentBackendProgram, CodexThreadRunsTurnsAnswersApprovalsAndInterrupts) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_codex_backend::testing::FakeCodex codex(kCodexScript);
  {
    BackendServer server(root, codex.dir(), {"app-server", "--backend", "codex"});
    auto init = server.call(1, "initialize", "{}");
    ASSERT_TRUE(init.find("result")) << kelvo_base::to_json_string(init);
    const std::string work = (root / "work").string();
    const auto started = server.start_thread(work);
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    EXPECT_EQ(started.at("result").at("thread").at("id"), Json("th1"));

    // Codex's models in the protocol's own record, keys in its order.
    auto models = server.call(7, "model/list", "{}");
    ASSERT_TRUE(models.find("result")) << kelvo_base::to_json_string(models);
    EXPECT_EQ(kelvo_base::to_json_string(models.at("result")),
              R"({"models":[{"id":"gpt-a","name":"gpt-a","backend":"codex","modelProvider":"openai",)"
              R"("defaultReasoningEffort":"medium","reasoningEfforts":[],"isDefault":true}]})");

    server.send(3, "turn/start", R"({"threadId":"th1","prompt":"hello"})");
    auto asking = server.until("thread/approvalRequested");
    const Json* request = find_method(asking, "thread/approvalRequested");
    ASSERT_NE(request, nullptr);
    const Json* approval_id = request->at("params").find("approvalId");
    ASSERT_TRUE(approval_id && approval_id->is_string()) << kelvo_base::to_json_string(*request);
    auto approved = server.call(4, "thread/resolve_approval",
                                R"({"threadId":"th1","approvalId":")" + approval_id->get_string() +
                                    R"(","approved":true})");
    EXPECT_TRUE(approved.find("result")) << kelvo_base::to_json_string(approved);
    auto first = server.until("turn/completed");
    EXPECT_NE(completed_params(first).find(R"("status":"completed")"), std::string::npos) << completed_params(first);
    // Codex's error is an error notice; the answer holds only its words.
    first.insert(first.begin(), asking.begin(), asking.end());
    const Json* notice = find_method(first, "thread/backendUiUpdated");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->at("params").at("action"),
              (Json{{"kind", "notice"}, {"level", "error"}, {"message", "stream disconnected, retrying"}}));
    for (const Json& m : first) {
      const std::string line = kelvo_base::to_json_string(m);
      const Json* method = m.find("method");
      if (!method || *method != Json("thread/backendUiUpdated")) {
        EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
      }
    }
    EXPECT_NE(completed_params(first).find(R"("prompt_tokens":9,"completion_tokens":2)"), std::string::npos)
        << completed_params(first);

    server.send(5, "turn/start", R"({"threadId":"th1","prompt":"wait"})");
    auto waiting = server.until("turn/started");
    ASSERT_NE(find_method(waiting, "turn/started"), nullptr);
    server.send(6, "turn/interrupt", R"({"threadId":"th1","turnId":"u2"})");
    auto interrupted = server.until("turn/completed");
    EXPECT_NE(completed_params(interrupted).find("interrupted"), std::string::npos) << completed_params(interrupted);
    EXPECT_EQ(server.finish(), 0);
  }
  const auto lines = codex.lines();
  // The approval went back under Codex's own request id, whole.
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":12,"result":{"decision":"accept"}})"), lines.end());
  for (const std::string& pid : codex.pids()) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5)))
        << "codex " << pid << " still running";
  }
}

// Fake Codex branches up to a started turn "u1" of thread "th1"; the test
// adds what the turn does next.
constexpr const char* kCodexTurnStarts = R"(    model/list) respond '{"data":[{"model":"gpt-a","isDefault":true}]}' ;;
    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;
    turn/start)
      respond '{"turn":{"id":"u1"}}'
      emit '{"method":"turn/started","params":{"turn":{"id":"u1"}}}')";

// A Pi answer of 8 MB in 2,048 text deltas: every delta reaches the client
// in order, thread/read gives the whole text as one completed answer, and
// the thread's folder holds the text a bounded number of times (the deltas
// in each log, the whole text once in each).
TEST(AgentBackendProgram, AHugePiAnswerIsStreamedReadBackAndStoredWhole) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  constexpr std::size_t kDeltas = 2048;
  constexpr std::size_t kDelta = 4096;
  kelvo_ext_pi_backend::testing::FakePi pi(R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      piece=$(head -c 4095 /dev/zero | tr '\0' 'a')
      n=0
      while [ $n -lt 2048 ]; do
        printf '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"%s\\n"}}\n' "$piece"
        n=$((n + 1))
      done
      emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
      emit '{"type":"agent_settled"}' ;;)");
  const std::string answer = [] {
    std::string piece(kDelta - 1, 'a');
    piece += '\n';
    std::string whole;
    for (std::size_t i = 0; i < kDeltas; ++i) whole += piece;
    return whole;
  }();
  BackendServer server(root, pi.dir(), {"app-server", "--backend", "pi", "--yolo"});
  const auto started = server.start_thread((root / "work").string());
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  server.send(3, "turn/start", R"({"threadId":"sess-1","prompt":"say a lot"})");
  const auto turn = server.until("turn/completed");
  EXPECT_NE(completed_params(turn).find(R"("status":"completed")"), std::string::npos) << completed_params(turn);
  std::string streamed;
  for (const Json& m : turn) {
    const Json* method = m.find("method");
    if (method && *method == Json("item/agentMessage/delta")) {
      streamed += m.at("params").at("event").at("delta").at("delta").get_string();
    }
  }
  EXPECT_TRUE(streamed == answer) << streamed.size() << " bytes streamed of " << answer.size();

  const Json read = server.call(4, "thread/read", R"({"threadId":"sess-1","includeTurns":true})");
  ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read).substr(0, 2000);
  std::vector<std::string> texts;
  for (const Json& t : read.at("result").at("thread").at("turns").get_array()) {
    for (const Json& item : t.at("items").get_array()) {
      if (item.at("type") == Json("agentMessage")) {
        EXPECT_EQ(item.at("status"), Json("completed"));
        texts.push_back(item.at("text").get_string());
      }
    }
  }
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts.front() == answer) << texts.front().size() << " bytes read of " << answer.size();

  std::uintmax_t stored = 0;
  for (const auto& file : fs::directory_iterator(root / "config" / "threads" / "sess-1")) stored += file.file_size();
  EXPECT_LE(stored, answer.size() * 9 / 2) << stored << " bytes stored for " << answer.size();
  EXPECT_EQ(server.finish(), 0);
}

// A Pi that dies mid-turn while a process it started still holds its output
// open: the turn ends, the leftover process is ended, and the server goes on
// answering.
TEST(AgentBackendProgram, APiThatDiesLeavingAChildOnItsOutputEndsTheTurn) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_pi_backend::testing::FakePi pi(R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"partly"}}'
      sleep 600 &
      echo $! > "$dir/left"
      exit 3 ;;)");
  BackendServer server(root, pi.dir(), {"app-server", "--backend", "pi", "--yolo"});
  const auto started = server.start_thread((root / "work").string());
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  server.send(3, "turn/start", R"({"threadId":"sess-1","prompt":"hello"})");
  const auto turn = server.until("turn/completed");
  EXPECT_NE(completed_params(turn), "<no turn/completed>");
  expect_left_process_gone(pi.dir() / "left");
  EXPECT_TRUE(server.call(4, "thread/list", "{}").find("result"));
  EXPECT_EQ(server.finish(), 0);
}

// A Codex that dies mid-turn while a process it started still holds its
// output open: the turn fails as the app-server's closing, the leftover
// process is ended, and the server goes on answering.
TEST(AgentBackendProgram, ACodexThatDiesLeavingAChildOnItsOutputFailsTheTurn) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_codex_backend::testing::FakeCodex codex(std::string(kCodexTurnStarts) + R"(
      emit '{"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"partly"}}'
      sleep 600 &
      echo $! > "$dir/left"
      exit 3 ;;)");
  BackendServer server(root, codex.dir(), {"app-server", "--backend", "codex"});
  const auto started = server.start_thread((root / "work").string());
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  server.send(3, "turn/start", R"({"threadId":"th1","prompt":"hello"})");
  const auto turn = server.until("turn/completed");
  EXPECT_NE(completed_params(turn).find(R"("status":"failed")"), std::string::npos) << completed_params(turn);
  EXPECT_NE(completed_params(turn).find("Codex app-server closed"), std::string::npos) << completed_params(turn);
  expect_left_process_gone(codex.dir() / "left");
  EXPECT_TRUE(server.call(4, "thread/list", "{}").find("result"));
  EXPECT_EQ(server.finish(), 0);
}

// A Codex that streams far more answer than the bound: the turn fails
// there, naming the bound, Codex is stopped, and the thread's folder holds
// about the bound, not the whole stream.
TEST(AgentBackendProgram, ACodexAnswerPastTheBoundFailsTheTurnAndStopsCodex) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  // 1000 deltas of 64 KiB, then the turn's end when nobody stopped it.
  kelvo_ext_codex_backend::testing::FakeCodex codex(std::string(kCodexTurnStarts) + R"(
      d=$(head -c 65536 /dev/zero | tr '\0' 'a')
      i=0
      while [ $i -lt 1000 ]; do
        i=$((i+1))
        emit '{"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"'$d'"}}'
      done
      emit '{"method":"turn/completed","params":{"turn":{"id":"u1","status":"completed"}}}' ;;)");
  BackendServer server(root, codex.dir(), {"app-server", "--backend", "codex"},
                       {"KELVO_BACKEND_MAX_ANSWER_BYTES=4000000"});
  const auto started = server.start_thread((root / "work").string());
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  server.send(3, "turn/start", R"({"threadId":"th1","prompt":"hello"})");
  const std::string status = completed_params(server.until("turn/completed"));
  EXPECT_NE(status.find(R"("status":"failed")"), std::string::npos) << status.substr(0, 300);
  EXPECT_NE(status.find("codex answer exceeded 4000000 bytes (KELVO_BACKEND_MAX_ANSWER_BYTES)"), std::string::npos)
      << status.substr(0, 300);
  for (const std::string& pid : codex.pids()) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
  }
  EXPECT_TRUE(server.call(4, "thread/list", "{}").find("result"));
  EXPECT_EQ(server.finish(), 0);
  std::uintmax_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "config")) {
    if (entry.is_regular_file()) stored += entry.file_size();
  }
  EXPECT_LT(stored, std::uintmax_t{40} << 20);
}

// Whether Codex has read a request of `method` within five seconds.
bool codex_read(const kelvo_ext_codex_backend::testing::FakeCodex& codex, const std::string& method) {
  const std::string wanted = R"("method":")" + method + R"(")";
  auto read = [&] {
    const auto lines = codex.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(wanted) != std::string::npos; });
  };
  for (int i = 0; i < 500 && !read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read();
}

// Starts thread "th1" in root's work folder and sends it a turn (request 3):
// "" once Codex has read the turn's start, else why not.
std::string send_codex_turn(BackendServer& server, const kelvo_ext_codex_backend::testing::FakeCodex& codex,
                            const fs::path& root) {
  const auto started = server.start_thread((root / "work").string());
  if (!started.find("result")) return kelvo_base::to_json_string(started);
  server.send(3, "turn/start", R"({"threadId":"th1","prompt":"hello"})");
  return codex_read(codex, "turn/start") ? "" : "Codex never read the turn's start";
}

// A Codex slow to answer a turn's start: an interrupt sent meanwhile is
// answered at once and ends the start as interrupted; the turn Codex then
// starts is interrupted, and ends so.
TEST(AgentBackendProgram, AnInterruptWhileCodexHoldsATurnStartIsAnsweredAndStopsTheTurn) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  // The start is answered once the test lets it (or after 20 s, so that a
  // server that holds the interrupt fails the test rather than hanging it).
  kelvo_ext_codex_backend::testing::FakeCodex codex(R"(    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;
    turn/start)
      n=0
      while [ ! -e "$dir/release" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done
      respond '{"turn":{"id":"u1"}}'
      emit '{"method":"turn/started","params":{"turn":{"id":"u1"}}}' ;;
    turn/interrupt)
      respond '{}'
      emit '{"method":"turn/completed","params":{"turn":{"id":"u1","status":"interrupted"}}}' ;;)");
  BackendServer server(root, codex.dir(), {"app-server", "--backend", "codex"});
  ASSERT_EQ(send_codex_turn(server, codex, root), "");

  const auto asked = std::chrono::steady_clock::now();
  auto interrupted = server.call(4, "turn/interrupt", R"({"threadId":"th1"})");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(interrupted.find("result")) << kelvo_base::to_json_string(interrupted);
  EXPECT_LT(waited, std::chrono::seconds(10));
  auto start = server.response(Json(3));
  ASSERT_TRUE(start.find("error")) << kelvo_base::to_json_string(start);
  EXPECT_NE(kelvo_base::to_json_string(start).find("turn interrupted before the backend started it"),
            std::string::npos)
      << kelvo_base::to_json_string(start);
  // Other requests are not held behind the waiting start.
  EXPECT_TRUE(server.call(5, "thread/list", "{}").find("result"));

  std::ofstream(codex.dir() / "release").close();
  const std::string status = completed_params(server.until("turn/completed"));
  EXPECT_NE(status.find(R"("status":"interrupted")"), std::string::npos) << status;
  EXPECT_EQ(server.finish(), 0);
  const auto lines = codex.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("method":"turn/interrupt","params":{"threadId":"th1","turnId":"u1"})") != std::string::npos;
  }));
  for (const std::string& pid : codex.pids()) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
  }
}

// Stops the server by `stop` (0: its input ends): it ends within the
// shutdown drain time-out (5 s; a loaded machine's slower steps aside),
// without meeting the bridge's own wait for a backend session (10 s, then
// "did not shut down in time" on `stderr_file`), exits 0 at the end of input
// (a stop signal ends it by that signal once it has cleaned up), and leaves
// none of the backend's processes running.
void expect_stop_ends_server(BackendServer& server, int stop, const std::vector<std::string>& pids,
                             const fs::path& stderr_file) {
  const auto asked = std::chrono::steady_clock::now();
  if (stop != 0) {
    server.signal(stop);
  } else {
    server.close_input();
  }
  const auto status = server.wait_within(std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << "still running 30 s after the stop";
  if (stop == 0) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  EXPECT_LT(waited, std::chrono::seconds(20));
  std::ifstream err(stderr_file);
  const std::string printed((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed.find("did not shut down in time"), std::string::npos) << printed;
  for (const std::string& pid : pids) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
  }
}

// A Codex that never answers cannot hold the server's exit, whatever it
// leaves unanswered: its "initialize" (a thread's start waits on it), a
// turn's start, or an interrupt. On a stop signal, and when the input ends,
// the server ends within the shutdown drain time-out (5 s) and Codex is
// stopped; at the end of input it still exits 0.
TEST(AgentBackendProgram, AStopEndsTheServerWhileCodexNeverAnswers) {
  constexpr const char* kThreadStarts =
      R"(    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;)";
  const struct {
    const char* unanswered;
    std::string script;
  } hangs[] = {
      {"initialize", "    initialize) sleep 100000 ;;"},
      {"turn/start", std::string(kThreadStarts) + "\n    turn/start) sleep 100000 ;;"},
      {"turn/interrupt", std::string(kCodexTurnStarts) + " ;;\n    turn/interrupt) ;;"},
  };
  for (const auto& hang : hangs) {
    for (const int stop : {SIGTERM, 0}) {  // 0: the input ends
      SCOPED_TRACE(std::string(hang.unanswered) + (stop != 0 ? ", SIGTERM" : ", end of input"));
      kelvo_base::testing::TempDir scratch;
      for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
      const fs::path root = fs::canonical(scratch.path());
      kelvo_ext_codex_backend::testing::FakeCodex codex(hang.script);
      BackendServer server(root, codex.dir(), {"app-server", "--backend", "codex"}, {}, root / "stderr");
      const std::string work = (root / "work").string();
      if (hang.unanswered == std::string("initialize")) {
        auto ws = server.call(20, "workspace/create",
                              R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
        ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
        server.send(2, "thread/start",
                    R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() +
                        R"(","cwd":")" + work + R"("})");
      } else {
        ASSERT_EQ(send_codex_turn(server, codex, root), "");
        if (hang.unanswered == std::string("turn/interrupt")) {
          ASSERT_NE(find_method(server.until("turn/started"), "turn/started"), nullptr);
          server.send(4, "turn/interrupt", R"({"threadId":"th1"})");
        }
      }
      ASSERT_TRUE(codex_read(codex, hang.unanswered));

      expect_stop_ends_server(server, stop, codex.pids(), root / "stderr");
    }
  }
}

// Nor can a Pi that never answers a command (a rename): the stop calls the
// command off and shuts Pi down, within the same bounds.
TEST(AgentBackendProgram, AStopEndsTheServerWhilePiNeverAnswersACommand) {
  for (const int stop : {SIGTERM, 0}) {  // 0: the input ends
    SCOPED_TRACE(stop != 0 ? "SIGTERM" : "end of input");
    kelvo_base::testing::TempDir scratch;
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
    const fs::path root = fs::canonical(scratch.path());
    kelvo_ext_pi_backend::testing::FakePi pi(R"(    set_session_name)
      sleep 100000 &
      echo $! > "$dir/left"
      wait $! ;;)");
    BackendServer server(root, pi.dir(), {"app-server", "--backend", "pi", "--yolo"}, {}, root / "stderr");
    const auto started = server.start_thread((root / "work").string());
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    server.send(3, "thread/rename", R"({"threadId":"sess-1","name":"Fixed bugs"})");
    for (int i = 0; i < 500 && !fs::exists(pi.dir() / "left"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(pi.dir() / "left")) << "Pi never read the rename";

    expect_stop_ends_server(server, stop, pi.pids(), root / "stderr");
    expect_left_process_gone(pi.dir() / "left");
  }
}

TEST(AgentBackendProgram, AMissingClaudeProgramIsReportedAndTheServerStaysUp) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  BackendServer server(root, root / "home", {"app-server", "--backend", "claude-code"});
  // No `claude` on PATH: the request that needs it says so, and the server
  // stays up.
  auto init = server.call(1, "initialize", "{}");
  ASSERT_TRUE(init.find("error")) << kelvo_base::to_json_string(init);
  EXPECT_NE(kelvo_base::to_json_string(init).find("requires the authenticated claude CLI"), std::string::npos)
      << kelvo_base::to_json_string(init);
  EXPECT_EQ(server.finish(), 0);
}

#endif

}  // namespace
