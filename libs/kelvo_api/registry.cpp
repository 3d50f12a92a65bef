/*
 * Collects the services that extensions register and, once they prove consistent, turns them into
 * an immutable registry looked up by id. Each service is identified by its kind plus its own id,
 * and one walk over the service lists feeds both the install check and the build checks. install()
 * lets an extension append to the builder's lists, then refuses any addition its manifest does not
 * declare. build() empties the builder, checks manifests, services, tool names and capabilities in
 * that order, and moves the result into the registry. Except for the contributed tools, which are
 * handed out once under a mutex, lookups only read.
 */
#include "kelvo_api/registry.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/context.hpp"
#include "kelvo_api/embeddings.hpp"
#include "kelvo_api/extension_services.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/knowledge_store.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_api/memory_store.hpp"
#include "kelvo_api/notifications.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_api/semver.hpp"
#include "kelvo_api/speech.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::extension {
namespace {

using capabilities::CapabilityDecision;
using capabilities::CapabilityStatus;

// The id each kind of entry identifies itself by: its first operation.
std::string entry_id(const backend::AgentBackend& s) { return std::string(s.id()); }
std::string entry_id(const inference_engine::InferenceEngine& s) { return s.id(); }
std::string entry_id(const inference_routing::InferenceRouter& s) { return s.id(); }
std::string entry_id(const context::ContextProvider& s) { return s.id(); }
std::string entry_id(const context::ContextPlanner& s) { return s.id(); }
std::string entry_id(const thread::ThreadStoreFactory& s) { return s.id(); }
std::string entry_id(const CheckpointStore& s) { return s.id(); }
std::string entry_id(const memory::MemoryStoreFactory& s) { return s.id(); }
std::string entry_id(const knowledge::KnowledgeStore& s) { return s.id(); }
// Some kinds carry their id in a descriptor, under provider_id() or in a plain field; these
// overloads hide the difference so that the generic code below can treat every list alike.
std::string entry_id(const embeddings::EmbeddingProvider& s) { return s.descriptor().id; }
std::string entry_id(const media::MediaGeneratorProvider& s) { return std::string(s.provider_id()); }
std::string entry_id(const tools::ToolContributor& s) { return s.id(); }
std::string entry_id(const subagents::dispatcher::SubagentDispatcher& s) { return s.id(); }
std::string entry_id(const context::PolicyContributor& s) { return s.id(); }
std::string entry_id(const EventSink& s) { return s.id(); }
std::string entry_id(const forks::ForkProvider& s) { return s.descriptor().id; }
std::string entry_id(const tasks::TaskExecutor& s) { return s.id(); }
std::string entry_id(const notifications::NotificationSink& s) { return s.id(); }
std::string entry_id(const InteractiveRegionHandler& s) { return s.id(); }
std::string entry_id(const speech::SpeechTranscriber& s) { return s.provider_id(); }
std::string entry_id(const speech::SpeechSynthesizer& s) { return s.provider_id(); }
std::string entry_id(const version_control::VcsProvider& s) { return std::string(s.id()); }
std::string entry_id(const remote_runner::RemoteRunnerProvider& s) { return std::string(s.id()); }
std::string entry_id(const tui_status::StatusSegment& s) { return s.id; }
std::string entry_id(const tui_status::PaletteSourceDescriptor& s) { return s.id; }
std::string entry_id(const CodeIndexProvider& s) { return s.id(); }
std::string entry_id(const review::ReviewPublisher& s) { return s.descriptor().id; }

// Lets handle lists and value lists (status segments, palette sources) go through the same generic
// lambdas. The overload for a new kind has to stand above this template: its type may live in
// another namespace, where argument-dependent lookup would not find a function declared here
// later.
template <class T>
std::string entry_id(const std::shared_ptr<T>& s) {
  // Dereferences without a check; append() is what keeps null handles out of the lists.
  return entry_id(*s);
}

// Calls fn(kind, list) for every list, in ServiceKind order.
template <class Fn>
void for_each_list(const ServiceLists& l, Fn&& fn) {
  using K = ServiceKind;
  // The lists have different element types, so `fn` must be a generic callable. The order matters
  // beyond this function: install() walks the lists twice and pairs the two walks by position. A
  // list missing here would escape the undeclared and duplicate checks.
  fn(K::AgentBackend, l.agent_backends);
  fn(K::InferenceEngine, l.inference_engines);
  fn(K::InferenceRouter, l.inference_routers);
  fn(K::ContextProvider, l.context_providers);
  fn(K::ContextPlanner, l.context_planners);
  fn(K::ThreadStore, l.thread_store_factories);
  fn(K::CheckpointStore, l.checkpoint_stores);
  fn(K::MemoryStore, l.memory_stores);
  fn(K::KnowledgeStore, l.knowledge_stores);
  fn(K::EmbeddingProvider, l.embedding_providers);
  fn(K::MediaGenerator, l.media_generator_providers);
  fn(K::ToolProvider, l.tool_contributors);
  fn(K::SubagentDispatcher, l.subagent_dispatchers);
  fn(K::PolicyContributor, l.policy_contributors);
  fn(K::EventSink, l.event_sinks);
  fn(K::ForkProvider, l.fork_providers);
  fn(K::TaskExecutor, l.task_executors);
  fn(K::NotificationSink, l.notification_sinks);
  fn(K::InteractiveRegionHandler, l.interactive_region_handlers);
  fn(K::SpeechTranscriber, l.speech_transcribers);
  fn(K::SpeechSynthesizer, l.speech_synthesizers);
  fn(K::VersionControlProvider, l.version_control_providers);
  fn(K::RemoteRunnerProvider, l.remote_runner_providers);
  fn(K::StatusSegment, l.status_segments);
  fn(K::PaletteSource, l.palette_sources);
  fn(K::CodeIndexProvider, l.code_index_providers);
  fn(K::ReviewPublisher, l.review_publishers);
}

// Shared by the builder methods that take a handle. Only null is refused; a repeated id is
// accepted here and found by validate_actual_services() at build time. `what` only fills in the
// message.
template <class T>
void append(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> entry, const char* what) {
  // Throws std::invalid_argument, unlike the manifest and service checks, which report through
  // fail(). Refusing before the push leaves the list unchanged.
  if (!entry) throw std::invalid_argument(std::string("null ") + what + " handle registered");
  list.push_back(std::move(entry));
}

// Linear scan with an exact, case-sensitive comparison that returns the first match, or null when
// there is none. build() has already refused two entries of one kind with the same id, so in a
// registry it produced the first match is the only one.
template <class T>
std::shared_ptr<T> find_by_id(const std::vector<std::shared_ptr<T>>& list, std::string_view id) {
  for (const auto& entry : list) {
    if (entry_id(*entry) == id) return entry;
  }
  return nullptr;
}

[[noreturn]] void fail(std::string message) { throw kelvo_base::Error(std::move(message)); }

// The manifest's api_version as a requirement. A text that is no
// requirement but a version (one with build metadata, say) means exactly
// that version; anything else fails with the requirement reader's message.
semver::VersionReq api_requirement(const std::string& api_version) {
  // Tried first because a text that reads as a requirement keeps its range meaning; only a text
  // that fails here is considered as a single version.
  if (auto req = semver::VersionReq::try_parse(api_version)) return *req;
  if (auto version = semver::Version::try_parse(api_version)) {
    // The comparator is given no build metadata, so a text read as version 1.2.3 with build
    // metadata "abc" becomes a requirement for exactly 1.2.3. The pre-release part is kept and
    // does count.
    semver::Comparator exact{semver::Op::Exact, version->major, version->minor, version->patch, version->pre};
    return semver::VersionReq{{std::move(exact)}};
  }
  // Parses a second time just to obtain the error text, since try_parse reports failure without a
  // reason. The SemverError is rethrown as a kelvo_base::Error, the type the other validation
  // failures use.
  try {
    semver::VersionReq::parse(api_version);
  } catch (const semver::SemverError& e) {
    fail(e.what());
  }
  // Reached only if parse() accepts what try_parse() refused. It also guarantees that no path
  // leaves the function without a result.
  fail("invalid version requirement");
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder

void ExtensionRegistryBuilder::agent_backend(std::shared_ptr<backend::AgentBackend> backend) {
  append(services_.agent_backends, std::move(backend), "agent backend");
}
void ExtensionRegistryBuilder::inference_engine(std::shared_ptr<inference_engine::InferenceEngine> engine) {
  append(services_.inference_engines, std::move(engine), "inference engine");
}
void ExtensionRegistryBuilder::inference_router(std::shared_ptr<inference_routing::InferenceRouter> router) {
  append(services_.inference_routers, std::move(router), "inference router");
}
void ExtensionRegistryBuilder::context_provider(std::shared_ptr<context::ContextProvider> provider) {
  append(services_.context_providers, std::move(provider), "context provider");
}
void ExtensionRegistryBuilder::context_planner(std::shared_ptr<context::ContextPlanner> planner) {
  append(services_.context_planners, std::move(planner), "context planner");
}
void ExtensionRegistryBuilder::thread_store_factory(std::shared_ptr<thread::ThreadStoreFactory> factory) {
  append(services_.thread_store_factories, std::move(factory), "thread store factory");
}
// The list holds factories, so the id that a manifest must declare is the factory's.
void ExtensionRegistryBuilder::memory_store(std::shared_ptr<memory::MemoryStoreFactory> factory) {
  append(services_.memory_stores, std::move(factory), "memory store");
}
void ExtensionRegistryBuilder::knowledge_store(std::shared_ptr<knowledge::KnowledgeStore> store) {
  append(services_.knowledge_stores, std::move(store), "knowledge store");
}
void ExtensionRegistryBuilder::embedding_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider) {
  append(services_.embedding_providers, std::move(provider), "embedding provider");
}
void ExtensionRegistryBuilder::speech_transcriber(std::shared_ptr<speech::SpeechTranscriber> transcriber) {
  append(services_.speech_transcribers, std::move(transcriber), "speech transcriber");
}
void ExtensionRegistryBuilder::speech_synthesizer(std::shared_ptr<speech::SpeechSynthesizer> synthesizer) {
  append(services_.speech_synthesizers, std::move(synthesizer), "speech synthesizer");
}
void ExtensionRegistryBuilder::media_generator_provider(std::shared_ptr<media::MediaGeneratorProvider> provider) {
  append(services_.media_generator_providers, std::move(provider), "media generator provider");
}
void ExtensionRegistryBuilder::tool_contributor(std::shared_ptr<tools::ToolContributor> contributor) {
  append(services_.tool_contributors, std::move(contributor), "tool contributor");
}
void ExtensionRegistryBuilder::subagent_dispatcher(
    std::shared_ptr<subagents::dispatcher::SubagentDispatcher> dispatcher) {
  append(services_.subagent_dispatchers, std::move(dispatcher), "subagent dispatcher");
}
void ExtensionRegistryBuilder::policy_contributor(std::shared_ptr<context::PolicyContributor> contributor) {
  append(services_.policy_contributors, std::move(contributor), "policy contributor");
}
void ExtensionRegistryBuilder::event_sink(std::shared_ptr<EventSink> sink) {
  append(services_.event_sinks, std::move(sink), "event sink");
}
void ExtensionRegistryBuilder::fork_provider(std::shared_ptr<forks::ForkProvider> provider) {
  append(services_.fork_providers, std::move(provider), "fork provider");
}
void ExtensionRegistryBuilder::task_executor(std::shared_ptr<tasks::TaskExecutor> executor) {
  append(services_.task_executors, std::move(executor), "task executor");
}
void ExtensionRegistryBuilder::notification_sink(std::shared_ptr<notifications::NotificationSink> sink) {
  append(services_.notification_sinks, std::move(sink), "notification sink");
}
void ExtensionRegistryBuilder::version_control_provider(std::shared_ptr<version_control::VcsProvider> provider) {
  append(services_.version_control_providers, std::move(provider), "version control provider");
}
void ExtensionRegistryBuilder::remote_runner_provider(
    std::shared_ptr<remote_runner::RemoteRunnerProvider> provider) {
  append(services_.remote_runner_providers, std::move(provider), "remote runner provider");
}
// Segments and palette sources are stored by value, so there is no handle to check for null and
// append() is not used.
void ExtensionRegistryBuilder::status_segment(tui_status::StatusSegment segment) {
  services_.status_segments.push_back(std::move(segment));
}
void ExtensionRegistryBuilder::palette_source(tui_status::PaletteSourceDescriptor source) {
  services_.palette_sources.push_back(std::move(source));
}
void ExtensionRegistryBuilder::review_publisher(std::shared_ptr<review::ReviewPublisher> publisher) {
  append(services_.review_publishers, std::move(publisher), "review publisher");
}

// Nothing is checked against the installed extensions, so a grant may come before or after the
// install it concerns. Grants are read only in build(), which looks them up by manifest id; one
// for an unknown extension or an unrequested capability has no effect there.
void ExtensionRegistryBuilder::grant_capability(std::string extension_id, std::string capability_id) {
  grants_[std::move(extension_id)].insert(std::move(capability_id));
}

// Runs the extension's own install and accepts the result only if every service it added is in its
// manifest. The opposite case, a declared service that was never added, is left to build().
void ExtensionRegistryBuilder::install(const KelvoExtension& extension) {
  ExtensionManifest manifest = extension.manifest();
  // Checked before the extension runs, so a second install under the same id fails without adding
  // any services.
  for (const ExtensionManifest& installed : manifests_) {
    if (installed.id == manifest.id) fail("extension " + manifest.id + " is already installed");
  }
  // An extension's services are the entries its install appended to the
  // lists (they only grow): checking those alone keeps forty installs from
  // each listing every service installed before them.
  std::vector<std::size_t> before;
  // One size per list, in walk order. If a list held 3 entries before, the check below starts at
  // index 3 and sees only what this install added.
  for_each_list(services_, [&](ServiceKind, const auto& list) { before.push_back(list.size()); });
  extension.install(*this);
  // A service listed twice in the manifest collapses to one here; validate_manifests() refuses the
  // repetition at build time.
  std::set<ProvidedService> declared(manifest.provides.begin(), manifest.provides.end());
  // The first undeclared one in service order is named.
  std::optional<ProvidedService> undeclared;
  // Position in `before`, kept in step with the walk. It must advance for every list, including
  // those that gained nothing, or later lists would be compared with the wrong starting size.
  std::size_t index = 0;
  for_each_list(services_, [&](ServiceKind kind, const auto& list) {
    for (std::size_t i = before[index]; i < list.size(); ++i) {
      ProvidedService service{kind, entry_id(list[i])};
      // Keeps the smallest undeclared service rather than the first one met, so the message does
      // not depend on the order in which the extension registered its services.
      if (!declared.contains(service) && (!undeclared || service < *undeclared)) undeclared = std::move(service);
    }
    ++index;
  });
  if (undeclared) {
    fail("extension " + manifest.id + " installed undeclared service " + service_label(*undeclared) +
         "; declare it in the manifest provides list");
  }
  // Recorded last, so a manifest gets into the list only when its install returned normally and
  // passed the check.
  manifests_.push_back(std::move(manifest));
}

// The handle is not stored: the builder keeps only the manifest copy and whatever the extension
// registered.
void ExtensionRegistryBuilder::install(const std::shared_ptr<const KelvoExtension>& extension) {
  if (!extension) throw std::invalid_argument("null extension handle installed");
  install(*extension);
}

// Callable only on an rvalue, as in `std::move(builder).build()`. The builder is left empty
// whether the build succeeds or throws.
std::shared_ptr<const ExtensionRegistry> ExtensionRegistryBuilder::build() && {
  // Taken apart first, so that a failed build drops everything it held.
  ExtensionRegistryBuilder self = std::move(*this);
  *this = ExtensionRegistryBuilder{};
  // Must come first: it establishes that extension ids are unique, which the per-extension map
  // made by validate_capabilities() relies on.
  validate_manifests(self.manifests_);
  validate_actual_services(self);
  // Two contributors offering one tool name are refused here, with the
  // tool registry's own message. The tools so built are kept for the first
  // runtime rather than built again.
  auto contributed = std::make_unique<tools::ToolRegistry>();
  // Contributors run only after the manifest and service checks have passed, and before the
  // services are moved into the registry below.
  for (const auto& contributor : self.services_.tool_contributors) contributor->contribute(*contributed);
  CapabilityStatuses statuses = validate_capabilities(self.manifests_, self.grants_);
  return std::shared_ptr<const ExtensionRegistry>(new ExtensionRegistry(
      std::move(self.manifests_), std::move(self.services_), std::move(statuses), std::move(contributed)));
}

// ---------------------------------------------------------------------------
// Registry

ExtensionRegistry::ExtensionRegistry(std::vector<ExtensionManifest> manifests, ServiceLists services,
                                     CapabilityStatuses statuses,
                                     std::unique_ptr<tools::ToolRegistry> contributed_tools)
    : manifests_(std::move(manifests)),
      services_(std::move(services)),
      statuses_(std::move(statuses)),
      contributed_tools_(std::move(contributed_tools)) {}

// Defined where ToolRegistry is a complete type, as deleting it through contributed_tools_
// requires.
ExtensionRegistry::~ExtensionRegistry() = default;

// Hands over the tools collected by build() to the first caller. The move leaves the member null,
// so each later call returns null and the caller has to build its own set.
std::unique_ptr<tools::ToolRegistry> ExtensionRegistry::take_contributed_tools() const {
  // The method is const and may be called on a shared registry from several threads; the lock
  // makes sure only one of them receives the tools. The return value is built before the lock is
  // released.
  std::lock_guard lock(contributed_tools_mutex_);
  return std::move(contributed_tools_);
}

// This and the lookups below return a shared handle, so the service stays alive even if the
// registry is destroyed, and null when the id is unknown.
std::shared_ptr<backend::AgentBackend> ExtensionRegistry::agent_backend(std::string_view id) const {
  return find_by_id(services_.agent_backends, id);
}
std::shared_ptr<inference_engine::InferenceEngine> ExtensionRegistry::inference_engine(std::string_view id) const {
  return find_by_id(services_.inference_engines, id);
}
std::shared_ptr<inference_routing::InferenceRouter> ExtensionRegistry::inference_router(std::string_view id) const {
  return find_by_id(services_.inference_routers, id);
}
std::shared_ptr<forks::ForkProvider> ExtensionRegistry::fork_provider(std::string_view id) const {
  return find_by_id(services_.fork_providers, id);
}
std::shared_ptr<review::ReviewPublisher> ExtensionRegistry::review_publisher(std::string_view id) const {
  return find_by_id(services_.review_publishers, id);
}
std::shared_ptr<speech::SpeechTranscriber> ExtensionRegistry::speech_transcriber(std::string_view id) const {
  return find_by_id(services_.speech_transcribers, id);
}
std::shared_ptr<speech::SpeechSynthesizer> ExtensionRegistry::speech_synthesizer(std::string_view id) const {
  return find_by_id(services_.speech_synthesizers, id);
}

version_control::RegistryVcsProviderResolver ExtensionRegistry::version_control_resolver() const {
  // The range constructor converts each handle to a pointer to const while keeping registration
  // order. The resolver gets its own vector and shares ownership of the providers.
  std::vector<std::shared_ptr<const version_control::VcsProvider>> providers(
      services_.version_control_providers.begin(), services_.version_control_providers.end());
  return version_control::RegistryVcsProviderResolver(std::move(providers));
}

// ---------------------------------------------------------------------------
// Validation

std::vector<ProvidedService> actual_services(const ExtensionRegistryBuilder& builder) {
  // Yields one element per registered entry, duplicates included, grouped by kind and then in
  // registration order. validate_actual_services() needs the duplicates to be able to report them.
  std::vector<ProvidedService> out;
  for_each_list(builder.services(), [&](ServiceKind kind, const auto& list) {
    for (const auto& entry : list) out.push_back(ProvidedService{kind, entry_id(entry)});
  });
  return out;
}

// Counts duplicates instead of refusing them: two event sinks with the id "log" give a count of 2.
// Moving out of the elements is fine because the vector is a temporary used only by this loop.
ServiceCounts service_counts(const ExtensionRegistryBuilder& builder) {
  ServiceCounts counts;
  for (ProvidedService& service : actual_services(builder)) ++counts[std::move(service)];
  return counts;
}

// Checks the manifests against each other and against the supported API version, stopping at the
// first problem. It does not look at what was installed.
void validate_manifests(const std::vector<ExtensionManifest>& manifests) {
  // Parsed once, on the first call, and reused afterwards.
  static const semver::Version supported = semver::Version::parse(kSupportedExtensionApiVersion);
  // These views point into `manifests`, which does not change while the function runs.
  std::set<std::string_view> ids;
  std::map<ProvidedService, std::string_view> declared_by;
  for (const ExtensionManifest& m : manifests) {
    // Trimming serves only this test, so an id of blanks is refused, but ids are stored and
    // compared with their surrounding spaces intact.
    if (kelvo_base::trim(m.id).empty()) fail("extension manifest has an empty id");
    if (!ids.insert(m.id).second) fail("duplicate extension id " + m.id);
    if (!api_requirement(m.api_version).matches(supported)) {
      fail("extension " + m.id + " requires unsupported API version " + m.api_version + "; supported " +
           std::string(kSupportedExtensionApiVersion));
    }
    for (const ProvidedService& service : m.provides) {
      // emplace leaves an existing entry alone, so on a clash at->second still names the first
      // declarer. A service repeated within one manifest is caught too, and that extension is then
      // named twice in the message.
      auto [at, fresh] = declared_by.emplace(service, m.id);
      if (!fresh) {
        fail("duplicate provided service " + service_label(service) + " declared by " + std::string(at->second) +
             " and " + m.id);
      }
    }
  }
}

// Compares the union of all declarations with what is registered: each declared service must be
// present, and no kind and id may occur twice. A registered service that no manifest declares
// passes here; install() is where that is refused.
void validate_actual_services(const ExtensionRegistryBuilder& builder) {
  std::set<ProvidedService> declared;
  for (const ExtensionManifest& m : builder.manifests()) declared.insert(m.provides.begin(), m.provides.end());
  std::vector<ProvidedService> actual = actual_services(builder);
  // The set serves the lookups; the vector is kept beside it because a set would swallow the
  // duplicates sought below.
  std::set<ProvidedService> registered(actual.begin(), actual.end());
  for (const ProvidedService& service : declared) {
    if (!registered.contains(service)) {
      fail("manifest declares provided service " + service_label(service) + " but no matching service was installed");
    }
  }
  // The kind is part of the comparison, so an engine and a router may share an id while two
  // engines may not.
  std::set<ProvidedService> seen;
  for (const ProvidedService& service : actual) {
    if (!seen.insert(service).second) fail("duplicate installed service " + service_label(service));
  }
}

// Pairs each requested capability with its grant. A missing grant is no error: the capability is
// reported as Requested and the build goes on.
CapabilityStatuses validate_capabilities(const std::vector<ExtensionManifest>& manifests,
                                         const CapabilityGrants& grants) {
  CapabilityStatuses out;
  for (const ExtensionManifest& m : manifests) {
    auto granted = grants.find(m.id);
    std::vector<CapabilityStatus> statuses;
    // Fresh for each manifest, so different extensions may request the same capability, while one
    // extension may request it only once.
    std::set<std::string_view> seen;
    for (const capabilities::CapabilityRequest& request : m.required_capabilities) {
      if (!seen.insert(request.id).second) {
        fail("extension " + m.id + " declares capability " + request.id + " more than once");
      }
      // The end() test must come first, since an extension without grants has no entry to look
      // into.
      bool is_granted = granted != grants.end() && granted->second.contains(request.id);
      statuses.push_back(CapabilityStatus{request.id,
                                          is_granted ? CapabilityDecision::Granted : CapabilityDecision::Requested,
                                          request.reason});
    }
    // Stored even when the list is empty, so an extension that requests nothing still has an
    // entry. A repeated id would overwrite the earlier one; build() rules that out beforehand.
    out.insert_or_assign(m.id, std::move(statuses));
  }
  return out;
}

}  // namespace kelvo_api::extension
