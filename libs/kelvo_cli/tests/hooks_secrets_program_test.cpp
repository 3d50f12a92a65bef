// Hooks and provider keys as a user meets them: the built `kelvo` program run
// by `kelvo exec` under an empty environment against the loopback fake model
// server. A hooks file's script logs what it is given; a provider that echoes
// its key in a context-limit error must not get that key into any stored file.
#include <gtest/gtest.h>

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
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

struct Outcome {
  kelvo_base::ExitStatus status;
  std::string out;
  std::string err;
};

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(kelvo_base::parse_json(line));
  }
  return lines;
}

class HooksSecretsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "data", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path work() const { return root_ / "work"; }
  fs::path data() const { return root_ / "data"; }

  Outcome kelvo(std::vector<std::string> words) {
    auto o = kelvo_program_options(std::move(words), work(),
                                   {{"HOME", (root_ / "home").string()}, {"KELVO_DATA_DIR", data().string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return Outcome{output.status, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
  }

  void use_provider(const FakeModelServer& server, const std::string& protocol, const std::string& extra = "") {
    std::ofstream(data() / "config.toml") << fake_provider_toml(server.base_url(), protocol)
                                          << extra;
  }

  // Every stored file under the data folder (the configuration aside) that
  // holds `needle`.
  std::vector<std::string> files_holding(const std::string& needle) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file() || entry.path().filename() == "config.toml") continue;
      if (read_all(entry.path()).find(needle) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// One run with a tool call: every hook kind that `kelvo exec` fires gets the
// eight keys, and PostToolUse gets the tool's output, not its arguments.
TEST_F(HooksSecretsProgram, HookScriptsGetThePayloadOfTheirKind) {
  std::string events;
  for (const char* kind : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}) {
    if (!events.empty()) events += ",";
    events += std::string("\"") + kind +
              R"(":[{"hooks":[{"type":"command",)"
              R"("command":"cat >> \"$HOME/hooks.jsonl\"; echo >> \"$HOME/hooks.jsonl\""}]}])";
  }
  fs::create_directories(work() / ".kelvo");
  std::ofstream(work() / ".kelvo" / "hooks.json") << R"({"hooks":{)" << events << "}}";
  std::ofstream(work() / "notes.txt") << "kumquat season\n";

  FakeModelServer server;
  const Json arguments{{"path", "notes.txt"}};
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", "read_file", arguments));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("read it"));
  use_provider(server, "chat_completions");
  // A cloned repository's hooks wait for the user's trust: one note, no run.
  Outcome untrusted = kelvo({"exec", "what do the notes say?"});
  ASSERT_EQ(untrusted.status.code, 0) << untrusted.err;
  EXPECT_NE(untrusted.err.find("note: ignoring " + (work() / ".kelvo" / "hooks.json").string() +
                               ": hooks of a workspace run only once you trust it (kelvo --trust-workspace)\n"),
            std::string::npos)
      << untrusted.err;
  EXPECT_FALSE(fs::exists(root_ / "home" / "hooks.jsonl"));

  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", "read_file", arguments));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("read it"));
  Outcome run = kelvo({"exec", "--trust-workspace", "what do the notes say?"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out, "read it");
  EXPECT_NE(read_all(data() / "trusted_workspaces.json").find(work().string()), std::string::npos);

  const std::vector<Json> payloads = json_lines(read_all(root_ / "home" / "hooks.jsonl"));
  std::vector<std::string> kinds;
  for (const Json& payload : payloads) kinds.push_back(std::string(*payload.at("hookEventName").as_str()));
  ASSERT_EQ(kinds, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}));
  const std::string thread = std::string(*payloads[0].at("sessionId").as_str());
  const Json turn = payloads[1].at("turnId");
  const Json root(work().string());
  struct Expected {
    const char* tool_name;
    const char* tool_use_id;
    Json turn;
  };
  const Expected expected[] = {
      {"startup", "hook-SessionStart", Json("session")},
      {"UserPromptSubmit", "hook-UserPromptSubmit", turn},
      {"read_file", "call_1", turn},
      {"read_file", "call_1", turn},
      {"Stop", "hook-Stop", turn},
  };
  const std::vector<std::string> keys = {"hookEventName", "sessionId", "turnId",    "cwd",
                                         "workspaceRoot", "toolName",  "toolUseId", "toolInput"};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(kinds[i]);
    const Json& payload = payloads[i];
    std::vector<std::string> got;
    for (const auto& [key, value] : *payload.if_object()) got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(payload.at("sessionId"), Json(thread));
    EXPECT_EQ(payload.at("turnId"), expected[i].turn);
    EXPECT_EQ(payload.at("cwd"), root);
    EXPECT_EQ(payload.at("workspaceRoot"), root);
    EXPECT_EQ(payload.at("toolName"), Json(expected[i].tool_name));
    EXPECT_EQ(payload.at("toolUseId"), Json(expected[i].tool_use_id));
  }
  EXPECT_EQ(payloads[0].at("toolInput"), (Json{{"source", "startup"}}));
  EXPECT_EQ(payloads[1].at("toolInput"), (Json{{"prompt", "what do the notes say?"}}));
  EXPECT_EQ(payloads[2].at("toolInput"), (Json{{"path", "notes.txt"}}));
  const Json& output = payloads[3].at("toolInput");
  ASSERT_TRUE(output.is_object());
  EXPECT_EQ(output.if_object()->size(), 1u) << kelvo_base::to_json_string(output);
  ASSERT_TRUE(output.at("toolOutput").is_string()) << kelvo_base::to_json_string(output);
  EXPECT_NE(output.at("toolOutput").as_str()->find("kumquat season"), std::string_view::npos);
  ASSERT_TRUE(payloads[4].at("toolInput").find("finishReason"));
}

