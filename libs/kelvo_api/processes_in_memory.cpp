/*
 * Keeps process records in a list behind one mutex and appends every event to a second list that
 * readers can copy out. Owners register a process, append its output and report its end; each of
 * these changes the record and adds its event under the same lock, so the event order matches the
 * order of changes. Asking for a stop takes two locked steps with the owner's stopper awaited
 * between them, because the owner reports the end back through this same registry. Methods ending
 * in _locked expect the caller to hold the mutex.
 */
#include "kelvo_api/processes_in_memory.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::processes {

// Held by unique_ptr, so an Entry pointer stays valid when entries_ grows. The fields are guarded
// by the registry's mutex_.
struct InMemoryProcessRegistry::Entry {
  ProcessDescriptor record;
  std::shared_ptr<ProcessStopper> stopper;
  std::deque<ProcessOutput> chunks;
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
  // Cuts from the front, then moves forward past a split character, so the result may be shorter
  // than max_bytes but not longer. With tail "abcd", chunk "efg" and a limit of 5, the text has 7
  // bytes, cut is 2 and "cdefg" remains.
  std::size_t cut = text.size() - max_bytes;
  while (cut < text.size() && !kelvo_base::is_char_boundary(text, cut)) ++cut;
  return text.substr(cut);
}

}  // namespace

InMemoryProcessRegistry::InMemoryProcessRegistry(InMemoryProcessRegistryOptions options)
    : options_(std::move(options)) {
  // The other methods call clock->now() without a null check, so the default has to be filled in
  // here.
  if (!options_.clock) options_.clock = kelvo_base::default_clock();
}

// Defined here because destroying entries_ needs the complete Entry type, which the header only
// declares.
InMemoryProcessRegistry::~InMemoryProcessRegistry() = default;

InMemoryProcessRegistry::Entry* InMemoryProcessRegistry::find_locked(std::string_view process_id) {
  for (auto& e : entries_) {
    if (e->record.process_id == process_id) return e.get();
  }
  return nullptr;
}

const InMemoryProcessRegistry::Entry* InMemoryProcessRegistry::find_locked(std::string_view process_id) const {
  for (const auto& e : entries_) {
    if (e->record.process_id == process_id) return e.get();
  }
  return nullptr;
}

void InMemoryProcessRegistry::publish_locked(ProcessEvent event) { events_.push_back(std::move(event)); }

// The first end reported wins: on a process already in a terminal state this changes nothing, and
// the false result keeps the caller from publishing a second event.
bool InMemoryProcessRegistry::finish_locked(Entry& entry, ProcessState state) {
  if (!is_live(entry.record.state)) return false;
  entry.record.state = std::move(state);
  entry.record.stoppable = false;
  entry.record.updated_at = options_.clock->now();
  // A stop() in progress holds its own reference, so releasing this one does not destroy the
  // stopper while it runs.
  entry.stopper.reset();
  return true;
}

kelvo_base::Task<ProcessDescriptor> InMemoryProcessRegistry::register_process(ProcessDescriptor process,
                                                                              std::shared_ptr<ProcessStopper> stopper) {
  const kelvo_base::DateTime now = options_.clock->now();
  process.command_summary = command_summary(process.command);
  process.command = redact_command(process.command);
  process.updated_at = now;
  // A start time ahead of the registry's clock is pulled back, so started_at is never later than
  // updated_at here.
  if (process.started_at > now) process.started_at = now;

  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(process.process_id);
  if (!entry) {
    entries_.push_back(std::make_unique<Entry>());
    entry = entries_.back().get();
  }
  // Reusing an id overwrites the entry in place, so it keeps its old position in list(). The
  // record is copied because the event and the result need it too.
  entry->record = process;
  entry->stopper = std::move(stopper);
  // Output of an earlier process with the same id must not show up under the new one.
  entry->chunks.clear();
  publish_locked(ProcessStarted{process, now});
  co_return process;
}

