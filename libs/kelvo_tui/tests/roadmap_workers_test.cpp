// Roadmap mode on the application over a scripted client, in a temporary
// project: the roadmap context of prompts, workers spawned over the app
// server, movement in the focused pane, "/roadmap" and the workspace's keys.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/state.hpp"
#include "key_support.hpp"
#include "resume_client.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::TuiApp;
using kelvo_tui::app::roadmap::RoadmapPaneFocus;
using kelvo_tui::testing::press;
using kelvo_tui::testing::ScriptedClient;
using RkKind = KeyCode::Kind;

// Includes its newline, so that the contract begins exactly where this text ends when the context
// is cut apart below.
constexpr std::string_view kRkPreamble = "Roadmapping mode is active. Treat the selected roadmap document as primary state.\n";

// The answer to a spawn request. Both ids are pasted into the JSON unescaped, so they must hold no
// quotes or backslashes.
Json rk_attachment(const std::string& thread, const std::string& task) {
  return kelvo_base::parse_json(R"({"thread":{"thread_id":")" + thread + R"(","task_id":")" + task +
                                R"(","title":"Roadmap worker","status":"running","created_at":"2026-01-01T00:00:00Z",)"
                                R"("updated_at":"2026-01-01T00:00:00Z"}})");
}

// Runs the application over a scripted client in a project with two plans: 01-parser has one
// finished and two open tasks, 02-storage has one open task. Members are destroyed in reverse
// order, so the application goes first, while its client, the runtime and the temporary folder
// still exist.
class RoadmapWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = scratch_.path() / "project";
    fs::create_directories(project_ / "roadmap");
    std::ofstream(project_ / "roadmap" / "01-parser.md")
        << "# Parser Implementation Plan\n\n**Goal:** Parse.\n\n## Tasks\n\n- [x] Lex\n- [ ] Parse\n- [ ] Print\n";
    std::ofstream(project_ / "roadmap" / "02-storage.md") << "# Storage\n\n**Goal:** Store.\n\n## Tasks\n\n- [ ] Write\n";
    client_ = kelvo_tui::testing::new_thread_client("thread-1", project_.string());
    app_ = runtime_.block_on(TuiApp::start_in_project(
        client_, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{project_}), "",
        kelvo_tui::app::tui_startup::New{}, nullptr));
    // Drops what starting up sent and reported, so that counts and last events in the tests come
    // from their own steps.
    client_->sent.clear();
    app_->recent_events.clear();
  }
  // Waits until the handler has finished, so a test can look at the outcome on the next line.
  void key(kelvo_term::KeyEvent event) { runtime_.block_on(app_->handle_key_event(event)); }
  // Needs at least one recorded event; SetUp leaves the list empty.
  const std::string& last_event() const { return app_->recent_events.back(); }
  // Works only while roadmap mode is on, because it reaches through app_->roadmap. The reference
  // ends with the mode, so a value needed after leaving has to be copied first.
  kelvo_tui::app::roadmap::RoadmapModeState& state() { return app_->roadmap->state; }
  // Collects the parameters of every spawn request since SetUp, oldest first. Nothing clears the
  // sent list within a test, so the counts add up over its steps.
  std::vector<std::string> spawn_params() const {
    std::vector<std::string> out;
    for (const auto& r : client_->sent) {
      if (r.method == "roadmap/thread/spawn") out.push_back(kelvo_base::to_json_string(*r.params));
    }
    return out;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path project_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<ScriptedClient> client_;
  std::unique_ptr<TuiApp> app_;
};

TEST_F(RoadmapWorkers, SlashCommandNamesItsPlanUnderTheRoadmapFolder) {
  // The rule works on the text alone, as no 03-sync plan exists here. A missing folder and a
  // missing ".md" are added, and the extension is matched by case, which is why "X.MD" gains a
  // second one. Unlike the loader, it prefixes "notes/x" instead of refusing it.
  for (const auto& [word, path] : std::vector<std::pair<std::string, std::string>>{
           {"03-sync", "roadmap/03-sync.md"},
           {"03-sync.md", "roadmap/03-sync.md"},
           {"roadmap/03-sync.md", "roadmap/03-sync.md"},
           {"notes/x", "roadmap/notes/x.md"},
           {"X.MD", "roadmap/X.MD.md"}}) {
    EXPECT_EQ(kelvo_tui::app::roadmap::roadmap_slash_path(word), path) << word;
  }
  // Leading blanks are skipped, and only the first word names the plan.
  app_->run_roadmap_slash_command("  roadmap/02-storage.md extra words");
  EXPECT_EQ(state().plan_path, "roadmap/02-storage.md");
  EXPECT_EQ(last_event(), "Roadmapping mode: roadmap/02-storage.md");
  // Without a word the event names the folder, although the first plan is the one opened.
  app_->run_roadmap_slash_command("");
  EXPECT_EQ(state().plan_path, "roadmap/01-parser.md");  // the first document
  EXPECT_EQ(last_event(), "Roadmapping mode: roadmap");
  // A failed load still enters the mode, with no document. The failure is recorded before the
  // closing mode event, hence the look at the entry before the last.
  app_->run_roadmap_slash_command("../x.md");
  EXPECT_FALSE(state().document);
  EXPECT_EQ(app_->recent_events[app_->recent_events.size() - 2],
            "roadmap load failed: plan must resolve under roadmap/*.md");
}

