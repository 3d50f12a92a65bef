#include "kelvo_app_client/remote_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_client::remote_client {

namespace {

using kelvo_api::events::EventEnvelope;
using kelvo_base::Json;

constexpr std::size_t kChannelCapacity = 1024;

JsonRpcResponse error_response(std::optional<Json> id, std::int32_t code, std::string message) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.error = kelvo_protocol::JsonRpcError{code, std::move(message), std::nullopt};
  return response;
}

}  // namespace

struct RemoteAppClient::Inner {
  struct Pending {
    std::optional<Json> id;
    kelvo_base::OneshotSender<JsonRpcResponse> reply;
    std::chrono::steady_clock::time_point deadline;
  };

  Inner(StreamOpener open, RemoteClientLimits lim)
      : opener(std::move(open)), limits(lim), events(kChannelCapacity), notifications(kChannelCapacity) {}

  StreamOpener opener;
  RemoteClientLimits limits;
  kelvo_api::events::EventSender events;
  kelvo_base::BroadcastSender<JsonRpcNotification> notifications;
  std::atomic<std::uint64_t> next_id{1};

  // Never held across a wait; pending and outgoing are taken one at a time.
  std::mutex pending_mutex;
  std::map<std::uint64_t, Pending> pending;
  // Whether the expiry task sleeps until a deadline (under pending_mutex);
  // when it does not, the next request wakes it through expiry_wake. One
  // task per client keeps time for every request: a timer raced against each
  // answer cost more than the round trip on loopback.
  bool expiry_armed = false;
  kelvo_base::Notify expiry_wake;
  std::mutex outgoing_mutex;
  std::optional<kelvo_base::UnboundedSender<std::string>> outgoing;
  std::shared_ptr<MessageStream> current;

  std::atomic<bool> closed{false};
  kelvo_base::Notify closed_notify;
  // Woken each time a connection ends.
  kelvo_base::Notify lost_notify;

  std::optional<Pending> take_pending(std::uint64_t wire_id) {
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(wire_id);
    if (it == pending.end()) return std::nullopt;
    Pending entry = std::move(it->second);
    pending.erase(it);
    return entry;
  }

  void fail_all_pending(const std::string& message) {
    std::map<std::uint64_t, Pending> taken;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    for (auto& [wire, entry] : taken) {
      entry.reply.send(error_response(std::move(entry.id), kelvo_protocol::rpc_code::kServerError, message));
    }
  }

  // Reads a message as T with the (possibly large) member `key` moved in
  // afterwards rather than copied by the reader: the reader sees a null in
  // its place, which it reads as it would the value itself when that is null.
  template <class T, class Member>
  static T read_moving(Json& value, std::string_view key, Member member) {
    Json* big = value.find(key);
    if (big == nullptr || big->is_null()) return kelvo_base::from_json<T>(value);
    Json taken = std::move(*big);
    *big = Json();
    T out = kelvo_base::from_json<T>(value);
    member(out) = std::move(taken);
    return out;
  }

  void handle_incoming(const std::string& text) {
    Json value;
    try {
      value = kelvo_base::parse_json(text);
    } catch (...) {
      // a malformed message from the peer is dropped; the connection goes on
      return;
    }
    const Json* id = value.find("id");
    if (id && !id->is_null()) {
      if (!id->is_uint()) return;
      std::uint64_t wire_id = id->get_uint();
      JsonRpcResponse response;
      try {
        response = read_moving<JsonRpcResponse>(value, "result",
                                                [](JsonRpcResponse& r) -> std::optional<Json>& { return r.result; });
      } catch (...) {
        // a malformed response is dropped; its caller's wait times out
        return;
      }
      auto entry = take_pending(wire_id);
      if (!entry) return;
      response.id = std::move(entry->id);
      entry->reply.send(std::move(response));
      return;
    }
    JsonRpcNotification notification;
    try {
      notification = read_moving<JsonRpcNotification>(value, "params",
                                                      [](JsonRpcNotification& n) -> Json& { return n.params; });
    } catch (...) {
      // a malformed notification is dropped; the connection goes on
      return;
    }
    if (notification.method == "node/event") {
      try {
        events.send(kelvo_base::from_json<EventEnvelope>(notification.params));
      } catch (...) {
        // an event that cannot be read is dropped; later events still arrive
      }
      return;
    }
    notifications.send(std::move(notification));
  }
};

// The last copy of the client going away stops the connection tasks.
struct RemoteAppClient::Alive {
  explicit Alive(std::shared_ptr<Inner> i) : inner(std::move(i)) {}
  ~Alive() {
    inner->closed.store(true);
    std::shared_ptr<MessageStream> stream;
    {
      std::lock_guard lock(inner->outgoing_mutex);
      stream = inner->current;
    }
    if (stream) stream->shut_down();
    inner->closed_notify.notify_waiters();
  }
  std::shared_ptr<Inner> inner;
};

