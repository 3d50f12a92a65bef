#include "kelvo_cli/tui/tui_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <termios.h>
#include <unistd.h>

#include "kelvo_app_client/recording.hpp"
#include "kelvo_api/chrome.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_cli/exec/exec_cli.hpp"
#include "kelvo_cli/resume_picker/resume_picker.hpp"
#include "kelvo_cli/tui/remote_host.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/hooks/trust.hpp"
#include "kelvo_protocol/runtime_drain_status.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_roadmap/control.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/panels/remote.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/terminal_run.hpp"
#include "kelvo_tui/runtime_io/tmux.hpp"

namespace kelvo::tui {

namespace {

constexpr std::string_view kNeedsTerminal =
    "the terminal UI needs a terminal on standard input and output; use `kelvo exec <PROMPT>` without one";

void print_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string exit_summary_text(const kelvo_tui::app::ThreadExitSummary& summary) {
  // Left on the user's shell: the title is a stored prompt or name, so its
  // controls are not written as they are.
  std::string text = "Thread: " + kelvo_term::printable_line(summary.title) + "\n";
  text += "Saved as " + summary.thread_id + " (" + kelvo_term::printable_line(summary.model_label) + ", " +
          std::to_string(summary.message_count) +
          (summary.message_count == 1 ? " message)\n" : " messages)\n");
  text += "Resume: " + summary.resume_command + "\n";
  return text;
}

kelvo_base::Task<void> print_exit_summary(const kelvo_tui::app::TuiApp& app) {
  auto summarising = app.stored_thread_exit_summary();
  const kelvo_tui::app::ThreadExitSummary summary = co_await std::move(summarising);
  print_to(stdout, exit_summary_text(summary));
}

bool has_chrome_flag(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--chrome") != arguments.end();
}

// A browser bridge that cannot be enabled is reported; the session starts anyway.
kelvo_base::Task<void> enable_chrome(kelvo_app_client::AppClient& client) {
  std::string line;
  bool failed = false;
  try {
    // The server requires params; an empty object keeps the bridge's mode.
    auto calling = commands::call(client, "chrome/enable", kelvo_base::Json::object());
    kelvo_base::Json result = co_await std::move(calling);
    auto status = kelvo_base::from_json<kelvo_api::chrome::ChromeStatus>(result);
    line = "chrome tools enabled (mode " + std::string(kelvo_base::enum_name(status.mode)) + ", connected " +
           (status.connected ? "true" : "false") + ")\n";
  } catch (const std::exception& error) {
    failed = true;
    line = std::string("could not enable chrome tools: ") + error.what() + "\n";
  }
  print_to(failed ? stderr : stdout, line);
}

// The saved threads a user can resume: the newest 100 with a name or a
// preview, newest first.
kelvo_base::Task<std::vector<kelvo_protocol::Thread>> resumable_threads(kelvo_app_client::AppClient& client) {
  kelvo_protocol::ThreadListParams params;
  params.limit = 100;
  auto calling = commands::call(client, "thread/list", kelvo_base::to_json(params));
  kelvo_base::Json result = co_await std::move(calling);
  auto listed = kelvo_base::from_json<kelvo_protocol::ThreadListResult>(result);
  std::vector<kelvo_protocol::Thread> threads;
  for (kelvo_protocol::Thread& thread : listed.data) {
    const bool named = thread.name && !kelvo_base::trim(*thread.name).empty();
    if (named || !kelvo_base::trim(thread.preview).empty()) threads.push_back(std::move(thread));
  }
  std::stable_sort(threads.begin(), threads.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  co_return threads;
}

// The in-process server and the UI's client over it.
struct LocalSession {
  std::shared_ptr<kelvo_app_server::AppServer> server;
  std::shared_ptr<kelvo_app_client::AppClient> client;
  std::string model_label;
  // Kept while the session lasts: the catalogue waits for MCP servers still
  // starting and takes in those that join later; letting it go would end
  // that (and did hold the first frame until the slowest server's limit).
  std::shared_ptr<kelvo_extension_host::runtime_setup::DiscoveryCatalogBuild> catalog;
  // The build's warnings: standard error until the UI holds the screen,
  // timeline notices while it does (MCP servers go on starting then).
  std::shared_ptr<kelvo_tui::app::NoticeRelay> notices;
};

// Warnings held for the UI while the resume picker is up reach standard
// error however the session ends before the UI took them.
struct NoticesOutAtEnd {
  std::shared_ptr<kelvo_tui::app::NoticeRelay> relay;
  ~NoticesOutAtEnd() { relay->detach(); }
};

void require_terminal() {
  // Checked before anything is built, so that no empty thread is left behind.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) throw kelvo_base::Error(std::string(kNeedsTerminal));
}

// Before the runtime is built: the environment is written before anything
// reads it.
void prepare_tmux() {
  try {
    kelvo_tui::runtime_io::tmux::tmux_ensure_extended_keys_for_shift_enter();
  } catch (const std::exception& error) {
    print_to(stderr, std::string("kelvo: could not enable tmux extended keys: ") + error.what() + "\n");
  }
}

kelvo_base::Task<LocalSession> build_local_session(kelvo_config::Config config, args::CliOptions options,
                                                   std::shared_ptr<kelvo_api::backend::AgentBackend> backend) {
  auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
  // Leaving drains the runtime; that is no news on the user's shell.
  features.announce_drain = false;
  auto notices = std::make_shared<kelvo_tui::app::NoticeRelay>();
  auto building = bootstrap::build_runtime_with_config(std::move(config), options,
                                                       [notices](const std::string& text) { notices->post(text); });
  bootstrap::BuiltRuntime built = co_await std::move(building);
  LocalSession session;
  session.notices = std::move(notices);
  session.server = kelvo_app_server::AppServer::create(built.runtime, features);
  // Settings chosen in the UI (the provider popup's keys, context window,
  // theme) are written back, as for every served app server.
  session.server->set_settings_persistence(true);
  if (backend) session.server = session.server->with_agent_backend(backend);
  if (kelvo_base::Runtime* loop = kelvo_base::Runtime::current()) session.server->start_background_tasks(*loop);
  session.client = std::make_shared<kelvo_app_server::LocalAppClient>(session.server);
  session.model_label = args::startup_model(options.backend, options.model, built.model_label);
  session.catalog = std::move(built.catalog);
  co_return session;
}

}  // namespace

std::vector<kelvo_tui::app::AgentBackendChoice> offered_agent_backends() {
  std::vector<kelvo_tui::app::AgentBackendChoice> out;
  for (args::CliAgentBackend backend : args::built_in_agent_backends()) {
    if (auto choice = kelvo_tui::app::agent_backend_from_id(args::backend_id(backend))) out.push_back(*choice);
  }
  return out;
}

// A workspace's hooks file runs commands on every tool call: before the
// screen opens, the user decides once whether this folder may run it.
static bool ask_to_trust_workspace_hooks() {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec) return false;
  const auto file = kelvo_core::hooks::untrusted_hooks_file(folder);
  if (!file) return false;
  std::cout << "This folder has " << file->string()
            << ", which runs its commands on every tool call.\nTrust this workspace and run its hooks? [y/N] "
            << std::flush;
  // A line as the user types it, whatever mode the terminal was left in.
  termios saved{};
  const bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios line = saved;
    line.c_lflag |= ICANON | ECHO;
    line.c_iflag |= ICRNL;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &line);
  }
  std::string answer;
  const bool read = static_cast<bool>(std::getline(std::cin, answer));
  if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!read) return false;
  const std::string_view trimmed = kelvo_base::trim(answer);
  return trimmed == "y" || trimmed == "Y" || trimmed == "yes";
}

