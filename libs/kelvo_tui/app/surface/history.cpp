/*
 * Serves the thread sidebar from one loop that waits for whichever comes first: the last
 * subscriber leaving, a wake-up or a thread action. It finishes that event before waiting again,
 * so within one service a load and an action do not overlap. A wake-up runs load, which pages
 * through threads_list, turns threads into rows with summary and publishes them on the watch
 * channel. An action runs run and execute, and its outcome goes back through the requester's own
 * reply. load and run turn failures into text but let a cancellation through, so that it unwinds
 * the task.
 */
#include "kelvo_tui/app/surface/history.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/startup.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

using kelvo_session::thread_actions::Request;
using kelvo_base::Json;


namespace {

// An aborted task unwinds with operation_aborted; that must never pass for
// a failed load or action.
bool is_cancellation(const std::exception& error) {
  // The pointer form of the cast yields null for an exception of another type, so an ordinary
  // error answers false here instead of raising bad_cast.
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

// Runs of white space become one space; none is left at either end.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // White space is not written when met, just remembered, and the space goes out before the next
  // visible character. Trailing white space is therefore lost, and leading white space is ignored
  // because `out` is still empty: "  a \n b " becomes "a b".
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, c.length));
    }
    // Bytes that do not decode were copied as they stand. The loop counts on decode_utf8 giving a
    // length of at least one, or it would not advance.
    i += c.length;
  }
  return out;
}

// Path components as the folder filter compares them: repeated and trailing
// separators and inner "." pieces do not count.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading separator is kept as a component of its own, so that "/a" and "a" stay different
  // paths.
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    // A "." is kept only as the very first piece: "./a" gives "." and "a", while "/a/./b/" gives
    // "/", "a" and "b". The pieces are views into `path`, so the caller's text must outlive them.
    if (!piece.empty() && (piece != "." || out.empty())) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Compares text without asking the file system: "/p", "/p//" and "/p/." are equal, but ".." and
// symbolic links are not resolved, so "/p/../q" differs from "/q".
bool same_path(std::string_view a, std::string_view b) {
  // The usual case, a thread of this very folder, needs no splitting.
  return a == b || path_components(a) == path_components(b);
}

// Sends one request and decodes its result as R; a failure on the way reaches the awaiting caller
// as an exception. The parameters are taken by value because the coroutine's frame must own them
// while it is suspended.
template <typename R>
kelvo_base::Task<R> call(std::shared_ptr<kelvo_app_client::AppClient> client, std::string method, Json params) {
  auto request = make_request(std::move(method), std::move(params));
  auto sending = client->send_request(std::move(request));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<R>(std::move(response));
}

// ---------------------------------------------------------------------------
// Thread actions

struct Destination {
  std::string workspace_id;
  std::string root_id;
};

// The canonical destination folder, or the failure text.
std::variant<std::string, kelvo_base::Error> canonical_folder(const std::string& destination) {
  // With an error_code, a folder that is missing or cannot be resolved comes back as a value
  // instead of a filesystem_error, so the caller gets the short message below.
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(destination), error);
  if (error) return kelvo_base::Error("Cannot open project directory " + destination);
  std::string text = canonical.native();
  // The path is sent on as a JSON string, which must be valid Unicode, while a POSIX file name may
  // hold almost any bytes.
  if (!kelvo_base::is_valid_utf8(text)) return kelvo_base::Error("Invalid project directory name");
  return text;
}

