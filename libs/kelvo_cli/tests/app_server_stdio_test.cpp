// The stdio transport over a pair of pipes: a session's lines in, its lines out.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_app_server/output_queue.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_cli/app_server/stdio_server.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo::app_server {
namespace {

using kelvo_app_server::OutputQueue;

using kelvo_app_server::testing::AppServerTest;
using kelvo_app_server::testing::BackendThatAnswers;

class StdioServerTest : public AppServerTest {
 protected:
  // Feeds `input` (then end of input) and returns every output line.
  std::vector<std::string> session(const std::string& input, std::size_t max_line = kMaxStdioLineBytes) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::thread feeder([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(in[1]);
    });
    std::string output;
    std::thread drain([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    });
    loop_.block_on(run_stdio_app_server(server_, in[0], out[1], max_line));
    ::close(out[1]);
    feeder.join();
    drain.join();
    ::close(in[0]);
    ::close(out[0]);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(output.substr(start, nl - start));
    }
    EXPECT_EQ(start, output.size()) << "output ends with a partial line";
    return lines;
  }
};

TEST_F(StdioServerTest, BadLinesAreAnsweredAndTheLoopGoesOn) {
  std::string huge(200, 'x');
  auto lines = session("not json\n\n   \n" + huge + "\r\n" +
                           R"({"jsonrpc":"2.0","id":7,"method":"nope"})" "\r\n" +
                           "\xff\xfe\n" R"({"id":8,"method":"nope"})",
                       100);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )", 0), 0u);
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: line exceeds the limit of 100 bytes"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(lines[3].rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)", 0), 0u);
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST_F(StdioServerTest, AWholeTurnOverTheLines) {
  std::string work = (dir_ / "work").string();
  // The workspace id is derived from its root path, so it is known up front.
  std::string ws_id = kelvo_app_server::workspace_id_for_roots({kelvo_app_server::workspace_root(work, std::nullopt)});
  auto first = session(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n" +
                       std::string(R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"workspaceId":")") +
                       ws_id + R"("}})" "\n");
  ASSERT_GE(first.size(), 2u);
  std::string thread_id;
  for (const auto& line : first) {
    auto v = kelvo_base::parse_json(line);
    if (v.find("id") && v.at("id") == kelvo_base::Json(2)) thread_id = v.at("result").at("thread").at("id").get_string();
  }
  ASSERT_FALSE(thread_id.empty());

  // End of input waits for the running request, not for the turn; the test
  // keeps the input open until turn/completed has been written instead.
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto serving = std::thread([&] { loop_.block_on(run_stdio_app_server(server_, in[0], out[1])); });
  std::string request = R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":")" + thread_id +
                        R"(","prompt":"say hi"}})" "\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string output;
  char buffer[4096];
  // The answer to turn/start and the turn's notifications come in either
  // order: the mock model can finish the turn before the answer is written.
  const std::string answer_start = R"({"jsonrpc":"2.0","id":3,"result":{"turnId":)";
  while (output.find(R"("method":"turn/completed")") == std::string::npos ||
         output.find(answer_start) == std::string::npos) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  serving.join();
  ::close(out[1]);
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_NE(output.find(answer_start), std::string::npos) << output;
  EXPECT_NE(output.find(R"("delta":"hello from kelvo")"), std::string::npos) << output;
}

// An agent backend whose sessions, as they end with the input, publish
// what a backend thread's end would.
class BackendThatPublishesAsItEnds final : public kelvo_app_server::AgentBackendBridge {
 public:
  BackendThatPublishesAsItEnds(std::weak_ptr<kelvo_app_server::AppServer> server,
                               std::vector<kelvo_protocol::JsonRpcNotification> notes)
      : server_(std::move(server)), notes_(std::move(notes)) {}
  kelvo_base::Task<std::optional<kelvo_app_server::MethodOutcome>> handle(
      const kelvo_protocol::JsonRpcRequest&) override {
    co_return std::nullopt;
  }
  kelvo_base::Task<void> shutdown_sessions() override {
    if (auto server = server_.lock()) {
      for (const auto& note : notes_) server->send_notification(note);
    }
    co_return;
  }

 private:
  std::weak_ptr<kelvo_app_server::AppServer> server_;
  std::vector<kelvo_protocol::JsonRpcNotification> notes_;
};

// Whatever is published before the session's end reaches the client, after
// the answers and in order, and only then does the output end.
TEST_F(StdioServerTest, WhatTheEndPublishesIsWrittenBeforeTheOutputEnds) {
  const std::vector<kelvo_protocol::JsonRpcNotification> notes = {
      {"2.0", "turn/completed", kelvo_base::parse_json(R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})")},
      {"2.0", "thread/status/changed", kelvo_base::parse_json(R"({"threadId":"t1","status":{"type":"idle"}})")},
      {"2.0", "thread/closed", kelvo_base::parse_json(R"({"threadId":"t1"})")},
  };
  server_->set_agent_backend(std::make_shared<BackendThatPublishesAsItEnds>(server_, notes));
  auto lines = session(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n");
  ASSERT_EQ(lines.size(), 1 + notes.size());
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":1,"result":)", 0), 0u) << lines[0];
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(lines[1 + i], notification_line(notes[i]));
}

