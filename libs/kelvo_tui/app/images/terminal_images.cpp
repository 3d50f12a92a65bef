/*
 * Detects whether the terminal can show pictures, turns image files into ready-made escape
 * sequences, and places or removes them as the timeline scrolls. Detection yields the protocol and
 * cell size; loading checks, decodes and fits a file to whole cells and encodes it; rendering
 * appends to the caller's string only what changed since the last frame. Kitty pictures live in
 * the terminal under an id, so they are sent once and then moved, while sixel pictures are kept as
 * one strip per text row and drawn again. Suspending writes to the terminal directly, under a
 * mutex shared by all images.
 */
#include "kelvo_tui/app/images/terminal_images.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

#include <sixel.h>

#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_tui/app/images/codecs.hpp"

namespace kelvo_tui::app::media {
namespace {

// Shared by all loads and only ever counted up, so two pictures do not delete or move each other
// in the terminal.
std::atomic<std::uint32_t> next_image_id{kFirstKittyImageId};

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// An unset variable and one that is not valid UTF-8 both read as empty, so detection treats them
// alike.
std::string var(const kelvo_config::EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || !kelvo_base::is_valid_utf8(*value)) return {};
  return *value;
}

// Takes zero-based cells, while the terminal counts from 1 and wants the row first: x=4, y=2 gives
// "3;5". The sum is done in 32 bits so that 65535 does not wrap to 0.
std::string cursor_to(std::uint16_t x, std::uint16_t y) {
  return "\x1b[" + std::to_string(std::uint32_t{y} + 1) + ";" + std::to_string(std::uint32_t{x} + 1) + "H";
}

// A write may take only part of the bytes, so the rest is tried again; stopping midway would leave
// an unfinished escape sequence.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // hiding is best effort
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Kitty transmission of RGBA pixels in chunks of 4096 Base64 bytes, each
// chunk its own command (and its own pass-through when in tmux).
std::string kitty_transmit(const codecs::Rgba& image, std::uint32_t id, bool in_tmux) {
  const std::string payload = kelvo_base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()));
  constexpr std::size_t kChunk = 4096;
  std::string out;
  out.reserve(payload.size() + payload.size() / kChunk * 48 + 64);
  // A payload of 10000 bytes goes out as 4096, 4096 and 1808, marked m=1, m=1 and m=0. Only the
  // first chunk carries the format, size and id. The "pos == 0" test lets an empty payload still
  // produce one command.
  for (std::size_t pos = 0; pos < payload.size() || pos == 0; pos += kChunk) {
    const bool last = pos + kChunk >= payload.size();
    std::string command = "\x1b_G";
    if (pos == 0) {
      command += "a=t,f=32,s=" + std::to_string(image.width) + ",v=" + std::to_string(image.height) +
                 ",i=" + std::to_string(id) + ",q=2,";
    }
    command += last ? "m=0;" : "m=1;";
    command.append(payload, pos, kChunk);
    command += "\x1b\\";
    out += in_tmux ? tmux_wrap(command) : command;
    if (payload.empty()) break;
  }
  return out;
}

// The encoder hands over its output in pieces; priv is the string given to sixel_output_new, which
// must outlive the encoding.
int sixel_collect(char* data, int size, void* priv) {
  static_cast<std::string*>(priv)->append(data, static_cast<std::size_t>(size));
  return 0;
}

// One sixel picture per strip of `strip_height` rows, sharing one palette.
std::optional<std::vector<std::string>> sixel_strips(const codecs::Rgba& image, std::uint16_t strip_height,
                                                     bool in_tmux) {
  // Sixel has no transparency: blend onto black, as the terminal's default
  // background is dark far more often than not.
  std::vector<unsigned char> rgb(std::size_t{image.width} * image.height * 3);
  // Scales each colour by its alpha: 200 at alpha 128 becomes 200 * 128 / 255 = 100.
  for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
    const unsigned a = image.pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<unsigned char>(image.pixels[i * 4 + c] * a / 255);
  }
  sixel_dither_t* dither = nullptr;
  if (SIXEL_FAILED(sixel_dither_new(&dither, 256, nullptr))) return std::nullopt;
  // Releases the dither on every way out, including the early returns below.
  struct DitherRef {
    sixel_dither_t* d;
    ~DitherRef() { sixel_dither_unref(d); }
  } dither_ref{dither};
  // The palette comes from the whole picture, not from a strip, so colours do not jump at the
  // strip borders.
  if (SIXEL_FAILED(sixel_dither_initialize(dither, rgb.data(), static_cast<int>(image.width),
                                           static_cast<int>(image.height), SIXEL_PIXELFORMAT_RGB888, SIXEL_LARGE_AUTO,
                                           SIXEL_REP_AUTO, SIXEL_QUALITY_AUTO))) {
    return std::nullopt;
  }
  std::vector<std::string> strips;
  // The last strip may be shorter: 40 pixel rows in strips of 16 give 16, 16 and 8. strip_height
  // must not be 0, or the loop would not advance; fit_cells has already refused such a cell
  // height.
  for (std::uint32_t top = 0; top < image.height; top += strip_height) {
    const std::uint32_t height = std::min<std::uint32_t>(strip_height, image.height - top);
    std::string encoded;
    sixel_output_t* output = nullptr;
    if (SIXEL_FAILED(sixel_output_new(&output, sixel_collect, &encoded, nullptr))) return std::nullopt;
    // The strip's own copy: the encoder may work on its input in place.
    std::vector<unsigned char> strip(rgb.begin() + static_cast<std::ptrdiff_t>(std::size_t{top} * image.width * 3),
                                     rgb.begin() + static_cast<std::ptrdiff_t>(std::size_t{top + height} * image.width * 3));
    const SIXELSTATUS status =
        sixel_encode(strip.data(), static_cast<int>(image.width), static_cast<int>(height), 3, dither, output);
    sixel_output_unref(output);
    if (SIXEL_FAILED(status)) return std::nullopt;
    strips.push_back(in_tmux ? tmux_wrap(encoded) : std::move(encoded));
  }
  return strips;
}

