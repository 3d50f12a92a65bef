// `kelvo app-server` as a child process under `env -i`: a whole mock turn
// over its standard input and output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "app_server_child.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

// Lines are sent as they stand.
class AppServerProcess : public kelvo_cli_test::AppServerChild {
 public:
  using AppServerChild::AppServerChild;
  // Declaring `send` here hides the base class's `send(id, method, params)`, so through this class
  // a plain `send` takes one complete line of JSON. The tests that want the base's form use
  // `AppServerChild` itself.
  void send(const std::string& line) { send_line(line); }
};

// The requests are spelled out in full, and each needs an id from the answer before it: the
// workspace's id starts the thread, the thread's id starts the turn. They can't be reordered or
// sent together.
TEST(AppServerProcess, MockTurnOverStdio) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  // `canonical` resolves symbolic links and throws when the path doesn't exist, so it comes after
  // the folders are made. The paths built from `root` then have one spelling, whatever the
  // temporary folder is reached through.
  const auto root = std::filesystem::canonical(scratch.path());
  {
    AppServerProcess server(root);
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    auto init = server.response(1);
    ASSERT_TRUE(init.is_object());
    EXPECT_EQ(init.at("result").at("backend"), kelvo_base::Json("kelvo"));

    std::string work = (root / "work").string();
    // The raw string ends at the parenthesis and quote, so the quote before them belongs to the
    // JSON and opens the path's string. The path goes in unescaped: it must hold no quote or
    // backslash.
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                R"("}],"defaultRootPath":")" + work + R"("}})");
    auto ws = server.response(2);
    // An error answer has no "result". Stopping here prints the whole answer, where the `at` calls
    // below would have nothing to read.
    ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    std::string ws_id = ws.at("result").at("workspace").at("id").get_string();

    server.send(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" + ws_id + R"("}})");
    auto started = server.response(3);
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    std::string thread_id = started.at("result").at("thread").at("id").get_string();

    server.send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
                R"(","prompt":"say hi"}})");
    std::string text;
    bool answered = false;
    // Nothing waits for the answer to request 4 by itself. It arrives in the same stream as the
    // turn's notifications, so the loop below looks for both in one pass.
    const std::vector<kelvo_base::Json> seen = server.until("turn/completed");
    for (const kelvo_base::Json& value : seen) {
      // An error answer to request 4 also carries the id but no "result", so it leaves `answered`
      // false.
      if (value.find("id") && value.at("id") == kelvo_base::Json(4)) answered = value.find("result") != nullptr;
      const auto* method = value.find("method");
      if (method && *method == kelvo_base::Json("item/agentMessage/delta")) {
        // The reply comes in pieces, joined in the order of arrival; a lost, repeated or swapped
        // piece shows up in the comparison with the full text.
        text += value.at("params").at("event").at("delta").at("delta").get_string();
      }
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(kelvo_cli_test::turn_status(seen), "completed");
    EXPECT_EQ(text, "hello from kelvo");
    int status = server.finish();
    // `finish` gives the raw wait status, not the exit code: on Linux an exit with code 1 reads as
    // 256, and a death by signal fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A client that ends its input once its turn completed still gets the
// thread's last status, idle, before the output ends. Repeated: the status
// follows the completion at once, and the end of input races it.
TEST(AppServerProcess, TheThreadsLastStatusComesBeforeTheOutputEnds) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  const auto root = std::filesystem::canonical(scratch.path());
  // Every run starts a new process on the same folders and makes its own thread, which is why the
  // notifications are matched by thread id below.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    kelvo_cli_test::AppServerChild server(root);
    ASSERT_TRUE(server.call("initialize", "{}").find("result"));
    const std::string thread_id = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread_id.empty());
    // Sent without waiting for the answer; the wait for the turn's end below reads on past it.
    server.send(100, "turn/start", R"({"threadId":")" + thread_id + R"(","prompt":"say hi"})");
    ASSERT_NE(server.wait_turn_completed(), "") << "no turn/completed";
    // The input must close before anything more is read. Reading first could take in the idle
    // status while the input is still open, and the end of input would no longer race it.
    server.close_input();
    std::vector<kelvo_base::Json> after;
    for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
      after.push_back(kelvo_base::parse_json(line));
    }
    // Holds the last status of this thread sent after the completion, so a later status replaces
    // an earlier idle. It stays empty if none came, and an empty optional differs from "idle", so
    // silence fails the check too.
    std::optional<std::string> last_status;
    for (const auto& message : after) {
      const kelvo_base::Json* method = message.find("method");
      if (method && *method == kelvo_base::Json("thread/status/changed") &&
          message.at("params").at("threadId") == kelvo_base::Json(thread_id)) {
        last_status = message.at("params").at("status").at("type").get_string();
      }
    }
    EXPECT_EQ(last_status, std::optional<std::string>("idle"));
    const auto status = server.wait_within(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

// A client that interrupts its turn as the answer completes hears the turn
// end once, and the thread's log holds one end for it, its last record: an
// interrupt that lost the race leaves the completed turn alone, one that won
// ends it interrupted after its request. Repeated, with the interrupt sent
// at points spread over the turn's last moments, so that it races the end.
TEST(AppServerProcess, AnInterruptAsTheAnswerCompletesEndsTheTurnOnce) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  const auto root = std::filesystem::canonical(scratch.path());
  // The notification after which the interrupt goes, and how many of it.
  const std::vector<std::pair<std::string, int>> triggers = {
      {"turn/started", 1}, {"item/agentMessage/delta", 1}, {"item/agentMessage/delta", 3}, {"item/completed", 2}};
  for (int run = 0; run < 24; ++run) {
    // The runs cycle through the four triggers, six runs each: run 5 gives 5 % 4 = 1, the first
    // answer delta.
    const auto& [trigger, count] = triggers[static_cast<std::size_t>(run) % triggers.size()];
    SCOPED_TRACE("run " + std::to_string(run) + " after " + trigger + " #" + std::to_string(count));
    // These three outlive the block below. The server has exited by the end of that block, so the
    // log files read afterwards are no longer being written.
    std::string thread_id;
    std::string turn_id;
    std::vector<std::string> heard;
    {
      kelvo_cli_test::AppServerChild server(root);
      ASSERT_TRUE(server.call("initialize", "{}").find("result"));
      thread_id = kelvo_cli_test::start_thread_in_work(server, root);
      ASSERT_FALSE(thread_id.empty());
      // Waits for the answer, unlike the interrupt further down, because the interrupt has to name
      // the turn id that the answer holds.
      const kelvo_base::Json started =
          server.call(100, "turn/start", R"({"threadId":")" + thread_id + R"(","prompt":"say hi"})");
      ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
      turn_id = started.at("result").at("turnId").get_string();
      int seen = 0;
      bool sent = false;
      // Both reading loops use this, so an end is counted whether it comes before or after the
      // input closes. An interrupted turn is also announced by "turn/completed"; its status tells
      // the two apart. With one turn per server, no turn id needs matching.
      const auto note_end = [&](const kelvo_base::Json& message) {
        const kelvo_base::Json* method = message.find("method");
        if (method && *method == kelvo_base::Json("turn/completed")) {
          heard.push_back(message.at("params").at("turn").at("status").get_string());
        }
      };
      for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
        const kelvo_base::Json message = kelvo_base::parse_json(line);
        note_end(message);
        const kelvo_base::Json* method = message.find("method");
        // The order of the conditions matters: `seen` grows just for messages that match the
        // trigger while the interrupt is still unsent. With a count of 3, the first two deltas
        // bring it to 1 and 2, and the third sends the interrupt.
        if (!sent && method && *method == kelvo_base::Json(trigger) && ++seen == count) {
          // The answer to request 101 isn't checked, since the interrupt may win or lose the race.
          // What counts is the end that is heard and stored.
          server.send(101, "turn/interrupt", R"({"threadId":")" + thread_id + R"(","turnId":")" + turn_id + R"("})");
          sent = true;
        }
        if (sent && !heard.empty()) break;
      }
      // A run in which the trigger came too few times has raced nothing, so it fails instead of
      // passing unnoticed.
      ASSERT_TRUE(sent);
      // What else the server says before its output ends: a second end would
      // follow the first at once.
      server.close_input();
      for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
        note_end(kelvo_base::parse_json(line));
      }
      const auto status = server.wait_within(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0] == "completed" || heard[0] == "interrupted") << heard[0];
    const auto folder = root / "config" / "threads" / thread_id;
    std::vector<std::string> states;
    std::istringstream records(read_all(folder / "extension_state.jsonl"));
    for (std::string line; std::getline(records, line);) {
      const kelvo_base::Json record = kelvo_base::parse_json(line);
      const kelvo_base::Json* value = record.find("value");
      // The file holds other records as well. Those whose value lacks a state or a turn id are
      // passed over, and the null test has to come first because `value` is dereferenced after it.
      if (value == nullptr || value->find("state") == nullptr || value->find("turnId") == nullptr) continue;
      if (value->at("turnId") == kelvo_base::Json(turn_id)) states.push_back(value->at("state").get_string());
    }
    ASSERT_FALSE(states.empty());
    // The client and the log must agree on who won: hearing "completed" while the last record says
    // "interrupted" fails. The check for an empty list above is what makes `back` valid.
    EXPECT_EQ(states.back(), heard[0]);
    std::size_t ends = 0;
    // Each comparison adds 0 or 1. A "completed" followed by "interrupted" would give 2, the
    // double end this test is for.
    for (const auto& state : states) ends += state == "completed" || state == "failed" || state == "interrupted";
    std::string listed;
    for (const auto& state : states) listed += state + " ";
    EXPECT_EQ(ends, 1u) << listed;
    const std::string events = read_all(folder / "events.jsonl");
    std::size_t ended = 0;
    for (const char* kind :
         {R"("kind":"turn.completed")", R"("kind":"turn.failed")", R"("kind":"turn.interrupted")"}) {
      // Searches the raw text, so it relies on there being no space after the colon. Quotes inside
      // a JSON string are escaped, so message text that spells out such a pair isn't counted. The
      // search resumes one character further on, so each match counts once.
      for (auto at = events.find(kind); at != std::string::npos; at = events.find(kind, at + 1)) ++ended;
    }
    EXPECT_EQ(ended, 1u);
  }
}

