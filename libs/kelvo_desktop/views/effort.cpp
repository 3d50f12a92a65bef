// The model trigger of the composer and the reasoning-effort popup it opens:
// the level's name, "change model" and a slider over the model's levels.
// The session owns the levels and the effort in use; a drag or the keys
// only preview a level, and the final choice goes back as the session's
// own effort choice.
#include <algorithm>
#include <chrono>

#include "kelvo_desktop/model/effort.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

namespace {

namespace ef = model::effort;
using kelvo_ui::Element;
using kelvo_ui::px;

constexpr model::Rgba kWhite{1, 1, 1, 1};
// The track is this height less an inset above and below, 30 - 2 * 3 = 24, while the 28 high thumb
// leaves one pixel on each side. The thumb therefore stands slightly proud of the track.
constexpr float kSliderHeight = 30;
constexpr float kTrackInset = 3;
constexpr float kThumb = 28;

model::Rgba faded(const model::Rgba& c, float alpha) { return {c.r, c.g, c.b, c.a * alpha}; }

// Sets only the bounds, one background colour and the corners. A caller that needs a gradient,
// border or shadow changes the returned copy before pushing it.
kelvo_ui::QuadPrimitive quad(float x, float y, float w, float h, const model::Rgba& fill, kelvo_ui::Corners radius) {
  kelvo_ui::QuadPrimitive q;
  q.bounds = {{x, y}, {w, h}};
  q.background = ui_color(fill);
  q.radius = radius;
  return q;
}

// The animated fill of the highest level over the box `b` at progress t.
void paint_ultra(kelvo_ui::Scene& scene, kelvo_ui::Bounds b, float t) {
  // The box's origin goes in with its size, so the segments and sparkles come back in scene
  // coordinates and are pushed without a further offset.
  const ef::track::Paint p = ef::track::paint(b.origin.x, b.origin.y, b.size.width, b.size.height, t);
  for (const ef::track::Segment& s : {p.left, p.right}) {
    // A segment may have shrunk to nothing at this width; it adds no quad.
    if (s.w <= 0) continue;
    kelvo_ui::QuadPrimitive q = quad(s.x, s.y, s.w, s.h, s.from, {});
    // quad() has set the left colour; this second one turns the fill into a gradient from left to
    // right.
    q.background_right = ui_color(s.to);
    if (s.rounded_left) q.radius = {s.h / 2, 0, 0, s.h / 2};
    scene.push(q);
  }
  for (const ef::track::Sparkle& s : p.sparkles) {
    // The glow is pushed before its core so that the core lies on top. A sparkle of radius 2 gets
    // a glow of radius 5, a 10 by 10 quad at 13% of the sparkle's brightness.
    const float halo = 2.5F * s.r;
    scene.push(quad(s.cx - halo, s.cy - halo, 2 * halo, 2 * halo, faded(kWhite, 0.13F * s.brightness),
                    kelvo_ui::Corners::all(halo)));
    scene.push(quad(s.cx - s.r, s.cy - s.r, 2 * s.r, 2 * s.r, faded(kWhite, s.brightness),
                    kelvo_ui::Corners::all(s.r)));
  }
}

}  // namespace

