// "command/exec" and the process methods through the in-process client:
// refusals, exit codes and signals, caps and artifacts, streaming, the
// environment, time limits and stops.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "kelvo_api/processes.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace pr = kelvo_api::processes;

// The commands under test really run, so the fixture lifts the approval step first and then offers
// two ways to send "command/exec": one that gives back the parsed answer and one that gives back
// its raw text.
class ProcessesTest : public AppServerTest {
 protected:
  // The base set-up must come first, because the next line already uses loop_ and server_. Bypass
  // mode is needed because in Default mode "command/exec" is answered with an approval error and
  // no command would run.
  void SetUp() override {
    AppServerTest::SetUp();
    loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Bypass, "test"));
  }
  // The params are pasted in as raw JSON text, so the caller must pass one complete object with
  // its own escaping done.
  Json exec(const std::string& params) {
    return call(R"({"id":1,"method":"command/exec","params":)" + params + "}");
  }
  // Used where a test pins the whole answer line, including the order of its members, which a
  // parsed value would not show.
  std::string exec_line(const std::string& params) {
    return exchange(R"({"id":1,"method":"command/exec","params":)" + params + "}");
  }
  // Polls up to 500 times with 10 ms pauses, so it gives up after about five seconds. FAIL only
  // leaves this helper; the calling test goes on with its next line.
  void wait_until_listed(const std::string& process_id) {
    for (int i = 0; i < 500; ++i) {
      if (server_->processes()->is_live(process_id)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << process_id << " never ran";
  }
};

TEST_F(ProcessesTest, RefusalsComeBeforeAnythingRuns) {
  struct Case {
    const char* params;
    const char* error;
  };
  // The first case breaks two rules at once, an empty command and tty, and so pins that the empty
  // command is reported first.
  const Case cases[] = {
      {R"({"command":[],"tty":true})", R"({"code":-32602,"message":"command must not be empty"})"},
      {R"({"command":["true"],"tty":true})",
       R"({"code":-32004,"message":"command/exec tty mode is not implemented","data":{"kind":"unsupported"}})"},
      {R"({"command":["true"],"streamStdin":true})",
       R"({"code":-32004,"message":"command/exec streaming stdin is not implemented","data":{"kind":"unsupported"}})"},
      {R"({"command":["true"],"size":{"rows":1,"cols":2}})",
       R"({"code":-32004,"message":"command/exec resize is not implemented","data":{"kind":"unsupported"}})"},
      {R"({"command":["true"],"streamStdoutStderr":true,"processId":""})",
       R"({"code":-32602,"message":"processId is required when streamStdoutStderr is true"})"},
      {R"({"command":["true"],"disableTimeout":true,"timeoutMs":5})",
       R"({"code":-32602,"message":"disableTimeout cannot be combined with timeoutMs"})"},
      {R"({"command":["true"],"disableOutputCap":true,"outputBytesCap":5})",
       R"({"code":-32602,"message":"disableOutputCap cannot be combined with outputBytesCap"})"},
      {R"({"command":["true"],"cwd":"relative/dir"})", R"({"code":-32602,"message":"cwd must be absolute"})"},
      {R"({"command":["true"],"env":{"A":1}})", R"({"code":-32602,"message":"env must be an object of strings or nulls"})"},
  };
  for (const auto& c : cases) {
    // Comparing the serialised error also pins that the -32602 refusals carry no data member,
    // while the -32004 ones do.
    EXPECT_EQ(kelvo_base::to_json_string(exec(c.params).at("error")), c.error) << c.params;
  }
  // Without includeCompleted the method leaves out ended processes, so this answer alone would not
  // prove that no command ran and finished. The registry check after it closes that gap.
  EXPECT_EQ(kelvo_base::to_json_string(call(R"({"id":2,"method":"processes/list"})").at("result")),
            R"({"processes":[]})");
  EXPECT_TRUE(server_->processes()->list(true).empty()) << "nothing was registered";
}

// The process id names the folder of the command's artifacts.
TEST_F(ProcessesTest, UnsafeProcessIdsAreRefusedAndTouchNothing) {
  // Collects paths in a set, so the unspecified order of the directory walk cannot affect the
  // comparison.
  const auto files = [this] {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) paths.insert(entry.path().string());
    return paths;
  };
  const auto before = files();
  // Output over the cap would go to an artifact folder named after the id.
  const auto params = [this](const std::string& id) {
    // The command touches a file in dir_, so even a run without an artifact would change the
    // snapshot. The id is pasted in unescaped: the two characters \t in a raw literal become a
    // real tab only when the JSON is parsed.
    return R"({"command":["sh","-c","touch ran; echo overflowing"],"cwd":")" + dir_.string() +
           R"(","outputBytesCap":1,"processId":")" + id + R"("})";
  };
  // As JSON text: separators, dot names, controls (a tab, DEL), blanks.
  for (const std::string id : {"../../x", "a/b", "..", ".hidden", R"(back\\slash)", R"(tab\tthere)", "", " padded",
                               R"(\u007f)"}) {
    const auto error = exec(params(id)).at("error");
    EXPECT_EQ(error.at("code"), Json(-32602)) << id;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It ties the refusal to the id and leaves the rest of the wording free.
    EXPECT_EQ(error.at("message").get_string().rfind("processId ", 0), 0u) << kelvo_base::to_json_string(error);
  }
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(server_->processes()->list(true).empty());
  // A plain id runs.
  EXPECT_EQ(exec(params("plain-id_1.x")).at("result").at("exitCode"), Json(0));
  // Shows that the same command does leave its file in dir_ once the id is accepted, which gives
  // the unchanged snapshot above its meaning.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(ProcessesTest, DefaultModeAsksForApprovalAndNeverWaits) {
  // Overrides the Bypass mode chosen in SetUp.
  loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Default, "test"));
  auto refused = exec(R"({"command":["true"]})");
  EXPECT_EQ(refused.at("error").at("code"), Json(-32004)) << kelvo_base::to_json_string(refused);
  // Unsupported options share the code -32004, so the kind in data is what tells a client that
  // approval is the obstacle.
  EXPECT_EQ(kelvo_base::to_json_string(refused.at("error").at("data")), R"({"kind":"approval_required"})");
  EXPECT_EQ(refused.at("error").at("message").get_string().rfind("command/exec requires approval", 0), 0u);
}