// The workspace and root of `folder`: the smallest workspace that has it as a
// root (the first such on a tie), else a new workspace made for it.
kelvo_base::Task<Destination> move_destination(std::shared_ptr<kelvo_app_client::AppClient> client,
                                               std::string folder) {
  auto listing = call<kelvo_protocol::WorkspaceListResult>(client, "workspace/list", Json::object());
  kelvo_protocol::WorkspaceListResult list = co_await std::move(listing);
  // Both pointers look into `list`, which must stay unchanged until the ids have been copied into
  // the returned Destination.
  const kelvo_protocol::Workspace* best = nullptr;
  const kelvo_protocol::WorkspaceRoot* best_root = nullptr;
  for (const auto& workspace : list.workspaces) {
    // Roots are matched as exact text, which is why the caller passes the folder in its canonical
    // form.
    const auto root = std::find_if(workspace.roots.begin(), workspace.roots.end(),
                                   [&](const kelvo_protocol::WorkspaceRoot& r) { return r.path == folder; });
    if (root == workspace.roots.end()) continue;
    // The strict comparison keeps the earlier workspace on a tie: with matching workspaces of 3, 1
    // and 1 roots, the second is chosen.
    if (best == nullptr || workspace.roots.size() < best->roots.size()) {
      best = &workspace;
      best_root = &*root;
    }
  }
  if (best != nullptr) co_return Destination{best->id, best_root->id};

  kelvo_protocol::WorkspaceCreateParams params;
  params.roots.push_back(kelvo_protocol::WorkspaceRootInput{folder, std::nullopt});
  // The folder is the sole root requested and also the default, so the default root id in the
  // reply stands for this folder.
  params.default_root_path = folder;
  auto creating = call<kelvo_protocol::WorkspaceCreateResult>(client, "workspace/create", kelvo_base::to_json(params));
  kelvo_protocol::WorkspaceCreateResult created = co_await std::move(creating);
  co_return Destination{std::move(created.workspace.id), std::move(created.workspace.default_root_id)};
}

kelvo_base::Task<NativeThreadOutcome> move_thread(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                  std::string thread_id, std::string destination) {
  // Checked before resolving, because canonical would otherwise take a relative path from the
  // current directory of this process and could find an unrelated folder.
  if (!std::filesystem::path(destination).is_absolute()) {
    throw kelvo_base::Error("Select an absolute project directory");
  }
  // Resolving may touch a slow or remote file system.
  auto resolving = kelvo_base::spawn_blocking([destination] { return canonical_folder(destination); });
  std::variant<std::string, kelvo_base::Error> resolved = co_await std::move(resolving);
  // The blocking job hands its failure back as a value; it is thrown here, inside the coroutine,
  // so that run can turn it into the reply text.
  if (auto* error = std::get_if<kelvo_base::Error>(&resolved)) throw *error;
  std::string folder = std::get<std::string>(std::move(resolved));

  auto choosing = move_destination(client, folder);
  Destination target = co_await std::move(choosing);
  kelvo_protocol::ThreadMoveParams params{thread_id, std::move(target.workspace_id), std::move(target.root_id)};
  auto moving = call<kelvo_protocol::ThreadMoveResult>(client, "thread/move", kelvo_base::to_json(params));
  kelvo_protocol::ThreadMoveResult moved = co_await std::move(moving);
  // The move counts as done only if the server names the same thread and exactly the resolved
  // folder. On a mismatch the requester is told of a failure, although the request was already
  // sent.
  if (moved.thread_id != thread_id || moved.cwd != folder) throw kelvo_base::Error("Could not confirm the moved thread");
  co_return native_thread_outcome::Moved{};
}

