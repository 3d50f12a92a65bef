// The one task that owns a backend thread's session. Handlers never call the
// session themselves: they send a Command on the task's channel and wait for
// its one-shot reply, and the task interleaves those commands with the
// session's events, which it turns into runtime events (and so into the same
// notifications a native thread produces). Commands and events of a thread
// are therefore handled strictly one after another, in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo_core::runtime {
class Runtime;
}

namespace kelvo_app_server::agent_backend {

namespace be = kelvo_api::backend;

inline constexpr std::size_t kCommandCapacity = 32;

// The protocol thread of a backend thread as clients see it; written by the
// session task, read by the bridge. The lock is held for one copy or one
// update, never across a wait.
struct ThreadSnapshot {
  mutable std::shared_mutex mutex;
  kelvo_protocol::Thread thread;
};

// An approval or question a backend session waits on.
struct PendingRequest {
  std::string thread_id;
  std::variant<kelvo_api::events::core_events::ApprovalRequested, kelvo_api::events::core_events::UserInputRequested>
      request;
};

// Bridge-wide, by request id; the lock is held for one lookup, scan,
// insertion or removal.
struct PendingRequests {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, PendingRequest> by_id;
};

// The model selected for the backend or reported by a session.
struct SelectedBackendModel {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning;
  friend bool operator==(const SelectedBackendModel&, const SelectedBackendModel&) = default;
};

// A command's reply: the value, or the failure the session reported.
template <class T>
struct Reply {
  std::optional<T> value;
  std::exception_ptr failure;
};
// The sending end of a command's reply. With a wake, the handler waiting on
// the reply is handed over by the session task that answers it
// (Notify::hand_over_one): sent or dropped, the wake follows the channel's
// change.
template <class T>
class ReplySender {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a bare sender is a reply without a wake
  ReplySender(kelvo_base::OneshotSender<Reply<T>> sender,
              std::shared_ptr<kelvo_base::Notify> wake = nullptr)
      : sender_(std::move(sender)), wake_(std::move(wake)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      sender_ = std::move(other.sender_);
      wake_ = std::move(other.wake_);
    }
    return *this;
  }
  ~ReplySender() { release(); }

  // False when the receiver is gone.
  bool send(Reply<T> reply) {
    if (!sender_) return false;
    const bool sent = sender_->send(std::move(reply));
    release();
    return sent;
  }

 private:
  void release() noexcept {
    sender_.reset();
    if (auto wake = std::move(wake_)) wake->hand_over_one();
  }

  std::optional<kelvo_base::OneshotSender<Reply<T>>> sender_;
  std::shared_ptr<kelvo_base::Notify> wake_;
};
using Nothing = std::monostate;

namespace command {
struct StartTurn {
  be::UserMessage message;
  std::optional<std::string> model;
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode;
  std::optional<std::string> reasoning;
  ReplySender<std::string> reply;
};
struct Steer {
  std::string expected_turn_id;
  be::UserMessage message;
  ReplySender<std::string> reply;
};
struct FollowUp {
  std::string turn_id;
  be::UserMessage message;
  ReplySender<be::QueuedInputDisposition> reply;
};
struct Interrupt {
  std::optional<std::string> turn_id;
  ReplySender<be::BackendQueuedText> reply;
};
struct ClearQueue {
  std::string turn_id;
  ReplySender<be::BackendQueuedText> reply;
};
struct AbortRetry {
  std::string turn_id;
  ReplySender<Nothing> reply;
};
struct SelectModel {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning;
  ReplySender<SelectedBackendModel> reply;
};
struct ListCommands {
  ReplySender<std::vector<be::BackendCommand>> reply;
};
struct BranchPoints {
  ReplySender<std::vector<be::BackendBranchPoint>> reply;
};
struct SessionEntries {
  std::optional<std::string> cursor;
  std::size_t limit = 100;
  ReplySender<be::BackendSessionEntries> reply;
};
struct Rename {
  std::string name;
  ReplySender<std::string> reply;
};
struct Stats {
  ReplySender<be::BackendSessionStats> reply;
};
struct Automation {
  be::BackendAutomationUpdate update;
  ReplySender<be::BackendAutomation> reply;
};
struct QueueModes {
  ReplySender<be::BackendQueueModes> reply;
};
struct SetQueueModes {
  be::BackendQueueModesUpdate update;
  ReplySender<be::BackendQueueModes> reply;
};
struct ExportHtml {
  ReplySender<std::string> reply;
};
struct Compact {
  std::optional<std::string> instructions;
  // The thread's mode, else the runtime's: a backend never compacts
  // without a policy.
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode;
  ReplySender<be::BackendCompaction> reply;
};
struct TerminalRead {
  ReplySender<be::BackendTerminalFrame> reply;
};
struct TerminalInput {
  be::BackendTerminalInput input;
  ReplySender<Nothing> reply;
};
struct TerminalResize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  ReplySender<Nothing> reply;
};
struct Shutdown {
  ReplySender<Nothing> reply;
};
struct Archive {
  ReplySender<Nothing> reply;
};
struct Approve {
  std::string approval_id;
  bool approved = false;
  ReplySender<Nothing> reply;
};
struct Answer {
  std::string request_id;
  std::vector<std::pair<std::string, std::string>> answers;  // question id, answer
  ReplySender<Nothing> reply;
};
}  // namespace command

