#include "kelvo_ext_cua/transport.hpp"

#include <chrono>
#include <utility>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/uuid.hpp"
#ifdef __APPLE__
#include "kelvo_ext_cua/local_transport.hpp"
#endif

namespace kelvo_ext_cua {

namespace rr = kelvo_api::remote_runner;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr auto kCleanupLimit = std::chrono::seconds(5);

std::string request_hex() {
  std::string uuid = kelvo_base::new_uuid_v4();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += c;
  }
  return hex;
}

Task<void> cancel_later(std::shared_ptr<rr::RemoteRunnerSession> session, std::string command_id) {
  try {
    auto cancelling = kelvo_base::timeout(kCleanupLimit, session->cancel_command(std::move(command_id)));
    (void)co_await std::move(cancelling);
  } catch (...) {
    // The clean-up is best effort; the call has already failed or ended.
  }
}

Task<void> remove_later(std::shared_ptr<rr::RemoteRunnerSession> session, rr::RunnerCommandRequest request) {
  try {
    auto removing = kelvo_base::timeout(kCleanupLimit, session->run_command(std::move(request)));
    (void)co_await std::move(removing);
  } catch (...) {
    // best effort: the command already ran, a leftover file is only clutter
  }
}

// Cancels the launcher in the runner when the call leaves before it returned.
class CommandGuard {
 public:
  CommandGuard(std::string id, std::shared_ptr<rr::RemoteRunnerSession> session)
      : id_(std::move(id)), session_(std::move(session)) {}
  CommandGuard(const CommandGuard&) = delete;
  CommandGuard& operator=(const CommandGuard&) = delete;
  ~CommandGuard() {
    if (!armed_) return;
    if (kelvo_base::Runtime* runtime = kelvo_base::Runtime::current()) {
      try {
        kelvo_base::spawn(*runtime, cancel_later(session_, id_));
      } catch (...) {
        // a destructor must not throw; the command still ends at its own time limit
      }
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::string id_;
  std::shared_ptr<rr::RemoteRunnerSession> session_;
  bool armed_ = true;
};

// Removes the result file (and its temporary twin) whatever the outcome.
class ResultFileGuard {
 public:
  ResultFileGuard(std::string path, std::string hex, std::shared_ptr<rr::RemoteRunnerSession> session)
      : path_(std::move(path)), hex_(std::move(hex)), session_(std::move(session)) {}
  ResultFileGuard(const ResultFileGuard&) = delete;
  ResultFileGuard& operator=(const ResultFileGuard&) = delete;
  ~ResultFileGuard() {
    kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
    if (runtime == nullptr) return;
    rr::RunnerCommandRequest request;
    request.timeout_ms = 5000;
    request.command_id = "cua-clean-" + hex_;
    request.program = "/bin/rm";
    std::string twin = path_.substr(0, path_.size() - 5) + ".tmp";
    request.args = {"-f", "--", path_, std::move(twin)};
    try {
      kelvo_base::spawn(*runtime, remove_later(session_, std::move(request)));
    } catch (...) {
      // a destructor must not throw; the file is only left as clutter
    }
  }

 private:
  std::string path_;
  std::string hex_;
  std::shared_ptr<rr::RemoteRunnerSession> session_;
};

}  // namespace

CuaResponse parse_result_file(const std::string& text) {
  if (text.size() > kMaxResultBytes) throw Error("Cua response exceeds 12 MiB");
  Json document;
  try {
    document = kelvo_base::parse_json(text);
  } catch (const std::exception&) {  // the reader's own error type
    throw Error("invalid Cua result file");
  }
  if (!document.is_object()) throw Error("invalid Cua result file");
  const Json* version = document.find("driver_version");
  if (version == nullptr || !version->is_string() || version->get_string() != kRunnerDriverVersion) {
    throw Error("unsupported Cua driver version; expected " + std::string(kRunnerDriverVersion));
  }
  const Json* status = document.find("is_error");
  if (status == nullptr || !status->is_bool()) throw Error("missing Cua status");
  CuaResponse response;
  response.is_error = status->get_bool();
  Json* observation = document.find("observation");
  if (observation == nullptr) throw Error("missing Cua observation");
  if (!observation->is_object()) throw Error("Cua observation must be an object");
  response.observation = std::move(*observation);
  return response;
}

Task<CuaResponse> RunnerCuaTransport::call(CuaTarget target, std::string tool, Json arguments,
                                           std::uint64_t timeout_ms) const {
  if (target.is_local()) throw Error("runner Cua transport cannot operate the local desktop");
  std::shared_ptr<rr::RemoteRunnerSession> session = target.runner->session();
  const std::string hex = request_hex();
  const std::string command_id = "cua-" + hex;
  const std::string result_path = std::string(kResultFolder) + hex + ".json";
  ResultFileGuard file_guard(result_path, hex, session);
  CommandGuard command_guard(command_id, session);

  rr::RunnerCommandRequest request;
  request.timeout_ms = timeout_ms;
  request.command_id = command_id;
  request.program = program_;
  request.args = {tool, kelvo_base::to_json_string(arguments), result_path};
  // A budget too large for the clock (over a year) waits without a deadline.
  constexpr std::uint64_t kLongestBudgetMs = 365ULL * 24 * 3'600'000;
  const bool bounded = timeout_ms <= kLongestBudgetMs;
  const auto budget = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kLongestBudgetMs)));
  rr::RunnerCommandResult result;
  try {
    auto running = session->run_command(std::move(request));
    if (bounded) {
      auto waiting = kelvo_base::timeout(budget, std::move(running));
      result = co_await std::move(waiting);
    } else {
      result = co_await std::move(running);
    }
  } catch (const kelvo_base::TimeoutError&) {
    throw Error("Cua command timed out; input outcome may be uncertain. Observe before deciding another action.");
  } catch (const Error&) {
    throw Error(
        "Cua runner command failed; input outcome may be uncertain. Check runner lifecycle and observe before "
        "continuing.");
  }
  command_guard.disarm();
  if (result.exit_code != 0) {
    throw Error("Cua launcher failed. Install/recover the pinned driver in this runner; no input retry was attempted.");
  }
  if (result.stdout_text.size() > kMaxEnvelopeBytes) throw Error("invalid Cua launcher envelope");
  Json envelope;
  try {
    envelope = kelvo_base::parse_json(result.stdout_text);
  } catch (const std::exception&) {  // the reader's own error type
    throw Error("invalid Cua launcher envelope");
  }
  const Json* named = envelope.find("result_file");
  if (named == nullptr || !named->is_string() || named->get_string() != result_path) {
    throw Error("Cua returned a foreign result path");
  }
  std::string text;
  try {
    auto reading = kelvo_base::timeout(budget, session->read_file(result_path));  // bounded by the year cap
    text = co_await std::move(reading);
  } catch (const kelvo_base::TimeoutError&) {
    throw Error("Cua result read timed out");
  } catch (const Error&) {
    throw Error("invalid Cua result file");
  }
  co_return parse_result_file(text);
}

#ifdef __APPLE__
Task<CuaResponse> LocalMacosTransport::call(CuaTarget target, std::string tool, Json arguments,
                                            std::uint64_t timeout_ms) const {
  // One transport for the process, so that no call's worker outlives it.
  static const auto* transport = new embedded::EmbeddedCuaTransport(embedded::process_driver);
  return transport->call(std::move(target), std::move(tool), std::move(arguments), timeout_ms);
}
#else
// No driver on this system: refuse at once, reaching nothing.
Task<CuaResponse> LocalMacosTransport::call(CuaTarget target, std::string, Json, std::uint64_t) const {
  if (target.is_local()) throw Error("local-macos requires macOS");
  throw Error("local macOS Cua transport cannot operate a remote runner");
  co_return CuaResponse{};
}
#endif

}  // namespace kelvo_ext_cua
