// Commands on a remote runner: run once, non-interactively, with a time-out,
// and cancelled in the runner when the wait gives up or the call is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_tools/exec/session.hpp"

namespace kelvo_api::remote_runner {
class RemoteRunnerSession;
}

namespace kelvo_tools {

// Asks the runner to cancel the command when released armed (after a
// time-out, or when the waiting call is dropped). Needs a running
// asynchronous runtime on the releasing thread; without one nothing is sent.
class RemoteCancelOnDrop {
 public:
  RemoteCancelOnDrop(std::string command_id, std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session)
      : command_id_(std::move(command_id)), session_(std::move(session)) {}
  RemoteCancelOnDrop(const RemoteCancelOnDrop&) = delete;
  RemoteCancelOnDrop& operator=(const RemoteCancelOnDrop&) = delete;
  ~RemoteCancelOnDrop();

  void disarm() noexcept { session_.reset(); }
  bool is_armed() const noexcept { return session_ != nullptr; }

 private:
  std::string command_id_;
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session_;
};

struct RemoteExecSpec {
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session;
  std::string call_id;
  std::string shell;
  std::string command;
  bool login = true;
  std::string workdir;
  std::string cwd_text;
  std::optional<std::uint64_t> token_limit;
  std::uint64_t timeout_ms = 600000;
};

kelvo_base::Task<ExecSnapshot> run_remote_exec(RemoteExecSpec spec);

// Standard output, then standard error on a line of its own; trailing white
// space removed; "(no output)" when nothing is left.
std::string aggregate_output(std::string_view out, std::string_view err);

}  // namespace kelvo_tools
