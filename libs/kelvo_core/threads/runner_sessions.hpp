// The live remote-runner session of each runner-bound thread: at most one
// per thread, created lazily, initialised once in a detached task and
// shared by every caller that needs it meanwhile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"

namespace kelvo_core::threads {

class RunnerSessionSlot {
 public:
  struct Empty {};
  struct Initializing {};
  struct Ready {
    kelvo_api::remote_runner::RunnerDestination destination;
    std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session;
  };
  struct Failed {
    std::shared_ptr<const std::string> message;
  };
  using State = std::variant<Empty, Initializing, Ready, Failed>;

  static std::shared_ptr<RunnerSessionSlot> empty(const kelvo_api::remote_runner::RunnerDestination& destination);
  static std::shared_ptr<RunnerSessionSlot> ready(kelvo_api::remote_runner::RunnerDestination destination,
                                                  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session);

  const std::string& provider_id() const noexcept { return provider_id_; }
  const std::string& destination_id() const noexcept { return destination_id_; }

  // The state under the slot's own lock (never held across an await).
  State state() const;
  // Sets the state and wakes every waiter.
  void set_state(State state);
  // Sets Initializing when the slot is Empty; true for the one caller that
  // did it and must start the initialisation.
  bool begin_initializing();
  // Register before looking at the state so that no change is missed.
  kelvo_base::Notify& changed() noexcept { return changed_; }

 private:
  RunnerSessionSlot(std::string provider_id, std::string destination_id, State state)
      : provider_id_(std::move(provider_id)), destination_id_(std::move(destination_id)), state_(std::move(state)) {}

  std::string provider_id_;
  std::string destination_id_;
  mutable std::mutex mutex_;
  State state_;
  kelvo_base::Notify changed_;
};

// A thread's live session with its destination and provider.
struct ThreadRunnerSession {
  kelvo_api::remote_runner::RunnerDestination destination;
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerProvider> provider;
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session;
};

// Thread id -> slot, shared with the initialisation tasks.
struct RunnerSessionMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RunnerSessionSlot>, std::less<>> slots;
  // The providers whose kept environments this process has swept (or is
  // sweeping), and the sweeps not yet waited for.
  std::set<std::string, std::less<>> swept_providers;
  std::vector<kelvo_base::JoinHandle<void>> sweeps;
};

}  // namespace kelvo_core::threads
