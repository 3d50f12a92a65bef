#include "kelvo_extension_host/stores.hpp"

#include <optional>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_code_index/sqlite.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_context/code_index.hpp"
#include "kelvo_context/entrypoint.hpp"
#include "kelvo_context/retrieval_router.hpp"
#include "kelvo_extension_host/default_registry.hpp"
#include "kelvo_ext_git/git/tree_watch.hpp"
#include "kelvo_ext_git/short_status.hpp"
#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"

namespace kelvo_extension_host {

namespace ext = kelvo_api::extension;

std::filesystem::path kelvo_home_dir() {
  std::filesystem::path dir = kelvo_config::config_dir();
  if (dir.empty()) throw kelvo_base::Error("configured Kelvo directory cannot be empty");
  return dir;
}

void install_session_store(ext::ExtensionRegistryBuilder& builder, std::optional<std::filesystem::path> folder,
                           const std::filesystem::path& home) {
  std::filesystem::path root = folder ? std::move(*folder) : home / "threads";
  builder.install(kelvo_ext_jsonl_thread_store::JsonlThreadStoreExtension(std::move(root)));
}

void install_memory_and_knowledge(bool enabled) {
  if (!enabled) return;
  std::optional<kelvo_config::Config> config;
  try {
    config = kelvo_config::load_config();
  } catch (const std::exception&) {
    // a config.toml that does not load installs no stores; its loading elsewhere reports why
    return;
  }
  install_memory_and_knowledge(enabled, &*config);
}

void install_memory_and_knowledge(bool enabled, const kelvo_config::Config* config) {
  if (!enabled || config == nullptr) return;
  if (!config->memories || !config->memories->backend) return;
  std::string backend = kelvo_base::to_ascii_lower(kelvo_base::trim(*config->memories->backend));
  if (backend.empty() || backend == "sqlite") return;
  throw kelvo_base::Error("memory backend " + kelvo_base::debug_quote(backend) +
                          " is not built into this Kelvo distribution");
}

void install_context_planner(ext::ExtensionRegistryBuilder& builder, const std::filesystem::path& root,
                             const std::filesystem::path& git_state_file, const std::filesystem::path& reads_folder) {
  // The router runs first: the turn engine calls planners in this order.
  builder.context_planner(std::make_shared<kelvo_context::RetrievalRouterPlanner>());
  // The planner's status is answered from the git provider's snapshot of the
  // work tree while it stays unchanged, as the shell call's check is.
  kelvo_context::ShortStatusSource short_status = [git_state_file](const std::filesystem::path& top,
                                                                   const kelvo_context::AskGit& ask_git) {
    return kelvo_ext_git::short_status(top, git_state_file, ask_git);
  };
  // What it read of the tree is taken again while the shell call's watch of
  // the work tree, when one is kept, says nothing there changed.
  kelvo_context::TreeReadOptions reads;
  reads.token = [](const std::filesystem::path& path) { return kelvo_ext_git::git::kept_watch_token(path); };
  reads.folder = reads_folder;
  builder.context_planner(
      std::make_shared<kelvo_context::EntrypointContextPlanner>(root, std::move(short_status), std::move(reads)));
}

void install_code_index_context_provider(ext::ExtensionRegistryBuilder& builder, const std::filesystem::path& root,
                                         const std::filesystem::path& home) {
  builder.context_provider(kelvo_context::CodeIndexContextProvider::lazy(
      root, kelvo_code_index::default_store_path(kelvo_code_index::store_base(home), root)));
}

}  // namespace kelvo_extension_host
