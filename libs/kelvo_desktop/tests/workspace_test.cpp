/*
 * Drives a Workspace through user scenarios against fakes: views go in through apply_view, tabs,
 * projects and panes are opened, moved and closed, and the results are read from the workspace's
 * own fields, the requests and inputs in the attacher's log, and the sessions recorded by the
 * sink. Each fixture test has to call start before it touches ws. Tab ids count up from 1 in a new
 * workspace, so the tests name the first tab by number. A tab has no saved record until its first
 * view, a restored session or a history thread gives it one, which is why so many tests apply a
 * view before they look at what was written. The plain tests check alert order and titles on
 * hand-built tabs, without a workspace.
 */
#include "kelvo_desktop/model/workspace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

// Owns the scratch folder, the fakes and the workspace under test. Googletest builds a new fixture
// for each test, so ids, logs and saved sessions start from nothing each time.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The bookmarks test finds bookmarks.json through the parent of this path, so a change here
  // moves that file's place as well.
  std::filesystem::path state() const { return dir.path() / "desktop" / "state"; }
  // May be called again within a test. The new workspace is built first and the assignment then
  // destroys the old one, so a reference returned by an earlier call dangles. The folder, the
  // attacher's log, the sink and err carry over.
  Workspace& start(SavedSession session = {}, std::vector<std::string> args = {}, float width = 1080) {
    WorkspaceStart s{target::Local{"/work/app"}, state(), std::move(args), width};
    ws = std::make_unique<Workspace>(std::move(s), std::move(session), attacher, sink, err);
    return *ws;
  }
  // Goes over the tab's whole input log and adds each match as 0 or 1, so a draft pushed a second
  // time shows up as 2.
  std::size_t restore_drafts(std::uint64_t tab) {
    std::size_t n = 0;
    for (const auto& in : attacher.log(tab).inputs) n += std::holds_alternative<tab_input::RestoreDraft>(in);
    return n;
  }
  // Opens a project with one tab showing `thread` and returns the tab id.
  std::uint64_t open_with_thread(const Target& target, const std::string& thread) {
    // Opening a project makes its tab the active one, which is how the id is found. For a folder
    // that is already open this would be the id of an existing tab.
    ws->open_project(target);
    const std::uint64_t id = ws->active_tab;
    ws->apply_view(id, view_of(thread));
    return id;
  }

  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  // Declared last and so destroyed first, while the attacher, sink and stream it was handed still
  // exist.
  std::unique_ptr<Workspace> ws;
};

// No view has arrived yet, so the tab has only its placeholder title and no record that could be
// saved.
TEST_F(WorkspaceTest, AFreshStartOpensTheStartFolderWithOneTabAndSavesNothing) {
  Workspace& w = start();
  ASSERT_EQ(w.projects.size(), 1U);
  ASSERT_EQ(w.tabs.size(), 1U);
  EXPECT_EQ(w.projects[0].id, w.tabs[0].id);  // a project takes its first tab's number
  EXPECT_EQ(w.active_tab, 1U);
  EXPECT_EQ(w.projects[0].layout, Layout(1));
  EXPECT_EQ(w.tabs[0].title(), "Opening thread\u2026");
  ASSERT_EQ(attacher.requests.size(), 1U);
  EXPECT_FALSE(attacher.requests[0].remote);
  EXPECT_TRUE(sink.saved.empty());
}

// A saved session names tabs by index from 0, a running workspace by id from 1. Restoring
// therefore turns the pane tree (0, 1) into (1, 2) and active 1 into tab 2, and persist has to
// turn both back.
TEST_F(WorkspaceTest, RestoresTabsPanesAndSelectionAndSavesThemBackTheSameWay) {
  SavedSession s;
  SavedTab a1 = record("a1");
  a1.folder = "/a";
  SavedTab a2 = record("a2");
  // Differs from "/a" only in trailing slashes, so both tabs share one project and both are
  // written back as "/a". That makes three projects out of four tabs.
  a2.folder = "/a//";
  a2.selected = true;
  SavedTab b1 = record("b1", "codex");
  b1.host = "ssh://h/x";
  SavedTab c1 = record("c1");  // no place: the start folder
  s.tabs = {a1, a2, b1, c1};
  s.active = 1;
  s.panes = {Layout::pair(Split::Right, 0.4F, Layout(0), Layout(1))};
  s.hosts = {"ssh://h/x"};
  Workspace& w = start(s);

  ASSERT_EQ(w.projects.size(), 3U);
  EXPECT_EQ(w.tabs.size(), 4U);
  EXPECT_EQ(w.active_tab, 2U);
  EXPECT_EQ(w.projects[0].layout, Layout::pair(Split::Right, 0.4F, Layout(1), Layout(2)));
  EXPECT_EQ(w.projects[0].focused_tab, 2U);
  // The remote project's first tab is the third one restored, hence the id 3.
  EXPECT_EQ(w.projects[1].id, 3U);
  EXPECT_EQ(attacher.requests[2].remote, std::optional<std::string>("ssh://h/x"));
  EXPECT_TRUE(same_target(w.projects[2].target, target::Local{"/work/app"}));

  w.persist();
  ASSERT_EQ(sink.saved.size(), 1U);
  const SavedSession& out = sink.saved.back();
  ASSERT_EQ(out.tabs.size(), 4U);
  EXPECT_EQ(out.active, 1U);
  EXPECT_FALSE(out.tabs[0].selected);
  EXPECT_TRUE(out.tabs[1].selected);
  EXPECT_EQ(out.tabs[1].folder, std::optional<std::string>("/a"));
  EXPECT_EQ(out.tabs[3].folder, std::optional<std::string>("/work/app"));
  // A remote tab is written without a folder; its place is the host.
  EXPECT_FALSE(out.tabs[2].folder);
  ASSERT_EQ(out.panes.size(), 1U);
  EXPECT_EQ(out.panes[0], Layout::pair(Split::Right, 0.4F, Layout(0), Layout(1)));
  EXPECT_EQ(out.hosts, s.hosts);
}

