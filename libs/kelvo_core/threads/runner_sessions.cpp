#include "kelvo_core/threads/runner_sessions.hpp"

#include <utility>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::threads {

std::shared_ptr<RunnerSessionSlot> RunnerSessionSlot::empty(
    const kelvo_api::remote_runner::RunnerDestination& destination) {
  return std::shared_ptr<RunnerSessionSlot>(
      new RunnerSessionSlot(destination.provider_id, destination.id, State(Empty{})));
}

std::shared_ptr<RunnerSessionSlot> RunnerSessionSlot::ready(
    kelvo_api::remote_runner::RunnerDestination destination,
    std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session) {
  std::string provider_id = destination.provider_id;
  std::string destination_id = destination.id;
  return std::shared_ptr<RunnerSessionSlot>(new RunnerSessionSlot(
      std::move(provider_id), std::move(destination_id), State(Ready{std::move(destination), std::move(session)})));
}

RunnerSessionSlot::State RunnerSessionSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RunnerSessionSlot::set_state(State state) {
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  changed_.notify_waiters();
}

bool RunnerSessionSlot::begin_initializing() {
  std::lock_guard lock(mutex_);
  if (!std::holds_alternative<Empty>(state_)) return false;
  state_ = Initializing{};
  return true;
}

}  // namespace kelvo_core::threads

namespace kelvo_core::runtime {

namespace {

using kelvo_api::remote_runner::RemoteRunnerProvider;
using kelvo_api::remote_runner::RemoteRunnerSession;
using kelvo_api::remote_runner::RunnerDestination;
using threads::RunnerSessionSlot;

[[noreturn]] void throw_not_installed(std::string_view provider_id) {
  throw kelvo_base::Error("remote runner provider " + kelvo_base::debug_quote(provider_id) + " is not installed");
}

std::string full_chain(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const kelvo_base::Error& failure) {
    return failure.format_chain();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    // not a std::exception: the generic text stands
    return "runner session initialization failed";
  }
}

// Detached: it owns what it needs and completes even when every requester
// gave up.
kelvo_base::Task<void> initialize_runner_session(std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                                 std::shared_ptr<threads::RunnerSessionMap> map,
                                                 std::shared_ptr<RemoteRunnerProvider> provider,
                                                 std::shared_ptr<RunnerSessionSlot> slot, std::string thread_id,
                                                 RunnerDestination destination,
                                                 std::optional<kelvo_api::remote_runner::RunnerSessionState> stored) {
  std::exception_ptr failure;
  std::shared_ptr<RemoteRunnerSession> session;
  try {
    if (stored && stored->provider_id == destination.provider_id && stored->destination_id == destination.id) {
      try {
        session = co_await provider->resume_session(*stored);
      } catch (const std::exception&) {
        // A session that cannot be resumed is replaced by a new one.
        session = nullptr;
      }
    }
    if (!session) session = co_await provider->create_session(destination);
    // Built as a named value first: GCC 12 mishandles braced temporaries
    // inside co_await expressions.
    std::optional<threads::ThreadRunnerSession> persisted(threads::ThreadRunnerSession{destination, provider, session});
    co_await Runtime::persist_runner_state_in_store(store, thread_id, std::move(persisted));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    slot->set_state(RunnerSessionSlot::Ready{std::move(destination), std::move(session)});
    co_return;
  }
  // The slot leaves the map before its waiters learn of the failure: a
  // request made once one of them has seen it starts afresh rather than
  // finding the same failed slot.
  {
    std::lock_guard lock(map->mutex);
    auto found = map->slots.find(thread_id);
    if (found != map->slots.end() && found->second == slot) map->slots.erase(found);
  }
  slot->set_state(RunnerSessionSlot::Failed{std::make_shared<const std::string>(full_chain(failure))});
}

}  // namespace

kelvo_base::Task<void> Runtime::persist_runner_state_in_store(std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                                              std::string thread_id,
                                                              std::optional<threads::ThreadRunnerSession> session) {
  if (!store || !session || !session->session) co_return;
  auto snapshot = co_await store->load_thread(thread_id);
  if (!snapshot) co_return;
  kelvo_api::thread::ThreadMetadata metadata = std::move(snapshot->metadata);
  metadata.runner_destination = session->destination;
  metadata.runner_state = session->session->state();
  metadata.updated_at = kelvo_base::DateTime::now_utc();
  co_await store->update_thread_metadata(std::move(metadata));
}

kelvo_base::Task<void> Runtime::persist_runner_state(std::string thread_id,
                                                     std::optional<threads::ThreadRunnerSession> session) {
  return persist_runner_state_in_store(thread_store_, std::move(thread_id), std::move(session));
}

kelvo_base::Task<void> Runtime::evict_runner_session(std::string thread_id) {
  std::shared_ptr<RunnerSessionSlot> removed;
  {
    std::lock_guard lock(threads_->runner_sessions->mutex);
    auto found = threads_->runner_sessions->slots.find(thread_id);
    if (found != threads_->runner_sessions->slots.end()) {
      removed = std::move(found->second);
      threads_->runner_sessions->slots.erase(found);
    }
  }
  // The session ends when its last holder lets it go.
  co_return;
}

