#include "kelvo_extension_host/codex_provider.hpp"

#include <memory>
#include <system_error>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/cli_identity.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_extension_host::codex_provider {

namespace ie = kelvo_api::inference_engine;
namespace ext = kelvo_api::extension;

namespace {

std::string missing_auth_message() {
  return "codex auth is missing; run `" + kelvo_api::cli_identity::auth_login_command("codex") + "`";
}

// Whether either of the stored tokens is usable text; an unreadable or
// broken store counts as no tokens.
bool has_usable_tokens(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  try {
    kelvo_base::Json tokens = kelvo_base::parse_json(kelvo_base::read_file(path));
    for (const char* key : {"access", "refresh"}) {
      const kelvo_base::Json* value = tokens.find(key);
      const std::string* text = value != nullptr ? value->if_string() : nullptr;
      if (text != nullptr && !kelvo_base::trim(*text).empty()) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

std::filesystem::path token_store_path() { return kelvo_config::config_dir() / "codex.json"; }

std::string CodexOAuthInferenceEngine::id() const { return "codex"; }

ie::InferenceCapabilities CodexOAuthInferenceEngine::capabilities() const {
  ie::InferenceCapabilities caps{true, true, true, true, true, true, true, true, false};
  return caps;
}

ie::InferenceEngineMetadata CodexOAuthInferenceEngine::metadata() const {
  ie::InferenceEngineMetadata metadata;
  metadata.display_name = "Codex";
  metadata.description = "ChatGPT account provider for Codex models";
  metadata.auth_label = "ChatGPT Plus/Pro";
  metadata.sort_order = 10;
  metadata.recommended = true;
  metadata.auth_type = kelvo_api::inference_request::ProviderAuthType::OAuth;
  metadata.authenticated = has_usable_tokens(token_store_path());
  return metadata;
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> CodexOAuthInferenceEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_codex(false);
}

bool CodexOAuthInferenceEngine::requires_native_compaction() const { return true; }

kelvo_base::Task<ie::InferenceEventStreamPtr> CodexOAuthInferenceEngine::stream_turn(ie::InferenceTurnContext,
                                                                                    ie::AgentInferenceRequest) const {
  if (!has_usable_tokens(token_store_path())) throw kelvo_base::Error(missing_auth_message());
  throw kelvo_base::Error("the ChatGPT-account transport is not built into this Kelvo distribution yet");
  co_return nullptr;
}

ext::ExtensionManifest CodexOAuthProviderExtension::manifest() const {
  return ext::ExtensionManifest::builder("kelvo-ext-codex-oauth-provider", "Codex OAuth Provider", "0.1.0")
      .description("Codex provider backed by ChatGPT OAuth")
      .provides({ext::ServiceKind::InferenceEngine, "codex"})
      .build();
}

void CodexOAuthProviderExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<CodexOAuthInferenceEngine>());
}

}  // namespace kelvo_extension_host::codex_provider
