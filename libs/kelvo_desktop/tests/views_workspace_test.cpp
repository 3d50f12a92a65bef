// The window's views on the offscreen platform: where the bar, the tabs,
// the sidebar and the panes land, keys reaching the model and the tab's
// session, and the text assistive technology reads.
#include <QtGui/QAccessible>
#include <QtGui/QAccessibleInterface>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/effort.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/palette.hpp"
#include "kelvo_desktop/model/switcher_choices.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/qt/window_item.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

// fontconfig keeps its configuration until the process ends, by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace kelvo_desktop_test {
namespace {

namespace ui = kelvo_ui;
namespace model = kelvo_desktop::model;
using kelvo_desktop::views::WorkspaceView;

// SetUp calls this before each test body runs, so the Qt application is there before start() makes
// a text system or a window. The reference points at an application that outlives the call.
QGuiApplication& app() { return kelvo_ui::testing::offscreen_app("kelvo_desktop_views_tests"); }

// Builds one keystroke. The key's name and the text it types are separate: a printable key needs
// both, as in key("x", "x"), while key("enter") and the Ctrl chords leave the text empty. The
// arguments run name, text, modifiers, but the Keystroke is filled in the order name, modifiers,
// text.
ui::Keystroke key(std::string name, std::string typed = "", ui::Modifiers mods = {}) {
  return ui::Keystroke{std::move(name), mods, std::move(typed)};
}
// The modifier flags are positional: the first is Control, and the third, used further down, is
// Shift.
ui::Modifiers ctrl() { return {true, false, false, false, false}; }

// One workspace, its view and a window, wired to fakes that record what goes out. Tests change the
// model through ws or send input through window, then read the drawn result, the attacher's log or
// the sink. A change made directly on ws needs refresh() and draw() before the window is read;
// press() and click() draw by themselves when the window asks for it.
class ViewsTest : public ::testing::Test {
 protected:
  // Only the application is set up here. Each test calls start() itself, so it can pick the window
  // size, and the pointers below are null until it does.
  void SetUp() override { app(); }

  // Two projects (alpha, beta) with one saved tab each; beta is active.
  void start(float width = 1080, float height = 720) {
    // Both folders exist before the saved tabs name them. Later tests expect exactly these paths
    // back, in the resume command and in the calls that open a folder elsewhere.
    std::filesystem::create_directories(dir.path() / "alpha");
    std::filesystem::create_directories(dir.path() / "beta");
    SavedSession s;
    SavedTab a = record("a1");
    a.folder = (dir.path() / "alpha").string();
    SavedTab b = record("b1");
    b.folder = (dir.path() / "beta").string();
    s.tabs = {a, b};
    // An index into s.tabs, not a tab id: 1 selects b1. Tests that need the id ask tab_of() or
    // ws->active_tab.
    s.active = 1;
    // The state directory sits two levels down, so its parent, dir/desktop, is also inside the
    // scratch directory; the label store is given that parent. The width goes in here because the
    // workspace decides on the compact layout from the start: a test at 700 px expects ws->compact
    // right after start().
    WorkspaceStart st{target::Local{(dir.path() / "alpha").string()}, dir.path() / "desktop" / "state", {}, width};
    // The session is moved in, so s must not be read after this line. The attacher, the sink and
    // err are the fixture's own members, which the tests inspect afterwards.
    ws = std::make_unique<Workspace>(std::move(st), std::move(s), attacher, sink, err);
    // The actions are positional. Only the first, quitting, is filled, and it counts its calls in
    // quits; a test that needs the others builds a view of its own.
    view = std::make_unique<WorkspaceView>(*ws, kelvo_desktop::views::AppActions{[this] { ++quits; }, {}, {}, {}, {}, {}});
    // The window runs on the executor that carries the fake clock, so animations and delays move
    // only when advance() moves that clock.
    window = std::make_shared<ui::Window>(std::make_shared<ui::qt::QtTextSystem>(), executor);
    window->set_size({width, height});
    // The callback looks up view through the fixture on each render rather than capturing the
    // object, so a test can replace view and the window draws the new one without a new callback.
    window->set_render([this](ui::Window& w) { return view->render(w); });
    // Focus goes to the workspace before the first draw. Without it the keys sent by press() would
    // have no focused view to land on, and the window would have no input handler to take
    // committed text.
    view->focus().focus(*window);
    window->draw();
  }
  // Looks up where an element was drawn. A missing id is recorded as a failure that does not stop
  // the test, and a default Bounds comes back, so follow-up checks may fail too. To check that
  // something is absent, use window->bounds_of_id, since this helper would report the absence as
  // an error.
  ui::Bounds bounds(const ui::ElementId& id) const {
    auto b = window->bounds_of_id(id);
    EXPECT_TRUE(b.has_value()) << id.to_string();
    return b.value_or(ui::Bounds{});
  }
  // Sends the key down only, with no matching key up, and draws just when the window asks for it,
  // so a later bounds() or tree lookup sees the result of the key.
  void press(const ui::Keystroke& k) {
    window->dispatch_key_down({k, false});
    if (window->needs_draw()) window->draw();
  }
  // Clicks the centre of an element as it was last drawn: at x 100 and 40 wide, that is x 120. The
  // pointer moves there first, so hover state is in place before the press. The event goes by
  // position, so whatever covers the centre gets the click.
  void click(const ui::ElementId& id) {
    const ui::Bounds b = bounds(id);
    const ui::Point p{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    if (window->needs_draw()) window->draw();
  }
  // Moves the fake time on. The order matters: due work runs only once the clock has moved, and
  // the refresh comes after that work so the draw shows both the new state and the animations at
  // the new time.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    executor->run_ready();
    window->refresh();
    window->draw();
  }
  // Finds the id of the tab whose saved record names the thread. Tabs without a record are
  // skipped, and 0 means that no tab matched.
  std::uint64_t tab_of(std::string_view thread) const {
    for (const Tab& t : ws->tabs) {
      if (t.saved && t.saved->thread == thread) return t.id;
    }
    return 0;
  }

  // Declared first, so destroyed last: the scratch directory is still there while the window, the
  // view and the workspace are torn down.
  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  // Built from clock, which therefore has to stay declared above it.
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  // Holds a reference to the workspace, so it must stay declared after ws: members are destroyed
  // in reverse order, and the view has to go before what it refers to.
  std::unique_ptr<WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  int quits = 0;
};

TEST_F(ViewsTest, TabBarTopsTheWindowWithOnePillPerProjectInBarOrder) {
  start();
  const ui::Bounds bar = bounds("tab-bar");
  EXPECT_EQ(bar.origin.y, 0);
  EXPECT_EQ(bar.size.width, 1080);
  EXPECT_EQ(bar.size.height, model::kTabBarHeight);
  const ui::Bounds strip = bounds("tabs");
  EXPECT_EQ(strip.size.height, 36);
  // The strip is centred in the 48 px bar: 12 px are left over, 6 above and 6 below.
  EXPECT_FLOAT_EQ(strip.origin.y, (48 - 36) / 2.0F);

  // The tab width the layout model allows at this window width. It serves as the upper bound
  // below, so the view is checked against the model rather than against a copied number.
  const model::BarLayout room = model::bar_layout(1080, 0, false, false, false);
  // Two saved tabs in two folders make two projects. The check is fatal because the next lines
  // index both.
  ASSERT_EQ(ws->projects.size(), 2U);
  const ui::Bounds first = bounds(ui::ElementId("tab", ws->projects[0].id));
  const ui::Bounds second = bounds(ui::ElementId("tab", ws->projects[1].id));
  for (const ui::Bounds& b : {first, second}) {
    EXPECT_EQ(b.size.height, 32);
    EXPECT_FLOAT_EQ(b.origin.y, 8);
    EXPECT_LE(b.size.width, room.tab_width);
    // A tab may shrink below 144 px only when the room itself is smaller. With room for 200 the
    // width must lie between 144 and 200; with room for 100 both bounds meet, and it must be
    // exactly 100.
    EXPECT_GE(b.size.width, std::min(room.tab_width, 144.0F));
  }
  EXPECT_LT(first.origin.x, second.origin.x);
  EXPECT_FLOAT_EQ(second.origin.x, first.origin.x + first.size.width + 2);  // the strip's gap

  // The panes fill the room under the bar; the active tab's conversation is shown.
  const ui::Bounds panes = bounds("panes");
  EXPECT_EQ(panes.origin.y, 48);
  EXPECT_EQ(panes.size.height, 720 - 48);
  EXPECT_EQ(panes.size.width, 1080);
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("conversation", ws->active_tab)).has_value());
  // Only the active project has its close button.
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("close-tab", ws->projects[1].id)).has_value());
  // Asked of the window directly, because bounds() would count the missing button as a failure.
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("close-tab", ws->projects[0].id)).has_value());
}

