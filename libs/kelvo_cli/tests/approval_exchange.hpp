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

// Over an open connection to a server whose workspace folder is `work` (a
// repository): a snapshot of a new file that asks for approval, then the
// refusal of that approval, each answer awaited at most 20 seconds.
template <typename Ws>
kelvo_base::Task<ApprovalSeen> refuse_an_approval(Ws& ws, std::string work) {
  using kelvo_base::Json;
  std::ofstream(std::filesystem::path(work) / "f.txt") << "x\n";
  ApprovalSeen s;
  auto send = [&](std::string text) -> kelvo_base::Task<void> {
    co_await ws.async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
  };
  // The next message that answers `id`, or the first notification named
  // `method`; the ids of the answers read meanwhile are noted.
  auto until = [&](std::string id, std::string method) -> kelvo_base::Task<Json> {
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto reading = ws.async_read(buffer, boost::asio::use_awaitable);
      co_await kelvo_base::timeout(std::chrono::seconds(20), std::move(reading));
      Json message = kelvo_base::parse_json(boost::beast::buffers_to_string(buffer.data()));
      const Json* got_id = message.find("id");
      const Json* got_method = message.find("method");
      if (got_id && !got_method) s.answered.push_back(kelvo_base::to_json_string(*got_id));
      if (!id.empty() && got_id && kelvo_base::to_json_string(*got_id) == id) co_return message;
      if (id.empty() && got_method && *got_method == Json(method)) co_return message;
    }
  };
  try {
    auto sending = send(R"({"jsonrpc":"2.0","id":1,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                        R"("}],"defaultRootPath":")" + work + R"("}})");
    co_await std::move(sending);
    auto waiting = until("1", "");
    const Json workspace = co_await std::move(waiting);
    const std::string workspace_id = workspace.at("result").at("workspace").at("id").get_string();
    sending = send(R"({"jsonrpc":"2.0","id":2,"method":"thread/set_mode","params":{"mode":"default"}})");
    co_await std::move(sending);
    waiting = until("2", "");
    co_await std::move(waiting);
    sending = send(R"({"jsonrpc":"2.0","id":3,"method":"vcs/snapshot/create","params":{"workspaceId":")" +
                   workspace_id + R"(","message":"snap","paths":["f.txt"]}})");
    co_await std::move(sending);
    waiting = until("", "thread/approvalRequested");
    const Json asked = co_await std::move(waiting);
    sending = send(R"({"jsonrpc":"2.0","id":4,"method":"thread/resolve_approval","params":{"approvalId":")" +
                   asked.at("params").at("approvalId").get_string() + R"(","approved":false}})");
    co_await std::move(sending);
    waiting = until("3", "");
    s.snapshot = co_await std::move(waiting);
    waiting = until("4", "");
    s.resolved = co_await std::move(waiting);
  } catch (const std::exception& e) {
    s.failure = e.what();
  }
  co_return s;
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
