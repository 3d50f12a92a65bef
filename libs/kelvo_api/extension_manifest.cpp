/*
 * Maps service kinds to and from their names, gives a provided service its label and JSON form,
 * and assembles manifests. Lookups in both directions use one table indexed by the enum's numeric
 * value, so labels, JSON keys and error messages share a spelling. Each builder step changes the
 * one manifest held inside and moves the whole builder into its return value, until build moves
 * the manifest out.
 */
#include "kelvo_api/extension_manifest.hpp"

#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::extension {
namespace {

// Entry i names the kind whose value is i, so the order must match the enum: InferenceRouter is 2
// and reads kKindNames[2]. Swapping two entries would still compile but mislabel both kinds, and a
// missing entry would leave an empty name at the end.
constexpr std::array<std::string_view, kServiceKindCount> kKindNames = {
    "AgentBackend",       "InferenceEngine",   "InferenceRouter",
    "ContextProvider",    "ContextPlanner",    "ThreadStore",
    "CheckpointStore",    "MemoryStore",       "KnowledgeStore",
    "EmbeddingProvider",  "MediaGenerator",    "ToolProvider",
    "SubagentDispatcher", "PolicyContributor", "EventSink",
    "ForkProvider",       "TaskExecutor",      "NotificationSink",
    "InteractiveRegionHandler", "SpeechTranscriber", "SpeechSynthesizer",
    "VersionControlProvider",   "RemoteRunnerProvider", "StatusSegment",
    "PaletteSource",      "CodeIndexProvider", "ReviewPublisher",
};

constexpr std::array<ServiceKind, kServiceKindCount> kAllKinds = [] {
  std::array<ServiceKind, kServiceKindCount> out{};
  for (std::size_t i = 0; i < kServiceKindCount; ++i) out[i] = static_cast<ServiceKind>(i);
  return out;
}();

// The prefix tested and the prefix added may differ: with "secret." and "secret.read.", " token "
// becomes "secret.read.token" while "secret.write.token" stays as it is. The match is
// case-sensitive, and substr clamps, so a text shorter than the prefix just fails the comparison.
std::string prefixed_capability(std::string_view text, std::string_view keep_prefix, std::string_view add_prefix) {
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.substr(0, keep_prefix.size()) == keep_prefix) return std::string(trimmed);
  return std::string(add_prefix) + std::string(trimmed);
}

}  // namespace

const std::array<ServiceKind, kServiceKindCount>& all_service_kinds() noexcept { return kAllKinds; }

std::string_view service_kind_name(ServiceKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // The bound keeps a value cast from outside the enum from indexing past the table. "Unknown" is
  // not in the table, so service_kind_from_name does not read it back.
  return i < kServiceKindCount ? kKindNames[i] : std::string_view("Unknown");
}

std::optional<ServiceKind> service_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kServiceKindCount; ++i) {
    if (kKindNames[i] == name) return static_cast<ServiceKind>(i);
  }
  return std::nullopt;
}

std::string service_label(const ProvidedService& service) {
  std::string out(service_kind_name(service.kind));
  out += '(';
  out += service.id;
  out += ')';
  return out;
}

kelvo_base::Json json_write(const ProvidedService& service) {
  kelvo_base::JsonObject o;
  o.push_back_new(std::string(service_kind_name(service.kind)), kelvo_base::Json(service.id));
  return kelvo_base::Json(std::move(o));
}

ProvidedService json_read(kelvo_base::JsonTag<ProvidedService>, const kelvo_base::Json& json) {
  const kelvo_base::JsonObject* o = json.if_object();
  if (!o) kelvo_base::throw_invalid_type(json, "enum ProvidedService");
  // The single key carries the kind, so a second or repeated key would leave it unclear which
  // service is meant.
  if (o->size() != 1 || o->duplicate_keys()) kelvo_base::throw_invalid_value("map", "map with a single key");
  const auto& [name, value] = o->member(0);
  std::optional<ServiceKind> kind = service_kind_from_name(name);
  if (!kind) kelvo_base::throw_unknown_variant(name, std::span<const std::string_view>(kKindNames));
  // The id is converted last, so an unknown kind is reported before an id that is not a string.
  return ProvidedService{*kind, kelvo_base::from_json<std::string>(value)};
}

ExtensionManifestBuilder ExtensionManifest::builder(std::string id, std::string name, std::string_view version) {
  ExtensionManifest m;
  m.id = std::move(id);
  m.name = std::move(name);
  // A built-in's version is a literal; a typo there should not stop start-up.
  m.version = semver::Version::try_parse(version).value_or(semver::Version{0, 1, 0, {}, {}});
  return ExtensionManifestBuilder(std::move(m));
}

ExtensionManifestBuilder ExtensionManifestBuilder::provides(ProvidedService service) && {
  manifest_.provides.push_back(std::move(service));
  return std::move(*this);
}

ExtensionManifestBuilder ExtensionManifestBuilder::network_capability(std::string_view host) && {
  manifest_.required_capabilities.push_back({prefixed_capability(host, "network.", "network."), std::nullopt});
  return std::move(*this);
}

ExtensionManifestBuilder ExtensionManifestBuilder::secret_capability(std::string_view name) && {
  manifest_.required_capabilities.push_back({prefixed_capability(name, "secret.", "secret.read."), std::nullopt});
  return std::move(*this);
}

ExtensionManifestBuilder ExtensionManifestBuilder::description(std::string text) && {
  manifest_.description = std::move(text);
  return std::move(*this);
}

// The explicit move is needed because manifest_ is a member: a plain return would copy it.
ExtensionManifest ExtensionManifestBuilder::build() && { return std::move(manifest_); }

}  // namespace kelvo_api::extension
