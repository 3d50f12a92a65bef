// Tool records without the execution machinery: what a model is offered
// (ToolSpec, ToolChoice), what it calls (ToolCall) and what comes back
// (ToolResult). Kept apart from tools.hpp so that records which carry tool
// specs (thread metadata, inference requests) stay cheap to include.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/tool_effect.hpp"  // ToolEffect
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_api::discovery {
struct DiscoveryCatalogItem;
}  // namespace kelvo_api::discovery

namespace kelvo_api::tools {

// ---------------------------------------------------------------------------
// Records

// The model-facing definition of one tool. Written {"name", "description",
// "parameters"}; all three are required on read, other keys are ignored.
struct ToolSpec {
  std::string name;             // the canonical name: registry key and the name a model calls
  std::string description;      // for the model
  // JSON Schema of the arguments, kept as given. Copies share one tree: a
  // round's tool list is copied into each request and each provider's cache.
  kelvo_base::SharedJson parameters;

  // The same spec with its parameters in the canonical key order that
  // models are offered (tool_schema::normalize_value). A schema already in
  // that order (the registry keeps its specs so) is shared, not rebuilt.
  ToolSpec normalized_for_model() const;
  // The spec as offered under a turn's model profile. Both schema policies
  // give the same normalised schema.
  ToolSpec normalized_for_model_profile(const inference_request::ModelHarnessProfile &profile) const;

  // The catalogue item under which discovery lists this tool: id
  // "tool:<group>/<name>", group "tools:<group>", tag "tool", and a JSON
  // Schema reference to `schema_path` (where the caller wrote the schema).
  discovery::DiscoveryCatalogItem discovery_item(std::string_view group, std::string_view schema_path) const;

  friend bool operator==(const ToolSpec &, const ToolSpec &) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolSpec>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolSpec>("ToolSpec", field("name", &ToolSpec::name),
                                      field("description", &ToolSpec::description),
                                      field("parameters", &ToolSpec::parameters));
}

// How a request constrains the model's use of tools. Written externally
// tagged: "Auto", "Any", "None", {"Specific": "<tool name>"}.
namespace tool_choice {
struct Auto {
  friend bool operator==(const Auto &, const Auto &) = default;
};
struct Any {
  friend bool operator==(const Any &, const Any &) = default;
};
struct None {
  friend bool operator==(const None &, const None &) = default;
};
// The model must call this tool.
struct Specific {
  std::string name;
  friend bool operator==(const Specific &, const Specific &) = default;
};
kelvo_base::Json json_write(const Specific &choice);
Specific json_read(kelvo_base::JsonTag<Specific>, const kelvo_base::Json &json);

using ToolChoice = std::variant<Auto, Any, None, Specific>;
constexpr auto json_variant(kelvo_base::JsonTag<ToolChoice>) {
  return kelvo_base::externally_tagged<ToolChoice>("ToolChoice", {"Auto", "Any", "None", "Specific"});
}
}  // namespace tool_choice
using tool_choice::ToolChoice;

// One call as the runtime hands it to a tool. No JSON form of its own.
struct ToolCall {
  std::string id;    // the call id the model (or a direct caller) gave
  std::string name;  // canonical tool name
  // Shared, never changed in place: the model's arguments may be a whole
  // file, and the call's thread item and change preview read the same tree.
  kelvo_base::SharedJson arguments;
  // `arguments` as JSON text, rewritten compact when they change. Shared with
  // the transcript's record of the call: it may be a whole file.
  kelvo_base::SharedText raw_arguments;
  std::string thread_id;
  std::string turn_id;  // "slash-command" for direct calls through the app server
  friend bool operator==(const ToolCall &, const ToolCall &) = default;
};

// What a tool gives back. No JSON form of its own.
struct ToolResult {
  std::string call_id;
  std::string name;
  std::string output;     // for the model
  kelvo_base::Json data;  // structured output for clients and the runtime
  // The call failed or was refused; the output says why. Kept in the
  // transcript record so that the model sees the failure as one.
  bool is_error = false;
  friend bool operator==(const ToolResult &, const ToolResult &) = default;
};

// How the turn engine schedules a tool's calls within one model response.
enum class ToolExecutionMode : std::uint8_t {
  Parallel,   // may run alongside neighbouring Parallel calls (read-only tools)
  Serial,     // runs on its own, in its place in the response
  Exclusive,  // while the response holds one, none of its calls runs concurrently
};

}  // namespace kelvo_api::tools
