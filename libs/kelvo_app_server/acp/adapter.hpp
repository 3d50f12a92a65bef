// AcpAdapter: Kelvo as the agent of an editor that speaks the Agent Client
// Protocol. It owns no runtime: every ACP request becomes app-server requests
// sent through an app client, and what it tells the editor on its own
// (session updates, permission questions) goes through an AcpClientPeer.
//
//   auto adapter = AcpAdapter::create(std::make_shared<LocalAppClient>(server));
//   std::optional<JsonRpcResponse> answer = co_await adapter->handle_request(peer, request);
//   ...
//   co_await adapter->shutdown(peer);    // closes the sessions still open
//
// Requests may be handled concurrently (the stdio runner gives each a task of
// its own, so "session/cancel" reaches a running prompt). Locks, always taken
// in this order: the lifecycle lock (session creation, reopening,
// reconfiguration, closing and the start of a prompt turn), the session
// table lock (one lookup, insertion or removal, never held across a wait),
// a session's operation lock (held for a whole prompt turn).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_app_server/acp/protocol.hpp"
#include "kelvo_app_server/acp/session_mcp.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/notification_records.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server::acp {

// The editor side of the connection. Failures are thrown (kelvo_base::Error
// or any std::exception); their what() is what the editor is told.
class AcpClientPeer {
 public:
  virtual ~AcpClientPeer() = default;
  virtual kelvo_base::Task<void> send_notification(kelvo_protocol::JsonRpcNotification notification) = 0;
  // `request` is the params of "session/request_permission".
  virtual kelvo_base::Task<PermissionOutcome> request_permission(Json request) = 0;
};

struct AcpAuthMethod {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

// The sign-in service; absent unless the host attaches one.
class AcpAuthentication {
 public:
  virtual ~AcpAuthentication() = default;
  virtual std::vector<AcpAuthMethod> methods() const = 0;
  virtual kelvo_base::Task<bool> is_authenticated() = 0;
  virtual kelvo_base::Task<void> authenticate(std::string method_id) = 0;
};

// One active session: its thread, the lock that marks an operation in
// progress on it, and its MCP servers. Copies share the lock and the servers.
struct AcpSession {
  std::string thread_id;
  std::shared_ptr<kelvo_base::AsyncMutex> operation_lock;
  std::shared_ptr<SessionMcp> mcp;
};

class AcpAdapter : public std::enable_shared_from_this<AcpAdapter> {
 public:
  // The vendor key of "_meta" under which host instructions arrive:
  // {"_meta": {"kelvo": {"systemPrompt": "..."}}}.
  static constexpr std::string_view kMetaKey = "kelvo";

  static std::shared_ptr<AcpAdapter> create(std::shared_ptr<kelvo_app_client::AppClient> client);

  // {"name", "title", "version", "_meta"} as "agentInfo" reports it.
  void set_agent_info(Json agent_info) { agent_info_ = std::move(agent_info); }
  void set_authentication(std::shared_ptr<AcpAuthentication> authentication) {
    authentication_ = std::move(authentication);
  }
  // How the session's MCP servers are reached; without one, naming a server
  // fails the session request.
  void set_mcp_connector(std::shared_ptr<McpConnector> connector) { mcp_connector_ = std::move(connector); }
  // Shorter limits for tests of the waits (defaults 30 s each).
  void set_wait_limits(std::chrono::steady_clock::duration close_wait, std::chrono::steady_clock::duration release_wait) {
    close_wait_ = close_wait;
    release_wait_ = release_wait;
  }

  // The response to write, or none for a notification (no "id").
  kelvo_base::Task<std::optional<kelvo_protocol::JsonRpcResponse>> handle_request(std::shared_ptr<AcpClientPeer> peer,
                                                                                  AcpRequest request);
  // Closes every active session; throws AcpFailure with the last failure.
  kelvo_base::Task<void> shutdown(std::shared_ptr<AcpClientPeer> peer);

  // The ids of the sessions active now (for tests and the host).
  std::vector<std::string> active_session_ids() const;

