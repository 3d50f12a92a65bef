// Turn admission, the admitted start that makes a turn durable before it is
// visible, and the registration and spawn of its task.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/runtime/context_assembly.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_mailbox.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/runtime/turn_task.hpp"
#include "kelvo_core/threads/item_cache.hpp"
#include "kelvo_core/threads/state.hpp"
#include "kelvo_core/threads/turn_claims.hpp"
#include "kelvo_core/tool_calls/tool_images.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/prompts.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::TurnCleanupOwnership;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleRecord;
using kelvo_api::lifecycle::TurnLifecycleState;

bool is_synthetic_event_thread_id(std::string_view thread_id) {
  return thread_id == "runtime" || thread_id == "thread-workflow" || thread_id == "app-server";
}

TurnLifecycleRecord lifecycle_record(std::string thread_id, std::string turn_id, TurnLifecycleState state,
                                     std::optional<TurnLifecycleReason> reason) {
  TurnLifecycleRecord record;
  record.thread_id = std::move(thread_id);
  record.turn_id = std::move(turn_id);
  record.state = state;
  record.cleanup = TurnCleanupState::NotRequested;
  record.reason = reason;
  record.ownership = TurnCleanupOwnership::RuntimeTaskOnly;
  record.timestamp = kelvo_base::DateTime::now_utc();
  return record;
}

// Whether any turn of the thread is registered, optionally only one that is
// (or is not) finishing.
enum class Finishing { Any, Yes, No };
std::optional<std::string> find_turn_of_thread(const TurnRegistry& turns, std::string_view thread_id,
                                               Finishing finishing) {
  std::shared_lock lock(turns.active_mutex);
  for (const auto& [turn_id, handle] : turns.active) {
    if (handle.thread_id != thread_id) continue;
    const bool is_finishing = handle.drain->finishing.load();
    if (finishing == Finishing::Yes && !is_finishing) continue;
    if (finishing == Finishing::No && is_finishing) continue;
    return turn_id;
  }
  return std::nullopt;
}

// The request with an empty prompt, built without copying the prompt: the
// remembered forms and the replay copy never use theirs (every user sets a
// prompt of its own), and a prompt may be tens of megabytes.
StartTurnRequest without_prompt(const StartTurnRequest& request, bool keep_images) {
  return StartTurnRequest(request.thread_id, std::string(), keep_images ? request.images : std::vector<std::string>(),
                          request.workspace, request.provider, request.model, request.reasoning, request.instructions,
                          request.developer_context, request.service_tier, request.task_ledger_required);
}

// The user message's text inside the logged event: its buffer is shared, so
// the turn's transcript holds the prompt without a copy of it.
std::shared_ptr<const std::string> logged_prompt_text(const kelvo_api::events::KelvoEvent& event) {
  const auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(event);
  if (appended == nullptr || !appended->item) return nullptr;
  const auto* message = std::get_if<kelvo_api::transcript::UserMessage>(&*appended->item);
  if (message == nullptr) return nullptr;
  return message->text.shared();
}

bool thread_has_draining_turn(const TurnRegistry& turns, std::string_view thread_id) {
  std::shared_lock lock(turns.drains_mutex);
  for (const auto& [turn_id, drain] : turns.drains) {
    if (drain->thread_id == thread_id && !drain->completed.load()) return true;
  }
  return false;
}

}  // namespace

kelvo_base::Task<void> Runtime::refuse_images_without_image_input(std::string thread_id,
                                                                  const std::optional<std::string>& provider,
                                                                  const std::optional<std::string>& model) {
  // The same choice of provider and model as the turn's first round makes.
  const auto mode = co_await selection_mode_for_thread(std::move(thread_id));
  std::optional<kelvo_api::model_ref::ModelRef> concrete;
  if (mode) {
    if (std::holds_alternative<kelvo_api::inference_routing::model_selection_mode::Auto>(*mode) && !provider &&
        !model) {
      co_return;
    }
    concrete = kelvo_api::inference_routing::concrete_selection(*mode);
  }
  const RuntimeConfig settings = config();
  const std::string chosen_provider = provider ? *provider : concrete ? concrete->provider : settings.provider;
  const std::string chosen_model = model ? *model : concrete ? concrete->model_id : settings.model;
  if (!tool_calls::model_takes_text_only(chosen_provider, chosen_model)) co_return;
  throw PromptRefused("model " + chosen_model + " of provider " + chosen_provider +
                      " does not support image input; the prompt was not sent: remove its images or choose a "
                      "model that takes images, and send it again");
}