TEST_F(RoadmapWorkers, PromptsAreWrappedInTheRoadmapContext) {
  // A state with no plan, task or workers adds no lines of its own, so only the contract stands
  // between the preamble and the request.
  kelvo_tui::app::roadmap::RoadmapModeState bare;
  const std::string context = bare.prompt_context("do it");
  ASSERT_TRUE(context.starts_with(kRkPreamble));
  const std::string contract = context.substr(kRkPreamble.size(), context.size() - kRkPreamble.size() -
                                                                       std::string("\nUser request:\ndo it").size());
  // The length in bytes pins the whole contract, while the checks around it compare only its start
  // and end. A change to its wording has to change this number as well.
  EXPECT_EQ(contract.size(), 826u);
  EXPECT_TRUE(contract.starts_with("Orchestrator contract:\n- You are the roadmap orchestrator"));
  EXPECT_TRUE(context.ends_with("evidence after its run commands and acceptance criteria pass.\nUser request:\ndo it"));

  app_->run_roadmap_slash_command("01-parser");
  // An id the document does not contain is still passed on, but without a heading line. With no
  // workers attached, the line that counts them is left out too.
  state().focused_task_id = "no-such-task";
  EXPECT_NE(state().prompt_context("x").find("Selected roadmap: roadmap/01-parser.md\nFocused task: no-such-task\n"
                                              "User request:\nx"),
            std::string::npos);

  // Two spawns count as two active workers in the next prompt the user sends.
  state().focused_task_id = state().document->tasks[1].id;
  client_->results["roadmap/thread/spawn"] = rk_attachment("worker-1", state().document->tasks[1].id);
  // Both answers carry the id worker-1, and still two workers are counted: attachments are not
  // merged by thread id.
  runtime_.block_on(app_->spawn_roadmap_worker());
  runtime_.block_on(app_->spawn_roadmap_worker());
  app_->composer.set_text("ship the parser");
  std::optional<kelvo_tui::app::PendingPrompt> prompt = app_->prepare_prompt();
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->text.starts_with(kRkPreamble));
  EXPECT_NE(prompt->text.find("Focused task heading: Parse\nActive workers: 2\nUser request:\nship the parser"),
            std::string::npos)
      << prompt->text;
  // The context goes into the text that is sent, while the display keeps only what the user typed.
  EXPECT_EQ(prompt->display, "ship the parser");
}

TEST_F(RoadmapWorkers, SpawningSendsThePlanAndTaskAndRecordsFailures) {
  // Without the mode there is no task to hand over, so the step is refused before any request goes
  // out.
  runtime_.block_on(app_->spawn_roadmap_worker());  // not in roadmap mode
  EXPECT_EQ(last_event(), "error: roadmap worker spawn needs a selected task");
  EXPECT_TRUE(client_->sent.empty());

  app_->run_roadmap_slash_command("01-parser");
  // A copy, because the mode and its state are dropped further down while the id is still needed.
  const std::string task = *state().focused_task_id;
  client_->errors["roadmap/thread/spawn"] = kelvo_protocol::JsonRpcError{-32602, "plan gone", std::nullopt};
  runtime_.block_on(app_->spawn_roadmap_worker());
  // Only the message of the error reaches the event; its code does not.
  EXPECT_EQ(last_event(), "error: roadmap worker spawn failed: plan gone");
  EXPECT_TRUE(state().threads.empty());

  client_->errors.clear();
  client_->results["roadmap/thread/spawn"] = Json::object();  // undecodable
  runtime_.block_on(app_->spawn_roadmap_worker());
  // Only the prefix is compared, since the rest is the decoder's own wording.
  EXPECT_TRUE(last_event().starts_with("error: roadmap worker spawn failed: ")) << last_event();

  client_->results["roadmap/thread/spawn"] = rk_attachment("worker-7", task);
  runtime_.block_on(app_->spawn_roadmap_worker());
  EXPECT_EQ(last_event(), "spawned roadmap worker worker-7");
  // The two failures before left nothing in the list, so the successful spawn is its only entry,
  // and it becomes the selected worker.
  ASSERT_EQ(state().threads.size(), 1u);
  EXPECT_EQ(state().threads[0].status, "running");
  EXPECT_EQ(state().selected_thread_id, "worker-7");
  // The whole object is compared as text, so the order of the keys and their spelling are part of
  // the check.
  EXPECT_EQ(spawn_params().back(), R"({"path":"roadmap/01-parser.md","taskId":")" + task + R"("})");

  // Without roadmap mode the attachment comes back and nothing is kept.
  app_->roadmap.reset();
  std::optional<kelvo_roadmap::ThreadAttachment> spawned =
      runtime_.block_on(app_->spawn_worker_for_task("roadmap/01-parser.md", task));
  // The plan and the task come in as arguments, so this call works without the state that
  // spawn_roadmap_worker() reads.
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->thread_id, "worker-7");
}

