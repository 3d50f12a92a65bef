/*
 * Runs the Codex app server as a child per operation and translates between its JSON answers and
 * the backend types. connect hands its channel to a CodexSession, while list_threads and
 * list_models each spawn one, send their requests in sequence and convert the entries under
 * "data". Entries lacking the id they need are skipped, not treated as errors. The policy helpers
 * turn one PolicyMode into the strings Codex expects, and the extension at the end registers the
 * backend.
 */
#include "kelvo_ext_codex_backend/backend.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_codex_backend/mapping.hpp"
#include "kelvo_ext_codex_backend/protocol.hpp"
#include "kelvo_ext_codex_backend/session.hpp"

namespace kelvo_ext_codex_backend {

using kelvo_api::backend::BackendModel;
using kelvo_api::backend::PolicyMode;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// The reference points into result, which must outlive its use. Any other shape yields a static
// empty array, so callers can loop without checks.
const kelvo_base::JsonArray& data_of(const Json& result) {
  static const kelvo_base::JsonArray kEmpty;
  const Json* data = result.is_object() ? result.find("data") : nullptr;
  const kelvo_base::JsonArray* items = data ? data->if_array() : nullptr;
  return items ? *items : kEmpty;
}

}  // namespace

const char* approval_policy(PolicyMode mode) {
  // Only Default and Plan let Codex ask for approval; in the other modes it never asks, and the
  // sandbox kind alone sets the limits.
  return mode == PolicyMode::Default || mode == PolicyMode::Plan ? "on-request" : "never";
}

const char* sandbox_kind(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Plan:
      return "readOnly";
    case PolicyMode::Bypass:
      return "dangerFullAccess";
    default:
      return "workspaceWrite";
  }
}

const char* thread_sandbox(PolicyMode mode) {
  // Derived from sandbox_kind so that both spellings follow the same choice of mode; the last
  // return covers "dangerFullAccess".
  const std::string_view kind = sandbox_kind(mode);
  if (kind == "workspaceWrite") return "workspace-write";
  if (kind == "readOnly") return "read-only";
  return "danger-full-access";
}

std::string normalize_codex_model_id(std::string_view model) {
  const std::string text(kelvo_base::trim(model));
  if (text.empty()) return {};
  try {
    auto ref = kelvo_api::model_ref::ModelRef::parse(text);
    // A parsed reference whose backend is not built in falls through to the slash rule below, as
    // does text that fails to parse.
    if (kelvo_api::model_ref::is_built_in_backend(ref.backend)) {
      if (ref.backend == "codex") return ref.model_id;
      throw Error("Codex backend cannot run model for backend \"" + ref.backend + "\"");
    }
  } catch (const kelvo_api::model_ref::ModelRefError&) {
    // Not a three-part reference.
  }
  // Drops what precedes the first slash only, so "x/y/z" with an unknown backend x gives "y/z". If
  // either side is blank, as in "x/", the text is returned whole.
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos && !kelvo_base::trim(std::string_view(text).substr(0, slash)).empty() &&
      !kelvo_base::trim(std::string_view(text).substr(slash + 1)).empty()) {
    return std::string(kelvo_base::trim(std::string_view(text).substr(slash + 1)));
  }
  return text;
}

Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> CodexBackend::connect(
    kelvo_api::backend::BackendStart start) const {
  // The workspace has to be read here, before start is moved into the session.
  auto spawning = CodexChannel::spawn(program_, start.workspace);
  auto channel = co_await std::move(spawning);
  auto opening = CodexSession::open(std::move(channel), std::move(start));
  std::unique_ptr<kelvo_api::backend::AgentBackendSession> session = co_await std::move(opening);
  co_return session;
}

