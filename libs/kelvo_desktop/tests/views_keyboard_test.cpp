// The window by keyboard alone on the offscreen platform: every button a
// pointer can press is a Tab stop, in the order the window shows them, with
// its ring drawn while the keys hold it; Return and Space press it; Shift+Tab
// in the composer goes back and the permission modes cycle by their own key;
// and what assistive technology is told has the keys follows the strip's
// selected tab and the thread list's cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

namespace kelvo_desktop_test {
namespace {

namespace ui = kelvo_ui;
namespace views = kelvo_desktop::views;

class KeyboardViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::offscreen_app("kelvo_desktop_views_tests");
    std::filesystem::create_directories(dir.path() / "proj");
    WorkspaceStart st{target::Local{(dir.path() / "proj").string()}, dir.path() / "state", {}, 1080};
    ws = std::make_unique<Workspace>(std::move(st), SavedSession{}, attacher, sink, err);
    views::AppActions actions;
    actions.attach_files = [this](std::uint64_t t) { attached.push_back(t); };
    actions.open_folder = [] {};
    view = std::make_unique<views::WorkspaceView>(*ws, std::move(actions));
    window = std::make_shared<ui::Window>(std::make_shared<ui::qt::QtTextSystem>(), executor);
    window->set_size({1080, 720});
    window->set_render([this](ui::Window& w) { return view->render(w); });
    view->focus().focus(*window);
    tab = ws->active_tab;
    show();
  }
  void show() {
    ws->apply_view(tab, with(view_of("t1"), [](TabView& v) {
                     v.policy = "Ask first";
                     v.model_label = "fake-model";
                     // An empty draft leaves Tab to the window, as the session says.
                     v.composer_keys.tab = KeyOwner::WindowFocus;
                   }));
    frames();
  }
  void frames() {
    for (int i = 0; i < 3; ++i) {
      window->refresh();
      window->draw();
    }
  }
  void key(std::string name, bool shift = false, bool control = false) {
    ui::KeyDownEvent e;
    e.keystroke.key = std::move(name);
    e.keystroke.modifiers.shift = shift;
    e.keystroke.modifiers.control = control;
    window->dispatch_key_down(e);
    frames();
  }
  // The focused node's name; empty for the composer, whose keys are the
  // window's own.
  std::string focused() const {
    std::function<const ui::AccessNode*(const ui::AccessNode&)> find = [&](const ui::AccessNode& n) -> const ui::AccessNode* {
      if (n.focused) return &n;
      for (const auto& c : n.children) {
        if (const auto* f = find(c)) return f;
      }
      return nullptr;
    };
    const ui::AccessNode* n = find(window->accessibility_tree());
    return n ? n->info.name : std::string();
  }
  // The stops Tab (or Shift+Tab) reaches from the composer until it is back.
  std::vector<std::string> walk(bool back) {
    std::vector<std::string> seen;
    for (int i = 0; i < 60; ++i) {
      key("tab", back);
      if (view->focus().is_focused(*window)) return seen;
      seen.push_back(focused());
    }
    ADD_FAILURE() << "Tab never came back to the composer";
    return seen;
  }
  // The node a screen reader is told has the keys.
  const ui::AccessNode* told() const {
    const auto path = view->accessible_focus(*window);
    if (!path) return nullptr;
    const ui::AccessNode* n = &window->accessibility_tree();
    for (int i : *path) n = &n->children.at(static_cast<std::size_t>(i));
    return n;
  }

  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  std::unique_ptr<views::WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  std::uint64_t tab = 0;
  std::vector<std::uint64_t> attached;
};

