#include "kelvo_ext_task_process/process_task.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvo_api/processes.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/credential_env.hpp"

namespace kelvo_ext_task_process {

namespace fs = std::filesystem;
namespace ext = kelvo_api::extension;
namespace proc = kelvo_api::processes;
namespace tasks = kelvo_api::tasks;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

struct ProcessTaskInput {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env_overrides;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskInput>) {
  using kelvo_base::field;
  using I = ProcessTaskInput;
  return kelvo_base::record<I>("ProcessTaskInput", field("command", &I::command),
                               field("args", &I::args).with_default(), field("cwd", &I::cwd).skip_if_absent(),
                               field("env_overrides", &I::env_overrides).with_default());
}

constexpr const char* kTermReason = "stop requested (SIGTERM)";
constexpr const char* kKillReason = "stop requested (forced kill after grace)";

using StopRequest = std::optional<std::string>;

// Hands one stop request to the running task; later ones do nothing.
class ChannelProcessStopper final : public proc::ProcessStopper {
 public:
  explicit ChannelProcessStopper(kelvo_base::OneshotSender<StopRequest> sender) : sender_(std::move(sender)) {}
  Task<void> stop(std::optional<std::string> reason) override {
    std::optional<kelvo_base::OneshotSender<StopRequest>> sender;
    {
      std::lock_guard lock(mutex_);
      sender.swap(sender_);
    }
    // The task that owned the process is gone: nothing here can stop it.
    if (sender && !sender->send(std::move(reason))) throw Error("the process task that ran this process has ended");
    co_return;
  }

 private:
  std::mutex mutex_;
  std::optional<kelvo_base::OneshotSender<StopRequest>> sender_;
};

class RemoteCommandStopper final : public proc::ProcessStopper {
 public:
  RemoteCommandStopper(std::string command_id, std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session)
      : command_id_(std::move(command_id)), session_(std::move(session)) {}
  Task<void> stop(std::optional<std::string>) override {
    auto cancelling = session_->cancel_command(command_id_);
    bool cancelled = co_await std::move(cancelling);
    if (!cancelled) throw Error("remote runner did not cancel command " + kelvo_base::debug_quote(command_id_));
  }

 private:
  std::string command_id_;
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session_;
};

// The child, shared with the clean-up that stops it when the task is
// dropped before the child ended.
struct LocalRun {
  kelvo_base::ChildProcess child;
  bool settled = false;  // ended and accounted for: nothing left to stop
};

struct Stopped {
  kelvo_base::ExitStatus status;
  std::string reason;
};

// SIGTERM to the group, the grace period, then SIGKILL and the kill period.
Task<Stopped> stop_local_process(std::shared_ptr<LocalRun> run, StopTimeouts timeouts) {
  int pid = run->child.pid();
  if (pid > 0 && ::kill(-pid, SIGTERM) == 0) {
    try {
      auto waiting = kelvo_base::timeout(timeouts.grace, run->child.wait());
      kelvo_base::ExitStatus status = co_await std::move(waiting);
      co_return Stopped{status, kTermReason};
    } catch (const kelvo_base::TimeoutError&) {
      // still running after the grace period: SIGKILL below
    } catch (Error& error) {
      throw std::move(error.context("wait for SIGTERM-stopped process task"));
    }
  }
  run->child.kill_group();
  try {
    auto waiting = kelvo_base::timeout(timeouts.kill, run->child.wait());
    kelvo_base::ExitStatus status = co_await std::move(waiting);
    co_return Stopped{status, kKillReason};
  } catch (const kelvo_base::TimeoutError&) {
    throw Error("timed out waiting for forced process kill");
  } catch (Error& error) {
    throw std::move(error.context("kill stopped process task"));
  }
}

// The clean-up of a task dropped while its child ran: the same stop, then
// the record marked stopped.
Task<void> stop_abandoned(std::shared_ptr<LocalRun> run, StopTimeouts timeouts,
                          std::shared_ptr<proc::ProcessRegistrySink> registry, std::string process_id) {
  std::string reason = "process task cancelled";
  try {
    auto stopping = stop_local_process(run, timeouts);
    co_await std::move(stopping);
  } catch (const std::exception& error) {
    std::cerr << "kelvo: could not stop abandoned process " << process_id << ": "
              << kelvo_base::error_chain_text(error) << '\n';
  }
  if (registry) {
    try {
      auto marking = registry->mark_process_stopped(process_id, reason);
      co_await std::move(marking);
    } catch (const std::exception& error) {
      std::cerr << "kelvo: could not mark process " << process_id << " stopped: "
                << kelvo_base::error_chain_text(error) << '\n';
    }
  }
}

class AbandonGuard {
 public:
  AbandonGuard(std::shared_ptr<LocalRun> run, StopTimeouts timeouts,
               std::shared_ptr<proc::ProcessRegistrySink> registry, std::string process_id)
      : run_(std::move(run)), timeouts_(timeouts), registry_(std::move(registry)), process_id_(std::move(process_id)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (run_->settled) return;
    kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
    if (runtime == nullptr) return;  // the child's own drop kills its group
    try {
      kelvo_base::spawn(runtime->executor(), stop_abandoned(run_, timeouts_, registry_, process_id_));
    } catch (...) {  // a destructor must not throw; the child's own drop still kills its group
    }
  }