using Command =
    std::variant<command::StartTurn, command::Steer, command::FollowUp, command::Interrupt, command::ClearQueue,
                 command::AbortRetry, command::SelectModel, command::ListCommands, command::BranchPoints,
                 command::SessionEntries, command::Rename, command::Stats, command::Automation, command::QueueModes,
                 command::SetQueueModes, command::ExportHtml, command::Compact, command::TerminalRead,
                 command::TerminalInput, command::TerminalResize, command::Shutdown, command::Archive, command::Approve,
                 command::Answer>;

// What wakes a session task: a command sent, the last sender gone, or its
// event reader having queued events or stopped. One wake-up for all of them
// lets the task wait on one thing instead of racing a receive against a read.
// A handler that sends a command waits for its reply next, so the task runs
// as its continuation, on the handler's thread.
struct SessionInbox {
  kelvo_base::Notify wake;  // handed over: each waker waits next, or is going
  std::atomic<std::size_t> senders{0};
};

// A session task's command channel as the bridge holds it: each command, and
// the last copy going, wakes the task.
class CommandSender {
 public:
  CommandSender(kelvo_base::MpscSender<Command> sender, std::shared_ptr<SessionInbox> inbox);
  CommandSender(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender other) noexcept;
  ~CommandSender();

  // Waits while the channel is full; kelvo_base::ChannelClosed once the task
  // has stopped taking commands.
  kelvo_base::Task<void> send(Command command);
  bool is_closed() const;

 private:
  void release() noexcept;

  std::optional<kelvo_base::MpscSender<Command>> sender_;
  std::shared_ptr<SessionInbox> inbox_;
};

// A channel for one session task: the bridge's end and the task's.
std::pair<CommandSender, kelvo_base::MpscReceiver<Command>> command_channel(const std::shared_ptr<SessionInbox>& inbox);

struct SessionTaskInputs {
  std::string backend_id;
  std::unique_ptr<be::AgentBackendSession> session;
  kelvo_base::MpscReceiver<Command> commands;
  std::shared_ptr<SessionInbox> inbox;
  std::shared_ptr<ThreadSnapshot> snapshot;
  std::shared_ptr<kelvo_core::runtime::Runtime> runtime;
  std::shared_ptr<PendingRequests> pending;
  // Events of an ephemeral session are published but never persisted.
  bool live_only = false;
};

// The task body: runs until the channel closes, a Shutdown is handled, an
// Archive succeeds or the session's event stream ends.
kelvo_base::Task<void> run_session(SessionTaskInputs inputs);

// The message a backend takes for a turn, a steer or a follow-up: text items
// and inline images only. Throws kelvo_base::Error for anything else.
be::UserMessage backend_message(const std::optional<std::string>& fallback,
                                const std::vector<kelvo_protocol::TurnInputItem>& input);

// The questions of a backend as clients get them.
kelvo_base::Json questions_json(const std::vector<be::BackendQuestion>& questions);

}  // namespace kelvo_app_server::agent_backend