// Built for the active tab or another one; only the active tab's trigger can look open and record
// where the popup goes. `wide` chooses between the label with the level's name and a 30 pixel icon
// that moves both into a tooltip.
Element WorkspaceView::model_trigger(const model::Tab& tab, const model::TabView& v, bool wide) {
  const model::ChromeColors& c = colors_;
  // The label falls back from the display name to the model's own name, then to a fixed word, so
  // the button always has a text and an accessible name.
  const std::string label = !v.model_label.empty() ? v.model_label : !v.model.empty() ? v.model : "Model";
  const std::string level = ws_.displayed_effort(tab);
  const std::string level_name = ef::effort_name(level);
  const bool anchors = tab.id == ws_.active_tab;
  const std::optional<std::string> page = v.palette ? v.palette->page : std::nullopt;
  // Both pages count as open: the effort popup leads on to the model list, and the trigger stays
  // lit across that change.
  const bool open = anchors && page && (*page == "models" || *page == "effort");
  // One tint serves the hover, the open state and the choice of the level's ink below; changing it
  // in one place only would leave the ink matched to the wrong background.
  const model::Rgba tint = model::over(c.selection_text, 0.09F, c.selection);
  // The handlers run after this build has returned, so they hold the id and not a reference to the
  // tab.
  const std::uint64_t id = tab.id;

  Element trigger = kelvo_ui::div();
  trigger.id("model")
      .role(kelvo_ui::Role::Button)
      .aria_label(label)
      .aria_description("Reasoning: " + level_name)
      .flex_row()
      .items_center()
      .gap(4)
      .min_w(px(0))
      .h(px(30))
      .rounded(9999)
      .py_pad(4)
      .text_size(12)
      .line_height(20)
      .text_color(ui_color(c.selection_text))
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(tint), {}, {}, {}})
      // The press stays with the trigger: it neither moves the focus nor
      // reaches the conversation below.
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       cx.stop_propagation();
                       cx.prevent_default();
                     })
      .on_click([this, id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        ws_.send_to(id, model::tab_input::OpenEffort{});
        finish(cx.window());
      });
  // The keyboard sends the same input as a click. The id in the name keeps the triggers of
  // different tabs apart.
  keyboard_button(trigger, "model#" + std::to_string(id),
                  [this, id](kelvo_ui::Window&) { ws_.send_to(id, model::tab_input::OpenEffort{}); }, false,
                  Ring::Over);
  if (open) trigger.bg(ui_color(tint));
  // The level's ink reads on the background under it, the hover's too.
  const bool hovered = hovered_trigger_ == id;
  trigger.on_hover([this, id](bool in, kelvo_ui::EventContext& cx) {
    // Returns when the event changes nothing. If the pointer has already entered tab 4's trigger,
    // a late leave from tab 3's compares false with false and stops here, so it does not clear tab
    // 4's hover.
    if (in == (hovered_trigger_ == id)) return;
    hovered_trigger_ = in ? std::optional<std::uint64_t>(id) : std::nullopt;
    // The ink is chosen while the element is built, so a changed hover needs a new build; the
    // hover style alone recolours only the background.
    cx.window().refresh();
  });
  if (wide) {
    const model::Rgba ink = ef::trigger_ink(c, level, open || hovered ? tint : c.selection);
    // Grows with its content up to 260 pixels. When space runs out the model's label is cut, while
    // the level's name keeps its full width.
    trigger.px_pad(8)
        .w(kelvo_ui::auto_length())
        .max_w(px(260))
        .shrink()
        .child(kelvo_ui::div().min_w(px(0)).truncate().child(kelvo_ui::text(label)))
        .child(kelvo_ui::div()
                   .id("model-effort")
                   .flex_none()
                   .whitespace_nowrap()
                   .text_color(ui_color(ink))
                   .child(kelvo_ui::text(level_name)));
  } else {
    trigger.w(px(30)).flex_none().justify_center().tooltip(
        [c, tip = label + " \u00B7 " + level_name] { return chrome::tooltip(tip, c); });
    trigger.child(chrome::icon(model::Icon::Model, faded(c.selection_text, 0.7F), 16));
  }
  if (anchors) {
    // Where the popup opens; it follows a trigger that moved.
    trigger.on_paint([anchor = picker_anchor_, open](kelvo_ui::Bounds b, kelvo_ui::Scene&, kelvo_ui::Window& w) {
      // Without this comparison an open popup would ask for another frame on every paint and never
      // come to rest. Only a changed position stores the bounds and requests the one extra frame.
      if (*anchor == b) return;
      *anchor = b;
      if (open) w.request_animation_frame();
    });
  }
  return trigger;
}

