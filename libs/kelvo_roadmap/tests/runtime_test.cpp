/*
 * Tests the runtime and the control snapshot against a real temporary workspace. Calls on the
 * runtime change Markdown files, one shared state file and an event list in memory, and the tests
 * check all three, since a call can alter one and fail on another. The snapshot is built
 * separately from the same workspace and state root, so it sees what the runtime has saved.
 */
#include "kelvo_roadmap/kelvo_roadmap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_roadmap {
namespace {

namespace fs = std::filesystem;
using runtime::RoadmapEventKind;
using runtime::RoadmapRuntime;

// Has every part the validator asks for, with a Run block on just one of its tasks. It yields
// three tasks, task-first, task-second and task-third: the box under "Acceptance:" counts as a
// task, the one under "## Phase Acceptance" does not.
constexpr std::string_view kComplete =
    "# Core\n**Goal:** ship\n**Architecture:** one\n## Owned Paths\n- Create: `a.cpp`\n## Tasks\n"
    "- [x] First\n- [ ] Second\n  - Modify: `b.cpp`\nRun:\n```\nmake b\n```\nAcceptance:\n- [ ] Third\n"
    "## Phase Acceptance\n- [ ] Works\n";

// Holds one complete document and one with many parts missing. The state root lies inside the
// workspace, so a single removal clears both. The members must stay in this order, because
// state_root_ is built from workspace_ and runtime_ from both.
class Roadmaps : public ::testing::Test {
 protected:
  Roadmaps() {
    fs::create_directories(workspace_ / "roadmap");
    write("01-core.md", kComplete);
    write("02-next.md", "# Next\n## Tasks\n- [ ] Later\n");
  }
  ~Roadmaps() override { fs::remove_all(workspace_); }
  void write(const std::string& name, std::string_view text) {
    kelvo_base::write_file_atomic(workspace_ / "roadmap" / name, text);
  }
  // Reduces the events to their published names, so a test can compare a whole sequence at once.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : runtime_.events()) out.emplace_back(runtime::event_name(e.kind));
    return out;
  }
  fs::path workspace_ = fs::temp_directory_path() / ("kelvo-roadmap-rt-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path state_root_ = workspace_ / ".kelvo";
  RoadmapRuntime runtime_{workspace_, state_root_};
};

TEST_F(Roadmaps, ResolvesOnlyMarkdownDirectlyInTheRoadmapFolder) {
  // No x.md exists in the workspace: resolving checks only the form of the path, and relative and
  // absolute forms give the same result.
  EXPECT_EQ(runtime_.resolve_roadmap_path("roadmap/x.md"), workspace_ / "roadmap" / "x.md");
  EXPECT_EQ(runtime_.resolve_roadmap_path(workspace_ / "roadmap" / "x.md"), workspace_ / "roadmap" / "x.md");
  // The path with ".." would lead back to the roadmap folder but is refused all the same, as are
  // subfolders, other folders and other extensions.
  for (const char* bad : {"roadmap/sub/x.md", "notes/x.md", "roadmap/x.txt", "roadmap/../roadmap/x.md", "/etc/x.md"}) {
    try {
      runtime_.resolve_roadmap_path(bad);
      ADD_FAILURE() << bad;
    } catch (const kelvo_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "roadmap path must be under " + (workspace_ / "roadmap").string()) << bad;
    }
  }
}

TEST_F(Roadmaps, OpenFocusesCheckOffAndValidateRecordEvents) {
  const Document doc = runtime_.open_roadmap("roadmap/01-core.md");
  EXPECT_EQ(doc.tasks.size(), 3u);
  std::optional<RoadmapState> state = runtime_.state_store().load();
  // Ends the test when nothing was saved, because the next line dereferences the optional.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->focused_task_id, "task-first");  // the first task, although checked
  runtime_.set_roadmap_task("roadmap/01-core.md", "task-second", true);
  // Unchecking is recorded as "updated", while checking is recorded as "task_checked"; the event
  // list below shows both.
  runtime_.set_roadmap_task("roadmap/01-core.md", "task-first", false);
  EXPECT_EQ(runtime_.open_roadmap("roadmap/01-core.md").tasks[1].checked, true);
  EXPECT_EQ(runtime_.state_store().load()->focused_task_id, "task-first");  // kept on reopening
  const ValidationResult result = runtime_.validate_roadmap("roadmap/01-core.md");
  EXPECT_TRUE(result.diagnostics.empty());
  state = runtime_.state_store().load();
  // Validating also writes its result into the state file, even when there are no diagnostics.
  EXPECT_TRUE(state->last_validation.has_value());
  runtime_.record_mode_changed("roadmap/01-core.md");
  // One event per call in call order; the reads through state_store() add none.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"opened", "task_checked", "updated", "opened", "validated", "mode_changed"}));
  EXPECT_EQ(runtime_.events()[1].task_id, "task-second");
  // Pretty, two spaces, no trailing line feed.
  const std::string saved = kelvo_base::read_file(runtime_.state_store().file());
  EXPECT_EQ(saved.substr(0, 4), "{\n  ");
  EXPECT_NE(saved.back(), '\n');
  EXPECT_EQ(kelvo_base::from_json_text<RoadmapState>(saved), *runtime_.state_store().load());
}

