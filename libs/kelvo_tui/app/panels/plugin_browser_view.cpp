// The plugin browser drawn over the frame: the plugin list on the left, the
// selected plugin's details, a status line and the key hints on the right.
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/panels/plugin_browser.hpp"

namespace kelvo_tui::app::plugins {

namespace {

namespace mp = kelvo_api::marketplace;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;
using kelvo_term::Text;

// Every heading and warning colour of the popup goes through this helper, so emphasis changes in
// one place.
Style bold(kelvo_term::Color c) { return Style{}.with_fg(c).add(Modifier::Bold); }
std::string safe(std::string_view text) { return frame::display_safe(text); }

// The background is optional in the theme. Without one the style names no background colour at
// all, instead of falling back to a fixed one.
Style panel_style(const Theme& t) {
  Style body = fg(t.text);
  if (t.background) body = body.with_bg(*t.background);
  return body;
}

// The border gets the background separately, since its style is built apart from the body's. A
// theme without borders still gets the title.
kelvo_term::Block panel_block(std::string title, Style title_style, const Theme& t) {
  Style border = fg(t.dialog);
  if (t.background) border = border.with_bg(*t.background);
  kelvo_term::Block block;
  block.borders(t.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(t.border_shape)
      .border_style(border)
      .style(panel_style(t))
      .title(Line(Span(std::move(title), title_style)));
  return block;
}

// The switch has no default, so a compiler that checks enum switches can point at an enumerator
// added later. The return after it serves a value outside the list.
std::string_view kind_name(mp::MarketplaceKind kind) {
  switch (kind) {
    case mp::MarketplaceKind::Claude: return "Claude";
    case mp::MarketplaceKind::Cursor: return "Cursor";
    case mp::MarketplaceKind::Codex: return "Codex";
    case mp::MarketplaceKind::Kelvo: return "Kelvo";
    case mp::MarketplaceKind::Custom: return "Custom";
  }
  return "Custom";
}

// Unknown leaves the switch and shares the final return with any value outside the enum, so an
// unclassified plugin is drawn in the same bold error style as one that starts a process or runs a
// hook.
Span risk_span(mp::MarketplacePluginRisk risk, const Theme& t) {
  switch (risk) {
    case mp::MarketplacePluginRisk::Passive: return Span("passive", fg(t.muted));
    case mp::MarketplacePluginRisk::ReadsWorkspace: return Span("reads workspace", bold(t.shell));
    case mp::MarketplacePluginRisk::StartsProcess: return Span("starts process", bold(t.error));
    case mp::MarketplacePluginRisk::RunsHook: return Span("runs hook", bold(t.error));
    case mp::MarketplacePluginRisk::Unknown: break;
  }
  return Span("unknown risk", bold(t.error));
}

// Installed variants are held as keys, so the pair of ids is turned into a key by the same
// variant_key and looked up by linear search. Both ids count: the same plugin id from another
// marketplace does not match.
bool installed(const mp::DedupedMarketplacePlugin& plugin, const mp::MarketplacePluginVariant& variant) {
  const std::string key = mp::variant_key(variant.marketplace_id, variant.plugin_id);
  return std::find(plugin.installed_variants.begin(), plugin.installed_variants.end(), key) !=
         plugin.installed_variants.end();
}

// The label brings its own trailing space, and the value is inserted as it comes. Callers clean
// marketplace text with safe() before passing it in.
Line labelled(std::string_view label, std::string value, const Theme& t) {
  return Line(std::vector<Span>{Span(std::string(label), bold(t.accent_soft)), Span(std::move(value), fg(t.muted))});
}

// Each item is cleaned on its own, then put after a comma unless nothing has been written yet:
// "read" and "write" give "read, write". An empty list gives an empty string, so the caller
// supplies the word "none".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + safe(item);
  return out;
}

}  // namespace

std::string source_text(const mp::PluginSource& source) {
  namespace ps = mp::plugin_source;
  if (const auto* s = std::get_if<ps::MarketplacePath>(&source)) return safe(s->marketplace_id) + "/" + safe(s->path);
  if (const auto* s = std::get_if<ps::Git>(&source)) return safe(s->url) + (s->path ? ":" + safe(*s->path) : "");
  if (const auto* s = std::get_if<ps::Http>(&source)) return safe(s->url);
  if (const auto* s = std::get_if<ps::Npm>(&source)) return safe(s->package) + (s->version ? "@" + safe(*s->version) : "");
  if (const auto* s = std::get_if<ps::LocalPath>(&source)) return safe(s->path);
  return "unsupported";
}

// The order of the table is the order on screen, whatever order the hints were set in. With hooks
// and skills set the result is "skills, hooks"; with nothing set it is "none".
std::string component_names(const mp::PluginComponentHints& h) {
  const std::pair<bool, std::string_view> flags[] = {{h.skills, "skills"}, {h.commands, "commands"},
                                                     {h.agents, "agents"}, {h.mcp_servers, "mcp"},
                                                     {h.hooks, "hooks"},   {h.apps, "apps"},
                                                     {h.lsp_servers, "lsp"}, {h.rules, "rules"},
                                                     {h.assets, "assets"}};
  std::string out;
  for (const auto& [set, name] : flags) {
    if (set) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? std::string("none") : out;
}

Rect plugin_browser_rect(Rect area) {
  // The products are computed in unsigned arithmetic wider than the 16-bit sides. A width of 100
  // gives 90; 42 gives 37, raised to 40; 30 gives 27, raised to 40 and then cut back to 30.
  const auto w = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(area.width, std::max<std::uint32_t>(area.width * 90u / 100u, 40u)));
  const auto h = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(area.height, std::max<std::uint32_t>(area.height * 90u / 100u, 12u)));
  // Neither side exceeds the area, so the differences cannot go negative. An odd remainder goes to
  // the right or bottom: 27 rows in 30 start one row down.
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

std::vector<Line> plugin_detail_text(const PluginBrowserState& state, const Theme& t) {
  std::vector<Line> lines;
  const mp::DedupedMarketplacePlugin* plugin = state.selected_plugin();
  // With no plugin selected there is nothing to describe, so the pane repeats the status text, and
  // the code below may use the pointer freely.
  if (plugin == nullptr) {
    lines.emplace_back(Span(status_text(state.status), fg(t.muted)));
    return lines;
  }
  lines.emplace_back(Span(safe(plugin->display_name), bold(t.text_strong)));
  lines.emplace_back(Span(plugin->description ? safe(*plugin->description) : std::string("No description provided."),
                          fg(t.text)));
  lines.emplace_back();
  lines.push_back(labelled("Identity ", safe(plugin->identity_key.canonical_slug), t));
  lines.push_back(labelled("Installed variants ", std::to_string(plugin->installed_variants.size()), t));
  lines.push_back(labelled("Recommended ", plugin->recommended_variant_key ? safe(*plugin->recommended_variant_key)
                                                                           : std::string("none"), t));
  lines.emplace_back();
  lines.emplace_back(Span("Variants", bold(t.accent)));
  for (const mp::MarketplacePluginVariant& v : plugin->variants) {
    // The tick and the bullet both take one column plus a space, which keeps the marketplace kinds
    // aligned.
    lines.emplace_back(std::vector<Span>{Span(installed(*plugin, v) ? "\u2713 " : "\u2022 ", fg(t.subtle)),
                                         Span(std::string(kind_name(v.kind)), fg(t.text)),
                                         Span("  " + safe(v.marketplace_id), fg(t.muted)), Span("  ", fg(t.muted)),
                                         risk_span(v.risk, t), Span("  " + safe(v.plugin_id), fg(t.subtle))});
  }
  lines.emplace_back();
  lines.emplace_back(Span("Selected preview", bold(t.accent)));
  // front() on an empty vector is undefined, hence the check. The preview describes the variant
  // listed first, whether or not it is installed.
  if (!plugin->variants.empty()) {
    const mp::MarketplacePluginVariant& first = plugin->variants.front();
    lines.push_back(labelled("Source ", source_text(first.source), t));
    lines.push_back(labelled("Components ", component_names(first.component_hints), t));
    lines.push_back(labelled("Capabilities ", first.capability_hints.empty() ? std::string("none")
                                                                             : joined(first.capability_hints), t));
    lines.emplace_back(std::vector<Span>{Span("Posture ", bold(t.accent_soft)), risk_span(first.risk, t)});
  }
  // The heading appears only with at least one candidate under it. Candidates carry neither an
  // installed mark nor a risk.
  if (!plugin->related_candidates.empty()) {
    lines.emplace_back();
    lines.emplace_back(Span("Related candidates", bold(t.accent)));
    for (const mp::MarketplacePluginVariant& c : plugin->related_candidates) {
      lines.emplace_back(std::vector<Span>{Span("\u2022 ", fg(t.subtle)), Span(std::string(kind_name(c.kind)), fg(t.text)),
                                           Span("  " + safe(c.marketplace_id), fg(t.muted)),
                                           Span("  " + safe(c.plugin_id), fg(t.subtle))});
    }
  }
  return lines;
}

void render_plugin_browser(kelvo_term::Buffer& buf, Rect area, PluginBrowserState& state, const Theme& t) {
  // Clipped to the buffer, because the loop below addresses cells directly and the area may reach
  // past it.
  const Rect popup = plugin_browser_rect(area).intersection(buf.area());
  // The popup is drawn over a finished frame. Without the reset, old characters and styles would
  // show wherever the widgets write nothing.
  for (std::uint16_t y = popup.y; y < popup.bottom(); ++y) {
    for (std::uint16_t x = popup.x; x < popup.right(); ++x) buf.at(x, y).reset();
  }
  kelvo_term::Block outer =
      panel_block(" Install plugins (Enter install, A install all variants, Esc close) ", bold(t.accent), t);
  const Rect inner = outer.inner(popup);
  outer.render(popup, buf);

  // An inner width of 100 splits into 32 for the list, 1 for the gap and 67 for the details. At 99
  // it is 31, 1 and 66, which leaves one column unused at the right. The two minima keep the parts
  // within the width even when it is 0 or 1.
  const auto list_w = static_cast<std::uint16_t>(inner.width * 32u / 100u);
  const auto gap = static_cast<std::uint16_t>(std::min<std::uint32_t>(1u, inner.width - list_w));
  const auto detail_w = static_cast<std::uint16_t>(std::min<std::uint32_t>(inner.width * 67u / 100u,
                                                                          inner.width - list_w - gap));
  const Rect list_area{inner.x, inner.y, list_w, inner.height};
  const Rect detail_area{static_cast<std::uint16_t>(inner.x + list_w + gap), inner.y, detail_w, inner.height};

  kelvo_term::Block list_block = panel_block(" Plugins ", bold(t.accent_soft), t);
  // Measured here because the filled list takes the block over by move further down.
  const Rect list_inner = list_block.inner(list_area);
  // The empty case draws the block itself and leaves the list state untouched.
  if (state.plugins.empty()) {
    list_block.render(list_area, buf);
    // Wrapped: the list column of a narrow terminal is narrower than the line.
    kelvo_term::Paragraph(Text(Line(Span("No installable plugins found", fg(t.muted)))))
        .wrap(kelvo_term::Wrap{true})
        .render(list_inner, buf);
  } else {
    // Four columns are set aside: two for the highlight symbol, two for the installed mark. A
    // width of 20 leaves 16 for the name. The test for 4 stops the unsigned subtraction from
    // wrapping, and the limit does not drop below 8 even in a narrower list.
    const std::size_t limit = std::max<std::size_t>(list_inner.width >= 4 ? list_inner.width - 4u : 0u, 8u);
    std::vector<Text> items;
    // One item of two rows per plugin, in the order of state.plugins, so an item's index in the
    // list is also its index in that vector.
    for (const mp::DedupedMarketplacePlugin& plugin : state.plugins) {
      std::vector<Line> rows;
      // The tick means that at least one variant is installed, not all of them. Two blanks hold
      // its place otherwise, so the names line up.
      rows.emplace_back(std::vector<Span>{Span(plugin.installed_variants.empty() ? "  " : "\u2713 ", fg(t.subtle)),
                                          Span(frame::truncate(safe(plugin.display_name), limit), fg(t.text))});
      rows.emplace_back(Span(std::to_string(plugin.variants.size()) + " variants \u00b7 " +
                                 safe(plugin.identity_key.canonical_slug),
                             fg(t.muted)));
      items.emplace_back(std::move(rows));
    }
    kelvo_term::List(std::move(items))
        .block(std::move(list_block))
        .style(panel_style(t))
        .highlight_style(Style{}.with_fg(t.selection_fg).with_bg(t.selection_bg))
        .highlight_symbol("\u203a ")
        .render(list_area, buf, state.list);
  }

  kelvo_term::Block detail_block = panel_block(" Details ", bold(t.accent_soft), t);
  const Rect detail_inner = detail_block.inner(detail_area);
  detail_block.render(detail_area, buf);
  // The two bottom rows belong to the status and the key hints. A height of 10 leaves 8 for text,
  // with the status at offset 8 and the hints at 9; below 2 there is no text and neither row is
  // drawn.
  const std::uint16_t text_h = detail_inner.height >= 2 ? detail_inner.height - 2 : 0;
  const Rect text_area{detail_inner.x, detail_inner.y, detail_inner.width, text_h};
  kelvo_term::Paragraph(Text(plugin_detail_text(state, t)))
      .style(panel_style(t))
      .wrap(kelvo_term::Wrap{true})
      .render(text_area, buf);
  if (detail_inner.height >= 2) {
    const Rect status_row{detail_inner.x, static_cast<std::uint16_t>(detail_inner.y + text_h), detail_inner.width, 1};
    const Rect hint_row{detail_inner.x, static_cast<std::uint16_t>(detail_inner.y + text_h + 1), detail_inner.width, 1};
    Style status_style = fg(t.muted);
    // A notice asks for a second key press, so it is as loud as an error. Ready and Empty keep the
    // muted style.
    switch (state.status.kind) {
      case PluginBrowserStatus::Kind::Error:
      case PluginBrowserStatus::Kind::Notice: status_style = bold(t.error); break;
      case PluginBrowserStatus::Kind::Installed: status_style = bold(t.accent_soft); break;
      default: break;
    }
    kelvo_term::Paragraph(Text(Line(Span(safe(status_text(state.status)), status_style)))).render(status_row, buf);
    const mp::DedupedMarketplacePlugin* plugin = state.selected_plugin();
    const Style key_style = Style{}.with_fg(t.text_strong).with_bg(t.dialog_key_bg).add(Modifier::Bold);
    // One installed variant is enough for the label to say reinstall. Without a selected plugin
    // the label stays but is muted.
    const bool reinstall = plugin != nullptr && !plugin->installed_variants.empty();
    std::vector<Span> hints{Span(reinstall ? " Reinstall selected " : " Install now ",
                                 plugin != nullptr ? key_style : fg(t.muted)),
                            Span("  Enter", key_style), Span(" selected variant   ", fg(t.muted)), Span("A", key_style),
                            Span(" all variants   ", fg(t.muted)), Span("Esc", key_style), Span(" close", fg(t.muted))};
    kelvo_term::Paragraph(Text(Line(std::move(hints)))).render(hint_row, buf);
  }
}

}  // namespace kelvo_tui::app::plugins
