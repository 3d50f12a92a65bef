/*
 * Switches a terminal into the modes of a full-screen UI and back, catches the signals that ask
 * for an exit, and turns input events into records. A session runs from enter_on through drawing
 * to restore, and restored_ decides whether a second call, a move or the destructor still has work
 * to do. The signal handler and the two exit queries share one process-wide atomic. An event
 * becomes a record through ToRecorded, and record_input lets the attached recorder number and time
 * it. Redaction takes an event and gives an event, so it has to come before that conversion.
 */
#include "kelvo_tui/runtime_io.hpp"

#include <signal.h>

#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::runtime_io {
namespace {

// Holds the number of the latest signal, 0 for none; a SIGHUP after a SIGTERM replaces it. Relaxed
// order is enough because no other data is published through it.
std::atomic<int> g_exit_signal{0};

extern "C" void on_exit_signal(int signal_number) {
  g_exit_signal.store(signal_number, std::memory_order_relaxed);
  // The input thread sleeps in its poll until woken: wake it to see the flag.
  kelvo_term::interrupt_terminal_readers();
}

// Takes back, best effort, what a failed enter did: `stage` counts the
// steps that had started (1 modes written, 2 keyboard flags pushed).
void undo_enter(int stage, int output_fd, bool tmux_keys) noexcept {
  // Stage 0 means that raw mode itself failed, before any byte was written.
  if (stage < 1) return;
  try {
    kelvo_term::FdBackend out(output_fd);
    out.write(kLeaveModes);
    // At stage 1 the push had not been tried. A pop would then take a keyboard level that belongs
    // to whatever ran before this session.
    if (stage >= 2 && tmux_keys) out.write(tmux::kResetExtendedKeys);
    if (stage >= 2) out.write(kPopKeyboardFlags);
    out.write(kLeaveAlternateScreen);
    out.flush();
  } catch (...) {
    // The terminal is not writable; nothing more can be done for it.
  }
}

}  // namespace

TerminalSession TerminalSession::enter() { return enter_on(0, 1); }

TerminalSession TerminalSession::enter_on(int input_fd, int output_fd) {
  TerminalSession session;
  // This stays outside the try block: if an allocation just below throws, the guard's own
  // destructor puts the tmux options back.
  session.tmux_guard_ = tmux::TmuxExtendedKeysGuard::apply();
  session.raw_ = std::make_unique<kelvo_term::RawMode>();
  session.backend_ = std::make_unique<kelvo_term::FdBackend>(output_fd);
  int stage = 0;
  try {
    session.raw_->enable(input_fd);
    // Raised before the write, because a write that fails partway may already have switched some
    // modes.
    stage = 1;
    session.backend_->write(kEnterModes);
    session.backend_->flush();
    stage = 2;
    session.backend_->write(kPushKeyboardFlags);
    if (session.tmux_guard_.active()) session.backend_->write(tmux::kRequestExtendedKeys);
    session.backend_->flush();
    session.keyboard_enhancement_pushed_ = true;
    session.terminal_ = std::make_unique<kelvo_term::Terminal>(*session.backend_);
  } catch (...) {
    if (session.raw_->enabled()) {
      try {
        session.raw_->disable();
      } catch (...) {
        // Reported through the error being thrown below.
      }
    }
    // The active() argument must be read before the guard is restored, since restore() clears it
    // and the tmux reset would then be left out.
    undo_enter(stage, output_fd, session.tmux_guard_.active());
    session.tmux_guard_.restore();
    throw;
  }
  // Up to here restored_ keeps its default of true. When enter throws, the destructor of the
  // half-built session therefore skips restore(), which would use a terminal_ that may still be
  // null.
  session.restored_ = false;
  return session;
}