TEST_F(WorkspaceTest, SavedPaneTreesThatDoNotFitTheirProjectLeaveOnePane) {
  const std::vector<Layout> trees = {
      Layout::pair(Split::Right, 0.5F, Layout(0), Layout(2)),  // index 2 is another project's
      Layout::pair(Split::Down, 0.5F, Layout(0), Layout(0)),   // one tab twice
      Layout::pair(Split::Right, 0.5F, Layout(7), Layout(1)),  // starts outside the list
  };
  for (const Layout& tree : trees) {
    SavedSession s;
    SavedTab a = record("a");
    SavedTab b = record("b");
    SavedTab other = record("o");
    other.folder = "/elsewhere";
    // The first two tabs name no place and share the start folder, so project 0 holds indexes 0
    // and 1. A tree that names another index, or one index twice, cannot be shown there and is
    // dropped whole.
    s.tabs = {a, b, other};
    s.active = 9;  // past the end: the last tab
    s.panes = {tree};
    // Replaces the workspace of the previous round, so ids begin at 1 again and the last of three
    // tabs is 3.
    Workspace& w = start(s);
    EXPECT_TRUE(w.projects[0].layout.is_leaf()) << kelvo_base::to_json_string(tree);
    EXPECT_EQ(w.active_tab, 3U);
  }
}

TEST_F(WorkspaceTest, ResumeOpensOnlyTheStartFolderButKeepsTheRestOfTheSession) {
  SavedSession s;
  s.tabs = {record("a")};
  s.hosts = {"ssh://h"};
  s.drafts = {record("d")};
  s.closed = {record("c")};
  // The word is recognised behind a flag too. The saved tab "a" is not opened, but hosts, drafts
  // and closed tabs are carried along, so the next save still has them.
  Workspace& w = start(s, {"--flag", "resume"});
  ASSERT_EQ(w.tabs.size(), 1U);
  EXPECT_FALSE(w.tabs[0].saved);
  EXPECT_EQ(w.hosts, s.hosts);
  EXPECT_EQ(w.drafts.size(), 1U);
  EXPECT_EQ(w.closed.size(), 1U);
}

