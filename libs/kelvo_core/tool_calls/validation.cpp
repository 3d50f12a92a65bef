/*
 * Checks a tool call's arguments against the tool's schema and turns a refusal into a tool result.
 * Text goes through validate_tool_call_arguments, which parses it and hands the value to
 * validate_tool_call_value; that one unwraps an object sent as a string and then runs the schema
 * walk. The walk is two functions that call each other, one for a value of any type and one for an
 * object's keys. Both coroutines await the reporter before they return a failure.
 */
#include "kelvo_core/tool_calls/validation.hpp"

#include <utility>

#include "kelvo_api/tool_display.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::tool_calls {

using kelvo_base::Json;
using FailureClass = ToolCallValidationFailureClass;
using RepairStatus = ToolCallValidationRepairStatus;

namespace {

// The status defaults to NotNeeded because parse and schema failures involve no repair; only a
// rejected repair passes its own.
ToolValidationFailure failure(std::string message, FailureClass kind, RepairStatus status = RepairStatus::NotNeeded) {
  return ToolValidationFailure{std::move(message), status, kind};
}

ToolValidationFailure wrong_type(std::string_view expected, const Json& value) {
  std::string message = "tool arguments expected ";
  message.append(expected).append(", got ").append(json_type_name(value));
  return failure(std::move(message), FailureClass::WrongType);
}

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// A string kept as its escaped bytes (a whole file) is read a piece at a
// time, which ends at its first piece that is not blank.
bool is_blank_string(const Json& value) {
  if (const auto* escaped = value.if_escaped_string()) {
    return (*escaped)->decode_while([](std::string_view piece) { return is_blank(piece); });
  }
  return is_blank(value.get_string());
}

}  // namespace

