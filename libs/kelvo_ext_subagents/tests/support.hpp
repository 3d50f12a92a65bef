// Test doubles of the sub-agent tests: a scripted engine that records what
// it is asked, a trace sink that records what it is told, and simple tools.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace subagents_testing {

namespace ie = kelvo_api::inference_events;
using kelvo_api::inference_request::AgentInferenceRequest;

// One scripted round: its events; a round may also hang until cancelled.
struct Round {
  std::vector<ie::InferenceEvent> events;
  // Read on every next() and never cleared, so each read of such a round first sleeps for 24
  // hours.
  bool hang = false;
};

// The stream is one text delta and then its end; no separate closing event is scripted.
inline Round say(std::string text) { return {{ie::MessageDelta{std::move(text), std::nullopt}}, false}; }
// `arguments` goes into the event as the raw string given, so a test can also script text that is
// not valid JSON.
inline Round call(std::string id, std::string name, std::string arguments) {
  return {{ie::ToolCallCompleted{std::move(id), std::move(name), std::move(arguments)}}, false};
}

// stream_turn() takes rounds in the order they were pushed. It is const, so the queue and the
// request log are mutable, and the one mutex covers both of them and the default round.
class ScriptedEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit ScriptedEngine(std::string id = "fake") : id_(std::move(id)) {}

  void push(Round round) {
    std::lock_guard lock(mutex_);
    rounds_.push_back(std::move(round));
  }
  // With no round queued, every round answers this.
  void set_default(Round round) {
    std::lock_guard lock(mutex_);
    default_ = std::move(round);
  }
  // Returns a copy made under the lock, so the caller can look through it while other turns are
  // still being recorded.
  std::vector<AgentInferenceRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string id() const override { return id_; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<kelvo_api::inference_engine::ModelDescriptor>{};
  }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext, AgentInferenceRequest request) const override {
    // Recording the request and choosing its round happen under one lock, so with concurrent turns
    // the nth recorded request still belongs to the nth round handed out. The request counts as
    // soon as this body runs, even if nobody reads the stream.
    Round round;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (rounds_.empty()) {
        // Copied, not moved, because the default may have to answer any number of rounds; a queued
        // round is used once and can be moved out.
        round = default_;
      } else {
        round = std::move(rounds_.front());
        rounds_.pop_front();
      }
    }
    co_return std::make_unique<Stream>(std::move(round));
  }

 private:
  // Owns its round, so a later push() or set_default() cannot change a stream already handed out.
  class Stream final : public kelvo_api::inference_engine::InferenceEventStream {
   public:
    explicit Stream(Round round) : round_(std::move(round)) {}
    kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
      if (round_.hang) {
        // The wait comes before the events are looked at, so a hanging round yields nothing until
        // the sleep ends, even when it has events.
        co_await kelvo_base::sleep(std::chrono::hours(24));
      }
      // The end is sticky: after say("hi") the first next() gives the delta, and the second and
      // later ones give nullopt.
      if (next_ >= round_.events.size()) co_return std::nullopt;
      co_return round_.events[next_++];
    }

   private:
    Round round_;
    std::size_t next_ = 0;
  };

  std::string id_;
  mutable std::mutex mutex_;
  mutable std::deque<Round> rounds_;
  // An engine with nothing scripted therefore answers every turn with the text "done" and no tool
  // call.
  Round default_ = say("done");
  mutable std::vector<AgentInferenceRequest> requests_;
};