TEST_F(WorkspaceTest, ARestoredDraftIsPushedOnceAndKeptUntilTheComposerShowsIt) {
  SavedSession s;
  SavedTab t = record("t1");
  t.folder = "/work/app";
  t.selected = true;
  t.draft = "half a thought";
  t.images = {"/tmp/i.png"};
  s.tabs = {t};
  Workspace& w = start(s);

  // The view shows the thread the record was saved for, and that match is what lets the draft be
  // pushed into the composer.
  w.apply_view(1, view_of("t1"));
  ASSERT_EQ(restore_drafts(1), 1U);
  EXPECT_EQ(std::get<tab_input::RestoreDraft>(attacher.log(1).inputs.back()),
            (tab_input::RestoreDraft{"t1", "half a thought", {"/tmp/i.png"}}));
  ASSERT_FALSE(sink.saved.empty());
  EXPECT_EQ(sink.saved.back().tabs[0].draft, "half a thought");  // still pending: the record keeps it

  // The composer now holds the restored text. The pasted attachment has no path, so it cannot be
  // written to the record and only "/tmp/i.png" is expected there.
  auto shown = with(view_of("t1"), [](TabView& v) {
    v.composer = "half a thought";
    v.attachments = {{"i.png", "/tmp/i.png"}, {"pasted", std::nullopt}};
  });
  w.apply_view(1, shown);
  // The same view once more: a draft that has been shown must not be pushed again, or it would
  // overwrite what the user types next.
  w.apply_view(1, shown);
  EXPECT_EQ(restore_drafts(1), 1U);
  EXPECT_EQ(w.tab(1)->saved->images, std::vector<std::string>{"/tmp/i.png"});

  // While a submission is in flight its emptied composer saves no draft;
  // one typed while the turn runs is kept.
  w.apply_view(1, with(view_of("t1"), [](TabView& v) {
    v.busy = true;
    v.attachments = {{"i.png", "/tmp/i.png"}};
  }));
  EXPECT_EQ(w.tab(1)->saved->draft, "");
  EXPECT_TRUE(w.tab(1)->saved->images.empty());
  // Also busy, but with text in the composer. The empty composer, not the busy flag alone, is what
  // marks a submission, so text and image are both kept here.
  w.apply_view(1, with(shown, [](TabView& v) { v.busy = true; }));
  EXPECT_EQ(w.tab(1)->saved->draft, "half a thought");
  EXPECT_EQ(w.tab(1)->saved->images, std::vector<std::string>{"/tmp/i.png"});
}

TEST_F(WorkspaceTest, AFirstSnapshotOfAnotherThreadDropsTheRestoredDraft) {
  SavedSession s;
  SavedTab t = record("t1");
  t.draft = "stale";
  s.tabs = {t};
  Workspace& w = start(s);
  // The record was for t1 but the tab shows t9. The old text belongs to another conversation, so
  // it is not pushed and the record moves to t9 with an empty draft.
  w.apply_view(1, view_of("t9"));
  EXPECT_EQ(restore_drafts(1), 0U);
  EXPECT_EQ(w.tab(1)->saved->thread, "t9");
  EXPECT_EQ(w.tab(1)->saved->draft, "");
}

TEST_F(WorkspaceTest, ADraftKeptForAThreadIsTakenWhenATabShowsIt) {
  SavedSession s;
  SavedTab kept = record("t5");
  // The trailing slash must not keep this record from matching the start folder "/work/app".
  kept.folder = "/work/app/";
  kept.draft = "kept";
  s.drafts = {kept};
  Workspace& w = start(s);
  // Showing t5 moves the draft out of the workspace's list and into the tab's record, so it is
  // held in one place and pushed once.
  w.apply_view(1, view_of("t5"));
  EXPECT_TRUE(w.drafts.empty());
  EXPECT_EQ(restore_drafts(1), 1U);
  EXPECT_EQ(w.tab(1)->saved->draft, "kept");
}

TEST_F(WorkspaceTest, CompletionMarkersBecomeUnreadRepliesAndOpeningTheRowFollowsTheEnd) {
  Workspace& w = start();
  // The first marker a tab reports has nothing to be compared with and counts as seen. Otherwise a
  // thread opened with an old reply would alert at once.
  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.completion = "m1"; }));
  EXPECT_TRUE(same_completion(w.tab(1)->saved->completion, completion::Seen{"m1"}));
  EXPECT_FALSE(tab_alert(*w.tab(1)));
  // A marker that differs from the one on record means a reply has finished since, so m1 followed
  // by m2 raises the alert.
  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.completion = "m2"; }));
  EXPECT_EQ(tab_alert(*w.tab(1)), Alert::UnreadReply);
  // Opening the row of a tab with an unread reply raises the counter by one, which asks the view
  // to scroll to the end of the thread.
  w.open_thread_row(1);
  EXPECT_EQ(w.follow_end_requests, 1U);
  // Waiting for an approval outranks the unread reply and does not scroll.
  w.apply_view(1, with(view_of("t"), [](TabView& v) {
    v.completion = "m2";
    v.pending = PendingInteraction::Approval;
  }));
  EXPECT_EQ(tab_alert(*w.tab(1)), Alert::NeedsApproval);
  w.open_thread_row(1);
  EXPECT_EQ(w.follow_end_requests, 1U);
}

TEST_F(WorkspaceTest, TypingSavesTheDraftAndAnUnchangedSnapshotSavesNothing) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  // The first view gives the tab its record and causes one save. The count is kept so that the
  // later steps are measured against it.
  const std::size_t after_first = sink.saved.size();
  EXPECT_EQ(after_first, 1U);
  // An identical view changes no record, so nothing is written; without that rule each snapshot
  // would write the whole session again.
  w.apply_view(1, view_of("t"));
  EXPECT_EQ(sink.saved.size(), after_first);
  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.composer = "h"; }));
  EXPECT_EQ(sink.saved.size(), after_first + 1);
  EXPECT_EQ(sink.saved.back().tabs[0].draft, "h");
}

