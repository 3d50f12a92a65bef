/*
 * Keeps one record per process id behind a single mutex and turns accepted changes into events. A
 * change edits the record under the lock, copies what its event needs, leaves the locked scope and
 * only then awaits the publish, so concurrent calls may publish in another order than they changed
 * the table. The three mark calls end a record through finish, while stop only asks the stopper
 * and writes no terminal state itself. Finished records stay readable until newer ones push them
 * out.
 */
#include "kelvo_app_server/process_registry.hpp"

#include <algorithm>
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

// What the table holds per id, guarded by the registry's mutex. output_bytes must stay the sum of
// the chunk sizes, so the two change together. The stopper may be null from the start and is
// dropped once the record ends.
struct ServerProcessRegistry::Entry {
  pr::ProcessDescriptor record;
  std::shared_ptr<pr::ProcessStopper> stopper;
  std::deque<pr::ProcessOutput> chunks;
  std::size_t output_bytes = 0;  // of the chunks' text
};

namespace {

[[noreturn]] void throw_unknown(std::string_view process_id) {
  throw kelvo_base::Error("unknown process " + kelvo_base::debug_quote(process_id));
}

}  // namespace

ServerProcessRegistry::ServerProcessRegistry(Emitter emitter, ServerProcessRegistryOptions options)
    : events_(std::move(emitter)), options_(options) {}

// Defaulted here because the map owns its entries by unique_ptr, whose deleter needs the complete
// Entry that the header only declares.
ServerProcessRegistry::~ServerProcessRegistry() = default;

// Call it with mutex_ released: the await may suspend, and a std::mutex must be unlocked by the
// thread that locked it.
kelvo_base::Task<void> ServerProcessRegistry::publish(KelvoEvent event) const {
  auto publishing = events_.publish(std::move(event));
  co_await std::move(publishing);
}

// Needs mutex_ held. Only terminal records are counted and erased. With max_completed 64 and 66
// finished records, the two with the oldest updated_at go.
void ServerProcessRegistry::drop_old_completed_locked() {
  std::vector<std::pair<kelvo_base::DateTime, std::string_view>> finished;
  for (const auto& [id, entry] : entries_) {
    if (pr::is_terminal(entry->record.state)) finished.emplace_back(entry->record.updated_at, id);
  }
  // This return also keeps the unsigned subtraction below from wrapping around.
  if (finished.size() <= options_.max_completed) return;
  // The longest unchanged go first; equal times keep the ids' order.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The ids are copied first: the views in `finished` point into the map's own keys, which die
  // with each erased node.
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < finished.size() - options_.max_completed; ++i) doomed.emplace_back(finished[i].second);
  for (const std::string& id : doomed) entries_.erase(id);
}

// Replaces whatever record holds the id, a live one included, along with its stored output and
// stopper.
kelvo_base::Task<pr::ProcessDescriptor> ServerProcessRegistry::register_process(
    pr::ProcessDescriptor process, std::shared_ptr<pr::ProcessStopper> stopper) {
  return register_checked(std::move(process), std::move(stopper), false);
}

kelvo_base::Task<pr::ProcessDescriptor> ServerProcessRegistry::register_new_process(
    pr::ProcessDescriptor process, std::shared_ptr<pr::ProcessStopper> stopper) {
  return register_checked(std::move(process), std::move(stopper), true);
}

// The caller and the event both get the local copy, so they show the record as registered even if
// it has since changed or been evicted.
kelvo_base::Task<pr::ProcessDescriptor> ServerProcessRegistry::register_checked(
    pr::ProcessDescriptor process, std::shared_ptr<pr::ProcessStopper> stopper, bool refuse_live) {
  const auto now = kelvo_base::DateTime::now_utc();
  // Taken from the full command, so it must come before the next line overwrites that with the
  // redacted form.
  process.command_summary = pr::command_summary(process.command);
  process.command = pr::redact_command(process.command);
  process.updated_at = now;
  // A start time ahead of this clock is pulled back, so a new record never starts after its own
  // updated_at.
  if (process.started_at > now) process.started_at = now;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insert, so two calls for one id cannot both pass before
    // either has stored its record.
    if (refuse_live) {
      auto found = entries_.find(process.process_id);
      if (found != entries_.end() && pr::is_live(found->second->record.state)) {
        throw kelvo_base::Error("process " + kelvo_base::debug_quote(process.process_id) + " is still running");
      }
    }
    auto entry = std::make_unique<Entry>();
    entry->record = process;
    entry->stopper = std::move(stopper);
    entries_.insert_or_assign(process.process_id, std::move(entry));
    // Needed here too, since a descriptor can be registered in a state that is already terminal.
    drop_old_completed_locked();
  }
  auto event = event_of(EventKind::ProcessStarted, pr::ProcessStarted{process, now});
  co_await publish(std::move(event));
  co_return process;
}

// A finished record still in the table takes output as well; that renews its updated_at and so
// delays its eviction. An unknown id throws before anything is published.
kelvo_base::Task<void> ServerProcessRegistry::append_process_output(pr::ProcessOutput output) {
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(output.process_id);
    if (found == entries_.end()) throw_unknown(output.process_id);
    Entry& entry = *found->second;
    entry.chunks.push_back(output);
    entry.output_bytes += output.chunk.size();
    // With a limit of 65536, chunks of 40000 and 20000 and a new one of 10000 make 70000; dropping
    // the oldest leaves 30000. A lone chunk of 70000 is popped itself, leaving zero.
    while (entry.output_bytes > options_.max_output_bytes && !entry.chunks.empty()) {
      entry.output_bytes -= std::min(entry.output_bytes, entry.chunks.front().chunk.size());
      entry.chunks.pop_front();
    }
    // A tail is the stream's latest chunk, kept even when the output above
    // had to let it go.
    if (output.stream == pr::TaskOutputStream::Stdout) entry.record.stdout_tail = output.chunk;
    if (output.stream == pr::TaskOutputStream::Stderr) entry.record.stderr_tail = output.chunk;
    entry.record.updated_at = kelvo_base::DateTime::now_utc();
  }
  // The event carries the whole chunk, even if the trimming above did not keep it.
  auto event = event_of(EventKind::ProcessOutput, output);
  co_await publish(std::move(event));
}

