// A new user's first runs: the built `kelvo` program as a child process under
// an empty environment (only HOME, PATH and the configuration folders), with
// the mock provider or a provider pointed at a loopback fake model server that
// the test scripts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/refused_port.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "child_lines.hpp"
#include "fake_review.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

// What one finished run left behind. The two streams are kept apart, so that a test can ask for an
// empty stderr while stdout holds the answer.
struct Outcome {
  kelvo_base::ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Parses each line by itself. A newline at the very end adds no empty last line, so "{}\n{}\n"
// gives two values. Empty text gives an empty list, so callers check the size before they use
// front() or back().
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(kelvo_base::parse_json(line));
  return lines;
}

// Gives each test a scratch tree of its own and runs the program in its work folder. Configuration
// and data share the config folder, so the runs of one test see each other's threads. A test
// scripts a server, calls use_provider and then runs kelvo(); one that must signal the child or
// talk to it while it runs takes options() and spawns the child itself.
class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    // Done after the folders are made, as canonical fails on a path that does not exist. Links in
    // the path are resolved once here, so every path built from root_ is the real one.
    root_ = fs::canonical(scratch_.path());
  }

  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }

  kelvo_base::ProcessOptions options(std::vector<std::string> words) const {
    auto o = kelvo_program_options(std::move(words), work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    // Read anew for each run, so a test may change extra_env_ between two runs.
    for (const auto& extra : extra_env_) o.env.push_back(extra);
    return o;
  }

  // Blocks until the child has ended or kRunLimit has passed. A run past the limit is a non-fatal
  // failure: the outcome is still returned, so the test's own checks can show what was written.
  Outcome kelvo(std::vector<std::string> words, std::optional<std::string> input = std::nullopt) {
    auto o = options(std::move(words));
    // An empty string is not the same as no input: it still gives the child a pipe, while nullopt
    // gives it none.
    o.pipe_stdin = input.has_value();
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, input.value_or("")));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return Outcome{output.status, std::move(output.stdout_bytes), std::move(output.stderr_bytes), output.timed_out};
  }

  // Replaces the whole file, so a loop can point the program at a new server in each round. The
  // text in extra follows the provider's lines directly: bare keys in it belong to the table that
  // is open there, so they must come before any table header that extra adds, as in "api_key =
  // ..." and then "[reliability]".
  void use_provider(const FakeModelServer& server, const std::string& protocol = "chat_completions",
                    const std::string& extra = "") {
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(server.base_url(), protocol)
        << extra;
    // Owner-only, as a file holding a key should be (others get a warning).
    fs::permissions(config() / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::size_t stored_threads() const { return stored_thread_count(config()); }

  // Declared first and so destroyed last, after the runtime that ran the children in it.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// One run makes five model requests: four are answered with a tool call, the last with the closing
// text. The replies are scripted in order, so a request more or less than expected shifts each
// later reply.
TEST_F(Acceptance, ModelReadsWritesAndRunsACommandWithTheEventStream) {
  FakeModelServer server;
  std::ofstream(work() / "notes.txt") << "the notes";
  server.enqueue(chat_completions_tool_call("call_1", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(chat_completions_tool_call("call_2", "write_file", Json{{"path", "out.txt"}, {"content", "written"}}));
  // The command reads the file that the call before it wrote, so copy.txt ends up as "written"
  // only if the tools ran in order and in the same folder.
  server.enqueue(chat_completions_tool_call("call_3", "shell", Json{{"command", "cat out.txt > copy.txt && echo shell-ran"}}));
  server.enqueue(passing_review_call());
  server.enqueue(kelvo_fake_model_server::chat_completions_text("all done"));
  use_provider(server);

  Outcome run = kelvo({"exec", "--json", "--output-last-message", "last.txt", "work on the notes"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_all(work() / "out.txt"), "written");
  EXPECT_EQ(read_all(work() / "copy.txt"), "written");
  EXPECT_EQ(read_all(work() / "last.txt"), "all done");
  // Fatal, because the lines below index into the requests. The shell call answers the third
  // request, so its result can first go out in the fourth, requests[3].
  ASSERT_EQ(server.request_count(), 5u);
  auto requests = server.requests();
  EXPECT_NE(requests[1].body.find("the notes"), std::string::npos);
  EXPECT_NE(requests[3].body.find("shell-ran"), std::string::npos) << requests[3].body;

  // Every line is one JSON event; each tool shows up completed, in order.
  auto events = json_lines(run.out);
  ASSERT_GE(events.size(), 3u) << run.out;
  EXPECT_EQ(events.front().at("type"), Json("thread.started"));
  EXPECT_EQ(events.back().at("type"), Json("turn.completed"));
  std::vector<std::string> tools;
  for (const Json& event : events) {
    if (event.at("type") != Json("item.completed")) continue;
    const Json& item = event.at("item");
    if (item.at("type") != Json("toolExecution")) continue;
    tools.push_back(item.at("tool_name").get_string());
    EXPECT_EQ(item.at("status"), Json("completed")) << kelvo_base::to_json_string(item);
  }
  // The review is a tool call like the others, so it is listed too. The fifth reply is plain text
  // and adds no name.
  EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "write_file", "shell", "verification_review"}));
}

// The two runs are separate processes that share only the folders on disk, so the second can know
// the first exchange only from the stored thread. A thread count of one shows that the resume went
// on with that thread instead of starting another.
TEST_F(Acceptance, ResumeSendsTheEarlierConversationToTheServer) {
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("noted the kumquat"));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("it was kumquat"));
  use_provider(server);
  ASSERT_EQ(kelvo({"exec", "remember the word kumquat"}).status.code, 0);
  Outcome resumed = kelvo({"exec", "resume", "--last", "which word?"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "it was kumquat");
  EXPECT_EQ(stored_threads(), 1u);
  ASSERT_EQ(server.request_count(), 2u);
  const std::string second = server.requests()[1].body;
  EXPECT_NE(second.find("remember the word kumquat"), std::string::npos) << second;
  EXPECT_NE(second.find("noted the kumquat"), std::string::npos) << second;
  EXPECT_NE(second.find("which word?"), std::string::npos) << second;
}

// A thread past what a turn's start reads in place: each resume sends every
// earlier turn once, in order, whatever the resumes before it took ahead.
TEST_F(Acceptance, ResumesOfALongThreadSendEveryEarlierTurnOnceInOrder) {
  FakeModelServer server;
  use_provider(server);
  // What the next request must contain, oldest first: prompts and answers in turn.
  std::vector<std::string> texts;
  for (int turn = 1; turn <= 4; ++turn) {
    const std::string tag = std::to_string(turn);
    server.enqueue(kelvo_fake_model_server::chat_completions_text("answer-" + tag));
    // Words of their own a turn, some 40 KB of them.
    std::string prompt = "ask-" + tag;
    // The turn's number is part of each word, as in " w2x17", so no two prompts share their
    // filler.
    for (int w = 0; w < 4000; ++w) prompt += " w" + tag + "x" + std::to_string(w);
    std::vector<std::string> words = {"exec", prompt};
    if (turn > 1) words = {"exec", "resume", "--last", prompt};
    Outcome run = kelvo(words);
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "answer-" + tag);
    ASSERT_EQ(server.request_count(), static_cast<std::size_t>(turn));
    const std::string body = server.requests().back().body;
    texts.push_back("ask-" + tag + " ");
    // Each search starts where the text before it was found. A text that stands only ahead of that
    // place is therefore not found and counts as out of order.
    std::size_t at = 0;
    for (const std::string& text : texts) {
      const std::size_t found = body.find(text, at);
      ASSERT_NE(found, std::string::npos) << text << " missing or out of order in request " << turn;
      EXPECT_EQ(body.find(text, found + 1), std::string::npos) << text << " twice in request " << turn;
      at = found;
    }
    // Added after the check, since this turn's request was sent before its answer existed. In turn
    // 2 the list checked is "ask-1 ", "answer-1", "ask-2 ".
    texts.push_back("answer-" + tag);
  }
  EXPECT_EQ(stored_threads(), 1u);
}