TEST_F(ProcessesTest, ExitCodeOutputAndTheFinishedRecord) {
  // The subscription is opened before the command runs, so that its events are there to read
  // afterwards.
  auto notes = server_->runtime()->subscribe_events();
  EXPECT_EQ(exec_line(R"({"command":["sh","-c","printf out; printf err >&2; exit 3"],"processId":"p3"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"exitCode":3,"stdout":"out","stderr":"err"}})");
  auto record = server_->processes()->get("p3");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, pr::ProcessState(pr::Exited{3}));
  EXPECT_FALSE(record->stoppable);
  EXPECT_EQ(record->thread_id, "app-server");
  // Only the argument with spaces is quoted in the summary; sh and -c stay bare.
  EXPECT_EQ(record->command_summary, "sh -c \"printf out; printf err >&2; exit 3\"");

  std::vector<std::string> kinds;
  // Drains events until 200 ms pass without one or the inner value is empty. Other kinds are
  // skipped, so unrelated events do not disturb the check.
  while (auto got = loop_.block_on(notes.recv_for(std::chrono::milliseconds(200)))) {
    if (!got->has_value()) break;
    if (got->value().kind.rfind("process.", 0) == 0) kinds.push_back(got->value().kind);
  }
  // One output event is expected for each stream. Only the kinds are compared, so it does not
  // matter whether stdout or stderr came first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"process.started", "process.output", "process.output", "process.exited"}));

  EXPECT_EQ(call(R"({"id":2,"method":"processes/list"})").at("result").at("processes").size(), 0u);
  auto all = call(R"({"id":2,"method":"processes/list","params":{"includeCompleted":true}})");
  EXPECT_EQ(all.at("result").at("processes").size(), 1u);
  auto got = call(R"({"id":3,"method":"processes/get","params":{"processId":"p3"}})");
  EXPECT_EQ(got.at("result").at("output").size(), 2u);
  EXPECT_EQ(got.at("result").at("process").at("stdoutTail"), Json("out"));
  // An unknown id is not an error here: the answer has an empty output and no process member.
  EXPECT_EQ(kelvo_base::to_json_string(call(R"({"id":4,"method":"processes/get","params":{"processId":"ghost"}})")
                                           .at("result")),
            R"({"output":[]})");
}