kelvo_base::Task<std::string> Runtime::start_turn(StartTurnRequest request) {
  auto admitted = co_await start_turn_admitted(std::move(request), std::nullopt, false);
  if (!admitted) throw kelvo_base::Error("explicit turn was not admitted");
  co_return std::move(*admitted);
}

kelvo_base::Task<std::optional<std::string>> Runtime::start_goal_turn_if_idle(StartTurnRequest request) {
  co_return co_await start_turn_admitted(std::move(request), std::nullopt, true);
}

namespace {

// A prompt for a thread whose turn is running steers that turn: its id, and
// the steer's announcement when the prompt held anything.
struct SteeredTurn {
  std::string running;
  std::optional<kelvo_api::events::workspace_events::TurnSteered> steered;
  std::shared_ptr<SteerAnnouncement> announcement;  // with `steered`
};

std::optional<SteeredTurn> steer_running_turn(TurnRegistry& turns, StartTurnRequest& request) {
  std::shared_lock lock(turns.active_mutex);
  for (const auto& [turn_id, handle] : turns.active) {
    if (handle.thread_id != request.thread_id || handle.drain->finishing.load()) continue;
    std::string running = turn_id;
    std::shared_ptr<SteerAnnouncement> out_announcement;
    kelvo_base::SharedText trimmed(kelvo_base::trim(request.prompt));
    const bool queued = !trimmed.empty() || !request.images.empty();
    if (queued) {
      QueuedTurnSteer steer;
      steer.text = trimmed;
      for (auto& image : request.images) steer.images.push_back({std::move(image)});
      steer.announced = std::make_shared<SteerAnnouncement>();
      out_announcement = steer.announced;
      turn_engine::queue_steer(handle, std::move(steer));
    }
    lock.unlock();
    SteeredTurn out{std::move(running), std::nullopt, std::move(out_announcement)};
    if (queued) {
      out.steered = kelvo_api::events::workspace_events::TurnSteered{request.thread_id, out.running,
                                                                     std::move(trimmed),
                                                                     kelvo_base::DateTime::now_utc()};
    }
    return out;
  }
  return std::nullopt;
}

// A thread-event delivery starts from the thread's remembered request with
// a prompt of its own: false when it is not admitted (the thread is busy,
// never ran a turn here, or its goal is paused).
kelvo_base::Task<bool> take_remembered_request(Runtime& runtime, TurnRegistry& turns, StartTurnRequest& request) {
  if (runtime.has_active_turn_for_thread(request.thread_id) || thread_has_draining_turn(turns, request.thread_id)) {
    co_return false;
  }
  {
    std::lock_guard lock(turns.remembered_mutex);
    auto remembered = turns.remembered_requests.find(request.thread_id);
    if (remembered == turns.remembered_requests.end()) co_return false;
    StartTurnRequest delivered = remembered->second.clone();
    delivered.prompt = std::move(request.prompt);
    delivered.developer_context = std::move(request.developer_context);
    request = std::move(delivered);
  }
  if (auto goals = runtime.goal_controller()) {
    auto goal = co_await goals->get_thread_goal(request.thread_id);
    if (goal && (goal->status == kelvo_api::goals::ThreadGoalStatus::Paused ||
                 goal->status == kelvo_api::goals::ThreadGoalStatus::BudgetLimited)) {
      co_return false;
    }
  }
  co_return true;
}

// A goal continuation takes the thread's remembered template and the goal's
// prompt: false when the thread is busy or its goal is not active.
kelvo_base::Task<bool> take_goal_continuation(Runtime& runtime, TurnRegistry& turns, StartTurnRequest& request) {
  if (runtime.has_active_turn_for_thread(request.thread_id)) co_return false;
  auto goals = runtime.goal_controller();
  if (!goals) co_return false;
  auto goal = co_await goals->load_goal(request.thread_id);
  if (!goal || goal->status != kelvo_api::goals::ThreadGoalStatus::Active) co_return false;
  {
    std::lock_guard lock(turns.remembered_mutex);
    auto remembered = turns.remembered_templates.find(request.thread_id);
    if (remembered != turns.remembered_templates.end()) request = remembered->second.clone();
  }
  request.prompt = kelvo_core::goals::prompts::continuation_prompt(*goal);
  co_return true;
}

// A member's waiting mail opens its prompt; the turn acknowledges it once
// it runs, and gives back what it never took in when it ends.
kelvo_base::Task<std::optional<MailboxDeliveryAck>> open_prompt_with_mail(Runtime& runtime,
                                                                          const teams::TeamMemberRef& member,
                                                                          StartTurnRequest& request,
                                                                          std::string turn_id) {
  std::optional<MailboxDeliveryAck> mailbox_ack;
  std::vector<kelvo_api::teams::TeamMailboxMessage> reserved =
      co_await runtime.team_manager().reserve_pending_mailbox_messages(member.team_id, member.member.id, turn_id);
  if (!reserved.empty()) {
    // The mail names members by path alone: the team is read in place.
    std::string mail;
    const bool known =
        co_await runtime.team_manager().read(member.team_id, [&](const kelvo_api::teams::TeamState& team) {
          mail = team_mailbox::format_mailbox_messages(team, reserved);
        });
    if (known) {
      if (!kelvo_base::trim(request.prompt).empty()) mail += "\n\n[Direct task input]\n" + request.prompt;
      request.prompt = std::move(mail);
      MailboxDeliveryAck ack;
      ack.team_id = member.team_id;
      for (const auto& message : reserved) ack.message_ids.push_back(message.id);
      mailbox_ack = std::move(ack);
    }
  }
  co_return mailbox_ack;
}

// The turn's first item, the user message; the prompt moves into it (the
// turn's driver takes it from there).
kelvo_api::events::workspace_events::TranscriptItemAppended user_message_item(const std::string& thread_id,
                                                                               const std::string& turn_id,
                                                                               StartTurnRequest& request) {
  std::vector<kelvo_api::transcript::InputImage> images;
  for (const auto& image : request.images) images.push_back({image});
  kelvo_api::events::workspace_events::TranscriptItemAppended user_item;
  user_item.thread_id = thread_id;
  user_item.turn_id = turn_id;
  user_item.item_type = "user_message";
  user_item.item_index = 0;
  // The prompt moves into its event; the turn's driver takes it from there.
  user_item.item = kelvo_api::transcript::UserMessage{std::move(request.prompt), std::move(images)};
  request.prompt.clear();
  user_item.timestamp = kelvo_base::DateTime::now_utc();
  return user_item;
}

// The member is running this turn from now on: its status changes in the
// team file (throws when that fails), and the change to announce.
kelvo_base::Task<kelvo_api::events::domain_events::TeamMemberStatusChanged> activate_member(
    teams::TeamManager& team_manager, teams::TeamMemberRef& member, std::string turn_id) {
  std::function<void(kelvo_api::teams::TeamMemberDescriptor&)> activate =
      [&turn_id](kelvo_api::teams::TeamMemberDescriptor& descriptor) {
        descriptor.status = kelvo_api::teams::TeamMemberStatus::Running;
        descriptor.current_turn_id = turn_id;
        descriptor.final_message.reset();
        descriptor.terminal_error.reset();
      };
  auto update = team_manager.update_member_in_place(member.team_id, member.member.id, std::move(activate));
  member.member = co_await std::move(update);
  co_return kelvo_api::events::domain_events::TeamMemberStatusChanged{
      member.team_id, member.member.id, member.member.thread_id, kelvo_api::teams::TeamMemberStatus::Running,
      kelvo_base::DateTime::now_utc()};
}

// Registration: later deliveries and continuations start from this request,
// and the turn's sub-agents inherit its context.
void remember_turn_request(TurnRegistry& turns, const StartTurnRequest& request, bool subscription,
                           const std::string& turn_id) {
  const std::string& thread_id = request.thread_id;
  {
    std::lock_guard lock(turns.remembered_mutex);
    // Thread-event deliveries start from the remembered request with a
    // prompt of their own (and, for subscriptions, its images).
    if (!subscription) turns.remembered_requests.insert_or_assign(thread_id, without_prompt(request, true));
    turns.remembered_templates.insert_or_assign(thread_id, without_prompt(request, false));
  }
  {
    std::unique_lock lock(turns.inherited_mutex);
    turns.inherited.insert_or_assign(
        turn_id, InheritedTurnContext{request.workspace, request.instructions.system, request.instructions.developer,
                                      request.instructions.developer_context, request.developer_context});
  }
}

ActiveTurnHandle new_turn_handle(const std::string& thread_id, kelvo_base::WatchSender<std::uint64_t> steer_tx) {
  ActiveTurnHandle handle;
  handle.thread_id = thread_id;
  handle.abort_handle = std::make_shared<TurnAbortSwitch>();
  handle.steers_mutex = std::make_shared<std::mutex>();
  handle.steers = std::make_shared<std::vector<QueuedTurnSteer>>();
  handle.steer_signal = std::make_shared<kelvo_base::WatchSender<std::uint64_t>>(std::move(steer_tx));
  handle.drain = std::make_shared<TurnDrainHandle>(thread_id);
  return handle;
}

// The stored thread's workspace must still be the request's.
kelvo_base::Task<void> refuse_changed_workspace(kelvo_api::thread::ThreadStore& store,
                                                const StartTurnRequest& request) {
  auto metadata = co_await store.load_thread_metadata(request.thread_id);
  if (metadata && metadata->workspace_id && metadata->workspace != request.workspace) {
    throw kelvo_base::Error("thread workspace changed, refresh the thread before continuing");
  }
}

// The member's activation; when it fails, the stored start is rejected and
// the failure thrown.
kelvo_base::Task<kelvo_api::events::domain_events::TeamMemberStatusChanged> start_member_turn(
    Runtime& runtime, teams::TeamMemberRef& member, std::string thread_id, std::string turn_id,
    std::vector<event_bus::PreparedEvent>& prepared) {
  std::optional<kelvo_api::events::domain_events::TeamMemberStatusChanged> member_running;
  std::exception_ptr activation_error;
  try {
    member_running = co_await activate_member(runtime.team_manager(), member, turn_id);
  } catch (const std::exception&) {
    activation_error = std::current_exception();
  }
  if (activation_error) {
    prepared.clear();
    runtime.team_manager().release_mailbox_reservations_for_turn(turn_id);
    co_await runtime.record_rejected_turn(thread_id, turn_id);
    std::rethrow_exception(activation_error);
  }
  co_return std::move(*member_running);
}

// A resumed long thread's history is taken beside the rest of its turn's
// start, as soon as the store's fold of its log ends, rather than after the
// start was stored: the turn's preparation then finds it taken. One pool
// job waits for the fold and takes the history where it ends, so that the
// take follows the fold at once (the runtime's one eager worker goes on with
// the start meanwhile). The fold is let go before the preparation reads the
// turns again.
kelvo_base::Task<void> take_history_ahead(std::shared_ptr<Runtime> runtime, std::string thread_id,
                                          std::string turn_id) {
  // The runtime is held by the job itself: the job runs on even when this
  // task is let go.
  auto take = [runtime, thread_id, turn_id = std::move(turn_id)](const kelvo_api::thread::SharedTurns& kept) {
    const std::vector<kelvo_api::thread::TurnRecord>& records = *kept.turns;
    // The fold holds the turn itself once its start is stored.
    std::size_t except = records.size();
    for (std::size_t i = records.size(); i-- > 0;) {
      if (records[i].turn_id == turn_id) {
        except = i;
        break;
      }
    }
    runtime->turn_registry().histories.take_ahead(thread_id, kept.turns, except);
  };
  auto loading = runtime->thread_store()->load_kept_turns(std::move(thread_id), std::move(take));
  // Let go here, off the pool's thread that took the history.
  (void)co_await std::move(loading);
}

// A fill of the item cache begun ahead, or one that has ended, means a
// thread read ahead (a long log's fold under way or done): the history is
// taken beside the fill and the start's store, from the fold alone (nothing
// the fill reads is read again). The store answers nothing for a short log,
// whose preparation takes the history as ever.
kelvo_base::Task<void> begin_history_ahead(std::shared_ptr<Runtime> runtime, threads::ThreadsState& threads,
                                           const std::string& thread_id, const std::string& turn_id) {
  TurnRegistry& turns = runtime->turn_registry();
  if (turns.histories.keeps(thread_id)) co_return;
  bool read_ahead = false;
  {
    auto guard = co_await threads.item_cache_mutex.lock();
    read_ahead = threads.item_cache_fills.contains(thread_id) || threads.item_cache.contains_thread(thread_id);
  }
  if (!read_ahead) co_return;
  kelvo_base::JoinHandle<void> ahead = kelvo_base::spawn(take_history_ahead(std::move(runtime), thread_id, turn_id));
  std::lock_guard lock(turns.histories_ahead_mutex);
  turns.histories_ahead.insert_or_assign(thread_id, std::move(ahead));
}

void register_turn(TurnRegistry& turns, const std::string& turn_id, ActiveTurnHandle handle) {
  {
    std::unique_lock lock(turns.drains_mutex);
    turns.drains.insert_or_assign(turn_id, handle.drain);
  }
  {
    std::unique_lock lock(turns.active_mutex);
    turns.active.insert_or_assign(turn_id, std::move(handle));
  }
}

}  // namespace

