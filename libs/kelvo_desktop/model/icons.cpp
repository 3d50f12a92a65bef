/*
 * Holds the window's icons as path data in one table and serves each one's name, size and complete
 * SVG document. The Icon value is the index into that table, so the rows must stand in the order
 * of the enum. icon_named goes the other way and searches by name. The SVG texts are assembled for
 * all icons on the first call of icon_svg and kept from then on, so later calls only look one up.
 */
#include "kelvo_desktop/model/icons.hpp"

#include <array>
#include <cstdio>
#include <string>

namespace kelvo_desktop::model {

namespace {

// How icon_svg writes the entry: as an outline, as a filled shape, or as a filled shape whose
// document states a width and height of 24 in place of a viewBox.
enum IconPaint : std::uint8_t { kIconStroke, kIconFill, kIconFillNoViewBox };

// One row of the table. A new icon needs its row at the position of its enum value; a row in the
// wrong place shifts the names and drawings of those after it without a compile error.
struct IconEntry {
  // Matched exactly by icon_named, so case counts and a changed name breaks lookups that use the
  // old one.
  std::string_view name;
  // Handed out by icon_size only; the SVG document doesn't contain it, so changing it leaves the
  // text from icon_svg as it is.
  float size;
  // Line width in units of the 24 grid, so it scales with the drawing: 1.85 drawn at 16 px is
  // about 1.23 px. Filled entries carry a value too, but it isn't read for them.
  float stroke;
  IconPaint paint;
  // Pasted into a quoted XML attribute without escaping, so it must not contain quotes, ampersands
  // or angle brackets.
  std::string_view path;
};

// Path data drawn for this window on the 24 x 24 grid.
constexpr std::array<IconEntry, kIconCount> kIconTable{{
    {"Minus", 16, 1.85F, kIconStroke,
     "M5 12h14"},
    {"Square", 16, 1.85F, kIconStroke,
     "M6 6h12v12H6z"},
    {"Restore", 16, 1.85F, kIconStroke,
     "M5 9h10v10H5zM9 9V5h10v10h-4"},
    {"Plus", 18, 1.85F, kIconStroke,
     "M12 5v14M5 12h14"},
    {"Close", 14, 1.85F, kIconStroke,
     "M6 6l12 12M18 6L6 18"},
    {"Folder", 16, 1.85F, kIconStroke,
     "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM3 10h18"},
    {"Branch", 16, 1.85F, kIconStroke,
     "M6 3v12M6 15a3 3 0 1 0 0 6a3 3 0 1 0 0-6M18 3a3 3 0 1 0 0 6a3 3 0 1 0 0-6M18 9a9 9 0 0 1-9 9"},
    {"Thread", 16, 1.85F, kIconStroke,
     "M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12z"},
    {"Package", 16, 1.85F, kIconStroke,
     "M12 2L21 7V17L12 22L3 17V7ZM3 7L12 12L21 7M12 12V22"},
    {"Terminal", 16, 1.85F, kIconStroke,
     "M5 7l5 5-5 5M12 17h7"},
    {"History", 16, 1.85F, kIconStroke,
     "M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5M12 7v5l3 3"},
    {"SplitRight", 16, 1.85F, kIconStroke,
     "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM12 4v16"},
    {"SplitDown", 16, 1.85F, kIconStroke,
     "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM3 12h18"},
    {"Expand", 16, 1.85F, kIconStroke,
     "M4 9V4h5M4 4l6 6M20 15v5h-5M20 20l-6-6"},
    {"Collapse", 16, 1.85F, kIconStroke,
     "M10 4v6H4M10 10L4 4M14 20v-6h6M14 14l6 6"},
    {"Sidebar", 16, 1.85F, kIconStroke,
     "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM9 4v16M5.5 8h1M5.5 11h1"},
    {"SidebarOpen", 16, 1.85F, kIconStroke,
     "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM9 4v16M13 9l3 3-3 3"},
    {"Refresh", 16, 1.85F, kIconStroke,
     "M20 11a8 8 0 0 0-14.9-3M4 4v4h4M4 13a8 8 0 0 0 14.9 3M20 20v-4h-4"},
    {"Bookmark", 16, 1.85F, kIconStroke,
     "M6 4h12v17l-6-4-6 4z"},
    {"BookmarkFilled", 16, 1.85F, kIconFill,
     "M6 4h12v17l-6-4-6 4z"},
    {"Bookmarks", 16, 1.85F, kIconStroke,
     "M9 3h10v16l-2-1.4M5 7h10v14l-5-3.5L5 21z"},
    {"Command", 16, 1.85F, kIconStroke,
     "M15 9V6a3 3 0 1 1 3 3h-3zM9 9V6a3 3 0 1 0-3 3h3zM15 15v3a3 3 0 1 0 3-3h-3zM9 15v3a3 3 0 1 1-3-3h3zM9 9h6v6H9z"},
    {"Palette", 16, 1.85F, kIconStroke,
     "M12 3a9 9 0 1 0 0 18c1.1 0 2-.9 2-2 0-.5-.2-1-.5-1.3-.3-.4-.5-.8-.5-1.3 0-1.1.9-2 2-2h2.3A4.7 4.7 0 0 0 21 10c0-3.9-4-7-9-7zM7.5 11.5h.01M9.5 7.5h.01M14.5 7.5h.01M16.5 11h.01"},
    {"Shield", 16, 1.85F, kIconStroke,
     "M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6z"},
    {"Help", 16, 1.85F, kIconStroke,
     "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6v.6M12 17h.01"},
    {"Microphone", 18, 1.85F, kIconStroke,
     "M12 3a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM19 11a7 7 0 0 1-14 0M12 18v3M8 21h8"},
    {"Stop", 16, 1.85F, kIconFillNoViewBox,
     "M7.5 5h9a2.5 2.5 0 0 1 2.5 2.5v9a2.5 2.5 0 0 1-2.5 2.5h-9A2.5 2.5 0 0 1 5 16.5v-9A2.5 2.5 0 0 1 7.5 5z"},
    {"ArrowUp", 16, 1.85F, kIconStroke,
     "M12 19V5M6 11l6-6 6 6"},
    {"QueueAdd", 16, 1.85F, kIconStroke,
     "M4 6h14M4 11h10M4 16h6M17 14v6M14 17h6"},
    {"ListArrow", 16, 1.85F, kIconStroke,
     "M5 4v10a2 2 0 0 0 2 2h6M10 13l3 3-3 3M12 6h8M12 10h8"},
    {"Enter", 16, 1.85F, kIconStroke,
     "M9 4v8a2 2 0 0 0 2 2h9M16 10l4 4-4 4"},
    {"More", 16, 3.2F, kIconStroke,
     "M6 12h.01M12 12h.01M18 12h.01"},
    {"Pencil", 16, 1.85F, kIconStroke,
     "M16.5 3.5a2.1 2.1 0 0 1 3 3L8 18l-4 1 1-4zM14 6l3 3"},
    {"Pin", 16, 1.85F, kIconStroke,
     "M9 4h6M10 4v5l-3 4h10l-3-4V4M12 13v7"},
    {"Fork", 16, 1.85F, kIconStroke,
     "M3 12h7l4-5h5M16 4l3 3-3 3M10 12l4 5h5M16 14l3 3-3 3"},
    {"Copy", 16, 1.85F, kIconStroke,
     "M10 8h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-8a2 2 0 0 1-2-2v-8a2 2 0 0 1 2-2zM16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"},
    {"Archive", 16, 1.85F, kIconStroke,
     "M3 4h18v4H3zM5 8v11h14V8M10 12h4"},
    {"FolderMove", 16, 1.85F, kIconStroke,
     "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM9 13h6M13 11l2 2-2 2"},
    {"FolderRemove", 16, 1.85F, kIconStroke,
     "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM10 11l4 4M14 11l-4 4"},
    {"External", 16, 1.85F, kIconStroke,
     "M7 17L17 7M9 7h8v8"},
    {"ChevronLeft", 16, 1.85F, kIconStroke,
     "M15 6l-6 6 6 6"},
    {"Parent", 16, 1.85F, kIconStroke,
     "M12 19V5M6 11l6-6 6 6"},
    {"ArrowDown", 16, 1.85F, kIconStroke,
     "M12 5v14M6 13l6 6 6-6"},
    {"Grip", 16, 3.4F, kIconStroke,
     "M9 6h.01M9 12h.01M9 18h.01M15 6h.01M15 12h.01M15 18h.01"},
    {"Trash", 16, 1.85F, kIconStroke,
     "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"},
    {"Steer", 16, 1.85F, kIconStroke,
     "M4 20c0-6 4-10 10-10h5M16 7l3 3-3 3M4 12c0-3 2-6 5-7"},
    {"Bolt", 16, 1.85F, kIconStroke,
     "M14 2L3 14H11L10 22L21 9H13Z"},
    {"ChevronDown", 12, 1.85F, kIconStroke,
     "M6 9l6 6 6-6"},
    {"ChevronRight", 16, 1.85F, kIconStroke,
     "M9 6l6 6-6 6"},
    {"Waveform", 16, 1.85F, kIconStroke,
     "M4 10v4M8 7v10M12 4v16M16 8v8M20 11v2"},
    {"Search", 16, 1.85F, kIconStroke,
     "M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM20 20l-4-4"},
    {"Check", 16, 1.85F, kIconStroke,
     "M4 12L10 18L20 6"},
    {"Model", 16, 1.85F, kIconStroke,
     "M12 2L21 7V17L12 22L3 17V7ZM3 7L12 12L21 7M12 12V22"},
    {"Stack", 16, 1.85F, kIconStroke,
     "M12 3l8 4.5-8 4.5-8-4.5zM4 12l8 4.5 8-4.5M4 16.5l8 4.5 8-4.5"},
    {"Mention", 16, 1.85F, kIconStroke,
     "M16 12a4 4 0 1 1-8 0a4 4 0 1 1 8 0zM16 12v1.5a2.5 2.5 0 0 0 5 0V12a9 9 0 1 0-3.5 7.1"},
    {"File", 16, 1.85F, kIconStroke,
     "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5M9 13h6M9 17h6"},
    {"Code", 16, 1.85F, kIconStroke,
     "M8 8l-4 4 4 4M16 8l4 4-4 4M14 5l-4 14"},
    {"Next", 16, 1.85F, kIconStroke,
     "M9 6l6 6-6 6"},
}};

}  // namespace

// The index isn't checked, so `icon` must be a real enum value below kIconCount; the same holds
// for icon_size and icon_svg.
std::string_view icon_name(Icon icon) { return kIconTable[static_cast<std::size_t>(icon)].name; }

std::optional<Icon> icon_named(std::string_view name) {
  for (std::size_t i = 0; i < kIconTable.size(); ++i) {
    // The row number is the enum value, and the first match wins, so a second row with the same
    // name could not be found this way.
    if (kIconTable[i].name == name) return static_cast<Icon>(i);
  }
  // An unknown name is an ordinary result, which the caller has to handle.
  return std::nullopt;
}

float icon_size(Icon icon) { return kIconTable[static_cast<std::size_t>(icon)].size; }

// The view points into a static array, so it stays valid after the call, and repeated calls for
// one icon return the same characters at the same address. Initialisation of a local static is
// thread-safe, so concurrent first calls build the array once.
std::string_view icon_svg(Icon icon) {
  // Built once: the element layer keys its tinted images by the text.
  static const std::array<std::string, kIconCount> documents = [] {
    std::array<std::string, kIconCount> out;
    for (std::size_t i = 0; i < kIconTable.size(); ++i) {
      const IconEntry& e = kIconTable[i];
      std::string doc = "<svg xmlns=\"http://www.w3.org/2000/svg\"";
      // Both forms describe a 24 x 24 drawing, but without a viewBox the path isn't scaled when
      // the document is given another size.
      doc += e.paint == kIconFillNoViewBox ? " width=\"24\" height=\"24\">" : " viewBox=\"0 0 24 24\">";
      doc += "<path d=\"";
      doc += e.path;
      if (e.paint == kIconStroke) {
        char width[16];
        // %g prints six significant digits, which hides the float's rounding error: 1.85F comes
        // out as 1.85, not 1.85000002. At that precision 16 characters are enough.
        std::snprintf(width, sizeof width, "%g", static_cast<double>(e.stroke));
        // The leading quote closes the d attribute opened before the path; the filled branch does
        // the same.
        doc += "\" fill=\"none\" stroke=\"black\" stroke-width=\"";
        doc += width;
        // The round caps also draw the dots: a segment such as "h.01" in "More" has almost no
        // length, so its caps make a disc as wide as the stroke, 3.2 units there.
        doc += "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";
      } else {
        // The stroke is switched off, so the shape ends exactly at its path.
        doc += "\" fill=\"black\" stroke=\"none\"/></svg>";
      }
      out[i] = std::move(doc);
    }
    return out;
  }();
  return documents[static_cast<std::size_t>(icon)];
}

}  // namespace kelvo_desktop::model
