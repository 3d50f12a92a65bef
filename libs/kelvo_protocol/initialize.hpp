// Result record of "initialize": who is serving.
#pragma once

#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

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
  std::optional<AgentBackendCapabilities> backend_capabilities;
  friend bool operator==(const InitializeResult&, const InitializeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InitializeResult>) {
  using kelvo_base::field;
  using R = InitializeResult;
  return kelvo_base::record<R>("InitializeResult", field("backend", &R::backend), field("provider", &R::provider),
                               field("model", &R::model), field("cwd", &R::cwd),
                               field("backendCapabilities", &R::backend_capabilities).skip_if_absent());
}

}  // namespace kelvo_protocol