// Carries out one action and checks that the server's answer fits it. Failures leave as
// exceptions, which run turns into text; the outcome returned is thus a confirmed one.
kelvo_base::Task<NativeThreadOutcome> execute(std::shared_ptr<kelvo_app_client::AppClient> client,
                                              NativeThreadAction action, std::string thread_id, std::string backend) {
  namespace act = native_thread_action;
  namespace out = native_thread_outcome;
  if (auto* rename = std::get_if<act::Rename>(&action)) {
    // Trimming first means that "  Plan " is sent as "Plan" and that a name of blanks is refused
    // without a request.
    std::string name(kelvo_base::trim(rename->name));
    if (name.empty()) throw kelvo_base::Error("Enter a thread name");
    kelvo_protocol::ThreadRenameParams params{thread_id, std::move(name)};
    auto renaming = call<kelvo_protocol::ThreadRenameResult>(client, "thread/rename", kelvo_base::to_json(params));
    kelvo_protocol::ThreadRenameResult renamed = co_await std::move(renaming);
    if (renamed.thread_id != thread_id) throw kelvo_base::Error("Could not confirm the renamed thread");
    // Reports the name from the server's answer, which need not equal the text that was sent.
    co_return out::Renamed{std::move(renamed.name)};
  }
  if (std::holds_alternative<act::Branch>(action)) {
    kelvo_protocol::ThreadBranchParams params{thread_id, std::nullopt};
    auto branching = call<kelvo_protocol::ThreadBranchResult>(client, "thread/branch", kelvo_base::to_json(params));
    kelvo_protocol::ThreadBranchResult branched = co_await std::move(branching);
    // A branch must have an id of its own; getting the source thread's id back means that no new
    // thread can be shown.
    if (branched.thread.id == thread_id) throw kelvo_base::Error("Could not confirm a new thread");
    co_return out::Branched{history::summary(branched.thread, backend)};
  }
  if (std::holds_alternative<act::Archive>(action)) {
    kelvo_protocol::ThreadArchiveParams params{thread_id};
    auto archiving = call<kelvo_protocol::ThreadArchiveResult>(client, "thread/archive", kelvo_base::to_json(params));
    kelvo_protocol::ThreadArchiveResult archived = co_await std::move(archiving);
    // The echoed id and the flag must both agree, so a well-formed answer that says "not archived"
    // is still a failure.
    if (archived.thread_id != thread_id || !archived.archived) throw kelvo_base::Error("Could not archive this thread");
    co_return out::Archived{};
  }
  if (std::holds_alternative<act::Delete>(action)) {
    kelvo_protocol::ThreadDeleteParams params{thread_id};
    auto deleting = call<kelvo_protocol::ThreadDeleteResult>(client, "thread/delete", kelvo_base::to_json(params));
    kelvo_protocol::ThreadDeleteResult deleted = co_await std::move(deleting);
    if (deleted.thread_id != thread_id || !deleted.deleted) throw kelvo_base::Error("Could not delete this thread");
    co_return out::Deleted{};
  }
  // Move is what remains after the branches above. An action kind added without a branch of its
  // own would end here, where std::get throws and the requester gets that text as a failure.
  auto moving = move_thread(client, thread_id, std::get<act::Move>(std::move(action)).destination);
  co_return co_await std::move(moving);
}

// One request, answered with its outcome or its failure text.
kelvo_base::Task<void> run(std::shared_ptr<kelvo_app_client::AppClient> client, std::string service_backend,
                           Request request) {
  // Nobody waits for the answer any more: the action is not wanted.
  if (request.reply && request.reply->is_closed()) co_return;
  NativeThreadReply reply;
  // A service speaks to one backend, so a request for another is answered with text before
  // anything is sent to the server.
  if (request.backend != service_backend) {
    reply = "This thread needs the " + request.backend + " backend";
  } else if (request.thread_id.empty()) {
    reply = std::string("Missing thread ID");
  } else {
    std::optional<std::string> failure;
    try {
      auto executing = execute(client, std::move(request.action), request.thread_id, service_backend);
      reply = co_await std::move(executing);
    } catch (const std::exception& error) {
      // Rethrown before the reply is filled in, so an aborted service sends no failure text and
      // its loop unwinds instead of taking the next event.
      if (is_cancellation(error)) throw;
      failure = error.what();
    }
    if (failure) reply = std::move(*failure);
  }
  if (request.reply) request.reply->send(std::move(reply));  // dropped when the requester is gone
}

// ---------------------------------------------------------------------------
// The service task

struct ServiceEvent {
  enum class Kind { Unsubscribed, Wake, Action } kind;
  std::optional<Request> request;  // Action: none once the queue is closed and drained
};

using HistorySender = kelvo_base::WatchSender<ThreadHistoryValue>;

