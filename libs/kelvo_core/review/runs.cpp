/*
 * Runs a code review as a turn in a thread of its own and carries the outcome back to the thread
 * that asked for it. begin_review() works out the prompt, creates the restricted review thread,
 * subscribes to events and starts the turn; the StartedReview it returns holds the open receiver.
 * run_review() consumes that receiver through a FinalAnswerCollector until the turn ends, then
 * writes to the parent thread, stores a record and emits the closing event. start_review() does
 * the same in the background. Finished reviews are kept in a list guarded by reviews_mutex.
 */
#include "kelvo_core/review/runs.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/review/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::review {

namespace ev = kelvo_api::events;
namespace rv = kelvo_api::review;

// This list alone does not make a review read-only, since "shell" can run commands that write.
// begin_review() therefore also puts the thread in plan mode, and the two belong together.
std::vector<std::string> review_tool_allowlist() { return {"read_file", "list_files", "grep", "glob", "shell"}; }

// Blank text and "none" in any letter case count as no publisher, so " None " gives nullopt, while
// " abc " gives "abc".
std::optional<std::string> configured_default_publisher(const RuntimeReviewConfig& config) {
  if (!config.default_publisher) return std::nullopt;
  std::string trimmed(kelvo_base::trim(*config.default_publisher));
  if (trimmed.empty() || kelvo_base::equals_ignore_ascii_case(trimmed, "none")) return std::nullopt;
  return trimmed;
}

// An empty list gives the word "none", so a message built from it never ends in a blank. A null
// entry is not dereferenced.
std::string publisher_ids(const std::vector<std::shared_ptr<rv::ReviewPublisher>>& publishers) {
  if (publishers.empty()) return "none";
  std::string out;
  for (const auto& publisher : publishers) {
    if (!out.empty()) out += ", ";
    if (publisher) out += publisher->descriptor().id;
  }
  return out;
}

// Keeps the list free of duplicate ids and in order of arrival. An older record with the same id
// is dropped first, so a repeated review moves to the end instead of holding its old place. The
// function does no locking; run_review() calls it with reviews_mutex held.
void remember_review_record(std::vector<ReviewRecord>& records, ReviewRecord record) {
  std::erase_if(records, [&](const ReviewRecord& kept) { return kept.review_id == record.review_id; });
  records.push_back(std::move(record));
  if (records.size() > kMaxReviewRecords) {
    // The oldest records sit at the front, so the surplus is cut there: one record over the limit
    // removes exactly the first. The check above keeps the unsigned subtraction from wrapping.
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxReviewRecords));
  }
}

std::string with_repository_root(std::string prompt, std::string_view root) {
  prompt += "\n\nThe repository root is ";
  prompt += root;
  prompt += ". Report every finding with an absolute file path under that root.";
  return prompt;
}

// Returns nullopt for as long as the turn goes on, and a Finished once it is over. Exactly one
// side of Finished is meant to matter: run_review() looks at the failure first and reads the
// answer only when there is none.
std::optional<FinalAnswerCollector::Finished> FinalAnswerCollector::feed(const ev::EventEnvelope& envelope) {
  // The subscription names no thread, so envelopes of other threads and turns can arrive here and
  // must not leak into this answer.
  if (envelope.thread_id != thread_id_ || envelope.turn_id != turn_id_) return std::nullopt;
  if (const auto* received = ev::get_if<ev::EventKind::InferenceEventReceived>(envelope.event)) {
    if (const auto* delta = std::get_if<kelvo_api::inference_events::MessageDelta>(&received->event)) {
      // Streamed text is appended piece by piece, whereas the final answer below is assigned
      // whole, so a later item of that phase replaces an earlier one.
      buffer_ += delta->text;
    }
    return std::nullopt;
  }
  if (const auto* appended = ev::get_if<ev::EventKind::TranscriptItemAppended>(envelope.event)) {
    if (appended->item) {
      if (const auto* message = std::get_if<kelvo_api::transcript::AssistantMessage>(&*appended->item)) {
        if (message->phase == "final_answer") final_answer_ = message->text;
      }
    }
    return std::nullopt;
  }
  if (ev::get_if<ev::EventKind::TurnCompleted>(envelope.event)) return Finished{answer(), std::nullopt};
  if (const auto* failed = ev::get_if<ev::EventKind::TurnFailed>(envelope.event)) {
    return Finished{std::nullopt, "review turn failed: " + failed->error};
  }
  // An interrupted review ends too: nothing else would ever finish it.
  if (ev::get_if<ev::EventKind::TurnInterrupted>(envelope.event)) {
    return Finished{std::nullopt, std::string("review turn was interrupted")};
  }
  return std::nullopt;
}

}  // namespace kelvo_core::review

