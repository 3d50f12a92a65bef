// Model listing and selection: "model/list", "model/select", and the
// selection operations that thread start, turn start and "providers/select"
// share.
#include <algorithm>
#include <cctype>
#include <functional>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/model_selection.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {
namespace {

namespace msm = kelvo_api::inference_routing::model_selection_mode;
using kelvo_api::model_ref::ModelRef;
using kelvo_core::runtime::RuntimeConfig;

// Narrows the text from both ends: " a b " gives "a b", and inner blanks stay. The lambdas take
// unsigned char because std::isspace is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
std::string trimmed(std::string_view text) {
  auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  // The backward search stops at begin, so a text of blanks alone ends with end equal to begin and
  // gives an empty string instead of a reversed range.
  auto end = std::find_if_not(text.rbegin(), std::string_view::reverse_iterator(begin),
                              [](unsigned char c) { return std::isspace(c) != 0; })
                 .base();
  return std::string(begin, end);
}

// Shared by the three places that meet a foreign backend: the backend field, a reference in the
// model and a reference in the provider. All of them therefore answer with the same wording.
std::string backend_refusal(std::string_view got) {
  return "native app-server only supports backend " + kelvo_base::debug_quote("kelvo") + ", got " +
         kelvo_base::debug_quote(got);
}

// A reference of a built-in backend; anything else is a plain id.
std::optional<ModelRef> built_in_reference(const std::string& text) {
  auto ref = ModelRef::try_parse(text);
  if (!ref || !kelvo_api::model_ref::is_built_in_backend(ref->backend)) return std::nullopt;
  return ref;
}

// The sizes are compared first because std::equal is given no end for b and would read past it if
// b were shorter.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Writes the same provider, model and reasoning twice, at the top level and inside the Manual
// mode. The two copies must agree: set_thread_model_selection fills the thread store from the mode
// but the thread cache from the top-level fields.
ProtocolThreadModelSelection manual_selection(const RuntimeConfig& config, std::string reasoning) {
  return {config.provider, config.model, reasoning, msm::Manual{config.provider, config.model, reasoning}};
}

}  // namespace

// Derives the top-level fields from the mode, so the two cannot disagree. The generic visitor
// requires a reasoning member in every alternative of the mode. The mode is moved last, after
// provider, model and reasoning have been taken from it.
ProtocolThreadModelSelection ProtocolThreadModelSelection::from_selection_mode(
    kelvo_api::inference_routing::ModelSelectionMode mode) {
  auto concrete = kelvo_api::inference_routing::concrete_selection(mode);
  std::optional<std::string> reasoning;
  std::visit([&](const auto& variant) { reasoning = variant.reasoning; }, mode);
  return {std::move(concrete.provider), std::move(concrete.model_id), std::move(reasoning), std::move(mode)};
}

// Checks the backend, then a reference in the model, then one in the provider; the first reference
// found settles the pair. With an empty provider, the model "kelvo/a/b" gives provider a and model
// b. Texts that are not references pass through as plain ids.
std::variant<NativeProviderModel, JsonRpcError> resolve_native_backend_provider_model(
    const std::optional<std::string>& backend, const std::string& provider, const std::optional<std::string>& model) {
  // A missing or blank backend is accepted as if none were named, so only a backend that says
  // something can be refused.
  if (backend && !trimmed(*backend).empty()) {
    auto id = kelvo_api::model_ref::normalize_backend_id(*backend);
    if (id != "kelvo") return invalid_params(backend_refusal(id));
  }
  const std::string provider_text = trimmed(provider);
  const std::optional<std::string> model_text = model ? std::optional(trimmed(*model)) : std::nullopt;
  const bool usable_model = model_text && !model_text->empty();
  if (usable_model) {
    if (auto ref = built_in_reference(*model_text)) {
      if (ref->backend != "kelvo") return invalid_params(backend_refusal(ref->backend));
      // The reference alone is enough when no provider is given. Otherwise the provider is
      // normalized before the comparison, so a different spelling of the same provider does not
      // count as a conflict.
      if (provider_text.empty() || kelvo_api::model_ref::normalize_provider_id(provider_text) == ref->provider) {
        return NativeProviderModel{ref->provider, ref->model_id};
      }
      return invalid_params("provider " + provider_text + " conflicts with model reference " + ref->to_string());
    }
  }
  // Reached only when the model is no built-in reference, so there is nothing to take a provider
  // from and the pair goes on as given.
  if (provider_text.empty()) return NativeProviderModel{provider, model};
  if (auto ref = built_in_reference(provider_text)) {
    if (ref->backend != "kelvo") return invalid_params(backend_refusal(ref->backend));
    // A provider given as "kelvo/a/b" already names a model, so a separate model may only repeat
    // it: none or "b" gives a and b, while "c" is refused.
    if (!usable_model || *model_text == ref->model_id) return NativeProviderModel{ref->provider, ref->model_id};
    return invalid_params("model " + *model_text + " conflicts with model reference " + ref->to_string());
  }
  return NativeProviderModel{provider, model};
}

