/*
 * Maps a turn's progress state to a terminal progress sequence and writes it when the state has
 * changed since the last write.
 */
#include "kelvo_tui/app/progress.hpp"

#include "kelvo_term/terminal.hpp"

namespace kelvo_tui::app {

int indicator_code(TerminalProgress progress) noexcept {
  switch (progress) {
    case TerminalProgress::Working:
      return 3;
    case TerminalProgress::Approval:
    case TerminalProgress::Question:
      return 4;
    case TerminalProgress::Failed:
      return 2;
    case TerminalProgress::NoTurn:
    case TerminalProgress::Done:
      break;
  }
  return 0;
}

std::string osc_sequence(TerminalProgress progress) {
  std::string out = "\x1b]9;4;";
  out += std::to_string(indicator_code(progress));
  out += ";0\x1b\\";
  return out;
}

bool ProgressReporter::flush(kelvo_term::Backend& out) {
  // An empty last_emitted equals no state, so the first call writes even for NoTurn, with code 0.
  if (last_emitted == current) return false;
  const TerminalProgress state = current;
  out.write(osc_sequence(state));
  out.flush();
  last_emitted = state;
  return true;
}

}  // namespace kelvo_tui::app