TEST_F(ViewsTest, SidebarSlidesInDockedAndListsThreadRowsOfThirtyPixels) {
  start();
  // The model opens at once, while the drawn dock still has to slide. That is why sidebar_open is
  // checked before any time passes and the width only after advance().
  press(key("b", "", ctrl()));
  EXPECT_TRUE(ws->sidebar_open);
  // Halfway through the 160 ms slide the dock has the eased width.
  const float full = model::sidebar_width(1080);
  advance(std::chrono::milliseconds(80));
  const float eased = 1 - 0.125F;  // 1 - (1 - 0.5)^3
  EXPECT_NEAR(bounds("thread-dock").size.width, eased * full, 0.5);
  // The pane inside the dock already has its full width at half time. Only the dock around it
  // grows, so the rows are not laid out anew at each step of the slide.
  EXPECT_FLOAT_EQ(bounds("thread-pane").size.width, full);
  // 80 + 100 = 180 ms, past the 160 ms of the slide, so the width must now be exact instead of
  // near.
  advance(std::chrono::milliseconds(100));
  EXPECT_FLOAT_EQ(bounds("thread-dock").size.width, full);
  const ui::Bounds panes = bounds("panes");
  EXPECT_FLOAT_EQ(panes.origin.x, full);
  EXPECT_FLOAT_EQ(panes.size.width, 1080 - full);

  // A history result holds either a list of threads or an error text. This one is a list, and the
  // second title is nothing but spaces, to check the name that stands in for a blank title.
  ws->apply_history(ws->active_tab, Workspace::HistoryValue(std::variant<HistoryList, std::string>(
                                         std::make_shared<const std::vector<HistoryThread>>(std::vector<HistoryThread>{
                                             {"h1", "Older work", "kelvo", 0, false, ThreadAttention::Nothing},
                                             {"h2", "   ", "kelvo", 0, false, ThreadAttention::Question}}))));
  window->refresh();
  window->draw();
  const auto rows = ws->rows(*ws->active_project());
  ASSERT_GE(rows.size(), 4U);  // "Threads", the tab, "Recent", two history threads
  float last_bottom = -1;
  // The number in a row's element id is its position in rows, headers included. The loop therefore
  // skips headers without renumbering: if row 0 is a header, the first thread element is number 1.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::holds_alternative<row::Header>(rows[i])) continue;
    const ui::Bounds r = bounds(ui::ElementId("thread", i));
    EXPECT_EQ(r.size.height, model::kRowHeight);
    EXPECT_FLOAT_EQ(r.size.width, full - 1 - 16);  // the pane's border and padding
    // Each row starts at or below the end of the one before it. The start value of -1 lets the
    // first row pass, and the 0.01 allows for rounding.
    EXPECT_GT(r.origin.y, last_bottom - 0.01F);
    last_bottom = r.origin.y + r.size.height;
  }
  const ui::AccessNode* untitled = window->accessibility_tree().find_by_name("Untitled thread");
  ASSERT_NE(untitled, nullptr);
  EXPECT_EQ(untitled->info.role, ui::Role::Button);

  // Clicking a history thread opens it in a tab of its own.
  const std::size_t before = attacher.requests.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A history row carries an index into the project's history, not the thread itself, so the
    // thread id is read through the project before the right row is clicked.
    if (const auto* h = std::get_if<row::History>(&rows[i]); h && ws->active_project()->history[h->index].id == "h1") {
      click(ui::ElementId("thread", i));
    }
  }
  // Exactly one new attachment may follow the click. The count is checked first and is fatal,
  // since the lines below read the last request.
  ASSERT_EQ(attacher.requests.size(), before + 1);
  ASSERT_TRUE(attacher.requests.back().saved.has_value());
  EXPECT_EQ(attacher.requests.back().saved->thread, "h1");
}

TEST_F(ViewsTest, NarrowWindowShowsTheSidebarOverABackdropThatSwallowsKeys) {
  start(700, 600);
  EXPECT_TRUE(ws->compact);
  press(key("b", "", ctrl()));
  ASSERT_TRUE(ws->sidebar_open);
  // The overlay and the docked sidebar are different elements. At this width the backdrop must be
  // there and the dock must not, even though the same sidebar_open flag drives both.
  EXPECT_TRUE(window->bounds_of_id("dismiss-threads").has_value());
  EXPECT_FALSE(window->bounds_of_id("thread-dock").has_value());
  EXPECT_EQ(bounds("panes").size.width, 700);  // the overlay takes no room
  const std::uint64_t active = ws->active_tab;
  // The log is compared by length, so the check holds whatever the session was sent before the
  // overlay opened.
  const std::size_t sent = attacher.log(active).inputs.size();
  press(key("pagedown"));
  EXPECT_EQ(attacher.log(active).inputs.size(), sent);
  click("dismiss-threads");
  EXPECT_FALSE(ws->sidebar_open);
}

TEST_F(ViewsTest, KeysReachTheShortcutsTheSessionAndTheProgram) {
  start();
  const std::uint64_t b = tab_of("b1");
  ASSERT_EQ(ws->active_tab, b);
  // Gives the tab a view to show. This goes straight into the model, not through a window event,
  // so the refresh and draw that follow are needed before keys are sent.
  ws->apply_view(b, view_of("b1"));
  window->refresh();
  window->draw();

  // A keystroke with a test on the one input it should cause. A predicate is used rather than an
  // expected value because the cases look at different kinds of input.
  struct Case {
    ui::Keystroke stroke;
    std::function<bool(const TabInput&)> sent;
  };
  // A typed character is typing in the composer, named as its edit.
  auto is_char = [](std::string c) {
    // The text is captured by copy: the returned lambda is stored in the table and runs long after
    // the parameter is gone.
    return [c](const TabInput& in) {
      const auto* e = std::get_if<tab_input::EditText>(&in);
      return e && e->edit == kelvo_term::TextEdit::typed(c);
    };
  };
  const Case cases[] = {
      {key("x", "x"), is_char("x")},
      {key("\u00e9", "\u00e9"), is_char("\u00e9")},
      // Return over the composer is the session's Send, named rather than pressed.
      {key("enter"), [](const TabInput& in) { return std::holds_alternative<tab_input::Send>(in); }},
      {key("r", "", ctrl()),
       [](const TabInput& in) {
         // Ctrl+R is none of the window's shortcuts, so it goes through as a terminal key, with
         // its letter and the Control flag kept apart.
         const auto* k = std::get_if<tab_input::Key>(&in);
         return k && k->key.code == TermCode::Char && k->key.ch == U'r' && k->key.mods.control;
       }},
  };
  for (const Case& c : cases) {
    const std::size_t n = attacher.log(b).inputs.size();
    press(c.stroke);
    // One press must add one input, no more and no less. The check is fatal because the next line
    // reads the last entry, which would otherwise belong to an earlier key.
    ASSERT_EQ(attacher.log(b).inputs.size(), n + 1) << c.stroke.key;
    EXPECT_TRUE(c.sent(attacher.log(b).inputs.back())) << c.stroke.key;
  }
  // Ctrl+C with nothing selected is only ever a copy, and Escape over the
  // idle composer has nothing to close: the session sees neither.
  for (const auto& stroke : {key("c", "", ctrl()), key("escape")}) {
    const std::size_t n = attacher.log(b).inputs.size();
    press(stroke);
    EXPECT_EQ(attacher.log(b).inputs.size(), n) << stroke.key;
  }

  // Ctrl+1 activates the first project and saves the selection.
  press(key("1", "", ctrl()));
  EXPECT_EQ(ws->active_tab, tab_of("a1"));
  ASSERT_FALSE(sink.saved.empty());
  // The saved selection is an index into the tabs, so the first tab is 0 although the shortcut
  // that picked it is Ctrl+1.
  EXPECT_EQ(sink.saved.back().active, 0U);
  EXPECT_EQ(ws->active_project()->id, ws->projects[0].id);
  // The badge shows the shortcut numbers while Control is held.
  window->dispatch_modifiers_changed({ctrl()});
  // Changing modifiers goes through neither press() nor click(), so the draw has to be asked for
  // here before the tree is read.
  window->draw();
  EXPECT_NE(window->accessibility_tree().find_by_name("2"), nullptr);

  press(key("q", "", ctrl()));
  EXPECT_EQ(quits, 1);
}

// Typing and the editing keys over the composer, a panel's field or the
// palette reach the session as edits of that field: none as a terminal key.
TEST_F(ViewsTest, TypingAndEditingKeysReachTheSessionsFieldAsEditsNotKeys) {
  using Kind = kelvo_term::TextEdit::Kind;
  using kelvo_term::TextEdit;
  start();
  const std::uint64_t b = ws->active_tab;
  // A panel with a text field. The same four keys are sent once with the plain composer and once
  // with this panel, and the same edits must come out.
  Panel question;
  question.title = "Question";
  question.input = PanelInput{"Answer", ""};
  const SharedTabView views[] = {
      view_of("b1"),
      with(view_of("b1"), [&](TabView& v) { v.panel = question; }),
  };
  const ui::Modifiers shift{false, false, true, false, false};
  for (const SharedTabView& view : views) {
    ws->apply_view(b, view);
    window->refresh();
    window->draw();
    // The expected lists below are compared whole, so what earlier rounds sent has to be cleared
    // first.
    attacher.log(b).inputs.clear();
    press(key("h", "h"));
    press(key("backspace"));
    // Shift+Left is the same movement as Left with the flag set that extends the selection;
    // Ctrl+Backspace on the next line becomes an edit of its own kind, deleting a word instead of
    // a character.
    press(key("left", "", shift));
    press(key("backspace", "", ctrl()));
    EXPECT_EQ(attacher.log(b).inputs,
              (std::vector<TabInput>{tab_input::EditText{TextEdit::typed("h")},
                                     tab_input::EditText{TextEdit::of(Kind::DeleteBack)},
                                     tab_input::EditText{TextEdit::of(Kind::MoveLeft, true)},
                                     tab_input::EditText{TextEdit::of(Kind::DeleteWordBack)}}));
  }
  // The palette is open and also takes the keys. Both fields are set, since the view carries them
  // separately.
  ws->apply_view(b, with(view_of("b1"), [](TabView& v) {
                   v.palette = kelvo_desktop::model::palette::View{};
                   v.palette_takes_keys = true;
                 }));
  window->refresh();
  window->draw();
  attacher.log(b).inputs.clear();
  press(key("m", "m"));
  press(key("backspace"));
  EXPECT_EQ(attacher.log(b).inputs, (std::vector<TabInput>{tab_input::EditText{TextEdit::typed("m")},
                                                           tab_input::EditText{TextEdit::of(Kind::DeleteBack)}}));
}

