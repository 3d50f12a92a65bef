#include "kelvo_desktop/model/keys.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

Modifiers mods(std::string_view held) {
  Modifiers m;
  m.control = held.find('c') != std::string_view::npos;
  m.alt = held.find('a') != std::string_view::npos;
  m.shift = held.find('s') != std::string_view::npos;
  m.platform = held.find('p') != std::string_view::npos;
  return m;
}

KeyPress press(std::string key, std::string_view held = "", std::optional<std::string> key_char = std::nullopt) {
  return KeyPress{std::move(key), std::move(key_char), mods(held)};
}

TEST(KeyTranslation, NamedKeysCharactersAndFunctionKeys) {
  struct Case {
    KeyPress key;
    std::optional<TermCode> code;
    char32_t ch;
    std::uint8_t number;
  };
  const Case cases[] = {
      {press("backspace"), TermCode::Backspace, 0, 0},
      {press("enter", "s"), TermCode::Enter, 0, 0},
      {press("tab"), TermCode::Tab, 0, 0},
      {press("tab", "s"), TermCode::BackTab, 0, 0},
      {press("escape"), TermCode::Esc, 0, 0},
      {press("pagedown"), TermCode::PageDown, 0, 0},
      {press("space", "c"), TermCode::Char, U' ', 0},
      {press("f5"), TermCode::F, 0, 5},
      {press("f+12"), TermCode::F, 0, 12},
      {press("f255"), TermCode::F, 0, 255},
      {press("f256"), std::nullopt, 0, 0},
      {press("f"), TermCode::Char, U'f', 0},
      {press("a", "", "A"), TermCode::Char, U'A', 0},   // the produced text wins
      {press("a", "c", "\x01"), TermCode::Char, U'a', 0},  // with control: the key name
      {press("e", "a", "\xc3\xa9"), TermCode::Char, U'\u00e9', 0},
      {press("capslock"), std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    auto t = translate_key(c.key, KeyKind::Press);
    if (!c.code) {
      EXPECT_FALSE(t) << c.key.key;
      continue;
    }
    ASSERT_TRUE(t) << c.key.key;
    EXPECT_EQ(t->code, *c.code) << c.key.key;
    EXPECT_EQ(t->ch, c.ch) << c.key.key;
    EXPECT_EQ(t->number, c.number) << c.key.key;
  }
  auto released = translate_key(press("left", "csap"), KeyKind::Release);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, KeyKind::Release);
  EXPECT_EQ(released->mods, (TermModifiers{true, true, true, true}));
}

TEST(KeyTranslation, PlainCharactersArriveAsTextNotAsKeys) {
  struct Case {
    KeyPress key;
    bool forwarded;
  };
  const Case cases[] = {
      {press("a", "", "a"), false},
      {press("a", "s", "A"), false},
      {press("a", "c"), true},
      {press("x", "a", "x"), true},
      {press("4", "a", "$"), false},
      {press("q", "a", "@"), false},
      {press("enter"), true},
  };
  for (const Case& c : cases) {
    auto t = translate_key(c.key, KeyKind::Press);
    ASSERT_TRUE(t);
    EXPECT_EQ(forwards_as_key(c.key, *t), c.forwarded) << c.key.key;
  }
}

