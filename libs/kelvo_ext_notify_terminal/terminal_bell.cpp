/*
 * Delivers a notification as a terminal bell. A sink first filters by kind, then takes its lock,
 * checks the time since its last bell and calls the writer. The lock and the last bell's time are
 * shared with running deliveries, which may outlive the sink.
 */
#include "kelvo_ext_notify_terminal/terminal_bell.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_ext_notify_terminal {

using kelvo_api::notifications::Notification;
using kelvo_base::Task;

void StderrBellWriter::write_bell() const {
  if (only_on_terminal_ && ::isatty(STDERR_FILENO) != 1) return;
  std::clearerr(stderr);
  // Zeroed so that a value read after a failure comes from the calls below.
  errno = 0;
  if (std::fputc('\a', stderr) == EOF || std::fflush(stderr) != 0) {
    // Saved first, since later calls may change errno.
    int error = errno;
    std::clearerr(stderr);
    throw kelvo_base::Error("failed to write the terminal bell: " + kelvo_base::os_error_message(error));
  }
}

TerminalBellSink::TerminalBellSink(std::vector<kelvo_api::notifications::NotificationKind> kinds,
                                   std::shared_ptr<const TerminalBellWriter> writer, Clock now)
    : kinds_(std::move(kinds)), writer_(std::move(writer)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

Task<void> TerminalBellSink::deliver(Notification notification) {
  if (std::find(kinds_.begin(), kinds_.end(), notification.kind) == kinds_.end()) co_return;
  // Shared state copied first: the sink may be released while this waits.
  std::shared_ptr<kelvo_base::AsyncMutex> lock = lock_;
  // Copies the pointer, not the time: every delivery of this sink sees the same value.
  auto last_bell = last_bell_;
  std::shared_ptr<const TerminalBellWriter> writer = writer_;
  Clock now = now_;
  auto locking = lock->lock();
  // Held until the coroutine ends, so check, write and update are one step.
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  std::chrono::steady_clock::time_point at = now();
  // After a bell at 100 s, 101 s is silent, while 102 s rings because exactly two seconds is not
  // less.
  if (*last_bell && at - **last_bell < kMinInterval) co_return;
  // If this throws, the time below stays unchanged and no quiet interval starts.
  writer->write_bell();
  *last_bell = at;
}

kelvo_api::extension::ExtensionManifest TerminalNotifyExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  ExtensionManifest manifest =
      ExtensionManifest::builder("kelvo-ext-notify-terminal", "Terminal Notification Sink", "0.1.0")
          .description("Terminal bell notification sink")
          .provides(ProvidedService{ServiceKind::NotificationSink, "terminal-bell"})
          .build();
  manifest.required_capabilities.push_back({"terminal.write", std::nullopt});
  return manifest;
}

void TerminalNotifyExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.notification_sink(std::make_shared<TerminalBellSink>(kinds_, std::make_shared<StderrBellWriter>(true)));
}

}  // namespace kelvo_ext_notify_terminal