TEST_F(ViewsTest, CommittedTextBecomesTypingOrOnePasteWithoutControlCharacters) {
  start();
  const std::uint64_t b = ws->active_tab;
  ws->apply_view(b, view_of("b1"));
  window->refresh();
  window->draw();
  // The path for text that arrives without a key event, such as from an input method. The handler
  // is fetched once, after the draw, and used for all cases.
  ui::InputHandler* input = window->input_handler();
  ASSERT_NE(input, nullptr);  // the focused workspace takes the platform's text
  struct Case {
    std::string committed;
    std::vector<TabInput> sent;
  };
  // One typing edit per character.
  auto ch = [](std::string c) { return TabInput(tab_input::EditText{kelvo_term::TextEdit::typed(std::move(c))}); };
  // The text is split by character, not by byte: "a" and an emoji give two edits. Control
  // characters are dropped one at a time, so "x", escape, U+0085, "y" leaves x and y, and a lone
  // bell sends nothing. A line break turns the whole text into one paste, so the newline is not
  // taken for Return.
  const Case cases[] = {
      {"\u00e9", {ch("\u00e9")}},
      {"a\U0001F600", {ch("a"), ch("\U0001F600")}},
      {"x\x1b\u0085y", {ch("x"), ch("y")}},
      {"one\ntwo", {tab_input::Paste{"one\ntwo"}}},
      {"\x07", {}},
  };
  for (const Case& c : cases) {
    attacher.log(b).inputs.clear();
    input->replace_text_in_range(std::nullopt, c.committed);
    EXPECT_EQ(attacher.log(b).inputs, c.sent) << c.committed;
  }
  // A composition sends nothing until it is committed.
  attacher.log(b).inputs.clear();
  // The composed text is "e" followed by a combining accent, two code points. While it is marked
  // the session hears nothing; unmarking commits it, and two edits go out, as the characters are
  // not merged into one.
  input->replace_and_mark_text_in_range(std::nullopt, "e\u0301", std::nullopt);
  EXPECT_TRUE(attacher.log(b).inputs.empty());
  EXPECT_TRUE(input->marked_text_range().has_value());
  input->unmark_text();
  EXPECT_EQ(attacher.log(b).inputs, (std::vector<TabInput>{ch("e"), ch("\u0301")}));
}

TEST_F(ViewsTest, FoldersDroppedOnTheBarOpenAsProjectsAndFilesAreIgnored) {
  start();
  std::filesystem::create_directories(dir.path() / "gamma");
  { std::ofstream(dir.path() / "notes.txt") << "x"; }
  const ui::Bounds bar = bounds("tab-bar");
  // The plain file comes first in the list, so passing over it must not stop the folder behind it
  // from opening. The drop point, 300 px from the right end and 20 px down, lies inside the 48 px
  // bar.
  window->dispatch_file_drop({{(dir.path() / "notes.txt").string(), (dir.path() / "gamma").string()}},
                             {bar.origin.x + bar.size.width - 300, 20});
  window->draw();
  ASSERT_EQ(ws->projects.size(), 3U);
  EXPECT_EQ(target_label(ws->projects[2].target), "gamma");
  // The dropped folder is appended as the third project and also becomes the active one.
  EXPECT_EQ(ws->active_project()->id, ws->projects[2].id);
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("tab", ws->projects[2].id)).has_value());
}

TEST_F(ViewsTest, FailedAttachmentShowsTheErrorAndReconnectStartsAgain) {
  start();
  const std::uint64_t b = ws->active_tab;
  // Ends the attachment with an error text, as a failed connection would. The tab stays, and its
  // place shows the message and the button.
  ws->attachment_ended(b, std::string("the daemon is not available"));
  window->refresh();
  window->draw();
  const ui::AccessNode& tree = window->accessibility_tree();
  const std::string all = tree.all_text();
  EXPECT_NE(all.find("Connection failed"), std::string::npos);
  EXPECT_NE(all.find("the daemon is not available"), std::string::npos);
  const ui::AccessNode* reconnect = tree.find_by_name("Reconnect");
  ASSERT_NE(reconnect, nullptr);
  EXPECT_EQ(reconnect->info.role, ui::Role::Button);

  const std::size_t before = attacher.requests.size();
  // The button's id carries the id of the failed tab. Reconnecting does not revive that tab: a new
  // one is requested for the same thread, b1, the old id no longer finds anything, and the new tab
  // is the active one. Code that keeps a tab id across a reconnect would hold a dead one.
  click(ui::ElementId("reconnect", b));
  ASSERT_EQ(attacher.requests.size(), before + 1);
  EXPECT_EQ(attacher.requests.back().saved->thread, "b1");
  EXPECT_EQ(ws->tab(b), nullptr);
  EXPECT_EQ(ws->active_tab, attacher.requests.back().tab);
}

TEST_F(ViewsTest, AssistiveTechnologyReadsTheTabsAndTheConversationThroughQt) {
  start();
  ws->apply_view(ws->active_tab, with(view_of("b1"), [](TabView& v) {
                   v.title = "Fix the parser";
                   v.composer = "half a thought";
                 }));
  // Installed before the query below, which relies on Qt finding an accessible interface for the
  // window item.
  ui::qt::install_accessibility();
  QQuickWindow quick;
  quick.resize(1080, 720);
  // The item shows the fixture's own ui::Window inside a real Quick window, so what Qt reads is
  // the same tree the other tests inspect directly.
  auto* item = new ui::qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(1080, 720));
  quick.show();
  window->refresh();
  window->draw();

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(item);
  ASSERT_NE(root, nullptr);
  std::vector<std::pair<QAccessible::Role, QString>> seen;
  // Flattens Qt's tree into pairs of role and name, parents before children. It is a std::function
  // because a lambda held in auto could not call itself by name. The checks then ask only that a
  // pair exists, not where it sits.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    seen.emplace_back(node->role(), node->text(QAccessible::Name));
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
  };
  walk(root);
  auto has = [&](QAccessible::Role role, const QString& name) {
    return std::find(seen.begin(), seen.end(), std::make_pair(role, name)) != seen.end();
  };
  EXPECT_TRUE(has(QAccessible::PageTabList, "Projects"));
  EXPECT_TRUE(has(QAccessible::PageTab, "alpha"));
  EXPECT_TRUE(has(QAccessible::PageTab, "beta"));
  EXPECT_TRUE(has(QAccessible::StaticText, "Fix the parser"));
  EXPECT_TRUE(has(QAccessible::StaticText, "half a thought"));
  EXPECT_TRUE(has(QAccessible::Button, "Threads"));
  // Deleted while quick is still alive; a Quick item takes itself out of its parent when it goes,
  // so quick does not meet it again on its own way out.
  delete item;
}

