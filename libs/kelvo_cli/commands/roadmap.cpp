// `kelvo roadmap`: list, create, inspect, check off and validate the plans of
// roadmap/*.md, attach worker threads to their tasks, and the orchestrator's
// board, spawn and dispatch views. Everything works on the local files.
#include "kelvo_cli/commands/roadmap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_roadmap/control.hpp"
#include "kelvo_roadmap/parser.hpp"
#include "kelvo_roadmap/runtime.hpp"
#include "kelvo_roadmap/validator.hpp"

namespace kelvo::commands {

const std::string_view kRoadmapUsage =
    "usage: kelvo roadmap <list|new|open|board|status|next|dispatch|spawn|check|threads|attach|validate>";

namespace {

namespace fs = std::filesystem;
namespace roadmap_lib = kelvo_roadmap;
using kelvo_base::Error;
using kelvo_base::Json;

constexpr std::string_view kInventoryName = "00-feature-inventory-and-sequencing.md";

void push_roadmap_json(std::string& out, const Json& value) {
  out += kelvo_base::to_json_pretty(value);
  out += "\n";
}

fs::path roadmap_state_root(const fs::path& workspace) { return workspace / ".kelvo"; }

roadmap_lib::Document read_roadmap_plan(const fs::path& file) {
  const std::string text = kelvo_base::read_required_regular_file(file);
  if (!kelvo_base::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return roadmap_lib::parser::parse_document(file, text);
}

const std::string& plan_word(const Words& words) {
  if (words.size() < 2) throw Error("roadmap plan path is required");
  return words[1];
}

std::string summary_line(const fs::path& workspace, const roadmap_lib::DocumentSummary& summary) {
  return roadmap_lib::control::rel(workspace, summary.path) + "\t" + summary.title + "\t" +
         std::to_string(summary.checked_tasks) + "/" + std::to_string(summary.checked_tasks + summary.unchecked_tasks) +
         "\n";
}

const roadmap_lib::Task* first_unchecked(const roadmap_lib::Document& document) {
  for (const roadmap_lib::Task& task : document.tasks) {
    if (!task.checked) return &task;
  }
  return nullptr;
}

// An unsigned 32-bit decimal number ("+" allowed), or none.
std::optional<std::uint32_t> roadmap_u32(std::string_view text) {
  try {
    return static_cast<std::uint32_t>(kelvo_base::parse_unsigned(text, UINT32_MAX));
  } catch (const Error&) {
    // Not such a number: none, which each caller decides about.
    return std::nullopt;
  }
}

// The largest number before the first "-" of an entry name, plus one.
std::uint32_t next_plan_number(const fs::path& folder) {
  std::uint64_t highest = 0;
  bool any = false;
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) throw Error("read roadmap dir " + folder.string() + ": " + code.message());
  for (fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) break;
    const std::string name = kelvo_base::from_utf8_lossy(entries->path().filename().string());
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    if (auto number = roadmap_u32(std::string_view(name).substr(0, dash))) {
      highest = std::max<std::uint64_t>(highest, *number);
      any = true;
    }
  }
  if (code) throw Error("read roadmap dir " + folder.string() + ": " + code.message());
  return static_cast<std::uint32_t>(any ? highest + 1 : 1);
}

std::string two_digits(std::uint32_t number) {
  std::string text = std::to_string(number);
  return text.size() < 2 ? "0" + text : text;
}

std::string plan_template(const std::string& title, const std::string& goal, const std::string& file_name) {
  return "# " + title + " Implementation Plan\n\n**Goal:** " + goal +
         "\n**Architecture:** Document the architecture before implementation.\n**Tech Stack:** C++20.\n\n"
         "## Owned Paths\n\n- Create: `roadmap/" +
         file_name +
         "`\n\n## Tasks\n\n- [ ] Draft the implementation plan\n\nRun:\n\n```sh\n"
         "ctest --test-dir build -R kelvo_roadmap\n```\n\nAcceptance:\n- The roadmap is actionable and validated.\n\n"
         "## Phase Acceptance\n\n- [ ] Plan is complete.\n";
}

// Whether a table line's first cell is a plan number above `number`.
bool row_after(std::string_view line, std::uint32_t number) {
  const std::string_view t = kelvo_base::trim(line);
  if (!t.starts_with("|")) return false;
  std::string_view cell = t.substr(1);
  if (const std::size_t bar = cell.find('|'); bar != std::string_view::npos) cell = cell.substr(0, bar);
  const auto value = roadmap_u32(kelvo_base::trim(cell));
  return value && *value > number;
}

// Adds the new plan's row to the feature inventory, before the first row
// with a higher number (or at the end), unless the number is already there.
void update_inventory(const fs::path& workspace, std::uint32_t number, const std::string& shown_path) {
  const fs::path inventory = workspace / "roadmap" / kInventoryName;
  std::error_code code;
  if (!fs::exists(inventory, code)) return;
  const std::string text = kelvo_base::read_required_regular_file(inventory);
  if (text.find("| " + std::to_string(number) + " |") != std::string::npos) return;
  const std::string row = "| " + std::to_string(number) + " | `" + shown_path + "` | Roadmap agent | TBD |\n";
  std::string rebuilt;
  rebuilt.reserve(text.size() + row.size());
  bool inserted = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!inserted && row_after(line, number)) {
      rebuilt += row;
      inserted = true;
    }
    rebuilt.append(line);
    rebuilt += "\n";
  }
  if (!inserted) rebuilt += row;
  // The table is someone's document: replaced whole so a failed write loses nothing.
  kelvo_base::write_file_atomic(inventory, rebuilt);
}

