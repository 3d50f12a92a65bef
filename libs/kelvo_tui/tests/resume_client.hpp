// A scripted app client for the resume tests: each method answers with the
// result or error last scripted for it (safe to change while a request task
// runs), a method can be made to hang until the request is aborted, and
// every request is kept.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "scripted_client.hpp"

namespace kelvo_tui::testing {

class PagedClient final : public kelvo_app_client::AppClient {
 public:
  using Answer = std::variant<kelvo_base::Json, kelvo_protocol::JsonRpcError>;

  void answer(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(method, std::move(answer));
  }
  void hang(const std::string& method) {
    std::lock_guard lock(mutex_);
    hanging_.insert_or_assign(method, true);
  }
  std::vector<kelvo_protocol::JsonRpcRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.method);
    return out;
  }
  // The params of the n-th request of `method`, as compact JSON.
  std::string params_of(const std::string& method, std::size_t n = 0) const {
    for (const auto& r : sent()) {
      if (r.method != method) continue;
      if (n-- == 0) return r.params ? kelvo_base::to_json_string(*r.params) : std::string("<none>");
    }
    return "<not sent>";
  }

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    bool hangs = false;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(request);
      hangs = hanging_.contains(request.method);
      if (auto found = answers_.find(request.method); found == answers_.end()) {
        response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
      } else if (const auto* json = std::get_if<kelvo_base::Json>(&found->second)) {
        response.result = *json;
      } else {
        response.error = std::get<kelvo_protocol::JsonRpcError>(found->second);
      }
    }
    // Never answered: the request ends only when its task is aborted.
    if (hangs) co_await never_.notified();
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return std::make_unique<QueueReceiver>(&events_);
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, bool> hanging_;
  std::vector<kelvo_protocol::JsonRpcRequest> sent_;
  std::deque<kelvo_api::events::EventRecvResult> events_;
  kelvo_base::Notify never_;
};

// A thread of `turns` settled turns from `first` on, each a prompt
// "prompt N" and an answer "answer N" (items "u-N" and "a-N" of turn "turn-N").
inline kelvo_protocol::Thread thread_of_turns(std::string id, std::size_t first, std::size_t turns) {
  kelvo_protocol::Thread thread;
  thread.id = std::move(id);
  thread.cwd = "/work";
  thread.preview = "prompt 0";
  thread.model_provider = "mock";
  thread.model = "mock-model";
  thread.turns.emplace();
  for (std::size_t n = first; n < first + turns; ++n) {
    kelvo_protocol::Turn turn;
    turn.id = "turn-" + std::to_string(n);
    turn.status = "completed";
    kelvo_api::thread::UserMessage prompt;
    prompt.id = "u-" + std::to_string(n);
    prompt.text = "prompt " + std::to_string(n);
    kelvo_api::thread::AgentMessage answer;
    answer.id = "a-" + std::to_string(n);
    answer.text = "answer " + std::to_string(n);
    turn.items = {prompt, answer};
    thread.turns->push_back(std::move(turn));
  }
  return thread;
}

inline kelvo_base::Json resume_answer(std::optional<kelvo_protocol::Thread> thread, std::optional<std::string> before,
                                      bool has_more) {
  kelvo_protocol::ThreadResumeResult result;
  result.thread = std::move(thread);
  result.before = std::move(before);
  result.has_more = has_more;
  return kelvo_base::to_json(result);
}

inline kelvo_base::Json page_answer(std::optional<kelvo_protocol::Thread> thread, std::optional<std::string> before,
                                    bool has_more) {
  return kelvo_base::to_json(kelvo_protocol::ThreadHistoryReadResult{std::move(thread), std::move(before), has_more});
}

}  // namespace kelvo_tui::testing