namespace {

using Inner = RemoteAppClient::Inner;

kelvo_base::Task<void> write_loop(std::shared_ptr<MessageStream> stream,
                                  kelvo_base::MpscReceiver<std::string> queue) {
  while (auto message = co_await queue.recv()) {
    co_await stream->write_text(std::move(*message));
  }
}

// Reads until the connection is lost, then fails what waits on it. Runs on
// the stream's executor, as does its writer.
kelvo_base::Task<void> drive(std::shared_ptr<Inner> inner, std::shared_ptr<MessageStream> stream,
                             kelvo_base::MpscReceiver<std::string> queue) {
  boost::asio::co_spawn(stream->executor(), write_loop(stream, std::move(queue)),
                        [stream](std::exception_ptr) { stream->shut_down(); });
  while (!inner->closed.load()) {
    std::optional<std::string> text;
    try {
      text = co_await stream->read_text();
    } catch (...) {
      // a failed read ends this connection; the reconnect loop takes over
      break;
    }
    if (!text) break;
    inner->handle_incoming(*text);
  }
  {
    std::lock_guard lock(inner->outgoing_mutex);
    inner->outgoing.reset();
    if (inner->current == stream) inner->current.reset();
  }
  stream->shut_down();
  inner->fail_all_pending("remote node connection lost; the request was not replayed");
  inner->lost_notify.notify_waiters();
}

// Starts the driver of a new connection; the returned task ends with it.
kelvo_base::Task<void> run_connection(std::shared_ptr<Inner> inner, std::shared_ptr<MessageStream> stream) {
  auto [tx, rx] = kelvo_base::unbounded_channel<std::string>();
  {
    std::lock_guard lock(inner->outgoing_mutex);
    inner->outgoing.emplace(std::move(tx));
    inner->current = stream;
  }
  auto driving = kelvo_base::run_on(stream->executor(), drive(inner, stream, std::move(rx)));
  co_await std::move(driving);
}

// Answers the requests whose time ran out, sleeping until the earliest
// deadline, or until a request comes when none waits; ends with the client.
kelvo_base::Task<void> expire_loop(std::shared_ptr<Inner> inner) {
  for (;;) {
    auto closing = inner->closed_notify.notified();
    if (inner->closed.load()) co_return;
    std::vector<Inner::Pending> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
      std::lock_guard lock(inner->pending_mutex);
      auto now = std::chrono::steady_clock::now();
      for (auto it = inner->pending.begin(); it != inner->pending.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second));
          it = inner->pending.erase(it);
          continue;
        }
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
      inner->expiry_armed = next.has_value();
    }
    for (auto& entry : expired) {
      entry.reply.send(
          error_response(std::move(entry.id), kelvo_protocol::rpc_code::kServerError, "remote node request timed out"));
    }
    if (next) {
      auto pause = kelvo_base::sleep_until(*next);
      auto woke = co_await kelvo_base::select(std::move(pause), std::move(closing));
      if (woke.index() == 1) co_return;
    } else {
      // A request added since the scan left a permit: this returns at once.
      auto added = inner->expiry_wake.notified();
      auto woke = co_await kelvo_base::select(std::move(added), std::move(closing));
      if (woke.index() == 1) co_return;
    }
  }
}

kelvo_base::Task<void> reconnect_loop(std::shared_ptr<Inner> inner, kelvo_base::JoinHandle<void> first) {
  kelvo_base::JoinHandle<void> driver = std::move(first);
  for (;;) {
    try {
      co_await driver.join();
    } catch (...) {
      // how the driver ended does not matter: the loop reconnects either way
    }
    auto delay = inner->limits.first_reconnect_delay;
    for (;;) {
      auto woken = inner->closed_notify.notified();
      if (inner->closed.load()) co_return;
      auto pause = kelvo_base::sleep(delay);
      auto slept = co_await kelvo_base::select(std::move(pause), std::move(woken));
      if (slept.index() == 1) co_return;
      std::shared_ptr<MessageStream> stream;
      try {
        auto opening = inner->opener();
        auto woken_again = inner->closed_notify.notified();
        if (inner->closed.load()) co_return;
        auto opened = co_await kelvo_base::select(std::move(opening), std::move(woken_again));
        if (opened.index() == 1) co_return;
        stream = std::move(std::get<0>(opened));
      } catch (...) {
        delay = std::min(delay * 2, inner->limits.max_reconnect_delay);
        continue;
      }
      if (inner->closed.load()) {
        stream->shut_down();
        co_return;
      }
      driver = kelvo_base::spawn(run_connection(inner, stream));
      break;
    }
  }
}

}  // namespace

kelvo_base::Task<RemoteAppClient> RemoteAppClient::connect(RemoteNodeConnection connection, RemoteClientLimits limits) {
  auto connecting = connect_transport(Transport(std::move(connection)), limits);
  co_return co_await std::move(connecting);
}

