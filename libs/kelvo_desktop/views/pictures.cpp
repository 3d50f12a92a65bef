/*
 * Loads pictures through two caches, one for small thumbnails and one for full size, and builds
 * gallery tiles and single-picture windows from them. Drawing asks the cache for a path; until the
 * picture is loaded a blank box is shown, and a callback given with the request refreshes the
 * window for another try. Pixels are shared with the drawn image instead of copied. Event handlers
 * and picture windows hold the Pictures object weakly, so they draw nothing or do nothing once its
 * owner lets it go.
 */
#include "kelvo_desktop/views/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/views/svg_pictures.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views::pictures {

using kelvo_ui::Element;
using kelvo_ui::px;

namespace {

// Keeps a weak way back to a window: the window's keyed state holds it
// while the window draws pictures, so a load that ends after the window
// went redraws nothing.
struct RedrawToken {
  kelvo_ui::Window* window = nullptr;
};

// The fixed id gives a window one token, however many pictures it draws. The returned function
// must hold it weakly: a strong reference would keep the token past the window's end, with its raw
// pointer left dangling.
std::function<void()> redraw_of(kelvo_ui::Window& window) {
  auto token = window.use_keyed_state<RedrawToken>(kelvo_ui::GlobalElementId{{kelvo_ui::ElementId("picture-redraw")}},
                                                   [&window] { return RedrawToken{&window}; });
  std::weak_ptr<RedrawToken> weak = token;
  return [weak] {
    if (auto t = weak.lock()) t->window->refresh();
  };
}

// The function shares ownership of the executor, so the executor lasts as long as a cache can
// still post to it.
images::ThumbnailCache::Post post_to(std::shared_ptr<kelvo_ui::UiExecutor> executor) {
  return [executor](std::function<void()> f) { executor->post(std::move(f)); };
}

images::ThumbnailCache::Options thumbnail_options() {
  images::ThumbnailCache::Options o;
  // One limit serves both kinds of picture here: the second argument bounds raster images, the
  // third sets the side for vector ones.
  o.load = [](const std::string& path, std::uint32_t max_side) { return load_picture(path, max_side, max_side); };
  return o;
}

images::ThumbnailCache::Options full_options() {
  images::ThumbnailCache::Options o;
  o.max_side = images::kMaxSide;  // the raster size limits bound it
  o.workers = 1;
  // Full pictures are costly to keep: at four bytes a pixel, 4000 × 3000 takes 48 MB.
  o.capacity = 2;
  // A vector picture has no size of its own worth trusting: as large as a
  // window on this screen can show it.
  o.load = [svg_side = picture_window_svg_side()](const std::string& path, std::uint32_t max_side) {
    // svg_side was worked out once, when the options were built, and holds for every later load.
    return load_picture(path, max_side, svg_side);
  };
  return o;
}

// A file URL needs an absolute path.
std::string absolute_path(const std::string& path) {
  // With an error code, absolute() reports failure instead of throwing, and the path is then
  // returned as given. Normalising works on the text alone: /a/b/../c.png becomes /a/c.png.
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::string file_name(const std::string& path) { return images::display_name(path); }

// The picture drawn into its box (scaled down to fit, never enlarged).
Element picture_element(const Pictures::Shown& shown) {
  // A blank box of the same size stands in for a picture that is loading or failed, so the layout
  // does not jump when the image arrives.
  if (!shown.image) return kelvo_ui::div().size_full();
  return kelvo_ui::image(shown.image).size_full();
}

// The tile's keyboard focus and whether it had it at its last frame.
struct TileFocus {
  kelvo_ui::FocusHandle handle;
  bool was_focused = false;
};

}  // namespace

Pictures::Pictures(std::shared_ptr<kelvo_ui::UiExecutor> executor)
    : thumbnails_(post_to(executor), thumbnail_options()), fulls_(post_to(executor), full_options()) {}

// There are three outcomes: not loaded yet (no image, not failed), failed, or an image. The full
// size is copied before the failure check, so it is passed on in the last two cases.
Pictures::Shown Pictures::shown(images::ThumbnailCache& cache, const std::string& path, kelvo_ui::Window& window) {
  Shown out;
  auto t = cache.get(path, redraw_of(window));
  if (!t) return out;
  out.full = t->full;
  if (!t->ok()) {
    out.failed = true;
    return out;
  }
  auto image = std::make_shared<kelvo_ui::RasterImage>();
  image->width = t->pixels->width;
  image->height = t->pixels->height;
  // This is a raw pointer into the cached pixels. Setting owner to the same shared buffer keeps it
  // alive while the image is in use, even if the cache drops its entry.
  image->rgba = t->pixels->rgba.data();
  image->owner = t->pixels;
  out.image = std::move(image);
  return out;
}

Pictures::Shown Pictures::thumbnail(const std::string& path, kelvo_ui::Window& window) {
  return shown(thumbnails_, path, window);
}

Pictures::Shown Pictures::full(const std::string& path, kelvo_ui::Window& window) { return shown(fulls_, path, window); }

// The handlers run after this call has returned, so they copy the path and hold the pictures
// weakly. The window reference captured for dragging requires the window to outlive the tile.
Element thumbnail(const std::shared_ptr<Pictures>& pictures, const std::string& path, kelvo_ui::ElementId id,
                  float size, kelvo_ui::Window& window) {
  const Pictures::Shown shown = pictures->thumbnail(path, window);
  const std::string name = file_name(path);
  Element tile = kelvo_ui::div();
  tile.id(std::move(id))
      .role(kelvo_ui::Role::Image)
      .aria_label(name)
      .h(px(size))
      .min_w(px(size))
      .flex_none()
      .overflow_hidden()
      .cursor(kelvo_ui::Cursor::PointingHand);
  // Assistive technology reads the picture's size once it is known.
  if (shown.image) tile.aria_description(std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height));
  std::weak_ptr<Pictures> weak = pictures;
  tile.on_click([weak, path](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
    if (auto p = weak.lock()) open(p, path, cx.window());
  });
  // The preview asks the cache again when it is built, so it can show a picture that was still
  // loading when the tile was drawn.
  tile.on_drag(std::any(DraggedPicture{path}), [weak, path, &window] {
    auto p = weak.lock();
    Element preview = kelvo_ui::div().w(px(96)).h(px(72)).overflow_hidden().rounded(6);
    if (p) preview.child(picture_element(p->thumbnail(path, window)));
    return preview;
  });
  // Carried out of the window, the tile is the file, for other programs.
  tile.drag_out([weak, path, &window] {
    kelvo_ui::ExternalDrag out;
    // The receiving program may have another working directory, so a relative path would mean
    // nothing to it.
    out.paths = {absolute_path(path)};
    if (auto p = weak.lock()) out.preview = p->thumbnail(path, window).image;
    out.preview_size = {96, 72};
    return out;
  });
  tile.child(picture_element(shown));
  return tile;
}

