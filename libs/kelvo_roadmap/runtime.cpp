/*
 * Carries out the operations on one workspace's roadmaps and keeps the saved state and the event
 * list in step with them. A changing call resolves the path, reads and parses the file, takes the
 * matching saved state or starts a new one, updates and saves it, and then records an event. The
 * store is loaded without naming a document, so the path inside the state decides whether it
 * applies. Events come after the save, so a save that throws leaves no event for that change.
 */
#include "kelvo_roadmap/runtime.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_roadmap/parser.hpp"
#include "kelvo_roadmap/validator.hpp"

namespace kelvo_roadmap::runtime {

namespace fs = std::filesystem;
using kelvo_base::DateTime;

namespace {

// Component by component, without resolving "." or "..".
bool same_path(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

}  // namespace

std::string_view event_name(RoadmapEventKind kind) noexcept {
  // There is no default case, so compilers that check enum switches can point out a kind that was
  // added without a name; the return below covers values outside the enum.
  switch (kind) {
    case RoadmapEventKind::Opened: return "opened";
    case RoadmapEventKind::Updated: return "updated";
    case RoadmapEventKind::TaskFocused: return "task_focused";
    case RoadmapEventKind::TaskChecked: return "task_checked";
    case RoadmapEventKind::ThreadAttached: return "thread_attached";
    case RoadmapEventKind::ThreadSpawned: return "thread_spawned";
    case RoadmapEventKind::Validated: return "validated";
    case RoadmapEventKind::ModeChanged: return "mode_changed";
  }
  return "updated";
}

// Called before any state is changed, so an unknown id throws and leaves the saved state as it
// was.
void ensure_task(const Document& document, std::string_view task_id) {
  const bool found = std::any_of(document.tasks.begin(), document.tasks.end(),
                                 [&](const Task& task) { return task.id == task_id; });
  if (!found) throw kelvo_base::Error("task not found: " + std::string(task_id));
}

// Loads the state afresh and gives the path of whichever document it was saved for.
fs::path attachment_path(const store::RoadmapStateStore& store) {
  std::optional<RoadmapState> state = store.load();
  if (!state) throw kelvo_base::Error("roadmap state missing");
  return state->path;
}

RoadmapRuntime::RoadmapRuntime(fs::path workspace_root, fs::path state_root)
    : workspace_(std::move(workspace_root)), store_(std::move(state_root)) {}

std::vector<DocumentSummary> RoadmapRuntime::list_roadmaps() const {
  // `false` leaves out the files named "00-...".
  return parser::list_documents(workspace_, false);
}

fs::path RoadmapRuntime::resolve_roadmap_path(const fs::path& path) const {
  // Relative paths are taken from the workspace, not from the process's current folder.
  const fs::path resolved = path.is_absolute() ? path : workspace_ / path;
  const fs::path folder = roadmap_folder();
  // The parent must equal the roadmap folder component by component, so a file in a subfolder of
  // it is refused, as is a path that goes through ".." after it.
  if (!same_path(resolved.parent_path(), folder) || resolved.extension() != ".md" ||
      resolved.filename() == ".." || resolved.filename() == ".") {
    throw kelvo_base::Error("roadmap path must be under " + folder.string());
  }
  return resolved;
}

Document RoadmapRuntime::read_document(const fs::path& file) const {
  const std::string text = kelvo_base::read_required_regular_file(file);
  if (!kelvo_base::is_valid_utf8(text)) throw kelvo_base::Error("stream did not contain valid UTF-8");
  // The resolved path becomes document.path, which is what state_for compares; relative and
  // absolute input for one file therefore find the same state.
  return parser::parse_document(file, text);
}

RoadmapState RoadmapRuntime::state_for(const Document& document) const {
  std::optional<RoadmapState> saved = store_.load();
  // The explicit move is needed because returning *saved by itself would copy the state.
  if (saved && same_path(saved->path, document.path)) return std::move(*saved);
  // Reached when nothing was saved or the saved state belongs to another document; focus, threads
  // and evidence then start empty.
  RoadmapState fresh;
  fresh.document_id = document.id;
  fresh.path = document.path;
  fresh.updated_at = DateTime::now_utc();
  return fresh;
}

void RoadmapRuntime::save_state(const RoadmapState& state) const { store_.save(state); }

void RoadmapRuntime::emit(RoadmapEventKind kind, fs::path path, std::optional<std::string> task_id,
                          std::optional<std::string> thread_id) {
  events_.push_back({std::move(path), std::move(task_id), std::move(thread_id), DateTime::now_utc(), kind});
}

Document RoadmapRuntime::open_roadmap(const fs::path& path) {
  const fs::path file = resolve_roadmap_path(path);
  Document document = read_document(file);
  RoadmapState state = state_for(document);
  state.document_id = document.id;
  state.path = document.path;
  // A focus saved earlier is kept. Otherwise the first task gets it, and a document without tasks
  // has none.
  if (!state.focused_task_id && !document.tasks.empty()) state.focused_task_id = document.tasks.front().id;
  state.updated_at = DateTime::now_utc();
  save_state(state);
  emit(RoadmapEventKind::Opened, file);
  return document;
}

void RoadmapRuntime::set_roadmap_task(const fs::path& path, std::string_view task_id, bool checked,
                                      std::string_view evidence) {
  const fs::path file = resolve_roadmap_path(path);
  // The file is changed first; an unknown id throws here, before the state is touched.
  parser::set_task_checked(file, task_id, checked);
  // Read again so that the document reflects the rewritten file.
  const Document document = read_document(file);
  RoadmapState state = state_for(document);
  state.focused_task_id = std::string(task_id);
  // Kept as typed; a reopen without new evidence drops the old one, which
  // no longer vouches for the task.
  if (!kelvo_base::trim(evidence).empty()) {
    // Evidence given while unticking is stored as well. Ticking with blank evidence reaches
    // neither branch and keeps what was recorded before.
    state.task_evidence[std::string(task_id)] = std::string(evidence);
  } else if (!checked) {
    state.task_evidence.erase(std::string(task_id));
  }
  state.updated_at = DateTime::now_utc();
  save_state(state);
  // Unticking has no kind of its own and is reported as Updated.
  emit(checked ? RoadmapEventKind::TaskChecked : RoadmapEventKind::Updated, file, std::string(task_id));
}

// Changes nothing in the state but its time; the mode itself is not stored here.
void RoadmapRuntime::record_mode_changed(const fs::path& path) {
  const fs::path file = resolve_roadmap_path(path);
  const Document document = read_document(file);
  RoadmapState state = state_for(document);
  state.updated_at = DateTime::now_utc();
  save_state(state);
  emit(RoadmapEventKind::ModeChanged, file);
}

ValidationResult RoadmapRuntime::validate_roadmap(const fs::path& path) {
  const fs::path file = resolve_roadmap_path(path);
  const Document document = read_document(file);
  ValidationResult result = validator::validate_document(document);
  RoadmapState state = state_for(document);
  // One time for both fields, so updated_at equals last_validation until something else changes
  // the state.
  const DateTime now = DateTime::now_utc();
  state.last_validation = now;
  state.last_diagnostics = result.diagnostics;
  state.updated_at = now;
  save_state(state);
  emit(RoadmapEventKind::Validated, file);
  return result;
}

// Only resolves the path and loads the state, so the file need not exist. No state, or one for
// another document, gives an empty list.
std::vector<ThreadAttachment> RoadmapRuntime::list_roadmap_threads(const fs::path& path) const {
  const fs::path file = resolve_roadmap_path(path);
  std::optional<RoadmapState> state = store_.load();
  if (state && same_path(state->path, file)) return state->threads;
  return {};
}

ThreadAttachment RoadmapRuntime::attach_roadmap_thread(const fs::path& path, std::string_view task_id,
                                                       std::string_view thread_id, std::optional<std::string> title) {
  const fs::path file = resolve_roadmap_path(path);
  const Document document = read_document(file);
  ensure_task(document, task_id);
  RoadmapState state = state_for(document);
  const DateTime now = DateTime::now_utc();
  ThreadAttachment attachment;
  attachment.thread_id = std::string(thread_id);
  attachment.task_id = std::string(task_id);
  attachment.title = std::move(title);
  attachment.status = "attached";
  attachment.created_at = now;
  attachment.updated_at = now;
  // The latest attach becomes the attached thread. The list below is not searched for duplicates,
  // so attaching the same id twice leaves two entries.
  state.attached_thread_id = attachment.thread_id;
  state.threads.push_back(attachment);
  state.updated_at = now;
  save_state(state);
  emit(RoadmapEventKind::ThreadAttached, file, std::string(task_id), std::string(thread_id));
  return attachment;
}

// Makes a new id and records it through attach_roadmap_thread; no worker is started here. A
// successful call adds two events, ThreadAttached and then ThreadSpawned.
ThreadAttachment RoadmapRuntime::spawn_roadmap_thread(const fs::path& path, std::string_view task_id) {
  const std::string thread_id = "thread-" + kelvo_base::new_uuid_v4();
  attach_roadmap_thread(path, task_id, thread_id, "Roadmap worker");
  // Looks the attachment up in the store again, so what is returned is what was really saved.
  std::optional<RoadmapState> state = store_.load();
  std::optional<ThreadAttachment> found;
  if (state) {
    for (const ThreadAttachment& attachment : state->threads) {
      if (attachment.thread_id == thread_id) {
        found = attachment;
        break;
      }
    }
  }
  if (!found) throw kelvo_base::Error("spawned thread attachment not found");
  // The path of this event comes from the saved state, not from the caller's argument, which may
  // be relative.
  emit(RoadmapEventKind::ThreadSpawned, attachment_path(store_), std::string(task_id), thread_id);
  return *found;
}

}  // namespace kelvo_roadmap::runtime
