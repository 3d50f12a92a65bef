// The extension registry: the one way by which the runtime, the app server
// and the command line reach services. It is assembled once at start-up by
// an ExtensionRegistryBuilder (extensions installed one after another, each
// registering its services; the host may register services directly), then
// `build` validates the whole and freezes it into an ExtensionRegistry that
// is never changed again and is shared read-only by all its users.
//
//   ExtensionRegistryBuilder builder;
//   builder.install(EchoToolsExtension{});
//   builder.grant_capability("kelvo-ext-mcp", "network.mcp");
//   builder.install(*mcp_extension);
//   std::shared_ptr<const ExtensionRegistry> registry = std::move(builder).build();
//   auto backend = registry->agent_backend("codex");  // null when absent
//
// Services are told apart by kind and id (the id each reports through its
// first operation, compared byte for byte); lists keep registration order.
// Failures are kelvo_base::Error values with one line of text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/capabilities.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/tui_status.hpp"

namespace kelvo_api::backend {
class AgentBackend;
}  // namespace kelvo_api::backend
namespace kelvo_api::inference_engine {
class InferenceEngine;
}  // namespace kelvo_api::inference_engine
namespace kelvo_api::inference_routing {
class InferenceRouter;
}  // namespace kelvo_api::inference_routing
namespace kelvo_api::context {
class ContextProvider;
class ContextPlanner;
class PolicyContributor;
}  // namespace kelvo_api::context
namespace kelvo_api::thread {
class ThreadStoreFactory;
}  // namespace kelvo_api::thread
namespace kelvo_api::memory {
class MemoryStoreFactory;
}  // namespace kelvo_api::memory
namespace kelvo_api::knowledge {
class KnowledgeStore;
}  // namespace kelvo_api::knowledge
namespace kelvo_api::embeddings {
class EmbeddingProvider;
}  // namespace kelvo_api::embeddings
namespace kelvo_api::media {
class MediaGeneratorProvider;
}  // namespace kelvo_api::media
namespace kelvo_api::tools {
class ToolContributor;
class ToolRegistry;
}  // namespace kelvo_api::tools
namespace kelvo_api::subagents::dispatcher {
class SubagentDispatcher;
}  // namespace kelvo_api::subagents::dispatcher
namespace kelvo_api::forks {
class ForkProvider;
}  // namespace kelvo_api::forks
namespace kelvo_api::tasks {
class TaskExecutor;
}  // namespace kelvo_api::tasks
namespace kelvo_api::notifications {
class NotificationSink;
}  // namespace kelvo_api::notifications
namespace kelvo_api::speech {
class SpeechTranscriber;
class SpeechSynthesizer;
}  // namespace kelvo_api::speech
namespace kelvo_api::version_control {
class VcsProvider;
class RegistryVcsProviderResolver;
}  // namespace kelvo_api::version_control
namespace kelvo_api::remote_runner {
class RemoteRunnerProvider;
}  // namespace kelvo_api::remote_runner
namespace kelvo_api::review {
class ReviewPublisher;
}  // namespace kelvo_api::review

