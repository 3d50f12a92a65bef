// Opening the desktop window from the command line ("kelvo zinto ARGS"):
// checks for a graphical session, starts kelvo-desktop (the one beside this
// program, else the one on PATH) with the arguments and returns at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"

namespace kelvo::desktop_daemon {

inline constexpr std::string_view kNoDesktopProgram =
    "Install Kelvo Zinto or place kelvo-desktop on PATH to open the native workspace";

// Throws require_display()'s message, kNoDesktopProgram when neither
// candidate exists, or the operating system's error of any other failed
// start (a candidate beside `executable` that cannot be run is not passed
// over for the one on PATH).
void open_window(const std::vector<std::string>& arguments, const std::filesystem::path& executable);
void open_window(const std::vector<std::string>& arguments);

kelvo_base::Task<void> run_zinto_cli(commands::Command command, commands::Words words);

}  // namespace kelvo::desktop_daemon
