// Shared by the command-line tests: the message of a failed call, and a
// scratch workspace for runs of the runtime build.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/time.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_cli_testing {

// The outermost message of the kelvo_base::Error that `fn` throws, or
// "<no error>".
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& error) {
    return error.what();
  }
  return "<no error>";
}

// A run of the runtime build as a command would do it, kept off the user's
// own files: HOME, the configuration folder and the current folder point into
// one scratch folder ("home", "config", "ws"), and everything is put back when
// the scope ends.
class ScratchWorkspace {
 public:
  ScratchWorkspace()
      : home_("HOME", (scratch_.path() / "home").string()),
        config_dir_("KELVO_CONFIG_DIR", (scratch_.path() / "config").string()),
        data_dir_("KELVO_DATA_DIR", std::nullopt),
        catalog_dir_("KELVO_DISCOVERY_CATALOG_DIR", std::nullopt),
        state_dir_("KELVO_DISCOVERY_STATE_DIR", std::nullopt),
        old_cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(scratch_.path() / "home");
    std::filesystem::create_directories(scratch_.path() / "ws");
    std::filesystem::current_path(scratch_.path() / "ws");
  }
  ~ScratchWorkspace() {
    std::error_code ignored;
    std::filesystem::current_path(old_cwd_, ignored);
  }
  ScratchWorkspace(const ScratchWorkspace&) = delete;
  ScratchWorkspace& operator=(const ScratchWorkspace&) = delete;

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path config() const { return root() / "config"; }
  // Writes `text` at `relative` under the root, creating folders.
  void write(const std::string& relative, std::string_view text) const {
    std::filesystem::create_directories((root() / relative).parent_path());
    kelvo_base::write_file_atomic(root() / relative, text);
  }

 private:
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::testing::ScopedEnv home_, config_dir_, data_dir_, catalog_dir_, state_dir_;
  std::filesystem::path old_cwd_;
};

// Notifications a fake client sends while the session runs (in answer to a
// request), shared with the receivers it hands out.
struct LiveNotifications {
  std::mutex mutex;
  std::deque<kelvo_app_client::NotificationRecvResult> queue;
  std::optional<kelvo_app_client::NotificationRecvResult> take() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
};

// Hands out the scripted notifications in order, then those sent live as
// they come, and waits until cancelled.
class ScriptedReceiver final : public kelvo_app_client::AppNotificationReceiver {
 public:
  explicit ScriptedReceiver(std::deque<kelvo_app_client::NotificationRecvResult> script,
                            std::shared_ptr<LiveNotifications> live = nullptr)
      : script_(std::move(script)), live_(std::move(live)) {}
  kelvo_base::Task<kelvo_app_client::NotificationRecvResult> recv() override {
    if (script_.empty()) {
      // A fake's live sends are few; looking every millisecond stands in for a wake-up.
      for (int waited = 0; waited < 3'600'000; ++waited) {
        if (live_) {
          if (auto next = live_->take()) co_return std::move(*next);
        }
        co_await kelvo_base::sleep(std::chrono::milliseconds(1));
      }
      co_return kelvo_app_client::NotificationRecvResult::closed();
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }

 private:
  std::deque<kelvo_app_client::NotificationRecvResult> script_;
  std::shared_ptr<LiveNotifications> live_;
};

// An app client that answers each method with the next of its scripted
// results (the last one repeats) or its scripted error, "Method not found"
// otherwise, and records every request.
class FakeAppClient final : public kelvo_app_client::AppClient {
 public:
  std::map<std::string, std::deque<kelvo_base::Json>> results;
  std::map<std::string, kelvo_protocol::JsonRpcError> errors;
  std::deque<kelvo_app_client::NotificationRecvResult> notifications;
  std::vector<kelvo_protocol::JsonRpcRequest> sent;
  // Sent live to the receivers once a request of that method is answered.
  std::map<std::string, std::vector<kelvo_protocol::JsonRpcNotification>> notes_on;
  std::shared_ptr<LiveNotifications> live = std::make_shared<LiveNotifications>();

  // Queues one more answer of `method`.
  void reply(const std::string& method, kelvo_base::Json result) { results[method].push_back(std::move(result)); }
  // Makes `result` the only answer of `method`.
  void set(const std::string& method, kelvo_base::Json result) {
    results[method].clear();
    results[method].push_back(std::move(result));
  }

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    sent.push_back(request);
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    if (auto e = errors.find(request.method); e != errors.end()) {
      response.error = e->second;
    } else if (auto it = results.find(request.method); it != results.end() && !it->second.empty()) {
      response.result = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    } else {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    if (auto on = notes_on.find(request.method); on != notes_on.end()) {
      std::lock_guard lock(live->mutex);
      for (const auto& note : on->second) live->queue.emplace_back(note);
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override {
    return std::make_unique<ScriptedReceiver>(std::move(notifications), live);
  }

  // The compact JSON of the params of the i-th request sent.
  std::string params(std::size_t i) const {
    return sent.at(i).params ? kelvo_base::to_json_string(*sent.at(i).params) : std::string("<none>");
  }
};

}  // namespace kelvo_cli_testing