void roadmap_new(const Words& words, const fs::path& workspace, std::string& out) {
  if (words.size() < 2) throw Error("usage: kelvo roadmap new <slug> --title <title> [--goal <goal>]");
  const std::string& slug = words[1];
  const std::optional<std::string> title = flag_value(words, "--title");
  if (!title) throw Error("kelvo roadmap new requires --title <title>");
  const std::string goal = flag_value(words, "--goal").value_or("Describe the intended outcome.");
  const bool slug_ok = std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
  });
  if (!slug_ok) throw Error("slug must contain only lowercase letters, digits, and hyphens");
  const fs::path folder = workspace / "roadmap";
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) throw Error("create " + folder.string() + ": " + code.message());
  const std::uint32_t number = next_plan_number(folder);
  const std::string file_name = two_digits(number) + "-" + slug + ".md";
  const fs::path file = folder / file_name;
  // Exclusive creation: an existing plan is never overwritten, even by a race.
  std::FILE* handle = std::fopen(file.c_str(), "wx");
  if (handle == nullptr) {
    if (errno == EEXIST) throw Error("roadmap already exists: " + file.string());
    throw Error("write " + file.string() + ": " + kelvo_base::os_error_message(errno));
  }
  const std::string body = plan_template(*title, goal, file_name);
  const bool written = std::fwrite(body.data(), 1, body.size(), handle) == body.size();
  const int write_errno = errno;
  if (std::fclose(handle) != 0 || !written) {
    throw Error("write " + file.string() + ": " + kelvo_base::os_error_message(written ? errno : write_errno));
  }
  const std::string shown = roadmap_lib::control::rel(workspace, file);
  update_inventory(workspace, number, shown);
  out += "created " + shown + "\n";
}

void roadmap_check(const Words& words, const fs::path& workspace, std::string& out) {
  const fs::path file = roadmap_lib::control::resolve_plan_path(workspace, plan_word(words));
  if (words.size() < 3) throw Error("usage: kelvo roadmap check <plan> <task-id> --done|--open --evidence <text>");
  const std::string& task_id = words[2];
  bool checked = false;
  const std::optional<std::string> evidence = flag_value(words, "--evidence");
  if (has_word(words, "--done")) {
    if (!evidence || kelvo_base::trim(*evidence).empty()) throw Error("--evidence is required when marking a task done");
    checked = true;
  } else if (!has_word(words, "--open")) {
    throw Error("kelvo roadmap check requires --done or --open");
  }
  roadmap_lib::runtime::RoadmapRuntime runtime(workspace, roadmap_state_root(workspace));
  runtime.set_roadmap_task(file, task_id, checked, evidence.value_or(""));
  out += "updated " + task_id + "\n";
}

void roadmap_attach(const Words& words, const fs::path& workspace, std::string& out) {
  const fs::path file = roadmap_lib::control::resolve_plan_path(workspace, plan_word(words));
  if (words.size() < 3) throw Error("usage: kelvo roadmap attach <plan> <thread-id> [--task <task-id>]");
  const roadmap_lib::Document document = read_roadmap_plan(file);
  std::optional<std::string> task_id = flag_value(words, "--task");
  if (!task_id) {
    const roadmap_lib::Task* task = first_unchecked(document);
    if (task == nullptr) throw Error("no task available to attach");
    task_id = task->id;
  }
  roadmap_lib::runtime::RoadmapRuntime runtime(workspace, roadmap_state_root(workspace));
  runtime.attach_roadmap_thread(file, *task_id, words[2]);
  out += "attached " + words[2] + " to " + *task_id + "\n";
}

