// Pictures from data URLs, link cards for remote media, image grids, icons
// and drawings. Nothing is fetched.
#include "kelvo_a2ui/view/media.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <charconv>
#include <cmath>
#include <cstring>

#include <QString>
#include <QUrl>

#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_a2ui/view/surface_view.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::media {

using kelvo_base::Json;
using kelvo_ui::div;
using kelvo_ui::Element;
using kelvo_ui::px;
using render::member;
using render::rgba;
using render::SurfaceTheme;

namespace {

// Builds elements for icons, drawings, image grids and single media, all paying from one budget
// that render() receives by reference. A data URL is decoded, measured from its header bytes and
// checked against the limits before it gets a picture's place. When that fails, or the budget
// cannot cover its pixels, medium() goes on to a link card and then to the fallback text. The grid
// calls medium() for each tile, so tiles and single media follow the same path and draw on the
// same budget.
constexpr std::size_t MAX_PAYLOAD = 1'048'576;
constexpr std::uint32_t MAX_SIDE = 4096;
// Works together with the side limit: 4096 by 1024 just fits, while 4096 by 4096 passes the side
// check and fails here.
constexpr std::uint64_t MAX_PIXELS = 4'194'304;
// The costs are taken from the same counter as picture pixels, so a medium that ends up as a link
// card still uses up some of it.
constexpr std::uint64_t ENTRY_COST = 4096;
constexpr std::uint64_t ICON_COST = 9216;
constexpr std::uint64_t SVG_COST = 262'144;

// Reads four bytes, highest first, with no bounds check; callers test the size beforehand. Each
// byte goes through uint8_t because char may be signed, and a byte such as 0x89 would otherwise
// spread its sign over the upper bits. The other readers follow the same rules.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint32_t(std::uint8_t(b[at + 1]));
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16);
}

using Dims = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Reads the size from the fixed start of a PNG: 8 signature bytes, 4 of chunk length, 4 of chunk
// type, then width at 16 and height at 20. That makes 24 bytes the least it can work with. Nothing
// after them is looked at, so a result does not prove that the image data is whole.
Dims png_size(std::string_view b) {
  static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
  if (b.size() < 24 || b.substr(0, 8) != std::string_view(signature, 8) || b.substr(12, 4) != "IHDR") return std::nullopt;
  return std::pair{be32(b, 16), be32(b, 20)};
}

// Walks the segments with i on the 0xFF that opens each marker. Every pass moves i forward or
// returns, so the loop ends on any input.
Dims jpeg_size(std::string_view b) {
  if (b.size() < 4 || std::uint8_t(b[0]) != 0xFF || std::uint8_t(b[1]) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  // Segments until a start-of-frame marker; bounded by the payload size.
  while (i + 4 <= b.size()) {
    if (std::uint8_t(b[i]) != 0xFF) return std::nullopt;
    std::uint8_t marker = std::uint8_t(b[i + 1]);
    // Extra 0xFF bytes may pad the space before a marker, so step by one and look again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone with no length field; reading one would take the next marker's
    // bytes for a length.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    std::uint32_t length = be16(b, i + 2);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (length < 2) return std::nullopt;
    // Start-of-frame markers lie in 0xC0 to 0xCF, but 0xC4, 0xC8 and 0xCC in that range have other
    // uses and carry no picture size.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // After marker, length and one precision byte come height at i + 5 and width at i + 7, so
      // the pair is returned in swapped order. With i at 20, the width ends at byte 28 and the
      // payload needs at least 29 bytes. The loop condition guarantees only 24 of them.
      if (i + 9 > b.size()) return std::nullopt;
      return std::pair{be16(b, i + 7), be16(b, i + 5)};
    }
    // At the end of the image, or at the start of scan data, which is not laid out in segments, no
    // frame header can follow that this walk could find.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // Two marker bytes plus the length, which already includes its own field.
    i += 2 + length;
  }
  return std::nullopt;
}