// A session's panel: a menu takes the transcript's place and its text box
// takes typed text for the session; a confirmation covers the conversation
// and takes none (its letters are its shortcuts, naming it). Each click
// names the panel it was made on.
TEST_F(ViewsTest, ASessionsPanelReplacesOrCoversTheTranscriptAndClicksReachItsTab) {
  start();
  const std::uint64_t b = ws->active_tab;
  Panel menu;
  menu.title = "Models";
  // The flag says whether an option can be chosen. The heading is false, so clicking it sends
  // nothing, yet it still counts in the numbering.
  menu.options = {{"Heading", false}, {"fake-model", true}};
  menu.input = PanelInput{"Filter settings", ""};
  ws->apply_view(b, with(view_of("b1"), [&](TabView& v) { v.panel = menu; }));
  window->refresh();
  window->draw();
  EXPECT_TRUE(window->bounds_of_id("panel-title").has_value());
  EXPECT_FALSE(window->bounds_of_id("confirmation").has_value());
  attacher.log(b).inputs.clear();
  press(key("f", "f"));
  click(ui::ElementId("option", 0));  // a heading: nothing
  click(ui::ElementId("option", 1));
  // The typed letter is an edit of the panel's field and the click names the option. The index is
  // 1 because the heading is 0, and the request is empty because this menu carries none.
  EXPECT_EQ(attacher.log(b).inputs,
            (std::vector<TabInput>{tab_input::EditText{kelvo_term::TextEdit::typed("f")},
                                   tab_input::PanelOption{"Models", "fake-model", std::nullopt, 1}}));

  Panel approval;
  approval.title = "Run `write_file`?";
  approval.options = {{"Approve", true}, {"Deny", true}};
  approval.request = "ap-1";
  // This flag picks the form: with it the panel is drawn as a confirmation over the conversation,
  // without it as a menu with a title. The two element ids checked below exclude each other.
  approval.confirm = true;
  ws->apply_view(b, with(view_of("b1"), [&](TabView& v) { v.panel = approval; }));
  window->refresh();
  window->draw();
  EXPECT_TRUE(window->bounds_of_id("confirmation").has_value());
  EXPECT_FALSE(window->bounds_of_id("panel-title").has_value());
  attacher.log(b).inputs.clear();
  // The same kind of key that was an edit in the menu is a panel key here. It carries the panel's
  // title and its request id, so the answer stays tied to the question it was given to.
  press(key("y", "y"));
  click(ui::ElementId("option", 0));
  TerminalKey y;
  y.code = TermCode::Char;
  y.ch = U'y';
  EXPECT_EQ(attacher.log(b).inputs,
            (std::vector<TabInput>{tab_input::PanelKey{"Run `write_file`?", "ap-1", y},
                                   tab_input::PanelOption{"Run `write_file`?", "Approve", "ap-1", 0}}));
}

// A thread row's menu by a secondary press: the commands its backend
// offers, the Copy submenu copying the resume command, the swatch row
// reached by the arrows with its caption, and a swatch that labels the
// thread.
TEST_F(ViewsTest, AThreadMenuCopiesTheResumeCommandAndLabelsTheThread) {
  start();
  auto clipboard = std::make_shared<ui::MemoryClipboard>();
  // The clipboard is replaced by one in memory, so the test can read what was copied and leaves
  // the desktop's own alone.
  window->set_clipboard(clipboard);
  press(key("b", "", ctrl()));
  // 200 ms is more than the 160 ms slide, so the rows stand at their final place before a position
  // is taken from them.
  advance(std::chrono::milliseconds(200));
  const auto rows = ws->rows(*ws->active_project());
  std::optional<std::size_t> row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The thread's row is found by its kind, since its number depends on the headers above it.
    // Beta has one tab, so there is one such row.
    if (std::holds_alternative<row::Tab>(rows[i])) row = i;
  }
  ASSERT_TRUE(row);
  // Right-clicks near the left edge of an element, 10 px in and halfway down, after moving the
  // pointer there.
  auto rclick = [&](const ui::ElementId& id) {
    const ui::Bounds b = bounds(id);
    const ui::Point p{b.origin.x + 10, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Right, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Right, p, {}, 1});
    if (window->needs_draw()) window->draw();
  };
  // The menu's entries in drawing order, which is also the order of their element numbers. A
  // closed menu gives an empty list, so names().empty() doubles as the check that it closed.
  auto names = [&] {
    std::vector<std::string> out;
    const ui::AccessNode* menu = window->accessibility_tree().find_by_name("Thread menu");
    if (!menu) return out;
    std::function<void(const ui::AccessNode&)> walk = [&](const ui::AccessNode& n) {
      if (n.info.role == ui::Role::MenuItem) out.push_back(n.info.name);
      for (const auto& c : n.children) walk(c);
    };
    walk(*menu);
    return out;
  };
  // Reads the line under the swatches. Node ids are longer than the element's own id, so only the
  // ending is compared; a closed menu or one without swatches gives an empty text.
  auto caption = [&] {
    const ui::AccessNode* menu = window->accessibility_tree().find_by_name("Thread menu");
    std::string text;
    std::function<void(const ui::AccessNode&)> walk = [&](const ui::AccessNode& n) {
      if (n.id.ends_with("label-caption")) text = n.info.name;
      for (const auto& c : n.children) walk(c);
    };
    if (menu) walk(*menu);
    return text;
  };

  rclick(ui::ElementId("thread", *row));
  EXPECT_EQ(names(), (std::vector<std::string>{"Rename", "Pin", "Fork", "Copy", "Archive", "Delete",
                                               "Move to project", "Remove from beta", "Open in"}));
  EXPECT_EQ(caption(), "Label");
  // Up from the first command is the swatch row, at Red; left wraps to clear.
  press(key("up"));
  EXPECT_EQ(caption(), "Add \u201CRed\u201D");
  press(key("left"));
  EXPECT_EQ(caption(), "Clear label");
  // The first Right goes from clear back to Red, the second on to Orange: clear and Red are
  // neighbours in the ring.
  press(key("right"));
  press(key("right"));
  EXPECT_EQ(caption(), "Add \u201COrange\u201D");

  // Copy › Copy resume command puts the shell line on the clipboard.
  click(ui::ElementId("thread-menu-item", 3));
  EXPECT_EQ(names(), (std::vector<std::string>{"Back", "Copy title", "Copy thread ID", "Copy resume command"}));
  EXPECT_EQ(window->accessibility_tree().find_by_name("Clear label"), nullptr);  // no swatches in a submenu
  click(ui::ElementId("thread-menu-item", 3));
  EXPECT_TRUE(names().empty());
  ASSERT_TRUE(clipboard->read());
  // The folder is put in single quotes, as are the backend and the thread, so the line can be
  // pasted into a shell from any directory. The thread is the one whose row was clicked.
  EXPECT_EQ(clipboard->read()->text(),
            "cd -- '" + (dir.path() / "beta").string() + "' && kelvo --backend 'kelvo' resume 'b1'");

  // A swatch click labels the thread and closes the menu.
  rclick(ui::ElementId("thread", *row));
  click(ui::ElementId("label-swatch", 4));
  EXPECT_TRUE(names().empty());
  const model::Project& beta = *ws->active_project();
  // The label is stored under the project's target together with the thread's key, which pairs the
  // backend with the thread id. A project's own label uses the same store without a thread.
  EXPECT_EQ(ws->labels.color(beta.target, ThreadKey{"kelvo", "b1"}), model::Label::Blue);
  rclick(ui::ElementId("thread", *row));
  // With a label set, the resting caption names it instead of the plain "Label" seen before.
  EXPECT_EQ(caption(), "Blue label");
  press(key("escape"));
  EXPECT_TRUE(names().empty());
}

// The project tab menu ends with the same swatch row: up from the first
// entry reaches it, Enter on a swatch labels the project.
TEST_F(ViewsTest, TheProjectTabMenuLabelsItsProjectFromItsSwatchRow) {
  start();
  // Alpha is not the active project, so this also shows that the menu acts on the tab it was
  // opened on and not on the selection.
  const std::uint64_t alpha = ws->projects[0].id;
  const ui::Bounds tab = bounds(ui::ElementId("tab", alpha));
  const ui::Point p{tab.origin.x + 20, tab.origin.y + tab.size.height / 2};
  window->dispatch_mouse_move({p, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Right, p, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Right, p, {}, 1});
  if (window->needs_draw()) window->draw();
  ASSERT_NE(window->accessibility_tree().find_by_name("Project tab menu"), nullptr);
  ASSERT_NE(window->accessibility_tree().find_by_name("Gray label"), nullptr);
  press(key("up"));     // the swatch row, at Red
  press(key("right"));  // Orange
  EXPECT_NE(window->accessibility_tree().find_by_name("Add \u201COrange\u201D"), nullptr);
  press(key("enter"));
  EXPECT_EQ(window->accessibility_tree().find_by_name("Project tab menu"), nullptr);
  // No thread key: this is the label of the project itself.
  EXPECT_EQ(ws->labels.color(ws->projects[0].target, std::nullopt), model::Label::Orange);
}

// With more projects than fit, the strip scrolls: the selected project's tab
// is always inside the strip, whichever way the selection moved.
TEST_F(ViewsTest, TheProjectStripScrollsToKeepTheSelectedProjectInView) {
  start();
  // 18 projects on top of the two from start() make 20, far more than a 1080 px bar can hold at
  // their smallest width.
  for (int i = 0; i < 18; ++i) {
    const std::filesystem::path folder = dir.path() / ("project-" + std::to_string(i));
    std::filesystem::create_directories(folder);
    ws->open_project(target::Local{folder.string()});
  }
  ASSERT_EQ(ws->projects.size(), 20U);
  // Scrolling to the selected tab can ask for another draw, so it draws again while the window
  // wants it. The limit of three keeps a window that goes on asking from hanging the test.
  auto settle = [&] {
    for (int i = 0; i < 3 && window->needs_draw(); ++i) window->draw();
  };
  // The whole tab must lie inside the strip, both edges, with half a pixel allowed for rounding
  // while scrolling.
  auto in_view = [&](std::uint64_t project) {
    const ui::Bounds strip = bounds("tabs");
    const ui::Bounds tab = bounds(ui::ElementId("tab", project));
    return tab.origin.x >= strip.origin.x - 0.5F &&
           tab.origin.x + tab.size.width <= strip.origin.x + strip.size.width + 0.5F;
  };
  // The picks move in both directions: to the far end, back to the start, forward to the middle
  // and on to the end again.
  for (std::size_t pick : {std::size_t{19}, std::size_t{0}, std::size_t{12}, std::size_t{19}}) {
    ws->activate_project(ws->projects[pick].id);
    window->refresh();
    settle();
    EXPECT_TRUE(in_view(ws->projects[pick].id)) << pick;
  }
  // The strip stays inside the bar: what does not fit scrolls, nothing spills.
  const ui::Bounds strip = bounds("tabs");
  EXPECT_LE(strip.origin.x + strip.size.width, 1080);
  // The last pick was project 19, so the first one must be scrolled out. This shows that the strip
  // really scrolls and does not squeeze all the tabs in.
  EXPECT_FALSE(in_view(ws->projects[0].id));
}