TEST(Navigation, TheShortcutTable) {
  struct Case {
    KeyPress key;
    NavigationState state;
    std::optional<Shortcut> shortcut;
    int arg = 0;
  };
  const NavigationState none;
  NavigationState prefix;
  prefix.prefix_live = true;
  NavigationState switcher;
  switcher.switcher_open = true;
  NavigationState compact;
  compact.compact_sidebar = true;
  NavigationState composer;
  composer.composer_available = true;
  NavigationState peek;
  peek.drag_or_peek = true;
  const Case cases[] = {
      {press("escape"), prefix, Shortcut::DropPrefix},
      {press("escape"), peek, Shortcut::StopDragOrPeek},
      {press("escape"), none, std::nullopt},
      {press("k", "cs"), none, Shortcut::OpenPalette},
      {press("k", "cs"), switcher, std::nullopt},
      {press("k", "c"), switcher, Shortcut::OpenSwitcher},
      {press("k", "ps"), none, Shortcut::OpenSwitcher},
      {press("b", "c"), switcher, Shortcut::ToggleSidebar},
      {press("b", "cp"), none, std::nullopt},
      {press("t", "c"), switcher, std::nullopt},
      {press("f6", "s"), compact, Shortcut::SidebarFocusNext},
      {press("down"), compact, Shortcut::CompactThreadKey},
      {press("f6"), composer, Shortcut::CycleFocus},
      {press("f6"), none, std::nullopt},
      {press("c"), prefix, Shortcut::NewTab},
      {press("p"), prefix, Shortcut::Adjacent, -1},
      {press("n"), prefix, Shortcut::Adjacent, 1},
      {press("x"), prefix, std::nullopt},
      {press("p"), none, std::nullopt},
      {press("tab", "c"), none, Shortcut::Adjacent, 1},
      {press("tab", "cs"), none, Shortcut::Adjacent, -1},
      {press("a", "cs"), none, Shortcut::ArmPrefix},
      {press("left", "cp"), none, Shortcut::FocusPane},
      {press("left", "c"), none, std::nullopt},
      {press("enter", "cs"), none, Shortcut::ZoomPane},
      {press("t", "c"), none, Shortcut::NewTab},
      {press("d", "c"), none, Shortcut::SplitPane, 0},
      {press("d", "cs"), none, Shortcut::SplitPane, 1},
      {press("d", "ca"), none, std::nullopt},
      {press("b", "cs"), none, Shortcut::ToggleProjectBookmark},
      {press("b", "ca"), none, Shortcut::ToggleThreadBookmark},
      {press("w", "c"), none, Shortcut::CloseTab},
      {press("w", "cs"), none, Shortcut::CloseProject},
      {press("u", "cs"), none, Shortcut::NextAlert},
      {press("u", "c"), none, std::nullopt},
      {press("1", "c"), none, Shortcut::ActivateProject, 0},
      {press("8", "c"), none, Shortcut::ActivateProject, 7},
      {press("9", "c"), none, Shortcut::ActivateProject, -1},
      {press("[", "c"), none, Shortcut::Adjacent, -1},
      {press("]", "ca"), none, Shortcut::MoveProject, 1},
      {press("}", "c"), none, Shortcut::AdjacentThread, 1},
      {press("[", "cs"), none, Shortcut::AdjacentThread, -1},
      {press("{", "ca"), none, Shortcut::MoveThread, -1},
      {press("z", "c"), none, std::nullopt},
      {press("t"), none, std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = navigation_action(c.key, c.state);
    if (!c.shortcut) {
      EXPECT_FALSE(a) << c.key.key << " " << static_cast<int>(a ? a->shortcut : Shortcut::OpenPalette);
      continue;
    }
    ASSERT_TRUE(a) << c.key.key;
    EXPECT_EQ(a->shortcut, *c.shortcut) << c.key.key;
    EXPECT_EQ(a->arg, c.arg) << c.key.key;
  }
  EXPECT_EQ(navigation_action(press("up", "cp"), none)->direction, "up");
}

TEST(Navigation, DialogFocusHighlightAndEffortKeys) {
  // From the field, cancel and confirm, with and without Shift, with a field and buttons only.
  EXPECT_EQ(dialog_focus_after_tab(0, false, false), 1);
  EXPECT_EQ(dialog_focus_after_tab(0, true, false), 2);
  EXPECT_EQ(dialog_focus_after_tab(1, false, false), 2);
  EXPECT_EQ(dialog_focus_after_tab(1, true, false), 0);
  EXPECT_EQ(dialog_focus_after_tab(1, true, true), 2);
  EXPECT_EQ(dialog_focus_after_tab(2, false, false), 0);
  EXPECT_EQ(dialog_focus_after_tab(2, false, true), 1);
  EXPECT_EQ(dialog_focus_after_tab(2, true, false), 1);

  EXPECT_EQ(switcher_highlight(0, 4, -1), 3U);
  EXPECT_EQ(switcher_highlight(3, 4, 1), 0U);
  EXPECT_EQ(switcher_highlight(0, 0, 1), std::nullopt);

  auto up = effort_key(press("up"), 4, 1, {});
  EXPECT_EQ(up.state.choice, 2U);
  auto top = effort_key(press("up"), 4, 1, {3, true});
  EXPECT_EQ(top.state.choice, 3U);
  EXPECT_FALSE(top.state.models_focus);
  EXPECT_EQ(effort_key(press("left"), 4, 0, {}).state.choice, 0U);
  EXPECT_EQ(effort_key(press("end"), 4, 0, {}).state.choice, 3U);
  auto apply = effort_key(press("enter"), 4, 2, {});
  EXPECT_EQ(apply.action, EffortAction::Apply);
  EXPECT_EQ(apply.apply, 2U);
  // One level: Tab always focuses the models and Enter opens them.
  EXPECT_TRUE(effort_key(press("tab"), 1, 0, {0, true}).state.models_focus);
  EXPECT_EQ(effort_key(press("enter"), 1, 0, {}).action, EffortAction::OpenModels);
  // No levels at all: everything stays at 0.
  EXPECT_EQ(effort_key(press("up"), 0, 5, {}).state.choice, 0U);
  EXPECT_EQ(effort_key(press("escape"), 3, 0, {}).action, EffortAction::Close);
  EXPECT_EQ(effort_key(press("q"), 3, 0, {}).action, EffortAction::None);
}

class NavigationWorkspace : public ::testing::Test {
 protected:
  NavigationWorkspace()
      : ws(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1080}, SavedSession{},
           attacher, sink, err) {
    ws.apply_view(1, view_of("t"));
  }
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace ws;
  std::chrono::steady_clock::time_point t0{};
};

TEST_F(NavigationWorkspace, ThePrefixChordLastsTwoSecondsOnTheClock) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(ws.navigation(press("a", "cs"), t0));
  ASSERT_TRUE(ws.prefix_at);
  auto c = ws.navigation(press("c"), t0 + 1900ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shortcut, Shortcut::NewTab);
  EXPECT_EQ(ws.tabs.size(), 2U);
  EXPECT_FALSE(ws.prefix_at);  // the next key always disarms it

  ws.navigation(press("a", "cs"), t0 + 3s);
  EXPECT_FALSE(ws.navigation(press("p"), t0 + 5s));  // too late: an ordinary key
  EXPECT_EQ(ws.active_tab, 2U);

  ws.navigation(press("a", "cs"), t0 + 10s);
  ws.prefix_timer_fired(t0 + 9s);  // an older arming's timer
  EXPECT_TRUE(ws.prefix_at);
  ws.prefix_timer_fired(t0 + 10s);
  EXPECT_FALSE(ws.prefix_at);
}