TEST_F(RoadmapWorkers, MovementFollowsTheFocusedPane) {
  app_->run_roadmap_slash_command("01-parser");
  app_->recent_events.clear();
  app_->move_roadmap_focus(true);  // tasks: "Parse" to "Print"
  EXPECT_EQ(last_event(), "roadmap focus " + state().document->tasks[2].id);

  state().focus = RoadmapPaneFocus::Task;
  app_->move_roadmap_focus(false);
  // Scrolling up from 0 stays at 0 instead of wrapping to the largest 16-bit value. The event is
  // recorded even though nothing moved.
  EXPECT_EQ(state().task_scroll, 0);
  EXPECT_EQ(last_event(), "roadmap task scroll");
  state().focus = RoadmapPaneFocus::Validation;
  // The other end of the range: one more step down has to stay here, where plain 16-bit addition
  // would wrap to 0.
  state().validation_scroll = UINT16_MAX;
  app_->move_roadmap_focus(true);
  EXPECT_EQ(state().validation_scroll, UINT16_MAX);
  EXPECT_EQ(last_event(), "roadmap validation scroll");

  state().focus = RoadmapPaneFocus::Agents;
  // Comparing sizes works because only three events stand here. In a full log of 12 the size would
  // stay the same even if an event were added.
  const std::size_t before = app_->recent_events.size();
  app_->move_roadmap_focus(true);  // no workers: nothing to say
  EXPECT_EQ(app_->recent_events.size(), before);

  state().focus = RoadmapPaneFocus::Plans;
  app_->move_roadmap_focus(true);
  EXPECT_EQ(last_event(), "roadmap plan roadmap/02-storage.md");
  fs::remove(project_ / "roadmap" / "02-storage.md");
  app_->move_roadmap_focus(true);  // past the last plan: the same one read again, now gone
  EXPECT_TRUE(last_event().starts_with("error: roadmap plan navigation failed: ")) << last_event();
  // A failed load leaves the state as it was: the path and the document read earlier are both
  // kept.
  EXPECT_EQ(state().plan_path, "roadmap/02-storage.md");
  ASSERT_TRUE(state().document);

  // Each of these moves fails again on the deleted plan and records an event. Thirteen are more
  // than the log keeps, so it ends at its limit of 12.
  for (int i = 0; i < 13; ++i) app_->move_roadmap_focus(true);
  EXPECT_EQ(app_->recent_events.size(), 12u);
}

