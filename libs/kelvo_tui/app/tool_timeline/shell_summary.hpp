// Short descriptions of shell commands for the conversation timeline: a
// label such as "Read", "Search" or "Run" with one line saying what the
// command reads, searches, lists or runs, and the command broken into one
// display line per simple command for the tool detail view. Both work from
// the command text alone; nothing is run, expanded or resolved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo_tui::app::tool_timeline {

// The nine labels a summary can carry.
inline constexpr std::string_view kLabelRead = "Read";
inline constexpr std::string_view kLabelSearch = "Search";
inline constexpr std::string_view kLabelListFiles = "List files";
inline constexpr std::string_view kLabelReadAndSearch = "Read & search";
inline constexpr std::string_view kLabelReadAndList = "Read & list";
inline constexpr std::string_view kLabelSearchAndList = "Search & list";
inline constexpr std::string_view kLabelInspectFiles = "Inspect files";
inline constexpr std::string_view kLabelRun = "Run";
inline constexpr std::string_view kLabelRunCommands = "Run commands";

struct ShellSummary {
  // One line without control characters; may be empty.
  std::string text;
  // One of the kLabel… texts (static storage).
  std::string_view label;

  friend bool operator==(const ShellSummary&, const ShellSummary&) = default;
};

// The label and text for a shell command. A command that is too long (over
// 8192 bytes once trimmed), cannot be split, or does not start with a plain
// program name gives "Run" with "shell command".
ShellSummary summarize(std::string_view command);

// The command as display lines, each a view into `command`: one per simple
// command, each separator ending the line it closes; a command with line
// feeds, over 8192 bytes, or outside the splitter's subset gives its plain
// lines instead.
std::vector<std::string_view> command_display_lines(std::string_view command);

}  // namespace kelvo_tui::app::tool_timeline