 private:
  std::shared_ptr<LocalRun> run_;
  StopTimeouts timeouts_;
  std::shared_ptr<proc::ProcessRegistrySink> registry_;
  std::string process_id_;
};

// One chunk per line (the last may lack its line feed).
Task<void> stream_pipe(kelvo_base::PipeReader pipe, std::shared_ptr<tasks::TaskOutputWriter> output,
                       proc::TaskOutputStream stream) {
  if (!pipe.is_open()) co_return;
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    auto reading = pipe.read_some(buffer);
    std::size_t n = co_await std::move(reading);
    if (n == 0) break;
    pending.append(buffer.data(), n);
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = kelvo_base::from_utf8_lossy(std::string_view(pending).substr(0, newline + 1));
      pending.erase(0, newline + 1);
      if (output) {
        auto writing = output->write(stream, std::move(line));
        co_await std::move(writing);
      }
    }
  }
  if (!pending.empty() && output) {
    auto writing = output->write(stream, kelvo_base::from_utf8_lossy(pending));
    co_await std::move(writing);
  }
}

bool is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path resolve_cwd(const std::optional<std::string>& workspace_root, const std::optional<std::string>& cwd) {
  std::error_code ec;
  if (!workspace_root) {
    if (cwd) return fs::path(*cwd);
    fs::path here = fs::current_path(ec);
    if (ec) throw std::move(Error(ec.message()).context("resolve current directory"));
    return here;
  }
  fs::path root = fs::canonical(*workspace_root, ec);
  if (ec) throw std::move(Error(ec.message()).context("canonicalize root " + *workspace_root));
  fs::path candidate = !cwd ? root : fs::path(*cwd).is_absolute() ? fs::path(*cwd) : root / *cwd;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) throw std::move(Error(ec.message()).context("canonicalize cwd " + candidate.string()));
  if (!is_under(canonical, root)) {
    throw Error("process task cwd " + canonical.string() + " escapes workspace root " + root.string());
  }
  return canonical;
}

Json payload(const ProcessTaskInput& input, Json cwd) {
  Json out = Json::object();
  out["command"] = Json(input.command);
  kelvo_base::JsonArray args;
  for (const std::string& arg : input.args) args.push_back(Json(arg));
  out["args"] = Json(std::move(args));
  out["cwd"] = std::move(cwd);
  return out;
}

std::vector<std::string> command_line(const ProcessTaskInput& input) {
  std::vector<std::string> command{input.command};
  command.insert(command.end(), input.args.begin(), input.args.end());
  return command;
}