void roadmap_validate(const Words& words, const fs::path& workspace, std::string& out) {
  std::vector<fs::path> files;
  if (words.size() >= 2) {
    files.push_back(roadmap_lib::control::resolve_plan_path(workspace, words[1]));
  } else {
    for (const auto& summary : roadmap_lib::parser::list_documents(workspace, false)) files.emplace_back(summary.path);
  }
  std::size_t total = 0;
  for (const fs::path& file : files) {
    const roadmap_lib::ValidationResult result = roadmap_lib::validator::validate_document(read_roadmap_plan(file));
    out += roadmap_lib::control::rel(workspace, file) + "\tdiagnostics=" + std::to_string(result.diagnostics.size()) +
           "\n";
    total += result.diagnostics.size();
  }
  if (total > 0) throw Error(std::to_string(total) + " roadmap diagnostics found");
}

void roadmap_board(const Words& words, const fs::path& workspace, std::string& out) {
  std::optional<std::string> selector;
  if (words.size() >= 2 && !words[1].starts_with("--")) selector = words[1];
  const roadmap_lib::control::RoadmapControlSnapshot snapshot =
      roadmap_lib::control::build_control_snapshot(workspace, roadmap_state_root(workspace), selector);
  if (has_word(words, "--json")) {
    push_roadmap_json(out, kelvo_base::to_json(snapshot));
    return;
  }
  out += "Roadmap control surface\n";
  out += "checked=" + std::to_string(snapshot.total_checked_tasks) +
         "\tunchecked=" + std::to_string(snapshot.total_unchecked_tasks) + "\tnext=" + snapshot.next_action + "\n";
  for (const auto& summary : snapshot.documents) out += summary_line(workspace, summary);
  if (!snapshot.selected) return;
  const auto& plan = *snapshot.selected;
  out += "\nPlan\t" + plan.path + "\t" + plan.title + "\tchecked=" + std::to_string(plan.checked_tasks) +
         "\tunchecked=" + std::to_string(plan.unchecked_tasks) + "\tdiagnostics=" +
         std::to_string(plan.diagnostics.size()) + "\tagents=" + std::to_string(plan.threads.size()) + "\nTasks\n";
  for (const auto& task : plan.tasks) {
    const bool focused = plan.focused_task_id && *plan.focused_task_id == task.id;
    out += std::string(focused ? ">" : " ") + " " + std::string(kelvo_base::enum_name(task.status)) + "\t" +
           task.id + "\tagents=" + std::to_string(task.threads.size()) +
           "\taction=" + task.recommended_action.value_or("") + "\n  " + task.heading + "\n";
  }
  if (plan.threads.empty()) return;
  out += "Agents\n";
  for (const auto& thread : plan.threads) {
    out += thread.thread_id + "\t" + thread.task_id.value_or("-") + "\t" + thread.status.value_or("-") + "\n";
  }
}

void roadmap_spawn(const Words& words, const fs::path& workspace, std::string& out) {
  const fs::path file = roadmap_lib::control::resolve_plan_path(workspace, plan_word(words));
  const roadmap_lib::Document document = read_roadmap_plan(file);
  std::optional<std::string> task_id;
  if (words.size() >= 3 && !words[2].starts_with("--")) {
    task_id = words[2];
  } else if (auto flagged = flag_value(words, "--task")) {
    task_id = std::move(flagged);
  } else if (const roadmap_lib::Task* task = first_unchecked(document)) {
    task_id = task->id;
  } else {
    throw Error("no task available to spawn");
  }
  roadmap_lib::runtime::RoadmapRuntime runtime(workspace, roadmap_state_root(workspace));
  const roadmap_lib::ThreadAttachment attachment = runtime.spawn_roadmap_thread(file, *task_id);
  if (has_word(words, "--json")) {
    Json shown = Json::object();
    shown["attachment"] = kelvo_base::to_json(attachment);
    push_roadmap_json(out, shown);
    return;
  }
  out += "spawned worker attachment " + attachment.thread_id + "\t" + *task_id + "\n";
}

