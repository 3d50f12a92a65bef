// A dispatcher double: records each request and answers with a scripted
// result, or fails with a scripted message.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/error.hpp"

namespace subagents_testing {

using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentRequest;
using kelvo_api::subagents::dispatcher::SubagentResult;

// The mutex guards only the recorded requests. roles and answer are read without it, so set them
// before any concurrent dispatch starts.
class FakeDispatcher final : public kelvo_api::subagents::dispatcher::SubagentDispatcher {
 public:
  using Answer = std::function<kelvo_base::Task<SubagentResult>(SubagentRequest)>;

  std::vector<SubagentDefinition> roles;
  // Left empty, dispatch builds a default result. An exception thrown by the answer or its task
  // reaches whoever awaits dispatch.
  Answer answer;

  // Returns a copy made under the lock, so a test can go on reading it while other dispatches
  // append.
  std::vector<SubagentRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string id() const override { return "fake-dispatcher"; }
  std::vector<SubagentDefinition> definitions() const override { return roles; }
  kelvo_base::Task<SubagentResult> dispatch(std::string, std::string, SubagentRequest request) override {
    {
      // Recording comes first, so a request whose answer fails is still listed. The inner scope
      // frees the lock before the answer runs: an answer that calls requests() would otherwise
      // deadlock, and a std::mutex must not be held across a co_await that may resume on another
      // thread.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // With no answer set, a request with prompt "p" and no type yields "report for p" from agent
    // type "explore".
    if (!answer) {
      SubagentResult result;
      result.thread_id = "child-thread";
      result.turn_id = "child-turn";
      result.agent_type = request.subagent_type.value_or("explore");
      result.final_message = "report for " + request.prompt;
      co_return result;
    }
    auto answering = answer(std::move(request));
    co_return co_await std::move(answering);
  }
  kelvo_base::Task<SubagentResult> dispatch_traced(std::string t, std::string u, SubagentRequest request,
                                                   std::shared_ptr<kelvo_api::trace::SubagentTraceSink>) override {
    // Drops the trace sink and hands back the task of dispatch, so traced calls are recorded and
    // answered like plain ones.
    return dispatch(std::move(t), std::move(u), std::move(request));
  }
  kelvo_base::Task<SubagentResult> dispatch_with_context(std::string t, std::string u, SubagentRequest request,
                                                         std::shared_ptr<kelvo_api::trace::SubagentTraceSink>,
                                                         kelvo_api::tools::ToolExecutionHandles) override {
    return dispatch(std::move(t), std::move(u), std::move(request));
  }

 private:
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<SubagentRequest> requests_;
};

inline SubagentDefinition definition(std::string type, std::vector<std::string> tools) {
  SubagentDefinition d;
  d.agent_type = std::move(type);
  d.description = "role";
  d.tools = std::move(tools);
  return d;
}

}  // namespace subagents_testing