// Lays the paths out row by row. With 5 pictures in 2 columns the rows start at 0, 2 and 4, and
// the last one holds a single tile. No paths give an empty grid.
Element gallery(const std::shared_ptr<Pictures>& pictures, const std::vector<std::string>& paths, std::uint64_t tab,
                std::size_t message, const model::ChromeColors& c, const kelvo_ui::FocusHandle& back, kelvo_ui::Window& window,
                float width, Reveal reveal) {
  const std::size_t n = paths.size();
  // At least one column is needed: with zero, the row loop below would never advance.
  const std::size_t columns = std::max<std::size_t>(1, images::gallery_columns(n, width));
  const images::TileSize size = images::tile_size(columns);
  Element grid = kelvo_ui::div();
  grid.id(kelvo_ui::ElementId("gallery", message))
      .flex_col()
      .gap(8)
      .py_pad(4)
      .min_w(px(0))
      .w(px(images::gallery_width(columns, width)));
  const std::string prefix = "inline-" + std::to_string(message) + "-";
  for (std::size_t start = 0; start < n; start += columns) {
    Element row = kelvo_ui::div().flex_row().gap(8).w(kelvo_ui::full()).min_w(px(0));
    for (std::size_t i = start; i < std::min(n, start + columns); ++i) {
      const std::string& path = paths[i];
      // Message 7's third picture gets the key inline-7-2. The index is part of it, so the same
      // file can appear twice in a message.
      const std::string key = prefix + std::to_string(i);
      // Keyed per tab: two panes may show the same message index.
      auto focus = window.use_keyed_state<TileFocus>(
          kelvo_ui::GlobalElementId{{kelvo_ui::ElementId("tab", tab), kelvo_ui::ElementId(key)}},
                                                     [] { return TileFocus{}; });
      focus->handle.tab_stop(true);
      const bool focused = focus->handle.is_focused(window);
      // True only in the frame where the tile gains focus. Without the remembered state, every
      // redraw would scroll back to the focused tile while the user scrolls elsewhere.
      const bool newly_focused = focused && !focus->was_focused;
      focus->was_focused = focused;
      Element box = thumbnail(pictures, path, kelvo_ui::ElementId(key), size.image_height, window);
      // A tile the keys just reached is scrolled into view once laid out.
      if (newly_focused && reveal) box.on_bounds([reveal, &window](kelvo_ui::Bounds b) { reveal(b, window); });
      box.w(kelvo_ui::full())
          .min_w(px(0))
          .rounded(6)
          .border(1)
          .border_color(ui_color(focused ? c.text : c.border))
          .bg(ui_color(c.background))
          .hover(kelvo_ui::StyleRefinement{{}, ui_color(c.text), {}, {}})
          .track_focus(focus->handle);
      // A copy, because the key handler outlives the reference passed in.
      kelvo_ui::FocusHandle to = back;
      box.on_key_down([to](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        const auto& k = e.keystroke;
        const auto& m = k.modifiers;
        if (k.key == "escape") {
          to.focus(cx.window());
          cx.stop_propagation();
        } else if ((k.key == "enter" || k.key == "space") && !m.control && !m.alt && !m.shift && !m.platform &&
                   !m.function) {
          cx.stop_propagation();  // kept from the composer
        } else if (k.key == "tab" && !m.control) {
          // Tab and Shift+Tab move the focus here and go no further, so an outer handler cannot
          // act on the same key.
          if (m.shift) {
            cx.window().focus_prev();
          } else {
            cx.window().focus_next();
          }
          cx.stop_propagation();
        }
      });
      // Asked for again because thumbnail() returns only the element, while the caption needs the
      // picture's size.
      const Pictures::Shown shown = pictures->thumbnail(path, window);
      Element caption = kelvo_ui::div();
      caption.flex_row()
          .items_center()
          .gap(4)
          .text_size(11)
          .text_color(ui_color(c.muted))
          .child(kelvo_ui::div().flex_1().min_w(px(0)).overflow_hidden().whitespace_nowrap().truncate().child(
              kelvo_ui::text(images::caption(path, i))));
      // The size label appears once the image has loaded; a failed or pending picture shows its
      // caption alone.
      if (shown.image) {
        const std::string label = std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height);
        caption.child(kelvo_ui::div()
                          .id(kelvo_ui::ElementId("size-" + std::to_string(message) + "-" + std::to_string(i)))
                          .role(kelvo_ui::Role::StaticText)
                          .aria_label(label)
                          .flex_none()
                          .child(kelvo_ui::text(label)));
      }
      row.child(kelvo_ui::div()
                    .flex_col()
                    .gap(4)
                    .flex_1()
                    .min_w(px(0))
                    .child(std::move(box))
                    .child(std::move(caption)));
    }
    grid.child(std::move(row));
  }
  return grid;
}

