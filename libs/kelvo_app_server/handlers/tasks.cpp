// The background-task methods over the server's task runner.
#include <filesystem>
#include <system_error>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

kelvo_base::Task<MethodOutcome> AppServer::handle_tasks_submit(kelvo_protocol::TasksSubmitParams params) {
  auto config = runtime_->config();
  TaskSubmitOptions options;
  options.executor_id = params.executor_id;
  options.input = params.input.value_or(kelvo_base::Json());
  options.thread_id = params.thread_id;
  options.turn_id = params.turn_id;
  if (params.workspace) {
    options.workspace = params.workspace;
  } else if (config.workspace) {
    options.workspace = config.workspace->string();
  } else {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (!ec) options.workspace = here.string();
  }
  if (const auto& destination = config.remote_runner_destination) {
    if (!runtime_->remote_runner_provider_by_id(destination->provider_id)) {
      co_return internal_error("remote runner provider " + kelvo_base::debug_quote(destination->provider_id) +
                               " is not installed");
    }
    options.runner_destination = destination;
  }
  std::optional<JsonRpcError> failure;
  kelvo_api::tasks::TaskHandle handle;
  try {
    handle = co_await tasks_->submit(std::move(options));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_base::Json result = kelvo_base::Json::object();
  result["task"] = kelvo_base::to_json(handle);
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_tasks_list() {
  kelvo_base::Json result = kelvo_base::Json::object();
  result["tasks"] = kelvo_base::to_json(tasks_->list());
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_tasks_get(kelvo_protocol::TasksGetParams params) {
  auto unknown = [&] {
    return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams,
                        "unknown task " + kelvo_base::debug_quote(params.task_id), std::nullopt};
  };
  auto handle = tasks_->get(params.task_id);
  if (!handle) co_return unknown();
  auto logs = tasks_->logs(params.task_id);
  if (!logs) co_return unknown();
  kelvo_protocol::TasksGetResult result;
  result.task = std::move(*handle);
  for (auto& entry : logs->first) result.logs.push_back({entry.stream, std::move(entry.chunk), entry.timestamp});
  result.dropped_bytes = logs->second;
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_tasks_cancel(kelvo_protocol::TasksCancelParams params) {
  std::optional<JsonRpcError> failure;
  bool cancelled = false;
  try {
    cancelled = co_await tasks_->cancel(params.task_id, params.reason);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_base::Json result = kelvo_base::Json::object();
  result["cancelled"] = cancelled;
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_tasks_subscribe() {
  kelvo_base::Json kinds = kelvo_base::Json::array();
  for (const char* kind : {"task.started", "task.output", "task.completed", "task.failed", "task.cancelled"}) {
    kinds.push_back(kelvo_base::Json(kind));
  }
  kelvo_base::Json result = kelvo_base::Json::object();
  result["subscribed"] = true;
  result["event_kinds"] = std::move(kinds);
  co_return MethodOutcome(std::move(result));
}

namespace tasks {
void register_methods(RpcRouter& router) {
  register_typed(router, "tasks/submit", &AppServer::handle_tasks_submit);
  register_no_params(router, "tasks/list", &AppServer::handle_tasks_list);
  register_typed(router, "tasks/get", &AppServer::handle_tasks_get);
  register_typed(router, "tasks/cancel", &AppServer::handle_tasks_cancel);
  register_no_params(router, "tasks/subscribe", &AppServer::handle_tasks_subscribe);
}
}  // namespace tasks

}  // namespace kelvo_app_server
