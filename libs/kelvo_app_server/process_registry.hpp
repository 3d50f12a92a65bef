// ServerProcessRegistry: the app server's table of the processes it owns on
// behalf of clients ("command/exec" children, and whatever else registers
// here), read and stopped by the process methods. Every change publishes
// its process event, after the lock is released, on the registry's event
// line (1024 events, never waiting), which hands it on to the emitter.
//
//   ServerProcessRegistry registry(emitter);
//   co_await registry.register_process(descriptor, stopper);  // "process.started"
//   co_await registry.mark_process_exited(id, 0);             // "process.exited"
//
// Thread-safe; operations never hold the lock across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_app_server/event_line.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server {

struct ServerProcessRegistryOptions {
  // Bytes of chunk text kept per process, oldest chunks dropped first; a
  // single longer chunk is not kept at all (the stream's tail still shows it).
  std::size_t max_output_bytes = 65'536;
  // Finished records kept; the longest unchanged go first.
  std::size_t max_completed = 64;
};

class ServerProcessRegistry final : public kelvo_api::processes::ProcessRegistrySink {
 public:
  // Receives the published events in order; a null emitter receives nothing.
  using Emitter = EventLine::Emitter;

  explicit ServerProcessRegistry(Emitter emitter, ServerProcessRegistryOptions options = {});
  ~ServerProcessRegistry() override;

  kelvo_base::Task<kelvo_api::processes::ProcessDescriptor> register_process(
      kelvo_api::processes::ProcessDescriptor process,
      std::shared_ptr<kelvo_api::processes::ProcessStopper> stopper) override;
  // The same, but a live record under the id is kept and the call throws
  // "process \"<id>\" is still running": a running command is never replaced.
  kelvo_base::Task<kelvo_api::processes::ProcessDescriptor> register_new_process(
      kelvo_api::processes::ProcessDescriptor process, std::shared_ptr<kelvo_api::processes::ProcessStopper> stopper);
  kelvo_base::Task<void> append_process_output(kelvo_api::processes::ProcessOutput output) override;
  // The first terminal state wins; a later mark changes nothing but
  // publishes its event again with the record as it stands.
  kelvo_base::Task<void> mark_process_exited(std::string process_id, std::optional<std::int32_t> exit_code) override;
  kelvo_base::Task<void> mark_process_failed(std::string process_id, std::string error) override;
  kelvo_base::Task<void> mark_process_stopped(std::string process_id, std::optional<std::string> reason) override;

  // A live (also a stopping), stoppable process becomes stopping,
  // "process.stopping" is published and its stopper is called again;
  // stopped false (with the record) for any other known process, a process
  // without a stopper included: nothing would stop it. A failing stopper
  // puts the record back to running and its error is thrown. Throws
  // "unknown process \"<id>\"".
  kelvo_base::Task<kelvo_api::processes::ProcessStopResult> stop(std::string process_id,
                                                                 std::optional<std::string> reason);

  // By process id (byte order); only live ones unless asked.
  std::vector<kelvo_api::processes::ProcessDescriptor> list(bool include_completed) const;
  std::optional<kelvo_api::processes::ProcessDescriptor> get(std::string_view process_id) const;
  // Oldest first; empty for an unknown id.
  std::vector<kelvo_api::processes::ProcessOutput> output(std::string_view process_id) const;
  // Live and stoppable, by process id.
  std::vector<std::string> stoppable_ids() const;
  // Whether a live record holds the id.
  bool is_live(std::string_view process_id) const;
  // A listener of the events published from now on.
  kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> subscribe() const { return events_.subscribe(); }

 private:
  struct Entry;
  kelvo_base::Task<void> publish(kelvo_api::events::KelvoEvent event) const;
  kelvo_base::Task<kelvo_api::processes::ProcessDescriptor> register_checked(
      kelvo_api::processes::ProcessDescriptor process, std::shared_ptr<kelvo_api::processes::ProcessStopper> stopper,
      bool refuse_live);
  // Moves a live record to `state` and gives it; an ended one is given as it
  // is. Throws for an unknown id.
  kelvo_api::processes::ProcessDescriptor finish(const std::string& process_id,
                                                 kelvo_api::processes::ProcessState state);
  void drop_old_completed_locked();

  mutable EventLine events_;
  ServerProcessRegistryOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

}  // namespace kelvo_app_server
