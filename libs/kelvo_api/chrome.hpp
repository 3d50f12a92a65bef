// The browser bridge: the one connection point, per process, between the
// system and the Chrome browser extension.
//
// The extension connects to the app server's remote WebSocket listener and
// exchanges JSON frames with the bridge: it announces itself ("hello"),
// reports its active tab ("state", "tab/updated") and answers the commands
// it is sent ("command/result"). The app server's browser methods send
// commands through `dispatch` and await the replies, turn the bridge on and
// off, set its permission mode and read its status.
//
//   auto [client_id, outbox] = bridge.register_client("127.0.0.1:50123", hello);
//   // a task writes every frame of `outbox` to the socket;
//   // every frame read from the socket goes to bridge.ingest_frame(true, client_id, frame)
//   Json tabs = co_await bridge.dispatch("tabs/list", Json::object());
//
// A command's result is accepted only from the connection the command was
// sent to. The status and tab records use camelCase keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::chrome {

// ---------------------------------------------------------------------------
// Records

// How much the browser tools may do; pushed to the extension.
enum class ChromePermissionMode { Observe, Assist, Control };
constexpr auto json_enum(kelvo_base::JsonTag<ChromePermissionMode>) {
  return kelvo_base::enum_names<ChromePermissionMode>("ChromePermissionMode",
                                                      {{ChromePermissionMode::Observe, "observe"},
                                                       {ChromePermissionMode::Assist, "assist"},
                                                       {ChromePermissionMode::Control, "control"}});
}

// The mode a user typed: surrounding white space and ASCII case do not
// matter; anything but "observe", "assist" or "control" (the empty text
// too) gives none.
std::optional<ChromePermissionMode> parse_permission_mode(std::string_view text);

struct ChromeTab {
  std::int64_t id = 0;
  std::optional<std::int64_t> window_id;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> fav_icon_url;
  bool active = false;
  friend bool operator==(const ChromeTab&, const ChromeTab&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeTab>) {
  using kelvo_base::field;
  return kelvo_base::record<ChromeTab>(
      "ChromeTab", field("id", &ChromeTab::id), field("windowId", &ChromeTab::window_id),
      field("title", &ChromeTab::title), field("url", &ChromeTab::url), field("favIconUrl", &ChromeTab::fav_icon_url),
      field("active", &ChromeTab::active).with_default());
}

struct ChromeBrowser {
  std::string id;
  std::string name;
  std::string kind;
  friend bool operator==(const ChromeBrowser&, const ChromeBrowser&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeBrowser>) {
  using kelvo_base::field;
  return kelvo_base::record<ChromeBrowser>("ChromeBrowser", field("id", &ChromeBrowser::id),
                                           field("name", &ChromeBrowser::name), field("kind", &ChromeBrowser::kind));
}

// A snapshot of the bridge. "First client" is the oldest connected one.
struct ChromeStatus {
  bool connected = false;  // at least one client is registered
  std::uint64_t client_count = 0;
  bool enabled = false;
  std::vector<std::string> capabilities;  // the first client's; empty without clients
  ChromePermissionMode mode = ChromePermissionMode::Assist;
  std::optional<ChromeTab> active_tab;  // the first client's
  std::optional<ChromeBrowser> browser;  // the first client's
  std::optional<std::string> last_error;
  std::optional<std::string> remote_addr;  // the first client's peer address
  friend bool operator==(const ChromeStatus&, const ChromeStatus&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeStatus>) {
  using kelvo_base::field;
  using S = ChromeStatus;
  return kelvo_base::record<S>("ChromeStatus", field("connected", &S::connected),
                               field("clientCount", &S::client_count), field("enabled", &S::enabled),
                               field("capabilities", &S::capabilities), field("mode", &S::mode),
                               field("activeTab", &S::active_tab), field("browser", &S::browser),
                               field("lastError", &S::last_error), field("remoteAddr", &S::remote_addr));
}

// The answer to a mode text that parse_permission_mode refuses:
// "unknown chrome permission mode "<text>"; expected observe, assist, or
// control" (the text quoted), sent after "Invalid params: " as error -32602.
std::string unknown_permission_mode_message(std::string_view text);

// The string elements of a JSON array, in order; other elements are
// skipped, and anything but an array gives an empty list.
std::vector<std::string> string_array(const kelvo_base::Json& value);

// Whether a message on the remote listener comes from the browser extension
// rather than a JSON-RPC client: an object with a "type" key and neither a
// "method" nor a "jsonrpc" key.
bool is_extension_frame(const kelvo_base::Json& message);

// ---------------------------------------------------------------------------
// Errors

// The failures of a command, in their fixed order: the app server answers
// with the JSON-RPC code -32010 minus the position.
enum class ChromeErrorKind : std::uint8_t { NotConnected, NotEnabled, Rejected, TimedOut, Disconnected, Extension };

// What dispatch throws. what() is the message of the kind:
//   NotConnected  "no Chrome extension is connected"
//   NotEnabled    "Chrome tools are not enabled for this session"
//   Rejected      "browser action rejected: <detail>"
//   TimedOut      "Chrome extension did not respond in time"
//   Disconnected  "Chrome extension disconnected before responding"
//   Extension     "Chrome extension error: <detail>"
class ChromeError : public kelvo_base::Error {
 public:
  explicit ChromeError(ChromeErrorKind kind, std::string detail = {});