kelvo_base::Task<void> InMemoryProcessRegistry::append_process_output(ProcessOutput output) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(output.process_id);
  if (!entry) throw_unknown(output.process_id);
  // Log chunks have no tail, so they are stored and published but leave updated_at alone.
  if (output.stream != TaskOutputStream::Log) {
    std::optional<std::string>& tail =
        output.stream == TaskOutputStream::Stdout ? entry->record.stdout_tail : entry->record.stderr_tail;
    std::string renewed = renewed_tail(tail, output.chunk, options_.max_tail_bytes);
    // An empty chunk on an existing tail within the limit changes nothing and keeps updated_at. On
    // an absent tail it differs from no value, so the tail becomes an empty string.
    if (tail != renewed) {
      tail = std::move(renewed);
      entry->record.updated_at = options_.clock->now();
    }
  }
  entry->chunks.push_back(output);
  while (entry->chunks.size() > options_.max_chunks_per_process) entry->chunks.pop_front();
  // The event list is not trimmed with the chunks, so events() still shows output that output()
  // has dropped.
  publish_locked(std::move(output));
  co_return;
}

kelvo_base::Task<void> InMemoryProcessRegistry::mark_process_exited(std::string process_id,
                                                                    std::optional<std::int32_t> exit_code) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(process_id);
  if (!entry) throw_unknown(process_id);
  if (finish_locked(*entry, Exited{exit_code})) {
    publish_locked(ProcessExited{entry->record, exit_code, entry->record.updated_at});
  }
  co_return;
}

kelvo_base::Task<void> InMemoryProcessRegistry::mark_process_failed(std::string process_id, std::string error) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(process_id);
  if (!entry) throw_unknown(process_id);
  // The error is copied into the state because the event below takes the original.
  if (finish_locked(*entry, Failed{error})) {
    publish_locked(ProcessFailed{entry->record, std::move(error), entry->record.updated_at});
  }
  co_return;
}

kelvo_base::Task<void> InMemoryProcessRegistry::mark_process_stopped(std::string process_id,
                                                                     std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(process_id);
  if (!entry) throw_unknown(process_id);
  if (finish_locked(*entry, Stopped{})) {
    publish_locked(ProcessStopped{entry->record, std::move(reason), entry->record.updated_at});
  }
  co_return;
}

kelvo_base::Task<ProcessStopResult> InMemoryProcessRegistry::stop(std::string process_id,
                                                                  std::optional<std::string> reason) {
  std::shared_ptr<ProcessStopper> stopper;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = find_locked(process_id);
    if (!entry) co_return ProcessStopResult{process_id, false, std::nullopt};
    // A process already stopping is left out, so a second request during a stop gets stopped false
    // and does not call the owner again.
    const bool askable = (std::holds_alternative<Starting>(entry->record.state) ||
                          std::holds_alternative<Running>(entry->record.state)) &&
                         entry->record.stoppable && entry->stopper;
    if (!askable) co_return ProcessStopResult{process_id, false, entry->record};
    entry->record.state = Stopping{};
    entry->record.updated_at = options_.clock->now();
    // Keeps the stopper alive after the lock is released, even if the owner reports the end and
    // the entry drops its reference.
    stopper = entry->stopper;
    publish_locked(ProcessStopping{process_id, reason, entry->record.updated_at});
  }

  // The lock is not held while the owner acts: it reports the end through
  // this registry, possibly before stop() returns.
  std::exception_ptr failure;
  try {
    co_await stopper->stop(reason);
  } catch (...) {
    // Held until the lock is taken again, so the state can be put back before the error reaches
    // the caller.
    failure = std::current_exception();
  }

  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(process_id);
  if (failure) {
    // If the owner reported an end before throwing, that terminal state stays.
    if (entry && std::holds_alternative<Stopping>(entry->record.state)) {
      entry->record.state = Running{};
      entry->record.updated_at = options_.clock->now();
    }
    std::rethrow_exception(failure);
  }
  // Here true means the owner accepted the request; the record may still say stopping if the end
  // has not been reported yet.
  co_return ProcessStopResult{process_id, true,
                              entry ? std::optional<ProcessDescriptor>(entry->record) : std::nullopt};
}

std::vector<ProcessDescriptor> InMemoryProcessRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessDescriptor> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->record);
  return out;
}

std::optional<ProcessDescriptor> InMemoryProcessRegistry::get(std::string_view process_id) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find_locked(process_id);
  if (!entry) return std::nullopt;
  return entry->record;
}

std::vector<ProcessOutput> InMemoryProcessRegistry::output(std::string_view process_id) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find_locked(process_id);
  // An unknown id gives the same empty list as a known process without output.
  if (!entry) return {};
  return {entry->chunks.begin(), entry->chunks.end()};
}

std::vector<ProcessEvent> InMemoryProcessRegistry::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace kelvo_api::processes
