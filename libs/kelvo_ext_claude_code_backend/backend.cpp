/*
 * Implements the agent backend on top of the thread store, the Session class and the model
 * catalog. connect turns a thread id or a workspace into a running session, in the order record,
 * lock, program lookup, start and start-up wait, and takes a new thread back when one of the later
 * steps fails. The program is looked up on use and not at construction, so a missing CLI shows up
 * in connect or list_models, while list_threads works without it. Branching and ephemeral sessions
 * are refused with an error.
 */
#include "kelvo_ext_claude_code_backend/backend.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_claude_code_backend/catalog.hpp"
#include "kelvo_ext_claude_code_backend/session.hpp"

namespace kelvo_ext_claude_code_backend {

using kelvo_api::backend::AgentBackendSession;
using kelvo_api::backend::BackendStart;
using kelvo_base::Error;
using kelvo_base::Task;
namespace fs = std::filesystem;

// A name with a slash, such as "./claude", is tested as given, relative to the process's current
// folder, and PATH plays no part.
fs::path resolve_program(const std::string& program) {
  const auto executable = [](const fs::path& path) {
    std::error_code ec;
    // The file type is tested too because X_OK also succeeds on a folder that may be searched.
    // With `ec`, a path that cannot be examined counts as no match and does not throw.
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
    throw Error("cannot find executable " + kelvo_base::debug_quote(program));
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : kelvo_base::split(path ? path : "", ":")) {
    // An empty PATH entry means the current folder: in "/usr/bin::/bin" the middle entry is
    // searched as ".".
    const fs::path candidate = fs::path(dir.empty() ? std::string(".") : std::string(dir)) / program;
    if (executable(candidate)) return candidate;
  }
  throw Error("cannot find " + kelvo_base::debug_quote(program) + " on PATH");
}

fs::path ClaudeCodeBackend::program() const {
  try {
    // "claude" stands in when no program was configured. A configured one that cannot be found is
    // an error, with no fallback to PATH's "claude".
    return resolve_program(program_.value_or("claude"));
  } catch (Error& e) {
    throw std::move(e.context("Claude Code terminal backend requires the authenticated claude CLI"));
  }
}

Task<std::optional<kelvo_api::backend::BackendThreadSnapshot>> ClaudeCodeBackend::read_saved_thread(
    std::string) const {
  co_return std::nullopt;
}

// The co_return after the throw is not reached, but it makes this a coroutine, so the error
// arrives through the Task and not from the call itself.
Task<kelvo_api::backend::BackendBranch> ClaudeCodeBackend::branch_thread(
    fs::path, std::string, std::optional<std::string>, std::optional<kelvo_api::backend::PolicyMode>) const {
  throw Error("conversation branching is not supported by this backend");
  co_return kelvo_api::backend::BackendBranch{};
}

Task<std::unique_ptr<AgentBackendSession>> ClaudeCodeBackend::connect(BackendStart start) const {
  store::Record record;
  kelvo_base::UniqueFd lock;
  if (start.thread_id) {
    // The id is brought to one spelling before it reaches the store, so a padded or upper-case
    // UUID names the same thread. The error below quotes the caller's own text.
    const std::string id = kelvo_base::to_ascii_lower(kelvo_base::trim(*start.thread_id));
    if (!kelvo_base::is_uuid(id)) throw Error("invalid thread id " + kelvo_base::debug_quote(*start.thread_id));
    // The result is dropped: this read lets a thread that cannot be read end the call before its
    // lock is taken.
    store_->read(id);
    lock = store_->lock(id);
    record = store_->read(id);  // again, now that no one else can change it
  } else {
    std::string model = "default";
    if (start.model && !kelvo_base::trim(*start.model).empty()) model = normalize_claude_model_id(*start.model);
    std::error_code ec;
    // Resolves symbolic links and fails for a folder that does not exist, so a bad workspace ends
    // the call before a record or lock is made.
    fs::path cwd = fs::canonical(start.workspace, ec);
    if (ec) throw Error("resolve " + start.workspace + ": " + ec.message());
    record = store::Record::make(std::move(cwd), std::move(model));
    lock = store_->lock(record.id);
  }
  // Copied because `record` is moved into the session below, while the cleanup still needs the id.
  const std::string id = record.id;
  std::unique_ptr<Session> session;
  std::exception_ptr failure;
  try {
    // Thrown inside the try so that the lock already taken is let go by the shared failure path.
    if (record.archived) throw Error("Claude Code thread is archived");
    const fs::path resolved = program();
    session = Session::start(store_, std::move(record), std::move(lock), resolved, start.policy_mode);
    auto starting = session->await_start_up();
    co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    session.reset();  // reaps the child and lets go of the thread
    // Matters when the failure came before the lock was moved into Session::start, as with an
    // archived thread or a program that was not found.
    lock.reset();
    // A new thread that never ran leaves nothing behind to list or resume,
    // its lock file included, whichever step failed.
    if (!start.thread_id) store_->forget(id);
    std::rethrow_exception(failure);
  }
  co_return std::unique_ptr<AgentBackendSession>(std::move(session));
}

Task<std::unique_ptr<AgentBackendSession>> ClaudeCodeBackend::connect_ephemeral(BackendStart) const {
  throw Error("ephemeral sessions are not supported by this backend");
  co_return nullptr;
}

Task<std::vector<kelvo_api::backend::BackendThreadSummary>> ClaudeCodeBackend::list_threads(
    std::string, std::optional<std::size_t> limit) const {
  co_return store_->list(limit);
}

Task<std::vector<kelvo_api::backend::BackendModel>> ClaudeCodeBackend::list_models(std::string) const {
  auto listing = catalog::list(program());
  co_return co_await std::move(listing);
}

kelvo_api::extension::ExtensionManifest ClaudeCodeBackendExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  ExtensionManifest manifest =
      ExtensionManifest::builder("kelvo-ext-claude-code-backend", "Claude Code Agent Backend", "0.1.0")
          .description("Interactive Claude Code in a private PTY")
          .provides(ProvidedService{ServiceKind::AgentBackend, "claude-code"})
          .build();
  manifest.required_capabilities.push_back({"process.claude-code-terminal", std::nullopt});
  return manifest;
}

// The variable is read once, at installation; changing it later does not affect the backend
// registered here.
void ClaudeCodeBackendExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  std::optional<std::string> program;
  if (const char* path = std::getenv("KELVO_CLAUDE_CODE_CLI_PATH")) program = path;
  builder.agent_backend(std::make_shared<ClaudeCodeBackend>(std::move(program), root_));
}

}  // namespace kelvo_ext_claude_code_backend
