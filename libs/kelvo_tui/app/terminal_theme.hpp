// What the colour theme asks of the terminal it runs in: is the background
// dark, and does it show 24-bit colour? Both answers come from environment
// variables and, inside tmux, from `tmux info`. Nothing is cached: the theme
// asks each time it is built (once per build, never per frame, since the
// colour check may start a program).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_config/env.hpp"

namespace kelvo_tui::app {

// Runs a program (argv[0], looked up on PATH, no shell) and gives its
// standard output when it started and exited with status 0, else nothing.
using CommandRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

// The process's runner: standard input and error on /dev/null, at most a
// megabyte of output, and a child that has not finished after two seconds is
// killed and counts as failed, so that a wedged tmux server cannot hang the
// UI's start.
const CommandRunner& system_command_runner();

// True for a dark background, false for a light one, nothing when unknown,
// from the background index at the end of COLORFGBG ("15;0" is dark).
std::optional<bool> detect_dark_background(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The answer for one COLORFGBG value.
std::optional<bool> colorfgbg_is_dark(std::string_view value);

// True when COLORTERM says so, else (inside tmux) when tmux reports the Tc
// or RGB capability, else when TERM says so.
bool detect_terminal_color_depth(const kelvo_config::EnvLookup& env = kelvo_config::process_env(),
                                 const CommandRunner& run = system_command_runner());

// Whether a `tmux info` output has a Tc or RGB line that reads true or
// enabled.
bool tmux_info_reports_true_color(std::string_view info);

}  // namespace kelvo_tui::app
