// The switcher's rows as the workspace lists them and what choosing them
// does: projects and tabs before the actions, filtered by the query; the
// pages entered and left; a typed folder opened or its failure kept.
#include "kelvo_desktop/model/switcher_choices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace kelvo_desktop_test {
namespace {

namespace th = kelvo_desktop::model::themes;

TEST(ThemeNames, DisplayNamesAndMatching) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"dracula", "Dracula Dark"},       {"tokyo-night", "Tokyo Night Dark"}, {"github-dark", "GitHub Dark"},
      {"solarized-light", "Solarized Light"}, {"one_dark-pro", "One Dark Pro"},  {"--a__b-", "A B"},
      {"synthwave-84", "SynthWave 84"},  {"\u00E9t\u00E9", "\u00C9t\u00E9"},   {"stra\u00DFe", "Stra\u00DFe"},
      {"\u00DFig", "SSig"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(th::display_name(id), name) << id;
  const th::Theme tokyo{"tokyo-night", "Tokyo Night Dark", {}, false};
  EXPECT_TRUE(tokyo.matches("night"));
  EXPECT_TRUE(tokyo.matches("tokyo-n"));  // the id
  EXPECT_FALSE(tokyo.matches("dracula"));
}

class FakeCatalog final : public th::Catalog {
 public:
  std::vector<th::Listed> list(const std::optional<fs::path>& project) override {
    listed_for.push_back(project);
    return {{"dracula", {}}, {"github-dark", {}}, {"tokyo-night", {}}};
  }
  std::optional<std::string> save(const std::optional<fs::path>&, const std::string& id) override {
    saved.push_back(id);
    return failure;
  }
  std::vector<std::optional<fs::path>> listed_for;
  std::vector<std::string> saved;
  std::optional<std::string> failure;
};

