// The switcher overlay: a query field over the rows of the current page,
// highlighted row by the arrows, chosen by Enter or a click; Escape goes
// back a page and closes it on the first.
#include <array>
#include <cstdlib>

#include "kelvo_desktop/model/app_menu.hpp"
#include "kelvo_desktop/model/compute_screen.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/switcher_choices.hpp"
#include "kelvo_desktop/model/thread_dialog.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace sw = model::switcher;

namespace {

constexpr float kSwitcherRowHeight = 36;
// Narrower than this, the docked sidebar gives way to the switcher.
constexpr float kSwitcherSidebarWidth = 776;

// An unset HOME and an empty one both mean no home, so no path is built from an empty string.
std::optional<std::filesystem::path> switcher_home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  return std::nullopt;
}

// The hosts the switcher offers: the session's, the tabs' and ~/.ssh/config's.
std::vector<std::string> switcher_hosts(const model::Workspace& ws) {
  std::vector<std::string> tabs;
  for (const model::Tab& t : ws.tabs) {
    if (t.remote) tabs.push_back(*t.remote);
  }
  return sw::host_list(ws.hosts, tabs, switcher_home());
}

}  // namespace

// Closes the switcher when it is open on a page other than Bookmarks; otherwise opens it on Home.
// From the Bookmarks page it therefore takes two calls to close: the first replaces that page with
// Home.
void WorkspaceView::toggle_switcher(kelvo_ui::Window& window) {
  menu_ = {};
  // The workspace takes the keys either way: the switcher's keys are its
  // own, and nothing behind the switcher (the strip, a button) is left
  // holding them, or read as focused by a screen reader.
  if (switcher_ && switcher_->page() != sw::Page::Bookmarks) {
    close_switcher();
    focus_.focus(window);
    finish(window);
    return;
  }
  // Tested for being open first, so the toggle can only close the sidebar here.
  if (ws_.sidebar_open && window.size().width < kSwitcherSidebarWidth) ws_.toggle_sidebar();
  switcher_.emplace(sw::Page::Home, switcher_hosts(ws_));
  ws_.switcher_open = true;
  // A new list state rather than the old one reset: the list element of the last frame may still
  // share the old object, and the new page must not start at its scroll position.
  switcher_rows_ = std::make_shared<kelvo_ui::UniformListState>();
  focus_.focus(window);
  finish(window);
}

// Unlike toggle_switcher this never closes: with a switcher already open, emplace puts a new one
// on the Bookmarks page in its place.
void WorkspaceView::open_bookmarks(kelvo_ui::Window& window) {
  menu_ = {};
  if (ws_.sidebar_open && window.size().width < kSwitcherSidebarWidth) ws_.toggle_sidebar();
  switcher_.emplace(sw::Page::Bookmarks, switcher_hosts(ws_));
  ws_.switcher_open = true;
  switcher_rows_ = std::make_shared<kelvo_ui::UniformListState>();
  focus_.focus(window);
  finish(window);
}

// Builds the context that choose_switcher_row hands to sw::choose, so that work started from a row
// can reach the view later. The callbacks hold `this` together with a weak pointer to alive_ and
// test it before they touch a member. The test does not keep the view alive while a callback runs,
// so they must run on the thread that destroys the view.
void WorkspaceView::set_remote(std::shared_ptr<sw::Background> background, model::checkout::Remote remote,
                               kelvo_base::ProcessOptions lumo_cli,
                               std::function<void(const std::string&)> check_destination,
                               std::shared_ptr<model::compute::Service> cloud) {
  sw::RemoteContext cx;
  cx.background = std::move(background);
  cx.remote = std::move(remote);
  cx.lumo_cli = std::move(lumo_cli);
  cx.check_destination = std::move(check_destination);
  std::weak_ptr<bool> alive = alive_;
  // The switcher is looked up at each call because it may have been closed or replaced meanwhile.
  // The pointer is good only until the next emplace or reset of switcher_, so it must not be
  // stored.
  cx.current = [this, alive]() -> sw::Switcher* {
    if (alive.expired() || !switcher_) return nullptr;
    return &*switcher_;
  };
  cx.close = [this, alive] {
    if (!alive.expired()) close_switcher();
  };
  // The result of take_redraw is dropped because the window is refreshed whatever it says.
  cx.redraw = [this, alive] {
    if (alive.expired()) return;
    (void)ws_.take_redraw();
    if (window_) window_->refresh();
  };
  cx.cloud = std::move(cloud);
  // No view, no window, no clipboard and an empty clipboard all read as an empty string.
  cx.clipboard = [this, alive]() -> std::string {
    if (alive.expired() || !window_) return {};
    auto* clip = window_->clipboard();
    auto item = clip ? clip->read() : std::nullopt;
    return item ? item->text() : std::string();
  };
  cx.open_url = [this, alive](const std::string& url) {
    if (!alive.expired() && url_opener_) url_opener_(url);
  };
  remote_ = std::move(cx);
}