  ChromeErrorKind kind() const noexcept { return kind_; }
  // The text of Rejected and Extension; empty for the others.
  const std::string& detail() const noexcept { return *detail_; }
  // -32010 (NotConnected) to -32015 (Extension).
  std::int32_t jsonrpc_code() const noexcept;

 private:
  ChromeErrorKind kind_;
  std::shared_ptr<const std::string> detail_;  // shared: copying never throws
};

// ---------------------------------------------------------------------------
// Bridge

// How the app server uses the bridge. Safe to call from any thread.
class ChromeController {
 public:
  virtual ~ChromeController() = default;

  // Sends one command to the extension and gives its result. Throws
  // ChromeError. Cancelling the wait withdraws the command (the extension is
  // told with a "command/cancel" frame).
  virtual kelvo_base::Task<kelvo_base::Json> dispatch(std::string command_type, kelvo_base::Json params) = 0;
  virtual void set_enabled(bool enabled) = 0;
  // Does not contact the extension; the app server pushes the mode itself.
  virtual void set_mode(ChromePermissionMode mode) = 0;
  virtual ChromeStatus status() const = 0;
};

namespace detail {
struct BridgeShared;
}  // namespace detail

// The bridge's end of one extension connection.
struct ClientRegistration {
  std::uint64_t client_id = 0;
  // Frames for the extension, in order; the connection writes them to its
  // socket. Dropping it makes commands to this client fail as Disconnected.
  kelvo_base::UnboundedReceiver<kelvo_base::Json> outbox;
};

// Shared by every connection and every app-server request; all operations
// hold the bridge's lock only briefly and never across a wait.
class ChromeBridge : public ChromeController {
 public:
  static constexpr std::chrono::seconds kReplyTimeout{30};

  // Enabled, in "assist" mode, without clients.
  explicit ChromeBridge(std::chrono::steady_clock::duration reply_timeout = kReplyTimeout);
  ~ChromeBridge() override;
  ChromeBridge(const ChromeBridge&) = delete;
  ChromeBridge& operator=(const ChromeBridge&) = delete;

  // A connection whose first frame was "hello": gives it the next client id
  // and an outbox, takes its capabilities from the frame and clears the
  // last error. `remote_addr` is the peer as host and port.
  ClientRegistration register_client(std::string remote_addr, const kelvo_base::Json& hello);
  // The connection has ended. Its pending commands fail at once as an
  // Extension error "extension disconnected", since no other connection may
  // answer them.
  void unregister_client(std::uint64_t client_id);
  // One frame from an extension connection; frames without a text "type",
  // of other types or of an unexpected shape are ignored.
  void ingest_frame(bool registered, std::uint64_t client_id, const kelvo_base::Json& frame);

  kelvo_base::Task<kelvo_base::Json> dispatch(std::string command_type, kelvo_base::Json params) override;
  void set_enabled(bool enabled) override;
  void set_mode(ChromePermissionMode mode) override;
  ChromeStatus status() const override;

 private:
  std::shared_ptr<detail::BridgeShared> shared_;
};

// The process's bridge, created on first use.
std::shared_ptr<ChromeBridge> bridge();

}  // namespace kelvo_api::chrome
