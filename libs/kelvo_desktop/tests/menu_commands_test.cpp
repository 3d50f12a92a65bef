// The tab and thread menus' entries: what each backend is offered, the
// submenus, labels and icons, and the accelerators.
#include <gtest/gtest.h>

#include "kelvo_desktop/model/menu_commands.hpp"

namespace kelvo_desktop_menu_test {
namespace {

namespace dm = kelvo_desktop::model;
namespace menu = kelvo_desktop::model::menu;
using menu::Kind;

// Keeps the order and any repeats, so the comparisons below check the order of the entries too.
// The index a command can carry is dropped; the project check further down compares a whole
// Command for that reason.
std::vector<Kind> kinds(const std::vector<menu::Command>& cs) {
  std::vector<Kind> out;
  for (const auto& c : cs) out.push_back(c.kind);
  return out;
}

// The first argument of actions selects the thread menu (true) or the tab menu (false). The third
// decides whether tab moves appear, the fourth how many project rows the Project submenu gets, and
// the last says whether the target is local.
TEST(MenuCommands, WhatEachBackendsThreadMenuOffers) {
  struct Case {
    const char* backend;
    bool local;
    std::vector<Kind> offered;
  };
  // The lists are compared in order. For kelvo a remote target loses just MoveToProject. The codex
  // and claude-code rows lack Rename, Fork and Delete, while pi keeps Rename and Fork but has
  // neither Archive nor Delete.
  const Case cases[] = {
      {"kelvo", true, {Kind::Rename, Kind::Mark, Kind::Fork, Kind::Copy, Kind::Archive, Kind::Delete, Kind::MoveToProject,
                       Kind::RemoveFrom, Kind::OpenIn}},
      {"kelvo", false, {Kind::Rename, Kind::Mark, Kind::Fork, Kind::Copy, Kind::Archive, Kind::Delete, Kind::RemoveFrom,
                        Kind::OpenIn}},
      {"codex", true, {Kind::Mark, Kind::Copy, Kind::Archive, Kind::RemoveFrom, Kind::OpenIn}},
      {"claude-code", true, {Kind::Mark, Kind::Copy, Kind::Archive, Kind::RemoveFrom, Kind::OpenIn}},
      {"pi", true, {Kind::Rename, Kind::Mark, Kind::Fork, Kind::Copy, Kind::RemoveFrom, Kind::OpenIn}},
  };
  // The project count is 0 here, yet the local kelvo row still expects MoveToProject: that entry
  // does not depend on there being projects to list.
  for (const Case& c : cases) {
    EXPECT_EQ(kinds(menu::actions(true, menu::Submenu::None, 1, 0, c.backend, c.local)), c.offered)
        << c.backend << " " << c.local;
  }
  EXPECT_EQ(kinds(menu::actions(false, menu::Submenu::None, 1, 0, "kelvo", true)),
            (std::vector<Kind>{Kind::Mark, Kind::CloseTab}));
  // With a count of 2 both moves appear together, between Mark and CloseTab. No tab position is
  // passed, so neither move is left out for a first or last tab.
  EXPECT_EQ(kinds(menu::actions(false, menu::Submenu::None, 2, 0, "kelvo", true)),
            (std::vector<Kind>{Kind::Mark, Kind::MoveTabLeft, Kind::MoveTabRight, Kind::CloseTab}));
  EXPECT_EQ(kinds(menu::actions(true, menu::Submenu::Copy, 1, 0, "codex", true)),
            (std::vector<Kind>{Kind::Back, Kind::CopyTitle, Kind::CopyThreadId, Kind::CopyResumeCommand}));
  // A remote target keeps only OpenInApp after Back; the Finder and terminal entries need a local
  // folder, as the next check shows.
  EXPECT_EQ(kinds(menu::actions(true, menu::Submenu::OpenIn, 1, 0, "kelvo", false)),
            (std::vector<Kind>{Kind::Back, Kind::OpenInApp}));
  EXPECT_EQ(kinds(menu::actions(true, menu::Submenu::OpenIn, 1, 0, "kelvo", true)),
            (std::vector<Kind>{Kind::Back, Kind::OpenInApp, Kind::OpenInFinder, Kind::OpenInTerminal}));
  // Two projects give four entries: two project rows come before ChooseFolder, and the zero-based
  // index 1 therefore sits at position 2. The size is asserted first because the lines after it
  // index into the vector.
  const auto projects = menu::actions(true, menu::Submenu::Project, 1, 2, "kelvo", true);
  ASSERT_EQ(projects.size(), 4U);
  EXPECT_EQ(projects[2], (menu::Command{Kind::Project, 1}));
  EXPECT_EQ(projects[3].kind, Kind::ChooseFolder);
}

TEST(MenuCommands, LabelsIconsAndShortcutTexts) {
  // The first two folders differ but share the last path part; the last two are one folder written
  // with and without a trailing slash.
  const std::vector<dm::Target> projects = {dm::target::Local{"/a/app"}, dm::target::Local{"/b/app"},
                                            dm::target::Local{"/c/site"}, dm::target::Local{"/c/site/"}};
  const dm::Target here = dm::target::Local{"/c/site"};
  auto d = [&](menu::Command c, bool thread, bool marked = false) { return menu::details(c, thread, projects, here, marked); };
  // Details holds the label, an optional icon and the shortcut text. The same Mark command reads
  // as a bookmark without an icon on a tab and as a pin with icon 33 on a thread, and the marked
  // flag flips either label to its undo form.
  EXPECT_EQ(d({Kind::Mark}, false), (menu::Details{"Bookmark", std::nullopt, "Ctrl+Shift+B"}));
  EXPECT_EQ(d({Kind::Mark}, false, true).label, "Remove Bookmark");
  EXPECT_EQ(d({Kind::Mark}, true), (menu::Details{"Pin", 33, "P"}));
  EXPECT_EQ(d({Kind::Mark}, true, true).label, "Unpin");
  // The name in the label is the last part of the current target's path: /c/site gives "site".
  EXPECT_EQ(d({Kind::RemoveFrom}, true), (menu::Details{"Remove from site", 38, ""}));
  EXPECT_EQ(d({Kind::Delete}, true).icon, 44);
  // Two projects named app show their details; the same folder twice does not.
  EXPECT_EQ(d({Kind::Project, 0}, true).label, "/a/app");
  EXPECT_EQ(d({Kind::Project, 1}, true).label, "/b/app");
  // Entry 3 is /c/site/, so the trailing slash must not count when folders are compared; otherwise
  // this label would turn into the full path.
  EXPECT_EQ(d({Kind::Project, 2}, true).label, "site");
  EXPECT_EQ(d({Kind::ChooseFolder}, true).label, "Choose folder\u2026");
}

TEST(MenuCommands, Accelerators) {
  struct Case {
    const char* key;
    dm::Modifiers mods;
    bool thread;
    std::optional<Kind> runs;
  };
  // The positional fields are control, alt, shift and super, in that order; fields left out are
  // false.
  const dm::Modifiers none{}, shift{false, false, true}, ctrl{true}, ctrl_alt{true, true}, ctrl_shift{true, false, true},
      super_shift{false, false, true, true}, ctrl_super_shift{true, false, true, true}, ctrl_alt_shift{true, true, true};
  // On a tab, b wants shift with either control or super: both together, or an added alt, run
  // nothing. The bracket keys are looser, since ] still moves the tab when shift joins control and
  // alt. The single letters a and r act only in the thread menu, and enter is no accelerator
  // there.
  const Case cases[] = {
      {"[", ctrl_alt, false, Kind::MoveTabLeft},
      {"]", ctrl_alt_shift, false, Kind::MoveTabRight},
      {"w", ctrl_shift, false, Kind::CloseTab},
      {"b", ctrl_shift, false, Kind::Mark},
      {"b", super_shift, false, Kind::Mark},
      {"b", ctrl_super_shift, false, std::nullopt},
      {"b", ctrl_alt_shift, false, std::nullopt},
      {"b", ctrl_alt, true, Kind::Mark},
      {"p", shift, true, Kind::Mark},
      {"p", ctrl, true, std::nullopt},
      {"a", none, true, Kind::Archive},
      {"r", none, true, Kind::Rename},
      {"r", none, false, std::nullopt},
      {"enter", none, true, std::nullopt},
  };
  // The result is reduced to an optional Kind so that a hit and a miss go through one comparison;
  // got is dereferenced only when it holds a command.
  for (const Case& c : cases) {
    const auto got = menu::shortcut(c.key, c.mods, c.thread);
    EXPECT_EQ(got ? std::optional<Kind>(got->kind) : std::nullopt, c.runs) << c.key << " thread=" << c.thread;
  }
}

// Up and down walk a ring made of the commands in order plus the swatch row as one stop. Left and
// right move inside that row, where 0 to 6 are colours and 7 clears the label.
TEST(MenuCommands, TheSelectionStepsThroughTheCommandsAndTheSwatchRow) {
  using menu::Selection;
  const std::vector<menu::Command> cs = {{Kind::Rename}, {Kind::Mark}, {Kind::Copy}};
  const auto on = [](Kind k) { return Selection::on_command({k}); };
  struct Case {
    const char* what;
    Selection from;
    std::optional<dm::Label> label;
    bool down;
    Selection want;
  };
  // Entering the row lands on the current label's swatch, or on 0 without a label; leaving it
  // ignores which swatch was selected. Delete is not in cs, so it is treated as Rename at position
  // 0: down gives Mark, and up gives the row.
  const std::vector<Case> cases = {
      {"down a command", on(Kind::Rename), std::nullopt, true, on(Kind::Mark)},
      {"down from the last: the row at Red", on(Kind::Copy), std::nullopt, true, Selection::on_swatch(0)},
      {"down from the last: the row at the label", on(Kind::Copy), dm::Label::Blue, true, Selection::on_swatch(4)},
      {"down from the row: the first command", Selection::on_swatch(3), std::nullopt, true, on(Kind::Rename)},
      {"up from the first: the row", on(Kind::Rename), dm::Label::Gray, false, Selection::on_swatch(6)},
      {"up from the row: the last command", Selection::on_swatch(7), std::nullopt, false, on(Kind::Copy)},
      {"an unlisted command counts as the first (down)", on(Kind::Delete), std::nullopt, true, on(Kind::Mark)},
      {"an unlisted command counts as the first (up)", on(Kind::Delete), std::nullopt, false, Selection::on_swatch(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(menu::next(c.from, cs, c.label, c.down), c.want) << c.what;
  // Without commands every step lands on the swatch row.
  EXPECT_EQ(menu::next(on(Kind::Rename), {}, std::nullopt, true), Selection::on_swatch(0));
  // The step starts on the row and ends on it, but still moves from swatch 2 to 3, the swatch of
  // the current label.
  EXPECT_EQ(menu::next(Selection::on_swatch(2), {}, dm::Label::Green, false), Selection::on_swatch(3));

  EXPECT_EQ(menu::horizontal(Selection::on_swatch(6), true), Selection::on_swatch(7));  // Gray to clear
  EXPECT_EQ(menu::horizontal(Selection::on_swatch(7), true), Selection::on_swatch(0));  // clear to Red
  EXPECT_EQ(menu::horizontal(Selection::on_swatch(0), false), Selection::on_swatch(7));
  // From a command, left enters the row at its last position and right at its first.
  EXPECT_EQ(menu::horizontal(on(Kind::Copy), false), Selection::on_swatch(7));
  EXPECT_EQ(menu::horizontal(on(Kind::Copy), true), Selection::on_swatch(0));
  // An index outside the row does not step to 41; moving left gives 7, the same as from a command.
  EXPECT_EQ(menu::horizontal(Selection::on_swatch(42), false), Selection::on_swatch(7));
}

TEST(MenuCommands, SwatchCaptionsAndWhatAClickLeaves) {
  using menu::Selection;
  struct Case {
    Selection at;
    std::optional<dm::Label> current;
    const char* caption;
  };
  // On a command the caption states the current label; on a swatch it states what a click would
  // do. The current colour reads Remove, another colour reads Change to, or Add when nothing is
  // set, and position 7 reads Clear label.
  const std::vector<Case> cases = {
      {Selection::on_command({Kind::Copy}), std::nullopt, "Label"},
      {Selection::on_command({Kind::Copy}), dm::Label::Green, "Green label"},
      {Selection::on_swatch(7), dm::Label::Green, "Clear label"},
      {Selection::on_swatch(1), std::nullopt, "Add \u201COrange\u201D"},
      {Selection::on_swatch(3), dm::Label::Green, "Remove \u201CGreen\u201D"},
      {Selection::on_swatch(0), dm::Label::Green, "Change to \u201CRed\u201D"},
  };
  for (const Case& c : cases) EXPECT_EQ(menu::swatch_caption(c.at, c.current), c.caption);
  EXPECT_EQ(menu::swatch_result(0, std::nullopt), dm::Label::Red);
  EXPECT_EQ(menu::swatch_result(4, dm::Label::Red), dm::Label::Blue);
  // Clicking the colour already set takes it off, whereas position 7 gives no label whatever was
  // set before.
  EXPECT_EQ(menu::swatch_result(4, dm::Label::Blue), std::nullopt);
  EXPECT_EQ(menu::swatch_result(7, dm::Label::Blue), std::nullopt);
}

TEST(MenuCommands, TheResumeCommandQuotesForTheShell) {
  struct Case {
    dm::Target target;
    const char* backend;
    const char* thread;
    const char* want;
  };
  // Only a local target gets the cd part; the -- keeps a path that starts with a dash from being
  // read as an option. A single quote closes the quoting, adds an escaped quote and opens it
  // again, so it's becomes 'it'\''s'. Inside single quotes the shell leaves $(x), backticks and
  // semicolons alone. A byte that is not valid UTF-8 comes out as U+FFFD.
  const std::vector<Case> cases = {
      {dm::target::Local{"/tmp/a b"}, "kelvo", "t1", "cd -- '/tmp/a b' && kelvo --backend 'kelvo' resume 't1'"},
      {dm::target::Ssh{"ssh://box/srv"}, "kelvo", "t1", "kelvo --backend 'kelvo' resume 't1'"},
      {dm::target::Local{"/tmp/it's"}, "pi", "a'b",
       "cd -- '/tmp/it'\\''s' && kelvo --backend 'pi' resume 'a'\\''b'"},
      {dm::target::Local{"/tmp/$(x) `y`"}, "kelvo", "t;rm", "cd -- '/tmp/$(x) `y`' && kelvo --backend 'kelvo' resume 't;rm'"},
      {dm::target::Local{"/tmp/\xff"}, "kelvo", "t", "cd -- '/tmp/\uFFFD' && kelvo --backend 'kelvo' resume 't'"},
  };
  for (const Case& c : cases) EXPECT_EQ(menu::resume_command(c.target, c.backend, c.thread), c.want);
}

}  // namespace
}  // namespace kelvo_desktop_menu_test
