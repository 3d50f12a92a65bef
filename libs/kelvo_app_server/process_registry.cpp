#include "kelvo_app_server/process_registry.hpp"

#include <deque>
#include <exception>
#include <utility>

#include "kelvo_app_server/payload_event.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_app_server {

namespace pr = kelvo_api::processes;
using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;

struct ServerProcessRegistry::Entry {
  pr::ProcessDescriptor record;
  std::shared_ptr<pr::ProcessStopper> stopper;
  std::deque<pr::ProcessOutput> chunks;
  std::uint64_t order = 0;  // registration order, for dropping the oldest completed
};

namespace {

[[noreturn]] void throw_unknown(std::string_view process_id) {
  throw kelvo_base::Error("unknown process " + kelvo_base::debug_quote(process_id));
}

// The last `max_bytes` of `tail` + `chunk`, not splitting a character.
std::string renewed_tail(const std::optional<std::string>& tail, std::string_view chunk, std::size_t max_bytes) {
  std::string text = tail.value_or("");
  text += chunk;
  if (text.size() <= max_bytes) return text;
  std::size_t cut = text.size() - max_bytes;
  while (cut < text.size() && !kelvo_base::is_char_boundary(text, cut)) ++cut;
  return text.substr(cut);
}

}  // namespace

ServerProcessRegistry::ServerProcessRegistry(Emitter emitter, ServerProcessRegistryOptions options)
    : emitter_(std::move(emitter)), options_(options) {}

ServerProcessRegistry::~ServerProcessRegistry() = default;

kelvo_base::Task<void> ServerProcessRegistry::publish(KelvoEvent event) const {
  if (emitter_) co_await emitter_(std::move(event));
}

void ServerProcessRegistry::drop_old_completed_locked() {
  std::size_t completed = 0;
  for (const auto& [id, entry] : entries_) completed += pr::is_terminal(entry->record.state);
  while (completed > options_.max_completed) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (pr::is_terminal(it->second->record.state) &&
          (oldest == entries_.end() || it->second->order < oldest->second->order)) {
        oldest = it;
      }
    }
    entries_.erase(oldest);
    --completed;
  }
}

kelvo_base::Task<pr::ProcessDescriptor> ServerProcessRegistry::register_process(
    pr::ProcessDescriptor process, std::shared_ptr<pr::ProcessStopper> stopper) {
  return register_checked(std::move(process), std::move(stopper), false);
}

kelvo_base::Task<pr::ProcessDescriptor> ServerProcessRegistry::register_new_process(
    pr::ProcessDescriptor process, std::shared_ptr<pr::ProcessStopper> stopper) {
  return register_checked(std::move(process), std::move(stopper), true);
}

kelvo_base::Task<pr::ProcessDescriptor> ServerProcessRegistry::register_checked(
    pr::ProcessDescriptor process, std::shared_ptr<pr::ProcessStopper> stopper, bool refuse_live) {
  const auto now = kelvo_base::DateTime::now_utc();
  process.command_summary = pr::command_summary(process.command);
  process.command = pr::redact_command(process.command);
  process.updated_at = now;
  if (process.started_at > now) process.started_at = now;
  {
    std::lock_guard lock(mutex_);
    if (refuse_live) {
      auto found = entries_.find(process.process_id);
      if (found != entries_.end() && pr::is_live(found->second->record.state)) {
        throw kelvo_base::Error("process " + kelvo_base::debug_quote(process.process_id) + " is still running");
      }
    }
    auto entry = std::make_unique<Entry>();
    entry->record = process;
    entry->stopper = std::move(stopper);
    entry->order = next_order_++;
    entries_.insert_or_assign(process.process_id, std::move(entry));
    drop_old_completed_locked();
  }
  auto event = event_of(EventKind::ProcessStarted, pr::ProcessStarted{process, now});
  co_await publish(std::move(event));
  co_return process;
}

kelvo_base::Task<void> ServerProcessRegistry::append_process_output(pr::ProcessOutput output) {
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(output.process_id);
    if (found == entries_.end()) throw_unknown(output.process_id);
    Entry& entry = *found->second;
    if (output.stream != pr::TaskOutputStream::Log) {
      auto& tail = output.stream == pr::TaskOutputStream::Stdout ? entry.record.stdout_tail : entry.record.stderr_tail;
      tail = renewed_tail(tail, output.chunk, options_.max_tail_bytes);
      entry.record.updated_at = kelvo_base::DateTime::now_utc();
    }
    entry.chunks.push_back(output);
    while (entry.chunks.size() > options_.max_chunks_per_process) entry.chunks.pop_front();
  }
  auto event = event_of(EventKind::ProcessOutput, output);
  co_await publish(std::move(event));
}

