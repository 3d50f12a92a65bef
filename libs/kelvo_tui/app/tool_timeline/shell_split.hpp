// Splitting a shell command text into simple commands and their words, for
// describing commands the model asks to run without ever running or
// expanding them. Only a small subset of POSIX shell is understood: plain
// words, quoting, backslash escapes and the separators ";", line feed, "&&",
// "||" and "|". Anything beyond it (expansions, substitutions, redirections,
// subshells, background jobs, brace and history syntax, comments) makes the
// split fail, and the caller falls back to a generic description.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_tui::app::tool_timeline {

// One simple command.
struct CommandSegment {
  // At least one word; quotes and escapes resolved, so a quoted empty string
  // is an empty word.
  std::vector<std::string> words;
  // The separator that closed the previous segment was a single "|": this
  // command reads the previous one's output.
  bool piped = false;

  friend bool operator==(const CommandSegment&, const CommandSegment&) = default;
};

struct SplitCommand {
  // In text order; never empty.
  std::vector<CommandSegment> segments;
  // For each separator that closed a non-empty segment, the byte offset just
  // after the separator's last character. Line feeds that only continue a
  // command after "&&", "||" or "|" give none.
  std::vector<std::size_t> cut_offsets;

  friend bool operator==(const SplitCommand&, const SplitCommand&) = default;
};

// Splits `text` as it is (no trimming; offsets index exactly this text).
// None for anything outside the subset, an unterminated quote, a dangling
// operator, and an empty or white-space-only text. No length limit: callers
// apply their own.
std::optional<SplitCommand> split_command(std::string_view text);

}  // namespace kelvo_tui::app::tool_timeline
