#include "kelvo_cli/exec/exec_cli.hpp"

#include <cstdio>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/exec/args.hpp"
#include "kelvo_cli/exec/session.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::exec {

kelvo_base::Task<void> run_exec_cli(std::vector<std::string> arguments) {
  if (wants_help(arguments)) {
    std::fwrite(kExecHelp.data(), 1, kExecHelp.size(), stdout);
    std::fflush(stdout);
    co_return;
  }
  ExecCli cli = parse_exec_cli(arguments);
  std::optional<std::string> prompt = resolve_prompt(cli.prompt);
  kelvo_config::Config config = kelvo_config::load_config();
  args::resolve_effective_backend_and_model(cli.options, config);
  args::require_native_backend(cli.options.backend, "exec");
  bootstrap::BuiltRuntime built = co_await bootstrap::build_runtime_with_config(std::move(config), cli.options);
  std::shared_ptr<kelvo_app_server::AppServer> server = kelvo_app_server::AppServer::create(built.runtime);
  if (kelvo_base::Runtime* loop = kelvo_base::Runtime::current()) server->start_background_tasks(*loop);
  auto client = std::make_shared<kelvo_app_server::LocalAppClient>(server);
  if (cli.options.record_api_transcript) {
    throw kelvo_base::Error("--record-api-transcript is not available yet");
  }
  co_await run_exec_session(client, std::move(cli), std::move(prompt), built.model_label);
}

}  // namespace kelvo::exec