  // One app-server request (id = the method name): the raw result, or
  // AcpFailure (-32000 passed on as -32603, "missing result").
  kelvo_base::Task<Json> call(std::string method, Json params);
  // The result read as T; a result that does not fit is internal_error.
  template <class T>
  kelvo_base::Task<T> call_as(std::string method, Json params) {
    auto calling = call(std::move(method), std::move(params));
    Json result = co_await std::move(calling);
    try {
      co_return kelvo_base::from_json<T>(result);
    } catch (const kelvo_base::JsonError& e) {
      throw AcpFailure(internal_error(e.what()));
    }
  }
  kelvo_base::Task<void> send_update(std::shared_ptr<AcpClientPeer> peer, std::string session_id, Json update);

  // The session's "modes" and "configOptions" from its thread.
  kelvo_base::Task<Json> session_configuration(std::string session_id);
  // The app server's providers ("providers/list"): what each needs and can
  // take. Nothing when the server cannot say; callers then assume nothing.
  kelvo_base::Task<std::optional<std::vector<kelvo_protocol::ProviderDescriptor>>> listed_providers();

 private:
  explicit AcpAdapter(std::shared_ptr<kelvo_app_client::AppClient> client) : client_(std::move(client)) {}

  kelvo_base::Task<Json> dispatch(std::shared_ptr<AcpClientPeer> peer, std::string method, std::optional<Json> params);
  kelvo_base::Task<Json> handle_initialize(std::optional<Json> params);
  kelvo_base::Task<Json> handle_authenticate(std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_new(std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_list(std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_reopen(std::shared_ptr<AcpClientPeer> peer, std::optional<Json> params,
                                               bool load);
  kelvo_base::Task<Json> handle_session_close(std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_mode(std::shared_ptr<AcpClientPeer> peer, std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_config(std::shared_ptr<AcpClientPeer> peer, std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_prompt(std::shared_ptr<AcpClientPeer> peer, std::optional<Json> params);
  kelvo_base::Task<Json> handle_session_cancel(std::optional<Json> params);
  kelvo_base::Task<void> require_authentication();

  kelvo_base::Task<kelvo_protocol::JsonRpcNotification> follow_turn(
      std::shared_ptr<AcpClientPeer> peer, AcpSession session, std::string session_id, std::string turn_id,
      std::unique_ptr<kelvo_app_client::AppNotificationReceiver> notes);
  kelvo_base::Task<void> close_session(std::string session_id);
  kelvo_base::Task<void> wait_for_native_turn_release(std::string thread_id, std::string turn_id);
  kelvo_base::Task<void> handle_approval_request(std::shared_ptr<AcpClientPeer> peer, std::string session_id,
                                                 Json params);
  kelvo_base::Task<void> handle_mcp_call(AcpSession session, std::shared_ptr<AcpClientPeer> peer, Json params);
  kelvo_base::Task<bool> mcp_call_permitted(AcpSession session, std::shared_ptr<AcpClientPeer> peer,
                                            kelvo_protocol::ToolExecutionRequestedNotification request);

  std::optional<AcpSession> find_session(const std::string& id) const;
  AcpSession active_session(const std::string& id) const;  // invalid_params "session is not active"

  std::shared_ptr<kelvo_app_client::AppClient> client_;
  Json agent_info_ = Json{{"name", "kelvo"}, {"title", "Kelvo"}, {"version", "0.9.0"}};
  std::shared_ptr<AcpAuthentication> authentication_;
  std::shared_ptr<McpConnector> mcp_connector_;
  kelvo_base::AsyncMutex lifecycle_lock_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, AcpSession> sessions_;
  std::chrono::steady_clock::duration close_wait_ = std::chrono::seconds(30);
  std::chrono::steady_clock::duration release_wait_ = std::chrono::seconds(30);
};

// The host instructions of a request's "_meta" (its "kelvo"."systemPrompt"),
// or AcpFailure when that member is neither text nor null.
std::optional<std::string> host_instructions(const std::optional<Json>& meta);

// The stop reason of a "turn/completed" notification, or the turn-failed
// AcpFailure.
std::string turn_completed_stop_reason(const kelvo_protocol::JsonRpcNotification& notification);

bool notification_matches_turn(const kelvo_protocol::JsonRpcNotification& notification, std::string_view thread_id,
                               std::string_view turn_id);

}  // namespace kelvo_app_server::acp