Task<tasks::TaskExecutionResult> execute_remote(tasks::TaskExecutionContext context, ProcessTaskInput input) {
  auto session = context.runner_session;
  if (!session) throw Error("remote process task requires runner session");
  std::string process_id = "remote-" + context.task_id;
  std::vector<std::string> command = command_line(input);
  kelvo_api::remote_runner::RunnerSessionState state = session->state();
  auto registry = context.process_registry;
  if (registry) {
    proc::ProcessDescriptor descriptor;
    descriptor.process_id = process_id;
    descriptor.origin = proc::ProcessOrigin::RemoteRunner;
    descriptor.state = proc::Running{};
    descriptor.command = command;
    descriptor.command_summary = proc::command_summary(command);
    descriptor.cwd = input.cwd;
    descriptor.task_id = context.task_id;
    descriptor.thread_id = context.thread_id;
    descriptor.turn_id = context.turn_id;
    descriptor.runner_destination_id =
        context.runner_destination ? context.runner_destination->id : state.destination_id;
    descriptor.runner_session_id = state.session_id;
    descriptor.stoppable = true;
    descriptor.started_at = descriptor.updated_at = kelvo_base::DateTime::now_utc();
    auto registering =
        registry->register_process(std::move(descriptor), std::make_shared<RemoteCommandStopper>(context.task_id, session));
    co_await std::move(registering);
  }
  kelvo_api::remote_runner::RunnerCommandRequest request;
  request.command_id = context.task_id;
  request.program = input.command;
  request.args = input.args;
  for (const auto& [name, value] : input.env_overrides) request.env.emplace_back(name, value);
  request.cwd = input.cwd;
  kelvo_api::remote_runner::RunnerCommandResult result;
  std::optional<std::string> failure;
  try {
    auto running = session->run_command(std::move(request));
    result = co_await std::move(running);
  } catch (const Error& error) {
    failure = error.what();
    if (!registry) throw;
  }
  if (failure) {
    try {
      auto marking = registry->mark_process_failed(process_id, *failure);
      co_await std::move(marking);
    } catch (const std::exception& error) {
      std::cerr << "kelvo: could not mark process " << process_id << " failed: "
                << kelvo_base::error_chain_text(error) << '\n';
    }
    throw Error(*failure);
  }
  if (context.output && !result.stdout_text.empty()) {
    auto writing = context.output->write(proc::TaskOutputStream::Stdout, result.stdout_text);
    co_await std::move(writing);
  }
  if (context.output && !result.stderr_text.empty()) {
    auto writing = context.output->write(proc::TaskOutputStream::Stderr, result.stderr_text);
    co_await std::move(writing);
  }
  if (registry) {
    try {
      auto marking = registry->mark_process_exited(process_id, result.exit_code);
      co_await std::move(marking);
    } catch (const std::exception& error) {
      std::cerr << "kelvo: could not mark process " << process_id << " exited: "
                << kelvo_base::error_chain_text(error) << '\n';
    }
  }
  Json out = payload(input, Json(input.cwd.value_or(".")));
  out["runner_destination"] = context.runner_destination ? Json(context.runner_destination->id) : Json();
  out["runner_session"] = Json(session->state().session_id);
  out["success"] = Json(result.exit_code == 0);
  co_return tasks::TaskExecutionResult{result.exit_code, std::move(out)};
}

}  // namespace

tasks::TaskSpec ProcessTaskExecutor::spec() const {
  tasks::TaskSpec spec;
  spec.kind = "process";
  spec.description = "Run a background process inside the workspace.";
  spec.input_schema = kelvo_base::parse_json(
      R"({"type":"object","required":["command"],"properties":{"command":{"type":"string"},)"
      R"("args":{"type":"array","items":{"type":"string"}},"cwd":{"type":"string"},)"
      R"("env_overrides":{"type":"object","additionalProperties":{"type":"string"}}},"additionalProperties":false})");
  spec.metadata = Json{{"category", "process"}};
  return spec;
}

namespace {

// The runner hands its lifecycle's stop periods in the context; the
// executor's own stand in for what it leaves out. A day at most, so that a
// misconfigured period cannot keep a stopped task's group alive for good.
StopTimeouts stop_timeouts_for(const tasks::TaskExecutionContext& context, StopTimeouts fallback) {
  constexpr std::chrono::milliseconds kLongest{86'400'000};
  auto period = [&](const std::optional<std::chrono::milliseconds>& given, std::chrono::milliseconds& out) {
    if (given) out = std::clamp(*given, std::chrono::milliseconds::zero(), kLongest);
  };
  period(context.process_grace_timeout, fallback.grace);
  period(context.process_kill_timeout, fallback.kill);
  return fallback;
}

}  // namespace