// A harness profile carries no display text of its own: the model it is for
// names it.
std::string active_model_profile_label(const RuntimeConfig& config) {
  // The lookup key holds the provider as well as the model, so the same model id under two
  // providers can have two different profiles.
  const auto ref = ModelRef::kelvo(config.provider, config.model);
  if (auto found = config.model_profiles.find(ref); found != config.model_profiles.end()) return found->second.model;
  if (auto built_in = kelvo_api::catalog::built_in_model_profile(ref)) return built_in->model;
  return config.model;
}

// Only provider and model count as a switch. A change of reasoning effort or of selection mode
// alone gives no summary, and neither does a missing previous choice.
std::optional<std::string> model_switch_summary(const std::optional<ProtocolThreadModelSelection>& previous,
                                                const ProtocolThreadModelSelection& current) {
  if (!previous || (previous->provider == current.provider && previous->model == current.model)) return std::nullopt;
  return "Model switch summary: previous profile kelvo/" + previous->provider + "/" + previous->model +
         ". Current profile kelvo/" + current.provider + "/" + current.model + ".";
}

// The selection is moved into the work function, which then owns what it needs on the other
// thread. An exception is turned into text there, so the result is either no text for success or
// the message for the error answer.
kelvo_base::Task<std::optional<JsonRpcError>> save_default_model_choice(ProtocolThreadModelSelection selection) {
  std::function<std::optional<std::string>()> work = [selection = std::move(selection)]() -> std::optional<std::string> {
    try {
      kelvo_config::save_default_model_ref_reasoning(ModelRef::kelvo(selection.provider, selection.model),
                                                     selection.reasoning);
      return std::nullopt;
    } catch (const std::exception& e) {
      return full_error_text(e);
    }
  };
  auto text = co_await kelvo_base::spawn_blocking(std::move(work));
  if (!text) co_return std::nullopt;
  co_return internal_error(*text);
}

// Works out the choice as a preview and touches the live settings only when apply is set. A
// preview that throws returns its error before that step, leaving them as they were. The answer is
// built from the previewed settings, so it shows the provider and model the runtime settled on,
// not the client's raw input.
kelvo_base::Task<std::variant<ResolvedModelChoice, JsonRpcError>> AppServer::resolve_manual_model_selection(
    std::string provider, std::optional<std::string> model, std::optional<std::string> reasoning, bool apply) {
  RuntimeConfig config;
  std::optional<JsonRpcError> failure;
  try {
    auto preview = runtime_->preview_provider_selection(std::move(provider), std::move(model), std::move(reasoning));
    config = co_await std::move(preview);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (apply) {
    // Only the three fields of the choice: a settings change made by another
    // request since the preview must not be undone.
    runtime_->edit_config([&](RuntimeConfig& live) {
      live.provider = config.provider;
      live.model = config.model;
      live.reasoning = config.reasoning;
    });
  }
  co_return ResolvedModelChoice{
      manual_selection(config, kelvo_core::runtime::Runtime::effective_reasoning_for_config(config)),
      active_model_profile_label(config)};
}

// Handles both kinds of choice. A Manual one is checked and resolved by the two functions above;
// an automatic one is looked up among the selectable routing options. The apply flag reaches the
// Manual branch only, so an automatic choice does not edit the live settings here.
kelvo_base::Task<std::variant<ResolvedModelChoice, JsonRpcError>> AppServer::resolve_model_select_choice(
    kelvo_protocol::ModelSelectChoice choice, bool apply) {
  if (auto* manual = std::get_if<kelvo_protocol::model_select_choice::Manual>(&choice)) {
    auto resolved = resolve_native_backend_provider_model(manual->backend, manual->provider, manual->model);
    if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return std::move(*error);
    auto& pm = std::get<NativeProviderModel>(resolved);
    auto selecting =
        resolve_manual_model_selection(std::move(pm.provider), std::move(pm.model), manual->reasoning, apply);
    co_return co_await std::move(selecting);
  }
  const std::string option_id = std::get<kelvo_protocol::model_select_choice::Auto>(choice).option_id;
  const RuntimeConfig live = runtime_->config();
  auto collecting = selectable_routing_options(live.inference_router.enabled, live.inference_router.router);
  const auto options = co_await std::move(collecting);
  const kelvo_api::inference_routing::InferenceRoutingOptionDescriptor* chosen = nullptr;
  auto with_id = [&](std::string_view id) {
    auto found = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.id == id; });
    // The pointer refers into options, which lives in this coroutine until it returns, so chosen
    // stays valid across the later co_await.
    return found == options.end() ? nullptr : &*found;
  };
  // "auto" in any letter case is an alias: it takes "local:auto" if that is listed, else the first
  // option. Other ids must match exactly. With an empty list nothing is chosen, and the request is
  // refused as invalid params.
  if (ascii_iequals(option_id, "auto")) {
    chosen = with_id("local:auto");
    if (!chosen && !options.empty()) chosen = &options.front();
  } else {
    chosen = with_id(option_id);
  }
  if (!chosen) co_return invalid_params("unknown or unavailable routing option " + kelvo_base::debug_quote(option_id));

  RuntimeConfig config;
  std::optional<JsonRpcError> failure;
  try {
    // Previews the option's baseline model, so an option whose baseline the runtime rejects fails
    // here, before anything is recorded.
    auto preview =
        runtime_->preview_provider_selection(chosen->baseline.provider, chosen->baseline.model, chosen->reasoning);
    config = co_await std::move(preview);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  auto mode = chosen->selection_mode();
  // Fills in the effort only where the automatic mode left it open; one set by the option is kept.
  // This has to come before from_selection_mode, which copies the effort from the mode to the top
  // level.
  if (auto* automatic = std::get_if<msm::Auto>(&mode); automatic && !automatic->reasoning) {
    automatic->reasoning = kelvo_core::runtime::Runtime::effective_reasoning_for_config(config);
  }
  co_return ResolvedModelChoice{ProtocolThreadModelSelection::from_selection_mode(std::move(mode)),
                                active_model_profile_label(config)};
}

