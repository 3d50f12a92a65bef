// /model and /backend: show the model or backend, or change them through a
// canonical "<backend>/<provider>/<model_id>" reference.
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/providers_records.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

using kelvo_api::model_ref::ModelRef;

std::optional<AgentBackendChoice> backend_choice(std::string_view id) { return agent_backend_from_id(id); }

// Applies a parsed reference for both /model and /backend; command is the name put into error
// texts. A reference to another backend becomes a switch request, while one to the active backend
// is checked against the provider list and then selected.
kelvo_base::Task<Outcome> apply_model_ref_command(Session& app, ModelRef ref, std::string command) {
  const std::string current(agent_backend_id(app.agent_backend));
  if (ref.backend != current) {
    if (std::optional<AgentBackendChoice> choice = backend_choice(ref.backend)) {
      // The model travels with the switch request and is not looked up in the provider list here.
      // The move happens inside this branch, so ref is still intact for the error text below.
      app.request_agent_backend_switch_with_model(*choice, std::move(ref));
      co_return Outcome::Done;
    }
    app.timeline.push_error("unknown backend " + kelvo_base::debug_quote(ref.backend) + " in " + command + " " +
                            ref.to_string() + "; expected kelvo, codex, claude-code, pi, or antigravity");
    co_return Outcome::Usage;
  }
  // Declared outside the try because provider later points into this list; it has to live until
  // the selection parameters are filled.
  kelvo_protocol::ProvidersListResult listed;
  try {
    auto listing = call<kelvo_protocol::ProvidersListResult>(app.client, "providers/list", kelvo_base::Json::object());
    listed = co_await std::move(listing);
  } catch (const std::exception& error) {
    app.record_error(std::string("providers/list failed: ") + error.what());
    // A failed request is not a mistake in the typed command, so the outcome is Done and not
    // Usage.
    co_return Outcome::Done;
  }
  const kelvo_protocol::ProviderDescriptor* provider = nullptr;
  std::string model;
  for (const auto& candidate : listed.providers) {
    // The candidate's id is normalized before the comparison, so a provider matches even when its
    // listed spelling differs from the one in the reference.
    if (kelvo_api::model_ref::normalize_provider_id(candidate.id) != ref.provider) continue;
    // A provider that lists no models cannot confirm the id, so the typed model is accepted as it
    // stands.
    if (candidate.models.empty()) {
      provider = &candidate;
      model = ref.model_id;
      break;
    }
    // If this provider does not offer the model, the outer loop goes on, and a later entry with
    // the same normalized id can still match. The first match wins.
    for (const auto& offered : candidate.models) {
      if (offered.id == ref.model_id) {
        provider = &candidate;
        model = offered.id;
        break;
      }
    }
    if (provider != nullptr) break;
  }
  if (provider == nullptr) {
    app.timeline.push_error("model not found for " + command + " " + ref.to_string());
    co_return Outcome::Usage;
  }
  kelvo_protocol::ProviderSelectParams params;
  params.backend = ref.backend;
  // Sends the id as the server listed it, not the normalized form used for matching.
  params.provider = provider->id;
  params.model = model;
  params.thread_id = app.focused_thread_id();
  auto selecting = app.select_provider_model_params(std::move(params));
  co_await std::move(selecting);
  co_return Outcome::Done;
}

}  // namespace

// Without arguments this reports the active model and opens the settings popup; otherwise the text
// must parse as a full reference before anything is changed.
kelvo_base::Task<Outcome> run_model(Session& app, std::string args) {
  const std::string text(kelvo_base::trim(args));
  if (text.empty()) {
    app.timeline.push_system("Active model: " +
                             model_ref_label(agent_backend_id(app.agent_backend), app.provider_id, app.model_id) +
                             ". Opening model settings.");
    // The popup loads the provider list itself and reports its own failure.
    auto opening = app.open_provider_popup();
    co_await std::move(opening);
    app.push_event("slash command: /model");
    co_return Outcome::Done;
  }
  std::optional<ModelRef> ref = ModelRef::try_parse(text);
  if (!ref) {
    app.timeline.push_error("invalid model reference " + kelvo_base::debug_quote(text) +
                            "; expected canonical <backend>/<provider>/<model_id> format (e.g. /model "
                            "kelvo/anthropic/claude-sonnet-5 or /model codex/openai/gpt-6.3-astra)");
    co_return Outcome::Usage;
  }
  auto applying = apply_model_ref_command(app, std::move(*ref), "/model");
  co_return co_await std::move(applying);
}

// Takes three forms: nothing opens the submenu, a text with a slash is a full reference, and any
// other text is a backend id. "/backend codex" switches without naming a model, while "/backend
// codex/openai/<model_id>" takes the same path as /model.
kelvo_base::Task<Outcome> run_backend(Session& app, std::string args) {
  const std::string text(kelvo_base::trim(args));
  if (text.empty()) {
    // Set before the submenu call, so the menu already counts as open when the submenu is built.
    app.provider_menu_open = true;
    app.open_agent_backend_submenu();
    app.push_event("slash command: /backend");
    co_return Outcome::Done;
  }
  // The slash decides how the text is read, so a malformed reference gets the reference error and
  // is not reported as an unknown backend.
  if (text.find('/') != std::string::npos) {
    std::optional<ModelRef> ref = ModelRef::try_parse(text);
    if (!ref) {
      app.timeline.push_error("invalid /backend target " + kelvo_base::debug_quote(text) +
                              "; expected a backend id (kelvo, codex, claude-code, pi, antigravity) or canonical "
                              "<backend>/<provider>/<model_id>");
      co_return Outcome::Usage;
    }
    auto applying = apply_model_ref_command(app, std::move(*ref), "/backend");
    co_return co_await std::move(applying);
  }
  std::optional<AgentBackendChoice> choice = backend_choice(text);
  if (!choice) {
    app.timeline.push_error("unknown backend " + kelvo_base::debug_quote(text) +
                            "; expected kelvo, codex, claude-code, pi, or antigravity");
    co_return Outcome::Usage;
  }
  // No model is passed, and the chosen id is not compared with the active backend, so naming the
  // current one still sends a request.
  app.request_agent_backend_switch_with_model(*choice, std::nullopt);
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
