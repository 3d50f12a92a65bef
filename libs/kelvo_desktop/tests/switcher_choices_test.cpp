// The switcher's rows as the workspace lists them and what choosing them
// does: projects and tabs before the actions, filtered by the query; the
// pages entered and left; a typed folder opened or its failure kept.
#include "kelvo_desktop/model/switcher_choices.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace sw = kelvo_desktop::model::switcher;
namespace fs = std::filesystem;

class SwitcherChoicesTest : public ::testing::Test {
 protected:
  Workspace& start() {
    WorkspaceStart s{target::Local{"/work/app"}, dir.path() / "desktop" / "state", {}, 1080};
    ws = std::make_unique<Workspace>(std::move(s), SavedSession{}, attacher, sink, err);
    return *ws;
  }
  static std::vector<std::string> titles(const std::vector<sw::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.title);
    return out;
  }
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
};

TEST_F(SwitcherChoicesTest, ProjectsAndTabsComeBeforeTheActionsAndFollowTheQuery) {
  Workspace& w = start();
  w.apply_view(1, with(view_of("t1"), [](TabView& v) { v.title = "Fix the parser"; }));
  w.open_project(target::Local{"/srv/blog"});
  sw::Switcher s;
  const std::vector<std::string> all = titles(sw::choices(w, s));
  ASSERT_GE(all.size(), 4U + 8U);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
            (std::vector<std::string>{"app", "blog", "Fix the parser", "Opening thread\u2026"}));
  EXPECT_EQ(all.back(), "Sandboxes");

  // The query matches labels and details in any case.
  s.replace(std::nullopt, "  PARSER ");
  EXPECT_EQ(titles(sw::choices(w, s)), std::vector<std::string>{"Fix the parser"});
  s.set_page(sw::Page::Home);
  s.replace(std::nullopt, "blog");
  const auto rows = sw::choices(w, s);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].choice.kind, sw::ChoiceKind::Project);
  EXPECT_EQ(rows[0].detail, "/srv/blog");
}

TEST_F(SwitcherChoicesTest, ChoosingRowsActsOnTheWorkspaceOrMovesBetweenPages) {
  Workspace& w = start();
  w.open_project(target::Local{"/srv/blog"});
  const std::uint64_t blog_tab = w.active_tab;
  sw::Switcher s;

  // A tab row activates the tab and closes; Open Folder leaves the prompt
  // to the window.
  EXPECT_FALSE(sw::choose(w, s, {sw::ChoiceKind::Tab, {}, 1}, std::nullopt).keep_open);
  EXPECT_EQ(w.active_tab, 1U);
  const sw::Chosen folder = sw::choose(w, s, {sw::ChoiceKind::OpenFolder, {}, 0}, std::nullopt);
  EXPECT_TRUE(folder.open_folder);
  EXPECT_FALSE(folder.keep_open);
  EXPECT_FALSE(sw::choose(w, s, {sw::ChoiceKind::Project, {}, w.tab(blog_tab)->project}, std::nullopt).keep_open);
  EXPECT_EQ(w.active_tab, blog_tab);

  // Pages: Sandboxes, then SSH; Escape's way back ends on Home.
  s.replace(std::nullopt, "ssh");
  EXPECT_TRUE(sw::choose(w, s, {sw::ChoiceKind::Sandboxes, {}, 0}, std::nullopt).keep_open);
  EXPECT_EQ(s.page(), sw::Page::Providers);
  EXPECT_EQ(s.query(), "");
  EXPECT_EQ(titles(sw::choices(w, s)), (std::vector<std::string>{"Lumo", "ComputeSDK", "SSH"}));
  EXPECT_TRUE(sw::choose(w, s, {sw::ChoiceKind::SshProvider, {}, 0}, std::nullopt).keep_open);
  EXPECT_EQ(s.page(), sw::Page::Ssh);
  EXPECT_TRUE(s.back());
  EXPECT_TRUE(s.back());
  EXPECT_EQ(s.page(), sw::Page::Home);
  EXPECT_FALSE(s.back());

  // A destination typed as ssh://… connects a remote project.
  EXPECT_FALSE(sw::choose(w, s, {sw::ChoiceKind::Connect, "ssh://box/src", 0}, std::nullopt).keep_open);
  EXPECT_TRUE(same_target(w.project(w.tab(w.active_tab)->project)->target, target::Ssh{"ssh://box/src"}));
}

TEST_F(SwitcherChoicesTest, ATypedFolderOpensOrKeepsItsFailureInTheFolderRow) {
  Workspace& w = start();
  const fs::path home = fs::canonical(dir.path());
  fs::create_directories(home / "code");
  std::ofstream(home / "file.txt") << "x";
  struct Case {
    std::string typed;
    std::string failure;  // empty: it opens
  };
  const Case cases[] = {{"~/missing", "Folder not found"},
                        {"~/file.txt", "This path points to a file"},
                        {(home / "file.txt").string(), "This path points to a file"},
                        {"~/code", ""}};
  for (const Case& c : cases) {
    sw::Switcher s;
    s.replace(std::nullopt, c.typed);
    const auto rows = sw::choices(w, s);
    ASSERT_EQ(rows.size(), 1U) << c.typed;
    EXPECT_EQ(rows[0].title, "Open " + c.typed);
    const sw::Chosen chosen = sw::choose(w, s, rows[0].choice, home);
    EXPECT_EQ(chosen.keep_open, !c.failure.empty()) << c.typed;
    if (c.failure.empty()) {
      EXPECT_TRUE(same_target(w.project(w.tab(w.active_tab)->project)->target, target::Local{(home / "code").string()}));
      continue;
    }
    const auto shown = sw::choices(w, s);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].title, c.failure) << c.typed;
    EXPECT_EQ(shown[0].detail, "Edit path or retry");
  }
  EXPECT_EQ(std::get<sw::FolderMessage>(sw::resolve_folder("~/x", std::nullopt)).text, "Home folder unavailable");
}

}  // namespace
}  // namespace kelvo_desktop_test
