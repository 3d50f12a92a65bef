/*
 * Runs each inference round as one Claude Code session. stream_turn picks the working directory,
 * fetches the thread's continuity, plans the prompt against it, builds the options and has the
 * runner start the session. It then registers the cleanup with the tool executor and returns the
 * mapped event stream. ThreadContinuities carries state from round to round, while the runner and
 * the configuration stay fixed after construction.
 */
#include "kelvo_ext_claude_code/engine.hpp"

#include <boost/asio/this_coro.hpp>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_claude_code {

using kelvo_base::Task;
namespace fs = std::filesystem;

SdkClaudeCodeCleanup::SdkClaudeCodeCleanup(kelvo_base::JoinHandle<void> task) : slot_(std::make_shared<Slot>()) {
  slot_->task = std::move(task);
}

kelvo_api::lifecycle::TurnCleanupOwnership SdkClaudeCodeCleanup::ownership() const {
  return kelvo_api::lifecycle::TurnCleanupOwnership::ProviderCleanupPending;
}

// The task is taken out under the lock but joined after the lock is released, so a second caller
// finds the slot empty and returns at once, even while the first is still waiting.
Task<void> SdkClaudeCodeCleanup::wait_for_cleanup() const {
  // The coroutine keeps its own reference, so the slot outlives this object if that is destroyed
  // during a wait.
  std::shared_ptr<Slot> slot = slot_;
  std::optional<kelvo_base::JoinHandle<void>> task;
  {
    auto locking = slot->mutex.lock();
    auto guard = co_await std::move(locking);
    // Moving out of an optional leaves it engaged, so the exchange is what marks the task as
    // taken.
    task = std::exchange(slot->task, std::nullopt);
  }
  if (!task) co_return;
  try {
    auto joining = task->join();
    // A ClientError passes through unchanged, so the caller can still read its kind; other
    // standard exceptions are wrapped as kind Other.
    co_await std::move(joining);
  } catch (const client::ClientError&) {
    throw;
  } catch (const std::exception& e) {
    throw client::ClientError(client::ErrorKind::Other,
                              std::string("spawned Claude stream task did not finish cleanly: ") + e.what());
  }
}

Task<kelvo_base::UnboundedReceiver<ClientEvent>> SdkClaudeCodeRunner::stream(options::ClientOptions options,
                                                                              continuity::Prompt prompt) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  client::Session session = client::start(executor, std::move(options), std::move(prompt));
  co_return std::move(session.events);  // the session runs on
}

Task<RunnerStream> SdkClaudeCodeRunner::stream_with_cleanup(options::ClientOptions options,
                                                            continuity::Prompt prompt) const {
  // The session runs on the executor of the coroutine that asked for it.
  const auto executor = co_await boost::asio::this_coro::executor;
  client::Session session = client::start(executor, std::move(options), std::move(prompt));
  co_return RunnerStream{std::move(session.events), std::make_shared<SdkClaudeCodeCleanup>(std::move(session.task)),
                         std::move(session.stop)};
}

// Returns the thread's continuity, creating an empty one on first use, and marks it most recently
// used. Splicing moves the list node without invalidating its iterator, so the index needs no
// update.
std::shared_ptr<continuity::SessionContinuity> ThreadContinuities::for_thread(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(thread_id); found != index_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->second;
  }
  recent_.emplace_front(thread_id, std::make_shared<continuity::SessionContinuity>());
  index_.emplace(thread_id, recent_.begin());
  // Each call adds at most one entry, so removing one is enough: the 257th thread pushes out the
  // one at the back, never itself at the front. The index entry goes first because its key is read
  // from that last node.
  if (recent_.size() > kMaxThreads) {
    // A stream still running keeps its own reference; what it commits is
    // simply not looked at again.
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
  return recent_.front().second;
}

std::size_t ThreadContinuities::size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

// A null runner selects SdkClaudeCodeRunner.
ClaudeCodeEngine::ClaudeCodeEngine(EngineConfig config, std::shared_ptr<const ClaudeCodeRunner> runner)
    : config_(std::move(config)),
      runner_(runner ? std::move(runner) : std::make_shared<SdkClaudeCodeRunner>()),
      continuities_(std::make_shared<ThreadContinuities>()) {}

