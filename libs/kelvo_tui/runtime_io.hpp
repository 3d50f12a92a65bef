// What the terminal UI does to the real terminal before and after its event
// loop, and the narrow interfaces through which the loop reads input:
//
//   tmux::tmux_ensure_extended_keys_for_shift_enter();  // once, early
//   ExitSignals signals;                                // SIGTERM/SIGHUP end the loop
//   TerminalSession session = TerminalSession::enter();
//   TerminalInputSource input;
//   ... loop: draw through session.terminal(), poll/read input,
//       stop when exit_requested() ...
//   session.restore();                                  // on every way out
//
// The clock the loop reads is TuiClock (kelvo_tui/clock.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api_transcript/format.hpp"
#include "kelvo_app_client/recording.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_term/tty.hpp"
#include "kelvo_tui/runtime_io/tmux.hpp"

namespace kelvo_tui::runtime_io {

using kelvo_api_transcript::RecordedUiInput;

// The terminal in the UI's modes: raw mode, alternate screen, bracketed
// paste, mouse capture, focus reporting and keyboard enhancement flags, over
// standard input and output. Move-only.
class TerminalSession {
 public:
  // Applies the tmux guard, enables raw mode, writes the modes, pushes the
  // keyboard enhancement flags and builds the drawing terminal (reading the
  // size). Throws the terminal layer's kelvo_base::Error; a failed enter has
  // undone its own steps (modes off, raw mode off, tmux options back).
  // Does not run the tmux Shift+Enter set-up: call that first, on its own.
  static TerminalSession enter();
  // The same over other descriptors (input for raw mode, output for the
  // sequences and the drawing).
  static TerminalSession enter_on(int input_fd, int output_fd);

  TerminalSession(TerminalSession&&) noexcept;
  TerminalSession& operator=(TerminalSession&&) noexcept;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  // A session that was never restored is restored here, errors ignored, so
  // that no way out leaves the user's terminal in raw mode.
  ~TerminalSession();

  // Raw mode off, then paste, mouse and focus modes off, keyboard flags
  // popped, alternate screen left, cursor shown, tmux options restored.
  // Throws the first step's error (later steps are then not done and a
  // later call tries again); after a completed restore it does nothing.
  void restore();

  kelvo_term::Terminal& terminal() { return *terminal_; }
  bool restored() const noexcept { return restored_; }
  bool keyboard_enhancement_pushed() const noexcept { return keyboard_enhancement_pushed_; }
  const tmux::TmuxExtendedKeysGuard& tmux_guard() const noexcept { return tmux_guard_; }

 private:
  TerminalSession() = default;
  std::unique_ptr<kelvo_term::RawMode> raw_;
  std::unique_ptr<kelvo_term::FdBackend> backend_;
  std::unique_ptr<kelvo_term::Terminal> terminal_;
  tmux::TmuxExtendedKeysGuard tmux_guard_;
  bool keyboard_enhancement_pushed_ = false;
  bool restored_ = true;  // a moved-from session has nothing to restore
};

// The exact bytes the session writes (exposed for tests of the peer side).
inline constexpr std::string_view kEnterModes =
    "\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?1004h";
inline constexpr std::string_view kPushKeyboardFlags = "\x1b[>15u";
inline constexpr std::string_view kLeaveModes =
    "\x1b[?2004l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1004l";
inline constexpr std::string_view kPopKeyboardFlags = "\x1b[<1u";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

// SIGTERM and SIGHUP set a process-wide flag instead of killing the process,
// so that the event loop ends through its ending steps and the terminal is
// restored. The handlers interrupt a blocking poll (no SA_RESTART). The
// destructor puts the previous dispositions back. One at a time.
class ExitSignals {
 public:
  ExitSignals();
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
};

// Whether SIGTERM or SIGHUP arrived since the ExitSignals were installed.
bool exit_requested() noexcept;
// The signal that asked for the exit, 0 when none.
int exit_signal() noexcept;

// The event loop's terminal input.
class TuiInputSource {
 public:
  virtual ~TuiInputSource() = default;
  // Whether an event is ready within `timeout`. Throws kelvo_base::Error on
  // a read failure.
  virtual bool poll(std::chrono::milliseconds timeout) = 0;
  // The next event; blocks until there is one.
  virtual kelvo_term::Event read() = 0;
};

// Standard input through the terminal layer's reader.
class TerminalInputSource final : public TuiInputSource {
 public:
  explicit TerminalInputSource(int fd = 0) : reader_(fd) {}
  bool poll(std::chrono::milliseconds timeout) override { return reader_.poll(timeout); }
  kelvo_term::Event read() override { return reader_.read(); }
  // Ends a poll under way on another thread.
  void interrupt() noexcept { reader_.interrupt(); }

 private:
  kelvo_term::TerminalReader reader_;
};

// Takes the inputs that a recorded session stores.
class TuiInputRecorder {
 public:
  virtual ~TuiInputRecorder() = default;
  // Throws the recorder's error.
  virtual void record_input(const RecordedUiInput& input) = 0;
};

// Appends a "ui.input" record (the recorder's next sequence number and
// time) when a transcript recorder is attached; otherwise drops the input.
class OptionalInputRecorder final : public TuiInputRecorder {
 public:
  OptionalInputRecorder() = default;
  explicit OptionalInputRecorder(std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder)
      : recorder_(std::move(recorder)) {}
  void record_input(const RecordedUiInput& input) override;
  bool attached() const noexcept { return recorder_.has_value(); }

 private:
  std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder_;
};

// The recorded form of a terminal input event: keys (press, repeat and
// release alike), mouse, paste and resize; focus changes give none.
std::optional<RecordedUiInput> recorded_ui_input_from_event(const kelvo_term::Event& event);

// What a recording keeps of an input typed into a secret prompt (an API
// key): a typed character or a paste becomes a paste of "[redacted]", a key
// release of one is dropped, and keys that type nothing stay as they are.
std::optional<kelvo_term::Event> redacted_secret_input(const kelvo_term::Event& event);

// The names of the held modifiers, always in the order control, alt,
// shift, super, hyper, meta.
std::vector<std::string> recorded_modifiers(std::uint8_t modifiers);

}  // namespace kelvo_tui::runtime_io