TEST_F(ProcessesTest, SignalsEnvironmentAndSilentCommands) {
  // The shell kills itself, so there is no exit status to report and the answer carries -1.
  EXPECT_EQ(exec(R"({"command":["sh","-c","kill -9 $$"]})").at("result").at("exitCode"), Json(-1));
  ::setenv("KELVO_TEST_DROP", "here", 1);
  // The form ${NAME-unset} falls back only when the variable is absent, not when it is empty. The
  // expected text therefore proves that null removes an inherited variable instead of blanking it.
  auto env = exec(R"({"command":["sh","-c","printf '%s-%s' \"${KELVO_TEST_DROP-unset}\" \"$KELVO_TEST_SET\""],)"
                  R"("env":{"KELVO_TEST_DROP":null,"KELVO_TEST_SET":"x"}})");
  EXPECT_EQ(env.at("result").at("stdout"), Json("unset-x"));
  ::unsetenv("KELVO_TEST_DROP");
  auto cwd = exec(R"({"command":["pwd"],"cwd":")" + (dir_ / "work").string() + R"("})");
  EXPECT_EQ(cwd.at("result").at("stdout"), Json((dir_ / "work").string() + "\n"));
  // The time limit keeps a regression from hanging the test: a cat left waiting for input would be
  // ended after five seconds.
  auto stdin_closed = exec(R"({"command":["cat"],"timeoutMs":5000})");
  EXPECT_EQ(stdin_closed.at("result").at("exitCode"), Json(0)) << "stdin is /dev/null, so cat ends at once";
  // A program that cannot be started gives an error, not a result with a shell-like exit code.
  auto missing = exec(R"({"command":["/no/such/program"]})");
  EXPECT_EQ(missing.at("error").at("code"), Json(-32000));
}

TEST_F(ProcessesTest, CappedStreamsPointToTheirArtifact) {
  auto capped = exec(R"({"command":["printf","0123456789"],"outputBytesCap":4})");
  const auto& result = capped.at("result");
  const auto& artifact = result.at("stdoutArtifact");
  // The id is read from the answer so that the expected pointer text below can be built around it.
  std::string id = artifact.at("id").get_string();
  EXPECT_EQ(artifact.at("byteCount"), Json(10));
  EXPECT_EQ(artifact.at("kind"), Json("command_stdout"));
  // The cap keeps the first four bytes, then come a blank line and the pointer. The byte count is
  // the full ten, and output without a newline still counts as one line.
  EXPECT_EQ(result.at("stdout").get_string(),
            "0123\n\n[artifact: command_stdout stdout lines=1 bytes=10 id=" + id +
                "]\nUse read_artifact, grep_artifact, or tail_artifact with artifact_id \"" + id +
                "\" to inspect more.");
  EXPECT_EQ(result.find("stderrArtifact"), nullptr);

  // With a cap of zero there is no preview, so the text starts directly with the pointer and has
  // no blank line before it.
  auto zero = exec(R"({"command":["printf","abc"],"outputBytesCap":0})");
  EXPECT_EQ(zero.at("result").at("stdout").get_string().rfind("[artifact: ", 0), 0u);
  // Four bytes under a cap of four are not over it, so the output stays whole and no artifact
  // member appears.
  auto exact = exec(R"({"command":["printf","abcd"],"outputBytesCap":4})");
  EXPECT_EQ(kelvo_base::to_json_string(exact.at("result")), R"({"exitCode":0,"stdout":"abcd","stderr":""})");
  auto whole = exec(R"({"command":["printf","abcdef"],"disableOutputCap":true})");
  EXPECT_EQ(whole.at("result").at("stdout"), Json("abcdef"));

  // A large stream keeps only the cap in the answer; the artifact has it all.
  auto big = exec(R"({"command":["sh","-c","head -c 300000 /dev/zero | tr '\\0' x"],"outputBytesCap":10})");
  EXPECT_EQ(big.at("result").at("stdoutArtifact").at("byteCount"), Json(300000)) << kelvo_base::to_json_string(big);
  // Twelve characters cover the ten kept bytes and the two newlines before the pointer.
  EXPECT_EQ(big.at("result").at("stdout").get_string().substr(0, 12), "xxxxxxxxxx\n\n");
}