// The thread menu's Rename and Delete open the thread dialog on the
// switcher's backdrop; what it confirms reaches the thread's session.
TEST_F(ViewsTest, TheThreadDialogRenamesAndDeletesThroughTheThreadsSession) {
  start();
  const std::uint64_t tab = tab_of("b1");
  ws->apply_view(tab, view_of("b1"));
  press(key("b", "", ctrl()));
  advance(std::chrono::milliseconds(200));
  const auto rows = ws->rows(*ws->active_project());
  std::optional<std::size_t> row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::holds_alternative<row::Tab>(rows[i])) row = i;
  }
  ASSERT_TRUE(row);
  auto open_menu = [&] {
    const ui::Bounds b = bounds(ui::ElementId("thread", *row));
    const ui::Point p{b.origin.x + 10, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Right, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Right, p, {}, 1});
    if (window->needs_draw()) window->draw();
  };
  auto shown = [&](const char* name) { return window->accessibility_tree().find_by_name(name) != nullptr; };
  // What the tab's session was asked to do, each entry paired with the callback for its outcome.
  // It is a reference, so it grows as the dialog confirms.
  auto& requests = attacher.log(tab).requests;

  // R in the menu: the title is selected, the first letter replaces it.
  open_menu();
  press(key("r", "r"));
  ASSERT_TRUE(shown("Rename thread"));
  EXPECT_FLOAT_EQ(bounds("thread-dialog").size.width, 392);
  EXPECT_FLOAT_EQ(bounds("thread-dialog-field").size.height, 34);
  const ui::AccessNode* field = window->accessibility_tree().find_by_name("Thread name");
  ASSERT_NE(field, nullptr);
  // Kept for later: the delete dialog is expected to name the thread by this title.
  const std::string old_title = field->info.description;
  EXPECT_FALSE(old_title.empty());
  // One caret, the field's, once typing has replaced the selected title
  // (none in the composer behind the dialog); none while a button has the keys.
  auto carets = [this] {
    int n = 0;
    for (const auto& p : window->scene().primitives) {
      const auto* q = std::get_if<ui::QuadPrimitive>(&p);
      n += q && q->bounds.size.width == 1.5F && q->bounds.size.height >= 12 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(carets(), 0) << "the old title is selected";
  // The result is "New" and not the old title with letters added, which shows that the title was
  // selected when the dialog opened.
  for (const char* c : {"N", "e", "w"}) press(key(c, c));
  EXPECT_EQ(window->accessibility_tree().find_by_name("Thread name")->info.description, "New");
  EXPECT_EQ(carets(), 1);
  // From a button a click on the field brings the focus back to it.
  press(key("tab"));
  EXPECT_EQ(carets(), 0);
  press(key("x", "x"));
  click("thread-dialog-field");
  press(key("!", "!"));
  EXPECT_EQ(window->accessibility_tree().find_by_name("Thread name")->info.description, "New!");
  EXPECT_EQ(carets(), 1);
  click("Save");
  EXPECT_FALSE(shown("Rename thread"));
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(std::get<thread_op::Rename>(requests[0].first.operation).name, "New!");
  EXPECT_EQ(requests[0].first.thread, "b1");
  // The fake session only records requests, so the test answers for it by calling the stored
  // callback with the outcome.
  requests[0].second(model::thread_outcome::Renamed{"New!"});

  // Delete names the thread that goes, by its title, not its project.
  // Enter at once cancels (the focus starts on Cancel); Right and Enter
  // deletes.
  open_menu();
  // Entry 5 is Delete, after Rename, Pin, Fork, Copy and Archive.
  click(ui::ElementId("thread-menu-item", 5));
  ASSERT_TRUE(shown("Delete thread?"));
  // Searches depth first for the node that shows the thread's title and gives null when there is
  // none. The cast is needed because all returns of the lambda must have the same type.
  std::function<const ui::AccessNode*(const ui::AccessNode&)> target = [&](const ui::AccessNode& n) {
    if (n.id.ends_with("thread-dialog-target")) return &n;
    for (const ui::AccessNode& c : n.children) {
      if (const ui::AccessNode* hit = target(c)) return hit;
    }
    return static_cast<const ui::AccessNode*>(nullptr);
  };
  const ui::AccessNode* named = target(window->accessibility_tree());
  ASSERT_NE(named, nullptr);
  // This title was read before the rename, and no view with another title has been applied to the
  // tab since.
  EXPECT_EQ(named->info.name, old_title);
  EXPECT_NE(named->info.name, "beta");
  EXPECT_FLOAT_EQ(bounds("thread-dialog").size.width, 392);
  // At most 360 px, so a long title stays inside the 392 px card.
  EXPECT_LE(bounds("thread-dialog-target").size.width, 392 - 32);
  EXPECT_TRUE(shown("This permanently deletes the conversation and its unsent draft. Project files are untouched."));
  press(key("enter"));
  EXPECT_FALSE(shown("Delete thread?"));
  // Still one request, the earlier rename: cancelling sends nothing to the session.
  EXPECT_EQ(requests.size(), 1U);
  open_menu();
  click(ui::ElementId("thread-menu-item", 5));
  press(key("right"));
  press(key("enter"));
  EXPECT_FALSE(shown("Delete thread?"));
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<thread_op::Delete>(requests[1].first.operation));
}

// A failed thread action is a modal warning with the failure as detail: it
// takes every key until OK, Enter or Escape closes it; a second one waits.
TEST_F(ViewsTest, AFailedThreadActionShowsAModalWarningUntilOk) {
  start();
  const std::uint64_t tab = tab_of("b1");
  ws->apply_view(tab, view_of("b1"));
  auto shown = [&](const char* name) { return window->accessibility_tree().find_by_name(name) != nullptr; };
  // A baseline for the session's inputs. It must stand still while the warning is up and rise once
  // both are closed.
  const std::size_t keys_before = attacher.log(tab).inputs.size();

  // Two failures in a row. Both share the same heading, so the checks tell them apart by their
  // detail text.
  ws->action_error("store offline");
  ws->action_error("still offline");
  if (window->needs_draw()) window->draw();
  ASSERT_TRUE(shown("Could not update thread"));
  EXPECT_TRUE(shown("store offline"));
  // The failure goes to the dialog and is not written to the error stream as well.
  EXPECT_TRUE(err.str().empty()) << err.str();
  press(key("x", "x"));
  press(key("k", "", ctrl()));
  EXPECT_EQ(attacher.log(tab).inputs.size(), keys_before);
  EXPECT_FALSE(ws->switcher_open);
  // A press beside the card closes nothing.
  window->dispatch_mouse_down({ui::MouseButton::Left, ui::Point{5, 5}, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, ui::Point{5, 5}, {}, 1});
  if (window->needs_draw()) window->draw();
  EXPECT_TRUE(shown("store offline"));

  // Closing the first warning brings up the one that waited; the heading goes only when the second
  // is closed too.
  press(key("enter"));
  EXPECT_FALSE(shown("store offline"));
  EXPECT_TRUE(shown("still offline"));
  click("warning-ok");
  EXPECT_FALSE(shown("Could not update thread"));
  press(key("x", "x"));
  EXPECT_GT(attacher.log(tab).inputs.size(), keys_before);
}

// The chrome takes its colours from the active tab's theme, read through
// the catalog once per theme change.
TEST_F(ViewsTest, TheChromeColoursFollowTheActiveTabsTheme) {
  // A catalog that knows one theme, "night", and counts how often a theme's colours are asked for.
  // Other ids give nothing, which stands for a theme that cannot be loaded.
  struct Catalog final : model::themes::Catalog {
    std::vector<model::themes::Listed> list(const std::optional<std::filesystem::path>&) override { return {}; }
    std::optional<std::string> save(const std::optional<std::filesystem::path>&, const std::string&) override {
      return std::nullopt;
    }
    std::optional<model::ThemeSlots> slots(const std::optional<std::filesystem::path>&, const std::string& id) override {
      ++reads;
      if (id != "night") return std::nullopt;
      model::ThemeSlots s;
      s.theme_id = id;
      s.background = model::term_color::Rgb{0x102030};
      s.text = model::term_color::Rgb{0xF0E0D0};
      return s;
    }
    int reads = 0;
  };
  start();
  auto catalog = std::make_shared<Catalog>();
  view->set_theme_catalog(catalog);
  // The colours with no theme at all, to compare with before a theme is applied and after one
  // fails or is the default.
  const model::ChromeColors plain = model::chrome_colors(std::nullopt);
  window->refresh();
  window->draw();
  EXPECT_EQ(view->colors(), plain);
  const std::uint64_t tab = tab_of("b1");
  ws->apply_view(tab, with(view_of("b1"), [](TabView& v) { v.theme_name = "night"; }));
  window->refresh();
  window->draw();
  // A second refresh and draw with the theme unchanged. The count must still be 1 afterwards, so
  // the colours are kept between frames instead of being read on each one.
  window->refresh();
  window->draw();
  EXPECT_EQ(model::to_hex(view->colors().background), 0x102030U);
  EXPECT_EQ(model::to_hex(view->colors().text), 0xF0E0D0U);
  EXPECT_EQ(catalog->reads, 1);
  // A theme that does not load, and the default theme, give the window's own.
  ws->apply_view(tab, with(view_of("b1"), [](TabView& v) { v.theme_name = "broken"; }));
  window->refresh();
  window->draw();
  EXPECT_EQ(view->colors(), plain);
  ws->apply_view(tab, with(view_of("b1"), [](TabView& v) { v.theme_name = "default"; }));
  window->refresh();
  window->draw();
  EXPECT_EQ(view->colors(), plain);
  // One read for "night" and one for "broken". The default theme adds none, because it is settled
  // without asking the catalog.
  EXPECT_EQ(catalog->reads, 2);
}

