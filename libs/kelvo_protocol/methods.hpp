// The method manifest: the published catalogue of the app server's methods
// (parameter and result type names, stability, feature group, idempotency,
// side effect, notifications) and its JSON Schema. Descriptive only: the
// server's router keeps its own table and never checks requests against it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol::methods {

enum class AppServerMethodStability : std::uint8_t { Stable, Experimental };
constexpr auto json_enum(kelvo_base::JsonTag<AppServerMethodStability>) {
  using E = AppServerMethodStability;
  return kelvo_base::enum_names<E>("AppServerMethodStability", {{E::Stable, "stable"}, {E::Experimental, "experimental"}});
}
enum class AppServerIdempotency : std::uint8_t { Idempotent, NonIdempotent };
constexpr auto json_enum(kelvo_base::JsonTag<AppServerIdempotency>) {
  using E = AppServerIdempotency;
  return kelvo_base::enum_names<E>("AppServerIdempotency", {{E::Idempotent, "idempotent"}, {E::NonIdempotent, "nonIdempotent"}});
}
enum class AppServerSideEffect : std::uint8_t { ReadOnly, LocalState, ExternalProcess };
constexpr auto json_enum(kelvo_base::JsonTag<AppServerSideEffect>) {
  using E = AppServerSideEffect;
  return kelvo_base::enum_names<E>("AppServerSideEffect", {{E::ReadOnly, "readOnly"},
                                                          {E::LocalState, "localState"},
                                                          {E::ExternalProcess, "externalProcess"}});
}

// One constant entry of the method table.
struct AppServerMethodSpecSeed {
  std::string_view method;
  std::string_view feature_group;
  std::span<const std::string_view> notifications;
  AppServerSideEffect side_effect;
  AppServerMethodStability stability;
  AppServerIdempotency idempotency;
};
std::span<const AppServerMethodSpecSeed> method_seeds();

struct AppServerMethodSpec {
  std::string method;
  std::string params_type;
  std::string result_type;
  AppServerMethodStability stability = AppServerMethodStability::Stable;
  std::string feature_group;
  AppServerIdempotency idempotency = AppServerIdempotency::Idempotent;
  AppServerSideEffect side_effect = AppServerSideEffect::ReadOnly;
  std::vector<std::string> notifications;
  friend bool operator==(const AppServerMethodSpec&, const AppServerMethodSpec&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AppServerMethodSpec>) {
  using kelvo_base::field;
  using S = AppServerMethodSpec;
  return kelvo_base::record<S>("AppServerMethodSpec", field("method", &S::method),
                               field("paramsType", &S::params_type), field("resultType", &S::result_type),
                               field("stability", &S::stability), field("featureGroup", &S::feature_group),
                               field("idempotency", &S::idempotency), field("sideEffect", &S::side_effect),
                               field("notifications", &S::notifications).skip_if_empty().with_default());
}

// PascalCase of the method's words plus the suffix ("thread/start" gives
// ThreadStartParams); a few version-control methods have fixed names.
std::string method_type_name(std::string_view method, std::string_view suffix);
// Every spec, sorted by method name byte by byte.
std::vector<AppServerMethodSpec> app_server_method_specs();
// {"schemaVersion":1,"unknownMethodsAllowed":true,"methods":[...]}
kelvo_base::Json app_server_manifest_json();
// The manifest's JSON Schema (draft 2020-12).
kelvo_base::Json app_server_json_schema();

}  // namespace kelvo_protocol::methods