// The part below the header depends on the number of levels: two or more give the slider, none
// gives the session's explanation if a palette is there, and exactly one gives neither, as there
// is nothing to choose.
Element WorkspaceView::effort_panel(const model::Tab& tab, const model::TabView& v) {
  const model::ChromeColors& c = colors_;
  const std::string level = ws_.displayed_effort(tab);
  const model::Rgba ink = ef::effort_color(c, level);
  const std::string label = !v.model_label.empty() ? v.model_label : v.model;

  // The icon is positioned absolutely, so it takes no room in the row and the level's name is
  // centred on the full width.
  Element header = kelvo_ui::div();
  header.flex_row()
      .w(kelvo_ui::full())
      .items_center()
      .justify_center()
      .child(kelvo_ui::div().absolute().left(px(0)).child(chrome::icon(model::Icon::Bolt, c.muted)))
      .child(kelvo_ui::div()
                 .id("effort-name")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(ef::effort_name(level))
                 .text_size(13.5F)
                 .font_weight(kelvo_ui::FontWeight::Medium)
                 .text_color(ui_color(ink))
                 .child(kelvo_ui::text(ef::effort_name(level))));

  Element change = kelvo_ui::div();
  // The border is there in both states and merely transparent without the keyboard focus, so
  // gaining the focus does not shift the text.
  change.id("change-model")
      .role(kelvo_ui::Role::Button)
      .aria_label("Change model")
      .max_w(kelvo_ui::full())
      .min_w(px(0))
      .px_pad(8)
      .rounded(6)
      .border(1)
      .border_color(ui_color(tab.effort_models_focus ? c.muted : model::Rgba{0, 0, 0, 0}))
      .text_color(ui_color(c.muted))
      .truncate()
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
      .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        ws_.send(model::tab_input::OpenModelPicker{});
        finish(cx.window());
      })
      .child(kelvo_ui::text(label + "  \u203A"));

  Element panel = kelvo_ui::div();
  panel.id("effort-panel").flex_col().items_center().px_pad(12).py_pad(8).line_height(20).w(kelvo_ui::full());
  panel.child(std::move(header)).child(std::move(change));
  // The slider divides by the number of levels less one, so a single level must not reach it.
  if (v.effort_levels.size() >= 2) {
    panel.child(effort_slider(tab, v));
  } else if (v.effort_levels.empty() && v.palette) {
    // No level to choose: the session says why ("Loading models...", or the
    // model manages its reasoning itself).
    panel.child(kelvo_ui::div()
                    .id("effort-empty")
                    .role(kelvo_ui::Role::StaticText)
                    .aria_label(v.palette->empty_text)
                    .text_size(12)
                    .text_color(ui_color(c.muted))
                    .child(kelvo_ui::text(v.palette->empty_text)));
  }
  return panel;
}

