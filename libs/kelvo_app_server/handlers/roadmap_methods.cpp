// "roadmap/*": the plan documents under <workspace>/roadmap and the roadmap
// state (open roadmap, focused and checked tasks, attached threads). Files
// are changed under one lock per file and replaced whole; the state changes
// under the service's lock and its new events are published afterwards as
// "roadmap.changed".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/handlers/blocking_outcome.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_app_server/handlers/workflow_methods.hpp"
#include "kelvo_app_server/handlers/workflow_service.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/utf8_file.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/types.hpp"
#include "kelvo_roadmap/parser.hpp"
#include "kelvo_roadmap/runtime.hpp"
#include "kelvo_roadmap/validator.hpp"

namespace kelvo_app_server {

// The service is built on the first call and kept for the life of the server, so the workspace and
// config directory are read once, at that moment. call_once makes concurrent first callers wait
// for the same instance, and if the constructor throws, the next call tries again. The returned
// reference is good as long as this AppServer lives.
AppRoadmapService& AppServer::roadmap_service() {
  std::call_once(roadmap_service_once_, [this] {
    roadmap_service_ = std::make_shared<AppRoadmapService>(runtime_->workspace(), kelvo_config::config_dir());
  });
  return *roadmap_service_;
}

namespace workflow_methods {
namespace {

namespace fs = std::filesystem;
namespace rm = kelvo_roadmap;
using kelvo_base::Json;

// One text for every refusal of resolve_roadmap_path, whichever of its checks failed.
constexpr std::string_view kBadPlan = "plan must resolve under roadmap/*.md";

// Shared by roadmap/read, roadmap/thread/list and thread/roadmap/open. The path may take any form
// resolve_roadmap_path accepts, such as "roadmap/01-a.md", "01-a.md" or "01-a".
struct RoadmapPathParams {
  std::string path;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapPathParams>) {
  return kelvo_base::record<RoadmapPathParams>("RoadmapPathParams",
                                               kelvo_base::field("path", &RoadmapPathParams::path));
}
struct RoadmapCreateParams {
  std::string title;
  std::string slug;
  // When absent, new_roadmap_text writes a placeholder sentence in its place.
  std::optional<std::string> goal;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapCreateParams>) {
  using kelvo_base::field;
  using P = RoadmapCreateParams;
  return kelvo_base::record<P>("RoadmapCreateParams", field("title", &P::title), field("slug", &P::slug),
                               field("goal", &P::goal).skip_if_absent());
}
// One textual replacement. An empty old_text matches nothing in particular and makes the handler
// insert new_text at the start of the file.
struct RoadmapPatchParams {
  std::string path;
  std::string old_text;
  std::string new_text;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapPatchParams>) {
  using kelvo_base::field;
  using P = RoadmapPatchParams;
  return kelvo_base::record<P>("RoadmapPatchParams", field("path", &P::path), field("oldText", &P::old_text),
                               field("newText", &P::new_text));
}
struct RoadmapTaskUpdateParams {
  std::string path;
  std::string task_id;
  bool checked = false;
  // When absent, the state is given an empty string as evidence.
  std::optional<std::string> evidence;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapTaskUpdateParams>) {
  using kelvo_base::field;
  using P = RoadmapTaskUpdateParams;
  return kelvo_base::record<P>("RoadmapTaskUpdateParams", field("path", &P::path), field("taskId", &P::task_id),
                               field("checked", &P::checked), field("evidence", &P::evidence).skip_if_absent());
}
struct RoadmapValidateParams {
  // Absent means every document listed for the workspace is validated.
  std::optional<std::string> path;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapValidateParams>) {
  return kelvo_base::record<RoadmapValidateParams>(
      "RoadmapValidateParams", kelvo_base::field("path", &RoadmapValidateParams::path).skip_if_absent());
}
// Shared by the spawn and attach methods. The fields each of them needs are checked in the
// handlers, so that a missing id is answered with a message naming it.
struct RoadmapThreadParams {
  std::string path;
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> title;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapThreadParams>) {
  using kelvo_base::field;
  using P = RoadmapThreadParams;
  // A request without a path still parses; the default path is then refused by
  // resolve_roadmap_path, so the caller gets the kBadPlan answer.
  return kelvo_base::record<P>("RoadmapThreadParams", field("path", &P::path).with_default(),
                               field("taskId", &P::task_id).skip_if_absent(),
                               field("threadId", &P::thread_id).skip_if_absent(),
                               field("title", &P::title).skip_if_absent());
}

// Shortens a path for an answer by text alone, without touching the disk. With root /w,
// /w/roadmap/01-a.md becomes roadmap/01-a.md, while /x/a.md would become ../x/a.md and is
// therefore returned in full.
std::string rel(const fs::path& root, const fs::path& path) {
  auto relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return path.string();
  return relative.string();
}

// The state's events appended since `first`, as "roadmap.changed".
std::vector<kelvo_api::events::KelvoEvent> events_since(const rm::runtime::RoadmapRuntime& state, std::size_t first) {
  std::vector<kelvo_api::events::KelvoEvent> out;
  const auto& events = state.events();
  for (std::size_t i = first; i < events.size(); ++i) {
    kelvo_api::events::domain_events::RoadmapChanged changed;
    changed.event_kind = std::string(rm::runtime::event_name(events[i].kind));
    changed.path = events[i].path.string();
    changed.task_id = events[i].task_id;
    changed.thread_id = events[i].thread_id;
    changed.timestamp = events[i].timestamp;
    out.push_back(kelvo_api::events::make_event<kelvo_api::events::EventKind::RoadmapChanged>(std::move(changed)));
  }
  return out;
}

// Runs one change of the roadmap state under its lock (on the blocking
// pool: the state reads and writes files), then publishes its events.
kelvo_base::Task<MethodOutcome> with_state(AppServer& server,
                                           std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> change) {
  auto& service = server.roadmap_service();
  std::vector<kelvo_api::events::KelvoEvent> events;
  MethodOutcome outcome;
  {
    // The guard lives in the suspended coroutine while the change runs on the other thread, so the
    // raw state pointer handed to the work is used by one change at a time.
    auto guard = co_await service.mutex().lock();
    auto* state = &service.state();
    // Remembering the length first is what separates this change's events from earlier ones: with
    // 7 events before and 9 after, those at index 7 and 8 are published.
    const std::size_t before = state->events().size();
    std::function<MethodOutcome()> work = [state, change = std::move(change)] { return change(*state); };
    auto running = off_loop(std::move(work));
    outcome = co_await std::move(running);
    // Copied out before the lock is released, because the next change may append to the list as
    // soon as the block ends. They are collected whether the outcome is a result or an error.
    events = events_since(*state, before);
  }
  // Emitted one after another to keep the order in which the state recorded them, and outside the
  // lock so that a slow emit does not hold up other changes. The result of emit is dropped: it
  // does not alter the answer.
  for (auto& event : events) (void)co_await server.runtime()->emit(std::move(event));
  co_return outcome;
}

// Turns a refused plan into the error to answer. The variant holds either the path or that error,
// and callers test for the error before they take the path.
std::variant<fs::path, JsonRpcError> roadmap_path(const AppServer& server, std::string_view plan) {
  auto path = resolve_roadmap_path(server.runtime()->workspace(), plan);
  if (!path) return invalid_params(kBadPlan);
  return *path;
}

// Creates `target` holding `text` only when nothing is there: the text goes
// to a temporary file first, which is then linked to the target (link never
// replaces), so a crash leaves either no roadmap or a whole one.
void create_exclusively(const fs::path& target, std::string_view text) {
  // The temporary file sits in the target's own folder because a hard link cannot cross file
  // systems, and the UUID keeps two attempts apart. For 01-a.md the name starts with ".01-a.md."
  // and ends in ".tmp"; next_roadmap_phase skips it, as ".01" is not a number, and
  // resolve_roadmap_path refuses its extension.
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + kelvo_base::new_uuid_v4() + ".tmp");
  kelvo_base::write_file_atomic(temp, text, 0644);
  const int rc = ::link(temp.c_str(), target.c_str());
  // Saved at once, since the remove below makes system calls of its own and may overwrite errno.
  const int saved = errno;
  std::error_code ignored;
  // Runs on success and failure alike. After a successful link both names refer to the same file,
  // so dropping this one leaves the target whole. An error here is ignored because the outcome
  // rests on the link alone.
  fs::remove(temp, ignored);
  if (rc != 0) {
    // The exception type carries the meaning: roadmap_create catches std::invalid_argument and
    // answers it as invalid params, while the Error below passes through that handler uncaught.
    if (saved == EEXIST) throw std::invalid_argument("roadmap already exists: " + target.string());
    throw kelvo_base::Error("failed to create \"" + target.string() + "\": " + std::strerror(saved));
  }
}

// Even this listing goes through with_state, so it waits for a running change and publishes
// whatever events the state appends meanwhile.
kelvo_base::Task<MethodOutcome> roadmap_list(AppServer& server) {
  return with_state(server, [](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
    Json out = Json::object();
    out["documents"] = kelvo_base::to_json(state.list_roadmaps());
    return out;
  });
}

// Takes no file lock: writers replace a file whole, so a reader gets either the old text or the
// new one, not a mixture.
kelvo_base::Task<MethodOutcome> roadmap_read(AppServer& server, RoadmapPathParams params) {
  auto resolved = roadmap_path(server, params.path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
  fs::path file = std::get<fs::path>(resolved);
  // The file name is copied into the work, which runs off the event loop because it reads from
  // disk.
  std::function<MethodOutcome()> work = [file] {
    const std::string text = kelvo_base::read_utf8_file(file);
    Json out = Json::object();
    out["document"] = kelvo_base::to_json(rm::parser::parse_document(file, text));
    return MethodOutcome(std::move(out));
  };
  auto reading = off_loop(std::move(work));
  co_return co_await std::move(reading);
}

kelvo_base::Task<MethodOutcome> roadmap_create(AppServer& server, RoadmapCreateParams params) {
  const fs::path workspace = server.runtime()->workspace();
  const fs::path folder = workspace / "roadmap";
  // Checked before the lock is taken and before anything is created. The slug becomes part of a
  // file name, and the allowed characters leave no room for a separator or a dot.
  if (!valid_roadmap_slug(params.slug)) {
    co_return error_outcome(invalid_params("slug must contain only lowercase letters, digits, and hyphens"));
  }
  // One creation at a time per folder: the phase is computed and taken
  // under the same lock.
  auto lock = file_locks().for_path(folder);
  // Held until the coroutine ends, thus across the awaited work below. Without it, two requests
  // could both see 03 as the largest phase and both choose 04; with different slugs the link would
  // not notice, as the names differ. The lock pointer is declared first and so outlives the guard.
  auto guard = co_await lock->lock();
  std::function<MethodOutcome()> work = [workspace, folder, params]() -> MethodOutcome {
    // Must come before the phase is computed, because iterating over a folder that does not exist
    // throws. An existing folder is left as it is.
    fs::create_directories(folder);
    const std::uint32_t phase = next_roadmap_phase(folder);
    std::string number = std::to_string(phase);
    // Pads to at least two digits: 3 becomes "03", 12 stays "12" and 120 stays "120". With slug
    // "api" and phase 3 the file is 03-api.md.
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    const std::string name = number + "-" + params.slug + ".md";
    const fs::path file = folder / name;
    const std::string text = new_roadmap_text(params.title, params.goal, phase, name);
    try {
      create_exclusively(file, text);
    } catch (const std::invalid_argument& e) {
      return error_outcome(invalid_params(e.what()));
    }
    Json out = Json::object();
    // The answer is parsed from the file as read back, not from the text in memory, so it shows
    // what later reads will see.
    out["document"] = kelvo_base::to_json(rm::parser::parse_document(file, kelvo_base::read_utf8_file(file)));
    out["path"] = rel(workspace, file);
    return out;
  };
  auto creating = off_loop(std::move(work));
  co_return co_await std::move(creating);
}

// Reads, edits and rewrites the file under its lock. Without the lock two patches could start from
// the same text, and the later write would drop the earlier edit.
kelvo_base::Task<MethodOutcome> roadmap_patch(AppServer& server, RoadmapPatchParams params) {
  auto resolved = roadmap_path(server, params.path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
  const fs::path file = std::get<fs::path>(resolved);
  const fs::path workspace = server.runtime()->workspace();
  auto lock = file_locks().for_path(file);
  auto guard = co_await lock->lock();
  std::function<MethodOutcome()> work = [file, workspace, params]() -> MethodOutcome {
    std::string text = kelvo_base::read_utf8_file(file);
    // Handled apart from the search, with new_text going in front of everything. On an empty file
    // this is how first content gets in.
    if (params.old_text.empty()) {
      text.insert(0, params.new_text);
    } else {
      // An exact, case-sensitive search of which the first match alone is replaced: with the text
      // "a b a", old "a" and new "c", the result is "c b a". A caller who means a later match must
      // send enough surrounding text to make it unique.
      const auto at = text.find(params.old_text);
      if (at == std::string::npos) {
        // Returns before the write, so a patch that does not match leaves the file untouched.
        return error_outcome(
            JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "roadmap patch oldText not found", std::nullopt});
      }
      text.replace(at, params.old_text.size(), params.new_text);
    }
    kelvo_base::write_file_atomic(file, text);
    Json out = Json::object();
    out["path"] = rel(workspace, file);
    out["changed"] = true;
    return out;
  };
  auto patching = off_loop(std::move(work));
  co_return co_await std::move(patching);
}

kelvo_base::Task<MethodOutcome> roadmap_task_update(AppServer& server, RoadmapTaskUpdateParams params) {
  auto resolved = roadmap_path(server, params.path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
  const fs::path file = std::get<fs::path>(resolved);
  auto lock = file_locks().for_path(file);
  // The file lock comes first and the state lock second, inside with_state. Any new code that
  // needs both must keep this order, or two requests could wait for each other. The file lock is
  // needed because roadmap_patch rewrites the same files without taking the state lock.
  auto guard = co_await lock->lock();
  std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> change =
      [file, params](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
    state.set_roadmap_task(file, params.task_id, params.checked, params.evidence.value_or(""));
    Json out = Json::object();
    // Echoes the path as the caller wrote it, unlike roadmap_patch, which answers one relative to
    // the workspace: a request for "01-a" gets "01-a" back here and "roadmap/01-a.md" there.
    out["path"] = params.path;
    out["taskId"] = params.task_id;
    out["checked"] = params.checked;
    return out;
  };
  auto updating = with_state(server, std::move(change));
  co_return co_await std::move(updating);
}

// Works in two ways. One named document is validated through the state, under its lock and with
// any events it records published; without a path the documents go straight through parser and
// validator, with neither the lock nor events.
kelvo_base::Task<MethodOutcome> roadmap_validate(AppServer& server, RoadmapValidateParams params) {
  if (params.path) {
    auto resolved = roadmap_path(server, *params.path);
    if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
    const fs::path file = std::get<fs::path>(resolved);
    std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> change =
        [file](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
      Json out = Json::object();
      // The single result is wrapped in a list so that both ways answer "results" as an array.
      out["results"] = kelvo_base::to_json(std::vector<rm::ValidationResult>{state.validate_roadmap(file)});
      return out;
    };
    auto validating = with_state(server, std::move(change));
    co_return co_await std::move(validating);
  }
  const fs::path workspace = server.runtime()->workspace();
  std::function<MethodOutcome()> work = [workspace]() -> MethodOutcome {
    std::vector<rm::ValidationResult> results;
    for (const auto& summary : rm::parser::list_documents(workspace, false)) {
      fs::path file = fs::path(summary.path);
      // A listed path may be relative; it is then joined to the workspace rather than read against
      // the process's current directory.
      if (file.is_relative()) file = workspace / file;
      const std::string text = kelvo_base::read_utf8_file(file);
      results.push_back(rm::validator::validate_document(rm::parser::parse_document(file, text)));
    }
    Json out = Json::object();
    out["results"] = kelvo_base::to_json(results);
    return out;
  };
  auto validating = off_loop(std::move(work));
  co_return co_await std::move(validating);
}

kelvo_base::Task<MethodOutcome> roadmap_thread_list(AppServer& server, RoadmapPathParams params) {
  auto resolved = roadmap_path(server, params.path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
  const fs::path file = std::get<fs::path>(resolved);
  std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> change =
      [file](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
    Json out = Json::object();
    out["threads"] = kelvo_base::to_json(state.list_roadmap_threads(file));
    return out;
  };
  auto listing = with_state(server, std::move(change));
  co_return co_await std::move(listing);
}

// The common end of spawn and attach. Its strings are taken by value because a coroutine may still
// be suspended after the caller's own arguments are gone.
kelvo_base::Task<MethodOutcome> attach(AppServer& server, std::string path, std::string task_id,
                                       std::string thread_id, std::optional<std::string> title) {
  auto resolved = roadmap_path(server, path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
  const fs::path file = std::get<fs::path>(resolved);
  std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> change =
      [file, task_id, thread_id, title](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
    Json out = Json::object();
    out["thread"] = kelvo_base::to_json(state.attach_roadmap_thread(file, task_id, thread_id, title));
    return out;
  };
  auto attaching = with_state(server, std::move(change));
  co_return co_await std::move(attaching);
}

// Creates a thread for one task and attaches it to the roadmap. The thread's model is the server's
// default selection, and a threadId in the request is not looked at.
kelvo_base::Task<MethodOutcome> roadmap_thread_spawn(AppServer& server, RoadmapThreadParams params) {
  if (!params.task_id) co_return error_outcome(invalid_params("roadmap/thread/spawn requires taskId"));
  // Attach resolves the path again, but a bad plan has to be caught here, before a thread has been
  // created for it.
  if (!resolve_roadmap_path(server.runtime()->workspace(), params.path)) {
    co_return error_outcome(invalid_params(kBadPlan));
  }
  // The thread itself gets this title in any case; a title in the request applies to the
  // attachment alone, which falls back to this one.
  const std::string title = "Roadmap worker: " + *params.task_id;
  const ProtocolThreadModelSelection selection = server.default_protocol_model_selection();
  kelvo_core::threads::CreateThreadRequest request;
  request.workspace = server.runtime()->workspace().string();
  request.title = title;
  request.provider = selection.provider;
  request.model = selection.model;
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  try {
    metadata = co_await server.runtime()->create_thread_with(std::move(request));
  } catch (const std::exception& e) {
    // Kept in a variable and answered after the try block. Past that check the metadata is set,
    // which the dereference below relies on.
    failure = internal_error(e);
  }
  if (failure) co_return error_outcome(std::move(*failure));
  auto thread = protocol_thread_from_metadata(*metadata, std::nullopt, kelvo_protocol::ThreadStatus{});
  // Cached before the notification goes out, so that a client reacting to it finds the thread
  // known to the server.
  server.cache_thread(thread);
  auto recording = server.set_thread_model_selection(thread.id, selection);
  // The start is announced only once the model selection has been recorded.
  if (auto error = co_await std::move(recording)) co_return error_outcome(std::move(*error));
  server.send_notification(thread_started_notification(thread));
  // Comes last because it needs the id of the created thread.
  auto attaching = attach(server, params.path, *params.task_id, thread.id, params.title.value_or(title));
  co_return co_await std::move(attaching);
}

// Serves two method names, roadmap/thread/attach and thread/attach. The thread id is handed to the
// state as given, with no lookup of the thread here.
kelvo_base::Task<MethodOutcome> roadmap_thread_attach(AppServer& server, RoadmapThreadParams params) {
  if (!params.task_id) co_return error_outcome(invalid_params("roadmap thread attach requires taskId"));
  if (!params.thread_id) co_return error_outcome(invalid_params("roadmap thread attach requires threadId"));
  auto attaching = attach(server, params.path, *params.task_id, *params.thread_id, params.title);
  co_return co_await std::move(attaching);
}

// "thread/roadmap/open": the roadmap opened, then roadmap mode entered, each
// step's events published after it. A failure of the second step keeps the
// roadmap opened and answers only that failure.
kelvo_base::Task<MethodOutcome> thread_roadmap_open(AppServer& server, RoadmapPathParams params) {
  auto resolved = roadmap_path(server, params.path);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return error_outcome(std::move(*error));
  const fs::path file = std::get<fs::path>(resolved);
  std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> open =
      [file](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
    Json out = Json::object();
    out["document"] = kelvo_base::to_json(state.open_roadmap(file));
    return out;
  };
  auto opening = with_state(server, std::move(open));
  MethodOutcome opened = co_await std::move(opening);
  // Alternative 0 of the outcome is treated as success; any other is the error and ends the
  // request before the mode is touched.
  if (opened.index() != 0) co_return opened;
  std::function<MethodOutcome(rm::runtime::RoadmapRuntime&)> enter =
      [file](rm::runtime::RoadmapRuntime& state) -> MethodOutcome {
    state.record_mode_changed(file);
    // An empty success, there only to satisfy with_state. The caller is answered with the opened
    // document from the first step.
    return Json::object();
  };
  // A second, separate turn of the lock: it is released after the open, so another request's
  // change may run in between.
  auto entering = with_state(server, std::move(enter));
  MethodOutcome entered = co_await std::move(entering);
  if (entered.index() != 0) co_return entered;
  co_return opened;
}

}  // namespace

// Maps the caller's plan name to a file directly inside workspace/roadmap, or to nothing. First
// the path is checked as text, then where it leads on disk. The file need not exist. The workspace
// path must itself be free of "." and "..", or the normal-form check refuses every plan.
std::optional<fs::path> resolve_roadmap_path(const fs::path& workspace, std::string_view plan) {
  const fs::path folder = workspace / "roadmap";
  fs::path candidate;
  // Three spellings lead to one file: "roadmap/01-a.md" is joined to the workspace, "01-a.md" to
  // the folder, and "01-a" gets the extension added. "roadmap/01-a" takes the first branch, gains
  // no extension and is refused below.
  if (plan.starts_with("roadmap/")) {
    candidate = workspace / fs::path(plan);
  } else if (plan.ends_with(".md")) {
    candidate = folder / fs::path(plan);
  } else {
    candidate = folder / fs::path(std::string(plan) + ".md");
  }
  if (candidate.extension() != ".md" || candidate.filename() == ".md") return std::nullopt;
  // Refuses subfolders such as "sub/01-a.md". Absolute plans end here too: joining an absolute
  // path replaces the left side, so "/etc/a.md" has the parent /etc.
  if (candidate.parent_path().lexically_normal() != folder.lexically_normal()) return std::nullopt;
  // Needed beside the parent check: "roadmap/../roadmap/01-a.md" has a parent that normalizes to
  // the folder and would pass it.
  if (candidate.lexically_normal() != candidate) return std::nullopt;  // "." or ".." inside
  // Followed through symbolic links, dangling ones too (a write would create
  // their target), the file must still lie in the folder.
  std::error_code error;
  // The folder is resolved as well, so a workspace reached through a link compares equal with the
  // resolved file. The weak form also works when the folder does not exist yet.
  const fs::path real_folder = fs::weakly_canonical(folder, error);
  if (error) return std::nullopt;
  fs::path real = candidate;
  // Links are followed by hand because weakly_canonical resolves just the part that exists and
  // would leave a dangling link under its own name, which lies in the folder. Forty links are
  // followed; one more gives up, which also ends a cycle such as a to b to a.
  for (int hops = 0; fs::is_symlink(real, error); ++hops) {
    if (hops == 40) return std::nullopt;
    const fs::path target = fs::read_symlink(real, error);
    if (error) return std::nullopt;
    // A relative link target counts from the directory of the link, not from the current
    // directory.
    real = target.is_absolute() ? target : real.parent_path() / target;
  }
  real = fs::weakly_canonical(real, error);
  if (error || real.parent_path() != real_folder || real.extension() != ".md") return std::nullopt;
  // Returns the path as named, not the resolved one, so answers and state keep the caller's file
  // name even when it is a link.
  return candidate;
}

bool valid_roadmap_slug(std::string_view slug) {
  for (char c : slug) {
    // Compares against plain ASCII ranges, so the result does not depend on the locale, and every
    // byte of a multi-byte UTF-8 character is refused.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::uint32_t next_roadmap_phase(const fs::path& folder) {
  std::uint32_t largest = 0;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string_view digits(name.data(), dash);
    // from_chars accepts no plus sign, so one is removed here: "+7-x.md" counts as 7. A name that
    // begins with a hyphen leaves no digits and is skipped.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole prefix must be a number that fits: "2b-x.md" stops early and "4294967296-x.md" is
    // out of range, so both are skipped rather than failing the scan.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (!any || value > largest) largest = value;
    any = true;
  }
  if (!any) return 1;
  // Adding one to the largest value would wrap to 0 and hand out a low number again.
  if (largest == UINT32_MAX) throw kelvo_base::Error("roadmap phase numbers are exhausted");
  return largest + 1;
}

// The starting text of a plan. Title and goal are inserted as they are, with no Markdown escaping.
// A goal that is given but empty stays empty; the placeholder is for an absent one.
std::string new_roadmap_text(std::string_view title, std::optional<std::string_view> goal, std::uint32_t,
                             std::string_view file_name) {
  std::string out;
  out += "# " + std::string(title) + " Implementation Plan\n\n";
  out += "**Goal:** " + std::string(goal ? *goal : "Describe the intended outcome.") + "\n";
  out += "**Architecture:** Document the architecture before implementation.\n";
  out += "**Tech Stack:** C++20.\n\n";
  out += "## Owned Paths\n\n";
  // The plan lists its own file as its first owned path, which is why the file name must be
  // settled before the text is built.
  out += "- Create: `roadmap/" + std::string(file_name) + "`\n\n";
  out += "## Tasks\n\n";
  out += "- [ ] Draft the implementation plan\n\n";
  out += "Run:\n\n";
  out += "```sh\n./test -R kelvo_roadmap\n```\n\n";
  out += "Acceptance:\n";
  out += "- The roadmap is actionable and validated.\n\n";
  out += "## Phase Acceptance\n\n";
  out += "- [ ] Plan is complete.\n";
  return out;
}

void register_roadmap_methods(RpcRouter& router) {
  using service_methods::typed;
  // Registered through none because its handler takes no parameters; the handlers below receive a
  // parsed parameter struct.
  service_methods::none(router, "roadmap/list", &roadmap_list);
  typed(router, "roadmap/read", &roadmap_read);
  typed(router, "roadmap/create", &roadmap_create);
  typed(router, "roadmap/patch", &roadmap_patch);
  typed(router, "roadmap/task/update", &roadmap_task_update);
  typed(router, "roadmap/validate", &roadmap_validate);
  typed(router, "roadmap/thread/list", &roadmap_thread_list);
  typed(router, "roadmap/thread/spawn", &roadmap_thread_spawn);
  typed(router, "roadmap/thread/attach", &roadmap_thread_attach);
}

void register_thread_roadmap_methods(RpcRouter& router) {
  using service_methods::typed;
  // The same handler as roadmap/thread/attach, so a change to it affects both names.
  typed(router, "thread/attach", &roadmap_thread_attach);
  typed(router, "thread/roadmap/open", &thread_roadmap_open);
}

}  // namespace workflow_methods
}  // namespace kelvo_app_server
