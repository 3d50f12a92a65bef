// How handlers answer: a method outcome is a result value or a JSON-RPC error
// object, never an exception. The builders here fix the codes, message forms
// and `data` objects that clients see for almost every failure.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server {

using kelvo_protocol::JsonRpcError;
using MethodOutcome = std::variant<kelvo_base::Json, JsonRpcError>;

// -32601 "Method not found", no data.
JsonRpcError method_not_found();
// -32602 "Missing params", no data: a request without params to a method
// whose params are required.
JsonRpcError missing_params();
// -32602 "Invalid params: <text>", no data: parameters that did not decode,
// or a handler's one-sentence refusal.
JsonRpcError invalid_params(std::string_view text);
// -32602 with the failure's full text (a kelvo_base::Error's chain joined by
// ": ") as message and {"details": text} as data.
JsonRpcError invalid_params_error(const std::exception& failure);
JsonRpcError invalid_params_error(std::string_view text);
// -32000, same shape.
JsonRpcError internal_error(const std::exception& failure);
JsonRpcError internal_error(std::string_view text);
// The full text of a failure: every context message of a kelvo_base::Error,
// outermost first, joined by ": "; what() for anything else.
std::string full_error_text(const std::exception& failure);

// "2.0", the id moved over unchanged, exactly one of result and error.
kelvo_protocol::JsonRpcResponse json_rpc_response(std::optional<kelvo_base::Json> id, MethodOutcome outcome);

// The JSON value of a result record, as a method outcome.
template <class T>
MethodOutcome result_of(const T& record) {
  return MethodOutcome(std::in_place_index<0>, kelvo_base::to_json(record));
}

}  // namespace kelvo_app_server
