// A scripted app client for the UI's tests: each method answers with its
// scripted result or error ("Method not found" otherwise), every request is
// kept, and server events come from a queue the test fills.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"

namespace kelvo_tui::testing {

using kelvo_base::Json;

class QueueReceiver final : public kelvo_app_client::AppEventReceiver {
 public:
  explicit QueueReceiver(std::deque<kelvo_api::events::EventRecvResult>* queue) : queue_(queue) {}
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override {
    if (queue_->empty()) return kelvo_api::events::EventRecvResult::empty();
    auto next = std::move(queue_->front());
    queue_->pop_front();
    return next;
  }

 private:
  std::deque<kelvo_api::events::EventRecvResult>* queue_;
};

// Answers each method with its scripted result or error ("Method not
// found" otherwise) and keeps every request.
class ScriptedClient final : public kelvo_app_client::AppClient {
 public:
  std::map<std::string, Json> results;
  std::map<std::string, kelvo_protocol::JsonRpcError> errors;
  std::vector<kelvo_protocol::JsonRpcRequest> sent;
  std::deque<kelvo_api::events::EventRecvResult> events;
  int subscriptions = 0;
  // Methods whose answers wait until release(), as a backend that holds its
  // thread would keep them; set before the requests are sent.
  std::set<std::string> held;
  void release() {
    released_->store(true);
    gate_->notify_waiters();
  }

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    sent.push_back(request);
    if (held.count(request.method) != 0) {
      const auto gate = gate_;
      const auto released = released_;
      for (;;) {
        auto woken = gate->notified();
        if (released->load()) break;
        co_await std::move(woken);
      }
    }
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    if (auto e = errors.find(request.method); e != errors.end()) {
      response.error = e->second;
    } else if (auto r = results.find(request.method); r != results.end()) {
      response.result = r->second;
    } else {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    ++subscriptions;
    return std::make_unique<QueueReceiver>(&events);
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.method);
    return out;
  }
  std::string params_of(std::string_view method) const {
    for (const auto& r : sent) {
      if (r.method == method) return r.params ? kelvo_base::to_json_string(*r.params) : std::string("<none>");
    }
    return "<not sent>";
  }

 private:
  std::shared_ptr<kelvo_base::Notify> gate_ = std::make_shared<kelvo_base::Notify>();
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// A client on which the UI opens a new thread: "workspace/create" and
// "thread/start" answer thread `thread_id` in `cwd` on the mock model.
inline std::shared_ptr<ScriptedClient> new_thread_client(std::string thread_id = "0123456789abcdef",
                                                         std::string cwd = "/work",
                                                         std::string reasoning = "") {
  auto client = std::make_shared<ScriptedClient>();
  kelvo_protocol::WorkspaceCreateResult workspace;
  workspace.workspace.id = "ws_1";
  workspace.workspace.default_root_id = "root_1";
  client->results["workspace/create"] = kelvo_base::to_json(workspace);
  kelvo_protocol::ThreadStartResult thread;
  thread.thread.id = std::move(thread_id);
  thread.thread.cwd = std::move(cwd);
  thread.model = "mock-model";
  thread.model_provider = "mock";
  thread.reasoning = std::move(reasoning);  // empty: the server named none
  client->results["thread/start"] = kelvo_base::to_json(thread);
  return client;
}

}  // namespace kelvo_tui::testing
