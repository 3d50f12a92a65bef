#include "kelvo_protocol/rpc.hpp"

namespace kelvo_protocol {

std::string default_jsonrpc_version() { return "2.0"; }

JsonRpcRequest read_request_text(std::string_view text) {
  kelvo_base::Json value = kelvo_base::parse_json_marking_duplicates(text);
  auto request = kelvo_base::from_json<JsonRpcRequest>(value);
  kelvo_base::Json* params = nullptr;
  if (auto* object = value.if_object()) {
    params = object->find("params");
  } else if (auto* array = value.if_array(); array && array->size() > 3) {
    params = &(*array)[3];
  }
  // Moving keeps the duplicate marks that a copy would drop.
  if (params && !params->is_null()) request.params = std::move(*params);
  return request;
}

JsonRpcResponse parse_error_response(std::string_view reader_text) {
  JsonRpcResponse response;
  response.error = JsonRpcError{rpc_code::kParseError, "Parse error: " + std::string(reader_text), std::nullopt};
  return response;
}

}  // namespace kelvo_protocol
