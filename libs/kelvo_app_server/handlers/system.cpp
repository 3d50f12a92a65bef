// The methods the server answers about itself.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/initialize.hpp"

namespace kelvo_app_server {

kelvo_base::Task<MethodOutcome> AppServer::handle_initialize() {
  auto config = runtime_->config();
  kelvo_protocol::InitializeResult result;
  result.backend = "kelvo";
  result.provider = config.provider;
  result.model = config.model;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) result.cwd = kelvo_base::from_utf8_lossy(cwd.string());
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_node_status() {
  kelvo_protocol::NodeStatusResult result;
  {
    std::lock_guard lock(node_mutex_);
    result.node = node_identity_;
  }
  result.served = result.node.has_value();
  co_return result_of(result);
}

kelvo_base::Task<void> AppServer::settle_event_sinks(std::chrono::milliseconds limit) {
  auto settling = runtime_->settle_event_sinks(limit, kelvo_api::extension::EventSink::AtDeadline::GiveUp);
  (void)co_await std::move(settling);
}

void AppServer::set_node_identity(kelvo_protocol::NodeIdentity identity) {
  std::lock_guard lock(node_mutex_);
  if (!node_identity_) node_identity_ = std::move(identity);
}

kelvo_base::Task<kelvo_protocol::RuntimeDrainResult> AppServer::drain_runtime(
    std::chrono::milliseconds timeout, std::string requested_by,
    kelvo_api::extension::EventSink::AtDeadline unwritten) {
  const auto started = std::chrono::steady_clock::now();
  // Background tasks and their processes stop beside the turns.
  auto tasks = kelvo_base::spawn(tasks_->drain(std::string("app-server shutdown drain"), timeout));
  auto outcome = co_await runtime_->drain_active_turns(timeout);
  (void)co_await tasks.join();
  // The drained turns' last events reach the sinks before the process ends.
  const auto spent = std::chrono::steady_clock::now() - started;
  auto settling =
      runtime_->settle_event_sinks(spent < timeout ? timeout - spent : std::chrono::milliseconds(0), unwritten);
  (void)co_await std::move(settling);
  kelvo_protocol::RuntimeDrainResult result;
  switch (outcome.status) {
    case kelvo_core::runtime::DrainStatus::Clean: result.status = kelvo_protocol::RuntimeDrainStatus::Clean; break;
    case kelvo_core::runtime::DrainStatus::DeadlineExceeded:
      result.status = kelvo_protocol::RuntimeDrainStatus::DeadlineExceeded;
      break;
    case kelvo_core::runtime::DrainStatus::PersistenceFailed:
      result.status = kelvo_protocol::RuntimeDrainStatus::PersistenceFailed;
      break;
  }
  result.interrupted_turn_ids = std::move(outcome.interrupted_turn_ids);
  result.remaining_turn_ids = std::move(outcome.remaining_turn_ids);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  drain_count_.fetch_add(1, std::memory_order_acq_rel);
  drain_duration_ms_total_.fetch_add(static_cast<std::uint64_t>(elapsed.count()), std::memory_order_acq_rel);
  drain_status_counts_[static_cast<std::size_t>(result.status)].fetch_add(1, std::memory_order_acq_rel);
  // Nothing switches the runtime back to accepting turns, so say who did it.
  if (config_.announce_drain) {
    std::fprintf(stderr, "app-server: runtime drained (%s) by %s\n",
                 kelvo_base::to_json_string(result.status).c_str(), requested_by.c_str());
  }
  co_return result;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_runtime_drain(kelvo_protocol::RuntimeDrainParams params) {
  std::uint64_t ms = params.timeout_ms.value_or(config_.shutdown_drain_timeout_ms);
  ms = std::clamp<std::uint64_t>(ms, 1, 45'000);
  // The process goes on: what the sinks hold is theirs to write later.
  co_return result_of(co_await drain_runtime(std::chrono::milliseconds(ms), "a runtime/drain request",
                                             kelvo_api::extension::EventSink::AtDeadline::Keep));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_lifecycle_metrics(kelvo_protocol::LifecycleMetricsParams) {
  kelvo_protocol::LifecycleMetricsResult result;
  result.metrics = runtime_->lifecycle_metrics();
  result.metrics.shutdown_drain_count = drain_count_.load(std::memory_order_acquire);
  result.metrics.clean_shutdown_count = drain_status_counts_[0].load(std::memory_order_acquire);
  result.metrics.deadline_exceeded_count = drain_status_counts_[1].load(std::memory_order_acquire);
  result.metrics.persistence_failed_count = drain_status_counts_[2].load(std::memory_order_acquire);
  result.metrics.shutdown_drain_duration_ms_total = drain_duration_ms_total_.load(std::memory_order_acquire);
  co_return result_of(result);
}

namespace system {
void register_methods(RpcRouter& router) {
  register_no_params(router, "initialize", &AppServer::handle_initialize);
  register_typed(router, "runtime/drain", &AppServer::handle_runtime_drain);
  register_typed(router, "lifecycle/metrics", &AppServer::handle_lifecycle_metrics);
  register_no_params(router, "node/status", &AppServer::handle_node_status);
}
}  // namespace system

}  // namespace kelvo_app_server
