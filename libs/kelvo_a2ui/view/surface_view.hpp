// The drawing half of the agent-to-UI renderer: a SurfaceView owns the
// Document of one tool call and draws its surfaces every frame; a Scene is
// the per-surface, per-frame context every component renderer receives.
// Nothing drawn survives a frame: element ids derive from the content, and
// the window keeps per-element state (focus, open lists, editors) under
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_a2ui/document.hpp"
#include "kelvo_a2ui/view/actions.hpp"
#include "kelvo_a2ui/view/theme.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_a2ui::render {

using kelvo_ui::Element;

class SurfaceView : public std::enable_shared_from_this<SurfaceView> {
 public:
  using Subscriber = std::function<void(const document::Action&)>;
  using UrlOpener = std::function<void(const std::string&)>;

  // The host hands over a document to which it has applied the first text
  // of the tool call. `key` names the view's keyed element state; views of
  // one window need distinct keys (a fresh one is made when empty).
  static std::shared_ptr<SurfaceView> create(document::Document document, SurfaceTheme theme,
                                             std::string key = {});

  // Applies streamed text; returns the bytes consumed. Throws the document's
  // error unchanged (and changes nothing).
  std::size_t append_json(std::string_view text, bool streaming);
  void set_theme(const SurfaceTheme& theme);
  // One frame: the surfaces in document order and the notices under them.
  Element render(kelvo_ui::Window& window);

  void subscribe(Subscriber subscriber) { subscribers_.push_back(std::move(subscriber)); }
  void emit(const document::Action& action);
  void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }
  void open_url(const std::string& url) const;
  // Called whenever the view wants a redraw (the host refreshes its window).
  void set_on_change(std::function<void()> f) { on_change_ = std::move(f); }
  void changed();

  document::Document& document() { return document_; }
  const document::Document& document() const { return document_; }
  const std::optional<std::string>& error() const { return error_; }
  void set_error(std::optional<std::string> error) { error_ = std::move(error); }
  const SurfaceTheme& theme() const { return theme_; }
  const std::string& key() const { return key_; }
  std::uint64_t redraws() const { return redraws_; }

 private:
  SurfaceView(document::Document document, SurfaceTheme theme, std::string key);

  document::Document document_;
  std::optional<std::string> error_;
  SurfaceTheme theme_;
  std::string key_;
  std::vector<Subscriber> subscribers_;
  UrlOpener url_opener_;
  std::function<void()> on_change_;
  std::uint64_t redraws_ = 0;
};

class Scene {
 public:
  Scene(document::Surface& surface, std::weak_ptr<SurfaceView> view, RenderBudget& budget, kelvo_ui::Window& window,
        SurfaceTheme theme, std::string view_key);

  // Draws the component `id` in data scope `scope` (a JSON pointer prefix).
  Element node(std::string_view id, std::string_view scope);
  // Expands "child" or "children": an id, a list of ids, or a template.
  std::vector<Element> children(const Json& props, std::string_view scope);

  Element layout(std::string_view kind, const Json& props, std::string_view scope);
  Element text(std::string_view kind, const Json& props, std::string_view scope);
  Element pressable(const Json& props, actions::Target target, std::string_view scope);
  Element tabs(const Json& props, actions::Target target, std::string_view scope);
  Element overlay(std::string_view kind, const Json& props, actions::Target target, std::string_view scope);
  Element composite(std::string_view kind, const Json& props, actions::Target target);

  // Focus of a button inside the component being drawn, kept across frames.
  kelvo_ui::FocusHandle focus(const kelvo_ui::ElementId& local);
  // Keyed state of the component being drawn under a local name.
  template <typename T>
  std::shared_ptr<T> state(std::string_view local, const std::function<T()>& init) {
    return window_.use_keyed_state<T>(state_key(local), init);
  }
  kelvo_ui::GlobalElementId state_key(std::string_view local) const;

  actions::Target target(std::string_view component_id, std::string_view scope) const;
  // A click behaviour that opens `url` through the view.
  actions::OnClick opener(std::string url) const;

  document::Surface& surface() { return surface_; }
  RenderBudget& budget() { return budget_; }
  kelvo_ui::Window& window() { return window_; }
  const SurfaceTheme& theme() const { return theme_; }
  std::size_t depth() const { return depth_; }
  bool in_overlay() const { return in_overlay_; }
  void set_in_overlay(bool v) { in_overlay_ = v; }
  const std::string& element_key() const { return current_; }

 private:
  Element draw(std::string_view name, const Json& props, const std::string& element_id, actions::Target target,
               std::string_view scope);

  std::optional<actions::Target> form_;
  document::Surface& surface_;
  std::weak_ptr<SurfaceView> view_;
  RenderBudget& budget_;
  kelvo_ui::Window& window_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  SurfaceTheme theme_;
  std::string view_key_;
  std::string current_;  // element id of the component being drawn
  std::size_t depth_ = 0;
  bool in_overlay_ = false;
};

namespace text {
// A colour name: theme colours, status colours (darker on light themes),
// the theme's text for anything else.
kelvo_ui::Rgba color(std::string_view name, const SurfaceTheme& theme);

struct Markdown {
  std::string text;
  std::vector<kelvo_ui::TextHighlight> highlights;
  struct Link {
    std::size_t start = 0, end = 0;
    std::string url;
  };
  std::vector<Link> links;
};
// CommonMark with strikethrough as one styled run.
Markdown parse_markdown(std::string_view source, const SurfaceTheme& theme);
// The run as an element; with links, clickable under the id "markdown".
// `font_size` and `line_height` are those the run is drawn with (for the
// hit test of links).
Element markdown(std::string_view source, const SurfaceTheme& theme, std::weak_ptr<SurfaceView> view,
                 float font_size = 13, float line_height = 19);
}  // namespace text

}  // namespace kelvo_a2ui::render

namespace kelvo_a2ui::data {
// Lists, places, tables and charts from their resolved properties and the
// children the scene drew for them.
kelvo_ui::Element render(std::string_view kind, const kelvo_base::Json& props, const kelvo_a2ui::render::SurfaceTheme& theme,
                         std::vector<kelvo_ui::Element> children);
// The component ids of a table's cells, row by row.
std::vector<std::string> cell_ids(const kelvo_base::Json& props);
}  // namespace kelvo_a2ui::data

namespace kelvo_a2ui::media {
kelvo_ui::Element render(std::string_view kind, const kelvo_base::Json& props, const kelvo_a2ui::render::SurfaceTheme& theme,
                         std::uint64_t& media_bytes, kelvo_a2ui::render::Scene& scene);
}  // namespace kelvo_a2ui::media

namespace kelvo_a2ui::inputs {
using Edit = std::function<void(std::string_view property, const kelvo_base::Json& value, kelvo_ui::Window& window)>;
// Draws every input component; user edits go through `edit` with the
// member "value" for an input's value.
kelvo_ui::Element render(std::string_view kind, const kelvo_base::Json& props, const kelvo_a2ui::render::SurfaceTheme& theme,
                         const Edit& edit, kelvo_a2ui::render::Scene& scene);
}  // namespace kelvo_a2ui::inputs