// Harmless when nothing is open. end_themes needs the switcher object, so it runs before the
// reset. Neither the focus nor the redraw is handled here; callers that need them call
// focus_.focus and finish themselves.
void WorkspaceView::close_switcher() {
  // A theme preview ends with the page, so the tabs show their theme again.
  if (switcher_) sw::end_themes(ws_, *switcher_);
  switcher_.reset();
  ws_.switcher_open = false;
}

// Serves both Enter and a click. The rows are computed again instead of being taken from the drawn
// frame, so an index from an older frame may lie past the end; it is then ignored, as is Enter on
// an empty list.
void WorkspaceView::choose_switcher_row(std::size_t index, kelvo_ui::Window& window) {
  if (!switcher_) return;
  const std::vector<sw::Row> rows = sw::choices(ws_, *switcher_);
  if (index >= rows.size()) return;
  const sw::Chosen chosen = sw::choose(ws_, *switcher_, rows[index].choice, switcher_home(), themes_.get(),
                                       remote_ ? &*remote_ : nullptr);
  if (chosen.keep_open) {
    // The choice may have led to another page or highlight, so the theme preview and the scroll
    // position are brought in line with the switcher before the redraw.
    sw::sync_themes(ws_, *switcher_);
    ws_.switcher_open = true;
    switcher_rows_->scroll_to_item(switcher_->highlight());
  } else {
    close_switcher();
  }
  // Left until the switcher has been kept or closed, so the callback finds its state settled. The
  // callback may be unset.
  if (chosen.open_folder && actions_.open_folder) actions_.open_folder();
  focus_.focus(window);
  finish(window);
}

// True means the key was used up; false lets it travel on to the other handlers. Ctrl+K is tested
// first so that it works on the dialog page too, then the dialog takes all its keys, and only then
// come the keys of the row list.
bool WorkspaceView::switcher_key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  if (!switcher_) return false;
  const kelvo_ui::Modifiers& m = k.modifiers;
  // Ctrl+K again closes it.
  if (m.control && !m.shift && !m.alt && k.key == "k") {
    // On the Bookmarks page this leads to Home instead of closing.
    toggle_switcher(window);
    return true;
  }
  // Each way out of this branch returns true, so on the dialog page even the application's own
  // chords stop here.
  if (switcher_->page() == sw::Page::Dialog) {
    switch (sw::dialog_key(*switcher_, key_press(k))) {
      case sw::DialogKey::Close:
        close_switcher();
        focus_.focus(window);
        break;
      case sw::DialogKey::Confirm: confirm_thread_dialog(window); return true;
      case sw::DialogKey::Consumed: break;
      case sw::DialogKey::Edit: {
        // The name field edits; the dialog has no rows to move through.
        std::optional<std::string> clipboard;
        // The clipboard is read only for Ctrl+V; edit_key gets an empty optional for other keys.
        if (m.control && k.key == "v") {
          if (auto* clip = window.clipboard()) {
            if (auto item = clip->read()) clipboard = item->text();
          }
        }
        // edit_key has the first say. What it refuses is inserted as text only without Control or
        // the platform key, so an unused chord types nothing. Alt is not tested, so a character
        // typed with it still goes in.
        if (!switcher_->edit_key(key_press(k), clipboard) && !m.control && !m.platform && !k.key_char.empty()) {
          switcher_->replace(std::nullopt, k.key_char);
        }
        break;
      }
    }
    finish(window);
    return true;
  }
  // Counted from the same sw::choices call that draws the list, so a step moves over the rows the
  // user sees for the current query.
  const std::size_t count = sw::choices(ws_, *switcher_).size();
  auto move = [&](int by) {
    switcher_->step(by, count);
    switcher_rows_->scroll_to_item(switcher_->highlight());
  };
  if (k.key == "up" && !m.control) {
    move(-1);
  } else if ((k.key == "down" || k.key == "tab") && !m.control) {
    // Shift turns the direction round for Shift+Tab; the same test covers Down, while Up ignores
    // Shift.
    move(m.shift ? -1 : 1);
  } else if (k.key == "enter") {
    // Returns at once because choose_switcher_row does its own theme sync, focus and redraw.
    choose_switcher_row(switcher_->highlight(), window);
    return true;
  } else if (k.key == "escape") {
    // back() answers false on the first page. close_switcher then empties switcher_, which is why
    // the theme sync after this chain tests it again.
    if (!switcher_->back()) close_switcher();
  } else {
    std::optional<std::string> clipboard;
    if (m.control && k.key == "v") {
      if (auto* clip = window.clipboard()) {
        if (auto item = clip->read()) clipboard = item->text();
      }
    }
    if (!switcher_->edit_key(key_press(k), clipboard)) {
      // The application's own chords (Ctrl+Q, Ctrl+O, Ctrl+Shift+F) still
      // run; any other key the field did not take stops here, so nothing
      // types behind the overlay.
      if (model::app_menu::binding(key_press(k))) return false;
      // Used up without a redraw, as nothing has changed.
      if (m.control || m.platform || k.key_char.empty()) return true;
      switcher_->replace(std::nullopt, k.key_char);
    }
    // An edit can change which rows match, so the highlighted one is brought into view again.
    switcher_rows_->scroll_to_item(switcher_->highlight());
  }
  // The theme page previews what the highlight rests on.
  if (switcher_) sw::sync_themes(ws_, *switcher_);
  finish(window);
  return true;
}

