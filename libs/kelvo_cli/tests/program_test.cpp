// The built `kelvo` program as a child process under `env -i`, with its own
// HOME, PATH and configuration folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/testing/sanitizer_env.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "fake_review.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

// What one run left behind. A status of -1 means there was no normal exit, a value that no real
// exit code can equal.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Makes one word for the shell. Inside single quotes everything but the quote itself is literal,
// so a quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives each test its own scratch folder with a home, a config and a work folder. Runs within one
// test share these, so a thread or configuration file left by one run is seen by the next.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(root_ / dir);
  }

  // Runs kelvo with `words` in the work folder; standard input from `input`
  // (a file path) or /dev/null.
  // `tag` names the output files, so that runs may overlap.
  Result run(const std::vector<std::string>& words, const std::string& input = "/dev/null", const std::string& tag = "") {
    return run_with({}, words, input, tag);
  }

  // As run, with `vars` (NAME=value) added to the clean environment.
  Result run_with(const std::vector<std::string>& vars, const std::vector<std::string>& words,
                  const std::string& input = "/dev/null", const std::string& tag = "") {
    // KELVO_DATA_DIR is the same folder as KELVO_CONFIG_DIR, which is why the tests look for
    // stored threads under config/threads.
    std::string command = "cd " + quoted((root_ / "work").string()) + " && env -i HOME=" + quoted((root_ / "home").string()) +
                          " PATH=/usr/bin:/bin KELVO_CONFIG_DIR=" + quoted((root_ / "config").string()) +
                          " KELVO_DATA_DIR=" + quoted((root_ / "config").string());
    // These follow the fixed variables, and env applies assignments from left to right, so an
    // entry here replaces a fixed one of the same name. Name and value are quoted as one word.
    for (const std::string& var : vars) command += " " + quoted(var);
    for (const auto& [name, value] : kelvo_base::testing::sanitizer_settings()) {
      command += " " + name + "=" + quoted(value);
    }
    command += " " + quoted(KELVO_PROGRAM);
    for (const std::string& word : words) command += " " + quoted(word);
    std::filesystem::path out = root_ / ("out" + tag);
    std::filesystem::path err = root_ / ("err" + tag);
    // The redirections belong to the env command, which starts after the cd, so a relative `input`
    // would be looked up in the work folder.
    command += " <" + quoted(input) + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    Result result;
    int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: a program that exits with 1 gives 256
    // here, and WEXITSTATUS turns that back into 1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_all(out);
    result.err = read_all(err);
    return result;
  }

  // Runs every command line at the same time: a run's time is mostly the
  // program's start, which need not be waited for one by one.
  std::vector<Result> run_each(const std::vector<std::vector<std::string>>& lines) {
    // Sized before any thread starts: each thread writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<Result> results(lines.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // `i` is captured by value because the loop goes on changing it. The tag gives run 0 the
      // files out.0 and err.0, run 1 out.1 and err.1; without it the runs would overwrite each
      // other's output. The config and data folders are still shared.
      runs.emplace_back([&, i] { results[i] = run(lines[i], "/dev/null", "." + std::to_string(i)); });
    }
    // The threads hold references to `lines` and `results`, so all must end before this function
    // returns.
    for (auto& t : runs) t.join();
    return results;
  }

  std::size_t stored_threads() const { return stored_thread_count(root_ / "config"); }

  kelvo_base::testing::TempDir scratch_;
  std::filesystem::path root_;
};

