// What an extension asks to be allowed (network hosts, secrets, programs,
// terminal and notification access) and what the registry granted. These
// records are written into "extensions/list" answers and manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::capabilities {

// One needed capability. The id is dotted with the kind first, e.g.
// "network.api.example.com" or "secret.read.TAVILY_API_KEY".
struct CapabilityRequest {
  std::string id;
  std::optional<std::string> reason;
  friend bool operator==(const CapabilityRequest&, const CapabilityRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CapabilityRequest>) {
  using kelvo_base::field;
  return kelvo_base::record<CapabilityRequest>("CapabilityRequest", field("id", &CapabilityRequest::id),
                                               field("reason", &CapabilityRequest::reason).skip_if_absent());
}

enum class CapabilityDecision : std::uint8_t {
  Requested,  // asked for and not granted
  Granted,
  Denied,
};
constexpr auto json_enum(kelvo_base::JsonTag<CapabilityDecision>) {
  return kelvo_base::enum_names<CapabilityDecision>("CapabilityDecision", {{CapabilityDecision::Requested, "requested"},
                                                                           {CapabilityDecision::Granted, "granted"},
                                                                           {CapabilityDecision::Denied, "denied"}});
}

// A request together with its outcome.
struct CapabilityStatus {
  std::string id;
  CapabilityDecision decision = CapabilityDecision::Requested;
  std::optional<std::string> reason;  // the request's reason
  friend bool operator==(const CapabilityStatus&, const CapabilityStatus&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CapabilityStatus>) {
  using kelvo_base::field;
  return kelvo_base::record<CapabilityStatus>("CapabilityStatus", field("id", &CapabilityStatus::id),
                                              field("decision", &CapabilityStatus::decision),
                                              field("reason", &CapabilityStatus::reason).skip_if_absent());
}

}  // namespace kelvo_api::capabilities