// Call only while switcher_ holds a value: it is read without a test. The rows come from
// sw::choices, as they do for the keys and for a chosen row, so that an index means the same row
// in all three while the state is unchanged.
Element WorkspaceView::switcher_overlay(kelvo_ui::Window& window) {
  if (switcher_->page() == sw::Page::Dialog && switcher_->dialog) return switcher_backdrop(thread_dialog_card(window));
  const model::ChromeColors& c = colors_;
  const std::vector<sw::Row> rows = sw::choices(ws_, *switcher_);
  const std::size_t highlight = switcher_->highlight();
  // A theme row ends with the theme's three colours.
  std::vector<std::optional<std::array<model::Rgba, 3>>> swatches(rows.size());
  if (switcher_->themes) {
    const auto& all = switcher_->themes->all();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // What choice.value means depends on the kind, so it is used as an index into the themes
      // only for PickTheme, and only within range. Other rows keep an empty optional and get no
      // dots.
      if (rows[i].choice.kind == sw::ChoiceKind::PickTheme && rows[i].choice.value < all.size()) {
        swatches[i] = all[rows[i].choice.value].swatches;
      }
    }
  }

  // Stays true except on the Compute page's KeySettings screen; it only affects the placeholder's
  // wording.
  bool key_known = true;
  if (switcher_->page() == sw::Page::Compute && switcher_->compute) {
    key_known = !std::holds_alternative<model::compute::screen::KeySettings>(switcher_->compute->screen);
  }
  const std::string placeholder(model::switcher_placeholder(static_cast<int>(switcher_->page()), key_known));
  const bool empty_query = switcher_->query().empty();
  // With an empty query the placeholder is drawn muted and the caret stands at 0, in front of it.
  // Otherwise the caret stands at the second end of the selection.
  Element field = kelvo_ui::div();
  field.id("switch-input")
      .role(kelvo_ui::Role::TextInput)
      .aria_label("Switch to")
      .aria_description(switcher_->query())
      .flex_none()
      .flex_row()
      .items_center()
      .h(px(44))
      .px_pad(12)
      .style([](kelvo_ui::Style& st) { st.border.bottom = 1; })
      .border_color(ui_color(c.border))
      .text_size(14)
      .text_color(ui_color(empty_query ? c.muted : c.text))
      .child(kelvo_ui::div().id("switch-query").min_w(px(0)).child(
          kelvo_ui::text(empty_query ? placeholder : switcher_->query())
              .truncate()
              .caret(empty_query ? 0 : switcher_->selection().second, ui_color(c.text))));

  Element list = kelvo_ui::div();
  list.id("switch-results").flex_col().flex_1().min_h(px(0)).margin({px(5), px(0), px(0), px(0)});
  if (rows.empty()) {
    // An empty bookmark list gets a hint on how to fill it; a query that matches nothing gets the
    // plain message.
    const bool no_bookmarks = switcher_->page() == sw::Page::Bookmarks && ws_.bookmarks.empty();
    const std::string text = no_bookmarks ? "Use Ctrl+Shift+B to bookmark the current project." : "No matches";
    list.child(kelvo_ui::div()
                   .id("switch-empty")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(text)
                   .px_pad(12)
                   .py_pad(8)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(text)));
  } else {
    // The list asks for a range of rows through a callback kept in the element, which outlives
    // this function. It therefore captures copies of the rows, highlight, colours and swatches; a
    // reference to these locals would dangle. Its event handlers read the live switcher_ instead.
    list.child(kelvo_ui::uniform_list(
                   "switch-rows", switcher_rows_, rows.size(), kSwitcherRowHeight,
                   [this, rows, highlight, c, swatches](kelvo_ui::Range range) {
                     std::vector<Element> out;
                     for (std::size_t i = range.start; i < range.end && i < rows.size(); ++i) {
                       const sw::Row& row = rows[i];
                       const bool lit = i == highlight;
                       Element r = kelvo_ui::div();
                       r.id(kelvo_ui::ElementId("switch-row", i))
                           .role(kelvo_ui::Role::ListItem)
                           .aria_label(row.title)
                           .aria_description(row.detail)
                           .aria_selected(lit)
                           .aria_active(lit)
                           .h(px(kSwitcherRowHeight))
                           .w(kelvo_ui::full())
                           .flex_row()
                           .items_center()
                           .flex_none()
                           .gap(8)
                           .px_pad(12)
                           .rounded(6)
                           .border(1)
                           .border_color(kelvo_ui::Rgba{0, 0, 0, 0})
                           .cursor(kelvo_ui::Cursor::PointingHand)
                           .child(kelvo_ui::div().flex_1().min_w(px(0)).child(kelvo_ui::text(row.title).truncate()))
                           .child(kelvo_ui::div()
                                      .flex_none()
                                      .max_w(kelvo_ui::relative(0.4F))
                                      .text_size(11)
                                      .text_color(ui_color(lit ? c.selection_text : c.muted))
                                      .child(kelvo_ui::text(row.detail).truncate()))
                           .on_hover([this, i](bool on, kelvo_ui::EventContext& cx) {
                             // The pointer moves the highlight: one row is lit at a time.
                             if (!on || !switcher_ || switcher_->highlight() == i) return;
                             // Reached only when the highlight really moves, so a pointer resting
                             // on the lit row causes no redraw. The theme preview follows the
                             // pointer as it follows the arrow keys.
                             switcher_->set_highlight(i);
                             sw::sync_themes(ws_, *switcher_);
                             cx.window().refresh();
                           })
                           .on_click([this, i](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                             cx.stop_propagation();
                             choose_switcher_row(i, cx.window());
                           });
                       if (swatches[i]) {
                         Element dots = kelvo_ui::div();
                         dots.flex_row().flex_none().gap(4);
                         for (const model::Rgba& colour : *swatches[i]) {
                           dots.child(kelvo_ui::div().size(px(13)).rounded(9999).border(1).border_color(
                               ui_color(c.border)).bg(ui_color(colour)));
                         }
                         r.child(std::move(dots));
                       }
                       if (lit) r.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text));
                       out.push_back(std::move(r));
                     }
                     return out;
                   })
                   .role(kelvo_ui::Role::List)
                   .aria_label("Switcher results")
                   .flex_1()
                   .min_h(px(0)));
  }

  // Both sides shrink with the window: in one 400 wide the card is 400 wide, in one 1200 wide it
  // is 540.
  const float width = std::min(540.0F, window.size().width);
  const float height = std::min(model::switcher_height(rows.size()), window.size().height);
  Element card = kelvo_ui::div();
  card.id("switcher-dialog")
      .role(kelvo_ui::Role::Dialog)
      .aria_label(placeholder)
      .w(px(width))
      .h(px(height))
      .flex_col()
      .p(8)
      // Padding, field, the list's margin, the rows and the border add up
      // to the card's height exactly, so no gap between field and list.
      .rounded(16)
      .overflow_hidden()
      .shadow(kelvo_ui::Shadow::Large)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .text_size(13)
      .occlude()
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       // A press inside the card never reaches the backdrop.
                       if (phase == kelvo_ui::DispatchPhase::Bubble) cx.stop_propagation();
                     })
      .child(std::move(field))
      .child(std::move(list));
  return switcher_backdrop(std::move(card));
}

// Shared by the row list and the thread dialog: dims the window, places the card 72 px from the
// top and closes the switcher on a left press beside it. It is deferred ten below kMenuLayer, the
// layer of the application menu.
Element WorkspaceView::switcher_backdrop(Element card) {
  Element backdrop = kelvo_ui::div();
  backdrop.id("dismiss-switcher")
      .absolute()
      .inset(px(0))
      .deferred(kMenuLayer - 10)
      .occlude()
      .bg(kelvo_ui::Rgba{0, 0, 0, 0.18F})
      .flex_col()
      .items_center()
      .padding(kelvo_ui::Edges{72, 16, 16, 16})
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [this](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       // Acting in the bubble phase lets the row list's card stop a press inside
                       // it first; handled any earlier, a click on a row would close the switcher.
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       cx.stop_propagation();
                       // No focus call is needed here, as toggle_switcher and open_bookmarks gave
                       // the workspace the focus when they opened the switcher.
                       close_switcher();
                       finish(cx.window());
                     })
      .child(std::move(card));
  return backdrop;
}

}  // namespace kelvo_desktop::views
