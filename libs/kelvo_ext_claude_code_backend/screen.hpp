// What Claude Code's screen says that nothing else reports: its composer
// (shown, empty, busy, the working-status caption) and its workspace-trust
// prompt. Pure functions of a rendered frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/backend/terminal.hpp"

namespace kelvo_ext_claude_code_backend::screen {

struct Composer {
  std::optional<std::string> status;  // read only while busy
  bool ready = false;                 // shown, not busy, program running
  bool empty = false;                 // nothing typed after the prompt sign
  bool busy = false;                  // "esc to interrupt" just below the box

  static Composer from_frame(const kelvo_api::backend::terminal::BackendTerminalFrame& frame);
};

// The caption of a spinner line ("✻ Thinking…"), or none.
std::optional<std::string> spinner_caption(std::string_view line);
// true: the trust prompt is open on "Yes, I trust this folder"; false: on
// "No, exit" (either one possibly numbered, "1. Yes, ..."); none: no prompt
// or no recognised selection.
std::optional<bool> trust_selection(const kelvo_api::backend::terminal::BackendTerminalFrame& frame);

}  // namespace kelvo_ext_claude_code_backend::screen
