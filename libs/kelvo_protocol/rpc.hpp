// The JSON-RPC 2.0 envelope of every app-server message: request, response,
// the error object inside a failed response, and notification. Params and
// results stay raw JSON values; the typed records of each method live in the
// other protocol headers.
//
//   auto request = kelvo_base::from_json_text<JsonRpcRequest>(line);   // throws JsonError
//   std::string out = kelvo_base::to_json_string(response);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_protocol {

// Error codes the system sends and recognises.
namespace rpc_code {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kServerError = -32000;
inline constexpr std::int32_t kNotFound = -32002;
inline constexpr std::int32_t kUnavailable = -32004;
}  // namespace rpc_code

// "2.0": what a request or notification read without `jsonrpc` carries.
std::string default_jsonrpc_version();

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<kelvo_base::Json> data;
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<JsonRpcError>) {
  using kelvo_base::field;
  return kelvo_base::record<JsonRpcError>("JsonRpcError", field("code", &JsonRpcError::code),
                                          field("message", &JsonRpcError::message),
                                          field("data", &JsonRpcError::data).skip_if_absent());
}

// Ids are opaque: any JSON value is accepted and echoed, never compared. A
// null id reads as absent and is written back as null.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";  // never checked
  std::optional<kelvo_base::Json> id;
  std::string method;
  std::optional<kelvo_base::Json> params;
  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<JsonRpcRequest>) {
  using kelvo_base::field;
  using R = JsonRpcRequest;
  return kelvo_base::record<R>("JsonRpcRequest", field("jsonrpc", &R::jsonrpc).with_default(), field("id", &R::id),
                               field("method", &R::method), field("params", &R::params));
}

// Exactly one of `result` and `error` is set in every response the server
// builds. `jsonrpc` is required when a response is read.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<kelvo_base::Json> id;
  std::optional<kelvo_base::Json> result;
  std::optional<JsonRpcError> error;
  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<JsonRpcResponse>) {
  using kelvo_base::field;
  using R = JsonRpcResponse;
  return kelvo_base::record<R>("JsonRpcResponse", field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                               field("result", &R::result).skip_if_absent(),
                               field("error", &R::error).skip_if_absent());
}

// A long value a notification shares with its owner instead of holding a
// copy (a huge answer's chunks or its text, kept by the transcript). The
// params then hold null at `at`, a path of object keys from the params down,
// and the value (a tree, or a text standing as a JSON string) stands there
// for every reader: the wire writers write it in place, the tree writer and
// whole_params() copy it in.
struct SharedParamsValue {
  std::vector<std::string> at;
  std::variant<kelvo_base::SharedJson, kelvo_base::SharedText> value;
};

// `params` is required on read (null is accepted, a missing key is not).
struct JsonRpcNotification {
  // As the aggregate it was: {jsonrpc, method, params}, the shared value unset.
  JsonRpcNotification(std::string jsonrpc_ = "2.0", std::string method_ = {}, kelvo_base::Json params_ = {},
                      std::optional<SharedParamsValue> shared_ = std::nullopt)
      : jsonrpc(std::move(jsonrpc_)),
        method(std::move(method_)),
        params(std::move(params_)),
        shared(std::move(shared_)) {}

  std::string jsonrpc = "2.0";
  std::string method;
  kelvo_base::Json params;
  // Set only by the app server, for a value too long to copy; a reader of
  // `params` as a tree takes whole_params() or make_params_whole() first.
  std::optional<SharedParamsValue> shared;
  // By the whole params: a shared value equals the same value held.
  friend bool operator==(const JsonRpcNotification& a, const JsonRpcNotification& b);
};

// The shared text standing at `at`, if the notification shares one there.
const kelvo_base::SharedText* shared_text_at(const JsonRpcNotification& note, const std::vector<std::string>& at);
// The params as one tree, a shared value copied into its place.
kelvo_base::Json whole_params(const JsonRpcNotification& note);
// Copies a shared value into the params' own tree and lets it go.
void make_params_whole(JsonRpcNotification& note);
// The notification's compact text, a shared value written in place: the
// bytes the tree writer gives for the whole notification.
std::string notification_text(const JsonRpcNotification& note);

kelvo_base::Json json_write(const JsonRpcNotification& note);
JsonRpcNotification json_read(kelvo_base::JsonTag<JsonRpcNotification>, const kelvo_base::Json& json);
std::string_view json_expecting(kelvo_base::JsonTag<JsonRpcNotification>) noexcept;
void json_append_compact(std::string& out, const JsonRpcNotification& note);

// Reads one request line or frame. Unlike from_json_text, the params keep
// the marks of keys given twice, so that decoding them into a params record
// refuses the duplicate as it would at the top level. Throws JsonError.
JsonRpcRequest read_request_text(std::string_view text);

// The response to a line or frame that did not decode as a request:
// -32700 "Parse error: <reader text>", id null.
JsonRpcResponse parse_error_response(std::string_view reader_text);

}  // namespace kelvo_protocol