// Finishes only at a count of zero. When one of two subscribers leaves, the wake-up finds a count
// of one and the loop waits again.
kelvo_base::Task<ServiceEvent> wait_unsubscribed(std::shared_ptr<HistorySender> threads,
                                                 std::shared_ptr<kelvo_base::Notify> left) {
  for (;;) {
    // Armed before the count is read, so a departure in between still wakes.
    auto woken = left->notified();
    if (threads->receiver_count() == 0) co_return ServiceEvent{ServiceEvent::Kind::Unsubscribed, std::nullopt};
    co_await std::move(woken);
  }
}

// Relies on a wake-up being kept when nobody waits yet: serve_thread_history asks for the first
// load before the service runs, and this wait does not exist while a load or an action is in
// progress.
kelvo_base::Task<ServiceEvent> wait_wake(std::shared_ptr<kelvo_base::Notify> wake) {
  auto woken = wake->notified();
  co_await std::move(woken);
  co_return ServiceEvent{ServiceEvent::Kind::Wake, std::nullopt};
}

// A cancelled receive leaves the request queued, so losing a race loses nothing.
kelvo_base::Task<ServiceEvent> wait_action(kelvo_base::MpscReceiver<Request>& actions) {
  // The receiver is borrowed from the Service in serve's frame, which outlives this branch. An
  // empty result means that the queue is closed.
  auto receiving = actions.recv();
  std::optional<Request> request = co_await std::move(receiving);
  co_return ServiceEvent{ServiceEvent::Kind::Action, std::move(request)};
}

// Races two branches, or three while the action queue is open; fewer than two would read past the
// vector. Since the caller shuffles them, the winner is known by the event's kind and not by its
// position.
kelvo_base::Task<ServiceEvent> first_event(std::vector<kelvo_base::Task<ServiceEvent>> branches) {
  auto take = [](auto& won) { return std::visit([](ServiceEvent& event) { return std::move(event); }, won); };
  if (branches.size() == 3) {
    auto racing = kelvo_base::select(std::move(branches[0]), std::move(branches[1]), std::move(branches[2]));
    auto won = co_await std::move(racing);
    co_return take(won);
  }
  auto racing = kelvo_base::select(std::move(branches[0]), std::move(branches[1]));
  auto won = co_await std::move(racing);
  co_return take(won);
}

kelvo_base::Task<ThreadHistoryLoad> load(std::shared_ptr<kelvo_app_client::AppClient> client,
                                         std::optional<std::string> project, std::string backend) {
  // Must be answered here: threads_list takes a missing folder to mean no folder filter and would
  // list threads of other projects too.
  if (!project) co_return ThreadHistoryLoad(std::string("No active project"));
  std::optional<std::string> failure;
  std::vector<kelvo_protocol::Thread> threads;
  try {
    auto listing = history::threads_list(client, std::move(project));
    threads = co_await std::move(listing);
  } catch (const std::exception& error) {
    if (is_cancellation(error)) throw;
    failure = error.what();
  }
  if (failure) co_return ThreadHistoryLoad(std::move(*failure));
  std::vector<NativeThread> rows;
  rows.reserve(threads.size());
  for (const auto& thread : threads) rows.push_back(history::summary(thread, backend));
  // The rows are published as a shared constant vector, so copies of the list share it and a later
  // load replaces it rather than changing rows a reader holds.
  co_return ThreadHistoryLoad(NativeThreadList(std::make_shared<const std::vector<NativeThread>>(std::move(rows))));
}

// What the loop needs for its whole life, moved into the coroutine's frame. Client, project and
// backend are fixed here, so a change of any of them needs a new service.
struct Service {
  std::shared_ptr<HistorySender> threads;
  std::shared_ptr<kelvo_base::Notify> subscriber_left;
  std::shared_ptr<kelvo_base::Notify> wake;
  kelvo_base::MpscReceiver<Request> actions;
  ThreadHistoryTarget target;
};

