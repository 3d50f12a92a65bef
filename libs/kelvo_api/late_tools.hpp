// LateTools: tools that join a built ToolRegistry later, from sources that
// start slowly (an MCP server that takes seconds to answer). A source may
// be given a time by which it should have started: a turn's first model
// request waits for the sources still starting until then (await_started),
// so that a server that answers in time has its tools in it; a source that
// misses that time joins later requests, and a call naming a tool of a
// source still starting waits for that source alone.
//
//   auto late = std::make_shared<LateTools>();
//   late->expect("mcp__slow__", "MCP server slow", steady_clock::now() + 10s);
//   registry.attach_late(late);                     // while the runtime is built
//   ...                                             // later, from any thread:
//   late->settle("mcp__slow__", {tool_a, tool_b});  // or late->fail(prefix, why)
//
// A source may also carry a notice for a person, due a moment after it began
// to start: while a turn's first request still waits for it, the turn
// publishes the due notices (StartupWait) for its clients' status lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::tools {

class ToolExecutor;

// What a turn waits for before its first model request: the due notices of
// the sources still starting ("waiting for MCP server slow to start (up to
// 10 s)"), in the order they were expected; none once the wait is over. It
// travels as an ExtensionEventEmitted of kStartupWaitExtension and
// kStartupWaitEvent whose payload is {"threadId", "turnId", "waiting"}.
struct StartupWait {
  std::string thread_id;
  std::string turn_id;
  std::vector<std::string> waiting;
  friend bool operator==(const StartupWait&, const StartupWait&) = default;
};
inline constexpr std::string_view kStartupWaitExtension = "kelvo.late_tools";
inline constexpr std::string_view kStartupWaitEvent = "startup_waiting";
kelvo_base::Json startup_wait_payload(const StartupWait& wait);
// The wait an extension event tells of; none for any other event or a
// payload of another shape.
std::optional<StartupWait> startup_wait_of(std::string_view extension_id, std::string_view event_kind,
                                           const kelvo_base::Json& payload);

// Thread-safe. Lookups take no lock: every change publishes a new immutable
// snapshot, and the snapshots stay alive as long as the set (changes are a
// handful, one or two per source).
class LateTools {
 public:
  struct Snapshot;

  LateTools();
  ~LateTools();
  LateTools(const LateTools&) = delete;
  LateTools& operator=(const LateTools&) = delete;

  using Clock = std::chrono::steady_clock;

  // Told to a person while a turn's first request waits for a source, from
  // `due` on.
  struct Notice {
    std::string text;
    Clock::time_point due;
  };

  // A source still starting whose tools' names begin with `prefix`;
  // `label` names it in a failure ("MCP server slow"). A turn's first
  // request waits for it until `ready_by` (not at all without one).
  // Expecting a prefix again resets it to starting.
  void expect(std::string prefix, std::string label, std::optional<Clock::time_point> ready_by = std::nullopt,
              std::optional<Notice> notice = std::nullopt);
  // The source's tools join (each name taken already, by this set or by
  // `taken`, is left out and returned, unless `wins` claims it: then it
  // replaces the late tool of that name) and it is no longer awaited.
  std::vector<std::string> settle(std::string_view prefix, std::vector<std::shared_ptr<ToolExecutor>> tools,
                                  const std::function<bool(std::string_view)>& taken = {},
                                  const std::function<bool(std::string_view)>& wins = {});
  // The source will offer nothing: `reason` is what a call of one of its
  // tools reads ("MCP server slow failed to start: " + reason).
  void fail(std::string_view prefix, std::string reason);

  // Exact lookup; null when absent.
  std::shared_ptr<ToolExecutor> get(std::string_view name) const;
  // The tools joined so far, in name order.
  std::vector<std::shared_ptr<ToolExecutor>> tools() const;
  bool empty() const noexcept;
  // Whether a source that might offer `name` is still starting.
  bool awaited(std::string_view name) const;
  // Counts the changes so far: a caller that keeps a list of specs rebuilds
  // it when this moves. A reader that sees a change's tools sees its count.
  std::uint64_t generation() const noexcept;

  // Waits until no source that might offer `name` is still starting. Then
  // the tool when it joined; else why a failed source that would have
  // offered it failed ("MCP server slow failed to start: ..."); else
  // nothing.
  struct Found {
    std::shared_ptr<ToolExecutor> tool;
    std::optional<std::string> failure;
  };
  kelvo_base::Task<Found> await_tool(std::string name) const;

  // Waits until every source has settled, failed or passed its `ready_by`.
  kelvo_base::Task<void> await_started() const;
  // The same, blocking the calling thread (never a runtime thread).
  void wait_started() const;
  // Whether any source is still starting, its `ready_by` passed or not.
  bool any_starting() const;
  // For a caller that follows the changes: blocks the calling thread while
  // the set is still at `seen` and a source is still starting. Then the
  // generation it moved to; none when at `seen` no source is starting (no
  // more tools can join) or once stop_blocking_waits was called. Both are
  // read from one change: a source that settles between two separate looks
  // (generation(), then any_starting()) would otherwise read as "nothing
  // changed, nothing left to wait for", and its tools would never be
  // followed.
  std::optional<std::uint64_t> next_change(std::uint64_t seen) const;
  // Ends every blocking wait, now and later (wait_started returns at once):
  // a thread that waits for sources must not hold up the program's end.
  void stop_blocking_waits() const;
  // The notices due of the sources that await_started still waits for, in
  // the order expected.
  std::vector<std::string> due_notices() const;
  // Waits as await_started does, but only until due_notices() differs from
  // `shown`: true when nothing is left to wait for, false when the notices
  // changed first.
  kelvo_base::Task<bool> await_started_or_notices(std::vector<std::string> shown) const;

 private:
  const Snapshot& current() const noexcept { return *current_.load(std::memory_order_acquire); }
  void publish(std::unique_ptr<Snapshot> next);
  // The earliest `ready_by` of a source still starting that has not passed;
  // none when nothing is left to wait for.
  std::optional<Clock::time_point> start_wait_until() const;
  // The earliest notice of such a source not yet due.
  std::optional<Clock::time_point> next_notice_due() const;

  std::mutex writer_;  // changes only
  std::vector<std::unique_ptr<const Snapshot>> snapshots_;
  std::atomic<const Snapshot*> current_;
  mutable kelvo_base::Notify changed_;
  mutable std::mutex changed_mutex_;  // for wait_started
  mutable std::condition_variable changed_blocking_;
  mutable bool blocking_stopped_ = false;  // under changed_mutex_
};

}  // namespace kelvo_api::tools