LoadResult failure(std::string_view text) { return LoadResult{nullptr, std::string(text)}; }

}  // namespace

std::optional<TerminalImages> TerminalImages::detect(const kelvo_config::EnvLookup& env, int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cell;
  winsize ws{};
  // Some terminals report their rows and columns but leave the pixel sizes 0; the cell size then
  // stays unknown.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 0 && ws.ws_col != 0 && ws.ws_xpixel != 0 &&
      ws.ws_ypixel != 0) {
    const auto w = static_cast<std::uint16_t>(ws.ws_xpixel / ws.ws_col);
    const auto h = static_cast<std::uint16_t>(ws.ws_ypixel / ws.ws_row);
    if (w != 0 && h != 0) cell.emplace(w, h);
  }
  const std::string forced = var(env, "KELVO_IMAGE_PROTOCOL");
  const std::string term = var(env, "TERM");
  const std::string term_program = var(env, "TERM_PROGRAM");
  // Being set is enough, even to an empty value.
  const bool in_tmux = env("TMUX").has_value();

  // Kitty scales the picture to the cells it is given, so a guessed cell of 8 by 16 will do.
  auto kitty = [&]() -> std::optional<TerminalImages> {
    const auto [w, h] = cell.value_or(std::pair<std::uint16_t, std::uint16_t>{8, 16});
    return TerminalImages{w, h, ImageProtocol::Kitty, in_tmux, fd};
  };
  // Sixel draws raw pixels, so without the real cell size a picture could not be matched to its
  // reserved rows.
  auto sixel = [&]() -> std::optional<TerminalImages> {
    if (!cell) return std::nullopt;
    return TerminalImages{cell->first, cell->second, ImageProtocol::Sixel, in_tmux, fd};
  };
  if (forced == "kitty") return kitty();
  if (forced == "sixel") return sixel();
  // An unknown forced value turns pictures off, and inside tmux they appear only when a protocol
  // is forced by name.
  if (!(forced.empty() || forced == "auto") || in_tmux) return std::nullopt;
  if (term == "xterm-kitty" || kelvo_base::to_ascii_lower(term_program) == "ghostty") return kitty();
  if (term.starts_with("foot")) return sixel();
  if (term.find("sixel") != std::string::npos && cell) return sixel();
  return std::nullopt;
}

std::optional<CellFit> fit_cells(std::uint32_t width, std::uint32_t height, std::uint16_t available,
                                 std::uint16_t fw, std::uint16_t fh) {
  // A cell taller than 512 pixels would leave max_rows at 0 and break the clamp below.
  if (fw == 0 || fh == 0 || fh > 512 || width == 0 || height == 0) return std::nullopt;
  const std::uint32_t max_columns =
      std::min<std::uint32_t>({available >= 2 ? available - 2u : 0u, 1024u / fw, 48u});
  if (max_columns == 0) return std::nullopt;
  const std::uint32_t max_rows = std::min<std::uint32_t>(512u / fh, 20u);
  // The cap of 1.0 means pictures are never enlarged. For 768x512 pixels, 80 columns and 8x16
  // cells, the limits are 48 columns and 20 rows; the scale is min(384/768, 320/512, 1) = 0.5,
  // giving 48 columns and 16 rows.
  const double scale = std::min({static_cast<double>(fw) * max_columns / width,
                                 static_cast<double>((std::uint32_t{fh} * max_rows) % 65536) / height, 1.0});
  const auto columns = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(scale * width / fw)), 1, max_columns);
  const auto rows = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(scale * height / fh)), 1, max_rows);
  return CellFit{static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows)};
}

