// Code reviews: start one (waiting for its findings, or detached), publish
// the findings of a finished review through a review publisher, and list
// the publishers.
#include "kelvo_api/events/domain_events_reviews.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/thread_operations.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/review/runs.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

namespace rv = kelvo_api::review;
using kelvo_api::events::EventKind;

kelvo_base::Task<std::variant<std::string, JsonRpcError>> AppServer::review_workspace(std::string thread_id) {
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  try {
    metadata = co_await runtime_->load_thread_metadata(thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (metadata) co_return metadata->workspace;
  // A thread this server holds but the store does not (an ephemeral one).
  if (auto cached = cached_thread(thread_id)) co_return cached->cwd;
  co_return invalid_params_error("thread " + thread_id + " was not found");
}

kelvo_base::Task<MethodOutcome> AppServer::handle_review_start(kelvo_protocol::ReviewStartParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  if (params.publish && params.delivery == kelvo_protocol::ReviewDelivery::Detached) {
    co_return invalid_params_error(
        "publish requires inline delivery; detached callers should call review/publish when review/completed "
        "arrives");
  }
  auto workspace = co_await review_workspace(params.thread_id);
  if (auto* error = std::get_if<JsonRpcError>(&workspace)) co_return std::move(*error);

  std::optional<JsonRpcError> failure;
  std::optional<kelvo_core::review::StartedReview> started;
  try {
    kelvo_core::review::StartReviewRequest request;
    request.thread_id = params.thread_id;
    request.workspace = std::get<std::string>(workspace);
    request.target = params.target;
    started.emplace(co_await runtime_->begin_review(std::move(request)));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  kelvo_protocol::ReviewStartResult result;
  result.turn_id = started->review_turn_id;
  result.review_id = started->review_id;
  result.review_thread_id = started->review_thread_id;
  if (params.delivery == kelvo_protocol::ReviewDelivery::Detached) {
    runtime_->start_review(std::move(*started));
    co_return result_of(result);
  }
  // The runtime follows the turn, echoes the findings into the parent,
  // remembers the review and announces its end (or its failure).
  try {
    auto completion = co_await runtime_->run_review(std::move(*started));
    result.output = std::move(completion.output);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (params.publish) {
    std::optional<std::string> no_publisher;
    std::optional<std::vector<std::uint64_t>> all_findings;
    auto published = co_await publish_review(result.review_id, std::move(no_publisher), std::move(all_findings),
                                             *params.publish, false);
    if (auto* error = std::get_if<JsonRpcError>(&published)) co_return std::move(*error);
    result.published = std::move(std::get<0>(published));
  }
  co_return result_of(result);
}

kelvo_base::Task<std::variant<rv::ReviewPublishResult, JsonRpcError>> AppServer::publish_review(
    std::string review_id, std::optional<std::string> publisher_id,
    std::optional<std::vector<std::uint64_t>> finding_indexes, rv::ReviewDestination destination, bool dry_run) {
  std::optional<kelvo_core::review::ReviewRecord> record;
  auto records = co_await runtime_->review_records();
  for (auto& candidate : records) {
    if (candidate.review_id == review_id) record = std::move(candidate);
  }
  if (!record) {
    co_return invalid_params_error("review " + review_id +
                                   " is not in this session's history; re-run the review before publishing");
  }
  auto config = co_await runtime_->review_config();
  const auto& publishers = runtime_->registry().services().review_publishers;
  auto find = [&](const std::string& id) -> std::shared_ptr<rv::ReviewPublisher> {
    for (const auto& publisher : publishers) {
      if (publisher->descriptor().id == id) return publisher;
    }
    return nullptr;
  };
  std::string requested(kelvo_base::trim(publisher_id ? *publisher_id : destination.publisher_id.value_or("")));
  std::shared_ptr<rv::ReviewPublisher> publisher;
  auto not_installed = [&](const std::string& id) {
    return invalid_params_error("review publisher '" + id + "' is not installed; available publishers: " +
                                kelvo_core::review::publisher_ids(publishers));
  };
  if (!requested.empty()) {
    publisher = find(requested);
    if (!publisher) co_return not_installed(requested);
  } else if (auto configured = kelvo_core::review::configured_default_publisher(config)) {
    publisher = find(*configured);
    if (!publisher) co_return not_installed(*configured);
  } else if (publishers.size() == 1) {
    publisher = publishers.front();
  } else if (publishers.size() > 1) {
    co_return invalid_params_error("several review publishers are installed (" +
                                   kelvo_core::review::publisher_ids(publishers) +
                                   "); pass publisherId or set [review].default_publisher");
  } else {
    co_return invalid_params_error(
        "no review publisher is installed; add a review publisher extension before publishing findings");
  }
  const std::size_t findings = record->output.findings.size();
  if (finding_indexes) {
    for (auto index : *finding_indexes) {
      if (index >= findings) {
        co_return invalid_params_error("finding index " + std::to_string(index) +
                                       " is out of range; the review produced " + std::to_string(findings) +
                                       " findings");
      }
    }
  }
  auto lookup = review_workspace(record->parent_thread_id);
  auto workspace = co_await std::move(lookup);
  if (auto* error = std::get_if<JsonRpcError>(&workspace)) co_return std::move(*error);
  rv::ReviewPublishRequest request;
  request.workspace = std::move(std::get<std::string>(workspace));
  request.review_id = record->review_id;
  request.thread_id = record->parent_thread_id;
  request.review_thread_id = record->review_thread_id;
  request.turn_id = record->review_turn_id;
  request.target = record->request.target;
  request.output = record->output;
  request.finding_indexes = std::move(finding_indexes);
  request.destination = std::move(destination);
  request.dry_run = dry_run;
  std::optional<JsonRpcError> failure;
  rv::ReviewPublishResult result;
  try {
    result = co_await publisher->publish(std::move(request));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_api::events::domain_events::ReviewPublished published;
  published.thread_id = record->parent_thread_id;
  published.review_id = record->review_id;
  published.publisher_id = result.publisher_id;
  published.url = result.url;
  published.published_findings = result.published_findings;
  published.skipped = result.skipped;
  published.dry_run = dry_run;
  published.timestamp = kelvo_base::DateTime::now_utc();
  auto event = thread_operations::event_from(EventKind::ReviewPublished, published);
  (void)co_await runtime_->emit(std::move(event));
  co_return result;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_review_publish(kelvo_protocol::ReviewPublishParams params) {
  rv::ReviewDestination destination = params.destination.value_or(rv::ReviewDestination{});
  auto published = co_await publish_review(params.review_id, params.publisher_id, params.finding_indexes,
                                           std::move(destination), params.dry_run);
  if (auto* error = std::get_if<JsonRpcError>(&published)) co_return std::move(*error);
  co_return result_of(std::get<0>(published));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_review_publishers_list() {
  kelvo_protocol::ReviewPublishersListResult result;
  for (const auto& publisher : runtime_->registry().services().review_publishers) {
    result.publishers.push_back(publisher->descriptor());
  }
  co_return result_of(result);
}

namespace reviews {
void register_methods(RpcRouter& router) {
  register_typed(router, "review/start", &AppServer::handle_review_start);
  register_typed(router, "review/publish", &AppServer::handle_review_publish);
  register_no_params(router, "review/publishers/list", &AppServer::handle_review_publishers_list);
}
}  // namespace reviews

}  // namespace kelvo_app_server