TEST_F(NavigationWorkspace, ShortcutsActOnProjectsTabsAndPanes) {
  ws.open_project(target::Local{"/srv/b"});
  ws.apply_view(ws.active_tab, view_of("b"));
  const std::uint64_t b = ws.active_tab;
  ws.navigation(press("1", "c"), t0);
  EXPECT_EQ(ws.active_tab, 1U);
  ws.navigation(press("9", "c"), t0);
  EXPECT_EQ(ws.active_tab, b);
  ws.navigation(press("5", "c"), t0);  // no fifth project: handled, nothing moves
  EXPECT_EQ(ws.active_tab, b);
  ws.navigation(press("[", "ca"), t0);
  EXPECT_EQ(ws.projects[0].id, b);  // moved left
  ws.navigation(press("d", "c"), t0);
  EXPECT_FALSE(ws.project(b)->layout.is_leaf());
  ws.navigation(press("left", "cp"), t0);
  EXPECT_EQ(ws.active_tab, b);
  ws.navigation(press("w", "c"), t0);
  EXPECT_EQ(ws.tabs.size(), 2U);
  ws.navigation(press("w", "cs"), t0);
  EXPECT_EQ(ws.projects.size(), 1U);
  EXPECT_EQ(ws.active_tab, 1U);
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

TEST_F(NavigationWorkspace, KeysReachTheActiveSessionUnlessTheyArriveAsText) {
  auto& inputs = attacher.log(1).inputs;
  inputs.clear();
  EXPECT_FALSE(ws.forward_key(press("e", "", "\xc3\xa9")));  // é comes through text input
  EXPECT_TRUE(ws.forward_key(press("enter")));
  EXPECT_TRUE(ws.forward_key(press("x", "a", "x")));
  EXPECT_FALSE(ws.forward_key(press("2", "a", "@")));
  ws.forward_key_up(press("enter"));
  ws.switcher_open = true;
  ws.forward_key_up(press("enter"));  // the switcher holds the keyboard
  ASSERT_EQ(inputs.size(), 3U);
  EXPECT_EQ(std::get<tab_input::Key>(inputs[0]).key.code, TermCode::Enter);
  EXPECT_EQ(std::get<tab_input::Key>(inputs[1]).key.mods, (TermModifiers{false, false, true, false}));
  EXPECT_EQ(std::get<tab_input::Key>(inputs[2]).key.kind, KeyKind::Release);
}

// The session's shortcuts the window hands on are named, with the key as
// pressed; every other key goes to the focused part as typed.
TEST_F(NavigationWorkspace, TheSessionsShortcutsGoOnAsNamedShortcuts) {
  struct Case {
    KeyPress key;
    std::optional<SessionShortcut> shortcut;
  };
  const std::vector<Case> cases = {
      {press("l", "c"), SessionShortcut::EventLog},
      {press("p", "c"), SessionShortcut::ProviderPopup},
      {press("p", "cs"), SessionShortcut::ProviderPopup},
      {press("c", "cs"), SessionShortcut::AskToQuit},
      {press("c", "ca"), SessionShortcut::AskToQuit},
      {press("e", "c"), std::nullopt},  // the composer's editor: to the line's end
      {press("l", "a", "l"), std::nullopt},
      {press("up"), std::nullopt},
  };
  auto& inputs = attacher.log(1).inputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.key + (c.key.mods.control ? " with control" : ""));
    inputs.clear();
    EXPECT_TRUE(ws.forward_key(c.key));
    ASSERT_EQ(inputs.size(), 1U);
    if (c.shortcut) {
      const auto* sent = std::get_if<tab_input::Shortcut>(&inputs[0]);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->shortcut, *c.shortcut);
      EXPECT_EQ(sent->key, *translate_key(c.key, KeyKind::Press));
    } else {
      EXPECT_TRUE(std::holds_alternative<tab_input::Key>(inputs[0]));
    }
  }
  // Released, a shortcut's key is only a release.
  inputs.clear();
  ws.forward_key_up(press("l", "c"));
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<tab_input::Key>(inputs[0]));
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

