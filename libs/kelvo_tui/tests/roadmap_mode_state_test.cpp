// Roadmap mode's state over a temporary project: plan resolution and
// loading, the focus moves, the fan-out choice and the desktop panel.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/roadmap/mode_state.hpp"

namespace {

using namespace kelvo_tui::app::roadmap;
using kelvo_tui::app::roadmap::RoadmapModeState;
namespace fs = std::filesystem;

// Builds the Markdown of one plan, with a checkbox line per task that is ticked when its flag is
// true. An empty list still leaves the "## Tasks" heading, which loads as a plan without tasks.
std::string plan(const std::string& title, const std::vector<std::pair<bool, std::string>>& tasks) {
  std::string text = "# " + title + "\n\n**Goal:** Ship it.\n\n## Tasks\n\n";
  for (const auto& [checked, heading] : tasks) text += std::string(checked ? "- [x] " : "- [ ] ") + heading + "\n";
  return text;
}

// Each test gets a temporary project of its own. root has to stay declared after scratch, because
// its initializer reads scratch.path() and members are built in declaration order.
struct RoadmapMode : ::testing::Test {
  kelvo_base::testing::TempDir scratch;
  fs::path root = scratch.path();
  // The roadmap folder appears with the first write, so a test can still start from a project that
  // has none. The unnamed stream closes at the end of its statement, so a load that follows reads
  // the whole text.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(root / "roadmap");
    std::ofstream(root / "roadmap" / name) << text;
  }
  // The status keeps its default, which the desktop panel shows as "attached". A worker without a
  // task takes nothing off the fan-out list.
  kelvo_roadmap::ThreadAttachment worker(std::string id, std::optional<std::string> task = std::nullopt) {
    kelvo_roadmap::ThreadAttachment t;
    t.thread_id = std::move(id);
    t.task_id = std::move(task);
    return t;
  }
};

TEST_F(RoadmapMode, PlansResolveUnderTheRoadmapFolderOnly) {
  EXPECT_ANY_THROW(RoadmapModeState::load(root, std::nullopt));  // no roadmap folder: the listing's error
  fs::create_directories(root / "roadmap");
  // An existing but empty folder is not an error: the state has no document and no plan path, and
  // starts on the Tasks pane.
  RoadmapModeState none = RoadmapModeState::load(root, std::nullopt);
  EXPECT_FALSE(none.document);
  EXPECT_FALSE(none.plan_path);
  EXPECT_EQ(none.label(), "select");
  EXPECT_EQ(none.focus, RoadmapPaneFocus::Tasks);

  write("02-storage.md", plan("Storage", {{true, "Done thing"}, {false, "Open thing"}}));
  write("00-overview.md", plan("Overview", {}));
  // The folder and the extension are both optional, and every spelling ends as the same
  // project-relative path.
  for (const char* name : {"02-storage", "02-storage.md", "roadmap/02-storage.md"}) {
    RoadmapModeState state = RoadmapModeState::load(root, std::string(name));
    EXPECT_EQ(state.plan_path, "roadmap/02-storage.md") << name;
    EXPECT_EQ(state.label(), "02-storage.md") << name;
    EXPECT_EQ(state.documents.size(), 1u) << "00- documents are not listed";
    ASSERT_TRUE(state.document);
    EXPECT_EQ(state.focused_task_heading(), "Open thing");  // the first unchecked task
  }
  // A subfolder, a foreign extension written under roadmap/, an empty name, a climb to the parent
  // and another folder all end in the same message.
  for (const char* name : {"roadmap/archive/02-storage.md", "roadmap/02-storage.txt", "", "../x.md", "notes/x"}) {
    try {
      RoadmapModeState::load(root, std::string(name));
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "plan must resolve under roadmap/*.md") << name;
    }
  }
  // Accepted as roadmap/02-storage.txt.md, then missing.
  EXPECT_ANY_THROW(RoadmapModeState::load(root, std::string("02-storage.txt")));

  // empty() keeps the wanted name exactly as given: nothing is resolved, and no project root is
  // set.
  RoadmapModeState empty = RoadmapModeState::empty(std::string("wanted"));
  EXPECT_EQ(empty.plan_path, "wanted");
  EXPECT_FALSE(empty.project_root);
  // A path whose last part is blank has no name to show, so the label falls back to the one used
  // without a plan.
  empty.plan_path = "roadmap/ ";
  EXPECT_EQ(empty.label(), "select");
}