// Every button of the tab bar, the welcome page and the composer's row is a
// stop: from the composer Tab goes through the page, the composer's row, the
// tab bar from its left and the project strip last, then back to the
// composer; Shift+Tab goes the same way backwards.
TEST_F(KeyboardViewTest, TabReachesEveryButtonInTheOrderTheyShowAndShiftTabGoesBack) {
  const std::vector<std::string> forth = walk(false);
  const std::vector<std::string> order = {"Browse threads", "Add files", "Ask first", "fake-model",
                                          "Dictate",        "Send",      "Threads",   "Switch projects, threads or SSH hosts",
                                          "New thread",     "Open Folder", "Bookmarks", "Commands",
                                          "Application menu", "Projects"};
  std::size_t at = 0;
  for (const std::string& name : forth) {
    if (at < order.size() && name == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size()) << "missing or out of order: " << (at < order.size() ? order[at] : "")
                              << "\nvisited: " << ::testing::PrintToString(forth);
  ASSERT_FALSE(forth.empty());
  EXPECT_EQ(forth.back(), "Projects");
  // Every button on screen outside the strip (whose tabs its arrows reach)
  // is one of the stops.
  std::function<void(const ui::AccessNode&)> each = [&](const ui::AccessNode& n) {
    if (n.info.role == ui::Role::TabList) return;
    if (n.info.role == ui::Role::Button) {
      EXPECT_NE(std::find(forth.begin(), forth.end(), n.info.name), forth.end()) << n.info.name << " is no stop";
    }
    for (const auto& c : n.children) each(c);
  };
  each(window->accessibility_tree());

  std::vector<std::string> back = walk(true);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, forth);
  EXPECT_TRUE(attacher.log(tab).inputs.empty()) << "no key reached the session";
}