void TurnRegistry::ask_workers_for_turns() {
  kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
  if (runtime == nullptr) return;
  std::size_t live = starting.load(std::memory_order_acquire);
  {
    std::shared_lock lock(drains_mutex);
    live += drains.size();
  }
  // One worker more for every four turns past the first four.
  constexpr std::size_t kTurnsPerWorker = 4;
  constexpr std::size_t kEagerWorkers = 2;
  runtime->want_workers(live <= kTurnsPerWorker ? 0 : kEagerWorkers + (live - kTurnsPerWorker) / kTurnsPerWorker + 1);
}

namespace {

// Counts an admitted start from its turn-start lock to its registration
// (or its failure).
class StartingTurn {
 public:
  explicit StartingTurn(TurnRegistry& turns) : turns_(turns) {
    turns_.starting.fetch_add(1, std::memory_order_acq_rel);
    turns_.ask_workers_for_turns();
  }
  StartingTurn(const StartingTurn&) = delete;
  StartingTurn& operator=(const StartingTurn&) = delete;
  ~StartingTurn() {
    turns_.starting.fetch_sub(1, std::memory_order_acq_rel);
    turns_.ask_workers_for_turns();
  }

 private:
  TurnRegistry& turns_;
};

}  // namespace

struct Runtime::HeldTurnStart {
  // This process's claim on the turn (threads/turn_claims.hpp).
  std::shared_ptr<threads::TurnClaim> claim;
  // Lifecycle, start, user message: stored, not yet published.
  std::vector<event_bus::PreparedEvent> prepared;
  // The prompt as logged, shared with its event.
  std::shared_ptr<const std::string> prompt_text;
};

