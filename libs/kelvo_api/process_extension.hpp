// Process extensions: extensions that run as a child program and speak
// JSON-RPC with the host over standard input and output. This module holds
// what both sides agree on before any service is used: the configuration
// entry that says where the manifest is and how to start the child, the
// manifest the extension declares itself in, the event filter, and the
// "extension/initialize" handshake with its echo check and manifest
// checksum. The records that travel afterwards are in
// process_extension_protocol.hpp and process_extension_dispatch.hpp.
//
// The configuration entry and the manifest are TOML documents; their field
// tables here read the table's tree of values (as the TOML reader yields it,
// snake_case keys) through the shared JSON reader rules. The handshake
// records are camelCase JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/capabilities.hpp"
#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/packages.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::process_extension {

// The protocol version the host speaks and the extension API it offers.
inline constexpr std::string_view kProtocolVersion = "0.2.0";
inline constexpr std::string_view kHostApiVersion = "0.1.0";
inline constexpr std::uint64_t kDefaultStartupTimeoutMs = 10000;
// Ids of built-in extensions start so; a process extension may not take one.
inline constexpr std::string_view kReservedIdPrefix = "kelvo-ext-";

// Which runtime events are forwarded to the child: those whose kind starts
// with one of `kinds` (byte for byte; no character is special). No kinds:
// nothing is forwarded.
struct ProcessEventFilter {
  std::vector<std::string> kinds;

  bool matches(std::string_view kind) const noexcept;
  friend bool operator==(const ProcessEventFilter&, const ProcessEventFilter&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessEventFilter>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessEventFilter>("ProcessEventFilter",
                                                field("kinds", &ProcessEventFilter::kinds).with_default())
      .objects_only();
}

// One entry of the configuration's `process_extensions` list.
struct ProcessExtensionConfig {
  std::string id;
  bool enabled = true;    // false: skipped, nothing of it is loaded
  std::string manifest;   // absolute, or relative to the loader's base folder
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;  // also sent in the handshake ("." when none)
  std::map<std::string, std::string> env;  // the child's whole environment, besides PATH
  std::uint64_t startup_timeout_ms = kDefaultStartupTimeoutMs;
  ProcessEventFilter event_filter;

  friend bool operator==(const ProcessExtensionConfig&, const ProcessExtensionConfig&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessExtensionConfig>) {
  using kelvo_base::field;
  using C = ProcessExtensionConfig;
  return kelvo_base::record<C>("ProcessExtensionConfig", field("id", &C::id),
                               field("enabled", &C::enabled).with_default(), field("manifest", &C::manifest),
                               field("command", &C::command), field("args", &C::args).with_default(),
                               field("cwd", &C::cwd).skip_if_absent(), field("env", &C::env).with_default(),
                               field("startup_timeout_ms", &C::startup_timeout_ms).with_default(),
                               field("event_filter", &C::event_filter).with_default())
      .objects_only();
}

// The services a process extension declares. Internally tagged by "type":
// "inference_engine", "event_sink", "subagent_dispatcher", "task_executor",
// "tool_provider"; every key required.
namespace service {
struct InferenceEngine {
  std::string id;
  friend bool operator==(const InferenceEngine&, const InferenceEngine&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceEngine>) {
  using kelvo_base::field;
  return kelvo_base::record<InferenceEngine>("InferenceEngine", field("id", &InferenceEngine::id));
}
struct EventSink {
  std::string id;
  friend bool operator==(const EventSink&, const EventSink&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EventSink>) {
  using kelvo_base::field;
  return kelvo_base::record<EventSink>("EventSink", field("id", &EventSink::id));
}
struct SubagentDispatcher {
  std::string id;
  friend bool operator==(const SubagentDispatcher&, const SubagentDispatcher&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentDispatcher>) {
  using kelvo_base::field;
  return kelvo_base::record<SubagentDispatcher>("SubagentDispatcher", field("id", &SubagentDispatcher::id));
}
struct TaskExecutor {
  std::string id;
  friend bool operator==(const TaskExecutor&, const TaskExecutor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskExecutor>) {
  using kelvo_base::field;
  return kelvo_base::record<TaskExecutor>("TaskExecutor", field("id", &TaskExecutor::id));
}
struct ToolProvider {
  std::string id;
  std::vector<tools::ToolSpec> tools;
  friend bool operator==(const ToolProvider&, const ToolProvider&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolProvider>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolProvider>("ToolProvider", field("id", &ToolProvider::id),
                                          field("tools", &ToolProvider::tools));
}
using ProcessProvidedService = std::variant<InferenceEngine, EventSink, SubagentDispatcher, TaskExecutor, ToolProvider>;
constexpr auto json_variant(kelvo_base::JsonTag<ProcessProvidedService>) {
  return kelvo_base::internally_tagged<ProcessProvidedService>(
      "ProcessProvidedService", "type",
      {"inference_engine", "event_sink", "subagent_dispatcher", "task_executor", "tool_provider"});
}
}  // namespace service
using service::ProcessProvidedService;

// The service of the same kind name and id; a tool provider's tools are not
// carried over.
extension::ProvidedService to_provided_service(const ProcessProvidedService& service);
// "ToolProvider { id: \"t\", tools: [...] }", for diagnostics.
std::string describe_services(const std::vector<ProcessProvidedService>& services);

// The manifest file a process extension declares itself in.
struct ProcessExtensionManifest {
  std::string id;
  std::string name;
  std::string version;      // read as a semantic version by the host's general manifest
  std::string api_version;  // a requirement on the host's extension API
  std::optional<std::string> description;
  std::vector<ProcessProvidedService> provides;  // must not be empty
  std::vector<std::string> required_capabilities;
  std::optional<packages::PackageExtensionLaunch> launch;