// Inside the pass-through each ESC must be doubled, otherwise the sequence's own terminator would
// end the wrapper early.
std::string tmux_wrap(std::string_view sequence) {
  std::string out = "\x1bPtmux;";
  out.reserve(sequence.size() + 16);
  for (char c : sequence) {
    if (c == '\x1b') out += '\x1b';
    out += c;
  }
  out += "\x1b\\";
  return out;
}

LoadedImage::LoadedImage(ImageProtocol protocol, std::uint16_t columns, std::uint16_t rows, std::uint16_t cell_height,
                         bool in_tmux, int output_fd)
    : protocol_(protocol),
      columns_(columns),
      rows_(rows),
      cell_height_(cell_height),
      in_tmux_(in_tmux),
      output_fd_(output_fd) {}

LoadedImage::~LoadedImage() { suspend(); }

std::optional<std::uint32_t> LoadedImage::kitty_id() const {
  if (protocol_ != ImageProtocol::Kitty) return std::nullopt;
  return kitty.id;
}

// Appends nothing while the placement is unchanged, so a still picture costs no output per frame.
void LoadedImage::emit_kitty(std::optional<Placement> placement, std::string& graphics) {
  if (placement == placed_) return;
  const std::string id = std::to_string(kitty.id);
  if (!placement) {
    // Off screen: the placement goes, the data stays for when it returns.
    const std::string command = "\x1b_Ga=d,d=i,i=" + id + ",q=2;\x1b\\";
    graphics += in_tmux_ ? tmux_wrap(command) : command;
    placed_.reset();
    return;
  }
  // The pixels must reach the terminal before the first placement. suspend() clears the flag,
  // because it deletes them there.
  if (!transmitted_) {
    graphics += kitty.transmit;
    transmitted_ = true;
  }
  // Picks the visible slice in source pixels. With cells 16 high, skip 2 and count 3, it starts at
  // 32 and is 48 high, or only 38 if the picture ends at 70.
  const std::uint32_t y_px = std::uint32_t{placement->skip} * cell_height_;
  const std::uint32_t h_px = std::min<std::uint32_t>(std::uint32_t{placement->count} * cell_height_,
                                                     kitty.pixel_height > y_px ? kitty.pixel_height - y_px : 0);
  // Placement 1 of the image: placing it again moves it.
  const std::string command = "\x1b_Ga=p,i=" + id + ",p=1,x=0,y=" + std::to_string(y_px) +
                              ",w=" + std::to_string(kitty.pixel_width) + ",h=" + std::to_string(h_px) +
                              ",c=" + std::to_string(columns_) + ",r=" + std::to_string(placement->count) +
                              ",C=1,q=2;\x1b\\";
  // The picture is placed at the cursor, so the move has to come first.
  graphics += cursor_to(placement->x, placement->y);
  graphics += in_tmux_ ? tmux_wrap(command) : command;
  placed_ = placement;
}

// `offset` is the picture's first row relative to the area, negative when scrolled past the top.
// For offset -3, 10 rows and an area 5 high, skip is 3 and count is min(7, 5) = 5. A picture wider
// than the room is not shown at all, as columns are not cropped.
void LoadedImage::render(kelvo_term::Rect area, std::int16_t indent, std::int16_t offset, std::string& graphics) {
  shown_.store(true);
  const std::uint16_t left = indent > 0 ? static_cast<std::uint16_t>(indent) : std::uint16_t{0};
  const std::uint16_t room = area.width > left ? static_cast<std::uint16_t>(area.width - left) : std::uint16_t{0};
  std::optional<Placement> placement;
  if (room >= columns_) {
    const std::uint16_t start = offset > 0 ? static_cast<std::uint16_t>(offset) : std::uint16_t{0};
    const std::uint16_t skip = offset < 0 ? static_cast<std::uint16_t>(-offset) : std::uint16_t{0};
    if (start < area.height && skip < rows_) {
      const auto count = static_cast<std::uint16_t>(std::min<std::uint32_t>(rows_ - skip, area.height - start));
      placement = Placement{static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{area.x} + left, 65535)),
                            static_cast<std::uint16_t>(area.y + start), skip, count};
    }
  }
  if (protocol_ == ImageProtocol::Kitty) {
    emit_kitty(placement, graphics);
    return;
  }
  // Sixel pictures are pixels on the screen: only a moved picture is drawn
  // again, and the cells the frame rewrites there erase what moved away.
  if (!placement || placement == placed_) {
    // Recording an empty placement matters: when the picture returns to the same spot it differs
    // from placed_ and is drawn again.
    placed_ = placement;
    return;
  }
  for (std::uint16_t i = 0; i < placement->count; ++i) {
    graphics += cursor_to(placement->x, static_cast<std::uint16_t>(placement->y + i));
    graphics += sixel_rows[placement->skip + i];
  }
  placed_ = placement;
}

