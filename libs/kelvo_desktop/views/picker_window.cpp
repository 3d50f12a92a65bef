/*
 * Draws a folder browser and turns keys, clicks, pastes and drops into calls on one Browser, which
 * holds the folder, rows, highlight and choice. The browser calls back through two functions given
 * in the constructor: one starts a listing, the other delivers the submitted paths. A listing may
 * end long after it was asked for, so its callback checks a weak flag before it touches the view.
 * finished_ is shared by submitting and cancelling, so that one answer at most goes out. Rendering
 * rebuilds the elements from the browser's state, which is why input handlers end by refreshing
 * the window.
 */
#include "kelvo_desktop/views/picker_window.hpp"

#include <algorithm>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

namespace fs = std::filesystem;
namespace pp = model::path_picker;
using kelvo_ui::Element;
using kelvo_ui::px;

namespace {

// Used both by row() and by the uniform list, which works out positions from one fixed height: row
// 10 starts at 280 px. The two must agree, or rows would overlap or leave gaps.
constexpr float kPickerRowHeight = 28;

// The zero minimum width lets the text shrink below its natural width, so that it is truncated in
// a narrow window. The label keeps the whole text for assistive technology.
Element picker_text(kelvo_ui::ElementId id, const std::string& text) {
  Element e = kelvo_ui::div();
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(text).min_w(px(0)).child(
      kelvo_ui::text(text).truncate());
  return e;
}

// Returns the button without a click handler. Callers add one, and render leaves it off the
// confirm button while nothing can be confirmed.
Element picker_button(kelvo_ui::ElementId id, const std::string& label, const model::ChromeColors& c) {
  kelvo_ui::StyleRefinement hover;
  hover.background = ui_color(model::over(c.text, 0.08F, c.background));
  Element e = kelvo_ui::div();
  e.id(std::move(id))
      .role(kelvo_ui::Role::Button)
      .aria_label(label)
      .flex_none()
      .flex_row()
      .items_center()
      .gap(6)
      .rounded(6)
      .px_pad(12)
      .py_pad(5)
      .border(1)
      .border_color(ui_color(c.border))
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(hover)
      .child(kelvo_ui::text(label));
  return e;
}

}  // namespace

std::string PickerView::title(pp::PickKind kind) {
  return kind == pp::PickKind::Files ? "Add files" : "Open workspace in Kelvo Zinto";
}

// Members are initialised in the order the class declares them, and browser_ is declared last. The
// flag, the callbacks and finished_ therefore exist already if the browser calls either function
// while it is being built. Keep it last when adding fields.
PickerView::PickerView(pp::PickKind kind, fs::path start, model::ChromeColors colors, std::optional<fs::path> home,
                       Lister list, Answer answer)
    : list_(std::move(list)),
      answer_(std::move(answer)),
      colors_(colors),
      home_(std::move(home)),
      browser_(
          kind, std::move(start),
          [this](const fs::path& folder, pp::PickKind k, bool hidden) {
            if (!list_) return;
            // The result can arrive after the view is gone, so this may be used only once the weak
            // flag has been checked. The check needs no lock because done runs on the UI thread.
            // The folder travels with the result because the browser may have moved on meanwhile.
            list_(folder, k, hidden, [this, alive = std::weak_ptr<bool>(alive_), folder](Listing result) {
              if (alive.expired()) return;
              browser_.listed(folder, std::move(result));
            });
          },
          [this](std::vector<fs::path> paths) {
            // The flag is set before the answer is called, so a host that calls cancel() from
            // within it does not get a second answer.
            if (finished_) return;
            finished_ = true;
            if (answer_) answer_(std::move(paths));
          }) {}

// The thread owns copies of all it uses, folder included, and holds no reference to the caller's
// arguments. It is detached, so nothing waits for a slow listing when the picker closes.
PickerView::Lister PickerView::background_lister(std::function<void(std::function<void()>)> post) {
  return [post = std::move(post)](const fs::path& folder, pp::PickKind kind, bool hidden,
                                  std::function<void(Listing)> done) {
    // A folder on a stalled mount may take its time; the window stays live.
    std::thread([post, folder, kind, hidden, done = std::move(done)]() mutable {
      Listing result;
      try {
        result = pp::entries(folder, kind, hidden);
      } catch (const std::exception& e) {
        // A failed listing becomes the text alternative of Listing. An exception that left the
        // thread's function would end the whole program.
        result = std::string(e.what());
      }
      // done is moved into the posted function, so it is called wherever post runs its work and
      // not on this thread.
      post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    }).detach();
  };
}

// May be called repeatedly, or after a submission: only the first ending counts. The answer is an
// empty optional, which a host can tell apart from a list of paths.
void PickerView::cancel() {
  if (finished_) return;
  finished_ = true;
  if (answer_) answer_(std::nullopt);
}

