// The Agent Client Protocol side of the editor adapter: the error objects and
// responses it answers with, the typed reading of request params, and the
// request records it reads.
//
//   auto request = decode_params<NewSessionRequest>(params);   // throws AcpFailure
//   throw AcpFailure(invalid_params("session/new cwd must be absolute"));
//
// Every failure of a handler is one AcpFailure carrying the error object that
// the editor receives; the dispatcher turns it into the response.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server::acp {

using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_protocol::JsonRpcError;
using kelvo_protocol::JsonRpcResponse;

// A request as the editor sent it. Unlike the app server's envelope, an "id"
// given as null is kept: only a request without the key is a notification.
struct AcpRequest {
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;
};

// Reads one editor message that has a "method": an object by member names or
// an array by position ("jsonrpc", "id", "method", "params"). Throws
// kelvo_base::JsonError.
AcpRequest read_acp_request(const Json& message);

// An error object to answer the editor with.
class AcpFailure : public std::exception {
 public:
  explicit AcpFailure(JsonRpcError error) : error_(std::move(error)) {}
  const JsonRpcError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  JsonRpcError error_;
};

JsonRpcResponse response_ok(std::optional<Json> id, Json result);
JsonRpcResponse response_error(std::optional<Json> id, JsonRpcError error);

JsonRpcError parse_error(std::string_view reader_message);
JsonRpcError method_not_found(std::string_view method);
JsonRpcError invalid_params(std::string_view text);
// The failure's own one-line text as "message" and as "data"."details".
JsonRpcError internal_error(std::string_view text);
JsonRpcError authentication_error(std::string_view text);
JsonRpcError authentication_required();
JsonRpcError session_not_found_error(std::string text);  // -32002

// The outermost message of whatever was thrown: a kelvo_base::Error gives its
// context line alone, never the causes below it.
std::string failure_text(const std::exception& error);

// Reads a request's params as record T: absent or null params read as an
// empty object, an array by position. Any failure is invalid_params with the
// reader's message.
template <class T>
T decode_params(const std::optional<Json>& params) {
  try {
    if (!params || params->is_null()) return kelvo_base::from_json<T>(Json::object());
    return kelvo_base::from_json<T>(*params);
  } catch (const kelvo_base::JsonError& e) {
    throw AcpFailure(invalid_params(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Request records (the members the adapter uses; others are ignored).

struct InitializeRequest {
  std::uint16_t protocol_version = 0;
  std::optional<Json> client_capabilities;
  std::optional<Json> client_info;
};
constexpr auto json_record(kelvo_base::JsonTag<InitializeRequest>) {
  using kelvo_base::field;
  using R = InitializeRequest;
  return kelvo_base::record<R>("InitializeRequest", field("protocolVersion", &R::protocol_version),
                               field("clientCapabilities", &R::client_capabilities),
                               field("clientInfo", &R::client_info));
}

struct AuthenticateRequest {
  std::string method_id;
};
constexpr auto json_record(kelvo_base::JsonTag<AuthenticateRequest>) {
  return kelvo_base::record<AuthenticateRequest>("AuthenticateRequest",
                                                 kelvo_base::field("methodId", &AuthenticateRequest::method_id));
}

// "mcpServers" entries stay JSON here: their transport decides their record
// (session_mcp.hpp).
struct NewSessionRequest {
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::vector<Json> mcp_servers;
  std::optional<Json> meta;
};
constexpr auto json_record(kelvo_base::JsonTag<NewSessionRequest>) {
  using kelvo_base::field;
  using R = NewSessionRequest;
  return kelvo_base::record<R>("NewSessionRequest", field("cwd", &R::cwd),
                               field("additionalDirectories", &R::additional_directories).with_default(),
                               field("mcpServers", &R::mcp_servers), field("_meta", &R::meta));
}

struct LoadSessionRequest {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::vector<Json> mcp_servers;
  std::optional<Json> meta;
};
constexpr auto json_record(kelvo_base::JsonTag<LoadSessionRequest>) {
  using kelvo_base::field;
  using R = LoadSessionRequest;
  return kelvo_base::record<R>("LoadSessionRequest", field("sessionId", &R::session_id), field("cwd", &R::cwd),
                               field("additionalDirectories", &R::additional_directories).with_default(),
                               field("mcpServers", &R::mcp_servers).with_default(), field("_meta", &R::meta));
}

struct ListSessionsRequest {
  std::optional<std::string> cwd;
  std::optional<std::string> cursor;
};
constexpr auto json_record(kelvo_base::JsonTag<ListSessionsRequest>) {
  using kelvo_base::field;
  using R = ListSessionsRequest;
  return kelvo_base::record<R>("ListSessionsRequest", field("cwd", &R::cwd), field("cursor", &R::cursor));
}

// "session/close" and "session/cancel" carry only the session.
struct SessionIdRequest {
  std::string session_id;
};
constexpr auto json_record(kelvo_base::JsonTag<SessionIdRequest>) {
  return kelvo_base::record<SessionIdRequest>("SessionIdRequest",
                                              kelvo_base::field("sessionId", &SessionIdRequest::session_id));
}

struct PromptRequest {
  std::string session_id;
  std::vector<Json> prompt;
};
constexpr auto json_record(kelvo_base::JsonTag<PromptRequest>) {
  using kelvo_base::field;
  return kelvo_base::record<PromptRequest>("PromptRequest", field("sessionId", &PromptRequest::session_id),
                                           field("prompt", &PromptRequest::prompt));
}

struct SetModeRequest {
  std::string session_id;
  std::string mode_id;
};
constexpr auto json_record(kelvo_base::JsonTag<SetModeRequest>) {
  using kelvo_base::field;
  return kelvo_base::record<SetModeRequest>("SetSessionModeRequest", field("sessionId", &SetModeRequest::session_id),
                                            field("modeId", &SetModeRequest::mode_id));
}

struct SetConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  std::string value;
};
constexpr auto json_record(kelvo_base::JsonTag<SetConfigOptionRequest>) {
  using kelvo_base::field;
  using R = SetConfigOptionRequest;
  return kelvo_base::record<R>("SetSessionConfigOptionRequest", field("sessionId", &R::session_id),
                               field("configId", &R::config_id), field("value", &R::value));
}

// The editor's answer to "session/request_permission": a chosen option, or
// cancelled.
struct PermissionOutcome {
  bool selected = false;
  std::string option_id;
};
// Reads {"outcome": {"outcome": "selected", "optionId": ...} | {"outcome":
// "cancelled"}}. Throws kelvo_base::JsonError.
PermissionOutcome read_permission_response(const Json& result);

// The two options of every permission question.
Json permission_options();

}  // namespace kelvo_app_server::acp