// How long the UI's exit waits for its interrupt: the server's own drain
// time-out, from the configuration it was built with.
std::chrono::milliseconds drain_timeout_of(const LocalSession& local) {
  return std::chrono::milliseconds(local.server->feature_config().shutdown_drain_timeout_ms);
}

kelvo_base::Task<int> run_tui_session(std::vector<std::string> arguments) {
  args::CliOptions options = args::parse_cli_options(arguments);
  require_terminal();
  kelvo_config::Config config = kelvo_config::load_config();
  args::resolve_effective_backend_and_model(options, config);
  std::shared_ptr<kelvo_api::backend::AgentBackend> backend = args::selected_agent_backend(options.backend);
  prepare_tmux();
  if (!options.trust_workspace) options.trust_workspace = ask_to_trust_workspace_hooks();

  auto building = build_local_session(std::move(config), options, backend);
  LocalSession local = co_await std::move(building);
  if (has_chrome_flag(arguments)) {
    auto enabling = enable_chrome(*local.client);
    co_await std::move(enabling);
  }
  const NoticesOutAtEnd notices_out{local.notices};
  if (std::holds_alternative<kelvo_tui::app::tui_startup::ResumePicker>(options.startup)) {
    auto listing = resumable_threads(*local.client);
    std::vector<kelvo_protocol::Thread> threads = co_await std::move(listing);
    // The picker draws on the screen's own rows: a warning written there
    // would land across it. Held, it is a notice once the UI is up, or
    // follows the cleared picker when it is left.
    local.notices->hold();
    std::optional<std::string> picked = resume_picker::pick_thread(threads);
    if (!picked) co_return 0;
    options.startup = kelvo_tui::app::tui_startup::Resume{std::move(*picked)};
  }
  std::shared_ptr<kelvo_app_client::AppClient> client = local.client;
  std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder;
  if (options.record_api_transcript) {
    // To the file from the start: a session that the terminal's closing
    // ends keeps what it recorded.
    recorder.emplace(exec::open_transcript(*options.record_api_transcript));
    exec::push_transcript_header(*recorder, {"tui", "app-server"});
    client = std::make_shared<kelvo_app_client::transcript::RecordingAppClient>(client, *recorder, "tui");
  }

  // The UI shares this process's app server with remote clients on request.
  auto starting = kelvo_tui::app::TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), local.model_label,
                                                           options.startup, app_server_remote_host(local.server));
  std::unique_ptr<kelvo_tui::app::TuiApp> app = co_await std::move(starting);
  // --mode sets the mode the UI's turns ask for.
  if (options.policy_mode) app->policy_mode = *options.policy_mode;
  app->shutdown_drain_timeout = drain_timeout_of(local);
  app->with_agent_backend(kelvo_tui::app::agent_backend_from_id(args::backend_id(options.backend))
                              .value_or(kelvo_tui::app::AgentBackendChoice::BuiltIn))
      .with_available_agent_backends(offered_agent_backends());

  std::exception_ptr ui_failure;
  try {
    auto running = kelvo_tui::app::run_in_terminal(*app, recorder, options.record_ui_frames, local.notices);
    co_await std::move(running);
  } catch (...) {
    ui_failure = std::current_exception();
  }
  auto shutting = local.server->shutdown_terminal_backends();
  co_await std::move(shutting);
  if (ui_failure) std::rethrow_exception(ui_failure);

  auto draining = local.server->drain_runtime(drain_timeout_of(local), "tui");
  kelvo_protocol::RuntimeDrainResult drained = co_await std::move(draining);
  auto summarising = print_exit_summary(*app);
  co_await std::move(summarising);
  if (recorder) print_to(stdout, "Transcript: " + *options.record_api_transcript + "\n");
  if (drained.status != kelvo_protocol::RuntimeDrainStatus::Clean) {
    print_to(stderr, "warning: shutdown cleanup ended as " + std::string(kelvo_protocol::debug_name(drained.status)) +
                         ": " + std::to_string(drained.remaining_turn_ids.size()) + " turn(s) and " +
                         std::to_string(drained.remaining_process_ids.size()) +
                         " process(es) remain; resume affected threads or inspect /ps\n");
  }
  if (const auto& wanted = app->requested_backend_switch) {
    // The terminal is restored and the thread saved: the program starts
    // again on the chosen backend in this process.
    const std::string id(kelvo_tui::app::agent_backend_id(wanted->backend));
    try {
      commands::relaunch(id, wanted->model);
    } catch (const std::exception& error) {
      print_to(stderr, "could not restart with the " + id + " backend: " + error.what() + "\n");
      co_return 1;
    }
  }
  co_return 0;
}

