// The process methods: thin reads and stops over the server's process
// registry.
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server {

namespace pr = kelvo_api::processes;

std::vector<pr::ProcessOutput> newest_output(std::vector<pr::ProcessOutput> chunks,
                                             std::optional<std::uint64_t> output_bytes) {
  if (!output_bytes || chunks.empty()) return chunks;
  std::uint64_t sum = 0;
  for (std::size_t i = chunks.size(); i-- > 0;) {
    const std::uint64_t size = chunks[i].chunk.size();
    sum = sum > UINT64_MAX - size ? UINT64_MAX : sum + size;
    if (sum >= *output_bytes) {
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return chunks;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_processes_list(kelvo_protocol::ProcessesListParams params) {
  co_return result_of(kelvo_protocol::ProcessesListResult{processes_->list(params.include_completed)});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_processes_get(kelvo_protocol::ProcessesGetParams params) {
  kelvo_protocol::ProcessesGetResult result;
  result.output = newest_output(processes_->output(params.process_id), params.output_bytes);
  result.process = processes_->get(params.process_id);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_processes_stop(kelvo_protocol::ProcessesStopParams params) {
  std::optional<JsonRpcError> failure;
  kelvo_protocol::ProcessesStopResult result;
  try {
    result.result = co_await processes_->stop(params.process_id, params.reason);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_processes_stop_all(kelvo_protocol::ProcessesStopAllParams params) {
  kelvo_protocol::ProcessesStopAllResult result;
  for (const auto& id : processes_->stoppable_ids()) {
    bool failed = false;
    try {
      result.results.push_back(co_await processes_->stop(id, params.reason));
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) result.results.push_back(pr::ProcessStopResult{id, false, std::nullopt});
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_processes_subscribe() {
  co_return result_of(kelvo_protocol::ProcessesSubscribeResult{
      true,
      {"process.started", "process.output", "process.exited", "process.stopping", "process.stopped", "process.failed"}});
}

namespace processes {
void register_methods(RpcRouter& router) {
  register_typed(router, "command/exec", &AppServer::handle_command_exec);
  register_default(router, "processes/list", &AppServer::handle_processes_list);
  register_typed(router, "processes/get", &AppServer::handle_processes_get);
  register_typed(router, "processes/stop", &AppServer::handle_processes_stop);
  register_default(router, "processes/stopAll", &AppServer::handle_processes_stop_all);
  register_no_params(router, "processes/subscribe", &AppServer::handle_processes_subscribe);
}
}  // namespace processes

}  // namespace kelvo_app_server