kelvo_base::Task<void> serve(Service service) {
  std::minstd_rand order(std::random_device{}());
  bool actions_open = true;
  for (;;) {
    // Shuffled each time: select prefers the earlier of several ready events,
    // and a steady stream of one kind must not starve the others.
    std::vector<kelvo_base::Task<ServiceEvent>> branches;
    branches.push_back(wait_unsubscribed(service.threads, service.subscriber_left));
    branches.push_back(wait_wake(service.wake));
    // A closed queue is ready at once each time, so racing it again would keep the loop spinning
    // without waiting.
    if (actions_open) branches.push_back(wait_action(service.actions));
    std::shuffle(branches.begin(), branches.end(), order);
    auto waiting = first_event(std::move(branches));
    ServiceEvent event = co_await std::move(waiting);

    switch (event.kind) {
      case ServiceEvent::Kind::Unsubscribed:
        co_return;
      case ServiceEvent::Kind::Wake: {
        auto loading = load(service.target.client, service.target.project_path, service.target.backend);
        ThreadHistoryLoad loaded = co_await std::move(loading);
        if (!service.threads->send(ThreadHistoryValue(std::move(loaded)))) co_return;
        break;
      }
      case ServiceEvent::Kind::Action: {
        if (!event.request) {
          actions_open = false;  // a newer service took over the queue; wake-ups still count
          break;
        }
        // An action publishes no rows itself: a renamed or deleted thread keeps its old row until
        // a wake-up loads the list again.
        auto running = run(service.target.client, service.target.backend, std::move(*event.request));
        co_await std::move(running);
        break;
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<kelvo_base::JoinHandle<void>> serve_thread_history(ThreadHistory& history, ThreadHistoryTarget target,
                                                                 const kelvo_base::Executor& executor) {
  // Returns before touching anything, so the current value, the wake-up and the action queue stay
  // as they were.
  if (!history.has_subscriber()) return std::nullopt;
  // Clears rows left by an earlier service, which may belong to another project. When nothing is
  // loaded, the send is skipped, as it would announce no change.
  if (*history.current()) history.sender()->send(std::nullopt);
  // The new service starts waiting; this wake-up makes its first load.
  history.refresh.request();
  // The values must follow the order of Service's members. Attaching a fresh queue closes the one
  // an earlier service may still hold, which then stops taking actions.
  Service service{history.sender(), history.subscriber_left(), history.refresh.wake(),
                  history.refresh.attach_actions(), std::move(target)};
  return kelvo_base::spawn(executor, serve(std::move(service)));
}

std::optional<kelvo_base::JoinHandle<void>> serve_thread_history(ThreadHistory& history, const Session& app) {
  // Checked before the subscriber test in the other overload, so a call from a thread without a
  // runtime throws even when no window has subscribed.
  kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
  if (runtime == nullptr) throw std::logic_error("serve_thread_history outside the runtime");
  ThreadHistoryTarget target{app.client, history::project_path(app.project_root),
                             std::string(agent_backend_id(app.agent_backend))};
  return serve_thread_history(history, std::move(target), runtime->executor());
}

namespace history {

// A remote path is returned as plain text and not looked up on this machine. No path makes load
// publish "No active project".
std::optional<std::string> project_path(const ProjectRoot& root) {
  if (const auto* local = std::get_if<project_root::Local>(&root.value())) return local->path.string();
  if (const auto* remote = std::get_if<project_root::Remote>(&root.value())) return remote->path;
  return std::nullopt;
}

NativeThread summary(const kelvo_protocol::Thread& thread, std::string_view backend) {
  // A name of blanks counts as none, so the title then comes from the preview. Either way it ends
  // up on one line, even if the text has line breaks.
  const bool named = thread.name && !kelvo_base::trim(*thread.name).empty();
  NativeThread row;
  row.id = thread.id;
  row.title = collapse_whitespace(named ? *thread.name : thread.preview);
  row.backend = std::string(backend);
  row.updated_at = thread.updated_at;
  row.running = thread.status.active_turn_id.has_value();
  const auto& flags = thread.status.active_flags;
  const auto has = [&](std::string_view flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
  // A question wins when several flags are set: a thread that waits for both user input and an
  // approval shows as Question.
  if (has(kelvo_protocol::active_flag::kUserInputRequired)) {
    row.attention = NativeThreadAttention::Question;
  } else if (has(kelvo_protocol::active_flag::kApprovalRequired) ||
             has(kelvo_protocol::active_flag::kPlanExitRequired)) {
    row.attention = NativeThreadAttention::Approval;
  }
  return row;
}

bool visible(const kelvo_protocol::Thread& thread, const std::optional<std::string>& folder) {
  const bool named = thread.name && !kelvo_base::trim(*thread.name).empty();
  const std::string_view preview = kelvo_base::trim(thread.preview);
  if (folder) {
    if (!same_path(*folder, thread.cwd)) return false;
    // A thread opened and never used: the server's stand-in title and nothing in it.
    if (!named && preview == "Untitled thread" && !thread.status.active_turn_id && thread.message_count &&
        *thread.message_count == 0) {
      // Hidden only when every sign agrees. A thread with a running turn, or one whose message
      // count was not reported, stays in the list.
      return false;
    }
  }
  // With or without a folder, a thread that has neither a name nor a preview is left out, since
  // its row would have no title.
  return !preview.empty() || named;
}

kelvo_base::Task<std::vector<kelvo_protocol::Thread>> threads_list(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::optional<std::string> folder) {
  // Pages are kept whole and threads handled by address: a thread is a
  // large record whose move may throw, so a growing vector of them (or a
  // sort of them) copies each one over and over.
  std::vector<std::vector<kelvo_protocol::Thread>> pages;
  std::vector<kelvo_protocol::Thread*> listed;
  std::set<std::string> seen_cursors;
  std::optional<std::string> cursor;
  for (;;) {
    // The first request has no cursor; each later one carries the cursor of the page before it.
    kelvo_protocol::ThreadListParams params{100, cursor};
    auto listing = call<kelvo_protocol::ThreadListResult>(client, "thread/list", kelvo_base::to_json(params));
    kelvo_protocol::ThreadListResult page = co_await std::move(listing);
    // The page's buffer moves with its vector: the addresses stay good.
    std::vector<kelvo_protocol::Thread>& kept = pages.emplace_back(std::move(page.data));
    for (kelvo_protocol::Thread& thread : kept) {
      if (visible(thread, folder)) listed.push_back(&thread);
    }
    // Every page, with or without a folder: a list cut after its first
    // hundred would hide older threads without a word.
    if (!page.next_cursor) break;
    // A repeated cursor would page forever. Keeping all of them also catches longer cycles: after
    // A and B, a second A ends the listing with an error instead of a partial list.
    if (!seen_cursors.insert(*page.next_cursor).second) throw kelvo_base::Error("thread/list repeated its cursor");
    cursor = std::move(page.next_cursor);
  }
  // Newest first, ties in arrival order, each id once (its newest copy).
  std::stable_sort(listed.begin(), listed.end(), [](const kelvo_protocol::Thread* a, const kelvo_protocol::Thread* b) {
    return a->updated_at > b->updated_at;
  });
  // Duplicates are dropped after the sort, so the first copy met is the newest: if an id was
  // listed with update times 5 and 9, the copy with 9 stays.
  std::vector<kelvo_protocol::Thread*> kept;
  kept.reserve(listed.size());
  {
    // The set holds views of ids inside the pages. It must be gone before the threads are moved
    // out below, which would leave those views pointing at moved-from text.
    std::unordered_set<std::string_view> ids;
    ids.reserve(listed.size());
    for (kelvo_protocol::Thread* thread : listed) {
      if (ids.insert(thread->id).second) kept.push_back(thread);
    }
  }
  std::vector<kelvo_protocol::Thread> out;
  // Room for the full result is made first, so the vector does not grow and each thread is moved
  // just once, from its page to its final place.
  out.reserve(kept.size());
  for (kelvo_protocol::Thread* thread : kept) out.push_back(std::move(*thread));
  co_return out;
}

}  // namespace history

}  // namespace kelvo_tui::app
