// A message's links: a click follows one (a web link to the system's
// opener, a file link's path to the clipboard, Ctrl-click reveals the file
// in the file manager), the pointer shows where one goes, and each label
// carries a dotted underline drawn over the text.
#include <algorithm>
#include <cmath>
#include <thread>

#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

namespace {

// The x of the last character boundary at or before `byte` on a line.
float x_at(const std::vector<std::pair<std::size_t, float>>& carets, std::size_t byte) {
  float x = carets.empty() ? 0 : carets.front().second;
  for (const auto& [offset, at] : carets) {
    if (offset > byte) break;
    x = at;
  }
  return x;
}

std::optional<std::size_t> link_index_at(const std::vector<md::Link>& links, std::size_t i) {
  for (std::size_t n = 0; n < links.size(); ++n) {
    if (links[n].start <= i && i < links[n].full_end) return n;
  }
  return std::nullopt;
}

}  // namespace

std::vector<LinkDot> link_dots(const kelvo_ui::ShapedText& shaped, kelvo_ui::Point origin,
                               const std::vector<md::Link>& links, std::optional<std::size_t> hovered) {
  constexpr float kDot = 1.5F;
  constexpr float kStep = 3.5F;
  std::vector<LinkDot> out;
  const float below = (shaped.line_height - shaped.ascent - shaped.descent) / 2 + shaped.ascent + 0.618F * shaped.descent;
  for (std::size_t li = 0; li < shaped.lines.size(); ++li) {
    const kelvo_ui::ShapedLine& line = shaped.lines[li];
    // A hard break's "\n" is not drawn: the line ends before it.
    std::size_t line_end = line.end;
    if (line_end > line.start && line_end <= shaped.text.size() && shaped.text[line_end - 1] == '\n') --line_end;
    for (std::size_t n = 0; n < links.size(); ++n) {
      const md::Link& link = links[n];
      const std::size_t from = std::max(link.start, line.start);
      const std::size_t to = std::min(link.end, line_end);
      if (from >= to) continue;
      const auto& carets = shaped.carets(li);
      const float left = x_at(carets, from);
      const float right = x_at(carets, to);
      const float y = origin.y + line.y + below;
      for (float x = left; x + kDot <= right + 0.001F; x += kStep) {
        out.push_back({{{origin.x + x, y}, {kDot, kDot}}, hovered == n});
      }
    }
  }
  return out;
}

std::optional<std::string> WorkspaceView::reveal_root() const {
  if (switcher_) return std::nullopt;
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  if (!tab || !tab->view || tab->view->panel || tab->view->palette || tab->view->picker_open) return std::nullopt;
  const model::Project* project = ws_.active_project();
  if (!project) return std::nullopt;
  const auto* local = std::get_if<model::target::Local>(&project->target);
  if (!local) return std::nullopt;
  return local->path;
}

void WorkspaceView::reveal_file(std::string root, std::string target, kelvo_ui::Window& window) {
  // The file system may be slow (a network mount): the UI thread does not
  // wait for it, and a view gone by the answer shows nothing.
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<kelvo_ui::UiExecutor> executor = window.shared_executor();
  std::thread([this, alive, executor, root = std::move(root), target = std::move(target)] {
    std::optional<std::string> usable = markdown::links::revealable(root, target);
    executor->post([this, alive, usable = std::move(usable)] {
      if (alive.expired()) return;
      if (usable) {
        if (actions_.reveal) actions_.reveal(*usable);
        return;
      }
      prompts_.warn("Couldn\u2019t reveal this file",
                    "Only existing paths in this project can be revealed. Click the link to copy the path.");
    });
  }).detach();
}

