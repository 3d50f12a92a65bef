// The one place where configuration becomes runtime objects: settles policy
// mode, profile and default model, resolves the sections the runtime and the
// registry need, builds the default extension registry and the runtime.
#pragma once

#include <memory>
#include <string>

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
};

// Warnings (provider repair, bypass mode, browser use) go to standard error,
// one line each, and never stop the build. Throws kelvo_base::Error: the
// first resolver, registry or runtime error unchanged. config.toml is never
// written here: a provider repair applies to this run only.
kelvo_base::Task<BuiltRuntime> build_runtime_with_config(kelvo_config::Config config, args::CliOptions options);

}  // namespace kelvo::bootstrap
