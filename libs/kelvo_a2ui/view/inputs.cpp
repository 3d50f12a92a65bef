// The input components: text fields, toggles, choice lists and the select
// dropdown, the slider and the date input. Every user change goes through
// the edit callback as the member "value"; what must survive a frame (an
// editor, an open list, a filter, a slider drag, a date panel) is keyed
// element state under the component's element id.
#include <algorithm>

#include "kelvo_a2ui/inputs/choices.hpp"
#include "kelvo_a2ui/inputs/date.hpp"
#include "kelvo_a2ui/inputs/input.hpp"
#include "kelvo_a2ui/inputs/slider.hpp"
#include "kelvo_a2ui/inputs/toggle.hpp"
#include "kelvo_a2ui/view/editor.hpp"
#include "kelvo_a2ui/view/surface_view.hpp"

namespace kelvo_a2ui::inputs {

namespace kr = kelvo_a2ui::render;
using kelvo_base::Json;
using kelvo_ui::div;
using kelvo_ui::Element;
using kelvo_ui::px;

namespace {

using Theme = kr::SurfaceTheme;

// Draws the 16 px mark of a toggle or choice row. A corner radius of 8 on a 16 px box makes a full
// circle, while 4 leaves a rounded square. `round` sets only the outline and `radio` only the mark
// inside, so the two are passed separately.
Element indicator(bool checked, bool round, bool radio, const Theme& theme) {
  Element box = div()
                    .size(px(16))
                    .flex_none()
                    .border(1)
                    .rounded(round ? 8 : 4)
                    .items_center()
                    .justify_center()
                    .border_color(kr::rgba(checked ? theme.accent : theme.muted))
                    .bg(kr::rgba(checked ? theme.accent : theme.background));
  // A checked box is filled with the accent colour, so both marks use accent_text to stand out
  // against it. An unchecked box gets no child and stays an empty outline.
  if (checked && !radio) box.text_color(kr::rgba(theme.accent_text)).child(kelvo_ui::text("\u2713"));
  if (checked && radio) box.child(div().size(px(6)).rounded(9999).bg(kr::rgba(theme.accent_text)));
  return box;
}

// Fetches the Editor stored under `local`, gives it this frame's properties, and then builds its
// element. The refresh has to come first, because the element shows the text, theme and callback
// that the editor holds. `local` is both the state key and the element id, so two editors in one
// component need different names, as "editor" and the option filter have.
Element editor_element(std::string_view kind, const Json& props, const Theme& theme, Edit edit, kr::Scene& scene,
                       std::string_view local) {
  auto ed = scene.state<editor::Editor>(local, [] { return editor::Editor(); });
  ed->refresh(kind, props, theme, std::move(edit));
  return ed->element(kelvo_ui::ElementId(std::string(local)), scene.window(), ed);
}

// Builds a checkbox-like control that is one button, so a click on the label counts as well as one
// on the mark. The value to send is worked out here from this frame's properties and copied into
// the click handler. The handler keeps no state of its own, and the new look appears once changed
// properties come back.
Element toggle(std::string_view kind, const Json& props, const Theme& theme, const Edit& edit, kr::Scene& scene) {
  Indicator look = toggle_indicator(kind, props);
  Json next = toggle_click(kind, props);
  // The highlight runs from 0 to the label's full size, so a struck label is struck from end to
  // end. Otherwise the plain text element is enough.
  Element label = toggle_struck(props)
                      ? kelvo_ui::styled_text(inputs::label(props),
                                              {kelvo_ui::TextHighlight{0, inputs::label(props).size(), std::nullopt,
                                                                       std::nullopt, std::nullopt, false, false, false, true}})
                      : kelvo_ui::text(inputs::label(props));
  return kr::actions::button(
             "toggle", accessible(props), theme, flag(props, "disabled"),
             [edit, next](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { edit("value", next, w); }, scene.focus("toggle"))
      .role(kelvo_ui::Role::CheckBox)
      .aria_selected(look.checked)
      .min_h(px(27))
      .gap(7)
      .child(indicator(look.checked, look.round, look.radio, theme))
      .child(div().min_w(px(0)).child(std::move(label)));
}

// Builds choice lists and the select dropdown from one set of flags. A dropdown puts a trigger
// button first and returns early while its list is hidden; other kinds go straight on to the list.
// From there both share the filter, the option rows and the closing note.
Element choices(std::string_view kind, const Json& props, const Theme& theme, const Edit& edit, kr::Scene& scene) {
  ChoiceFlags flags = choice_flags(kind, props);
  bool disabled = flag(props, "disabled");
  Element control = div().flex_col().gap(3).min_w(px(0));
  // Fetched for kinds without a dropdown too, because the row handlers below capture it. Those
  // handlers write to it only when the dropdown flag is set.
  auto open = scene.state<bool>("select-open", [] { return false; });
  if (flags.dropdown) {
    // What is drawn follows `shown`, not the stored flag: select_list_shown weighs the flag
    // together with the properties. The arrow, the aria state and the early return must all use
    // `shown` to agree with each other.
    bool shown = select_list_shown(*open, props);
    Trigger trigger = select_trigger(props);
    control.child(kr::actions::button(
                      "select", accessible(props), theme, disabled,
                      [open](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                        *open = !*open;
                        // Opening the list changes local state only and sends no edit, so the
                        // redraw has to be requested here.
                        w.refresh();
                      },
                      scene.focus("select"))
                      .aria_selected(shown)
                      .min_h(px(32))
                      .px_pad(9)
                      .border_color(kr::rgba(theme.border))
                      .child(div()
                                 .flex_1()
                                 .min_w(px(0))
                                 .truncate()
                                 .text_color(kr::rgba(trigger.muted ? theme.muted : theme.text))
                                 .child(kelvo_ui::text(trigger.text)))
                      .child(kelvo_ui::text(shown ? "\u2303" : "\u2304")));
    if (!shown) return control;
    // Attached to the whole control, and only while the list is shown, so Escape works from the
    // trigger, the filter or a row. Other keys return before stop_propagation and travel on.
    // Escape is stopped here so that it closes just this list and not something around it as well.
    control.on_key_down([open](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase, kelvo_ui::EventContext& cx) {
      if (e.keystroke.key != "escape") return;
      *open = false;
      cx.stop_propagation();
      cx.window().refresh();
    });
  }
  // The filter text is shared by pointer: the filter's edit callback writes it, and choice_rows
  // reads it when the next frame is built.
  auto query = scene.state<std::string>("filter", [] { return std::string(); });
  if (filter_shown(props)) {
    // The filter reuses the ordinary editor, so its properties are assembled by hand. Passing the
    // stored query back as "value" keeps the editor's text and the query in step, since the editor
    // treats a differing "value" as an outside change and moves the caret to the end.
    Json field = Json::object();
    field["label"] = "Filter " + accessible(props);
    field["placeholder"] = "Filter options\u2026";
    field["value"] = *query;
    field["disabled"] = disabled;
    // This callback takes the place of `edit`, so typing in the filter changes the visible rows
    // and never the component's own value.
    Edit on_filter = [query](std::string_view, const Json& value, kelvo_ui::Window& w) {
      *query = filter_query(value);
      w.refresh();
    };
    control.child(editor_element("TextField", field, theme, on_filter, scene, "option-filter-" + scene.element_key()));
  }
  Element list = div().id("choices").gap(4).min_w(px(0));
  // Chips and row layouts flow sideways with no height limit. A column is capped at 224 px and
  // scrolls: seven rows at the minimum height of 27 px with 4 px gaps take 7 * 27 + 6 * 4 = 213
  // px, so part of an eighth shows. The scroll handle is keyed state, which keeps the position
  // from frame to frame.
  if (flags.chips || flags.row) {
    list.flex_row();
  } else {
    list.flex_col().max_h(px(224)).overflow_y_scroll(
        scene.state<kelvo_ui::ScrollHandle>("choices-scroll", [] { return kelvo_ui::ScrollHandle{}; }));
  }
  if (flags.dropdown && flag(props, "clearable")) {
    list.child(kr::actions::button(
                   "clear", clear_label(props), theme, false,
                   [open, edit](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                     *open = false;
                     edit("value", Json(""), w);
                   },
                   scene.focus("clear"))
                   .px_pad(8)
                   .child(kelvo_ui::text(clear_label(props))));
  }
  const Json& options = kr::member(props, "options");
  const Json& current = kr::member(props, "value");
  // The rows hold indices into the full options array, not copies of the options. With a filter
  // that leaves options 2 and 5, the loop sees 2 and 5 rather than 0 and 1.
  ChoiceRows rows = choice_rows(props, *query);
  for (std::size_t index : rows.indices) {
    const Json& option = options[index];
    bool selected = option_selected(option, current, flags.picker);
    // The complete next value is computed per row from the current one, so a click just sends it.
    // For a multiple choice that means the whole new selection, not a single added or removed
    // entry. `picker` must be the same here as in option_selected, or the tick and the click would
    // read the value differently.
    Json next = choose(current, option_value(option), flags.picker, flags.multiple);
    std::string label = option_label(option);
    // The id uses the index in the full array, so an option keeps its id and its focus handle when
    // the filter hides the options before it.
    kelvo_ui::ElementId id("option", index);
    bool dropdown = flags.dropdown;
    Element row = kr::actions::button(
                      id, label, theme, option_disabled(option, props),
                      [open, edit, next, dropdown](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                        // A dropdown closes after any pick, also when several options may be
                        // chosen. Lists outside a dropdown have nothing to close.
                        if (dropdown) *open = false;
                        edit("value", next, w);
                      },
                      scene.focus(id))
                      .role(kelvo_ui::Role::CheckBox)
                      .aria_selected(selected)
                      .min_h(px(27))
                      .gap(7);
    // Boxed rows show selection with a tinted background and heavier text. The border is left out
    // inside a dropdown.
    if (flags.boxed) {
      row.padding(kelvo_ui::Edges{4, 9, 4, 9});
      if (!flags.dropdown) row.border_color(kr::rgba(theme.border));
      if (selected) row.bg(kr::tint(theme.accent, 0.15f)).font_weight(kelvo_ui::FontWeight::Semibold);
    }
    // Single choice gets a round mark with a dot, multiple choice a square one with a tick. Chips
    // have no mark, and dropdown rows get a tick after the label instead.
    if (!flags.chips && !flags.dropdown) row.child(indicator(selected, !flags.multiple, !flags.multiple, theme));
    row.child(div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(label)));
    if (flags.dropdown && selected) row.child(kelvo_ui::text("\u2713"));
    list.child(std::move(row));
  }
  // The note comes after the rows and inside the list, so in a column it scrolls along with them.
  if (rows.note != ChoiceNote::None) {
    list.child(div().text_color(kr::rgba(theme.muted)).child(kelvo_ui::text(std::string(note_text(rows.note)))));
  }
  control.child(std::move(list));
  return control;
}

// Builds the slider. Painting records where the bar lies in the stored track, the mouse handlers
// turn a pointer position into a fraction of that track, and the scale turns the fraction into a
// value to send. The thumb moves only when the changed value returns in the properties; the
// handlers do not move it themselves.
Element slider_input(const Json& props, const Theme& theme, const Edit& edit, kr::Scene& scene) {
  slider::Scale scale = slider::Scale::from(props);
  double shown = slider::shown_value(scale, props);
  std::string value_text = slider::value_text(scale, props);
  auto track = scene.state<slider::Track>("slider", [] { return slider::Track{}; });
  bool disabled = flag(props, "disabled");
  // A disabled slider has no mouse listeners, so no mouse-up could end a drag that was in progress
  // when it became disabled. Without this line the drag flag would still be set when the slider is
  // enabled again.
  if (disabled) track->dragging = false;
  Element header = div()
                       .flex_row()
                       .items_center()
                       .justify(kelvo_ui::Justify::SpaceBetween)
                       .gap(8)
                       .child(div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(inputs::label(props))))
                       .child(div().text_color(kr::rgba(theme.muted)).child(kelvo_ui::text(value_text)));
  kelvo_ui::Rgba rail = kr::rgba(theme.border), accent = kr::rgba(theme.accent);
  // The transparent 1 px border reserves room for the focus ring. The ring below changes only the
  // border's colour, so gaining focus does not shift the layout.
  Element bar = div()
                    .id("slider")
                    .role(kelvo_ui::Role::Group)
                    .aria_label(accessible(props))
                    .aria_description(value_text)
                    .h(px(24))
                    .min_w(px(48))
                    .w(kelvo_ui::full())
                    .rounded(8)
                    .border(1)
                    .border_color(kelvo_ui::kTransparent)
                    .on_paint([track, scale, shown, rail, accent](kelvo_ui::Bounds b, kelvo_ui::Scene& s, kelvo_ui::Window&) {
                      // The bar's bounds are known only at paint time, so they are stored here for
                      // the mouse handlers. They must be set before slider::paint, which works
                      // from the same track.
                      track->left = b.origin.x;
                      track->top = b.origin.y;
                      track->width = b.size.width;
                      track->height = b.size.height;
                      slider::Paint p = slider::paint(*track, scale, shown);
                      auto quad = [&](const slider::Rect& r, kelvo_ui::Rgba c) {
                        kelvo_ui::QuadPrimitive q;
                        q.bounds = {{r.left, r.top}, {r.width, r.height}};
                        q.background = c;
                        q.radius = kelvo_ui::Corners::all(r.radius);
                        s.push(q);
                      };
                      // Pushed from back to front: the fill covers the start of the rail, and the
                      // thumb lies over both.
                      quad(p.rail, rail);
                      quad(p.fill, accent);
                      quad(p.thumb, accent);
                    });
  if (!disabled) {
    kelvo_ui::FocusHandle focus = scene.focus("slider");
    kelvo_ui::StyleRefinement ring;
    ring.border_color = kr::rgba(theme.text);
    bar.track_focus(focus)
        .focus_visible(ring)
        .on_mouse_down(kelvo_ui::MouseButton::Left,
                       [track, scale, edit, focus](const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                                   kelvo_ui::EventContext& cx) {
                         // Listeners receive the dispatch phase, and acting on the bubble phase
                         // alone keeps one press from being handled twice.
                         if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                         // A press both starts a drag and jumps to the pressed position, so a
                         // plain click on the rail is enough to set a value. Focus is taken here
                         // too, so the arrow keys can follow on from the mouse.
                         track->dragging = true;
                         focus.focus(cx.window());
                         edit("value", Json(scale.at(slider::fraction_at(*track, e.position.x))), cx.window());
                         cx.stop_propagation();
                       })
        .on_mouse_move([track, scale, shown, edit](const kelvo_ui::MouseMoveEvent& e, kelvo_ui::DispatchPhase phase,
                                                   kelvo_ui::EventContext& cx) {
          if (phase != kelvo_ui::DispatchPhase::Bubble || !track->dragging) return;
          // Catches a release that this bar did not receive, for example outside the window: the
          // next move without the left button ends the drag instead of changing the value.
          if (e.pressed_button != kelvo_ui::MouseButton::Left) {
            track->dragging = false;
            return;
          }
          double v = scale.at(slider::fraction_at(*track, e.position.x));
          // `shown` is the value of the frame that created this listener. Moves that still map to
          // that value send nothing, which avoids an edit for every pixel of movement.
          if (v != shown) edit("value", Json(v), cx.window());
          cx.stop_propagation();
        })
        .on_mouse_up(kelvo_ui::MouseButton::Left,
                     [track](const kelvo_ui::MouseUpEvent&, kelvo_ui::DispatchPhase, kelvo_ui::EventContext&) {
                       track->dragging = false;
                     })
        .on_key_down([scale, shown, edit](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase phase,
                                          kelvo_ui::EventContext& cx) {
          if (phase != kelvo_ui::DispatchPhase::Bubble) return;
          // Tab has to move focus by hand, because handled keys have their default action
          // prevented below.
          if (e.keystroke.key == "tab") {
            if (e.keystroke.modifiers.shift) {
              cx.window().focus_prev();
            } else {
              cx.window().focus_next();
            }
          } else if (auto key = slider::key_from_name(e.keystroke.key)) {
            // The new value is computed from the value shown in this frame, not from the track, so
            // keys work without any pointer position.
            edit("value", Json(slider::key_value(scale, shown, *key)), cx.window());
          } else {
            // Keys the slider does not know leave here, before propagation is stopped, so
            // surrounding handlers still get them.
            return;
          }
          cx.stop_propagation();
          cx.prevent_default();
        });
  }
  return div().flex_col().gap(5).min_w(px(0)).child(std::move(header)).child(std::move(bar));
}

// Builds the day, time and clear buttons and, below them, at most one panel: the calendar or the
// time list. The stored picker says which panel is open and which month it shows. Each button
// prepares the picker's next state while the frame is built, and its click stores that state
// whole.
Element date_input(const Json& props, const Theme& theme, const Edit& edit, kr::Scene& scene) {
  date::Schedule schedule = date::Schedule::from(props);
  auto picker = scene.state<date::Picker>("date", [] { return date::Picker{}; });
  bool disabled = flag(props, "disabled");
  // Disabling hides the panel for this frame through the local `mode` and leaves the stored picker
  // as it is. Code below that asks what is open must therefore use `mode`, not picker->mode.
  date::Picker::Mode mode = disabled ? date::Picker::Closed : picker->mode;
  local_time::Day today = local_time::today();
  // Makes a click action that replaces the stored picker with a state chosen now. It refreshes the
  // window itself, since switching panels sends no edit.
  auto set = [picker](date::Picker next) {
    return [picker, next](kelvo_ui::Window& w) {
      *picker = next;
      w.refresh();
    };
  };
  kelvo_ui::Edges pad{3, 9, 3, 9};
  Element buttons = div().flex_row().gap(6).min_w(px(0));
  if (schedule.date_enabled) {
    // Pressing the button of the open panel closes it. With the time list open, the day button
    // instead switches straight to the calendar, because both panels share one picker.
    date::Picker next = mode == date::Picker::Calendar ? date::Picker::closed() : picker->day_button(schedule, today);
    auto go = set(next);
    buttons.child(kr::actions::button(
                      "day", accessible(props), theme, disabled,
                      [go](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { go(w); }, scene.focus("day"))
                      .aria_selected(mode == date::Picker::Calendar)
                      .padding(pad)
                      .border_color(kr::rgba(theme.border))
                      .child(kelvo_ui::text(date::day_button_label(schedule, props)))
                      .child(kelvo_ui::text("\u2304")));
  }
  if (schedule.time_enabled) {
    date::Picker next = mode == date::Picker::Times ? date::Picker::closed() : picker->time_button();
    auto go = set(next);
    buttons.child(kr::actions::button(
                      "time", accessible(props) + " time", theme, disabled,
                      [go](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { go(w); }, scene.focus("time"))
                      .aria_selected(mode == date::Picker::Times)
                      .padding(pad)
                      .border_color(kr::rgba(theme.border))
                      .child(kelvo_ui::text(date::time_button_label(schedule)))
                      .child(kelvo_ui::text("\u2304")));
  }
  if (date::clear_shown(schedule, props)) {
    buttons.child(kr::actions::button(
                      "clear", "Clear", theme, disabled,
                      [picker, edit](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                        *picker = date::Picker::closed();
                        edit("value", Json(""), w);
                      },
                      scene.focus("clear"))
                      .child(kelvo_ui::text("Clear")));
  }
  Element control = div().flex_col().gap(5).min_w(px(0)).child(std::move(buttons));
  // Past this point a panel is open, so the Escape handler below exists only while there is
  // something to close.
  if (mode == date::Picker::Closed) return control;
  control.on_key_down([picker](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase, kelvo_ui::EventContext& cx) {
    if (e.keystroke.key != "escape") return;
    *picker = date::Picker::closed();
    cx.stop_propagation();
    cx.window().refresh();
  });
  if (mode == date::Picker::Calendar) {
    Element panel = div().flex_col().gap(4).w(kelvo_ui::full()).max_w(px(266)).rounded(10).p(7);
    Element head = div().flex_row().items_center().justify(kelvo_ui::Justify::SpaceBetween);
    for (int delta : {-1, 1}) {
      // Empty when the calendar cannot move that way; the arrow is then disabled, and its handler
      // also tests the target before using it.
      std::optional<date::Picker> target = picker->shift_month(delta);
      const char* id = delta < 0 ? "prev" : "next";
      Element nav = kr::actions::button(
                        id, delta < 0 ? "Previous month" : "Next month", theme, !target,
                        [picker, target](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                          if (target) *picker = *target;
                          w.refresh();
                        },
                        scene.focus(id))
                        .w(px(28))
                        .min_h(px(27))
                        .justify_center()
                        .child(kelvo_ui::text(delta < 0 ? "\u2039" : "\u203A"));
      // The month title is added in the first pass, right after the back arrow, which places it
      // between the two arrows.
      if (delta < 0) {
        head.child(std::move(nav));
        head.child(div().font_weight(kelvo_ui::FontWeight::Semibold).child(kelvo_ui::text(date::month_title(picker->month))));
      } else {
        head.child(std::move(nav));
      }
    }
    panel.child(std::move(head));
    Element weekdays = div().flex_row();
    // The columns run from Monday to Sunday, so the cells from date::calendar have to start their
    // weeks on Monday to line up.
    for (const char* letter : {"M", "T", "W", "T", "F", "S", "S"}) {
      weekdays.child(div().flex_1().items_center().text_color(kr::rgba(theme.muted)).child(kelvo_ui::text(letter)));
    }
    panel.child(std::move(weekdays));
    auto cells = date::calendar(picker->month);
    // Always six lines of seven cells, 42 in all, so the panel keeps the same number of lines from
    // month to month. Week 2, column 3 reads cell 2 * 7 + 3 = 17, a Thursday.
    for (std::size_t week = 0; week < 6; ++week) {
      Element line = div().flex_row();
      for (std::size_t d = 0; d < 7; ++d) {
        const std::optional<local_time::Day>& day = cells[week * 7 + d];
        // A cell without a day is still added as an empty box, because it takes a seventh of the
        // width and keeps the later days in their columns.
        Element cell = div().flex_1().min_w(px(0));
        if (day) {
          // The schedule picks the time to go with this day. No time means the day cannot be
          // chosen: its button is disabled and faded, and `written` stays null.
          std::optional<local_time::TimeOfDay> time = schedule.choose(*day);
          bool chosen = schedule.value.date && *schedule.value.date == *day;
          Json written = time ? schedule.write(*day, *time) : Json();
          // The day of the month is unique within the one month on show. The 14th of one month and
          // the 14th of the next share an id, and with it a focus handle.
          kelvo_ui::ElementId id("day", static_cast<std::uint64_t>(day->day));
          Element b = kr::actions::button(
                          id, date::day_text(*day), theme, !time,
                          [picker, edit, written](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                            *picker = date::Picker::closed();
                            edit("value", written, w);
                          },
                          scene.focus(id))
                          .aria_selected(chosen)
                          .min_h(px(27))
                          .justify_center()
                          .child(kelvo_ui::text(std::to_string(day->day)));
          if (!time) b.opacity(0.4f);
          if (chosen) b.bg(kr::tint(theme.accent, 0.2f)).font_weight(kelvo_ui::FontWeight::Bold);
          cell.child(std::move(b));
        }
        line.child(std::move(cell));
      }
      panel.child(std::move(line));
    }
    control.child(std::move(panel));
    return control;
  }
  // The time list: only the visible rows are built.
  local_time::Day day = schedule.anchor(today);
  // Held by shared pointer because the row builder below keeps using the times after this function
  // has returned.
  auto times = std::make_shared<std::vector<local_time::TimeOfDay>>(schedule.times(day));
  auto list_state = scene.state<kelvo_ui::UniformListState>("times", [] { return kelvo_ui::UniformListState{}; });
  std::optional<local_time::TimeOfDay> current = schedule.value.time;
  // `theme` is a reference that may not outlast this call, so the row builder captures its own
  // copy.
  Theme copy = theme;
  // The list grows to six rows and then scrolls: four times give 4 * 28 = 112 px, and forty give 6
  // * 28 = 168 px. The 28 must match the row height passed to uniform_list and set on each row.
  float height = static_cast<float>(std::min<std::size_t>(times->size(), 6)) * 28;
  control.child(kelvo_ui::uniform_list(
                    "times", list_state, times->size(), 28,
                    [times, picker, edit, schedule, day, current, copy](kelvo_ui::Range range) {
                      std::vector<Element> rows;
                      // The second test keeps the index inside the list if the requested range
                      // reaches past its end.
                      for (std::size_t i = range.start; i < range.end && i < times->size(); ++i) {
                        const local_time::TimeOfDay& t = (*times)[i];
                        std::string text = date::clock_text(t);
                        Json written = schedule.write(day, t);
                        // Rows are made inside the list's callback, where the scene is not
                        // captured, so unlike the other buttons they are given no focus handle.
                        Element row = kr::actions::button(
                                          kelvo_ui::ElementId("time", i), text, copy, false,
                                          [picker, edit, written](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                                            *picker = date::Picker::closed();
                                            edit("value", written, w);
                                          })
                                          .h(px(28))
                                          .px_pad(8)
                                          .child(kelvo_ui::text(text));
                        // Compares whole minutes, so a value with seconds still marks its row:
                        // 52245 and 52200 seconds both give 870. A value that falls between two
                        // listed times marks none.
                        if (current && current->seconds / 60 == t.seconds / 60) {
                          row.bg(kr::tint(copy.accent, 0.12f)).font_weight(kelvo_ui::FontWeight::Semibold);
                        }
                        rows.push_back(std::move(row));
                      }
                      return rows;
                    })
                    .w(px(112))
                    .h(px(height)));
  return control;
}

}  // namespace

// Entry point for all input kinds: picks the builder, then wraps its control in a column with the
// shared text style, the label and the opacity. Choice lists and the select dropdown share one
// builder, which tells them apart by its flags.
Element render(std::string_view kind, const Json& props, const kr::SurfaceTheme& theme, const Edit& edit,
               kr::Scene& scene) {
  Element control;
  switch (builder(kind)) {
    case Builder::Editor:
      control = editor_element(kind, props, theme, edit, scene, "editor");
      break;
    case Builder::Toggle:
      control = toggle(kind, props, theme, edit, scene);
      break;
    case Builder::Slider:
      control = slider_input(props, theme, edit, scene);
      break;
    case Builder::Choices:
    case Builder::Select:
      control = choices(kind, props, theme, edit, scene);
      break;
    case Builder::Date:
      control = date_input(props, theme, edit, scene);
      break;
  }
  Element frame = div().flex_col().min_w(px(0)).gap(5).text_size(13).line_height(18).text_color(kr::rgba(theme.text));
  std::string text = label(props);
  // Kinds that draw their own label are skipped so it does not appear twice. An empty label adds
  // no child at all, since even an empty one would leave a 5 px gap above the control.
  if (!draws_own_label(kind) && !text.empty()) {
    frame.child(div().font_weight(kelvo_ui::FontWeight::Medium).child(kelvo_ui::text(text)));
  }
  // Set on the frame rather than the control, so the label fades together with the input.
  float opacity = frame_opacity(kind, props);
  if (opacity < 1) frame.opacity(opacity);
  frame.child(std::move(control));
  return frame;
}

}  // namespace kelvo_a2ui::inputs