kelvo_base::Task<std::optional<std::string>> Runtime::start_turn_admitted(StartTurnRequest request,
                                                                          std::optional<std::string> subscription_id,
                                                                          bool goal_continuation) {
  // Held until the turn is spawned, so that the thread's next prompt finds
  // it registered and is merged into it.
  ThreadAdmissionGuard admission = co_await thread_admission(request.thread_id);

  if (!is_synthetic_event_thread_id(request.thread_id) && thread_store_) {
    co_await refuse_changed_workspace(*thread_store_, request);
  }

  const bool explicit_prompt = !subscription_id && !goal_continuation;
  // Refused before anything is stored: a stored image the model cannot take
  // would fail every later turn of the thread too.
  if (explicit_prompt && !request.images.empty()) {
    co_await refuse_images_without_image_input(request.thread_id, request.provider, request.model);
  }
  if (explicit_prompt) {
    co_await wait_out_finishing_turns(request.thread_id);
    if (auto steered = steer_running_turn(*turns_, request)) {
      AnnounceOnExit announce(std::move(steered->announcement));
      if (steered->steered) {
        co_await emit(kelvo_api::events::make_event<EventKind::TurnSteered>(std::move(*steered->steered)));
      }
      co_return std::move(steered->running);
    }
  }

  kelvo_base::AsyncSharedMutex::Guard start_guard = co_await turn_start_lock_.lock_shared();
  const StartingTurn starting(*turns_);

  if (subscription_id) {
    if (!co_await take_remembered_request(*this, *turns_, request)) co_return std::nullopt;
  }
  if (goal_continuation) {
    if (!co_await take_goal_continuation(*this, *turns_, request)) co_return std::nullopt;
  }

  ensure_execution_authority();
  if (!accepting_.load(std::memory_order_acquire)) {
    throw kelvo_base::Error("runtime is quiescing and cannot accept new turns");
  }
  request.workspace = kelvo_api::thread::validate_thread_workspace(request.workspace).string();

  // A team member's thread: a closed member takes no thread-event delivery.
  std::optional<teams::TeamMemberRef> member = co_await team_manager_->member_for_thread(request.thread_id);
  if (member && subscription_id && member->member.status == kelvo_api::teams::TeamMemberStatus::Closed) {
    co_return std::nullopt;
  }

  // Admitted start: settings snapshot, provider check, identity.
  RuntimeConfig snapshot = config();
  const std::string provider = request.provider ? *request.provider : snapshot.provider;
  (void)engine_for(provider);
  cancel_idle_compaction(request.thread_id);

  std::string turn_id = kelvo_base::new_uuid_v4();
  const std::string thread_id = request.thread_id;

  const bool stored_thread = thread_store_ && !is_synthetic_event_thread_id(thread_id);
  // Begun before the planners' jobs, which would be ahead of it in the pool.
  if (stored_thread) co_await begin_history_ahead(shared_self(), *threads_, thread_id, turn_id);

  std::optional<MailboxDeliveryAck> mailbox_ack;
  if (member) mailbox_ack = co_await open_prompt_with_mail(*this, *member, request, turn_id);
  // The planners' slow work (a git status) starts now, beside the start's
  // store writes and syncs.
  turn_engine::prepare_context_planners(registry(), request, turn_id);

  if (stored_thread) {
    // The thread's item cache is filled before the prompt is stored: filled
    // later, it would read this turn's prompt back from the log.
    co_await ensure_thread_item_cache(thread_id);
  }

  HeldTurnStart held = co_await store_turn_start(thread_id, turn_id, request, snapshot);
  std::vector<event_bus::PreparedEvent>& prepared = held.prepared;

  // The member is running this turn from now on.
  std::optional<kelvo_api::events::domain_events::TeamMemberStatusChanged> member_running;
  if (member) member_running = co_await start_member_turn(*this, *member, thread_id, turn_id, prepared);

  // Registration and spawn.
  remember_turn_request(*turns_, request, subscription_id.has_value(), turn_id);

  auto [steer_tx, steer_rx] = kelvo_base::watch<std::uint64_t>(0);
  ActiveTurnHandle handle = new_turn_handle(thread_id, std::move(steer_tx));

  // The replay of late steers sets its own prompt and images; the driver
  // takes the request itself.
  StartTurnRequest kept = without_prompt(request, false);
  TurnTaskInputs inputs{shared_self(),          thread_id, turn_id, std::move(request), std::move(kept), std::nullopt,
                        goal_continuation,      handle.abort_handle, std::move(steer_rx), {},
                        std::nullopt,           std::move(held.prompt_text), nullptr,
                        handle.drain};
  inputs.mailbox_ack = std::move(mailbox_ack);
  inputs.claim = std::move(held.claim);
  if (member) inputs.team_member.emplace(member->team_id, member->member);
  register_turn(*turns_, turn_id, std::move(handle));
  for (auto& event : prepared) inputs.start_events.push_back(publish_held_event(std::move(event)));
  // Numbered after the three start events, so subscribers see it after them.
  if (member_running) {
    co_await emit(kelvo_api::events::make_event<EventKind::TeamMemberStatusChanged>(std::move(*member_running)));
  }

  auto executor = co_await boost::asio::this_coro::executor;
  kelvo_base::spawn(executor, run_turn_task(std::move(inputs)));

  start_guard.release();
  co_return turn_id;
}

