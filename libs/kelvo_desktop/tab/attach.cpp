#include "kelvo_desktop/tab/attach.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>

#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "kelvo_cli/desktop_daemon/recording.hpp"
#include "kelvo_cli/desktop_daemon/ssh.hpp"
#include "kelvo_cli/tui/tui_session.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/session.hpp"
#include "kelvo_tui/app/surface/history.hpp"

namespace kelvo_desktop::tab {

namespace fs = std::filesystem;
namespace ssh = kelvo::desktop_daemon::ssh;
using kelvo::desktop_daemon::Attached;
using kelvo::desktop_daemon::DaemonConfig;
using kelvo::desktop_daemon::Endpoint;
using kelvo_app_client::remote_client::RemoteAppClient;
using kelvo_base::Error;

namespace {

kelvo_tui::app::TuiStartup startup_of(const kelvo_tui::app::NativeTabLocation& location,
                                      const std::optional<std::string>& thread) {
  namespace loc = kelvo_tui::app::native_tab_location;
  namespace start = kelvo_tui::app::tui_startup;
  if (const auto* team = std::get_if<loc::Team>(&location)) return start::TeamMember{team->team_id, team->member_id};
  if (const auto* roadmap = std::get_if<loc::Roadmap>(&location)) {
    start::Roadmap out;
    if (roadmap->path) out.name = roadmap->path->string();
    return out;
  }
  if (thread && !thread->empty()) return start::Resume{*thread};
  return start::New{};
}

struct SshAttached {
  RemoteAppClient client;
  Endpoint endpoint;
  std::string cwd;
  std::optional<std::string> branch;
};

// A tab whose project lies on another machine: the remote attach command
// finds or starts that machine's daemon and tells where the project is.
kelvo_base::Task<SshAttached> attach_over_ssh(ssh::RemoteTarget remote, std::string backend) {
  bool valid = !backend.empty();
  for (char c : backend) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-');
  if (!valid) throw Error("Invalid backend");
  kelvo_app_client::remote_client_stdio::SshCommand command;
  command.command = "app-server --ssh-attach --backend " + backend;
  command.cwd = remote.folder;
  command.shell = std::move(remote.shell);
  auto connecting = RemoteAppClient::connect_transport(std::move(command));
  RemoteAppClient client = co_await std::move(connecting);
  kelvo_protocol::JsonRpcRequest asking;
  asking.id = kelvo_base::Json("desktop/sshInfo");
  asking.method = "desktop/sshInfo";
  asking.params = kelvo_base::Json::object();
  auto answering = client.request(std::move(asking));
  kelvo_protocol::JsonRpcResponse answer = co_await std::move(answering);
  if (!answer.result || answer.error) throw Error("The SSH host did not return workspace information");
  const kelvo_base::Json& info = *answer.result;
  const kelvo_base::Json* cwd = info.is_object() ? info.find("cwd") : nullptr;
  if (!cwd || !cwd->is_string()) throw Error("Missing remote workspace path");
  const kelvo_base::Json* endpoint = info.find("endpoint");
  Endpoint parsed = kelvo_base::from_json<Endpoint>(endpoint ? *endpoint : kelvo_base::Json());
  std::optional<std::string> branch;
  if (const kelvo_base::Json* label = info.find("branch"); label && label->is_string()) branch = label->get_string();
  co_return SshAttached{std::move(client), std::move(parsed), cwd->get_string(), std::move(branch)};
}

}  // namespace

kelvo_base::Task<void> attach_desktop_tab(DesktopTab tab) {
  if (!tab.surface) throw Error("A desktop tab needs a surface");
  fs::path project;
  if (tab.project) {
    std::error_code error;
    project = fs::canonical(*tab.project, error);
    if (error) throw Error(error.message()).context("Opening " + tab.project->string());
  } else {
    std::error_code error;
    project = fs::current_path(error);
    if (error) throw Error(error.message());
  }

  // A bad destination is reported before anything is created or started.
  std::optional<ssh::RemoteTarget> remote_target;
  if (tab.remote_target) remote_target = ssh::remote_shell(*tab.remote_target);

  std::vector<std::string> args = tab.args;
  if (tab.backend) {
    DaemonConfig resolved = kelvo::desktop_daemon::config(args, project);
    if (std::string(kelvo::args::backend_id(resolved.options.backend)) != *tab.backend) {
      args = kelvo::desktop_daemon::relaunch_args(args, *tab.backend, std::nullopt);
      if (*tab.backend == "kelvo") {
        args.push_back("--backend");
        args.push_back("kelvo");
      }
    }
  }
  kelvo_tui::app::TuiStartup startup = startup_of(tab.location, tab.thread);

  DaemonConfig resolved = kelvo::desktop_daemon::config(args, project);
  std::shared_ptr<kelvo_app_client::AppClient> client;
  // The local daemon's connection: when it goes (the daemon was killed or
  // handed over to a newer build) the tab ends at once with kConnectionLost,
  // so the window says so and offers to start the daemon again.
  std::optional<RemoteAppClient> daemon_connection;
  std::string model;
  auto root = kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{project});
  // Whose trust a hooks file waits for: the folder on the machine that runs it.
  fs::path trust_folder = project;
  if (remote_target) {
    auto attaching =
        attach_over_ssh(std::move(*remote_target), std::string(kelvo::args::backend_id(resolved.options.backend)));
    SshAttached remote = co_await std::move(attaching);
    tab.surface->branch = remote.branch;
    model = remote.endpoint.model;
    root = kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Remote{remote.cwd});
    trust_folder = remote.cwd;
    client = std::make_shared<RemoteAppClient>(std::move(remote.client));
  } else {
    auto ensuring = kelvo::desktop_daemon::ensure_server(args, resolved.folder, project, tab.ensure);
    Attached attached = co_await std::move(ensuring);
    tab.surface->branch = kelvo::desktop_daemon::branch_label(project);
    tab.surface->set_local_project(project);
    model = kelvo::args::startup_model(resolved.options.backend, resolved.options.model, attached.endpoint.model);
    if (!kelvo_base::is_valid_utf8(project.native())) throw Error("Project path must be UTF-8");
    daemon_connection = attached.client;
    client = std::make_shared<RemoteAppClient>(std::move(attached.client));
  }
  if (std::find(args.begin(), args.end(), "--chrome") != args.end()) {
    kelvo_protocol::JsonRpcRequest enable;
    enable.id = kelvo_base::Json("chrome/enable");
    enable.method = "chrome/enable";
    enable.params = kelvo_base::Json::object();
    auto enabling = client->send_request(std::move(enable));
    auto response = co_await std::move(enabling);
    if (response.error) std::cerr << "Could not enable Chrome: " << response.error->message << "\n";
  }
  // The question waits beside the session: the tab works meanwhile, its
  // hooks ignored until the folder is trusted. A remote folder is asked
  // about and trusted through its own machine's daemon, whose trust list is
  // the one its hooks obey; the local list never speaks for it.
  std::optional<kelvo_base::JoinHandle<void>> trust;
  if (tab.ask_trust) {
    trust = kelvo_base::spawn(kelvo::desktop_daemon::ask_workspace_trust(client, trust_folder, tab.ask_trust));
  }
  std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder;
  if (tab.recording) {
    recorder = tab.recording->recorder();
    client = tab.recording->wrap(client, tab.tab_number);
  }
  // The tab holds the session alone: the window draws what it publishes.
  auto starting = kelvo_tui::app::Session::start_in_project(client, root, model, startup, nullptr);
  std::unique_ptr<kelvo_tui::app::Session> app = co_await std::move(starting);
  app->with_available_agent_backends(kelvo::tui::offered_agent_backends());
  // Remote access is the daemon's, and the daemon serves other tabs too: the
  // panel speaks to it and the tab keeps only the events of its own threads,
  // even when the daemon could not say how its pairing stands.
  std::optional<std::string> pairing_failure;
  try {
    auto attaching_panel = app->remote_panel.attach(client);
    co_await std::move(attaching_panel);
  } catch (const std::exception& error) {
    pairing_failure = error.what();
  }
  if (pairing_failure) std::cerr << "Could not read the daemon's remote pairing: " << *pairing_failure << "\n";
  auto history = kelvo_tui::app::serve_thread_history(tab.surface->history, *app);
  std::exception_ptr failure;
  try {
    auto running = kelvo_tui::app::run_on_desktop(*app, *tab.surface);
    if (daemon_connection) {
      auto racing = kelvo_base::select(std::move(running), daemon_connection->connection_lost());
      if ((co_await std::move(racing)).index() == 1) throw Error(std::string(kConnectionLost));
    } else {
      co_await std::move(running);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto* handle : {&history, &trust}) {
    if (!*handle) continue;
    (*handle)->abort();
    auto joining = (*handle)->join();
    try {
      co_await std::move(joining);
    } catch (const std::exception&) {
      // aborted above: how they ended is already decided
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvo_desktop::tab
