/*
 * Keeps a set of tools that grows while sources start, as a chain of immutable snapshots. A change
 * copies the current snapshot under the writer lock, edits the copy and publishes it through an
 * atomic pointer, so readers work from one consistent state without that lock. Publishing wakes
 * both coroutine waiters and blocked threads, which then look at the new snapshot and decide again
 * whether to go on waiting. Deadlines and notice times are not events of their own: the timed
 * waits sleep until the nearest one and recompute. The last two functions turn a startup wait into
 * an event payload and back.
 */
#include "kelvo_api/late_tools.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/time.hpp"

namespace kelvo_api::tools {

// Not modified once published. The tools are keyed by full name, and the transparent comparison
// lets a string_view be looked up without building a string.
struct LateTools::Snapshot {
  struct Source {
    std::string prefix;
    std::string label;
    bool starting = true;
    std::optional<Clock::time_point> ready_by;
    std::optional<std::string> failure;
    std::optional<Notice> notice;
  };
  std::map<std::string, std::shared_ptr<ToolExecutor>, std::less<>> tools;
  std::vector<Source> sources;
  // Which change this is: one with the tools and sources, so that a reader
  // never pairs the tools of one change with the count of another.
  std::uint64_t generation = 0;

  // A name shorter than the prefix does not match, since substr stops at its end; an empty prefix
  // matches any name.
  bool matches(const Source& source, std::string_view name) const {
    return name.substr(0, source.prefix.size()) == source.prefix;
  }
  bool any_starting() const {
    return std::any_of(sources.begin(), sources.end(), [](const Source& source) { return source.starting; });
  }
  bool awaited(std::string_view name) const {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const Source& source) { return source.starting && matches(source, name); });
  }
};

LateTools::LateTools() {
  // An empty snapshot at generation 0 is stored first, so that current() has something to
  // dereference before any change.
  auto first = std::make_unique<const Snapshot>();
  current_.store(first.get(), std::memory_order_release);
  snapshots_.push_back(std::move(first));
}

LateTools::~LateTools() = default;

std::uint64_t LateTools::generation() const noexcept { return current().generation; }

// The caller holds writer_, as the count and the snapshot list rely on one change at a time. Older
// snapshots are kept because readers may still hold references into them.
void LateTools::publish(std::unique_ptr<Snapshot> next) {
  next->generation = current().generation + 1;
  current_.store(next.get(), std::memory_order_release);
  snapshots_.push_back(std::move(next));
  changed_.notify_waiters();
  {
    // Taken so that a blocked waiter between its check and its wait is not missed.
    std::lock_guard wake(changed_mutex_);
  }
  changed_blocking_.notify_all();
}

void LateTools::expect(std::string prefix, std::string label, std::optional<Clock::time_point> ready_by,
                       std::optional<Notice> notice) {
  std::lock_guard lock(writer_);
  auto next = std::make_unique<Snapshot>(current());
  // An expected prefix has one source at most. Expecting it again drops its old failure and notice
  // and moves it to the end of the order; tools that already joined stay.
  std::erase_if(next->sources, [&](const Snapshot::Source& source) { return source.prefix == prefix; });
  next->sources.push_back(
      Snapshot::Source{std::move(prefix), std::move(label), true, ready_by, std::nullopt, std::move(notice)});
  publish(std::move(next));
}

std::vector<std::string> LateTools::settle(std::string_view prefix, std::vector<std::shared_ptr<ToolExecutor>> tools,
                                           const std::function<bool(std::string_view)>& taken,
                                           const std::function<bool(std::string_view)>& wins) {
  // Both callbacks run with this lock held, so they must not call expect, settle or fail on the
  // same set.
  std::lock_guard lock(writer_);
  auto next = std::make_unique<Snapshot>(current());
  std::vector<std::string> left_out;
  for (auto& tool : tools) {
    if (!tool) continue;
    std::string name = tool->spec().name;
    // A name that `taken` reports is left out even if `wins` claims it; `wins` only decides
    // against tools already in this set. That includes this same batch: of two tools named "x",
    // the second is returned as left out unless `wins` claims "x".
    if ((taken && taken(name)) || (next->tools.contains(name) && !(wins && wins(name)))) {
      left_out.push_back(std::move(name));
      continue;
    }
    next->tools.insert_or_assign(std::move(name), std::move(tool));
  }
  for (auto& source : next->sources) {
    if (source.prefix == prefix) source.starting = false;
  }
  publish(std::move(next));
  return left_out;
}