Task<std::vector<kelvo_api::backend::BackendThreadSummary>> CodexBackend::list_threads(
    std::string workspace, std::optional<std::size_t> limit) const {
  auto spawning = CodexChannel::spawn(program_, workspace);
  auto channel = co_await std::move(spawning);
  auto listing = channel->request("thread/list", Json{{"cwd", workspace}, {"limit", limit.value_or(100)}});
  Json result = co_await std::move(listing);
  std::vector<kelvo_api::backend::BackendThreadSummary> threads;
  for (const Json& entry : data_of(result)) {
    const Json* id = entry.is_object() ? entry.find("id") : nullptr;
    // A thread without a string id could not be resumed or named, so it is left out.
    if (!id || !id->is_string()) continue;
    threads.push_back(kelvo_api::backend::summary_from_snapshot(id->get_string(), mapping::string_at(entry, "model"),
                                                                mapping::snapshot_from_thread(entry)));
  }
  co_return threads;
}

Task<std::vector<BackendModel>> CodexBackend::list_models(std::string workspace) const {
  auto spawning = CodexChannel::spawn(program_, workspace);
  auto channel = co_await std::move(spawning);
  auto reading = channel->request("config/read", Json::object());
  Json config = co_await std::move(reading);
  // Both pointers refer into config, which therefore has to stay alive and unchanged through the
  // loop below.
  const std::string* configured_model = text_at(config, "/config/model");
  const std::string* configured_effort = text_at(config, "/config/model_reasoning_effort");
  auto listing = channel->request("model/list", Json::object());
  Json result = co_await std::move(listing);
  std::vector<BackendModel> models;
  for (const Json& entry : data_of(result)) {
    const std::string* id = text_at(entry, "/model");
    if (!id) continue;
    BackendModel model;
    model.id = *id;
    const std::string* provider = text_at(entry, "/modelProvider");
    model.provider_id = provider && !kelvo_base::trim(*provider).empty() ? std::string(kelvo_base::trim(*provider))
                                                                          : std::string("openai");
    // The check needs the provider, so it comes after the "openai" default has been filled in.
    if (kelvo_api::catalog::is_retired_astra_model(model.provider_id, model.id)) continue;
    const std::string* display = text_at(entry, "/displayName");
    model.display_name = display ? *display : model.id;
    const std::string* default_effort = text_at(entry, "/defaultReasoningEffort");
    // The configured effort applies to the configured model alone; others keep the server's
    // default, or "medium" if it gives none.
    if (configured_model && *configured_model == model.id && configured_effort) {
      model.default_reasoning = *configured_effort;
    } else {
      model.default_reasoning = default_effort ? *default_effort : std::string("medium");
    }
    if (const Json* efforts = json_pointer(entry, "/supportedReasoningEfforts"); efforts && efforts->is_array()) {
      for (const Json& effort : efforts->get_array()) {
        if (const std::string* name = text_at(effort, "/reasoningEffort")) model.reasoning_efforts.push_back(*name);
      }
    }
    // A configured model overrides the server's isDefault flags. If it is not in the list, no
    // model is marked as default.
    if (configured_model) {
      model.is_default = model.id == *configured_model;
    } else {
      const Json* is_default = json_pointer(entry, "/isDefault");
      model.is_default = is_default && is_default->is_bool() && is_default->get_bool();
    }
    models.push_back(std::move(model));
  }
  co_return models;
}

kelvo_api::extension::ExtensionManifest CodexBackendExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  ExtensionManifest manifest = ExtensionManifest::builder("kelvo-ext-codex-backend", "Codex Agent Backend", "0.1.0")
                                   .description("Codex app-server agent runtime")
                                   .provides(ProvidedService{ServiceKind::AgentBackend, "codex"})
                                   .build();
  manifest.required_capabilities.push_back({"process.codex", std::nullopt});
  return manifest;
}

void CodexBackendExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // CodexBackend::id() returns "codex", the same name the manifest declares for its AgentBackend
  // service; the two have to agree.
  builder.agent_backend(std::make_shared<CodexBackend>("codex"));
}

}  // namespace kelvo_ext_codex_backend
