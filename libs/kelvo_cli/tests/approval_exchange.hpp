// A request that waits for the user's approval (a version-control change in
// the "default" mode), answered on the same WebSocket connection as the
// request: the exchange any WebSocket face of the server must carry without
// holding the approval's answer behind the request it unblocks; and the
// repository such a change needs.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_cli_test {

// A repository with one (empty) commit in `work`.
inline void make_repository(kelvo_base::Runtime& runtime, const std::filesystem::path& work,
                            const std::filesystem::path& home) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"init", "-q"},
        std::vector<std::string>{"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q",
                                 "--allow-empty", "-m", "start"}}) {
    kelvo_base::ProcessOptions git;
    git.program = "/usr/bin/git";
    git.args = words;
    git.cwd = work.string();
    git.inherit_env = false;
    git.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    const auto ran = runtime.block_on(kelvo_base::run_process(git, std::chrono::seconds(60), ""));
    if (ran.status.code != 0) throw std::runtime_error("git " + words.front() + ": " + ran.stderr_bytes);
  }
}

struct ApprovalSeen {
  std::string failure;
  std::vector<std::string> answered;  // ids in the order their answers came
  kelvo_base::Json snapshot;
  kelvo_base::Json resolved;
  // Seen when the exchange could not start.
  static ApprovalSeen failing(std::string why) {
    ApprovalSeen seen;
    seen.failure = std::move(why);
    return seen;
  }
};

// Reads one connection's messages and notes the ids of the answers among
// them in the order they came.
template <typename Ws>
struct ApprovalReader {
  Ws& ws;
  ApprovalSeen& seen;
  // The next message that answers `id`, or the first notification named
  // `method`, awaited at most 20 seconds.
  kelvo_base::Task<kelvo_base::Json> until(std::string id, std::string method) {
    using kelvo_base::Json;
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto reading = ws.async_read(buffer, boost::asio::use_awaitable);
      co_await kelvo_base::timeout(std::chrono::seconds(20), std::move(reading));
      Json message = kelvo_base::parse_json(boost::beast::buffers_to_string(buffer.data()));
      const Json* got_id = message.find("id");
      const Json* got_method = message.find("method");
      if (got_id && !got_method) seen.answered.push_back(kelvo_base::to_json_string(*got_id));
      if (!id.empty() && got_id && kelvo_base::to_json_string(*got_id) == id) co_return message;
      if (id.empty() && got_method && *got_method == Json(method)) co_return message;
    }
  }
  kelvo_base::Task<void> send(std::string text) {
    co_await ws.async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
  }
  // A snapshot of a new file in `work`, asked as request 3; the approval
  // it waits for (its notification). Requests 1 and 2 set it up.
  kelvo_base::Task<kelvo_base::Json> ask_for_approval(std::string work) {
    std::ofstream(std::filesystem::path(work) / "f.txt") << "x\n";
    auto sending = send(R"({"jsonrpc":"2.0","id":1,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                        R"("}],"defaultRootPath":")" + work + R"("}})");
    co_await std::move(sending);
    auto waiting = until("1", "");
    const kelvo_base::Json workspace = co_await std::move(waiting);
    const std::string workspace_id = workspace.at("result").at("workspace").at("id").get_string();
    sending = send(R"({"jsonrpc":"2.0","id":2,"method":"thread/set_mode","params":{"mode":"default"}})");
    co_await std::move(sending);
    waiting = until("2", "");
    co_await std::move(waiting);
    sending = send(R"({"jsonrpc":"2.0","id":3,"method":"vcs/snapshot/create","params":{"workspaceId":")" +
                   workspace_id + R"(","message":"snap","paths":["f.txt"]}})");
    co_await std::move(sending);
    waiting = until("", "thread/approvalRequested");
    co_return co_await std::move(waiting);
  }
};

// Over an open connection to a server whose workspace folder is `work` (a
// repository): a snapshot of a new file that asks for approval, then the
// refusal of that approval, each answer awaited at most 20 seconds.
template <typename Ws>
kelvo_base::Task<ApprovalSeen> refuse_an_approval(Ws& ws, std::string work) {
  ApprovalSeen s;
  ApprovalReader<Ws> reader{ws, s};
  try {
    auto asking = reader.ask_for_approval(work);
    const kelvo_base::Json asked = co_await std::move(asking);
    auto sending = reader.send(R"({"jsonrpc":"2.0","id":4,"method":"thread/resolve_approval","params":{"approvalId":")" +
                               asked.at("params").at("approvalId").get_string() + R"(","approved":false}})");
    co_await std::move(sending);
    auto waiting = reader.until("3", "");
    s.snapshot = co_await std::move(waiting);
    waiting = reader.until("4", "");
    s.resolved = co_await std::move(waiting);
  } catch (const std::exception& e) {
    s.failure = e.what();
  }
  co_return s;
}

struct FloodSeen {
  std::string failure;
  std::size_t sent = 0;    // requests sent behind the waiting one
  int close_code = 0;      // 0: the connection did not close within 20 seconds
  std::string close_reason;
  std::vector<std::string> answered;
};

// While request 3 waits for its approval, `count` requests whose answers
// each quote a 1 MiB id; then reads until the server closes the connection.
template <typename Ws>
kelvo_base::Task<FloodSeen> flood_behind_an_approval(Ws& ws, std::string work, std::size_t count) {
  FloodSeen f;
  ApprovalSeen s;
  ApprovalReader<Ws> reader{ws, s};
  try {
    auto asking = reader.ask_for_approval(work);
    co_await std::move(asking);
    for (; f.sent < count; ++f.sent) {
      std::string id = std::to_string(f.sent) + std::string(std::size_t{1} << 20, 'x');
      auto sending = reader.send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"no/such/method","params":{}})");
      co_await std::move(sending);
    }
  } catch (const std::exception& e) {
    // a server that closed while the requests went out shows it below
    if (f.sent == 0) f.failure = e.what();
  }
  try {
    for (;;) {
      auto waiting = reader.until("(never)", "");
      co_await std::move(waiting);
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::beast::websocket::error::closed) {
      f.close_code = static_cast<int>(ws.reason().code);
      f.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    }
  } catch (const std::exception&) {
    // no close within the time: close_code stays 0
  }
  for (const std::string& id : s.answered) f.answered.push_back(id.substr(0, 8));
  co_return f;
}

// Both answered, in the order of their requests, the snapshot refused.
inline void expect_refused_in_order(const ApprovalSeen& seen) {
  using kelvo_base::Json;
  EXPECT_EQ(seen.failure, "") << "answers: " << seen.answered.size();
  EXPECT_EQ(seen.answered, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(kelvo_base::to_json_string(seen.resolved.find("result") ? *seen.resolved.find("result") : Json()),
            R"({"resolved":true})");
  const Json* refused = seen.snapshot.find("error");
  ASSERT_NE(refused, nullptr) << kelvo_base::to_json_string(seen.snapshot);
  EXPECT_EQ(refused->at("message"), Json("vcs/snapshot/create approval denied"));
}

}  // namespace kelvo_cli_test