void LateTools::fail(std::string_view prefix, std::string reason) {
  std::lock_guard lock(writer_);
  auto next = std::make_unique<Snapshot>(current());
  for (auto& source : next->sources) {
    // Compares whole prefixes, not name matches: failing "mcp__a__" leaves "mcp__a__b__" starting.
    if (source.prefix != prefix) continue;
    source.starting = false;
    source.failure = source.label + " failed to start: " + reason;
  }
  publish(std::move(next));
}

std::shared_ptr<ToolExecutor> LateTools::get(std::string_view name) const {
  const Snapshot& now = current();
  auto found = now.tools.find(name);
  return found != now.tools.end() ? found->second : nullptr;
}

std::vector<std::shared_ptr<ToolExecutor>> LateTools::tools() const {
  const Snapshot& now = current();
  std::vector<std::shared_ptr<ToolExecutor>> out;
  out.reserve(now.tools.size());
  for (const auto& [name, tool] : now.tools) out.push_back(tool);
  return out;
}

bool LateTools::empty() const noexcept { return current().tools.empty(); }

bool LateTools::awaited(std::string_view name) const { return current().awaited(name); }

kelvo_base::Task<LateTools::Found> LateTools::await_tool(std::string name) const {
  for (;;) {
    // Armed before the check, so that a change in between is not missed.
    auto woken = changed_.notified();
    // A wake may come from another source's change, so the question is asked afresh each time
    // round.
    if (!current().awaited(name)) break;
    co_await std::move(woken);
  }
  // The tool and the failure are both read from this one snapshot, and a tool that joined takes
  // precedence over any failure.
  const Snapshot& now = current();
  Found found;
  if (auto tool = now.tools.find(name); tool != now.tools.end()) {
    found.tool = tool->second;
    co_return found;
  }
  // The longest matching prefix: server "a__b" before server "a" for "mcp__a__b__c".
  const Snapshot::Source* failed = nullptr;
  for (const auto& source : now.sources) {
    if (!source.failure || !now.matches(source, name)) continue;
    if (!failed || source.prefix.size() > failed->prefix.size()) failed = &source;
  }
  if (failed) found.failure = failed->failure;
  co_return found;
}

// With deadlines 5 s and 10 s away this gives the first, and once that has passed, the second. A
// deadline equal to now counts as passed, so a waiter woken exactly then does not wait for it
// again.
std::optional<LateTools::Clock::time_point> LateTools::start_wait_until() const {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> until;
  for (const auto& source : current().sources) {
    if (!source.starting || !source.ready_by || *source.ready_by <= now) continue;
    if (!until || *source.ready_by < *until) until = source.ready_by;
  }
  return until;
}

kelvo_base::Task<void> LateTools::await_started() const {
  for (;;) {
    // Armed before the check, so that a change in between is not missed.
    auto woken = changed_.notified();
    const auto until = start_wait_until();
    if (!until) co_return;
    try {
      auto waking = kelvo_base::timeout_at(*until, std::move(woken));
      co_await std::move(waking);
    } catch (const kelvo_base::TimeoutError&) {
      // the start deadline passed: the loop looks again
    }
  }
}

void LateTools::wait_started() const {
  std::unique_lock lock(changed_mutex_);
  for (;;) {
    // Read before the deadline is computed: a change in between makes the wait's predicate true at
    // once, rather than leaving the thread asleep on an outdated deadline.
    const std::uint64_t seen = generation();
    const auto until = start_wait_until();
    if (!until || blocking_stopped_) return;
    changed_blocking_.wait_until(lock, *until, [&] { return generation() != seen || blocking_stopped_; });
  }
}

bool LateTools::any_starting() const { return current().any_starting(); }

