// What an extension declares about itself: its identity and version, the
// extension API it was written against, the services it provides and the
// capabilities it asks for. The registry checks what an extension registers
// against this declaration, and the app server lists the manifests of the
// built registry (written as JSON, snake_case keys).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/capabilities.hpp"
#include "kelvo_api/semver.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::extension {

// The 27 kinds of service, in their fixed order: the order in which services
// are enumerated, validated and sorted.
enum class ServiceKind : std::uint8_t {
  AgentBackend,
  InferenceEngine,
  InferenceRouter,
  ContextProvider,
  ContextPlanner,
  ThreadStore,
  CheckpointStore,
  MemoryStore,
  KnowledgeStore,
  EmbeddingProvider,
  MediaGenerator,
  ToolProvider,
  SubagentDispatcher,
  PolicyContributor,
  EventSink,
  ForkProvider,
  TaskExecutor,
  NotificationSink,
  InteractiveRegionHandler,
  SpeechTranscriber,
  SpeechSynthesizer,
  VersionControlProvider,
  RemoteRunnerProvider,
  StatusSegment,
  PaletteSource,
  CodeIndexProvider,
  ReviewPublisher,
};
inline constexpr std::size_t kServiceKindCount = 27;

// Every kind, in order.
const std::array<ServiceKind, kServiceKindCount>& all_service_kinds() noexcept;
// "ToolProvider" and so on; also the key of the service's JSON form.
std::string_view service_kind_name(ServiceKind kind) noexcept;
std::optional<ServiceKind> service_kind_from_name(std::string_view name) noexcept;

// One service instance: its kind and the id the service reports through its
// own id (or descriptor) operation. Ordered by kind, then by id byte by byte.
struct ProvidedService {
  ServiceKind kind = ServiceKind::AgentBackend;
  std::string id;

  friend bool operator==(const ProvidedService&, const ProvidedService&) = default;
  friend std::strong_ordering operator<=>(const ProvidedService& a, const ProvidedService& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    return a.id.compare(b.id) <=> 0;
  }
};

// The label every registry message uses: "ToolProvider(builtin-echo)".
std::string service_label(const ProvidedService& service);

// {"ToolProvider": "builtin-echo"}.
kelvo_base::Json json_write(const ProvidedService& service);
ProvidedService json_read(kelvo_base::JsonTag<ProvidedService>, const kelvo_base::Json& json);
inline std::string_view json_expecting(kelvo_base::JsonTag<ProvidedService>) { return "enum ProvidedService"; }

class ExtensionManifestBuilder;

struct ExtensionManifest {
  std::string id;  // by convention "kelvo-ext-" and a short name
  std::string name;
  semver::Version version;
  // A version requirement on the host's extension API.
  std::string api_version = "0.1.0";
  std::optional<std::string> description;
  std::vector<ProvidedService> provides;  // in declaration order
  std::vector<capabilities::CapabilityRequest> required_capabilities;

  // Starts a manifest with `id` and `name` as given (not trimmed) and
  // `version` parsed as a semantic version, or 0.1.0 when it does not
  // parse; api_version "0.1.0", nothing provided or requested.
  static ExtensionManifestBuilder builder(std::string id, std::string name, std::string_view version);

  friend bool operator==(const ExtensionManifest&, const ExtensionManifest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExtensionManifest>) {
  using kelvo_base::field;
  using M = ExtensionManifest;
  return kelvo_base::record<M>("ExtensionManifest", field("id", &M::id), field("name", &M::name),
                               field("version", &M::version), field("api_version", &M::api_version),
                               field("description", &M::description), field("provides", &M::provides),
                               field("required_capabilities", &M::required_capabilities));
}

// A manifest under construction; each step consumes the builder and returns
// it, so calls chain:
//
//   ExtensionManifest m = ExtensionManifest::builder("kelvo-ext-x", "X", "0.3.1")
//                             .provides({ServiceKind::ToolProvider, "x"})
//                             .network_capability("api.example.com")
//                             .build();
class ExtensionManifestBuilder {
 public:
  explicit ExtensionManifestBuilder(ExtensionManifest start) : manifest_(std::move(start)) {}

  // Appends; duplicates are refused only when the registry is built.
  ExtensionManifestBuilder provides(ProvidedService service) &&;
  // Trimmed; "network." is put in front unless the text already starts so.
  ExtensionManifestBuilder network_capability(std::string_view host) &&;
  // Trimmed; "secret.read." is put in front unless the text already starts
  // with "secret.".
  ExtensionManifestBuilder secret_capability(std::string_view name) &&;
  // Replaces any earlier description.
  ExtensionManifestBuilder description(std::string text) &&;

  ExtensionManifest build() &&;

 private:
  ExtensionManifest manifest_;
};

}  // namespace kelvo_api::extension
