/*
 * Runs the tool calls of one turn and returns their result records in call order, whatever order
 * the calls finish in. Calls go one at a time through route_tool_call, except that neighbouring
 * calls to Parallel tools may be spawned together as a batch. Batch members report back over a
 * channel by index, so the round can react to whichever ends first. An exception from a routing
 * leaves the round, and a guard then aborts batch members still running.
 */
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::inference_events::ToolCallCompleted;
using kelvo_api::tools::ToolExecutionMode;
using kelvo_api::transcript::ToolResultRecord;

namespace {

// Tells the round that one routing of its batch has ended, however it ended.
struct DoneSignal {
  kelvo_base::UnboundedSender<std::size_t> sender;
  std::size_t index;
  ~DoneSignal() { sender.send(index); }
};

// Takes its arguments by value because the spawned coroutine can outlive the loop iteration that
// created it; the shared pointers keep host and state alive while route_tool_call uses references
// to them.
kelvo_base::Task<ToolResultRecord> route_in_batch(std::shared_ptr<RoutingHost> host,
                                                  std::shared_ptr<ToolCallState> state, std::string thread_id,
                                                  std::string turn_id, ToolCallCompleted call,
                                                  std::optional<kelvo_base::DateTime> deadline,
                                                  std::optional<std::string> workspace_root,
                                                  kelvo_base::UnboundedSender<std::size_t> done, std::size_t index) {
  // As a local of the coroutine, the signal fires on a normal return and on an exception alike, so
  // a failed routing wakes the round too.
  DoneSignal signal{std::move(done), index};
  co_return co_await route_tool_call(*host, *state, std::move(thread_id), std::move(turn_id), std::move(call),
                                     deadline, std::move(workspace_root), nullptr);
}

// Aborts the batch's routings still running when the round stops early or
// is itself dropped.
struct BatchAbort {
  // Borrowed, so the vector must be declared before the guard and thus be destroyed after it.
  std::vector<kelvo_base::JoinHandle<ToolResultRecord>>* handles;
  ~BatchAbort() {
    for (auto& handle : *handles) {
      if (handle.valid() && !handle.is_finished()) handle.abort();
    }
  }
};

// Gives nullopt for a name the host does not know. That equals neither Exclusive nor Parallel, so
// such a call leaves batching on for the others but runs alone itself.
std::optional<ToolExecutionMode> registered_mode(const RoutingHost& host, std::string_view name) {
  auto tool = host.find_tool(name);
  if (!tool) return std::nullopt;
  return tool->execution_mode();
}

}  // namespace

kelvo_base::Task<ToolResultRecord> route_owned_tool_call(std::shared_ptr<RoutingHost> host,
                                                         std::shared_ptr<ToolCallState> state, std::string thread_id,
                                                         std::string turn_id, ToolCallCompleted call,
                                                         std::optional<kelvo_base::DateTime> deadline,
                                                         std::optional<std::string> workspace_root) {
  co_return co_await route_tool_call(*host, *state, std::move(thread_id), std::move(turn_id), std::move(call),
                                     deadline, std::move(workspace_root), nullptr);
}

kelvo_base::Task<std::vector<ToolResultRecord>> route_tool_calls(std::shared_ptr<RoutingHost> host,
                                                                 std::shared_ptr<ToolCallState> state,
                                                                 std::string thread_id, std::string turn_id,
                                                                 std::vector<ToolCallCompleted> calls,
                                                                 std::optional<kelvo_base::DateTime> deadline,
                                                                 std::optional<std::string> workspace_root,
                                                                 bool concurrent) {
  // One coordinator or Exclusive tool anywhere in the list makes the whole list sequential,
  // including calls that come before it.
  bool may_batch = concurrent;
  for (const auto& call : calls) {
    if (tool_scheduling::is_coordinator(call.name) ||
        registered_mode(*host, call.name) == ToolExecutionMode::Exclusive) {
      may_batch = false;
    }
  }
  auto is_shared = [&](const ToolCallCompleted& call) {
    return !tool_scheduling::is_coordinator(call.name) &&
           registered_mode(*host, call.name) == ToolExecutionMode::Parallel;
  };

  std::vector<ToolResultRecord> records;
  records.reserve(calls.size());
  std::size_t next = 0;
  // Each pass handles the half-open range from next to end. With modes Parallel, Parallel,
  // unknown, Parallel and batching allowed, the ranges are 0 to 2 as a batch, then 2 to 3 and 3 to
  // 4 alone.
  while (next < calls.size()) {
    std::size_t end = next + 1;
    if (may_batch && is_shared(calls[next])) {
      while (end < calls.size() && is_shared(calls[end])) ++end;
    }
    if (end - next == 1) {
      records.push_back(co_await route_tool_call(*host, *state, thread_id, turn_id, std::move(calls[next]), deadline,
                                                 workspace_root, nullptr));
      next = end;
      continue;
    }

    auto executor = co_await boost::asio::this_coro::executor;
    auto [done_tx, done_rx] = kelvo_base::unbounded_channel<std::size_t>();
    std::vector<kelvo_base::JoinHandle<ToolResultRecord>> handles;
    BatchAbort abort_guard{&handles};
    for (std::size_t i = next; i < end; ++i) {
      // Indexes are relative to the batch: with next at 3, call 4 reports as 1. The ids and
      // workspace root are copied because later passes need them again.
      handles.push_back(kelvo_base::spawn(executor, route_in_batch(host, state, thread_id, turn_id,
                                                                   std::move(calls[i]), deadline, workspace_root,
                                                                   done_tx, i - next)));
    }
    std::vector<std::optional<ToolResultRecord>> batch(end - next);
    std::exception_ptr failure;
    for (std::size_t finished = 0; finished < batch.size() && !failure; ++finished) {
      // Waiting by completion rather than by position lets a failure in the last call surface
      // while the first is still running.
      auto index = co_await done_rx.recv();
      if (!index) break;
      try {
        // The signal is sent from inside the coroutine as it ends, so the handle still has to be
        // awaited for the result or exception.
        batch[*index] = co_await handles[*index].join();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Throwing here runs the abort guard, drops the records gathered so far and leaves later calls
    // unstarted.
    if (failure) std::rethrow_exception(failure);
    // Slots follow call order, which undoes the completion order above.
    for (auto& record : batch) records.push_back(std::move(*record));
    next = end;
  }
  co_return records;
}

}  // namespace kelvo_core::tool_calls
