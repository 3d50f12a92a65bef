/*
 * Translates a loaded process manifest into the registry's manifest type and into proxy objects.
 * `manifest` and `install` both walk the `provides` list kept by the host, so the services
 * announced and those registered come from one source.
 */
#include "kelvo_ext_process_host/extension.hpp"

#include <type_traits>
#include <variant>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/semver.hpp"
#include "kelvo_ext_process_host/services.hpp"

namespace kelvo_ext_process_host {

namespace ext = kelvo_api::extension;

// The host must be owned by a `shared_ptr` from the start: its `request` calls `shared_from_this`,
// which throws without one.
ProcessHostExtension::ProcessHostExtension(LoadedProcessExtension loaded)
    : host_(std::make_shared<ProcessHost>(std::move(loaded))) {}

ext::ExtensionManifest ProcessHostExtension::manifest() const {
  const pe::ProcessExtensionManifest& declared = host_->loaded().manifest;
  ext::ExtensionManifest out;
  out.id = declared.id;
  out.name = declared.name;
  out.version = kelvo_api::semver::Version::try_parse(declared.version).value_or(kelvo_api::semver::Version{});
  out.api_version = declared.api_version;
  out.description = declared.description;
  for (const pe::ProcessProvidedService& service : declared.provides) {
    out.provides.push_back(pe::to_provided_service(service));
  }
  for (const std::string& capability : declared.required_capabilities) {
    // A declared capability is a bare name, so the request's second field stays empty.
    out.required_capabilities.push_back(kelvo_api::capabilities::CapabilityRequest{capability, std::nullopt});
  }
  return out;
}

void ProcessHostExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  for (const pe::ProcessProvidedService& service : host_->loaded().manifest.provides) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          // The branch is chosen at compile time per service type. Whatever is not named above the
          // final `else` is taken for a tool provider and must have `tools`, or the build fails.
          if constexpr (std::is_same_v<S, pe::service::InferenceEngine>) {
            builder.inference_engine(std::make_shared<ProcessInferenceEngine>(s.id, host_));
          } else if constexpr (std::is_same_v<S, pe::service::EventSink>) {
            builder.event_sink(std::make_shared<ProcessEventSink>(s.id, host_));
          } else if constexpr (std::is_same_v<S, pe::service::SubagentDispatcher>) {
            // The two `create` calls take the host first, the constructors take it last.
            builder.subagent_dispatcher(ProcessSubagentDispatcher::create(host_, s.id));
          } else if constexpr (std::is_same_v<S, pe::service::TaskExecutor>) {
            builder.task_executor(ProcessTaskExecutor::create(host_, s.id));
          } else {
            builder.tool_contributor(std::make_shared<ProcessToolContributor>(s.id, s.tools, host_));
          }
        },
        service);
  }
}

}  // namespace kelvo_ext_process_host
