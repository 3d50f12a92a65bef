// The composer: the mention popup, the attachment strip and the text field.
// Its toolbar is toolbar.cpp.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/mentions.hpp"
#include "kelvo_desktop/conversation/queue.hpp"
#include "kelvo_desktop/conversation/activity.hpp"
#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/rail.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/conversation/scrollbar.hpp"
#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/tool_rows/patch.hpp"
#include "kelvo_desktop/tool_rows/summary.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

// Builds the suggestion list from v.mentions. Its scroll offset lives in the tab's
// TranscriptState, since the elements are built anew and could not keep it. A click sends the
// row's label to the tab by id, so it reaches the right session whichever tab is active.
Element WorkspaceView::mention_popup(const model::Tab& tab, const model::TabView& v, float height) {
  namespace mn = conv::mentions;
  const model::ChromeColors& c = colors_;
  auto& st = transcripts_[tab.id];
  // The map's operator[] leaves a null pointer for a tab it has not met, so the state is made on
  // first use.
  if (!st) st = std::make_shared<TranscriptState>();
  // One height for the list, the scroll calculation and the scrollbar; were they to differ, the
  // selected row could end up outside the visible part.
  const float list_h = mn::list_height(height, v.mentions.size());
  // While these four values stay the same the offset is left alone, so a list scrolled by the
  // wheel stays put. Without the memo each frame would pull it back to the selected row.
  const auto memo = std::make_tuple(v.thread_id, v.composer_cursor.first, v.composer_cursor.second, v.mention_selected);
  if (st->mention_memo != memo) {
    // Only a new selection, caret or thread moves the list.
    st->mention_scroll->offset.y = mn::scroll_to(st->mention_scroll->offset.y, list_h, v.mention_selected);
    st->mention_memo = memo;
  }
  Element list = kelvo_ui::div();
  list.id("mention-results").flex_col().w(kelvo_ui::full()).h(px(list_h)).overflow_y_scroll(st->mention_scroll);
  const std::uint64_t id = tab.id;
  for (std::size_t i = 0; i < v.mentions.size(); ++i) {
    const auto& [label_text, display] = v.mentions[i];
    const mn::Row row = mn::row(label_text, display);
    const bool selected = i == v.mention_selected;
    // A row that is neither a skill nor a file gets the general mention icon.
    const model::Icon icon = row.kind == mn::Kind::Skill  ? model::Icon::Bolt
                             : row.kind == mn::Kind::File ? model::Icon::File
                                                          : model::Icon::Mention;
    Element r = kelvo_ui::div();
    r.id(kelvo_ui::ElementId("mention", i))
        .role(kelvo_ui::Role::ListItem)
        .aria_label(row.title)
        .aria_description(row.detail)
        .aria_selected(selected)
        .flex_none()
        .h(px(mn::kRowHeight))
        .w(kelvo_ui::full())
        .flex_row()
        .items_center()
        .gap(12)
        .px_pad(12)
        .rounded(14)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .text_color(ui_color(c.text))
        .on_click([this, id, value = label_text](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          // The handler owns its copies of the id and the label, so it does not depend on `tab` or
          // `v` still being there at the click.
          ws_.send_to(id, model::tab_input::AcceptMention{value});
          finish(cx.window());
        })
        .child(chrome::icon(icon, c.muted, 16))
        .child(kelvo_ui::div()
                   .flex_col()
                   .flex_1()
                   .min_w(px(0))
                   .gap(2)
                   .child(kelvo_ui::div()
                              .truncate()
                              .text_size(13)
                              .line_height(19)
                              .font_weight(selected ? kelvo_ui::FontWeight::Semibold : kelvo_ui::FontWeight::Medium)
                              .child(kelvo_ui::text(row.title)))
                   .child(kelvo_ui::div()
                              .truncate()
                              .text_size(12)
                              .line_height(17)
                              .text_color(ui_color(c.muted))
                              .child(kelvo_ui::text(row.detail))));
    // The selected row has a fixed fill and no hover style, so the pointer over it cannot swap the
    // stronger fill (0.085) for the weaker hover one (0.05).
    if (selected) {
      r.bg(ui_color(faded_by(c.text, 0.085F)));
    } else {
      r.hover(kelvo_ui::StyleRefinement{ui_color(faded_by(c.text, 0.05F)), {}, {}, {}});
    }
    list.child(std::move(r));
  }
  // The scrollbar is a sibling of the list, not a child, so it does not scroll away with the rows.
  Element popup = kelvo_ui::div();
  popup.id("composer-mentions")
      .role(kelvo_ui::Role::Group)
      .aria_label("Composer suggestions")
      .flex_none()
      .w(kelvo_ui::full())
      .overflow_hidden()
      .rounded(20)
      .shadow(kelvo_ui::Shadow::Large)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.selection))
      .p(6)
      .child(std::move(list))
      .child(small_scrollbar("mention-scrollbar", st->mention_scroll, c.muted, list_h));
  return popup;
}

