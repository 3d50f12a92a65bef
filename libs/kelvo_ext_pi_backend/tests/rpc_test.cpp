/*
 * Runs the RPC client against real child processes and checks what goes over their pipes. Small
 * coroutines spawn a child, send a command and shut it down, while the tests block on them through
 * a runtime and then read the logs the script left. The cases cover matching answers to commands,
 * keeping unrelated messages, refused starts, timeouts and forced shutdown. A separate test drives
 * the line reader alone, with reads that are cancelled half-way.
 */
#include "kelvo_ext_pi_backend/rpc.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_pi_backend/line_reader.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"

namespace kelvo_ext_pi_backend {
namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_base::testing::error_chain;
using kelvo_base::testing::error_of;
using testing::FakePi;

// What one command brought back: its answer, and the messages that arrived before it and were kept
// for a later reader.
struct Exchange {
  Json data;
  std::vector<std::string> backlog;  // compact text of each backlog message
};

// Program, folder and command are taken by value, so they live in the coroutine's frame across
// each suspension. Messages still queued are collected before shutdown, and shutdown is awaited so
// that the child has finished before the caller reads its logs.
Task<Exchange> request_once(std::string program, std::filesystem::path cwd, Json command,
                            std::chrono::milliseconds limit) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program, cwd, PiProcessMode::Persistent, std::nullopt);
  Exchange out;
  auto asking = rpc->request_with_timeout(std::move(command), limit);
  out.data = co_await std::move(asking);
  while (rpc->message_ready()) out.backlog.push_back(kelvo_base::to_json_string(rpc->take_message()));
  auto stopping = rpc->shutdown();
  co_await std::move(stopping);
  co_return out;
}

class PiRpcTest : public ::testing::Test {
 protected:
  // The child runs in the FakePi's own folder, which the working-folder check relies on. The
  // default limit is generous, so a slow machine does not fail tests that are not about timeouts.
  Exchange request(const FakePi& pi, Json command, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return runtime_.block_on(request_once(pi.program(), pi.dir(), std::move(command), limit));
  }
  kelvo_base::Runtime runtime_;
};

TEST_F(PiRpcTest, NumbersCommandsAndKeepsOtherMessagesForThePump) {
  // The answer comes after four other lines. One of them is a response whose ID "9" belongs to no
  // command sent here, since the first command is numbered "1".
  FakePi pi(R"(    get_state)
      emit '{"type":"agent_start"}'
      emit '{"type":"extension_ui_request","id":"n1","method":"notify","message":"hi"}'
      emit '{"type":"response","id":"9","command":"get_state","success":true}'
      emit '{"type":"extension_ui_request","id":"d1","method":"confirm","title":"Go?"}'
      respond '{"sessionId":"s"}' ;;)");
  Exchange out = request(pi, Json{{"type", "get_state"}});
  EXPECT_EQ(kelvo_base::to_json_string(out.data), R"({"sessionId":"s"})");
  // The unrelated response is kept in the backlog in arrival order and neither taken as the answer
  // nor dropped.
  EXPECT_EQ(out.backlog, (std::vector<std::string>{
                             R"({"type":"agent_start"})",
                             R"({"type":"extension_ui_request","id":"n1","method":"notify","message":"hi"})",
                             R"({"type":"response","id":"9","command":"get_state","success":true})",
                         }));
  // The confirm dialog is cancelled at once and never queued.
  EXPECT_EQ(pi.commands(), (std::vector<std::string>{R"({"type":"get_state","id":"1"})",
                                                     R"({"id":"d1","cancelled":true,"type":"extension_ui_response"})"}));
  // Persistent mode without a saved session adds no arguments beyond the RPC mode itself.
  EXPECT_EQ(pi.args(), (std::vector<std::string>{"--mode", "rpc"}));
  EXPECT_EQ(pi.cwd(), pi.dir().string());
}

