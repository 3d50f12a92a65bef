// The automatic behaviours of an external agent backend that a user can turn
// on and off: compaction and retries. Keys are camelCase.
#pragma once

#include <optional>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::backend::automation {

struct BackendAutomation {
  bool auto_compaction_enabled = false;
  std::optional<bool> auto_retry_enabled;  // none when the backend does not report it
  friend bool operator==(const BackendAutomation&, const BackendAutomation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendAutomation>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendAutomation>(
      "BackendAutomation", field("autoCompactionEnabled", &BackendAutomation::auto_compaction_enabled),
      field("autoRetryEnabled", &BackendAutomation::auto_retry_enabled));
}

// A change of settings; an absent field stays as it is, so an empty update
// only reads the settings.
struct BackendAutomationUpdate {
  std::optional<bool> auto_compaction_enabled;
  std::optional<bool> auto_retry_enabled;
  friend bool operator==(const BackendAutomationUpdate&, const BackendAutomationUpdate&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendAutomationUpdate>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendAutomationUpdate>(
      "BackendAutomationUpdate",
      field("autoCompactionEnabled", &BackendAutomationUpdate::auto_compaction_enabled).skip_if_absent(),
      field("autoRetryEnabled", &BackendAutomationUpdate::auto_retry_enabled).skip_if_absent());
}

}  // namespace kelvo_api::backend::automation