std::optional<std::uint64_t> LateTools::next_change(std::uint64_t seen) const {
  std::unique_lock lock(changed_mutex_);
  for (;;) {
    if (blocking_stopped_) return std::nullopt;
    const Snapshot& now = current();
    // Checked before any_starting, so the last source's change is still reported. With `seen` at 3
    // and the final settle making it 4, this returns 4, and the next call with 4 returns nothing.
    if (now.generation != seen) return now.generation;
    if (!now.any_starting()) return std::nullopt;
    changed_blocking_.wait(lock);
  }
}

void LateTools::stop_blocking_waits() const {
  {
    // The flag is set under the mutex so that a thread between its check and its wait cannot miss
    // the notification. Coroutine waits do not look at this flag.
    std::lock_guard lock(changed_mutex_);
    blocking_stopped_ = true;
  }
  changed_blocking_.notify_all();
}

std::vector<std::string> LateTools::due_notices() const {
  const Clock::time_point now = Clock::now();
  std::vector<std::string> out;
  for (const auto& source : current().sources) {
    if (!source.starting || !source.ready_by || *source.ready_by <= now) continue;
    if (source.notice && source.notice->due <= now) out.push_back(source.notice->text);
  }
  return out;
}

// Notices already due are skipped; otherwise await_started_or_notices would time out immediately
// over and over.
std::optional<LateTools::Clock::time_point> LateTools::next_notice_due() const {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> due;
  for (const auto& source : current().sources) {
    if (!source.starting || !source.ready_by || *source.ready_by <= now) continue;
    if (!source.notice || source.notice->due <= now) continue;
    if (!due || source.notice->due < *due) due = source.notice->due;
  }
  return due;
}

kelvo_base::Task<bool> LateTools::await_started_or_notices(std::vector<std::string> shown) const {
  for (;;) {
    // Armed before the checks, so that a change in between is not missed.
    auto woken = changed_.notified();
    auto until = start_wait_until();
    // Asked before the notices are compared, so the end of the wait yields true even when `shown`
    // still lists some.
    if (!until) co_return true;
    if (due_notices() != shown) co_return false;
    // Sleeps until the nearer of the two times. With a deadline at 10 s, a notice due at 2 s and
    // nothing shown, it wakes at 2 s and yields false; called again with that text, it sleeps
    // until 10 s and yields true.
    if (auto due = next_notice_due(); due && *due < *until) until = due;
    try {
      auto waking = kelvo_base::timeout_at(*until, std::move(woken));
      co_await std::move(waking);
    } catch (const kelvo_base::TimeoutError&) {
      // The wait's end or a notice's time: the checks above decide.
    }
  }
}

kelvo_base::Json startup_wait_payload(const StartupWait& wait) {
  kelvo_base::Json waiting = kelvo_base::Json::array();
  for (const std::string& text : wait.waiting) waiting.push_back(text);
  return kelvo_base::Json{{"threadId", wait.thread_id}, {"turnId", wait.turn_id}, {"waiting", std::move(waiting)}};
}

// Takes the payload whole or not at all: one entry of `waiting` that is not a string rejects it,
// while an empty array is accepted and means that the wait is over.
std::optional<StartupWait> startup_wait_of(std::string_view extension_id, std::string_view event_kind,
                                           const kelvo_base::Json& payload) {
  if (extension_id != kStartupWaitExtension || event_kind != kStartupWaitEvent) return std::nullopt;
  const kelvo_base::Json* thread = payload.find("threadId");
  const kelvo_base::Json* turn = payload.find("turnId");
  const kelvo_base::Json* waiting = payload.find("waiting");
  if (!thread || !thread->is_string() || !turn || !turn->is_string() || !waiting || !waiting->is_array()) {
    return std::nullopt;
  }
  StartupWait out{thread->get_string(), turn->get_string(), {}};
  for (const kelvo_base::Json& text : waiting->get_array()) {
    if (!text.is_string()) return std::nullopt;
    out.waiting.push_back(text.get_string());
  }
  return out;
}

}  // namespace kelvo_api::tools