kelvo_base::Task<RemoteAppClient> RemoteAppClient::connect_transport(Transport transport, RemoteClientLimits limits) {
  StreamOpener opener = [transport = std::move(transport)]() { return open_socket(transport); };
  auto connecting = connect_with(std::move(opener), limits);
  co_return co_await std::move(connecting);
}

kelvo_base::Task<RemoteAppClient> RemoteAppClient::connect_with(StreamOpener opener, RemoteClientLimits limits) {
  auto opening = opener();
  std::shared_ptr<MessageStream> stream = co_await std::move(opening);
  auto inner = std::make_shared<Inner>(std::move(opener), limits);
  auto alive = std::make_shared<Alive>(inner);
  auto first = kelvo_base::spawn(run_connection(inner, std::move(stream)));
  kelvo_base::spawn(reconnect_loop(inner, std::move(first)));
  kelvo_base::spawn(expire_loop(inner));
  co_return RemoteAppClient(std::move(alive), std::move(inner));
}

namespace {

// Frees the request's slot when the caller stops waiting (or any other way
// out): an abandoned request must not hold one of the in-flight places.
struct PendingSlot {
  std::shared_ptr<Inner> inner;
  std::uint64_t wire_id;
  ~PendingSlot() { inner->take_pending(wire_id); }
};

kelvo_base::Task<JsonRpcResponse> run_request(std::shared_ptr<Inner> inner, JsonRpcRequest request) {
  std::optional<Json> caller_id = request.id;
  std::uint64_t wire_id = inner->next_id.fetch_add(1);
  auto [reply_tx, reply_rx] = kelvo_base::oneshot<JsonRpcResponse>();
  bool wake_expiry = false;
  {
    std::lock_guard lock(inner->pending_mutex);
    if (inner->pending.size() >= inner->limits.max_in_flight) {
      co_return error_response(caller_id, kelvo_protocol::rpc_code::kServerError,
                               "remote node connection has " + std::to_string(inner->limits.max_in_flight) +
                                   " requests in flight");
    }
    auto deadline = std::chrono::steady_clock::now() + inner->limits.request_timeout;
    inner->pending.emplace(wire_id, Inner::Pending{caller_id, std::move(reply_tx), deadline});
    wake_expiry = !inner->expiry_armed;
    inner->expiry_armed = true;
  }
  if (wake_expiry) inner->expiry_wake.notify_one();
  PendingSlot slot{inner, wire_id};
  std::string text;
  try {
    request.id = Json(wire_id);
    // Written straight from the request: its params are not copied first.
    kelvo_base::write_json_direct(text, request);
  } catch (...) {
    co_return error_response(caller_id, kelvo_protocol::rpc_code::kParseError, "request serialization failed");
  }
  bool queued = false;
  {
    std::lock_guard lock(inner->outgoing_mutex);
    if (inner->outgoing) queued = inner->outgoing->send(std::move(text));
  }
  if (!queued) {
    co_return error_response(caller_id, kelvo_protocol::rpc_code::kServerError,
                             "remote node connection is offline; the request was not sent");
  }
  // The answer, a lost connection's error, or expire_loop's time-out.
  try {
    auto waiting = reply_rx.recv();
    co_return co_await std::move(waiting);
  } catch (const kelvo_base::ChannelClosed&) {
    co_return error_response(caller_id, kelvo_protocol::rpc_code::kServerError,
                             "remote node connection closed before answering; the request was not replayed");
  }
}

}  // namespace

kelvo_base::Task<void> RemoteAppClient::connection_lost() const {
  const std::shared_ptr<Inner> inner = inner_;
  for (;;) {
    auto lost = inner->lost_notify.notified();
    {
      std::lock_guard lock(inner->outgoing_mutex);
      if (!inner->outgoing) co_return;
    }
    co_await std::move(lost);
  }
}

kelvo_base::Task<JsonRpcResponse> RemoteAppClient::request(JsonRpcRequest request) const {
  return run_request(inner_, std::move(request));
}

kelvo_base::Task<JsonRpcResponse> RemoteAppClient::send_request(JsonRpcRequest request) {
  return run_request(inner_, std::move(request));
}

std::unique_ptr<AppEventReceiver> RemoteAppClient::subscribe_events() {
  return std::make_unique<BroadcastEventReceiver>(kelvo_api::events::EventReceiver::subscribe(inner_->events));
}

std::unique_ptr<AppNotificationReceiver> RemoteAppClient::subscribe_notifications() {
  return std::make_unique<BroadcastNotificationReceiver>(inner_->notifications.subscribe());
}

std::size_t RemoteAppClient::in_flight() const {
  std::lock_guard lock(inner_->pending_mutex);
  return inner_->pending.size();
}

}  // namespace kelvo_app_client::remote_client
