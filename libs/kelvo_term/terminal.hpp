// Drawing frames: the application fills a frame's buffer, the terminal
// writes only the cells that changed since the last frame (and the cursor)
// through a backend. Two backends: standard output of a real terminal, and
// a headless one of fixed size that keeps the screen as a buffer.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_term/buffer.hpp"

namespace kelvo_term {

// Appends to `out` the bytes that bring a screen showing the previous frame
// to `next`: cursor moves, SGR colours and modifiers (underline colour as
// SGR 58), OSC 8 links opened and closed around linked cells (their URLs
// stripped of ESC, BEL and other controls), then the graphemes. Starts from
// attributes reset and the cursor at an unknown place; ends with attributes
// reset and no link open. A symbol that would put a control on the terminal,
// or would not take the cells the buffer gives it, is written as U+FFFD or a
// blank instead.
void encode_updates(std::span<const CellUpdate> updates, const Buffer& next, std::string& out);

// Removes ESC, BEL and every other C0/C1 control (and DEL) from a text that
// goes into an OSC payload (window titles, links, host status).
std::string clean_osc_payload(std::string_view text);

// A stored or received text made safe to print on one terminal line outside
// the cell grid (a list row, a line left on the shell): a tab or line break
// becomes a space, every other C0/C1 control (ESC included) and DEL, and an
// invalid byte, U+FFFD. Each character stays one character.
std::string printable_line(std::string_view text);

class Backend {
 public:
  virtual ~Backend() = default;
  // Columns and rows. Throws kelvo_base::Error when the size cannot be read.
  virtual std::pair<std::uint16_t, std::uint16_t> size() = 0;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
  // Called by Terminal::draw after a frame's bytes were flushed, with the
  // buffer they bring the screen to.
  virtual void frame_drawn(const Buffer& frame) { (void)frame; }
};

// Writes to a file descriptor (standard output by default), buffered until
// flush(); the size comes from TIOCGWINSZ. Write errors throw kelvo_base::Error
// (the unwritten bytes are dropped: the screen must be redrawn anyway).
class FdBackend final : public Backend {
 public:
  explicit FdBackend(int fd = 1) : fd_(fd) {}
  std::pair<std::uint16_t, std::uint16_t> size() override;
  void write(std::string_view bytes) override;
  void flush() override;

 private:
  int fd_;
  std::string pending_;
};

// A headless screen of fixed size: writes of encoded frames are not parsed;
// the terminal hands it the drawn buffer instead (see Terminal).
class TestBackend final : public Backend {
 public:
  TestBackend(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows), screen_(Rect{0, 0, cols, rows}) {}
  std::pair<std::uint16_t, std::uint16_t> size() override { return {cols_, rows_}; }
  void write(std::string_view bytes) override { written_.append(bytes); }
  void flush() override {}
  void frame_drawn(const Buffer& frame) override { screen_ = frame; }
  // The size the next draw sees (the screen keeps what overlaps).
  void resize(std::uint16_t cols, std::uint16_t rows);

  // The screen as the frames left it.
  const Buffer& screen() const { return screen_; }
  Buffer& screen() { return screen_; }
  // Every byte written so far.
  const std::string& written() const { return written_; }
  void clear_written() { written_.clear(); }

 private:
  std::uint16_t cols_;
  std::uint16_t rows_;
  Buffer screen_;
  std::string written_;
};

class Frame {
 public:
  Frame(Buffer& buffer, Rect area) : buffer_(buffer), area_(area) {}
  Rect area() const { return area_; }
  Buffer& buffer() { return buffer_; }
  // Where the cursor stands after the frame; hidden when never set.
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = {x, y}; }
  const std::optional<std::pair<std::uint16_t, std::uint16_t>>& cursor() const { return cursor_; }

 private:
  Buffer& buffer_;
  Rect area_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_;
};

// The buffer of the frame just drawn, with its area and cursor.
struct CompletedFrame {
  const Buffer& buffer;
  Rect area;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

class Terminal {
 public:
  // Reads the backend's size; its error propagates.
  explicit Terminal(Backend& backend);

  // Adapts the buffers to the backend's size (a changed size clears the
  // screen and redraws everything), lets `fill` draw the frame into a blank
  // buffer, writes the changed cells and the cursor, flushes, and keeps the
  // frame as the previous one. Exceptions of `fill` or the backend propagate
  // (after a failed write the next draw redraws everything). The returned
  // buffer stays valid until the next draw.
  CompletedFrame draw(const std::function<void(Frame&)>& fill);
  // Forget what is on the screen: the next draw clears it and writes every cell.
  void clear();
  void hide_cursor();
  void show_cursor();
  Backend& backend() { return backend_; }
  Rect size() const { return area_; }

 private:
  void autoresize();
  Backend& backend_;
  Rect area_;
  Buffer buffers_[2];
  int current_ = 0;
  bool cursor_hidden_ = false;
  bool clear_next_ = true;
  std::string scratch_;
  std::vector<CellUpdate> updates_;
};

}  // namespace kelvo_term