TEST_F(Acceptance, EachDialectAnswersAPlainRun) {
  struct Case {
    const char* protocol;
    // A call through a function pointer gets no default arguments, so the model name is passed
    // explicitly below.
    ScriptedResponse (*answer)(std::string_view, std::string_view);
    const char* path;
  } cases[] = {
      {"chat_completions", kelvo_fake_model_server::chat_completions_text, "/v1/chat/completions"},
      {"responses", kelvo_fake_model_server::responses_text, "/v1/responses"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that requests()[0] is the request of this case and the count
    // starts at zero.
    FakeModelServer server;
    std::string text = std::string("over ") + c.protocol;
    server.enqueue(c.answer(text, "fake-model"));
    use_provider(server, c.protocol);
    Outcome run = kelvo({"exec", "say hi"});
    EXPECT_EQ(run.status.code, 0) << c.protocol << ": " << run.err;
    EXPECT_EQ(run.out, text) << c.protocol;
    ASSERT_EQ(server.request_count(), 1u) << c.protocol;
    EXPECT_EQ(server.requests()[0].path(), c.path) << c.protocol;
  }
}

// The events that repeat the whole answer (its done item, the completed
// response) are frames or messages past 16 MiB for such an answer: it still
// completes, over SSE and over the WebSocket, whether or not the completed
// response lists its output, and the thread keeps it whole for the next turn.
TEST_F(Acceptance, AResponsesAnswerPast16MiBCompletes) {
  // Grown to at least 17 MiB, 17825792 bytes, so the text alone is past 16 MiB (16777216). The
  // quotes and the newline in each line must be escaped in JSON, which makes the encoded form
  // longer still and tests the escaping on the way.
  std::string text;
  while (text.size() < (std::size_t{17} << 20)) text += "a line of a long answer, \"quoted\"\n";
  using Case = std::pair<std::string_view, bool>;
  for (const auto& [transport, listed] :
       {Case{"http", true}, {"http", false}, {"websocket", true}, {"websocket", false}}) {
    SCOPED_TRACE(std::string(transport) + (listed ? ", output listed" : ", output empty"));
    FakeModelServer server;
    const bool websocket = transport == "websocket";
    if (websocket) {
      server.enqueue(
          kelvo_fake_model_server::responses_websocket_deltas(text, std::size_t{1} << 20, "fake-model", listed));
    } else {
      server.enqueue(kelvo_fake_model_server::responses_deltas(text, std::size_t{1} << 20, "fake-model", listed));
    }
    extra_env_ = {{"KELVO_RESPONSES_TRANSPORT", std::string(transport)}};
    use_provider(server, "responses");
    // The case before left the same text in this file. Without the removal, a run that wrote
    // nothing would still pass the check below.
    fs::remove(work() / "last.txt");
    Outcome run = kelvo({"exec", "say a lot", "--output-last-message", "last.txt"});
    ASSERT_EQ(run.status.code, 0) << run.err;
    // Compared inside EXPECT_TRUE, so that a mismatch prints a byte count and not two texts of 17
    // MiB.
    EXPECT_TRUE(run.out == text) << run.out.size() << " bytes out";
    EXPECT_TRUE(kelvo_base::read_file(work() / "last.txt") == text);
    // Shows that the transport asked for was really used: a run that went over HTTP instead would
    // leave no WebSocket message.
    EXPECT_EQ(server.websocket_messages().size(), websocket ? 1u : 0u);

    server.enqueue(kelvo_fake_model_server::responses_text("read it all", "fake-model"));
    // The resume goes over HTTP whichever transport carried the long answer, so that what it sends
    // can be read as one request body.
    extra_env_ = {{"KELVO_RESPONSES_TRANSPORT", "http"}};
    Outcome resumed = kelvo({"exec", "resume", "--last", "did you say it all?"});
    ASSERT_EQ(resumed.status.code, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "read it all");
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The resume is the latest request, so back() finds it whatever the first run left in the
    // record.
    const std::string& body = requests.back().body;
    // The body holds the answer as a JSON string, with \" and \n escaped, so the raw text would
    // not be found in it. The search needs the program to escape just as to_json_string does.
    const std::string quoted = kelvo_base::to_json_string(kelvo_base::Json(text));
    const std::size_t at = body.find(quoted);
    EXPECT_NE(at, std::string::npos) << "the answer is not in the next request";
    // Should the first search have failed, at + 1 wraps round to 0 and this search just starts at
    // the beginning and finds nothing again.
    EXPECT_EQ(body.find(quoted, at + 1), std::string::npos) << "the answer is in the next request twice";
  }
}

// A declined approval is not a failed run: the call is refused with a warning on stderr, the turn
// goes on to a second request, and the exit status is still 0.
TEST_F(Acceptance, AskingPolicyDeclinesTheCommandAndTheTurnGoesOn) {
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "shell", Json{{"command", "touch made.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("understood, not run"));
  use_provider(server);
  Outcome run = kelvo({"exec", "--mode", "default", "make a file"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out, "understood, not run");
  // The command was chosen for the trace it leaves: had it run, the file would be there.
  EXPECT_FALSE(fs::exists(work() / "made.txt"));
  EXPECT_NE(run.err.find("warning: declined approval for shell: kelvo exec cannot ask for approval; run with --mode "
                         "bypass to allow it\n"),
            std::string::npos)
      << run.err;
  // The model hears that its call was not run.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find("call_1"), std::string::npos);
}

// Each case is one way for a model request to go wrong. They share the outcome checked below:
// status 1, nothing on stdout, and an error that does not show the provider's key.
TEST_F(Acceptance, FailedModelRequestsEndTheRunWithTheirError) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    const char* err_part;
    // Whether more than one request is expected. Only that is compared, not the exact number of
    // tries.
    bool retried;
  } cases[] = {
      {"rejected", ScriptedResponse::text(400, R"({"error":{"message":"bad request from the fake"}})"),
       "bad request from the fake", false},
      {"unauthorized", ScriptedResponse::text(401, R"({"error":{"message":"invalid key"}})"), "invalid key", false},
      {"not an event stream", ScriptedResponse::text(200, "<html>hello</html>", "text/html"), "", true},
      {"stream cut", ScriptedResponse::event_stream({kelvo_fake_model_server::sse_frame(
                                                         R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"par"}}]})")})
                         .then_reset(),
       "Connection reset by peer", true},
  };
  for (Case& c : cases) {
    FakeModelServer server;
    // Retries get the same answer.
    server.set_fallback([answer = c.answer](const kelvo_fake_model_server::RecordedRequest&) { return answer; });
    // The retries are what is shown, not their pauses.
    use_provider(server, "chat_completions",
                 "api_key = \"sk-acceptance-secret\"\n\n[reliability]\nprovider_retry_initial_backoff_ms = 1\n");
    // Otherwise the file from the case before would satisfy the check that this run made one.
    fs::remove(work() / "last.txt");
    Outcome run = kelvo({"exec", "hi", "--output-last-message", "last.txt"});
    EXPECT_EQ(run.status.code, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // rfind with position 0 can match only at the very start, so this tests the prefix: "warning:
    // x\nError: y" would not pass.
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.find("sk-acceptance-secret"), std::string::npos) << c.name << ": " << run.err;
    // The file is expected even though the run failed and has no answer to put in it.
    EXPECT_TRUE(fs::exists(work() / "last.txt")) << c.name;
    // A refusal is final; a broken answer is tried again.
    EXPECT_EQ(server.request_count() > 1, c.retried) << c.name << ": " << server.request_count();
  }
}