// Needs at least two levels. The level's index becomes a fraction of the thumb's travel, and three
// layers are stacked from it: the track with fill and ticks, the animated fill of the highest
// level, and the thumb. Painting stores the bounds that the pointer handlers later turn back into
// an index.
Element WorkspaceView::effort_slider(const model::Tab& tab, const model::TabView& v) {
  const model::ChromeColors& c = colors_;
  const std::size_t n = v.effort_levels.size();
  const std::optional<std::size_t> selected = v.palette ? v.palette->selected : std::nullopt;
  // The index is used on the levels unchecked, so it has to stay below n.
  const std::size_t i = ef::displayed_index(tab.effort_choice, selected, n);
  const std::string& level = v.effort_levels[i];
  const bool ultra = level == "ultra";
  // With five levels, index 2 gives 2 / 4 = 0.5. On a slider 228 wide the thumb can travel 228 -
  // 28 = 200, so its left edge stands at 100.
  const float f = static_cast<float>(i) / static_cast<float>(n - 1);
  const model::Rgba ink = ef::effort_color(c, level);
  const std::shared_ptr<kelvo_ui::Bounds> where = slider_bounds_;

  Element slider = kelvo_ui::div();
  slider.id("reasoning-slider")
      .role(kelvo_ui::Role::Slider)
      .aria_label("Reasoning effort")
      .aria_value(ef::effort_name(level), static_cast<float>(i), 0, static_cast<float>(n - 1), 1)
      .on_increment([this, i, n](kelvo_ui::Window& w) {
        // Clamped at the top: on the last level i + 1 equals n, which is no valid index.
        ws_.apply_effort(std::min(i + 1, n - 1));
        finish(w);
      })
      .on_decrement([this, i](kelvo_ui::Window& w) {
        // The index is unsigned, so subtracting from 0 would wrap to a huge value; the lowest
        // level stays where it is.
        ws_.apply_effort(i == 0 ? 0 : i - 1);
        finish(w);
      })
      .w(kelvo_ui::full())
      .h(px(kSliderHeight))
      .margin({px(8), px(0), px(0), px(0)})
      .cursor(kelvo_ui::Cursor::PointingHand);

  // The track, the plain fill and the ticks, painted where the slider was
  // laid out (the pointer reads the same bounds).
  Element base = kelvo_ui::div();
  base.absolute().inset(px(0)).on_paint(
      [where, c, i, n, f, ultra](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
        *where = b;
        const float x = b.origin.x, y = b.origin.y, w = b.size.width;
        const float track_h = kSliderHeight - 2 * kTrackInset;
        scene.push(quad(x, y + kTrackInset, w, track_h, faded(c.text, 0.11F), kelvo_ui::Corners::all(track_h / 2)));
        // The distance the thumb's left edge can cover. It is held at zero when the slider is
        // narrower than the thumb, which would otherwise move things leftwards.
        const float travel = std::max(w - kThumb, 0.0F);
        // At the first level there is nothing to fill, and "ultra" gets its animated fill from a
        // separate child. The fill's end uses the same f * travel as the thumb, so the two move
        // together.
        if (i > 0 && !ultra) {
          scene.push(quad(x, y + kTrackInset, f * travel + ef::kThumbInset, track_h, model::rgb_hex(0x0085FF),
                          {track_h / 2, 0, 0, track_h / 2}));
        }
        if (ultra) return;
        for (std::size_t j = 0; j < n; ++j) {
          if (j == i) continue;
          // The 12 is half the difference between thumb and dot, (28 - 4) / 2, so a dot's centre
          // is where the thumb's centre would be. At width 228 with five levels, dot 1 starts at
          // 12 + 50 = 62 and is centred on 64, as is a thumb spanning 50 to 78.
          const float left = x + 12 + static_cast<float>(j) / static_cast<float>(n - 1) * travel;
          // Dots before the thumb lie on the coloured fill and are white; those after it lie on
          // the bare track and take the text colour.
          const model::Rgba dot = j < i ? faded(kWhite, 0.4F) : faded(c.text, 0.26F);
          // Centred on the track.
          scene.push(quad(left, y + kSliderHeight / 2 - 2, 4, 4, dot, kelvo_ui::Corners::all(2)));
        }
      });
  slider.child(std::move(base));
  if (ultra && i > 0) {
    Element fill = kelvo_ui::div();
    fill.id("ultra-track").absolute().inset(px(0)).with_animation(
        "ultra", kelvo_ui::Animation::repeating(std::chrono::seconds(8)), [f](Element& e, float t) {
          // Each animation step installs a paint callback holding its own t, which runs over the
          // eight second cycle. The width is worked out again from the painted bounds, with the
          // plain fill's formula.
          e.on_paint([f, t](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
            const float travel = std::max(b.size.width - kThumb, 0.0F);
            paint_ultra(scene,
                        {{b.origin.x, b.origin.y + kTrackInset},
                         {f * travel + ef::kThumbInset, kSliderHeight - 2 * kTrackInset}},
                        t);
          });
        });
    slider.child(std::move(fill));
  }
  // Added last so that it covers the end of the fill. The offset of 1 centres 28 in the height of
  // 30.
  Element thumb = kelvo_ui::div();
  thumb.absolute().inset(px(0)).on_paint([f, ink](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
    const float travel = std::max(b.size.width - kThumb, 0.0F);
    kelvo_ui::QuadPrimitive q = quad(b.origin.x + f * travel, b.origin.y + 1, kThumb, kThumb, kWhite,
                                     kelvo_ui::Corners::all(kThumb / 2));
    q.shadow = kelvo_ui::Shadow::Small;
    q.border = kelvo_ui::Edges::all(2);
    q.border_color = ui_color(ink);
    scene.push(q);
  });
  slider.child(std::move(thumb));

  slider.on_mouse_down(kelvo_ui::MouseButton::Left, [this, where, n](const kelvo_ui::MouseDownEvent& e,
                                                                     kelvo_ui::DispatchPhase phase,
                                                                     kelvo_ui::EventContext& cx) {
    if (phase != kelvo_ui::DispatchPhase::Bubble) return;
    cx.stop_propagation();
    cx.prevent_default();
    // Reads the shared bounds at the time of each call, so a drag that goes on after a new layout
    // is measured against the slider's latest place.
    auto at = [where, n](float x) { return ef::slider_index(x, where->origin.x, where->size.width, n); };
    // The session sees one press, then any number of drags, then a release, each with the index
    // under the pointer at that moment.
    ws_.effort_press(at(e.position.x));
    // The drag follows the pointer anywhere in the window; the release
    // applies the level under it, over the slider or not.
    cx.window().capture_pointer(
        [this, at](const kelvo_ui::MouseMoveEvent& m, kelvo_ui::Window& w) {
          ws_.effort_drag(at(m.position.x));
          finish(w);
        },
        [this, at](const kelvo_ui::MouseUpEvent& u, kelvo_ui::Window& w) {
          ws_.effort_release(at(u.position.x));
          finish(w);
        });
    finish(cx.window());
  });
  return slider;
}

}  // namespace kelvo_desktop::views
