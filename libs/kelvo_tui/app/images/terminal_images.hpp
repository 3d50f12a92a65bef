// Pictures in the terminal: whether the terminal can show them (kitty
// graphics or sixel), loading one image file into a picture that fits the
// timeline, and drawing or hiding that picture.
//
// Drawing never goes through the cell buffer, which refuses escape
// sequences: a picture appends its bytes (with absolute cursor moves) to the
// frame's graphics text, which the event loop writes after the cells.
//
//   auto terminal = TerminalImages::detect();
//   LoadResult loaded = load("/tmp/shot.png", 120, *terminal);  // on a worker
//   if (loaded.image) loaded.image->render(area, 2, 0, graphics);
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_config/env.hpp"
#include "kelvo_term/buffer.hpp"

namespace kelvo_tui::app::media {

enum class ImageProtocol : std::uint8_t { Kitty, Sixel };

struct TerminalImages {
  std::uint16_t cell_width = 0;
  std::uint16_t cell_height = 0;
  ImageProtocol protocol = ImageProtocol::Kitty;
  bool in_tmux = false;
  // Where hiding writes its delete command: the terminal that was detected.
  int output_fd = STDOUT_FILENO;

  // Nothing when `fd` is not a terminal or the terminal shows no pictures.
  static std::optional<TerminalImages> detect(const kelvo_config::EnvLookup& env = kelvo_config::process_env(),
                                              int fd = STDOUT_FILENO);
  friend bool operator==(const TerminalImages&, const TerminalImages&) = default;
};

// Kitty ids come from one process-wide counter starting here.
inline constexpr std::uint32_t kFirstKittyImageId = 0x4B450000;

// The nine texts a load can fail with.
namespace load_error {
inline constexpr std::string_view kUnavailable = "file unavailable";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kTooLarge = "image exceeds 32 MiB";
inline constexpr std::string_view kReadFailed = "image read failed";
inline constexpr std::string_view kUnrecognized = "unrecognized image";
inline constexpr std::string_view kUnsupported = "preview supports PNG, JPEG and WebP";
inline constexpr std::string_view kInvalid = "invalid or oversized image";
inline constexpr std::string_view kNoSpace = "not enough space";
inline constexpr std::string_view kEncoding = "terminal encoding failed";
}  // namespace load_error

inline constexpr std::uint64_t kMaxImageFileBytes = 33'554'432;

struct CellFit {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const CellFit&, const CellFit&) = default;
};
// The cells an image of width × height pixels takes in `available` timeline
// columns: never enlarged, at most 48 × 20 cells and 1024 × 512 pixels, the
// aspect kept up to whole cells. Nothing when it cannot be shown at all.
std::optional<CellFit> fit_cells(std::uint32_t width, std::uint32_t height, std::uint16_t available,
                                 std::uint16_t cell_width, std::uint16_t cell_height);

// Wraps a control sequence for tmux pass-through (every ESC doubled).
std::string tmux_wrap(std::string_view sequence);

// One picture encoded for the terminal at a fixed size in cells. Created on
// the preview worker, drawn and hidden on the UI thread.
class LoadedImage {
 public:
  struct Kitty {
    std::uint32_t id = 0;
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    std::string transmit;  // the pixel data, sent once before the first placement
  };
  LoadedImage(ImageProtocol protocol, std::uint16_t columns, std::uint16_t rows, std::uint16_t cell_height,
              bool in_tmux, int output_fd);
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;
  // Hides the picture.
  ~LoadedImage();

  // Draws the picture with its top-left cell at (area.x + indent, area.y +
  // offset); rows above or below the area are left out. Appends the bytes
  // to `graphics`, and only when what is on screen has to change.
  void render(kelvo_term::Rect area, std::int16_t indent, std::int16_t offset, std::string& graphics);
  // Hides a shown kitty picture (deletes it and its data); once per showing.
  void suspend();
  // The screen was redrawn from scratch: the next render places it again.
  void forget_placement() { placed_.reset(); }

  std::uint16_t columns() const { return columns_; }
  std::uint16_t rows() const { return rows_; }
  ImageProtocol protocol() const { return protocol_; }
  bool shown() const { return shown_.load(); }
  std::optional<std::uint32_t> kitty_id() const;

  // Filled by load().
  Kitty kitty;
  std::vector<std::string> sixel_rows;  // one sixel picture per text row, top down

 private:
  struct Placement {
    std::uint16_t x = 0, y = 0, skip = 0, count = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  void emit_kitty(std::optional<Placement> placement, std::string& graphics);

  ImageProtocol protocol_;
  std::uint16_t columns_;
  std::uint16_t rows_;
  std::uint16_t cell_height_;
  bool in_tmux_;
  int output_fd_;
  std::atomic<bool> shown_{false};
  // UI thread only: what the terminal holds of this picture.
  bool transmitted_ = false;
  std::optional<Placement> placed_;
};

struct LoadResult {
  std::unique_ptr<LoadedImage> image;
  std::string error;  // one of load_error's texts when image is null
};

// Reads, checks, decodes, fits and encodes one image file. Slow: runs on the
// preview worker.
LoadResult load(const std::filesystem::path& path, std::uint16_t available_columns, const TerminalImages& terminal);

}  // namespace kelvo_tui::app::media