kelvo_base::Task<Runtime::HeldTurnStart> Runtime::store_turn_start(std::string thread_id, std::string turn_id,
                                                                   StartTurnRequest& request,
                                                                   const RuntimeConfig& snapshot) {
  HeldTurnStart held;
  std::shared_ptr<threads::TurnClaim>& claim = held.claim;
  std::vector<event_bus::PreparedEvent>& prepared = held.prepared;
  // Durable before visible: the running record and the three start events
  // are stored first and published only once the turn is registered.
  // Claimed before it is stored as running: another process sharing the
  // thread must never see it running and unclaimed while it is live.
  if (thread_store_ && !is_synthetic_event_thread_id(thread_id)) {
    claim = threads::claim_turn(thread_store_->local_thread_root(), thread_id, turn_id);
  }
  TurnLifecycleRecord running = lifecycle_record(thread_id, turn_id, TurnLifecycleState::Running, std::nullopt);
  // The record is written first; its sync runs while the start events are
  // stored after it, and ends before any of them is published, turn/start
  // is answered or the model is asked: nothing of the turn reaches anyone
  // before its running record would survive a crash.
  auto write_running = write_turn_lifecycle_record(running);
  kelvo_base::Task<bool> running_synced = co_await std::move(write_running);

  kelvo_api::events::workspace_events::TranscriptItemAppended user_item = user_message_item(thread_id, turn_id, request);

  prepared.push_back(hold_event(kelvo_api::events::make_event<EventKind::TurnLifecycleUpdated>(running)));
  prepared.push_back(hold_event(kelvo_api::events::make_event<EventKind::TurnStarted>(
      kelvo_api::events::core_events::TurnStarted{thread_id, turn_id, snapshot.runtime_profile,
                                                  kelvo_base::DateTime::now_utc()})));
  prepared.push_back(hold_event(kelvo_api::events::make_event<EventKind::TranscriptItemAppended>(std::move(user_item))));
  held.prompt_text = logged_prompt_text(prepared[2].envelope().event);

  std::exception_ptr start_error;
  if (thread_store_ && !is_synthetic_event_thread_id(thread_id)) {
    try {
      co_await store_held_event(thread_id, prepared[0]);
    } catch (const std::exception&) {
      // The lifecycle record already went to the extension state.
    }
    try {
      try {
        co_await store_held_event(thread_id, prepared[1]);
      } catch (const std::exception&) {
        kelvo_base::rethrow_with_context("persist turn start");
      }
      try {
        co_await store_held_event(thread_id, prepared[2]);
      } catch (const std::exception&) {
        kelvo_base::rethrow_with_context("persist accepted turn input");
      }
    } catch (const std::exception&) {
      start_error = std::current_exception();
    }
  }
  // A record that could not be made durable is noted like one that could
  // not be written: the turn goes on.
  (void)co_await std::move(running_synced);
  if (!start_error) {
    // The lease may have lapsed while the start was being stored.
    try {
      ensure_execution_authority();
    } catch (const std::exception&) {
      start_error = std::current_exception();
    }
  }
  if (start_error) {
    prepared.clear();  // releases their numbers unpublished
    co_await record_rejected_turn(thread_id, turn_id);
    team_manager_->release_mailbox_reservations_for_turn(turn_id);
    std::rethrow_exception(start_error);
  }

  // The user message is item 0 of the turn: a cache that already holds the
  // thread must not hand that index out again.
  {
    auto [cache_guard, cache] = co_await lock_thread_item_cache();
    if (!thread_store_ || is_synthetic_event_thread_id(thread_id) || cache->contains_thread(thread_id)) {
      cache->remember_transcript_item_index(thread_id, turn_id, 0);
    }
  }
  co_return held;
}