TEST_F(Acceptance, UnreachableProviderFailsInsteadOfWaiting) {
  const kelvo_base::testing::RefusedPort refused;
  const std::uint16_t port = refused.port();
  // Written by hand because use_provider takes a running server, and here nothing may answer on
  // the port.
  std::ofstream(config() / "config.toml") << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = "
                                             "\"http://127.0.0.1:"
                                          << port << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n";
  Outcome run = kelvo({"exec", "hi"});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << run.err;
}

// The server holds back even its headers, so the run is still waiting for the model when the
// signal comes. It must then end its event stream properly, with a last turn.failed event, and
// exit by itself with status 1.
TEST_F(Acceptance, CtrlCDuringAStalledModelRequestEndsTheEventStream) {
  FakeModelServer server;
  ScriptedResponse stalled;
  stalled.stall_before_headers = true;
  server.enqueue(stalled);
  use_provider(server);
  auto o = options({"exec", "--json", "--output-last-message", "last.txt", "hi"});
  struct Ended {
    kelvo_base::ExitStatus status;
    std::string out;
    std::string err;
  };
  // The coroutine reaches o, server and the fixture through the lambda's captures. The lambda is a
  // temporary that lives until this whole statement ends, which is enough because block_on returns
  // only when the task is done. Handing the task on to run later would leave it with dangling
  // captures.
  Ended ended = runtime_.block_on([&]() -> kelvo_base::Task<Ended> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, o);
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    // The request's arrival shows that the turn is under way, so the signal cannot hit a program
    // that is still starting. If none arrives in 30 seconds no signal is sent, and the checks
    // below report it.
    if (server.wait_for_requests(1, std::chrono::seconds(30))) ::kill(child.pid(), SIGINT);
    Ended e;
    // The pipes are read to their end before the child is waited for, as a child blocked on a full
    // pipe would not exit.
    e.out = co_await kelvo_base::timeout(kRunLimit, out.read_to_end());
    e.err = co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
    e.status = co_await kelvo_base::timeout(kRunLimit, child.wait());
    co_return e;
  }());
  EXPECT_EQ(ended.status.code, 1);
  EXPECT_EQ(ended.err, "Error: interrupted\n");
  auto events = json_lines(ended.out);
  ASSERT_FALSE(events.empty());
  // Compared as text, which fixes the order of the keys too. The usage is all zeros because the
  // model never answered.
  EXPECT_EQ(kelvo_base::to_json_string(events.back()),
            R"({"type":"turn.failed","error":"interrupted","usage":{"input_tokens":0,"cached_input_tokens":0,"cache_creation_input_tokens":0,"output_tokens":0,"reasoning_output_tokens":0}})");
  EXPECT_TRUE(fs::exists(work() / "last.txt"));
}