// Over a confirmation the window's keys are its own named choices; over a
// question Escape steps back.
TEST_F(NavigationWorkspace, KeysOverAConfirmationOrAQuestionAreTheWindowsOwnCommands) {
  const auto over = [&](std::optional<std::size_t> selected, bool confirm, bool question) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    Panel p;
                    p.title = "Run `shell`?";
                    p.options = {{"Approve"}, {"Deny"}};
                    p.selected = selected.value_or(2);
                    p.confirm = confirm;
                    if (confirm) p.request = "approval-7";
                    if (question) p.progress = std::make_pair(1, 2);
                    v.panel = p;
                  }));
  };
  // Each choice names the approval shown, so that a late one never
  // answers the next.
  const auto choose = [](std::size_t index, bool answer) -> TabInput {
    return tab_input::ChooseConfirmation{index, answer, "Run `shell`?", "approval-7"};
  };
  struct Case {
    KeyPress key;
    std::optional<std::size_t> selected;
    std::optional<TabInput> sent;
  };
  const Case cases[] = {
      {press("left"), 1, choose(0, false)},
      {press("right"), std::nullopt, choose(1, false)},
      {press("tab"), std::nullopt, choose(0, false)},  // from no choice to the first
      {press("tab"), 0, choose(1, false)},
      {press("tab", "s"), 1, choose(0, false)},
      {press("enter"), 1, choose(1, true)},
      {press("enter"), std::nullopt, std::nullopt},  // an approval with no choice waits
      {press("enter", "s"), 0, std::nullopt},
      {press("escape"), 0, choose(1, true)},
      {press("f5"), 0, std::nullopt},
      {press("m", "cs", "M"), 0, tab_input::CyclePolicyMode{}},  // the permission key
  };
  for (const Case& c : cases) {
    over(c.selected, true, false);
    const auto own = ws.own_key(c.key);
    ASSERT_TRUE(own) << c.key.key;
    EXPECT_EQ(own->command, c.sent) << c.key.key;
  }
  // Over a question or another panel Escape, Return and the arrows name
  // the panel (and Return the option shown selected); its other keys and
  // modified ones are its own, in the session.
  const std::string title = "Run `shell`?";
  over(0, false, true);
  ASSERT_TRUE(ws.own_key(press("escape")));
  EXPECT_EQ(ws.own_key(press("escape"))->command, std::optional<TabInput>(tab_input::ClosePanel{title, {}}));
  ASSERT_TRUE(ws.own_key(press("enter")));
  EXPECT_EQ(ws.own_key(press("enter"))->command,
            std::optional<TabInput>(tab_input::AcceptPanelOption{title, {}, 0, "Approve"}));
  over(std::nullopt, false, false);
  ASSERT_TRUE(ws.own_key(press("escape")));  // the panel's Close, named
  EXPECT_EQ(ws.own_key(press("escape"))->command, std::optional<TabInput>(tab_input::ClosePanel{title, {}}));
  ASSERT_TRUE(ws.own_key(press("enter")));  // nothing selected: the panel's Enter with none named
  EXPECT_EQ(ws.own_key(press("enter"))->command,
            std::optional<TabInput>(tab_input::AcceptPanelOption{title, {}, std::nullopt, ""}));
  ASSERT_TRUE(ws.own_key(press("down")));
  EXPECT_EQ(ws.own_key(press("down"))->command,
            std::optional<TabInput>(tab_input::MovePanelSelection{title, {}, tab_input::PanelDirection::Down}));
  EXPECT_FALSE(ws.own_key(press("down", "s")));
  EXPECT_FALSE(ws.own_key(press("a", "c", "a")));
  ws.apply_view(1, view_of("t"));
  EXPECT_FALSE(ws.own_key(press("left")));
}

// Over a panel Page Up and Down, Home, End, Tab and Shift+Tab name it too;
// over a confirmation Tab stays its choice.
TEST_F(NavigationWorkspace, ThePanelsPageHomeEndAndTabKeysNameThePanel) {
  using Direction = tab_input::PanelDirection;
  ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                  Panel p;
                  p.title = "Roadmap";
                  p.options = {{"Open"}};
                  v.panel = p;
                }));
  const std::pair<KeyPress, Direction> moves[] = {
      {press("pageup"), Direction::PageUp}, {press("pagedown"), Direction::PageDown},
      {press("home"), Direction::Home},     {press("end"), Direction::End},
      {press("tab"), Direction::Next},      {press("tab", "s"), Direction::Previous},
  };
  for (const auto& [key, direction] : moves) {
    const auto own = ws.own_key(key);
    ASSERT_TRUE(own) << key.key;
    EXPECT_EQ(own->command, std::optional<TabInput>(tab_input::MovePanelSelection{"Roadmap", {}, direction}))
        << key.key;
  }
  EXPECT_FALSE(ws.own_key(press("tab", "c")));
  EXPECT_FALSE(ws.own_key(press("home", "s")));
}

// Return made on a view behind the keys the window has sent (an arrow just
// before it, not yet shown) takes the session's selection of the panel or
// confirmation named, not the one the stale view shows; level again, it
// names the option shown.
TEST_F(NavigationWorkspace, ReturnBehindKeysNotYetShownTakesTheSessionsSelection) {
  const auto over = [&](bool confirm, std::uint64_t read) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    Panel p;
                    p.title = "Where?";
                    p.request = "q-1";
                    p.options = {{"Staging"}, {"Production"}};
                    p.selected = 0;
                    p.confirm = confirm;
                    v.panel = p;
                    v.inputs_read = read;
                  }));
  };
  const auto enter = [&]() -> std::optional<TabInput> {
    const auto own = ws.own_key(press("enter"));
    return own ? own->command : std::nullopt;
  };
  attacher.log(1).inputs_sent = 4;
  over(false, 3);
  EXPECT_EQ(enter(), std::optional<TabInput>(tab_input::AcceptPanelSelection{"Where?", "q-1"}));
  over(true, 3);
  EXPECT_EQ(enter(), std::optional<TabInput>(tab_input::ChooseConfirmation{std::nullopt, true, "Where?", "q-1"}));
  // The arrows and Escape name what they act on whatever the view.
  EXPECT_EQ(ws.own_key(press("left"))->command,
            std::optional<TabInput>(tab_input::ChooseConfirmation{0, false, "Where?", "q-1"}));
  over(false, 4);
  EXPECT_EQ(enter(), std::optional<TabInput>(tab_input::AcceptPanelOption{"Where?", "q-1", 0, "Staging"}));
  over(true, 4);
  EXPECT_EQ(enter(), std::optional<TabInput>(tab_input::ChooseConfirmation{0, true, "Where?", "q-1"}));
}

