/*
 * Turns the roadmap Markdown files of a workspace and the saved state into a snapshot that tells
 * what to do next. build_control_snapshot sums the task counts of the listed documents, picks one
 * plan and has build_document_control combine its parsed tasks with the stored focus and threads.
 * Each task's status follows from that mix, and next_action then reads the statuses and
 * diagnostics, so it has to run last. Nothing here writes to disk itself, and errors reach the
 * caller as exceptions.
 */
#include "kelvo_roadmap/control.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_roadmap/parser.hpp"
#include "kelvo_roadmap/store.hpp"
#include "kelvo_roadmap/validator.hpp"

namespace kelvo_roadmap::control {

namespace fs = std::filesystem;

namespace {

// The switch has no default, so compilers can warn when a new status lacks a text; the empty
// return covers values outside the enum.
std::string_view recommended_action(RoadmapTaskStatus status) {
  switch (status) {
    case RoadmapTaskStatus::Done: return "review evidence or reopen if acceptance changed";
    case RoadmapTaskStatus::Ready: return "dispatch a worker or continue the focused thread";
    case RoadmapTaskStatus::Assigned: return "inspect attached worker progress and steer if blocked";
    case RoadmapTaskStatus::Pending: return "wait for earlier tasks or focus this task explicitly";
  }
  return "";
}

}  // namespace

// Gives the path relative to the workspace with forward slashes, or the whole path when it lies
// elsewhere. With workspace /w, /w/roadmap/a.md becomes roadmap/a.md, while /wx/a.md stays whole
// because wx is a different component. Pass the workspace without a trailing separator, which
// would add an empty last component that matches nothing.
std::string rel(const fs::path& workspace, const fs::path& path) {
  fs::path shown = path;
  // Component-wise prefix test, as a path's starts_with is.
  auto w = workspace.begin();
  auto p = path.begin();
  while (w != workspace.end() && p != path.end() && *w == *p) {
    ++w;
    ++p;
  }
  if (w == workspace.end() && !workspace.empty()) {
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    shown = rest;
  }
  // Both steps can change the name, since on POSIX a backslash may be part of a file name. Use the
  // result as text and keep the original path for opening the file.
  std::string text = kelvo_base::from_utf8_lossy(shown.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The plans "a", "a.md" and "roadmap/a.md" all give workspace/roadmap/a.md. A plan that starts
// with "roadmap/" gets no extension added, so "roadmap/a" is refused below.
fs::path resolve_plan_path(const fs::path& workspace, std::string_view plan) {
  const fs::path folder = workspace / "roadmap";
  fs::path candidate;
  if (plan.substr(0, 8) == "roadmap/") {
    candidate = workspace / fs::path(std::string(plan));
  } else if (plan.size() >= 3 && plan.substr(plan.size() - 3) == ".md") {
    candidate = folder / fs::path(std::string(plan));
  } else {
    candidate = folder / fs::path(std::string(plan) + ".md");
  }
  // Compares path text without touching the disk, so a missing file shows up when it is read. The
  // parent must be the folder itself: "sub/a.md" and "../a.md" fail, and so does an absolute plan,
  // which replaces the folder when joined. An empty plan fails too, as ".md" is a file name
  // without an extension.
  if (candidate.parent_path().compare(folder) != 0 || candidate.extension() != ".md" ||
      candidate.filename() == "..") {
    throw kelvo_base::Error("plan must resolve under roadmap/*.md");
  }
  return candidate;
}

// The order of the tests is the priority: diagnostics hold back dispatching even when a task is
// ready.
std::string next_action(const std::optional<RoadmapDocumentControl>& selected, std::uint64_t total_unchecked) {
  if (!selected) return "create or select a roadmap document";
  if (!selected->diagnostics.empty()) return "fix roadmap validation diagnostics before dispatching workers";
  for (const RoadmapTaskControl& task : selected->tasks) {
    if (task.status == RoadmapTaskStatus::Ready) return "dispatch or continue " + task.id;
  }
  // Reached when no task is Ready, for instance because the focused one already has a thread. The
  // total covers all listed documents, so a finished selection still gets this answer while
  // another document has open tasks.
  if (total_unchecked != 0) return "select the next unchecked roadmap task";
  return "all roadmap tasks are complete";
}

// Sections for paths and run commands appear only when the task has them. Each run block gets its
// own fence, which keeps separate commands apart.
std::string dispatch_prompt_with_path(const Document& document, const Task& task, std::string_view rel_path) {
  std::string out =
      "You are a Kelvo roadmap worker.\nExecute the focused roadmap task and keep the roadmap Markdown file as source "
      "of truth.\n\n";
  out += "Roadmap: " + std::string(rel_path) + "\nTitle: " + document.title + "\nGoal: " + document.goal + "\n\n";
  out += "Task: " + task.heading + "\nTask ID: " + task.id + "\n";
  if (!task.paths.empty()) {
    out += "\nOwned or task-local paths:\n";
    for (const std::string& path : task.paths) out += "- " + path + "\n";
  }
  if (!task.run_blocks.empty()) {
    out += "\nRun commands:\n";
    for (const std::string& block : task.run_blocks) out += "```sh\n" + block + "\n```\n";
  }
  out +=
      "\nCompletion rule: only mark the task done after the stated acceptance criteria and run commands are "
      "satisfied, then record evidence.\nReport back: end with a concise summary of what changed, run command "
      "outcomes, and acceptance evidence so the orchestrator can verify without redoing the work.";
  return out;
}

RoadmapDocumentControl build_document_control(const fs::path& workspace, const fs::path& state_root,
                                              const fs::path& file) {
  const std::string text = kelvo_base::read_required_regular_file(file);
  if (!kelvo_base::is_valid_utf8(text)) throw kelvo_base::Error("stream did not contain valid UTF-8");
  const Document document = parser::parse_document(file, text);
  std::optional<RoadmapState> state = store::RoadmapStateStore(state_root).load();
  // The store holds one state with one path. If it belongs to another document, its focus and
  // threads must not be applied here, where task ids could happen to match.
  if (state && fs::path(state->path).compare(file) != 0) state.reset();

  RoadmapDocumentControl out;
  out.path = rel(workspace, file);
  out.title = document.title;
  out.goal = document.goal;
  // Focus falls back in steps: the stored task, the first unchecked one, then the first task of a
  // finished document. It stays empty for a document without tasks.
  if (state && state->focused_task_id) {
    out.focused_task_id = state->focused_task_id;
  } else {
    const auto open = std::find_if(document.tasks.begin(), document.tasks.end(), [](const Task& t) { return !t.checked; });
    if (open != document.tasks.end()) {
      out.focused_task_id = open->id;
    } else if (!document.tasks.empty()) {
      out.focused_task_id = document.tasks.front().id;
    }
  }
  out.checked_tasks = static_cast<std::uint64_t>(
      std::count_if(document.tasks.begin(), document.tasks.end(), [](const Task& t) { return t.checked; }));
  out.unchecked_tasks = document.tasks.size() - out.checked_tasks;
  out.diagnostics = validator::validate_document(document).diagnostics;
  if (state) {
    out.selected_thread_id = state->attached_thread_id;
    out.threads = state->threads;
  }
  // Needs the focus, threads and path of the result, so those are filled in before this loop.
  for (const Task& task : document.tasks) {
    RoadmapTaskControl control;
    control.id = task.id;
    control.heading = task.heading;
    control.checked = task.checked;
    control.line = task.line;
    control.level = task.level;
    control.paths = task.paths;
    control.run_blocks = task.run_blocks;
    for (const ThreadAttachment& attachment : out.threads) {
      if (attachment.task_id == task.id) control.threads.push_back(attachment);
    }
    // A check mark beats attached threads, and threads beat focus. An unchecked, focused task with
    // one thread is therefore Assigned, not Ready, and next_action does not offer it for dispatch
    // again.
    if (task.checked) {
      control.status = RoadmapTaskStatus::Done;
    } else if (!control.threads.empty()) {
      control.status = RoadmapTaskStatus::Assigned;
    } else if (out.focused_task_id == task.id) {
      control.status = RoadmapTaskStatus::Ready;
    } else {
      control.status = RoadmapTaskStatus::Pending;
    }
    control.recommended_action = std::string(recommended_action(control.status));
    control.dispatch_prompt = dispatch_prompt_with_path(document, task, out.path);
    out.tasks.push_back(std::move(control));
  }
  return out;
}

RoadmapControlSnapshot build_control_snapshot(const fs::path& workspace, const fs::path& state_root,
                                              const std::optional<std::string>& plan) {
  RoadmapControlSnapshot snapshot;
  snapshot.documents = parser::list_documents(workspace, false);
  for (const DocumentSummary& summary : snapshot.documents) {
    snapshot.total_checked_tasks += summary.checked_tasks;
    snapshot.total_unchecked_tasks += summary.unchecked_tasks;
  }
  // A named plan wins and may throw if it does not resolve; otherwise the first listed document is
  // taken. With neither, selected stays empty and next_action asks for a document.
  std::optional<fs::path> plan_path;
  if (plan) {
    plan_path = resolve_plan_path(workspace, *plan);
  } else if (!snapshot.documents.empty()) {
    plan_path = fs::path(snapshot.documents.front().path);
  }
  if (plan_path) snapshot.selected = build_document_control(workspace, state_root, *plan_path);
  snapshot.next_action = next_action(snapshot.selected, snapshot.total_unchecked_tasks);
  return snapshot;
}

}  // namespace kelvo_roadmap::control