TEST_F(Acceptance, CtrlCDuringACommandEndsTheCommandToo) {
  FakeModelServer server;
  // $$ is the shell's own process id, and exec turns that shell into sleep without changing the
  // id. So pid.txt names the sleep itself, not a parent that might end before it.
  server.enqueue(chat_completions_tool_call("call_1", "shell", Json{{"command", "echo $$ > pid.txt; exec sleep 120"}}));
  use_provider(server);
  auto o = options({"exec", "--output-last-message", "last.txt", "wait a while"});
  kelvo_base::ExitStatus status = runtime_.block_on([&]() -> kelvo_base::Task<kelvo_base::ExitStatus> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, o);
    // Waits up to 600 times 50 ms, 30 seconds, for the id. The test is for content and not for the
    // file, because the shell creates the file before echo writes to it.
    for (int i = 0; i < 600 && read_all(work() / "pid.txt").empty(); ++i) {
      co_await kelvo_base::sleep(std::chrono::milliseconds(50));
    }
    ::kill(child.pid(), SIGINT);
    co_return co_await kelvo_base::timeout(kRunLimit, child.wait());
  }());
  EXPECT_EQ(status.code, 1);
  EXPECT_TRUE(fs::exists(work() / "last.txt"));
  int pid = 0;
  std::ifstream(work() / "pid.txt") >> pid;
  // Must hold before the id is used: kill with 0 would signal the test's own process group. The id
  // stays 0 when the file is missing or holds no number.
  ASSERT_GT(pid, 0);
  // The command's process does not outlive the interrupted run.
  const bool gone = kelvo_cli_test::process_gone_within(pid, std::chrono::seconds(5));
  // Ends the leftover command, so a failed test does not leave it asleep for up to two minutes.
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "sleep " << pid << " still runs after the interrupt";
}

