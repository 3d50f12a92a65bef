// "Open Folder…" as a user meets it in the real kelvo-desktop under Xvfb:
// with no session bus the system chooser fails once, the desktop's own
// picker opens beside the project, a folder chosen there opens as a project
// and is in the saved session; the next Ctrl+O opens the picker directly.
#include <gtest/gtest.h>

#include <functional>

#include "desktop_program.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;

class PickerProgramTest : public ProgramTest {
 protected:
  // The tree once the line part is gone from it.
  // The tree once `done` holds of it, or the last one after 20 s.
  std::string tree_when(const std::function<bool(const std::string&)>& done) {
    std::string tree;
    for (int i = 0; i < 200; ++i) {
      tree = ask("a11y");
      if (done(tree)) return tree;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tree;
  }
  std::string tree_without(const std::string& gone) {
    return tree_when([&](const std::string& tree) { return tree.find(gone) == std::string::npos; });
  }
  void TearDown() override {
    ProgramTest::TearDown();
    stop(portal_);
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  pid_t portal_ = -1;
};

TEST_F(PickerProgramTest, OpenFolderFallsBackToTheOwnPickerAndOpensTheChosenFolderAsAProject) {
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "other" / "deeper");
  std::ofstream(top / "notes.txt") << "not a folder";
  start();
  std::string tree = a11y_with({"button - Application menu"});
  ASSERT_NE(tree.find("button - Application menu"), std::string::npos) << tree << logs();

  // The menu's item: the picker starts in the project's parent folder,
  // listing folders only.
  ASSERT_EQ(ask("click Application menu"), "ok\n");
  tree = a11y_with({"menuitem - Open Folder\u2026"});
  ASSERT_EQ(ask("click Open Folder\u2026"), "ok\n");
  // The folders are listed on a background thread: wait for the rows.
  tree = a11y_with({"text - " + top.string(), " - other\n", " - proj\n", "button - Open folder"});
  ASSERT_NE(tree.find("text - " + top.string()), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(" - proj\n"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("notes.txt"), std::string::npos) << tree;
  EXPECT_NE(tree.find("text - Paste a path with Ctrl+V or drop it here"), std::string::npos) << tree;
  EXPECT_EQ(count(logs(), "Zinto system picker unavailable: "), 1U) << logs();

  // Into "other", then "Open folder": the picker closes and the folder is a
  // project of the window.
  ASSERT_EQ(ask("click other"), "ok\n");
  tree = a11y_with({"text - " + (top / "other").string(), "deeper"});
  ASSERT_NE(tree.find("deeper"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Open folder"), "ok\n");
  tree = tree_without("button - Open folder");
  ASSERT_EQ(tree.find("button - Open folder"), std::string::npos) << tree;
  tree = a11y_with({"tab selected other", "tab - proj"});
  ASSERT_NE(tree.find("tab selected other"), std::string::npos) << tree;
  // Saved once its session has a thread.
  tree = tree_without("Opening thread\u2026");
  ASSERT_EQ(tree.find("Opening thread\u2026"), std::string::npos) << tree << logs();

  // Ctrl+O again: straight into the picker (no second system attempt),
  // started beside the now active project; Escape answers nothing.
  ASSERT_EQ(ask("key ctrl+o"), "ok\n");
  tree = a11y_with({"text - " + top.string(), "button - Open folder"});
  ASSERT_NE(tree.find("button - Open folder"), std::string::npos) << tree << logs();
  // Quitting at once, before the display has given the main window its
  // focus back, still quits; with every attachment ending in time it prints
  // no time-out, and the new project is in the saved session.
  ASSERT_EQ(ask("key escape"), "ok\n");
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  const auto status = wait_exit(desktop_, std::chrono::seconds(30));
  ASSERT_TRUE(status) << logs();
  desktop_ = -1;
  EXPECT_EQ(*status, 0) << logs();
  EXPECT_EQ(logs().find("Timed out waiting for Zinto controllers to disconnect"), std::string::npos) << logs();
  EXPECT_EQ(count(logs(), "Zinto system picker unavailable: "), 1U) << logs();
  std::string saved;
  for (const auto& e : fs::recursive_directory_iterator(config())) {
    if (e.path().filename() == "tabs.json") saved += read_file(e.path());
  }
  EXPECT_NE(saved.find((top / "other").string()), std::string::npos) << saved;
}

// With a session bus but no desktop portal on it, the system chooser's
// call fails with the bus's answer and the own picker opens instead.
TEST_F(PickerProgramTest, ASessionBusWithoutAPortalFallsBackToTheOwnPicker) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(start_bus()) << read_file(dir.path() / "bus.log");
  start();
  std::string tree = a11y_with({"button - Application menu"});
  ASSERT_NE(tree.find("button - Application menu"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+o"), "ok\n");
  tree = a11y_with({"button - Open folder"});
  EXPECT_NE(tree.find("button - Open folder"), std::string::npos) << tree << logs();
  const std::string log = logs();
  const auto line = log.find("Zinto system picker unavailable: ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("org.freedesktop.portal.Desktop"), std::string::npos)
      << log;
  ASSERT_EQ(ask("key escape"), "ok\n");
}

// A portal that takes the request and goes away without answering: the
// own picker opens all the same. The same portal's settings ask for
// reduced motion, which the window takes.
TEST_F(PickerProgramTest, APortalThatDiesWithoutAnsweringFallsBackToTheOwnPicker) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(start_bus()) << read_file(dir.path() / "bus.log");
  const fs::path fake = (fs::read_symlink("/proc/self/exe").parent_path() / KELVO_FAKE_PORTAL_FROM_TESTS).lexically_normal();
  portal_ = spawn({fake.string()}, {"PATH=/usr/bin:/bin", "HOME=" + home().string(), bus_address_, "QT_QPA_PLATFORM=offscreen"},
                  dir.path(), -1, dir.path() / "portal.log");
  ASSERT_GT(portal_, 0);
  for (int i = 0; i < 200 && read_file(dir.path() / "portal.log").find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(read_file(dir.path() / "portal.log").find("ready"), std::string::npos) << read_file(dir.path() / "portal.log");
  start();
  std::string tree = a11y_with({"button - Application menu"});
  ASSERT_NE(tree.find("button - Application menu"), std::string::npos) << tree << logs();
  EXPECT_EQ(ask("motion"), "motion reduced\nok\n");
  ASSERT_EQ(ask("key ctrl+o"), "ok\n");
  tree = a11y_with({"button - Open folder"});
  EXPECT_NE(tree.find("button - Open folder"), std::string::npos) << tree << logs() << read_file(dir.path() / "portal.log");
  EXPECT_NE(read_file(dir.path() / "portal.log").find("OpenFile taken"), std::string::npos);
  EXPECT_NE(logs().find("Zinto system picker unavailable: the desktop portal went away without answering"),
            std::string::npos)
      << logs();
  ASSERT_EQ(ask("key escape"), "ok\n");
}

// The switcher by Ctrl+K: its rows follow the query, Escape closes it, and
// its "Open Folder" row asks for a folder as the menu's item does.
TEST_F(PickerProgramTest, TheSwitcherFiltersItsRowsAndItsOpenFolderRowOpensThePicker) {
  start();
  std::string tree = a11y_with({"button - Application menu", "tab selected proj"});
  ASSERT_NE(tree.find("tab selected proj"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  tree = a11y_with({"input - Switch to", "Open Folder\n", "Browse threads"});
  ASSERT_NE(tree.find("input - Switch to"), std::string::npos) << tree;
  EXPECT_NE(tree.substr(tree.find("input - Switch to")).find(" - proj\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("key escape"), "ok\n");
  tree = tree_without("input - Switch to");
  ASSERT_EQ(tree.find("input - Switch to"), std::string::npos) << tree;

  // Typed text filters the rows; Enter chooses the highlighted one.
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  tree = a11y_with({"input - Switch to"});
  type("open f");
  // Each key filters again: wait for the rows of the whole query.
  tree = tree_when([](const std::string& t) {
    const std::size_t at = t.find("input - Switch to");
    return at != std::string::npos && t.find("Browse threads", at) == std::string::npos &&
           t.find("selected Open Folder\n", at) != std::string::npos && t.find(" - proj\n", at) == std::string::npos;
  });
  ASSERT_NE(tree.find("input - Switch to"), std::string::npos) << tree;
  const std::string rows = tree.substr(tree.find("input - Switch to"));
  EXPECT_NE(rows.find("selected Open Folder\n"), std::string::npos) << tree;
  EXPECT_EQ(rows.find(" - proj\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"button - Open folder", "text - " + fs::canonical(dir.path()).string()});
  ASSERT_NE(tree.find("button - Open folder"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key escape"), "ok\n");
  // Once the picker is gone the main window answers again, and its tree
  // can still be the one of its last frame before the picker (the switcher
  // open) until it draws anew: the tree once both are gone, or the last one.
  tree = tree_when([](const std::string& t) {
    return t.find("button - Open folder") == std::string::npos && t.find("input - Switch to") == std::string::npos;
  });
  EXPECT_EQ(tree.find("button - Open folder"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("input - Switch to"), std::string::npos) << tree;
}

// A folder path typed into the switcher opens as a project; a project tab's
// menu (secondary press) moves the tab and closes its project by its
// accelerator.
TEST_F(PickerProgramTest, ATypedFolderOpensFromTheSwitcherAndTheTabMenuMovesAndClosesProjects) {
  const fs::path other = fs::canonical(dir.path()) / "other";
  fs::create_directories(other);
  start();
  std::string tree = a11y_with({"tab selected proj"});
  ASSERT_NE(tree.find("tab selected proj"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  tree = a11y_with({"input - Switch to"});
  type(other.string());
  tree = a11y_with({"selected Open " + other.string()});
  ASSERT_NE(tree.find("selected Open " + other.string()), std::string::npos) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"tab selected other", "tab - proj"});
  ASSERT_NE(tree.find("tab selected other"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("input - Switch to"), std::string::npos) << tree;
  EXPECT_LT(tree.find("tab - proj"), tree.find("tab selected other")) << tree;

  ASSERT_EQ(ask("rclick proj"), "ok\n");
  tree = a11y_with({"menu - Project tab menu", "menuitem - Move Tab Right", "menuitem - Close Tab"});
  ASSERT_NE(tree.find("menuitem - Move Tab Left"), std::string::npos) << tree;
  EXPECT_NE(tree.find("menuitem - Bookmark\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Move Tab Right"), "ok\n");
  tree = tree_without("menu - Project tab menu");
  ASSERT_NE(tree.find("tab - proj"), std::string::npos) << tree;
  EXPECT_LT(tree.find("tab selected other"), tree.find("tab - proj")) << tree;

  // Ctrl+Shift+W in the open menu closes the project it was opened on.
  ASSERT_EQ(ask("rclick proj"), "ok\n");
  tree = a11y_with({"menu - Project tab menu"});
  ASSERT_EQ(ask("key ctrl+shift+w"), "ok\n");
  tree = tree_without("tab - proj");
  EXPECT_EQ(tree.find("tab - proj"), std::string::npos) << tree;
  EXPECT_NE(tree.find("tab selected other"), std::string::npos) << tree;
}

// Started from a launcher in "/" with no workspace to reopen: only the
// folder prompt shows, in the home folder; the folder chosen there gets a
// desktop of its own, which records it as the last workspace.
TEST_F(PickerProgramTest, ALauncherStartWithoutAWorkspaceAsksForOneAndStartsTheDesktopThere) {
  fs::create_directories(home() / "work" / "src");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  fd_ = sv[0];
  desktop_ = spawn({program().string()},
                   {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KELVO_CONFIG_DIR=" + config().string(),
                    "XDG_RUNTIME_DIR=" + (home() / "run").string(), "DISPLAY=:" + std::to_string(display_),
                    "QT_QPA_PLATFORM=xcb", "KELVO_DESKTOP_TEST_CONTROL_FD=3", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                    "ASAN_OPTIONS=detect_leaks=0"},
                   "/", sv[1], dir.path() / "desktop.log");
  ::close(sv[1]);
  ASSERT_GT(desktop_, 0);
  const pid_t group = desktop_;

  std::string tree = a11y_with({"text - " + home().string(), "work", "button - Open folder"});
  ASSERT_NE(tree.find("button - Open folder"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("tablist - Projects"), std::string::npos) << tree;  // no main window
  ASSERT_EQ(ask("click work"), "ok\n");
  tree = a11y_with({"text - " + (home() / "work").string(), "src"});
  ASSERT_NE(tree.find("src"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Open folder"), "ok\n");
  const auto status = wait_exit(desktop_, std::chrono::seconds(30));
  ASSERT_TRUE(status) << logs();
  desktop_ = -1;
  EXPECT_EQ(*status, 0) << logs();

  // The started desktop (in the prompt's process group) names its folder.
  const fs::path last = config() / "desktop" / "last-workspace.json";
  const std::string recorded = read_file_when_written(last, std::chrono::seconds(30));
  ::kill(-group, SIGKILL);
  EXPECT_EQ(recorded, "\"" + (home() / "work").string() + "\"") << logs();
}

}  // namespace
}  // namespace kelvo_desktop_test
