/*
 * Turns the words of a command line into a CliOptions and, from that, into a backend, a model and
 * the service that runs its threads. Parsing goes word by word, and the choice of backend and
 * model is settled after the last word. What the command line leaves open is then filled from the
 * configuration by resolve_effective_backend_and_model, which relies on the backend_explicit flag
 * set during parsing. Bad input is reported by throwing, with a text meant for the user. The
 * config directory words have their own pair of functions, one that takes them out and one that
 * applies the value.
 */
#include "kelvo_cli/args.hpp"

#include <cstdlib>
#include <system_error>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/help.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_claude_code_backend/backend.hpp"
#include "kelvo_ext_codex_backend/backend.hpp"
#include "kelvo_ext_pi_backend/backend.hpp"

namespace kelvo::args {

using kelvo_api::model_ref::ModelRef;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_base::Error;

// These ids are compared with ModelRef::backend and are the names parse_backend maps back, so a
// spelling changed here must change there too.
std::string_view backend_id(CliAgentBackend backend) {
  switch (backend) {
    case CliAgentBackend::BuiltIn:
      return "kelvo";
    case CliAgentBackend::Codex:
      return "codex";
    case CliAgentBackend::Pi:
      return "pi";
    case CliAgentBackend::ClaudeCode:
      break;
  }
  return "claude-code";
}

// The other words keep their order. For example {"--config-dir", "a", "x", "--config-dir=b"} gives
// {"x"} and "b".
std::pair<std::vector<std::string>, std::optional<std::string>> extract_global_config_dir(
    std::vector<std::string> arguments) {
  std::vector<std::string> rest;
  rest.reserve(arguments.size());
  std::optional<std::string> dir;
  constexpr std::string_view kJoined = "--config-dir=";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string& argument = arguments[i];
    if (argument == "--config-dir") {
      if (i + 1 == arguments.size()) throw Error("--config-dir requires a path");
      // The next word is the path whatever it looks like, and the increment keeps it out of the
      // remaining words.
      dir = std::move(arguments[++i]);
    } else if (argument.starts_with(kJoined)) {
      // Nothing after the "=" gives an empty string, not an absent value, so that
      // apply_config_dir_override can refuse it.
      dir = argument.substr(kJoined.size());
    } else {
      rest.push_back(std::move(argument));
    }
  }
  return {std::move(rest), std::move(dir)};
}

// Every check comes before the first setenv, so a call that throws leaves the environment as it
// was. "~name" is not expanded: it counts as a relative path.
std::filesystem::path apply_config_dir_override(std::string_view value) {
  std::filesystem::path path;
  if (value == "~" || value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) throw Error("could not resolve home directory");
    path = std::filesystem::path(home);
    // "~" and "~/" mean HOME itself, and "~/cfg" appends "cfg". Without the length test, substr(2)
    // would throw on the single character "~".
    if (value.size() > 2) path /= std::string(value.substr(2));
  } else {
    path = std::string(value);
  }
  // Must precede the relative check: an empty path is relative too and would quietly become the
  // working directory.
  if (path.empty()) throw Error("--config-dir cannot be empty");
  // Made absolute so that a later change of working directory does not move it. The parts are
  // joined, not normalized: "../cfg" in /work becomes /work/../cfg.
  if (path.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) throw Error(kelvo_base::os_error_message(ec.value()));
    path = cwd / path;
  }
  ::setenv("KELVO_CONFIG_DIR", path.c_str(), 1);
  ::setenv("KELVO_DATA_DIR", path.c_str(), 1);
  return path;
}

// Case and surrounding blanks do not matter, so " TMUX " is Tmux. The error quotes the lowered,
// trimmed text.
TeamDisplayMode parse_team_display_mode(std::string_view text) {
  std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (value == "auto") return TeamDisplayMode::Auto;
  if (value == "inprocess" || value == "in-process" || value == "in_process") return TeamDisplayMode::InProcess;
  if (value == "tmux") return TeamDisplayMode::Tmux;
  if (value == "iterm" || value == "iterm2") return TeamDisplayMode::Iterm2;
  throw Error("unsupported team display mode " + kelvo_base::debug_quote(value) +
              "; expected auto, in-process, tmux, or iterm2");
}

// Comparison is on the normalized id, while the error for an unknown one quotes the text as it was
// given.
CliAgentBackend parse_backend(std::string_view text) {
  std::string id = kelvo_api::model_ref::normalize_backend_id(text);
  if (id == "kelvo") return CliAgentBackend::BuiltIn;
  if (id == "codex") return CliAgentBackend::Codex;
  if (id == "pi") return CliAgentBackend::Pi;
  if (id == "claude-code") return CliAgentBackend::ClaudeCode;
  if (id == "antigravity") throw Error("the antigravity backend is not built into this Kelvo distribution");
  throw Error("unknown backend " + kelvo_base::debug_quote(text) + "; expected kelvo, codex, claude-code, or pi");
}

