// Project start-up: turn the start-up choice into a session (a desktop
// tab's) or a TuiApp (the terminal's) bound to one thread on the app server.
#include <system_error>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/timeline/history.hpp"
#include "kelvo_tui/app/thread_resume.hpp"

namespace kelvo_tui::app {

namespace {

// Whitespace alone counts as blank, so the fallbacks below treat a field holding only spaces like
// an empty one.
bool not_blank(const std::string& text) { return !kelvo_base::trim(text).empty(); }

// Copies a thread read from the server into a session that already exists. read.thread must be
// set, as it is dereferenced at once. Blank provider, model, name and preview fields leave the
// session's own values standing, while the prompt count, thread id and turn ids are replaced every
// time.
void apply_read_thread(Session& app, const kelvo_protocol::ThreadResumeResult& read) {
  const kelvo_protocol::Thread& thread = *read.thread;
  // A session on the current directory keeps its workspace and root ids. For other roots the
  // thread's ids win, and a remote root also takes over the thread's directory.
  if (!app.project_root.is_current_dir()) {
    app.workspace_id = thread.workspace_id;
    app.root_id = thread.root_id;
    if (auto* remote = std::get_if<project_root::Remote>(&app.project_root.value())) remote->path = thread.cwd;
  }
  if (not_blank(thread.model_provider)) app.provider_id = thread.model_provider;
  if (not_blank(thread.model)) app.model_id = thread.model;
  if (thread.name && not_blank(*thread.name)) {
    app.thread_title = *thread.name;
  } else if (not_blank(thread.preview)) {
    app.thread_title = thread.preview;
  }
  app.prompt_count = message_item_count(thread);
  app.thread_id = thread.id;
  // Both are cleared first, so that a thread read without turns leaves no turn ids from the
  // session's earlier state.
  app.active_turn_id.reset();
  app.last_completed_turn.reset();
  if (thread.turns) {
    // Stored items show as already finished, through the same conversion as
    // older pages; messages, reasoning, tool calls and errors all come back.
    std::vector<timeline::ResumeItem> page;
    // The last turn of each kind wins: with a and b finished and c inProgress, last_completed_turn
    // ends as b and active_turn_id as c. A status other than inProgress counts as completed,
    // whatever it says.
    for (const auto& turn : *thread.turns) {
      const auto turn_ref = std::make_shared<const std::string>(turn.id);
      for (const auto& item : turn.items) page.push_back(timeline::ResumeItem{item, turn_ref, std::nullopt});
      if (turn.status == "inProgress") {
        app.active_turn_id = turn.id;
      } else {
        app.last_completed_turn = turn.id;
      }
    }
    // Has to follow the loop, because it is given the active turn id that the loop settles.
    app.timeline.prepend_history(page, timeline::HistoryServices{}, app.active_turn_id);
  }
}

// Opens a team member's thread. The team is read first to find the member's thread id, then the
// thread itself for what the member record leaves out. An unknown team or member throws before an
// app is built, while a thread read that yields nothing still opens the member, with the member's
// own values and model_ref.
template <class App>
kelvo_base::Task<std::unique_ptr<App>> team_road(Session::Client client, ProjectRoot root, std::string model_ref,
                                                    tui_startup::TeamMember choice,
                                                    std::shared_ptr<RemoteHost> remote_host,
                                                    std::unique_ptr<kelvo_app_client::AppEventReceiver> events) {
  kelvo_protocol::TeamReadParams params{choice.team_id};
  auto sending = client->send_request(make_request("team/read", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  auto result = decode_response<kelvo_protocol::TeamReadResult>(std::move(response));
  if (!result.team) throw kelvo_base::Error("team not found: " + short_id(choice.team_id));
  // The reply lives in the coroutine frame to the end, so the messages, unused here, are dropped
  // before the next waits.
  result.messages.clear();
  const kelvo_api::teams::TeamMemberDescriptor* member = nullptr;
  for (const auto& m : result.team->members) {
    if (m.id == choice.member_id) {
      member = &m;
      break;
    }
  }
  if (member == nullptr) throw kelvo_base::Error("team member not found: " + choice.member_id);

  auto reading = read_thread(client, member->thread_id);
  std::optional<kelvo_protocol::ThreadResumeResult> read = co_await std::move(reading);
  // Null when the read gave nothing. It points into read, which must stay in place while the parts
  // are filled.
  const kelvo_protocol::Thread* thread = read ? &*read->thread : nullptr;

  ThreadParts parts;
  parts.thread_id = member->thread_id;
  // The member's settings go before the thread's. A provider that is set is taken as it is, while
  // a blank model name falls through to the thread's model and then to model_ref.
  if (member->model_provider) {
    parts.model_provider = *member->model_provider;
  } else if (thread != nullptr) {
    parts.model_provider = thread->model_provider;
  }
  if (member->model && not_blank(*member->model)) {
    parts.model_label = *member->model;
  } else if (thread != nullptr && not_blank(thread->model)) {
    parts.model_label = thread->model;
  } else {
    parts.model_label = model_ref;
  }
  parts.reasoning = "medium";
  parts.title = member->name + " (" + short_id(result.team->id) + ")";
  parts.message_count = thread != nullptr ? message_item_count(*thread) : 0;
  // member points into the team's member list, so the id is copied out before that list is handed
  // to set_team.
  const std::string member_id = member->id;

  auto building = App::from_thread_parts(client, std::move(root), std::move(remote_host), std::move(parts));
  std::unique_ptr<App> app = co_await std::move(building);
  app->pending_events = std::move(events);
  app->team.set_team(result.team->id, result.team->members);
  app->team.focus_member(member_id);
  app->team_member_view = true;
  app->load_focused_team_timeline();
  // Comes last, so that the thread's own non-blank provider, model and title have the final word
  // in the session.
  if (read) apply_read_thread(*app, *read);
  co_return app;
}

// Opens an existing thread by id. Unlike on the team road, a thread that cannot be read is an
// error, as there is no member record to fall back on. Where the subscription is replaced, the new
// receiver is created before the assignment destroys the old one, so the two overlap and leave no
// gap.
template <class App>
kelvo_base::Task<std::unique_ptr<App>> resume_road(Session::Client client, ProjectRoot root, std::string model_ref,
                                                      std::string thread_id, std::shared_ptr<RemoteHost> remote_host,
                                                      std::unique_ptr<kelvo_app_client::AppEventReceiver> events) {
  auto reading = resume::read_thread(client, thread_id);
  resume::ResumedThread read = co_await std::move(reading);
  if (!read.thread) throw kelvo_base::Error("thread not found: " + short_id(thread_id));
  // A reference into read, good only until apply_resumed_thread is given the moved thread; nothing
  // may use it after that.
  const kelvo_protocol::Thread& thread = *read.thread;
  ThreadParts parts;
  parts.thread_id = thread_id;
  parts.model_provider = thread.model_provider;
  parts.model_label = not_blank(thread.model) ? thread.model : model_ref;
  parts.reasoning = "medium";
  // With neither a name nor a preview, the title is left as ThreadParts initialises it.
  if (thread.name && not_blank(*thread.name)) {
    parts.title = *thread.name;
  } else if (not_blank(thread.preview)) {
    parts.title = thread.preview;
  }
  parts.message_count = message_item_count(thread);
  // A Pi thread keeps the first subscription; others subscribe again now
  // that the thread has been read.
  if (thread.model_provider != "pi") events = client->subscribe_events();

  auto building = App::from_thread_parts(client, std::move(root), std::move(remote_host), std::move(parts));
  std::unique_ptr<App> app = co_await std::move(building);
  app->pending_events = std::move(events);
  app->apply_resumed_thread(std::move(*read.thread), read.lifecycle, std::move(read.cursor));
  co_return app;
}

// Creates a workspace for the project root and then starts a thread in it. The order is fixed,
// because thread/start needs the workspace and root ids from the first reply. A failed
// thread/start throws before an app is built.
template <class App>
kelvo_base::Task<std::unique_ptr<App>> new_thread_road(Session::Client client, ProjectRoot root,
                                                          std::string model_ref, TuiStartup startup,
                                                          std::shared_ptr<RemoteHost> remote_host,
                                                          std::unique_ptr<kelvo_app_client::AppEventReceiver> events) {
  std::string root_path;
  if (root.is_current_dir()) {
    std::error_code ec;
    // The error_code form keeps std::filesystem from throwing its own exception type, so a deleted
    // working directory is reported as a kelvo_base::Error.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) throw kelvo_base::Error(ec.message());
    root_path = kelvo_base::from_utf8_lossy(cwd.string());
  } else if (const auto* local = std::get_if<project_root::Local>(&root.value())) {
    root_path = local->path.string();
  } else {
    // What is left must be Remote; std::get would throw std::bad_variant_access for another kind
    // of root.
    root_path = std::get<project_root::Remote>(root.value()).path;
  }

  kelvo_protocol::WorkspaceCreateParams workspace_params;
  // The only root is also named as the default, so default_root_id in the reply stands for this
  // path.
  workspace_params.roots.push_back({root_path, std::nullopt});
  workspace_params.default_root_path = root_path;
  auto creating = client->send_request(make_request("workspace/create", kelvo_base::to_json(workspace_params)));
  kelvo_protocol::JsonRpcResponse created = co_await std::move(creating);
  auto workspace = decode_response<kelvo_protocol::WorkspaceCreateResult>(std::move(created)).workspace;

  std::string requested_model = model_ref;
  std::optional<std::string> requested_provider;
  // Only a reference that parses and names a built-in backend is split into model and provider.
  // Anything else goes out whole as the model, with the provider unset.
  if (auto parsed = kelvo_api::model_ref::ModelRef::try_parse(model_ref);
      parsed && kelvo_api::model_ref::is_built_in_backend(parsed->backend)) {
    requested_model = parsed->model_id;
    requested_provider = parsed->provider;
  }

  kelvo_protocol::ThreadStartParams start;
  start.workspace_id = workspace.id;
  start.root_id = workspace.default_root_id;
  // A blank model is left unset rather than sent as an empty name.
  if (not_blank(requested_model)) start.model = requested_model;
  start.model_provider = requested_provider;
  start.ephemeral = false;
  auto starting = client->send_request(make_request("thread/start", kelvo_base::to_json(start)));
  kelvo_protocol::JsonRpcResponse started = co_await std::move(starting);
  // Spells the error out here so that the server's code and data end up in the text. Code -32000
  // with the message busy and no data gives: failed to create thread: code -32000, message "busy".
  // The message is written as a JSON string, which adds the quotes and escapes line breaks. A
  // reply with neither result nor error ends in none.
  if (!started.result) {
    std::string error = started.error ? "code " + std::to_string(started.error->code) + ", message " +
                                            kelvo_base::to_json_string(kelvo_base::Json(started.error->message)) +
                                            (started.error->data ? ", data " + kelvo_base::to_json_string(*started.error->data)
                                                                 : std::string())
                                      : std::string("none");
    throw kelvo_base::Error("failed to create thread: " + error);
  }
  kelvo_protocol::ThreadStartResult result;
  try {
    result = kelvo_base::from_json<kelvo_protocol::ThreadStartResult>(*started.result);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what());
  }

  ThreadParts parts;
  parts.thread_id = result.thread.id;
  parts.model_provider = result.model_provider;
  // The thread's own model goes first, then the one named by the reply, then the one asked for.
  parts.model_label = not_blank(result.thread.model) ? result.thread.model
                      : not_blank(result.model)      ? result.model
                                                     : requested_model;
  // Kept beside the label, since the server may answer with another model than the one asked for.
  parts.requested_model = requested_model;
  parts.reasoning = result.reasoning;
  std::optional<std::string> image_origin;
  // Has to be worked out before root is moved into from_thread_parts. For a remote root it stays
  // unset, as the thread's directory is then not a local one.
  if (!root.is_remote()) image_origin = result.thread.cwd;
  std::optional<std::string> selection_mode;
  if (result.thread.selection_mode) {
    selection_mode = kelvo_base::to_json_string(kelvo_base::to_json(*result.thread.selection_mode));
  }

  auto building = App::from_thread_parts(client, std::move(root), std::move(remote_host), std::move(parts));
  std::unique_ptr<App> app = co_await std::move(building);
  app->pending_events = std::move(events);
  app->model_picker_route = std::move(selection_mode);
  app->timeline.set_image_origin(std::move(image_origin));
  // The same two ids that were sent with thread/start, so session and thread agree on the
  // workspace.
  app->workspace_id = workspace.id;
  app->root_id = workspace.default_root_id;
  if (auto* roadmap = std::get_if<tui_startup::Roadmap>(&startup)) app->enter_roadmap_mode(roadmap->name);
  co_return app;
}

// Picks the road by the start-up choice: a team member, a thread to resume, or a new thread for
// anything else. The parameters are taken by value because the coroutine frame must own them while
// it is suspended. Each branch returns, so moving the arguments in one cannot empty them for
// another.
template <class App>
kelvo_base::Task<std::unique_ptr<App>> start_in(Session::Client client, ProjectRoot root, std::string model_ref,
                                                TuiStartup startup, std::shared_ptr<RemoteHost> remote_host) {
  // Subscribed before anything else, so that no event of the thread being
  // opened is lost between the requests.
  std::unique_ptr<kelvo_app_client::AppEventReceiver> events = client->subscribe_events();
  if (auto* member = std::get_if<tui_startup::TeamMember>(&startup)) {
    auto road = team_road<App>(std::move(client), std::move(root), std::move(model_ref), *member,
                               std::move(remote_host), std::move(events));
    co_return co_await std::move(road);
  }
  if (auto* resume = std::get_if<tui_startup::Resume>(&startup)) {
    auto road = resume_road<App>(std::move(client), std::move(root), std::move(model_ref), resume->thread_id,
                            std::move(remote_host), std::move(events));
    co_return co_await std::move(road);
  }
  auto road = new_thread_road<App>(std::move(client), std::move(root), std::move(model_ref), std::move(startup),
                              std::move(remote_host), std::move(events));
  co_return co_await std::move(road);
}

}  // namespace

// Session and TuiApp share the whole start-up through start_in and differ only in the type that
// from_thread_parts builds, so a change to a road reaches both.
kelvo_base::Task<std::unique_ptr<Session>> Session::start_in_project(Client client, ProjectRoot root,
                                                                     std::string model_ref, TuiStartup startup,
                                                                     std::shared_ptr<RemoteHost> remote_host) {
  auto starting = start_in<Session>(std::move(client), std::move(root), std::move(model_ref), std::move(startup),
                                    std::move(remote_host));
  co_return co_await std::move(starting);
}

kelvo_base::Task<std::unique_ptr<TuiApp>> TuiApp::start_in_project(Client client, ProjectRoot root,
                                                                   std::string model_ref, TuiStartup startup,
                                                                   std::shared_ptr<RemoteHost> remote_host) {
  auto starting = start_in<TuiApp>(std::move(client), std::move(root), std::move(model_ref), std::move(startup),
                                   std::move(remote_host));
  co_return co_await std::move(starting);
}

}  // namespace kelvo_tui::app
