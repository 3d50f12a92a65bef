// The agent-backend bridge: serves an app server whose threads belong to an
// external coding-agent program (Claude Code, Codex, Pi). It is offered every
// request first and takes the thread, turn, approval, terminal and settings
// methods by name alone, whatever thread they name; everything else goes on
// to the method table. Each backend thread with a live session has one
// session task (session_task.hpp), reached only through its command channel.
//
// Every failure is answered with -32000, the failure's message chain joined
// by ": " as message, and no data.
//
// Lock order: the connect lock (asynchronous, held across backend
// connections but not across a session's shutdown), then the thread
// registry, then one thread snapshot. The
// registry, snapshot, pending-request and selected-model locks are plain
// reader-writer locks held for one lookup, copy or update, never across a
// wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kelvo_api/backend.hpp"
#include "kelvo_app_server/agent_backend/model_refs.hpp"
#include "kelvo_app_server/agent_backend/session_task.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_protocol/skills_commands.hpp"

namespace kelvo_app_server::agent_backend {

// A failure as the bridge answers it: -32000, the full message, no data.
JsonRpcError backend_rpc_error(const std::exception& failure);

// One page of a backend thread's history: the newest turns before `before`
// (the newest of all without it) within an item limit (default 160, at most
// 200) and a byte limit on their compact JSON (default and at most 2 MiB);
// the first turn always joins. Throws "unknown backend history cursor".
struct HistoryPage {
  std::optional<kelvo_protocol::Thread> thread;
  std::optional<std::string> before;  // the oldest turn of the page, when older turns remain
  bool has_more = false;
};
HistoryPage history_page(kelvo_protocol::Thread thread, const std::optional<std::string>& before,
                         std::optional<std::uint64_t> limit, std::optional<std::uint64_t> max_bytes);

// A backend's native command as clients list it: its source is
// "<backend>:<kind>" (for a Pi skill "pi:skill").
kelvo_protocol::CommandDescriptor command_descriptor(std::string_view backend_id,
                                                    const kelvo_api::backend::BackendCommand& command);

inline constexpr const char* kSessionDisconnected = "backend session disconnected; use thread/resume before retrying";

class BackendBridge final : public AgentBackendBridge {
 public:
  BackendBridge(std::shared_ptr<be::AgentBackend> backend, std::shared_ptr<kelvo_core::runtime::Runtime> runtime);
  ~BackendBridge() override;

  kelvo_base::Task<std::optional<MethodOutcome>> handle(const JsonRpcRequest& request) override;
  std::string backend_id() const override { return backend_->id(); }
  kelvo_base::Task<bool> has_thread(std::string thread_id) const override;
  kelvo_base::Task<std::optional<kelvo_api::policy_mode::PolicyMode>> thread_mode(std::string thread_id) const override;
  kelvo_base::Task<bool> set_thread_mode(std::string thread_id, kelvo_api::policy_mode::PolicyMode mode) override;
  BackendPendingPrompts pending_prompts(const std::string& thread_id) const override;
  // Only for a backend whose threads can be resumed: empties the registry
  // and shuts every session down concurrently.
  kelvo_base::Task<void> shutdown_sessions() override;
  // The native commands of the thread's session. Fails as the command
  // exchange does.
  kelvo_base::Task<std::vector<kelvo_protocol::CommandDescriptor>> list_commands(std::string thread_id) override;
  // Work in hand: an approval or question waiting for its answer, or a
  // session whose thread is not idle.
  bool has_work() const;
  // How long an unload or the exit waits for a session to stop (10 s).
  void set_shutdown_wait(std::chrono::steady_clock::duration wait) { shutdown_wait_ = wait; }

  using CommandSender = agent_backend::CommandSender;

  // The one way to talk to a live session: builds the command around a
  // one-shot reply and waits for the reply. Fails with "unknown backend
  // thread <id>" for a thread without a registry entry and with
  // kSessionDisconnected once its session task has ended.
  template <class T, class Build>
  kelvo_base::Task<T> command(std::string thread_id, Build build) {
    auto sender = lookup_sender(thread_id);
    auto [reply_tx, reply_rx] = kelvo_base::oneshot<Reply<T>>();
    // The task that answers hands this handler over: it runs next on that
    // task's worker.
    auto answered = std::make_shared<kelvo_base::Notify>();
    Command cmd = build(ReplySender<T>(std::move(reply_tx), answered));
    bool sent = true;
    try {
      co_await sender.send(std::move(cmd));
    } catch (const kelvo_base::ChannelClosed&) {
      sent = false;
    }
    if (!sent) throw kelvo_base::Error(kSessionDisconnected);
    std::optional<Reply<T>> reply;
    for (bool closed = false; !reply && !closed;) {
      try {
        reply = reply_rx.try_recv();
      } catch (const kelvo_base::ChannelClosed&) {
        closed = true;
      }
      if (!reply && !closed) co_await answered->notified();
    }
    if (!reply) throw kelvo_base::Error(kSessionDisconnected);
    if (reply->failure) std::rethrow_exception(reply->failure);
    co_return std::move(*reply->value);
  }