// A character key, bare or with Shift, over a confirmation or a panel is
// its shortcut, naming it (a late "y" never answers the next approval); a
// panel's field takes it as text, and modified ones are not shortcuts.
TEST_F(NavigationWorkspace, ThePanelsAndConfirmationsCharacterKeysAreShortcutsNamingThem) {
  const auto over = [&](bool confirm, bool field) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    Panel p;
                    p.title = "Run `shell`?";
                    p.options = {{"Approve"}, {"Deny"}};
                    p.confirm = confirm;
                    p.request = "approval-7";
                    if (field) p.input = PanelInput{"Answer", ""};
                    v.panel = p;
                  }));
  };
  const auto sent = [&](const KeyPress& key) -> std::optional<TabInput> {
    const auto own = ws.own_key(key);
    return own ? own->command : std::nullopt;
  };
  const auto shortcut = [](char32_t ch, bool shift) -> std::optional<TabInput> {
    TerminalKey key;
    key.ch = ch;
    key.mods.shift = shift;
    return tab_input::PanelKey{"Run `shell`?", "approval-7", key};
  };
  for (const bool confirm : {true, false}) {
    over(confirm, false);
    EXPECT_EQ(sent(press("y", "", "y")), shortcut(U'y', false)) << confirm;
    EXPECT_EQ(sent(press("n", "s", "N")), shortcut(U'N', true)) << confirm;
    EXPECT_EQ(sent(press("3", "", "3")), shortcut(U'3', false)) << confirm;
    EXPECT_EQ(sent(press("space", "", " ")), shortcut(U' ', false)) << confirm;
    EXPECT_EQ(sent(press("y", "c", "y")), std::nullopt) << confirm;
    EXPECT_EQ(sent(press("y", "a", "y")), std::nullopt) << confirm;
  }
  // Typed into a panel's field, the characters stay text.
  over(false, true);
  EXPECT_FALSE(ws.own_key(press("y", "", "y")));
  EXPECT_FALSE(ws.own_key(press("n", "s", "N")));
}

// Over the palette with the session's keys, Up, Down, Return and Escape
// are its named commands (naming its page); a panel of the session's in
// front of it has them instead, and typed text edits its query as keys.
TEST_F(NavigationWorkspace, ThePalettesKeysAreItsCommandsWhileItHasTheKeys) {
  const auto open = [&](bool takes_keys, bool panel) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    palette::View p;
                    p.page = "models";
                    p.entries = {{"models", "a", "A", {}, "Models"}, {"models", "b", "B", {}, "Models"}};
                    p.selected = 1;
                    v.palette = p;
                    v.picker_open = true;
                    v.palette_takes_keys = takes_keys;
                    if (panel) {
                      v.panel.emplace();
                      v.panel->title = "Review findings";
                    }
                  }));
  };
  const std::optional<std::string> page = "models";
  open(true, false);
  EXPECT_EQ(ws.own_key(press("down"))->command, std::optional<TabInput>(tab_input::MovePaletteSelection{page, true}));
  EXPECT_EQ(ws.own_key(press("up"))->command, std::optional<TabInput>(tab_input::MovePaletteSelection{page, false}));
  EXPECT_EQ(ws.own_key(press("enter"))->command, std::optional<TabInput>(tab_input::AcceptPaletteSelection{page}));
  EXPECT_EQ(ws.own_key(press("escape"))->command, std::optional<TabInput>(tab_input::ClosePalette{}));
  EXPECT_FALSE(ws.own_key(press("m", "", "m")));
  EXPECT_FALSE(ws.own_key(press("down", "s")));
  open(false, true);  // the panel in front has the keys
  EXPECT_EQ(ws.own_key(press("enter"))->command,
            std::optional<TabInput>(tab_input::AcceptPanelOption{"Review findings", {}, std::nullopt, ""}));
}