// Moving the unique_ptrs leaves the backend at its address, so the terminal built on it stays
// usable. The source is marked as restored, so its destructor never reaches its now null pointers.
TerminalSession::TerminalSession(TerminalSession&& other) noexcept
    : raw_(std::move(other.raw_)),
      backend_(std::move(other.backend_)),
      terminal_(std::move(other.terminal_)),
      tmux_guard_(std::move(other.tmux_guard_)),
      keyboard_enhancement_pushed_(std::exchange(other.keyboard_enhancement_pushed_, false)),
      restored_(std::exchange(other.restored_, true)) {}

TerminalSession& TerminalSession::operator=(TerminalSession&& other) noexcept {
  if (this != &other) {
    if (!restored_) {
      try {
        restore();
      } catch (...) {
        // As in the destructor: the old session is given up either way.
      }
    }
    // The old terminal goes before the backend it was built on; the other order would leave it for
    // a moment with a destroyed backend.
    terminal_ = std::move(other.terminal_);
    backend_ = std::move(other.backend_);
    raw_ = std::move(other.raw_);
    tmux_guard_ = std::move(other.tmux_guard_);
    keyboard_enhancement_pushed_ = std::exchange(other.keyboard_enhancement_pushed_, false);
    restored_ = std::exchange(other.restored_, true);
  }
  return *this;
}

TerminalSession::~TerminalSession() {
  if (restored_) return;
  try {
    restore();
  } catch (...) {
    // The destructor is the last way out; the guard below still runs.
  }
}

void TerminalSession::restore() {
  if (restored_) return;
  // A retry finds raw mode already off and goes on to the sequences. Sending the mode resets twice
  // changes nothing, unlike the keyboard pop, which has its own flag.
  if (raw_ && raw_->enabled()) raw_->disable();
  backend_->write(kLeaveModes);
  backend_->flush();
  if (keyboard_enhancement_pushed_) {
    // The guard must still be active at this point, which is one reason why its restore comes
    // last.
    if (tmux_guard_.active()) backend_->write(tmux::kResetExtendedKeys);
    backend_->write(kPopKeyboardFlags);
    backend_->flush();
    // A retry after a later failure must not pop a second level.
    keyboard_enhancement_pushed_ = false;
  }
  backend_->write(kLeaveAlternateScreen);
  backend_->flush();
  terminal_->show_cursor();
  backend_->flush();
  tmux_guard_.restore();
  // Set only after the last step, so that an error anywhere above leaves the session open to
  // another try.
  restored_ = true;
}

ExitSignals::ExitSignals() {
  // Cleared before the handlers are installed. The other way round, a signal arriving in between
  // would be wiped and the loop would never learn of it.
  g_exit_signal.store(0, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  // Nothing extra is blocked during the handler, so SIGHUP may interrupt the one running for
  // SIGTERM; the handler must stay able to cope with that.
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking poll or read returns EINTR
  sigaction(SIGTERM, &action, &old_term_);
  sigaction(SIGHUP, &action, &old_hup_);
}

ExitSignals::~ExitSignals() {
  // The flag is left as it is, so exit_signal() still gives the number after the handlers are
  // gone; the next ExitSignals clears it.
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGHUP, &old_hup_, nullptr);
}

bool exit_requested() noexcept { return g_exit_signal.load(std::memory_order_relaxed) != 0; }

int exit_signal() noexcept { return g_exit_signal.load(std::memory_order_relaxed); }

void OptionalInputRecorder::record_input(const RecordedUiInput& input) {
  if (!recorder_) return;
  // The recorder supplies the sequence number and time to the callback, so callers cannot number
  // records themselves.
  recorder_->push_next([&](std::uint64_t seq, std::uint64_t at_ms) {
    return kelvo_api_transcript::ApiTranscriptRecord(kelvo_api_transcript::UiInput{seq, at_ms, input});
  });
}

