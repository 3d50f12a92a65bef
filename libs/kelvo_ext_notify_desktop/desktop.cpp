/*
 * Implements the desktop sink and the extension that registers it. The manifest declares the
 * "desktop" sink, and install() builds that sink from the extension's kinds.
 */
#include "kelvo_ext_notify_desktop/desktop.hpp"

#include <memory>

#include "kelvo_api/registry.hpp"

namespace kelvo_ext_notify_desktop {

// With co_return as its whole body this is still a coroutine, so the caller gets a task to await.
kelvo_base::Task<void> DesktopNotificationSink::deliver(kelvo_api::notifications::Notification) { co_return; }

kelvo_api::extension::ExtensionManifest DesktopNotifyExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  ExtensionManifest manifest =
      ExtensionManifest::builder("kelvo-ext-notify-desktop", "Desktop Notification Sink", "0.1.0")
          .description("Best-effort desktop notification sink")
          .provides(ProvidedService{ServiceKind::NotificationSink, "desktop"})
          .build();
  // Added to the finished manifest, after build() has returned it.
  manifest.required_capabilities.push_back({"desktop.notification", std::nullopt});
  return manifest;
}

void DesktopNotifyExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.notification_sink(std::make_shared<DesktopNotificationSink>(kinds_));
}

}  // namespace kelvo_ext_notify_desktop