Element WorkspaceView::attachment_strip(const model::Tab& tab, const model::TabView& v, float height) {
  Element strip = kelvo_ui::div();
  // Without attachments the caller still gets an element, but a bare one with no id, height limit
  // or scrolling.
  if (v.attachments.empty()) return strip;
  const model::ChromeColors& c = colors_;
  const std::uint64_t id = tab.id;
  // Past 42 px in a compact pane, or 120 px otherwise, the chips scroll. A tab without a
  // TranscriptState gets a handle made for this frame, so its offset is not kept; this method does
  // not create the state.
  strip.id("attachments")
      .flex_col()
      .max_h(px(height < conv::kCompactHeight ? 42 : 120))
      .overflow_y_scroll(transcripts_[id] ? transcripts_[id]->attachment_scroll
                                          : std::make_shared<kelvo_ui::ScrollHandle>());
  for (std::size_t i = 0; i < v.attachments.size(); ++i) {
    const model::ComposerAttachment& attachment = v.attachments[i];
    // An attachment without a path gets an empty one here. RemoveAttachment also carries the
    // index, which still tells two such attachments apart.
    const std::string path = attachment.path.value_or("");
    Element remove = kelvo_ui::div();
    remove.id(kelvo_ui::ElementId("remove-image", i))
        .role(kelvo_ui::Role::Button)
        .aria_label("Remove " + attachment.name)
        .flex_none()
        .py_pad(4)
        .px_pad(8)
        .rounded(6)
        .text_size(12)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{kelvo_ui::Rgba{0x88 / 255.0F, 0x88 / 255.0F, 0x88 / 255.0F, 0x30 / 255.0F},
                                         {}, {}, {}})
        .on_click([this, id, path, i](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          ws_.send_to(id, model::tab_input::RemoveAttachment{path, i});
          finish(cx.window());
        })
        .child(kelvo_ui::text("Remove"));
    // The press does not call finish() as the click does, because keyboard_button() calls it after
    // each press. The key holds index and tab id, so two panes' buttons stay apart. It names a
    // position, not an attachment: with three chips, removing the first leaves keys 0 and 1, and
    // the focus stays on 0, now the next attachment. Removing the last leaves key 2 undrawn, and
    // sweep_button_stops() gives the focus back to the composer.
    keyboard_button(
        remove, "remove-image#" + std::to_string(i) + "@" + std::to_string(id),
        [this, id, path, i](kelvo_ui::Window&) { ws_.send_to(id, model::tab_input::RemoveAttachment{path, i}); },
        false, Ring::Over);
    Element chip = kelvo_ui::div();
    chip.id(kelvo_ui::ElementId("attachment", i))
        .flex_row()
        .flex_none()
        .items_center()
        .gap(8)
        .text_size(12)
        .text_color(ui_color(c.selection_text));
    // A picture shows its thumbnail and, once decoded, its size.
    std::optional<std::string> size_label;
    // A thumbnail needs both the window and the picture store; if either is missing, a picture
    // gets the file icon like other attachments.
    if (images::picture_file(path) && window_ && pictures_) {
      chip.child(pictures::thumbnail(pictures_, path, kelvo_ui::ElementId("attachment-image", i), 28, *window_)
                     .rounded(4)
                     .bg(ui_color(c.background)));
      // There is no image until decoding is done, and so no size label. The label gives the
      // dimensions of the full picture, not those of the 28 px thumbnail.
      const auto shown = pictures_->thumbnail(path, *window_);
      if (shown.image) size_label = std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height);
    } else {
      chip.child(chrome::icon(model::Icon::File, c.muted, 14));
    }
    // The zero minimum width lets a long name shrink and be cut off, which leaves room for the
    // size and the Remove button.
    chip.child(label(kelvo_ui::ElementId("attachment-name", i), attachment.name).flex_1().min_w(px(0)).truncate());
    if (size_label) {
      chip.child(label(kelvo_ui::ElementId("attachment-size", i), *size_label).flex_none().text_color(ui_color(c.muted)));
    }
    // Moved in last, after keyboard_button() has added its focus handling to the element.
    chip.child(std::move(remove));
    strip.child(std::move(chip));
  }
  return strip;
}