void roadmap_dispatch(const Words& words, const fs::path& workspace, std::string& out) {
  const std::string& plan = plan_word(words);
  const roadmap_lib::control::RoadmapControlSnapshot snapshot =
      roadmap_lib::control::build_control_snapshot(workspace, roadmap_state_root(workspace), plan);
  if (!snapshot.selected) throw Error("no unchecked task available");
  const auto& tasks = snapshot.selected->tasks;
  const roadmap_lib::control::RoadmapTaskControl* chosen = nullptr;
  if (words.size() >= 3 && !words[2].starts_with("--")) {
    for (const auto& task : tasks) {
      if (task.id == words[2]) {
        chosen = &task;
        break;
      }
    }
    if (chosen == nullptr) throw Error("task not found: " + words[2]);
  } else {
    for (const auto& task : tasks) {
      if (task.status == roadmap_lib::control::RoadmapTaskStatus::Ready) {
        chosen = &task;
        break;
      }
    }
    for (const auto& task : tasks) {
      if (chosen != nullptr) break;
      if (!task.checked) chosen = &task;
    }
    if (chosen == nullptr) throw Error("no unchecked task available");
  }
  if (has_word(words, "--json")) {
    Json shown = Json::object();
    shown["plan"] = snapshot.selected->path;
    shown["task"] = kelvo_base::to_json(*chosen);
    shown["dispatchPrompt"] = chosen->dispatch_prompt ? Json(*chosen->dispatch_prompt) : Json();
    push_roadmap_json(out, shown);
    return;
  }
  out += chosen->dispatch_prompt.value_or("") + "\n";
}

}  // namespace

void run_roadmap_cli_with_workspace(const Words& words, const fs::path& workspace, std::string& out) {
  const std::string sub = words.empty() ? std::string() : words[0];
  if (sub == "list") {
    const auto summaries = roadmap_lib::parser::list_documents(workspace, false);
    if (has_word(words, "--json")) {
      Json listed = Json::object();
      listed["documents"] = kelvo_base::to_json(summaries);
      push_roadmap_json(out, listed);
      return;
    }
    for (const auto& summary : summaries) out += summary_line(workspace, summary);
  } else if (sub == "new") {
    roadmap_new(words, workspace, out);
  } else if (sub == "next") {
    const roadmap_lib::Document document =
        read_roadmap_plan(roadmap_lib::control::resolve_plan_path(workspace, plan_word(words)));
    const roadmap_lib::Task* task = first_unchecked(document);
    out += task == nullptr ? std::string("no unchecked tasks\n") : task->id + "\t" + task->heading + "\n";
  } else if (sub == "status") {
    const roadmap_lib::Document document =
        read_roadmap_plan(roadmap_lib::control::resolve_plan_path(workspace, plan_word(words)));
    const auto checked = static_cast<std::uint64_t>(std::count_if(
        document.tasks.begin(), document.tasks.end(), [](const roadmap_lib::Task& task) { return task.checked; }));
    const std::uint64_t unchecked = document.tasks.size() - checked;
    const roadmap_lib::Task* focused = first_unchecked(document);
    const std::string focused_id = focused == nullptr ? "-" : focused->id;
    if (has_word(words, "--json")) {
      Json shown = Json::object();
      shown["document"] = kelvo_base::to_json(document);
      shown["checked"] = checked;
      shown["unchecked"] = unchecked;
      shown["focused_task_id"] = focused_id;
      push_roadmap_json(out, shown);
      return;
    }
    out += document.title + "\tchecked=" + std::to_string(checked) + "\tunchecked=" + std::to_string(unchecked) +
           "\tfocused=" + focused_id + "\n";
  } else if (sub == "check") {
    roadmap_check(words, workspace, out);
  } else if (sub == "threads") {
    const fs::path file = roadmap_lib::control::resolve_plan_path(workspace, plan_word(words));
    roadmap_lib::runtime::RoadmapRuntime runtime(workspace, roadmap_state_root(workspace));
    for (const auto& thread : runtime.list_roadmap_threads(file)) {
      out += thread.thread_id + "\t" + thread.task_id.value_or("") + "\t" + thread.title.value_or("") + "\n";
    }
  } else if (sub == "attach") {
    roadmap_attach(words, workspace, out);
  } else if (sub == "validate") {
    roadmap_validate(words, workspace, out);
  } else if (sub == "board" || sub == "control" || sub == "dashboard") {
    roadmap_board(words, workspace, out);
  } else if (sub == "spawn") {
    roadmap_spawn(words, workspace, out);
  } else if (sub == "dispatch") {
    roadmap_dispatch(words, workspace, out);
  } else {
    throw Error(std::string(kRoadmapUsage));
  }
}

std::string roadmap_tui_plan_path(std::string_view word) {
  if (word.starts_with("roadmap/")) return std::string(word);
  if (word.ends_with(".md")) return "roadmap/" + std::string(word);
  return "roadmap/" + std::string(word) + ".md";
}

kelvo_base::Task<void> run_roadmap_cli(Command command, Words words) {
  std::string out;
  run_roadmap_cli_with_workspace(words, fs::current_path(), out);
  command.io.out(out);
  co_return;
}

}  // namespace kelvo::commands