// No config.toml is written here, so the runs use the mock provider and need no server. What is
// tested is the data folder they share: each run must leave its own thread there.
TEST_F(Acceptance, RunsAtTheSameTimeKeepEveryThread) {
  constexpr int kRuns = 4;
  std::vector<kelvo_base::ExitStatus> statuses = runtime_.block_on([&]() -> kelvo_base::Task<std::vector<kelvo_base::ExitStatus>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<kelvo_base::ChildProcess> children;
    // All children are started before the first is waited for, so that their runs overlap.
    for (int i = 0; i < kRuns; ++i) children.push_back(kelvo_base::ChildProcess::spawn(ex, options({"exec", "say hi"})));
    std::vector<kelvo_base::ExitStatus> ended;
    for (auto& child : children) ended.push_back(co_await kelvo_base::timeout(kRunLimit, child.wait()));
    co_return ended;
  }());
  for (const auto& status : statuses) EXPECT_EQ(status.code, 0);
  EXPECT_EQ(stored_threads(), static_cast<std::size_t>(kRuns));
  Outcome resumed = kelvo({"exec", "resume", "--last", "again"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.err;
  // Still four: the resume went on with one of the stored threads and added none.
  EXPECT_EQ(stored_threads(), static_cast<std::size_t>(kRuns));
}

// Each case must fail on its arguments alone. The whole of stderr is compared, so a further
// warning or a changed word fails the case.
TEST_F(Acceptance, UsageErrorsNameTheProblemAndBuildNothing) {
  struct Case {
    std::vector<std::string> words;
    const char* err;
  } cases[] = {
      {{"exec", "--model"}, "Error: --model requires a value\n"},
      {{"exec", "hi", "--output-last-message"}, "Error: --output-last-message requires a file\n"},
      {{"exec", "hi", "--record-api-transcript"}, "Error: --record-api-transcript requires a path\n"},
      {{"exec", "--backend"}, "Error: --backend requires a backend ID\n"},
      {{"exec", "--mode", "wild", "hi"},
       "Error: unsupported policy mode \"wild\"; expected default, accept_all, plan, or bypass\n"},
      {{"exec", "--profile", "x", "hi"},
       "Error: unsupported runtime profile \"x\"; expected interactive, non_interactive, or eval\n"},
      {{"exec", "--backend", "zz", "hi"}, "Error: unknown backend \"zz\"; expected kelvo, codex, claude-code, or pi\n"},
      {{"exec", "--model", "garbage", "hi"},
       "Error: invalid --model \"garbage\"; expected 'auto' or canonical '<backend>/<provider>/<model_id>' (for "
       "example kelvo/anthropic/claude-sonnet-5 or codex/openai/gpt-6.3-astra)\n"},
  };
  for (const Case& c : cases) {
    Outcome run = kelvo(c.words);
    // The second word labels the case in a failure, so every entry needs at least two words.
    EXPECT_EQ(run.status.code, 1) << c.words[1];
    EXPECT_EQ(run.err, c.err) << c.words[1];
    EXPECT_EQ(run.out, "") << c.words[1];
  }
  // Checked once after all cases: a run that had got as far as storing a thread would have left
  // this folder.
  EXPECT_FALSE(fs::exists(config() / "threads"));
}

// The key is given once in the file and once through a named variable. It must arrive in the
// request's header and show up in none of the places a user might share: the API transcript, the
// two output streams and the stored files.
TEST_F(Acceptance, ProviderKeysReachOnlyTheServer) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"inline", "api_key = \"sk-inline-secret\"\n", {}},
      {"from the environment", "api_key_env = \"FAKE_PROVIDER_KEY\"\n", {{"FAKE_PROVIDER_KEY", "sk-env-secret"}}},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    use_provider(server, "chat_completions", c.extra);
    // Assigned and not appended, so the variable of one case does not reach another.
    extra_env_ = c.env;
    Outcome run = kelvo({"exec", "--record-api-transcript", "transcript.jsonl", "--json", "hi"});
    EXPECT_EQ(run.status.code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "API transcript: transcript.jsonl\n") << c.name;
    std::string key = c.env.empty() ? "sk-inline-secret" : "sk-env-secret";
    ASSERT_EQ(server.request_count(), 1u) << c.name;
    // Comes before the searches below because it gives them their meaning: a key that was never
    // used would be missing everywhere. The check for a non-empty transcript does the same for
    // that file.
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + key) << c.name;
    std::string transcript = read_all(work() / "transcript.jsonl");
    EXPECT_FALSE(transcript.empty()) << c.name;
    for (const std::string* text : {&transcript, &run.out, &run.err}) {
      EXPECT_EQ(text->find(key), std::string::npos) << c.name;
    }
    // Nor does the stored thread.
    for (const auto& entry : fs::recursive_directory_iterator(config())) {
      // config.toml is left out because in the inline case it holds the key itself.
      if (!entry.is_regular_file() || entry.path().filename() == "config.toml") continue;
      EXPECT_EQ(read_all(entry.path()).find(key), std::string::npos) << c.name << ": " << entry.path();
    }
  }
}