// Over the composer the window answers Return, Tab and Escape with the
// named command for the part of the session that owns each; a key whose
// owner has no command of its own goes on as a key, and a modified one is
// never the owner's.
TEST_F(NavigationWorkspace, ComposerReturnTabAndEscapeAreTheOwnersCommands) {
  using O = KeyOwner;
  struct Case {
    ComposerKeys keys;
    KeyPress key;
    std::optional<std::optional<TabInput>> own;  // none: sent on as a key; {none}: dropped
    bool focus_next = false;                        // the window's focus moves on
  };
  const ComposerKeys idle;
  const Case cases[] = {
      {idle, press("enter"), std::optional<TabInput>(tab_input::Send{})},
      {idle, press("escape"), std::optional<TabInput>()},  // nothing to stop or close
      {idle, press("tab"), std::nullopt},
      {{O::Draft, O::WindowFocus, O::AskToQuit}, press("tab"), std::optional<TabInput>(), true},
      {idle, press("enter", "s"), std::nullopt},
      {{O::QueueNext, O::QueueDraft, O::AskToStop}, press("enter"), std::optional<TabInput>(tab_input::Send{})},
      {{O::QueueNext, O::QueueDraft, O::AskToStop}, press("escape"), std::optional<TabInput>(tab_input::Interrupt{})},
      {{O::Draft, O::FocusTimeline, O::Dictation}, press("escape"),
       std::optional<TabInput>(tab_input::CancelDictation{})},
      {{O::Mentions, O::Mentions, O::Mentions}, press("enter"),
       std::optional<TabInput>(tab_input::AcceptMention{"@b.txt"})},
      {{O::Mentions, O::Mentions, O::Mentions}, press("tab"),
       std::optional<TabInput>(tab_input::AcceptMention{"@b.txt"})},
      {{O::Mentions, O::Mentions, O::Mentions}, press("escape"), std::optional<TabInput>(tab_input::DismissPopup{})},
      {{O::QueueEdit, O::QueueEdit, O::QueueEdit}, press("enter"),
       std::optional<TabInput>(tab_input::FinishQueueEdit{7, true})},
      {{O::QueueEdit, O::QueueEdit, O::QueueEdit}, press("escape"),
       std::optional<TabInput>(tab_input::FinishQueueEdit{7, false})},
      {{O::QueueEdit, O::QueueEdit, O::QueueEdit}, press("tab"), std::optional<TabInput>()},
      {{O::WorkflowTrigger, O::CommandMenu, O::WorkflowTrigger}, press("enter"),
       std::optional<TabInput>(tab_input::AnswerWorkflowSuggestion{"plan a workflow", true})},
      {{O::WorkflowTrigger, O::CommandMenu, O::WorkflowTrigger}, press("escape"),
       std::optional<TabInput>(tab_input::AnswerWorkflowSuggestion{"plan a workflow", false})},
      {{O::WorkflowTrigger, O::CommandMenu, O::WorkflowTrigger}, press("tab"),
       std::optional<TabInput>(tab_input::CompleteCommand{"compact"})},
      {{O::Draft, O::Completions, O::AskToQuit}, press("tab"), std::nullopt},
      {{O::Session, O::Session, O::Session}, press("escape"), std::nullopt},
  };
  for (const Case& c : cases) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    v.composer_keys = c.keys;
                    v.mentions = {{"@a.txt", "a.txt"}, {"@b.txt", "b.txt"}};
                    v.mention_selected = 1;
                    v.queue_edit = 7;
                    v.composer = "plan a workflow";
                    v.slash_matches = {"copy", "compact"};
                    v.selected_completion = 1;
                  }));
    const auto own = ws.own_key(c.key);
    ASSERT_EQ(own.has_value(), c.own.has_value()) << c.key.key;
    if (own) {
      EXPECT_EQ(own->command, *c.own) << c.key.key;
      EXPECT_EQ(own->focus_next, c.focus_next) << c.key.key;
    }
  }
}

// Shift+Tab over the composer moves the window's focus back, whatever owns
// its Tab, and never reaches the session, where it would cycle the
// permission modes; Ctrl+Shift+M sends the session that cycle, and no window
// shortcut takes it first.
TEST_F(NavigationWorkspace, ShiftTabMovesTheFocusBackAndCtrlShiftMCyclesTheModes) {
  using O = KeyOwner;
  for (const ComposerKeys keys : {ComposerKeys{}, ComposerKeys{O::Draft, O::WindowFocus, O::AskToQuit},
                                  ComposerKeys{O::Mentions, O::Mentions, O::Mentions}}) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) { v.composer_keys = keys; }));
    const auto back = ws.own_key(press("tab", "s"));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->command);
    EXPECT_TRUE(back->focus_prev);
    EXPECT_FALSE(back->focus_next);
    const auto cycle = ws.own_key(press("m", "cs", "M"));
    ASSERT_TRUE(cycle && cycle->command);
    EXPECT_EQ(*cycle->command, TabInput(tab_input::CyclePolicyMode{}));
  }
  NavigationState composer;
  composer.composer_available = true;
  EXPECT_FALSE(navigation_action(press("m", "cs"), composer));
  EXPECT_FALSE(ws.own_key(press("m", "c")));
  EXPECT_FALSE(ws.own_key(press("tab", "cs"))) << "Ctrl+Shift+Tab is the previous thread's";
}