void LoadedImage::suspend() {
  // Only a picture rendered since the last call goes further, so repeated calls, and destroying
  // one that was never shown, write nothing.
  if (!shown_.exchange(false)) return;
  transmitted_ = false;
  placed_.reset();
  if (protocol_ != ImageProtocol::Kitty || ::isatty(output_fd_) != 1) return;
  std::string command = "\x1b_Ga=d,d=I,i=" + std::to_string(kitty.id) + ",q=2;\x1b\\";
  if (in_tmux_) command = tmux_wrap(command);
  std::lock_guard lock(output_mutex());
  write_all(output_fd_, command);
}

LoadResult load(const std::filesystem::path& path, std::uint16_t available_columns, const TerminalImages& terminal) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return failure(load_error::kUnavailable);
  // Checked before opening, since opening a FIFO for reading could block the caller.
  if (!S_ISREG(st.st_mode)) return failure(load_error::kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) return failure(load_error::kTooLarge);

  std::string bytes;
  {
    kelvo_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failure(load_error::kUnavailable);
    // One byte past the limit tells a file that grew since stat.
    bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxImageFileBytes) + 1);
    std::size_t got = 0;
    for (;;) {
      // A full buffer doubles until it is one byte past the limit; filling that too proves the
      // file is too large.
      if (got == bytes.size()) {
        if (bytes.size() > kMaxImageFileBytes) break;
        bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxImageFileBytes + 1));
      }
      const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(load_error::kReadFailed);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > kMaxImageFileBytes) return failure(load_error::kTooLarge);
    bytes.resize(got);
  }

  const codecs::ImageFormat format = codecs::sniff(bytes);
  if (format == codecs::ImageFormat::Other || format == codecs::ImageFormat::Unknown) {
    return failure(load_error::kUnsupported);
  }
  constexpr std::uint32_t kMaxSide = 16384;
  constexpr std::uint64_t kMaxPixels = 16'777'216;
  // The header's size is checked before decoding, so a small file cannot demand a huge buffer.
  // 16384x1024 is exactly the pixel limit and passes; 16384x1025 does not.
  const auto size = codecs::read_dimensions(format, bytes);
  if (!size || size->width > kMaxSide || size->height > kMaxSide ||
      std::uint64_t{size->width} * size->height > kMaxPixels) {
    return failure(load_error::kInvalid);
  }
  // The cells are known from the header, so a big picture is reduced and
  // resized while it is decoded.
  const std::optional<CellFit> fit =
      fit_cells(size->width, size->height, available_columns, terminal.cell_width, terminal.cell_height);
  const std::uint32_t target_w = fit ? std::uint32_t{terminal.cell_width} * fit->columns : 0;
  const std::uint32_t target_h = fit ? std::uint32_t{terminal.cell_height} * fit->rows : 0;
  // Without room the picture is still decoded: a broken file says so first.
  std::optional<codecs::Rgba> decoded = fit ? codecs::decode_resized(format, bytes, target_w, target_h)
                                            : codecs::decode(format, bytes, target_w, target_h);
  bytes = std::string();  // the file's bytes are not needed past decoding
  if (!decoded) {
    return failure(load_error::kInvalid);
  }
  if (!fit) return failure(load_error::kNoSpace);

  const codecs::Rgba resized = std::move(*decoded);
  decoded.reset();
  auto image = std::make_unique<LoadedImage>(terminal.protocol, fit->columns, fit->rows, terminal.cell_height,
                                             terminal.in_tmux, terminal.output_fd);
  if (terminal.protocol == ImageProtocol::Kitty) {
    // Relaxed order is enough: only the uniqueness of the number matters, and no other data is
    // published through it.
    image->kitty.id = next_image_id.fetch_add(1, std::memory_order_relaxed);
    image->kitty.pixel_width = resized.width;
    image->kitty.pixel_height = resized.height;
    image->kitty.transmit = kitty_transmit(resized, image->kitty.id, terminal.in_tmux);
  } else {
    auto strips = sixel_strips(resized, terminal.cell_height, terminal.in_tmux);
    // render() indexes the strips by cell row up to rows_, so a missing strip would be read out of
    // bounds.
    if (!strips || strips->size() != fit->rows) return failure(load_error::kEncoding);
    image->sixel_rows = std::move(*strips);
  }
  return LoadResult{std::move(image), {}};
}

}  // namespace kelvo_tui::app::media
