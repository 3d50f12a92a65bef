// `kelvo exec`: the help text, the set-up steps in their order (options,
// prompt, configuration, backend check, runtime, in-process app server) and
// the optional API transcript of the run.
#pragma once

#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo::exec {

// `arguments` are the words after "exec". Throws kelvo_base::Error.
kelvo_base::Task<void> run_exec_cli(std::vector<std::string> arguments);

}  // namespace kelvo::exec
