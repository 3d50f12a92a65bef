// ServerProcessRegistry: the app server's table of the processes it owns on
// behalf of clients ("command/exec" children, and whatever else registers
// here), read and stopped by the process methods. Every change publishes
// its process event through the runtime, after the lock is released.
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
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server {

struct ServerProcessRegistryOptions {
  std::size_t max_chunks_per_process = 256;  // oldest chunks are dropped first
  std::size_t max_tail_bytes = 16 * 1024;    // per stream; cut at a character boundary
  std::size_t max_completed = 64;            // oldest completed records are dropped first
};

class ServerProcessRegistry final : public kelvo_api::processes::ProcessRegistrySink {
 public:
  // Publishes one event; a null emitter publishes nothing.
  using Emitter = std::function<kelvo_base::Task<void>(kelvo_api::events::KelvoEvent)>;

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
  kelvo_base::Task<void> mark_process_exited(std::string process_id, std::optional<std::int32_t> exit_code) override;
  kelvo_base::Task<void> mark_process_failed(std::string process_id, std::string error) override;
  kelvo_base::Task<void> mark_process_stopped(std::string process_id, std::optional<std::string> reason) override;

  // A live, stoppable process becomes stopping, "process.stopping" is
  // published and its stopper is called; stopped false (with the record)
  // for any other known process. Throws "unknown process \"<id>\"".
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

 private:
  struct Entry;
  kelvo_base::Task<void> publish(kelvo_api::events::KelvoEvent event) const;
  kelvo_base::Task<kelvo_api::processes::ProcessDescriptor> register_checked(
      kelvo_api::processes::ProcessDescriptor process, std::shared_ptr<kelvo_api::processes::ProcessStopper> stopper,
      bool refuse_live);
  // Moves a live record to `state`; none when unknown (throws) or already ended.
  std::optional<kelvo_api::processes::ProcessDescriptor> finish(const std::string& process_id,
                                                                kelvo_api::processes::ProcessState state);
  void drop_old_completed_locked();

  Emitter emitter_;
  ServerProcessRegistryOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
  std::uint64_t next_order_ = 0;
};

}  // namespace kelvo_app_server