// A command still running when the client interrupts its turn: its item
// ends, failed, before the turn does, and the stored thread says the same.
TEST(AppServerProcess, AToolCallAnInterruptAbortsEndsBeforeTheTurn) {
  using kelvo_base::Json;
  // Declared before the server process, so it is destroyed after it and the child has a model to
  // talk to for as long as it lives.
  kelvo_fake_model_server::FakeModelServer model;
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  const auto root = std::filesystem::canonical(scratch.path());
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before the server starts and can read it.
  std::ofstream(root / "config" / "config.toml") << fake_provider_toml(model.base_url());
  // The 30 s sleep keeps the command running well past the interrupt, which goes out as soon as
  // the call's start is seen.
  model.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
      "call_slow", "exec_command", Json{{"cmd", "sleep 30; touch late"}, {"yield_time_ms", 60000}}));
  model.enqueue(kelvo_fake_model_server::chat_completions_text("never read"));
  kelvo_cli_test::AppServerChild server(root);
  ASSERT_TRUE(server.call("initialize", "{}").find("result"));
  const std::string thread_id = kelvo_cli_test::start_thread_in_work(server, root);
  ASSERT_FALSE(thread_id.empty());
  const Json started = server.call(100, "turn/start", R"({"threadId":")" + thread_id + R"(","prompt":"wait"})");
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  const std::string turn_id = started.at("result").at("turnId").get_string();
  // The method is compared first because other messages need not have an item under "params". The
  // item's id is the call id the model gave, which ties it to this one command.
  const auto is_call = [](const Json& message, const char* method) {
    const Json* m = message.find("method");
    return m && *m == Json(method) && message.at("params").at("event").at("item").at("id") == Json("call_slow");
  };
  // The interrupt must wait for this notification; sent earlier, it could end the turn with no
  // command running to abort.
  for (;;) {
    const std::string line = server.read_line();
    ASSERT_FALSE(line.empty()) << "the call never started";
    if (is_call(kelvo_base::parse_json(line), "item/started")) break;
  }
  server.send(101, "turn/interrupt", R"({"threadId":")" + thread_id + R"(","turnId":")" + turn_id + R"("})");
  std::vector<Json> ends;
  // Collecting stops at the turn's end, and this is what tests the order: an "item/completed" that
  // came after it would not be in `seen`, and `ends` would be empty.
  const std::vector<Json> seen = server.until("turn/completed");
  for (const Json& message : seen) {
    if (is_call(message, "item/completed")) ends.push_back(message.at("params").at("event").at("item"));
  }
  EXPECT_EQ(kelvo_cli_test::turn_status(seen), "interrupted");
  ASSERT_EQ(ends.size(), 1u) << kelvo_base::to_json_string(Json(kelvo_base::JsonArray(seen.begin(), seen.end())));
  EXPECT_EQ(ends[0].at("status"), Json("failed")) << kelvo_base::to_json_string(ends[0]);
  EXPECT_EQ(ends[0].at("toolName"), Json("exec_command"));

  const Json read = server.call(102, "thread/read", R"({"threadId":")" + thread_id + R"(","includeTurns":true})");
  ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
  std::vector<std::string> stored;
  for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
    for (const Json& item : turn.at("items").get_array()) {
      if (item.find("id") && item.at("id") == Json("call_slow")) stored.push_back(item.at("status").get_string());
    }
  }
  // Comparing the whole list demands that the call is stored exactly once as well as failed; a
  // second copy of the item would fail here.
  EXPECT_EQ(stored, std::vector<std::string>{"failed"}) << kelvo_base::to_json_string(read);
  EXPECT_EQ(server.finish(), 0);
  model.release_stalls();
}

