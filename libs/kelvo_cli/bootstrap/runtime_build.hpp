// The one place where configuration becomes runtime objects: settles policy
// mode, profile and default model, resolves the sections the runtime and the
// registry need, builds the default extension registry and the runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_extension_host/runtime_setup.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_config/config.hpp"

namespace kelvo_core::runtime {
class Runtime;
}  // namespace kelvo_core::runtime

namespace kelvo::bootstrap {

struct BuiltRuntime {
  std::shared_ptr<kelvo_core::runtime::Runtime> runtime;
  std::string model_label;  // "auto" under automatic selection, else the default model id
  // Under automatic selection when no provider it could pick has
  // credentials: the sentence that says what to set.
  std::optional<std::string> unusable_auto;
  // The discovery catalogue is written beside the rest of the start; the
  // build is given up and joined when this goes (its `wait` lets it finish).
  std::shared_ptr<kelvo_extension_host::runtime_setup::DiscoveryCatalogBuild> catalog;
};

// Takes a warning's text (one or more lines, each ending in "\n"), from any
// thread, also after the build returned (MCP servers and the tool catalogue
// go on starting).
using WarningSink = std::function<void(const std::string&)>;

// Warnings (provider repair, bypass mode, browser use, MCP servers) go to
// `warn`, standard error when it is empty, and never stop the build. Throws
// kelvo_base::Error: the first resolver, registry or runtime error
// unchanged. config.toml is never written here: a provider repair applies
// to this run only.
kelvo_base::Task<BuiltRuntime> build_runtime_with_config(kelvo_config::Config config, args::CliOptions options,
                                                         WarningSink warn = {});

}  // namespace kelvo::bootstrap