TEST_F(WorkspaceTest, OpeningAnOpenFolderActivatesItAndAClosedOneComesBackWithItsTabs) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  const std::uint64_t other = open_with_thread(target::Local{"/srv/b"}, "b1");
  ws->new_tab();
  const std::uint64_t second = w.active_tab;
  w.apply_view(second, with(view_of("b2"), [](TabView& v) { v.composer = "unsent"; }));
  // Goes back to the first tab of the folder before the project is closed, so that b1 is the
  // selected tab when the folder is reopened. The text in b2 stays unsent.
  w.select_thread(other);
  const std::size_t tabs = w.tabs.size();

  // The trailing slash still names the open start folder, so its tab is activated and the number
  // of tabs stays the same.
  w.open_project(target::Local{"/work/app/"});
  EXPECT_EQ(w.active_tab, 1U);
  EXPECT_EQ(w.tabs.size(), tabs);

  // A local project with a draft is remembered when closed.
  w.close_project(w.tab(other)->project);
  EXPECT_EQ(w.active_tab, 1U);
  // One record per tab of the closed project. Reopening the folder takes both out of the list
  // again, so they cannot be restored twice.
  ASSERT_EQ(w.closed.size(), 2U);
  w.open_project(target::Local{"/srv/b"});
  ASSERT_EQ(w.tabs.size(), tabs);
  EXPECT_TRUE(w.closed.empty());
  // The reopened tabs are found through active_tab and the end of the list, not through the ids
  // they had before closing.
  EXPECT_EQ(w.tab(w.active_tab)->saved->thread, "b1");  // the selected one
  EXPECT_EQ(w.tab(w.tabs.back().id)->saved->draft, "unsent");
}

// The picker opened from a tab starts beside its local project for folders
// and inside it for files; a remote project or the root gives no start.
TEST_F(WorkspaceTest, APickerStartsBesideTheActiveLocalProjectAndItsFoldersOpenInOrder) {
  using path_picker::PickKind;
  Workspace& w = start();
  EXPECT_EQ(w.pick_start(PickKind::Folders), std::optional<std::filesystem::path>("/work"));
  EXPECT_EQ(w.pick_start(PickKind::Files), std::optional<std::filesystem::path>("/work/app"));
  // The root has no folder beside it, so picking several folders gets no start, while picking a
  // single folder begins in the root itself.
  w.open_project(target::Local{"/"});
  EXPECT_EQ(w.pick_start(PickKind::Folders), std::nullopt);
  EXPECT_EQ(w.pick_start(PickKind::SingleFolder), std::optional<std::filesystem::path>("/"));
  w.open_project(target::Ssh{"ssh://h/x"});
  EXPECT_EQ(w.pick_start(PickKind::Files), std::nullopt);

  // Chosen folders: canonical where they resolve (a symbolic link is its
  // folder), as given where they do not, each a project in the order chosen.
  std::filesystem::create_directories(dir.path() / "b");
  std::filesystem::create_directory_symlink(dir.path() / "b", dir.path() / "link");
  // The expected path is resolved as well, because the scratch folder may itself lie behind a
  // symbolic link and the plain path would then not compare equal.
  const std::filesystem::path canonical_b = std::filesystem::canonical(dir.path() / "b");
  const std::size_t before = w.projects.size();
  w.open_folders({dir.path() / "link", "/no/such/folder"});
  ASSERT_EQ(w.projects.size(), before + 2);
  EXPECT_EQ(std::get<target::Local>(w.projects[before].target).path, canonical_b.string());
  EXPECT_EQ(std::get<target::Local>(w.projects[before + 1].target).path, "/no/such/folder");
  // The folder chosen last ends up active.
  EXPECT_TRUE(same_target(w.project(w.tab(w.active_tab)->project)->target, target::Local{"/no/such/folder"}));
}

TEST_F(WorkspaceTest, ClosingTheLastProjectWritesAnEmptySessionKeepingClosedRemotes) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  const std::uint64_t remote = open_with_thread(target::Ssh{"ssh://h/x"}, "r");
  w.remove(remote);  // the only tab of a project closes the project
  EXPECT_EQ(w.projects.size(), 1U);
  EXPECT_EQ(w.closed.size(), 1U);  // remote projects are always remembered
  // The start folder is local and has no draft, so closing it adds nothing to the closed list,
  // which keeps its one remote record.
  w.remove(1);
  EXPECT_TRUE(w.projects.empty());
  // Ids start at 1, so 0 stands for no active tab.
  EXPECT_EQ(w.active_tab, 0U);
  ASSERT_FALSE(sink.saved.empty());
  // An empty session is written on purpose here: if the save were skipped, the last one written
  // would still list the tabs just closed.
  EXPECT_TRUE(sink.saved.back().tabs.empty());
  EXPECT_EQ(sink.saved.back().closed.size(), 1U);
  EXPECT_TRUE(attacher.log(1).closed);
}