// The window's render function does the loading, so the full picture is requested when the window
// first draws. The request carries that new window, not the opener, and so the new window is
// refreshed when the load ends.
void open(const std::shared_ptr<Pictures>& pictures, const std::string& path, kelvo_ui::Window& window) {
  kelvo_ui::Window::WindowRequest request;
  request.title = file_name(path);
  request.size = {800, 600};
  std::weak_ptr<Pictures> weak = pictures;
  request.render = [weak, path](kelvo_ui::Window& w) {
    Element root = kelvo_ui::div();
    root.id("picture")
        .role(kelvo_ui::Role::Image)
        .aria_label(file_name(path))
        .size_full()
        .bg(kelvo_ui::Rgba{0.1F, 0.1F, 0.1F, 1})
        // Escape closes the picture, as a viewer's would.
        .on_key_down([](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
          if (phase != kelvo_ui::DispatchPhase::Bubble || e.keystroke.key != "escape") return;
          if (auto* platform = cx.window().platform()) platform->close();
          cx.stop_propagation();
        });
    // If the pictures are gone, the window keeps its dark background and can still be closed with
    // Escape.
    if (auto p = weak.lock()) {
      const Pictures::Shown shown = p->full(path, w);
      if (shown.image) {
        root.aria_description(std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height));
      }
      root.child(picture_element(shown));
    }
    return root;
  };
  window.open_window(std::move(request));
}

}  // namespace kelvo_desktop::views::pictures
