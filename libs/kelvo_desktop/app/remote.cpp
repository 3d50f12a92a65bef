/*
 * Supplies the switcher's background jobs, the remote machines' shell access and the hosted
 * sandbox service. The model side gets objects and callbacks to call, while the process and
 * network work stays behind them. Jobs given to the background run on one shared runtime, and
 * their results come back through the UI executor. Remote calls first resolve a destination
 * through the same `remote_shell` function, and sandbox tool calls go through a session that
 * `connect` creates.
 */
#include "kelvo_desktop/app/remote.hpp"

#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_cli/compute/sandbox.hpp"
#include "kelvo_cli/desktop_daemon/ssh.hpp"
#include "kelvo_ext_mcp/http_client.hpp"

namespace kelvo_desktop_app {

namespace {

namespace sw = kelvo_desktop::model::switcher;

// The remote rows' runtime lives as long as the process: a job that ends
// after the window has gone may drop the last reference to its background
// on one of the runtime's own threads, which must then not join them.
kelvo_base::Runtime& remote_runtime() {
  // Created on the first call and deliberately not deleted, so no destructor runs at exit to join
  // the workers.
  static auto* runtime = new kelvo_base::Runtime(kelvo_base::RuntimeOptions{.worker_threads = 2});
  return *runtime;
}

class RuntimeBackground final : public sw::Background {
 public:
  explicit RuntimeBackground(std::shared_ptr<kelvo_ui::UiExecutor> executor) : executor_(executor) {}
  void spawn(kelvo_base::Task<void> work) override { (void)kelvo_base::spawn(remote_runtime(), std::move(work)); }
  void post(std::function<void()> fn) override {
    // The locked pointer keeps the executor alive until `post` returns, even if the window lets go
    // of it meanwhile.
    if (auto ex = executor_.lock()) ex->post(std::move(fn));
  }

 private:
  // Weak: a report that arrives after the window has gone is dropped.
  std::weak_ptr<kelvo_ui::UiExecutor> executor_;
};

}  // namespace

std::shared_ptr<sw::Background> make_background(std::shared_ptr<kelvo_ui::UiExecutor> executor) {
  return std::make_shared<RuntimeBackground>(std::move(executor));
}

kelvo_desktop::model::checkout::Remote remote_machines() {
  kelvo_desktop::model::checkout::Remote remote;
  remote.names_folder = [](const std::string& destination) {
    return kelvo::desktop_daemon::ssh::remote_shell(destination).folder.has_value();
  };
  // Destination and script are taken by value because the coroutine can outlive the caller's
  // arguments.
  remote.run = [](std::string destination, std::string script,
                  std::chrono::seconds limit) -> kelvo_base::Task<std::string> {
    auto target = kelvo::desktop_daemon::ssh::remote_shell(destination);
    co_return co_await kelvo_app_client::remote_client_stdio::run(std::move(target.shell), std::move(script), limit);
  };
  return remote;
}

kelvo_base::ProcessOptions lumo_tool() { return kelvo_app_client::remote_client_stdio::lumo_cli(); }

// Returns nothing, so a rejected destination can reach the caller only as an exception from
// `remote_shell`.
void check_destination(const std::string& destination) {
  (void)kelvo::desktop_daemon::ssh::remote_shell(destination);
}

namespace {

namespace cm = kelvo_desktop::model::compute;

class McpSession final : public cm::Session {
 public:
  explicit McpSession(kelvo_ext_mcp::McpHttpClient client) : client_(std::move(client)) {}
  kelvo_base::Task<cm::ToolResult> call(std::string tool, kelvo_base::Json arguments) override {
    kelvo_ext_mcp::McpToolOutcome out = co_await client_.call_tool(std::move(tool), std::move(arguments));
    cm::ToolResult result;
    // A reply without structured content becomes a default `Json`, so callers must look at
    // `is_error` to tell a failure from an empty result.
    result.structured = out.structured_content.value_or(kelvo_base::Json());
    result.is_error = out.is_error;
    co_return result;
  }
  kelvo_base::Task<void> shutdown() override { co_await client_.shutdown(); }

 private:
  kelvo_ext_mcp::McpHttpClient client_;
};

}  // namespace

std::shared_ptr<cm::Service> hosted_sandboxes() {
  auto service = std::make_shared<cm::Service>();
  service->key_source = [] {
    switch (kelvo::compute::keys::key_source()) {
      case kelvo::compute::keys::KeySource::Environment: return cm::KeySource::Environment;
      case kelvo::compute::keys::KeySource::SavedFile: return cm::KeySource::Saved;
      case kelvo::compute::keys::KeySource::None: break;
    }
    // Reached for `None`, so having no key is reported as a state and not as an error.
    return cm::KeySource::Missing;
  };
  // With a key, that key is put on the router's configuration and the stored one is not consulted;
  // without one, the configuration comes from the key store. A null session means that no
  // configuration was found.
  service->connect = [](std::optional<std::string> key) -> std::shared_ptr<cm::Session> {
    if (key) {
      // The candidate key is the credential; nothing is read from disk.
      kelvo_ext_mcp::McpServerConfig config = kelvo::compute::router();
      config.bearer_token = *key;
      return std::make_shared<McpSession>(kelvo_ext_mcp::McpHttpClient(std::move(config)));
    }
    auto config = kelvo::compute::keys::config();
    if (!config) return nullptr;
    return std::make_shared<McpSession>(kelvo_ext_mcp::McpHttpClient(std::move(*config)));
  };
  service->save = [](const std::string& key) {
    kelvo::compute::keys::persist(kelvo::compute::keys::path(), key);
  };
  service->remove = [] { kelvo::compute::keys::remove_key(); };
  return service;
}

}  // namespace kelvo_desktop_app
