// The host terminal's status: a terminal that hosts several agent sessions
// (it announces itself with VOMA_BLOCK) is told each session's title and
// progress state through the window-title sequence and the private status
// sequence 7501. The bytes:
//
//   \x1b]2;Kelvo: <title>\x07
//   \x1b]7501;state=blocked:id=kelvo:app=kelvo:kind=question:title=<b64>:msg=<b64>\x07
//
// and, when the status is dropped after anything was written,
//
//   \x1b]7501;state=clear:id=kelvo\x07\x1b]2;\x07
//
// Used only by the event loop's thread, between frames.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_config/env.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/progress.hpp"

namespace kelvo_tui::app {

// A title fit for a terminal's title bar: its first line, trimmed, without
// control characters or bidirectional marks and overrides (which could make
// the title read other than it is), at most 56 characters and 160 bytes,
// longer ones cut and ended with "...". May be empty.
std::string clean_title(std::string_view title);

class VomaStatus {
 public:
  // The status on standard output when VOMA_BLOCK is set and not empty,
  // the UI does not run inside tmux and standard output is a terminal;
  // nothing otherwise, and then nothing is ever written. Titles name the
  // thread unless KELVO_VOMA_THREAD_TITLES is "0".
  static std::optional<VomaStatus> detect(const kelvo_config::EnvLookup& env = kelvo_config::process_env());
  // The same with the terminal test and the output given.
  static std::optional<VomaStatus> detect(const kelvo_config::EnvLookup& env, bool stdout_is_terminal,
                                          std::unique_ptr<kelvo_term::Backend> out);

  VomaStatus(std::unique_ptr<kelvo_term::Backend> out, bool thread_titles);
  VomaStatus(VomaStatus&& other) noexcept;
  VomaStatus& operator=(VomaStatus&& other) noexcept;
  VomaStatus(const VomaStatus&) = delete;
  VomaStatus& operator=(const VomaStatus&) = delete;
  // Clears the host's status when something was written; errors are ignored.
  ~VomaStatus();

  // Tells the host the title and state, writing only what changed since the
  // last completed report. `title` is the backend view's title (none when it
  // has none), `fallback_label` the short thread id used when the title
  // cleans to nothing. Throws kelvo_base::Error when writing fails; the next
  // report then writes again.
  void report(const std::optional<std::string>& title, std::string_view fallback_label, TerminalProgress state);

  bool thread_titles() const { return thread_titles_; }
  const std::optional<std::string>& last_title() const { return last_title_; }

 private:
  void clear() noexcept;

  std::unique_ptr<kelvo_term::Backend> out_;
  bool thread_titles_ = true;
  std::optional<std::string> last_title_;
  TerminalProgress last_state_ = TerminalProgress::NoTurn;
  bool emitted_ = false;
};

}  // namespace kelvo_tui::app
