/*
 * Keeps what the roadmap mode has selected: the known plans, the open document, and the focused
 * pane, task and worker thread. Opening a plan reads and parses its file and hands it to
 * take_document, which replaces diagnostics, task focus and document together so that they match.
 * Steps through plans and tasks stop at the ends, while panes and threads wrap around.
 * native_panel lists the focused pane's entries in stored order, and select_native takes an index
 * back by that same order. prompt_context puts the selection into words ahead of a user's request.
 */
#include "kelvo_tui/app/roadmap/mode_state.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/utf8_file.hpp"
#include "kelvo_roadmap/control.hpp"
#include "kelvo_roadmap/parser.hpp"
#include "kelvo_roadmap/validator.hpp"

namespace kelvo_tui::app {
std::string short_id(std::string_view id);
}

namespace kelvo_tui::app::roadmap {

namespace {

namespace fs = std::filesystem;
using kelvo_roadmap::Document;

Document read_document(const fs::path& path) {
  return kelvo_roadmap::parser::parse_document(path, kelvo_base::read_utf8_file(path, "read " + path.string()));
}

// Picks the first unchecked task, so with tasks a (checked), b and c the focus is b. When all are
// checked it falls back to the first task, and an empty document gives no focus.
std::optional<std::string> first_focus(const Document& document) {
  for (const auto& task : document.tasks) {
    if (!task.checked) return task.id;
  }
  if (!document.tasks.empty()) return document.tasks.front().id;
  return std::nullopt;
}

// Whether `path` ends with the components of `suffix`.
bool ends_with_components(const fs::path& path, const fs::path& suffix) {
  // Compares whole path components from the end, not characters: "/p/roadmap/a.md" ends with
  // "roadmap/a.md", but "/p/oldroadmap/a.md" does not.
  std::vector<fs::path> a(path.begin(), path.end());
  std::vector<fs::path> b(suffix.begin(), suffix.end());
  // An empty suffix would match every path, so it is refused. The length check keeps the backward
  // comparison from reading past the start of the longer path.
  if (b.empty() || b.size() > a.size()) return false;
  return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

}  // namespace

std::string_view pane_label(RoadmapPaneFocus focus) {
  switch (focus) {
    case RoadmapPaneFocus::Plans: return "plans";
    case RoadmapPaneFocus::Tasks: return "tasks";
    case RoadmapPaneFocus::Task: return "task";
    case RoadmapPaneFocus::Agents: return "agents";
    case RoadmapPaneFocus::Validation: return "validation";
    case RoadmapPaneFocus::Activity: return "activity";
  }
  return "tasks";
}

std::string rel(const fs::path& project_root, const fs::path& path) {
  return kelvo_roadmap::control::rel(project_root, path);
}

RoadmapModeState RoadmapModeState::load(const fs::path& project_root, const std::optional<std::string>& plan) {
  RoadmapModeState state;
  state.documents = kelvo_roadmap::parser::list_documents(project_root, false);
  std::optional<fs::path> file;
  // A plan asked for by name wins; otherwise the first listed document is opened. With neither,
  // the state comes back with its root set but no plan, document or focus.
  if (plan) {
    file = kelvo_roadmap::control::resolve_plan_path(project_root, *plan);
  } else if (!state.documents.empty()) {
    file = fs::path(state.documents.front().path);
  }
  state.project_root = project_root;
  if (file) {
    Document document = read_document(*file);
    state.plan_path = rel(project_root, *file);
    state.take_document(std::move(document));
  }
  return state;
}

// Keeps the requested name although no document is read, so label() can still show which plan was
// meant.
RoadmapModeState RoadmapModeState::empty(std::optional<std::string> requested_plan) {
  RoadmapModeState state;
  state.plan_path = std::move(requested_plan);
  return state;
}

// Validation and the focus choice both read `next`, so the move into `document` has to stay last.
// The earlier task focus is dropped even when the new text holds the same task.
void RoadmapModeState::take_document(Document next) {
  diagnostics = kelvo_roadmap::validator::validate_document(next).diagnostics;
  focused_task_id = first_focus(next);
  document = std::move(next);
}

std::string RoadmapModeState::label() const {
  if (!plan_path) return "select";
  // Keeps the part after the last slash: "roadmap/alpha.md" gives "alpha.md". A path ending in a
  // slash leaves an empty name, which counts as blank and gives "select".
  const std::size_t slash = plan_path->rfind('/');
  std::string name = slash == std::string::npos ? *plan_path : plan_path->substr(slash + 1);
  if (name.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return "select";
  return name;
}

void RoadmapModeState::select_plan_at(std::size_t index) {
  if (index >= documents.size()) return;
  const fs::path path(documents[index].path);
  // Read before any member is changed, so an exception from reading or parsing leaves the former
  // plan, document and focus as they were.
  Document next = read_document(path);
  if (project_root) {
    plan_path = rel(*project_root, path);
  } else {
    // Without a root the listed path is kept, with backslashes turned into slashes because label()
    // cuts at '/' only.
    std::string shown = documents[index].path;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    plan_path = std::move(shown);
  }
  take_document(std::move(next));
  // The offsets belong to the former document and could lie beyond the end of the new one.
  task_scroll = 0;
  validation_scroll = 0;
}

// Steps by the enum's numeric value modulo 6, so 5 goes on to 0. A pane added to the enum needs
// the 6 here, the 5 and 6 in focus_previous_pane, and the switches on the focus changed with it.
RoadmapPaneFocus RoadmapModeState::focus_next_pane() {
  focus = static_cast<RoadmapPaneFocus>((static_cast<int>(focus) + 1) % 6);
  return focus;
}

RoadmapPaneFocus RoadmapModeState::focus_previous_pane() {
  // Adding 5 modulo 6 is one step back without a negative number: 0 gives 5, and 3 gives 2.
  focus = static_cast<RoadmapPaneFocus>((static_cast<int>(focus) + 5) % 6);
  return focus;
}

std::optional<std::string> RoadmapModeState::focus_plan_by_delta(std::int64_t delta) {
  if (documents.empty()) {
    plan_path.reset();
    document.reset();
    focused_task_id.reset();
    return std::nullopt;
  }
  // The open document's own path is tried first. If that finds nothing, plan_path is matched by
  // its last components, since it may be relative to the root while the listed path is longer. If
  // both fail, the first plan counts as current.
  std::optional<std::size_t> current;
  if (document) {
    for (std::size_t i = 0; i < documents.size() && !current; ++i) {
      if (fs::path(documents[i].path) == fs::path(document->path)) current = i;
    }
  }
  if (!current && plan_path) {
    for (std::size_t i = 0; i < documents.size() && !current; ++i) {
      if (ends_with_components(fs::path(documents[i].path), fs::path(*plan_path))) current = i;
    }
  }
  const std::size_t at = current.value_or(0);
  const std::size_t last = documents.size() - 1;
  std::size_t target = 0;
  if (delta < 0) {
    target = at == 0 ? 0 : at - 1;
  } else {
    const auto step = static_cast<std::uint64_t>(delta);
    // The step is compared with the distance left, so a huge delta cannot overflow the sum: with 5
    // plans and the fourth open, at is 3, one step is left, and a step of 9 gives 4. A delta of 0
    // reads the current plan again.
    target = step >= last - at ? last : at + static_cast<std::size_t>(step);
  }
  select_plan_at(target);
  return plan_path;
}

std::optional<std::string> RoadmapModeState::move_task(bool forward) {
  if (!document) return std::nullopt;
  const auto& tasks = document->tasks;
  if (tasks.empty()) {
    focused_task_id.reset();
    return std::nullopt;
  }
  // A missing focus, or one whose id is not in the document, counts as the first task.
  std::size_t at = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (focused_task_id && tasks[i].id == *focused_task_id) {
      at = i;
      break;
    }
  }
  // Stops at both ends, so moving past the last task returns that task's id again, not an empty
  // result.
  at = forward ? std::min(at + 1, tasks.size() - 1) : (at == 0 ? 0 : at - 1);
  focused_task_id = tasks[at].id;
  return focused_task_id;
}

std::optional<std::string> RoadmapModeState::focus_next_task() { return move_task(true); }
std::optional<std::string> RoadmapModeState::focus_previous_task() { return move_task(false); }

std::optional<std::string> RoadmapModeState::move_thread(bool forward) {
  if (threads.empty()) {
    selected_thread_id.reset();
    return std::nullopt;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (selected_thread_id && threads[i].thread_id == *selected_thread_id) {
      at = i;
      break;
    }
  }
  const std::size_t n = threads.size();
  // Wraps at both ends. Adding n before taking 1 away keeps the unsigned value from going below
  // zero: with 3 threads, one step back from 0 is (0 + 3 - 1) % 3 = 2.
  at = forward ? (at + 1) % n : (at + n - 1) % n;
  selected_thread_id = threads[at].thread_id;
  return selected_thread_id;
}

std::optional<std::string> RoadmapModeState::select_next_thread() { return move_thread(true); }
std::optional<std::string> RoadmapModeState::select_previous_thread() { return move_thread(false); }

std::optional<std::string> RoadmapModeState::focused_task_heading() const {
  if (!document || !focused_task_id) return std::nullopt;
  for (const auto& task : document->tasks) {
    if (task.id == *focused_task_id) return task.heading;
  }
  // Reached when the focused id matches no task of the document; prompt_context then names the id
  // without a heading.
  return std::nullopt;
}

// Collects tasks in document order until `limit` is reached. With a checked, b held by a thread, c
// and d open, a limit of 1 gives only c; a limit of 0 gives none.
std::vector<std::string> RoadmapModeState::fan_out_task_ids(std::size_t limit) const {
  std::vector<std::string> out;
  if (!document) return out;
  for (const auto& task : document->tasks) {
    if (out.size() >= limit) break;
    if (task.checked) continue;
    // A task counts as held as soon as one known thread carries its id, whatever that thread's
    // status; threads without a task id hold nothing.
    const bool held = std::any_of(threads.begin(), threads.end(),
                                  [&](const auto& thread) { return thread.task_id && *thread.task_id == task.id; });
    if (!held) out.push_back(task.id);
  }
  return out;
}

void RoadmapModeState::validate_selected_document() {
  // Without a document the list is emptied, so no findings of an earlier plan stay in the
  // validation pane.
  diagnostics = document ? kelvo_roadmap::validator::validate_document(*document).diagnostics
                         : std::vector<kelvo_roadmap::Diagnostic>{};
}

NativePanel RoadmapModeState::native_panel(const std::deque<std::string>& recent_events) const {
  NativePanel panel;
  panel.title = "Roadmap · " + label() + " · " + std::string(pane_label(focus));
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
    return out;
  };
  switch (focus) {
    case RoadmapPaneFocus::Plans:
      for (std::size_t i = 0; i < documents.size(); ++i) {
        const auto& d = documents[i];
        // The second number is the total, not the open tasks: 3 checked and 2 unchecked read "3
        // completed / 5".
        panel.options.push_back(NativePanelOption{d.title + " · " + std::to_string(d.checked_tasks) + " completed / " +
                                                      std::to_string(d.checked_tasks + d.unchecked_tasks),
                                                  true});
        // Only the first match is marked, here and in the task and agent panes, so a repeated path
        // or id does not move the selection further down.
        if (document && fs::path(d.path) == fs::path(document->path) && !panel.selected) panel.selected = i;
      }
      break;
    case RoadmapPaneFocus::Tasks:
      if (document) {
        for (std::size_t i = 0; i < document->tasks.size(); ++i) {
          const auto& task = document->tasks[i];
          panel.options.push_back(NativePanelOption{std::string(task.checked ? "✓" : "○") + "  " + task.heading, true});
          if (focused_task_id && task.id == *focused_task_id && !panel.selected) panel.selected = i;
        }
      }
      break;
    case RoadmapPaneFocus::Task:
      if (document && focused_task_id) {
        for (const auto& task : document->tasks) {
          if (task.id != *focused_task_id) continue;
          // The heading, the paths and the run blocks follow each other, each list joined line by
          // line; an empty list leaves an empty line in its place.
          panel.body = task.heading + "\n" + join(task.paths) + "\n" + join(task.run_blocks);
          break;
        }
      }
      break;
    case RoadmapPaneFocus::Agents:
      for (std::size_t i = 0; i < threads.size(); ++i) {
        const auto& thread = threads[i];
        panel.options.push_back(
            NativePanelOption{short_id(thread.thread_id) + " · " + thread.status.value_or("attached"), true});
        if (selected_thread_id && thread.thread_id == *selected_thread_id && !panel.selected) panel.selected = i;
      }
      break;
    case RoadmapPaneFocus::Validation: {
      std::vector<std::string> lines;
      for (const auto& d : diagnostics) lines.push_back(d.path + " · " + d.message);
      panel.body = join(lines);
      break;
    }
    case RoadmapPaneFocus::Activity:
      panel.body = join(std::vector<std::string>(recent_events.begin(), recent_events.end()));
      break;
  }
  panel.keys = {NativePanelKey{"BackTab", "Previous pane"}, NativePanelKey{"Tab", "Next pane"},
                NativePanelKey{"v", "Validate"},          NativePanelKey{"s", "Spawn worker"},
                NativePanelKey{"S", "Fan out workers"},
                NativePanelKey{"Enter", focus == RoadmapPaneFocus::Agents ? "Monitor worker" : "Execute task"}};
  return panel;
}

// The index must come from a panel built for the same focus, as it is read against that pane's
// list. An index past the end clears the task or thread selection but leaves the plan unchanged;
// the text-only panes ignore it.
void RoadmapModeState::select_native(std::size_t index) {
  switch (focus) {
    case RoadmapPaneFocus::Plans:
      select_plan_at(index);
      break;
    case RoadmapPaneFocus::Tasks:
      if (document && index < document->tasks.size()) {
        focused_task_id = document->tasks[index].id;
      } else {
        focused_task_id.reset();
      }
      break;
    case RoadmapPaneFocus::Agents:
      if (index < threads.size()) {
        selected_thread_id = threads[index].thread_id;
      } else {
        selected_thread_id.reset();
      }
      break;
    default:
      break;
  }
}

namespace {

// Adjacent literals join with nothing between them, so a sentence running over two of them needs
// its own space at the break, and a rule ends its line only where "\n" is written.
constexpr std::string_view kOrchestratorContract =
    "Orchestrator contract:\n"
    "- You are the roadmap orchestrator: triage tasks, delegate work, verify evidence, and keep the document "
    "current. Do not implement tasks in this thread.\n"
    "- Fan out: spawn one worker per independent unchecked task with roadmap_thread_spawn, one call per task. "
    "Spawning several workers in a single turn is expected.\n"
    "- Check roadmap_thread_list before spawning so a task does not get duplicate workers unless the user asks for "
    "redundancy.\n"
    "- Parallelize tasks whose owned paths do not overlap; stagger tasks that share files.\n"
    "- Keep roughly four workers active unless the user raises or lowers the budget.\n"
    "- Steer or respawn a blocked worker instead of doing its work yourself.\n"
    "- Mark a task done only through roadmap_set_task_state with non-empty evidence after its run commands and "
    "acceptance criteria pass.";

}  // namespace

// The prefix is tested first, so "roadmap/a.md" comes back unchanged, while "a.md" and "a" both
// become "roadmap/a.md".
std::string roadmap_slash_path(std::string_view word) {
  if (word.starts_with("roadmap/")) return std::string(word);
  if (word.ends_with(".md")) return "roadmap/" + std::string(word);
  return "roadmap/" + std::string(word) + ".md";
}

std::string RoadmapModeState::prompt_context(std::string_view request) const {
  std::string out = "Roadmapping mode is active. Treat the selected roadmap document as primary state.\n";
  out += kOrchestratorContract;
  // The contract ends without a line break, so this one keeps the next line from running into its
  // last sentence.
  out += '\n';
  if (plan_path) out += "Selected roadmap: " + *plan_path + "\n";
  if (focused_task_id) {
    out += "Focused task: " + *focused_task_id + "\n";
    if (std::optional<std::string> heading = focused_task_heading()) out += "Focused task heading: " + *heading + "\n";
  }
  if (!threads.empty()) out += "Active workers: " + std::to_string(threads.size()) + "\n";
  out += "User request:\n";
  // The request goes last and unaltered, after all lines about the selection; lines whose value is
  // missing are left out above.
  out += request;
  return out;
}

}  // namespace kelvo_tui::app::roadmap