// Evidence is stored as given, outer blanks included, but a text of blanks only stores nothing, so
// task-third has no entry after the first two calls.
TEST_F(Roadmaps, CheckOffEvidenceIsKeptUntilTheTaskIsReopenedWithout) {
  runtime_.set_roadmap_task("roadmap/01-core.md", "task-second", true, "  ctest passed ");
  runtime_.set_roadmap_task("roadmap/01-core.md", "task-third", true, "   ");
  EXPECT_EQ(runtime_.state_store().load()->task_evidence,
            (std::map<std::string, std::string>{{"task-second", "  ctest passed "}}));
  // Evidence is kept on unchecking too when some is passed; unchecking without any removes the
  // entry, as happens to task-second.
  runtime_.set_roadmap_task("roadmap/01-core.md", "task-third", false, "flaky on CI");
  runtime_.set_roadmap_task("roadmap/01-core.md", "task-second", false);
  EXPECT_EQ(runtime_.state_store().load()->task_evidence,
            (std::map<std::string, std::string>{{"task-third", "flaky on CI"}}));
  // A state file written before evidence was kept still reads.
  RoadmapState state = *runtime_.state_store().load();
  // An empty map is left out of the JSON, and a missing key reads back as an empty map, so older
  // files and new ones without evidence look alike.
  state.task_evidence.clear();
  const std::string text = kelvo_base::to_json_string(kelvo_base::to_json(state));
  EXPECT_EQ(text.find("task_evidence"), std::string::npos);
  EXPECT_EQ(kelvo_base::from_json_text<RoadmapState>(text), state);
}

TEST_F(Roadmaps, OneStateFileBelongsToTheLastDocument) {
  runtime_.attach_roadmap_thread("roadmap/01-core.md", "task-second", "t-1", "first");
  // Attachments are not merged by thread id: attaching t-1 twice to the same task gives two
  // entries.
  runtime_.attach_roadmap_thread("roadmap/01-core.md", "task-second", "t-1");
  EXPECT_EQ(runtime_.list_roadmap_threads("roadmap/01-core.md").size(), 2u);
  runtime_.open_roadmap("roadmap/02-next.md");
  // Opening the second document replaced the saved state, so the attachments of the first are gone
  // and not merely hidden.
  EXPECT_TRUE(runtime_.list_roadmap_threads("roadmap/01-core.md").empty());
  const ThreadAttachment spawned = runtime_.spawn_roadmap_thread("roadmap/02-next.md", "task-later");
  EXPECT_EQ(spawned.thread_id.rfind("thread-", 0), 0u);
  EXPECT_EQ(spawned.title, "Roadmap worker");
  EXPECT_EQ(spawned.status, "attached");
  const std::vector<std::string> names = event_names();
  // Spawning attaches the new thread first and so records two events, the attachment before the
  // spawn.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"thread_attached", "thread_spawned"}));
  try {
    runtime_.attach_roadmap_thread("roadmap/02-next.md", "task-nope", "t-2");
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "task not found: task-nope");
  }
}

// The order of steps shows here: the document is written before the state is touched, and the
// event comes last. With unreadable state the call throws, yet the box is already ticked and no
// event has been recorded.
TEST_F(Roadmaps, ABrokenStateFileBlocksStateButNotTheCheckOff) {
  fs::create_directories(runtime_.state_store().file().parent_path());
  kelvo_base::write_file_atomic(runtime_.state_store().file(), "{not json");
  EXPECT_THROW(runtime_.open_roadmap("roadmap/01-core.md"), std::exception);
  EXPECT_THROW(runtime_.list_roadmap_threads("roadmap/01-core.md"), std::exception);
  EXPECT_THROW(runtime_.set_roadmap_task("roadmap/01-core.md", "task-third", true), std::exception);
  EXPECT_NE(kelvo_base::read_file(workspace_ / "roadmap" / "01-core.md").find("- [x] Third"), std::string::npos);
  EXPECT_TRUE(runtime_.events().empty());
}