// The counterpart of closing everything: tabs are open but none has a record yet, and an empty
// session written now would replace the one already stored.
TEST_F(WorkspaceTest, OpenTabsWithoutSavedRecordsWriteNothing) {
  Workspace& w = start();
  w.new_tab();
  w.persist();
  EXPECT_TRUE(sink.saved.empty());
}

TEST_F(WorkspaceTest, ClosingATabKeepsItsDraftUnlessAnotherTabShowsTheThread) {
  Workspace& w = start();
  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.composer = "draft"; }));
  w.new_tab();
  const std::uint64_t twin = w.active_tab;
  w.apply_view(twin, view_of("t"));
  w.new_tab();
  const std::uint64_t empty = w.active_tab;
  w.apply_view(empty, view_of("e"));

  // The first tab's text goes with it, since the thread is still open in the twin, which has a
  // composer of its own.
  w.remove(1);  // the twin shows the same thread
  EXPECT_TRUE(w.drafts.empty());
  w.apply_view(twin, with(view_of("t"), [](TabView& v) { v.composer = "mine"; }));
  // No tab shows the thread any more, so this draft moves to the workspace's list, together with
  // the folder it belongs to.
  w.remove(twin);
  ASSERT_EQ(w.drafts.size(), 1U);
  EXPECT_EQ(w.drafts[0].draft, "mine");
  EXPECT_EQ(w.drafts[0].folder, std::optional<std::string>("/work/app"));
  // Without another tab, removing the next one would close the whole project and not just a tab.
  w.new_tab();
  w.remove(empty);  // no draft: nothing kept
  EXPECT_EQ(w.drafts.size(), 1U);
}

TEST_F(WorkspaceTest, CyclingProjectsAndThreadsWraps) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.new_tab();
  const std::uint64_t second = w.active_tab;
  const std::uint64_t b = open_with_thread(target::Local{"/srv/b"}, "b");
  // Projects are activated by id, and the first one has the id 1. It comes back with the tab that
  // was last active in it, not with its first tab.
  w.activate_project(1);
  EXPECT_EQ(w.active_tab, second);
  // From the first of two projects, one step back wraps to the last, and one step forward from
  // there wraps to the first.
  w.adjacent(-1);
  EXPECT_EQ(w.active_tab, b);
  w.adjacent(1);
  EXPECT_EQ(w.active_tab, second);
  // Steps through the threads of the active project only: from the second of its two tabs it wraps
  // to tab 1 and does not reach "/srv/b".
  w.adjacent_thread(1);
  EXPECT_EQ(w.active_tab, 1U);
  w.adjacent_thread(-1);
  EXPECT_EQ(w.active_tab, second);
}

TEST_F(WorkspaceTest, TabLabelsTellFoldersOfTheSameNameApart) {
  Workspace& w = start();
  w.open_project(target::Local{"/a/app"});
  w.open_project(target::Local{"/b/app"});
  w.open_project(target::Local{"/c/other"});
  EXPECT_EQ(w.tab_label(w.projects[0]), "app \u00b7 work");
  EXPECT_EQ(w.tab_label(w.projects[1]), "app \u00b7 a");
  EXPECT_EQ(w.tab_label(w.projects[2]), "app \u00b7 b");
  EXPECT_EQ(w.tab_label(w.projects[3]), "other");
}

TEST_F(WorkspaceTest, ReorderMovesAProjectOntoAnotherPlace) {
  Workspace& w = start();
  w.open_project(target::Local{"/b"});
  w.open_project(target::Local{"/c"});
  const auto a = w.projects[0].id;
  const auto c = w.projects[2].id;
  // The first project takes the place of the third, so it ends at index 2. The result is false
  // when both ids are the same or one is unknown, which tells the caller that nothing moved.
  EXPECT_TRUE(reorder(w.projects, a, c));
  EXPECT_EQ(w.projects[2].id, a);
  EXPECT_FALSE(reorder(w.projects, a, a));
  EXPECT_FALSE(reorder(w.projects, a, 999));
}