// Test and change share one lock, so of two racing marks only one sets the state. A stopping
// record still counts as live, so any of the marks can end it.
pr::ProcessDescriptor ServerProcessRegistry::finish(const std::string& process_id, pr::ProcessState state) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  if (found == entries_.end()) throw_unknown(process_id);
  Entry& entry = *found->second;
  // The first terminal state wins.
  if (!pr::is_live(entry.record.state)) return entry.record;
  entry.record.state = std::move(state);
  entry.record.stoppable = false;
  entry.record.updated_at = kelvo_base::DateTime::now_utc();
  // A stop under way holds its own reference, so the stopper outlives this reset until that call
  // is through.
  entry.stopper.reset();
  // Copied before the eviction, which may erase this very entry (with max_completed 0, for one)
  // and leave `entry` dangling.
  auto record = entry.record;
  drop_old_completed_locked();
  return record;
}

// The event pairs this call's exit code with the record as it stands: after an exit with 0, a
// second mark with 1 publishes code 1 beside a record that still says 0.
kelvo_base::Task<void> ServerProcessRegistry::mark_process_exited(std::string process_id,
                                                                  std::optional<std::int32_t> exit_code) {
  auto record = finish(process_id, pr::Exited{exit_code});
  auto event = event_of(EventKind::ProcessExited, pr::ProcessExited{record, exit_code, kelvo_base::DateTime::now_utc()});
  co_await publish(std::move(event));
}

kelvo_base::Task<void> ServerProcessRegistry::mark_process_failed(std::string process_id, std::string error) {
  auto record = finish(process_id, pr::Failed{error});
  auto event = event_of(EventKind::ProcessFailed, pr::ProcessFailed{record, error, kelvo_base::DateTime::now_utc()});
  co_await publish(std::move(event));
}

// The reason travels only in the event; the record's state does not keep it.
kelvo_base::Task<void> ServerProcessRegistry::mark_process_stopped(std::string process_id,
                                                                   std::optional<std::string> reason) {
  auto record = finish(process_id, pr::Stopped{});
  auto event = event_of(EventKind::ProcessStopped, pr::ProcessStopped{record, reason, kelvo_base::DateTime::now_utc()});
  co_await publish(std::move(event));
}

// Works in three steps: mark the record stopping under the lock, publish and call the stopper
// without it, then lock again to read the outcome. A true result means the stopper returned
// without throwing, not that the process has ended.
kelvo_base::Task<pr::ProcessStopResult> ServerProcessRegistry::stop(std::string process_id,
                                                                    std::optional<std::string> reason) {
  std::shared_ptr<pr::ProcessStopper> stopper;
  kelvo_base::DateTime when;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(process_id);
    if (found == entries_.end()) throw_unknown(process_id);
    Entry& entry = *found->second;
    // A stopping process is asked again: an earlier stop may have failed to
    // end it. One without a stopper is refused rather than reported stopped.
    const bool askable = pr::is_live(entry.record.state) && entry.record.stoppable && entry.stopper;
    if (!askable) co_return pr::ProcessStopResult{process_id, false, entry.record};
    entry.record.state = pr::Stopping{};
    entry.record.updated_at = when = kelvo_base::DateTime::now_utc();
    // An own reference, because finish may reset the entry's pointer, or a new registration
    // replace the entry, while the stopper runs.
    stopper = entry.stopper;
  }
  // Awaited before the stopper is called, so the stopping event goes out ahead of an end that the
  // stopper brings about.
  auto stopping = event_of(EventKind::ProcessStopping, pr::ProcessStopping{process_id, reason, when});
  co_await publish(std::move(stopping));

  // The owner reports the end through this registry, possibly before the
  // stopper returns, so the lock is not held meanwhile.
  std::exception_ptr failure;
  try {
    co_await stopper->stop(reason);
  } catch (...) {
    // Kept so that the record can be put back first and the caller still gets the stopper's own
    // error.
    failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  // Looked up anew, since the entry may have been evicted or replaced during the waits and the
  // earlier reference may be dead.
  auto found = entries_.find(process_id);
  if (failure) {
    // Only a record still stopping goes back to running; an end reported meanwhile stands.
    if (found != entries_.end() && std::holds_alternative<pr::Stopping>(found->second->record.state)) {
      found->second->record.state = pr::Running{};
      found->second->record.updated_at = kelvo_base::DateTime::now_utc();
    }
    std::rethrow_exception(failure);
  }
  // The record is left out if it was evicted in the meantime.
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

// Goes by the record's flag alone; stop also needs a stopper, so it can still refuse an id listed
// here.
std::vector<std::string> ServerProcessRegistry::stoppable_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) {
    if (pr::is_live(entry->record.state) && entry->record.stoppable) out.push_back(id);
  }
  return out;
}

// The answer may be out of date once the lock is released, which is why register_new_process
// repeats the check under its own.
bool ServerProcessRegistry::is_live(std::string_view process_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(process_id);
  return found != entries_.end() && pr::is_live(found->second->record.state);
}

}  // namespace kelvo_app_server