// A model names its backend, so it decides alone and a given backend only has to agree: codex with
// kelvo/anthropic/claude-sonnet-5 throws. With neither given, nothing changes and backend_explicit
// stays as it was, which leaves the choice to the configuration.
void apply_backend_and_model(CliOptions& options, std::optional<CliAgentBackend> backend,
                             const std::optional<std::string>& model_text) {
  if (model_text) {
    ModelRef model;
    try {
      model = ModelRef::parse_or_auto(*model_text);
    } catch (const Error&) {
      // Replaces the parser's own reason with one that names the option and the accepted forms.
      // The parse_backend call below is outside the try, so its error reaches the user unchanged.
      throw Error("invalid --model " + kelvo_base::debug_quote(*model_text) +
                  "; expected 'auto' or canonical '<backend>/<provider>/<model_id>' (for example "
                  "kelvo/anthropic/claude-sonnet-5 or codex/openai/gpt-6.3-astra)");
    }
    CliAgentBackend model_backend = parse_backend(model.backend);
    if (backend && *backend != model_backend) {
      throw Error("--backend " + std::string(backend_id(*backend)) + " conflicts with --model " + *model_text +
                  " (backend " + model.backend + ")");
    }
    options.backend = model_backend;
    options.backend_explicit = true;
    options.model = std::move(model);
  } else if (backend) {
    options.backend = *backend;
    options.backend_explicit = true;
  }
}