namespace kelvo_api::extension {

class CheckpointStore;
class InteractiveRegionHandler;
class CodeIndexProvider;

// The extension API version that manifests' api_version requirements are
// tested against.
inline constexpr std::string_view kSupportedExtensionApiVersion = "0.1.0";

// One list per service kind, in the order of ServiceKind, each in
// registration order. Status segments and palette sources are records held
// by value; every other entry is a shared handle.
struct ServiceLists {
  std::vector<std::shared_ptr<backend::AgentBackend>> agent_backends;
  std::vector<std::shared_ptr<inference_engine::InferenceEngine>> inference_engines;
  std::vector<std::shared_ptr<inference_routing::InferenceRouter>> inference_routers;
  std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
  std::vector<std::shared_ptr<context::ContextPlanner>> context_planners;
  std::vector<std::shared_ptr<thread::ThreadStoreFactory>> thread_store_factories;
  std::vector<std::shared_ptr<CheckpointStore>> checkpoint_stores;  // nothing registers one
  std::vector<std::shared_ptr<memory::MemoryStoreFactory>> memory_stores;
  std::vector<std::shared_ptr<knowledge::KnowledgeStore>> knowledge_stores;
  std::vector<std::shared_ptr<embeddings::EmbeddingProvider>> embedding_providers;
  std::vector<std::shared_ptr<media::MediaGeneratorProvider>> media_generator_providers;
  std::vector<std::shared_ptr<tools::ToolContributor>> tool_contributors;
  std::vector<std::shared_ptr<subagents::dispatcher::SubagentDispatcher>> subagent_dispatchers;
  std::vector<std::shared_ptr<context::PolicyContributor>> policy_contributors;
  std::vector<std::shared_ptr<EventSink>> event_sinks;
  std::vector<std::shared_ptr<forks::ForkProvider>> fork_providers;
  std::vector<std::shared_ptr<tasks::TaskExecutor>> task_executors;
  std::vector<std::shared_ptr<notifications::NotificationSink>> notification_sinks;
  std::vector<std::shared_ptr<InteractiveRegionHandler>> interactive_region_handlers;  // nothing registers one
  std::vector<std::shared_ptr<speech::SpeechTranscriber>> speech_transcribers;
  std::vector<std::shared_ptr<speech::SpeechSynthesizer>> speech_synthesizers;
  std::vector<std::shared_ptr<version_control::VcsProvider>> version_control_providers;
  std::vector<std::shared_ptr<remote_runner::RemoteRunnerProvider>> remote_runner_providers;
  std::vector<tui_status::StatusSegment> status_segments;
  std::vector<tui_status::PaletteSourceDescriptor> palette_sources;
  std::vector<std::shared_ptr<CodeIndexProvider>> code_index_providers;  // nothing registers one
  std::vector<std::shared_ptr<review::ReviewPublisher>> review_publishers;
};

// Extension id -> the capability ids granted to it.
using CapabilityGrants = std::map<std::string, std::set<std::string>, std::less<>>;
// Extension id -> one status per requested capability, in request order.
using CapabilityStatuses = std::map<std::string, std::vector<capabilities::CapabilityStatus>, std::less<>>;
// Service -> the number of registered entries that carry it.
using ServiceCounts = std::map<ProvidedService, std::uint64_t>;

class ExtensionRegistry;

// Belongs to the one caller that assembles it; no locking.
class ExtensionRegistryBuilder {
 public:
  // Register operations: each appends its entry at the end of its kind's
  // list and checks nothing else (install and build do the checking). A
  // null handle is a programming error: std::invalid_argument.
  void agent_backend(std::shared_ptr<backend::AgentBackend> backend);
  void inference_engine(std::shared_ptr<inference_engine::InferenceEngine> engine);
  void inference_router(std::shared_ptr<inference_routing::InferenceRouter> router);
  void context_provider(std::shared_ptr<context::ContextProvider> provider);
  void context_planner(std::shared_ptr<context::ContextPlanner> planner);
  void thread_store_factory(std::shared_ptr<thread::ThreadStoreFactory> factory);
  void memory_store(std::shared_ptr<memory::MemoryStoreFactory> factory);
  void knowledge_store(std::shared_ptr<knowledge::KnowledgeStore> store);
  void embedding_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider);
  void speech_transcriber(std::shared_ptr<speech::SpeechTranscriber> transcriber);
  void speech_synthesizer(std::shared_ptr<speech::SpeechSynthesizer> synthesizer);
  void media_generator_provider(std::shared_ptr<media::MediaGeneratorProvider> provider);
  void tool_contributor(std::shared_ptr<tools::ToolContributor> contributor);
  void subagent_dispatcher(std::shared_ptr<subagents::dispatcher::SubagentDispatcher> dispatcher);
  void policy_contributor(std::shared_ptr<context::PolicyContributor> contributor);
  void event_sink(std::shared_ptr<EventSink> sink);
  void fork_provider(std::shared_ptr<forks::ForkProvider> provider);
  void task_executor(std::shared_ptr<tasks::TaskExecutor> executor);
  void notification_sink(std::shared_ptr<notifications::NotificationSink> sink);
  void version_control_provider(std::shared_ptr<version_control::VcsProvider> provider);
  void remote_runner_provider(std::shared_ptr<remote_runner::RemoteRunnerProvider> provider);
  void status_segment(tui_status::StatusSegment segment);
  void palette_source(tui_status::PaletteSourceDescriptor source);
  void review_publisher(std::shared_ptr<review::ReviewPublisher> publisher);

  // Adds the capability to the extension's grant set. Nothing is checked:
  // the extension need not be installed yet nor request the capability.
  void grant_capability(std::string extension_id, std::string capability_id);

  // Installs one extension: asks for its manifest once, refuses an id that
  // is installed already ("extension {id} is already installed"), lets the
  // extension register its services (its error comes through unchanged),
  // then refuses the first service, in service order, whose count grew but
  // that the manifest does not declare ("extension {id} installed undeclared
  // service {label}; declare it in the manifest provides list"), and records
  // the manifest. There is no rollback: a failed install leaves whatever the
  // extension registered, and its manifest unrecorded.
  void install(const KelvoExtension& extension);
  // The same for a shared handle (null: std::invalid_argument).
  void install(const std::shared_ptr<const KelvoExtension>& extension);