// The keys the user bound to the session's palette and policy mode name
// those commands where the session says such a key acts: over the composer,
// after its own keys, and over a panel that passes keys on, before its own
// (the workflow overlay's Shift+Tab cycles the modes by the default
// binding, as a terminal's does). Elsewhere, and as typed text, they stay
// what they were.
TEST_F(NavigationWorkspace, KeysBoundToThePaletteAndTheModeNameTheirCommands) {
  using Direction = tab_input::PanelDirection;
  Panel overlay;
  overlay.title = "Workflows";
  overlay.options = {{"Pause"}};
  struct Case {
    const char* name;
    bool over_panel;
    bool palette_acts;
    bool mode_acts;
    KeyPress key;
    std::optional<TabInput> command;  // none: the key goes on to the session
  };
  const Case cases[] = {
      {"a bound function key opens the palette", false, true, true, press("f2"), tab_input::OpenPalette{}},
      {"a bound Alt key opens the palette", false, true, true, press("p", "a", "p"), tab_input::OpenPalette{}},
      {"a bound function key cycles the modes", false, true, true, press("f3"), tab_input::CyclePolicyMode{}},
      {"a key bound to both opens the palette", false, true, true, press("f4"), tab_input::OpenPalette{}},
      {"typed text is never a bound key", false, true, true, press("x", "", "x"), std::nullopt},
      {"a session shortcut stays the session's", false, true, true, press("p", "c"), std::nullopt},
      {"nothing bound acts behind a part that takes every key", false, false, false, press("f2"), std::nullopt},
      {"the roadmap keeps the mode's key", false, true, false, press("f3"), std::nullopt},
      {"over the overlay Shift+Tab cycles the modes", true, true, true, press("tab", "s"),
       tab_input::CyclePolicyMode{}},
      {"over the overlay a bound key opens the palette", true, true, true, press("f2"), tab_input::OpenPalette{}},
      {"unbound, the overlay's Shift+Tab is its own", true, true, false, press("tab", "s"),
       tab_input::MovePanelSelection{"Workflows", {}, Direction::Previous}},
  };
  for (const Case& c : cases) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    v.command_keys = {{{"f2"}, {" Alt+P "}, {"x"}, {"ctrl+p"}, {"f4"}}, {{"shift+tab"}, {"f3"}, {"f4"}}};
                    v.palette_key_acts = c.palette_acts;
                    v.mode_key_acts = c.mode_acts;
                    if (c.over_panel) v.panel = overlay;
                  }));
    const auto own = ws.own_key(c.key);
    if (!c.command) {
      EXPECT_FALSE(own && own->command) << c.name;
      continue;
    }
    ASSERT_TRUE(own) << c.name;
    EXPECT_EQ(own->command, c.command) << c.name;
  }
  // Over a tool approval a key bound to the mode cycles the modes where the
  // session says it acts (as a terminal's does), and is the approval's
  // (which drops it) where not.
  for (const bool acts : {true, false}) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                    v.command_keys.cycle_policy_mode = {{"f3"}};
                    v.mode_key_acts = acts;
                    Panel approval;
                    approval.title = "Run `shell`?";
                    approval.options = {{"Approve"}, {"Deny"}};
                    approval.confirm = true;
                    approval.request = "approval-7";
                    v.panel = approval;
                  }));
    const auto own = ws.own_key(press("f3"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->command, acts ? std::optional<TabInput>(tab_input::CyclePolicyMode{}) : std::nullopt);
  }
  // Over the composer its own Shift+Tab still moves the focus back.
  ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
                  v.command_keys.cycle_policy_mode = {{"shift+tab"}};
                  v.mode_key_acts = true;
                }));
  const auto back = ws.own_key(press("tab", "s"));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->command);
  EXPECT_TRUE(back->focus_prev);
}

// The thread list from the keyboard: Up and Down move the cursor round the
// rows past their headers, Enter opens the row, Shift+F10 asks for its menu,
// F6 and Escape give the keys back, Tab moves on; held Control leaves it.
TEST_F(NavigationWorkspace, TheThreadListsKeysMoveTheCursorOpenARowAndAskForItsMenu) {
  ws.new_tab();
  ws.apply_view(ws.active_tab, view_of("u"));
  const std::uint64_t second = ws.active_tab;
  const std::vector<Row> rows = ws.rows(*ws.active_project());
  ASSERT_EQ(rows.size(), 3U);  // "Threads", then the two tabs
  ASSERT_TRUE(std::holds_alternative<row::Header>(rows[0]));
  EXPECT_EQ(ws.keyboard_row(rows), 2U);  // the active tab's row

  auto out = ws.sidebar_key_down(press("down"));
  EXPECT_TRUE(out.consumed);
  EXPECT_EQ(ws.sidebar_cursor, 1U);  // wrapped past the header
  EXPECT_EQ(out.reveal, 1U);
  EXPECT_EQ(ws.active_tab, second);  // moving opens nothing
  ws.sidebar_key_down(press("up"));
  EXPECT_EQ(ws.sidebar_cursor, 2U);
  ws.sidebar_key_down(press("up"));
  out = ws.sidebar_key_down(press("f10", "s"));
  ASSERT_TRUE(out.menu);
  EXPECT_EQ(out.menu->row, 1U);
  EXPECT_EQ(out.menu->thread.key.thread, "t");
  ws.sidebar_key_down(press("enter"));
  EXPECT_EQ(ws.active_tab, 1U);

  EXPECT_TRUE(ws.sidebar_key_down(press("escape")).focus_main);
  EXPECT_TRUE(ws.sidebar_key_down(press("f6")).focus_main);
  EXPECT_EQ(ws.sidebar_key_down(press("tab", "s")).focus_step, -1);
  EXPECT_TRUE(ws.sidebar_key_down(press("x", "", "x")).consumed);
  EXPECT_FALSE(ws.sidebar_key_down(press("down", "c")).consumed);
}

