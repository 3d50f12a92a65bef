// A "!command" typed in the composer, run on the user's machine in the
// user's own login shell, with its output prepared for the timeline.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"

namespace kelvo_tui::app {

inline constexpr std::chrono::seconds kShellCommandLimit{120};
inline constexpr std::size_t kShellTranscriptChars = 8000;
inline constexpr std::chrono::seconds kShellOutputWaitAfterExit{2};

struct ShellCommandResult {
  bool ok = false;
  // The output; for a failure the message ("timed out after 120s", the
  // system's text, or "exit status {code|signal}: {output}").
  std::string text;
};

// The first `max_chars` characters, "\n... output truncated ..." after a
// longer text.
std::string truncate_for_transcript(std::string_view text, std::size_t max_chars);

// Standard output, then standard error on a line of its own, trailing
// white space removed, "(no output)" for nothing, cut for the transcript.
std::string shell_output_text(std::string_view out, std::string_view err);

// Runs `command` with "$SHELL -lc" (/bin/sh without a usable SHELL) in `cwd`
// (else the current folder), standard input empty. The command and what it
// started are stopped when the limit passes, or kShellOutputWaitAfterExit
// after the command exited when something it started still holds its output
// (`server &`): the result then says so after the output.
kelvo_base::Task<ShellCommandResult> run_shell_command(std::string command, std::optional<std::filesystem::path> cwd,
                                                       std::chrono::steady_clock::duration limit = kShellCommandLimit);

}  // namespace kelvo_tui::app
