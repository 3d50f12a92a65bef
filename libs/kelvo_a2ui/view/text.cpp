// Text components and markdown.
#include <md4c.h>

#include <algorithm>
#include <cmath>

#include "kelvo_a2ui/view/surface_view.hpp"
#include "kelvo_a2ui/wire.hpp"

namespace kelvo_a2ui::render {

using kelvo_ui::div;
using kelvo_ui::FontWeight;
using kelvo_ui::px;
using kelvo_ui::Rgba;
using kelvo_ui::TextHighlight;

namespace text {

// Names that are not listed, including the "default" that Scene::text passes, give the theme's
// text colour. Success, warning and discovery are fixed colours with one shade for light themes
// and one for dark, while info is the same in both.
Rgba color(std::string_view name, const SurfaceTheme& theme) {
  bool light = theme.light();
  if (name == "muted" || name == "secondary") return rgba(theme.muted);
  if (name == "accent" || name == "primary") return rgba(theme.accent);
  if (name == "danger") return rgba(theme.danger);
  if (name == "success") return Rgba::hex(light ? 0x207750 : 0x70D49C);
  if (name == "warning") return Rgba::hex(light ? 0x985319 : 0xF5BE68);
  if (name == "discovery") return Rgba::hex(light ? 0x714BB2 : 0xB89BF5);
  if (name == "info") return Rgba::hex(0x428BFA);
  return rgba(theme.text);
}

namespace {

// State carried through the md4c callbacks, which receive it as their `data` pointer. The styles
// are counters and not flags, so closing an inner span does not end an outer one of the same kind.
// It refers to the theme without owning it, so the theme must outlive the parse.
struct MarkdownWalk {
  const SurfaceTheme& theme;
  Markdown out;
  int bold = 0, italic = 0, strike = 0, code = 0;
  std::optional<std::string> link;
  std::size_t link_start = 0;

