#include "kelvo_api/chrome.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::chrome {

using kelvo_base::Json;
using kelvo_base::JsonObject;
using kelvo_base::Task;

// ---------------------------------------------------------------------------
// Records and errors

std::optional<ChromePermissionMode> parse_permission_mode(std::string_view text) {
  const std::string word = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (word == "observe") return ChromePermissionMode::Observe;
  if (word == "assist") return ChromePermissionMode::Assist;
  if (word == "control") return ChromePermissionMode::Control;
  return std::nullopt;
}

std::string unknown_permission_mode_message(std::string_view text) {
  return "unknown chrome permission mode " + kelvo_base::debug_quote(text) + "; expected observe, assist, or control";
}

bool is_extension_frame(const Json& message) {
  const JsonObject* object = message.if_object();
  return object && object->contains("type") && !object->contains("method") && !object->contains("jsonrpc");
}

std::vector<std::string> string_array(const Json& value) {
  std::vector<std::string> out;
  if (const kelvo_base::JsonArray* items = value.if_array()) {
    for (const Json& item : *items) {
      if (const std::string* text = item.if_string()) out.push_back(*text);
    }
  }
  return out;
}

namespace {

std::string chrome_error_message(ChromeErrorKind kind, const std::string& detail) {
  switch (kind) {
    case ChromeErrorKind::NotConnected:
      return "no Chrome extension is connected";
    case ChromeErrorKind::NotEnabled:
      return "Chrome tools are not enabled for this session";
    case ChromeErrorKind::Rejected:
      return "browser action rejected: " + detail;
    case ChromeErrorKind::TimedOut:
      return "Chrome extension did not respond in time";
    case ChromeErrorKind::Disconnected:
      return "Chrome extension disconnected before responding";
    case ChromeErrorKind::Extension:
      return "Chrome extension error: " + detail;
  }
  return detail;
}

}  // namespace

ChromeError::ChromeError(ChromeErrorKind kind, std::string detail)
    : kelvo_base::Error(chrome_error_message(kind, detail)),
      kind_(kind),
      detail_(std::make_shared<const std::string>(std::move(detail))) {}

std::int32_t ChromeError::jsonrpc_code() const noexcept { return -32010 - static_cast<std::int32_t>(kind_); }

// ---------------------------------------------------------------------------
// Bridge state

namespace detail {

// One connected extension.
struct ClientHandle {
  std::optional<ChromeTab> active_tab;
  std::vector<std::string> capabilities;
  std::string remote_addr;
  std::optional<ChromeBrowser> browser;  // no frame sets it yet
  kelvo_base::UnboundedSender<Json> outbox;
};

// What the extension answered: a result value or a failure text.
struct CommandReply {
  bool ok = false;
  Json result;
  std::string error;
};

struct PendingCommand {
  std::uint64_t client_id;  // the only connection whose result is accepted
  kelvo_base::OneshotSender<CommandReply> slot;
};

struct BridgeShared {
  explicit BridgeShared(std::chrono::steady_clock::duration timeout) : reply_timeout(timeout) {}

  const std::chrono::steady_clock::duration reply_timeout;
  std::atomic<std::uint64_t> next_client_id{1};
  std::atomic<std::uint64_t> next_request{1};

  mutable std::mutex mutex;  // guards everything below
  std::optional<std::string> last_error;
  std::map<std::uint64_t, ClientHandle> clients;  // by id: the first is the oldest
  std::unordered_map<std::string, PendingCommand> pending;
  bool enabled = true;
  ChromePermissionMode mode = ChromePermissionMode::Assist;
};

}  // namespace detail

namespace {

using detail::BridgeShared;
using detail::CommandReply;

// Held by a command while it awaits its reply. Releasing it withdraws the
// command when no reply has come (time-out, or the caller stopped waiting):
// the entry leaves the pending table and the extension is told to cancel.
class Pending {
 public:
  Pending(std::shared_ptr<BridgeShared> shared, std::string request_id, kelvo_base::UnboundedSender<Json> outbox)
      : shared_(std::move(shared)), request_id_(std::move(request_id)), outbox_(std::move(outbox)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  ~Pending() {
    std::optional<kelvo_base::OneshotSender<CommandReply>> abandoned;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->pending.find(request_id_);
      if (it == shared_->pending.end()) return;
      abandoned.emplace(std::move(it->second.slot));
      shared_->pending.erase(it);
    }
    abandoned.reset();
    // A closed outbox means the connection is gone; nothing to tell.
    (void)outbox_.send(Json{{"type", "command/cancel"}, {"targetId", request_id_}});
  }