// Draws the draft as one styled text block in a scroll area. The press handler and the caret
// painter each shape the same text again at the block's real width, one to turn a point into an
// index, the other an index into a point. The caret itself belongs to the session: a press only
// sends a message, and the move shows in a later view.
Element WorkspaceView::composer_field(const model::Tab& tab, const model::TabView& v, float height) {
  const model::ChromeColors& c = colors_;
  // At most the active tab's field is live, and only with no switcher, picker or panel open. The
  // composition and the select-all mark are shown in a live field alone.
  const bool live = tab.id == ws_.active_tab && !ws_.switcher_open && !v.picker_open && !v.panel;
  const composer::Document doc =
      composer::document(v.composer, v.composer_cursor, live ? composition_ : std::optional<std::string>());
  const composer::Shown shown = composer::shown(doc, live);
  std::vector<kelvo_ui::TextHighlight> marks;
  if (shown.underline) {
    kelvo_ui::TextHighlight h;
    h.start = shown.underline->start;
    h.end = shown.underline->end;
    h.underline = true;
    marks.push_back(h);
  }
  // The whole draft selected (Ctrl+A).
  const bool all_selected = live && !shown.placeholder && composer_all_ && composer_all_->tab == tab.id &&
                            composer_all_->draft == v.composer;
  // The selection is tied to a copy of the draft, so it ends by itself: once the text differs from
  // that copy, the mark is no longer drawn.
  if (all_selected) {
    kelvo_ui::TextHighlight h;
    h.end = shown.text.size();
    h.background = ui_color(model::Rgba{c.text.r, c.text.g, c.text.b, c.text.a * 0.3F});
    marks.push_back(h);
  }
  // Queued messages and attachments count too, as they share the pane's height with the draft. The
  // painter below uses the same limit to work out what is visible.
  const float max_h = composer::max_height(height, v.queued, v.attachments.size());
  const bool compact = height < conv::kCompactHeight;
  const kelvo_ui::ElementId block_id("draft", tab.id);
  // Read by the caret painter and the press handler of this frame.
  const auto text = std::make_shared<const std::string>(shown.text);
  // The draft's length without the space shown after a final line feed.
  const std::size_t draft_end = shown.placeholder ? 0 : doc.text.size();
  // Font size 13 and line height 19 are repeated in the press handler and the caret painter, and
  // all three must agree, or presses and caret drift away from the drawn letters. The minimum
  // heights are one line (19) and two lines (38).
  Element block = kelvo_ui::div();
  block.id(block_id)
      .text_size(13)
      .line_height(19)
      .margin({px(0), px(6), px(0), px(6)})
      .min_h(px(compact ? 19 : 38))
      .flex_none()  // its whole height, which the area above scrolls through
      .text_color(ui_color(shown.placeholder ? c.muted : c.selection_text))
      .child(kelvo_ui::styled_text(shown.text, std::move(marks)))
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [this, block_id, text, draft_end, thread = v.thread_id](
                         const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       kelvo_ui::Window& w = cx.window();
                       // Done before the checks below, so a press on the draft clears the
                       // selection even when the caret cannot move.
                       selection_.clear();
                       w.refresh();
                       const std::optional<kelvo_ui::Bounds> b = w.bounds_of_id(block_id);
                       // With a composition open the shown text is not the session's draft alone,
                       // so an index into it would not be a place the session knows.
                       if (!b || composition_) return;
                       kelvo_ui::TextStyle::Resolved style;
                       style.font_size = 13;
                       style.line_height = 19;
                       // Shaping at the block's laid-out width breaks the lines where they are
                       // drawn.
                       const auto shaped = w.text_system().shape(*text, style, b->size.width);
                       // The limit keeps the caret within the real draft. A draft of "ab" and a
                       // line feed is shown with a space added, 4 bytes, but a press on its last
                       // line gives at most 3, just after the line feed. On the placeholder the
                       // limit is 0, so a press there means the start.
                       const std::size_t at = std::min(
                           shaped->closest_index_for_point({e.position.x - b->origin.x, e.position.y - b->origin.y}),
                           draft_end);
                       // The session counts its caret in rows and columns, so the byte index is
                       // converted against the same text it was found in.
                       const auto [row, column] = composer::position(*text, at);
                       // The session moves its caret and shows it in the next view.
                       ws_.send(model::tab_input::MoveComposerCursor{thread, row, column, e.modifiers.shift});
                     });
  // A reference, so that a newly made state is stored in the map. The painter and the scroll area
  // share its scroll handle, which is how the painter can move the draft.
  auto& st = transcripts_[tab.id];
  if (!st) st = std::make_shared<TranscriptState>();
  const std::shared_ptr<kelvo_ui::ScrollHandle> scroll = st->draft_scroll;
  // Without a caret no painter is set, and the draft keeps the scroll offset it has.
  if (shown.caret) {
    const std::size_t caret = *shown.caret;
    const model::Rgba accent = accent_;
    const bool warned = !warnings_.empty();
    block.on_paint([text, caret, accent, warned, scroll, memo = st->draft_caret_memo,
                    max_h](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
      // A field of its own holding the keys (an agent surface's) shows the
      // one caret: what is typed goes there, not here; a warning over the
      // window takes every key.
      if (warned || w.focus_in_text_input()) return;
      kelvo_ui::TextStyle::Resolved style;
      style.font_size = 13;
      style.line_height = 19;
      // Shaped here and not while building, because the width is known only after layout.
      const auto shaped = w.text_system().shape(*text, style, b.size.width);
      const auto at = shaped->position_for_index(caret);
      if (!at) return;
      // The caret into view once per caret, line or viewport: a reader who
      // scrolled the draft by hand is not pulled back while typing stops.
      const float viewport = std::min(max_h, b.size.height);
      // The width and viewport are part of the memo because a resize can wrap the text anew or
      // hide the caret's line though the caret itself has not moved.
      const DraftCaret now{caret, at->y, b.size.width, viewport};
      if (*memo != now) {
        *memo = now;
        // The caret's top measured from the top of the visible part. With a viewport of 57 (three
        // lines), offset 0 and the caret on the fifth line at 76, its bottom is 95, so the offset
        // grows by 38 and lines three to five show. Back on the first line, y is -38 and the
        // offset returns to 0.
        const float y = at->y - scroll->offset.y;
        float offset = scroll->offset.y;
        if (y < 0) {
          offset += y;
        } else if (y + style.line_height > viewport) {
          offset += y + style.line_height - viewport;
        }
        // The offset may not pass the part of the block that does not fit: 38 for a block of 95 in
        // a viewport of 57. This also pulls back an offset left from a longer draft.
        offset = std::clamp(offset, 0.0F, std::max(0.0F, b.size.height - viewport));
        if (offset != scroll->offset.y) {
          // This frame was laid out with the old offset, so another is requested to show the new
          // one. An unchanged offset requests none, which keeps the painter from asking for frames
          // without end.
          scroll->offset.y = offset;
          w.request_animation_frame();
        }
      }
      // The scroll offset is not subtracted here: the block's bounds already move with the
      // scrolling, and the position is relative to the block.
      kelvo_ui::QuadPrimitive q;
      q.bounds = kelvo_ui::Bounds{{b.origin.x + at->x, b.origin.y + at->y}, {1.5F, 19}};
      q.background = ui_color(accent);
      scene.push(q);
    });
  }
  // A draft past its height scrolls: clipped, its later lines and the
  // caret on them could not be seen. The area and the text block in it take
  // the box's whole width: a press or the wheel right of a short line is
  // over the draft too.
  return kelvo_ui::div().child(kelvo_ui::div()
                                   .id("draft-scroll")
                                   .flex_col()
                                   .w(kelvo_ui::full())
                                   .max_h(px(max_h))
                                   .overflow_y_scroll(scroll)
                                   .child(std::move(block)));
}

}  // namespace kelvo_desktop::views
