// `kelvo acp`: Kelvo as an agent for editors that speak the Agent Client
// Protocol over standard input and output.
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/dispatch.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::commands {

kelvo_config::Config acp_config(kelvo_config::Config config) {
  // Editors that name no model get the ChatGPT-account engine, which signs
  // in through the protocol's own authentication.
  if (!config.provider && !config.model) config.provider = "codex";
  return config;
}

bool uses_codex(const kelvo_config::Config& config) {
  if (std::optional<kelvo_api::model_ref::ModelRef> ref = config.default_model_ref()) return ref->provider == "codex";
  // A provider named without a model runs that provider's default model.
  return config.provider && kelvo_api::model_ref::normalize_provider_id(*config.provider) == "codex";
}

AcpAgentSetup acp_agent_setup(const kelvo_config::Config& config) {
  AcpAgentSetup setup;
  std::string_view version = kVersionLine;
  version.remove_prefix(std::string_view("kelvo ").size());
  version.remove_suffix(1);
  setup.version = std::string(version);
  if (uses_codex(config)) {
    setup.auth_methods.push_back(
        {"codex-login", "Sign in with Codex", "Sign in to your ChatGPT account in a browser."});
  }
  return setup;
}

kelvo_base::Task<void> run_acp_cli(Command /*command*/, Words words) {
  args::CliOptions options = args::parse_cli_options(words);
  args::require_native_backend(options.backend, "acp");
  [[maybe_unused]] AcpAgentSetup setup = acp_agent_setup(acp_config(kelvo_config::load_config()));
  // Everything that can fail before the editor is served has been checked;
  // the protocol adapter itself is not part of this program yet.
  throw kelvo_base::Error("kelvo acp needs the editor agent protocol adapter, which is not available yet");
  co_return;
}

}  // namespace kelvo::commands
