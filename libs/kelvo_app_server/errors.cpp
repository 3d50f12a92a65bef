/*
 * Builds the JSON-RPC errors and responses that handlers answer with. Errors come in two shapes: a
 * bare code and message, or a message repeated under "details" in the data object, which the
 * exception and text overloads share through one helper. An outcome then becomes a response with
 * either its result or its error set.
 */
#include "kelvo_app_server/errors.hpp"

#include "kelvo_base/error.hpp"

namespace kelvo_app_server {
namespace {

JsonRpcError with_details(std::int32_t code, std::string text) {
  kelvo_base::Json data = kelvo_base::Json::object();
  // Copied, not moved: the return below still needs `text` for the message.
  data["details"] = text;
  return JsonRpcError{code, std::move(text), std::move(data)};
}

}  // namespace

JsonRpcError method_not_found() { return JsonRpcError{kelvo_protocol::rpc_code::kMethodNotFound, "Method not found", std::nullopt}; }

JsonRpcError missing_params() {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "Missing params", std::nullopt};
}

JsonRpcError invalid_params(std::string_view text) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "Invalid params: " + std::string(text), std::nullopt};
}

std::string full_error_text(const std::exception& failure) { return kelvo_base::error_chain_text(failure); }

JsonRpcError invalid_params_error(const std::exception& failure) {
  return with_details(kelvo_protocol::rpc_code::kInvalidParams, full_error_text(failure));
}
JsonRpcError invalid_params_error(std::string_view text) {
  return with_details(kelvo_protocol::rpc_code::kInvalidParams, std::string(text));
}
JsonRpcError internal_error(const std::exception& failure) {
  return with_details(kelvo_protocol::rpc_code::kServerError, full_error_text(failure));
}
JsonRpcError internal_error(std::string_view text) {
  return with_details(kelvo_protocol::rpc_code::kServerError, std::string(text));
}

kelvo_protocol::JsonRpcResponse json_rpc_response(std::optional<kelvo_base::Json> id, MethodOutcome outcome) {
  kelvo_protocol::JsonRpcResponse response;
  response.id = std::move(id);
  // The variant holds one alternative, so the other response field stays unset and the std::get
  // below cannot throw.
  if (auto* value = std::get_if<kelvo_base::Json>(&outcome)) {
    response.result = std::move(*value);
  } else {
    response.error = std::move(std::get<JsonRpcError>(outcome));
  }
  return response;
}

}  // namespace kelvo_app_server
