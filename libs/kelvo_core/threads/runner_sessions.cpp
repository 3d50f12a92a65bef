#include "kelvo_core/threads/runner_sessions.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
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

// The store and thread a session's environment is marked with: the store's
// folder as it is spelt for every process (made absolute, links resolved,
// as UTF-8), so that a later one of the same folder finds it.
kelvo_api::remote_runner::RunnerOwner runner_owner(const std::shared_ptr<kelvo_api::thread::ThreadStore>& store,
                                                   std::string thread_id) {
  kelvo_api::remote_runner::RunnerOwner owner;
  if (!store) return owner;
  std::filesystem::path root = store->local_thread_root();
  if (root.empty()) return owner;
  std::error_code ec;
  std::filesystem::path spelt = std::filesystem::weakly_canonical(root, ec);
  owner.store = kelvo_base::from_utf8_lossy(ec ? root.string() : spelt.string());
  owner.thread_id = std::move(thread_id);
  return owner;
}

// Ends the environments `provider` keeps for this store's threads that the
// store no longer holds: deleted or archived by another process while the
// one that ran them was killed, say. One whose thread is still stored is
// kept, and one the store cannot tell about too. Detached; never fails: the
// next process's sweep tries again.
kelvo_base::Task<void> end_orphaned_runners(std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                            std::shared_ptr<RemoteRunnerProvider> provider, std::string owner) {
  std::vector<kelvo_api::remote_runner::KeptRunnerSession> kept;
  try {
    auto listing = provider->kept_sessions(owner);
    kept = co_await std::move(listing);
  } catch (const std::exception&) {
    // The provider cannot answer (no Docker engine, say): a session's own
    // start tells the user.
    co_return;
  }
  for (kelvo_api::remote_runner::KeptRunnerSession& session : kept) {
    try {
      kelvo_api::thread::validate_saved_thread_id(session.thread_id);
      auto loading = store->load_thread_metadata(session.thread_id);
      if (std::optional<kelvo_api::thread::ThreadMetadata> living = co_await std::move(loading)) continue;
      auto ending = provider->end_kept_session(std::move(session));
      co_await std::move(ending);
    } catch (const std::exception&) {
      // No thread's id, a store that cannot read it, or a removal that
      // failed: kept until a later sweep can tell.
    }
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
    if (!session) session = co_await provider->create_owned_session(destination, runner_owner(store, thread_id));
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

// The first session of `provider` in this process sweeps its kept
// environments, beside the session's own start rather than before it.
void start_runner_sweep(const std::shared_ptr<kelvo_api::thread::ThreadStore>& store, threads::RunnerSessionMap& map,
                        const std::shared_ptr<RemoteRunnerProvider>& provider) {
  if (!store) return;
  {
    std::lock_guard lock(map.mutex);
    if (!map.swept_providers.insert(provider->id()).second) return;
  }
  std::string owner = runner_owner(store, std::string()).store;
  if (owner.empty()) return;
  auto sweep = kelvo_base::spawn(end_orphaned_runners(store, provider, std::move(owner)));
  std::lock_guard lock(map.mutex);
  map.sweeps.push_back(std::move(sweep));
}

}  // namespace

kelvo_base::Task<void> Runtime::finish_runner_sweeps(std::chrono::steady_clock::duration limit) {
  std::vector<kelvo_base::JoinHandle<void>> sweeps;
  {
    std::lock_guard lock(threads_->runner_sessions->mutex);
    sweeps.swap(threads_->runner_sessions->sweeps);
  }
  const auto deadline = kelvo_base::deadline_after(limit);
  for (kelvo_base::JoinHandle<void>& sweep : sweeps) {
    try {
      auto joined = kelvo_base::timeout_at(deadline, sweep.join());
      co_await std::move(joined);
    } catch (const std::exception&) {
      // Past the limit (or aborted): the next process sweeps again.
    }
  }
}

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
      start_runner_sweep(thread_store_, *threads_->runner_sessions, provider);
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
