// Pictures in the conversation: thumbnail tiles (attachments, message
// images) decoded off the UI thread, a message's gallery, and the picture
// window a tile opens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_desktop/images/thumbnails.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/focus.hpp"
#include "kelvo_ui/image.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop::views::pictures {

// The decoded pictures of one window and its picture windows: thumbnails
// (at most 512 px) and full pictures (SVG bounded by the screen), each a
// cache decoding on its own workers and handing results back on the UI
// executor.
class Pictures {
 public:
  explicit Pictures(std::shared_ptr<kelvo_ui::UiExecutor> executor);

  struct Shown {
    std::shared_ptr<const kelvo_ui::RasterImage> image;  // none while loading or failed
    images::Dimensions full;
    bool failed = false;
  };
  // The window redraws when a load it waits for ends.
  Shown thumbnail(const std::string& path, kelvo_ui::Window& window);
  Shown full(const std::string& path, kelvo_ui::Window& window);

 private:
  Shown shown(images::ThumbnailCache& cache, const std::string& path, kelvo_ui::Window& window);
  images::ThumbnailCache thumbnails_;
  images::ThumbnailCache fulls_;
};

// A picture tile: the thumbnail of `path` scaled into a box `size` high
// and at least as wide; a click opens the picture window, a drag carries
// the path (its preview a 96 × 72 picture) and, once out of the window,
// offers the file to other programs.
kelvo_ui::Element thumbnail(const std::shared_ptr<Pictures>& pictures, const std::string& path, kelvo_ui::ElementId id,
                            float size, kelvo_ui::Window& window);

// Brings a tile that just took the focus into view (its bounds in the
// window), scrolling what holds the gallery.
using Reveal = std::function<void(kelvo_ui::Bounds, kelvo_ui::Window&)>;

// A message's pictures as a grid with captions and, once loaded, sizes.
// Escape on a focused tile focuses `back`; Tab and Shift+Tab move on; a
// tile that takes the focus is handed to `reveal`.
kelvo_ui::Element gallery(const std::shared_ptr<Pictures>& pictures, const std::vector<std::string>& paths,
                          std::uint64_t tab, std::size_t message, const model::ChromeColors& colors, const kelvo_ui::FocusHandle& back,
                          kelvo_ui::Window& window, float width, Reveal reveal = {});

// Opens the picture in a window of its own (800 × 600, titled with the
// file name); nothing where the host makes no windows.
void open(const std::shared_ptr<Pictures>& pictures, const std::string& path, kelvo_ui::Window& window);

// What a dragged tile carries.
struct DraggedPicture {
  std::string path;
};

}  // namespace kelvo_desktop::views::pictures
