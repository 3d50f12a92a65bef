// The capabilities a configured Responses-style provider declares: the
// "capabilities" table of a provider entry in config.toml.
//
// Kept apart from inference_engine.hpp so that the configuration can name
// the record without the engine interface and its asynchronous machinery.
#pragma once

#include <cstdint>
#include <optional>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_engine {

// Whether a provider offers server-side compaction, and in which protocol.
enum class RemoteCompaction : std::uint8_t { Unsupported, V2 };
constexpr auto json_enum(kelvo_base::JsonTag<RemoteCompaction>) {
  return kelvo_base::enum_names<RemoteCompaction>(
      "RemoteCompaction", {{RemoteCompaction::Unsupported, "unsupported"}, {RemoteCompaction::V2, "v2"}});
}

// The table refuses keys it does not know, so that a misspelt capability is
// reported instead of silently ignored.
struct ResponsesProviderCapabilities {
  std::optional<RemoteCompaction> remote_compaction;
  std::optional<bool> external_web_access;
  friend bool operator==(const ResponsesProviderCapabilities&, const ResponsesProviderCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ResponsesProviderCapabilities>) {
  using kelvo_base::field;
  return kelvo_base::record<ResponsesProviderCapabilities>(
             "ResponsesProviderCapabilities",
             field("remote_compaction", &ResponsesProviderCapabilities::remote_compaction).skip_if_absent(),
             field("external_web_access", &ResponsesProviderCapabilities::external_web_access).skip_if_absent())
      .deny_unknown_fields()
      .objects_only();
}

}  // namespace kelvo_api::inference_engine