namespace {

// The value of an option at `i`: the next argument, or the text after "=".
// Returns false when the argument is not this option.
bool option_value(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
                  std::string_view missing, std::string& value) {
  // On a match with a separate value, `i` is left on that value, and the caller's loop steps past
  // it.
  const std::string& argument = arguments[i];
  if (argument == name) {
    if (i + 1 == arguments.size()) throw Error(std::string(missing));
    value = arguments[++i];
    return true;
  }
  // The "=" must follow the name directly: "--model=x" starts with "--mode", but the next
  // character is "l", so it is not taken for that option. "--mode=" matches with an empty value.
  if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
    value = argument.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

namespace {

// The global options; `unknown`, when given, collects every other word and
// "resume" with them (the terminal session's word, no server's).
CliOptions parse_options(const std::vector<std::string>& arguments, std::vector<std::string>* unknown) {
  CliOptions options;
  // Held back until the loop ends, so that --backend and --model may come in either order and are
  // compared once. A repeated option overwrites the earlier value.
  std::optional<CliAgentBackend> backend;
  std::optional<std::string> model_text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::string value;
    if (option_value(arguments, i, "--backend", "--backend requires a backend ID", value)) {
      backend = parse_backend(value);
    } else if (option_value(arguments, i, "--model", "--model requires a value", value)) {
      model_text = value;
    } else if (option_value(arguments, i, "--mode", "--mode requires a value", value)) {
      options.policy_mode = parse_policy_mode(value);
    } else if (argument == "--yolo") {
      // Shares its field with --mode, so whichever of the two comes later wins.
      options.policy_mode = PolicyMode::Bypass;
    } else if (option_value(arguments, i, "--profile", "--profile requires a value", value)) {
      options.runtime_profile = kelvo_api::inference_request::runtime_profile_from_str(value);
    } else if (option_value(arguments, i, "--team-display", "--team-display requires a value", value)) {
      options.team_display = parse_team_display_mode(value);
    } else if (option_value(arguments, i, "--record-api-transcript", "--record-api-transcript requires a path",
                            value)) {
      options.record_api_transcript = value;
    } else if (argument == "--browser-use") {
      options.browser_use = true;
    } else if (argument == "--record-ui-frames") {
      options.record_ui_frames = true;
    } else if (argument == "--trust-workspace") {
      options.trust_workspace = true;
    } else if (unknown != nullptr) {
      // Tested before "resume", so with a collector that word and the one after it land here as
      // well.
      unknown->push_back(argument);
    } else if (argument == "resume") {
      // The next word says what to resume unless it starts with "--": "resume abc" takes "abc",
      // while "resume --yolo" opens the picker and leaves --yolo for the next round.
      if (i + 1 < arguments.size() && (arguments[i + 1].size() < 2 || !arguments[i + 1].starts_with("--"))) {
        options.startup = kelvo_tui::app::tui_startup::Resume{arguments[++i]};
      } else {
        options.startup = kelvo_tui::app::tui_startup::ResumePicker{};
      }
    }
  }
  apply_backend_and_model(options, backend, model_text);
  return options;
}

}  // namespace

// Words that are no global option are passed over without an error here; parse_server_options is
// the strict form.
CliOptions parse_cli_options(const std::vector<std::string>& arguments) { return parse_options(arguments, nullptr); }

CliOptions parse_server_options(const std::vector<std::string>& arguments, std::string_view command) {
  std::vector<std::string> left;
  CliOptions options = parse_options(arguments, &left);
  if (!left.empty()) {
    // The first leftover word is the one reported: "--yollo" as an option, "resume" as an
    // argument.
    const std::string& word = left.front();
    const std::string kind = word.starts_with("-") ? "option" : "argument";
    throw help::UsageError(command, "kelvo " + std::string(command) + ": unknown " + kind + " " +
                                        kelvo_base::debug_quote(word));
  }
  return options;
}

// Order of precedence: a model already set, then an explicit backend, then the configured model,
// then the configured backend. If none applies, options.backend keeps its value.
void resolve_effective_backend_and_model(CliOptions& options, const kelvo_config::Config& config) {
  if (options.model) return;
  std::optional<ModelRef> configured = config.default_model_ref();
  if (options.backend_explicit) {
    // A configured model of another backend is ignored, and options.model stays empty: --backend
    // codex does not pick up a kelvo/... default.
    if (configured && configured->backend == backend_id(options.backend)) options.model = std::move(configured);
    return;
  }
  if (configured) {
    // Read before the move on the next line, which takes the configured model's contents.
    options.backend = parse_backend(configured->backend);
    options.model = std::move(configured);
    return;
  }
  // A blank setting counts as absent instead of reaching parse_backend.
  if (config.backend && !kelvo_base::trim(*config.backend).empty()) options.backend = parse_backend(*config.backend);
}

void require_native_backend(CliAgentBackend backend, std::string_view command) {
  if (backend == CliAgentBackend::BuiltIn) return;
  std::string id(backend_id(backend));
  throw Error("kelvo " + std::string(command) + " does not support external agent backends; use `kelvo --backend " +
              id + "` or `kelvo app-server --backend " + id + "`");
}

std::shared_ptr<kelvo_api::backend::AgentBackend> selected_agent_backend(CliAgentBackend backend) {
  if (backend == CliAgentBackend::BuiltIn) return nullptr;
  const std::string id(backend_id(backend));
  const std::string unavailable = "the " + id + " agent backend is not available in this build of Kelvo";
  // The backend's extension alone, in a registry of its own: nothing else
  // of the default registry is needed to run a thread elsewhere.
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  // Each branch grants one process capability under the manifest's own id, then installs the
  // extension. A new backend needs a branch here, or it ends in the throw below.
  if (backend == CliAgentBackend::Pi) {
    const kelvo_ext_pi_backend::PiBackendExtension extension;
    builder.grant_capability(extension.manifest().id, "process.pi");
    builder.install(extension);
  } else if (backend == CliAgentBackend::Codex) {
    const kelvo_ext_codex_backend::CodexBackendExtension extension;
    builder.grant_capability(extension.manifest().id, "process.codex");
    builder.install(extension);
  } else if (backend == CliAgentBackend::ClaudeCode) {
    // This extension also takes a directory, placed under the config directory as it stands at
    // this call.
    const kelvo_ext_claude_code_backend::ClaudeCodeBackendExtension extension(kelvo_config::config_dir() /
                                                                              "claude-code-threads");
    builder.grant_capability(extension.manifest().id, "process.claude-code-terminal");
    builder.install(extension);
  } else {
    throw Error(unavailable);
  }
  // The lookup uses the text of backend_id, so the extension must register its backend under that
  // same id. This function keeps no hold on the registry, just on the backend found.
  std::shared_ptr<kelvo_api::backend::AgentBackend> found = std::move(builder).build()->agent_backend(id);
  if (!found) throw Error(unavailable);
  return found;
}

// Written out by hand because the enum has a different order, with Pi before ClaudeCode.
std::vector<CliAgentBackend> built_in_agent_backends() {
  return {CliAgentBackend::BuiltIn, CliAgentBackend::Codex, CliAgentBackend::ClaudeCode, CliAgentBackend::Pi};
}

// The fallback serves the built-in backend alone. An external one gets an empty string when the
// model is absent or belongs to another backend.
std::string startup_model(CliAgentBackend backend, const std::optional<ModelRef>& model, std::string_view fallback) {
  if (backend != CliAgentBackend::BuiltIn) {
    return model && model->backend == backend_id(backend) ? model->to_string() : std::string();
  }
  return model && model->backend == "kelvo" ? model->to_string() : std::string(fallback);
}

// Message "Parse error" with code -32700 gives "Parse error (-32700)".
std::string response_error_text(const kelvo_protocol::JsonRpcError& error) {
  std::string text = error.message + " (" + std::to_string(error.code) + ")";
  if (error.data) text += "\n" + kelvo_base::to_json_string(*error.data);
  return text;
}

// The error is looked at first, so a response carrying both error and result counts as failed. A
// JSON null counts as missing, so decode_response has no null to convert.
kelvo_base::Json take_result(kelvo_protocol::JsonRpcResponse response) {
  if (response.error) throw Error(response_error_text(*response.error));
  if (!response.result || response.result->is_null()) throw Error("missing result");
  return std::move(*response.result);
}

}  // namespace kelvo::args
