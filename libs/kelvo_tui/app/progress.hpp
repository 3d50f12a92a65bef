// The progress state of the turn the terminal UI shows, mirrored into the
// host terminal's progress indicator (OSC 9;4). The same state drives the
// host-terminal status and the desktop view state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo_term {
class Backend;
}

namespace kelvo_tui::app {

enum class TerminalProgress : std::uint8_t { NoTurn, Working, Approval, Question, Done, Failed };

// The OSC 9;4 state code: 0 removes the indicator, 2 shows an error, 3 an
// indeterminate progress and 4 a paused one.
int indicator_code(TerminalProgress progress) noexcept;

// "\x1b]9;4;<code>;0\x1b\\".
std::string osc_sequence(TerminalProgress progress);

// One per application: the state its handlers set, and what the terminal was
// last told.
struct ProgressReporter {
  TerminalProgress current = TerminalProgress::NoTurn;
  std::optional<TerminalProgress> last_emitted;

  // Writes the sequence of `current` and flushes, unless that very state was
  // the last one written; true when it wrote. A write or flush error
  // propagates (kelvo_base::Error from the backend) and leaves
  // `last_emitted` as it was, so the next call writes again. States that
  // share a code (NoTurn and Done, Approval and Question) still count as
  // changes.
  bool flush(kelvo_term::Backend& out);

  friend bool operator==(const ProgressReporter&, const ProgressReporter&) = default;
};

}  // namespace kelvo_tui::app