// "Finder", "Terminal" and "Choose folder…" are offered when the program
// can carry them out, and reach it with the project's folder and the thread.
TEST_F(ViewsTest, TheThreadMenuOpensTheFolderElsewhereAndAsksForADestination) {
  start();
  std::vector<std::pair<std::string, std::string>> opened;
  std::vector<std::string> moved;
  // Replaces the view made by start() with one that has more actions. The render callback picks it
  // up by itself, but the focus belonged to the old view and has to be given to the new one.
  view = std::make_unique<WorkspaceView>(
      *ws, kelvo_desktop::views::AppActions{
               {}, {}, {}, [&](std::uint64_t, model::Bookmark thread) { moved.push_back(thread.key.thread); },
               [&](std::string app, std::string folder) { opened.emplace_back(std::move(app), std::move(folder)); },
               {}});
  view->focus().focus(*window);
  window->refresh();
  window->draw();
  press(key("b", "", ctrl()));
  advance(std::chrono::milliseconds(200));
  const auto rows = ws->rows(*ws->active_project());
  std::optional<std::size_t> row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::holds_alternative<row::Tab>(rows[i])) row = i;
  }
  ASSERT_TRUE(row);
  auto open_menu = [&] {
    const ui::Bounds b = bounds(ui::ElementId("thread", *row));
    const ui::Point p{b.origin.x + 10, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Right, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Right, p, {}, 1});
    if (window->needs_draw()) window->draw();
  };
  // A menu entry by its name: the items are numbered in menu order.
  auto item = [&](const char* name) {
    std::vector<std::string> names;
    std::function<void(const ui::AccessNode&)> walk = [&](const ui::AccessNode& n) {
      if (n.info.role == ui::Role::MenuItem) names.push_back(n.info.name);
      for (const auto& c : n.children) walk(c);
    };
    if (const ui::AccessNode* menu = window->accessibility_tree().find_by_name("Thread menu")) walk(*menu);
    const auto at = std::find(names.begin(), names.end(), name);
    EXPECT_NE(at, names.end()) << name;
    return ui::ElementId("thread-menu-item", static_cast<std::uint64_t>(at - names.begin()));
  };
  open_menu();
  click(item("Open in"));
  click(item("Terminal"));
  open_menu();
  click(item("Open in"));
  click(item("Finder"));
  // The folder handed over is beta's, the project the thread belongs to, and the calls come in the
  // order of the clicks.
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::string>>{{"Terminal", (dir.path() / "beta").string()},
                                                                      {"Finder", (dir.path() / "beta").string()}}));
  open_menu();
  click(item("Move to project"));
  click(item("Choose folder\u2026"));
  EXPECT_EQ(moved, std::vector<std::string>{"b1"});
}

TEST_F(ViewsTest, AnEmptyThreadWelcomesWithTheProjectAndItsRecentThreads) {
  start();
  const std::uint64_t b = ws->active_tab;
  ws->apply_view(b, with(view_of("b1"), [](TabView& v) { v.branch = "main"; }));
  std::vector<HistoryThread> list;
  // Seven threads, and b1 itself is put in front. The page shows five: b1 is left out as the
  // thread already open, so h0 to h4 appear and h5 is the first one cut. Were b1 counted, h4 would
  // be missing.
  for (int i = 0; i < 7; ++i) {
    list.push_back({"h" + std::to_string(i), "Work " + std::to_string(i), "kelvo", 0, false, ThreadAttention::Nothing});
  }
  list.insert(list.begin(), {"b1", "Shown", "kelvo", 0, false, ThreadAttention::Nothing});
  ws->apply_history(b, Workspace::HistoryValue(std::variant<HistoryList, std::string>(
                           std::make_shared<const std::vector<HistoryThread>>(list))));
  window->refresh();
  window->draw();

  // The project's name, its branch, five threads and "View all".
  const ui::Bounds page = bounds(ui::ElementId("project-welcome", ws->active_project()->id));
  const ui::Bounds title = bounds("welcome-project");
  EXPECT_LE(title.size.width, 560);
  // The content is a column of 560 px centred on the page. On a page of 1080 px the margin is
  // (1080 - 560) / 2 = 260, and the title must start to the right of that.
  EXPECT_GT(title.origin.x, page.origin.x + (page.size.width - 560) / 2);
  EXPECT_TRUE(window->bounds_of_id("welcome-branch").has_value());
  EXPECT_NE(window->accessibility_tree().find_by_name("beta"), nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bounds(ui::ElementId("resume-kelvo-h" + std::to_string(i))).size.height, 40) << i;
  }
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("resume-kelvo-h5")).has_value());
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("resume-kelvo-b1")).has_value());
  EXPECT_FALSE(window->bounds_of_id("welcome-state").has_value());

  click("welcome-browse");
  const auto& inputs = attacher.log(b).inputs;
  // Counts this one kind of input instead of comparing the whole list, so other inputs in the log
  // do not matter.
  EXPECT_EQ(std::count_if(inputs.begin(), inputs.end(),
                          [](const TabInput& in) { return std::holds_alternative<tab_input::BrowseThreads>(in); }),
            1);

  // A failed reload keeps the rows and offers the retry, which asks again.
  ws->apply_history(b, Workspace::HistoryValue(std::variant<HistoryList, std::string>(std::string("server gone"))));
  window->refresh();
  window->draw();
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("resume-kelvo-h0")).has_value());
  // A copy of the counter, taken before the click, so the next check compares old with new.
  const int asked = attacher.log(b).history_requests;
  click("welcome-retry");
  EXPECT_EQ(attacher.log(b).history_requests, asked + 1);

  // A row resumes its thread in a tab of its own.
  click(ui::ElementId("resume-kelvo-h2"));
  ASSERT_NE(ws->tab(ws->active_tab), nullptr);
  ASSERT_TRUE(ws->tab(ws->active_tab)->saved);
  EXPECT_EQ(ws->tab(ws->active_tab)->saved->thread, "h2");
}

TEST_F(ViewsTest, TheWelcomeSaysWhenAProjectHasNoOtherThreads) {
  start();
  ws->apply_view(ws->active_tab, view_of("b1"));
  // A list without entries is a finished load with nothing in it, unlike the error text used
  // elsewhere, and the page says so in words.
  ws->apply_history(ws->active_tab, Workspace::HistoryValue(std::variant<HistoryList, std::string>(
                                         std::make_shared<const std::vector<HistoryThread>>())));
  window->refresh();
  window->draw();
  EXPECT_NE(window->accessibility_tree().find_by_name("No recent threads in this project."), nullptr);
}

TEST_F(ViewsTest, TheTabBarOffersTheSwitcherBookmarksAndCommandsWhenThereIsRoom) {
  start();
  for (const char* id : {"switcher", "bookmarks", "commands", "new-tab", "open-folder"}) {
    EXPECT_TRUE(window->bounds_of_id(id).has_value()) << id;
  }
  const ui::AccessNode* pill = window->accessibility_tree().find_by_name("Switch projects, threads or SSH hosts");
  ASSERT_NE(pill, nullptr);
  click("commands");
  const auto& inputs = attacher.log(ws->active_tab).inputs;
  ASSERT_FALSE(inputs.empty());
  EXPECT_TRUE(std::holds_alternative<tab_input::OpenPalette>(inputs.back()));
  click("bookmarks");
  // Bookmarks has no window of its own: the button opens the switcher on its bookmarks page, which
  // shows a hint while there are none.
  ASSERT_TRUE(view->switcher());
  EXPECT_EQ(view->switcher()->page(), model::switcher::Page::Bookmarks);
  EXPECT_NE(window->accessibility_tree().find_by_name("Use Ctrl+Shift+B to bookmark the current project."), nullptr);

  // Narrower, the bar keeps the switcher until 308 px of room and the
  // Bookmarks and Commands buttons until 488.
  for (const auto& [width, pill_shown, buttons_shown] :
       std::vector<std::tuple<float, bool, bool>>{{620, true, true}, {540, true, false}, {300, false, false}}) {
    // The window and the workspace each keep a size, so both are told before the redraw.
    window->set_size({width, 720});
    ws->window_resized(width, 720);
    window->refresh();
    window->draw();
    // The limits apply to bar.w, the room the layout leaves, not to the window's width. At 620 px
    // the buttons still show, so at most 132 px may go to other things. Model and view are checked
    // separately against the same table, so a mismatch shows which of them moved.
    const model::BarLayout bar = model::bar_layout(width, view->right_controls_width(), false, false, false);
    EXPECT_EQ(bar.w >= 308, pill_shown) << width;
    EXPECT_EQ(bar.w >= 488, buttons_shown) << width;
    EXPECT_EQ(window->bounds_of_id(ui::ElementId("tab-bar")).has_value(), true);
    EXPECT_EQ(window->accessibility_tree().find_by_name("Switch projects, threads or SSH hosts") != nullptr, pill_shown)
        << width;
    EXPECT_EQ(window->accessibility_tree().find_by_name("Commands") != nullptr, buttons_shown) << width;
  }
}