  // Adds a piece of text and, if a style is active, one highlight that covers just that piece.
  // Start and end are byte offsets into the output, so the start is taken before appending. For
  // "**a** and *b*" this gives 0 to 1 for a, nothing for " and ", and 6 to 7 for b.
  void append(std::string_view piece, bool as_code) {
    if (piece.empty()) return;
    std::size_t start = out.text.size();
    out.text.append(piece);
    if (bold == 0 && italic == 0 && strike == 0 && !link && !as_code) return;
    TextHighlight h;
    h.start = start;
    h.end = out.text.size();
    if (bold > 0) h.weight = FontWeight::Semibold;
    h.italic = italic > 0;
    h.strikethrough = strike > 0;
    if (link) {
      h.color = rgba(theme.accent);
      h.underline = true;
    }
    if (as_code) h.background = tint(theme.text, 0.1f);
    out.highlights.push_back(h);
  }
};

// Like the other callbacks it returns 0, because any other value makes md4c stop parsing.
int enter_block(MD_BLOCKTYPE type, void*, void* data) {
  auto& w = *static_cast<MarkdownWalk*>(data);
  if (type == MD_BLOCK_H) ++w.bold;
  if (type == MD_BLOCK_LI) w.append("\u2022 ", false);
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* data) {
  auto& w = *static_cast<MarkdownWalk*>(data);
  if (type == MD_BLOCK_H) {
    // Bold ends before the line break is added, so the break gets no highlight of its own.
    w.bold = std::max(0, w.bold - 1);
    w.append("\n", false);
  }
  // In a tight list md4c reports no paragraphs, so each item ends with one break; in a loose list
  // the paragraph and the item each add one.
  if (type == MD_BLOCK_P || type == MD_BLOCK_LI) w.append("\n", false);
  return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* data) {
  auto& w = *static_cast<MarkdownWalk*>(data);
  switch (type) {
    case MD_SPAN_STRONG: ++w.bold; break;
    case MD_SPAN_EM: ++w.italic; break;
    case MD_SPAN_DEL: ++w.strike; break;
    case MD_SPAN_CODE: ++w.code; break;
    case MD_SPAN_A: {
      const auto* a = static_cast<const MD_SPAN_A_DETAIL*>(detail);
      // The address is passed with its length, since md4c does not promise a terminating zero. If
      // web_url refuses it, `link` stays empty and the label is treated as ordinary text.
      w.link = actions::web_url(std::string_view(a->href.text, a->href.size));
      w.link_start = w.out.text.size();
      break;
    }
    default: break;
  }
  return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* data) {
  auto& w = *static_cast<MarkdownWalk*>(data);
  switch (type) {
    case MD_SPAN_STRONG: w.bold = std::max(0, w.bold - 1); break;
    case MD_SPAN_EM: w.italic = std::max(0, w.italic - 1); break;
    case MD_SPAN_DEL: w.strike = std::max(0, w.strike - 1); break;
    case MD_SPAN_CODE: w.code = std::max(0, w.code - 1); break;
    case MD_SPAN_A:
      // The range runs from the label's first byte to just past its last: "see [docs](...)" gives
      // 4 to 8. Refused links have no value here and leave no entry.
      if (w.link) {
        w.out.links.push_back({w.link_start, w.out.text.size(), *w.link});
        w.link.reset();
      }
      break;
    default: break;
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* data) {
  auto& w = *static_cast<MarkdownWalk*>(data);
  std::string_view piece(text, size);
  switch (type) {
    case MD_TEXT_SOFTBR: w.append(" ", false); break;
    case MD_TEXT_BR: w.append("\n", false); break;
    case MD_TEXT_NULLCHAR: w.append("\uFFFD", false); break;
    // md4c sends this type for code spans and for code blocks. Only spans raise the counter, so
    // only they get the tinted background.
    case MD_TEXT_CODE: w.append(piece, w.code > 0); break;
    default: w.append(piece, false); break;
  }
  return 0;
}

}  // namespace

// Runs md4c over the source and returns the visible text together with highlights and links that
// index into it. The text must not be changed afterwards without moving those ranges too.
Markdown parse_markdown(std::string_view source, const SurfaceTheme& theme) {
  MarkdownWalk walk{theme, {}, 0, 0, 0, 0, std::nullopt, 0};
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_STRIKETHROUGH;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = on_text;
  md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &walk);
  Markdown& md = walk.out;
  // The last block leaves a line break that would draw as an empty line, so "a\n" becomes "a". It
  // is kept if the last highlight reaches the end of the text, because that range would then point
  // past it.
  bool styled_to_end = !md.highlights.empty() && md.highlights.back().end == md.text.size();
  if (!md.text.empty() && md.text.back() == '\n' && !styled_to_end) md.text.pop_back();
  // `md` is a reference to a member of `walk`, so without std::move the return would copy it.
  return std::move(md);
}

// Text without links is returned as plain styled text with no id or handlers. With links, a click
// is matched by shaping the text again, so font_size and line_height must be the values the
// surrounding box draws with; otherwise clicks would land on the wrong characters.
Element markdown(std::string_view source, const SurfaceTheme& theme, std::weak_ptr<SurfaceView> view, float font_size,
                 float line_height) {
  Markdown md = parse_markdown(source, theme);
  if (md.links.empty()) return kelvo_ui::styled_text(std::move(md.text), std::move(md.highlights));
  // Shared because both handlers outlive this call: on_bounds stores the drawn position and
  // on_click reads it later.
  auto bounds = std::make_shared<kelvo_ui::Bounds>();
  auto links = std::make_shared<std::vector<Markdown::Link>>(std::move(md.links));
  // The click handler needs the text after md.text has been moved into the element.
  std::string shown = md.text;
  return kelvo_ui::styled_text(std::move(md.text), md.highlights)
      .id("markdown")
      .cursor(kelvo_ui::Cursor::PointingHand)
      .on_bounds([bounds](kelvo_ui::Bounds b) { *bounds = b; })
      .on_click([=](const kelvo_ui::ClickEvent& click, kelvo_ui::EventContext& cx) {
        kelvo_ui::TextStyle::Resolved style;
        style.font_size = font_size;
        style.line_height = line_height;
        // Uses the drawn width so that lines wrap where the user sees them.
        auto shaped = cx.window().text_system().shape(shown, style, bounds->size.width);
        auto index_at = [&](kelvo_ui::Point p) {
          return shaped->closest_index_for_point(p - bounds->origin);
        };
        std::size_t down = index_at(click.down.position);
        std::size_t up = index_at(click.up.position);
        for (const auto& link : *links) {
          // Press and release must fall in the same link, so dragging from one link to another
          // opens nothing. The event is stopped only on a hit, which lets clicks on ordinary text
          // travel on to the elements around it. The handler holds the view weakly and does
          // nothing if it is gone.
          if (down >= link.start && down < link.end && up >= link.start && up < link.end) {
            cx.stop_propagation();
            if (auto v = view.lock()) v->open_url(link.url);
            return;
          }
        }
      });
}

}  // namespace text

namespace {

// Serves both the "size" and the "variant" property. Words without an entry, such as h5 or
// caption, give no value, and the caller's default applies.
std::optional<float> size_token(std::string_view t) {
  if (t == "4xl" || t == "5xl") return 28;
  if (t == "h1" || t == "3xl") return 24;
  if (t == "h2" || t == "2xl") return 21;
  if (t == "h3" || t == "xl") return 18;
  if (t == "h4" || t == "lg") return 15;
  if (t == "sm" || t == "xs" || t == "2xs" || t == "3xs") return 12;
  return std::nullopt;
}

// The first name that is present wins, even if its value is null, which gives empty text. "value"
// is read only when none of the four names exists.
std::string content_of(const Json& props) {
  for (const char* name : {"text", "code", "label", "content"}) {
    if (const Json* m = props.find(name)) return string(*m);
  }
  return string(member(props, "value"));
}

}  // namespace

// Draws every text-like component: content, colour, size, weight and line height are worked out
// first, then the kind picks the shape. Badge, PulseIndicator and a Link with an accepted address
// return early, without drawing child components; everything else shares the box at the end.
Element Scene::text(std::string_view kind, const Json& props, std::string_view scope) {
  std::string content = content_of(props);
  const std::string* variant = member(props, "variant").if_string();
  bool heading = kind == "Title" || (variant && (*variant == "h1" || *variant == "h2" || *variant == "h3" ||
                                                 *variant == "h4" || *variant == "h5"));
  bool caption = kind == "Caption" || (variant && *variant == "caption");

  Rgba colour;
  if (const std::string* c = member(props, "color").if_string()) {
    colour = text::color(*c, theme_);
  } else {
    colour = text::color(caption || kind == "Badge" ? "secondary" : "default", theme_);
  }

  std::optional<float> token;
  // A size string shuts out the variant even when it is unknown: "huge" on an h1 gives no token,
  // so the heading default of 16 is used.
  if (const std::string* s = member(props, "size").if_string()) {
    token = size_token(*s);
  } else if (variant) {
    token = size_token(*variant);
  }
  float size = token.value_or(heading ? 16.0f : caption ? 12.0f : 13.0f);
  // A numeric fontSize overrides the token, and the clamp comes last so that it holds for every
  // source.
  if (auto f = number(member(props, "fontSize"))) size = *f;
  size = std::clamp(size, 10.0f, 36.0f);

  FontWeight weight = FontWeight::Normal;
  const std::string* fw = member(props, "fontWeight").if_string();
  const Json& strong = member(props, "strong");
  // An explicit weight wins over the kind. A name that isn't matched exactly falls through, so
  // "Bold" on a heading still gives Semibold.
  if (fw && *fw == "bold") {
    weight = FontWeight::Bold;
  } else if (fw && *fw == "semibold") {
    weight = FontWeight::Semibold;
  } else if (fw && *fw == "medium") {
    weight = FontWeight::Medium;
  } else if (heading || kind == "Bold" || (strong.is_bool() && strong.get_bool())) {
    weight = FontWeight::Semibold;
  } else if (kind == "Label") {
    weight = FontWeight::Medium;
  }

  float line = std::round(size * 1.42f);
  if (auto l = number(member(props, "lineHeight"))) line = *l;
  // Raised to the font size first and then capped at 64. As sizes stop at 36, the cap can't push
  // the line below the font: for size 13, a height of 4 gives 13 and 100 gives 64.
  line = std::min(std::max(std::clamp(line, 0.0f, 1200.0f), size), 64.0f);

  // The pill has its own fixed text metrics, so the size, weight and line height worked out above
  // do not affect it.
  if (kind == "Badge") {
    return div().flex_row().child(div()
                                      .rounded(is_true(props, "pill") ? 20 : 5)
                                      .bg(colour.scaled_alpha(0.11f))
                                      .padding(kelvo_ui::Edges{1, 8, 1, 8})
                                      .text_size(11)
                                      .font_weight(FontWeight::Semibold)
                                      .line_height(17)
                                      .text_color(colour)
                                      .child(kelvo_ui::text(content)));
  }
  if (kind == "PulseIndicator") {
    return div()
        .flex_row()
        .gap(0.5f * kelvo_ui::kRem)
        .items_center()
        .child(div().size(px(8)).rounded(9999).bg(colour))
        .child(kelvo_ui::text(content));
  }
  if (kind == "Link") {
    if (const std::string* href = member(props, "href").if_string()) {
      // A refused address falls through to the box below, where the label appears as ordinary text
      // that can't be clicked.
      if (auto url = actions::web_url(*href)) {
        TextHighlight underline{0, content.size(), std::nullopt, std::nullopt, std::nullopt, false, false, true, false};
        return actions::button("link", content, theme_, false, opener(*url), focus("link"))
            .text_color(rgba(theme_.accent))
            .child(div().child(kelvo_ui::styled_text(content, content.empty() ? std::vector<TextHighlight>{}
                                                                               : std::vector<TextHighlight>{underline})))
            .child(kelvo_ui::text("\u2197"));
      }
    }
  }

  Element box = div()
                    .id("text")
                    .flex_col()
                    .min_w(px(0))
                    .text_size(size)
                    .line_height(line)
                    .font_weight(weight)
                    .text_color(colour);
  // Empty text gets no role, so it is not announced as a blank item.
  if (!content.empty()) box.role(kelvo_ui::Role::StaticText).aria_label(content);
  TextHighlight deco;
  deco.italic = kind == "Italic" || is_true(props, "italic");
  deco.underline = kind == "Underline" || is_true(props, "underline");
  deco.strikethrough = kind == "Strikethrough";
  deco.monospace = kind == "Code";
  if (kind == "Blockquote") box.bg(tint(theme_.text, 0.05f)).rounded(0.375f * kelvo_ui::kRem).p(0.5f * kelvo_ui::kRem);
  if (kind == "Code") box.bg(tint(theme_.text, 0.06f)).rounded(0.375f * kelvo_ui::kRem).p(0.5f * kelvo_ui::kRem);
  if (is_true(props, "truncate")) box.overflow_hidden().truncate();
  const Json& max_lines = member(props, "maxLines");
  // Fractions and negative numbers set no limit. Other counts are held between 1 and 100, so 0
  // still shows one line and 500 at line height 18 cuts the box at 1800.
  if (auto n = max_lines.is_integer() ? max_lines.as_u64() : std::nullopt) {
    // The element layer has no line clamp: the box is cut at n lines.
    float lines = static_cast<float>(std::clamp<std::uint64_t>(*n, 1, 100));
    box.max_h(px(lines * line)).overflow_hidden();
  }
  if (const std::string* align = member(props, "textAlign").if_string()) {
    if (*align == "center") box.items(kelvo_ui::Align::Center);
    if (*align == "end") box.items(kelvo_ui::Align::End);
  }
  // Under the basic catalog a plain Text is read as Markdown too; under other catalogs its
  // asterisks stay visible.
  bool as_markdown = kind == "Markdown" || (kind == "Text" && surface_.catalog_id == kelvo_a2ui::BASIC_CATALOG_ID);
  if (as_markdown) {
    // Passes on the size and line height set on the box, which the link clicks depend on.
    Element md = text::markdown(content, theme_, view_, size, line);
    box.child(std::move(md));
  } else if (!content.empty()) {
    bool decorated = deco.italic || deco.underline || deco.strikethrough || deco.monospace;
    if (decorated) {
      // The highlight covers the whole content, and its end is a byte count like those from the
      // parser.
      deco.end = content.size();
      box.child(kelvo_ui::styled_text(content, {deco}));
    } else {
      box.child(kelvo_ui::text(content));
    }
  }
  // Child components follow the text in the same column and keep the scope, so their relative
  // paths are read from the same data item.
  box.children(children(props, scope));
  return box;
}

}  // namespace kelvo_a2ui::render
