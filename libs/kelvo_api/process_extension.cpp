/*
 * Checks a process extension's manifest, builds the parameters it is initialised with, and
 * compares what the child echoes back with the manifest. Each check throws at the first mismatch,
 * so a normal return means that all of them passed. The echo check relies on the exact manifest
 * text as well as the parsed manifest, because the checksum covers bytes. The remaining functions
 * match event kinds by prefix and reduce typed services to a kind and an id, which also feeds the
 * error messages.
 */
#include "kelvo_api/process_extension.hpp"

#include <set>
#include <utility>

#include "kelvo_api/semver.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::process_extension {
namespace {

using kelvo_base::debug_quote;

[[noreturn]] void fail(std::string message) { throw kelvo_base::Error(std::move(message)); }

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// True only when "type" is exactly the string "object". Parameters that are not an object, a
// missing type and a list such as ["object", "null"] all give false.
bool is_schema_object(const kelvo_base::Json& parameters) {
  const kelvo_base::Json* type = parameters.is_object() ? parameters.find("type") : nullptr;
  const std::string* text = type ? type->if_string() : nullptr;
  return text && *text == "object";
}

void validate_tool_provider(const ProcessExtensionManifest& manifest, const service::ToolProvider& provider) {
  const std::string prefix = "process extension " + manifest.id + " tool provider " + provider.id;
  if (provider.tools.empty()) fail(prefix + " declares no tools");
  // Holds views into the names in provider.tools, which outlive the set. It starts empty for each
  // provider, so a name is compared only with others of the same provider, byte for byte.
  std::set<std::string_view> seen;
  for (const tools::ToolSpec& tool : provider.tools) {
    if (is_blank(tool.name)) fail(prefix + " declares a tool with an empty name");
    if (!seen.insert(tool.name).second) fail(prefix + " declares tool " + debug_quote(tool.name) + " more than once");
    if (!is_schema_object(tool.parameters)) {
      fail("process extension " + manifest.id + " tool " + debug_quote(tool.name) +
           " parameters must be a JSON schema object (declare `type = \"object\"`)");
    }
  }
}

}  // namespace

bool ProcessEventFilter::matches(std::string_view kind) const noexcept {
  for (const std::string& prefix : kinds) {
    // A kind shorter than the prefix yields a shorter piece and cannot match, and substr from 0
    // does not throw. "policy." matches "policy.decision"; an empty prefix matches every kind,
    // while an empty list matches none.
    if (kind.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

extension::ProvidedService to_provided_service(const ProcessProvidedService& service) {
  using extension::ServiceKind;
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // The starting value serves each alternative without a branch below, ToolProvider
        // included. A new service type needs its own branch, or it is reported as a tool provider.
        ServiceKind kind = ServiceKind::ToolProvider;
        if constexpr (std::is_same_v<S, service::InferenceEngine>) {
          kind = ServiceKind::InferenceEngine;
        } else if constexpr (std::is_same_v<S, service::EventSink>) {
          kind = ServiceKind::EventSink;
        } else if constexpr (std::is_same_v<S, service::SubagentDispatcher>) {
          kind = ServiceKind::SubagentDispatcher;
        } else if constexpr (std::is_same_v<S, service::TaskExecutor>) {
          kind = ServiceKind::TaskExecutor;
        }
        return extension::ProvidedService{kind, s.id};
      },
      service);
}

std::string describe_services(const std::vector<ProcessProvidedService>& services) {
  std::string out = "[";
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (i > 0) out += ", ";
    const ProcessProvidedService& s = services[i];
    extension::ProvidedService general = to_provided_service(s);
    out += extension::service_kind_name(general.kind);
    out += " { id: " + debug_quote(general.id);
    // Tool lists are written out so that two providers with the same id but different tools can be
    // told apart in a mismatch message.
    if (const auto* provider = std::get_if<service::ToolProvider>(&s)) {
      out += ", tools: " + kelvo_base::to_json_string(provider->tools);
    }
    out += " }";
  }
  return out + "]";
}