TEST_F(ProgramTest, VersionAndUsageAnswers) {
  Result version = run({"--config-dir", "/tmp/x", "-V"});
  EXPECT_EQ(version.status, 0);
  // The version is matched in full, so raising it means changing this line too.
  EXPECT_EQ(version.out, "kelvo 0.7.21\n");
  // The incomplete option comes after -V and still decides the result: the expected error means
  // that the rest of the line is parsed before the version is printed.
  Result trailing = run({"-V", "--config-dir"});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_EQ(trailing.err, "Error: --config-dir requires a path\n");
  // Standard input is /dev/null and both outputs are files, so the program finds no terminal here.
  Result bare = run({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "Error: the terminal UI needs a terminal on standard input and output; use `kelvo exec <PROMPT>` without one\n");
  Result help = run({"exec", "--model", "x", "-h"});
  EXPECT_EQ(help.status, 0);
  // Pins the exact length of the help text in bytes. Any change to its wording has to update this
  // number.
  EXPECT_EQ(help.out.size(), 1122u);
  EXPECT_EQ(help.out.substr(0, 37), "Usage: kelvo exec [OPTIONS] [PROMPT]\n");
}

TEST_F(ProgramTest, MockRunPrintsTheAnswerAndStoresTheThread) {
  // No config.toml exists yet, so the built-in mock model answers with its fixed text.
  Result result = run({"exec", "say hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "hello from kelvo");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(stored_threads(), 1u);

  // Resuming adds a turn to the stored thread, so the count below stays at 1. The relative path is
  // resolved in the work folder, where `out` does not exist beforehand and the program has to
  // create it. This is not root_/out, the file that captures standard output.
  Result resumed = run({"exec", "resume", "--last", "again", "--output-last-message", "out/last.txt"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "hello from kelvo");
  EXPECT_EQ(read_all(root_ / "work" / "out" / "last.txt"), "hello from kelvo");
  EXPECT_EQ(stored_threads(), 1u);
}

TEST_F(ProgramTest, PromptFromStandardInputAndJsonEvents) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(root_ / "prompt.txt") << "from a file";
  Result result = run({"exec", "--json"}, (root_ / "prompt.txt").string());
  EXPECT_EQ(result.status, 0) << result.err;
  // rfind with position 0 can match only at the start, so this is a prefix test. The thread id
  // that follows differs from run to run.
  EXPECT_EQ(result.out.rfind("{\"type\":\"thread.started\",\"thread_id\":\"", 0), 0u);
  EXPECT_NE(result.out.find("{\"type\":\"turn.completed\",\"usage\":"), std::string::npos);
  // With no prompt word on the command line, finding the file's text in an event shows that it was
  // read from standard input.
  EXPECT_NE(result.out.find("\"text\":\"from a file\""), std::string::npos);
}

TEST_F(ProgramTest, CtrlCInterruptsTheTurnAndStillWritesTheFile) {
  // The mock waits long enough that only the interrupt can end the turn; the
  // signal goes once the thread is stored (the turn starts right after). The
  // largest count the variable takes waits as long as the clock can.
  for (std::string delay : {"60000", "18446744073709551615"}) {
    SCOPED_TRACE(delay);
    // A folder for each delay, because the shell loop below waits for any metadata.json. One left
    // by the first pass would end the second pass's wait at once, and the signal could arrive
    // before the turn starts.
    const std::filesystem::path data = root_ / ("data-" + delay);
    std::filesystem::create_directories(data);
    // Clears the first pass's file, so that the check at the end proves this pass wrote its own.
    std::filesystem::remove(root_ / "work" / "last.txt");
    // The program runs in the background and $! is its process id, as env replaces itself with the
    // program. The loop polls up to 600 times at 0.05 s, some 30 s, for the stored thread, then
    // allows 0.3 s for the turn to start. A shell without job control starts background commands
    // with SIGINT ignored, so the signal takes effect only through a handler that the program
    // installs. wait yields the program's exit code, which goes to a file.
    std::string command =
        "cd " + quoted((root_ / "work").string()) + " && (env -i HOME=" + quoted((root_ / "home").string()) +
        " PATH=/usr/bin:/bin KELVO_CONFIG_DIR=" + quoted(data.string()) + " KELVO_DATA_DIR=" + quoted(data.string()) +
        " KELVO_MOCK_RESPONSE_DELAY_MS=" + delay + " " + quoted(KELVO_PROGRAM) +
        " exec --output-last-message last.txt hi >out 2>err & pid=$!;"
        " for i in $(seq 600); do ls " +
        quoted((data / "threads").string()) +
        "/*/metadata.json >/dev/null 2>&1 && break; sleep 0.05; done; sleep 0.3;"
        " kill -INT $pid; wait $pid; echo $? >status)";
    // This is the status of the final echo; the program's own exit code is read from the status
    // file below.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // An interrupt ends as an ordinary error with code 1, not as death by signal, which the shell
    // would report as 130.
    EXPECT_EQ(read_all(root_ / "work" / "status"), "1\n");
    EXPECT_EQ(read_all(root_ / "work" / "err"), "Error: interrupted\n");
    EXPECT_EQ(read_all(root_ / "work" / "out"), "");
    // The file must exist although the turn gave no answer; its content is not checked.
    EXPECT_TRUE(std::filesystem::exists(root_ / "work" / "last.txt"));
  }
}

TEST_F(ProgramTest, BadConfigurationStopsTheBuildWithItsMessage) {
  std::ofstream(root_ / "config" / "config.toml") << "[models.\"kelvo/mock/mock\"]\nedit_tool = \"hammer\"\n";
  Result result = run({"exec", "hi"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: unsupported edit_tool \"hammer\"; allowed values: patch, edit\n");
  // The bad value is found before a thread is created, so the failed start leaves nothing in the
  // data folder.
  EXPECT_EQ(stored_threads(), 0u);
}

// A newcomer's first mistakes: each error says what to fix, and a model the
// user named is never swapped for another provider's.
TEST_F(ProgramTest, StartUpErrorsNameWhatToFix) {
  Result named = run({"exec", "--model", "kelvo/openai/gpt-6.2-astra", "hi"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err,
            "Error: provider \"openai\" has no credentials: set OPENAI_API_KEY, or api_key in [providers.openai] of "
            "config.toml\n");
  Result unknown = run({"exec", "--model", "kelvo/nowhere/m", "hi"});
  EXPECT_EQ(unknown.err,
            "Error: no provider \"nowhere\" is configured: add a [providers.nowhere] table with base_url to "
            "config.toml\n");

  // With a key but no choice the offline mock still answers, and says how to
  // use the provider instead.
  Result keyed = run_with({"ANTHROPIC_API_KEY=sk-test"}, {"exec", "hi"});
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_EQ(keyed.out, "hello from kelvo");
  EXPECT_EQ(keyed.err,
            "warning: the offline mock model answers although \"anthropic\" is available; pass --model "
            "kelvo/anthropic/claude-fable-5-2, or set provider = \"auto\" in config.toml\n");
  // The same run without the key prints nothing, which ties the warning above to the key and not
  // to the mock model itself.
  EXPECT_EQ(run({"exec", "hi"}).err, "");

  const std::filesystem::path file = root_ / "config" / "config.toml";
  // An array that is opened and not closed. "model = [" fills columns 1 to 9 and the newline is
  // column 10, so the input ends at the column 11 named in the message.
  std::ofstream(file) << "model = [\n";
  Result broken = run({"exec", "hi"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: " + file.string() +
                            ": TOML parse error at line 1, column 11: Error while parsing array: encountered "
                            "end-of-file\n");
  // Left in place, the broken file would stop the next run before it tried to bind a port.
  std::filesystem::remove(file);

  // A port in use is named with its address.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, so the test does not depend on a fixed number.
  // getsockname reads the choice back below, in network byte order.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &size);
  const std::string port = std::to_string(ntohs(at.sin_port));
  // `holder` stays open and listening until this run has ended; closing it earlier would free the
  // port and the bind could succeed.
  Result taken = run({"app-server", "--remote", "--print-qr=false", "--listen", "ws://127.0.0.1:" + port});
  ::close(holder);
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "Error: bind remote listener on 127.0.0.1:" + port + ": Address already in use\n");
}

TEST_F(ProgramTest, EnabledSubagentsNeedDefinitionsTheProgramCanRead) {
  std::ofstream(root_ / "config" / "config.toml") << "[subagents]\nenabled = true\n";
  Result none = run({"exec", "hi"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: subagents are enabled but no agent definitions were loaded\n");

  // Definitions are picked up from `agents` in the configuration folder; with one valid file
  // there, the same configuration starts.
  std::filesystem::create_directories(root_ / "config" / "agents");
  std::ofstream(root_ / "config" / "agents" / "explore.md")
      << "---\nname: explore\ndescription: Looks around\ntools: [read_file, grep]\n---\nBe brief.\n";
  Result ok = run({"exec", "hi"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "hello from kelvo");

  // The frontmatter line lacks the colon after `name`. The valid explore.md is still in place, so
  // the failure below shows that one unreadable definition stops the start even when another
  // loads.
  std::ofstream(root_ / "work" / "review.md") << "---\nname review\n---\n";
  // Opening the stream truncates the file, so this replaces the earlier configuration.
  // workspace_dir makes the work folder, and with it review.md, a source of definitions.
  std::ofstream(root_ / "config" / "config.toml") << "[subagents]\nenabled = true\n[subagents.disk]\nworkspace_dir = \""
                                                  << (root_ / "work").string() << "\"\n";
  Result broken = run({"exec", "hi"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: failed to parse agent definition " + (root_ / "work" / "review.md").string() +
                            "\n\nCaused by:\n    invalid frontmatter line \"name review\"\n");
  EXPECT_EQ(stored_threads(), 1u) << "only the good run stored a thread";
}

TEST_F(ProgramTest, UsageErrorsBuildNoRuntime) {
  struct Case {
    std::vector<std::string> words;
    const char* err;
  } cases[] = {
      {{"exec", "--image"}, "Error: --image requires a file\n"},
      {{"exec", "--backend", "codex", "hi"},
       "Error: kelvo exec does not support external agent backends; use `kelvo --backend codex` or `kelvo "
       "app-server --backend codex`\n"},
      {{"exec", "resume", "nope", "hi"}, "Error: thread \"nope\" was not found\n"},
      {{"exec", "resume", "--last"}, "Error: no previous thread found\n"},
  };
  // The rows run one after another in the same folders. The last one expects no previous thread,
  // so no row before it may store one. The messages use words[1], so a new row needs at least two
  // words.
  for (const Case& c : cases) {
    Result result = run(c.words);
    EXPECT_EQ(result.status, 1) << c.words[1];
    EXPECT_EQ(result.err, c.err) << c.words[1];
    EXPECT_EQ(result.out, "") << c.words[1];
  }
}

// Builds the streamed reply of a model that calls one tool: a chunk with the whole call, a chunk
// with the finish reason, then the [DONE] mark. `arguments` is JSON text and goes in as a string,
// not as a nested object, as the chat completions format wants it.
std::string chat_tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  kelvo_base::Json call{{"index", 0},
                        {"id", id},
                        {"type", "function"},
                        {"function", kelvo_base::Json{{"name", name}, {"arguments", arguments}}}};
  kelvo_base::Json first{
      {"id", "c1"},
      {"object", "chat.completion.chunk"},
      {"model", "fake-model"},
      {"choices", kelvo_base::Json::array({kelvo_base::Json{
                      {"index", 0},
                      {"delta", kelvo_base::Json{{"role", "assistant"}, {"tool_calls", kelvo_base::Json::array({call})}}},
                      {"finish_reason", kelvo_base::Json()}}})}};
  // The delta is empty because the call is already complete; "tool_calls" tells the client to run
  // the tool and send the result back. In the first chunk the reason is null, meaning that the
  // reply goes on.
  kelvo_base::Json last{{"id", "c1"},
                        {"object", "chat.completion.chunk"},
                        {"model", "fake-model"},
                        {"choices", kelvo_base::Json::array({kelvo_base::Json{
                                        {"index", 0}, {"delta", kelvo_base::Json::object()}, {"finish_reason", "tool_calls"}}})}};
  return kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(first)) +
         kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(last)) +
         kelvo_fake_model_server::sse_frame("[DONE]");
}

TEST_F(ProgramTest, CustomChatProviderRunsToolsInTheWorkFolder) {
  kelvo_fake_model_server::FakeModelServer server;
  std::ofstream(root_ / "work" / "notes.txt") << "the notes";
  // The replies are queued in the order of the expected requests: read the file, write the file,
  // the review reply, the closing text. An extra or missing round would shift every later reply.
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::event_stream(
      {chat_tool_call("call_1", "read_file", R"({"path":"notes.txt"})")}));
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::event_stream(
      {chat_tool_call("call_2", "write_file", R"({"path":"out.txt","content":"written by the model"})")}));
  server.enqueue(passing_review_call());
  server.enqueue(kelvo_fake_model_server::chat_completions_text("all done"));
  std::ofstream(root_ / "config" / "config.toml")
      << fake_provider_toml(server.base_url());
  Result result = run({"exec", "read the notes and write out.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "all done");
  EXPECT_EQ(read_all(root_ / "work" / "out.txt"), "written by the model");
  // An assertion that ends the test, because the lines below index into the recorded requests.
  ASSERT_EQ(server.request_count(), 4u);
  auto requests = server.requests();
  EXPECT_EQ(requests[0].path(), "/v1/chat/completions");
  // The second round carries the file's content back to the model.
  EXPECT_NE(requests[1].body.find("the notes"), std::string::npos);
}

// The lines of a JSONL text, each parsed; a line that does not parse, or a
// last line without its newline, fails the test.
std::vector<kelvo_base::Json> whole_jsonl(const std::string& text, const std::string& what) {
  std::vector<kelvo_base::Json> lines;
  // getline returns an unterminated last line like any other, so a cut-off file has to be caught
  // here. Empty text fails as well. The check does not stop the function, and the lines present
  // are still parsed.
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << what << " ends mid-line";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    try {
      // A line that does not parse is reported and left out of the result, and the loop goes on,
      // so one run shows all the bad lines.
      lines.push_back(kelvo_base::parse_json(line));
    } catch (const std::exception& error) {
      ADD_FAILURE() << what << ": " << error.what() << " in " << line;
    }
  }
  return lines;
}

// `key` is a parameter because the printed events name their kind under "type" and the stored ones
// under "kind". A record without the key is not counted.
std::size_t count_kind(const std::vector<kelvo_base::Json>& records, const std::string& key, const std::string& kind) {
  std::size_t n = 0;
  for (const kelvo_base::Json& record : records) {
    const kelvo_base::Json* value = record.find(key);
    if (value != nullptr && value->as_str() == kind) ++n;
  }
  return n;
}

// Exec ends its process without the runtime's teardown once nothing is left
// to run: what it printed to a pipe and every file it wrote must be whole
// all the same, through a turn that uses a tool and one that resumes it.
TEST_F(ProgramTest, ExecEndsWithItsOutputAndThreadFilesWhole) {
  kelvo_fake_model_server::FakeModelServer server;
  std::ofstream(root_ / "work" / "notes.txt") << "the notes";
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::event_stream(
      {chat_tool_call("call_1", "read_file", R"({"path":"notes.txt"})")}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("read them"));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("second answer"));
  std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(server.base_url());

  const std::string last = (root_ / "last.txt").string();
  Result first = run({"exec", "--json", "--output-last-message", last, "read the notes"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<kelvo_base::Json> events = whole_jsonl(first.out, "exec --json");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(count_kind(events, "type", "turn.completed"), 1u);
  // turn.completed must be the last event as well as the single one of its type: output lost at
  // the end of the process would be missing exactly this line.
  EXPECT_EQ(events.back().find("type")->as_str().value_or(""), "turn.completed");
  EXPECT_EQ(read_all(last), "read them");

  // Without --json, standard output holds just the answer. The same output path is used again, so
  // the first answer must be replaced and not added to.
  Result second = run({"exec", "resume", "--last", "--output-last-message", last, "and again"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "second answer");
  EXPECT_EQ(read_all(last), "second answer");
  // The first turn takes two requests, one answered with the tool call and one with the text; the
  // resumed turn takes one.
  EXPECT_EQ(server.request_count(), 3u);

  const std::vector<std::string> ids = stored_thread_ids(root_ / "config");
  // One id after two runs shows that the second turn joined the first thread, so both turns are
  // looked for in the same files below.
  ASSERT_EQ(ids.size(), 1u);
  const std::filesystem::path thread = root_ / "config" / "threads" / ids.front();
  std::vector<kelvo_base::Json> stored = whole_jsonl(read_all(thread / "events.jsonl"), "events.jsonl");
  EXPECT_EQ(count_kind(stored, "kind", "turn.started"), 2u);
  EXPECT_EQ(count_kind(stored, "kind", "turn.completed"), 2u);
  const std::string items = read_all(thread / "item_events.jsonl");
  EXPECT_FALSE(whole_jsonl(items, "item_events.jsonl").empty());
  EXPECT_NE(items.find("second answer"), std::string::npos);
  std::vector<kelvo_base::Json> lifecycle =
      whole_jsonl(read_all(thread / "extension_state.jsonl"), "extension_state.jsonl");
  // Both turns together leave four records here, and the last must show the finished state; a lost
  // final write would change the count or leave an earlier state at the end.
  ASSERT_EQ(lifecycle.size(), 4u);
  EXPECT_EQ(lifecycle.back().find("value")->find("state")->as_str().value_or(""), "completed");
  // metadata.json is one JSON document, not a line-by-line file, so it is parsed whole.
  EXPECT_NO_THROW(kelvo_base::parse_json(read_all(thread / "metadata.json")));
  EXPECT_NE(read_all(root_ / "config" / "threads" / "thread-index.json").find(ids.front()), std::string::npos);
}

TEST_F(ProgramTest, FailedTurnAgainstTheServerEndsWithItsError) {
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::text(400, R"({"error":{"message":"bad request"}})"));
  std::ofstream(root_ / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << server.base_url()
      << "/v1\"\napi_key = \"sk-test-secret\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n";
  // Owner-only, as a file holding a key should be (others get a warning).
  std::filesystem::permissions(root_ / "config" / "config.toml",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The output path is relative and is resolved in the work folder, where the last check looks for
  // it even though the turn failed.
  Result result = run({"exec", "hi", "--output-last-message", "last.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  // The key went to the server and nowhere else.
  EXPECT_EQ(result.err.find("sk-test-secret"), std::string::npos) << result.err;
  // at(0) throws if no request arrived, so the test fails here instead of reading past the end.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-test-secret");
  EXPECT_TRUE(std::filesystem::exists(root_ / "work" / "last.txt"));
}

TEST_F(ProgramTest, OneShotSubcommandsThroughTheProgram) {
  // The thread lifecycle runs against the real server after one exec turn.
  ASSERT_EQ(run({"exec", "say hi"}).status, 0);
  const std::vector<std::string> ids = stored_thread_ids(root_ / "config");
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.front();
  Result status = run({"thread", "fork-status", id});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "thread " + id + " is not a workspace fork\n");
  Result processes = run({"ps", "--all"});
  EXPECT_EQ(processes.status, 0) << processes.err;
  // No process was started by the exec turn, so the list is empty and has no heading line.
  EXPECT_EQ(processes.out, "");
  Result lifecycle = run({"thread", "lifecycle", id});
  EXPECT_EQ(lifecycle.status, 0) << lifecycle.err;
  EXPECT_EQ(lifecycle.out.rfind("corrupt_lifecycle_records\t0\n", 0), 0u) << lifecycle.out;
  // One command line and what it must give. `out_prefix` needs to match just the start of standard
  // output, while `err` is compared in full. Subcommand names are case-sensitive: "tasks list"
  // succeeds, but "Tasks list" is not taken as a subcommand and ends in the terminal error.
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* out_prefix;
    const char* err;
  } cases[] = {
      {{"runners"}, 0, "Usage:\n  kelvo runners list\n", ""},
      {{"stats", "help"}, 0, "Usage:\n  kelvo stats backfill", ""},
      {{"thread", "lifecycle", "nope"}, 1, "", "Error: thread \"nope\" was not found\n"},
      {{"chrome", "open"}, 1, "",
       "Error: unknown chrome subcommand \"open\"; usage: kelvo chrome <status|enable [--mode "
       "observe|assist|control]|disable|reconnect|install-host|uninstall-host>\n"},
      {{"roadmap", "open"}, 1, "", "Error: usage: kelvo roadmap open <plan>\n"},
      {{"roadmap", "open", "../notes.md"}, 1, "", "Error: plan must resolve under roadmap/*.md\n"},
      {{"roadmap"}, 1, "",
       "Error: the terminal UI needs a terminal on standard input and output; use `kelvo exec <PROMPT>` without one\n"},
      {{"acp", "--backend", "claude-code"}, 1, "",
       "Error: kelvo acp does not support external agent backends; use `kelvo --backend claude-code` or `kelvo "
       "app-server --backend claude-code`\n"},
      {{"knowledge", "List"}, 1, "", "Error: usage: kelvo knowledge <list|read|search|save|update|delete|link|revisions>\n"
       "kelvo knowledge list [--scope project|global|project:<id>] [--kind KIND] [--tag TAG] [--status STATUS]\n"
       "kelvo knowledge read ID [--revision N]\n"
       "kelvo knowledge search TEXT [--scope ...] [--kind KIND] [--include-global]\n"
       "kelvo knowledge save --kind KIND --title TITLE [BODY] [--tag TAG]... [--scope ...] (body from arg or stdin)\n"
       "kelvo knowledge update ID [--title TITLE] [--status STATUS] [--tag TAG]... [BODY]\n"
       "kelvo knowledge delete ID\n"
       "kelvo knowledge link FROM TO --type relates_to|supersedes|derived_from|contradicts|duplicates [--remove]\n"
       "kelvo knowledge revisions ID\n"},
      {{"Tasks", "list"}, 1, "", "Error: the terminal UI needs a terminal on standard input and output; use `kelvo exec <PROMPT>` without one\n"},
      {{"team", "attach", "--member", "m", "--team", "t"}, 1, "",
       "Error: the terminal UI needs a terminal on standard input and output; use `kelvo exec <PROMPT>` without one\n"},
      {{"tasks", "list"}, 0, "", ""},
  };
  std::vector<std::vector<std::string>> lines;
  for (const Case& c : cases) lines.push_back(c.words);
  // All rows run at the same time on the same folders, so no row may depend on what another one
  // writes.
  std::vector<Result> results = run_each(lines);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Result& result = results[i];
    EXPECT_EQ(result.status, c.status) << c.words[0];
    // An empty prefix matches any text, so the rows with "" do not check standard output; the text
    // is shown if the test fails.
    EXPECT_EQ(result.out.rfind(c.out_prefix, 0), 0u) << c.words[0] << ": " << result.out;
    EXPECT_EQ(result.err, c.err) << c.words[0];
  }
  // Served or not yet, a method answers plainly: its lines, or the
  // decoder's text with the code.
  // A method whose service this build lacks says so under -32000.
  Result skills = run({"skills", "list"});
  // Either outcome passes, depending on what the build contains, but a failure has to carry
  // exactly this text and code.
  if (skills.status != 0) {
    EXPECT_EQ(skills.err, "Error: skill methods are not available in this build of Kelvo (-32000)\n");
  }
  Result knowledge = run({"knowledge", "list"});
  EXPECT_EQ(knowledge.status, 0) << knowledge.err;
  Result providers = run({"speech", "providers"});
  EXPECT_EQ(providers.status, 0) << providers.err;  // no speech provider: an empty list
  Result speech = run({"speech", "synthesize", "-v"});
  EXPECT_EQ(speech.status, 1);
  EXPECT_EQ(speech.err, "Error: unknown speech synthesize option \"-v\"\n");
  // A configuration that does not load is reported before the usage text.
  std::ofstream(root_ / "config" / "config.toml") << "model = [\n";
  // `memory` without a subcommand would otherwise get its usage text, so finding a different error
  // shows that the configuration is loaded first. This comes last because the broken file would
  // make the runs above fail too.
  Result broken = run({"memory"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("Error: ", 0), 0u);
  EXPECT_EQ(broken.err.find("usage: kelvo memory"), std::string::npos) << broken.err;
}

#else
// Stands in for the whole suite when KELVO_PROGRAM is not defined, so that the report shows a
// skipped test and not an empty list.
TEST(ProgramTest, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }
#endif

}  // namespace