// Every sink call as one line: "created queued", "delta {...}",
// "status running", "completed completed", "failed failed: message".
class RecordingSink final : public kelvo_api::trace::SubagentTraceSink {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Holds entries for created, completed and failed calls; deltas and status changes leave only a
  // line.
  std::vector<kelvo_api::trace::SubagentTraceSummary> summaries() const {
    std::lock_guard lock(mutex_);
    return summaries_;
  }
  kelvo_base::Task<void> trace_created(kelvo_api::trace::SubagentTraceSummary summary) override {
    record("created " + status(summary), summary);
    co_return;
  }
  kelvo_base::Task<void> trace_delta(kelvo_api::trace::SubagentTraceDelta delta) override {
    // The line keeps the delta's item and drops its other fields.
    add("delta " + kelvo_base::to_json_string(delta.item));
    co_return;
  }
  kelvo_base::Task<void> trace_status_changed(std::string, kelvo_api::trace::ParentTurnRef,
                                              kelvo_api::trace::SubagentTraceStatus s,
                                              std::optional<std::string>) override {
    // The unnamed arguments are ignored, so a test can check the order of the statuses here but
    // not which trace they belong to.
    add("status " + kelvo_base::to_json(s).get_string());
    co_return;
  }
  kelvo_base::Task<void> trace_completed(kelvo_api::trace::SubagentTraceSummary summary) override {
    record("completed " + status(summary), summary);
    co_return;
  }
  kelvo_base::Task<void> trace_failed(kelvo_api::trace::SubagentTraceSummary summary, std::string error) override {
    // The first word is the call and the second is the status inside the summary. A summary with
    // status failed and the error "boom" gives "failed failed: boom", and a mismatch between the
    // two would show.
    record("failed " + status(summary) + ": " + error, summary);
    co_return;
  }

 private:
  // Goes through JSON so that the lines use the same spelling of a status as its serialized form.
  static std::string status(const kelvo_api::trace::SubagentTraceSummary& s) {
    return kelvo_base::to_json(s.status).get_string();
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Both appends share one lock, so summaries_ keeps the same order as the lines that came with a
  // summary, even when sinks are called at once.
  void record(std::string line, kelvo_api::trace::SubagentTraceSummary summary) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    summaries_.push_back(std::move(summary));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<kelvo_api::trace::SubagentTraceSummary> summaries_;
};

// A tool whose behaviour is a function of its call.
class FnTool final : public kelvo_api::tools::ToolExecutor {
 public:
  using Fn = std::function<kelvo_base::Task<kelvo_api::tools::ToolResult>(kelvo_api::tools::ToolCall,
                                                                          kelvo_api::tools::ToolExecutionContext)>;
  FnTool(std::string name, Fn fn,
         kelvo_api::tools::ToolExecutionMode mode = kelvo_api::tools::ToolExecutionMode::Parallel)
      : name_(std::move(name)), fn_(std::move(fn)), mode_(mode) {}
  kelvo_api::tools::ToolSpec spec() const override {
    // The schema asks for an object and names no properties, so a test may pass whatever arguments
    // it likes.
    return {name_, "test tool " + name_, kelvo_base::Json{{"type", "object"}}};
  }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override { return mode_; }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override {
    // When fn_ holds a lambda coroutine, its captures live in the closure stored here and not in
    // the coroutine frame. The tool must therefore outlive every call that is still running.
    auto running = fn_(std::move(call), std::move(context));
    co_return co_await std::move(running);
  }

 private:
  std::string name_;
  Fn fn_;
  kelvo_api::tools::ToolExecutionMode mode_;
};

// Answers "<name> saw <compact arguments>".
inline std::shared_ptr<FnTool> echo_tool(
    std::string name, kelvo_api::tools::ToolExecutionMode mode = kelvo_api::tools::ToolExecutionMode::Parallel) {
  // The lambda keeps its own copy of the name, since it runs long after this function has
  // returned.
  return std::make_shared<FnTool>(name, [name](kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolExecutionContext)
                                            -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
    kelvo_api::tools::ToolResult result;
    // Id and name are taken from the call so that the answer can be matched to it; the output text
    // uses the name the tool was built with.
    result.call_id = call.id;
    result.name = call.name;
    // For example, echo_tool("read") called with {"a":1} answers: read saw {"a":1}
    result.output = name + " saw " + kelvo_base::to_json_string(call.arguments);
    co_return result;
  }, mode);
}

}  // namespace subagents_testing
