/*
 * Runs an interactive list on the terminal and returns the id of the thread chosen there.
 * pick_thread finds the cursor's row, scrolls if too little room is left below it, then switches
 * to raw mode and loops: read an event, change the query, scope or selection, filter again where
 * needed, and redraw. render and render_line only append escape sequences to a string, which is
 * then written in one go by write_out. The selection is an index into the filtered list, whose
 * entries are in turn positions in the caller's threads, so it is brought back into range before
 * each redraw.
 */
#include "kelvo_cli/resume_picker/resume_picker.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/resume_picker/filter.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_term/tty.hpp"

namespace kelvo::resume_picker {

namespace {

using kelvo_term::KeyCode;

// Used both by render, to limit the list, and by pick_thread, to reserve rows for it.
constexpr std::size_t kMaxRows = 10;
constexpr std::string_view kHints = "Enter resume  Esc cancel  Ctrl+F toggle folder scope  Up/Down select";

// Rows are counted from 0 in this code but from 1 by the terminal, so row 0 is sent as 1.
std::string move_to(std::uint16_t row) { return "\x1b[" + std::to_string(row + 1) + ";1H"; }

std::string short_id(std::string_view id) {
  if (id.size() <= 8 || (static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

// A write may take only part of the bytes, so the rest is sent again until none is left. An
// interrupted call is repeated; another error, or a write that takes nothing, throws.
void write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw kelvo_base::Error("could not write to the terminal: " + kelvo_base::os_error_message(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The cursor's row (from 0), asked of the terminal with a position report.
std::uint16_t cursor_row() {
  // In raw mode the reply can be read without waiting for Enter and is not echoed onto the screen.
  kelvo_term::RawMode raw;
  raw.enable(STDIN_FILENO);
  write_out("\x1b[6n");
  std::string reply;
  // One deadline for the whole reply: each pass waits only for the time that is left, so
  // interruptions and replies in pieces cannot stretch it beyond two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (reply.find('R') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw kelvo_base::Error("could not read the cursor position: the terminal did not answer");
    char chunk[64];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) throw kelvo_base::Error("could not read the cursor position: " + kelvo_base::os_error_message(errno));
    reply.append(chunk, static_cast<std::size_t>(n));
    // Bounds what is collected when no 'R' arrives; the check after the loop then reports the
    // failure.
    if (reply.size() > 256) break;
  }
  raw.disable();
  // ESC [ row ; column R, possibly after keys typed meanwhile.
  const std::size_t end = reply.find('R');
  // Searching backwards from the 'R' skips what was typed before the reply: "ab", ESC, "[12;40R"
  // gives the row text "12" and the result 11.
  const std::size_t start = reply.rfind("\x1b[", end);
  const std::size_t semicolon = reply.find(';', start);
  if (end == std::string::npos || start == std::string::npos || semicolon == std::string::npos || semicolon > end) {
    throw kelvo_base::Error("could not read the cursor position: " + kelvo_base::debug_quote(reply));
  }
  const std::string row = reply.substr(start + 2, semicolon - start - 2);
  // Only one to five digits pass, so std::stoi below can neither fail to parse nor overflow.
  if (row.empty() || row.size() > 5 || !std::all_of(row.begin(), row.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw kelvo_base::Error("could not read the cursor position: " + kelvo_base::debug_quote(reply));
  }
  return static_cast<std::uint16_t>(std::max(std::stoi(row), 1) - 1);
}

TerminalSize read_size() {
  try {
    return kelvo_term::terminal_size(STDOUT_FILENO);
  } catch (const kelvo_base::Error&) {
    // No size to read: the picker assumes 24 rows.
    return std::nullopt;
  }
}

// Without a result the picker still works, but its folder scope then matches no thread.
std::optional<std::string> current_folder() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::current_path(ec);
  if (ec || !kelvo_base::is_valid_utf8(path.string())) return std::nullopt;
  return path.string();
}

// Puts the terminal back on every way out: raw mode off, cursor shown.
struct RawModeGuard {
  kelvo_term::RawMode raw;
  ~RawModeGuard() {
    try {
      raw.disable();
    } catch (const kelvo_base::Error&) {
      // a destructor must not throw; the cursor is shown below all the same
    }
    [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, "\x1b[?25h", 6);
  }
};

// Shift only selects another character, while a key with Control, Alt or the like is a command and
// must not end up in the query.
bool plain_or_shift(const kelvo_term::KeyEvent& key) { return (key.modifiers & ~kelvo_term::kShift) == 0; }

}  // namespace

void render_line(std::string& out, std::uint16_t row, std::string_view text, std::size_t width, bool selected) {
  out += move_to(row);
  out += "\x1b[2K";
  if (selected) out += "\x1b[1;4;38;2;255;255;255;48;2;46;102;161m";
  // Titles, previews and folders come from stored threads: none of their
  // controls may reach the terminal.
  out += kelvo_term::printable_line(filter::truncate(text, width));
  // Resets the style, so the highlight does not run on into what is drawn next.
  out += "\x1b[0m";
}

void render(std::string& out, std::uint16_t top_row, std::string_view query,
            const std::vector<kelvo_protocol::Thread>& threads, const std::vector<std::size_t>& filtered,
            std::size_t selected, bool folder_scope, TerminalSize size) {
  // One column stays free, so a full row does not reach the right edge: 80 columns give 79. Under
  // 3 columns the width is 1, which also keeps the subtraction from going below zero.
  const std::size_t width = !size ? 79 : size->first < 3 ? 1 : size->first - 1;
  const std::size_t height = size ? size->second : 24;
  // The 5 rows beside the list are the search line, the hints, a blank row, and the blank row and
  // the count below the list. With 24 rows and top_row 9 there is room for 10 threads; with
  // top_row 20 the comparison fails and 1 is used instead of an unsigned wrap-around.
  const std::size_t room = height > std::size_t{top_row} + 5 ? height - top_row - 5 : 1;
  const std::size_t visible = std::min({filtered.size(), kMaxRows, std::max<std::size_t>(room, 1)});
  std::size_t first = 0;
  if (filtered.size() > visible) {
    // Keeps the selection near the middle, and the next line stops the window at the end of the
    // list. With 30 matches and 10 visible, selection 12 starts at 7, while 28 would start at 23
    // and is held at 20.
    first = selected > visible / 2 ? selected - visible / 2 : 0;
    first = std::min(first, filtered.size() - visible);
  }

  out += move_to(top_row);
  // Clears down to the end of the screen, so rows of a longer earlier list do not remain.
  out += "\x1b[J";
  std::string title = "Search saved threads (" + std::string(folder_scope ? "current folder" : "all folders") +
                      "): " + std::string(query);
  if (title.size() < width) title.append(width - title.size(), ' ');
  out += move_to(top_row) + "\x1b[2K\x1b[1;38;2;130;210;255m" + kelvo_term::printable_line(title) + "\x1b[0m";
  out += move_to(top_row + 1) + "\x1b[2K\x1b[3;38;2;140;220;195m" + filter::truncate(kHints, width) + "\x1b[0m";
  out += move_to(top_row + 2) + "\x1b[2K\x1b[0m";
  const auto list_row = [&](std::size_t i) { return static_cast<std::uint16_t>(top_row + 3 + i); };
  if (filtered.empty()) {
    render_line(out, list_row(0), "No matching threads.", width, false);
    return;
  }
  for (std::size_t i = 0; i < visible; ++i) {
    const std::size_t at = first + i;
    const bool chosen = at == selected;
    render_line(out, list_row(i), (chosen ? "> " : "  ") + filter::thread_line(threads[filtered[at]], width), width,
                chosen);
  }
  if (const std::size_t hidden = filtered.size() - visible; hidden > 0) {
    render_line(out, list_row(visible + 1),
                std::to_string(hidden) + " more match" + (hidden == 1 ? "" : "es") + "; keep typing to narrow.", width,
                false);
  }
}

std::optional<std::string> pick_thread(const std::vector<kelvo_protocol::Thread>& threads) {
  if (threads.empty()) {
    write_out("No saved threads found.\n");
    return std::nullopt;
  }
  const TerminalSize size = read_size();
  const std::size_t height = size ? std::max<std::uint16_t>(size->second, 1) : 24;
  // The most rows a frame can take, with the same 5 extra rows as in render, but never more than
  // the screen has. Three threads need 8, ten or more need 15.
  const std::size_t needed = std::min(std::min(threads.size(), kMaxRows) + 5, height);
  std::uint16_t top = cursor_row();
  // Too few rows are left below the cursor, so line feeds scroll the screen up. With 24 rows, 15
  // needed and the cursor on row 20, the cursor ends on row 23 and the frame starts at 23 - 14 =
  // 9. The row is asked for again because the scrolling has moved it.
  if (height - std::min<std::size_t>(top, height) < needed) {
    std::string lines;
    for (std::size_t i = 0; i < needed; ++i) lines += "\r\n";
    write_out(lines);
    const std::uint16_t row = cursor_row();
    top = static_cast<std::uint16_t>(row >= needed - 1 ? row - (needed - 1) : 0);
  }

  // Declared before raw mode is switched on, so an exception from there on still restores the
  // terminal through the destructor.
  RawModeGuard guard;
  guard.raw.enable(STDIN_FILENO);
  write_out("\x1b[?25l");
  const std::optional<std::string> folder = current_folder();
  std::string query;
  bool folder_scope = false;
  std::size_t selected = 0;
  std::vector<std::size_t> filtered = filter::filtered_threads(threads, query, folder_scope, folder);
  // Reads the terminal size anew for each frame, so the next redraw follows a resized window; the
  // top row stays the one found at the start.
  const auto draw = [&] {
    std::string out;
    render(out, top, query, threads, filtered, selected, folder_scope, read_size());
    write_out(out);
  };
  draw();

  kelvo_term::TerminalReader reader(STDIN_FILENO, STDOUT_FILENO);
  std::optional<std::size_t> chosen;
  for (;;) {
    const kelvo_term::Event event = reader.read();
    const auto* key = std::get_if<kelvo_term::KeyEvent>(&event);
    // Releases are skipped, so a key that reports both press and release acts once. Other events
    // still reach the redraw at the end of the loop.
    if (key != nullptr && key->kind != kelvo_term::KeyEventKind::Release) {
      const bool control = (key->modifiers & kelvo_term::kControl) != 0;
      const KeyCode::Kind kind = key->code.kind;
      if (kind == KeyCode::Kind::Enter) {
        // With no match there is nothing to resume, so the picker stays open.
        if (filtered.empty()) continue;
        // Stores the position in threads, not the one in the filtered list, because the thread is
        // looked up there after the loop.
        chosen = filtered[selected];
        break;
      }
      if (kind == KeyCode::Kind::Esc || (control && kind == KeyCode::Kind::Char && key->code.ch == 'c')) break;
      if (kind == KeyCode::Kind::Up) {
        if (selected > 0) --selected;
      } else if (kind == KeyCode::Kind::Down) {
        if (selected + 1 < filtered.size()) ++selected;
      } else if (kind == KeyCode::Kind::Backspace) {
        if (!query.empty()) {
          // Removes a whole character and not just a byte: for "aé", 3 bytes long, the boundary at
          // or below 2 is 1, which leaves "a".
          query.resize(kelvo_base::floor_char_boundary(query, query.size() - 1));
          filtered = filter::filtered_threads(threads, query, folder_scope, folder);
        }
      } else if (kind == KeyCode::Kind::Char && key->modifiers == kelvo_term::kControl && key->code.ch == 'f') {
        folder_scope = !folder_scope;
        filtered = filter::filtered_threads(threads, query, folder_scope, folder);
        // Another scope gives a different list, so the selection starts again at the newest match.
        // After a change of the query it keeps its position instead, as far as the list reaches.
        selected = 0;
      } else if (kind == KeyCode::Kind::Char && plain_or_shift(*key)) {
        kelvo_base::append_utf8(query, key->code.ch);
        filtered = filter::filtered_threads(threads, query, folder_scope, folder);
      }
    }
    // The list may have become shorter: with selection 7 and 3 matches left, the selection becomes
    // 2. An empty list gives 0 and avoids subtracting from a size of 0.
    selected = filtered.empty() ? 0 : std::min(selected, filtered.size() - 1);
    draw();
  }
  // Wipes the picker and shows the cursor again. Raw mode then ends before the closing message, so
  // that its line feed is handled in the terminal's normal mode.
  write_out(move_to(top) + "\x1b[J\x1b[?25h");
  guard.raw.disable();
  if (!chosen) return std::nullopt;
  const kelvo_protocol::Thread& thread = threads[*chosen];
  write_out("Resuming " + kelvo_term::printable_line(filter::thread_title(thread)) + " (" + short_id(thread.id) +
            ")\n");
  return thread.id;
}

}  // namespace kelvo::resume_picker