// Walks the table and not the bits, so the table's order is the output order: kShift | kControl
// gives "control", "shift". Bits outside the table are ignored.
std::vector<std::string> recorded_modifiers(std::uint8_t modifiers) {
  static constexpr std::pair<std::uint8_t, const char*> kOrder[] = {
      {kelvo_term::kControl, "control"}, {kelvo_term::kAlt, "alt"},     {kelvo_term::kShift, "shift"},
      {kelvo_term::kSuper, "super"},     {kelvo_term::kHyper, "hyper"}, {kelvo_term::kMeta, "meta"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kOrder) {
    if ((modifiers & bit) != 0) names.emplace_back(name);
  }
  return names;
}

namespace {

const char* media_name(kelvo_term::MediaKey key) {
  using M = kelvo_term::MediaKey;
  // There is no default case, so compilers that check switches over enums can report a key added
  // to the enum but not here.
  switch (key) {
    case M::Play: return "Play";
    case M::Pause: return "Pause";
    case M::PlayPause: return "PlayPause";
    case M::Reverse: return "Reverse";
    case M::Stop: return "Stop";
    case M::FastForward: return "FastForward";
    case M::Rewind: return "Rewind";
    case M::TrackNext: return "TrackNext";
    case M::TrackPrevious: return "TrackPrevious";
    case M::Record: return "Record";
    case M::LowerVolume: return "LowerVolume";
    case M::RaiseVolume: return "RaiseVolume";
    case M::MuteVolume: return "MuteVolume";
  }
  return "Unknown";
}

const char* modifier_key_name(kelvo_term::ModifierKey key) {
  using K = kelvo_term::ModifierKey;
  switch (key) {
    case K::LeftShift: return "LeftShift";
    case K::LeftControl: return "LeftControl";
    case K::LeftAlt: return "LeftAlt";
    case K::LeftSuper: return "LeftSuper";
    case K::LeftHyper: return "LeftHyper";
    case K::LeftMeta: return "LeftMeta";
    case K::RightShift: return "RightShift";
    case K::RightControl: return "RightControl";
    case K::RightAlt: return "RightAlt";
    case K::RightSuper: return "RightSuper";
    case K::RightHyper: return "RightHyper";
    case K::RightMeta: return "RightMeta";
    case K::IsoLevel3Shift: return "IsoLevel3Shift";
    case K::IsoLevel5Shift: return "IsoLevel5Shift";
  }
  return "Unknown";
}

// These strings end up in recordings, so renaming one changes the recorded form. Function key 5
// gives "f5" and the play key "media:Play". A character key gives just "char"; the character
// itself travels in a separate field.
std::string key_code_name(const kelvo_term::KeyCode& code) {
  using K = kelvo_term::KeyCode::Kind;
  switch (code.kind) {
    case K::Backspace: return "backspace";
    case K::Enter: return "enter";
    case K::Left: return "left";
    case K::Right: return "right";
    case K::Up: return "up";
    case K::Down: return "down";
    case K::Home: return "home";
    case K::End: return "end";
    case K::PageUp: return "page-up";
    case K::PageDown: return "page-down";
    case K::Tab: return "tab";
    case K::BackTab: return "back-tab";
    case K::Delete: return "delete";
    case K::Insert: return "insert";
    case K::F: return "f" + std::to_string(code.f);
    case K::Char: return "char";
    case K::Null: return "null";
    case K::Esc: return "escape";
    case K::CapsLock: return "caps-lock";
    case K::ScrollLock: return "scroll-lock";
    case K::NumLock: return "num-lock";
    case K::PrintScreen: return "print-screen";
    case K::Pause: return "pause";
    case K::Menu: return "menu";
    case K::KeypadBegin: return "keypad-begin";
    case K::Media: return std::string("media:") + media_name(code.media);
    case K::Modifier: return std::string("modifier:") + modifier_key_name(code.modifier_key);
  }
  return "null";
}

kelvo_api_transcript::RecordedMouseButton recorded_button(kelvo_term::MouseButton button) {
  using B = kelvo_api_transcript::RecordedMouseButton;
  switch (button) {
    case kelvo_term::MouseButton::Left: return B::Left;
    case kelvo_term::MouseButton::Right: return B::Right;
    case kelvo_term::MouseButton::Middle: return B::Middle;
  }
  return B::Left;
}

// The button is read only for press, release and drag; moves and scrolls leave it out of the
// record.
kelvo_api_transcript::RecordedMouseEventKind recorded_mouse_kind(const kelvo_term::MouseEvent& mouse) {
  namespace m = kelvo_api_transcript::mouse;
  using K = kelvo_term::MouseEvent::Kind;
  switch (mouse.kind) {
    case K::Down: return m::Down{recorded_button(mouse.button)};
    case K::Up: return m::Up{recorded_button(mouse.button)};
    case K::Drag: return m::Drag{recorded_button(mouse.button)};
    case K::Moved: return m::Moved{};
    case K::ScrollDown: return m::ScrollDown{};
    case K::ScrollUp: return m::ScrollUp{};
    case K::ScrollLeft: return m::ScrollLeft{};
    case K::ScrollRight: return m::ScrollRight{};
  }
  return m::Moved{};
}

// One overload per event type, all with the same return type, as std::visit requires. A new
// alternative in Event does not compile until it is handled here.
struct ToRecorded {
  std::optional<RecordedUiInput> operator()(const kelvo_term::KeyEvent& key) const {
    kelvo_api_transcript::input::Key out;
    out.code = key_code_name(key.code);
    // Filled for character keys alone. The event's press, repeat or release kind is not copied, so
    // a release gives the same record as its press.
    if (key.code.kind == kelvo_term::KeyCode::Kind::Char) out.character = kelvo_base::encode_utf8(key.code.ch);
    out.modifiers = recorded_modifiers(key.modifiers);
    return out;
  }
  std::optional<RecordedUiInput> operator()(const kelvo_term::MouseEvent& mouse) const {
    return kelvo_api_transcript::input::Mouse{recorded_mouse_kind(mouse), mouse.column, mouse.row,
                                              recorded_modifiers(mouse.modifiers)};
  }
  std::optional<RecordedUiInput> operator()(const kelvo_term::PasteEvent& paste) const {
    return kelvo_api_transcript::input::Paste{paste.text};
  }
  std::optional<RecordedUiInput> operator()(const kelvo_term::ResizeEvent& resize) const {
    return kelvo_api_transcript::input::Resize{resize.cols, resize.rows};
  }
  std::optional<RecordedUiInput> operator()(const kelvo_term::FocusGained&) const { return std::nullopt; }
  std::optional<RecordedUiInput> operator()(const kelvo_term::FocusLost&) const { return std::nullopt; }
};

}  // namespace

std::optional<RecordedUiInput> recorded_ui_input_from_event(const kelvo_term::Event& event) {
  return std::visit(ToRecorded{}, event);
}

std::optional<kelvo_term::Event> redacted_secret_input(const kelvo_term::Event& event) {
  static constexpr std::string_view kRedacted = "[redacted]";
  // The whole paste is replaced by a fixed text, which also hides its length.
  if (std::holds_alternative<kelvo_term::PasteEvent>(event)) return kelvo_term::PasteEvent{std::string(kRedacted)};
  const auto* key = std::get_if<kelvo_term::KeyEvent>(&event);
  if (key == nullptr || key->code.kind != kelvo_term::KeyCode::Kind::Char) return event;
  // Control and Alt chords type nothing into the prompt; Shift does.
  if ((key->modifiers & (kelvo_term::kControl | kelvo_term::kAlt)) != 0) return event;
  // The press has already given its placeholder; without this, a terminal that reports releases
  // would record two for one typed character. The chord test comes first, so the release of a
  // Control chord is kept.
  if (key->kind == kelvo_term::KeyEventKind::Release) return std::nullopt;
  return kelvo_term::PasteEvent{std::string(kRedacted)};
}

}  // namespace kelvo_tui::runtime_io
