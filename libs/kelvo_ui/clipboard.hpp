#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo_ui {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Webp, Gif, Svg, Bmp, Tiff, Ico, Pnm };
// The extension the desktop gives a pasted image of that format ("png", "jpg", ...).
const char* image_extension(ImageFormat format);

struct ClipboardString {
  std::string text;
};
struct ClipboardImage {
  ImageFormat format = ImageFormat::Png;
  std::vector<unsigned char> bytes;
};
struct ClipboardPaths {
  std::vector<std::string> paths;
};
using ClipboardEntry = std::variant<ClipboardString, ClipboardImage, ClipboardPaths>;

// What the clipboard holds, entries in the order the platform gave them.
struct ClipboardItem {
  std::vector<ClipboardEntry> entries;
  static ClipboardItem from_text(std::string text) { return {{ClipboardString{std::move(text)}}}; }
  // The text entries joined; empty when there are none.
  std::string text() const;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<ClipboardItem> read() = 0;
  virtual void write(const ClipboardItem& item) = 0;
};

// An in-memory clipboard, for tests and headless windows.
class MemoryClipboard final : public Clipboard {
 public:
  std::optional<ClipboardItem> read() override { return item_; }
  void write(const ClipboardItem& item) override { item_ = item; }

 private:
  std::optional<ClipboardItem> item_;
};

}  // namespace kelvo_ui
