// A child's token usage, summed over its rounds, and the guard that reports
// a child whose dispatch was dropped mid-run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/trace.hpp"

namespace kelvo_ext_subagents::dispatcher::usage {

using kelvo_api::inference_events::TokenUsage;

// Shared by the child loop and the dispatcher's cancellation guard; copies
// share one counter.
class DispatchUsage {
 public:
  DispatchUsage() : state_(std::make_shared<State>()) {}

  // Closes the running round: its last usage joins the finished sum.
  void begin_step();
  // The running round's usage so far; a later report replaces an earlier one.
  void observe(const TokenUsage& usage);
  // Finished rounds plus the running one; none before any report.
  std::optional<TokenUsage> snapshot() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<TokenUsage> finished;
    std::optional<TokenUsage> current;
  };
  std::shared_ptr<State> state_;
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) noexcept;

// Armed while a child runs; when destroyed still armed (the dispatch was
// dropped), sends the cancelled trace from a detached task of its own.
class CancellationTraceGuard {
 public:
  CancellationTraceGuard(std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink,
                         kelvo_api::trace::SubagentTraceSummary summary, DispatchUsage usage,
                         std::chrono::steady_clock::time_point started)
      : summary_(std::move(summary)), sink_(std::move(sink)), usage_(std::move(usage)), started_(started) {}
  CancellationTraceGuard(const CancellationTraceGuard&) = delete;
  CancellationTraceGuard& operator=(const CancellationTraceGuard&) = delete;
  ~CancellationTraceGuard();

  void disarm() noexcept { summary_.reset(); }

 private:
  std::optional<kelvo_api::trace::SubagentTraceSummary> summary_;
  std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink_;
  DispatchUsage usage_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kelvo_ext_subagents::dispatcher::usage