// A tool call's items tell the client what the tool declares it does, so
// that it need not guess a command from the name; a call of a tool that
// declares nothing (here one no tool answers to) says nothing.
TEST(AppServerProcess, ToolCallItemsCarryTheToolsDeclaredEffect) {
  using kelvo_base::Json;
  kelvo_fake_model_server::FakeModelServer model;
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  const auto root = std::filesystem::canonical(scratch.path());
  std::ofstream(root / "config" / "config.toml") << fake_provider_toml(model.base_url());
  // One reply for each request to the model: the first two each call a tool, whose result leads to
  // the next request, and the plain text ends the turn. The unknown tool must therefore not end
  // it.
  model.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_sh", "shell", Json{{"command", "echo hi"}}));
  model.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_none", "no_such_tool", Json::object()));
  model.enqueue(kelvo_fake_model_server::chat_completions_text("done"));
  kelvo_cli_test::AppServerChild server(root);
  ASSERT_TRUE(server.call("initialize", "{}").find("result"));
  const std::string thread_id = kelvo_cli_test::start_thread_in_work(server, root);
  ASSERT_FALSE(thread_id.empty());
  const Json started = server.call(100, "turn/start", R"({"threadId":")" + thread_id + R"(","prompt":"run"})");
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  const std::vector<Json> seen = server.until("turn/completed");
  EXPECT_EQ(kelvo_cli_test::turn_status(seen), "completed");
  // Each call's item/started and item/completed, as "<method> <effect or ->".
  std::map<std::string, std::vector<std::string>> told;
  for (const Json& message : seen) {
    const Json* method = message.find("method");
    if (!method || (*method != Json("item/started") && *method != Json("item/completed"))) continue;
    const Json& item = message.at("params").at("event").at("item");
    // Other items, such as the agent's message, are left out before "toolCallId" is read.
    if (item.at("type") != Json("toolExecution")) continue;
    const Json* effect = item.find("effect");
    told[item.at("toolCallId").get_string()].push_back(method->get_string() + " " +
                                                       (effect ? effect->get_string() : std::string("-")));
  }
  // `operator[]` makes an empty list for a call that was never announced, so that case fails the
  // comparison. The list's order also requires the start to come before the completion.
  EXPECT_EQ(told["call_sh"], (std::vector<std::string>{"item/started runs_commands", "item/completed runs_commands"}))
      << kelvo_base::to_json_string(Json(kelvo_base::JsonArray(seen.begin(), seen.end())));
  EXPECT_EQ(told["call_none"], (std::vector<std::string>{"item/started -", "item/completed -"}));

  // The finished turn, rebuilt from what was stored, says the same.
  const Json read = server.call(101, "thread/read", R"({"threadId":")" + thread_id + R"(","includeTurns":true})");
  ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
  std::map<std::string, std::string> stored;
  for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
    for (const Json& item : turn.at("items").get_array()) {
      if (item.at("type") != Json("toolExecution")) continue;
      const Json* effect = item.find("effect");
      stored[item.at("toolCallId").get_string()] = effect ? effect->get_string() : "-";
    }
  }
  // Compares the whole map, so a tool call stored beyond these two fails as well.
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"call_none", "-"}, {"call_sh", "runs_commands"}}))
      << kelvo_base::to_json_string(read);

  // A wait status of 0 as a whole means a normal exit with code 0, so it needs no taking apart.
  EXPECT_EQ(server.finish(), 0);
}

#endif

}  // namespace