using kelvo_cli_test::LineReader;

// Talks JSON-RPC to one child, one message a line. The calls build on each other: workspace/create
// gives the id that thread/start needs, and that gives the id for turn/start. After the turn come
// the bad lines, on the same connection, and closing stdin then ends the server.
TEST_F(Acceptance, AppServerRunsAToolTurnAgainstTheFakeServerAndSurvivesBadLines) {
  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "write_file", Json{{"path", "from-app-server.txt"}, {"content", "served"}}));
  server.enqueue(passing_review_call());
  server.enqueue(kelvo_fake_model_server::chat_completions_text("the file is written"));
  use_provider(server);
  auto o = options({"app-server"});
  o.pipe_stdin = true;
  std::string work_path = work().string();
  // Filled inside the coroutine and checked after it, because the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  struct Seen {
    Json initialize;
    std::vector<Json> turn;
    std::vector<Json> bad_lines;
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
    // Sends one line and gives back the messages read up to the answer with that id. The answer is
    // the last of them, so callers take back().
    auto call = [&](std::string line, int id) -> kelvo_base::Task<std::vector<Json>> {
      co_await in.write_all(std::move(line) + "\n");
      auto answer = out.until_response(Json(id));
      co_return co_await std::move(answer);
    };
    s.initialize = (co_await call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 1)).back();
    auto ws = (co_await call(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" +
                                 work_path + R"("}],"defaultRootPath":")" + work_path + R"("}})",
                             2))
                  .back();
    std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
    auto started = (co_await call(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" +
                                      ws_id + R"("}})",
                                  3))
                       .back();
    std::string thread_id = started.at("result").at("thread").at("id").get_string();
    // Not sent through call(), which would stop reading at the answer with id 4. The test needs
    // the notifications too, up to the end of the turn.
    co_await in.write_all(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
                          R"(","prompt":"write the file"}})" "\n");
    // If the output ends early the loop stops as well, and the check on the last message reports
    // the missing turn/completed.
    while (auto line = co_await out.next()) {
      s.turn.push_back(kelvo_base::parse_json(*line));
      const Json* method = s.turn.back().find("method");
      if (method && *method == Json("turn/completed")) break;
    }
    // Bad lines are answered and the server goes on: not JSON, a line over
    // the 64 MiB cap, then a good request.
    co_await in.write_all("{\"jsonrpc\":\n");
    // 64 * 1024 * 1024 + 1 is 67108865 bytes before the newline, one more than the limit named in
    // the expected error.
    co_await in.write_all(std::string(64u * 1024 * 1024 + 1, 'x') + "\n");
    co_await in.write_all(R"({"jsonrpc":"2.0","id":5,"method":"initialize"})" "\n");
    // Notifications that follow turn/completed are not answers.
    auto fifth = out.until_response(Json(5));
    for (Json& message : co_await std::move(fifth)) {
      // Messages with a method are notifications. Three should remain: an error for each of the
      // two bad lines and the answer to the good one.
      if (!message.find("method")) s.bad_lines.push_back(std::move(message));
    }
    // The end of its input is what tells the server to stop. Its output is then read until it
    // closes, so it cannot block on a full pipe, and only after that is its exit awaited.
    in.close();
    while (co_await out.next()) {
    }
    s.err = co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
    s.status = co_await kelvo_base::timeout(kRunLimit, child.wait());
    co_return s;
  }());

  EXPECT_EQ(seen.initialize.at("result").at("provider"), Json("fake"));
  EXPECT_EQ(seen.initialize.at("result").at("model"), Json("fake-model"));
  ASSERT_FALSE(seen.turn.empty());
  const Json& completed = seen.turn.back();
  EXPECT_EQ(completed.at("method"), Json("turn/completed"));
  EXPECT_EQ(completed.at("params").at("turn").at("status"), Json("completed"))
      << kelvo_base::to_json_string(completed);
  bool answered = false;
  std::string text;
  for (const Json& message : seen.turn) {
    // The answer to turn/start can stand anywhere among the notifications, so it is looked for by
    // its id. An error in place of a result leaves answered false.
    if (const Json* id = message.find("id"); id && *id == Json(4)) answered = message.find("result") != nullptr;
    const Json* method = message.find("method");
    if (method && *method == Json("item/agentMessage/delta")) {
      // The answer comes in pieces, which are joined in the order they arrived.
      text += message.at("params").at("event").at("delta").at("delta").get_string();
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(text, "the file is written");
  EXPECT_EQ(read_all(work() / "from-app-server.txt"), "served");
  EXPECT_EQ(server.request_count(), 3u);

  // Fatal, because the three entries are indexed below. They are in the order the lines were sent.
  ASSERT_EQ(seen.bad_lines.size(), 3u);
  EXPECT_EQ(seen.bad_lines[0].at("error").at("code"), Json(-32700));
  // The id is null because a line that is dropped for its length is not parsed, so there is no id
  // to answer to.
  EXPECT_EQ(kelvo_base::to_json_string(seen.bad_lines[1]),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: line exceeds the limit of 67108864 bytes"}})");
  EXPECT_TRUE(seen.bad_lines[2].find("result"));
  EXPECT_EQ(seen.status.code, 0);
  EXPECT_EQ(seen.err, "");
}

#else
// In a build without the program this one test stands in for the suite, so the gap shows up as a
// skip and not as silence.
TEST(Acceptance, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }
#endif

}  // namespace
