#include "kelvo_protocol/rpc.hpp"

#include <utility>

namespace kelvo_protocol {

std::string default_jsonrpc_version() { return "2.0"; }

JsonRpcRequest read_request_text(std::string_view text) {
  kelvo_base::Json value = kelvo_base::parse_json_marking_duplicates(text);
  // The record reader names the first missing field that has no default,
  // which for "[]" is `id` at position 1; the client gave no elements.
  if (const auto* array = value.if_array(); array && array->empty()) {
    kelvo_base::throw_invalid_length(0, "struct JsonRpcRequest with 4 elements");
  }
  // The params are taken out before the envelope is read, so that a big
  // prompt is never copied: a null in their place reads the same for the
  // envelope (a key given twice is still seen), and moving keeps the
  // duplicate marks that a copy would drop.
  kelvo_base::Json* slot = nullptr;
  if (auto* object = value.if_object()) {
    slot = object->find("params");
  } else if (auto* array = value.if_array(); array && array->size() > 3) {
    slot = &(*array)[3];
  }
  kelvo_base::Json params;
  if (slot) std::swap(params, *slot);
  auto request = kelvo_base::from_json<JsonRpcRequest>(value);
  if (!params.is_null()) request.params = std::move(params);
  return request;
}

JsonRpcResponse parse_error_response(std::string_view reader_text) {
  JsonRpcResponse response;
  response.error = JsonRpcError{rpc_code::kParseError, "Parse error: " + std::string(reader_text), std::nullopt};
  return response;
}

}  // namespace kelvo_protocol
