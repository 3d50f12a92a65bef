// The front door of the command line: the version answer, and the dispatcher
// that removes the global --config-dir option and runs the subcommand named
// by the first remaining word.
#pragma once

#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo {

inline constexpr std::string_view kVersionLine = "kelvo 0.7.21\n";

// True when the first argument left after --config-dir is "--version" or
// "-V": the version was printed. Throws "--config-dir requires a path".
bool try_print_version(const std::vector<std::string>& arguments);

// The process's exit status; throws kelvo_base::Error for the program's
// "Error: " report.
kelvo_base::Task<int> run_cli(std::vector<std::string> arguments);

}  // namespace kelvo