 private:
  std::shared_ptr<BridgeShared> shared_;
  std::string request_id_;
  kelvo_base::UnboundedSender<Json> outbox_;
};

Json command_frame(const std::string& command_type, const std::string& request_id, const Json& params) {
  JsonObject frame;
  frame.push_back_new("type", Json(command_type));
  frame.push_back_new("id", Json(request_id));
  if (const JsonObject* entries = params.if_object()) {
    // The frame's own "type" and "id" cannot be overridden by params.
    for (const auto& [key, value] : *entries) {
      if (key != "id" && key != "type") frame.insert_or_assign(key, value);
    }
  }
  return Json(std::move(frame));
}

// A tab as the extension sent it; none when it cannot be read.
std::optional<ChromeTab> read_tab(const Json* value) {
  if (!value) return std::nullopt;
  try {
    return kelvo_base::from_json<ChromeTab>(*value);
  } catch (const kelvo_base::JsonError&) {
    return std::nullopt;
  }
}

CommandReply reply_from_frame(const JsonObject& frame) {
  CommandReply reply;
  const Json* ok = frame.find("ok");
  if (ok && ok->as_bool() == std::optional<bool>(true)) {
    reply.ok = true;
    if (const Json* result = frame.find("result")) reply.result = *result;
    return reply;
  }
  const Json* error = frame.find("error");
  const std::string* text = error ? error->if_string() : nullptr;
  reply.error = text ? *text : "unknown extension error";
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChromeBridge

ChromeBridge::ChromeBridge(std::chrono::steady_clock::duration reply_timeout)
    : shared_(std::make_shared<BridgeShared>(reply_timeout)) {}

ChromeBridge::~ChromeBridge() = default;

ClientRegistration ChromeBridge::register_client(std::string remote_addr, const Json& hello) {
  const std::uint64_t id = shared_->next_client_id.fetch_add(1);
  auto channel = kelvo_base::unbounded_channel<Json>();
  const Json* capabilities = hello.is_object() ? hello.find("capabilities") : nullptr;
  detail::ClientHandle client{std::nullopt, capabilities ? string_array(*capabilities) : std::vector<std::string>{},
                              std::move(remote_addr), std::nullopt, std::move(channel.first)};
  {
    std::lock_guard lock(shared_->mutex);
    shared_->clients.emplace(id, std::move(client));
    shared_->last_error.reset();
  }
  return ClientRegistration{id, std::move(channel.second)};
}

void ChromeBridge::unregister_client(std::uint64_t client_id) {
  std::vector<kelvo_base::OneshotSender<CommandReply>> orphans;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->clients.erase(client_id);
    const bool none_left = shared_->clients.empty();
    for (auto it = shared_->pending.begin(); it != shared_->pending.end();) {
      if (none_left || it->second.client_id == client_id) {
        orphans.push_back(std::move(it->second.slot));
        it = shared_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : orphans) {
    CommandReply reply;
    reply.error = "extension disconnected";
    (void)slot.send(std::move(reply));
  }
}

void ChromeBridge::ingest_frame(bool registered, std::uint64_t client_id, const Json& frame) {
  const JsonObject* object = frame.if_object();
  if (!object) return;
  const Json* type_value = object->find("type");
  const std::string* type = type_value ? type_value->if_string() : nullptr;
  if (!type) return;

  if (*type == "command/result") {
    const Json* id_value = object->find("id");
    const std::string* request_id = id_value ? id_value->if_string() : nullptr;
    if (!request_id) return;
    std::optional<kelvo_base::OneshotSender<CommandReply>> slot;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->pending.find(*request_id);
      if (it == shared_->pending.end()) return;
      // Another connection could otherwise answer (or forge) the result of
      // a command it was never sent.
      if (!registered || it->second.client_id != client_id) return;
      slot.emplace(std::move(it->second.slot));
      shared_->pending.erase(it);
    }
    (void)slot->send(reply_from_frame(*object));
    return;
  }

  if (!registered) return;
  if (*type == "hello") {
    const Json* capabilities = object->find("capabilities");
    std::vector<std::string> list = capabilities ? string_array(*capabilities) : std::vector<std::string>{};
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->clients.find(client_id);
    if (it != shared_->clients.end()) it->second.capabilities = std::move(list);
  } else if (*type == "state" || *type == "tab/updated") {
    const Json* tab = nullptr;
    if (*type == "state") {
      const Json* state = object->find("state");
      tab = state && state->is_object() ? state->find("activeTab") : nullptr;
    } else {
      tab = object->find("tab");
    }
    std::optional<ChromeTab> active_tab = read_tab(tab);
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->clients.find(client_id);
    if (it != shared_->clients.end()) it->second.active_tab = std::move(active_tab);
  }
}

Task<Json> ChromeBridge::dispatch(std::string command_type, Json params) {
  // The shared state, not `this`, is what the rest of the command uses.
  std::shared_ptr<BridgeShared> shared = shared_;
  const std::string request_id = "rc-" + std::to_string(shared->next_request.fetch_add(1));
  auto channel = kelvo_base::oneshot<CommandReply>();
  kelvo_base::OneshotReceiver<CommandReply> reply_slot = std::move(channel.second);

  std::optional<Pending> guard;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->enabled) throw ChromeError(ChromeErrorKind::NotEnabled);
    if (shared->clients.empty()) throw ChromeError(ChromeErrorKind::NotConnected);
    // The oldest client gets every command.
    const auto first = shared->clients.begin();
    const std::uint64_t client_id = first->first;
    detail::ClientHandle& client = first->second;
    if (!client.outbox.send(command_frame(command_type, request_id, params))) {
      throw ChromeError(ChromeErrorKind::Disconnected);
    }
    shared->pending.insert_or_assign(request_id, detail::PendingCommand{client_id, std::move(channel.first)});
    guard.emplace(shared, request_id, client.outbox);
  }