  // Validates the manifests, the registered services against them, the
  // tools the contributors offer (a dry run into a scratch tool registry)
  // and the capabilities, then freezes everything into the registry. The
  // builder is consumed whatever happens; only the registry or the first
  // error comes out.
  std::shared_ptr<const ExtensionRegistry> build() &&;

  const std::vector<ExtensionManifest>& manifests() const noexcept { return manifests_; }
  const ServiceLists& services() const noexcept { return services_; }
  const CapabilityGrants& capability_grants() const noexcept { return grants_; }

 private:
  std::vector<ExtensionManifest> manifests_;
  ServiceLists services_;
  CapabilityGrants grants_;
};

// Immutable once built; share it freely between tasks and threads. The
// services behind its handles must themselves be thread-safe, and every
// handle it gives out keeps its service alive on its own.
class ExtensionRegistry {
 public:
  const std::vector<ExtensionManifest>& manifests() const noexcept { return manifests_; }
  const ServiceLists& services() const noexcept { return services_; }
  const CapabilityStatuses& capability_statuses() const noexcept { return statuses_; }

  // Exact-id lookups (byte for byte, no trimming or case folding): a new
  // handle to the first entry of the kind whose id equals `id`, or null.
  std::shared_ptr<backend::AgentBackend> agent_backend(std::string_view id) const;
  std::shared_ptr<inference_engine::InferenceEngine> inference_engine(std::string_view id) const;
  std::shared_ptr<inference_routing::InferenceRouter> inference_router(std::string_view id) const;
  std::shared_ptr<forks::ForkProvider> fork_provider(std::string_view id) const;
  std::shared_ptr<review::ReviewPublisher> review_publisher(std::string_view id) const;
  std::shared_ptr<speech::SpeechTranscriber> speech_transcriber(std::string_view id) const;
  std::shared_ptr<speech::SpeechSynthesizer> speech_synthesizer(std::string_view id) const;

  // A resolver over new handles to every version-control provider, in
  // registration order.
  version_control::RegistryVcsProviderResolver version_control_resolver() const;

  // The tools every contributor registered while `build` checked their
  // names, handed to the first caller only (later callers, and a registry
  // whose tools were taken, get null and contribute anew). Spares a runtime
  // built from this registry a second round of building every tool.
  std::unique_ptr<tools::ToolRegistry> take_contributed_tools() const;

  ~ExtensionRegistry();
  ExtensionRegistry(const ExtensionRegistry&) = delete;
  ExtensionRegistry& operator=(const ExtensionRegistry&) = delete;

 private:
  friend class ExtensionRegistryBuilder;
  ExtensionRegistry(std::vector<ExtensionManifest> manifests, ServiceLists services, CapabilityStatuses statuses,
                    std::unique_ptr<tools::ToolRegistry> contributed_tools);

  std::vector<ExtensionManifest> manifests_;
  ServiceLists services_;
  CapabilityStatuses statuses_;
  mutable std::mutex contributed_tools_mutex_;
  mutable std::unique_ptr<tools::ToolRegistry> contributed_tools_;
};

// ---------------------------------------------------------------------------
// Validation, in the order `build` runs it. Each throws kelvo_base::Error at
// its first failure and changes nothing.

// One service per registered entry: the lists in ServiceKind order, each in
// registration order, with the id the entry reports. Asks every entry for
// its id (or descriptor), so those must be cheap and free of side effects.
std::vector<ProvidedService> actual_services(const ExtensionRegistryBuilder& builder);
ServiceCounts service_counts(const ExtensionRegistryBuilder& builder);

// Per manifest, in install order: a blank id; an id seen before; an
// api_version that does not read as a requirement (nor as a version, then
// taken as "=" that version) or that does not accept 0.1.0; a service
// declared before, by this manifest or an earlier one.
void validate_manifests(const std::vector<ExtensionManifest>& manifests);
// Every declared service registered (in service order), and no service
// registered twice (in enumeration order).
void validate_actual_services(const ExtensionRegistryBuilder& builder);
// One status per request, "granted" when the grants hold exactly that id
// under the manifest's id, else "requested"; a capability requested twice by
// one manifest fails. Every manifest gets an entry.
CapabilityStatuses validate_capabilities(const std::vector<ExtensionManifest>& manifests,
                                         const CapabilityGrants& grants);

}  // namespace kelvo_api::extension
