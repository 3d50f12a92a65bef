/*
 * Forwards each waiting receive to the wrapped broadcast receiver in a coroutine and returns the
 * result as it came.
 */
#include "kelvo_app_client/app_client.hpp"

namespace kelvo_app_client {

kelvo_base::Task<kelvo_api::events::EventRecvResult> BroadcastEventReceiver::recv() { co_return co_await inner_.recv(); }

kelvo_base::Task<NotificationRecvResult> BroadcastNotificationReceiver::recv() { co_return co_await inner_.recv(); }

}  // namespace kelvo_app_client
