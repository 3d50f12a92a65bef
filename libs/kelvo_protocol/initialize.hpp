// Results of the system methods: "initialize" (who is serving), "runtime/drain",
// "lifecycle/metrics" and "node/status", and their params.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Plain value types carry the params and results of system methods, and free functions beside them
// tie members to JSON keys. The tag argument names the type, so argument-dependent lookup finds
// the right function as long as it stays in this namespace. A member left out of its key list
// still compiles and still takes part in the defaulted equality, but it never reaches the JSON.
// Optional and list members differ in how they are written when they hold nothing, and that choice
// is made per field in the key list. The one struct without members has hand-written read and
// write functions instead.
struct AgentBackendCapabilities {
  bool terminal = false;
  friend bool operator==(const AgentBackendCapabilities&, const AgentBackendCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentBackendCapabilities>) {
  return kelvo_base::record<AgentBackendCapabilities>(
      "AgentBackendCapabilities", kelvo_base::field("terminal", &AgentBackendCapabilities::terminal));
}

struct InitializeResult {
  std::string backend;  // "kelvo" for the built-in runtime
  std::string provider;
  std::string model;
  std::optional<std::string> cwd;  // null when the working folder is gone
  // Unset differs from a set value whose terminal is false: the first drops the key, the second
  // writes {"terminal":false} under it, and the two compare unequal.
  std::optional<AgentBackendCapabilities> backend_capabilities;
  friend bool operator==(const InitializeResult&, const InitializeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InitializeResult>) {
  using kelvo_base::field;
  using R = InitializeResult;
  // cwd has no skip_if_absent, unlike backendCapabilities, so an unset folder stays visible as
  // "cwd":null while unset capabilities leave no key at all.
  return kelvo_base::record<R>("InitializeResult", field("backend", &R::backend), field("provider", &R::provider),
                               field("model", &R::model), field("cwd", &R::cwd),
                               field("backendCapabilities", &R::backend_capabilities).skip_if_absent());
}

enum class RuntimeDrainStatus : std::uint8_t { Clean, DeadlineExceeded, PersistenceFailed };
constexpr auto json_enum(kelvo_base::JsonTag<RuntimeDrainStatus>) {
  using S = RuntimeDrainStatus;
  // These strings are the wire values, independent of the C++ names; an enumerator added to the
  // enum needs its own pair here.
  return kelvo_base::enum_names<S>("RuntimeDrainStatus", {{S::Clean, "clean"},
                                                         {S::DeadlineExceeded, "deadline_exceeded"},
                                                         {S::PersistenceFailed, "persistence_failed"}});
}

struct RuntimeDrainParams {
  // Unset and 0 are different values: an unset timeout leaves the key out, while 0 is written as
  // "timeoutMs":0.
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(const RuntimeDrainParams&, const RuntimeDrainParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RuntimeDrainParams>) {
  return kelvo_base::record<RuntimeDrainParams>(
      "RuntimeDrainParams", kelvo_base::field("timeoutMs", &RuntimeDrainParams::timeout_ms).skip_if_absent());
}

struct RuntimeDrainResult {
  // A default-constructed result already says Clean, so code that fills one in must set the status
  // itself for the other two outcomes.
  RuntimeDrainStatus status = RuntimeDrainStatus::Clean;
  std::vector<std::string> interrupted_turn_ids;
  std::vector<std::string> remaining_turn_ids;
  std::vector<std::string> quiesced_task_ids;
  std::vector<std::string> cancelled_task_ids;
  std::vector<std::string> stopped_process_ids;
  std::vector<std::string> remaining_process_ids;
  friend bool operator==(const RuntimeDrainResult&, const RuntimeDrainResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RuntimeDrainResult>) {
  using kelvo_base::field;
  using R = RuntimeDrainResult;
  // skip_if_empty drops an empty list on writing and with_default accepts the missing key on
  // reading, so the two belong together for a round trip. A clean drain that touched nothing is
  // written as just {"status":"clean"}; status has neither mark and is always present.
  return kelvo_base::record<R>(
      "RuntimeDrainResult", field("status", &R::status),
      field("interruptedTurnIds", &R::interrupted_turn_ids).skip_if_empty().with_default(),
      field("remainingTurnIds", &R::remaining_turn_ids).skip_if_empty().with_default(),
      field("quiescedTaskIds", &R::quiesced_task_ids).skip_if_empty().with_default(),
      field("cancelledTaskIds", &R::cancelled_task_ids).skip_if_empty().with_default(),
      field("stoppedProcessIds", &R::stopped_process_ids).skip_if_empty().with_default(),
      field("remainingProcessIds", &R::remaining_process_ids).skip_if_empty().with_default());
}

// An object without members; unknown keys are ignored.
struct LifecycleMetricsParams {
  friend bool operator==(const LifecycleMetricsParams&, const LifecycleMetricsParams&) = default;
};
inline kelvo_base::Json json_write(const LifecycleMetricsParams&) { return kelvo_base::Json::object(); }
inline std::string json_expecting(kelvo_base::JsonTag<LifecycleMetricsParams>) {
  return "struct LifecycleMetricsParams";
}
inline LifecycleMetricsParams json_read(kelvo_base::JsonTag<LifecycleMetricsParams>, const kelvo_base::Json& json) {
  // An array passes as well as an object, and the contents of both are ignored: {"a":1} and [1,2]
  // give the same empty value. Null, a string or a number ends in the type error. Writing the
  // value back always gives {}, even if it was read from an array.
  if (!json.is_object() && !json.is_array()) kelvo_base::throw_invalid_type(json, "struct LifecycleMetricsParams");
  return {};
}

struct LifecycleMetricsResult {
  kelvo_api::lifecycle::LifecycleMetricsSnapshot metrics;
  friend bool operator==(const LifecycleMetricsResult&, const LifecycleMetricsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<LifecycleMetricsResult>) {
  return kelvo_base::record<LifecycleMetricsResult>("LifecycleMetricsResult",
                                                    kelvo_base::field("metrics", &LifecycleMetricsResult::metrics));
}

// The identity under which a server serves as an agent node.
struct NodeIdentity {
  std::string node_id;
  std::string name;
  std::string fingerprint;
  std::optional<std::string> auth_mode;
  std::string protocol_version;
  std::optional<std::string> workspace;
  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<NodeIdentity>) {
  using kelvo_base::field;
  using N = NodeIdentity;
  // Only authMode and workspace may be missing from the output; an empty string in one of the
  // other members is still written, as "".
  return kelvo_base::record<N>("NodeIdentity", field("nodeId", &N::node_id), field("name", &N::name),
                               field("fingerprint", &N::fingerprint), field("authMode", &N::auth_mode).skip_if_absent(),
                               field("protocolVersion", &N::protocol_version),
                               field("workspace", &N::workspace).skip_if_absent());
}

struct NodeStatusResult {
  bool served = false;
  // Kept separately from served, and nothing here ties the two: with no identity the output is
  // {"served":false} or {"served":true}, without a node key.
  std::optional<NodeIdentity> node;
  friend bool operator==(const NodeStatusResult&, const NodeStatusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<NodeStatusResult>) {
  using kelvo_base::field;
  return kelvo_base::record<NodeStatusResult>("NodeStatusResult", field("served", &NodeStatusResult::served),
                                              field("node", &NodeStatusResult::node).skip_if_absent());
}

}  // namespace kelvo_protocol
