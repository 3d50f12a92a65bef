// The daemon's follow-up prompt queue: "desktop/queue" requests from any
// window (list, add, reorder, edit, take back, steer) and the delivery task
// that starts each thread's next prompt as a new turn once the thread is
// idle. Delivery is at most once: a prompt is marked before "turn/start" is
// sent, so a crash in between leaves it held back with a message.
//
//   auto queue = Queue::open(server_requests, folder / "queue.sqlite3");
//   auto delivering = queue->run(false);                // runs until it fails
//   Json rows = co_await queue->request(params);         // throws Error(message)
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_cli/desktop_daemon/queue_store.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server {
class AppServer;
}

namespace kelvo::desktop_daemon::queue {

inline constexpr std::string_view kDeliveryInterrupted = "Delivery interrupted \u2014 check the thread before resending";
inline constexpr std::string_view kEditExpired = "Edit expired. Check the queue and conversation before resending.";
inline constexpr std::size_t kDeliveredHistory = 256;
inline constexpr std::chrono::seconds kEditLease{60};

// One app-server request handled in process, exactly as a client's.
using ServerRequests = std::function<kelvo_base::Task<kelvo_protocol::JsonRpcResponse>(kelvo_protocol::JsonRpcRequest)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

ServerRequests requests_of(std::shared_ptr<kelvo_app_server::AppServer> server);

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  struct Edit {
    std::string token;
    std::chrono::steady_clock::time_point deadline;
    std::int64_t id = 0;
  };

  // Store::open's failure is thrown.
  static std::shared_ptr<Queue> open(ServerRequests server, const std::filesystem::path& path, Clock clock = {});

  // The result of one "desktop/queue" request; throws kelvo_base::Error whose
  // message is the answer's error message.
  kelvo_base::Task<kelvo_base::Json> request(std::optional<kelvo_base::Json> params);
  // Delivers queued prompts until it fails; `resume` first resumes every
  // thread that has queued prompts (external backends with a thread
  // lifecycle).
  kelvo_base::Task<void> run(bool resume);
  // For the update check; a failure counts as busy there.
  kelvo_base::Task<bool> is_empty();
  // How long a delivery pass waits for a wake before looking again.
  void set_poll_interval(std::chrono::steady_clock::duration interval) { poll_interval_ = interval; }

  // The app server's result of one request; throws the answer's error
  // message, or "App-server returned an empty result".
  kelvo_base::Task<kelvo_base::Json> rpc(std::string method, kelvo_base::Json params);

 private:
  Queue(ServerRequests server, Store store, Clock clock);

  // Under the state mutex: the thread's live edit lock, dropping an expired one.
  std::optional<Edit> editing(const std::string& thread);
  kelvo_base::Task<void> deliver(const std::string& thread, std::set<std::string>& unresumed);
  void wake() { wake_.notify_one(); }

  ServerRequests server_;
  Clock clock_;
  std::chrono::steady_clock::duration poll_interval_ = std::chrono::milliseconds(200);
  kelvo_base::AsyncMutex mutex_;
  kelvo_base::Notify wake_;
  // Guarded by mutex_.
  Store store_;
  std::deque<std::tuple<std::string, std::string, std::string>> delivered_;
  std::map<std::string, Edit> edits_;
};

}  // namespace kelvo::desktop_daemon::queue