kelvo_base::Task<void> Runtime::record_rejected_turn(std::string thread_id, std::string turn_id) {
  TurnLifecycleRecord failed =
      lifecycle_record(thread_id, turn_id, TurnLifecycleState::Failed, TurnLifecycleReason::RuntimeFailure);
  const kelvo_base::DateTime now = failed.timestamp;
  co_await persist_turn_lifecycle_record(failed);
  if (!thread_store_ || is_synthetic_event_thread_id(thread_id)) co_return;
  kelvo_api::events::workspace_events::TurnFailed event;
  event.thread_id = thread_id;
  event.turn_id = std::move(turn_id);
  event.error = "turn admission could not be persisted";
  event.timestamp = now;
  // Stored only: live subscribers never hear of a turn that never started.
  auto prepared = hold_event(kelvo_api::events::make_event<EventKind::TurnFailed>(std::move(event)));
  try {
    co_await store_held_event(thread_id, prepared);
  } catch (const std::exception& error) {
    // The admission's own failure reaches the caller; this is its record.
    std::cerr << "could not store the failure of turn admission in thread " << thread_id << ": "
              << kelvo_base::error_chain_text(error)
              << '\n';
  }
}

bool Runtime::has_active_turn_for_thread(std::string_view thread_id) const {
  return find_turn_of_thread(*turns_, thread_id, Finishing::Any).has_value();
}

