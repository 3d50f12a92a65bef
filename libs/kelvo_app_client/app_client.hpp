// AppClient: how a front end talks to an app server, in the same process or
// across a connection. Front ends are written against this interface and work
// with any implementation (the in-process client, remote clients, the
// recording wrapper).
//
//   auto notes = client.subscribe_notifications();   // before the first request
//   auto response = co_await client.send_request(request);
//   auto got = co_await notes->recv();
#pragma once

#include <memory>

#include "kelvo_api/events/receiver.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_client {

using kelvo_protocol::JsonRpcNotification;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;

// A notification, a lag report with the number missed, or closed.
using NotificationRecvResult = kelvo_base::BroadcastResult<JsonRpcNotification>;

// One subscriber's end of the runtime's event broadcast. Used by one task at a
// time; a pending recv() refers to the receiver, which must outlive it.
class AppEventReceiver {
 public:
  virtual ~AppEventReceiver() = default;
  // The next envelope, a lag report or closed; never empty.
  virtual kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() = 0;
  // The same without waiting; empty when nothing is ready.
  virtual kelvo_api::events::EventRecvResult try_recv() = 0;
};

// One subscriber's end of the server's notification broadcast.
class AppNotificationReceiver {
 public:
  virtual ~AppNotificationReceiver() = default;
  // The next notification, a lag report (the following receives go on with
  // the oldest one still held) or closed; never empty.
  virtual kelvo_base::Task<NotificationRecvResult> recv() = 0;
};

// Safe to share between tasks: any number of send_request operations may run
// at once. A subscription sees only what is sent after it was taken.
class AppClient {
 public:
  virtual ~AppClient() = default;
  // Yields the response; never fails: transport failures arrive as error
  // responses. Abandoning the operation abandons the request.
  virtual kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) = 0;
  virtual std::unique_ptr<AppEventReceiver> subscribe_events() = 0;
  virtual std::unique_ptr<AppNotificationReceiver> subscribe_notifications() = 0;
};

// Adapters over the two broadcast receivers, passing their outcomes through
// unchanged.
class BroadcastEventReceiver final : public AppEventReceiver {
 public:
  explicit BroadcastEventReceiver(kelvo_api::events::EventReceiver inner) : inner_(std::move(inner)) {}
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override;
  kelvo_api::events::EventRecvResult try_recv() override { return inner_.try_recv(); }

 private:
  kelvo_api::events::EventReceiver inner_;
};

class BroadcastNotificationReceiver final : public AppNotificationReceiver {
 public:
  explicit BroadcastNotificationReceiver(kelvo_base::BroadcastReceiver<JsonRpcNotification> inner)
      : inner_(std::move(inner)) {}
  kelvo_base::Task<NotificationRecvResult> recv() override;

 private:
  kelvo_base::BroadcastReceiver<JsonRpcNotification> inner_;
};

}  // namespace kelvo_app_client
