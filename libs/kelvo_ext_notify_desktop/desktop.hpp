// The best-effort desktop notification channel. It accepts every
// notification and shows nothing: no D-Bus call is made.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/notifications.hpp"

namespace kelvo_ext_notify_desktop {

// Keeps the configured kinds only to report them through kinds(); delivery does not consult them,
// so a kind missing from the list is accepted too.
class DesktopNotificationSink final : public kelvo_api::notifications::NotificationSink {
 public:
  explicit DesktopNotificationSink(std::vector<kelvo_api::notifications::NotificationKind> kinds)
      : kinds_(std::move(kinds)) {}

  const std::vector<kelvo_api::notifications::NotificationKind>& kinds() const noexcept { return kinds_; }

  // Must match the service name in DesktopNotifyExtension::manifest(), which is written out there
  // separately.
  std::string id() const override { return "desktop"; }
  // Always succeeds, whatever the kind.
  kelvo_base::Task<void> deliver(kelvo_api::notifications::Notification notification) override;

 private:
  std::vector<kelvo_api::notifications::NotificationKind> kinds_;
};

// Holds the kinds until installation. Since install() is const and copies them into a new sink,
// one extension object can be installed into several builders, each getting its own sink.
class DesktopNotifyExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit DesktopNotifyExtension(std::vector<kelvo_api::notifications::NotificationKind> kinds)
      : kinds_(std::move(kinds)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::vector<kelvo_api::notifications::NotificationKind> kinds_;
};

}  // namespace kelvo_ext_notify_desktop
