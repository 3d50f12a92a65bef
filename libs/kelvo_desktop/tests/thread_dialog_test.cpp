/*
 * Checks the dialog that renames or deletes a thread, shown as a page of the switcher. A key goes
 * to dialog_key first, whose result says whether to close, confirm, swallow the key or let the
 * field edit. Focus decides which of these happens, so the tests follow it from key to key.
 * Confirming does not touch the workspace: it returns a request with the project, thread and
 * operation, or nothing if the name is blank.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/thread_dialog.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace sw = kelvo_desktop::model::switcher;
using Focus = sw::ThreadDialog::Focus;

// The key's name and the text it types are separate; key_char stays unset when typed is empty, as
// for the arrow keys.
KeyPress dialog_press(std::string name, std::string typed = "", bool shift = false) {
  KeyPress k;
  k.key = std::move(name);
  if (!typed.empty()) k.key_char = std::move(typed);
  k.mods.shift = shift;
  return k;
}

// No view is applied here: the dialog opens from the bookmark alone. ws is declared after the
// fakes it was given, so it is destroyed before them.
class ThreadDialogTest : public ::testing::Test {
 protected:
  ThreadDialogTest() {
    std::filesystem::create_directories(dir.path() / "app");
    ws = std::make_unique<Workspace>(
        WorkspaceStart{target::Local{(dir.path() / "app").string()}, dir.path() / "desktop" / "state", {}, 1080},
        SavedSession{}, attacher, sink, err);
  }
  // A key as the window handles it on the dialog page: the dialog's own
  // keys first, the rest typed into the field.
  sw::DialogKey type(sw::Switcher& s, const KeyPress& k) {
    const sw::DialogKey out = sw::dialog_key(s, k);
    // Text is inserted only if the dialog passes the key on and edit_key declines it. Without a
    // range, replace acts on the current selection, which is how the first letter wipes the old
    // title.
    if (out == sw::DialogKey::Edit && !s.edit_key(k, std::nullopt) && k.key_char) s.replace(std::nullopt, *k.key_char);
    return out;
  }

  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  const Bookmark thread{{"kelvo", "t"}, "Old title"};
};

TEST_F(ThreadDialogTest, RenameStartsWithTheTitleSelectedAndSavesTheTrimmedName) {
  sw::Switcher s = sw::open_thread_dialog(*ws, 7, thread, false);
  EXPECT_EQ(s.page(), sw::Page::Dialog);
  EXPECT_EQ(s.query(), "Old title");
  EXPECT_EQ(s.dialog->focus, Focus::Field);
  // The first character typed replaces the whole old title.
  type(s, dialog_press("n", "N"));
  EXPECT_EQ(s.query(), "N");
  // The space bar's key is named "space" but types " ", so the two arguments differ for that one
  // character.
  for (const char* c : {"e", "w", " "}) type(s, dialog_press(c == std::string(" ") ? "space" : c, c));
  // The empty range at 0 inserts in front: "New " becomes "  New ", and the confirmed name has
  // both ends trimmed to "New".
  s.replace(std::pair<std::size_t, std::size_t>{0, 0}, "  ");
  EXPECT_EQ(s.query(), "  New ");
  EXPECT_EQ(type(s, dialog_press("enter")), sw::DialogKey::Confirm);
  const auto request = sw::confirm_thread_dialog(s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->project, 7U);
  EXPECT_EQ(request->thread, thread);
  ASSERT_TRUE(std::holds_alternative<thread_op::Rename>(request->operation));
  EXPECT_EQ(std::get<thread_op::Rename>(request->operation).name, "New");

  // A blank name cannot be saved: the dialog stays open.
  s.replace(std::pair<std::size_t, std::size_t>{0, s.query().size()}, "   ");
  // The query is now three spaces. Both calls must refuse, since confirm_thread_dialog can be
  // called without asking can_confirm first.
  EXPECT_FALSE(sw::can_confirm(s));
  EXPECT_FALSE(sw::confirm_thread_dialog(s));
}

TEST_F(ThreadDialogTest, FocusCyclesAndTheFocusedControlTakesEnterAndSpace) {
  struct Step {
    const char* key;
    bool shift;
    Focus focus;  // after the key
    sw::DialogKey result;
  };
  // remove picks the delete dialog, which starts on Cancel; the rename dialog starts on the field.
  struct Case {
    const char* name;
    bool remove;
    std::vector<Step> steps;
  };
  // Tab goes Field, Cancel, Confirm and round again when renaming, but just between the two
  // buttons when deleting. Left on Confirm moves to Cancel in the delete dialog, yet is swallowed
  // in place in the rename dialog.
  const Case cases[] = {
      {"rename tab cycle",
       false,
       {{"tab", false, Focus::Cancel, sw::DialogKey::Consumed},
        {"tab", false, Focus::Confirm, sw::DialogKey::Consumed},
        {"tab", false, Focus::Field, sw::DialogKey::Consumed},
        {"tab", true, Focus::Confirm, sw::DialogKey::Consumed},
        {"left", false, Focus::Confirm, sw::DialogKey::Consumed},  // a button swallows other keys
        {"space", false, Focus::Confirm, sw::DialogKey::Confirm}}},
      {"rename space on cancel closes",
       false,
       {{"tab", false, Focus::Cancel, sw::DialogKey::Consumed}, {"space", false, Focus::Cancel, sw::DialogKey::Close}}},
      {"rename field edits", false, {{"left", false, Focus::Field, sw::DialogKey::Edit}}},
      // Focus starts on Cancel, so Enter at once cancels.
      {"delete enter cancels", true, {{"enter", false, Focus::Cancel, sw::DialogKey::Close}}},
      {"delete right then enter", true,
       {{"right", false, Focus::Confirm, sw::DialogKey::Consumed}, {"enter", false, Focus::Confirm, sw::DialogKey::Confirm}}},
      // Tab never reaches the read-only field.
      {"delete tab", true,
       {{"tab", false, Focus::Confirm, sw::DialogKey::Consumed},
        {"tab", false, Focus::Cancel, sw::DialogKey::Consumed},
        {"tab", true, Focus::Confirm, sw::DialogKey::Consumed},
        {"left", false, Focus::Cancel, sw::DialogKey::Consumed}}},
      {"escape", true, {{"escape", false, Focus::Cancel, sw::DialogKey::Close}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case gets a fresh dialog, while its steps build on the focus left by the step before.
    sw::Switcher s = sw::open_thread_dialog(*ws, 1, thread, c.remove);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.key);
      EXPECT_EQ(type(s, dialog_press(step.key, "", step.shift)), step.result);
      EXPECT_EQ(s.dialog->focus, step.focus);
    }
  }
}

TEST_F(ThreadDialogTest, TheDeleteDialogsQueryIsReadOnlyAndConfirmDeletes) {
  sw::Switcher s = sw::open_thread_dialog(*ws, 3, thread, true);
  EXPECT_EQ(s.query(), "");
  EXPECT_EQ(type(s, dialog_press("x", "x")), sw::DialogKey::Consumed);
  // This bypasses dialog_key, so replace itself has to refuse the text.
  s.replace(std::nullopt, "typed");  // committed text from an input method
  EXPECT_EQ(s.query(), "");
  // An empty query does not block deleting; the rule against blank names is for renaming.
  EXPECT_TRUE(sw::can_confirm(s));
  const auto request = sw::confirm_thread_dialog(s);
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<thread_op::Delete>(request->operation));
  // With a button focused the rename dialog's field takes no text either.
  sw::Switcher r = sw::open_thread_dialog(*ws, 3, thread, false);
  // Moves focus to Cancel. The old title was selected on opening, so text let through here would
  // have replaced it.
  type(r, dialog_press("tab"));
  EXPECT_EQ(type(r, dialog_press("x", "x")), sw::DialogKey::Consumed);
  r.replace(std::nullopt, "typed");
  EXPECT_EQ(r.query(), "Old title");
}

TEST_F(ThreadDialogTest, OpeningInANarrowWindowHidesTheSidebar) {
  ws->window_width = 600;
  ws->animations_off = true;
  ws->sidebar_open = true;
  (void)sw::open_thread_dialog(*ws, 1, thread, false);
  EXPECT_FALSE(ws->sidebar_open);
  // Same workspace, now wide. The sidebar is opened again by hand because the first dialog closed
  // it.
  ws->window_width = 1080;
  ws->sidebar_open = true;
  (void)sw::open_thread_dialog(*ws, 1, thread, false);
  EXPECT_TRUE(ws->sidebar_open);
}

}  // namespace
}  // namespace kelvo_desktop_test