// A default that was set earlier wins over the live settings, which serve only when there is none.
// The inner block releases the shared lock before the runtime is asked for its settings.
ProtocolThreadModelSelection AppServer::default_protocol_model_selection() const {
  {
    std::shared_lock lock(default_model_mutex_);
    if (default_model_) return *default_model_;
  }
  const RuntimeConfig config = runtime_->config();
  return manual_selection(config, kelvo_core::runtime::Runtime::effective_reasoning_for_config(config));
}

// Takes the lock exclusively, so a reader in default_protocol_model_selection sees either the old
// selection or the new one, not a mixture of fields.
void AppServer::set_default_model_selection(ProtocolThreadModelSelection selection) {
  std::unique_lock lock(default_model_mutex_);
  default_model_ = std::move(selection);
}

// Loads the metadata first and moves the id only afterwards, since the load needs it too. A load
// that throws is not reported to the caller.
kelvo_base::Task<std::optional<ProtocolThreadModelSelection>> AppServer::protocol_thread_model(std::string thread_id) {
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  try {
    auto loading = runtime_->load_thread_metadata(thread_id);
    metadata = co_await std::move(loading);
  } catch (const std::exception&) {
    metadata.reset();  // an unreadable thread is one without a stored choice
  }
  auto deriving = protocol_thread_model_from_metadata(std::move(thread_id), std::move(metadata));
  co_return co_await std::move(deriving);
}

