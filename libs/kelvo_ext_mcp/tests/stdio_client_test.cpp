/*
 * Runs the stdio MCP client against real child processes and checks listing, calls, time limits,
 * error texts and shutdown. The coroutines start, call and stop wrap the client's methods, and the
 * tests block on them through the fixture's runtime. Options and tools of the test server bring
 * about the condition a test needs, such as a crash, a late answer or an ignored SIGTERM. Process
 * ends are judged from outside, by pid through /proc, so the tests take the pid before they stop
 * or drop the client.
 */
#include "kelvo_ext_mcp/stdio_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_ext_mcp::McpStdioClient;
using kelvo_ext_mcp::McpStdioServerConfig;
using Client = std::shared_ptr<McpStdioClient>;
using namespace std::chrono_literals;

// The server binary is looked up beside the running test binary, so the working directory does not
// matter but both must be built into one directory.
std::string server_program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvo_mcp_test_server").string();
}

McpStdioServerConfig server(std::vector<std::string> args = {}) {
  McpStdioServerConfig config;
  config.name = "t";
  config.command = server_program();
  config.args = std::move(args);
  // The "spawn" tool starts sleep by bare name, which is searched for in PATH.
  config.env = {{"PATH", "/usr/bin:/bin"}};
  return config;
}

Task<Client> start(McpStdioServerConfig config) {
  auto starting = McpStdioClient::start(std::move(config), 20s);
  co_return co_await std::move(starting);
}
// Client, tool and arguments are taken by value so that they live in the coroutine's frame until
// the call ends.
Task<kelvo_ext_mcp::McpToolOutcome> call(Client client, std::string tool, Json args,
                                         std::chrono::nanoseconds limit = 20s) {
  auto calling = client->call_tool(std::move(tool), std::move(args), limit);
  co_return co_await std::move(calling);
}
Task<void> stop(Client client) {
  auto stopping = client->shutdown();
  co_await std::move(stopping);
}

// A process that is gone or a zombie no one reaped yet.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter follows the command name, which is in parentheses and may itself contain
  // some, hence the search from the end. In "812 (sleep) Z 1" the last ')' is at index 10 and the
  // state at index 12.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}
// Polls because a grandchild is not this process's child and cannot be waited for. The state is
// checked before the clock, so even a zero limit looks once.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class McpStdio : public ::testing::Test {
 protected:
  // Only kelvo_base::Error is turned into text; another exception type passes through and fails
  // the test. The marker returned on success matches no expected message.
  std::string error_of(std::function<void()> fn) {
    try {
      fn();
    } catch (const kelvo_base::Error& error) {
      return error.format_chain();
    }
    return "<no error>";
  }
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(McpStdio, StartsListsCallsAndStops) {
  // Replies with leading spaces and a carriage return are understood.
  Client client = runtime_.block_on(start(server({"--padded"})));
  auto listing = client->list_tools(20s);
  auto tools = runtime_.block_on(std::move(listing));
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_EQ(tools[0].description, "Echoes text");
  auto out = runtime_.block_on(call(client, "echo", Json{{"text", "hi there"}}));
  EXPECT_EQ(out.text, "hi there");
  EXPECT_FALSE(out.is_error);
  // A long answer arrives in many reads, some of which end inside a
  // character: it comes whole.
  std::string long_text;
  // Each three rounds add 2 + 3 + 4 = 9 bytes, so the text is 90000 bytes, more than the 65536 a
  // Linux pipe holds by default.
  for (int i = 0; i < 30000; ++i) long_text += i % 3 == 0 ? "\xc3\xa9" : i % 3 == 1 ? "\xe2\x82\xac" : "\xf0\x9f\x99\x82";
  out = runtime_.block_on(call(client, "echo", Json{{"text", long_text}}));
  EXPECT_EQ(out.text, long_text);
  ASSERT_TRUE(client->pid());
  int pid = *client->pid();
  runtime_.block_on(stop(client));
  // Checked without polling: shutdown may not return before the process has ended.
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(error_of([&] {
              auto writing = client->write(Json{{"jsonrpc", "2.0"}, {"method", "x"}});
              runtime_.block_on(std::move(writing));
            }),
            "MCP server t is shut down");
  // The process is reaped before its output's end is read: until then a
  // call fails on the closed input instead.
  for (int i = 0; i < 1000 && !client->has_exited(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client->has_exited());
  EXPECT_EQ(error_of([&] { runtime_.block_on(call(client, "echo", Json{{"text", "x"}})); }),
            "tools/call echo against MCP server t: MCP server t has exited");
}

TEST_F(McpStdio, AnswersTheServersOwnRequests) {
  Client client = runtime_.block_on(start(server()));
  // The "ask" tool sends its own request while tools/call is still open and returns the next input
  // line verbatim. The client must therefore answer while it waits for its own reply, and the
  // comparison covers the exact bytes, key order included.
  auto ping = runtime_.block_on(call(client, "ask", Json{{"method", "ping"}}));
  EXPECT_EQ(ping.text, R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
  auto other = runtime_.block_on(call(client, "ask", Json{{"method", "sampling/createMessage"}}));
  EXPECT_EQ(other.text, R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-32601,"message":"method sampling/createMessage is not supported"}})");
  runtime_.block_on(stop(client));
}

