/*
 * Turns editor messages into request records and builds the replies: result and error envelopes,
 * the error objects they carry, and both sides of a permission question. An error builder only
 * returns a value; a handler wraps it in AcpFailure to abort, and response_error puts it in the
 * envelope. The two readers instead throw the JSON reader's own exceptions. Nothing here keeps
 * state, so calls need no lock.
 */
#include "kelvo_app_server/acp/protocol.hpp"

#include "kelvo_base/error.hpp"

namespace kelvo_app_server::acp {

AcpRequest read_acp_request(const Json& message) {
  // The app server's envelope reader gives the error texts; the id is taken
  // again afterwards because that reader folds a null id into "absent".
  kelvo_protocol::JsonRpcRequest request = kelvo_base::from_json<kelvo_protocol::JsonRpcRequest>(message);
  AcpRequest out;
  out.method = std::move(request.method);
  out.params = std::move(request.params);
  if (const JsonObject* object = message.if_object()) {
    // {"id": null} leaves out.id holding a JSON null, so the request still counts as one to
    // answer; without the key out.id stays empty.
    if (const Json* id = object->find("id")) out.id = *id;
  } else if (const JsonArray* array = message.if_array(); array && array->size() >= 2) {
    // The positional form is version, id, method, params, hence index 1.
    out.id = (*array)[1];
  }
  return out;
}

JsonRpcResponse response_ok(std::optional<Json> id, Json result) {
  JsonRpcResponse response;
  // A missing id is replaced by a default Json value, so an error raised before an id could be
  // read still has one to carry.
  response.id = id ? std::move(id) : Json();
  response.result = std::move(result);
  return response;
}

JsonRpcResponse response_error(std::optional<Json> id, JsonRpcError error) {
  JsonRpcResponse response;
  response.id = id ? std::move(id) : Json();
  response.error = std::move(error);
  return response;
}

JsonRpcError parse_error(std::string_view reader_message) {
  return {kelvo_protocol::rpc_code::kParseError, "Parse error: " + std::string(reader_message), std::nullopt};
}

JsonRpcError method_not_found(std::string_view method) {
  return {kelvo_protocol::rpc_code::kMethodNotFound, "Method not found: " + std::string(method), std::nullopt};
}

JsonRpcError invalid_params(std::string_view text) {
  return {kelvo_protocol::rpc_code::kInvalidParams, "Invalid params: " + std::string(text), std::nullopt};
}

JsonRpcError internal_error(std::string_view text) {
  return {kelvo_protocol::rpc_code::kInternalError, std::string(text), Json{{"details", std::string(text)}}};
}

JsonRpcError authentication_error(std::string_view text) {
  // Shares its code with internal_error, so only the message prefix tells the two apart; no "data"
  // is attached.
  return {kelvo_protocol::rpc_code::kInternalError, "Authentication failed: " + std::string(text), std::nullopt};
}

JsonRpcError authentication_required() {
  return {kelvo_protocol::rpc_code::kServerError, "Authentication required", std::nullopt};
}

JsonRpcError session_not_found_error(std::string text) {
  return {kelvo_protocol::rpc_code::kNotFound, std::move(text), std::nullopt};
}

std::string failure_text(const std::exception& error) { return error.what(); }

PermissionOutcome read_permission_response(const Json& result) {
  if (!result.is_object() && !result.is_array()) kelvo_base::throw_invalid_type(result, "struct RequestPermissionResponse");
  // The outer record may also come by position: [{"outcome": "cancelled"}] reads like the named
  // form, while [] is reported as a missing field. The inner object must use names.
  const Json* outcome = result.is_object() ? result.find("outcome") : (result.empty() ? nullptr : &result[0]);
  if (!outcome) kelvo_base::throw_missing_field("outcome");
  if (!outcome->is_object()) kelvo_base::throw_invalid_type(*outcome, "internally tagged enum RequestPermissionOutcome");
  const Json* tag = outcome->find("outcome");
  if (!tag) kelvo_base::throw_missing_field("outcome");
  if (!tag->is_string()) kelvo_base::throw_invalid_type(*tag, "variant identifier");
  static constexpr std::string_view kVariants[] = {"cancelled", "selected"};
  // The default outcome has selected false and an empty option_id; any "optionId" sent along is
  // ignored.
  if (tag->get_string() == "cancelled") return {};
  if (tag->get_string() != "selected") kelvo_base::throw_unknown_variant(tag->get_string(), kVariants);
  const Json* option = outcome->find("optionId");
  if (!option) kelvo_base::throw_missing_field("optionId");
  if (!option->is_string()) kelvo_base::throw_invalid_type(*option, "a string");
  // The id is not compared with permission_options(), so callers must handle one that was never
  // offered.
  return {true, option->get_string()};
}

Json permission_options() {
  return Json::array({Json{{"optionId", "allow_once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                      Json{{"optionId", "reject_once"}, {"name", "Reject once"}, {"kind", "reject_once"}}});
}

}  // namespace kelvo_app_server::acp