// The provider's context-limit error quotes the key; the turn recovers by
// compacting, which stores the error and the pre-compaction transcript.
TEST_F(HooksSecretsProgram, ContextLimitErrorEchoingTheKeyStoresNoKey) {
  struct Case {
    const char* name;
    const char* protocol;
    std::string key;
  } cases[] = {
      // A refused request: its body is quoted in the error.
      {"chat completions status", "chat_completions", "sk-fake-0123456789abcdef"},
      // A stream that fails in the middle: the provider's own error event.
      {"responses stream", "responses", "sk-fake-fedcba9876543210"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    const std::string complaint = "This model's maximum context length is 8 tokens. Key " + c.key +
                                  " sent as Authorization: Bearer " + c.key;
    FakeModelServer server;
    if (std::string(c.protocol) == "responses") {
      Json failed{{"type", "response.failed"},
                  {"response", Json{{"id", "resp_1"},
                                    {"status", "failed"},
                                    {"error", Json{{"code", "context_length_exceeded"}, {"message", complaint}}}}}};
      server.enqueue(ScriptedResponse::event_stream(
          {kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(failed), "response.failed")}));
    } else {
      Json body{{"error", Json{{"code", "context_length_exceeded"}, {"message", complaint}}}};
      server.enqueue(ScriptedResponse::text(400, kelvo_base::to_json_string(body)));
    }
    server.set_fallback([](const RecordedRequest& request) {
      return kelvo_fake_model_server::default_reply(request, "recovered after compaction");
    });
    use_provider(server, c.protocol, "api_key = \"" + c.key + "\"\n");
    Outcome run = kelvo({"exec", "--json", "tell me about the repository"});
    EXPECT_EQ(run.status.code, 0) << run.err;
    EXPECT_NE(run.out.find("recovered after compaction"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(c.key), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(c.key), std::string::npos) << run.err;
    EXPECT_EQ(files_holding(c.key), std::vector<std::string>{});
    // The recovery happened and its error was stored, without the key.
    EXPECT_FALSE(files_holding("context_limit_recovery").empty());
    EXPECT_FALSE(files_holding("maximum context length").empty());
  }
}

// A key too short to search for is not searched for (one letter would
// mangle every message), and Kelvo itself still never writes it anywhere.
TEST_F(HooksSecretsProgram, ShortKeysAreNotScrubPatternsAndAreNeverWritten) {
  {
    FakeModelServer server;
    server.enqueue(ScriptedResponse::text(400, R"({"error":{"message":"check the kit kind"}})"));
    use_provider(server, "chat_completions", "api_key = \"k\"\n");
    Outcome run = kelvo({"exec", "hi"});
    EXPECT_EQ(run.status.code, 1);
    EXPECT_NE(run.err.find("check the kit kind"), std::string::npos) << run.err;
  }
  fs::remove_all(data());
  fs::create_directories(data());
  const std::string key = "k7Zq2Xw";
  FakeModelServer server;
  use_provider(server, "chat_completions", "api_key = \"" + key + "\"\n");
  Outcome run = kelvo({"exec", "--json", "--record-api-transcript", "transcript.jsonl", "hi"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(run.out.find(key), std::string::npos);
  EXPECT_EQ(run.err.find(key), std::string::npos);
  EXPECT_EQ(read_all(work() / "transcript.jsonl").find(key), std::string::npos);
  EXPECT_EQ(files_holding(key), std::vector<std::string>{});
}

#else

TEST(HooksSecretsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