// A link follows a press and a release inside its label (its arrow too),
// and only a plain click: a drag that selected text, or a Shift-click that
// extends the selection, does not.
void WorkspaceView::add_links(Element& e, std::uint64_t tab, std::size_t message, std::size_t segment,
                              const std::vector<md::Link>& links, const SegmentLayout& layout) {
  auto shared = std::make_shared<const std::vector<md::Link>>(links);
  const IndexAt index_at = layout.index_at;
  auto link_at = [shared, index_at](kelvo_ui::Window& w, kelvo_ui::Point p) -> std::optional<std::size_t> {
    return link_index_at(*shared, index_at(w, p));
  };
  // The link under the pointer, none when the pointer is off the text.
  auto hovered_at = [where = layout.where, link_at](kelvo_ui::Window& w) -> std::optional<std::size_t> {
    if (!where->contains(w.mouse_position())) return std::nullopt;
    return link_at(w, w.mouse_position());
  };
  using Key = std::tuple<std::uint64_t, std::size_t, std::size_t, std::size_t>;
  e.id(kelvo_ui::ElementId("links-" + std::to_string(message), segment))
      .on_click([this, tab, shared, link_at](const kelvo_ui::ClickEvent& ev, kelvo_ui::EventContext& cx) {
        if (ev.down.modifiers.shift || (selection_tab_ == tab && !selection_.empty())) return;
        const auto pressed = link_at(cx.window(), ev.down.position);
        if (!pressed || pressed != link_at(cx.window(), ev.up.position)) return;
        const md::Link& link = (*shared)[*pressed];
        if (link.kind == md::LinkKind::Web) {
          if (url_opener_) url_opener_(link.target);
          return;
        }
        const bool control = ev.down.modifiers.control || ev.up.modifiers.control;
        if (std::optional<std::string> root = control ? reveal_root() : std::nullopt) {
          reveal_file(std::move(*root), link.target, cx.window());
        } else if (auto* clip = cx.window().clipboard()) {
          clip->write(kelvo_ui::ClipboardItem::from_text(link.target));
        }
      })
      .on_mouse_move([this, tab, message, segment, hovered_at](const kelvo_ui::MouseMoveEvent&,
                                                               kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        const auto over = hovered_at(cx.window());
        const std::optional<Key> now = over ? std::optional<Key>(Key{tab, message, segment, *over}) : std::nullopt;
        const bool mine = hovered_link_ && std::get<0>(*hovered_link_) == tab && std::get<1>(*hovered_link_) == message &&
                          std::get<2>(*hovered_link_) == segment;
        if (now == hovered_link_ || (!now && !mine)) return;
        hovered_link_ = now;
        cx.window().refresh();
      })
      .on_hover([this, tab, message, segment](bool in, kelvo_ui::EventContext& cx) {
        if (in || !hovered_link_) return;
        if (std::get<0>(*hovered_link_) != tab || std::get<1>(*hovered_link_) != message ||
            std::get<2>(*hovered_link_) != segment) {
          return;
        }
        hovered_link_.reset();
        cx.window().refresh();
      })
      .on_paint([shared, shape = layout.shape, hovered_at, muted = ui_color(colors_.muted),
                 ink = ui_color(colors_.text)](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
        const auto shaped = shape(w);
        for (const LinkDot& dot : link_dots(*shaped, b.origin, *shared, hovered_at(w))) {
          kelvo_ui::QuadPrimitive q;
          q.bounds = dot.box;
          q.background = dot.hovered ? ink : muted;
          q.radius = kelvo_ui::Corners::all(0.75F);
          scene.push(q);
        }
      })
      .tooltip([this, tab, message, segment, shared]() -> Element {
        // The link the pointer moved onto, found on the text as it was laid
        // out: the tooltip is built before this frame's layout places it.
        if (!hovered_link_ || std::get<0>(*hovered_link_) != tab || std::get<1>(*hovered_link_) != message ||
            std::get<2>(*hovered_link_) != segment || std::get<3>(*hovered_link_) >= shared->size()) {
          return kelvo_ui::div();
        }
        const md::Link& link = (*shared)[std::get<3>(*hovered_link_)];
        if (link.kind == md::LinkKind::Web) return chrome::tooltip(link.target, colors_);
        std::string tip = link.target + "\nClick to copy path";
        if (reveal_root()) tip += " \u00B7 Ctrl-click to reveal";
        return chrome::tooltip(std::move(tip), colors_);
      });
}

}  // namespace kelvo_desktop::views
