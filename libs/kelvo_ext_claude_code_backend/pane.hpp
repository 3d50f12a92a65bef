// The interactive `claude` in a private pseudo-terminal that no user sees:
// the child, the terminal, a libvterm screen fed by a reader thread of its
// own ("kelvo-claude-pty"), and a private state folder through which the
// hook commands hand events back.
//
// Input is checked (size, control characters) before anything is written;
// named keys and pastes become the bytes a terminal would send, honouring
// the application-cursor and bracketed-paste modes Claude Code turned on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/backend/terminal.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_claude_code_backend {

namespace terminal = kelvo_api::backend::terminal;

inline constexpr std::size_t kMaxTerminalText = 262144;
inline constexpr std::uint16_t kStartRows = 32;
inline constexpr std::uint16_t kStartColumns = 100;

// The bytes of a named key ("Enter", "Up", "C-c", "M-x", "x", ...); none for
// an unknown name.
std::optional<std::string> key_bytes(std::string_view name, bool application_cursor_keys);
// Throws kelvo_base::Error when `text` is over the size limit or holds
// control characters (tab and line feed pass when `allow_line_feeds`).
void validate_text(std::string_view text, bool allow_line_feeds);

// Where the program runs and how it is started.
struct PaneStart {
  std::filesystem::path program;  // resolved executable
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> effort;
  std::string permission_mode;  // "default", "acceptEdits", "plan", "bypassPermissions"
  std::pair<std::string, std::string> session_args;  // ("--resume", id) or ("--session-id", id)
  std::string settings;                              // the hook settings JSON text
};

class Pane {
 public:
  // Starts `claude` on a new 32x100 terminal. Throws kelvo_base::Error;
  // nothing is left running then.
  static std::unique_ptr<Pane> start(const PaneStart& options);
  ~Pane();
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  const std::filesystem::path& state_dir() const noexcept;
  int pid() const noexcept;

  kelvo_base::Task<void> write(std::string bytes);
  kelvo_base::Task<void> key(std::string name);
  kelvo_base::Task<void> paste(std::string text, bool submit);
  kelvo_base::Task<void> input(terminal::BackendTerminalInput input);
  // The current screen; "readyForTurn" is left false for the session.
  terminal::BackendTerminalFrame frame();
  void resize(std::uint16_t columns, std::uint16_t rows);
  // Kills the child and waits up to 2 s for it.
  kelvo_base::Task<void> stop();

  // Whether the terminal's output was read to its end (the child and
  // everything it started closed the terminal).
  bool output_ended() const;
  // The last non-blank row of the screen, trimmed; empty when none.
  std::string last_output_line();

  // The exit code once seen; drives nothing by itself.
  std::optional<std::int32_t> exit_code() const noexcept { return exit_; }

 private:
  struct Impl;
  explicit Pane(std::unique_ptr<Impl> impl);
  // Records the exit code when the child has ended; never waits.
  void check_exit();

  std::unique_ptr<Impl> impl_;
  std::optional<std::int32_t> exit_;
};

// The exit status as a signed code: a value above INT32_MAX becomes -1.
std::int32_t exit_code_from(std::uint32_t status) noexcept;

}  // namespace kelvo_ext_claude_code_backend
