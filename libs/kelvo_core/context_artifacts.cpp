#include "kelvo_core/context_artifacts.hpp"

#include "kelvo_api/thread_store.hpp"

namespace kelvo_core::context_artifacts {

std::filesystem::path default_context_artifact_dir(const kelvo_config::EnvLookup& env) {
  if (auto data_dir = env("KELVO_DATA_DIR")) return std::filesystem::path(*data_dir) / "context-artifacts";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".kelvo" / "context-artifacts";
  return std::filesystem::path(".kelvo") / "context-artifacts";
}

ContextArtifactPlacement choose_context_artifact_placement(const kelvo_api::thread::ThreadStore* store,
                                                           const kelvo_config::EnvLookup& env) {
  ContextArtifactPlacement placement;
  if (store != nullptr) {
    if (auto own = store->context_artifact_store()) {
      placement.thread_store_own = std::move(own);
      return placement;
    }
    if (auto root = store->local_thread_root(); !root.empty()) {
      placement.root = std::move(root);
      placement.thread_store_layout = true;
      return placement;
    }
  }
  placement.root = default_context_artifact_dir(env);
  return placement;
}

}  // namespace kelvo_core::context_artifacts