namespace kelvo_core::runtime {

namespace {

namespace ev = kelvo_api::events;
namespace rv = kelvo_api::review;
using review::FinalAnswerCollector;

// After a lag the turn's end may have been among the dropped envelopes: the
// stored lifecycle tells whether the turn is over.
kelvo_base::Task<std::optional<FinalAnswerCollector::Finished>> stored_turn_end(
    std::shared_ptr<kelvo_api::thread::ThreadStore> store, std::string thread_id, std::string turn_id,
    std::string answer_so_far) {
  // An empty result means "not known to be over" and sends run_review() back to waiting on the
  // receiver. A missing store, a failed load, a turn without a record and a turn still in progress
  // all end that way.
  if (!store) co_return std::nullopt;
  std::vector<kelvo_api::extension_state::ExtensionStateRecord> states;
  try {
    states = co_await store->load_extension_states(thread_id);
  } catch (const std::exception&) {
    co_return std::nullopt;  // keep following the bus
  }
  using kelvo_api::lifecycle::TurnLifecycleState;
  for (const auto& record : kelvo_api::lifecycle::turn_lifecycle_snapshot(states).records) {
    if (record.turn_id != turn_id) continue;
    switch (record.state) {
      // The answer is what the collector held when the lag was noticed; the lifecycle record is
      // used here only for the state.
      case TurnLifecycleState::Completed: co_return FinalAnswerCollector::Finished{answer_so_far, std::nullopt};
      case TurnLifecycleState::Failed:
        co_return FinalAnswerCollector::Finished{std::nullopt, std::string("review turn failed")};
      case TurnLifecycleState::Interrupted:
        co_return FinalAnswerCollector::Finished{std::nullopt, std::string("review turn was interrupted")};
      default: co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

}  // namespace

kelvo_base::Task<review::RuntimeReviewConfig> Runtime::review_config() const { co_return config().review; }

kelvo_base::Task<review::StartedReview> Runtime::begin_review(review::StartReviewRequest request) {
  // The parent's running turn would race the review over the workspace.
  if (auto active = active_turn_for_thread(request.thread_id)) {
    throw kelvo_base::Error("thread " + request.thread_id + " has an active turn (" + *active +
                            "); wait for it to finish before starting a review");
  }
  // 2.
  std::optional<std::string> model = request.model;
  // A model named in the request wins; the configured one is read only when the request has none.
  // Both may be empty, and the thread and turn then receive no model.
  if (!model) model = (co_await review_config()).model;

  // 3, 4.
  std::optional<kelvo_api::version_control::VcsProviderResolution> resolution;
  try {
    resolution = co_await registry().version_control_resolver().resolve_provider(request.workspace, std::nullopt);
  } catch (kelvo_base::Error& error) {
    // Adds the workspace to the message of a failed lookup. Only kelvo_base::Error is caught, so
    // other exception types leave unchanged.
    throw std::move(error.context("resolving a version control provider for " + request.workspace));
  }
  if (!resolution || !resolution->provider) {
    throw kelvo_base::Error("no version control provider claims " + request.workspace +
                            "; a review needs a repository to diff");
  }
  // These are the fallbacks for a failed status call: the review then uses the requested folder as
  // root, with no base and no workspace id. The assignments come after the await, so a call that
  // throws leaves all three untouched.
  std::string root = request.workspace;
  std::optional<kelvo_api::version_control::VcsBase> base;
  std::optional<std::string> workspace_id;
  try {
    auto status = co_await resolution->provider->status(request.workspace);
    root = status.workspace.root;
    base = status.base;
    workspace_id = status.workspace.id;
  } catch (const std::exception&) {
    // The status only adds detail; the review still runs on the folder.
  }

  // 5, 6.
  review::ReviewRequest resolved;
  resolved.target = request.target;
  resolved.repository_root = root;
  std::string prompt;
  // Each kind of target picks its own prompt and its own pair of commits. The base stays empty
  // where it is unknown, and for a single commit it is not set at all, with the commit itself as
  // head.
  if (std::holds_alternative<rv::UncommittedChanges>(request.target)) {
    prompt = std::string(review::kUncommittedChangesPrompt);
    if (base) resolved.base_commit = base->sha;
    resolved.head_commit = workspace_id;
  } else if (const auto* branch = std::get_if<rv::BaseBranch>(&request.target)) {
    auto merge_base = review::merge_base_for_branch(base, branch->branch);
    // Without a merge base the prompt has to be worded differently, as there is no commit to name
    // in it.
    prompt = merge_base ? review::base_branch_prompt(branch->branch, *merge_base)
                        : review::base_branch_prompt_without_merge_base(branch->branch);
    resolved.base_commit = merge_base;
    resolved.head_commit = workspace_id;
  } else if (const auto* commit = std::get_if<rv::Commit>(&request.target)) {
    prompt = review::commit_prompt(commit->sha, commit->title);
    resolved.head_commit = commit->sha;
  } else if (const auto* custom = std::get_if<rv::Custom>(&request.target)) {
    prompt = std::string(kelvo_base::trim(custom->instructions));
    // Checked after trimming, so instructions of spaces alone are refused too. It happens before
    // the review thread is created, so a refused request leaves no empty thread behind.
    if (prompt.empty()) throw kelvo_base::Error("review prompt cannot be empty");
    if (base) resolved.base_commit = base->sha;
    resolved.head_commit = workspace_id;
  }
  // The guidelines ask for absolute paths, and this sentence tells the model which root they start
  // from. The root comes from the version control status when there is one and may differ from the
  // requested workspace, which the thread itself still uses.
  resolved.prompt = review::with_repository_root(std::move(prompt), root);
  resolved.label = review::review_label(request.target);

  // Review turns may read and run commands but never change the
  // workspace: a read-only tool set and the plan policy mode.
  threads::CreateThreadRequest create;
  create.workspace = request.workspace;
  create.tool_allowlist = review::review_tool_allowlist();
  create.title = "review: " + resolved.label;
  create.root_id = request.thread_id;
  create.provider = request.provider;
  create.model = model;
  auto metadata = co_await create_thread_with(std::move(create));
  const std::string review_thread_id = metadata.thread_id;
  // Must come before start_turn(), or the turn could begin outside plan mode.
  co_await set_thread_policy_mode(review_thread_id, kelvo_api::policy_mode::PolicyMode::Plan);

  // 8, 9.
  auto receiver = std::make_shared<ev::EventReceiver>(subscribe_events());
  StartTurnRequest turn = StartTurnRequest::for_prompt(review_thread_id, resolved.prompt, request.workspace);
  turn.provider = request.provider;
  turn.model = model;
  turn.developer_context = std::string(review::review_guidelines());
  const std::string turn_id = co_await start_turn(std::move(turn));

  // 10.
  review::StartedReview started;
  started.review_id = kelvo_base::new_uuid_v4();
  started.parent_thread_id = request.thread_id;
  started.review_thread_id = review_thread_id;
  started.review_turn_id = turn_id;
  started.request = resolved;
  // The receiver travels with the StartedReview, so envelopes that arrive before run_review()
  // begins are read from it later. Copies of the struct share one receiver, so only one
  // run_review() should consume it.
  started.receiver = std::move(receiver);

  ev::domain_events::ReviewStarted event;
  // The event is addressed to the parent thread, although its turn id is that of the review turn.
  // The completed and failed events follow the same pattern, so listeners on the parent can match
  // all three by review id.
  event.thread_id = request.thread_id;
  event.turn_id = turn_id;
  event.review_id = started.review_id;
  event.review_thread_id = review_thread_id;
  event.target = request.target;
  event.label = resolved.label;
  event.timestamp = kelvo_base::DateTime::now_utc();
  co_await emit(ev::make_event<ev::EventKind::ReviewStarted>(std::move(event)));
  co_return started;
}

void Runtime::start_review(review::StartedReview started) {
  auto self = shared_self();
  if (!self) return;
  // Detached: the review finishes (or fails) whether or not anyone waits.
  kelvo_base::spawn([](std::shared_ptr<Runtime> runtime, review::StartedReview review) -> kelvo_base::Task<void> {
    try {
      co_await runtime->run_review(std::move(review));
    } catch (const std::exception&) {
      // Already reported as "review.failed" and echoed into the parent.
    }
  }(std::move(self), std::move(started)));
}

// Waits for the review turn to end and then publishes its outcome. A failure is emitted as an
// event and also thrown, so a caller awaiting this directly learns of it as well as the listeners
// do.
kelvo_base::Task<review::ReviewCompletion> Runtime::run_review(review::StartedReview started) {
  FinalAnswerCollector collector(started.review_thread_id, started.review_turn_id);
  std::optional<FinalAnswerCollector::Finished> finished;
  while (!finished) {
    // Each pass handles one of three results: a closed bus ends the review as failed, a lag asks
    // the stored lifecycle, and a normal envelope goes to the collector. The last two may leave
    // finished empty, which means another pass.
    auto got = co_await started.receiver->recv();
    if (got.is_closed()) {
      finished = FinalAnswerCollector::Finished{std::nullopt, std::string(review::kBusClosedMessage)};
    } else if (got.is_lagged()) {
      finished = co_await stored_turn_end(thread_store_, started.review_thread_id, started.review_turn_id,
                                          collector.answer());
    } else {
      finished = collector.feed(got.value());
    }
  }

  if (finished->failure) {
    // The parent transcript is written before the event goes out, so a listener reacting to the
    // failure can already find the closing messages there, unless storing them failed.
    co_await echo_review_into_parent(std::nullopt, started.parent_thread_id, started.review_turn_id);
    ev::domain_events::ReviewFailed event;
    event.thread_id = started.parent_thread_id;
    event.turn_id = started.review_turn_id;
    event.review_id = started.review_id;
    event.review_thread_id = started.review_thread_id;
    event.error = *finished->failure;
    event.timestamp = kelvo_base::DateTime::now_utc();
    co_await emit(ev::make_event<ev::EventKind::ReviewFailed>(std::move(event)));
    throw kelvo_base::Error(*finished->failure);
  }

  // A turn can complete without an answer; it is then parsed as empty text and not treated as a
  // failed turn.
  rv::ReviewOutput output = review::parse_review_output(finished->answer.value_or(""));
  co_await echo_review_into_parent(output, started.parent_thread_id, started.review_turn_id);
  review::ReviewRecord record{started.review_id,      started.parent_thread_id, started.review_thread_id,
                              started.review_turn_id, started.request,          output};
  {
    // The inner block releases the lock before the event is emitted. A listener that calls
    // review_records() in response therefore need not wait for this coroutine, and it finds the
    // new record already stored.
    auto guard = co_await threads_->reviews_mutex.lock();
    review::remember_review_record(threads_->reviews, std::move(record));
  }
  ev::domain_events::ReviewCompleted event;
  event.thread_id = started.parent_thread_id;
  event.turn_id = started.review_turn_id;
  event.review_id = started.review_id;
  event.review_thread_id = started.review_thread_id;
  event.output = output;
  event.timestamp = kelvo_base::DateTime::now_utc();
  co_await emit(ev::make_event<ev::EventKind::ReviewCompleted>(std::move(event)));
  co_return review::ReviewCompletion{started.review_id, started.review_thread_id, started.review_turn_id,
                                     std::move(output)};
}

// Adds a user message and an assistant message to the parent so that its transcript shows the
// review. No output means the review did not finish: every failure gets the same interrupted
// wording, and the actual reason travels only in the failed event and the exception. Storage
// errors derived from std::exception are logged and swallowed, so they cannot keep run_review()
// from recording or announcing the result.
kelvo_base::Task<void> Runtime::echo_review_into_parent(std::optional<rv::ReviewOutput> output,
                                                        std::string parent_thread_id, std::string turn_id) {
  std::string user_text;
  std::string assistant_text;
  if (output) {
    user_text = review::synthetic_user_action(*output);
    assistant_text = review::render_review_output_text(*output);
  } else {
    user_text = review::synthetic_user_action_interrupted();
    assistant_text = std::string(review::kInterruptedReviewText);
  }
  // Named items, not temporaries inside the co_await: GCC 12 relocates such
  // temporaries' short strings with the coroutine frame.
  kelvo_api::transcript::TranscriptItem user_item = kelvo_api::transcript::UserMessage::from_text(std::move(user_text));
  kelvo_api::transcript::TranscriptItem assistant_item =
      kelvo_api::transcript::AssistantMessage{std::move(assistant_text), std::nullopt};
  // Each item on its own: a failed first one must not lose the second.
  try {
    co_await persist_turn_item(parent_thread_id, turn_id, std::move(user_item));
  } catch (const std::exception& error) {
    std::cerr << "kelvo: could not record the review's user message in thread " << parent_thread_id << ": "
              << kelvo_base::error_chain_text(error) << '\n';
  }
  try {
    co_await persist_turn_item(parent_thread_id, turn_id, std::move(assistant_item));
  } catch (const std::exception& error) {
    std::cerr << "kelvo: could not record the review's assistant message in thread " << parent_thread_id << ": "
              << kelvo_base::error_chain_text(error) << '\n';
  }
}

kelvo_base::Task<std::vector<review::ReviewRecord>> Runtime::review_records() {
  auto guard = co_await threads_->reviews_mutex.lock();
  // Returns a copy made while the lock is held, so the caller can go through it freely while other
  // reviews finish.
  co_return threads_->reviews;
}

}  // namespace kelvo_core::runtime