TEST_F(WorkspaceTest, AttachmentEndsRemoveCleanlyOrKeepTheErrorForReconnect) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.new_tab();
  const std::uint64_t second = w.active_tab;
  w.apply_view(second, view_of("u"));
  // An end without an error removes the tab, and the project's remaining tab becomes active.
  w.attachment_ended(second, std::nullopt);
  EXPECT_FALSE(w.tab(second));
  EXPECT_EQ(w.active_tab, 1U);

  // An end with an error keeps the tab and its record, so the thread can be attached again. The
  // failure shows in the title and raises no alert.
  w.attachment_ended(1, std::string("Timed out attaching to app-server in /work/app: no answer"));
  ASSERT_TRUE(w.tab(1));
  EXPECT_EQ(w.tab(1)->title(), "Connection failed");
  EXPECT_FALSE(tab_alert(*w.tab(1)));
  // Reconnecting puts a new tab with a new id in place of the failed one. The record goes along in
  // the attach request, so ids held from before must be looked up again.
  w.reconnect(1);
  EXPECT_FALSE(w.tab(1));
  ASSERT_EQ(w.tabs.size(), 1U);
  EXPECT_EQ(w.tabs[0].saved->thread, "t");
  EXPECT_EQ(attacher.requests.back().saved->thread, "t");
}

TEST_F(WorkspaceTest, PanesSplitZoomMoveFocusAndCollapse) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.zoom_pane();  // one pane: nothing
  EXPECT_FALSE(w.projects[0].zoomed);
  w.split_pane(Split::Right);
  const std::uint64_t right = w.active_tab;
  EXPECT_EQ(w.projects[0].layout, Layout::pair(Split::Right, 0.5F, Layout(1), Layout(right)));
  w.zoom_pane();
  EXPECT_TRUE(w.projects[0].zoomed);
  // The new pane splits the right one, giving pane 1 on the left and two panes stacked on the
  // right. Splitting also ends the zoom, which would otherwise hide the pane just made.
  w.split_pane(Split::Down);
  const std::uint64_t below = w.active_tab;
  EXPECT_FALSE(w.projects[0].zoomed);
  const Rect area = w.pane_area(1400, 948);
  w.focus_pane("left", area.w, area.h);
  EXPECT_EQ(w.active_tab, 1U);
  // Both stacked panes border pane 1, so one rule has to decide between them.
  w.focus_pane("right", area.w, area.h);
  EXPECT_EQ(w.active_tab, right);  // the upper pane holds the centre line
  w.focus_pane("down", area.w, area.h);
  EXPECT_EQ(w.active_tab, below);
  w.apply_view(right, view_of("r"));
  w.apply_view(below, view_of("b"));
  // Removing the active pane folds its pair into the remaining sibling, and the focus goes there
  // and not to the first pane.
  w.remove(below);
  EXPECT_EQ(w.active_tab, right);  // the sibling takes the place
  EXPECT_EQ(w.projects[0].layout.ids(), (std::vector<std::uint64_t>{1, right}));
}

TEST_F(WorkspaceTest, ASplitWithAnUnsavedTabIsSavedAsNothingAndDragsSaveAtTheEnd) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.split_pane(Split::Right);
  // A saved tree refers to tabs by their index in the session. The new tab has no record and so no
  // index, and the tree is left out.
  w.persist();
  EXPECT_TRUE(sink.saved.back().panes.empty());
  w.apply_view(w.active_tab, view_of("u"));
  // The expected fraction follows from these sizes: with 7 taken off the width of 1007 and half of
  // that, 3.5, off the pointer position, 400 / 1000 gives 0.4. Plain 403.5 / 1007 would give about
  // 0.4007 and fail.
  const Rect area = w.pane_area(1007, 600);
  w.begin_resize(PaneResize{{}, 0, 0, Split::Right});
  const std::size_t before = sink.saved.size();
  // A drag sends many moves, so the session is written when it ends and not on each of them.
  w.drag_resize(400 + 3.5F, 10, area.w, area.h);
  EXPECT_EQ(sink.saved.size(), before);
  w.end_resize(400 + 3.5F, 10, area.w, area.h);
  EXPECT_FALSE(w.pane_resize);
  ASSERT_EQ(sink.saved.back().panes.size(), 1U);
  EXPECT_FLOAT_EQ(sink.saved.back().panes[0].fraction(), 0.4F);
}

TEST_F(WorkspaceTest, LeavingATabWithAnOpenPanelDismissesItAndSendsNothingElse) {
  Workspace& w = start();
  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.panel.emplace().title = "models"; }));
  // An open panel leaves no editor to type into.
  EXPECT_FALSE(w.editor());
  w.new_tab();
  ASSERT_EQ(attacher.log(1).inputs.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<tab_input::DismissPopup>(attacher.log(1).inputs[0]));
  w.select_thread(1);
  w.select_thread(1);
  // Tab 2 has no panel, so leaving it for tab 1 sends it nothing.
  EXPECT_TRUE(attacher.log(2).inputs.empty());
}