TEST_F(RoadmapMode, FocusMovesAndFanOut) {
  write("01-a.md", plan("A", {{true, "One"}, {true, "Two"}}));
  write("02-b.md", plan("B", {}));
  std::vector<std::pair<bool, std::string>> ten;
  for (int i = 0; i < 10; ++i) ten.emplace_back(false, "Task " + std::to_string(i));
  write("03-c.md", plan("C", ten));
  // With no name given, the first listed document is opened.
  RoadmapModeState state = RoadmapModeState::load(root, std::nullopt);
  EXPECT_EQ(state.plan_path, "roadmap/01-a.md");
  EXPECT_EQ(state.focused_task_heading(), "One");  // all checked: the first task
  EXPECT_EQ(state.focus_next_task(), state.document->tasks[1].id);
  EXPECT_EQ(state.focus_next_task(), state.document->tasks[1].id);  // no wrap

  // Back from the first plan reads it again and resets the scrolls.
  state.task_scroll = 4;
  state.validation_scroll = 2;
  state.activity_scroll = 3;
  EXPECT_EQ(state.focus_previous_plan(), "roadmap/01-a.md");
  EXPECT_EQ(state.task_scroll, 0);
  EXPECT_EQ(state.validation_scroll, 0);
  // The activity scroll does not belong to the plan, so a change of plan leaves it at 3.
  EXPECT_EQ(state.activity_scroll, 3);
  EXPECT_EQ(state.focus_next_plan(), "roadmap/02-b.md");
  EXPECT_FALSE(state.focused_task_id);  // a plan without tasks
  EXPECT_EQ(state.focus_next_task(), std::nullopt);
  // From the second of three plans, a delta of 5 stops at the last one instead of failing.
  EXPECT_EQ(state.focus_plan_by_delta(5), "roadmap/03-c.md");
  EXPECT_EQ(state.focus_plan_by_delta(-7), "roadmap/02-b.md");  // one step back
  EXPECT_EQ(state.focus_plan_by_delta(1), "roadmap/03-c.md");

  // The first two workers take tasks 1 and 4, which leaves eight of the ten open; the third holds
  // no task.
  state.threads = {worker("w1", state.document->tasks[1].id), worker("w2", state.document->tasks[4].id),
                   worker("w3")};
  std::vector<std::string> expected;
  for (int i : {0, 2, 3, 5, 6, 7, 8, 9}) expected.push_back(state.document->tasks[i].id);
  EXPECT_EQ(state.fan_out_task_ids(8), expected);
  // A limit below the number of free tasks keeps the first ones in document order.
  EXPECT_EQ(state.fan_out_task_ids(3), std::vector<std::string>(expected.begin(), expected.begin() + 3));

  // Workers wrap; with none selected, next is the second and previous the last.
  EXPECT_EQ(state.select_next_thread(), "w2");
  state.selected_thread_id.reset();
  EXPECT_EQ(state.select_previous_thread(), "w3");
  EXPECT_EQ(state.select_next_thread(), "w1");
  state.threads = {worker("only")};
  state.selected_thread_id.reset();
  // With one worker there is no second, so the step wraps round to that worker.
  EXPECT_EQ(state.select_next_thread(), "only");
  EXPECT_EQ(state.select_previous_thread(), "only");
  state.threads.clear();
  // An empty list also clears the selection, so no id of a vanished worker stays behind.
  EXPECT_EQ(state.select_next_thread(), std::nullopt);
  EXPECT_FALSE(state.selected_thread_id);

  // The focus is still on Tasks, since no plan, task or worker move changes the pane. Stepping
  // back gives Plans, then wraps to Activity, and one step forward wraps to Plans again.
  EXPECT_EQ(state.focus_previous_pane(), RoadmapPaneFocus::Plans);
  EXPECT_EQ(state.focus_previous_pane(), RoadmapPaneFocus::Activity);
  EXPECT_EQ(state.focus_next_pane(), RoadmapPaneFocus::Plans);
}

TEST_F(RoadmapMode, DesktopPanelByPane) {
  write("01-a.md", plan("A", {{true, "One"}, {false, "Two"}}));
  write("02-b.md", plan("B", {{false, "Three"}}));
  // Opening the second plan makes the selected row 1, which a default of 0 could not pass for.
  RoadmapModeState state = RoadmapModeState::load(root, std::string("02-b"));
  state.focus = RoadmapPaneFocus::Plans;
  auto panel = state.native_panel({});
  EXPECT_EQ(panel.title, "Roadmap · 02-b.md · plans");
  ASSERT_EQ(panel.options.size(), 2u);
  EXPECT_EQ(panel.options[0].label, "A · 1 completed / 2");
  EXPECT_EQ(panel.selected, 1u);
  ASSERT_EQ(panel.keys.size(), 6u);
  // The last key follows the pane: it executes a task here and monitors a worker on the Agents
  // pane.
  EXPECT_EQ(panel.keys.back().label, "Execute task");
  // The row index is read against the focused pane, so on Plans it loads the plan of that row.
  state.select_native(0);
  EXPECT_EQ(state.plan_path, "roadmap/01-a.md");

  state.focus = RoadmapPaneFocus::Tasks;
  panel = state.native_panel({});
  ASSERT_EQ(panel.options.size(), 2u);
  EXPECT_EQ(panel.options[0].label, "✓  One");
  EXPECT_EQ(panel.options[1].label, "○  Two");
  // Loading the first plan has focused its first unchecked task, "Two", which is row 1.
  EXPECT_EQ(panel.selected, 1u);
  // A row past the end clears the task focus; it is not clamped to the last task.
  state.select_native(9);
  EXPECT_FALSE(state.focused_task_id);

  state.focus = RoadmapPaneFocus::Agents;
  state.threads = {worker("short"), worker("0123456789abcdef0123456789abcdef0123")};
  state.threads[1].status = "running";
  panel = state.native_panel({});
  EXPECT_EQ(panel.options[0].label, "short · attached");
  // The label cuts the 36-character id to its first 8, while selecting the row below stores the
  // full id.
  EXPECT_EQ(panel.options[1].label, "01234567 · running");
  EXPECT_FALSE(panel.selected);
  EXPECT_EQ(panel.keys.back().label, "Monitor worker");
  state.select_native(1);
  EXPECT_EQ(state.selected_thread_id, state.threads[1].thread_id);

  state.focus = RoadmapPaneFocus::Activity;
  EXPECT_EQ(state.native_panel({"one", "two"}).body, "one\ntwo");
}

}  // namespace