  friend bool operator==(const ProcessExtensionManifest&, const ProcessExtensionManifest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessExtensionManifest>) {
  using kelvo_base::field;
  using M = ProcessExtensionManifest;
  return kelvo_base::record<M>("ProcessExtensionManifest", field("id", &M::id), field("name", &M::name),
                               field("version", &M::version), field("api_version", &M::api_version),
                               field("description", &M::description).skip_if_absent(),
                               field("provides", &M::provides),
                               field("required_capabilities", &M::required_capabilities).with_default(),
                               field("launch", &M::launch).skip_if_absent())
      .objects_only();
}

// The params of "extension/initialize". All seven keys are always written.
struct ProcessInitializeParams {
  std::string protocol_version{kProtocolVersion};
  std::string api_version{kHostApiVersion};
  std::string extension_id;
  std::string cwd;
  std::vector<std::string> granted_capabilities;
  kelvo_base::Json config = kelvo_base::JsonObject{};
  ProcessEventFilter event_filter;

  friend bool operator==(const ProcessInitializeParams&, const ProcessInitializeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessInitializeParams>) {
  using kelvo_base::field;
  using P = ProcessInitializeParams;
  return kelvo_base::record<P>("ProcessInitializeParams", field("protocolVersion", &P::protocol_version),
                               field("apiVersion", &P::api_version), field("extensionId", &P::extension_id),
                               field("cwd", &P::cwd), field("grantedCapabilities", &P::granted_capabilities),
                               field("config", &P::config), field("eventFilter", &P::event_filter));
}

// The handshake the host sends: the manifest's id, the entry's cwd (or "."),
// an empty config and the entry's event filter. Granted are only those of
// the manifest's requested capabilities whose status (the registry's, for
// this extension) is "granted", in request order: a child is never told it
// holds a capability that nobody granted.
ProcessInitializeParams initialize_params(const ProcessExtensionManifest& manifest,
                                          const ProcessExtensionConfig& config,
                                          const std::vector<capabilities::CapabilityStatus>& statuses);

// The child's reply to "extension/initialize"; every key required.
struct ProcessInitializeResult {
  std::string protocol_version;
  std::string extension_id;
  std::vector<ProcessProvidedService> services;
  std::string manifest_checksum;

  friend bool operator==(const ProcessInitializeResult&, const ProcessInitializeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessInitializeResult>) {
  using kelvo_base::field;
  using R = ProcessInitializeResult;
  return kelvo_base::record<R>("ProcessInitializeResult", field("protocolVersion", &R::protocol_version),
                               field("extensionId", &R::extension_id), field("services", &R::services),
                               field("manifestChecksum", &R::manifest_checksum));
}

// A manifest whose id starts with the prefix of the built-in extensions
// (compared after trimming, in any ASCII case). Its own type, so that the
// host can skip such an entry with a warning and still start.
class ReservedProcessExtensionId : public kelvo_base::Error {
 public:
  using kelvo_base::Error::Error;
};

// Checks a parsed manifest: a non-blank id that is not reserved, at least
// one service, an api_version that parses as a requirement (build metadata
// is refused here) and accepts 0.1.0, and tool providers with tools whose
// names are non-blank and unique within the provider and whose parameters
// are a JSON schema object. Throws kelvo_base::Error (ReservedProcessExtensionId
// for a reserved id) with the first failure.
void validate_manifest(const ProcessExtensionManifest& manifest);

// Checks the child's reply against the manifest and the manifest file's text
// as the host read it: protocol version, extension id, services (same
// order, tools compared by name, description and parameters) and checksum.
// Throws kelvo_base::Error with the first failure.
void validate_initialize_echo(const ProcessExtensionManifest& manifest, std::string_view manifest_text,
                              const ProcessInitializeResult& result);

// 64-bit FNV-1a over the text's bytes as read, as 16 lower-case hex digits.
std::string manifest_checksum(std::string_view manifest_text);

}  // namespace kelvo_api::process_extension