// The focused project strip: Left and Right switch projects, with Shift
// they move the active one; Shift+F10 asks for its menu; Enter, Space and
// Escape give the keys back and Tab moves on.
TEST_F(NavigationWorkspace, TheProjectStripsKeysSwitchAndMoveProjects) {
  ws.open_project(target::Local{"/srv/b"});
  ws.apply_view(ws.active_tab, view_of("b"));
  const std::uint64_t a = ws.projects[0].id;
  const std::uint64_t b = ws.projects[1].id;
  ws.strip_key(press("left"));
  EXPECT_EQ(ws.active_project()->id, a);
  ws.strip_key(press("left"));
  EXPECT_EQ(ws.active_project()->id, b);  // round to the last
  ws.strip_key(press("right", "s"));
  EXPECT_EQ(ws.projects[0].id, b);  // the last moved right goes first
  EXPECT_EQ(ws.active_project()->id, b);
  EXPECT_EQ(ws.strip_key(press("f10", "s")).menu, b);
  EXPECT_FALSE(ws.strip_key(press("f10")).menu);
  for (const char* key : {"enter", "space", "escape"}) EXPECT_TRUE(ws.strip_key(press(key)).focus_main) << key;
  EXPECT_EQ(ws.strip_key(press("tab")).focus_step, 1);
  EXPECT_EQ(ws.strip_key(press("tab", "s")).focus_step, -1);
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

// The window's editing keys and typed text reach the session's field with
// the keys as the edits they name, never as terminal keys; a key that is no
// edit there goes on as before.
TEST_F(NavigationWorkspace, EditingKeysAndTypedTextAreEditsOfTheFieldWithTheKeys) {
  using Kind = kelvo_term::TextEdit::Kind;
  using kelvo_term::TextEdit;
  Panel answer;
  answer.title = "Question";
  answer.input = PanelInput{"Answer", "draft"};
  Panel menu;
  menu.title = "Plugins";
  const SharedTabView composer = view_of("t");
  const SharedTabView field = with(view_of("t"), [&](TabView& v) { v.panel = answer; });
  const SharedTabView no_field = with(view_of("t"), [&](TabView& v) { v.panel = menu; });
  const SharedTabView palette = with(view_of("t"), [](TabView& v) {
    v.palette = kelvo_desktop::model::palette::View{};
    v.palette_takes_keys = true;
  });
  struct Case {
    SharedTabView view;
    KeyPress key;
    std::optional<TextEdit> edit;  // none: no edit, the key goes on as a key
  };
  const Case cases[] = {
      {composer, press("backspace"), TextEdit::of(Kind::DeleteBack)},
      {composer, press("backspace", "c"), TextEdit::of(Kind::DeleteWordBack)},
      {composer, press("backspace", "p"), TextEdit::of(Kind::DeleteToLineStart)},
      {composer, press("delete", "a"), TextEdit::of(Kind::DeleteWordForward)},
      {composer, press("left", "s"), TextEdit::of(Kind::MoveLeft, true)},
      {composer, press("right", "cs"), TextEdit::of(Kind::MoveWordRight, true)},
      {composer, press("up"), TextEdit::of(Kind::MoveUp)},
      {composer, press("up", "p"), TextEdit::of(Kind::MoveFirstLine)},
      {composer, press("home"), TextEdit::of(Kind::MoveLineStart)},
      {composer, press("end", "s"), TextEdit::of(Kind::MoveLineEnd, true)},
      {composer, press("enter", "s"), TextEdit::of(Kind::Newline)},
      {composer, press("e", "c"), TextEdit::of(Kind::MoveLineEnd)},
      {composer, press("b", "a", "b"), TextEdit::of(Kind::MoveWordLeft)},
      {composer, press("z", "c"), TextEdit::of(Kind::Undo)},
      {composer, press("z", "cs"), TextEdit::of(Kind::Redo)},
      {composer, press("z", "p"), TextEdit::of(Kind::Undo)},
      {composer, press("up", "s"), std::nullopt},    // the session's team focus
      {composer, press("j", "c"), std::nullopt},     // a list's next row, else a new line
      {composer, press("x", "", "x"), std::nullopt},  // typed: arrives as text
      {composer, press("f5"), std::nullopt},
      {field, press("backspace"), TextEdit::of(Kind::DeleteBack)},
      {field, press("left", "c"), TextEdit::of(Kind::MoveWordLeft)},
      {field, press("enter", "s"), std::nullopt},  // the question's own Return
      {field, press("backspace", "p"), std::nullopt},
      {palette, press("backspace", "c"), TextEdit::of(Kind::DeleteBack)},
      {palette, press("left"), std::nullopt},
      {palette, press("tab"), std::nullopt},  // its sources: the session's key
      {no_field, press("backspace"), std::nullopt},
  };
  auto& inputs = attacher.log(1).inputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.key + (c.key.mods.control ? " with control" : ""));
    ws.apply_view(1, c.view);
    inputs.clear();
    EXPECT_EQ(ws.edit_key(c.key), c.edit.has_value());
    if (c.edit) {
      ASSERT_EQ(inputs.size(), 1U);
      EXPECT_EQ(inputs[0], TabInput(tab_input::EditText{*c.edit}));
    } else {
      EXPECT_TRUE(inputs.empty());
    }
  }
  // Typed text: one edit per character, into whichever field has the keys.
  for (const SharedTabView& view : {composer, field, palette}) {
    ws.apply_view(1, view);
    inputs.clear();
    ws.type_text("h\xc3\xa9");
    EXPECT_EQ(inputs, (std::vector<TabInput>{tab_input::EditText{TextEdit::typed("h")},
                                             tab_input::EditText{TextEdit::typed("\xc3\xa9")}}));
  }
  // The switcher holds the keyboard.
  ws.apply_view(1, composer);
  ws.switcher_open = true;
  inputs.clear();
  EXPECT_FALSE(ws.edit_key(press("backspace")));
  EXPECT_TRUE(inputs.empty());
}

}  // namespace
}  // namespace kelvo_desktop_test