TEST_F(ViewsTest, TheSwitcherIsSizedByItsRowsAndLightsOneRowAtATime) {
  start();
  click("switcher");
  ASSERT_TRUE(view->switcher());
  // The rows are counted by the same model function that supplies the choices, so the expected
  // height follows the content. At least three are needed because the third is pointed at below.
  const std::size_t rows = model::switcher::choices(*ws, *view->switcher()).size();
  ASSERT_GE(rows, 3U);
  const ui::Bounds card = bounds("switcher-dialog");
  EXPECT_FLOAT_EQ(card.size.width, 540);
  EXPECT_FLOAT_EQ(card.size.height, model::switcher_height(rows));
  EXPECT_NE(window->accessibility_tree().find_by_name(
                "Search projects, threads, commands, SSH hosts or paste a folder path"),
            nullptr);
  // The last visible row fits whole inside the card.
  const ui::Bounds last = bounds(ui::ElementId("switch-row", std::min<std::size_t>(rows, 8) - 1));
  EXPECT_EQ(last.size.height, 36);
  EXPECT_LE(last.origin.y + last.size.height, card.origin.y + card.size.height - 8 + 0.01F);

  // The pointer over the third row lights it and only it.
  const ui::Bounds third = bounds(ui::ElementId("switch-row", 2));
  // 18 px down is the middle of a 36 px row.
  window->dispatch_mouse_move({{third.origin.x + 20, third.origin.y + 18}, std::nullopt, {}});
  if (window->needs_draw()) window->draw();
  EXPECT_EQ(view->switcher()->highlight(), 2U);
  std::size_t lit = 0;
  std::size_t seen = 0;
  std::function<void(const ui::AccessNode&)> walk = [&](const ui::AccessNode& n) {
    // The id alone would also match nodes nested inside a row, so the role is checked as well and
    // each row counts once.
    if (n.id.find("switch-row") != std::string::npos && n.info.role == ui::Role::ListItem) {
      ++seen;
      lit += n.info.selected ? 1 : 0;
    }
    for (const ui::AccessNode& c : n.children) walk(c);
  };
  walk(window->accessibility_tree());
  EXPECT_GE(seen, 3U);
  EXPECT_EQ(lit, 1U);

  // Ctrl+Q still quits over it; other chords stay with the switcher.
  press(key("t", "", ctrl()));
  EXPECT_TRUE(view->switcher());
  EXPECT_EQ(quits, 0);
  press(key("q", "", ctrl()));
  EXPECT_EQ(quits, 1);
}

TEST_F(ViewsTest, TheSidebarHasItsTitleButtonsBrowseRowAndAHistoryRetry) {
  start();
  const std::uint64_t b = ws->active_tab;
  ws->apply_view(b, view_of("b1"));
  press(key("b", "", ctrl()));
  advance(std::chrono::milliseconds(200));
  EXPECT_EQ(bounds("threads-title").size.height > 0, true);
  EXPECT_NE(window->accessibility_tree().find_by_name("Threads"), nullptr);
  // Only the widths are compared, each button with its own.
  for (const auto& [id, side] : std::vector<std::pair<const char*, float>>{
           {"refresh-history", 26}, {"new-tab", 30}, {"dock-threads", 26}}) {
    const ui::Bounds r = bounds(id);
    EXPECT_FLOAT_EQ(r.size.width, side) << id;
  }
  EXPECT_FALSE(window->bounds_of_id("retry-history").has_value());

  // The browse row asks the session for its threads.
  EXPECT_EQ(bounds("browse-history").size.height, 36);
  click("browse-history");
  const auto& inputs = attacher.log(b).inputs;
  ASSERT_FALSE(inputs.empty());
  EXPECT_TRUE(std::holds_alternative<tab_input::BrowseThreads>(inputs.back()));

  // A failed load offers the retry, which asks again and clears the error.
  ws->apply_history(b, Workspace::HistoryValue(std::variant<HistoryList, std::string>(std::string("server gone"))));
  window->refresh();
  window->draw();
  // Taken after the failure was applied, so only the request made by the retry button counts.
  const int asked = attacher.log(b).history_requests;
  click("retry-history");
  EXPECT_EQ(attacher.log(b).history_requests, asked + 1);
  // The error goes and the loading flag is set by the click itself, before any answer has arrived.
  EXPECT_FALSE(ws->active_project()->history_error);
  EXPECT_TRUE(ws->active_project()->history_loading);

  // Collapse threads closes the sidebar.
  click("dock-threads");
  EXPECT_FALSE(ws->sidebar_open);
}

TEST_F(ViewsTest, ThreadRowsOfferTheirActionsAndReorderByDragIntoTheLayoutFile) {
  start();
  const std::uint64_t b = ws->active_tab;
  ws->apply_view(b, view_of("b1"));
  press(key("b", "", ctrl()));
  advance(std::chrono::milliseconds(200));
  ws->apply_history(b, Workspace::HistoryValue(std::variant<HistoryList, std::string>(
                           std::make_shared<const std::vector<HistoryThread>>(std::vector<HistoryThread>{
                               {"h1", "First", "kelvo", 0, false, ThreadAttention::Nothing},
                               {"h2", "Second", "kelvo", 0, false, ThreadAttention::Nothing},
                               {"h3", "Third", "kelvo", 0, false, ThreadAttention::Nothing}}))));
  // The label is set through the store, under the directory above the state directory, before the
  // draw that should describe the row with it.
  ws->labels.set(ws->state_dir.parent_path(), ws->active_project()->target, ThreadKey{"kelvo", "h2"}, model::Label::Red);
  window->refresh();
  window->draw();
  const auto rows = ws->rows(*ws->active_project());
  // Finds a thread's row number in the list read above. Rows without a thread key, such as
  // headers, are passed over. The list is a snapshot, so after the order changes it has to be read
  // again.
  auto index_of = [&](std::string_view thread) -> std::size_t {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto k = ws->row_key(*ws->active_project(), rows[i]);
      if (k && k->thread == thread) return i;
    }
    ADD_FAILURE() << thread;
    return 0;
  };
  auto centre = [&](const ui::ElementId& id) {
    const ui::Bounds r = bounds(id);
    return ui::Point{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
  };
  // The selected row shows its actions; another row only under the pointer.
  const std::size_t selected = index_of("b1");
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("thread-actions", selected)).has_value());
  const std::size_t first = index_of("h1");
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("bookmark-thread", first)).has_value());
  // Only the pointer moves, with no button down, so that the row draws the actions that are
  // clicked next.
  window->dispatch_mouse_move({centre(ui::ElementId("thread", first)), std::nullopt, {}});
  window->draw();
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("thread-actions", first)).has_value());
  click(ui::ElementId("bookmark-thread", first));
  // The bookmark button pins the thread in the project's sidebar layout. Pinning moves the row,
  // which is why the rows are read again before the drag.
  EXPECT_TRUE(ws->sidebar_layout(ws->active_project()->target).pinned(ThreadKey{"kelvo", "h1"}));
  // A labelled row says so.
  const ui::AccessNode* second = window->accessibility_tree().find_by_name("Second");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->info.description.find("Red label"), std::string::npos) << second->info.description;

  // Third dragged onto Second goes before it, and the file says so.
  window->refresh();
  window->draw();
  const auto now = ws->rows(*ws->active_project());
  auto at = [&](std::string_view thread) -> std::size_t {
    for (std::size_t i = 0; i < now.size(); ++i) {
      const auto k = ws->row_key(*ws->active_project(), now[i]);
      if (k && k->thread == thread) return i;
    }
    return 0;
  };
  // Both points are taken before the drag starts, so they do not depend on how the rows are drawn
  // while it goes on.
  const ui::Point from = centre(ui::ElementId("thread", at("h3")));
  const ui::Point onto = centre(ui::ElementId("thread", at("h2")));
  window->dispatch_mouse_move({from, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, from, {}, 1});
  // A first step of 6 px with the button held, and a draw, so that the press has become a drag
  // before the pointer reaches the target row.
  window->dispatch_mouse_move({{from.x + 6, from.y}, ui::MouseButton::Left, {}});
  window->draw();
  window->dispatch_mouse_move({onto, ui::MouseButton::Left, {}});
  window->draw();
  window->dispatch_mouse_up({ui::MouseButton::Left, onto, {}, 1});
  window->draw();
  std::ifstream in(dir.path() / "desktop" / "state" / "thread-layouts.json");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is searched as plain text, so the exact spelling matters: no spaces, backend before
  // thread. The order is then read from the positions, after both are known to have been found,
  // since a missing one would compare as very large.
  const auto h3 = file.find(R"({"backend":"kelvo","thread":"h3"})");
  const auto h2 = file.find(R"({"backend":"kelvo","thread":"h2"})");
  ASSERT_NE(h3, std::string::npos) << file;
  ASSERT_NE(h2, std::string::npos) << file;
  EXPECT_LT(h3, h2) << file;
  const auto order = ws->rows(*ws->active_project());
  std::vector<std::string> threads;
  for (const auto& r : order) {
    if (auto k = ws->row_key(*ws->active_project(), r)) threads.push_back(k->thread);
  }
  // The pinned h1 leads, then the open tab, then h3 in front of h2, where it was dropped.
  EXPECT_EQ(threads, (std::vector<std::string>{"h1", "b1", "h3", "h2"}));
}