// Does not set finished_ itself. Submitted paths come back through the constructor's second
// callback, which sets the flag and sends the answer.
void PickerView::confirm() {
  if (!browser_.can_confirm()) return;
  browser_.submit();
}

// File entries win over text. The paths of all file entries are collected into one import, and
// text is read only when there were none: two copied files that also carry text import just the
// two files.
void PickerView::paste(kelvo_ui::Window& window) {
  kelvo_ui::Clipboard* clipboard = window.clipboard();
  if (!clipboard) return;
  const std::optional<kelvo_ui::ClipboardItem> item = clipboard->read();
  if (!item) return;
  std::vector<fs::path> paths;
  for (const kelvo_ui::ClipboardEntry& entry : item->entries) {
    if (const auto* files = std::get_if<kelvo_ui::ClipboardPaths>(&entry)) {
      for (const std::string& p : files->paths) paths.emplace_back(p);
    }
  }
  if (paths.empty()) {
    const std::string text = item->text();
    if (text.empty()) return;
    // The whole text is taken as a single path, resolved with the current folder and the home
    // folder at hand.
    paths.push_back(pp::pasted_path(text, browser_.folder(), home_));
  }
  browser_.import(paths);
}

// Returns true for a key it handled, and the caller then stops the event; other keys stay
// available elsewhere. Plain arrows and Backspace require that no modifier is held, so Shift+Up is
// not claimed, while Ctrl+Up goes to the parent folder.
bool PickerView::key_down(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  if (finished_) return false;
  const kelvo_ui::Modifiers& m = k.modifiers;
  const bool ctrl = m.secondary();
  const std::optional<std::size_t> before = browser_.highlight();
  if (k.key == "escape" || (ctrl && !m.shift && k.key == "w")) {
    cancel();
  } else if (ctrl && !m.shift && k.key == "v") {
    paste(window);
  } else if (ctrl && m.shift && (k.key == "." || k.key == ">")) {
    // Both spellings are accepted because a layout may report Shift with the period key as the
    // shifted character.
    browser_.toggle_hidden();
  } else if (k.key == "up" && ctrl) {
    browser_.parent();
  } else if (k.key == "up" && !m.any()) {
    browser_.key(pp::Browser::Key::Up);
  } else if (k.key == "down" && !m.any()) {
    browser_.key(pp::Browser::Key::Down);
  } else if (k.key == "space" && !ctrl) {
    browser_.key(pp::Browser::Key::Space);
  } else if (k.key == "enter") {
    // Only Ctrl makes a difference here: Enter with Shift or Alt counts as plain Enter.
    browser_.key(ctrl ? pp::Browser::Key::CtrlEnter : pp::Browser::Key::Enter);
  } else if (k.key == "backspace" && !m.any()) {
    browser_.key(pp::Browser::Key::Backspace);
  } else {
    return false;
  }
  // Scrolls only when the highlight moved. A key that leaves it alone, such as a paste that
  // changes nothing, does not pull the list back to it.
  if (browser_.highlight() && browser_.highlight() != before) rows_->scroll_to_item(*browser_.highlight());
  window.refresh();
  return true;
}

// The index must be below the current row count, since at() throws otherwise; the list callback in
// render checks this.
Element PickerView::row(std::size_t index) {
  const pp::Entry& e = browser_.rows().at(index);
  const bool chosen =
      std::find(browser_.chosen().begin(), browser_.chosen().end(), e.path) != browser_.chosen().end();
  // With no highlight the optional is empty and equals no index, so this is false for every row.
  const bool highlighted = browser_.highlight() == index;
  const model::ChromeColors& c = colors_;
  Element r = kelvo_ui::div();
  r.id(kelvo_ui::ElementId("zinto-path", index))
      .role(kelvo_ui::Role::ListItem)
      .aria_label(e.name)
      .aria_selected(chosen)
      .h(px(kPickerRowHeight))
      .w(kelvo_ui::full())
      .flex_row()
      .items_center()
      .gap(8)
      .px_pad(10)
      .rounded(6)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .child(chrome::icon(e.is_dir ? model::Icon::Folder : model::Icon::File, c.muted, 14))
      .child(kelvo_ui::div().flex_1().min_w(px(0)).child(kelvo_ui::text(e.name).truncate()));
  // Chosen takes precedence over highlighted, and the weaker hover tint is given only to rows that
  // are neither.
  if (chosen) {
    r.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text));
    r.child(chrome::icon(model::Icon::Check, c.selection_text, 14));
  } else if (highlighted) {
    r.bg(ui_color(model::over(c.text, 0.08F, c.background)));
  } else {
    kelvo_ui::StyleRefinement hover;
    hover.background = ui_color(model::over(c.text, 0.05F, c.background));
    r.hover(hover);
  }
  r.on_click([this, index, alive = std::weak_ptr<bool>(alive_)](const kelvo_ui::ClickEvent& click,
                                                                 kelvo_ui::EventContext& cx) {
    if (alive.expired() || finished_) return;
    const kelvo_ui::Modifiers& m = click.down.modifiers;
    // The modifiers are those held at the press, not at the release.
    browser_.pick(index, m.secondary() || m.shift);
    cx.window().refresh();
  });
  return r;
}