eng::InferenceCapabilities ClaudeCodeEngine::capabilities() const {
  eng::InferenceCapabilities c;
  c.streaming = c.tool_calls = c.reasoning_summaries = c.image_input = c.provider_metadata = true;
  return c;
}

eng::InferenceEngineMetadata ClaudeCodeEngine::metadata() const {
  eng::InferenceEngineMetadata m;
  m.display_name = "Claude Code";
  m.description = "Local Claude Code CLI harness, via the agent SDK client";
  m.auth_label = "Authenticated local Claude Code CLI";
  m.sort_order = 19;
  m.recommended = true;
  // A configured path only has to be non-blank; it is not looked up on disk here. Without one,
  // claude_program searches PATH, and its exception becomes false, so asking for metadata does not
  // fail when the program is absent.
  if (config_.cli_path) {
    m.authenticated = !kelvo_base::trim(*config_.cli_path).empty();
  } else {
    try {
      client::claude_program({});
      m.authenticated = true;
    } catch (const std::exception&) {
      m.authenticated = false;
    }
  }
  return m;
}

Task<std::vector<eng::ModelDescriptor>> ClaudeCodeEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("claude-code", false);
}

Task<eng::InferenceEventStreamPtr> ClaudeCodeEngine::stream_turn(eng::InferenceTurnContext context,
                                                                eng::AgentInferenceRequest request) const {
  // Refused before the continuity is looked up or a process is started, so a rejected request
  // leaves no trace.
  if (request.output.response_format) {
    throw kelvo_base::Error("Claude Code provider does not support structured response_format yet");
  }
  std::optional<fs::path> cwd;
  // The request's workspace wins over the configured directory, which wins over the process's
  // current one. The error_code overload does not throw for a missing current directory; cwd then
  // stays empty.
  if (request.runtime.workspace) {
    cwd = fs::path(*request.runtime.workspace);
  } else if (config_.cwd) {
    cwd = *config_.cwd;
  } else {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (!ec) cwd = std::move(current);
  }
  std::shared_ptr<continuity::SessionContinuity> thread_continuity = continuities_->for_thread(context.thread_id);
  // Resuming is on unless the configuration turns it off. The plan's members are used up one by
  // one below: the session id for the options, the prompt for the runner, the fingerprints for the
  // mapping.
  continuity::TurnPlan plan =
      continuity::plan_turn(config_.session_continuity.value_or(true), *thread_continuity, request);
  options::ClientOptions options =
      options::build_options(config_, request, context.tool_executor, cwd, plan.resume_session_id);
  auto starting = runner_->stream_with_cleanup(std::move(options), std::move(plan.prompt));
  RunnerStream started = co_await std::move(starting);
  // Registered before the stream is handed out, so the turn already knows what to wait for when
  // the events end.
  if (started.cleanup && context.tool_executor) context.tool_executor->register_provider_cleanup(started.cleanup);
  // The continuity travels as a shared pointer, so it stays valid if for_thread drops this thread
  // while the stream is running.
  co_return map_stream_events(std::move(started.events), std::move(thread_continuity), std::move(plan.fingerprints),
                              std::move(started.stop));
}

kelvo_api::extension::ExtensionManifest ClaudeCodeExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  // The service name "claude-code" is the same string ClaudeCodeEngine::id returns, so change both
  // together.
  ExtensionManifest manifest = ExtensionManifest::builder("kelvo-ext-claude-code-provider", "Claude Code Provider", "0.1.0")
                                   .description("Claude Code CLI harness provider, backed by the agent SDK client")
                                   .provides(ProvidedService{ServiceKind::InferenceEngine, "claude-code"})
                                   .build();
  manifest.required_capabilities.push_back({"process.claude", std::nullopt});
  return manifest;
}

// Every install creates its own engine with a copy of the configuration, so remembered sessions
// are not shared between installs.
void ClaudeCodeExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<ClaudeCodeEngine>(config_));
}

}  // namespace kelvo_ext_claude_code