// Reads the size from the first chunk, whose type is at 12 and whose data starts at 20. The
// 30-byte minimum covers the furthest read of all three formats, so the branches need no checks of
// their own.
Dims webp_size(std::string_view b) {
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // The lossy format has a three-byte frame tag and then this start code. The sizes after it use
    // 14 bits each; the top two bits hold a scaling hint and are masked off.
    if (std::uint8_t(b[23]) != 0x9D || std::uint8_t(b[24]) != 0x01 || std::uint8_t(b[25]) != 0x2A) return std::nullopt;
    return std::pair{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (std::uint8_t(b[20]) != 0x2F) return std::nullopt;
    std::uint32_t bits = std::uint32_t(std::uint8_t(b[21])) | (std::uint32_t(std::uint8_t(b[22])) << 8) |
                         (std::uint32_t(std::uint8_t(b[23])) << 16) | (std::uint32_t(std::uint8_t(b[24])) << 24);
    // Lossless sizes are packed as 14 bits of width minus one, then 14 bits of height minus one.
    // For 100 by 50 the fields hold 99 and 49.
    return std::pair{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  // The extended format gives the canvas size, also minus one, in 24 bits each.
  if (chunk == "VP8X") return std::pair{le24(b, 24) + 1, le24(b, 27) + 1};
  return std::nullopt;
}

struct Kind {
  const char* glyph;
  const char* label;
  // False sends the medium straight to the link card, even when its URL holds a picture.
  bool inline_images;
};

Kind kind_of(std::string_view name) {
  if (name == "Video") return {"\u25B6", "Open video", false};
  if (name == "AudioPlayer") return {"\u266B", "Open audio", false};
  if (name == "Favicon") return {"\u2197", "Open website", true};
  // Any other name counts as an image, which is how "Image" and "CarouselMediaItem" get here.
  return {"\u25A7", "Open image", true};
}

std::string host_of(const std::string& url) {
  return QUrl(QString::fromStdString(url)).host().toStdString();
}

std::string upper_first(std::string host) {
  while (host.rfind("www.", 0) == 0) host.erase(0, 4);
  if (host.empty()) return "\u2197";
  QString q = QString::fromStdString(host);
  // QString holds UTF-16, so a first character outside the basic plane takes two units; cutting it
  // after one would leave half a character.
  qsizetype n = q.at(0).isHighSurrogate() && q.size() > 1 ? 2 : 1;
  return q.left(n).toUpper().toStdString();
}

}  // namespace

// The declared type picks the parser and the bytes must agree with it: PNG data labelled as JPEG
// yields no size.
Dims picture_size(std::string_view media_type, std::string_view bytes) {
  if (media_type == "image/png") return png_size(bytes);
  if (media_type == "image/jpeg") return jpeg_size(bytes);
  if (media_type == "image/webp") return webp_size(bytes);
  return std::nullopt;
}

// Returns a picture only when type, payload length, decoding, header and size limits all pass,
// with the cheap checks ahead of the decoding.
std::optional<Picture> data_picture(std::string_view url) {
  if (url.rfind("data:", 0) != 0) return std::nullopt;
  std::size_t marker = url.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  // In "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5
  // and the payload starts at 22. Extra parameters before the marker become part of the type and
  // fail the exact comparison below.
  std::string_view type = url.substr(5, marker - 5);
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") return std::nullopt;
  std::string_view payload = url.substr(marker + 8);
  // Counts base64 characters rather than decoded bytes, which are about a quarter fewer.
  if (payload.size() > MAX_PAYLOAD) return std::nullopt;
  auto bytes = kelvo_base::try_base64_decode(payload);
  if (!bytes) return std::nullopt;
  auto size = picture_size(type, *bytes);
  if (!size) return std::nullopt;
  auto [w, h] = *size;
  if (w < 1 || h < 1 || w > MAX_SIDE || h > MAX_SIDE || std::uint64_t(w) * h > MAX_PIXELS) return std::nullopt;
  return Picture{std::string(type), std::move(*bytes), w, h};
}

// Parses a string such as "16/9" into about 1.78. Plain numbers, text without a slash, a zero
// divisor and results outside 0.1 to 10 give nullopt, and callers then use their own default.
std::optional<double> ratio(const Json& value) {
  const std::string* text = value.if_string();
  if (!text) return std::nullopt;
  std::size_t slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto parse = [](std::string_view s) -> std::optional<double> {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end must be checked too: "4px"
    // fails here, and so does "1/2/3", whose second half is "2/3".
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto a = parse(std::string_view(*text).substr(0, slash));
  auto b = parse(std::string_view(*text).substr(slash + 1));
  if (!a || !b || *b == 0) return std::nullopt;
  double q = *a / *b;
  if (!std::isfinite(q) || q < 0.1 || q > 10) return std::nullopt;
  return q;
}

// One medium: an inline picture when it is a usable data URL, else a link
// card, else the fallback text.
Element medium(std::string_view name, const Json& props, const SurfaceTheme& theme, std::size_t index, bool in_grid,
               std::uint64_t& budget, double grid_ratio, render::Scene& scene) {
  render::RenderBudget::take(budget, ENTRY_COST);
  Kind kind = kind_of(name);
  std::string label;
  // The first of the three that is a string ends the search; if it is empty, the label of the kind
  // takes over.
  for (const char* m : {"title", "description", "alt"}) {
    if (const std::string* s = member(props, m).if_string()) {
      label = *s;
      break;
    }
  }
  if (label.empty()) label = kind.label;
  const std::string* fallback_member = member(props, "fallback").if_string();
  std::string fallback = fallback_member ? *fallback_member : "Media unavailable";
  bool disabled = render::is_true(props, "disabled");
  const std::string* variant = member(props, "variant").if_string();
  auto is_variant = [&](std::string_view v) { return variant && *variant == v; };

  if (const std::string* url = member(props, "url").if_string(); url && kind.inline_images) {
    std::optional<Picture> picture = data_picture(*url);
    std::uint64_t pixels = picture ? std::uint64_t(picture->width) * picture->height : 0;
    // The pixels are charged only when the budget covers them in full. A 1000 by 1000 picture
    // needs 1,000,000 units; with fewer left it is treated like an unusable one and goes on to the
    // link code below.
    if (picture && budget >= pixels) {
      render::RenderBudget::take(budget, pixels);
      float width;
      const std::string* size = member(props, "size").if_string();
      // The name is tested before the variant, so a carousel item keeps its three fixed widths
      // whatever its variant says.
      if (name == "CarouselMediaItem") {
        width = size && *size == "sm" ? 160.0f : size && *size == "lg" ? 320.0f : 240.0f;
      } else if (name == "Favicon") {
        width = std::clamp(render::number(member(props, "size"), 16), 10.0f, 64.0f);
      } else if (is_variant("avatar")) {
        width = 40;
      } else if (is_variant("smallFeature")) {
        width = 160;
      } else if (is_variant("icon")) {
        width = 24;
      } else {
        width = std::clamp(render::number(member(props, "width"), static_cast<float>(picture->width)), 12.0f, 1024.0f);
      }
      double aspect;
      if (in_grid) {
        aspect = grid_ratio;
      } else if (auto r = ratio(member(props, "aspectRatio"))) {
        aspect = *r;
      } else if (name == "Favicon" || is_variant("avatar") || is_variant("icon")) {
        aspect = 1;
      } else if (name == "CarouselMediaItem") {
        aspect = 4.0 / 3.0;
      } else {
        aspect = double(picture->width) / picture->height;
      }
      const Json& width_member = member(props, "width");
      bool full = in_grid || is_variant("largeFeature") || is_variant("header") ||
                  (width_member.is_string() && width_member.get_string() == "100%");
      float radius = is_variant("avatar") ? 9999.0f : render::number(member(props, "radius"), 6);
      Element box = div()
                        .id(kelvo_ui::ElementId("media-image", index))
                        .role(kelvo_ui::Role::Image)
                        .aria_label(label)
                        .overflow_hidden()
                        .max_w(kelvo_ui::full())
                        .rounded(radius)
                        .max_h(px(render::number(member(props, "maxHeight"), 480)))
                        .items_center()
                        .justify_center();
      if (render::is_true(props, "frame")) box.border(1).border_color(rgba(theme.border));
      if (full) {
        box.w(kelvo_ui::full());
      } else {
        box.w(px(width));
      }
      const Json& height = member(props, "height");
      // A numeric height wins. Otherwise a box of fixed width gets its height from the aspect: a
      // width of 300 for an 800 by 400 picture gives 150. Full-width boxes have no known pixel
      // width to derive one from, so they get no explicit height.
      if (height.is_number()) {
        box.h(px(render::number(height, 0)));
      } else if (!full) {
        // The element layer has no aspect-ratio box: the height follows
        // from the known width.
        box.h(px(static_cast<float>(width / aspect)));
      }
      // The element layer paints no raster pictures yet: the checked
      // picture keeps its place and shows the fallback, as a picture that
      // fails to draw does.
      box.child(div().text_color(rgba(theme.muted)).text_size(12).child(kelvo_ui::text(fallback)));
      // A picture becomes clickable only through "href". When web_url() returns nothing for it,
      // the plain box is returned.
      if (const std::string* href = member(props, "href").if_string()) {
        if (auto link = render::actions::web_url(*href)) {
          kelvo_ui::ElementId id("open-media", index);
          return render::actions::button(id, label, theme, disabled, scene.opener(*link), scene.focus(id)).child(std::move(box));
        }
      }
      return box;
    }
  }

  const std::string* target = member(props, "href").if_string();
  // "url" is tried only when "href" is not a string. An href that web_url() turns down leads to
  // the fallback text and not to a second try with the url.
  if (!target) target = member(props, "url").if_string();
  std::optional<std::string> link = target ? render::actions::web_url(*target) : std::nullopt;
  if (!link) {
    Element e = div().text_size(12).text_color(rgba(theme.muted));
    // With "hideOnFailure" the element stays empty but is still returned, so a grid tile keeps its
    // cell.
    if (!render::is_true(props, "hideOnFailure")) e.child(kelvo_ui::text(fallback));
    return e;
  }
  std::string host = host_of(*link);
  kelvo_ui::ElementId id("open-media", index);
  // The host is part of the accessible name as well as the visible card, so a screen reader also
  // tells where the link goes.
  Element card = render::actions::button(id, label + " \u00B7 " + host, theme, disabled, scene.opener(*link), scene.focus(id))
                     .min_w(px(0))
                     .items_center()
                     .rounded(8)
                     .bg(rgba(theme.surface));
  if (name == "Favicon") {
    float side = std::clamp(render::number(member(props, "size"), 16), 16.0f, 48.0f);
    return std::move(card)
        .size(px(side))
        .justify_center()
        .text_size(11)
        .text_color(rgba(theme.accent))
        .child(kelvo_ui::text(upper_first(host)));
  }
  return std::move(card)
      .p(9)
      .gap(8)
      .text_size(13)
      .line_height(17)
      .child(div().text_color(rgba(theme.accent)).child(kelvo_ui::text(kind.glyph)))
      .child(div()
                 .flex_col()
                 .flex_1()
                 .min_w(px(0))
                 .child(div().min_w(px(0)).truncate().child(kelvo_ui::text(label)))
                 .child(div().min_w(px(0)).truncate().text_size(11).text_color(rgba(theme.muted)).child(kelvo_ui::text(host))))
      .child(div().text_color(rgba(theme.muted)).child(kelvo_ui::text("\u2197")));
}

namespace {

// Builds the tiles first and then deals them into rows, so that rows are made only for tiles that
// exist.
Element grid(const Json& props, const SurfaceTheme& theme, std::uint64_t& budget, render::Scene& scene) {
  // Clamping first keeps the int conversion in range, and the minimum of 1 makes the row loop
  // advance. 3.7 gives 3 columns.
  int columns = static_cast<int>(std::trunc(std::clamp(render::number(member(props, "columns"), 3), 1.0f, 8.0f)));
  float gap = std::min(render::number(member(props, "gap"), 2), 40.0f);
  double aspect = ratio(member(props, "aspectRatio")).value_or(1.0);
  Element container = div().flex_col().w(kelvo_ui::full()).gap(gap);
  const auto* images = member(props, "images").if_array();
  std::vector<Element> tiles;
  if (images) {
    // The budget is looked at before each tile. Once it is used up, the remaining images get no
    // tile at all, not even the fallback text.
    for (std::size_t i = 0; i < images->size() && i < 64 && budget > 0; ++i) {
      const Json& image = (*images)[i];
      Element tile = div().flex_col().min_w(px(0)).gap(3);
      // The index goes into the element ids, which keeps the picture and link ids of tiles in one
      // grid apart.
      tile.child(medium("Image", image, theme, i, true, budget, aspect, scene));
      if (const std::string* caption = member(image, "caption").if_string()) {
        tile.child(div().min_w(px(0)).truncate().text_size(11).text_color(rgba(theme.muted)).child(kelvo_ui::text(*caption)));
      }
      tiles.push_back(std::move(tile));
    }
  }
  // One flex line per row of tiles ("bento" spans are not drawn: the
  // element layer has no grid).
  for (std::size_t i = 0; i < tiles.size(); i += static_cast<std::size_t>(columns)) {
    Element line = div().flex_row().gap(gap).min_w(px(0));
    for (std::size_t j = i; j < i + static_cast<std::size_t>(columns); ++j) {
      Element cell = div().flex_col().flex_1().min_w(px(0));
      // Cells past the last tile stay empty so that the last row keeps the column width.
      if (j < tiles.size()) cell.child(std::move(tiles[j]));
      line.child(std::move(cell));
    }
    container.child(std::move(line));
  }
  return container;
}

Element icon(const Json& props, const SurfaceTheme& theme) {
  std::string svg = vector::icon_svg(props);
  float size;
  const Json& s = member(props, "size");
  if (s == Json("sm")) {
    size = 14;
  } else if (s == Json("lg")) {
    size = 22;
  } else if (s == Json("xl")) {
    size = 28;
  } else {
    size = std::clamp(render::number(s, 18), 8.0f, 96.0f);
  }
  std::optional<kelvo_ui::Rgba> colour;
  if (const std::string* c = member(props, "color").if_string()) colour = vector::hex_color(*c);
  // Without a usable "color", the names "warning" and "error" take the danger colour and the rest
  // the text colour.
  if (!colour) {
    const Json& name = member(props, "name");
    bool alarm = name == Json("warning") || name == Json("error");
    colour = rgba(alarm ? theme.danger : theme.text);
  }
  Element box = div().id("media-icon").size(px(size)).flex_none().text_color(*colour).child(
      kelvo_ui::svg(std::make_shared<const std::string>(std::move(svg)), *colour, size));
  // Only a labelled icon gets the image role here; one without a label has neither role nor name
  // set.
  if (const std::string* label = member(props, "label").if_string()) box.role(kelvo_ui::Role::Image).aria_label(*label);
  return box;
}

Element drawing(const Json& props, const SurfaceTheme& theme) {
  // "size" is the default for both sides, so giving only a width of 200 makes a box of 200 by 96.
  float size = render::number(member(props, "size"), 96);
  float width = render::number(member(props, "width"), size);
  float height = render::number(member(props, "height"), size);
  const std::string* label_member = member(props, "label").if_string();
  std::string label = label_member ? *label_member : "Drawing";
  std::optional<std::string> svg = vector::drawing_svg(props, theme);
  // When no SVG can be made from the props, the label is shown as text in its place.
  if (!svg) return div().text_color(rgba(theme.muted)).child(kelvo_ui::text(label));
  // The element layer tints an SVG in one colour; the drawing is shown in
  // the text colour at the smaller side.
  return div()
      .id("media-svg")
      .role(kelvo_ui::Role::Image)
      .aria_label(label)
      .w(px(width))
      .h(px(height))
      .max_w(kelvo_ui::full())
      .child(kelvo_ui::svg(std::make_shared<const std::string>(std::move(*svg)), rgba(theme.text), std::min(width, height)));
}

}  // namespace

// Entry point that picks the builder by kind and charges icons and drawings here, while medium()
// charges for itself, also for each grid tile. With the budget at zero every kind comes out as an
// empty element.
Element render(std::string_view kind, const Json& props, const SurfaceTheme& theme, std::uint64_t& media_bytes,
               render::Scene& scene) {
  if (media_bytes == 0) return div();
  if (kind == "Icon") {
    render::RenderBudget::take(media_bytes, ICON_COST);
    return icon(props, theme);
  }
  if (kind == "ImageGrid") return grid(props, theme, media_bytes, scene);
  if (kind == "Svg") {
    if (media_bytes <= SVG_COST - 1) {
      // A drawing that cannot be paid for also empties the budget, so later calls on the same
      // counter draw nothing. With 200,000 units left, an Svg comes out empty and so does an Icon
      // after it, although 200,000 would have covered the icon.
      media_bytes = 0;
      return div();
    }
    render::RenderBudget::take(media_bytes, SVG_COST);
    return drawing(props, theme);
  }
  return medium(kind, props, theme, 0, false, media_bytes, 1.0, scene);
}

}  // namespace kelvo_a2ui::media
