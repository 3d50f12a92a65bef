/*
 * Drives a workspace through operations on one thread (rename, fork, archive, delete, move) and
 * checks what reaches the backend, the user and the sidebar. The fake attacher logs requests by
 * tab as a pair of request and reply callback; a test calls the callback itself to play the
 * backend's answer. A string reply is an error, a thread_outcome a success. Refused operations
 * show up in the recorded prompts, and the request log then stays empty. The fixture has to apply
 * a view to tab 1 first, because a tab without one does not count as idle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/workspace.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

// Members are destroyed in reverse order, so ws goes before the fakes and the stream it was given.
// dir must stay above the two paths built from it.
class ThreadActions : public ::testing::Test {
 protected:
  ThreadActions() {
    std::filesystem::create_directories(project_dir);
    std::filesystem::create_directories(other_dir);
    // The state path lies inside "desktop", the same folder the label tests pass to labels.set and
    // where they overwrite color-labels.json.
    ws = std::make_unique<Workspace>(
        WorkspaceStart{target::Local{project_dir.string()}, dir.path() / "desktop" / "state", {}, 1080},
        SavedSession{}, attacher, sink, err);
    // Prompts are attached after construction, so a test that builds a new workspace has to set
    // the pointer again.
    ws->prompts = &prompts;
    ws->apply_view(1, view_of("t"));
  }
  std::uint64_t pid() const { return ws->projects[0].id; }
  // Keeps just the detail text of the prompts; a test that cares about the title reads
  // prompts.shown itself.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [message, detail] : prompts.shown) out.push_back(detail);
    return out;
  }
  // Answered requests stay in the log, so this counts those ever started on the tab, not those
  // still open.
  std::size_t requests(std::uint64_t tab) { return attacher.log(tab).requests.size(); }

  kelvo_base::testing::TempDir dir;
  const std::filesystem::path project_dir = dir.path() / "app";
  const std::filesystem::path other_dir = dir.path() / "other";
  FakeAttacher attacher;
  RecordingSink sink;
  RecordingPrompts prompts;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  const Bookmark thread{{"kelvo", "t"}, "Thread t"};
};

TEST_F(ThreadActions, RefusalsShowTheirReasonAndStartNothing) {
  struct Case {
    const char* name;
    // A nullptr in the table becomes an empty std::function, which the loop tests before calling.
    std::function<void(Workspace&)> setup;
    Bookmark thread;
    ThreadOperation operation;
    const char* refusal;  // nullptr: the operation starts
  };
  // The fixture's single tab shows a kelvo thread, so neither of these backends has a tab to carry
  // a request.
  const Bookmark pi{{"pi", "p1"}, "Pi thread"};
  const Bookmark codex{{"codex", "c1"}, "Codex thread"};
  auto working = [](Workspace& w) { w.apply_view(1, with(view_of("t"), [](TabView& v) { v.working = true; })); };
  auto queued = [](Workspace& w) { w.apply_view(1, with(view_of("t"), [](TabView& v) { v.queued = 2; })); };
  // Archive and delete need an idle thread without queued messages, while rename and fork may
  // start during a turn. Unsent text in the composer also blocks archiving.
  const Case cases[] = {
      {"pi rename without a tab", nullptr, pi, thread_op::Rename{"x"}, "Open the Pi thread before renaming it."},
      {"archive while working", working, thread, thread_op::Archive{},
       "Wait for the turn and queued messages to finish first."},
      {"delete with queued messages", queued, thread, thread_op::Delete{},
       "Wait for the turn and queued messages to finish first."},
      {"rename while working", working, thread, thread_op::Rename{"x"}, nullptr},
      {"fork while working", working, thread, thread_op::Fork{}, nullptr},
      {"archive with an open draft",
       [](Workspace& w) { w.apply_view(1, with(view_of("t"), [](TabView& v) { v.composer = "unsent"; })); }, thread,
       thread_op::Archive{}, "Send or clear the draft before archiving this thread."},
      {"no tab on the backend", nullptr, codex, thread_op::Fork{}, "Open a thread on this backend and try again."},
      {"archive an idle thread", nullptr, thread, thread_op::Archive{}, nullptr},
  };
  for (const Case& c : cases) {
    // The old workspace has to go before the attacher it was given is overwritten. The new
    // attacher starts with an empty log, so the counts below belong to one case.
    ws.reset();
    attacher = FakeAttacher{};
    prompts.shown.clear();
    ws = std::make_unique<Workspace>(
        WorkspaceStart{target::Local{project_dir.string()}, dir.path() / "desktop" / "state", {}, 1080},
        SavedSession{}, attacher, sink, err);
    ws->prompts = &prompts;
    ws->apply_view(1, view_of("t"));
    if (c.setup) c.setup(*ws);
    ws->thread_operation(pid(), c.thread, c.operation);
    if (c.refusal) {
      EXPECT_EQ(messages(), std::vector<std::string>{c.refusal}) << c.name;
      EXPECT_EQ(requests(1), 0U) << c.name;
      // Guards the index into prompts.shown on the next line.
      ASSERT_FALSE(prompts.shown.empty());
      EXPECT_EQ(prompts.shown[0].first, "Could not update thread");
    } else {
      EXPECT_TRUE(prompts.shown.empty()) << c.name;
      EXPECT_EQ(requests(1), 1U) << c.name;
    }
  }
}

TEST_F(ThreadActions, ATabWithoutAViewYetIsNotIdleAndAKeptDraftBlocksArchiving) {
  ws->new_tab();  // the second tab of the same thread, still opening
  // Ties the viewless tab to thread "t". Tab 1 shows the same thread and is idle, so the refusal
  // can come only from tab 2.
  ws->tab(2)->saved = record("t");
  ws->thread_operation(pid(), thread, thread_op::Archive{});
  EXPECT_EQ(messages(), std::vector<std::string>{"Wait for the turn and queued messages to finish first."});

  prompts.shown.clear();
  ws->remove(2);
  // No tab shows "t2"; its unsent text exists only in ws->drafts, and that alone is enough to
  // refuse.
  SavedTab kept = record("t2");
  kept.folder = project_dir.string();
  kept.draft = "later";
  ws->drafts.push_back(kept);
  ws->thread_operation(pid(), Bookmark{{"kelvo", "t2"}, "T2"}, thread_op::Archive{});
  EXPECT_EQ(messages(), std::vector<std::string>{"Send or clear the draft before archiving this thread."});
}

TEST_F(ThreadActions, OneOperationPerThreadAtATimeAndErrorsAreShown) {
  ws->thread_operation(pid(), thread, thread_op::Fork{});
  // The repeat is dropped without a prompt: the count stays 1, and the message list below holds
  // just the backend's error.
  ws->thread_operation(pid(), thread, thread_op::Fork{});
  ASSERT_EQ(requests(1), 1U);
  EXPECT_EQ(attacher.log(1).requests[0].first.thread, "t");
  // The error reply also frees the thread, so the next fork goes out as request number 2.
  attacher.log(1).requests[0].second(std::string("Project disconnected before the action was confirmed"));
  EXPECT_TRUE(ws->busy_threads.empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"Project disconnected before the action was confirmed"});
  ws->thread_operation(pid(), thread, thread_op::Fork{});
  EXPECT_EQ(requests(1), 2U);
}

TEST_F(ThreadActions, ARenameReachesTheTabsTheHistoryAndThePins) {
  // The old title is put in the history and in a pin before the rename, so that both have
  // something to update.
  auto list = std::make_shared<std::vector<HistoryThread>>(std::vector<HistoryThread>{{"t", "Old", "kelvo"}});
  ws->refresh_history();
  ws->apply_history(1, Workspace::HistoryValue(HistoryList(list)));
  SidebarLayout layout;
  layout.bookmarks.push_back(thread);
  ws->set_sidebar_layout(ws->projects[0].target, layout);
  ws->thread_operation(pid(), thread, thread_op::Rename{"New name"});
  // at(0) throws if no request was logged, where an index would be undefined behaviour.
  attacher.log(1).requests.at(0).second(thread_outcome::Renamed{"New name"});
  EXPECT_EQ(std::get<tab_input::ThreadRenamed>(attacher.log(1).inputs.back()),
            (tab_input::ThreadRenamed{"t", "kelvo", "New name"}));
  EXPECT_EQ(ws->projects[0].history[0].title, "New name");
  EXPECT_EQ(ws->sidebar_layout(ws->projects[0].target).bookmarks[0].title, "New name");
}

TEST_F(ThreadActions, DeletingTheOnlyThreadLeavesAFreshTabAndTheActiveProjectStays) {
  ws->open_project(target::Local{other_dir.string()});
  // Opening a project makes its tab the active one, so the delete below acts on a project in the
  // background.
  const std::uint64_t other = ws->active_tab;
  ws->thread_operation(pid(), thread, thread_op::Delete{});
  attacher.log(1).requests.at(0).second(thread_outcome::Gone{});
  EXPECT_FALSE(ws->tab(1));
  EXPECT_EQ(ws->active_tab, other);
  ASSERT_EQ(ws->projects.size(), 2U);
  // The emptied project gets one replacement tab, and that tab has no saved thread.
  const auto fresh = ws->ordered_open_threads(pid());
  ASSERT_EQ(fresh.size(), 1U);
  EXPECT_FALSE(ws->tab(fresh[0])->saved);
}

TEST_F(ThreadActions, MovingCarriesPinLabelAndDraftsToTheDestination) {
  // Thread "u" stays open in the source project once the moved thread's tab is gone.
  ws->new_tab();
  ws->apply_view(2, view_of("u"));
  SidebarLayout layout;
  layout.bookmarks.push_back(thread);
  ws->set_sidebar_layout(ws->projects[0].target, layout);
  ws->labels.set(dir.path() / "desktop", ws->projects[0].target, thread.key, Label::Purple);
  SavedTab kept = record("t");
  kept.folder = project_dir.string();
  kept.draft = "draft";
  ws->closed.push_back(kept);

  const std::string canonical = std::filesystem::canonical(other_dir).string();
  // The trailing "/." checks that the path is made canonical: ".../other/." must be sent as
  // ".../other".
  ws->move_to_folder(pid(), thread, other_dir.string() + "/.");
  ASSERT_EQ(requests(1), 1U);
  EXPECT_EQ(std::get<thread_op::Move>(attacher.log(1).requests[0].first.operation).destination, canonical);
  // Delete gets this same outcome; here the pin, label and closed draft must follow the thread
  // instead.
  attacher.log(1).requests[0].second(thread_outcome::Gone{});

  const Target dest = target::Local{canonical};
  EXPECT_FALSE(ws->tab(1));
  // The source loses the pin and label as the destination gains them, so the thread is not marked
  // in both projects.
  EXPECT_TRUE(ws->sidebar_layout(ws->projects[0].target).bookmarks.empty());
  EXPECT_EQ(ws->sidebar_layout(dest).bookmarks, std::vector<Bookmark>{thread});
  EXPECT_EQ(ws->labels.color(dest, thread.key), Label::Purple);
  EXPECT_EQ(ws->labels.color(ws->projects[0].target, thread.key), std::nullopt);
  ASSERT_EQ(ws->closed.size(), 1U);
  EXPECT_EQ(ws->closed[0].folder, std::optional<std::string>(canonical));
}

TEST_F(ThreadActions, MoveDestinationsAreChecked) {
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::string folder;
    const char* refusal;
  };
  // The last folder is the project itself with a slash added, which a plain string comparison
  // would take for a different one.
  const Case cases[] = {
      {(dir.path() / "missing").string(), "Choose a valid project folder."},
      {(dir.path() / "file").string(), "Choose a valid project folder."},
      {project_dir.string() + "/", "Choose a different local project."},
  };
  for (const Case& c : cases) {
    prompts.shown.clear();
    ws->move_to_folder(pid(), thread, c.folder);
    EXPECT_EQ(messages(), std::vector<std::string>{c.refusal}) << c.folder;
  }
  prompts.shown.clear();
  ws->chose_thread_destination(pid(), thread, {other_dir.string(), project_dir.string()});
  EXPECT_EQ(messages(), std::vector<std::string>{"Choose one destination folder."});
  // Covers the whole test so far: none of the four refused moves sent a request.
  EXPECT_EQ(requests(1), 0U);

  // A remote project cannot move threads to a folder.
  ws->open_project(target::Ssh{"ssh://h/x"});
  const std::uint64_t remote = ws->tab(ws->active_tab)->project;
  prompts.shown.clear();
  ws->move_to_folder(remote, thread, other_dir.string());
  EXPECT_EQ(messages(), std::vector<std::string>{"Choose a different local project."});
}

TEST_F(ThreadActions, RemovingFromTheListHidesTheThreadAndChoosingTheSetColourClearsIt) {
  ws->new_tab();
  ws->apply_view(2, view_of("u"));
  ws->remove_from_list(pid(), thread);
  EXPECT_FALSE(ws->tab(1));
  EXPECT_EQ(ws->sidebar_layout(ws->projects[0].target).removed, std::vector<Bookmark>{thread});

  // Without a thread key the label belongs to the project. Choosing Green sets it, and choosing
  // Green again clears it.
  ws->choose_label(pid(), std::nullopt, Label::Green);
  EXPECT_EQ(ws->labels.color(ws->projects[0].target, std::nullopt), Label::Green);
  ws->choose_label(pid(), std::nullopt, Label::Green);
  EXPECT_EQ(ws->labels.color(ws->projects[0].target, std::nullopt), std::nullopt);

  std::ofstream(dir.path() / "desktop" / "color-labels.json", std::ios::trunc) << "[{}]";
  ws->choose_label(pid(), std::nullopt, Label::Red);
  // Prompts are not cleared in this test, so a count of 1 also shows that the earlier steps raised
  // none.
  ASSERT_EQ(prompts.shown.size(), 1U);
  EXPECT_EQ(prompts.shown[0].first, "Could not save color label");
}

// The folder is an argument for xdg-open, while the terminal command is the program name alone.
TEST(OpenIn, LinuxProgramsForTheFolder) {
  EXPECT_EQ(open_in_command("Finder", "/srv/app"), (std::vector<std::string>{"xdg-open", "/srv/app"}));
  EXPECT_EQ(open_in_command("Terminal", "/srv/app"), std::vector<std::string>{"x-terminal-emulator"});
}

}  // namespace
}  // namespace kelvo_desktop_test