TEST_F(WorkspaceTest, TheSidebarIsRememberedPerProjectInWideWindowsOnly) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.toggle_sidebar();
  EXPECT_TRUE(w.sidebar_open);
  ASSERT_EQ(w.open_sidebars.size(), 1U);
  EXPECT_EQ(sink.saved.back().open_sidebars.size(), 1U);
  // Opening the sidebar asks for the thread history it lists.
  EXPECT_GE(attacher.log(1).history_requests, 1);
  // The open sidebar takes 230 from the left and 48 goes at the top: 1000 - 230 = 770 and 700 - 48
  // = 652.
  EXPECT_EQ(w.pane_area(1000, 700), (Rect{230, 48, 770, 652}));
  open_with_thread(target::Local{"/srv/b"}, "b");
  EXPECT_FALSE(w.sidebar_open);
  w.activate_project(1);
  EXPECT_TRUE(w.sidebar_open);

  // This replaces the first workspace, so w must not be used from here on. In a compact window the
  // toggle is not remembered and the panes still begin at the left edge.
  Workspace& narrow = start({}, {}, 700);
  EXPECT_TRUE(narrow.compact);
  narrow.toggle_sidebar();
  EXPECT_TRUE(narrow.open_sidebars.empty());
  EXPECT_EQ(narrow.pane_area(700, 500).x, 0);
}

TEST_F(WorkspaceTest, HistoryResultsFillTheRequestingProject) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.refresh_history();
  EXPECT_TRUE(w.projects[0].history_loading);
  auto list = std::make_shared<std::vector<HistoryThread>>(
      std::vector<HistoryThread>{{"h1", "One", "kelvo", 0, false, ThreadAttention::Nothing},
                                 {"h2", "Two", "kelvo", 0, false, ThreadAttention::Nothing}});
  SidebarLayout layout;
  // A thread removed from the sidebar layout is filtered out of the results, so one of the two
  // threads is left.
  layout.removed.push_back(Bookmark{{"kelvo", "h2"}, "Two"});
  w.set_sidebar_layout(target::Local{"/work/app"}, layout);
  EXPECT_TRUE(w.apply_history(1, Workspace::HistoryValue(HistoryList(list))));
  ASSERT_EQ(w.projects[0].history.size(), 1U);
  EXPECT_FALSE(w.projects[0].history_loading);

  // The keyboard cursor stays on its thread when the list changes.
  const auto rows = w.rows(w.projects[0]);
  ASSERT_EQ(rows.size(), 4U);  // Threads, tab, Recent, h1
  w.sidebar_cursor = 3;
  // With h0 in front, the rows are Threads, tab, Recent, h0, h1. The thread under the cursor moves
  // from row 3 to row 4, and the cursor has to follow it.
  list->insert(list->begin(), HistoryThread{"h0", "Zero", "kelvo", 0, false, ThreadAttention::Nothing});
  w.apply_history(1, Workspace::HistoryValue(HistoryList(list)));
  EXPECT_EQ(w.sidebar_cursor, std::optional<std::size_t>(4));

  // A string in place of a list is the error text. No value at all clears the rows and puts the
  // project back into loading.
  w.apply_history(1, Workspace::HistoryValue(std::string("server gone")));
  EXPECT_EQ(w.projects[0].history_error, std::optional<std::string>("server gone"));
  w.apply_history(1, std::nullopt);
  EXPECT_TRUE(w.projects[0].history.empty());
  EXPECT_TRUE(w.projects[0].history_loading);
}

TEST_F(WorkspaceTest, OpeningAHistoryThreadReusesItsTabOrOpensOne) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  // Tab 1 already shows this thread, so it is reused. The next thread has no tab and gets one,
  // whose attach request carries its id and backend.
  w.open_history_thread(w.projects[0].id, HistoryThread{"t", "T", "kelvo"});
  EXPECT_EQ(w.tabs.size(), 1U);
  w.open_history_thread(w.projects[0].id, HistoryThread{"h", "H", "codex"});
  ASSERT_EQ(w.tabs.size(), 2U);
  EXPECT_EQ(attacher.requests.back().saved->thread, "h");
  EXPECT_EQ(attacher.requests.back().saved->backend, "codex");
}