TEST_F(ViewsTest, HoveringThePreviewHandleSlidesTheProjectsThreadsInAndAPressOutsideSlidesThemOut) {
  start();
  ws->apply_view(ws->active_tab, view_of("b1"));
  window->refresh();
  window->draw();
  const ui::Bounds handle = bounds("thread-peek-handle");
  EXPECT_FLOAT_EQ(handle.size.width, 24);
  EXPECT_FLOAT_EQ(handle.origin.x, 6);
  EXPECT_TRUE(window->bounds_of_id("thread-peek-edge").has_value());
  EXPECT_FALSE(window->bounds_of_id("floating-thread-pane").has_value());

  // The centre of the 24 px handle.
  window->dispatch_mouse_move({{handle.origin.x + 12, handle.origin.y + 12}, std::nullopt, {}});
  window->draw();
  // The delay is tested from both sides: 30 ms is short of the 45, and the next 30 bring it to 60.
  advance(std::chrono::milliseconds(30));
  EXPECT_FALSE(ws->peek.shown);  // the handle waits 45 ms
  advance(std::chrono::milliseconds(30));
  EXPECT_TRUE(ws->peek.shown);
  advance(std::chrono::milliseconds(200));
  const ui::Bounds pane = bounds("floating-thread-pane");
  EXPECT_FLOAT_EQ(pane.size.width, 300);
  EXPECT_FLOAT_EQ(pane.origin.x, 6);
  // Titled by its project, docked by its own button.
  EXPECT_NE(window->accessibility_tree().find_by_name("Dock threads"), nullptr);
  EXPECT_TRUE(window->bounds_of_id("peek-new-thread").has_value());

  // A press over the conversation, away from the pane, slides it out.
  const ui::Point away{900, 400};
  window->dispatch_mouse_move({away, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, away, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, away, {}, 1});
  // After the slide the pane is gone from the layout, not just moved out of sight.
  advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(ws->peek.shown);
  EXPECT_FALSE(window->bounds_of_id("floating-thread-pane").has_value());
}

TEST_F(ViewsTest, TheModelPickerOpensAsAPopupAtItsTriggerOverTheConversation) {
  start();
  ws->apply_view(ws->active_tab, with(view_of("b1"), [](TabView& v) { v.model = "fake-model"; }));
  window->refresh();
  window->draw();
  // Measured before the popup opens, to compare the popup's place with it afterwards.
  const ui::Bounds trigger = bounds(ui::ElementId("model"));
  model::palette::View picker;
  picker.page = "models";
  picker.entries = {{"models", "a", "Model A", std::nullopt, "Models", true},
                    {"models", "b", "Model B", std::nullopt, "Models", false}};
  ws->apply_view(ws->active_tab, with(view_of("b1"), [&](TabView& v) {
    v.model = "fake-model";
    v.palette = picker;
    v.picker_open = true;
  }));
  window->refresh();
  window->draw();
  window->draw();
  const ui::Bounds popup = bounds("composer-picker");
  EXPECT_FLOAT_EQ(popup.size.width, 328);
  // The right edges line up, so the popup grows to the left from its trigger.
  EXPECT_NEAR(popup.origin.x + popup.size.width, trigger.origin.x + trigger.size.width, 0.5);
  EXPECT_LE(popup.origin.y + popup.size.height, trigger.origin.y);  // above its trigger
  // 60 px plus 34 for each of the two entries, 128 in all.
  EXPECT_FLOAT_EQ(popup.size.height, 60 + 34 * 2);
  // The conversation stays under it.
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("conversation", ws->active_tab)).has_value());
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

TEST_F(ViewsTest, TheEffortPopupShowsTheLevelAndItsSliderChoosesTheLevelUnderTheRelease) {
  start();
  const std::vector<std::string> levels = {"none", "low", "medium", "ultra"};
  // Builds the session's view with the effort page open. The selected entry is an index into
  // levels, and 1 agrees with the effort "low" set below.
  auto page = [&](std::size_t selected) {
    return with(view_of("b1"), [&](TabView& v) {
      v.model = "fake-model";
      v.model_label = "Fake Model";
      model::palette::View p;
      p.page = "effort";
      p.selected = selected;
      for (const auto& id : levels) p.entries.push_back({"effort", id, id, std::nullopt, "Reasoning", false});
      v.palette = p;
      v.picker_open = true;
      v.effort = "low";
      v.effort_levels = levels;
    });
  };
  ws->apply_view(ws->active_tab, page(1));
  window->refresh();
  window->draw();
  window->draw();
  EXPECT_FLOAT_EQ(bounds("composer-picker").size.width, 256);
  const auto& tree = window->accessibility_tree();
  ASSERT_NE(tree.find_by_name("Change model"), nullptr);
  // Reads the slider's value from the current tree on each call, so it follows the last draw. If
  // the slider is missing it returns a text that makes the failed comparison easy to read.
  const auto slider_value = [&] {
    const auto* node = window->accessibility_tree().find_by_name("Reasoning effort");
    return node ? node->info.value : std::string("no slider");
  };
  EXPECT_EQ(slider_value(), "Low");
  EXPECT_NE(tree.find_by_name("Low"), nullptr);  // the level's name
  EXPECT_FALSE(window->bounds_of_id("ultra-track"));
  // The trigger names the model and the level shown.
  ASSERT_NE(tree.find_by_name("Fake Model"), nullptr);
  EXPECT_EQ(tree.find_by_name("Fake Model")->info.description, "Reasoning: Low");

  const ui::Bounds s = bounds("reasoning-slider");
  // The centre of a level on the track, taken from the same model function that places the levels,
  // so the test does not repeat its arithmetic.
  const auto centre = [&](std::size_t j) {
    return ui::Point{s.origin.x + kelvo_desktop::model::effort::level_centre(j, levels.size(), s.size.width),
                     s.origin.y + s.size.height / 2};
  };
  attacher.log(ws->active_tab).inputs.clear();
  // Text typed through an input method has nothing to edit here.
  view->commit_text("high");
  EXPECT_TRUE(attacher.log(ws->active_tab).inputs.empty());
  window->dispatch_mouse_move({centre(0), std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, centre(0), {}, 1});
  // Moving with the button held changes only what is shown. Nothing is sent until the release, so
  // passing over a level does not choose it.
  window->dispatch_mouse_move({centre(2), ui::MouseButton::Left, {}});
  window->draw();
  EXPECT_EQ(slider_value(), "Medium");  // previewed
  EXPECT_TRUE(attacher.log(ws->active_tab).inputs.empty());
  // Released past the slider's end, below it: the last level.
  const ui::Point past{s.origin.x + s.size.width + 40, s.origin.y + 80};
  window->dispatch_mouse_move({past, ui::MouseButton::Left, {}});
  window->dispatch_mouse_up({ui::MouseButton::Left, past, {}, 1});
  window->draw();
  // One input for the whole drag, with the page and the level's id rather than its displayed name.
  EXPECT_EQ(attacher.log(ws->active_tab).inputs,
            (std::vector<TabInput>{tab_input::ChoosePaletteEntry{"effort", "ultra"}}));
  // "ultra" shown: the animated track fills the slider.
  EXPECT_TRUE(window->bounds_of_id("ultra-track"));

  // The trigger opens the page; the session's next view shows it.
  ws->apply_view(ws->active_tab, with(view_of("b1"), [](TabView& v) { v.effort = "high"; }));
  window->refresh();
  window->draw();
  EXPECT_FALSE(window->bounds_of_id("reasoning-slider"));
  const auto* trigger = window->accessibility_tree().find_by_name("Model");
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->info.description, "Reasoning: High");
  attacher.log(ws->active_tab).inputs.clear();
  click(ui::ElementId("model"));
  // The click only asks the session to open the page; no level is sent along.
  EXPECT_EQ(attacher.log(ws->active_tab).inputs, (std::vector<TabInput>{tab_input::OpenEffort{}}));
}

}  // namespace
}  // namespace kelvo_desktop_test
