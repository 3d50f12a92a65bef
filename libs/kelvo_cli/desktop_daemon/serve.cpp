#include "kelvo_cli/desktop_daemon/serve.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvo_api/backend.hpp"
#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/node/server.hpp"
#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/desktop_daemon/busy.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "kelvo_cli/desktop_daemon/pairing.hpp"
#include "kelvo_cli/desktop_daemon/queue.hpp"
#include "kelvo_cli/desktop_daemon/upgrade.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo::desktop_daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kelvo_base::Error;

// How long the turns and background tasks get to end when serving ends, and
// the event sinks to write what they were handed.
constexpr std::chrono::milliseconds kDrainLimit{10000};

// SIGINT, SIGTERM and SIGHUP all ask for the orderly stop.
struct StopSignal {
  std::atomic<bool> seen{false};
  kelvo_base::Notify notify;
};

kelvo_base::Task<void> take_signal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<StopSignal> state) {
  boost::system::error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  state->seen.store(true, std::memory_order_release);
  state->notify.notify_waiters();
}

kelvo_base::Task<void> wait_stop(std::shared_ptr<StopSignal> state) {
  for (;;) {
    auto woken = state->notify.notified();
    if (state->seen.load(std::memory_order_acquire)) co_return;
    co_await std::move(woken);
  }
}

kelvo_base::Task<upgrade::WaitOutcome> queue_until_failure(std::shared_ptr<queue::Queue> queue, bool resume) {
  auto running = queue->run(resume);
  co_await std::move(running);
  throw Error("prompt queue stopped");
}

}  // namespace

kelvo_base::Task<ServeEnd> serve_until_end(kelvo_base::Task<upgrade::WaitOutcome> watching,
                                           kelvo_base::Task<upgrade::WaitOutcome> delivering) {
  ServeEnd end{upgrade::Stop{}, nullptr};
  try {
    auto racing = kelvo_base::select(std::move(watching), std::move(delivering));
    auto ended = co_await std::move(racing);
    end.outcome = ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
  } catch (...) {
    end.failure = std::current_exception();
  }
  co_return end;
}