 private:
  struct ThreadHandle {
    std::shared_ptr<ThreadSnapshot> snapshot;
    CommandSender commands;
    std::optional<kelvo_api::policy_mode::PolicyMode> mode;
    bool ephemeral = false;
  };
  struct Connected {
    kelvo_protocol::Thread thread;
    std::string reasoning;
  };
  // The backend's models and what is in use: the selection, else the
  // backend's default.
  struct Catalog {
    std::vector<be::BackendModel> models;
    std::string provider;
    std::string model;
    std::string reasoning;
  };

  CommandSender lookup_sender(const std::string& thread_id) const;
  std::optional<ThreadHandle> find_handle(const std::string& thread_id) const;

  // Sessions and the registry.
  kelvo_base::Task<Connected> register_session(std::string cwd, std::optional<std::string> workspace_id,
                                               std::optional<std::string> root_id,
                                               std::optional<std::string> parent_thread_id,
                                               std::unique_ptr<be::AgentBackendSession> session, bool ephemeral);
  // A thread record in the runtime's store for a session whose events are
  // persisted; a record already there is kept.
  kelvo_base::Task<void> ensure_store_record(const kelvo_protocol::Thread& thread) const;
  kelvo_base::Task<Connected> connect(std::string cwd, std::optional<std::string> model,
                                      std::optional<std::string> thread_id, kelvo_api::policy_mode::PolicyMode mode,
                                      std::string workspace_id, std::string root_id,
                                      std::optional<std::string> reasoning, bool ephemeral);
  kelvo_base::Task<kelvo_protocol::Thread> ensure_backend_connected(std::string thread_id);
  kelvo_base::Task<kelvo_protocol::Thread> read_thread(std::string thread_id);
  kelvo_base::Task<void> shutdown_handle(ThreadHandle handle);
  kelvo_protocol::Thread thread_from_snapshot(const std::string& thread_id, const std::string& model,
                                              be::BackendThreadSnapshot snapshot) const;

  // With a wanted provider and model, a list fetched less than 30 seconds
  // ago that holds it is used; otherwise the backend lists its models.
  kelvo_base::Task<Catalog> catalog(std::optional<ProviderModel> wanted = std::nullopt);

  // Method handlers: the result, or a throw.
  kelvo_base::Task<kelvo_base::Json> initialize();
  kelvo_base::Task<kelvo_base::Json> models();
  kelvo_base::Task<kelvo_base::Json> providers();
  kelvo_base::Task<kelvo_base::Json> select_model(const std::string& method, kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> start(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> resume(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> history(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> read(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> list(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> unload(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> archive(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> branch(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> simple_thread_command(const std::string& method, kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> turn_start(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> turn_command(const std::string& method, kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> approve(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> answer(kelvo_base::Json params);
  kelvo_base::Task<kelvo_base::Json> terminal(const std::string& method, kelvo_base::Json params);

  std::shared_ptr<be::AgentBackend> backend_;
  std::shared_ptr<kelvo_core::runtime::Runtime> runtime_;
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();

  mutable std::shared_mutex registry_mutex_;
  std::unordered_map<std::string, ThreadHandle> registry_;
  std::unordered_set<std::string> stopping_;  // unloaded, their sessions still shutting down

  struct CachedModels {
    std::vector<be::BackendModel> models;
    std::chrono::steady_clock::time_point fetched;
  };
  mutable std::shared_mutex models_mutex_;
  std::optional<CachedModels> models_cache_;

  mutable std::shared_mutex selected_mutex_;
  std::optional<SelectedBackendModel> selected_;

  kelvo_base::AsyncMutex connect_lock_;
  std::chrono::steady_clock::duration shutdown_wait_ = std::chrono::seconds(10);
};

}  // namespace kelvo_app_server::agent_backend