TEST_F(PiRpcTest, ResponseOutcomes) {
  struct Case {
    const char* branch;
    const char* expected;  // data, or the error text
    bool fails;
  };
  // Branches that need the real ID use double quotes so that the shell expands $id. A missing
  // `data` reads as null, and a missing error text gives "command failed". The right ID with the
  // wrong command name is an error, not a message to skip. In the last row the child exits while
  // the request is waiting, which ends the wait at once.
  const Case cases[] = {
      {R"(get_state) emit "{\"type\":\"response\",\"id\":\"$id\",\"command\":\"get_state\",\"success\":true}" ;;)",
       "null", false},
      {R"(get_state) emit "{\"type\":\"response\",\"id\":\"$id\",\"command\":\"get_state\",\"success\":false}" ;;)",
       "Pi get_state: command failed", true},
      {R"(get_state) fail 'no provider' ;;)", "Pi get_state: no provider", true},
      {R"(get_state) emit "{\"type\":\"response\",\"id\":\"$id\",\"command\":\"prompt\",\"success\":true}" ;;)",
       "mismatched Pi RPC response", true},
      {R"(get_state) emit 'not json' ;;)", "invalid JSON from Pi RPC stdout", true},
      {R"(get_state) exit 0 ;;)", "Pi RPC process closed stdout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    FakePi pi(c.branch);
    if (c.fails) {
      EXPECT_EQ(error_of([&] { request(pi, Json{{"type", "get_state"}}); }), c.expected);
    } else {
      EXPECT_EQ(kelvo_base::to_json_string(request(pi, Json{{"type", "get_state"}}).data), c.expected);
    }
  }
}

TEST_F(PiRpcTest, AnIdOfAnotherJsonKindIsNeverTheAnswer) {
  // The ID here is the number 1, while the command was sent with the string "1". The line is not
  // accepted as the answer, so the request waits until its limit; 300 ms keeps that short.
  FakePi pi(R"(    get_state) emit '{"type":"response","id":1,"command":"get_state","success":true}' ;;)");
  EXPECT_EQ(error_of([&] { request(pi, Json{{"type", "get_state"}}, std::chrono::milliseconds(300)); }),
            "timed out waiting for Pi RPC get_state");
}

TEST_F(PiRpcTest, RefusesBadStartsAndCommands) {
  FakePi pi;
  // The command has no "type", so it fails before anything is written, as the empty command log
  // confirms.
  EXPECT_EQ(error_of([&] { request(pi, Json{{"kind", "get_state"}}); }), "missing Pi command type");
  EXPECT_TRUE(pi.commands().empty());
  FakePi unstarted;
  // The two options contradict each other and are refused before a child starts, so no argument
  // log exists. Spawn throws directly, which is why the io_context need not run.
  EXPECT_EQ(error_of([&] {
              boost::asio::io_context io;
              Rpc::spawn(io.get_executor(), unstarted.program(), unstarted.dir(), PiProcessMode::Ephemeral,
                         unstarted.dir() / "s.jsonl");
            }),
            "an ephemeral Pi process cannot open a saved session");
  EXPECT_TRUE(unstarted.args().empty());
  // Takes the whole chain of messages, as the reason given by the system follows the client's own
  // text. Only the beginning is compared, because that reason varies between systems.
  const std::string chain = error_chain([&] {
    boost::asio::io_context io;
    Rpc::spawn(io.get_executor(), (pi.dir() / "missing").string(), pi.dir(), PiProcessMode::Persistent, std::nullopt);
  });
  EXPECT_TRUE(chain.starts_with("could not start Pi (" + (pi.dir() / "missing").string() + ") in " +
                                pi.dir().string() + "; install the Pi coding agent and make `pi` available on PATH: "))
      << chain;
}

// Returns an empty list; the result that matters is the script's argument log. Waiting for the
// answer to get_state ensures the log is written, because the script does that before it reads
// commands.
Task<std::vector<std::string>> catalogue_args(std::string program, std::filesystem::path cwd) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program, cwd, PiProcessMode::Catalogue, std::nullopt);
  auto asking = rpc->request(Json{{"type", "get_state"}});
  co_await std::move(asking);
  auto stopping = rpc->shutdown();
  co_await std::move(stopping);
  co_return std::vector<std::string>{};
}

