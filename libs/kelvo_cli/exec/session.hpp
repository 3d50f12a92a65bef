// One `kelvo exec` run over an app client: open or resume a thread, start one
// turn, follow its notifications to the end (or Ctrl-C), read the thread once
// more for the final message, and report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/exec/args.hpp"

namespace kelvo::exec {

// What the session needs from the process, replaceable in tests.
struct SessionIo {
  // Gives true when the user interrupts (Ctrl-C), false when the wait is
  // cancelled (its usual end: the turn ended first), throwing nothing;
  // default: SIGINT, SIGTERM or SIGHUP.
  std::function<kelvo_base::Task<bool>()> interrupted;
  // Standard output; default: stdout.
  std::function<void(std::string_view)> write_stdout;
  // Standard error; default: stderr.
  std::function<void(std::string_view)> write_stderr;
  // The working folder; default: the current directory.
  std::function<std::string()> working_folder;
  // How long the turn may wait for the model's first word before plain
  // output says so on standard error (zero: never); default 30 s, or
  // KELVO_EXEC_WAITING_NOTICE_MS.
  std::optional<std::chrono::milliseconds> waiting_notice_after;
};

// How a run that succeeded went.
struct SessionEnd {
  // The turn held messages and raw provider records only (no tool,
  // command or file item).
  bool only_messages = false;
};

// A waiter for SIGINT, SIGTERM or SIGHUP, caught from this call on: each
// call's task completes with true once one has come (at once when one came
// before), with false when it is cancelled first. The default of
// SessionIo::interrupted; the run keeps it past its session, so that nothing
// after the answer holds the process past a stop signal.
std::function<kelvo_base::Task<bool>()> stop_signal_waiter(const kelvo_base::Executor& session);

// Succeeds when the turn succeeded; otherwise throws kelvo_base::Error whose
// message is exactly the turn's failure ("interrupted" after Ctrl-C), after
// the last-message file has been written.
kelvo_base::Task<SessionEnd> run_exec_session(std::shared_ptr<kelvo_app_client::AppClient> client, ExecCli cli,
                                        std::optional<std::string> prompt, std::string model_reference,
                                        SessionIo io = {});

}  // namespace kelvo::exec
