// The desktop program's start: the display check, the start folder, the
// last-workspace record, the saved session of that folder and the one main
// window, until Ctrl+Q or the window's close ends it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_desktop_app {

// "Kelvo Zinto needs a graphical desktop. …" unless DISPLAY, else
// WAYLAND_DISPLAY, is set and non-empty.
void require_display();

// Takes "--config-dir DIR" (or "--config-dir=DIR") out of the arguments and
// points KELVO_CONFIG_DIR and KELVO_DATA_DIR at it.
std::vector<std::string> apply_config_dir(std::vector<std::string> args);

// <config>/desktop/<SHA-256 of the canonical folder, lower-case hex>.
std::filesystem::path project_state_dir(const std::filesystem::path& config_dir, const std::filesystem::path& folder);

// The whole desktop; the process's exit status.
int run_desktop(int argc, char** argv);

}  // namespace kelvo_desktop_app