// The focused button shows its ring (its border in the text colour, or the
// accent on a filled button); Return and Space press it as a click would and
// never reach the composer; Escape gives the keys back to the composer.
TEST_F(KeyboardViewTest, TheFocusedButtonIsRingedAndReturnOrSpacePressesIt) {
  const auto focus_on = [this](const std::string& name) {
    for (int i = 0; i < 40 && focused() != name; ++i) key("tab");
    return focused() == name;
  };
  const auto ringed = [this](const ui::ElementId& id, const kelvo_desktop::model::Rgba& ring) {
    const auto b = window->bounds_of_id(id);
    if (!b) return false;
    for (const auto& p : window->scene().primitives) {
      const auto* q = std::get_if<ui::QuadPrimitive>(&p);
      if (q && q->bounds == *b && q->border_color == views::ui_color(ring) && q->border.top >= 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(focus_on("Add files"));
  EXPECT_TRUE(ringed("attach", view->colors().text));
  key("space");
  EXPECT_EQ(attached, std::vector<std::uint64_t>{tab});
  ASSERT_TRUE(focus_on("Send"));
  EXPECT_FALSE(ringed("attach", view->colors().text)) << "one ring at a time";
  // Send's fill would hide a ring on its border: it runs just outside.
  const ui::Bounds send = window->bounds_of_id("send").value_or(ui::Bounds{});
  bool outside = false;
  for (const auto& p : window->scene().primitives) {
    const auto* q = std::get_if<ui::QuadPrimitive>(&p);
    outside = outside || (q && q->bounds.origin.x == send.origin.x - 3 && q->bounds.origin.y == send.origin.y - 3 &&
                          q->border_color == views::ui_color(view->colors().text));
  }
  EXPECT_TRUE(outside);
  key("enter");
  ASSERT_EQ(attacher.log(tab).inputs.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<tab_input::Send>(attacher.log(tab).inputs[0]));
  key("escape");
  EXPECT_TRUE(view->focus().is_focused(*window));
  const std::size_t projects = ws->projects.size();
  ASSERT_TRUE(focus_on("New thread"));
  const std::size_t tabs = ws->tabs.size();
  key("enter");
  EXPECT_EQ(ws->tabs.size(), tabs + 1);
  EXPECT_EQ(ws->projects.size(), projects);
}

// The transcript's buttons are stops too: a tool row opens and closes on
// Return, and its details' buttons follow it in the order.
TEST_F(KeyboardViewTest, ATranscriptsToolRowAndItsDetailsAreStops) {
  kelvo_desktop::conversation::ToolCall call;
  call.id = "c1";
  call.title = "Run";
  call.subject = "ls";
  call.output = "a.txt";
  call.is_command = true;
  call.status = kelvo_desktop::conversation::ToolStatus::Done;
  ws->apply_view(tab, with(view_of("t1"), [&](TabView& v) {
                   v.composer_keys.tab = KeyOwner::WindowFocus;
                   v.messages = {message("You", "list"), message("Tool", "", {call})};
                   v.items = v.messages.size();
                 }));
  frames();
  key("tab");
  const std::string row = focused();
  EXPECT_NE(row.find("ls"), std::string::npos) << row;
  key("enter");
  EXPECT_NE(window->accessibility_tree().find_by_name("Copy output"), nullptr) << "the row opened";
  EXPECT_EQ(focused(), row);
  key("down");
  EXPECT_NE(focused(), row);
  key("up");
  EXPECT_EQ(focused(), row);
  key("space");
  EXPECT_EQ(window->accessibility_tree().find_by_name("Copy output"), nullptr) << "the row closed";
  EXPECT_TRUE(attacher.log(tab).inputs.empty());
}

// A session panel's controls are stops too, first after the composer (the
// panel has the keys): Tab goes through them in the order they show, each
// ringed, then on through the window and back; Return or Space sends what a
// click on the control sends; the arrows stay the panel's; Escape gives the
// keys back; the next panel's controls are stops of their own.
TEST_F(KeyboardViewTest, APanelsControlsAreStopsWhoseKeysSendWhatTheirClickSends) {
  using kelvo_desktop::model::Panel;
  const auto shown = [&](const Panel& p) {
    ws->apply_view(tab, with(view_of("t1"), [&](TabView& v) {
                     v.composer_keys.tab = KeyOwner::WindowFocus;
                     v.panel = p;
                   }));
    frames();
  };
  const auto focus_on = [this](const std::string& name) {
    for (int i = 0; i < 40 && focused() != name; ++i) key("tab");
    return focused() == name;
  };
  const auto ringed = [this](const ui::ElementId& id) {
    const auto b = window->bounds_of_id(id);
    if (!b) return false;
    for (const auto& p : window->scene().primitives) {
      const auto* q = std::get_if<ui::QuadPrimitive>(&p);
      if (q && q->bounds.origin.x == b->origin.x - 3 && q->bounds.origin.y == b->origin.y - 3 &&
          q->border_color == views::ui_color(view->colors().text)) {
        return true;
      }
    }
    return false;
  };
  const auto last_input = [this]() -> std::optional<TabInput> {
    const auto& in = attacher.log(tab).inputs;
    if (in.empty()) return std::nullopt;
    return in.back();
  };
  const auto click = [this](const ui::ElementId& id) {
    const auto b = window->bounds_of_id(id);
    if (!b) return;
    const ui::Point at{b->origin.x + b->size.width / 2, b->origin.y + b->size.height / 2};
    window->dispatch_mouse_down({ui::MouseButton::Left, at, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, at, {}, 1});
    frames();
  };

  Panel approval;
  approval.title = "Run `shell`?";
  approval.options = {{"Approve"}, {"Approve for this session"}, {"Deny"}};
  approval.request = "approval-1";
  approval.selected = 3;  // none chosen yet
  approval.confirm = true;
  Panel question;
  question.title = "Deploy";
  question.request = "question-1";
  question.progress = std::make_pair(2, 3);
  question.input = kelvo_desktop::model::PanelInput{"Other answer", ""};
  question.options = {{"Staging"}, {"Production", false}, {"Canary"}};
  Panel menu;
  menu.title = "Resume a thread";
  menu.options = {{"First"}, {"Second"}};
  struct Case {
    const Panel* panel;
    std::vector<std::string> first;  // the stops Tab reaches first, in order
    std::string pressed;             // the control pressed by `key`
    ui::ElementId id;
    const char* key;
  };
  const Case cases[] = {
      {&approval, {"Approve", "Approve for this session", "Deny"}, "Deny", ui::ElementId("option", 2), "enter"},
      // A disabled option is no stop: a click does nothing there either.
      {&question, {"Previous", "Skip remaining", "Other answer", "Staging", "Canary"}, "Skip remaining", "skip", "space"},
      {&menu, {"Back", "First", "Second"}, "Back", "back", "enter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panel->title);
    shown(*c.panel);
    view->focus().focus(*window);
    frames();
    const std::vector<std::string> forth = walk(false);
    ASSERT_GE(forth.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(forth.begin(), forth.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first);
    EXPECT_EQ(forth.back(), "Projects") << "then the rest of the window";
    std::vector<std::string> back = walk(true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, forth);
    EXPECT_TRUE(attacher.log(tab).inputs.empty()) << "Tab moved no selection";

    click(c.id);
    const std::optional<TabInput> clicked = last_input();
    ASSERT_TRUE(clicked);
    EXPECT_TRUE(view->focus().is_focused(*window)) << "a click leaves the keys where they were";
    ASSERT_TRUE(focus_on(c.pressed));
    EXPECT_TRUE(ringed(c.id));
    const std::size_t before = attacher.log(tab).inputs.size();
    key(c.key);
    ASSERT_EQ(attacher.log(tab).inputs.size(), before + 1);
    EXPECT_EQ(last_input(), clicked);
    EXPECT_EQ(focused(), c.pressed) << "the panel is still shown: the keys stay";
    key("escape");
    EXPECT_TRUE(view->focus().is_focused(*window));
    EXPECT_EQ(attacher.log(tab).inputs.size(), before + 1) << "Escape on a control only gives the keys back";
    attacher.log(tab).inputs.clear();
  }

  // Over a focused control the arrows still move the panel's selection.
  shown(question);
  ASSERT_TRUE(focus_on("Staging"));
  key("down");
  EXPECT_EQ(last_input(), std::optional<TabInput>(tab_input::MovePanelSelection{
                              "Deploy", "question-1", tab_input::PanelDirection::Down}));
  EXPECT_EQ(focused(), "Staging");
  // The next question's controls are new stops: the keys leave the answered
  // one for the composer, where the next panel's keys are.
  key("enter");
  EXPECT_EQ(last_input(), std::optional<TabInput>(tab_input::PanelOption{"Deploy", "Staging", "question-1", 0}));
  Panel next = question;
  next.title = "Timing";
  next.progress = std::make_pair(3, 3);
  shown(next);
  EXPECT_TRUE(view->focus().is_focused(*window));
  // So does a focused text box whose panel went.
  ASSERT_TRUE(focus_on("Other answer"));
  EXPECT_EQ(window->accessibility_tree().find_by_name("Other answer")->info.role, ui::Role::TextInput);
  show();
  EXPECT_TRUE(view->focus().is_focused(*window));
}

// Shift+Tab over the composer moves the focus back and is never the
// session's (a terminal's Shift+Tab cycles its permission modes); Ctrl+Shift+M
// cycles them, as the mode trigger tells.
TEST_F(KeyboardViewTest, ShiftTabGoesBackAndTheModesCycleByTheirOwnKey) {
  key("tab", true);
  EXPECT_EQ(focused(), "Projects");
  key("tab");
  EXPECT_TRUE(view->focus().is_focused(*window));
  EXPECT_TRUE(attacher.log(tab).inputs.empty());
  key("m", true, true);
  ASSERT_EQ(attacher.log(tab).inputs.size(), 1U);
  // The command by its name, not the terminal's key for it.
  EXPECT_TRUE(std::holds_alternative<tab_input::CyclePolicyMode>(attacher.log(tab).inputs[0]));
  const ui::AccessNode* chip = window->accessibility_tree().find_by_name("Ask first");
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->info.shortcut, "Control+Shift+M");
}

// Keys the user bound to the session's palette and policy mode reach it
// from the window's keyboard as those commands, where the session says such
// a key acts; where it does not, they go on as the keys they are.
TEST_F(KeyboardViewTest, KeysBoundToThePaletteAndTheModeSendTheirCommands) {
  const auto bound = [&](bool act) {
    ws->apply_view(tab, with(view_of("t1"), [&](TabView& v) {
                     v.policy = "Ask first";
                     v.composer_keys.tab = KeyOwner::WindowFocus;
                     v.command_keys = {{{"f2"}}, {{"f3"}}};
                     v.palette_key_acts = act;
                     v.mode_key_acts = act;
                   }));
    frames();
  };
  bound(true);
  auto& inputs = attacher.log(tab).inputs;
  inputs.clear();
  key("f2");
  key("f3");
  ASSERT_EQ(inputs.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<tab_input::OpenPalette>(inputs[0]));
  EXPECT_TRUE(std::holds_alternative<tab_input::CyclePolicyMode>(inputs[1]));
  bound(false);
  inputs.clear();
  key("f2");
  ASSERT_EQ(inputs.size(), 1U);
  const auto* sent = std::get_if<tab_input::Key>(&inputs[0]);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->key.code, TermCode::F);
  EXPECT_EQ(sent->key.number, 2U);
}

// What a reader is told has the keys: the composer's field, the focused
// button, the strip's selected tab as the arrows move it, and the thread
// list's row under its cursor.
TEST_F(KeyboardViewTest, TheToldFocusFollowsTheStripsTabAndTheListsCursor) {
  const ui::AccessNode* n = told();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->info.role, ui::Role::TextInput);
  EXPECT_EQ(n->info.name, "Message");
  key("tab");
  ASSERT_NE(told(), nullptr);
  EXPECT_EQ(told()->info.name, "Browse threads");
  key("escape");

  // The docked list comes first (its header's buttons later): it keeps the
  // focus, and its cursor's row is told, and read as focused (nothing drawn
  // changes for that).
  ws->animations_off = true;  // docked at once
  ws->toggle_sidebar();
  frames();
  key("tab");
  ASSERT_EQ(focused(), "Project threads");
  n = told();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->info.role, ui::Role::Button);
  EXPECT_TRUE(n->focused);
  EXPECT_NE(n->info.name, "Project threads");
  key("escape");
  ws->toggle_sidebar();
  frames();

  std::filesystem::create_directories(dir.path() / "other");
  ws->open_project(target::Local{(dir.path() / "other").string()});
  tab = ws->active_tab;
  show();
  view->focus().focus(*window);
  key("tab", true);
  ASSERT_EQ(focused(), "Projects");
  n = told();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->info.role, ui::Role::Tab);
  EXPECT_TRUE(n->info.selected);
  EXPECT_TRUE(n->focused);
  const std::string first = n->info.name;
  key("left");
  n = told();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->info.role, ui::Role::Tab);
  EXPECT_NE(n->info.name, first);
  EXPECT_TRUE(n->info.selected);
  EXPECT_TRUE(n->focused);
  // Away from the strip its tab is read as selected, no longer focused.
  key("escape");
  view->focus().focus(*window);
  frames();
  std::function<void(const ui::AccessNode&)> none = [&](const ui::AccessNode& a) {
    if (a.info.role == ui::Role::Tab) {
      EXPECT_FALSE(a.focused) << a.info.name;
    }
    for (const auto& c : a.children) none(c);
  };
  none(window->accessibility_tree());

  // The switcher opened from the strip takes the keys: its lit row is what is
  // told and read as focused, and the strip's tab no longer is.
  key("tab", true);
  ASSERT_EQ(focused(), "Projects");
  key("k", false, true);
  ASSERT_TRUE(ws->switcher_open);
  key("down");
  n = told();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->info.role, ui::Role::ListItem);
  EXPECT_TRUE(n->info.selected);
  EXPECT_TRUE(n->focused) << n->info.name;
  none(window->accessibility_tree());
}

}  // namespace
}  // namespace kelvo_desktop_test