// Records the choice in up to three places: the thread store if there is one, then thread_models_,
// then the cached thread. The store comes first, so a failure there returns before memory changes
// and the two do not drift apart.
kelvo_base::Task<std::optional<JsonRpcError>> AppServer::set_thread_model_selection(
    std::string thread_id, ProtocolThreadModelSelection selection) {
  if (const auto& store = runtime_->thread_store()) {
    const auto concrete = kelvo_api::inference_routing::concrete_selection(selection.mode);
    std::optional<JsonRpcError> failure;
    try {
      // One read-modify-write, so that a usage total written meanwhile stays.
      auto modifying = store->modify_thread_metadata(thread_id, [&](kelvo_api::thread::ThreadMetadata& metadata) {
        metadata.provider = concrete.provider;
        metadata.model = concrete.model_id;
        metadata.selection_mode = selection.mode;
        metadata.updated_at = kelvo_base::DateTime::now_utc();
      });
      // A false result means that the store has no such thread, which is answered as an error just
      // like an exception.
      if (!co_await std::move(modifying)) failure = internal_error("thread not found: " + thread_id);
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return failure;
  }
  {
    // Each mutex is held in a block of its own and never together with the other, so this function
    // imposes no lock order on them.
    std::unique_lock lock(thread_models_mutex_);
    thread_models_[thread_id] = selection;
  }
  {
    std::unique_lock lock(thread_cache_mutex_);
    // Only a thread already in the cache is updated; a missing one is not inserted. Its time is
    // kept in Unix seconds, whereas the store takes the full DateTime.
    if (auto found = thread_cache_.find(thread_id); found != thread_cache_.end()) {
      found->second.model_provider = selection.provider;
      found->second.model = selection.model;
      found->second.selection_mode = selection.mode;
      found->second.updated_at = kelvo_base::DateTime::now_utc().unix_seconds();
    }
  }
  co_return std::nullopt;
}

// Asks the engines one after another and joins their models in that order. The settings are copied
// once at the start, so a change made while an engine is awaited cannot mark defaults by two
// different settings.
kelvo_base::Task<MethodOutcome> AppServer::handle_model_list() {
  const RuntimeConfig config = runtime_->config();
  kelvo_protocol::ModelListResult result;
  for (const auto& engine : runtime_->registry().services().inference_engines) {
    const std::string provider = engine->id();
    std::vector<kelvo_api::inference_engine::ModelDescriptor> models;
    try {
      auto listing = engine->list_models(provider);
      models = co_await std::move(listing);
    } catch (const std::exception&) {
      models.clear();  // one engine's failure leaves the others' models
    }
    for (auto& descriptor : models) {
      kelvo_protocol::Model model;
      // Must run before the next line moves descriptor.id away. Both provider and id have to
      // match: with a/m configured, model m of provider b is not the default.
      model.is_default = provider == config.provider && descriptor.id == config.model;
      model.id = std::move(descriptor.id);
      model.name = std::move(descriptor.name);
      model.model_provider = provider;
      model.default_reasoning_effort = std::move(descriptor.default_reasoning);
      for (auto& effort : descriptor.supported_reasoning) model.reasoning_efforts.push_back(std::move(effort.effort));
      result.models.push_back(std::move(model));
    }
  }
  co_return result_of(result);
}

// Reads the previous choice, resolves the new one, compares the two and only then applies it.
// Applying overwrites the selection that previous is read from, so reading it later would compare
// the new choice with itself and lose the summary.
kelvo_base::Task<MethodOutcome> AppServer::handle_model_select(kelvo_protocol::ModelSelectParams params) {
  std::optional<ProtocolThreadModelSelection> previous;
  if (params.thread_id) {
    auto reading = protocol_thread_model(*params.thread_id);
    previous = co_await std::move(reading);
  } else {
    previous = default_protocol_model_selection();
  }
  const bool manual = std::holds_alternative<kelvo_protocol::model_select_choice::Manual>(params.selection);
  // Live settings are edited only for a manual choice without a thread. A choice made for one
  // thread must not change what applies outside it.
  auto resolving = resolve_model_select_choice(params.selection, manual && !params.thread_id);
  auto resolved = co_await std::move(resolving);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return std::move(*error);
  auto& choice = std::get<ResolvedModelChoice>(resolved);
  auto summary = model_switch_summary(previous, choice.selection);

  // Passes persist for every manual choice, even one with a thread; apply_model_choice looks at it
  // only when no thread is given.
  auto applying = apply_model_choice(params.thread_id, choice, manual);
  auto applied = co_await std::move(applying);
  if (auto* error = std::get_if<JsonRpcError>(&applied)) co_return std::move(*error);
  std::optional<std::string> reasoning = std::get<std::optional<std::string>>(std::move(applied));

  kelvo_protocol::ModelSelectResult result;
  result.selection_mode = choice.selection.mode;
  result.provider = choice.selection.provider;
  result.model = choice.selection.model;
  // Comes from apply_model_choice rather than from the selection, because it may have been filled
  // in there.
  result.reasoning = std::move(reasoning);
  result.model_profile = std::move(choice.profile_label);
  result.model_switch_summary = std::move(summary);
  co_return result_of(result);
}

// Records the choice for one thread or as the default and returns the effort to report. Both
// arguments are references used after a co_await, so the caller has to keep them alive until the
// task ends, as handle_model_select does by awaiting it at once.
kelvo_base::Task<std::variant<std::optional<std::string>, JsonRpcError>> AppServer::apply_model_choice(
    const std::optional<std::string>& thread_id, const ResolvedModelChoice& choice, bool persist) {
  std::optional<std::string> reasoning = choice.selection.reasoning;
  if (!reasoning) {
    const RuntimeConfig live = runtime_->config();
    reasoning = kelvo_core::runtime::model_policy::effective_reasoning_for_model(live, live.provider, live.model);
  }
  if (thread_id) {
    auto recording = set_thread_model_selection(*thread_id, choice.selection);
    if (auto error = co_await std::move(recording)) co_return std::move(*error);
  } else {
    set_default_model_selection(choice.selection);
    // Writing to disk needs both the caller's consent and persistence switched on. An automatic
    // choice, passed with persist false, becomes the default in memory only.
    if (persist && settings_persistence()) {
      auto saving = save_default_model_choice(choice.selection);
      if (auto failure = co_await std::move(saving)) co_return std::move(*failure);
    }
  }
  co_return reasoning;
}

}  // namespace kelvo_app_server