kelvo_base::Task<void> Runtime::end_retired_runner(std::string thread_id,
                                                  std::optional<kelvo_api::remote_runner::RunnerSessionState> stored) {
  std::shared_ptr<RunnerSessionSlot> slot;
  {
    std::lock_guard lock(threads_->runner_sessions->mutex);
    auto found = threads_->runner_sessions->slots.find(thread_id);
    if (found != threads_->runner_sessions->slots.end()) {
      slot = std::move(found->second);
      threads_->runner_sessions->slots.erase(found);
    }
  }
  std::shared_ptr<RemoteRunnerSession> session;
  while (slot) {
    auto changed = slot->changed().notified();
    auto state = slot->state();
    // A session still starting would otherwise be left running.
    if (std::holds_alternative<RunnerSessionSlot::Initializing>(state)) {
      co_await std::move(changed);
      continue;
    }
    if (auto* ready = std::get_if<RunnerSessionSlot::Ready>(&state)) session = ready->session;
    break;
  }
  try {
    if (!session && stored) {
      if (auto provider = remote_runner_provider_by_id(stored->provider_id)) {
        session = co_await provider->resume_session(*stored);
      }
    }
    if (session) co_await session->close();
  } catch (const std::exception&) {
    // Gone already, or its provider cannot reach it: nothing is left to end.
  }
}

kelvo_base::Task<threads::ThreadRunnerSession> Runtime::runner_session_for_thread(std::string thread_id) {
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  if (thread_store_) metadata = co_await thread_store_->load_thread_metadata(thread_id);
  std::optional<RunnerDestination> destination;
  if (metadata && metadata->runner_binding) {
    destination = metadata->runner_binding->destination;
  } else {
    destination = config().remote_runner_destination;
  }
  if (!destination) {
    co_await evict_runner_session(thread_id);
    throw kelvo_base::Error("thread " + thread_id + " is not bound to a remote runner");
  }
  auto provider = remote_runner_provider_by_id(destination->provider_id);
  if (!provider) throw_not_installed(destination->provider_id);
  std::optional<kelvo_api::remote_runner::RunnerSessionState> stored;
  if (metadata) stored = metadata->runner_state;

  std::shared_ptr<RunnerSessionSlot> slot;
  {
    std::lock_guard lock(threads_->runner_sessions->mutex);
    auto& entry = threads_->runner_sessions->slots[thread_id];
    if (!entry || entry->provider_id() != destination->provider_id || entry->destination_id() != destination->id) {
      entry = RunnerSessionSlot::empty(*destination);
    }
    slot = entry;
  }
  for (;;) {
    auto changed = slot->changed().notified();
    auto state = slot->state();
    if (auto* ready = std::get_if<RunnerSessionSlot::Ready>(&state)) {
      co_return threads::ThreadRunnerSession{ready->destination, provider, ready->session};
    }
    if (auto* failed = std::get_if<RunnerSessionSlot::Failed>(&state)) throw kelvo_base::Error(*failed->message);
    if (std::holds_alternative<RunnerSessionSlot::Empty>(state) && slot->begin_initializing()) {
      kelvo_base::spawn(initialize_runner_session(thread_store_, threads_->runner_sessions, provider, slot, thread_id,
                                                  *destination, stored));
    }
    co_await std::move(changed);
  }
}

kelvo_base::Task<threads::ThreadRunnerSession> Runtime::thread_runner_session(std::string thread_id) {
  threads::ThreadRunnerSession found = co_await runner_session_for_thread(std::move(thread_id));
  found.provider = remote_runner_provider_by_id(found.destination.provider_id);
  if (!found.provider) throw_not_installed(found.destination.provider_id);
  co_return found;
}

kelvo_base::Task<void> Runtime::rejoin_thread_runner(std::string thread_id, std::optional<std::string> sandbox_name) {
  if (!thread_store_) throw kelvo_base::Error("thread store is required to rejoin a runner");
  auto metadata = co_await thread_store_->load_thread_metadata(thread_id);
  if (!metadata) throw kelvo_base::Error("thread " + thread_id + " has no metadata");
  if (!metadata->runner_binding) throw kelvo_base::Error("thread " + thread_id + " is not bound to a remote runner");
  if (!metadata->runner_state) throw kelvo_base::Error("thread " + thread_id + " has no persisted runner state");
  auto state = std::move(*metadata->runner_state);
  if (sandbox_name && state.metadata.is_object()) state.metadata["sandbox_name"] = *sandbox_name;
  RunnerDestination destination = metadata->runner_binding->destination;
  auto provider = remote_runner_provider_by_id(destination.provider_id);
  if (!provider) throw_not_installed(destination.provider_id);
  auto session = co_await provider->rejoin_session(std::move(state));
  std::optional<threads::ThreadRunnerSession> persisted(threads::ThreadRunnerSession{destination, provider, session});
  co_await persist_runner_state(thread_id, std::move(persisted));
  auto slot = RunnerSessionSlot::ready(std::move(destination), std::move(session));
  std::lock_guard lock(threads_->runner_sessions->mutex);
  threads_->runner_sessions->slots[thread_id] = std::move(slot);
}

}  // namespace kelvo_core::runtime