TEST_F(Roadmaps, ControlSnapshotSelectsFocusesAndSaysWhatNext) {
  using control::RoadmapTaskStatus;
  // Without a selector the first listed document is chosen. The totals cover both documents: one
  // checked task, and two plus one unchecked.
  control::RoadmapControlSnapshot snap = control::build_control_snapshot(workspace_, state_root_, std::nullopt);
  EXPECT_EQ(snap.documents.size(), 2u);
  EXPECT_EQ(snap.total_checked_tasks, 1u);
  EXPECT_EQ(snap.total_unchecked_tasks, 3u);
  ASSERT_TRUE(snap.selected);
  ASSERT_EQ(snap.selected->tasks.size(), 3u);
  EXPECT_EQ(snap.selected->path, "roadmap/01-core.md");
  EXPECT_EQ(snap.selected->focused_task_id, "task-second");  // no state: the first unchecked task
  EXPECT_EQ(snap.selected->tasks[0].status, RoadmapTaskStatus::Done);
  EXPECT_EQ(snap.selected->tasks[1].status, RoadmapTaskStatus::Ready);
  EXPECT_EQ(snap.selected->tasks[2].status, RoadmapTaskStatus::Pending);
  EXPECT_EQ(snap.next_action, "dispatch or continue task-second");
  // The prompt is compared in full, so each change of its wording must be repeated here. The task
  // names b.cpp itself, so that is listed and not the document's own a.cpp.
  EXPECT_EQ(*snap.selected->tasks[1].dispatch_prompt,
            "You are a Kelvo roadmap worker.\nExecute the focused roadmap task and keep the roadmap Markdown file as "
            "source of truth.\n\nRoadmap: roadmap/01-core.md\nTitle: Core\nGoal: ship\n\nTask: Second\nTask ID: "
            "task-second\n\nOwned or task-local paths:\n- b.cpp\n\nRun commands:\n```sh\nmake b\n```\n\nCompletion "
            "rule: only mark the task done after the stated acceptance criteria and run commands are satisfied, then "
            "record evidence.\nReport back: end with a concise summary of what changed, run command outcomes, and "
            "acceptance evidence so the orchestrator can verify without redoing the work.");
  // An attached worker makes the focused task assigned.
  runtime_.attach_roadmap_thread("roadmap/01-core.md", "task-second", "t-9");
  // A document can be selected by its id, as here, or by its path, as further down.
  snap = control::build_control_snapshot(workspace_, state_root_, std::string("01-core"));
  EXPECT_EQ(snap.selected->tasks[1].status, RoadmapTaskStatus::Assigned);
  EXPECT_EQ(snap.selected->selected_thread_id, "t-9");
  // The focused task now has a worker, so the advice moves on from dispatching it, although its
  // box is still unchecked.
  EXPECT_EQ(snap.next_action, "select the next unchecked roadmap task");
  // A document with diagnostics asks for them first; state of another document is ignored.
  snap = control::build_control_snapshot(workspace_, state_root_, std::string("roadmap/02-next.md"));
  EXPECT_TRUE(snap.selected->threads.empty());
  EXPECT_EQ(snap.next_action, "fix roadmap validation diagnostics before dispatching workers");

  // A bare file name is looked up in the roadmap folder, while subfolders and ".." are refused as
  // in the runtime.
  EXPECT_EQ(control::resolve_plan_path(workspace_, "01-core.md"), workspace_ / "roadmap" / "01-core.md");
  EXPECT_THROW(control::resolve_plan_path(workspace_, "roadmap/sub/x.md"), kelvo_base::Error);
  EXPECT_THROW(control::resolve_plan_path(workspace_, "../roadmap/x.md"), kelvo_base::Error);
  EXPECT_EQ(control::rel("/w", "/w/roadmap/a.md"), "roadmap/a.md");
  // A path outside the root comes back unchanged instead of gaining ".." parts.
  EXPECT_EQ(control::rel("/w", "/x/a.md"), "/x/a.md");

  fs::remove(workspace_ / "roadmap" / "01-core.md");
  fs::remove(workspace_ / "roadmap" / "02-next.md");
  // The roadmap folder still exists but is empty, which is a normal result and not an error. In
  // the JSON "selected" is then written as null and not left out.
  snap = control::build_control_snapshot(workspace_, state_root_, std::nullopt);
  EXPECT_FALSE(snap.selected);
  EXPECT_EQ(snap.next_action, "create or select a roadmap document");
  EXPECT_EQ(kelvo_base::to_json_string(snap),
            R"({"documents":[],"selected":null,"total_checked_tasks":0,"total_unchecked_tasks":0,)"
            R"("next_action":"create or select a roadmap document"})");
}

}  // namespace
}  // namespace kelvo_roadmap