std::optional<std::string> Runtime::active_turn_for_thread(std::string_view thread_id) const {
  return find_turn_of_thread(*turns_, thread_id, Finishing::Any);
}

kelvo_base::Task<void> Runtime::wait_out_finishing_turns(std::string thread_id) {
  for (;;) {
    // Registered before looking, so a turn removed in between still wakes us.
    auto woken = turn_finished_.notified();
    if (!find_turn_of_thread(*turns_, thread_id, Finishing::Yes)) break;
    co_await std::move(woken);
  }
}

kelvo_base::Task<std::optional<std::string>> Runtime::steerable_turn_for_thread(std::string thread_id) {
  co_await wait_out_finishing_turns(thread_id);
  co_return find_turn_of_thread(*turns_, thread_id, Finishing::No);
}

std::vector<std::string> Runtime::active_turn_ids() const {
  std::shared_lock lock(turns_->active_mutex);
  std::vector<std::string> ids;
  for (const auto& entry : turns_->active) ids.push_back(entry.first);
  return ids;
}

bool Runtime::has_unended_turns() const {
  // Every registered turn keeps its drain handle here until its task is done.
  std::shared_lock lock(turns_->drains_mutex);
  return std::any_of(turns_->drains.begin(), turns_->drains.end(), [](const auto& entry) {
    return entry.second->interrupt_requested.load() || !entry.second->finishing.load();
  });
}

}  // namespace kelvo_core::runtime
