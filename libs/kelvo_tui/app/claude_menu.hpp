// The Claude Code menu: with the Claude Code terminal backend, /workflows,
// /tasks, /agents and /subagents type Claude Code's own menu command into
// its terminal, show the part of its screen that forms the menu, and forward
// keys and pastes until Claude Code is back at its prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/backend/terminal.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::claude_menu {

using kelvo_api::backend::terminal::BackendTerminalCommand;
using kelvo_api::backend::terminal::BackendTerminalFrame;
using kelvo_api::backend::terminal::BackendTerminalInput;

// Screen reads are at least this far apart.
inline constexpr std::chrono::milliseconds kPollInterval{110};

// The open menu. It belongs to the thread it was opened for: every request
// names that thread, and the menu closes once the UI shows another thread
// or runs another backend.
struct Menu {
  std::string thread_id;
  BackendTerminalCommand command = BackendTerminalCommand::Workflows;
  std::string arguments;  // trimmed, possibly empty
  // The last screen read, its lines already stripped of controls.
  std::optional<BackendTerminalFrame> frame;
  Instant next_poll{};
  bool command_sent = false;
  // After the command went out, a screen showed Claude Code away from its prompt.
  bool menu_entered = false;
  // Tells this menu from one opened after it, for the answers still out.
  std::uint64_t serial = 0;
  // A screen read (and the command it sends) is out.
  bool reading = false;
  // Escapes sent whose answers are not in yet.
  unsigned escapes_out = 0;

  // A centred panel over `area`: the menu's lines, or "Opening Claude Code…".
  void render(kelvo_term::Buffer& buf, kelvo_term::Rect area, const Theme& theme) const;
  NativePanel native() const;
};

// "workflows" gives workflows; "tasks", "agents" and "subagents" give tasks.
std::optional<BackendTerminalCommand> native_command(std::string_view name);

// Replaces any catalogue entry of the four names with the menu's own and
// sorts the catalogue by name (bytes, stable).
void add_commands(std::vector<kelvo_protocol::CommandDescriptor>& catalog);

// A key press as terminal input: named keys, Control+letter as "C-x", other
// characters as text unless Alt, Super or Meta is held; none for the rest.
std::optional<BackendTerminalInput> key_input(const kelvo_term::KeyEvent& key);

// The rows of Claude Code's screen that form the menu `command` opened.
std::span<const std::string> panel_lines(const BackendTerminalFrame& frame, BackendTerminalCommand command);

// Opens the menu for the UI's main thread, or refuses while a turn runs or
// starts ("Finish the current Claude Code turn to open its menu.").
void open(Session& app, BackendTerminalCommand command, std::string arguments);

// One step of the event loop: asks for the screen when a read is due. The
// loop takes the answer (app/background_requests.hpp): it sends the command
// once Claude Code is ready, closes the menu when Claude Code has left it,
// and asks for a redraw when the screen changed. True when the view changed.
kelvo_base::Task<bool> poll(Session& app, Instant now);

// A key press or repeat while the menu is open; its input goes out after
// every earlier request of the menu's thread.
kelvo_base::Task<void> handle_key(Session& app, kelvo_term::KeyEvent key);

// The menu's operations, each sent to Claude Code as the key its menu
// reads: a move (Home and End are none of its keys), Return, Backspace, a
// typed character; and Escape, which leaves the menu (see close).
void move(Session& app, PanelMove direction);
void accept(Session& app);
void back(Session& app);
void type(Session& app, char32_t character);
// Escape: before the command, or while an earlier one is unanswered, the
// menu closes at once; else it goes back in Claude Code's menu, and at its
// prompt the menu closes.
void close(Session& app);

// Closes the menu without a word when it no longer belongs to what the UI
// shows; true when it did.
bool close_if_stale(Session& app);

}  // namespace kelvo_tui::app::claude_menu
