#include "kelvo_cli/entry.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_cli/app_server/app_server_command.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/dispatch.hpp"

namespace kelvo {

namespace {

int report(const std::exception& error) {
  std::string text = kelvo_base::format_error_report(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (try_print_version(arguments)) return 0;
    // --config-dir is applied here, on the only thread of the process, so
    // that no thread can read the environment while it changes.
    auto [rest, dir] = args::extract_global_config_dir(arguments);
    if (dir) args::apply_config_dir_override(*dir);
    arguments = std::move(rest);
    if (!arguments.empty() && arguments[0] == "app-server") {
      // The app server runs on its own large-stack thread with its own
      // runtime; starting the dispatcher's runtime first would only cost.
      app_server::run_app_server_on_large_stack(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
      return 0;
    }
  } catch (const std::exception& error) {
    return report(error);
  }
  try {
    return kelvo_base::run_on_thread(
        {std::string(kelvo_base::kMainThreadName), kelvo_base::kThreadStackSize}, [&]() -> int {
          // Up to one worker per processor, started as tasks appear: one
          // exec or one-shot subcommand needs a handful.
          kelvo_base::RuntimeOptions options;
          options.workers_on_demand = true;
          kelvo_base::Runtime runtime(options);
          int status = runtime.block_on(run_cli(std::move(arguments)));
          runtime.stop();
          return status;
        });
  } catch (const std::exception& error) {
    return report(error);
  } catch (...) {
    // Not an error value at all: something escaped that nobody threw on
    // purpose. Its payload has no text to show.
    return report(kelvo_base::Error("Kelvo main thread panicked: <non-error payload>"));
  }
}

}  // namespace kelvo