namespace {

// The notice lines and the status line of a node that reports it serves; none otherwise.
std::optional<std::pair<std::string, std::string>> node_notice(const kelvo_protocol::JsonRpcResponse& response) {
  if (response.error || !response.result || !response.result->is_object()) return std::nullopt;
  const kelvo_base::Json& result = *response.result;
  const kelvo_base::Json* served = result.find("served");
  const kelvo_base::Json* node = result.find("node");
  if (served == nullptr || served->as_bool() != true || node == nullptr || !node->is_object()) {
    return std::nullopt;
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const kelvo_base::Json* value = node->find(key);
    if (value == nullptr || value->if_string() == nullptr) return std::nullopt;
    return *value->if_string();
  };
  const auto id = text("nodeId");
  const auto name = text("name");
  const auto fingerprint = text("fingerprint");
  const auto protocol = text("protocolVersion");
  if (!id || !name || !fingerprint || !protocol) return std::nullopt;
  const std::string label = *name + " (" + id->substr(0, 12) + ")";
  std::string lines =
      "Remote agent node: " + label + " \u2014 turns, tools, and files run on the node, not this terminal.\n";
  lines += "auth " + text("authMode").value_or("?") + "  fingerprint " +
           kelvo_tui::app::remote::short_fingerprint(*fingerprint) + "  protocol " + *protocol;
  if (const auto workspace = text("workspace")) lines += "\nnode workspace " + *workspace;
  return std::pair{std::move(lines), "remote node: " + label};
}

}  // namespace

