// What the model and provider methods answer: the models of the native
// backend ("model/list"), the providers with their sign-in state and models
// ("providers/list"), and the outcome of a selection ("model/select",
// "providers/select"); also the params of "commands/run".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Holds the records for model and provider answers and for the params of one command method, each
// a plain struct followed by the json_record that maps its members to JSON keys. Key style varies
// between records, so the string in field() decides, not the member name. Optional values take two
// forms: a plain field() writes null, while skip_if_absent() leaves the key out. Where a backend
// member exists it starts as "kelvo" and stands until the filling code sets another. None of the
// records checks that a named model or provider exists.
struct Model {
  std::string id;
  std::string name;
  std::string backend = "kelvo";
  std::string model_provider;
  std::optional<std::string> default_reasoning_effort;  // null when the model has none
  std::vector<std::string> reasoning_efforts;
  // Marks the default inside the list, as ModelListResult has no separate key for it. Nothing here
  // enforces that exactly one model is marked.
  bool is_default = false;
  friend bool operator==(const Model&, const Model&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Model>) {
  using kelvo_base::field;
  return kelvo_base::record<Model>(
      "Model", field("id", &Model::id), field("name", &Model::name), field("backend", &Model::backend),
      field("modelProvider", &Model::model_provider), field("defaultReasoningEffort", &Model::default_reasoning_effort),
      field("reasoningEfforts", &Model::reasoning_efforts), field("isDefault", &Model::is_default));
}

struct ModelListResult {
  std::vector<Model> models;
  friend bool operator==(const ModelListResult&, const ModelListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ModelListResult>) {
  return kelvo_base::record<ModelListResult>("ModelListResult", kelvo_base::field("models", &ModelListResult::models));
}

struct ModelSelectResult {
  // Not optional here, while ProvidersListResult may lack a mode. It has no initializer in this
  // struct, so the code that fills the result supplies the value.
  kelvo_api::inference_routing::ModelSelectionMode selection_mode;
  std::string backend = "kelvo";
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning;  // null when absent
  std::optional<std::string> model_profile;
  std::optional<std::string> model_switch_summary;  // only when the model changed
  friend bool operator==(const ModelSelectResult&, const ModelSelectResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ModelSelectResult>) {
  using kelvo_base::field;
  using R = ModelSelectResult;
  // The optionals are treated in two ways: with none of them set, the JSON has "reasoning":null
  // but neither "modelProfile" nor "modelSwitchSummary". A client can count on the first key and
  // has to test for the other two.
  return kelvo_base::record<R>("ModelSelectResult", field("selectionMode", &R::selection_mode),
                               field("backend", &R::backend), field("provider", &R::provider),
                               field("model", &R::model), field("reasoning", &R::reasoning),
                               field("modelProfile", &R::model_profile).skip_if_absent(),
                               field("modelSwitchSummary", &R::model_switch_summary).skip_if_absent());
}

// One provider of the native backend; keys in snake_case.
struct ProviderDescriptor {
  std::string id;
  std::string name;
  // When empty this is written as null, since its field() has no skip rule; the same goes for
  // auth_label and auth_detail.
  std::optional<std::string> description;
  // Says how a provider signs in, not whether that has happened: `authenticated` is a separate
  // value, and nothing here derives one from the other.
  kelvo_api::inference_request::ProviderAuthType auth_type = kelvo_api::inference_request::ProviderAuthType::None;
  std::optional<std::string> auth_label;
  bool authenticated = false;
  std::optional<std::string> auth_detail;
  bool recommended = false;
  // Only carried along: the record does not put the providers in this order itself.
  std::int32_t sort_order = 0;
  kelvo_api::inference_engine::InferenceCapabilities capabilities;
  std::vector<kelvo_api::inference_engine::ModelDescriptor> models;
  friend bool operator==(const ProviderDescriptor&, const ProviderDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderDescriptor>) {
  using kelvo_base::field;
  using D = ProviderDescriptor;
  return kelvo_base::record<D>("ProviderDescriptor", field("id", &D::id), field("name", &D::name),
                               field("description", &D::description), field("auth_type", &D::auth_type),
                               field("auth_label", &D::auth_label), field("authenticated", &D::authenticated),
                               field("auth_detail", &D::auth_detail), field("recommended", &D::recommended),
                               field("sort_order", &D::sort_order), field("capabilities", &D::capabilities),
                               field("models", &D::models));
}

struct ProvidersListResult {
  std::string active_backend = "kelvo";
  // A plain string, like the model and reasoning after it, so a value that was never set goes out
  // as "" and not as null.
  std::string active_provider;
  std::string active_model;
  std::string active_reasoning;
  std::optional<kelvo_api::inference_routing::ModelSelectionMode> selection_mode;
  std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor> routing_options;
  std::vector<ProviderDescriptor> providers;
  friend bool operator==(const ProvidersListResult&, const ProvidersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProvidersListResult>) {
  using kelvo_base::field;
  using R = ProvidersListResult;
  // Two key styles meet in one object: the active_ keys are snake_case, while "selectionMode" and
  // "routingOptions" are camelCase. Making them uniform would change the keys that clients read.
  return kelvo_base::record<R>("ProvidersListResult", field("active_backend", &R::active_backend),
                               field("active_provider", &R::active_provider), field("active_model", &R::active_model),
                               field("active_reasoning", &R::active_reasoning),
                               field("selectionMode", &R::selection_mode).skip_if_absent(),
                               field("routingOptions", &R::routing_options), field("providers", &R::providers));
}

// Has the layout of ModelSelectResult without the selection mode. The two types share no code, so
// a key changed in one has to be changed in the other by hand if they are to stay alike.
struct ProviderSelectResult {
  std::string backend = "kelvo";
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning;  // null when absent
  std::optional<std::string> model_profile;
  std::optional<std::string> model_switch_summary;
  friend bool operator==(const ProviderSelectResult&, const ProviderSelectResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderSelectResult>) {
  using kelvo_base::field;
  using R = ProviderSelectResult;
  return kelvo_base::record<R>("ProviderSelectResult", field("backend", &R::backend), field("provider", &R::provider),
                               field("model", &R::model), field("reasoning", &R::reasoning),
                               field("modelProfile", &R::model_profile).skip_if_absent(),
                               field("modelSwitchSummary", &R::model_switch_summary).skip_if_absent());
}

// The thread key is snake_case here, unlike "commands/list"'s "threadId".
struct CommandsRunParams {
  std::string thread_id;
  std::string name;
  std::string arguments;  // empty when missing
  std::optional<std::string> workspace;
  friend bool operator==(const CommandsRunParams&, const CommandsRunParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandsRunParams>) {
  using kelvo_base::field;
  using P = CommandsRunParams;
  // {"thread_id":"t1","name":"plan"} reads as empty arguments and no workspace. Written back, it
  // gains "arguments":"", because that field has a default for reading but no skip rule for
  // writing, while "workspace" stays out.
  return kelvo_base::record<P>("CommandsRunParams", field("thread_id", &P::thread_id), field("name", &P::name),
                               field("arguments", &P::arguments).with_default(),
                               field("workspace", &P::workspace).skip_if_absent());
}

}  // namespace kelvo_protocol