TEST_F(McpStdio, AServerThatDiesFailsItsRequestWithItsMaskedStderr) {
  auto config = server({"--stderr-lines", "45"});
  config.secrets = {"  hunter22  ", "abc"};
  Client client = runtime_.block_on(start(config));
  std::string expected_tail;
  for (int i = 7; i <= 45; ++i) expected_tail += "stderr line " + std::to_string(i) + "\n";
  expected_tail += "boom hunter22 abc";
  std::string err = error_of([&] { runtime_.block_on(call(client, "crash", Json{{"text", "boom hunter22 abc"}})); });
  EXPECT_EQ(err, "tools/call crash against MCP server t: MCP server t exited during tools/call\n"
                 "server stderr (last lines):\n" +
                     kelvo_ext_mcp::redact_secrets(expected_tail, config.secrets));
  // The expectation above is built with redact_secrets itself, so this pins the outcome literally:
  // the padded secret is masked in its trimmed form, while the three-letter one stays.
  EXPECT_NE(err.find("boom [redacted] abc"), std::string::npos) << err;
  EXPECT_TRUE(client->has_exited());
  std::string after = error_of([&] { runtime_.block_on(call(client, "echo", Json{{"text", "x"}})); });
  EXPECT_EQ(after.rfind("tools/call echo against MCP server t: MCP server t has exited\n", 0), 0u) << after;
  runtime_.block_on(stop(client));
}

TEST_F(McpStdio, ALateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
  Client client = runtime_.block_on(start(server()));
  // The server handles one line at a time, so its "slow" answer, due about half a second after the
  // limit, is written before the echo's. Taking the next line as the reply, without matching ids,
  // would return "slow done" below.
  EXPECT_EQ(error_of([&] { runtime_.block_on(call(client, "slow", Json{{"ms", 1500}}, 1s)); }),
            "tools/call slow against MCP server t: MCP server t did not answer tools/call within 1s");
  auto out = runtime_.block_on(call(client, "echo", Json{{"text", "after"}}));
  EXPECT_EQ(out.text, "after");
  runtime_.block_on(stop(client));
}

