// Slash-command methods: "commands/list", "commands/expand" and
// "commands/run", over one command registry per server.
#include <filesystem>
#include <functional>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_commands/expand.hpp"
#include "kelvo_commands/registry.hpp"
#include "kelvo_commands/workspace.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_skills/registry.hpp"

namespace kelvo_app_server {
namespace {

namespace fs = std::filesystem;
using kelvo_commands::registry::CommandsRegistry;

kelvo_protocol::CommandDescriptor command_descriptor(const kelvo_commands::spec::CommandSpec& spec) {
  kelvo_protocol::CommandDescriptor d;
  d.name = spec.name;
  d.description = spec.description;
  d.argument_hint = spec.argument_hint;
  d.source = spec.display_source();
  d.model = spec.model;
  d.agent = spec.agent;
  d.has_shell_includes = !spec.include.shell.empty();
  d.has_url_includes = !spec.include.urls.empty();
  return d;
}

// The settings' folder, else the process's; none when neither is known.
std::optional<fs::path> settings_workspace(const kelvo_core::runtime::RuntimeConfig& settings) {
  if (settings.workspace) return *settings.workspace;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  return here;
}

kelvo_base::Task<kelvo_config::Config> load_config_off_loop() {
  std::function<kelvo_config::Config()> work = [] { return kelvo_config::load_config(); };
  co_return co_await kelvo_base::spawn_blocking(std::move(work));
}

JsonRpcError plain_error(std::int32_t code, std::string message) {
  return JsonRpcError{code, std::move(message), std::nullopt};
}

}  // namespace

kelvo_base::Task<std::shared_ptr<const CommandsRegistry>> AppServer::command_registry() {
  {
    std::lock_guard lock(commands_mutex_);
    if (commands_) co_return commands_;
  }
  // One build at a time: callers that waited read the finished build, or
  // try again themselves when it failed.
  auto locking = commands_build_mutex_.lock();
  auto guard = co_await std::move(locking);
  {
    std::lock_guard lock(commands_mutex_);
    if (commands_) co_return commands_;
  }
  const fs::path workspace = settings_workspace(runtime_->config()).value_or(fs::path());
  std::function<std::shared_ptr<const CommandsRegistry>()> build = [workspace] {
    // A command file named like a built-in gives way to it rather than
    // taking every other command down with it.
    auto registry = kelvo_commands::workspace::build_workspace_commands_registry(
        kelvo_config::load_config(), workspace, kelvo_commands::workspace::enabled_package_command_dirs(workspace),
        kelvo_config::process_env(), kelvo_commands::registry::BuiltInClash::KeepBuiltIn);
    return std::make_shared<const CommandsRegistry>(std::move(registry));
  };
  auto built = co_await kelvo_base::spawn_blocking(std::move(build));
  std::lock_guard lock(commands_mutex_);
  commands_ = built;
  co_return built;
}

kelvo_base::Task<std::variant<kelvo_protocol::CommandsExpandResult, JsonRpcError>> AppServer::expand_command(
    std::string name, std::string arguments, std::optional<std::string> workspace) {
  std::shared_ptr<const CommandsRegistry> registry;
  std::optional<kelvo_config::Config> config;
  std::optional<JsonRpcError> failure;
  try {
    auto getting = command_registry();
    registry = co_await std::move(getting);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  const auto* spec = registry->get(name);
  if (!spec) {
    co_return plain_error(kelvo_protocol::rpc_code::kInvalidParams, "unknown command " + kelvo_base::debug_quote(name));
  }
  try {
    auto loading = load_config_off_loop();
    config = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  const auto settings = runtime_->config();
  std::optional<fs::path> root = workspace ? std::optional<fs::path>(*workspace) : settings_workspace(settings);
  if (!root) co_return plain_error(kelvo_protocol::rpc_code::kServerError, "could not resolve command workspace");
  auto skills = runtime_->shared_skills();
  auto skill_registry =
      std::make_shared<const kelvo_skills::registry::SkillRegistry>(kelvo_skills::registry::SkillRegistry{
          skills->skills, skills->diagnostics});
  auto request = kelvo_commands::workspace::expansion_request(*config, *spec, std::move(arguments), std::move(*root),
                                                               settings.policy_mode, std::move(skill_registry));
  // File includes read the disk.
  std::function<kelvo_commands::expand::ExpandedCommand()> work = [request = std::move(request)] {
    return kelvo_commands::expand::expand_command(request);
  };
  kelvo_commands::expand::ExpandedCommand expanded;
  try {
    expanded = co_await kelvo_base::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  kelvo_protocol::CommandsExpandResult result;
  result.command = command_descriptor(*spec);
  result.message = std::move(expanded.message);
  result.context_blocks = std::move(expanded.context_blocks);
  result.allowed_tools = std::move(expanded.allowed_tools);
  result.model = std::move(expanded.model);
  result.agent = std::move(expanded.agent);
  co_return result;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_commands_list(std::optional<kelvo_base::Json> params) {
  // Any params are accepted; a string "threadId" naming a thread of the
  // agent backend adds that session's own commands after the server's.
  std::optional<std::string> thread_id;
  if (params && params->is_object()) {
    const kelvo_base::Json* given = params->find("threadId");
    if (given && given->is_string()) thread_id = given->get_string();
  }
  std::shared_ptr<const CommandsRegistry> registry;
  std::optional<JsonRpcError> failure;
  try {
    // With [commands] live_reload on (the default) a listing reads the
    // command folders again, so that a file added since the last one is
    // offered, and then expands; otherwise the first registry built stays.
    auto loading = load_config_off_loop();
    const kelvo_config::Config config = co_await std::move(loading);
    if (!config.commands || config.commands->live_reload) {
      std::lock_guard lock(commands_mutex_);
      commands_.reset();
    }
    auto getting = command_registry();
    registry = co_await std::move(getting);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_protocol::CommandsListResult result;
  result.commands.reserve(registry->commands().size());
  for (const auto& [name, spec] : registry->commands()) result.commands.push_back(command_descriptor(spec));
  for (const auto& shadowed : registry->overrides()) {
    if (!std::holds_alternative<kelvo_commands::spec::command_source::BuiltIn>(shadowed.source)) continue;
    result.diagnostics.push_back("command /" + shadowed.name + " from " +
                                 kelvo_commands::spec::display_source(shadowed.overridden_source) +
                                 " is shadowed by the built-in command");
  }

  std::shared_ptr<AgentBackendBridge> bridge;
  if (thread_id) bridge = agent_backend_bridge();
  if (bridge) {
    // A failed listing is the request's failure: answering without the
    // backend's commands would look like a backend that has none.
    std::vector<kelvo_protocol::CommandDescriptor> native;
    try {
      auto asking = bridge->has_thread(*thread_id);
      if (co_await std::move(asking)) {
        auto listing = bridge->list_commands(*thread_id);
        native = co_await std::move(listing);
      }
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
    for (auto& d : native) result.commands.push_back(std::move(d));
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_commands_expand(kelvo_protocol::CommandsExpandParams params) {
  auto expanding = expand_command(std::move(params.name), std::move(params.arguments), std::move(params.workspace));
  auto expanded = co_await std::move(expanding);
  if (auto* error = std::get_if<JsonRpcError>(&expanded)) co_return std::move(*error);
  co_return result_of(std::get<kelvo_protocol::CommandsExpandResult>(expanded));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_commands_run(kelvo_protocol::CommandsRunParams params) {
  auto expanding = expand_command(params.name, std::move(params.arguments), params.workspace);
  auto outcome = co_await std::move(expanding);
  if (auto* error = std::get_if<JsonRpcError>(&outcome)) co_return std::move(*error);
  auto& expanded = std::get<kelvo_protocol::CommandsExpandResult>(outcome);

  std::optional<JsonRpcError> failure;
  // A thread neither stored nor started here cannot take a turn (the
  // runtime would otherwise start one on a thread nobody can read back).
  bool known = cached_thread(params.thread_id).has_value();
  try {
    if (!known) {
      auto loading = runtime_->load_thread_metadata(params.thread_id);
      known = (co_await std::move(loading)).has_value();
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (!known) co_return internal_error("thread not found: " + params.thread_id);

  std::string workspace;
  if (params.workspace) {
    workspace = *params.workspace;
  } else {
    try {
      auto finding = runtime_->workspace_for_thread(params.thread_id);
      workspace = co_await std::move(finding);
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
  }
  // The built-in instructions, unless the server was given a text of its own.
  kelvo_api::inference_request::InstructionBundle instructions = kelvo_core::instructions::default_instructions();
  {
    std::lock_guard lock(options_mutex_);
    if (instructions_) instructions = kelvo_api::inference_request::InstructionBundle{instructions_, {}, {}};
  }
  kelvo_core::runtime::StartTurnRequest request(params.thread_id, expanded.message, {}, std::move(workspace),
                                                std::nullopt, expanded.model, std::nullopt, std::move(instructions),
                                                std::nullopt, std::nullopt, false);
  std::string turn_id;
  try {
    auto starting = runtime_->start_turn(std::move(request));
    turn_id = co_await std::move(starting);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::CommandsRunResult{std::move(turn_id), std::move(expanded)});
}

}  // namespace kelvo_app_server