  const auto now = std::chrono::steady_clock::now();
  const bool unlimited = shared->reply_timeout > std::chrono::steady_clock::time_point::max() - now;
  std::optional<CommandReply> reply;
  bool timed_out = false;
  bool dropped = false;
  try {
    if (unlimited) {
      reply = co_await reply_slot.recv();
    } else {
      reply = co_await kelvo_base::timeout(shared->reply_timeout, reply_slot.recv());
    }
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  } catch (const kelvo_base::ChannelClosed&) {
    dropped = true;
  }
  guard.reset();

  if (timed_out) throw ChromeError(ChromeErrorKind::TimedOut);
  if (dropped) throw ChromeError(ChromeErrorKind::Disconnected);
  if (!reply->ok) throw ChromeError(ChromeErrorKind::Extension, std::move(reply->error));
  co_return std::move(reply->result);
}

void ChromeBridge::set_enabled(bool enabled) {
  std::lock_guard lock(shared_->mutex);
  shared_->enabled = enabled;
}

void ChromeBridge::set_mode(ChromePermissionMode mode) {
  std::lock_guard lock(shared_->mutex);
  shared_->mode = mode;
}

ChromeStatus ChromeBridge::status() const {
  std::lock_guard lock(shared_->mutex);
  ChromeStatus status;
  status.connected = !shared_->clients.empty();
  status.client_count = shared_->clients.size();
  status.enabled = shared_->enabled;
  status.mode = shared_->mode;
  status.last_error = shared_->last_error;
  if (!shared_->clients.empty()) {
    const detail::ClientHandle& first = shared_->clients.begin()->second;
    status.capabilities = first.capabilities;
    status.active_tab = first.active_tab;
    status.browser = first.browser;
    status.remote_addr = first.remote_addr;
  }
  return status;
}

std::shared_ptr<ChromeBridge> bridge() {
  static const std::shared_ptr<ChromeBridge> instance = std::make_shared<ChromeBridge>();
  return instance;
}

}  // namespace kelvo_api::chrome
