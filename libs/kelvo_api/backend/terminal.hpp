// The native terminal of an external agent backend (Claude Code): snapshots
// of its screen and the input typed into it. A frame answers
// "thread/terminal/read" and an input comes with "thread/terminal/input", so
// both JSON forms are wire formats. Keys are camelCase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::backend::terminal {

struct BackendTerminalCursor {
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  friend bool operator==(const BackendTerminalCursor&, const BackendTerminalCursor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendTerminalCursor>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendTerminalCursor>("BackendTerminalCursor",
                                                   field("column", &BackendTerminalCursor::column),
                                                   field("row", &BackendTerminalCursor::row));
}

// One snapshot of the backend's terminal screen.
struct BackendTerminalFrame {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::vector<std::string> lines;  // the screen's text, one entry per row
  std::optional<BackendTerminalCursor> cursor;
  bool closed = false;          // the terminal has closed
  bool ready_for_turn = false;  // the backend can take a new turn
  std::optional<std::int32_t> exit_code;  // once the backend program has exited
  friend bool operator==(const BackendTerminalFrame&, const BackendTerminalFrame&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendTerminalFrame>) {
  using kelvo_base::field;
  using F = BackendTerminalFrame;
  return kelvo_base::record<F>("BackendTerminalFrame", field("columns", &F::columns), field("rows", &F::rows),
                               field("lines", &F::lines), field("cursor", &F::cursor), field("closed", &F::closed),
                               field("readyForTurn", &F::ready_for_turn), field("exitCode", &F::exit_code));
}

// A menu command the backend runs in its own terminal.
enum class BackendTerminalCommand { Workflows, Tasks };
constexpr auto json_enum(kelvo_base::JsonTag<BackendTerminalCommand>) {
  return kelvo_base::enum_names<BackendTerminalCommand>(
      "BackendTerminalCommand",
      {{BackendTerminalCommand::Workflows, "workflows"}, {BackendTerminalCommand::Tasks, "tasks"}});
}

// The slash command typed into the backend's composer for `command`:
// "/workflows" or "/tasks", then one space and the trimmed arguments unless
// they are blank.
std::string terminal_command_text(BackendTerminalCommand command, std::optional<std::string_view> arguments);

// The alternatives of BackendTerminalInput.
namespace input {

struct Text {
  std::string text;  // typed as is
  friend bool operator==(const Text&, const Text&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Text>) {
  return kelvo_base::record<Text>("BackendTerminalInput::Text", kelvo_base::field("text", &Text::text))
      .struct_variant();
}

struct Paste {
  std::string text;  // pasted as one block
  friend bool operator==(const Paste&, const Paste&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Paste>) {
  return kelvo_base::record<Paste>("BackendTerminalInput::Paste", kelvo_base::field("text", &Paste::text))
      .struct_variant();
}

// One key or chord by name, such as "Escape" or "C-c".
struct Key {
  std::string key;
  friend bool operator==(const Key&, const Key&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Key>) {
  return kelvo_base::record<Key>("BackendTerminalInput::Key", kelvo_base::field("key", &Key::key)).struct_variant();
}

struct Command {
  BackendTerminalCommand command = BackendTerminalCommand::Workflows;
  std::optional<std::string> arguments;
  friend bool operator==(const Command&, const Command&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Command>) {
  using kelvo_base::field;
  return kelvo_base::record<Command>("BackendTerminalInput::Command", field("command", &Command::command),
                                     field("arguments", &Command::arguments).skip_if_absent())
      .struct_variant();
}

}  // namespace input

// One piece of input for the terminal; {"kind": "text", ...fields}.
using BackendTerminalInput = std::variant<input::Text, input::Paste, input::Key, input::Command>;

namespace input {
constexpr auto json_variant(kelvo_base::JsonTag<BackendTerminalInput>) {
  return kelvo_base::internally_tagged<BackendTerminalInput>("BackendTerminalInput", "kind",
                                                             {"text", "paste", "key", "command"});
}
}  // namespace input

}  // namespace kelvo_api::backend::terminal