ProcessInitializeParams initialize_params(const ProcessExtensionManifest& manifest,
                                          const ProcessExtensionConfig& config,
                                          const std::vector<capabilities::CapabilityStatus>& statuses) {
  ProcessInitializeParams params;
  params.extension_id = manifest.id;
  params.cwd = config.cwd.value_or(".");
  // Keeps the manifest's order and passes on only capabilities with a Granted status. One that is
  // not granted is left out without an error: requiring "a" and "b" with only "a" granted sends
  // just "a".
  for (const std::string& requested : manifest.required_capabilities) {
    for (const capabilities::CapabilityStatus& status : statuses) {
      if (status.id == requested && status.decision == capabilities::CapabilityDecision::Granted) {
        params.granted_capabilities.push_back(requested);
        // Stops at the first grant, so several Granted statuses for one id add it only once.
        break;
      }
    }
  }
  params.event_filter = config.event_filter;
  return params;
}

void validate_manifest(const ProcessExtensionManifest& manifest) {
  // Comes first because the later messages identify the extension by this id.
  if (is_blank(manifest.id)) fail("process extension manifest is missing an id");
  // A child must not pass for a built-in extension: it would take the
  // built-in's grants, or collide with it and keep the registry from being
  // built. Look-alikes (blanks, capitals) are refused too.
  if (kelvo_base::to_ascii_lower(kelvo_base::trim(manifest.id)).starts_with(kReservedIdPrefix)) {
    throw ReservedProcessExtensionId("process extension " + manifest.id + " uses an id reserved for built-in " +
                                     "extensions (ids starting with " + debug_quote(kReservedIdPrefix) +
                                     "); give it an id of its own");
  }
  if (manifest.provides.empty()) fail("process extension " + manifest.id + " declares no provided services");
  // Declared outside the try block so that it outlives it. It is set whenever control passes the
  // block, since fail does not return.
  std::optional<semver::VersionReq> requirement;
  try {
    requirement = semver::VersionReq::parse(manifest.api_version);
  } catch (const semver::SemverError& e) {
    fail("process extension " + manifest.id + " has invalid api_version " + debug_quote(manifest.api_version) +
         ": " + e.what());
  }
  // The host's own version is parsed outside the try block, so a failure there is not reported as
  // an invalid api_version in the manifest.
  if (!requirement->matches(semver::Version::parse(kHostApiVersion))) {
    fail("process extension " + manifest.id + " requires extension API " + debug_quote(manifest.api_version) +
         " but the host supports " + std::string(kHostApiVersion));
  }
  for (const ProcessProvidedService& service : manifest.provides) {
    if (const auto* provider = std::get_if<service::ToolProvider>(&service)) validate_tool_provider(manifest, *provider);
  }
}

void validate_initialize_echo(const ProcessExtensionManifest& manifest, std::string_view manifest_text,
                              const ProcessInitializeResult& result) {
  // Compared before the rest, so a child speaking another protocol is reported as such even if its
  // other fields differ too.
  if (result.protocol_version != kProtocolVersion) {
    fail("process extension " + manifest.id + " speaks protocol " + debug_quote(result.protocol_version) +
         " but the host requires " + debug_quote(kProtocolVersion));
  }
  if (result.extension_id != manifest.id) {
    fail("process extension echoed id " + debug_quote(result.extension_id) + " but the manifest declares " +
         debug_quote(manifest.id));
  }
  // Vector comparison is ordered: the same services echoed in a different order count as a
  // mismatch.
  if (result.services != manifest.provides) {
    fail("process extension " + manifest.id + " echoed services " + describe_services(result.services) +
         " but the manifest declares " + describe_services(manifest.provides));
  }
  // Hashes the text as given, so a change in white space or a comment fails here even when the id
  // and services agree.
  std::string expected = manifest_checksum(manifest_text);
  if (result.manifest_checksum != expected) {
    fail("process extension " + manifest.id + " echoed manifest checksum " + debug_quote(result.manifest_checksum) +
         " but the configured manifest hashes to " + debug_quote(expected) +
         "; the child is running against a different manifest");
  }
}

// Computes the 64-bit FNV-1a hash as 16 lowercase hex digits. Each byte is mixed in by XOR before
// the multiplication, and the unsigned product wraps modulo 2^64 as the algorithm requires. Empty
// text gives the starting value, "cbf29ce484222325".
std::string manifest_checksum(std::string_view manifest_text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : manifest_text) {
    // Without the cast, a byte of 0x80 or above would be sign-extended where char is signed, and
    // the hash would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, lowest four bits first, and keeps leading zeros: a hash
  // of 0x1a becomes "000000000000001a".
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xf];
  return out;
}

}  // namespace kelvo_api::process_extension
