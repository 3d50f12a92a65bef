// Settings and provider-credential records: "settings/get", the
// "settings/set_*" methods, "providers/configure" and "providers/clear".
// Keys are snake_case, as these methods have always written them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/named_params.hpp"

namespace kelvo_protocol {

// The three flags are independent as far as this record goes: a provider can be enabled and yet
// neither configured nor active. No rule between them is checked here, so the code that fills the
// status has to keep them consistent.
struct WebSearchProviderStatus {
  std::string id;
  bool enabled = false;
  bool configured = false;
  bool active = false;
  friend bool operator==(const WebSearchProviderStatus&, const WebSearchProviderStatus&) = default;
};
// The tag only selects the overload. Its template argument belongs to this namespace, so an
// unqualified call can find json_record by argument-dependent lookup; a record moved to another
// namespace needs this function moved with it.
constexpr auto json_record(kelvo_base::JsonTag<WebSearchProviderStatus>) {
  using kelvo_base::field;
  using S = WebSearchProviderStatus;
  return kelvo_base::record<S>("WebSearchProviderStatus", field("id", &S::id), field("enabled", &S::enabled),
                               field("configured", &S::configured), field("active", &S::active));
}

struct WebSearchSettings {
  kelvo_api::inference_request::HostedWebSearchMode mode = kelvo_api::inference_request::HostedWebSearchMode::Cached;
  bool external_enabled = false;
  std::optional<std::string> external_provider;
  std::vector<WebSearchProviderStatus> providers;
  friend bool operator==(const WebSearchSettings&, const WebSearchSettings&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WebSearchSettings>) {
  using kelvo_base::field;
  using S = WebSearchSettings;
  // external_provider is the one key that disappears when it has no value. A default-constructed
  // object therefore writes mode, external_enabled as false and providers as an empty array, with
  // no external_provider key.
  return kelvo_base::record<S>("WebSearchSettings", field("mode", &S::mode),
                               field("external_enabled", &S::external_enabled),
                               field("external_provider", &S::external_provider).skip_if_absent(),
                               field("providers", &S::providers));
}

// An object around a single flag: SettingsGetResult shows it as "search_index": {"enabled":
// false}, not as a bare boolean.
struct SearchIndexSettings {
  bool enabled = false;
  friend bool operator==(const SearchIndexSettings&, const SearchIndexSettings&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexSettings>) {
  return kelvo_base::record<SearchIndexSettings>("SearchIndexSettings",
                                                 kelvo_base::field("enabled", &SearchIndexSettings::enabled));
}

// Nothing here checks that shell is one of options, or that options has any entry.
struct ShellSettings {
  std::string shell;
  std::vector<std::string> options;
  friend bool operator==(const ShellSettings&, const ShellSettings&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ShellSettings>) {
  using kelvo_base::field;
  return kelvo_base::record<ShellSettings>("ShellSettings", field("shell", &ShellSettings::shell),
                                           field("options", &ShellSettings::options));
}

// One answer gathers the settings, with the three records above nested as objects. A new setting
// needs both a member here and a field in json_record: a member without a field would still count
// in operator== but would not reach the JSON.
struct SettingsGetResult {
  // Unset is written as null, because its field has no skip_if_absent. Zero is a value of its own,
  // distinct from unset.
  std::optional<std::uint32_t> model_context_window;
  WebSearchSettings web_search;
  SearchIndexSettings search_index;
  ShellSettings shell;
  // These four are plain strings, so null is not available to them; a value that was not filled in
  // shows as an empty string.
  std::string default_backend;
  std::string default_provider;
  std::string default_model;
  std::string default_reasoning;
  kelvo_api::policy_mode::PolicyMode default_mode = kelvo_api::policy_mode::PolicyMode::Default;
  bool agent_swarm_mode = false;
  bool ultra_mode = false;
  // Starts as true, unlike the two flags above it, so code that fills the result must store false
  // explicitly when the feature is off.
  bool file_backed_dynamic_context = true;
  friend bool operator==(const SettingsGetResult&, const SettingsGetResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SettingsGetResult>) {
  using kelvo_base::field;
  using R = SettingsGetResult;
  // No field at this level can be skipped, so the answer has the same twelve keys each time. The
  // skip inside web_search still applies to that nested object.
  return kelvo_base::record<R>(
      "SettingsGetResult", field("model_context_window", &R::model_context_window),
      field("web_search", &R::web_search), field("search_index", &R::search_index), field("shell", &R::shell),
      field("default_backend", &R::default_backend), field("default_provider", &R::default_provider),
      field("default_model", &R::default_model), field("default_reasoning", &R::default_reasoning),
      field("default_mode", &R::default_mode), field("agent_swarm_mode", &R::agent_swarm_mode),
      field("ultra_mode", &R::ultra_mode), field("file_backed_dynamic_context", &R::file_backed_dynamic_context));
}

// --- params

struct SettingsSetShellParams {
  // The request names a shell only; the options list of ShellSettings has no counterpart here.
  std::string shell;
  friend bool operator==(const SettingsSetShellParams&, const SettingsSetShellParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SettingsSetShellParams>) {
  return kelvo_base::record<SettingsSetShellParams>("SettingsSetShellParams",
                                                    kelvo_base::field("shell", &SettingsSetShellParams::shell));
}
// Carries the mode and the external provider in one request. The external_enabled flag and the
// providers list of WebSearchSettings have no member here, so this record cannot pass them on.
struct SettingsSetWebSearchParams {
  kelvo_api::inference_request::HostedWebSearchMode mode = kelvo_api::inference_request::HostedWebSearchMode::Cached;
  std::optional<std::string> external_provider;
  friend bool operator==(const SettingsSetWebSearchParams&, const SettingsSetWebSearchParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SettingsSetWebSearchParams>) {
  using kelvo_base::field;
  using P = SettingsSetWebSearchParams;
  // An empty external_provider is left out of the text instead of being sent as null, the same way
  // WebSearchSettings writes it.
  return kelvo_base::record<P>("SettingsSetWebSearchParams", field("mode", &P::mode),
                               field("external_provider", &P::external_provider).skip_if_absent());
}
// The key is plain "mode" here, while SettingsGetResult reports a value of the same type as
// "default_mode".
struct SettingsSetDefaultModeParams {
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
  friend bool operator==(const SettingsSetDefaultModeParams&, const SettingsSetDefaultModeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SettingsSetDefaultModeParams>) {
  return kelvo_base::record<SettingsSetDefaultModeParams>(
      "SettingsSetDefaultModeParams", kelvo_base::field("mode", &SettingsSetDefaultModeParams::mode));
}
// "settings/set_search_index" and "settings/set_file_backed_dynamic_context":
// one layout, a record each.
template <RecordName Name>
struct SettingsEnabledParamsOf {
  bool enabled = false;
  friend bool operator==(const SettingsEnabledParamsOf&, const SettingsEnabledParamsOf&) = default;
};
// Name is deduced from the tag, so this one template serves both aliases below. Because the name
// is part of the type, the aliases are distinct types despite their equal layout, and the params
// of one method cannot be passed where those of the other are expected.
template <RecordName Name>
constexpr auto json_record(kelvo_base::JsonTag<SettingsEnabledParamsOf<Name>>) {
  using P = SettingsEnabledParamsOf<Name>;
  // The text comes from the template argument, an object with static storage, so it lives as long
  // as the program. For SettingsSetSearchIndexParams the record is called by exactly that name.
  return kelvo_base::record<P>(Name.view(), kelvo_base::field("enabled", &P::enabled));
}
using SettingsSetSearchIndexParams = SettingsEnabledParamsOf<"SettingsSetSearchIndexParams">;
using SettingsSetFileBackedDynamicContextParams = SettingsEnabledParamsOf<"SettingsSetFileBackedDynamicContextParams">;

struct SettingsSetModelContextWindowParams {
  std::optional<std::uint32_t> model_context_window;  // null or absent: cleared
  friend bool operator==(const SettingsSetModelContextWindowParams&,
                         const SettingsSetModelContextWindowParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SettingsSetModelContextWindowParams>) {
  // With no value the params are written as {}, with one as {"model_context_window": 200000}.
  // Since an absent key means cleared, an empty object is a request to clear the window, not to
  // leave it alone.
  return kelvo_base::record<SettingsSetModelContextWindowParams>(
      "SettingsSetModelContextWindowParams",
      kelvo_base::field("model_context_window", &SettingsSetModelContextWindowParams::model_context_window)
          .skip_if_absent());
}
// Unlike the params, the result keeps the key when there is no value: after clearing, the caller
// reads model_context_window as null instead of having to notice a missing key.
struct SettingsSetModelContextWindowResult {
  std::optional<std::uint32_t> model_context_window;
  std::string config_path;
  friend bool operator==(const SettingsSetModelContextWindowResult&,
                         const SettingsSetModelContextWindowResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SettingsSetModelContextWindowResult>) {
  using kelvo_base::field;
  using R = SettingsSetModelContextWindowResult;
  return kelvo_base::record<R>("SettingsSetModelContextWindowResult",
                               field("model_context_window", &R::model_context_window),
                               field("config_path", &R::config_path));
}

// The key is an ordinary string field, so the JSON text of these params contains it in full; keep
// that in mind before writing the record anywhere else. The result below has no member for it.
struct ProviderConfigureParams {
  std::string provider;
  std::string api_key;
  friend bool operator==(const ProviderConfigureParams&, const ProviderConfigureParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderConfigureParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ProviderConfigureParams>("ProviderConfigureParams",
                                                     field("provider", &ProviderConfigureParams::provider),
                                                     field("api_key", &ProviderConfigureParams::api_key));
}
struct ProviderConfigureResult {
  std::string provider;
  // True unless the code that builds the result says otherwise, so an outcome without
  // authentication has to store false explicitly.
  bool authenticated = true;
  friend bool operator==(const ProviderConfigureResult&, const ProviderConfigureResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderConfigureResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ProviderConfigureResult>("ProviderConfigureResult",
                                                     field("provider", &ProviderConfigureResult::provider),
                                                     field("authenticated", &ProviderConfigureResult::authenticated));
}
// Same layout as ProviderClearResult, yet a separate type: each has its own record name, and
// request and answer can gain fields independently.
struct ProviderClearParams {
  std::string provider;
  friend bool operator==(const ProviderClearParams&, const ProviderClearParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderClearParams>) {
  return kelvo_base::record<ProviderClearParams>("ProviderClearParams",
                                                 kelvo_base::field("provider", &ProviderClearParams::provider));
}
// Returns just the provider's name; unlike ProviderConfigureResult it has no authenticated flag.
struct ProviderClearResult {
  std::string provider;
  friend bool operator==(const ProviderClearResult&, const ProviderClearResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderClearResult>) {
  return kelvo_base::record<ProviderClearResult>("ProviderClearResult",
                                                 kelvo_base::field("provider", &ProviderClearResult::provider));
}

}  // namespace kelvo_protocol
