// A thread's derived work: its context artifacts (paged reads over the
// runtime's artifact store), its goal, and its plan reviews (rebuilt from
// the thread's event log on every request).
#include <algorithm>
#include <functional>

#include "kelvo_api/events/workspace_events_changes.hpp"
#include "kelvo_api/events/workspace_events_plan_reviews.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/thread_operations.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/prompts.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

namespace art = kelvo_api::artifacts;
namespace goals = kelvo_api::goals;
namespace plan = kelvo_api::plan_review;
namespace we = kelvo_api::events::workspace_events;
using kelvo_api::events::EventKind;

namespace {

// Serves a thread's artifacts, goal and plan reviews. Artifact requests check their ids, run the
// store call on the blocking pool and turn the outcome into a result or an error. Goal requests go
// through the goal controller and then steer the running turn, or let an idle thread continue, so
// that its work follows the change. A plan review has no stored copy here: find_plan_review
// replays the thread's events, and a change is made by emitting another event, which the next
// replay picks up.
constexpr std::uint64_t kMaxArtifactPage = 200;

// Brings a requested page size into 1 to 200: absent gives 200, 0 gives 1, 50 stays 50 and 500
// gives 200.
std::uint64_t clamped_page(std::optional<std::uint64_t> requested) {
  return std::clamp<std::uint64_t>(requested.value_or(kMaxArtifactPage), 1, kMaxArtifactPage);
}

// Artifact ids and thread ids name folders of the artifact store: the same
// folder-name rules as saved thread ids, checked before the store is asked.
std::optional<JsonRpcError> check_artifact_path_id(const std::string& id, std::string_view what) {
  // Refuses an empty id, one with blanks at either end, and path or wildcard characters. The
  // leading-dot rule also covers "." and "..", which would name the store's own folder or its
  // parent; "a/b" fails on the separator.
  bool ok = !id.empty() && kelvo_base::trim(id) == id && id.front() != '.' &&
            id.find_first_of("*:/?\\") == std::string::npos;
  // Walks the id one UTF-8 character at a time, since pos moves by the decoded length. Malformed
  // bytes, control characters below 32 and 127 clear ok, which ends the loop.
  for (std::size_t pos = 0; ok && pos < id.size();) {
    auto ch = kelvo_base::decode_utf8(id, pos);
    if (!ch.valid || ch.value < 32 || ch.value == 127) ok = false;
    pos += ch.length;
  }
  if (ok) return std::nullopt;
  // The message says which kind of id was wrong but does not repeat the value.
  return invalid_params_error("invalid " + std::string(what));
}

// A null artifact_id means the request names only a thread, as a listing does. The thread id is
// checked first, so with two bad ids the client hears about the thread.
std::optional<JsonRpcError> check_artifact_ids(const std::string& thread_id, const std::string* artifact_id) {
  if (auto error = check_artifact_path_id(thread_id, "thread id")) return error;
  if (artifact_id) return check_artifact_path_id(*artifact_id, "artifact id");
  return std::nullopt;
}

// Runs a store operation on the blocking pool; its failure as -32000.
template <class T>
kelvo_base::Task<std::variant<T, JsonRpcError>> on_store(std::function<T()> work) {
  std::optional<JsonRpcError> failure;
  // Held as an optional so that T needs no default constructor. It is set whenever failure is
  // empty, which is why it can be dereferenced at the end.
  std::optional<T> value;
  try {
    // An exception thrown by the work comes out of this await and is caught here, so callers only
    // have to look at the variant.
    value = co_await kelvo_base::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return std::move(*value);
}

// "unknown plan review \"<id>\"", the id escaped as a JSON string would be.
JsonRpcError unknown_plan_review(const std::string& review_id) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams,
                      "unknown plan review " + kelvo_base::to_json_string(kelvo_base::Json(review_id)), std::nullopt};
}