TEST_F(PiRpcTest, CatalogueAndSessionArguments) {
  FakePi pi;
  runtime_.block_on(catalogue_args(pi.program(), pi.dir()));
  // A catalogue run keeps no session and turns off approval and MCP, on top of the usual RPC mode.
  EXPECT_EQ(pi.args(), (std::vector<std::string>{"--mode", "rpc", "--no-session", "--no-approve", "--no-mcp"}));
}

Task<void> stop_stubborn(std::string program, std::filesystem::path cwd) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program, cwd, PiProcessMode::Persistent, std::nullopt);
  // Must be set before shutdown starts. It shortens the wait before the child is killed, so the
  // test does not sit through the normal grace period.
  rpc->set_shutdown_grace(std::chrono::milliseconds(100));
  auto stopping = rpc->shutdown();
  co_await std::move(stopping);
}

// There is no expectation to check: the test passes when the shutdown returns. The script ignores
// TERM and never reads its input, so neither a closed pipe nor a polite signal ends its loop.
TEST_F(PiRpcTest, ShutdownKillsAChildThatIgnoresTheEndOfItsInput) {
  kelvo_base::testing::TempDir dir;
  const auto program = dir.path() / "pi";
  {
    // The inner scope closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream out(program);
    out << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n";
  }
  ::chmod(program.c_str(), 0755);
  runtime_.block_on(stop_stubborn(program.string(), dir.path()));
}

// A read abandoned half-way through a line keeps what it had read.
Task<std::vector<std::string>> read_across_cancel() {
  const auto executor = co_await boost::asio::this_coro::executor;
  kelvo_base::ProcessOptions options;
  options.program = "/bin/sh";
  // The two `read` commands let the test decide when output appears: "ab" without a newline after
  // the first input line, and the rest after the second.
  options.args = {"-c", "read a; printf 'ab'; read b; printf 'cd\\nef\\n'"};
  options.pipe_stdin = true;
  auto child = kelvo_base::ChildProcess::spawn(executor, options);
  auto input = child.take_stdin();
  LineReader reader(child.take_stdout(), 1);
  std::vector<std::string> out;
  auto first = input.write_all("1\n");
  co_await std::move(first);
  // "ab" has arrived but is no full line, so the timer wins all three races and each time the
  // pending read is abandoned. Bytes already taken from the pipe must stay in the reader.
  for (int i = 0; i < 3; ++i) {
    auto race = kelvo_base::select(reader.next_line(), kelvo_base::sleep(std::chrono::milliseconds(100)));
    auto won = co_await std::move(race);
    out.push_back(won.index() == 0 ? "line" : "timer");
  }
  auto second = input.write_all("2\n");
  co_await std::move(second);
  // The kept "ab" and the new "cd" form one line, "ef" follows, and the closed output gives an
  // empty optional, recorded as "<end>".
  for (int i = 0; i < 3; ++i) {
    auto reading = reader.next_line();
    auto line = co_await std::move(reading);
    out.push_back(line.value_or("<end>"));
  }
  auto waiting = child.wait();
  co_await std::move(waiting);
  co_return out;
}

TEST(PiLineReaderTest, KeepsPartialLinesAcrossAbandonedReads) {
  kelvo_base::Runtime runtime;
  EXPECT_EQ(runtime.block_on(read_across_cancel()),
            (std::vector<std::string>{"timer", "timer", "timer", "abcd", "ef", "<end>"}));
}

// Both the type and the method have to fit: "notify" needs no answer, and "confirm" in another
// message type is not a dialog. JSON that is not an object gives false and does not throw.
TEST(PiRpcFunctionsTest, DialogsThatWaitForAnAnswer) {
  EXPECT_TRUE(requires_dialog_response(Json{{"type", "extension_ui_request"}, {"method", "editor"}}));
  EXPECT_FALSE(requires_dialog_response(Json{{"type", "extension_ui_request"}, {"method", "notify"}}));
  EXPECT_FALSE(requires_dialog_response(Json{{"type", "event"}, {"method", "confirm"}}));
  EXPECT_FALSE(requires_dialog_response(Json("confirm")));
}

}  // namespace
}  // namespace kelvo_ext_pi_backend
