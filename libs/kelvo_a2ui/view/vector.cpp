// Icons from a fixed table and drawings from validated shape lists, both
// as SVG text: nothing the agent writes reaches the SVG unchecked.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_a2ui/view/media.hpp"

namespace kelvo_a2ui::vector {

using kelvo_base::Json;
using render::member;

namespace {

constexpr std::string_view DIAMOND = "M12 3 21 12 12 21 3 12Z";
constexpr std::string_view STAR = "M12 2l3 7 7 1-5 5 1 7-6-4-6 4 1-7-5-5 7-1Z";
constexpr std::string_view HEART = "M12 21 4 13C-3 5 7 0 12 7c5-7 15-2 8 6Z";
constexpr std::string_view EYE = "M2 12q10-15 20 0-10 15-20 0ZM15 12a3 3 0 1 1-6 0 3 3 0 0 1 6 0";
constexpr std::string_view BELL = "M6 17V11a6 6 0 0 1 12 0v6l2 2H4ZM10 21h4";

struct Icon {
  std::string_view names;  // "=" joins the names that share the picture
  std::string_view path;
};

// Outline pictures on the 24 x 24 grid.
constexpr Icon ICONS[] = {
    {"x=close", "M5 5l14 14M5 19 19 5"},
    {"add=plus", "M12 4v16M4 12h16"},
    {"check", "M3 12l6 6L21 6"},
    {"star=starOff=starHalf", STAR},
    {"warning=triangle-alert", "M2 20 12 3l10 17ZM12 10v4m0 3v.1"},
    {"play", "M6 3v18l15-9Z"},
    {"menu", "M4 6h16M4 12h16M4 18h16"},
    {"eye=visibility=visibilityOff", EYE},
    {"user=person", "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8ZM4 21c0-4 4-6 8-6s8 2 8 6"},
    {"help=circle-help", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM9 9a3 3 0 1 1 4 3c-1 .5-1 1-1 2m0 3v.1"},
    {"info", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM12 11v6m0-10v.1"},
    {"stop", "M6 6h12v12H6Z"},
    {"home=house", "M3 11 12 3l9 8M5 9v12h14V9M10 21v-6h4v6"},
    {"mail", "M3 5h18v14H3ZM3 5l9 8 9-8"},
    {"edit=pencil", "M4 20h4L19 9l-4-4L4 16ZM13 7l4 4"},
    {"lock", "M5 11h14v10H5ZM8 11V7a4 4 0 0 1 8 0v4"},
    {"send", "M3 11 21 3l-8 18-2-8Z"},
    {"bell=notifications=notificationsOff", BELL},
    {"call=phone", "M5 3h4l2 5-3 2a11 11 0 0 0 6 6l2-3 5 2v4a2 2 0 0 1-2 2A17 17 0 0 1 3 5a2 2 0 0 1 2-2Z"},
    {"share", "M18 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM6 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM18 22a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM8.6 13.5l6.8 4M15.4 6.5l-6.8 4"},
    {"heart=favorite=favoriteOff", HEART},
    {"error", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM12 7v6m0 4v.1"},
    {"pause", "M7 4v16M17 4v16"},
    {"photo=image", "M3 4h18v16H3ZM3 16l5-5 5 5 3-3 5 5M15 9v.1"},
    {"event", "M4 5h16v16H4ZM4 10h16M8 3v4M16 3v4M12 14h4v4h-4Z"},
    {"trash=delete", "M4 7h16M9 7V4h6v3M6 7l1 14h10l1-14"},
    {"print=printer", "M6 9V3h12v6M6 18H4v-9h16v9h-2M6 14h12v7H6Z"},
    {"upload", "M12 16V4M6 10l6-6 6 6M4 20h16"},
    {"search", "M10 17a7 7 0 1 0 0-14 7 7 0 0 0 0 14ZM15 15l6 6"},
    {"rewind", "M11 6v12l-8-6ZM21 6v12l-8-6Z"},
    {"folder", "M3 5h6l2 2h10v12H3Z"},
    {"camera", "M3 7h4l2-3h6l2 3h4v13H3ZM12 17a4 4 0 1 0 0-8 4 4 0 0 0 0 8Z"},
    {"payment=credit-card", "M3 5h18v14H3ZM3 10h18M7 15h4"},
    {"map-pin=locationOn", "M12 22s7-7 7-12a7 7 0 0 0-14 0c0 5 7 12 7 12ZM12 12a2 2 0 1 0 0-4 2 2 0 0 0 0 4Z"},
    {"refresh=refresh-cw", "M20 11A8 8 0 0 0 6 6L3 9M3 4v5h5M4 13a8 8 0 0 0 14 5l3-3M21 20v-5h-5"},
    {"download", "M12 4v12M6 10l6 6 6-6M4 20h16"},
    {"skipNext", "M5 5v14l10-7ZM19 5v14"},
    {"volume-x=volumeOff", "M3 9h4l5-4v14l-5-4H3ZM16 9l6 6M22 9l-6 6"},
    {"volumeUp=volume-2", "M3 9h4l5-4v14l-5-4H3ZM16 8a5 5 0 0 1 0 8M19 5a9 9 0 0 1 0 14"},
    {"calendar=calendarToday", "M4 5h16v16H4ZM4 10h16M8 3v4M16 3v4"},
    {"ellipsis=moreHoriz", "M5 12v.1M12 12v.1M19 12v.1"},
    {"moreVert=ellipsis-vertical", "M12 5v.1M12 12v.1M12 19v.1"},
    {"lockOpen=lock-open", "M5 11h14v10H5ZM8 11V7a4 4 0 0 1 8 0"},
    {"settings", "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM12 2v3m0 14v3M2 12h3m14 0h3M5 5l2 2m10 10 2 2M5 19l2-2M17 7l2-2"},
    {"arrowBack=arrow-left", "M20 12H4M10 6l-6 6 6 6"},
    {"paperclip=attachFile", "M20 11l-8 8a5 5 0 0 1-7-7l9-9a3 3 0 0 1 4 4l-9 9a1 1 0 0 1-2-2l8-8"},
    {"volumeMute", "M3 9h4l5-4v14l-5-4H3Z"},
    {"volumeDown", "M3 9h4l5-4v14l-5-4H3ZM16 8a5 5 0 0 1 0 8"},
    {"arrow-right=arrowForward", "M4 12h16M14 6l6 6-6 6"},
    {"fastForward", "M3 6v12l8-6ZM13 6v12l8-6Z"},
    {"skipPrevious", "M19 5v14L9 12ZM5 5v14"},
    {"shoppingCart=shopping-cart", "M3 4h3l3 12h10l2-8H7M10 20v.1M18 20v.1"},
    {"accountCircle", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM12 13a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM6 18.5c2-3 10-3 12 0"},
};

// Splits each `names` at "=" and compares whole parts: for "x=close" it tries "x", drops two
// characters, then tries "close". An unknown or empty name matches no part and yields the diamond.
std::string_view lookup(std::string_view name) {
  for (const Icon& icon : ICONS) {
    std::string_view names = icon.names;
    while (!names.empty()) {
      std::size_t eq = names.find('=');
      if (names.substr(0, eq) == name) return icon.path;
      if (eq == std::string_view::npos) break;
      names.remove_prefix(eq + 1);
    }
  }
  return DIAMOND;
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Alpha is dropped, since the text holds only red, green and blue. A channel of 0.5 becomes 127.5,
// rounds to 128 and prints as "80".
std::string hex_text(const kelvo_ui::Rgba& c) {
  // Exactly "#", six digits and the terminator; the clamp below is what keeps a channel to two
  // digits.
  char buf[8];
  auto channel = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel(c.r), channel(c.g), channel(c.b));
  return buf;
}

// The sizes include the "#", so 3, 4, 6 or 8 hex digits pass. Accepted text is pasted into a
// quoted attribute without escaping, so widening this check to other characters would also need
// escaping there.
bool paint_ok(std::string_view s) {
  if (s == "none") return true;
  if (s.empty() || s[0] != '#' || !(s.size() == 4 || s.size() == 5 || s.size() == 7 || s.size() == 9)) return false;
  return std::all_of(s.begin() + 1, s.end(), is_hex);
}

// A text such as "24.0" is cut to "24", while "0.5" stays as it is.
std::string shortest(double v) {
  std::string out;
  json_text::write_double(out, v);
  // Attribute values take plain numbers: whole values without ".0".
  if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out;
}

}  // namespace

// Checks the alphabet, length and first command, not the path grammar: "M5,5" passes, "L5 5"
// fails, and "M,,," passes too. Quotes and angle brackets are outside the alphabet, which the
// callers rely on when they put the text into a d attribute unescaped.
bool path_data(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  std::size_t i = text.find_first_not_of(" \t\n\f\r");
  if (i == std::string_view::npos || (text[i] != 'M' && text[i] != 'm')) return false;
  constexpr std::string_view letters = "mMlLhHvVqQtTcCsSaAzZeE,.-+";
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
              letters.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<kelvo_ui::Rgba> hex_color(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text[0] != '#') return std::nullopt;
  std::string_view d = text.substr(1);
  // Every character is checked here, so the stoi in `nibble` always gets one hex digit and has no
  // reason to throw.
  if (!(d.size() == 3 || d.size() == 4 || d.size() == 6 || d.size() == 8) || !std::all_of(d.begin(), d.end(), is_hex)) {
    return std::nullopt;
  }
  auto nibble = [](char c) { return std::stoi(std::string(1, c), nullptr, 16); };
  // Alpha starts at 1 and is overwritten only by the 4 and 8 digit forms.
  float ch[4] = {0, 0, 0, 1};
  if (d.size() <= 4) {
    // Multiplying by 17 doubles the digit, as in CSS short colours: "8" gives 136, which is 0x88,
    // and "f" gives 255.
    for (std::size_t i = 0; i < d.size(); ++i) ch[i] = static_cast<float>(nibble(d[i]) * 17) / 255.0f;
  } else {
    for (std::size_t i = 0; i < d.size() / 2; ++i) {
      // Two digits make one channel: "80" is 8 * 16 + 0 = 128, about 0.502.
      ch[i] = static_cast<float>(nibble(d[2 * i]) * 16 + nibble(d[2 * i + 1])) / 255.0f;
    }
  }
  return kelvo_ui::Rgba{ch[0], ch[1], ch[2], ch[3]};
}

// A custom path wins over the table and is drawn filled. If it fails path_data, the code falls to
// the name lookup, where a `name` that is not a string counts as empty and gives the diamond.
std::string icon_svg(const Json& props) {
  const Json& name = member(props, "name");
  std::string path;
  bool filled = false;
  std::string extra;
  if (const std::string* custom = member(name, "svgPath").if_string(); custom && path_data(*custom)) {
    path = *custom;
    filled = true;
  } else {
    std::string_view n = name.if_string() ? std::string_view(*name.if_string()) : std::string_view();
    path = std::string(lookup(n));
    // The table shares one path among variants, so "star" and "starOff" differ only by this fill;
    // other names, "heart" included, stay outlines.
    filled = n == "star" || n == "favorite";
    // The added text starts with an absolute M, so it opens a new subpath whatever the shared
    // picture ended with: a stroke from (3,3) to (21,21).
    if (n == "visibilityOff" || n == "notificationsOff") path += "M3 3l18 18";
    // This is the left half of the star outline, closed along x = 12. It is emitted before the
    // main path, so the outline is painted over it.
    if (n == "starHalf") extra = R"(<path d="M12 2V18l-6 4 1-7-5-5 7-1Z" fill="currentColor"/>)";
  }
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)" + extra + R"(<path d=")" + path +
         R"(" fill=")" + (filled ? "currentColor" : "none") +
         R"(" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round" stroke-linecap="round"/></svg>)";
}

// Returns nothing for a malformed viewBox, a missing or refused path, or output that grows too
// long; bad colours and numbers are replaced by defaults instead. Groups that are not arrays are
// skipped, so a drawing without shapes is still a valid empty SVG.
std::optional<std::string> drawing_svg(const Json& props, const render::SurfaceTheme& theme) {
  const std::string* view_box_member = member(props, "viewBox").if_string();
  std::string_view view_box = view_box_member ? std::string_view(*view_box_member) : "0 0 24 24";
  std::vector<double> box;
  std::size_t i = 0;
  // Each round takes one word: j is its start and k the white space after it, or npos at the end
  // of the text.
  while (i < view_box.size()) {
    std::size_t j = view_box.find_first_not_of(" \t\n\f\r", i);
    if (j == std::string_view::npos) break;
    std::size_t k = view_box.find_first_of(" \t\n\f\r", j);
    std::string_view word = view_box.substr(j, k == std::string_view::npos ? std::string_view::npos : k - j);
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // A word must be a number to its last character, so "0,0,24,24" fails at the first comma; only
    // white space separates.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v) || std::fabs(v) > 4096) {
      return std::nullopt;
    }
    box.push_back(v);
    // Stops at the fifth number, so a long list is not read to its end.
    if (box.size() > 4) return std::nullopt;
    i = k == std::string_view::npos ? view_box.size() : k;
  }
  // The origin may be negative, but width and height must be at least 1.
  if (box.size() != 4 || box[2] < 1 || box[3] < 1) return std::nullopt;

  std::string text_colour = hex_text(render::rgba(theme.text));
  const std::string* default_fill = member(props, "fill").if_string();
  const std::string* default_stroke = member(props, "stroke").if_string();
  // The shape's own value comes first, then the drawing's. With neither, a fill takes the text
  // colour and a stroke is "none". A value that is present but refused by paint_ok becomes the
  // text colour, for strokes too, and does not fall back to the drawing's value.
  auto paint = [&](const Json& shape, std::string_view name, const std::string* fallback, bool stroke) {
    const std::string* v = member(shape, name).if_string();
    if (!v) v = fallback;
    if (!v) return stroke ? std::string("none") : text_colour;
    return paint_ok(*v) ? *v : text_colour;
  };
  // Widths go through render::number, so "2px" works. An unreadable width falls to the drawing's,
  // then to 1, and 100 is cut to 64.
  auto stroke_width = [&](const Json& shape) {
    std::optional<float> w = render::number(member(shape, "strokeWidth"));
    if (!w) w = render::number(member(props, "strokeWidth"));
    return std::min(w.value_or(1.0f), 64.0f);
  };
  // Only JSON numbers count here, so the text "5px" gives 0, unlike a stroke width.
  auto coordinate = [](const Json& shape, std::string_view name) {
    const Json& v = member(shape, name);
    double d = v.is_number() ? v.as_f64().value_or(0) : 0;
    // Must come before the clamp, which would let a NaN through; an infinity becomes 0 rather than
    // 4096.
    if (!std::isfinite(d)) d = 0;
    return shortest(std::clamp(d, -4096.0, 4096.0));
  };

  // The viewBox is written again from the parsed numbers, so the agent's own text is not copied.
  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox=")" + shortest(box[0]) +
                    " " + shortest(box[1]) + " " + shortest(box[2]) + " " + shortest(box[3]) + R"(">)";
  struct Kind {
    const char* array;
    const char* element;
    std::vector<const char*> attributes;
  };
  const Kind kinds[] = {{"paths", "path", {}},
                        {"circles", "circle", {"cx", "cy", "r"}},
                        {"rects", "rect", {"x", "y", "width", "height", "rx"}},
                        {"lines", "line", {"x1", "y1", "x2", "y2"}}};
  // The table fixes the paint order: paths lie lowest, then circles, rects and lines, whatever the
  // order of members in `props`.
  for (const Kind& kind : kinds) {
    const auto* shapes = member(props, kind.array).if_array();
    if (!shapes) continue;
    // The limit holds per group, and shapes past the 64th are dropped without failing the drawing.
    for (std::size_t n = 0; n < shapes->size() && n < 64; ++n) {
      // Tested before a shape is added, so the result may pass 32768 by the last shape, whose path
      // text is at most 4096 characters.
      if (out.size() > 32768) return std::nullopt;
      const Json& shape = (*shapes)[n];
      out += "<";
      out += kind.element;
      if (std::string_view(kind.element) == "path") {
        const std::string* d = member(shape, "d").if_string();
        // One bad path gives up the whole drawing, because the element has already been opened in
        // `out`.
        if (!d || !path_data(*d)) return std::nullopt;
        out += R"( d=")" + *d + "\"";
      }
      for (const char* a : kind.attributes) out += std::string(" ") + a + "=\"" + coordinate(shape, a) + "\"";
      out += R"( fill=")" + paint(shape, "fill", default_fill, false) + "\"";
      out += R"( stroke=")" + paint(shape, "stroke", default_stroke, true) + "\"";
      out += R"( stroke-width=")" + shortest(stroke_width(shape)) + "\"/>";
    }
  }
  out += "</svg>";
  return out;
}

}  // namespace kelvo_a2ui::vector