Element PickerView::render(kelvo_ui::Window& window) {
  const model::ChromeColors& c = colors_;
  // Wraps a button action so that it does nothing once the view is gone or has answered. After the
  // action only the event context is used, not the view.
  auto clicked = [this, alive = std::weak_ptr<bool>(alive_)](std::function<void()> act) {
    return [this, alive, act = std::move(act)](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
      if (alive.expired() || finished_) return;
      act();
      cx.window().refresh();
    };
  };

  Element header = kelvo_ui::div();
  header.flex_row().flex_none().items_center().gap(8).px_pad(12).py_pad(8).style([](kelvo_ui::Style& st) { st.border.bottom = 1; }).border_color(
      ui_color(c.border));
  header.child(kelvo_ui::div()
                   .id("parent")
                   .role(kelvo_ui::Role::Button)
                   .aria_label("Parent folder")
                   .size(px(24))
                   .flex_none()
                   .rounded(6)
                   .items_center()
                   .justify_center()
                   .cursor(kelvo_ui::Cursor::PointingHand)
                   .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
                   .tooltip([c] { return chrome::tooltip("Parent folder  Ctrl+\u2191", c); })
                   .child(chrome::icon(model::Icon::Parent, c.text, 16))
                   .on_click(clicked([this] { browser_.parent(); })));
  header.child(picker_button("home", "Home", c).on_click(clicked([this] {
    // Without a known home folder the button leads to the root.
    browser_.visit(home_ ? *home_ : fs::path("/"));
  })));
  header.child(picker_text("picker-directory", browser_.folder().string()).flex_1().text_color(ui_color(c.muted)));

  Element body = kelvo_ui::div();
  // A zero basis and zero minimum height give the body just the space left by the header and
  // footer, so a long folder scrolls instead of pushing the buttons out.
  body.flex_col().flex_1().basis(px(0)).min_h(px(0)).px_pad(6).py_pad(6);
  const std::size_t count = browser_.rows().size();
  if (count == 0) {
    body.child(picker_text("picker-empty", browser_.empty_text()).p(12).text_color(ui_color(c.muted)));
  } else {
    body.child(kelvo_ui::uniform_list("zinto-paths", rows_, count, kPickerRowHeight,
                                      [this](kelvo_ui::Range range) {
                                        std::vector<Element> out;
                                        // The list calls this after render has returned, when the
                                        // rows may be fewer than the count it was given. The
                                        // second bound keeps row() within range.
                                        for (std::size_t i = range.start; i < range.end && i < browser_.rows().size();
                                             ++i) {
                                          out.push_back(row(i));
                                        }
                                        return out;
                                      })
                   .role(kelvo_ui::Role::List)
                   .aria_label("Folder entries")
                   .flex_1()
                   .min_h(px(0)));
  }

  Element footer = kelvo_ui::div();
  footer.flex_row().flex_none().items_center().gap(8).px_pad(12).py_pad(10).style([](kelvo_ui::Style& st) { st.border.top = 1; }).border_color(
      ui_color(c.border));
  footer.child(picker_text("picker-status", browser_.status())
                   .flex_1()
                   .text_color(ui_color(browser_.error() ? model::Rgba{0.85F, 0.25F, 0.2F, 1} : c.muted)));
  footer.child(picker_button("cancel", "Cancel", c).on_click(clicked([this] { cancel(); })));
  Element ok = picker_button("confirm", browser_.confirm_label(), c);
  if (browser_.can_confirm()) {
    ok.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text)).on_click(clicked([this] { confirm(); }));
  } else {
    ok.opacity(0.45F).aria_description("Unavailable").cursor(kelvo_ui::Cursor::Default);
  }
  footer.child(std::move(ok));

  Element root = kelvo_ui::div();
  root.id("zinto-picker")
      .role(kelvo_ui::Role::Window)
      .aria_label(title(browser_.kind()))
      .size_full()
      .flex_col()
      .text_size(13)
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .track_focus(focus_)
      .on_key_down([this](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        // Handlers are called for more than one dispatch phase; acting in one of them keeps a key
        // from being handled twice.
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        if (key_down(e.keystroke, cx.window())) {
          cx.stop_propagation();
          cx.prevent_default();
        }
      })
      .on_drop_paths([this](const kelvo_ui::ExternalPaths& dropped, kelvo_ui::EventContext& cx) {
        if (finished_) return;
        std::vector<fs::path> paths(dropped.paths.begin(), dropped.paths.end());
        browser_.import(paths);
        cx.window().refresh();
      })
      .child(std::move(header))
      .child(std::move(body))
      .child(std::move(footer));
  (void)window;
  return root;
}

}  // namespace kelvo_desktop::views