// Object is what remains after the other five kinds. Whole numbers and fractions share one name,
// so 1.5 given for an integer is refused as "tool arguments expected integer, got number".
std::string_view json_type_name(const Json& value) noexcept {
  if (value.is_null()) return "null";
  if (value.is_bool()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

std::optional<ToolValidationFailure> validate_value_against_schema(const Json& value, const Json& schema) {
  const Json* type_value = schema.find("type");
  // A schema with no type, or with a list of types such as ["string", "null"], accepts the value
  // as it is; not even its properties are checked.
  if (!type_value || !type_value->is_string()) return std::nullopt;
  const std::string& type = type_value->get_string();
  if (type == "object") {
    if (!value.is_object()) return wrong_type(type, value);
    return validate_object_against_schema(value, schema);
  }
  if (type == "array") {
    if (!value.is_array()) return wrong_type(type, value);
    // Without items, elements of any kind pass. With items of type number, [1, "a"] fails at its
    // second element.
    if (const Json* items = schema.find("items")) {
      for (const Json& element : value.get_array()) {
        if (auto found = validate_value_against_schema(element, *items)) return found;
      }
    }
    return std::nullopt;
  }
  // Starts as true so that a type word not named below passes.
  bool ok = true;
  if (type == "string") {
    ok = value.is_string();
  } else if (type == "number") {
    ok = value.is_number();
  } else if (type == "integer") {
    ok = value.is_integer();
  } else if (type == "boolean") {
    ok = value.is_bool();
  } else if (type == "null") {
    ok = value.is_null();
  }
  if (!ok) return wrong_type(type, value);
  return std::nullopt;
}

std::optional<ToolValidationFailure> validate_object_against_schema(const Json& value, const Json& schema) {
  if (!value.is_object()) return wrong_type("object", value);
  const kelvo_base::JsonObject& object = value.get_object();
  static const kelvo_base::JsonObject kNoProperties;
  const Json* properties_value = schema.find("properties");
  const kelvo_base::JsonObject& properties =
      properties_value && properties_value->is_object() ? properties_value->get_object() : kNoProperties;

  // Required keys come first, so a missing key is told before an unexpected or mistyped one. Blank
  // text is refused here only where the schema types the key as a string: for a required string
  // `path`, {"path": " "} gives EmptyRequiredString, while {"path": 3} gets through this loop and
  // fails in the last one as WrongType.
  if (const Json* required = schema.find("required"); required && required->is_array()) {
    for (const Json& key_value : required->get_array()) {
      if (!key_value.is_string()) continue;
      const std::string& key = key_value.get_string();
      const Json* given = object.find(key);
      if (!given) return failure("missing required tool argument `" + key + "`", FailureClass::MissingRequired);
      const Json* property = properties.find(key);
      const Json* property_type = property ? property->find("type") : nullptr;
      if (property_type && property_type->is_string() && property_type->get_string() == "string" &&
          given->is_string() && is_blank_string(*given)) {
        return failure("required string tool argument `" + key + "` must not be empty",
                       FailureClass::EmptyRequiredString);
      }
    }
  }
  // Only a literal false closes the object; a schema given as additionalProperties is not applied.
  if (const Json* additional = schema.find("additionalProperties"); additional && additional->is_bool() &&
                                                                      !additional->get_bool()) {
    for (const auto& [key, unused] : object) {
      if (!properties.contains(key)) {
        return failure("unexpected tool argument `" + key + "`", FailureClass::UnexpectedProperty);
      }
    }
  }
  // Walks the declared properties, not the given ones, so an absent optional key is skipped and an
  // undeclared key in an open object goes unchecked.
  for (const auto& [key, property_schema] : properties) {
    const Json* given = object.find(key);
    if (!given) continue;
    if (auto found = validate_value_against_schema(*given, property_schema)) return found;
  }
  return std::nullopt;
}

kelvo_base::Task<std::variant<kelvo_base::SharedJson, ToolValidationFailure>> validate_tool_call_arguments(
    std::string arguments_text, Json schema, ValidationReporter report) {
  Json value;
  std::optional<ToolValidationFailure> found;
  try {
    value = kelvo_base::parse_json(arguments_text);
  } catch (const kelvo_base::JsonError& error) {
    found = failure(std::string("tool arguments must be valid JSON: ") + error.what(), FailureClass::InvalidJson);
  }
  // Reported here and not in the handler above, because C++ does not allow co_await inside a catch
  // block.
  if (found) {
    std::string message = found->message;
    co_await report(found->failure_class, found->repair_status, std::move(message));
    co_return std::move(*found);
  }
  co_return co_await validate_tool_call_value(std::move(value), std::move(schema), std::move(report));
}

kelvo_base::Task<std::variant<kelvo_base::SharedJson, ToolValidationFailure>> validate_tool_call_value(
    kelvo_base::SharedJson value, Json schema, ValidationReporter report) {
  std::optional<ToolValidationFailure> found;
  const Json* type = schema.find("type");
  // Repair is tried only where the schema wants an object and a string came. A string holding
  // {"path":"a"} is replaced by that object, reported as applied, and must still pass the schema
  // below; one holding [1] parses but is no object, so it is rejected like text that is not JSON.
  if (type && type->is_string() && type->get_string() == "object" && value->is_string()) {
    std::optional<Json> inner;
    try {
      inner = kelvo_base::parse_json(value->get_string());
    } catch (const kelvo_base::JsonError&) {
      // a string that is not JSON stays a string
    }
    if (inner && inner->is_object()) {
      value = std::move(*inner);
      std::string message = "repaired stringified JSON object tool arguments";
      co_await report(FailureClass::SchemaRepairApplied, RepairStatus::Applied, std::move(message));
    } else {
      found = failure("tool arguments were a string, but did not contain a JSON object",
                      FailureClass::SchemaRepairRejected, RepairStatus::Rejected);
    }
  }
  // A rejected repair keeps its own failure; the schema would only refuse the same string again as
  // a wrong type.
  if (!found) found = validate_value_against_schema(value.get(), schema);
  if (!found) co_return std::move(value);
  std::string message = found->message;
  co_await report(found->failure_class, found->repair_status, std::move(message));
  co_return std::move(*found);
}

kelvo_api::transcript::ToolResultRecord validation_error_tool_result(std::string call_id, std::string tool_name,
                                                                     const Json& display_arguments,
                                                                     ToolValidationFailure failure) {
  kelvo_api::transcript::ToolResultRecord record;
  record.id = std::move(call_id);
  // The payload needs the tool's name, so it is built before the name is moved into the record.
  auto payload = kelvo_api::transcript::tool_display_payload(tool_name, &display_arguments, nullptr);
  if (payload) record.display_payload = Json(std::move(*payload));
  record.name = std::move(tool_name);
  record.result = "invalid tool call arguments: " + failure.message;
  record.is_error = true;
  return record;
}

}  // namespace kelvo_core::tool_calls