// An answer longer than a piece (a huge thread/read) is made by the output
// writer in pieces: its line is still the codec's bytes, whole, with the
// line that follows it on a line of its own; a short answer is as before.
TEST_F(StdioServerTest, ALongAnswerIsWrittenWholeOnItsOwnLine) {
  std::string text;
  for (int i = 0; text.size() < 600 * 1024; ++i) text += "line " + std::to_string(i) + " \"\u00e9\"\n";
  const kelvo_base::Json results[] = {
      kelvo_base::Json{{"text", "short"}},
      kelvo_base::Json{{"thread", kelvo_base::Json{{"text", text}, {"list", kelvo_base::parse_json("[1.5,null]")}}}},
  };
  for (const kelvo_base::Json& result : results) {
    server_->set_agent_backend(std::make_shared<BackendThatAnswers>(result));
    const auto lines = session(R"({"jsonrpc":"2.0","id":7,"method":"thread/read","params":{}})" "\n"
                               R"({"jsonrpc":"2.0","id":8,"method":"thread/read","params":{}})" "\n");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::int64_t id : {7, 8}) {
      kelvo_protocol::JsonRpcResponse expected;
      expected.id = kelvo_base::Json(id);
      expected.result = result;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kelvo_base::to_json_string(expected)), 1) << id;
    }
  }
}

// A notification's line is written from its fields directly: the bytes must
// stay those of the record's codec (escapes, nesting, empty params).
TEST(StdioNotificationLine, MatchesTheCodec) {
  const kelvo_base::Json nested = kelvo_base::parse_json(
      R"({"item":{"type":"userMessage","text":"a \"quoted\"\n\u0001 é"},"seq":3,"list":[1.5,null,true]})");
  const kelvo_protocol::JsonRpcNotification notes[] = {
      {"2.0", "item/completed", nested},
      {"2.0", "turn/started", kelvo_base::Json::object()},
      {"2.0", "odd \"method\"", kelvo_base::Json()},
  };
  for (const auto& note : notes) EXPECT_EQ(notification_line(note), kelvo_base::to_json_string(note));
}

// A long notification (a shared answer, a long tree) is not made whole in
// the forwarder: the output queue makes it as it writes it, in pieces, and
// the bytes are the codec's, in queue order with the short lines around it.
TEST(StdioNotificationLine, ALongLineIsMadeByTheWriterInPieces) {
  std::string answer;
  for (int i = 0; answer.size() < 600 * 1024; ++i) answer += "line " + std::to_string(i) + " \"é\"\n";
  kelvo_base::Json params = kelvo_base::parse_json(R"({"seq":4,"event":{"item":{"type":"agentMessage","text":null}}})");
  const kelvo_protocol::JsonRpcNotification shared{
      "2.0", "item/completed", params,
      kelvo_protocol::SharedParamsValue{{"event", "item", "text"}, kelvo_base::SharedText(answer)}};
  const kelvo_protocol::JsonRpcNotification tree{"2.0", "item/completed",
                                                 kelvo_base::Json{{"payload", kelvo_base::Json{{"text", answer}}}}};
  const kelvo_protocol::JsonRpcNotification small{"2.0", "turn/started", kelvo_base::Json::object()};
  std::string line;
  EXPECT_TRUE(short_notification_line(small, line));
  EXPECT_EQ(line, notification_line(small));
  std::string expected = line + "\n";
  std::vector<std::size_t> writes;
  std::string written;
  {
    OutputQueue out(-1, [&](int, const iovec* iov, int count) -> ssize_t {
      std::size_t n = 0;
      for (int i = 0; i < count; ++i) {
        written.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        n += iov[i].iov_len;
      }
      writes.push_back(n);
      return static_cast<ssize_t>(n);
    });
    ASSERT_TRUE(out.push(std::move(line)));
    for (const auto* note : {&shared, &tree}) {
      std::string long_line = "left as it was";
      EXPECT_FALSE(short_notification_line(*note, long_line));
      EXPECT_EQ(long_line, "");
      expected += notification_line(*note) + "\nbetween\n";
      ASSERT_TRUE(out.push_made([note](std::string& text, const kelvo_base::detail::JsonSpill& spill) {
        const kelvo_base::detail::JsonSpillScope scope(text, &spill);
        kelvo_protocol::json_append_compact(text, *note);
      }));
      ASSERT_TRUE(out.push("between"));
    }
    EXPECT_EQ(out.finish(), std::nullopt);
  }
  EXPECT_TRUE(written == expected);
  for (std::size_t n : writes) EXPECT_LE(n, 3 * kelvo_base::detail::kJsonSpillPiece);
}

}  // namespace
}  // namespace kelvo::app_server