TEST_F(ProcessesTest, StreamingSendsBothDeltasAfterTheEnd) {
  auto notes = server_->subscribe_notifications();
  auto answer = exec(R"({"command":["sh","-c","printf hi; printf no >&2"],"processId":"s","streamStdoutStderr":true})");
  // When streaming, the output travels only in the notifications, so both texts in the answer are
  // empty.
  EXPECT_EQ(kelvo_base::to_json_string(answer.at("result")), R"({"exitCode":0,"stdout":"","stderr":""})");
  std::vector<std::string> deltas;
  while (deltas.size() < 2) {
    auto got = loop_.block_on(notes.recv_for(std::chrono::seconds(5)));
    // ASSERT leaves the test at once; going on would read a missing notification.
    ASSERT_TRUE(got && got->has_value());
    if (got->value().method == "command/exec/outputDelta") deltas.push_back(kelvo_base::to_json_string(got->value().params));
  }
  EXPECT_EQ(deltas[0], R"({"processId":"s","stream":"stdout","deltaBase64":"aGk=","capReached":false})");
  EXPECT_EQ(deltas[1], R"({"processId":"s","stream":"stderr","deltaBase64":"bm8=","capReached":false})");
}

TEST_F(ProcessesTest, TimeLimitKillsTheGroupAndFailsTheRecord) {
  auto started = std::chrono::steady_clock::now();
  // The shell has one sleep in the background and one in the foreground, so ending only the shell
  // would leave children behind. A timeout is answered as an error, without an exit code.
  EXPECT_EQ(exec_line(R"({"command":["sh","-c","sleep 10 & sleep 10"],"processId":"slow","timeoutMs":100})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"command timed out after 100ms"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(server_->processes()->get("slow")->state, pr::ProcessState(pr::Failed{"command timed out after 100ms"}));
}

TEST_F(ProcessesTest, ABackgroundChildHoldingThePipeDoesNotOutliveTheDeadline) {
  auto started = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherited its stdout, so the pipe stays
  // open. The deadline ends the wait for output, and the answer is still a normal result with the
  // shell's own exit code.
  auto answer = exec(R"({"command":["sh","-c","sleep 30 & echo done"],"timeoutMs":300})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(kelvo_base::to_json_string(answer), R"({"jsonrpc":"2.0","id":1,"result":{"exitCode":0,"stdout":"done\n","stderr":""}})");
}

TEST_F(ProcessesTest, StopEndsARunningCommandAndItsIdIsNotReused) {
  kelvo_protocol::JsonRpcRequest request =
      kelvo_protocol::read_request_text(R"({"id":7,"method":"command/exec","params":{"command":["sleep","30"],"processId":"long"}})");
  // Sent as a spawned task because exec would return only with the answer, and this test must make
  // other calls while the command runs.
  auto running = kelvo_base::spawn(loop_, client_->send_request(std::move(request)));
  // Without this wait the next request could arrive before the first command holds the id.
  wait_until_listed("long");

  auto again = exec(R"({"command":["true"],"processId":"long"})");
  EXPECT_EQ(kelvo_base::to_json_string(again.at("error")),
            R"({"code":-32602,"message":"process \"long\" is still running"})");

  auto listed = call(R"({"id":2,"method":"processes/list"})");
  EXPECT_EQ(listed.at("result").at("processes").size(), 1u);
  auto stop = call(R"({"id":3,"method":"processes/stop","params":{"processId":"long","reason":"enough"}})");
  EXPECT_EQ(stop.at("result").at("result").at("stopped"), Json(true)) << kelvo_base::to_json_string(stop);
  // Joined only after the stop; before it, this would block for the whole sleep.
  auto answer = kelvo_base::to_json(running.join_blocking());
  EXPECT_EQ(answer.at("result").at("exitCode"), Json(-1)) << kelvo_base::to_json_string(answer);
  EXPECT_EQ(server_->processes()->get("long")->state, pr::ProcessState(pr::Stopped{}));

  // Stopping a known process that has already ended succeeds with stopped false, while an id that
  // was never registered is an error.
  auto ended = call(R"({"id":4,"method":"processes/stop","params":{"processId":"long"}})");
  EXPECT_EQ(ended.at("result").at("result").at("stopped"), Json(false));
  EXPECT_EQ(kelvo_base::to_json_string(call(R"({"id":5,"method":"processes/stop","params":{"processId":"x"}})")
                                           .at("error")),
            R"({"code":-32000,"message":"unknown process \"x\"","data":{"details":"unknown process \"x\""}})");
  EXPECT_EQ(kelvo_base::to_json_string(call(R"({"id":6,"method":"processes/stopAll"})").at("result")),
            R"({"results":[]})");
  EXPECT_EQ(kelvo_base::to_json_string(call(R"({"id":8,"method":"processes/subscribe","params":[1]})").at("result")),
            R"({"subscribed":true,"eventKinds":["process.started","process.output","process.exited","process.stopping","process.stopped","process.failed"]})");
}

TEST_F(ProcessesTest, GetKeepsWholeNewestChunksUpToTheByteBudget) {
  pr::ProcessDescriptor descriptor;
  descriptor.process_id = "chunks";
  descriptor.state = pr::Running{};
  // Registered directly, with no command behind it, so the test alone decides where one chunk ends
  // and the next begins.
  loop_.block_on(server_->processes()->register_process(descriptor, nullptr));
  // The sizes differ, so the sizes in an answer tell which chunks were kept.
  for (std::size_t size : {10u, 20u, 30u}) {
    pr::ProcessOutput output;
    output.process_id = "chunks";
    output.chunk = std::string(size, 'a');
    loop_.block_on(server_->processes()->append_process_output(output));
  }
  struct Case {
    // A piece of JSON with its leading comma, pasted after processId; the empty one leaves the
    // member out.
    const char* budget;
    std::vector<std::size_t> sizes;
  };
  // Chunks are taken from the newest back while the total is still under the budget, and none is
  // cut. With 35, the 30 leaves room, so the 20 is taken whole and the total reaches 50; the 10 is
  // then left out. With 0 the newest chunk is still returned.
  const Case cases[] = {{",\"outputBytes\":35", {20, 30}}, {",\"outputBytes\":0", {30}},
                        {",\"outputBytes\":100", {10, 20, 30}}, {"", {10, 20, 30}}};
  for (const auto& c : cases) {
    auto got = call(std::string(R"({"id":1,"method":"processes/get","params":{"processId":"chunks")") + c.budget + "}}");
    std::vector<std::size_t> sizes;
    for (const auto& chunk : got.at("result").at("output").get_array()) sizes.push_back(chunk.at("chunk").get_string().size());
    EXPECT_EQ(sizes, c.sizes) << c.budget;
  }
}

}  // namespace
}  // namespace kelvo_app_server::testing
