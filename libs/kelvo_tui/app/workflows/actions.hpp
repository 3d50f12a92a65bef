// The workflow-run requests of the terminal UI: list, read, plan, approve,
// pause, resume, stop, save and restart an agent, each folded into the
// workflow state, the timeline and the status lines. Failures are recorded
// as errors and leave the workflow state as it was.
#pragma once

#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/workflows/state.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::workflows {

kelvo_base::Task<void> show_workflows(Session& app);
kelvo_base::Task<void> show_workflow_detail(Session& app, std::string run_id);
kelvo_base::Task<void> pause_workflow(Session& app, std::string run_id);
kelvo_base::Task<void> resume_workflow(Session& app, std::string run_id);
kelvo_base::Task<void> stop_workflow(Session& app, std::string run_id);
kelvo_base::Task<void> restart_workflow_agent(Session& app, std::string run_id, std::string agent_id);
// Saves the run's script in the workspace. Without `overwrite` a saved
// script of the same name is kept and the confirm dialog asks whether to
// replace it (unless another dialog is open: then the failure is recorded).
kelvo_base::Task<void> save_workflow(Session& app, std::string run_id, bool overwrite = false);
// Nothing without a pending approval; a failed answer keeps it pending.
kelvo_base::Task<void> approve_pending_workflow(Session& app, WorkflowApprovalDecision decision);
// The composer is emptied at once and gets the prompt back when planning fails.
kelvo_base::Task<void> plan_workflow_from_prompt(Session& app, std::string prompt);
// The pending prompt back into the composer; the server is not told.
void edit_pending_workflow_prompt(Session& app);
// Carries out what a key of the overlay asked for.
kelvo_base::Task<void> handle_workflow_key(Session& app, WorkflowKeyAction action);
// A key offered to the overlay; true when it took it. An open page takes
// every key. A pending approval takes keys while the composer is blank, or
// after Tab has focused it over a draft (Tab again gives the draft back);
// keys it does not know then go on to the composer.
kelvo_base::Task<bool> take_workflow_key(Session& app, const kelvo_term::KeyEvent& key);
// The same for an operation, by a key or a desktop command; `tab` is a
// bare Tab (over a draft it moves the keys between approval and draft).
kelvo_base::Task<bool> take_workflow_operation(Session& app, std::optional<PanelOp> op, bool tab);
// Return (`plan`) or Escape meant for the composer while its text suggests
// a workflow: Return plans one from the text, Escape dismisses the
// suggestion. True when taken.
kelvo_base::Task<bool> take_workflow_trigger(Session& app, bool plan);
// The suggestion shown over the composer's text, answered: a workflow
// planned from the text, or the suggestion dismissed for it.
kelvo_base::Task<void> answer_workflow_suggestion(Session& app, bool plan);

}  // namespace kelvo_tui::app::workflows

namespace kelvo_tui::app::workflows {
// "/workflows" with its argument text: the run list, one run, its controls
// or the saved scripts; anything else shows the usage.
kelvo_base::Task<void> run_workflows_slash_command(Session& app, std::string args);
}  // namespace kelvo_tui::app::workflows