kelvo_base::Task<void> run_agent_node_tui(std::shared_ptr<kelvo_app_client::AppClient> node, std::string model) {
  require_terminal();
  kelvo_config::Config config = kelvo_config::load_config();
  prepare_tmux();
  // The local server serves none of the conversation: it only hosts the
  // remote-access listener the UI may start on this machine.
  auto building = build_local_session(std::move(config), args::CliOptions(), nullptr);
  LocalSession local = co_await std::move(building);
  auto starting = kelvo_tui::app::TuiApp::start_in_project(node, kelvo_tui::app::ProjectRoot(), std::move(model),
                                                           kelvo_tui::app::tui_startup::New{},
                                                           app_server_remote_host(local.server));
  std::unique_ptr<kelvo_tui::app::TuiApp> app = co_await std::move(starting);
  app->shutdown_drain_timeout = drain_timeout_of(local);
  std::optional<std::pair<std::string, std::string>> notice;
  try {
    kelvo_protocol::JsonRpcRequest request;
    request.id = kelvo_base::Json("node-status");
    request.method = "node/status";
    request.params = kelvo_base::Json::object();
    auto asking = node->send_request(std::move(request));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(asking);
    notice = node_notice(response);
  } catch (const std::exception&) {
    // The notice is a courtesy: the UI starts without it.
  }
  if (notice) {
    app->timeline.push_notice(std::move(notice->first));
    app->push_event(std::move(notice->second));
  }
  auto running = kelvo_tui::app::run_in_terminal(*app, std::nullopt, false, local.notices);
  co_await std::move(running);
  auto summarising = print_exit_summary(*app);
  co_await std::move(summarising);
}

kelvo_base::Task<void> run_roadmap_tui(std::optional<std::string> plan) {
  // A plan outside roadmap/*.md is refused before anything is built.
  if (plan) (void)kelvo_roadmap::control::resolve_plan_path(std::filesystem::current_path(), *plan);
  require_terminal();
  kelvo_config::Config config = kelvo_config::load_config();
  prepare_tmux();
  // The member works in this folder: its hooks wait for the same answer.
  args::CliOptions options;
  options.trust_workspace = ask_to_trust_workspace_hooks();
  auto building = build_local_session(std::move(config), options, nullptr);
  LocalSession local = co_await std::move(building);
  if (plan) {
    // Opened through the server so the roadmap events reach its subscribers;
    // a plan that cannot be opened ends the command before the UI starts.
    kelvo_base::Json params = kelvo_base::Json::object();
    params["path"] = *plan;
    auto opening = commands::call(*local.client, "thread/roadmap/open", std::move(params));
    co_await std::move(opening);
  }
  auto starting = kelvo_tui::app::TuiApp::start_in_project(local.client, kelvo_tui::app::ProjectRoot(),
                                                           local.model_label, kelvo_tui::app::tui_startup::Roadmap{plan},
                                                           app_server_remote_host(local.server));
  std::unique_ptr<kelvo_tui::app::TuiApp> app = co_await std::move(starting);
  app->shutdown_drain_timeout = drain_timeout_of(local);
  std::exception_ptr ui_failure;
  try {
    auto running = kelvo_tui::app::run_in_terminal(*app, std::nullopt, false, local.notices);
    co_await std::move(running);
  } catch (...) {
    ui_failure = std::current_exception();
  }
  auto shutting = local.server->shutdown_terminal_backends();
  co_await std::move(shutting);
  if (ui_failure) std::rethrow_exception(ui_failure);
  auto draining = local.server->drain_runtime(drain_timeout_of(local), "tui");
  co_await std::move(draining);
  auto summarising = print_exit_summary(*app);
  co_await std::move(summarising);
}

kelvo_base::Task<void> run_team_attach(std::string team_id, std::string member_id) {
  require_terminal();
  kelvo_config::Config config = kelvo_config::load_config();
  prepare_tmux();
  // The member works in this folder: its hooks wait for the same answer.
  args::CliOptions options;
  options.trust_workspace = ask_to_trust_workspace_hooks();
  auto building = build_local_session(std::move(config), options, nullptr);
  LocalSession local = co_await std::move(building);
  auto starting = kelvo_tui::app::TuiApp::start_in_project(
      local.client, kelvo_tui::app::ProjectRoot(), local.model_label,
      kelvo_tui::app::tui_startup::TeamMember{std::move(team_id), std::move(member_id)},
      app_server_remote_host(local.server));
  std::unique_ptr<kelvo_tui::app::TuiApp> app = co_await std::move(starting);
  app->shutdown_drain_timeout = drain_timeout_of(local);
  auto running = kelvo_tui::app::run_in_terminal(*app, std::nullopt, false, local.notices);
  co_await std::move(running);
  auto summarising = print_exit_summary(*app);
  co_await std::move(summarising);
}

}  // namespace kelvo::tui
