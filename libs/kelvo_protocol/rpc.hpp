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

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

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

// `params` is required on read (null is accepted, a missing key is not).
struct JsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  kelvo_base::Json params;
  friend bool operator==(const JsonRpcNotification&, const JsonRpcNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<JsonRpcNotification>) {
  using kelvo_base::field;
  using N = JsonRpcNotification;
  return kelvo_base::record<N>("JsonRpcNotification", field("jsonrpc", &N::jsonrpc).with_default(),
                               field("method", &N::method), field("params", &N::params));
}

// Reads one request line or frame. Unlike from_json_text, the params keep
// the marks of keys given twice, so that decoding them into a params record
// refuses the duplicate as it would at the top level. Throws JsonError.
JsonRpcRequest read_request_text(std::string_view text);

// The response to a line or frame that did not decode as a request:
// -32700 "Parse error: <reader text>", id null.
JsonRpcResponse parse_error_response(std::string_view reader_text);

}  // namespace kelvo_protocol
