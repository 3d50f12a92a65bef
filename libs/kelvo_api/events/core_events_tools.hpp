// Core event payloads that follow one tool call through its life: requested
// by the model, its arguments validated, hooks run around it, started and
// completed. "tool_id" is the call id the model gave, "tool_name" the called
// tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/tool_effect.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {

// The model asked for a tool call.
struct ToolCallRequested {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string tool_name;
  std::optional<kelvo_base::Json> display_payload;  // what the client shows for the call
  kelvo_base::DateTime timestamp;
  // The tool's declared effect (announced_effect); none when not known.
  std::optional<tools::ToolEffect> effect;
  friend bool operator==(const ToolCallRequested&, const ToolCallRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallRequested>) {
  using kelvo_base::field;
  using E = ToolCallRequested;
  return kelvo_base::record<E>("ToolCallRequested", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name),
                               field("display_payload", &E::display_payload).skip_if_absent(),
                               field("timestamp", &E::timestamp),
                               field("effect", &E::effect)
                                   .skip_if_absent()
                                   .with_codec(&tools::write_announced_effect, &tools::read_announced_effect))
      .objects_only();
}

// One hook handler ran for a tool call. The texts are the hook runner's own.
struct HookRunRecorded {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string tool_name;
  std::string hook_event_name;  // the hook event that fired
  std::string handler_type;     // the kind of handler that ran
  std::string status;           // the handler's outcome
  std::string detail;
  std::optional<std::string> output;  // what the handler printed
  kelvo_base::DateTime timestamp;
  friend bool operator==(const HookRunRecorded&, const HookRunRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HookRunRecorded>) {
  using kelvo_base::field;
  using E = HookRunRecorded;
  return kelvo_base::record<E>("HookRunRecorded", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name),
                               field("hook_event_name", &E::hook_event_name), field("handler_type", &E::handler_type),
                               field("status", &E::status), field("detail", &E::detail),
                               field("output", &E::output).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

// What was wrong with a call's arguments, or which repair was tried.
enum class ToolCallValidationFailureClass : std::uint8_t {
  InvalidJson,          // the argument text is not JSON
  UnknownTool,          // no tool of that name is registered
  MissingRequired,      // a required property is absent
  UnexpectedProperty,   // an undeclared property where the schema forbids extras
  WrongType,            // not an object, or a value of another JSON type than its schema's
  EmptyRequiredString,  // a required string property is empty or white space
  SchemaRepairApplied,  // a string holding a JSON object was used as the arguments
  SchemaRepairRejected  // a string that did not hold a JSON object
};
constexpr auto json_enum(kelvo_base::JsonTag<ToolCallValidationFailureClass>) {
  using F = ToolCallValidationFailureClass;
  return kelvo_base::enum_names<F>("ToolCallValidationFailureClass",
                                   {{F::InvalidJson, "invalid_json"},
                                    {F::UnknownTool, "unknown_tool"},
                                    {F::MissingRequired, "missing_required"},
                                    {F::UnexpectedProperty, "unexpected_property"},
                                    {F::WrongType, "wrong_type"},
                                    {F::EmptyRequiredString, "empty_required_string"},
                                    {F::SchemaRepairApplied, "schema_repair_applied"},
                                    {F::SchemaRepairRejected, "schema_repair_rejected"}});
}

enum class ToolCallValidationRepairStatus : std::uint8_t {
  NotNeeded,  // no repair was attempted
  Applied,    // the arguments were repaired and the call goes on
  Rejected    // a repair was attempted and refused
};
constexpr auto json_enum(kelvo_base::JsonTag<ToolCallValidationRepairStatus>) {
  using S = ToolCallValidationRepairStatus;
  return kelvo_base::enum_names<S>("ToolCallValidationRepairStatus",
                                   {{S::NotNeeded, "not_needed"}, {S::Applied, "applied"}, {S::Rejected, "rejected"}});
}

// A call's arguments were refused or repaired before execution.
struct ToolCallValidationRecorded {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string tool_name;
  ToolCallValidationFailureClass failure_class = ToolCallValidationFailureClass::InvalidJson;
  ToolCallValidationRepairStatus repair_status = ToolCallValidationRepairStatus::NotNeeded;
  std::string message;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ToolCallValidationRecorded&, const ToolCallValidationRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallValidationRecorded>) {
  using kelvo_base::field;
  using E = ToolCallValidationRecorded;
  return kelvo_base::record<E>("ToolCallValidationRecorded", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("tool_id", &E::tool_id),
                               field("tool_name", &E::tool_name), field("failure_class", &E::failure_class),
                               field("repair_status", &E::repair_status), field("message", &E::message),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// The tool began to execute. Unlike a request, the start may not know the
// tool's name.
struct ToolCallStarted {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::optional<std::string> tool_name;
  std::optional<kelvo_base::Json> display_payload;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallStarted>) {
  using kelvo_base::field;
  using E = ToolCallStarted;
  return kelvo_base::record<E>("ToolCallStarted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name).skip_if_absent(),
                               field("display_payload", &E::display_payload).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// The tool finished. "output" is always written (null when there is none)
// while the name and display payload are left out when absent.
struct ToolCallCompleted {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::optional<std::string> tool_name;
  std::optional<kelvo_base::Json> display_payload;
  bool is_error = false;
  std::optional<std::string> output;  // as returned to the model
  kelvo_base::DateTime timestamp;
  std::optional<tools::ToolEffect> effect;  // as ToolCallRequested's
  friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallCompleted>) {
  using kelvo_base::field;
  using E = ToolCallCompleted;
  return kelvo_base::record<E>("ToolCallCompleted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name).skip_if_absent(),
                               field("display_payload", &E::display_payload).skip_if_absent(),
                               field("is_error", &E::is_error).with_default(), field("output", &E::output),
                               field("timestamp", &E::timestamp),
                               field("effect", &E::effect)
                                   .skip_if_absent()
                                   .with_codec(&tools::write_announced_effect, &tools::read_announced_effect))
      .objects_only();
}

}  // namespace kelvo_api::events::core_events
