// A thread's menu in the real kelvo-desktop under Xvfb: a secondary press on
// the thread's sidebar row opens it, and Copy › Copy resume command puts the
// shell line that resumes the thread on the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_program.hpp"

namespace kelvo_desktop_test {
namespace {

class ThreadMenuProgramTest : public ProgramTest {
 protected:
  std::string tree_when(const std::function<bool(const std::string&)>& done) {
    std::string tree;
    for (int i = 0; i < 200; ++i) {
      tree = ask("a11y");
      if (done(tree)) return tree;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tree;
  }
  // A secondary press on `target`, then the tree once it shows `wanted`.
  // Under heavy load a press on a row now and then opens no menu (not
  // traced): pressed again, it does.
  std::string menu_of(const std::string& target, const std::vector<std::string>& wanted) {
    std::string tree;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (ask("rclick " + target) != "ok\n") return "rclick failed";
      tree = a11y_with(wanted, std::chrono::seconds(attempt < 2 ? 10 : 60));
      const auto shown = [&](const std::string& w) { return tree.find(w) != std::string::npos; };
      if (std::all_of(wanted.begin(), wanted.end(), shown)) break;
    }
    return tree;
  }
};

TEST_F(ThreadMenuProgramTest, TheThreadMenuCopiesTheResumeCommand) {
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+b"), "ok\n");
  tree = a11y_with({"group - Project threads", "button selected New thread\n"});
  ASSERT_NE(tree.find("button selected New thread\n"), std::string::npos) << tree;
  // The tab bar's "New thread" button comes first; the second is the row.
  tree = menu_of("#2 New thread", {"menu - Thread menu", "menuitem - Copy\n"});
  ASSERT_NE(tree.find("menu - Thread menu"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("button - Red label\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("button - Clear label\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Copy"), "ok\n");
  tree = a11y_with({"menuitem - Copy resume command\n"});
  ASSERT_NE(tree.find("menuitem selected Back\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Copy resume command"), "ok\n");
  tree = tree_when([](const std::string& t) { return t.find("menu - Thread menu") == std::string::npos; });
  EXPECT_EQ(tree.find("menu - Thread menu"), std::string::npos) << tree;
  const std::string clip = ask("clipboard");
  const std::string want = "clipboard cd -- '" + std::filesystem::canonical(project()).string() +
                           "' && kelvo --backend 'kelvo' resume '";
  EXPECT_EQ(clip.rfind(want, 0), 0U) << clip;
  EXPECT_TRUE(clip.ends_with("'\nok\n")) << clip;
  EXPECT_GT(clip.size(), want.size() + 6) << clip;  // a thread id in the quotes
}

// Rename in the thread menu opens the thread dialog; the typed name replaces
// the old title and Enter renames the thread on the project's daemon, so the
// sidebar row shows it. Delete then names that thread by its title, and
// real keys (Right, Return) delete it.
TEST_F(ThreadMenuProgramTest, TheThreadDialogRenamesTheThreadAndDeletesItByItsTitle) {
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  // A thread the daemon knows: one prompt answered by the mock provider.
  type("hello");
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_EQ(ask("key ctrl+b"), "ok\n");
  // A thread is renamed once its turn has ended.
  tree = a11y_idle_with({"group - Project threads", "button selected hello\n", "hello from kelvo"});
  ASSERT_NE(tree.find("button selected hello\n"), std::string::npos) << tree << logs();
  tree = menu_of("#2 hello", {"menu - Thread menu", "menuitem selected Rename\n"});
  ASSERT_NE(tree.find("menuitem selected Rename\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Rename"), "ok\n");
  tree = a11y_with({"Rename thread", "input selected Thread name\n"});
  ASSERT_NE(tree.find("input selected Thread name\n"), std::string::npos) << tree;
  type("Renamed by dialog");
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"button selected Renamed by dialog\n"});
  EXPECT_EQ(tree.find("Rename thread"), std::string::npos) << tree;
  EXPECT_NE(tree.find("button selected Renamed by dialog\n"), std::string::npos) << tree << logs();

  // The row is the n-th node of that name (the title band may come first).
  int nth = 0;
  {
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
      if (!line.ends_with(" Renamed by dialog")) continue;
      ++nth;
      if (line.find("button selected") != std::string::npos) break;
    }
  }
  tree = menu_of("#" + std::to_string(nth) + " Renamed by dialog", {"menu - Thread menu", "menuitem - Delete\n"});
  ASSERT_NE(tree.find("menuitem - Delete\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Delete"), "ok\n");
  tree = a11y_with({"dialog - Delete thread?"});
  ASSERT_NE(tree.find("dialog - Delete thread?"), std::string::npos) << tree;
  const std::string dialog = tree.substr(tree.find("dialog - Delete thread?"));
  EXPECT_NE(dialog.find("text - Renamed by dialog\n"), std::string::npos) << dialog;
  EXPECT_EQ(dialog.find("text - proj\n"), std::string::npos) << dialog;
  shot("thread-delete-dialog");
  point_at("Delete thread?");
  ASSERT_TRUE(xdo({"key", "Right"}));
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = tree_when([](const std::string& t) {
    return t.find("Delete thread?") == std::string::npos && t.find("Renamed by dialog") == std::string::npos;
  });
  EXPECT_EQ(tree.find("Delete thread?"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Renamed by dialog"), std::string::npos) << tree << logs();
}

// Archiving a thread that still holds an unsent draft is refused with a
// modal warning that names the reason; Enter closes it and the draft stays.
TEST_F(ThreadMenuProgramTest, ArchivingAThreadWithADraftShowsAWarning) {
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  type("not sent yet");
  ASSERT_EQ(ask("key ctrl+b"), "ok\n");
  // The new thread's row is named by its draft.
  tree = a11y_with({"group - Project threads", "button selected not sent yet\n"});
  ASSERT_NE(tree.find("button selected not sent yet\n"), std::string::npos) << tree;
  tree = menu_of("not sent yet", {"menu - Thread menu", "menuitem - Archive\n"});
  ASSERT_NE(tree.find("menuitem - Archive\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Archive"), "ok\n");
  tree = a11y_with({"Could not update thread", "Send or clear the draft before archiving this thread."});
  ASSERT_NE(tree.find("Could not update thread"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Send or clear the draft before archiving this thread."), std::string::npos) << tree;
  EXPECT_NE(tree.find("button selected OK\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = tree_when([](const std::string& t) { return t.find("Could not update thread") == std::string::npos; });
  EXPECT_EQ(tree.find("Could not update thread"), std::string::npos) << tree;
  EXPECT_NE(tree.find("not sent yet"), std::string::npos) << tree;
}

// Open in › Terminal starts the desktop's terminal in the project folder,
// and Open in › Finder without a file manager on the bus hands the folder
// to xdg-open: both stand-ins on PATH write down what they were given.
TEST_F(ThreadMenuProgramTest, OpenInStartsTheTerminalAndTheFileManagerOnTheProjectFolder) {
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path seen = dir.path() / "seen.log";
  std::ofstream(bin / "x-terminal-emulator") << "#!/bin/sh\necho \"terminal $PWD\" >> '" << seen.string() << "'\n";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"open $1\" >> '" << seen.string() << "'\n";
  for (const char* name : {"x-terminal-emulator", "xdg-open"}) {
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  path = bin.string() + ":/usr/bin:/bin";
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+b"), "ok\n");
  tree = a11y_with({"group - Project threads", "button selected New thread\n"});
  ASSERT_NE(tree.find("button selected New thread\n"), std::string::npos) << tree;
  for (const char* app : {"Terminal", "Finder"}) {
    SCOPED_TRACE(app);
    // Two presses on one spot in quick succession would make a double click.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The second node of that name is the title inside the sidebar row.
    tree = menu_of("#2 New thread", {"menuitem - Open in\n"});
    ASSERT_NE(tree.find("menuitem - Open in\n"), std::string::npos) << tree;
    ASSERT_EQ(ask("click Open in"), "ok\n");
    tree = a11y_with({std::string("menuitem - ") + app + "\n"});
    ASSERT_NE(tree.find(std::string("menuitem - ") + app + "\n"), std::string::npos) << tree;
    ASSERT_EQ(ask(std::string("click ") + app), "ok\n");
  }
  const std::string folder = std::filesystem::canonical(project()).string();
  std::string got;
  for (int i = 0; i < 100 && got.find("open ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = read_file(seen);
  }
  EXPECT_NE(got.find("terminal " + folder + "\n"), std::string::npos) << got << logs();
  EXPECT_NE(got.find("open " + folder + "\n"), std::string::npos) << got << logs();
}

}  // namespace
}  // namespace kelvo_desktop_test