std::optional<pr::ProcessDescriptor> ServerProcessRegistry::finish(const std::string& process_id,
                                                                   pr::ProcessState state) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  if (found == entries_.end()) throw_unknown(process_id);
  Entry& entry = *found->second;
  if (!pr::is_live(entry.record.state)) return std::nullopt;
  entry.record.state = std::move(state);
  entry.record.stoppable = false;
  entry.record.updated_at = kelvo_base::DateTime::now_utc();
  entry.stopper.reset();
  auto record = entry.record;
  drop_old_completed_locked();
  return record;
}

kelvo_base::Task<void> ServerProcessRegistry::mark_process_exited(std::string process_id,
                                                                  std::optional<std::int32_t> exit_code) {
  if (auto record = finish(process_id, pr::Exited{exit_code})) {
    auto event = event_of(EventKind::ProcessExited, pr::ProcessExited{*record, exit_code, record->updated_at});
    co_await publish(std::move(event));
  }
}

kelvo_base::Task<void> ServerProcessRegistry::mark_process_failed(std::string process_id, std::string error) {
  if (auto record = finish(process_id, pr::Failed{error})) {
    auto event = event_of(EventKind::ProcessFailed, pr::ProcessFailed{*record, error, record->updated_at});
    co_await publish(std::move(event));
  }
}

kelvo_base::Task<void> ServerProcessRegistry::mark_process_stopped(std::string process_id,
                                                                   std::optional<std::string> reason) {
  if (auto record = finish(process_id, pr::Stopped{})) {
    auto event = event_of(EventKind::ProcessStopped, pr::ProcessStopped{*record, reason, record->updated_at});
    co_await publish(std::move(event));
  }
}

kelvo_base::Task<pr::ProcessStopResult> ServerProcessRegistry::stop(std::string process_id,
                                                                    std::optional<std::string> reason) {
  std::shared_ptr<pr::ProcessStopper> stopper;
  kelvo_base::DateTime when;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(process_id);
    if (found == entries_.end()) throw_unknown(process_id);
    Entry& entry = *found->second;
    const bool askable = (std::holds_alternative<pr::Starting>(entry.record.state) ||
                          std::holds_alternative<pr::Running>(entry.record.state)) &&
                         entry.record.stoppable && entry.stopper;
    if (!askable) co_return pr::ProcessStopResult{process_id, false, entry.record};
    entry.record.state = pr::Stopping{};
    entry.record.updated_at = when = kelvo_base::DateTime::now_utc();
    stopper = entry.stopper;
  }
  auto stopping = event_of(EventKind::ProcessStopping, pr::ProcessStopping{process_id, reason, when});
  co_await publish(std::move(stopping));

  // The owner reports the end through this registry, possibly before the
  // stopper returns, so the lock is not held meanwhile.
  std::exception_ptr failure;
  try {
    co_await stopper->stop(reason);
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  if (failure) {
    if (found != entries_.end() && std::holds_alternative<pr::Stopping>(found->second->record.state)) {
      found->second->record.state = pr::Running{};
      found->second->record.updated_at = kelvo_base::DateTime::now_utc();
    }
    std::rethrow_exception(failure);
  }
  co_return pr::ProcessStopResult{
      process_id, true,
      found != entries_.end() ? std::optional<pr::ProcessDescriptor>(found->second->record) : std::nullopt};
}

std::vector<pr::ProcessDescriptor> ServerProcessRegistry::list(bool include_completed) const {
  std::lock_guard lock(mutex_);
  std::vector<pr::ProcessDescriptor> out;
  for (const auto& [id, entry] : entries_) {
    if (include_completed || pr::is_live(entry->record.state)) out.push_back(entry->record);
  }
  return out;
}

std::optional<pr::ProcessDescriptor> ServerProcessRegistry::get(std::string_view process_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second->record;
}

std::vector<pr::ProcessOutput> ServerProcessRegistry::output(std::string_view process_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  if (found == entries_.end()) return {};
  return {found->second->chunks.begin(), found->second->chunks.end()};
}

std::vector<std::string> ServerProcessRegistry::stoppable_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) {
    if (pr::is_live(entry->record.state) && entry->record.stoppable) out.push_back(id);
  }
  return out;
}

bool ServerProcessRegistry::is_live(std::string_view process_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  return found != entries_.end() && pr::is_live(found->second->record.state);
}

}  // namespace kelvo_app_server
