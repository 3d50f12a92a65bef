// Rings the terminal bell (BEL on standard error) for the notification kinds
// it was configured with, at most once every two seconds: several
// notifications arriving together ring once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/notifications.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_notify_terminal {

class TerminalBellWriter {
 public:
  virtual ~TerminalBellWriter() = default;
  // Writes one bell; throws kelvo_base::Error when it could not.
  virtual void write_bell() const = 0;
};

// Writes the byte 0x07 to the process's standard error and flushes it.
// `only_on_terminal`: writes nothing while standard error is not a terminal,
// where no one hears a bell and the byte would only corrupt a log or a
// script's captured output.
class StderrBellWriter final : public TerminalBellWriter {
 public:
  explicit StderrBellWriter(bool only_on_terminal = false) : only_on_terminal_(only_on_terminal) {}
  void write_bell() const override;

 private:
  bool only_on_terminal_;
};

class TerminalBellSink final : public kelvo_api::notifications::NotificationSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kMinInterval{2};

  // `now` defaults to the steady clock.
  TerminalBellSink(std::vector<kelvo_api::notifications::NotificationKind> kinds,
                   std::shared_ptr<const TerminalBellWriter> writer, Clock now = {});

  std::string id() const override { return "terminal-bell"; }
  // Success without a bell for other kinds and within two seconds of the
  // last bell; a failed write is thrown and the next notification tries
  // again at once.
  kelvo_base::Task<void> deliver(kelvo_api::notifications::Notification notification) override;

 private:
  std::vector<kelvo_api::notifications::NotificationKind> kinds_;
  std::shared_ptr<const TerminalBellWriter> writer_;
  Clock now_;
  // Held while the bell is written, so that of simultaneous notifications
  // exactly one rings.
  std::shared_ptr<kelvo_base::AsyncMutex> lock_ = std::make_shared<kelvo_base::AsyncMutex>();
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> last_bell_ =
      std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
};

class TerminalNotifyExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit TerminalNotifyExtension(std::vector<kelvo_api::notifications::NotificationKind> kinds)
      : kinds_(std::move(kinds)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Registers a TerminalBellSink ringing on standard error when it is a
  // terminal; never fails.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::vector<kelvo_api::notifications::NotificationKind> kinds_;
};

}  // namespace kelvo_ext_notify_terminal