Task<tasks::TaskExecutionResult> ProcessTaskExecutor::execute(tasks::TaskExecutionContext context, Json input_json) {
  const StopTimeouts timeouts = stop_timeouts_for(context, timeouts_);
  ProcessTaskInput input;
  try {
    input = kelvo_base::from_json<ProcessTaskInput>(input_json);
  } catch (const std::exception& error) {
    throw std::move(Error(error.what()).context("deserialize process task input"));
  }
  if (kelvo_base::trim(input.command).empty()) throw Error("process task command must not be empty");
  if (context.runner_session) {
    auto remote = execute_remote(std::move(context), std::move(input));
    co_return co_await std::move(remote);
  }
  fs::path cwd = resolve_cwd(context.workspace_root, input.cwd);

  kelvo_base::ProcessOptions options;
  options.program = input.command;
  options.args = input.args;
  options.cwd = cwd;
  for (const auto& [name, value] : input.env_overrides) options.env.emplace_back(name, value);
  kelvo_config::credential_env::withhold_from(options);
  auto executor = co_await boost::asio::this_coro::executor;
  auto run = std::make_shared<LocalRun>(LocalRun{[&] {
    try {
      return kelvo_base::ChildProcess::spawn(executor, options);
    } catch (Error& error) {
      throw std::move(error.context("spawn process task " + kelvo_base::debug_quote(input.command)));
    }
  }()});
  std::string process_id = "task-" + context.task_id;
  auto registry = context.process_registry;
  AbandonGuard guard(run, timeouts, registry, process_id);
  auto [stop_tx, stop_rx] = kelvo_base::oneshot<StopRequest>();
  std::optional<kelvo_base::OneshotSender<StopRequest>> kept_sender;
  if (registry) {
    std::vector<std::string> command = command_line(input);
    proc::ProcessDescriptor descriptor;
    descriptor.process_id = process_id;
    descriptor.origin = proc::ProcessOrigin::BackgroundTask;
    descriptor.state = proc::Running{};
    descriptor.command = command;
    descriptor.command_summary = proc::command_summary(command);
    descriptor.cwd = cwd.string();
    descriptor.pid = static_cast<std::uint32_t>(run->child.pid());
    descriptor.task_id = context.task_id;
    descriptor.thread_id = context.thread_id;
    descriptor.turn_id = context.turn_id;
    descriptor.stoppable = true;
    descriptor.started_at = descriptor.updated_at = kelvo_base::DateTime::now_utc();
    auto registering =
        registry->register_process(std::move(descriptor), std::make_shared<ChannelProcessStopper>(std::move(stop_tx)));
    co_await std::move(registering);
  } else {
    kept_sender.emplace(std::move(stop_tx));
  }
  auto out_reader = kelvo_base::spawn(executor, stream_pipe(run->child.take_stdout(), context.output,
                                                            proc::TaskOutputStream::Stdout));
  auto err_reader = kelvo_base::spawn(executor, stream_pipe(run->child.take_stderr(), context.output,
                                                            proc::TaskOutputStream::Stderr));

  kelvo_base::ExitStatus status;
  bool stopped = false;
  {
    // A stop request, or the stopper dropped: stop either way. It mostly
    // loses to the child's exit, so it waits quietly.
    std::variant<kelvo_base::ExitStatus, std::monostate> first;
    try {
      kelvo_base::QuietWait stopping(stop_rx.settled_or_cancelled());
      auto waiting = kelvo_base::select(run->child.wait(), std::move(stopping));
      first = co_await std::move(waiting);
    } catch (Error& error) {
      throw std::move(error.context("wait for process task"));
    }
    if (first.index() == 0) {
      status = std::get<0>(first);
    } else {
      auto stopping = stop_local_process(run, timeouts);
      Stopped result = co_await std::move(stopping);
      status = result.status;
      stopped = true;
      run->settled = true;
      if (registry) {
        auto marking = registry->mark_process_stopped(process_id, result.reason);
        co_await std::move(marking);
      }
    }
  }
  run->settled = true;
  try {
    auto joining = out_reader.join();
    co_await std::move(joining);
  } catch (const kelvo_base::TaskAborted& error) {
    throw std::move(Error(error.what()).context("join stdout reader"));
  }
  try {
    auto joining = err_reader.join();
    co_await std::move(joining);
  } catch (const kelvo_base::TaskAborted& error) {
    throw std::move(Error(error.what()).context("join stderr reader"));
  }
  if (registry && !stopped) {
    try {
      std::optional<std::int32_t> code;
      if (status.code) code = static_cast<std::int32_t>(*status.code);
      auto marking = registry->mark_process_exited(process_id, code);
      co_await std::move(marking);
    } catch (const std::exception& error) {
      std::cerr << "kelvo: could not mark process " << process_id << " exited: "
                << kelvo_base::error_chain_text(error) << '\n';
    }
  }
  Json out = payload(input, Json(cwd.string()));
  out["success"] = Json(status.code == 0);
  std::optional<std::int32_t> exit_code;
  if (status.code) exit_code = static_cast<std::int32_t>(*status.code);
  co_return tasks::TaskExecutionResult{exit_code, std::move(out)};
}

ext::ExtensionManifest ProcessTaskExtension::manifest() const {
  ext::ExtensionManifest manifest = ext::ExtensionManifest::builder("kelvo-ext-task-process", "Process Task Executor",
                                                                    "0.1.0")
                                        .description("Background process task executor")
                                        .provides(ext::ProvidedService{ext::ServiceKind::TaskExecutor, "process"})
                                        .build();
  manifest.required_capabilities.push_back({"process.spawn.shell", std::nullopt});
  return manifest;
}

void ProcessTaskExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.task_executor(std::make_shared<ProcessTaskExecutor>(timeouts_));
}

}  // namespace kelvo_ext_task_process