TEST_F(RoadmapWorkers, KeysDriveTheWorkspace) {
  key(press(U'j'));  // outside roadmap mode a plain key goes to the composer
  EXPECT_EQ(app_->composer.text(), "j");
  app_->composer.set_text("");
  app_->run_roadmap_slash_command("01-parser");

  // The mode opens on Tasks, so Tab leads to Task, and two steps back pass Tasks and reach Plans.
  // The Tab after that returns to Tasks.
  key(press(RkKind::Tab));
  EXPECT_EQ(last_event(), "roadmap pane task");
  key(press(RkKind::BackTab));
  key(press(RkKind::BackTab));
  EXPECT_EQ(last_event(), "roadmap pane plans");
  key(press(RkKind::Tab));
  key(press(U'x'));  // not one of the workspace's keys: dropped, never typed into a hidden composer
  EXPECT_TRUE(app_->composer.text().empty());
  key(press(U'v'));
  EXPECT_EQ(last_event(), "roadmap validated");

  // Fan-out: one spawn per unchecked task without a known worker.
  client_->results["roadmap/thread/spawn"] = rk_attachment("worker-1", "elsewhere");
  // Tasks 1 and 2 are the open ones, so two requests go out in document order. The scripted answer
  // names another task, which shows that the requests take their ids from the plan and not from
  // earlier answers.
  key(press(U'S'));
  EXPECT_EQ(last_event(), "fan-out spawned 2 roadmap workers");
  ASSERT_EQ(spawn_params().size(), 2u);
  EXPECT_NE(spawn_params()[0].find(state().document->tasks[1].id), std::string::npos);
  EXPECT_NE(spawn_params()[1].find(state().document->tasks[2].id), std::string::npos);

  // Executing sends the fixed request in the roadmap context.
  key(press(U'e'));
  ASSERT_FALSE(app_->pending_turn_requests.empty());
  // A reference into the pending list, so it is read before the next key can add to that list.
  const kelvo_tui::app::PendingPrompt& sent = app_->pending_turn_requests.back().prompt;
  EXPECT_EQ(sent.display, "Execute roadmap task: Parse");
  EXPECT_TRUE(sent.text.starts_with(kRkPreamble));
  EXPECT_TRUE(sent.text.ends_with("User request:\nDrive the focused roadmap task as the orchestrator. Delegate "
                                  "implementation to workers and spawn additional workers for independent ready "
                                  "tasks instead of doing the work in this thread. Steer attached workers, and update "
                                  "task state only with evidence."));

  // While a turn runs, executing steers it instead of starting a second one.
  app_->active_turn_id = "turn-9";
  key(press(U'e'));
  ASSERT_FALSE(app_->pending_turn_requests.empty());
  EXPECT_EQ(app_->pending_turn_requests.back().method, "turn/steer");
  // The steering request names the turn it is meant for, which is the one running now.
  EXPECT_EQ(app_->pending_turn_requests.back().expected_turn_id, "turn-9");
  // The later keys are to be handled with no turn running.
  app_->active_turn_id.reset();

  // A worker whose thread is gone gets a replacement; one that cannot be
  // read either is reported and the mode stays.
  state().focus = RoadmapPaneFocus::Agents;
  // The fan-out left a worker selected, so the selection has to go before Enter can meet the case
  // without one.
  state().selected_thread_id.reset();
  key(press(RkKind::Enter));
  EXPECT_EQ(last_event(), "error: roadmap worker monitor needs a selected worker");
  key(press(U't'));
  EXPECT_EQ(last_event(), "roadmap worker worker-1");
  // Neither answer holds a thread. Resuming therefore leads to a replacement, and that one, again
  // called worker-1 by the scripted answer, cannot be read either.
  client_->results["thread/resume"] = kelvo_tui::testing::resume_answer(std::nullopt, std::nullopt, false);
  client_->results["thread/read"] =
      kelvo_base::parse_json(R"({"thread":null,"lifecycle":{"records":[],"corruptRecordCount":0}})");
  key(press(RkKind::Enter));
  EXPECT_EQ(last_event(), "error: replacement roadmap worker thread not found: worker-1");
  ASSERT_TRUE(app_->roadmap);
  // Two requests came from the fan-out, and the third asked for the replacement.
  EXPECT_EQ(spawn_params().size(), 3u);

  // Enter on a worker with a thread leaves the mode for that thread.
  client_->results["thread/resume"] = kelvo_tui::testing::resume_answer(
      kelvo_tui::testing::thread_of_turns("worker-1", 0, 1), std::nullopt, false);
  // The selection survived the failed attempt, so the same key now works once the resume answer
  // holds a thread.
  key(press(RkKind::Enter));
  EXPECT_FALSE(app_->roadmap);
  EXPECT_EQ(app_->thread_id, "worker-1");
  EXPECT_EQ(app_->timeline.items().back().text(), "monitoring roadmap worker worker-1.");
  // Searches the whole log, so other events may be recorded after this one.
  EXPECT_TRUE(std::find(app_->recent_events.begin(), app_->recent_events.end(),
                        "monitoring roadmap worker worker-1") != app_->recent_events.end());

  app_->run_roadmap_slash_command("01-parser");
  key(press(U'q'));
  EXPECT_FALSE(app_->roadmap);
  EXPECT_EQ(last_event(), "left roadmapping mode");

  // Clearing both fields below leaves the mode on without a plan, and the fan-out then reports
  // that instead of sending a request.
  app_->run_roadmap_slash_command("02-storage");
  fs::remove(project_ / "roadmap" / "02-storage.md");
  state().document.reset();
  state().plan_path.reset();
  key(press(U'S'));
  EXPECT_EQ(last_event(), "error: roadmap fan-out needs a selected plan");
}

TEST_F(RoadmapWorkers, EscLeavesAMonitoredWorkersRowsWithTheMode) {
  app_->run_roadmap_slash_command("01-parser");
  // The monitored worker is kept in the roadmap object and not in the application, so leaving the
  // mode drops it and the focus falls back to the application's own thread.
  app_->roadmap->focused_thread_id = "worker-1";
  key(press(RkKind::Esc));
  EXPECT_FALSE(app_->roadmap);
  EXPECT_EQ(last_event(), "left roadmapping mode");
  EXPECT_EQ(app_->focused_thread_id(), "thread-1");
}

}  // namespace