// Decodes an event's payload as T by way of its JSON. An empty result tells the replay in
// find_plan_review to skip the event, so one unreadable record does not fail the whole request.
template <class T>
std::optional<T> payload_as(const kelvo_api::events::EventEnvelope& envelope) {
  try {
    return kelvo_base::from_json<T>(envelope.event.payload_json());
  } catch (const std::exception&) {
    return std::nullopt;  // a record this build cannot read changes nothing
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Artifacts

kelvo_base::Task<MethodOutcome> AppServer::handle_artifact_list(kelvo_protocol::ArtifactListParams params) {
  if (auto error = check_artifact_ids(params.thread_id, nullptr)) co_return std::move(*error);
  auto access = runtime_->context_artifact_access();
  // The job runs on another thread, so it captures the access handle and the id by value and
  // refers to nothing in the coroutine's frame.
  std::function<std::vector<art::ContextArtifact>()> work = [access, thread_id = params.thread_id] {
    return access->list_artifacts(thread_id);
  };
  auto listed = co_await on_store(std::move(work));
  if (auto* error = std::get_if<JsonRpcError>(&listed)) co_return std::move(*error);
  // Capped at 200 but, unlike clamped_page, not raised to 1: a limit of 0 gives an empty list.
  const std::uint64_t limit = std::min(params.limit.value_or(kMaxArtifactPage), kMaxArtifactPage);
  kelvo_protocol::ArtifactListResult result;
  for (const auto& artifact : std::get<0>(listed)) {
    // Filtering comes before the limit, so the limit counts matches only. With kind A, limit 2 and
    // stored kinds A, B, A, A, the first and third artifacts are returned, in the store's order.
    if (params.kind && artifact.kind != *params.kind) continue;
    if (result.artifacts.size() >= limit) break;
    result.artifacts.push_back(artifact.descriptor());
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_artifact_read(kelvo_protocol::ArtifactReadParams params) {
  if (auto error = check_artifact_ids(params.thread_id, &params.artifact_id)) co_return std::move(*error);
  auto access = runtime_->context_artifact_access();
  std::function<art::ArtifactReadPage()> work = [access, params] {
    return access->read_artifact(params.thread_id, params.artifact_id, params.start_line.value_or(1),
                                 clamped_page(params.limit));
  };
  auto page = co_await on_store(std::move(work));
  if (auto* error = std::get_if<JsonRpcError>(&page)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::ArtifactReadResult{std::move(std::get<0>(page))});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_artifact_grep(kelvo_protocol::ArtifactGrepParams params) {
  if (auto error = check_artifact_ids(params.thread_id, &params.artifact_id)) co_return std::move(*error);
  auto access = runtime_->context_artifact_access();
  std::function<art::ArtifactGrepPage()> work = [access, params] {
    // The offset defaults to 0, where read counts its lines from 1. The query is handed to the
    // store unchanged.
    return access->grep_artifact(params.thread_id, params.artifact_id, params.query, params.offset.value_or(0),
                                 clamped_page(params.limit));
  };
  auto page = co_await on_store(std::move(work));
  if (auto* error = std::get_if<JsonRpcError>(&page)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::ArtifactGrepResult{std::move(std::get<0>(page))});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_artifact_tail(kelvo_protocol::ArtifactTailParams params) {
  if (auto error = check_artifact_ids(params.thread_id, &params.artifact_id)) co_return std::move(*error);
  auto access = runtime_->context_artifact_access();
  std::function<art::ArtifactTailPage()> work = [access, params] {
    // The number of lines follows the same range as a page: 200 when absent, and between 1 and 200
    // otherwise.
    return access->tail_artifact(params.thread_id, params.artifact_id, clamped_page(params.lines));
  };
  auto page = co_await on_store(std::move(work));
  if (auto* error = std::get_if<JsonRpcError>(&page)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::ArtifactTailResult{std::move(std::get<0>(page))});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_artifact_delete(kelvo_protocol::ArtifactDeleteParams params) {
  if (auto error = check_artifact_ids(params.thread_id, &params.artifact_id)) co_return std::move(*error);
  auto access = runtime_->context_artifact_access();
  // The file-backed store refuses an unknown id instead of answering false;
  // deleting what is not there is no error here.
  std::function<bool()> work = [access, params] {
    // The lookup and the deletion share one blocking job, so the request makes a single trip to
    // the pool.
    auto listed = access->list_artifacts(params.thread_id);
    bool known = std::any_of(listed.begin(), listed.end(),
                             [&](const art::ContextArtifact& artifact) { return artifact.id == params.artifact_id; });
    // For an id that is not listed, the && stops before the store's delete is called and the job
    // yields false.
    return known && access->delete_artifact(params.thread_id, params.artifact_id);
  };
  auto deleted = co_await on_store(std::move(work));
  if (auto* error = std::get_if<JsonRpcError>(&deleted)) co_return std::move(*error);
  // The event is sent only for a real deletion. An unknown id is answered with false and announces
  // nothing.
  if (std::get<0>(deleted)) {
    auto event = thread_operations::event_from(
        EventKind::ContextArtifactDeleted,
        we::ContextArtifactDeleted{params.thread_id, params.artifact_id, kelvo_base::DateTime::now_utc()});
    (void)co_await runtime_->emit(std::move(event));
  }
  co_return result_of(kelvo_protocol::ArtifactDeleteResult{std::get<0>(deleted)});
}

// ---------------------------------------------------------------------------
// Goals

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_goal_get(kelvo_protocol::ThreadGoalGetParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  kelvo_protocol::ThreadGoalGetResult result;
  try {
    auto controller = runtime_->goal_controller();
    // Without a controller the goal stays empty and the request still succeeds. Setting a goal is
    // stricter and answers with an error in that case.
    if (controller) result.goal = co_await controller->get_thread_goal(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_goal_set(kelvo_protocol::ThreadGoalSetParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto controller = runtime_->goal_controller();
  // A goal that cannot be kept must not look accepted, so a missing controller is an error here,
  // while get and clear treat it as having no goal.
  if (!controller) co_return internal_error("thread goals need a thread store");
  std::optional<JsonRpcError> failure;
  std::optional<goals::ThreadGoal> before;
  std::optional<goals::ThreadGoal> after;
  try {
    // Has to be read before the set below: apply_goal_set_effects compares the two goals to tell a
    // new objective from a resumed one.
    before = co_await controller->get_thread_goal(params.thread_id);
    goals::ThreadGoalSetRequest request;
    request.objective = params.objective;
    request.status = params.status;
    // The budget is an optional inside an optional. With the outer one absent the request leaves
    // the budget alone; present but empty asks for its removal; a value such as 5000 becomes
    // SetTokenBudget{5000}.
    if (params.token_budget && *params.token_budget) {
      request.token_budget = goals::SetTokenBudget{**params.token_budget};
    } else if (params.token_budget) {
      request.token_budget = goals::RemoveTokenBudget{};
    }
    after = co_await controller->set_thread_goal(params.thread_id, std::move(request));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // Kept apart from the first try because the goal is already stored by now. An error from here
  // reports that steering or continuing the thread failed, not that the goal was refused.
  try {
    if (after) co_await apply_goal_set_effects(params.thread_id, before, *after);
  } catch (const std::exception& e) {
    failure = internal_error(e);  // the goal stays set
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::ThreadGoalSetResult{after});
}

kelvo_base::Task<void> AppServer::apply_goal_set_effects(std::string thread_id, std::optional<goals::ThreadGoal> before,
                                                         goals::ThreadGoal after) {
  using goals::ThreadGoalStatus;
  // Looked up once, so the decisions below all rest on the same turn.
  auto active_turn = runtime_->active_turn_for_thread(thread_id);
  // A goal that is not active must not be worked on: a running turn is told to stop, and with no
  // running turn there is nothing to do. An idle thread is not woken for this.
  if (after.status != ThreadGoalStatus::Active) {
    if (!active_turn) co_return;
    // Reaching the budget limit has its own prompt, built from the goal. Any other inactive status
    // is simply named in the message.
    std::string message =
        after.status == ThreadGoalStatus::BudgetLimited
            ? kelvo_core::goals::prompts::budget_limit_prompt(after)
            : "The user set the goal status to " + std::string(kelvo_base::enum_name(after.status)) +
                  ". Stop autonomous goal work and report this status.";
    co_await runtime_->steer_turn(thread_id, *active_turn, std::move(message), {});
    co_return;
  }
  // A first goal counts as a changed objective, since there is nothing to compare it with.
  const bool objective_changed = !before || before->objective != after.objective;
  const bool already_active = before && before->status == ThreadGoalStatus::Active;
  // A running turn is steered only when something it should know has changed. Setting the same
  // objective on a goal that was already active sends no message and goes on to the idle check
  // below.
  if ((objective_changed || !already_active) && active_turn) {
    // A changed objective takes precedence over a resume. If a paused goal gets new text and
    // becomes active in one request, the turn receives only the objective prompt.
    std::string message = objective_changed
                              ? kelvo_core::goals::prompts::objective_updated_prompt(after)
                              : "The user resumed the goal. The earlier pause request is revoked. Start a fresh "
                                "blocked audit and continue pursuing the full objective.\n\n" +
                                    kelvo_core::goals::prompts::continuation_prompt(after);
    co_await runtime_->steer_turn(thread_id, *active_turn, std::move(message), {});
    co_return;
  }
  (void)co_await runtime_->continue_active_goal_if_idle(thread_id);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_goal_clear(kelvo_protocol::ThreadGoalClearParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  bool cleared = false;
  try {
    // Without a controller cleared stays false, and the client is told that nothing was cleared.
    if (auto controller = runtime_->goal_controller()) cleared = co_await controller->clear_thread_goal(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // A turn is interrupted with the stop message only if there was a goal to clear.
  if (cleared) {
    if (auto turn = runtime_->active_turn_for_thread(params.thread_id)) {
      try {
        co_await runtime_->steer_turn(params.thread_id, *turn,
                                      "The user cleared the thread goal. Stop autonomous goal work; respond to any "
                                      "remaining explicit user instructions.",
                                      {});
      } catch (const std::exception&) {
        // The turn may have ended meanwhile; the goal is cleared either way.
      }
    }
  }
  co_return result_of(kelvo_protocol::ThreadGoalClearResult{cleared});
}

// ---------------------------------------------------------------------------
// Plan reviews

kelvo_base::Task<std::variant<std::optional<plan::PlanReview>, JsonRpcError>> AppServer::find_plan_review(
    std::string thread_id, std::string review_id) {
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  try {
    // The whole thread is loaded each time, so the review reflects the events recorded up to this
    // moment.
    snapshot = co_await runtime_->load_thread(thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  std::optional<plan::PlanReview> review;
  // An unknown thread gives an empty review rather than an error, so callers cannot tell it from
  // an unknown review id.
  if (!snapshot) co_return review;
  // Events are applied in log order, and the last one to touch a field wins. For example, created,
  // approved, rewritten ends as Rewritten, and a further approval makes it Approved again.
  for (const auto& envelope : snapshot->events) {
    switch (envelope.event.variant()) {
      case EventKind::PlanReviewCreated:
        // Takes over the review as it was created. The other cases need this to have happened
        // first: they require review to be set and skip the event otherwise.
        if (auto e = payload_as<we::PlanReviewCreated>(envelope); e && e->review.id == review_id) review = e->review;
        break;
      case EventKind::PlanReviewStatusChanged:
        if (auto e = payload_as<we::PlanReviewStatusChanged>(envelope); e && review && e->review_id == review_id) {
          // A status change brings its own status value, while the rewrite, approve and reject
          // events imply theirs.
          review->status = e->status;
          review->updated_at = e->timestamp;
        }
        break;
      case EventKind::PlanReviewCommentAdded:
        if (auto e = payload_as<we::PlanReviewCommentAdded>(envelope); e && review && e->review_id == review_id) {
          // Comments add up in log order and leave the status as it was.
          review->comments.push_back(e->comment);
          review->updated_at = e->timestamp;
        }
        break;
      case EventKind::PlanReviewRewritten:
        if (auto e = payload_as<we::PlanReviewRewritten>(envelope); e && review && e->review_id == review_id) {
          // The replacement becomes the current text, while the rewrite itself is added to the
          // history. Setting the status to Rewritten also overrides an earlier approval or
          // rejection, which applied to the old text.
          review->markdown = e->rewrite.replacement_markdown;
          review->rewrites.push_back(e->rewrite);
          review->status = plan::PlanReviewStatus::Rewritten;
          review->updated_at = e->timestamp;
        }
        break;
      case EventKind::PlanReviewApproved:
        if (auto e = payload_as<we::PlanReviewApproved>(envelope); e && review && e->review_id == review_id) {
          review->status = plan::PlanReviewStatus::Approved;
          review->updated_at = e->timestamp;
        }
        break;
      case EventKind::PlanReviewRejected:
        if (auto e = payload_as<we::PlanReviewRejected>(envelope); e && review && e->review_id == review_id) {
          // The review takes only the status and the time from a rejection; the reason stays in
          // the event.
          review->status = plan::PlanReviewStatus::Rejected;
          review->updated_at = e->timestamp;
        }
        break;
      default:
        break;
    }
  }
  co_return review;
}

namespace {

// The review, or the answer to give instead.
using FoundReview = std::variant<plan::PlanReview, JsonRpcError>;

// Folds the two ways of having no review into one error: a failed load passes through unchanged,
// and an empty result becomes the unknown-review error. The handlers that change a review call
// this, so no event is emitted for an id the thread does not have.
FoundReview require_review(std::variant<std::optional<plan::PlanReview>, JsonRpcError> found,
                           const std::string& review_id) {
  if (auto* error = std::get_if<JsonRpcError>(&found)) return std::move(*error);
  auto& review = std::get<0>(found);
  if (!review) return unknown_plan_review(review_id);
  return std::move(*review);
}

}  // namespace

kelvo_base::Task<MethodOutcome> AppServer::handle_plan_review_read(kelvo_protocol::PlanReviewReadParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto found = co_await find_plan_review(params.thread_id, params.review_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  // Does not go through require_review: an unknown id is answered with an empty review, not with
  // an error.
  co_return result_of(kelvo_protocol::PlanReviewReadResult{std::move(std::get<0>(found))});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_plan_review_approve(kelvo_protocol::PlanReviewApproveParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto found = require_review(co_await find_plan_review(params.thread_id, params.review_id), params.review_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  const auto& review = std::get<0>(found);
  // The event is the approval itself. The local review is not modified; its turn id ties the event
  // to the turn the review belongs to.
  auto event = thread_operations::event_from(
      EventKind::PlanReviewApproved,
      we::PlanReviewApproved{params.thread_id, review.turn_id, params.review_id, kelvo_base::DateTime::now_utc()});
  (void)co_await runtime_->emit(std::move(event));
  kelvo_base::Json result = kelvo_base::Json::object();
  result["approved"] = true;
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_plan_review_reject(kelvo_protocol::PlanReviewRejectParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto found = require_review(co_await find_plan_review(params.thread_id, params.review_id), params.review_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  const auto& review = std::get<0>(found);
  // Works like an approval, but the event also carries the client's reason. No running turn is
  // steered, unlike for comments and rewrites.
  auto event = thread_operations::event_from(
      EventKind::PlanReviewRejected, we::PlanReviewRejected{params.thread_id, review.turn_id, params.review_id,
                                                            params.reason, kelvo_base::DateTime::now_utc()});
  (void)co_await runtime_->emit(std::move(event));
  kelvo_base::Json result = kelvo_base::Json::object();
  result["rejected"] = true;
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_plan_review_comment(kelvo_protocol::PlanReviewCommentParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto found = require_review(co_await find_plan_review(params.thread_id, params.review_id), params.review_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  const auto& review = std::get<0>(found);
  // One timestamp serves both the comment and its event, so after a replay updated_at equals the
  // time of the newest comment.
  auto now = kelvo_base::DateTime::now_utc();
  plan::PlanComment comment{kelvo_base::new_uuid_v4(), params.review_id, params.anchor, params.body, now};
  // The event gets a copy of the comment, because the original is returned to the client at the
  // end.
  auto event = thread_operations::event_from(
      EventKind::PlanReviewCommentAdded,
      we::PlanReviewCommentAdded{params.thread_id, review.turn_id, params.review_id, comment, now});
  (void)co_await runtime_->emit(std::move(event));
  // Comes after the emit, so the comment is already recorded when the turn hears of it. With no
  // running turn the event is all that happens.
  co_await steer_if_running(params.thread_id, "Plan review comment: " + params.body);
  co_return result_of(kelvo_protocol::PlanReviewCommentResult{std::move(comment)});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_plan_review_rewrite(kelvo_protocol::PlanReviewRewriteParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto found = require_review(co_await find_plan_review(params.thread_id, params.review_id), params.review_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  const auto& review = std::get<0>(found);
  auto now = kelvo_base::DateTime::now_utc();
  // The new id lets the client match its answer with the rewrite that later appears in the
  // review's history.
  plan::PlanRewrite rewrite{kelvo_base::new_uuid_v4(), params.review_id, params.replacement_markdown, now};
  auto event = thread_operations::event_from(
      EventKind::PlanReviewRewritten,
      we::PlanReviewRewritten{params.thread_id, review.turn_id, params.review_id, rewrite, now});
  (void)co_await runtime_->emit(std::move(event));
  // The turn is given the full replacement text, so it need not read the review to learn what
  // changed.
  co_await steer_if_running(params.thread_id, "Plan rewrite requested:\n" + params.replacement_markdown);
  co_return result_of(kelvo_protocol::PlanReviewRewriteResult{std::move(rewrite)});
}

// Passes a message to the thread's current turn, if it has one; otherwise the message is dropped,
// not queued. The strings are taken by value because the coroutine may suspend after the caller's
// temporaries are gone.
kelvo_base::Task<void> AppServer::steer_if_running(std::string thread_id, std::string message) {
  auto turn = runtime_->active_turn_for_thread(thread_id);
  if (!turn) co_return;
  try {
    co_await runtime_->steer_turn(thread_id, *turn, std::move(message), {});
  } catch (const std::exception&) {
    // A turn that ended meanwhile does not fail the request: the event is recorded.
  }
}

namespace thread_work {
// Binds the wire names to the handlers. Each handler checks the ids it is given itself, so
// registering a method adds no check of its own here.
void register_methods(RpcRouter& router) {
  register_typed(router, "artifact/list", &AppServer::handle_artifact_list);
  register_typed(router, "artifact/read", &AppServer::handle_artifact_read);
  register_typed(router, "artifact/grep", &AppServer::handle_artifact_grep);
  register_typed(router, "artifact/tail", &AppServer::handle_artifact_tail);
  register_typed(router, "artifact/delete", &AppServer::handle_artifact_delete);
  register_typed(router, "thread/goal/get", &AppServer::handle_thread_goal_get);
  register_typed(router, "thread/goal/set", &AppServer::handle_thread_goal_set);
  register_typed(router, "thread/goal/clear", &AppServer::handle_thread_goal_clear);
  register_typed(router, "plan/review/read", &AppServer::handle_plan_review_read);
  register_typed(router, "plan/review/comment", &AppServer::handle_plan_review_comment);
  register_typed(router, "plan/review/rewrite", &AppServer::handle_plan_review_rewrite);
  register_typed(router, "plan/review/approve", &AppServer::handle_plan_review_approve);
  register_typed(router, "plan/review/reject", &AppServer::handle_plan_review_reject);
}
}  // namespace thread_work

}  // namespace kelvo_app_server