TEST(Alerts, NextAlertServesOthersFirstQuestionsBeforeUnreadAndWrapsAfterTheCurrent) {
  auto make = [](std::uint64_t id, std::uint64_t project, PendingInteraction pending, bool unread) {
    Tab t;
    t.id = id;
    t.project = project;
    t.view = with(view_of("t"), [&](TabView& v) { v.pending = pending; });
    t.saved = record("t");
    // The record has to be set before this line, which writes into it.
    if (unread) t.saved->completion = completion::Unread{"m"};
    return t;
  };
  std::vector<Tab> tabs;
  tabs.push_back(make(1, 1, PendingInteraction::None, true));
  tabs.push_back(make(2, 1, PendingInteraction::None, false));
  tabs.push_back(make(3, 2, PendingInteraction::Question, false));
  tabs.push_back(make(4, 2, PendingInteraction::Approval, false));
  tabs.push_back(make(5, 1, PendingInteraction::Approval, false));
  // A failed attachment silences the tab: it waits for an approval, but no case below expects it.
  tabs.back().attach_error = "failed";

  struct Case {
    std::uint64_t current;
    std::optional<std::uint64_t> project;
    std::optional<std::pair<std::uint64_t, Alert>> expected;
  };
  // The search starts after the current tab and wraps, taking questions and approvals before
  // unread replies. From 4 it passes the failed tab 5, leaves the unread tab 1 aside and reaches
  // 3. The optional project limits the search, and the current tab is the answer only when no
  // other waits.
  const Case cases[] = {
      {2, std::nullopt, std::make_pair(3, Alert::NeedsAnswer)},
      {3, std::nullopt, std::make_pair(4, Alert::NeedsApproval)},
      {4, std::nullopt, std::make_pair(3, Alert::NeedsAnswer)},  // wraps
      {2, 1, std::make_pair(1, Alert::UnreadReply)},
      {1, 1, std::make_pair(1, Alert::UnreadReply)},  // only the current one waits
      {4, 2, std::make_pair(3, Alert::NeedsAnswer)},
      {9, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_alert(tabs, c.current, c.project), c.expected) << c.current;
  }
  EXPECT_EQ(alert_text(Alert::NeedsAnswer), "Needs answer");
}

TEST(TabTitle, FallsBackToTheFirstLineOfTheUsersFirstMessage) {
  struct Case {
    const char* title;
    std::optional<std::string> message;
    const char* composer;
    const char* expected;
  };
  // "New thread" and "Untitled thread" count as no title. The first line of the message is then
  // used, trimmed and without its carriage return, or else the composer text; a blank message
  // leaves the placeholder.
  const Case cases[] = {
      {"Fix the build", std::nullopt, "", "Fix the build"},
      {"New thread", "   first line\r\nsecond", "", "first line"},
      {"Untitled thread", std::nullopt, "  typed so far ", "typed so far"},
      {"New thread", "   ", "", "New thread"},
  };
  for (const Case& c : cases) {
    Tab t;
    t.view = with(view_of("t"), [&](TabView& v) {
      v.title = c.title;
      v.first_user_message = c.message;
      v.composer = c.composer;
    });
    EXPECT_EQ(t.title(), c.expected);
  }
  Tab long_title;
  long_title.view = with(view_of("t"), [](TabView& v) {
    v.title = "New thread";
    v.first_user_message = std::string(130, 'x');
  });
  // The 130 characters are cut to 120, with no mark added for the cut.
  EXPECT_EQ(long_title.title(), std::string(120, 'x'));
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

TEST_F(WorkspaceTest, BookmarksFollowTheSharedFileAndABadFileOnlyWarns) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  w.toggle_bookmark(w.projects[0].id);
  EXPECT_TRUE(w.projects[0].bookmarked);
  EXPECT_EQ(w.bookmarks.size(), 1U);
  w.open_project(target::Local{"/work/app/"});  // the same folder: no new project
  EXPECT_EQ(w.projects.size(), 1U);

  // The temporary stream closes at the end of the statement, so the broken JSON is on disk before
  // the toggle reads the file.
  std::ofstream(state().parent_path() / "bookmarks.json", std::ios::trunc) << "{";
  w.toggle_bookmark(w.projects[0].id);
  EXPECT_TRUE(w.projects[0].bookmarked);  // unchanged
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(err.str().rfind("Save Zinto bookmarks: ", 0), 0U);

  // A new workspace on a bad bookmarks file starts without bookmarks.
  Workspace& again = start();
  EXPECT_TRUE(again.bookmarks.empty());
  EXPECT_FALSE(again.projects[0].bookmarked);
}

TEST_F(WorkspaceTest, MovingTheOnlyProjectChangesNothingAndSavesNothing) {
  Workspace& w = start();
  w.apply_view(1, view_of("t"));
  // With one project a move in either direction leads back to the same place, so the count must
  // not change.
  const std::size_t saved = sink.saved.size();
  w.move_active_project(1);
  w.move_active_project(-1);
  EXPECT_EQ(sink.saved.size(), saved);
  w.open_project(target::Local{"/srv/b"});
  w.move_active_project(1);  // the last wraps to the first place
  EXPECT_TRUE(same_target(w.projects[0].target, target::Local{"/srv/b"}));
}

}  // namespace
}  // namespace kelvo_desktop_test
