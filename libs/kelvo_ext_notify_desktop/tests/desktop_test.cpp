/*
 * Checks the desktop extension from manifest to delivery. The extension is installed into a
 * registry builder, and the sink found there is run on a one-thread runtime.
 */
#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_ext_notify_desktop/desktop.hpp"

namespace {

using kelvo_api::notifications::Notification;
using kelvo_api::notifications::NotificationKind;
using kelvo_api::notifications::NotificationKindName;

TEST(DesktopNotifications, AcceptEveryKindAndInstallOneSink) {
  kelvo_ext_notify_desktop::DesktopNotifyExtension extension({NotificationKind::fixed(NotificationKindName::TurnIdle)});
  // The whole JSON text is compared, so field order counts too; the capability's empty second
  // member does not appear in it.
  EXPECT_EQ(kelvo_base::to_json_string(extension.manifest()),
            R"({"id":"kelvo-ext-notify-desktop","name":"Desktop Notification Sink","version":"0.1.0",)"
            R"("api_version":"0.1.0","description":"Best-effort desktop notification sink",)"
            R"("provides":[{"NotificationSink":"desktop"}],"required_capabilities":[{"id":"desktop.notification"}]})");
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  ASSERT_EQ(builder.services().notification_sinks.size(), 1u);
  auto sink = builder.services().notification_sinks[0];
  EXPECT_EQ(sink->id(), "desktop");
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  // The extension was configured with TurnIdle alone, so TaskFailed and the custom kind show that
  // delivery does not filter by kind.
  for (NotificationKind kind : {NotificationKind::fixed(NotificationKindName::TurnIdle),
                                NotificationKind::fixed(NotificationKindName::TaskFailed),
                                NotificationKind::custom_kind("other")}) {
    Notification notification;
    notification.kind = kind;
    EXPECT_NO_THROW(runtime.block_on(sink->deliver(notification)));
  }
}

}  // namespace
