// Lines that other threads write while the terminal UI may hold the screen
// (start-up warnings of MCP servers still starting, of the tool catalogue):
// written straight to standard error they would land across the drawn
// cells and vanish with the next frame. While a terminal run is attached
// they wait here for the UI's loop, which shows them as timeline notices;
// otherwise they go to standard error as they are.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_tui/app/terminal_input.hpp"

namespace kelvo_tui::app {

class NoticeRelay {
 public:
  // From any thread. Attached or held: `text` without its last newline is
  // queued as one notice (attached, the loop's wait is ended); else it is
  // written to standard error as it is.
  void post(std::string_view text);
  // From now on lines are queued, unseen, until attach or detach: for a
  // screen drawn before the UI's own (the resume picker).
  void hold();
  // From now on lines are queued; `wake` ends the loop's wait for input
  // (at once when lines were held).
  void attach(kelvo_base::UnboundedSender<TerminalInputItem> wake);
  // The notices queued since the last take, oldest first (the loop's).
  std::vector<std::string> take();
  // Back to standard error; the notices the loop never took are written
  // there first, so that none is lost.
  void detach();

 private:
  std::mutex mutex_;
  std::optional<kelvo_base::UnboundedSender<TerminalInputItem>> wake_;
  bool holding_ = false;
  std::deque<std::string> lines_;
};

}  // namespace kelvo_tui::app