TEST_F(McpStdio, StartFailuresSayWhyOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string expected_prefix;
    std::string expected_part;
  };
  const Case cases[] = {
      {{"--fail-initialize", "--stderr", "init log"}, "", "MCP server t could not start: MCP error -32000: not today\n",
       "server stderr (last lines):\ninit log"},
      // A server gone before the request is written fails the write instead.
      {{"--exit-at-start"}, "", "MCP server t could not start: ", "\nserver stderr (last lines):\ncannot start"},
      {{}, "kelvo-no-such-mcp-server", "MCP server t could not start: ",
       "\nserver stderr (last lines):\nkelvo-mcp-guard: 1: exec: kelvo-no-such-mcp-server: not found"},
  };
  for (const Case& c : cases) {
    auto config = server(c.args);
    // An empty command in a case keeps the test server.
    if (!c.command.empty()) config.command = c.command;
    std::string err = error_of([&] { runtime_.block_on(start(config)); });
    EXPECT_EQ(err.rfind(c.expected_prefix, 0), 0u) << err;
    EXPECT_NE(err.find(c.expected_part), std::string::npos) << err;
    EXPECT_EQ(err.find("server stderr"), err.rfind("server stderr")) << "the tail appears once: " << err;
  }
}

TEST_F(McpStdio, ShutdownEndsTheWholeGroupEvenWhenTheServerIgnoresSigterm) {
  // With these options neither the end of input nor SIGTERM stops the server. An ignored signal
  // stays ignored across fork and exec, so the spawned sleep disregards SIGTERM as well and both
  // need a signal that cannot be ignored.
  auto config = server({"--ignore-term", "--linger"});
  config.stop_timings = {100ms, 100ms, 100ms};
  Client client = runtime_.block_on(start(config));
  auto spawned = runtime_.block_on(call(client, "spawn", Json::object()));
  int grandchild = std::stoi(spawned.text);
  int pid = *client->pid();
  runtime_.block_on(stop(client));
  EXPECT_TRUE(gone_within(pid, 2s));
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST_F(McpStdio, DroppingTheClientStopsTheServer) {
  Client client = runtime_.block_on(start(server()));
  auto spawned = runtime_.block_on(call(client, "spawn", Json::object()));
  int grandchild = std::stoi(spawned.text);
  int pid = *client->pid();
  // This has to release the last reference, since a remaining copy would keep the client alive.
  // Nothing is awaited here, so both processes are polled for.
  client.reset();
  EXPECT_TRUE(gone_within(pid, 5s));
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

Task<bool> guard_stops_server_when_agent_dies() {
  auto ex = co_await boost::asio::this_coro::executor;
  kelvo_base::ProcessOptions sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"300"};
  sleeper.pipe_stdout = false;
  sleeper.pipe_stderr = false;
  kelvo_base::ChildProcess agent = kelvo_base::ChildProcess::spawn(ex, sleeper);
  // Lingering keeps the server from exiting by itself at the end of its input, which would give an
  // exit status without SIGTERM.
  auto config = server({"--linger"});
  kelvo_base::ChildProcess guarded = kelvo_ext_mcp::spawn_server(ex, config, agent.pid());
  agent.kill_group();
  // The killed agent must be reaped: kill -0 still succeeds on a zombie, so the guard's loop would
  // go on taking it for alive.
  auto reaping = agent.wait();
  co_await std::move(reaping);
  // The guard polls once a second.
  auto waiting = guarded.wait();
  auto bounded = kelvo_base::timeout(std::chrono::seconds(10), std::move(waiting));
  kelvo_base::ExitStatus status = co_await std::move(bounded);
  // The guard's shell replaces itself with the server by exec, so this status is the server's own,
  // ended by the signal sent to its group.
  co_return status.signal == SIGTERM;
}

TEST_F(McpStdio, TheGuardStopsTheServerOnceTheAgentIsGone) {
  EXPECT_TRUE(runtime_.block_on(guard_stops_server_when_agent_dies()));
  // After the script, the shell takes the first argument as $0 and the second, 42, as $1. The
  // shift then leaves the program and its arguments in "$@", where "b c" stays one word.
  auto args = kelvo_ext_mcp::guard_arguments(server({"a", "b c"}), 42);
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "-c");
  EXPECT_EQ(args[1], "p=$1; shift; ( while kill -0 \"$p\" 2>/dev/null; do sleep 1; done; kill -TERM 0 ) </dev/null "
                     ">/dev/null 2>&1 & exec \"$@\"");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"kelvo-mcp-guard", "42", server_program(), "a", "b c"}));
}

}  // namespace