kelvo_base::Task<void> run_daemon(std::vector<std::string> arguments) {
  auto executor = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
  auto stop_state = std::make_shared<StopSignal>();
  asio::co_spawn(executor, take_signal(signals, stop_state), asio::detached);

  std::error_code cwd_error;
  fs::path cwd = fs::current_path(cwd_error);
  if (cwd_error) throw Error(cwd_error.message());
  DaemonConfig resolved = config(arguments, cwd);
  const fs::path folder = resolved.folder;

  LockFile daemon_lock = lock(folder / kDaemonLock);
  if (!daemon_lock.try_lock_exclusive()) {
    throw Error("Workspace daemon already running");
  }

  std::shared_ptr<kelvo_api::backend::AgentBackend> backend = args::selected_agent_backend(resolved.options.backend);
  const bool resume = backend && backend->supports_thread_lifecycle();

  auto building = bootstrap::build_runtime_with_config(resolved.config, resolved.options);
  bootstrap::BuiltRuntime built = co_await std::move(building);
  auto server = kelvo_app_server::AppServer::create(built.runtime,
                                                    kelvo_app_server::AppServerFeatureConfig::from_config(resolved.config));
  if (backend) server = server->with_agent_backend(backend);
  server->set_settings_persistence(true);

  auto client_identity = kelvo_app_server::agent_node::tls::load_or_generate_identity(
      folder / "client", std::string(kClientIdentityName));

  kelvo_app_server::agent_node::server::AgentNodeOptions node_options;
  node_options.listen = "127.0.0.1:0";
  node_options.name = std::string(kNodeName);
  node_options.state_dir = folder / "server";
  node_options.workspace = cwd.string();

  auto panel = std::make_shared<RemotePanel>(server, kelvo_app_client::remote::pairing::default_path(), cwd.string(),
                                             "ws://0.0.0.0:0", folder / kRemoteBindFile);
  if (kelvo_app_client::remote::pairing::exists()) {
    std::optional<std::string> resume_error;
    try {
      auto starting = panel->start();
      co_await std::move(starting);
    } catch (const std::exception& error) {
      resume_error = error.what();
    }
    if (resume_error) std::cerr << "Could not resume browser pairing: " << *resume_error << "\n";
  }

  auto prompts = queue::Queue::open(queue::requests_of(server), folder / kQueueFile);
  auto control = std::make_shared<DaemonPairing>(prompts, panel);

  kelvo_app_server::agent_node::server::LocalControlBinding binding{client_identity.fingerprint, control};
  auto serving = kelvo_app_server::agent_node::server::serve_agent_node_with_control(server, node_options, binding);
  auto node = co_await std::move(serving);
  node.handle().trust->enroll(client_identity.fingerprint, std::string(kLocalControllerLabel));

  const std::optional<std::string> current_build = upgrade::managed_build();
  Endpoint endpoint;
  endpoint.build = current_build;
  endpoint.port = node.handle().local_addr.port;
  endpoint.fingerprint = node.handle().fingerprint;
  endpoint.model = args::startup_model(resolved.options.backend, resolved.options.model, built.model_label);
  endpoint.backend = std::string(args::backend_id(resolved.options.backend));
  endpoint.pid = static_cast<std::uint32_t>(::getpid());
  write_endpoint(folder, endpoint);

  upgrade::WaitOptions wait_options;
  wait_options.current_build = current_build;
  try {
    wait_options.executable_dir = current_executable().parent_path();
  } catch (const std::exception&) {
    // the executable's folder is unknown: the upgrade wait goes without it
  }
  wait_options.interrupted = [stop_state] { return wait_stop(stop_state); };
  const auto* node_ptr = &node;
  // Each new reason to wait goes to the log once, so that a hand-over that
  // does not come can be explained.
  auto last_reason = std::make_shared<std::string>();
  wait_options.busy = [node_ptr, prompts, control, server, last_reason]() -> kelvo_base::Task<bool> {
    std::optional<std::string> reason;
    if (node_ptr->has_connections()) {
      reason = "a controller is connected";
    } else {
      auto emptiness = prompts->is_empty();
      if (!(co_await std::move(emptiness))) {
        reason = "follow-ups are queued";
      } else {
        auto counting = control->remote_clients();
        if (co_await std::move(counting)) {
          reason = "a remote-access client is connected";
        } else if (auto work = server_work(*server)) {
          reason = std::string(*work);
        }
      }
    }
    if (reason && *reason != *last_reason) std::cerr << "Server update deferred: " << *reason << std::endl;
    *last_reason = reason.value_or("");
    co_return reason.has_value();
  };

  // The update watcher and the queue service; whichever ends first ends serving.
  auto serving_ends = serve_until_end(upgrade::wait(folder, std::move(wait_options)),
                                      queue_until_failure(prompts, resume));
  ServeEnd ended = co_await std::move(serving_ends);

  auto stopping = node.stop();
  co_await std::move(stopping);
  std::optional<std::string> backend_error;
  try {
    auto closing = server->shutdown_terminal_backends();
    co_await std::move(closing);
  } catch (const std::exception& error) {
    backend_error = error.what();
  }
  if (backend_error) std::cerr << "Could not stop agent backends: " << *backend_error << "\n";
  auto draining = server->drain_runtime(kDrainLimit, "daemon shutdown");
  co_await std::move(draining);
  auto panel_stopping = panel->stop();
  co_await std::move(panel_stopping);
  std::error_code removed;
  fs::remove(folder / kEndpointFile, removed);
  if (removed) throw Error("Removing " + (folder / kEndpointFile).string() + ": " + removed.message());

  if (ended.failure) std::rethrow_exception(ended.failure);
  if (auto* replacement = std::get_if<upgrade::Replacement>(&ended.outcome)) {
    // The exec runs no destructor: the drain has had the event sinks write
    // what they were handed, or say what they gave up.
    daemon_lock.close();
    replacement->restart(arguments);
  }
}

}  // namespace kelvo::desktop_daemon
