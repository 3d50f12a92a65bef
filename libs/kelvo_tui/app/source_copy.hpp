// Source copy mode: the timeline shows answers rendered (styled markdown,
// wrapped lines, framed code), so copying from the screen copies that
// rendering. This mode copies the source instead: a whole assistant answer
// as its Markdown, or one fenced code block of it, picked with the keys and
// sent to the clipboard.
//
// The mode belongs to the thread it was opened on and follows that
// thread's assistant messages while it is open (an answer may still be
// streaming): sync() rebuilds the targets and keeps the selection where it
// can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/clipboard.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

namespace timeline {
class TimelineState;
}

// The timeline's id of one assistant message (its source id).
using SourceMessageId = std::uint64_t;

struct SourceMessage {
  SourceMessageId id = 0;
  std::string text;
};

struct CopyTarget {
  enum class Kind : std::uint8_t { Message, Block };
  Kind kind = Kind::Message;
  // A block's opening fence line offset; 0 for a message.
  std::size_t block_key = 0;
  SourceMessageId message_id = 0;
  std::optional<std::string> language;  // blocks only
  std::size_t message_index = 0;
  // Byte range in the message text.
  std::size_t start = 0;
  std::size_t end = 0;
};

struct FencedBlock {
  std::optional<std::string> language;
  std::size_t opener_offset = 0;  // start of the opening fence line
  std::size_t content_start = 0;  // start of the line after it
  std::size_t content_end = 0;    // start of the closing fence line, or the text's end
  friend bool operator==(const FencedBlock&, const FencedBlock&) = default;
};

// What is selected: a whole message, or a block by its message and key.
struct SourceCopySelection {
  CopyTarget::Kind kind = CopyTarget::Kind::Message;
  SourceMessageId message_id = 0;
  std::size_t block_key = 0;
  friend bool operator==(const SourceCopySelection&, const SourceCopySelection&) = default;
};

enum class SourceCopyKeyResult : std::uint8_t { Continue, Close, Copy };

class SourceCopyMode {
 public:
  // Reconciles the mode with the thread's assistant messages, in timeline
  // order; empty messages are left out.
  void sync(const std::vector<std::pair<SourceMessageId, std::string_view>>& messages);
  SourceCopyKeyResult handle_key(const kelvo_term::KeyEvent& key);
  // Up and Previous select the response before, Down and Next the one
  // after, Home and End the first and last; the pages scroll the preview.
  // Nothing while a copy is on its way.
  SourceCopyKeyResult move(PanelMove direction);
  // Return: copies the selected response.
  SourceCopyKeyResult accept() const;
  // q closes, y copies, k and j move, g and G go to the first and last.
  SourceCopyKeyResult shortcut(char32_t key);
  void select_index(std::size_t index);
  void move_selection(std::ptrdiff_t delta);

  // The selected target's position in targets(), if it matches one.
  std::optional<std::size_t> selected_position() const;
  // Borrowed from the mode: valid until the next sync.
  std::optional<std::string_view> selected_text() const;
  std::string selected_label() const;

  const std::vector<SourceMessage>& messages() const { return messages_; }
  const std::vector<CopyTarget>& targets() const { return targets_; }
  const std::optional<SourceCopySelection>& selection() const { return selection_; }

  std::optional<std::string> error_line;
  std::uint16_t preview_scroll = 0;
  bool copying = false;

 private:
  void rebuild_targets();
  std::optional<SourceCopySelection> selection_;
  std::vector<SourceMessage> messages_;
  std::vector<CopyTarget> targets_;
};

// The copy state the UI holds once: the running clipboard copy and the mode.
// A copy a desktop tab hands to its window's clipboard: the text goes out in
// the next view state under its id and the copy finishes when the window
// answers with that id.
struct WindowCopy {
  std::uint64_t id = 0;
  std::string text;
  bool source_copy = false;
  std::uint64_t generation = 0;
  std::string thread_id;
};

struct SourceCopyUi {
  std::optional<clipboard::ClipboardJob> job;
  std::optional<WindowCopy> window;
  std::uint64_t window_ids = 0;
  std::optional<SourceCopyMode> mode;
  // The thread the mode was last opened for; kept after it closes.
  std::optional<std::string> thread;
  // Grows by one at every opening, so that a finished copy knows whether it
  // belongs to the opening still shown.
  std::uint64_t generation = 0;
};

namespace source_copy {

// The fenced code blocks of a Markdown text, in order: fences of at least
// three backticks or tildes, indented by at most three blanks; a block
// closes with a fence of its character at least as long and nothing after
// it, or runs to the end of the text.
std::vector<FencedBlock> fenced_blocks(std::string_view text);

// The lines of a text, cut at "\n", "\r" and "\r\n"; a final break starts
// no empty last line.
std::vector<std::string_view> source_lines(std::string_view text);
// The same lines made printable: a tab as four blanks, every other control
// character as U+FFFD.
std::vector<std::string> preview_lines(std::string_view text);

// Hands the timeline's assistant messages to `mode`.
void sync_with_timeline(SourceCopyMode& mode, const timeline::TimelineState& timeline);

}  // namespace source_copy

}  // namespace kelvo_tui::app
