// "thread/set_service_tier": sets or clears the provider service tier that a
// thread's later turns ask for. The tier lives in the thread's stored
// metadata, which every turn reads when it is prepared.
#include <memory>
#include <string>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

namespace {

using kelvo_protocol::ThreadSetServiceTierParams;
using kelvo_protocol::ThreadSetServiceTierResult;

kelvo_base::Task<MethodOutcome> set_thread_service_tier(AppServer& server, ThreadSetServiceTierParams params) {
  std::optional<std::string> tier;
  if (params.service_tier) {
    const auto trimmed = kelvo_base::trim(*params.service_tier);
    if (trimmed.empty()) co_return invalid_params("serviceTier must be non-empty or null");
    tier = std::string(trimmed);
  }
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  const auto& runtime = server.runtime();
  std::optional<JsonRpcError> failure;
  bool known = false;
  try {
    known = (co_await runtime->load_thread_metadata(params.thread_id)).has_value();
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (!known) co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "thread not found: " + params.thread_id, std::nullopt};

  const auto& store = runtime->thread_store();
  if (!store) co_return internal_error("thread service tiers require a thread store");
  std::optional<kelvo_api::thread::ThreadMetadata> stored;
  try {
    // One read-modify-write step, so a concurrent metadata change is not lost.
    auto change = [tier](kelvo_api::thread::ThreadMetadata& metadata) {
      metadata.service_tier = tier;
      metadata.updated_at = kelvo_base::DateTime::now_utc();
    };
    auto modify = store->modify_thread_metadata(params.thread_id, std::move(change));
    stored = co_await std::move(modify);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // Deleted between the check and the write.
  if (!stored) co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "thread not found: " + params.thread_id, std::nullopt};

  co_return result_of(ThreadSetServiceTierResult{std::move(params.thread_id), std::move(tier)});
}

}  // namespace

namespace service_tier {
void register_methods(RpcRouter& router) {
  register_typed_function<ThreadSetServiceTierParams>(router, "thread/set_service_tier", &set_thread_service_tier);
}
}  // namespace service_tier

}  // namespace kelvo_app_server