// The theme page previews the highlighted theme in the tabs on screen (the
// one in use ends the preview instead), ends the preview when it is left,
// and a chosen theme is stored and applied to every tab.
TEST_F(SwitcherChoicesTest, TheThemePagePreviewsAppliesAndEndsItsPreview) {
  Workspace& w = start();
  w.apply_view(1, with(view_of("t1"), [](TabView& v) { v.theme_name = "github-dark"; }));
  w.new_tab();  // a second tab of the project, not on screen
  const std::uint64_t hidden = w.active_tab;
  w.select_thread(1);
  FakeCatalog catalog;
  RecordingPrompts prompts;
  w.prompts = &prompts;
  auto previews = [&](std::uint64_t tab) {
    std::vector<std::optional<std::string>> out;
    for (const TabInput& in : attacher.log(tab).inputs) {
      if (const auto* p = std::get_if<tab_input::PreviewTheme>(&in)) out.push_back(p->name);
    }
    return out;
  };
  using Names = std::vector<std::optional<std::string>>;

  sw::Switcher s;
  EXPECT_TRUE(sw::choose(w, s, {sw::ChoiceKind::ChangeTheme, {}, 0}, std::nullopt, &catalog).keep_open);
  sw::sync_themes(w, s);
  ASSERT_EQ(s.page(), sw::Page::ThemeList);
  EXPECT_EQ(catalog.listed_for, (std::vector<std::optional<fs::path>>{fs::path("/work/app")}));
  EXPECT_EQ(titles(sw::choices(w, s)), (std::vector<std::string>{"Dracula Dark", "GitHub Dark", "Tokyo Night Dark"}));
  EXPECT_EQ(s.highlight(), 1U);  // the theme in use, without a preview
  EXPECT_TRUE(previews(1).empty());

  s.step(1, 3);
  sw::sync_themes(w, s);
  s.step(-1, 3);
  sw::sync_themes(w, s);
  s.step(-1, 3);
  sw::sync_themes(w, s);
  sw::sync_themes(w, s);  // no move: nothing more
  EXPECT_EQ(previews(1), (Names{"tokyo-night", std::nullopt, "dracula"}));
  EXPECT_TRUE(previews(hidden).empty());

  // The query filters by name or id; back to the home page ends the preview.
  s.replace(std::nullopt, "tokyo-n");
  EXPECT_EQ(titles(sw::choices(w, s)), std::vector<std::string>{"Tokyo Night Dark"});
  ASSERT_TRUE(s.back());
  sw::sync_themes(w, s);
  EXPECT_FALSE(s.themes);
  EXPECT_EQ(previews(1), (Names{"tokyo-night", std::nullopt, "dracula", std::nullopt}));

  // A failed save keeps the page and warns; a good one applies everywhere.
  ASSERT_TRUE(sw::choose(w, s, {sw::ChoiceKind::ChangeTheme, {}, 0}, std::nullopt, &catalog).keep_open);
  catalog.failure = "theme dracula not found or failed to parse";
  const sw::Chosen failed = sw::choose(w, s, {sw::ChoiceKind::PickTheme, "dracula", 0}, std::nullopt, &catalog);
  EXPECT_TRUE(failed.keep_open);
  EXPECT_EQ(prompts.shown, (std::vector<std::pair<std::string, std::string>>{
                               {"Could not change theme", "theme dracula not found or failed to parse"}}));
  catalog.failure.reset();
  EXPECT_FALSE(sw::choose(w, s, {sw::ChoiceKind::PickTheme, "dracula", 0}, std::nullopt, &catalog).keep_open);
  EXPECT_EQ(catalog.saved, (std::vector<std::string>{"dracula", "dracula"}));
  for (std::uint64_t tab : {std::uint64_t{1}, hidden}) {
    EXPECT_EQ(attacher.log(tab).inputs.back(), TabInput(tab_input::ApplyTheme{"dracula"})) << tab;
  }
  // A theme row arriving on another page only closes the switcher.
  sw::Switcher home;
  EXPECT_FALSE(sw::choose(w, home, {sw::ChoiceKind::PickTheme, "dracula", 0}, std::nullopt, &catalog).keep_open);
  EXPECT_EQ(catalog.saved.size(), 2U);
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

// The home page lists saved drafts (newest first), and with a query the
// bookmarked and past threads of each project; a past thread with a draft
// is listed once. Choosing them reopens the draft or the thread.
TEST_F(SwitcherChoicesTest, DraftsBookmarksAndPastThreadsAreRowsThatReopen) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.refresh_history();
  auto list = std::make_shared<std::vector<HistoryThread>>(std::vector<HistoryThread>{
      {"h1", "Parser rewrite", "kelvo", 0, false, ThreadAttention::Nothing},
      {"h2", "Ask me", "kelvo", 0, false, ThreadAttention::Question},
      {"h3", "Parser draft", "kelvo", 0, false, ThreadAttention::Nothing}});
  ASSERT_TRUE(w.apply_history(1, Workspace::HistoryValue(HistoryList(list))));
  SidebarLayout layout;
  layout.bookmarks.push_back(Bookmark{{"kelvo", "b1"}, "Pinned parser"});
  w.set_sidebar_layout(target::Local{"/work/app"}, layout);
  auto draft = [](std::string thread, std::string text) {
    SavedTab d = record(std::move(thread));
    d.folder = "/work/app";
    d.draft = std::move(text);
    return d;
  };
  w.drafts = {draft("h3", "  Fix the parser\r\nsecond line"), draft("d2", " \n "), draft("d3", std::string(100, 'x'))};
  SavedTab elsewhere = draft("d4", "other project");
  elsewhere.folder = "/elsewhere";
  w.drafts.push_back(elsewhere);

  sw::Switcher s;
  std::vector<std::string> got = titles(sw::choices(w, s));
  ASSERT_GE(got.size(), 5U);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.begin() + 5),
            (std::vector<std::string>{"Reopen draft \u00B7 " + std::string(80, 'x'), "Reopen draft \u00B7 Attachments",
                                      "Reopen draft \u00B7 Fix the parser"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "Parser rewrite"), 0);  // past threads need a query

  s.replace(std::nullopt, "parser");
  const std::vector<sw::Row> rows = sw::choices(w, s);
  got = titles(rows);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{"Reopen draft \u00B7 Fix the parser", "Restore thread \u00B7 Pinned parser",
                                      "Parser rewrite"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "Parser draft"), 0);  // listed as its draft
  EXPECT_EQ(rows[2].detail, "History \u00B7 app");
  s.set_page(sw::Page::Home);
  s.replace(std::nullopt, "question");
  EXPECT_EQ(titles(sw::choices(w, s)).front(), "Ask me");

  // The draft opens in a tab of its own and leaves the saved drafts.
  const std::size_t tabs = w.tabs.size();
  EXPECT_FALSE(sw::choose(w, s, rows[0].choice, std::nullopt).keep_open);
  ASSERT_EQ(w.tabs.size(), tabs + 1);
  ASSERT_TRUE(w.tabs.back().saved);
  EXPECT_EQ(w.tabs.back().saved->draft, "  Fix the parser\r\nsecond line");
  EXPECT_EQ(w.drafts.size(), 3U);
  EXPECT_FALSE(sw::choose(w, s, rows[0].choice, std::nullopt).keep_open);  // gone: nothing more
  EXPECT_EQ(w.tabs.size(), tabs + 1);

  // A past thread and a bookmark open as tabs of their threads.
  sw::choose(w, s, rows[2].choice, std::nullopt);
  EXPECT_EQ(w.tabs.back().saved->thread, "h1");
  sw::choose(w, s, rows[1].choice, std::nullopt);
  EXPECT_EQ(w.tabs.back().saved->thread, "b1");
  EXPECT_EQ(w.tabs.size(), tabs + 3);
}

}  // namespace
}  // namespace kelvo_desktop_test
